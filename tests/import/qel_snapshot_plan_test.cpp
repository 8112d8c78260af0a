// The snapshot identity rules of a QEL import: keys, type words, Programs and
// roles, dependencies, nested Programs and update trees.
#include "import/qel_snapshot_plan.h"

#include <gtest/gtest.h>

#include "fixture/console_builder.h"
#include "import/qel_entry_reader.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::NpdmSpec;
using fixture::QelEntrySpec;
using fixture::QelPackageSpec;

// Titles are derived from these bases: adding bit 0x800 names an application's update, adding
// 0x1000 and a small number names an add-on, and the low bits tell the Programs of a family apart.
constexpr uint64_t kApp1 = 0x0100000000010000;
constexpr uint64_t kApp2 = 0x0400000000010000;

Bytes npdm(uint64_t program, NpdmProfile profile = NpdmProfile::MetaAcid2048V1) {
    NpdmSpec spec;
    spec.program_id = program;
    spec.profile = profile;
    return fixture::build_npdm(spec);
}

// Kind 0 is planned as a base, 1 as an update and 2 as an add-on.
QelPackageSpec pkg(uint64_t title, uint8_t kind, uint32_t version, std::vector<QelEntrySpec> files,
                   uint8_t flags = 0) {
    QelPackageSpec p;
    p.title_id = title;
    p.kind = kind;
    p.version = version;
    p.flags = flags;
    p.files = std::move(files);
    return p;
}

// Plans every package of a QEL set in handling order, reading "staged" files
// straight from the QEL.
struct Plan {
    // `context` holds the address of the `index` member, so a Plan must stay where it was built: a
    // copy would still point into the first object. An unreadable set makes value() throw here and
    // never reaches error().
    explicit Plan(const std::vector<QelPackageSpec>& packages)
        : bytes("plan.qel", fixture::build_qel(packages)) {
        index = fixture::read_qel_bytes(bytes.bytes()).value();
        context = {std::make_shared<const std::string>(bytes.path()), &index, ImportLimits{},
                   new_cancel_token()};
    }
    Result<std::vector<QelPlannedSnapshot>> run() {
        // The association and the family are worked out over the whole set first, because the role
        // and key of one package can depend on the others: a base becomes auxiliary when an
        // upgrade is present.
        auto association = OW_TRY(associate_switch2_update(context));
        auto family = OW_TRY(resolve_qel_program_family(context));
        QelSnapshotPlanner planner(index, family, association, ImportLimits{});
        std::vector<QelPlannedSnapshot> out;
        // One planner serves all packages, and the handling order puts the base ahead of its
        // updates. An update's tree can then be laid over a base tree the planner has already
        // seen.
        for (const QelPackage& p : qel_handling_order(index)) {
            QelSnapshotStart start = OW_TRY(planner.start(p));
            // This copy is needed because `start` is moved into finish() while `read` is still in
            // use; the reader must not look into the object that was given away.
            const QelPackageTree tree = start.tree;
            auto read = [&](const std::string& path) -> std::optional<Bytes> {
                auto found = tree.files.find(path);
                if (found == tree.files.end())
                    return std::nullopt;
                // The file number indexes the files of the whole QEL, not of one package, so an
                // inherited path reads the base's bytes with no special case. A failed read looks
                // the same to the planner as a missing file.
                auto bytes = read_qel_entry_bytes(
                    qel_source_file(index.files[found->second.file], context.qel_path),
                    context.cancel);
                return bytes ? std::optional<Bytes>(*bytes) : std::nullopt;
            };
            out.push_back(OW_TRY(planner.finish(std::move(start), read)));
        }
        return out;
    }
    // An empty string means that the whole set was planned; otherwise it is the message of the
    // first package or set-wide step that failed.
    std::string error() {
        auto planned = run();
        return planned ? "" : planned.error().message;
    }
    fixture::RegisteredBytes bytes;
    QelIndex index;
    QelReadContext context;
};

// The packages are listed out of order on purpose: update 2, base, add-on, update 1. The plan must
// come out as base, add-on, update 1, update 2.
TEST(QelSnapshotPlan, BaseUpdatesAndAddOn) {
    Plan plan(
        {pkg(kApp1 | 0x800, 1, 2, {{"romfs/a", {2}}}),
         pkg(kApp1, 0, 0, {{"exefs/main.npdm", npdm(kApp1)}, {"romfs/a", {1}}, {"romfs/b", {1}}}),
         pkg(kApp1 + 0x1003, 2, 1, {{"romfs/d", {3}}}),
         pkg(kApp1 | 0x800, 1, 1, {{"exefs/main.npdm", npdm(kApp1)}})});
    auto planned = plan.run();
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(planned->size(), 4u);
    const auto& base = (*planned)[0];
    EXPECT_EQ(base.key, "base");
    EXPECT_EQ(base.type_word, "base");
    EXPECT_EQ(base.program_id, kApp1);
    EXPECT_EQ(base.role, "primary");
    EXPECT_EQ(base.profile, "meta-acid2048-v1");
    EXPECT_TRUE(base.dependencies.empty());
    const auto& dlc = (*planned)[1];
    // The key joins the word, the title as 16 hex digits and the version: kApp1 + 0x1003 is
    // 0100000000011003, and the version is 1.
    EXPECT_EQ(dlc.key, "dlc-0100000000011003-1");
    EXPECT_EQ(dlc.type_word, "dlc");
    // An add-on has no Program of its own, hence no id and the role "none"; its application is
    // found from the title, 0x11003 leading back to 0x10000 in the low digits.
    EXPECT_EQ(dlc.program_id, std::nullopt);
    EXPECT_EQ(dlc.role, "none");
    EXPECT_EQ(dlc.addon_title_id, kApp1 + 0x1003);
    EXPECT_EQ(dlc.application_id, kApp1);
    const auto& v1 = (*planned)[2];
    EXPECT_EQ(v1.key, "update-1");
    EXPECT_EQ(v1.type_word, "update");
    EXPECT_EQ(v1.dependencies,
              (std::vector<std::pair<std::string, std::string>>{{"required-base", "base"}}));
    // Update 1 brings only an exefs, so the base's romfs stays visible through it.
    EXPECT_TRUE(v1.tree.files.at("romfs/a").inherited);
    const auto& v2 = (*planned)[3];
    EXPECT_EQ(v2.key, "update-2");
    // No NPDM of its own: the inherited base ExeFS is read from the staged tree.
    EXPECT_EQ(v2.profile, "meta-acid2048-v1");
    EXPECT_FALSE(v2.tree.files.at("romfs/a").inherited);
    // Update 2 lists romfs, which hides the base's whole romfs, including the b it doesn't
    // replace.
    EXPECT_FALSE(v2.tree.files.contains("romfs/b"));
}

TEST(QelSnapshotPlan, Refusals) {
    // The third package is an update titled with the application's own id, without the 0x800 bit.
    // It still counts as an update of kApp1, so its version 1 clashes with the second package's.
    EXPECT_EQ(
        Plan({pkg(kApp1, 0, 0, {}), pkg(kApp1 | 0x800, 1, 1, {}), pkg(kApp1, 1, 1, {})}).error(),
        "QEL: two updates share one version");
    // Add-ons fall under the same rule and the same message when both title and version match.
    EXPECT_EQ(
        Plan({pkg(kApp1, 0, 0, {}), pkg(kApp1 + 0x1001, 2, 3, {}), pkg(kApp1 + 0x1001, 2, 3, {})})
            .error(),
        "QEL: two updates share one version");
    // Without the 0x800 bit this title is 0x0100000000020000, which is not the application of the
    // only base in the set.
    EXPECT_EQ(Plan({pkg(kApp1, 0, 0, {}), pkg(0x0100000000020800, 1, 1, {})}).error(),
              "QEL: update belongs to another application");
    EXPECT_EQ(
        Plan({pkg(kApp1, 0, 0, {}), pkg(kApp1 + 0x1001, 2, 1, {{"exefs/main.npdm", npdm(kApp1)}})})
            .error(),
        "unsupported import profile: executable QEL add-on");
    // A recognised NPDM has to agree with the title: the extra 0x20 makes it a different Program.
    EXPECT_EQ(Plan({pkg(kApp1, 0, 0, {{"exefs/main.npdm", npdm(kApp1 | 0x20)}})}).error(),
              "QEL: NPDM Program does not match the declared application");
    // An unrecognised NPDM counts as none: the Program is the application.
    Plan junk({pkg(kApp1, 0, 0, {{"exefs/main.npdm", Bytes(200, 7)}})});
    auto planned = junk.run();
    ASSERT_TRUE(planned);
    EXPECT_EQ((*planned)[0].profile, "none");
    EXPECT_EQ((*planned)[0].program_id, kApp1);
}

TEST(QelSnapshotPlan, NestedPrograms) {
    // Only the Program id in the child's NPDM varies, so the accepted case and the first two
    // refusals differ in nothing else.
    const auto base_files = [](uint64_t child) {
        return std::vector<QelEntrySpec>{{"exefs/main.npdm", npdm(kApp1)},
                                         {"program1/exefs/main.npdm", npdm(child)},
                                         {"program1/romfs/x", {1}}};
    };
    Plan plan({pkg(kApp1, 0, 0, base_files(kApp1 | 1)),
               pkg(kApp1 | 0x800, 1, 1,
                   {{"program1/exefs/main.npdm", npdm(kApp1 | 1)}, {"program1/romfs/x", {2}}})});
    auto planned = plan.run();
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ((*planned)[0].nested.size(), 1u);
    const QelNestedProgram& child = (*planned)[0].nested[0];
    EXPECT_EQ(child.key, "base-program1");
    EXPECT_EQ(child.type_word, "base");
    // The child's id is the application's id with the number from the directory name in its low
    // bits: program1 gives kApp1 | 1.
    EXPECT_EQ(child.program_id, kApp1 | 1);
    EXPECT_EQ(child.profile, "meta-acid2048-v1");
    ASSERT_EQ((*planned)[1].nested.size(), 1u);
    const QelNestedProgram& updated = (*planned)[1].nested[0];
    // A nested key is the parent snapshot's key plus the directory name. The required base is
    // built the same way from the base's key, so update and base children pair up by directory.
    EXPECT_EQ(updated.key, "update-1-program1");
    EXPECT_EQ(updated.type_word, "update");
    EXPECT_EQ(updated.required_base, "base-program1");

    const std::string other =
        "unsupported import profile: nested Program belongs to a different application; "
        "explicit association required";
    // The id must match the directory's number, so 2 is refused in program1, and so is the
    // parent's own id in the next case.
    EXPECT_EQ(Plan({pkg(kApp1, 0, 0, base_files(kApp1 | 2))}).error(), other);
    EXPECT_EQ(Plan({pkg(kApp1, 0, 0, base_files(kApp1))}).error(), other);
    // The id is right here, but the child has the 3072 profile under a 2048 parent. A differing
    // profile is treated as a different application too.
    EXPECT_EQ(
        Plan({pkg(kApp1, 0, 0,
                  {{"exefs/main.npdm", npdm(kApp1)},
                   {"program1/exefs/main.npdm", npdm(kApp1 | 1, NpdmProfile::MetaAcid3072V1)}})})
            .error(),
        other);
    EXPECT_EQ(
        Plan({pkg(kApp1, 0, 0, {{"exefs/main.npdm", npdm(kApp1)}, {"program1/romfs/x", {1}}})})
            .error(),
        "unsupported import profile: nested Program has no exefs/main.npdm");
    // An NPDM that can't be recognised counts as absent for the main Program, but inside a child
    // Program directory it stops the import.
    EXPECT_EQ(Plan({pkg(kApp1, 0, 0,
                        {{"exefs/main.npdm", npdm(kApp1)}, {"program1/exefs/main.npdm", {1, 2}}})})
                  .error(),
              "unsupported import profile: nested Program has an unsupported NPDM");
}

// The third package is an update of a second application, kApp2, in a set whose base is kApp1. It
// carries its own NPDM and is planned as a standalone upgrade, not refused as a stranger.
TEST(QelSnapshotPlan, UpgradeSnapshot) {
    Plan plan({pkg(kApp1, 0, 0, {{"exefs/main.npdm", npdm(kApp1)}}),
               pkg(kApp1 | 0x800, 1, 1, {{"exefs/main.npdm", npdm(kApp1)}}),
               pkg(kApp2 | 0x800, 1, 2,
                   {{"exefs/main.npdm", npdm(kApp2, NpdmProfile::MetaAcid3072V1)}})});
    auto planned = plan.run();
    ASSERT_TRUE(planned) << planned.error().message;
    // The upgrade takes the primary role, so the original base steps back to auxiliary.
    EXPECT_EQ((*planned)[0].role, "auxiliary");
    const auto& upgrade = (*planned)[2];
    EXPECT_EQ(upgrade.key, "upgrade-2");
    EXPECT_EQ(upgrade.type_word, "standalone-update");
    // The upgrade stays filed under the original application, while its Program id comes from the
    // new one.
    EXPECT_EQ(upgrade.application_id, kApp1);
    EXPECT_EQ(upgrade.program_id, kApp2);
    EXPECT_EQ(upgrade.role, "primary");
    // It depends on the ordinary update, not on the base directly.
    EXPECT_EQ(upgrade.dependencies,
              (std::vector<std::pair<std::string, std::string>>{{"requires", "update-1"}}));
}

// Two bases whose titles differ only in the low bit form one family. Plain "base" would name both
// of them, so the keys carry the Program id.
TEST(QelSnapshotPlan, ProgramFamily) {
    constexpr auto k3072 = NpdmProfile::MetaAcid3072V1;
    Plan plan({pkg(kApp2, 0, 0, {{"exefs/main.npdm", npdm(kApp2, k3072)}, {"romfs/a", {1}}}),
               pkg(kApp2 | 1, 0, 0, {{"exefs/main.npdm", npdm(kApp2 | 1, k3072)}}),
               pkg(kApp2 | 0x801, 1, 5, {{"romfs/b", {2}}})});
    auto planned = plan.run();
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ((*planned)[0].key, "base-program-0400000000010000");
    EXPECT_EQ((*planned)[0].role, "primary");
    EXPECT_EQ((*planned)[1].key, "base-program-0400000000010001");
    EXPECT_EQ((*planned)[1].role, "auxiliary");
    const auto& update = (*planned)[2];
    // Clearing 0x800 from kApp2 | 0x801 leaves kApp2 | 1, so the update belongs to Program 1. The
    // trailing 5 is its version.
    EXPECT_EQ(update.key, "update-program-0400000000010001-5");
    EXPECT_EQ(update.program_id, kApp2 | 1);
    EXPECT_EQ(update.dependencies, (std::vector<std::pair<std::string, std::string>>{
                                       {"required-base", "base-program-0400000000010001"}}));
    // Laid over Program 1's base, not Program 0's.
    EXPECT_FALSE(update.tree.files.contains("romfs/a"));
    // The update has no NPDM, so its Program is backed by the file inherited from Program 1's
    // base.
    EXPECT_TRUE(update.tree.files.at("exefs/main.npdm").inherited);
}

}  // namespace
}  // namespace ordwick
