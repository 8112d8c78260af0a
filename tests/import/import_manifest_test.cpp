// The import manifest reader: a manifest with every record kind, the refusals
// with their messages, the byte and metadata budgets, the readers and the digest.
#include "import/import_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "base/checksum.h"
#include "base/record_text.h"
#include "native/nacp.h"

namespace ordwick {
namespace {

// The application ID shared by the fixtures, and also the Program ID of a default record. As a
// number it is 2^56 + 65536 = 72057594037993472, the decimal that the rendered declarations in
// EveryRecordKind spell out, so changing it means changing those strings too.
constexpr const char* kApp = "0100000000010000";
// 64 digits for the 32-byte identities (build and compose records), with only the last byte
// nonzero. The parsed value therefore equals digest_of(0xab), and it is not the all-zero identity
// that a composition refuses.
const std::string kHex64 = std::string(62, '0') + "ab";
const std::string kHex32 = std::string(30, '0') + "cd";

// A "snapshot" record; `changes` replace fields by number (keyword is 0).
std::string snapshot(const std::string& key,
                     std::vector<std::pair<int, std::string>> changes = {}) {
    // Exactly twelve fields, 0 to 11. The defaults form a complete, executable base snapshot at
    // the root that parses by itself, so a test changes just the fields it is about. The Program
    // ID in field 5 equals the application ID in field 4, and the role in field 6 is "primary".
    std::vector<std::string> f = {"snapshot",
                                  key,
                                  ".",
                                  "switch1",
                                  kApp,
                                  kApp,
                                  "primary",
                                  "base",
                                  "0",
                                  "complete",
                                  "materialized-v1",
                                  "meta-acid2048-v1"};
    // Changes apply in order, so a later entry for the same field wins; dlc() depends on that. An
    // index past the last field appends instead of replacing, whatever its exact number: {12, "x"}
    // turns the twelve fields into thirteen, which is how a record with too many fields is made.
    for (auto& [index, value] : changes) {
        if (index < static_cast<int>(f.size()))
            f[static_cast<size_t>(index)] = value;
        else
            f.push_back(value);
    }
    std::string line;
    // The tab goes before each field except the first, so there is no trailing tab that would read
    // as an extra empty field. No line end is added either; manifest() supplies those.
    for (size_t i = 0; i < f.size(); ++i)
        line += (i ? "\t" : "") + f[i];
    return line;
}

// A DLC record that passes every rule with a Content ID record beside it.
std::string dlc(const std::string& key, std::vector<std::pair<int, std::string>> changes = {}) {
    // The four fields that differ from a base: no Program ID (5), role "none" (6), type "dlc" (7)
    // and no NPDM profile (11). Without a content or addon record for the same key the parse still
    // fails, so callers add one unless that refusal is the point.
    std::vector<std::pair<int, std::string>> all = {
        {5, "-"}, {6, "none"}, {7, "dlc"}, {11, "none"}};
    // The caller's changes come after the defaults so that they override them. For example,
    // dlc("d", {{5, kApp}, {6, "primary"}}) ends with kApp in field 5, not "-".
    all.insert(all.end(), changes.begin(), changes.end());
    return snapshot(key, all);
}

// Puts a newline before each record, so the text has none at its end. Tests about final line ends
// append their own, and tests that compare byte counts can use text.size() directly.
std::string manifest(const std::vector<std::string>& lines) {
    std::string text = "TQIMPORT\t1";
    for (const std::string& line : lines)
        text += "\n" + line;
    return text;
}

// The error message of a parse, or "" when it succeeds.
std::string failure(const std::string& text, const ImportLimits& limits = default_import_limits(),
                    WriterErrorKind* kind = nullptr) {
    // The text passes through the same in-memory parser that the reader test compares the stream
    // and file readers against.
    auto parsed = parse_import_manifest_text(text, limits);
    if (parsed)
        return "";
    // Written only when the parse fails. On success the caller's variable keeps its earlier value,
    // so a test can preset a kind it does not expect and notice that no error came back.
    if (kind)
        *kind = parsed.error().kind;
    return parsed.error().message;
}

// Builds the 32-byte value whose hexadecimal form is 62 zeros followed by the given byte;
// digest_of(0xab) is the binary counterpart of kHex64.
Digest digest_of(uint8_t last) {
    Digest d{};
    d[31] = last;
    return d;
}

// Parses one manifest that uses all the record keywords in legal combinations. The first two
// declarations are compared as complete rendered text, which also shows the values of fields that
// were not declared; the later ones are checked on the fields that make them different.
TEST(ImportManifest, EveryRecordKind) {
    // The records depend on each other. Each program-view of base needs an auxiliary snapshot
    // whose root is that name and whose Program ID ends in the matching digit: program1 with
    // ...0001, program15 with ...000F. The partial "upd" needs its compose record, and remove must
    // follow compose. "upd" requires dlc1 before dlc1 is declared, which is allowed because
    // targets are checked after all records are read. Exclusions, icons and removals are listed
    // out of alphabetical order on purpose for the comparisons below.
    const std::string text = manifest({
        snapshot("base", {{1, "base"}}),
        "build\tbase\t" + kHex64,
        "program-view\tbase\tprogram1",
        "program-view\tbase\tprogram15",
        "data-view\tbase\tlegal",
        "data-view\tbase\tcontrol",
        "title\tbase\tGame \"X\" \xc3\xa9",
        "publisher\tbase\tStudio",
        "display-version\tbase\t1.0.0",
        "nacp\tbase\tcontrol/control.nacp",
        "icon\tbase\tJapanese\tcontrol/icon_Japanese.dat",
        "icon\tbase\tAmericanEnglish\tcontrol/icon_AmericanEnglish.dat",
        "exclude\tbase\tromfs/.listing",
        "exclude\tbase\t.listing",
        snapshot("aux1", {{2, "program1"}, {5, "0100000000010001"}, {6, "auxiliary"}}),
        snapshot("aux15", {{2, "program15"}, {5, "010000000001000F"}, {6, "auxiliary"}}),
        snapshot("upd", {{2, "upd"}, {7, "update"}, {8, "+65536"}, {9, "partial"}}),
        "dependency\tupd\trequired-base\tbase",
        "compose\tupd\treplace-delete-v1\tbase\t" + kHex64,
        "remove\tupd\tromfs/b",
        "remove\tupd\tromfs/a",
        "dependency\tupd\trequires\tdlc1",
        snapshot("noprog", {{2, "np"},
                            {3, "switch2"},
                            {5, "-"},
                            {6, "auxiliary"},
                            {7, "standalone-update"},
                            {8, "4294967295"},
                            {11, "meta-acid3072-v1"}}),
        dlc("dlc1", {{2, "dlc/one"}}),
        "content\tdlc1\t" + kHex32,
        dlc("dlc2"),
        "addon\tdlc2\t0100000000011001",
    });
    // ASSERT is needed here because the lines below dereference the result, which holds no
    // manifest when the parse failed.
    auto parsed = parse_import_manifest_text(text, default_import_limits());
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->declarations.size(), 7u);
    EXPECT_EQ(parsed->text, text);
    // The index maps a key to its position in declarations, which keeps manifest order: "upd" is
    // the fourth snapshot line, hence 3, although it sorts last among the keys.
    EXPECT_EQ(parsed->index, (std::map<std::string, size_t>{{"aux1", 1},
                                                            {"aux15", 2},
                                                            {"base", 0},
                                                            {"dlc1", 5},
                                                            {"dlc2", 6},
                                                            {"noprog", 4},
                                                            {"upd", 3}}));

    Digest ab = digest_of(0xab);
    // The digest text is taken from record_text itself and spliced into the expected string, so
    // this test does not fix how a digest is rendered, only that the build record arrived in
    // build_id.
    const std::string hex_ab = record_text(ab);
    // Sets and maps appear in ascending order, not manifest order: ".listing" precedes
    // "romfs/.listing" and AmericanEnglish precedes Japanese, though the manifest lists both pairs
    // the other way round. Quotes in the title are escaped in the rendering, while the two UTF-8
    // bytes of the accented letter pass through unchanged. The second entry shows how absent
    // values look: None, [] and {}.
    std::vector<std::string> expected = {
        "SnapshotDeclaration { key: \"base\", root: \".\", platform: Switch1, "
        "application_id: 72057594037993472, program_id: Some(72057594037993472), "
        "program_kind: Primary, snapshot_type: Base, numeric_version: 0, complete: true, "
        "npdm_profile: MetaAcid2048V1, build_id: Some(" +
            hex_ab +
            "), content_id: None, addon_title_id: None, dependencies: [], composition: None, "
            "exclusions: {\".listing\", \"romfs/.listing\"}, "
            "program_views: {\"program1\", \"program15\"}, data_views: {\"control\", \"legal\"}, "
            "presentation: {\"display-version\": \"1.0.0\", \"publisher\": \"Studio\", "
            "\"title\": \"Game \\\"X\\\" \xc3\xa9\"}, nacp: Some(\"control/control.nacp\"), "
            "icons: {\"AmericanEnglish\": \"control/icon_AmericanEnglish.dat\", "
            "\"Japanese\": \"control/icon_Japanese.dat\"} }",
        "SnapshotDeclaration { key: \"aux1\", root: \"program1\", platform: Switch1, "
        "application_id: 72057594037993472, program_id: Some(72057594037993473), "
        "program_kind: Auxiliary, snapshot_type: Base, numeric_version: 0, complete: true, "
        "npdm_profile: MetaAcid2048V1, build_id: None, content_id: None, addon_title_id: None, "
        "dependencies: [], composition: None, exclusions: {}, program_views: {}, "
        "data_views: {}, presentation: {}, nacp: None, icons: {} }",
    };
    EXPECT_EQ(record_text(parsed->declarations[0]), expected[0]);
    EXPECT_EQ(record_text(parsed->declarations[1]), expected[1]);

    const SnapshotDeclaration& aux15 = parsed->declarations[2];
    EXPECT_EQ(aux15.program_id, 0x010000000001000Full);

    const SnapshotDeclaration& upd = parsed->declarations[3];
    EXPECT_EQ(upd.snapshot_type, SnapshotType::Update);
    // The field was written "+65536": one leading plus sign is accepted and does not change the
    // value.
    EXPECT_EQ(upd.numeric_version, 65536u);
    EXPECT_FALSE(upd.complete);
    // The two dependency lines are separated by compose and remove records for the same key, so
    // this also shows that records accumulate on their snapshot and need not be adjacent.
    EXPECT_EQ(upd.dependencies,
              (std::vector<std::pair<DependencyKind, std::string>>{
                  {DependencyKind::RequiredBase, "base"}, {DependencyKind::Requires, "dlc1"}}));
    ASSERT_TRUE(upd.composition);
    // The manifest removes romfs/b before romfs/a; the expected composition lists them in
    // ascending order.
    EXPECT_EQ(*upd.composition, (Composition{"base", ab, {"romfs/a", "romfs/b"}}));

    const SnapshotDeclaration& noprog = parsed->declarations[4];
    EXPECT_EQ(noprog.platform, Platform::Switch2);
    // A "-" in field 5 becomes an empty optional, not zero. It is accepted because the record
    // names an NPDM profile; with neither, the manifest is refused.
    EXPECT_EQ(noprog.program_id, std::nullopt);
    EXPECT_EQ(noprog.program_kind, ProgramKind::Auxiliary);
    EXPECT_EQ(noprog.snapshot_type, SnapshotType::StandaloneUpdate);
    // 2^32 - 1 is the largest version that fits; 4294967296 is among the refusals.
    EXPECT_EQ(noprog.numeric_version, 4294967295u);
    EXPECT_EQ(noprog.npdm_profile, NpdmProfile::MetaAcid3072V1);

    const SnapshotDeclaration& dlc1 = parsed->declarations[5];
    EXPECT_EQ(dlc1.root, "dlc/one");
    EXPECT_EQ(dlc1.snapshot_type, SnapshotType::Dlc);
    // The word "none" has a different result in each column: role "none" becomes
    // ProgramKind::Unknown, and profile "none" becomes NpdmProfile::Absent.
    EXPECT_EQ(dlc1.program_kind, ProgramKind::Unknown);
    EXPECT_EQ(dlc1.npdm_profile, NpdmProfile::Absent);
    // Zero-initialised so that setting byte 15 gives the 16 bytes spelled by kHex32.
    std::array<uint8_t, 16> content{};
    content[15] = 0xcd;
    EXPECT_EQ(dlc1.content_id, content);
    // dlc2 has no content record and qualifies through its add-on title ID instead. The ID is
    // application ID + 0x1001, the lowest value in that application's range.
    EXPECT_EQ(parsed->declarations[6].addon_title_id, 0x0100000000011001ull);

    EXPECT_EQ(parsed->text_sha256,
              sha256(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

// LF, CRLF and a mixture of both give the same declarations, with or without a line end after the
// last record. The stored text and its digest still follow the exact bytes, so manifests with
// equal declarations can have different digests.
TEST(ImportManifest, LineEnds) {
    const std::string plain = manifest({snapshot("a"), snapshot("b")});
    auto reference = parse_import_manifest_text(plain, default_import_limits());
    ASSERT_TRUE(reference) << reference.error().message;
    for (const std::string& variant :
         {plain + "\n", std::string("TQIMPORT\t1\r\n") + snapshot("a") + "\r\n" + snapshot("b"),
          std::string("TQIMPORT\t1\r\n") + snapshot("a") + "\n" + snapshot("b") + "\r\n"}) {
        auto parsed = parse_import_manifest_text(variant, default_import_limits());
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->declarations, reference->declarations);
        EXPECT_EQ(parsed->text, variant);
        EXPECT_NE(parsed->text_sha256, reference->text_sha256);
    }
}

// One refused manifest. The message is compared in full, so a case also fixes which check reports
// first when a text breaks several rules; the label identifies the row when an expectation fails.
struct Case {
    const char* label;
    std::string text;
    WriterErrorKind kind;
    std::string message;
};

// Each text breaks a rule at a particular stage: header and encoding, record scope, the fields of
// one record, or rules across declarations. All of these report InvalidInput; exceeded budgets
// have another kind and are covered by the limit tests.
TEST(ImportManifest, Refusals) {
    const WriterErrorKind bad = WriterErrorKind::InvalidInput;
    const std::string profile = "unsupported import profile: ";
    const std::string unsafe = profile + "unsafe or non-ASCII portable path";
    const std::string hex = "invalid hexadecimal identity";
    const std::string base = snapshot("base");
    // A partial snapshot is valid only with a composition, so cases that use it for another
    // purpose also add the compose line, which names the same key "p".
    const std::string partial = snapshot("p", {{9, "partial"}});
    const std::string compose = "compose\tp\treplace-delete-v1\tbase\t" + kHex64;
    // Covers no match, two matches and an owner that is a DLC. In the two-match case a1 and a2
    // have different keys but the same root and Program ID, so each would satisfy the view alone.
    const std::string child =
        "child Program view needs exactly one matching auxiliary snapshot/version";
    const std::string control =
        "control metadata needs an executable snapshot and an explicit NACP";
    // One message for three conditions: the owner is a DLC, it has no Content ID, and the ID lies
    // within application ID + 0x1001 to + 0x1FFF. 0100000000012001 is too high and
    // 0100000000011000 just too low.
    const std::string addon =
        "an add-on title ID needs a DLC without Content ID, in its application's add-on range";
    const std::string dlc_rule =
        profile + "DLC must be complete, non-executable and have a Content ID or add-on title ID";
    // Shared by dependencies and compositions. The zero part concerns a composition's base
    // identity: 64 zero digits are well-formed hexadecimal but still refused.
    const std::string refs = "missing/self/zero dependency or composition base";
    const std::string content = "content\td\t" + kHex32;
    auto with = [&](std::vector<std::string> lines) { return manifest(lines); };
    // Several rows fix precedence. A snapshot line declares a key only with exactly twelve fields:
    // cut to eleven it is an ordinary record, so a new key gives "record precedes its snapshot
    // declaration" and a known key gives "unknown declaration record". A remove path is checked
    // before the missing composition, and an icon path before its language. One final newline ends
    // the last record, but a second leaves an empty record. The partial DLC carries a composition
    // so that the DLC rule, not the partial-source rule, is what fails.
    const std::vector<Case> cases = {
        // Header and text.
        {"empty text", "", bad, profile + "expected TQIMPORT version 1"},
        {"version 2", "TQIMPORT\t2\n" + base, bad, profile + "expected TQIMPORT version 1"},
        {"magic with space", "TQIMPORT 1\n" + base, bad, profile + "expected TQIMPORT version 1"},
        {"header only", "TQIMPORT\t1\n", bad, "manifest has no snapshots"},
        {"not UTF-8", with({base, "title\tbase\t\xff"}), bad, "manifest is not UTF-8"},
        {"overlong UTF-8", with({base, "title\tbase\t\xc0\xaf"}), bad, "manifest is not UTF-8"},
        {"blank line", with({base, "", snapshot("b")}), bad, "empty/oversized manifest record"},
        {"two final newlines", with({base}) + "\n\n", bad, "empty/oversized manifest record"},
        // Record scope.
        {"one field", with({base, "build"}), bad, "missing record scope"},
        {"undeclared key", with({base, "build\tother\t" + kHex64}), bad,
         "record precedes its snapshot declaration"},
        {"record before its snapshot", with({"build\tbase\t" + kHex64, base}), bad,
         "record precedes its snapshot declaration"},
        {"snapshot of 11 fields, new key",
         with({base, snapshot("x").substr(0, snapshot("x").rfind('\t'))}), bad,
         "record precedes its snapshot declaration"},
        {"snapshot of 11 fields, known key", with({base, base.substr(0, base.rfind('\t'))}), bad,
         profile + "unknown declaration record"},
        {"snapshot of 13 fields", with({base, snapshot("base", {{12, "x"}})}), bad,
         profile + "unknown declaration record"},
        {"build of 4 fields", with({base, "build\tbase\t" + kHex64 + "\tx"}), bad,
         profile + "unknown declaration record"},
        {"unknown keyword", with({base, "frobnicate\tbase\tx"}), bad,
         profile + "unknown declaration record"},
        // Snapshot fields.
        {"empty key", with({snapshot("")}), bad, "invalid snapshot key"},
        {"key of 65 bytes", with({snapshot(std::string(65, 'k'))}), bad, "invalid snapshot key"},
        {"key with dot", with({snapshot("a.b")}), bad, "invalid snapshot key"},
        {"duplicate key", with({base, base}), bad, "duplicate snapshot key"},
        {"root with . component", with({snapshot("base", {{2, "./x"}})}), bad, unsafe},
        {"absolute root", with({snapshot("base", {{2, "/x"}})}), bad, unsafe},
        {"empty root", with({snapshot("base", {{2, ""}})}), bad, "empty, long or deep import path"},
        {"reserved root", with({snapshot("base", {{2, "a/Nul.txt"}})}), bad,
         "Windows reserved path component"},
        {"platform", with({snapshot("base", {{3, "Switch1"}})}), bad,
         profile + "explicit platform required"},
        {"application ID 15 digits", with({snapshot("base", {{4, "010000000001000"}})}), bad, hex},
        {"application ID zero", with({snapshot("base", {{4, std::string(16, '0')}})}), bad,
         "application ID must be nonzero hex16"},
        {"Program ID not hex", with({snapshot("base", {{5, "010000000001000g"}})}), bad, hex},
        {"Program ID zero", with({snapshot("base", {{5, std::string(16, '0')}})}), bad,
         "Program ID must be nonzero hex16"},
        {"role none with Program ID", with({snapshot("base", {{6, "none"}})}), bad,
         "invalid Program role"},
        {"role unknown", with({snapshot("base", {{6, "Primary"}})}), bad, "invalid Program role"},
        {"type", with({snapshot("base", {{7, "patch"}})}), bad, profile + "unknown snapshot type"},
        {"version 2^32", with({snapshot("base", {{8, "4294967296"}})}), bad,
         "invalid opaque numeric version"},
        {"version ++1", with({snapshot("base", {{8, "++1"}})}), bad,
         "invalid opaque numeric version"},
        {"version -1", with({snapshot("base", {{8, "-1"}})}), bad,
         "invalid opaque numeric version"},
        {"version empty", with({snapshot("base", {{8, ""}})}), bad,
         "invalid opaque numeric version"},
        {"version +", with({snapshot("base", {{8, "+"}})}), bad, "invalid opaque numeric version"},
        {"version hex", with({snapshot("base", {{8, "0x10"}})}), bad,
         "invalid opaque numeric version"},
        {"completeness", with({snapshot("base", {{9, "full"}})}), bad,
         "explicit completeness required"},
        {"layout", with({snapshot("base", {{10, "materialized-v2"}})}), bad,
         profile + "unknown extracted layout contract"},
        {"NPDM profile", with({snapshot("base", {{11, "meta-acid4096-v1"}})}), bad,
         profile + "unknown NPDM profile"},
        // Records.
        {"build not hex", with({base, "build\tbase\t" + kHex64.substr(1)}), bad, hex},
        {"duplicate build", with({base, "build\tbase\t" + kHex64, "build\tbase\t" + kHex64}), bad,
         "duplicate Build ID declaration"},
        {"content of 31 digits", with({dlc("d"), "content\td\t" + kHex32.substr(1)}), bad, hex},
        {"duplicate content", with({dlc("d"), content, content}), bad,
         "duplicate Content ID declaration"},
        {"add-on not hex", with({dlc("d"), "addon\td\tx"}), bad, hex},
        {"duplicate add-on",
         with({dlc("d"), "addon\td\t0100000000011001", "addon\td\t0100000000011002"}), bad,
         "invalid or duplicate add-on title ID"},
        {"dependency kind", with({base, snapshot("b"), "dependency\tb\trecommends\tbase"}), bad,
         profile + "dependency kind"},
        {"duplicate dependency target",
         with({base, snapshot("b"), "dependency\tb\trequires\tbase",
               "dependency\tb\trequired-base\tbase"}),
         bad, "duplicate dependency"},
        {"compose contract",
         with({base, partial, "compose\tp\treplace-delete-v2\tbase\t" + kHex64}), bad,
         profile + "unknown declaration record"},
        {"compose identity", with({base, partial, "compose\tp\treplace-delete-v1\tbase\txx"}), bad,
         hex},
        {"duplicate composition", with({base, partial, compose, compose}), bad,
         "duplicate composition"},
        {"remove without composition", with({base, partial, "remove\tp\tromfs/a", compose}), bad,
         "remove without composition"},
        {"duplicate tombstone", with({base, partial, compose, "remove\tp\ta", "remove\tp\ta"}), bad,
         "duplicate tombstone"},
        {"remove path checked first", with({base, "remove\tbase\ta/../b"}), bad, unsafe},
        {"exclusion not .listing", with({base, "exclude\tbase\tromfs/x.listing"}), bad,
         profile + "v1 artifact exclusions are exact .listing files only"},
        {"exclusion of a folder below .listing", with({base, "exclude\tbase\t.listing/x"}), bad,
         profile + "v1 artifact exclusions are exact .listing files only"},
        {"duplicate exclusion",
         with({base, "exclude\tbase\tromfs/.listing", "exclude\tbase\tromfs/.listing"}), bad,
         "duplicate exclusion"},
        {"data view", with({base, "data-view\tbase\thtml"}), bad,
         "invalid or duplicate ancillary data view"},
        {"duplicate data view", with({base, "data-view\tbase\tlogo", "data-view\tbase\tlogo"}), bad,
         "invalid or duplicate ancillary data view"},
        {"view program01", with({base, "program-view\tbase\tprogram01"}), bad,
         "invalid or duplicate child Program view"},
        {"view program16", with({base, "program-view\tbase\tprogram16"}), bad,
         "invalid or duplicate child Program view"},
        {"view program0", with({base, "program-view\tbase\tprogram0"}), bad,
         "invalid or duplicate child Program view"},
        {"view program+1", with({base, "program-view\tbase\tprogram+1"}), bad,
         "invalid or duplicate child Program view"},
        {"empty title", with({base, "title\tbase\t"}), bad,
         "invalid/duplicate presentation declaration"},
        {"title of 4097 bytes", with({base, "title\tbase\t" + std::string(4097, 't')}), bad,
         "invalid/duplicate presentation declaration"},
        {"title with control", with({base, "publisher\tbase\ta\x01"}), bad,
         "invalid/duplicate presentation declaration"},
        {"title with DEL", with({base, "publisher\tbase\ta\x7f"}), bad,
         "invalid/duplicate presentation declaration"},
        {"title with C1 control", with({base, "display-version\tbase\t1\xc2\x9f"}), bad,
         "invalid/duplicate presentation declaration"},
        {"duplicate title", with({base, "title\tbase\ta", "title\tbase\tb"}), bad,
         "invalid/duplicate presentation declaration"},
        {"NACP path", with({base, "nacp\tbase\tcontrol\\control.nacp"}), bad, unsafe},
        {"duplicate NACP", with({base, "nacp\tbase\ta.nacp", "nacp\tbase\tb.nacp"}), bad,
         "duplicate NACP declaration"},
        {"icon path before language", with({base, "nacp\tbase\tn", "icon\tbase\tKlingon\tcon"}),
         bad, "Windows reserved path component"},
        {"icon language", with({base, "nacp\tbase\tn", "icon\tbase\tenglish\ti.dat"}), bad,
         profile + "icon language is not a native NACP language"},
        {"duplicate icon",
         with({base, "nacp\tbase\tn", "icon\tbase\tFrench\ta", "icon\tbase\tFrench\tb"}), bad,
         "duplicate icon language"},
        // Rules across declarations.
        {"view without its auxiliary", with({base, "program-view\tbase\tprogram2"}), bad, child},
        {"view with two matches",
         with({base, "program-view\tbase\tprogram1",
               snapshot("a1", {{2, "program1"}, {5, "0100000000010001"}, {6, "auxiliary"}}),
               snapshot("a2", {{2, "program1"}, {5, "0100000000010001"}, {6, "auxiliary"}})}),
         bad, child},
        {"view of a DLC", with({dlc("d"), content, "program-view\td\tprogram1"}), bad, child},
        {"NACP of a DLC", with({dlc("d"), content, "nacp\td\tn"}), bad, control},
        {"icon without NACP", with({base, "icon\tbase\tFrench\ta"}), bad, control},
        {"role not declared", with({snapshot("base", {{5, "-"}, {6, "none"}})}), bad,
         "executable Program role must be explicitly declared"},
        {"partial without composition", with({base, partial}), bad,
         "partial source requires composition; complete source must not compose"},
        {"complete with composition",
         with({base, snapshot("p"), "compose\tp\treplace-delete-v1\tbase\t" + kHex64}), bad,
         "partial source requires composition; complete source must not compose"},
        {"add-on on a base", with({base, "addon\tbase\t0100000000011001"}), bad, addon},
        {"add-on with Content ID", with({dlc("d"), content, "addon\td\t0100000000011001"}), bad,
         addon},
        {"add-on outside the range", with({dlc("d"), "addon\td\t0100000000012001"}), bad, addon},
        {"add-on of low bits zero", with({dlc("d"), "addon\td\t0100000000011000"}), bad, addon},
        {"no Program ID nor NPDM profile", with({snapshot("base", {{5, "-"}, {11, "none"}})}), bad,
         "Program ID requires a declaration or explicit NPDM profile"},
        {"DLC without Content ID", with({dlc("d")}), bad, dlc_rule},
        {"DLC with Program ID", with({dlc("d", {{5, kApp}, {6, "primary"}}), content}), bad,
         dlc_rule},
        {"DLC with NPDM profile", with({dlc("d", {{11, "meta-acid2048-v1"}}), content}), bad,
         dlc_rule},
        {"DLC with Build ID", with({dlc("d"), content, "build\td\t" + kHex64}), bad, dlc_rule},
        {"partial DLC",
         with({base, dlc("d", {{9, "partial"}}), content,
               "compose\td\treplace-delete-v1\tbase\t" + kHex64}),
         bad, dlc_rule},
        {"dependency on itself", with({base, "dependency\tbase\trequires\tbase"}), bad, refs},
        {"dependency missing", with({base, "dependency\tbase\trequires\tnone"}), bad, refs},
        {"composition over itself",
         with({base, partial, "compose\tp\treplace-delete-v1\tp\t" + kHex64}), bad, refs},
        {"composition over missing",
         with({base, partial, "compose\tp\treplace-delete-v1\tnone\t" + kHex64}), bad, refs},
        {"composition over zero identity",
         with({base, partial, "compose\tp\treplace-delete-v1\tbase\t" + std::string(64, '0')}), bad,
         refs},
    };
    for (const Case& c : cases) {
        // Integrity is a kind no row expects. If a text were accepted, failure() would leave it in
        // place and both comparisons would fail, not just the message.
        WriterErrorKind kind = WriterErrorKind::Integrity;
        EXPECT_EQ(failure(c.text, default_import_limits(), &kind), c.message) << c.label;
        EXPECT_EQ(kind, c.kind) << c.label;
    }
}

// The accepted neighbours of the refusals: 64 key bytes against 65, ".hidden/x" against "./x",
// "+0007" against "++1". The upper case row also shows that an application ID may differ from the
// Program ID, since field 5 keeps kApp. A snapshot may have a role without a Program ID when it
// names an NPDM profile, and 0x1FFF is the last add-on offset.
TEST(ImportManifest, AcceptedEdges) {
    const std::string base = snapshot("base");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"key of 64 bytes", manifest({snapshot(std::string(64, 'K'))})},
        {"key characters", manifest({snapshot("aZ09-_")})},
        {"hidden root component", manifest({snapshot("base", {{2, ".hidden/x"}})})},
        {"upper case hex", manifest({snapshot("base", {{4, "01000000000ABC00"}})})},
        {"version with zeros", manifest({snapshot("base", {{8, "+0007"}})})},
        {"role without Program ID", manifest({snapshot("base", {{5, "-"}})})},
        {"dependency declared later",
         manifest({base, "dependency\tbase\trequires\tlater", snapshot("later")})},
        {"DLC with add-on ID only", manifest({dlc("d"), "addon\td\t0100000000011fff"})},
    };
    for (const auto& [label, text] : cases)
        EXPECT_EQ(failure(text), "") << label;
}

TEST(ImportManifest, RecordLength) {
    // A dependency target is any text up to the cross-record check, so the line
    // length alone decides between the two messages.
    const std::string prefix = "dependency\tbase\trequires\t";
    // The prefix is 25 bytes, so 16,359 fill characters make a line of exactly 16,384 bytes. It
    // passes the length check and fails later because no snapshot has that name.
    const std::string at_bound = prefix + std::string(16384 - prefix.size(), 't');
    EXPECT_EQ(failure(manifest({snapshot("base"), at_bound})),
              "missing/self/zero dependency or composition base");
    EXPECT_EQ(failure(manifest({snapshot("base"), at_bound + "t"})),
              "empty/oversized manifest record");
    // With the carriage return the line is 16,385 bytes, yet it is accepted as a record: the CR
    // belongs to the line end and is not counted. The final newline is added so that the CR stands
    // before one.
    EXPECT_EQ(failure(manifest({snapshot("base"), at_bound + "\r"}) + "\n"),
              "missing/self/zero dependency or composition base");
}

// The limit is inclusive: three snapshots pass and the fourth is refused. The kind is
// ResourceLimit rather than InvalidInput, so callers can tell a manifest that is too large from
// one that is malformed.
TEST(ImportManifest, SnapshotCountLimit) {
    ImportLimits limits = default_import_limits();
    limits.max_snapshots = 3;
    std::vector<std::string> lines = {snapshot("s0"), snapshot("s1"), snapshot("s2")};
    EXPECT_EQ(failure(manifest(lines), limits), "");
    lines.push_back(snapshot("s3"));
    WriterErrorKind kind{};
    EXPECT_EQ(failure(manifest(lines), limits, &kind), "too many declared snapshots");
    EXPECT_EQ(kind, WriterErrorKind::ResourceLimit);
}

// Both limits are inclusive and share one message, so the inputs separate them: "abcd/efg" has 8
// bytes and 2 components and passes, "abcd/efgh" has 9 bytes, and "a/b/c" has only 5 bytes but 3
// components.
TEST(ImportManifest, PathLimitsApply) {
    ImportLimits limits = default_import_limits();
    limits.max_path_bytes = 8;
    limits.max_path_depth = 2;
    EXPECT_EQ(failure(manifest({snapshot("base", {{2, "abcd/efg"}})}), limits), "");
    EXPECT_EQ(failure(manifest({snapshot("base", {{2, "abcd/efgh"}})}), limits),
              "empty, long or deep import path");
    EXPECT_EQ(failure(manifest({snapshot("base", {{2, "a/b/c"}})}), limits),
              "empty, long or deep import path");
}

TEST(ImportManifest, ByteBudgets) {
    const std::string text = manifest({snapshot("base")});
    ImportLimits limits = default_import_limits();
    WriterErrorKind kind{};
    // A text of exactly the budget passes; lowering the budget by one byte refuses the same text.
    limits.max_manifest_bytes = text.size();
    EXPECT_EQ(failure(text, limits), "");
    limits.max_manifest_bytes = text.size() - 1;
    EXPECT_EQ(failure(text, limits, &kind), "manifest exceeds byte budget");
    EXPECT_EQ(kind, WriterErrorKind::ResourceLimit);

    // inventory_bytes / 8 caps the text as well: 1 MiB allows 131,072 bytes.
    limits = default_import_limits();
    limits.inventory_bytes = kMiB;
    // The header line takes 11 bytes, so the text is exactly 131,072 bytes. The filler is one
    // record far over the record length limit, and getting that message proves that the byte
    // budget was passed first. One more byte changes the message to the budget's.
    std::string at_bound = "TQIMPORT\t1\n" + std::string(131072 - 11, 'x');
    EXPECT_EQ(failure(at_bound, limits), "empty/oversized manifest record");
    EXPECT_EQ(failure(at_bound + "x", limits, &kind), "manifest exceeds byte budget");

    // A zero budget is rejected as an unusable limit, not reported as a text that exceeds it. The
    // text is otherwise valid, so the message comes from checking the limits themselves.
    limits.max_manifest_bytes = 0;
    EXPECT_EQ(failure(text, limits, &kind), "unsupported import resource limits");
    EXPECT_EQ(kind, WriterErrorKind::ResourceLimit);
}

// The budget is charged before the records are interpreted, by the keyword alone: these two-field
// snapshot lines are not valid declarations but still cost 4096 each.
TEST(ImportManifest, MetadataBudget) {
    // 8 per byte plus 4096 per "snapshot" line: 200 such lines leave 28,672 bytes of
    // text within 1 MiB.
    ImportLimits limits = default_import_limits();
    limits.inventory_bytes = kMiB;
    std::string text = "TQIMPORT\t1\n";
    for (int i = 0; i < 200; ++i)
        text += "snapshot\tx\n";
    // 200 * 4096 = 819,200 leaves 229,376 of 1,048,576, and 229,376 / 8 = 28,672 bytes. The header
    // and the snapshot lines use 2,211 of them; the filler supplies the rest as a line that is not
    // a snapshot. At the bound the parser goes on to the first record and refuses its undeclared
    // key, while one more byte costs 8 and exceeds the budget.
    text += std::string(28672 - text.size(), 'p');
    WriterErrorKind kind{};
    EXPECT_EQ(failure(text, limits), "record precedes its snapshot declaration");
    EXPECT_EQ(failure(text + "p", limits, &kind), "manifest decoded metadata budget");
    EXPECT_EQ(kind, WriterErrorKind::ResourceLimit);
}

TEST(ImportManifest, ReadersAgreeOnDigest) {
    // The digest below depends on these bytes, including the final newline and the default fields
    // of snapshot(). A change to those defaults needs a newly computed digest.
    const std::string text = manifest({snapshot("base"), "title\tbase\tGame"}) + "\n";
    auto memory = parse_import_manifest_text(text, default_import_limits());
    ASSERT_TRUE(memory) << memory.error().message;
    // SHA-256 of these exact bytes, computed independently.
    EXPECT_EQ(to_hex(memory->text_sha256),
              "471637b83b38dd945ee2aa183eb39040033d9913d937e0543a2be0cccfb51534");

    // The same bytes through a source object and then through a file must give an equal manifest,
    // with the same text and digest, not merely equal declarations.
    MemorySource source(Bytes(text.begin(), text.end()));
    auto streamed = parse_import_manifest(source, default_import_limits());
    ASSERT_TRUE(streamed) << streamed.error().message;
    EXPECT_EQ(*streamed, *memory);

    testing::ScratchDir dir;
    std::string path = dir.file("game.tqimport");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading. Binary mode prevents newline translation, which would
    // change the digest on some platforms.
    std::ofstream(path, std::ios::binary) << text;
    auto file = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(file);
    // The parser takes over the file handle, so the budget check below has to open the path again.
    auto from_file = parse_import_manifest_file(std::move(*file), default_import_limits());
    ASSERT_TRUE(from_file) << from_file.error().message;
    EXPECT_EQ(*from_file, *memory);

    // A file one byte over the budget is refused after reading one byte past it.
    ImportLimits limits = default_import_limits();
    limits.max_manifest_bytes = text.size() - 1;
    auto reopened = File::open(path, OpenMode::ReadOnly);
    ASSERT_TRUE(reopened);
    auto refused = parse_import_manifest_file(std::move(*reopened), limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "manifest exceeds byte budget");
}

// A directory handle can be opened but not read as a file, which forces a read error without
// special permissions. The failure must be reported as Io, not as a malformed manifest. Only the
// "os error" part of the message is checked, because the rest depends on the platform.
TEST(ImportManifest, ReadFailureIsIo) {
    testing::ScratchDir dir;
    auto folder = File::open_directory(dir.path());
    ASSERT_TRUE(folder);
    auto parsed = parse_import_manifest_file(std::move(*folder), default_import_limits());
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, WriterErrorKind::Io);
    EXPECT_NE(parsed.error().message.find("os error"), std::string::npos) << parsed.error().message;
}

TEST(ImportManifest, SameDeclaration) {
    // A matching pair for the view "program3": the child's root is the parent's root plus the view
    // name, and its Program ID is the parent's with 3 in the last digit. The parent is an Update
    // and the child a StandaloneUpdate, which still match; platform, application, version and NPDM
    // profile are equal.
    SnapshotDeclaration parent;
    parent.key = "p";
    parent.root = "game";
    parent.platform = Platform::Switch1;
    parent.application_id = 0x0100000000010000;
    parent.program_id = 0x0100000000010000;
    parent.program_kind = ProgramKind::Primary;
    parent.snapshot_type = SnapshotType::Update;
    parent.numeric_version = 7;
    parent.npdm_profile = NpdmProfile::MetaAcid2048V1;
    SnapshotDeclaration child = parent;
    child.key = "c";
    child.root = "game/program3";
    child.program_id = 0x0100000000010003;
    child.program_kind = ProgramKind::Auxiliary;
    child.snapshot_type = SnapshotType::StandaloneUpdate;
    EXPECT_TRUE(same_declaration(parent, "program3", child));
    // The child is unchanged, but its root and ID belong to view 3, so asking for view 4 must
    // fail.
    EXPECT_FALSE(same_declaration(parent, "program4", child));

    // The lambdas capture nothing, so they convert to this plain function pointer. Both
    // declarations are passed because some mismatches can only be made by changing the parent or
    // both sides.
    struct Change {
        const char* label;
        void (*apply)(SnapshotDeclaration& parent, SnapshotDeclaration& child);
    };
    // Each entry breaks the matching pair in one respect. In "ID with other high bits", 0x...10013
    // still ends in 3, so the last digit alone is not enough. In "ID equal to the parent's" the
    // parent moves to 0x...10003, where the last digit and the higher bits both fit and only the
    // equality is wrong.
    const Change changes[] = {
        {"parent without Program ID", [](auto& p, auto&) { p.program_id.reset(); }},
        {"root beside the parent", [](auto&, auto& c) { c.root = "program3"; }},
        {"platform", [](auto&, auto& c) { c.platform = Platform::Switch2; }},
        {"application", [](auto&, auto& c) { c.application_id += 0x2000; }},
        {"ID with other high bits", [](auto&, auto& c) { c.program_id = 0x0100000000010013; }},
        {"ID equal to the parent's", [](auto& p, auto&) { p.program_id = 0x0100000000010003; }},
        {"NPDM profile", [](auto&, auto& c) { c.npdm_profile = NpdmProfile::MetaAcid3072V1; }},
        {"NPDM profile absent",
         [](auto& p, auto& c) {
             // Both sides change, so the profiles are still equal; the refusal shows that equality
             // is not enough and a profile must be present.
             p.npdm_profile = NpdmProfile::Absent;
             c.npdm_profile = NpdmProfile::Absent;
         }},
        {"primary child", [](auto&, auto& c) { c.program_kind = ProgramKind::Primary; }},
        {"version", [](auto&, auto& c) { c.numeric_version = 8; }},
        {"base child of an update", [](auto&, auto& c) { c.snapshot_type = SnapshotType::Base; }},
        {"DLC parent",
         [](auto& p, auto& c) {
             // Likewise equal on both sides: a DLC cannot own a child Program view even when the
             // types agree.
             p.snapshot_type = SnapshotType::Dlc;
             c.snapshot_type = SnapshotType::Dlc;
         }},
    };
    for (const Change& change : changes) {
        // Fresh copies for every entry, so that one change does not carry over and hide the effect
        // of the next.
        SnapshotDeclaration p = parent;
        SnapshotDeclaration c = child;
        change.apply(p, c);
        EXPECT_FALSE(same_declaration(p, "program3", c)) << change.label;
    }
    // With the parent at ".", the child's root is just the view name, without a "./" prefix. The
    // child is now an Update as well, so the same type on both sides is covered too.
    SnapshotDeclaration root_parent = parent;
    root_parent.root = ".";
    SnapshotDeclaration root_child = child;
    root_child.root = "program3";
    root_child.snapshot_type = SnapshotType::Update;
    EXPECT_TRUE(same_declaration(root_parent, "program3", root_child));
}

// The range is application ID + 0x1001 to + 0x1FFF, with both ends accepted. For the last
// application ID, adding 0x1000 would wrap to 0 in 64 bits and make add-on ID 1 seem to fit, so
// that overflow must be refused.
TEST(ImportManifest, AddonRange) {
    EXPECT_TRUE(addon_belongs_to_application(0x0100000000011001, 0x0100000000010000));
    EXPECT_TRUE(addon_belongs_to_application(0x0100000000011FFF, 0x0100000000010000));
    EXPECT_FALSE(addon_belongs_to_application(0x0100000000011000, 0x0100000000010000));
    EXPECT_FALSE(addon_belongs_to_application(0x0100000000012001, 0x0100000000010000));
    // The difference is 0x1001, the same as in the first accepted pair, but this application ID
    // has nonzero low 12 bits. The result must therefore not be decided by the difference alone.
    EXPECT_FALSE(addon_belongs_to_application(0x0100000000011801, 0x0100000000010800));
    // The last application ID has no add-on range inside 64 bits.
    EXPECT_FALSE(addon_belongs_to_application(0x0000000000000001, 0xFFFFFFFFFFFFF000));
}

}  // namespace
}  // namespace ordwick
