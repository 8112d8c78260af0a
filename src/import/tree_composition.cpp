// Composition of a partial tree over its exact base.
#include "import/tree_composition.h"

#include <set>
#include <string>

#include "base/utf8.h"
#include "import/declared_inventory.h"

namespace ordwick {

namespace {

// True when `path` is `root` or lies below it.
bool at_or_below(const std::string& path, const std::string& root) {
    // The character after the prefix has to be a slash: "romfs/a" covers "romfs/a/b" but not
    // "romfs/ab".
    return path == root ||
           (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

WriterError base_mismatch() {
    return invalid_input_error("composition base identity/scope/version mismatch");
}

// Accepts only an update over the very snapshot it names: same platform and application, a
// strictly lower base version, and a base that is not a DLC. A program ID the update declares has
// to equal the base's, so a base without one fails too.
Status check_base(const DeclaredTree& partial, const Composition& composition,
                  const DeclaredTree& base, const Digest& base_identity) {
    const SnapshotDeclaration& p = partial.declaration;
    const SnapshotDeclaration& b = base.declaration;
    if (composition.exact_identity != base_identity || p.snapshot_type != SnapshotType::Update ||
        p.platform != b.platform || p.application_id != b.application_id ||
        (p.program_id && base.scope.program_id.value != p.program_id) ||
        p.numeric_version <= b.numeric_version || b.snapshot_type == SnapshotType::Dlc)
        return std::unexpected(base_mismatch());
    return {};
}

Status check_consistency(const std::map<std::string, TreeFile>& files,
                         const std::set<std::string>& directories) {
    // One set for files and directories together, holding case-folded paths. "romfs/A" and
    // "romfs/a" therefore collide, also when one is a file and the other a directory.
    std::set<std::string> seen;
    auto check = [&](const std::string& path) -> Status {
        if (!seen.insert(fold_ascii(path)).second)
            return std::unexpected(invalid_input_error("composed paths have case/type collision"));
        // Walks up through every parent. For "a/b/c" it cuts at 3 and then 1, checking "a/b" and
        // "a". The test for `cut > 0` also keeps `cut - 1` from wrapping.
        for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0;
             cut = path.rfind('/', cut - 1)) {
            std::string parent = path.substr(0, cut);
            if (!directories.contains(parent) || files.contains(parent))
                return std::unexpected(
                    invalid_input_error("composition path parent is not a directory"));
        }
        return {};
    };
    for (const auto& [path, file] : files)
        OW_TRY(check(path));
    for (const std::string& path : directories)
        OW_TRY(check(path));
    return {};
}

// Charges 1 MiB for the tree, then 1024 bytes per entry plus 4 per path byte, and for files 2 per
// byte of the source path. A file with 10-byte path and source path costs 1024 + 40 + 20 = 1084.
Result<uint64_t> composed_estimate(const std::map<std::string, TreeFile>& files,
                                   const std::set<std::string>& directories) {
    const char* overflow = "composed inventory exceeds budget";
    uint64_t estimate = kMiB;
    for (const auto& [path, file] : files) {
        uint64_t charge = 1024 + 4 * static_cast<uint64_t>(path.size()) +
                          2 * static_cast<uint64_t>(file.source_path.size());
        estimate = OW_TRY(checked_add(estimate, charge, overflow));
    }
    for (const std::string& path : directories)
        estimate =
            OW_TRY(checked_add(estimate, 1024 + 4 * static_cast<uint64_t>(path.size()), overflow));
    return estimate;
}

}  // namespace

Result<DeclaredTree> compose_tree(DeclaredTree partial, const DeclaredTree& base,
                                  const Digest& base_identity, const ImportLimits& limits) {
    if (!partial.declaration.composition)
        return std::unexpected(invalid_input_error("composition missing"));
    Composition composition = *partial.declaration.composition;
    OW_TRY(check_base(partial, composition, base, base_identity));

    // Noted before the file map is moved away and replaced by the base's, since the evidence
    // origins at the end depend on who supplied these two files.
    bool own_main = partial.files.contains("exefs/main");
    bool own_npdm = partial.files.contains("exefs/main.npdm");
    std::map<std::string, TreeFile> partial_files = std::move(partial.files);
    std::set<std::string> partial_directories = std::move(partial.directories);
    partial.files = base.files;
    partial.directories = base.directories;
    // From here on `partial` holds copies of the base's entries, and its own wait in the two
    // locals. Removals, directories and files are then applied in that order.
    auto& files = partial.files;
    auto& directories = partial.directories;

    for (const std::string& removed : composition.remove) {
        // Checked against what earlier removals left, so naming "romfs/a" and then "romfs/a/b"
        // fails at the second. Removals come first so that a deleted file can be replaced by a
        // directory of the same name, or the reverse.
        if (!files.contains(removed) && !directories.contains(removed))
            return std::unexpected(
                invalid_input_error("tombstone does not identify an exact base path"));
        std::erase_if(files, [&](const auto& entry) { return at_or_below(entry.first, removed); });
        std::erase_if(directories,
                      [&](const std::string& path) { return at_or_below(path, removed); });
    }
    for (const std::string& directory : partial_directories) {
        if (files.contains(directory))
            return std::unexpected(
                invalid_input_error("file/directory replacement needs explicit deletion"));
        directories.insert(directory);
    }
    for (auto& [path, file] : partial_files) {
        // A file may replace a file silently, but taking the place of a directory needs a removal
        // first.
        if (directories.contains(path))
            return std::unexpected(
                invalid_input_error("directory/file replacement needs explicit deletion"));
        files.insert_or_assign(path, std::move(file));
    }
    // Catches what the exact-path checks above miss: names differing only in case, and entries
    // whose parent directory was removed.
    OW_TRY(check_consistency(files, directories));

    // An overflow in the estimate is reported like an exceeded budget; the test order keeps a
    // failed result from being dereferenced.
    auto estimate = composed_estimate(files, directories);
    if (!estimate || files.size() + directories.size() > limits.max_nodes ||
        *estimate > limits.inventory_bytes)
        return std::unexpected(resource_limit_error("composed inventory exceeds budget"));
    partial.memory_estimate = *estimate;

    // Set before the validation, so the composed tree is judged as a complete one. The Program and
    // build ID are read only after it.
    partial.declaration.complete = true;
    OW_TRY(validate_tree_executable_view(partial, limits));
    if (partial.scope.program_id.value != base.scope.program_id.value)
        return std::unexpected(invalid_input_error("composition changed Program association"));
    // When the base supplied the executable, the build ID is recorded as derived from the base
    // snapshot, not from this tree's own source. The same holds for the program ID and main.npdm
    // below.
    if (!own_main && partial.scope.build_id.value)
        partial.scope.build_id.origin = EvidenceOrigin::Derived{base_identity, "exefs/main"};
    if (!own_npdm && partial.scope.program_id.value)
        partial.scope.program_id.origin = EvidenceOrigin::Derived{base_identity, "exefs/main.npdm"};
    return partial;
}

}  // namespace ordwick
