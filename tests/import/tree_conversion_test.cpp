// Tree conversion end to end: declared trees written into a new archive or added
// to an existing one, checked by opening the archive and listing its snapshots.
#include "import/tree_conversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/scratch_dir.h"
#include "import/tree_import_fixture.h"
#include "import/tree_operations.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_queries.h"
#include "reader/archive_source.h"

namespace ordwick {
namespace {

using testing::dlc_record;
using testing::kTreeApp;
using testing::parse_manifest;
using testing::record;
using testing::snapshot_record;
using testing::TreeSource;

// Converts declared trees into real archives in scratch folders, then opens the results and
// compares snapshots, files, dependencies and receipts with what was declared. A test fills a
// `TreeSource`, parses manifest records and calls pack_tree_default for a new archive or add_tree
// for an existing one; the receipt then links a manifest key to the identity stored in the
// archive. A tree composed over another goes into a later wave, so a failure can strike after an
// earlier wave was written. `Output` owns the destination folder and lists its names, which shows
// whether a stage file stayed behind.
struct Output {
    testing::ScratchDir dir;
    // Initialised from `dir`, so it has to stay declared after it.
    std::string path = dir.file("out.tq");

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            out.push_back(entry.path().filename().string());
        // directory_iterator gives no fixed order, and the tests compare the whole list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Throws on failure instead of using ASSERT, which needs a function returning void; googletest
// reports the exception as a failure of the running test.
ArchiveSummary summary_of(const std::string& path) {
    auto summary = load_archive_summary(path, testing::tree_writer_options(), true);
    if (!summary)
        throw std::runtime_error(summary.error().message);
    return std::move(*summary);
}

// Maps a file's path to its digest, so a test can look a file up by path and compare its content
// through digest_text. Throws on failure, like summary_of.
std::map<std::string, Digest> listing(const std::string& path, const Digest& identity) {
    auto files = snapshot_file_listing(path, identity, testing::tree_writer_options(), false);
    if (!files)
        throw std::runtime_error(files.error().message);
    std::map<std::string, Digest> out;
    for (const ListedFile& file : *files)
        out[file.path] = file.digest;
    return out;
}

Digest digest_text(const std::string& text) {
    return sha256(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Turns a manifest key into the identity under which its snapshot was stored. A missing key throws
// with its name, which is easier to trace than a default digest that matches nothing.
Digest identity_of(const ProvenanceReceipt& receipt, const std::string& key) {
    auto found = receipt.snapshots.find(key);
    if (found == receipt.snapshots.end())
        throw std::runtime_error("no receipt entry " + key);
    return found->second.snapshot_identity;
}

// A base whose NACP and American English icon are declared beside it.
ImportManifest base_with_nacp_and_icon() {
    return parse_manifest({
        snapshot_record("base", "base"),
        record({"nacp", "base", "base/control.nacp"}),
        record({"icon", "base", "AmericanEnglish", "base/icon.png"}),
    });
}

TEST(PackTree, WritesADeclaredBaseTree) {
    TreeSource source;
    source.base_tree("base");
    Output out;
    ImportManifest manifest = parse_manifest({snapshot_record("base", "base")});
    auto report =
        pack_tree_default(source.root(), manifest, out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_TRUE(report->write_report.has_value());
    // The first wave is the write itself, so a conversion of one wave has a write report and no
    // edits.
    EXPECT_TRUE(report->edit_outcomes.empty());
    // Default limits leave the byte comparison off; the paranoid test below covers the other
    // setting.
    EXPECT_EQ(report->compared_bytes, 0u);
    EXPECT_GT(report->executable_work, 0u);
    EXPECT_EQ(out.names(), std::vector<std::string>{"out.tq"});  // no stage left behind

    // Opens the finished file through the reader, so the archive is checked independently of the
    // report that pack_tree_default returned.
    auto file = File::open(out.path, OpenMode::ReadOnly);
    ASSERT_TRUE(file);
    auto bytes = FileArchiveSource::open(*file);
    ASSERT_TRUE(bytes);
    WriterMemory memory = WriterMemory::for_options(testing::tree_writer_options());
    auto index = open_archive(*bytes, 0, testing::tree_writer_options(), memory);
    ASSERT_TRUE(index) << index.error().message;
    ASSERT_EQ(index->snapshots.size(), 1u);

    ArchiveSummary summary = summary_of(out.path);
    ASSERT_EQ(summary.applications.size(), 1u);
    const ApplicationSummary& application = summary.applications[0];
    EXPECT_EQ(application.application_id, kTreeApp);
    ASSERT_EQ(application.programs.size(), 1u);
    EXPECT_EQ(application.programs[0].program_id, kTreeApp);
    const SnapshotSummary& row = application.snapshots.at(0);
    EXPECT_EQ(row.program_id, kTreeApp);
    EXPECT_EQ(row.build_id, fixture::NsoSpec::nonzero_build_id());
    EXPECT_EQ(row.snapshot_type, SnapshotType::Base);

    ASSERT_EQ(report->receipt.snapshots.size(), 1u);
    const SnapshotProvenance& facts = report->receipt.snapshots.at("base");
    EXPECT_EQ(facts.snapshot_identity, row.identity);
    // The evidence path is relative to the source root and keeps the "base/" prefix, while the
    // module key below is relative to the tree.
    EXPECT_EQ(facts.program_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                           "MetaAcid2048V1", "base/exefs/main.npdm"}));
    EXPECT_TRUE(facts.modules.contains("exefs/main"));
    // The receipt goes to text and back and must compare equal, so a field lost by the writer or
    // the reader shows up here.
    auto text = write_provenance_receipt(report->receipt, {});
    ASSERT_TRUE(text) << text.error().message;
    auto reread = read_provenance_receipt(
        ByteSpan(reinterpret_cast<const uint8_t*>(text->data()), text->size()), {});
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(*reread, report->receipt);

    auto files = listing(out.path, row.identity);
    // The four are main, main.npdm, the readme and romfs/data/level.bin.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(files.at("romfs/readme.txt"), digest_text("base readme"));
    EXPECT_TRUE(files.contains("exefs/main.npdm"));
}

TEST(PackTree, DeclaredNacpAndIconBecomeDisplayMetadata) {
    TreeSource source;
    source.base_tree("base");
    fixture::NacpSpec nacp;
    nacp.names[0] = "Tree Game";
    nacp.publishers[0] = "Tree Publisher";
    source.write("base/control.nacp", fixture::build_nacp(nacp));
    source.write("base/icon.png", Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 7});
    Output out;
    ImportManifest manifest = base_with_nacp_and_icon();
    auto report =
        pack_tree_default(source.root(), manifest, out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    // Read back by identity from the finished archive, so the title, NACP and icon are checked as
    // stored and not as declared.
    auto shown = read_snapshot_presentation(out.path, testing::tree_writer_options(),
                                            identity_of(report->receipt, "base"), true);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->title, "Tree Game");
    EXPECT_EQ(shown->publisher, "Tree Publisher");
    ASSERT_TRUE(shown->nacp);
    EXPECT_EQ(shown->nacp->size(), 0x4000u);
    EXPECT_TRUE(shown->display_media);
}

TEST(PackTree, ParanoidConversionComparesEveryArchivedByte) {
    TreeSource source;
    source.base_tree("base");
    Output out;
    ImportLimits limits;
    limits.paranoid = 1;
    auto report =
        pack_tree_default(source.root(), parse_manifest({snapshot_record("base", "base")}),
                          out.path, limits, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    // The expected figure is taken from the source folder by adding up its regular files,
    // independently of the conversion's own counting.
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source.path("base")))
        if (entry.is_regular_file())
            total += entry.file_size();
    EXPECT_EQ(report->compared_bytes, total);
}

TEST(PackTree, RefusalsBeforeAnyTreeIsRead) {
    TreeSource source;
    source.base_tree("base");
    ImportManifest manifest = parse_manifest({snapshot_record("base", "base")});

    WriterOptions unverified = testing::tree_writer_options();
    unverified.verify = 0;
    Output out;
    ImportManifest junk;
    // The manifest text is junk, yet the error is about verification: the options are checked
    // before the manifest is looked at.
    junk.text = "not a manifest";
    auto refused = pack_tree_default(source.root(), junk, out.path, {}, unverified);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "extracted conversion requires full output verification");

    // A destination below a source tree would become part of the tree being read, so it is
    // refused, and the file must not even be created.
    auto inside = pack_tree_default(source.root(), manifest, source.path("base/new.tq"), {},
                                    testing::tree_writer_options());
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().message, "destination lies inside the source package");
    EXPECT_FALSE(std::filesystem::exists(source.path("base/new.tq")));

    // The tree "a" requires "b" and "b" requires "a", so neither can come first. The folder "dlc"
    // was never made, and the cycle is still what gets reported, so the order is worked out before
    // the trees are read.
    ImportManifest cyclic = parse_manifest({
        snapshot_record("a", "base"),
        dlc_record("b", "dlc"),
        record({"dependency", "a", "requires", "b"}),
        record({"dependency", "b", "requires", "a"}),
    });
    auto cycle =
        pack_tree_default(source.root(), cyclic, out.path, {}, testing::tree_writer_options());
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().message, "cyclic declared dependencies");
    // Checked once for the two refusals that used this destination.
    EXPECT_TRUE(out.names().empty());
}

TEST(PackTree, ADlcThatRequiresTheBaseJoinsItsWave) {
    TreeSource source;
    source.base_tree("base");
    source.write_text("dlc/romfs/extra.bin", "dlc content");
    Output out;
    ImportManifest manifest = parse_manifest({
        snapshot_record("base", "base"),
        dlc_record("dlc", "dlc", "65536"),
        record({"dependency", "dlc", "requires", "base"}),
    });
    auto report =
        pack_tree_default(source.root(), manifest, out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_TRUE(report->edit_outcomes.empty());  // one write for both

    Digest base = identity_of(report->receipt, "base");
    Digest dlc = identity_of(report->receipt, "dlc");
    ArchiveSummary summary = summary_of(out.path);
    const auto& rows = summary.applications.at(0).snapshots;
    // Rows are searched by identity, since the test should not depend on the order in which the
    // archive lists them.
    auto row = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.identity == dlc; });
    ASSERT_NE(row, rows.end());
    ASSERT_EQ(row->dependencies.size(), 1u);
    EXPECT_EQ(row->dependencies[0].kind, DependencyKind::Requires);
    // Within a wave the target's identity is still pending when the dependency is collected. The
    // archive must hold the real one, so a pending identity left in place would fail here.
    EXPECT_EQ(row->dependencies[0].target_snapshot_identity, base);
}

TEST(PackTree, AnUpdateComposedOverItsBaseWaitsForTheNextWave) {
    TreeSource source;
    source.base_tree("base");
    source.write_text("update/romfs/readme.txt", "updated readme");
    source.write_text("update/romfs/new/added.bin", "added");
    // A compose record names its base by identity, which is known once the base has been written.
    // Packing the base alone into a first archive supplies it.
    Output first;
    auto base_only =
        pack_tree_default(source.root(), parse_manifest({snapshot_record("base", "base")}),
                          first.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(base_only) << base_only.error().message;
    Digest base = identity_of(base_only->receipt, "base");

    Output out;
    ImportManifest manifest = parse_manifest({
        snapshot_record("base", "base"),
        snapshot_record("update", "update", {{7, "update"}, {8, "65536"}, {9, "partial"}}),
        record({"compose", "update", "replace-delete-v1", "base", testing::hex_of(base)}),
        record({"remove", "update", "romfs/data"}),
    });
    auto report =
        pack_tree_default(source.root(), manifest, out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    // The base is written first and the update is added as one edit, because composing needs the
    // identity of the written base.
    EXPECT_EQ(report->edit_outcomes.size(), 1u);
    // The same tree gets the same identity in another archive; the compose record above depends on
    // that.
    EXPECT_EQ(identity_of(report->receipt, "base"), base);
    Digest update = identity_of(report->receipt, "update");

    auto files = listing(out.path, update);
    // These four checks cover a replaced, an added, a removed and an inherited file, in that
    // order.
    EXPECT_EQ(files.at("romfs/readme.txt"), digest_text("updated readme"));
    EXPECT_EQ(files.at("romfs/new/added.bin"), digest_text("added"));
    EXPECT_FALSE(files.contains("romfs/data/level.bin"));
    EXPECT_TRUE(files.contains("exefs/main"));

    const SnapshotProvenance& facts = report->receipt.snapshots.at("update");
    // The update folder has no executable, so the build ID points to the base's main and names the
    // base by its identity.
    EXPECT_EQ(facts.build_id.origin, EvidenceOrigin(EvidenceOrigin::Derived{base, "exefs/main"}));

    ArchiveSummary summary = summary_of(out.path);
    const auto& rows = summary.applications.at(0).snapshots;
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.identity == update; });
    ASSERT_NE(row, rows.end());
    // The manifest has no dependency record; this dependency follows from the compose record
    // alone.
    ASSERT_EQ(row->dependencies.size(), 1u);
    EXPECT_EQ(row->dependencies[0].kind, DependencyKind::RequiredBase);
    EXPECT_EQ(row->dependencies[0].target_snapshot_identity, base);
    EXPECT_EQ(out.names(), std::vector<std::string>{"out.tq"});
}

TEST(PackTree, FailuresLeaveNothingBehind) {
    TreeSource source;
    source.base_tree("base");
    source.make_directory("empty");
    Output out;
    // The base alone would convert. One tree without content fails the whole manifest, and no
    // archive holding just the base may remain.
    ImportManifest manifest = parse_manifest({
        snapshot_record("base", "base"),
        dlc_record("dlc", "empty"),
    });
    auto failed =
        pack_tree_default(source.root(), manifest, out.path, {}, testing::tree_writer_options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "tree contains no content");
    EXPECT_TRUE(out.names().empty());

    // The update's wave fails after the base was written into the stage.
    source.write_text("update/romfs/readme.txt", "updated readme");
    // The 64 digits make a well-formed identity that does not belong to this base. The manifest
    // therefore parses, and the mismatch shows up when the update is composed.
    ImportManifest late = parse_manifest({
        snapshot_record("base", "base"),
        snapshot_record("update", "update", {{7, "update"}, {8, "1"}, {9, "partial"}}),
        record({"compose", "update", "replace-delete-v1", "base", std::string(64, '1')}),
    });
    auto late_failure =
        pack_tree_default(source.root(), late, out.path, {}, testing::tree_writer_options());
    ASSERT_FALSE(late_failure);
    EXPECT_EQ(late_failure.error().message, "composition base identity/scope/version mismatch");
    // The stage already held the base at this point, so it has to be gone as well.
    EXPECT_TRUE(out.names().empty());

    WriterOptions cancelled = testing::tree_writer_options();
    // Setting the token before the call makes the outcome independent of timing.
    set_cancelled(cancelled.cancel);
    auto stopped = pack_tree_default(
        source.root(), parse_manifest({snapshot_record("base", "base")}), out.path, {}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(stopped.error().message, "tree conversion cancelled");
    EXPECT_TRUE(out.names().empty());
}

TEST(PackTree, SharedBudgets) {
    TreeSource source;
    source.base_tree("base");
    ImportManifest manifest = parse_manifest({snapshot_record("base", "base")});
    WriterOptions small_memory = testing::tree_writer_options();
    // Import and writer share this limit, and 1 MiB is too little for both together.
    small_memory.memory_limit = kMiB;
    ImportLimits few_bytes;
    // The text "base readme" alone has 11 bytes, so the tree exceeds a total of 10.
    few_bytes.max_total_bytes = 10;
    struct Case {
        const char* name;
        ImportLimits limits;
        WriterOptions options;
        std::string message;
    } cases[] = {
        {"writer memory left", {}, small_memory, "combined import/writer memory budget"},
        {"source bytes", few_bytes, testing::tree_writer_options(), "tree file/total size budget"},
    };
    for (const Case& c : cases) {
        // A new destination for each case, so a file left by one cannot be mistaken for the output
        // of the next.
        Output out;
        auto failed = pack_tree_default(source.root(), manifest, out.path, c.limits, c.options);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(failed.error().message, c.message) << c.name;
        EXPECT_TRUE(out.names().empty()) << c.name;
    }
}

TEST(PackTree, ExistingDestinationIsReplacedOnlyAtPublication) {
    TreeSource source;
    source.base_tree("base");
    Output out;
    // Three bytes that are no archive: pack_tree_default replaces its destination and does not
    // extend it, so their format does not matter.
    testing::write_file_bytes(out.path, Bytes{1, 2, 3});
    // Field 5 declares a Program other than the one in the tree's NPDM. The manifest itself
    // parses, so the failure comes from comparing the declaration with the tree.
    ImportManifest bad =
        parse_manifest({snapshot_record("base", "base", {{5, "0100000000010001"}})});
    auto failed =
        pack_tree_default(source.root(), bad, out.path, {}, testing::tree_writer_options());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Program ID conflict"))
        << failed.error().message;
    // The old bytes must still be in place after the failure, which rules out writing straight
    // into the destination. The listing below also rules out a forgotten stage file.
    EXPECT_EQ(testing::read_file_bytes(out.path), (Bytes{1, 2, 3}));
    EXPECT_EQ(out.names(), std::vector<std::string>{"out.tq"});

    // The same destination with a good manifest is replaced by an archive that opens, so the old
    // content was no obstacle.
    auto report =
        pack_tree_default(source.root(), parse_manifest({snapshot_record("base", "base")}),
                          out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(summary_of(out.path).applications.size(), 1u);
}

TEST(ArchiveHoldsVersion, MatchesTheDeclaredScope) {
    auto row = [](SnapshotType type, uint32_t version, std::optional<uint64_t> addon = {},
                  std::optional<ContentKey> content = {}) {
        SnapshotSummary summary;
        summary.snapshot_type = type;
        summary.version = version;
        summary.addon_title_id = addon;
        summary.content_id = content;
        return summary;
    };
    ArchiveSummary summary;
    ApplicationSummary& application = summary.applications.emplace_back();
    application.platform = static_cast<uint8_t>(Platform::Switch1);
    application.application_id = kTreeApp;
    // The archive side holds a base at version 3, a standalone update at 5 and a DLC at 1 with a
    // Content ID. The declared cases below are matched against these rows.
    application.snapshots = {row(SnapshotType::Base, 3), row(SnapshotType::StandaloneUpdate, 5),
                             row(SnapshotType::Dlc, 1, std::nullopt, ContentKey{7})};
    auto declared = [](SnapshotType type, uint32_t version, std::optional<ContentKey> content = {},
                       uint64_t application = kTreeApp) {
        SnapshotDeclaration d;
        d.platform = Platform::Switch1;
        d.application_id = application;
        d.snapshot_type = type;
        d.numeric_version = version;
        d.content_id = content;
        return d;
    };
    // A base matches whatever its version: 9 is held although the row says 3. Updates and DLC
    // compare the version, and a standalone update at 5 also holds a declared update at 5. A DLC
    // declared without a Content ID matches on its version alone; with one, the two IDs must agree
    // as well.
    struct Case {
        const char* name;
        SnapshotDeclaration declaration;
        bool held;
    } cases[] = {
        {"any base", declared(SnapshotType::Base, 9), true},
        {"another application", declared(SnapshotType::Base, 3, {}, kTreeApp + 0x2000), false},
        {"update of a standalone version", declared(SnapshotType::Update, 5), true},
        {"another update version", declared(SnapshotType::Update, 6), false},
        {"DLC without Content ID", declared(SnapshotType::Dlc, 1), true},
        {"DLC of that Content ID", declared(SnapshotType::Dlc, 1, ContentKey{7}), true},
        {"DLC of another Content ID", declared(SnapshotType::Dlc, 1, ContentKey{8}), false},
        {"DLC of another version", declared(SnapshotType::Dlc, 2), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archive_holds_version(summary, c.declaration), c.held) << c.name;
}

TEST(AddTree, ExtendsAnArchiveWithTreesItLacks) {
    TreeSource source;
    source.base_tree("base");
    source.write_text("dlc/romfs/extra.bin", "dlc content");
    Output out;
    auto packed =
        pack_tree_default(source.root(), parse_manifest({snapshot_record("base", "base")}),
                          out.path, {}, testing::tree_writer_options());
    ASSERT_TRUE(packed) << packed.error().message;

    // The path exists but is a folder, which is reported in the same way as a missing archive.
    auto folder =
        add_tree(out.dir.path(), source.root(), parse_manifest({dlc_record("dlc", "dlc")}), {},
                 testing::tree_writer_options());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "archive to extend does not exist");

    // The key "again" and version 7 are new to the archive, but a held base matches a declared
    // base of any version, so this one is refused. The message starts with the manifest key to
    // show which tree is meant.
    auto held = add_tree(out.path, source.root(),
                         parse_manifest({snapshot_record("again", "base", {{8, "7"}})}), {},
                         testing::tree_writer_options());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "again: the archive already holds this version");

    auto added = add_tree(out.path, source.root(), parse_manifest({dlc_record("dlc", "dlc")}), {},
                          testing::tree_writer_options());
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->edit_outcomes.size(), 1u);
    ArchiveSummary summary = summary_of(out.path);
    // The DLC lands in the application that is already there, which gives one application with two
    // snapshots.
    ASSERT_EQ(summary.applications.size(), 1u);
    EXPECT_EQ(summary.applications[0].snapshots.size(), 2u);
    Digest dlc = identity_of(added->receipt, "dlc");
    EXPECT_EQ(listing(out.path, dlc).at("romfs/extra.bin"), digest_text("dlc content"));
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// An addition over two waves: the archive holds the base of the test game; the
// source holds another application's base "other" (first wave) and its update
// "patch" composed over it (second wave).
constexpr uint64_t kOther = 0x0100000000020000;

// Prepares the archive and the source folders. A test then chooses the manifest: other() for the
// first wave alone or both() for the two, where the identity passed in decides whether the second
// wave can be composed.
struct TwoWaveScene {
    std::string other_hex = hex_u64(kOther);
    TreeSource source;
    Output out;

    TwoWaveScene() {
        source.base_tree("base");
        source.program("other", kOther);
        source.write_text("other/romfs/readme.txt", "other readme");
        source.write_text("patch/romfs/readme.txt", "patched readme");
        // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be
        // used in a constructor. After a failure here the test goes on, and its reads of the
        // archive fail in turn.
        EXPECT_TRUE(pack_tree_default(source.root(),
                                      parse_manifest({snapshot_record("base", "base")}), out.path,
                                      {}, testing::tree_writer_options()));
    }

    // The other application's base alone, from `folder`.
    ImportManifest other(const std::string& folder = "other") const {
        // Fields 4 and 5 both get kOther, so other("changed") declares the same scope as other()
        // from a different folder.
        return parse_manifest({snapshot_record("other", folder, {{4, other_hex}, {5, other_hex}})});
    }

    // Both waves, the update composed over the base of identity `base_identity`.
    ImportManifest both(const std::string& base_identity) const {
        // The patch repeats fields 4 and 5 of its base, because a composition is refused when the
        // scopes differ.
        return parse_manifest({
            snapshot_record("other", "other", {{4, other_hex}, {5, other_hex}}),
            snapshot_record(
                "patch", "patch",
                {{4, other_hex}, {5, other_hex}, {7, "update"}, {8, "65536"}, {9, "partial"}}),
            record({"compose", "patch", "replace-delete-v1", "other", base_identity}),
        });
    }
};

TEST(AddTree, AFailedAdditionLeavesThePreviousGeneration) {
    // The other application's base is committed by the first wave; its update
    // fails in the second wave. The archive goes back to the bytes it had.
    TwoWaveScene scene;
    // A separate archive supplies the identity of the other base, so the scene's own archive is
    // not touched before its bytes are recorded below.
    Output alone;
    auto other_alone = pack_tree_default(scene.source.root(), scene.other(), alone.path, {},
                                         testing::tree_writer_options());
    ASSERT_TRUE(other_alone) << other_alone.error().message;
    const Digest other_identity = identity_of(other_alone->receipt, "other");

    // The whole file is kept, since the claim is equality of bytes and not just an equal listing.
    const Bytes before = testing::read_file_bytes(scene.out.path);
    const ArchiveSummary summary_before = summary_of(scene.out.path);
    // The wrong identity concerns the patch alone, so the first wave goes through and the second
    // one fails.
    auto failed = add_tree(scene.out.path, scene.source.root(), scene.both(std::string(64, '1')),
                           {}, testing::tree_writer_options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "composition base identity/scope/version mismatch");
    EXPECT_TRUE(testing::read_file_bytes(scene.out.path) == before);
    EXPECT_EQ(summary_of(scene.out.path).applications.size(), summary_before.applications.size());
    EXPECT_EQ(scene.out.names(), std::vector<std::string>{"out.tq"});

    // The same sources with the right identity succeed, so the failed run left nothing that blocks
    // a repeat. The two edits are one for each wave.
    auto retried =
        add_tree(scene.out.path, scene.source.root(), scene.both(testing::hex_of(other_identity)),
                 {}, testing::tree_writer_options());
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(retried->edit_outcomes.size(), 2u);
    EXPECT_EQ(summary_of(scene.out.path).applications.size(), 2u);

    // A caller's own later failure puts the archive back through the checkpoint.
    ASSERT_TRUE(retried->previous.restore());
    // restore() undoes both waves together: the file returns to its bytes from before the call,
    // not to the state between the waves.
    EXPECT_TRUE(testing::read_file_bytes(scene.out.path) == before);
}

TEST(AddTree, AHeldSnapshotIsCompletedWhenIdenticalAndRefusedOtherwise) {
    // What a run stopped after its first wave leaves: the other application's
    // base committed, its composed update not. The same manifest again keeps
    // that base, composes the update over it and records both.
    TwoWaveScene scene;
    // Same application and Program as "other" but another readme, so it claims the same scope with
    // different content.
    scene.source.program("changed", kOther);
    scene.source.write_text("changed/romfs/readme.txt", "another readme");
    const std::string& archive = scene.out.path;
    // Running the first wave as an addition of its own leaves the archive in the state described
    // above.
    auto other_alone =
        add_tree(archive, scene.source.root(), scene.other(), {}, testing::tree_writer_options());
    ASSERT_TRUE(other_alone) << other_alone.error().message;
    const Digest other_identity = identity_of(other_alone->receipt, "other");

    // Another tree in the held scope is refused before its wave commits.
    const Bytes before = testing::read_file_bytes(archive);
    auto changed = add_tree(archive, scene.source.root(), scene.other("changed"), {},
                            testing::tree_writer_options());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, "other: the archive already holds this version");
    EXPECT_TRUE(testing::read_file_bytes(archive) == before);

    // The base is converted again and gets the identity under which the archive holds it. That
    // equality lets it pass where "changed" was refused.
    auto completed =
        add_tree(archive, scene.source.root(), scene.both(testing::hex_of(other_identity)), {},
                 testing::tree_writer_options());
    ASSERT_TRUE(completed) << completed.error().message;
    // The receipt also covers the base that was kept, so a caller gets an entry for it just as for
    // the new patch.
    EXPECT_EQ(identity_of(completed->receipt, "other"), other_identity);
    ArchiveSummary summary = summary_of(archive);
    ASSERT_EQ(summary.applications.size(), 2u);
    // The three are the base of the test game, the other base and the patch. A fourth would mean
    // that the held base was stored twice.
    size_t snapshots = 0;
    for (const ApplicationSummary& app : summary.applications)
        snapshots += app.snapshots.size();
    EXPECT_EQ(snapshots, 3u);
    const Digest patch = identity_of(completed->receipt, "patch");
    EXPECT_EQ(listing(archive, patch).at("romfs/readme.txt"), digest_text("patched readme"));
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(PackTree, ADlcThatRequiresAnotherDlcOfItsWave) {
    // Three DLC of one version: the dependency names its target by Content ID,
    // whatever order the writer takes them in.
    TreeSource source;
    source.base_tree("base");
    source.write_text("dlc-a/romfs/a.bin", "first add-on");
    source.write_text("dlc-b/romfs/b.bin", "second add-on");
    source.write_text("dlc-c/romfs/c.bin", "third add-on");
    // Each DLC is the target once while the other two depend on it, so the target stands first, in
    // the middle and last in the manifest.
    for (const char* required : {"a", "b", "c"}) {
        SCOPED_TRACE(required);
        Output out;
        // The three DLC share version 0 and differ in key, folder and Content ID, so type and
        // version alone could not tell the target from the others.
        std::vector<std::string> lines = {
            snapshot_record("base", "base"),
            dlc_record("a", "dlc-a", "0", '1'),
            dlc_record("b", "dlc-b", "0", '2'),
            dlc_record("c", "dlc-c", "0", '3'),
        };
        for (const char* key : {"a", "b", "c"})
            if (std::string(key) != required)
                lines.push_back(record({"dependency", key, "requires", required}));
        auto report = pack_tree_default(source.root(), parse_manifest(lines), out.path, {},
                                        testing::tree_writer_options());
        ASSERT_TRUE(report) << report.error().message;
        const Digest target = identity_of(report->receipt, required);
        ArchiveSummary summary = summary_of(out.path);
        // The base and the target declare no dependencies and are skipped, which leaves the two
        // dependent DLC.
        for (const SnapshotSummary& row : summary.applications.at(0).snapshots) {
            if (row.snapshot_type != SnapshotType::Dlc || row.identity == target)
                continue;
            ASSERT_EQ(row.dependencies.size(), 1u);
            // A dependency resolved to the wrong DLC would still have one entry, so the identity
            // has to be compared as well as the count.
            EXPECT_EQ(row.dependencies[0].target_snapshot_identity, target);
        }
    }
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

TEST(PackTree, ADeclaredIconIsChargedBeforeItIsRead) {
    // 10 MiB of zeros declared as icon (sparse, so it costs no disk), within
    // the Media's 16 MiB: twice its size exceeds a 16 MiB inventory budget.
    // Read, it would fail as neither PNG nor JPEG; the budget message shows
    // that it was not read.
    TreeSource source;
    source.base_tree("base");
    // The NACP is a complete one from the fixture, so the icon is what stops the conversion.
    source.write("base/control.nacp", fixture::build_nacp(fixture::NacpSpec{}));
    source.write("base/icon.png", Bytes{});
    // resize_file works on an existing file, which is why an empty one is written first. Growing
    // it fills the new range with zeros.
    std::filesystem::resize_file(source.root() + "/base/icon.png", 10ull << 20);
    Output out;
    ImportManifest manifest = base_with_nacp_and_icon();
    ImportLimits limits;
    limits.inventory_bytes = 16 * kMiB;
    auto report = pack_tree_default(source.root(), manifest, out.path, limits,
                                    testing::tree_writer_options());
    ASSERT_FALSE(report);
    // The kind marks this as an exhausted budget, so the test does not rest on the message alone.
    EXPECT_EQ(report.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(report.error().message, "global import inventory budget");
    EXPECT_TRUE(out.names().empty());
}

}  // namespace
}  // namespace ordwick
