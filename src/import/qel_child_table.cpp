// The QEL child-slot table: recovery of a RomFS child count written as 0, the
// tiling check of all directory child ranges, and the context of their errors.
#include <algorithm>
#include <map>
#include <set>

#include "import/qel_format.h"

namespace ordwick {

namespace {

struct SlotRange {
    uint64_t start = 0;
    uint64_t end = 0;
    auto operator<=>(const SlotRange&) const = default;
};

std::vector<SlotRange> declared_ranges(const QelIndex& index) {
    std::vector<SlotRange> ranges;
    for (const QelDirectory& d : index.directories) {
        if (d.child_count > 0)
            ranges.push_back({d.first_child, uint64_t{d.first_child} + d.child_count});
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// The holes between the sorted declared ranges, and the used tail behind them.
// Nothing when the ranges overlap or leave the table: validation reports that.
std::vector<SlotRange> child_table_gaps(const QelIndex& index,
                                        const std::vector<SlotRange>& ranges) {
    std::vector<SlotRange> gaps;
    const uint64_t table = index.child_slots.size();
    uint64_t p = 0;
    for (const SlotRange& r : ranges) {
        if (r.start < p || r.end > table)
            return {};
        if (r.start > p)
            gaps.push_back({p, r.start});
        p = r.end;
    }
    for (uint64_t last = table; last > p; --last) {
        if (index.child_slots[last - 1] != 0) {
            gaps.push_back({p, last});
            break;
        }
    }
    return gaps;
}

// Per first slot, the RomFS directories that could own a gap starting there:
// a package's RomFS directory named "romfs" with no children declared.
std::map<uint64_t, std::set<uint32_t>> romfs_candidates(const QelIndex& index) {
    std::map<uint64_t, std::set<uint32_t>> candidates;
    for (const QelPackage& package : index.packages) {
        if (package.romfs >= index.directories.size())
            continue;
        const QelDirectory& d = index.directories[package.romfs];
        if (d.name == "romfs" && d.child_count == 0)
            candidates[d.first_child].insert(package.romfs);
    }
    return candidates;
}

}  // namespace

Status repair_romfs_child_counts(QelIndex& index) {
    const std::vector<SlotRange> ranges = declared_ranges(index);
    const std::vector<SlotRange> gaps = child_table_gaps(index, ranges);
    if (gaps.empty())
        return {};
    // Sorted vectors rather than hash sets: the table may hold millions of
    // slots, and four bytes per slot stays within the size of the TOC itself.
    std::vector<uint32_t> declared_nodes;
    for (const SlotRange& r : ranges)
        declared_nodes.insert(declared_nodes.end(), index.child_slots.begin() + r.start,
                              index.child_slots.begin() + r.end);
    std::sort(declared_nodes.begin(), declared_nodes.end());
    const std::map<uint64_t, std::set<uint32_t>> candidates = romfs_candidates(index);
    // The childless directories by first slot. A repair only gives a count to a
    // directory whose first slot starts its own gap, and the gaps are disjoint,
    // so this list taken once serves every gap.
    std::vector<std::pair<uint64_t, size_t>> childless;
    for (size_t i = 0; i < index.directories.size(); ++i) {
        if (index.directories[i].child_count == 0)
            childless.emplace_back(index.directories[i].first_child, i);
    }
    std::sort(childless.begin(), childless.end());
    for (const SlotRange& gap : gaps) {
        auto found = candidates.find(gap.start);
        if (found == candidates.end() || found->second.size() != 1)
            continue;
        const uint32_t owner = *found->second.begin();
        for (auto it = std::lower_bound(childless.begin(), childless.end(),
                                        std::pair<uint64_t, size_t>{gap.start, 0});
             it != childless.end() && it->first < gap.end; ++it) {
            if (it->second != owner)
                return std::unexpected(
                    qel_error("ambiguous missing RomFS child count: multiple directory owners"));
        }
        std::vector<uint32_t> gap_nodes(index.child_slots.begin() + gap.start,
                                        index.child_slots.begin() + gap.end);
        std::sort(gap_nodes.begin(), gap_nodes.end());
        const bool repeated =
            std::adjacent_find(gap_nodes.begin(), gap_nodes.end()) != gap_nodes.end();
        const bool declared = std::any_of(gap_nodes.begin(), gap_nodes.end(), [&](uint32_t node) {
            return std::binary_search(declared_nodes.begin(), declared_nodes.end(), node);
        });
        if (repeated || declared)
            return std::unexpected(qel_error("ambiguous missing RomFS child count"));
        if (gap.end - gap.start > UINT32_MAX)
            return std::unexpected(qel_error("recovered RomFS child count overflows"));
        index.directories[owner].child_count = static_cast<uint32_t>(gap.end - gap.start);
    }
    return {};
}

std::string child_table_context(const QelIndex& index) {
    uint64_t declared = 0;
    for (const QelDirectory& d : index.directories)
        declared += d.child_count;
    const uint64_t present = index.child_slots.size();
    const uint64_t difference = declared > present ? declared - present : present - declared;
    std::string text = "child table: " + std::to_string(declared) + " slots declared, " +
                       std::to_string(present) + " present (" + std::to_string(difference) +
                       (present < declared ? " missing, " : " extra, ") +
                       std::to_string(difference * 4) + " bytes); packages: ";
    const size_t listed = std::min<size_t>(index.packages.size(), 8);
    for (size_t i = 0; i < listed; ++i) {
        const QelPackage& p = index.packages[i];
        if (i > 0)
            text += ", ";
        text += "#" + std::to_string(p.index) + " " + package_kind_name(p.kind) + " " +
                hex_u64(p.title_id) + " (v" + std::to_string(p.version) + ")";
    }
    if (index.packages.size() > listed)
        text += ", and " + std::to_string(index.packages.size() - listed) + " more";
    return text;
}

Status validate_child_table(const QelIndex& index) {
    const uint64_t table = index.child_slots.size();
    for (size_t i = 0; i < index.directories.size(); ++i) {
        const QelDirectory& d = index.directories[i];
        const uint64_t end = uint64_t{d.first_child} + d.child_count;
        if (d.child_count > 0 && end > table)
            return std::unexpected(qel_error(child_table_context(index) + "; directory #" +
                                             std::to_string(i) + " references child slots " +
                                             std::to_string(d.first_child) + ".." +
                                             std::to_string(end) + " outside the table"));
    }
    uint64_t previous_end = 0;
    for (const SlotRange& r : declared_ranges(index)) {
        if (r.start != previous_end)
            return std::unexpected(qel_error(child_table_context(index) +
                                             "; child-slot ranges contain a " +
                                             (r.start > previous_end ? "gap" : "overlap") +
                                             " at index " + std::to_string(r.start)));
        previous_end = r.end;
    }
    for (uint64_t slot = previous_end; slot < table; ++slot) {
        if (index.child_slots[slot] != 0)
            return std::unexpected(qel_error(child_table_context(index) +
                                             "; unused child slots are not zero padding"));
    }
    return {};
}

}  // namespace ordwick
