// The input side of file streaming: the files of one tree read in streaming
// order into reusable chunk buffers, with each file's first-chunk test and its
// SHA-256, on a helper thread that stays a few reads ahead of the writing
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/piece_hasher.h"
#include "archive/write_statistics.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "platform/thread.h"

namespace ordwick {

// How far reading may run ahead of the writing thread: reads that wait, read,
// to be taken, and reads that wait to be hashed. With the read being filled and
// the one the writing thread stores, the reads use at most `buffers()` chunk
// buffers beyond those that compression jobs hold.
struct ReadDepth {
    size_t reads_ahead = 0;
    size_t hash_backlog = 0;
    size_t buffers() const { return reads_ahead + hash_backlog + 2; }
    // Deep while compression workers take the stored chunks, so that hashing
    // different files side by side pays off; shallow otherwise. Counted in
    // chunk buffers of `chunk_size` bytes.
    static ReadDepth for_chunks(uint32_t chunk_size, bool deep);
    // The shallowest depth reading works with: one read waiting and one
    // waiting to be hashed.
    static ReadDepth minimum() { return ReadDepth{1, 1}; }
    // This depth shrunk, both parts alike, until it uses at most `buffers`
    // chunk buffers, but never below the minimum.
    ReadDepth within(size_t buffers) const;
};

// One file to read, in streaming order.
struct PieceReadJob {
    std::unique_ptr<ByteSource> reader;
    uint64_t size = 0;
    uint32_t chunk_size = 0;        // before the first-chunk test
    bool first_chunk_test = false;  // its first read is the first chunk alone
};

// One read of a file: `length` bytes at the start of `buffer`. A file yields
// at least one read (of 0 bytes for an empty file); its last read has `last`
// set and comes after the file was found to end at its size and its reader
// was closed, with the file's SHA-256 (which may still be on its way).
struct PieceRead {
    std::shared_ptr<Bytes> buffer;
    size_t length = 0;
    bool first_chunk = false;  // the first chunk of a file with the first-chunk test
    bool last = false;
    std::shared_ptr<FileDigest> digest;  // with the last read
    // CRC-32C of every 16 KiB granule of the bytes, when the reader computed
    // them (empty otherwise).
    std::vector<uint32_t> granules;
    // The first-chunk test's frame length, when the reader made the test.
    std::optional<Result<size_t>> first_chunk_frame;

    ByteSpan bytes() const { return buffer ? ByteSpan(buffer->data(), length) : ByteSpan(); }
    // The granule values of the piece [offset, offset + size) of the bytes:
    // empty unless the reader computed them and the piece starts on a granule
    // and ends on one or at the end of the bytes.
    std::span<const uint32_t> granules_of(size_t offset, size_t size) const;
};

// The first-chunk test made by the reader: the compressed length of a chunk
// (its own length when the savings probe chose raw), its compression time and
// context size added to the statistics given.
using FirstChunkProbe = std::function<Result<size_t>(ByteSpan, WriteStatistics&)>;

// A first-chunk test for the reader, and whether it may be used at once.
struct ReaderProbe {
    FirstChunkProbe probe;
    bool ready = false;
};

// The first read of a file with the first-chunk test holds min(size, chunk
// size) bytes; every other read fills a whole buffer, or ends the file. Since
// chunk sizes are powers of two up to the buffer size, a read then holds whole
// pieces of either chunk size the test may choose (the last one shorter).
// Every read goes through `read_exact_counted` with counting on, and on to the
// hash lanes.
//
// With a thread (named "tq-input"), reads are made ahead and wait in order;
// without one `next` reads in place. The first failure ends the reading:
// `next` returns it when the writing thread reaches it. Dropping the reader
// stops and joins the thread.
class PieceReader {
  public:
    // The chunk buffers come from `pool`, which must exist when any job has
    // bytes. The reader computes every read's granule CRCs; with a probe it
    // also makes the first-chunk tests, from the start when the probe is ready
    // and otherwise once `lend_probe` was called. Until then it hands over the
    // first read that needs a test without one and waits: the writing thread
    // makes that test itself, which readies the probe's tools, and lends them.
    PieceReader(std::vector<PieceReadJob> jobs, std::optional<ChunkBufferPool>& pool,
                const WriterOptions& options, ReadDepth depth, ReaderProbe probe = {});
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    bool threaded() const { return thread_.joinable(); }
    // The writing thread made a first-chunk test itself: the reader makes the
    // later ones.
    void lend_probe();
    // The next read, of the current file or, after a last read, of the next.
    Result<PieceRead> next();
    // Stops the thread and adds the reading, granule and probe times to
    // `statistics`.
    void finish(WriteStatistics& statistics);

  private:
    Result<PieceRead> read_next();
    void prepare(PieceRead& read);
    Status read_into(PieceReadJob& job, MutableByteSpan bytes);
    void run();

    std::vector<PieceReadJob> jobs_;
    std::optional<ChunkBufferPool>& pool_;
    const WriterOptions& options_;
    const ReadDepth depth_;
    // Reading state, owned by whoever reads (the thread when there is one).
    size_t job_ = 0;
    uint64_t done_ = 0;                        // bytes of the current file read so far
    std::shared_ptr<FileDigest> file_digest_;  // of the current file, once begun
    bool failed_ = false;
    Duration read_time_;
    FirstChunkProbe probe_;
    bool awaiting_lend_ = false;  // a read went out without its test; wait for the lend
    WriteStatistics prepared_;    // granule and probe times, probe context sizes

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<PieceRead>> ready_;
    bool stopping_ = false;
    bool ended_ = false;  // the thread produced its last read or failure
    bool probe_lent_ = false;
    HashLanes lanes_;
    Thread thread_;  // last: joined before the state it uses goes away
};

}  // namespace ordwick
