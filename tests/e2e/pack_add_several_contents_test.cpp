// "pack" and "add" of packages that hold more than one content: each content
// is planned on its own, and every archive lists, verifies and restores intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

// Builds synthetic packages from title specs, runs the commands on them in a scratch folder and
// checks the messages and output lines. A row of several_contents_cases goes through
// write_packages, which flattens its titles into package files on disk. pack_case gives all those
// files to one "pack", while add_case first packs a lone base and then adds a single package to
// that archive. Every run that is expected to succeed ends in expect_sound_archive, which needs
// the snapshot count the row predicts.
constexpr uint64_t kGame = 0x0100000000010000;

// A second update of the game with an executable and a NACP of its own.
TitleSpec second_update() {
    // 131072 is twice 65536, the version that dlc_needing_update asks for, so the two numbers stay
    // distinct within the table.
    TitleSpec spec = update_title(kGame, 131072);
    // XOR with a nonzero value always changes the byte, so this build ID differs from the one
    // update_title sets, whatever that one is.
    spec.program->main.build_id[1] ^= 0x33;
    spec.control->nacp.display_version = "1.0.2";
    return spec;
}

// In its case this DLC shares a package with the base, while the update comes in a second package,
// so "pack" has to look across its sources.
TitleSpec dlc_needing_update(uint32_t index) {
    TitleSpec dlc = dlc_title(kGame, index);
    dlc.required_application_version = 65536;
    return dlc;
}

// Appends the files title by title in the given order and drops no duplicates, so one package can
// carry the contents of several titles.
std::vector<NamedFile> files_of(const std::vector<TitleSpec>& titles) {
    std::vector<NamedFile> files;
    for (const TitleSpec& title : titles) {
        // The local list makes begin() and end() below refer to the same vector.
        const std::vector<NamedFile> own = build_content_set(title).files();
        files.insert(files.end(), own.begin(), own.end());
    }
    return files;
}

Bytes dnsp(const std::vector<TitleSpec>& titles) {
    return build_dnsp(files_of(titles));
}

// All titles go into one partition named "secure", so a gamecard case differs from a DNSP case in
// the container and not in the file list.
Bytes dxci(const std::vector<TitleSpec>& titles) {
    return build_dxci({GamecardPartition{"secure", files_of(titles)}});
}

// The tab belongs to the prefix, so a longer tag that merely starts with the same letters is not
// counted.
size_t snapshot_lines(const ExportRun& r) {
    const std::vector<std::string> lines = r.stdout_texts();
    return static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("@SNAPSHOT\t"); }));
}

// Lists, verifies, extracts and restores `archive`; the restored archive is the same.
void expect_sound_archive(const testing::ScratchDir& dir, const std::string& archive,
                          size_t snapshots) {
    const ExportRun contents = run_export({"contents", archive});
    // A failed ASSERT returns from this helper only; the calling test goes on with its next case.
    ASSERT_EQ(ORDWICK_RESULT_OK, contents.result) << contents.message;
    EXPECT_EQ(snapshots, snapshot_lines(contents)) << ::testing::PrintToString(contents.texts());
    const ExportRun verified = run_export({"verify", archive});
    EXPECT_EQ(ORDWICK_RESULT_OK, verified.result) << verified.message;
    const std::string folder = dir.file("extracted-" + std::to_string(snapshots));
    const ExportRun extracted = run_export({"extract", archive, folder});
    // The restore below reads this folder, so going on after a failed extraction would only give a
    // second, misleading error.
    ASSERT_EQ(ORDWICK_RESULT_OK, extracted.result) << extracted.message;
    const std::string restored = dir.file("restored.tq");
    const ExportRun restore = run_export({"restore", folder, restored});
    ASSERT_EQ(ORDWICK_RESULT_OK, restore.result) << restore.message;
    // Comparing all bytes also catches a change in order or layout that "contents" and "verify"
    // could both accept.
    EXPECT_EQ(testing::read_file_bytes(archive), testing::read_file_bytes(restored));
    std::filesystem::remove_all(folder);
    std::filesystem::remove(restored);
}

// In each row, snapshots equals the number of titles over all packages, and a nonzero added equals
// the number of titles in the last package.
struct SeveralContents {
    const char* name;
    std::vector<std::vector<TitleSpec>> packages;  // one DNSP each, or a DXCI
    bool gamecard;                                 // the first package is a DXCI
    size_t snapshots;                              // after "pack" of every package
    size_t added;                                  // "@ADDED" lines of "add"; 0: refused
};

// Rows with added 0 have a base in their first package, which add_case then offers for refusal.
// The other rows keep the base in a package of its own and put two titles in the last one.
std::vector<SeveralContents> several_contents_cases() {
    return {
        {"two DLCs of one game beside the base",
         {{base_title(kGame)}, {dlc_title(kGame, 1), dlc_title(kGame, 2)}},
         false,
         3,
         2},
        {"an update and a DLC",
         {{base_title(kGame)}, {update_title(kGame), dlc_title(kGame, 1)}},
         false,
         3,
         2},
        {"a base and a DLC needing an update given apart",
         {{base_title(kGame), dlc_needing_update(1)}, {update_title(kGame)}},
         false,
         3,
         0},
        {"two updates of one game",
         {{base_title(kGame)}, {update_title(kGame), second_update()}},
         false,
         3,
         2},
        {"a gamecard with a base and two DLCs",
         {{base_title(kGame), dlc_title(kGame, 1), dlc_title(kGame, 2)}},
         true,
         3,
         0},
        {"a base and its update", {{base_title(kGame), update_title(kGame)}}, false, 2, 0},
    };
}

// Returns the paths in package order, which add_case relies on when it takes the front or the back
// one. A gamecard row gives source0.xci; all other packages end in .nsp.
std::vector<std::string> write_packages(const testing::ScratchDir& dir, const SeveralContents& c) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.packages.size(); ++i) {
        const bool card = c.gamecard && i == 0;
        const std::string path = dir.file("source" + std::to_string(i) + (card ? ".xci" : ".nsp"));
        testing::write_file_bytes(path, card ? dxci(c.packages[i]) : dnsp(c.packages[i]));
        paths.push_back(path);
    }
    return paths;
}

// Packs every package of the case; the archive holds every content.
void pack_case(const SeveralContents& c) {
    testing::ScratchDir dir;
    std::vector<std::string> args = {"pack"};
    for (const std::string& path : write_packages(dir, c))
        args.push_back(path);
    const std::string archive = dir.file("game.tq");
    // The archive path goes last, after all sources: pack source0.nsp source1.nsp game.tq.
    args.push_back(archive);
    const ExportRun packed = run_export(args);
    ASSERT_EQ(ORDWICK_RESULT_OK, packed.result) << packed.message;
    expect_sound_archive(dir, archive, c.snapshots);
}

// Adds the case's package without a base to an archive of the base; a package
// that holds a base keeps the refusal.
void add_case(const SeveralContents& c) {
    testing::ScratchDir dir;
    const std::vector<std::string> paths = write_packages(dir, c);
    const std::string base = dir.file("base.nsp");
    // The archive starts from a base written apart from the row's packages, so it holds exactly
    // one snapshot before "add".
    testing::write_file_bytes(base, dnsp({base_title(kGame)}));
    const std::string archive = dir.file("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run_export({"pack", base, archive}).result);
    // For "an update and a DLC" this takes source1.nsp, which has no base. For "a base and its
    // update" it takes source0.nsp, which must be refused.
    const std::string& source = c.added == 0 ? paths.front() : paths.back();
    const ExportRun added = run_export({"add", archive, source});
    if (c.added == 0) {
        EXPECT_EQ(ORDWICK_RESULT_FAILED, added.result);
        EXPECT_EQ(source + " holds a base game; an TQ holds one base, convert it instead",
                  added.message);
        // A refused package adds nothing to count, so the checks for a successful "add" do not
        // apply.
        return;
    }
    ASSERT_EQ(ORDWICK_RESULT_OK, added.result) << added.message;
    const std::vector<std::string> lines = added.stdout_texts();
    EXPECT_EQ(c.added,
              static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
                  return l.starts_with("@ADDED\t");
              })));
    // The 1 is the base already in the archive: with two added contents, three snapshots are
    // expected.
    expect_sound_archive(dir, archive, 1 + c.added);
}

TEST(SeveralContents, EachPackagePacks) {
    for (const SeveralContents& c : several_contents_cases()) {
        // The trace puts the row's name into each failure message, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.name);
        pack_case(c);
    }
}

TEST(SeveralContents, EachPackageWithoutBaseAdds) {
    for (const SeveralContents& c : several_contents_cases()) {
        SCOPED_TRACE(c.name);
        add_case(c);
    }
}

}  // namespace
}  // namespace ordwick
