// Tests of the RomFS walk: order, offsets and sizes of the entries, and the
// refusal of loops, misplaced entries, unsafe names, collisions and budgets.
#include "restore/romfs_walk.h"

#include <gtest/gtest.h>

#include "writer_error_print.h"

#include <functional>

#include "base/options.h"
#include "fixture/console_builder.h"

namespace ordwick {
namespace {

using fixture::RomfsFile;
using Kind = RomfsEntry::Kind;

// Builds a RomFS image with the fixture, places it behind kLead filler bytes and finds its table
// entries again, so a test can overwrite a single field in place. Image::walk runs walk_romfs over
// the bytes as they then stand, and Image::error does the same but expects a refusal. Intact
// images are used to check order, offsets and sizes; the rest break a name, a link, a header field
// or the budget and compare the error that comes back. The entry finders read the image itself, so
// an entry has to be located while the header and the names before it are still intact.
constexpr uint64_t kLead = 0x40;  // the data level starts here in the section
constexpr uint64_t kBudget = 64 * kMiB;

// A RomFS image placed at kLead of a section, and the offsets of its entries.
struct Image {
    Bytes section;
    // Size of the image alone; the section is 0x40 bytes longer.
    uint64_t size = 0;

    explicit Image(const std::vector<RomfsFile>& files) {
        Bytes romfs = fixture::build_romfs(files);
        size = romfs.size();
        section.assign(kLead, 0xEE);
        section.insert(section.end(), romfs.begin(), romfs.end());
    }
    // Takes an offset from the start of the image, as the header fields hold them, and returns a
    // writable pointer into the section, valid as long as the section is not resized.
    uint8_t* at(uint64_t offset) { return section.data() + kLead + offset; }
    uint64_t field(size_t offset) { return load_u64le(at(offset)); }
    // Byte offset (in the image) of the k-th directory / file entry.
    uint64_t entry(bool directory, size_t k) {
        uint64_t table = field(directory ? 24 : 56);
        // The fixed part of an entry is 24 bytes for a directory and 32 for a file. Its last four
        // bytes hold the name length and the name follows directly.
        const uint64_t fixed = directory ? 24 : 32;
        const size_t name_field = directory ? 20 : 28;
        uint64_t offset = 0;
        // Entries have no index, so the k-th is found by stepping over those before it. Names are
        // padded to four bytes: "a.txt" has 5 and takes 8, so the next file entry starts 32 + 8 =
        // 40 bytes later.
        for (size_t i = 0; i < k; ++i)
            offset += fixed + (load_u32le(at(table + offset + name_field)) + 3) / 4 * 4;
        return table + offset;
    }
    uint8_t* directory(size_t k) { return at(entry(true, k)); }
    uint8_t* file(size_t k) { return at(entry(false, k)); }
    // Links between entries count from the start of their table, not of the image, so the table
    // offset is taken off again.
    uint32_t directory_offset(size_t k) {
        return static_cast<uint32_t>(entry(true, k) - field(24));
    }
    uint32_t file_offset(size_t k) { return static_cast<uint32_t>(entry(false, k) - field(56)); }

    Result<std::vector<RomfsEntry>> walk(uint64_t budget = kBudget) {
        // The source is built anew over the section for this walk, so it covers whatever a test
        // has written there.
        MemorySeekableSource source{ByteSpan(section)};
        return walk_romfs(source, section.size(), kLead, size, budget);
    }
    WriterError error(uint64_t budget = kBudget) {
        auto got = walk(budget);
        EXPECT_FALSE(got);
        // If the walk succeeds against expectation, the failure is already recorded and a default
        // error is returned, since a success holds no error to read.
        return got ? WriterError{} : got.error();
    }
};

Bytes data(size_t n, uint32_t seed) {
    return fixture::pattern_bytes(n, seed);
}

TEST(WalkRomfs, DepthFirstPreOrderWithFileOffsets) {
    const std::vector<RomfsFile> files = {
        {"a.txt", data(10, 1)},     {"dir/b.bin", data(33, 2)}, {"dir/sub/c.bin", data(5, 3)},
        {"dir2/d.bin", data(0, 4)}, {"z.bin", data(17, 5)},
    };
    Image image(files);
    auto got = image.walk();
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::pair<Kind, std::string>> order;
    for (const auto& e : *got)
        order.emplace_back(e.kind, e.path);
    // The files of a directory come before its subdirectories, and a subdirectory is followed by
    // its own content before the next one. So z.bin, given last, comes second.
    const std::vector<std::pair<Kind, std::string>> expected = {
        {Kind::File, "a.txt"},     {Kind::File, "z.bin"},        {Kind::Directory, "dir"},
        {Kind::File, "dir/b.bin"}, {Kind::Directory, "dir/sub"}, {Kind::File, "dir/sub/c.bin"},
        {Kind::Directory, "dir2"}, {Kind::File, "dir2/d.bin"},
    };
    EXPECT_EQ(order, expected);
    for (const auto& e : *got) {
        if (e.kind != Kind::File)
            continue;
        const auto& source = *std::find_if(files.begin(), files.end(),
                                           [&](const RomfsFile& f) { return f.path == e.path; });
        // The size must match before the bytes are compared, because std::equal takes its length
        // from the expected data. Entry offsets count from the start of the section, so kLead is
        // already in them.
        ASSERT_EQ(e.size, source.data.size()) << e.path;
        EXPECT_TRUE(std::equal(source.data.begin(), source.data.end(),
                               image.section.begin() + static_cast<std::ptrdiff_t>(e.offset)))
            << e.path;
    }
}

TEST(WalkRomfs, EmptyRomfsYieldsNothing) {
    Image image({});
    auto got = image.walk();
    ASSERT_TRUE(got) << got.error().message;
    // The root directory has a table entry of its own but is not reported.
    EXPECT_TRUE(got->empty());
}

TEST(WalkRomfs, NamesThatCollideOrAreUnsafe) {
    // Names that differ just in case collide.
    EXPECT_EQ(Image({{"A.bin", data(1, 1)}, {"a.bin", data(1, 2)}}).error(),
              integrity_error("RomFS portable path collision"));
    // A directory and a file below the same parent share one set of names, so "Dir" and "dir"
    // collide as well.
    EXPECT_EQ(Image({{"Dir/x", data(1, 1)}, {"dir", data(1, 2)}}).error(),
              integrity_error("RomFS portable path collision"));
    EXPECT_EQ(Image({{"a\\b", data(1, 1)}}).error(),
              integrity_error("invalid RomFS path component"));
    EXPECT_EQ(Image({{"../escape", data(1, 1)}}).error().message,
              "unsupported import profile: unsafe or non-ASCII portable path");
    // Windows reserves device names even with an extension, and the rule holds below a
    // subdirectory too.
    EXPECT_EQ(Image({{"dir/nul.txt", data(1, 1)}}).error(),
              invalid_input_error("Windows reserved path component"));
}

TEST(WalkRomfs, StructuralFaults) {
    // Two files in the root give a sibling chain that can be bent into a loop, and "d" gives a
    // directory besides the root.
    const std::vector<RomfsFile> files = {
        {"f0.bin", data(8, 1)}, {"f1.bin", data(8, 2)}, {"d/g.bin", data(8, 3)}};
    struct Case {
        const char* name;
        // Directory fields used here: parent at 0, sibling at 4, first child directory at 8, name
        // length at 20, name at 24. File fields: parent at 0, sibling at 4, data offset at 8, data
        // size at 16, name length at 28, name at 32.
        std::function<void(Image&)> change;
        WriterError error;
    };
    // In the data overflow case the offset 2^64 - 3 plus the 8 bytes of the file would wrap to 5
    // and look in range, so the sum must not be formed unchecked. 0x48 as a table offset lies
    // inside the 80-byte header. In the file name case 0xC3 opens a two-byte UTF-8 sequence that
    // the ASCII character after it does not continue, while 0xFF in the directory name is never
    // valid UTF-8.
    const Case cases[] = {
        {"root name", [](Image& i) { store_u32le(i.directory(0) + 20, 1); },
         integrity_error("invalid RomFS root")},
        {"root sibling", [](Image& i) { store_u32le(i.directory(0) + 4, i.directory_offset(1)); },
         integrity_error("invalid RomFS root")},
        {"root parent", [](Image& i) { store_u32le(i.directory(0), 4); },
         integrity_error("RomFS directory parent mismatch")},
        {"directory sibling loop",
         [](Image& i) { store_u32le(i.directory(1) + 4, i.directory_offset(1)); },
         integrity_error("RomFS directory cycle or node limit")},
        {"directory child is the root", [](Image& i) { store_u32le(i.directory(1) + 8, 0); },
         integrity_error("RomFS directory cycle or node limit")},
        {"directory parent", [](Image& i) { store_u32le(i.directory(1), 0x40); },
         integrity_error("RomFS directory parent mismatch")},
        {"directory offset unaligned", [](Image& i) { store_u32le(i.directory(0) + 8, 2); },
         integrity_error("invalid RomFS directory offset")},
        {"directory offset beyond table",
         [](Image& i) { store_u32le(i.directory(0) + 8, 0x10000); },
         integrity_error("invalid RomFS directory offset")},
        {"directory name length", [](Image& i) { store_u32le(i.directory(1) + 20, 0x1000); },
         integrity_error("RomFS directory name out of bounds")},
        {"directory name UTF-8", [](Image& i) { i.directory(1)[24] = 0xFF; },
         integrity_error("invalid RomFS directory name")},
        {"file chain loop", [](Image& i) { store_u32le(i.file(1) + 4, i.file_offset(0)); },
         integrity_error("RomFS file cycle, offset or node limit")},
        {"file offset unaligned", [](Image& i) { store_u32le(i.file(0) + 4, 6); },
         integrity_error("RomFS file cycle, offset or node limit")},
        {"file offset beyond table", [](Image& i) { store_u32le(i.file(0) + 4, 0x10000); },
         integrity_error("RomFS file cycle, offset or node limit")},
        {"file parent", [](Image& i) { store_u32le(i.file(1), 0x18); },
         integrity_error("RomFS file parent mismatch")},
        {"file name length", [](Image& i) { store_u32le(i.file(2) + 28, 0x1000); },
         integrity_error("RomFS filename out of bounds")},
        {"file name UTF-8", [](Image& i) { i.file(0)[32] = 0xC3; },
         integrity_error("invalid RomFS filename")},
        {"file data size", [](Image& i) { store_u64le(i.file(0) + 16, 0x100000); },
         integrity_error("RomFS file data out of bounds")},
        {"file data overflow", [](Image& i) { store_u64le(i.file(0) + 8, UINT64_MAX - 2); },
         integrity_error("RomFS file data out of bounds")},
        {"header size", [](Image& i) { store_u64le(i.at(0), 0x48); },
         integrity_error("invalid RomFS header")},
        {"file data offset", [](Image& i) { store_u64le(i.at(72), i.size + 1); },
         integrity_error("RomFS data offset out of bounds")},
        {"table inside header", [](Image& i) { store_u64le(i.at(24), 0x48); },
         resource_limit_error("RomFS tables exceed bounds or metadata memory budget")},
        {"table beyond image", [](Image& i) { store_u64le(i.at(64), i.size); },
         resource_limit_error("RomFS tables exceed bounds or metadata memory budget")},
        {"table sizes overflow", [](Image& i) { store_u64le(i.at(64), UINT64_MAX); },
         integrity_error("RomFS table size overflow")},
    };
    for (const auto& c : cases) {
        // A new image per case, because a change stays in the bytes.
        Image image(files);
        // The untouched image must pass first, which ties the refusal below to the change.
        ASSERT_TRUE(image.walk()) << c.name;
        c.change(image);
        EXPECT_EQ(image.error(), c.error) << c.name;
    }
}

TEST(WalkRomfs, HeaderMustFitTheDataLevel) {
    Image image({});
    MemorySeekableSource source{ByteSpan(image.section)};
    // The last header field starts at 72 and takes 8 bytes, so 80 are needed and 79 is one too
    // few.
    EXPECT_EQ(walk_romfs(source, image.section.size(), kLead, 79, kBudget).error(),
              integrity_error("truncated RomFS header"));
    // Here the image claims its full size but the section ends 40 bytes into the header. The
    // failure comes from reading the source, so just the kind and the start of the message are
    // compared.
    auto beyond = walk_romfs(source, kLead + 40, kLead, image.size, kBudget);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, WriterErrorKind::Integrity);
    EXPECT_EQ(beyond.error().message.rfind("Truncated: ", 0), 0u) << beyond.error().message;
}

TEST(WalkRomfs, TablesMustFitAQuarterOfTheBudget) {
    Image image(std::vector<RomfsFile>{{"d/f", Bytes{}}});
    // Offsets 32 and 64 of the header hold the sizes of the directory and file tables.
    const uint64_t tables = image.field(32) + image.field(64);
    // A quarter of 4 * tables - 4 is tables - 1, one byte short of what the tables need.
    EXPECT_EQ(image.error(4 * tables - 4),
              resource_limit_error("RomFS tables exceed bounds or metadata memory budget"));
}

TEST(WalkRomfs, PathAndTraversalBudgetsNameTheirStep) {
    // "d" and "d/f": 2 entries and 4 path bytes after the file, 2 x 512 + 4 x 8.
    Image files(std::vector<RomfsFile>{{"d/f", Bytes{}}});
    // Half of the budget is open to paths and entries: 2 * 1056 - 2 leaves 1055, one less than
    // needed, while the exact double passes below.
    EXPECT_EQ(files.error(2 * 1056 - 2), resource_limit_error("RomFS path memory budget exceeded"));
    EXPECT_TRUE(files.walk(2 * 1056));
    // "d" holds no file: 512 + 8 are checked after its (empty) file chain.
    Image nested(std::vector<RomfsFile>{{"d/e/f", Bytes{}}});
    // Half of this budget is 519, one below the 520 needed once "d" is listed. The path check is
    // not the one that speaks, because "d" has no file of its own.
    EXPECT_EQ(nested.error(2 * 520 - 2),
              resource_limit_error("RomFS traversal memory budget exceeded"));
}

TEST(WalkRomfs, EmptyFileGivesAnEntryOfSizeZero) {
    Image image(std::vector<RomfsFile>{{"empty.bin", Bytes{}}});
    auto got = image.walk();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u);
    // A file without data is still listed, so an extraction can create it.
    EXPECT_EQ((*got)[0].size, 0u);
    EXPECT_EQ((*got)[0].path, "empty.bin");
}

}  // namespace
}  // namespace ordwick
