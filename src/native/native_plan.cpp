// Native content planning: walks the application groups of an inventory, checks
// every base, update and DLC content meta, and plans the snapshots they become.
#include "native/native_plan.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/bytes.h"
#include "base/utf8.h"
#include "native/duplicate_content.h"
#include "native/package_content.h"

namespace ordwick {

namespace {

using PlannedKey = std::tuple<uint64_t, uint32_t, SnapshotType>;

// One future snapshot of a content meta: its Program facts and dependency.
struct ProgramView {
    // Empty for DLC; base and update views carry a Program ID, and the snapshot copies it
    // unchanged.
    std::optional<uint64_t> program_id;
    std::optional<uint8_t> id_offset;
    // For an update this may be the base's Build ID, carried over when the update records none of
    // its own.
    std::optional<Digest> build_id;
    std::optional<DependencyKey> dependency;
};

bool is_zero(const Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](uint8_t b) { return b == 0; });
}

// Treats an all-zero digest like a missing one, so callers need no separate zero test.
bool has_build_id(const std::optional<Digest>& build_id) {
    return build_id && !is_zero(*build_id);
}

// True for a Program whose ID offset is present and 0.
bool is_primary_offset(const std::optional<uint8_t>& offset) {
    return offset && *offset == 0;
}

// Ranks by the enumerator's numeric value. plan_dlc_target breaks version ties with it, so
// renumbering SnapshotType would change which snapshot a DLC depends on.
int type_rank(SnapshotType type) {
    return static_cast<int>(type);
}

// Plans one application group. It keeps references to its constructor arguments, which must
// outlive it, and appends to the shared plan. Each planner is good for one run, because run moves
// the snapshots out at the end.
class GroupPlanner {
  public:
    GroupPlanner(const Inventory& inventory, const ApplicationGroup& group,
                 const std::set<uint64_t>& in_doubt, const SharedFileComparator& compare,
                 NativePlan& plan)
        : inventory_(inventory),
          group_(group),
          in_doubt_(in_doubt),
          compare_(compare),
          plan_(plan) {
        // Collects the version of every listed base, whether or not it is accepted later. The set
        // folds equal versions, so two copies of version 0 count as one, while versions 0 and
        // 65536 make the required base ambiguous for updates.
        for (const GroupMember& m : group.bases)
            base_versions_.insert(m.version);
    }

    // The order matters: updates look up accepted bases in snapshots_, and DLC picks its target
    // among accepted bases and updates. Examining a dependent earlier would reject it for lack of
    // a snapshot that was still to come.
    void run() {
        for (const GroupMember& m : group_.bases)
            examine(m, SnapshotType::Base);
        for (const GroupMember& m : group_.updates)
            examine(m, SnapshotType::Update);
        for (const GroupMember& m : group_.dlc)
            examine(m, SnapshotType::Dlc);
        // A group with nothing accepted adds no family; its rejections are already in the plan.
        if (snapshots_.empty())
            return;
        PlannedFamily family;
        family.roles = roles_;
        // roles_ is filled in the order in which programs were accepted, while PlannedFamily
        // promises order by Program ID. An ID occurs once, so ties don't arise.
        std::stable_sort(family.roles.begin(), family.roles.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        family.snapshots = std::move(snapshots_);
        family.application_id = group_.application_id;
        family.platform = group_.platform;
        plan_.families.push_back(std::move(family));
    }

  private:
    // Returns null when either index is out of range. Callers skip such a member without recording
    // a rejection. The pointer refers into the inventory and is not owned.
    const ContentMeta* meta_of(const GroupMember& m) const {
        if (m.package_index >= inventory_.packages.size())
            return nullptr;
        const SourcePackage& package = inventory_.packages[m.package_index];
        if (m.meta_index >= package.content_metas.size())
            return nullptr;
        return &package.content_metas[m.meta_index];
    }

    // Every key built here shares the group's application ID and platform, so a dependency never
    // leaves the group.
    DependencyKey key_of(const PlannedNativeSnapshot& s) const {
        return dependency_key_of(s, group_.application_id, group_.platform);
    }

    void reject(const SourcePackage& package, const ContentMeta& meta,
                std::vector<std::string> reasons) {
        plan_.rejected.push_back(RejectedContent{package.path, std::move(reasons), meta.title_id,
                                                 meta.version, meta.meta_type});
    }

    // Steps 1 to 7: the reasons that do not depend on the snapshots planned.
    std::vector<std::string> own_reasons(const GroupMember& m, const SourcePackage& package,
                                         const ContentMeta& meta, SnapshotType type) const {
        // Reasons accumulate instead of stopping at the first, so one rejection reports all that
        // is wrong with the content.
        std::vector<std::string> reasons;
        // An issue without a title ID matches no content meta here, so it adds no reason.
        for (const ScanIssue& issue : package.issues) {
            if (issue.severity == 2 && issue.title_id == meta.title_id)
                reasons.push_back(issue.message);
        }
        // Relation issues cover the whole inventory, so the package index must match too;
        // otherwise a copy of the same title in another package would take the blame.
        for (const ScanIssue& issue : inventory_.relation_issues) {
            if (issue.severity == 2 && issue.package == m.package_index &&
                issue.title_id == meta.title_id) {
                reasons.push_back(issue.message);
            }
        }
        // The general reason is a fallback, added only when no recorded issue already explains the
        // refusal.
        if (!meta.plannable && reasons.empty())
            reasons.push_back("content meta is not plannable");
        // Comparing sets ignores order and repeats: a list {A, B} agrees with records B, A, A.
        // Repeated records are caught by the loop below instead.
        std::set<uint64_t> listed(meta.program_ids.begin(), meta.program_ids.end());
        std::set<uint64_t> recorded;
        for (const NativeProgram& p : meta.programs)
            recorded.insert(p.program_id);
        if (listed != recorded)
            reasons.push_back("Program ID inventory disagrees with native records");
        if (type == SnapshotType::Dlc && !meta.programs.empty())
            reasons.push_back("executable DLC native associations are not validated");
        // Either repeat is enough to reject. With offsets 0, 1, 1 and three different IDs, the
        // third program adds the reason, because its offset was seen.
        std::set<uint8_t> offsets_seen;
        std::set<uint64_t> ids_seen;
        for (const NativeProgram& p : meta.programs) {
            if (offsets_seen.contains(p.id_offset) || ids_seen.contains(p.program_id))
                reasons.push_back("ambiguous duplicate Program ID or ID offset");
            offsets_seen.insert(p.id_offset);
            ids_seen.insert(p.program_id);
            // A sparse program lacks data that an update has to supply, so the group must hold a
            // plannable update with the same program and a usable Build ID.
            if (p.sparse_detected && !matching_update_has_executable(meta, p)) {
                reasons.push_back(
                    "incomplete base requires its matching update with a verified executable");
            }
            // A base program marked sparse_base may lack its Build ID altogether. A Build ID that
            // is present but zero fails even there, and updates have no exception.
            const bool passes = has_build_id(p.build_id) ||
                                (!p.build_id && type == SnapshotType::Base && p.sparse_base);
            if (!passes)
                reasons.push_back("Program executable/Build ID is missing, zero or unsupported");
        }
        // The check runs per content meta, so a group on another platform yields a rejection for
        // each one and no family.
        if (group_.platform != Platform::Switch1)
            reasons.push_back("only Switch 1 content is planned in this increment");
        if (in_doubt_.contains(meta.title_id))
            reasons.push_back("duplicate title/version equivalence could not be established");
        return reasons;
    }

    // Reads the inventory's updates, not snapshots_, because bases are examined before any update
    // is planned. A match therefore doesn't mean that the update will be accepted. Program ID and
    // offset must both agree.
    bool matching_update_has_executable(const ContentMeta& meta, const NativeProgram& p) const {
        const uint64_t patch = meta.patch_id.value_or(0);
        for (const GroupMember& u : group_.updates) {
            const ContentMeta* update = meta_of(u);
            if (!update || !update->plannable || update->title_id != patch)
                continue;
            for (const NativeProgram& q : update->programs) {
                if (q.program_id == p.program_id && q.id_offset == p.id_offset &&
                    has_build_id(q.build_id)) {
                    return true;
                }
            }
        }
        return false;
    }

    // Step 10: ties an update to the single base and merges the base's files.
    void plan_update_base(const ContentMeta& meta, std::vector<PlannedFile>& files,
                          std::vector<std::string>& reasons,
                          std::optional<DependencyKey>& dependency) {
        // Counts listed bases, not accepted ones, which keeps three cases apart: no base at all,
        // several versions, and a single version that was itself rejected.
        if (base_versions_.empty()) {
            reasons.push_back("update without base: completeness cannot be established");
            return;
        }
        if (base_versions_.size() > 1) {
            reasons.push_back("several base versions are present; the required base is ambiguous");
            return;
        }
        // A base with several programs has several snapshots, but they share one file list and one
        // record list, so the first serves for the merge.
        auto base = std::find_if(
            snapshots_.begin(), snapshots_.end(),
            [](const PlannedNativeSnapshot& s) { return s.snapshot_type == SnapshotType::Base; });
        if (base == snapshots_.end()) {
            reasons.push_back("required base could not be planned");
            return;
        }
        // The snapshot doesn't keep the Patch ID, so the base's content meta is found again by
        // source path, meta content ID and version.
        const ContentMeta* base_meta = nullptr;
        for (const GroupMember& b : group_.bases) {
            const ContentMeta* candidate = meta_of(b);
            if (candidate && inventory_.packages[b.package_index].path == base->source_path &&
                candidate->meta_content_id == base->content_id &&
                candidate->version == base->version) {
                base_meta = candidate;
                break;
            }
        }
        // An absent Patch ID compares unequal to any title ID, so a base without one accepts no
        // update.
        if (!base_meta || base_meta->patch_id != meta.title_id) {
            reasons.push_back("update title disagrees with accepted Base Patch ID");
            return;
        }
        // Adds the base files that the update lacks, so the update's list covers both. For shared
        // names a conflict adds a reason and the loop goes on, so every conflict gets reported.
        for (const PlannedFile& base_file : *base->files) {
            auto same = std::find_if(files.begin(), files.end(), [&](const PlannedFile& f) {
                return f.name == base_file.name;
            });
            if (same == files.end()) {
                files.push_back(base_file);
                continue;
            }
            // The cheap record comparison comes first; file bytes are compared only when both
            // content metas describe the content identically.
            if (!records_agree(base_file.name, *base->content_records, meta.contents)) {
                reasons.push_back("conflicting base/update CNMT association for " + base_file.name);
                continue;
            }
            // An I/O error becomes a reason of its own, distinct from differing bytes. When the
            // bytes are equal, the update's entry is replaced by the base's, so both snapshots
            // point at the same source range.
            IoResult<bool> equal = compare_(base_file, *same);
            if (!equal) {
                reasons.push_back("IO comparing shared native " + base_file.name + ": " +
                                  equal.error().text);
            } else if (!*equal) {
                reasons.push_back("conflicting native bytes for " + base_file.name);
            } else {
                *same = base_file;
            }
        }
        dependency = key_of(*base);
    }

    static bool records_agree(const std::string& name, const std::vector<ContentRecord>& base,
                              const std::vector<ContentRecord>& update) {
        // A name that yields no content ID counts as disagreement, since no record can vouch for
        // the shared file.
        const std::optional<std::array<uint8_t, 16>> id = content_id_from_name(name);
        if (!id)
            return false;
        auto find = [&](const std::vector<ContentRecord>& list) -> const ContentRecord* {
            for (const ContentRecord& r : list) {
                if (r.content_id == *id)
                    return &r;
            }
            return nullptr;
        };
        // The content must be recorded on both sides; a missing record is a conflict even if the
        // bytes would match.
        const ContentRecord* a = find(base);
        const ContentRecord* b = find(update);
        return a && b && a->size == b->size && a->id_offset == b->id_offset &&
               a->content_type == b->content_type && a->hash == b->hash;
    }

    // Step 11: the smallest accepted snapshot that satisfies a DLC.
    void plan_dlc_target(const ContentMeta& meta, std::vector<std::string>& reasons,
                         std::optional<DependencyKey>& dependency) {
        // Without any listed base the DLC is still accepted, with no dependency. If bases are
        // listed but none was accepted, the search below finds no target and the DLC is rejected.
        if (group_.bases.empty())
            return;
        // A missing requirement counts as version 0, which every version satisfies.
        const uint32_t required = meta.required_application_version.value_or(0);
        const PlannedNativeSnapshot* target = nullptr;
        for (const PlannedNativeSnapshot& s : snapshots_) {
            // Secondary programs are skipped, so a DLC depends on the primary program's snapshot.
            if (s.snapshot_type == SnapshotType::Dlc || !is_primary_offset(s.program_id_offset) ||
                s.version < required) {
                continue;
            }
            // Takes the lowest sufficient version, then the lower type rank. With 65536 required
            // and snapshots at 0, 65536 and 131072, the one at 65536 wins.
            if (!target || std::make_pair(s.version, type_rank(s.snapshot_type)) <
                               std::make_pair(target->version, type_rank(target->snapshot_type))) {
                target = &s;
            }
        }
        if (!target) {
            reasons.push_back("DLC requires application version " + std::to_string(required) +
                              ", absent from accepted snapshots");
            return;
        }
        dependency = key_of(*target);
    }

    // Step 13: one view per future snapshot, or the single reason of a failure.
    std::variant<std::vector<ProgramView>, std::string> program_views(
        const ContentMeta& meta, SnapshotType type,
        const std::optional<DependencyKey>& dependency) const {
        std::vector<ProgramView> views;
        if (type == SnapshotType::Base) {
            // A base must have a program at offset 0, because updates and DLC attach to the
            // primary snapshot.
            if (std::none_of(meta.programs.begin(), meta.programs.end(),
                             [](const NativeProgram& p) { return p.id_offset == 0; })) {
                return std::string("complete primary Program association is absent");
            }
            for (const NativeProgram& p : meta.programs)
                views.push_back({p.program_id, p.id_offset, p.build_id, std::nullopt});
        } else if (type == SnapshotType::Update) {
            std::vector<const PlannedNativeSnapshot*> bases;
            for (const PlannedNativeSnapshot& s : snapshots_) {
                if (s.snapshot_type == SnapshotType::Base)
                    bases.push_back(&s);
            }
            const PlannedNativeSnapshot* primary = nullptr;
            for (const PlannedNativeSnapshot* s : bases) {
                if (is_primary_offset(s->program_id_offset)) {
                    primary = s;
                    break;
                }
            }
            auto offset_taken = [&](uint8_t offset) {
                return std::any_of(bases.begin(), bases.end(), [&](const PlannedNativeSnapshot* s) {
                    return s->program_id_offset == offset;
                });
            };
            // A program must either match a base snapshot in both ID and offset or be wholly new.
            // With base programs A at 0 and B at 1, an update's C at 2 is new, while C at 1 or B
            // at 2 is refused.
            for (const NativeProgram& p : meta.programs) {
                const bool matches = std::any_of(bases.begin(), bases.end(), [&](const auto* s) {
                    return s->program_id_offset == p.id_offset && s->program_id == p.program_id;
                });
                const bool new_program =
                    p.id_offset != 0 && primary && !offset_taken(p.id_offset) &&
                    std::none_of(bases.begin(), bases.end(),
                                 [&](const auto* s) { return s->program_id == p.program_id; });
                if (!matches && !new_program) {
                    return std::string(
                        "update Program ID differs or its offset disagrees with accepted base "
                        "association");
                }
            }
            // Each base program gets an update snapshot even if the update doesn't mention it. Its
            // Build ID then stays the base's, and it depends on the base snapshot of the same
            // program.
            for (const PlannedNativeSnapshot* s : bases) {
                std::optional<Digest> build = s->build_id;
                for (const NativeProgram& p : meta.programs) {
                    if (s->program_id_offset == p.id_offset) {
                        if (p.build_id)
                            build = p.build_id;
                        break;
                    }
                }
                views.push_back({s->program_id, s->program_id_offset, build, key_of(*s)});
            }
            // Programs the update introduces have no base counterpart, so they depend on the
            // primary base snapshot.
            for (const NativeProgram& p : meta.programs) {
                if (offset_taken(p.id_offset))
                    continue;
                std::optional<DependencyKey> dep;
                if (primary)
                    dep = key_of(*primary);
                views.push_back({p.program_id, p.id_offset, p.build_id, dep});
            }
        } else {
            // A DLC becomes a single snapshot tied to no program.
            views.push_back({std::nullopt, std::nullopt, std::nullopt, dependency});
        }
        if (views.empty())
            return std::string("complete executable Program association is absent");
        // A Program ID must keep its role within the group. If X was accepted at offset 0, a later
        // base with X at offset 1 is refused; moving from offset 1 to 2 is fine, since both are
        // non-primary.
        for (const ProgramView& v : views) {
            if (!v.program_id)
                continue;
            const bool non_primary = !is_primary_offset(v.id_offset);
            for (const auto& role : roles_) {
                if (role.first == *v.program_id && role.second != non_primary)
                    return std::string(
                        "changing primary Program roles across native Base versions is "
                        "unsupported");
            }
        }
        return views;
    }

    void examine(const GroupMember& m, SnapshotType type) {
        const ContentMeta* found = meta_of(m);
        if (!found)
            return;
        const ContentMeta& meta = *found;
        const SourcePackage& package = inventory_.packages[m.package_index];
        std::vector<std::string> reasons = own_reasons(m, package, meta, type);
        const PlannedKey key{meta.title_id, meta.version, type};
        // A further copy of accepted content is dropped silently, even if it has reasons against
        // it. The key is inserted only on acceptance, so after a rejected copy the next one still
        // gets its chance.
        if (planned_keys_.contains(key))
            return;

        std::vector<PlannedFile> files;
        for (uint64_t unit : meta.units) {
            // Unit indices outside the package are skipped rather than read out of bounds.
            if (unit >= package.units.size())
                continue;
            const NativeUnit& u = package.units[unit];
            files.push_back(PlannedFile{u.name, package.path, u.offset, u.size});
        }
        std::optional<DependencyKey> dependency;
        if (type == SnapshotType::Update)
            plan_update_base(meta, files, reasons, dependency);
        if (type == SnapshotType::Dlc)
            plan_dlc_target(meta, reasons, dependency);
        // Must come before program_views, which for an update relies on an accepted base already
        // being in snapshots_.
        if (!reasons.empty()) {
            reject(package, meta, std::move(reasons));
            return;
        }
        // Sorted after the merge, since base files were appended at the end; PlannedNativeSnapshot
        // promises files in name order.
        std::stable_sort(
            files.begin(), files.end(),
            [](const PlannedFile& a, const PlannedFile& b) { return a.name < b.name; });
        auto views = program_views(meta, type, dependency);
        if (auto* reason = std::get_if<std::string>(&views)) {
            reject(package, meta, {*reason});
            return;
        }
        // From here on nothing can reject the content, so the key, roles and snapshots are
        // recorded together.
        planned_keys_.insert(key);
        // One immutable copy of the records and one of the files serve all snapshots of this
        // content meta, however many programs it has.
        auto records = std::make_shared<const std::vector<ContentRecord>>(meta.contents);
        auto shared_files = std::make_shared<const std::vector<PlannedFile>>(std::move(files));
        for (const ProgramView& v : std::get<std::vector<ProgramView>>(views)) {
            PlannedNativeSnapshot s;
            s.program_id = v.program_id;
            s.dependency = v.dependency;
            s.source_path = package.path;
            // Control data is matched on Program ID and offset together, and the first match wins.
            // Without a match, as for DLC, control and display version stay empty.
            if (v.program_id && v.id_offset) {
                for (const NativeControl& c : meta.controls) {
                    if (c.program_id == *v.program_id && c.id_offset == *v.id_offset) {
                        s.control = *c.info;
                        s.display_version = c.info->display_version;
                        break;
                    }
                }
            }
            s.required_system_version = meta.required_system_version;
            s.content_records = records;
            s.files = shared_files;
            s.title_id = meta.title_id;
            s.version = meta.version;
            s.program_id_offset = v.id_offset;
            s.content_id = meta.meta_content_id;
            s.build_id = v.build_id;
            s.snapshot_type = type;
            // Records the role at first sight only. program_views has already checked that a known
            // ID keeps its role, so the stored entry still holds.
            if (v.program_id && std::none_of(roles_.begin(), roles_.end(), [&](const auto& r) {
                    return r.first == *v.program_id;
                })) {
                roles_.emplace_back(*v.program_id, !is_primary_offset(v.id_offset));
            }
            // Growing the vector may move its elements. The remaining views are unaffected,
            // because they hold copied keys and not pointers into snapshots_.
            snapshots_.push_back(std::move(s));
        }
    }

    const Inventory& inventory_;
    const ApplicationGroup& group_;
    const std::set<uint64_t>& in_doubt_;
    const SharedFileComparator& compare_;
    NativePlan& plan_;
    // Versions of all listed bases, including rejected ones.
    std::set<uint32_t> base_versions_;
    // Accepted content only; rejected keys stay out.
    std::set<PlannedKey> planned_keys_;
    // (Program ID, non-primary), one entry per ID, shared by all versions in the group.
    std::vector<std::pair<uint64_t, bool>> roles_;
    // Both the result and the lookup table: later members resolve their dependencies against what
    // is already here.
    std::vector<PlannedNativeSnapshot> snapshots_;
};

}  // namespace

// Snapshots planned from one content meta share all fields but the Program ID, which is what tells
// a multi-program base's keys apart.
DependencyKey dependency_key_of(const PlannedNativeSnapshot& snapshot, uint64_t application_id,
                                Platform platform) {
    return DependencyKey{snapshot.program_id, application_id, snapshot.title_id,
                         snapshot.version,    platform,       snapshot.snapshot_type};
}

NativePlan plan_native_content(const Inventory& inventory, const SharedFileComparator& compare) {
    // Doubt is kept per title, not per version: one such issue rejects every version of the title,
    // in whichever group it appears. Issues without a title ID can't be assigned and are passed
    // over.
    std::set<uint64_t> in_doubt;
    for (const ScanIssue& issue : inventory.relation_issues) {
        if (issue.severity == 2 && (issue.code == 12 || issue.code == 17) && issue.title_id)
            in_doubt.insert(*issue.title_id);
    }
    NativePlan plan;
    // Groups are planned independently, but all append to the same plan, so families and
    // rejections follow group order.
    for (const ApplicationGroup& group : inventory.application_groups)
        GroupPlanner(inventory, group, in_doubt, compare, plan).run();
    return plan;
}

NativePlan plan_native_content_plain(const Inventory& inventory) {
    return plan_native_content(inventory, compare_shared_ranges_plain);
}

std::string rejection_text(const RejectedContent& rejected) {
    // Path bytes need not be valid UTF-8, so they are decoded leniently to keep the message
    // printable.
    std::string text =
        decode_utf8_lossy(ByteSpan(reinterpret_cast<const uint8_t*>(rejected.source_path.data()),
                                   rejected.source_path.size()));
    text += " (" + hex_u64(rejected.title_id) + " v" + std::to_string(rejected.version) + "): ";
    for (size_t i = 0; i < rejected.reasons.size(); ++i) {
        if (i != 0)
            text += "; ";
        text += rejected.reasons[i];
    }
    return text;
}

// An empty list gives an empty string, and a single rejection gets no separator.
std::string join_with_separator(const std::vector<RejectedContent>& rejected) {
    std::string text;
    for (size_t i = 0; i < rejected.size(); ++i) {
        if (i != 0)
            text += " | ";
        text += rejection_text(rejected[i]);
    }
    return text;
}

}  // namespace ordwick
