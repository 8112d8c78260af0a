// "verify ARCHIVE PACKAGE RECEIPT" through ordwick_run: an archive converted
// from an extracted tree, its receipt file, the PASS line with the compared
// byte count, and the failures of a changed source and a damaged receipt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "export_run.h"
#include "import/provenance_receipt.h"
#include "import/tree_conversion.h"
#include "import/tree_import_fixture.h"
#include "import/tree_operations.h"
#include "ordwick.h"

namespace ordwick {
namespace {

using RunOutput = test::ExportRun;

RunOutput run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// One base tree converted by pack-tree, with its receipt written as a file.
struct ConvertedTree {
    testing::TreeSource source;
    testing::ScratchDir out;
    std::string archive = out.file("game.tq");
    std::string receipt = out.file("game.tq.tqreceipt");
    uint64_t tree_bytes = 0;

    ConvertedTree() {
        source.base_tree("base");
        ImportManifest manifest =
            testing::parse_manifest({testing::snapshot_record("base", "base")});
        auto report =
            pack_tree_default(source.root(), manifest, archive, {}, testing::tree_writer_options());
        if (!report)
            throw std::runtime_error(report.error().message);
        const ProvenanceReceipt& written = report->receipt;
        const std::string text = write_provenance_receipt(written, {}).value();
        testing::write_file_bytes(receipt, Bytes(text.begin(), text.end()));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(source.path("base")))
            if (entry.is_regular_file())
                tree_bytes += entry.file_size();
    }

    RunOutput verify(std::vector<std::string> extra = {}) const {
        std::vector<std::string> arguments = {"verify", archive, source.root(), receipt};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return run(arguments);
    }
};

const std::vector<std::string> kBudgets = {"--max-nodes", "1000",         "--inventory-mib",
                                           "64",          "--memory-mib", "256"};

TEST(VerifySources, PassesWithTheComparedByteCount) {
    ConvertedTree tree;
    RunOutput result = tree.verify(kBudgets);
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    const std::vector<std::string> lines = result.texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PASS Strict and source byte comparison; compared_bytes=" +
                            std::to_string(tree.tree_bytes));
    EXPECT_TRUE(lines[1].starts_with("elapsed_s=")) << lines[1];

    // Without the budget options the package is measured and the budgets shown first.
    RunOutput measured = tree.verify();
    ASSERT_EQ(measured.result, ORDWICK_RESULT_OK) << measured.message;
    const std::vector<std::string> measured_lines = measured.texts();
    ASSERT_EQ(measured_lines.size(), 3u);
    EXPECT_TRUE(measured_lines[0].starts_with("BUDGETS")) << measured_lines[0];
    EXPECT_EQ(measured_lines[1], lines[0]);
}

TEST(VerifySources, ChangedSourceAndDamagedReceiptFail) {
    ConvertedTree tree;
    tree.source.write_text("base/romfs/readme.txt", "BASE readme");
    RunOutput changed = tree.verify(kBudgets);
    EXPECT_EQ(changed.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(changed.message, "full source/TQ byte comparison failed");
    EXPECT_TRUE(changed.lines.empty());

    ConvertedTree damaged;
    std::ofstream(damaged.receipt, std::ios::app) << "module\tbase\texefs/main\t-\t9\n";
    RunOutput refused = damaged.verify(kBudgets);
    EXPECT_EQ(refused.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(refused.message, "module integrity count exceeds three");
}

// A source file whose length changed after packing: one that grew shows its
// archived bytes equal and fails at the end read, one that shrank fails on its
// length before any byte is read.
TEST(VerifySources, GrownOrShrunkSourceFails) {
    const std::pair<const char*, const char*> cases[] = {
        {"base readme and more", "source length changed"},
        {"base", "archived/source file size or digest differs"},
    };
    for (const auto& [text, message] : cases) {
        ConvertedTree tree;
        tree.source.write_text("base/romfs/readme.txt", text);
        RunOutput result = tree.verify(kBudgets);
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED) << text;
        EXPECT_EQ(result.message, message) << text;
        EXPECT_TRUE(result.lines.empty()) << text;
    }
}

}  // namespace
}  // namespace ordwick
