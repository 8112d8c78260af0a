// Temporary files: unique names, clashes, deletion on release, publication.
#include "base/temp_file.h"

#include "base/bytes.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "platform/process.h"
#include "support/dead_process.h"

namespace ordwick {
namespace {

namespace fs = std::filesystem;

// Runs the creation, deletion, publication and sweeping of temporary files on real files in a
// scratch directory. The fixture empties that directory before and after each test, and entries()
// counts what is in it, which reveals a leaked or missing file. Creation returns an object that
// deletes its path when it goes out of scope; after a successful publication the file has moved,
// so the tests call disarm() on it. The sweep tests plant names that carry the id of an ended
// process and check which entries survive.
class TempFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps simultaneous runs apart and the test name keeps tests within one
        // run apart.
        dir_ = fs::temp_directory_path() /
               ("ordwick-temp-test-" + std::to_string(current_process_id()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so an earlier run that was killed may have left this directory
        // behind, and its files would spoil the counts.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    size_t entries() const {
        // Counts direct children only; what lies inside a subfolder is not included.
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    fs::path dir_;
};

TEST_F(TempFileTest, NamesDifferAndFollowTheScheme) {
    auto a = create_unique_temp_file(dir_.string(), ".tq-output");
    ASSERT_TRUE(a);
    std::string name = file_name(a->path());
    EXPECT_TRUE(name.starts_with(".tq-output-" + std::to_string(current_process_id()) + "-"))
        << name;
    // The last number is the attempt, which is 0 when the first name tried was free.
    EXPECT_TRUE(name.ends_with("-0.tmp")) << name;
    // Two creations within one clock reading differ only in the counter.
    const unsigned __int128 nanos = 1'700'000'000'123'456'789ull;
    // Reads the number the next creation will use without using it up, so it must come after a is
    // created and before b.
    uint64_t counter = peek_temp_counter();
    auto b = create_unique_temp_file_at(dir_.string(), ".tq-output", nanos);
    auto c = create_unique_temp_file_at(dir_.string(), ".tq-output", nanos);
    ASSERT_TRUE(b && c);
    std::string pid = std::to_string(current_process_id());
    EXPECT_EQ(file_name(b->path()),
              ".tq-output-" + pid + "-1700000000123456789-" + std::to_string(counter) + "-0.tmp");
    // The clock value is equal but the counter has moved on by one, so there is no clash and the
    // attempt is still 0.
    EXPECT_EQ(file_name(c->path()), ".tq-output-" + pid + "-1700000000123456789-" +
                                        std::to_string(counter + 1) + "-0.tmp");
    EXPECT_EQ(entries(), 3u);
}

TEST_F(TempFileTest, ReleaseDeletesAndToleratesMissingFile) {
    // Declared outside the block so that the path can be checked after its owner is gone.
    std::string path;
    {
        auto t = create_unique_temp_file(dir_.string(), ".tq-pack");
        ASSERT_TRUE(t);
        path = t->path();
        ASSERT_TRUE(t->file().write_all(ByteSpan(reinterpret_cast<const uint8_t*>("x"), 1)));
    }
    EXPECT_FALSE(path_exists(path));
    {
        auto t = create_unique_temp_file(dir_.string(), ".tq-pack");
        ASSERT_TRUE(t);
        // The owner's destructor now finds nothing to delete and has to accept that.
        ASSERT_TRUE(remove_file(t->path()));  // someone else removed it
    }
    EXPECT_EQ(entries(), 0u);
}

TEST_F(TempFileTest, ClashingNameIsSkippedAndLeftAlone) {
    const unsigned __int128 nanos = 123456789;
    uint64_t counter = peek_temp_counter();
    // Builds exactly the name the next creation will try first: same process, clock value and
    // counter, attempt 0.
    std::string taken =
        join_path(dir_.string(), temp_file_name(".tq-x", current_process_id(), nanos, counter, 0));
    {
        auto f = File::open(taken, OpenMode::CreateExclusive);
        ASSERT_TRUE(f && f->write_all(ByteSpan(reinterpret_cast<const uint8_t*>("keep"), 4)));
    }
    auto t = create_unique_temp_file_at(dir_.string(), ".tq-x", nanos);
    ASSERT_TRUE(t);
    // After the clash both numbers go up, the counter to counter + 1 and the attempt to 1.
    EXPECT_EQ(t->path(), join_path(dir_.string(), temp_file_name(".tq-x", current_process_id(),
                                                                 nanos, counter + 1, 1)));
    // Still the four bytes of "keep", so the existing file was neither truncated nor deleted.
    EXPECT_EQ(fs::file_size(taken), 4u);
}

TEST_F(TempFileTest, GivesUpAfter128TakenNames) {
    const unsigned __int128 nanos = 42;
    uint64_t counter = peek_temp_counter();
    // A clash uses up one counter value and one attempt, so try number i looks for counter + i
    // with attempt i. Planting 0 through 127 blocks all of them.
    for (unsigned attempt = 0; attempt < 128; ++attempt) {
        std::string name =
            temp_file_name(".tq-full", current_process_id(), nanos, counter + attempt, attempt);
        ASSERT_TRUE(File::open(join_path(dir_.string(), name), OpenMode::CreateExclusive));
    }
    auto t = create_unique_temp_file_at(dir_.string(), ".tq-full", nanos);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(t.error().message, "could not allocate a unique temporary file");
    // Only the planted files are there: giving up leaves nothing new and removes nothing.
    EXPECT_EQ(entries(), 128u);
}

TEST_F(TempFileTest, PublishReplacesDestination) {
    std::string dest = (dir_ / "out.tq").string();
    {
        auto f = File::open(dest, OpenMode::CreateExclusive);
        ASSERT_TRUE(f && f->write_all(ByteSpan(reinterpret_cast<const uint8_t*>("old"), 3)));
    }
    auto t = create_unique_temp_file(dir_.string(), ".tq-output");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->file().write_all(ByteSpan(reinterpret_cast<const uint8_t*>("new!"), 4)));
    ASSERT_TRUE(publish_file_durably(t->path(), dest));
    // The path was given away by the publication, so the owner must let go of it before release(),
    // which would otherwise try to delete it.
    t->disarm();
    t->release();
    EXPECT_EQ(fs::file_size(dest), 4u);
    // Only the destination is left; the temporary name went away with the move.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TempFileTest, PublishKeepsTheReplacedFilesPermissions) {
    const std::string dest = (dir_ / "out.tq").string();
    // The modes are 0600, 0640 and 0400. The last one shows that a read-only destination is
    // replaced too.
    for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                           fs::perms::owner_read}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // The exclusive creation on the next line fails if the file from the previous pass is
        // still there.
        fs::remove(dest);
        ASSERT_TRUE(File::open(dest, OpenMode::CreateExclusive));
        // Set separately because the mode given at creation is subject to the umask.
        fs::permissions(dest, mode);
        auto t = create_unique_temp_file(dir_.string(), ".tq-output");
        ASSERT_TRUE(t);
        ASSERT_TRUE(publish_file(t->path(), dest, false));
        t->disarm();
        EXPECT_EQ(fs::status(dest).permissions(), mode);
    }
    // A new destination keeps the mode the file was created with.
    const std::string fresh = (dir_ / "fresh.tq").string();
    auto t = create_unique_temp_file(dir_.string(), ".tq-output");
    ASSERT_TRUE(t);
    // Read before publishing, since the temporary path no longer exists afterwards.
    const fs::perms created = fs::status(t->path()).permissions();
    ASSERT_TRUE(publish_file(t->path(), fresh, false));
    t->disarm();
    EXPECT_EQ(fs::status(fresh).permissions(), created);
}

TEST_F(TempFileTest, FailedPublishKeepsDestinationAndDeletesTemp) {
    // The parent folder does not exist, so the move cannot succeed.
    std::string dest = (dir_ / "missing-dir" / "out.tq").string();
    {
        auto t = create_unique_temp_file(dir_.string(), ".tq-output");
        ASSERT_TRUE(t);
        auto r = publish_file(t->path(), dest, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WriterErrorKind::Io);
    }
    // The owner was not disarmed, so leaving the block deleted the temporary; zero entries also
    // shows that the missing folder was not created.
    EXPECT_EQ(entries(), 0u);
}

TEST_F(TempFileTest, PublishReplacesOnlyARegularFile) {
    const fs::path target = dir_ / "target.tq";
    {
        auto f = File::open(target.string(), OpenMode::CreateExclusive);
        ASSERT_TRUE(f && f->write_all(ByteSpan(reinterpret_cast<const uint8_t*>("old"), 3)));
    }
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = dir_ / "link.tq";
    // Points to a regular file, so a check that followed links would let it through. The refusal
    // shows that the link itself is examined.
    fs::create_symlink(target, link);
    const fs::path folder = dir_ / "folder";
    fs::create_directory(folder);
    for (const fs::path& dest : {fifo, link, folder}) {
        SCOPED_TRACE(dest.string());
        auto t = create_unique_temp_file(dir_.string(), ".tq-output");
        ASSERT_TRUE(t);
        auto r = publish_file(t->path(), dest.string(), true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (WriterError{WriterErrorKind::InvalidInput,
                                          dest.string() + " is not a regular file and is not "
                                                          "replaced"}));
        // A refused publication leaves the temporary with its owner, which deletes it at the end
        // of this pass.
        EXPECT_TRUE(fs::exists(t->path()));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_directory(folder));
    // Still the three bytes of "old": nothing was written through the link.
    EXPECT_EQ(fs::file_size(target), 3u);
    // The target, the fifo, the link and the folder; the three temporaries are gone.
    EXPECT_EQ(entries(), 4u);
}

TEST_F(TempFileTest, ExclusivePublishNeverReplacesAFileThatAppeared) {
    const std::string dest = (dir_ / "out.tq").string();
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable);
        // Clears the file left by the first pass; on that first pass there is nothing to remove,
        // which is not an error.
        fs::remove(dest);
        auto t = create_unique_temp_file(dir_.string(), ".tq-output");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->file().write_all(ByteSpan(reinterpret_cast<const uint8_t*>("new!"), 4)));
        {
            // Someone else creates the destination after the caller's check.
            auto other = File::open(dest, OpenMode::CreateExclusive);
            // Creating the file here, before the publication, gives the same situation as a race
            // without needing a second thread.
            ASSERT_TRUE(other &&
                        other->write_all(ByteSpan(reinterpret_cast<const uint8_t*>("old"), 3)));
        }
        auto r = publish_new_file(t->path(), dest, durable);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (WriterError{WriterErrorKind::InvalidInput, "output already exists"}));
        // Three bytes are the other writer's "old"; the temporary's "new!" would be four.
        EXPECT_EQ(fs::file_size(dest), 3u);
        EXPECT_TRUE(fs::exists(t->path()));
        // Released by hand so that the count below covers only the destination.
        t->release();
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(TempFileTest, ExclusivePublishMovesIntoAFreeName) {
    const std::string dest = (dir_ / "out.tq").string();
    auto t = create_unique_temp_file(dir_.string(), ".tq-output");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->file().write_all(ByteSpan(reinterpret_cast<const uint8_t*>("new!"), 4)));
    // Same call as in the previous test, but the name is free, so the move goes through and the
    // owner is disarmed as after a replacing publication.
    ASSERT_TRUE(publish_new_file(t->path(), dest, true));
    t->disarm();
    t->release();
    EXPECT_EQ(fs::file_size(dest), 4u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(TempFileTest, MissingDirectoryIsAnIoError) {
    auto t = create_unique_temp_file((dir_ / "nope").string(), ".tq-output");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, WriterErrorKind::Io);
    // On Linux, error 2 is "no such file or directory"; the system's number is kept at the end of
    // the message.
    EXPECT_TRUE(t.error().message.ends_with("(os error 2)"));
}

// The sweep removes exactly the program's own temporaries of ended runs of the
// same user, and leaves every other entry of the folder as it was.
TEST_F(TempFileTest, SweepRemovesOnlyOwnTemporariesOfEndedRuns) {
    // Names a process that has already ended, so files carrying it count as left over; the test's
    // own id stands for a run still in progress.
    const std::string dead = std::to_string(testing::ended_process_id());
    const std::string live = std::to_string(current_process_id());
    enum class Make { File, Link, Folder };
    struct Case {
        std::string name;
        Make make;
        bool removed;
    };
    // A name to be swept has a known prefix, the process id, three numbers and ".tmp". The rows
    // that must stay differ from that in one respect each: a living process, another prefix, a
    // missing number, a different ending, or an entry that is not a regular file.
    std::vector<Case> cases = {
        {".tq-output-" + dead + "-1-2-0.tmp", Make::File, true},
        {".tq-stage-media-" + dead + "-1-2-3.tmp", Make::File, true},
        {".tqrestore-" + dead + "-17-0-0.tmp", Make::File, true},
        {".tqrestore-output-" + dead + "-17-0-0.tmp", Make::File, true},
        {".tqrebuild-" + dead + "-17-0-0.tmp", Make::File, true},
        {".tq-output-" + live + "-1-2-0.tmp", Make::File, false},       // a running process
        {".tqnotes-" + dead + "-1-1-1.tmp", Make::File, false},         // not our prefix
        {".tq-outputs-" + dead + "-1-1-1.tmp", Make::File, false},      // longer than ours
        {".tq-" + dead + "-1-1-1.tmp", Make::File, false},              // shorter than ours
        {"x.tq-output-" + dead + "-1-1-1.tmp", Make::File, false},      // prefix not at the start
        {".tq-output-" + dead + "-1-1.tmp", Make::File, false},         // a number short
        {".tq-output-" + dead + "-1-1-1.tmp.keep", Make::File, false},  // other ending
        {".tq-output-" + dead + "-1-2-1.tmp", Make::Link, false},       // a link, and its target
        {".tq-output-" + dead + "-1-2-2.tmp", Make::Folder, false},
    };
    const fs::path target = dir_ / "target";
    std::ofstream(target) << "kept";
    for (const Case& c : cases) {
        const fs::path path = dir_ / c.name;
        if (c.make == Make::Link)
            fs::create_symlink(target, path);
        else if (c.make == Make::Folder)
            fs::create_directory(path);
        else
            std::ofstream(path) << "x";
    }
    remove_dead_temporaries(dir_.string());
    // Looks at the entry itself and does not follow links, so the link row tells whether the link
    // survived; its target is checked separately below.
    for (const Case& c : cases)
        EXPECT_EQ(!c.removed, fs::exists(fs::symlink_status(dir_ / c.name))) << c.name;
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(TempFileTest, SweepLeavesTheTemporariesOfAnotherUser) {
    // Changing the owner of a file to someone else needs root, so the test is skipped for ordinary
    // users.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another user";
    const std::string dead = std::to_string(testing::ended_process_id());
    // The two names differ only in the last number, so the owner is the one thing that can explain
    // a different outcome.
    const fs::path theirs = dir_ / (".tq-pack-" + dead + "-1-2-0.tmp");
    const fs::path ours = dir_ / (".tq-pack-" + dead + "-1-2-1.tmp");
    std::ofstream(theirs) << "x";
    std::ofstream(ours) << "x";
    ASSERT_EQ(0, ::chown(theirs.c_str(), 4000000, 4000000));
    remove_dead_temporaries(dir_.string());
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_FALSE(fs::exists(ours));
}

// The sweep removes what it checked, in the folder it listed: a folder swapped
// for a link to another folder while it works takes nothing from that other one.
TEST_F(TempFileTest, SweepRemovesOnlyInTheFolderItListed) {
    const std::string name =
        ".tq-pack-" + std::to_string(testing::ended_process_id()) + "-1-2-0.tmp";
    const fs::path folder = dir_ / "work";
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directory(folder);
    fs::create_directory(elsewhere);
    std::ofstream(folder / name) << "x";
    std::ofstream(dir_ / "target") << "kept";
    // Same name as the file to be swept, but here it is a link that must stay. Deleting by path
    // after the swap would hit this one.
    fs::create_symlink(dir_ / "target", elsewhere / name);
    // Called while the sweep is at work. The listed folder is first renamed, which frees its name,
    // and a link to the other folder then takes that name.
    set_temporary_sweep_hook([&](const std::string&) {
        fs::rename(folder, dir_ / "moved");
        fs::create_directory_symlink(elsewhere, folder);
    });
    remove_dead_temporaries(folder.string());
    // The hook holds references to locals of this test, so it must be cleared before they go out
    // of scope and a later sweep calls it.
    set_temporary_sweep_hook({});
    EXPECT_TRUE(fs::exists(fs::symlink_status(elsewhere / name)));
    // The checked file is gone from the renamed folder, so the deletion followed the folder that
    // was listed and not its path.
    EXPECT_FALSE(fs::exists(dir_ / "moved" / name));
}

TEST_F(TempFileTest, OwnerIsReadOnlyFromTheProgramsOwnPrefixes) {
    // Writes a name with each known prefix and reads it back; 77 is the process id, and the
    // numbers after it must not be mistaken for it.
    for (std::string_view prefix : kTemporaryPrefixes)
        EXPECT_EQ(temp_file_owner(temp_file_name(std::string(prefix), 77, 5, 6, 7)), 77u) << prefix;
    EXPECT_EQ(temp_file_owner(temp_file_name(".tqnotes", 4000000, 1, 1, 1)), std::nullopt);
    // Zero is not accepted as a process id, even when the rest of the name is in order.
    EXPECT_EQ(temp_file_owner(temp_file_name(".tq-output", 0, 1, 1, 1)), std::nullopt);
    // This id does not fit in 32 bits, so it gives no owner instead of being cut down to some
    // other process's number.
    EXPECT_EQ(temp_file_owner(".tq-output-99999999999-1-1-1.tmp"), std::nullopt);
}

}  // namespace
}  // namespace ordwick
