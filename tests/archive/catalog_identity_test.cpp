// Tests of snapshot identities, content keys, pending placeholders and their
// resolution. The pinned digests come from identity_reference.py in this folder,
// which builds each listing independently; rerun it to check them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/snapshot_identity.h"
#include "base/checksum.h"

namespace ordwick {
namespace {

// Serves as application ID and, in base_scope, as Program ID too; the update case adds 0x800 to
// get a Program ID that differs from it.
constexpr uint64_t kApp = 0x0100000000010000;

// The identity function takes a vector of this local type, so a size and a digest are what a test
// has to supply for a file.
struct TestFile {
    uint64_t logical_size = 0;
    Digest digest{};
};

// A tree described as (path, content) pairs; a null content marks a directory.
struct TreeCase {
    std::vector<std::pair<std::string, std::optional<std::string>>> nodes;
};

// Turns a TreeCase into the nodes, source map and file records that compute_snapshot_identity
// takes, with the root directory added first. A failure is reported as a test failure and yields
// an all-zero digest, so the caller can still go on to its own comparison.
Digest identity_of(const SnapshotIdentityScope& scope, const TreeCase& tree) {
    // File records are stored in reverse order of the sources so that the map matters.
    std::vector<IdentityNode> nodes{{"", kIdentityDirectory, std::nullopt}};
    std::vector<std::string> contents;
    for (const auto& [path, content] : tree.nodes) {
        if (!content) {
            nodes.push_back({path, kIdentityDirectory, std::nullopt});
        } else {
            // The source number is the size of contents before the push below, so these two
            // statements must keep their order.
            nodes.push_back({path, kIdentityFile, static_cast<uint32_t>(contents.size())});
            contents.push_back(*content);
        }
    }
    std::vector<TestFile> files(contents.size());
    std::vector<uint32_t> sources(contents.size());
    for (size_t i = 0; i < contents.size(); ++i) {
        // With three files, sources becomes {2, 1, 0} and the first content lands in files[2].
        // Code that used the source number directly as File ID would then pick a wrong digest.
        // With a single file both numbers are 0.
        uint32_t id = static_cast<uint32_t>(contents.size() - 1 - i);
        sources[i] = id;
        files[id].logical_size = contents[i].size();
        files[id].digest = sha256(
            ByteSpan(reinterpret_cast<const uint8_t*>(contents[i].data()), contents[i].size()));
    }
    auto result = compute_snapshot_identity(scope, nodes, sources, files);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : Digest{};
}

// Returned by value, so a test can change one field of its copy without touching the others.
SnapshotIdentityScope base_scope() {
    return SnapshotIdentityScope{Platform::Switch1,  kApp, kApp,
                                 SnapshotType::Base, 0,    ContentKey{}};
}

// The digests are fixed values, so a change to field order, widths or node sorting shows up here
// even if the listing stays consistent with itself.
TEST(SnapshotIdentity, MatchesIndependentReference) {
    SnapshotIdentityScope dlc{Platform::Switch2, kApp,  std::nullopt,
                              SnapshotType::Dlc, 65536, ContentKey{}};
    SnapshotInput addon;
    addon.addon_title_id = 0x1122334455667788;
    // The key comes from the add-on title ID: 88 77 66 55 44 33 22 11, then eight zero bytes.
    dlc.content_key = snapshot_content_key(addon);

    SnapshotIdentityScope update{Platform::Switch1,    kApp,    kApp + 0x800,
                                 SnapshotType::Update, 0x20000, {}};
    // Gives sixteen different bytes, 1 to 16, so a reversed or shifted key would change the
    // digest.
    for (int i = 0; i < 16; ++i)
        update.content_key[i] = static_cast<uint8_t>(i + 1);

    SnapshotIdentityScope no_program = base_scope();
    // Differs from base_scope in two ways, an absent Program ID and the Dlc type, while its tree
    // equals that of empty_file_a.
    no_program.program_id.reset();
    no_program.snapshot_type = SnapshotType::Dlc;

    struct Case {
        const char* name;
        SnapshotIdentityScope scope;
        TreeCase tree;
        const char* expected;
    };
    // The tree of mixed_order_dlc is given unsorted. By path bytes it becomes the root, B, a, a/b,
    // a/c, a0, because '/' (0x2F) sorts before '0' (0x30).
    const Case cases[] = {
        {"empty",
         base_scope(),
         {},
         "3f26ed210fbd2cec2d4f88e5e57b27808072e78000db430afebe375e17cb965f"},
        {"empty_file_a",
         base_scope(),
         {{{"a", ""}}},
         "c3e3c7fb56667d9cc7438bbe07d824cf40091a0986b1778b3e1652f07b810496"},
        {"empty_file_a_no_program",
         no_program,
         {{{"a", ""}}},
         "8146cdaefdb4855372866bc8fa1ff1bc9246d1982f1acc34403f23e9a7b0e4f3"},
        {"mixed_order_dlc",
         dlc,
         {{{"a0", "zero"},
           {"a/b", "hello"},
           {"B", "B"},
           {"a", std::nullopt},
           {"a/c", std::nullopt}}},
         "adca266112536b95e086d293b958968f25cc42f7863375591d1fc7e1f29138a8"},
        {"update_with_content_id",
         update,
         {{{"exefs", std::nullopt},
           {"exefs/main", std::string(1000, '\0')},
           {"romfs", std::nullopt}}},
         "e490af3cb294db1e0592766ab4e9f33d263eae7c6bc05fe39d7253a81fa422be"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(identity_of(c.scope, c.tree)), c.expected) << c.name;
    }
}

TEST(SnapshotIdentity, EmptyTreeListingIsHeaderCountAndRootNode) {
    // Built by hand: the listing of an empty Base snapshot of kApp.
    ByteWriter w;
    // The explicit length 15 keeps the closing zero byte in the text; a view made from the bare
    // literal would end after 14 characters.
    w.text(std::string_view("TQ-SNAPSHOT-ID\0", 15));
    w.u16(3);
    w.u8(1);
    // From here to the 16 zeros the writes follow the scope: application ID, Program ID, type,
    // version, content key. Both IDs are equal here, so it is the update case of the reference
    // test that pins their order.
    w.u64(kApp);
    w.u64(kApp);
    w.u8(0);
    w.u32(0);
    w.zeros(16);
    // The node count is 1 even for an empty tree, since identity_of adds the root itself.
    w.u32(1);
    w.bytes(std::vector<uint8_t>{1, 0, 0, 0, 0});
    EXPECT_EQ(identity_of(base_scope(), {}), sha256(w.buffer()));
}

TEST(SnapshotIdentity, NodeOrderDoesNotDependOnInputOrder) {
    // Reversing the pairs also renumbers the files: "1" is source 0 here and source 2 in the
    // backward tree. Equal digests therefore show that neither source numbers nor File IDs enter
    // the listing.
    TreeCase forward{{{"B", "1"}, {"a", std::nullopt}, {"a/b", "2"}, {"a0", "3"}}};
    TreeCase backward{{{"a0", "3"}, {"a/b", "2"}, {"a", std::nullopt}, {"B", "1"}}};
    EXPECT_EQ(identity_of(base_scope(), forward), identity_of(base_scope(), backward));
    // The header fields alone tell two empty snapshots apart.
    SnapshotIdentityScope other = base_scope();
    other.numeric_version = 1;
    EXPECT_NE(identity_of(base_scope(), {}), identity_of(other, {}));
}

// The caller's vector is reordered, which callers may rely on. Bytes must compare as unsigned:
// with signed characters "\xC3\xA9" would come before "B" instead of last.
TEST(SnapshotIdentity, SortsNodesInPlaceByPathBytes) {
    std::vector<IdentityNode> nodes{
        {"a0", kIdentityDirectory, {}}, {"a/b", kIdentityDirectory, {}},
        {"", kIdentityDirectory, {}},   {"B", kIdentityDirectory, {}},
        {"a", kIdentityDirectory, {}},  {"\xC3\xA9", kIdentityDirectory, {}}};
    std::vector<TestFile> files;
    // Empty sources and files are accepted because no node here is a file.
    ASSERT_TRUE(compute_snapshot_identity(base_scope(), nodes, {}, files));
    std::vector<std::string> order;
    for (const auto& n : nodes)
        order.push_back(n.full_path);
    EXPECT_EQ(order, (std::vector<std::string>{"", "B", "a", "a/b", "a0", "\xC3\xA9"}));
}

TEST(SnapshotIdentity, Failures) {
    // One file record means 0 is the one valid File ID.
    std::vector<TestFile> files{{0, {}}};
    struct Case {
        std::vector<IdentityNode> nodes;
        std::vector<uint32_t> sources;
        const char* message;
    };
    // In the first case "x" is both a file and a directory, so the kind does not make a path
    // unique. The second names source 1 where one source exists; the third has a valid source 0
    // that maps to File ID 1.
    const Case cases[] = {
        {{{"", 1, {}}, {"x", 2, 0}, {"x", 1, {}}},
         {0},
         "logical tree contains a duplicate full path"},
        {{{"", 1, {}}, {"x", 2, 1}}, {0}, "identity file source is out of range"},
        {{{"", 1, {}}, {"x", 2, 0}}, {1}, "identity File ID is out of range"},
    };
    for (const Case& c : cases) {
        // A copy is needed because the function sorts its nodes in place and the cases are const.
        std::vector<IdentityNode> nodes = c.nodes;
        auto result = compute_snapshot_identity(base_scope(), nodes, c.sources, files);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().kind, WriterErrorKind::InvalidInput);
    }
}

// Shows the precedence: with neither field set the key is zero, a Content ID is copied as it is,
// and an add-on title ID wins even while the Content ID is still set.
TEST(SnapshotContentKey, AddOnThenContentIdThenZero) {
    SnapshotInput s;
    EXPECT_EQ(snapshot_content_key(s), ContentKey{});
    s.content_id = ContentKey{};
    s.content_id->fill(0xAB);
    EXPECT_EQ(snapshot_content_key(s), *s.content_id);
    s.addon_title_id = 0x1122334455667788;
    // Eight bytes are listed, the ID in little-endian order; the rest of the array is zero by
    // aggregate initialization.
    ContentKey expected{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(snapshot_content_key(s), expected);
}

// The 32 bytes are the 16-byte marker, the type at 16, the little-endian version at 17 to 20, the
// Program ID at 21 to 28 and zeros at 29 to 31.
TEST(PendingIdentity, LayoutAndParse) {
    PendingTarget target{SnapshotType::Update, 0x00030000, 0x0100000000010000};
    Digest value = make_pending_identity(target);
    EXPECT_EQ(to_hex(value),
              "54512d50454e44494e472d534e415000"  // "TQ-PENDING-SNAP" and a zero byte
              "01"
              "00000300"
              "0000010000000001"
              "000000");
    EXPECT_EQ(parse_pending_identity(value), target);

    PendingTarget no_program{SnapshotType::Base, 0, std::nullopt};
    Digest zero_program = make_pending_identity(no_program);
    // An absent Program ID is stored as zero, and parsing turns that zero back into an absent one.
    for (int i = 21; i < 29; ++i)
        EXPECT_EQ(zero_program[i], 0);
    EXPECT_EQ(parse_pending_identity(zero_program), no_program);

    // A nonzero byte in the tail makes the digest an ordinary identity, not a placeholder.
    for (int offset : {29, 30, 31}) {
        Digest changed = value;
        changed[offset] = 1;
        EXPECT_FALSE(parse_pending_identity(changed)) << offset;
    }
    Digest ordinary = value;
    // Offset 15 is the zero byte that closes the marker.
    ordinary[15] = 'X';
    EXPECT_FALSE(parse_pending_identity(ordinary));
}

// Puts the Content ID last, unlike the struct, so that tests without one can leave it out.
DependencyInput dependency(DependencyKind kind, Digest target,
                           std::optional<ContentKey> content_id = {}) {
    return DependencyInput{kind, content_id, target};
}

TEST(PendingIdentity, ResolvesAgainstEarlierSnapshotsOfTheSameApplication) {
    Digest base_identity{};
    base_identity.fill(0xEE);
    Digest other{};
    other.fill(0x01);
    PendingRegister written;
    // The leading 0 is the application number. The placeholder itself holds no application, so the
    // number passed to the resolver must supply it.
    written.record({0, SnapshotType::Base, 0, kApp}, Digest{});
    written.record({0, SnapshotType::Base, 0, kApp},
                   base_identity);  // a later snapshot replaces it

    std::vector<DependencyInput> deps{
        dependency(DependencyKind::RequiredBase,
                   make_pending_identity({SnapshotType::Base, 0, kApp})),
        dependency(DependencyKind::Requires, other)};
    // Resolution overwrites the targets in place, which can break the sort order; here the
    // RequiredBase entry moves from first to second.
    ASSERT_TRUE(resolve_pending_dependencies(deps, 0, written));
    // Re-sorted by target: 0x01… before 0xEE….
    EXPECT_EQ(deps[0].target_snapshot_identity, other);
    EXPECT_EQ(deps[1].target_snapshot_identity, base_identity);

    std::vector<DependencyInput> other_app{dependency(
        DependencyKind::RequiredBase, make_pending_identity({SnapshotType::Base, 0, kApp}))};
    // The same placeholder that resolved for application 0 fails for application 1, which has no
    // recorded snapshot.
    auto missing = resolve_pending_dependencies(other_app, 1, written);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "pending dependency names no snapshot written before it");

    // These two differ until the placeholder is replaced by 0xEE bytes, so duplicates have to be
    // looked for after resolution.
    std::vector<DependencyInput> twice{
        dependency(DependencyKind::RequiredBase,
                   make_pending_identity({SnapshotType::Base, 0, kApp})),
        dependency(DependencyKind::RequiredBase, base_identity)};
    auto duplicate = resolve_pending_dependencies(twice, 0, written);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message, "duplicate snapshot dependency");
}

TEST(DependencyOrder, TargetThenKindThenContentId) {
    Digest low{}, high{};
    high.fill(0xFF);
    ContentKey cid{};
    cid[0] = 1;
    // The third and fourth entries differ just in the Content ID, and the absent one must sort
    // first. Recommends with the low target still precedes Requires with the high one, because the
    // target is compared before the kind.
    std::vector<DependencyInput> deps{
        dependency(DependencyKind::Requires, high),
        dependency(DependencyKind::Recommends, low),
        dependency(DependencyKind::Requires, low, cid),
        dependency(DependencyKind::Requires, low),
    };
    sort_dependencies(deps);
    EXPECT_EQ(deps[0], dependency(DependencyKind::Requires, low));
    EXPECT_EQ(deps[1], dependency(DependencyKind::Requires, low, cid));
    EXPECT_EQ(deps[2], dependency(DependencyKind::Recommends, low));
    EXPECT_EQ(deps[3], dependency(DependencyKind::Requires, high));
    EXPECT_TRUE(check_duplicate_dependencies(deps));
    // An absent Content ID and a present all-zero one are different dependencies.
    std::vector<DependencyInput> zero_and_absent{
        dependency(DependencyKind::Requires, low),
        dependency(DependencyKind::Requires, low, ContentKey{})};
    EXPECT_TRUE(check_duplicate_dependencies(zero_and_absent));
}

}  // namespace
}  // namespace ordwick
