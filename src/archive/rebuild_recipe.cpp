// The "TQRECIPE" rebuild recipe: parsing hostile recipe bytes, the summary
// kept of a recipe, and the layout of a new recipe.
#include "archive/rebuild_recipe.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

// Converts rebuild recipes between bytes and structures: a fixed header, a name, a table of
// segments, a Zstandard frame of literal bytes and a closing SHA-256. The parser checks the
// digest, then the header fields and limits, then each segment, and locates the literal area
// without decompressing it. The encoder runs the same segment check before laying out the head,
// then appends the compressed literals and the digest. Field order in the encoder and fixed
// offsets in the parser describe one layout and must change together.
constexpr char kRecipeMagic[] = "TQRECIPE";

std::unexpected<WriterError> invalid(const char* message) {
    return fail(WriterErrorKind::InvalidInput, message);
}

bool all_zero(const uint8_t* begin, size_t size) {
    return std::all_of(begin, begin + size, [](uint8_t b) { return b == 0; });
}

// The checks of one segment that the parser and the encoder share; adds its
// length to the running totals.
Status check_segment(const RecipeSegment& segment, bool reserved_zero, uint64_t& total,
                     uint64_t& literal) {
    const bool zero_digest = all_zero(segment.file_sha256.data(), segment.file_sha256.size());
    bool known = false;
    // A kind that uses no fill byte or no digest must carry zeros there. A value outside the three
    // kinds matches no case and leaves known false, so it is refused too.
    switch (segment.kind) {
        case RecipeSegmentKind::Literal:
            known = segment.fill == 0 && zero_digest;
            break;
        case RecipeSegmentKind::Fill:
            known = zero_digest;
            break;
        case RecipeSegmentKind::ArchiveFile:
            known = segment.fill == 0;
            break;
    }
    if (!known)
        return invalid("unknown recipe segment");
    if (segment.length == 0 || !reserved_zero)
        return invalid("invalid recipe segment");
    // Literal lengths are summed separately because the header stores that sum next to the source
    // size. An overflow returns at once, so a wrapped total is never used.
    if (segment.kind == RecipeSegmentKind::Literal &&
        __builtin_add_overflow(literal, segment.length, &literal)) {
        return invalid("recipe size overflows");
    }
    if (__builtin_add_overflow(total, segment.length, &total))
        return invalid("recipe size overflows");
    return {};
}

Result<Bytes> compress_literals(ByteSpan literal_bytes) {
    const int level = recipe_literal_level(literal_bytes.size());
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (context == nullptr)
        return fail(WriterErrorKind::Io, "unable to create a Zstandard compression context");
    // The bound is the worst case for this input size, so a single compression call has enough
    // room; the frame is cut to its real length afterwards.
    Bytes frame(ZSTD_compressBound(literal_bytes.size()));
    size_t result = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    // Each step runs only if the one before succeeded, so result keeps the first error and the
    // context is freed in one place before either return.
    if (!ZSTD_isError(result))
        result = ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(result))
        result = ZSTD_CCtx_setPledgedSrcSize(context, literal_bytes.size());
    if (!ZSTD_isError(result)) {
        result = ZSTD_compress2(context, frame.data(), frame.size(), literal_bytes.data(),
                                literal_bytes.size());
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(result))
        return fail(WriterErrorKind::Io, ZSTD_getErrorName(result));
    frame.resize(result);
    return frame;
}

}  // namespace

int recipe_literal_level(uint64_t literal_total) {
    return literal_total <= kRecipeStrongCompressionLimit ? 19 : 3;
}

Result<RebuildRecipe> parse_rebuild_recipe(ByteSpan bytes) {
    // 104 bytes are the 72 of the header plus the 32 of the digest. This makes the subtraction
    // below and the fixed-offset header reads stay within the input.
    if (bytes.size() < kRecipeMinimumSize)
        return invalid("recipe is truncated");
    const uint64_t body = bytes.size() - kRecipeDigestSize;
    const Digest digest = sha256(bytes.first(body));
    // The digest comes before the magic, so damaged bytes are reported as Integrity, even where
    // the damage hit the magic itself.
    if (std::memcmp(digest.data(), bytes.data() + body, kRecipeDigestSize) != 0)
        return fail(WriterErrorKind::Integrity, "recipe checksum mismatch");
    const uint8_t* p = bytes.data();
    // Compares eight characters, leaving out the terminating zero of the array.
    if (std::memcmp(p, kRecipeMagic, 8) != 0)
        return invalid("not an TQ recipe");
    if (load_u16le(p + 8) != 1 || load_u16le(p + 10) != 0 || load_u32le(p + 68) != 0)
        return invalid("unsupported recipe version");
    const uint32_t count = load_u32le(p + 12);
    const uint32_t name_length = load_u32le(p + 64);
    if (count < 1 || count > kMaxRecipeSegments || name_length > kMaxRecipeNameBytes)
        return invalid("recipe limits exceeded");
    // At most 72 + 4096 + 48 × 2^20: no overflow.
    const uint64_t segments_at = kRecipeHeaderSize + name_length;
    // A name of 10 bytes and two segments put the table at 82 and the literal area at 82 + 96 =
    // 178, so such a recipe needs at least 210 bytes with its digest.
    const uint64_t literal_offset = segments_at + kRecipeSegmentSize * count;
    if (literal_offset > body)
        return invalid("recipe is truncated");

    RebuildRecipe recipe;
    recipe.source_size = load_u64le(p + 16);
    std::memcpy(recipe.source_sha256.data(), p + 24, kRecipeDigestSize);
    const uint64_t literal_total = load_u64le(p + 56);
    // The table has been shown to fit in the input, so a false count cannot cause a reservation
    // out of proportion to the bytes received.
    recipe.segments.reserve(count);
    uint64_t total = 0;
    uint64_t literal = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* s = p + segments_at + kRecipeSegmentSize * i;
        // Checked before the cast, so the enum holds one of its declared values.
        if (s[0] > static_cast<uint8_t>(RecipeSegmentKind::ArchiveFile))
            return invalid("unknown recipe segment");
        RecipeSegment segment;
        segment.kind = static_cast<RecipeSegmentKind>(s[0]);
        segment.fill = s[1];
        segment.length = load_u64le(s + 8);
        std::memcpy(segment.file_sha256.data(), s + 16, kRecipeDigestSize);
        OW_TRY(check_segment(segment, all_zero(s + 2, 6), total, literal));
        recipe.segments.push_back(segment);
    }
    // A Literal of 10 bytes and a Fill of 90 require a source size of 100 and a literal total of
    // 10. The literal total counts uncompressed bytes, so it is not compared with the length of
    // the literal area.
    if (total != recipe.source_size || literal != literal_total)
        return invalid("recipe segments do not cover the original size");
    recipe.name = decode_utf8_lossy(bytes.subspan(kRecipeHeaderSize, name_length));
    recipe.literal_offset = literal_offset;
    recipe.literal_len = body - literal_offset;
    return recipe;
}

Result<RecipeSummary> load_rebuild_recipe(ByteSpan bytes) {
    RebuildRecipe recipe = OW_TRY(parse_rebuild_recipe(bytes));
    RecipeSummary summary;
    for (const RecipeSegment& segment : recipe.segments) {
        if (segment.kind == RecipeSegmentKind::ArchiveFile)
            summary.files.emplace_back(segment.length, segment.file_sha256);
    }
    // std::unique drops only neighbouring equals, so the sort must come first. A file used by
    // several segments is then listed once.
    std::sort(summary.files.begin(), summary.files.end());
    summary.files.erase(std::unique(summary.files.begin(), summary.files.end()),
                        summary.files.end());
    summary.name = std::move(recipe.name);
    summary.source_size = recipe.source_size;
    summary.source_sha256 = recipe.source_sha256;
    // The parser has already matched these bytes against the SHA-256 of everything before them, so
    // they are copied, not computed again.
    std::memcpy(summary.recipe_sha256.data(), bytes.data() + bytes.size() - kRecipeDigestSize,
                kRecipeDigestSize);
    summary.recipe_bytes = bytes.size();
    return summary;
}

Result<RecipeHead> encode_recipe_head(std::string_view name,
                                      std::span<const RecipeSegment> segments,
                                      const Digest& source_sha256) {
    if (segments.empty() || segments.size() > kMaxRecipeSegments)
        return invalid("recipe limits exceeded");
    uint64_t total = 0;
    uint64_t literal = 0;
    for (const RecipeSegment& segment : segments)
        OW_TRY(check_segment(segment, true, total, literal));
    // The cut counts bytes and may split a multi-byte character; the parser then decodes the
    // remainder as U+FFFD.
    name = name.substr(0, kMaxRecipeNameBytes);

    ByteWriter w;
    w.buffer().reserve(kRecipeHeaderSize + name.size() + kRecipeSegmentSize * segments.size());
    w.text(std::string_view(kRecipeMagic, 8));
    w.u16(1);
    w.u16(0);
    w.u32(static_cast<uint32_t>(segments.size()));
    w.u64(total);
    w.bytes(source_sha256);
    w.u64(literal);
    w.u32(static_cast<uint32_t>(name.size()));
    w.u32(0);
    w.text(name);
    for (const RecipeSegment& segment : segments) {
        w.u8(static_cast<uint8_t>(segment.kind));
        w.u8(segment.fill);
        // Bytes 2 to 7 of a segment are reserved and must be zero for the parser. They place the
        // length at offset 8 and the digest at 16.
        w.zeros(6);
        w.u64(segment.length);
        w.bytes(segment.file_sha256);
    }
    return RecipeHead{w.take(), literal};
}

Result<Bytes> encode_rebuild_recipe(std::string_view name, std::span<const RecipeSegment> segments,
                                    const Digest& source_sha256, ByteSpan literal_bytes) {
    RecipeHead head = OW_TRY(encode_recipe_head(name, segments, source_sha256));
    // The declared total and the bytes supplied must agree before any compression work is done.
    if (head.literal_total != literal_bytes.size())
        return invalid("recipe literal bytes do not match the literal segments");
    const Bytes frame = OW_TRY(compress_literals(literal_bytes));
    ByteWriter w(std::move(head.bytes));
    w.bytes(frame);
    // Hashed before it is appended, since the digest covers everything in front of it: header,
    // name, segments and frame.
    const Digest digest = sha256(w.buffer());
    w.bytes(digest);
    return w.take();
}

}  // namespace ordwick
