// Media staging, icon sharing, the region layout and its limits.
#include "archive/media_region.h"

#include <gtest/gtest.h>

#include "archive/output_writer.h"
#include "archive/scratch_dir.h"
#include "base/checksum.h"
#include "base/temp_file.h"

namespace ordwick {
namespace {

using testing::ScratchDir;

// Only the eight signature bytes are real PNG; the rest is filler. A size below 8 still yields the
// full signature, because the resize never shrinks the buffer.
Bytes png_bytes(size_t size, uint8_t fill) {
    Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    out.resize(std::max<size_t>(size, out.size()), fill);
    return out;
}

// The declared size always matches the bytes here. Tests that need a mismatch build the
// MediaSource themselves around a ScriptedSource.
MediaSource source_of(const Bytes& bytes, MediaType type) {
    return media_source(std::make_unique<MemorySource>(bytes), bytes.size(), type);
}

// A reader that delivers its bytes, then fails or yields more than declared.
class ScriptedSource : public ByteSource {
  public:
    explicit ScriptedSource(Bytes bytes) : bytes_(std::move(bytes)) {}
    // Hands out as much as fits and returns 0 once the bytes are used up; it never returns an
    // error itself. A payload shorter than declared therefore shows up to the caller as an early
    // end. pos_ can't pass the end, so the subtraction doesn't wrap.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        size_t n = std::min(buffer.size(), bytes_.size() - pos_);
        std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buffer.begin());
        pos_ += n;
        return n;
    }

  private:
    Bytes bytes_;
    size_t pos_ = 0;
};

// Members are initialised in declaration order, and each step needs the one before: temp is
// created inside dir, and stage is built on temp's file. Destruction runs in reverse, so the file
// is gone before its directory. Reordering the members would break both.
struct StageFixture {
    ScratchDir dir;
    TempFile temp;
    MediaStage stage;
    WriterOptions options;
    WriterMemory memory{0, 0, 512 * kMiB};
    uint64_t peak = 0;

    StageFixture()
        : temp(std::move(create_unique_temp_file(dir.path(), ".tq-stage-media").value())),
          stage(temp.file()) {}

    // Returns the index of the record that holds the payload. An expected type of 0 accepts any
    // type, and in_use stands for temporary bytes that exist outside the stage file. Since peak
    // and memory belong to the fixture, they carry over from one call to the next.
    Result<uint32_t> stage_one(MediaSource source, uint16_t expected = 0, uint64_t in_use = 0) {
        return stage_media_payloads(stage, source, expected, options, memory, peak, in_use);
    }
    // Asks the file system for the real length, so tests can compare it with the count kept in
    // stage.staged_bytes.
    uint64_t stage_file_size() { return temp.file().info().value().size; }
};

TEST(MediaRegion, ChecksDeclaredSizeAndType) {
    struct Case {
        uint64_t size;
        uint16_t type;
        uint16_t expected;
        const char* message;  // nullptr: accepted
        WriterErrorKind kind;
    };
    // Both ends of the size range are inclusive: 1 byte and 64 MiB pass, while 0 and 64 MiB + 1
    // fail. The kind in the two accepted rows is not looked at.
    const Case cases[] = {
        {1, 4, 4, nullptr, WriterErrorKind::InvalidInput},
        {64 * kMiB, 5, 0, nullptr, WriterErrorKind::InvalidInput},
        {0, 4, 4, "native media payload must be between 1 byte and 64 MiB",
         WriterErrorKind::ResourceLimit},
        {64 * kMiB + 1, 1, 0, "native media payload must be between 1 byte and 64 MiB",
         WriterErrorKind::ResourceLimit},
        {10, 1, 4, "native media type does not match its Catalog field",
         WriterErrorKind::InvalidInput},
    };
    for (const Case& c : cases) {
        // The reader is null because the verdict rests on the declared size and type alone, before
        // any byte is read.
        MediaSource source{nullptr, c.size, c.type};
        auto result = check_native_media_size(source, c.expected);
        if (!c.message) {
            EXPECT_TRUE(result.has_value()) << c.size;
        } else {
            ASSERT_FALSE(result.has_value()) << c.size;
            EXPECT_EQ(result.error().message, c.message);
            EXPECT_EQ(result.error().kind, c.kind);
        }
    }
}

TEST(MediaRegion, StagesPayloadsAndHashesThem) {
    StageFixture f;
    Bytes nacp(70000, 0x41);
    // A different last byte makes the digest depend on the very end of the payload, not just on a
    // run of equal bytes.
    nacp[69999] = 0x42;
    EXPECT_EQ(f.stage_one(source_of(nacp, MediaType::Nacp), 4).value(), 0u);
    Bytes npdm = {1, 2, 3};
    EXPECT_EQ(f.stage_one(source_of(npdm, MediaType::Npdm), 3, 1000).value(), 1u);
    ASSERT_EQ(f.stage.records.size(), 2u);
    EXPECT_EQ(f.stage.records[0].digest, sha256(nacp));
    EXPECT_EQ(f.stage.records[0].stage_offset, 0u);
    // Payloads lie back to back in the stage file, without the 16-byte alignment they get later in
    // the region.
    EXPECT_EQ(f.stage.records[1].stage_offset, 70000u);
    EXPECT_EQ(f.stage.records[1].type, 3);
    EXPECT_EQ(f.stage.staged_bytes, 70003u);
    EXPECT_EQ(f.stage_file_size(), 70003u);
    EXPECT_EQ(f.peak, 71003u);  // 1000 bytes in use outside the stage file
    // What stays charged after both calls is far less than the 70003 payload bytes, so staged
    // payloads are not kept in the accounted memory.
    EXPECT_EQ(f.memory.current, 256u);
}

TEST(MediaRegion, SharesIdenticalIconsOnly) {
    StageFixture f;
    Bytes icon = png_bytes(5000, 7);
    EXPECT_EQ(f.stage_one(source_of(icon, MediaType::Png)).value(), 0u);
    // Same length and signature but a different fill: equality is decided by content, so this icon
    // gets its own record.
    EXPECT_EQ(f.stage_one(source_of(png_bytes(5000, 8), MediaType::Png)).value(), 1u);
    // The repeated icon returns the index of the first one, although another icon was staged in
    // between. Its bytes don't remain in the file, which stays at 2 * 5000.
    EXPECT_EQ(f.stage_one(source_of(icon, MediaType::Png)).value(), 0u);
    EXPECT_EQ(f.stage.records.size(), 2u);
    EXPECT_EQ(f.stage_file_size(), 10000u);
    EXPECT_EQ(f.stage.staged_bytes, 10000u);
    // Non-icon payloads are never shared, even with equal bytes.
    Bytes nacp(300, 9);
    // Indexes continue at 2 because the duplicate icon used none up. The two 300-byte payloads
    // bring the file to 10600.
    EXPECT_EQ(f.stage_one(source_of(nacp, MediaType::Nacp), 4).value(), 2u);
    EXPECT_EQ(f.stage_one(source_of(nacp, MediaType::Nacp), 4).value(), 3u);
    EXPECT_EQ(f.stage_file_size(), 10600u);
    // The next payload after a dropped duplicate lands right after the kept bytes.
    EXPECT_EQ(f.stage_one(source_of(icon, MediaType::Png)).value(), 0u);
    EXPECT_EQ(f.stage_one(source_of({1, 2}, MediaType::Opaque), 5).value(), 4u);
    EXPECT_EQ(f.stage.records[4].stage_offset, 10600u);
}

TEST(MediaRegion, StagingFailures) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint64_t declared;
        uint64_t budget;
        bool cancel;
        WriterErrorKind kind;
        const char* message;
    };
    // With 1000 bytes in use outside the stage, the 100-byte payload needs 1100, one more than the
    // 1099 budget. The other rows have a budget far too large to matter, so each row can fail for
    // its own reason only.
    const Case cases[] = {
        {"longer", Bytes(11, 1), 10, kTiB, false, WriterErrorKind::InvalidInput,
         "native media stream contains bytes beyond its declared size"},
        {"shorter", Bytes(9, 1), 10, kTiB, false, WriterErrorKind::Io, "unexpected end of file"},
        {"budget", Bytes(100, 1), 100, 1099, false, WriterErrorKind::ResourceLimit,
         "combined temporary files exceed configured disk budget"},
        {"cancelled", Bytes(100, 1), 100, kTiB, true, WriterErrorKind::Cancelled,
         "archive write cancelled"},
    };
    for (const Case& c : cases) {
        // A new fixture for each case means the records start out empty, so the check at the end
        // shows that a failed payload leaves no record behind.
        StageFixture f;
        f.options.temp_disk_budget = c.budget;
        if (c.cancel)
            f.options.cancel->set();
        // Type 4 matches the expected type below, which keeps the type check from hiding the
        // failure under test.
        MediaSource source{std::make_unique<ScriptedSource>(c.bytes), c.declared, 4};
        auto result = f.stage_one(std::move(source), 4, 1000);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
        EXPECT_TRUE(f.stage.records.empty()) << c.name;
    }
}

// The budget is inclusive: 1000 + 100 = 1100 is accepted. The second call passes the same 1000,
// yet one more byte fails, because the stage adds the 100 bytes it already holds by itself.
TEST(MediaRegion, BudgetCountsTheBytesInUseOutsideTheStage) {
    StageFixture f;
    f.options.temp_disk_budget = 1100;
    EXPECT_TRUE(f.stage_one(source_of(Bytes(100, 1), MediaType::Nacp), 4, 1000).has_value());
    EXPECT_EQ(f.peak, 1100u);
    auto second = f.stage_one(source_of(Bytes(1, 1), MediaType::Nacp), 4, 1000);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "combined temporary files exceed configured disk budget");
}

TEST(MediaRegion, RecordCountLimit) {
    StageFixture f;
    for (uint32_t i = 0; i < kMaxMediaRecords; ++i) {
        // Nacp payloads are never shared, so each call adds a record even where the cast to one
        // byte repeats an earlier value. Icons would not fill the table this way.
        ASSERT_EQ(f.stage_one(source_of({static_cast<uint8_t>(i)}, MediaType::Nacp), 4).value(), i);
    }
    auto over = f.stage_one(source_of({1}, MediaType::Nacp), 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().message, "Media record count exceeds TQ 0.1 limit");

    // The header builder enforces the limit on its own, so a list that did not come from staging
    // is refused as well.
    std::vector<StagedMedia> too_many(kMaxMediaRecords + 1, StagedMedia{{}, 1, 0, 0, 4});
    EXPECT_EQ(build_media_header(too_many).error().message,
              "Media record count exceeds TQ 0.1 limit");
}

TEST(MediaRegion, LayoutOfOneAndThreePayloads) {
    // Without payloads there is no region at all, not even a 32-byte header.
    std::vector<StagedMedia> none;
    auto empty = build_media_header(none).value();
    EXPECT_TRUE(empty.header_and_descriptors.empty());
    EXPECT_EQ(empty.region_size, 0u);

    std::vector<StagedMedia> one = {{sha256(Bytes{7}), 1, 0, 0, 4}};
    auto single = build_media_header(one).value();
    EXPECT_EQ(single.payload_start, 96u);
    EXPECT_EQ(single.region_size, 97u);
    // The builder writes the region offsets back into the records it is given; it must run before
    // anything reads region_offset.
    EXPECT_EQ(one[0].region_offset, 96u);

    // The header and three descriptors take 32 + 3 * 64 = 224 bytes. Payloads start on multiples
    // of 16: 224 + 10 = 234 goes up to 240, and 240 + 20 = 260 goes up to 272. The region ends at
    // 272 + 30 = 302, with no padding after the last payload.
    std::vector<StagedMedia> three = {{{}, 10, 0, 0, 5}, {{}, 20, 10, 0, 5}, {{}, 30, 30, 0, 3}};
    three[2].digest[0] = 0xAB;
    auto layout = build_media_header(three).value();
    EXPECT_EQ(layout.payload_start, 224u);
    EXPECT_EQ(three[0].region_offset, 224u);
    EXPECT_EQ(three[1].region_offset, 240u);
    EXPECT_EQ(three[2].region_offset, 272u);
    EXPECT_EQ(layout.region_size, 302u);

    const Bytes& h = layout.header_and_descriptors;
    ASSERT_EQ(h.size(), 32u + 3 * 64);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "TQMD");
    EXPECT_EQ(load_u16le(&h[4]), 1);
    EXPECT_EQ(load_u16le(&h[6]), 32);
    EXPECT_EQ(load_u64le(&h[8]), 302u);
    EXPECT_EQ(load_u32le(&h[16]), 3u);
    EXPECT_EQ(load_u16le(&h[20]), 64);
    EXPECT_EQ(load_u16le(&h[22]), 0);
    EXPECT_EQ(load_u32le(&h[24]), 32u);
    EXPECT_EQ(load_u32le(&h[28]), 224u);
    // The last descriptor is checked because its offset depends on all payloads before it. The
    // marked first digest byte shows where the 32-byte digest starts, at 28, which leaves the
    // final four bytes zero.
    const uint8_t* d = &h[32 + 2 * 64];
    EXPECT_EQ(load_u16le(d), 3);
    EXPECT_EQ(load_u16le(d + 2), 0);
    EXPECT_EQ(load_u64le(d + 4), 30u);
    EXPECT_EQ(load_u64le(d + 12), 30u);
    EXPECT_EQ(load_u64le(d + 20), 272u);
    EXPECT_EQ(d[28], 0xAB);
    EXPECT_EQ(load_u32le(d + 60), 0u);
}

TEST(MediaRegion, RegionOfFourGiBIsTheLimit) {
    // One descriptor puts the payload at 96, so this size fills the region exactly to the limit;
    // one byte more is refused. Only sizes are planned here, so no such payload has to exist.
    std::vector<StagedMedia> exact = {{{}, kMaxMediaRegionBytes - 96, 0, 0, 5}};
    EXPECT_EQ(build_media_header(exact).value().region_size, kMaxMediaRegionBytes);
    std::vector<StagedMedia> over = {{{}, kMaxMediaRegionBytes - 95, 0, 0, 5}};
    auto result = build_media_header(over);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(result.error().message, "Media region exceeds 4 GiB");
    // 96 + (UINT64_MAX - 50) wraps to 45, which would look like a tiny region. The overflow has to
    // be caught before the comparison with the limit, and it has its own message.
    std::vector<StagedMedia> wrap = {{{}, UINT64_MAX - 50, 0, 0, 5}};
    EXPECT_EQ(build_media_header(wrap).error().message, "Media region size overflow");
}

// Writes the staged region at `region_position` of a fresh output file and
// returns the file's bytes from that position on.
Result<Bytes> write_region(StageFixture& f, uint64_t lead_in, uint64_t region_position,
                           uint64_t& peak) {
    const std::string path = f.dir.file("out.tq");
    File out = File::open(path, OpenMode::CreateOrTruncate).value();
    OutputWriter writer(out);
    Bytes lead(lead_in, 0x77);
    // The filler moves the output to lead_in, the position where the region really begins. A
    // caller that passes a different region_position creates a mismatch on purpose.
    OW_TRY(write_output_bytes(writer, lead, f.options));
    // This fills in region_offset in the staged records, which the write below relies on, so the
    // two calls can't be swapped.
    MediaLayout layout = OW_TRY(build_media_header(f.stage.records));
    OW_TRY(write_media_region(writer, region_position, layout, f.stage, f.options, 0, peak));
    // The file is read back through its path while the writer still exists, so buffered bytes must
    // reach it first.
    OW_TRY(flush_output(writer));
    Bytes all = testing::read_file_bytes(path);
    return Bytes(all.begin() + static_cast<ptrdiff_t>(lead_in), all.end());
}

TEST(MediaRegion, WritesTheRegionWithZeroGaps) {
    StageFixture f;
    // Three different nonzero fills make a payload in the wrong place, or one that spills into a
    // gap, visible.
    const Bytes a(10, 0xA1), b(20, 0xB2), c(30, 0xC3);
    f.stage_one(source_of(a, MediaType::Opaque), 5).value();
    f.stage_one(source_of(b, MediaType::Opaque), 5).value();
    f.stage_one(source_of(c, MediaType::Npdm), 3).value();
    uint64_t peak = 0;
    Bytes region = write_region(f, 8192, 8192, peak).value();
    ASSERT_EQ(region.size(), 302u);
    EXPECT_EQ(std::string(region.begin(), region.begin() + 4), "TQMD");
    EXPECT_EQ(Bytes(region.begin() + 224, region.begin() + 234), a);
    EXPECT_EQ(Bytes(region.begin() + 240, region.begin() + 260), b);
    EXPECT_EQ(Bytes(region.begin() + 272, region.end()), c);
    auto zero = [&](size_t from, size_t to) {
        return std::all_of(region.begin() + static_cast<ptrdiff_t>(from),
                           region.begin() + static_cast<ptrdiff_t>(to),
                           [](uint8_t v) { return v == 0; });
    };
    // The descriptors end at 224, already a multiple of 16, so this range is empty; the gaps that
    // hold bytes are the 6 after the first payload and the 12 after the second.
    EXPECT_TRUE(zero(32 + 3 * 64, 224));
    EXPECT_TRUE(zero(234, 240));
    EXPECT_TRUE(zero(260, 272));
    // The peak counts the stage file beside the output as it grows.
    EXPECT_EQ(peak, 8192u + 302u + 60u);
}

TEST(MediaRegion, RegionAtAnotherPositionThanPlannedFails) {
    StageFixture f;
    f.stage_one(source_of(Bytes(10, 1), MediaType::Opaque), 5).value();
    uint64_t peak = 0;
    // 8176 is a multiple of 16 too, so alignment alone would not object. The payload is planned at
    // 8176 + 96 = 8272, but after the lead-in and the 96 header bytes the output stands at 8288.
    auto result = write_region(f, 8192, 8176, peak);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WriterErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message,
              "Media payload offsets are not contiguous/aligned as planned");
}

}  // namespace
}  // namespace ordwick
