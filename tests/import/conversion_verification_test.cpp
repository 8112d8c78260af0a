// Conversion verification end to end: trees converted by pack-tree, their
// receipt, and the archive proven again against the source folder, with the
// refusals for changed executables, changed bytes, a foreign receipt and the
// budgets.
#include "import/conversion_verification.h"

#include <gtest/gtest.h>

#include "archive/scratch_dir.h"
#include "import/tree_conversion.h"
#include "import/tree_import_fixture.h"
#include "import/tree_operations.h"

namespace ordwick {
namespace {

using testing::parse_manifest;
using testing::record;
using testing::snapshot_record;
using testing::TreeSource;

// Converts two small source trees into one archive with pack_tree_default, then has
// verify_tree_conversion compare that archive with the source folder and the receipt. The
// Converted fixture does the conversion in its constructor and keeps the folder, the archive path
// and the receipt together. A test then alters one side, or tightens the limits or options, and
// calls verify(). Success yields the number of bytes compared, and failures are told apart by
// message or error kind.
std::string failure_of(const Result<uint64_t>& result) {
    return result ? std::string("success") : result.error().message;
}

// A base and a partial update composed over it, converted into one archive.
struct Converted {
    TreeSource source;
    testing::ScratchDir out;
    // Initialised from out, so it must stay declared after it: members are built in declaration
    // order.
    std::string archive = out.file("out.tq");
    ProvenanceReceipt receipt;

    Converted() {
        source.base_tree("base");
        source.write_text("update/romfs/readme.txt", "updated readme");
        source.write_text("update/romfs/new/added.bin", "added");
        testing::ScratchDir first;
        // The compose record below must name the identity of the base snapshot, which is known
        // only after packing. The base is therefore packed alone first, into a separate scratch
        // folder, and only its identity is kept.
        auto base =
            pack_tree_default(source.root(), parse_manifest({snapshot_record("base", "base")}),
                              first.file("base.tq"), {}, testing::tree_writer_options());
        // Throws because the fatal assertions of GoogleTest cannot be used in a constructor.
        if (!base)
            throw std::runtime_error(base.error().message);
        const Digest base_identity = base->receipt.snapshots.at("base").snapshot_identity;
        // The base is declared again beside the update, so both snapshots land in one archive. The
        // update replaces the readme, adds a file and removes romfs/data, and takes the rest from
        // the base.
        ImportManifest manifest = parse_manifest({
            snapshot_record("base", "base"),
            snapshot_record("update", "update", {{7, "update"}, {8, "65536"}, {9, "partial"}}),
            record(
                {"compose", "update", "replace-delete-v1", "base", testing::hex_of(base_identity)}),
            record({"remove", "update", "romfs/data"}),
        });
        auto report =
            pack_tree_default(source.root(), manifest, archive, {}, testing::tree_writer_options());
        if (!report)
            throw std::runtime_error(report.error().message);
        receipt = report->receipt;
    }

    Result<uint64_t> verify(const ImportLimits& limits = {},
                            WriterOptions options = testing::tree_writer_options()) const {
        return verify_tree_conversion(archive, source.root(), receipt, limits, options);
    }
};

TEST(ConversionVerification, ComposedUpdateIsVerifiedAfterItsBase) {
    Converted converted;
    auto compared = converted.verify();
    ASSERT_TRUE(compared) << compared.error().message;
    // Every file of both snapshots: the base's files, then the update's view
    // (its own RomFS files and the ExeFS it shares with the base).
    uint64_t expected = 0;
    // Counted twice because the update brings no ExeFS of its own, so the same two files are
    // compared once for each snapshot.
    for (const char* path : {"base/exefs/main", "base/exefs/main.npdm"})
        expected += 2 * std::filesystem::file_size(converted.source.path(path));
    // The four texts add 9 + 11 + 14 + 5 = 39 bytes. "level one" counts once, since the update
    // removes romfs/data.
    expected += std::string("level one").size() + std::string("base readme").size();
    expected += std::string("updated readme").size() + std::string("added").size();
    EXPECT_EQ(*compared, expected);
}

TEST(ConversionVerification, RebuiltExecutableDiffersFromTheReceipt) {
    Converted converted;
    fixture::NsoSpec other;
    // One changed byte of the build ID is enough to make the rewritten executable differ from the
    // facts in the receipt.
    other.build_id[0] ^= 0x5a;
    converted.source.program("base", testing::kTreeApp, other);
    EXPECT_EQ(failure_of(converted.verify()), "source executable facts differ from receipt");
}

TEST(ConversionVerification, ChangedSourceBytesFailTheComparison) {
    Converted converted;
    // The new text is 14 bytes long like the old one, so a comparison of sizes would miss the
    // change.
    converted.source.write_text("update/romfs/readme.txt", "UPDATED readme");
    EXPECT_EQ(failure_of(converted.verify()), "full source/TQ byte comparison failed");
}

TEST(ConversionVerification, ReceiptThatDoesNotDescribeTheArchive) {
    Converted converted;
    // Flipping one bit leaves a nonzero identity that the archive does not hold, which keeps this
    // case apart from the zero identity below.
    converted.receipt.snapshots.at("update").snapshot_identity[0] ^= 1;
    EXPECT_EQ(failure_of(converted.verify()), "receipt identity absent from TQ");

    // A second conversion is needed, as the receipt of the first is already altered.
    Converted zero;
    zero.receipt.snapshots.at("base").snapshot_identity = Digest{};
    EXPECT_EQ(failure_of(zero.verify()), "duplicate/zero receipt identity");
}

TEST(ConversionVerification, BudgetsAndCancellation) {
    Converted converted;
    ImportLimits work;
    work.max_work_bytes = 1;
    auto limited = converted.verify(work);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, WriterErrorKind::ResourceLimit);

    WriterOptions memory = testing::tree_writer_options();
    memory.compress = 0;
    memory.memory_limit = 2 * kMiB;
    auto combined = converted.verify({}, memory);
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error(), resource_limit_error("combined verification memory budget"));

    WriterOptions cancelled = testing::tree_writer_options();
    // Cancelling before the call makes the outcome independent of timing.
    set_cancelled(cancelled.cancel);
    auto stopped = converted.verify({}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, WriterErrorKind::Cancelled);
}

}  // namespace
}  // namespace ordwick
