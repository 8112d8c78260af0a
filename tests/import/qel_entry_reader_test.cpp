// Reading QEL file entries: raw and Zstandard streams, the end-of-stream size
// and digest proofs, the 1 MiB read bound and cancellation.
#include "import/qel_entry_reader.h"
#include "import/qel_source_reader.h"

#include <gtest/gtest.h>

#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::pattern_bytes;
using fixture::QelEntrySpec;

// A QEL file holding `entry` as its only file, registered for the test.
struct OneEntry {
    // The source's path comes from this registration, so the two are kept and moved as one.
    fixture::RegisteredBytes bytes;
    QelSourceFile source;
};

// Takes the source record from the real index reader rather than filling it in by hand, so offset,
// sizes and digest are those the file declares.
OneEntry one_entry(const QelEntrySpec& entry) {
    fixture::QelPackageSpec p;
    p.files = {entry};
    Bytes qel = fixture::build_qel({p});
    fixture::RegisteredBytes registered("entry.qel", qel);
    auto index = fixture::read_qel_bytes(qel);
    EXPECT_TRUE(index) << index.error().message;
    QelSourceFile source =
        qel_source_file(index->files.at(0), std::make_shared<const std::string>(registered.path()));
    // The path has to be copied into the source before this move empties the local registration.
    return OneEntry{std::move(registered), std::move(source)};
}

// Reads the entry to its end; the bytes or the first error's text.
std::string read_all(const QelSourceFile& source, Bytes* out = nullptr) {
    auto reader = open_qel_entry(source, new_cancel_token());
    if (!reader)
        return reader.error().message;
    // Smaller than most entries here, so one entry takes many reads: 100,000 bytes need at least
    // 334 calls.
    Bytes buffer(300);
    for (;;) {
        auto got = (*reader)->read(buffer);
        if (!got)
            return got.error().text;
        // Zero marks the end of the stream. The loop must run this far, because the size and
        // digest errors may come only after the last content byte.
        if (*got == 0)
            return "";
        if (out)
            out->insert(out->end(), buffer.begin(), buffer.begin() + *got);
    }
}

TEST(QelEntryReader, RawAndZstandardEntries) {
    const Bytes content = pattern_bytes(100'000, 7);
    for (uint8_t codec : {0, 1}) {
        OneEntry e = one_entry({"romfs/a.bin", content, codec});
        Bytes read;
        // The cast makes a failure print the codec as a number; a uint8_t would be printed as a
        // character.
        EXPECT_EQ(read_all(e.source, &read), "") << int(codec);
        EXPECT_EQ(read, content);
    }
    // Two frames one after the other decode as one stream.
    Bytes frames = fixture::zstd_frame(ByteSpan(content).first(40'000));
    // The frames hold 40,000 and 60,000 bytes, while the entry still declares the size and digest
    // of all 100,000. A reader that stopped after the first frame would come up short.
    Bytes second = fixture::zstd_frame(ByteSpan(content).subspan(40'000));
    frames.insert(frames.end(), second.begin(), second.end());
    OneEntry e = one_entry({"romfs/a.bin", content, 1, frames});
    Bytes read;
    EXPECT_EQ(read_all(e.source, &read), "");
    EXPECT_EQ(read, content);
}

TEST(QelEntryReader, EndOfStreamProofs) {
    const Bytes content = pattern_bytes(5000, 3);
    Bytes longer = content;
    longer.push_back(9);
    Bytes shorter(content.begin(), content.end() - 1);
    Digest wrong = sha256(content);
    wrong[0] ^= 1;
    // The declared size and digest stay those of the 5000-byte content while the stored stream
    // decodes to 5001 bytes here and 4999 below. The temporary entry lives until the end of the
    // full expression, so its registration outlasts the read.
    EXPECT_EQ(read_all(one_entry({"romfs/a.bin", content, 1, fixture::zstd_frame(longer)}).source),
              "QEL: a.bin: decodes past its size");
    EXPECT_EQ(read_all(one_entry({"romfs/a.bin", content, 1, fixture::zstd_frame(shorter)}).source),
              "QEL: a.bin: truncated");
    EXPECT_EQ(read_all(one_entry({"romfs/a.bin", content, 0, std::nullopt, wrong}).source),
              "QEL: a.bin: size or SHA-256 mismatch");
    Bytes cut = fixture::zstd_frame(content);
    cut.resize(cut.size() - 3);
    // The cut damages the frame itself, so only the presence of an error is fixed, not its text.
    EXPECT_NE(read_all(one_entry({"romfs/a.bin", content, 1, cut}).source), "");

    // The digest failure comes only after every byte was delivered.
    OneEntry e = one_entry({"romfs/a.bin", content, 0, std::nullopt, wrong});
    auto reader = open_qel_entry(e.source, new_cancel_token());
    ASSERT_TRUE(reader);
    Bytes all(content.size());
    // Reading exactly the declared size succeeds even with a wrong digest. A caller that stops
    // here has not yet learned whether the content is valid; the further one-byte read below
    // reports it.
    EXPECT_TRUE(read_exact(**reader, all));
    EXPECT_EQ(all, content);
    uint8_t one = 0;
    EXPECT_FALSE((*reader)->read(MutableByteSpan(&one, 1)));
}

TEST(QelEntryReader, EmptyEntryChecksTheDigestOfNothing) {
    EXPECT_EQ(read_all(one_entry({"romfs/empty", {}}).source), "");
    Digest wrong = sha256({});
    // This flips a bit in the last digest byte, where the test above changes the first, so a
    // comparison of only part of the digest would be noticed.
    wrong[31] ^= 1;
    EXPECT_EQ(read_all(one_entry({"romfs/empty", {}, 0, std::nullopt, wrong}).source),
              "QEL: empty: size or SHA-256 mismatch");
}

TEST(QelEntryReader, ReadsAtMostOneMebibyte) {
    const Bytes content = pattern_bytes(3 * kMiB, 1);
    OneEntry e = one_entry({"romfs/big", content});
    auto reader = open_qel_entry(e.source, new_cancel_token());
    ASSERT_TRUE(reader);
    Bytes buffer(4 * kMiB);
    auto got = (*reader)->read(buffer);
    ASSERT_TRUE(got);
    // Both the 4 MiB buffer and the 3 MiB entry exceed the bound, so neither of them explains a
    // result of 1 MiB.
    EXPECT_EQ(*got, kMiB);
    // An empty buffer also yields 0 although 2 MiB remain, so 0 means the end only when the buffer
    // has room.
    EXPECT_EQ((*reader)->read(MutableByteSpan()).value(), 0u);
}

TEST(QelEntryReader, CancellationStopsTheNextRead) {
    OneEntry e = one_entry({"romfs/a", pattern_bytes(1000, 1)});
    CancelToken token = new_cancel_token();
    auto reader = open_qel_entry(e.source, token);
    ASSERT_TRUE(reader);
    uint8_t byte = 0;
    // One byte of 1000 is taken, so the cancelled read below is not simply at the end.
    EXPECT_TRUE((*reader)->read(MutableByteSpan(&byte, 1)));
    set_cancelled(token);
    auto got = (*reader)->read(MutableByteSpan(&byte, 1));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "import cancelled");
}

TEST(QelEntryReader, OpenFailuresAreIoErrors) {
    QelSourceFile missing;
    missing.entry_name = "x";
    missing.qel_path = std::make_shared<const std::string>("/nonexistent/dir/file.qel");
    // The failure comes from the open call itself; QelSourceReader below reports the same kind of
    // fault from its first read instead.
    auto reader = open_qel_entry(missing, new_cancel_token());
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().kind, WriterErrorKind::Io);
}

TEST(QelSourceReader, OpensAtFirstReadAndFinishesAtTheEnd) {
    const Bytes content = pattern_bytes(70'000, 4);
    OneEntry e = one_entry({"romfs/a.bin", content, 1});
    QelSourceReader reader(std::make_shared<const QelSourceFile>(e.source), nullptr,
                           new_cancel_token());
    Bytes read(content.size());
    ASSERT_TRUE(read_exact(reader, read));
    EXPECT_EQ(read, content);
    uint8_t byte = 0;
    EXPECT_EQ(reader.read(MutableByteSpan(&byte, 1)).value(), 0u);
    // The end is stable: a further read gives 0 again instead of an error or a reopened stream.
    EXPECT_EQ(reader.read(MutableByteSpan(&byte, 1)).value(), 0u);

    // A file without a QEL entry is read through its own opener.
    int opened = 0;
    QelSourceReader other(
        nullptr,
        [&]() -> Result<std::unique_ptr<ByteSource>> {
            ++opened;
            return std::make_unique<MemorySource>(Bytes{1, 2, 3});
        },
        new_cancel_token());
    Bytes three(3);
    ASSERT_TRUE(read_exact(other, three));
    EXPECT_EQ(three, (Bytes{1, 2, 3}));
    EXPECT_EQ(opened, 1);

    // Opening failures come back as I/O errors with the message.
    QelSourceFile missing = e.source;
    missing.qel_path = std::make_shared<const std::string>("tqsource://0/none");
    // Construction returns no result, so a bad path can only show up when something is read.
    QelSourceReader failing(std::make_shared<const QelSourceFile>(missing), nullptr,
                            new_cancel_token());
    auto got = failing.read(MutableByteSpan(&byte, 1));
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().text.empty());
}

}  // namespace
}  // namespace ordwick
