// Staging a native batch: each item's part merged into one staged input, and
// the archived files the new snapshots take over grafted into the staged archive.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "archive/snapshot_identity.h"
#include "archive/writer_input.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"

namespace ordwick {

// The key by which an item's new snapshots are found in the staged archive.
struct NativeFamilyKey {
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    SnapshotType snapshot_type = SnapshotType::Base;
    uint32_t version = 0;
    ContentKey content_id{};

    auto operator<=>(const NativeFamilyKey&) const = default;
};

struct StagedNativeFamily {
    std::vector<std::pair<std::string, uint32_t>> retained;  // (name, archived file index)
    NativeFamilyKey key;
};

// The staged input of a whole batch and what the graft needs afterwards.
class NativeStagedInput {
  public:
    // Releases the item's charges (back to `noted`), charges the estimate of its
    // part, checks it and merges it into `staged`.
    Status merge_item(WriterInput& staged, ApplicationInput application,
                      std::vector<SourceResourceInput> resources, StagedNativeFamily family,
                      WriterMemory& memory, uint64_t noted);

    const std::vector<StagedNativeFamily>& families() const { return families_; }

  private:
    std::set<NativeFamilyKey> keys_;
    std::vector<StagedNativeFamily> families_;
};

// An upper bound of what an item's part of the staged input holds in memory.
uint64_t staged_input_estimate(const ApplicationInput& application,
                               const std::vector<SourceResourceInput>& resources);

// Gives each family's snapshots in `staged` their retained files (inherited
// from `source`), recomputes their identities and renames the metadata
// sources that named the old ones.
Status graft_native_families(const ArchiveIndex& source, ArchiveIndex& staged,
                             const std::vector<StagedNativeFamily>& families, WriterMemory& memory,
                             NativeAdditionReport& report);

}  // namespace ordwick
