// The native packing driver over built packages: the archive it writes (rows,
// files, dependencies, presentation), the addition passes, and its refusals,
// which leave no staging file and no destination behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "native/native_pack.h"
#include "native/source_inventory.h"
#include "native_archive_util.h"
#include "package_files.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::PackageFolder;

// Base, update and DLC fixtures are all built from this id, which is what makes them belong to one
// application.
constexpr uint64_t kGame = 0x0100000000010000;

TEST(NativePack, BaseGameBecomesOneNativeSnapshot) {
    PackageFolder folder;
    const std::string base = folder.write("base.nsp", test::dnsp_of(base_title(kGame)));
    const std::string out = folder.path("game.tq");
    auto report = test::pack(test::inventory_of({base}), out);
    ASSERT_TRUE(report) << report.error().message;
    // A single base fills the first archive, so no addition pass runs.
    EXPECT_TRUE(report->additions.empty());

    test::OpenedArchive archive = test::open_archive_at(out);
    ASSERT_EQ(1u, archive.index.applications.size());
    EXPECT_EQ(kGame, archive.index.applications[0].application_id);
    ASSERT_EQ(1u, archive.index.programs.size());
    EXPECT_EQ(ProgramKind::Primary, archive.index.programs[0].kind);
    ASSERT_EQ(1u, archive.index.snapshots.size());
    const SnapshotRow& row = archive.index.snapshots[0];
    EXPECT_EQ(SnapshotType::Base, row.snapshot_type);
    EXPECT_EQ(kGame, row.program_id);
    EXPECT_EQ(std::optional<std::string>("1.0.0"), row.display_version);
    EXPECT_TRUE(row.metadata.has_value());

    const ContentSet set = build_content_set(base_title(kGame));
    std::vector<std::string> expected;
    for (const ContentUnit& unit : set.units)
        expected.push_back(unit.name);
    // Only the expected names are sorted; root_names returns stored order. The equality therefore
    // also requires the root directory to be in name order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, test::root_names(archive.index, row));
    // The snapshot is keyed by the content id of its Meta NCA, not by that of the Program.
    EXPECT_EQ(set.find(NcaContentType::Meta)->content_id, row.content_key);
    EXPECT_TRUE(test::verify(archive));
    // The folder must hold just the source and the result, which shows that no staging file
    // remains after success.
    EXPECT_EQ((std::vector<std::string>{"base.nsp", "game.tq"}), test::folder_names(folder.path()));
}

TEST(NativePack, UpdateAndDlcJoinThroughTwoAdditionPasses) {
    PackageFolder folder;
    TitleSpec dlc = dlc_title(kGame, 1);
    // 65536 is the update's version, as checked below, and the base is older. The DLC must
    // therefore be linked to the update, which has to be in the archive before the DLC is added.
    dlc.required_application_version = 65536;  // only the update reaches it
    const std::string base = folder.write("base.nsp", test::dnsp_of(base_title(kGame)));
    const std::string update = folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    const std::string addon = folder.write("dlc.nsp", test::dnsp_of(dlc));
    const std::string out = folder.path("game.tq");
    auto report = test::pack(test::inventory_of({base, update, addon}), out);
    ASSERT_TRUE(report) << report.error().message;
    // The base is packed first, then the update and the DLC are each added in a pass of their own,
    // giving two reports.
    EXPECT_EQ(2u, report->additions.size());

    test::OpenedArchive archive = test::open_archive_at(out);
    const SnapshotRow* b = test::row_of(archive.index, SnapshotType::Base);
    const SnapshotRow* u = test::row_of(archive.index, SnapshotType::Update);
    const SnapshotRow* d = test::row_of(archive.index, SnapshotType::Dlc);
    // row_of returns null for a missing type, so all three pointers are checked before any is
    // dereferenced.
    ASSERT_TRUE(b && u && d);
    EXPECT_EQ(65536u, u->version);
    ASSERT_EQ(1u, u->dependencies.size());
    EXPECT_EQ(DependencyKind::RequiredBase, u->dependencies[0].kind);
    EXPECT_EQ(b->identity, u->dependencies[0].target_snapshot_identity);
    ASSERT_EQ(1u, d->dependencies.size());
    EXPECT_EQ(DependencyKind::Requires, d->dependencies[0].kind);
    // The DLC names the update as its single dependency. The base is reached only through the
    // update's own RequiredBase link.
    EXPECT_EQ(u->identity, d->dependencies[0].target_snapshot_identity);

    // The update's root holds its own NCAs and every base NCA it does not replace.
    std::vector<std::string> update_root = test::root_names(archive.index, *u);
    for (const std::string& name : test::root_names(archive.index, *b))
        EXPECT_NE(update_root.end(), std::find(update_root.begin(), update_root.end(), name));
    // The loop has shown that every base name is present, so the count leaves exactly three more
    // names for the update's own NCAs.
    EXPECT_EQ(test::root_names(archive.index, *b).size() + 3, update_root.size());
    EXPECT_TRUE(test::verify(archive));
    EXPECT_EQ((std::vector<std::string>{"base.nsp", "dlc.nsp", "game.tq", "update.nsp"}),
              test::folder_names(folder.path()));
}

TEST(NativePack, PresentationFollowsTheNacp) {
    // Runs the same title through both values of titles_data_format. With 0 the names are read as
    // text; with 1 they are not, and the import must still succeed and keep the icon and the NACP
    // as media.
    for (uint8_t format : {0, 1}) {
        // The cast makes the trace print a number; a uint8_t would be printed as a character.
        SCOPED_TRACE(int(format));
        PackageFolder folder;
        TitleSpec spec = base_title(kGame);
        // Slot 0 of the NACP names is the one that appears as "en-us" in the metadata.
        spec.control->nacp.names[0] = "Game Title";
        spec.control->nacp.publishers[0] = "Publisher";
        spec.control->nacp.titles_data_format = format;
        const std::string base = folder.write("base.nsp", test::dnsp_of(spec));
        const std::string out = folder.path("game.tq");
        auto report = test::pack(test::inventory_of({base}), out);
        ASSERT_TRUE(report) << report.error().message;
        test::OpenedArchive archive = test::open_archive_at(out);
        const SnapshotMetadata& m = archive.index.snapshots.at(0).metadata.value();
        ASSERT_EQ(1u, m.localized.size());
        EXPECT_EQ("en-us", m.localized[0].language);
        // These checks stand outside the branch because the language entry, its icon and the NACP
        // are kept in both formats.
        EXPECT_NE(kNoIndex, m.localized[0].icon_media);
        EXPECT_NE(kNoIndex, m.nacp_media);
        if (format == 0) {
            EXPECT_EQ(std::optional<std::string>("Game Title"), m.localized[0].title);
            EXPECT_EQ(std::optional<std::string>("Game Title"), m.title);
            EXPECT_EQ(std::optional<std::string>("Publisher"), m.publisher);
            EXPECT_NE(kNoIndex, m.icon_media);
        } else {
            // Without a readable title the snapshot-level title, publisher and icon all stay
            // unset, although the language entry still has its own icon.
            EXPECT_FALSE(m.localized[0].title.has_value());
            EXPECT_FALSE(m.title.has_value());
            EXPECT_FALSE(m.publisher.has_value());
            EXPECT_EQ(kNoIndex, m.icon_media);
        }
    }
}

TEST(NativePack, DlcWithoutBaseIsWrittenWithoutDependency) {
    PackageFolder folder;
    const std::string addon = folder.write("dlc.nsp", test::dnsp_of(dlc_title(kGame, 2)));
    const std::string out = folder.path("dlc.tq");
    // A DLC may be packed alone, unlike an update, which RefusalsLeaveNothingBehind expects to
    // fail without its base. The snapshot then has no dependencies rather than a link to something
    // absent.
    auto report = test::pack(test::inventory_of({addon}), out);
    ASSERT_TRUE(report) << report.error().message;
    test::OpenedArchive archive = test::open_archive_at(out);
    ASSERT_EQ(1u, archive.index.snapshots.size());
    EXPECT_EQ(SnapshotType::Dlc, archive.index.snapshots[0].snapshot_type);
    EXPECT_TRUE(archive.index.snapshots[0].dependencies.empty());
    EXPECT_FALSE(archive.index.snapshots[0].program_id.has_value());
}

TEST(NativePack, GamecardFirmwareIsKeptOrOmitted) {
    PackageFolder folder;
    const ContentSet set = build_content_set(base_title(kGame));
    // Patterned bytes are enough here: the packing succeeds with this entry in the card's update
    // partition, and the test only counts whether it was kept.
    Bytes firmware_nca = pattern_bytes(0x400, 9);
    const std::string card = folder.write(
        "game.xci",
        build_dxci({{"update", {{"0123456789abcdef0123456789abcdef.nca", firmware_nca}}},
                    {"secure", set.files()}}));
    // The same card is packed twice into one folder, so each run needs its own output name:
    // card0.tq and card1.tq.
    for (int keep = 0; keep <= 1; ++keep) {
        const std::string out = folder.path("card" + std::to_string(keep) + ".tq");
        WriterOptions options = test::pack_options();
        options.keep_firmware = static_cast<uint8_t>(keep);
        auto report = test::pack(test::inventory_of({card}), out, options);
        ASSERT_TRUE(report) << report.error().message;
        test::OpenedArchive archive = test::open_archive_at(out);
        ASSERT_EQ(1u, archive.index.applications.size());
        // With keep_firmware set, the firmware becomes one source resource of the application;
        // without it the list is empty. The game is packed either way.
        EXPECT_EQ(keep ? 1u : 0u, archive.index.applications[0].source_resources.size());
    }
}

struct Refusal {
    const char* name;
    // Writes the case's packages into the folder it is given and returns their paths. The number
    // of paths is also the number of files that may remain after the refusal.
    std::function<std::vector<std::string>(PackageFolder&)> sources;
    // Adjusts a fresh set of pack options just before the call, so no case affects the next.
    std::function<void(WriterOptions&)> options;
    WriterErrorKind kind;
    std::string message;  // a prefix
};

TEST(NativePack, RefusalsLeaveNothingBehind) {
    const std::vector<Refusal> cases = {
        {"update without base",
         [](PackageFolder& f) {
             return std::vector<std::string>{f.write("u.nsp", test::dnsp_of(update_title(kGame)))};
         },
         [](WriterOptions&) {}, WriterErrorKind::InvalidInput,
         "native content cannot be converted: "},
        {"no content meta",
         [](PackageFolder& f) {
             // The package is readable but has no content meta. Its inventory is still built,
             // since inventory_of would throw otherwise, so the refusal comes from the packing.
             return std::vector<std::string>{
                 f.write("empty.nsp", build_dnsp({{"readme.txt", pattern_bytes(64, 1)}}))};
         },
         [](WriterOptions&) {}, WriterErrorKind::InvalidInput,
         "inventory contains rejected, incomplete or ambiguous native content"},
        {"cancelled",
         [](PackageFolder& f) {
             return std::vector<std::string>{f.write("b.nsp", test::dnsp_of(base_title(kGame)))};
         },
         [](WriterOptions& o) { o.cancel->set(); }, WriterErrorKind::Cancelled,
         "conversion cancelled"},
        // The writer's own budget check meets a budget this small first.
        {"disk budget below the first write",
         [](PackageFolder& f) {
             // Two sources make the packing start with a base and an update still to add. The
             // budget of 0x8000 is 32,768 bytes.
             return std::vector<std::string>{f.write("b.nsp", test::dnsp_of(base_title(kGame))),
                                             f.write("u.nsp", test::dnsp_of(update_title(kGame)))};
         },
         [](WriterOptions& o) { o.temp_disk_budget = 0x8000; }, WriterErrorKind::ResourceLimit, ""},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the file count below exact.
        PackageFolder folder;
        std::vector<std::string> sources = c.sources(folder);
        const std::string out = folder.path("out.tq");
        WriterOptions options = test::pack_options();
        c.options(options);
        auto report = test::pack(test::inventory_of(sources), out, options);
        ASSERT_FALSE(report);
        EXPECT_EQ(c.kind, report.error().kind) << report.error().message;
        EXPECT_TRUE(report.error().message.starts_with(c.message)) << report.error().message;
        std::vector<std::string> names = test::folder_names(folder.path());
        // Only the sources may remain: with one source, a second name would be a staging file or a
        // partial out.tq. The names are printed so that a leftover can be identified.
        EXPECT_EQ(sources.size(), names.size()) << "left: " << testing::PrintToString(names);
    }
}

TEST(NativePack, DestinationThatIsASourceIsRefused) {
    PackageFolder folder;
    const std::string base = folder.write("base.nsp", test::dnsp_of(base_title(kGame)));
    // Read before the packing, so the later comparison can show that the source was not
    // overwritten.
    const Bytes before = test::read_file(base);
    // "./base.nsp" spells the source's path differently but means the same file. Comparing the two
    // strings as given would miss the match, so the paths have to be resolved before the check.
    auto report = test::pack(test::inventory_of({base}), folder.path("./base.nsp"));
    ASSERT_FALSE(report);
    EXPECT_EQ("destination is a native source", report.error().message);
    EXPECT_EQ(before, test::read_file(base));
    // One file in the folder means the refusal left no staging file next to the source.
    EXPECT_EQ(1u, test::folder_names(folder.path()).size());
}

}  // namespace
}  // namespace ordwick
