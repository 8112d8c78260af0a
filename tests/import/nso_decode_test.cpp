// NSO module decoding: the facts of valid modules (plain, LZ4, ZBIC), every header
// and placement refusal, the budgets and the digest checks.
#include "import/nso_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "restore/lz4_encoder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::NsoSpec;

// Header fields: each segment's file offset, memory offset and size.
constexpr size_t kSegmentField[3] = {0x10, 0x20, 0x30};
// Three 32-bit words in a row: text at 0x60, read-only data at 0x64, data at 0x68.
constexpr size_t kStoredSize = 0x60;
// One word of bits: 0 to 2 mark a compressed segment, 3 to 5 a digest to check, both in the order
// text, read-only data, data. Bit 7 selects ZBIC. The tests below patch it whole.
constexpr size_t kFlags = 0x0C;

// decode_nso() reads from a file, so the bytes go to a scratch file first. `length` defaults to
// the real size; a test can claim another one. A null `cancel` is replaced by a fresh token that
// is not cancelled.
Result<NsoFacts> decode_bytes(const Bytes& nso, const ImportLimits& limits = {},
                              std::optional<uint64_t> length = {}, CancelToken cancel = nullptr) {
    // Shared by all calls, so each one writes its own file name within the process.
    static std::atomic<int> counter{0};
    std::string path = fixture::write_scratch_file("nso-" + std::to_string(counter++), nso);
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(io_error(file.error()));
    return decode_nso(*file, length.value_or(nso.size()), limits,
                      cancel ? cancel : new_cancel_token());
}

// `at` is an offset from the start of the module, and the words are little-endian as in the
// header.
void patch32(Bytes& b, size_t at, uint32_t value) {
    store_u32le(b.data() + at, value);
}

// The default module has all three segments with their digests checked. Decoded bytes are the
// sizes in memory, 0x300 + 0x180 + 0x80 = 0x500, without the bss.
TEST(NsoDecode, ReportsTheFactsOfAValidModule) {
    NsoSpec spec;
    auto facts = decode_bytes(fixture::build_nso(spec));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->build_id, spec.build_id);
    EXPECT_EQ(facts->segment_hashes_checked, 3);
    EXPECT_EQ(facts->decoded_bytes, 0x300u + 0x180 + 0x80);
    EXPECT_EQ(facts->zbic_segments, 0);
}

TEST(NsoDecode, DecodesPlainAndMatchCompressedSegments) {
    NsoSpec spec;
    spec.text = Bytes(200'000, 0);
    // Runs of seven equal bytes that repeat after 7 * 251 = 1757 bytes, well within the reach of
    // an LZ4 match, so the encoder has much to find.
    for (size_t i = 0; i < spec.text.size(); ++i)
        spec.text[i] = static_cast<uint8_t>((i / 7) % 251);
    // The text segment as one block of the deterministic encoder is not possible
    // (it takes 64 KiB at most), so it is stored plain; the read-only segment is
    // compressed with matches.
    spec.compressed = {false, true, false};
    spec.rodata = Bytes(spec.text.begin(), spec.text.begin() + 40'000);
    // Setting `stored` hands the builder the payload to write for this segment, while the size and
    // digest still belong to the plain `rodata`.
    spec.stored[1] = *lz4_compress_deterministic(spec.rodata, 14);
    // Literals alone cannot make an LZ4 block smaller than its data, so this proves that the
    // decoder will meet matches.
    ASSERT_LT(spec.stored[1]->size(), spec.rodata.size());
    auto facts = decode_bytes(fixture::build_nso(spec));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->segment_hashes_checked, 3);
    // Text and read-only data count in full whether stored plain or compressed: 200000 + 40000 +
    // 128 = 240128.
    EXPECT_EQ(facts->decoded_bytes, 200'000u + 40'000 + 0x80);
}

TEST(NsoDecode, AcceptsZbicSegmentsWithoutDecodingThem) {
    NsoSpec spec;
    spec.zbic = true;
    spec.compressed = {true, false, false};
    Bytes nso = fixture::build_nso(spec);
    // The mask 0x87 keeps the three compression bits and the ZBIC bit and leaves out the digest
    // bits. 0x81 is ZBIC plus a compressed text.
    EXPECT_EQ(load_u32le(nso.data() + kFlags) & 0x87, 0x81u);
    auto facts = decode_bytes(nso);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->zbic_segments, 1);
    EXPECT_EQ(facts->segment_hashes_checked, 2);  // the ZBIC text is not hashed
    // The ZBIC text counts with its declared 0x300 bytes although nothing was decoded.
    EXPECT_EQ(facts->decoded_bytes, 0x300u + 0x180 + 0x80);

    // Only the fourth byte of the magic is wrong, so all four must be compared.
    spec.stored[0] = Bytes{'Z', 'B', 'I', 'X', 1, 2};
    auto refused = decode_bytes(fixture::build_nso(spec));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ZBIC NSO segment lacks the ZBIC magic");
}

TEST(NsoDecode, AbsentBuildIdAndUncheckedDigests) {
    NsoSpec spec;
    // A build ID left at its default value is reported as an empty optional, not as a digest.
    spec.build_id = Digest{};
    spec.check_hash = {true, false, true};
    Bytes nso = fixture::build_nso(spec);
    // The digests start at 0xA0 with 32 bytes each, so this flips one bit in the second.
    nso[0xA0 + 32 + 5] ^= 1;  // the read-only digest, which is not checked
    auto facts = decode_bytes(nso);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_FALSE(facts->build_id);
    EXPECT_EQ(facts->segment_hashes_checked, 2);

    // The read-only digest is still wrong at this point. The first decode passed with it, so the
    // mismatch can only come from the text.
    nso[0xA0 + 5] ^= 1;  // the text digest, which is
    auto mismatch = decode_bytes(nso);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), invalid_input_error("NSO segment SHA-256 mismatch"));
}

// The data segment keeps its digest bit, yet it is neither decoded nor hashed: two digests are
// checked and 0x480 bytes counted.
TEST(NsoDecode, EmptySegmentsAreSkipped) {
    NsoSpec spec;
    spec.data.clear();
    spec.bss_size = 0;
    Bytes nso = fixture::build_nso(spec);
    auto facts = decode_bytes(nso);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->decoded_bytes, 0x300u + 0x180);
    EXPECT_EQ(facts->segment_hashes_checked, 2);
}

TEST(NsoDecode, ALengthOf256PassesTheLengthCheck) {
    Bytes header = fixture::build_nso(NsoSpec{});
    // Cuts the file to the bare header. The fields still describe payload that is gone, so they
    // are cleared next; otherwise a range check would fail first.
    header.resize(256);
    for (size_t f : kSegmentField)
        std::fill(header.begin() + f, header.begin() + f + 12, 0);
    // Clears all three stored sizes at once. A stored size without a segment size would be refused
    // as an empty segment with payload.
    std::fill(header.begin() + kStoredSize, header.begin() + kStoredSize + 12, 0);
    patch32(header, 0x2C, 0);  // no module name
    auto result = decode_bytes(header);
    // Lacking a text segment is a later finding than a truncated header, so 256 bytes were enough
    // for the length check.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "NSO lacks text segment");
}

// Carries the error kind as well as the message, and both are compared separately below.
struct Fault {
    const char* name;
    std::function<void(Bytes&)> patch;
    WriterErrorKind kind;
    std::string message;
};

std::string unsupported(const std::string& reason) {
    return "unsupported import profile: " + reason;
}

TEST(NsoDecode, RefusesBadHeadersAndPlacements) {
    const Bytes valid = fixture::build_nso(NsoSpec{});
    // Offsets in the file depend on how long the compressed segments are, so they are read back
    // from the header instead of being written as constants.
    const uint32_t text_offset = load_u32le(valid.data() + 0x10);
    // Besides the overlap case, this finds the first LZ4 token of the read-only data. A token of
    // 0x00 has no literals and starts with a match, but nothing has been decoded yet that it could
    // refer to.
    const uint32_t rodata_offset = load_u32le(valid.data() + 0x20);
    const auto invalid = WriterErrorKind::InvalidInput;
    // The flag values build on 0x3F, all compression and digest bits: 0x13F adds an unknown bit,
    // 0xB8 keeps the digests and sets ZBIC without any compression. The header ends at 0x100, so a
    // name at 0xFF touches it. In memory, data moved to 0x1000 lands on the read-only segment. API
    // information of 0x181 is one more than the 0x180 bytes of read-only data.
    std::vector<Fault> faults = {
        {"255 bytes", [](Bytes& b) { b.resize(255); }, invalid, "NSO header is truncated"},
        {"magic", [](Bytes& b) { b[3] = '1'; }, invalid,
         unsupported("unsupported NSO revision/flags")},
        {"version", [](Bytes& b) { b[4] = 1; }, invalid,
         unsupported("unsupported NSO revision/flags")},
        {"reserved word", [](Bytes& b) { b[8] = 1; }, invalid,
         unsupported("unsupported NSO revision/flags")},
        {"reserved bytes", [](Bytes& b) { b[0x87] = 1; }, invalid,
         unsupported("unsupported NSO revision/flags")},
        {"flags 0x100", [](Bytes& b) { patch32(b, kFlags, 0x13F); }, invalid,
         unsupported("unsupported NSO revision/flags")},
        {"ZBIC without compression", [](Bytes& b) { patch32(b, kFlags, 0xB8); }, invalid,
         "ZBIC NSO has no compressed segment"},
        {"name in the header", [](Bytes& b) { patch32(b, 0x1C, 0xFF); }, invalid,
         "NSO module name overlaps header"},
        {"name past the file", [](Bytes& b) { patch32(b, 0x2C, 0x10000); }, invalid,
         "native structure range exceeds its parent"},
        {"memory offset 0x1800", [](Bytes& b) { patch32(b, 0x24, 0x1800); }, invalid,
         unsupported("NSO segment exceeds supported limits/alignment")},
        {"empty segment with payload",
         [](Bytes& b) {
             // The size must be 0 for the segment to count as empty; the four stored bytes then
             // contradict it.
             patch32(b, 0x38, 0);
             patch32(b, kStoredSize + 8, 4);
         },
         invalid, "empty NSO segment has payload"},
        {"segment in the header", [](Bytes& b) { patch32(b, 0x10, 0xFC); }, invalid,
         "invalid NSO segment size/offset"},
        {"no stored bytes", [](Bytes& b) { patch32(b, kStoredSize, 0); }, invalid,
         "invalid NSO segment size/offset"},
        {"stored past the file", [](Bytes& b) { patch32(b, 0x30, 0xFFFFFF00); }, invalid,
         "native structure range exceeds its parent"},
        {"text and rodata share bytes", [=](Bytes& b) { patch32(b, 0x20, text_offset); }, invalid,
         "native structure regions overlap"},
        {"name inside the text", [=](Bytes& b) { patch32(b, 0x1C, text_offset + 4); }, invalid,
         "native structure regions overlap"},
        {"memory images overlap", [](Bytes& b) { patch32(b, 0x34, 0x1000); }, invalid,
         "native structure regions overlap"},
        {"bss past the image", [](Bytes& b) { patch32(b, 0x3C, 0x20000000); }, invalid,
         "native structure range exceeds its parent"},
        {"no text segment",
         [](Bytes& b) {
             // Both sizes are cleared, because clearing only the first would give the payload
             // error of the case above.
             patch32(b, 0x18, 0);
             patch32(b, kStoredSize, 0);
         },
         invalid, "NSO lacks text segment"},
        {"API information outside rodata", [](Bytes& b) { patch32(b, 0x8C, 0x181); }, invalid,
         "native structure range exceeds its parent"},
        {"symbol table outside rodata",
         [](Bytes& b) {
             // Each number alone fits in the 0x180 bytes of read-only data. Their sum, 0x181, is
             // one too many, so the check must use both.
             patch32(b, 0x98, 0x100);
             patch32(b, 0x9C, 0x81);
         },
         invalid, "native structure range exceeds its parent"},
        {"stored bytes not LZ4", [=](Bytes& b) { b[rodata_offset] = 0x00; }, invalid,
         "invalid LZ4 back reference"},
    };
    // The patches start from a copy of the valid module and may also change its length, as the
    // first one does.
    for (const Fault& f : faults) {
        Bytes nso = valid;
        f.patch(nso);
        auto result = decode_bytes(nso);
        ASSERT_FALSE(result) << f.name;
        EXPECT_EQ(result.error().kind, f.kind) << f.name;
        EXPECT_EQ(result.error().message, f.message) << f.name;
    }
}

// Segments that touch do not overlap: the end of the text is the first byte of the read-only data.
TEST(NsoDecode, AdjacentSegmentsAndFlag0x40AreAccepted) {
    NsoSpec spec;
    spec.compressed = {false, false, false};
    spec.check_hash = {false, false, false};
    Bytes nso = fixture::build_nso(spec);
    // Replaces the whole word. That is sound only because the spec above turned compression and
    // digests off, so the stored bytes are still plain.
    patch32(nso, kFlags, 0x40);
    // The builder packs the segments back to back in the file.
    EXPECT_EQ(load_u32le(nso.data() + 0x20), load_u32le(nso.data() + 0x10) + 0x300);
    auto facts = decode_bytes(nso);
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->segment_hashes_checked, 0);
}

// Without compression the stored size must equal the segment size. 0x2FF bytes for a text of 0x300
// are refused before any digest matters.
TEST(NsoDecode, PlainSegmentMustStoreItsSize) {
    NsoSpec spec;
    spec.compressed = {false, true, true};
    spec.stored[0] = fixture::pattern_bytes(0x2FF, 1);
    auto result = decode_bytes(fixture::build_nso(spec));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid NSO segment size/offset");
}

TEST(NsoDecode, AnEmptySegmentStillNeedsAnAlignedMemoryOffset) {
    NsoSpec spec;
    spec.data.clear();
    spec.bss_size = 0;
    Bytes nso = fixture::build_nso(spec);
    // Confirms that the builder wrote zeros for the empty segment, so the memory offset patched
    // below is the one thing wrong.
    EXPECT_EQ(load_u32le(nso.data() + 0x30), 0u);
    EXPECT_EQ(load_u32le(nso.data() + 0x38), 0u);
    patch32(nso, 0x34, 0x1800);  // unaligned memory offset still fails for an empty one
    auto unaligned = decode_bytes(nso);
    ASSERT_FALSE(unaligned);
    EXPECT_EQ(unaligned.error().message,
              unsupported("NSO segment exceeds supported limits/alignment"));
}

// Each budget is tried one below what the default module needs, then all of them together at
// exactly what it needs.
TEST(NsoDecode, KeepsTheBudgets) {
    const Bytes nso = fixture::build_nso(NsoSpec{});
    struct Case {
        const char* name;
        ImportLimits limits;
        WriterError error;
    };
    // Every object changes one limit and keeps the defaults for the rest, so just one check can
    // refuse.
    ImportLimits file_budget, segment_budget, work_budget, image_budget, bad_limits;
    file_budget.max_file_bytes = nso.size() - 1;
    // The text is the largest segment at 0x300 bytes.
    segment_budget.max_segment_bytes = 0x2FF;
    work_budget.max_work_bytes = 0x300 + 0x180 + 0x80 - 1;
    // The image ends at the data offset 0x2000 plus 0x80 bytes of data plus 0x1000 of bss, which
    // is 0x3080. Unlike the decoded work, it includes the bss.
    image_budget.max_image_bytes = 0x2000 + 0x80 + 0x1000 - 1;
    // Here the limit itself is refused, however small the module is: 2^32 no longer fits in 32
    // bits.
    bad_limits.max_image_bytes = uint64_t{1} << 32;
    std::vector<Case> cases = {
        {"file", file_budget, resource_limit_error("NSO file exceeds input budget")},
        {"segment", segment_budget,
         invalid_input_error(unsupported("NSO segment exceeds supported limits/alignment"))},
        {"work", work_budget, resource_limit_error("NSO decoded work exceeds budget")},
        {"image", image_budget, invalid_input_error("native structure range exceeds its parent")},
        {"limits", bad_limits, resource_limit_error("unsupported import resource limits")},
    };
    // The kinds differ on purpose: file, work and limits are resource errors, while segment and
    // image are reported as invalid input.
    for (const Case& c : cases) {
        auto result = decode_bytes(nso, c.limits);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
    }
    ImportLimits exact;
    exact.max_file_bytes = nso.size();
    // LZ4 can make a short segment longer than its data, so the stored sizes are considered along
    // with the 0x300 bytes of text.
    exact.max_segment_bytes =
        std::max({load_u32le(nso.data() + kStoredSize), load_u32le(nso.data() + kStoredSize + 4),
                  load_u32le(nso.data() + kStoredSize + 8), 0x300u});
    exact.max_work_bytes = 0x300 + 0x180 + 0x80;
    exact.max_image_bytes = 0x2000 + 0x80 + 0x1000;
    // Success here shows that the limits are inclusive.
    EXPECT_TRUE(decode_bytes(nso, exact));
}

// The claimed length is the original one, so the header and its ranges agree with it. The lack
// shows only when the last bytes are read, hence Io and not invalid input.
TEST(NsoDecode, AFileShorterThanItsLengthIsAReadFailure) {
    Bytes nso = fixture::build_nso(NsoSpec{});
    uint64_t length = nso.size();
    nso.resize(nso.size() - 10);
    auto result = decode_bytes(nso, {}, length);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, WriterErrorKind::Io);
}

// The token is set before decoding starts and the module is valid, so cancellation is the only
// reason to stop.
TEST(NsoDecode, StopsWhenCancelled) {
    CancelToken cancel = new_cancel_token();
    set_cancelled(cancel);
    auto result = decode_bytes(fixture::build_nso(NsoSpec{}), {}, {}, cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), cancelled_error("import cancelled"));
}

}  // namespace
}  // namespace ordwick
