// Generates the inputs of the command benchmark (bench/commands) with the
// console fixture builders: a native set (a base DNSP, an update DNSP whose
// Program RomFS shares about 90% of the base's bytes at the same offsets, and
// a DLC DNSP that needs the update) and an extracted tree (a base dump and an
// update dump in which about 10% of the RomFS bytes are new).
//
//   bench_native_set DIR [--native-mib N] [--tree-mib N]
//
// Writes DIR/native/{base,update,dlc}.nsp, DIR/tree/base/..., DIR/update/
// updates/131072/..., and DIR/new-bytes.bin (the update tree's new bytes, end
// to end). A quarter of the bytes by volume are random, the rest structured,
// so that they are about as hard to compress as game data.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture/console_builder.h"

using namespace ordwick;
using namespace ordwick::fixture;

namespace {

constexpr uint64_t kGame = 0x0100000000010000;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// `size` bytes from `seed`: random (as compressed textures and audio are), or
// structured: short literal runs from a small alphabet between copies of 4 to
// 35 bytes from up to 32 KiB back (as tables, models and scripts are). A
// quarter random and three quarters structured by volume, `zstd -3` runs at
// about 135 MB/s on one core and keeps about 54% of the bytes.
Bytes content(uint64_t size, uint64_t seed, bool structured) {
    Bytes out(size);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x1234567;
    size_t i = 0;
    if (!structured) {
        for (; i + 8 <= out.size(); i += 8) {
            const uint64_t r = next_random(state);
            std::memcpy(out.data() + i, &r, 8);
        }
        for (; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(next_random(state));
        return out;
    }
    while (i < out.size()) {
        const uint64_t r = next_random(state);
        if (i > 64 && r % 100 < 30) {
            const size_t distance = 1 + (r >> 8) % std::min<size_t>(i, 32768);
            const size_t length = 4 + (r >> 24) % 32;
            for (size_t k = 0; k < length && i < out.size(); ++k, ++i)
                out[i] = out[i - distance];
            continue;
        }
        const size_t length = 1 + (r >> 8) % 8;
        for (size_t k = 0; k < length && i < out.size(); ++k, ++i) {
            const uint64_t q = next_random(state);
            const uint8_t noise = (q >> 40) % 4 == 0 ? static_cast<uint8_t>(q) : 0;
            out[i] = static_cast<uint8_t>((q >> 20) & 15) ^ noise;
        }
    }
    return out;
}

struct PlannedFile {
    std::string path;
    uint64_t size = 0;
    bool structured = false;
    uint64_t seed = 0;
    uint64_t new_from = UINT64_MAX;  // bytes from here on differ from the base's file
};

// Files of 64 KiB to 8 MiB up to `total` bytes, a quarter of them random by
// volume, the rest structured.
std::vector<PlannedFile> plan(uint64_t total, uint64_t seed, const std::string& prefix) {
    std::vector<PlannedFile> files;
    uint64_t state = seed | 1, used = 0, random_bytes = 0;
    while (used < total) {
        const uint64_t r = next_random(state);
        const int shift = 16 + static_cast<int>(r % 8);
        PlannedFile f;
        f.size = std::min<uint64_t>((uint64_t{1} << shift) + (r >> 40) % (uint64_t{1} << shift),
                                    total - used);
        f.structured = random_bytes * 4 >= used;
        f.seed = next_random(state);
        char name[64];
        std::snprintf(name, sizeof name, "%s/d%02zu/f%04zu.bin", prefix.c_str(), files.size() % 16,
                      files.size());
        f.path = name;
        if (!f.structured)
            random_bytes += f.size;
        used += f.size;
        files.push_back(f);
    }
    return files;
}

// Every fifth file (by position) gets new bytes in its second half (from a
// 64 KiB boundary), about 10% of the bytes in all.
std::vector<PlannedFile> changed(std::vector<PlannedFile> files) {
    for (size_t i = 3; i < files.size(); i += 5)
        files[i].new_from = files[i].size / 2 / 65536 * 65536;
    return files;
}

Bytes file_bytes(const PlannedFile& f) {
    Bytes out = content(f.size, f.seed, f.structured);
    if (f.new_from < f.size) {
        const Bytes tail = content(f.size - f.new_from, f.seed ^ 0xA5A5A5A5, f.structured);
        std::memcpy(out.data() + f.new_from, tail.data(), tail.size());
    }
    return out;
}

std::vector<RomfsFile> romfs_of(const std::vector<PlannedFile>& files) {
    std::vector<RomfsFile> out;
    for (const PlannedFile& f : files)
        out.push_back({f.path, file_bytes(f)});
    return out;
}

void write_bytes(const std::filesystem::path& path, ByteSpan bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

void write_package(const std::filesystem::path& path, TitleSpec spec) {
    ContentSet set = build_content_set(spec);
    spec = TitleSpec{};
    const Bytes dnsp = build_dnsp(set.files());
    write_bytes(path, dnsp);
    std::printf("%s %llu bytes\n", path.c_str(), static_cast<unsigned long long>(dnsp.size()));
}

void write_dump(const std::filesystem::path& folder, const std::vector<PlannedFile>& files,
                uint64_t program, bool base) {
    NpdmSpec npdm;
    npdm.program_id = program;
    write_bytes(folder / "exefs/main.npdm", build_npdm(npdm));
    NsoSpec nso;
    if (!base)
        nso.build_id[0] ^= 0x5A;
    write_bytes(folder / "exefs/main", build_nso(nso));
    if (base)
        write_bytes(folder / "control.nacp", pattern_bytes(0x4000, 7));
    for (const PlannedFile& f : files)
        write_bytes(folder / "romfs" / f.path, file_bytes(f));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_native_set DIR [--native-mib N] [--tree-mib N]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    uint64_t native_mib = 1536, tree_mib = 1024;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--native-mib") == 0)
            native_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--tree-mib") == 0)
            tree_mib = std::strtoull(argv[i + 1], nullptr, 10);
    }

    // Native set: base and update about 45% each, the DLC the rest.
    const uint64_t program_bytes = native_mib * kMiB * 45 / 100;
    const std::vector<PlannedFile> base_files = plan(program_bytes, 11, "data");
    {
        TitleSpec base = base_title(kGame);
        base.program->romfs = romfs_of(base_files);
        write_package(dir / "native/base.nsp", std::move(base));
    }
    {
        TitleSpec update = update_title(kGame, 65536);
        update.program->romfs = romfs_of(changed(base_files));
        write_package(dir / "native/update.nsp", std::move(update));
    }
    {
        TitleSpec dlc = dlc_title(kGame, 1);
        dlc.required_application_version = 65536;
        dlc.data = romfs_of(plan(native_mib * kMiB / 10, 29, "dlc"));
        write_package(dir / "native/dlc.nsp", std::move(dlc));
    }

    // Extracted trees: the base dump and an update dump with 10% new bytes.
    const std::vector<PlannedFile> tree_files = plan(tree_mib * kMiB, 41, "assets");
    write_dump(dir / "tree/base", tree_files, kGame, true);
    const std::vector<PlannedFile> update_files = changed(tree_files);
    write_dump(dir / "update/updates/131072", update_files, kGame, false);
    std::ofstream fresh(dir / "new-bytes.bin", std::ios::binary | std::ios::trunc);
    uint64_t fresh_bytes = 0;
    for (const PlannedFile& f : update_files) {
        if (f.new_from >= f.size)
            continue;
        const Bytes bytes = file_bytes(f);
        fresh.write(reinterpret_cast<const char*>(bytes.data()) + f.new_from,
                    static_cast<std::streamsize>(f.size - f.new_from));
        fresh_bytes += f.size - f.new_from;
    }
    std::printf("tree %zu files, %llu new bytes in the update\n", tree_files.size(),
                static_cast<unsigned long long>(fresh_bytes));
    return 0;
}
