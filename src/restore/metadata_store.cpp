// Staging the retained bytes of an edited restoration and finding them again.
#include "restore/metadata_store.h"

#include <algorithm>

#include "reader/header_slots.h"

namespace ordwick {
namespace {

// Literal pieces go through parse_restored_header, which collects the first 8192 bytes, reads from
// them where the metadata tail lies, and hands each piece to map_metadata_store for the header
// area and, once the tail is known, for the tail. That function clips the piece to the given
// range, appends it to the staging file and records the link in the mapping, while staged_bytes
// marks the next free position. Header pieces must come first and in order, since tail bytes are
// recognised only after the header is complete. sort_metadata_store must run before
// retained_range_bytes, whose binary search needs ascending starts.
WriterError integrity(std::string message) {
    return WriterError{WriterErrorKind::Integrity, std::move(message)};
}

}  // namespace

Status map_metadata_store(MetadataStore& store, File& staging, uint64_t offset, ByteSpan bytes,
                          uint64_t range_start, uint64_t range_end, const WriterOptions& options) {
    const uint64_t end = offset + bytes.size();
    const uint64_t from = std::max(offset, range_start);
    const uint64_t to = std::min(end, range_end);
    if (from >= to)
        return {};
    const uint64_t length = to - from;
    uint64_t total = 0;
    if (__builtin_add_overflow(store.staged_bytes, length, &total))
        return fail(WriterErrorKind::ResourceLimit, "metadata store size overflow");
    OW_TRY(check_temp_disk_budget(options, total));
    RetainedRange* last = store.mapping.empty() ? nullptr : &store.mapping.back();
    // A range is extended only if the new bytes follow it both in the archive and in the staging
    // file. The second test matters because the last entry need not be the last one staged once
    // the mapping has been sorted.
    const bool grows = last != nullptr && last->start + last->length == from &&
                       last->position + last->length == store.staged_bytes;
    // Each range is charged as 64 bytes against a sixteenth of the memory limit: a limit of 1 MiB
    // allows 65536 / 64 = 1024 ranges. Extending a range costs nothing.
    if (!grows && (store.mapping.size() + 1) * 64 > options.memory_limit / 16)
        return fail(WriterErrorKind::ResourceLimit, "metadata store mapping exceeds memory budget");
    // The write comes before the mapping and staged_bytes change, so a failed write leaves the
    // store describing only bytes that were staged.
    if (auto written = staging.write_all_at(
            bytes.subspan(static_cast<size_t>(from - offset), static_cast<size_t>(length)),
            store.staged_bytes);
        !written)
        return std::unexpected(io_error(written.error()));
    if (grows)
        last->length += length;
    else
        store.mapping.push_back({from, store.staged_bytes, length});
    store.staged_bytes = total;
    return {};
}

Status parse_restored_header(MetadataStore& store, File& staging, uint64_t offset, ByteSpan bytes,
                             const WriterOptions& options) {
    OW_TRY(map_metadata_store(store, staging, offset, bytes, 0, kRestoredHeaderArea, options));
    if (offset < kRestoredHeaderArea) {
        // Header bytes must arrive without gaps or repeats. The metadata_range test is needed as
        // well, because the header is emptied once parsed and a second piece at offset 0 would
        // otherwise match its size.
        if (store.metadata_range || offset != store.header.size())
            return std::unexpected(integrity("nonliteral restoration header"));
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(bytes.size(), kRestoredHeaderArea - offset));
        store.header.insert(store.header.end(), bytes.begin(), bytes.begin() + take);
        if (store.header.size() == kRestoredHeaderArea) {
            const std::array<bool, 2> read = {true, true};
            const auto slot0 = parse_slot_page(store.header, read, 0);
            const auto slot1 = parse_slot_page(store.header, read, 1);
            const ParsedHeaderSlot* chosen = nullptr;
            if (slot0 && slot1)
                chosen = slot1->fields.generation > slot0->fields.generation ? &*slot1 : &*slot0;
            else if (slot0)
                chosen = &*slot0;
            else if (slot1)
                chosen = &*slot1;
            if (chosen == nullptr)
                return std::unexpected(integrity("no valid restoration metadata header"));
            const HeaderSlotFields& f = chosen->fields;
            const uint64_t start = f.media_size != 0 ? f.media_offset : f.catalog_offset;
            const uint64_t end = f.archive_size;
            // A start at or above 8192 keeps the tail apart from the header area, so the two
            // staging calls never store the same byte twice.
            if (!(kRestoredHeaderArea <= start && start <= end && end <= store.original_size))
                return std::unexpected(integrity("invalid restoration metadata range"));
            store.metadata_range = std::pair{start, end};
            store.header = Bytes();
        }
    }
    if (store.metadata_range)
        OW_TRY(map_metadata_store(store, staging, offset, bytes, store.metadata_range->first,
                                  store.metadata_range->second, options));
    return {};
}

void sort_metadata_store(MetadataStore& store) {
    std::stable_sort(
        store.mapping.begin(), store.mapping.end(),
        [](const RetainedRange& a, const RetainedRange& b) { return a.start < b.start; });
}

Result<uint64_t> retained_range_bytes(const MetadataStore& store, uint64_t offset,
                                      uint64_t length) {
    auto after = std::upper_bound(store.mapping.begin(), store.mapping.end(), offset,
                                  [](uint64_t at, const RetainedRange& r) { return at < r.start; });
    if (after == store.mapping.begin())
        return std::unexpected(integrity(
            "retained metadata or resource bytes are absent; regenerate the extraction recipe "
            "before editing"));
    const RetainedRange& range = *(after - 1);
    const uint64_t into = offset - range.start;
    // The request must fit in one range. Comparing with the length that is left avoids overflow in
    // offset + length. For a range with start 8192, position 100 and length 50, offset 8200 gives
    // into = 8 and staging position 108, with at most 42 bytes available.
    if (into > range.length || length > range.length - into)
        return std::unexpected(integrity("incomplete retained metadata or resource range"));
    return range.position + into;
}

}  // namespace ordwick
