// "pack" of large batches under the common default limit of 1,024 open files:
// the package files behind the written files and icons are not all held open.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "export_run.h"
#include "fixture/console_builder.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::ExportRun;
using test::run_export;

// Packs many generated packages in one run while the process may hold no more than 1,024 files
// open. pack_under_limit writes one DNSP per title, lowers the limit through OpenFileLimit and
// then runs "pack" over all of them. One test makes the number of packages large, the other the
// number of icons.
constexpr uint64_t kGame = 0x0100000000010000;

// Lowers the soft open-file limit for the life of the object.
class OpenFileLimit {
  public:
    explicit OpenFileLimit(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // setrlimit rejects a soft limit above the hard one, so the value is capped by rlim_max.
        lowered.rlim_cur = std::min(limit, saved_.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~OpenFileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

void pack_under_limit(const testing::ScratchDir& dir, const std::vector<TitleSpec>& titles) {
    std::vector<std::string> args = {"pack"};
    for (size_t i = 0; i < titles.size(); ++i) {
        const std::string path = dir.file("source" + std::to_string(i) + ".nsp");
        testing::write_file_bytes(path, build_dnsp(build_content_set(titles[i]).files()));
        args.push_back(path);
    }
    const std::string archive = dir.file("out.tq");
    args.push_back(archive);
    // Set after the sources are written, so it covers the pack run; the destructor puts the saved
    // limit back on return, also after a failed ASSERT.
    const OpenFileLimit limit(1024);
    const ExportRun packed = run_export(args);
    ASSERT_EQ(ORDWICK_RESULT_OK, packed.result) << packed.message;
    EXPECT_TRUE(packed.has_prefix("PASS sources=" + std::to_string(titles.size()) + " "));
}

TEST(PackOpenFiles, SixHundredDlcPackages) {
    testing::ScratchDir dir;
    std::vector<TitleSpec> titles;
    for (uint32_t i = 1; i <= 600; ++i)
        titles.push_back(dlc_title(kGame, i));
    pack_under_limit(dir, titles);
}

TEST(PackOpenFiles, SeventyGamesWithSixteenIcons) {
    testing::ScratchDir dir;
    std::vector<TitleSpec> titles;
    for (uint64_t i = 0; i < 70; ++i) {
        // The shift spaces the IDs 0x10000 apart: i = 1 gives 0x0100000000020000. With 16 icons
        // each, 70 titles make 1,120 icons, more than the limit.
        TitleSpec title = base_title(kGame + (i << 16));
        title.control->icons.clear();
        for (size_t language = 0; language < 16; ++language)
            title.control->icons.push_back(ControlIcon{language, {}});
        titles.push_back(title);
    }
    pack_under_limit(dir, titles);
}

}  // namespace
}  // namespace ordwick
