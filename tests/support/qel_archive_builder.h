// Archives written from a plan of snapshots with their files by path, to set
// beside QEL fixtures: what an import of the same packages would have stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/enums.h"

namespace ordwick::fixture {

struct PlannedSnapshot {
    SnapshotType type = SnapshotType::Base;
    uint32_t version = 0;
    std::optional<uint64_t> program;
    std::optional<uint64_t> addon;
    std::map<std::string, Bytes> files;  // "/"-separated paths in the snapshot
    std::vector<DependencyInput> dependencies;
    std::optional<Bytes> nacp;
};

// The nested input tree of `files`.
InputTree input_tree_of(const std::map<std::string, Bytes>& files);

// Writes one Switch 1 application with one primary Program and the planned
// snapshots to a new archive at `path` (replacing any file there); throws
// std::runtime_error when the writer refuses.
void write_planned_archive(const std::string& path, uint64_t application_id, uint64_t program_id,
                           const std::vector<PlannedSnapshot>& plan);

}  // namespace ordwick::fixture
