// The "TQRECIPE" rebuild recipe: its parsed form, the parser every reader
// uses, the summary kept of a recipe, and the encoder that lays one out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace ordwick {

inline constexpr uint64_t kRecipeHeaderSize = 72;
inline constexpr uint64_t kRecipeSegmentSize = 48;
inline constexpr uint64_t kRecipeDigestSize = 32;
inline constexpr uint64_t kRecipeMinimumSize = 104;
inline constexpr uint32_t kMaxRecipeSegments = 1048576;
inline constexpr uint32_t kMaxRecipeNameBytes = 4096;
// Literal areas up to this many bytes are compressed at level 19, larger ones at level 3.
inline constexpr uint64_t kRecipeStrongCompressionLimit = 67108864;

enum class RecipeSegmentKind : uint8_t {
    Literal = 0,
    Fill = 1,
    ArchiveFile = 2,
};

// One run of source bytes: literal bytes from the recipe's literal area, one
// repeated byte, or the whole content of an archive file named by its length
// and SHA-256.
struct RecipeSegment {
    RecipeSegmentKind kind = RecipeSegmentKind::Literal;
    uint8_t fill = 0;
    uint64_t length = 0;
    Digest file_sha256{};

    bool operator==(const RecipeSegment&) const = default;
};

struct RebuildRecipe {
    std::string name;  // decoded as UTF-8, invalid sequences replaced by U+FFFD
    std::vector<RecipeSegment> segments;
    uint64_t source_size = 0;
    Digest source_sha256{};
    uint64_t literal_offset = 0;  // where the literal area starts in the recipe bytes
    uint64_t literal_len = 0;     // its length, up to the trailing digest
};

struct RecipeSummary {
    std::string name;
    // (size, SHA-256) of every distinct archive file the recipe reads, sorted.
    std::vector<std::pair<uint64_t, Digest>> files;
    uint64_t source_size = 0;
    Digest source_sha256{};
    Digest recipe_sha256{};  // the recipe's last 32 bytes
    uint64_t recipe_bytes = 0;
};

// Checks the structure and the trailing digest of a recipe; the literal area
// is located but not decoded.
Result<RebuildRecipe> parse_rebuild_recipe(ByteSpan bytes);

// Parses a recipe and gives what the archive and the command line keep of it;
// parse errors are returned unchanged.
Result<RecipeSummary> load_rebuild_recipe(ByteSpan bytes);

// The Zstandard level of a literal area: 19 up to 64 MiB, 3 above.
int recipe_literal_level(uint64_t literal_total);

// The part of a recipe before its literal area: header, name (cut to its first
// 4096 bytes) and segments, and the segments' literal total. Refuses segments
// the parser would refuse.
struct RecipeHead {
    Bytes bytes;
    uint64_t literal_total = 0;
};
Result<RecipeHead> encode_recipe_head(std::string_view name,
                                      std::span<const RecipeSegment> segments,
                                      const Digest& source_sha256);

// Lays out a complete recipe for a source whose SHA-256 is `source_sha256`:
// the name (cut to its first 4096 bytes), the segments in source order, the
// literal bytes (those of all Literal segments, concatenated) as one Zstandard
// frame and the trailing digest. Refuses segments the parser would refuse,
// and literal bytes whose length is not the Literal segments' total.
Result<Bytes> encode_rebuild_recipe(std::string_view name, std::span<const RecipeSegment> segments,
                                    const Digest& source_sha256, ByteSpan literal_bytes);

}  // namespace ordwick
