// One table of the faults every console parser refuses, with the kind and the
// message of each refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "native/content_meta.h"
#include "native/lz4_block.h"
#include "native/nca_compression.h"
#include "native/partition_table.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::Refusal;
using test::refusal;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

InventoryLimits limits() {
    return default_inventory_limits(true);
}

// By default the parser's bound is the end of the bytes. A case passes its own end to cut or
// overrun a 16-byte header: 15 truncates it and 17 lies past the source.
Refusal partition(Bytes bytes, bool hfs0 = false, std::optional<uint64_t> end = std::nullopt) {
    // The length is taken first because the bytes are moved into the window on the next line.
    uint64_t size = bytes.size();
    SourceWindow window = memory_window(std::move(bytes));
    return refusal(parse_partition_table(window, 0, end.value_or(size), hfs0, limits()));
}

// Builds only the 16 header bytes and no tables. Counts and sizes above the limits can then be
// claimed cheaply, and getting the limit error shows that this check precedes the reading of the
// tables.
Bytes header_only(uint32_t count, uint32_t strings) {
    ByteWriter w;
    w.text("PFS0");
    w.u32(count);
    w.u32(strings);
    w.u32(0);
    return w.take();
}

// A PFS0 of one entry "a" of 4 bytes, without string-table padding, patched.
Bytes one_entry(const std::function<void(Bytes&)>& patch) {
    PartitionOptions options;
    // With padding, a name offset of 2 or a missing terminator could still land on zero bytes;
    // without it the string table is exactly two bytes, the letter a and a zero.
    options.data_alignment = 0;
    Bytes image = build_partition({{"a", Bytes{1, 2, 3, 4}}}, options);
    patch(image);
    return image;
}
// An entry takes 24 bytes: u64 data offset at 0, u64 size at 8, u32 name offset at 16. The cases
// below patch these fields, for example with a size of 5 over the 4 data bytes, which runs one
// byte past the container.
constexpr size_t kEntry0 = 16;         // entry 0 of a PFS0
// The name a is at this offset and its terminator one byte later, so writing x there leaves no
// zero in the table.
constexpr size_t kStrings1 = 16 + 24;  // string table of a one-entry PFS0

// The patch works on the finished bytes, so it can contradict what the builder computed. A fault
// that has to pass through the builder, such as a wrong FS version under a matching header hash,
// goes into the NcaSpec instead. The buffer length doubles as the container entry size that the
// header's own size must equal.
Refusal nca(const NcaSpec& spec, const std::function<void(Bytes&)>& patch = {}) {
    Bytes bytes = build_nca(spec);
    if (patch)
        patch(bytes);
    uint64_t size = bytes.size();
    SourceWindow window = memory_window(std::move(bytes));
    return refusal(parse_nca_header(window, 0, size));
}

// Changes a copy, so a spec shared by many cases stays valid. at(0) throws when the spec has no
// sections.
NcaSpec with_section(NcaSpec spec, const std::function<void(NcaSectionSpec&)>& change) {
    change(spec.sections.at(0));
    return spec;
}

// 0x3000 bytes fit into a single block of 2^14 (0x4000) bytes, so with the exponent 14 used below
// a data mismatch is reported for block 0.
Bytes romfs_data() {
    return pattern_bytes(0x3000, 7);
}

// Verifies every section of the unit; a header that does not parse is a test bug.
Refusal verify(const NcaSpec& spec) {
    ParsedNca parsed = test::parse_spec(spec);
    return refusal(verify_nca_sections(parsed.window, parsed.header, limits(), false, 0));
}

// The parsed unit stays alive until f returns, so f may use its header and window by reference,
// but must return a finished Refusal.
template <typename F>
Refusal on_header(const NcaSpec& spec, F f) {
    ParsedNca parsed = test::parse_spec(spec);
    return f(parsed);
}

// Level records are 24 bytes long and start at 0x10: offset, size, then the block size exponent at
// byte 16. For level 0 these are at 0x10, 0x18 and 0x20, for level 1 at 0x28, 0x30 and 0x38.
void set_ivfc_level(NcaSectionSpec& s, uint32_t t, uint64_t offset, uint64_t size) {
    store_u64le(s.hashed.hash_data.data() + 0x10 + 24 * t, offset);
    store_u64le(s.hashed.hash_data.data() + 0x18 + 24 * t, size);
}

Refusal cnmt(Bytes bytes) {
    return refusal(parse_cnmt(bytes));
}

Refusal lz4(Bytes block, uint64_t size) {
    Bytes out;
    return refusal(decode_nca_lz4_block(block, size, out));
}

Refusal compressed_read(std::vector<CompressionEntry> entries, CancelToken cancel,
                        uint64_t seek_to) {
    // The last argument, 32, is the logical length, which a seek to 33 exceeds.
    CompressedSectionReader reader(std::make_unique<MemorySeekableSource>(Bytes(64, 0)),
                                   std::move(entries), std::move(cancel), 0, 32);
    // A target of 0 skips the seek, so the refusal can then come only from the read.
    if (seek_to != 0) {
        if (auto s = reader.seek(SeekFrom::start(seek_to)); !s)
            return refusal(s.error());
    }
    uint8_t buffer[8];
    return refusal(reader.read(buffer));
}

// The run is kept as a function and not as a result: inputs are built inside the test loop, where
// the trace already names the case.
struct FaultCase {
    const char* name;
    std::function<Refusal()> run;
    Refusal expected;
};

std::vector<FaultCase> fault_cases() {
    // The lambdas outlive this function inside the returned vector, so they must capture these
    // specs by value.
    const NcaSpec program = test::program_nca_spec();
    const NcaSpec control = test::control_nca_spec(romfs_data());
    return {
        // Source windows.
        {"read range overflows",
         [] {
             // kMax plus one byte wraps to 0, so the end would look in range if the sum were not
             // checked for overflow.
             SourceWindow w = memory_window(Bytes(16));
             uint8_t b[1];
             return refusal(read_range_at(w, kMax, b));
         },
         {"Invalid", "read range overflows"}},
        {"read past the window",
         [] {
             // 0x7ff0 + 16 = 0x8000, eight bytes past the end at 0x7ff8.
             SourceWindow w = memory_window(Bytes(0x7ff8));
             uint8_t b[16];
             return refusal(read_range_at(w, 0x7ff0, b));
         },
         {"Truncated", "read of 16 bytes at 0x7ff0 exceeds source size 0x7ff8"}},
        {"bounded read above its limit",
         [] {
             // 40960 bytes are also more than the 16-byte window holds; the limit is checked first
             // and decides the kind.
             SourceWindow w = memory_window(Bytes(16));
             return refusal(read_bounded_range(w, 0, 40960, 32768, "hash table"));
         },
         {"ResourceLimit", "hash table is 40960 bytes, above the 32768-byte limit"}},

        // Partition tables.
        {"partition past the source",
         [] { return partition(header_only(0, 0), false, 17); },
         {"Truncated", "partition extends past the source"}},
        {"partition header truncated",
         [] { return partition(header_only(0, 0), false, 15); },
         {"Truncated", "partition header is truncated"}},
        {"HFS0 read as PFS0",
         [] { return partition(build_partition({}, {.hfs0 = true}), false); },
         {"Invalid", "expected PFS0 partition magic"}},
        {"PFS0 read as HFS0",
         [] { return partition(build_partition({}), true); },
         {"Invalid", "expected HFS0 partition magic"}},
        {"4097 entries",
         [] { return partition(header_only(4097, 0)); },
         {"ResourceLimit", "partition lists 4097 entries, above the configured limit"}},
        {"string table above 1 MiB",
         [] { return partition(header_only(0, 0x100001)); },
         {"ResourceLimit", "partition string table exceeds the configured limit"}},
        {"tables truncated",
         [] { return partition(header_only(3, 0)); },
         {"Truncated", "partition tables are truncated"}},
        {"name offset out of range",
         [] { return partition(one_entry([](Bytes& b) { store_u32le(&b[kEntry0 + 16], 2); })); },
         {"Invalid", "partition entry name is out of range"}},
        {"name unterminated",
         [] { return partition(one_entry([](Bytes& b) { b[kStrings1 + 1] = 'x'; })); },
         {"Invalid", "partition entry name is unterminated"}},
        {"name not UTF-8",
         [] { return partition(one_entry([](Bytes& b) { b[kStrings1] = 0xFF; })); },
         {"Invalid", "partition entry name is not UTF-8"}},
        {"name ..",
         [] {
             return partition(
                 build_partition({{"main", Bytes(4)}}, {.fault = PartitionFault::UnsafeName}));
         },
         {"Invalid", "unsafe partition entry name"}},
        {"name with a backslash",
         [] {
             return partition(build_partition({{"a\\b", Bytes(4)}}));
         },
         {"Invalid", "unsafe partition entry name"}},
        {"name with a slash",
         [] {
             return partition(build_partition({{"a/b", Bytes(4)}}));
         },
         {"Invalid", "unsafe partition entry name"}},
        {"empty name at the last zero byte",
         [] {
             Bytes image = build_partition({{"a", Bytes(4)}});  // string table padded with zeros
             // The u32 at 8 is the string table size, so size - 1 points to the last padding zero.
             // The name there is terminated and in range but empty, and has to be caught by the
             // check for unsafe names.
             store_u32le(&image[kEntry0 + 16], load_u32le(&image[8]) - 1);
             return partition(image);
         },
         {"Invalid", "unsafe partition entry name"}},
        {"entry offset overflows",
         [] { return partition(one_entry([](Bytes& b) { store_u64le(&b[kEntry0], kMax); })); },
         {"Invalid", "partition entry offset overflows"}},
        {"entry size overflows",
         [] { return partition(one_entry([](Bytes& b) { store_u64le(&b[kEntry0 + 8], kMax); })); },
         {"Invalid", "partition entry size overflows"}},
        {"entry past its container",
         [] { return partition(one_entry([](Bytes& b) { store_u64le(&b[kEntry0 + 8], 5); })); },
         {"Truncated", "partition entry a extends past its container"}},
        {"duplicate entry",
         [] {
             return partition(build_partition({{"a", Bytes(4)}, {"b", Bytes(4)}},
                                              {.fault = PartitionFault::DuplicateName}));
         },
         {"Invalid", "duplicate partition entry a"}},
        {"overlapping entries",
         [] {
             return partition(build_partition({{"a", Bytes(4)}, {"b", Bytes(4)}},
                                              {.fault = PartitionFault::OverlappingEntries}));
         },
         {"Invalid", "partition entries overlap"}},

        // NCA headers.
        {"unit below 0xC00",
         [program] {
             // The window holds the complete NCA; only the stated unit size, 0xBFF, is one byte
             // below the header size.
             SourceWindow w = memory_window(build_nca(program));
             return refusal(parse_nca_header(w, 0, 0xBFF));
         },
         {"Truncated", "NCA is smaller than its 0xC00-byte header"}},
        {"marker NCA3",
         [program] {
             NcaSpec s = program;
             s.marker = "NCA3";
             return nca(s);
         },
         {"NotDecrypted", "plaintext NCA3 header without the DNCA decrypted-content marker"}},
        {"marker NCA1",
         [program] {
             NcaSpec s = program;
             s.marker = "NCA1";
             return nca(s);
         },
         {"NotDecrypted", "NCA header is encrypted or unrecognized"}},
        {"content type 6",
         [program] { return nca(program, [](Bytes& b) { b[0x205] = 6; }); },
         {"Invalid", "unknown NCA content type 6"}},
        {"content size differs",
         [program] { return nca(program, [](Bytes& b) { store_u64le(&b[0x208], 0x1234); }); },
         {"Invalid", "NCA header size 4660 differs from its container entry size " +
                         std::to_string(build_nca(program).size())}},
        {"section starting inside the header",
         [program] { return nca(program, [](Bytes& b) { store_u32le(&b[0x240], 5); }); },
         {"Invalid", "NCA section 0 range is invalid"}},
        {"section ending past the unit",
         [program] {
             // Section bounds are stored in units of 0x200 bytes, so size / 0x200 + 1 ends beyond
             // the unit whatever its length. The case before uses start 5, which is 0xA00 and lies
             // inside the 0xC00-byte header.
             return nca(program, [](Bytes& b) { store_u32le(&b[0x244], b.size() / 0x200 + 1); });
         },
         {"Invalid", "NCA section 0 range is invalid"}},
        {"FS header digest",
         [program] {
             return nca(
                 with_section(program, [](NcaSectionSpec& s) { s.wrong_header_hash = true; }));
         },
         {"Invalid", "NCA section 0 header hash does not match"}},
        {"FS version 3",
         [program] { return nca(with_section(program, [](NcaSectionSpec& s) { s.version = 3; })); },
         {"Invalid", "NCA section 0 header version is not 2"}},
        {"encrypted section",
         [program] {
             return nca(with_section(program, [](NcaSectionSpec& s) { s.encryption_type = 3; }));
         },
         {"EncryptedSection", "NCA section 0 declares encryption type 3"}},
        {"no sections",
         [program] {
             NcaSpec s = program;
             s.sections.clear();
             return nca(s);
         },
         {"Invalid", "NCA declares no sections"}},
        {"overlapping sections",
         [program] {
             // 0x240 and 0x250 hold the starts of slots 0 and 1. The second section is a copy with
             // a valid header and is moved to the start of the first, so the overlap is the one
             // thing wrong.
             NcaSpec s = program;
             s.sections.push_back(s.sections[0]);
             return nca(s, [](Bytes& b) { store_u32le(&b[0x250], load_u32le(&b[0x240])); });
         },
         {"Invalid", "NCA sections overlap"}},

        // Section layouts.
        {"RomFS taken for HierarchicalSha256",
         [control] {
             return on_header(
                 control, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Unsupported", "section is not a HierarchicalSha256 PartitionFS"}},
        {"HierarchicalSha256 block size 0x300",
         [program] {
             // 0x300 is not a power of two; the next case uses 0x100, which is one, and gets the
             // same refusal, so being a power of two is not sufficient.
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 0x20, 0x300);
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "unexpected HierarchicalSha256 layout"}},
        {"HierarchicalSha256 block size 0x100",
         [program] {
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 0x20, 0x100);
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "unexpected HierarchicalSha256 layout"}},
        {"HierarchicalSha256 region count 3",
         [program] {
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 0x24, 3);
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "unexpected HierarchicalSha256 layout"}},
        {"data region past its section",
         [program] {
             // Region records of 16 bytes follow from 0x28, each an offset and a size: the hash
             // table at 0x28 and 0x30, the data at 0x38 and 0x40. A data region as long as the
             // whole body leaves no room for the table stored in the same body.
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u64le(x.hashed.hash_data.data() + 0x40, x.hashed.body.size());
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "hash region exceeds its section"}},
        {"hash region offset overflows",
         [program] {
             // For a 32-byte table kMax - 8 + 32 wraps to 23, which would look like a valid end,
             // so the overflow itself has to be detected.
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u64le(x.hashed.hash_data.data() + 0x28, kMax - 8);
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "hash region exceeds its section"}},
        {"hash table too small",
         [program] {
             // An empty table fits into the section, so the range check passes and the missing
             // hashes are found by the size check.
             NcaSpec s = with_section(program, [](NcaSectionSpec& x) {
                 store_u64le(x.hashed.hash_data.data() + 0x30, 0);
             });
             return on_header(
                 s, [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
         },
         {"Invalid", "hash table is too small for its data"}},
        {"PartitionFS taken for IVFC",
         [program] {
             return on_header(program,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Unsupported", "section is not an IVFC RomFS"}},
        {"patch RomFS",
         [control] {
             NcaSpec s = with_section(control, [](NcaSectionSpec& x) { x.bktr = true; });
             return on_header(s,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Unsupported", "patch RomFS requires its base content to be read"}},
        {"IVFC magic",
         [control] {
             NcaSpec s =
                 with_section(control, [](NcaSectionSpec& x) { x.hashed.hash_data[0] = 'X'; });
             return on_header(s,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Invalid", "IVFC magic is missing"}},
        {"IVFC layer count 8",
         [control] {
             NcaSpec s = with_section(control, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 12, 8);
             });
             return on_header(s,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Invalid", "IVFC layer count is invalid"}},
        {"IVFC layer count 1",
         [control] {
             NcaSpec s = with_section(control, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 12, 1);
             });
             return on_header(s,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Invalid", "IVFC layer count is invalid"}},
        {"RomFS level past its section",
         [control] {
             // The level begins 0x100 bytes before the end of the body but claims 0x200, so its
             // second half lies outside.
             NcaSpec s = with_section(control, [](NcaSectionSpec& x) {
                 set_ivfc_level(x, 0, x.hashed.body.size() - 0x100, 0x200);
             });
             return on_header(s,
                              [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
         },
         {"Invalid", "RomFS level exceeds its section"}},
        {"no PartitionFS section",
         [control] {
             return on_header(control, [](ParsedNca& p) {
                 return refusal(read_partition_fs(p.header, p.window, limits()));
             });
         },
         {"Invalid", "NCA has no PartitionFS section"}},

        // Verification outcomes.
        {"HierarchicalSha256 table byte",
         [program] {
             // The master hash covers the table, and the table covers the data. A damaged table
             // and a damaged master therefore give the same message, and of these three faults
             // just the data one gets as far as a block number.
             return verify(
                 with_section(program, [](NcaSectionSpec& s) { s.fault = HashFault::FlipTable; }));
         },
         {"Failed", "HierarchicalSha256 master hash mismatch"}},
        {"HierarchicalSha256 master byte",
         [program] {
             return verify(
                 with_section(program, [](NcaSectionSpec& s) { s.fault = HashFault::FlipMaster; }));
         },
         {"Failed", "HierarchicalSha256 master hash mismatch"}},
        {"HierarchicalSha256 data byte",
         [program] {
             return verify(
                 with_section(program, [](NcaSectionSpec& s) { s.fault = HashFault::FlipData; }));
         },
         {"Failed", "HierarchicalSha256 block 0 mismatch"}},
        {"IVFC block size 2^8",
         [control] {
             // The field is an exponent: 8 stands for 256 bytes and 25 in the next case for 32
             // MiB, and both are refused.
             return verify(with_section(control, [](NcaSectionSpec& s) {
                 store_u32le(s.hashed.hash_data.data() + 0x20, 8);
             }));
         },
         {"Failed", "IVFC block size is invalid"}},
        {"IVFC block size 2^25",
         [control] {
             return verify(with_section(control, [](NcaSectionSpec& s) {
                 store_u32le(s.hashed.hash_data.data() + 0x20, 25);
             }));
         },
         {"Failed", "IVFC block size is invalid"}},
        {"IVFC master too small for level 0",
         [] {
             // The 2 layers are the master and one level, which is the data. The master holds one
             // hash, enough for 0x3000 bytes in a 2^14 block; with exponent 13 the blocks shrink
             // to 0x2000 bytes and two hashes would be needed.
             NcaSpec s = test::control_nca_spec(romfs_data(), 14, 2);
             store_u32le(s.sections[0].hashed.hash_data.data() + 0x20, 13);
             return verify(s);
         },
         {"Failed", "IVFC level 0 hash table is too small"}},
        {"IVFC data byte, three layers",
         [] {
             // Three layers are the master, a hash level 0 and the data level 1, so a data fault
             // shows up in level 1.
             NcaSpec s = test::control_nca_spec(romfs_data(), 14, 3);
             s.sections[0].fault = HashFault::FlipData;
             return verify(s);
         },
         {"Failed", "IVFC level 1 block 0 mismatch"}},
        {"IVFC table byte, three layers",
         [] {
             // Level 0 is checked against the master before level 1 is checked against level 0, so
             // a table fault is reported one level higher than a data fault.
             NcaSpec s = test::control_nca_spec(romfs_data(), 14, 3);
             s.sections[0].fault = HashFault::FlipTable;
             return verify(s);
         },
         {"Failed", "IVFC level 0 block 0 mismatch"}},
        {"IVFC master byte",
         [control] {
             return verify(
                 with_section(control, [](NcaSectionSpec& s) { s.fault = HashFault::FlipMaster; }));
         },
         {"Failed", "IVFC level 0 block 0 mismatch"}},
        {"IVFC hash level far outside its section",
         [] {
             NcaSpec s = test::control_nca_spec(romfs_data(), 14, 3);
             // 2^62 + 32 does not overflow and is merely far too large; the next case uses kMax -
             // 16, where adding 32 wraps to 15.
             set_ivfc_level(s.sections[0], 0, uint64_t{1} << 62, 32);
             return verify(s);
         },
         {"Failed", "IVFC level 0 exceeds its section"}},
        {"IVFC hash level offset overflows",
         [] {
             NcaSpec s = test::control_nca_spec(romfs_data(), 14, 3);
             set_ivfc_level(s.sections[0], 0, kMax - 16, 32);
             return verify(s);
         },
         {"Failed", "IVFC level 0 exceeds its section"}},

        // Content meta.
        {"CNMT of 31 bytes",
         [] { return cnmt(Bytes(31)); },
         {"Truncated", "CNMT header is truncated"}},
        {"CNMT records truncated",
         [] {
             // Without the trailing digest the single record ends the file, so removing one byte
             // cuts the record itself.
             CnmtSpec s{.title_id = 1, .records = {CnmtRecord{}}, .trailing_digest = false};
             Bytes b = build_cnmt(s);
             b.pop_back();
             return cnmt(b);
         },
         {"Truncated", "CNMT records are truncated"}},
        {"Application extended header of 15 bytes",
         [] { return cnmt(build_cnmt({.title_id = 1, .extended_size = 15})); },
         {"Invalid", "CNMT extended header is too small"}},
        {"Patch extended header of 16 bytes",
         [] {
             // The meta type decides how long the extended header must be: 16 bytes are too short
             // for a Patch, while the Application case above is refused at 15.
             return cnmt(build_cnmt(
                 {.title_id = 1, .meta_type = kMetaPatch, .extended_id = 2, .extended_size = 16}));
         },
         {"Invalid", "CNMT extended header is too small"}},
        {"zero title ID",
         [] { return cnmt(build_cnmt({.title_id = 0})); },
         {"Invalid", "CNMT has a zero title or application ID"}},
        {"Patch of application 0",
         [] {
             return cnmt(build_cnmt({.title_id = 1, .meta_type = kMetaPatch, .extended_id = 0}));
         },
         {"Invalid", "CNMT has a zero title or application ID"}},

        // NCA LZ4 blocks and compressed sections.
        {"LZ4 literals past the input",
         [] {
             // The high half of the token 0x20 announces 2 literals, but only one byte follows.
             return lz4({0x20, 'a'}, 2);
         },
         {"Io", "invalid NCA LZ4 block"}},
        {"LZ4 literal length above 65536",
         [] {
             // Literal length 15 from the token plus 257 times 255 is 65550, just above 65536. The
             // requested size of 70000 is larger, so it is not what stops the decoder.
             Bytes b{0xF0};
             b.insert(b.end(), 257, 0xFF);
             return lz4(b, 70000);
         },
         {"Io", "NCA LZ4 expansion exceeds block"}},
        {"LZ4 length bytes past the input",
         [] {
             // A length goes on until a byte other than 0xFF. The input ends after 15 + 255 + 255
             // = 525, still below the requested 600, so the missing byte is the fault.
             return lz4({0xF0, 0xFF, 0xFF}, 600);
         },
         {"Io", "truncated NCA LZ4 length"}},
        {"unknown compression codec",
         [] {
             // The last field of an entry selects the codec: 2 is refused, 1 is used by the two
             // cases below. The refusal comes from the read and not from building the reader.
             return compressed_read({{0, 0, 0, 2}}, new_cancel_token(), 0);
         },
         {"Io", "unsupported NCA compression codec"}},
        {"compressed seek past the end",
         [] {
             return compressed_read({{0, 0, 0, 1}}, new_cancel_token(), 33);
         },
         {"Io", "NCA compression seek out of bounds"}},
        {"compressed read cancelled",
         [] {
             // The token is cancelled before the reader exists, so the read must look at it before
             // it returns data.
             CancelToken token = new_cancel_token();
             set_cancelled(token);
             return compressed_read({{0, 0, 0, 1}}, token, 0);
         },
         {"Io", "NCA compression read cancelled"}},
    };
}

// Inputs broken in two ways at once: the check that comes first decides the
// message, so these pin the order of the checks.
std::vector<FaultCase> double_fault_cases() {
    const NcaSpec program = test::program_nca_spec();
    // Three layers are needed for the case with a hash level outside its section, as two layers
    // leave just the data level.
    const NcaSpec control = test::control_nca_spec(romfs_data(), 14, 3);
    auto header = [](const char* magic, uint32_t count, uint32_t strings) {
        Bytes b = header_only(count, strings);
        std::memcpy(b.data(), magic, 4);
        return b;
    };
    auto layout = [](const NcaSpec& spec) {
        return on_header(spec,
                         [](ParsedNca& p) { return refusal(check_sha256_layout(p.header, 0)); });
    };
    auto ivfc = [](const NcaSpec& spec) {
        return on_header(spec,
                         [](ParsedNca& p) { return refusal(locate_ivfc_romfs(p.header, 0)); });
    };
    return {
        {"wrong magic and 4097 entries",
         [header] { return partition(header("HFS0", 4097, 0)); },
         {"Invalid", "expected PFS0 partition magic"}},
        {"4097 entries and a string table above 1 MiB",
         [header] { return partition(header("PFS0", 4097, 0x100001)); },
         {"ResourceLimit", "partition lists 4097 entries, above the configured limit"}},
        {"string table above 1 MiB and past the end",
         [header] { return partition(header("PFS0", 1, 0x100001)); },
         {"ResourceLimit", "partition string table exceeds the configured limit"}},
        {"name out of range and data past the container",
         [] {
             return partition(one_entry([](Bytes& b) {
                 store_u32le(&b[kEntry0 + 16], 2);
                 store_u64le(&b[kEntry0 + 8], 5);
             }));
         },
         {"Invalid", "partition entry name is out of range"}},
        {"unsafe name and an overflowing offset",
         [] {
             // The slash replaces the single character of the name, so the name is in range and
             // terminated but unsafe. It has to be judged before the entry's end is computed from
             // the offset.
             return partition(one_entry([](Bytes& b) {
                 b[kStrings1] = '/';
                 store_u64le(&b[kEntry0], kMax);
             }));
         },
         {"Invalid", "unsafe partition entry name"}},
        {"duplicate name and overlapping data",
         [] {
             Bytes b = build_partition({{"a", Bytes(4)}, {"b", Bytes(4)}},
                                       {.fault = PartitionFault::DuplicateName});
             // Offset 1 puts the second entry inside the first, which covers bytes 0 to 3. Names
             // must be compared before ranges for the duplicate to be reported.
             store_u64le(&b[partition_entry_offset(1, false)], 1);
             return partition(b);
         },
         {"Invalid", "duplicate partition entry a"}},
        {"unknown content type and a size mismatch",
         [program] {
             return nca(program, [](Bytes& b) {
                 b[0x205] = 6;
                 store_u64le(&b[0x208], 0x1234);
             });
         },
         {"Invalid", "unknown NCA content type 6"}},
        {"section range and FS header digest",
         [program] {
             NcaSpec s =
                 with_section(program, [](NcaSectionSpec& x) { x.wrong_header_hash = true; });
             // Start 5 is 0xA00, inside the 0xC00-byte header. The range is refused before the FS
             // header is compared with its digest.
             return nca(s, [](Bytes& b) { store_u32le(&b[0x240], 5); });
         },
         {"Invalid", "NCA section 0 range is invalid"}},
        {"FS header digest and version",
         [program] {
             // The digest comes before the fields of the FS header, so a header that does not
             // match is refused without judging its version.
             return nca(with_section(program, [](NcaSectionSpec& x) {
                 x.wrong_header_hash = true;
                 x.version = 3;
             }));
         },
         {"Invalid", "NCA section 0 header hash does not match"}},
        {"FS version and encryption",
         [program] {
             // With a matching digest the version is judged next, and the encryption type after
             // it.
             return nca(with_section(program, [](NcaSectionSpec& x) {
                 x.version = 3;
                 x.encryption_type = 3;
             }));
         },
         {"Invalid", "NCA section 0 header version is not 2"}},
        {"encrypted second slot and overlapping sections",
         [program] {
             NcaSpec s = program;
             s.sections.push_back(s.sections[0]);
             // Type 0 is refused as well, so it does not count as unencrypted. Slot 1 is examined
             // before the overlap with slot 0 is reported, which means that overlaps are looked
             // for after both slots have passed.
             s.sections[1].encryption_type = 0;
             return nca(s, [](Bytes& b) { store_u32le(&b[0x250], load_u32le(&b[0x240])); });
         },
         {"EncryptedSection", "NCA section 1 declares encryption type 0"}},
        {"region count and a region past its section",
         [program, layout] {
             // The region count is judged before the region records, so the impossible data size
             // does not decide the message.
             return layout(with_section(program, [](NcaSectionSpec& x) {
                 store_u32le(x.hashed.hash_data.data() + 0x24, 3);
                 store_u64le(x.hashed.hash_data.data() + 0x40, kMax);
             }));
         },
         {"Invalid", "unexpected HierarchicalSha256 layout"}},
        {"hash table past its section and too small",
         [program, layout] {
             // kMax + 0 does not wrap but lies far past the section. The range check runs first,
             // although an empty table would also be too small for the data.
             return layout(with_section(program, [](NcaSectionSpec& x) {
                 store_u64le(x.hashed.hash_data.data() + 0x28, kMax);
                 store_u64le(x.hashed.hash_data.data() + 0x30, 0);
             }));
         },
         {"Invalid", "hash region exceeds its section"}},
        {"patch RomFS without the IVFC magic",
         [control, ivfc] {
             // The patch test precedes the look at the magic, so a patch section gets its own
             // message even when its hash data is damaged.
             return ivfc(with_section(control, [](NcaSectionSpec& x) {
                 x.bktr = true;
                 x.hashed.hash_data[0] = 'X';
             }));
         },
         {"Unsupported", "patch RomFS requires its base content to be read"}},
        {"IVFC magic and layer count",
         [control, ivfc] {
             return ivfc(with_section(control, [](NcaSectionSpec& x) {
                 x.hashed.hash_data[0] = 'X';
                 store_u32le(x.hashed.hash_data.data() + 12, 8);
             }));
         },
         {"Invalid", "IVFC magic is missing"}},
        {"IVFC block size and a hash level outside its section",
         [control] {
             NcaSpec s = control;
             // Exponent 8 is judged before the level's range, whose end kMax - 16 + 32 would wrap.
             store_u32le(s.sections[0].hashed.hash_data.data() + 0x20, 8);
             set_ivfc_level(s.sections[0], 0, kMax - 16, 32);
             return verify(s);
         },
         {"Failed", "IVFC block size is invalid"}},
        {"CNMT records truncated and extended header too small",
         [] {
             // The length check covers the file as a whole and comes before the 15-byte extended
             // header is judged, so the one missing byte decides.
             Bytes b = build_cnmt({.title_id = 1, .extended_size = 15, .trailing_digest = false});
             b.pop_back();
             return cnmt(b);
         },
         {"Truncated", "CNMT records are truncated"}},
        {"CNMT extended header too small and a zero title ID",
         [] { return cnmt(build_cnmt({.title_id = 0, .extended_size = 15})); },
         {"Invalid", "CNMT extended header is too small"}},
    };
}

TEST(ParserFaults, DoubleFaultsReportTheEarlierCheck) {
    // EXPECT_EQ does not stop the loop, so one run reports each case that differs, with its name
    // from the trace.
    for (const FaultCase& c : double_fault_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST(ParserFaults, EveryFaultIsRefusedWithItsKindAndMessage) {
    for (const FaultCase& c : fault_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.expected);
    }
}

}  // namespace
}  // namespace ordwick
