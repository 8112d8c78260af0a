// Builders of valid decrypted console packages and their parts (PFS0/HFS0, NCA
// with both hash trees, RomFS, CNMT, NACP, NSO, NPDM, DNSP, DXCI), each with the
// switches for the faults that the parsers must refuse.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "native/content_types.h"
#include "native/nca_header.h"

namespace ordwick::fixture {

using ContentId = std::array<uint8_t, 16>;

struct NamedFile {
    std::string name{};
    Bytes data{};
};

// Deterministic filler bytes: `size` bytes derived from `seed`.
Bytes pattern_bytes(size_t size, uint32_t seed);
// `bytes` placed after `before` and followed by `after` bytes of `fill`.
Bytes surround(ByteSpan bytes, size_t before, size_t after, uint8_t fill = 0);

// ---- PFS0 / HFS0 -------------------------------------------------------------

enum class PartitionFault : uint8_t {
    None,
    WrongMagic,          // the other format's magic
    DuplicateName,       // the second entry carries the first entry's name
    OverlappingEntries,  // the second entry's data starts inside the first's
    UnsafeName,          // the first entry is named ".."
};

struct PartitionOptions {
    bool hfs0 = false;
    // The string table is zero-padded so that the data region starts at a
    // multiple of this (0 or 1: no padding).
    uint32_t data_alignment = 0x20;
    PartitionFault fault = PartitionFault::None;
};

// Entries in the given order, data packed in the same order.
Bytes build_partition(const std::vector<NamedFile>& files, const PartitionOptions& options = {});
// The byte offset of entry i's record and of the data region, for patching.
uint64_t partition_entry_offset(uint64_t i, bool hfs0);
uint64_t partition_data_offset(ByteSpan image, bool hfs0);

// A DNSP: one PFS0 covering the whole file.
Bytes build_dnsp(const std::vector<NamedFile>& files);

struct GamecardPartition {
    std::string name{};  // "secure", "normal", "logo", "update"
    std::vector<NamedFile> files{};
};
// A DXCI: "DXCI" at 0x100, the root HFS0 offset at 0x130, the root HFS0 (one
// entry per partition, each an HFS0) from there to the end of the file.
Bytes build_dxci(const std::vector<GamecardPartition>& partitions, uint64_t root_offset = 0xF000);

// ---- hash trees --------------------------------------------------------------

// A section's hash data block (0xF8 bytes, at 0x08 of its FS header) and its
// bytes from the section start, padded to 0x200.
struct HashedSection {
    NcaHashData hash_data{};
    Bytes body{};
    uint64_t data_offset = 0;  // the data region or data level, relative to the section
    uint64_t data_size = 0;
    uint64_t table_offset = 0;  // the hash table, or the IVFC level above the data
};

enum class HashFault : uint8_t {
    None,
    FlipData,    // first byte of the data
    FlipTable,   // first byte of the hash table (IVFC: the level above the data, or
                 // the master hash when there is none)
    FlipMaster,  // first byte of the master hash
};

// HierarchicalSha256: the hash table at 0 (32 bytes per block, padded to 0x200),
// the data at the table size rounded up to the block size.
HashedSection build_sha256_section(ByteSpan data, uint32_t block_size = 0x1000);
// IVFC: levels 0 .. L-2, each at a multiple of 0x200, the data level last; every
// level uses 2^block_log2-byte blocks. layers 0 picks the smallest L whose level 0
// is one block.
HashedSection build_ivfc_section(ByteSpan data, uint32_t block_log2 = 14, uint32_t layers = 0);
void apply_hash_fault(HashedSection& section, HashFault fault, bool ivfc);

// ---- RomFS -------------------------------------------------------------------

struct RomfsFile {
    std::string path{};  // "/"-separated below the root; directories are made as needed
    Bytes data{};
};
// Header 0x50, empty hash tables, the directory table (root at 0), the file
// table (files of a directory chained through their siblings), file data at
// 16-byte boundaries.
Bytes build_romfs(const std::vector<RomfsFile>& files);

// ---- NCA ---------------------------------------------------------------------

struct NcaSectionSpec {
    uint8_t fs_type = kFsTypePartitionFs;
    uint8_t hash_type = kHashTypeHierarchicalSha256;
    HashedSection hashed{};
    HashFault fault = HashFault::None;
    uint16_t version = 2;
    uint8_t encryption_type = 1;
    uint8_t metadata_hash_type = 0;
    bool bktr = false;         // "BKTR" in the patch info
    bool dspf = false;         // "DSPF" at 0x1D0
    bool sparse_info = false;  // a non-zero byte in the sparse info
    std::optional<NcaCompressionInfo> compression_info{};
    std::optional<NcaPatchInfo> patch_info{};  // written whole at 0x100 (after "BKTR")
    bool wrong_header_hash = false;  // the digest in the NCA header does not match
};

NcaSectionSpec partition_fs_section(ByteSpan pfs0_image, uint32_t block_size = 0x1000);
NcaSectionSpec romfs_section(ByteSpan romfs_image, uint32_t block_log2 = 14, uint32_t layers = 0);

struct NcaSpec {
    NcaContentType content_type = NcaContentType::Program;
    uint64_t program_id = 0;
    std::string marker = "DNCA";  // "NCA3", "NCA1", ... for the refusals
    uint8_t distribution_type = 0;
    uint8_t key_generation = 0;      // written at 0x220
    uint8_t key_generation_old = 0;  // written at 0x206
    uint32_t content_index = 0;
    uint32_t sdk_addon_version = 0;
    std::array<uint8_t, 16> rights_id{};
    std::vector<NcaSectionSpec> sections{};   // slots 0, 1, ...; consecutive from 0xC00
    std::optional<uint64_t> declared_size{};  // content size at 0x208 (default: the real size)
    bool ncz_marker = false;  // "NCZSECTN" at 0x4000 (a shorter unit grows to 0x4200)
};

Bytes build_nca(const NcaSpec& spec);
// Offset of section i's first byte when built by build_nca (sections in order).
uint64_t nca_section_start(const NcaSpec& spec, size_t i);

// ---- CNMT and NACP -----------------------------------------------------------

inline constexpr uint8_t kMetaApplication = 0x80;
inline constexpr uint8_t kMetaPatch = 0x81;
inline constexpr uint8_t kMetaAddOnContent = 0x82;
inline constexpr uint8_t kMetaDelta = 0x83;

struct CnmtRecord {
    Digest hash{};
    ContentId content_id{};
    uint64_t size = 0;  // 40 bits are written
    uint8_t type = 1;   // ContentType byte
    uint8_t id_offset = 0;
};

struct CnmtSpec {
    uint64_t title_id = 0;
    uint32_t version = 0;
    uint8_t meta_type = kMetaApplication;
    uint8_t platform = 0;
    // Application: the patch ID; Patch and AddOnContent: the application ID.
    uint64_t extended_id = 0;
    uint32_t required_system_version = 0;
    uint32_t required_application_version = 0;
    std::optional<uint16_t> extended_size{};  // default 0x10, Patch 0x18, others 0
    std::vector<CnmtRecord> records{};
    uint16_t meta_records = 0;
    bool trailing_digest = true;  // 32 bytes after the records, as real files end
};
Bytes build_cnmt(const CnmtSpec& spec);

struct NacpSpec {
    // Raw bytes per language (nacp_languages order); a text at least as long as
    // its field fills the field without a terminator.
    std::array<std::string, 16> names{};
    std::array<std::string, 16> publishers{};
    std::string display_version = "1.0.0";
    uint8_t titles_data_format = 0;
};
Bytes build_nacp(const NacpSpec& spec);

// ---- NSO and NPDM ------------------------------------------------------------

// An LZ4 block of literals only; the NCA decoder takes such a block of at most
// 65,536 bytes, the NSO decoder of any size.
Bytes lz4_literal_block(ByteSpan data);

struct NsoSpec {
    Digest build_id = nonzero_build_id();
    Bytes text = pattern_bytes(0x300, 1);
    Bytes rodata = pattern_bytes(0x180, 2);
    Bytes data = pattern_bytes(0x80, 3);
    uint32_t bss_size = 0x1000;
    std::string module_name = "main";
    std::array<bool, 3> compressed = {true, true, true};
    std::array<bool, 3> check_hash = {true, true, true};
    // Flag 0x80: each compressed segment is stored as "ZBIC" followed by its
    // bytes, not LZ4-compressed.
    bool zbic = false;
    // Stored bytes written for a segment instead of its encoding (the header still
    // gives the raw segment's size and digest), e.g. a hand-made LZ4 stream.
    std::array<std::optional<Bytes>, 3> stored{};

    static Digest nonzero_build_id();
};
Bytes build_nso(const NsoSpec& spec);

struct NpdmSpec {
    uint64_t program_id = 0x0100000000010000;
    NpdmProfile profile = NpdmProfile::MetaAcid2048V1;
    std::string name = "Application";  // 16 bytes at 0x20, zero-padded
    uint8_t flags = 0x01;
    uint8_t main_thread_priority = 44;
    uint32_t main_thread_stack_size = 0x100000;
    uint32_t remote_memory_size = 0;
    std::optional<uint64_t> acid_program_id_min{};  // default: the Program ID
    std::optional<uint64_t> acid_program_id_max{};
};
Bytes build_npdm(const NpdmSpec& spec);

// ---- content sets ------------------------------------------------------------

struct ProgramContent {
    NsoSpec main{};
    bool with_main = true;    // an ExeFS without "main" when false
    bool main_is_nso = true;  // "main" without the NSO0 magic when false
    bool with_npdm = true;
    std::vector<NamedFile> extra_exefs{};
    std::optional<std::vector<RomfsFile>> romfs{};  // a RomFS section after the ExeFS
    // A RomFS section as built (a BKTR patch section, say), in place of `romfs`.
    std::optional<NcaSectionSpec> romfs_section{};
};

struct ControlIcon {
    size_t language = 0;  // nacp_languages index
    Bytes data{};         // default PNG signature bytes when empty
};

struct ControlContent {
    NacpSpec nacp{};
    std::vector<ControlIcon> icons = {ControlIcon{}};
    std::vector<RomfsFile> extra_files{};
    std::optional<size_t> nacp_size{};  // control.nacp cut or grown to this size
};

struct ContentFaults {
    bool uppercase_unit_names = false;  // unit names in uppercase hexadecimal
    bool two_cnmt_files = false;        // the Meta NCA's PFS0 holds a second ".cnmt"
    bool record_size_mismatch = false;  // the Program record lists 0x200 bytes more
    bool record_type_mismatch = false;  // the Control record says HtmlDocument
    bool duplicate_icon_language = false;
    bool ncz_program = false;        // "NCZSECTN" at 0x4000 of the Program unit
    bool sparse_dspf = false;        // the ExeFS section carries "DSPF"
    bool sparse_fake_table = false;  // executable section without PFS0 plus a RomFS that
                                     // declares a BKTR table that is not there (sparse base;
                                     // combine with record_size_mismatch)
    HashFault meta_hash = HashFault::None;
    HashFault program_hash = HashFault::None;
    HashFault control_hash = HashFault::None;
    std::string program_marker = "DNCA";
    uint8_t program_encryption = 1;
};

struct TitleSpec {
    uint64_t title_id = 0x0100000000010000;  // the CNMT title
    uint8_t meta_type = kMetaApplication;
    uint32_t version = 0;
    uint8_t platform = 0;
    uint64_t extended_id = 0;  // Application: patch ID; Patch, AddOnContent: application ID
    uint32_t required_system_version = 0;
    uint32_t required_application_version = 0;
    uint64_t program_id = 0x0100000000010000;  // Program and Control NCAs
    std::optional<ProgramContent> program{};
    std::optional<ControlContent> control{};
    std::optional<std::vector<RomfsFile>> data{};    // a Data NCA (DLC content)
    std::optional<std::vector<RomfsFile>> manual{};  // a Manual NCA (LegalInformation record)
    ContentFaults faults{};
};

// A base application: Program, Control, Meta (patch ID = title + 0x800).
TitleSpec base_title(uint64_t title_id = 0x0100000000010000);
// Its update: title + 0x800, Patch of `title_id`, the same Program ID.
TitleSpec update_title(uint64_t title_id = 0x0100000000010000, uint32_t version = 65536);
// A DLC: title + 0x1000 + index, AddOnContent of `title_id`, one Data NCA.
TitleSpec dlc_title(uint64_t title_id = 0x0100000000010000, uint32_t index = 1);

struct ContentUnit {
    std::string name{};  // hex(content ID) + ".nca" (Meta: ".cnmt.nca")
    Bytes data{};
    ContentId content_id{};
    NcaContentType type = NcaContentType::Program;
};

struct ContentSet {
    std::vector<ContentUnit> units{};  // Program, Control, Data, Manual, then Meta
    CnmtSpec cnmt{};                   // as written into the Meta NCA
    Bytes cnmt_bytes{};
    std::string cnmt_name{};  // the ".cnmt" entry inside the Meta NCA

    std::vector<NamedFile> files() const;
    const ContentUnit* find(NcaContentType type) const;
};

// Content ID of a unit: the first 16 bytes of its SHA-256.
ContentId content_id_of(ByteSpan nca);
std::string unit_name(const ContentId& id, bool meta, bool uppercase = false);

ContentSet build_content_set(const TitleSpec& spec);

}  // namespace ordwick::fixture
