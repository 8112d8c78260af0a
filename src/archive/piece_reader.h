// The input side of file streaming: the files of one tree read in streaming
// order into reusable chunk buffers, with each file's first-chunk test and its
// SHA-256, on a helper thread that stays a few reads ahead of the writing
// thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/piece_hasher.h"
#include "archive/write_statistics.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "platform/thread.h"

namespace ordwick {

class ChunkStore;

// Reads that may wait, read, for the writing thread, and reads that may wait
// to be hashed. With the read being filled and the one the writing thread
// stores, the reads use at most this many chunk buffers beyond those that
// compression jobs hold: with their own thread, and in place.
inline constexpr size_t kPieceReadsAhead = 4;
inline constexpr size_t kHashBacklog = 8;
inline constexpr size_t kThreadedReaderBuffers = kPieceReadsAhead + kHashBacklog + 2;
inline constexpr size_t kInPlaceReaderBuffers = kHashBacklog + 2;

// One file to read, in streaming order.
struct PieceReadJob {
    std::unique_ptr<ByteSource> reader;
    uint64_t size = 0;
    uint32_t chunk_size = 0;  // before the first-chunk test
    bool first_chunk_test = false;
};

// One read of a file: `length` bytes at the start of `buffer`, to be stored in
// pieces of `chunk_size` bytes (the last one shorter). A file yields at least
// one read (of 0 bytes for an empty file); its last read has `last` set and
// comes after the file was found to end at its size and its reader was closed,
// with the file's SHA-256 (which may still be on its way).
struct PieceRead {
    std::shared_ptr<Bytes> buffer;
    size_t length = 0;
    uint32_t chunk_size = 0;
    bool tested = false;  // the first chunk went through the first-chunk test
    bool last = false;
    std::shared_ptr<FileDigest> digest;  // with the last read

    ByteSpan bytes() const { return buffer ? ByteSpan(buffer->data(), length) : ByteSpan(); }
};

// The first read of a tested file holds min(size, chunk size) bytes; when its
// compressed length shows enough savings the file's chunk size becomes the
// compressed chunk size. Other reads fill as many whole pieces as a buffer
// holds. Every read goes through `read_exact_counted` with counting on, and
// on to the hash lanes; no more than kHashBacklog reads wait to be hashed.
//
// With a thread (named "tq-input"), reads are made ahead and wait in order;
// without one (it could not be started, or the first-chunk test shares the
// store's compressor with inline compression) `next` reads in place. The
// first failure ends the reading: `next` returns it when the writing thread
// reaches it. Dropping the reader stops and joins the thread.
class PieceReader {
  public:
    // `threaded` false reads in place (hashing still runs on the lanes). The
    // chunk buffers come from `pool`,
    // which must exist when any job has bytes; the first-chunk test runs
    // through `chunks`.
    PieceReader(std::vector<PieceReadJob> jobs, std::optional<ChunkBufferPool>& pool,
                ChunkStore& chunks, const WriterOptions& options, bool threaded);
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    bool threaded() const { return thread_.joinable(); }
    // The next read, of the current file or, after a last read, of the next.
    Result<PieceRead> next();
    // Stops the thread and adds the reading and test times to `statistics`.
    void finish(WriteStatistics& statistics);

  private:
    Result<PieceRead> read_next();
    Status read_into(PieceReadJob& job, MutableByteSpan bytes);
    void run();

    std::vector<PieceReadJob> jobs_;
    std::optional<ChunkBufferPool>& pool_;
    ChunkStore& chunks_;
    const WriterOptions& options_;
    // Reading state, owned by whoever reads (the thread when there is one).
    size_t job_ = 0;
    uint64_t done_ = 0;                        // bytes of the current file read so far
    uint32_t piece_size_ = 0;                  // the current file's chunk size
    std::shared_ptr<FileDigest> file_digest_;  // of the current file, once begun
    bool failed_ = false;
    WriteStatistics times_;  // read, input and compression time, peak context

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Result<PieceRead>> ready_;
    bool stopping_ = false;
    bool ended_ = false;  // the thread produced its last read or failure
    HashLanes lanes_;
    Thread thread_;  // last: joined before the state it uses goes away
};

}  // namespace ordwick
