// Native content planning over hand-made inventories: which content metas become
// snapshots, their dependencies and file lists, and the reasons of rejections.
#include <gtest/gtest.h>

#include "native/native_plan.h"

namespace ordwick {
namespace {

// Builds small inventories in memory, runs them through plan_native_content and checks the
// families, snapshots and rejection reasons that come back. package_of makes a package around one
// content meta, inventory_of sorts such packages into a single application group, and plan runs
// the planner with a comparison that answers true for every pair of files. The test that needs a
// different answer from the comparison calls the planner directly. The order of packages matters,
// because group members refer to them by index and many checks pick snapshots by position.
constexpr uint64_t kApp = 0x0100000000010000;
// The same value goes into the patch_id of each Application made by package_of, so bases and
// updates built here agree.
constexpr uint64_t kPatch = kApp + 0x800;

Digest build_id(uint8_t seed) {
    Digest d{};
    d[0] = seed;
    // Keeps the ID from being all zeros even for seed 0; IDs of different seeds differ in byte 0
    // alone.
    d[31] = 1;
    return d;
}

// Equal seeds give equal IDs and so equal file names. Reusing a seed in two packages is how a test
// makes them share a file.
std::array<uint8_t, 16> content_id(uint8_t seed) {
    std::array<uint8_t, 16> id{};
    id[0] = seed;
    id[15] = 0xEE;
    return id;
}

std::string nca_name(uint8_t seed) {
    return to_hex(content_id(seed)) + ".nca";
}

// A package of one content meta whose units are named by `seeds` (the first is
// the Meta NCA) and whose Programs have the given ID offsets.
SourcePackage package_of(const std::string& path, ContentMetaType type, uint64_t title,
                         uint32_t version, std::vector<uint8_t> seeds,
                         std::vector<uint8_t> offsets = {0}) {
    SourcePackage p;
    p.path = path;
    ContentMeta m;
    m.meta_type = type;
    m.title_id = title;
    m.application_id = kApp;
    m.version = version;
    m.plannable = true;
    // `seeds` must not be empty, since its first entry names the Meta NCA.
    m.meta_content_id = content_id(seeds.front());
    if (type == ContentMetaType::Application)
        m.patch_id = kPatch;
    for (size_t i = 0; i < seeds.size(); ++i) {
        NativeUnit u;
        u.name = nca_name(seeds[i]);
        // Units never overlap: they start 0x1000 apart and the largest size is 0x100 + 0xFF =
        // 0x1FF.
        u.offset = 0x1000 * (i + 1);
        // The size follows from the seed, so a file shared by two packages has the same size in
        // both.
        u.size = 0x100 + seeds[i];
        p.units.push_back(u);
        m.units.push_back(i);
        // The Meta NCA is a unit but gets no content record: seeds {1, 2, 3} give three units and
        // two records.
        if (i != 0) {
            ContentRecord r;
            r.content_id = content_id(seeds[i]);
            r.size = u.size;
            r.content_type = ContentType::Data;
            m.contents.push_back(r);
        }
    }
    // Add-on content has no programs, so `offsets` is ignored for it.
    if (type != ContentMetaType::AddOnContent) {
        for (uint8_t offset : offsets) {
            NativeProgram program;
            // Program IDs count from kApp even for a Patch, whose own title ID is kPatch. This
            // lets an update's program be paired with the base program of the same ID.
            program.program_id = kApp + offset;
            program.id_offset = offset;
            // The cast keeps the low byte only. Version 65536 with offset 0 gives 65537, cut to 1,
            // the same seed as version 0, so a base and its update share build IDs here and only
            // the offset tells programs apart.
            program.build_id = build_id(static_cast<uint8_t>(version + offset + 1));
            m.programs.push_back(program);
            m.program_ids.push_back(program.program_id);
        }
    }
    p.content_metas.push_back(std::move(m));
    return p;
}

// An inventory whose one group holds every content meta of `packages`.
Inventory inventory_of(std::vector<SourcePackage> packages, Platform platform = Platform::Switch1) {
    Inventory inv;
    ApplicationGroup group;
    group.application_id = kApp;
    group.platform = platform;
    for (size_t i = 0; i < packages.size(); ++i) {
        const ContentMeta& m = packages[i].content_metas.front();
        // The member points to its package by position and to the content meta at index 0, the
        // only one package_of creates.
        GroupMember member{i, 0, m.title_id, m.version};
        if (m.meta_type == ContentMetaType::Application)
            group.bases.push_back(member);
        else if (m.meta_type == ContentMetaType::Patch)
            group.updates.push_back(member);
        else
            group.dlc.push_back(member);
    }
    // Moved only after the loop, because `m` refers into `packages`. The order is kept, so the
    // stored indices remain right.
    inv.packages = std::move(packages);
    inv.application_groups.push_back(group);
    return inv;
}

NativePlan plan(const Inventory& inventory) {
    return plan_native_content(
        inventory, [](const PlannedFile&, const PlannedFile&) { return IoResult<bool>(true); });
}

// Flattens the reasons in the order of the rejections; which content each one belongs to is lost.
std::vector<std::string> reasons(const NativePlan& plan) {
    std::vector<std::string> out;
    for (const RejectedContent& r : plan.rejected)
        out.insert(out.end(), r.reasons.begin(), r.reasons.end());
    return out;
}

TEST(NativePlan, EmptyInventoryPlansNothing) {
    const NativePlan p = plan(Inventory{});
    EXPECT_TRUE(p.families.empty());
    EXPECT_TRUE(p.rejected.empty());
}

TEST(NativePlan, UpdateMergesTheBaseFilesItDoesNotCarry) {
    const NativePlan p =
        plan(inventory_of({package_of("base", ContentMetaType::Application, kApp, 0, {1, 2, 3}),
                           package_of("update", ContentMetaType::Patch, kPatch, 65536, {4, 5})}));
    ASSERT_TRUE(p.rejected.empty()) << testing::PrintToString(reasons(p));
    ASSERT_EQ(1u, p.families.size());
    const auto& snapshots = p.families[0].snapshots;
    ASSERT_EQ(2u, snapshots.size());
    const PlannedNativeSnapshot& update = snapshots[1];
    EXPECT_EQ(SnapshotType::Update, update.snapshot_type);
    // Two units of the update plus three of the base, with both Meta NCAs counted: 2 + 3 = 5.
    ASSERT_EQ(5u, update.files->size());
    const auto base_file = std::find_if(update.files->begin(), update.files->end(),
                                        [](const PlannedFile& f) { return f.name == nca_name(2); });
    ASSERT_NE(update.files->end(), base_file);
    // A merged file still names the package that holds its bytes, not the update's.
    EXPECT_EQ("base", base_file->source_path);
    ASSERT_TRUE(update.dependency);
    EXPECT_EQ(SnapshotType::Base, update.dependency->snapshot_type);
    EXPECT_EQ(0u, update.dependency->version);
}

TEST(NativePlan, TwoProgramsPlanTwoSnapshotsEach) {
    const NativePlan p = plan(
        inventory_of({package_of("base", ContentMetaType::Application, kApp, 0, {1, 2}, {0, 1}),
                      package_of("update", ContentMetaType::Patch, kPatch, 65536, {4}, {0, 1})}));
    ASSERT_TRUE(p.rejected.empty()) << testing::PrintToString(reasons(p));
    const auto& s = p.families.at(0).snapshots;
    // Two content metas times two programs. The base's pair comes first, at 0 and 1, and the
    // update's follows at 2 and 3.
    ASSERT_EQ(4u, s.size());
    EXPECT_EQ(s[0].files, s[1].files);
    // Each update snapshot depends on the base snapshot of its own program, so the second program
    // does not fall back to the first.
    EXPECT_EQ(s[2].dependency->program_id, s[0].program_id);
    EXPECT_EQ(s[3].dependency->program_id, s[1].program_id);
    // Roles are kept per program ID, not per snapshot: four snapshots give two entries.
    EXPECT_EQ((std::vector<std::pair<uint64_t, bool>>{{kApp, false}, {kApp + 1, true}}),
              p.families[0].roles);
}

TEST(NativePlan, RejectionsCarryTheirReasons) {
    // A base that is itself rejected still counts as a second base version, so the update in the
    // first case is ambiguous although only b1 can be planned.
    SourcePackage rejected_base = package_of("b2", ContentMetaType::Application, kApp, 65536, {7});
    rejected_base.content_metas[0].plannable = false;
    // As the only base present, this one makes the update report a base that could not be planned,
    // which differs from having no base.
    SourcePackage broken = package_of("b1", ContentMetaType::Application, kApp, 0, {1});
    broken.content_metas[0].plannable = false;
    struct Case {
        const char* name;
        Inventory inventory;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"two base versions",
         inventory_of({package_of("b1", ContentMetaType::Application, kApp, 0, {1}), rejected_base,
                       package_of("u", ContentMetaType::Patch, kPatch, 131072, {4})}),
         {"content meta is not plannable",
          "several base versions are present; the required base is ambiguous"}},
        {"base rejected",
         inventory_of({broken, package_of("u", ContentMetaType::Patch, kPatch, 65536, {4})}),
         {"content meta is not plannable", "required base could not be planned"}},
        {"update alone",
         inventory_of({package_of("u", ContentMetaType::Patch, kPatch, 65536, {4})}),
         {"update without base: completeness cannot be established"}},
        {"Switch 2",
         inventory_of({package_of("b", ContentMetaType::Application, kApp, 0, {1})},
                      Platform::Switch2),
         {"only Switch 1 content is planned in this increment"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativePlan p = plan(c.inventory);
        // Compares whole lists, so an extra, missing or reordered reason fails too; a rejected
        // base is listed before the update that needed it.
        EXPECT_EQ(c.reasons, reasons(p));
    }
}

TEST(NativePlan, DlcDependsOnTheSmallestSnapshotThatReachesIt) {
    auto dlc = [](uint32_t required) {
        SourcePackage p = package_of("d", ContentMetaType::AddOnContent, kApp + 0x1001, 0, {9, 10});
        // The tests ask for 0x30000, which is 196608 in the messages. Base version 0 is below it
        // and update version 0x40000 reaches it.
        p.content_metas[0].required_application_version = required;
        return p;
    };
    {
        const NativePlan p = plan(inventory_of(
            {package_of("b", ContentMetaType::Application, kApp, 0, {1}),
             package_of("u", ContentMetaType::Patch, kPatch, 0x40000, {4}), dlc(0x30000)}));
        ASSERT_TRUE(p.rejected.empty()) << testing::PrintToString(reasons(p));
        const PlannedNativeSnapshot& d = p.families.at(0).snapshots.back();
        EXPECT_EQ(SnapshotType::Dlc, d.snapshot_type);
        EXPECT_EQ(0x40000u, d.dependency->version);
        EXPECT_EQ(SnapshotType::Update, d.dependency->snapshot_type);
    }
    {
        const NativePlan p = plan(inventory_of(
            {package_of("b", ContentMetaType::Application, kApp, 0, {1}), dlc(0x30000)}));
        EXPECT_EQ(std::vector<std::string>{"DLC requires application version 196608, absent from "
                                           "accepted snapshots"},
                  reasons(p));
        // The joined text puts the path, the title ID as 16 hex digits and the version before the
        // reason; kApp + 0x1001 prints as 0100000000011001.
        EXPECT_EQ(
            "d (0100000000011001 v0): DLC requires application version 196608, absent from "
            "accepted snapshots",
            join_with_separator(p.rejected));
    }
    {
        // With no base or update in the group, the same requirement causes no rejection: the DLC
        // is planned and its dependency stays empty.
        const NativePlan p = plan(inventory_of({dlc(0x30000)}));
        ASSERT_TRUE(p.rejected.empty());
        EXPECT_FALSE(p.families.at(0).snapshots.at(0).dependency.has_value());
    }
}

TEST(NativePlan, SecondCopyOfAPlannedBaseIsSkippedSilently) {
    SourcePackage second = package_of("b2", ContentMetaType::Application, kApp, 0, {1});
    // The second copy also carries a scan issue, and even that must not surface as a rejection.
    second.issues.push_back(ScanIssue{std::nullopt, kApp, "bad copy", 2, 10});
    const NativePlan p =
        plan(inventory_of({package_of("b1", ContentMetaType::Application, kApp, 0, {1}), second}));
    EXPECT_TRUE(p.rejected.empty());
    ASSERT_EQ(1u, p.families.at(0).snapshots.size());
    EXPECT_EQ("b1", p.families[0].snapshots[0].source_path);
}

TEST(NativePlan, SharedNameWithDifferentBytesIsRejected) {
    // Seed 2 occurs in both packages, giving the same name and the same size of 0x102, so the
    // outcome rests on the comparison callback.
    SourcePackage update = package_of("u", ContentMetaType::Patch, kPatch, 65536, {4, 2});
    const Inventory inventory =
        inventory_of({package_of("b", ContentMetaType::Application, kApp, 0, {1, 2}), update});
    const NativePlan different = plan_native_content(
        inventory, [](const PlannedFile&, const PlannedFile&) { return IoResult<bool>(false); });
    EXPECT_EQ(std::vector<std::string>{"conflicting native bytes for " + nca_name(2)},
              reasons(different));
    const NativePlan failing =
        plan_native_content(inventory, [](const PlannedFile&, const PlannedFile&) {
            // A comparison that fails does not abort the planning: its error text ends up in a
            // rejection reason beside the file name.
            return IoResult<bool>(std::unexpected(IoError::other("gone")));
        });
    EXPECT_EQ(std::vector<std::string>{"IO comparing shared native " + nca_name(2) + ": gone"},
              reasons(failing));
}

}  // namespace
}  // namespace ordwick
