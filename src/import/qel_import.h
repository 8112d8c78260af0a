// The QEL import: every package of a QEL file decided as snapshots, its ExeFS
// files, NACPs and icons staged in a folder beside the output together with an
// import manifest, and the other files handed on to be streamed from the QEL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "import/conversion_extras.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"

namespace ordwick {

inline constexpr uint64_t kQelStagingChunkBytes = 1 << 20;
inline constexpr uint64_t kQelNpdmCeiling = 1 << 20;

struct QelImportOptions {
    ProgressCounters progress;
    Platform platform = Platform::Unknown;  // Switch1 or Switch2; anything else is refused
    bool skip_addons = false;               // "--skip-dlc"
    // The limit of the import's memory estimate: the meta block being read
    // and the presentations kept for the conversion are charged to it.
    uint64_t memory_limit = WriterOptions{}.memory_limit;
};

// The staging folder; releasing it (or dropping it) removes the folder and
// everything below it, ignoring failures.
class StagingDir {
  public:
    StagingDir() = default;
    explicit StagingDir(std::string path) : path_(std::move(path)) {}
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&& other) noexcept;
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    ~StagingDir() { release(); }

    const std::string& path() const { return path_; }
    void release();

  private:
    std::string path_;
};

struct QelSkippedAddon {
    uint64_t title_id = 0;
    uint32_t version = 0;
    bool operator==(const QelSkippedAddon&) const = default;
};

struct QelStagedImport {
    StagingDir staging;
    ImportManifest manifest;
    std::vector<QelSkippedAddon> skipped_addons;  // in handling order
    ConversionExtras extras;                      // source_refs and presentations
    uint64_t staged_bytes = 0;
    // Review lines on what the import left out, each ending in a line feed.
    std::string review_notes;

    // The staged package root "pkg": every manifest path is relative to it.
    std::string package_root() const;
};

// ".tq-qel-{nanos}-{pid}".
std::string qel_staging_folder_name(unsigned __int128 nanos, uint32_t pid);

// Adds `n` to `staged`; an overflow or a total above `budget` fails with
// ResourceLimit "QEL staging exceeds temporary disk budget" and leaves `staged`.
Status charge_staged_bytes(uint64_t& staged, uint64_t budget, uint64_t n);
// charge_staged_bytes with the length, then writes `bytes` to `path` (created
// or replaced).
Status charge_qel_staging(uint64_t& staged, uint64_t budget, const std::string& path,
                          ByteSpan bytes);

// Reads and checks the QEL file, decides its snapshots, stages them in a new
// folder inside `output_folder` and parses the manifest written for them. The
// staging budget is the smaller of `temp_disk_budget` and `max_work_bytes`.
Result<QelStagedImport> import_qel_package(const std::string& qel_path,
                                           const std::string& output_folder,
                                           const QelImportOptions& options,
                                           const ImportLimits& limits, const CancelToken& cancel,
                                           uint64_t temp_disk_budget);

// import_qel_package with the cancel token, disk budget and memory limit of `writer`.
Result<QelStagedImport> pack_qel(const std::string& qel_path, const std::string& output_folder,
                                 const QelImportOptions& options, const ImportLimits& limits,
                                 const WriterOptions& writer);

}  // namespace ordwick
