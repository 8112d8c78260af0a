// Proving an opened archive's content: every Media digest, every logical
// file's SHA-256 and every stored block's CRC-32C granules.
#pragma once

#include <cstdint>
#include <deque>

#include "base/error.h"
#include "base/options.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick {

// What one verification did; callers only need to know that it passed.
struct VerifySummary {
    uint64_t verified_bytes = 0;  // Media payload bytes plus stored bytes of CRC-checked blocks
    // Block references proven (each file's, each block no file refers to),
    // whether decoded for the reference or sharing the decoding of an
    // earlier reference to the same block.
    uint64_t blocks_decoded = 0;
    uint64_t decodings_shared = 0;    // references of them that shared a decoding
    uint64_t zstd_bytes_decoded = 0;  // logical bytes of those from Zstandard blocks
    uint64_t files_verified = 0;
    uint64_t files_reused = 0;
    uint64_t file_bytes_verified = 0;
    uint64_t file_bytes_reused = 0;
    uint32_t peak_window = 0;  // most file indices held at once in the recent-file window

    bool operator==(const VerifySummary&) const = default;
};

// Recomputes every Media payload's SHA-256 (in Media order), every file's
// SHA-256 from its decoded blocks (in file order, skipping a file equal to one
// of the last few proven) and the CRCs of every block once, referenced or not.
// References of nearby files to one block share one decoding.
// Announces its work to the options' progress counters. The first failure is
// returned.
Result<VerifySummary> verify_archive_contents(const ArchiveSource& source,
                                              const ArchiveIndex& index,
                                              const WriterOptions& options);

// Recomputes one Media payload's SHA-256: Integrity "source Media payload
// SHA-256 mismatch" when it differs from the record's digest.
Status verify_media_payload(const ArchiveSource& source, const MediaRecord& media,
                            const WriterOptions& options);

// The work a verification announces: all blocks' logical sizes, all Media
// payload sizes and all files' logical sizes.
uint64_t verification_work_total(const ArchiveIndex& index);

// Two File rows of `index` hold the same stored file: equal size, chunk size,
// SHA-256 and block-id sequence.
bool same_native_file(const ArchiveIndex& index, const FileRow& a, const FileRow& b);

// File indices whose SHA-256 was proven last, oldest first.
using RecentFileWindow = std::deque<uint32_t>;

// True when `file` equals (by same_native_file) a file of the window,
// scanning it from oldest to newest.
bool is_recent_duplicate_file(const ArchiveIndex& index, const RecentFileWindow& window,
                              const FileRow& file);

}  // namespace ordwick
