// Serialization of the Manifest section from the tables of one write.
#include "archive/manifest.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "archive/string_pool.h"

namespace ordwick {

namespace {

// An entry whose name is already in the pool. The name is kept as a pool offset because the pool's
// place in the section is not known until all names are in.
struct EntryRef {
    StringRef name;
    uint32_t target;
    EntryKind kind;
};

// Offsets of the section's parts, counted from its first byte.
struct ManifestPlacement {
    uint64_t file_table = 0;
    uint64_t entry_table = 0;
    uint64_t reference_table = 0;
    uint64_t path_pool = 0;
    uint64_t section_size = 0;
};

// `end` is the first free byte, moved past the table on success. With end 100, three records of 4
// bytes and alignment 8, the table starts at 104 and end becomes 116. An empty table returns 0 and
// leaves end alone, so it adds no padding.
Result<uint64_t> place_table(uint64_t& end, uint64_t count, uint64_t record_size,
                             uint64_t alignment, const char* overflow) {
    if (count == 0)
        return 0;
    uint64_t start = OW_TRY(checked_align_up(end, alignment, overflow));
    uint64_t bytes = OW_TRY(checked_mul(count, record_size, overflow));
    end = OW_TRY(checked_add(start, bytes, overflow));
    return start;
}

// The calls follow the order of the parts in the section, as each one starts from the end left by
// the one before.
Result<ManifestPlacement> place_manifest(uint64_t directories, uint64_t files, uint64_t entries,
                                         uint64_t references, uint64_t pool_size) {
    ManifestPlacement place;
    uint64_t end = kManifestHeaderSize;
    // The returned start is dropped: with alignment 1 the directory table begins right at
    // kManifestHeaderSize, which serialize_manifest writes as its offset.
    OW_TRY(place_table(end, directories, kManifestDirectoryRecordSize, 1,
                       "Manifest directory table overflow"));
    place.file_table =
        OW_TRY(place_table(end, files, kManifestFileRecordSize, 8, "Manifest file table overflow"));
    place.entry_table = OW_TRY(
        place_table(end, entries, kManifestEntryRecordSize, 8, "Manifest entry table overflow"));
    place.reference_table =
        OW_TRY(place_table(end, references, 4, 4, "Manifest reference table overflow"));
    // Aligned even when the pool is empty, so the section size can include a few bytes of padding.
    place.path_pool = OW_TRY(checked_align_up(end, 8, "Manifest path pool overflow"));
    place.section_size =
        OW_TRY(checked_add(place.path_pool, pool_size, "Manifest path pool overflow"));
    return place;
}

Status reserve_pool(StringPool& pool, uint64_t bytes) {
    try {
        pool.bytes.reserve(bytes);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Catalog string pool");
    }
    return {};
}

}  // namespace

Result<Bytes> serialize_manifest(const std::vector<std::vector<ManifestEntry>>& directories,
                                 const std::vector<FileRecord>& files,
                                 const std::vector<uint32_t>& block_references,
                                 const WriterOptions& options, WriterMemory& memory) {
    if (directories.empty()) {
        return fail(WriterErrorKind::InvalidInput, "Manifest requires at least one root directory");
    }
    // Refusing oversized tables first keeps the 32-bit casts of the counts in the header from
    // cutting off high bits.
    if (directories.size() > kMaxManifestDirectories || files.size() > kMaxManifestFiles ||
        block_references.size() > UINT32_MAX) {
        return fail(WriterErrorKind::ResourceLimit, "Manifest table count exceeds TQ 0.1 limit");
    }
    uint64_t entry_count = 0;
    uint64_t name_bytes = 0;
    for (const auto& list : directories) {
        entry_count += list.size();
        for (const ManifestEntry& entry : list)
            name_bytes += entry.name.size();
    }
    // Summed in 64 bits and checked before the reserve below, so an excessive count is refused
    // without allocating for it.
    if (entry_count > kMaxManifestEntries) {
        return fail(WriterErrorKind::ResourceLimit, "Manifest Entry count exceeds TQ 0.1 limit");
    }

    // Room for every name up front (the pool never holds more than 16 MiB), so
    // that interning appends without moving the pool again and again.
    StringPool pool;
    OW_TRY(reserve_pool(pool, std::min(name_bytes, kMaxStringPoolBytes)));
    std::vector<EntryRef> entries;
    try {
        entries.reserve(entry_count);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Manifest entry references");
    }
    // Flattens the lists in directory order, the order that the directory records' ranges assume.
    // It has to finish before place_manifest runs, which needs the pool's final size.
    for (const auto& list : directories) {
        for (const ManifestEntry& entry : list) {
            StringRef name = OW_TRY(intern_catalog_string(pool, entry.name, memory));
            entries.push_back(EntryRef{name, entry.target, entry.kind});
        }
    }

    ManifestPlacement place = OW_TRY(place_manifest(directories.size(), files.size(), entry_count,
                                                    block_references.size(), pool.bytes.size()));
    // A section of exactly 4 GiB still passes the first test.
    if (place.section_size > (uint64_t{1} << 32) || place.section_size > options.memory_limit) {
        return fail(WriterErrorKind::ResourceLimit,
                    "Manifest exceeds the supported section or memory budget");
    }
    // Charged before the buffer is allocated, so a refused charge takes no memory.
    OW_TRY(charge_writer_memory(memory, place.section_size, "serialized Manifest section"));
    Bytes out;
    try {
        // The zero fill supplies the alignment gaps and the record bytes that no store below
        // touches, so equal input gives equal bytes.
        out.assign(place.section_size, 0);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, "unable to reserve Manifest section");
    }
    uint8_t* p = out.data();

    std::memcpy(p, "TQMF", 4);
    store_u16le(p + 4, 1);
    store_u16le(p + 6, kManifestHeaderSize);
    store_u64le(p + 8, place.section_size);
    store_u32le(p + 16, static_cast<uint32_t>(directories.size()));
    store_u32le(p + 20, static_cast<uint32_t>(files.size()));
    store_u32le(p + 24, static_cast<uint32_t>(entry_count));
    store_u32le(p + 28, static_cast<uint32_t>(block_references.size()));
    store_u64le(p + 32, kManifestHeaderSize);
    // Offsets count from the start of the section; 0 stands for an empty table, as no real table
    // can start inside the header.
    store_u64le(p + 40, place.file_table);
    store_u64le(p + 48, place.entry_table);
    store_u64le(p + 56, place.reference_table);
    store_u64le(p + 64, place.path_pool);
    store_u64le(p + 72, pool.bytes.size());

    uint32_t first_entry = 0;
    uint8_t* record = p + kManifestHeaderSize;
    // Each record is (first entry, count) into the flat entry table: lists of 2 and 3 entries give
    // (0, 2) and (2, 3). An empty list still gets a record, with count 0.
    for (const auto& list : directories) {
        store_u32le(record, first_entry);
        store_u32le(record + 4, static_cast<uint32_t>(list.size()));
        if (__builtin_add_overflow(first_entry, static_cast<uint32_t>(list.size()), &first_entry)) {
            return fail(WriterErrorKind::ResourceLimit, "Manifest entry cursor overflow");
        }
        record += kManifestDirectoryRecordSize;
    }

    // With no files the offset is 0 and this points at the header, but the loop then does not run
    // and nothing is overwritten. The same holds for the entry and reference tables.
    record = p + place.file_table;
    for (const FileRecord& file : files) {
        store_u64le(record, file.logical_size);
        store_u32le(record + 8, file.first_reference);
        store_u32le(record + 12, file.reference_count);
        // Stores the chunk size as its power of two: 65536 becomes 16 and 262144 becomes 18. Only
        // a power of two can be restored from this, so chunk_size must be one.
        record[16] = static_cast<uint8_t>(std::countr_zero(file.chunk_size));
        std::memcpy(record + 20, file.digest.data(), file.digest.size());
        record += kManifestFileRecordSize;
    }

    record = p + place.entry_table;
    for (const EntryRef& entry : entries) {
        // Turns the pool offset into one from the start of the section: with the pool at 200, a
        // name at 12 is written as 212.
        uint64_t name_offset = OW_TRY(
            checked_add(place.path_pool, entry.name.offset, "Manifest name offset overflow"));
        store_u64le(record, name_offset);
        store_u32le(record + 8, entry.name.length);
        store_u32le(record + 12, entry.target);
        record[16] = static_cast<uint8_t>(entry.kind);
        record += kManifestEntryRecordSize;
    }

    record = p + place.reference_table;
    for (uint32_t block : block_references) {
        store_u32le(record, block);
        record += 4;
    }
    // An empty pool may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!pool.bytes.empty())
        std::memcpy(p + place.path_pool, pool.bytes.data(), pool.bytes.size());
    return out;
}

}  // namespace ordwick
