// Snapshot selection, dependencies, metadata sources and Catalog remapping.
#include "edit/edit_plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace ordwick {

namespace {

// Builds the numbered tables of a new catalog from decoded input archives. plan_edit_catalog
// checks the removals and selections, lets select_snapshots build one flat list of surviving and
// added rows with their dependencies checked, and has used_programs pick the Program rows that
// list needs. It then walks the applications in key order and moves their rows into the plan, so
// that each application and each Program owns one contiguous index range. Bad input or an exceeded
// limit ends planning with an error. Media and root directory indices pass through in their
// input's own numbering.
std::unexpected<WriterError> invalid(const char* message) {
    return fail(WriterErrorKind::InvalidInput, message);
}
std::unexpected<WriterError> limit(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

// Catches a selection whose identity was left at its default, since a value-initialized Digest is
// all zero bytes.
bool is_zero(const Digest& d) {
    return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

using AppKey = std::pair<Platform, uint64_t>;
using ProgramKey = std::tuple<Platform, uint64_t, uint64_t>;

// The platform is part of the key, so one application ID on two platforms makes two applications.
// It also compares first, which puts applications in platform order and then in ID order.
AppKey app_key(const SnapshotRow& s) {
    return {s.platform, s.application_id};
}

// A decoded row holds no pending writer metadata, so every other field is
// the whole row.
SnapshotRow copy_row(const SnapshotRow& r) {
    // The fields are listed by hand: one added to SnapshotRow is missing from the plan until it is
    // copied here too.
    SnapshotRow c;
    c.program_id = r.program_id;
    c.dependencies = r.dependencies;
    c.display_version = r.display_version;
    c.metadata = r.metadata;
    c.required_system_version = r.required_system_version;
    c.logical_size = r.logical_size;
    c.content_key = r.content_key;
    c.build_id = r.build_id;
    c.identity = r.identity;
    c.program_index = r.program_index;
    c.version = r.version;
    c.root_directory = r.root_directory;
    c.npdm_media = r.npdm_media;
    c.addon_form = r.addon_form;
    c.snapshot_type = r.snapshot_type;
    c.platform = r.platform;
    c.application_id = r.application_id;
    c.source_index = r.source_index;
    return c;
}

// Takes the leading bytes of the digest as the hash, because digest bytes are already well spread.
// Two digests with the same leading bytes only share a bucket; the map still compares them in
// full.
struct DigestHash {
    size_t operator()(const Digest& d) const {
        size_t h;
        std::copy_n(d.begin(), sizeof h, reinterpret_cast<uint8_t*>(&h));
        return h;
    }
};

// The removal identities: distinct, non-zero, each a source snapshot.
Result<std::set<Digest>> check_removals(std::span<const ArchiveIndex* const> inputs,
                                        const std::vector<Digest>& remove) {
    std::set<Digest> removal(remove.begin(), remove.end());
    // The set drops repeats, so {A, A} gives size 1 against a list of 2 and is refused. An empty
    // list passes and removes nothing.
    if (removal.size() != remove.size() || removal.contains(Digest{}))
        return invalid("duplicate or zero snapshot removal identity");
    for (const Digest& identity : remove) {
        // Only the first input is searched, so a removal cannot name a snapshot that exists solely
        // in the staged addition.
        const auto& rows = inputs[0]->snapshots;
        if (std::none_of(rows.begin(), rows.end(),
                         [&](const SnapshotRow& s) { return s.identity == identity; })) {
            return invalid("removal identity is not present in the source archive");
        }
    }
    return removal;
}

// The result rows in input order, after the removal checks.
Result<std::vector<PlannedSnapshot>> select_snapshots(std::span<const ArchiveIndex* const> inputs,
                                                      const std::vector<Digest>& remove,
                                                      const std::set<Digest>& removal,
                                                      const std::set<Digest>& held,
                                                      EditPlan& plan) {
    std::vector<PlannedSnapshot> result;
    std::unordered_map<Digest, size_t, DigestHash> seen;
    uint64_t removed = 0, added = 0, retained = 0;
    for (size_t input = 0; input < inputs.size(); ++input) {
        for (const SnapshotRow& row : inputs[input]->snapshots) {
            // A removed row is skipped before it enters `seen`, which lets a later input bring the
            // same identity back. Removing A while adding A therefore counts one removed and one
            // added.
            if (input == 0 && removal.contains(row.identity)) {
                ++removed;
                continue;
            }
            // Being named in `held` is not enough: the identity must already have been taken into
            // the result. If the held snapshot A is also being removed, `seen` lacks it and the
            // staged A is added after all, so the result does not lose it.
            if (input > 0 && held.contains(row.identity) && seen.contains(row.identity))
                continue;
            // result.size() is read before the push below, so it is the position this row will
            // take. The dependency checks use it to get from an identity to its row.
            if (!seen.emplace(row.identity, result.size()).second)
                return invalid("source and added snapshots have duplicate canonical identities");
            PlannedSnapshot planned;
            planned.row = copy_row(row);
            planned.input = static_cast<uint8_t>(input);
            result.push_back(std::move(planned));
            ++(input == 0 ? retained : added);
        }
    }
    // Each requested identity is known to be present, so the counts differ only when the source
    // lists one of them more than once.
    if (removed != remove.size())
        return invalid("a requested source snapshot was not removed");
    if (result.empty())
        return invalid("repack cannot produce an archive with no snapshots");

    // Programs that have a base snapshot of their own in the result. It must be complete before
    // the dependency loop, which asks about programs whose base may come later in the list.
    std::set<std::tuple<Platform, uint64_t, uint64_t>> base_programs;
    for (const PlannedSnapshot& s : result) {
        if (s.row.snapshot_type == SnapshotType::Base && s.row.program_id)
            base_programs.insert({s.row.platform, s.row.application_id, *s.row.program_id});
    }
    for (const PlannedSnapshot& s : result) {
        for (const DependencyInput& d : s.row.dependencies) {
            // Dependencies are resolved against the result and not against the inputs, so removing
            // a snapshot that a surviving one still needs fails here.
            auto found = seen.find(d.target_snapshot_identity);
            if (found == seen.end())
                return invalid("repack would leave a dangling snapshot dependency");
            const SnapshotRow& t = result[found->second].row;
            // Comparing addresses is enough, because an identity occurs once in the result and
            // `result` no longer grows.
            if (&t == &s.row)
                return invalid("snapshot cannot depend on itself");
            if (app_key(t) != app_key(s.row))
                return invalid("snapshot dependency targets a different application");
            if (d.kind == DependencyKind::RequiredBase) {
                bool refused = t.snapshot_type != SnapshotType::Base;
                // A base of another Program is accepted only while the snapshot's own Program has
                // no base in the result. A snapshot of Program 2 may require the base of Program
                // 1, but once Program 2 has its own base that dependency is refused. When either
                // side has no Program ID, only the target's type is checked.
                if (!refused && s.row.program_id && t.program_id &&
                    *s.row.program_id != *t.program_id) {
                    refused = base_programs.contains(
                        {s.row.platform, s.row.application_id, *s.row.program_id});
                }
                if (refused) {
                    return invalid(
                        "required-base dependency does not target this program's base snapshot");
                }
            }
            if (d.content_id && *d.content_id != t.content_key)
                return invalid("dependency Content ID disagrees with its target snapshot");
        }
    }
    // Counting is done in 64 bits and narrowed only after these checks, so a large count is
    // refused and cannot wrap.
    if (removed > UINT32_MAX)
        return limit("removed snapshot count overflow");
    if (added > UINT32_MAX)
        return limit("added snapshot count overflow");
    if (retained > UINT32_MAX)
        return limit("retained snapshot count overflow");
    plan.removed = static_cast<uint32_t>(removed);
    plan.added = static_cast<uint32_t>(added);
    plan.retained = static_cast<uint32_t>(retained);
    return result;
}

// The Program rows the result uses, the first input's row winning.
Result<std::map<ProgramKey, const ProgramRow*>> used_programs(
    std::span<const ArchiveIndex* const> inputs, const std::vector<PlannedSnapshot>& result) {
    std::set<ProgramKey> used;
    for (const PlannedSnapshot& s : result) {
        if (s.row.program_id)
            used.insert({s.row.platform, s.row.application_id, *s.row.program_id});
    }
    std::map<ProgramKey, const ProgramRow*> rows;
    for (const ArchiveIndex* input : inputs) {
        for (const ProgramRow& p : input->programs) {
            ProgramKey key{p.platform, p.application_id, p.program_id};
            if (!used.contains(key))
                continue;
            // Only one row per Program can reach the catalog, so a later input may repeat a row
            // but not contradict it. The stored pointers refer to the inputs' own rows, which must
            // stay alive while the map is used.
            auto [it, inserted] = rows.emplace(key, &p);
            if (inserted || it->second == &p)
                continue;
            const ProgramRow& first = *it->second;
            if (first.kind != p.kind || first.has_content_id != p.has_content_id ||
                first.content_id != p.content_id) {
                return invalid("program rows disagree across source and added snapshots");
            }
        }
    }
    // A Program that no input describes is simply absent from the map; plan_edit_catalog reports
    // it when it looks up the snapshot's index.
    return rows;
}

// Orders the snapshots of one application and needs their new `program` index to be set already.
// With that index as the first key, the snapshots of a Program become neighbours, as in 4, 4, 5,
// kNoIndex, and can be stored as a first index and a count.
bool snapshot_less(const PlannedSnapshot& a, const PlannedSnapshot& b) {
    // kNoIndex sorts the snapshots without a Program after all others. The
    // identity comes last: snapshots tied on every other key still get the one
    // order the reader checks.
    return std::tie(a.program, a.row.snapshot_type, a.row.version, a.row.content_key,
                    a.row.build_id, a.row.identity) < std::tie(b.program, b.row.snapshot_type,
                                                               b.row.version, b.row.content_key,
                                                               b.row.build_id, b.row.identity);
}

}  // namespace

bool carries_metadata(const SnapshotRow& snapshot) {
    if (!snapshot.metadata)
        return false;
    const SnapshotMetadata& m = *snapshot.metadata;
    // Title and publisher are tested for presence, not for their text. The content builder uses
    // this same test to drop empty records, so both stages agree on which snapshots have metadata.
    return m.title || m.publisher || m.icon_media != kNoIndex || m.nacp_media != kNoIndex ||
           !m.localized.empty() || !m.opaque_media.empty();
}

Result<EditPlan> plan_edit_catalog(std::span<const ArchiveIndex* const> inputs,
                                   const std::vector<Digest>& remove,
                                   const std::vector<MetadataSourceSelection>& selections,
                                   const std::set<Digest>& held) {
    EditPlan plan;
    const std::set<Digest> removal = OW_TRY(check_removals(inputs, remove));
    std::map<AppKey, const MetadataSourceSelection*> selected;
    for (const MetadataSourceSelection& s : selections) {
        // One selection per application is allowed, even if a second one names the same snapshot.
        if (s.application_id == 0 || is_zero(s.identity) ||
            !selected.emplace(AppKey{s.platform, s.application_id}, &s).second) {
            return invalid("duplicate or invalid metadata-source selection");
        }
    }
    std::vector<PlannedSnapshot> result =
        OW_TRY(select_snapshots(inputs, remove, removal, held, plan));

    const std::map<ProgramKey, const ProgramRow*> program_rows =
        OW_TRY(used_programs(inputs, result));

    // The map order decides the application numbering, so it does not depend on the order in which
    // the inputs list their snapshots.
    std::map<AppKey, std::vector<size_t>> by_app;
    for (size_t i = 0; i < result.size(); ++i)
        by_app[app_key(result[i].row)].push_back(i);

    for (auto& [key, members] : by_app) {
        const uint32_t app_index = static_cast<uint32_t>(plan.applications.size());
        CatalogApplication app;
        app.platform = key.first;
        app.application_id = key.second;

        // Programs of the application in ascending Program ID.
        std::map<uint64_t, uint32_t> program_index;
        for (const auto& [pkey, row] : program_rows) {
            if (std::get<0>(pkey) != key.first || std::get<1>(pkey) != key.second)
                continue;
            if (plan.programs.size() >= UINT32_MAX)
                return limit("program index exceeds u32");
            // The index is the position the row is about to take. With three Programs already
            // planned, an application with two gets indices 3 and 4, so its first_program is 3 and
            // its program_count 2.
            program_index[row->program_id] = static_cast<uint32_t>(plan.programs.size());
            CatalogProgram program;
            program.program_id = row->program_id;
            program.content_id = row->content_id;
            program.has_content_id = row->has_content_id;
            program.application = app_index;
            program.kind = row->kind;
            plan.programs.push_back(program);
        }
        // The lowest Program ID was appended first and so has the lowest index. An application
        // without Programs keeps the default range.
        if (!program_index.empty()) {
            app.first_program = program_index.begin()->second;
            app.program_count = static_cast<uint32_t>(program_index.size());
        }

        std::vector<PlannedSnapshot> ordered;
        for (size_t i : members) {
            PlannedSnapshot s = std::move(result[i]);
            s.application = app_index;
            // A snapshot without a Program ID keeps kNoIndex.
            if (s.row.program_id) {
                auto found = program_index.find(*s.row.program_id);
                if (found == program_index.end())
                    return invalid(
                        "snapshot names a program absent from the resulting application");
                s.program = found->second;
            }
            ordered.push_back(std::move(s));
        }
        std::stable_sort(ordered.begin(), ordered.end(), snapshot_less);
        if (plan.snapshots.size() + ordered.size() > UINT32_MAX)
            return limit("snapshot index exceeds u32");
        app.first_snapshot = static_cast<uint32_t>(plan.snapshots.size());
        app.snapshot_count = static_cast<uint32_t>(ordered.size());
        for (auto& [program_id, index] : program_index) {
            CatalogProgram& program = plan.programs[index];
            for (uint32_t i = 0; i < ordered.size(); ++i) {
                if (ordered[i].program != index)
                    continue;
                // `i` counts within the application, while the catalog wants an index over all
                // snapshots. If the application starts at 10 and this Program owns positions 2 and
                // 3, it gets first_snapshot 12 and snapshot_count 2.
                if (program.snapshot_count == 0)
                    program.first_snapshot = app.first_snapshot + i;
                ++program.snapshot_count;
            }
            // A consistency guard: used_programs kept only Programs that some snapshot of the
            // result names.
            if (program.snapshot_count == 0)
                return invalid("resulting Program has no snapshots");
        }

        // The metadata source: the selected snapshot, else the non-DLC
        // metadata-bearing snapshot of the greatest version.
        std::optional<uint32_t> source;
        auto selection = selected.find(key);
        if (selection != selected.end()) {
            for (uint32_t i = 0; i < ordered.size(); ++i) {
                if (ordered[i].row.identity == selection->second->identity)
                    source = i;
            }
            if (!source) {
                return invalid(
                    "metadata source does not name a resulting snapshot of this application");
            }
            const SnapshotRow& row = ordered[*source].row;
            if (row.snapshot_type == SnapshotType::Dlc || !carries_metadata(row))
                return invalid("metadata source must name a metadata-bearing non-DLC snapshot");
        } else {
            for (uint32_t i = 0; i < ordered.size(); ++i) {
                const SnapshotRow& row = ordered[i].row;
                if (row.snapshot_type == SnapshotType::Dlc || !carries_metadata(row))
                    continue;
                // On equal versions the later snapshot in sorted order wins: versions 1, 3, 3
                // choose the third. If none qualifies, `source` stays empty and the application
                // gets no metadata source.
                if (!source || row.version >= ordered[*source].row.version)
                    source = i;
            }
        }
        if (source) {
            app.metadata_source = app.first_snapshot + *source;
            const PlannedSnapshot& chosen = ordered[*source];
            for (const ApplicationRow& row : inputs[chosen.input]->applications) {
                if (row.platform != key.first || row.application_id != key.second)
                    continue;
                // Extensions are carried over only when the input's own application row named this
                // same snapshot. With a different source they are left behind.
                if (row.metadata_source != chosen.row.identity)
                    break;
                for (const RetainedExtension& e : row.optional_extensions) {
                    plan.extensions.push_back(CatalogExtension{
                        e.type_id, e.required, kExtensionScopeApplication, app_index, e.payload});
                }
                break;
            }
        }
        // Moved out last, because the source search and `chosen` still read `ordered` above.
        for (PlannedSnapshot& s : ordered)
            plan.snapshots.push_back(std::move(s));
        plan.applications.push_back(app);
    }
    // Checked once every application has been planned, so that a fault of
    // one application is named before these.
    for (const auto& [key, selection] : selected) {
        if (!by_app.contains(key)) {
            return invalid(
                "metadata source selection names an application absent from the resulting "
                "archive");
        }
    }
    // The limits are inclusive: 4096 applications pass and 4097 do not.
    if (plan.applications.size() > kMaxEditApplications ||
        plan.programs.size() > kMaxEditPrograms || plan.snapshots.size() > kMaxEditSnapshots) {
        return limit("repacked Catalog count exceeds TQ 0.1 limits");
    }
    if (plan.extensions.size() > kMaxCatalogExtensions)
        return limit("repacked Catalog extension count exceeds TQ 0.1 limit");
    return plan;
}

}  // namespace ordwick
