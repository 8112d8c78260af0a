// Writer input from a composed import tree: the lazy reader that opens an
// imported file at its first read, the read-ahead action over the same source,
// and the adapter that turns one declared tree into a SnapshotInput.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/writer_input.h"
#include "base/error.h"
#include "base/reader.h"

namespace ordwick {

// One imported file's source bound to its pinned source root: an entry of a
// QEL package or a file below the root. The import subsystem implements it; it
// is shared between a file's lazy reader and its read-ahead action, so `open`
// (on the writing thread) and `read_ahead_copy` (on a read-ahead thread) may run
// at the same time: neither may change state that the other reads.
class ImportSourceOrigin {
  public:
    virtual ~ImportSourceOrigin() = default;
    // Opens the source for reading from its start.
    virtual IoResult<std::unique_ptr<ByteSource>> open() const = 0;
    // Opens the source by itself and has the system bring its range into the
    // file cache; every failure is ignored.
    virtual void read_ahead_copy() const = 0;
};

// One file of a composed import tree: a defining file (origin and slot), an
// aliasing file (slot only) or a plain file (origin only), with its size.
struct ImportFileSource {
    enum class Kind : uint8_t { Plain = 0, Defining = 1, Aliasing = 2 };
    Kind kind = Kind::Plain;
    uint64_t size = 0;
    std::shared_ptr<const ImportSourceOrigin> origin;  // absent for an aliasing file
    std::shared_ptr<SharedFileSlot> slot;              // present for defining and aliasing files
};

// The facts of one declared snapshot that its SnapshotInput carries.
struct ImportSnapshotFacts {
    std::optional<uint64_t> program_id;
    std::optional<uint64_t> addon_title_id;
    uint32_t numeric_version = 0;
    std::optional<std::array<uint8_t, 16>> content_id;
    std::optional<Digest> build_id;
    SnapshotType snapshot_type = SnapshotType::Base;
};

// What the writer reads of a composed import tree: its completeness, its
// directory paths and its files by path (relative, "/"-joined, the root being
// the empty path and not listed), and the snapshot facts.
struct ImportTreeView {
    bool complete = false;
    std::vector<std::string> directories;
    std::vector<std::pair<std::string, ImportFileSource>> files;
    ImportSnapshotFacts facts;
};

// The FileInput of one imported file. An aliasing file gets the empty reader
// and opens nothing; any other file a lazy reader over its origin and a
// read-ahead action over the same origin.
FileInput open_input_file_reader(const ImportFileSource& source);

// One declared snapshot's input: its tree, `dependencies`, the NPDM payload
// "exefs/main.npdm" when the tree holds it, and the snapshot facts.
Result<SnapshotInput> writer_input_from_tree(const ImportTreeView& tree,
                                             std::vector<DependencyInput> dependencies);

}  // namespace ordwick
