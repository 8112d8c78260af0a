// The scan of a source package that precedes its rebuild recipe: one pass over
// the file that hashes every package entry and the whole file, and describes
// the bytes between entries as runs of one byte or as literal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "archive/rebuild_recipe.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file_probe.h"

namespace ordwick {

inline constexpr size_t kRecipeScanBufferBytes = 4194304;
inline constexpr size_t kRecipeScanBuffers = 4;
// A run of one byte at least this long becomes a Fill piece; shorter runs stay literal.
inline constexpr uint64_t kRecipeFillMinimum = 65536;

// A package entry as scanned: its name, size and the SHA-256 of its bytes.
struct ScanEntry {
    std::string name;
    uint64_t size = 0;
    Digest sha256{};

    bool operator==(const ScanEntry&) const = default;
};

// One piece of a scanned source: an entry, or a gap given as a Literal
// segment (length) or a Fill segment (byte, length), with a zero digest.
using ScanPiece = std::variant<ScanEntry, RecipeSegment>;

struct SourceScan {
    std::string path;               // the source path as given
    std::vector<ScanPiece> pieces;  // covering the source from its first to its last byte
    double started = 0;             // monotonic seconds when the scan began
    uint64_t source_size = 0;
    Digest source_sha256{};
    // The file's stamp when the scan opened it, before its first byte was
    // read; none for a virtual source. The recipe builder refuses a source
    // whose stamp differs, since the recipe would describe other bytes.
    std::optional<FileStamp> source_stamp;
};

// Fails with Cancelled "cancelled" once the options' cancel token is set.
Status recipe_cancelled(const WriterOptions& options);

// Reads the source at `path` (a file or a registered virtual source) once from
// end to end. Only the options' cancel token is used; it is polled before each
// entry and each gap.
Result<SourceScan> scan_source_package(const std::string& path, const WriterOptions& options);

}  // namespace ordwick
