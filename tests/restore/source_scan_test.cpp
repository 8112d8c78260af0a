// Tests of the recipe scan of a source package: entries and gaps as pieces,
// the run detector's thresholds, gamecard firmware partitions, refusals and
// cancellation.
#include "restore/source_scan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "base/checksum.h"
#include "base/virtual_source.h"
#include "fixture/console_builder.h"
#include "restore/recipe_fixtures.h"

namespace ordwick {
namespace {

using namespace recipe_testing;
using testing::ScratchDir;
using testing::write_file_bytes;

// Builds package images in memory, offers them to scan_source_package as a scratch file or a
// registered virtual source, and compares the pieces it returns with an expected list. A piece is
// either a ScanEntry with name, size and SHA-256, or a RecipeSegment that stands for bytes outside
// the entries, as literal data or as a repeated byte. The pieces follow the order of the source,
// and covered adds up their lengths to compare with the image size. For cancellation and read
// failures, callbacks with a counter step in at a chosen read.
ScanPiece entry_piece(const std::string& name, ByteSpan bytes) {
    return ScanEntry{name, bytes.size(), sha256(bytes)};
}
ScanPiece literal_piece(uint64_t length) {
    // Whole pieces are compared, so the scan must also leave the fill byte of a literal at zero
    // and its last field empty.
    return RecipeSegment{RecipeSegmentKind::Literal, 0, length, {}};
}
ScanPiece fill_piece(uint8_t byte, uint64_t length) {
    return RecipeSegment{RecipeSegmentKind::Fill, byte, length, {}};
}

// A total below the image size means bytes were dropped; one above it means some were counted
// twice.
uint64_t covered(const std::vector<ScanPiece>& pieces) {
    uint64_t total = 0;
    for (const ScanPiece& piece : pieces) {
        if (const auto* entry = std::get_if<ScanEntry>(&piece))
            total += entry->size;
        else
            total += std::get<RecipeSegment>(piece).length;
    }
    return total;
}

uint64_t partition_header_size(ByteSpan image) {
    // The first data byte lies right behind the header, so its offset is also the header's length.
    // The flag is false for a PFS0 package and true for the HFS0 of a gamecard further down.
    return fixture::partition_data_offset(image, false);
}

Result<SourceScan> scan_bytes(const ScratchDir& dir, const Bytes& image) {
    // The directory belongs to the caller, so the file is still there when the test looks at the
    // result.
    const std::string path = dir.file("source.nsp");
    write_file_bytes(path, image);
    return scan_source_package(path, WriterOptions{});
}

// Two entries around a gap, with `tail` bytes after the second.
Bytes two_entries_around(ByteSpan first, ByteSpan gap, ByteSpan second, ByteSpan tail) {
    const Bytes data = concat({first, gap, second, tail});
    // Entry offsets count from the start of the data, not of the file. With a first entry of 3000
    // bytes and a gap of 65,535 the second starts at 68,535. The tail belongs to no entry.
    return laid_out_pfs0(
        {{"a.nca", 0, first.size()}, {"b.nca", first.size() + gap.size(), second.size()}}, data);
}

TEST(SourceScan, TouchingEntriesOfAPackageGiveNoGapBetweenThem) {
    ScratchDir dir;
    const Bytes a = fixture::pattern_bytes(5000, 1);
    const Bytes b = fixture::pattern_bytes(7000, 2);
    const Bytes image = fixture::build_dnsp({{"a.nca", a}, {"b.nca", b}});
    auto scan = scan_bytes(dir, image);
    ASSERT_TRUE(scan) << scan.error().message;
    // The entries fill everything after the header, so the header is what remains when they are
    // taken off.
    const uint64_t header = image.size() - a.size() - b.size();
    EXPECT_EQ(scan->pieces, (std::vector<ScanPiece>{literal_piece(header), entry_piece("a.nca", a),
                                                    entry_piece("b.nca", b)}));
    EXPECT_EQ(scan->source_size, image.size());
    EXPECT_EQ(scan->source_sha256, sha256(image));
    EXPECT_EQ(scan->path, dir.file("source.nsp"));
}

TEST(SourceScan, ConsolePackageUnitsAreTheEntries) {
    ScratchDir dir;
    // These files have real content structure, unlike the patterned bytes above, yet each is
    // expected as one piece hashed just as it is stored.
    const fixture::ContentSet content = fixture::build_content_set(fixture::base_title());
    std::vector<fixture::NamedFile> files = content.files();
    files.push_back({"ticket.tik", fixture::pattern_bytes(0x2C0, 30)});
    const Bytes image = fixture::build_dnsp(files);
    auto scan = scan_bytes(dir, image);
    ASSERT_TRUE(scan) << scan.error().message;
    // One literal for the header and then the files back to back, in the order they were given to
    // the builder.
    std::vector<ScanPiece> expected{literal_piece(partition_header_size(image))};
    for (const fixture::NamedFile& file : files)
        expected.push_back(entry_piece(file.name, file.data));
    EXPECT_EQ(scan->pieces, expected);
    EXPECT_EQ(scan->source_sha256, sha256(image));
}

// One layout for two_entries_around. The header and the two entries are added by the test, so a
// case lists just the pieces its own bytes must give.
struct GapCase {
    const char* what;
    Bytes gap;
    Bytes tail;
    std::vector<ScanPiece> between;  // the pieces between the two entries
    std::vector<ScanPiece> after;    // the pieces after the second entry
};

TEST(SourceScan, GapsBecomeLiteralAndFillPieces) {
    // 100 + 70,000 + 50 bytes. Index 99 is the last byte before the run and index 70,100 the first
    // one after it; a 0x11 at either place would lengthen the run and shift the expected pieces.
    Bytes mixed = concat(
        {fixture::pattern_bytes(100, 3), repeat_byte(0x11, 70000), fixture::pattern_bytes(50, 4)});
    // Keep the patterned stretches from touching the run with a byte of its own value.
    for (size_t i : {size_t{99}, size_t{70100}})
        mixed[i] = 0x22;
    // The first two cases pin the threshold: 65,535 equal bytes stay literal, 65,536 become a
    // fill. The third run is longer than one scan buffer, so it comes out as a single piece only
    // if the run is carried over from one read to the next. In the last case the gap is empty and
    // the bytes after the second entry are split by the same rule.
    const GapCase cases[] = {
        {"65,535 zero bytes", repeat_byte(0, 65535), {}, {literal_piece(65535)}, {}},
        {"65,536 zero bytes", repeat_byte(0, 65536), {}, {fill_piece(0, 65536)}, {}},
        {"a run across two reads",
         repeat_byte(0xAB, kRecipeScanBufferBytes + 4096),
         {},
         {fill_piece(0xAB, kRecipeScanBufferBytes + 4096)},
         {}},
        {"literal, run, literal",
         mixed,
         {},
         {literal_piece(100), fill_piece(0x11, 70000), literal_piece(50)},
         {}},
        {"padding after the last entry",
         {},
         concat({fixture::pattern_bytes(10, 5), repeat_byte(0xFF, 70000)}),
         {},
         {literal_piece(10), fill_piece(0xFF, 70000)}},
    };
    const Bytes a = fixture::pattern_bytes(3000, 6);
    const Bytes b = fixture::pattern_bytes(2000, 7);
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const Bytes image = two_entries_around(a, c.gap, b, c.tail);
        auto scan = scan_bytes(dir, image);
        ASSERT_TRUE(scan) << scan.error().message;
        // What is left after both entries, the gap and the tail is the header, which is expected
        // as one literal in front.
        const uint64_t header = image.size() - a.size() - c.gap.size() - b.size() - c.tail.size();
        std::vector<ScanPiece> expected{literal_piece(header), entry_piece("a.nca", a)};
        expected.insert(expected.end(), c.between.begin(), c.between.end());
        expected.push_back(entry_piece("b.nca", b));
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(scan->pieces, expected);
        EXPECT_EQ(covered(scan->pieces), image.size());
        EXPECT_EQ(scan->source_sha256, sha256(image));
    }
}

TEST(SourceScan, EmptyEntriesAreNotPackageEntries) {
    ScratchDir dir;
    const Bytes a = fixture::pattern_bytes(3000, 8);
    // The package names empty.tik, but with no bytes it has nothing to restore from.
    const Bytes image = fixture::build_dnsp({{"empty.tik", {}}, {"a.nca", a}});
    auto scan = scan_bytes(dir, image);
    ASSERT_TRUE(scan) << scan.error().message;
    // The record that names the empty file is part of the header, so its bytes are still covered
    // by the literal piece.
    EXPECT_EQ(scan->pieces, (std::vector<ScanPiece>{literal_piece(image.size() - a.size()),
                                                    entry_piece("a.nca", a)}));
}

TEST(SourceScan, GamecardFirmwarePartitionIsOneEntry) {
    ScratchDir dir;
    // The three files differ in size and seed, so a wrong range would show in the hash.
    const Bytes program = fixture::pattern_bytes(9000, 9);
    const Bytes logo = fixture::pattern_bytes(1200, 10);
    const Bytes firmware = fixture::pattern_bytes(4000, 11);
    const Bytes image = fixture::build_dxci({{"update", {{"0100000000000816.nca", firmware}}},
                                             {"secure", {{"program.nca", program}}},
                                             {"logo", {{"logo.nca", logo}}}});
    auto scan = scan_bytes(dir, image);
    ASSERT_TRUE(scan) << scan.error().message;
    std::vector<std::string> names;
    for (const ScanPiece& piece : scan->pieces) {
        if (const auto* entry = std::get_if<ScanEntry>(&piece))
            names.push_back(entry->name);
    }
    // The update partition appears as one entry under a fixed name and its firmware file is not
    // listed, while the secure and logo partitions give their files one by one.
    EXPECT_EQ(names, (std::vector<std::string>{"system-update-partition.hfs0", "program.nca",
                                               "logo.nca"}));
    // Piece 0 is the stretch in front of the update partition, so the partition itself is piece 1.
    const auto& update = std::get<ScanEntry>(scan->pieces[1]);
    // The firmware partition's own HFS0 holds the firmware file, so its hash
    // covers the partition, not the file.
    EXPECT_GT(update.size, firmware.size());
    EXPECT_NE(update.sha256, sha256(firmware));
    EXPECT_EQ(covered(scan->pieces), image.size());
    EXPECT_EQ(scan->source_sha256, sha256(image));
}

TEST(SourceScan, GamecardWithEmptyUpdatePartitionHasNoFirmwareEntry) {
    ScratchDir dir;
    const Bytes program = fixture::pattern_bytes(9000, 12);
    // The update partition exists here but holds no file.
    const Bytes image =
        fixture::build_dxci({{"update", {}}, {"secure", {{"program.nca", program}}}});
    auto scan = scan_bytes(dir, image);
    ASSERT_TRUE(scan) << scan.error().message;
    size_t entries = 0;
    // A bool adds as 0 or 1, so this counts the entries and passes over literals and fills.
    for (const ScanPiece& piece : scan->pieces)
        entries += std::holds_alternative<ScanEntry>(piece);
    EXPECT_EQ(entries, 1u);
}

TEST(SourceScan, RefusesSourcesWithoutUsablePackageEntries) {
    Bytes broken_update =
        fixture::build_dxci({{"update", {{"fw.nca", fixture::pattern_bytes(100, 13)}}},
                             {"secure", {{"program.nca", fixture::pattern_bytes(900, 14)}}}});
    // The update partition is the first root entry: its HFS0 starts the data region.
    const uint64_t update_at =
        0xF000 + fixture::partition_data_offset(ByteSpan(broken_update).subspan(0xF000), true);
    // The offset was found relative to the root HFS0, so 0xF000 is added to get back to the file.
    // Overwriting the four magic bytes leaves the root as it was, and the fault shows when the
    // partition itself is parsed.
    std::memcpy(broken_update.data() + update_at, "XXXX", 4);
    // The first two are no package at all, the third is well formed but lists nothing, and the
    // last has a usable secure partition that must not hide the broken one. All four are bad
    // input, not I/O errors.
    const struct {
        const char* what;
        Bytes image;
        std::string message;
    } cases[] = {
        {"random bytes", fixture::pattern_bytes(70000, 15),
         "source has no recognised package entries"},
        {"a ten-byte file", fixture::pattern_bytes(10, 16),
         "source has no recognised package entries"},
        {"an empty package", fixture::build_dnsp({}), "source has no recognised package entries"},
        {"a broken update partition", broken_update, "Invalid: expected HFS0 partition magic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        auto scan = scan_bytes(dir, c.image);
        ASSERT_FALSE(scan);
        EXPECT_EQ(scan.error(), (WriterError{WriterErrorKind::InvalidInput, c.message}));
    }
}

TEST(SourceScan, MissingSourceIsAnIoError) {
    ScratchDir dir;
    auto scan = scan_source_package(dir.file("absent.nsp"), WriterOptions{});
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().kind, WriterErrorKind::Io);
    // The message starts with the path, so a user can tell which source failed.
    EXPECT_TRUE(scan.error().message.starts_with(dir.file("absent.nsp") + ": "))
        << scan.error().message;
}

struct VirtualPackage {
    Bytes image;
    // Kept beside the image so that the callback can cancel the same options the scan was given.
    WriterOptions options;
    // Counts just the reads above 4096 bytes: the callback tests the length first, and && skips
    // the increment for shorter ones.
    std::atomic<int> large_reads{0};
};

// Serves a read from the image in memory, returning 0 on success and 1 on failure. The first large
// read still delivers its bytes and sets the cancel token on the way, so the request to stop
// arrives while an entry is being read.
int32_t read_virtual(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* package = static_cast<VirtualPackage*>(user_data);
    // The offset is checked first; otherwise the subtraction could wrap below zero and let a bad
    // length through.
    if (offset > package->image.size() || length > package->image.size() - offset)
        return 1;
    std::memcpy(buffer, package->image.data() + offset, length);
    // A read of more than a header marks the walk over an entry: ask to stop.
    if (length > 4096 && package->large_reads++ == 0)
        set_cancelled(package->options.cancel);
    return 0;
}

TEST(SourceScan, ReadsRegisteredVirtualSources) {
    VirtualPackage package;
    const Bytes a = fixture::pattern_bytes(3000, 17);
    package.image = fixture::build_dnsp({{"a.nca", a}});
    // The registration is given the address of package, which is declared earlier and therefore
    // destroyed later.
    auto registration = register_source("scan.nsp", package.image.size(), read_virtual, &package);
    ASSERT_TRUE(registration);
    auto scan = scan_source_package(registration->path(), WriterOptions{});
    ASSERT_TRUE(scan) << scan.error().message;
    EXPECT_EQ(scan->source_sha256, sha256(package.image));
    // The entry ends the image, so it must be the last piece.
    EXPECT_EQ(scan->pieces.back(), entry_piece("a.nca", a));
}

TEST(SourceScan, CancellationStopsAtTheNextRegion) {
    VirtualPackage package;
    package.image = fixture::build_dnsp(
        {{"a.nca", fixture::pattern_bytes(8000, 18)}, {"b.nca", fixture::pattern_bytes(8000, 19)}});
    // Both entries have 8000 bytes, above the 4096 that the callback counts as large, so reading
    // the second would raise the counter as well.
    auto registration = register_source("cancel.nsp", package.image.size(), read_virtual, &package);
    ASSERT_TRUE(registration);
    // The scan must get package.options, since that holds the token the callback sets.
    auto scan = scan_source_package(registration->path(), package.options);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error(), (WriterError{WriterErrorKind::Cancelled, "cancelled"}));
    // The first entry was read whole; the second was never started.
    EXPECT_EQ(package.large_reads.load(), 1);
}

TEST(SourceScan, CancelledBeforeTheFirstRegion) {
    ScratchDir dir;
    const std::string path = dir.file("source.nsp");
    write_file_bytes(path, fixture::build_dnsp({{"a.nca", fixture::pattern_bytes(100, 20)}}));
    WriterOptions options;
    // The package is valid and the token is set before the scan starts, so cancellation is the one
    // reason to fail.
    set_cancelled(options.cancel);
    auto scan = scan_source_package(path, options);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().kind, WriterErrorKind::Cancelled);
    EXPECT_TRUE(recipe_cancelled(WriterOptions{}));
}

// A package whose read callback fails once, at its `failing`th read.
struct FlakyPackage {
    Bytes image;
    // Counted from zero: 0 makes the very first read fail.
    int failing = 0;
    std::atomic<int> reads{0};
};

int32_t read_flaky(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    auto* package = static_cast<FlakyPackage*>(user_data);
    // The counter goes up on every call, so the failure happens once and a later read of the same
    // bytes works. A scan that dropped the error would go on as if nothing had happened.
    if (package->reads++ == package->failing)
        return 1;
    if (offset > package->image.size() || length > package->image.size() - offset)
        return 1;
    std::memcpy(buffer, package->image.data() + offset, length);
    return 0;
}

// A read that fails, wherever it falls, fails the scan with the source's name
// and the read's failure; it is never taken for bytes that hold no entry.
TEST(SourceScan, AReadThatFailsOnceFailsTheScan) {
    const Bytes image = fixture::build_dnsp(
        {{"a.nca", fixture::pattern_bytes(3000, 21)}, {"b.nca", fixture::pattern_bytes(5000, 22)}});
    // Moves the failure one read further per round and ends once the scan finishes before reaching
    // it. With six reads, rounds 0 to 5 must fail and round 6 succeeds, so the number of reads
    // need not be known here.
    for (int failing = 0;; ++failing) {
        SCOPED_TRACE(failing);
        // A new package per round starts its read counter at zero again.
        FlakyPackage package{image, failing};
        auto registration = register_source("flaky.nsp", image.size(), read_flaky, &package);
        ASSERT_TRUE(registration);
        auto scan = scan_source_package(registration->path(), WriterOptions{});
        // Reads are numbered from zero, so a count of at most failing means that read was never
        // asked for.
        if (package.reads.load() <= failing) {
            // Every read is done: the callback never failed.
            ASSERT_TRUE(scan) << scan.error().message;
            EXPECT_EQ(scan->pieces.back(), entry_piece("b.nca", fixture::pattern_bytes(5000, 22)));
            // Guards against a loop that proves little: at least three different reads must have
            // failed the scan before this round.
            EXPECT_GT(failing, 2);
            break;
        }
        ASSERT_FALSE(scan);
        // Io sets this apart from the InvalidInput that a source without recognised entries gives.
        EXPECT_EQ(scan.error().kind, WriterErrorKind::Io);
        EXPECT_TRUE(scan.error().message.starts_with(registration->path() + ": "))
            << scan.error().message;
        EXPECT_NE(scan.error().message.find("could not read"), std::string::npos)
            << scan.error().message;
    }
}

}  // namespace
}  // namespace ordwick
