// Catalog input of converted trees: dependencies and pending identities, scope
// and role checks, declared NACP and icons, presentation values and the order of
// a wave's applications.
#include "import/tree_catalog_input.h"

#include <gtest/gtest.h>

#include "import/tree_import_fixture.h"

namespace ordwick {
namespace {

using testing::kTreeApp;
using testing::TreeSource;

// Builds trees, NACPs and icons by hand and checks what the catalog step makes of them, without
// writing an archive. Dependencies come out with a known identity or with a pending one of fixed
// layout. Trees are fed one after another into a catalog, with those added so far in `converted`,
// and the ordered wave is then taken from it. Display metadata is read from a pinned source
// folder, and its gaps are filled from a presentation. Refusals are compared by their exact
// message, so changed wording breaks these tests.
const Bytes kPng = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 9};
const Bytes kGif = {'G', 'I', 'F', '8', '9', 'a'};

// A converted tree made by hand: its declaration and evidence and one RomFS file.
DeclaredTree tree_of(const std::string& key, SnapshotType type, uint32_t version,
                     std::optional<uint64_t> program = kTreeApp) {
    DeclaredTree tree;
    SnapshotDeclaration& d = tree.declaration;
    d.key = key;
    d.root = key;
    d.platform = Platform::Switch1;
    d.application_id = kTreeApp;
    d.program_id = program;
    // Without a Program the kind is Unknown; dlc_of relies on this by passing std::nullopt.
    d.program_kind = program ? ProgramKind::Primary : ProgramKind::Unknown;
    d.snapshot_type = type;
    d.numeric_version = version;
    d.complete = true;
    tree.scope.program_id.value = program;
    tree.cancel = new_cancel_token();
    tree.directories = {"romfs"};
    TreeFile file;
    file.tree_path = "romfs/a.bin";
    file.plain_path = "/nonexistent";
    file.size = 1;
    tree.files.emplace("romfs/a.bin", file);
    return tree;
}

// A DLC tree has no Program. `content` becomes the last byte of the 16-byte Content ID, so 2 gives
// fifteen zero bytes and then 2, while 0 leaves the Content ID unset instead of making an all-zero
// one.
DeclaredTree dlc_of(const std::string& key, uint32_t version, uint8_t content) {
    DeclaredTree tree = tree_of(key, SnapshotType::Dlc, version, std::nullopt);
    if (content) {
        std::array<uint8_t, 16> id{};
        id[15] = content;
        tree.declaration.content_id = id;
    }
    return tree;
}

Digest identity(uint8_t value) {
    Digest d{};
    d.fill(value);
    return d;
}

// The 32 bytes are a 16-byte tag, the snapshot type at 16, the version at 17 to 20, the ID at 21
// to 28 and zeros from 29 to 31. Both numbers are little-endian, so version 0x10203 is stored as
// 03 02 01 00.
TEST(PendingSnapshotIdentity, Layout) {
    Digest pending = pending_snapshot_identity(SnapshotType::Update, 0x10203, 0x0100000000010000);
    // The tag is fifteen characters and a NUL. Both strings are built with an explicit length of
    // 16, since a plain C string conversion would stop at the NUL and leave that byte unchecked.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pending.data()), 16),
              std::string("TQ-PENDING-SNAP\0", 16));
    EXPECT_EQ(pending[16], 1);
    EXPECT_EQ(load_u32le(pending.data() + 17), 0x10203u);
    EXPECT_EQ(load_u64le(pending.data() + 21), 0x0100000000010000u);
    EXPECT_EQ(pending[29] | pending[30] | pending[31], 0);
    EXPECT_EQ(load_u64le(pending_snapshot_identity(SnapshotType::Dlc, 0, std::nullopt).data() + 21),
              0u);
}

TEST(TreeDependencies, ACompositionDependsOnItsBase) {
    std::map<std::string, DeclaredTree> converted;
    converted.emplace("base", tree_of("base", SnapshotType::Base, 0));
    DeclaredTree update = tree_of("update", SnapshotType::Update, 1);
    update.declaration.composition = Composition{"base", identity(7), {}};

    // The last argument gives the identities already known by key. As `base` is in it, the
    // dependency carries identity(7) and not a pending identity.
    auto written = tree_dependencies(update, converted, {{"base", identity(7)}});
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ((*written)[0].kind, DependencyKind::RequiredBase);
    EXPECT_EQ((*written)[0].target_snapshot_identity, identity(7));

    // The composition already makes `base` a RequiredBase, so declaring the same target as
    // Requires gives one target two kinds and is refused.
    update.declaration.dependencies = {{DependencyKind::Requires, "base"}};
    auto conflict = tree_dependencies(update, converted, {{"base", identity(7)}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message, "composition dependency kind conflict");
}

TEST(TreeDependencies, TargetsOfTheSameWaveArePending) {
    std::map<std::string, DeclaredTree> converted;
    converted.emplace("base", tree_of("base", SnapshotType::Base, 0));
    DeclaredTree addon = dlc_of("addon", 0, 0);
    addon.declaration.addon_title_id = kTreeApp + 0x1001;
    converted.emplace("addon", addon);

    DeclaredTree dlc = dlc_of("dlc", 0, 1);
    dlc.declaration.dependencies = {{DependencyKind::Requires, "base"}};
    // No identity is known for `base`, but its tree is among the converted ones, so the dependency
    // gets a pending identity built from its type, version 0 and kTreeApp.
    auto pending = tree_dependencies(dlc, converted, {});
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ((*pending)[0].target_snapshot_identity,
              pending_snapshot_identity(SnapshotType::Base, 0, kTreeApp));

    // The add-on is converted and has no known identity, just as `base` was, yet it cannot be a
    // pending target. It is a DLC with an add-on title ID and no Content ID.
    dlc.declaration.dependencies = {{DependencyKind::Requires, "addon"}};
    auto on_addon = tree_dependencies(dlc, converted, {});
    ASSERT_FALSE(on_addon);
    EXPECT_EQ(on_addon.error().message, "dependency on an add-on of the same pass");

    dlc.declaration.dependencies = {{DependencyKind::RequiredBase, "base"}};
    auto not_same_program = tree_dependencies(dlc, converted, {});
    ASSERT_FALSE(not_same_program);
    EXPECT_EQ(not_same_program.error().message,
              "dependency application/Program/type association conflict");
}

// Adds the trees in the given order and returns the message of the first refusal, or "ok". A tree
// enters `converted` after its own add succeeded, so add_tree sees the ones before it and not the
// tree itself.
std::string add_all(std::vector<DeclaredTree> trees) {
    TreeCatalog catalog;
    ConversionExtras extras;
    std::map<std::string, DeclaredTree> converted;
    for (DeclaredTree& tree : trees) {
        auto added = catalog.add_tree(tree, converted, {}, extras, {});
        if (!added)
            return added.error().message;
        converted.emplace(tree.declaration.key, tree);
    }
    return "ok";
}

TEST(TreeCatalog, ScopeAndRoleChecks) {
    // Same application and Program as the base but version 2, so the version scope does not
    // collide and the changed role is what gets refused.
    auto auxiliary = tree_of("aux", SnapshotType::Update, 2);
    auxiliary.declaration.program_kind = ProgramKind::Auxiliary;
    auto second_primary = tree_of("other", SnapshotType::Base, 0, kTreeApp + 1);
    // The DLC cases show that the Content ID is part of the scope and that two missing IDs count
    // as equal. The type does not separate a base from an update: both have the Program kTreeApp
    // at version 0 and collide.
    struct Case {
        const char* name;
        std::vector<DeclaredTree> trees;
        std::string message;
    } cases[] = {
        {"two DLC of one version", {dlc_of("a", 0, 1), dlc_of("b", 0, 2)}, "ok"},
        {"one Content ID twice", {dlc_of("a", 0, 1), dlc_of("b", 0, 1)}, "duplicate DLC scope"},
        {"no DLC identity", {dlc_of("a", 0, 0), dlc_of("b", 0, 0)}, "duplicate DLC scope"},
        {"base and update of one version",
         {tree_of("base", SnapshotType::Base, 0), tree_of("update", SnapshotType::Update, 0)},
         "duplicate declared Program/version scope"},
        {"role changed",
         {tree_of("base", SnapshotType::Base, 0), auxiliary},
         "Program role changed between versions"},
        {"two primaries",
         {tree_of("base", SnapshotType::Base, 0), second_primary},
         "application declares multiple primary Programs"},
    };
    for (Case& c : cases)
        EXPECT_EQ(add_all(std::move(c.trees)), c.message) << c.name;
}

TEST(TreeCatalog, TheWaveIsOrderedByProgramVersionAndType) {
    TreeCatalog catalog;
    ConversionExtras extras;
    // Extras are keyed by platform, application and Program. The {9} sets the first byte and
    // leaves fifteen zeros, and has to turn up in the wave's Program below.
    extras.programs[{Platform::Switch1, kTreeApp, kTreeApp}] = {9};
    std::map<std::string, DeclaredTree> converted;
    // The trees go in as DLC, update, base and must come out reversed. Version alone would not do
    // that: the DLC has version 0 and would precede the update at 5.
    std::vector<DeclaredTree> trees = {dlc_of("dlc", 0, 1),
                                       tree_of("update", SnapshotType::Update, 5),
                                       tree_of("base", SnapshotType::Base, 0)};
    for (DeclaredTree& tree : trees) {
        ASSERT_TRUE(catalog.add_tree(tree, converted, {}, extras, {}));
        converted.emplace(tree.declaration.key, tree);
    }
    auto wave = catalog.take_wave(extras);
    ASSERT_EQ(wave.size(), 1u);
    ASSERT_EQ(wave[0].programs.size(), 1u);
    EXPECT_EQ(wave[0].programs[0].content_id, (std::array<uint8_t, 16>{9}));
    ASSERT_EQ(wave[0].snapshots.size(), 3u);
    EXPECT_EQ(wave[0].snapshots[0].snapshot_type, SnapshotType::Base);
    EXPECT_EQ(wave[0].snapshots[1].snapshot_type, SnapshotType::Update);
    EXPECT_EQ(wave[0].snapshots[2].snapshot_type, SnapshotType::Dlc);
    // Taking the wave empties the catalog, so a later wave starts without these applications.
    EXPECT_TRUE(catalog.take_wave(extras).empty());
}

// A tree at "t" of `source` that declares a NACP and icons.
DeclaredTree declaring(const TreeSource& source, std::optional<std::string> nacp,
                       std::map<std::string, std::string> icons) {
    DeclaredTree tree = tree_of("t", SnapshotType::Base, 0);
    // Declared paths are relative to the source root and not to the tree, which is why the callers
    // write "t/control.nacp".
    tree.source_root = std::make_shared<const PinnedRoot>(*pin_source_root(source.root()));
    tree.declaration.nacp = std::move(nacp);
    tree.declaration.icons = std::move(icons);
    return tree;
}

std::string metadata_failure(const TreeSource& source, std::optional<std::string> nacp,
                             std::map<std::string, std::string> icons = {}) {
    auto read = read_declared_display_metadata(declaring(source, nacp, icons), {});
    return read ? "ok" : read.error().message;
}

TEST(DeclaredDisplayMetadata, NacpAndIconChecks) {
    TreeSource source;
    fixture::NacpSpec spec;
    spec.names[0] = "Title";
    source.write("t/control.nacp", fixture::build_nacp(spec));
    // One byte under and one byte over 0x4000 fail with different messages: the short file misses
    // the exact size, the long one breaks the byte limit.
    source.write("t/short.nacp", Bytes(0x3FFF, 0));
    source.write("t/long.nacp", Bytes(0x4001, 0));
    source.write("t/icon.gif", kGif);
    EXPECT_EQ(metadata_failure(source, "t/control.nacp"), "ok");
    EXPECT_EQ(metadata_failure(source, "t/short.nacp"),
              "declared control.nacp is not 0x4000 bytes");
    EXPECT_EQ(metadata_failure(source, "t/long.nacp"), "control.nacp exceeds its byte limit");
    EXPECT_EQ(metadata_failure(source, "t/control.nacp", {{"French", "t/icon.gif"}}),
              "declared icon is neither PNG nor JPEG");
}

TEST(DeclaredDisplayMetadata, LanguagesWithATitleOrAnIcon) {
    TreeSource source;
    fixture::NacpSpec spec;
    spec.names[0] = "English title";
    spec.publishers[0] = "Publisher";
    spec.display_version = "1.2.3";
    source.write("t/control.nacp", fixture::build_nacp(spec));
    source.write("t/fr.jpg", kJpeg);
    auto read = read_declared_display_metadata(
        declaring(source, "t/control.nacp", {{"French", "t/fr.jpg"}}), {});
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->metadata);
    const DisplayMetadataInput& metadata = *read->metadata;
    // English comes from the NACP title and French from the icon alone; a language with neither
    // gets no entry.
    ASSERT_EQ(metadata.localized.size(), 2u);
    EXPECT_EQ(metadata.localized[0].language_tag, "en-us");
    EXPECT_EQ(metadata.localized[0].title, "English title");
    EXPECT_FALSE(metadata.localized[0].icon.present());
    EXPECT_EQ(metadata.localized[1].language_tag, "fr");
    EXPECT_FALSE(metadata.localized[1].title);
    EXPECT_EQ(metadata.localized[1].icon.type, static_cast<uint16_t>(MediaType::Jpeg));
    EXPECT_EQ(metadata.title, "English title");
    EXPECT_EQ(metadata.publisher, "Publisher");
    EXPECT_FALSE(metadata.icon.present());  // no icon declared for the first entry's language
    EXPECT_EQ(metadata.nacp.size, 0x4000u);
    EXPECT_EQ(read->display_version, "1.2.3");
    // The estimate is the NACP size plus twice the icon size: 16384 + 2 * 5 = 16394.
    EXPECT_EQ(read->memory_estimate, 0x4000u + 2 * kJpeg.size());
}

TEST(Presentation, FillsOnlyWhatIsMissingWithUsableValues) {
    TreeDisplayMetadata display;
    display.metadata.emplace();
    display.metadata->title = "Own title";
    LocalizedInput own;
    own.language_tag = "en-us";
    own.title = "Own English";
    display.metadata->localized.push_back(std::move(own));

    QelPresentation presentation;
    presentation.type4_text = "QEL title";
    // Fifteen bytes: thirteen characters and two NULs. The trailing NULs must not reach the
    // publisher.
    presentation.type5_text = std::string("QEL publisher\0\0", 15);
    presentation.type6_text = std::string(257, '1');
    presentation.default_icon = kGif;
    // The tag differs from the existing "en-us" only in case, so it fills that entry: the title
    // stays and the missing icon is taken.
    presentation.localized["EN-US"] = {std::string("ignored"), kPng};
    // The control character makes the title unusable, and without an icon nothing is left to add
    // for this language.
    presentation.localized["ja"] = {std::string("bad\x01"), std::nullopt};
    presentation.localized["de"] = {std::string("Deutsch"), std::nullopt};
    apply_presentation(display, presentation, {});

    const DisplayMetadataInput& metadata = *display.metadata;
    EXPECT_EQ(metadata.title, "Own title");
    EXPECT_EQ(metadata.publisher, "QEL publisher");
    EXPECT_FALSE(display.display_version);  // 257 bytes is too long
    EXPECT_FALSE(metadata.icon.present());  // a GIF is not taken
    ASSERT_EQ(metadata.localized.size(), 2u);
    EXPECT_EQ(metadata.localized[0].title, "Own English");
    EXPECT_EQ(metadata.localized[0].icon.type, static_cast<uint16_t>(MediaType::Png));
    EXPECT_EQ(metadata.localized[1].language_tag, "de");
    EXPECT_EQ(display.memory_estimate, kPng.size());

    // An icon above what the Media keeps as display media is not taken either.
    TreeDisplayMetadata large;
    QelPresentation oversized;
    Bytes big(16 * kMiB + 1, 0);
    // The PNG signature stands in front, so it is the size, one byte over 16 MiB, that keeps the
    // icon out.
    std::copy(kPng.begin(), kPng.end(), big.begin());
    oversized.default_icon = big;
    oversized.localized["fr"] = {std::nullopt, big};
    apply_presentation(large, oversized, {});
    // `large` started without metadata. With nothing usable found, apply_presentation leaves it
    // absent instead of creating an empty one.
    EXPECT_FALSE(large.metadata);

    TreeDisplayMetadata nothing;
    QelPresentation unusable;
    unusable.type4_text = std::string("\x7f");
    apply_presentation(nothing, unusable, {});
    EXPECT_FALSE(nothing.metadata);
}

}  // namespace
}  // namespace ordwick
