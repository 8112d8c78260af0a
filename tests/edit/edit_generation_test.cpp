// Generations written by the edit engine: additions staged and merged,
// compacting rewrites, kept recipes, the commit and its roll-back, and
// reclaiming freed space.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "edit/compaction.h"
#include "edit/edit_fixture.h"
#include "edit/edit_request.h"
#include "edit/header_commit.h"
#include "edit/reclaim.h"
#include "reader/header_slots.h"

namespace ordwick {
namespace {

using namespace edit_testing;

class EditGeneration : public ::testing::Test {
  protected:
    // Some tests call this again inside a loop to put the four-snapshot archive back at path
    // before the next pass.
    void SetUp() override { write_fixture(edit_input(content), path); }

    // Declared before path, whose initialiser uses it; members are initialised in the order of
    // declaration.
    testing::ScratchDir dir;
    FixtureContent content;
    std::string path = dir.file("game.tq");
    WriterOptions options = quick_options();
};

// A DLC of application A with a file equal to the base's data.bin and a
// compressible file; it requires the base by its identity.
WriterInput dlc_addition(const FixtureContent& c, const Digest& base, uint64_t addon) {
    WriterInput input;
    ApplicationInput a;
    a.application_id = kAppA;
    a.platform = Platform::Switch1;
    SnapshotInput dlc;
    dlc.addon_title_id = addon;
    dlc.snapshot_type = SnapshotType::Dlc;
    // The base is not part of the addition, so the dependency can be met only by the snapshot
    // already in the archive, named by its identity.
    dlc.dependencies.push_back(DependencyInput{DependencyKind::Requires, std::nullopt, base});
    // again.bin should find its blocks in the archive, while words.txt is new text that has to be
    // stored. Tests that want only one of the two effects clear the tree and fill it again.
    dlc.tree.push_back(file_of("again.bin", c.shared_random));
    dlc.tree.push_back(file_of("words.txt", text_bytes(400 * 1024, 50)));
    a.snapshots.push_back(std::move(dlc));
    input.applications.push_back(std::move(a));
    return input;
}

TEST_F(EditGeneration, AddedSnapshotIsMergedWithDeduplicatedAndRecompressedBlocks) {
    // The identity is copied out before the temporary archive closes at the end of the statement.
    const Digest base = open_path(path).snapshot(SnapshotType::Base)->identity;
    EditRequest request;
    request.addition = dlc_addition(content, base, kAddonA + 1);
    auto outcome = apply_archive_edit(path, path, std::move(request), options, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->in_place);
    EXPECT_EQ(outcome->added_snapshots, 1u);
    // The four are the base, update and DLC of application A and the base of application B. With
    // the one added, the reopened index must list five.
    EXPECT_EQ(outcome->retained_snapshots, 4u);
    // The hits come from again.bin, whose bytes the archive holds as data.bin; the recompressed
    // and added bytes come from words.txt.
    EXPECT_GT(outcome->dedup_hits, 0u);
    EXPECT_GT(outcome->recompressed_bytes, 0u);
    EXPECT_GT(outcome->added_bytes, 0u);
    EXPECT_GT(outcome->source_verified_bytes, 0u);
    // After a finished edit the progress counters must have settled: nothing is still reserved,
    // and the work done equals the total announced.
    EXPECT_EQ(options.progress->reserve.load(), 0u);
    EXPECT_EQ(options.progress->done.load(), options.progress->total.load());

    const Opened after = open_path(path);
    ASSERT_TRUE(after.verify().has_value());
    EXPECT_EQ(after.index.snapshots.size(), 5u);
    size_t dlcs = 0;
    for (const SnapshotRow& s : after.index.snapshots)
        dlcs += s.snapshot_type == SnapshotType::Dlc;
    EXPECT_EQ(dlcs, 2u);
    EXPECT_FALSE(dir.has_temporary());
}

// DLCs tied with the archive's own on every ordering key but the identity
// (same add-on title, version and no Build ID) are placed by identity, and
// the archive opens after each addition.
TEST_F(EditGeneration, AdditionsTiedOnEveryKeyButIdentityAreOrderedByIdentity) {
    // Taken once for all passes: the base is kept by each edit, and its identity must stay usable
    // as a dependency target from one generation to the next.
    const Digest base = open_path(path).snapshot(SnapshotType::Base)->identity;
    // The archive is not reset between passes, so the DLCs pile up: after seed n there are the
    // original one and n added ones, for example 5 after seed 4.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        EditRequest request;
        request.addition = dlc_addition(content, base, kAddonA);
        // A small file that differs by seed gives each DLC an identity of its own. Without it the
        // second pass would add a duplicate, which the edit refuses.
        request.addition.applications[0].snapshots[0].tree.push_back(
            file_of("seed.bin", text_bytes(64, seed)));
        auto outcome = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_EQ(outcome->added_snapshots, 1u);
        const Opened after = open_path(path);
        std::vector<Digest> dlcs;
        // The identities are collected in index order and not sorted here, so the check below
        // tests the order the archive itself has.
        for (const SnapshotRow& s : after.index.snapshots)
            if (s.snapshot_type == SnapshotType::Dlc && s.application_id == kAppA)
                dlcs.push_back(s.identity);
        EXPECT_EQ(dlcs.size(), seed + 1);
        EXPECT_TRUE(std::is_sorted(dlcs.begin(), dlcs.end()));
    }
}

// Updates tied with the archive's own on Program, type, version and content
// key are ordered by Build ID, whatever order their identities have, and the
// archive opens after each addition.
TEST_F(EditGeneration, AdditionsTiedButForTheBuildIdAreOrderedByBuildId) {
    const Digest base = open_path(path).snapshot(SnapshotType::Base)->identity;
    // The fills are out of order on purpose of the check: 0x10 has to go in front of the 0xF0
    // added before it, and 0x80 between the two. Appending each new update at the end would fail
    // on the second pass.
    for (uint8_t fill : {0xF0, 0x10, 0x80}) {
        // The cast makes the trace show a number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(static_cast<int>(fill));
        WriterInput addition;
        ApplicationInput a = application_a();
        SnapshotInput update;
        update.program_id = kAppA;
        update.snapshot_type = SnapshotType::Update;
        // Version and content id equal those of the update in edit_input, so the Build ID is the
        // first key on which the two differ.
        update.numeric_version = 65536;
        update.content_id = content_id(0xB1);
        Digest build{};
        build.fill(fill);
        update.build_id = build;
        update.dependencies.push_back(
            DependencyInput{DependencyKind::RequiredBase, std::nullopt, base});
        update.tree.push_back(file_of("patch.bin", text_bytes(64, fill)));
        a.snapshots.push_back(std::move(update));
        addition.applications.push_back(std::move(a));
        EditRequest request;
        request.addition = std::move(addition);
        auto outcome = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        const Opened after = open_path(path);
        std::vector<Digest> builds;
        for (const SnapshotRow& s : after.index.snapshots)
            if (s.snapshot_type == SnapshotType::Update)
                builds.push_back(s.build_id);
        EXPECT_TRUE(std::is_sorted(builds.begin(), builds.end()));
    }
}

// Stored content that an addition compresses at another level arrives as
// other frames of the same bytes: it is found by its decoded bytes, and no
// block is stored for it.
TEST_F(EditGeneration, UnchangedContentCompressedAnotherWayStoresNoBlock) {
    const Opened before = open_path(path);
    EditRequest request;
    request.addition =
        dlc_addition(content, before.snapshot(SnapshotType::Base)->identity, kAddonA + 1);
    // The reference points into request and may be used only until request is moved into the call
    // below.
    InputTree& tree = request.addition.applications[0].snapshots[0].tree;
    // Drops again.bin and words.txt, since the new text would need blocks of its own and hide what
    // is tested here.
    tree.clear();
    tree.push_back(file_of("notes.txt", content.shared_text));
    // Only the addition is compressed at this level: SetUp wrote the archive with a fresh
    // quick_options(), not with this member.
    options.zstd_level = 12;
    auto outcome = apply_archive_edit(path, path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_GT(outcome->dedup_hits, 0u);
    // Nothing was added for the file, and the block table checked below has not grown either, so
    // the new DLC refers entirely to blocks that were there before.
    EXPECT_EQ(outcome->added_bytes, 0u);
    const Opened after = open_path(path);
    ASSERT_TRUE(after.verify().has_value());
    EXPECT_EQ(after.index.blocks.size(), before.index.blocks.size());
}

// Content that the archive already holds is chunked by the addition exactly as
// the first write chunked it (a compressible file in compressed-size chunks),
// so it finds every block it needs and stores none; the new text arrives as
// frames that the staging write compressed.
TEST_F(EditGeneration, UnchangedContentOfAnAdditionStoresNoBlock) {
    const Opened before = open_path(path);
    const Digest base = before.snapshot(SnapshotType::Base)->identity;
    const size_t blocks_before = before.index.blocks.size();
    for (const bool with_new_text : {false, true}) {
        SCOPED_TRACE(with_new_text);
        // Without this the second pass would start from the archive that the first one edited. The
        // base identity and block count taken above hold for each pass because the same input is
        // written again.
        SetUp();
        EditRequest request;
        request.addition = dlc_addition(content, base, kAddonA + 1);
        InputTree& tree = request.addition.applications[0].snapshots[0].tree;
        tree.clear();
        tree.push_back(file_of("again.bin", content.shared_random));
        tree.push_back(file_of("notes.txt", content.shared_text));
        if (with_new_text)
            tree.push_back(file_of("words.txt", text_bytes(400 * 1024, 50)));
        auto outcome = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_GT(outcome->dedup_hits, 0u);
        const Opened after = open_path(path);
        ASSERT_TRUE(after.verify().has_value());
        // The first pass holds known content only and must leave the block table as it was. The
        // second adds words.txt, so from there on growth is expected.
        if (!with_new_text) {
            EXPECT_EQ(outcome->added_bytes, 0u);
            EXPECT_EQ(after.index.blocks.size(), blocks_before);
            continue;
        }
        EXPECT_GT(after.index.blocks.size(), blocks_before);
        // Blocks already held keep their places at the front of the table, so the indexes from
        // blocks_before on are the new ones. They can belong only to the compressible words.txt,
        // as the other two files are already stored.
        for (size_t b = blocks_before; b < after.index.blocks.size(); ++b)
            EXPECT_EQ(after.index.blocks[b].codec, BlockCodec::Zstandard) << b;
    }
}

// The staged blocks' comparisons with the blocks held already run side by
// side on several workers: the generation is the one a single worker writes.
TEST_F(EditGeneration, HeldContentIsFoundTheSameOnOneWorkerAndOnSeveral) {
    const Digest base = open_path(path).snapshot(SnapshotType::Base)->identity;
    std::vector<Bytes> archives;
    std::vector<uint64_t> hits;
    for (const uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        // Both passes must start from the same archive, or the byte comparison at the end would
        // mean nothing.
        SetUp();
        options.workers = workers;
        EditRequest request;
        request.addition = dlc_addition(content, base, kAddonA + 1);
        InputTree& tree = request.addition.applications[0].snapshots[0].tree;
        // A second file with held content, next to again.bin, so that there is more than one hit
        // to find and the workers have several comparisons to share.
        tree.push_back(file_of("notes.txt", content.shared_text));
        auto outcome = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
        EXPECT_GT(outcome->dedup_hits, 1u);
        hits.push_back(outcome->dedup_hits);
        archives.push_back(testing::read_file_bytes(path));
    }
    // Index 0 is the run with one worker, index 1 the run with four. A failed ASSERT in the loop
    // leaves the test, so both entries exist here.
    EXPECT_EQ(hits[0], hits[1]);
    // Comparing whole files also covers the order and position of the blocks, which the number of
    // hits would not show.
    EXPECT_TRUE(archives[0] == archives[1]);
}

TEST_F(EditGeneration, AdditionsThatCannotBeMergedAreRefused) {
    const Digest base = open_path(path).snapshot(SnapshotType::Base)->identity;
    // Kept to prove at the end that none of the three refusals below changed a byte of the
    // archive.
    const Bytes before = testing::read_file_bytes(path);
    {
        // The archive's own DLC once more.
        EditRequest request;
        // Reduces the complete input to application A's DLC: application B, the extra tree, the
        // first two snapshots and the programs are taken away.
        request.addition = edit_input(content);
        request.addition.applications.pop_back();
        request.addition.extra_tree.reset();
        auto& snapshots = request.addition.applications[0].snapshots;
        snapshots.erase(snapshots.begin(), snapshots.begin() + 2);
        // The base has just been erased from this input, so the pending target could no longer be
        // found in it; the identity read from the archive takes its place. The DLC then gets the
        // same identity as the stored one.
        snapshots[0].dependencies[0].target_snapshot_identity = base;
        request.addition.applications[0].programs.clear();
        auto refused = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "source and added snapshots have duplicate canonical identities");
    }
    {
        EditRequest request;
        // The request has an extra tree but no application, the one combination this case is
        // about.
        request.addition.extra_tree = InputTree{};
        request.addition.extra_tree->push_back(file_of("x", text_bytes(10, 1)));
        auto refused = apply_archive_edit(path, path, std::move(request), options, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message,
                  "adding extra files without an application is not supported by repack");
    }
    {
        EditRequest request;
        request.addition = dlc_addition(content, base, kAddonA + 1);
        // A copy, so that the cancelled token does not end up in the options member.
        WriterOptions cancelled = options;
        cancelled.cancel = new_cancel_token();
        // Cancelled before the call starts, so the outcome does not depend on timing. The error is
        // recognised by its kind, not its text.
        set_cancelled(cancelled.cancel);
        auto refused = apply_archive_edit(path, path, std::move(request), cancelled, false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, WriterErrorKind::Cancelled);
    }
    EXPECT_EQ(testing::read_file_bytes(path), before);
    EXPECT_FALSE(dir.has_temporary());
}

TEST_F(EditGeneration, CompactRewritesWithGenerationZeroInBothSlots) {
    EditRequest request;
    // No other snapshot depends on the update, so it can go alone; its patch.bin leaves dead bytes
    // behind for the compaction to drop.
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Update)->identity);
    ASSERT_TRUE(remove_snapshots(path, std::move(request), options, false));
    // Measured after the removal, since the in-place edit keeps the dead bytes inside the file and
    // only the rewrite makes it shorter.
    const uint64_t edited_size = std::filesystem::file_size(path);

    auto outcome = compact_archive(path, options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_FALSE(outcome->in_place);
    // This flag is for rewrites that the threshold sets off; a compaction asked for directly
    // leaves it false.
    EXPECT_FALSE(outcome->auto_compacted);
    EXPECT_LT(std::filesystem::file_size(path), edited_size);
    const Bytes bytes = testing::read_file_bytes(path);
    // The two header slots are the first two pages of 4096 bytes, so this compares slot 0 with
    // slot 1.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, bytes.begin() + 4096));
    const Opened after = open_path(path);
    EXPECT_EQ(after.index.generation, 0u);
    EXPECT_EQ(after.index.snapshots.size(), 3u);
    ASSERT_TRUE(after.verify().has_value());
    EXPECT_FALSE(dir.has_temporary());

    // A later in-place edit commits generation 1 into slot 1.
    std::vector<MetadataEdit> edits(1);
    edits[0].application_id = kAppB;
    edits[0].publisher = "Publisher B";
    ASSERT_TRUE(set_archive_metadata(path, std::move(edits), options, false));
    const Opened again = open_path(path);
    EXPECT_EQ(again.index.generation, 1u);
    EXPECT_EQ(again.index.committed_slot, 1u);
    // edit_input sets no publisher for application B, so this value can have come only from the
    // edit.
    EXPECT_EQ(again.snapshot(SnapshotType::Base, kAppB)->metadata->publisher, "Publisher B");
}

TEST_F(EditGeneration, RawCompactionStoresEveryBlockRawWithTheSameChecks) {
    const Opened before = open_path(path);
    // A multiset, because a rewrite may put the blocks in another order and two blocks may have
    // equal checks. Sorting ignores the first, and keeping duplicates makes the counts matter.
    std::multiset<std::vector<uint32_t>> crcs_before;
    bool had_zstd = false;
    for (const StoredBlockRecord& b : before.index.blocks) {
        // The checks must come out the same after the codec changes, so they have to describe a
        // block's decoded bytes and not its stored form.
        crcs_before.insert(b.integrity_crcs);
        had_zstd |= b.codec == BlockCodec::Zstandard;
    }
    // If no block were compressed to begin with, finding only raw blocks afterwards would prove
    // nothing.
    ASSERT_TRUE(had_zstd);
    options.compress = 0;
    auto outcome = compact_archive(path, options, true);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // The last argument of the call is true here, and the result then reports bytes verified in
    // the new archive.
    EXPECT_GT(outcome->result_verification.verified_bytes, 0u);
    const Opened after = open_path(path);
    std::multiset<std::vector<uint32_t>> crcs_after;
    for (const StoredBlockRecord& b : after.index.blocks) {
        EXPECT_EQ(b.codec, BlockCodec::Raw);
        crcs_after.insert(b.integrity_crcs);
    }
    EXPECT_EQ(crcs_after, crcs_before);
    ASSERT_TRUE(after.verify().has_value());
}

TEST_F(EditGeneration, AnotherDestinationIsARewriteThatLeavesTheSourceAlone) {
    const Bytes before = testing::read_file_bytes(path);
    const std::string copy = dir.file("copy.tq");
    EditRequest request;
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Dlc)->identity);
    auto outcome = apply_archive_edit(path, copy, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_FALSE(outcome->in_place);
    EXPECT_EQ(testing::read_file_bytes(path), before);
    const Opened result = open_path(copy);
    EXPECT_EQ(result.index.snapshots.size(), 3u);
    // The source had a single DLC, so after its removal the lookup finds none, and three of the
    // four snapshots are left.
    EXPECT_EQ(result.snapshot(SnapshotType::Dlc), nullptr);
    ASSERT_TRUE(result.verify().has_value());

    // An empty request is enough for these two cases: the destination path alone is the reason for
    // the refusal.
    auto missing_parent =
        apply_archive_edit(path, dir.file("no/such/dir/x.tq"), EditRequest{}, options, false);
    ASSERT_FALSE(missing_parent.has_value());
    EXPECT_EQ(missing_parent.error().message, "destination parent directory does not exist");
    // A path that ends in a slash names a directory and has no file name part.
    auto no_name = apply_archive_edit(path, dir.path() + "/", EditRequest{}, options, false);
    ASSERT_FALSE(no_name.has_value());
    EXPECT_EQ(no_name.error().message, "source and destination must name files");
    EXPECT_FALSE(dir.has_temporary());
}

TEST_F(EditGeneration, AnotherFormOfTheSamePathIsInPlace) {
    // The same file spelled relative to the working directory. The two arguments differ as
    // strings, so the edit has to compare the files they name to see that it works in place.
    const std::string relative =
        std::filesystem::relative(path, std::filesystem::current_path()).string();
    EditRequest request;
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Dlc)->identity);
    auto outcome = apply_archive_edit(relative, path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->in_place);
}

TEST(AutomaticRewrite, DeadShareAgainstTheThreshold) {
    auto blocks_of = [](std::vector<std::pair<uint32_t, uint8_t>> list) {
        std::vector<StoredBlockRecord> blocks;
        for (auto [stored, source] : list) {
            StoredBlockRecord b;
            b.stored_size = stored;
            // Index 0 marks blocks that the archive already holds; the 1 and 2 used further down
            // mark new ones, which count as live bytes and not as dead ones.
            b.payload.source_index = source;
            blocks.push_back(b);
        }
        return blocks;
    };
    // Of 1,000,000 bytes, 700,000 are live, so the dead share is a little under 30 percent and
    // passes 25. With 760,000 live it is at most 24 percent and does not.
    EXPECT_TRUE(choose_automatic_rewrite(blocks_of({{700000, 0}}), 1000000, 0, 25));
    EXPECT_FALSE(choose_automatic_rewrite(blocks_of({{760000, 0}}), 1000000, 0, 25));
    // The same blocks as in the first case, but a threshold of 0 switches the automatic rewrite
    // off.
    EXPECT_FALSE(choose_automatic_rewrite(blocks_of({{700000, 0}}), 1000000, 0, 0));
    // New blocks whose stored sizes plus 15 add up to 200,000.
    EXPECT_FALSE(
        choose_automatic_rewrite(blocks_of({{700000, 0}, {99985, 1}, {99985, 2}}), 1000000, 0, 25));
    // The larger of the two claimed ends counts.
    EXPECT_TRUE(choose_automatic_rewrite(blocks_of({}), 10, 9000, 8));
    // With no blocks at all, the end of 9000 less the two header pages of 4096 bytes leaves 808
    // dead bytes, about 8.98 percent: enough for a threshold of 8, not for 9.
    EXPECT_FALSE(choose_automatic_rewrite(blocks_of({}), 10, 9000, 9));
}

TEST_F(EditGeneration, AutomaticThresholdTurnsAnEditIntoARewrite) {
    // One percent is little enough for the dead bytes of the removed update, with its 700 KiB
    // patch.bin, to go past it.
    options.compaction_threshold = 1;
    EditRequest request;
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Update)->identity);
    auto outcome = remove_snapshots(path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->auto_compacted);
    EXPECT_FALSE(outcome->in_place);
    // A rewrite starts again at generation 0; an edit in place would have left generation 1.
    EXPECT_EQ(open_path(path).index.generation, 0u);
}

TEST_F(EditGeneration, KeptRecipesFollowTheFilesTheyRead) {
    const Opened before = open_path(path);
    // Points into before.index and is used again at the end of the test, so before must stay alive
    // until then.
    const SnapshotRow* update = before.snapshot(SnapshotType::Update);
    // patch.bin belongs to the update alone.
    const Bytes patch = random_bytes(700 * 1024, 41);
    RecipeSegment segment;
    // A single segment that takes the whole of patch.bin from the archive, so the rebuilt output
    // is that file and has the same SHA-256, which is passed again as the digest of the result.
    segment.kind = RecipeSegmentKind::ArchiveFile;
    segment.length = patch.size();
    segment.file_sha256 = sha256(patch);
    auto recipe = encode_rebuild_recipe("update.nsp", std::span(&segment, 1), sha256(patch), {});
    ASSERT_TRUE(recipe.has_value()) << recipe.error().message;

    // An application id that the archive does not have, with a recipe that is otherwise good, so
    // only the application can be the reason for the refusal.
    std::vector<KeptRecipe> missing_app{{0x0100000000009000ull, Platform::Switch1, *recipe}};
    auto refused = keep_recipes_edit(path, missing_app, options, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              "a rebuild recipe names an application absent from the archive");
    RecipeSegment other = segment;
    // One flipped bit gives a digest that matches no stored file. Encoding is not given the
    // archive and cannot notice; the edit has to look the file up.
    other.file_sha256[0] ^= 1;
    auto unknown_file = encode_rebuild_recipe("x", std::span(&other, 1), sha256(patch), {});
    auto refused_file =
        keep_recipes_edit(path, {{kAppA, Platform::Switch1, *unknown_file}}, options, false);
    ASSERT_FALSE(refused_file.has_value());
    EXPECT_EQ(refused_file.error().message,
              "a rebuild recipe needs a file that is not in the archive");

    ASSERT_TRUE(keep_recipes_edit(path, {{kAppA, Platform::Switch1, *recipe}}, options, false));
    // Exactly one recipe also shows that the two refused calls before it left nothing in the
    // archive.
    EXPECT_EQ(open_path(path).application(kAppA)->rebuild_recipes.size(), 1u);

    EditRequest request;
    // patch.bin goes with its only owner. The recipe that reads it must then be dropped with it,
    // and must not make the removal fail.
    request.remove.push_back(update->identity);
    ASSERT_TRUE(remove_snapshots(path, std::move(request), options, false));
    EXPECT_TRUE(open_path(path).application(kAppA)->rebuild_recipes.empty());
}

TEST_F(EditGeneration, ReclaimingPunchesTheFreedClustersOnly) {
    const uint64_t length = std::filesystem::file_size(path);
    EditRequest request;
    request.remove.push_back(open_path(path).snapshot(SnapshotType::Update)->identity);
    auto outcome = remove_snapshots(path, std::move(request), options, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_GT(outcome->reclaimed_bytes, 0u);
    // Punching frees clusters inside the file without shortening it, so the length still equals
    // archive_size. It is even greater than before the edit, as the new generation is written in
    // addition to what was there.
    EXPECT_EQ(std::filesystem::file_size(path), outcome->archive_size);
    EXPECT_GT(outcome->archive_size, length);
    const Opened after = open_path(path);
    // Reads the remaining contents again, which would fail if a punched cluster had held bytes
    // still in use.
    ASSERT_TRUE(after.verify().has_value());
}

TEST(ReclaimGaps, WholeClustersBetweenUsedRanges) {
    uint64_t cursor = 8192;
    // The free bytes run from 8192 to 70000. The first cluster border in them is 65536 and the
    // next, 131072, is past the end, so no whole cluster fits. The cursor still moves on to 80000,
    // the end of the used range.
    EXPECT_EQ(reclaimable_gap(cursor, kReclaimCluster, {70000, 80000}), std::nullopt);
    EXPECT_EQ(cursor, 80000u);
    // Free from 80000 to 300000: the start is rounded up to 131072 and the end down to 262144,
    // which leaves two clusters of 65536 bytes.
    EXPECT_EQ(reclaimable_gap(cursor, kReclaimCluster, {300000, 300016}),
              (ReclaimGap{131072, 262144 - 131072}));
    // Bytes below 65536 are never part of a gap.
    const auto gaps = reclaimable_gaps({{8192, 9000}}, 200000);
    ASSERT_EQ(gaps.size(), 1u);
    // The free bytes from 9000 to 200000 shrink to 65536 and 196608, a length of 131072. The
    // second value of a gap is its length, not its end.
    EXPECT_EQ(gaps[0], (ReclaimGap{65536, 131072}));
    // Between 60000 and 70000 both ends round to 65536, and between 130000 and 131072 both round
    // to 131072, so each gap is empty and is left out.
    EXPECT_TRUE(reclaimable_gaps({{8192, 60000}, {70000, 130000}}, 131072).empty());
}

TEST_F(EditGeneration, MirroringMakesBothSlotsEqual) {
    const Bytes fresh = testing::read_file_bytes(path);
    // A newly written archive has equal slots already, so mirroring must not change a byte of it.
    ASSERT_TRUE(mirror_committed_header(path, options));
    EXPECT_EQ(testing::read_file_bytes(path), fresh);

    std::vector<MetadataEdit> edits(1);
    edits[0].application_id = kAppB;
    edits[0].title = "Mirrored";
    ASSERT_TRUE(set_archive_metadata(path, std::move(edits), options, false));
    Bytes bytes = testing::read_file_bytes(path);
    // The edit wrote generation 1 into one slot only and left the other with generation 0, which
    // gives the next call something to copy.
    EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 4096, bytes.begin() + 4096));
    ASSERT_TRUE(mirror_committed_header(path, options));
    bytes = testing::read_file_bytes(path);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4096, bytes.begin() + 4096));
    // Mirroring copies the committed header as it is and does not count as a new generation.
    EXPECT_EQ(open_path(path).index.generation, 1u);
}

TEST_F(EditGeneration, ReadBackFailureLeavesTheHeaderUnwritten) {
    Opened opened = open_path(path);
    // Damage the first block's payload, then offer it as an appended block.
    Bytes bytes = testing::read_file_bytes(path);
    // The record comes from the index read before the damage, so its checks still describe the
    // good bytes and the read-back must disagree with them.
    const StoredBlockRecord block = opened.index.blocks[0];
    // Half the stored size lies inside the payload, away from the headers and the index, and XOR
    // with 0xFF is sure to change the byte.
    bytes[block.payload.offset + block.stored_size / 2] ^= 0xFF;
    testing::write_file_bytes(path, bytes);
    auto writable = File::open(path, OpenMode::ReadWrite);
    ASSERT_TRUE(writable.has_value());
    CommitRequest request;
    request.archive_path = path;
    // A filler pattern that would show up in the comparison at the end if the header were written
    // in spite of the failed read-back.
    request.header.fill(0x11);
    request.commit_slot = 1;
    request.generation = 1;
    bool restored = false;
    // The list {0} names the damaged block as one appended by this generation, which is what gets
    // it read back.
    auto committed =
        commit_generation(*writable, request, opened.index.blocks, {0}, options, restored);
    ASSERT_FALSE(committed.has_value());
    // Set although the header was never reached: it tells the caller that the file is as it was
    // before the commit.
    EXPECT_TRUE(restored);
    EXPECT_EQ(committed.error().kind, WriterErrorKind::Integrity);
    // Compared with the damaged bytes, as the commit does not repair the payload; it only must not
    // add changes of its own.
    EXPECT_EQ(testing::read_file_bytes(path), bytes);
}

// A committed header that does not reopen as the new generation is taken back:
// the commit slot gets its previous page again and the file is as it was. (The
// writer keeps nothing that the reader refuses, so the header itself is the
// fault here: slot 0's page offered as generation 1.)
TEST_F(EditGeneration, ANewGenerationThatFailsToReopenIsRolledBack) {
    const Bytes before = testing::read_file_bytes(path);
    Opened opened = open_path(path);
    auto writable = File::open(path, OpenMode::ReadWrite);
    ASSERT_TRUE(writable.has_value());
    CommitRequest request;
    request.archive_path = path;
    // A well-formed header that still says generation 0, so what fails is the check that
    // generation 1 was selected, not the parsing of the page.
    std::copy_n(before.begin(), kHeaderSlotSize, request.header.begin());
    request.commit_slot = 1;
    request.generation = 1;
    // The second page of the file, which is slot 1, the slot named in commit_slot. The two must
    // belong together, or the roll-back would put another slot's page there.
    request.previous_page.assign(before.begin() + kHeaderPageSize,
                                 before.begin() + 2 * kHeaderPageSize);
    bool restored = false;
    // With no appended blocks in the list there is nothing to read back, so the commit gets as far
    // as writing the header and opening the archive again.
    auto committed =
        commit_generation(*writable, request, opened.index.blocks, {}, options, restored);
    ASSERT_FALSE(committed.has_value());
    EXPECT_TRUE(restored);
    EXPECT_EQ(committed.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(committed.error().message, "committed generation was not selected");
    EXPECT_TRUE(testing::read_file_bytes(path) == before);
    EXPECT_EQ(open_path(path).index.generation, 0u);
    EXPECT_FALSE(dir.has_temporary());
}

}  // namespace
}  // namespace ordwick
