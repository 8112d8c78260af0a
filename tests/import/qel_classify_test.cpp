// Classification of QEL packages, NPDM reading, the Switch 2 association, the
// Program family and the checks across a package set.
#include "import/qel_classify.h"

#include <gtest/gtest.h>

#include <optional>

#include "fixture/console_builder.h"
#include "import/qel_overlay.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::NpdmSpec;
using fixture::QelPackageSpec;

constexpr uint64_t kApp1 = 0x0100000000010000;  // a Switch 1 application
constexpr uint64_t kApp2 = 0x0400000000010000;  // its Switch 2 form
// The tests pair the 2048 profile with Switch 1 Programs and the 3072 profile with Switch 2
// Programs. Crossing the two is how they provoke a family mismatch.
constexpr auto k2048 = NpdmProfile::MetaAcid2048V1;
constexpr auto k3072 = NpdmProfile::MetaAcid3072V1;

// Tests fill this by position, so the field order is part of every table below. For example {kApp2
// | 0x803, 1, 0, 1, kApp2 | 3, k3072} is an update at version 0 with flags 1, whose NPDM names
// Program 3. Inserting a field in the middle would shift the meaning of those rows.
struct Pkg {
    uint64_t title = kApp1;
    uint8_t kind = 0;
    uint32_t version = 0;
    uint8_t flags = 0;
    std::optional<uint64_t> npdm_program{};  // a valid main.npdm with this Program ID
    NpdmProfile profile = k2048;
    std::optional<Bytes> npdm_bytes{};  // an exact main.npdm
    std::vector<fixture::QelEntrySpec> extra{};
};

QelPackageSpec spec_of(const Pkg& p) {
    QelPackageSpec s;
    s.title_id = p.title;
    s.kind = p.kind;
    s.version = p.version;
    s.flags = p.flags;
    // Every package gets a RomFS file, so one without an NPDM is still not empty. Its content
    // depends on the version, which makes versions differ.
    s.files = {{"romfs/data.bin", fixture::pattern_bytes(64, static_cast<uint32_t>(p.version))}};
    // npdm_program takes precedence over npdm_bytes. With neither set, the package has no
    // exefs/main.npdm, which is what the cases about a missing NPDM rely on.
    if (p.npdm_program) {
        NpdmSpec npdm;
        npdm.program_id = *p.npdm_program;
        npdm.profile = p.profile;
        s.files.push_back({"exefs/main.npdm", fixture::build_npdm(npdm)});
    } else if (p.npdm_bytes) {
        s.files.push_back({"exefs/main.npdm", *p.npdm_bytes});
    }
    s.files.insert(s.files.end(), p.extra.begin(), p.extra.end());
    return s;
}

// A QEL file of packages, registered and indexed for the test.
struct QelSet {
    // The specs must exist before the QEL bytes can be built, which is why bytes is an optional
    // filled here rather than in an initialiser list.
    explicit QelSet(const std::vector<Pkg>& packages) {
        std::vector<QelPackageSpec> specs;
        for (const Pkg& p : packages)
            specs.push_back(spec_of(p));
        bytes.emplace("set.qel", fixture::build_qel(specs));
        auto read = fixture::read_qel_bytes(bytes->bytes());
        EXPECT_TRUE(read) << read.error().message;
        index = std::move(*read);
    }
    // The context points into this object's index, so the QelSet must outlive it and stay where it
    // is. Each call makes a new cancel token, so no call is affected by another.
    QelReadContext context() const {
        return {std::make_shared<const std::string>(bytes->path()), &index, ImportLimits{},
                new_cancel_token()};
    }
    std::optional<fixture::RegisteredBytes> bytes;
    QelIndex index;
};

// An empty string stands for success, so tables can hold passing and failing cases in one column.
template <typename T>
std::string error_of(const Result<T>& result) {
    return result ? "" : result.error().message;
}

// A package with no files behind it. Classification is tested from title ID, kind, flags and the
// presence of a base alone.
QelPackage package(uint64_t title, uint8_t kind, uint8_t flags = 0) {
    QelPackage p;
    p.title_id = title;
    p.kind = kind;
    p.flags = flags;
    return p;
}

TEST(QelClassify, PackageKinds) {
    // The last two fields have defaults so that failing rows can leave them out. They are compared
    // just for rows that expect success.
    struct Case {
        uint64_t title;
        uint8_t kind;
        uint8_t flags;
        bool base_present;
        std::string error;
        SnapshotType type = SnapshotType::Base;
        uint64_t application = 0;
    };
    const std::string invalid_index = "has an invalid patch/program index";
    // The application is the title ID without its update or add-on part: kApp2 | 0x801 gives
    // kApp2, and kApp1 + 0x1005 gives kApp1. An update may also carry the plain application ID.
    // 0x7FF lies just below the first patch ID and 0x810 would be index 16, so both are refused.
    // An add-on at exactly + 0x1000 has index 0, which is no valid index, and 0xFFF lies below the
    // offset itself.
    const std::vector<Case> cases = {
        {kApp1, 0, 0, true, "", SnapshotType::Base, kApp1},
        {kApp1, 0, 1, true, "QEL: unknown package flags"},
        {kApp1 | 0x800, 1, 0, true, "", SnapshotType::Update, kApp1},
        {kApp2 | 0x800, 1, 0, true, "", SnapshotType::Update, kApp2},
        {kApp2 | 0x801, 1, 1, false, "", SnapshotType::StandaloneUpdate, kApp2},
        {kApp1 | 0x801, 1, 0, true,
         "QEL: indexed patch title IDs require a native Switch 2 application"},
        {kApp2 | 0x810, 1, 0, true, "QEL: update title ID 0400000000010810 " + invalid_index},
        {kApp2 | 0x7FF, 1, 0, true, "QEL: update title ID 04000000000107ff " + invalid_index},
        {kApp1, 1, 0, true, "", SnapshotType::Update, kApp1},
        {kApp1 | 0x800, 1, 1, true,
         "unsupported import profile: standalone update beside a base package"},
        {kApp1 | 0x800, 1, 0, false,
         "unsupported import profile: update without a base package and without the standalone "
         "flag"},
        {kApp1 | 0x800, 1, 2, true, "QEL: unknown package flags"},
        {kApp1 + 0x1000 + 5, 2, 0, true, "", SnapshotType::Dlc, kApp1},
        {kApp1 + 0x1000, 2, 0, true, "QEL: add-on title ID has no add-on index"},
        {0xFFF, 2, 0, true, "QEL: add-on title ID has no add-on index"},
        {kApp1 + 0x1001, 2, 1, true, "QEL: unknown package flags"},
        {kApp1, 3, 0, true, "unsupported import profile: reserved QEL package kind"},
    };
    for (const Case& c : cases) {
        auto result = classify_qel_package(package(c.title, c.kind, c.flags), c.base_present);
        EXPECT_EQ(error_of(result), c.error) << hex_u64(c.title) << " kind " << int(c.kind);
        // A row with the wrong outcome has already failed on the message. The guard keeps an error
        // result from being dereferenced.
        if (result && c.error.empty()) {
            EXPECT_EQ(*result, (QelClassification{c.type, c.application}));
        }
    }
}

// Three outcomes are kept apart: data that is not recognised as an NPDM gives an empty value, an
// oversized or invalid NPDM gives an error, and a good one gives its Program ID.
TEST(QelClassify, PackageNpdmProfiles) {
    Bytes valid = fixture::build_npdm(NpdmSpec{});
    Bytes no_meta = valid;
    no_meta[0] = 'X';
    Bytes no_acid = valid;
    // The 32-bit value at 0x78 locates the ACID part, so the overwritten byte follows wherever the
    // builder placed it.
    no_acid[load_u32le(valid.data() + 0x78) + 0x200] = 'X';
    Bytes full = valid;
    // Padding to exactly 1 MiB is still accepted, and the one byte added below crosses the limit.
    // Together they pin the limit as inclusive.
    full.resize(kMiB, 0);
    Bytes over = full;
    over.push_back(0);
    // The first row is cut to 127 bytes. Too short an NPDM counts as unrecognised, not as an
    // error.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {Bytes(valid.begin(), valid.begin() + 127), "none"},
        {no_meta, "none"},
        {no_acid, "none"},
        {full, "0100000000010000"},
        {over, "QEL NPDM exceeds 1 MiB"},
    };
    for (const auto& [bytes, expected] : cases) {
        QelSet set({{kApp1, 0, 0, 0, std::nullopt, k2048, bytes}});
        auto npdm = read_qel_package_npdm(set.context(), set.index.packages[0]);
        if (!npdm) {
            EXPECT_EQ(npdm.error().message, expected);
            continue;
        }
        // The outer result is known to hold a value here. The inner optional tells whether an NPDM
        // was recognised.
        EXPECT_EQ(*npdm ? hex_u64((*npdm)->program_id) : "none", expected);
    }
    QelSet none(std::vector<Pkg>{Pkg{kApp1}});
    // A package without exefs/main.npdm gives the same empty value as one whose file is not
    // recognised.
    EXPECT_EQ(read_qel_package_npdm(none.context(), none.index.packages[0]).value(), std::nullopt);
    // A recognised but broken NPDM fails validation.
    Bytes broken = valid;
    broken[0x0E] = 64;  // priority above 63
    QelSet bad({{kApp1, 0, 0, 0, std::nullopt, k2048, broken}});
    EXPECT_EQ(error_of(read_qel_package_npdm(bad.context(), bad.index.packages[0])),
              "NPDM priority or stack alignment invalid");
}

TEST(QelClassify, IndexedUpdateNpdmMustNameItsProgram) {
    // The index in the patch ID declares the Program: 0x803 on kApp2 means Program kApp2 | 3. The
    // NPDM must name that Program and have the 3072 profile. The two cases below break one
    // condition each.
    QelSet ok({{kApp2 | 0x803, 1, 0, 1, kApp2 | 3, k3072}});
    EXPECT_EQ(read_qel_package_npdm(ok.context(), ok.index.packages[0]).value(),
              (PackageNpdm{kApp2 | 3, k3072}));
    QelSet other({{kApp2 | 0x803, 1, 0, 1, kApp2 | 4, k3072}});
    EXPECT_EQ(error_of(read_qel_package_npdm(other.context(), other.index.packages[0])),
              "QEL: indexed update package #0 (0400000000010803) NPDM Program 0400000000010004 "
              "does not match declared Program 0400000000010003");
    QelSet profile({{kApp2 | 0x803, 1, 0, 1, kApp2 | 3, k2048}});
    EXPECT_FALSE(read_qel_package_npdm(profile.context(), profile.index.packages[0]));
}

TEST(QelClassify, UpgradeAssociation) {
    // A Switch 1 base and two updates carrying the Switch 2 Program.
    QelSet set({{kApp1, 0, 0, 0, kApp1},
                {kApp1 | 0x800, 1, 65536, 0, kApp1},
                {kApp2 | 0x800, 1, 131072, 0, kApp2, k3072},
                {kApp1 | 0x800, 1, 196608, 0, kApp2, k3072}});
    auto association = associate_switch2_update(set.context());
    ASSERT_TRUE(association) << association.error().message;
    ASSERT_TRUE(*association);
    EXPECT_EQ(**association, (Switch2Association{kApp1, kApp2, {2, 3}}));
    // Package 2 has version 131072. Of the two other updates, package 1 at 65536 is earlier and
    // package 3 at 196608 is later, so package 1 is chosen.
    EXPECT_EQ(newest_earlier_update(set.index, set.index.packages[2], **association)->index, 1u);
    // The packages carry title IDs of two applications. The association is what makes this set
    // consistent.
    EXPECT_TRUE(
        check_qel_application_consistency(set.context(), std::nullopt, *association, false));
    EXPECT_EQ(error_of(check_qel_platform(std::nullopt, *association, Platform::Switch1)),
              "unsupported import profile: Switch 2 Program import requires --platform switch2");
    EXPECT_TRUE(check_qel_platform(std::nullopt, *association, Platform::Switch2));

    // The upgrades name Programs kApp2 and kApp2 | 1. Neither is preferred, so the whole set is
    // refused.
    QelSet two({{kApp1, 0, 0, 0, kApp1},
                {kApp2 | 0x800, 1, 1, 0, kApp2, k3072},
                {kApp2 | 0x800, 1, 2, 0, kApp2 | 1, k3072}});
    EXPECT_EQ(error_of(associate_switch2_update(two.context())),
              "unsupported import profile: multiple Switch 2 upgrade Program IDs need explicit "
              "association");
    QelSet wrong_profile({{kApp1, 0, 0, 0, kApp1}, {kApp2 | 0x800, 1, 1, 0, kApp2, k2048}});
    EXPECT_EQ(error_of(associate_switch2_update(wrong_profile.context())),
              "QEL: Switch 2 update NPDM does not match the TQ base Program family");
    QelSet anonymous({{kApp1, 0, 0, 0, kApp1}, {kApp2 | 0x800, 1, 1}});
    EXPECT_EQ(error_of(associate_switch2_update(anonymous.context())),
              "unsupported import profile: Switch 2 update requires an identifiable NPDM Program");
}

TEST(QelClassify, UpgradeTreeOverTheNewestEarlierUpdate) {
    // The same bytes serve as the base's child Program file and as the update's data/x. The checks
    // below therefore compare paths and file references rather than contents.
    const Bytes child = fixture::pattern_bytes(8, 1);
    QelSet set({{kApp1, 0, 0, 0, kApp1, k2048, std::nullopt, {{"program1/exefs/main", child}}},
                {kApp1 | 0x800, 1, 65536, 0, kApp1, k2048, std::nullopt, {{"data/x", child}}},
                {kApp2 | 0x800, 1, 131072, 0, kApp2, k3072}});
    auto association = associate_switch2_update(set.context());
    ASSERT_TRUE(association && *association);
    const ImportLimits limits;
    // Each walk yields what one package stores itself. Combining them is left to the overlay
    // calls.
    auto base = walk_qel_package_tree(set.index, set.index.packages[0], limits);
    auto update = walk_qel_package_tree(set.index, set.index.packages[1], limits);
    auto upgrade = walk_qel_package_tree(set.index, set.index.packages[2], limits);
    ASSERT_TRUE(base && update && upgrade);

    // The ordinary update lies over the base and inherits its child Program.
    auto plain = overlay_associated_update(set.index, set.index.packages[1], *base, *update,
                                           *association, limits);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->files.at("program1/exefs/main").inherited);
    EXPECT_FALSE(plain->files.at("data/x").inherited);

    // The upgrade lies over base + update v65536, without child Programs, all its own.
    auto tree = overlay_associated_update(set.index, set.index.packages[2], *base, *upgrade,
                                          *association, limits);
    ASSERT_TRUE(tree) << tree.error().message;
    std::vector<std::string> paths;
    for (const auto& [path, file] : tree->files) {
        paths.push_back(path);
        EXPECT_FALSE(file.inherited) << path;
    }
    // The base's program1/exefs/main must be gone, while data/x arrives from the update at 65536.
    // None of the files is marked inherited, not even data/x, unlike in the ordinary update above.
    // The order of the list is compared too.
    EXPECT_EQ(paths, (std::vector<std::string>{"data/x", "exefs/main.npdm", "romfs/data.bin"}));
    EXPECT_EQ(tree->files.at("exefs/main.npdm").file, upgrade->files.at("exefs/main.npdm").file);
    EXPECT_EQ(tree->files.at("data/x").file, update->files.at("data/x").file);
}

TEST(QelClassify, BaseWithAnotherProgramGivesNoAssociation) {
    // The Switch 1 base's NPDM names another Program: no association.
    QelSet indexed({{kApp1, 0, 0, 0, kApp1 | 0x10}, {kApp2 | 0x801, 1, 1, 0, kApp2 | 1, k3072}});
    auto association = associate_switch2_update(indexed.context());
    ASSERT_TRUE(association);
    EXPECT_FALSE(*association);
    auto family = resolve_qel_program_family(indexed.context());
    ASSERT_TRUE(family);
    EXPECT_FALSE(*family);
    // With neither a family nor an association, nothing confirms which base Program the indexed
    // update belongs to, so it is refused here.
    EXPECT_EQ(error_of(check_indexed_updates(indexed.context(), std::nullopt, std::nullopt)),
              "QEL: indexed Switch 2 update package #1 (0400000000010801) has no verified "
              "matching base Program");

    // Without an index the update is caught by the consistency check instead. The base sets the
    // expected application to kApp1, and the update belongs to kApp2.
    QelSet plain({{kApp1, 0, 0, 0, kApp1 | 0x10}, {kApp2 | 0x800, 1, 1, 0, kApp2, k3072}});
    EXPECT_EQ(error_of(check_qel_application_consistency(plain.context(), std::nullopt,
                                                         std::nullopt, false)),
              "QEL: package #1 (update title ID 0400000000010800, version 1, flags 0) belongs to "
              "application 0400000000010000, expected 0100000000010000; NPDM Program ID "
              "0400000000010000");
}

TEST(QelClassify, AssociationWithoutBase) {
    // A standalone Switch 2 upgrade of Program 3 beside the add-on A1 + 0x1000 + 3.
    QelSet set({{kApp2 | 0x800, 1, 5, 1, kApp2 | 3, k3072}, {kApp1 + 0x1000 + 3, 2}});
    auto association = associate_switch2_update(set.context());
    ASSERT_TRUE(association) << association.error().message;
    ASSERT_TRUE(*association);
    EXPECT_EQ(**association, (Switch2Association{kApp1, kApp2 | 3, {0}}));
    // Without the add-on nothing links the upgrade to a Switch 1 application, so there is no
    // association and no error either.
    QelSet lonely({{kApp2 | 0x800, 1, 5, 1, kApp2 | 3, k3072}});
    EXPECT_FALSE(associate_switch2_update(lonely.context()).value());
}

TEST(QelClassify, ProgramFamily) {
    // Program 0 and Program 1 of one Switch 2 application, with updates and an add-on.
    QelSet set({{kApp2, 0, 0, 0, kApp2, k3072},
                {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                {kApp2 | 0x801, 1, 7, 0, kApp2 | 1, k3072},
                {kApp2 | 0x800, 1, 7, 0, kApp2, k3072},
                {kApp2 + 0x1000 + 2, 2, 1}});
    auto family = resolve_qel_program_family(set.context());
    ASSERT_TRUE(family) << family.error().message;
    ASSERT_TRUE(*family);
    EXPECT_EQ((*family)->family_id, kApp2);
    // The add-on's ID is kApp2 + 0x1002, so add-ons belong to the Switch 2 application here.
    // Compare the upgrade add-on case further down, where the result is kApp1.
    EXPECT_EQ((*family)->dlc_application_id, kApp2);
    EXPECT_EQ((*family)->primary_program_id, kApp2);
    EXPECT_EQ((*family)->legacy_program_id, std::nullopt);
    // The map leads from a Program ID to the index of its base package in the QEL.
    EXPECT_EQ((*family)->base_programs, (std::map<uint64_t, uint64_t>{{kApp2, 0}, {kApp2 | 1, 1}}));
    // Package 2 is the update kApp2 | 0x801, and its index 1 selects Program kApp2 | 1. The add-on
    // below belongs to no single Program and yields no match.
    EXPECT_EQ(program_for_package(**family, set.index.packages[2]),
              (ProgramMatch{true, kApp2 | 1}));
    EXPECT_EQ(program_for_package(**family, set.index.packages[4]), (ProgramMatch{false, 0}));
    EXPECT_TRUE(check_indexed_updates(set.context(), *family, std::nullopt));
    EXPECT_TRUE(check_qel_application_consistency(set.context(), *family, std::nullopt, false));
}

TEST(QelClassify, ProgramFamilyFaults) {
    // The set lives for the whole call, and the returned string does not refer to it.
    auto fault = [](const std::vector<Pkg>& packages) {
        QelSet set(packages);
        return error_of(resolve_qel_program_family(set.context()));
    };
    // Both bases are valid by themselves, but a family of several bases needs Program 0 as its
    // anchor.
    EXPECT_EQ(
        fault({{kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072}, {kApp2 | 2, 0, 0, 0, kApp2 | 2, k3072}}),
        "unsupported import profile: multi-base QEL has no Program index 0 anchor");
    EXPECT_EQ(fault({{kApp1, 0, 0, 0, kApp1}, {kApp1 | 1, 0, 0, 0, kApp1 | 1}}),
              "unsupported import profile: multiple base QEL packages require one verified Switch "
              "2 Program family");
    // 0x10 lies outside the Program indices, so the title ID is refused even though the NPDM names
    // a Program of the family.
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072}, {kApp2 | 0x10, 0, 0, 0, kApp2, k3072}}),
              "QEL: base package #1 (0400000000010010) is not a Program in the same Switch 2 "
              "application");
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072}, {kApp2 | 1}}),
              "unsupported import profile: base package #1 (0400000000010001) needs a validated "
              "exefs/main.npdm");
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072}, {kApp2 | 1, 0, 0, 0, kApp2 | 2, k3072}}),
              "QEL: base package #1 (0400000000010001) NPDM Program ID does not match its TOC "
              "title ID");
    // The second base has version 1 and the first version 0. A different version does not make it
    // a different Program.
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072}, {kApp2, 0, 1, 0, kApp2, k3072}}),
              "QEL: duplicate Switch 2 base Program ID");
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072},
                     {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                     {0x0400000000020000 | 0x800, 1, 1}}),
              "QEL: QEL package #2 (0400000000020800) belongs to another application or has no "
              "matching base Program");
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072},
                     {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                     {kApp2 | 0x800, 1, 1, 1}}),
              "unsupported import profile: standalone update beside multiple base Programs");
    // The patch ID 0x800 declares Program 0 while the NPDM names Program 1. Both Programs have a
    // base, so the contradiction itself is the fault.
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072},
                     {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                     {kApp2 | 0x800, 1, 1, 0, kApp2 | 1, k3072}}),
              "QEL: update package #2 (0400000000010800) NPDM does not match its Switch 2 Program "
              "index");
    // One add-on is numbered from kApp2 and the other from kApp1. The family has a single add-on
    // application, so the two cannot both fit.
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072},
                     {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                     {kApp2 + 0x1001, 2},
                     {kApp1 + 0x1002, 2}}),
              "unsupported import profile: mixed legacy and native Switch 2 DLC namespaces require "
              "explicit associations");
    // Add-on indices 1 and 2 each match a base Program, so the indices do not single out one
    // upgraded Program.
    EXPECT_EQ(fault({{kApp2, 0, 0, 0, kApp2, k3072},
                     {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                     {kApp2 | 2, 0, 0, 0, kApp2 | 2, k3072},
                     {kApp1 + 0x1001, 2},
                     {kApp1 + 0x1002, 2}}),
              "unsupported import profile: ambiguous Switch 2 upgrade DLC Program indices");
}

TEST(QelClassify, UpgradeAddOnFamilyAndLegacyBase) {
    // One base at Program index 3 with the upgrade add-on A1 + 0x1000 + 3.
    QelSet upgrade({{kApp2 | 3, 0, 0, 0, kApp2 | 3, k3072}, {kApp1 + 0x1000 + 3, 2}});
    auto family = resolve_qel_program_family(upgrade.context());
    ASSERT_TRUE(family) << family.error().message;
    ASSERT_TRUE(*family);
    EXPECT_EQ((*family)->primary_program_id, kApp2 | 3);
    EXPECT_EQ((*family)->dlc_application_id, kApp1);

    // A legacy Program 0 (Switch 1 Program ID, 2048-bit ACID) beside Program 1.
    QelSet legacy({{kApp2, 0, 0, 0, kApp1, k2048},
                   {kApp2 | 1, 0, 0, 0, kApp2 | 1, k3072},
                   {kApp2 | 0x800, 1, 1, 0, kApp1, k2048}});
    family = resolve_qel_program_family(legacy.context());
    ASSERT_TRUE(family) << family.error().message;
    ASSERT_TRUE(*family);
    EXPECT_EQ((*family)->legacy_program_id, kApp1);
    EXPECT_EQ((*family)->dlc_application_id, kApp1);
    EXPECT_EQ((*family)->primary_program_id, kApp1);
    EXPECT_EQ(program_for_package(**family, legacy.index.packages[0]), (ProgramMatch{true, kApp1}));
    // The update's patch index is 0, and Program 0 is the legacy one, so it resolves to kApp1 and
    // not to kApp2.
    EXPECT_EQ(program_for_package(**family, legacy.index.packages[2]), (ProgramMatch{true, kApp1}));
}

TEST(QelClassify, StandaloneIndexedUpdateNeedsItsNpdm) {
    // Patch index 2 claims Program kApp2 | 2. A standalone update has no base to confirm the
    // claim, so its own NPDM would have to, and this package has none.
    QelSet set(std::vector<Pkg>{Pkg{kApp2 | 0x802, 1, 1, 1}});
    EXPECT_EQ(error_of(check_indexed_updates(set.context(), std::nullopt, std::nullopt)),
              "QEL: standalone indexed update package #0 (0400000000010802) requires a validated "
              "exefs/main.npdm");
}

TEST(QelClassify, HandlingOrder) {
    // The base comes first in spite of its version 9, the highest here. The others follow by
    // ascending version, and equal versions keep their order in the QEL whatever their kind:
    // packages 2, 3 and 4 at version 1, then package 0 at version 3.
    QelSet set({{kApp1 | 0x800, 1, 3},
                {kApp1, 0, 9},
                {kApp1 + 0x1001, 2, 1},
                {kApp1 | 0x800, 1, 1},
                {kApp1 + 0x1002, 2, 1}});
    std::vector<uint64_t> order;
    for (const QelPackage& p : qel_handling_order(set.index))
        order.push_back(p.index);
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 2, 3, 4, 0}));
}

}  // namespace
}  // namespace ordwick
