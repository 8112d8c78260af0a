// Tests of the archived file reader and the file copy: block-by-block reads of
// RAW and Zstandard blocks, CRC failures, seeking, and the copy's checks.
#include "reader/archived_file_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture/console_builder.h"
#include "native_archive_fixture.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::NativeArchive;

// Gathers what is left from the reader's current position until a read returns 0. A failed read is
// recorded as a test failure and ends the loop, so the caller then compares a shorter result
// instead of looping forever.
Bytes read_all(SeekableSource& reader, size_t piece) {
    Bytes out;
    Bytes buffer(piece);
    while (true) {
        auto n = reader.read(buffer);
        EXPECT_TRUE(n) << n.error().text;
        if (!n || *n == 0)
            return out;
        // A read may fill less than the buffer, so just the first *n bytes are appended and the
        // rest is left over from an earlier read. With pieces of 5000, thirteen reads take 65000
        // bytes of a 64 KiB block and the next gives the remaining 536.
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Built once on first use and shared, so the tests may hold the reference and compare against it
// freely. The 200,000 bytes are three blocks of 65,536 and a last one of 3,392; the filled stretch
// covers 61,072 bytes of the second block and 8,928 of the third.
const Bytes& content() {
    static const Bytes bytes = [] {
        Bytes b = fixture::pattern_bytes(200'000, 3);
        // Compressible stretches so that some blocks are stored as Zstandard frames.
        std::fill(b.begin() + 70'000, b.begin() + 140'000, uint8_t{7});
        return b;
    }();
    return bytes;
}

TEST(NativeArchiveReader, ReadsTheLogicalBytesBlockByBlock) {
    for (bool compress : {false, true}) {
        NativeArchive archive({{"a.nca", content()}, {"b.nca", fixture::pattern_bytes(10, 1)}},
                              compress);
        auto reader = open_archived_file_reader(archive.file(), archive.index(),
                                                archive.file_index("a.nca"), WriterOptions{});
        ASSERT_TRUE(reader) << reader.error().message;
        EXPECT_EQ(reader->size(), content().size());
        Bytes buffer(100'000);
        // A read stops at the end of the first 64 KiB block.
        EXPECT_EQ(reader->read(buffer).value(), 65536u);
        // The read above moved the position to 65536, so the reader goes back before the whole
        // file is compared.
        ASSERT_TRUE(reader->seek(SeekFrom::start(0)));
        EXPECT_EQ(read_all(*reader, 5000), content()) << compress;
        // Three bytes remain after this seek, so the large buffer gets 3 and the following read
        // reports the end as 0 rather than as an error.
        ASSERT_TRUE(reader->seek(SeekFrom::end(-3)));
        EXPECT_EQ(reader->read(buffer).value(), 3u);
        EXPECT_EQ(buffer[2], content().back());
        EXPECT_EQ(reader->read(buffer).value(), 0u);
    }
}

TEST(NativeArchiveReader, SeekBoundsAndCancellation) {
    NativeArchive archive({{"a.nca", content()}});
    WriterOptions options;
    auto reader = open_archived_file_reader(archive.file(), archive.index(), 0, options).value();
    EXPECT_EQ(reader.seek(SeekFrom::end(0)).value(), content().size());
    // The reader stands at the end here, so the relative target works out at -1; the other two lie
    // one byte past the end. A refused seek must leave the position alone, which is checked after
    // the loop.
    for (SeekFrom bad : {SeekFrom::start(content().size() + 1),
                         SeekFrom::current(-1 - int64_t(content().size())), SeekFrom::end(1)}) {
        auto got = reader.seek(bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "native TQ seek out of range");
    }
    EXPECT_EQ(reader.position(), content().size());
    ASSERT_TRUE(reader.seek(SeekFrom::start(0)));
    // The flag is set after the reader was opened, and the next read must still see it.
    set_cancelled(options.cancel);
    Bytes buffer(16);
    EXPECT_EQ(reader.read(buffer).error().text, "archive write cancelled");
    // Fresh options keep the cancelled flag out of this check, so the refusal comes from file
    // index 5.
    EXPECT_FALSE(open_archived_file_reader(archive.file(), archive.index(), 5, WriterOptions{}));
}

TEST(NativeArchiveReader, CorruptedRawBlockFailsItsCrc) {
    NativeArchive archive({{"a.nca", content()}}, false);
    const StoredBlockRecord& second = archive.index().blocks.at(1);
    // The damage is done before the reader is opened, yet opening succeeds: the CRC is checked
    // when the block is read, so the first block still comes through.
    archive.flip_byte(second.payload.offset + 100);
    auto reader =
        open_archived_file_reader(archive.file(), archive.index(), 0, WriterOptions{}).value();
    Bytes buffer(65536);
    EXPECT_EQ(reader.read(buffer).value(), 65536u);
    auto failed = reader.read(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "base native TQ block CRC-32C mismatch");
    // The position stays at the start of the bad block, as no byte of it was delivered.
    EXPECT_EQ(reader.position(), 65536u);
}

TEST(CopyArchivedFile, CopiesCountsAndChecksTheDigest) {
    NativeArchive archive({{"a.nca", content()}});
    WriterOptions options;
    auto reader = open_archived_file_reader(archive.file(), archive.index(), 0, options).value();
    const std::string out = archive.dir().file("copy.bin");
    ASSERT_TRUE(copy_archived_file(reader, out, content().size(), sha256(content()), options));
    EXPECT_EQ(file_bytes(out), content());
    EXPECT_EQ(options.progress->done.load(), content().size());

    // An existing destination is refused and kept.
    ASSERT_TRUE(reader.seek(SeekFrom::start(0)));
    // Ten bytes are available and no digest is asked for, so the existing file is the one reason
    // left for the refusal.
    auto exists = copy_archived_file(reader, out, 10, std::nullopt, options);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().kind, WriterErrorKind::Io);
    EXPECT_EQ(file_bytes(out), content());
}

TEST(CopyArchivedFile, RefusalsRemoveThePartialFile) {
    NativeArchive archive({{"a.nca", content()}});
    struct Case {
        const char* name;
        // Where the reader is placed and how many bytes the copy asks for. In the truncated case
        // 200,000 bytes are wanted from offset 100, where 199,900 are left.
        uint64_t start, count;
        std::optional<Digest> digest;
        uint64_t max_file_size;
        bool cancel;
        WriterError error;
    };
    Digest wrong{};
    const Case cases[] = {
        {"truncated", 100, content().size(), std::nullopt, UINT64_MAX, false,
         integrity_error("snapshot file is truncated")},
        {"digest", 0, 1000, wrong, UINT64_MAX, false,
         integrity_error("snapshot file SHA-256 mismatch")},
        {"size limit", 0, 1000, std::nullopt, 999, false,
         resource_limit_error("extracted file exceeds configured size limit")},
        {"cancelled", 0, 1000, std::nullopt, UINT64_MAX, true,
         cancelled_error("archive write cancelled")},
    };
    for (const auto& c : cases) {
        WriterOptions options;
        // The limit applies to the bytes copied: with 999 set, the 200,000-byte file still opens,
        // and the copy of 1000 bytes is refused.
        options.max_file_size = c.max_file_size;
        auto reader =
            open_archived_file_reader(archive.file(), archive.index(), 0, options).value();
        ASSERT_TRUE(reader.seek(SeekFrom::start(c.start)));
        if (c.cancel)
            set_cancelled(options.cancel);
        // A separate name for each case, so that a file left by one could not make the next fail
        // as an existing destination.
        const std::string out = archive.dir().file(std::string("out-") + c.name);
        EXPECT_EQ(copy_archived_file(reader, out, c.count, c.digest, options).error(), c.error)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    }
}

}  // namespace
}  // namespace ordwick
