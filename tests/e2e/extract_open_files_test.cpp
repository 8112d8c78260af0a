// "extract" of a folder of many folders under a small open-file limit: the
// walks of the extracted folder keep only the directory handles they need.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export_run.h"
#include "fixture/console_builder.h"
#include "restore/native_snapshot_fixture.h"

namespace ordwick {
namespace {

// Three hundred folders, each with one file, extracted with its restoration
// recipe in a child whose open-file limit is 128.
TEST(ExtractOpenFiles, RecipeOfManyFoldersUnderALowOpenFileLimit) {
    fixture::TitleSpec spec = fixture::base_title();
    std::vector<fixture::RomfsFile> files;
    for (int i = 0; i < 300; ++i)
        files.push_back({"d" + std::to_string(i) + "/f.bin", Bytes{static_cast<uint8_t>(i)}});
    spec.program->romfs = files;
    const fixture::ContentSet base = fixture::build_content_set(spec);
    const restore_testing::NativeSnapshotArchive archive{{restore_testing::native_snapshot(base)}};
    const std::string out = archive.scratch("dump");
    const pid_t child = fork();
    if (child == 0) {
        const rlimit limit{128, 128};
        setrlimit(RLIMIT_NOFILE, &limit);
        const test::ExportRun r =
            test::run_export({"extract", archive.path(), out, "--require-restore"});
        if (r.result != ORDWICK_RESULT_OK)
            std::fprintf(stderr, "%s\n", r.message.c_str());
        _exit(r.result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ORDWICK_RESULT_OK);
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/.tqrestore.zst"));
    EXPECT_TRUE(std::filesystem::is_regular_file(out + "/base/romfs/d299/f.bin"));
}

}  // namespace
}  // namespace ordwick
