// Cluster gaps and hole punching of an edited archive.
#include "edit/reclaim.h"

#include <algorithm>

#include "edit/header_commit.h"
#include "platform/file_lock.h"
#include "platform/file_space.h"
#include "reader/archive_queries.h"
#include "reader/archive_source.h"

namespace ordwick {

namespace {

// Frees disk space that the new generation of an edited archive no longer uses. The gaps come from
// a cursor that runs over the used ranges; with none, the file is left untouched. Otherwise the
// edit's handle is closed, the archive is reopened by path, and reader lock, header slots and size
// are checked before the first change. Only then is the other header slot rewritten and the gaps
// zeroed.
std::optional<Bytes> read_header_slots(const File& file) {
    Bytes slots(2 * kHeaderSlotSize);
    if (!file.read_exact_at(std::span<uint8_t>(slots.data(), kHeaderSlotSize), kHeaderSlot0Offset))
        return std::nullopt;
    if (!file.read_exact_at(std::span<uint8_t>(slots.data() + kHeaderSlotSize, kHeaderSlotSize),
                            kHeaderSlot1Offset))
        return std::nullopt;
    return slots;
}

// True unless the shared reader lock is free: a reader that holds it may have
// opened the previous generation before the commit and still read the bytes
// that reclaiming would deallocate. Taken and released at once, since readers
// that come later open the new generation.
bool readers_present(const File& file) {
    if (!try_lock_range(file, kReaderLockOffset, 1))
        return true;
    (void)unlock_range(file, kReaderLockOffset, 1);
    return false;
}

}  // namespace

std::optional<ReclaimGap> reclaimable_gap(uint64_t& cursor, uint64_t cluster,
                                          const UsedRange& range) {
    // With 64 KiB clusters, cursor 0x12345 and a range starting at 0x45678 give g0 = 0x20000 and
    // g1 = 0x40000, so the gap is (0x20000, 0x20000). Near the top of the range the addition
    // saturates, and no gap results.
    const uint64_t g0 =
        cursor % cluster == 0 ? cursor : saturating_add(cursor, cluster - cursor % cluster);
    const uint64_t g1 = range.first - range.first % cluster;
    cursor = range.second;
    // When both ends fall in one cluster, g1 lies below g0, so this test must precede the unsigned
    // subtraction.
    if (g1 > g0)
        return ReclaimGap{g0, g1 - g0};
    return std::nullopt;
}

std::vector<ReclaimGap> reclaimable_gaps(const std::vector<UsedRange>& used, uint64_t data_end) {
    std::vector<ReclaimGap> gaps;
    uint64_t cursor = kDataRegionOffset;
    for (const UsedRange& range : used) {
        if (auto gap = reclaimable_gap(cursor, kReclaimCluster, range))
            gaps.push_back(*gap);
    }
    if (auto gap = reclaimable_gap(cursor, kReclaimCluster, UsedRange{data_end, data_end}))
        gaps.push_back(*gap);
    return gaps;
}

uint64_t reclaim_freed_space(File& writable, const ReclaimRequest& request,
                             const WriterOptions& options) {
    (void)options;
    const std::vector<ReclaimGap> gaps = reclaimable_gaps(request.used, request.data_end);
    if (gaps.empty())
        return 0;
    const std::optional<Bytes> before_slots = read_header_slots(writable);
    writable.close();
    if (!before_slots)
        return 0;
    auto reopened = File::open(request.archive_path, OpenMode::ReadWrite);
    if (!reopened)
        return 0;
    File& file = *reopened;
    if (readers_present(file))
        return 0;
    // The archive was closed for a moment, so another edit could have committed; both slots must
    // still match byte for byte.
    const std::optional<Bytes> slots = read_header_slots(file);
    if (!slots || *slots != *before_slots)
        return 0;
    auto info = file.info();
    if (!info || info->size != request.end)
        return 0;
    auto before = allocated_size(file);
    if (!before)
        return 0;
    if (!set_sparse(file))
        return 0;
    // The slot number must be 0 or 1: commit slot 1 selects slot 0 here. This precedes the zeroing
    // because the old header may describe blocks inside the gaps.
    if (!write_header_slot(file, request.header, 1 - request.commit_slot))
        return 0;
    // A failure ends the loop but not the function, since earlier gaps may already be released and
    // still count in the measured difference.
    for (const ReclaimGap& gap : gaps) {
        if (!zero_file_range(file, gap.first, gap.first + gap.second))
            break;
    }
    if (!file.sync())
        return 0;
    auto after = allocated_size(file);
    if (!after)
        return 0;
    return *before > *after ? *before - *after : 0;
}

}  // namespace ordwick
