// Tests of the rebuild recipe format: encoded recipes parse back to their
// segments and summary, and forged recipes fail with their exact messages.
#include "archive/rebuild_recipe.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/checksum.h"

namespace ordwick {
namespace {

// Builds small recipes from segment lists, runs them through the encoder and parser, and damages
// the encoded bytes at known offsets to see which check refuses them. A recipe is a 72-byte
// header, the name, 48 bytes for each segment, one Zstandard frame with the literal bytes and a
// SHA-256 digest over what precedes it. The digest is checked before the fields, so a forged field
// reaches its own check only after the trailing digest has been rewritten. The offsets used for
// forging hold for the shared valid recipe with its 8-byte name, and the helpers that build
// segments, encode and reseal keep those recipes consistent.
Digest filled(uint8_t value) {
    Digest d;
    d.fill(value);
    return d;
}

// The segment holds just a length. The bytes travel in a separate buffer that joins the literals
// in segment order, so the lengths of the literal segments must add up to the size of that buffer.
RecipeSegment literal(uint64_t length) {
    return {RecipeSegmentKind::Literal, 0, length, {}};
}
// The byte comes first and the length second. Both are integers, so swapped arguments may still
// compile and describe another segment.
RecipeSegment fill(uint8_t byte, uint64_t length) {
    return {RecipeSegmentKind::Fill, byte, length, {}};
}
// The digest argument is one byte repeated over the 32 digest bytes, which makes files of equal
// length easy to tell apart and to put in order.
RecipeSegment file(uint64_t length, uint8_t digest) {
    return {RecipeSegmentKind::ArchiveFile, 0, length, filled(digest)};
}

// Each recipe made here names 0x5A repeated as the digest of its source. A refusal is recorded as
// a non-fatal failure and gives back empty bytes, so the caller runs on and its own parse then
// fails as well.
Bytes encode(std::string_view name, const std::vector<RecipeSegment>& segments,
             const Bytes& literals = {}) {
    auto bytes = encode_rebuild_recipe(name, segments, filled(0x5A), literals);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : Bytes{};
}

// Rewrites the trailing digest after a forgery.
void reseal(Bytes& r) {
    // The digest covers everything except the last 32 bytes and is written over them. The buffer
    // must hold at least 32 bytes, because the subtraction is unsigned and would wrap below that.
    Digest d = sha256(ByteSpan(r).first(r.size() - 32));
    std::copy(d.begin(), d.end(), r.end() - 32);
}

// The list mixes the three kinds and sets up what the tests look for: literals of 5 and 3 bytes
// apart from each other, the file 1000/0x22 named twice, and 1000/0x11 placed after it, so that
// the summary has a duplicate to drop and an order to restore.
const std::vector<RecipeSegment> kSegments = {
    literal(5),     fill(0xFF, 100),  file(1000, 0x22), literal(3),
    file(10, 0x33), file(1000, 0x22), file(1000, 0x11), fill(0, 7),
};
// Eight bytes for the two literal segments: "hello" belongs to the one of 5 and "xyz" to the one
// of 3.
const Bytes kLiterals = {'h', 'e', 'l', 'l', 'o', 'x', 'y', 'z'};

// Header 72 bytes, name "game.nsp" (8), then the segments.
constexpr size_t kName = 8;
// Segment 0 starts at 72 + 8 = 80 and segment 2 at 176. For i = 8, one past the last segment, the
// result is 464, where the literal area begins. The offsets are right only for a name of 8 bytes.
size_t segment_at(size_t i) {
    return 72 + kName + 48 * i;
}

Bytes valid_recipe() {
    return encode("game.nsp", kSegments, kLiterals);
}

// The bytes go through both readers: the parser gives back the segments as written, while the
// loader gives the condensed summary. Reading the frame with the Zstandard library itself keeps
// that check independent of the recipe code.
TEST(RebuildRecipe, EncodedRecipeParsesBack) {
    Bytes bytes = valid_recipe();
    auto recipe = parse_rebuild_recipe(bytes);
    ASSERT_TRUE(recipe) << recipe.error().message;
    EXPECT_EQ(recipe->name, "game.nsp");
    EXPECT_EQ(recipe->segments, kSegments);
    // The lengths add up to 3125. Literal, fill and file segments count alike towards the source
    // size.
    EXPECT_EQ(recipe->source_size, 5u + 100 + 1000 + 3 + 10 + 1000 + 1000 + 7);
    EXPECT_EQ(recipe->source_sha256, filled(0x5A));
    EXPECT_EQ(recipe->literal_offset, segment_at(kSegments.size()));
    // Only the 32-byte digest may follow the literal area, so no byte of the recipe is left
    // unaccounted for.
    EXPECT_EQ(recipe->literal_offset + recipe->literal_len + 32, bytes.size());
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "TQRECIPE");

    // The literal area is one frame that records its content size.
    const uint8_t* frame = bytes.data() + recipe->literal_offset;
    // The library measures the first frame only. A result equal to the whole literal area
    // therefore rules out a second frame or stray bytes behind it, and an error code would not
    // match either.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame, recipe->literal_len), recipe->literal_len);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame, recipe->literal_len), kLiterals.size());
    Bytes decoded(kLiterals.size());
    EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), frame, recipe->literal_len),
              kLiterals.size());
    EXPECT_EQ(decoded, kLiterals);

    auto summary = load_rebuild_recipe(bytes);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->name, "game.nsp");
    using File = std::pair<uint64_t, Digest>;
    // Four file segments become three entries: the repeated 1000/0x22 is listed once, and entries
    // are ordered by length and then by digest, so 10/0x33 comes before 1000/0x11 although its
    // digest is larger.
    EXPECT_EQ(summary->files,
              (std::vector<File>{{10, filled(0x33)}, {1000, filled(0x11)}, {1000, filled(0x22)}}));
    EXPECT_EQ(summary->source_size, recipe->source_size);
    EXPECT_EQ(summary->source_sha256, filled(0x5A));
    // The recipe's own digest is the one stored in its last 32 bytes, which is a different value
    // from the digest of the source it describes.
    EXPECT_TRUE(std::equal(bytes.end() - 32, bytes.end(), summary->recipe_sha256.begin()));
    EXPECT_EQ(summary->recipe_bytes, bytes.size());
}

// An empty name and an empty literal buffer are both valid. The literal area is still a real
// frame, one that records a content size of 0, so a reader needs no special case for recipes
// without literals.
TEST(RebuildRecipe, RecipeWithoutLiterals) {
    Bytes bytes = encode("", {fill(0, 1), file(4, 1)});
    auto summary = load_rebuild_recipe(bytes);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->name, "");
    EXPECT_EQ(summary->source_size, 5u);
    auto recipe = parse_rebuild_recipe(bytes);
    const uint8_t* frame = bytes.data() + recipe->literal_offset;
    EXPECT_EQ(ZSTD_getFrameContentSize(frame, recipe->literal_len), 0u);
}

// One row of the table: an edit made in place on a copy of the valid recipe, and the error the
// loader must report for it. The edits keep the length, since the digest is found by counting back
// from the end.
struct Forgery {
    const char* what;
    std::function<void(Bytes&)> forge;
    WriterErrorKind kind;
    const char* message;
};

TEST(RebuildRecipe, ForgedRecipesFailWithTheirMessages) {
    using K = WriterErrorKind;
    // Each helper returns a closure that copies its offset and value. Capturing them by reference
    // would leave the closure with dangling parameters once the helper has returned.
    auto field16 = [](size_t at, uint16_t v) { return [=](Bytes& r) { store_u16le(&r[at], v); }; };
    auto field32 = [](size_t at, uint32_t v) { return [=](Bytes& r) { store_u32le(&r[at], v); }; };
    auto field64 = [](size_t at, uint64_t v) { return [=](Bytes& r) { store_u64le(&r[at], v); }; };
    auto byte = [](size_t at, uint8_t v) { return [=](Bytes& r) { r[at] = v; }; };
    const size_t s0 = segment_at(0);  // Literal 5
    const size_t s1 = segment_at(1);  // Fill 0xFF
    const size_t s2 = segment_at(2);  // ArchiveFile
    // The rows pin the order of the checks too. A count of 1048577 would also run past the bytes,
    // yet it must report the limit; a name length of 4096 is within the limit and so gets as far
    // as the truncation check. Turning the first literal into a fill leaves the total at 3125 but
    // lowers the literal sum from 8 to 3, so only the literal total can give it away.
    const std::vector<Forgery> forgeries = {
        {"magic", byte(0, 'X'), K::InvalidInput, "not an TQ recipe"},
        {"magic case", byte(7, 'e'), K::InvalidInput, "not an TQ recipe"},
        {"version 2", field16(8, 2), K::InvalidInput, "unsupported recipe version"},
        {"version 0", field16(8, 0), K::InvalidInput, "unsupported recipe version"},
        {"reserved u16", field16(10, 1), K::InvalidInput, "unsupported recipe version"},
        {"reserved u32", field32(68, 1), K::InvalidInput, "unsupported recipe version"},
        {"count 0", field32(12, 0), K::InvalidInput, "recipe limits exceeded"},
        {"count above the limit", field32(12, 1048577), K::InvalidInput, "recipe limits exceeded"},
        {"count past the bytes", field32(12, 9), K::InvalidInput, "recipe is truncated"},
        {"name above the limit", field32(64, 4097), K::InvalidInput, "recipe limits exceeded"},
        {"name past the bytes", field32(64, 4096), K::InvalidInput, "recipe is truncated"},
        {"kind 3", byte(s0, 3), K::InvalidInput, "unknown recipe segment"},
        {"kind 255", byte(s0, 255), K::InvalidInput, "unknown recipe segment"},
        {"literal with fill byte", byte(s0 + 1, 1), K::InvalidInput, "unknown recipe segment"},
        {"literal with digest", byte(s0 + 47, 1), K::InvalidInput, "unknown recipe segment"},
        {"fill with digest", byte(s1 + 16, 1), K::InvalidInput, "unknown recipe segment"},
        {"archive file with fill byte", byte(s2 + 1, 1), K::InvalidInput, "unknown recipe segment"},
        {"zero length", field64(s1 + 8, 0), K::InvalidInput, "invalid recipe segment"},
        {"nonzero byte 2", byte(s2 + 2, 1), K::InvalidInput, "invalid recipe segment"},
        {"nonzero byte 7", byte(s2 + 7, 0x80), K::InvalidInput, "invalid recipe segment"},
        {"total overflows",
         [&](Bytes& r) {
             // Two lengths of 2^63 add up to 2^64, which wraps to 0 in 64 bits. Without an
             // overflow check the sum would look small.
             store_u64le(&r[s1 + 8], 1ull << 63);
             store_u64le(&r[s2 + 8], 1ull << 63);
         },
         K::InvalidInput, "recipe size overflows"},
        {"literal sum overflows",
         [&](Bytes& r) {
             store_u64le(&r[s0 + 8], UINT64_MAX);
             store_u64le(&r[segment_at(3) + 8], 2);
         },
         K::InvalidInput, "recipe size overflows"},
        {"source size", field64(16, 3124), K::InvalidInput,
         "recipe segments do not cover the original size"},
        {"literal total", field64(56, 9), K::InvalidInput,
         "recipe segments do not cover the original size"},
        {"literal moved to a fill", [&](Bytes& r) { r[s0] = 1; }, K::InvalidInput,
         "recipe segments do not cover the original size"},
    };
    const Bytes valid = valid_recipe();
    // The untouched recipe has to parse first, otherwise the failures below would prove nothing
    // about the edits.
    ASSERT_TRUE(parse_rebuild_recipe(valid));
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.what);
        Bytes r = valid;
        forgery.forge(r);
        // Resealing makes the digest match the forged bytes, so the error comes from the field
        // check and not from the checksum.
        reseal(r);
        auto parsed = load_rebuild_recipe(r);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, forgery.kind);
        EXPECT_EQ(parsed.error().message, forgery.message);
        // Without the new digest every forgery is a checksum mismatch first.
        forgery.forge(r = valid);
        auto unsealed = parse_rebuild_recipe(r);
        ASSERT_FALSE(unsealed);
        EXPECT_EQ(unsealed.error(), (WriterError{K::Integrity, "recipe checksum mismatch"}));
    }
}

// The flipped positions include the magic, the header fields and the digest itself, and they all
// give the same error. That holds only while the checksum is compared before any field is
// interpreted.
TEST(RebuildRecipe, EveryFlippedByteIsAChecksumMismatch) {
    const Bytes valid = valid_recipe();
    for (size_t i = 0; i < valid.size(); ++i) {
        Bytes r = valid;
        r[i] ^= 0x01;
        auto parsed = parse_rebuild_recipe(r);
        ASSERT_FALSE(parsed) << i;
        EXPECT_EQ(parsed.error(),
                  (WriterError{WriterErrorKind::Integrity, "recipe checksum mismatch"}))
            << i;
    }
}

// Every cut of a recipe: below 104 bytes it is truncated; above, the digest no
// longer matches; resealed, a cut before the literal area is still truncated,
// while a cut inside it passes the parser (the replay checks that area).
TEST(RebuildRecipe, TruncationAtEveryField) {
    const Bytes valid = valid_recipe();
    const uint64_t literal_offset = parse_rebuild_recipe(valid)->literal_offset;
    for (size_t cut = 0; cut < valid.size(); ++cut) {
        SCOPED_TRACE(cut);
        Bytes r(valid.begin(), valid.begin() + cut);
        auto parsed = parse_rebuild_recipe(r);
        ASSERT_FALSE(parsed);
        // 104 is the 72-byte header plus the 32-byte digest. From there on the last 32 bytes of
        // the cut recipe are taken as its digest, and they do not match what precedes them.
        EXPECT_EQ(parsed.error().message,
                  cut < 104 ? "recipe is truncated" : "recipe checksum mismatch");

        // The same prefix as the body of a resealed recipe.
        Bytes body(valid.begin(), valid.begin() + std::min<size_t>(cut, valid.size() - 32));
        // The added 32 bytes are room for the new digest, which lies outside the kept prefix. Cuts
        // that fall inside the original digest were already shortened to the full body, so they
        // rebuild the valid recipe.
        body.resize(body.size() + 32);
        reseal(body);
        auto resealed = parse_rebuild_recipe(body);
        // With the literal area at 464, a body of 463 bytes lacks the end of the last segment and
        // fails, while one of 464 bytes parses with a literal length of 0.
        if (body.size() - 32 < literal_offset) {
            ASSERT_FALSE(resealed);
            EXPECT_EQ(resealed.error(),
                      (WriterError{WriterErrorKind::InvalidInput, "recipe is truncated"}));
        } else {
            ASSERT_TRUE(resealed) << resealed.error().message;
            EXPECT_EQ(resealed->literal_len, body.size() - 32 - literal_offset);
        }
    }
}

TEST(RebuildRecipe, SmallestRecipes) {
    // 104 bytes: the header and a valid digest, nothing between.
    Bytes r(104, 0);
    std::copy_n("TQRECIPE", 8, r.begin());
    // Version 1 gets the otherwise zeroed header past the version check. Its segment count is
    // still 0, which is the next thing refused.
    store_u16le(&r[8], 1);
    reseal(r);
    EXPECT_EQ(parse_rebuild_recipe(r).error().message, "recipe limits exceeded");
    // One segment is within the limit but needs 48 bytes, and none lie between the header and the
    // digest. The digest must be rewritten after this store, or the checksum would fail first.
    store_u32le(&r[12], 1);
    reseal(r);
    EXPECT_EQ(parse_rebuild_recipe(r).error().message, "recipe is truncated");
    // One byte more than 103 is needed before any check.
    EXPECT_EQ(parse_rebuild_recipe(ByteSpan(r).first(103)).error().message, "recipe is truncated");
    EXPECT_EQ(parse_rebuild_recipe({}).error().message, "recipe is truncated");
}

TEST(RebuildRecipe, SegmentCountLimit) {
    // Fills of one byte carry no literals or digests, so the largest allowed count stays cheap to
    // build, and the source size equals the number of segments.
    std::vector<RecipeSegment> segments(kMaxRecipeSegments, fill(0, 1));
    Bytes bytes = encode("many", segments);
    auto summary = load_rebuild_recipe(bytes);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->source_size, kMaxRecipeSegments);

    // One more segment than the limit is refused by the encoder, and so is an empty list, with the
    // same message.
    segments.push_back(fill(0, 1));
    auto refused = encode_rebuild_recipe("many", segments, Digest{}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recipe limits exceeded");
    refused = encode_rebuild_recipe("none", {}, Digest{}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recipe limits exceeded");
}

TEST(RebuildRecipe, Names) {
    // 4096 bytes are kept; the encoder cuts longer names there.
    const std::string longest(4096, 'n');
    EXPECT_EQ(load_rebuild_recipe(encode(longest, {fill(1, 1)}))->name, longest);
    Bytes cut = encode(longest + "tail", {fill(1, 1)});
    // Offset 64 holds the name length. It must record the 4096 bytes kept and not the 4100 passed
    // in, because the segments are found from it.
    EXPECT_EQ(load_u32le(&cut[64]), 4096u);
    EXPECT_EQ(load_rebuild_recipe(cut)->name, longest);

    // Each maximal ill-formed sequence becomes one U+FFFD.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xC3(b", "a\xEF\xBF\xBD(b"},
        {"\xE0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"c\xF0\x9F\x98", "c\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF\xFF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
    };
    // E0 must be followed by A0 to BF, so in E0 80 each byte is ill-formed alone and gives its own
    // mark. F0 9F 98 is a valid start cut short and gives a single mark. ED A0 80 would be a
    // surrogate and F4 90 80 80 lies above U+10FFFF, so they give three and four marks.
    for (const auto& [raw, shown] : names) {
        SCOPED_TRACE(raw);
        auto summary = load_rebuild_recipe(encode(raw, {fill(0, 2)}));
        ASSERT_TRUE(summary) << summary.error().message;
        EXPECT_EQ(summary->name, shown);
    }
}

TEST(RebuildRecipe, EncoderRefusesWhatTheParserRefuses) {
    struct Case {
        std::vector<RecipeSegment> segments;
        Bytes literals;
        const char* message;
    };
    // Where a row is about the segment, the literal bytes agree with the literal lengths, so the
    // mismatch message cannot hide the one expected. In the last row UINT64_MAX + 1 wraps to 0.
    const std::vector<Case> cases = {
        {{literal(3)}, {1, 2}, "recipe literal bytes do not match the literal segments"},
        {{fill(0, 1)}, {1}, "recipe literal bytes do not match the literal segments"},
        {{{RecipeSegmentKind::Literal, 7, 1, {}}}, {1}, "unknown recipe segment"},
        {{{static_cast<RecipeSegmentKind>(3), 0, 1, {}}}, {}, "unknown recipe segment"},
        {{fill(0, 0)}, {}, "invalid recipe segment"},
        {{file(UINT64_MAX, 1), fill(0, 1)}, {}, "recipe size overflows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto bytes = encode_rebuild_recipe("x", c.segments, Digest{}, c.literals);
        ASSERT_FALSE(bytes);
        // The messages for bad segments and overflow are the same ones the parser gives for forged
        // bytes, so both sides apply one set of rules.
        EXPECT_EQ(bytes.error(), (WriterError{WriterErrorKind::InvalidInput, c.message}));
    }
}

}  // namespace
}  // namespace ordwick
