// Run options: MiB counts, budgets sized from a measured tree, explicit budgets,
// display fallbacks, tuning values, and the tree measurement walk.
#include "cli/run_options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "cli/run_context.h"

namespace ordwick {
namespace {

// Checks how run options, a measured source tree and the thread's display fallback turn into
// import limits and writer options, and how the tree itself is measured. Applied starts from the
// defaults, and apply_run_options changes its two parts in place, so a test sees the defaults plus
// what the options ask for. The helper apply expects success and returns the result, while
// apply_failure returns just the error text. The tree walk is tested separately on a MemoryTree,
// which records the entry budget handed to each listing.
struct Applied {
    ImportLimits limits = default_import_limits();
    WriterOptions writer = default_writer_options();
};

// Each call starts from fresh defaults, so nothing carries over between two calls. A null
// `measured` means that no tree was measured.
Applied apply(const RunOptions& options, const SourceTreeSize* measured = nullptr) {
    Applied a;
    auto status = apply_run_options(measured, options, a.limits, a.writer);
    // The streamed part is evaluated just when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(status) << status.error().display();
    return a;
}

// Returns "" when the options are accepted, so comparing with "" is how the tests check a value
// right at a limit.
std::string apply_failure(const RunOptions& options) {
    Applied a;
    auto status = apply_run_options(nullptr, options, a.limits, a.writer);
    return status ? std::string() : status.error().display();
}

TEST(RunOptions, MibCounts) {
    EXPECT_EQ(parse_mib_option("0").value(), 0u);
    EXPECT_EQ(parse_mib_option("+5").value(), 5 * kMiB);
    // The largest count whose byte value fits: (2^44 - 1) * 2^20 is 2^64 - 2^20. One MiB more is
    // 2^64 and overflows in the multiplication, while the count after that does not even fit in 64
    // bits and gets a different message.
    EXPECT_EQ(parse_mib_option("17592186044415").value(), UINT64_MAX - kMiB + 1);
    EXPECT_EQ(parse_mib_option("17592186044416").error().display(), "budget overflow");
    EXPECT_EQ(parse_mib_option("18446744073709551616").error().display(),
              "number too large to fit in target type");
    EXPECT_EQ(parse_mib_option("5k").error().display(), "invalid digit found in string");
}

TEST(RunOptions, DefaultsPassValidation) {
    Applied a = apply(RunOptions{});
    EXPECT_EQ(a.limits, default_import_limits());
    EXPECT_TRUE(validate_writer_options(a.writer));
    EXPECT_FALSE(a.writer.display_fallback);
}

// 300,000 entries give 304,096 nodes, which is 4,096 to spare. 999,000 would pass 1,000,000 and is
// held there, and 10 entries keep 100,000. In each row the memory limit is 512 MiB plus twice the
// inventory budget: 512 + 2 * 96 = 704.
TEST(RunOptions, MeasuredBudgets) {
    struct Case {
        uint64_t entries;
        uint64_t estimate;
        uint64_t max_nodes;
        uint64_t inventory_bytes;
        uint64_t memory_limit;
    };
    const Case cases[] = {
        // The memory limit follows the inventory budget even when that stays at its default.
        {10, 2 * kMiB + 10 * 2600, 100'000, 64 * kMiB, 640 * kMiB},
        {999'000, 64 * kMiB, 1'000'000, 96 * kMiB, 704 * kMiB},
        // 300,000 entries with 50-byte paths: past 806.4 MiB the inventory budget is capped.
        {300'000, 2 * kMiB + 300'000ull * (6 * 50 + 2560), 304'096, kGiB, 2560 * kMiB},
    };
    for (const Case& c : cases) {
        SourceTreeSize measured;
        measured.entries = c.entries;
        measured.inventory_estimate = c.estimate;
        // If sizes were added to a budget, this value would overflow it or push it to its cap.
        measured.bytes = UINT64_MAX;  // file sizes play no part
        Applied a = apply(RunOptions{}, &measured);
        EXPECT_EQ(a.limits.max_nodes, c.max_nodes) << c.entries;
        EXPECT_EQ(a.limits.inventory_bytes, c.inventory_bytes) << c.entries;
        EXPECT_EQ(a.writer.memory_limit, c.memory_limit) << c.entries;
    }
}

TEST(RunOptions, ExplicitBudgetsWinOverTheMeasurement) {
    SourceTreeSize measured;
    measured.entries = 500'000;
    measured.inventory_estimate = 700 * kMiB;
    RunOptions options;
    // Despite its name the field holds bytes, the unit that parse_mib_option returns.
    options.inventory_mib = 32 * kMiB;
    Applied a = apply(options, &measured);
    EXPECT_EQ(a.limits.inventory_bytes, 32 * kMiB);
    EXPECT_EQ(a.writer.memory_limit,
              640 * kMiB);  // from the 64 MiB that stood before the explicit value
    // Only the inventory budget was given, so the node limit still follows the measurement:
    // 500,000 + 4,096.
    EXPECT_EQ(a.limits.max_nodes, 504'096u);

    // Far below the 100,000 that small trees get, so an explicit count is taken as it is and not
    // raised.
    options.max_nodes = 7;
    options.memory_mib = 100 * kMiB;
    options.temp_mib = 3 * kMiB;
    a = apply(options, &measured);
    EXPECT_EQ(a.limits.max_nodes, 7u);
    EXPECT_EQ(a.writer.memory_limit, 100 * kMiB);
    EXPECT_EQ(a.writer.temp_disk_budget, 3 * kMiB);
}

TEST(RunOptions, TuningValues) {
    RunOptions options;
    options.paranoid = true;
    options.no_compress = true;
    options.workers = 9;
    // Zero is a given value here and must not be taken for an option left out.
    options.level = 0;
    options.min_gain_bp = 17;
    options.compressed_chunk_kib = 128;
    Applied a = apply(options);
    EXPECT_EQ(a.limits.paranoid, 1);
    EXPECT_EQ(a.writer.compress, 0);
    EXPECT_EQ(a.writer.workers, 9);  // ranges are the writer's validation's
    EXPECT_EQ(a.writer.zstd_level, 0);
    EXPECT_EQ(a.writer.min_gain_bp, 17);
    EXPECT_EQ(a.writer.compressed_chunk_size, 131'072u);
    EXPECT_EQ(validate_writer_options(a.writer).error().message,
              "compression workers must be 0 (automatic) or 1 through 8");

    // 4,194,303 * 1024 is 4,294,966,272 and still fits in 32 bits. One KiB more is exactly 2^32
    // and is refused.
    options.compressed_chunk_kib = 4'194'303;
    EXPECT_EQ(apply_failure(options), "");
    options.compressed_chunk_kib = 4'194'304;
    EXPECT_EQ(apply_failure(options), "--compressed-chunk-kib is too large");

    // Fresh options, because the chunk size that has just failed would otherwise still be set.
    RunOptions limits;
    // A measured tree is held at 1,000,000 nodes, but an explicit count above that is an error and
    // is not lowered.
    limits.max_nodes = 1'000'001;
    EXPECT_EQ(apply_failure(limits), "unsupported import resource limits");
}

// Gives each test a directory of its own for icon files and removes it with its contents
// afterwards.
class FallbackIcon : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ordwick-icon-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& bytes) {
        // The stream is closed at the end of this statement, so the file is complete before its
        // path is handed to an option.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return (dir_ / name).string();
    }
    std::filesystem::path dir_;
};

TEST_F(FallbackIcon, TypesSizesAndTitle) {
    RunOptions options;
    options.fallback_title = "Title";
    Applied a = apply(options);
    ASSERT_TRUE(a.writer.display_fallback);
    EXPECT_EQ(a.writer.display_fallback->fallback_title, "Title");
    EXPECT_FALSE(a.writer.display_fallback->fallback_icon);
    EXPECT_FALSE(a.writer.display_fallback->application_id);
    EXPECT_EQ(a.writer.display_fallback->override_present, 0);

    // The 8 signature bytes are enough to be taken as PNG. With the 4 bytes of "rest" the stored
    // icon has 12 bytes, so the whole file is kept.
    options.fallback_icon = write("icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
    a = apply(options);
    ASSERT_TRUE(a.writer.display_fallback->fallback_icon);
    EXPECT_EQ(a.writer.display_fallback->fallback_icon->type, MediaType::Png);
    EXPECT_EQ(a.writer.display_fallback->fallback_icon->bytes->size(), 12u);

    RunOptions jpeg;
    jpeg.fallback_icon = write("icon.jpg", "\xff\xd8\xff");
    a = apply(jpeg);
    EXPECT_EQ(a.writer.display_fallback->fallback_icon->type, MediaType::Jpeg);
    EXPECT_FALSE(a.writer.display_fallback->fallback_title);

    RunOptions gif;
    gif.fallback_icon = write("icon.gif", "GIF89a");
    EXPECT_EQ(apply_failure(gif), "fallback icon must be PNG or JPEG");
    // The .png name does not help an empty file: the type comes from the leading bytes.
    gif.fallback_icon = write("empty.png", "");
    EXPECT_EQ(apply_failure(gif), "fallback icon must be PNG or JPEG");

    RunOptions large;
    // Three signature bytes plus 16 MiB - 3 make exactly 16 MiB, which is accepted. The next file
    // is one byte longer and is refused.
    large.fallback_icon = write("large.jpg", "\xff\xd8\xff" + std::string(16 * kMiB - 3, 'x'));
    EXPECT_EQ(apply_failure(large), "");
    large.fallback_icon = write("larger.jpg", "\xff\xd8\xff" + std::string(16 * kMiB - 2, 'x'));
    EXPECT_EQ(apply_failure(large), "fallback icon exceeds 16 MiB");

    RunOptions missing;
    missing.fallback_icon = (dir_ / "missing.png").string();
    EXPECT_EQ(apply_failure(missing), "No such file or directory (os error 2)");
}

TEST(RunOptions, ThreadFallbackIsCopiedUnlessOptionsGiveOne) {
    DisplayFallback thread_fallback;
    thread_fallback.fallback_publisher = "Publisher";
    RunContextGuard guard(nullptr, nullptr, thread_fallback);
    Applied a = apply(RunOptions{});
    ASSERT_TRUE(a.writer.display_fallback);
    EXPECT_EQ(a.writer.display_fallback->fallback_publisher, "Publisher");

    RunOptions options;
    // A single field given by the options is enough to replace the thread's fallback as a whole.
    options.fallback_title = "Title";
    a = apply(options);
    EXPECT_EQ(a.writer.display_fallback->fallback_title, "Title");
    EXPECT_FALSE(a.writer.display_fallback->fallback_publisher);  // not merged
}

// A tree held in memory: directory path to its entries.
class MemoryTree final : public SourceTreeLister {
  public:
    // The root has the key "" and deeper directories their full path, such as "b/c". Empty
    // directories need an entry too, because at() throws for an unknown path.
    std::map<std::string, std::vector<SourceTreeEntry>> dirs;
    std::vector<std::pair<std::string, uint64_t>> calls;

    Result<std::vector<SourceTreeEntry>> list(const std::string& dir, uint64_t budget) override {
        // Recorded before the size check, so a refused listing shows up as well.
        calls.emplace_back(dir, budget);
        const auto& entries = dirs.at(dir);
        // A directory that uses up the budget exactly is still accepted.
        if (entries.size() > budget)
            return std::unexpected(resource_limit_error("directory exceeds entry budget"));
        return entries;
    }
};

TEST(SourceTreeSize, MeasuresDepthFirstWithinTheCeiling) {
    MemoryTree tree;
    tree.dirs[""] = {{"a", true, 0}, {"b", true, 0}, {".listing", false, 999}, {"f", false, 10}};
    tree.dirs["a"] = {{"x", false, 5}};
    tree.dirs["b"] = {{"c", true, 0}, {".listing", false, 1}};
    tree.dirs["b/c"] = {};
    auto size = measure_listed_tree(tree, 100);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->entries, 7u);
    // Only f and a/x count, 10 + 5. The two .listing files add no bytes, though they do count as
    // entries and have their paths collected.
    EXPECT_EQ(size->bytes, 15u);
    EXPECT_EQ(size->listing_paths, (std::vector<std::string>{".listing", "b/.listing"}));
    // Paths: a b .listing f a/x b/c b/.listing = 1+1+8+1+3+3+10 bytes.
    EXPECT_EQ(size->inventory_estimate, 2 * kMiB + 6 * 27 + 7 * 2560);
    using Call = std::pair<std::string, uint64_t>;
    // Each listing gets what is left of the 100 entries: the root uses 4, b uses 2 and b/c none,
    // so a still gets 94. The subdirectory listed last is entered first, and b/c is finished
    // before a.
    EXPECT_EQ(tree.calls, (std::vector<Call>{{"", 100}, {"b", 96}, {"b/c", 94}, {"a", 94}}));

    MemoryTree small;
    small.dirs[""] = {{"a", true, 0}, {"f", false, 1}};
    small.dirs["a"] = {{"x", false, 1}, {"y", false, 1}};
    // The root uses 2 of the 3 entries, so "a" is listed with a budget of 1 and its 2 entries
    // exceed it. The lister's error comes back unchanged.
    EXPECT_EQ(measure_listed_tree(small, 3).error().message, "directory exceeds entry budget");
}

}  // namespace
}  // namespace ordwick
