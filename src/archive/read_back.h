// Read-back verification of a finished temporary archive before it is
// published: header slots, length, section and index digests, Media, payloads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "archive/layout.h"
#include "archive/media_region.h"
#include "base/checksum.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"

namespace ordwick {

// Bytes the payload check holds in front of the file: one run of whole
// payloads per reading thread.
inline constexpr size_t kReadBackBufferBytes = 8 * kMiB;
inline constexpr size_t kReadBackThreads = 4;
inline constexpr size_t kReadBackRunBytes = kReadBackBufferBytes / kReadBackThreads;

// Checks the written file against the planned header slot: every offset, size
// and digest comes from `planned`. With the options' `verify` flag set it also
// reads every block payload (against `payload_crcs`) and every Media payload,
// and advances the progress counters' done value by `verification_share`.
Status verify_written_archive(const File& output, const HeaderSlotBytes& planned,
                              std::span<const StagedMedia> media,
                              std::span<const BlockRecord> blocks,
                              std::span<const uint32_t> payload_crcs, const WriterOptions& options,
                              uint64_t verification_share);

// Feeds `length` bytes of `file` from `offset` to `hash` in 64 KiB pieces,
// polling cancellation before each piece.
Status hash_file_range(const File& file, uint64_t offset, uint64_t length, Sha256& hash,
                       const WriterOptions& options);

}  // namespace ordwick
