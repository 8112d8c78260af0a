// An archive whose native base has source resources beside it: an ordinary
// resource of two files and a system update resource, written with or
// without compression.
#pragma once

#include <stdexcept>
#include <string>

#include "../archive/write_fixture.h"
#include "native_snapshot_fixture.h"

namespace ordwick::restore_testing {

struct ResourceFiles {
    Bytes game = write_testing::random_bytes(150'000, 21);  // three 64 KiB blocks
    Bytes ticket = write_testing::text_bytes(600, 22);
    Bytes partition = write_testing::random_bytes(900, 23);

    const Bytes& named(const std::string& name) const {
        return name == "game.bin" ? game : name == "ticket" ? ticket : partition;
    }
};

inline constexpr uint32_t kResourceArchiveSystemVersion = 0x0C00'0000;
inline constexpr std::array<uint8_t, 16> kResourceArchiveProgramContent = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// Writes the archive to `path`; its base's RomFS holds "readme.txt", its
// native metadata row records a required system version and its Program row
// a Content ID.
inline void write_resource_archive(const std::string& path, const ResourceFiles& files,
                                   bool compress) {
    fixture::TitleSpec spec = fixture::base_title();
    spec.program->romfs =
        std::vector<fixture::RomfsFile>{{"readme.txt", fixture::pattern_bytes(700, 5)}};
    WriterInput input;
    input.applications.push_back(
        application_input({kNativeApp, {native_snapshot(fixture::build_content_set(spec))}}));
    input.applications[0].snapshots[0].native_value = kResourceArchiveSystemVersion;
    input.applications[0].programs[0].content_id = kResourceArchiveProgramContent;
    SourceResourceInput ordinary;
    ordinary.platform = Platform::Switch1;
    ordinary.application_id = kNativeApp;
    ordinary.files.push_back(write_testing::file_of("game.bin", files.game));
    ordinary.files.push_back(write_testing::file_of("ticket", files.ticket));
    input.source_resources.push_back(std::move(ordinary));
    SourceResourceInput update;
    update.kind = kSourceResourceSystemUpdate;
    update.platform = Platform::Switch1;
    update.application_id = kNativeApp;
    update.files.push_back(write_testing::file_of("partition.hfs0", files.partition));
    input.source_resources.push_back(std::move(update));
    WriterOptions options = NativeSnapshotArchive::writer_options();
    options.compress = compress ? 1 : 0;
    auto report = write_archive(std::move(input), path, options);
    if (!report)
        throw std::runtime_error("fixture write failed: " + report.error().message);
}

}  // namespace ordwick::restore_testing
