// What a killed run leaves behind is cleaned by the next edit: the temporary
// files of a process that no longer runs, and bytes appended past the end that
// the header slots claim. Files of a running process stay untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/scratch_dir.h"
#include "base/bytes.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "reader/archive_queries.h"
#include "reader/archive_source.h"
#include "reader/header_slots.h"
#include "support/dead_process.h"

namespace ordwick {
namespace {

namespace fs = std::filesystem;
using namespace fixture;

constexpr uint64_t kGame = 0x0100000000010000;

class CrashLeftovers : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string write(const std::string& name, const Bytes& bytes) const {
        testing::write_file_bytes(dir_.file(name), bytes);
        return dir_.file(name);
    }
    // The names in the folder that carry `pid` as a temporary file's owner.
    std::vector<std::string> temporaries_of(uint32_t pid) const {
        std::vector<std::string> out;
        const std::string mark = "-" + std::to_string(pid) + "-";
        for (const std::string& name : dir_.names()) {
            if (name.starts_with(".tq") && name.find(mark) != std::string::npos)
                out.push_back(name);
        }
        return out;
    }
    static uint64_t committed_size(const std::string& archive) {
        auto file = File::open(archive, OpenMode::ReadOnly);
        EXPECT_TRUE(file);
        auto source = FileArchiveSource::open(*file);
        EXPECT_TRUE(source);
        auto header = read_committed_header(*source, WriterOptions{});
        EXPECT_TRUE(header) << (header ? "" : header.error().message);
        return header ? header->archive_size : 0;
    }
    static std::string update_identity(const std::string& archive) {
        auto summary = load_archive_summary(archive, WriterOptions{}, false);
        EXPECT_TRUE(summary);
        for (const SnapshotSummary& s : summary->applications.at(0).snapshots)
            if (s.snapshot_type == SnapshotType::Update)
                return to_hex(s.identity);
        return "";
    }

    testing::ScratchDir dir_;
};

struct KillingSource {
    Bytes bytes;
    std::string folder;
};

// Serves the package, and kills the process at the first read that finds a
// temporary file of the run in the folder.
int32_t read_then_die(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* source = static_cast<KillingSource*>(user_data);
    for (const auto& e : fs::directory_iterator(source->folder)) {
        if (e.path().filename().string().starts_with(".tq"))
            ::raise(SIGKILL);
    }
    if (offset > source->bytes.size() || length > source->bytes.size() - offset)
        return 1;
    std::copy_n(source->bytes.data() + offset, length, buffer);
    return 0;
}

// Runs `pack` of a virtual package in a child that is killed while its
// temporary files exist; returns the child's process id.
pid_t pack_in_killed_child(const Bytes& package, const std::string& folder,
                           const std::string& output) {
    const pid_t child = ::fork();
    if (child == 0) {
        KillingSource source{package, folder};
        ::SourceHandle* handle =
            ordwick_source_new("base.nsp", package.size(), read_then_die, &source);
        const std::string input = handle ? ordwick_source_path(handle) : "";
        (void)test::run_export({"pack", "--no-recipe", input, output});
        ::_exit(99);  // the run ended without meeting a temporary file
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the child run did not end in time";
            return child;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was not killed at a temporary file (status " << status << ")";
    return child;
}

TEST_F(CrashLeftovers, TheNextEditRemovesTheTemporariesOfAKilledRun) {
    const std::string archive = path("game.tq");
    const std::string base =
        write("base.nsp", build_dnsp(build_content_set(base_title(kGame)).files()));
    ASSERT_EQ(test::run_export({"pack", "--no-recipe", base, archive}).result, 0);

    const pid_t dead =
        pack_in_killed_child(build_dnsp(build_content_set(base_title(kGame + 0x2000)).files()),
                             dir_.path(), path("other.tq"));
    ASSERT_FALSE(temporaries_of(static_cast<uint32_t>(dead)).empty());
    // A temporary file of a process that still runs, and a file of that shape
    // that is not ours.
    const std::string live = ".tq-output-" + std::to_string(current_process_id()) + "-1-2-0.tmp";
    write(live, Bytes(16, 1));
    write("notes-" + std::to_string(dead) + "-1-2-0.tmp", Bytes(16, 2));

    const std::string update =
        write("update.nsp", build_dnsp(build_content_set(update_title(kGame)).files()));
    test::ExportRun out = test::run_export({"add", "--no-recipe", archive, update});
    ASSERT_EQ(out.result, 0) << out.message;
    EXPECT_EQ(temporaries_of(static_cast<uint32_t>(dead)), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(path(live)));
    EXPECT_TRUE(fs::exists(path("notes-" + std::to_string(dead) + "-1-2-0.tmp")));
}

TEST_F(CrashLeftovers, TheNextEditGivesBackBytesPastTheClaimedEnd) {
    const std::string archive = path("game.tq");
    const std::string base =
        write("base.nsp", build_dnsp(build_content_set(base_title(kGame)).files()));
    ASSERT_EQ(test::run_export({"pack", "--no-recipe", base, archive}).result, 0);
    const std::string update =
        write("update.nsp", build_dnsp(build_content_set(update_title(kGame)).files()));
    ASSERT_EQ(test::run_export({"add", "--no-recipe", archive, update}).result, 0);
    const std::vector<std::string> edits[] = {
        {"set-metadata", archive, "0100000000010000", "title=Renamed"},
        {"remove", archive, update_identity(archive)},
    };
    for (const std::vector<std::string>& edit : edits) {
        SCOPED_TRACE(edit.front());
        // What a killed addition leaves: bytes appended past the committed
        // generation, never committed.
        {
            std::ofstream tail(archive, std::ios::binary | std::ios::app);
            const std::string junk(3 << 20, 'x');
            tail.write(junk.data(), static_cast<std::streamsize>(junk.size()));
        }
        test::ExportRun out = test::run_export(edit);
        ASSERT_EQ(out.result, 0) << out.message;
        EXPECT_EQ(fs::file_size(archive), committed_size(archive));
    }
}

// A killed "extract", "restore" or "rebuild" leaves its temporary beside the
// folder it wrote; the next such run into that folder removes it, and keeps a
// name of that shape that is not the program's.
TEST_F(CrashLeftovers, TheNextRunIntoAFolderRemovesAKilledRunsTemporaries) {
    const std::string archive = path("game.tq");
    const std::string base =
        write("base.nsp", build_dnsp(build_content_set(base_title(kGame)).files()));
    ASSERT_EQ(test::run_export({"pack", base, archive}).result, 0);
    fs::create_directory(path("rebuilt"));
    const std::string dead = std::to_string(testing::ended_process_id());
    struct Case {
        std::vector<std::string> run;
        std::string folder;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {{"extract", archive, path("out")}, dir_.path(), ".tqrestore"},
        {{"restore", path("out"), path("restored.tq")}, dir_.path(), ".tqrestore-output"},
        {{"restore", path("out"), path("again.tq")}, dir_.path(), ".tqrestore-modified"},
        {{"rebuild", archive, path("rebuilt")}, path("rebuilt"), ".tqrebuild"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run.front() + " " + c.prefix);
        const std::string left = join_path(c.folder, c.prefix + "-" + dead + "-1-2-0.tmp");
        const std::string foreign = join_path(c.folder, ".tqnotes-" + dead + "-1-2-0.tmp");
        testing::write_file_bytes(left, Bytes(4096, 7));
        testing::write_file_bytes(foreign, Bytes(16, 2));
        test::ExportRun out = test::run_export(c.run);
        ASSERT_EQ(out.result, 0) << out.message;
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(foreign));
        fs::remove(foreign);
    }
}

}  // namespace
}  // namespace ordwick
