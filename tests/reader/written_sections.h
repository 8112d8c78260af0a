// The stored sections of an archive written by the real writer, cut out of
// the file by its header, for the decoder tests: Catalog and Manifest bytes,
// the Media record types and the blocks' logical sizes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/layout.h"
#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/bytes.h"
#include "base/options.h"

namespace ordwick::reader_testing {

struct MediaTypeRecord {
    uint16_t type = 0;
};
struct BlockSizeRecord {
    uint32_t logical_size = 0;
};

struct WrittenSections {
    Bytes catalog;
    Bytes manifest;
    std::vector<MediaTypeRecord> media;
    std::vector<BlockSizeRecord> blocks;
};

using write_testing::quick_options;

// Writes `input` with the archive writer and cuts the sections out of the file.
inline WrittenSections write_and_cut(WriterInput input) {
    testing::ScratchDir dir;
    std::string path = dir.file("out.tq");
    auto report = write_archive(std::move(input), path, quick_options());
    EXPECT_TRUE(report) << (report ? "" : report.error().message);
    Bytes file = testing::read_file_bytes(path);
    WrittenSections out;
    if (file.size() < kHeaderAreaSize)
        return out;
    const uint8_t* slot = file.data();
    namespace at = header_slot_offset;
    auto cut = [&](size_t offset_field, size_t size_field) {
        uint64_t offset = load_u64le(slot + offset_field);
        uint64_t size = load_u64le(slot + size_field);
        return Bytes(file.begin() + static_cast<ptrdiff_t>(offset),
                     file.begin() + static_cast<ptrdiff_t>(offset + size));
    };
    out.catalog = cut(at::catalog_offset, at::catalog_size);
    out.manifest = cut(at::manifest_offset, at::manifest_size);
    uint64_t media_offset = load_u64le(slot + at::media_offset);
    if (load_u64le(slot + at::media_size) != 0) {
        uint32_t count = load_u32le(file.data() + media_offset + 16);
        for (uint32_t i = 0; i < count; ++i) {
            out.media.push_back({load_u16le(file.data() + media_offset + 32 + 64 * i)});
        }
    }
    uint64_t index = load_u64le(slot + at::block_index_offset);
    uint64_t blocks = load_u64le(slot + at::block_count);
    for (uint64_t i = 0; i < blocks; ++i) {
        out.blocks.push_back({load_u32le(file.data() + index + kBlockIndexEntrySize * i + 12)});
    }
    return out;
}

inline WriterMemory roomy_memory() {
    return WriterMemory{0, 0, UINT64_MAX};
}

// Little-endian patches of a section copy.
inline void put16(Bytes& b, size_t at, uint16_t v) {
    store_u16le(b.data() + at, v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
    store_u32le(b.data() + at, v);
}
inline void put64(Bytes& b, size_t at, uint64_t v) {
    store_u64le(b.data() + at, v);
}

}  // namespace ordwick::reader_testing
