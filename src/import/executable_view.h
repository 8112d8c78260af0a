// Executable view validation of a declared tree: the ExeFS's Program descriptor and
// NSO modules are validated and become evidence, and declared facts that disagree
// with them stop the import.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/options.h"
#include "base/reader.h"
#include "import/declaration.h"
#include "import/evidence.h"
#include "import/executable_facts.h"
#include "import/import_limits.h"
#include "platform/file.h"

namespace ordwick {

// One file of the tree below "exefs/", as the inventory listed it.
struct ExeFsFile {
    std::string tree_path;    // "exefs/..."
    std::string source_path;  // relative to the pinned root; the location of native evidence
    uint64_t size = 0;
};

// How the validation reaches the bytes of those files: the file opened at its
// extent (ExeFS files lie below the pinned root, so the extent starts at 0), and
// the verified reader whose final read proves the bytes are those the inventory saw.
class ExeFsSources {
  public:
    virtual ~ExeFsSources() = default;
    virtual Result<File> open_source_extent(const ExeFsFile& file) = 0;
    virtual Result<std::unique_ptr<ByteSource>> open_verified_source_reader(
        const ExeFsFile& file) = 0;
};

// The parts of a declared tree that the validation reads and writes.
struct ExecutableView {
    const SnapshotDeclaration& declaration;
    bool has_exefs_directory = false;
    const std::vector<ExeFsFile>& exefs_files;  // in tree path order
    ExeFsSources& sources;
    const CancelToken& cancel;
    ContentScope& scope;                       // its program_id and build_id evidence
    std::map<std::string, NsoFacts>& modules;  // tree path of a module to its facts
    uint64_t& executable_work;                 // bytes decoded from the modules
};

// Starts by clearing what an earlier run recorded; on failure the caller drops the
// tree, so partial changes do not matter.
Status validate_executable_view(ExecutableView& view, const ImportLimits& limits);

struct DeclaredTree;
// The same over a declared tree: its "exefs/" files read through the verified
// source readers, its scope, modules and executable work changed in place.
Status validate_executable_view(DeclaredTree& tree, const ImportLimits& limits);

}  // namespace ordwick
