// The QEL index reader: superblock, TOC, records, names, extents and the child table.
#include "import/qel_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "support/qel_builder.h"

namespace ordwick {
namespace {

using fixture::pattern_bytes;
using fixture::QelPackageSpec;
using fixture::QelRawImage;

// Tests address these files by position in the index, so their order matters: files[2] is the
// Zstandard entry and files[3] the empty one. Append new files in a test's own copy rather than
// inserting them here.
QelPackageSpec base_package() {
    QelPackageSpec p;
    p.title_id = 0x0100000000010000;
    p.files = {{"exefs/main.npdm", pattern_bytes(200, 1)},
               {"exefs/main", pattern_bytes(1000, 2)},
               {"romfs/data/a.bin", pattern_bytes(5000, 3), 1},
               {"romfs/empty.bin", {}},
               {"control.nacp", pattern_bytes(0x4000, 4)}};
    return p;
}

// The error of reading the base image after `change`; the TOC is sealed again
// after the change unless `reseal` is false (superblock faults).
std::string failure(const std::function<void(QelRawImage&)>& change, bool reseal = true,
                    const ImportLimits& limits = {}) {
    // Each call builds a fresh image, so one case's damage never reaches the next.
    QelRawImage image = fixture::build_qel_image({base_package()});
    change(image);
    // Without a new seal, a changed TOC would stop at the digest mismatch and the rule under test
    // would never be reached.
    if (reseal)
        seal_qel(image);
    auto index = fixture::read_qel_bytes(fixture::encode_qel(image), limits);
    if (index)
        return "";
    return index.error().message;
}

TEST(QelIndex, ReadsEveryRecord) {
    QelPackageSpec update;
    update.title_id = 0x0100000000010800;
    update.version = 65536;
    update.kind = 1;
    update.flags = 1;
    update.files = {{"romfs/data/a.bin", pattern_bytes(100, 9)}};
    // Directories and files of both packages share one table each, so the second package's indexes
    // count on from the first: five files plus one make the six expected below.
    QelRawImage image = fixture::build_qel_image({base_package(), update});
    Bytes bytes = fixture::encode_qel(image);
    auto index = fixture::read_qel_bytes(bytes);
    ASSERT_TRUE(index) << index.error().message;
    EXPECT_EQ(index->file_length, bytes.size());
    ASSERT_EQ(index->packages.size(), 2u);
    const QelPackage& u = index->packages[1];
    EXPECT_EQ(u.title_id, 0x0100000000010800u);
    EXPECT_EQ(u.version, 65536u);
    EXPECT_EQ(u.kind, 1);
    EXPECT_EQ(u.flags, 1);
    EXPECT_EQ(u.index, 1u);
    // The update has no exefs files, and a package without that directory carries this marker
    // instead of an index.
    EXPECT_EQ(u.exefs, kQelAbsentDirectory);
    EXPECT_EQ(u.romfs, fixture::qel_directory_index(image, 1, "romfs"));
    EXPECT_EQ(index->packages[0].exefs, fixture::qel_directory_index(image, 0, "exefs"));
    ASSERT_EQ(index->files.size(), 6u);
    const QelFile& a = index->files[2];
    EXPECT_EQ(a.name, "a.bin");
    EXPECT_EQ(a.codec, 1);
    EXPECT_EQ(a.decoded_size, 5000u);
    // The digest covers the 5000 decoded bytes, not the stored Zstandard stream.
    EXPECT_EQ(a.content_sha256, sha256(pattern_bytes(5000, 3)));
    EXPECT_EQ(a.data_offset % 16, 0u);
    EXPECT_EQ(index->directories[fixture::qel_directory_index(image, 0, "romfs/data")].name,
              "data");
    EXPECT_EQ(index->child_slots, image.child_slots);
}

TEST(QelIndex, ShortFileAndForeignMagic) {
    // One byte less than the smallest superblock of 128 bytes. The next case has exactly 128, so
    // it passes the length check and reaches the magic.
    auto shorter = fixture::read_qel_bytes(Bytes(127, 0));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), invalid_input_error("QEL: file is shorter than its superblock"));
    Bytes foreign(128, 0);
    // Only the fourth byte differs from what the reader wants. All other superblock fields are
    // zero, so the magic has to be judged before them for this message to appear.
    foreign[0] = 'Q', foreign[1] = 'E', foreign[2] = 'L', foreign[3] = 2;
    auto other = fixture::read_qel_bytes(foreign);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), invalid_input_error("unsupported import profile: not a QEL v1 file"));
}

TEST(QelIndex, SuperblockRules) {
    const std::string invalid = "QEL: superblock is invalid or unsupported";
    // Each case should break one rule only, which is why the first moves the TOC offset along with
    // the superblock size. The overflow case matters because 128 + (UINT64_MAX - 64) wraps to 63,
    // which a plain sum would accept as a small end offset.
    const std::vector<std::pair<const char*, std::function<void(QelRawImage&)>>> cases = {
        {"size below 128",
         [](QelRawImage& i) {
             i.superblock_size = 127;
             i.toc_offset = 127;
         }},
        {"TOC not behind the superblock", [](QelRawImage& i) { i.toc_offset = 136; }},
        {"version 2", [](QelRawImage& i) { i.version = 2; }},
        {"file length", [](QelRawImage& i) { i.file_length += 16; }},
        {"data offset alignment", [](QelRawImage& i) { i.data_offset -= 8; }},
        {"reserved", [](QelRawImage& i) { i.reserved = 1; }},
        {"TOC size overflow", [](QelRawImage& i) { i.toc_size = UINT64_MAX - 64; }},
        {"TOC runs into the data", [](QelRawImage& i) { i.toc_size = i.data_offset; }},
    };
    // All cases share one message, so the label is what identifies a failing one.
    for (const auto& [what, change] : cases)
        EXPECT_EQ(failure(change, false), invalid) << what;
    // A data offset beyond the file: the file length field follows it, the
    // real file does not.
    EXPECT_EQ(failure([](QelRawImage& i) { i.data_offset = i.file_length + 16; }, false), invalid);
}

TEST(QelIndex, LongerSuperblockIsAccepted) {
    QelRawImage image = fixture::build_qel_image({base_package()});
    image.superblock_size = 144;
    image.toc_offset = 144;
    // Rounds the end of the TOC up to the next multiple of 16, as the data offset must be aligned.
    // With a TOC of 1001 bytes, 1145 becomes 1152.
    fixture::move_qel_data(image, (144 + image.toc_size + 15) / 16 * 16);
    EXPECT_TRUE(fixture::read_qel_bytes(fixture::encode_qel(image)));
    // This leaves 16 bytes between superblock and TOC. The data moves by the same amount, so the
    // TOC still fits before it and the gap is the only fault.
    image.toc_offset = 160;
    fixture::move_qel_data(image, image.data_offset + 16);
    EXPECT_FALSE(fixture::read_qel_bytes(fixture::encode_qel(image)));
}

TEST(QelIndex, TocBudget) {
    const std::string budget = "QEL TOC exceeds the inventory budget";
    // A TOC that is too small gets the budget message as well, so the check has a lower bound
    // besides the upper one.
    EXPECT_EQ(failure([](QelRawImage& i) { i.toc_size = 47; }, false), budget);
    ImportLimits small;
    small.inventory_bytes = kMiB;
    QelRawImage image = fixture::build_qel_image({base_package()});
    image.pool.resize(kMiB / 2);  // a TOC above half the budget
    image.pool_size = image.pool.size();
    // The pool offset counts from the start of the TOC, so the TOC offset is added before rounding
    // up to 16.
    image.data_offset = (image.toc_offset + image.pool_offset + image.pool_size + 15) / 16 * 16;
    // The file records now have no data behind them. That does not affect the result, because the
    // budget is checked before any record is read.
    image.data.clear();
    seal_qel(image);
    auto index = fixture::read_qel_bytes(fixture::encode_qel(image), small);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), resource_limit_error(budget));
}

TEST(QelIndex, OneChangedTocByteFailsTheDigest) {
    QelRawImage image = fixture::build_qel_image({base_package()});
    Bytes bytes = fixture::encode_qel(image);
    // The flip is made in the encoded bytes, not in the image, so the stored digest remains that
    // of the unchanged TOC.
    bytes[image.toc_offset + 40] ^= 1;  // the reserved word: checked only after the digest
    auto index = fixture::read_qel_bytes(bytes);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message, "QEL: TOC SHA-256 mismatch");
}

TEST(QelIndex, TocHeaderAndRegions) {
    // The expected messages also fix the order of checks. Huge counts must meet the node budget
    // before any region arithmetic, while one extra file stays within the budget and fails on the
    // regions. Package counts of zero are refused even when TOC and superblock agree.
    const std::vector<std::pair<std::function<void(QelRawImage&)>, std::string>> cases = {
        {[](QelRawImage& i) { i.toc_magic[3] = 2; }, "QEL: TOC header is invalid"},
        {[](QelRawImage& i) { i.toc_reserved = 1; }, "QEL: TOC header is invalid"},
        {[](QelRawImage& i) { i.toc_package_count = 2; },
         "QEL: package count disagrees with the superblock"},
        {[](QelRawImage& i) { i.toc_package_count = i.package_count = 0; },
         "QEL: package count disagrees with the superblock"},
        {[](QelRawImage& i) { i.directory_count = UINT64_MAX; }, "QEL node budget"},
        {[](QelRawImage& i) { i.file_count = 4'294'967'294; }, "QEL node budget"},
        {[](QelRawImage& i) { i.pool_offset += 2; }, "QEL: TOC regions are out of bounds"},
        {[](QelRawImage& i) { i.file_count += 1; }, "QEL: TOC regions are out of bounds"},
        {[](QelRawImage& i) { i.pool_size += 1; }, "QEL: TOC regions are out of bounds"},
        {[](QelRawImage& i) { i.pool_size = UINT64_MAX - 2; },
         "QEL: TOC regions are out of bounds"},
    };
    for (const auto& [change, message] : cases) {
        // Keep the TOC length the records give; only the header fields lie.
        EXPECT_EQ(failure([&](QelRawImage& i) {
                      // Only the case that adds 2 to the pool offset gets padding: two zero bytes
                      // before the pool keep the names where the new offset points. The shift
                      // itself remains the fault, since two bytes are half a child slot.
                      const uint64_t pool_offset = i.pool_offset;
                      change(i);
                      if (i.pool_offset != pool_offset)
                          i.pool.insert(i.pool.begin(), i.pool_offset - pool_offset, 0);
                  }),
                  message);
    }
}

TEST(QelIndex, NodeBudgetFollowsTheLimits) {
    QelRawImage image = fixture::build_qel_image({base_package()});
    ImportLimits limits;
    // Directories and files count as nodes, packages do not. The limit is inclusive: the exact sum
    // passes and one less is refused.
    limits.max_nodes = image.directory_count + image.file_count;
    EXPECT_TRUE(fixture::read_qel_bytes(fixture::encode_qel(image), limits));
    limits.max_nodes -= 1;
    auto index = fixture::read_qel_bytes(fixture::encode_qel(image), limits);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), resource_limit_error("QEL node budget"));
}

TEST(QelIndex, ReservedFields) {
    EXPECT_EQ(failure([](QelRawImage& i) { i.packages[0].reserved16 = 1; }),
              "QEL: package reserved fields are not zero");
    EXPECT_EQ(failure([](QelRawImage& i) { i.packages[0].reserved_tail[19] = 1; }),
              "QEL: package reserved fields are not zero");
    EXPECT_EQ(failure([](QelRawImage& i) { i.directories[1].reserved = 1; }),
              "QEL: directory reserved field is not zero");
    // The reserved part of a file record is an array, and one nonzero element is enough to refuse
    // it.
    EXPECT_EQ(failure([](QelRawImage& i) { i.files[0].reserved[0] = 1; }),
              "QEL: file reserved fields are not zero");
}

TEST(QelIndex, EntryNames) {
    auto rename_file = [](std::string name) {
        // The name is captured by value because the returned function runs after the outer call
        // has ended.
        return [name](QelRawImage& i) {
            std::tie(i.files[0].name_offset, i.files[0].name_length) = i.add_name(name);
            // The new name grows the pool, so the declared size must follow or the name would lie
            // outside it.
            i.pool_size = i.pool.size();
        };
    };
    for (const char* bad : {"", ".", "..", "a/b", "a\\b"})
        EXPECT_EQ(failure(rename_file(bad)), "QEL: invalid entry name") << bad;
    // The explicit length keeps the zero byte. Built from the literal alone, the string would end
    // at "a", which is a valid name.
    EXPECT_EQ(failure(rename_file(std::string("a\0b", 3))), "QEL: invalid entry name");
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
    EXPECT_EQ(failure(rename_file("\xC3\x28")), "QEL: name is not UTF-8");
    // Dots inside a longer name are fine; ".." is refused only as the whole name.
    EXPECT_EQ(failure(rename_file("main..npdm")), "");
    EXPECT_EQ(failure([](QelRawImage& i) { i.files[0].name_length = 1'000'000; }),
              "QEL: name outside the string pool");
    // With the offset at the 32-bit maximum, adding the length in 32 bits would wrap round to a
    // small value and seem to fit.
    EXPECT_EQ(failure([](QelRawImage& i) { i.directories[1].name_offset = UINT32_MAX; }),
              "QEL: name outside the string pool");
    // Directory names are not paths to the index reader.
    auto rename_dir = [](std::string name) {
        return [name](QelRawImage& i) {
            std::tie(i.directories[1].name_offset, i.directories[1].name_length) = i.add_name(name);
            i.pool_size = i.pool.size();
        };
    };
    EXPECT_EQ(failure(rename_dir("")), "");
    EXPECT_EQ(failure(rename_dir("a/b")), "");
    // Directory names skip the entry name rules but must still be UTF-8, and 0xFF occurs nowhere
    // in UTF-8.
    EXPECT_EQ(failure(rename_dir("\xFF")), "QEL: name is not UTF-8");
}

TEST(QelIndex, FileExtents) {
    const std::string invalid = "QEL: file extent is invalid";
    const std::string codec = "unsupported import profile: QEL codec other than raw/zstd";
    // files[0] is the raw exefs/main.npdm, files[2] the Zstandard a.bin,
    // files[3] the empty romfs/empty.bin.
    const std::vector<std::pair<std::function<void(QelRawImage&)>, std::string>> cases = {
        {[](QelRawImage& i) { i.files[3].data_offset = 12345; }, ""},
        {[](QelRawImage& i) { i.files[3].codec = 1; }, ""},
        {[](QelRawImage& i) { i.files[3].decoded_size = 5; }, invalid},
        {[](QelRawImage& i) { i.files[3].codec = 2; }, codec},
        {[](QelRawImage& i) { i.files[0].decoded_size += 1; }, invalid},
        {[](QelRawImage& i) { i.files[2].decoded_size = 0; }, invalid},
        {[](QelRawImage& i) { i.files[0].codec = 2; }, codec},
        {[](QelRawImage& i) { i.files[0].data_offset += 8; }, invalid},
        {[](QelRawImage& i) { i.files[0].data_offset = i.data_offset - 16; }, invalid},
        {[](QelRawImage& i) { i.files[0].data_offset += 8, i.files[0].codec = 7; }, codec},
        {[](QelRawImage& i) { i.files[0].stored_size = i.files[0].decoded_size = UINT64_MAX - 8; },
         invalid},
        {[](QelRawImage& i) { i.files[2].stored_size = i.file_length; }, invalid},
    };
    // Cases count from 0. Cases 0 and 1 show that an empty file may have any offset and either
    // codec, though its decoded size must be 0. Case 4 sets 201 decoded against 200 stored bytes,
    // which raw data cannot have. Case 9 breaks alignment and codec together, and the codec is
    // reported. Case 10 keeps both sizes equal, so only the end of the extent, which would wrap,
    // is wrong.
    for (size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(failure(cases[n].first), cases[n].second) << "case " << n;
    ImportLimits limits;
    // One below the 5000 bytes of a.bin, and control.nacp with 16,384 is above it too. The image
    // is unchanged, so the limit alone causes the refusal, with the same message as a bad extent.
    limits.max_file_bytes = 4999;
    EXPECT_EQ(failure([](QelRawImage&) {}, true, limits), invalid);
}

// A package whose RomFS directory lost its child count: the children stay in
// the table at the RomFS directory's first slot.
QelRawImage lost_romfs_count(const std::vector<QelPackageSpec>& packages, size_t package) {
    QelRawImage image = fixture::build_qel_image(packages);
    const uint32_t romfs = fixture::qel_directory_index(image, package, "romfs");
    // The first child index is left as it was; recovery needs it to match the directory with the
    // unclaimed slots.
    image.directories[romfs].child_count = 0;
    seal_qel(image);
    return image;
}

TEST(QelChildTable, RecoversAMissingRomfsChildCount) {
    QelPackageSpec p = base_package();
    p.files.push_back({"romfs/b.bin", pattern_bytes(10, 5)});
    QelRawImage image = lost_romfs_count({p}, 0);
    const uint32_t romfs = fixture::qel_directory_index(image, 0, "romfs");
    auto index = fixture::read_qel_bytes(fixture::encode_qel(image));
    ASSERT_TRUE(index) << index.error().message;
    // The RomFS directory holds data, empty.bin and the added b.bin. The reader returns the
    // repaired count in the index rather than merely tolerating the zero.
    EXPECT_EQ(index->directories[romfs].child_count, 3u);
}

TEST(QelChildTable, RecoveryRefusesAmbiguousOwners) {
    QelPackageSpec p = base_package();
    QelRawImage image = lost_romfs_count({p}, 0);
    const uint32_t romfs = fixture::qel_directory_index(image, 0, "romfs");
    // Two packages whose childless "romfs" directories both start at the gap.
    QelPackageSpec empty_romfs;
    empty_romfs.title_id = 0x0100000000010800;
    empty_romfs.kind = 1;
    empty_romfs.directories = {"romfs"};
    QelRawImage twice = lost_romfs_count({p, empty_romfs}, 0);
    const uint32_t other = fixture::qel_directory_index(twice, 1, "romfs");
    // Both directories now have the same name, the same first slot and no children, so nothing
    // tells which one lost its count. The result is the ordinary gap error, not one of the
    // ambiguity messages below.
    twice.directories[other].first_child = twice.directories[romfs].first_child;
    seal_qel(twice);
    auto both = fixture::read_qel_bytes(fixture::encode_qel(twice));
    ASSERT_FALSE(both);
    EXPECT_NE(both.error().message.find("; child-slot ranges contain a gap at index"),
              std::string::npos)
        << both.error().message;

    // Another childless directory whose first slot lies inside the gap.
    QelRawImage owners = image;
    const uint32_t data = fixture::qel_directory_index(image, 0, "romfs/data");
    owners.directories[data].child_count = 0;
    // The RomFS directory has two children here, so its first slot plus one still lies in the gap.
    owners.directories[data].first_child = owners.directories[romfs].first_child + 1;
    seal_qel(owners);
    auto several = fixture::read_qel_bytes(fixture::encode_qel(owners));
    ASSERT_FALSE(several);
    EXPECT_EQ(several.error().message,
              "QEL: ambiguous missing RomFS child count: multiple directory owners");

    // A node of the gap that a declared range lists too.
    QelRawImage repeated = image;
    const uint32_t first = repeated.directories[romfs].first_child;
    // Slot 0 belongs to a range that is still declared. Giving the gap to the RomFS directory
    // would therefore list the same node under two parents.
    repeated.child_slots[first] = repeated.child_slots[0];
    seal_qel(repeated);
    auto listed = fixture::read_qel_bytes(fixture::encode_qel(repeated));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, "QEL: ambiguous missing RomFS child count");
}

TEST(QelChildTable, ValidationMessages) {
    // One package, three directories and three child slots: root -> {d, f}, d -> {f2}.
    QelPackageSpec p;
    p.title_id = 0x0100000000010000;
    p.files = {{"exefs/a", {1}}, {"b", {2}}};
    // Seals the image it is given in place, so a test can change the same image again and read it
    // a second time.
    auto read = [](QelRawImage& image) {
        seal_qel(image);
        auto index = fixture::read_qel_bytes(fixture::encode_qel(image));
        return index ? std::string() : index.error().message;
    };
    const std::string context =
        "QEL: child table: 3 slots declared, 3 present (0 extra, 0 bytes); packages: #0 base "
        "0100000000010000 (v0)";
    {
        QelRawImage image = fixture::build_qel_image({p});
        // The reported range is half-open: one child starting at 5 gives 5..6.
        image.directories[1].first_child = 5;
        EXPECT_EQ(read(image), context +
                                   "; directory #1 references child slots 5..6 outside "
                                   "the table");
    }
    {
        QelRawImage image = fixture::build_qel_image({p});
        // The root claims slots 0 and 1, so a range starting at 1 collides with it. The message
        // names the start of the offending range.
        image.directories[1].first_child = 1;
        EXPECT_EQ(read(image), context + "; child-slot ranges contain a overlap at index 1");
    }
    {
        QelRawImage image = fixture::build_qel_image({p});
        // The root now claims slot 0 only and the next range starts at 2. Slot 1 is the unclaimed
        // one, but the message gives index 2, where the following range begins.
        image.directories[0].child_count = 1;
        EXPECT_EQ(read(image),
                  "QEL: child table: 2 slots declared, 3 present (1 extra, 4 bytes); packages: #0 "
                  "base 0100000000010000 (v0); child-slot ranges contain a gap at index 2");
    }
    {
        QelRawImage image = fixture::build_qel_image({p});
        image.child_slots.push_back(0);
        image.child_slots.push_back(0);
        // Two more slots of 4 bytes each push the pool back by 8.
        image.pool_offset += 8;
        EXPECT_EQ(read(image), "");
        // Unclaimed slots behind the last range pass as padding only while they are zero; a single
        // nonzero value turns them into an error.
        image.child_slots.back() = 4;
        EXPECT_EQ(read(image),
                  "QEL: child table: 3 slots declared, 5 present (2 extra, 8 bytes); packages: #0 "
                  "base 0100000000010000 (v0); unused child slots are not zero padding");
    }
}

TEST(QelChildTable, ContextListsEightPackages) {
    // The context is computed from the index alone, so it is filled by hand here and can hold a
    // state that the reader would refuse.
    QelIndex index;
    for (uint64_t i = 0; i < 9; ++i) {
        QelPackage p;
        p.title_id = 0x0100000000010000 + i;
        // Kinds 0, 1 and 2 print as base, update and addon, and 3 stands for a value without a
        // name. Nine packages are one more than the text lists, which gives the closing "and 1
        // more".
        p.kind = static_cast<uint8_t>(i % 4);
        p.version = static_cast<uint32_t>(i);
        p.index = i;
        index.packages.push_back(p);
    }
    // The declared count is the sum of the directories' child counts, here 2. With one slot
    // present, the difference is reported as missing instead of extra.
    index.directories.push_back({"", 0, 2});
    index.child_slots = {1};
    EXPECT_EQ(child_table_context(index),
              "child table: 2 slots declared, 1 present (1 missing, 4 bytes); packages: #0 base "
              "0100000000010000 (v0), #1 update 0100000000010001 (v1), #2 addon 0100000000010002 "
              "(v2), #3 unknown 0100000000010003 (v3), #4 base 0100000000010004 (v4), #5 update "
              "0100000000010005 (v5), #6 addon 0100000000010006 (v6), #7 unknown 0100000000010007 "
              "(v7), and 1 more");
}

}  // namespace
}  // namespace ordwick
