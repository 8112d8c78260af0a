// Helpers of the native packing and addition tests: inventories of built
// packages, packing them, and archives reopened through open_archive.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/inventory_limits.h"
#include "native/native_pack.h"
#include "native/source_inventory.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"
#include "reader/content_verification.h"
#include "support/opened_archive.h"

namespace ordwick::test {

// Each call makes its own cancel token, so a test that cancels one set of options does not stop
// work running under another.
inline WriterOptions pack_options() {
    WriterOptions options;
    options.durable = 0;
    options.cancel = new_cancel_token();
    return options;
}

inline Inventory inventory_of(const std::vector<std::string>& paths) {
    // The limits match those that pack() passes on, so an inventory built here is packed under the
    // same bounds.
    auto inventory = build_inventory(paths, default_inventory_limits(true));
    // A helper that returns a value cannot use ASSERT macros, so failure is thrown and the test
    // framework reports it as a failed test.
    if (!inventory)
        throw std::runtime_error("inventory failed: " + inventory.error().text);
    return std::move(*inventory);
}

// The default argument is evaluated anew on each call, which gives every pack without explicit
// options a fresh token.
inline Result<NativePackReport> pack(const Inventory& inventory, const std::string& out,
                                     const WriterOptions& options = pack_options()) {
    return pack_native_sources(inventory, out, default_inventory_limits(true), false, options);
}

using test::OpenedArchive;

inline OpenedArchive open_archive_at(const std::string& path) {
    return test::open_archive_file(path, pack_options());
}

// The error is dropped and only success is returned.
inline bool verify(const OpenedArchive& archive) {
    auto summary = verify_archive_contents(*archive.source, archive.index, pack_options());
    return summary.has_value();
}

// Returns the first match in index order, or null if there is none. The pointer leads into
// index.snapshots, so the index must outlive it and its rows must not be moved.
inline const SnapshotRow* row_of(const ArchiveIndex& index, SnapshotType type) {
    for (const SnapshotRow& row : index.snapshots) {
        if (row.snapshot_type == type)
            return &row;
    }
    return nullptr;
}

// Keeps index order and gives an empty vector when no row matches. The pointers have the same
// lifetime as the one from row_of.
inline std::vector<const SnapshotRow*> rows_of(const ArchiveIndex& index, SnapshotType type) {
    std::vector<const SnapshotRow*> rows;
    for (const SnapshotRow& row : index.snapshots) {
        if (row.snapshot_type == type)
            rows.push_back(&row);
    }
    return rows;
}

// Names come back in stored order, unsorted, so a comparison with a sorted list also checks the
// order in the archive.
inline std::vector<std::string> root_names(const ArchiveIndex& index, const SnapshotRow& row) {
    std::vector<std::string> names;
    for (const auto& entry : index.manifest.directories.at(row.root_directory))
        names.push_back(entry.name);
    return names;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to be comparable with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// The stream state is not checked: a file that cannot be opened reads as empty Bytes.
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ordwick::test
