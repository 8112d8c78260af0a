// Latest-only selection over import manifests and the manifest of an extracted folder.
#include "import/manifest_selection.h"

#include <gtest/gtest.h>

#include "import/source_tree_fixture.h"

namespace ordwick {
namespace {

// Both IDs have 16 hex digits and differ only in the last one. Field 4 of a snapshot stays kApp
// throughout; a test that wants another Program replaces field 5 alone.
constexpr const char* kApp = "0100000000010000";
constexpr const char* kOtherProgram = "0100000000010008";
// 64 characters, the length of a SHA-256 digest in hex.
const std::string kIdentity = std::string(62, '0') + "ab";

// A "snapshot" record of a complete primary base; `changes` replace fields by number.
std::string snapshot(const std::string& key,
                     std::vector<std::pair<int, std::string>> changes = {}) {
    // The positions matter, because callers replace fields by index: 5 is the Program ID, 7 the
    // kind of snapshot, 8 the version, 9 complete or partial, 11 the NPDM profile. A field
    // inserted before these shifts the indexes used by every helper and case below.
    std::vector<std::string> f = {"snapshot",
                                  key,
                                  key,
                                  "switch1",
                                  kApp,
                                  kApp,
                                  "primary",
                                  "base",
                                  "0",
                                  "complete",
                                  "materialized-v1",
                                  "meta-acid2048-v1"};
    // Indexes must lie in 0 to 11, as the access is unchecked. If an index is given twice, the
    // later value stays.
    for (auto& [index, value] : changes)
        f[static_cast<size_t>(index)] = value;
    std::string line;
    // The tab goes before each field but the first, so 12 fields give 11 tabs and none trails.
    for (size_t i = 0; i < f.size(); ++i)
        line += (i ? "\t" : "") + f[i];
    return line;
}

// An update is the base record with fields 7, 8 and 9 replaced. The composition cases pass partial
// = true and add a compose record that names the snapshot it is laid over.
std::string update(const std::string& key, const std::string& version, bool partial = false) {
    return snapshot(key, {{7, "update"}, {8, version}, {9, partial ? "partial" : "complete"}});
}
// The order of the arguments is the direction: `key` is the snapshot being composed, `base` the
// one below it.
std::string compose(const std::string& key, const std::string& base) {
    return "compose\t" + key + "\treplace-delete-v1\t" + base + "\t" + kIdentity;
}
// `key` needs `target`, not the other way round. The cycle case below relies on this by adding one
// record in each direction.
std::string depends(const std::string& key, const std::string& target) {
    return "dependency\t" + key + "\trequires\t" + target;
}
// An add-on takes two records, the snapshot first and its content record second; a test below
// picks them by position. It has no Program ID ("-") and no NPDM profile, and its content ID is 32
// characters long.
std::vector<std::string> dlc(const std::string& key) {
    return {snapshot(key, {{5, "-"}, {6, "none"}, {7, "dlc"}, {11, "none"}}),
            "content\t" + key + "\t" + std::string(30, '0') + "cd"};
}

// `end` closes the header and each record, the last one included, so the same records can be
// written with "\n" or "\r\n".
std::string text_of(const std::vector<std::string>& lines, const char* end = "\n") {
    std::string text = std::string("TQIMPORT\t1") + end;
    for (const std::string& line : lines)
        text += line + end;
    return text;
}

// A fixture that does not parse throws instead of returning the error. A refusal seen through
// select() therefore comes from the selection and not from the parser.
ImportManifest parsed(const std::vector<std::string>& lines) {
    auto manifest = parse_import_manifest_text(text_of(lines), {});
    if (!manifest)
        throw std::runtime_error(manifest.error().message);
    return std::move(*manifest);
}

// An empty `addons` asks for no DLC, which is what most cases want.
Result<ManifestSelection> select(const std::vector<std::string>& lines,
                                 const std::set<std::string>& addons = {}) {
    return select_manifest_snapshots(parsed(lines), addons, {});
}

// Keys come out in declaration order, so comparing them also checks the order of the records.
std::vector<std::string> keys_of(const ImportManifest& manifest) {
    std::vector<std::string> out;
    for (const auto& d : manifest.declarations)
        out.push_back(d.key);
    return out;
}

using Keys = std::vector<std::string>;

// The highest version wins: 65536 beats the base's 0. The base then stays only if the update is
// composed over it or requires it, and in both cases it is listed in the closure. An update
// without such a link leaves the base in `omitted`.
TEST(SelectManifestSnapshots, TheUpdateBringsWhatItNeeds) {
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        Keys selected, omitted, closure;
    } cases[] = {
        {"composed over the base",
         {snapshot("base"), update("upd", "65536", true), compose("upd", "base")},
         {"base", "upd"},
         {},
         {"base"}},
        {"depending on the base",
         {snapshot("base"), update("upd", "65536"), depends("upd", "base")},
         {"base", "upd"},
         {},
         {"base"}},
        {"standing alone", {snapshot("base"), update("upd", "65536")}, {"upd"}, {"base"}, {}},
    };
    // The label is streamed into each check, since the loop would not otherwise tell which case
    // failed.
    for (const Case& c : cases) {
        auto selection = select(c.lines);
        ASSERT_TRUE(selection) << c.label << ": " << selection.error().message;
        EXPECT_EQ(keys_of(selection->manifest), c.selected) << c.label;
        EXPECT_EQ(selection->omitted, c.omitted) << c.label;
        EXPECT_EQ(selection->dependency_closure, c.closure) << c.label;
    }
}

// dlc-b is written before dlc-a on purpose: the omitted list must come back as dlc-b, dlc-a, which
// is input order and not sorted order.
TEST(SelectManifestSnapshots, AddOnsOnlyWhenRequested) {
    std::vector<std::string> lines = {snapshot("base")};
    for (auto& line : dlc("dlc-b"))
        lines.push_back(line);
    for (auto& line : dlc("dlc-a"))
        lines.push_back(line);
    // This link crosses from an add-on to the Program's own base, which the selection takes even
    // without it.
    lines.push_back(depends("dlc-a", "base"));

    auto plain = select(lines);
    ASSERT_TRUE(plain);
    EXPECT_EQ(keys_of(plain->manifest), Keys{"base"});
    EXPECT_EQ(plain->omitted, (Keys{"dlc-b", "dlc-a"}));

    auto chosen = select(lines, {"dlc-a"});
    ASSERT_TRUE(chosen) << chosen.error().message;
    EXPECT_EQ(keys_of(chosen->manifest), (Keys{"base", "dlc-a"}));
    EXPECT_EQ(chosen->omitted, Keys{"dlc-b"});
    EXPECT_TRUE(chosen->dependency_closure.empty());  // base was selected anyway
    // The records of a selected snapshot are kept in input order.
    EXPECT_EQ(chosen->manifest.text, text_of({snapshot("base"), dlc("dlc-a")[0], dlc("dlc-a")[1],
                                              depends("dlc-a", "base")}));

    // One key exists but names a base, the other does not exist at all. Both get the same error,
    // so a caller cannot tell them apart by the message.
    for (const char* key : {"base", "absent"}) {
        auto wrong = select(lines, {key});
        ASSERT_FALSE(wrong) << key;
        EXPECT_EQ(wrong.error(), invalid_input_error("selected DLC key is absent/not DLC"));
    }
}

// Each case parses and is refused by the selection. Versions are compared across kinds, so an
// update of version 0 clashes with the base of version 0. A composition must go downwards within
// one Program: update 65536 over base 131072 is refused, and so is one over a snapshot with
// another ID in field 5. The cycle is upd to base and back to upd.
TEST(SelectManifestSnapshots, Refusals) {
    std::vector<std::string> only_dlc = dlc("dlc");
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        const char* error;
    } cases[] = {
        {"two updates of one version",
         {snapshot("base"), update("u1", "65536"), update("u2", "65536")},
         "ambiguous declared Program version"},
        {"a base and an update of one version",
         {snapshot("base"), update("u1", "0")},
         "ambiguous declared Program version"},
        {"no Program ID",
         {snapshot("base", {{5, "-"}})},
         "latest-only selection requires explicit Program associations"},
        {"add-ons only", only_dlc, "no declared complete version selected"},
        {"composed over a higher version",
         {snapshot("base", {{8, "131072"}}), update("upd", "65536", true), compose("upd", "base")},
         "unresolvable composition scope/version"},
        {"composed over another Program",
         {snapshot("base"), snapshot("other", {{5, kOtherProgram}}), update("upd", "65536", true),
          compose("upd", "other")},
         "unresolvable composition scope/version"},
        {"a dependency cycle",
         {snapshot("base"), update("upd", "65536"), depends("upd", "base"), depends("base", "upd")},
         "unresolved/cyclic composition dependency closure"},
    };
    // The whole error is compared, kind and message, so a case cannot pass by being refused for
    // another reason.
    for (const Case& c : cases) {
        auto selection = select(c.lines);
        ASSERT_FALSE(selection) << c.label;
        EXPECT_EQ(selection.error(), invalid_input_error(c.error)) << c.label;
    }
}

// Selection rebuilds the text from the kept records: the input lines end in "\r\n", the output
// lines in "\n". The base and its record disappear, while the title record follows the update it
// names.
TEST(SelectManifestSnapshots, FiltersCarriageReturnLines) {
    std::vector<std::string> lines = {snapshot("base"), update("upd", "65536"),
                                      "title\tupd\tThe Game"};
    auto manifest = parse_import_manifest_text(text_of(lines, "\r\n"), {});
    ASSERT_TRUE(manifest) << manifest.error().message;
    auto selection = select_manifest_snapshots(*manifest, {}, {});
    ASSERT_TRUE(selection) << selection.error().message;
    EXPECT_EQ(selection->manifest.text, text_of({update("upd", "65536"), "title\tupd\tThe Game"}));
    // The base was dropped, so the update is now declaration 0. The title must not carry the
    // carriage return of its input line.
    EXPECT_EQ(selection->manifest.declarations[0].presentation.at("title"), "The Game");
}

TEST(ReadExtractedManifest, ReadsTheManifestBelowThePinnedFolder) {
    testing::SourceFolder folder;
    folder.write_text("extracted.tqimport", text_of({snapshot("base")}));
    auto manifest = read_extracted_manifest(folder.root(), {});
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(keys_of(*manifest), Keys{"base"});

    // The link points at the valid manifest in `folder`, which must stay alive until here. The
    // refusal is therefore about the link itself and not about a missing or bad target.
    testing::SourceFolder linked;
    linked.link("extracted.tqimport", folder.path("extracted.tqimport"));
    EXPECT_EQ(read_extracted_manifest(linked.root(), {}).error(),
              make_error(WriterErrorKind::Io, "reparse point in import source"));

    // A readable file with a wrong version is invalid input, while a folder that cannot be opened
    // is an Io error.
    testing::SourceFolder bad;
    bad.write_text("extracted.tqimport", "TQIMPORT\t2\n");
    EXPECT_EQ(read_extracted_manifest(bad.root(), {}).error(),
              invalid_input_error("unsupported import profile: expected TQIMPORT version 1"));
    EXPECT_EQ(read_extracted_manifest(bad.path("absent"), {}).error().kind, WriterErrorKind::Io);
}

}  // namespace
}  // namespace ordwick
