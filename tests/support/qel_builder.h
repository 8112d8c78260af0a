// Fixture builder of QEL version 1 packages: raw records that tests may set to
// any value, a layout of packages from file lists, meta block records, encoding.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "import/qel_format.h"

namespace ordwick::fixture {

inline constexpr uint32_t kNoQelDirectory = 0xFFFFFFFF;

// ---- raw records, written exactly as they stand --------------------------------

struct QelRawPackage {
    uint64_t title_id = 0;
    uint32_t root = 0;
    uint32_t exefs = kNoQelDirectory;
    uint32_t romfs = kNoQelDirectory;
    uint32_t version = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;
    uint16_t reserved16 = 0;
    uint32_t reserved32 = 0;
    uint64_t meta_offset = 0;
    uint32_t meta_size = 0;
    std::array<uint8_t, 20> reserved_tail{};
};

struct QelRawDirectory {
    uint32_t name_offset = 0;
    uint32_t name_length = 0;
    uint32_t first_child = 0;
    uint32_t child_count = 0;
    uint64_t reserved = 0;
};

struct QelRawFile {
    uint32_t name_offset = 0;
    uint32_t name_length = 0;
    uint64_t decoded_size = 0;
    uint64_t data_offset = 0;
    uint64_t stored_size = 0;
    Digest content_sha256{};
    uint8_t codec = 0;
    std::array<uint8_t, 15> reserved{};
};

struct QelRawImage {
    // Superblock.
    std::array<uint8_t, 4> magic = {'Q', 'E', 'L', 0x01};
    uint16_t superblock_size = 128;
    uint16_t version = 1;
    uint64_t toc_offset = 128;
    uint64_t toc_size = 0;
    Digest toc_sha256{};
    uint64_t data_offset = 0;
    uint64_t file_length = 0;
    uint32_t package_count = 0;
    uint32_t reserved = 0;
    // TOC header.
    std::array<uint8_t, 4> toc_magic = {'T', 'O', 'C', 0x01};
    uint32_t toc_package_count = 0;
    uint64_t directory_count = 0;
    uint64_t file_count = 0;
    uint64_t pool_offset = 0;
    uint64_t pool_size = 0;
    uint64_t toc_reserved = 0;
    // TOC records: packages, directories and files from offset 48, the child
    // slots behind them, the pool at `pool_offset` (zero bytes fill any hole).
    std::vector<QelRawPackage> packages;
    std::vector<QelRawDirectory> directories;
    std::vector<QelRawFile> files;
    std::vector<uint32_t> child_slots;
    Bytes pool;
    // Everything from `data_offset` to the end of the file.
    Bytes data;
    // Not written: per package, the directory index of every path the layout made.
    std::vector<std::map<std::string, uint32_t>> directory_paths;

    // Appends `name` to the pool; its (offset, length).
    std::pair<uint32_t, uint32_t> add_name(std::string_view name);
};

// The TOC bytes of the image's records.
Bytes encode_qel_toc(const QelRawImage& image);
// The whole file: superblock, TOC at `toc_offset`, data at `data_offset`.
Bytes encode_qel(const QelRawImage& image);
// Recomputes the TOC size and SHA-256 and the file length from the records;
// moves the data region back when the TOC has grown into it.
void seal_qel(QelRawImage& image);

// Moves the data region to `data_offset`, shifting every stored extent and meta
// block with it, and seals the image.
void move_qel_data(QelRawImage& image, uint64_t data_offset);

// ---- packages laid out from file lists ------------------------------------------

struct QelEntrySpec {
    std::string path;  // from the package root: "exefs/main.npdm", "romfs/a/b", "control.nacp"
    Bytes content;
    uint8_t codec = 0;               // 0 raw, 1 Zstandard
    std::optional<Bytes> stored{};   // bytes stored in place of the encoded content
    std::optional<Digest> sha256{};  // recorded digest in place of the content's
};

struct QelPackageSpec {
    uint64_t title_id = 0x0100000000010000;
    uint32_t version = 0;
    uint8_t kind = 0;  // 0 base, 1 update, 2 add-on
    uint8_t flags = 0;
    std::vector<QelEntrySpec> files;
    std::vector<std::string> directories;  // further (possibly empty) directories
    Bytes meta;                            // the meta block; empty for none
    // List the "exefs" and "romfs" directories among the root's children.
    bool list_content_under_root = true;
};

// Directories get indices package by package (the root first, then in the
// order their paths appear); each directory's children take consecutive slots,
// directories in index order, so the ranges tile the table. Stored contents and
// meta blocks follow the TOC at 16-byte boundaries. The image is sealed.
QelRawImage build_qel_image(const std::vector<QelPackageSpec>& packages);
Bytes build_qel(const std::vector<QelPackageSpec>& packages);

// The directory index of `path` ("" for the root) of package `package` in an
// image made by build_qel_image; throws when there is none.
uint32_t qel_directory_index(const QelRawImage& image, size_t package, const std::string& path);

// ---- meta blocks -------------------------------------------------------------------

// u16 type, two zero bytes, u32 length, the data.
Bytes qel_meta_record(uint16_t type, ByteSpan data);
// u8 tag length, tag, u32 value length, value; per entry.
Bytes qel_localized(const std::vector<std::pair<std::string, Bytes>>& entries);
Bytes qel_text(std::string_view text);

// Reads the index of `bytes` registered as a virtual source for the call.
Result<QelIndex> read_qel_bytes(const Bytes& bytes, const ImportLimits& limits = {});

// One Zstandard frame of `data` (level 3).
Bytes zstd_frame(ByteSpan data);

}  // namespace ordwick::fixture
