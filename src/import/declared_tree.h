// The records a tree import passes from step to step: one declared tree
// (DeclaredTree), one file of it with the source its bytes come from (TreeFile),
// and a QEL-backed file that a caller streams into a tree (QelSourceRef).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/options.h"
#include "import/declaration.h"
#include "import/evidence.h"
#include "import/executable_facts.h"
#include "import/pinned_root.h"
#include "import/qel_source_file.h"

namespace ordwick {

// How a streamed file relates to the same entry in other snapshots: its own
// content, the base snapshot's copy that later snapshots share, or taken over
// from the base through an update overlay.
enum class FileSharing : uint8_t { Own = 0, BaseSnapshot = 1, Inherited = 2 };

// One file of a declared tree and where its bytes are read from: below a pinned
// root (by `source_path`), from a QEL file entry, or from a plain path.
struct TreeFile {
    std::string tree_path;
    std::string source_path;  // relative to the pinned root; the location of native evidence
    std::shared_ptr<const PinnedRoot> pinned_root;
    std::optional<std::string> plain_path;
    std::shared_ptr<const QelSourceFile> qel_entry;
    uint64_t size = 0;    // bytes of the extent
    uint64_t offset = 0;  // start of the extent in the file (0 below a pinned root)
    std::optional<Digest> content_sha256;  // recorded for files directly in "exefs"
    FileSharing sharing = FileSharing::Own;
    std::shared_ptr<SharedFileSlot> content_slot;  // BaseSnapshot and Inherited files only
};

// The inventory of one declared snapshot tree.
struct DeclaredTree {
    ContentScope scope;
    SnapshotDeclaration declaration;
    std::string prefix;  // the tree's root below the pinned root; empty for root "."
    std::shared_ptr<const PinnedRoot> source_root;
    Digest namespace_sha256{};
    std::set<std::string> program_views;
    CancelToken cancel;
    std::map<std::string, NsoFacts> modules;  // tree path of a module to its facts
    std::map<std::string, TreeFile> files;    // tree path to file
    std::set<std::string> directories;
    uint64_t memory_estimate = kMiB;
    uint64_t executable_work = 0;
};

// A file streamed into a tree from a QEL package without lying below the source
// root. BaseSnapshot and Inherited references to one entry share one content slot.
struct QelSourceRef {
    std::string path;  // relative to the snapshot's tree
    uint64_t size = 0;
    Digest sha256{};
    std::shared_ptr<const QelSourceFile> entry;
    FileSharing sharing = FileSharing::Own;
    std::shared_ptr<SharedFileSlot> content_slot;
};

// The prefix of a declaration's tree: empty for the root ".", else the root.
inline std::string tree_prefix(const SnapshotDeclaration& declaration) {
    return declaration.root == "." ? std::string() : declaration.root;
}

}  // namespace ordwick
