// The staged install transaction on real folders, with injected failures and recorded pauses.
#include "install_transaction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "test_support.h"

namespace ordwick::update_helper {
namespace {

using testing::Operation;
using testing::Tree;

// Checks the install transaction by comparing whole folder trees before and after a run, together
// with its leftover test and its retrying move. A test fills the staging and the installation, may
// set a rule that makes chosen file operations fail, and then runs the install; operations without
// an injected error act on the real folders. A successful run removes the staging and leaves the
// replaced and obsolete files in ".update-backup". A failed one moves files back out of
// ".update-backup.tmp" in reverse order, and what cannot be moved back stays there. A rule stays
// in force until another is set, also for the roll-back.
std::error_code errc(std::errc code) {
    return std::make_error_code(code);
}

class InstallTransactionTest : public ::testing::Test {
  protected:
    void stage(const std::string& relative, const std::string& content) {
        testing::write_file(staging + "/" + relative, content);
    }
    void place(const std::string& relative, const std::string& content) {
        testing::write_file(installation + "/" + relative, content);
    }
    // The outcome is told twice, by the result and by the error; on success the error has to be
    // cleared, whatever it held before.
    bool install(std::error_code& error) {
        return install_staged_update({files, sleeper}, staging, installation, error);
    }
    // Runs the install, expecting it to fail with `expected` and to leave the installation as
    // it was.
    void expect_untouched_failure(std::error_code expected) {
        // The whole tree is compared, so a backup folder or an empty new folder left behind fails
        // the test as well. The staging is not covered; callers check it themselves.
        const Tree before = installation_tree();
        std::error_code error;
        EXPECT_FALSE(install(error));
        EXPECT_EQ(error, expected);
        EXPECT_EQ(installation_tree(), before);
    }
    // Maps each relative path to its content, or to "<dir>" for a folder, so empty folders count
    // in a comparison.
    Tree installation_tree() const { return testing::read_tree(installation); }
    Tree staging_tree() const { return testing::read_tree(staging); }
    // The name in use while an install runs or after an incomplete roll-back. It is built from the
    // current installation folder, so it follows when a test changes that.
    std::string backup() const { return installation + "/.update-backup.tmp"; }
    // The name that the backup bears once an install has succeeded.
    std::string kept_backup() const { return installation + "/.update-backup"; }

    // An installation with a manifest and a staged update that replaces, adds and drops files.
    void make_typical_update() {
        // Against the new manifest, a.dll, USER/keep.txt and gone.dll are dropped. Only a.dll
        // really moves to the backup: the second is user data and the third is not on disk.
        // Vantrel and lib/b.dll are replaced, c.dll is new, and stray.txt, which neither manifest
        // lists, must stay.
        place("install-manifest.txt", "Vantrel\na.dll\nlib/b.dll\nUSER/keep.txt\ngone.dll\n");
        place("Vantrel", "program 1");
        place("a.dll", "a 1");
        place("lib/b.dll", "b 1");
        // "USER" and "user" are two folders here, as the file system tells letter case apart; both
        // count as user data.
        place("USER/keep.txt", "keep");
        place("user/data.bin", "data");
        place("stray.txt", "stray");
        stage("install-manifest.txt", "Vantrel\nc.dll\nlib/b.dll\n");
        stage("Vantrel", "program 2");
        stage("c.dll", "c 2");
        stage("lib/b.dll", "b 2");
    }

    // Fails every rename from the given path with the given error.
    void fail_renames_from(const std::string& from, std::error_code error) {
        files.set_rule(testing::fail_always({{Operation::Rename, from, error}}));
    }

    // Keeps the order of the calls, so the end of the list shows the order of a roll-back.
    std::vector<std::pair<std::string, std::string>> renames() const {
        std::vector<std::pair<std::string, std::string>> moves;
        for (const auto& call : files.calls()) {
            if (call.operation == Operation::Rename) {
                moves.emplace_back(call.path, call.target);
            }
        }
        return moves;
    }

    testing::TempFolder root;
    std::string staging = root / "stage";
    std::string installation = root / "install";
    testing::FaultyFileOperations files;
    testing::RecordingSleeper sleeper;
};

TEST_F(InstallTransactionTest, ReplacesAddsAndMovesObsoleteFilesIntoTheBackup) {
    make_typical_update();
    // A backup kept from an earlier update is replaced as a whole, not merged: this file is
    // missing from the expected tree.
    place(".update-backup/old-update.dll", "from the update before");
    // Starts with an error on purpose, to show that a successful install clears it.
    std::error_code error = errc(std::errc::io_error);
    ASSERT_TRUE(install(error));
    EXPECT_FALSE(error);

    // The old manifest goes into the backup unchanged, still listing gone.dll, for which no file
    // exists on either side.
    const Tree expected{
        {"install-manifest.txt", "Vantrel\nc.dll\nlib/b.dll\n"},
        {"Vantrel", "program 2"},
        {"c.dll", "c 2"},
        {"lib", "<dir>"},
        {"lib/b.dll", "b 2"},
        {"USER", "<dir>"},
        {"USER/keep.txt", "keep"},
        {"user", "<dir>"},
        {"user/data.bin", "data"},
        {"stray.txt", "stray"},
        {".update-backup", "<dir>"},
        {".update-backup/install-manifest.txt",
         "Vantrel\na.dll\nlib/b.dll\nUSER/keep.txt\ngone.dll\n"},
        {".update-backup/Vantrel", "program 1"},
        {".update-backup/a.dll", "a 1"},
        {".update-backup/lib", "<dir>"},
        {".update-backup/lib/b.dll", "b 1"},
    };
    EXPECT_EQ(installation_tree(), expected);
    EXPECT_FALSE(testing::path_exists(staging));
    EXPECT_TRUE(sleeper.pauses.empty());
}

// No file is placed first, so the installation folder has to be made by the install itself.
TEST_F(InstallTransactionTest, WritesAMissingStagingManifestAndInstallsIt) {
    stage("Vantrel", "program 2");
    stage("lib/b.dll", "b 2");
    stage("lib/install-manifest.txt", "a nested file of that name is ordinary");
    // User data in the staging is neither listed nor moved, and it disappears with the staging at
    // the end.
    stage("User/settings.ini", "never installed");
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();

    const Tree tree = installation_tree();
    // Sorted by component, and the manifest does not list itself. Only the file of that name at
    // the top is special; the one in "lib" is listed like any other.
    EXPECT_EQ(tree.at("install-manifest.txt"), "Vantrel\nlib/b.dll\nlib/install-manifest.txt\n");
    EXPECT_EQ(tree.at("lib/install-manifest.txt"), "a nested file of that name is ordinary");
    EXPECT_EQ(tree.count("User"), 0u);
    EXPECT_EQ(tree.count("User/settings.ini"), 0u);
    EXPECT_FALSE(testing::path_exists(staging));
}

TEST_F(InstallTransactionTest, NothingToInstallIsInvalidAndTouchesNothing) {
    place("install-manifest.txt", "Vantrel\n");
    place("Vantrel", "program 1");
    stage("install-manifest.txt", "Vantrel\n");
    stage("user/settings.ini", "x");
    // The byte 0xFF would be refused as an illegal byte sequence elsewhere in the staging. Getting
    // invalid_argument instead shows that the user folder is left out before names are checked.
    stage("USER/bad\xFF", "names below user are not looked at");
    const Tree before_installation = installation_tree();
    const Tree before_staging = staging_tree();
    std::error_code error;
    EXPECT_FALSE(install(error));
    // The manifest and user data do not count as something to install, so a staging with nothing
    // else is refused, and it is not deleted either.
    EXPECT_EQ(error, errc(std::errc::invalid_argument));
    EXPECT_EQ(installation_tree(), before_installation);
    EXPECT_EQ(staging_tree(), before_staging);
}

TEST_F(InstallTransactionTest, AManifestLineWithANulByteNeverNamesTheUserFolder) {
    // As text, "user\0" differs from "user" and would pass the user-data test, but a system call
    // ends the path at the NUL and would reach the real user folder.
    const char manifest[] = "Vantrel\nuser\0\nUser\0/a\n";
    // The explicit length keeps the inner NUL bytes and drops only the terminator; building the
    // string from the pointer alone would stop after "user".
    place("install-manifest.txt", std::string(manifest, sizeof manifest - 1));
    place("Vantrel", "program 1");
    place("user/settings.ini", "mine");
    place("User/a", "mine too");
    stage("Vantrel", "program 2");
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();
    const Tree tree = installation_tree();
    EXPECT_EQ(tree.at("user/settings.ini"), "mine");
    EXPECT_EQ(tree.at("User/a"), "mine too");
    // Searches the whole tree because a wrongly moved folder could appear in the backup under
    // either spelling.
    for (const auto& [path, content] : tree) {
        EXPECT_FALSE(path.starts_with(".update-backup/user")) << path;
        EXPECT_FALSE(path.starts_with(".update-backup/User")) << path;
    }
}

TEST_F(InstallTransactionTest, ObsoletePathsThroughALinkAreLeftAlone) {
    // "plugins" leads out of the installation, "settings" into the user's data.
    testing::write_file(root / "outside/a.dll", "not the installation's");
    place("user/prefs.ini", "mine");
    std::filesystem::create_directories(installation);
    std::filesystem::create_symlink(root / "outside", installation + "/plugins");
    // The target is relative, so it is resolved from the installation folder and leads to the user
    // data placed above.
    std::filesystem::create_symlink("user", installation + "/settings");
    // Both linked paths are missing from the new version and thus obsolete. Moving them by name
    // would take files from behind the links, so they are skipped and the install still succeeds.
    place("install-manifest.txt", "Vantrel\nplugins/a.dll\nsettings/prefs.ini\n");
    place("Vantrel", "program 1");
    stage("Vantrel", "program 2");
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();
    EXPECT_EQ(testing::read_file(root / "outside/a.dll"), "not the installation's");
    EXPECT_EQ(testing::read_file(installation + "/user/prefs.ini"), "mine");
    // is_symlink looks at the link itself, so this fails if the link was replaced by a folder.
    EXPECT_TRUE(std::filesystem::is_symlink(installation + "/plugins"));
    EXPECT_TRUE(std::filesystem::is_symlink(installation + "/settings"));
    EXPECT_FALSE(testing::path_exists(kept_backup() + "/plugins"));
    EXPECT_FALSE(testing::path_exists(kept_backup() + "/settings"));
}

// A link on the way to an obsolete file is merely skipped, but on the way to a staged file it
// fails the install, since that file could not be put inside the installation.
TEST_F(InstallTransactionTest, AStagedFileIsNeverWrittenThroughALink) {
    testing::write_file(root / "outside/b.dll", "not the installation's");
    std::filesystem::create_directories(installation);
    std::filesystem::create_symlink(root / "outside", installation + "/plugins");
    place("install-manifest.txt", "Vantrel\nplugins/b.dll\n");
    place("Vantrel", "program 1");
    stage("Vantrel", "program 2");
    stage("plugins/b.dll", "b 2");
    stage("install-manifest.txt", "Vantrel\nplugins/b.dll\n");
    // Taken apart from the installation, because a write through the link would show up only in
    // the outside folder.
    const Tree before_outside = testing::read_tree(root / "outside");
    const Tree before_staging = staging_tree();
    expect_untouched_failure(errc(std::errc::too_many_symbolic_link_levels));
    EXPECT_EQ(testing::read_tree(root / "outside"), before_outside);
    EXPECT_EQ(staging_tree(), before_staging);
    EXPECT_FALSE(testing::path_exists(backup()));

    // A folder on the way whose status cannot be read is refused likewise.
    std::filesystem::remove(installation + "/plugins");
    // With a real folder in place of the link, only the injected status error is left as a reason
    // to refuse, and it is returned as it is.
    std::filesystem::create_directories(installation + "/plugins");
    files.set_rule(testing::fail_always(
        {{Operation::LinkStatus, installation + "/plugins", errc(std::errc::permission_denied)}}));
    expect_untouched_failure(errc(std::errc::permission_denied));
    EXPECT_EQ(staging_tree(), before_staging);
}

TEST_F(InstallTransactionTest, StagedNamesThatAManifestCannotHoldAreRefused) {
    // In turn: a byte that is not valid UTF-8, a backslash, and a line break, which would split
    // one manifest entry in two. The last two are in a subfolder, so names are checked at depth
    // too.
    for (const std::string name : {"bad\xFF.dll", "lib/a\\b.dll", "lib/two\nlines.dll"}) {
        SCOPED_TRACE(name);
        // Fresh folders keep the bad name of one case out of the next. The helpers follow because
        // they read the two paths at each call.
        testing::TempFolder fresh;
        staging = fresh / "stage";
        installation = fresh / "install";
        place("Vantrel", "program 1");
        stage("Vantrel", "program 2");
        stage(name, "x");
        expect_untouched_failure(errc(std::errc::illegal_byte_sequence));
        // The names are checked before the manifest is written, so a refused staging gains no
        // file.
        EXPECT_FALSE(testing::path_exists(staging + "/install-manifest.txt"));
    }
}

TEST_F(InstallTransactionTest, StagingThatCannotBeListedFailsWithTheListingError) {
    place("Vantrel", "program 1");
    // Nothing has been staged yet, so the staging folder does not exist and listing it is the
    // first thing to fail.
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::no_such_file_or_directory));

    stage("Vantrel", "program 2");
    stage("lib/b.dll", "b 2");
    const std::string unreadable = staging + "/lib";
    // The top of the staging can be read and only "lib" cannot. The install has to fail, as going
    // on would install the update without lib/b.dll.
    files.set_rule(testing::fail_always(
        {{Operation::ListFolder, unreadable, errc(std::errc::permission_denied)}}));
    const Tree before = installation_tree();
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::permission_denied));
    EXPECT_EQ(installation_tree(), before);
}

TEST(LeftoverBackup, AnythingButAMissingOrEmptyFolderCounts) {
    const struct {
        const char* name;
        std::function<void(const std::string& backup)> prepare;
        // The operation made to fail, and only on the backup folder itself; nullopt leaves each
        // operation real.
        std::optional<Operation> failing;
        bool leftover;
    } cases[] = {
        {"missing", [](const std::string&) {}, std::nullopt, false},
        {"empty folder", [](const std::string& b) { std::filesystem::create_directories(b); },
         std::nullopt, false},
        {"folder with a file", [](const std::string& b) { testing::write_file(b + "/a.dll", "a"); },
         std::nullopt, true},
        {"folder with an empty folder",
         [](const std::string& b) { std::filesystem::create_directories(b + "/lib"); },
         std::nullopt, true},
        {"a file of that name", [](const std::string& b) { testing::write_file(b, "x"); },
         std::nullopt, true},
        {"status unreadable", [](const std::string&) {}, Operation::Status, true},
        {"folder not listable",
         [](const std::string& b) { std::filesystem::create_directories(b); },
         Operation::ListFolder, true},
    };
    // In doubt the answer is yes: an unreadable status counts as a leftover even though the folder
    // is missing. An empty folder inside the backup counts too, while an empty backup folder does
    // not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder installation;
        const std::string backup = installation / ".update-backup.tmp";
        c.prepare(backup);
        // The rule refers to c and backup, which both outlive this object within one pass of the
        // loop.
        testing::FaultyFileOperations files(
            [&](Operation operation, const std::string& path,
                const std::string&) -> std::optional<std::error_code> {
                if (c.failing && operation == *c.failing && path == backup) {
                    return errc(std::errc::permission_denied);
                }
                return std::nullopt;
            });
        EXPECT_EQ(has_leftover_backup(files, installation.path()), c.leftover);
    }
}

TEST_F(InstallTransactionTest, LeftoversRefuseTheInstallAndAnEmptyBackupFolderDoesNot) {
    make_typical_update();
    place(".update-backup.tmp/a.dll", "left from a failed update");
    expect_untouched_failure(errc(std::errc::file_exists));

    // Removes the file but not its folder. The refused run left the staging alone, so the same
    // update can be installed now.
    std::filesystem::remove(backup() + "/a.dll");
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();
    EXPECT_FALSE(testing::path_exists(backup()));
}

TEST_F(InstallTransactionTest, AMoveThatAlwaysFailsIsTriedTenTimesThenRolledBack) {
    make_typical_update();
    const Tree before_installation = installation_tree();
    const Tree before_staging = staging_tree();
    // Moves in order: obsolete a.dll; then Vantrel, c.dll, install-manifest.txt, lib/b.dll.
    fail_renames_from(staging + "/c.dll", errc(std::errc::permission_denied));
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::permission_denied));
    // Ten attempts give ten pauses of 200, so a pause follows the last failed attempt as well.
    EXPECT_EQ(sleeper.pauses, std::vector<uint32_t>(10, 200));
    EXPECT_EQ(files.count(Operation::Rename, staging + "/c.dll"), 10u);

    const auto moves = renames();
    // Guards the step back by three below, which would leave the list if there were fewer moves.
    ASSERT_GE(moves.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> undo(moves.end() - 3, moves.end());
    // Exact reverse of what was done: the new Vantrel leaves first, which frees the name for the
    // old one, and a.dll, moved first, returns last. c.dll never moved and needs no undoing.
    const std::vector<std::pair<std::string, std::string>> expected_undo{
        {installation + "/Vantrel", staging + "/Vantrel"},
        {backup() + "/Vantrel", installation + "/Vantrel"},
        {backup() + "/a.dll", installation + "/a.dll"},
    };
    EXPECT_EQ(undo, expected_undo);
    EXPECT_EQ(installation_tree(), before_installation);
    EXPECT_EQ(staging_tree(), before_staging);
}

TEST_F(InstallTransactionTest, FailureOfTheThirdStagedMovePutsEverythingBack) {
    // b.dll is listed but not on disk, so it is installed without a backup and the roll-back only
    // has to return it to the staging.
    place("install-manifest.txt", "a.dll\nb.dll\nc.dll\n");
    place("a.dll", "a 1");
    place("c.dll", "c 1");
    stage("install-manifest.txt", "a.dll\nb.dll\nc.dll\n");
    stage("a.dll", "a 2");
    stage("b.dll", "b 2");
    stage("c.dll", "c 2");
    const Tree before_installation = installation_tree();
    const Tree before_staging = staging_tree();
    // a.dll and b.dll are in place by now, and the old c.dll is already in the backup when the
    // staged one fails, so three kinds of state are undone at once.
    fail_renames_from(staging + "/c.dll", errc(std::errc::device_or_resource_busy));
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::device_or_resource_busy));
    EXPECT_EQ(installation_tree(), before_installation);
    EXPECT_EQ(staging_tree(), before_staging);
    EXPECT_FALSE(testing::path_exists(backup()));
}

TEST_F(InstallTransactionTest, ARollBackPutsBackAFileThatTheUpdateTurnedIntoAFolder) {
    // The old "plugins" is a file; the new version makes it a folder. The install fails after
    // the folder was made, and the roll-back must get the old file back in its place.
    place("install-manifest.txt", "Vantrel\nplugins\n");
    place("Vantrel", "program 1");
    place("plugins", "old plugins file");
    stage("install-manifest.txt", "Vantrel\nplugins/sub/a.dll\nzz.dll\n");
    stage("Vantrel", "program 2");
    stage("plugins/sub/a.dll", "a 2");
    stage("zz.dll", "z 2");
    const Tree before_installation = installation_tree();
    const Tree before_staging = staging_tree();
    // zz.dll sorts last, so the plugins/sub folders exist when it fails. A file cannot be renamed
    // onto a folder, so both emptied folders must go before the old "plugins" file can return.
    fail_renames_from(staging + "/zz.dll", errc(std::errc::permission_denied));
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::permission_denied));
    EXPECT_EQ(installation_tree(), before_installation);
    EXPECT_EQ(staging_tree(), before_staging);
    EXPECT_FALSE(testing::path_exists(backup()));
}

TEST_F(InstallTransactionTest, ALinkThatLeadsNowhereIsBackedUpNotReplaced) {
    place("install-manifest.txt", "Vantrel\ncurrent\n");
    place("Vantrel", "program 1");
    // A test that follows links would report nothing at this path, and the staged file would then
    // overwrite the link without a backup.
    std::filesystem::create_symlink("no-such-version", installation + "/current");
    stage("install-manifest.txt", "Vantrel\ncurrent\nzz.dll\n");
    stage("Vantrel", "program 2");
    stage("current", "a file now");
    stage("zz.dll", "z 2");

    // A failed install puts the link back.
    fail_renames_from(staging + "/zz.dll", errc(std::errc::permission_denied));
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_TRUE(std::filesystem::is_symlink(installation + "/current"));
    EXPECT_EQ(std::filesystem::read_symlink(installation + "/current"), "no-such-version");
    EXPECT_FALSE(testing::path_exists(backup()));

    // A successful one keeps it in the backup.
    files.set_rule({});
    // The roll-back has returned the staged files, so the same staging can be used for a second
    // attempt.
    ASSERT_TRUE(install(error)) << error.message();
    EXPECT_EQ(testing::read_file(installation + "/current"), "a file now");
    EXPECT_TRUE(std::filesystem::is_symlink(kept_backup() + "/current"));
}

TEST_F(InstallTransactionTest, AMoveThatSucceedsOnARetryKeepsTheInstallGoing) {
    make_typical_update();
    // Three failures out of ten allowed attempts: the fourth rename succeeds, which makes three
    // pauses and no roll-back.
    int failures_left = 3;
    const std::string from = staging + "/lib/b.dll";
    files.set_rule([&](Operation operation, const std::string& path,
                       const std::string&) -> std::optional<std::error_code> {
        if (operation == Operation::Rename && path == from && failures_left > 0) {
            --failures_left;
            return errc(std::errc::device_or_resource_busy);
        }
        return std::nullopt;
    });
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();
    EXPECT_EQ(sleeper.pauses, std::vector<uint32_t>(3, 200));
    EXPECT_EQ(installation_tree().at("lib/b.dll"), "b 2");
}

TEST_F(InstallTransactionTest, AnIncompleteRollBackKeepsWhatFailedInTheBackupFolder) {
    make_typical_update();
    const std::string stuck = backup() + "/Vantrel";
    // The first failure starts the roll-back, the second strikes within it. The new Vantrel is
    // already back in the staging by then, so the installation is left with no Vantrel at all.
    files.set_rule(testing::fail_always(
        {{Operation::Rename, staging + "/c.dll", errc(std::errc::permission_denied)},
         {Operation::Rename, stuck, errc(std::errc::permission_denied)}}));
    std::error_code error;
    EXPECT_FALSE(install(error));
    EXPECT_EQ(error, errc(std::errc::permission_denied));
    // Ten pauses for the failed install move, ten for the failed move back.
    EXPECT_EQ(sleeper.pauses.size(), 20u);

    const Tree tree = installation_tree();
    EXPECT_EQ(tree.at(".update-backup.tmp/Vantrel"), "program 1");
    EXPECT_EQ(tree.at("a.dll"), "a 1");  // the walk went on after the failure
    EXPECT_EQ(tree.count("Vantrel"), 0u);
    // This move was never reached: "lib/b.dll" comes after "c.dll" and "install-manifest.txt" in
    // the order.
    EXPECT_EQ(tree.at("lib/b.dll"), "b 1");
    EXPECT_EQ(staging_tree().at("Vantrel"), "program 2");
}

TEST_F(InstallTransactionTest, CrossDeviceMovesCopyAndRemoveTheSource) {
    make_typical_update();
    // The copy has to carry the permissions over, or the installed program could not be started.
    testing::make_executable(staging + "/Vantrel");
    files.set_rule([&](Operation operation, const std::string& path,
                       const std::string&) -> std::optional<std::error_code> {
        // Only moves out of the staging cross devices; those into the backup stay inside the
        // installation and are still renames.
        if (operation == Operation::Rename && path.starts_with(staging + "/")) {
            return errc(std::errc::cross_device_link);
        }
        return std::nullopt;
    });
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();
    const Tree tree = installation_tree();
    EXPECT_EQ(tree.at("Vantrel"), "program 2");
    EXPECT_EQ(tree.at("c.dll"), "c 2");
    EXPECT_EQ(tree.at("lib/b.dll"), "b 2");
    // Copied once: a rename that crosses devices leads straight to the copy and is not tried again
    // first.
    EXPECT_EQ(files.count(Operation::Copy, staging + "/Vantrel"), 1u);
    const auto permissions = std::filesystem::status(installation + "/Vantrel").permissions();
    EXPECT_NE(permissions & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // No file with ".update-copy" in its name may remain, neither in the installation nor in its
    // backup.
    for (const auto& [path, content] : tree) {
        EXPECT_EQ(path.find(".update-copy"), std::string::npos) << path;
    }
    EXPECT_FALSE(testing::path_exists(staging));
}

TEST_F(InstallTransactionTest, MoveWithRetryOutcomes) {
    // A failed copy is retried, and each attempt starts with the rename again: ten renames, ten
    // pauses. A failed removal after the copy is reported at once and leaves both files. If the
    // parent folder cannot be made, no rename is tried.
    const struct {
        const char* name;
        std::optional<Operation> failing;  // besides a rename that crosses devices
        bool cross_device;
        std::error_code expected;
        size_t renames;
        size_t pauses;
        bool target_exists;
        bool source_exists;
    } cases[] = {
        {"plain move", std::nullopt, false, {}, 1, 0, true, false},
        {"copy and removal", std::nullopt, true, {}, 1, 0, true, false},
        {"copy fails every time", Operation::Copy, true, errc(std::errc::no_space_on_device), 10,
         10, false, true},
        {"removal after the copy fails", Operation::Remove, true,
         errc(std::errc::no_space_on_device), 1, 0, true, true},
        {"parent folder cannot be made", Operation::CreateFolders, false,
         errc(std::errc::no_space_on_device), 0, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder folder;
        const std::string from = folder / "from.dll";
        // Neither "deep" nor "deep/er" exists, so each case depends on the move making the parent
        // folders.
        const std::string to = folder / "deep/er/to.dll";
        testing::write_file(from, "content");
        testing::FaultyFileOperations faulty(
            [&](Operation operation, const std::string& path,
                const std::string&) -> std::optional<std::error_code> {
                // Tied to the source path, so a rename from another path, as a copy might need,
                // still works and is not counted below.
                if (operation == Operation::Rename && c.cross_device && path == from) {
                    return errc(std::errc::cross_device_link);
                }
                if (c.failing && operation == *c.failing) {
                    return errc(std::errc::no_space_on_device);
                }
                return std::nullopt;
            });
        testing::RecordingSleeper pauses;
        EXPECT_EQ(move_with_retry({faulty, pauses}, from, to), c.expected);
        EXPECT_EQ(faulty.count(Operation::Rename, from), c.renames);
        EXPECT_EQ(pauses.pauses.size(), c.pauses);
        EXPECT_EQ(testing::path_exists(to), c.target_exists);
        EXPECT_EQ(testing::path_exists(from), c.source_exists);
        // Also covers the failed removal: the target is complete although the move reports an
        // error.
        if (c.target_exists) {
            EXPECT_EQ(testing::read_file(to), "content");
        }
    }
}

TEST_F(InstallTransactionTest, InstallationWithoutManifestGetsAPreviousVersionListing) {
    // With no manifest placed, the backup gets a listing made from the folder. At the top it takes
    // files with plain ASCII names that do not start with a dot; below, it takes only folders that
    // the update writes into, here "lib" with all its depth.
    place("Vantrel", "program 1");
    place("readme.txt", "r");
    place("USER.txt", "not user data: the first component is not \"user\"");
    place(".hidden", "h");
    place("caf\xC3\xA9.txt", "non-ASCII names are left out");
    place("user/data.bin", "d");
    place("lib/b.dll", "b 1");
    place("lib/.inner-hidden", "inner names starting with a dot are listed");
    place("lib/sub/deep.dll", "d");
    place("lib/\xC3\xB1.dll", "n");
    place("docs/manual.txt", "not a folder the update writes into");
    // A link to a file is listed like a file. The link to a folder below is neither listed nor
    // followed, or the files of "lib" would appear twice.
    std::filesystem::create_symlink("readme.txt", installation + "/readme-link");
    std::filesystem::create_symlink("lib", installation + "/lib-link");
    stage("Vantrel", "program 2");
    stage("lib/b.dll", "b 2");
    std::error_code error;
    ASSERT_TRUE(install(error)) << error.message();

    const auto listing = testing::read_file(kept_backup() + "/install-manifest.txt");
    ASSERT_TRUE(listing);
    const auto lines = testing::lines_of(*listing);
    // Compares without regard to order, while a line written twice would still show, which a plain
    // set would hide.
    const std::multiset<std::string> written(lines.begin(), lines.end());
    const std::multiset<std::string> expected{
        "Vantrel",   "readme.txt",        "readme-link",      "USER.txt",
        "lib/b.dll", "lib/.inner-hidden", "lib/sub/deep.dll",
    };
    EXPECT_EQ(written, expected);
    // The last line is ended too, and the line breaks are bare newlines without carriage returns.
    EXPECT_TRUE(listing->ends_with("\n"));
    EXPECT_EQ(listing->find('\r'), std::string::npos);
}

TEST_F(InstallTransactionTest, PreviousVersionListingFailuresAreIoErrorsAndRemoveTheBackup) {
    for (const Operation failing : {Operation::ListFolder, Operation::WriteFile}) {
        testing::TempFolder fresh;
        staging = fresh / "stage";
        installation = fresh / "install";
        place("Vantrel", "program 1");
        stage("Vantrel", "program 2");
        // Worked out after the folders have been changed, since backup() uses the current
        // installation. The listing fails on the installation itself, the writing on the manifest
        // in the backup.
        const std::string target =
            failing == Operation::ListFolder ? installation : backup() + "/install-manifest.txt";
        files.set_rule(
            testing::fail_always({{failing, target, errc(std::errc::no_space_on_device)}}));
        // The injected error is "no space", yet io_error is expected: errors of the listing are
        // replaced. The tree comparison also shows that the backup folder made before is gone.
        expect_untouched_failure(errc(std::errc::io_error));
    }
}

TEST_F(InstallTransactionTest, EarlyWriteFailuresLeaveTheInstallationUntouched) {
    const struct {
        const char* name;
        Operation failing;
        // Relative to the temporary folder of the case, which does not exist yet when the table is
        // built.
        std::string path;
        std::error_code expected;
    } cases[] = {
        {"staging manifest", Operation::WriteFile, "stage/install-manifest.txt",
         errc(std::errc::io_error)},
        {"backup folder creation", Operation::CreateFolders, "install/.update-backup.tmp",
         errc(std::errc::read_only_file_system)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempFolder fresh;
        staging = fresh / "stage";
        installation = fresh / "install";
        place("install-manifest.txt", "Vantrel\n");
        place("Vantrel", "program 1");
        stage("Vantrel", "program 2");
        const std::string target = fresh / c.path;
        // The same error is injected in both cases, so the table shows the difference: a failed
        // manifest write becomes io_error, while a failed folder creation keeps its own error.
        files.set_rule(
            testing::fail_always({{c.failing, target, errc(std::errc::read_only_file_system)}}));
        expect_untouched_failure(c.expected);
    }
}

}  // namespace
}  // namespace ordwick::update_helper
