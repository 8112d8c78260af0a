// Additions whose content the archive keeps already: a staged chunk that a kept
// block holds takes that block's payload instead of being compressed, and the
// archive that "add" and "pack" write is byte for byte the one that compressing
// every staged chunk gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "edit/addition_staging.h"
#include "native/native_addition.h"
#include "native_archive_util.h"
#include "package_files.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::PackageFolder;

constexpr uint64_t kGame = 0x0100000000010000;
constexpr uint64_t kUpdateTitle = kGame + 0x800;
constexpr uint32_t kUpdateVersion = 65536;

Bytes random_bytes(size_t size, uint64_t seed) {
    Bytes out(size);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (uint8_t& b : out) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        b = static_cast<uint8_t>(state >> 24);
    }
    return out;
}

// Bytes that compress well, but not to nothing.
Bytes text_bytes(size_t size, uint64_t seed) {
    static const char* const words[] = {"sprite ", "level ", "map ", "music ", "tile\n"};
    const Bytes noise = random_bytes(size, seed);
    Bytes out;
    out.reserve(size);
    for (size_t i = 0; out.size() < size; ++i) {
        for (const char* p = words[noise[i] % 5]; *p && out.size() < size; ++p)
            out.push_back(static_cast<uint8_t>(*p));
        if (noise[i] % 3 == 0 && out.size() < size)
            out.push_back(noise[(i + 1) % size]);
    }
    return out;
}

// The base's RomFS: random and text-like files of whole and partial chunks.
std::vector<RomfsFile> base_files() {
    return {{"data/random.bin", random_bytes(768 * 1024, 1)},
            {"data/text.txt", text_bytes(1024 * 1024, 2)},
            {"data/tail.txt", text_bytes(300 * 1024 + 17, 3)},
            {"data/small.bin", random_bytes(200 * 1024, 4)}};
}

// The update changes the second half of the text file, in place, so that the
// RomFS keeps its layout and the rest of its chunks are the base's.
std::vector<RomfsFile> update_files() {
    std::vector<RomfsFile> files = base_files();
    const Bytes changed = text_bytes(512 * 1024, 5);
    std::copy(changed.begin(), changed.end(), files[1].data.begin() + 512 * 1024);
    return files;
}

// A base, its update and a DLC needing the update that repeats base content.
struct SharedSet {
    PackageFolder folder;
    std::string base, update, dlc;

    SharedSet() {
        TitleSpec b = base_title(kGame);
        b.program->romfs = base_files();
        base = folder.write("base.nsp", test::dnsp_of(b));
        TitleSpec u = update_title(kGame, kUpdateVersion);
        u.program->romfs = update_files();
        update = folder.write("update.nsp", test::dnsp_of(u));
        TitleSpec d = dlc_title(kGame, 1);
        d.required_application_version = kUpdateVersion;
        d.data = std::vector<RomfsFile>{base_files()[1], {"extra.bin", random_bytes(90000, 7)}};
        dlc = folder.write("dlc.nsp", test::dnsp_of(d));
    }
};

// Offers stored twins, or not, for the length of a scope.
struct TwinsOffered {
    explicit TwinsOffered(bool offer) { offer_stored_twins_for_testing(offer); }
    ~TwinsOffered() { offer_stored_twins_for_testing(true); }
};

struct Written {
    Bytes archive;
    uint64_t twin_blocks = 0;
    uint64_t compressed_blocks = 0;
};

Written add_update(const SharedSet& set, const std::string& packed, const WriterOptions& options,
                   bool offer) {
    const std::string archive = set.folder.path(offer ? "add-twins.tq" : "add-all.tq");
    std::filesystem::copy_file(packed, archive, std::filesystem::copy_options::overwrite_existing);
    TwinsOffered offered(offer);
    NativeAdditionBatchInput batch{{{set.update, kUpdateTitle, kUpdateVersion, std::nullopt}},
                                   default_inventory_limits(true)};
    auto added = add_native_batch(archive, archive, std::move(batch), options, false, nullptr);
    if (!added)
        throw std::runtime_error("add failed: " + added.error().message);
    return {test::read_file(archive), added->outcome.staged_twin_blocks,
            added->outcome.staged_compressed_blocks};
}

Written pack_all(const SharedSet& set, const WriterOptions& options, bool offer) {
    const std::string archive = set.folder.path(offer ? "pack-twins.tq" : "pack-all.tq");
    TwinsOffered offered(offer);
    auto report = test::pack(test::inventory_of({set.base, set.update, set.dlc}), archive, options);
    if (!report)
        throw std::runtime_error("pack failed: " + report.error().message);
    Written written{test::read_file(archive), 0, 0};
    EXPECT_EQ(2u, report->additions.size());
    for (const EditOutcome& pass : report->additions) {
        written.twin_blocks += pass.staged_twin_blocks;
        written.compressed_blocks += pass.staged_compressed_blocks;
    }
    return written;
}

// With twins the staging write compresses exactly the chunks that no kept
// block holds; without, it compresses them all. Both write the same archive.
void expect_same_archive_fewer_compressions(const Written& twins, const Written& all,
                                            bool compress) {
    EXPECT_TRUE(twins.archive == all.archive);
    EXPECT_EQ(0u, all.twin_blocks);
    if (!compress) {
        EXPECT_EQ(0u, twins.twin_blocks);
        EXPECT_EQ(0u, twins.compressed_blocks);
        return;
    }
    EXPECT_LT(0u, twins.twin_blocks);
    EXPECT_LT(0u, twins.compressed_blocks);  // the update's new bytes
    EXPECT_EQ(all.compressed_blocks, twins.compressed_blocks + twins.twin_blocks);
}

struct Case {
    const char* name;
    void (*adjust)(WriterOptions&);
    bool compress = true;
};

const Case kCases[] = {
    {"defaults", [](WriterOptions&) {}},
    {"no first-chunk choice", [](WriterOptions& o) { o.compressed_chunk_size = 0; }},
    {"128 KiB compressed chunks", [](WriterOptions& o) { o.compressed_chunk_size = 128 * 1024; }},
    {"adaptive flag", [](WriterOptions& o) { o.adaptive = 1; }},
    {"1 MiB chunks", [](WriterOptions& o) { o.chunk_size = 1024 * 1024; }},
    {"level 1", [](WriterOptions& o) { o.zstd_level = 1; }},
    {"level 9", [](WriterOptions& o) { o.zstd_level = 9; }},
    {"no savings rule", [](WriterOptions& o) { o.min_gain_bp = 0; }},
    {"inline compression", [](WriterOptions& o) { o.workers = 1; }},
    {"two workers", [](WriterOptions& o) { o.workers = 2; }},
    {"no read-back", [](WriterOptions& o) { o.verify = 0; }},
    {"no compression", [](WriterOptions& o) { o.compress = 0; }, false},
};

TEST(StoredTwinStaging, AddWritesTheSameArchiveAndCompressesOnlyNewChunks) {
    const SharedSet set;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriterOptions options = test::pack_options();
        c.adjust(options);
        const std::string packed = set.folder.path("base.tq");
        std::filesystem::remove(packed);
        ASSERT_TRUE(test::pack(test::inventory_of({set.base}), packed, options));
        const Written twins = add_update(set, packed, options, true);
        const Written all = add_update(set, packed, options, false);
        expect_same_archive_fewer_compressions(twins, all, c.compress);
    }
}

// The archive was written under other settings than the addition: its blocks
// are still the ones the new generation maps the shared chunks to.
TEST(StoredTwinStaging, AddUnderOtherSettingsThanThePackWritesTheSameArchive) {
    const SharedSet set;
    const std::string packed = set.folder.path("base.tq");
    WriterOptions first = test::pack_options();
    first.zstd_level = 1;
    ASSERT_TRUE(test::pack(test::inventory_of({set.base}), packed, first));
    for (int level : {9, 1}) {
        WriterOptions later = test::pack_options();
        later.zstd_level = level;
        later.min_gain_bp = 0;
        const Written twins = add_update(set, packed, later, true);
        const Written all = add_update(set, packed, later, false);
        EXPECT_TRUE(twins.archive == all.archive);
        EXPECT_LT(0u, twins.twin_blocks);
        EXPECT_EQ(all.compressed_blocks, twins.compressed_blocks + twins.twin_blocks);
    }
}

TEST(StoredTwinStaging, PackWritesTheSameArchiveAndCompressesOnlyNewChunks) {
    const SharedSet set;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriterOptions options = test::pack_options();
        c.adjust(options);
        const Written twins = pack_all(set, options, true);
        const Written all = pack_all(set, options, false);
        expect_same_archive_fewer_compressions(twins, all, c.compress);
        const test::OpenedArchive opened = test::open_archive_at(set.folder.path("pack-twins.tq"));
        EXPECT_TRUE(test::verify(opened));
    }
}

}  // namespace
}  // namespace ordwick
