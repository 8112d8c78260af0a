// Byte ranges of one stored snapshot file read by path: ranges across blocks
// and at the end of a file, and each refusal with its message.
#include "native/snapshot_file_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tree_archive_fixture.h"

namespace ordwick {
namespace {

using tree_testing::quick_options;
using tree_testing::TreeArchive;
using write_testing::file_of;
using write_testing::random_bytes;

// Packs a small tree into an archive and reads parts of its files back with read_snapshot_file,
// which takes the archive path, the snapshot identity, the path inside the snapshot and an offset.
// The size of the output buffer sets how much is read. The fixture keeps the original bytes next
// to the archive, so accepted reads are compared with them and refused reads are checked for error
// kind and message.
class SnapshotFileRead : public ::testing::Test {
  protected:
    static InputTree tree(const Bytes& data) {
        InputTree inner;
        inner.push_back(file_of("data.bin", data));
        InputTree root;
        root.push_back(directory_entry("dir", std::move(inner)));
        root.push_back(file_of("top.txt", Bytes{'t', 'o', 'p'}));
        return root;
    }

    // Must stay declared before the archive: members are initialised in declaration order, and the
    // archive is built from these bytes.
    Bytes data = random_bytes(300000, 7);  // five blocks of 64 KiB
    TreeArchive archive{tree(data)};
};

TEST_F(SnapshotFileRead, RangesAcrossBlocksAndAtTheEnd) {
    struct Range {
        uint64_t offset;
        size_t size;
    };
    // The first range ends at 135000 and so crosses the block borders at 65536 and 131072,
    // touching three blocks. The last one starts at the very end and asks for nothing, which is
    // accepted.
    for (const Range r :
         {Range{65000, 70000}, Range{0, 300000}, Range{299990, 10}, Range{300000, 0}}) {
        Bytes out(r.size);
        auto read = read_snapshot_file(archive.path(), archive.identity(), "dir/data.bin", r.offset,
                                       out, quick_options());
        ASSERT_TRUE(read.has_value()) << r.offset << ": " << read.error().message;
        EXPECT_TRUE(
            std::equal(out.begin(), out.end(), data.begin() + static_cast<ptrdiff_t>(r.offset)))
            << r.offset;
    }
}

TEST_F(SnapshotFileRead, RefusalsNameTheirCause) {
    Digest unknown{};
    unknown.fill(0x5A);
    struct Case {
        const char* name;
        Digest identity;
        std::string path;
        uint64_t offset;
        size_t size;
        const char* message;
    };
    const Digest id = archive.identity();
    // The bounds cases sit right at the edge: 299990 + 11 is 300001, one more than the file holds.
    // UINT64_MAX + 2 wraps round to 1, which a plain sum would accept as lying within the three
    // bytes of top.txt.
    const std::vector<Case> cases = {
        {"unknown snapshot", unknown, "dir/data.bin", 0, 1, "snapshot identity is absent"},
        {"missing file", id, "dir/other.bin", 0, 1, "snapshot path is absent"},
        {"missing folder", id, "none/data.bin", 0, 1, "snapshot path is absent"},
        {"empty path", id, "", 0, 1, "empty snapshot path"},
        {"file as a folder", id, "top.txt/data.bin", 0, 1, "snapshot parent is not a directory"},
        {"folder as a file", id, "dir", 0, 1, "snapshot path is not a file"},
        {"one byte past the end", id, "dir/data.bin", 299990, 11,
         "snapshot read exceeds file bounds"},
        {"offset that wraps", id, "top.txt", UINT64_MAX, 2, "snapshot read exceeds file bounds"},
    };
    for (const Case& c : cases) {
        Bytes out(c.size);
        auto read =
            read_snapshot_file(archive.path(), c.identity, c.path, c.offset, out, quick_options());
        ASSERT_FALSE(read.has_value()) << c.name;
        // All these refusals share one error kind, so the message is what tells them apart.
        EXPECT_EQ(read.error().kind, WriterErrorKind::InvalidInput) << c.name;
        EXPECT_EQ(read.error().message, c.message) << c.name;
    }
}

}  // namespace
}  // namespace ordwick
