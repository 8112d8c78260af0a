// The reader the archive writer gets for one tree file of a QEL import: a QEL
// entry read from the package file, or any other source through its verified
// reader; opened at the first read and closed as soon as the end is reached.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "import/qel_source_file.h"

namespace ordwick {

// Opens the verified reader of a tree file that has no QEL entry.
using VerifiedSourceOpener = std::function<Result<std::unique_ptr<ByteSource>>()>;

class QelSourceReader final : public ByteSource {
  public:
    // `entry` set: the file is that QEL entry; otherwise `open_other` opens it.
    QelSourceReader(std::shared_ptr<const QelSourceFile> entry, VerifiedSourceOpener open_other,
                    CancelToken cancel);
    // An error in opening becomes an I/O error carrying its message.
    IoResult<size_t> read(MutableByteSpan buffer) override;

  private:
    std::shared_ptr<const QelSourceFile> entry_;
    VerifiedSourceOpener open_other_;
    CancelToken cancel_;
    std::unique_ptr<ByteSource> inner_;
    bool finished_ = false;
};

}  // namespace ordwick
