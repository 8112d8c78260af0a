// The recipe scans of "pack" over a folder of many packages stay within the
// run's bounds: measured in a child process, the peak resident memory of a
// run under a small budget stays far below one scan per package at once, and
// the archive it writes, recipes included, is the one an unbounded run writes.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "cli/recipe_scans.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"

namespace ordwick {
namespace {

using namespace fixture;

constexpr uint64_t kGame = 0x0100000000010000;
constexpr uint32_t kPackages = 60;
constexpr size_t kDlcBytes = 2 << 20;

struct ChildRun {
    int status = -1;
    uint64_t peak_bytes = 0;
};

// Runs `arguments` in a child process, held to `processors` when given, and
// reports its exit status and peak resident memory.
ChildRun run_in_child(const std::vector<std::string>& arguments,
                      const cpu_set_t* processors = nullptr) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (processors != nullptr && ::sched_setaffinity(0, sizeof(*processors), processors) != 0)
            ::_exit(125);
        ::_exit(test::run_export(arguments).result);
    }
    ChildRun run;
    struct rusage usage {};
    int status = 0;
    if (::wait4(child, &status, 0, &usage) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.peak_bytes = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    return run;
}

TEST(RecipeScanBounds, ManyPackagesUnderASmallBudgetScanWithinIt) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's shadow and quarantine hide the resident memory of a run";
#endif
    testing::ScratchDir dir;
    const std::string base = dir.file("base.nsp");
    testing::write_file_bytes(base, build_dnsp(build_content_set(base_title(kGame)).files()));
    std::filesystem::create_directory(dir.file("dlcs"));
    for (uint32_t i = 1; i <= kPackages; ++i) {
        TitleSpec dlc = dlc_title(kGame, i);
        dlc.data = std::vector<RomfsFile>{{"dlc/data.bin", pattern_bytes(kDlcBytes, i)}};
        testing::write_file_bytes(dir.file("dlcs/" + std::to_string(1000 + i) + ".nsp"),
                                  build_dnsp(build_content_set(dlc).files()));
    }
    const ChildRun small =
        run_in_child({"pack", base, dir.file("dlcs"), dir.file("small.tq"), "--memory-mib", "100"});
    ASSERT_EQ(small.status, ORDWICK_RESULT_OK);
    const ChildRun unbounded = run_in_child({"pack", base, dir.file("dlcs"), dir.file("full.tq")});
    ASSERT_EQ(unbounded.status, ORDWICK_RESULT_OK);
    EXPECT_EQ(testing::read_file_bytes(dir.file("small.tq")),
              testing::read_file_bytes(dir.file("full.tq")));

    // One scan per package at once would hold each package's buffers together.
    const uint64_t all_at_once = uint64_t{kPackages} * kRecipeScanBuffers * kDlcBytes;
    EXPECT_LT(small.peak_bytes, all_at_once / 2) << small.peak_bytes;
}

// The thread plan of a pack with recipes follows the processors the process
// may use; the archive, recipes included, does not.
TEST(RecipeScanBounds, PackOnFewProcessorsWritesTheSameBytes) {
    testing::ScratchDir dir;
    std::vector<std::string> arguments{"pack"};
    arguments.push_back(dir.file("base.nsp"));
    testing::write_file_bytes(arguments.back(),
                              build_dnsp(build_content_set(base_title(kGame)).files()));
    for (uint32_t i = 1; i <= 4; ++i) {
        TitleSpec dlc = dlc_title(kGame, i);
        dlc.data = std::vector<RomfsFile>{{"dlc/data.bin", pattern_bytes(kDlcBytes / 2, 0x40 + i)}};
        arguments.push_back(dir.file(std::to_string(1000 + i) + ".nsp"));
        testing::write_file_bytes(arguments.back(), build_dnsp(build_content_set(dlc).files()));
    }
    auto pack_to = [&](const std::string& name, const cpu_set_t* processors) {
        std::vector<std::string> run = arguments;
        run.push_back(dir.file(name));
        EXPECT_EQ(run_in_child(run, processors).status, ORDWICK_RESULT_OK) << name;
        return testing::read_file_bytes(dir.file(name));
    };
    const std::vector<uint8_t> free_run = pack_to("free.tq", nullptr);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The first 1, 2, 3 and 4 of the processors this process may use.
    cpu_set_t held;
    CPU_ZERO(&held);
    int count = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && count < 4; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        CPU_SET(cpu, &held);
        ++count;
        EXPECT_EQ(pack_to(std::to_string(count) + ".tq", &held), free_run)
            << count << " processors";
    }
}

TEST(RecipeScanBounds, LanesFollowProcessorsAndMemory) {
    struct Case {
        unsigned processors;
        uint64_t memory_mib;
        uint32_t lanes;
    };
    const Case cases[] = {
        {4, 512, 2}, {15, 512, 4}, {15, 100, 1}, {1, 512, 1}, {64, 4096, 32}, {8, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recipe_scan_lanes(c.processors, c.memory_mib << 20), c.lanes)
            << c.processors << " processors, " << c.memory_mib << " MiB";
}

TEST(RecipeScanBounds, ScansBesideAWriteTakeWhatItsPlanLeaves) {
    struct Case {
        unsigned processors;
        uint64_t memory_mib;
        size_t sources;
        uint32_t lanes;
    };
    const Case cases[] = {
        {4, 512, 5, 1},   {8, 512, 10, 2}, {15, 512, 10, 4}, {15, 512, 2, 2},
        {15, 100, 10, 1}, {1, 512, 3, 1},  {4, 512, 0, 1},
    };
    for (const Case& c : cases) {
        WriterOptions options;
        options.memory_limit = c.memory_mib << 20;
        EXPECT_EQ(recipe_scans_beside_write(c.processors, c.sources, options), c.lanes)
            << c.processors << " processors, " << c.memory_mib << " MiB, " << c.sources
            << " sources";
    }
}

}  // namespace
}  // namespace ordwick
