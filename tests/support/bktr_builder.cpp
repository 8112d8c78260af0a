// Fixture builders of relocation tables, compression tables and BKTR metadata.
#include "support/bktr_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/checksum.h"

namespace ordwick::fixture {

namespace {

constexpr size_t kNode = 16384;

// Integer division makes this work for any non-zero `to`, not just powers of two. A value already
// on a multiple comes back unchanged: 0x200 stays 0x200, while 0x201 becomes 0x400.
uint64_t align(uint64_t value, uint64_t to) {
    return (value + to - 1) / to * to;
}

// Digests of the zero-padded blocks of `level`.
Bytes hash_level(ByteSpan level, uint64_t block_size) {
    Bytes out;
    Bytes block(block_size);
    for (uint64_t at = 0; at < level.size(); at += block_size) {
        // The buffer is reused, so it must be cleared each round; otherwise a short last block
        // would be hashed with bytes left from the block before it.
        std::fill(block.begin(), block.end(), uint8_t{0});
        std::memcpy(block.data(), level.data() + at, std::min(block_size, level.size() - at));
        Digest d = sha256(block);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// Lays out one root node followed by the bucket nodes, each `kNode` bytes. The callers differ only
// in entry layout, which `write_entry` supplies, and in whether buckets carry their index.
// `per_bucket` must not be zero, and entries must already be in virtual order, since nothing here
// sorts them. With 819 entries at 818 per bucket there are two buckets, so the output is 3 * 16384
// = 49152 bytes.
template <typename Entry, typename Write>
Bytes bucket_tree(const std::vector<Entry>& entries, uint64_t end_offset, size_t per_bucket,
                  bool numbered, Write write_entry) {
    // An empty entry list still gets one bucket, with a count of 0.
    const size_t buckets = std::max<size_t>(1, (entries.size() + per_bucket - 1) / per_bucket);
    Bytes out((buckets + 1) * kNode, 0);
    store_u32le(out.data() + 4, static_cast<uint32_t>(buckets));
    store_u64le(out.data() + 8, end_offset);
    for (size_t b = 0; b < buckets; ++b) {
        const size_t first = b * per_bucket;
        const size_t count = std::min(per_bucket, entries.size() - std::min(first, entries.size()));
        if (first < entries.size())
            store_u64le(out.data() + 16 + 8 * b, entries[first].virtual_offset);
        uint8_t* node = out.data() + (b + 1) * kNode;
        store_u32le(node, numbered ? static_cast<uint32_t>(b) : 0);
        store_u32le(node + 4, static_cast<uint32_t>(count));
        const bool last = b + 1 == buckets;
        // A bucket ends where the next one begins, so offsets leave no gap between buckets. The
        // index is valid because a bucket that isn't last is full and has at least one entry after
        // it.
        store_u64le(node + 8, last ? end_offset : entries[first + per_bucket].virtual_offset);
        for (size_t k = 0; k < count; ++k)
            write_entry(node + 16, k, entries[first + k]);
    }
    return out;
}

}  // namespace

Bytes build_relocation_table(const std::vector<RelocationSpec>& entries, uint64_t virtual_size,
                             size_t per_bucket) {
    // Entries take 20 bytes after a 16-byte node header: 818 of them end at 16376 and fit, 819
    // would end at 16396 and run into the next node.
    if (16 + per_bucket * 20 > kNode)
        throw std::invalid_argument("too many relocations per bucket");
    return bucket_tree(entries, virtual_size, per_bucket, false,
                       [](uint8_t* at, size_t k, const RelocationSpec& e) {
                           uint8_t* p = at + 20 * k;
                           store_u64le(p, e.virtual_offset);
                           store_u64le(p + 8, e.physical_offset);
                           store_u32le(p + 16, e.storage);
                       });
}

NcaPatchInfo relocation_patch_info(uint64_t offset, uint64_t size, uint32_t entry_count) {
    NcaPatchInfo info{};
    store_u64le(info.data(), offset);
    store_u64le(info.data() + 8, size);
    std::memcpy(info.data() + 16, "BKTR", 4);
    store_u32le(info.data() + 20, 1);
    store_u32le(info.data() + 24, entry_count);
    return info;
}

Bytes build_compression_table(const std::vector<CompressionSpec>& entries, uint64_t end_offset) {
    // 682 entries of 24 bytes plus the 16-byte header fill a node exactly: 16 + 16368 = 16384.
    return bucket_tree(entries, end_offset, 682, true,
                       [](uint8_t* at, size_t k, const CompressionSpec& e) {
                           uint8_t* p = at + 24 * k;
                           store_u64le(p, e.virtual_offset);
                           store_u64le(p + 8, e.physical_offset);
                           // The three bytes after the codec stay zero from the node's initial
                           // fill.
                           p[16] = e.codec;
                           store_u32le(p + 20, e.physical_size);
                       });
}

NcaCompressionInfo compression_info(uint64_t table_offset, uint64_t table_size,
                                    uint32_t entry_count) {
    NcaCompressionInfo info{};
    store_u64le(info.data(), table_offset);
    store_u64le(info.data() + 8, table_size);
    std::memcpy(info.data() + 16, "BKTR", 4);
    store_u32le(info.data() + 20, 1);
    store_u32le(info.data() + 24, entry_count);
    return info;
}

BktrMetadataSection build_bktr_metadata_section(ByteSpan tables, uint64_t tables_offset,
                                                uint32_t block_log2, uint32_t layers) {
    if (layers < 2 || layers > 7)
        throw std::invalid_argument("IVFC layers 2..7");
    const uint64_t bs = uint64_t{1} << block_log2;
    // Levels from the tables upwards; the top one must be a single block.
    std::vector<Bytes> levels{Bytes(tables.begin(), tables.end())};
    // The master hash counts as a layer, so `layers` - 1 levels are built, tables included. With 2
    // layers no hash level is added and the tables themselves must fit in one block.
    while (levels.size() + 1 < layers)
        levels.push_back(hash_level(levels.back(), bs));
    // With the defaults (512-byte blocks, 3 layers) level 0 holds 512 / 32 = 16 digests, so the
    // tables may be at most 8192 bytes; larger ones need more layers or bigger blocks.
    if (levels.back().size() > bs)
        throw std::invalid_argument("BKTR metadata level 0 must be a single block");
    std::reverse(levels.begin(), levels.end());  // levels[0] is level 0, the tables last

    BktrMetadataSection out;
    out.tables_offset = tables_offset;
    out.layers_offset = align(tables_offset + tables.size(), 0x200);
    Bytes& s = out.section;
    s.assign(out.layers_offset, 0);
    std::copy(tables.begin(), tables.end(), s.begin() + static_cast<std::ptrdiff_t>(tables_offset));

    Bytes block(232, 0);
    store_u64le(block.data(), out.layers_offset);
    uint8_t* h = block.data() + 8;
    std::memcpy(h, "IVFC", 4);
    store_u32le(h + 4, 0x20000);
    store_u32le(h + 8, 32);
    store_u32le(h + 12, layers);
    // Stops before the last level, because the tables were already copied in ahead of the layers
    // offset. The first level lands exactly on that offset, so its recorded offset is 0.
    for (size_t t = 0; t + 1 < levels.size(); ++t) {
        const uint64_t at = align(s.size(), 0x200);
        s.resize(at, 0);
        s.insert(s.end(), levels[t].begin(), levels[t].end());
        store_u64le(h + 16 + 24 * t, at - out.layers_offset);
        store_u64le(h + 24 + 24 * t, levels[t].size());
        store_u32le(h + 32 + 24 * t, block_log2);
    }
    const size_t last = levels.size() - 1;
    store_u64le(h + 16 + 24 * last, 0);
    store_u64le(h + 24 + 24 * last, tables.size());
    store_u32le(h + 32 + 24 * last, block_log2);
    // Level 0 is padded to a whole block before hashing, the same way `hash_level` treats short
    // blocks, so all digests in the tree follow one rule.
    Bytes top(bs, 0);
    std::copy(levels[0].begin(), levels[0].end(), top.begin());
    Digest master = sha256(top);
    // The digest ends at 8 + 192 + 32 = 232, the end of the block. Even with 7 layers, the six
    // level records end at h + 160 and stay clear of it.
    std::memcpy(h + 192, master.data(), 32);

    out.block_offset = align(s.size(), 0x10);
    s.resize(out.block_offset, 0);
    s.resize(align(out.block_offset + 232, 0x200), 0);
    store_u64le(out.descriptor.data(), out.block_offset);
    store_u64le(out.descriptor.data() + 8, 232);
    // Must come after the resize and after `block_offset` is set, as the copy writes into existing
    // bytes at that offset. It also fills in the descriptor's digest.
    replace_bktr_metadata_block(out, block);
    return out;
}

void replace_bktr_metadata_block(BktrMetadataSection& section, ByteSpan block) {
    if (block.size() != 232)
        throw std::invalid_argument("BKTR metadata block is 232 bytes");
    std::copy(block.begin(), block.end(),
              section.section.begin() + static_cast<std::ptrdiff_t>(section.block_offset));
    // The digest is taken over the new block alone; the hash levels stored in the section are not
    // rebuilt.
    Digest d = sha256(block);
    std::memcpy(section.descriptor.data() + 16, d.data(), 32);
}

}  // namespace ordwick::fixture
