// "info", "verify" and "contents" run through ordwick_run over archives written
// by write_archive: their exact output lines, stream kinds, failure messages and
// result codes.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "archive/writer_input_text.h"
#include "base/record_text.h"
#include "cli/archive_command.h"
#include "cli/command_line.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "reader/archive_queries.h"

namespace ordwick {
namespace {

using testing::ScratchDir;
using namespace write_testing;

// One output line as the callback received it, with the stream it was meant for.
struct Line {
    uint8_t kind;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Everything one run produced. The result starts at -1 and is overwritten by the return value of
// ordwick_run.
struct RunOutput {
    int32_t result = -1;
    std::string message;
    std::vector<Line> lines;

    // The lines before the closing "elapsed_s=" line, which must be the last
    // line, and the only one, on the standard output stream.
    std::vector<std::string> closed_texts() const {
        // EXPECT does not stop the function, so the empty case is tested again and returns before
        // back() would read from an empty vector.
        EXPECT_FALSE(lines.empty());
        if (lines.empty())
            return {};
        EXPECT_EQ(lines.back().kind, ORDWICK_STREAM_STDOUT);
        EXPECT_TRUE(lines.back().text.starts_with("elapsed_s=")) << lines.back().text;
        std::vector<std::string> out;
        // Writing the bound as i + 1 < size leaves out the last line without an unsigned
        // subtraction. With a single line the loop does not run and the result is empty.
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_FALSE(lines[i].text.starts_with("elapsed_s=")) << lines[i].text;
            out.push_back(lines[i].text);
        }
        return out;
    }
};

// The callback handed to ordwick_run. The user data is the RunOutput of the current run, and the
// text is copied into a string, so nothing depends on the pointer after the call.
void collect(void* user_data, uint8_t kind, const char* text) {
    static_cast<RunOutput*>(user_data)->lines.push_back({kind, text});
}

// Runs one command through the C interface. The pointers borrow from the argument strings, which
// outlive the call, and there is no cancel handle.
RunOutput run(const std::vector<std::string>& arguments) {
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments)
        pointers.push_back(argument.c_str());
    RunOutput out;
    // Zeroed, so the message reads as empty if nothing is written to it. It has to hold the
    // complete usage text, because the failure cases compare that text in full.
    char buffer[8192] = {};
    out.result = ordwick_run(pointers.data(), pointers.size(), collect, &out, nullptr, buffer,
                             sizeof buffer);
    out.message = buffer;
    return out;
}

// Builds the expected hex of a digest filled with one byte: "bd" 32 times gives the 64 digits of a
// 32-byte build ID.
std::string repeated(const std::string& text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += text;
    return out;
}

// The four application IDs do not follow the printed order. The listings show Unknown first, then
// the Switch1 applications 1000 and 7000, then Switch2 with 3000, while the input adds them as A,
// B, C, D.
constexpr uint64_t kAppUnknown = 0x0100000000005000ull;
constexpr uint64_t kAppAddons = 0x0100000000007000ull;

MediaSource nacp_media(const fixture::NacpSpec& spec) {
    return media_of(fixture::build_nacp(spec), MediaType::Nacp);
}

// Application A (Switch1): a native base with a NACP whose first title is blank,
// a tree update without metadata and an add-on with a stored title and no NACP.
// Application B (Switch2): an update and a standalone update. Application C
// (Unknown): a snapshot of unknown type. Application D (no Programs): an add-on
// without IDs holding a small ".cnmt.nca". Resource files for A and B.
WriterInput listing_input() {
    // The order in which snapshots are added matters: the tests address them by index, so for
    // application A 0 is the base, 1 the update and 2 the add-on.
    WriterInput input;
    ApplicationInput a = application_a();

    SnapshotInput base;
    base.program_id = kAppA;
    base.snapshot_type = SnapshotType::Base;
    base.content_id = content_id(0xB0);
    Digest build{};
    build.fill(0xBD);
    // A build ID and a content ID are set on this snapshot alone, so "info" prints Some(...) for
    // it and None for the others.
    base.build_id = build;
    fixture::NacpSpec nacp;
    // A title of nothing but white space counts as absent, so the listing moves on to the next
    // name.
    nacp.names[0] = " \t ";
    // The tab must not reach the output, where tabs separate the fields. "contents" prints this
    // title as "Game Title".
    nacp.names[1] = "Game\tTitle";
    // The trailing line break would split the output line; the listing shows "1.0.0".
    nacp.display_version = "1.0.0\n";
    base.display_metadata = DisplayMetadataInput{};
    // Must not appear in the listing: with both sources present, the title from the NACP is the
    // one printed.
    base.display_metadata->title = "Stored base title";
    base.display_metadata->nacp = nacp_media(nacp);
    base.tree.push_back(file_of("main", text_bytes(5000, 1)));
    a.snapshots.push_back(std::move(base));

    SnapshotInput update;
    update.program_id = kAppA;
    update.snapshot_type = SnapshotType::Update;
    update.numeric_version = 65536;
    // The dependency points at the base added above by its type, version 0 and program ID. The
    // "info" test expects it back as a RequiredBase record.
    update.dependencies.push_back(DependencyInput{DependencyKind::RequiredBase, std::nullopt,
                                                  pending(SnapshotType::Base, 0, kAppA)});
    update.tree.push_back(file_of("main", text_bytes(6000, 2)));
    a.snapshots.push_back(std::move(update));

    SnapshotInput dlc;
    // The add-on carries its own title ID and no program ID. "contents" therefore prints
    // 0100000000002001 for it, while "info" prints program=None.
    dlc.addon_title_id = kAddonA;
    dlc.snapshot_type = SnapshotType::Dlc;
    dlc.numeric_version = 3;
    dlc.display_metadata = DisplayMetadataInput{};
    // With no NACP the stored title is used. It gets the same cleaning: the line break becomes a
    // space and the trailing space goes, giving "Add-on title".
    dlc.display_metadata->title = "Add-on\ntitle ";
    dlc.tree.push_back(file_of("data.bin", random_bytes(3000, 3)));
    a.snapshots.push_back(std::move(dlc));

    input.applications.push_back(std::move(a));

    ApplicationInput b;
    b.application_id = kAppB;
    b.platform = Platform::Switch2;
    b.programs.push_back(ProgramInput{MediaSource{}, kAppB, std::nullopt, ProgramKind::Primary});
    // This update has no dependency and its application has no base, so "info" must show an empty
    // dependency list for it.
    SnapshotInput b_update;
    b_update.program_id = kAppB;
    b_update.snapshot_type = SnapshotType::Update;
    b_update.numeric_version = 131072;
    b_update.tree.push_back(file_of("u", text_bytes(100, 5)));
    b.snapshots.push_back(std::move(b_update));
    SnapshotInput b_standalone;
    b_standalone.program_id = kAppB;
    // The two commands name this type differently: "contents" prints "update" as for an ordinary
    // one, "info" prints StandaloneUpdate.
    b_standalone.snapshot_type = SnapshotType::StandaloneUpdate;
    b_standalone.numeric_version = 196608;
    b_standalone.tree.push_back(file_of("s", text_bytes(120, 6)));
    b.snapshots.push_back(std::move(b_standalone));
    input.applications.push_back(std::move(b));

    ApplicationInput c;
    c.application_id = kAppUnknown;
    c.platform = Platform::Unknown;
    c.programs.push_back(
        ProgramInput{MediaSource{}, kAppUnknown, std::nullopt, ProgramKind::Unknown});
    SnapshotInput other;
    other.program_id = kAppUnknown;
    // "contents" prints the unknown type as "other".
    other.snapshot_type = SnapshotType::Unknown;
    other.tree.push_back(file_of("o", text_bytes(50, 7)));
    c.snapshots.push_back(std::move(other));
    input.applications.push_back(std::move(c));

    ApplicationInput d;
    d.application_id = kAppAddons;
    d.platform = Platform::Switch1;
    // Neither a program ID nor an add-on title ID is set, so the listing has to look for an ID in
    // the files.
    SnapshotInput bare_dlc;
    bare_dlc.snapshot_type = SnapshotType::Dlc;
    bare_dlc.numeric_version = 1;
    // The name matches a content meta NCA, but the file is one byte short of the 1024 bytes that
    // the routes test below reads an ID from. The listing falls back to sixteen zeros.
    bare_dlc.tree.push_back(file_of("small.cnmt.nca", random_bytes(1023, 4)));
    d.snapshots.push_back(std::move(bare_dlc));
    input.applications.push_back(std::move(d));

    SourceResourceInput res_a;
    res_a.kind = kSourceResourceOrdinary;
    res_a.application_id = kAppA;
    res_a.platform = Platform::Switch1;
    // File names are cleaned like titles: the tab is printed as a space, which keeps the number of
    // fields in a "@RESOURCE" line fixed.
    res_a.files.push_back(file_of("game\tfile.bin", random_bytes(2000, 8)));
    res_a.files.push_back(file_of("ticket", text_bytes(600, 9)));
    input.source_resources.push_back(std::move(res_a));
    SourceResourceInput res_b;
    // The kind is printed as a bare number, so this resource shows 1 where the ordinary ones of
    // application A show 0.
    res_b.kind = 1;
    res_b.application_id = kAppB;
    res_b.platform = Platform::Switch2;
    res_b.files.push_back(file_of("partition.hfs0", random_bytes(900, 10)));
    input.source_resources.push_back(std::move(res_b));
    return input;
}

// Takes the input by value because write_archive consumes it. A failed write is recorded as a test
// failure and the path is still returned, so callers can use the call as an initializer.
std::string write(WriterInput input, const std::string& path) {
    auto report = write_archive(std::move(input), path, default_writer_options());
    EXPECT_TRUE(report) << (report ? "" : report.error().message);
    return path;
}

class ArchiveListing : public ::testing::Test {
  protected:
    // Writes a new archive for each test and loads its summary, from which the tests take the
    // identities they expect. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        archive_ = write(listing_input(), scratch_.file("listing.tq"));
        auto loaded = summarize_archive(archive_, default_writer_options(), false, true);
        ASSERT_TRUE(loaded);
        summary_ = std::move(*loaded);
        ASSERT_EQ(summary_.applications.size(), 4u);
    }
    const ApplicationSummary& app(uint64_t id) const {
        for (const ApplicationSummary& app : summary_.applications) {
            if (app.application_id == id)
                return app;
        }
        ADD_FAILURE() << "no application " << id;
        // A reference has to be returned even after the failure is recorded. The first application
        // exists, since SetUp has asserted that there are four.
        return summary_.applications.front();
    }
    // The hex identity of a snapshot by its index in the application. An index out of range fails
    // the test and yields an empty string instead of reading past the vector.
    std::string identity(uint64_t app_id, size_t snapshot) const {
        const ApplicationSummary& owner = app(app_id);
        EXPECT_LT(snapshot, owner.snapshots.size());
        return snapshot < owner.snapshots.size() ? to_hex(owner.snapshots[snapshot].identity)
                                                 : std::string();
    }

    // Holds the archive on disk, so it has to live as long as the test that reads it.
    ScratchDir scratch_;
    std::string archive_;
    ArchiveSummary summary_;
};

TEST_F(ArchiveListing, ContentsLines) {
    RunOutput result = run({"contents", archive_});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    for (const Line& line : result.lines)
        EXPECT_EQ(line.kind, ORDWICK_STREAM_STDOUT) << line.text;

    // The fields of a "@SNAPSHOT" line are identity, type, application ID, title ID, version,
    // display version and title; absent texts stay as empty fields. The title ID of an update is
    // the application ID plus 0x800, so 0100000000001000 gives 0100000000001800.
    std::vector<std::string> expected = {
        "@APP\t0100000000005000\tUnknown",
        "@SNAPSHOT\t" + identity(kAppUnknown, 0) +
            "\tother\t0100000000005000\t0100000000005000\t0\t\t",
        "@STORAGE\t" + identity(kAppUnknown, 0) + "\ttree",
        "@APP\t0100000000001000\tSwitch1",
        "@SNAPSHOT\t" + identity(kAppA, 0) +
            "\tbase\t0100000000001000\t0100000000001000\t0\t1.0.0\tGame Title",
        "@STORAGE\t" + identity(kAppA, 0) + "\tnative",
        "@SNAPSHOT\t" + identity(kAppA, 1) +
            "\tupdate\t0100000000001000\t0100000000001800\t65536\t\t",
        "@STORAGE\t" + identity(kAppA, 1) + "\ttree",
        "@SNAPSHOT\t" + identity(kAppA, 2) +
            "\tdlc\t0100000000001000\t0100000000002001\t3\t\tAdd-on title",
        "@STORAGE\t" + identity(kAppA, 2) + "\ttree",
        "@APP\t0100000000007000\tSwitch1",
        "@SNAPSHOT\t" + identity(kAppAddons, 0) +
            "\tdlc\t0100000000007000\t0000000000000000\t1\t\t",
        "@STORAGE\t" + identity(kAppAddons, 0) + "\ttree",
        "@APP\t0100000000003000\tSwitch2",
        "@SNAPSHOT\t" + identity(kAppB, 0) +
            "\tupdate\t0100000000003000\t0100000000003800\t131072\t\t",
        "@STORAGE\t" + identity(kAppB, 0) + "\ttree",
        "@SNAPSHOT\t" + identity(kAppB, 1) +
            "\tupdate\t0100000000003000\t0100000000003800\t196608\t\t",
        "@STORAGE\t" + identity(kAppB, 1) + "\ttree",
        "@RESOURCE\t0100000000001000\t0\t2000\tgame file.bin",
        "@RESOURCE\t0100000000001000\t0\t600\tticket",
        "@RESOURCE\t0100000000003000\t1\t900\tpartition.hfs0",
        "@RECLAIMABLE\t" + std::to_string(summary_.reclaimable),
    };
    // The allocated size is optional in the summary, and the line is expected only when the
    // summary holds one. It comes between the reclaimable bytes and the file size, so the order of
    // these two appends counts.
    if (summary_.allocated)
        expected.push_back("@ALLOCATED\t" + std::to_string(*summary_.allocated));
    expected.push_back("@SIZE\t" + std::to_string(std::filesystem::file_size(archive_)));
    EXPECT_EQ(result.closed_texts(), expected);
}

TEST_F(ArchiveListing, InfoLines) {
    RunOutput result = run({"info", archive_});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    for (const Line& line : result.lines)
        EXPECT_EQ(line.kind, ORDWICK_STREAM_STDOUT) << line.text;

    // The parameter hides the fixture's method of the same name, hence the explicit this->. The
    // text mirrors how "info" prints an optional: Some("...") or None.
    auto display = [&](uint64_t app) {
        const auto& source = this->app(app).metadata_source;
        return source ? "Some(\"" + to_hex(*source) + "\")" : std::string("None");
    };
    // The expected text comes from the same formatter family as the output, so its beginning is
    // checked against a literal as well. Otherwise an empty list would match itself.
    const std::string update_dependencies = record_text(app(kAppA).snapshots[1].dependencies);
    EXPECT_TRUE(update_dependencies.starts_with("[DependencyInput { kind: RequiredBase, "))
        << update_dependencies;
    // Fixes which snapshot supplies the display data of application A: its base. Without this
    // check the expected lines would accept whatever the summary names.
    EXPECT_EQ(display(kAppA), "Some(\"" + identity(kAppA, 0) + "\")");
    // Application D has no programs, so no "PROGRAM" line stands between its "APPLICATION" line
    // and its snapshot. The other applications have one each.
    const std::vector<std::string> expected = {
        "APPLICATION Unknown 0100000000005000; DISPLAY SNAPSHOT " + display(kAppUnknown),
        "PROGRAM 0100000000005000 Unknown",
        "SNAPSHOT " + identity(kAppUnknown, 0) +
            " Unknown version=0 program=Some(\"0100000000005000\") build=None content=None "
            "dependencies=[]",
        "APPLICATION Switch1 0100000000001000; DISPLAY SNAPSHOT " + display(kAppA),
        "PROGRAM 0100000000001000 Primary",
        "SNAPSHOT " + identity(kAppA, 0) +
            " Base version=0 program=Some(\"0100000000001000\") build=Some(\"" +
            repeated("bd", 32) + "\") content=Some(\"" + repeated("b0", 16) + "\") dependencies=[]",
        "SNAPSHOT " + identity(kAppA, 1) +
            " Update version=65536 program=Some(\"0100000000001000\") build=None content=None "
            "dependencies=" +
            update_dependencies,
        "SNAPSHOT " + identity(kAppA, 2) +
            " Dlc version=3 program=None build=None content=None dependencies=[]",
        "APPLICATION Switch1 0100000000007000; DISPLAY SNAPSHOT None",
        "SNAPSHOT " + identity(kAppAddons, 0) +
            " Dlc version=1 program=None build=None content=None dependencies=[]",
        "APPLICATION Switch2 0100000000003000; DISPLAY SNAPSHOT " + display(kAppB),
        "PROGRAM 0100000000003000 Primary",
        "SNAPSHOT " + identity(kAppB, 0) +
            " Update version=131072 program=Some(\"0100000000003000\") build=None content=None "
            "dependencies=[]",
        "SNAPSHOT " + identity(kAppB, 1) +
            " StandaloneUpdate version=196608 program=Some(\"0100000000003000\") build=None "
            "content=None "
            "dependencies=[]",
    };
    EXPECT_EQ(result.closed_texts(), expected);
}

TEST_F(ArchiveListing, VerifyPasses) {
    RunOutput result = run({"verify", archive_});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    EXPECT_EQ(result.closed_texts(),
              std::vector<std::string>{
                  "PASS Strict archive verification; no source comparison requested"});
    // On an intact archive nothing comes before the PASS line, so the first line is already on
    // standard output.
    EXPECT_EQ(result.lines.front().kind, ORDWICK_STREAM_STDOUT);
}

// A slot page that is neither a header nor zero is named by every command
// that opens the archive, once, with the generation opened from the other slot.
TEST_F(ArchiveListing, ReadersWarnOfADamagedHeaderSlot) {
    {
        // Opening for both reading and writing keeps the existing content; output mode alone would
        // truncate the archive. The enclosing block closes the file, so the byte is on disk before
        // the first command runs.
        std::fstream file(archive_, std::ios::binary | std::ios::in | std::ios::out);
        // Offset 4136 lies 40 bytes into the second 4096-byte page, the one the warning calls slot
        // 1. Slot 0 stays intact, so the archive still opens.
        file.seekp(4096 + 40);
        file.put('\x5a');
    }
    const std::string warning =
        "Warning: header slot 1 is damaged; the archive was opened at generation 0 from the "
        "other slot";
    RunOutput result = run({"verify", archive_});
    ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
    EXPECT_EQ(result.closed_texts(),
              (std::vector<std::string>{
                  warning, "PASS Strict archive verification; no source comparison requested"}));
    // closed_texts() drops the stream kinds, so the warning's stream is checked separately: it
    // goes to standard error while the result stays on standard output.
    EXPECT_EQ(result.lines.front().kind, ORDWICK_STREAM_STDERR);
    for (const char* command : {"info", "contents"}) {
        SCOPED_TRACE(command);
        RunOutput other = run({command, archive_});
        ASSERT_EQ(other.result, ORDWICK_RESULT_OK) << other.message;
        ASSERT_FALSE(other.lines.empty());
        EXPECT_EQ(other.lines.front().text, warning);
        EXPECT_EQ(other.lines.front().kind, ORDWICK_STREAM_STDERR);
        // Finding the warning in first place does not rule out a second one further down, so the
        // lines are counted.
        size_t warnings = 0;
        for (const Line& line : other.lines)
            warnings += line.text.starts_with("Warning");
        EXPECT_EQ(warnings, 1u);
    }
}

// A DLC without IDs shows the title ID of its content meta NCA, read through
// the snapshot file reader; a file without the NCA marker is passed over.
TEST(ArchiveListingRoutes, ContentMetaNcaIsReadThroughTheFileReader) {
    // The same file is listed without and with the marker. Only the marked one may change the
    // printed ID, which shows that the name alone is not enough.
    for (bool marked : {false, true}) {
        SCOPED_TRACE(marked);
        ScratchDir scratch;
        // The fixed seed gives both passes the same bytes, so they differ only in what is patched
        // below.
        Bytes meta = random_bytes(1024, 1);
        if (marked) {
            // The marker goes at offset 512 and the title ID 16 bytes after it, at 528, in
            // little-endian order. Both fit in the 1024 bytes.
            std::copy_n("DNCA", 4, meta.begin() + 512);
            store_u64le(meta.data() + 528, 0x0100000000001001);
        }
        WriterInput input;
        ApplicationInput a;
        a.application_id = kAppA;
        a.platform = Platform::Switch1;
        SnapshotInput dlc;
        dlc.snapshot_type = SnapshotType::Dlc;
        InputTree folder;
        folder.push_back(file_of("meta.cnmt.nca", meta));
        // The file sits one folder down, so the search for it has to go below the root of the
        // snapshot.
        dlc.tree.push_back(directory_entry("content", std::move(folder)));
        a.snapshots.push_back(std::move(dlc));
        input.applications.push_back(std::move(a));
        std::string archive = write(std::move(input), scratch.file("dlc.tq"));

        RunOutput result = run({"contents", archive});
        ASSERT_EQ(result.result, ORDWICK_RESULT_OK) << result.message;
        ASSERT_GE(result.lines.size(), 2u);
        const std::string id = marked ? "0100000000001001" : "0000000000000000";
        EXPECT_NE(result.lines[1].text.find("\tdlc\t0100000000001000\t" + id + "\t"),
                  std::string::npos)
            << result.lines[1].text;
    }
}

// Verification with a source tree (budgets given, so the tree is not measured):
// a missing receipt fails with the system's text, a receipt without its
// manifest line with the receipt reader's message.
TEST(ArchiveListingRoutes, VerifyWithSourceTree) {
    ScratchDir scratch;
    std::string archive = write(single_snapshot_input({}), scratch.file("a.tq"));
    // A minimal package with one file. The streams are temporaries that close at the end of their
    // statements, so the files are complete before a command reads them.
    std::filesystem::create_directories(scratch.file("package/exefs"));
    std::ofstream(scratch.file("package/exefs/main")) << "main";
    std::ofstream(scratch.file("receipt")) << "TQPROVENANCE\t1\n";

    // The two runs differ only in the receipt path, so the difference in their messages comes from
    // the receipt.
    auto verify = [&](const std::string& receipt) {
        return run({"verify", archive, scratch.file("package"), receipt, "--max-nodes", "1000",
                    "--inventory-mib", "64", "--memory-mib", "256"});
    };
    RunOutput missing = verify(scratch.file("absent"));
    EXPECT_EQ(missing.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(missing.message, "No such file or directory (os error 2)");
    // A failed run prints no line at all, not even the closing "elapsed_s=" one.
    EXPECT_TRUE(missing.lines.empty());

    RunOutput present = verify(scratch.file("receipt"));
    EXPECT_EQ(present.result, ORDWICK_RESULT_FAILED);
    EXPECT_EQ(present.message, "receipt manifest absent");
    EXPECT_TRUE(present.lines.empty());
}

// Missing and damaged archives, and wrong operand counts: every command fails
// with the reader's or the grammar's message and prints nothing.
TEST(ArchiveListingRoutes, Failures) {
    ScratchDir scratch;
    const std::string good = write(single_snapshot_input({}), scratch.file("good.tq"));

    // Same header, different content: one byte of a stored block flipped.
    WriterOptions raw = default_writer_options();
    // Without compression the content is stored as it is, so the flipped bit alters stored data
    // and not a compressed stream.
    raw.compress = 0;
    const std::string flipped = scratch.file("flipped.tq");
    Bytes content = random_bytes(20000, 5);
    {
        InputTree tree;
        tree.push_back(file_of("data.bin", content));
        ASSERT_TRUE(write_archive(single_snapshot_input(std::move(tree)), flipped, raw));
        std::fstream file(flipped, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 8292 is 100 bytes past the first two 4096-byte pages, which leaves the header
        // slots untouched.
        file.seekg(8192 + 100);
        char byte = 0;
        file.read(&byte, 1);
        // The read has moved the position on by one byte, and a file stream needs a seek between
        // reading and writing. This seek serves both and returns to the same byte.
        file.seekp(8192 + 100);
        // An exclusive or with a nonzero mask changes the byte whatever its value was.
        byte = static_cast<char>(byte ^ 0x40);
        file.write(&byte, 1);
    }
    const std::string garbage = scratch.file("garbage.tq");
    // The file is longer than the two header pages, 9000 bytes against 8192, so both slots can be
    // read in full and hold no header.
    std::ofstream(garbage, std::ios::binary) << std::string(9000, 'x');
    const std::string missing = scratch.file("absent.tq");

    // Asks the reader directly for its message, so the cases check that a command passes it on
    // unchanged. An archive that loads gives an empty string, which the assertions below reject.
    auto reader_message = [](const std::string& path, bool verify) {
        auto loaded = load_archive_summary(path, default_writer_options(), verify);
        return loaded ? std::string() : loaded.error().message;
    };
    // Content verification is on for this archive, since its header is intact and only a stored
    // block differs. The garbage file already fails without it.
    const std::string flipped_message = reader_message(flipped, true);
    ASSERT_FALSE(flipped_message.empty());
    const std::string garbage_message = reader_message(garbage, false);
    ASSERT_FALSE(garbage_message.empty());

    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::string no_file = "No such file or directory (os error 2)";
    // "verify" takes either the archive alone or the archive, a package and a receipt, so two or
    // four operands give the usage text. "info" and "contents" take exactly one.
    const std::vector<Case> cases = {
        {{"info", missing}, no_file},
        {{"verify", missing}, no_file},
        {{"contents", missing}, no_file},
        {{"info", garbage}, garbage_message},
        {{"verify", garbage}, garbage_message},
        {{"contents", garbage}, garbage_message},
        {{"verify", flipped}, flipped_message},
        {{"info", good, good}, usage_text()},
        {{"info"}, usage_text()},
        {{"verify", good, good}, usage_text()},
        {{"verify", good, good, good, good}, usage_text()},
        {{"contents", good, good}, usage_text()},
        {{"contents"}, usage_text()},
        {{"info", good, "--skip-dlc"}, "--skip-dlc applies to pack-qel only"},
    };
    // The first argument is added to the failure text because several cases share one message.
    for (const Case& c : cases) {
        RunOutput result = run(c.arguments);
        EXPECT_EQ(result.result, ORDWICK_RESULT_FAILED) << c.arguments[0] << " " << c.message;
        EXPECT_EQ(result.message, c.message) << c.arguments[0];
        EXPECT_TRUE(result.lines.empty()) << c.arguments[0];
    }

    // Without content verification the flipped block goes unnoticed.
    EXPECT_EQ(run({"info", flipped}).result, ORDWICK_RESULT_OK);
}

}  // namespace
}  // namespace ordwick
