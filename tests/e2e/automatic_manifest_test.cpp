// The automatic manifest of an extracted dump: the derived lines and review text,
// nested Programs, title metadata, exclusions, Switch 2 upgrades, the platform
// decision, the folder-name hint and the refusals, each leaving no file behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cli/automatic_manifest.h"
#include "e2e/tree_dump_fixture.h"

namespace ordwick {
namespace {

using testing::TreeDump;

// The low digits are zero, so kGame + n is the ID that belongs to nested folder programN:
// base/program3 needs 0x0100000000010003. The cases below build right and wrong IDs from this
// constant by plain addition.
constexpr uint64_t kGame = 0x0100000000010000;
// This gives 0x0100000000011001. The final 1 matters: kGame + 0x1000 on its own is refused further
// down as outside the add-on range.
constexpr uint64_t kAddon = kGame + 0x1001;
const std::string kGameHex = hex_u64(kGame);

// Holds the outcome of one derivation with the two texts it left on disk, so a test can check the
// returned value and the written files together.
struct Derived {
    // Holds either a value or an error. Tests assert that it is true before they use the value,
    // since a failed result has only error() to offer.
    RunResult<AutomaticManifest> result;
    std::string manifest;
    std::string review;
};

// Runs the derivation with an output path next to the dump, never inside it, because an output
// within the package is refused. The base path keeps its own extension and the suffixes are
// appended: "out.tq" gives "out.tq.tqimport". A second successful run on the same dump needs
// another output name, since existing files are not overwritten.
Derived derive(const TreeDump& dump, const RunOptions& options = {},
               const std::string& output = "out.tq") {
    const std::string base = dump.beside(output);
    // The braces run the derivation first and leave both texts empty. They are read only
    // afterwards, because the files do not exist before this call returns.
    Derived d{derive_automatic_manifest(dump.package(), base, options), {}, {}};
    d.manifest = testing::read_text(base + ".tqimport");
    d.review = testing::read_text(base + ".assumptions.txt");
    return d;
}

// Gives a text for either outcome, so an unexpected success shows up as "(success)" in a failed
// comparison and error() is never called on a result that has none.
std::string error_of(const Derived& d) {
    return d.result ? std::string("(success)") : d.result.error().display();
}

// Lines of the manifest that begin with `word`.
std::vector<std::string> records(const std::string& manifest, const std::string& word) {
    std::vector<std::string> out;
    for (const std::string& line : testing::text_lines(manifest)) {
        // The tab makes the whole first field match, so a longer record word with the same
        // beginning is not picked up. Lines keep their file order, so comparing the returned list
        // also checks the order of the records.
        if (line.starts_with(word + "\t"))
            out.push_back(line);
    }
    return out;
}

TEST(AutomaticManifest, BaseUpdateAndDlcGiveTheEightLines) {
    TreeDump dump;
    dump.executable("base", kGame);
    dump.nacp("base");
    dump.write("base/icon_AmericanEnglish.dat", fixture::pattern_bytes(64, 3));
    // The update has the same Program ID as the base, and its folder name supplies the version:
    // updates/65536 becomes snapshot "update-65536" with 65536 in the version field.
    dump.executable("updates/65536", kGame);
    // The add-on is identified by its folder name alone. It has no executable, so its snapshot
    // line carries "-" for the Program and "none" for the profile.
    dump.content("dlc/" + hex_u64(kAddon));
    Derived d = derive(dump);
    ASSERT_TRUE(d.result) << error_of(d);
    const std::string a = hex_u64(kAddon);
    // The whole text is compared, which fixes the order of the records, the number of fields and
    // the final newline. Any change to the format must be made here too.
    EXPECT_EQ(d.manifest,
              "TQIMPORT\t1\n"
              "snapshot\tgame\tbase\tswitch1\t" +
                  kGameHex + "\t" + kGameHex +
                  "\tprimary\tbase\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
                  "nacp\tgame\tbase/control.nacp\n"
                  "icon\tgame\tAmericanEnglish\tbase/icon_AmericanEnglish.dat\n"
                  "snapshot\tupdate-65536\tupdates/65536\tswitch1\t" +
                  kGameHex + "\t" + kGameHex +
                  "\tprimary\tupdate\t65536\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
                  "dependency\tupdate-65536\trequired-base\tgame\n"
                  "snapshot\tdlc-" +
                  a + "-0\tdlc/" + a + "\tswitch1\t" + kGameHex +
                  "\t-\tnone\tdlc\t0\tcomplete\tmaterialized-v1\tnone\n"
                  "addon\tdlc-" +
                  a + "-0\t" + a + "\n");
    EXPECT_EQ(d.result->manifest_path, dump.beside("out.tq.tqimport"));
    EXPECT_EQ(d.result->receipt_path, dump.beside("out.tq.tqreceipt"));
    EXPECT_GT(d.result->tree_size.entries, 0u);
    const std::vector<std::string> review = testing::text_lines(d.review);
    // An assertion and not an expectation, because the lines below index into the list as far as
    // review[4] and must not run past its end.
    ASSERT_GE(review.size(), 6u);
    EXPECT_EQ(review[0], "Automatic convenience policy, not native application verification.");
    EXPECT_EQ(review[1], "OBSERVED: Program ID " + kGameHex +
                             " from base/exefs/main.npdm, validated with meta-acid2048-v1.");
    EXPECT_EQ(review[3],
              "PLATFORM: switch1 (inferred: Program ID in the 01xx range with a 2048-bit ACID "
              "profile).");
    EXPECT_EQ(review[4],
              "PRESUMED: base version 0 and complete (caller selected automatic mode); no "
              "composition.");
    EXPECT_EQ(review.back(), "If any assumption is wrong, use an explicit manifest.");
    // These two observations are searched for anywhere in the text, while the lines above are tied
    // to their position. The relationship is false because the update's Program equals the base's.
    EXPECT_NE(d.review.find("OBSERVED: updates/65536/exefs/main.npdm has Program " + kGameHex +
                            "; upgrade relationship: false.\n"),
              std::string::npos);
    EXPECT_NE(d.review.find("OBSERVED: base/control.nacp is the title metadata (0x4000 bytes).\n"),
              std::string::npos);
}

// Each case builds a dump that the derivation refuses, and no review file exists after.
struct Refusal {
    // Printed when an expectation fails, since the loop would otherwise not tell which case broke.
    const char* name;
    // A plain function pointer, so only lambdas without captures fit. The builders can use the
    // constants at namespace scope but not the local `a`, which serves only the messages.
    void (*build)(TreeDump&, RunOptions&);
    // The complete error text, compared for equality. It is a std::string because many messages
    // are put together from hex IDs at run time.
    std::string message;
};

// An NSO whose module name offset points into its header.
Bytes nso_with_name_in_header() {
    Bytes nso = fixture::build_nso(fixture::NsoSpec{});
    // Only this field of an otherwise ordinary NSO changes, so the refusal can have no other
    // cause. The new offset 0x10 lies even before the field itself at 0x1C, and so surely within
    // the header.
    store_u32le(nso.data() + 0x1C, 0x10);
    return nso;
}

// Every case must end in exactly its own message. Most builders begin with a base that is accepted
// elsewhere and add one thing that is wrong, so the message can be traced to that one thing.
TEST(AutomaticManifest, RefusalsWriteNothing) {
    const std::string a = hex_u64(kAddon);
    const std::vector<Refusal> cases = {
        {"update of another Program",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The profile matches the base here and only the ID differs. The next case turns this
             // round: same ID, other profile. Both must agree for an ordinary update.
             t.executable("updates/1", kGame + 0x2000);
         },
         "updates/1/exefs/main.npdm has unsupported Program " + hex_u64(kGame + 0x2000) +
             " (meta-acid2048-v1) relative to " + kGameHex},
        {"update under the other profile",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.executable("updates/1", kGame, NpdmProfile::MetaAcid3072V1);
         },
         "updates/1/exefs/main.npdm has unsupported Program " + kGameHex +
             " (meta-acid3072-v1) relative to " + kGameHex},
        {"update without NPDM",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.content("updates/1");
         },
         "updates/1: no supported validated exefs/main.npdm"},
        {"program01",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The ID is right for index 1, so the leading zero in the folder name is the sole
             // reason for the refusal.
             t.executable("base/program01", kGame + 1);
         },
         "unsupported nested executable directory \"program01\""},
        {"program0",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // An empty directory is enough: the name is refused whatever the folder holds.
             t.make_directory("base/program0");
         },
         "unsupported nested executable directory \"program0\""},
        {"program16",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // Marks the upper side of the index range: program10 is accepted in the nested
             // Programs test below, while 16 is already too high.
             t.make_directory("base/program16");
         },
         "unsupported nested executable directory \"program16\""},
        {"program300",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.make_directory("base/program300");
         },
         "unsupported nested executable directory \"program300\""},
        {"program2 as a file",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The name program2 is fine for a directory, so this entry gets as far as the check
             // of its type and has a message of its own.
             t.write("base/program2", fixture::pattern_bytes(4, 1));
         },
         "nested executable \"program2\" is not a directory"},
        {"nested without NPDM",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.content("base/program3");
         },
         "program3: missing or invalid exefs/main.npdm"},
        {"nested of the wrong index",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // Folder program3 calls for kGame + 3, and this NPDM carries kGame + 4. The index in
             // the name and the offset in the ID have to agree.
             t.executable("base/program3", kGame + 4);
         },
         "base/program3: NPDM Program ID " + hex_u64(kGame + 4) +
             " does not match the declared Program index under " + kGameHex +
             "; explicit association required"},
        {"nested Program changed in an update",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.executable("base/program1", kGame + 1);
             t.executable("updates/1", kGame);
             // The ID is right for index 1. What differs is the profile, and this is reported with
             // the same text as a wrong index.
             t.executable("updates/1/program1", kGame + 1, NpdmProfile::MetaAcid3072V1);
         },
         "updates/1/program1: NPDM Program ID " + hex_u64(kGame + 1) +
             " does not match the declared Program index under " + kGameHex +
             "; explicit association required"},
        {"executable DLC",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The add-on ID itself is acceptable, so the refusal comes from the executable
             // content in the folder.
             t.executable("dlc/" + hex_u64(kAddon), kAddon);
         },
         "dlc/" + a + ": executable DLC needs an explicit manifest"},
        {"add-on with low bits zero",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // One below kAddon: 0x0100000000011000 has sixteen digits and passes as a folder
             // name, but then fails the range check against the base.
             t.content("dlc/" + hex_u64(kGame + 0x1000));
         },
         "dlc/" + hex_u64(kGame + 0x1000) + ": add-on " + hex_u64(kGame + 0x1000) +
             " is not in the add-on range of " + kGameHex + "; explicit manifest required"},
        {"two updates and no base",
         [](TreeDump& t, RunOptions&) {
             t.executable("updates/1", kGame);
             // A single update without a base can stand alone, but two leave open which one is
             // meant. The message lists both folders so the user can choose.
             t.executable("updates/2", kGame);
         },
         "automatic mode needs one base (with its updates and DLC) or one standalone update, "
         "found [\"updates/1\", \"updates/2\"]; use an explicit manifest"},
        {"base left out of the selection",
         [](TreeDump& t, RunOptions& o) {
             t.executable("base", kGame);
             t.executable("updates/1", kGame);
             t.content("dlc/" + hex_u64(kAddon));
             // The dump does contain a base, but the selection hides it. The message therefore
             // asks for a different selection instead of reporting that a base is missing.
             o.tree_root = {"updates/1"};
         },
         "select the dump's base folder with its updates and DLC"},
        {"absent tree root",
         [](TreeDump& t, RunOptions& o) {
             t.executable("base", kGame);
             o.tree_root = {"updates/9"};
         },
         "selected tree root \"updates/9\" is absent from the dump"},
        {"DLC folder of 15 digits",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The folder name has to be an ID of exactly 16 hex digits. This case and the next
             // sit one digit below and one above that length.
             t.content("dlc/010000000001100");
         },
         "unknown layout directory dlc/010000000001100; use an explicit manifest"},
        {"DLC folder of 17 digits",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.content("dlc/01000000000110011");
         },
         "unknown layout directory dlc/01000000000110011; use an explicit manifest"},
        {"update folder abc",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // The folder name becomes the version number of the update, so a name that is not a
             // number cannot be placed, even with a valid Program inside.
             t.executable("updates/abc", kGame);
         },
         "unknown layout directory updates/abc; use an explicit manifest"},
        {"no NPDM in the base", [](TreeDump& t, RunOptions&) { t.content("base"); },
         "no supported validated exefs/main.npdm; explicit manifest required"},
        // A refused NSO beside a valid NPDM is the cause, not the NPDM.
        {"refused NSO in the base",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             // Keep this write after executable(), so that nothing the helper puts into exefs can
             // replace the refused file.
             t.write("base/exefs/main", nso_with_name_in_header());
         },
         "base/exefs/main: NSO module name overlaps header"},
        {"refused NSO in an update",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.executable("updates/1", kGame);
             t.write("updates/1/exefs/main", nso_with_name_in_header());
         },
         "updates/1/exefs/main: NSO module name overlaps header"},
        {"01xx Program under the 3072-bit profile",
         [](TreeDump& t, RunOptions&) { t.executable("base", kGame, NpdmProfile::MetaAcid3072V1); },
         "cannot infer platform for Program ID " + kGameHex +
             " with MetaAcid3072V1; pass --platform switch1|switch2"},
        {"invalid --platform",
         [](TreeDump& t, RunOptions& o) {
             t.executable("base", kGame);
             // The declaration is case-sensitive: "switch2" is a valid value and "Switch2" is not.
             o.platform = "Switch2";
         },
         "invalid platform declaration; use switch1 or switch2"},
        {"Switch 2 upgrade declared switch1",
         [](TreeDump& t, RunOptions& o) {
             t.executable("base", kGame);
             t.executable("updates/1", 0x0400000000010001, NpdmProfile::MetaAcid3072V1);
             // Without this declaration a base with one such upgrade is accepted and the platform
             // becomes switch2, as a later test shows. The conflict lies in the explicit switch1.
             o.platform = "switch1";
         },
         "Switch 2 upgrade Program requires platform switch2"},
        {"two Switch 2 upgrade Programs",
         [](TreeDump& t, RunOptions&) {
             t.executable("base", kGame);
             t.executable("updates/1", 0x0400000000010001, NpdmProfile::MetaAcid3072V1);
             t.executable("updates/2", 0x0400000000010002, NpdmProfile::MetaAcid3072V1);
         },
         "multiple Switch 2 upgrade Programs need explicit associations"},
    };
    for (const Refusal& c : cases) {
        // A new dump and new options for each case, so neither files nor settings carry over from
        // the case before.
        TreeDump dump;
        RunOptions options;
        c.build(dump, options);
        Derived d = derive(dump, options);
        EXPECT_EQ(error_of(d), c.message) << c.name;
        // The directory around the dump may hold nothing but the dump. Comparing the full list
        // also catches a stray receipt or temporary file, not just the manifest and the review
        // text.
        EXPECT_EQ(dump.dir().names(), std::vector<std::string>{"dump"}) << c.name;
    }
}

TEST(AutomaticManifest, LimitsAreCheckedBeforeThePackageIsRead) {
    TreeDump dump;  // an empty dump would fail later on; the limits fail first
    // The two values lie just outside the accepted range, whose upper end of 1,000,000 is also the
    // default checked below.
    for (uint64_t nodes : {uint64_t{0}, uint64_t{1'000'001}}) {
        RunOptions options;
        options.max_nodes = nodes;
        Derived d = derive(dump, options);
        EXPECT_EQ(error_of(d), "unsupported import resource limits");
    }
    RunOptions options;
    // The node limit stays at its default here, so the refusal is due to the inventory limit
    // alone.
    options.inventory_mib = 1025 * kMiB;
    EXPECT_EQ(error_of(derive(dump, options)), "unsupported import resource limits");
    EXPECT_EQ(automatic_import_limits(RunOptions{}).max_nodes, 1'000'000u);
    EXPECT_EQ(automatic_import_limits(RunOptions{}).inventory_bytes, kGiB);
}

TEST(AutomaticManifest, NestedProgramsInNameOrderWithTheirUpdates) {
    TreeDump dump;
    dump.executable("base", kGame);
    // The numbers are chosen so that text order and numeric order differ: program10 sorts before
    // program2. The expected lists rely on text order.
    for (int n : {1, 2, 10})
        dump.executable("base/program" + std::to_string(n), kGame + n);
    // These three names come close to the nested pattern without being "program" followed only by
    // digits. They are passed over silently, while program01 or program16 would stop the
    // derivation.
    dump.make_directory("base/programs");
    dump.make_directory("base/program");
    dump.make_directory("base/program1a");
    dump.executable("updates/3", kGame);
    dump.executable("updates/3/program1", kGame + 1);
    // The base has a program1 but no program5. This one folder therefore shows what happens to a
    // nested update with nothing beneath it.
    dump.executable("updates/3/program5", kGame + 5);
    Derived d = derive(dump);
    ASSERT_TRUE(d.result) << error_of(d);
    std::vector<std::string> views = records(d.manifest, "program-view");
    EXPECT_EQ(views, (std::vector<std::string>{
                         "program-view\tgame\tprogram1", "program-view\tgame\tprogram10",
                         "program-view\tgame\tprogram2", "program-view\tupdate-3\tprogram1",
                         "program-view\tupdate-3\tprogram5"}));
    std::vector<std::string> snapshots = records(d.manifest, "snapshot");
    // Seven lines: the base, its three nested Programs, the update and its two nested Programs.
    // The indexes below depend on this order, so 5 and 6 are the nested Programs of the update.
    ASSERT_EQ(snapshots.size(), 7u);
    EXPECT_EQ(snapshots[1],
              "snapshot\tgame-program1\tbase/program1\tswitch1\t" + kGameHex + "\t" +
                  hex_u64(kGame + 1) +
                  "\tauxiliary\tbase\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1");
    EXPECT_EQ(snapshots[5],
              "snapshot\tupdate-3-program1\tupdates/3/program1\tswitch1\t" + kGameHex + "\t" +
                  hex_u64(kGame + 1) +
                  "\tauxiliary\tupdate\t3\tcomplete\tmaterialized-v1\tmeta-acid2048-v1");
    // With no program5 in the base, this snapshot becomes a standalone-update, while program1
    // above is an ordinary update.
    EXPECT_EQ(snapshots[6],
              "snapshot\tupdate-3-program5\tupdates/3/program5\tswitch1\t" + kGameHex + "\t" +
                  hex_u64(kGame + 5) +
                  "\tauxiliary\tstandalone-update\t3\tcomplete\tmaterialized-v1\tmeta-acid2048-v1");
    std::vector<std::string> dependencies = records(d.manifest, "dependency");
    // update-3-program5 has no entry, because there is no base Program it could require.
    EXPECT_EQ(dependencies, (std::vector<std::string>{
                                "dependency\tupdate-3\trequired-base\tgame",
                                "dependency\tupdate-3-program1\trequired-base\tgame-program1"}));
}

TEST(AutomaticManifest, TitleMetadataNeedsAControlFileOfExactSize) {
    // One byte below and one above 0x4000. A wrong size is no error: the derivation succeeds and
    // leaves the title metadata out.
    for (size_t size : {size_t{0x3FFF}, size_t{0x4001}}) {
        TreeDump dump;
        dump.executable("base", kGame);
        dump.nacp("base", size);
        dump.write("base/icon_Japanese.dat", fixture::pattern_bytes(8, 1));
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        EXPECT_TRUE(records(d.manifest, "nacp").empty());
        // The icon file itself is present and ordinary. It is dropped because icons are recorded
        // only along with an accepted control.nacp.
        EXPECT_TRUE(records(d.manifest, "icon").empty());
    }
    TreeDump dump;
    dump.executable("base", kGame);
    dump.nacp("base");
    dump.write("base/icon_Japanese.dat", fixture::pattern_bytes(8, 1));
    dump.write("base/icon_AmericanEnglish.dat", fixture::pattern_bytes(8, 1));
    // A directory whose name looks like an icon must not be listed. The two real icons are written
    // in reverse order, so the result also shows that they are sorted by name.
    dump.make_directory("base/icon_French.dat");
    Derived d = derive(dump);
    ASSERT_TRUE(d.result) << error_of(d);
    EXPECT_EQ(
        records(d.manifest, "icon"),
        (std::vector<std::string>{"icon\tgame\tAmericanEnglish\tbase/icon_AmericanEnglish.dat",
                                  "icon\tgame\tJapanese\tbase/icon_Japanese.dat"}));
}

TEST(AutomaticManifest, ListingFilesAreExcludedByTheirOwner) {
    {
        TreeDump dump;
        dump.executable("base", kGame);
        dump.write("base/romfs/.listing", fixture::pattern_bytes(3, 1));
        dump.executable("updates/1", kGame);
        // This file lies above both the base and the update, so it belongs to no snapshot. It
        // gives no exclude line and does not stop the derivation.
        dump.write(".listing", fixture::pattern_bytes(3, 1));
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        // The path is relative to the folder of the owning snapshot: base/romfs/.listing becomes
        // romfs/.listing under "game".
        EXPECT_EQ(records(d.manifest, "exclude"),
                  std::vector<std::string>{"exclude\tgame\tromfs/.listing"});
    }
    {
        TreeDump dump;
        // Here the package folder is itself the base, so the owner's folder is "." and the
        // excluded path looks the same as in the first block.
        dump.executable(".", kGame);
        dump.write("romfs/.listing", fixture::pattern_bytes(3, 1));
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        EXPECT_EQ(records(d.manifest, "exclude"),
                  std::vector<std::string>{"exclude\tgame\tromfs/.listing"});
        // The prefix "snapshot", "game" and "." with a tab after each is 8 + 4 + 1 + 3 = 16
        // characters long.
        EXPECT_EQ(records(d.manifest, "snapshot")[0].substr(0, 16), "snapshot\tgame\t.\t");
    }
}

TEST(AutomaticManifest, PackageAsOneUpdateWithItsVersion) {
    TreeDump dump;
    dump.executable(".", kGame);
    RunOptions options;
    // Setting a version is what turns a package with its executable at the root into an update.
    // Without it the same layout is taken as the base, as in the previous test.
    options.update_version = 7;
    Derived d = derive(dump, options);
    ASSERT_TRUE(d.result) << error_of(d);
    EXPECT_EQ(
        records(d.manifest, "snapshot"),
        std::vector<std::string>{"snapshot\tupdate-7\t.\tswitch1\t" + kGameHex + "\t" + kGameHex +
                                 "\tprimary\tstandalone-update\t7\tcomplete\tmaterialized-"
                                 "v1\tmeta-acid2048-v1"});
    EXPECT_TRUE(records(d.manifest, "dependency").empty());
    EXPECT_NE(d.review.find("PRESUMED: standalone update complete"), std::string::npos);
}

TEST(AutomaticManifest, SwitchTwoUpgradeDependsOnTheUpdateBelowIt) {
    constexpr uint64_t kUpgrade = 0x0400000000010001;
    // With the lower update present the upgrade builds on it, and without it on the base itself.
    // Both ways must work without a declared platform.
    for (bool with_lower : {true, false}) {
        TreeDump dump;
        dump.executable("base", kGame);
        if (with_lower)
            dump.executable("updates/1", kGame);
        dump.executable("updates/5", kUpgrade, NpdmProfile::MetaAcid3072V1);
        // A later version than the upgrade's 5. It is there to show that the upgrade picks the
        // update below it and not simply the newest one.
        dump.executable("updates/9", kGame);
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        std::vector<std::string> dependencies = records(d.manifest, "dependency");
        const std::string expected =
            std::string("dependency\tupgrade-5\trequires\t") + (with_lower ? "update-1" : "game");
        // Other updates add dependency lines of their own, so the expected line is searched for
        // and the list is not compared as a whole.
        EXPECT_NE(std::find(dependencies.begin(), dependencies.end(), expected),
                  dependencies.end());
        // One upgrade changes the base as well: its platform becomes switch2 and its role
        // auxiliary, because the upgrade Program takes over as primary.
        EXPECT_NE(d.manifest.find("snapshot\tgame\tbase\tswitch2\t" + kGameHex + "\t" + kGameHex +
                                  "\tauxiliary\tbase\t0"),
                  std::string::npos);
        EXPECT_NE(d.manifest.find("snapshot\tupgrade-5\tupdates/5\tswitch2\t" + kGameHex + "\t" +
                                  hex_u64(kUpgrade) +
                                  "\tprimary\tstandalone-update\t5\tcomplete\tmaterialized-v1\t"
                                  "meta-acid3072-v1"),
                  std::string::npos);
    }
}

TEST(AutomaticManifest, PlatformDeclarationAndVariable) {
    TreeDump dump;
    dump.executable("base", kGame);
    ::setenv("TQ_TREE_PLATFORM", "Switch2", 1);
    // No option is given, so the variable decides, and it is held to the same spelling as the
    // option.
    EXPECT_EQ(error_of(derive(dump)), "invalid platform declaration; use switch1 or switch2");
    RunOptions options;
    options.platform = "switch1";
    // The variable still holds the invalid value. Success here shows that the option takes
    // precedence and that the variable is then not even checked.
    Derived d = derive(dump, options);
    ASSERT_TRUE(d.result) << error_of(d);
    EXPECT_NE(d.review.find("PLATFORM: switch1 (declared by the user).\n"), std::string::npos);
    ::setenv("TQ_TREE_PLATFORM", "switch2", 1);
    // Needs its own output name, because the successful run before has left its files at out.tq.
    Derived declared = derive(dump, {}, "second.tq");
    ::unsetenv("TQ_TREE_PLATFORM");
    // Asserted only after the variable has been removed: a failing ASSERT leaves the test at once,
    // and the setting would stay in force for later tests in this process.
    ASSERT_TRUE(declared.result) << error_of(declared);
    EXPECT_NE(declared.manifest.find("\tgame\tbase\tswitch2\t"), std::string::npos);
}

TEST(AutomaticManifest, FolderNameHint) {
    {
        TreeDump dump("Game [" + kGameHex + "]");
        dump.executable("base", kGame);
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        EXPECT_NE(
            d.review.find("Folder name hint " + kGameHex + " agrees (secondary, not a source).\n"),
            std::string::npos);
    }
    {
        // Sixteen digits in brackets count as a hint. One that contradicts the NPDM stops the
        // derivation, although an agreeing hint is never used as a source.
        TreeDump dump("Game [0100000000020000]");
        dump.executable("base", kGame);
        EXPECT_EQ(error_of(derive(dump)),
                  "folder name declares 0100000000020000 but neither the "
                  "Program " +
                      kGameHex + " nor its application " + kGameHex + " matches");
    }
    {
        // Only 14 digits, so this is not read as an ID at all. The dump is accepted and the review
        // text does not mention a hint.
        TreeDump dump("Game [01000000000200]");
        dump.executable("base", kGame);
        Derived d = derive(dump);
        ASSERT_TRUE(d.result) << error_of(d);
        EXPECT_EQ(d.review.find("Folder name hint"), std::string::npos);
    }
}

TEST(AutomaticManifest, OutputMustLieOutsideThePackage) {
    TreeDump dump;
    dump.executable("base", kGame);
    // path() points into the dump, unlike beside(). The call is made directly because the derive()
    // helper would place the output outside.
    const std::string base = dump.path("out.tq");
    auto result = derive_automatic_manifest(dump.package(), base, RunOptions{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "output must be outside source package");
    EXPECT_FALSE(std::filesystem::exists(base + ".assumptions.txt"));
    EXPECT_FALSE(std::filesystem::exists(base + ".tqimport"));
}

TEST(AutomaticManifest, ExistingReviewFilesAreLeftAlone) {
    TreeDump dump;
    dump.executable("base", kGame);
    const std::string base = dump.beside("out.tq");
    // The review text is written before the manifest, so a file already in its place stops the run
    // before a manifest appears.
    testing::write_file_bytes(base + ".assumptions.txt", Bytes{'k', 'e', 'e', 'p'});
    auto first = derive_automatic_manifest(dump.package(), base, RunOptions{});
    ASSERT_FALSE(first);
    EXPECT_EQ(testing::read_text(base + ".assumptions.txt"), "keep");
    EXPECT_FALSE(std::filesystem::exists(base + ".tqimport"));

    // Clears the way for the review text, so that the second run gets as far as the manifest and
    // fails there.
    std::filesystem::remove(base + ".assumptions.txt");
    testing::write_file_bytes(base + ".tqimport", Bytes{'k', 'e', 'e', 'p'});
    auto second = derive_automatic_manifest(dump.package(), base, RunOptions{});
    ASSERT_FALSE(second);
    // rfind with position 0 tests for a prefix. The error number after it is left open.
    EXPECT_EQ(second.error().display().rfind(base + ".tqimport: File exists (os error", 0), 0u)
        << second.error().display();
    EXPECT_EQ(testing::read_text(base + ".tqimport"), "keep");
    // The review text written before it goes again.
    EXPECT_FALSE(std::filesystem::exists(base + ".assumptions.txt"));
}

}  // namespace
}  // namespace ordwick
