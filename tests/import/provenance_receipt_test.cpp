// Tests of the provenance receipt: the written text and its round trip, line
// ends, the byte budget, every reader refusal, the writer's bounds and the
// check of a receipt against an archive summary.
#include "import/provenance_receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/scratch_dir.h"

namespace ordwick {
namespace {

// The record texts below spell this number as 0100000000010000; both forms must change together or
// the archive check fails.
constexpr uint64_t kApp = 0x0100000000010000;
const std::string kProfile = "unsupported import profile: ";

// Kind and message, for readable comparisons.
std::string describe(const WriterError& error) {
    return std::string(writer_error_kind_name(error.kind)) + " " + error.message;
}
template <typename R>
std::string failure_of(const R& result) {
    // Success has a text of its own, so an unexpected success shows up as a readable mismatch and
    // error() is never called on a result without one.
    return result ? std::string("success") : describe(result.error());
}

std::string base_record(const std::string& key, const std::string& root) {
    // The fields are tab-separated and positional. The fifth is the application ID, the sixth the
    // Program ID (or - when not declared), the eighth the snapshot type and the ninth the version.
    // matching_summary repeats these values, so the two must stay in step.
    return "snapshot\t" + key + "\t" + root +
           "\tswitch1\t0100000000010000\t0100000000010000\tprimary\tbase\t0\tcomplete\t"
           "materialized-v1\tmeta-acid2048-v1\n";
}

// A base and its update.
std::string two_snapshot_manifest(const std::string& extra = "") {
    // The dependency line refers to the base by its key, so the keys used here also tie the
    // manifest to the receipt's snapshots.
    return "TQIMPORT\t1\n" + base_record("base", "base") +
           "snapshot\tupd\tupd\tswitch1\t0100000000010000\t0100000000010000\tprimary\tupdate\t"
           "65536\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n"
           "dependency\tupd\trequired-base\tbase\n" +
           extra;
}

ImportManifest parsed(const std::string& text, const ImportLimits& limits = {}) {
    // A manifest that does not parse ends the test with its own message, so a mistake in the
    // fixture is not taken for a receipt error.
    auto manifest = parse_import_manifest_text(text, limits);
    if (!manifest)
        throw std::runtime_error(manifest.error().message);
    return *manifest;
}

Digest digest_of(uint8_t fill) {
    Digest d;
    // One repeated byte gives a digest whose hex is easy to write out: 0x11 becomes 64 times the
    // digit 1.
    d.fill(fill);
    return d;
}

ProvenanceReceipt sample_receipt() {
    ProvenanceReceipt receipt;
    receipt.manifest = parsed(two_snapshot_manifest());
    using O = EvidenceOrigin;
    // Base and update together cover the four kinds of origin: declared, native structure, derived
    // and unknown. They also cover modules with and without a digest.
    SnapshotProvenance base;
    base.snapshot_identity = digest_of(0x11);
    // The origin must carry the digest of this very manifest text; the reader refuses a declared
    // fact that names another.
    base.program_id = {kApp, O::UserDeclaration{receipt.manifest.text_sha256, "program_id"}};
    base.build_id = {digest_of(0xab), O::NativeStructure{"nso0-v1", "base/exefs/main"}};
    base.modules = {{"exefs/main", digest_of(0xab)}, {"exefs/sdk", std::nullopt}};
    // The integrity map has the same keys as the module map, and its counts run from 0 to 3.
    base.module_integrity = {{"exefs/main", 3}, {"exefs/sdk", 0}};
    SnapshotProvenance update;
    update.snapshot_identity = digest_of(0x22);
    update.program_id = {kApp, O::Derived{digest_of(0x11), "exefs/main.npdm"}};
    update.build_id = {std::nullopt, O::Unknown{}};
    // Inserted out of key order on purpose; the text lists keys in byte order.
    receipt.snapshots.emplace("upd", update);
    receipt.snapshots.emplace("base", base);
    return receipt;
}

std::string hex_text(std::string_view text) {
    // Proofs, locations and the manifest are written as hex, so tabs and line ends inside them
    // cannot split a record.
    return hex_lower(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<ProvenanceReceipt> read_text(const std::string& text, const ImportLimits& limits = {}) {
    return read_provenance_receipt(
        ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()), limits);
}

TEST(ProvenanceReceipt, WritesTheDocumentedLinesAndReadsThemBack) {
    const ProvenanceReceipt receipt = sample_receipt();
    auto text = write_provenance_receipt(receipt, {});
    ASSERT_TRUE(text) << text.error().message;
    // This digest is turned into hex twice: its 64 hex digits are themselves proof text, which the
    // receipt writes as 128 digits. Snapshot identities and build IDs are values, not proofs, and
    // are written as plain hex once.
    const std::string manifest_digest = hex_lower(receipt.manifest.text_sha256);
    const std::string expected =
        "TQPROVENANCE\t1\nmanifest\t" + hex_text(receipt.manifest.text) + "\n" +
        "snapshot\tbase\t" + std::string(64, '1') + "\n" +
        "fact\tbase\tprogram\t0100000000010000\tdeclared\t" + hex_text(manifest_digest) + "\t" +
        hex_text("program_id") + "\n" + "fact\tbase\tbuild\t" + hex_lower(digest_of(0xab)) +
        "\tnative-structure\t" + hex_text("nso0-v1") + "\t" + hex_text("base/exefs/main") + "\n" +
        "module\tbase\texefs/main\t" + hex_lower(digest_of(0xab)) + "\t3\n" +
        "module\tbase\texefs/sdk\t-\t0\n" + "snapshot\tupd\t" + std::string(64, '2') + "\n" +
        "fact\tupd\tprogram\t0100000000010000\tderived\t" + hex_text(std::string(64, '1')) + "\t" +
        hex_text("exefs/main.npdm") + "\n" + "fact\tupd\tbuild\t-\tunknown\t\t\n";
    // The exact text is compared before reading back, because a writer and reader that shared a
    // mistake would still pass the round trip. An unknown fact keeps its two empty fields, so a
    // fact line has seven fields whatever its origin.
    EXPECT_EQ(*text, expected);
    auto back = read_text(*text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, receipt);
}

TEST(ProvenanceReceipt, LineEndsAndOrderOfTheLaterLines) {
    const std::string text = write_provenance_receipt(sample_receipt(), {}).value();
    std::string crlf;
    for (char c : text)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Drops the last line end, which the reader does not require.
    const std::string unterminated = text.substr(0, text.size() - 1);
    for (const std::string& variant : {crlf, unterminated})
        EXPECT_EQ(read_text(variant).value(), sample_receipt());

    // After its snapshot line, a key's lines may come in any order.
    std::vector<std::string> lines;
    // The text ends in a line end, so find succeeds for each line and the loop stops with `start`
    // at the size, without an extra empty line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::swap(lines[3], lines[6]);  // the base's program fact after its last module line
    std::string shuffled;
    for (const std::string& line : lines)
        shuffled += line + "\n";
    EXPECT_EQ(read_text(shuffled).value(), sample_receipt());
}

// Module lines up to exactly `size` bytes in all.
std::string padded_to(std::string text, size_t size) {
    // The size to fill must leave room for at least one whole line, or the subtraction for the
    // name length would wrap. The added lines belong to the base but follow the update's record,
    // which the reader allows once the base's snapshot line has been seen.
    for (int i = 0; text.size() < size; ++i) {
        // The running number makes each path unique; a repeated module would be refused as a
        // duplicate before the size mattered.
        const std::string head = "module\tbase\tromfs/p" + std::to_string(i) + "/";
        const size_t fixed = head.size() + std::string("\t-\t0\n").size();
        size_t room = size - text.size();
        // Lines are 200 bytes long while at least 400 remain, so the last line gets 200 to 399
        // bytes and ends exactly on the target. For the first line `fixed` is 26, leaving a
        // 174-byte tail.
        size_t name = room >= 2 * 200 ? 200 - fixed : room - fixed;
        // Components of at most 100 bytes.
        std::string tail(name, 'a');
        // A slash at 100, 201 and so on leaves 100 letters between two slashes.
        for (size_t at = 100; at < tail.size(); at += 101)
            tail[at] = '/';
        if (tail.back() == '/')
            tail.back() = 'b';
        text += head + tail + "\t-\t0\n";
    }
    return text;
}

TEST(ProvenanceReceipt, ByteBudget) {
    ImportLimits limits;
    limits.inventory_bytes = kMiB;  // a receipt budget of 256 KiB
    const std::string text = write_provenance_receipt(sample_receipt(), limits).value();
    const std::string exact = padded_to(text, 256 * 1024);
    ASSERT_EQ(exact.size(), 256u * 1024u);
    EXPECT_TRUE(read_text(exact, limits));
    // The extra x would also be a malformed line, so the budget error shows that size is checked
    // before the content is parsed.
    const std::string over = exact + "x";
    EXPECT_EQ(failure_of(read_text(over, limits)),
              describe(resource_limit_error("receipt byte budget")));

    testing::ScratchDir dir;
    // The file reader is held to the same limit as the in-memory one, both at the exact size and
    // more than 100,000 bytes above it.
    for (const std::string& body : {exact, over + std::string(100'000, 'y')}) {
        testing::write_file_bytes(dir.file("r"), Bytes(body.begin(), body.end()));
        auto read = read_provenance_receipt_file(
            File::open(dir.file("r"), OpenMode::ReadOnly).value(), limits);
        // One comparison covers both bodies: reading must succeed for the exact size and fail for
        // the larger one.
        EXPECT_EQ(read.has_value(), body == exact);
        if (!read) {
            EXPECT_EQ(failure_of(read), describe(resource_limit_error("receipt byte budget")));
        }
    }
}

TEST(ProvenanceReceipt, ReaderRefusals) {
    const ProvenanceReceipt receipt = sample_receipt();
    const std::string text = write_provenance_receipt(receipt, {}).value();
    // Keeps the version and manifest lines. The manifest is hex, so the word searched for cannot
    // occur inside it, although its decoded text contains it.
    const std::string head = text.substr(0, text.find("snapshot\t"));
    const std::string id1 = std::string(64, '1');
    const std::string id2 = std::string(64, '2');
    // Facts without a value are the smallest that make a snapshot complete; the cases add one
    // disturbance to them.
    const std::string base_facts =
        "fact\tbase\tprogram\t-\tunknown\t\t\nfact\tbase\tbuild\t-\tunknown\t\t\n";
    const std::string upd_all = "snapshot\tupd\t" + id2 +
                                "\nfact\tupd\tprogram\t-\tunknown\t\t\n"
                                "fact\tupd\tbuild\t-\tunknown\t\t\n";
    // A complete receipt with `lines` added to the base's record.
    auto with = [&](const std::string& lines) {
        // The added lines land before the update's record, and everything else is complete, so a
        // refusal comes from them alone.
        return head + "snapshot\tbase\t" + id1 + "\n" + base_facts + lines + upd_all;
    };
    // Well-formed as a digest, but not that of the embedded manifest.
    const std::string other_digest = hex_text(std::string(64, 'c'));
    struct Case {
        const char* name;
        std::string text;
        WriterError expected;
    };
    // Many cases end right after their bad line. They would be incomplete as receipts, so getting
    // the specific error shows that lines are checked as they are read and completeness at the
    // end. Other cases fix the order within a line: an unknown word is reported as preceding the
    // snapshot until the key's snapshot line was seen, and a snapshot line with 4 fields fails on
    // its field count, not as a duplicate. The oversized proof decodes to 4097 bytes.
    const std::vector<Case> cases = {
        {"not UTF-8", "TQPROVENANCE\t1\n\xff\n", invalid_input_error("receipt UTF-8")},
        {"version", "TQPROVENANCE\t2\n",
         invalid_input_error(kProfile + "provenance receipt version")},
        {"empty", "", invalid_input_error(kProfile + "provenance receipt version")},
        {"no manifest", "TQPROVENANCE\t1\n", invalid_input_error("receipt manifest absent")},
        {"manifest word", "TQPROVENANCE\t1\nmanifest:00\n",
         invalid_input_error("receipt manifest record")},
        {"odd hex", "TQPROVENANCE\t1\nmanifest\t0\n",
         invalid_input_error("bounded receipt hex invalid")},
        {"bad hex", "TQPROVENANCE\t1\nmanifest\tzz\n",
         invalid_input_error("bounded receipt hex invalid")},
        {"empty line", with("\n"), invalid_input_error("receipt scope missing")},
        {"unknown key", with("fact\tother\tprogram\t-\tunknown\t\t\n"),
         invalid_input_error("receipt references unknown declaration")},
        {"zero identity", head + "snapshot\tbase\t" + std::string(64, '0') + "\n",
         invalid_input_error("duplicate/zero receipt identity")},
        {"second snapshot line", with("snapshot\tbase\t" + id2 + "\n"),
         invalid_input_error("duplicate/zero receipt identity")},
        {"fact first", head + base_facts, invalid_input_error("fact precedes receipt snapshot")},
        {"unknown word before snapshot", head + "facts\tbase\n",
         invalid_input_error("fact precedes receipt snapshot")},
        {"snapshot with 4 fields", with("snapshot\tbase\t" + id1 + "\tx\n"),
         invalid_input_error(kProfile + "receipt record")},
        {"fact with 6 fields", with("fact\tbase\tprogram\t-\tunknown\t\n"),
         invalid_input_error(kProfile + "receipt record")},
        {"unknown word", with("modules\tbase\tx\n"),
         invalid_input_error(kProfile + "receipt record")},
        {"duplicate fact", with("fact\tbase\tbuild\t-\tunknown\t\t\n"),
         invalid_input_error("duplicate provenance fact")},
        {"unknown with value",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t0100000000010000\tunknown\t\t\n",
         invalid_input_error(kProfile + "provenance evidence kind")},
        {"unknown with proof",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tunknown\t00\t\n",
         invalid_input_error(kProfile + "provenance evidence kind")},
        {"origin word", head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tguessed\t\t\n",
         invalid_input_error(kProfile + "provenance evidence kind")},
        {"other manifest digest",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tdeclared\t" + other_digest +
             "\t\n",
         invalid_input_error("receipt declaration digest mismatch")},
        {"proof not UTF-8",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tnative-structure\tff\t\n",
         invalid_input_error("fact proof UTF-8")},
        {"location not UTF-8",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tnative-structure\t\tc3\n",
         invalid_input_error("fact location UTF-8")},
        {"oversized proof",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tnative-structure\t" +
             std::string(2 * 4097, 'a') + "\t\n",
         invalid_input_error("bounded receipt hex invalid")},
        {"zero Program ID",
         head + "snapshot\tbase\t" + id1 +
             "\nfact\tbase\tprogram\t0000000000000000\tnative-structure\t\t\n",
         invalid_input_error("zero receipt Program ID")},
        {"field name", head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tversion\t-\tunknown\t\t\n",
         invalid_input_error(kProfile + "provenance field")},
        {"integrity 4", with("module\tbase\texefs/main\t-\t4\n"),
         invalid_input_error("module integrity count exceeds three")},
        {"integrity x", with("module\tbase\texefs/main\t-\tx\n"),
         invalid_input_error("module integrity count")},
        {"module path", with("module\tbase\t../main\t-\t1\n"),
         invalid_input_error(kProfile + "unsafe or non-ASCII portable path")},
        {"duplicate module",
         with("module\tbase\texefs/main\t-\t1\nmodule\tbase\texefs/main\t-\t2\n"),
         invalid_input_error("duplicate receipt module")},
        {"snapshot missing", head + "snapshot\tbase\t" + id1 + "\n" + base_facts,
         invalid_input_error("incomplete receipt")},
        {"build fact missing",
         head + "snapshot\tbase\t" + id1 + "\nfact\tbase\tprogram\t-\tunknown\t\t\n" + upd_all,
         invalid_input_error("incomplete receipt")},
        {"line limit", with("module\tbase\t" + std::string(65536, 'a') + "\n"),
         resource_limit_error("receipt line limit")},
    };
    // ASSERT ends the test at the first input that is accepted, and the name tells which one it
    // was.
    for (const Case& c : cases) {
        auto got = read_text(c.text);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(failure_of(got), describe(c.expected)) << c.name;
    }
    // The accepted forms beside those refusals.
    EXPECT_TRUE(read_text(with("module\tbase\texefs/main\t-\t3\n")));
    // Facts may follow modules. The same module path appears under both keys without being a
    // duplicate, since uniqueness holds per snapshot.
    EXPECT_TRUE(read_text(head + "snapshot\tbase\t" + id1 + "\nmodule\tbase\texefs/main\t-\t1\n" +
                          base_facts + "snapshot\tupd\t" + id2 +
                          "\nmodule\tupd\texefs/main\t-\t1\nfact\tupd\tprogram\t-\tunknown\t\t\n"
                          "fact\tupd\tbuild\t-\tunknown\t\t\n"));
}

TEST(ProvenanceReceipt, ModuleBudget) {
    ImportLimits limits;
    // The base has two modules and the update gets one. Neither exceeds 2 alone, so the refusal
    // shows that the budget counts modules over the whole receipt.
    limits.max_nodes = 2;
    ProvenanceReceipt receipt = sample_receipt();
    // No integrity count is given for this module, and the writer accepts that.
    receipt.snapshots.at("upd").modules = {{"exefs/main", std::nullopt}};
    // The writer succeeds under the same limits that make the reader refuse; the module budget is
    // applied on reading.
    const std::string text = write_provenance_receipt(receipt, limits).value();
    EXPECT_EQ(failure_of(read_text(text, limits)),
              describe(resource_limit_error("receipt module budget")));
    limits.max_nodes = 3;
    EXPECT_TRUE(read_text(text, limits));
}

TEST(ProvenanceReceipt, WriterBounds) {
    ProvenanceReceipt receipt = sample_receipt();
    // 64 bytes is the longest key allowed, and 65 is refused below. Neither key is declared in the
    // manifest, which the writer does not object to.
    receipt.snapshots.emplace(std::string(64, 'k'), receipt.snapshots.at("base"));
    EXPECT_TRUE(write_provenance_receipt(receipt, {}));
    receipt.snapshots.emplace(std::string(65, 'k'), receipt.snapshots.at("base"));
    EXPECT_EQ(failure_of(write_provenance_receipt(receipt, {})),
              describe(invalid_input_error("oversized receipt key")));

    // Proof and location are tested in separate receipts because both fail with the same message;
    // in each, the other field is short enough not to be the cause.
    ProvenanceReceipt proof = sample_receipt();
    proof.snapshots.at("base").build_id.origin =
        EvidenceOrigin::NativeStructure{std::string(4097, 'p'), ""};
    EXPECT_EQ(failure_of(write_provenance_receipt(proof, {})),
              describe(resource_limit_error("receipt fact bounds")));
    ProvenanceReceipt location = sample_receipt();
    location.snapshots.at("base").build_id.origin =
        EvidenceOrigin::NativeStructure{"p", std::string(2 * 4096 + 2, 'l')};
    EXPECT_EQ(failure_of(write_provenance_receipt(location, {})),
              describe(resource_limit_error("receipt fact bounds")));

    ProvenanceReceipt module = sample_receipt();
    // The writer checks module paths too, so a receipt with a parent component is refused before
    // it can be stored.
    module.snapshots.at("base").modules.emplace("exefs/../x", std::nullopt);
    EXPECT_EQ(failure_of(write_provenance_receipt(module, {})),
              describe(invalid_input_error(kProfile + "unsafe or non-ASCII portable path")));

    ImportLimits small;
    small.inventory_bytes = kMiB;
    ProvenanceReceipt many = sample_receipt();
    // Each line takes 29 bytes plus the digits of its number, about 329,000 bytes in all, which is
    // more than the 262,144 allowed by a 1 MiB inventory limit.
    for (int i = 0; i < 10000; ++i)
        many.snapshots.at("base").modules.emplace("romfs/module" + std::to_string(i), std::nullopt);
    EXPECT_EQ(failure_of(write_provenance_receipt(many, small)),
              describe(resource_limit_error("provenance receipt exceeds budget")));

    // The embedded manifest is parsed again first; its error passes through.
    ProvenanceReceipt broken = sample_receipt();
    broken.manifest.text = "TQIMPORT\t2\n";
    EXPECT_EQ(failure_of(write_provenance_receipt(broken, {})),
              "InvalidInput " + kProfile + "expected TQIMPORT version 1");
}

TEST(ProvenanceReceipt, BuiltFromADeclaredTree) {
    DeclaredTree tree;
    tree.scope.program_id = {
        kApp, EvidenceOrigin::NativeStructure{"meta-acid2048-v1", "exefs/main.npdm"}};
    tree.scope.build_id = {digest_of(7), EvidenceOrigin::NativeStructure{"nso0-v1", "exefs/main"}};
    // The second value of the facts is the integrity count. The result splits each module into two
    // maps with the same keys, one for the digest and one for the count; the last two values are
    // not checked here.
    tree.modules["exefs/main"] = NsoFacts{digest_of(7), 3, 100, 0};
    // A module without a digest must stay in the map with an empty value and not be dropped.
    tree.modules["exefs/subsdk0"] = NsoFacts{std::nullopt, 1, 10, 0};
    // The identity comes from the caller, while both facts are taken from the tree's scope with
    // their origins unchanged.
    const SnapshotProvenance provenance = snapshot_provenance(tree, digest_of(9));
    EXPECT_EQ(provenance.snapshot_identity, digest_of(9));
    EXPECT_EQ(provenance.program_id, tree.scope.program_id);
    EXPECT_EQ(provenance.build_id, tree.scope.build_id);
    EXPECT_EQ(provenance.modules,
              (std::map<std::string, std::optional<Digest>>{{"exefs/main", digest_of(7)},
                                                            {"exefs/subsdk0", std::nullopt}}));
    EXPECT_EQ(provenance.module_integrity,
              (std::map<std::string, uint8_t>{{"exefs/main", 3}, {"exefs/subsdk0", 1}}));
}

// ---- The check against an archive -------------------------------------------------

ArchiveSummary matching_summary(const ProvenanceReceipt& receipt) {
    // Built to agree with sample_receipt and its manifest in each compared value, so that a case
    // below can break exactly one.
    ApplicationSummary app;
    app.platform = static_cast<uint8_t>(Platform::Switch1);
    app.application_id = kApp;
    SnapshotSummary base;
    base.identity = receipt.snapshots.at("base").snapshot_identity;
    base.program_id = kApp;
    // Repeats the build ID from the receipt's base. The update gets none, which matches its
    // unknown fact.
    base.build_id = digest_of(0xab);
    base.snapshot_type = SnapshotType::Base;
    SnapshotSummary update;
    update.identity = receipt.snapshots.at("upd").snapshot_identity;
    update.program_id = kApp;
    update.snapshot_type = SnapshotType::Update;
    // The version declared in the manifest; the receipt itself has no version field.
    update.version = 65536;
    // The cases rely on this order: index 0 is the base, index 1 the update.
    app.snapshots = {base, update};
    ArchiveSummary summary;
    summary.applications.push_back(app);
    return summary;
}

TEST(ProvenanceReceipt, CheckAgainstTheArchive) {
    const ProvenanceReceipt receipt = sample_receipt();
    // The unchanged pair must pass first, otherwise the refusals below would prove nothing.
    EXPECT_TRUE(check_receipt_against_archive(receipt, matching_summary(receipt)));

    const WriterError disagree =
        invalid_input_error("receipt declaration/native facts disagree with TQ");
    const WriterError absent = invalid_input_error("receipt identity absent from TQ");
    // Identity, application and platform serve to find the snapshot, so a change there reports it
    // as absent. The other values are compared after it is found and report a disagreement.
    struct Case {
        const char* name;
        std::function<void(ArchiveSummary&)> change;
        WriterError expected;
    };
    // A value present on one side only also disagrees. The update's build ID is set where the
    // receipt has none, and the content ID and add-on ID are set where nothing was declared.
    const std::vector<Case> cases = {
        {"identity", [](ArchiveSummary& s) { s.applications[0].snapshots[1].identity[0] ^= 1; },
         absent},
        {"application", [](ArchiveSummary& s) { s.applications[0].application_id += 1; }, absent},
        {"platform", [](ArchiveSummary& s) { s.applications[0].platform = 2; }, absent},
        {"Program ID", [](ArchiveSummary& s) { s.applications[0].snapshots[0].program_id.reset(); },
         disagree},
        {"build ID", [](ArchiveSummary& s) { s.applications[0].snapshots[1].build_id = Digest{}; },
         disagree},
        {"version", [](ArchiveSummary& s) { s.applications[0].snapshots[1].version = 1; },
         disagree},
        {"type",
         [](ArchiveSummary& s) {
             s.applications[0].snapshots[1].snapshot_type = SnapshotType::StandaloneUpdate;
         },
         disagree},
        {"content ID",
         [](ArchiveSummary& s) { s.applications[0].snapshots[0].content_id = ContentKey{}; },
         disagree},
        {"add-on ID", [](ArchiveSummary& s) { s.applications[0].snapshots[0].addon_title_id = 5; },
         disagree},
    };
    for (const Case& c : cases) {
        // A fresh summary for each case keeps the changes from adding up.
        ArchiveSummary summary = matching_summary(receipt);
        c.change(summary);
        auto got = check_receipt_against_archive(receipt, summary);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(failure_of(got), describe(c.expected)) << c.name;
    }

    ProvenanceReceipt missing = receipt;
    // The manifest still declares the update, so a receipt without an entry for it is refused even
    // though the archive holds the snapshot.
    missing.snapshots.erase("upd");
    EXPECT_EQ(failure_of(check_receipt_against_archive(missing, matching_summary(receipt))),
              describe(invalid_input_error("receipt scope missing")));

    // The declarations state the Program ID; a receipt fact without a value
    // disagrees even where the archive agrees with the receipt.
    ProvenanceReceipt unknown = receipt;
    unknown.snapshots.at("base").program_id = {std::nullopt, EvidenceOrigin::Unknown{}};
    ArchiveSummary summary = matching_summary(receipt);
    // Cleared here as well, so that receipt and archive agree and the declared Program ID is the
    // one thing they both contradict.
    summary.applications[0].snapshots[0].program_id.reset();
    EXPECT_EQ(failure_of(check_receipt_against_archive(unknown, summary)), describe(disagree));

    // A declaration without a Program ID accepts the observed one.
    ProvenanceReceipt observed = receipt;
    observed.manifest = parsed(
        "TQIMPORT\t1\nsnapshot\tbase\tbase\tswitch1\t0100000000010000\t-\tauxiliary\t"
        "standalone-update\t65536\tcomplete\tmaterialized-v1\tmeta-acid2048-v1\n");
    // The new manifest declares just the key base, so the receipt must keep no entry beyond it.
    observed.snapshots.erase("upd");
    ArchiveSummary one = matching_summary(receipt);
    // Removes the update, leaving the former base at index 0 to be turned into the declared
    // snapshot.
    one.applications[0].snapshots.pop_back();
    // Type and version now follow the new declaration. Program ID and build ID still equal the
    // receipt's facts, so the absent Program ID in the declaration is what this case tries.
    one.applications[0].snapshots[0].snapshot_type = SnapshotType::StandaloneUpdate;
    one.applications[0].snapshots[0].version = 65536;
    EXPECT_TRUE(check_receipt_against_archive(observed, one));
}

}  // namespace
}  // namespace ordwick
