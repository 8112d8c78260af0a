// The source inventory: folder expansion by marker bytes in byte order, the
// depth limit, links and pipes passed over, the source limit, virtual sources,
// and the counts of the finished inventory.
#include <gtest/gtest.h>

#include "native/source_inventory.h"
#include "package_files.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::PackageFolder;

// Creates folders, files, links and virtual sources, then checks which of them the expansion lists
// and what the finished inventory says about them. expand_source_paths turns one path into listed
// sources and a count of those passed over, and build_inventory goes on to analyse the listed ones
// into packages and application groups. The expansion tests use tiny files that hold just a
// marker, while the grouping test uses complete packages. Limits are passed in by the caller, so a
// test can lower one without touching the others.
InventoryLimits scan_limits() {
    return default_inventory_limits(false);
}

// Places a marker in filler bytes and cuts it off where the file ends: size 259 with the marker at
// 0x100 leaves three of its four bytes. The position must not lie beyond the size, since size - at
// is unsigned.
Bytes marked(size_t size, size_t at, const char* marker) {
    Bytes bytes(size, 0x11);
    std::memcpy(bytes.data() + at, marker, std::min<size_t>(4, size - at));
    return bytes;
}

struct Expansion {
    std::vector<std::string> list;
    uint64_t skipped = 0;
};

// Starts at depth 0, as for a path named by the user. A failed expansion is recorded as a test
// failure, but the function still returns what was listed so far.
Expansion expand(const std::string& path, const InventoryLimits& limits = scan_limits()) {
    Expansion out;
    auto done = expand_source_paths(path, 0, limits, out.list, out.skipped);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text);
    return out;
}

TEST(SourceInventory, FolderOfPackagesAndAText) {
    PackageFolder folder;
    Bytes base = test::dnsp_of(base_title());
    const std::string a = folder.write("in/a.nsp", base);
    const std::string b = folder.write("in/b.nsp", test::dnsp_of(update_title()));
    const std::string c = folder.write("in/c.nsp", test::dnsp_of(dlc_title()));
    folder.write("in/notes.txt", pattern_bytes(700, 1));
    auto inventory = build_inventory({folder.path("in")}, scan_limits());
    ASSERT_TRUE(inventory.has_value());
    // The three packages are listed and the text file is passed over, so it gets no package of its
    // own.
    EXPECT_EQ(3u, inventory->expanded);
    EXPECT_EQ(1u, inventory->skipped);
    ASSERT_EQ(3u, inventory->packages.size());
    EXPECT_EQ(a, inventory->packages[0].path);
    EXPECT_EQ(b, inventory->packages[1].path);
    EXPECT_EQ(c, inventory->packages[2].path);
    uint64_t sum = 0;
    for (const SourcePackage& package : inventory->packages) {
        EXPECT_EQ(SourceDisposition::Supported, package.disposition) << package.path;
        sum += package.bytes_read;
    }
    // The total is exactly the sum over the packages; the text file that was passed over adds
    // nothing to it.
    EXPECT_EQ(sum, inventory->bytes_read);
    // Base, update and DLC belong to the same application, so they meet in one group, and no
    // relation issue is left.
    ASSERT_EQ(1u, inventory->application_groups.size());
    const ApplicationGroup& group = inventory->application_groups[0];
    EXPECT_EQ(1u, group.bases.size());
    EXPECT_EQ(1u, group.updates.size());
    EXPECT_EQ(1u, group.dlc.size());
    EXPECT_TRUE(inventory->relation_issues.empty());
}

TEST(SourceInventory, CandidateMarkers) {
    PackageFolder folder;
    struct Case {
        std::string name;
        Bytes bytes;
        bool candidate;
    };
    // Sizes sit at the border where a marker just fits: 260 is 0x100 + 4 and 516 is 0x200 + 4, and
    // one byte less makes the file no candidate. Near misses such as DNCB and NCA1 show that the
    // fourth character counts too.
    const std::vector<Case> cases = {
        {"pfs0-4", marked(4, 0, "PFS0"), true},
        {"pfs0-3", Bytes{'P', 'F', 'S'}, false},
        {"head-260", marked(260, 0x100, "HEAD"), true},
        {"head-259", marked(259, 0x100, "HEAD"), false},
        {"dxci-300", marked(300, 0x100, "DXCI"), true},
        {"dnca-516", marked(516, 0x200, "DNCA"), true},
        {"dncb-516", marked(516, 0x200, "DNCB"), false},
        {"nca0-516", marked(516, 0x200, "NCA0"), true},
        {"nca2-516", marked(516, 0x200, "NCA2"), true},
        {"nca1-516", marked(516, 0x200, "NCA1"), false},
        {"nca3-515", marked(515, 0x200, "NCA3"), false},
        {"empty", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Expansion out = expand(folder.write(c.name, c.bytes));
        // A file is either listed or counted as skipped, so the two expectations mirror each
        // other.
        EXPECT_EQ(c.candidate ? 1u : 0u, out.list.size());
        EXPECT_EQ(c.candidate ? 0u : 1u, out.skipped);
    }
}

TEST(SourceInventory, EntriesInByteOrderOfTheirNames) {
    PackageFolder folder;
    // By byte value the order is A (0x41), B (0x42), _ (0x5F), a (0x61), b (0x62). The folder A
    // takes its place among the files by its own name, and its content is listed at that point.
    for (const char* name : {"b.nsp", "B.nsp", "a.nsp", "_.nsp", "A/x.nsp"})
        folder.write(std::string("in/") + name, marked(16, 0, "PFS0"));
    Expansion out = expand(folder.path("in"));
    std::vector<std::string> names;
    for (const std::string& path : out.list)
        names.push_back(path.substr(folder.path("in").size() + 1));
    EXPECT_EQ((std::vector<std::string>{"A/x.nsp", "B.nsp", "_.nsp", "a.nsp", "b.nsp"}), names);
}

TEST(SourceInventory, FoldersAreEnteredDownToDepthSeven) {
    PackageFolder folder;
    // The starting folder top has depth 0, so the loop ends with d7 at depth 7, the deepest folder
    // whose entries are still looked at.
    std::string deep = "top";
    for (int depth = 1; depth <= 7; ++depth)
        deep += "/d" + std::to_string(depth);
    folder.write(deep + "/at7.nsp", marked(16, 0, "PFS0"));
    folder.write(deep + "/d8/at8.nsp", marked(16, 0, "PFS0"));
    // This folder is at depth 8 like d8, but its romfs child marks it as an extracted tree. It is
    // listed as one source instead of being entered, so the depth limit does not drop it.
    folder.write(deep + "/tree8/romfs/file.bin", pattern_bytes(4, 1));
    Expansion out = expand(folder.path("top"));
    ASSERT_EQ(2u, out.list.size());
    EXPECT_EQ(folder.path(deep + "/at7.nsp"), out.list[0]);
    EXPECT_EQ(folder.path(deep + "/tree8"), out.list[1]);
    EXPECT_EQ(1u, out.skipped);  // the folder d8
}

TEST(SourceInventory, LinksAndPipesAreSkipped) {
    PackageFolder folder;
    // The target would be listed if it were named directly, so skipping the link to it depends on
    // the kind of entry and not on the content behind it.
    const std::string real = folder.write("real.nsp", marked(16, 0, "PFS0"));
    const std::string linked = folder.link("linked.nsp", real);
    folder.folder("dir");
    const std::string linked_dir = folder.link("linked-dir", folder.path("dir"));
    const std::string pipe = folder.pipe("pipe.nsp");
    for (const std::string& path : {linked, linked_dir, pipe}) {
        SCOPED_TRACE(path);
        Expansion out = expand(path);
        EXPECT_TRUE(out.list.empty());
        EXPECT_EQ(1u, out.skipped);
    }
}

TEST(SourceInventory, TreesAreListedWholeAtAnyDepth) {
    PackageFolder folder;
    folder.write("in/game/exefs/main", pattern_bytes(0x100, 1));
    folder.write("in/game/extra.nsp", marked(16, 0, "PFS0"));
    Expansion out = expand(folder.path("in"));
    // The folder with exefs is itself the source, so the package inside it is not listed
    // separately. Naming that folder directly gives the same result.
    EXPECT_EQ(std::vector<std::string>{folder.path("in/game")}, out.list);
    Expansion direct = expand(folder.path("in/game"));
    EXPECT_EQ(std::vector<std::string>{folder.path("in/game")}, direct.list);
}

TEST(SourceInventory, SourceLimitCountsListedPathsOnly) {
    PackageFolder folder;
    for (const char* name : {"a.nsp", "b.nsp", "c.nsp"})
        folder.write(std::string("in/") + name, marked(16, 0, "PFS0"));
    folder.write("in/0-skipped.txt", pattern_bytes(3, 1));
    InventoryLimits limits = scan_limits();
    // Exactly as many as the packages in the folder. The skipped text sorts before them, so it
    // would use up a place if passed-over files were counted.
    limits.max_sources = 3;
    // The folder itself, the skipped text and three packages fit.
    Expansion fits = expand(folder.path("in"), limits);
    EXPECT_EQ(3u, fits.list.size());

    folder.write("in/d.nsp", marked(16, 0, "PFS0"));
    auto over = build_inventory({folder.path("in")}, limits);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ("inventory exceeds max_sources", over.error().text);

    // Registered virtual sources are never refused by the limit.
    RegisteredBytes v1("v1", Bytes{1, 2, 3});
    // Three entries are there beforehand, so the list is already at its limit. The virtual source
    // still becomes the fourth, while the ordinary package after it is refused.
    std::vector<std::string> list = {"x", "y", "z"};
    uint64_t skipped = 0;
    ASSERT_TRUE(expand_source_paths(v1.path(), 0, limits, list, skipped).has_value());
    EXPECT_EQ(4u, list.size());
    auto refused = expand_source_paths(folder.path("in/a.nsp"), 0, limits, list, skipped);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ("inventory exceeds max_sources", refused.error().text);
}

TEST(SourceInventory, VirtualSourceWithoutMarkerIsAnalysed) {
    RegisteredBytes source("notes.bin", pattern_bytes(40, 1));
    // An ordinary file with these bytes would be skipped during expansion. A registered source is
    // kept and analysed, and the absent marker is reported as an issue of its package.
    auto inventory = build_inventory({source.path()}, scan_limits());
    ASSERT_TRUE(inventory.has_value());
    ASSERT_EQ(1u, inventory->packages.size());
    EXPECT_EQ(source.path(), inventory->packages[0].path);
    ASSERT_EQ(1u, inventory->packages[0].issues.size());
    EXPECT_EQ("no DNSP, DXCI or NCA marker", inventory->packages[0].issues[0].message);
    EXPECT_EQ(40u, inventory->bytes_read);
}

TEST(SourceInventory, ExpansionErrorsEndTheInventory) {
    PackageFolder folder;
    auto missing = build_inventory({folder.path("absent")}, scan_limits());
    ASSERT_FALSE(missing.has_value());
    // A path that cannot be found fails the whole call with the system's error text, instead of
    // yielding a package that carries an issue.
    EXPECT_EQ(os_error_text(ENOENT), missing.error().text);
}

}  // namespace
}  // namespace ordwick
