// Archives for the reader tests: written by the real writer, loaded into
// memory, damaged on purpose and resealed so that a fault reaches the check
// under test, and read back through an in-memory byte source.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "archive/layout.h"
#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "base/options.h"
#include "reader/archive_source.h"

namespace ordwick::reader_testing {

using write_testing::quick_options;

// Writes `input` with the real writer and returns the archive's bytes.
inline Bytes written_archive(WriterInput input) {
    testing::ScratchDir dir;
    const std::string path = dir.file("fixture.tq");
    auto report = write_archive(std::move(input), path, quick_options());
    if (!report)
        throw std::runtime_error("fixture write failed: " + report.error().message);
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The rich writer input: Media, several snapshots, source resources, extra tree.
inline const Bytes& rich_archive() {
    static const Bytes bytes = [] {
        write_testing::FixtureContent content;
        return written_archive(write_testing::rich_input(content));
    }();
    return bytes;
}

// One snapshot with no file content: no blocks, no Media.
inline const Bytes& empty_archive() {
    static const Bytes bytes = [] {
        InputTree tree;
        tree.push_back(directory_entry("empty-dir", {}));
        return written_archive(write_testing::single_snapshot_input(std::move(tree)));
    }();
    return bytes;
}

// The bytes of an archive as a byte source.
class MemoryArchiveSource final : public ArchiveSource {
  public:
    explicit MemoryArchiveSource(const Bytes& bytes) : bytes_(&bytes) {}
    uint64_t length() const override { return bytes_->size(); }
    Status read_exact_at(uint64_t offset, MutableByteSpan buffer) const override {
        if (offset > bytes_->size() || buffer.size() > bytes_->size() - offset)
            return fail(WriterErrorKind::Io, "failed to fill whole buffer");
        std::copy_n(bytes_->begin() + static_cast<ptrdiff_t>(offset), buffer.size(),
                    buffer.begin());
        return {};
    }

  private:
    const Bytes* bytes_;
};

inline uint64_t slot_u64(const Bytes& a, size_t field, unsigned slot = 0) {
    return load_u64le(a.data() + slot * kHeaderPageSize + field);
}
inline void set_slot_u64(Bytes& a, size_t field, uint64_t value, unsigned slot) {
    store_u64le(a.data() + slot * kHeaderPageSize + field, value);
}

// Recomputes the header CRC of one slot.
inline void reseal_crc(Bytes& a, unsigned slot) {
    uint8_t* p = a.data() + slot * kHeaderPageSize;
    store_u32le(p + header_slot_offset::header_crc32c,
                crc32c(ByteSpan(p, header_slot_offset::header_crc32c)));
}

// Recomputes the three section digests and the CRC of slot 0 from the bytes
// it names, and copies slot 0 into slot 1.
inline void reseal(Bytes& a) {
    using namespace header_slot_offset;
    uint8_t* p = a.data();
    auto range = [&](uint64_t off, uint64_t size) {
        off = std::min<uint64_t>(off, a.size());
        size = std::min<uint64_t>(size, a.size() - off);
        return ByteSpan(a.data() + off, size);
    };
    Digest d = sha256(range(slot_u64(a, catalog_offset), slot_u64(a, catalog_size)));
    std::copy(d.begin(), d.end(), p + catalog_digest);
    d = sha256(range(slot_u64(a, manifest_offset), slot_u64(a, manifest_size)));
    std::copy(d.begin(), d.end(), p + manifest_digest);
    Sha256 index;
    index.update(
        range(slot_u64(a, block_index_offset), slot_u64(a, block_count) * kBlockIndexEntrySize));
    index.update(range(slot_u64(a, integrity_offset), slot_u64(a, integrity_size)));
    d = index.finish();
    std::copy(d.begin(), d.end(), p + index_digest);
    reseal_crc(a, 0);
    std::copy_n(a.begin(), kHeaderSlotSize, a.begin() + kHeaderPageSize);
}

// Sets a u64 field of both slots and reseals.
inline void set_header_u64(Bytes& a, size_t field, uint64_t value) {
    set_slot_u64(a, field, value, 0);
    reseal(a);
}

}  // namespace ordwick::reader_testing
