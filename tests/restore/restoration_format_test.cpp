// The acceptance rules of the restoration recipe reader, on decoded streams
// built by hand: header and node records, operations, pieces and the end.
#include "restore/restoration_format.h"

#include <gtest/gtest.h>

#include "base/checksum.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

// A decoded recipe stream: header, nodes "a" (file, 100,000 bytes), "a/b"
// (directory) and "c" (file, 10 bytes), then whatever the test appends.
struct Stream {
    // Grows strictly in call order. The fields below are copied in by header(), so a test has to
    // change the magic, size or manifest before that call.
    Bytes bytes;
    std::string magic = "TQRSTR03";
    uint64_t original_size = 1 << 20;
    std::string manifest = "TQIMPORT\t1\n";

    void u8(uint8_t v) { bytes.push_back(v); }
    void u32(uint32_t v) {
        uint8_t f[4];
        store_u32le(f, v);
        bytes.insert(bytes.end(), f, f + 4);
    }
    void u64(uint64_t v) {
        uint8_t f[8];
        store_u64le(f, v);
        bytes.insert(bytes.end(), f, f + 8);
    }
    // Text is a 64-bit length followed by the bytes, with no terminator.
    void text(std::string_view t) {
        u64(t.size());
        bytes.insert(bytes.end(), t.begin(), t.end());
    }
    // Later records name a node by its place in this list: with the defaults, 0 is the file "a", 1
    // the directory "a/b" and 2 the file "c". The two 32-byte fields are left zero, which the
    // reader accepts.
    void header(std::vector<std::tuple<std::string, uint8_t, uint64_t>> nodes = {
                    {"a", 0, 100'000}, {"a/b", 1, 0}, {"c", 0, 10}}) {
        bytes.insert(bytes.end(), magic.begin(), magic.end());
        u64(original_size);
        bytes.resize(bytes.size() + 32, 0);
        text(manifest);
        u64(nodes.size());
        bytes.resize(bytes.size() + 32, 0);
        for (const auto& [path, kind, size] : nodes) {
            text(path);
            u8(kind);
            u64(size);
        }
    }
    // Writes the block's own record only. Its pieces have to follow as separate records, `count`
    // of them, with lengths that add up to `size`.
    void block(uint8_t level, uint8_t window_log, uint64_t size, uint64_t stored, uint64_t count) {
        u8(0x01);
        u8(level);
        u8(window_log);
        u64(size);
        u64(stored);
        u64(count);
    }
    void file_range(uint64_t length, uint32_t node, uint64_t offset) {
        u8(1);
        u64(length);
        u32(node);
        u64(offset);
    }
    void end(bool extra = false) {
        u8(0xFF);
        // The digest covers everything from the magic up to and including the 0xFF marker, so the
        // marker has to be pushed first. The extra byte goes after the digest, which stays correct
        // while the stream becomes too long.
        const Digest d = sha256(bytes);
        bytes.insert(bytes.end(), d.begin(), d.end());
        if (extra)
            u8(0);
    }
};

// Tests that need a budget refusal start from these options and lower a single field.
WriterOptions options() {
    WriterOptions o;
    o.memory_limit = 1 * kGiB;
    return o;
}

// Reads the whole stream; the first error, or success.
Status read_all(const Stream& s, const WriterOptions& o = options()) {
    MemorySource source(s.bytes);
    RestorationRecipeReader reader(source, o);
    OW_TRY(reader.read_header());
    for (;;) {
        auto op = OW_TRY(reader.next_operation());
        if (op.op == RestorationOp::End)
            return {};
    }
}

// A stream of `original_size` 10 whose instructions `build` writes, read
// whole: accepted when `error` is empty, else refused with it.
struct StreamCase {
    const char* name;
    std::function<void(Stream&)> build;
    const char* error;
    std::string magic = "TQRSTR03";
};

void expect_stream_case(const StreamCase& c) {
    Stream s;
    s.magic = c.magic;
    // The accepted cases write one block of 10 bytes, which matches this size exactly.
    s.original_size = 10;
    s.header();
    c.build(s);
    s.end();
    auto got = read_all(s);
    if (std::string(c.error).empty()) {
        EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
        // A failed ASSERT returns from this helper only, so the caller's loop still reaches the
        // next case. It also keeps error() from being called on a success.
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.error) << c.name;
    }
}

TEST(RestorationFormat, AcceptsACompleteStream) {
    Stream s;
    s.original_size = 20;
    s.header();
    s.u8(0x00);
    s.u64(10);
    s.bytes.resize(s.bytes.size() + 10, 7);
    s.block(0, 0, 10, 10, 1);
    // The 10 literal bytes and this 10-byte block make up the original size of 20. The range ends
    // at 99,990 + 10 = 100,000, exactly the size of "a", so a range may touch the end of its file.
    s.file_range(10, 0, 99'990);
    s.end();
    EXPECT_TRUE(read_all(s));
    Stream extra = s;
    extra.bytes.push_back(0);
    EXPECT_EQ(read_all(extra).error(),
              integrity_error("restoration recipe checksum or length mismatch"));
    Stream flipped = s;
    // Offset 100 lies in the zero field after the node count: 8 + 8 + 32 bytes, then 8 + 11 for
    // the manifest and 8 for the count put that field at 75 to 106. No length or count changes, so
    // the stream still parses as before.
    flipped.bytes[100] ^= 1;
    EXPECT_FALSE(read_all(flipped));
}

TEST(RestorationFormat, HeaderAndNodeRefusals) {
    struct Case {
        const char* name;
        std::function<void(Stream&)> build;
        WriterError error;
    };
    const std::vector<Case> cases = {
        {"magic",
         [](Stream& s) {
             s.magic = "TQRSTR01";
             s.header();
         },
         integrity_error("unsupported restoration recipe")},
        {"self",
         [](Stream& s) {
             s.header({{".tqrestore.zst", 0, 1}});
         },
         integrity_error("restoration recipe cannot reference itself")},
        {"kind",
         [](Stream& s) {
             s.header({{"a", 2, 1}});
         },
         integrity_error("invalid restoration node kind")},
        {"order",
         [](Stream& s) {
             // "a" sorts before "a/b", so a parent has to be listed ahead of what lies below it.
             s.header({{"a/b", 0, 1}, {"a", 1, 0}});
         },
         integrity_error("duplicate or unordered restoration path")},
        {"duplicate",
         [](Stream& s) {
             s.header({{"a", 0, 1}, {"a", 0, 1}});
         },
         integrity_error("duplicate or unordered restoration path")},
    };
    for (const Case& c : cases) {
        Stream s;
        c.build(s);
        s.end();
        EXPECT_EQ(read_all(s).error(), c.error) << c.name;
    }
    Stream nested;  // only the top-level name is the recipe
    // With an original size of 0 the end record may follow the nodes directly, without any
    // operation.
    nested.original_size = 0;
    nested.header({{"sub", 1, 0}, {"sub/.tqrestore.zst", 0, 1}});
    nested.end();
    EXPECT_TRUE(read_all(nested));
}

TEST(RestorationFormat, BlockAndPieceRefusals) {
    using Case = StreamCase;
    const std::vector<Case> cases = {
        {"raw level",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             s.file_range(10, 0, 0);
         },
         ""},
        {"level 1 no window", [](Stream& s) { s.block(1, 0, 10, 10, 1); },
         "invalid restoration codec"},
        {"level 14", [](Stream& s) { s.block(14, 20, 10, 10, 1); }, "invalid restoration codec"},
        {"largest block",
         [](Stream& s) {
             // A block of exactly 1 MiB passes the size check; the next case, one byte larger,
             // does not. The refusal here comes from the piece instead, because 1,048,576 bytes do
             // not fit in the 100,000 of node 0.
             s.block(0, 0, 1 << 20, 10, 1);
             s.file_range(1 << 20, 0, 0);
         },
         "restoration reference out of bounds"},
        {"block too large", [](Stream& s) { s.block(0, 0, (1 << 20) + 1, 10, 1); },
         "invalid restoration block size"},
        {"stored too large", [](Stream& s) { s.block(3, 20, 10, 10 + 65'537, 1); },
         "invalid restoration block size"},
        {"no pieces", [](Stream& s) { s.block(0, 0, 10, 10, 0); },
         "invalid restoration piece count"},
        {"piece too long",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             // Node 0 has room for 11 bytes, so the only limit broken is the 10 bytes of the
             // block.
             s.file_range(11, 0, 0);
         },
         "restoration piece exceeds block"},
        {"kind 4",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             s.u8(4);
             s.u64(10);
         },
         "invalid restoration piece"},
        {"directory node",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             // Node 1 is declared, but as a directory, and the reader counts only files as
             // something a piece can draw on.
             s.file_range(10, 1, 0);
         },
         "restoration references an undeclared file"},
        {"out of bounds",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             // Node 2 holds 10 bytes and the range would end at 1 + 10 = 11.
             s.file_range(10, 2, 1);
         },
         "restoration reference out of bounds"},
        {"incomplete",
         [](Stream& s) {
             s.block(0, 0, 10, 10, 1);
             // The single announced piece covers 5 of the 10 bytes. The piece count is then used
             // up, so the block cannot be completed by what follows.
             s.file_range(5, 0, 0);
             s.u8(0xFF);
         },
         "incomplete restoration block"},
        {"operation", [](Stream& s) { s.u8(0x02); }, "invalid restoration operation"},
        {"empty literal",
         [](Stream& s) {
             s.u8(0x00);
             // A literal of no bytes is refused with the same message as one that is too long.
             s.u64(0);
         },
         "restoration literal exceeds original size"},
    };
    for (const Case& c : cases)
        expect_stream_case(c);
}

TEST(RestorationFormat, DerivedPieceBounds) {
    // Builds a block with one piece of 10 digest bytes. A digest has 32 bytes, so a skip of 31
    // still leaves one byte of the first and is accepted, while 32 would skip it whole. The block
    // size must be at least 512, and 768 shows that lying in range is not enough.
    auto hash_piece = [](uint32_t block_size, uint8_t skip) {
        return [=](Stream& s) {
            s.block(0, 0, 10, 10, 1);
            s.u8(2);
            s.u64(10);
            s.u32(0);
            s.u64(0);
            s.u32(block_size);
            s.u8(skip);
        };
    };
    // The piece takes 10 bytes out of an encoding, starting at `offset`. With offset 10 it ends at
    // 10 + 10 = 20, so an encoded length of 20 is just enough and 19 is refused. The legacy case
    // repeats valid values under an older magic: its header is still read, but this kind of piece
    // is not allowed there.
    auto lz4_piece = [](uint32_t source, uint32_t encoded, uint32_t offset, uint8_t log) {
        return [=](Stream& s) {
            s.block(0, 0, 10, 10, 1);
            s.u8(3);
            s.u64(10);
            s.u32(0);
            s.u64(0);
            s.u32(source);
            s.u32(encoded);
            s.u32(offset);
            s.u8(log);
        };
    };
    using Case = StreamCase;
    const std::vector<Case> cases = {
        {"hash 512 skip 31", hash_piece(512, 31), ""},
        {"hash 511", hash_piece(511, 0), "invalid derived restoration hash"},
        {"hash 768", hash_piece(768, 0), "invalid derived restoration hash"},
        {"hash 16M+1", hash_piece(16'777'217, 0), "invalid derived restoration hash"},
        {"skip 32", hash_piece(512, 32), "invalid derived restoration hash"},
        {"lz4 fits", lz4_piece(100, 20, 10, 12), ""},
        {"lz4 source 0", lz4_piece(0, 20, 0, 12), "invalid derived LZ4 bounds"},
        {"lz4 encoded 65537", lz4_piece(100, 65'537, 0, 12), "invalid derived LZ4 bounds"},
        {"lz4 past encoding", lz4_piece(100, 19, 10, 12), "invalid derived LZ4 bounds"},
        {"lz4 hash log", lz4_piece(100, 20, 0, 17), "invalid derived LZ4 bounds"},
        {"lz4 legacy", lz4_piece(100, 20, 0, 12), "LZ4 instruction in a legacy recipe", "TQRSTR02"},
    };
    for (const Case& c : cases)
        expect_stream_case(c);
}

TEST(RestorationFormat, ExpansionAndInventoryBudgets) {
    Stream s;
    s.original_size = 0;
    s.manifest = "";
    s.header();
    s.end();
    WriterOptions few = options();
    // The default header declares three nodes, one more than this limit.
    few.max_entries = 2;
    EXPECT_EQ(read_all(s, few).error(),
              resource_limit_error("restoration inventory exceeds memory budget"));
    WriterOptions small = options();
    small.max_archive_size = 1 << 20;
    {
        // The size limit applies before the manifest or any node is read.
        Stream big;
        big.original_size = (1 << 20) + 1;
        big.header();
        // Cuts the stream after the magic, the size and the first 32-byte field, 48 bytes in all.
        // A reader that went on to the manifest would run out of input and report a different
        // error.
        big.bytes.resize(8 + 8 + 32);
        EXPECT_EQ(read_all(big, small).error(),
                  resource_limit_error("restored TQ exceeds disk budget"));
    }
    {
        // A block of one-byte pieces whose records the budget cannot hold is
        // refused before any piece is read.
        WriterOptions pieces = options();
        // The block announces 1,048,576 pieces, so 16 MiB would leave just 16 bytes for each
        // piece's record. No piece is written to the stream, which means the refusal has to come
        // from the count alone.
        pieces.memory_limit = 16 << 20;
        Stream blocks;
        blocks.original_size = 1 << 20;
        blocks.header();
        blocks.block(0, 0, 1 << 20, 1 << 20, 1 << 20);
        EXPECT_EQ(read_all(blocks, pieces).error(),
                  resource_limit_error("restoration block pieces exceed memory budget"));
    }
    WriterOptions tiny = options();
    // The header opens with 48 bytes up to the manifest, more than the 40 allowed. The error is an
    // I/O error and not a resource limit, because it comes up through the expansion-limited
    // reader.
    tiny.memory_limit = 40;  // the allowance before the size is read
    auto refused = read_all(s, tiny);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), io_error(IoError::other("restoration expansion exceeds budget")));
}

// A kept context makes, block after block, exactly the frames of a fresh
// context under each block's own level and window log.
TEST(RestorationFormat, KeptCompressorMakesTheFramesOfAFreshContext) {
    struct Block {
        Bytes bytes;
        int level;
        int window_log;
    };
    Bytes text;
    for (int i = 0; text.size() < 300 * 1024; ++i) {
        // 7919 shares no factor with 1000, so the numbers run through all 1000 values before they
        // repeat. The text compresses well without being one short repeated line.
        const std::string line = "entry " + std::to_string(i * 7919 % 1000) + " of the table\n";
        text.insert(text.end(), line.begin(), line.end());
    }
    Bytes noise(200 * 1024);
    uint32_t x = 12345;
    for (uint8_t& b : noise) {
        x = x * 1103515245u + 12345u;
        // Takes bits 23 to 30 of the state, since the low bits of such a generator repeat after
        // short cycles and would make the noise compressible.
        b = static_cast<uint8_t>(x >> 23);
    }
    // The order matters: levels and window logs go up and down, and large, small and empty blocks
    // alternate, so anything left in the context from one block would show in a later frame. A
    // window log of 17 is 128 KiB, less than the 300 KiB text. The first block's settings return
    // at the end, after all the others.
    const std::vector<Block> blocks = {
        {text, 3, 20},  {noise, 3, 20},   {Bytes(text.begin(), text.begin() + 1000), 19, 10},
        {text, 19, 17}, {Bytes{}, 3, 20}, {text, 1, 20},
        {noise, 9, 18}, {text, 3, 20},
    };
    RestorationCompressor kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const Block& block = blocks[i];
        auto fresh = compress_restoration_block(block.bytes, block.level, block.window_log);
        auto made = kept.compress(block.bytes, block.level, block.window_log);
        ASSERT_TRUE(fresh.has_value()) << fresh.error().message;
        ASSERT_TRUE(made.has_value()) << made.error().message;
        EXPECT_EQ(*made, *fresh);
    }
}

}  // namespace
}  // namespace ordwick
