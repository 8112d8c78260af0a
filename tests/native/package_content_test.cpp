// The package content analysis of units and content metas: entry limits, unit
// forms, NCZ and not-decrypted packages, same-name folding across partitions,
// CNMT reading, record resolution and the package's disposition.
#include <gtest/gtest.h>

#include "content_analysis_util.h"
#include "native/package_content.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::analyse_dnsp;
using test::IssueText;
using test::scan_limits;
using test::texts_of;
using test::unit_of;

// Builds small synthetic packages from fixture specs, runs the content analysis on them and
// compares the resulting package with the expected units, metas, issues and disposition. Issues
// are compared as (severity, code, message) triples in order through texts_of, so a changed
// wording or a changed order of reports fails a test. Unit names are derived from content IDs, and
// expected messages are therefore put together from the built units instead of being written out.
// In a built application set the units come in the order Program, Control, Meta, and many expected
// unit indices rest on that.
const IssueText kNoMeta{2, 10, "package has no usable content meta"};

// Each pair of hex digits gives one byte, so "00", "11", "22" become 0x00, 0x11, 0x22. The name
// must be exactly 32 digits followed by one accepted suffix.
TEST(ContentIdFromName, Forms) {
    const std::string hex = "00112233445566778899aabbccddeeff";
    const std::array<uint8_t, 16> id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    for (const char* suffix : {".nca", ".cnmt.nca", ".ncz", ".cnmt.ncz"})
        EXPECT_EQ(id, content_id_from_name(hex + suffix)) << suffix;
    // Digits may be in upper case and give the same ID, while the suffix may not: ".NCA" is among
    // the refused names below.
    EXPECT_EQ(id, content_id_from_name("00112233445566778899AABBCCDDEEFF.nca"));
    // The refused names have no suffix, an upper-case, extended or foreign suffix, 33 digits, 31
    // digits or a letter that is no hex digit. The last one has 30 digits and a two-byte UTF-8
    // character, which makes 32 bytes before the suffix, so a check of the length alone would let
    // it through.
    for (const std::string& name : std::vector<std::string>{
             hex, hex + ".NCA", hex + ".nca.bak", hex + ".tik", "0" + hex + ".nca",
             hex.substr(1) + ".nca", std::string("g0112233445566778899aabbccddeeff.nca"),
             hex.substr(0, 30) + "\xC3\xA9.nca"})
        EXPECT_FALSE(content_id_from_name(name)) << name;
}

TEST(PackageContent, EntryCountLimit) {
    // The limit is inclusive: 4096 entries pass and one more is refused.
    for (size_t count : {size_t{4096}, size_t{4097}}) {
        SourceWindow window = memory_window(Bytes(0x100, 0));
        SourcePackage package;
        // All entries cover the same 0x10 bytes at offset 0. Only their number matters here, so
        // the window can stay tiny.
        std::vector<PackageEntry> entries(count);
        for (size_t i = 0; i < count; ++i)
            entries[i].entry = {"e" + std::to_string(i), 0, 0x10};
        auto done = analyse_package_content(window, package, scan_limits(), std::move(entries));
        if (count == 4096) {
            ASSERT_TRUE(done.has_value());
            EXPECT_EQ(4096u, package.units.size());
            // None of the 4096 entries raises an issue of its own. Only the closing note on the
            // absent content meta remains.
            EXPECT_EQ(std::vector<IssueText>{kNoMeta}, texts_of(package.issues));
        } else {
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(ParseErrorKind::ResourceLimit, done.error().kind);
            EXPECT_EQ("native file count exceeds configured limit", done.error().message);
            // A refusal must leave the package without units, so a caller never sees a partly
            // filled list.
            EXPECT_TRUE(package.units.empty());
        }
        // Holds for both counts: entries of 0x10 bytes are too short for an NCA header and are
        // classed by size, without a read.
        EXPECT_EQ(0u, window.bytes_read);
    }
}

TEST(PackageContent, UnitForms) {
    // One byte short of the 0xC00 bytes an NCA header takes, so the marker put at 0x200 must not
    // be enough to make it an NCA.
    Bytes small(0xBFF, 0);
    std::memcpy(small.data() + 0x200, "DNCA", 4);
    Bytes nca = build_nca(test::program_nca_spec());
    Bytes other = pattern_bytes(0x1000, 4);
    // The names work against the contents on purpose: "small.nca" holds no full header, while
    // "unnamed.bin" is a complete NCA. The form has to come from the bytes.
    SourcePackage package = analyse_dnsp(
        {{"small.nca", small}, {"unnamed.bin", nca}, {"ticket.tik", other}, {"cert.cert", small}});
    ASSERT_EQ(4u, package.units.size());
    EXPECT_EQ(UnitForm::Other, package.units[0].form);
    EXPECT_FALSE(package.units[0].header);
    EXPECT_EQ(UnitForm::Nca, package.units[1].form);
    ASSERT_TRUE(package.units[1].header);
    EXPECT_EQ(NcaContentType::Program, package.units[1].header->content_type);
    EXPECT_EQ("DNCA", package.units[1].header->marker);
    EXPECT_EQ(UnitForm::Other, package.units[2].form);
    EXPECT_EQ(UnitForm::Other, package.units[3].form);
    // Only the unit recognised as an NCA is reported as unreferenced. The three units of form
    // Other raise nothing, even the one named .nca.
    EXPECT_EQ(
        (std::vector<IssueText>{{1, 15, "unnamed.bin is not referenced by any CNMT"}, kNoMeta}),
        texts_of(package.issues));
    // Without a usable content meta the package is rejected, but its kind still tells which
    // container it was.
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
    EXPECT_EQ(SourceKind::Dnsp, package.kind);
}

TEST(PackageContent, NczUnitsMakeACompressedPackage) {
    NcaSpec spec = test::program_nca_spec();
    // The marker goes into the contents while the file names keep .nca, so the expected form Ncz
    // cannot come from the suffix.
    spec.ncz_marker = true;
    Bytes ncz = build_nca(spec);
    // Another program ID makes the second NCZ unit differ in its bytes from the first.
    spec.program_id += 1;
    Bytes ncz2 = build_nca(spec);
    SourcePackage package = analyse_dnsp(
        {{"a.nca", ncz}, {"b.nca", ncz2}, {"c.nca", build_nca(test::program_nca_spec())}});
    EXPECT_EQ(SourceKind::CompressedPackage, package.kind);
    EXPECT_EQ(SourceDisposition::Unsupported, package.disposition);
    // One summary issue with the count stands for the whole package. The plain NCA c.nca is not
    // reported as unreferenced, and the note on a missing content meta is absent too.
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 3, "2 NCZ-compressed units; decompression is not implemented"}}),
              texts_of(package.issues));
    EXPECT_TRUE(package.content_metas.empty());
    EXPECT_EQ(UnitForm::Ncz, package.units[0].form);
    // The plain unit keeps its own form although the package as a whole counts as compressed.
    EXPECT_EQ(UnitForm::Nca, package.units[2].form);
}

TEST(PackageContent, NotDecryptedUnitsMakeAnEncryptedPackage) {
    NcaSpec spec = test::program_nca_spec();
    // Replaces the marker of a decrypted unit, seen as "DNCA" in UnitForms, so the header parser
    // refuses the unit.
    spec.marker = "NCA3";
    Bytes encrypted = build_nca(spec);
    SourceWindow window = memory_window(encrypted);
    // The expected reason is taken from the parser itself. The test thus checks that the message
    // is passed on behind the unit name, and does not pin its wording.
    const std::string reason = test::refusal(parse_nca_header(window, 0, encrypted.size())).message;
    ASSERT_FALSE(reason.empty());
    // The .ncz name must not turn this into a compressed package, since the contents carry no NCZ
    // marker.
    for (const char* name : {"x.nca", "x.ncz"}) {
        SCOPED_TRACE(name);
        SourcePackage package = analyse_dnsp({{name, encrypted}});
        EXPECT_EQ(SourceKind::EncryptedPackage, package.kind);
        EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
        EXPECT_EQ((std::vector<IssueText>{{2, 1, std::string(name) + ": " + reason}}),
                  texts_of(package.issues));
        EXPECT_TRUE(package.content_metas.empty());
    }
    NcaSpec section = test::program_nca_spec();
    // Here the marker is the normal one and a section entry declares encryption instead. The
    // result is the same package kind, but the issue has code 2 where the wrong marker gives code
    // 1.
    section.sections[0].encryption_type = 3;
    Bytes still = build_nca(section);
    SourceWindow still_window = memory_window(still);
    auto outcome = test::refusal(parse_nca_header(still_window, 0, still.size()));
    // Makes sure the fixture hits the section refusal. With another refusal, the message
    // comparison below would test the wrong case.
    ASSERT_EQ("EncryptedSection", outcome.kind);
    SourcePackage package = analyse_dnsp({{"s.nca", still}});
    EXPECT_EQ(SourceKind::EncryptedPackage, package.kind);
    EXPECT_EQ((std::vector<IssueText>{{2, 2, "s.nca: " + outcome.message}}),
              texts_of(package.issues));
}

TEST(PackageContent, BaseApplicationInFull) {
    // The plain, faultless title that many tests below vary by one fault. What is expected here is
    // the baseline for them.
    ContentSet set = build_content_set(base_title());
    SourcePackage package = analyse_dnsp(set.files());
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    EXPECT_TRUE(package.issues.empty());
    ASSERT_EQ(1u, package.content_metas.size());
    const ContentMeta& meta = package.content_metas[0];
    EXPECT_TRUE(meta.plannable);
    EXPECT_EQ(0x0100000000010000u, meta.title_id);
    // The patch ID of this application is its title ID plus 0x800: 0x0100000000010000 becomes
    // 0x0100000000010800.
    EXPECT_EQ(0x0100000000010800u, meta.patch_id);
    EXPECT_EQ(2u, meta.meta_unit);
    EXPECT_EQ(set.units[2].content_id, meta.meta_content_id);
    // The Meta unit comes first, then the units of the records in record order. The values are
    // indices into package.units: Meta is 2, Program 0 and Control 1.
    EXPECT_EQ((std::vector<uint64_t>{2, 0, 1}), meta.units);
    EXPECT_EQ(std::vector<uint64_t>{0x0100000000010000}, meta.program_ids);
    ASSERT_EQ(1u, meta.programs.size());
    const NativeProgram& program = meta.programs[0];
    EXPECT_EQ(set.units[0].content_id, program.content_id);
    EXPECT_EQ(NsoSpec::nonzero_build_id(), program.build_id);
    // The only program has the title ID itself as its program ID, so its build ID is also the
    // primary one.
    EXPECT_EQ(program.build_id, meta.primary_build_id);
    EXPECT_FALSE(program.sparse_base);
    EXPECT_FALSE(meta.has_patch_section);
    ASSERT_EQ(1u, meta.controls.size());
    EXPECT_EQ(0x0100000000010000u, meta.controls[0].program_id);
    ASSERT_TRUE(meta.display_control);
    // The display control repeats the information of the control that belongs to the title's own
    // program ID.
    EXPECT_EQ(*meta.controls[0].info, *meta.display_control);
    EXPECT_EQ("1.0.0", meta.display_control->display_version.value_or(""));
    // Sections are hashed only under strict limits, so a plain scan has to say that no check was
    // asked for, not that one passed.
    EXPECT_EQ(SectionCheck::not_requested(), meta.section_check);
    for (const NativeUnit& unit : package.units) {
        EXPECT_EQ(UnitForm::Nca, unit.form);
        EXPECT_TRUE(unit.content_id);
    }
}

TEST(PackageContent, SameNameUnitsAcrossPartitions) {
    ContentSet set = build_content_set(base_title());
    const ContentUnit& program = unit_of(set, NcaContentType::Program);
    // Identical copies: the one in "secure" is used, the other raises nothing.
    Bytes same = build_dxci({{"normal", {{program.name, program.data}}}, {"secure", set.files()}});
    // This test needs a real file, because analyse_source_package takes a path. The folder and its
    // files vanish when the test ends.
    test::PackageFolder folder;
    SourcePackage package = analyse_source_package(folder.write("same.xci", same), scan_limits());
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
    // The streamed text is evaluated only when the expectation fails, and then the list has an
    // element, so front() is never called on an empty list.
    EXPECT_TRUE(package.issues.empty()) << texts_of(package.issues).front();
    ASSERT_EQ(1u, package.content_metas.size());
    // Units are numbered across partitions in order. The copy in "normal" is 0 and the files of
    // "secure" start at 1, so the Program record, second in the list after the Meta unit, must
    // point to 1.
    EXPECT_EQ(1u, package.content_metas[0].units[1]);
    EXPECT_EQ("secure", package.units[1].partition.value_or(""));

    // Different bytes of one size, or another size: both stay, and neither is
    // taken for the record.
    Bytes changed = program.data;
    // Flips one bit in the last byte. Size and header stay as they were, so only a comparison of
    // the contents can tell the copies apart.
    changed.back() ^= 1;
    Bytes longer = program.data;
    // The 0x200 added bytes make the entry larger than the unit it holds, which the header parser
    // refuses. Its message is fetched below for the expected issue.
    longer.resize(longer.size() + 0x200, 0);
    const IssueText multiple{
        2, 14, program.name + ": multiple units with this content ID across partitions"};
    const IssueText unused{1, 15, program.name + " is not referenced by any CNMT"};
    SourceWindow longer_window = memory_window(longer);
    const std::string size_error =
        test::refusal(parse_nca_header(longer_window, 0, longer.size())).message;
    struct Case {
        Bytes copy;
        std::vector<IssueText> issues;
    };
    // In the first case both copies are readable units, and since neither is used, both are
    // reported as unreferenced. In the second case the longer copy is reported for its parse error
    // instead, which leaves a single unreferenced note for the copy in "secure".
    const std::vector<Case> cases = {
        {changed, {multiple, unused, unused}},
        {longer, {{2, 10, program.name + ": " + size_error}, multiple, unused}},
    };
    for (const Case& c : cases) {
        Bytes dxci = build_dxci({{"normal", {{program.name, c.copy}}}, {"secure", set.files()}});
        SourcePackage differs =
            analyse_source_package(folder.write("differs.xci", dxci), scan_limits());
        ASSERT_EQ(1u, differs.content_metas.size());
        EXPECT_FALSE(differs.content_metas[0].plannable);
        EXPECT_EQ(SourceDisposition::Unsupported, differs.disposition);
        EXPECT_EQ(c.issues, texts_of(differs.issues));
        for (const ScanIssue& issue : differs.issues) {
            // Only the issue with code 14 arises while a record of a title is resolved, so it
            // alone carries a title ID. The others concern a unit and name no title.
            EXPECT_EQ(issue.code == 14, issue.title_id.has_value());
            EXPECT_FALSE(issue.package);
        }
    }
}

TEST(PackageContent, UppercaseUnitNamesAreMissing) {
    TitleSpec spec = base_title();
    // Changes the unit names only; the records in the CNMT still refer to the same content IDs.
    spec.faults.uppercase_unit_names = true;
    ContentSet set = build_content_set(spec);
    SourcePackage package = analyse_dnsp(set.files());
    ASSERT_EQ(1u, package.content_metas.size());
    EXPECT_FALSE(package.content_metas[0].plannable);
    // The ID is known for the unit, yet the records below do not find it. A matching content ID
    // alone is not enough to resolve a record; the name has to be in lower case as well.
    EXPECT_EQ(set.units[0].content_id, package.units[0].content_id);
    const std::string program = to_hex(set.units[0].content_id) + ".nca";
    const std::string control = to_hex(set.units[1].content_id) + ".nca";
    // Every lost match shows up twice: once as a missing record with the lower-case name that was
    // sought, and once as an unreferenced unit with the name it really has.
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 13, "Program content " + program + " listed by CNMT is missing"},
                  {2, 13, "Control content " + control + " listed by CNMT is missing"},
                  {1, 15, set.units[0].name + " is not referenced by any CNMT"},
                  {1, 15, set.units[1].name + " is not referenced by any CNMT"}}),
              texts_of(package.issues));
    EXPECT_EQ(SourceDisposition::Unsupported, package.disposition);
}

TEST(PackageContent, MetaNcaWithTwoCnmtFiles) {
    TitleSpec spec = base_title();
    // With two CNMT files in one Meta unit there is no telling which one counts, so the unit is
    // refused as a whole and yields no content meta.
    spec.faults.two_cnmt_files = true;
    ContentSet set = build_content_set(spec);
    SourcePackage package = analyse_dnsp(set.files());
    EXPECT_TRUE(package.content_metas.empty());
    // The refused Meta unit is not also called unreferenced. Program and Control are, because no
    // records exist that could name them, and the note on the missing meta closes the list.
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 10, set.units[2].name + ": Meta NCA contains more than one .cnmt"},
                  {1, 15, set.units[0].name + " is not referenced by any CNMT"},
                  {1, 15, set.units[1].name + " is not referenced by any CNMT"},
                  kNoMeta}),
              texts_of(package.issues));
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
}

TEST(PackageContent, PlatformsAndMetaTypes) {
    struct Case {
        uint8_t platform;
        uint8_t meta_type;
        IssueText issue;
    };
    // The first two cases vary the platform byte and the last two the meta type. An unknown type
    // is shown by its decimal value, so 0x90 appears as Other(144).
    const std::vector<Case> cases = {
        {1,
         kMetaApplication,
         {2, 6,
          "CNMT platform is Ounce (Switch 2); Switch 2 association rules are not verified, so "
          "this content is reported but not planned"}},
        {7, kMetaApplication, {2, 7, "CNMT platform byte 7 is undocumented"}},
        {0, kMetaDelta, {1, 8, "content meta type Delta is not imported"}},
        {0, 0x90, {1, 8, "content meta type Other(144) is not imported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.issue.message);
        TitleSpec spec = base_title();
        spec.platform = c.platform;
        spec.meta_type = c.meta_type;
        SourcePackage package = analyse_dnsp(build_content_set(spec).files());
        ASSERT_EQ(1u, package.content_metas.size());
        const ContentMeta& meta = package.content_metas[0];
        // Planning is blocked even where the issue has only severity 1, as with both meta types.
        // Severity alone therefore does not tell whether a meta can be planned.
        EXPECT_FALSE(meta.plannable);
        EXPECT_EQ(1u, meta.programs.size());  // analysed in full
        EXPECT_EQ(1u, meta.controls.size());
        EXPECT_EQ(std::vector<IssueText>{c.issue}, texts_of(package.issues));
        EXPECT_EQ(SourceDisposition::Unsupported, package.disposition);
    }
}

TEST(PackageContent, RecordTypesAgainstUnitTypes) {
    // A Data record whose unit is a PublicData NCA agrees.
    ContentSet dlc = build_content_set(dlc_title());
    for (ContentUnit& unit : dlc.units) {
        // Overwrites the content type byte in the finished NCA. The unit keeps its name and
        // content ID, so the record of type Data still finds it.
        if (unit.type == NcaContentType::Data)
            unit.data[0x205] = static_cast<uint8_t>(NcaContentType::PublicData);
    }
    SourcePackage agrees = analyse_dnsp(dlc.files());
    EXPECT_TRUE(agrees.issues.empty()) << texts_of(agrees.issues).front();
    EXPECT_EQ(SourceDisposition::Supported, agrees.disposition);

    // A Control unit named by an HtmlDocument record disagrees.
    TitleSpec spec = base_title();
    spec.faults.record_type_mismatch = true;
    ContentSet set = build_content_set(spec);
    const ContentUnit& control = unit_of(set, NcaContentType::Control);
    SourcePackage package = analyse_dnsp(set.files());
    // Both sides of the message show the same size, which proves that the type alone caused the
    // refusal.
    const std::string size = std::to_string(control.data.size());
    EXPECT_EQ((std::vector<IssueText>{{2, 14,
                                       control.name + ": CNMT HtmlDocument of " + size +
                                           " bytes, unit is Control of " + size + " bytes"}}),
              texts_of(package.issues));
    EXPECT_FALSE(package.content_metas[0].plannable);
    EXPECT_TRUE(package.content_metas[0].controls.empty());
    // The refused Control unit is left out of the unit list, so only Meta (2) and Program (0)
    // remain. It is not reported as unreferenced either, since a record did name it.
    EXPECT_EQ((std::vector<uint64_t>{2, 0}), package.content_metas[0].units);
}

TEST(PackageContent, RecordsOfAHandMadeCnmt) {
    ContentSet set = build_content_set(base_title());
    const ContentUnit& program = unit_of(set, NcaContentType::Program);
    const ContentUnit& control = unit_of(set, NcaContentType::Control);
    CnmtSpec cnmt = set.cnmt;
    // The second Control record names the same unit with the same offset. It is kept as a second
    // control but raises the ambiguity issue.
    cnmt.records = {test::record_of(program, 1), test::record_of(control, 3),
                    test::record_of(control, 3)};
    CnmtRecord delta;
    delta.content_id[0] = 0xD0;
    delta.size = 0x1000;
    delta.type = 6;
    // Copying the delta record keeps its size. A different first ID byte gives the copy a name of
    // its own, which no file in the package has.
    CnmtRecord legal = delta;
    legal.content_id[0] = 0x1E;
    legal.type = 5;
    CnmtRecord meta_record = delta;
    meta_record.type = 0;  // Meta records are passed over
    CnmtRecord small = delta;
    // The ID comes from bytes unrelated to the 0x20 zero bytes stored under its name. The record
    // finds the file, so the issue is code 10 for an invalid unit and not code 13 for a missing
    // one.
    small.content_id = content_id_of(pattern_bytes(1, 1));
    small.type = 2;
    cnmt.records.push_back(delta);
    cnmt.records.push_back(legal);
    cnmt.records.push_back(meta_record);
    cnmt.records.push_back(small);
    NamedFile meta = test::meta_unit_of(cnmt);
    const std::string small_name = to_hex(small.content_id) + ".nca";
    SourcePackage package = analyse_dnsp({{program.name, program.data},
                                          {control.name, control.data},
                                          {small_name, Bytes(0x20, 0)},
                                          meta});
    ASSERT_EQ(1u, package.content_metas.size());
    const ContentMeta& m = package.content_metas[0];
    EXPECT_FALSE(m.plannable);
    EXPECT_EQ(2u, m.controls.size());
    // A unit named by two records is listed once. The invalid unit at index 2 is left out, and the
    // Meta unit, passed last, has index 3 and still leads the list.
    EXPECT_EQ((std::vector<uint64_t>{3, 0, 1}), m.units);
    const std::string delta_name = to_hex(delta.content_id) + ".nca";
    // The issues follow the order of the records that raise them. An absent delta fragment has
    // severity 0, while the equally absent LegalInformation unit has severity 2.
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 14, "ambiguous Control NCA Program/offset association"},
                  {0, 13, "delta fragment " + delta_name + " absent (not needed to load)"},
                  {2, 13,
                   "LegalInformation content " + to_hex(legal.content_id) +
                       ".nca listed by CNMT is missing"},
                  {2, 10, small_name + " referenced by CNMT is not a valid DNCA unit"}}),
              texts_of(package.issues));
    // Each of these issues arises from the records of one CNMT, so each must carry the title ID of
    // that CNMT.
    for (const ScanIssue& issue : package.issues)
        EXPECT_EQ(0x0100000000010000u, issue.title_id);
}

// A CNMT that names one Program and one Control unit again and again still
// yields one Program and one Control per record, but each unit is read, parsed
// and hashed once: the bytes read equal those of a CNMT of the same size whose
// other records name nothing.
TEST(PackageContent, RepeatedRecordsReadTheirUnitOnce) {
    ContentSet set = build_content_set(base_title());
    const ContentUnit& program = unit_of(set, NcaContentType::Program);
    const ContentUnit& control = unit_of(set, NcaContentType::Control);
    // Both CNMTs end up with 80 records: 40 pairs in the repeated one, and 2 real records plus 39
    // pairs of absent ones in the padded one. Equal record counts keep the CNMT sizes equal, which
    // the comparison of bytes read depends on.
    constexpr size_t kRepeats = 40;
    CnmtSpec repeated = set.cnmt;
    CnmtSpec padded = set.cnmt;
    repeated.records.clear();
    padded.records = {test::record_of(program, 1), test::record_of(control, 3)};
    for (size_t i = 0; i < kRepeats; ++i) {
        repeated.records.push_back(test::record_of(program, 1));
        repeated.records.push_back(test::record_of(control, 3));
        // The first pass adds no padding, because the padded CNMT already holds one Program and
        // one Control record.
        if (i > 0) {
            for (uint8_t k = 0; k < 2; ++k) {
                CnmtRecord absent;
                absent.content_id[0] = 0xD0;
                // The loop index and k together give every absent record its own ID, so the padded
                // CNMT repeats nothing.
                absent.content_id[1] = static_cast<uint8_t>(i);
                absent.content_id[2] = k;
                absent.size = 0x1000;
                absent.type = 6;  // a delta fragment, missing without consequence
                padded.records.push_back(absent);
            }
        }
    }
    // The strict run also covers the hashing of sections, where a unit checked once per record
    // would show up in the bytes read.
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict);
        const InventoryLimits limits = default_inventory_limits(strict);
        auto analyse = [&](const CnmtSpec& cnmt) {
            return analyse_dnsp({{program.name, program.data},
                                 {control.name, control.data},
                                 test::meta_unit_of(cnmt)},
                                limits);
        };
        SourcePackage many = analyse(repeated);
        SourcePackage once = analyse(padded);
        ASSERT_EQ(1u, many.content_metas.size());
        const ContentMeta& m = many.content_metas[0];
        EXPECT_EQ(kRepeats, m.programs.size());
        EXPECT_EQ(kRepeats, m.controls.size());
        for (const NativeProgram& p : m.programs)
            EXPECT_EQ(m.programs[0], p);
        // Every record holds the one reading of the unit, not a copy of it.
        for (const NativeControl& c : m.controls) {
            EXPECT_EQ(m.controls[0], c);
            // Equality of the contents would also hold for copies. Comparing the pointers shows
            // that all controls share one object.
            EXPECT_EQ(m.controls[0].info.get(), c.info.get());
        }
        // The first Control record is no conflict; each of the other 39 is one. The strings and
        // codes are matched as a whole issue, including the title ID.
        EXPECT_EQ(kRepeats - 1,
                  static_cast<size_t>(std::count(
                      many.issues.begin(), many.issues.end(),
                      ScanIssue{std::nullopt, m.title_id,
                                "ambiguous Control NCA Program/offset association", 2, 14})));
        EXPECT_EQ(once.content_metas[0].section_check, m.section_check);
        // This is the proof that the unit was read once: 40 records for each unit cost no more
        // bytes than one.
        EXPECT_EQ(once.bytes_read, many.bytes_read);
    }
}

TEST(PackageContent, MetaProgramIdAndRecordSizeNotes) {
    TitleSpec spec = update_title();
    spec.faults.record_size_mismatch = true;
    ContentSet set = build_content_set(spec);
    // The Meta unit is the last one in a content set.
    ContentUnit& meta = set.units.back();
    // Overwrites the program ID in the header of the finished Meta NCA, while the CNMT inside
    // keeps the title ID ending in 10800. The two then disagree, as the first expected note says.
    store_u64le(meta.data.data() + 0x210, 0x0100000000099000);
    const ContentUnit& program = unit_of(set, NcaContentType::Program);
    SourcePackage package = analyse_dnsp(set.files());
    const std::string size = std::to_string(program.data.size());
    // The record size fault makes the CNMT list 0x200 bytes more than the unit has. Both issues
    // have severity 1.
    EXPECT_EQ((std::vector<IssueText>{
                  {1, 14,
                   "Meta NCA program ID 0100000000099000 differs from CNMT title ID "
                   "0100000000010800"},
                  {1, 14,
                   program.name + ": CNMT lists " + std::to_string(program.data.size() + 0x200) +
                       " bytes, DNCA unit is " + size +
                       " bytes; the source tool rewrote this unit, so CNMT size and hash cannot "
                       "authenticate it"}}),
              texts_of(package.issues));
    // Neither note blocks planning, and an update is never tested for a sparse base.
    ASSERT_EQ(1u, package.content_metas.size());
    EXPECT_TRUE(package.content_metas[0].plannable);
    EXPECT_FALSE(package.content_metas[0].programs[0].sparse_base);
    EXPECT_TRUE(package.content_metas[0].programs[0].build_id);
}

TEST(PackageContent, ExefsChecksOfThePrimaryProgram) {
    TitleSpec no_main = base_title();
    // An ExeFS without main is accepted: no issue is raised and the meta can be planned, but there
    // is no build ID for the program or for the meta.
    no_main.program->with_main = false;
    SourcePackage without = analyse_dnsp(build_content_set(no_main).files());
    EXPECT_TRUE(without.issues.empty());
    ASSERT_EQ(1u, without.content_metas.size());
    EXPECT_FALSE(without.content_metas[0].programs[0].build_id);
    EXPECT_FALSE(without.content_metas[0].primary_build_id);
    EXPECT_TRUE(without.content_metas[0].plannable);

    TitleSpec not_nso = base_title();
    // Here main exists but is not a valid module. Unlike a missing main, this raises an issue and
    // blocks planning.
    not_nso.program->main_is_nso = false;
    ContentSet set = build_content_set(not_nso);
    SourcePackage refused = analyse_dnsp(set.files());
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 10, set.units[0].name + " ExeFS: ExeFS main is not an NSO0 module"}}),
              texts_of(refused.issues));
    EXPECT_FALSE(refused.content_metas[0].plannable);
    EXPECT_FALSE(refused.content_metas[0].programs[0].build_id);
}

TEST(PackageContent, SparseBasePrograms) {
    TitleSpec detected = base_title();
    detected.faults.sparse_fake_table = true;
    // Combined with strict limits below, this shows that a sparse base whose record size is also
    // off does not end in a failed section check.
    detected.faults.record_size_mismatch = true;
    ContentSet set = build_content_set(detected);
    SourcePackage package = analyse_dnsp(set.files(), default_inventory_limits(true));
    ASSERT_EQ(1u, package.content_metas.size());
    const ContentMeta& meta = package.content_metas[0];
    const NativeProgram& program = meta.programs[0];
    EXPECT_TRUE(program.sparse_base);
    // The sparse state was worked out from the unit here. The title further down carries the mark
    // in its data instead and leaves this flag false, though sparse_base is true for both.
    EXPECT_TRUE(program.sparse_detected);
    EXPECT_FALSE(program.build_id);
    const std::string sparse =
        set.units[0].name + ": the base executable is sparse; it runs only with its update";
    std::vector<IssueText> issues = texts_of(package.issues);
    // Counted instead of comparing the full list, because the record size fault can bring a note
    // of its own. Exactly one sparse note is required.
    EXPECT_EQ(1, std::count(issues.begin(), issues.end(), IssueText{1, 22, sparse}));
    EXPECT_NE(SectionCheck::Kind::Failed, meta.section_check.kind) << meta.section_check.message;
    // A sparse base is only noted. It runs with its update, so it must stay available for
    // planning.
    EXPECT_TRUE(meta.plannable);

    TitleSpec marked = base_title();
    marked.faults.sparse_dspf = true;
    ContentSet dspf = build_content_set(marked);
    SourcePackage marked_package = analyse_dnsp(dspf.files());
    EXPECT_EQ((std::vector<IssueText>{
                  {1, 22,
                   dspf.units[0].name +
                       ": the base executable is sparse; it runs only with its update"}}),
              texts_of(marked_package.issues));
    EXPECT_TRUE(marked_package.content_metas[0].programs[0].sparse_base);
    EXPECT_FALSE(marked_package.content_metas[0].programs[0].sparse_detected);
}

TEST(PackageContent, StrictVerification) {
    ContentSet clean = build_content_set(base_title());
    SourcePackage verified = analyse_dnsp(clean.files(), default_inventory_limits(true));
    EXPECT_TRUE(verified.issues.empty());
    EXPECT_EQ(SectionCheck::Kind::Verified, verified.content_metas[0].section_check.kind);

    // Each round damages the hash table of one unit only: Meta, then Program, then Control. A
    // check that skipped one of the three would fail its round.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        TitleSpec spec = base_title();
        (which == 0   ? spec.faults.meta_hash
         : which == 1 ? spec.faults.program_hash
                      : spec.faults.control_hash) = HashFault::FlipTable;
        ContentSet set = build_content_set(spec);
        // The plain scan of the same damaged set must not notice anything, which shows that the
        // failure below comes from the strict hashing alone.
        SourcePackage scan = analyse_dnsp(set.files());
        ASSERT_EQ(1u, scan.content_metas.size());
        EXPECT_EQ(SectionCheck::not_requested(), scan.content_metas[0].section_check);
        EXPECT_TRUE(scan.issues.empty());
        SourcePackage strict = analyse_dnsp(set.files(), default_inventory_limits(true));
        ASSERT_EQ(1u, strict.content_metas.size());
        const SectionCheck& check = strict.content_metas[0].section_check;
        ASSERT_EQ(SectionCheck::Kind::Failed, check.kind);
        // The expected text is read from the check result, so this ties the issue to section_check
        // without fixing the wording.
        EXPECT_EQ((std::vector<IssueText>{{2, 20, check.message}}), texts_of(strict.issues));
        EXPECT_FALSE(strict.content_metas[0].plannable);
    }

    InventoryLimits small = default_inventory_limits(true);
    // Sections larger than 0x200 bytes are then left unhashed. That gives an issue of severity 1
    // and no failure, and the meta can still be planned.
    small.max_strict_section_bytes = 0x200;
    SourcePackage unhashed = analyse_dnsp(clean.files(), small);
    EXPECT_EQ((std::vector<IssueText>{
                  {1, 21, "a section exceeds max_strict_section_bytes and was not hashed"}}),
              texts_of(unhashed.issues));
    EXPECT_TRUE(unhashed.content_metas[0].plannable);
}

TEST(PackageContent, UnreferencedAndDuplicateUnits) {
    ContentSet set = build_content_set(base_title());
    ContentSet other = build_content_set(dlc_title());
    // A Data unit from another title, added without the Meta unit that names it.
    const ContentUnit& data = unit_of(other, NcaContentType::Data);
    std::vector<NamedFile> files = set.files();
    files.push_back({data.name, data.data});
    SourcePackage package = analyse_dnsp(files);
    EXPECT_EQ((std::vector<IssueText>{{1, 15, data.name + " is not referenced by any CNMT"}}),
              texts_of(package.issues));
    // A stray unit is reported but does not spoil the package, since the application's own records
    // are all resolved.
    EXPECT_EQ(SourceDisposition::Supported, package.disposition);
}

}  // namespace
}  // namespace ordwick

namespace ordwick {
namespace {

using namespace fixture;

// Wraps a finished NCA as a unit named after its own contents. The ID has to be computed before
// the bytes are moved into the unit.
ContentUnit unit_from(Bytes nca, NcaContentType type) {
    ContentUnit unit;
    unit.content_id = content_id_of(nca);
    unit.name = unit_name(unit.content_id, false);
    unit.data = std::move(nca);
    unit.type = type;
    return unit;
}

// Fills the whole build ID with one byte, so a test can tell by the value which program it came
// from. With bktr_section a second section marked as a patch follows the ExeFS.
ContentUnit program_unit(uint64_t program_id, uint8_t build_byte, bool bktr_section) {
    NsoSpec nso;
    nso.build_id.fill(build_byte);
    NcaSpec spec;
    spec.content_type = NcaContentType::Program;
    spec.program_id = program_id;
    spec.sections.push_back(partition_fs_section(build_partition({{"main", build_nso(nso)}})));
    if (bktr_section) {
        NcaSectionSpec patch = romfs_section(build_romfs({{"a.bin", pattern_bytes(0x40, 1)}}));
        patch.bktr = true;
        spec.sections.push_back(patch);
    }
    return unit_from(build_nca(spec), NcaContentType::Program);
}

// The name goes into the first title entry of the NACP, which lets a test see whose control was
// chosen.
ContentUnit control_unit(uint64_t program_id, const std::string& name) {
    NacpSpec nacp;
    nacp.names[0] = name;
    NcaSpec spec;
    spec.content_type = NcaContentType::Control;
    spec.program_id = program_id;
    spec.sections.push_back(romfs_section(build_romfs({{"control.nacp", build_nacp(nacp)}})));
    return unit_from(build_nca(spec), NcaContentType::Control);
}

TEST(PackageContent, PrimaryProgramChoosesBuildIdAndDisplayControl) {
    const uint64_t title = 0x0100000000050000;
    // The program with offset 1 is built to stand first in files and records, so picking simply
    // the first program or control would give the wrong answer.
    ContentUnit second = program_unit(title + 1, 0x22, false);
    ContentUnit primary = program_unit(title, 0x11, true);
    ContentUnit second_control = control_unit(title + 1, "Second");
    ContentUnit primary_control = control_unit(title, "Primary");
    CnmtSpec cnmt;
    cnmt.title_id = title;
    cnmt.extended_id = title + 0x800;
    // The last argument is the ID offset: 1 stands for title + 1 and 0 for the title itself. Each
    // Control record has the offset of the program it belongs to.
    cnmt.records = {test::record_of(second, 1, 1), test::record_of(primary, 1, 0),
                    test::record_of(second_control, 3, 1), test::record_of(primary_control, 3, 0)};
    NamedFile meta = test::meta_unit_of(cnmt);
    SourcePackage package = test::analyse_dnsp({{second.name, second.data},
                                                {primary.name, primary.data},
                                                {second_control.name, second_control.data},
                                                {primary_control.name, primary_control.data},
                                                meta});
    EXPECT_TRUE(package.issues.empty()) << test::texts_of(package.issues).front();
    ASSERT_EQ(1u, package.content_metas.size());
    const ContentMeta& m = package.content_metas[0];
    // The program IDs keep record order and are not sorted, so title + 1 comes before title.
    EXPECT_EQ((std::vector<uint64_t>{title + 1, title}), m.program_ids);
    ASSERT_EQ(2u, m.programs.size());
    EXPECT_EQ(1, m.programs[0].id_offset);
    Digest primary_id;
    primary_id.fill(0x11);
    // The primary build ID comes from the program at offset 0, filled with 0x11, although the one
    // with 0x22 is first in the list.
    EXPECT_EQ(primary_id, m.primary_build_id);
    EXPECT_TRUE(m.has_patch_section);
    ASSERT_EQ(2u, m.controls.size());
    ASSERT_TRUE(m.display_control);
    ASSERT_EQ(1u, m.display_control->titles.size());
    EXPECT_EQ("Primary", m.display_control->titles[0].name.value_or(""));
    // The Meta unit was passed last and has index 4; the four record units follow as 0 to 3.
    EXPECT_EQ((std::vector<uint64_t>{4, 0, 1, 2, 3}), m.units);
}

TEST(PackageContent, ExhaustedBudgetEndsAtTheNextUnit) {
    ContentSet set = build_content_set(base_title());
    std::vector<NamedFile> files = set.files();
    // Moving the Meta unit from last to first leaves other units to be analysed after the budget
    // has run out.
    std::rotate(files.begin(), files.end() - 1, files.end());  // the Meta unit first
    // One less than eight times the CNMT size, which is just too little for the Meta unit to be
    // read in full.
    auto budget = std::make_shared<uint64_t>(set.cnmt_bytes.size() * 8 - 1);
    SourcePackage package = test::analyse_dnsp(files, test::scan_limits(), budget);
    // The first issue names the unit that ran out of budget, the second ends the analysis for the
    // whole source. No notes on unreferenced units or a missing meta follow.
    EXPECT_EQ((std::vector<test::IssueText>{
                  {2, 11, set.units[2].name + ": cumulative native metadata budget exceeded"},
                  {2, 11, "source: cumulative native metadata budget exceeded"}}),
              test::texts_of(package.issues));
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
}

}  // namespace
}  // namespace ordwick
