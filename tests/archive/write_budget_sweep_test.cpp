// Memory budgets at the edge of a write of many small files with long names:
// every budget from the smallest passing one up passes and writes the same
// bytes, with the automatic worker count and with a given one.
#include <gtest/gtest.h>

#include <optional>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"

namespace ordwick {
namespace {

using namespace write_testing;
using testing::read_file_bytes;
using testing::ScratchDir;

// Ten folders of a hundred small text files, each name distinct and 1000 bytes
// long: the per-file and per-name charges outweigh the content, as in a large
// tree of small files.
WriterInput small_files_input() {
    InputTree root;
    for (int d = 0; d < 10; ++d) {
        InputTree folder;
        for (int f = 0; f < 100; ++f) {
            std::string name = "file-" + std::to_string(d) + "-" + std::to_string(f) + "-";
            name.resize(1000, 'n');
            const uint64_t seed = static_cast<uint64_t>(d) * 1000 + f;
            folder.push_back(file_of(name, text_bytes(100 + seed % 201, seed)));
        }
        root.push_back(directory_entry("folder-" + std::to_string(d), std::move(folder)));
    }
    return single_snapshot_input(std::move(root));
}

// 64 KiB chunks keep the shallowest reading small, so that what the write
// charges after the pool starts decides where each worker count fits.
WriterOptions sweep_options(uint64_t budget, uint8_t workers) {
    WriterOptions options = quick_options();
    options.chunk_size = 65536;
    options.compressed_chunk_size = 0;
    options.memory_limit = budget;
    options.workers = workers;
    return options;
}

TEST(WriteBudgetSweep, EveryBudgetFromTheSmallestPassingOneWritesTheSameBytes) {
    ScratchDir dir;
    const std::string out = dir.file("sweep.tq");
    std::optional<Bytes> first;
    // The automatic worker count (0), which passes from inline compression up
    // to four workers below 200 MiB, and given counts (one compresses inline).
    for (uint8_t workers : {0, 1, 2}) {
        uint64_t budget = 40 * kMiB;
        while (!write_archive(small_files_input(), out, sweep_options(budget, workers))) {
            budget += kMiB / 2;
            ASSERT_LT(budget, 400 * kMiB) << int(workers);
        }
        for (; budget <= 200 * kMiB; budget += 6 * kMiB + kMiB / 4) {
            const WriterOptions options = sweep_options(budget, workers);
            auto report = write_archive(small_files_input(), out, options);
            ASSERT_TRUE(report.has_value())
                << int(workers) << " workers at " << budget / double(kMiB)
                << " MiB: " << report.error().message;
            EXPECT_LE(report->peak_memory_estimate, options.memory_limit);
            Bytes bytes = read_file_bytes(out);
            if (!first)
                first = std::move(bytes);
            else
                ASSERT_EQ(bytes, *first) << int(workers) << " workers at " << budget << " bytes";
        }
    }
    EXPECT_FALSE(dir.has_temporary());
}

}  // namespace
}  // namespace ordwick
