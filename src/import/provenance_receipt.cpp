// Writing, reading and checking provenance receipts.
#include "import/provenance_receipt.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text_lines.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

// Turns provenance receipts into tab-separated text and back, and compares a parsed receipt with
// an archive's summary. The text is a version line, the manifest in hex, and for each snapshot key
// one snapshot line, a program and a build fact, and its module lines. Order matters when reading:
// the manifest supplies the permitted keys and the digest that declared facts must carry, and a
// key's snapshot line must precede its facts and modules. The writer and the reader derive the
// same size budget from the limits. The archive check relies on the parsed manifest and snapshots
// agreeing on keys.
constexpr std::string_view kReceiptMagic = "TQPROVENANCE\t1";
constexpr std::string_view kManifestPrefix = "manifest\t";
constexpr uint64_t kMaxReceiptKey = 64;
constexpr uint64_t kMaxProofBytes = 4096;
constexpr uint64_t kMaxLineBytes = 65536;
constexpr size_t kFileReadPiece = 64 * 1024;

uint64_t receipt_budget(const ImportLimits& limits) {
    return limits.inventory_bytes / 4;
}

// Computed with saturation, so a huge path limit gives a huge bound and not a small wrapped one. A
// path limit of 1,024 gives 2,049 bytes.
uint64_t location_bound(const ImportLimits& limits) {
    return saturating_add(saturating_mul(2, limits.max_path_bytes), 1);
}

// For content that is malformed, incomplete or contradicts itself; profile() is for versions,
// records and words this reader does not support.
std::unexpected<WriterError> invalid(const char* message) {
    return std::unexpected(invalid_input_error(message));
}

std::unexpected<WriterError> profile(const char* reason) {
    return std::unexpected(unsupported_import_profile(reason));
}

bool is_zero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

// The first field must not be empty, since the tab is written only once the line has text. Later
// empty fields keep their tabs: an unknown fact ends in two of them and still splits into the
// seven fields read_fact demands. Nothing is escaped here, so free text must be turned into hex
// beforehand.
std::string join_line(std::initializer_list<std::string_view> fields) {
    std::string line;
    for (std::string_view field : fields) {
        if (!line.empty())
            line += '\t';
        line += field;
    }
    line += '\n';
    return line;
}

std::string_view text_of(ByteSpan bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The origin word, proof text and location text of a fact's origin.
struct OriginTexts {
    // A view suffices because the words are string literals. The other two are owned strings, as
    // hex_lower builds a new text for them.
    std::string_view word;
    std::string proof;
    std::string location;
};

// The inverse of read_origin, so the four words must match in both. A digest is turned into hex
// here and, as proof text, into hex again by append_fact: 32 bytes become 64 characters and then
// 128 in the line.
OriginTexts origin_texts(const EvidenceOrigin& origin) {
    using O = EvidenceOrigin;
    if (const auto* declared = std::get_if<O::UserDeclaration>(&origin.value))
        return {"declared", hex_lower(declared->manifest_sha256), declared->field};
    if (const auto* native = std::get_if<O::NativeStructure>(&origin.value))
        return {"native-structure", native->profile, native->location};
    if (const auto* derived = std::get_if<O::Derived>(&origin.value))
        return {"derived", hex_lower(derived->exact_base_identity), derived->location};
    return {"unknown", "", ""};
}

Status append_fact(std::string& text, const std::string& key, std::string_view field,
                   const std::string& value, const EvidenceOrigin& origin,
                   const ImportLimits& limits, uint64_t budget) {
    const OriginTexts texts = origin_texts(origin);
    // The bounds apply to the plain text, before hex doubles it: a proof of 4,096 bytes is allowed
    // and takes 8,192 characters in the line.
    if (texts.proof.size() > kMaxProofBytes || texts.location.size() > location_bound(limits))
        return std::unexpected(resource_limit_error("receipt fact bounds"));
    const std::string proof = hex_lower(
        ByteSpan(reinterpret_cast<const uint8_t*>(texts.proof.data()), texts.proof.size()));
    const std::string location = hex_lower(
        ByteSpan(reinterpret_cast<const uint8_t*>(texts.location.data()), texts.location.size()));
    return append_receipt_text(
        text, join_line({"fact", key, field, value, texts.word, proof, location}), budget);
}

// ---- Reading -------------------------------------------------------------------

Result<std::string> decode_text_field(std::string_view hex, uint64_t bound,
                                      const char* utf8_message) {
    const Bytes bytes = OW_TRY(decode_bounded_hex(hex, bound));
    std::string text(text_of(bytes));
    // The receipt as a whole was checked as UTF-8, but that covers only the hex digits; the
    // decoded bytes can be anything until this test.
    if (!is_valid_utf8(text))
        return invalid(utf8_message);
    return text;
}

Result<EvidenceOrigin> read_origin(std::string_view word, const std::string& proof,
                                   const std::string& location, std::string_view value,
                                   const Digest& manifest_sha256) {
    using O = EvidenceOrigin;
    if (word == "unknown") {
        // An unknown origin has nothing to back a value, so it is accepted only with empty texts
        // and the "-" that stands for no value.
        if (!proof.empty() || !location.empty() || value != "-")
            return profile("provenance evidence kind");
        return EvidenceOrigin{O::Unknown{}};
    }
    if (word == "declared") {
        const Digest digest = OW_TRY(parse_build_id(proof));
        // A declared fact must come from the manifest embedded in this same receipt, so its proof
        // has to be that manifest's digest.
        if (digest != manifest_sha256)
            return invalid("receipt declaration digest mismatch");
        return EvidenceOrigin{O::UserDeclaration{digest, location}};
    }
    if (word == "native-structure")
        return EvidenceOrigin{O::NativeStructure{proof, location}};
    if (word == "derived") {
        const Digest identity = OW_TRY(parse_build_id(proof));
        return EvidenceOrigin{O::Derived{identity, location}};
    }
    return profile("provenance evidence kind");
}

// One "fact" line of a key that already has its snapshot record.
Status read_fact(const std::vector<std::string_view>& fields, SnapshotProvenance& snapshot,
                 std::set<std::pair<std::string, std::string>>& seen,
                 const ImportManifest& manifest, const ImportLimits& limits) {
    if (fields.size() != 7)
        return profile("receipt record");
    // The set spans the whole receipt and is keyed by snapshot key and field. It rejects repeats
    // here and later shows whether each key received both facts.
    if (!seen.emplace(std::string(fields[1]), std::string(fields[2])).second)
        return invalid("duplicate provenance fact");
    const std::string proof =
        OW_TRY(decode_text_field(fields[5], kMaxProofBytes, "fact proof UTF-8"));
    const std::string location =
        OW_TRY(decode_text_field(fields[6], location_bound(limits), "fact location UTF-8"));
    EvidenceOrigin origin =
        OW_TRY(read_origin(fields[4], proof, location, fields[3], manifest.text_sha256));
    const std::string_view value = fields[3];
    if (fields[2] == "program") {
        std::optional<uint64_t> id;
        // "-" leaves the value absent, while an explicit zero is an error, so the two cannot be
        // confused.
        if (value != "-") {
            id = OW_TRY(parse_title_id(value));
            if (*id == 0)
                return invalid("zero receipt Program ID");
        }
        snapshot.program_id = {id, std::move(origin)};
        return {};
    }
    if (fields[2] == "build") {
        std::optional<Digest> id;
        if (value != "-")
            id = OW_TRY(parse_build_id(value));
        snapshot.build_id = {id, std::move(origin)};
        return {};
    }
    return profile("provenance field");
}

// An unsigned decimal byte: one or more ASCII digits whose value fits in 8 bits.
std::optional<uint8_t> parse_decimal_byte(std::string_view text) {
    // Three digits at most, so the sum cannot overflow before the range test: "255" gives 255,
    // "256" fails, and "007" gives 7. Signs and spaces fail as non-digits.
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255)
        return std::nullopt;
    return static_cast<uint8_t>(value);
}

Status read_module(const std::vector<std::string_view>& fields, SnapshotProvenance& snapshot,
                   uint64_t& module_count, const ImportLimits& limits) {
    const auto count = parse_decimal_byte(fields[4]);
    if (!count)
        return invalid("module integrity count");
    if (*count > 3)
        return invalid("module integrity count exceeds three");
    const std::string path(fields[2]);
    snapshot.module_integrity[path] = *count;
    OW_TRY(validate_portable_path(path, limits));
    // Counts modules across all snapshots of the receipt, so many keys with few modules each still
    // share the one node limit.
    module_count += 1;
    if (module_count > limits.max_nodes)
        return std::unexpected(resource_limit_error("receipt module budget"));
    std::optional<Digest> build_id;
    if (fields[3] != "-")
        build_id = OW_TRY(parse_build_id(fields[3]));
    // emplace leaves an existing entry alone and reports it, which makes a repeated path within
    // one snapshot an error.
    if (!snapshot.modules.emplace(path, build_id).second)
        return invalid("duplicate receipt module");
    return {};
}

}  // namespace

// Each module path goes into both maps, so the writer finds a count for every module listed here.
SnapshotProvenance snapshot_provenance(const DeclaredTree& tree, const Digest& identity) {
    SnapshotProvenance provenance;
    provenance.program_id = tree.scope.program_id;
    provenance.build_id = tree.scope.build_id;
    provenance.snapshot_identity = identity;
    for (const auto& [path, facts] : tree.modules) {
        provenance.modules.emplace(path, facts.build_id);
        provenance.module_integrity.emplace(path, facts.segment_hashes_checked);
    }
    return provenance;
}

Status append_receipt_text(std::string& text, std::string line, uint64_t budget) {
    // Checked before appending, so `text` is unchanged on failure. A text that lands exactly on
    // the budget is accepted.
    if (saturating_add(text.size(), line.size()) > budget)
        return std::unexpected(resource_limit_error("provenance receipt exceeds budget"));
    text += line;
    return {};
}

Result<std::string> write_provenance_receipt(const ProvenanceReceipt& receipt,
                                             const ImportLimits& limits) {
    OW_TRY(validate_import_limits(limits));
    // The parsed manifest is not used; the call refuses to write a receipt around a text that the
    // reader's own parser would reject.
    OW_TRY(parse_import_manifest_text(receipt.manifest.text, limits));
    const uint64_t budget = receipt_budget(limits);
    // Hex takes two characters per byte, and the 32 extra cover both fixed parts and their
    // newlines: 14 + 1 + 9 + 1 = 25. Once this fits the budget, the first two lines can be added
    // without append_receipt_text.
    const uint64_t manifest_line =
        saturating_add(saturating_mul(2, receipt.manifest.text.size()), 32);
    if (manifest_line > budget)
        return std::unexpected(resource_limit_error("receipt manifest exceeds budget"));
    std::string text;
    text.reserve(static_cast<size_t>(manifest_line));
    text += kReceiptMagic;
    text += '\n';
    text += kManifestPrefix;
    text += hex_lower(ByteSpan(reinterpret_cast<const uint8_t*>(receipt.manifest.text.data()),
                               receipt.manifest.text.size()));
    text += '\n';
    for (const auto& [key, snapshot] : receipt.snapshots) {
        if (key.size() > kMaxReceiptKey)
            return invalid("oversized receipt key");
        // Comes before the facts and modules of the key because the reader rejects those without a
        // snapshot record.
        OW_TRY(append_receipt_text(
            text, join_line({"snapshot", key, hex_lower(snapshot.snapshot_identity)}), budget));
        const std::string program =
            snapshot.program_id.value ? hex_u64(*snapshot.program_id.value) : "-";
        OW_TRY(
            append_fact(text, key, "program", program, snapshot.program_id.origin, limits, budget));
        const std::string build =
            snapshot.build_id.value ? hex_lower(*snapshot.build_id.value) : "-";
        OW_TRY(append_fact(text, key, "build", build, snapshot.build_id.origin, limits, budget));
        for (const auto& [path, build_id] : snapshot.modules) {
            OW_TRY(validate_portable_path(path, limits));
            const auto integrity = snapshot.module_integrity.find(path);
            // A module without a recorded count is written as 0.
            const unsigned count =
                integrity == snapshot.module_integrity.end() ? 0 : integrity->second;
            OW_TRY(append_receipt_text(
                text,
                join_line({"module", key, path, build_id ? hex_lower(*build_id) : "-",
                           std::to_string(count)}),
                budget));
        }
        if (text.size() > budget)
            return std::unexpected(resource_limit_error("provenance receipt exceeds budget"));
    }
    return text;
}

Result<ProvenanceReceipt> read_provenance_receipt(ByteSpan bytes, const ImportLimits& limits) {
    OW_TRY(validate_import_limits(limits));
    // Tested before the text is split or decoded, so the work below is bounded by the budget.
    if (bytes.size() > receipt_budget(limits))
        return std::unexpected(resource_limit_error("receipt byte budget"));
    const std::string_view text = text_of(bytes);
    if (!is_valid_utf8(text))
        return invalid("receipt UTF-8");
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.empty() || lines[0] != kReceiptMagic)
        return profile("provenance receipt version");
    if (lines.size() < 2)
        return invalid("receipt manifest absent");
    if (!lines[1].starts_with(kManifestPrefix))
        return invalid("receipt manifest record");
    const Bytes manifest_bytes = OW_TRY(
        decode_bounded_hex(lines[1].substr(kManifestPrefix.size()), limits.max_manifest_bytes));

    ProvenanceReceipt receipt;
    // Parsed before the loop, as the loop looks keys up in its index and compares declared facts
    // with its digest.
    receipt.manifest = OW_TRY(parse_import_manifest_text(text_of(manifest_bytes), limits));
    std::set<std::pair<std::string, std::string>> seen_facts;
    uint64_t module_count = 0;
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.size() > kMaxLineBytes)
            return std::unexpected(resource_limit_error("receipt line limit"));
        const std::vector<std::string_view> fields = split_fields(line, '\t');
        if (fields.size() < 2)
            return invalid("receipt scope missing");
        const std::string key(fields[1]);
        // Keeps the snapshot keys within the manifest's index, which is what lets the comparison
        // of sizes at the end prove that none is missing.
        if (!receipt.manifest.index.contains(key))
            return invalid("receipt references unknown declaration");
        if (fields[0] == "snapshot" && fields.size() == 3) {
            const Digest identity = OW_TRY(parse_build_id(fields[2]));
            // Testing for an existing key here means a second snapshot line cannot reset facts
            // already read.
            if (is_zero(identity) || receipt.snapshots.contains(key))
                return invalid("duplicate/zero receipt identity");
            SnapshotProvenance snapshot;
            snapshot.snapshot_identity = identity;
            // Starts with only the identity; the fact and module lines that follow fill in the
            // rest through `found`.
            receipt.snapshots.emplace(key, std::move(snapshot));
            continue;
        }
        auto found = receipt.snapshots.find(key);
        if (found == receipt.snapshots.end())
            return invalid("fact precedes receipt snapshot");
        if (fields[0] == "fact") {
            OW_TRY(read_fact(fields, found->second, seen_facts, receipt.manifest, limits));
        } else if (fields[0] == "module" && fields.size() == 5) {
            OW_TRY(read_module(fields, found->second, module_count, limits));
        } else {
            return profile("receipt record");
        }
    }
    // With three declared keys and two snapshots this fails. Equal sizes mean equal sets, since
    // unknown keys and repeats were refused above.
    if (receipt.snapshots.size() != receipt.manifest.index.size())
        return invalid("incomplete receipt");
    for (const auto& [key, snapshot] : receipt.snapshots) {
        // Both lines must be present, but either may carry "-" as its value.
        if (!seen_facts.contains({key, "program"}) || !seen_facts.contains({key, "build"}))
            return invalid("incomplete receipt");
    }
    return receipt;
}

Result<ProvenanceReceipt> read_provenance_receipt_file(File file, const ImportLimits& limits) {
    OW_TRY(validate_import_limits(limits));
    // One byte past the budget is enough to tell a file that is too long. With a budget of 1,000,
    // a file of 5,000 bytes is read up to 1,001 and then refused by the size test in
    // read_provenance_receipt.
    const uint64_t wanted = saturating_add(receipt_budget(limits), 1);
    Bytes bytes;
    Bytes piece(kFileReadPiece);
    while (bytes.size() < wanted) {
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(piece.size(), wanted - bytes.size()));
        auto got = file.read(MutableByteSpan(piece).first(want));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            break;
        // A read may return fewer bytes than asked for, so only the part filled this time is
        // added.
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*got));
    }
    file.close();
    return read_provenance_receipt(bytes, limits);
}

// Goes from the receipt to the archive: each declaration must find its snapshot, while
// applications and snapshots in the archive that no declaration names are not an error.
Status check_receipt_against_archive(const ProvenanceReceipt& receipt,
                                     const ArchiveSummary& summary) {
    for (const SnapshotDeclaration& declaration : receipt.manifest.declarations) {
        const auto provenance = receipt.snapshots.find(declaration.key);
        if (provenance == receipt.snapshots.end())
            return invalid("receipt scope missing");
        const SnapshotProvenance& recorded = provenance->second;
        const auto app =
            std::find_if(summary.applications.begin(), summary.applications.end(),
                         [&](const ApplicationSummary& a) {
                             // The platform is part of the match, so the same application id on
                             // another platform is a different application.
                             return a.platform == static_cast<uint8_t>(declaration.platform) &&
                                    a.application_id == declaration.application_id;
                         });
        if (app == summary.applications.end())
            return invalid("receipt identity absent from TQ");
        const auto snapshot = std::find_if(
            app->snapshots.begin(), app->snapshots.end(),
            [&](const SnapshotSummary& s) { return s.identity == recorded.snapshot_identity; });
        if (snapshot == app->snapshots.end())
            return invalid("receipt identity absent from TQ");
        // Recorded program and build values must equal the archive's, including when absent: a
        // missing value agrees only with a missing one. The declaration's own program and build
        // ids are compared only if it states them, so one without a build id accepts whatever
        // build the receipt and archive agree on. The other declared fields must match outright.
        const bool agrees =
            snapshot->program_id == recorded.program_id.value &&
            snapshot->build_id == recorded.build_id.value &&
            snapshot->snapshot_type == declaration.snapshot_type &&
            snapshot->version == declaration.numeric_version &&
            snapshot->content_id == declaration.content_id &&
            snapshot->addon_title_id == declaration.addon_title_id &&
            (!declaration.program_id || recorded.program_id.value == declaration.program_id) &&
            (!declaration.build_id || recorded.build_id.value == declaration.build_id);
        if (!agrees)
            return invalid("receipt declaration/native facts disagree with TQ");
    }
    return {};
}

}  // namespace ordwick
