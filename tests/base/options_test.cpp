// Option validation, progress announcements, memory charging and the small
// budget checks.
#include "base/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace ordwick {
namespace {

// Calls the option validator, the progress total, the memory accounting and the small limit checks
// directly and compares their results, error kinds and exact messages. Validation runs from a
// table: a row's function alters a fresh copy of the default options, and the row then gives the
// expected message, or null for success. The other tests build their small state structs by hand
// and follow the counters through a few calls, so no test depends on what another one left behind.
struct ValidationCase {
    const char* name;
    // Runs on options that pass unchanged, as the first row proves, so a failure comes from the
    // fields the row itself sets.
    std::function<void(WriterOptions&)> mutate;
    const char* message;  // nullptr: passes
};

TEST(WriterOptions, ValidationTable) {
    // Several rows sit on both sides of a bound: 8 workers pass and 9 fail, 42'730'496 bytes of
    // memory pass and one byte less fails. The 512 KiB compressed chunk is a valid size in itself
    // and fails only because the default chunk is smaller.
    const ValidationCase cases[] = {
        {"defaults", [](WriterOptions&) {}, nullptr},
        {"workers 8", [](WriterOptions& o) { o.workers = 8; }, nullptr},
        {"workers 9", [](WriterOptions& o) { o.workers = 9; },
         "compression workers must be 0 (automatic) or 1 through 8"},
        {"threshold 101", [](WriterOptions& o) { o.compaction_threshold = 101; },
         "automatic compaction threshold must be 0 through 100"},
        {"strict cache 129", [](WriterOptions& o) { o.strict_file_cache = 129; },
         "Strict file cache cannot exceed 128 entries"},
        {"temp budget 255", [](WriterOptions& o) { o.temp_disk_budget = 255; },
         "temporary disk budget must allow a header"},
        {"chunk 100000", [](WriterOptions& o) { o.chunk_size = 100000; },
         "chunk size must be 64, 128, 256, 512, or 1024 KiB"},
        {"compressed chunk above chunk",
         [](WriterOptions& o) { o.compressed_chunk_size = 512 * 1024; },
         "compressed chunk size must be 0 or a valid chunk size up to the chunk size"},
        {"compressed chunk invalid", [](WriterOptions& o) { o.compressed_chunk_size = 1000; },
         "compressed chunk size must be 0 or a valid chunk size up to the chunk size"},
        {"compressed chunk 0",
         [](WriterOptions& o) {
             // Zero skips the size comparison, so it passes together with 65536 bytes (64 KiB),
             // the smallest chunk size allowed.
             o.compressed_chunk_size = 0;
             o.chunk_size = 65536;
         },
         nullptr},
        {"level 0", [](WriterOptions& o) { o.zstd_level = 0; },
         "Zstandard compression level must be from 1 through 13"},
        {"level 14", [](WriterOptions& o) { o.zstd_level = 14; },
         "Zstandard compression level must be from 1 through 13"},
        {"level 0 without compression",
         [](WriterOptions& o) {
             // With compression off the level is not checked, so the 0 refused two rows earlier
             // passes here.
             o.compress = 0;
             o.zstd_level = 0;
         },
         nullptr},
        {"gain 5001", [](WriterOptions& o) { o.min_gain_bp = 5001; },
         "minimum compression savings cannot exceed 5000 basis points"},
        {"gain 5001 without compression",
         [](WriterOptions& o) {
             // Unlike the level, the savings bound is checked even when compression is off.
             o.compress = 0;
             o.min_gain_bp = 5001;
         },
         "minimum compression savings cannot exceed 5000 basis points"},
        {"memory exactly enough", [](WriterOptions& o) { o.memory_limit = 42'730'496; }, nullptr},
        {"memory one short", [](WriterOptions& o) { o.memory_limit = 42'730'495; },
         "memory limit is too small for the configured chunk and codec buffers"},
        {"archive size 255", [](WriterOptions& o) { o.max_archive_size = 255; },
         "writer limits are zero or exceed the TQ 0.1 normative limits"},
        {"archive size 256", [](WriterOptions& o) { o.max_archive_size = 256; }, nullptr},
        {"file size 2^63", [](WriterOptions& o) { o.max_file_size = 1ull << 63; },
         "writer limits are zero or exceed the TQ 0.1 normative limits"},
        {"max files 0", [](WriterOptions& o) { o.max_files = 0; },
         "writer limits are zero or exceed the TQ 0.1 normative limits"},
        {"name bytes 4097", [](WriterOptions& o) { o.max_name_bytes = 4097; },
         "writer limits are zero or exceed the TQ 0.1 normative limits"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so changes do not pile up from one row to the next.
        WriterOptions o = default_writer_options();
        c.mutate(o);
        auto r = validate_writer_options(o);
        if (!c.message) {
            // The streamed part is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
        } else {
            // An assertion rather than an expectation, because the next lines read error(), which
            // exists only on failure.
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().message, c.message) << c.name;
            EXPECT_EQ(r.error().kind, WriterErrorKind::InvalidInput) << c.name;
        }
    }
}

TEST(WriterOptions, CancelledTokenFailsFirst) {
    WriterOptions o = default_writer_options();
    // On its own this would be refused as InvalidInput, so the Cancelled result below shows that
    // the token is looked at first.
    o.workers = 99;
    set_cancelled(o.cancel);
    auto r = validate_writer_options(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(r.error().message, "archive write cancelled");
}

TEST(Progress, ReserveIsConsumedBeforeTotalGrows) {
    ProgressState p;
    p.total = 100;
    p.reserve = 100;
    // The reserve covers all 30 (100 to 70), so the total stays at 100.
    add_progress_total(p, 30);
    EXPECT_EQ(p.reserve.load(), 70u);
    EXPECT_EQ(p.total.load(), 100u);
    // The remaining 70 of the reserve are used up first and only the other 30 raise the total,
    // from 100 to 130.
    add_progress_total(p, 100);
    EXPECT_EQ(p.reserve.load(), 0u);
    EXPECT_EQ(p.total.load(), 130u);
    add_progress_total(p, 30);
    EXPECT_EQ(p.total.load(), 160u);
}

TEST(WriterMemoryTest, ChargesUpToTheLimit) {
    WriterMemory m{0, 0, 1000};
    // Reaching the limit exactly is allowed.
    EXPECT_TRUE(charge_writer_memory(m, 1000, "buffers"));
    auto over = charge_writer_memory(m, 1, "block table");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().message,
              "writer memory estimate exceeds configured limit while accounting block table");
    // A charge over the limit is still recorded in both counters, although the call reports
    // failure.
    EXPECT_EQ(m.current, 1001u);
    EXPECT_EQ(m.peak, 1001u);
    // With the limit at the largest value only the addition itself can fail: UINT64_MAX - 1 plus 2
    // does not fit in 64 bits.
    WriterMemory near{UINT64_MAX - 1, 0, UINT64_MAX};
    auto overflow = charge_writer_memory(near, 2, "x");
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message, "estimated memory accounting overflow");
    // An overflowing charge leaves the counter as it was, unlike the one over the limit.
    EXPECT_EQ(near.current, UINT64_MAX - 1);
}

TEST(BudgetChecks, SmallChecks) {
    WriterOptions o;
    // Full validation would refuse so small a budget; the check here only compares it with the
    // bytes needed.
    o.temp_disk_budget = 10;
    EXPECT_TRUE(check_temp_disk_budget(o, 10));
    EXPECT_EQ(check_temp_disk_budget(o, 11).error().message,
              "combined temporary files exceed configured disk budget");
    EXPECT_EQ(*checked_table_size(4, 8), 32u);
    EXPECT_EQ(checked_table_size(UINT64_MAX / 2, 3).error().message, "table size overflow");

    EXPECT_TRUE(check_byte_limit(std::nullopt, 3, "title"));
    EXPECT_TRUE(check_byte_limit(std::string("abc"), 3, "title"));
    // Empty, four bytes against a limit of three, and three bytes with a NUL inside. The explicit
    // length keeps the NUL, which would otherwise end the literal after "a".
    for (std::string bad : {std::string(), std::string("abcd"), std::string("a\0b", 3)}) {
        auto r = check_byte_limit(bad, 3, "title");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "title is empty or exceeds its byte limit");
    }
    EXPECT_TRUE(check_nonzero_identifier(std::nullopt, "Content ID"));
    EXPECT_EQ(check_nonzero_identifier(std::array<uint8_t, 16>{}, "Content ID").error().message,
              "Content ID cannot be present with an all-zero identifier");
}

}  // namespace
}  // namespace ordwick
