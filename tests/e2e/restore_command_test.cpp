// "restore" through ordwick_run: an archive extracted by "extract" comes back
// byte for byte from the folder and its recipe; the lines; the refusals that
// leave the output path alone; an edited folder keeps its source resources.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_probe.h"
#include "cli/line_capture.h"
#include "export_run.h"
#include "fixture/console_builder.h"
#include "ordwick.h"
#include "reader/archive_queries.h"
#include "restore/native_snapshot_fixture.h"
#include "restore/resource_archive_fixture.h"
#include "support/opened_archive.h"

namespace ordwick {
namespace {

using restore_testing::native_snapshot;
using restore_testing::NativeSnapshotArchive;
namespace fs = std::filesystem;

using RestoreRun = test::ExportRun;

RestoreRun run(const std::vector<std::string>& arguments) {
    return test::run_export(arguments);
}

// The test finds this line by its first words and then compares it whole, so a change to the
// note's wording must be repeated here. The adjacent literals are joined with nothing between
// them, so each piece carries its own trailing space.
constexpr const char* kNote =
    "Edited restoration stages only original metadata and source resources, alongside the new "
    "TQ and writer staging; no original-size capsule is created. --temp-mib bounds temporary "
    "space.";

// A base with a RomFS, its update and a DLC, extracted with its recipe.
struct Scene : restore_testing::BaseUpdateDlcArchive {
    // Initialised after the base class and before the constructor body, so the archive already
    // exists when its scratch path is asked for, and the path is set when the extraction uses it.
    std::string dump = archive.scratch("dump");

    // A fatal gtest assertion returns from the function, which a constructor does not allow, so a
    // failed extraction is only recorded here. The test goes on, and its later steps then fail as
    // well.
    Scene() {
        const RestoreRun extracted = run({"extract", archive.path(), dump});
        EXPECT_EQ(extracted.result, 0) << extracted.message;
    }
};

// Looks at the direct entries of the directory only, not at those of its subfolders. The hyphen in
// the prefix matters: ".tqrestore.zst", the recipe itself, does not match and is not counted as a
// temporary.
bool no_temporaries(const std::string& directory) {
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(".tqrestore-"))
            return false;
    return true;
}

TEST(RestoreCommand, ExtractedArchiveComesBackByteForByte) {
    Scene scene;
    const std::string output = scene.archive.scratch("restored.tq");
    const RestoreRun r = run({"restore", scene.dump, output});
    ASSERT_EQ(r.result, 0) << r.message;
    // The line is looked up by a prefix and then compared in full, so a missing note and a
    // reworded one fail at different places. The null check must be fatal because the next
    // statement dereferences the pointer.
    const auto* note = r.find_prefix("Edited restoration stages");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->text, kNote);
    const Bytes original = testing::read_file_bytes(scene.archive.path());
    EXPECT_EQ(testing::read_file_bytes(output), original);
    const auto* summary = r.find_prefix("Restored TQ: ");
    ASSERT_NE(summary, nullptr);
    // The file count between the two checked ends is left open. The end is fixed: the byte count
    // is that of the whole source archive, and an unchanged folder stages no metadata.
    EXPECT_TRUE(summary->text.starts_with("Restored TQ: unchanged=true files="));
    EXPECT_TRUE(summary->text.ends_with(" bytes=" + std::to_string(original.size()) +
                                        " metadata_staged_bytes=0"))
        << summary->text;
    EXPECT_NE(r.find_prefix("elapsed_s="), nullptr);
    EXPECT_TRUE(no_temporaries(fs::path(output).parent_path()));

    // The restored archive verifies as an archive of its own.
    const RestoreRun verified = run({"verify", output});
    EXPECT_EQ(verified.result, 0) << verified.message;
    const write_testing::CheckResult check = write_testing::run_tq_check(output);
    EXPECT_EQ(check.status, 0) << check.output;
}

TEST(RestoreCommand, RefusalsLeaveTheOutputAlone) {
    Scene scene;
    const std::string output = scene.archive.scratch("restored.tq");
    // Three bytes that differ from any restored archive, so the comparison after the refusal shows
    // that the existing file was neither truncated nor replaced.
    testing::write_file_bytes(output, Bytes{1, 2, 3});
    const RestoreRun exists = run({"restore", scene.dump, output});
    EXPECT_NE(exists.result, 0);
    EXPECT_NE(exists.message.find("restoration output already exists"), std::string::npos)
        << exists.message;
    EXPECT_EQ(testing::read_file_bytes(output), (Bytes{1, 2, 3}));
    // The existing output has to go first. Otherwise the refusals below could come from the check
    // for an existing output, and the later check that no output was written would fail on this
    // leftover file.
    fs::remove(output);

    // Only the two operands.
    EXPECT_NE(run({"restore", scene.dump}).result, 0);
    EXPECT_NE(run({"restore", scene.dump, output, "extra"}).result, 0);

    // A folder without its recipe.
    fs::rename(scene.dump + "/.tqrestore.zst", scene.archive.scratch("kept.zst"));
    const RestoreRun missing = run({"restore", scene.dump, output});
    EXPECT_NE(missing.result, 0);
    EXPECT_FALSE(fs::exists(output));
    EXPECT_TRUE(no_temporaries(fs::path(output).parent_path()));
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// Follows one changed byte through the whole round trip: the folder is edited, restored to a new
// archive, and that archive is verified and extracted again. The summary must say unchanged=false,
// which tells a rebuild from a byte-for-byte return.
TEST(RestoreCommand, EditedFolderIsRebuiltFromItsFiles) {
    Scene scene;
    const std::string file = scene.dump + "/base/romfs/readme.txt";
    Bytes edited = testing::read_file_bytes(file);
    // Flipping all eight bits changes the byte whatever its value, for instance 0x41 to 0xBE. With
    // the size kept, only the contents can reveal the edit.
    edited[10] ^= 0xFF;  // same size, another byte
    testing::write_file_bytes(file, edited);
    const std::string output = scene.archive.scratch("edited.tq");
    const RestoreRun r = run({"restore", scene.dump, output});
    ASSERT_EQ(r.result, 0) << r.message;
    const auto* summary = r.find_prefix("Restored TQ: ");
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(summary->text.starts_with("Restored TQ: unchanged=false files=")) << summary->text;
    // A decimal count starts with 0 only when it is zero, so this search fails to match for any
    // other value, such as 4096. A rebuild is thus expected to stage some metadata, unlike the
    // unchanged case.
    EXPECT_EQ(summary->text.find(" metadata_staged_bytes=0"), std::string::npos);
    EXPECT_TRUE(no_temporaries(fs::path(output).parent_path()));
    const RestoreRun verified = run({"verify", output});
    EXPECT_EQ(verified.result, 0) << verified.message;
    const write_testing::CheckResult check = write_testing::run_tq_check(output);
    EXPECT_EQ(check.status, 0) << check.output;

    // The new archive holds the edited bytes.
    const std::string again = scene.archive.scratch("again");
    // A fresh folder is needed because the first one already holds the edited file and would prove
    // nothing about the archive. No recipe is wanted here, as only the extracted files are
    // compared.
    const RestoreRun extracted = run({"extract", output, again, "--no-restore"});
    ASSERT_EQ(extracted.result, 0) << extracted.message;
    EXPECT_EQ(testing::read_file_bytes(again + "/base/romfs/readme.txt"), edited);
}

// A deletion counts as an edit too: the restore succeeds, and the new archive lacks the file
// instead of having it filled in from the source.
TEST(RestoreCommand, EditedFolderWithoutAFile) {
    Scene scene;
    fs::remove(scene.dump + "/base/romfs/readme.txt");
    const std::string output = scene.archive.scratch("edited.tq");
    const RestoreRun r = run({"restore", scene.dump, output});
    EXPECT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(no_temporaries(fs::path(output).parent_path()));
    const std::string again = scene.archive.scratch("again");
    const RestoreRun extracted = run({"extract", output, again, "--no-restore"});
    ASSERT_EQ(extracted.result, 0) << extracted.message;
    EXPECT_FALSE(fs::exists(again + "/base/romfs/readme.txt"));
    // A neighbouring file must still be there, so the absence checked above cannot come from a
    // RomFS that was lost or not extracted at all.
    EXPECT_TRUE(fs::exists(again + "/base/romfs/data/level1.bin"));
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// A ".DS_Store" with the store header and an AppleDouble companion: the
// names and contents that a folder walk would drop as macOS metadata.
Bytes store_file_bytes() {
    Bytes bytes = {0x00, 0x00, 0x00, 0x01, 0x42, 0x75, 0x64, 0x31};
    // Growing a vector fills only the new elements, so the 8 header bytes stay and 56 filler bytes
    // follow them.
    bytes.resize(64, 0x5A);
    return bytes;
}
// The sizes have to agree with the entry's own fields. The 24 leading bytes and the 14 of the
// count and entry make 38, the offset the entry names, and 38 + 26 gives 64, the final size.
// Changing one of these numbers means changing the others.
Bytes companion_bytes() {
    Bytes bytes = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    bytes.resize(24, 0);
    const Bytes entry = {0x00, 0x01,               // one entry
                         0x00, 0x00, 0x00, 0x09,   // identifier
                         0x00, 0x00, 0x00, 0x26,   // offset 38
                         0x00, 0x00, 0x00, 0x1A};  // length 26
    bytes.insert(bytes.end(), entry.begin(), entry.end());
    bytes.resize(64, 0xA5);
    return bytes;
}

// Snapshots whose own files carry metadata names come back from their
// extraction byte for byte: a native RomFS and a stored tree.
TEST(RestoreCommand, MetadataNamedSnapshotFilesAreKept) {
    // Paths below the extracted "base" folder, one pair for the root and one for a subfolder. They
    // must match the names given to the RomFS files below.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"romfs/.DS_Store", "romfs/._x"}, {"romfs/sub/.DS_Store", "romfs/sub/._x"}};
    fixture::TitleSpec spec = fixture::base_title();
    spec.program->romfs = std::vector<fixture::RomfsFile>{{"x", fixture::pattern_bytes(90'000, 4)},
                                                          {".DS_Store", store_file_bytes()},
                                                          {"._x", companion_bytes()},
                                                          {"sub/x", fixture::pattern_bytes(700, 5)},
                                                          {"sub/.DS_Store", store_file_bytes()},
                                                          {"sub/._x", companion_bytes()}};
    const fixture::ContentSet native = fixture::build_content_set(spec);

    restore_testing::NativeSnapshotSpec tree;
    tree.files = {{"exefs/main", write_testing::random_bytes(70'000, 1)}};
    // The stored tree gets the same RomFS files under a "romfs/" prefix, so both snapshots extract
    // to the same paths and one list of kept names serves for both.
    for (const fixture::RomfsFile& file : *spec.program->romfs)
        tree.files.push_back({"romfs/" + file.path, file.data});
    tree.cnmt_key = std::nullopt;  // kept as an extracted tree
    tree.build_id = false;

    // Each snapshot gets an archive of its own. The presence of cnmt_key, reset for the tree
    // above, also picks the label shown with a failure.
    for (const restore_testing::NativeSnapshotSpec& snapshot : {native_snapshot(native), tree}) {
        SCOPED_TRACE(snapshot.cnmt_key ? "native RomFS" : "stored tree");
        NativeSnapshotArchive archive({snapshot});
        const std::string dump = archive.scratch("dump");
        const RestoreRun extracted = run({"extract", archive.path(), dump, "--require-restore"});
        ASSERT_EQ(extracted.result, 0) << extracted.message;
        EXPECT_NE(extracted.find_prefix("@RESTORE_STATUS\tcreated"), nullptr);
        // The files are checked in the folder before the restore, so a name dropped by the
        // extraction is told apart from one dropped while the folder is read back.
        for (const auto& [store, companion] : kept) {
            EXPECT_EQ(testing::read_file_bytes(dump + "/base/" + store), store_file_bytes());
            EXPECT_EQ(testing::read_file_bytes(dump + "/base/" + companion), companion_bytes());
        }
        const std::string output = archive.scratch("restored.tq");
        const RestoreRun restored = run({"restore", dump, output});
        ASSERT_EQ(restored.result, 0) << restored.message;
        EXPECT_NE(restored.find_prefix("Restored TQ: unchanged=true"), nullptr);
        EXPECT_EQ(testing::read_file_bytes(output), testing::read_file_bytes(archive.path()));
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// An archive with source resources, extracted and edited: "restore" builds a
// new archive from the folder that keeps every resource file as it was.
TEST(RestoreCommand, EditedFolderKeepsTheSourceResources) {
    testing::ScratchDir dir;
    const restore_testing::ResourceFiles files;
    const std::string archive = dir.file("resources.tq");
    restore_testing::write_resource_archive(archive, files, true);
    const std::string dump = dir.file("dump");
    const RestoreRun extracted = run({"extract", archive, dump, "--require-restore"});
    ASSERT_EQ(extracted.result, 0) << extracted.message;
    // The edit touches a RomFS file and no resource. It makes the restore build a new archive, so
    // the resources have to be carried over into it and cannot come back as part of an unchanged
    // copy.
    const std::string file = dump + "/base/romfs/readme.txt";
    Bytes edited = testing::read_file_bytes(file);
    edited[10] ^= 0xFF;
    testing::write_file_bytes(file, edited);

    const std::string output = dir.file("edited.tq");
    const RestoreRun r = run({"restore", dump, output});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_NE(r.find_prefix("Restored TQ: unchanged=false files="), nullptr);
    EXPECT_TRUE(no_temporaries(dir.path()));
    const RestoreRun verified = run({"verify", output});
    EXPECT_EQ(verified.result, 0) << verified.message;
    const write_testing::CheckResult check = write_testing::run_tq_check(output);
    EXPECT_EQ(check.status, 0) << check.output;

    // The same resource files (names, sizes, digests) as in the extracted archive.
    const WriterOptions options = default_writer_options();
    const auto before = list_application_trees(archive, options, 1, restore_testing::kNativeApp);
    const auto after = list_application_trees(output, options, 1, restore_testing::kNativeApp);
    // Both listings must have succeeded, since everything below dereferences them.
    ASSERT_TRUE(before && after);
    ASSERT_EQ(after->size(), 2u);
    for (size_t i = 0; i < after->size(); ++i) {
        EXPECT_EQ((*after)[i].first, (*before)[i].first);
        // This size check is fatal because the inner loop uses one index for both listings.
        ASSERT_EQ((*after)[i].second.size(), (*before)[i].second.size());
        for (size_t j = 0; j < (*after)[i].second.size(); ++j) {
            const ListedFile& kept = (*after)[i].second[j];
            EXPECT_EQ(kept.path, (*before)[i].second[j].path);
            // Digest and size are compared with the resource bytes the test started from, not with
            // the earlier listing, so an error shared by both listings would still show.
            EXPECT_EQ(kept.digest, sha256(files.named(kept.path)));
            EXPECT_EQ(kept.size, files.named(kept.path).size());
        }
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// A file longer than its committed archive_size (the bytes that a killed
// "add" leaves behind it) comes back whole: the recipe keeps the bytes past
// the committed size, whichever header slot the reader commits to.
TEST(RestoreCommand, BytesPastTheCommittedSizeComeBack) {
    // The scene's archive is only read. Each case below works on a copy named after the case, and
    // derives its folder and output names from that copy, so the cases do not collide in the
    // shared scratch folder.
    const restore_testing::BaseUpdateDlcArchive scene;
    const Bytes tail = write_testing::random_bytes(5'000, 31);
    struct Case {
        const char* name;
        int damaged_slot;  // -1: both slots valid
    };
    for (const Case c :
         {Case{"both slots valid", -1}, Case{"slot 0 invalid", 0}, Case{"slot 1 invalid", 1}}) {
        SCOPED_TRACE(c.name);
        const std::string archive = scene.archive.scratch(std::string(c.name) + ".tq");
        Bytes bytes = testing::read_file_bytes(scene.archive.path());
        // Taken before the tail is appended; the check further down uses it to confirm that the
        // restored length really goes past it.
        const uint64_t committed_size = bytes.size();
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        // The slots start 4096 bytes apart, so the changed byte is at 100 for slot 0 and at 4196
        // for slot 1. The guard keeps -1 from being cast to a huge index. XOR with a nonzero value
        // is certain to change the byte.
        if (c.damaged_slot >= 0)
            bytes[static_cast<size_t>(c.damaged_slot) * 4096 + 100] ^= 0x5A;  // a torn slot
        testing::write_file_bytes(archive, bytes);
        // Establishes the premise: neither the trailing bytes nor one damaged slot keeps the
        // archive from verifying.
        ASSERT_EQ(run({"verify", archive}).result, 0);

        const std::string dump = archive + ".dump";
        const RestoreRun extracted = run({"extract", archive, dump, "--require-restore"});
        ASSERT_EQ(extracted.result, 0) << extracted.message;
        const std::string output = archive + ".restored";
        const RestoreRun r = run({"restore", dump, output});
        ASSERT_EQ(r.result, 0) << r.message;
        EXPECT_NE(r.find_prefix("Restored TQ: unchanged=true files="), nullptr);
        // The expected count includes the 5,000 tail bytes. The space after the number keeps a
        // longer number with the same leading digits from matching.
        EXPECT_NE(r.find_prefix("Restored TQ: ")
                      ->text.find(" bytes=" + std::to_string(bytes.size()) + " "),
                  std::string::npos);
        EXPECT_EQ(testing::read_file_bytes(output), bytes);
        EXPECT_GT(bytes.size(), committed_size);
        EXPECT_TRUE(no_temporaries(fs::path(output).parent_path()));

        // An edited folder rebuilds a new archive of the committed contents.
        testing::write_file_bytes(dump + "/base/romfs/readme.txt", Bytes(700, 1));
        const std::string edited = archive + ".edited";
        const RestoreRun e = run({"restore", dump, edited});
        ASSERT_EQ(e.result, 0) << e.message;
        EXPECT_EQ(run({"verify", edited}).result, 0);
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// An archive whose Media payload no longer matches its digest fails "verify",
// so no restoration could ever check out: "extract" keeps its files but
// writes no recipe, and says why.
TEST(RestoreCommand, DamagedMediaPayloadGetsNoRecipe) {
    testing::ScratchDir dir;
    const std::string package = dir.file("game.nsp");
    testing::write_file_bytes(
        package, fixture::build_dnsp(fixture::build_content_set(fixture::base_title()).files()));
    const std::string archive = dir.file("damaged.tq");
    ASSERT_EQ(run({"pack", package, archive}).result, 0);
    Bytes bytes = testing::read_file_bytes(archive);
    {
        // The opened archive serves only to locate the payload in the file. The block ends its
        // lifetime before the damaged bytes are written over the same path.
        const test::OpenedArchive opened =
            test::open_archive_file(archive, default_writer_options());
        ASSERT_FALSE(opened.index.media.empty());  // the icon
        bytes.at(opened.index.media[0].payload.offset) ^= 0x01;
    }
    testing::write_file_bytes(archive, bytes);
    // Confirms that the flipped bit is one that verification notices; without this, the missing
    // recipe below could have another cause.
    ASSERT_NE(run({"verify", archive}).result, 0);

    const std::string dump = archive + ".dump";
    // Without "--require-restore" a missing recipe is a warning and the command still succeeds, so
    // the result alone does not tell whether the folder can be restored.
    const RestoreRun r = run({"extract", archive, dump});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.has("@RESTORE_STATUS\tfailed"));
    EXPECT_TRUE(
        r.has("Warning: Restoration recipe not created: source Media payload SHA-256 "
              "mismatch. Extracted files were kept; exact TQ/package restoration is "
              "unavailable."));
    EXPECT_FALSE(fs::exists(dump + "/.tqrestore.zst"));
    EXPECT_TRUE(fs::exists(dump + "/base/exefs/main"));

    // The same damage with the recipe required: the command now fails, with the same reason in its
    // error message. It extracts to a new folder, as the first one is already filled.
    const RestoreRun required =
        run({"extract", archive, archive + ".required", "--require-restore"});
    EXPECT_NE(required.result, 0);
    EXPECT_EQ(required.message,
              "required restoration recipe was not created: source Media payload SHA-256 "
              "mismatch. Extracted files were kept.");
}

}  // namespace
}  // namespace ordwick
