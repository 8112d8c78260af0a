// Writing the restoration recipe of an extracted folder: the folder inventory,
// the search for the Zstandard parameters of stored frames, and the recipe
// writer that walks the archive from its first byte to its last.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "import/pinned_root.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "restore/block_proofs_ahead.h"
#include "restore/restoration_format.h"
#include "restore/restoration_ranges.h"

namespace ordwick {

// What a restoration recipe covers; shared with the replay, which prints it.
struct RestoreSummary {
    uint64_t bytes = 0;         // the archive's size
    uint64_t recipe_bytes = 0;  // the finished recipe file
    uint64_t file_bytes = 0;    // file-derived piece bytes of Block operations
    uint64_t metadata_staged_bytes = 0;
    uint64_t files = 0;  // file nodes of the folder inventory
    bool unchanged = true;
};

// The archive's SHA-256 and its stamp read before the first byte of it was
// hashed (none when it could not be read).
struct ArchiveDigest {
    Digest digest{};
    std::optional<FileStamp> stamp;
};

// Writes folder/".tqrestore.zst" for the archive that `snapshots` were
// extracted from, with `manifest` (the folder's "extracted.tqimport")
// embedded. `extracted` lists the files the extraction wrote (relative to
// `folder`); the folder walks keep them even where their names look like
// macOS metadata. The recipe exists exactly when the call succeeds; the
// archive and the folder are only read. `ahead`, when given, holds the blocks
// proven beside the extraction; the recipe takes them instead of proving them
// again (the recipe is the same either way).
Result<RestoreSummary> create_restoration_recipe(
    const std::string& archive_path, const std::string& folder,
    const std::vector<ExtractedSnapshot>& snapshots, const std::string& manifest,
    const WriterOptions& options, const WrittenFiles& extracted = {},
    std::optional<ArchiveDigest> archive_digest = {}, BlockProofsAhead* ahead = nullptr);

// The archive's SHA-256 worked out on a thread of its own ("tq-archive-hash")
// while its snapshots are extracted, for the recipe to take as the archive's
// digest (`archive_digest` above): the recipe's last check compares it with
// the archive as it is then, so a change during the extraction is found too.
// Without a thread, or after a failure, there is no digest and the recipe
// works it out itself. Destroying it stops and waits for the thread.
class ArchiveDigestAhead {
  public:
    ArchiveDigestAhead(const std::string& archive_path, const WriterOptions& options);
    ~ArchiveDigestAhead();
    ArchiveDigestAhead(const ArchiveDigestAhead&) = delete;
    ArchiveDigestAhead& operator=(const ArchiveDigestAhead&) = delete;

    // Waits for the thread; the digest when it was worked out.
    std::optional<ArchiveDigest> take();

  private:
    WriterOptions options_;  // with a cancel token of its own
    std::optional<ArchiveDigest> digest_;
    Thread thread_;
};

// What the stamps of written files can tell about the file system they are
// on, probed when a check begins (`probe_stamp_trust`): whether a change made
// after a stamp was read always shows in the change time, and that time as the
// check began.
struct StampTrust {
    bool changes_show = false;
    uint64_t device = 0;  // the probed file system
    int64_t start_seconds = 0;
    int64_t start_nanos = 0;

    // Whether `now`, a file's stamp during the check, shows that it is as it
    // was when `then` was read: the same stamp, on the probed file system,
    // where a later change would have shown, and changed last strictly
    // before the check began.
    bool unchanged(const FileStamp& then, const FileStamp& now) const;
    // The same for a written file, against its stamp right after its last
    // write.
    bool unchanged(const WrittenFile& written, const FileStamp& now) const;
};

// Probes the file system of `probe` (a file of the run's own, beside the
// checked folder): its times are set to the present four times, each read
// back at once; only when every change time is later than the one before do
// changes show.
Result<StampTrust> probe_stamp_trust(const File& probe);

// Every file and directory below the root (the top-level recipe left out),
// with each file's SHA-256, sorted by path bytes. A file of `known` that the
// folder lists with the size written takes its digest from there unread:
// without `trust` when the size is the one written; with it only when
// `trust` tells that the file is unchanged since it was written.
Result<std::vector<RestorationNode>> build_file_inventory(
    const PinnedRoot& root, const WriterOptions& options,
    const std::map<std::string, WrittenFile>* known = nullptr, const StampTrust* trust = nullptr);

// SHA-256 of the whole file from offset 0, in 128 KiB pieces.
Result<Digest> sha256_of_file(const File& file, const WriterOptions& options);

// The state of the parameter search: recent (level, window log) pairs, most
// recently successful first, and the allowance of full searches.
struct ZstdCandidates {
    std::vector<std::pair<uint8_t, uint8_t>> recent = {{3, 20}};
    uint32_t full_searches = 4;
};
inline ZstdCandidates initial_zstd_candidates() {
    return {};
}

// Whether the stored frame is exactly what a fresh context makes of `logical`.
Result<bool> try_zstd_parameters(ZstdCandidates& candidates, ByteSpan logical, ByteSpan frame,
                                 uint8_t level, uint8_t window_log, const WriterOptions& options);
Result<std::optional<std::pair<uint8_t, uint8_t>>> find_zstd_parameters(
    ZstdCandidates& candidates, ByteSpan logical, ByteSpan frame, const WriterOptions& options);

// Zstandard worker threads for the recipe (0: the calling thread compresses).
uint32_t recipe_encoder_workers(const WriterOptions& options, uint64_t memory_estimate,
                                uint64_t archive_size);

// Renames without replacing an existing file, flushed before and after.
Status move_into_place(const std::string& temporary, const std::string& final_path);

}  // namespace ordwick
