// Writes the seed corpora of every fuzz target, one folder per target below
// the given folder, from the fixture builders (no stored samples).
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "fixture/bktr_builder.h"
#include "fixture/console_builder.h"
#include "fuzz_support.h"
#include "scene.h"
#include "support/qel_builder.h"

using namespace ordwick;
namespace fs = std::filesystem;

namespace {

// Writes small, well-formed inputs into a folder per fuzz target below the root given on the
// command line. The functions build their bytes in memory with the fixture builders or read them
// back from files the shared scene made by running commands, and hand them to one helper that
// creates the folder and writes the file. Some inputs get a leading byte that tells apart the
// variants kept in one folder. The root must be set before the first group runs; a failed pack or
// recipe encoding ends the program with status 1.
std::string root;

// Creating the folder again for a later seed of the same target is no error, so callers need no
// setup step.
void seed(const std::string& target, const std::string& name, ByteSpan bytes) {
    const fs::path folder = fs::path(root) / target;
    fs::create_directories(folder);
    fuzz::write_file((folder / name).string(), bytes);
}

Bytes prefixed(uint8_t first, ByteSpan rest) {
    Bytes out{first};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The parts are views, so what they point at must live until the call returns. Temporaries written
// in the argument list do, since they last to the end of the full expression.
Bytes joined(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes must(Result<Bytes> bytes, const char* what) {
    if (!bytes) {
        std::fprintf(stderr, "seeds: %s: %s\n", what, bytes.error().message.c_str());
        std::exit(1);
    }
    return std::move(*bytes);
}

// Tries the one-shot call first, which needs the content size from the frame header to size the
// buffer, and turns to streaming when the header gives no usable size.
Bytes decompressed(const Bytes& frame) {
    const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
    Bytes out;
    if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
        out.resize(size);
        const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
        // The decoded length must equal the announced one. Otherwise the buffer is cleared and the
        // frame is decoded again from its start by the stream.
        if (!ZSTD_isError(n) && n == size)
            return out;
    }
    // A streamed frame without its size.
    out.clear();
    ZSTD_DStream* stream = ZSTD_createDStream();
    Bytes piece(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    while (in.pos < in.size) {
        // The output window starts at position 0 on each pass, so o.pos is the count of bytes this
        // pass made and the same piece can be reused.
        ZSTD_outBuffer o{piece.data(), piece.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(stream, &o, &in)))
            break;
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(o.pos));
    }
    ZSTD_freeDStream(stream);
    return out;
}

// The scene archive has to be asked for first: making it also writes scene.nsp, which the second
// pack takes as its base input.
void archives() {
    const Bytes scene = fuzz::read_file(fuzz::scene_archive());
    const std::string update = fuzz::scratch("update.nsp");
    const std::string dlc = fuzz::scratch("dlc.nsp");
    fuzz::write_file(update, fuzz::update_package());
    fuzz::write_file(dlc, fuzz::dlc_package());
    const std::string full = fuzz::scratch("full.tq");
    const std::string base = fuzz::scratch("scene.nsp");
    if (fuzz::run_command({"pack", base, update, dlc, full}).result != 0) {
        std::fprintf(stderr, "seeds: pack of base, update and DLC failed\n");
        std::exit(1);
    }
    for (const char* target : {"archive_open", "archive_open_repaired", "archive_extract"}) {
        seed(target, "base.tq", scene);
        seed(target, "base-update-dlc.tq", fuzz::read_file(full));
    }
}

void packages() {
    for (const char* target : {"package_scan", "package_pack"}) {
        seed(target, "base.nsp", fuzz::base_package());
        seed(target, "update.nsp", fuzz::update_package());
        seed(target, "dlc.nsp", fuzz::dlc_package());
        seed(target, "base.xci", fuzz::gamecard_package());
    }
}

void console_parts() {
    const std::vector<fixture::NamedFile> files = {{"main", fixture::pattern_bytes(300, 1)},
                                                   {"main.npdm", fixture::pattern_bytes(90, 2)}};
    // The leading byte is 0 for the default partition form and 1 for the HFS0 form, so one target
    // folder holds both.
    seed("partition_table", "pfs0", prefixed(0, fixture::build_partition(files)));
    seed("partition_table", "hfs0", prefixed(1, fixture::build_partition(files, {.hfs0 = true})));

    fixture::TitleSpec spec = fixture::base_title();
    // The optional program part is used without a check, which relies on base_title() filling it
    // in.
    spec.program->romfs =
        std::vector<fixture::RomfsFile>{{"a.bin", fixture::pattern_bytes(900, 3)}};
    const fixture::ContentSet set = fixture::build_content_set(spec);
    for (const fixture::ContentUnit& unit : set.units)
        seed("nca_sections", unit.name, unit.data);
    seed("cnmt", "base.cnmt", set.cnmt_bytes);
    seed("cnmt", "update.cnmt", fixture::build_content_set(fixture::update_title()).cnmt_bytes);
    fixture::NacpSpec nacp;
    nacp.names[0] = "Game";
    seed("nacp", "control.nacp", fixture::build_nacp(nacp));
    seed("npdm", "2048.npdm", fixture::build_npdm({}));
    seed("npdm", "3072.npdm", fixture::build_npdm({.profile = NpdmProfile::MetaAcid3072V1}));
    seed("nso", "main.nso", fixture::build_nso({}));
    seed("romfs", "romfs.bin",
         fixture::build_romfs({{"a.bin", fixture::pattern_bytes(300, 1)},
                               {"dir/b.bin", fixture::pattern_bytes(200, 2)},
                               {"dir/sub/c.txt", fixture::pattern_bytes(10, 3)}}));
}

void block_compression() {
    const Bytes decoded = fixture::pattern_bytes(3000, 2);
    // Four bytes are reserved in front for the decoded size, 3000, in little-endian order; the LZ4
    // data follows them directly.
    Bytes block(4, 0);
    store_u32le(block.data(), static_cast<uint32_t>(decoded.size()));
    const Bytes lz4 = fixture::lz4_literal_block(decoded);
    block.insert(block.end(), lz4.begin(), lz4.end());
    seed("nca_lz4", "block", prefixed(0, block));

    // A section of stored bytes and one LZ4 block, its table after them.
    Bytes payload = fixture::pattern_bytes(100, 1);
    // The 100 stored bytes are padded with zeros to 112, the next multiple of 16, so that the
    // compressed block starts aligned.
    payload.resize(112, 0);
    const Bytes small = fixture::lz4_literal_block(fixture::pattern_bytes(300, 2));
    payload.insert(payload.end(), small.begin(), small.end());
    // Rounds the size up to a multiple of 16 before the table is appended: 415 would give 430 / 16
    // = 26, then 416. A size that is already a multiple stays as it is.
    payload.resize((payload.size() + 15) / 16 * 16, 0);
    const std::vector<fixture::CompressionSpec> entries = {
        {0, 0, 0, 0}, {150, 112, 3, static_cast<uint32_t>(small.size())}};
    const Bytes table = fixture::build_compression_table(entries, 450);
    const NcaCompressionInfo info = fixture::compression_info(
        payload.size(), table.size(), static_cast<uint32_t>(entries.size()));
    seed("nca_lz4", "table", prefixed(1, joined({info, payload, table})));

    // Input for the restoration encoder: a run that repeats with small changes,
    // so that its block holds matches, under the smallest and the largest table.
    Bytes repeated;
    for (uint8_t round = 0; round < 20; ++round) {
        Bytes piece = fixture::pattern_bytes(700, 6);
        // Flips bits of one byte per round, 31 bytes further on each time. The last round, 19,
        // touches byte 589, still inside the 700-byte piece, and round 0 changes nothing because
        // it XORs with 0.
        piece[round * 31] ^= round;
        repeated.insert(repeated.end(), piece.begin(), piece.end());
    }
    seed("nca_lz4", "encoder-12", prefixed(2, repeated));
    // The leading byte is 2 | 16 = 18: its low two bits stay 2 as in the seed before, and the bits
    // above them hold 4, the step from 12 to 16 in the two names.
    seed("nca_lz4", "encoder-16", prefixed(2 | (4 << 2), repeated));
}

void bktr() {
    const uint64_t virtual_size = 0x10000;
    const Bytes table =
        fixture::build_relocation_table({{0, 0, 0}, {0x8000, 0x8000, 1}}, virtual_size);
    const NcaPatchInfo info = fixture::relocation_patch_info(0, table.size(), 2);
    Bytes section = table;
    // Growing the copy keeps the table at offset 0, where the patch info places it, and fills the
    // rest up to the virtual size with 0x11.
    section.resize(0x10000, 0x11);
    seed("bktr_tables", "relocations", joined({info, NcaMetadataHashInfo{}, section}));
    // Tables of 0x400 bytes at 0x200 (relocations, then counters) under a
    // metadata block and its hash tree.
    const fixture::BktrMetadataSection hashed =
        fixture::build_bktr_metadata_section(fixture::pattern_bytes(0x400, 11), 0x200, 9, 3);
    NcaPatchInfo hashed_info = fixture::relocation_patch_info(0x200, 0x300, 1);
    // The second table follows the first without a gap. The relocations take 0x200 to 0x500, and
    // the counters 0x100 bytes from there to 0x600, which is the end of the 0x400 bytes of tables.
    store_u64le(hashed_info.data() + 32, 0x500);
    store_u64le(hashed_info.data() + 40, 0x100);
    seed("bktr_tables", "metadata", joined({hashed_info, hashed.descriptor, hashed.section}));
}

void qel() {
    fixture::QelPackageSpec base;
    base.files = {{"exefs/main", fixture::build_nso({})},
                  {"exefs/main.npdm", fixture::build_npdm({})},
                  {"romfs/data.bin", fixture::pattern_bytes(5000, 1), 1},
                  {"romfs/keep.bin", fixture::pattern_bytes(300, 4)},
                  {"control.nacp", fixture::pattern_bytes(0x4000, 2)}};
    fixture::QelPackageSpec update;
    update.title_id = base.title_id + 0x800;
    update.kind = 1;
    update.version = 65536;
    // The update carries a file under a path the base also has, with other bytes and a shorter
    // length (4000 against 5000), so the two-package seed has a replaced file.
    update.files = {{"romfs/data.bin", fixture::pattern_bytes(4000, 7), 1}};
    seed("qel", "base.qel", fixture::build_qel({base}));
    seed("qel", "base-update.qel", fixture::build_qel({base, update}));
}

void texts_and_recipes() {
    const Bytes manifest = fuzz::read_file(fuzz::scene_extraction(false) + "/extracted.tqimport");
    seed("import_manifest", "extracted.tqimport", manifest);
    seed("inspect_tree", "extracted.tqimport", manifest);
    const Bytes recipe = fuzz::read_file(fuzz::scene_extraction(true) + "/.tqrestore.zst");
    // The recipe is stored as a zstd frame; the seed is its plain content, so that mutations reach
    // the recipe text and not the compression around it.
    seed("restoration_recipe", "scene.tqrestore", decompressed(recipe));

    const Bytes literals = fixture::pattern_bytes(64, 9);
    // The two literal segments use up the 64 literal bytes exactly, 40 and then 24, with 100 fill
    // bytes between them.
    std::vector<RecipeSegment> segments(3);
    segments[0] = {RecipeSegmentKind::Literal, 0, 40, {}};
    segments[1] = {RecipeSegmentKind::Fill, 0xFF, 100, {}};
    segments[2] = {RecipeSegmentKind::Literal, 0, 24, {}};
    // Spells out the file the segments describe, 40 + 100 + 24 = 164 bytes, because the recipe
    // takes the SHA-256 of the whole result. Changing a segment means changing this too.
    const Bytes source =
        joined({ByteSpan(literals).first(40), Bytes(100, 0xFF), ByteSpan(literals).subspan(40)});
    seed("rebuild_recipe", "game.tqrecipe",
         must(encode_rebuild_recipe("game.nsp", segments, sha256(source), literals),
              "rebuild recipe"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    root = argv[1];
    archives();
    packages();
    console_parts();
    block_compression();
    bktr();
    qel();
    texts_and_recipes();
    return 0;
}
