// Fixture builders of NSO modules (with literal-only LZ4 segments) and NPDM
// program descriptors.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/checksum.h"
#include "support/console_builder.h"

namespace ordwick::fixture {

namespace {

// Builds executable images in memory by writing fields at fixed offsets into zeroed buffers, so
// whatever is not written reads as zero. build_nso first settles the stored form of the three
// segments, since their sizes decide the file offsets, then fills the header and copies the pieces
// in the same order. build_npdm places a META header, an ACI0 and an ACID back to back and derives
// the ACID offsets from the chosen signature size.
uint32_t align_up32(uint64_t value, uint64_t alignment) {
    return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

}  // namespace

// One LZ4 sequence with no match part, which the format allows at the end of a block. The token's
// high nibble holds the length up to 14; 15 means extra length bytes follow. For 300 bytes: token
// 0xF0, then 255 and 30. Empty input gives a single zero token.
Bytes lz4_literal_block(ByteSpan data) {
    ByteWriter out;
    const size_t n = data.size();
    out.u8(static_cast<uint8_t>(std::min<size_t>(n, 15) << 4));
    if (n >= 15) {
        size_t rest = n - 15;
        while (rest >= 255) {
            out.u8(255);
            rest -= 255;
        }
        // Written even when it is 0, because a byte below 255 ends the length: 270 bytes need 255
        // and then 0.
        out.u8(static_cast<uint8_t>(rest));
    }
    out.bytes(data);
    return out.take();
}

Digest NsoSpec::nonzero_build_id() {
    Digest id;
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(0xB0 + i);
    return id;
}

Bytes build_nso(const NsoSpec& spec) {
    const Bytes* segments[3] = {&spec.text, &spec.rodata, &spec.data};
    uint32_t flags = spec.zbic ? 0x80 : 0;
    Bytes stored[3];
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& raw = *segments[i];
        // An empty segment sets no flags and leaves its header fields zero.
        if (raw.empty())
            continue;
        if (spec.compressed[i]) {
            flags |= 1u << i;
            // Overriding bytes are stored as given, while the header still carries the size and
            // hash of the raw segment, so the two can be made to disagree.
            if (spec.stored[i]) {
                stored[i] = *spec.stored[i];
            } else if (spec.zbic) {
                stored[i] = Bytes{'Z', 'B', 'I', 'C'};
                stored[i].insert(stored[i].end(), raw.begin(), raw.end());
            } else {
                stored[i] = lz4_literal_block(raw);
            }
        } else {
            stored[i] = spec.stored[i].value_or(raw);
        }
        // Bits 0 to 2 mark compression and bits 3 to 5 hash checking; a compressed and checked
        // data segment sets 0x24.
        if (spec.check_hash[i])
            flags |= 1u << (i + 3);
    }

    Bytes header(0x100, 0);
    uint8_t* h = header.data();
    std::memcpy(h, "NSO0", 4);
    store_u32le(h + 0x0C, flags);
    uint32_t file_offset = 0x100 + static_cast<uint32_t>(spec.module_name.size());
    uint32_t memory_offset = 0;
    const size_t field[3] = {0x10, 0x20, 0x30};
    for (size_t i = 0; i < 3; ++i) {
        const Bytes& raw = *segments[i];
        if (raw.empty())
            continue;
        store_u32le(h + field[i], file_offset);
        store_u32le(h + field[i] + 4, memory_offset);
        store_u32le(h + field[i] + 8, static_cast<uint32_t>(raw.size()));
        store_u32le(h + 0x60 + 4 * i, static_cast<uint32_t>(stored[i].size()));
        // The hash covers the uncompressed bytes and is written whether or not the check flag is
        // set.
        Digest digest = sha256(raw);
        std::memcpy(h + 0xA0 + 32 * i, digest.data(), 32);
        file_offset += static_cast<uint32_t>(stored[i].size());
        // File offsets are packed, but memory offsets go up to the next 0x1000: after 0x1800 bytes
        // of text, rodata starts at 0x2000.
        memory_offset = align_up32(uint64_t{memory_offset} + raw.size(), 0x1000);
    }
    // These three words are the fourth word of each 16-byte segment entry, which the loop above
    // leaves alone.
    store_u32le(h + 0x1C, spec.module_name.empty() ? 0 : 0x100);
    store_u32le(h + 0x2C, static_cast<uint32_t>(spec.module_name.size()));
    store_u32le(h + 0x3C, spec.bss_size);
    std::memcpy(h + 0x40, spec.build_id.data(), 32);

    // One allocation of the final size, filled piece by piece.
    Bytes nso(file_offset, 0);
    std::memcpy(nso.data(), header.data(), header.size());
    std::memcpy(nso.data() + 0x100, spec.module_name.data(), spec.module_name.size());
    size_t at = 0x100 + spec.module_name.size();
    // Has to follow the segment order of the header loop, or the file offsets written there point
    // at the wrong bytes.
    for (const Bytes& s : stored) {
        if (s.empty())
            continue;
        std::memcpy(nso.data() + at, s.data(), s.size());
        at += s.size();
    }
    return nso;
}

Bytes build_npdm(const NpdmSpec& spec) {
    uint32_t envelope;
    // The envelope is signature plus modulus: 0x100 each for 2048 bits, 0x180 each for 3072.
    switch (spec.profile) {
        case NpdmProfile::MetaAcid2048V1:
            envelope = 0x200;
            break;
        case NpdmProfile::MetaAcid3072V1:
            envelope = 0x300;
            break;
        default:
            throw std::invalid_argument("an NPDM is built for a 2048- or 3072-bit ACID profile");
    }
    constexpr uint32_t kAci0Offset = 0x80, kAci0Size = 0x70;
    constexpr uint32_t kAcidOffset = kAci0Offset + kAci0Size;
    const uint32_t acid_size = envelope + 0x78;

    Bytes npdm(kAcidOffset + acid_size, 0);
    uint8_t* meta = npdm.data();
    std::memcpy(meta, "META", 4);
    meta[0x0C] = spec.flags;
    meta[0x0E] = spec.main_thread_priority;
    store_u32le(meta + 0x10, spec.remote_memory_size);
    store_u32le(meta + 0x1C, spec.main_thread_stack_size);
    // A name of 16 or more characters fills the field and has no terminating zero.
    std::memcpy(meta + 0x20, spec.name.data(), std::min<size_t>(spec.name.size(), 16));
    store_u32le(meta + 0x70, kAci0Offset);
    store_u32le(meta + 0x74, kAci0Size);
    store_u32le(meta + 0x78, kAcidOffset);
    store_u32le(meta + 0x7C, acid_size);

    // ACI0: file-access header (28 bytes) at 0x40, kernel capabilities (8) at 0x60.
    uint8_t* aci = npdm.data() + kAci0Offset;
    std::memcpy(aci, "ACI0", 4);
    store_u64le(aci + 0x10, spec.program_id);
    store_u32le(aci + 0x20, 0x40);
    store_u32le(aci + 0x24, 28);
    store_u32le(aci + 0x30, 0x60);
    store_u32le(aci + 0x34, 8);
    aci[0x40] = 1;
    store_u32le(aci + 0x60, 0xFFFFFFFF);
    store_u32le(aci + 0x64, 0xFFFFFFFF);

    // ACID: signature and modulus, then the header; file-access control (44
    // bytes) at E + 0x40, kernel capabilities (8) at E + 0x70.
    uint8_t* acid = npdm.data() + kAcidOffset;
    Bytes envelope_bytes = pattern_bytes(envelope, 0xAC1D);
    std::memcpy(acid, envelope_bytes.data(), envelope);
    uint8_t* a = acid + envelope;
    std::memcpy(a, "ACID", 4);
    // Counts from the modulus on, leaving out the signature, which is half the envelope: 0x278 -
    // 0x100 = 0x178 for 2048 bits.
    store_u32le(a + 0x04, acid_size - envelope / 2);
    // By default the range is exactly the program id in the ACI0; overriding either end can place
    // that id outside it.
    store_u64le(a + 0x10, spec.acid_program_id_min.value_or(spec.program_id));
    store_u64le(a + 0x18, spec.acid_program_id_max.value_or(spec.program_id));
    // Relative to the start of the ACID, envelope included, whereas the writes below use a, which
    // is already past the envelope.
    store_u32le(a + 0x20, envelope + 0x40);
    store_u32le(a + 0x24, 44);
    store_u32le(a + 0x30, envelope + 0x70);
    store_u32le(a + 0x34, 8);
    a[0x40] = 1;
    store_u32le(a + 0x70, 0xFFFFFFFF);
    store_u32le(a + 0x74, 0xFFFFFFFF);
    return npdm;
}

}  // namespace ordwick::fixture
