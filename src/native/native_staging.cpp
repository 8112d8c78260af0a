// The batch merge of a native addition and the grafting of inherited native
// files into the staged archive, with the snapshot identities recomputed.
#include "native/native_staging.h"

#include <algorithm>
#include <map>

#include "reader/archive_index.h"
#include "reader/manifest_decoder.h"
#include "reader/payload_output.h"

namespace ordwick {

namespace {

WriterError invalid(std::string message) {
    return make_error(WriterErrorKind::InvalidInput, std::move(message));
}

// Absent text costs nothing, while present text costs its length plus a flat 256: a 40-byte title
// counts as 296, an empty one as 256.
uint64_t text_estimate(const std::optional<std::string>& text) {
    return text ? saturating_add(text->size(), 256) : 0;
}

// Counts the payload's full declared size, as if all of it were held in memory, plus the same flat
// allowance.
uint64_t payload_estimate(const MediaSource& media) {
    return media.present() ? saturating_add(media.size, 256) : 0;
}

// Every sum saturates, so very large sizes stop at the maximum instead of wrapping to a small
// total that would pass the memory limit.
uint64_t snapshot_estimate(const SnapshotInput& s) {
    uint64_t total = saturating_add(tree_memory_estimate(s.tree), 2048);
    total = saturating_add(total, text_estimate(s.display_version));
    total = saturating_add(total, payload_estimate(s.npdm));
    if (s.display_metadata) {
        const DisplayMetadataInput& m = *s.display_metadata;
        total = saturating_add(total, text_estimate(m.title));
        total = saturating_add(total, text_estimate(m.publisher));
        total = saturating_add(total, payload_estimate(m.icon));
        total = saturating_add(total, payload_estimate(m.nacp));
        for (const LocalizedInput& l : m.localized) {
            total = saturating_add(total, saturating_add(l.language_tag.size(), 256));
            total = saturating_add(total, text_estimate(l.title));
            total = saturating_add(total, payload_estimate(l.icon));
        }
        for (const MediaSource& media : m.opaque_media)
            total = saturating_add(total, payload_estimate(media));
    }
    return total;
}

// The row's content_key fills the key's content_id. The Program id is not part of the key, so
// snapshots of different Programs in one application can belong to the same family.
NativeFamilyKey key_of(const SnapshotRow& row) {
    return NativeFamilyKey{row.platform, row.application_id, row.snapshot_type, row.version,
                           row.content_key};
}

// Tells whether the index lists the row's Program as Primary for the same platform and
// application. A row without a Program id never qualifies.
bool primary_in(const ArchiveIndex& index, const SnapshotRow& row) {
    if (!row.program_id)
        return false;
    return std::any_of(index.programs.begin(), index.programs.end(), [&](const ProgramRow& p) {
        return p.platform == row.platform && p.application_id == row.application_id &&
               p.program_id == *row.program_id && p.kind == ProgramKind::Primary;
    });
}

// Computes the identity from the tree as the manifest now stands, so the row's root directory and
// the entries below it must be final before the call. logical_size is an output and is not set if
// the walk fails.
Result<Digest> tree_identity(const SnapshotRow& row, const DecodedManifest& manifest,
                             uint64_t& logical_size) {
    SnapshotTree tree = OW_TRY(walk_snapshot_tree(row.root_directory, manifest));
    std::vector<IdentityNode> nodes;
    std::vector<uint32_t> file_sources;
    for (TreeNode& node : tree.nodes) {
        IdentityNode n;
        n.full_path = std::move(node.path);
        n.kind = static_cast<uint8_t>(node.kind);
        // Nodes refer to files by position in file_sources, which holds the manifest indices.
        // Files with manifest indices 7 and 3, met in that order, get file_source 0 and 1 with
        // file_sources {7, 3}.
        if (node.file) {
            n.file_source = static_cast<uint32_t>(file_sources.size());
            file_sources.push_back(*node.file);
        }
        nodes.push_back(std::move(n));
    }
    SnapshotIdentityScope scope;
    scope.platform = row.platform;
    scope.application_id = row.application_id;
    scope.program_id = row.program_id;
    scope.snapshot_type = row.snapshot_type;
    scope.numeric_version = row.version;
    scope.content_key = row.content_key;
    logical_size = tree.logical_size;
    return compute_snapshot_identity(scope, nodes, file_sources, manifest.files);
}

}  // namespace

// Adds flat allowances to the measured sizes: 256 for each source resource, 1024 for the
// application and 256 for each Program.
uint64_t staged_input_estimate(const ApplicationInput& application,
                               const std::vector<SourceResourceInput>& resources) {
    uint64_t total = 0;
    for (const SourceResourceInput& r : resources)
        total = saturating_add(total, saturating_add(tree_memory_estimate(r.files), 256));
    total = saturating_add(total, 1024);
    for (const ProgramInput& p : application.programs) {
        total = saturating_add(total, 256);
        total = saturating_add(total, payload_estimate(p.npdm));
    }
    for (const SnapshotInput& s : application.snapshots)
        total = saturating_add(total, snapshot_estimate(s));
    return total;
}

// The snapshot checks and the duplicate check run before anything is moved into staged. The
// Program definitions are compared later, during the merge into an application that is already
// there.
Status NativeStagedInput::merge_item(WriterInput& staged, ApplicationInput application,
                                     std::vector<SourceResourceInput> resources,
                                     StagedNativeFamily family, WriterMemory& memory,
                                     uint64_t noted) {
    // Sets the counter back instead of subtracting, so whatever was charged since noted is
    // replaced by the estimate. That estimate is not released here and keeps counting for the
    // merged part while the batch goes on.
    memory.current = noted;
    OW_TRY(charge_writer_memory(memory, staged_input_estimate(application, resources),
                                "native batch staged inputs"));
    if (application.snapshots.empty())
        return std::unexpected(invalid("native selector has no snapshots"));
    // All snapshots must share type, version and content id because a single family key has to
    // find every one of them again in graft_native_families.
    const SnapshotInput& first = application.snapshots.front();
    for (const SnapshotInput& s : application.snapshots) {
        if (s.snapshot_type != first.snapshot_type || s.numeric_version != first.numeric_version ||
            s.content_id != first.content_id) {
            return std::unexpected(invalid("native selector contains multiple content families"));
        }
    }
    // The insert is also the test: it reports false when an earlier item of the batch used the
    // same key.
    if (!keys_.insert(family.key).second)
        return std::unexpected(invalid("duplicate native content family in batch"));
    for (SourceResourceInput& r : resources)
        staged.source_resources.push_back(std::move(r));
    auto existing = std::find_if(staged.applications.begin(), staged.applications.end(),
                                 [&](const ApplicationInput& a) {
                                     return a.platform == application.platform &&
                                            a.application_id == application.application_id;
                                 });
    // A new application is taken over whole; an application already staged for the same platform
    // and id gets the Programs and snapshots added to it.
    if (existing == staged.applications.end()) {
        staged.applications.push_back(std::move(application));
    } else {
        for (ProgramInput& p : application.programs) {
            auto same =
                std::find_if(existing->programs.begin(), existing->programs.end(),
                             [&](const ProgramInput& q) { return q.program_id == p.program_id; });
            if (same == existing->programs.end()) {
                existing->programs.push_back(std::move(p));
                continue;
            }
            // A repeated Program is dropped if it agrees with the staged one. The same id as
            // Primary in one item and Auxiliary in another is refused. Npdm payloads are not
            // compared: one on either side is enough to refuse.
            if (same->kind != p.kind || same->content_id != p.content_id || same->npdm.present() ||
                p.npdm.present()) {
                return std::unexpected(invalid("batch native Program definitions disagree"));
            }
        }
        for (SnapshotInput& s : application.snapshots)
            existing->snapshots.push_back(std::move(s));
    }
    // Recorded last, so the list holds only items whose merge went through, in the order they were
    // merged.
    families_.push_back(std::move(family));
    return {};
}

// For each family this finds its snapshot rows, adds the retained files to one shared root
// directory, points all the rows at it and recomputes their identities. Metadata sources are
// renamed once all families are done.
Status graft_native_families(const ArchiveIndex& source, ArchiveIndex& staged,
                             const std::vector<StagedNativeFamily>& families, WriterMemory& memory,
                             NativeAdditionReport& report) {
    // Maps each identity a staged snapshot had before the graft to its new one.
    std::map<Digest, Digest> renamed;
    for (const StagedNativeFamily& family : families) {
        std::vector<size_t> rows;
        for (size_t i = 0; i < staged.snapshots.size(); ++i) {
            if (key_of(staged.snapshots[i]) == family.key)
                rows.push_back(i);
        }
        if (rows.empty())
            return std::unexpected(invalid("staged native content family is missing"));
        // The first row whose Program is Primary supplies the root directory. If there is none,
        // the family's first row does.
        size_t primary = rows.front();
        for (size_t i : rows) {
            if (primary_in(staged, staged.snapshots[i])) {
                primary = i;
                break;
            }
        }
        // The index comes from a row, so it is checked before it is used on the directory list.
        const uint32_t root = staged.snapshots[primary].root_directory;
        if (root >= staged.manifest.directories.size())
            return fail(WriterErrorKind::Integrity, "Manifest directory is missing");
        for (const auto& [name, archived] : family.retained) {
            std::vector<EntryRow>& entries = staged.manifest.directories[root];
            // The entries include files grafted in earlier rounds of this loop, so a name that
            // occurs twice among the retained files is refused too, not only a clash with a new
            // file.
            if (std::any_of(entries.begin(), entries.end(),
                            [&](const EntryRow& e) { return e.name == name; })) {
                return std::unexpected(
                    invalid("native base and addition contain ambiguous NCA names"));
            }
            OW_TRY(charge_writer_memory(memory, saturating_add(name.size(), 256),
                                        "inherited native file reference"));
            if (archived >= source.manifest.files.size())
                return fail(WriterErrorKind::Integrity, "Manifest File record is missing");
            // File indices are 32-bit. The check comes before the cast, so the highest index given
            // out is UINT32_MAX - 1.
            if (staged.manifest.files.size() >= UINT32_MAX)
                return fail(WriterErrorKind::ResourceLimit, "native file count overflow");
            const uint32_t index = static_cast<uint32_t>(staged.manifest.files.size());
            const FileRow& file = source.manifest.files[archived];
            // The archived row is copied unchanged under a new index. inherited_files maps that
            // staged index back to the source's: with 10 staged files, archived file 4 becomes
            // index 10 and the map holds 10 -> 4.
            staged.manifest.files.push_back(file);
            staged.inherited_files[index] = archived;
            entries.push_back(EntryRow{name, index, EntryKind::File});
            report.inherited_file_count += 1;
            report.inherited_bytes = saturating_add(report.inherited_bytes, file.logical_size);
        }
        std::vector<EntryRow>& entries = staged.manifest.directories[root];
        // The grafted entries were appended at the end, so name order is restored before
        // tree_identity walks the directory.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const EntryRow& a, const EntryRow& b) { return a.name < b.name; });
        for (size_t i : rows) {
            SnapshotRow& row = staged.snapshots[i];
            // The shared root has to be set before the identity is computed, since the walk starts
            // from it. Each row still has its own identity computed, because its Program id goes
            // into the scope.
            row.root_directory = root;
            uint64_t logical_size = 0;
            const Digest identity = OW_TRY(tree_identity(row, staged.manifest, logical_size));
            // The old identity serves as the map key here, so this must come before the row is
            // overwritten.
            renamed[row.identity] = identity;
            row.identity = identity;
            row.logical_size = logical_size;
        }
        // Each family overwrites this field, so after a batch the report names the primary
        // snapshot of the last family.
        report.added_identity = staged.snapshots[primary].identity;
    }
    // Runs after all families because an application's metadata source may name a snapshot of any
    // of them. Sources that are not in the map keep their value.
    for (ApplicationRow& app : staged.applications) {
        if (!app.metadata_source)
            continue;
        if (auto found = renamed.find(*app.metadata_source); found != renamed.end())
            app.metadata_source = found->second;
    }
    report.peak_memory_bytes = std::max(report.peak_memory_bytes, memory.current);
    return {};
}

}  // namespace ordwick
