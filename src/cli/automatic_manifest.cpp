// The automatic manifest of an extracted dump: folder classification, the main
// Program and application, the folder-name hint, Switch 2 upgrades, the platform
// decision, the measurement, and the review files written beside the output.
#include "cli/automatic_manifest.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/bytes.h"
#include "base/record_text.h"
#include "base/utf8.h"
#include "cli/manifest_derivation.h"
#include "cli/review_trail.h"
#include "cli/run_context.h"
#include "import/dump_import.h"
#include "import/import_manifest.h"
#include "import/pinned_root.h"
#include "platform/file.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

// Defaults of an automatic run, one million nodes and 1 GiB of inventory; each gives way to its
// own option when that is set.
constexpr uint64_t kAutomaticNodes = 1'000'000;
constexpr uint64_t kAutomaticInventory = kGiB;

std::vector<std::string> split_path(const std::string& text) {
    std::vector<std::string> parts;
    for (std::string_view part : split_fields(text, '/'))
        parts.emplace_back(part);
    return parts;
}

// Accepts digits alone, so a sign, a space or empty text gives no value. Leading zeros count
// towards the ten characters: "0065536" gives 65536.
std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
    // Ten digits are enough for UINT32_MAX (4294967295) and keep the 64-bit sum at or below
    // 9,999,999,999, so the loop cannot overflow before the range check.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// A DLC folder name: exactly 16 hexadecimal digits.
std::optional<uint64_t> parse_addon_folder(std::string_view text) {
    return text.size() == 16 ? parse_hex_u64(text) : std::nullopt;
}

// Classifies one pre-scanned folder by its name.
RunResult<LayoutEntry> classify_layout_entry(const std::string& text,
                                             const std::optional<uint32_t>& update_version) {
    const std::vector<std::string> parts = split_path(text);
    auto unknown = [&] {
        return fail_text("unknown layout directory " + text + "; use an explicit manifest");
    };
    LayoutEntry entry;
    entry.path = text;
    if (parts.size() == 1 && (parts[0] == "." || parts[0] == "base")) {
        // An update version turns "." into a standalone update. A folder named "base" stays a base
        // even when that option is set.
        if (parts[0] == "." && update_version) {
            entry.snapshot_type = kLayoutUpdate;
            entry.version = *update_version;
        }
        return entry;
    }
    if (parts.size() == 2 && parts[0] == "updates") {
        auto version = parse_decimal_u32(parts[1]);
        if (!version)
            return unknown();
        entry.snapshot_type = kLayoutUpdate;
        entry.version = *version;
        return entry;
    }
    if ((parts.size() == 2 || parts.size() == 3) && parts[0] == "dlc") {
        auto addon = parse_addon_folder(parts[1]);
        // A DLC folder without a version level counts as version 0; with a third part, as in
        // "dlc/<id>/65536", that part must parse or the folder is unknown.
        std::optional<uint32_t> version = 0;
        if (parts.size() == 3)
            version = parse_decimal_u32(parts[2]);
        if (!addon || !version)
            return unknown();
        entry.snapshot_type = kLayoutDlc;
        entry.addon_id = *addon;
        entry.version = *version;
        return entry;
    }
    // A selected folder with any other shape, such as "updates" alone or "dlc/<id>/1/x", stops the
    // run, so that it cannot drop out of the manifest unnoticed.
    return unknown();
}

// The highest eight bits of an ID, which tell the title ranges apart: 0x0400000000010001 gives
// 0x04.
uint8_t top_byte(uint64_t id) {
    return static_cast<uint8_t>(id >> 56);
}

// The 16 hexadecimal digits between the first "[" and the "]" after it in the
// folder's own name; silently absent when anything does not work out.
std::optional<uint64_t> folder_name_hint(const std::string& package) {
    // The path is resolved first, so that a package given as "." is judged by the folder's real
    // name.
    auto canonical = canonical_folder(package);
    if (!canonical)
        return std::nullopt;
    const std::string name = file_name(*canonical);
    const size_t open = name.find('[');
    if (open == std::string::npos)
        return std::nullopt;
    // Just the first bracket pair counts. "Game [0100000000010000]" gives a hint, but "Game [v2]
    // [0100000000010000]" gives none, because "v2" is not 16 characters long.
    const size_t close = name.find(']', open + 1);
    if (close == std::string::npos || close - open - 1 != 16)
        return std::nullopt;
    return parse_hex_u64(std::string_view(name).substr(open + 1, 16));
}

struct PlatformDecision {
    std::string word;
    std::string reason;
};

// Settles the platform in a fixed order: the option, then the environment variable, then inference
// from the Program. The reason is kept beside the word because the review text quotes it.
RunResult<PlatformDecision> decide_platform(const RunOptions& options, uint64_t deciding_program,
                                            NpdmProfile deciding_profile) {
    std::optional<std::string> declared = options.platform;
    if (!declared) {
        const char* variable = std::getenv("TQ_TREE_PLATFORM");
        // A variable that is not valid UTF-8 is treated as unset. A readable but unknown word,
        // even an empty one, counts as a declaration and fails below.
        if (variable && is_valid_utf8(std::string_view(variable)))
            declared = std::string(variable);
    }
    if (declared) {
        if (*declared != "switch1" && *declared != "switch2")
            return fail_text("invalid platform declaration; use switch1 or switch2");
        // A declaration is taken without comparing it with the Program ID; the caller still
        // refuses "switch1" when it has found upgrade Programs.
        return PlatformDecision{*declared, "declared by the user"};
    }
    // The 01xx range needs the 2048-bit profile as well before it counts as switch1, whereas the
    // 04xx range below decides by itself. An 01xx Program with another profile therefore needs a
    // declaration.
    if (top_byte(deciding_program) == 0x01 && deciding_profile == NpdmProfile::MetaAcid2048V1)
        return PlatformDecision{
            "switch1", "inferred: Program ID in the 01xx range with a 2048-bit ACID profile"};
    if (top_byte(deciding_program) == 0x04)
        return PlatformDecision{"switch2", "inferred: Program ID in the 04xx Switch 2 title range"};
    return fail_text("cannot infer platform for Program ID " + hex_u64(deciding_program) +
                     " with " + record_text(deciding_profile) +
                     "; pass --platform switch1|switch2");
}

// The folder of `review_base` must lie outside the dump.
RunStatus check_output_location(const std::string& package, const std::string& review_base) {
    // Both folders are opened and resolved before the comparison, so a relative path or a link
    // cannot disguise an output inside the dump. The output folder must therefore exist already.
    const std::string parent = OW_TRY(canonical_folder(containing_folder(review_base)));
    const std::string source = OW_TRY(canonical_folder(package));
    if (path_lies_below(parent, source))
        return fail_text("output must be outside source package");
    return {};
}

// Measures the selected folders one after the other within one entry ceiling,
// with every ".listing" path made relative to PACKAGE.
RunResult<SourceTreeSize> measure_selection(const std::string& package,
                                            const std::vector<LayoutEntry>& entries,
                                            uint64_t ceiling) {
    SourceTreeSize total;
    for (const LayoutEntry& entry : entries) {
        // Each folder gets what the earlier ones left over: with a ceiling of 1,000,000 and
        // 400,000 entries counted, the next may use 600,000. The clamp at 0 keeps the unsigned
        // subtraction from wrapping.
        const uint64_t remaining = ceiling > total.entries ? ceiling - total.entries : 0;
        SourceTreeSize part = OW_TRY(measure_source_tree(entry_folder(package, entry), remaining));
        // Saturating sums stay at the largest value instead of wrapping to a small one, which
        // would hand the next folder a false allowance.
        total.entries = saturating_add(total.entries, part.entries);
        total.inventory_estimate =
            saturating_add(total.inventory_estimate, part.inventory_estimate);
        total.bytes = saturating_add(total.bytes, part.bytes);
        for (std::string& listing : part.listing_paths)
            total.listing_paths.push_back(entry_relative(entry, listing));
    }
    return total;
}

// The separate Program route once the dump importer has derived the manifest.
RunResult<AutomaticManifest> write_dump_import(const std::string& package,
                                               const std::string& review_base,
                                               const RunOptions& options,
                                               const ImportLimits& limits, const DumpImport& dump) {
    // Only the option is compared here, and only with the first declaration; without an option or
    // a declaration there is nothing to contradict.
    if (options.platform && !dump.manifest.declarations.empty() &&
        *options.platform != platform_word(dump.manifest.declarations.front().platform))
        return fail_text("selected platform conflicts with extracted Program metadata");
    // Checked before the measurement and the writing, so a refused location costs no tree walk and
    // leaves no files.
    OW_TRY(check_output_location(package, review_base));
    SourceTreeSize tree_size = OW_TRY(measure_source_tree(package, limits.max_nodes));
    const std::string manifest_path = review_base + ".tqimport";
    const std::string review_path = review_base + ".assumptions.txt";
    OW_TRY(write_review_files({{review_path, dump.review}, {manifest_path, dump.manifest.text}}));
    emit_line(OutputStream::Stderr,
              "OBSERVED extracted Program associations from CNMT/NPDM; automatic import requires "
              "complete materialized update trees.");
    // The receipt path is only named for the caller; this function does not write that file.
    return AutomaticManifest{manifest_path, review_base + ".tqreceipt", std::move(tree_size)};
}

}  // namespace

ImportLimits automatic_import_limits(const RunOptions& options) {
    ImportLimits limits = default_import_limits();
    limits.max_nodes = options.max_nodes.value_or(kAutomaticNodes);
    limits.inventory_bytes = options.inventory_mib.value_or(kAutomaticInventory);
    limits.paranoid = 0;
    return limits;
}

// Replaces three ceilings and leaves the other fields as the caller set them; `paranoid`, which
// automatic_import_limits clears, is not copied over.
void use_derivation_limits(ImportLimits& limits, const RunOptions& options) {
    const ImportLimits derived = automatic_import_limits(options);
    limits.max_nodes = derived.max_nodes;
    limits.inventory_bytes = derived.inventory_bytes;
    limits.max_manifest_bytes = kDerivedManifestBytes;
}

// Charges eight times the manifest's length, so 1,000 bytes within the cap cost 8,000. Capping one
// byte past the limit bounds the product for huge sizes, yet still charges an oversized manifest
// more than the largest permitted one.
uint64_t manifest_inventory_charge(uint64_t manifest_bytes) {
    return 8 * std::min<uint64_t>(manifest_bytes, kDerivedManifestBytes + 1);
}

// Opening the path as a directory makes a missing path or a regular file fail here; the name is
// then taken from the open handle rather than from the text given.
RunResult<std::string> canonical_folder(const std::string& path) {
    File folder = OW_TRY(File::open_directory(path));
    return OW_TRY(folder.final_path());
}

// A bare file name has no parent part, and "." gives canonical_folder something it can open.
std::string containing_folder(const std::string& path) {
    std::string parent = parent_path(path);
    return parent.empty() ? "." : parent;
}

// Tries the dump importer first and falls back to reading folder names and main.npdm. The numbered
// steps build on each other: the main Program fixes the application, upgrades fix which Program
// decides the platform, and the manifest text needs all of these. The review files are written
// last, so a failure in an earlier step leaves none behind.
RunResult<AutomaticManifest> derive_automatic_manifest(const std::string& package,
                                                       const std::string& review_base,
                                                       const RunOptions& options) {
    const ImportLimits limits = automatic_import_limits(options);
    OW_TRY(validate_import_limits(limits));

    // A dump with a separate Program layout is derived from its CNMT and NPDM data.
    std::vector<std::string> roots(options.tree_root.begin(), options.tree_root.end());
    // An empty result is not an error: it means the importer does not handle this layout, and the
    // folder route below takes over.
    std::optional<DumpImport> dump =
        OW_TRY(import_extracted_dump(package, roots, limits, run_cancel_token(options)));
    if (dump)
        return write_dump_import(package, review_base, options, limits, *dump);

    // 1. Pre-scan.
    const std::vector<std::string> listed = OW_TRY(prescan_dump(package, limits));

    // 2. Every selected tree root must be one of the dump's folders.
    for (const std::string& root : options.tree_root) {
        // Roots are compared as plain text with the pre-scanned names, so a different spelling of
        // the same folder is reported as absent.
        if (std::find(listed.begin(), listed.end(), root) == listed.end())
            return fail_text("selected tree root " + record_text(root) +
                             " is absent from the dump");
    }

    // 3. Selection and classification.
    std::vector<LayoutEntry> selected;
    std::vector<std::string> selected_texts;
    for (const std::string& text : listed) {
        // Skipping comes before classification, so an unknown folder name outside the selection
        // does not stop the run.
        if (!options.tree_root.empty() && !options.tree_root.contains(text))
            continue;
        selected.push_back(OW_TRY(classify_layout_entry(text, options.update_version)));
        selected_texts.push_back(text);
    }

    // 4. One base with its updates and DLC, or one standalone update.
    uint64_t bases = 0;
    uint64_t updates = 0;
    for (const LayoutEntry& entry : selected) {
        bases += entry.snapshot_type == kLayoutBase;
        updates += entry.snapshot_type == kLayoutUpdate;
    }
    // This must come before the count check, which a lone selected update would pass. It keeps a
    // dump that has a "base" folder from being treated as a standalone update.
    if (bases == 0 && std::find(listed.begin(), listed.end(), "base") != listed.end())
        return fail_text("select the dump's base folder with its updates and DLC");
    // One base may have any number of updates, but without a base exactly one update is allowed.
    // Selecting both "." and "base" counts as two bases unless an update version makes "." an
    // update.
    if (selected.empty() || bases >= 2 || (bases == 0 && updates != 1)) {
        return fail_text(
            "automatic mode needs one base (with its updates and DLC) or one standalone update, "
            "found " +
            record_text(selected_texts) + "; use an explicit manifest");
    }

    // 5. The main tree and its Program.
    const LayoutEntry* main_entry = nullptr;
    // Takes the first entry in pre-scan order that is not DLC. The pointer refers into `selected`,
    // which must not grow or be reordered from here on.
    for (const LayoutEntry& entry : selected) {
        if (entry.snapshot_type != kLayoutDlc) {
            main_entry = &entry;
            break;
        }
    }
    if (!main_entry)
        return fail_text("DLC alone cannot name its application; use an explicit manifest");
    const std::optional<NpdmProbe> main =
        OW_TRY(probe_npdm_profile(entry_folder(package, *main_entry), limits, main_entry->path));
    if (!main)
        return fail_text("no supported validated exefs/main.npdm; explicit manifest required");
    emit_line(OutputStream::Stderr, "OBSERVED Program ID " + hex_u64(main->program_id) + " from " +
                                        main_entry->path + "/exefs/main.npdm (" +
                                        main->profile_name + ")");

    // 6. The application: the main Program, but for a standalone Switch 2 upgrade
    // whose DLC names the Switch 1 application.
    const uint64_t program = main->program_id;
    uint64_t application = program;
    // A Program 0x0400000000010001 gives the candidate 0x0100000000010000: the top byte becomes 01
    // and the low twelve bits are cleared. It is adopted only if a selected DLC has the ID
    // 0x0100000000011001, which is the candidate plus 0x001 plus 0x1000. Without such DLC the
    // application remains the Program itself.
    if (bases == 0 && top_byte(program) == 0x04 && (program & 0xFFF) != 0 &&
        main->profile == NpdmProfile::MetaAcid3072V1) {
        const uint64_t candidate = (program & 0x00FFFFFFFFFFF000) | 0x0100000000000000;
        for (const LayoutEntry& entry : selected) {
            if (entry.snapshot_type == kLayoutDlc &&
                entry.addon_id == candidate + (program & 0xFFF) + 0x1000)
                application = candidate;
        }
    }

    // 7. The folder name hint.
    const std::optional<uint64_t> hint = folder_name_hint(package);
    // A missing hint is accepted. The application is allowed too, because the folder of a
    // standalone Switch 2 upgrade may carry the Switch 1 ID.
    if (hint && *hint != program && *hint != application) {
        return fail_text("folder name declares " + hex_u64(*hint) + " but neither the Program " +
                         hex_u64(program) + " nor its application " + hex_u64(application) +
                         " matches");
    }

    // 8. Switch 2 upgrades among the updates of a base.
    std::map<std::string, uint64_t> upgrade_set;
    // Without a base there is no Switch 1 Program to pair an upgrade with; step 6 has dealt with
    // the standalone case.
    if (bases == 1) {
        std::optional<uint64_t> first_upgrade;
        for (const LayoutEntry& entry : selected) {
            if (entry.snapshot_type != kLayoutUpdate)
                continue;
            // An update that fails its probe is reported when its record is derived.
            auto probe = probe_npdm_profile(entry_folder(package, entry), limits, entry.path);
            if (!probe || !*probe)
                continue;
            const uint64_t id = (*probe)->program_id;
            // The XOR compares the IDs with the top byte and low twelve bits masked out. For base
            // 0x0100000000010000, the update 0x0400000000010001 leaves 0 and is an upgrade, while
            // 0x0400000000020001 leaves 0x30000 and is not.
            const bool upgrade = top_byte(id) == 0x04 && top_byte(program) == 0x01 &&
                                 (program & 0xFFF) == 0 &&
                                 ((id ^ program) & 0x00FFFFFFFFFFF000) == 0 &&
                                 (*probe)->profile == NpdmProfile::MetaAcid3072V1;
            if (!upgrade)
                continue;
            // Several updates may share one upgrade Program, for instance as successive versions;
            // a second, different ID makes the pairing ambiguous.
            if (first_upgrade && *first_upgrade != id)
                return fail_text("multiple Switch 2 upgrade Programs need explicit associations");
            first_upgrade = id;
            upgrade_set[entry.path] = id;
        }
    }
    // All entries of the set hold the same ID, so the first stands for them all. Their profile was
    // a condition of entry, so it need not be stored.
    const uint64_t deciding_program = upgrade_set.empty() ? program : upgrade_set.begin()->second;
    const NpdmProfile deciding_profile =
        upgrade_set.empty() ? main->profile : NpdmProfile::MetaAcid3072V1;

    // 9. The platform.
    const PlatformDecision platform =
        OW_TRY(decide_platform(options, deciding_program, deciding_profile));
    // Inference gives switch2 for an 04xx Program, so this stops a run only when switch1 was
    // declared.
    if (!upgrade_set.empty() && platform.word != "switch2")
        return fail_text("Switch 2 upgrade Program requires platform switch2");

    // 10. The measurement.
    const SourceTreeSize tree_size =
        options.tree_root.empty() ? OW_TRY(measure_source_tree(package, limits.max_nodes))
                                  : OW_TRY(measure_selection(package, selected, limits.max_nodes));

    // 11. The manifest text.
    ManifestDerivationInput input;
    input.package = package;
    input.limits = limits;
    input.entries = selected;
    input.base_count = bases;
    input.main = *main;
    input.application_id = application;
    input.platform = platform.word;
    input.upgrade_set = upgrade_set;
    // The paths found by the measurement go into the derivation, which is why the tree is measured
    // first.
    input.listing_paths = tree_size.listing_paths;
    const DerivedManifest derived = OW_TRY(derive_manifest_text(input));

    // 12. The review files go outside the dump.
    OW_TRY(check_output_location(package, review_base));

    // 13. The review text, then both files.
    const bool starts_with_base =
        !derived.layout.empty() && derived.layout.front().snapshot_type == kLayoutBase;
    std::string review =
        "Automatic convenience policy, not native application verification.\n"
        "OBSERVED: Program ID " +
        hex_u64(program) + " from " + main_entry->path + "/exefs/main.npdm, validated with " +
        main->profile_name +
        ".\n"
        "PRESUMED: Application ID equal to the sole observed Program ID " +
        hex_u64(program) + " (no CNMT available).\n";
    // A hint that reaches this point matched the Program or the application; step 7 ended the run
    // for others.
    if (hint)
        review += "Folder name hint " + hex_u64(*hint) + " agrees (secondary, not a source).\n";
    review += "PLATFORM: " + platform.word + " (" + platform.reason + ").\n";
    // The wording follows the first entry of the derived layout, not the count of bases in the
    // selection.
    review += starts_with_base
                  ? "PRESUMED: base version 0 and complete (caller selected automatic mode); no "
                    "composition.\n"
                  : "PRESUMED: standalone update complete (caller selected automatic mode); no "
                    "composition.\n";
    review += derived.review_lines;
    // The division rounds down, so an estimate below 1 MiB is shown as 0.
    review += "Budgets: " + std::to_string(tree_size.entries) + " entries, inventory estimate " +
              std::to_string(tree_size.inventory_estimate / kMiB) +
              " MiB.\nIf any assumption is wrong, use an explicit manifest.\n";

    const std::string review_path = review_base + ".assumptions.txt";
    const std::string manifest_path = review_base + ".tqimport";
    OW_TRY(write_review_files({{review_path, review}, {manifest_path, derived.text}}));

    // 14. The closing line.
    if (options.no_trail) {
        // Only the message depends on the option here: write_review_files has been called and both
        // paths are returned in either case.
        emit_line(OutputStream::Stderr,
                  "PRESUMED application ID/version/completeness (no review files: --no-trail)");
    } else {
        emit_line(OutputStream::Stderr, "PRESUMED application ID/version/completeness: review " +
                                            review_path + "; declarations: " + manifest_path);
    }
    return AutomaticManifest{manifest_path, review_base + ".tqreceipt", tree_size};
}

}  // namespace ordwick
