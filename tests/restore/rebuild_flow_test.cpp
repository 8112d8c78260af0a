// Tests of building rebuild recipes against written archives, attaching them
// to the game that holds their files, and replaying them: exact rebuilds,
// literal and block faults, refusals before any output, and cleanup.
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "restore/recipe_builder.h"
#include "restore/recipe_fixtures.h"
#include "restore/recipe_replay.h"

namespace ordwick {
namespace {

using namespace recipe_testing;
using namespace write_testing;
using testing::read_file_bytes;
using testing::ScratchDir;
using testing::write_file_bytes;

// A package of five regions: header, a, a literal gap, c, a second gap, b.
// `a` spans several blocks and compresses; `b` does not compress.
struct Package {
    Bytes a = text_bytes(2'500'000, 1);
    Bytes gap1 = fixture::pattern_bytes(100, 2);
    Bytes c = random_bytes(7000, 3);
    Bytes gap2 = fixture::pattern_bytes(50, 4);
    Bytes b = random_bytes(300'000, 5);
    // Set by laid_out_pfs0 to the size of everything before the data region. With three entries
    // that is 16 bytes of fixed fields, 3 * 24 bytes of entry records and 3 * 6 bytes of names
    // with their terminators, 106 in total.
    uint64_t header = 0;
    Bytes image;

    Package() {
        // The entry table below must agree with this order. The two gaps belong to no entry, so no
        // archived file can supply them and a recipe has to carry their bytes itself.
        const Bytes data = concat({a, gap1, c, gap2, b});
        // Entry offsets count from the start of the data region, not of the image: c.nca sits at
        // 2,500,000 + 100 = 2,500,100, and b.nca, placed from the end, at 2,507,150.
        image = laid_out_pfs0({{"a.nca", 0, a.size()},
                               {"c.nca", a.size() + gap1.size(), c.size()},
                               {"b.nca", data.size() - b.size(), b.size()}},
                              data, &header);
    }
};

// Packs the given files into one single-snapshot archive in the scratch folder and gives its path.
// The path comes back even when the write failed, so a broken archive also shows up in the
// caller's next step.
std::string write_archive_of(const ScratchDir& dir, const std::string& name,
                             std::vector<std::pair<std::string, Bytes>> files) {
    InputTree tree;
    for (auto& [file, bytes] : files)
        tree.push_back(file_of(file, bytes));
    const std::string path = dir.file(name);
    auto report = write_archive(single_snapshot_input(std::move(tree)), path, quick_options());
    // EXPECT rather than ASSERT: the fatal macros return without a value and cannot be used in a
    // function that returns a string. The conditional keeps error() from being called on a
    // success.
    EXPECT_TRUE(report) << (report ? "" : report.error().message);
    return path;
}

struct Flow {
    // Declared first because the initialiser of source calls dir.file(). Members are destroyed in
    // reverse order, so the folder object also outlives the others.
    ScratchDir dir;
    Package package;
    std::string source = dir.file("game.nsp");
    std::string archive;

    // store_c decides whether the middle entry can come from the archive. By default it is left
    // out, so the recipes of most tests here must carry c as literal bytes.
    explicit Flow(bool store_c = false) {
        write_file_bytes(source, package.image);
        std::vector<std::pair<std::string, Bytes>> files{{"a.nca", package.a},
                                                         {"b.nca", package.b}};
        if (store_c)
            files.push_back({"c.nca", package.c});
        archive = write_archive_of(dir, "game.tq", files);
    }

    // Reads the source and the archive as they are on disk at the time of the call. A test that
    // damages either file takes its recipe first.
    Result<SourceRecipe> recipe() { return make_source_recipe(source, archive, quick_options()); }
};

// A literal segment records just a length. Its bytes sit in the recipe's literal area, which is
// consumed in segment order, so the fill byte and the digest stay empty.
RecipeSegment literal(uint64_t n) {
    return {RecipeSegmentKind::Literal, 0, n, {}};
}
// An archived file is named by its size and SHA-256, the same pair that keys the archive index.
// Neither its name nor its place in the archive is part of the recipe.
RecipeSegment stored(const Bytes& bytes) {
    return {RecipeSegmentKind::ArchiveFile, 0, bytes.size(), sha256(bytes)};
}

TEST(RebuildRecipeBuild, PackageWithEveryEntryStoredKeepsOnlyItsHeadersLiteral) {
    Flow flow(true);
    auto recipe = flow.recipe();
    ASSERT_TRUE(recipe) << recipe.error().message;
    const Package& p = flow.package;
    EXPECT_TRUE(recipe->unstored.empty());
    EXPECT_EQ(recipe->source_bytes, p.image.size());
    // Counts the files at their full length, although a takes less room in the archive: 2,500,000
    // + 300,000 + 7,000 = 2,807,000. Together with the 256 literal bytes this makes up the whole
    // image.
    EXPECT_EQ(recipe->archive_bytes, p.a.size() + p.b.size() + p.c.size());
    // 106 header bytes plus gaps of 100 and 50 give 256.
    EXPECT_EQ(recipe->literal_bytes, p.header + p.gap1.size() + p.gap2.size());
    EXPECT_EQ(recipe->fill_bytes, 0u);
    EXPECT_EQ(recipe->recipe_bytes, recipe->bytes.size());
    // Header, a, first gap, c, second gap, b: the literals cannot merge because a stored file
    // stands between any two of them.
    EXPECT_EQ(recipe->segments, 6u);
    EXPECT_GE(recipe->elapsed, 0);

    // Parsing the encoded bytes again shows that the segments survive the encoding, not just that
    // the builder counted them correctly.
    auto parsed = parse_rebuild_recipe(recipe->bytes);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->name, "game.nsp");
    EXPECT_EQ(parsed->source_sha256, sha256(p.image));
    EXPECT_EQ(parsed->segments,
              (std::vector<RecipeSegment>{literal(p.header), stored(p.a), literal(p.gap1.size()),
                                          stored(p.c), literal(p.gap2.size()), stored(p.b)}));

    // The replay takes the archive and the recipe but not the source, so a matching digest proves
    // that those two are enough to give the package back.
    auto checked = check_recipe(flow.archive, recipe->bytes, quick_options());
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->rebuilt_bytes, p.image.size());
    EXPECT_EQ(checked->rebuilt_sha256, sha256(p.image));
}

TEST(RebuildRecipeBuild, UnstoredEntryIsCarriedAsLiteralBytesAndStillRebuilds) {
    Flow flow;
    auto recipe = flow.recipe();
    ASSERT_TRUE(recipe) << recipe.error().message;
    const Package& p = flow.package;
    // The caller learns which entry cost literal bytes, by name and size. It is a report, not an
    // error: the recipe is still valid.
    EXPECT_EQ(recipe->unstored, (std::vector<UnstoredEntry>{{"c.nca", p.c.size()}}));
    auto parsed = parse_rebuild_recipe(recipe->bytes);
    ASSERT_TRUE(parsed);
    // The gaps on both sides of the unstored entry and the entry become one segment.
    EXPECT_EQ(parsed->segments,
              (std::vector<RecipeSegment>{literal(p.header), stored(p.a),
                                          literal(p.gap1.size() + p.c.size() + p.gap2.size()),
                                          stored(p.b)}));
    const std::string output = flow.dir.file("out/game.nsp");
    // A folder of its own, so that the entry count below is not disturbed by the source and the
    // archive, which lie one level up.
    std::filesystem::create_directory(flow.dir.file("out"));
    auto rebuilt = rebuild_original(flow.archive, recipe->bytes, output, quick_options());
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(read_file_bytes(output), p.image);
    EXPECT_EQ(rebuilt->rebuilt_sha256, sha256(p.image));
    EXPECT_EQ(rebuilt->rebuilt_bytes, p.image.size());
    // The one entry is the output itself; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(flow.dir.file("out")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(RebuildRecipeBuild, PackageWithNothingInTheArchiveIsRefused) {
    ScratchDir dir;
    Package package;
    const std::string source = dir.file("game.nsp");
    write_file_bytes(source, package.image);
    // The single archived file has 10 bytes, a size that none of the three package entries has, so
    // nothing can match.
    const std::string archive = write_archive_of(dir, "other.tq", {{"x", random_bytes(10, 9)}});
    auto recipe = make_source_recipe(source, archive, quick_options());
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error(), (WriterError{WriterErrorKind::InvalidInput,
                                           "no package entry of the source is stored in the "
                                           "archive"}));
}

TEST(RebuildRecipeBuild, LiteralAreaLongerThanAnyKeptRecipeIsRefusedWhileBuilding) {
    ScratchDir dir;
    const Bytes a = random_bytes(5000, 1);
    const Bytes big = random_bytes(9 * 1048576, 2);  // does not compress; not in the archive
    const Bytes data = concat({a, big});
    const std::string source = dir.file("big.nsp");
    write_file_bytes(
        source, laid_out_pfs0({{"a.nca", 0, a.size()}, {"big.nca", a.size(), big.size()}}, data));
    // a.nca is archived so that the build gets past the refusal for a package with no stored entry
    // and reaches the size limit. The 9 MiB of big.nca then have to go into the literal area.
    const std::string archive = write_archive_of(dir, "game.tq", {{"a.nca", a}});
    auto recipe = make_source_recipe(source, archive, quick_options());
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error(),
              (WriterError{WriterErrorKind::ResourceLimit,
                           "rebuild data too large: exact source reconstruction cannot be "
                           "guaranteed"}));
}

TEST(RebuildRecipeBuild, SourceThatChangedSinceTheScanIsRefused) {
    // One byte longer and one byte shorter, so that a check for a short read alone would not be
    // enough.
    for (int64_t change : {int64_t{1}, int64_t{-1}}) {
        SCOPED_TRACE(change);
        Flow flow;
        // Scan, index and build are called one by one here, which leaves a point between them
        // where the source can change.
        auto scan = scan_source_package(flow.source, quick_options());
        ASSERT_TRUE(scan);
        auto keys = archive_file_index(flow.archive, quick_options());
        ASSERT_TRUE(keys);
        Bytes changed = flow.package.image;
        // The sum is computed in unsigned arithmetic, where adding -1 wraps round to size - 1.
        changed.resize(changed.size() + change);
        write_file_bytes(flow.source, changed);
        auto recipe = build_rebuild_recipe(*scan, *keys, quick_options());
        ASSERT_FALSE(recipe);
        EXPECT_EQ(recipe.error(), (WriterError{WriterErrorKind::Integrity,
                                               "source changed while writing the recipe"}));
    }
}

TEST(RebuildRecipeBuild, CancelledBuildStops) {
    Flow flow;
    auto scan = scan_source_package(flow.source, quick_options());
    auto keys = archive_file_index(flow.archive, quick_options());
    ASSERT_TRUE(scan && keys);
    WriterOptions options = quick_options();
    // The token is set after the scan and the index have finished, so the cancellation can come
    // from the build step alone.
    set_cancelled(options.cancel);
    auto recipe = build_rebuild_recipe(*scan, *keys, options);
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error(), (WriterError{WriterErrorKind::Cancelled, "cancelled"}));
}

TEST(RebuildRecipeBuild, LiteralAreaLevelDependsOnItsSize) {
    EXPECT_EQ(recipe_literal_level(0), 19);
    // The limit of 64 MiB is inclusive: 67,108,864 bytes still get level 19, and one byte more
    // drops to level 3.
    EXPECT_EQ(recipe_literal_level(67'108'864), 19);
    EXPECT_EQ(recipe_literal_level(67'108'865), 3);
}

TEST(RebuildRecipeBuild, RecipeNameIsTheLastPathComponent) {
    // A trailing slash or a final "." is ignored, while ".." and the root leave no name at all.
    // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written EF BF BD. In these literals the
    // hex escapes end at the n, which is not a hex digit; a following letter from a to f would be
    // taken into the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"/dumps/game.nsp", "game.nsp"},
        {"game.nsp", "game.nsp"},
        {"dumps/game.xci/", "game.xci"},
        {"dumps/game.xci/.", "game.xci"},
        {"tqsource://host/7", "7"},
        {"dumps/..", ""},
        {"/", ""},
        {"bad\xFFname.nsp", "bad\xEF\xBF\xBDname.nsp"},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(recipe_name_for_path(path), name) << path;
}

TEST(RebuildRecipeBuild, ArchiveIndexHoldsEverySnapshotFileWithItsBlocks) {
    Flow flow;
    auto index = index_archive_files(flow.archive, quick_options());
    ASSERT_TRUE(index) << index.error().message;
    const Package& p = flow.package;
    // Two files, a and b: this flow leaves c out of the archive.
    ASSERT_EQ(index->size(), 2u);
    const auto& a_blocks = index->at({p.a.size(), sha256(p.a)});
    // The logical sizes have to add up to the file's length; a missing or repeated block would
    // change the sum. Stored sizes would not do, because a is compressed.
    uint64_t logical = 0;
    for (const ListedBlock& block : a_blocks)
        logical += block.logical_size;
    EXPECT_EQ(logical, p.a.size());
    EXPECT_GT(a_blocks.size(), 1u);
}

// An archive with two games: A holds x, B holds y.
struct TwoGames {
    ScratchDir dir;
    Bytes x = random_bytes(5000, 11);
    Bytes y = random_bytes(6000, 12);
    std::string archive = dir.file("two.tq");

    TwoGames() {
        // Starts from an empty tree and keeps the helper's identity for the first game, which the
        // tests expect to be kAppA on Switch1.
        WriterInput input = single_snapshot_input({});
        input.applications[0].snapshots[0].tree.push_back(file_of("x", x));
        WriterInput second = single_snapshot_input({});
        ApplicationInput b = std::move(second.applications[0]);
        // Both games come from the same helper, so the identity must be replaced in the
        // application, its program and its snapshot alike. If one were missed, game B would still
        // refer to game A there.
        b.application_id = kAppB;
        b.platform = Platform::Switch2;
        b.programs[0].program_id = kAppB;
        b.snapshots[0].program_id = kAppB;
        b.snapshots[0].tree.push_back(file_of("y", y));
        input.applications.push_back(std::move(b));
        auto report = write_archive(std::move(input), archive, quick_options());
        EXPECT_TRUE(report) << (report ? "" : report.error().message);
    }

    // Makes a recipe for an original that is the given files joined end to end. The source digest
    // is fed in the same order as the segments, and the literal area is empty.
    Bytes recipe_of(std::vector<Bytes> files) const {
        std::vector<RecipeSegment> segments;
        Sha256 source;
        for (const Bytes& f : files) {
            segments.push_back(stored(f));
            source.update(f);
        }
        auto bytes = encode_rebuild_recipe("two.nsp", segments, source.finish(), {});
        EXPECT_TRUE(bytes);
        // An empty result stands in for a failed encoding, so that the error is reported by the
        // EXPECT above instead of the value being read from a failed Result.
        return bytes ? *bytes : Bytes{};
    }
};

TEST(RebuildRecipeKeep, EachRecipeGoesToTheGameHoldingItsFiles) {
    TwoGames games;
    const Bytes for_b = games.recipe_of({games.y});
    // Names x twice: a file may appear in several segments, and the recipe still belongs to the
    // one game that holds it.
    const Bytes for_a = games.recipe_of({games.x, games.x});
    std::vector<RecipeToKeep> kept;
    // Takes the place of the step that writes into the archive: it records what it was given and
    // reports success, so the archive itself stays unchanged.
    auto keeper = [&](const std::string& archive, std::vector<RecipeToKeep> recipes,
                      const WriterOptions&) -> Status {
        EXPECT_EQ(archive, games.archive);
        kept = std::move(recipes);
        return {};
    };
    // The recipe for B goes in first, although A comes first in the archive. The expected list
    // below has the same order, so recipes are matched one by one without being sorted by game.
    ASSERT_TRUE(keep_recipes_in_archive(games.archive, {for_b, for_a}, quick_options(), keeper));
    EXPECT_EQ(kept, (std::vector<RecipeToKeep>{{for_b, Platform::Switch2, kAppB},
                                               {for_a, Platform::Switch1, kAppA}}));
}

TEST(RebuildRecipeKeep, NothingIsKeptWhenARecipeHasNoGameOrDoesNotLoad) {
    TwoGames games;
    // x lies in game A and y in game B. The archive as a whole holds both files, but no single
    // game does, and that is what counts.
    const Bytes spread = games.recipe_of({games.x, games.y});
    Bytes damaged = games.recipe_of({games.x});
    // The change is made after encoding, so the checksum at the end of the recipe no longer fits
    // the bytes before it.
    damaged[80] ^= 1;
    const struct {
        Bytes recipe;
        WriterError error;
    } cases[] = {
        {spread,
         {WriterErrorKind::InvalidInput, "no game in the archive holds every file of this recipe"}},
        {damaged, {WriterErrorKind::Integrity, "recipe checksum mismatch"}},
    };
    for (const auto& c : cases) {
        bool called = false;
        auto keeper = [&](const std::string&, std::vector<RecipeToKeep>,
                          const WriterOptions&) -> Status {
            called = true;
            return {};
        };
        // A good recipe stands before the faulty one. The keeper must still not be called, which
        // shows that every recipe is checked before the first is handed over.
        Status status = keep_recipes_in_archive(
            games.archive, {games.recipe_of({games.x}), c.recipe}, quick_options(), keeper);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
        EXPECT_FALSE(called);
    }
}

// Records the size of every write.
class RecordingSink final : public ReplaySink {
  public:
    IoResult<void> write(ByteSpan bytes) override {
        writes.push_back(bytes.size());
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<size_t> writes;
    Bytes data;
};

// A recipe with its own literal frame: `frame_content` in place of the
// Literal segments' bytes.
Bytes recipe_with_frame(const std::vector<RecipeSegment>& segments, const Digest& source,
                        ByteSpan frame_content) {
    // The head is encoded from the segments alone, which lets the frame hold more or fewer bytes
    // than the literal segments announce.
    auto head = encode_recipe_head("forged.nsp", segments, source);
    EXPECT_TRUE(head);
    Bytes bytes = head->bytes;
    // ZSTD_compressBound gives the worst-case size, so the compression has room enough; the resize
    // then cuts the buffer to the number of bytes written.
    Bytes frame(ZSTD_compressBound(frame_content.size()));
    frame.resize(
        ZSTD_compress(frame.data(), frame.size(), frame_content.data(), frame_content.size(), 3));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    // The digest covers head and frame and has to be appended last. With a valid checksum the
    // recipe loads, and a replay gets as far as the mismatch in the literal area.
    const Digest digest = sha256(bytes);
    bytes.insert(bytes.end(), digest.begin(), digest.end());
    return bytes;
}

TEST(RebuildReplay, LongFillIsProducedInPiecesOfAtMostTheWorkBuffer) {
    Flow flow;
    const Package& p = flow.package;
    // 9,437,189 bytes, a little over 9 MiB, so the last piece is not a full one. The three fill
    // writes expected below depend on the buffer size: with full pieces, they need a buffer from
    // 3,145,730 to 4,718,594 bytes. A change of kReplayWorkBytes beyond that changes the count.
    const uint64_t fill_length = 9 * 1024 * 1024 + 5;
    Sha256 source;
    source.update(p.b);
    source.update(Bytes(fill_length, 0x5A));
    auto recipe = encode_rebuild_recipe(
        "fill.bin",
        std::vector<RecipeSegment>{stored(p.b), {RecipeSegmentKind::Fill, 0x5A, fill_length, {}}},
        source.finish(), {});
    ASSERT_TRUE(recipe);
    RecordingSink sink;
    auto outcome = replay_rebuild_recipe(flow.archive, *recipe, sink, quick_options());
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->rebuilt_bytes, p.b.size() + fill_length);
    for (size_t n : sink.writes)
        EXPECT_LE(n, kReplayWorkBytes);
    auto index = index_archive_files(flow.archive, quick_options());
    ASSERT_TRUE(index);
    // One write per block of the stored file, then three for the fill.
    EXPECT_EQ(sink.writes.size(), index->at({p.b.size(), sha256(p.b)}).size() + 3u);
    EXPECT_EQ(Bytes(sink.data.begin(), sink.data.begin() + p.b.size()), p.b);
}

TEST(RebuildReplay, FaultsOfTheRecipeStopTheReplay) {
    Flow flow;
    const Package& p = flow.package;
    const Bytes lit = fixture::pattern_bytes(1000, 21);
    // The digest of the true original, 1000 literal bytes followed by b. The two cases with a
    // wrong literal area use it, so their error cannot come from a wrong source digest.
    Sha256 hash;
    hash.update(lit);
    hash.update(p.b);
    const Digest source = hash.finish();
    const std::vector<RecipeSegment> segments{literal(lit.size()), stored(p.b)};
    Bytes longer = lit;
    longer.push_back(7);
    const Bytes missing_file = random_bytes(4000, 22);
    // The digest of ten unrelated bytes, which b cannot match.
    Sha256 wrong;
    wrong.update(Bytes(10, 1));
    // The output flag shows when a fault is found. A surplus literal byte and a wrong final digest
    // come to light after the segments were written. A literal area of 999 bytes for 1000, a
    // missing file and a bad checksum stop the replay before its first write.
    const struct {
        const char* what;
        Bytes recipe;
        WriterError error;
        bool output;  // some bytes reached the sink before the failure
    } cases[] = {
        {"literal area longer than its segments",
         recipe_with_frame(segments, source, longer),
         {WriterErrorKind::Integrity, "recipe literal area is longer than its segments"},
         true},
        {"literal area shorter than its segments",
         recipe_with_frame(segments, source, ByteSpan(lit).first(999)),
         {WriterErrorKind::Integrity, "recipe literal bytes are truncated"},
         false},
        {"a file no longer in the archive",
         *encode_rebuild_recipe("gone.nsp", std::vector<RecipeSegment>{stored(missing_file)},
                                sha256(missing_file), {}),
         {WriterErrorKind::InvalidInput, "a file named by the recipe is no longer in the archive"},
         false},
        {"a result that differs from the package",
         *encode_rebuild_recipe("wrong.nsp", std::vector<RecipeSegment>{stored(p.b)},
                                wrong.finish(), {}),
         {WriterErrorKind::Integrity, "rebuilt file does not match the original SHA-256"},
         true},
        {"damaged recipe bytes",
         Bytes(200, 0),
         {WriterErrorKind::Integrity, "recipe checksum mismatch"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSink sink;
        auto outcome = replay_rebuild_recipe(flow.archive, c.recipe, sink, quick_options());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(!sink.data.empty(), c.output);
    }
}

TEST(RebuildReplay, DamagedBlockFailsAndLeavesNoOutput) {
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        Flow flow;
        // The recipe is made while the archive is intact, so the failure further down comes from
        // the damaged block and not from the recipe.
        auto recipe = flow.recipe();
        ASSERT_TRUE(recipe);
        auto index = index_archive_files(flow.archive, quick_options());
        ASSERT_TRUE(index);
        const Bytes& target = compressed ? flow.package.a : flow.package.b;
        const ListedBlock block = index->at({target.size(), sha256(target)}).front();
        // Makes sure the two rounds really cover both kinds of block: codec 1 for the compressed
        // text, codec 0 for the random bytes stored raw.
        ASSERT_EQ(block.codec, compressed ? 1 : 0);
        Bytes archive = read_file_bytes(flow.archive);
        // Aims at the middle of the block's stored bytes, away from its neighbours. An exclusive
        // or with a nonzero value is certain to change the byte.
        archive[block.offset + block.stored_size / 2] ^= 0x40;
        write_file_bytes(flow.archive, archive);

        const std::string output = flow.dir.file("rebuilt.nsp");
        auto rebuilt = rebuild_original(flow.archive, recipe->bytes, output, quick_options());
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error().kind, WriterErrorKind::Integrity);
        // A raw block has no decoding that could fail, so the damage is found by the digest of the
        // whole file. A compressed block may fail earlier, in the decoder, so for that one the
        // error kind is all that is checked.
        if (!compressed) {
            EXPECT_EQ(rebuilt.error().message, "TQ file digest mismatch");
        }
        EXPECT_FALSE(std::filesystem::exists(output));
        // The temporary file is made in the output's own folder under this prefix, so a failed
        // rebuild must have removed it from here.
        for (const auto& entry : std::filesystem::directory_iterator(flow.dir.path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".tqrebuild"));
    }
}

TEST(RebuildReplay, ExistingOutputIsNeverTouched) {
    Flow flow;
    auto recipe = flow.recipe();
    ASSERT_TRUE(recipe);
    const std::string output = flow.dir.file("taken.nsp");
    write_file_bytes(output, Bytes{1, 2, 3});
    auto rebuilt = rebuild_original(flow.archive, recipe->bytes, output, quick_options());
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error(),
              (WriterError{WriterErrorKind::InvalidInput, "output already exists"}));
    EXPECT_EQ(read_file_bytes(output), (Bytes{1, 2, 3}));
}

TEST(RebuildReplay, OutputThatAppearsDuringTheRebuildIsKept) {
    Flow flow;
    auto recipe = flow.recipe();
    ASSERT_TRUE(recipe);
    const std::string output = flow.dir.file("raced.nsp");
    // Creates the output as soon as the rebuild's temporary file shows up,
    // that is after the rebuild looked for an existing output.
    std::atomic<bool> done{false};
    // A plain bool is enough: the racer alone writes it, and the main thread reads it after
    // join(), which orders the two. The done flag is used by both threads at once and has to be
    // atomic.
    bool created = false;
    std::thread racer([&] {
        while (!done.load()) {
            for (const auto& entry : std::filesystem::directory_iterator(flow.dir.path())) {
                if (!entry.path().filename().string().starts_with(".tqrebuild"))
                    continue;
                // Exclusive creation fails if the rebuild has already put its output in place.
                // created then stays false, and the test takes the branch where the rebuild won.
                auto file = File::open(output, OpenMode::CreateExclusive);
                created = file && file->write_all(Bytes{9, 9, 9});
                return;
            }
        }
    });
    auto rebuilt = rebuild_original(flow.archive, recipe->bytes, output, quick_options());
    // Ends the racer's loop when it never caught sight of the temporary file; without this, join()
    // could wait forever.
    done = true;
    racer.join();
    // Either side may win the race. If the racer did, its three bytes must survive and the rebuild
    // must report the existing file; if not, the rebuild must have succeeded in full.
    if (created) {
        ASSERT_FALSE(rebuilt);
        EXPECT_EQ(rebuilt.error(),
                  (WriterError{WriterErrorKind::InvalidInput, "output already exists"}));
        EXPECT_EQ(read_file_bytes(output), (Bytes{9, 9, 9}));
    } else {
        ASSERT_TRUE(rebuilt) << rebuilt.error().message;
        EXPECT_EQ(read_file_bytes(output), flow.package.image);
    }
    for (const auto& entry : std::filesystem::directory_iterator(flow.dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tqrebuild"));
}

// Asks the run to stop as soon as the first bytes arrive.
class CancellingSink final : public ReplaySink {
  public:
    explicit CancellingSink(CancelToken token) : token_(std::move(token)) {}
    IoResult<void> write(ByteSpan bytes) override {
        // The write itself still reports success, so the replay can stop only because it looks at
        // the token.
        set_cancelled(token_);
        written += bytes.size();
        return {};
    }
    uint64_t written = 0;

  private:
    CancelToken token_;
};

TEST(RebuildReplay, CancellationStopsBeforeTheNextSegment) {
    Flow flow;
    auto recipe = flow.recipe();
    ASSERT_TRUE(recipe);
    WriterOptions options = quick_options();
    // The sink's token and the one in options share their state: setting it from inside write() is
    // what the running replay sees.
    CancellingSink sink(options.cancel);
    auto outcome = replay_rebuild_recipe(flow.archive, recipe->bytes, sink, options);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (WriterError{WriterErrorKind::Cancelled, "cancelled"}));
    EXPECT_EQ(sink.written, flow.package.header);  // the first segment only

    const std::string output = flow.dir.file("rebuilt.nsp");
    // The token is still set from the replay above, so this rebuild is cancelled from its start
    // and must leave no file behind.
    auto rebuilt = rebuild_original(flow.archive, recipe->bytes, output, options);
    ASSERT_FALSE(rebuilt);
    EXPECT_EQ(rebuilt.error().kind, WriterErrorKind::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(output));
}

TEST(RebuildReplay, ArchiveWithoutKeptRecipesListsNone) {
    Flow flow;
    auto kept = load_archive_recipes(flow.archive, quick_options());
    // An archive without recipes is a success with an empty list, not an error.
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(kept->empty());
}

// A sink that fails its write number `failing` (counted from 0).
class FailingSink final : public ReplaySink {
  public:
    explicit FailingSink(size_t failing) : failing_(failing) {}
    IoResult<void> write(ByteSpan bytes) override {
        // The comparison uses the count before the increment: with failing 2, writes 0 and 1
        // succeed and the third fails, adding nothing to data. Later writes would succeed again,
        // so a replay that went on after the failure would show up as extra bytes.
        if (writes_++ == failing_)
            return std::unexpected(IoError::other("forged write failure"));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return {};
    }
    Bytes data;

  private:
    size_t failing_;
    size_t writes_ = 0;
};

// One file of about 7 MB in many blocks (text that compresses, then random
// bytes stored raw), archived alone, and the recipe of an original that is
// exactly that file.
struct LargeFileArchive {
    ScratchDir dir;
    // The order matters: the text gives compressed blocks at the front, the random bytes give raw
    // ones further back. The tests below rely on finding both kinds.
    Bytes large = concat({text_bytes(5'000'000, 7), random_bytes(2'000'000, 8)});
    std::string archive = write_archive_of(dir, "large.tq", {{"large.nca", large}});
    // The initialisers run in order of declaration, and this one needs large. The source digest
    // equals the file's digest because the single segment is the whole original.
    Result<Bytes> recipe = encode_rebuild_recipe(
        "large.nsp", std::vector<RecipeSegment>{stored(large)}, sha256(large), {});

    // The file's blocks in order; none when the archive cannot be indexed.
    std::vector<ListedBlock> blocks() const {
        auto index = index_archive_files(archive, quick_options());
        return index ? index->at({large.size(), sha256(large)}) : std::vector<ListedBlock>{};
    }
    // Flips a byte of the first block stored raw and gives the file's bytes
    // with the same byte flipped; none when no block is stored raw.
    std::optional<Bytes> damage_first_raw_block() const {
        // Position within the unpacked file. It is kept apart from block.offset, which is a
        // position within the archive.
        uint64_t offset = 0;
        for (const ListedBlock& block : blocks()) {
            if (block.codec == 0) {
                Bytes damaged = read_file_bytes(archive);
                // In a raw block, stored byte 5 is also byte 5 of its content, so the same flip at
                // offset + 5 in the copy of the file gives exactly what the damaged archive now
                // decodes to.
                damaged[block.offset + 5] ^= 0x40;
                write_file_bytes(archive, damaged);
                Bytes changed = large;
                changed[offset + 5] ^= 0x40;
                return changed;
            }
            // Advances by the unpacked length. The blocks passed over are compressed, so their
            // stored size would lead to the wrong place in the file.
            offset += block.logical_size;
        }
        return std::nullopt;
    }
};

// A file of many blocks is decoded on one thread while the blocks before are
// written on another: the bytes come out in order, and a damaged block or a
// failed write stops the replay with the error a single pass meets, after
// exactly the blocks before it reached the sink.
TEST(RebuildReplay, LargeFileWrittenBesideItsDecodingFailsWhereASinglePassWould) {
    const LargeFileArchive fixture;
    const Bytes& large = fixture.large;
    const std::string& archive = fixture.archive;
    const Result<Bytes>& recipe = fixture.recipe;
    ASSERT_TRUE(recipe);
    const std::vector<ListedBlock> blocks = fixture.blocks();
    // Several blocks must follow the third, so that stopping there differs from simply reaching
    // the end.
    ASSERT_GE(blocks.size(), 5u);
    ASSERT_EQ(blocks[2].codec, 1);
    // The length of the first two blocks together, which is what the sink must hold whenever the
    // third one fails, be it in the write or in the decoding.
    uint64_t before_third = 0;
    for (size_t i = 0; i < 2; ++i)
        before_third += blocks[i].logical_size;

    {
        RecordingSink sink;
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options());
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(sink.data, large);
        // One write per block ties the write numbers given to FailingSink below to block numbers.
        EXPECT_EQ(sink.writes.size(), blocks.size());
    }
    {
        FailingSink sink(2);
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (WriterError{WriterErrorKind::Io, "forged write failure"}));
        EXPECT_EQ(sink.data, Bytes(large.begin(), large.begin() + before_third));
    }
    // The damage comes after the two runs that need an intact archive; everything from here on
    // works with the damaged one.
    Bytes damaged = read_file_bytes(archive);
    damaged[blocks[2].offset + blocks[2].stored_size / 2] ^= 0x40;
    write_file_bytes(archive, damaged);
    {
        RecordingSink sink;
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, WriterErrorKind::Integrity);
        EXPECT_EQ(sink.data, Bytes(large.begin(), large.begin() + before_third));
    }
    {
        // A write that fails before the damaged block is the error met first.
        FailingSink sink(1);
        // The decoding may already have met the damage in block 2 when write 1 fails. The error
        // that comes first in file order must still be the one reported, whichever thread was
        // faster.
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options());
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), (WriterError{WriterErrorKind::Io, "forged write failure"}));
    }
}

// A stored block whose bytes changed still decodes: the whole file reaches
// the sink, and then its digest fails, whether its blocks are written beside
// their decoding or in one pass.
TEST(RebuildReplay, LargeFileWithAChangedStoredBlockFailsItsDigestAfterItsLastBlock) {
    const LargeFileArchive fixture;
    const std::string& archive = fixture.archive;
    const Result<Bytes>& recipe = fixture.recipe;
    ASSERT_TRUE(recipe);
    const std::optional<Bytes> changed = fixture.damage_first_raw_block();
    ASSERT_TRUE(changed);
    // One worker and four, so that both ways of replaying are held to the same error and the same
    // bytes.
    for (const uint8_t workers : {1, 4}) {
        WriterOptions options = quick_options();
        options.workers = workers;
        RecordingSink sink;
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, options);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  (WriterError{WriterErrorKind::Integrity, "TQ file digest mismatch"}));
        // The changed byte has reached the sink by the time the digest fails. What a sink received
        // can therefore be relied on only once the replay has returned success.
        EXPECT_EQ(sink.data, *changed);
    }
}

// A replay takes the blocks another replay of the same archive decoded, and
// gives the same bytes; once the archive changed, it decodes its own again
// and meets the damage.
TEST(RebuildReplay, SharedBlocksServeOnlyTheArchiveTheyCameFrom) {
    const LargeFileArchive fixture;
    const std::string& archive = fixture.archive;
    const Result<Bytes>& recipe = fixture.recipe;
    ASSERT_TRUE(recipe);
    // 64 MiB, well above the roughly 7 MB of the file, so its decoded blocks fit. The share lives
    // across all three replays of this test.
    DecodedBlockShare share(64 * 1024 * 1024);
    for (int turn = 0; turn < 2; ++turn) {
        RecordingSink sink;
        auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options(), &share);
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(sink.data, fixture.large);
    }
    // Rewrites the archive under the same path and with the same length, so neither of these tells
    // the old archive from the new one.
    ASSERT_TRUE(fixture.damage_first_raw_block());
    RecordingSink sink;
    // If the share still served the blocks decoded earlier, this replay would produce the old,
    // correct bytes and succeed, and the damage on disk would go unnoticed.
    auto outcome = replay_rebuild_recipe(archive, *recipe, sink, quick_options(), &share);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
              (WriterError{WriterErrorKind::Integrity, "TQ file digest mismatch"}));
}

}  // namespace
}  // namespace ordwick
