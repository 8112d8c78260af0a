// "pack" and "add" through ordwick_run over built console packages: their lines,
// the archives they leave, kept recipes, and failures that leave no file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_probe.h"
#include "archive/scratch_dir.h"
#include "archive/write_fixture.h"
#include "edit/edit_request.h"
#include "fixture/console_builder.h"
#include "native/inventory_limits.h"
#include "native/native_addition.h"
#include "ordwick.h"
#include "platform/file.h"
#include "platform/process.h"
#include "reader/archive_queries.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using namespace fixture;

// The title ids in the expected lines derive from this one: its update is kGame + 0x800, printed
// as 0100000000010800, and its first DLC is kGame + 0x1001, printed as 0100000000011001.
constexpr uint64_t kGame = 0x0100000000010000;

struct RunOutput {
    int32_t result = -1;
    std::string message;
    std::vector<std::string> out;  // standard output lines
    std::vector<std::string> err;  // standard error lines
};

// `user_data` must be the RunOutput that was passed to ordwick_run beside this callback. The text
// is copied into a string, so the pointer is needed for the length of the call and no longer. A
// kind other than standard output lands in `err`.
void collect(void* user_data, uint8_t kind, const char* text) {
    auto* run = static_cast<RunOutput*>(user_data);
    (kind == ORDWICK_STREAM_STDOUT ? run->out : run->err).push_back(text);
}

// `argv` points into the strings of `args`, which outlive the call. The buffer starts zeroed, so a
// run that writes no message yields an empty one. The null argument stands where a cancel token
// would go.
RunOutput run(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    RunOutput out;
    char buffer[4096] = {};
    out.result =
        ordwick_run(argv.data(), argv.size(), collect, &out, nullptr, buffer, sizeof buffer);
    out.message = buffer;
    return out;
}

// Lines are matched by prefix, so a caller can leave out a varying tail such as a time. An empty
// list gives false.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// A scratch directory that lasts as long as the object. Its name joins the process id and a
// counter, so test processes running side by side, and several folders within one test, do not
// share a directory.
class Folder {
  public:
    Folder() {
        static int counter = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("ordwick-pack-" + std::to_string(current_process_id()) + "-" +
                 std::to_string(counter++));
        // Process ids get reused, so a directory of the same name may be left from an earlier
        // process; its files would upset the listings that the tests compare.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~Folder() {
        // The overload with an error code does not throw on a file system error, which would end
        // the process if it escaped a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::string path(const std::string& name) const { return (root_ / name).string(); }
    // A name such as "in/base.nsp" needs its folder to exist already. The stream is closed on
    // return, so the caller finds the whole file on disk.
    std::string write(const std::string& name, const Bytes& bytes) const {
        std::ofstream out(root_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path(name);
    }
    // Lists the top level alone: a subfolder appears as one name without its contents. Directory
    // order is unspecified, hence the sort. Comparing this list before and after a run also
    // reveals leftover temporary files.
    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::filesystem::path root_;
};

Bytes dnsp(const TitleSpec& spec) {
    return build_dnsp(build_content_set(spec).files());
}

// 65536 is the version that update_title carries, as the "@ADDED" lines below show. Adding this
// DLC therefore needs that update in the archive or among the files given with it.
TitleSpec dlc_needing_update() {
    TitleSpec dlc = dlc_title(kGame, 1);
    dlc.required_application_version = 65536;
    return dlc;
}

// A load error is recorded as a test failure and yields an empty summary, so the test goes on.
// Using `.at(0)` on the applications then throws instead of reading out of range.
ArchiveSummary summary_of(const std::string& path) {
    WriterOptions options;
    auto summary = load_archive_summary(path, options, true);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().message);
    return summary ? *summary : ArchiveSummary{};
}

TEST(PackCommand, WritesTheArchiveWithRecipesAndPassLine) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string out = f.path("game.tq");
    RunOutput r = run({"pack", base, out});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    // One RECIPE line, the PASS line and the elapsed line make three; the indexes from the end
    // below rely on at least that many.
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_TRUE(r.out[0].starts_with("RECIPE " + base + " kept in the TQ: ")) << r.out[0];
    // Both byte counts are compared with the real file sizes. The prefix stops at "conversion_s="
    // because the time differs from run to run.
    EXPECT_TRUE(r.out[r.out.size() - 2].starts_with(
        "PASS sources=1 source_bytes=" + std::to_string(std::filesystem::file_size(base)) +
        " tq_bytes=" + std::to_string(std::filesystem::file_size(out)) + " conversion_s="))
        << r.out[r.out.size() - 2];
    EXPECT_TRUE(r.out.back().starts_with("elapsed_s="));
    const ArchiveSummary summary = summary_of(out);
    ASSERT_EQ(1u, summary.applications.size());
    EXPECT_EQ(1u, summary.applications[0].rebuild_recipes.size());
    // The exact listing also shows that the run left no temporary file beside its output.
    EXPECT_EQ((std::vector<std::string>{"base.nsp", "game.tq"}), f.names());
    const write_testing::CheckResult check = write_testing::run_tq_check(out);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST(PackCommand, NoRecipeKeepsNone) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string out = f.path("game.tq");
    RunOutput r = run({"pack", "--no-recipe", base, out});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    // Checked on both sides: no RECIPE line is printed, and the archive itself holds no recipe.
    EXPECT_FALSE(has_line(r.out, "RECIPE"));
    EXPECT_TRUE(summary_of(out).applications.at(0).rebuild_recipes.empty());
}

// A package's own findings are printed with its path and their severity word;
// a NACP whose titles cannot be read still packs, without a title.
TEST(PackCommand, PrintsScanIssuesWithTheirSeverity) {
    Folder f;
    TitleSpec spec = base_title(kGame);
    spec.control->nacp.titles_data_format = 1;
    const std::string base = f.write("base.nsp", dnsp(spec));
    RunOutput r = run({"pack", "--no-recipe", base, f.path("game.tq")});
    // A warning goes to standard error and does not change the result of the run.
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    EXPECT_TRUE(has_line(r.err, base + ": warning: ")) << ::testing::PrintToString(r.err);
}

TEST(PackCommand, FailuresLeaveSourcesAndOutputAsTheyWere) {
    struct Case {
        const char* name;
        bool output_exists;
        TitleSpec source;
        std::string message;  // a prefix
    };
    // The second message ends at its colon, because the detail that follows it is not part of this
    // test.
    const std::vector<Case> cases = {
        {"output exists", true, base_title(kGame), "output already exists"},
        {"update without its base", false, update_title(kGame),
         "native content cannot be converted: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        const std::string source = f.write("source.nsp", dnsp(c.source));
        const std::string out = f.path("out.tq");
        const Bytes existing = pattern_bytes(100, 7);
        if (c.output_exists)
            f.write("out.tq", existing);
        // Taken once the source and any existing output are in place, so an equal listing later
        // means that the run neither added nor removed a file.
        const std::vector<std::string> before = f.names();
        RunOutput r = run({"pack", source, out});
        EXPECT_EQ(ORDWICK_RESULT_FAILED, r.result);
        EXPECT_TRUE(r.message.starts_with(c.message)) << r.message;
        EXPECT_FALSE(has_line(r.out, "elapsed_s="));
        EXPECT_EQ(before, f.names());
        if (c.output_exists) {
            // The file placed here is 100 bytes long, so an archive of another length written over
            // it would show.
            EXPECT_EQ(existing.size(), std::filesystem::file_size(out));
        }
    }
}

// This test calls ordwick_run directly because `run` passes no cancel token. The token is set
// before the run starts, so the outcome does not depend on timing, and it is freed after the run
// has returned.
TEST(PackCommand, CancelledRunLeavesNothing) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string out = f.path("game.tq");
    CancelHandle* token = ordwick_cancel_new();
    ordwick_cancel_set(token);
    const char* argv[] = {"pack", base.c_str(), out.c_str()};
    RunOutput r;
    char buffer[1024] = {};
    r.result = ordwick_run(argv, 3, collect, &r, token, buffer, sizeof buffer);
    ordwick_cancel_free(token);
    EXPECT_EQ(ORDWICK_RESULT_CANCELLED, r.result) << buffer;
    // Neither the archive nor a partly written temporary file may remain.
    EXPECT_EQ(std::vector<std::string>{"base.nsp"}, f.names());
}

// A folder argument packs every package found in it, each with its own recipe
// in path order; the figures count those packages' bytes and a virtual
// source's registered length.
TEST(PackCommand, PacksFoldersAndVirtualSourcesWithRecipes) {
    Folder f;
    std::filesystem::create_directories(f.path("in"));
    const std::string base = f.write("in/base.nsp", dnsp(base_title(kGame)));
    const std::string update = f.write("in/update.nsp", dnsp(update_title(kGame)));
    // The source stays in scope for the whole test, so its path remains registered while the run
    // reads from it.
    const RegisteredBytes dlc("several-dlc.nsp", dnsp(dlc_title(kGame, 1)));
    const std::string out = f.path("game.tq");
    RunOutput r = run({"pack", f.path("in"), dlc.path(), out});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    // Three RECIPE lines, the PASS line and the elapsed line.
    ASSERT_GE(r.out.size(), 5u);
    EXPECT_TRUE(r.out[0].starts_with("RECIPE " + base + " kept in the TQ: ")) << r.out[0];
    EXPECT_TRUE(r.out[1].starts_with("RECIPE " + update + " kept in the TQ: ")) << r.out[1];
    EXPECT_TRUE(r.out[2].starts_with("RECIPE " + dlc.path() + " kept in the TQ: ")) << r.out[2];
    const uint64_t bytes =
        std::filesystem::file_size(base) + std::filesystem::file_size(update) + dlc.bytes().size();
    // "sources" counts the two arguments, the folder and the virtual source, while the bytes cover
    // all three packages. The space after the number keeps a longer number with the same leading
    // digits from matching.
    EXPECT_TRUE(r.out[3].starts_with("PASS sources=2 source_bytes=" + std::to_string(bytes) + " "))
        << r.out[3];
    const ArchiveSummary summary = summary_of(out);
    ASSERT_EQ(1u, summary.applications.size());
    // The base, the update and the DLC share one game, so they become three snapshots of a single
    // application.
    EXPECT_EQ(3u, summary.applications[0].snapshots.size());
    EXPECT_EQ(3u, summary.applications[0].rebuild_recipes.size());
}

TEST(AddCommand, AddsAFolderWithRecipes) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string archive = f.path("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);
    std::filesystem::create_directories(f.path("in"));
    // This name sorts before update.nsp, so the DLC's recipe is expected first, although the DLC
    // depends on the update.
    const std::string dlc = f.write("in/dlc.nsp", dnsp(dlc_needing_update()));
    const std::string update = f.write("in/update.nsp", dnsp(update_title(kGame)));
    RunOutput r = run({"add", archive, f.path("in")});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    EXPECT_TRUE(has_line(r.out, "@ADDED\tupdate\t0100000000010800\t65536"));
    EXPECT_TRUE(has_line(r.out, "@ADDED\tdlc\t0100000000011001\t0"));
    const auto recipe = std::find_if(r.out.begin(), r.out.end(),
                                     [](const std::string& l) { return l.starts_with("RECIPE "); });
    // Both `recipe[0]` and `recipe[1]` are read below, so two lines have to remain from the first
    // RECIPE line on.
    ASSERT_LT(recipe + 1, r.out.end());
    EXPECT_TRUE(recipe[0].starts_with("RECIPE " + dlc + " kept in the TQ: ")) << recipe[0];
    EXPECT_TRUE(recipe[1].starts_with("RECIPE " + update + " kept in the TQ: ")) << recipe[1];
    const ArchiveSummary summary = summary_of(archive);
    EXPECT_EQ(3u, summary.applications.at(0).snapshots.size());
    // The base was packed with "--no-recipe", so the two recipes belong to the DLC and the update.
    EXPECT_EQ(2u, summary.applications.at(0).rebuild_recipes.size());
    const write_testing::CheckResult check = write_testing::run_tq_check(archive);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.summary.at("generation"), "0");  // an edited archive
}

// A package served as a virtual source whose read callback fails once: on
// the read that touches its icon bytes after `skip` such reads succeeded.
class FailingIconSource {
  public:
    // The icon is located by its content, so the package must contain these bytes unchanged, and
    // `start_` and `end_` enclose them as a half-open range. The object hands its own address to
    // the callback, so it must stay in place while it is registered.
    FailingIconSource(const std::string& name, Bytes bytes, int skip)
        : bytes_(std::move(bytes)), skip_(skip) {
        // The 8 bytes here and the 0x40 pattern bytes make 72 in all. They have to equal what the
        // fixture builder writes as its default icon, or the search below finds nothing.
        Bytes icon = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};  // the default icon
        const Bytes body = pattern_bytes(0x40, 0x1C0);
        icon.insert(icon.end(), body.begin(), body.end());
        const auto at = std::search(bytes_.begin(), bytes_.end(), icon.begin(), icon.end());
        start_ = static_cast<uint64_t>(at - bytes_.begin());
        end_ = start_ + icon.size();
        // Registration comes last because the callback uses the bytes and the range set above.
        registration_ = register_source(name, bytes_.size(), read, this);
    }
    const std::string& path() const { return registration_->path(); }
    bool failed() const { return failed_; }

  private:
    static int32_t read(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
        auto* self = static_cast<FailingIconSource*>(user_data);
        // With the icon at 1000 to 1072, a read of 100 bytes at 900 ends just before it and does
        // not count, while one of 101 bytes does. `skip_` is tested last, so it counts down on
        // touching reads alone: a skip of 2 lets two through and fails the third. After that
        // `failed_` lets later reads succeed.
        if (!self->failed_ && offset < self->end_ && offset + length > self->start_ &&
            self->skip_-- == 0) {
            self->failed_ = true;
            return 1;
        }
        // Comparing by subtraction keeps a large offset plus length from wrapping round. The first
        // test must come first, as it keeps the subtraction from going below zero.
        if (offset > self->bytes_.size() || self->bytes_.size() - offset < length)
            return 1;
        std::memcpy(buffer, self->bytes_.data() + offset, length);
        return 0;
    }

    Bytes bytes_;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    int skip_;
    bool failed_ = false;
    // Members are destroyed in reverse order, so as the last one the registration goes away before
    // the bytes it serves.
    std::unique_ptr<SourceRegistration> registration_;
};

// Wherever the one failing read falls, the run fails with the read's error, or
// prints it as a finding and keeps the complete presentation: an archive never
// silently lacks the title, publisher, icon or NACP.
TEST(PackAndAdd, AFailedSourceReadIsNeverDropped) {
    const std::string unreadable = "the caller could not read";
    for (const bool add : {false, true}) {
        // Each round lets one more icon read succeed before the failure. The loop ends with the
        // first round in which the failure did not happen, because the run made no more icon reads
        // than `skip`.
        for (int skip = 0;; ++skip) {
            SCOPED_TRACE((add ? "add, read " : "pack, read ") + std::to_string(skip));
            // A bound on the rounds, so that a run whose icon reads kept growing would fail the
            // test instead of looping on.
            ASSERT_LT(skip, 32);
            Folder f;
            const std::string archive = f.path("game.tq");
            // "add" refuses a base game, so it gets an update, and the base is packed into the
            // archive first.
            const TitleSpec title = add ? update_title(kGame) : base_title(kGame);
            FailingIconSource source("failing-icon.nsp", dnsp(title), skip);
            if (add) {
                const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
                ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);
            }
            const RunOutput r = add ? run({"add", "--no-recipe", archive, source.path()})
                                    : run({"pack", "--no-recipe", source.path(), archive});
            // If a run touches the icon three times, skips 0, 1 and 2 fail one read each and skip
            // 3 ends up here, with each position covered.
            if (!source.failed())
                break;
            if (r.result != ORDWICK_RESULT_OK) {
                // A failed hash check of the new package is refused as a whole.
                const bool refused =
                    add && r.message == "new native source contains invalid or incomplete content";
                EXPECT_TRUE(refused || r.message.find(unreadable) != std::string::npos)
                    << r.message;
                continue;
            }
            // A "pack" that succeeds in spite of the failed read has to print it as a finding
            // under the source's path. For "add" the presentation check below is the whole
            // requirement.
            if (!add) {
                EXPECT_TRUE(std::any_of(r.err.begin(), r.err.end(), [&](const std::string& l) {
                    return l.starts_with(source.path() + ": ") &&
                           l.find(unreadable) != std::string::npos;
                })) << ::testing::PrintToString(r.err);
            }
            const ArchiveSummary summary = summary_of(archive);
            // After "add" this loop covers the base as well as the new update. `value_or` turns a
            // missing title or publisher into a plain mismatch instead of an exception.
            for (const SnapshotSummary& s : summary.applications.at(0).snapshots) {
                WriterOptions options;
                auto shown = read_snapshot_presentation(archive, options, s.identity, true);
                ASSERT_TRUE(shown) << shown.error().message;
                EXPECT_EQ("Fixture Game", shown->title.value_or(""));
                EXPECT_EQ("Fixture Publisher", shown->publisher.value_or(""));
                EXPECT_TRUE(shown->display_media && shown->nacp);
            }
        }
    }
}

// An update of a version the archive holds as a standalone update is the same
// content: "add" skips it, and the native addition refuses it.
TEST(AddCommand, AnUpdateHeldAsStandaloneIsAlreadyInTheArchive) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string update = f.write("update.nsp", dnsp(update_title(kGame)));
    const std::string archive = f.path("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);
    // The standalone update is built by hand through the edit interface. Its single file "main"
    // has nothing in common with the package in update.nsp, so the two can match by game and
    // version but not by their bytes.
    EditRequest request;
    ApplicationInput application;
    application.application_id = kGame;
    application.platform = Platform::Switch1;
    application.programs.push_back(
        ProgramInput{MediaSource{}, kGame, std::nullopt, ProgramKind::Primary});
    SnapshotInput standalone;
    standalone.program_id = kGame;
    standalone.snapshot_type = SnapshotType::StandaloneUpdate;
    // The same version that update_title carries; a different number would make the package a new
    // update.
    standalone.numeric_version = 65536;
    standalone.tree.push_back(write_testing::file_of("main", pattern_bytes(300, 9)));
    application.snapshots.push_back(std::move(standalone));
    request.addition.applications.push_back(std::move(application));
    WriterOptions options;
    // The archive is passed twice, as the file to read and as the file to write, so the edit
    // happens in place.
    auto edited = apply_archive_edit(archive, archive, std::move(request), options, false);
    ASSERT_TRUE(edited) << edited.error().message;
    // Measured after the edit, so it is the baseline for both attempts below.
    const uintmax_t size = std::filesystem::file_size(archive);

    RunOutput r = run({"add", "--no-recipe", archive, update});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    EXPECT_EQ("@SKIPPED\tupdate\t0100000000010800\t65536\talready in the archive", r.out.at(0));
    EXPECT_FALSE(has_line(r.out, "@ADDED"));
    // This calls the native addition directly, without the check by which "add" skipped the
    // package, so the lower layer has to refuse the duplicate itself. kGame + 0x800 is the
    // update's title id.
    NativeAdditionBatchInput batch;
    batch.limits = default_inventory_limits(true);
    batch.items.push_back({update, kGame + 0x800, 65536, std::nullopt});
    auto added = add_native_batch_paths(archive, std::move(batch), options, false);
    ASSERT_FALSE(added);
    EXPECT_EQ("native snapshot version is already present", added.error().message);
    EXPECT_EQ(size, std::filesystem::file_size(archive));
}

TEST(AddCommand, AddsUpdateThenDlcAndSkipsWhatIsThere) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string update = f.write("update.nsp", dnsp(update_title(kGame)));
    const std::string dlc = f.write("dlc.nsp", dnsp(dlc_needing_update()));
    const std::string archive = f.path("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);

    // The DLC comes first and the update is listed twice. The run has to reorder them, because the
    // DLC needs that update, and has to drop the repeat.
    RunOutput r = run({"add", archive, dlc, update, update});
    ASSERT_EQ(ORDWICK_RESULT_OK, r.result) << r.message;
    const std::string update_id = "0100000000010800";
    const std::string dlc_id = "0100000000011001";
    // Gives the index of an exact line, or the number of lines when it is absent.
    auto at = [&](const std::string& line) {
        return std::find(r.out.begin(), r.out.end(), line) - r.out.begin();
    };
    const auto twice = at("@SKIPPED\tupdate\t" + update_id + "\t65536\tlisted twice");
    const auto added_update = at("@ADDED\tupdate\t" + update_id + "\t65536");
    const auto added_dlc = at("@ADDED\tdlc\t" + dlc_id + "\t0");
    // An absent line would get the index r.out.size(). With the DLC line below that and the other
    // two in strictly rising order before it, all three lines are shown to be present.
    ASSERT_LT(added_dlc, static_cast<ptrdiff_t>(r.out.size()));
    EXPECT_LT(twice, added_update);
    EXPECT_LT(added_update, added_dlc);
    EXPECT_TRUE(has_line(r.out, "RECIPE " + dlc));
    // The reported size is that of the finished archive on disk.
    EXPECT_TRUE(has_line(r.out, "@SIZE\t" + std::to_string(std::filesystem::file_size(archive))));
    EXPECT_TRUE(r.out.back().starts_with("elapsed_s="));

    const ArchiveSummary summary = summary_of(archive);
    ASSERT_EQ(1u, summary.applications.size());
    EXPECT_EQ(3u, summary.applications[0].snapshots.size());
    // One recipe for the update and one for the DLC: the base was packed without one, and the
    // repeated update adds no third.
    EXPECT_EQ(2u, summary.applications[0].rebuild_recipes.size());

    // A run with nothing left to add still succeeds; the skip is reported as a line, not as an
    // error.
    RunOutput again = run({"add", "--no-recipe", archive, update});
    ASSERT_EQ(ORDWICK_RESULT_OK, again.result) << again.message;
    EXPECT_EQ("@SKIPPED\tupdate\t" + update_id + "\t65536\talready in the archive",
              again.out.at(0));
    EXPECT_FALSE(has_line(again.out, "@ADDED"));
    EXPECT_EQ(3u, summary_of(archive).applications[0].snapshots.size());
}

// A package served as a virtual source whose read callback fails where
// `fails(offset, length, read)` says, `read` counting the reads from 0.
class FailingSource {
  public:
    using Rule = std::function<bool(uint64_t offset, size_t length, int read)>;
    // Members are initialised in the order of their declaration, so `bytes_` and `fails_` are
    // ready before the registration makes `read` reachable. The size comes from the member because
    // the parameter has been moved from.
    FailingSource(const std::string& name, Bytes bytes, Rule fails)
        : bytes_(std::move(bytes)),
          fails_(std::move(fails)),
          registration_(register_source(name, bytes_.size(), read, this)) {}
    const std::string& path() const { return registration_->path(); }
    // Public so that a test can compare it with the read it meant to fail. It is atomic, so the
    // count stays right even when reads arrive on several threads.
    std::atomic<int> reads{0};

  private:
    static int32_t read(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
        auto* self = static_cast<FailingSource*>(user_data);
        // Failed reads are counted too, so a repeat of a failed read gets the next number.
        const int read = self->reads++;
        // A read past the end fails before the rule is asked.
        if (offset + length > self->bytes_.size() || self->fails_(offset, length, read))
            return 1;
        std::memcpy(buffer, self->bytes_.data() + offset, length);
        return 0;
    }

    Bytes bytes_;
    Rule fails_;
    std::unique_ptr<SourceRegistration> registration_;
};

// Fails every read past the first `readable` bytes.
FailingSource::Rule past(uint64_t readable) {
    // With `readable` at 0x400, a read of 0x100 bytes at 0x300 ends exactly there and succeeds;
    // one byte more fails.
    return [readable](uint64_t offset, size_t length, int) { return offset + length > readable; };
}

// Fails read number `at` only (-1: never).
FailingSource::Rule once_at(int at) {
    // Reads are numbered from 0, so -1 matches none of them. Trying the failed read again
    // succeeds, because it has a new number.
    return [at](uint64_t, size_t, int read) { return read == at; };
}

// "add" of a package it cannot use beside a good DLC fails naming that package
// and its finding, in either order, and adds nothing.
TEST(AddCommand, APackageItCannotUseFailsTheRunAndAddsNothing) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    const std::string archive = f.path("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);
    const std::string dlc = f.write("dlc.nsp", dnsp(dlc_title(kGame, 1)));
    const Bytes update = dnsp(update_title(kGame));
    // Half of the update package: its start is intact, but the entries listed there reach beyond
    // the end of the file.
    const std::string cut =
        f.write("cut.nsp", Bytes(update.begin(), update.begin() + update.size() / 2));
    // A well-formed package that holds a text file and no content meta.
    const std::string no_meta =
        f.write("readme.nsp", build_dnsp({{"readme.txt", pattern_bytes(64, 1)}}));
    FailingSource unreadable("unreadable.nsp", update, past(0x400));
    // Taken after all sources are written and before the first "add", so both the archive and the
    // listing have to match this state after each case.
    const Bytes before = testing::read_file_bytes(archive);
    const std::vector<std::string> names = f.names();

    struct Case {
        std::string source;
        std::string finding;  // a part of the message after "{source}: "
    };
    const std::vector<Case> cases = {
        {cut, "extends past its container"},
        {unreadable.path(), "the caller could not read"},
        {no_meta, "package has no usable content meta"},
    };
    for (const Case& c : cases) {
        // Both orders are tried, because a run that worked through its sources one by one could
        // have added the good DLC before it reached the bad package.
        for (const bool first : {true, false}) {
            SCOPED_TRACE(c.source + (first ? " first" : " last"));
            const RunOutput r = first ? run({"add", "--no-recipe", archive, c.source, dlc})
                                      : run({"add", "--no-recipe", archive, dlc, c.source});
            EXPECT_EQ(ORDWICK_RESULT_FAILED, r.result);
            EXPECT_TRUE(r.message.starts_with(c.source + ": ")) << r.message;
            EXPECT_NE(r.message.find(c.finding), std::string::npos) << r.message;
            EXPECT_FALSE(has_line(r.out, "@ADDED"));
            EXPECT_EQ(before, testing::read_file_bytes(archive));
            EXPECT_EQ(names, f.names());
        }
    }
}

TEST(AddCommand, RefusalsLeaveTheArchiveUnchanged) {
    Folder f;
    const std::string base = f.write("base.nsp", dnsp(base_title(kGame)));
    // An update for another game, whose base this archive does not hold.
    const std::string other_update = f.write("other.nsp", dnsp(update_title(0x0100000000020000)));
    const std::string dlc = f.write("dlc.nsp", dnsp(dlc_needing_update()));
    const std::string empty =
        f.write("empty.nsp", build_dnsp({{"readme.txt", pattern_bytes(64, 1)}}));
    const std::string archive = f.path("game.tq");
    ASSERT_EQ(ORDWICK_RESULT_OK, run({"pack", "--no-recipe", base, archive}).result);
    // The cases share one archive, so each refusal has to leave it as it was for the next one to
    // start from the same state.
    const uintmax_t size = std::filesystem::file_size(archive);
    const std::vector<std::string> before = f.names();

    struct Case {
        std::string source;
        std::string message;
    };
    // The DLC is refused because the archive holds the base alone and no update is given with it.
    // These messages are compared in full, unlike the prefixes used for "pack".
    const std::vector<Case> cases = {
        {base, base + " holds a base game; an TQ holds one base, convert it instead"},
        {other_update, other_update +
                           ": this update is for game 0100000000020000, which is not in this "
                           "archive; nothing was added"},
        {dlc, dlc + ": this DLC needs version 65536 of game 0100000000010000; neither the "
                    "archive nor the given files have it; nothing was added"},
        {empty, "no update or DLC found in the given files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        RunOutput r = run({"add", archive, c.source});
        EXPECT_EQ(ORDWICK_RESULT_FAILED, r.result);
        EXPECT_EQ(c.message, r.message);
        EXPECT_EQ(size, std::filesystem::file_size(archive));
        EXPECT_EQ(before, f.names());
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// "pack" of a package whose read callback fails once, at its `failing`th read,
// for every read of the run: the run either fails with the read's failure (not
// a finding about the package) and leaves nothing, or writes what it writes
// with no failure.
TEST(PackCommand, AReadThatFailsOnceFailsNamingThePackageOrIsReadAgain) {
    const Bytes base = dnsp(base_title(kGame));
    Folder clean;
    // The reference run, with a rule that matches no read. Its archive is what a run that recovers
    // from a failed read has to reproduce byte for byte, so the source name and options are the
    // same in both.
    FailingSource whole("base.nsp", base, once_at(-1));
    ASSERT_EQ(ORDWICK_RESULT_OK,
              run({"pack", "--no-recipe", whole.path(), clean.path("game.tq")}).result);
    const Bytes expected = testing::read_file_bytes(clean.path("game.tq"));
    // One round for each read of the run. The source is new each time, so its count starts at 0
    // again.
    for (int failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        Folder f;
        FailingSource flaky("base.nsp", base, once_at(failing));
        const RunOutput r = run({"pack", "--no-recipe", flaky.path(), f.path("game.tq")});
        if (r.result == ORDWICK_RESULT_OK) {
            // Success means that the failed read was repeated, so the archive may not differ in
            // any byte.
            EXPECT_EQ(expected, testing::read_file_bytes(f.path("game.tq")));
        } else {
            EXPECT_EQ(ORDWICK_RESULT_FAILED, r.result);
            EXPECT_NE(r.message.find("could not read"), std::string::npos) << r.message;
            // The package is a virtual source and not a file in this folder, so after a failure
            // the folder has to be empty.
            EXPECT_EQ(f.names(), std::vector<std::string>{});
        }
        // A run of 40 reads numbers them 0 to 39. With `failing` at 40 the count is not above it,
        // so no read failed and every position has been tried. That last run has still been
        // compared with the reference.
        if (flaky.reads <= failing)
            break;
    }
}
}  // namespace
}  // namespace ordwick
