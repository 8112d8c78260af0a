// Parsing and checking NCA compression tables.
#include "restore/compression_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "native/lz4_block.h"
#include "restore/bktr_tables.h"

namespace ordwick {

namespace {

// Turns the compression table of an NCA section into a checked entry list and a reader of the
// decompressed view. Parsing goes from the header inside the compression info to the root node,
// then through the leaves in order, and last over the collected entries, because a block's length
// follows from its successor's offset. The sizes and the memory charge are checked before the
// entry list is reserved. The caller's budget is lowered only at the end, so a rejected table
// leaves it untouched.
std::unexpected<WriterError> integrity(std::string message) {
    return fail(WriterErrorKind::Integrity, std::move(message));
}

// `offset` counts from the start of `plain`, and a whole node must be readable there. The caller's
// buffer is reused from leaf to leaf.
Status read_node(BktrSectionReader& plain, uint64_t offset, Bytes& node) {
    node.resize(kBucketNodeSize);
    if (auto seeked = plain.section_seek(SeekFrom::start(offset)); !seeked)
        return std::unexpected(io_error(seeked.error()));
    if (auto read = read_exact(plain, node); !read)
        return std::unexpected(io_error(read.error()));
    return {};
}

}  // namespace

bool compression_info_is_empty(const NcaCompressionInfo& info) {
    return std::all_of(info.begin(), info.end(), [](uint8_t b) { return b == 0; });
}

Result<CompressedView> parse_compression_table(std::unique_ptr<BktrSectionReader> plain,
                                               uint64_t data_offset, uint64_t data_size,
                                               const NcaCompressionInfo& info,
                                               const CancelToken& cancel,
                                               uint64_t& remaining_budget) {
    // The first 16 bytes of the info hold the table's offset and size; the magic, version, entry
    // count and 12 reserved bytes follow.
    const uint8_t* header = info.data() + 16;
    const bool reserved_zero =
        std::all_of(header + 12, header + 24, [](uint8_t b) { return b == 0; });
    if (std::memcmp(header, "BKTR", 4) != 0 || load_u32le(header + 4) != 1 || !reserved_zero)
        return fail(WriterErrorKind::InvalidInput, "unsupported NCA compression table header");
    const uint64_t n = load_u32le(header + 8);
    // For n = 1000 this is 48,000 + 196,608 = 244,608, so at least 489,216 bytes must remain. n
    // comes from 32 bits, so the product cannot overflow.
    const uint64_t charge = n * kCompressionEntryCharge + kCompressionFixedCharge;
    if (charge > remaining_budget / 2)
        return fail(WriterErrorKind::ResourceLimit, "NCA compression index exceeds memory budget");
    // Rounds up: 1000 entries give 1681 / 682 = 2 buckets. Only a root directly above its leaves
    // is accepted.
    const uint64_t buckets = (n + kCompressionEntriesPerBucket - 1) / kCompressionEntriesPerBucket;
    if (n == 0 || buckets >= 2047)
        return fail(WriterErrorKind::InvalidInput, "unsupported NCA compression tree depth");
    const uint64_t table_offset = load_u64le(info.data());
    const uint64_t table_size = load_u64le(info.data() + 8);
    uint64_t table_end;
    if (__builtin_add_overflow(table_offset, table_size, &table_end) || table_end > data_size ||
        table_size < (buckets + 1) * kBucketNodeSize) {
        return integrity("NCA compression table exceeds integrity data");
    }
    uint64_t section_table_end;
    if (__builtin_add_overflow(data_offset, table_end, &section_table_end))
        return integrity("NCA compression table exceeds integrity data");
    // Cannot wrap: the sum with `table_end`, which is no smaller than `table_offset`, was checked
    // above.
    const uint64_t table_start = data_offset + table_offset;

    Bytes root;
    OW_TRY(read_node(*plain, table_start, root));
    const uint64_t end_offset = load_u64le(root.data() + 8);
    if (load_u32le(root.data()) != 0 || end_offset == 0 || load_u32le(root.data() + 4) != buckets)
        return integrity("invalid NCA compression root");
    // The last bucket has no successor in the root, so asking for index `buckets` gives the end of
    // the view.
    auto bucket_start = [&](uint64_t b) {
        return b < buckets ? load_u64le(root.data() + 16 + 8 * b) : end_offset;
    };

    std::vector<CompressionEntry> entries;
    entries.reserve(static_cast<size_t>(n));
    Bytes node;
    for (uint64_t b = 0; b < buckets; ++b) {
        if (is_cancelled(cancel))
            return fail(WriterErrorKind::Cancelled, "NCA compression read cancelled");
        OW_TRY(read_node(*plain, table_start + (b + 1) * kBucketNodeSize, node));
        const uint64_t count = load_u32le(node.data() + 4);
        const uint64_t bucket_end = load_u64le(node.data() + 8);
        // Every leaf but the last must be full: n = 1000 wants 682 entries, then 318. The match
        // also bounds the entry loop below.
        const uint64_t wanted =
            std::min<uint64_t>(n - entries.size(), kCompressionEntriesPerBucket);
        if (load_u32le(node.data()) != b || count != wanted || bucket_end != bucket_start(b + 1))
            return integrity("invalid NCA compression leaf");
        for (uint64_t k = 0; k < count; ++k) {
            const uint8_t* e = node.data() + 16 + 24 * k;
            CompressionEntry entry;
            entry.virtual_offset = load_u64le(e);
            entry.physical_offset = load_u64le(e + 8);
            entry.codec = e[16];
            entry.physical_size = load_u32le(e + 20);
            if (entry.codec == 2 || entry.codec > kCompressionLz4)
                return fail(WriterErrorKind::InvalidInput, "unsupported NCA compression codec");
            // Strictly rising offsets that stay below the bucket's end make every length computed
            // later at least 1, so that subtraction cannot wrap.
            const bool ordered =
                entries.empty() || entry.virtual_offset > entries.back().virtual_offset;
            if ((k == 0 && entry.virtual_offset != bucket_start(b)) ||
                entry.virtual_offset >= bucket_end || !ordered) {
                return integrity("invalid NCA compression entry ordering");
            }
            entries.push_back(entry);
        }
    }
    if (entries.front().virtual_offset != 0)
        return integrity("NCA compression does not cover offset zero");

    for (size_t i = 0; i < entries.size(); ++i) {
        const CompressionEntry& entry = entries[i];
        const uint64_t next = i + 1 < entries.size() ? entries[i + 1].virtual_offset : end_offset;
        const uint64_t virtual_length = next - entry.virtual_offset;
        if (entry.codec == kCompressionZeros)
            continue;
        // A stored entry takes as many bytes as it yields, so its own size field is ignored:
        // offsets 0x100 and then 0x300 mean 0x200 stored bytes.
        const uint64_t stored =
            entry.codec == kCompressionStored ? virtual_length : entry.physical_size;
        uint64_t stored_end;
        // Offsets with the top bit set are refused, and the data must end at or before the table,
        // which follows the payload.
        if (static_cast<int64_t>(entry.physical_offset) < 0 ||
            __builtin_add_overflow(entry.physical_offset, stored, &stored_end) ||
            stored_end > table_offset) {
            return integrity("NCA compressed block exceeds payload");
        }
        if (entry.codec == kCompressionLz4 &&
            (virtual_length > kNcaLz4MaxLength || entry.physical_offset % 16 != 0 ||
             entry.physical_size < 1 || entry.physical_size > kNcaLz4MaxLength)) {
            return integrity("invalid NCA LZ4 block bounds");
        }
    }

    CompressedView view;
    view.decompressed_size = end_offset;
    // Copied first, because the next statement moves `entries` into the reader.
    view.entries = entries;
    view.reader = std::make_unique<CompressedSectionReader>(std::move(plain), std::move(entries),
                                                            cancel, data_offset, end_offset);
    if (remaining_budget < charge)
        return fail(WriterErrorKind::ResourceLimit, "combined NCA compression memory budget");
    remaining_budget -= charge;
    return view;
}

}  // namespace ordwick
