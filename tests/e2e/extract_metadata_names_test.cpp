// "extract" and then "restore" of archives whose snapshots hold files named like
// macOS metadata outside their RomFS: an ExeFS ".DS_Store", a "._" companion at
// the top of a stored tree. The recipe is written and the archive comes back
// byte for byte. A tree import still leaves out stray metadata files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../import/source_tree_fixture.h"
#include "e2e/tree_dump_fixture.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "restore/native_snapshot_fixture.h"

namespace ordwick {
namespace {

using restore_testing::NativeSnapshotArchive;
using restore_testing::NativeSnapshotSpec;

TEST(ExtractMetadataNames, ExtractedAndRestoredByteForByte) {
    const Bytes store = testing::ds_store(64);
    const Bytes companion = testing::apple_double(64, 38, 26);

    fixture::TitleSpec title = fixture::base_title();
    title.program->extra_exefs = {{".DS_Store", store}, {"._main", companion}};
    const fixture::ContentSet set = fixture::build_content_set(title);

    NativeSnapshotSpec tree;
    tree.files = {{"exefs/main", write_testing::random_bytes(70'000, 1)},
                  {"exefs/.DS_Store", store},
                  {"x", fixture::pattern_bytes(5'000, 2)},
                  {"._x", companion}};
    tree.cnmt_key = std::nullopt;  // kept as an extracted tree
    tree.build_id = false;

    struct Case {
        const char* label;
        NativeSnapshotSpec snapshot;
        std::vector<std::pair<std::string, Bytes>> kept;
    };
    const std::vector<Case> cases = {
        {"native ExeFS",
         restore_testing::native_snapshot(set),
         {{"exefs/.DS_Store", store}, {"exefs/._main", companion}}},
        {"stored tree", tree, {{"exefs/.DS_Store", store}, {"._x", companion}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NativeSnapshotArchive archive({c.snapshot});
        const std::string dump = archive.scratch("dump");
        const test::ExportRun extracted =
            test::run_export({"extract", archive.path(), dump, "--require-restore"});
        ASSERT_EQ(extracted.result, 0) << extracted.message;
        EXPECT_TRUE(extracted.has("@RESTORE_STATUS\tcreated"));
        for (const auto& [path, bytes] : c.kept)
            EXPECT_EQ(testing::read_file_bytes(dump + "/base/" + path), bytes) << path;

        const std::string output = archive.scratch("restored.tq");
        const test::ExportRun restored = test::run_export({"restore", dump, output});
        ASSERT_EQ(restored.result, 0) << restored.message;
        EXPECT_TRUE(restored.has_prefix("Restored TQ: unchanged=true"));
        EXPECT_EQ(testing::read_file_bytes(output), testing::read_file_bytes(archive.path()));
    }
}

// The stray Finder files of a dump are no part of what "pack-tree" imports:
// the archive's extraction has none of them.
TEST(ExtractMetadataNames, TreeImportSkipsStrayMetadataFiles) {
    testing::TreeDump dump;
    dump.executable("base", restore_testing::kNativeApp);
    const std::vector<std::string> strays = {"base/exefs/.DS_Store", "base/romfs/._data.bin",
                                             "base/.DS_Store"};
    dump.write(strays[0], testing::ds_store(64));
    dump.write(strays[1], testing::apple_double(64, 38, 26));
    dump.write(strays[2], testing::ds_store(64));

    const std::string archive = dump.beside("game.tq");
    const test::ExportRun packed = test::run_export({"pack-tree", dump.package(), archive});
    ASSERT_EQ(packed.result, 0) << packed.message;
    const std::string out = dump.beside("out");
    const test::ExportRun extracted = test::run_export({"extract", archive, out});
    ASSERT_EQ(extracted.result, 0) << extracted.message;
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/base/romfs/data.bin"));
    for (const std::string& stray : strays)
        EXPECT_FALSE(std::filesystem::exists(out + "/" + stray)) << stray;
}

}  // namespace
}  // namespace ordwick
