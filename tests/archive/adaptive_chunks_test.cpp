// Adaptive chunk selection: candidates, ranking, the greedy budget rule and the
// fallback marks, and the chunk sizes file streaming then uses.
#include "archive/adaptive_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "archive/input_plan.h"
#include "input_tree_fixtures.h"

namespace ordwick {
namespace {

using testing::dir;
using testing::sized_file;
using testing::tree_of;
using u128 = unsigned __int128;

// Checks which files with a read profile get 64 KiB blocks within a budget and which are marked to
// fall back. Some tests collect candidates from a bare tree; others build applications, plan them,
// run select_adaptive_chunks and read the marks left on the files. Planning has to come before
// selection there, because selection takes the totals that planning gathers. Planning also sorts
// the entries, so indexes into a planned tree follow name order. The ranking tests call the
// comparison directly with invented benefits and costs.
InputEntry profiled(std::string name, uint64_t size, uint64_t reads, uint64_t groups) {
    InputEntry e = sized_file(std::move(name), size);
    e.file().read_profile = ReadProfile{0, reads, groups, 0, 4096, 0};
    return e;
}

// The 256 KiB chunk size is what the expected costs and benefits below rest on: they compare 64
// KiB blocks with 256 KiB ones.
WriterOptions adaptive_options() {
    WriterOptions options = default_writer_options();
    options.adaptive = 1;
    options.chunk_size = 262144;
    return options;
}

// Each tree becomes a snapshot of its own, in the order given.
ApplicationInput application_with(std::vector<InputTree> trees) {
    ApplicationInput app;
    for (InputTree& tree : trees) {
        SnapshotInput snapshot;
        snapshot.tree = std::move(tree);
        app.snapshots.push_back(std::move(snapshot));
    }
    return app;
}

// Plans the trees in place and sums them into one PlanTotals. A planning failure is recorded
// without ending the test, so the totals still come back.
PlanTotals plan_all(std::vector<ApplicationInput>& apps, const WriterOptions& options) {
    PlanTotals totals;
    for (auto& app : apps) {
        for (auto& snapshot : app.snapshots)
            EXPECT_TRUE(plan_input_tree(snapshot.tree, 0, options, totals));
    }
    return totals;
}

TEST(AdaptiveChunks, CandidateCostAndBenefit) {
    WriterOptions options = adaptive_options();
    WriterMemory memory = WriterMemory::for_options(options);
    AdaptiveCandidates candidates;
    InputTree tree = tree_of(profiled("f", 1048576, 20000, 100),
                             profiled("small", 65536, 20000, 100), sized_file("plain", 1048576));
    ASSERT_TRUE(collect_adaptive_candidates(tree, options, memory, candidates));
    ASSERT_EQ(candidates.size(), 1u);  // a file of 64 KiB is one block either way
    const AdaptiveCandidate& c = candidates.begin()->second;
    // 1 MiB is 16 blocks of 64 KiB or 4 of 256 KiB; the 12 extra blocks come to 96 each.
    EXPECT_EQ(c.cost, 1152u);
    // A block shrinks by 196608 bytes, and 20000 reads profit from it: 3932160000. The cast keeps
    // the product in 128 bits.
    EXPECT_TRUE(c.benefit == static_cast<u128>(262144 - 65536) * 20000);
    EXPECT_EQ(candidates.begin()->first[0], 0);
    // The key holds the file size as eight little-endian bytes from offset 33, so files of
    // different sizes have different keys.
    EXPECT_EQ(load_u64le(candidates.begin()->first.data() + 33), 1048576u);
}

TEST(AdaptiveChunks, BudgetPassesOverExpensiveCandidates) {
    WriterOptions options = adaptive_options();
    // Lies between the two costs: 960 fits and 1152 does not.
    options.adaptive_budget = 1000;
    std::vector<ApplicationInput> apps;
    InputTree tree;
    tree.push_back(profiled("costly", 1048576, 20000, 100));  // cost 1152
    // 14 blocks of 64 KiB against 4 of 256 KiB, the last one partial: 10 extra at 96 are 960.
    // Benefit per cost is 2048000 here and about 3413333 for the costly file, which is therefore
    // considered first.
    tree.push_back(profiled("cheap", 14 * 65536, 10000, 1));  // cost 960, lower rank
    tree.push_back(sized_file("plain", 1048576));
    std::vector<InputTree> trees;
    trees.push_back(std::move(tree));
    apps.push_back(application_with(std::move(trees)));
    PlanTotals totals = plan_all(apps, options);
    WriterMemory memory = WriterMemory::for_options(options);
    ASSERT_TRUE(select_adaptive_chunks(apps, totals, options, memory));
    const InputTree& marked =
        apps[0].snapshots[0].tree;  // sorted by the plan: cheap, costly, plain
    EXPECT_EQ(marked[0].name, "cheap");
    EXPECT_EQ(marked[0].file().adaptive_fallback, 0);
    // The costly file ranks first but exceeds the budget. It gets the mark, and selection goes on
    // to the cheap one instead of stopping.
    EXPECT_EQ(marked[1].file().adaptive_fallback, 1);
    // Without a profile the file is no candidate, so it is not marked either.
    EXPECT_EQ(marked[2].file().adaptive_fallback, 0);
    // The account still holds 352 for each level of depth and 384 for each candidate, including
    // the one that did not fit.
    EXPECT_EQ(memory.current, 352 * totals.max_depth + 2 * 384);
}

TEST(AdaptiveChunks, EqualContentAtOnePathSharesOneCandidate) {
    WriterOptions options = adaptive_options();
    WriterMemory memory = WriterMemory::for_options(options);
    AdaptiveCandidates candidates;
    InputTree first = tree_of(dir("d", profiled("f", 1048576, 20000, 100)));
    // Only the read count differs from the first tree; it is not part of the key.
    InputTree second = tree_of(dir("d", profiled("f", 1048576, 30000, 100)));
    InputTree elsewhere = tree_of(dir("e", profiled("f", 1048576, 30000, 100)));
    ASSERT_TRUE(collect_adaptive_candidates(first, options, memory, candidates));
    ASSERT_TRUE(collect_adaptive_candidates(second, options, memory, candidates));
    ASSERT_EQ(candidates.size(), 1u);
    // Both files would be cut into smaller blocks, so the costs add up: 2 x 1152.
    EXPECT_EQ(candidates.begin()->second.cost, 2304u);
    // The reads add up as well: 20000 + 30000.
    EXPECT_TRUE(candidates.begin()->second.benefit == static_cast<u128>(196608) * 50000);
    // The same file under another directory gets another key, so it is ranked by itself.
    ASSERT_TRUE(collect_adaptive_candidates(elsewhere, options, memory, candidates));
    EXPECT_EQ(candidates.size(), 2u);
}

TEST(AdaptiveChunks, RankingTiesGoToTheKey) {
    AdaptiveKey plain{};
    AdaptiveKey captured{};
    captured[0] = 1;
    AdaptiveCandidate a{1000, 10};
    AdaptiveCandidate b{2000, 20};  // the same benefit per cost
    // Both give 100 per unit of cost, so the smaller key goes first: byte 0 is 0 against 1.
    EXPECT_TRUE(rank_adaptive_candidates(plain, a, captured, b));
    EXPECT_FALSE(rank_adaptive_candidates(captured, b, plain, a));
    AdaptiveCandidate better{3000, 20};
    // 3000 / 20 is 150 against 100; the key does not matter once the ratios differ.
    EXPECT_TRUE(rank_adaptive_candidates(captured, better, plain, a));
}

TEST(AdaptiveChunks, RankingIsTransitiveWhereProductsPass128Bits) {
    // Saturated at 2^128 - 1, x ties y and y ties z (each then ordered by key)
    // while z beats x: a cycle. Compared exactly, z, y, x by benefit per cost.
    const u128 s = u128{1} << 120;
    std::vector<std::pair<AdaptiveKey, AdaptiveCandidate>> items(3);
    // In units of s the ratios are 22, about 27.1 and about 56.3. Saturation would set in at 256:
    // 66 x 9 and 244 x 3 both pass it and tie, as do 244 x 3 and 169 x 9, while 66 x 3 = 198 stays
    // below 169 x 3 = 507.
    items[0].second = AdaptiveCandidate{66 * s, 3};
    items[1].second = AdaptiveCandidate{244 * s, 9};
    items[2].second = AdaptiveCandidate{169 * s, 3};
    for (int i = 0; i < 3; ++i)
        items[i].first[1] = static_cast<uint8_t>(i);
    auto less = [](const auto& a, const auto& b) {
        return rank_adaptive_candidates(a.first, a.second, b.first, b.second);
    };
    // Covers every pair and triple: no item precedes itself, exactly one of two items goes first,
    // and the order carries over. std::sort has undefined behaviour with a comparison that breaks
    // these rules.
    for (const auto& a : items) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : items) {
            if (&a != &b) {
                EXPECT_NE(less(a, b), less(b, a));
            }
            for (const auto& c : items) {
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
            }
        }
    }
    std::sort(items.begin(), items.end(), less);
    EXPECT_EQ(items[0].first[1], 2);
    EXPECT_EQ(items[1].first[1], 1);
    EXPECT_EQ(items[2].first[1], 0);

    // Products above 2^128 that differ only in their top word still order.
    AdaptiveKey k1{}, k2{};
    // Makes k2 the later key, so a comparison that took the two candidates for equal would put
    // huge first and fail the check.
    k2[1] = 1;
    AdaptiveCandidate huge{~u128{0}, UINT64_MAX};
    // Same benefit at a cost lower by one, so it has to rank first.
    AdaptiveCandidate bigger{~u128{0}, UINT64_MAX - 1};
    EXPECT_TRUE(rank_adaptive_candidates(k2, bigger, k1, huge));
}

TEST(AdaptiveChunks, WithoutProfilesNothingIsMarkedAndChunksStayAtMost256KiB) {
    WriterOptions options = adaptive_options();
    // Above 256 KiB on purpose, to show the cap that adaptive mode puts on the chunk size.
    options.chunk_size = 1048576;
    std::vector<InputTree> trees;
    trees.push_back(tree_of(sized_file("f", 4 * 1048576)));
    std::vector<ApplicationInput> apps;
    apps.push_back(application_with(std::move(trees)));
    PlanTotals totals = plan_all(apps, options);
    WriterMemory memory = WriterMemory::for_options(options);
    ASSERT_TRUE(select_adaptive_chunks(apps, totals, options, memory));
    const FileInput& file = apps[0].snapshots[0].tree[0].file();
    EXPECT_EQ(file.adaptive_fallback, 0);
    // The file is unmarked, yet it does not get the configured 1 MiB.
    EXPECT_EQ(adaptive_chunk_size(file, options), 262144u);
}

TEST(AdaptiveChunks, FlagOffDoesNothing) {
    WriterOptions options = default_writer_options();
    // With no budget at all, a selection that ran would have to mark the profiled file. The mark
    // staying 0 shows that it did not run.
    options.adaptive_budget = 0;
    std::vector<InputTree> trees;
    trees.push_back(tree_of(profiled("f", 1048576, 20000, 100)));
    std::vector<ApplicationInput> apps;
    apps.push_back(application_with(std::move(trees)));
    WriterMemory memory = WriterMemory::for_options(options);
    // Empty totals will do, since nothing was planned and selection is expected to return early.
    ASSERT_TRUE(select_adaptive_chunks(apps, PlanTotals{}, options, memory));
    EXPECT_EQ(apps[0].snapshots[0].tree[0].file().adaptive_fallback, 0);
    // Not even the working memory of the selection is charged.
    EXPECT_EQ(memory.current, 0u);
}

}  // namespace
}  // namespace ordwick
