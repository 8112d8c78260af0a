// The retained source-resource reader: lazy opening, block by block delivery,
// closing after the last byte, and its refusals of absent or damaged blocks,
// a wrong file digest and cancellation.
#include "restore/retained_resource_reader.h"

#include <gtest/gtest.h>

#include "../archive/scratch_dir.h"
#include "restore/restoration_format.h"

namespace ordwick {
namespace {

// Cuts a patterned file into blocks of kChunk bytes, stores them in a staging file and keeps one
// record per block with its codec, sizes, CRCs and place. A RetainedResourceReader gets the path,
// the records, the total size and the digest, and read_all drives it to the end or to the first
// error. One test compares the joined bytes with the original and watches when the reader is open.
// The other spoils one input per case and expects the message that belongs to it.
constexpr uint32_t kChunk = 40'000;

// A staging file holding some leading bytes and then the two blocks of a
// 60,000-byte file (one RAW, one Zstandard).
struct Staged {
    testing::ScratchDir dir;
    std::string path = dir.file("staging");
    Bytes content;
    std::vector<StoredBlockRecord> blocks;

    Staged() {
        // The pattern repeats every 251 bytes, which compresses well. 40,000 is not a multiple of
        // 251, so the second block starts at another point of the pattern and cannot pass for the
        // first.
        for (size_t i = 0; i < 60'000; ++i)
            content.push_back(static_cast<uint8_t>((i * 7) % 251));
        // 300 filler bytes push the first block away from offset zero, so a reader that ignored
        // the recorded offset would deliver 0xEE.
        Bytes file(300, 0xEE);
        // Two rounds: at 0 with 40,000 bytes and at 40,000 with the remaining 20,000.
        for (size_t at = 0; at < content.size(); at += kChunk) {
            const ByteSpan logical =
                ByteSpan(content).subspan(at, std::min<size_t>(kChunk, content.size() - at));
            StoredBlockRecord block;
            // The CRCs cover the logical bytes, before compression, so they describe what a reader
            // must hold after decoding.
            crc32c_granules(logical, block.integrity_crcs);
            block.logical_size = static_cast<uint32_t>(logical.size());
            Bytes stored(logical.begin(), logical.end());
            if (at > 0) {
                block.codec = BlockCodec::Zstandard;
                stored = compress_restoration_block(logical, 3, 20).value();
            }
            block.stored_size = static_cast<uint32_t>(stored.size());
            // The current file size is the offset of this block, so the range has to be recorded
            // before the bytes are appended.
            block.payload = PayloadRange{file.size(), stored.size(), 0};
            file.insert(file.end(), stored.begin(), stored.end());
            blocks.push_back(std::move(block));
        }
        testing::write_file_bytes(path, file);
    }
};

// Reads to the end in 7,000-byte pieces; the first error stops it.
IoResult<Bytes> read_all(RetainedResourceReader& reader, bool* open_between = nullptr) {
    Bytes got;
    Bytes buffer(7'000);
    for (;;) {
        auto n = reader.read(buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return got;
        got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n));
        // The piece that reaches 60,000 is not judged, as the reader may close with it. The &&
        // keeps one false from being overwritten by a later true.
        if (open_between != nullptr && got.size() < 60'000)
            *open_between = *open_between && reader.is_open();
    }
}

TEST(RetainedResourceReader, DeliversTheFileAndClosesAfterItsLastByte) {
    Staged staged;
    RetainedResourceReader reader(staged.path, staged.blocks, kChunk, 60'000,
                                  sha256(staged.content), default_writer_options());
    EXPECT_FALSE(reader.is_open());
    bool open_between = true;
    const auto got = read_all(reader, &open_between);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, staged.content);
    EXPECT_TRUE(open_between);
    EXPECT_FALSE(reader.is_open());
    Bytes buffer(10);
    EXPECT_EQ(reader.read(buffer).value(), 0u);
}

TEST(RetainedResourceReader, RefusesWhatItCannotVouchFor) {
    const std::string corrupt =
        "retained resource data is unavailable or corrupt; regenerate the extraction recipe "
        "before editing";
    // prepare may alter the staged file, its records, the digest or the options; whatever it
    // leaves alone stays valid, so a case has a single cause of failure.
    struct Case {
        const char* name;
        void (*prepare)(Staged& s, Digest& digest, WriterOptions& o);
        std::string text;
    };
    const Case cases[] = {
        {"wrong digest", [](Staged&, Digest& d, WriterOptions&) { d[0] ^= 1; },
         "retained source resource SHA-256 mismatch"},
        {"absent block", [](Staged& s, Digest&, WriterOptions&) { s.blocks.pop_back(); },
         "retained resource block is absent"},
        {"granule mismatch",
         [](Staged& s, Digest&, WriterOptions&) { s.blocks[1].integrity_crcs[0] ^= 1; }, corrupt},
        {"damaged frame",
         [](Staged& s, Digest&, WriterOptions&) {
             // Block 1 is the compressed one. Its third stored byte is inverted in the file while
             // its record stays as it was, the reverse of the granule case, which alters a CRC and
             // leaves the file.
             Bytes file = testing::read_file_bytes(s.path);
             file[s.blocks[1].payload.offset + 2] ^= 0xFF;
             testing::write_file_bytes(s.path, file);
         },
         corrupt},
        {"cancelled", [](Staged&, Digest&, WriterOptions& o) { set_cancelled(o.cancel); },
         "archive write cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Staged staged;
        Digest digest = sha256(staged.content);
        WriterOptions o = default_writer_options();
        o.cancel = new_cancel_token();
        // The changes must come before the reader is built, since it is given the records, digest
        // and options there.
        c.prepare(staged, digest, o);
        // The size stays 60,000 even in the absent-block case, where just the first 40,000 bytes
        // still have a record.
        RetainedResourceReader reader(staged.path, staged.blocks, kChunk, 60'000, digest, o);
        const auto got = read_all(reader);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.text);
        EXPECT_FALSE(reader.is_open());
    }
}

}  // namespace
}  // namespace ordwick
