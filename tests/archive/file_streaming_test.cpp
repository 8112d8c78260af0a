// Streaming of input trees: order, chunking, File record sharing, aliases, the
// first-chunk test, reader faults and the read-ahead threads.
#include "archive/file_streaming.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "archive/read_ahead.h"
#include "base/checksum.h"
#include "block_store_fixture.h"
#include "input_tree_fixtures.h"

namespace ordwick {
namespace {

using testing::dir;
using testing::mem_file;
using testing::pattern_bytes;
using testing::tree_of;

// Deduplicates by content in memory and records every chunk offered.
class FakeChunkStore final : public ChunkStore {
  public:
    // The flag in the result says whether the content was stored before. The hold and the span are
    // ignored, since this store keeps its own copies.
    Result<StoredChunk> store_chunk(ByteSpan chunk, const ChunkHold&,
                                    std::span<const uint32_t>) override {
        // Repeated chunks are recorded as well, so `offered` shows how a file was cut up, while
        // `blocks` holds each content once.
        offered.emplace_back(chunk.begin(), chunk.end());
        Bytes key(chunk.begin(), chunk.end());
        auto found = blocks.find(key);
        if (found != blocks.end())
            return StoredChunk{found->second, true};
        // Ids are dense and follow first use. The id is read before the insertion, so the first
        // block gets 0.
        uint32_t id = static_cast<uint32_t>(blocks.size());
        blocks.emplace(std::move(key), id);
        return StoredChunk{id, false};
    }
    bool compresses_in_background() const override { return true; }
    Result<size_t> first_chunk_frame_size(ByteSpan chunk) override {
        // Counts the calls, so a test can tell that a file was not probed at all. With no
        // `frame_size` set, the answer is the chunk's own size, which means no gain.
        probes += 1;
        return frame_size ? frame_size(chunk.size()) : chunk.size();
    }

    std::map<Bytes, uint32_t> blocks;
    std::vector<Bytes> offered;
    std::function<size_t(size_t)> frame_size;
    int probes = 0;
};

// One write's shared state around a fake store.
struct Harness {
    // The options come first because the accountant below is initialized from them, and members
    // are initialized in the order of declaration.
    WriterOptions options = default_writer_options();
    WriterMemory memory = WriterMemory::for_options(options);
    ManifestTables manifest;
    FakeChunkStore store;
    StreamBuffers buffers;
    WriteStatistics statistics;
    // Lives as long as the harness, so trees streamed one after another can share File records.
    SamePathIndex same_path;

    // FirstChunkTestChoosesTheChunkSize is the one test that gives this a nonzero value; the
    // others leave the smaller chunk size at zero.
    Harness() { options.compressed_chunk_size = 0; }

    Result<StreamedTree> stream(InputTree tree, const StreamScope& scope = StreamScope{}) {
        StreamTarget target{manifest, store, buffers, statistics, memory, options};
        return stream_input_files(std::move(tree), scope, same_path, target);
    }
    // Searches one directory by name and follows the entry to its File record. A missing name
    // throws, which ends the test at the point of the wrong assumption.
    const FileRecord& file_at(uint32_t directory, const std::string& name) const {
        for (const ManifestEntry& e : manifest.directories[directory]) {
            if (e.name == name && e.kind == EntryKind::File)
                return manifest.files[e.target];
        }
        throw std::runtime_error("no such file " + name);
    }
    // The kind is not checked, so for a directory entry the result is a directory number. The
    // ordering test uses it that way.
    uint32_t file_id_at(uint32_t directory, const std::string& name) const {
        for (const ManifestEntry& e : manifest.directories[directory]) {
            if (e.name == name)
                return e.target;
        }
        throw std::runtime_error("no such entry " + name);
    }
    // All files share one reference table; a file owns the run of `reference_count` entries from
    // `first_reference`.
    std::vector<uint32_t> refs(const FileRecord& r) const {
        return {manifest.block_references.begin() + r.first_reference,
                manifest.block_references.begin() + r.first_reference + r.reference_count};
    }
};

// A reader that records the order in which files are first read.
class OrderedSource final : public ByteSource {
  public:
    OrderedSource(std::string name, Bytes data, std::vector<std::string>& log)
        : name_(std::move(name)), inner_(std::move(data)), log_(log) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        // Only the first read is logged, so the log lists files once each however many reads they
        // take.
        if (!logged_) {
            log_.push_back(name_);
            logged_ = true;
        }
        return inner_.read(buffer);
    }

  private:
    std::string name_;
    MemorySource inner_;
    // Held by reference, so the log must outlive the source.
    std::vector<std::string>& log_;
    bool logged_ = false;
};

// Yields `good` bytes, then fails.
class FailingSource final : public ByteSource {
  public:
    explicit FailingSource(size_t good) : remaining_(good) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        // The error comes only after all good bytes were handed out. The source does not report an
        // end of file, so a failure stays distinct from a short file.
        if (remaining_ == 0)
            return std::unexpected(IoError::other("device went away"));
        size_t n = std::min(remaining_, buffer.size());
        std::fill_n(buffer.begin(), n, 0x5A);
        remaining_ -= n;
        return n;
    }

  private:
    size_t remaining_;
};

// The declared size is given separately from the reader, so a test can make the two disagree.
InputEntry file_over(std::string name, uint64_t size, std::unique_ptr<ByteSource> reader) {
    return file_entry(name, new_file_input(size, std::move(reader)));
}

TEST(FileStreaming, EmptyFileGivesGoldenIdentityAndNoBlocks) {
    Harness h;
    StreamScope scope;
    scope.platform = Platform::Switch1;
    scope.application_id = 0x0100000000010000;
    scope.snapshot_type = SnapshotType::Base;
    StreamedTree result = h.stream(tree_of(mem_file("a", {})), scope).value();
    EXPECT_EQ(result.logical_size, 0u);
    EXPECT_EQ(result.root_directory, 0u);
    ASSERT_EQ(h.manifest.files.size(), 1u);
    EXPECT_EQ(h.manifest.files[0].reference_count, 0u);
    EXPECT_EQ(h.manifest.files[0].digest, sha256({}));
    EXPECT_TRUE(h.store.offered.empty());
    // Without a chunk to store, the buffer pool is not even created.
    EXPECT_FALSE(h.buffers.chunk_pool);

    ByteWriter listing;
    // The explicit length of 15 keeps the zero byte after the 14 characters; a view made from the
    // literal alone would stop before it.
    listing.text(std::string_view("TQ-SNAPSHOT-ID\0", 15));
    listing.u16(3);
    listing.u8(1);
    // The listing is built by hand, field by field, so a change in the order or width of a hashed
    // field changes the identity and fails this test. This value repeats the application id set in
    // the scope.
    listing.u64(0x0100000000010000);
    listing.u64(UINT64_MAX);
    listing.u8(0);
    listing.u32(0);
    listing.zeros(16);
    listing.u32(2);
    listing.u8(1);
    listing.u32(0);
    listing.u8(2);
    listing.u32(1);
    listing.text("a");
    listing.u64(0);
    Digest empty = sha256({});
    // The file's digest closes the listing, after its name "a" and its size of zero.
    listing.bytes(empty);
    EXPECT_EQ(result.identity, sha256(listing.buffer()));
}

TEST(FileStreaming, FullPathOrderDirectoriesAndSharing) {
    Harness h;
    h.options.chunk_size = 65536;
    // 131,077 bytes make three chunks of 65,536, 65,536 and 5.
    const uint64_t big = 2 * 65536 + 5;
    Bytes content = pattern_bytes(big);
    std::vector<std::string> log;
    auto ordered = [&](std::string name, Bytes data) {
        // The size is taken before the data is moved into the source; reading it in the same call
        // could see an emptied buffer.
        uint64_t size = data.size();
        return file_over(name, size, std::make_unique<OrderedSource>(name, std::move(data), log));
    };
    // The entries are deliberately out of order, so the sequence checked below has to come from
    // sorting.
    InputTree tree = tree_of(ordered("b0", pattern_bytes(10, 3)),
                             dir("b", ordered("x", content), dir("sub"), ordered("empty", {})),
                             ordered("a", content), ordered("exact", pattern_bytes(65536, 9)));
    StreamedTree result = h.stream(std::move(tree)).value();

    // Files are read in full-path order. "b/x" comes before "b0" because '/' sorts before '0'. The
    // empty file is logged too, so its reader is also asked for data.
    EXPECT_EQ(log, (std::vector<std::string>{"a", "empty", "x", "b0", "exact"}));
    EXPECT_EQ(result.logical_size, 2 * big + 10 + 65536);
    // Progress counts the logical bytes streamed, including those of "b/x", whose chunks were all
    // stored before.
    EXPECT_EQ(h.options.progress->done.load(), 2 * big + 10 + 65536);

    // Pre-order numbering: root 0, b 1, b/sub 2; children in name order.
    ASSERT_EQ(h.manifest.directories.size(), 3u);
    std::vector<std::string> root_names;
    for (const ManifestEntry& e : h.manifest.directories[0])
        root_names.push_back(e.name);
    EXPECT_EQ(root_names, (std::vector<std::string>{"a", "b", "b0", "exact"}));
    // For a directory entry the target is the directory's number.
    EXPECT_EQ(h.file_id_at(0, "b"), 1u);
    EXPECT_EQ(h.file_id_at(1, "sub"), 2u);
    EXPECT_TRUE(h.manifest.directories[2].empty());

    const FileRecord& a = h.file_at(0, "a");
    const FileRecord& x = h.file_at(1, "x");
    EXPECT_NE(h.file_id_at(0, "a"), h.file_id_at(1, "x"));  // another path, its own record
    EXPECT_EQ(a.reference_count, 3u);
    EXPECT_EQ(h.refs(a), h.refs(x));  // but the same blocks
    EXPECT_EQ(a.digest, sha256(content));
    EXPECT_EQ(a.chunk_size, 65536u);
    EXPECT_EQ(h.store.offered[2].size(), 5u);  // the last piece of "a"
    // A size that is an exact multiple of the chunk size gives no empty last chunk.
    EXPECT_EQ(h.file_at(0, "exact").reference_count, 1u);
    EXPECT_EQ(h.file_at(1, "empty").reference_count, 0u);
    // The three chunks of "b/x" repeat those of "a"; the other files bring only new content.
    EXPECT_EQ(h.buffers.deduplicated_chunks, 3u);
    EXPECT_EQ(h.buffers.chunk_pool->buffer_bytes(), 65536u);
}

TEST(FileStreaming, SamePathAndOwnerSharesTheRecord) {
    Harness h;
    StreamScope scope;
    scope.program_index = 0;
    Bytes content = pattern_bytes(1000);
    StreamedTree first = h.stream(tree_of(dir("d", mem_file("f", content))), scope).value();
    StreamedTree second = h.stream(tree_of(dir("d", mem_file("f", content))), scope).value();
    EXPECT_EQ(first.root_directory, 0u);
    // The first tree took directories 0 and 1, so the second starts at 2 and its "d" is 3.
    // Directories are numbered again even when the file record is shared.
    EXPECT_EQ(second.root_directory, 2u);
    EXPECT_EQ(h.manifest.files.size(), 1u);
    EXPECT_EQ(h.file_id_at(1, "f"), h.file_id_at(3, "f"));

    StreamScope other_program = scope;
    // The owner is part of what must match: the same path and content under another program gets
    // its own record.
    other_program.program_index = 1;
    h.stream(tree_of(dir("d", mem_file("f", content))), other_program).value();
    EXPECT_EQ(h.manifest.files.size(), 2u);
}

TEST(FileStreaming, AliasesAndDefinitions) {
    Harness h;
    auto slot = new_shared_file_slot();
    auto defining = [&](std::string name, Bytes data) {
        InputEntry e = mem_file(std::move(name), std::move(data));
        e.file().shared_slot = SharedSlotRole::define(slot);
        return e;
    };
    auto aliasing = [&](std::string name, uint64_t size) {
        // An alias has no reader. Its content comes entirely from the file that defined the slot.
        InputEntry e = file_entry(name, new_file_input(size, nullptr));
        e.file().shared_slot = SharedSlotRole::alias(slot);
        return e;
    };
    // "a" defines, "b" aliases: the alias is never read and adds no progress.
    StreamedTree tree =
        h.stream(tree_of(defining("a", pattern_bytes(100)), aliasing("b", 100))).value();
    // The alias counts in the tree's logical size, 100 + 100, although only 100 bytes were read.
    EXPECT_EQ(tree.logical_size, 200u);
    EXPECT_EQ(h.file_id_at(0, "a"), h.file_id_at(0, "b"));
    EXPECT_EQ(h.options.progress->done.load(), 100u);

    struct Case {
        const char* what;
        std::function<InputTree()> tree;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"alias before its definition",
         [&] {
             // Earlier runs left a file id in this slot, which belongs to another harness's
             // manifest. Without the reset, the alias would find that id and not be too early.
             slot->file_id.reset();
             return tree_of(aliasing("a", 100), defining("b", pattern_bytes(100)));
         },
         "aliased file is not written earlier in this archive"},
        {"alias of another size",
         [&] {
             slot->file_id.reset();
             return tree_of(defining("a", pattern_bytes(100)), aliasing("b", 99));
         },
         "aliased file size differs from its written file"},
        {"slot defined twice",
         [&] {
             slot->file_id.reset();
             return tree_of(defining("a", pattern_bytes(100)),
                            defining("b", pattern_bytes(100, 1)));
         },
         "one shared file slot names two written files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness fresh;
        // The tree is built here and not in the table, because building it also clears the slot,
        // and that has to happen just before each run.
        auto result = fresh.stream(c.tree());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(result.error().kind, WriterErrorKind::InvalidInput);
    }
}

TEST(FileStreaming, FirstChunkTestChoosesTheChunkSize) {
    struct Case {
        uint64_t size;
        size_t frame;  // compressed size of the first 256 KiB
        uint32_t chunk;
        int probes;
    };
    const std::vector<Case> cases = {
        {1048576, 200 * 1024, 262144, 1},
        {1048576, 192 * 1024, 65536, 1},
        {65536, 1, 262144, 0},  // exactly compressed_chunk_size: never tested
        {65537, 1, 65536, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Harness h;
        h.options.compressed_chunk_size = 65536;
        // 2500 basis points ask for a gain of 25%. On 256 KiB that is a frame of 192 KiB or less,
        // and the case of exactly 192 KiB passes. At 200 KiB the gain is only about 21.9%, so the
        // larger chunk stays.
        h.options.min_gain_bp = 2500;
        h.store.frame_size = [&](size_t) { return c.frame; };
        h.stream(tree_of(mem_file("f", pattern_bytes(c.size)))).value();
        const FileRecord& f = h.manifest.files.at(0);
        EXPECT_EQ(f.chunk_size, c.chunk);
        // Rounds up without adding to the size: 1,048,576 bytes give 1,048,575 / 262,144 + 1 = 4
        // chunks or 16 of 65,536, and 65,537 bytes give 2.
        EXPECT_EQ(f.reference_count, (c.size - 1) / c.chunk + 1);
        // A file is probed at most once, whatever number of chunks it has.
        EXPECT_EQ(h.store.probes, c.probes);
        for (const Bytes& piece : h.store.offered)
            EXPECT_LE(piece.size(), c.chunk);
        // The digest covers the whole content and must not depend on the chunk size chosen.
        EXPECT_EQ(f.digest, sha256(pattern_bytes(c.size)));
    }
}

TEST(FileStreaming, AdaptiveChunkChoice) {
    Harness h;
    h.options.adaptive = 1;
    // Larger than both sizes expected below, so neither can be mistaken for the configured one.
    h.options.chunk_size = 1048576;
    auto profiled = [](std::string name, uint8_t fallback) {
        InputEntry e = mem_file(std::move(name), pattern_bytes(300000));
        e.file().read_profile = ReadProfile{0, 20000, 100, 0, 4096, 0};
        // The two profiled files differ only in this flag and their names, so it accounts for the
        // different chunk sizes.
        e.file().adaptive_fallback = fallback;
        return e;
    };
    h.stream(tree_of(profiled("selected", 0), profiled("passed", 1),
                     mem_file("plain", pattern_bytes(10))))
        .value();
    EXPECT_EQ(h.file_at(0, "selected").chunk_size, 65536u);
    EXPECT_EQ(h.file_at(0, "passed").chunk_size, 262144u);
    EXPECT_EQ(h.file_at(0, "plain").chunk_size, 262144u);
    // 300,000 / 65,536 is about 4.6, so the last of the five chunks is a partial one.
    EXPECT_EQ(h.file_at(0, "selected").reference_count, 5u);
    // Buffers are sized for the configured chunk size, not for the smaller sizes the files ended
    // up with.
    EXPECT_EQ(h.buffers.chunk_pool->buffer_bytes(), 1048576u);
}

// A read-ahead action that takes a while and counts how many are in progress.
class SlowAction final : public ReadAheadAction {
  public:
    explicit SlowAction(std::atomic<int>& running, std::atomic<int>& runs)
        : running_(running), runs_(runs) {}
    void run() override {
        // The count stays raised for the whole sleep. A nonzero value after the stream has
        // returned would show an action still running.
        running_ += 1;
        runs_ += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        running_ -= 1;
    }

  private:
    std::atomic<int>& running_;
    std::atomic<int>& runs_;
};

TEST(FileStreaming, ReaderFaultsEndTheWriteAndJoinEveryThread) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<ByteSource>()> reader;
        // The size promised to the writer, which the reader may miss in either direction.
        uint64_t declared;
        const char* error;
        WriterErrorKind kind;
    };
    // 196,708 bytes, so the first reader fails seven bytes into the second of four chunks. The
    // longer reader delivers all the declared bytes first, and its fault shows only if the stream
    // reads past them.
    const uint64_t size = 3 * 65536 + 100;
    const std::vector<Case> cases = {
        {"fails part-way", [&] { return std::make_unique<FailingSource>(65536 + 7); }, size,
         "device went away", WriterErrorKind::Io},
        {"one byte more", [&] { return std::make_unique<MemorySource>(pattern_bytes(size + 1)); },
         size, "file stream contains bytes beyond its declared logical size",
         WriterErrorKind::InvalidInput},
        {"one byte fewer", [&] { return std::make_unique<MemorySource>(pattern_bytes(size - 1)); },
         size, "unexpected end of file", WriterErrorKind::Io},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.options.chunk_size = 65536;
        std::atomic<int> running{0};
        std::atomic<int> runs{0};
        InputTree tree;
        // "a" is written first and fails; the files after it carry slow read-aheads.
        tree.push_back(file_over("a", c.declared, c.reader()));
        for (int i = 0; i < 40; ++i) {
            // Starting at 100 gives all the names the same length, so sorting them keeps their
            // numeric order, after "a".
            InputEntry e = mem_file("f" + std::to_string(100 + i), pattern_bytes(10));
            e.file().read_ahead = std::make_shared<SlowAction>(running, runs);
            tree.push_back(std::move(e));
        }
        auto result = h.stream(std::move(tree));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
        EXPECT_EQ(result.error().kind, c.kind);
        // The failing stream may return only when its read-ahead work is over; the actions hold
        // references to the counters of this loop.
        EXPECT_EQ(running.load(), 0);
        EXPECT_EQ(testing::settled_threads_named("tq-read-ahead", 0), 0);
    }
}

TEST(FileStreaming, CancelledWhileStreaming) {
    Harness h;
    class CancellingSource final : public ByteSource {
      public:
        explicit CancellingSource(CancelToken token) : token_(std::move(token)) {}
        IoResult<size_t> read(MutableByteSpan buffer) override {
            // The token is set inside a read that then succeeds, so the error has to come from the
            // stream's own check of the token. With ten bytes declared and one delivered, there is
            // more to read afterwards.
            set_cancelled(token_);
            buffer[0] = 1;
            return 1;
        }

      private:
        CancelToken token_;
    };
    auto result =
        h.stream(tree_of(file_over("a", 10, std::make_unique<CancellingSource>(h.options.cancel))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WriterErrorKind::Cancelled);
    EXPECT_EQ(result.error().message, "archive write cancelled");
}

TEST(FileStreaming, CapturedDigestMustMatch) {
    Harness h;
    InputEntry e = mem_file("a", pattern_bytes(10));
    // Path, size and snapshot type are those of the streamed file; the digest is left unset and
    // does not match.
    CapturedProfile profile;
    profile.path = "a";
    profile.logical_size = 10;
    profile.snapshot_type = SnapshotType::Unknown;
    // The profile is copied into the shared object, so filling in the digest later does not change
    // this first entry.
    e.file().captured = std::make_shared<const CapturedProfile>(profile);
    auto result = h.stream(tree_of(std::move(e)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "captured profile SHA-256 differs from streamed file");

    Harness right;
    InputEntry good = mem_file("a", pattern_bytes(10));
    // With the right digest the check gets as far as the snapshot identity, which is still unset.
    // The digest is therefore compared first.
    profile.sha256 = sha256(pattern_bytes(10));
    good.file().captured = std::make_shared<const CapturedProfile>(profile);
    auto mismatch = right.stream(tree_of(std::move(good)));
    ASSERT_FALSE(mismatch.has_value());  // the profile's identity is all zero
    EXPECT_EQ(mismatch.error().message, "captured profile canonical snapshot identity mismatch");
}

// Records wait for their digests while later files are stored, yet a file's
// own failure still comes before the failure of any file after it.
TEST(FileStreaming, AnEarlierFileFailsBeforeALaterOne) {
    Harness h;
    InputEntry first = mem_file("a", pattern_bytes(300'000));
    CapturedProfile profile;
    profile.path = "a";
    profile.logical_size = 300'000;
    profile.snapshot_type = SnapshotType::Unknown;
    first.file().captured = std::make_shared<const CapturedProfile>(profile);
    // "b" fails after ten bytes, possibly while the digest of "a" is still being computed. The
    // error reported must still be that of "a".
    auto result = h.stream(
        tree_of(std::move(first), file_over("b", 100'000, std::make_unique<FailingSource>(10))));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "captured profile SHA-256 differs from streamed file");

    // With a good first file the later read failure is the error.
    Harness later;
    auto failed =
        later.stream(tree_of(mem_file("a", pattern_bytes(300'000)),
                             file_over("b", 100'000, std::make_unique<FailingSource>(10))));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, WriterErrorKind::Io);
}

// A file's own failure stays the reported one when later files that wait for
// their records would fail too.
TEST(FileStreaming, TheFirstRecordFailureIsKept) {
    // Whether a record waits depends on thread timing, so the same input is run several times and
    // must give the same error each time.
    for (int run = 0; run < 10; ++run) {
        Harness h;
        auto slot = new_shared_file_slot();
        auto defining = [&](std::string name, Bytes data) {
            InputEntry e = mem_file(std::move(name), std::move(data));
            e.file().shared_slot = SharedSlotRole::define(slot);
            return e;
        };
        InputEntry mismatched = mem_file("b", pattern_bytes(2'000'000, 2));
        CapturedProfile profile;
        profile.path = "b";
        profile.logical_size = 2'000'000;
        profile.snapshot_type = SnapshotType::Unknown;
        mismatched.file().captured = std::make_shared<const CapturedProfile>(profile);
        auto result =
            h.stream(tree_of(defining("a", pattern_bytes(2'000'000, 1)), std::move(mismatched),
                             defining("c", pattern_bytes(2'000'000, 3)),
                             mem_file("d", pattern_bytes(24'000'000, 4))));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, "captured profile SHA-256 differs from streamed file")
            << "run " << run;
    }
}

// Under a memory limit that a write reaches part-way, the failing charge is
// the one that fails when each file's record is made right after its blocks:
// records that wait for their digests never change which charge fails first.
TEST(FileStreaming, MemoryFailuresKeepTheOrderOfCharges) {
    constexpr int kFiles = 6;
    constexpr uint64_t kSize = 2'000'000;
    // Built anew for each run because streaming consumes the tree. The contents are the same each
    // time, so the charges repeat exactly.
    auto tree = [] {
        InputTree t;
        for (int i = 0; i < kFiles; ++i)
            t.push_back(mem_file("f" + std::to_string(i), pattern_bytes(kSize, i)));
        return t;
    };
    Harness whole;
    // A run without a tight limit measures the total. What the harness had already charged is
    // taken off.
    const uint64_t before = whole.memory.current;
    ASSERT_TRUE(whole.stream(tree()));
    const uint64_t needed = whole.memory.current - before;
    // The last charges of the stream, latest first: each file's record after
    // its block-reference scratch.
    const uint64_t scratch = ((kSize - 1) / whole.options.chunk_size + 1) * 4;
    std::vector<std::pair<uint64_t, std::string>> latest_first;
    for (int i = 0; i < kFiles; ++i) {
        // Each file ends with 32 + 128 = 160 bytes of charges, so six files cover 960 bytes. The
        // largest shortfall tried is 599, which stays inside this list.
        latest_first.push_back({128, "file record and same-path index"});
        latest_first.push_back({scratch, "per-file block reference scratch"});
    }
    for (uint64_t short_by = 1; short_by < 600; short_by += 13) {
        std::string expected;
        uint64_t behind = 0;
        for (const auto& [amount, label] : latest_first) {
            // Adds up charges from the end until they cover the shortfall; that charge is the
            // first to cross the limit. Short by 14, the last record's 128 bytes are enough. Short
            // by 131, 128 is not, but 128 + 32 is, so the scratch charge fails.
            behind += amount;
            if (behind >= short_by) {
                expected =
                    "writer memory estimate exceeds configured limit while accounting " + label;
                break;
            }
        }
        Harness h;
        // Gives the harness exactly the measured amount less the shortfall.
        h.memory.limit = h.memory.current + needed - short_by;
        auto result = h.stream(tree());
        ASSERT_FALSE(result.has_value()) << short_by;
        EXPECT_EQ(result.error().message, expected) << "short by " << short_by;
    }
}

// Counts its runs.
class CountingAction final : public ReadAheadAction {
  public:
    void run() override { runs += 1; }
    // Atomic because the actions run on read-ahead threads while the test holds the same object.
    std::atomic<int> runs{0};
};

TEST(ReadAhead, SubmissionWindow) {
    const uint64_t mib16 = 16 * 1024 * 1024;
    std::vector<uint64_t> sizes(20, mib16);
    sizes[12] = mib16 + 1024 * 1024;  // 17 MiB: never submitted
    std::vector<std::shared_ptr<CountingAction>> counters;
    std::vector<std::shared_ptr<ReadAheadAction>> actions;
    for (size_t i = 0; i < sizes.size(); ++i) {
        counters.push_back(std::make_shared<CountingAction>());
        // Both lists hold the same objects; this one is only the interface the schedule takes, and
        // `counters` keeps access to the run counts.
        actions.push_back(counters.back());
    }
    ReadAheadSchedule schedule(sizes, actions);
    schedule.advance(0);
    EXPECT_TRUE(schedule.pool_started());
    // The window holds 8 × 16 MiB = 128 MiB. Position 0 is being written and is left out, so
    // positions 1 to 8 fill the window and the next one is 9.
    EXPECT_EQ(schedule.submitted_bytes(), 8 * mib16);  // files 2 to 9
    EXPECT_EQ(schedule.next_position(), 9u);
    schedule.consumed(0);
    schedule.advance(1);
    EXPECT_EQ(schedule.next_position(), 10u);  // the tenth follows when the second is written
    for (uint64_t p = 1; p < sizes.size(); ++p) {
        schedule.consumed(p);
        // The position is held at the last file, so the final call does not step past the end.
        schedule.advance(std::min<uint64_t>(p + 1, sizes.size() - 1));
    }
    // The schedule is stopped before the run counts are checked.
    schedule.stop();
    EXPECT_EQ(counters[12]->runs.load(), 0);
    EXPECT_EQ(counters[0]->runs.load(), 0);  // the file being written first is never submitted
    for (auto& c : counters)
        EXPECT_LE(c->runs.load(), 1);
}

TEST(ReadAhead, NoPoolWithoutActions) {
    // Sizes alone start no threads: without an action to run, advancing leaves the pool unstarted.
    ReadAheadSchedule schedule({1, 2, 3}, {nullptr, nullptr, nullptr});
    schedule.advance(0);
    EXPECT_FALSE(schedule.pool_started());
}

}  // namespace
}  // namespace ordwick
