// The Manifest section bytes: golden layouts of small tables, name sharing,
// alignment of the tables and the count limits.
#include "archive/manifest.h"

#include <gtest/gtest.h>

#include "base/checksum.h"

namespace ordwick {
namespace {

Bytes hex_bytes(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n')
            digits.push_back(c);
    }
    Bytes out(digits.size() / 2);
    EXPECT_TRUE(parse_hex(digits, out));
    return out;
}

Result<Bytes> serialize(const ManifestTables& tables) {
    WriterOptions options = default_writer_options();
    WriterMemory memory = WriterMemory::for_options(options);
    return serialize_manifest(tables, options, memory);
}

TEST(Manifest, OneEmptyRootGolden) {
    ManifestTables tables;
    tables.directories.resize(1);
    Bytes bytes = serialize(tables).value();
    Bytes expected = hex_bytes(
        "54514d46 0100 6000 7000000000000000"  // magic, version, header size, section size 112
        "01000000 00000000 00000000 00000000"  // directories, files, entries, references
        "6000000000000000 0000000000000000"    // directory table at 96, no file table
        "0000000000000000 0000000000000000"    // no entry table, no reference table
        "7000000000000000 0000000000000000"    // path pool at 112, size 0
        "00000000000000000000000000000000"     // reserved
        "00000000 00000000 0000000000000000"   // directory 0: first entry 0, no entries
    );
    EXPECT_EQ(bytes, expected);
}

TEST(Manifest, OneEmptyFileGolden) {
    ManifestTables tables;
    tables.directories.push_back({ManifestEntry{"a", 0, EntryKind::File}});
    FileRecord file;
    file.digest = sha256({});
    file.logical_size = 0;
    file.chunk_size = 262144;
    tables.files.push_back(file);
    Bytes bytes = serialize(tables).value();
    Bytes expected = hex_bytes(
        "54514d46 0100 6000 c900000000000000"  // section size 201
        "01000000 01000000 01000000 00000000"
        "6000000000000000 7000000000000000"  // directories at 96, files at 112
        "b000000000000000 0000000000000000"  // entries at 176, no references
        "c800000000000000 0100000000000000"  // pool at 200, 1 byte
        "00000000000000000000000000000000"
        "00000000 01000000 0000000000000000"  // directory 0: entries 0..1
        // File record 0: size 0, first reference 0, no references, chunk 2^18.
        "0000000000000000 00000000 00000000 12 000000"
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        "000000000000000000000000"
        // Entry: name at 200, length 1, target 0, kind file.
        "c800000000000000 01000000 00000000 02 00000000000000"
        "61");
    EXPECT_EQ(bytes, expected);
}

TEST(Manifest, ReferenceTableEndsOnFourByteBoundary) {
    ManifestTables tables;
    tables.directories.push_back({ManifestEntry{"f", 0, EntryKind::File}});
    FileRecord file;
    file.logical_size = 3 * 65536;
    file.chunk_size = 65536;
    file.reference_count = 3;
    tables.files.push_back(file);
    tables.block_references = {7, 8, 9};
    Bytes bytes = serialize(tables).value();
    // Directories 96..112, files 112..176, entries 176..200, references 200..212,
    // pool at 216 after four zero bytes.
    EXPECT_EQ(load_u64le(&bytes[56]), 200u);
    EXPECT_EQ(load_u64le(&bytes[64]), 216u);
    EXPECT_EQ(load_u32le(&bytes[200]), 7u);
    EXPECT_EQ(load_u32le(&bytes[204]), 8u);
    EXPECT_EQ(load_u32le(&bytes[208]), 9u);
    EXPECT_EQ(load_u32le(&bytes[212]), 0u);
    EXPECT_EQ(bytes.size(), 217u);
    EXPECT_EQ(bytes[216], 'f');
    EXPECT_EQ(bytes[112 + 16], 16);
}

TEST(Manifest, EqualNamesShareThePool) {
    ManifestTables tables;
    tables.directories.push_back({ManifestEntry{"data", 1, EntryKind::Directory},
                                  ManifestEntry{"x", 2, EntryKind::Directory}});
    tables.directories.push_back({ManifestEntry{"data", 0, EntryKind::File}});
    tables.directories.push_back({ManifestEntry{"data", 1, EntryKind::File}});
    FileRecord big;
    big.chunk_size = 1048576;
    tables.files = {FileRecord{}, big};
    tables.files[0].chunk_size = 65536;
    Bytes bytes = serialize(tables).value();
    uint64_t entries = load_u64le(&bytes[48]);
    uint64_t pool = load_u64le(&bytes[64]);
    EXPECT_EQ(load_u64le(&bytes[72]), 5u);  // "data" and "x"
    for (int i = 0; i < 4; ++i) {
        uint64_t name = load_u64le(&bytes[entries + 24 * i]);
        EXPECT_EQ(name, i == 1 ? pool + 4 : pool);
    }
    // Directory records: first entries 0, 2, 3.
    EXPECT_EQ(load_u32le(&bytes[96 + 16 * 1]), 2u);
    EXPECT_EQ(load_u32le(&bytes[96 + 16 * 2]), 3u);
    EXPECT_EQ(load_u32le(&bytes[96 + 16 * 2 + 4]), 1u);
    uint64_t file_table = load_u64le(&bytes[40]);
    EXPECT_EQ(bytes[file_table + 16], 16);
    EXPECT_EQ(bytes[file_table + 64 + 16], 20);
}

TEST(Manifest, NeedsARootDirectory) {
    ManifestTables none;
    auto empty = serialize(none);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "Manifest requires at least one root directory");
    EXPECT_EQ(empty.error().kind, WriterErrorKind::InvalidInput);

}

TEST(Manifest, SectionAboveMemoryLimit) {
    ManifestTables tables;
    tables.directories.resize(100);
    WriterOptions options = default_writer_options();
    options.memory_limit = 96 + 16 * 100 - 1;
    WriterMemory memory = WriterMemory::for_options(options);
    auto result = serialize_manifest(tables, options, memory);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "Manifest exceeds the supported section or memory budget");
}

}  // namespace
}  // namespace ordwick
