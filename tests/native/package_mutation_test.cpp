// Randomised mutations of whole DNSP and DXCI packages through the package tree
// analysis and the duplicate comparison: whatever the bytes say, the analysis
// ends with a package whose units, metas and icons stay inside the source.
#include <gtest/gtest.h>

#include <random>

#include "content_analysis_util.h"
#include "native/duplicate_content.h"

namespace ordwick {
namespace {

using namespace fixture;

// Overwrites one to four bytes, or writes a u32 or u64 edge value, at a random
// offset below `limit`.
void mutate_package(std::mt19937_64& rng, Bytes& bytes, size_t limit) {
    // The picks below use rng() % 9, so the count in that expression has to match this list. A u32
    // write keeps just the low half, which turns the last value into 0xFFFFFFF0.
    static constexpr uint64_t kEdges[] = {
        0, 1, 0x50, 0x200, 0xC00, 0x4000, 0xFFFFFFFF, 0x7FFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFF0};
    const size_t at = rng() % std::min(limit, bytes.size());
    switch (rng() % 3) {
        case 0:
            // The bound is drawn again before each byte: byte at + 1 needs a draw of at least 1,
            // at + 2 a draw of at least 2, so the first byte is certain and a fifth is impossible.
            for (size_t i = at; i < std::min(bytes.size(), at + 1 + rng() % 4); ++i)
                bytes[i] = static_cast<uint8_t>(rng());
            break;
        case 1:
            if (at + 4 <= bytes.size())
                store_u32le(bytes.data() + at, static_cast<uint32_t>(kEdges[rng() % 9]));
            break;
        default:
            if (at + 8 <= bytes.size())
                store_u64le(bytes.data() + at, kEdges[rng() % 9]);
            break;
    }
}

void expect_inside(const SourcePackage& package) {
    for (const NativeUnit& unit : package.units) {
        EXPECT_LE(unit.offset, package.source_length);
        // Comparing with the space left avoids offset + size, a sum that could wrap for 64-bit
        // edge values and pass by mistake.
        EXPECT_LE(unit.size, package.source_length - unit.offset);
    }
    for (const ContentMeta& meta : package.content_metas) {
        // Metas refer to units by index, so an index equal to the count is already out of range.
        for (uint64_t unit : meta.units)
            EXPECT_LT(unit, package.units.size());
        EXPECT_LT(meta.meta_unit, package.units.size());
        for (const NativeControl& control : meta.controls) {
            EXPECT_EQ(0x4000u, control.info->nacp.size());
            for (const NativeIcon& icon : control.info->icons) {
                EXPECT_LE(icon.offset, package.source_length);
                EXPECT_LE(icon.size, package.source_length - icon.offset);
            }
        }
    }
    for (const ScanIssue& issue : package.issues) {
        EXPECT_LE(issue.severity, 2);
        EXPECT_FALSE(issue.message.empty());
    }
}

// A fixed seed repeats the same mutations on each run, and the round in the trace tells which one
// failed.
void run_mutations(const Bytes& original, uint64_t seed, size_t limit) {
    std::mt19937_64 rng(seed);
    RegisteredBytes pristine("pristine", original);
    const SourcePackage reference = analyse_source_package(pristine.path(), test::scan_limits());
    ASSERT_EQ(SourceDisposition::Supported, reference.disposition);
    for (int round = 0; round < 150; ++round) {
        // Each round starts from the intact package, so at most four mutations are combined.
        Bytes bytes = original;
        for (uint64_t n = 1 + rng() % 4; n > 0; --n)
            mutate_package(rng, bytes, limit);
        RegisteredBytes source("mutated", bytes);
        const InventoryLimits limits = default_inventory_limits(round % 2 == 0);
        SourcePackage package = analyse_source_package(source.path(), limits);
        SCOPED_TRACE(round);
        expect_inside(package);
        // The mutated source is analysed twice and passed beside the intact reference, so the
        // comparison also meets two packages read from the same bytes. Three packages make 0 to 2
        // the valid issue indexes. The move must follow expect_inside, which still reads the
        // package.
        Inventory inventory = compare_inventory_duplicates(
            {reference, std::move(package), analyse_source_package(source.path(), limits)});
        for (const ScanIssue& issue : inventory.relation_issues) {
            if (issue.package) {
                EXPECT_LT(*issue.package, 3u);
            }
        }
    }
}

TEST(PackageMutation, DnspHeadersAndTables) {
    Bytes dnsp = test::dnsp_of(base_title());
    run_mutations(dnsp, 11, 0x200);        // the PFS0 table
    run_mutations(dnsp, 12, dnsp.size());  // anywhere
}

TEST(PackageMutation, DxciPartitionsAndContent) {
    TitleSpec spec = base_title();
    spec.control->icons = {{0, {}}, {2, {0xFF, 0xD8, 0xFF, 0}}};
    Bytes dxci = build_dxci({{"update", {{"a.nca", pattern_bytes(0x40, 1)}}},
                             {"normal", {}},
                             {"secure", build_content_set(spec).files()}});
    // The limit covers offsets up to 0xF3FF, which includes the first 0x400 bytes from 0xF000,
    // where the root table starts.
    run_mutations(dxci, 21, 0xF400);  // gamecard header and partition tables
    run_mutations(dxci, 22, dxci.size());
}

}  // namespace
}  // namespace ordwick
