// The inventory of declared trees: evidence of the declared and native facts,
// data views, streamed files, exclusions, the empty-tree rule and the review line.
#include "import/declared_inventory.h"

#include <gtest/gtest.h>

#include "base/checksum.h"
#include "import/tree_import_fixture.h"

namespace ordwick {
namespace {

using testing::kTreeApp;
using testing::manifest_text;
using testing::record;
using testing::snapshot_record;
using testing::TreeSource;

// Takes stock of source trees written to a temporary folder and checks what was recorded or why
// the tree was refused. The helper inventory() goes the whole way, from manifest lines through
// inventory_declared_tree, while with_streamed() pins the root itself and calls inventory_tree, so
// that it can add files that are not on disk. The remaining tests read the review text of a
// finished tree and check how a declaration maps to its completeness.
const std::string kSomeIdentity(64, 'a');

Result<DeclaredTree> inventory(const TreeSource& source, const std::vector<std::string>& lines,
                               const std::string& key, const ImportLimits& limits = {}) {
    return inventory_declared_tree(source.root(), manifest_text(lines), key, limits,
                                   new_cancel_token());
}

// Returns "ok" on success, so that a table can hold accepted and refused inputs side by side.
std::string failure(const Result<DeclaredTree>& result) {
    return result ? "ok" : result.error().message;
}

TEST(InventoryDeclaredTree, TheRootItselfWithDataViewsAndEvidence) {
    TreeSource source;
    // Writing the base tree at the root itself, not in a subfolder, is what makes the prefix below
    // empty.
    source.base_tree(".");
    // The control folder is brought in by the data-view record, which places it under data/:
    // control/extra.dat is listed as data/control/extra.dat.
    source.write_text("control/extra.dat", "x");
    std::vector<std::string> lines = {snapshot_record("base", "."),
                                      record({"data-view", "base", "control"})};
    auto tree = inventory(source, lines, "base");
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->prefix, "");
    EXPECT_TRUE(tree->directories.contains("data/control"));
    EXPECT_TRUE(tree->files.contains("data/control/extra.dat"));

    // The pointer and the length come from two separate calls of manifest_text. This works because
    // both calls yield the same text and the temporaries live until the end of the whole
    // expression, after sha256 has read the bytes.
    Digest manifest_sha =
        sha256(ByteSpan(reinterpret_cast<const uint8_t*>(manifest_text(lines).data()),
                        manifest_text(lines).size()));
    // A declared fact carries the digest of the manifest text and the name of the field, so
    // evidence can be traced to the exact manifest that stated it.
    EXPECT_EQ(tree->scope.platform.origin,
              EvidenceOrigin(EvidenceOrigin::UserDeclaration{manifest_sha, "platform"}));
    EXPECT_EQ(tree->scope.numeric_version.origin,
              EvidenceOrigin(EvidenceOrigin::UserDeclaration{manifest_sha, "numeric-version"}));
    EXPECT_EQ(tree->scope.program_id.value, kTreeApp);
    // The Program ID is credited to the structure of main.npdm and not to the manifest, unlike the
    // platform and version above.
    EXPECT_EQ(tree->scope.program_id.origin,
              EvidenceOrigin(EvidenceOrigin::NativeStructure{"MetaAcid2048V1", "exefs/main.npdm"}));
    EXPECT_EQ(tree->scope.build_id.value, fixture::NsoSpec::nonzero_build_id());
    EXPECT_TRUE(tree->modules.contains("exefs/main"));
    EXPECT_GT(tree->executable_work, 0u);
    EXPECT_NE(tree->namespace_sha256, Digest{});
}

TEST(InventoryDeclaredTree, Refusals) {
    TreeSource source;
    source.base_tree("base");
    source.make_directory("empty");
    // A partial update over an empty folder. Composition alone does not excuse the lack of files:
    // the case that uses this has no remove record and is refused.
    std::string partial_empty =
        snapshot_record("up", "empty", {{7, "update"}, {8, "1"}, {9, "partial"}});
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string key;
        ImportLimits limits;
        std::string message;
    } cases[] = {
        {"unknown key", {snapshot_record("base", "base")}, "other", {}, "unknown declared tree"},
        {"empty complete tree",
         {snapshot_record("e", "empty")},
         "e",
         {},
         "tree contains no content"},
        {"empty partial without removals",
         {partial_empty, record({"compose", "up", "replace-delete-v1", "base", kSomeIdentity}),
          snapshot_record("base", "base")},
         "up",
         {},
         "tree contains no content"},
        {"exclusion not met",
         {snapshot_record("base", "base"), record({"exclude", "base", "romfs/.listing"})},
         "base",
         {},
         "declared exclusion is absent"},
    };
    // A failed expectation does not end the loop, so one run reports all mismatching cases, each
    // by its name.
    for (const Case& c : cases)
        EXPECT_EQ(failure(inventory(source, c.lines, c.key, c.limits)), c.message) << c.name;
}

TEST(InventoryDeclaredTree, APureDeletionPartialMayBeEmpty) {
    TreeSource source;
    source.base_tree("base");
    source.make_directory("empty");
    // The remove record is what makes the empty folder acceptable, as it gives the update an
    // effect without files. The base identity is 64 letters "a" and the inventory still succeeds,
    // so it is not matched against the base tree at this stage.
    auto tree =
        inventory(source,
                  {snapshot_record("up", "empty", {{7, "update"}, {8, "1"}, {9, "partial"}}),
                   record({"compose", "up", "replace-delete-v1", "base", kSomeIdentity}),
                   record({"remove", "up", "romfs/readme.txt"}), snapshot_record("base", "base")},
                  "up");
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_TRUE(tree->files.empty());
    // The declaration names a base, but it is still partial, and that decides the completeness.
    EXPECT_EQ(declaration_completeness(tree->declaration),
              Completeness(Completeness::UnresolvedPartial{}));
}

// Lists the given paths as streamed files of 10 bytes beside the base tree on disk. The entries
// are default-built, as the callers look at paths, sizes and the presence of an entry, not at
// contents.
Result<DeclaredTree> with_streamed(const TreeSource& source, std::vector<std::string> paths) {
    auto manifest = testing::parse_manifest({snapshot_record("base", "base")});
    auto pinned = pin_source_root(source.root());
    // Passes on the error of pinning, so a caller sees it in the same place as a refusal by the
    // inventory.
    if (!pinned)
        return std::unexpected(pinned.error());
    std::vector<QelSourceRef> streamed;
    for (const std::string& path : paths) {
        QelSourceRef ref;
        ref.path = path;
        ref.size = 10;
        ref.entry = std::make_shared<QelSourceFile>();
        streamed.push_back(ref);
    }
    return inventory_tree(std::make_shared<const PinnedRoot>(std::move(*pinned)),
                          manifest.declarations[0], manifest.text_sha256, {}, new_cancel_token(),
                          streamed);
}

TEST(InventoryTree, StreamedFiles) {
    TreeSource source;
    source.base_tree("base");
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    } cases[] = {
        {{"romfs/data/streamed.bin"}, "ok"},
        {{"streamed.bin"}, "streamed file at the tree root"},
        {{"exefs/streamed"}, "streamed file outside romfs/ and data/"},
        {{"romfs/absent/x.bin"}, "streamed file has no staged parent directory"},
        {{"romfs/A.bin", "romfs/a.bin"}, "case-colliding source paths"},
        {{"romfs/README.txt"}, "case-colliding source paths"},
        {{"romfs/../x"}, "unsupported import profile: unsafe or non-ASCII portable path"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure(with_streamed(source, c.paths)), c.message) << c.paths[0];

    auto tree = with_streamed(source, {"romfs/data/streamed.bin"});
    ASSERT_TRUE(tree);
    const TreeFile& file = tree->files.at("romfs/data/streamed.bin");
    // The entry stays attached to the listed file, and the size is the 10 given in the reference,
    // since nothing on disk could supply it.
    EXPECT_TRUE(file.qel_entry);
    EXPECT_EQ(file.size, 10u);
}

TEST(InventoryTree, LimitsGateComesFirst) {
    TreeSource source;
    auto pinned = pin_source_root(source.root());
    ASSERT_TRUE(pinned);
    SnapshotDeclaration declaration;
    // This folder does not exist, yet the error expected below is about limits. That shows the
    // limits are judged before the tree is opened.
    declaration.root = "absent";
    ImportLimits small;
    // One byte below 1 MiB is refused as an inventory budget.
    small.inventory_bytes = kMiB - 1;
    auto tree = inventory_tree(std::make_shared<const PinnedRoot>(std::move(*pinned)), declaration,
                               Digest{}, small, new_cancel_token(), {});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "unsupported inventory depth/memory/path limits");
}

TEST(InventoryTree, StreamedFilesShareTheTreeBudget) {
    TreeSource source;
    source.base_tree("base");
    auto pinned = pin_source_root(source.root());
    ASSERT_TRUE(pinned);
    auto manifest = testing::parse_manifest({snapshot_record("base", "base")});
    ImportLimits limits;
    limits.max_file_bytes = 9;
    QelSourceRef ref;
    ref.path = "romfs/big.bin";
    ref.size = 10;
    ref.entry = std::make_shared<QelSourceFile>();
    auto tree = inventory_tree(std::make_shared<const PinnedRoot>(std::move(*pinned)),
                               manifest.declarations[0], manifest.text_sha256, limits,
                               new_cancel_token(), {ref});
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().message, "tree file/total size budget");
}

TEST(InspectTreeReview, PrintsTheFourParts) {
    TreeSource source;
    source.base_tree("base");
    auto tree = inventory(source, {snapshot_record("base", "base")}, "base");
    ASSERT_TRUE(tree) << tree.error().message;
    std::string review = inspect_tree_review(*tree);
    EXPECT_TRUE(review.starts_with("DECLARED SnapshotDeclaration")) << review;
    EXPECT_NE(review.find("\nOBSERVED ContentScope"), std::string::npos);
    EXPECT_NE(review.find("\nCOMPLETENESS DeclaredComplete"), std::string::npos);
    EXPECT_NE(review.find("\nMODULES {\"exefs/main\": NsoFacts"), std::string::npos) << review;
    // The search starts one character past the line break in front of MODULES and finds no other,
    // so the modules stay on one line and the review ends without a line break.
    EXPECT_EQ(review.find('\n', review.find("\nMODULES") + 1), std::string::npos);
}

TEST(DeclarationCompleteness, FollowsCompletenessAndComposition) {
    SnapshotDeclaration declaration;
    declaration.complete = true;
    EXPECT_EQ(declaration_completeness(declaration),
              Completeness(Completeness::DeclaredComplete{}));
    // Digest{1} has a first byte of 1 and zeros after it. The same digest must reappear in the
    // result, together with the name of the composition rule.
    declaration.composition = Composition{"base", Digest{1}, {}};
    EXPECT_EQ(declaration_completeness(declaration),
              Completeness(Completeness::ComposedExactBase{Digest{1}, "replace-delete-v1"}));
    // The composition is still set here, so this shows that a partial declaration stays unresolved
    // even with a base named.
    declaration.complete = false;
    EXPECT_EQ(declaration_completeness(declaration),
              Completeness(Completeness::UnresolvedPartial{}));
}

}  // namespace
}  // namespace ordwick
