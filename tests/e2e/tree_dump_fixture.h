// Scratch extracted dumps for the tree commands: executable trees with a
// main.npdm of a chosen Program and profile, title metadata, nested Programs,
// and whole command runs through ordwick_run with their output lines.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive/scratch_dir.h"
#include "fixture/console_builder.h"
#include "ordwick.h"

namespace ordwick::testing {

struct TreeRun {
    int32_t result = -1;
    std::string message;
    std::vector<std::string> out;  // standard output lines
    std::vector<std::string> err;  // standard error lines
};

inline void collect_tree_run(void* user_data, uint8_t kind, const char* text) {
    auto* run = static_cast<TreeRun*>(user_data);
    (kind == ORDWICK_STREAM_STDOUT ? run->out : run->err).push_back(text);
}

// Runs one command line; with `cancel` the run obeys that token.
inline TreeRun run_tessel(const std::vector<std::string>& args,
                          const CancelHandle* cancel = nullptr) {
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    TreeRun out;
    std::vector<char> buffer(8192);
    out.result = ordwick_run(argv.data(), argv.size(), collect_tree_run, &out, cancel,
                             buffer.data(), buffer.size());
    out.message = buffer.data();
    return out;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A dump folder below a scratch directory (`package` may name a subfolder such
// as "Game [0100000000010000]"), with the output files beside it.
class TreeDump {
  public:
    explicit TreeDump(std::string package_name = "dump") : package_(dir_.file(package_name)) {
        std::filesystem::create_directories(package_);
    }

    const std::string& package() const { return package_; }
    std::string path(const std::string& relative) const {
        return relative == "." ? package_ : package_ + "/" + relative;
    }
    std::string beside(const std::string& name) const { return dir_.file(name); }
    const ScratchDir& dir() const { return dir_; }

    void write(const std::string& relative, const Bytes& bytes) const {
        std::filesystem::path at = path(relative);
        std::filesystem::create_directories(at.parent_path());
        write_file_bytes(at.string(), bytes);
    }
    void make_directory(const std::string& relative) const {
        std::filesystem::create_directories(path(relative));
    }
    // "{folder}/exefs" with a main NSO and the main.npdm of `program` under
    // `profile`, plus a RomFS file.
    void executable(const std::string& folder, uint64_t program,
                    NpdmProfile profile = NpdmProfile::MetaAcid2048V1) const {
        fixture::NpdmSpec spec;
        spec.program_id = program;
        spec.profile = profile;
        write(join(folder, "exefs/main.npdm"), fixture::build_npdm(spec));
        write(join(folder, "exefs/main"), fixture::build_nso(fixture::NsoSpec{}));
        write(join(folder, "romfs/data.bin"), fixture::pattern_bytes(300, program & 0xFF));
    }
    void nacp(const std::string& folder, size_t size = 0x4000) const {
        write(join(folder, "control.nacp"), fixture::pattern_bytes(size, 7));
    }
    void content(const std::string& folder) const {
        write(join(folder, "romfs/dlc.bin"), fixture::pattern_bytes(200, 9));
    }

  private:
    static std::string join(const std::string& folder, const std::string& name) {
        return folder == "." ? name : folder + "/" + name;
    }

    ScratchDir dir_;
    std::string package_;
};

}  // namespace ordwick::testing
