// Writes a small built-in sample game (a base and an update that share most of
// their content) as a TQ archive, and prints what the write did.
#include <cstdio>
#include <string>

#include "archive/snapshot_identity.h"
#include "archive/write_archive.h"
#include "base/bytes.h"
#include "base/reader.h"

using namespace ordwick;

namespace {

// Builds exactly size bytes of repetitive, compressible text. The same size and seed give the same
// bytes on each run, and size 0 gives an empty result.
Bytes sample_text(size_t size, uint64_t seed) {
    static const char* const words[] = {"level ", "save ",  "sprite ", "the ",
                                        "of ",    "music ", "map ",    "\n"};
    Bytes out;
    uint64_t x = seed + 1;
    while (out.size() < size) {
        // The step wraps modulo 2^64. The low bits of such a generator repeat after short periods,
        // so the word is picked from bit 33 upwards.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        // The size check inside the loop cuts the last word short, so the length is exact even
        // when a word does not fit.
        for (const char* p = words[(x >> 33) % 8]; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

// Fills size bytes from a seeded xorshift generator, which leaves a compressor almost nothing to
// gain.
Bytes sample_noise(size_t size, uint64_t seed) {
    Bytes out(size);
    // The added 1 keeps seed 0 from giving a zero state, which the shifts below would never leave:
    // every byte would then be 0.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

InputEntry file_of(const std::string& name, Bytes bytes) {
    // The size is read before the move, since the order in which call arguments are evaluated is
    // not fixed.
    uint64_t size = bytes.size();
    return file_entry(name, new_file_input(size, std::make_unique<MemorySource>(std::move(bytes))));
}

SnapshotInput snapshot(SnapshotType type, uint32_t version, uint64_t program, const Bytes& textures,
                       const Bytes& script, const std::string& title) {
    SnapshotInput s;
    s.program_id = program;
    s.snapshot_type = type;
    s.numeric_version = version;
    s.display_version = type == SnapshotType::Base ? "1.0.0" : "1.1.0";
    DisplayMetadataInput metadata;
    metadata.title = title;
    metadata.publisher = "Sample Publisher";
    s.display_metadata = std::move(metadata);
    InputTree exefs, romfs;
    // The version seeds the noise, so the executables differ: seed 1 for the base, 65537 for the
    // update.
    exefs.push_back(file_of("main", sample_noise(96 * 1024, version + 1)));
    // Passing the const reference copies the bytes, so the caller can hand the same textures to
    // the next snapshot.
    romfs.push_back(file_of("textures.bin", textures));
    romfs.push_back(file_of("script.txt", script));
    s.tree.push_back(directory_entry("exefs", std::move(exefs)));
    s.tree.push_back(directory_entry("romfs", std::move(romfs)));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sample-archive OUTPUT.tq\n");
        return 2;
    }
    const uint64_t app = 0x0100000000010000ull;
    // These 3145851 bytes go into both snapshots unchanged and are the content they share; the
    // executable and script differ.
    Bytes textures = sample_noise(3 * 1024 * 1024 + 123, 7);
    WriterInput input;
    ApplicationInput application;
    application.application_id = app;
    application.platform = Platform::Switch1;
    application.programs.push_back(
        ProgramInput{MediaSource{}, app, std::nullopt, ProgramKind::Primary});
    application.snapshots.push_back(snapshot(SnapshotType::Base, 0, app, textures,
                                             sample_text(2 * 1024 * 1024, 1), "Sample Game"));
    SnapshotInput update = snapshot(SnapshotType::Update, 65536, app, textures,
                                    sample_text(2 * 1024 * 1024 + 77, 2), "Sample Game");
    // The type, version 0 and program id must match those given to the base snapshot above.
    update.dependencies.push_back(
        DependencyInput{DependencyKind::RequiredBase, std::nullopt,
                        make_pending_identity(PendingTarget{SnapshotType::Base, 0, app})});
    application.snapshots.push_back(std::move(update));
    input.applications.push_back(std::move(application));

    auto report = write_archive(std::move(input), argv[1], default_writer_options());
    if (!report) {
        std::fprintf(stderr, "%s\n", report.error().message.c_str());
        return 1;
    }
    std::printf("wrote %s: %llu bytes from %llu input bytes\n", argv[1],
                static_cast<unsigned long long>(report->archive_size),
                static_cast<unsigned long long>(report->input_bytes));
    std::printf("files=%u blocks=%u zstd=%u raw=%u deduplicated_chunks=%llu media=%u\n",
                report->file_count, report->block_count, report->zstandard_blocks,
                report->raw_blocks, static_cast<unsigned long long>(report->deduplicated_chunks),
                report->media_records);
    return 0;
}
