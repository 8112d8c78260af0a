// Walking a QEL package: the root's entries, its ExeFS, RomFS, data, child
// Program and ancillary directories, and the checks on every name and node.
#include "import/qel_tree.h"

#include <cstdio>
#include <vector>

#include "base/utf8.h"

namespace ordwick {

namespace {

// A name in double quotes with escapes, as error texts show it.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        // Compared as unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters
        // and pass through unchanged.
        const auto b = static_cast<uint8_t>(ch);
        switch (ch) {
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    char escaped[16];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", b);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// Accepts "program1" to "program15" only. "program03" fails on its leading zero and "program16" on
// its value.
bool is_child_program_name(std::string_view name) {
    if (!name.starts_with("program"))
        return false;
    std::string_view digits = name.substr(7);
    // At most two digits get through, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 2 || digits[0] == '0')
        return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 15;
}

namespace {

bool is_ancillary_name(std::string_view name) {
    return name == "control" || name == "logo" || name == "legal" || name == "meta";
}

// Returns a pointer into `index.directories`, valid only while the index lives unchanged. Callers
// loop over the root's slots without further bounds checks, relying on the one made here.
Result<const QelDirectory*> checked_root(const QelIndex& index, const QelPackage& package) {
    if (package.root >= index.directories.size())
        return std::unexpected(qel_error("package root out of range"));
    const QelDirectory& root = index.directories[package.root];
    // A range may end exactly at the last slot: with 10 slots, first child 8 and count 2 pass,
    // while count 3 fails.
    if (uint64_t{root.first_child} + root.child_count > index.child_slots.size())
        return std::unexpected(qel_error("root children out of bounds"));
    return &root;
}

WriterError unsupported_root_entry(const QelPackage& package, const std::string& what) {
    return unsupported_import_profile("QEL package #" + std::to_string(package.index) + " (" +
                                      hex_u64(package.title_id) + ") has unsupported root entry " +
                                      what +
                                      "; expected exefs, romfs, data or program1..program15");
}

}  // namespace

bool tree_has_path(const QelPackageTree& tree, const std::string& path) {
    return tree.files.contains(path) || tree.directories.contains(path);
}

// Looks only at files directly in the root and returns an index into `files`, not a node number.
// No such file is an empty result, not an error; a wrong size or a second match is an error.
Result<std::optional<uint64_t>> find_root_control_nacp(const QelIndex& index,
                                                       const QelPackage& package) {
    const QelDirectory* root = OW_TRY(checked_root(index, package));
    std::optional<uint64_t> found;
    for (uint64_t slot = root->first_child; slot < uint64_t{root->first_child} + root->child_count;
         ++slot) {
        const uint64_t node = index.child_slots[slot];
        if (!index.is_file_node(node))
            continue;
        const uint64_t file = index.file_of_node(node);
        const QelFile& record = index.files[file];
        if (record.name != "control.nacp")
            continue;
        if (record.decoded_size != 0x4000)
            return std::unexpected(qel_error("root control.nacp is not 0x4000 bytes"));
        if (found)
            return std::unexpected(qel_error("duplicate root control.nacp"));
        found = file;
    }
    return found;
}

// Adds everything below `directory` to `tree` under `prefix`, but not the directory itself, which
// the caller inserts. `visited` has to be shared by all walks of one package so that nothing is
// reached twice. On failure both may be left partly filled.
Status walk_qel_directory(const QelIndex& index, uint64_t directory, const std::string& prefix,
                          QelPackageTree& tree, std::unordered_set<uint64_t>& visited,
                          uint64_t depth, const ImportLimits& limits) {
    if (directory >= index.directories.size())
        return std::unexpected(qel_error("directory index out of range"));
    // Recording the directory before its children are read is what stops a cycle: coming back to
    // it fails the insert. With a depth limit of 3 and a start at 1, a fourth level is refused
    // even if empty.
    if (depth > limits.max_path_depth || !visited.insert(directory).second)
        return std::unexpected(qel_error("directory tree is cyclic or too deep"));
    const QelDirectory& dir = index.directories[directory];
    const uint64_t end = uint64_t{dir.first_child} + dir.child_count;
    if (end > index.child_slots.size())
        return std::unexpected(qel_error("children range out of bounds"));
    // Fresh for each directory, since equal names in different directories are fine.
    std::set<std::string> sibling_names;
    for (uint64_t slot = dir.first_child; slot < end; ++slot) {
        const uint64_t node = index.child_slots[slot];
        const bool is_directory = index.is_directory_node(node);
        if (is_directory && index.directories[node].name.empty())
            return std::unexpected(qel_error("directory child has an empty name"));
        if (!is_directory && !index.is_file_node(node))
            return std::unexpected(qel_error("child node out of range"));
        const std::string& name = is_directory ? index.directories[node].name
                                               : index.files[index.file_of_node(node)].name;
        // "Main" and "main" in one directory collide, because they would be one file on a file
        // system that ignores case. The path keeps the original spelling.
        if (!sibling_names.insert(fold_ascii(name)).second)
            return std::unexpected(qel_error("duplicate or case-colliding sibling names"));
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        OW_TRY(validate_portable_path(path, limits));
        if (is_directory) {
            // Inserted before descending, so an empty directory still appears in the tree.
            tree.directories.insert(path);
            OW_TRY(walk_qel_directory(index, node, path, tree, visited, depth + 1, limits));
            continue;
        }
        // Directory and file nodes share one number range, so one set can track both.
        if (!visited.insert(node).second)
            return std::unexpected(qel_error("file node listed twice"));
        tree.files[path] = QelTreeFile{index.file_of_node(node), false};
    }
    return {};
}

// Sorts the root's entries first, then walks each accepted directory and places the root
// control.nacp last. Any entry that fits no rule fails the whole package.
Result<QelPackageTree> walk_qel_package_tree(const QelIndex& index, const QelPackage& package,
                                             const ImportLimits& limits) {
    const QelDirectory* root = OW_TRY(checked_root(index, package));
    const std::optional<uint64_t> root_nacp = OW_TRY(find_root_control_nacp(index, package));

    std::optional<uint64_t> data_directory;
    std::vector<std::pair<std::string, uint64_t>> child_programs;
    std::vector<std::pair<std::string, uint64_t>> ancillary;
    std::optional<uint64_t> root_nacp_node;
    // Covers the root's slots only. It must stay apart from `visited`, or the walk of each root
    // directory would fail as already seen.
    std::unordered_set<uint64_t> seen;
    for (uint64_t slot = root->first_child; slot < uint64_t{root->first_child} + root->child_count;
         ++slot) {
        const uint64_t node = index.child_slots[slot];
        if (!seen.insert(node).second)
            return std::unexpected(qel_error("duplicate package root entry"));
        // ExeFS and RomFS are known by the package's own indexes, not by name, and are walked
        // below whether or not the root lists them.
        if ((package.exefs != kQelAbsentDirectory && node == package.exefs) ||
            (package.romfs != kQelAbsentDirectory && node == package.romfs))
            continue;
        if (root_nacp && node == index.node_of_file(*root_nacp)) {
            root_nacp_node = node;
            continue;
        }
        if (index.is_file_node(node))
            return std::unexpected(unsupported_root_entry(
                package, "file " + quoted_name(index.files[index.file_of_node(node)].name)));
        if (!index.is_directory_node(node))
            return std::unexpected(
                unsupported_root_entry(package, "invalid node " + std::to_string(node)));
        const std::string& name = index.directories[node].name;
        // A second "data" directory fails this test and ends as an unsupported entry.
        if (name == "data" && !data_directory) {
            data_directory = node;
        } else if (is_child_program_name(name)) {
            child_programs.emplace_back(name, node);
        } else if (is_ancillary_name(name)) {
            // Root directories such as "control" move under "data", giving "data/control".
            ancillary.emplace_back("data/" + name, node);
        } else {
            return std::unexpected(
                unsupported_root_entry(package, "directory " + quoted_name(name)));
        }
    }
    // Kind 2 is an add-on, which may not hold child Programs.
    if (package.kind == 2 && !child_programs.empty())
        return std::unexpected(
            unsupported_import_profile("executable Program directories in DLC are unsupported"));

    QelPackageTree tree;
    // Shared by all the walks below, so a directory serving as both ExeFS and RomFS is refused on
    // its second visit.
    std::unordered_set<uint64_t> visited;
    const std::pair<const char*, std::optional<uint64_t>> content[] = {
        {"exefs", package.exefs == kQelAbsentDirectory ? std::nullopt
                                                       : std::optional<uint64_t>(package.exefs)},
        {"romfs", package.romfs == kQelAbsentDirectory ? std::nullopt
                                                       : std::optional<uint64_t>(package.romfs)},
        {"data", data_directory},
    };
    for (const auto& [name, directory] : content) {
        if (!directory)
            continue;
        // These indexes come from the package record, so they may be out of range or point back to
        // the root.
        if (*directory == package.root || *directory >= index.directories.size())
            return std::unexpected(qel_error("package content directory index is invalid"));
        tree.directories.insert(name);
        OW_TRY(walk_qel_directory(index, *directory, name, tree, visited, 1, limits));
    }
    // The package may have no "data" directory of its own, yet the moved ones need their parent in
    // the tree.
    if (!ancillary.empty())
        tree.directories.insert("data");
    child_programs.insert(child_programs.end(), ancillary.begin(), ancillary.end());
    for (const auto& [path, directory] : child_programs) {
        // Catches two root directories of one name, and a root "control" when "data" already holds
        // a directory of that name.
        if (!tree.directories.insert(path).second)
            return std::unexpected(qel_error("duplicate child Program directory"));
        OW_TRY(walk_qel_directory(index, directory, path, tree, visited, 1, limits));
    }
    if (root_nacp_node) {
        // Checked after all walks, when everything under "data" is known; an existing entry is not
        // overwritten.
        if (tree_has_path(tree, "data/control.nacp"))
            return std::unexpected(qel_error("root control.nacp collides with data/control.nacp"));
        // Fails if a walk already reached this file node through another directory.
        if (!visited.insert(*root_nacp_node).second)
            return std::unexpected(qel_error("root control.nacp is referenced more than once"));
        tree.directories.insert("data");
        tree.files["data/control.nacp"] = QelTreeFile{*root_nacp, false};
    }
    return tree;
}

}  // namespace ordwick
