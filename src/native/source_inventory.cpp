// The source inventory: expansion of source paths without following links,
// candidate recognition by marker bytes, analysis and duplicate comparison.
#include "native/source_inventory.h"

#include <algorithm>
#include <cstring>

#include "base/virtual_source.h"
#include "native/duplicate_content.h"
#include "native/package_tree.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

// Turns source arguments into an inventory in two stages: a depth-first expansion that collects
// package paths, then an analysis of each path followed by a comparison across packages. The
// expansion opens regular files just far enough to look for a marker, and 516 bytes reach the end
// of the furthest one, four bytes at 0x200. Paths it passes over are counted, and an argument that
// yields nothing also gets a record with a reason. The order of the collected paths carries
// through to the order in which packages are analysed.
constexpr size_t kCandidateBytes = 516;

// Reads up to 516 bytes from the file's start and says whether they carry a
// package marker.
IoResult<bool> is_candidate_file(const std::string& path) {
    File file = OW_TRY(File::open(path, OpenMode::ReadOnly));
    uint8_t head[kCandidateBytes];
    size_t filled = 0;
    // One read may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or the file ends.
    while (filled < kCandidateBytes) {
        const size_t got =
            OW_TRY(file.read(std::span<uint8_t>(head + filled, kCandidateBytes - filled)));
        if (got == 0)
            break;
        filled += got;
    }
    // There is no bounds check here and `head` starts uninitialised, so each use must first test
    // that `filled` reaches four bytes past the offset: 4 for offset 0, 260 for 0x100 and 516 for
    // 0x200.
    auto at = [&](size_t offset, const char* marker) {
        return std::memcmp(head + offset, marker, 4) == 0;
    };
    if (filled >= 4 && at(0, "PFS0"))
        return true;
    if (filled >= 260 && (at(0x100, "HEAD") || at(0x100, "DXCI")))
        return true;
    return filled == kCandidateBytes &&
           (at(0x200, "NCA0") || at(0x200, "NCA2") || at(0x200, "NCA3") || at(0x200, "DNCA"));
}

// Why an argument at `path` gave no package: what it is, or, for a folder or
// a file, that nothing in it carries a package marker.
PassedSource passed_source(const std::string& path, size_t position) {
    PassedSource passed{path, "", 0, position};
    auto kind = path_node_kind(path);
    // A path whose kind can't be determined is reported like Other instead of failing the
    // expansion.
    switch (kind ? *kind : NodeKind::Other) {
        case NodeKind::Regular:
            passed.reason = "no DNSP, DXCI or NCA marker";
            if (auto info = path_info(path))
                passed.size = info->size;
            break;
        case NodeKind::Directory:
            passed.reason = "the folder holds no package";
            break;
        case NodeKind::Link:
            passed.reason = "a symbolic link is not followed";
            break;
        case NodeKind::Fifo:
            passed.reason = "a FIFO is not a package";
            break;
        case NodeKind::Device:
            passed.reason = "a device is not a package";
            break;
        case NodeKind::Socket:
            passed.reason = "a socket is not a package";
            break;
        case NodeKind::Other:
            passed.reason = "not a regular file";
            break;
    }
    return passed;
}

}  // namespace

IoResult<void> expand_source_paths(const std::string& path, uint32_t depth,
                                   const InventoryLimits& limits, std::vector<std::string>& list,
                                   uint64_t& skipped) {
    // Registered sources are accepted before the path is looked up on disk, so neither the link
    // check, the max_sources limit nor the marker test applies to them.
    if (is_registered_source(path)) {
        list.push_back(path);
        return {};
    }
    const FileInfo info = OW_TRY(path_info(path));
    // This comes before the directory branch so that a linked folder is not descended into, which
    // could otherwise lead back to a parent folder.
    if (info.is_reparse_point) {
        ++skipped;
        return {};
    }
    // The limit is tested before the path is examined: once the list is full, the next path that
    // is neither registered nor a link ends the expansion with an error.
    if (list.size() >= limits.max_sources)
        return std::unexpected(IoError::other("inventory exceeds max_sources"));
    if (info.is_directory) {
        // An extracted tree counts as one package, so its folder is listed itself and its contents
        // are not searched.
        if (has_exefs_or_romfs(path)) {
            list.push_back(path);
        } else if (depth < limits.max_directory_depth) {
            std::vector<std::string> names = OW_TRY(list_directory(path));
            // Sorting makes the package order independent of the order in which the file system
            // returns names.
            std::sort(names.begin(), names.end());
            for (const std::string& name : names)
                OW_TRY(
                    expand_source_paths(join_path(path, name), depth + 1, limits, list, skipped));
        } else {
            ++skipped;
        }
        return {};
    }
    // Only regular files are opened: a pipe or device would block or never end.
    if (!info.is_regular || !OW_TRY(is_candidate_file(path))) {
        ++skipped;
        return {};
    }
    list.push_back(path);
    return {};
}

IoResult<ExpandedSources> expand_sources(const std::vector<std::string>& paths,
                                         const InventoryLimits& limits) {
    ExpandedSources expanded;
    for (const std::string& path : paths) {
        // The list only grows, so an unchanged length shows that this argument added nothing; the
        // same number serves as its position among the packages.
        const size_t before = expanded.paths.size();
        OW_TRY(expand_source_paths(path, 0, limits, expanded.paths, expanded.skipped));
        if (expanded.paths.size() == before)
            expanded.passed.push_back(passed_source(path, before));
    }
    return expanded;
}

Inventory build_expanded_inventory(const ExpandedSources& expanded, const InventoryLimits& limits) {
    const Stopwatch clock;
    std::vector<SourcePackage> packages;
    packages.reserve(expanded.paths.size());
    for (const std::string& path : expanded.paths)
        packages.push_back(analyse_source_package(path, limits));
    Inventory inventory = compare_inventory_duplicates(std::move(packages));
    inventory.expanded = expanded.paths.size();
    inventory.skipped = expanded.skipped;
    // The sum runs over inventory.packages because the local vector has been moved from.
    for (const SourcePackage& package : inventory.packages)
        inventory.bytes_read += package.bytes_read;
    inventory.elapsed = clock.elapsed();
    return inventory;
}

IoResult<Inventory> build_inventory(const std::vector<std::string>& paths,
                                    const InventoryLimits& limits) {
    const Stopwatch clock;
    const ExpandedSources expanded = OW_TRY(expand_sources(paths, limits));
    Inventory inventory = build_expanded_inventory(expanded, limits);
    // Replaces the time set by the analysis half, so that the expansion is included.
    inventory.elapsed = clock.elapsed();
    return inventory;
}

}  // namespace ordwick
