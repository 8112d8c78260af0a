// Parsing of PFS0/HFS0 headers, entry tables and string tables.
#include "native/partition_table.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/utf8.h"

namespace ordwick {

namespace {

// Reads a PFS0 or HFS0 table from a window and returns its entries with offsets absolute in the
// source. The header gives the entry count and string table size; these are checked against the
// limits and the partition's end before either table is read. Each entry is then checked for name
// and range, and overlaps are looked for once all are known. The first violation fails the whole
// table, so callers never get a partial list and may add an entry's offset and size without
// overflow.
bool is_unsafe_entry_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." ||
           name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos;
}

// True when some range starts before the end of the range before it, in order of
// start then end. Touching ranges and empty ranges at a boundary do not overlap.
bool ranges_overlap(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    // Comparing neighbours is enough: if each range starts at or after the previous end, the ends
    // never decrease. 100-200, 200-200, 200-300 passes; 100-200, 150-160 fails.
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second)
            return true;
    }
    return false;
}

}  // namespace

ParseResult<std::vector<PartitionEntry>> parse_partition_table(SourceWindow& window, uint64_t start,
                                                               uint64_t end, bool is_hfs0,
                                                               const InventoryLimits& limits) {
    // With the end inside the source, the later checks need to compare only against it.
    if (end > window.length) {
        return std::unexpected(parse_truncated("partition extends past the source"));
    }
    uint64_t header_end;
    // The start may come unchecked from a gamecard header; without the overflow test, one near the
    // top of 64 bits would wrap to a small value and pass.
    if (__builtin_add_overflow(start, kPartitionHeaderSize, &header_end) || header_end > end) {
        return std::unexpected(parse_truncated("partition header is truncated"));
    }
    uint8_t header[kPartitionHeaderSize];
    OW_TRY(read_range_at(window, start, header));

    const char* magic = is_hfs0 ? "HFS0" : "PFS0";
    if (std::memcmp(header, magic, 4) != 0) {
        return std::unexpected(
            parse_invalid(std::string("expected ") + magic + " partition magic"));
    }
    uint32_t count = le_u32_at(header, 4);
    uint32_t table_size = le_u32_at(header, 8);
    if (count > limits.max_partition_entries) {
        return std::unexpected(parse_resource_limit("partition lists " + std::to_string(count) +
                                                    " entries, above the configured limit"));
    }
    if (table_size > limits.max_partition_string_table_bytes) {
        return std::unexpected(
            parse_resource_limit("partition string table exceeds the configured limit"));
    }

    // The counts are bounded by u32, so only the additions to `start` can overflow.
    const uint64_t entry_size = is_hfs0 ? kHfs0EntrySize : kPfs0EntrySize;
    const uint64_t entries_bytes = entry_size * count;
    uint64_t strings_start, data_start;
    if (__builtin_add_overflow(header_end, entries_bytes, &strings_start) ||
        __builtin_add_overflow(strings_start, table_size, &data_start) || data_start > end) {
        return std::unexpected(parse_truncated("partition tables are truncated"));
    }

    // No further limit is needed: both sizes were bounded above by the configured limits and the
    // partition's end.
    const uint64_t no_limit = std::numeric_limits<uint64_t>::max();
    Bytes entries = OW_TRY(
        read_bounded_range(window, header_end, entries_bytes, no_limit, "partition entries"));
    Bytes strings = OW_TRY(
        read_bounded_range(window, strings_start, table_size, no_limit, "partition string table"));

    std::vector<PartitionEntry> result;
    result.reserve(count);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    ranges.reserve(count);
    // Names may share bytes of the string table (one name the tail of another),
    // so their copies are bounded together by the string-table limit.
    uint64_t name_bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Both formats keep offset, size and name offset at 0, 8 and 16; only the stride differs,
        // and the other bytes of an entry are not interpreted.
        ByteSpan entry = ByteSpan(entries).subspan(i * entry_size, entry_size);
        uint64_t data_offset = le_u64_at(entry, 0);
        uint64_t size = le_u64_at(entry, 8);
        uint32_t name_offset = le_u32_at(entry, 16);
        // An empty string table therefore rejects any entry.
        if (name_offset >= table_size) {
            return std::unexpected(parse_invalid("partition entry name is out of range"));
        }
        auto name_begin = strings.begin() + name_offset;
        auto name_end = std::find(name_begin, strings.end(), uint8_t{0});
        if (name_end == strings.end()) {
            return std::unexpected(parse_invalid("partition entry name is unterminated"));
        }
        // With the table "abc" plus its zero, name offsets 0 and 1 give "abc" and "bc": 5 bytes
        // counted from a 4-byte table.
        name_bytes += static_cast<uint64_t>(name_end - name_begin);
        if (name_bytes > limits.max_partition_string_table_bytes) {
            return std::unexpected(
                parse_resource_limit("partition entry names exceed the configured limit"));
        }
        std::string name(name_begin, name_end);
        if (!is_valid_utf8(name)) {
            return std::unexpected(parse_invalid("partition entry name is not UTF-8"));
        }
        // A name must be a single path component: "a/b" and ".." fail, "a..b" passes.
        if (is_unsafe_entry_name(name)) {
            return std::unexpected(parse_invalid("unsafe partition entry name"));
        }
        // Stored offsets count from the end of the string table: with data_start 0x200, offset
        // 0x40 and size 0x10 give 0x240 to 0x250.
        uint64_t absolute, entry_end;
        if (__builtin_add_overflow(data_start, data_offset, &absolute)) {
            return std::unexpected(parse_invalid("partition entry offset overflows"));
        }
        if (__builtin_add_overflow(absolute, size, &entry_end)) {
            return std::unexpected(parse_invalid("partition entry size overflows"));
        }
        if (entry_end > end) {
            return std::unexpected(
                parse_truncated("partition entry " + name + " extends past its container"));
        }
        // The comparison is byte for byte, so names differing only in case are distinct. Lookups
        // by name rely on there being one match.
        for (const PartitionEntry& earlier : result) {
            if (earlier.name == name) {
                return std::unexpected(parse_invalid("duplicate partition entry " + name));
            }
        }
        ranges.emplace_back(absolute, entry_end);
        result.push_back(PartitionEntry{std::move(name), absolute, size});
    }
    // Done after the loop because entries may list their data in any order.
    if (ranges_overlap(std::move(ranges))) {
        return std::unexpected(parse_invalid("partition entries overlap"));
    }
    return result;
}

}  // namespace ordwick
