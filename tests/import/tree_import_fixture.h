// Scratch extracted trees with their import manifests for the declared-tree,
// composition, Catalog input and conversion tests: a source folder of ExeFS/RomFS
// trees, manifest records built field by field, and a destination folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "fixture/console_builder.h"
#include "import/import_limits.h"
#include "import/import_manifest.h"
#include "import/source_tree_fixture.h"

namespace ordwick::testing {

inline constexpr uint64_t kTreeApp = 0x0100000000010000;
inline constexpr const char* kTreeAppHex = "0100000000010000";

// A "snapshot" record; `changes` replace fields by number (keyword is 0).
inline std::string snapshot_record(const std::string& key, const std::string& root,
                                   std::vector<std::pair<int, std::string>> changes = {}) {
    std::vector<std::string> f = {
        "snapshot", key,    root, "switch1",  kTreeAppHex,       kTreeAppHex,
        "primary",  "base", "0",  "complete", "materialized-v1", "meta-acid2048-v1"};
    for (auto& [index, value] : changes)
        f[static_cast<size_t>(index)] = value;
    std::string line;
    for (size_t i = 0; i < f.size(); ++i)
        line += (i ? "\t" : "") + f[i];
    return line;
}

// The records of a DLC without Program, of version `version`, with a Content ID
// whose last digit is `content`.
inline std::string dlc_record(const std::string& key, const std::string& root,
                              const std::string& version = "0", char content = '1') {
    return snapshot_record(key, root,
                           {{5, "-"}, {6, "none"}, {7, "dlc"}, {8, version}, {11, "none"}}) +
           "\ncontent\t" + key + "\t" + std::string(31, '0') + content;
}

inline std::string record(std::vector<std::string> fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + fields[i];
    return line;
}

inline std::string manifest_text(const std::vector<std::string>& lines) {
    std::string text = "TQIMPORT\t1";
    for (const std::string& line : lines)
        text += "\n" + line;
    return text;
}

inline ImportManifest parse_manifest(const std::vector<std::string>& lines,
                                     const ImportLimits& limits = {}) {
    auto parsed = parse_import_manifest_text(manifest_text(lines), limits);
    if (!parsed)
        throw std::runtime_error("manifest: " + parsed.error().message);
    return std::move(*parsed);
}

// A source folder of extracted trees.
class TreeSource : public SourceFolder {
  public:
    // An ExeFS with a main module and its NPDM below `root` ("." for the folder itself).
    void program(const std::string& root, uint64_t program_id = kTreeApp,
                 fixture::NsoSpec nso = {}) {
        write(below(root, "exefs/main"), fixture::build_nso(nso));
        fixture::NpdmSpec npdm;
        npdm.program_id = program_id;
        write(below(root, "exefs/main.npdm"), fixture::build_npdm(npdm));
    }
    // A complete base tree: program and two RomFS files.
    void base_tree(const std::string& root) {
        program(root);
        write_text(below(root, "romfs/data/level.bin"), "level one");
        write_text(below(root, "romfs/readme.txt"), "base readme");
    }

  private:
    static std::string below(const std::string& root, const std::string& path) {
        return root == "." ? path : root + "/" + path;
    }
};

inline std::string hex_of(const Digest& digest) {
    return hex_lower(ByteSpan(digest.data(), digest.size()));
}

inline WriterOptions tree_writer_options() {
    WriterOptions options = default_writer_options();
    options.cancel = new_cancel_token();
    options.durable = false;
    return options;
}

}  // namespace ordwick::testing
