// The shared console packages and archive of the fuzz targets.
#include "scene.h"

#include <cstdio>
#include <cstdlib>

#include "fixture/console_builder.h"
#include "fuzz_support.h"

namespace ordwick::fuzz {
namespace {

// Builds small console packages from fixture specs and, by running commands, one packed archive
// and two extractions of it. A title spec becomes a content set, whose files are then wrapped as
// one package. The archive and the two folders are made in the scratch folder on first use and
// their paths kept in function statics, so later calls run no command again. A command that fails
// ends the process.
fixture::TitleSpec small_base() {
    fixture::TitleSpec spec = fixture::base_title();
    spec.program->romfs =
        std::vector<fixture::RomfsFile>{{"data/level1.bin", fixture::pattern_bytes(20'000, 4)},
                                        {"readme.txt", fixture::pattern_bytes(700, 5)}};
    return spec;
}

void must(const CommandRun& run, const char* what) {
    if (run.result != 0) {
        std::fprintf(stderr, "fuzz scene: %s failed: %s\n", what, run.message.c_str());
        std::abort();
    }
}

}  // namespace

Bytes base_package() {
    return fixture::build_dnsp(fixture::build_content_set(small_base()).files());
}

Bytes update_package() {
    return fixture::build_dnsp(fixture::build_content_set(fixture::update_title()).files());
}

Bytes dlc_package() {
    return fixture::build_dnsp(fixture::build_content_set(fixture::dlc_title()).files());
}

Bytes gamecard_package() {
    const fixture::ContentSet set = fixture::build_content_set(small_base());
    return fixture::build_dxci({{"secure", set.files()}});
}

const std::string& scene_archive() {
    static const std::string path = [] {
        const std::string package = scratch("scene.nsp");
        // The package stays in the scratch folder beside the archive, where the seed writer packs
        // it again with the update and the DLC.
        write_file(package, base_package());
        const std::string archive = scratch("scene.tq");
        must(run_command({"pack", package, archive}), "pack");
        return archive;
    }();
    return path;
}

const std::string& scene_extraction(bool with_recipe) {
    // Both statics are set up on the first call, whichever folder was asked for, so that call runs
    // two extractions, and the pack too if the archive is not there yet.
    static const std::string with = [] {
        const std::string folder = scratch("scene-dump");
        must(run_command({"extract", scene_archive(), folder, "--require-restore"}), "extract");
        return folder;
    }();
    static const std::string without = [] {
        const std::string folder = scratch("scene-plain");
        must(run_command({"extract", scene_archive(), folder, "--no-restore"}), "extract");
        return folder;
    }();
    return with_recipe ? with : without;
}

}  // namespace ordwick::fuzz
