// Laying QEL update trees over their bases, and the child Program path rules.
#include "import/qel_overlay.h"

#include "base/utf8.h"
#include "import/import_manifest.h"

namespace ordwick {

namespace {

// True when `path` lies below one of `directories`. A base entry at exactly an
// update directory's path is not dropped here: a directory stays a directory,
// and a file there is refused as shadowed.
bool covered_by(const std::set<std::string>& directories, const std::string& path) {
    // Tests each proper parent: "a/b/c" looks up "a" and then "a/b", not the full path.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (directories.contains(path.substr(0, slash)))
            return true;
    }
    return false;
}

std::string first_component(const std::string& path) {
    // Without a slash, find gives npos and the whole path is returned.
    return path.substr(0, path.find('/'));
}

}  // namespace

// An update directory replaces everything the base has below it. If the base has exefs/main and
// romfs/a, and the update has directory exefs with exefs/sdk, the result is romfs/a and exefs/sdk.
// Outside the update's directories, an update file replaces only the base file at the same path.
Result<QelPackageTree> check_update_overlay(const QelPackageTree& base,
                                            const QelPackageTree& update) {
    QelPackageTree merged;
    for (const std::string& d : base.directories) {
        if (!covered_by(update.directories, d))
            merged.directories.insert(d);
    }
    for (const auto& [path, file] : base.files) {
        // Marks the file as coming from the base; an update file at the same path later overwrites
        // the whole entry, mark included.
        if (!covered_by(update.directories, path))
            merged.files[path] = QelTreeFile{file.file, true};
    }
    for (const std::string& d : update.directories) {
        // Update files are not merged yet, so this finds base files only.
        if (merged.files.contains(d))
            return std::unexpected(qel_error("update directory shadows a base file"));
        merged.directories.insert(d);
    }
    for (const auto& [path, file] : update.files) {
        // The update's own directories are already in the set, so a file at the path of one of
        // them is refused too.
        if (merged.directories.contains(path))
            return std::unexpected(qel_error("update file shadows a base directory"));
        merged.files[path] = file;
    }
    return merged;
}

// Drops the base's child Program entries before the overlay, so those in the result come from the
// update alone.
Result<QelPackageTree> overlay_without_child_programs(const QelPackageTree& base,
                                                      const QelPackageTree& update) {
    QelPackageTree trimmed;
    for (const std::string& d : base.directories) {
        if (!is_child_program_name(first_component(d)))
            trimmed.directories.insert(d);
    }
    for (const auto& [path, file] : base.files) {
        if (!is_child_program_name(first_component(path)))
            trimmed.files.emplace(path, file);
    }
    return check_update_overlay(trimmed, update);
}

// Without an association listing this package, the plain overlay applies. If it is listed but has
// no earlier update, the base loses its child Programs first. Otherwise the earlier update is laid
// over the base, child Programs are dropped from that merge, and this update goes on top.
Result<QelPackageTree> overlay_associated_update(
    const QelIndex& index, const QelPackage& package, const QelPackageTree& base,
    const QelPackageTree& update, const std::optional<Switch2Association>& association,
    const ImportLimits& limits) {
    if (!association || !association->update_positions.contains(package.index))
        return check_update_overlay(base, update);
    const std::optional<QelPackage> earlier = newest_earlier_update(index, package, *association);
    if (!earlier)
        return overlay_without_child_programs(base, update);
    const QelPackageTree earlier_tree = OW_TRY(walk_qel_package_tree(index, *earlier, limits));
    const QelPackageTree merged = OW_TRY(check_update_overlay(base, earlier_tree));
    QelPackageTree result = OW_TRY(overlay_without_child_programs(merged, update));
    // Both overlays marked the files they carried over; clearing the marks makes the whole merged
    // tree count as this update's own.
    for (auto& [path, file] : result.files)
        file.inherited = false;
    return result;
}

// Splits at the first slash only, so the rest may hold more slashes, or be empty when the path
// ends there.
std::optional<std::pair<std::string, std::string>> split_child_program_path(std::string_view path) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos || !is_child_program_name(path.substr(0, slash)))
        return std::nullopt;
    return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// Matches files below exefs at the root or directly inside a child Program; a bare "exefs" does
// not match.
bool is_exefs_path(std::string_view path) {
    if (path.starts_with("exefs/"))
        return true;
    const auto split = split_child_program_path(path);
    return split && split->second.starts_with("exefs/");
}

// "EN_us" is folded to "en-us" and compared with each folded table tag. The table's own spelling
// is returned, not the caller's.
std::optional<std::string> normalize_language_tag(std::string_view text) {
    std::string wanted(text);
    for (char& c : wanted) {
        if (c == '_')
            c = '-';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (const NacpLanguage& language : nacp_languages) {
        if (fold_ascii(language.tag) == wanted)
            return std::string(language.tag);
    }
    return std::nullopt;
}

}  // namespace ordwick
