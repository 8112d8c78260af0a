// Native addition into packed archives: updates and DLC checked against the
// archived base, retained files inherited, and every refusal leaving the archive
// byte for byte as it was, with no staging file behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "native/native_addition.h"
#include "native_archive_util.h"
#include "package_files.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::PackageFolder;

// Packs a small game into a folder of its own, adds packages to that archive in place, and judges
// the outcome from the file on disk. Packed holds the folder and the archive path, and its add
// method runs one batch. After an accepted batch the tests reopen the archive, since nothing in
// Packed follows the change, and check the snapshot rows and their dependencies. After a refused
// batch they check the error, and several also compare the archive's bytes with those read before
// the call.
constexpr uint64_t kGame = 0x0100000000010000;
// An update's title ID is the game's plus 0x800, here 0x0100000000010800. The DLC IDs below are
// the game's plus 0x1000 and the DLC's number, so DLC 1 is kGame + 0x1001.
constexpr uint64_t kUpdateTitle = kGame + 0x800;

// A folder with a packed base game "game.tq".
struct Packed {
    PackageFolder folder;
    std::string archive;

    // Writes each title as src0.nsp, src1.nsp and so on, then packs them all into one archive. The
    // source packages stay in the folder, so they show up in later folder listings. Failure throws
    // because a fatal test assertion can't be used in a constructor.
    explicit Packed(const std::vector<TitleSpec>& titles = {base_title(kGame)}) {
        std::vector<std::string> sources;
        for (size_t i = 0; i < titles.size(); ++i)
            sources.push_back(
                folder.write("src" + std::to_string(i) + ".nsp", test::dnsp_of(titles[i])));
        archive = folder.path("game.tq");
        auto report = test::pack(test::inventory_of(sources), archive);
        if (!report)
            throw std::runtime_error("pack failed: " + report.error().message);
    }

    // The archive is both input and output, so the batch edits game.tq in place and the same path
    // can be compared before and after. Reopen the archive to see the new rows.
    Result<NativeAdditionResult> add(std::vector<NativeAdditionItem> items,
                                     const WriterOptions& options = test::pack_options()) {
        NativeAdditionBatchInput batch{std::move(items), default_inventory_limits(true)};
        return add_native_batch(archive, archive, std::move(batch), options, false, nullptr);
    }
};

TEST(NativeAddition, UpdateInheritsTheBaseFiles) {
    Packed packed;
    const std::string update =
        packed.folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    // An item gives the package path, the title ID and version to select in it, and an optional
    // base identity. 65536 is 0x10000, the update's version. Without an identity the addition has
    // to find the base by itself, which works here because the archive holds just one.
    auto added = packed.add({{update, kUpdateTitle, 65536, std::nullopt}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(3u, added->report.inherited_file_count);  // the base's Program, Control, Meta

    test::OpenedArchive archive = test::open_archive_at(packed.archive);
    const SnapshotRow* b = test::row_of(archive.index, SnapshotType::Base);
    const SnapshotRow* u = test::row_of(archive.index, SnapshotType::Update);
    ASSERT_TRUE(b && u);
    EXPECT_EQ(added->report.added_identity, u->identity);
    // Three files of the update's own and the three inherited ones make six.
    EXPECT_EQ(6u, test::root_names(archive.index, *u).size());
    ASSERT_EQ(1u, u->dependencies.size());
    EXPECT_EQ(b->identity, u->dependencies[0].target_snapshot_identity);
    EXPECT_TRUE(test::verify(archive));
}

// An update that carries the base's Control NCA unchanged re-uses the archived
// file instead of staging it again.
TEST(NativeAddition, SharedNcaWithTheSameBytesIsRetained) {
    Packed packed;
    TitleSpec spec = update_title(kGame);
    // With the same Control input the update's Control NCA has the same bytes as the archived one,
    // and so the same content-derived name.
    spec.control = base_title(kGame).control;
    const ContentSet set = build_content_set(spec);
    const std::string control = set.find(NcaContentType::Control)->name;
    // The content set is built separately here, because the test needs the Control NCA's name to
    // look for it in the archive later.
    const std::string update = packed.folder.write("update.nsp", build_dnsp(set.files()));
    auto added = packed.add({{update, kUpdateTitle, 65536, std::nullopt}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(3u, added->report.inherited_file_count);
    // A count above zero shows that the packaged file was compared with the archived bytes and not
    // accepted by its name alone.
    EXPECT_LT(0u, added->figures.compared_bytes);
    // Reading the archived base and the compared Control NCA decoded stored blocks.
    EXPECT_LT(0u, added->figures.decoded_bytes);
    EXPECT_LE(added->figures.compared_bytes, added->figures.archived_bytes_read);
    // The 4 MiB of source verification buffers the edit holds, and the staging
    // write's own buffers on top of them.
    EXPECT_LT(uint64_t{5} << 20, added->report.peak_memory_bytes);

    test::OpenedArchive archive = test::open_archive_at(packed.archive);
    const SnapshotRow* b = test::row_of(archive.index, SnapshotType::Base);
    const SnapshotRow* u = test::row_of(archive.index, SnapshotType::Update);
    ASSERT_TRUE(b && u);
    const std::vector<std::string> names = test::root_names(archive.index, *u);
    // Three own files and three inherited ones would be six, but the Control NCA is common to both
    // sets and is listed once, which leaves five.
    EXPECT_EQ(5u, names.size());
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), control));
    EXPECT_TRUE(test::verify(archive));
}

// Runs the same card twice, with keep_firmware at 0 and then 1, each time on a fresh archive. The
// card has one file in its update partition and the game update in its secure partition, so only
// the handling of the former may differ.
TEST(NativeAddition, GamecardUpdateKeepsItsFirmwareUnlessOmitted) {
    for (int keep = 0; keep <= 1; ++keep) {
        SCOPED_TRACE(keep);
        Packed packed;
        const std::string card = packed.folder.write(
            "update.xci",
            build_dxci(
                {{"update", {{"0123456789abcdef0123456789abcdef.nca", pattern_bytes(0x400, 9)}}},
                 {"secure", build_content_set(update_title(kGame)).files()}}));
        WriterOptions options = test::pack_options();
        options.keep_firmware = static_cast<uint8_t>(keep);
        auto added = packed.add({{card, kUpdateTitle, 65536, std::nullopt}}, options);
        ASSERT_TRUE(added) << added.error().message;
        test::OpenedArchive archive = test::open_archive_at(packed.archive);
        ASSERT_EQ(1u, archive.index.applications.size());
        // The kept firmware is recorded on the application, not on the update's snapshot.
        EXPECT_EQ(keep ? 1u : 0u, archive.index.applications[0].source_resources.size());
        EXPECT_TRUE(test::verify(archive));
    }
}

// The two DLC go in through separate calls, so the second addition works on an archive that
// already has a DLC row.
TEST(NativeAddition, SecondDlcOfAnotherTitleJoinsTheFirst) {
    Packed packed;
    const std::string one = packed.folder.write("dlc1.nsp", test::dnsp_of(dlc_title(kGame, 1)));
    const std::string two = packed.folder.write("dlc2.nsp", test::dnsp_of(dlc_title(kGame, 2)));
    ASSERT_TRUE(packed.add({{one, kGame + 0x1001, 0, std::nullopt}}));
    auto added = packed.add({{two, kGame + 0x1002, 0, std::nullopt}});
    ASSERT_TRUE(added) << added.error().message;
    test::OpenedArchive archive = test::open_archive_at(packed.archive);
    const std::vector<const SnapshotRow*> dlc = test::rows_of(archive.index, SnapshotType::Dlc);
    ASSERT_EQ(2u, dlc.size());
    const SnapshotRow* base = test::row_of(archive.index, SnapshotType::Base);
    // Both DLC must depend on the base game. The second must not be chained to the first.
    for (const SnapshotRow* row : dlc) {
        ASSERT_EQ(1u, row->dependencies.size());
        EXPECT_EQ(DependencyKind::Requires, row->dependencies[0].kind);
        EXPECT_EQ(base->identity, row->dependencies[0].target_snapshot_identity);
    }
    EXPECT_TRUE(test::verify(archive));
}

// The update has to be added before the DLC, because the required version is looked up among the
// snapshots already in the archive.
TEST(NativeAddition, DlcTakesTheSmallestSnapshotThatReachesItsVersion) {
    Packed packed;
    const std::string update =
        packed.folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    ASSERT_TRUE(packed.add({{update, kUpdateTitle, 65536, std::nullopt}}));
    TitleSpec dlc = dlc_title(kGame, 1);
    // 0x8000 is 32768, which lies between the base's version 0 and the update's 65536. The base is
    // too old, so the dependency must point at the update.
    dlc.required_application_version = 0x8000;
    const std::string addon = packed.folder.write("dlc.nsp", test::dnsp_of(dlc));
    auto added = packed.add({{addon, kGame + 0x1001, 0, std::nullopt}});
    ASSERT_TRUE(added) << added.error().message;
    test::OpenedArchive archive = test::open_archive_at(packed.archive);
    const SnapshotRow* u = test::row_of(archive.index, SnapshotType::Update);
    const SnapshotRow* d = test::row_of(archive.index, SnapshotType::Dlc);
    ASSERT_TRUE(u && d);
    EXPECT_EQ(u->identity, d->dependencies.at(0).target_snapshot_identity);
    // The figures must report the same snapshot that was written as the dependency.
    EXPECT_EQ(u->identity, added->figures.required_identity);
}

// One refused batch with the exact error it must give. The batch is a function because its
// packages have to be written into the folder of a Packed that doesn't exist until the case runs.
struct Refusal {
    const char* name;
    // Writes what the case needs and gives the batch.
    std::function<std::vector<NativeAdditionItem>(Packed&)> batch;
    WriterErrorKind kind;
    std::string message;
};

TEST(NativeAddition, RefusalsLeaveTheArchiveAsItWas) {
    // Each call writes the same update under the given name, so two calls give two files with
    // equal content. Some cases hold this lambda by reference, so they can run only inside this
    // test.
    auto update_item = [](Packed& p, const std::string& name) {
        return NativeAdditionItem{p.folder.write(name, test::dnsp_of(update_title(kGame))),
                                  kUpdateTitle, 65536, std::nullopt};
    };
    const std::vector<Refusal> cases = {
        {"empty batch", [](Packed&) { return std::vector<NativeAdditionItem>{}; },
         WriterErrorKind::InvalidInput, "native addition batch is empty"},
        {"the archive itself",
         [](Packed& p) {
             // The leading "./" spells the archive's path in another way, so the check has to
             // recognise the file and not just an equal string.
             return std::vector<NativeAdditionItem>{
                 {p.folder.path("./game.tq"), kUpdateTitle, 65536, std::nullopt}};
         },
         WriterErrorKind::InvalidInput, "destination is the native addition source"},
        {"a folder",
         [](Packed& p) {
             return std::vector<NativeAdditionItem>{
                 {p.folder.folder("dir"), kUpdateTitle, 65536, std::nullopt}};
         },
         WriterErrorKind::InvalidInput, "native addition must be a DNSP/DXCI file"},
        {"a base game",
         [](Packed& p) {
             // The title ID and version do match the package, so the refusal comes from the kind
             // of content and not from a failed selection.
             return std::vector<NativeAdditionItem>{
                 {p.folder.write("base2.nsp", test::dnsp_of(base_title(kGame))), kGame, 0,
                  std::nullopt}};
         },
         WriterErrorKind::InvalidInput, "native addition must select a Patch or AddOnContent CNMT"},
        {"no such version",
         [&](Packed& p) {
             NativeAdditionItem item = update_item(p, "u.nsp");
             // The title ID still matches, but the package holds version 65536, so no content fits
             // the pair.
             item.version = 7;
             return std::vector<NativeAdditionItem>{item};
         },
         WriterErrorKind::InvalidInput,
         "native title/version selector is missing, ambiguous or unsupported"},
        {"the same update twice",
         [&](Packed& p) {
             // The file names differ while title and version are the same, so the duplicate must
             // be found from the content selected.
             return std::vector<NativeAdditionItem>{update_item(p, "u1.nsp"),
                                                    update_item(p, "u2.nsp")};
         },
         WriterErrorKind::InvalidInput, "duplicate native content family in batch"},
        {"an unknown base identity",
         [&](Packed& p) {
             NativeAdditionItem item = update_item(p, "u.nsp");
             // The archive does have a fitting base, but a given identity that isn't found is an
             // error and there is no fallback to a search.
             item.base_identity = Digest{1};
             return std::vector<NativeAdditionItem>{item};
         },
         WriterErrorKind::InvalidInput, "native base identity is absent"},
        {"a DLC above every version",
         [](Packed& p) {
             TitleSpec dlc = dlc_title(kGame, 1);
             // 0x50000 is the 327680 in the message. The archive holds only the base at version 0.
             dlc.required_application_version = 0x50000;
             return std::vector<NativeAdditionItem>{
                 {p.folder.write("d.nsp", test::dnsp_of(dlc)), kGame + 0x1001, 0, std::nullopt}};
         },
         WriterErrorKind::InvalidInput,
         "DLC needs game version 327680 or later, which is not in the archive"},
        {"an update for another game",
         [](Packed& p) {
             // The selector is right for this package, since 0x20000 + 0x800 is 0x20800, so the
             // refusal comes from the absent base game.
             return std::vector<NativeAdditionItem>{
                 {p.folder.write("o.nsp", test::dnsp_of(update_title(0x0100000000020000))),
                  0x0100000000020800, 65536, std::nullopt}};
         },
         WriterErrorKind::InvalidInput, "native base version is missing or ambiguous"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        Packed packed;
        // The batch is built before the bytes and the folder listing are taken, because building
        // it adds files to the folder. Taken earlier, the listing would differ even when the
        // refusal left nothing behind.
        std::vector<NativeAdditionItem> items = c.batch(packed);
        const Bytes before = test::read_file(packed.archive);
        const std::vector<std::string> names = test::folder_names(packed.folder.path());
        auto added = packed.add(std::move(items));
        ASSERT_FALSE(added);
        EXPECT_EQ(c.kind, added.error().kind);
        EXPECT_EQ(c.message, added.error().message);
        EXPECT_EQ(before, test::read_file(packed.archive));
        EXPECT_EQ(names, test::folder_names(packed.folder.path()));
    }
}

TEST(NativeAddition, TwoBaseVersionsNeedTheBaseIdentity) {
    TitleSpec second = base_title(kGame);
    // 0x20000 is 131072, above the update's 65536. This base still counts as a candidate, so
    // without an identity there are two and the batch is refused.
    second.version = 0x20000;
    second.control = update_title(kGame).control;  // its own Control NCA
    Packed packed({base_title(kGame), second});
    const std::string update =
        packed.folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    auto ambiguous = packed.add({{update, kUpdateTitle, 65536, std::nullopt}});
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ("native base version is missing or ambiguous", ambiguous.error().message);

    // The base with version 0 is looked up in the archive itself. The lambda's scope ends the
    // opened archive before the next addition rewrites the file.
    const Digest chosen = [&] {
        test::OpenedArchive archive = test::open_archive_at(packed.archive);
        for (const SnapshotRow& row : archive.index.snapshots) {
            if (row.version == 0)
                return row.identity;
        }
        return Digest{};
    }();
    // This uses the same archive as the refused attempt, so that refusal must have left it fit for
    // another addition.
    auto added = packed.add({{update, kUpdateTitle, 65536, chosen}});
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(chosen, added->figures.base_identity);
    test::OpenedArchive archive = test::open_archive_at(packed.archive);
    const SnapshotRow* u = test::row_of(archive.index, SnapshotType::Update);
    ASSERT_TRUE(u);
    EXPECT_EQ(chosen, u->dependencies.at(0).target_snapshot_identity);
}

TEST(NativeAddition, SameUpdateVersionTwiceIsRefused) {
    Packed packed;
    const std::string update =
        packed.folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    ASSERT_TRUE(packed.add({{update, kUpdateTitle, 65536, std::nullopt}}));
    // Read after the first addition, so the comparison covers the archive with the update already
    // in it. Here the clash is with an archived snapshot, not with another item of the batch.
    const Bytes before = test::read_file(packed.archive);
    auto again = packed.add({{update, kUpdateTitle, 65536, std::nullopt}});
    ASSERT_FALSE(again);
    EXPECT_EQ("native snapshot version is already present", again.error().message);
    EXPECT_EQ(before, test::read_file(packed.archive));
}

TEST(NativeAddition, CancelledBatchChangesNothing) {
    Packed packed;
    const std::string update =
        packed.folder.write("update.nsp", test::dnsp_of(update_title(kGame)));
    const Bytes before = test::read_file(packed.archive);
    WriterOptions options = test::pack_options();
    // The token is set before the call, so the batch is cancelled from its start. The base game
    // has been packed by then.
    options.cancel->set();
    auto added = packed.add({{update, kUpdateTitle, 65536, std::nullopt}}, options);
    ASSERT_FALSE(added);
    EXPECT_EQ(WriterErrorKind::Cancelled, added.error().kind);
    EXPECT_EQ(before, test::read_file(packed.archive));
    // The full listing is spelled out: the archive, the package it was packed from and the update.
    // A leftover staging file would be an extra name.
    EXPECT_EQ((std::vector<std::string>{"game.tq", "src0.nsp", "update.nsp"}),
              test::folder_names(packed.folder.path()));
}

}  // namespace
}  // namespace ordwick
