// The diagnostic record notation: every printed form against its exact text.
#include "base/record_text.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "archive/writer_input_text.h"
#include "base/unicode_tables.h"
#include "import/declaration.h"
#include "import/evidence.h"
#include "import/executable_facts.h"
#include "native/content_types.h"

namespace ordwick {
namespace {

// Compares the diagnostic text of strings, numbers, containers, enumerations and records with
// exact expected strings, so a changed space, field name or field order shows up as a failure. Two
// helpers produce arrays of one repeated byte and the list text such arrays print as, which keeps
// long digests out of the expectations. One scope and one declaration are filled in first, then a
// table is built whose rows hold the text already printed, and a loop compares them. The later
// tests cover the writers that append to a caller's string and the two Unicode lookups by
// themselves.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t byte) {
    std::array<uint8_t, N> bytes;
    bytes.fill(byte);
    return bytes;
}

// "[b, b, ..., b]" with n elements.
std::string list_of(const char* element, size_t n) {
    // Repeats one element text n times, so "0" with 3 gives "[0, 0, 0]", and a count of zero gives
    // "[]", the same text an empty list prints as.
    std::string text = "[";
    // The separator goes in front of each element but the first. The element is turned into a
    // std::string because two character pointers cannot be added.
    for (size_t i = 0; i < n; ++i)
        text += (i ? ", " : "") + std::string(element);
    return text + "]";
}

// The printed text is stored, not the value, so values of quite different types fit in one table.
// It also means that record_text has run for all rows before the first comparison; a crash while
// printing therefore appears without a label.
struct Case {
    const char* label;
    std::string actual;
    std::string expected;
};

// Whole strings are compared, so a new field in a printed record changes its own row and also the
// rows that nest it: Composition appears alone and inside SnapshotDeclaration, Evidence alone and
// inside ContentScope. Sets and maps print in key order whatever order they were filled in, by
// byte value, so "B" comes before "a". An enumeration with named and unnamed values keeps the raw
// byte of an unnamed one in decimal: 0x85 prints as Other(133).
TEST(RecordText, PrintsEveryFormExactly) {
    // Expected text for the 32-byte arrays made with filled<32>(0); d7 is the same for sevens.
    // Change the fill value in a fixture and the matching text must change too.
    const std::string d0 = list_of("0", 32);
    const std::string d7 = list_of("7", 32);

    // Kept in a variable because it serves as an origin in two fields of the scope and is also
    // printed alone in a row of the table.
    EvidenceOrigin declared = EvidenceOrigin::UserDeclaration{filled<32>(7), "platform"};
    // The source kind and the layout are not set here, so the ExtractedTree and
    // ExtractedExeFsRomFs in the expected text come from the defaults of the type. Changing those
    // defaults breaks the ContentScope row.
    ContentScope scope;
    scope.platform = {Platform::Switch2, declared};
    // Equal to 0x0100000000010000. Identifiers are printed in decimal like other integers, so the
    // expected text holds this same digit string.
    scope.application_id = {72057594037993472ull,
                            EvidenceOrigin::NativeStructure{"npdm", "exefs/main.npdm"}};
    // A missing value still prints its origin, giving "Evidence { value: None, origin: Unknown }".
    scope.program_id = {std::nullopt, EvidenceOrigin::Unknown{}};
    // This origin carries two fields of its own, so the expected text has a braced record nested
    // inside the braces of the Evidence, with the digest written out as a list.
    scope.snapshot_type = {SnapshotType::Update,
                           EvidenceOrigin::Derived{filled<32>(0), "exefs/main"}};
    // Reuses the origin made for the platform, which is why the expected text names the field
    // "platform" under numeric_version as well.
    scope.numeric_version = {65536u, declared};
    // Whether a value is present depends on the optional and not on its bytes: 32 zero bytes print
    // as Some([0, ...]) and not as None.
    scope.build_id = {filled<32>(0), EvidenceOrigin::Unknown{}};

    // Fields left alone show how empty ones print: program_id, build_id, addon_title_id and nacp
    // give None, while exclusions and data_views give {}. No field is left out of the text for
    // being empty.
    SnapshotDeclaration declaration;
    declaration.key = "update";
    declaration.root = ".";
    declaration.platform = Platform::Switch1;
    // Prints as a bare number, while the unset program_id beside it prints None: the first is a
    // plain value and the second an optional.
    declaration.application_id = 72057594037993472ull;
    declaration.program_kind = ProgramKind::Primary;
    declaration.snapshot_type = SnapshotType::Update;
    // A plain number here, so it prints as 65536; in the scope above the same version sits in an
    // Evidence and prints as Some(65536).
    declaration.numeric_version = 65536;
    declaration.complete = false;
    declaration.npdm_profile = NpdmProfile::MetaAcid2048V1;
    // An optional that is set, so the sixteen ones are wrapped: Some([1, 1, ...]).
    declaration.content_id = filled<16>(1);
    // A list of pairs, so it prints with round brackets inside square ones: [(RequiredBase,
    // "base")]. The kind is a bare name and the key is quoted.
    declaration.dependencies = {{DependencyKind::RequiredBase, "base"}};
    // The paths to remove are given as b then a on purpose; the expected text has a before b,
    // which shows that the order comes from the container and not from the caller.
    declaration.composition = Composition{"base", filled<32>(7), {"romfs/b", "romfs/a"}};
    declaration.program_views = {"program1"};
    // The title is listed first but prints after the publisher, since the keys are sorted. The
    // quotes inside it must come out escaped, or the end of the text could not be told from its
    // content.
    declaration.presentation = {{"title", "Game \"X\""}, {"publisher", "Studio"}};
    declaration.icons = {{"AmericanEnglish", "icon.jpg"}};

    const std::vector<Case> cases = {
        // Texts and their escapes.
        {"empty text", record_text(std::string()), R"("")"},
        {"tab and quote", record_text("a\tb\"c"), R"("a\tb\"c")"},
        {"backslash", record_text("a\\b"), R"("a\\b")"},
        {"line breaks", record_text("\r\n"), R"("\r\n")"},
        {"NUL", record_text(std::string("x\0y", 3)), R"("x\0y")"},
        {"other control", record_text("\x01\x7f"), R"("\u{1}\u{7f}")"},
        {"no-break space", record_text("a\u00a0b"), R"("a\u{a0}b")"},
        {"blank kept", record_text("a b"), R"("a b")"},
        {"ideographic space", record_text("\u3000"), R"("\u{3000}")"},
        {"line separator", record_text("\u2028\u2029"), R"("\u{2028}\u{2029}")"},
        {"combining mark", record_text("e\u0301"), R"("e\u{301}")"},
        {"zero width joiner", record_text("\u200d"), R"("\u{200d}")"},
        {"byte order mark", record_text("\ufeff"), R"("\u{feff}")"},
        {"grapheme extend letter", record_text("\uff9e"), R"("\u{ff9e}")"},
        {"private use", record_text("\ue000"), R"("\u{e000}")"},
        {"unassigned", record_text("\u0378"), R"("\u{378}")"},
        {"noncharacter", record_text("\U0010ffff"), R"("\u{10ffff}")"},
        {"accented letter", record_text("caf\u00e9"), "\"caf\u00e9\""},
        {"apostrophe", record_text("it's"), R"("it's")"},
        {"emoji", record_text("\U0001f600"), "\"\U0001f600\""},
        {"invalid UTF-8",
         record_text("a\xff"
                     "b"),
         "\"a\ufffdb\""},
        {"cut sequence", record_text("\xe2\x82"), "\"\ufffd\ufffd\""},
        {"encoded surrogate", record_text("\xed\xa0\x80"), "\"\ufffd\ufffd\ufffd\""},
        // Numbers and truth values.
        {"u64", record_text(uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {"identifier in decimal", record_text(uint64_t{0x0100000000010000ull}),
         "72057594037993472"},
        {"negative", record_text(int32_t{-5}), "-5"},
        {"byte", record_text(uint8_t{200}), "200"},
        {"true", record_text(true), "true"},
        {"false", record_text(false), "false"},
        // Options, pairs, lists, sets and maps.
        {"absent", record_text(std::optional<uint64_t>{}), "None"},
        {"present", record_text(std::optional<uint64_t>{7}), "Some(7)"},
        {"nested option", record_text(std::optional<std::optional<int>>{std::optional<int>{}}),
         "Some(None)"},
        {"absent content id", record_text(std::optional<std::array<uint8_t, 16>>{}), "None"},
        {"present content id", record_text(std::optional{filled<16>(1)}),
         "Some(" + list_of("1", 16) + ")"},
        {"pair", record_text(std::pair{DependencyKind::Requires, std::string("base")}),
         R"((Requires, "base"))"},
        {"empty list", record_text(std::vector<int>{}), "[]"},
        {"nested lists", record_text(std::vector<std::vector<int>>{{}, {1, 2}}), "[[], [1, 2]]"},
        {"digest", record_text(filled<32>(7)), d7},
        {"empty set", record_text(std::set<std::string>{}), "{}"},
        {"set in byte order", record_text(std::set<std::string>{"b", "a", "B", "\u00e9"}),
         "{\"B\", \"a\", \"b\", \"\u00e9\"}"},
        {"empty map", record_text(std::map<std::string, std::string>{}), "{}"},
        {"map in key order",
         record_text(std::map<std::string, std::string>{{"title", "T"}, {"publisher", "P"}}),
         R"({"publisher": "P", "title": "T"})"},
        {"map of lists",
         record_text(std::map<uint32_t, std::vector<std::string>>{{2, {}}, {1, {"x"}}}),
         R"({1: ["x"], 2: []})"},
        // Enumerations without data.
        {"Platform",
         record_text(std::vector{Platform::Unknown, Platform::Switch1, Platform::Switch2}),
         "[Unknown, Switch1, Switch2]"},
        {"ProgramKind",
         record_text(
             std::vector{ProgramKind::Primary, ProgramKind::Auxiliary, ProgramKind::Unknown}),
         "[Primary, Auxiliary, Unknown]"},
        {"SnapshotType",
         record_text(std::vector{SnapshotType::Base, SnapshotType::Update, SnapshotType::Dlc,
                                 SnapshotType::StandaloneUpdate, SnapshotType::Unknown}),
         "[Base, Update, Dlc, StandaloneUpdate, Unknown]"},
        {"NpdmProfile",
         record_text(std::vector{NpdmProfile::Absent, NpdmProfile::MetaAcid2048V1,
                                 NpdmProfile::MetaAcid3072V1}),
         "[Absent, MetaAcid2048V1, MetaAcid3072V1]"},
        {"DependencyKind 1", record_text(static_cast<DependencyKind>(1)), "RequiredBase"},
        {"DependencyKind",
         record_text(std::vector{DependencyKind::Requires, DependencyKind::Recommends}),
         "[Requires, Recommends]"},
        {"MediaType",
         record_text(std::vector{MediaType::Png, MediaType::Jpeg, MediaType::Npdm, MediaType::Nacp,
                                 MediaType::Opaque}),
         "[Png, Jpeg, Npdm, Nacp, Opaque]"},
        {"WriterErrorKind",
         record_text(std::vector{WriterErrorKind::InvalidInput, WriterErrorKind::Integrity,
                                 WriterErrorKind::ResourceLimit, WriterErrorKind::Io,
                                 WriterErrorKind::Cancelled}),
         "[InvalidInput, Integrity, ResourceLimit, Io, Cancelled]"},
        {"ParseErrorKind",
         record_text(std::vector{ParseErrorKind::Io, ParseErrorKind::Truncated,
                                 ParseErrorKind::Invalid, ParseErrorKind::Unsupported,
                                 ParseErrorKind::ResourceLimit}),
         "[Io, Truncated, Invalid, Unsupported, ResourceLimit]"},
        {"SourceKind",
         record_text(std::vector{SourceKind::Dnsp, SourceKind::Dxci, SourceKind::EncryptedPackage,
                                 SourceKind::CompressedPackage, SourceKind::StandaloneNca,
                                 SourceKind::ExtractedTree, SourceKind::Unrecognized}),
         "[Dnsp, Dxci, EncryptedPackage, CompressedPackage, StandaloneNca, ExtractedTree, "
         "Unrecognized]"},
        {"SourceDisposition",
         record_text(std::vector{SourceDisposition::Supported, SourceDisposition::Unsupported,
                                 SourceDisposition::Rejected}),
         "[Supported, Unsupported, Rejected]"},
        {"NcaContentType",
         record_text(std::vector{NcaContentType::Program, NcaContentType::Meta,
                                 NcaContentType::Control, NcaContentType::Manual,
                                 NcaContentType::Data, NcaContentType::PublicData}),
         "[Program, Meta, Control, Manual, Data, PublicData]"},
        {"ScopeSourceKind",
         record_text(std::vector{ScopeSourceKind::NativeNca, ScopeSourceKind::ExtractedTree}),
         "[NativeNca, ExtractedTree]"},
        {"ScopeLayout",
         record_text(std::vector{ScopeLayout::NcaUnits, ScopeLayout::ExtractedExeFsRomFs}),
         "[NcaUnits, ExtractedExeFsRomFs]"},
        // Enumerations with data.
        {"ContentMetaType named",
         record_text(std::vector{ContentMetaType::Application, ContentMetaType::Patch,
                                 ContentMetaType::AddOnContent, ContentMetaType::Delta,
                                 ContentMetaType::DataPatch}),
         "[Application, Patch, AddOnContent, Delta, DataPatch]"},
        {"ContentMetaType other", record_text(ContentMetaType::from_byte(0x85)), "Other(133)"},
        {"ContentMetaType other low", record_text(ContentMetaType::from_byte(1)), "Other(1)"},
        {"ContentType named",
         record_text(std::vector{ContentType::Meta, ContentType::Program, ContentType::Data,
                                 ContentType::Control, ContentType::HtmlDocument,
                                 ContentType::LegalInformation, ContentType::DeltaFragment}),
         "[Meta, Program, Data, Control, HtmlDocument, LegalInformation, DeltaFragment]"},
        {"ContentType other", record_text(ContentType::from_byte(9)), "Other(9)"},
        {"ContentType other 7", record_text(ContentType::from_byte(7)), "Other(7)"},
        {"origin Unknown", record_text(EvidenceOrigin{}), "Unknown"},
        {"origin UserDeclaration", record_text(declared),
         "UserDeclaration { manifest_sha256: " + d7 + ", field: \"platform\" }"},
        {"origin NativeStructure",
         record_text(EvidenceOrigin{EvidenceOrigin::NativeStructure{"nso", "exefs/main"}}),
         R"(NativeStructure { profile: "nso", location: "exefs/main" })"},
        {"origin Derived",
         record_text(EvidenceOrigin{EvidenceOrigin::Derived{filled<32>(0), "exefs/sdk"}}),
         "Derived { exact_base_identity: " + d0 + ", location: \"exefs/sdk\" }"},
        {"DeclaredComplete", record_text(Completeness{}), "DeclaredComplete"},
        {"UnresolvedPartial", record_text(Completeness{Completeness::UnresolvedPartial{}}),
         "UnresolvedPartial"},
        {"ComposedExactBase",
         record_text(
             Completeness{Completeness::ComposedExactBase{filled<32>(7), "replace-delete-v1"}}),
         "ComposedExactBase { identity: " + d7 + ", contract: \"replace-delete-v1\" }"},
        // Records.
        {"WriterError", record_text(WriterError{WriterErrorKind::Io, "disk \"full\""}),
         R"(WriterError { kind: Io, message: "disk \"full\"" })"},
        {"Evidence absent", record_text(Evidence<Platform>{}),
         "Evidence { value: None, origin: Unknown }"},
        {"Evidence present", record_text(scope.platform),
         "Evidence { value: Some(Switch2), origin: UserDeclaration { manifest_sha256: " + d7 +
             ", field: \"platform\" } }"},
        {"ContentScope", record_text(scope),
         "ContentScope { source_kind: ExtractedTree, layout: ExtractedExeFsRomFs, "
         "platform: Evidence { value: Some(Switch2), origin: UserDeclaration { manifest_sha256: " +
             d7 +
             ", field: \"platform\" } }, "
             "application_id: Evidence { value: Some(72057594037993472), origin: NativeStructure { "
             "profile: "
             "\"npdm\", location: \"exefs/main.npdm\" } }, "
             "program_id: Evidence { value: None, origin: Unknown }, "
             "snapshot_type: Evidence { value: Some(Update), origin: Derived { "
             "exact_base_identity: " +
             d0 +
             ", location: \"exefs/main\" } }, "
             "numeric_version: Evidence { value: Some(65536), origin: UserDeclaration { "
             "manifest_sha256: " +
             d7 + ", field: \"platform\" } }, build_id: Evidence { value: Some(" + d0 +
             "), origin: Unknown } }"},
        {"Composition", record_text(Composition{"base", filled<32>(0), {}}),
         "Composition { base: \"base\", exact_identity: " + d0 + ", remove: {} }"},
        {"DependencyInput",
         record_text(DependencyInput{DependencyKind::Requires, std::nullopt, filled<32>(7)}),
         "DependencyInput { kind: Requires, content_id: None, target_snapshot_identity: " + d7 +
             " }"},
        {"NsoFacts", record_text(NsoFacts{std::nullopt, 3, 1048576, 1}),
         "NsoFacts { build_id: None, segment_hashes_checked: 3, decoded_bytes: 1048576, "
         "zbic_segments: 1 }"},
        {"NpdmFacts",
         record_text(NpdmFacts{72057594037993472ull, 0x3f, 0x10000, NpdmProfile::MetaAcid3072V1}),
         "NpdmFacts { program_id: 72057594037993472, flags: 63, remote_memory_size: 65536, "
         "profile: MetaAcid3072V1 }"},
        {"SnapshotDeclaration", record_text(declaration),
         "SnapshotDeclaration { key: \"update\", root: \".\", platform: Switch1, "
         "application_id: 72057594037993472, program_id: None, program_kind: Primary, "
         "snapshot_type: Update, "
         "numeric_version: 65536, complete: false, npdm_profile: MetaAcid2048V1, build_id: None, "
         "content_id: Some(" +
             list_of("1", 16) +
             "), addon_title_id: None, dependencies: [(RequiredBase, \"base\")], "
             "composition: Some(Composition { base: \"base\", exact_identity: " +
             d7 +
             ", remove: {\"romfs/a\", \"romfs/b\"} }), exclusions: {}, program_views: "
             "{\"program1\"}, "
             "data_views: {}, presentation: {\"publisher\": \"Studio\", \"title\": \"Game "
             "\\\"X\\\"\"}, "
             "nacp: None, icons: {\"AmericanEnglish\": \"icon.jpg\"} }"},
        {"modules map",
         record_text(std::map<std::string, NsoFacts>{{"main", NsoFacts{filled<32>(0), 3, 5, 0}}}),
         "{\"main\": NsoFacts { build_id: Some(" + d0 +
             "), segment_hashes_checked: 3, decoded_bytes: 5, zbic_segments: 0 }}"},
    };
    // Expectations do not stop the loop, so one run reports all rows that differ, each under its
    // label.
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << c.label;
}

TEST(RecordText, RecordWithoutFieldsIsItsNameAndVariantWithoutDataToo) {
    // Starts with text in place, which shows that the writers append to the string and do not
    // clear it.
    std::string out = "x=";
    // Ending a record before any field was added gives the bare name, with no braces or blanks
    // after it.
    RecordText(out, "Empty").end();
    // The blanks between the three forms come from the test; the writers add no spacing around
    // what they print.
    out += ' ';
    write_variant_text(out, "Bare");
    out += ' ';
    // Values after the name go in round brackets with ", " between them, and a string among them
    // is quoted as in any other place: Pair(1, "a").
    write_variant_text(out, "Pair", 1, std::string("a"));
    EXPECT_EQ(out, R"(x=Empty Bare Pair(1, "a"))");
}

TEST(RecordText, QuotedTextAppendsAndStaysOnOneLine) {
    std::string out = "DECLARED ";
    write_quoted_text(out, "two\nlines\u2028");
    EXPECT_EQ(out, R"(DECLARED "two\nlines\u{2028}")");
    // Follows from the exact text above, but states the rule that matters to callers: quoted text
    // never carries a real line feed.
    EXPECT_EQ(out.find('\n'), std::string::npos);
}

TEST(RecordText, UnicodeTablesHoldTheirBoundaries) {
    struct Point {
        // Wide enough for values that are not characters: the rows include the surrogates 0xD800
        // and 0xDFFF and 0x110000, one past the last code point. The lookups must give an answer
        // for those as well.
        char32_t code_point;
        // The answer of the category table only, not the final decision about printing: U+0020 is
        // true here, yet the text "a b" keeps its blank.
        bool escaped_category;
        // Independent of the other flag. U+200C has both, U+200D only the category, and U+0300
        // only this one. A combining mark is still escaped in printed text, as the row with U+0301
        // shows, so this flag alone is enough.
        bool grapheme_extend;
    };
    // The points sit at the edges of ranges, where an off-by-one error in a table would show. For
    // example 0x0300 and 0x036F are in the extend range and 0x0370 is out; private use runs from
    // 0xE000 through 0xF8FF and 0xF900 is out again; 0x7E is printable and 0x7F is not. When a
    // table is regenerated, a failure here points to the range whose end has moved.
    const Point points[] = {
        {0x0000, true, false},   {0x001F, true, false},
        {0x0020, true, false},  // Zs (the printer keeps it)
        {0x0021, false, false},  {0x007E, false, false},
        {0x007F, true, false},   {0x00A0, true, false},
        {0x00A1, false, false},  {0x00AD, true, false},
        {0x0300, false, true},   {0x036F, false, true},
        {0x0370, false, false},  {0x200C, true, true},
        {0x200D, true, false},   {0xD800, true, false},
        {0xDFFF, true, false},   {0xE000, true, false},
        {0xF8FF, true, false},   {0xF900, false, false},
        {0xFE0F, false, true},   {0xFFFD, false, false},
        {0xFFFE, true, false},   {0x1F600, false, false},
        {0xE0100, false, true},  {0xF0000, true, false},
        {0x10FFFF, true, false}, {0x110000, true, false},
    };
    for (const Point& p : points) {
        // The cast is needed because C++20 removes stream output of char32_t to narrow streams; as
        // an integer with std::hex the point appears in the same notation as in the table.
        EXPECT_EQ(is_escaped_general_category(p.code_point), p.escaped_category)
            << std::hex << static_cast<uint32_t>(p.code_point);
        // Checked apart from the category, so a failure tells which of the two tables is wrong.
        EXPECT_EQ(is_grapheme_extend(p.code_point), p.grapheme_extend)
            << std::hex << static_cast<uint32_t>(p.code_point);
    }
}

}  // namespace
}  // namespace ordwick
