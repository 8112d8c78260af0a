// Planning the Catalog of an edit over hand-made rows: the dependency rules,
// metadata-source selections, Program agreement and the new order.
#include <gtest/gtest.h>

#include "edit/edit_plan.h"

namespace ordwick {
namespace {

// Feeds small ArchiveIndex values built in memory to plan_edit_catalog and checks either the
// planned rows or the exact error message. The helper archive() supplies a sound starting index of
// two applications, three Programs and five snapshots. Table-driven tests take a fresh copy, let a
// forge function spoil it, and pass it through plan(), which makes it the sole input. The last
// test calls the planner directly with two inputs, source first and added second, because
// agreement between Program rows needs more than one index.
constexpr uint64_t kApp = 0x0100000000001000ull;
constexpr uint64_t kOther = 0x0100000000002000ull;

// Repeats one byte through the whole digest, so a small number names a snapshot. id(0) is the
// all-zero identity, which the selection cases expect to be refused.
Digest id(uint8_t fill) {
    Digest d;
    d.fill(fill);
    return d;
}

// The content key repeats the identity byte, so row 1 has a key of sixteen 1s. A dependency that
// states a Content ID has to match this pattern or it disagrees with its target.
SnapshotRow row(uint8_t identity, SnapshotType type, std::optional<uint64_t> program,
                uint32_t version = 0, uint64_t app = kApp) {
    SnapshotRow r;
    r.identity = id(identity);
    r.snapshot_type = type;
    r.program_id = program;
    r.version = version;
    r.platform = Platform::Switch1;
    r.application_id = app;
    r.content_key.fill(identity);
    // DLC rows get metadata as well, so when a DLC is refused as a metadata source, the cause is
    // its type and not an absent title.
    r.metadata = SnapshotMetadata{};
    r.metadata->title = "t";
    return r;
}

ProgramRow program(uint64_t program_id, uint64_t app = kApp,
                   ProgramKind kind = ProgramKind::Primary) {
    ProgramRow p;
    p.platform = Platform::Switch1;
    p.application_id = app;
    p.program_id = program_id;
    p.kind = kind;
    return p;
}

// Without a content argument the dependency names its target by identity alone, which keeps
// Content ID checks out of the cases that test other rules.
DependencyInput on(DependencyKind kind, uint8_t target,
                   std::optional<std::array<uint8_t, 16>> content = std::nullopt) {
    return DependencyInput{kind, content, id(target)};
}

// Base of Program 1 (identity 1), base of Program 2 (2), an update of
// Program 2 (3), a DLC (4), and a base of another application (5).
ArchiveIndex archive() {
    ArchiveIndex index;
    index.programs = {program(kApp), program(kApp + 1), program(kOther, kOther)};
    // A row sits at its identity minus one: snapshots[2] is identity 3 and snapshots[3] is the
    // DLC, identity 4. The forge functions index by position while on() and select() take
    // identities, so inserting or reordering rows here silently changes what the cases test.
    index.snapshots.push_back(row(1, SnapshotType::Base, kApp));
    index.snapshots.push_back(row(2, SnapshotType::Base, kApp + 1));
    index.snapshots.push_back(row(3, SnapshotType::Update, kApp + 1, 65536));
    index.snapshots.push_back(row(4, SnapshotType::Dlc, std::nullopt));
    index.snapshots.push_back(row(5, SnapshotType::Base, kOther, 0, kOther));
    // This is the one dependency of the sound index: the update, identity 3, requires the base of
    // its own Program, identity 2. One refusal case overwrites this entry, so it must stay at
    // position 0.
    index.snapshots[2].dependencies.push_back(on(DependencyKind::RequiredBase, 2));
    return index;
}

Result<EditPlan> plan(const ArchiveIndex& index, std::vector<Digest> remove = {},
                      std::vector<MetadataSourceSelection> selections = {}) {
    const ArchiveIndex* inputs[] = {&index};
    return plan_edit_catalog(inputs, remove, selections);
}

TEST(EditPlan, RenumbersApplicationsProgramsAndSnapshots) {
    ArchiveIndex index = archive();
    // Identity 1 can go without a dangling dependency, because the only dependency runs from
    // identity 3 to identity 2.
    auto planned = plan(index, {id(1)});
    ASSERT_TRUE(planned.has_value()) << planned.error().message;
    ASSERT_EQ(planned->applications.size(), 2u);
    EXPECT_EQ(planned->removed, 1u);
    EXPECT_EQ(planned->retained, 4u);
    // Program 1 lost its only snapshot and is gone.
    ASSERT_EQ(planned->programs.size(), 2u);
    EXPECT_EQ(planned->programs[0].program_id, kApp + 1);
    // Identities 2 and 3 move up to positions 0 and 1, so the surviving Program of this
    // application starts at 0 and covers two rows. The DLC that follows is not counted in it.
    EXPECT_EQ(planned->programs[0].first_snapshot, 0u);
    EXPECT_EQ(planned->programs[0].snapshot_count, 2u);
    ASSERT_EQ(planned->snapshots.size(), 4u);
    EXPECT_EQ(planned->snapshots[0].row.identity, id(2));
    EXPECT_EQ(planned->snapshots[1].row.identity, id(3));
    EXPECT_EQ(planned->snapshots[2].row.identity, id(4));  // without a Program: last
    EXPECT_EQ(planned->snapshots[2].program, kNoIndex);
    // The greatest non-DLC version carries the metadata.
    EXPECT_EQ(planned->applications[0].metadata_source, 1u);
    // The first application keeps identities 2, 3 and 4 at positions 0 to 2, so the other
    // application starts at 3 with identity 5.
    EXPECT_EQ(planned->applications[1].first_snapshot, 3u);
}

TEST(EditPlan, RefusedDependenciesAndSelections) {
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, so a forge function has
        // to build what it needs, such as a content key, inside its own body.
        void (*forge)(ArchiveIndex&);
        std::vector<MetadataSourceSelection> selections;
        std::string message;
    };
    auto select = [](uint64_t app, uint8_t identity) {
        return MetadataSourceSelection{app, id(identity), Platform::Switch1};
    };
    const std::vector<Case> cases = {
        {"required base of another Program",
         [](ArchiveIndex& i) {
             // Identity 1 is a base, but of Program kApp, while the dependent update belongs to
             // kApp + 1. Being a base snapshot is therefore not enough.
             i.snapshots[2].dependencies[0] = on(DependencyKind::RequiredBase, 1);
         },
         {},
         "required-base dependency does not target this program's base snapshot"},
        {"required base that is an update",
         [](ArchiveIndex& i) {
             i.snapshots[3].dependencies.push_back(on(DependencyKind::RequiredBase, 3));
         },
         {},
         "required-base dependency does not target this program's base snapshot"},
        {"content ID of another snapshot",
         [](ArchiveIndex& i) {
             // The identity of the target is right, but its content key is made of 1s and this one
             // of 9s, so the disagreement lies in the Content ID alone.
             std::array<uint8_t, 16> key;
             key.fill(9);
             i.snapshots[3].dependencies.push_back(on(DependencyKind::Requires, 1, key));
         },
         {},
         "dependency Content ID disagrees with its target snapshot"},
        {"another application",
         [](ArchiveIndex& i) {
             // Position 4 is identity 5 of kOther, and its target, identity 1, belongs to kApp.
             i.snapshots[4].dependencies.push_back(on(DependencyKind::Requires, 1));
         },
         {},
         "snapshot dependency targets a different application"},
        {"itself",
         [](ArchiveIndex& i) {
             i.snapshots[0].dependencies.push_back(on(DependencyKind::Recommends, 1));
         },
         {},
         "snapshot cannot depend on itself"},
        {"a target outside the archive",
         [](ArchiveIndex& i) {
             i.snapshots[0].dependencies.push_back(on(DependencyKind::Recommends, 7));
         },
         {},
         "repack would leave a dangling snapshot dependency"},
        {"selection twice",
         [](ArchiveIndex&) {},
         {select(kApp, 1), select(kApp, 2)},
         "duplicate or invalid metadata-source selection"},
        {"selection of identity zero",
         [](ArchiveIndex&) {},
         {select(kApp, 0)},
         "duplicate or invalid metadata-source selection"},
        {"selection of an absent application",
         [](ArchiveIndex&) {},
         {select(0x0100000000009000ull, 1)},
         "metadata source selection names an application absent from the resulting archive"},
        {"selection of a DLC",
         [](ArchiveIndex&) {},
         {select(kApp, 4)},
         "metadata source must name a metadata-bearing non-DLC snapshot"},
        {"selection of a snapshot without metadata",
         [](ArchiveIndex& i) { i.snapshots[0].metadata.reset(); },
         {select(kApp, 1)},
         "metadata source must name a metadata-bearing non-DLC snapshot"},
        {"selection of another application's snapshot",
         [](ArchiveIndex&) {},
         {select(kApp, 5)},
         "metadata source does not name a resulting snapshot of this application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new index, so one forged fault cannot leak into the next case.
        ArchiveIndex index = archive();
        c.forge(index);
        auto planned = plan(index, {}, c.selections);
        // A plan that succeeds ends the test here, since a successful result has no error to read
        // in the checks below.
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error().kind, WriterErrorKind::InvalidInput);
        EXPECT_EQ(planned.error().message, c.message);
    }
}

// When a request breaks several rules, the first rule in planning order names
// the fault: removals, then selections, then the result rows and their
// dependencies, then each application, then selections of absent
// applications, then the Catalog limits.
TEST(EditPlan, TheFirstBrokenRuleNamesTheFault) {
    auto select = [](uint64_t app, uint8_t identity) {
        return MetadataSourceSelection{app, id(identity), Platform::Switch1};
    };
    struct Case {
        const char* name;
        void (*forge)(ArchiveIndex&);
        std::vector<Digest> remove;
        std::vector<MetadataSourceSelection> selections;
        std::string message;
    };
    // Each request holds two faults and expects the message of the earlier rule. In the third
    // case, removing identities 1 to 5 would leave nothing, yet the selection with application
    // zero is reported.
    const std::vector<Case> cases = {
        {"duplicate removal before an invalid selection",
         [](ArchiveIndex&) {},
         {id(4), id(4)},
         {select(kApp, 0)},
         "duplicate or zero snapshot removal identity"},
        {"invalid selection before a dangling dependency",
         [](ArchiveIndex& i) {
             i.snapshots[0].dependencies.push_back(on(DependencyKind::Recommends, 7));
         },
         {},
         {select(kApp, 0)},
         "duplicate or invalid metadata-source selection"},
        {"invalid selection before an empty result",
         [](ArchiveIndex&) {},
         {id(1), id(2), id(3), id(4), id(5)},
         {select(0, 1)},
         "duplicate or invalid metadata-source selection"},
        {"a refused metadata source before a selection of an absent application",
         [](ArchiveIndex&) {},
         {},
         {select(kApp, 4), select(0x0100000000009000ull, 1)},
         "metadata source must name a metadata-bearing non-DLC snapshot"},
        {"a selection of an absent application before the application limit",
         [](ArchiveIndex& i) {
             // Adds 4096 applications of one DLC each to the two already present, 4098 in total.
             // Their IDs run from kOther + 1 to kOther + 4096, which is 0x0100000000003000, so the
             // selected ID ending in 9000 stays absent.
             for (uint64_t n = 0; n < 4096; ++n) {
                 SnapshotRow extra = row(9, SnapshotType::Dlc, std::nullopt, 0, kOther + 1 + n);
                 // The low and high byte of n keep the identities distinct: n = 258 gives the
                 // bytes 2 and 1, then 9s. Those trailing 9s also keep them apart from identities
                 // 1 to 5.
                 extra.identity[0] = static_cast<uint8_t>(n);
                 extra.identity[1] = static_cast<uint8_t>(n >> 8);
                 i.snapshots.push_back(std::move(extra));
             }
         },
         {},
         {select(0x0100000000009000ull, 1)},
         "metadata source selection names an application absent from the resulting archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ArchiveIndex index = archive();
        c.forge(index);
        auto planned = plan(index, c.remove, c.selections);
        ASSERT_FALSE(planned.has_value());
        EXPECT_EQ(planned.error().message, c.message);
    }
}

TEST(EditPlan, ProgramRowsOfBothInputsMustAgree) {
    ArchiveIndex source = archive();
    ArchiveIndex added;
    // Same platform, application and Program ID as the first row of the source, but another kind,
    // so the two rows contradict each other.
    added.programs = {program(kApp, kApp, ProgramKind::Auxiliary)};
    added.snapshots.push_back(row(8, SnapshotType::Update, kApp, 65536));
    const ArchiveIndex* inputs[] = {&source, &added};
    auto planned = plan_edit_catalog(inputs, {}, {});
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message, "program rows disagree across source and added snapshots");

    // The inputs array holds pointers, so the second call sees this change without the array being
    // rebuilt.
    added.programs[0].kind = ProgramKind::Primary;
    planned = plan_edit_catalog(inputs, {}, {});
    ASSERT_TRUE(planned.has_value()) << planned.error().message;
    EXPECT_EQ(planned->added, 1u);
    // The row for kApp now occurs identically in both inputs and is merged: three Programs, not
    // four.
    EXPECT_EQ(planned->programs.size(), 3u);
}

}  // namespace
}  // namespace ordwick
