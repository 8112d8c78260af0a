// "inspect-tree" through ordwick_run: the executable audit of an ExeFS tree under
// each profile word, the usage errors, and the audit's own refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_line.h"
#include "e2e/tree_dump_fixture.h"

namespace ordwick {
namespace {

using testing::run_tessel;
using testing::TreeDump;

constexpr uint64_t kGame = 0x0100000000010000;

// The report arrives as three output entries rather than three text lines: one entry can span
// several lines, which is why the module listing is looked for inside the second entry.
TEST(InspectTreeCommand, AuditsTheExecutablesOfATree) {
    TreeDump dump;
    dump.executable(".", kGame);
    testing::TreeRun r = run_tessel({"inspect-tree", dump.package(), "2048"});
    ASSERT_EQ(r.result, 0) << r.message;
    ASSERT_EQ(r.out.size(), 3u);
    EXPECT_EQ(r.out[0], "UNKNOWN application/platform/version/type/dependencies/completeness");
    EXPECT_TRUE(r.out[1].starts_with("OBSERVED NPDM Some(NpdmFacts { program_id: ")) << r.out[1];
    // The leading newline in the pattern pins the module listing to the start of its own line,
    // directly after the descriptor text in the same entry.
    EXPECT_NE(r.out[1].find("\nOBSERVED MODULES {\"main\": NsoFacts {"), std::string::npos)
        << r.out[1];
    EXPECT_TRUE(r.out[2].starts_with("elapsed_s="));
}

// The tree holds only `exefs/main`, with no descriptor written. The word "none" accepts that,
// while RefusalsAndUsage runs a tree of the same shape under "3072" and expects a refusal.
TEST(InspectTreeCommand, ProfileNoneNeedsNoDescriptor) {
    TreeDump dump;
    dump.write("exefs/main", fixture::build_nso(fixture::NsoSpec{}));
    testing::TreeRun r = run_tessel({"inspect-tree", dump.package(), "none"});
    ASSERT_EQ(r.result, 0) << r.message;
    EXPECT_TRUE(r.out.at(1).starts_with("OBSERVED NPDM None\nOBSERVED MODULES {\"main\""))
        << r.out.at(1);
}

TEST(InspectTreeCommand, RefusalsAndUsage) {
    TreeDump dump;
    dump.executable(".", kGame);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first three rows fail on the command line itself: an unaccepted profile word, too few
    // arguments, then one more than the manifest form takes. "3072" is a valid word, so that row
    // fails in the audit; its empty message means only the failure is checked.
    const std::vector<Case> cases = {
        {{"inspect-tree", dump.package(), "4096"}, usage_text()},
        {{"inspect-tree", dump.package()}, usage_text()},
        {{"inspect-tree", dump.package(), "a", "b", "c"}, usage_text()},
        {{"inspect-tree", dump.package(), "3072"}, ""},
    };
    for (const Case& c : cases) {
        testing::TreeRun r = run_tessel(c.args);
        EXPECT_NE(r.result, 0) << c.args.back();
        if (!c.message.empty()) {
            // Only the first 200 characters are compared, and `substr` from 0 also accepts a
            // shorter message.
            EXPECT_EQ(r.message.substr(0, 200), c.message.substr(0, 200)) << c.args.back();
        }
        EXPECT_TRUE(r.out.empty());
    }
    TreeDump bare;
    bare.write("exefs/main", fixture::build_nso(fixture::NsoSpec{}));
    testing::TreeRun missing = run_tessel({"inspect-tree", bare.package(), "3072"});
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.message, "audit profile requires missing NPDM");
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

const std::string kGameHex = hex_u64(0x0100000000010000);
// The parentheses matter: they give 64 copies of 'a', while braces would select the character-list
// constructor and give the two characters "@a".
const std::string kIdentity(64, 'a');

// Builds one tab-separated record ending in a newline, so records can be joined by plain
// concatenation. All five parameters are strings, so swapped arguments still compile and merely
// land in the wrong columns.
std::string declared_snapshot(const std::string& key, const std::string& root,
                              const std::string& type, const std::string& version,
                              const std::string& completeness) {
    return "snapshot\t" + key + "\t" + root + "\tswitch1\t" + kGameHex + "\t" + kGameHex +
           "\tprimary\t" + type + "\t" + version + "\t" + completeness +
           "\tmaterialized-v1\tmeta-acid2048-v1\n";
}

struct DeclaredScene {
    testing::TreeDump dump;
    // Initialised through `dump`, so it must stay declared after it.
    std::string manifest = dump.beside("trees.tqimport");

    DeclaredScene() {
        dump.executable("base", 0x0100000000010000);
        dump.executable("updates/1", 0x0100000000010000);
        // "done" and "part" name the same root, `updates/1`, so they differ by what the manifest
        // declares and not by the files on disk.
        const std::string text = "TQIMPORT\t1\n" +
                                 declared_snapshot("game", "base", "base", "0", "complete") +
                                 declared_snapshot("done", "updates/1", "update", "1", "complete") +
                                 "dependency\tdone\trequired-base\tgame\n" +
                                 declared_snapshot("part", "updates/1", "update", "2", "partial") +
                                 "dependency\tpart\trequired-base\tgame\n" +
                                 "compose\tpart\treplace-delete-v1\tgame\t" + kIdentity + "\n";
        testing::write_file_bytes(manifest, Bytes(text.begin(), text.end()));
    }
};

TEST(InspectTreeCommand, DeclaredTreeBesideWhatItHolds) {
    DeclaredScene scene;
    struct Case {
        std::string key;
        std::string completeness;
    };
    // Each expected text runs from the preceding newline to the next heading, so it matches the
    // whole completeness line and not just a part of it.
    for (const Case& c :
         std::vector<Case>{{"game", "\nCOMPLETENESS DeclaredComplete\nMODULES "},
                           // A partial tree stays unresolved although it names its base.
                           {"part", "\nCOMPLETENESS UnresolvedPartial\nMODULES "}}) {
        testing::TreeRun r =
            run_tessel({"inspect-tree", scene.dump.package(), scene.manifest, c.key});
        ASSERT_EQ(r.result, 0) << r.message;
        // This form gives two entries, not three: the declaration and the observed facts share the
        // first.
        ASSERT_EQ(r.out.size(), 2u);
        EXPECT_TRUE(r.out[0].starts_with("DECLARED SnapshotDeclaration { key: \"" + c.key + "\""))
            << r.out[0];
        EXPECT_NE(r.out[0].find("\nOBSERVED ContentScope {"), std::string::npos) << r.out[0];
        EXPECT_NE(r.out[0].find(c.completeness), std::string::npos) << r.out[0];
        EXPECT_TRUE(r.out[1].starts_with("elapsed_s="));
    }
}

TEST(InspectTreeCommand, UnknownKeyAndMissingManifest) {
    DeclaredScene scene;
    testing::TreeRun unknown =
        run_tessel({"inspect-tree", scene.dump.package(), scene.manifest, "nothing"});
    EXPECT_EQ(unknown.result, 1);
    EXPECT_EQ(unknown.message, "unknown declared tree");
    // The key is one the scene declares, so the absent manifest is what fails here; error 2 is the
    // system's "no such file".
    testing::TreeRun missing = run_tessel(
        {"inspect-tree", scene.dump.package(), scene.dump.beside("absent.tqimport"), "game"});
    EXPECT_EQ(missing.result, 1);
    EXPECT_NE(missing.message.find("(os error 2)"), std::string::npos) << missing.message;
}

}  // namespace
}  // namespace ordwick
