// sample-game: writes a small sample game into a folder, as the demo runs the main
// job on it: decrypted packages of a base, an update that shares most of the
// base's files and a DLC, and the same game as an extracted tree.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fixture/console_builder.h"

using namespace ordwick;
using namespace ordwick::fixture;

namespace {

constexpr uint64_t kGame = 0x0100000000010000;
constexpr uint32_t kUpdateVersion = 65536;

// Text that compresses the way game scripts and maps do.
Bytes sample_text(size_t size, uint64_t seed) {
    static const char* const words[] = {"level ", "save ",  "sprite ", "the ",
                                        "of ",    "music ", "map ",    "\n"};
    Bytes out;
    out.reserve(size);
    uint64_t x = seed + 1;
    while (out.size() < size) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        for (const char* p = words[(x >> 33) % 8]; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

// The game's files: the executable's code and its RomFS. The update replaces the
// executable and rewrites the script; every other file stays as it is. Sizes and
// names stay too, so that the shared files sit at the same offsets of both
// Program units and the archive stores their bytes once.
struct GameFiles {
    NsoSpec main{};
    std::vector<RomfsFile> romfs{};
};

GameFiles base_files() {
    GameFiles g;
    g.main.text = sample_text(48 * 1024, 1);
    g.main.rodata = pattern_bytes(64 * 1024, 2);
    g.main.data = pattern_bytes(8 * 1024, 3);
    g.romfs = {
        {"data/textures.bin", pattern_bytes(1024 * 1024, 10)},
        {"data/level1.map", sample_text(256 * 1024, 11)},
        {"sound/music.bin", pattern_bytes(512 * 1024, 12)},
        {"script/story.txt", sample_text(128 * 1024, 13)},
    };
    return g;
}

GameFiles update_files() {
    GameFiles g = base_files();
    g.main.text = sample_text(g.main.text.size(), 21);
    g.main.build_id[0] ^= 0x5A;
    g.romfs[3].data = sample_text(g.romfs[3].data.size(), 23);
    return g;
}

std::vector<RomfsFile> dlc_files() {
    return {{"dlc/stage.bin", pattern_bytes(256 * 1024, 30)},
            {"dlc/stage.map", sample_text(64 * 1024, 31)}};
}

NacpSpec sample_nacp(const std::string& display_version) {
    NacpSpec nacp;
    nacp.names[0] = "Sample Game";
    nacp.publishers[0] = "Sample Publisher";
    nacp.display_version = display_version;
    return nacp;
}

TitleSpec with_game(TitleSpec spec, const GameFiles& files, const std::string& display_version) {
    spec.program->main = files.main;
    spec.program->romfs = files.romfs;
    spec.control->nacp = sample_nacp(display_version);
    return spec;
}

bool write_file(const std::filesystem::path& path, ByteSpan bytes) {
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "sample-game: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool write_package(const std::filesystem::path& path, const TitleSpec& spec) {
    const Bytes package = build_dnsp(build_content_set(spec).files());
    if (!write_file(path, package))
        return false;
    std::printf("%s\t%zu bytes\n", path.c_str(), package.size());
    return true;
}

// One snapshot of the extracted tree: exefs/, romfs/ and its control.nacp.
bool write_tree_snapshot(const std::filesystem::path& folder, const GameFiles& files,
                         const std::string& display_version) {
    NpdmSpec npdm;
    npdm.program_id = kGame;
    bool ok = write_file(folder / "exefs/main", build_nso(files.main)) &&
              write_file(folder / "exefs/main.npdm", build_npdm(npdm)) &&
              write_file(folder / "control.nacp", build_nacp(sample_nacp(display_version)));
    for (const RomfsFile& file : files.romfs)
        ok = ok && write_file(folder / "romfs" / file.path, file.data);
    return ok;
}

bool write_tree(const std::filesystem::path& tree) {
    bool ok = write_tree_snapshot(tree / "base", base_files(), "1.0.0") &&
              write_tree_snapshot(tree / "updates" / std::to_string(kUpdateVersion), update_files(),
                                  "1.1.0");
    const std::filesystem::path dlc = tree / "dlc" / hex_u64(dlc_title(kGame, 1).title_id);
    for (const RomfsFile& file : dlc_files())
        ok = ok && write_file(dlc / "romfs" / file.path, file.data);
    if (ok)
        std::printf("%s/\textracted tree of the same game\n", tree.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sample-game FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    TitleSpec dlc = dlc_title(kGame, 1);
    dlc.data = dlc_files();
    const bool ok =
        write_package(folder / "game.nsp", with_game(base_title(kGame), base_files(), "1.0.0")) &&
        write_package(folder / "update.nsp",
                      with_game(update_title(kGame, kUpdateVersion), update_files(), "1.1.0")) &&
        write_package(folder / "dlc.nsp", dlc) && write_tree(folder / "tree");
    return ok ? 0 : 1;
}
