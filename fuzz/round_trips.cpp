// The round-trip properties of the fuzz targets.
#include "round_trips.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <optional>

#include "fuzz_support.h"
#include "native/lz4_block.h"
#include "restore/lz4_encoder.h"

namespace ordwick::fuzz {
namespace {

// Literal areas up to this many decoded bytes are laid out again whole; the
// encoder compresses them at its strongest level, so larger ones would slow
// every run down.
constexpr uint64_t kReencodedLiteralBytes = 64 * 1024;

// The decoded literal area, when it is whole frames of exactly `total` bytes.
std::optional<Bytes> decoded_literals(ByteSpan area, uint64_t total) {
    // Tested before anything is allocated, since `total` comes from the recipe and sizes the
    // output buffer.
    if (total > kReencodedLiteralBytes)
        return std::nullopt;
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr)
        property_failed("recipe literal area", "no Zstandard decoding context");
    // The spare byte exposes content that is too long: with a total of 10, an area decoding to 11
    // or more bytes fills all 11 and fails the size test below. It also gives the loop room to run
    // when the total is 0, so that empty frames are still consumed.
    Bytes out(static_cast<size_t>(total) + 1);
    ZSTD_inBuffer in{area.data(), area.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    size_t rc = 0;
    // A return of 0 marks the end of a frame, and the next call starts the following one, so
    // consecutive frames decode into one output. An empty area skips the loop with `rc` still 0
    // and is accepted for a total of 0.
    while (in.pos < in.size && o.pos < o.size) {
        rc = ZSTD_decompressStream(context, &o, &in);
        if (ZSTD_isError(rc))
            break;
    }
    ZSTD_freeDCtx(context);
    // A nonzero `rc` that is not an error means the last frame is cut short. Unread input or a
    // wrong length also disqualifies the area. The context is already freed, so both exits are
    // free of leaks.
    if (ZSTD_isError(rc) || rc != 0 || in.pos != in.size || o.pos != total)
        return std::nullopt;
    out.resize(o.pos);
    return out;
}

}  // namespace

void check_romfs_files_inside(const std::vector<RomfsEntry>& entries, uint64_t data_offset,
                              uint64_t data_size) {
    for (const RomfsEntry& entry : entries) {
        if (entry.kind != RomfsEntry::Kind::File)
            continue;
        // Each comparison relies on the one before it to keep its subtraction from wrapping. With
        // an image of 100 bytes at offset 0, a file at 90 with 20 bytes fails because only 10
        // remain, while an empty file at 100 passes.
        if (entry.offset < data_offset || entry.offset - data_offset > data_size ||
            entry.size > data_size - (entry.offset - data_offset)) {
            property_failed("walked RomFS file inside its image",
                            entry.path + " at " + std::to_string(entry.offset) + " of " +
                                std::to_string(entry.size) + " bytes");
        }
    }
}

void check_lz4_decodes_to(ByteSpan block, ByteSpan input) {
    Bytes decoded;
    if (auto result = decode_nca_lz4_block(block, input.size(), decoded); !result)
        property_failed("restoration LZ4 block through the NCA decoder", result.error().text);
    // The form with both end iterators compares lengths too, so a decoder that returns too few
    // bytes is caught as well.
    if (!std::equal(decoded.begin(), decoded.end(), input.begin(), input.end()))
        property_failed("restoration LZ4 block through the NCA decoder", "decoded bytes differ");
}

void check_lz4_round_trip(ByteSpan input, uint8_t hash_log) {
    // An encoder error counts as a failed property, so callers must pass only input and a
    // `hash_log` that the encoder accepts; the NCA LZ4 target cuts its input to
    // kLz4EncoderMaxInput for this.
    auto block = lz4_compress_deterministic(input, hash_log);
    if (!block)
        property_failed("restoration LZ4 encoder", block.error().message);
    check_lz4_decodes_to(*block, input);
    // liblz4, the peer, reads the block the same way.
    Bytes peer(input.size());
    const int n = LZ4_decompress_safe(
        reinterpret_cast<const char*>(block->data()), reinterpret_cast<char*>(peer.data()),
        static_cast<int>(block->size()), static_cast<int>(peer.size()));
    // The negative error code is ruled out before the cast to size_t, and the length is settled
    // before the bytes are compared.
    if (n < 0 || static_cast<size_t>(n) != input.size() ||
        !std::equal(peer.begin(), peer.end(), input.begin())) {
        property_failed("restoration LZ4 block through liblz4", "decoded bytes differ");
    }
}

void check_recipe_reencodes(ByteSpan bytes, const RebuildRecipe& parsed) {
    // Read without a bounds check: `bytes` must be the very recipe that parse_rebuild_recipe
    // accepted as `parsed`, or this and the name behind the header may lie outside the buffer.
    const uint32_t name_length = load_u32le(bytes.data() + 64);
    const std::string name(reinterpret_cast<const char*>(bytes.data()) + kRecipeHeaderSize,
                           name_length);
    auto head = encode_recipe_head(name, parsed.segments, parsed.source_sha256);
    if (!head)
        property_failed("recipe encoder of a parsed recipe", head.error().message);
    // The head is everything before the literal area. It has to match byte for byte, so a head
    // that the parser accepts but the encoder would lay out differently is a failure.
    const ByteSpan parsed_head = bytes.first(static_cast<size_t>(parsed.literal_offset));
    if (!std::equal(head->bytes.begin(), head->bytes.end(), parsed_head.begin(), parsed_head.end()))
        property_failed("recipe encoder of a parsed recipe", "head bytes differ");

    const std::optional<Bytes> literals =
        decoded_literals(bytes.subspan(static_cast<size_t>(parsed.literal_offset),
                                       static_cast<size_t>(parsed.literal_len)),
                         head->literal_total);
    // Not a failure: the area may be over the size bound, or may not decode to exactly the total
    // that the segments call for. The head has been checked by then.
    if (!literals)
        return;
    auto encoded = encode_rebuild_recipe(name, parsed.segments, parsed.source_sha256, *literals);
    if (!encoded)
        property_failed("recipe encoder of a parsed recipe", encoded.error().message);
    auto again = parse_rebuild_recipe(*encoded);
    if (!again)
        property_failed("parse of a re-encoded recipe", again.error().message);
    // Compared field by field, not as bytes, because the same literals can be compressed in more
    // than one way. The literal area's offset and length are left out, as its compressed length
    // may differ.
    if (again->name != parsed.name || again->segments != parsed.segments ||
        again->source_size != parsed.source_size || again->source_sha256 != parsed.source_sha256) {
        property_failed("parse of a re-encoded recipe", "the recipe differs");
    }
}

// `writer` only names the producing command in the failure message; the check itself is the same
// for every archive.
void check_archive_verifies(const std::string& archive, const std::string& writer) {
    const CommandRun verified = run_command({"verify", archive});
    if (verified.result != 0)
        property_failed("verify of what " + writer + " wrote", verified.message);
}

}  // namespace ordwick::fuzz
