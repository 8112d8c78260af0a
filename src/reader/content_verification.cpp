// Content verification of an opened archive: a Media pass, a file pass that
// decodes every block reference into the file's running digest and checks each
// block's CRCs once, and a last pass over the blocks no file refers to.
#include "reader/content_verification.h"

#include <algorithm>
#include <vector>

#include "archive/block_compression.h"
#include "base/checksum.h"
#include "reader/stored_block.h"

namespace ordwick {
namespace {

constexpr const char* kVerifiedOverflow = "verified byte count overflow";

void add_done(const WriterOptions& options, uint64_t amount) {
    if (options.progress)
        add_progress_done(*options.progress, amount);
}

// The state of one verification: the decoder and buffers shared by every
// block, the per-block verified flags and the running summary.
class Verification {
  public:
    Verification(const ArchiveSource& source, const ArchiveIndex& index,
                 const WriterOptions& options)
        : source_(source), index_(index), options_(options), verified_(index.blocks.size(), 0) {}

    Result<VerifySummary> run() {
        OW_TRY(decoder_.ensure());
        if (options_.progress)
            add_progress_total(*options_.progress, verification_work_total(index_));
        OW_TRY(media_pass());
        OW_TRY(file_pass());
        OW_TRY(unreferenced_pass());
        return summary_;
    }

  private:
    Status media_pass() {
        for (const MediaRecord& media : index_.media) {
            OW_TRY(check_write_cancelled(options_));
            OW_TRY(verify_media_payload(source_, media, options_));
            add_done(options_, media.size);
            OW_TRY(add_to(summary_.verified_bytes, media.size, kVerifiedOverflow));
        }
        return {};
    }

    Status file_pass() {
        const uint64_t window_limit =
            std::min<uint64_t>(options_.strict_file_cache, options_.memory_limit / 16384);
        RecentFileWindow window;
        for (size_t i = 0; i < index_.manifest.files.size(); ++i) {
            const FileRow& file = index_.manifest.files[i];
            OW_TRY(check_write_cancelled(options_));
            add_done(options_, file.logical_size);
            if (is_recent_duplicate_file(index_, window, file)) {
                summary_.files_reused += 1;
                summary_.file_bytes_reused += file.logical_size;
                continue;
            }
            Sha256 hash;
            for (uint32_t r = 0; r < file.reference_count; ++r) {
                const uint32_t block_id =
                    index_.manifest.block_references[file.first_reference + r];
                const size_t length = OW_TRY(decode(block_id));
                if (!verified_[block_id])
                    OW_TRY(check_block_once(block_id, ByteSpan(output_.data(), length)));
                hash.update(ByteSpan(output_.data(), length));
            }
            if (hash.finish() != file.digest)
                return fail(WriterErrorKind::Integrity, "source logical File SHA-256 mismatch");
            if (window_limit > 0) {
                if (window.size() == window_limit)
                    window.pop_front();
                window.push_back(static_cast<uint32_t>(i));
                summary_.peak_window =
                    std::max(summary_.peak_window, static_cast<uint32_t>(window.size()));
            }
            summary_.files_verified += 1;
            summary_.file_bytes_verified += file.logical_size;
        }
        return {};
    }

    Status unreferenced_pass() {
        for (size_t id = 0; id < index_.blocks.size(); ++id) {
            if (verified_[id])
                continue;
            const size_t length = OW_TRY(decode(static_cast<uint32_t>(id)));
            OW_TRY(check_block_once(static_cast<uint32_t>(id), ByteSpan(output_.data(), length)));
        }
        return {};
    }

    // Decodes one block into the output buffer and counts the decode.
    Result<size_t> decode(uint32_t block_id) {
        const StoredBlockRecord& block = index_.blocks[block_id];
        const size_t length =
            OW_TRY(decode_stored_block(source_, block, frame_, output_, decoder_, options_));
        summary_.blocks_decoded += 1;
        if (block.codec == BlockCodec::Zstandard)
            summary_.zstd_bytes_decoded += length;
        return length;
    }

    Status check_block_once(uint32_t block_id, ByteSpan bytes) {
        const StoredBlockRecord& block = index_.blocks[block_id];
        add_done(options_, block.logical_size);
        if (!matches_crc32c_granules(block, bytes))
            return fail(WriterErrorKind::Integrity, "source block CRC-32C mismatch");
        OW_TRY(add_to(summary_.verified_bytes, block.stored_size, kVerifiedOverflow));
        verified_[block_id] = 1;
        return {};
    }

    const ArchiveSource& source_;
    const ArchiveIndex& index_;
    const WriterOptions& options_;
    std::vector<uint8_t> verified_;
    ZstdDecoder decoder_;
    Bytes frame_;
    Bytes output_;
    VerifySummary summary_;
};

}  // namespace

Status verify_media_payload(const ArchiveSource& source, const MediaRecord& media,
                            const WriterOptions& options) {
    const Digest digest =
        OW_TRY(hash_file_range(source, media.payload.offset, media.payload.length, options));
    if (digest != media.digest)
        return fail(WriterErrorKind::Integrity, "source Media payload SHA-256 mismatch");
    return {};
}

Result<VerifySummary> verify_archive_contents(const ArchiveSource& source,
                                              const ArchiveIndex& index,
                                              const WriterOptions& options) {
    return Verification(source, index, options).run();
}

uint64_t verification_work_total(const ArchiveIndex& index) {
    uint64_t total = 0;
    for (const StoredBlockRecord& block : index.blocks)
        total = saturating_add(total, block.logical_size);
    for (const MediaRecord& media : index.media)
        total = saturating_add(total, media.size);
    for (const FileRow& file : index.manifest.files)
        total = saturating_add(total, file.logical_size);
    return total;
}

bool same_native_file(const ArchiveIndex& index, const FileRow& a, const FileRow& b) {
    if (a.logical_size != b.logical_size || a.chunk_size != b.chunk_size || a.digest != b.digest ||
        a.reference_count != b.reference_count) {
        return false;
    }
    const auto& refs = index.manifest.block_references;
    return std::equal(refs.begin() + a.first_reference,
                      refs.begin() + a.first_reference + a.reference_count,
                      refs.begin() + b.first_reference);
}

bool is_recent_duplicate_file(const ArchiveIndex& index, const RecentFileWindow& window,
                              const FileRow& file) {
    return std::ranges::any_of(window, [&](uint32_t recent) {
        return same_native_file(index, index.manifest.files[recent], file);
    });
}

}  // namespace ordwick
