// Composition of partial trees over their exact base: replacement, tombstones,
// type changes, the base match, collisions and the derived evidence.
#include "import/tree_composition.h"

#include <gtest/gtest.h>

#include "import/declared_inventory.h"
#include "import/tree_import_fixture.h"

namespace ordwick {
namespace {

using testing::record;
using testing::snapshot_record;
using testing::TreeSource;

// Composes partial updates over a base tree and checks the merged files, the evidence carried over
// and the refusals. `Composing` writes the base on construction; a test adds files below "update",
// and compose() then builds a manifest, inventories both trees from one pinned root and merges
// them. The fixed identity below is passed as the base's own, so no archive has to be written to
// obtain one.
const Digest kBaseIdentity = [] {
    Digest d{};
    d.fill(0x5a);
    return d;
}();

// A source folder with a base tree at "base" and a partial update at "update".
class Composing {
  public:
    Composing() { source.base_tree("base"); }

    // Composes the update declared with `extra` records (after its snapshot and
    // compose records) over the base.
    Result<DeclaredTree> compose(std::vector<std::string> extra = {}, std::string version = "1",
                                 Digest identity = kBaseIdentity) {
        // The order matters: the inventories below take declarations[0] as the base and
        // declarations[1] as the update. `extra` is appended, so it cannot shift them.
        std::vector<std::string> lines = {
            snapshot_record("base", "base"),
            snapshot_record("update", "update", {{7, "update"}, {8, version}, {9, "partial"}}),
            record({"compose", "update", "replace-delete-v1", "base", testing::hex_of(identity)}),
        };
        lines.insert(lines.end(), extra.begin(), extra.end());
        ImportManifest manifest = testing::parse_manifest(lines);
        auto pinned = pin_source_root(source.root());
        if (!pinned)
            return std::unexpected(pinned.error());
        auto root = std::make_shared<const PinnedRoot>(std::move(*pinned));
        DeclaredTree base = OW_TRY(inventory_tree(
            root, manifest.declarations[0], manifest.text_sha256, {}, new_cancel_token(), {}));
        DeclaredTree partial = OW_TRY(inventory_tree(
            root, manifest.declarations[1], manifest.text_sha256, {}, new_cancel_token(), {}));
        // The manifest declares `identity`, while the base is presented here as kBaseIdentity
        // whatever was passed. Another `identity` therefore makes the two disagree.
        return compose_tree(std::move(partial), base, kBaseIdentity, {});
    }
    std::string failure(std::vector<std::string> extra = {}, std::string version = "1") {
        auto tree = compose(std::move(extra), version);
        return tree ? "ok" : tree.error().message;
    }

    TreeSource source;
};

std::vector<std::string> keys(const std::map<std::string, TreeFile>& files) {
    std::vector<std::string> out;
    for (const auto& [path, file] : files)
        out.push_back(path);
    return out;
}

TEST(ComposeTree, ReplacesAddsAndDeletes) {
    Composing c;
    c.source.write_text("update/romfs/readme.txt", "new readme");
    // "romfs/datax" begins with the removed path "romfs/data" but lies beside it. It must survive,
    // so a tombstone has to match whole path components.
    c.source.write_text("update/romfs/datax/kept.bin", "kept");
    auto tree = c.compose({record({"remove", "update", "romfs/data"})});
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(keys(tree->files),
              (std::vector<std::string>{"exefs/main", "exefs/main.npdm", "romfs/datax/kept.bin",
                                        "romfs/readme.txt"}));
    EXPECT_FALSE(tree->directories.contains("romfs/data"));
    // The source path shows which tree supplied a file: the replaced readme comes from the update,
    // the untouched executable from the base.
    EXPECT_EQ(tree->files.at("romfs/readme.txt").source_path, "update/romfs/readme.txt");
    EXPECT_EQ(tree->files.at("exefs/main").source_path, "base/exefs/main");
    EXPECT_TRUE(tree->declaration.complete);
    EXPECT_EQ(declaration_completeness(tree->declaration),
              Completeness(Completeness::ComposedExactBase{kBaseIdentity, "replace-delete-v1"}));
    EXPECT_EQ(tree->prefix, "update");
    EXPECT_TRUE(tree->modules.contains("exefs/main"));
    // The update has no executable of its own, so its build and Program IDs are recorded as
    // derived from the base, together with the file they came from.
    EXPECT_EQ(tree->scope.build_id.origin,
              EvidenceOrigin(EvidenceOrigin::Derived{kBaseIdentity, "exefs/main"}));
    EXPECT_EQ(tree->scope.program_id.origin,
              EvidenceOrigin(EvidenceOrigin::Derived{kBaseIdentity, "exefs/main.npdm"}));
}

TEST(ComposeTree, AnOwnNpdmKeepsItsNativeEvidence) {
    Composing c;
    // Now the update brings its own main and NPDM, so the evidence names files below "update" and
    // no longer the base.
    c.source.program("update");
    auto tree = c.compose();
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->scope.program_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                                 "MetaAcid2048V1", "update/exefs/main.npdm"}));
    EXPECT_EQ(tree->scope.build_id.origin, EvidenceOrigin(EvidenceOrigin::NativeStructure{
                                               "nso0-v0-raw-lz4-v1", "update/exefs/main"}));
}

TEST(ComposeTree, TypeChangesNeedAnExplicitTombstone) {
    Composing c;
    // The path is a file in the base and a directory in the update. The same tree passes once the
    // manifest removes the old file, so the change of type has to be declared.
    c.source.write_text("update/romfs/readme.txt/inner.bin", "now a directory");
    EXPECT_EQ(c.failure(), "file/directory replacement needs explicit deletion");
    EXPECT_EQ(c.failure({record({"remove", "update", "romfs/readme.txt"})}), "ok");

    Composing d;
    d.source.write_text("update/romfs/data", "now a file");
    EXPECT_EQ(d.failure(), "directory/file replacement needs explicit deletion");
    EXPECT_EQ(d.failure({record({"remove", "update", "romfs/data"})}), "ok");
}

TEST(ComposeTree, Refusals) {
    Composing c;
    c.source.write_text("update/romfs/other.bin", "x");
    // The files are the same in this call and the next, so the version decides: 0 is refused over
    // this base and 1 is accepted.
    EXPECT_EQ(c.failure({}, "0"), "composition base identity/scope/version mismatch");
    EXPECT_EQ(c.failure({}, "1"), "ok");
    // "romfs/dat" is a prefix of "romfs/data" but no path of the base. A tombstone that matches
    // nothing is an error and is not ignored.
    EXPECT_EQ(c.failure({record({"remove", "update", "romfs/dat"})}),
              "tombstone does not identify an exact base path");
    // The path exists in the base, so the tombstone itself is valid; the result fails because the
    // NPDM stays without its main.
    EXPECT_EQ(c.failure({record({"remove", "update", "exefs/main"})}),
              "complete executable view lacks a validated main NSO");

    Digest other = kBaseIdentity;
    other[0] ^= 1;
    auto wrong = c.compose({}, "1", other);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "composition base identity/scope/version mismatch");

    Composing cased;
    // This name differs from the base's readme.txt only in letter case, so it neither replaces
    // that file nor may stand beside it.
    cased.source.write_text("update/romfs/README.txt", "x");
    EXPECT_EQ(cased.failure(), "composed paths have case/type collision");
}

TEST(ComposeTree, ADifferentProgramIsRefused) {
    Composing c;
    c.source.program("update", testing::kTreeApp + 1);
    // The update declares the application's Program; its own NPDM disagrees.
    EXPECT_EQ(c.failure().substr(0, 19), "Program ID conflict");
}

TEST(ComposeTree, TheComposedTreeMustFitTheBudget) {
    Composing c;
    c.source.write_text("update/romfs/other.bin", "x");
    // The steps of compose() are repeated here because it passes default limits to compose_tree.
    ImportManifest manifest = testing::parse_manifest({
        snapshot_record("base", "base"),
        snapshot_record("update", "update", {{7, "update"}, {8, "1"}, {9, "partial"}}),
        record({"compose", "update", "replace-delete-v1", "base", testing::hex_of(kBaseIdentity)}),
    });
    auto root = std::make_shared<const PinnedRoot>(*pin_source_root(c.source.root()));
    auto base = inventory_tree(root, manifest.declarations[0], manifest.text_sha256, {},
                               new_cancel_token(), {});
    auto partial = inventory_tree(root, manifest.declarations[1], manifest.text_sha256, {},
                                  new_cancel_token(), {});
    ASSERT_TRUE(base && partial);
    ImportLimits limits;
    // The inventories above ran with default limits, so the refusal comes from the composition.
    // The four base files and other.bin already make five, and the directories come on top.
    limits.max_nodes = 5;
    auto composed = compose_tree(std::move(*partial), *base, kBaseIdentity, limits);
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().message, "composed inventory exceeds budget");

    DeclaredTree no_composition = *base;
    auto missing = compose_tree(std::move(no_composition), *base, kBaseIdentity, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "composition missing");
}

}  // namespace
}  // namespace ordwick
