// The restoration recipe writer: a recipe written for an extracted folder is
// read back under the acceptance rules and replayed into the identical
// archive; and the refusals that leave nothing behind.
#include "restore/restoration_writer.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <set>

#include "base/checksum.h"
#include "fixture/bktr_builder.h"
#include "native_snapshot_fixture.h"
#include "restore/bktr_base.h"
#include "restore/bktr_tables.h"
#include "restore/lz4_encoder.h"
#include "restore/native_export.h"
#include "restore/native_extraction.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
namespace fs = std::filesystem;

// Archives, exports, recipes and replays share these options unless a test sets its own, so
// writing and reading a recipe work under the same limits.
WriterOptions options() {
    return NativeSnapshotArchive::restoration_options();
}

// The decoded bytes of a whole Zstandard file, served as a stream.
class DecodedFile final : public ByteSource {
  public:
    // Decodes the whole file up front, so read() has nothing left that can fail. The EXPECT checks
    // do not stop a bad frame: the bytes decoded so far are kept, and the recipe reader then works
    // from a short stream.
    explicit DecodedFile(const std::string& path) {
        const Bytes frame = testing::read_file_bytes(path);
        const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
        EXPECT_EQ(size, ZSTD_CONTENTSIZE_UNKNOWN);  // a streamed frame
        ZSTD_DStream* stream = ZSTD_createDStream();
        // A window log of 23 caps the window at 8 MiB (2^23 bytes). A recipe whose frame needs a
        // larger window fails to decode here, so the limit is checked along with the content.
        ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, 23);
        ZSTD_inBuffer in{frame.data(), frame.size(), 0};
        Bytes chunk(1 << 16);
        while (in.pos < in.size) {
            ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
            const size_t code = ZSTD_decompressStream(stream, &out, &in);
            EXPECT_FALSE(ZSTD_isError(code));
            // A failed call may leave in.pos where it was, and without this exit the loop would
            // not end.
            if (ZSTD_isError(code))
                break;
            // The last step rarely fills the 64 KiB chunk, so just the out.pos bytes written in
            // this step are taken; the rest of the chunk is left from an earlier one.
            bytes_.insert(bytes_.end(), chunk.begin(), chunk.begin() + out.pos);
        }
        ZSTD_freeDStream(stream);
    }
    // Gives at most what is left, so a read near the end is short and one at the end returns 0.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        const size_t n = std::min(buffer.size(), bytes_.size() - at_);
        std::copy_n(bytes_.begin() + at_, n, buffer.begin());
        at_ += n;
        return n;
    }
    Bytes bytes_;
    // Read position in bytes_. It advances by the clamped count, so it stays at or below the size
    // and the subtraction in read() cannot wrap.
    size_t at_ = 0;
};

// Replays a recipe against its folder, as the exact restoration will.
Result<Bytes> replay(const std::string& recipe, const std::string& folder) {
    // The reader draws from this stream for the whole replay, so the stream is declared first and
    // destroyed last.
    DecodedFile decoded(recipe);
    RestorationRecipeReader reader(decoded, options());
    // The header comes before any operation: its node table turns the pieces' node numbers into
    // paths, and its digest is what the finished bytes are held against.
    const RestorationHeader header = OW_TRY(reader.read_header());
    Bytes out;
    for (;;) {
        auto op = OW_TRY(reader.next_operation());
        if (op.op == RestorationOp::End)
            break;
        if (op.op == RestorationOp::Literal) {
            // A literal's bytes follow its operation in the stream. They have to be taken in full
            // before the next operation is asked for, or the reader would be standing inside the
            // payload.
            Bytes bytes(op.literal_length);
            OW_TRY(reader.read_literal(bytes));
            out.insert(out.end(), bytes.begin(), bytes.end());
            continue;
        }
        // Pieces are appended in recipe order with no offsets of their own, so the order alone
        // fixes where each one lands in the block.
        Bytes block;
        for (const RestorationPiece& p : op.block.pieces) {
            if (p.kind == RestorationPieceKind::Literal) {
                block.insert(block.end(), p.literal.begin(), p.literal.end());
                continue;
            }
            // Node paths are relative to the extracted folder. The file is read again for each
            // piece, which is slow but keeps the replay free of state between pieces.
            const Bytes file = testing::read_file_bytes(folder + "/" + header.nodes[p.node].path);
            const ByteSpan f(file);
            if (p.kind == RestorationPieceKind::FileRange) {
                auto part = f.subspan(p.file_offset, p.length);
                block.insert(block.end(), part.begin(), part.end());
            } else if (p.kind == RestorationPieceKind::DerivedHash) {
                Bytes digests;
                // Rebuilds a stretch of a SHA-256 hash table from the file it covers. Skip and
                // length count digest bytes, not file bytes: with skip 40 and length 30 the loop
                // runs until 70 bytes exist, which takes three 32-byte digests, and bytes 40 to 69
                // of those 96 are kept. A piece may therefore start or end in the middle of a
                // digest.
                for (uint64_t at = p.file_offset; digests.size() < p.skip + p.length;
                     at += p.hash_block_size) {
                    const Digest d = sha256(f.subspan(at, p.hash_block_size));
                    digests.insert(digests.end(), d.begin(), d.end());
                }
                block.insert(block.end(), digests.begin() + p.skip,
                             digests.begin() + p.skip + static_cast<ptrdiff_t>(p.length));
            } else {
                // LZ4 output depends on the data before it, so the source range is encoded from
                // its start even when the piece needs a part from the middle. The recorded
                // hash_log has to be used, since another table size can find other matches and
                // give other bytes.
                const Bytes encoded = OW_TRY(lz4_compress_deterministic(
                    f.subspan(p.file_offset, p.source_length), p.hash_log));
                block.insert(block.end(), encoded.begin() + p.encoded_offset,
                             encoded.begin() + p.encoded_offset + static_cast<ptrdiff_t>(p.length));
            }
        }
        // Level 0 marks a block stored as it is. Any other level is compressed again with the
        // recorded level and window log, which must reproduce the stored frame exactly.
        const Bytes stored =
            op.block.level == 0
                ? block
                : OW_TRY(compress_restoration_block(block, op.block.level, op.block.window_log));
        // A wrong length is reported at the block that caused it, whereas the digest below can
        // tell no more than that something differs.
        EXPECT_EQ(stored.size(), op.block.stored_length);
        out.insert(out.end(), stored.begin(), stored.end());
    }
    // This does not stop the replay, so a mismatch still hands the bytes back, and callers compare
    // them with the archive as well.
    EXPECT_EQ(sha256(out), header.original_digest);
    return out;
}

// An archive with one base snapshot, its extraction in folder/base, and the list that ties the two
// together for the recipe. The member order matters: folder is initialised through
// archive.scratch(), so archive has to be built first.
struct Extracted {
    NativeSnapshotArchive archive;
    std::string folder;
    std::vector<ExtractedSnapshot> list;

    // The last three arguments serve single tests: other export options such as a worker count, a
    // record of the files written, and the level the archive's blocks are compressed at.
    explicit Extracted(bool compress, const WriterOptions& export_options = options(),
                       WrittenFiles* written = nullptr, int32_t zstd_level = 3)
        : archive({native_snapshot([] {
                      fixture::TitleSpec spec = fixture::base_title();
                      spec.program->romfs = std::vector<fixture::RomfsFile>{
                          {"data/level1.bin", fixture::pattern_bytes(150'000, 4)},
                          {"readme.txt", fixture::pattern_bytes(700, 5)}};
                      return fixture::build_content_set(spec);
                  }())},
                  compress, zstd_level),
          folder(archive.scratch("extracted")) {
        // Just the parent is made here; the export creates base itself.
        fs::create_directory(folder);
        const std::string base = folder + "/base";
        auto exported = export_snapshot_tree(archive.path(), archive.row(0).identity, base,
                                             export_options, written);
        // A fatal ASSERT cannot be used in a constructor, so a failed export is reported and the
        // test goes on to fail at its own checks.
        EXPECT_TRUE(exported) << exported.error().message;
        // Pairs the snapshot's identity with its root relative to folder, which is why recipe
        // paths begin with "base/".
        list.push_back({archive.row(0).identity, "base"});
    }
};

// Checks the summary's figures against the files on disk before replaying, so wrong accounting
// shows even when the recipe itself is good.
TEST(RestorationWriter, RawArchiveRoundTripsThroughTheRecipe) {
    Extracted x(false);
    auto summary =
        create_restoration_recipe(x.archive.path(), x.folder, x.list, "TQIMPORT\t1\n", options());
    ASSERT_TRUE(summary) << summary.error().message;
    const std::string recipe = x.folder + "/.tqrestore.zst";
    ASSERT_TRUE(fs::is_regular_file(recipe));
    EXPECT_EQ(summary->bytes, fs::file_size(x.archive.path()));
    EXPECT_EQ(summary->recipe_bytes, fs::file_size(recipe));
    EXPECT_GT(summary->file_bytes, 150'000u);  // the RomFS file and the ExeFS come from files
    EXPECT_EQ(summary->files, 4u);             // exefs/main, exefs/main.npdm, two RomFS files
    auto rebuilt = replay(recipe, x.folder);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(*rebuilt, testing::read_file_bytes(x.archive.path()));
    // No temporary is left beside the folder.
    for (const auto& entry : fs::directory_iterator(fs::path(x.folder).parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tqrestore")) << entry.path();
}

// The same content in compressed blocks: the replay has to give the stored frames again and not
// just the data inside them.
TEST(RestorationWriter, CompressedArchiveRoundTripsThroughTheRecipe) {
    Extracted x(true);
    auto summary =
        create_restoration_recipe(x.archive.path(), x.folder, x.list, "TQIMPORT\t1\n", options());
    ASSERT_TRUE(summary) << summary.error().message;
    auto rebuilt = replay(x.folder + "/.tqrestore.zst", x.folder);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(*rebuilt, testing::read_file_bytes(x.archive.path()));
}

TEST(RestorationWriter, StoredTreeSnapshotRoundTrips) {
    restore_testing::NativeSnapshotSpec tree;
    // Random bytes and text give one file that hardly compresses and one that compresses well.
    tree.files = {{"exefs/main", write_testing::random_bytes(70'000, 1)},
                  {"romfs/a.bin", write_testing::text_bytes(200'000, 2)}};
    tree.cnmt_key = std::nullopt;  // kept as an extracted tree
    tree.build_id = false;
    NativeSnapshotArchive archive({tree}, false);
    const std::string folder = archive.scratch("extracted");
    fs::create_directory(folder);
    ASSERT_TRUE(
        export_snapshot_tree(archive.path(), archive.row(0).identity, folder + "/base", options()));
    EXPECT_EQ(testing::read_file_bytes(folder + "/base/romfs/a.bin"), tree.files[1].data);
    auto summary = create_restoration_recipe(archive.path(), folder,
                                             {{archive.row(0).identity, "base"}}, "", options());
    ASSERT_TRUE(summary) << summary.error().message;
    // 70,000 + 200,000: every byte of both files is taken from the folder and none is carried in
    // the recipe as a literal.
    EXPECT_EQ(summary->file_bytes, 270'000u);
    auto rebuilt = replay(folder + "/.tqrestore.zst", folder);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(*rebuilt, testing::read_file_bytes(archive.path()));
    // Raw export needs native content.
    EXPECT_EQ(
        export_snapshot_ncas(archive.path(), archive.row(0).identity, folder + "/raw", options())
            .error(),
        invalid_input_error("snapshot contains an extracted tree, not raw NCAs"));
    // The refusal must not leave an empty output folder behind.
    EXPECT_FALSE(fs::exists(folder + "/raw"));
}

// An update whose Program's RomFS is a BKTR section: the first half of the
// virtual section comes from the base's Program NCA, the rest from the patch.
TEST(RestorationWriter, BktrUpdateExtractsOverItsBaseAndRoundTrips) {
    const std::vector<fixture::RomfsFile> files = {
        {"data/level1.bin", fixture::pattern_bytes(120'000, 4)},
        {"readme.txt", fixture::pattern_bytes(700, 5)}};
    fixture::TitleSpec base_spec = fixture::base_title();
    base_spec.program->romfs = files;
    const fixture::ContentSet base = fixture::build_content_set(base_spec);
    const fixture::ContentUnit& program = *base.find(NcaContentType::Program);
    // The base's Program NCA is parsed to find where its RomFS section lies, because the patch
    // below is cut from those same bytes.
    MemorySeekableSource source{ByteSpan(program.data)};
    const NcaHeader header = read_native_nca_header(source, program.data.size()).value();
    const size_t romfs = single_romfs_section(header).value().value();
    const NcaSection& section = header.sections[romfs];
    const uint64_t virtual_size = section.size();
    // Half the section, rounded down to a multiple of 16: a size of 1000 would give 500, then 496.
    const uint64_t split = virtual_size / 2 / 16 * 16;
    // Offset in the patch section where the copied second half begins. The relocation table sits
    // in front of it, from offset 0.
    constexpr uint64_t kCopy = 0x8000;
    // Each entry holds a virtual offset, an offset in the source, and the source: 0 for the base,
    // 1 for the patch. An address v below split is read from the base at v; from split on it is
    // read from the patch at kCopy + (v - split).
    const Bytes table =
        fixture::build_relocation_table({{0, 0, 0}, {split, kCopy, 1}}, virtual_size);
    fixture::NcaSectionSpec patch;
    patch.fs_type = kFsTypeRomFs;
    patch.hash_type = kHashTypeIvfc;
    patch.bktr = true;
    patch.patch_info = fixture::relocation_patch_info(0, table.size(), 2);
    // The virtual section has the same bytes as the base's RomFS, so the base's hash data
    // describes it unchanged.
    patch.hashed.hash_data = header.hash_data[romfs];
    patch.hashed.body = table;
    // Pads the table with zeros up to kCopy, so that the bytes appended next land where the second
    // relocation entry points. The table has to be shorter than kCopy, as a longer one would be
    // cut here.
    patch.hashed.body.resize(kCopy, 0);
    patch.hashed.body.insert(patch.hashed.body.end(),
                             program.data.begin() + static_cast<ptrdiff_t>(section.start + split),
                             program.data.begin() + static_cast<ptrdiff_t>(section.end));
    fixture::TitleSpec update_spec = fixture::update_title();
    update_spec.program->romfs_section = patch;
    const fixture::ContentSet update = fixture::build_content_set(update_spec);

    NativeSnapshotArchive archive(
        {native_snapshot(base), native_snapshot(update, SnapshotType::Update, 65536)}, false);
    const std::string folder = archive.scratch("extracted");
    fs::create_directory(folder);
    ASSERT_TRUE(
        export_snapshot_tree(archive.path(), archive.row(0).identity, folder + "/base", options()));
    // The export makes the version folder but is given an existing parent.
    fs::create_directory(folder + "/updates");
    auto exported = export_snapshot_tree(archive.path(), archive.row(1).identity,
                                         folder + "/updates/65536", options());
    ASSERT_TRUE(exported) << exported.error().message;
    // The relocations put the base's own bytes back together, so the update's files must equal the
    // ones the base was built from.
    for (const fixture::RomfsFile& f : files)
        EXPECT_EQ(testing::read_file_bytes(folder + "/updates/65536/romfs/" + f.path), f.data);

    // The update's ranges point into both NCAs.
    auto ranges = extract_native_snapshot(archive.path(), archive.index(), archive.row(1), "",
                                          {0, options().memory_limit}, options(),
                                          ExtractionMode::RecordRanges, {});
    ASSERT_TRUE(ranges) << ranges.error().message;
    // Just the RomFS paths count here, since the update's other files say nothing about the
    // relocation. One index would mean that a single NCA served both halves; two show that base
    // and patch were both used.
    std::set<uint32_t> files_used;
    for (const RestorationRange& r : *ranges) {
        if (r.path.starts_with("romfs/"))
            files_used.insert(r.file_index);
    }
    EXPECT_EQ(files_used.size(), 2u);

    const std::vector<ExtractedSnapshot> list = {{archive.row(0).identity, "base"},
                                                 {archive.row(1).identity, "updates/65536"}};
    auto summary = create_restoration_recipe(archive.path(), folder, list, "", options());
    ASSERT_TRUE(summary) << summary.error().message;
    auto rebuilt = replay(folder + "/.tqrestore.zst", folder);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(*rebuilt, testing::read_file_bytes(archive.path()));

    // Without its base in the archive the update cannot be extracted.
    auto lone = native_snapshot(update, SnapshotType::Update, 65536);
    // The snapshot no longer claims to need a base, so the refusal has to come from the BKTR
    // section itself.
    lone.depends_on_base = false;
    NativeSnapshotArchive alone({lone}, false);
    auto orphan = export_snapshot_tree(alone.path(), alone.row(0).identity, alone.scratch("orphan"),
                                       options());
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().message,
              "BKTR requires its exact base snapshot; rebuild the original package or export raw "
              "NCAs");
    EXPECT_FALSE(fs::exists(alone.scratch("orphan")));
}

// The cases share one folder and run in order. Each must leave no recipe, or the next would stop
// at "already exists" and not at its own refusal.
TEST(RestorationWriter, RefusalsLeaveNoRecipe) {
    Extracted x(false);
    const std::string recipe = x.folder + "/.tqrestore.zst";
    // A single byte is no recipe, so the refusal rests on the path being taken and not on what the
    // file holds. The byte must survive.
    testing::write_file_bytes(recipe, Bytes{1});
    auto exists = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options());
    EXPECT_EQ(exists.error(), invalid_input_error("restoration recipe already exists"));
    EXPECT_EQ(testing::read_file_bytes(recipe), Bytes{1});
    // Frees the path so that the later cases get past the first check.
    fs::remove(recipe);

    WriterOptions small = options();
    // 64 MiB cannot hold the level 13 workspace, and the recipe is refused with an error rather
    // than made at a lower level.
    small.memory_limit = 64 * kMiB;
    auto workspace = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", small);
    EXPECT_EQ(workspace.error(),
              resource_limit_error("Zstd level 13 restoration workspace exceeds memory budget"));

    WriterOptions cancelled = options();
    cancelled.cancel = new_cancel_token();
    // Set before the call, so the outcome does not depend on timing.
    set_cancelled(cancelled.cancel);
    EXPECT_EQ(
        create_restoration_recipe(x.archive.path(), x.folder, x.list, "", cancelled).error().kind,
        WriterErrorKind::Cancelled);

    // A file the plan needs is gone.
    fs::remove(x.folder + "/base/romfs/data/level1.bin");
    auto missing = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "restoration source file missing from extraction: base/romfs/data/level1.bin");
    EXPECT_FALSE(fs::exists(recipe));
    // Temporaries would lie beside the folder, not in it, so the parent directory is searched.
    for (const auto& entry : fs::directory_iterator(fs::path(x.folder).parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tqrestore")) << entry.path();
}

// An extraction hands the recipe the digests of the bytes it wrote, hashed in
// place or on hash lanes: a file changed since it was written, even at its
// size, fails the recipe as a change, and the file put back gives the recipe.
TEST(RestorationWriter, FileChangedSinceItWasWrittenIsAChange) {
    for (uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        WriterOptions export_options = options();
        export_options.workers = workers;
        // Filled by the export with paths relative to the snapshot's own root, such as
        // "romfs/readme.txt".
        WrittenFiles written;
        Extracted x(true, export_options, &written);
        WrittenFiles extracted;
        for (const auto& [path, file] : written.files()) {
            EXPECT_EQ(file.digest, sha256(testing::read_file_bytes(x.folder + "/base/" + path)))
                << path;
            // The recipe looks files up by their path under the folder, so each entry is stored
            // again with the "base/" prefix.
            extracted.add("base/" + path, file);
        }
        const std::string readme = x.folder + "/base/romfs/readme.txt";
        // Guards the lookup keys: were these paths absent, the recipe would have no recorded
        // digest to hold the files against and the refusal below would prove nothing.
        ASSERT_TRUE(extracted.files().contains("base/romfs/readme.txt"));
        ASSERT_TRUE(extracted.files().contains("base/exefs/main"));

        const Bytes original = testing::read_file_bytes(readme);
        Bytes changed = original;
        // One flipped bit keeps the size at 700 bytes, so nothing but the content can give the
        // change away.
        changed[10] ^= 1;
        testing::write_file_bytes(readme, changed);
        auto refused =
            create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options(), extracted);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  integrity_error("extracted files changed while creating restoration recipe"));
        EXPECT_FALSE(fs::exists(x.folder + "/.tqrestore.zst"));

        // The bytes are as extracted but the file has been written twice since. The recipe is
        // accepted because the content matches the recorded digest, not because the file looks
        // untouched.
        testing::write_file_bytes(readme, original);
        auto made =
            create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options(), extracted);
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE(replay(x.folder + "/.tqrestore.zst", x.folder));
    }
}

// The blocks proven beside the extraction give the recipe that proving them
// in the recipe gives, whether the first pair tried makes the stored frames
// (level 3) or the search has to find another (level 5, after which the trials
// made ahead no longer apply), when they were proven for another archive, and
// when an extraction's readers handed their decoded blocks over before the
// proofs began: from the same archive (proven from those bytes) or from
// another one (turned down).
TEST(RestorationWriter, BlocksProvenAheadGiveTheSameRecipe) {
    // None is the reference. Same and Other choose the archive that is proven; HandedSame and
    // HandedOther prove the right archive but choose the one whose decoded blocks are handed over.
    enum class Ahead { None, Same, Other, HandedSame, HandedOther };
    for (int32_t level : {3, 5}) {
        SCOPED_TRACE(level);
        Extracted x(true, options(), nullptr, level);
        // Holds the same content at the opposite level, 5 for 3 and 3 for 5, so its logical bytes
        // agree with the first archive while its stored frames are made with other settings.
        Extracted other(true, options(), nullptr, level == 3 ? 5 : 3);
        const std::string recipe = x.folder + "/.tqrestore.zst";
        std::vector<Bytes> recipes;
        // Numbers the extra extractions, as each export needs an output folder of its own.
        int extractions = 0;
        for (Ahead with :
             {Ahead::None, Ahead::Same, Ahead::Other, Ahead::HandedSame, Ahead::HandedOther}) {
            SCOPED_TRACE(static_cast<int>(with));
            // Lives outside the branches because the recipe call below uses it through a pointer.
            std::optional<BlockProofsAhead> ahead;
            if (with == Ahead::Same || with == Ahead::Other) {
                ahead.emplace(with == Ahead::Same ? x.archive.path() : other.archive.path(),
                              options(), 2);
                ahead->finish();
            } else if (with != Ahead::None) {
                // The proofs are for x's archive in both handed cases; just the source of the
                // extraction varies.
                const NativeSnapshotArchive& read =
                    with == Ahead::HandedSame ? x.archive : other.archive;
                const std::string again =
                    x.archive.scratch("again-" + std::to_string(extractions++));
                // The callback gets the sink and passes it to an export through decoded_blocks, so
                // that the export's readers deliver the blocks they decode anyway.
                ahead.emplace(x.archive.path(), options(), 2,
                              [&](const std::shared_ptr<DecodedBlocks>& sink) {
                                  WriterOptions handing = options();
                                  handing.decoded_blocks = sink;
                                  auto exported = export_snapshot_tree(
                                      read.path(), read.row(0).identity, again, handing);
                                  EXPECT_TRUE(exported) << exported.error().message;
                              });
                ahead->finish();
                // Equal recipes alone would not show whether the handed blocks were used. The
                // count does: more than 0 from the same archive, exactly 0 from the other.
                if (with == Ahead::HandedSame)
                    EXPECT_GT(ahead->handed_blocks(), 0u);
                else
                    EXPECT_EQ(ahead->handed_blocks(), 0u);
            }
            auto made = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options(),
                                                  {}, std::nullopt, ahead ? &*ahead : nullptr);
            ASSERT_TRUE(made) << made.error().message;
            recipes.push_back(testing::read_file_bytes(recipe));
            auto replayed = replay(recipe, x.folder);
            ASSERT_TRUE(replayed);
            EXPECT_EQ(*replayed, testing::read_file_bytes(x.archive.path()));
            // An existing recipe is refused, so it goes before the next round, after its bytes
            // have been kept for the comparison.
            fs::remove(recipe);
        }
        // Index 0 is the recipe made with no proofs ahead, and the others must equal it byte for
        // byte.
        for (size_t i = 1; i < recipes.size(); ++i)
            EXPECT_EQ(recipes[0], recipes[i]) << i;
    }
}

// The archive's digest worked out ahead comes with the stamp read before it
// was hashed: an archive written again since (here with the same bytes) is
// read again, and a digest that differs from what it holds then is a change.
TEST(RestorationWriter, ArchiveWrittenSinceItsDigestIsReadAgain) {
    Extracted x(true);
    const std::string recipe = x.folder + "/.tqrestore.zst";
    const File before = File::open(x.archive.path(), OpenMode::ReadOnly).value();
    // Read before the rewrite below, so the stamp handed over describes an earlier state of the
    // file.
    const FileStamp stamp = file_stamp(before).value();
    const Bytes bytes = testing::read_file_bytes(x.archive.path());
    testing::write_file_bytes(x.archive.path(), bytes);
    Digest other = sha256(bytes);
    // A digest that is wrong by one bit shows whether the archive is read again: if the old stamp
    // were taken at its word, this digest would be accepted.
    other[0] ^= 1;
    auto refused = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options(), {},
                                             ArchiveDigest{other, stamp});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              integrity_error("extracted files changed while creating restoration recipe"));
    EXPECT_FALSE(fs::exists(recipe));
    // The stamp is just as old, but the digest agrees with what is read, so an outdated stamp
    // costs a second read and is no error in itself. The refused call before it must have left the
    // recipe path free.
    auto made = create_restoration_recipe(x.archive.path(), x.folder, x.list, "", options(), {},
                                          ArchiveDigest{sha256(bytes), stamp});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_TRUE(replay(recipe, x.folder));
}

// A written file is taken as unchanged by its stamp only when the stamp is
// the one read right after its last write, the file system shows every change
// in the change time, and that change time lies strictly before the check.
TEST(RestorationWriter, StampsTellAnUnchangedFileOnlyWhereTheyCan) {
    FileStamp written;
    written.identity = {5, 77};
    written.size = 700;
    written.modified_seconds = 100;
    written.modified_nanos = 250;
    written.changed_seconds = 100;
    written.changed_nanos = 250;
    // Carries what is known when the check starts: whether changes show in the change time, the
    // device this holds for, and the starting moment.
    StampTrust trust;
    trust.changes_show = true;
    trust.device = 5;
    trust.start_seconds = 100;
    // One nanosecond after the change time of 250, the closest start that still counts as later.
    trust.start_nanos = 251;
    // Copies the written stamp and changes one field, so a case fails for that field and not for a
    // second difference.
    auto with = [&](auto change) {
        FileStamp stamp = written;
        change(stamp);
        return stamp;
    };
    // The first three rows trace the strict comparison with a change time of 250: a start of 251
    // gives unchanged, while 250 and 249 do not. At an equal time a later write could carry the
    // same stamp.
    const struct {
        const char* what;
        FileStamp now;
        bool changes_show;
        int64_t start_nanos;
        bool has_stamp;
        bool unchanged;
    } cases[] = {
        {"same stamp", written, true, 251, true, true},
        {"change time at the check's start", written, true, 250, true, false},
        {"change time after the check's start", written, true, 249, true, false},
        {"changes do not show", written, false, 251, true, false},
        {"no stamp when written", written, true, 251, false, false},
        {"rewritten in place", with([](FileStamp& s) { s.changed_nanos = 260; }), true, 251, true,
         false},
        {"times put back", with([](FileStamp& s) { s.changed_seconds = 101; }), true, 251, true,
         false},
        {"replaced", with([](FileStamp& s) { s.identity.inode = 78; }), true, 251, true, false},
        {"another file system", with([](FileStamp& s) { s.identity.device = 6; }), true, 251, true,
         false},
        {"grown", with([](FileStamp& s) { s.size = 701; }), true, 251, true, false},
        {"modified time", with([](FileStamp& s) { s.modified_nanos = 1; }), true, 251, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        trust.changes_show = c.changes_show;
        trust.start_nanos = c.start_nanos;
        // The size equals the one in the written stamp, so "grown" differs through the current
        // stamp, 701 against 700.
        WrittenFile file{700, {}, c.has_stamp ? std::optional(written) : std::nullopt};
        EXPECT_EQ(trust.unchanged(file, c.now), c.unchanged);
    }
}

// One candidates object runs through the calls, so what a call finds and uses up affects the next;
// the order of the calls matters.
TEST(RestorationWriter, ParameterSearchFindsAndRemembersPairs) {
    const Bytes logical = write_testing::text_bytes(1 << 20, 3);
    const Bytes frame = compress_restoration_block(logical, 5, 18).value();
    ZstdCandidates candidates = initial_zstd_candidates();
    auto found = find_zstd_parameters(candidates, logical, frame, options());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::pair<uint8_t, uint8_t>{5, 18}));
    // The pair found moves to the front, so the next block made with the same settings is matched
    // at the first trial.
    EXPECT_EQ(candidates.recent.front(), (std::pair<uint8_t, uint8_t>{5, 18}));
    // Counts the full searches still allowed. It stays at 3 for the next frame because the pair
    // (3, 20) is already among the recent ones.
    EXPECT_EQ(candidates.full_searches, 3u);
    const Bytes common = compress_restoration_block(logical, 3, 20).value();
    EXPECT_EQ(*find_zstd_parameters(candidates, logical, common, options()).value(),
              (std::pair<uint8_t, uint8_t>{3, 20}));
    EXPECT_EQ(candidates.full_searches, 3u);
    // Without allowance only the recent pairs are tried.
    candidates.full_searches = 0;
    // Level 9 with window log 16 is not among the recent pairs. The result is an empty value and
    // not an error: a block without known parameters is an ordinary outcome.
    const Bytes rare = compress_restoration_block(logical, 9, 16).value();
    EXPECT_FALSE(find_zstd_parameters(candidates, logical, rare, options()).value());

    WriterOptions auto_workers = options();
    // Zero leaves the number to be chosen, and at 63 MiB the choice is still no encoder workers.
    auto_workers.workers = 0;
    EXPECT_EQ(recipe_encoder_workers(auto_workers, 0, 63 * kMiB), 0u);
    // A single worker is the calling thread itself, so no encoders are added even at 1 GiB.
    auto_workers.workers = 1;
    EXPECT_EQ(recipe_encoder_workers(auto_workers, 0, 1 * kGiB), 0u);
    auto_workers.workers = 8;
    auto_workers.memory_limit = 4 * kGiB;
    EXPECT_EQ(recipe_encoder_workers(auto_workers, 0, 1 * kGiB), 8u);
    // 384 MiB is three shares of 128 MiB. One is already spoken for, so two of the eight workers
    // wanted are granted; the 4 GiB above had room for all eight.
    auto_workers.memory_limit = 3 * 128 * kMiB;  // room for two more workspaces
    EXPECT_EQ(recipe_encoder_workers(auto_workers, 0, 1 * kGiB), 2u);
}

}  // namespace
}  // namespace ordwick
