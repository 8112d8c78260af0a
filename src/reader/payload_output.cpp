// Copying payloads into a new generation with position and size checks, and
// the content and memory measures of a writer input tree.
#include "reader/payload_output.h"

#include <algorithm>

namespace ordwick {

namespace {

// Moves bytes into an output while the caller's position tracks how far it has got, and sizes
// input trees by recursion. Padding and payload copying both cut their work into pieces and send
// each through the same positioned write, so the archive size limit and cancellation are checked
// piece by piece. The measuring functions use saturating sums, so a huge tree gives the maximum
// value instead of wrapping to a small one.
constexpr uint64_t kCopyPiece = 64 * kKiB;
constexpr uint64_t kZeroPiece = 4096;

}  // namespace

// The new end is worked out and checked before anything is written, and an end equal to the limit
// is allowed. The position moves only after the write succeeds, so on failure it keeps its old
// value.
Status write_at_position(OutputWriter& writer, uint64_t& position, ByteSpan bytes,
                         const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    uint64_t end;
    if (__builtin_add_overflow(position, bytes.size(), &end))
        return fail(WriterErrorKind::ResourceLimit, "output section position overflow");
    if (end > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit,
                    "repacked archive exceeds configured size limit");
    }
    OW_TRY(write_output_bytes(writer, bytes, options));
    position = end;
    return {};
}

Status pad_to_position(OutputWriter& writer, uint64_t& position, uint64_t target,
                       const WriterOptions& options) {
    // A target equal to the position is fine and writes nothing.
    if (target < position)
        return fail(WriterErrorKind::Integrity, "output section position moved backwards");
    static const uint8_t zeros[kZeroPiece] = {};
    while (position < target) {
        OW_TRY(check_write_cancelled(options));
        // Going from 10000 to 16384 takes one piece of 4096 and one of 2288. The cap keeps the
        // span inside the zero buffer.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeroPiece, target - position));
        OW_TRY(write_at_position(writer, position, ByteSpan(zeros, n), options));
    }
    return {};
}

Status copy_payload(OutputWriter& writer, uint64_t& position,
                    std::span<const ArchiveSource* const> sources, const PayloadRange& payload,
                    const WriterOptions& options) {
    if (payload.source_index >= sources.size() || sources[payload.source_index] == nullptr)
        return fail(WriterErrorKind::Integrity, "payload source handle is missing");
    const ArchiveSource& source = *sources[payload.source_index];
    // The buffer is never larger than the payload; a zero length gives an empty buffer and skips
    // the loop.
    Bytes piece(static_cast<size_t>(std::min<uint64_t>(kCopyPiece, payload.length)));
    for (uint64_t done = 0; done < payload.length;) {
        OW_TRY(check_write_cancelled(options));
        // The last piece may be short: 150000 bytes are copied as 65536, 65536 and 18928.
        const size_t n =
            static_cast<size_t>(std::min<uint64_t>(piece.size(), payload.length - done));
        uint64_t at;
        if (__builtin_add_overflow(payload.offset, done, &at))
            return fail(WriterErrorKind::Integrity, "payload range overflow");
        OW_TRY(source.read_exact_at(at, MutableByteSpan(piece.data(), n)));
        OW_TRY(write_at_position(writer, position, ByteSpan(piece.data(), n), options));
        done += n;
    }
    return {};
}

// Directories add only what their children hold. A file whose shared slot is an alias adds
// nothing.
uint64_t new_content_bytes(const InputTree& nodes) {
    uint64_t total = 0;
    for (const InputEntry& entry : nodes) {
        if (entry.is_directory()) {
            total = saturating_add(total, new_content_bytes(entry.children()));
        } else if (!entry.file().shared_slot.is_alias()) {
            total = saturating_add(total, entry.file().logical_size);
        }
    }
    return total;
}

uint64_t new_content_bytes(const std::vector<ApplicationInput>& applications) {
    uint64_t total = 0;
    for (const ApplicationInput& application : applications) {
        for (const SnapshotInput& snapshot : application.snapshots)
            total = saturating_add(total, new_content_bytes(snapshot.tree));
    }
    return total;
}

// Each call starts at 128, and each entry adds 512 plus its name, then 512 for a file or the
// nested estimate for a directory. A tree with the single file "a.bin" gives 128 + 512 + 5 + 512 =
// 1157.
uint64_t tree_memory_estimate(const InputTree& nodes) {
    uint64_t total = 128;
    for (const InputEntry& entry : nodes) {
        total = saturating_add(total, 512);
        total = saturating_add(total, entry.name.size());
        total = saturating_add(
            total, entry.is_directory() ? tree_memory_estimate(entry.children()) : uint64_t{512});
    }
    return total;
}

}  // namespace ordwick
