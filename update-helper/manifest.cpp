// Reading and writing "install-manifest.txt".
#include "manifest.h"

namespace ordwick::update_helper {
namespace {

// A backslash separates as well, so a manifest written with Windows separators parses to the same
// paths as one written with '/'.
bool is_separator(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Splits by hand at either separator and drops empty components, so "bin//x\y/" gives bin, x, y.
std::optional<RelativePath> parse_manifest_line(std::string_view line) {
    // The "\r" goes before the emptiness test, so that a blank line ending in "\r\n" is skipped
    // too.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    // A NUL byte ends a path for the file system, so "user\0" would name the user's folder
    // while passing for another name.
    if (line.empty() || !is_valid_utf8(line) || line.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (is_separator(line.front()) ||
        (line.size() >= 2 && is_ascii_letter(line[0]) && line[1] == ':')) {
        return std::nullopt;
    }
    RelativePath path;
    size_t start = 0;
    // The bound includes the size itself: "a/" makes a second round with start at 2, whose empty
    // component is dropped, and start then becomes 3 and ends the loop.
    while (start <= line.size()) {
        size_t end = start;
        while (end < line.size() && !is_separator(line[end])) {
            ++end;
        }
        const std::string_view component = line.substr(start, end - start);
        if (component == "." || component == "..") {
            return std::nullopt;
        }
        if (!component.empty()) {
            path.emplace_back(component);
        }
        start = end + 1;
    }
    if (path.empty()) {
        return std::nullopt;
    }
    return path;
}

// A last line without "\n" still counts. Skipped lines leave no trace, and repeated paths collapse
// in the set.
PathSet parse_manifest(std::string_view text) {
    PathSet paths;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (std::optional<RelativePath> path =
                parse_manifest_line(text.substr(start, end - start))) {
            paths.insert(std::move(*path));
        }
        start = end + 1;
    }
    return paths;
}

PathSet read_manifest(FileOperations& files, const std::string& folder) {
    const std::optional<std::string> text = files.read_file(join_path(folder, kManifestName));
    return text ? parse_manifest(*text) : PathSet{};
}

// Paths come out with '/' whatever separator they were read with, so "a\b" is written back as
// "a/b".
std::string manifest_text(const PathSet& paths) {
    std::string text;
    for (const RelativePath& path : paths) {
        text += path_text(path);
        text += '\n';
    }
    return text;
}

}  // namespace ordwick::update_helper
