// The string pool interner shared by the Catalog and the Manifest: every
// distinct text is stored once, in the order of first use, and named by offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

inline constexpr uint64_t kMaxStringPoolBytes = 16 * kMiB;

// A text in a pool: byte offset and byte length. An absent text is
// (0xFFFFFFFF, 0).
struct StringRef {
    uint32_t offset = 0xFFFFFFFF;
    uint32_t length = 0;

    static constexpr StringRef absent() { return StringRef{0xFFFFFFFF, 0}; }
    bool operator==(const StringRef&) const = default;
};

struct StringPoolHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The pool bytes and the index from text to its reference.
struct StringPool {
    Bytes bytes;
    std::unordered_map<std::string, StringRef, StringPoolHash, std::equal_to<>> index;
};

// Interns `text` into `pool`: an absent text gives (0xFFFFFFFF, 0) and leaves
// the pool alone, a known text gives its first reference, a new one is
// appended and charged to `memory` as "interned Catalog string". The pool may
// hold at most 16 MiB.
Result<StringRef> intern_catalog_string(StringPool& pool, std::optional<std::string_view> text,
                                        WriterMemory& memory);

}  // namespace ordwick
