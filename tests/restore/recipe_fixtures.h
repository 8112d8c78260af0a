// Source packages for the rebuild recipe tests: files written into a scratch
// folder, and PFS0 packages whose entries sit at chosen offsets so that the
// bytes between them can be shaped.
#pragma once

#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "base/bytes.h"

namespace ordwick::recipe_testing {

inline Bytes repeat_byte(uint8_t byte, size_t count) {
    return Bytes(count, byte);
}

inline Bytes concat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One entry of a laid-out PFS0: its name, and where its bytes sit in the data region.
struct LaidOutEntry {
    std::string name;
    uint64_t offset = 0;  // in the data region
    uint64_t size = 0;
};

// A PFS0 whose header lists `entries` over the data region `data`; the header
// is followed directly by `data`. `data_start` receives the header's size.
inline Bytes laid_out_pfs0(const std::vector<LaidOutEntry>& entries, ByteSpan data,
                           uint64_t* data_start = nullptr) {
    Bytes strings;
    std::vector<uint32_t> name_offsets;
    for (const LaidOutEntry& entry : entries) {
        name_offsets.push_back(static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), entry.name.begin(), entry.name.end());
        strings.push_back(0);
    }
    ByteWriter w;
    w.text("PFS0");
    w.u32(static_cast<uint32_t>(entries.size()));
    w.u32(static_cast<uint32_t>(strings.size()));
    w.u32(0);
    for (size_t i = 0; i < entries.size(); ++i) {
        w.u64(entries[i].offset);
        w.u64(entries[i].size);
        w.u32(name_offsets[i]);
        w.u32(0);
    }
    w.bytes(strings);
    if (data_start)
        *data_start = w.buffer().size();
    w.bytes(data);
    return w.take();
}

}  // namespace ordwick::recipe_testing
