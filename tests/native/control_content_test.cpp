// The Control NCA of a content meta: icons and their languages, control.nacp
// checks and NACP warnings, RomFS table faults, and the cumulative
// native-metadata budget.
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

// Puts the three byte JPEG marker over pattern data. The copy is capped at the buffer size, so a
// size below 3 gives a truncated marker instead of a write past the end.
Bytes jpeg_bytes(size_t size) {
    Bytes bytes = pattern_bytes(size, 5);
    const uint8_t head[3] = {0xFF, 0xD8, 0xFF};
    std::memcpy(bytes.data(), head, std::min<size_t>(size, 3));
    return bytes;
}

// Puts the eight byte PNG signature over pattern data. The copy is not capped, so size must be at
// least 8; the smallest used here is 0x10.
Bytes png_bytes(size_t size) {
    Bytes bytes = pattern_bytes(size, 6);
    const uint8_t head[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    std::memcpy(bytes.data(), head, 8);
    return bytes;
}

// The name that issue messages about the control start with. The result of find is dereferenced
// directly, so the set must contain a Control unit.
std::string control_name(const ContentSet& set) {
    return set.find(NcaContentType::Control)->name;
}

// Separates the two lists the analysis returns: icons holds files with a known language and a
// recognised image signature, while icon_files lists the icon files of the root whatever their
// content.
TEST(ControlContent, IconsByLanguage) {
    TitleSpec spec = base_title();
    // Slot 0 is a PNG and slot 2 a JPEG of exactly its three marker bytes, the shortest that
    // counts. Slot 3 is one byte short of the marker and slot 4 has no signature, so neither
    // becomes an icon.
    spec.control->icons = {
        {0, png_bytes(0x40)}, {2, jpeg_bytes(3)}, {3, {0xFF, 0xD8}}, {4, pattern_bytes(0x20, 1)}};
    // Klingon has a valid PNG but is not a known language, so it is listed without becoming an
    // icon. The two files under sub/ must be ignored: if they were matched by their last path
    // component, they would be duplicates of the French icon and of control.nacp and raise an
    // issue.
    spec.control->extra_files = {{"icon_Klingon.dat", png_bytes(0x10)},
                                 {"sub/icon_French.dat", png_bytes(0x10)},
                                 {"sub/control.nacp", pattern_bytes(0x4000, 2)}};
    ContentSet set = build_content_set(spec);
    SourcePackage package = analyse_dnsp(set.files());
    EXPECT_TRUE(package.issues.empty()) << texts_of(package.issues).front();
    ASSERT_EQ(1u, package.content_metas.size());
    ASSERT_EQ(1u, package.content_metas[0].controls.size());
    const ControlInfo& info = *package.content_metas[0].controls[0].info;
    ASSERT_EQ(2u, info.icons.size());
    EXPECT_EQ("AmericanEnglish", info.icons[0].language);
    // Format 1 stands for the PNG, and the 2 checked below for the JPEG.
    EXPECT_EQ(1, info.icons[0].format);
    EXPECT_EQ(0x40u, info.icons[0].size);
    EXPECT_EQ("Japanese", info.icons[1].language);
    EXPECT_EQ(2, info.icons[1].format);
    // The icons' offsets point at their bytes in the package.
    fixture::RegisteredBytes source("package.nsp", build_dnsp(set.files()));
    // The source inside analyse_dnsp is a local that ends with the call, so the package is built a
    // second time. The offsets fit this copy because the same files are laid out in the same way.
    const Bytes& bytes = source.bytes();
    EXPECT_EQ(png_bytes(0x40), Bytes(bytes.begin() + info.icons[0].offset,
                                     bytes.begin() + info.icons[0].offset + 0x40));
    // Sorted by language name, not by slot: French (slot 3) and German (slot 4) come before
    // Japanese (slot 2). The sizes are those of the files, including the ones refused as icons.
    const std::vector<std::pair<std::string, uint64_t>> files = {{"AmericanEnglish", 0x40},
                                                                 {"French", 2},
                                                                 {"German", 0x20},
                                                                 {"Japanese", 3},
                                                                 {"Klingon", 0x10}};
    EXPECT_EQ(files, info.icon_files);
    EXPECT_EQ(build_nacp(spec.control->nacp), info.nacp);
    EXPECT_EQ(sha256(info.nacp), info.nacp_sha256);
    ASSERT_EQ(1u, info.titles.size());
    EXPECT_EQ("Fixture Game", info.titles[0].name.value_or(""));
}

// A control that cannot be read costs the content meta its control information and nothing more.
// Each case breaks one thing in a fresh title and expects a single issue of severity 1.
TEST(ControlContent, UnreadableControlsAreNotesOnly) {
    struct Case {
        std::string name;
        std::function<void(TitleSpec&)> change;
        IssueText issue;  // message after e and " control.nacp: "
    };
    const std::vector<Case> cases = {
        {"duplicate icon",
         [](TitleSpec& s) { s.faults.duplicate_icon_language = true; },
         {1, 10, "duplicate native icon language"}},
        {"duplicate nacp",
         [](TitleSpec& s) {
             // This adds a second control.nacp in the root beside the built one. It has the full
             // 0x4000 bytes, so the duplicate name is the fault and not the size.
             s.control->extra_files = {{"control.nacp", Bytes(0x4000, 0)}};
         },
         {1, 10, "duplicate control.nacp"}},
        {"short nacp",
         [](TitleSpec& s) { s.control->nacp_size = 0x3FFF; },
         {1, 10, "control.nacp is 16383 bytes, expected 0x4000"}},
        {"nacp only below the root",
         [](TitleSpec& s) {
             s.control->nacp_size = 0;  // the root file keeps its name but not its size
             s.control->extra_files = {{"sub/control.nacp", Bytes(0x4000, 0)}};
         },
         {1, 10, "control.nacp is 0 bytes, expected 0x4000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleSpec spec = base_title();
        c.change(spec);
        ContentSet set = build_content_set(spec);
        SourcePackage package = analyse_dnsp(set.files());
        ASSERT_EQ(1u, package.content_metas.size());
        // No half-filled control is kept and none is chosen for display, yet the content meta
        // stays plannable.
        EXPECT_TRUE(package.content_metas[0].controls.empty());
        EXPECT_FALSE(package.content_metas[0].display_control);
        EXPECT_TRUE(package.content_metas[0].plannable);
        EXPECT_EQ(
            (std::vector<IssueText>{{c.issue.severity, c.issue.code,
                                     control_name(set) + " control.nacp: " + c.issue.message}}),
            texts_of(package.issues));
        EXPECT_EQ(0x0100000000010000u, package.issues[0].title_id);
    }
}

// The limit is inclusive: an icon of 0x10000 bytes passes under a limit of 0x10000, and one byte
// more is refused.
TEST(ControlContent, IconSizeLimit) {
    InventoryLimits limits = scan_limits();
    limits.max_native_metadata_bytes = 0x10000;
    for (size_t size : {size_t{0x10000}, size_t{0x10001}}) {
        TitleSpec spec = base_title();
        spec.control->icons = {{0, png_bytes(size)}};
        ContentSet set = build_content_set(spec);
        SourcePackage package = analyse_dnsp(set.files(), limits);
        ASSERT_EQ(1u, package.content_metas.size());
        if (size == 0x10000) {
            EXPECT_TRUE(package.issues.empty());
            ASSERT_EQ(1u, package.content_metas[0].controls.size());
            EXPECT_EQ(1u, package.content_metas[0].controls[0].info->icons.size());
        } else {
            // The refusal has code 11, the code the budget test below also expects, where
            // malformed controls get code 10.
            EXPECT_EQ(
                (std::vector<IssueText>{
                    {1, 11,
                     control_name(set) + " control.nacp: native icon exceeds metadata limit"}}),
                texts_of(package.issues));
        }
    }
}

// Unreadable text inside a well-formed control.nacp is a warning with code 22. Unlike the faults
// above, the control itself is kept.
TEST(ControlContent, NacpWarnings) {
    TitleSpec spec = base_title();
    spec.control->nacp.names[2] = "\xFF\xFE";
    // 0xC3 opens a two byte UTF-8 sequence whose second byte is missing here, so the whole
    // publisher is dropped rather than shortened to "Pub".
    spec.control->nacp.publishers[0] = "Pub\xC3";
    ContentSet set = build_content_set(spec);
    const std::string e = control_name(set);
    SourcePackage package = analyse_dnsp(set.files());
    EXPECT_EQ((std::vector<IssueText>{
                  {1, 22, e + ": control.nacp AmericanEnglish publisher is not UTF-8; left absent"},
                  {1, 22, e + ": control.nacp Japanese name is not UTF-8; left absent"}}),
              texts_of(package.issues));
    EXPECT_EQ(1u, package.content_metas[0].controls.size());
    EXPECT_TRUE(package.content_metas[0].plannable);

    // An unsupported title format gives one issue for the whole table instead of one for each
    // language.
    TitleSpec format = base_title();
    format.control->nacp.titles_data_format = 1;
    ContentSet other = build_content_set(format);
    SourcePackage titles = analyse_dnsp(other.files());
    EXPECT_EQ((std::vector<IssueText>{
                  {1, 22,
                   control_name(other) +
                       ": unsupported NACP title table format; titles and publishers left absent, "
                       "native bytes retained"}}),
              texts_of(titles.issues));
    ASSERT_EQ(1u, titles.content_metas[0].controls.size());
    EXPECT_TRUE(titles.content_metas[0].controls[0].info->titles.empty());
}

// Offset of the RomFS image (the IVFC data level) inside a built Control unit.
uint64_t romfs_image_offset(const Bytes& control) {
    ParsedNca parsed = parse_built_nca(control);
    auto level = locate_ivfc_romfs(parsed.header, 0);
    EXPECT_TRUE(level.has_value());
    // The level's offset is relative to section 0. This makes it an offset into the unit, which
    // the caller can add to control.data.
    return section_offset(parsed.header, 0, level->offset);
}

// Damages one field of a valid RomFS image per case and expects exactly one issue, so a fault must
// stop the reading before it causes follow-up messages.
TEST(ControlContent, RomfsTableFaults) {
    struct Case {
        std::string name;
        uint64_t at;  // from the image start; file-table fields from the first entry
        // Picks the base that the offset counts from: the file table when true, else the image
        // header.
        bool in_table;
        uint64_t value;
        int width;
        IssueText issue;
    };
    // The values near 2^64 catch range checks that add first and compare later. A data offset of
    // 0xFFFFFFFFFFFFFFF0 plus the 0x4000 bytes of control.nacp wraps to 0x3FF0, which would look
    // in range. The last case turns the name into "dontrol.nacp", which is valid text, so the
    // missing file is reported and not a bad name.
    const std::vector<Case> cases = {
        {"header size", 0x00, false, 0x51, 8, {1, 10, "RomFS header size is not 0x50"}},
        {"table offset",
         0x38,
         false,
         0xFFFFFFFFFFFFFF00,
         8,
         {1, 10, "RomFS table exceeds its level"}},
        {"data offset", 0x48, false, 0x100000, 8, {1, 10, "RomFS table exceeds its level"}},
        {"name length", 28, true, 0xFFFF, 4, {1, 10, "RomFS file name exceeds its table"}},
        {"data size",
         16,
         true,
         0x7FFFFFFFFFFFFFFF,
         8,
         {1, 10, "RomFS file data exceeds its level"}},
        {"data offset overflow",
         8,
         true,
         0xFFFFFFFFFFFFFFF0,
         8,
         {1, 10, "RomFS file data exceeds its level"}},
        {"name bytes", 32, true, 0xFF, 1, {1, 10, "RomFS file name is not UTF-8"}},
        {"renamed nacp", 32, true, 'd', 1, {1, 10, "Control RomFS has no control.nacp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContentSet set = build_content_set(base_title());
        ContentUnit& control = set.units[1];
        // The patch below writes into units[1] by position, so the order of the built units is
        // checked first.
        ASSERT_EQ(NcaContentType::Control, control.type);
        const uint64_t image = romfs_image_offset(control.data);
        // Read before anything is patched, since the "table offset" case overwrites this very
        // field.
        const uint64_t table = load_u64le(control.data.data() + image + 0x38);
        // Confirms that the first entry is control.nacp, with its name 32 bytes in. Offsets 8, 16
        // and 28 of the cases then hit that file's data offset, data size and name length.
        ASSERT_EQ(0, std::memcmp(control.data.data() + image + table + 32, "control.nacp", 12));
        // For "name length" this is image + table + 28, and for "data offset" it is image + 0x48.
        uint8_t* field = control.data.data() + image + (c.in_table ? table : 0) + c.at;
        if (c.width == 8)
            store_u64le(field, c.value);
        else if (c.width == 4)
            store_u32le(field, static_cast<uint32_t>(c.value));
        else
            *field = static_cast<uint8_t>(c.value);
        SourcePackage package = analyse_dnsp(set.files());
        EXPECT_EQ((std::vector<IssueText>{{c.issue.severity, c.issue.code,
                                           control.name + " control.nacp: " + c.issue.message}}),
                  texts_of(package.issues));
    }
}

// Charges are eight times the byte count, so 600'000 bytes take exactly 4'800'000 from the budget.
TEST(NativeMetadataBudget, ChargesEightBytesPerByte) {
    // A window without a budget accepts any charge. Here 2^62 times 8 would not fit in 64 bits, so
    // the missing budget has to be noticed before the overflow check.
    SourceWindow free_window = memory_window(Bytes(16, 0));
    EXPECT_TRUE(charge_native_metadata(free_window, uint64_t{1} << 62).has_value());

    SourceWindow window = memory_window(Bytes(16, 0));
    window.metadata_budget = std::make_shared<uint64_t>(4'800'000);
    EXPECT_TRUE(charge_native_metadata(window, 600'000).has_value());
    EXPECT_EQ(0u, *window.metadata_budget);
    // A balance of zero is not exhaustion: the budget was used up exactly and no charge has been
    // refused yet.
    EXPECT_TRUE(check_native_metadata(window).has_value());

    *window.metadata_budget = 4'799'999;
    // The budget is one short of the charge. The refusal takes nothing from the balance but sets
    // budget_exhausted.
    auto refused = charge_native_metadata(window, 600'000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(ParseErrorKind::ResourceLimit, refused.error().kind);
    EXPECT_EQ("cumulative native metadata budget exceeded", refused.error().message);
    EXPECT_EQ(4'799'999u, *window.metadata_budget);
    EXPECT_TRUE(window.budget_exhausted);
    // The check passed above with a balance of 0 and fails here with 4'799'999 left, so it follows
    // the flag and not the balance.
    EXPECT_EQ("cumulative native metadata budget exceeded",
              check_native_metadata(window).error().message);

    SourceWindow overflow = memory_window(Bytes(16, 0));
    overflow.metadata_budget = std::make_shared<uint64_t>(UINT64_MAX);
    // 2^61 times 8 is 2^64, one more than a 64 bit value can hold. Had the product wrapped to 0,
    // the charge would have passed for free. This refusal has its own message and does not mark
    // the budget as exhausted.
    auto huge = charge_native_metadata(overflow, uint64_t{1} << 61);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ("native metadata accounting overflow", huge.error().message);
    EXPECT_EQ(UINT64_MAX, *overflow.metadata_budget);
    EXPECT_FALSE(overflow.budget_exhausted);
}

// Follows one budget through a whole analysis, first one unit short of the CNMT's charge and then
// at exactly the amount the title needs.
TEST(NativeMetadataBudget, ExhaustedBudgetEndsTheAnalysis) {
    ContentSet set = build_content_set(base_title());
    const uint64_t cnmt = set.cnmt_bytes.size();
    // Just short of the CNMT's charge: the Meta unit (the last unit) raises the
    // issue and the analysis ends after the unreferenced-unit notes.
    auto budget = std::make_shared<uint64_t>(cnmt * 8 - 1);
    // The budget is passed as a shared pointer, so the balance left by the analysis can be read
    // here afterwards.
    SourcePackage package = analyse_dnsp(set.files(), scan_limits(), budget);
    EXPECT_EQ(SourceDisposition::Rejected, package.disposition);
    EXPECT_EQ((std::vector<IssueText>{
                  {2, 11, set.units[2].name + ": cumulative native metadata budget exceeded"},
                  {1, 15, set.units[0].name + " is not referenced by any CNMT"},
                  {1, 15, set.units[1].name + " is not referenced by any CNMT"},
                  {2, 11, "source: cumulative native metadata budget exceeded"}}),
              texts_of(package.issues));
    // The refused charge must leave the balance as it was, even though the package is rejected.
    EXPECT_EQ(cnmt * 8 - 1, *budget);

    // Exactly the CNMT, the file table and control.nacp: the analysis completes.
    auto enough = std::make_shared<uint64_t>(UINT64_MAX / 2);
    // A dry run with a very large budget measures the charge: the start value minus what is left.
    // The amount then need not be written into the test and changed with every new layout.
    SourcePackage measured = analyse_dnsp(set.files(), scan_limits(), enough);
    const uint64_t used = UINT64_MAX / 2 - *enough;
    auto exact = std::make_shared<uint64_t>(used);
    SourcePackage full = analyse_dnsp(set.files(), scan_limits(), exact);
    EXPECT_EQ(SourceDisposition::Supported, full.disposition);
    EXPECT_TRUE(full.issues.empty());
    // The second run ends at zero, so both runs charged the same amount and a charge equal to the
    // balance is accepted.
    EXPECT_EQ(0u, *exact);
    // The CNMT and the 0x4000 bytes of control.nacp are the lower bound. The comparison is strict
    // because the file table is charged as well.
    EXPECT_GT(used, (cnmt + 0x4000) * 8);
}

}  // namespace
}  // namespace ordwick
