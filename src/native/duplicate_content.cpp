// Duplicate groups proved by CNMT fields and unit bytes, application groups with
// their relation checks, and the shared-range byte comparison used by planning.
#include "native/duplicate_content.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "base/record_text.h"
#include "base/virtual_source.h"
#include "reader/content_verification.h"

namespace ordwick {

namespace {

// Bytes per side and step. Ranges of any size are compared with the same two buffers of this
// length.
constexpr size_t kCompareChunk = 65536;

// Works on the text alone: "/a//./b/" gives "/", "a", "b". The leading slash is a component of its
// own, so "/a" and "a" stay different, and ".." is kept like any other name.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/'))
        parts.push_back("/");
    size_t start = 0;
    // start may equal the length, after a trailing slash or for an empty path; that round yields
    // an empty part, which is dropped, and then moves start past the end.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Order of a meta type in the duplicate-group key.
int meta_type_rank(ContentMetaType type) {
    // The rank comes first in the duplicate key, so issues about applications precede those about
    // patches, and add-on content comes last. The default is reached only by add-on content,
    // because is_grouped_type has filtered out the other types.
    switch (type.kind()) {
        case ContentMetaKind::Application:
            return 0;
        case ContentMetaKind::Patch:
            return 1;
        default:
            return 2;
    }
}

// Delta, data patch and unnamed types take part in neither the duplicate groups nor the
// application groups. The default branches in meta_type_rank and compare_duplicate_units rely on
// this filter.
bool is_grouped_type(ContentMetaType type) {
    const ContentMetaKind kind = type.kind();
    return kind == ContentMetaKind::Application || kind == ContentMetaKind::Patch ||
           kind == ContentMetaKind::AddOnContent;
}

// The CNMT fields that must agree between two copies of one content meta.
bool same_content_meta(const ContentMeta& a, const ContentMeta& b) {
    // Title ID and version are not tested here because they are part of the key that brought the
    // two copies together.
    return a.meta_content_id == b.meta_content_id && a.meta_type == b.meta_type &&
           a.application_id == b.application_id && a.platform_byte == b.platform_byte &&
           a.patch_id == b.patch_id &&
           a.required_application_version == b.required_application_version &&
           a.required_system_version == b.required_system_version && a.contents == b.contents;
}

// An opened package file whose errors carry its path.
struct AnnotatedSource {
    // Only a reference: the package's path string must outlive this object. In same_units it
    // belongs to the packages vector, which stays in place for the whole call.
    const std::string& path;
    SourceReader reader;
};

// Takes the error by value and changes only its text, so whatever else it carries reaches the
// caller unchanged.
IoError annotate_source_error(const std::string& path, IoError error) {
    error.text = path + ": " + error.text;
    return error;
}

IoResult<AnnotatedSource> open_annotated(const std::string& path) {
    auto reader = open_source_or_file(path);
    if (!reader)
        return std::unexpected(annotate_source_error(path, std::move(reader.error())));
    return AnnotatedSource{path, std::move(*reader)};
}

IoResult<void> seek_annotated(AnnotatedSource& source, uint64_t offset) {
    if (auto done = source.reader.seek_set(offset); !done)
        return std::unexpected(annotate_source_error(source.path, std::move(done.error())));
    return {};
}

// Continues where the reader stands, which is why same_units seeks once per unit and not once per
// chunk.
IoResult<void> read_annotated(AnnotatedSource& source, MutableByteSpan buffer) {
    if (auto done = read_exact(source.reader, buffer); !done)
        return std::unexpected(annotate_source_error(source.path, std::move(done.error())));
    return {};
}

// True when both units are read back from one archive and their File records
// name the same stored blocks: then they hold the same bytes.
bool same_archived_file(const SourcePackage& a, const NativeUnit& au, const SourcePackage& b,
                        const NativeUnit& bu) {
    // Both packages must share the very same index, since file numbers mean nothing across two
    // archives. The null test is needed because two null indexes would compare equal.
    if (!a.archived || !b.archived || a.archived->index != b.archived->index ||
        a.archived->index == nullptr) {
        return false;
    }
    // The unit's offset leads to its position in the manifest's file list. A missing entry or a
    // position out of range returns false, which means only that equality is not proved;
    // same_units then compares the bytes.
    const auto af = a.archived->file_at.find(au.offset);
    const auto bf = b.archived->file_at.find(bu.offset);
    if (af == a.archived->file_at.end() || bf == b.archived->file_at.end())
        return false;
    const auto& files = a.archived->index->manifest.files;
    if (af->second >= files.size() || bf->second >= files.size())
        return false;
    return same_native_file(*a.archived->index, files[af->second], files[bf->second]);
}

// Created once per inventory comparison and passed down by reference, so the groups reuse the same
// 128 KiB.
struct ComparisonBuffers {
    Bytes left = Bytes(kCompareChunk);
    Bytes right = Bytes(kCompareChunk);
};

// Step "same units" of one member O against the group's first member F.
IoResult<bool> same_units(const std::vector<SourcePackage>& packages, const GroupMember& f,
                          const GroupMember& o, const CancelToken* token,
                          ComparisonBuffers& buffers) {
    const SourcePackage& fp = packages[f.package_index];
    const SourcePackage& op = packages[o.package_index];
    const ContentMeta& fm = fp.content_metas[f.meta_index];
    const ContentMeta& om = op.content_metas[o.meta_index];
    // Units are paired by position, so the same units in a different order count as different
    // contents.
    if (fm.units.size() != om.units.size())
        return false;
    // Both files are opened before a unit is looked at, so one that cannot be opened gives an
    // error even if no bytes would have needed reading.
    AnnotatedSource fs = OW_TRY(open_annotated(fp.path));
    AnnotatedSource os = OW_TRY(open_annotated(op.path));
    const bool same_path = same_source_path(fp.path, op.path);
    for (size_t k = 0; k < fm.units.size(); ++k) {
        // A meta holds indexes into its own package's unit list. An index past the end of that
        // list makes the pair count as different.
        if (fm.units[k] >= fp.units.size() || om.units[k] >= op.units.size())
            return false;
        const NativeUnit& fu = fp.units[fm.units[k]];
        const NativeUnit& ou = op.units[om.units[k]];
        if (fu.name != ou.name || fu.form != ou.form || fu.size != ou.size)
            return false;
        // Sizes are known to be equal here, so the same place in the same file, or the same stored
        // blocks, settles the matter without reading.
        if ((same_path && fu.offset == ou.offset) || same_archived_file(fp, fu, op, ou))
            continue;
        // Units skipped above leave the readers behind, so each compared unit has to set both
        // positions.
        OW_TRY(seek_annotated(fs, fu.offset));
        OW_TRY(seek_annotated(os, ou.offset));
        // A unit of 150000 bytes is read as 65536, 65536 and 18928. An empty unit reads nothing
        // and counts as equal.
        for (uint64_t done = 0; done < fu.size;) {
            // Polled before each chunk, so a cancellation waits for at most one pair of chunk
            // reads. It leaves as an error, not as false, which would report the contents as
            // different.
            if (cancel_requested(token))
                return std::unexpected(IoError::other("duplicate comparison cancelled"));
            const size_t n = static_cast<size_t>(std::min<uint64_t>(fu.size - done, kCompareChunk));
            OW_TRY(read_annotated(fs, MutableByteSpan(buffers.left.data(), n)));
            OW_TRY(read_annotated(os, MutableByteSpan(buffers.right.data(), n)));
            if (std::memcmp(buffers.left.data(), buffers.right.data(), n) != 0)
                return false;
            done += n;
        }
    }
    return true;
}

ScanIssue relation_issue(uint8_t severity, uint8_t code, std::string message,
                         std::optional<uint64_t> package, uint64_t title_id) {
    ScanIssue issue = new_scan_issue(severity, code, std::move(message));
    issue.package = package;
    issue.title_id = title_id;
    return issue;
}

// The one relation issue of a duplicate group of two or more members.
ScanIssue compare_duplicate_group(const std::vector<SourcePackage>& packages,
                                  const std::vector<GroupMember>& members, const CancelToken* token,
                                  ComparisonBuffers& buffers) {
    // Comparing each member with the first is enough, because equality with it implies equality
    // among all. The caller must pass at least two members, as members[1] is used below.
    const GroupMember& f = members.front();
    const ContentMeta& fm = packages[f.package_index].content_metas[f.meta_index];
    bool equal = true;
    // The CNMT fields of all members are compared before a file is opened; one mismatch also skips
    // the byte comparison.
    for (size_t i = 1; i < members.size() && equal; ++i) {
        const GroupMember& o = members[i];
        equal = same_content_meta(fm, packages[o.package_index].content_metas[o.meta_index]);
    }
    for (size_t i = 1; i < members.size() && equal; ++i) {
        auto same = same_units(packages, f, members[i], token, buffers);
        // A failed comparison, cancellation included, proves neither equality nor difference, so
        // it gets its own code and names the member being compared. The remaining members of the
        // group are not examined.
        if (!same) {
            return relation_issue(2, 12,
                                  "failed to compare duplicate native units: " + same.error().text,
                                  members[i].package_index, f.title_id);
        }
        equal = *same;
    }
    std::string paths;
    for (const GroupMember& member : members) {
        if (!paths.empty())
            paths += " | ";
        paths += packages[member.package_index].path;
    }
    const std::string version = std::to_string(f.version);
    // Equal copies are reported at severity 1, differing ones at 2. Both issues point to the
    // second member, the first repetition in package order.
    if (equal) {
        return relation_issue(1, 16,
                              "identical content meta v" + version + " found " +
                                  std::to_string(members.size()) + " times: " + paths,
                              members[1].package_index, f.title_id);
    }
    return relation_issue(
        2, 17, "same title and version v" + version + " with different contents: " + paths,
        members[1].package_index, f.title_id);
}

// The relation checks of one application group, appended to `issues`.
void check_application_group(const std::vector<SourcePackage>& packages,
                             const ApplicationGroup& group, std::vector<ScanIssue>& issues) {
    auto meta_of = [&](const GroupMember& m) -> const ContentMeta& {
        return packages[m.package_index].content_metas[m.meta_index];
    };
    std::vector<uint32_t> versions;
    for (const GroupMember& base : group.bases)
        versions.push_back(base.version);
    // Sorting first lets unique remove every repeat, so copies of one base do not look like
    // several versions: 0, 65536, 0 becomes 0, 65536, while 0, 0 becomes a single 0 and raises no
    // issue.
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    if (versions.size() >= 2) {
        std::string list;
        write_record_text(list, versions);
        issues.push_back(relation_issue(1, 17, "several base versions present: " + list,
                                        std::nullopt, group.application_id));
    }
    for (const GroupMember& update : group.updates) {
        if (group.bases.empty()) {
            issues.push_back(relation_issue(2, 18,
                                            "update v" + std::to_string(update.version) +
                                                " has no base application in the inventory",
                                            update.package_index, update.title_id));
        }
        // Each base is checked by itself, so an update gets one issue for every base that declares
        // a different patch ID. A base without a patch ID raises none.
        for (const GroupMember& base : group.bases) {
            const std::optional<uint64_t> patch_id = meta_of(base).patch_id;
            if (patch_id && *patch_id != update.title_id) {
                issues.push_back(relation_issue(1, 14,
                                                "base declares patch ID " + hex_u64(*patch_id) +
                                                    ", update title is " + hex_u64(update.title_id),
                                                update.package_index, update.title_id));
            }
        }
    }
    // The newest version among bases and updates together, since an update raises the version an
    // application has. With base v0 and update v65536, DLC that requires v65536 passes and DLC
    // that requires v131072 is reported.
    uint32_t newest = 0;
    for (const auto* list : {&group.bases, &group.updates}) {
        for (const GroupMember& member : *list)
            newest = std::max(newest, member.version);
    }
    for (const GroupMember& dlc : group.dlc) {
        // Without a base the required version is not checked, even if updates are present; only
        // the absent application is reported.
        if (!group.bases.empty()) {
            const std::optional<uint32_t> required = meta_of(dlc).required_application_version;
            if (required && *required > newest) {
                issues.push_back(
                    relation_issue(1, 18,
                                   "DLC requires application v" + std::to_string(*required) +
                                       "; newest present is v" + std::to_string(newest),
                                   dlc.package_index, dlc.title_id));
            }
        } else {
            issues.push_back(relation_issue(
                1, 19,
                "DLC " + hex_u64(dlc.title_id) + " belongs to application " +
                    hex_u64(group.application_id) + ", which is not in the inventory",
                dlc.package_index, dlc.title_id));
        }
    }
}

}  // namespace

// All platform bytes other than 0 and 1 become Unknown, so metas with bytes 2 and 3 fall under the
// same platform in the grouping keys.
Platform content_meta_platform(const ContentMeta& meta) {
    switch (meta.platform) {
        case 0:
            return Platform::Switch1;
        case 1:
            return Platform::Switch2;
        default:
            return Platform::Unknown;
    }
}

// The file system is not consulted, so two different names for one file, such as a link and its
// target, compare as different. The callers here then fall back to comparing bytes.
bool same_source_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

// One pass over the metas files each grouped one under both a duplicate key and an application
// key; the two maps are then turned into issues in key order, so the report order is repeatable.
Inventory compare_duplicate_units(std::vector<SourcePackage> packages, const CancelToken* token) {
    using DuplicateKey = std::tuple<int, uint64_t, uint32_t, uint8_t>;
    using GroupKey = std::pair<uint8_t, uint64_t>;
    std::map<DuplicateKey, std::vector<GroupMember>> duplicates;
    std::map<GroupKey, ApplicationGroup> groups;
    for (uint64_t p = 0; p < packages.size(); ++p) {
        const std::vector<ContentMeta>& metas = packages[p].content_metas;
        for (uint64_t m = 0; m < metas.size(); ++m) {
            const ContentMeta& meta = metas[m];
            if (!is_grouped_type(meta.meta_type))
                continue;
            // Members hold indexes, not pointers, so they remain valid after the packages are
            // moved into the inventory.
            const GroupMember member{p, m, meta.title_id, meta.version};
            const Platform platform = content_meta_platform(meta);
            // The platform is part of the key: the same title and version on two platforms are not
            // duplicates.
            duplicates[{meta_type_rank(meta.meta_type), meta.title_id, meta.version,
                        static_cast<uint8_t>(platform)}]
                .push_back(member);
            // A later member with the same key finds the existing group; its ID and platform are
            // set only on creation.
            auto [it, created] =
                groups.try_emplace({static_cast<uint8_t>(platform), meta.application_id});
            ApplicationGroup& group = it->second;
            if (created) {
                group.application_id = meta.application_id;
                group.platform = platform;
            }
            switch (meta.meta_type.kind()) {
                case ContentMetaKind::Application:
                    group.bases.push_back(member);
                    break;
                case ContentMetaKind::Patch:
                    group.updates.push_back(member);
                    break;
                default:
                    group.dlc.push_back(member);
                    break;
            }
        }
    }

    Inventory inventory;
    ComparisonBuffers buffers;
    // A key with a single member has nothing to compare and opens no files. Duplicate issues all
    // come before those of the application groups.
    for (const auto& [key, members] : duplicates) {
        if (members.size() >= 2)
            inventory.relation_issues.push_back(
                compare_duplicate_group(packages, members, token, buffers));
    }
    for (auto& [key, group] : groups) {
        // The group has to be checked before the next line moves its member lists away.
        check_application_group(packages, group, inventory.relation_issues);
        inventory.application_groups.push_back(std::move(group));
    }
    // Moved last, because both loops above still read the packages.
    inventory.packages = std::move(packages);
    return inventory;
}

Inventory compare_inventory_duplicates(std::vector<SourcePackage> packages) {
    return compare_duplicate_units(std::move(packages), nullptr);
}

// Cheap answers come first: a size mismatch or an identical location is settled without opening a
// file. Errors pass through without the path prefix that same_units adds.
IoResult<bool> compare_shared_ranges(const PlannedFile& a, const PlannedFile& b,
                                     const CancelToken* token) {
    if (a.size != b.size)
        return false;
    if (same_source_path(a.source_path, b.source_path) && a.offset == b.offset)
        return true;
    SourceReader ra = OW_TRY(open_source_or_file(a.source_path));
    // A second reader is opened even when both paths name one file, because each range needs its
    // own read position.
    SourceReader rb = OW_TRY(open_source_or_file(b.source_path));
    OW_TRY(ra.seek_set(a.offset));
    OW_TRY(rb.seek_set(b.offset));
    ComparisonBuffers buffers;
    for (uint64_t done = 0; done < a.size;) {
        if (cancel_requested(token))
            return std::unexpected(IoError::other("shared native comparison cancelled"));
        const size_t n = static_cast<size_t>(std::min<uint64_t>(a.size - done, kCompareChunk));
        OW_TRY(read_exact(ra, MutableByteSpan(buffers.left.data(), n)));
        OW_TRY(read_exact(rb, MutableByteSpan(buffers.right.data(), n)));
        if (std::memcmp(buffers.left.data(), buffers.right.data(), n) != 0)
            return false;
        done += n;
    }
    return true;
}

IoResult<bool> compare_shared_ranges_plain(const PlannedFile& a, const PlannedFile& b) {
    return compare_shared_ranges(a, b, nullptr);
}

IoResult<bool> CompareSharedRangesCancellable::operator()(const PlannedFile& a,
                                                          const PlannedFile& b) const {
    // Hands over the address of the token inside the referenced options, so a cancellation
    // requested during the comparison is seen at the next chunk.
    return compare_shared_ranges(a, b, &options_.cancel);
}

CompareSharedRangesCancellable compare_shared_ranges_cancellable(const WriterOptions& options) {
    return CompareSharedRangesCancellable(options);
}

}  // namespace ordwick
