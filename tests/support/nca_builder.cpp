// Fixture builder of decrypted NCA units: header, FS headers and sections.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/checksum.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

namespace {

// Assembles an NCA image from a header area followed by up to four sections, each padded to
// 0x200-byte units. partition_fs_section and romfs_section prepare the hashed bodies; build_nca
// appends them, applies their faults, and fills in the section table, FS headers and header
// digests. The remaining header fields come last, when the final size is known.
uint64_t body_size(const NcaSectionSpec& section) {
    uint64_t size = (section.hashed.body.size() + 0x1FF) / 0x200 * 0x200;
    return size == 0 ? 0x200 : size;
}

Bytes fs_header(const NcaSectionSpec& section, const NcaHashData& hash_data) {
    Bytes fs(0x200, 0);
    store_u16le(fs.data(), section.version);
    fs[2] = section.fs_type;
    fs[3] = section.hash_type;
    fs[4] = section.encryption_type;
    fs[5] = section.metadata_hash_type;
    std::memcpy(fs.data() + 0x08, hash_data.data(), hash_data.size());
    if (section.bktr)
        std::memcpy(fs.data() + 0x110, "BKTR", 4);
    // Starts at 0x100 and is copied after the marker at 0x110, so its bytes win wherever the two
    // overlap.
    if (section.patch_info)
        std::memcpy(fs.data() + 0x100, section.patch_info->data(), kNcaPatchInfoSize);
    if (section.sparse_info)
        fs[0x148] = 1;
    if (section.compression_info) {
        std::memcpy(fs.data() + 0x178, section.compression_info->data(), kNcaCompressionInfoSize);
    }
    if (section.dspf)
        std::memcpy(fs.data() + 0x1D0, "DSPF", 4);
    return fs;
}

}  // namespace

NcaSectionSpec partition_fs_section(ByteSpan pfs0_image, uint32_t block_size) {
    NcaSectionSpec section;
    section.fs_type = kFsTypePartitionFs;
    section.hash_type = kHashTypeHierarchicalSha256;
    section.hashed = build_sha256_section(pfs0_image, block_size);
    return section;
}

NcaSectionSpec romfs_section(ByteSpan romfs_image, uint32_t block_log2, uint32_t layers) {
    NcaSectionSpec section;
    section.fs_type = kFsTypeRomFs;
    section.hash_type = kHashTypeIvfc;
    section.hashed = build_ivfc_section(romfs_image, block_log2, layers);
    return section;
}

// Adds up the same padded sizes that build_nca uses, so both must keep using body_size. Passing
// the section count gives the end of the last section; a larger i throws.
uint64_t nca_section_start(const NcaSpec& spec, size_t i) {
    uint64_t start = kNcaHeaderSize;
    for (size_t k = 0; k < i; ++k)
        start += body_size(spec.sections.at(k));
    return start;
}

Bytes build_nca(const NcaSpec& spec) {
    if (spec.sections.size() > 4)
        throw std::invalid_argument("an NCA has at most 4 sections");
    Bytes nca(kNcaHeaderSize, 0);
    for (size_t i = 0; i < spec.sections.size(); ++i) {
        const NcaSectionSpec& section = spec.sections[i];
        // Faults go into a copy, so the spec stays unchanged and can be built again.
        HashedSection hashed = section.hashed;
        apply_hash_fault(hashed, section.fault, section.hash_type == kHashTypeIvfc);
        uint64_t start = nca.size();
        nca.insert(nca.end(), hashed.body.begin(), hashed.body.end());
        // An empty body still takes one zeroed unit of 0x200 bytes.
        nca.resize(start + body_size(section), 0);
        // Start and end are stored in 0x200-byte units: offset 0x4000 is written as 0x20.
        store_u32le(nca.data() + 0x240 + 16 * i, static_cast<uint32_t>(start / 0x200));
        store_u32le(nca.data() + 0x244 + 16 * i, static_cast<uint32_t>(nca.size() / 0x200));

        Bytes fs = fs_header(section, hashed.hash_data);
        std::memcpy(nca.data() + 0x400 + 0x200 * i, fs.data(), fs.size());
        // Taken after the hash fault, so a flipped master hash still has a matching FS header
        // digest; wrong_header_hash is what breaks this one.
        Digest digest = sha256(fs);
        if (section.wrong_header_hash)
            digest[0] ^= 1;
        std::memcpy(nca.data() + 0x280 + 32 * i, digest.data(), 32);
    }
    // Written after the hashing, so section bytes it overwrites no longer match their digests.
    // Growing a short image does not move the section ends already stored.
    if (spec.ncz_marker) {
        if (nca.size() < 0x4200)
            nca.resize(0x4200, 0);
        std::memcpy(nca.data() + 0x4000, "NCZSECTN", 8);
    }

    // Taken after the last resize, which may move the buffer.
    uint8_t* h = nca.data();
    std::memcpy(h + 0x200, spec.marker.data(), std::min<size_t>(spec.marker.size(), 4));
    h[0x204] = spec.distribution_type;
    h[0x205] = static_cast<uint8_t>(spec.content_type);
    h[0x206] = spec.key_generation_old;
    // Defaults to the final length, including growth for the marker.
    store_u64le(h + 0x208, spec.declared_size.value_or(nca.size()));
    store_u64le(h + 0x210, spec.program_id);
    store_u32le(h + 0x218, spec.content_index);
    store_u32le(h + 0x21C, spec.sdk_addon_version);
    h[0x220] = spec.key_generation;
    std::memcpy(h + 0x230, spec.rights_id.data(), 16);
    return nca;
}

}  // namespace ordwick::fixture
