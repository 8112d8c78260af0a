// Reading the QEL superblock and table of contents into a validated QelIndex.
#include "import/qel_format.h"

#include "base/checksum.h"
#include "base/utf8.h"

namespace ordwick {

namespace {

// Keeps node numbers below 0xFFFFFFFF, the value of kQelAbsentDirectory, so that each fits a
// 32-bit child slot.
constexpr uint64_t kMaxQelNodes = 4'294'967'294;

struct Superblock {
    uint16_t size = 0;
    uint16_t version = 0;
    uint64_t toc_offset = 0;
    uint64_t toc_size = 0;
    Digest toc_sha256{};
    uint64_t data_offset = 0;
    uint64_t file_length = 0;
    uint32_t package_count = 0;
    uint32_t reserved = 0;
};

// Reads fixed offsets up to byte 79 and checks nothing; the caller supplies the full 128 bytes,
// has tested the magic, and passes the result to superblock_is_valid.
Superblock decode_superblock(const uint8_t* p) {
    Superblock s;
    s.size = load_u16le(p + 4);
    s.version = load_u16le(p + 6);
    s.toc_offset = load_u64le(p + 8);
    s.toc_size = load_u64le(p + 16);
    std::copy(p + 24, p + 56, s.toc_sha256.begin());
    s.data_offset = load_u64le(p + 56);
    s.file_length = load_u64le(p + 64);
    s.package_count = load_u32le(p + 72);
    s.reserved = load_u32le(p + 76);
    return s;
}

// The TOC must begin exactly where the superblock says it ends, and the recorded file length must
// equal the real one, so a file that was cut short or had bytes appended is refused.
bool superblock_is_valid(const Superblock& s, uint64_t length) {
    if (s.size < kQelSuperblockBytes || s.toc_offset != s.size || s.version != 1 ||
        s.file_length != length || s.data_offset % 16 != 0 || s.reserved != 0)
        return false;
    // Must come before the sum below, which could wrap: offset 128 with size UINT64_MAX - 100
    // would give 27 and pass as a tiny TOC.
    if (s.toc_size > UINT64_MAX - s.toc_offset)
        return false;
    // The TOC ends at or before the data region and that region starts within the file, so the TOC
    // lies inside the file too.
    return s.data_offset <= length && s.toc_offset + s.toc_size <= s.data_offset;
}

bool all_zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// Needs a full 64-byte record. The kind and the directory numbers are copied as they stand,
// without a check here; `position` becomes the package's index, by which other code refers to it.
Result<QelPackage> decode_package(const uint8_t* p, uint64_t position) {
    if (load_u16le(p + 26) != 0 || load_u32le(p + 28) != 0 || !all_zero(p + 44, 20))
        return std::unexpected(qel_error("package reserved fields are not zero"));
    QelPackage package;
    package.title_id = load_u64le(p);
    package.root = load_u32le(p + 8);
    package.exefs = load_u32le(p + 12);
    package.romfs = load_u32le(p + 16);
    package.version = load_u32le(p + 20);
    package.kind = p[24];
    package.flags = p[25];
    package.meta_offset = load_u64le(p + 32);
    package.meta_size = load_u32le(p + 40);
    package.index = position;
    return package;
}

// The child range is only copied here; it can be checked only against the whole table, which
// read_qel_index does at its end.
Result<QelDirectory> decode_directory(const uint8_t* p, ByteSpan pool) {
    if (load_u64le(p + 16) != 0)
        return std::unexpected(qel_error("directory reserved field is not zero"));
    QelDirectory directory;
    directory.name = OW_TRY(qel_entry_name(pool, load_u32le(p), load_u32le(p + 4), true));
    directory.first_child = load_u32le(p + 8);
    directory.child_count = load_u32le(p + 12);
    return directory;
}

WriterError unsupported_codec() {
    return unsupported_import_profile("QEL codec other than raw/zstd");
}

// The extent rules of one file record against the data region and the limits.
Status check_file_extent(const QelFile& file, uint64_t data_region, uint64_t length,
                         const ImportLimits& limits) {
    // Worked out first so that an unknown codec is reported as unsupported even when the extent is
    // wrong as well.
    const bool known_codec = file.codec == 0 || file.codec == 1;
    auto invalid = [] { return std::unexpected(qel_error("file extent is invalid")); };
    // With nothing stored the data offset is meaningless and isn't checked, but the entry must
    // then decode to nothing.
    if (file.stored_size == 0) {
        if (!known_codec)
            return std::unexpected(unsupported_codec());
        if (file.decoded_size != 0)
            return invalid();
        return {};
    }
    if (file.data_offset < data_region || file.data_offset % 16 != 0) {
        if (!known_codec)
            return std::unexpected(unsupported_codec());
        return invalid();
    }
    if (file.codec == 0) {
        if (file.stored_size != file.decoded_size)
            return invalid();
    } else if (file.codec == 1) {
        // Stored bytes that decode to nothing are refused, which matches decode_qel_stored: it
        // skips the decoder when the decoded size is 0.
        if (file.decoded_size == 0)
            return invalid();
    } else {
        return std::unexpected(unsupported_codec());
    }
    // The first half keeps the sum in the second from wrapping.
    if (file.stored_size > UINT64_MAX - file.data_offset ||
        file.data_offset + file.stored_size > length)
        return invalid();
    // The limit applies to the decoded size, so a small compressed entry can't declare a huge
    // expansion.
    if (file.decoded_size > limits.max_file_bytes)
        return invalid();
    return {};
}

// Needs a full 80-byte record. Sizes, offset and codec are taken over unchecked, so
// check_file_extent has to follow before the record is used.
Result<QelFile> decode_file(const uint8_t* p, ByteSpan pool) {
    if (!all_zero(p + 65, 15))
        return std::unexpected(qel_error("file reserved fields are not zero"));
    QelFile file;
    file.name = OW_TRY(qel_entry_name(pool, load_u32le(p), load_u32le(p + 4), false));
    file.decoded_size = load_u64le(p + 8);
    file.data_offset = load_u64le(p + 16);
    file.stored_size = load_u64le(p + 24);
    std::copy(p + 32, p + 64, file.content_sha256.begin());
    file.codec = p[64];
    return file;
}

}  // namespace

WriterError qel_error(std::string_view reason) {
    return invalid_input_error("QEL: " + std::string(reason));
}

// decode_package accepts any kind byte, so values above 2 do reach the default case.
const char* package_kind_name(uint8_t kind) {
    switch (kind) {
        case 0:
            return "base";
        case 1:
            return "update";
        case 2:
            return "addon";
        default:
            return "unknown";
    }
}

Result<std::string> qel_entry_name(ByteSpan pool, uint32_t offset, uint32_t length,
                                   bool is_directory) {
    // Widened to 64 bits because offset 0xFFFFFFFF plus length 1 would wrap to 0 in 32 bits and
    // pass.
    if (uint64_t{offset} + length > pool.size())
        return std::unexpected(qel_error("name outside the string pool"));
    std::string name(reinterpret_cast<const char*>(pool.data()) + offset, length);
    if (!is_valid_utf8(name))
        return std::unexpected(qel_error("name is not UTF-8"));
    // Directory names need only be UTF-8 at this point; the single-component rule below is for
    // files.
    if (is_directory)
        return name;
    // The explicit length 3 keeps the NUL in the search set, which a plain literal would lose. The
    // name was built with its length as well, so an embedded NUL is still there to be found.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::unexpected(qel_error("invalid entry name"));
    return name;
}

// Each step relies on the one before: superblock, TOC digest, TOC header, region bounds, records,
// child slots. No TOC field is interpreted before the digest matches, and no record is read before
// the bounds hold.
Result<QelIndex> read_qel_index(SourceReader& file, const ImportLimits& limits) {
    const uint64_t length = OW_TRY(qel_io(file.size()));

    uint8_t head[kQelSuperblockBytes];
    OW_TRY(qel_io(file.seek_set(0)));
    if (!read_exact(file, MutableByteSpan(head, sizeof head)))
        return std::unexpected(qel_error("file is shorter than its superblock"));
    // A wrong magic counts as an unsupported format, not as a damaged QEL file, so it is tested
    // ahead of the other fields.
    if (head[0] != 'Q' || head[1] != 'E' || head[2] != 'L' || head[3] != 0x01)
        return std::unexpected(unsupported_import_profile("not a QEL v1 file"));
    const Superblock sb = decode_superblock(head);
    if (!superblock_is_valid(sb, length))
        return std::unexpected(qel_error("superblock is invalid or unsupported"));
    // The lower bound makes the 48 header bytes readable; the upper bound caps the allocation that
    // follows, before any of it is made.
    if (sb.toc_size < kQelTocHeaderBytes || sb.toc_size > limits.inventory_bytes / 2)
        return std::unexpected(resource_limit_error("QEL TOC exceeds the inventory budget"));

    Bytes toc(sb.toc_size);
    OW_TRY(qel_io(file.seek_set(sb.toc_offset)));
    OW_TRY(qel_io(read_exact(file, toc)));
    if (sha256(toc) != sb.toc_sha256)
        return std::unexpected(qel_error("TOC SHA-256 mismatch"));

    const uint8_t* t = toc.data();
    if (t[0] != 'T' || t[1] != 'O' || t[2] != 'C' || t[3] != 0x01 || load_u64le(t + 40) != 0)
        return std::unexpected(qel_error("TOC header is invalid"));
    const uint32_t package_count = load_u32le(t + 4);
    const uint64_t directory_count = load_u64le(t + 8);
    const uint64_t file_count = load_u64le(t + 16);
    const uint64_t pool_offset = load_u64le(t + 24);
    const uint64_t pool_size = load_u64le(t + 32);
    if (package_count == 0 || package_count != sb.package_count)
        return std::unexpected(qel_error("package count disagrees with the superblock"));
    // A saturating sum sends absurd counts over the limit instead of letting them wrap to a small
    // number.
    const uint64_t nodes = saturating_add(directory_count, file_count);
    if (nodes > kMaxQelNodes || nodes > limits.max_nodes)
        return std::unexpected(resource_limit_error("QEL node budget"));
    // The node counts are bounded above, so the end of the file records cannot
    // overflow; the pool end is checked because both of its terms are free.
    const uint64_t records_end = kQelTocHeaderBytes + kQelPackageRecordBytes * package_count +
                                 kQelDirectoryRecordBytes * directory_count +
                                 kQelFileRecordBytes * file_count;
    // The child slots fill the gap between the records and the pool, so the pool may not start
    // before records_end; otherwise the subtraction that yields slot_count would underflow. All
    // record sizes are multiples of 4, so an aligned pool leaves a whole number of slots.
    if (pool_offset % 4 != 0 || pool_offset < records_end || pool_size > UINT64_MAX - pool_offset ||
        pool_offset + pool_size > sb.toc_size)
        return std::unexpected(qel_error("TOC regions are out of bounds"));
    // A view into `toc`, valid only during this call; qel_entry_name copies each name out of it.
    const ByteSpan pool(t + pool_offset, pool_size);

    QelIndex index;
    index.file_length = length;
    // Runs on through all three record arrays, which lie back to back, so the loops must stay in
    // this order.
    uint64_t at = kQelTocHeaderBytes;
    index.packages.reserve(package_count);
    for (uint64_t i = 0; i < package_count; ++i, at += kQelPackageRecordBytes)
        index.packages.push_back(OW_TRY(decode_package(t + at, i)));
    index.directories.reserve(directory_count);
    for (uint64_t i = 0; i < directory_count; ++i, at += kQelDirectoryRecordBytes)
        index.directories.push_back(OW_TRY(decode_directory(t + at, pool)));
    index.files.reserve(file_count);
    for (uint64_t i = 0; i < file_count; ++i, at += kQelFileRecordBytes) {
        QelFile record = OW_TRY(decode_file(t + at, pool));
        OW_TRY(check_file_extent(record, sb.data_offset, length, limits));
        index.files.push_back(std::move(record));
    }
    // With records ending at 400 and the pool at 420 there are 5 slots.
    const uint64_t slot_count = (pool_offset - records_end) / 4;
    index.child_slots.resize(slot_count);
    for (uint64_t i = 0; i < slot_count; ++i)
        index.child_slots[i] = load_u32le(t + records_end + 4 * i);

    // The repair must precede the validation, which would otherwise judge the counts still written
    // as 0.
    OW_TRY(repair_romfs_child_counts(index));
    OW_TRY(validate_child_table(index));
    return index;
}

}  // namespace ordwick
