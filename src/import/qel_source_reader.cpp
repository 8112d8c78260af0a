// The lazily opened reader of one QEL-import tree file.
#include "import/qel_source_reader.h"

#include "import/qel_entry_reader.h"

namespace ordwick {

// Passes reads through to an inner source that it opens on demand, preferring the QEL entry over
// the other opener; a failed open leaves nothing stored, so the next read tries again.
QelSourceReader::QelSourceReader(std::shared_ptr<const QelSourceFile> entry,
                                 VerifiedSourceOpener open_other, CancelToken cancel)
    : entry_(std::move(entry)), open_other_(std::move(open_other)), cancel_(std::move(cancel)) {}

IoResult<size_t> QelSourceReader::read(MutableByteSpan buffer) {
    // Once the end was seen, later reads return 0 without reopening the source.
    if (finished_)
        return 0;
    if (!inner_) {
        Result<std::unique_ptr<ByteSource>> opened =
            entry_        ? Result<std::unique_ptr<ByteSource>>(open_qel_entry(*entry_, cancel_))
            : open_other_ ? open_other_()
                          : std::unexpected(invalid_input_error("source missing"));
        if (!opened)
            return std::unexpected(IoError::other(opened.error().message));
        inner_ = std::move(*opened);
    }
    const size_t got = OW_TRY(inner_->read(buffer));
    // Zero bytes into an empty buffer does not mean the end, so the source stays open.
    if (got == 0 && !buffer.empty()) {
        inner_.reset();  // closes the file
        finished_ = true;
    }
    return got;
}

}  // namespace ordwick
