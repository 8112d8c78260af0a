// Fixture builders of PFS0/HFS0 tables and of whole DNSP and DXCI files.
#include <cstring>
#include <stdexcept>

#include "base/checksum.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

// Supplies repeatable filler bytes and builds partition images on top of plain byte buffers.
// build_partition writes a header, entries, a string table and then the file data, with entry
// offsets counted from the start of the data. build_dnsp is a single such image, while build_dxci
// nests HFS0 images as files of a root HFS0 placed behind a header.
Bytes pattern_bytes(size_t size, uint32_t seed) {
    Bytes out(size);
    // The added constant keeps seed 0 from starting at zero, the one state these shifts can never
    // leave.
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 11);
    }
    return out;
}

Bytes surround(ByteSpan bytes, size_t before, size_t after, uint8_t fill) {
    ByteWriter out;
    out.buffer().assign(before, fill);
    out.bytes(bytes);
    out.buffer().resize(out.size() + after, fill);
    return out.take();
}

// Passing the entry count gives the end of the entries, which is where the string table starts.
uint64_t partition_entry_offset(uint64_t i, bool hfs0) {
    return 16 + i * (hfs0 ? 64 : 24);
}

// Reads both counts from the image, which must hold at least 12 bytes. Alignment padding is part
// of the stored string size, so it is included.
uint64_t partition_data_offset(ByteSpan image, bool hfs0) {
    uint32_t count = load_u32le(image.data() + 4);
    uint32_t strings = load_u32le(image.data() + 8);
    return partition_entry_offset(count, hfs0) + strings;
}

Bytes build_partition(const std::vector<NamedFile>& files, const PartitionOptions& options) {
    const bool hfs0 = options.hfs0;
    std::vector<std::string> names;
    for (const NamedFile& f : files)
        names.push_back(f.name);
    // Name faults change the names alone and are skipped when there are too few files, whereas
    // OverlappingEntries throws.
    if (options.fault == PartitionFault::DuplicateName && names.size() >= 2)
        names[1] = names[0];
    if (options.fault == PartitionFault::UnsafeName && !names.empty())
        names[0] = "..";

    Bytes strings;
    std::vector<uint32_t> name_offsets;
    for (const std::string& name : names) {
        name_offsets.push_back(static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), name.begin(), name.end());
        strings.push_back(0);
    }
    uint64_t table_end = partition_entry_offset(files.size(), hfs0) + strings.size();
    if (options.data_alignment > 1) {
        uint64_t a = options.data_alignment;
        // The padding belongs to the string table. One PFS0 file named "main" ends at 16 + 24 + 5
        // = 45, so alignment 16 adds 3; the outer modulo turns a full step into 0.
        strings.resize(strings.size() + (a - table_end % a) % a, 0);
    }

    ByteWriter out;
    // The fault swaps the magic while the entries keep the layout of the requested kind.
    const char* magic = hfs0 != (options.fault == PartitionFault::WrongMagic) ? "HFS0" : "PFS0";
    out.text(magic);
    out.u32(static_cast<uint32_t>(files.size()));
    out.u32(static_cast<uint32_t>(strings.size()));
    out.u32(0);
    uint64_t data_offset = 0;
    std::vector<uint64_t> offsets;
    for (const NamedFile& f : files) {
        offsets.push_back(data_offset);
        data_offset += f.data.size();
    }
    if (options.fault == PartitionFault::OverlappingEntries) {
        if (files.size() < 2 || files[0].data.size() < 2) {
            throw std::invalid_argument(
                "overlapping entries need two entries, the first of 2 bytes");
        }
        // The second entry now starts inside the first, hence the two-byte minimum. The data
        // itself is still written back to back.
        offsets[1] = 1;
    }
    for (size_t i = 0; i < files.size(); ++i) {
        out.u64(offsets[i]);
        out.u64(files[i].data.size());
        out.u32(name_offsets[i]);
        if (hfs0) {
            // Hashed size, reserved, SHA-256 of the hashed bytes: not read by the parsers.
            uint32_t hashed = static_cast<uint32_t>(std::min<size_t>(files[i].data.size(), 0x200));
            out.u32(hashed);
            out.u64(0);
            out.bytes(sha256(ByteSpan(files[i].data).first(hashed)));
        } else {
            out.u32(0);
        }
    }
    out.bytes(strings);
    for (const NamedFile& f : files)
        out.bytes(f.data);
    return out.take();
}

Bytes build_dnsp(const std::vector<NamedFile>& files) {
    return build_partition(files);
}

Bytes build_dxci(const std::vector<GamecardPartition>& partitions, uint64_t root_offset) {
    // The header fields written below reach up to 0x138 and must not run into the root image.
    if (root_offset < 0x140)
        throw std::invalid_argument("the root HFS0 must follow the header");
    std::vector<NamedFile> root;
    for (const GamecardPartition& p : partitions) {
        PartitionOptions options;
        options.hfs0 = true;
        root.push_back(NamedFile{p.name, build_partition(p.files, options)});
    }
    PartitionOptions root_options;
    root_options.hfs0 = true;
    Bytes root_image = build_partition(root, root_options);

    Bytes image(root_offset, 0);
    std::memcpy(image.data() + 0x100, "DXCI", 4);
    store_u64le(image.data() + 0x130, root_offset);
    image.insert(image.end(), root_image.begin(), root_image.end());
    return image;
}

}  // namespace ordwick::fixture
