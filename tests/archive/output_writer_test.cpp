// The buffered output writer: size limit, padding, block placement and order,
// read-back across the buffer, and the counted exact read.
#include "archive/output_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>

#include "block_store_fixture.h"

namespace ordwick {
namespace {

using testing::error;
using testing::OutputFixture;

// The limit is inclusive: 9999 bytes and then 1 more land exactly on 10000 and are accepted, while
// the next byte is refused.
TEST(OutputWriter, WritesUpToTheSizeLimitAndNotOneByteMore) {
    OutputFixture out;
    WriterOptions options;
    options.max_archive_size = 10000;
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(9999, 1), options));
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(1, 2), options));
    auto over = write_output_bytes(out.writer, Bytes(1, 3), options);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), error(WriterErrorKind::ResourceLimit,
                                  "output archive exceeds configured size limit"));
    // A refused write moves nothing. The position still counts the accepted bytes, and the flush
    // brings exactly those to the file.
    EXPECT_EQ(out.writer.position(), 10000u);
    ASSERT_TRUE(flush_output(out.writer));
    EXPECT_EQ(out.file_bytes().size(), 10000u);
}

TEST(OutputWriter, PositionOverflowAndCancellation) {
    OutputFixture out;
    WriterOptions options;
    // With the limit at its maximum no 64-bit sum can exceed it, so the overflow check has to
    // catch the next write by itself.
    options.max_archive_size = UINT64_MAX;
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(16, 0), options));
    // A span whose length would carry the position past 2^64.
    ByteSpan huge(reinterpret_cast<const uint8_t*>(&options), SIZE_MAX - 8);
    // With a 64-bit size_t, 16 + (2^64 - 9) wraps to 7, which a plain comparison with the limit
    // would accept. The refusal must also come before any byte is copied, because the span claims
    // far more memory than the options object behind it has.
    EXPECT_EQ(write_output_bytes(out.writer, huge, options).error(),
              error(WriterErrorKind::ResourceLimit, "archive position overflow"));
    // One more byte would fit the limit, so only the token can cause this refusal.
    options.cancel->set();
    EXPECT_EQ(write_output_bytes(out.writer, Bytes(1, 0), options).error(),
              error(WriterErrorKind::Cancelled, "archive write cancelled"));
    EXPECT_EQ(out.writer.position(), 16u);
}

TEST(OutputWriter, PaddingAndBlockPlacement) {
    OutputFixture out;
    WriterOptions options;
    WriteStatistics stats;
    // 8192 is already a multiple of 16, so the padding call that follows adds nothing.
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
    ASSERT_TRUE(pad_output(out.writer, 16, options));
    EXPECT_EQ(out.writer.position(), 8192u);

    // Three payloads of 5, 20 and 7 bytes.
    std::vector<BlockRecord> records(3);
    const size_t sizes[3] = {5, 20, 7};
    // IDs start at 0 and rise by one, as write_block requires. The fill byte 0xA0 + id tells the
    // payloads apart in the file.
    for (uint32_t id = 0; id < 3; ++id) {
        Bytes payload(sizes[id], static_cast<uint8_t>(0xA0 + id));
        ASSERT_TRUE(
            write_block(out.writer, id, records[id], BlockCodec::Raw, payload, options, stats));
    }
    // Padding goes in front of a payload, not behind it: the first ends at 8197, so the second
    // starts at 8208; that one ends at 8228, so the third starts at 8240.
    EXPECT_EQ(records[0].payload_offset, 8192u);
    EXPECT_EQ(records[1].payload_offset, 8208u);
    EXPECT_EQ(records[2].payload_offset, 8240u);
    EXPECT_EQ(records[1].stored_size, 20u);
    EXPECT_EQ(out.writer.position() - 8192, 55u);  // no padding after the last payload
    EXPECT_EQ(out.writer.blocks_written(), 3u);
    // The checksums cover the payload bytes without their padding and stand in ID order.
    EXPECT_EQ(out.writer.payload_crcs(),
              (std::vector<uint32_t>{crc32c(Bytes(5, 0xA0)), crc32c(Bytes(20, 0xA1)),
                                     crc32c(Bytes(7, 0xA2))}));
    // The last payload ends at 8247, and an explicit call is what rounds that up to 8256.
    ASSERT_TRUE(pad_output(out.writer, 16, options));
    EXPECT_EQ(out.writer.position(), 8256u);
    ASSERT_TRUE(flush_output(out.writer));
    Bytes file = out.file_bytes();
    // The eleven bytes between the first payload's end and the second's start must be zeros.
    for (size_t i = 8197; i < 8208; ++i)
        EXPECT_EQ(file[i], 0) << i;
    EXPECT_EQ(file[8208], 0xA1);
}

TEST(OutputWriter, PayloadAfterAnUnalignedPositionIsPadded) {
    OutputFixture out;
    WriterOptions options;
    // With verify off the writer keeps no payload checksums, which is why the list is expected to
    // be empty below.
    options.verify = 0;
    WriteStatistics stats;
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(8200, 0x55), options));
    BlockRecord record;
    // Three bytes are too few even for a Zstandard frame's magic number, yet the write succeeds:
    // the payload is not checked against the codec, which is just noted in the record.
    ASSERT_TRUE(
        write_block(out.writer, 0, record, BlockCodec::Zstandard, Bytes(3, 9), options, stats));
    EXPECT_EQ(record.payload_offset, 8208u);
    EXPECT_EQ(record.codec, BlockCodec::Zstandard);
    EXPECT_TRUE(out.writer.payload_crcs().empty());
    Bytes back(8);
    // Bytes 8200 to 8207 are the padding in front of the payload. They can be read back although
    // nothing has been flushed explicitly.
    ASSERT_TRUE(read_back_written(out.writer, 8200, back));
    EXPECT_EQ(back, Bytes(8, 0));
}

TEST(OutputWriter, BlockFailures) {
    struct Case {
        const char* name;
        // Blocks below this ID are written first, so it is also the ID the writer expects next.
        // With 4, blocks 0 to 3 are in place and ID 5 skips one.
        uint64_t written_first;
        uint32_t id;
        // The 8192 bytes written up front fit a budget of 8200, but a 16-byte block would bring
        // the total to 8208.
        uint64_t temp_budget;
        WriterError expected;
    } cases[] = {
        {"out of order", 4, 5, UINT64_MAX,
         error(WriterErrorKind::Integrity, "blocks were not written in ID order")},
        {"disk budget", 0, 0, 8200,
         error(WriterErrorKind::ResourceLimit,
               "combined temporary files exceed configured disk budget")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFixture out;
        WriterOptions options;
        options.temp_disk_budget = c.temp_budget;
        WriteStatistics stats;
        ASSERT_TRUE(write_output_bytes(out.writer, Bytes(8192, 0), options));
        // Sized so that records[c.id] exists even for the skipped-ahead ID: 5 needs six records.
        std::vector<BlockRecord> records(c.id + 1);
        for (uint32_t id = 0; id < c.written_first; ++id) {
            ASSERT_TRUE(write_block(out.writer, id, records[id], BlockCodec::Raw, Bytes(4, 1),
                                    options, stats));
        }
        uint64_t before = out.writer.position();
        auto r = write_block(out.writer, c.id, records[c.id], BlockCodec::Raw, Bytes(16, 1),
                             options, stats);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        EXPECT_EQ(out.writer.blocks_written(), c.written_first);
        // A failed block is not counted, but the position may have moved, for instance by padding.
        // The bound allows for that and no more than the block's 16 bytes.
        EXPECT_LE(out.writer.position(), before + 16);
    }
}

TEST(OutputWriter, ReadBackAcrossTheBufferMatchesAFlushedRead) {
    OutputFixture out;
    WriterOptions options;
    Bytes data = testing::random_bytes(3 * kOutputBufferSize + 777, 1);
    // Written in uneven pieces so that part of it is still buffered.
    for (size_t at = 0; at < data.size();) {
        // The last piece is whatever remains, so the loop ends exactly at the end of the data.
        size_t n = std::min<size_t>(data.size() - at, 300'001);
        ASSERT_TRUE(write_output_bytes(out.writer, ByteSpan(data).subspan(at, n), options));
        at += n;
    }
    struct Range {
        uint64_t offset, length;
    } ranges[] = {{0, 100},
                  {data.size() - 50, 50},
                  {data.size() - 400'000, 400'000},
                  {123, 0},
                  // from the file through the segments being written out into the one
                  // being filled
                  {2'000'000, data.size() - 2'000'000},
                  // every segment of the buffer
                  {data.size() - 1'000'000, 1'000'000}};
    for (const Range& r : ranges) {
        Bytes back(r.length);
        // Reading back must work for bytes in the file, in the buffer or in both, and a length of
        // zero succeeds as well.
        ASSERT_TRUE(read_back_written(out.writer, r.offset, back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + r.offset)) << r.offset;
    }
    // The writer goes on appending where it was.
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(3, 0xEE), options));
    ASSERT_TRUE(flush_output(out.writer));
    // After a flush the buffer starts afresh: bytes across the flush read back.
    ASSERT_TRUE(write_output_bytes(out.writer, Bytes(5, 0xDD), options));
    Bytes across(8);
    // The first three bytes were flushed and the last five are still buffered, so this one read
    // joins both sources.
    ASSERT_TRUE(read_back_written(out.writer, data.size(), across));
    EXPECT_EQ(across, (Bytes{0xEE, 0xEE, 0xEE, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD}));
    ASSERT_TRUE(flush_output(out.writer));
    // Comparing the whole file with the extended data also shows that the reads in between did not
    // disturb the place where the writer appends.
    data.insert(data.end(), {0xEE, 0xEE, 0xEE, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD});
    Bytes file = out.file_bytes();
    EXPECT_EQ(file, data);

    Bytes past(2);
    // The first of the two bytes exists and the second does not; the read fails as a whole instead
    // of coming back short.
    EXPECT_EQ(read_back_written(out.writer, file.size() - 1, past).error(),
              error(WriterErrorKind::Integrity, "read past written data"));
    // UINT64_MAX + 2 wraps to 1, so a bounds check that simply adds offset and length would let
    // this through.
    EXPECT_EQ(read_back_written(out.writer, UINT64_MAX, past).error(),
              error(WriterErrorKind::Integrity, "read past written data"));
}

// Hands out scripted results: a byte count to deliver, or an error.
class ScriptedSource final : public ByteSource {
  public:
    struct Step {
        size_t bytes;
        int os_error;  // non-zero: fail with this code instead
    };
    // The token is shared with the caller's options, so setting it here is seen by the function
    // under test. Null means the source never cancels.
    explicit ScriptedSource(std::deque<Step> steps, CancelToken cancel_after = nullptr)
        : steps_(std::move(steps)), cancel_after_(std::move(cancel_after)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        // A used-up script reads as end of file, which is what zero bytes mean to the caller.
        if (steps_.empty())
            return 0;
        Step step = steps_.front();
        steps_.pop_front();
        if (step.os_error != 0)
            return std::unexpected(IoError::from_os(step.os_error));
        // A step is used up by one call even if the buffer is smaller than its byte count; the
        // rest is not delivered later.
        size_t n = std::min(step.bytes, buffer.size());
        std::fill_n(buffer.begin(), n, 0x42);
        // The token is set while the final bytes are still being delivered, so the caller gets a
        // full read and a cancellation together.
        if (cancel_after_ && steps_.empty())
            cancel_after_->set();
        return n;
    }

  private:
    std::deque<Step> steps_;
    CancelToken cancel_after_;
};

// A file that cannot be flushed (a device) fails the early data flushes of
// the write-back; the failure is kept for the final flush instead of being
// lost with the hint.
TEST(OutputWriter, AFailedEarlyFlushIsReportedWhenTheWriteBackStops) {
    // The null device accepts writes, so the failure can come only from flushing the data, not
    // from writing it.
    auto device = File::open("/dev/null", OpenMode::ReadWrite);
    ASSERT_TRUE(device);
    OutputWriter writer(*device);
    writer.start_writeback_every(1 << 20);
    WriterOptions options;
    const Bytes piece(1 << 20, 7);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(write_output_bytes(writer, piece, options));
    // This flush succeeds although an early data flush may already have failed; that error is
    // handed out by stop_writeback alone.
    ASSERT_TRUE(flush_output(writer));
    // The write-back runs on its own thread; give it the moment it needs to
    // take up the bytes written before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = writer.stop_writeback();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, WriterErrorKind::Io);
    // Error 22 is EINVAL on Linux, the code fsync and fdatasync give for a file that cannot be
    // synced.
    EXPECT_NE(stopped.error().message.find("os error 22"), std::string::npos)
        << stopped.error().message;
    // Stopping again finds nothing left to report.
    EXPECT_TRUE(writer.stop_writeback());
}

TEST(ReadExactCounted, Table) {
    struct Case {
        const char* name;
        std::deque<ScriptedSource::Step> steps;
        size_t length;
        // Decides whether delivered bytes are added to the progress counter; the read itself is
        // the same either way.
        bool count;
        bool cancel_after_last;
        std::optional<WriterError> expected;
        // The expected counter value, checked after failures too: an early end after 4 of 10 bytes
        // still leaves 4 counted, and a cancellation after the last piece leaves 10.
        uint64_t done;
    } cases[] = {
        {"pieces counted", {{3, 0}, {7, 0}}, 10, true, false, std::nullopt, 10},
        {"not counted", {{10, 0}}, 10, false, false, std::nullopt, 0},
        {"interrupted retried", {{4, 0}, {0, EINTR}, {6, 0}}, 10, true, false, std::nullopt, 10},
        {"early end",
         {{4, 0}},
         10,
         true,
         false,
         error(WriterErrorKind::Io, "unexpected end of file"),
         4},
        {"system failure",
         {{0, EIO}},
         10,
         true,
         false,
         error(WriterErrorKind::Io, os_error_text(EIO).c_str()),
         0},
        {"cancel after full",
         {{10, 0}},
         10,
         true,
         true,
         error(WriterErrorKind::Cancelled, "archive write cancelled"),
         10},
        {"empty read", {}, 0, true, false, std::nullopt, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh options give each case its own token and a counter starting at zero.
        WriterOptions options;
        ScriptedSource source(c.steps, c.cancel_after_last ? options.cancel : nullptr);
        Bytes buffer(c.length);
        auto r = read_exact_counted(source, buffer, options, c.count);
        if (c.expected) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.expected);
        } else {
            // The buffer is compared only on success, since a failed read may have filled just
            // part of it.
            EXPECT_TRUE(r);
            EXPECT_EQ(buffer, Bytes(c.length, 0x42));
        }
        EXPECT_EQ(options.progress->done.load(), c.done);
    }
    // A call of length 0 still polls the token.
    WriterOptions cancelled;
    cancelled.cancel->set();
    ScriptedSource none({});
    EXPECT_FALSE(read_exact_counted(none, {}, cancelled, true));
}

}  // namespace
}  // namespace ordwick
