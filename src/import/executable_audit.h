// The quick check of the executable part of one extracted tree without a manifest:
// every NSO module of its "exefs" directory decoded, "main.npdm" validated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "import/executable_facts.h"
#include "import/import_limits.h"
#include "platform/file.h"

namespace ordwick {

struct ExecutableAudit {
    std::map<std::string, NsoFacts> modules;  // file name inside "exefs" to its facts
    std::optional<NpdmFacts> npdm;            // present when "exefs/main.npdm" validated
    bool operator==(const ExecutableAudit&) const = default;
};

// What the audit reads of a tree pinned below its folder: the sorted, filtered names
// of a directory (at most `entry_limit` of them) and files opened by a '/'-separated
// relative path without following links. The pinned source root provides both.
class PinnedTreeReader {
  public:
    virtual ~PinnedTreeReader() = default;
    virtual Result<std::vector<std::string>> list_source_names(std::string_view directory,
                                                               uint64_t entry_limit) = 0;
    virtual Result<File> open_pinned_relative(std::string_view path) = 0;
};

// Audits the "exefs" directory of a pinned tree against `profile`. Every handle it
// opens is closed before it returns.
Result<ExecutableAudit> audit_executable_tree(PinnedTreeReader& tree, NpdmProfile profile,
                                              const ImportLimits& limits,
                                              const CancelToken& cancel);

// Pins the tree folder at `tree_folder` and audits it; the pinned root and every
// handle are released on success and on failure.
Result<ExecutableAudit> audit_executable_tree(const std::string& tree_folder, NpdmProfile profile,
                                              const ImportLimits& limits,
                                              const CancelToken& cancel);

}  // namespace ordwick
