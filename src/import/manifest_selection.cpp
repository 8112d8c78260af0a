// Latest-only selection over an import manifest, and extracted-folder manifests.
#include "import/manifest_selection.h"

#include <map>
#include <tuple>

#include "base/text_lines.h"
#include "import/pinned_root.h"

namespace ordwick {

namespace {

// Reduces a manifest to the newest version of each Program, the requested DLC and whatever those
// need. select_manifest_snapshots parses the text again, picks the starting keys, lets
// close_selection grow the set, and has resolve_whole_manifest check every declaration, including
// those about to be dropped. The record lines of the chosen keys are then copied into a new text
// and parsed once more, so the result has passed the same parser as the input.
// read_extracted_manifest is a separate entry that only loads a manifest from a folder.
WriterError selection_error(const char* message) {
    return invalid_input_error(message);
}

// The manifest's record lines after the first, split as the parser splits them.
std::vector<std::string_view> record_lines(std::string_view text) {
    std::vector<std::string_view> lines = split_lines(text);
    // Erasing begin() of an empty vector is undefined, hence the guard.
    if (!lines.empty())
        lines.erase(lines.begin());
    return lines;
}

// Adds what the selected declarations need until nothing more is added.
void close_selection(const ImportManifest& manifest, std::set<std::string>& selected) {
    // One pass is not enough when a needed declaration stands earlier in the file. With the order
    // C, B, A, where A needs B, B needs C and A is selected, pass one adds B, pass two adds C, and
    // pass three adds nothing and ends the loop.
    for (bool grew = true; grew;) {
        grew = false;
        for (const SnapshotDeclaration& d : manifest.declarations) {
            if (!selected.contains(d.key))
                continue;
            // insert reports true only for a new key, and |= keeps an earlier true, so a key
            // already present cannot stop the loop too soon.
            auto add = [&](const std::string& key) { grew |= selected.insert(key).second; };
            for (const auto& [kind, target] : d.dependencies)
                add(target);
            if (d.composition)
                add(d.composition->base);
            // A view is not used as a key itself: same_declaration finds the declaration it refers
            // to, and the first match in file order wins. A view without a match adds nothing.
            for (const std::string& view : d.program_views) {
                for (const SnapshotDeclaration& candidate : manifest.declarations) {
                    if (same_declaration(d, view, candidate)) {
                        add(candidate.key);
                        break;
                    }
                }
            }
        }
    }
}

// Every declaration of the manifest must resolve: compositions over a lower
// version of the same Program, and no cycle of dependencies or bases.
Status resolve_whole_manifest(const ImportManifest& manifest) {
    const auto& all = manifest.declarations;
    std::set<std::string> resolved;
    // Each pass resolves the declarations whose dependencies and base are already resolved. A
    // dependency on an absent key never becomes ready, so it ends in the same error as a cycle.
    while (resolved.size() < all.size()) {
        bool progress = false;
        for (const SnapshotDeclaration& d : all) {
            if (resolved.contains(d.key))
                continue;
            bool ready = true;
            for (const auto& [kind, target] : d.dependencies)
                ready = ready && resolved.contains(target);
            if (d.composition) {
                auto base_at = manifest.index.find(d.composition->base);
                if (d.snapshot_type != SnapshotType::Update || base_at == manifest.index.end())
                    return std::unexpected(
                        selection_error("unresolvable composition scope/version"));
                const SnapshotDeclaration& base = all[base_at->second];
                // The base may be an update itself, but its version must be strictly lower:
                // version 3 over base 2 passes, 3 over 3 fails.
                if (base.snapshot_type == SnapshotType::Dlc || base.platform != d.platform ||
                    base.application_id != d.application_id || base.program_id != d.program_id ||
                    base.program_kind != d.program_kind ||
                    base.numeric_version >= d.numeric_version)
                    return std::unexpected(
                        selection_error("unresolvable composition scope/version"));
                ready = ready && resolved.contains(base.key);
            }
            if (ready) {
                resolved.insert(d.key);
                progress = true;
            }
        }
        if (!progress)
            return std::unexpected(
                selection_error("unresolved/cyclic composition dependency closure"));
    }
    return {};
}

}  // namespace

Result<ManifestSelection> select_manifest_snapshots(const ImportManifest& input,
                                                    const std::set<std::string>& addon_keys,
                                                    const ImportLimits& limits) {
    // Only the text of `input` is used, so the declarations and the lines filtered below come from
    // the same source.
    ImportManifest manifest = OW_TRY(parse_import_manifest_text(input.text, limits));
    const auto& all = manifest.declarations;

    std::set<std::string> selected;
    using Triple = std::tuple<uint64_t, Platform, uint64_t>;
    std::map<Triple, size_t> latest;
    std::set<std::tuple<uint64_t, Platform, uint64_t, uint32_t>> versions;
    for (size_t i = 0; i < all.size(); ++i) {
        const SnapshotDeclaration& d = all[i];
        if (d.snapshot_type == SnapshotType::Dlc) {
            if (addon_keys.contains(d.key))
                selected.insert(d.key);
            continue;
        }
        // Must come before the program_id is dereferenced below.
        if (!d.program_id)
            return std::unexpected(
                selection_error("latest-only selection requires explicit Program associations"));
        // Two declarations of one Program with the same version would leave the newest to file
        // order, so they are refused.
        if (!versions.emplace(d.application_id, d.platform, *d.program_id, d.numeric_version)
                 .second)
            return std::unexpected(selection_error("ambiguous declared Program version"));
        Triple triple{d.application_id, d.platform, *d.program_id};
        auto [at, inserted] = latest.emplace(triple, i);
        // emplace keeps an existing entry, so the index moves only for a strictly newer version.
        // Versions 1, 3, 2 in file order leave it at the second.
        if (!inserted && all[at->second].numeric_version < d.numeric_version)
            at->second = i;
    }
    // The loop above simply passes over a requested key that is unknown or belongs to another
    // type; this check turns it into an error.
    for (const std::string& key : addon_keys) {
        auto at = manifest.index.find(key);
        if (at == manifest.index.end() || all[at->second].snapshot_type != SnapshotType::Dlc)
            return std::unexpected(selection_error("selected DLC key is absent/not DLC"));
    }
    for (const auto& [triple, index] : latest)
        selected.insert(all[index].key);
    if (selected.empty())
        return std::unexpected(selection_error("no declared complete version selected"));
    // Copied before the closure so that the keys added by it can be told apart at the end.
    const std::set<std::string> initial = selected;

    close_selection(manifest, selected);
    OW_TRY(resolve_whole_manifest(manifest));

    // record_lines dropped the original first line, so the filtered text needs its own.
    std::string filtered = "TQIMPORT\t1\n";
    for (std::string_view line : record_lines(manifest.text)) {
        std::vector<std::string_view> fields = split_fields(line, '\t');
        // The key is the second tab-separated field. Kept lines stay in their original order.
        if (fields.size() >= 2 && selected.contains(std::string(fields[1]))) {
            filtered += line;
            filtered += '\n';
        }
    }

    ManifestSelection selection;
    selection.manifest = OW_TRY(parse_import_manifest_text(filtered, limits));
    for (const SnapshotDeclaration& d : all) {
        if (!selected.contains(d.key))
            selection.omitted.push_back(d.key);
    }
    for (const std::string& key : selected) {
        if (!initial.contains(key))
            selection.dependency_closure.push_back(key);
    }
    return selection;
}

Result<ImportManifest> read_extracted_manifest(const std::string& folder,
                                               const ImportLimits& limits) {
    PinnedRoot root = OW_TRY(pin_source_root(folder));
    File manifest = OW_TRY(open_pinned_relative(root, kExtractedManifestName));
    return parse_import_manifest_file(std::move(manifest), limits);
}

}  // namespace ordwick
