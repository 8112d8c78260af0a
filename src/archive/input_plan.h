// Planning of input trees against the writer limits, the chunk size a file's read
// profile asks for, and the checks of captured profiles against their trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/writer_input.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// Byte-wise order of names and paths: unsigned bytes, a proper prefix first.
bool name_less(std::string_view a, std::string_view b);
// Sorts one directory's entries by name, stably.
void sort_entries_by_name(InputTree& entries);

// The name when the parent is empty, else parent + "/" + name.
Result<std::string> join_logical_path(std::string_view parent, std::string_view name);

// The chunk size in bytes that a file's read profile asks for: `chunk_size`
// unless the adaptive flag is set.
uint32_t adaptive_chunk_size(const FileInput& file, const WriterOptions& options);

// Checks one tree (called with depth 0 on the root list) against the limits,
// sorting every list it visits by name and adding into `totals`;
// `parent_path_bytes` is the length of the list's own path (0 at a root).
Status plan_input_tree(InputTree& entries, uint64_t depth, const WriterOptions& options,
                       PlanTotals& totals, uint64_t parent_path_bytes = 0);

// Every file that carries a captured profile must name `expected_build_id`.
Status check_captured_build_ids(const InputTree& tree, const Digest& expected_build_id);

// The snapshot fields that a captured profile must match.
struct CapturedScope {
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;
    SnapshotType snapshot_type = SnapshotType::Unknown;
    uint32_t numeric_version = 0;
    std::array<uint8_t, 16> content_id{};
};

// Checks every captured profile against its place in the tree and the scope;
// fills `identity` with the canonical snapshot identity the profiles carry.
Status check_captured_profile(const InputTree& tree, const CapturedScope& scope,
                              std::optional<Digest>& identity);

}  // namespace ordwick
