// Telling an in-place edit from a copy: one file under two spellings or a
// link is in place, and a FIFO named as the destination never stalls the test.
#include "edit/edit_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../archive/scratch_dir.h"

namespace ordwick {
namespace {

using testing::ScratchDir;

TEST(EditPaths, OneFileUnderTwoNamesIsEditedInPlace) {
    ScratchDir dir;
    const std::string archive = dir.file("a.tq");
    std::ofstream(archive) << "x";
    std::filesystem::create_symlink(archive, dir.file("link.tq"));
    const std::string dotted = dir.file(".") + "/a.tq";
    EXPECT_TRUE(same_file_path(archive, dotted));
    EXPECT_TRUE(same_file_path(archive, dir.file("link.tq")));
    EXPECT_FALSE(same_file_path(archive, dir.file("other.tq")));
}

TEST(EditPaths, AFifoDestinationDoesNotStallTheComparison) {
    ScratchDir dir;
    const std::string archive = dir.file("a.tq");
    std::ofstream(archive) << "x";
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<int> answer{-1};
    std::thread comparing([&] { answer = same_file_path(archive, fifo) ? 1 : 0; });
    for (int i = 0; i < 1000 && answer < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (answer < 0) {
        // Free the blocked open so that the test can end.
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        comparing.join();
        if (writer >= 0)
            ::close(writer);
        FAIL() << "comparing with a FIFO waited for a writer";
    }
    comparing.join();
    EXPECT_EQ(answer, 0);
}

}  // namespace
}  // namespace ordwick
