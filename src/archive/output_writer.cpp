// The buffered output writer of a new archive and the counted exact read.
#include "archive/output_writer.h"

#include <algorithm>
#include <cstring>

#include "base/checksum.h"

namespace ordwick {

namespace {

constexpr uint8_t kZeros[4096] = {};

Status write_file(File& file, ByteSpan bytes) {
    if (auto r = file.write_all(bytes); !r)
        return std::unexpected(io_error(r.error()));
    return {};
}

}  // namespace

OutputWriter::OutputWriter(File& file) : file_(&file), buffer_(new uint8_t[kOutputBufferSize]) {}

Status flush_output(OutputWriter& w) {
    if (w.buffered_ == 0)
        return {};
    OW_TRY(write_file(*w.file_, ByteSpan(w.buffer_.get(), w.buffered_)));
    w.buffered_ = 0;
    return {};
}

Status write_output_bytes(OutputWriter& w, ByteSpan bytes, const WriterOptions& options) {
    OW_TRY(check_write_cancelled(options));
    uint64_t next = OW_TRY(checked_add(w.position_, bytes.size(), "archive position overflow"));
    if (next > options.max_archive_size) {
        return fail(WriterErrorKind::ResourceLimit, "output archive exceeds configured size limit");
    }
    if (bytes.size() <= kOutputBufferSize - w.buffered_) {
        std::memcpy(w.buffer_.get() + w.buffered_, bytes.data(), bytes.size());
        w.buffered_ += bytes.size();
    } else {
        OW_TRY(flush_output(w));
        if (bytes.size() >= kOutputBufferSize) {
            OW_TRY(write_file(*w.file_, bytes));
        } else {
            std::memcpy(w.buffer_.get(), bytes.data(), bytes.size());
            w.buffered_ = bytes.size();
        }
    }
    w.position_ = next;
    return {};
}

Status pad_output(OutputWriter& w, uint64_t alignment, const WriterOptions& options) {
    uint64_t target = OW_TRY(align_up(w.position(), alignment));
    while (w.position() < target) {
        uint64_t n = std::min<uint64_t>(target - w.position(), sizeof kZeros);
        OW_TRY(write_output_bytes(w, ByteSpan(kZeros, n), options));
    }
    return {};
}

Status write_block(OutputWriter& w, uint32_t block_id, BlockRecord& record, BlockCodec codec,
                   ByteSpan payload, const WriterOptions& options, WriteStatistics& statistics) {
    if (block_id != w.blocks_written_) {
        return fail(WriterErrorKind::Integrity, "blocks were not written in ID order");
    }
    Stopwatch timer;
    OW_TRY(pad_output(w, kSectionAlignment, options));
    uint64_t end =
        OW_TRY(checked_add(w.position_, payload.size(), "temporary disk accounting overflow"));
    OW_TRY(check_temp_disk_budget(options, end));
    record.payload_offset = w.position_;
    record.codec = codec;
    if (payload.size() > UINT32_MAX)
        return fail(WriterErrorKind::ResourceLimit, "stored block exceeds u32");
    record.stored_size = static_cast<uint32_t>(payload.size());
    OW_TRY(write_output_bytes(w, payload, options));
    if (options.verify)
        w.payload_crcs_.push_back(crc32c(payload));
    w.blocks_written_ += 1;
    timer.add_to(statistics.block_write_time);
    return {};
}

Status read_back_written(OutputWriter& w, uint64_t offset, MutableByteSpan destination) {
    uint64_t end;
    if (__builtin_add_overflow(offset, destination.size(), &end) || end > w.position_) {
        return fail(WriterErrorKind::Integrity, "read past written data");
    }
    uint64_t buffer_start = w.position_ - w.buffered_;
    if (offset >= buffer_start) {
        if (!destination.empty()) {
            std::memcpy(destination.data(), w.buffer_.get() + (offset - buffer_start),
                        destination.size());
        }
        return {};
    }
    if (end > buffer_start)
        OW_TRY(flush_output(w));
    // A positioned read leaves the file position where the writer needs it.
    if (auto r = w.file_->read_exact_at(destination, offset); !r)
        return std::unexpected(io_error(r.error()));
    return {};
}

Status read_exact_counted(ByteSource& reader, MutableByteSpan buffer, const WriterOptions& options,
                          bool count) {
    size_t filled = 0;
    while (true) {
        OW_TRY(check_write_cancelled(options));
        if (filled == buffer.size())
            return {};
        auto n = reader.read(buffer.subspan(filled));
        if (!n) {
            if (n.error().is_interrupted())
                continue;
            return std::unexpected(io_error(n.error()));
        }
        if (*n == 0)
            return fail(WriterErrorKind::Io, "unexpected end of file");
        filled += *n;
        if (count && options.progress)
            add_progress_done(*options.progress, *n);
    }
}

}  // namespace ordwick
