// The metadata store of an edited restoration: which header slot names the
// metadata tail, the literal bytes it stages, the merged mapping, and the
// lookups that find staged bytes again.
#include "restore/metadata_store.h"

#include <gtest/gtest.h>

#include "../archive/scratch_dir.h"
#include "archive/layout.h"
#include "base/temp_file.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

// Archive size shared by the store and the slots written below; the metadata tail runs up to this
// offset.
constexpr uint64_t kSize = 20'000;

// An archive's first 8192 bytes with valid slots taken from a real write.
struct Slots {
    // Declared before staging, which is created inside it. Members are destroyed in reverse order,
    // so the temporary file goes before its directory.
    testing::ScratchDir dir;
    TempFile staging = create_unique_temp_file(dir.path(), ".tqrestore-output").value();
    MetadataStore store{kSize};
    // Left mutable so that a test can lower a budget before its first call.
    WriterOptions options = default_writer_options();
};

// Builds the header area with one slot at 0 and one at 4096. A slot without a generation leaves
// its page all zeros, which does not count as a valid slot.
Bytes header_area(std::optional<uint64_t> gen0, std::optional<uint64_t> gen1, uint64_t media0,
                  uint64_t media1) {
    Bytes area(kRestoredHeaderArea, 0);
    // Writes a slot whose 100 bytes of media start at the given offset, with an empty catalog
    // directly behind them, so the media offset is where the tail begins.
    auto put = [&](size_t at, uint64_t generation, uint64_t media) {
        HeaderSlotFields f;
        f.archive_size = kSize;
        f.media_offset = media;
        f.media_size = 100;
        f.catalog_offset = media + 100;
        f.catalog_size = 0;
        f.generation = generation;
        const HeaderSlotBytes slot = serialize_header_slot(f);
        std::copy(slot.begin(), slot.end(), area.begin() + static_cast<ptrdiff_t>(at));
    };
    if (gen0)
        put(0, *gen0, media0);
    if (gen1)
        put(4096, *gen1, media1);
    return area;
}

TEST(MetadataStore, TheNewerSlotNamesTheTail) {
    struct Case {
        std::optional<uint64_t> gen0, gen1;
        uint64_t expected_start;
    };
    // Slot 0 points to 10,000 and slot 1 to 12,000, so the start shows which slot won. Generations
    // 5 and 6 choose slot 1, the tie of 6 and 6 goes to slot 0, and a lone slot wins whatever its
    // generation.
    for (const Case c : {Case{5, 6, 12'000}, Case{6, 6, 10'000}, Case{7, 6, 10'000},
                         Case{std::nullopt, 2, 12'000}, Case{3, std::nullopt, 10'000}}) {
        Slots s;
        const Bytes area = header_area(c.gen0, c.gen1, 10'000, 12'000);
        ASSERT_TRUE(parse_restored_header(s.store, s.staging.file(), 0, area, s.options));
        ASSERT_TRUE(s.store.metadata_range);
        EXPECT_EQ(s.store.metadata_range->first, c.expected_start);
        EXPECT_EQ(s.store.metadata_range->second, kSize);
    }
}

TEST(MetadataStore, HeaderAreaMustBeConsecutiveLiterals) {
    {
        // Split over two literals that follow each other: accepted.
        Slots s;
        const Bytes area = header_area(1, std::nullopt, 10'000, 0);
        // The cut at 3000 falls inside the page of slot 0, so the header can be judged only once
        // the second literal has supplied the other 5192 bytes.
        ASSERT_TRUE(parse_restored_header(s.store, s.staging.file(), 0, ByteSpan(area).first(3000),
                                          s.options));
        ASSERT_TRUE(parse_restored_header(s.store, s.staging.file(), 3000,
                                          ByteSpan(area).subspan(3000), s.options));
        EXPECT_TRUE(s.store.metadata_range);
        EXPECT_EQ(s.store.mapping.size(), 1u);  // one merged entry
        EXPECT_EQ(s.store.staged_bytes, kRestoredHeaderArea);
    }
    {
        Slots s;
        // The first literal starts at 16, which leaves the first bytes of the header without a
        // literal.
        EXPECT_EQ(
            parse_restored_header(s.store, s.staging.file(), 16, Bytes(100), s.options).error(),
            integrity_error("nonliteral restoration header"));
    }
    {
        // A valid slot with non-zero bytes inside its page fails that slot.
        Slots s;
        Bytes area = header_area(1, std::nullopt, 10'000, 0);
        // Slot 1 is absent, so once this byte spoils slot 0 there is no other slot to fall back
        // on.
        area[300] = 1;
        EXPECT_EQ(parse_restored_header(s.store, s.staging.file(), 0, area, s.options).error(),
                  integrity_error("no valid restoration metadata header"));
    }
    {
        Slots s;
        const Bytes area = header_area(1, std::nullopt, 4096, 0);  // tail inside the header
        EXPECT_EQ(parse_restored_header(s.store, s.staging.file(), 0, area, s.options).error(),
                  integrity_error("invalid restoration metadata range"));
    }
}

TEST(MetadataStore, StagesOnlyTheHeaderAndTailAndFindsThemAgain) {
    Slots s;
    const Bytes area = header_area(1, std::nullopt, 10'000, 0);
    ASSERT_TRUE(parse_restored_header(s.store, s.staging.file(), 0, area, s.options));
    // Bytes between the header and the tail are not staged.
    ASSERT_TRUE(parse_restored_header(s.store, s.staging.file(), 8192, Bytes(1808, 1), s.options));
    EXPECT_EQ(s.store.staged_bytes, kRestoredHeaderArea);
    // This literal covers the tail exactly, from 10,000 to the archive's end at 20,000, so all of
    // it is staged.
    ASSERT_TRUE(
        parse_restored_header(s.store, s.staging.file(), 10'000, Bytes(10'000, 2), s.options));
    EXPECT_EQ(s.store.staged_bytes, kRestoredHeaderArea + 10'000);
    sort_metadata_store(s.store);
    // Staged bytes lie one after another without the gap: the tail follows the 8192 header bytes,
    // so archive offset 10,500 is found at 8192 + 500 = 8692. Header offsets stay as they are, as
    // 100 does next.
    EXPECT_EQ(retained_range_bytes(s.store, 10'500, 100).value(), kRestoredHeaderArea + 500);
    EXPECT_EQ(retained_range_bytes(s.store, 100, 50).value(), 100u);
    EXPECT_EQ(retained_range_bytes(s.store, 9000, 10).error(),
              integrity_error("incomplete retained metadata or resource range"));
    // Starts inside the header but runs to 8500, past its end at 8192; a range staged only in part
    // is refused just like one that is missing entirely.
    EXPECT_EQ(retained_range_bytes(s.store, 8000, 500).error(),
              integrity_error("incomplete retained metadata or resource range"));

    // A store with nothing staged has an error of its own, which tells the user to regenerate the
    // recipe.
    MetadataStore empty(kSize);
    EXPECT_EQ(retained_range_bytes(empty, 0, 1).error(),
              integrity_error("retained metadata or resource bytes are absent; regenerate the "
                              "extraction recipe before editing"));
}

TEST(MetadataStore, BudgetsBoundTheStore) {
    Slots s;
    // The literal below has 2000 bytes, twice this budget, and lies in the header, so it would
    // have to be staged.
    s.options.temp_disk_budget = 1000;
    EXPECT_EQ(
        parse_restored_header(s.store, s.staging.file(), 0, Bytes(2000), s.options).error().kind,
        WriterErrorKind::ResourceLimit);
    // A refused literal must not be counted, not even for the part that would have fitted.
    EXPECT_EQ(s.store.staged_bytes, 0u);
}

}  // namespace
}  // namespace ordwick
