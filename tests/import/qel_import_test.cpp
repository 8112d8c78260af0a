// The QEL import: the manifest it writes, the staged tree and streamed-file
// references, the staging budget, entry copy failures, meta blocks with NACP,
// icons and presentation, and the staging folder's removal on failure.
#include "import/qel_import.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/scratch_dir.h"
#include "archive/write_fixture.h"
#include "fixture/console_builder.h"
#include "support/qel_builder.h"

namespace ordwick {
namespace {

using fixture::QelEntrySpec;
using fixture::QelPackageSpec;

// The tests derive every other title from this base application id: kApp | 1 is its child Program,
// kApp + 0x800 its update, and kApp + 0x1001 or + 0x1002 an add-on. Changing its low bits would
// break those sums and the ids spelled out in the expected manifest.
constexpr uint64_t kApp = 0x0100000000010000;

// Only the Program id is set; the rest keeps the fixture's defaults. The import compares this id
// with the package's title, so a test that passes a different one is asking for a refusal.
Bytes npdm(uint64_t program) {
    fixture::NpdmSpec spec;
    spec.program_id = program;
    return fixture::build_npdm(spec);
}

// In these tests kind 0 is a base, 1 an update and 2 an add-on. Meta and flags stay at their
// defaults, so a test that needs them sets them on the returned spec.
QelPackageSpec package(uint64_t title, uint8_t kind, uint32_t version,
                       std::vector<QelEntrySpec> files) {
    QelPackageSpec p;
    p.title_id = title;
    p.kind = kind;
    p.version = version;
    p.files = std::move(files);
    return p;
}

// Joins meta records back to back in the given order, which is how one meta block holds several of
// them.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Writes the packages to game.qel in a scratch folder and imports from there. The same folder is
// handed to the import as the place for staging, which is what lets staging_left() find a
// leftover. dir must stay the first member, because the initializer of qel uses it.
struct ImportScene {
    testing::ScratchDir dir;
    std::string qel = dir.file("game.qel");
    QelImportOptions options;
    ImportLimits limits = default_import_limits();
    uint64_t budget = kTiB;

    // Options, limits and budget hold permissive defaults after this, so a test changes just the
    // one it is about before it calls run().
    explicit ImportScene(const std::vector<QelPackageSpec>& packages) {
        testing::write_file_bytes(qel, fixture::build_qel(packages));
        options.platform = Platform::Switch1;
    }
    Result<QelStagedImport> run() {
        return import_qel_package(qel, dir.path(), options, limits, new_cancel_token(), budget);
    }
    // Matches by prefix, since the rest of the folder's name is two numbers that vary. It tells
    // something after a failed run only: a successful result still owns its staging folder.
    bool staging_left() const {
        for (const std::string& name : dir.names())
            if (name.rfind(".tq-qel-", 0) == 0)
                return true;
        return false;
    }
};

TEST(QelImport, StagesExeFsAndWritesTheManifest) {
    const Bytes main_npdm = npdm(kApp);
    // The child differs from the main NPDM in its Program id, so the two files cannot be mistaken
    // for each other in the checks below.
    const Bytes child_npdm = npdm(kApp | 1);
    const Bytes nso = fixture::build_nso(fixture::NsoSpec{});
    const Bytes nacp = fixture::pattern_bytes(0x4000, 9);
    QelPackageSpec base = package(kApp, 0, 0,
                                  {{"exefs/main", nso, 1},
                                   {"exefs/main.npdm", main_npdm},
                                   {"romfs/a.bin", fixture::pattern_bytes(100, 1)},
                                   {"romfs/b.bin", fixture::pattern_bytes(200, 2)},
                                   {"program1/exefs/main.npdm", child_npdm},
                                   {"program1/romfs/p.bin", fixture::pattern_bytes(50, 3)}});
    base.meta = fixture::qel_meta_record(2, nacp);
    // The update brings a single RomFS file and no ExeFS or program1 folder, so whatever else its
    // snapshots show must come from the base.
    QelPackageSpec update =
        package(kApp + 0x800, 1, 65536, {{"romfs/a.bin", fixture::pattern_bytes(120, 4), 1}});
    // The update is listed first on purpose: the manifest below still has the base's rows ahead of
    // it.
    ImportScene scene({update, base});
    auto staged = scene.run();
    ASSERT_TRUE(staged) << staged.error().message;

    // The whole text is compared, so the row order, the tabs and the keys are all fixed here. The
    // update's key carries its version, 65536, and its child adds \"-program1\".
    EXPECT_EQ(staged->manifest.text,
              "TQIMPORT\t1\n"
              "snapshot\tbase\ttrees/base\tswitch1\t0100000000010000\t0100000000010000\tprimary\t"
              "base\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
              "snapshot\tbase-program1\ttrees/base/program1\tswitch1\t0100000000010000\t"
              "0100000000010001\tauxiliary\tbase\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
              "program-view\tbase\tprogram1\n"
              "nacp\tbase\tmeta/base/control.nacp\n"
              "snapshot\tupdate-65536\ttrees/update-65536\tswitch1\t0100000000010000\t"
              "0100000000010000\tprimary\tupdate\t65536\tcomplete\tmaterialized-v1\t"
              "meta-acid2048-v1\n"
              "dependency\tupdate-65536\trequired-base\tbase\n"
              "snapshot\tupdate-65536-program1\ttrees/update-65536/program1\tswitch1\t"
              "0100000000010000\t0100000000010001\tauxiliary\tupdate\t65536\tcomplete\t"
              "materialized-v1\tmeta-acid2048-v1\n"
              "program-view\tupdate-65536\tprogram1\n"
              "dependency\tupdate-65536-program1\trequired-base\tbase-program1\n");

    // Only ExeFS files and the NACP are staged; the update's are linked from the base.
    const std::string pkg = staged->package_root();
    // Each staged file counts once, although the ExeFS files show up in the update's trees as
    // well. The 470 bytes of RomFS content, 350 in the base and 120 in the update, add nothing.
    EXPECT_EQ(staged->staged_bytes, nso.size() + main_npdm.size() + child_npdm.size() + 0x4000);
    EXPECT_EQ(testing::read_file_bytes(pkg + "/trees/base/exefs/main"), nso);
    // The update package has no program1 of its own, so this file can be read here only if the
    // base's child tree was carried over.
    EXPECT_EQ(testing::read_file_bytes(pkg + "/trees/update-65536/program1/exefs/main.npdm"),
              child_npdm);
    EXPECT_EQ(testing::read_file_bytes(pkg + "/meta/base/control.nacp"), nacp);
    EXPECT_FALSE(std::filesystem::exists(pkg + "/trees/base/romfs/a.bin"));
    // The folder is made even though its files are not staged.
    EXPECT_TRUE(std::filesystem::is_directory(pkg + "/trees/update-65536/romfs"));

    // Streamed files: by key, in path order, nested ones under the nested key.
    auto& refs = staged->extras.source_refs;
    // Reduces each reference to its path and sharing while keeping the order, so the comparisons
    // below also check the sorting.
    auto paths = [&](const std::string& key) {
        std::vector<std::pair<std::string, FileSharing>> out;
        for (const QelSourceRef& r : refs.at(key))
            out.emplace_back(r.path, r.sharing);
        return out;
    };
    using P = std::vector<std::pair<std::string, FileSharing>>;
    EXPECT_EQ(paths("base"), (P{{"romfs/a.bin", FileSharing::BaseSnapshot},
                                {"romfs/b.bin", FileSharing::BaseSnapshot}}));
    EXPECT_EQ(paths("base-program1"), (P{{"romfs/p.bin", FileSharing::BaseSnapshot}}));
    // The update's "romfs" replaces the base's; its child Program is inherited.
    EXPECT_EQ(paths("update-65536"), (P{{"romfs/a.bin", FileSharing::Own}}));
    EXPECT_EQ(paths("update-65536-program1"), (P{{"romfs/p.bin", FileSharing::Inherited}}));
    // One slot and one source record per entry, shared by the base and the
    // update that inherits it; own files have no slot.
    EXPECT_NE(refs.at("base-program1")[0].content_slot, nullptr);
    // Compares identity, not content: both snapshots must point at the very same slot, so that
    // work done for one serves the other.
    EXPECT_EQ(refs.at("base-program1")[0].content_slot,
              refs.at("update-65536-program1")[0].content_slot);
    EXPECT_EQ(refs.at("base-program1")[0].entry, refs.at("update-65536-program1")[0].entry);
    EXPECT_NE(refs.at("base")[0].content_slot, refs.at("base")[1].content_slot);
    EXPECT_EQ(refs.at("update-65536")[0].content_slot, nullptr);
    // 120 is the size of the update's own a.bin; the base's file of the same path has 100 bytes.
    EXPECT_EQ(refs.at("update-65536")[0].size, 120u);
    EXPECT_TRUE(staged->extras.presentations.empty());

    // The path is copied out first because it is needed again after release(), which deletes the
    // folder rather than just giving up ownership of it.
    const std::string staging = staged->staging.path();
    EXPECT_EQ(std::filesystem::path(staging).filename().string().rfind(".tq-qel-", 0), 0u);
    staged->staging.release();
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// Tests both sides of the boundary: a budget equal to the ExeFS size passes, and one byte less is
// refused.
TEST(QelImport, StagingBudgetIsCheckedBeforeAnythingIsWritten) {
    const Bytes main_npdm = npdm(kApp);
    const Bytes nso = fixture::build_nso(fixture::NsoSpec{});
    // The 4000 RomFS bytes are left out of this sum. If the import counted them, the run with
    // budget == exefs would fail.
    const uint64_t exefs = main_npdm.size() + nso.size();
    for (uint64_t budget : {exefs, exefs - 1}) {
        ImportScene scene({package(kApp, 0, 0,
                                   {{"exefs/main", nso},
                                    {"exefs/main.npdm", main_npdm},
                                    {"romfs/a.bin", fixture::pattern_bytes(4000, 1)}})});
        scene.budget = budget;
        auto staged = scene.run();
        if (budget == exefs) {
            ASSERT_TRUE(staged) << staged.error().message;
            EXPECT_EQ(staged->staged_bytes, exefs);
        } else {
            ASSERT_FALSE(staged);
            EXPECT_EQ(staged.error().kind, WriterErrorKind::ResourceLimit);
            EXPECT_EQ(staged.error().message, "QEL declared expansion exceeds staging budget");
            EXPECT_FALSE(scene.staging_left());
        }
    }
    // max_work_bytes bounds the staging as well.
    ImportScene scene({package(kApp, 0, 0, {{"exefs/main.npdm", main_npdm}})});
    // The scene's budget is still kTiB here, so the refusal can come only from this limit, set one
    // byte below the NPDM's size.
    scene.limits.max_work_bytes = main_npdm.size() - 1;
    EXPECT_EQ(scene.run().error().message, "QEL declared expansion exceeds staging budget");
}

// Each case pairs a valid main.npdm with one bad entry, so the error can come only from that
// entry. The message names it without its \"exefs/\" prefix.
TEST(QelImport, EntryCopyFailuresNameTheEntry) {
    const Bytes content = fixture::pattern_bytes(3000, 5);
    Bytes longer = content;
    longer.push_back(1);
    const Bytes shorter(content.begin(), content.end() - 1);
    struct Case {
        QelEntrySpec entry;
        std::string message;
    };
    // The entries declare 3000 bytes. The first frame decodes to 3001 and is stopped for running
    // past the size, while the second ends at 2999 and is caught by the final check. The third is
    // stored uncompressed with a digest that is not its content's. The last is 40 bytes that do
    // not form a zstd frame.
    const std::vector<Case> cases = {
        {{"exefs/extra", content, 1, fixture::zstd_frame(longer)},
         "QEL: extra: decodes past its size"},
        {{"exefs/extra", content, 1, fixture::zstd_frame(shorter)},
         "QEL: extra: size or SHA-256 mismatch"},
        {{"exefs/extra", content, 0, std::nullopt, Digest{}},
         "QEL: extra: size or SHA-256 mismatch"},
        {{"exefs/extra", content, 1, Bytes(40, 0x55)}, "QEL: extra: decode failed: "},
    };
    for (const Case& c : cases) {
        ImportScene scene({package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}, c.entry})});
        auto staged = scene.run();
        ASSERT_FALSE(staged) << c.message;
        EXPECT_EQ(staged.error().kind, WriterErrorKind::InvalidInput);
        // Only the start is compared, because the decode failure goes on with the decoder's own
        // text after the colon.
        EXPECT_EQ(staged.error().message.rfind(c.message, 0), 0u) << staged.error().message;
        EXPECT_FALSE(scene.staging_left());
    }
}

// Builds a 0x4000-byte NACP that is zero except for one title, so the given language is the first
// one listed. Titles lie 0x300 bytes apart: language 3, French in the cases below, starts at
// 0x900, and language 0 is AmericanEnglish.
Bytes nacp_with_first_title(size_t language) {
    Bytes nacp(0x4000, 0);
    const std::string title = "Jeu";
    std::copy(title.begin(), title.end(), nacp.begin() + static_cast<long>(language * 0x300));
    return nacp;
}

TEST(QelImport, MetaBlocksGivePresentationNacpAndIcons) {
    const Bytes icon_a = write_testing::png_payload(64, 1);
    const Bytes icon_b = write_testing::jpeg_payload(80, 2);
    const Bytes not_a_picture = fixture::pattern_bytes(70, 3);
    // Each case gives a meta block and what must come of it in four places: manifest rows, files
    // in meta/base, a kept presentation and the review notes.
    struct Case {
        Bytes meta;
        std::string records;  // the manifest after the snapshot line
        std::vector<std::string> meta_files;
        bool presentation;
        std::string review_notes = "";
    };
    // Record type 2 carries the NACP, 3 the default icon and 10 the icons by language tag. In the
    // third case the default icon adds no row, since its language, AmericanEnglish, already has an
    // icon of its own.
    const std::vector<Case> cases = {
        // Icons without a NACP: presentation only.
        {fixture::qel_meta_record(10, fixture::qel_localized({{"en-US", icon_a}})), "", {}, true},
        // A default icon goes to the NACP's first listed language.
        {concat({fixture::qel_meta_record(2, nacp_with_first_title(3)),
                 fixture::qel_meta_record(3, icon_a)}),
         "nacp\tbase\tmeta/base/control.nacp\nicon\tbase\tFrench\tmeta/base/icon_French.img\n",
         {"control.nacp", "icon_French.img"},
         true},
        // Exact tags name languages; icons follow in language-name order.
        {concat({fixture::qel_meta_record(2, nacp_with_first_title(0)),
                 fixture::qel_meta_record(
                     10, fixture::qel_localized({{"ja", icon_a}, {"en-us", icon_b}})),
                 fixture::qel_meta_record(3, icon_b)}),
         "nacp\tbase\tmeta/base/control.nacp\n"
         "icon\tbase\tAmericanEnglish\tmeta/base/icon_AmericanEnglish.img\n"
         "icon\tbase\tJapanese\tmeta/base/icon_Japanese.img\n",
         {"control.nacp", "icon_AmericanEnglish.img", "icon_Japanese.img"},
         true},
        // A type-6 text alone is no presentation.
        {fixture::qel_meta_record(6, fixture::qel_text("1.0.0")), "", {}, false},
        // An icon that is neither PNG nor JPEG is left out with a review line.
        {concat({fixture::qel_meta_record(2, nacp_with_first_title(0)),
                 fixture::qel_meta_record(
                     10, fixture::qel_localized({{"ja", not_a_picture}, {"en-us", icon_b}}))}),
         "nacp\tbase\tmeta/base/control.nacp\n"
         "icon\tbase\tAmericanEnglish\tmeta/base/icon_AmericanEnglish.img\n",
         {"control.nacp", "icon_AmericanEnglish.img"},
         true,
         "LEFT OUT: icon Japanese of base from the QEL meta block: neither PNG nor JPEG.\n"},
    };
    for (const Case& c : cases) {
        QelPackageSpec base = package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}});
        base.meta = c.meta;
        ImportScene scene({base});
        auto staged = scene.run();
        ASSERT_TRUE(staged) << staged.error().message;
        const std::string& text = staged->manifest.text;
        // Cuts off the header and the snapshot line by starting after the first newline that
        // follows \"snapshot\". This works because the package yields a single snapshot; a second
        // one would end up in the compared records.
        EXPECT_EQ(text.substr(text.find('\n', text.find("snapshot")) + 1), c.records);
        const std::string folder = staged->package_root() + "/meta/base";
        std::vector<std::string> names;
        // Without a NACP the folder may not exist, and directory_iterator would throw on it. The
        // names then stay empty, as those cases expect.
        if (std::filesystem::exists(folder))
            for (const auto& e : std::filesystem::directory_iterator(folder))
                names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to match the lists in
        // the cases.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.meta_files);
        EXPECT_EQ(staged->extras.presentations.contains("base"), c.presentation);
        EXPECT_EQ(staged->review_notes, c.review_notes);
    }
}

// Follows one default icon to both places it ends up: the staged file, named after the NACP's
// first language, and the presentation kept in memory.
TEST(QelImport, DefaultIconFileHoldsTheIcon) {
    const Bytes icon = write_testing::png_payload(64, 7);
    QelPackageSpec base = package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}});
    base.meta = concat(
        {fixture::qel_meta_record(2, nacp_with_first_title(3)), fixture::qel_meta_record(3, icon),
         fixture::qel_meta_record(9, fixture::qel_localized({{"fr_FR", {'X'}}, {"FR", {'J'}}}))});
    ImportScene scene({base});
    auto staged = scene.run();
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(testing::read_file_bytes(staged->package_root() + "/meta/base/icon_French.img"),
              icon);
    const QelPresentation& p = staged->extras.presentations.at("base");
    // "fr_FR" is no NACP tag; "FR" normalizes to "fr".
    EXPECT_EQ(p.localized.size(), 1u);
    EXPECT_EQ(p.localized.at("fr").first, "J");
    EXPECT_EQ(p.default_icon, icon);
    // The sum is the NPDM, the NACP and the icon file. The localized texts are kept in the
    // presentation alone and cost no staging bytes.
    EXPECT_EQ(staged->staged_bytes, npdm(kApp).size() + 0x4000 + icon.size());
}

// Three refusals: no platform chosen, an NPDM whose Program id is 0x2000 above the declared title,
// and an add-on that contains ExeFS.
TEST(QelImport, FailuresRemoveTheStagingFolder) {
    struct Case {
        std::vector<QelPackageSpec> packages;
        Platform platform;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}})},
         Platform::Unknown,
         "QEL import requires an explicit Switch 1 or Switch 2 platform"},
        {{package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp + 0x2000)}})},
         Platform::Switch1,
         "QEL: NPDM Program does not match the declared application"},
        {{package(kApp + 0x1001, 2, 0, {{"exefs/main.npdm", npdm(kApp)}})},
         Platform::Switch1,
         "unsupported import profile: executable QEL add-on"},
    };
    for (const Case& c : cases) {
        ImportScene scene(c.packages);
        scene.options.platform = c.platform;
        auto staged = scene.run();
        ASSERT_FALSE(staged);
        EXPECT_EQ(staged.error().message, c.message);
        EXPECT_FALSE(scene.staging_left());
    }
}

// The arguments are the running total, the limit and the bytes to add. The total moves only when
// the charge is accepted: 10 + 10 reaches the limit of 20 exactly and passes, then 20 + 1 is
// refused and leaves 20.
TEST(QelImport, ChargesStagedBytesAgainstTheBudget) {
    uint64_t staged = 10;
    EXPECT_TRUE(charge_staged_bytes(staged, 20, 10));
    EXPECT_EQ(staged, 20u);
    auto over = charge_staged_bytes(staged, 20, 1);
    EXPECT_EQ(over.error().message, "QEL staging exceeds temporary disk budget");
    EXPECT_EQ(staged, 20u);
    // 20 + UINT64_MAX wraps around to 19, which a plain comparison of the sum with the limit would
    // accept. The charge must notice the overflow.
    EXPECT_FALSE(charge_staged_bytes(staged, UINT64_MAX, UINT64_MAX));
    EXPECT_EQ(staged, 20u);
    // The first number is larger than a signed 64-bit integer can hold, so it has to be printed as
    // unsigned. The prefix is the one staging_left() looks for.
    EXPECT_EQ(qel_staging_folder_name(12345678901234567890ull, 42),
              ".tq-qel-12345678901234567890-42");
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

// A family update takes its inherited ExeFS from its own base Program's staged tree.
TEST(QelImport, FamilyUpdateLinksFromItsBaseProgram) {
    constexpr uint64_t kApp2 = 0x0400000000010000;
    // Differs from npdm() above in its profile, which goes with the Switch 2 platform set for this
    // import.
    auto npdm3072 = [](uint64_t program) {
        fixture::NpdmSpec spec;
        spec.program_id = program;
        spec.profile = NpdmProfile::MetaAcid3072V1;
        return fixture::build_npdm(spec);
    };
    const Bytes first = npdm3072(kApp2);
    const Bytes second = npdm3072(kApp2 | 1);
    // Two base Programs, kApp2 and kApp2 | 1, and one update. Its title, kApp2 | 0x801, is the
    // second Program's plus 0x800, so it belongs to that one and not to the first.
    ImportScene scene({package(kApp2, 0, 0, {{"exefs/main.npdm", first}, {"romfs/a", {1}}}),
                       package(kApp2 | 1, 0, 0, {{"exefs/main.npdm", second}}),
                       package(kApp2 | 0x801, 1, 5, {{"romfs/b", {2}}})});
    scene.options.platform = Platform::Switch2;
    auto staged = scene.run();
    ASSERT_TRUE(staged) << staged.error().message;
    // The update has no ExeFS of its own. The two NPDMs differ in their Program id, so a link
    // taken from the first base would show up here.
    EXPECT_EQ(testing::read_file_bytes(staged->package_root() +
                                       "/trees/update-program-0400000000010001-5/exefs/main.npdm"),
              second);
    EXPECT_EQ(staged->staged_bytes, first.size() + second.size());
    EXPECT_NE(staged->manifest.text.find("dependency\tupdate-program-0400000000010001-5\t"
                                         "required-base\tbase-program-0400000000010001\n"),
              std::string::npos);
}

TEST(QelImport, CancellationStopsTheImport) {
    ImportScene scene({package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}})});
    // The token is cancelled before the import starts, so the outcome does not depend on timing.
    // The import is called directly because run() makes a fresh token of its own.
    CancelToken cancel = new_cancel_token();
    set_cancelled(cancel);
    auto staged =
        import_qel_package(scene.qel, scene.dir.path(), scene.options, scene.limits, cancel, kTiB);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(staged.error().message, "import cancelled");
    EXPECT_FALSE(scene.staging_left());
}

TEST(QelImport, SkipDlcLeavesOnlyPlainAddOnsOut) {
    QelPackageSpec base = package(kApp, 0, 0, {{"exefs/main.npdm", npdm(kApp)}});
    QelPackageSpec plain = package(kApp + 0x1001, 2, 3, {{"romfs/a.bin", Bytes(10, 1)}});
    // The flagged add-on is a copy of the plain one apart from its title and one flag, so that
    // flag is what makes the import refuse it instead of skipping it.
    QelPackageSpec flagged = plain;
    flagged.title_id = kApp + 0x1002;
    flagged.flags = 1;
    ImportScene skipped({base, plain});
    skipped.options.skip_addons = true;
    auto staged = skipped.run();
    ASSERT_TRUE(staged) << staged.error().message;
    // A skipped add-on is still reported, with its title and version, while the manifest has no
    // row for it.
    EXPECT_EQ(staged->skipped_addons, (std::vector<QelSkippedAddon>{{kApp + 0x1001, 3}}));
    EXPECT_EQ(staged->manifest.text.find("dlc-"), std::string::npos);

    ImportScene refused({base, flagged});
    refused.options.skip_addons = true;
    EXPECT_FALSE(refused.run());
    EXPECT_FALSE(refused.staging_left());
}

}  // namespace
}  // namespace ordwick
