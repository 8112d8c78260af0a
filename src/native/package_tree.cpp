// Package tree analysis: the marker decision, DNSP and DXCI container walks with
// the update partition kept apart, and the gamecard update partition readers.
#include "native/package_tree.h"

#include <cstring>

#include "base/seekable_source.h"
#include "native/package_content.h"
#include "native/source_range_reader.h"
#include "platform/followed_info.h"

namespace ordwick {

// Turns one path into a described package, or hands out a gamecard's update partition. A source
// that opens is read through a window: its first bytes pick the container, partition tables yield
// entries, and these go to the content analysis, while an extracted directory is described from
// its tree facts instead. Analysis stores its results in one shared package and turns errors into
// issues, but the update-partition readers parse the gamecard again by themselves and return
// errors to their caller.
std::vector<PackageEntry> to_package_entries(std::vector<PartitionEntry> entries) {
    std::vector<PackageEntry> list;
    list.reserve(entries.size());
    for (PartitionEntry& entry : entries)
        list.push_back(PackageEntry{std::nullopt, std::move(entry)});
    return list;
}

void append_partition_entries(std::vector<PackageEntry>& list, const std::string& partition,
                              std::vector<PartitionEntry> entries) {
    for (PartitionEntry& entry : entries)
        list.push_back(PackageEntry{partition, std::move(entry)});
}

namespace {

// Enough for every probe of the head: markers at 0 and 0x100, the root offset at 0x130 and the
// 0x204 bytes required before the NCA check.
constexpr uint64_t kHeadBytes = 1024;
constexpr uint64_t kGamecardHeaderBytes = 0x140;

// The length is tested before the bytes are compared, so a head shorter than offset + 4 simply has
// no marker.
bool has_marker(ByteSpan head, size_t offset, const char* marker) {
    return head.size() >= offset + 4 && std::memcmp(head.data() + offset, marker, 4) == 0;
}

ScanIssue no_marker_issue() {
    return new_scan_issue(0, 0, "no DNSP, DXCI or NCA marker");
}

// The entries of a DXCI's game partitions; sets the firmware size and raises the
// update-partition note.
ParseResult<std::vector<PackageEntry>> gamecard_entries(SourceWindow& window, ByteSpan head,
                                                        SourcePackage& package,
                                                        const InventoryLimits& limits) {
    // The offset comes straight from the header and is not checked here; parse_partition_table
    // rejects one that overflows or lies past the source. The root's own size is not known, so the
    // end of the source bounds it.
    const uint64_t root = le_u64_at(head, 0x130);
    auto root_entries = OW_TRY(parse_partition_table(window, root, window.length, true, limits));
    std::vector<PackageEntry> list;
    for (PartitionEntry& partition : root_entries) {
        // The sum cannot wrap, because parsing the root already checked that each entry's end fits
        // in 64 bits and inside the source. One malformed partition fails the whole gamecard, with
        // its name put before the message.
        auto entries = parse_partition_table(window, partition.offset,
                                             partition.offset + partition.size, true, limits);
        if (!entries) {
            return std::unexpected(
                ParseError{entries.error().kind,
                           "partition " + partition.name + ": " + entries.error().message});
        }
        // The update partition is parsed before it is set aside, so a damaged one still fails the
        // gamecard. An empty one leaves neither a firmware size nor an issue.
        if (partition.name == "update") {
            if (!entries->empty()) {
                package.firmware_size = partition.size;
                package.issues.push_back(new_scan_issue(
                    0, 15,
                    "gamecard update partition holds " + std::to_string(entries->size()) +
                        " system-update entries separate from game content"));
            }
            continue;
        }
        // Each entry keeps its partition's name, so equal file names in two partitions can still
        // be told apart.
        append_partition_entries(list, partition.name, std::move(*entries));
    }
    return list;
}

// The marker decision and container walk of a file or virtual source.
ParseResult<void> analyse_file(SourceWindow& window, SourcePackage& package,
                               const InventoryLimits& limits) {
    Bytes head(static_cast<size_t>(std::min<uint64_t>(window.length, kHeadBytes)));
    OW_TRY(read_range_at(window, 0, head));
    // Order matters: PFS0 at 0 is tested first, then the markers at 0x100, then the NCA check. A
    // DXCI marker in a head of 0x104 to 0x13f bytes matches no branch and ends as "no marker".
    if (head.size() < 16) {
        package.issues.push_back(no_marker_issue());
    } else if (has_marker(head, 0, "PFS0")) {
        package.kind = SourceKind::Dnsp;
        // The kind is set before parsing, so a damaged container keeps its kind beside the
        // Rejected disposition.
        auto entries = OW_TRY(parse_partition_table(window, 0, window.length, false, limits));
        OW_TRY(analyse_package_content(window, package, limits,
                                       to_package_entries(std::move(entries))));
    } else if (head.size() >= kGamecardHeaderBytes && has_marker(head, 0x100, "DXCI")) {
        package.kind = SourceKind::Dxci;
        auto entries = OW_TRY(gamecard_entries(window, head, package, limits));
        OW_TRY(analyse_package_content(window, package, limits, std::move(entries)));
    } else if (head.size() >= 0x104 && has_marker(head, 0x100, "HEAD")) {
        package.kind = SourceKind::EncryptedPackage;
        package.issues.push_back(new_scan_issue(
            2, 1,
            "gamecard image has the original HEAD marker, not DXCI; decryption is out of scope"));
    } else if (head.size() >= 0x204 && nca_magic(head)) {
        package.kind = SourceKind::StandaloneNca;
        package.disposition = SourceDisposition::Unsupported;
        package.issues.push_back(new_scan_issue(
            2, 4,
            "standalone NCA: owner, version and complete content set cannot be demonstrated "
            "without its package; not planned in this increment"));
    } else {
        package.issues.push_back(no_marker_issue());
    }
    // Unrecognised, encrypted and standalone NCA sources also succeed here: they are described by
    // issues, and only an error makes the caller reject the package.
    return {};
}

void analyse_tree(const std::string& path, SourcePackage& package) {
    // A directory with neither subdirectory leaves the package as it was, without an issue.
    if (!has_exefs_or_romfs(path))
        return;
    package.kind = SourceKind::ExtractedTree;
    // The kind is already set, so a tree whose facts cannot be gathered still reports as
    // ExtractedTree, with the error as its issue and no tree facts.
    auto facts = gather_tree_facts(path);
    if (!facts) {
        package.issues.push_back(issue_from_error("extracted tree", facts.error()));
        return;
    }
    package.tree_facts = std::move(*facts);
    package.disposition = SourceDisposition::Unsupported;
    package.issues.push_back(new_scan_issue(
        2, 5,
        "extracted ExeFS/RomFS tree has no CNMT or Control metadata: snapshot type, numeric "
        "version and Switch generation are not established natively; directory names are not "
        "authoritative"));
}

}  // namespace

SourcePackage analyse_package_tree(const std::string& path, const InventoryLimits& limits,
                                   std::shared_ptr<uint64_t> metadata_budget) {
    SourcePackage package;
    package.path = path;
    // A registered source skips the directory probe and is always opened as a source. For other
    // paths a failed probe is not reported here; opening the path then decides.
    if (!is_registered_source(path)) {
        auto info = followed_path_info(path);
        if (info && info->is_directory) {
            analyse_tree(path, package);
            return package;
        }
    }
    auto opened = open_source_or_file(path);
    // Holds the single error of whichever stage failed: opening, measuring or analysing. Each
    // stage runs only if the one before it succeeded.
    std::optional<ParseError> pending;
    if (!opened) {
        pending = parse_io_error(opened.error());
    } else if (auto length = source_length(*opened); !length) {
        pending = parse_io_error(length.error());
    } else {
        package.source_length = *length;
        SourceWindow window = new_source_window(std::move(*opened), *length);
        // The budget is shared by pointer, so calls given the same counter draw on one allowance;
        // null installs none.
        window.metadata_budget = std::move(metadata_budget);
        // On failure the package keeps the kind, entries and issues recorded so far, and the bytes
        // read are copied either way.
        if (auto done = analyse_file(window, package, limits); !done)
            pending = std::move(done.error());
        package.bytes_read = window.bytes_read;
    }
    // Runs last so that Rejected replaces any disposition the analysis had already set.
    if (pending) {
        package.disposition = SourceDisposition::Rejected;
        package.issues.push_back(issue_from_error("source", *pending));
    }
    return package;
}

SourcePackage analyse_source_package(const std::string& path, const InventoryLimits& limits) {
    return analyse_package_tree(path, limits, nullptr);
}

ParseResult<std::optional<GamecardUpdatePartition>> read_gamecard_update_partition(
    const std::string& path, const InventoryLimits& limits) {
    const std::optional<GamecardUpdatePartition> none;
    auto opened = open_source_or_file(path);
    if (!opened)
        return std::unexpected(parse_io_error(opened.error()));
    auto length = source_length(*opened);
    if (!length)
        return std::unexpected(parse_io_error(length.error()));
    // 320 is 0x140, the same minimum the analysis requires for a DXCI, and it covers the root
    // offset at 0x130 to 0x137. A shorter source is "none", not an error.
    if (*length < 320)
        return none;
    SourceWindow window = new_source_window(std::move(*opened), *length);
    uint8_t head[320];
    OW_TRY(read_range_at(window, 0, head));
    if (!has_marker(head, 0x100, "DXCI"))
        return none;
    auto root =
        OW_TRY(parse_partition_table(window, le_u64_at(head, 0x130), window.length, true, limits));
    // Names within one table are unique, so at most one entry matches. The other partitions are
    // not parsed, and damage inside them goes unnoticed here.
    for (PartitionEntry& entry : root) {
        if (entry.name != "update")
            continue;
        auto entries = OW_TRY(
            parse_partition_table(window, entry.offset, entry.offset + entry.size, true, limits));
        if (entries.empty())
            return none;
        // Moving out of the root list is fine because the loop ends with this return.
        return std::optional<GamecardUpdatePartition>(
            GamecardUpdatePartition{std::move(entry), std::move(entries)});
    }
    return none;
}

ParseResult<std::vector<SourceResourceInput>> open_gamecard_firmware_partition(
    const std::string& path, uint64_t owner, const InventoryLimits& limits) {
    auto partition = OW_TRY(read_gamecard_update_partition(path, limits));
    std::vector<SourceResourceInput> resources;
    if (!partition)
        return resources;
    const PartitionEntry& entry = partition->root_entry;
    // The path is opened again, since the window used for parsing ended with that call. The range
    // starts at the partition's own HFS0 header, so the resource is the complete partition, not
    // its separate files.
    auto reader = open_source_range(path, entry.offset, entry.size);
    if (!reader)
        return std::unexpected(parse_io_error(reader.error()));
    SourceResourceInput resource;
    resource.kind = kSourceResourceSystemUpdate;
    resource.platform = Platform::Switch1;
    resource.application_id = owner;
    resource.files.push_back(
        file_entry("partition.hfs0", new_file_input(entry.size, std::move(*reader))));
    resources.push_back(std::move(resource));
    return resources;
}

}  // namespace ordwick
