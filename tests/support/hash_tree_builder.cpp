// Fixture builders of HierarchicalSha256 and IVFC hash trees over section data.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/checksum.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

namespace {

// Lays section data and its hashes into one body and records the layout in the section's hash
// data. The SHA-256 form puts a single digest table before the data; the IVFC form stacks levels
// from the top down to the data, and both end in a master hash. apply_hash_fault then flips one
// bit in a finished section without rehashing, so it has to run after a builder, with the ivfc
// flag of that kind.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void pad_to_unit(Bytes& body) {
    body.resize(align_up(body.size(), 0x200), 0);
}

// The SHA-256 of every 2^block_log2-byte block of `level`, zero-padded.
Bytes ivfc_parent(ByteSpan level, uint64_t block_size) {
    Bytes parent;
    Bytes block(block_size);
    for (uint64_t at = 0; at < level.size(); at += block_size) {
        uint64_t n = std::min<uint64_t>(block_size, level.size() - at);
        // The buffer is reused, so a short last block would otherwise be hashed with leftovers of
        // the block before it.
        std::fill(block.begin(), block.end(), uint8_t{0});
        std::memcpy(block.data(), level.data() + at, n);
        Digest d = sha256(block);
        parent.insert(parent.end(), d.begin(), d.end());
    }
    return parent;
}

}  // namespace

HashedSection build_sha256_section(ByteSpan data, uint32_t block_size) {
    // A power of two has a single set bit, so clearing the lowest one must give zero.
    if (block_size < 0x200 || (block_size & (block_size - 1)) != 0) {
        throw std::invalid_argument(
            "HierarchicalSha256 block size must be a power of two >= 0x200");
    }
    Bytes table;
    for (uint64_t at = 0; at < data.size(); at += block_size) {
        // The last block is hashed at its real length, without the zero padding that ivfc_parent
        // applies.
        Digest d = sha256(data.subspan(at, std::min<uint64_t>(block_size, data.size() - at)));
        table.insert(table.end(), d.begin(), d.end());
    }
    // Even empty data gets a table of one 0x200 unit. Five digests take 160 bytes and are padded
    // to 0x200.
    table.resize(std::max<uint64_t>(align_up(table.size(), 0x200), 0x200), 0);

    HashedSection section;
    section.table_offset = 0;
    section.data_offset = align_up(table.size(), block_size);
    section.data_size = data.size();
    section.body = table;
    section.body.resize(section.data_offset, 0);
    section.body.insert(section.body.end(), data.begin(), data.end());
    pad_to_unit(section.body);

    uint8_t* h = section.hash_data.data();
    // The master hash covers the padded table, and the padded size is what the header stores; the
    // two must stay in step.
    Digest master = sha256(table);
    std::memcpy(h, master.data(), 32);
    store_u32le(h + 0x20, block_size);
    store_u32le(h + 0x24, 2);
    store_u64le(h + 0x28, 0);
    store_u64le(h + 0x30, table.size());
    store_u64le(h + 0x38, section.data_offset);
    store_u64le(h + 0x40, data.size());
    return section;
}

// layers counts the master hash as one layer; 0 picks as many as the data needs.
HashedSection build_ivfc_section(ByteSpan data, uint32_t block_log2, uint32_t layers) {
    if (block_log2 < 9 || block_log2 > 24)
        throw std::invalid_argument("IVFC block size 2^9..2^24");
    if (layers != 0 && (layers < 2 || layers > 7))
        throw std::invalid_argument("IVFC layers 2..7");
    const uint64_t block_size = uint64_t{1} << block_log2;

    // Levels from the data upwards; levels[0] ends up as level 0.
    std::vector<Bytes> levels{Bytes(data.begin(), data.end())};
    // In automatic mode levels are added until the top one fits in a block. With 0x4000-byte
    // blocks, 0x100000 bytes of data have 64 digests, 0x800 bytes, so two levels suffice and the
    // count is 3.
    auto wanted = [&] {
        if (layers != 0)
            return levels.size() + 1 < layers;
        return levels.back().size() > block_size;
    };
    while (wanted())
        levels.push_back(ivfc_parent(levels.back(), block_size));
    // Reached when a fixed layer count is too small, such as 2 layers for data of two blocks.
    if (levels.back().size() > block_size) {
        throw std::invalid_argument("IVFC level 0 must be a single block");
    }
    // At most six levels also keeps their 24-byte descriptors, which start at 0x10, below the
    // master hash at 0xC0.
    if (levels.size() + 1 > 7)
        throw std::invalid_argument("IVFC tree needs more than 7 layers");
    std::reverse(levels.begin(), levels.end());
    const uint32_t count = static_cast<uint32_t>(levels.size() + 1);

    HashedSection section;
    uint8_t* h = section.hash_data.data();
    std::memcpy(h, "IVFC", 4);
    store_u32le(h + 4, 0x20000);
    store_u32le(h + 8, 32);
    store_u32le(h + 12, count);
    for (size_t t = 0; t < levels.size(); ++t) {
        uint64_t offset = align_up(section.body.size(), 0x200);
        section.body.resize(offset, 0);
        section.body.insert(section.body.end(), levels[t].begin(), levels[t].end());
        uint8_t* d = h + 0x10 + 24 * t;
        store_u64le(d, offset);
        store_u64le(d + 8, levels[t].size());
        store_u32le(d + 16, block_log2);
        if (t + 1 == levels.size()) {
            section.data_offset = offset;
            section.data_size = levels[t].size();
        }
        // The level just above the data serves as the table. With a single level there is none,
        // and table_offset is not set here.
        if (t + 2 == levels.size())
            section.table_offset = offset;
    }
    pad_to_unit(section.body);
    // Level 0 is hashed as a full zero-padded block. The size check above guarantees that it fits.
    Bytes first(block_size, 0);
    std::copy(levels[0].begin(), levels[0].end(), first.begin());
    Digest master = sha256(first);
    std::memcpy(h + 0xC0, master.data(), 32);
    return section;
}

void apply_hash_fault(HashedSection& section, HashFault fault, bool ivfc) {
    const size_t master = ivfc ? 0xC0 : 0;
    // Reads back the stored IVFC count: 2 means master hash and data alone, with no table between
    // them.
    const bool has_table = !ivfc || load_u32le(section.hash_data.data() + 12) >= 3;
    switch (fault) {
        case HashFault::None:
            return;
        case HashFault::FlipData:
            if (section.data_size == 0)
                throw std::invalid_argument("no data byte to flip");
            section.body[section.data_offset] ^= 1;
            return;
        case HashFault::FlipTable:
            // Without a table, the master hash is what covers the data directly, so that is
            // flipped instead.
            if (has_table) {
                section.body[section.table_offset] ^= 1;
            } else {
                section.hash_data[master] ^= 1;
            }
            return;
        case HashFault::FlipMaster:
            section.hash_data[master] ^= 1;
            return;
    }
}

}  // namespace ordwick::fixture
