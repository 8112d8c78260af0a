// Planning of input trees against the writer limits, adaptive chunk sizes and
// the captured-profile checks.
#include "archive/input_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "input_tree_fixtures.h"

namespace ordwick {
namespace {

using testing::dir;
using testing::nested_tree;
using testing::sized_file;
using testing::tree_of;

// Builds on sized_file and attaches the profile afterwards, so the declared size and the extent in
// the profile can be set to disagree.
InputEntry file_with_profile(std::string name, uint64_t size, ReadProfile profile) {
    InputEntry entry = sized_file(std::move(name), size);
    entry.file().read_profile = profile;
    return entry;
}

// One row of the limits table. The tree is a factory because planning takes a mutable tree and
// reorders it, so each row builds its own. When error is null, kind is not compared and its value
// has no effect.
struct PlanCase {
    const char* what;
    std::function<InputTree()> tree;
    std::function<void(WriterOptions&)> adjust;
    const char* error;  // nullptr: the plan passes
    WriterErrorKind kind;
};

constexpr auto kInvalid = WriterErrorKind::InvalidInput;
constexpr auto kLimit = WriterErrorKind::ResourceLimit;
// Every name rule reports this same text, so a row expecting it proves that the name was refused
// but not which rule refused it.
const char* const kBadName = "path component is empty, too long, or contains a forbidden value";

void no_change(WriterOptions&) {}

// Most limits are tested as a pair, at the limit and one step past it, so an off-by-one change in
// a comparison breaks a row.
TEST(PlanInputTree, LimitsTable) {
    // Some rows rest on counting. A limit of one directory fails with a single "a" because the
    // root counts as well. The entry row holds a, x and b, three against a limit of two. For block
    // counts, 0xFFFFFFFF * 65536 bytes fill exactly 2^32 - 1 blocks, and one byte more needs
    // another block, which is one too many.
    const std::vector<PlanCase> cases = {
        {"name of 4096 bytes", [] { return tree_of(sized_file(std::string(4096, 'n'), 1)); },
         no_change, nullptr, kInvalid},
        {"name of 4097 bytes", [] { return tree_of(sized_file(std::string(4097, 'n'), 1)); },
         no_change, kBadName, kInvalid},
        {"name at max_name_bytes", [] { return tree_of(sized_file("12345678", 1)); },
         [](WriterOptions& o) { o.max_name_bytes = 8; }, nullptr, kInvalid},
        {"name above max_name_bytes", [] { return tree_of(sized_file("123456789", 1)); },
         [](WriterOptions& o) { o.max_name_bytes = 8; }, kBadName, kInvalid},
        {"three full stops", [] { return tree_of(sized_file("...", 1)); }, no_change, nullptr,
         kInvalid},
        {"dot", [] { return tree_of(sized_file(".", 1)); }, no_change, kBadName, kInvalid},
        {"dot dot", [] { return tree_of(dir("..")); }, no_change, kBadName, kInvalid},
        {"empty name", [] { return tree_of(sized_file("", 1)); }, no_change, kBadName, kInvalid},
        {"backslash", [] { return tree_of(sized_file("a\\b", 1)); }, no_change, kBadName, kInvalid},
        {"slash", [] { return tree_of(sized_file("a/b", 1)); }, no_change, kBadName, kInvalid},
        {"zero byte", [] { return tree_of(sized_file(std::string("a\0b", 3), 1)); }, no_change,
         kBadName, kInvalid},
        {"not UTF-8", [] { return tree_of(sized_file("a\xff", 1)); }, no_change, kBadName,
         kInvalid},
        {"bad name deep down", [] { return tree_of(dir("x", dir("y", sized_file(".", 1)))); },
         no_change, kBadName, kInvalid},
        {"duplicate file and directory",
         [] { return tree_of(sized_file("b", 1), dir("a"), dir("b")); }, no_change,
         "duplicate name in one directory", kInvalid},
        {"case differs", [] { return tree_of(sized_file("b", 1), sized_file("B", 1)); }, no_change,
         nullptr, kInvalid},
        {"256 levels", [] { return nested_tree(256); }, no_change, nullptr, kInvalid},
        {"257 levels", [] { return nested_tree(257); }, no_change,
         "directory nesting exceeds 256 levels", kLimit},
        {"RAW file above archive size", [] { return tree_of(sized_file("f", 1001)); },
         [](WriterOptions& o) {
             // With compression off, 1001 bytes cannot fit in an archive of 1000. The next row
             // keeps compression on and passes with the same sizes.
             o.compress = 0;
             o.max_archive_size = 1000;
             // The file breaks this limit too, so the expected message also fixes the order: the
             // archive size check is reported before the logical size check.
             o.max_file_size = 10;
         },
         "RAW file cannot fit within configured archive size limit", kLimit},
        {"compressed file above archive size", [] { return tree_of(sized_file("f", 1001)); },
         [](WriterOptions& o) { o.max_archive_size = 1000; }, nullptr, kLimit},
        {"file above logical size limit", [] { return tree_of(sized_file("f", 11)); },
         [](WriterOptions& o) { o.max_file_size = 10; },
         "file exceeds configured logical size limit", kLimit},
        {"file of 2^63 bytes", [] { return tree_of(sized_file("f", uint64_t{1} << 63)); },
         no_change, "file exceeds configured logical size limit", kLimit},
        {"profile extent beyond size",
         [] {
             // The fourth value, 11, is the extent, one past the declared size of 10.
             return tree_of(file_with_profile("f", 10, ReadProfile{0, 1, 1, 11, 1, 0}));
         },
         no_change, "read profile exceeds the declared file extent", kInvalid},
        {"profile extent overflow flag",
         [] {
             // The extent of 5 fits within 10, so the final value of 1 is the sole reason for the
             // refusal.
             return tree_of(file_with_profile("f", 10, ReadProfile{0, 1, 1, 5, 1, 1}));
         },
         no_change, "read profile exceeds the declared file extent", kInvalid},
        {"profile extent at size",
         [] {
             // An extent equal to the size is allowed. The final value is 2 here, which shows that
             // not every nonzero value there is refused.
             return tree_of(file_with_profile("f", 10, ReadProfile{0, 1, 1, 10, 1, 2}));
         },
         no_change, nullptr, kInvalid},
        {"2^32 - 1 blocks", [] { return tree_of(sized_file("f", 0xFFFFFFFFull * 65536)); },
         [](WriterOptions& o) { o.chunk_size = 65536; }, nullptr, kLimit},
        {"2^32 blocks", [] { return tree_of(sized_file("f", 0xFFFFFFFFull * 65536 + 1)); },
         [](WriterOptions& o) { o.chunk_size = 65536; },
         "one file exceeds the TQ block-reference count limit", kLimit},
        {"files at limit", [] { return tree_of(sized_file("a", 1), sized_file("b", 1)); },
         [](WriterOptions& o) { o.max_files = 2; }, nullptr, kLimit},
        {"files above limit", [] { return tree_of(sized_file("a", 1), sized_file("b", 1)); },
         [](WriterOptions& o) { o.max_files = 1; },
         "input tree count exceeds configured writer limit", kLimit},
        {"directories above limit", [] { return tree_of(dir("a")); },
         [](WriterOptions& o) { o.max_directories = 1; },
         "input tree count exceeds configured writer limit", kLimit},
        {"entries above limit",
         [] { return tree_of(dir("a", sized_file("x", 0)), sized_file("b", 0)); },
         [](WriterOptions& o) { o.max_entries = 2; },
         "input tree count exceeds configured writer limit", kLimit},
        {"cancelled", [] { return tree_of(sized_file("a", 1)); },
         [](WriterOptions& o) { set_cancelled(o.cancel); }, "archive write cancelled",
         WriterErrorKind::Cancelled},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        WriterOptions options = default_writer_options();
        c.adjust(options);
        InputTree tree = c.tree();
        // Planning adds to the totals it is given, so each row needs a fresh object or the counts
        // of earlier rows would use up its limits.
        PlanTotals totals;
        Status status = plan_input_tree(tree, 0, options, totals);
        if (c.error == nullptr) {
            // The streamed message is evaluated only if the expectation fails, so error() is not
            // called on a successful status.
            EXPECT_TRUE(status.has_value()) << status.error().message;
        } else {
            // An ASSERT returns from the whole test, so a row that passes unexpectedly also stops
            // the rows after it. The trace text names the row.
            ASSERT_FALSE(status.has_value());
            EXPECT_EQ(status.error().message, c.error);
            EXPECT_EQ(status.error().kind, c.kind);
        }
    }
}

// The names are given out of order and one file is an alias, so a single plan covers counting, the
// special treatment of shared content and the reordering.
TEST(PlanInputTree, TotalsAndSorting) {
    InputTree tree = tree_of(sized_file("zz", 5), dir("d", sized_file("e", 0)), sized_file("a", 7));
    auto slot = new_shared_file_slot();
    // The alias declares 7 bytes but contributes none: the input total is 5 + 0 + 7 = 12 from zz,
    // e and a. It still counts as a file and as an entry.
    InputEntry alias = sized_file("alias", 7);
    alias.file().shared_slot = SharedSlotRole::alias(slot);
    tree.push_back(std::move(alias));

    WriterOptions options = default_writer_options();
    PlanTotals totals;
    ASSERT_TRUE(plan_input_tree(tree, 0, options, totals).has_value());
    EXPECT_EQ(totals.files, 4u);
    // The root and d. The root is not an entry, though, so entries come to five: zz, d, e, a and
    // alias.
    EXPECT_EQ(totals.directories, 2u);
    EXPECT_EQ(totals.entries, 5u);
    EXPECT_EQ(totals.input_bytes, 12u);  // the alias adds nothing
    // The sum of the name lengths alone, in the order zz, d, e, alias, a, with no separators or
    // parent paths added.
    EXPECT_EQ(totals.path_pool_bytes, 2u + 1 + 1 + 5 + 1);
    // Per directory 64, per entry name + 64, per file 48 + 128 more.
    EXPECT_EQ(totals.memory_estimate, 2 * 64 + (10 + 5 * 64) + 4 * 176);
    // The root is the first level and d the second; the file inside d adds no level.
    EXPECT_EQ(totals.max_depth, 2u);
    EXPECT_EQ(totals.adaptive_index_estimate, 0u);

    std::vector<std::string> names;
    for (const InputEntry& e : tree)
        names.push_back(e.name);
    // Planning sorts the caller's tree in place. "a" comes before "alias" because a prefix sorts
    // first.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "alias", "d", "zz"}));
}

// Each tree would pass alone against a limit of two files. The second call fails because the
// totals already hold two, making three. Callers that plan several trees for one archive must
// therefore pass the same totals object.
TEST(PlanInputTree, TotalsAreSharedAcrossTrees) {
    WriterOptions options = default_writer_options();
    options.max_files = 2;
    PlanTotals totals;
    InputTree first = tree_of(sized_file("a", 1), sized_file("b", 1));
    InputTree second = tree_of(sized_file("c", 1));
    ASSERT_TRUE(plan_input_tree(first, 0, options, totals).has_value());
    Status status = plan_input_tree(second, 0, options, totals);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "input tree count exceeds configured writer limit");
}

// The slash is 0x2F and the digit zero 0x30, so "a/b" precedes "a0". The last name starts with
// byte 0xC3, which a signed char comparison would treat as negative and place before "z". Equal
// names must give false, since sorting needs a strict order.
TEST(PlanInputTree, NameOrderIsUnsignedBytesWithPrefixFirst) {
    EXPECT_TRUE(name_less("a", "a0"));
    EXPECT_TRUE(name_less("B", "a"));
    EXPECT_TRUE(name_less("a/b", "a0"));
    EXPECT_TRUE(name_less("z", "\xc3\xa9"));
    EXPECT_FALSE(name_less("a", "a"));
    EXPECT_TRUE(name_less("", "a"));
}

// A file drops to 65536 only if its profile meets every condition; otherwise the configured chunk
// is used, capped at 262144. With adaptive off, the configured value is returned unchanged even if
// the profile would qualify.
TEST(AdaptiveChunkSize, ProfileRules) {
    struct Case {
        uint8_t adaptive;
        uint32_t chunk;
        std::optional<ReadProfile> profile;
        uint32_t expected;
    };
    // In the profile rows the second value must be at least 100 times the third: 200 gives 20000
    // and passes against 20000, while 201 gives 20100 and fails. A second value of 9999 is too low
    // even with one group, and a fifth value of 65537 is just too large. In the last row, 64-bit
    // multiplication would wrap to 84 and wrongly pick the small chunk.
    const std::vector<Case> cases = {
        {0, 1048576, ReadProfile{0, 20000, 100, 0, 4096, 0}, 1048576},
        {1, 1048576, std::nullopt, 262144},
        {1, 65536, std::nullopt, 65536},
        {1, 262144, ReadProfile{0, 20000, 100, 0, 4096, 0}, 65536},
        {1, 262144, ReadProfile{0, 9999, 1, 0, 4096, 0}, 262144},
        {1, 262144, ReadProfile{0, 20000, 1, 0, 65537, 0}, 262144},
        {1, 262144, ReadProfile{0, 20000, 1, 0, 65536, 0}, 65536},
        {1, 262144, ReadProfile{0, 20000, 201, 0, 4096, 0}, 262144},
        {1, 262144, ReadProfile{0, 20000, 200, 0, 4096, 0}, 65536},
        // 100 x group_count taken exactly: no wrap-around to a small product.
        {1, 262144, ReadProfile{0, 20000, (UINT64_MAX / 100) + 1, 0, 4096, 0}, 262144},
    };
    for (const Case& c : cases) {
        WriterOptions options = default_writer_options();
        options.adaptive = c.adaptive;
        options.chunk_size = c.chunk;
        // The file input is built the same way for every row, so differing results come from the
        // profile and the two options alone.
        FileInput file = new_file_input(1, nullptr);
        file.read_profile = c.profile;
        EXPECT_EQ(adaptive_chunk_size(file, options), c.expected);
    }
}

// The profile is one that selects 65536. At that size 1048576 bytes make 16 blocks, against 4
// blocks at 262144, and the 12 extra blocks are charged 96 bytes each, giving 1152. The empty file
// adds nothing.
TEST(PlanInputTree, AdaptiveIndexEstimate) {
    WriterOptions options = default_writer_options();
    options.adaptive = 1;
    InputTree tree =
        tree_of(file_with_profile("f", 1048576, ReadProfile{0, 20000, 100, 0, 4096, 0}),
                sized_file("empty", 0));
    PlanTotals totals;
    ASSERT_TRUE(plan_input_tree(tree, 0, options, totals).has_value());
    EXPECT_EQ(totals.adaptive_index_estimate, (16u - 4u) * 96u);
}

// Produces a profile that agrees with scope_of_profiles, so a test can break one field at a time.
// Fields not set here keep their defaults, and BuildIds relies on the default build_id being equal
// to a zero digest.
CapturedProfile profile_at(std::string path, uint64_t size) {
    CapturedProfile p;
    p.platform = Platform::Switch1;
    p.application_id = 0x0100000000010000;
    p.program_id = 0x0100000000010000;
    p.snapshot_type = SnapshotType::Base;
    p.numeric_version = 0;
    p.path = std::move(path);
    p.logical_size = size;
    p.canonical_snapshot_identity.fill(7);
    return p;
}

// These values must stay in step with profile_at. If they drift apart, the matching test fails,
// and the mismatch rows may be refused for a reason other than the field they change.
CapturedScope scope_of_profiles() {
    CapturedScope scope;
    scope.platform = Platform::Switch1;
    scope.application_id = 0x0100000000010000;
    scope.program_id = 0x0100000000010000;
    scope.snapshot_type = SnapshotType::Base;
    return scope;
}

// The name and size of the entry are given separately from those in the profile, which lets the
// mismatch rows make them disagree.
InputEntry captured_file(std::string name, uint64_t size, CapturedProfile profile) {
    InputEntry entry = sized_file(std::move(name), size);
    entry.file().captured = std::make_shared<const CapturedProfile>(std::move(profile));
    return entry;
}

// The profile path is the full path from the root, "d/x", while the entry itself is named only
// "x". The file without a profile is accepted and does not prevent a result.
TEST(CapturedProfile, MatchingProfilesFillTheIdentity) {
    InputTree tree = tree_of(dir("d", captured_file("x", 3, profile_at("d/x", 3))),
                             captured_file("y", 0, profile_at("y", 0)), sized_file("plain", 1));
    // Starts empty and is filled by the check; the 7 seen below is the byte that profile_at writes
    // into the snapshot identity.
    std::optional<Digest> identity;
    ASSERT_TRUE(check_captured_profile(tree, scope_of_profiles(), identity).has_value());
    ASSERT_TRUE(identity);
    EXPECT_EQ((*identity)[0], 7);
}

// File "a" is correct in every row and only "d/x" is altered, so the check has to go past a good
// file and into a subdirectory to find the fault.
TEST(CapturedProfile, MismatchesTable) {
    struct Case {
        const char* what;
        std::function<void(CapturedProfile&)> change;
    };
    // An absent program_id does not act as a wildcard: it fails against a scope that has one. The
    // path row changes only the last component, so comparing directories would not be enough. The
    // identity row sets 8 where file "a" has 7, so files in one tree must agree with each other.
    const std::vector<Case> cases = {
        {"other name in same directory", [](CapturedProfile& p) { p.path = "d/z"; }},
        {"size", [](CapturedProfile& p) { p.logical_size = 4; }},
        {"platform", [](CapturedProfile& p) { p.platform = Platform::Switch2; }},
        {"application", [](CapturedProfile& p) { p.application_id += 1; }},
        {"program absent on one side", [](CapturedProfile& p) { p.program_id.reset(); }},
        {"type", [](CapturedProfile& p) { p.snapshot_type = SnapshotType::Update; }},
        {"version", [](CapturedProfile& p) { p.numeric_version = 1; }},
        {"content", [](CapturedProfile& p) { p.content_id[3] = 1; }},
        {"other identity", [](CapturedProfile& p) { p.canonical_snapshot_identity.fill(8); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so changes do not add up. It must be altered before it goes
        // into the tree, where the profile is held as const.
        CapturedProfile second = profile_at("d/x", 3);
        c.change(second);
        InputTree tree = tree_of(captured_file("a", 1, profile_at("a", 1)),
                                 dir("d", captured_file("x", 3, second)));
        std::optional<Digest> identity;
        Status status = check_captured_profile(tree, scope_of_profiles(), identity);
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error().message, "captured profile scope/path mismatch");
        EXPECT_EQ(status.error().kind, WriterErrorKind::InvalidInput);
    }
}

// Build IDs are checked by a separate call against one expected digest, and files without a
// profile are passed over.
TEST(CapturedProfile, BuildIds) {
    CapturedProfile zero = profile_at("a", 1);
    CapturedProfile other = profile_at("b", 1);
    other.build_id[0] = 1;
    // The file sits at "d/a" while its profile says "a". This still passes, so the Build ID check
    // does not compare paths; that is left to check_captured_profile.
    InputTree ok = tree_of(dir("d", captured_file("a", 1, zero)), sized_file("n", 1));
    EXPECT_TRUE(check_captured_build_ids(ok, Digest{}).has_value());
    InputTree bad = tree_of(dir("d", captured_file("b", 1, other)));
    Status status = check_captured_build_ids(bad, Digest{});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message, "captured profile Build ID mismatch");
    Digest expected{};
    expected[0] = 1;
    // The tree that was just refused is accepted once the expected digest has the same first byte,
    // which shows that the refusal came from the comparison and not from a nonzero ID as such.
    EXPECT_TRUE(check_captured_build_ids(bad, expected).has_value());
}

}  // namespace
}  // namespace ordwick
