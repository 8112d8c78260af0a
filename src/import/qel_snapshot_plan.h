// The identity of each snapshot a QEL import declares: key, type word,
// application, Program and role, dependencies, nested Programs and the tree an
// update is built into over its base. Decided package by package in handling order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "import/qel_classify.h"
#include "import/qel_tree.h"

namespace ordwick {

// Steps up to the built tree: what the importer stages before it reads NPDMs.
struct QelSnapshotStart {
    QelPackage package;
    QelClassification classification;
    uint64_t application_id = 0;
    std::string key;
    std::string type_word;  // "base", "update", "standalone-update" or "dlc"
    bool upgrade = false;   // an update held by the association
    ProgramMatch family_match;
    QelPackageTree tree;
};

struct QelNestedProgram {
    std::string name;  // "program1" .. "program15"
    std::string key;   // parent key, "-", name
    std::string type_word;
    uint64_t program_id = 0;
    std::string profile;                       // manifest text of the NPDM profile
    std::optional<std::string> required_base;  // key of the remembered base nested Program
};

struct QelPlannedSnapshot {
    std::string key;
    std::string type_word;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;  // none for a DLC
    std::string role;                    // "primary", "auxiliary" or "none"
    std::string profile;                 // "none", "meta-acid2048-v1", "meta-acid3072-v1"
    uint32_t version = 0;
    std::optional<uint64_t> addon_title_id;
    std::vector<std::pair<std::string, std::string>> dependencies;  // (relation, target key)
    std::vector<QelNestedProgram> nested;
    QelPackageTree tree;
};

// Reads a file of the staged tree by its path in the snapshot tree; nothing
// when it cannot be read (absent or any failure).
using StagedFileReader = std::function<std::optional<Bytes>(const std::string& path)>;

// The per-run memories of the rules: used keys, kept base trees, remembered
// nested Programs.
class QelSnapshotPlanner {
  public:
    QelSnapshotPlanner(const QelIndex& index, std::optional<QelProgramFamily> family,
                       std::optional<Switch2Association> association, ImportLimits limits);

    // Classification, application, key and type word, and the built tree.
    Result<QelSnapshotStart> start(const QelPackage& package);
    // The NPDM rules on the staged tree, Program and role, dependencies, nested
    // Programs; keeps a base's tree for the updates after it.
    Result<QelPlannedSnapshot> finish(QelSnapshotStart start, const StagedFileReader& read_staged);

  private:
    Result<std::vector<QelNestedProgram>> nested_programs(const QelSnapshotStart& start,
                                                          uint64_t parent_program,
                                                          const std::string& parent_profile,
                                                          const StagedFileReader& read_staged);

    const QelIndex& index_;
    std::optional<QelProgramFamily> family_;
    std::optional<Switch2Association> association_;
    ImportLimits limits_;
    std::set<std::string> used_keys_;
    std::optional<QelPackageTree> kept_base_;
    std::map<uint64_t, QelPackageTree> kept_family_bases_;  // by base Program ID
    std::map<std::pair<uint64_t, std::string>, std::pair<uint64_t, std::string>> remembered_;
};

}  // namespace ordwick
