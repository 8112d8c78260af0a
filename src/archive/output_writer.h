// The one path by which bytes reach a new archive's output file: a buffered,
// cancellable writer that enforces the archive size limit, the temporary-disk
// budget and the block order, plus the counted exact read used for inputs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "archive/layout.h"
#include "archive/write_statistics.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr size_t kOutputBufferSize = 0x100000;  // 1 MiB

// Owned by one write, on the writing thread. It borrows the output file, which
// must outlive it; the owner writes the buffer out with `flush_output` before
// writing the header slots, and a writer dropped without flushing discards its
// buffered bytes (a failed write deletes its output anyway).
//
// The buffer is four segments used in turn: while the writing thread fills
// one, a helper thread named "tq-output" writes the full ones before it to the
// file in order, so the writing thread waits for a write call only when every
// other segment is still on its way. A failed background write is returned by
// the next call that hands over a segment, flushes or reads back.
//
// With a write-back step set, a second helper asks the system to start writing
// the file out to the disk whenever that many more bytes reached the file, so
// that a durable flush at the end finds little left to write. Only a hint: its
// failures are ignored.
class OutputWriter {
  public:
    explicit OutputWriter(File& file);
    // Waits for the segments in flight and joins the helper thread.
    ~OutputWriter();
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    // Bytes written so far, buffered or not: the file offset of the next byte.
    uint64_t position() const { return position_; }
    // Block payloads appended so far; the next block must have this id.
    uint64_t blocks_written() const { return blocks_written_; }
    // CRC-32C of every payload appended, in block order (only with `verify`).
    const std::vector<uint32_t>& payload_crcs() const { return payload_crcs_; }
    File& file() { return *file_; }
    // Starts the write-back behind the writer every `step` bytes (0: never),
    // for a writer that began at the start of its file (positions are then
    // file offsets).
    void start_writeback_every(uint64_t step);

  private:
    friend Status write_output_bytes(OutputWriter&, ByteSpan, const WriterOptions&);
    friend Status write_block(OutputWriter&, uint32_t, BlockRecord&, BlockCodec, ByteSpan,
                              const WriterOptions&, WriteStatistics&, std::optional<uint32_t>);
    friend Status read_back_written(OutputWriter&, uint64_t, MutableByteSpan);
    friend Status flush_output(OutputWriter&);

    struct Background;
    uint8_t* segment(size_t index) const { return buffer_.get() + index % kSegments * kSegment; }
    uint8_t* filling() const { return segment(filling_); }
    Status hand_off(const WriterOptions& options);
    Status wait_in_flight(size_t at_most, size_t* in_flight = nullptr);

    static constexpr size_t kSegments = 4;
    static constexpr size_t kSegment = kOutputBufferSize / kSegments;
    File* file_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t filling_ = 0;   // the segment being filled; those before it may be in flight
    size_t buffered_ = 0;  // bytes in the segment being filled
    std::unique_ptr<Background> background_;
    uint64_t position_ = 0;
    uint64_t blocks_written_ = 0;
    std::vector<uint32_t> payload_crcs_;
};

// A writer with an empty 1 MiB buffer, position 0 and no blocks; its helper
// thread starts at the first full segment.
inline OutputWriter new_output_writer(File& file) {
    return OutputWriter(file);
}

// Polls cancellation, checks the position against overflow and
// `max_archive_size` (nothing is written when either fails), then appends.
Status write_output_bytes(OutputWriter& writer, ByteSpan bytes, const WriterOptions& options);
// Zero fill up to the next multiple of `alignment`.
Status pad_output(OutputWriter& writer, uint64_t alignment, const WriterOptions& options);
// Appends block `block_id`'s payload at the next multiple of 16 and fills the
// record's payload offset, stored size and codec. Blocks go strictly in id order.
// With `verify`, the payload's CRC-32C is kept for the read-back: `payload_crc`
// when the caller already has it (a compression worker computes it), else
// computed here.
Status write_block(OutputWriter& writer, uint32_t block_id, BlockRecord& record, BlockCodec codec,
                   ByteSpan payload, const WriterOptions& options, WriteStatistics& statistics,
                   std::optional<uint32_t> payload_crc = std::nullopt);
// Reads bytes already written (buffered or in the file) at `offset`.
Status read_back_written(OutputWriter& writer, uint64_t offset, MutableByteSpan destination);
// Writes the buffered bytes out to the file.
Status flush_output(OutputWriter& writer);

// Fills `buffer` from `reader`, polling cancellation before every read and once
// after the last; interrupted reads are retried; a read of 0 bytes fails with
// Io "unexpected end of file". With `count`, every byte read advances the done
// counter of the options' progress counters.
Status read_exact_counted(ByteSource& reader, MutableByteSpan buffer, const WriterOptions& options,
                          bool count);

}  // namespace ordwick
