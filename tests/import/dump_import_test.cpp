// Tests of the extracted dump import: folder classification, packages and their
// CNMT descriptors, Program NPDMs against the descriptor, the primary Program and
// platform, the generated manifest with its control records, and the metadata budget.
#include "import/dump_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture/console_builder.h"
#include "import/source_tree_fixture.h"

namespace ordwick {
namespace {

// The other IDs in these tests derive from this one: kApp | 1 is the Program of index 1, kApp |
// 0x800 the patch title, and kApp + 0x1000 + n an add-on, so n = 1 gives 0x0100000000011001.
constexpr uint64_t kApp = 0x0100000000010000;
// Prefix shared by refusals of layouts that the import does not support. A test appends the
// specific reason, so the comparison still covers the full message.
const std::string kProfile = "unsupported import profile: ";

// Turns a result into one comparable string. An unexpected success reads "success" and fails the
// comparison with a clear text, without reaching for an error that a successful result does not
// hold.
std::string failure(const auto& result) {
    return result ? std::string("success") : result.error().message;
}

// An extracted dump written below a scratch folder.
class Dump : public testing::SourceFolder {
  public:
    // A CNMT descriptor at `path` ("<package>/meta/<name>.cnmt").
    void cnmt(const std::string& path, uint8_t type, uint64_t title, uint32_t version,
              std::vector<uint8_t> program_offsets = {0}, uint32_t required_version = 0) {
        write(path, cnmt_bytes(type, title, version, program_offsets, required_version));
    }
    // Builds the descriptor without writing it, so that a test can place a second one in the same
    // package under another file name.
    static Bytes cnmt_bytes(uint8_t type, uint64_t title, uint32_t version,
                            std::vector<uint8_t> program_offsets, uint32_t required_version = 0) {
        fixture::CnmtSpec spec;
        spec.meta_type = type;
        spec.title_id = title;
        spec.version = version;
        // The extended ID links the two sides of a title: an application descriptor carries its
        // patch title (kApp | 0x800), while a patch or add-on descriptor carries the application
        // it belongs to. Both branches are tied to kApp, so a package of another application needs
        // a hand-built spec.
        spec.extended_id = type == fixture::kMetaApplication ? kApp | 0x800 : kApp;
        spec.required_application_version = required_version;
        for (uint8_t offset : program_offsets) {
            // One record per Program index. The offset must match the number of a program/<index>
            // folder, and it is also put in the content ID so that the records differ: {0, 1}
            // gives two records whose IDs start with 0 and 1. An empty list gives a descriptor
            // without records, as the add-on cases use.
            fixture::CnmtRecord record;
            record.type = 1;
            record.id_offset = offset;
            record.content_id[0] = offset;
            spec.records.push_back(record);
        }
        return fixture::build_cnmt(spec);
    }
    // A Program folder with its NPDM.
    void program(const std::string& folder, uint64_t program_id,
                 NpdmProfile profile = NpdmProfile::MetaAcid2048V1) {
        // Program ID and profile are set independently of the folder name and of any descriptor. A
        // test can therefore make the NPDM disagree with its surroundings, or pass the 3072-bit
        // profile to get a Switch 2 Program.
        fixture::NpdmSpec npdm;
        npdm.program_id = program_id;
        npdm.profile = profile;
        write(folder + "/exefs/main.npdm", fixture::build_npdm(npdm));
        write_text(folder + "/romfs/file.bin", "data");
    }
    // Add-on content has data but no exefs folder, which is what separates it from the "executable
    // DLC" case below.
    void dlc(const std::string& folder) { write_text(folder + "/romfs/dlc.bin", "dlc"); }

    // An empty `roots` imports the whole dump; otherwise just the named tree folders take part.
    // The nested result has three outcomes: an error, a success without a value (the import
    // declines the layout), and an import.
    Result<std::optional<DumpImport>> import(std::vector<std::string> roots = {}) const {
        return import_extracted_dump(root(), roots, ImportLimits{}, new_cancel_token());
    }
    // The manifest text of a successful import.
    std::string text(std::vector<std::string> roots = {}) const {
        // Failures are thrown because the fatal gtest assertions work only in functions that
        // return void. GoogleTest reports an escaping exception as a failure of the running test.
        auto got = import(roots);
        if (!got)
            throw std::runtime_error(got.error().message);
        // A declined layout is a successful result with an empty optional, so the check above does
        // not catch it.
        if (!*got)
            throw std::runtime_error("no dump import");
        return (*got)->manifest.text;
    }
};

// A base package of two Programs below base/program.
void two_program_base(Dump& dump) {
    // The record offsets {0, 1} and the two Program folders below have to stay in step, as do the
    // NPDM Program IDs: index 1 belongs to kApp | 1. The failure tests start from this valid
    // package so that their own addition is what gets refused.
    dump.cnmt("base/meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {0, 1});
    dump.program("base/program/0", kApp);
    dump.program("base/program/1", kApp | 1);
}

TEST(DumpImport, WithoutProgramFoldersItDeclines) {
    Dump dump;
    // These trees sit directly in their package folder, with no "program/<index>" level and no
    // descriptor. That is not an error here: the import succeeds with an empty optional.
    dump.program("base", kApp);
    dump.program("updates/65536", kApp);
    dump.dlc("dlc/0100000000011001");
    auto got = dump.import();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->has_value());
}

TEST(DumpImport, AFolderNamedProgramThatHoldsATreeDeclines) {
    // Only a tree directly below a "program" folder is the separate Program
    // layout; a tree folder that is itself named "program" is not.
    for (const char* tree : {"program", "updates/program"}) {
        SCOPED_TRACE(tree);
        Dump dump;
        dump.program("base", kApp);
        dump.program(tree, kApp);
        auto got = dump.import();
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_FALSE(got->has_value());
    }
}

TEST(DumpImport, TwoProgramsOfOneBasePackage) {
    Dump dump;
    two_program_base(dump);
    auto got = dump.import();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_TRUE(got->has_value());
    // Keys follow the walk order, so program/0 becomes dump-0. Both rows carry the same
    // application ID; the Program ID column differs in its last digit, and index 0 is the primary
    // Program while index 1 is auxiliary. The whole text is compared, so a change to a column or
    // to the order shows here.
    const std::string expected =
        "TQIMPORT\t1\n"
        "snapshot\tdump-0\tbase/program/0\tswitch1\t0100000000010000\t0100000000010000\tprimary\t"
        "base\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
        "snapshot\tdump-1\tbase/program/1\tswitch1\t0100000000010000\t0100000000010001\tauxiliary\t"
        "base\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n";
    EXPECT_EQ((*got)->manifest.text, expected);
    EXPECT_EQ((*got)->manifest.declarations.size(), 2u);
    EXPECT_EQ((*got)->review, kDumpReview);
}

TEST(DumpImport, PathClassification) {
    struct Case {
        std::string path;
        std::string message;  // empty: accepted
        DumpPath expected;
    };
    // This ID is expected from both spellings of the add-on folder below. "+100000000011001" is
    // also 16 characters long, a sign and 15 hex digits, and parses to the same number as
    // "0100000000011001".
    const uint64_t addon = 0x0100000000011001;
    // The expected values are, in order: add-on ID, package folder, version, whether the path has
    // a Program level, Program index and snapshot type. Program indexes are strict: 15 is
    // accepted, while 16, "07" and "+7" are refused. Update versions do take a sign, and the
    // package keeps the spelling of the folder. For "dlc/zz/x" the version error is reported
    // although the ID is malformed too.
    const std::vector<Case> cases = {
        {".", "", {std::nullopt, ".", 0, false, 0, SnapshotType::Base}},
        {"program/3", "", {std::nullopt, ".", 0, true, 3, SnapshotType::Base}},
        {"base/program/15", "", {std::nullopt, "base", 0, true, 15, SnapshotType::Base}},
        {"base/program/07", "invalid extracted Program index", {}},
        {"base/program/+7", "invalid extracted Program index", {}},
        {"base/program/16", "invalid extracted Program index", {}},
        {"updates/+65536/program/1",
         "",
         {std::nullopt, "updates/+65536", 65536, true, 1, SnapshotType::Update}},
        {"updates/abc/program/0", "invalid dump update version", {}},
        {"dlc/0100000000011001",
         "",
         {addon, "dlc/0100000000011001", 0, false, 0, SnapshotType::Dlc}},
        {"dlc/+100000000011001/7",
         "",
         {addon, "dlc/+100000000011001/7", 7, false, 0, SnapshotType::Dlc}},
        {"dlc/0100000000011001/base",
         "",
         {addon, "dlc/0100000000011001/base", 0, false, 0, SnapshotType::Dlc}},
        {"dlc/01000000000110", "invalid dump add-on ID", {}},
        {"dlc/zz/x", "invalid dump DLC version", {}},
        {"other/x", "unrecognized extracted layout other/x; explicit manifest required", {}},
        {"updates", "unrecognized extracted layout updates; explicit manifest required", {}},
    };
    for (const Case& c : cases) {
        auto got = parse_dump_path(c.path);
        // An empty message marks an accepted path. The fatal assertion keeps the next line from
        // reading a value that is not there. For refused paths the `expected` member stays at its
        // default and is not compared.
        if (c.message.empty()) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            EXPECT_EQ(*got, c.expected) << c.path;
        } else {
            EXPECT_EQ(failure(got), c.message) << c.path;
        }
    }
}

TEST(DumpImport, UnclassifiedCandidatesAreSkippedOnlyOutsideTheSelection) {
    Dump dump;
    two_program_base(dump);
    // "abc" is not a version, so this path cannot be classified. It fails an import of the whole
    // dump, and one that selects it by name, even though the base package beside it is valid.
    dump.program("updates/abc/program/0", kApp);
    EXPECT_EQ(failure(dump.import()), "invalid dump update version");
    EXPECT_EQ(failure(dump.import({"updates/abc/program/0"})), "invalid dump update version");
    // Selecting one tree leaves out the malformed update and also the second Program of the same
    // package. Its descriptor still lists index 1, which does not make the missing folder an
    // error.
    const std::string text = dump.text({"base/program/0"});
    EXPECT_NE(text.find("snapshot\tdump-0\tbase/program/0\t"), std::string::npos) << text;
    EXPECT_EQ(text.find("base/program/1"), std::string::npos) << text;
    // Alone, the auxiliary Program cannot be the primary one.
    EXPECT_EQ(failure(dump.import({"base/program/1"})), "no unambiguous primary extracted Program");
    // The package exists but has no folder for index 2. A selected root that matches no tree is
    // refused instead of being ignored.
    EXPECT_EQ(failure(dump.import({"base/program/2"})), "selected extracted tree is absent");
}

TEST(DumpImport, DescriptorsOfAPackage) {
    Dump dump;
    two_program_base(dump);
    // A second descriptor with identical bytes is tolerated. The one written next lists a third
    // Program index, so the two no longer agree and the package is refused.
    dump.write("base/meta/copy.cnmt", Dump::cnmt_bytes(fixture::kMetaApplication, kApp, 0, {0, 1}));
    EXPECT_TRUE(dump.import());
    dump.write("base/meta/other.cnmt",
               Dump::cnmt_bytes(fixture::kMetaApplication, kApp, 0, {0, 1, 2}));
    EXPECT_EQ(failure(dump.import()), "conflicting CNMT descriptors in one extracted package");

    Dump missing;
    // With a "program" folder the import no longer declines as it does for plain trees: this
    // layout depends on a descriptor in the package, and its absence is an error.
    missing.program("base/program/0", kApp);
    EXPECT_EQ(failure(missing.import()),
              "base: separate Program layout requires a shared CNMT descriptor");

    Dump broken;
    broken.program("base/program/0", kApp);
    broken.write("base/meta/app.cnmt", Bytes(10, 0));
    // Ten zero bytes are no descriptor. Just the package prefix is checked, because the rest of
    // the message comes from the descriptor parser and may change with it.
    EXPECT_TRUE(failure(broken.import()).starts_with("base: ")) << failure(broken.import());
}

TEST(DumpImport, DescriptorAgainstTheFolders) {
    const uint64_t addon = 0x0100000000011001;
    struct Case {
        const char* name;
        std::function<void(Dump&)> add;
        std::string message;
    };
    // Each case adds one faulty package to a valid two-Program base. Everything except the fault
    // is kept consistent, so the message belongs to the check under test and not to an earlier
    // one.
    const std::vector<Case> cases = {
        {"DLC version without its folder",
         [&](Dump& d) {
             // The descriptor states version 65536, but the path "dlc/<id>" has no version folder
             // and therefore stands for version 0.
             d.cnmt("dlc/0100000000011001/meta/a.cnmt", fixture::kMetaAddOnContent, addon, 65536,
                    {});
             d.dlc("dlc/0100000000011001");
         },
         "dlc/0100000000011001: directory role/version/ID conflicts with CNMT"},
        {"update version",
         [&](Dump& d) {
             // Folder and descriptor disagree on the version: 65536 in the path against 131072 in
             // the descriptor.
             d.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x800, 131072);
             d.program("updates/65536/program/0", kApp);
         },
         "updates/65536: directory role/version/ID conflicts with CNMT"},
        {"patch title",
         [&](Dump& d) {
             // The patch title should be kApp | 0x800. Here it ends in 0x801, while version and
             // folder agree, so the title check is the one that refuses it.
             d.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x801, 65536);
             d.program("updates/65536/program/0", kApp);
         },
         "CNMT patch title does not match its application"},
        {"add-on range",
         [&](Dump& d) {
             // The folder name matches the title ID, but cnmt() still names kApp as the owner.
             // 0x0100000000031001 lies 0x21001 above kApp, whereas the accepted add-ons of these
             // tests start at kApp + 0x1001.
             d.cnmt("dlc/0100000000031001/meta/a.cnmt", fixture::kMetaAddOnContent,
                    0x0100000000031001, 0, {});
             d.dlc("dlc/0100000000031001");
         },
         "CNMT add-on ID does not belong to its application"},
        {"executable DLC",
         [&](Dump& d) {
             // ID and version match the folder, so the refusal comes from the exefs folder that
             // program() writes into the add-on tree.
             d.cnmt("dlc/0100000000011001/meta/a.cnmt", fixture::kMetaAddOnContent, addon, 0, {});
             d.program("dlc/0100000000011001", kApp);
         },
         kProfile + "executable extracted DLC"},
        {"NPDM Program",
         [&](Dump& d) {
             // The descriptor has a single record with offset 0, which calls for Program kApp. The
             // NPDM says kApp | 2, and that is the ID the message prints.
             d.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x800, 65536);
             d.program("updates/65536/program/0", kApp | 2);
         },
         "updates/65536/program/0: NPDM Program 0100000000010002 conflicts with CNMT "
         "application/index"},
        {"invalid NPDM",
         [&](Dump& d) {
             d.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x800, 65536);
             d.program("updates/65536/program/0", kApp);
             // Has to come after program(), which writes a valid NPDM to the same path.
             d.write("updates/65536/program/0/exefs/main.npdm", Bytes(64, 1));
         },
         "invalid extracted Program NPDM"},
    };
    for (const Case& c : cases) {
        Dump dump;
        two_program_base(dump);
        c.add(dump);
        EXPECT_EQ(failure(dump.import()), c.message) << c.name;
    }

    Dump platform;
    // Built by hand because cnmt() has no parameter for the platform marker.
    fixture::CnmtSpec spec;
    spec.meta_type = fixture::kMetaApplication;
    spec.title_id = kApp;
    spec.extended_id = kApp | 0x800;
    spec.platform = 2;
    spec.records.push_back({});
    platform.write("base/meta/app.cnmt", fixture::build_cnmt(spec));
    platform.program("base/program/0", kApp);
    EXPECT_EQ(failure(platform.import()), kProfile + "unknown extracted CNMT platform marker");
}

TEST(DumpImport, ProgramsAcrossPackages) {
    Dump other_app;
    two_program_base(other_app);
    other_app.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, 0x0100000000020800, 65536);
    // Built by hand because cnmt() would name kApp as the owner. The patch is consistent in
    // itself: title 0x0100000000020800 is its application 0x0100000000020000 | 0x800, and the NPDM
    // agrees. The conflict appears only against the base package.
    other_app.write("updates/65536/meta/u.cnmt", [] {
        fixture::CnmtSpec spec;
        spec.meta_type = fixture::kMetaPatch;
        spec.title_id = 0x0100000000020800;
        spec.version = 65536;
        spec.extended_id = 0x0100000000020000;
        spec.records.push_back({});
        return fixture::build_cnmt(spec);
    }());
    other_app.program("updates/65536/program/0", 0x0100000000020000);
    EXPECT_EQ(failure(other_app.import()), "extracted packages belong to different applications");

    Dump twice;
    twice.cnmt("base/meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {0});
    twice.program("base/program/0", kApp);
    // This package lies in the dump root, the other one in "base". The paths differ, but both
    // describe Program kApp as a base of version 0, and that identity must be unique within a
    // dump.
    twice.cnmt("meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {0});
    twice.program("program/0", kApp);
    EXPECT_EQ(failure(twice.import()), "duplicate extracted Program/type/version");
}

TEST(DumpImport, PrimaryProgramAndPlatform) {
    // A Switch 2 upgrade of a Switch 1 application becomes the primary Program.
    Dump upgrade;
    upgrade.cnmt("base/meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {0});
    upgrade.program("base/program/0", kApp);
    upgrade.cnmt("meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {0});
    // The same two package folders as in the duplicate test, but accepted, because the Program ID
    // differs. The 3072-bit profile makes this a Switch 2 Program, and it takes the primary role
    // from base/program/0.
    upgrade.program("program/0", 0x0400000000010000, NpdmProfile::MetaAcid3072V1);
    const std::string text = upgrade.text();
    EXPECT_NE(text.find("\tprogram/0\tswitch2\t0100000000010000\t0400000000010000\t"
                        "primary\tbase\t0\tcomplete\tmaterialized-v1\tmeta-acid3072-v1\n"),
              std::string::npos)
        << text;
    // The older Program becomes auxiliary and is listed as switch2 as well, although its own NPDM
    // has the 2048-bit profile.
    EXPECT_NE(text.find("\tbase/program/0\tswitch2\t0100000000010000\t0100000000010000\tauxiliary"),
              std::string::npos)
        << text;

    // Two Switch 2 Programs, neither of index 0 and no matching add-on.
    Dump ambiguous;
    ambiguous.cnmt("base/meta/app.cnmt", fixture::kMetaApplication, kApp, 0, {1, 2});
    ambiguous.program("base/program/1", 0x0400000000010001, NpdmProfile::MetaAcid3072V1);
    ambiguous.program("base/program/2", 0x0400000000010002, NpdmProfile::MetaAcid3072V1);
    EXPECT_EQ(failure(ambiguous.import()), "no unambiguous primary extracted Program");
    // Add-on descriptors that name both.
    for (uint64_t n : {1, 2}) {
        const std::string folder = "dlc/" + hex_u64(kApp + 0x1000 + n);
        ambiguous.cnmt(folder + "/meta/a.cnmt", fixture::kMetaAddOnContent, kApp + 0x1000 + n, 0,
                       {});
        ambiguous.dlc(folder);
    }
    // The message changes from "no unambiguous primary" to "ambiguous". With add-ons for both n =
    // 1 and n = 2 there is a match for each of the two Programs, so the add-ons cannot decide
    // between them.
    EXPECT_EQ(failure(ambiguous.import()), "ambiguous extracted upgrade Programs");

    Dump dlc_only;
    two_program_base(dlc_only);
    dlc_only.cnmt("dlc/0100000000011001/meta/a.cnmt", fixture::kMetaAddOnContent,
                  0x0100000000011001, 0, {});
    dlc_only.dlc("dlc/0100000000011001");
    // The base package is on disk but not selected. Programs outside the selection do not count,
    // so nothing executable remains.
    EXPECT_EQ(failure(dlc_only.import({"dlc/0100000000011001"})),
              "DLC alone cannot establish an executable dump");
}

TEST(DumpImport, UpdatesDlcAndDependencies) {
    Dump dump;
    two_program_base(dump);
    dump.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x800, 65536);
    dump.program("updates/65536/program/0", kApp);
    // The add-on has no records, version 0, and requires application version 65536. That is the
    // version of the update above, which gives the record "dump-2 requires dump-3".
    dump.cnmt("dlc/0100000000011001/meta/a.cnmt", fixture::kMetaAddOnContent, 0x0100000000011001, 0,
              {}, 65536);
    dump.dlc("dlc/0100000000011001");
    // Left empty on purpose: a folder becomes a data view even without files. The romfs folder
    // beside it gets no such record.
    dump.make_directory("dlc/0100000000011001/legal");
    const std::string text = dump.text();
    // Walk order (base, dlc, updates); snapshot records first, the others after.
    // The DLC folder's "meta" holds its descriptor and is a data view too.
    const std::string expected =
        "TQIMPORT\t1\n"
        "snapshot\tdump-0\tbase/program/0\tswitch1\t0100000000010000\t0100000000010000\tprimary\t"
        "base\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
        "snapshot\tdump-1\tbase/program/1\tswitch1\t0100000000010000\t0100000000010001\tauxiliary\t"
        "base\t0\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
        "snapshot\tdump-2\tdlc/0100000000011001\tswitch1\t0100000000010000\t-\tnone\tdlc\t0\t"
        "complete\tmaterialized-v1\tnone\n"
        "snapshot\tdump-3\tupdates/65536/program/0\tswitch1\t0100000000010000\t0100000000010000\t"
        "primary\tupdate\t65536\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
        "addon\tdump-2\t0100000000011001\n"
        "dependency\tdump-2\trequires\tdump-3\n"
        "data-view\tdump-2\tlegal\n"
        "data-view\tdump-2\tmeta\n"
        "dependency\tdump-3\trequired-base\tdump-0\n";
    // Two links are worth checking after a change. The update depends on dump-0 and not on dump-1,
    // because dump-0 has the same Program ID. The add-on has no Program, so its snapshot shows
    // "-", "none" and "none" in the Program ID, kind and profile columns.
    EXPECT_EQ(text, expected);

    // A base of a higher version than the update leaves it standalone.
    Dump later;
    // Version 131072 is above the update's 65536, so this base cannot be the one that the update
    // applies to. The update is then listed as standalone and gets no dependency record.
    later.cnmt("base/meta/app.cnmt", fixture::kMetaApplication, kApp, 131072, {0});
    later.program("base/program/0", kApp);
    later.cnmt("updates/65536/meta/u.cnmt", fixture::kMetaPatch, kApp | 0x800, 65536);
    later.program("updates/65536/program/0", kApp);
    const std::string standalone = later.text();
    EXPECT_NE(standalone.find("\tstandalone-update\t65536\t"), std::string::npos) << standalone;
    EXPECT_EQ(standalone.find("required-base"), std::string::npos) << standalone;

    // A required application version that no selected Program has.
    Dump absent;
    two_program_base(absent);
    // The same add-on as above but without the update: the Programs present have version 0, and
    // nothing satisfies the required 65536.
    absent.cnmt("dlc/0100000000011001/meta/a.cnmt", fixture::kMetaAddOnContent, 0x0100000000011001,
                0, {}, 65536);
    absent.dlc("dlc/0100000000011001");
    EXPECT_EQ(failure(absent.import()), "DLC requires an absent application version");
}

TEST(DumpImport, ControlRecords) {
    Dump dump;
    two_program_base(dump);
    fixture::NacpSpec nacp;
    // No publisher is set, and the expected records have no publisher line: an empty text gives no
    // record.
    nacp.names[0] = "Game Title";
    nacp.display_version = "1.2.3";
    dump.write("base/program/0/control/control.nacp", fixture::build_nacp(nacp));
    // Japanese is written first, yet AmericanEnglish is expected first, so the order of the icon
    // records does not depend on the order of creation.
    dump.write_text("base/program/0/control/icon_Japanese.dat", "jp");
    dump.write_text("base/program/0/control/icon_AmericanEnglish.dat", "us");
    const std::string text = dump.text();
    // Takes everything from the first control record to the end of the manifest, so an unexpected
    // extra record would fail the comparison too. The data-view record for "control" comes earlier
    // in the text and is checked on its own.
    const std::string records = text.substr(text.find("nacp\t"));
    EXPECT_EQ(records,
              "nacp\tdump-0\tbase/program/0/control/control.nacp\n"
              "title\tdump-0\tGame Title\n"
              "display-version\tdump-0\t1.2.3\n"
              "icon\tdump-0\tAmericanEnglish\tbase/program/0/control/icon_AmericanEnglish.dat\n"
              "icon\tdump-0\tJapanese\tbase/program/0/control/icon_Japanese.dat\n");
    EXPECT_NE(text.find("data-view\tdump-0\tcontrol\n"), std::string::npos);

    // One byte short of the 0x4000 bytes of a NACP. A wrong size fails the whole import, unlike an
    // unusable text, which is merely left out.
    dump.write("base/program/0/control/control.nacp", Bytes(0x3FFF, 0));
    EXPECT_EQ(failure(dump.import()), "extracted NACP has invalid size");
}

TEST(DumpImport, PackageTextsThatNoRecordCanHoldAreLeftOut) {
    // A line feed would start a record of its own, a tab split the record; such
    // a text stays out of the manifest and the review says so.
    struct Case {
        const char* name;
        std::string title, publisher, version;
        const char* records;
        const char* note;
    };
    // The nacp record is expected in every case: one unusable text drops its own record and leaves
    // the file reference and the other texts in place.
    const std::string no_record = "nacp\tdump-0\tbase/program/0/control/control.nacp\n";
    // Written unchanged, the first title would end its record at the line feed and continue as a
    // "content" record with an ID of its own for dump-0.
    const Case cases[] = {
        {"line feed in the title", "Game\ncontent\tdump-0\t00000000000000000000000000000001",
         "Maker", "1.0", "publisher\tdump-0\tMaker\ndisplay-version\tdump-0\t1.0\n", "title"},
        {"tab in the publisher", "Game", "Ma\tker", "1.0",
         "title\tdump-0\tGame\ndisplay-version\tdump-0\t1.0\n", "publisher"},
        {"DEL in the display version", "Game", "Maker", "1.0\x7f",
         "title\tdump-0\tGame\npublisher\tdump-0\tMaker\n", "display-version"},
    };
    for (const Case& c : cases) {
        Dump dump;
        two_program_base(dump);
        fixture::NacpSpec nacp;
        nacp.names[0] = c.title;
        nacp.publishers[0] = c.publisher;
        nacp.display_version = c.version;
        dump.write("base/program/0/control/control.nacp", fixture::build_nacp(nacp));
        auto got = dump.import();
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        ASSERT_TRUE(*got) << c.name;
        const DumpImport& result = **got;
        const std::string& text = result.manifest.text;
        EXPECT_EQ(text.substr(text.find("nacp\t")), no_record + c.records) << c.name;
        // Confirms on the parsed side that no content ID came in through the title.
        for (const SnapshotDeclaration& d : result.manifest.declarations)
            EXPECT_FALSE(d.content_id) << c.name;
        // The review is the standard text followed by one note that names the field, the snapshot
        // and the source file.
        EXPECT_EQ(result.review,
                  std::string(kDumpReview) + "LEFT OUT: " + c.note +
                      " of dump-0 from base/program/0/control/control.nacp: it holds a control "
                      "character or exceeds 4096 bytes, which a manifest text cannot hold.\n")
            << c.name;
    }
}

TEST(DumpImport, MetadataFileBudget) {
    testing::SourceFolder folder;
    folder.write("exact", Bytes(kMaxDumpMetadataFile, 1));
    folder.write("over", Bytes(kMaxDumpMetadataFile + 1, 1));
    folder.make_directory("dir");
    PinnedRoot root = pin_source_root(folder.root()).value();
    // Running sum that is passed to every read below. It makes the budget apply to all metadata
    // together and not to each file alone.
    uint64_t total = 0;
    auto exact = reread_extracted_metadata(root, "exact", total, 4 * kMiB);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->size(), kMaxDumpMetadataFile);
    EXPECT_EQ(total, kMaxDumpMetadataFile);
    const WriterError budget = resource_limit_error("extracted metadata budget exceeded");
    auto over = reread_extracted_metadata(root, "over", total, 4 * kMiB);
    EXPECT_EQ(failure(over), budget.message);
    // The sum already stands at kMaxDumpMetadataFile, so this budget leaves 10 bytes. The file
    // that was accepted before is now refused because of what was read earlier.
    auto spent = reread_extracted_metadata(root, "exact", total, kMaxDumpMetadataFile + 10);
    EXPECT_EQ(failure(spent), budget.message);
    auto dir = reread_extracted_metadata(root, "dir", total, 4 * kMiB);
    EXPECT_EQ(failure(dir), budget.message);
    // Neither of the two oversized reads nor the directory was charged: a refused read leaves the
    // sum as it was.
    EXPECT_EQ(total, kMaxDumpMetadataFile);
}

}  // namespace
}  // namespace ordwick
