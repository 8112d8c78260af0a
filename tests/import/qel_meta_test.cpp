// Decoding QEL meta blocks: numbering, NACP rules with the root control.nacp,
// texts, localized records and bounds.
#include "import/qel_meta.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "archive/rebuild_recipe.h"
#include "fixture/console_builder.h"
#include "support/qel_builder.h"
#include "support/source_fixtures.h"

namespace ordwick {
namespace {

using fixture::pattern_bytes;
using fixture::qel_meta_record;
using fixture::QelPackageSpec;
using fixture::QelRawImage;

// Records sit back to back in a meta block, so joining the parts in list order also fixes the
// order in which the decoder meets them.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Both patterns have the 0x4000 bytes a NACP record must have, so tests that swap one for the
// other reach the content comparison, not the size check.
const Bytes kNacp = pattern_bytes(0x4000, 11);
const Bytes kOtherNacp = pattern_bytes(0x4000, 12);

// Takes an image through encoding, opening and indexing, then decodes the meta block of package 0
// only. A failure at any stage comes back through the same Result, so a test that expects an error
// has to match its message to know which stage refused.
Result<QelMeta> meta_of_image(const QelRawImage& image) {
    Bytes qel = fixture::encode_qel(image);
    fixture::RegisteredBytes registered("meta.qel", qel);
    auto file = open_source_or_file(registered.path());
    if (!file)
        return std::unexpected(io_error(file.error()));
    auto index = read_qel_index(*file, {});
    if (!index)
        return std::unexpected(index.error());
    return read_qel_meta_block(std::make_shared<const std::string>(registered.path()), *file,
                               *index, index->packages[0], index->file_length, new_cancel_token());
}

// Wraps a block in a one-package image. `root` matters only when `root_nacp` is set; then
// control.nacp is added beside romfs/a, so the decoder has a root file to compare with the
// records.
Result<QelMeta> meta_of(Bytes block, bool root_nacp = false, Bytes root = kNacp) {
    QelPackageSpec p;
    p.files = {{"romfs/a", {1}}};
    if (root_nacp)
        p.files.push_back({"control.nacp", root});
    p.meta = std::move(block);
    return meta_of_image(fixture::build_qel_image({p}));
}

// Success gives an empty string, so comparing the result with "" asserts that the block decodes.
std::string meta_error(Bytes block, bool root_nacp = false) {
    auto meta = meta_of(std::move(block), root_nacp);
    return meta ? "" : meta.error().message;
}

// The same type-2 payload is read in two ways: a 32-byte type-7 record leaves it as the NACP,
// while a 16-byte one makes it the default icon.
TEST(QelMeta, NumberingFollowsTheType7Record) {
    auto plain = meta_of(concat({qel_meta_record(7, Bytes(32, 1)), qel_meta_record(2, kNacp)}));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(plain->nacp, kNacp);
    EXPECT_FALSE(plain->default_icon);

    auto shifted = meta_of(concat({qel_meta_record(7, Bytes(16, 1)), qel_meta_record(2, kNacp)}));
    ASSERT_TRUE(shifted);
    EXPECT_FALSE(shifted->nacp);
    EXPECT_EQ(shifted->default_icon, kNacp);

    // A type-0 record switches to the other numbering whatever type 7 says.
    auto zero =
        meta_of(concat({qel_meta_record(0, Bytes{}), qel_meta_record(7, Bytes(32, 1)),
                        qel_meta_record(1, kNacp), qel_meta_record(3, fixture::qel_text("T")),
                        qel_meta_record(8, fixture::qel_localized({{"en-US", {'H', 'i'}}})),
                        qel_meta_record(9, fixture::qel_localized({{"ja", {1, 2}}})),
                        qel_meta_record(10, fixture::qel_localized({{"fr", {3}}}))}));
    // In this numbering the records sit one lower: type 1 is the NACP, type 3 fills type4_text,
    // type 8 holds titles and type 9 icons. The 32-byte type-7 record alone would have chosen the
    // usual numbering.
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(zero->nacp, kNacp);
    EXPECT_EQ(zero->type4_text, "T");
    EXPECT_EQ(zero->titles, (std::vector<std::pair<std::string, std::string>>{{"en-US", "Hi"}}));
    // Type 10 stays icons and, coming last, wins over the shifted type 9.
    EXPECT_EQ(zero->icons, (std::vector<std::pair<std::string, Bytes>>{{"fr", {3}}}));
}

// With neither a type-0 nor a type-7 record the usual numbering applies. The block also holds an
// unknown type 42 and three trailing bytes, too few for a record, and neither makes decoding fail.
TEST(QelMeta, TextsImagesAndLocalizedRecords) {
    auto meta = meta_of(
        concat({qel_meta_record(4, fixture::qel_text("first")),
                qel_meta_record(4, fixture::qel_text("Title \xFF\xE2\x82!")),
                qel_meta_record(5, fixture::qel_text("Publisher")),
                qel_meta_record(6, fixture::qel_text("1.2.3")), qel_meta_record(3, Bytes{9, 9}),
                qel_meta_record(9, fixture::qel_localized({{"en-US", {'A'}}, {"de", {'B'}}})),
                qel_meta_record(10, fixture::qel_localized({{"en-US", {1, 2, 3}}})),
                qel_meta_record(42, Bytes{1}), Bytes{1, 2, 3}}));
    ASSERT_TRUE(meta) << meta.error().message;
    // The second type-4 record replaces "first". Its 0xFF becomes one replacement mark, and E2 82,
    // cut short by the "!", becomes one more, so the "!" itself survives.
    EXPECT_EQ(meta->type4_text, "Title \xEF\xBF\xBD\xEF\xBF\xBD!");
    EXPECT_EQ(meta->type5_text, "Publisher");
    EXPECT_EQ(meta->type6_text, "1.2.3");
    EXPECT_EQ(meta->default_icon, (Bytes{9, 9}));
    // Titles keep the order of the record: "en-US" stays ahead of "de", which sorting would have
    // reversed.
    EXPECT_EQ(meta->titles,
              (std::vector<std::pair<std::string, std::string>>{{"en-US", "A"}, {"de", "B"}}));
    EXPECT_EQ(meta->icons, (std::vector<std::pair<std::string, Bytes>>{{"en-US", {1, 2, 3}}}));
    EXPECT_FALSE(meta->nacp);
}

// The number of replacement marks is part of the contract: a valid start that is cut off gives one
// mark for the whole piece, while bytes that can't belong to any sequence give one each.
TEST(QelMeta, LossyTextDecoding) {
    auto text = [](std::initializer_list<uint8_t> bytes) {
        return decode_utf8_lossy(Bytes(bytes));
    };
    EXPECT_EQ(text({'a', 0xC3, 0xA9}), "a\xC3\xA9");
    EXPECT_EQ(text({0xE2, 0x82}), "\xEF\xBF\xBD");              // one cut sequence, one mark
    EXPECT_EQ(text({0xC0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two
    // A0 may not follow ED, so ED is replaced alone, and A0 and 80 are then stray continuation
    // bytes: three marks for three bytes.
    EXPECT_EQ(text({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(text({0xF0, 0x9F, 0x98, 0x80, 'x'}), "\xF0\x9F\x98\x80x");
}

TEST(QelMeta, RecordFaults) {
    Bytes overrun = qel_meta_record(4, fixture::qel_text("abc"));
    // Byte 4 lies in the record's stated size. Raising it to 50 claims more payload than the short
    // text supplies.
    overrun[4] = 50;
    EXPECT_EQ(meta_error(overrun), "QEL: meta record overruns its block");
    EXPECT_EQ(meta_error(qel_meta_record(2, Bytes(100, 0))),
              "QEL: NACP record is not 0x4000 bytes");
    // A repeated NACP record is accepted when its bytes are identical; only differing contents
    // conflict, as the next check shows.
    EXPECT_EQ(meta_error(concat({qel_meta_record(2, kNacp), qel_meta_record(2, kNacp)})), "");
    EXPECT_EQ(meta_error(concat({qel_meta_record(2, kNacp), qel_meta_record(2, kOtherNacp)})),
              "QEL: conflicting NACP metadata records");
    // Localized data is a tag length byte, the tag, a four-byte length with the low byte first,
    // then the value. The cases below break these parts in turn.
    auto localized = [](Bytes data) { return qel_meta_record(9, data); };
    // First a tag length of 0, then a length of 5 with only two bytes left, then a one-byte tag of
    // 0xFF. All three count as a bad tag, not as truncation.
    EXPECT_EQ(meta_error(localized({0, 0, 0, 0, 0})), "QEL: localized title tag is invalid");
    EXPECT_EQ(meta_error(localized({5, 'e', 'n'})), "QEL: localized title tag is invalid");
    EXPECT_EQ(meta_error(localized({1, 0xFF, 0, 0, 0, 0})), "QEL: localized title tag is invalid");
    // Here the tag is sound but only two of the four length bytes are present. The next case has
    // the full length, 9, with a single byte of value behind it.
    EXPECT_EQ(meta_error(localized({2, 'e', 'n', 1, 0})), "QEL: localized title is truncated");
    EXPECT_EQ(meta_error(localized({2, 'e', 'n', 9, 0, 0, 0, 'x'})),
              "QEL: localized title is truncated");
    // The two "en" tags have "de" between them, so the duplicate check must cover all earlier tags
    // and not just the previous one.
    EXPECT_EQ(meta_error(qel_meta_record(
                  10, fixture::qel_localized({{"en", {1}}, {"de", {2}}, {"en", {3}}}))),
              "QEL: duplicate localized icon tag");
}

TEST(QelMeta, RootControlNacp) {
    // Without a NACP record the root file's bytes are the NACP.
    auto from_root = meta_of(qel_meta_record(4, fixture::qel_text("x")), true);
    ASSERT_TRUE(from_root) << from_root.error().message;
    EXPECT_EQ(from_root->nacp, kNacp);
    // Even a block without records takes its NACP from the root file.
    auto empty_block = meta_of({}, true);
    ASSERT_TRUE(empty_block);
    EXPECT_EQ(empty_block->nacp, kNacp);

    // A record with the root's digest is the NACP under either numbering.
    auto shifted = meta_of(concat({qel_meta_record(0, Bytes{}), qel_meta_record(2, kNacp)}), true);
    // The type-0 record would make type 2 the default icon. Its bytes equal the root file's, so it
    // is taken as the NACP and default_icon stays empty.
    ASSERT_TRUE(shifted);
    EXPECT_EQ(shifted->nacp, kNacp);
    EXPECT_FALSE(shifted->default_icon);

    EXPECT_EQ(meta_error(qel_meta_record(2, kOtherNacp), true),
              "QEL: root control.nacp disagrees with NACP metadata");

    // A root file whose stored bytes do not match its digest fails as a read.
    QelPackageSpec p;
    // This digest replaces the one the builder would store for control.nacp, so the mismatch shows
    // up only when the file's bytes are read and hashed.
    Digest wrong{};
    p.files = {{"control.nacp", kNacp, 0, std::nullopt, wrong}};
    auto failed = meta_of_image(fixture::build_qel_image({p}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              io_error(IoError::other("QEL: control.nacp: size or SHA-256 mismatch")));
}

TEST(QelMeta, BlockBounds) {
    QelPackageSpec p;
    p.files = {{"romfs/a", {1}}};
    p.meta = qel_meta_record(4, fixture::qel_text("x"));
    QelRawImage image = fixture::build_qel_image({p});
    // Each case edits a fresh copy, so no offset or size leaks into the next. The copy is sealed
    // again after the edit, so that the checks under test see the changed fields.
    auto bounds = [&](uint64_t offset, uint32_t size) {
        QelRawImage copy = image;
        copy.packages[0].meta_offset = offset;
        copy.packages[0].meta_size = size;
        seal_qel(copy);
        auto meta = meta_of_image(copy);
        return meta ? std::string() : meta.error().message;
    };
    const std::string out = "QEL: meta block is out of bounds";
    EXPECT_EQ(bounds(0, 0), "");
    // An empty block may start exactly at the end of the file, because it covers no byte.
    EXPECT_EQ(bounds(image.file_length, 0), "");
    // Eight bytes remain at this offset and nine are asked for, so the block ends one byte past
    // the file.
    EXPECT_EQ(bounds(image.file_length - 8, 9), out);
    // UINT64_MAX + 1 wraps to 0, so a check that simply added offset and size would let this block
    // through.
    EXPECT_EQ(bounds(UINT64_MAX, 1), out);
    EXPECT_EQ(bounds(0, 0x4000001), out);
    // The superblock read as a meta block: 128 bytes of records that overrun.
    EXPECT_EQ(bounds(0, 128), "QEL: meta record overruns its block");
}

}  // namespace
}  // namespace ordwick
