// Tests of the BKTR tables: the metadata integrity check, relocation table
// parsing, the choice and checks of the exact base, and run bounds.
#include "restore/bktr_tables.h"

#include <gtest/gtest.h>

#include "writer_error_print.h"

#include <functional>

#include "fixture/bktr_builder.h"
#include "fixture/console_builder.h"

namespace ordwick {
namespace {

using fixture::RelocationSpec;

constexpr uint64_t kSectionStart = 0x400;  // where the section lies in the NCA

NcaSection section_of(uint64_t size, bool bktr = true) {
    NcaSection s;
    s.start = kSectionStart;
    s.end = kSectionStart + size;
    s.bktr = bktr;
    return s;
}

// ---- metadata integrity -------------------------------------------------------

struct Metadata {
    // The section bytes together with their descriptor and the offsets of the block and the hash
    // layers. The cases change either this or the finished file in nca, depending on whether the
    // digest should still match.
    fixture::BktrMetadataSection built;
    NcaPatchInfo patch_info{};
    // The whole file, with the section at kSectionStart. It is derived from built, so rebuild()
    // discards edits made here directly.
    Bytes nca;

    explicit Metadata(uint32_t layers = 3) {
        // Hash blocks of 512 bytes.
        const uint32_t block_log2 = 9;
        // Tables: a relocation table of 0x300 bytes and a counter table of 0x100 after it.
        Bytes tables = fixture::pattern_bytes(0x400, 11);
        // The tables go to 0x200 of the section, so the protected range is [0x200, 0x600).
        built = fixture::build_bktr_metadata_section(tables, 0x200, block_log2, layers);
        patch_info = fixture::relocation_patch_info(0x200, 0x300, 1);
        // Offset and size of the counter table. It starts where the relocation table ends, at
        // 0x500, and ends at 0x600 with the protected range, so one more byte already lies
        // outside.
        store_u64le(patch_info.data() + 32, 0x500);
        store_u64le(patch_info.data() + 40, 0x100);
        rebuild();
    }
    void rebuild() {
        nca.assign(kSectionStart, 0);
        nca.insert(nca.end(), built.section.begin(), built.section.end());
    }
    // A copy of the 232-byte integrity block, for changing fields and handing back to set_block().
    Bytes block() const {
        auto at = built.section.begin() + static_cast<std::ptrdiff_t>(built.block_offset);
        return Bytes(at, at + 232);
    }
    // Replaces the block in a way that still passes its digest check, so a changed field is met by
    // the later checks. The file must be rebuilt afterwards, as verify() reads nca.
    void set_block(const Bytes& block) {
        fixture::replace_bktr_metadata_block(built, block);
        rebuild();
    }
    // Runs the check on the current state of the members. The flag sets whether the section is
    // marked as BKTR.
    Status verify(bool bktr = true) {
        MemorySeekableSource patch{ByteSpan(nca)};
        return verify_bktr_metadata(patch, section_of(built.section.size(), bktr), built.descriptor,
                                    patch_info, default_writer_options());
    }
};

TEST(VerifyBktrMetadata, AcceptsAnAuthenticatedTable) {
    for (uint32_t layers : {3u, 4u}) {
        Metadata m(layers);
        auto got = m.verify();
        EXPECT_TRUE(got) << layers << ": " << got.error().message;
    }
}

TEST(VerifyBktrMetadata, RefusesEachFault) {
    struct Case {
        const char* name;
        std::function<void(Metadata&)> change;
        WriterError error;
    };
    // Makes a change that overwrites one field of the block, 8 bytes if wide and 4 if not. The
    // inner function captures by value because it runs long after this call has returned.
    auto block_field = [](size_t at, uint64_t value, bool wide) {
        return [=](Metadata& m) {
            Bytes b = m.block();
            if (wide)
                store_u64le(b.data() + at, value);
            else
                store_u32le(b.data() + at, static_cast<uint32_t>(value));
            // Written back through set_block(), since a direct edit in nca would stop at the
            // SHA-256 mismatch and not reach the field's own check.
            m.set_block(b);
        };
    };
    // The values sit just past a limit where there is one. A descriptor at size - 231 with 232
    // bytes ends one byte past the section, and a counter table of 0x101 bytes ends at 0x601. Byte
    // 0x250 of the tables lies in the second 0x200-byte hash block, hence block 1 in the message.
    // The block digest case edits nca itself, so that the descriptor keeps the old digest.
    const Case cases[] = {
        {"descriptor size 233",
         [](Metadata& m) { store_u64le(m.built.descriptor.data() + 8, 233); },
         integrity_error("invalid BKTR metadata integrity descriptor bounds")},
        {"descriptor beyond section",
         [](Metadata& m) { store_u64le(m.built.descriptor.data(), m.built.section.size() - 231); },
         integrity_error("invalid BKTR metadata integrity descriptor bounds")},
        {"descriptor overflow",
         [](Metadata& m) { store_u64le(m.built.descriptor.data(), UINT64_MAX); },
         integrity_error("invalid BKTR metadata integrity descriptor bounds")},
        {"block digest",
         [](Metadata& m) { m.nca[kSectionStart + m.built.block_offset + 100] ^= 1; },
         integrity_error("BKTR metadata integrity descriptor SHA-256 mismatch")},
        {"level count", block_field(8 + 12, 8, false),
         integrity_error("invalid BKTR metadata integrity layers")},
        {"version", block_field(8 + 4, 0x10000, false),
         integrity_error("invalid BKTR metadata integrity layers")},
        {"layers at the tables", block_field(0, 0x200, true),
         integrity_error("invalid BKTR metadata integrity layers")},
        {"layers at the block", [=](Metadata& m) { block_field(0, m.built.block_offset, true)(m); },
         integrity_error("invalid BKTR metadata integrity layers")},
        {"protected size 0", block_field(8 + 24 + 24, 0, true),
         integrity_error("BKTR metadata overlaps its integrity layers")},
        {"protected size into the layers",
         [&](Metadata& m) { block_field(8 + 24 + 24, m.built.layers_offset - 0x200 + 1, true)(m); },
         integrity_error("BKTR metadata overlaps its integrity layers")},
        {"relocation table before P", [](Metadata& m) { store_u64le(m.patch_info.data(), 0x100); },
         integrity_error("BKTR table lies outside authenticated metadata")},
        {"counter table beyond D",
         [](Metadata& m) { store_u64le(m.patch_info.data() + 40, 0x101); },
         integrity_error("BKTR table lies outside authenticated metadata")},
        {"layer offset overflow", block_field(8 + 16, UINT64_MAX - 0x100, true),
         integrity_error("BKTR metadata layer offset overflow")},
        {"tables changed", [](Metadata& m) { m.nca[kSectionStart + 0x200 + 0x250] ^= 1; },
         integrity_error("IVFC level 1 block 1 hash mismatch")},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, verified once unchanged, so the error can come from nothing
        // but the change.
        Metadata m;
        ASSERT_TRUE(m.verify()) << c.name;
        c.change(m);
        auto got = m.verify();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // The same valid metadata is refused when the section is not marked as BKTR, and as invalid
    // input rather than failed integrity.
    Metadata m;
    EXPECT_EQ(m.verify(false).error(),
              invalid_input_error("metadata integrity without BKTR is unsupported"));
    // A zero-sized counter table is not placed anywhere.
    store_u64le(m.patch_info.data() + 32, 0);
    // With size 0 the offset does not matter: 0 lies before the protected range at 0x200 and is
    // still accepted.
    store_u64le(m.patch_info.data() + 40, 0);
    EXPECT_TRUE(m.verify());
}

// ---- relocation table ----------------------------------------------------------

struct Relocations {
    // Offset of the table within the section. It is declared first because the initialisers of
    // info and section_size use it, and both also need the finished table.
    uint64_t table_offset = 0x200;
    Bytes table;
    NcaPatchInfo info{};
    // Ends exactly with the table, so taking one byte away is enough to push the table out of the
    // section.
    uint64_t section_size = 0;

    // 818 entries are the most a bucket can hold: 16 + 818 * 20 = 16376 of 16384 bytes, and one
    // more would need 16396.
    Relocations(const std::vector<RelocationSpec>& entries, uint64_t virtual_size,
                size_t per_bucket = 818)
        : table(fixture::build_relocation_table(entries, virtual_size, per_bucket)),
          info(fixture::relocation_patch_info(table_offset, table.size(),
                                              static_cast<uint32_t>(entries.size()))),
          section_size(table_offset + table.size()) {}

    // Builds the file anew on each call, so changes to table, info or section_size between two
    // calls take effect.
    Result<RelocationTable> parse(uint64_t budget = 64 * kMiB) {
        Bytes nca(kSectionStart + table_offset, 0);
        nca.insert(nca.end(), table.begin(), table.end());
        MemorySeekableSource source{ByteSpan(nca)};
        SourceWindow window(source, nca.size());
        return parse_relocation_table(window, section_of(section_size), info, budget);
    }
    // For inputs that must fail. If parsing succeeds, that is recorded as a failure and a default
    // error is returned, which avoids asking a good result for its error.
    WriterError error(uint64_t budget = 64 * kMiB) {
        auto got = parse(budget);
        EXPECT_FALSE(got);
        return got ? WriterError{} : got.error();
    }
};

TEST(ParseRelocationTable, OneBucketWithOneEntry) {
    Relocations r({{0, 0, 1}}, 0x1000);
    // A root node and one bucket of 16384 bytes each.
    ASSERT_EQ(r.table.size(), 32768u);
    auto got = r.parse();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->virtual_size, 0x1000u);
    EXPECT_EQ(got->entries, (std::vector<RelocationEntry>{{0, 0, true}}));

    // One byte too many. The header and the section size grow along with the table, so the bounds
    // still hold and the length is what fails to match the bucket count.
    r.table.push_back(0);
    r.info = fixture::relocation_patch_info(r.table_offset, r.table.size(), 1);
    r.section_size += 1;
    EXPECT_EQ(r.error(), invalid_input_error("unsupported or malformed BKTR bucket tree"));
}

// Runs of 0x10 virtual bytes each, with even ones from the base and odd ones from the patch. The
// storage offsets grow by 0x20, so they cannot be mistaken for the virtual ones.
std::vector<RelocationSpec> runs(size_t n) {
    std::vector<RelocationSpec> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back({i * 0x10, i * 0x20, static_cast<uint32_t>(i % 2)});
    return out;
}

TEST(ParseRelocationTable, BucketsOfUpTo818Entries) {
    // 823 runs fill one bucket and put 5 into a second; the virtual size is 823 * 0x10.
    Relocations full(runs(818 + 5), 818 * 0x10 + 0x50);
    auto got = full.parse();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->entries.size(), 823u);
    // The first entry of the second bucket follows the last of the first directly in the joined
    // list. Its number is even, so it comes from the base.
    EXPECT_EQ(got->entries[818], (RelocationEntry{818 * 0x10, 818 * 0x20, false}));

    Relocations over(runs(818), 818 * 0x10);
    // The count field of the first bucket, 4 bytes into it. 819 entries would reach past the
    // bucket's end.
    store_u32le(over.table.data() + 16384 + 4, 819);
    EXPECT_EQ(over.error(), integrity_error("invalid BKTR bucket size or end"));
}

TEST(ParseRelocationTable, RefusesEachFault) {
    struct Case {
        const char* name;
        std::function<void(Relocations&)> change;
        WriterError error;
    };
    // Byte offsets of the two buckets in the table; the root node takes the first 16384 bytes.
    constexpr size_t kBucket1 = 16384, kBucket2 = 2 * 16384;
    // Byte offset of entry k: after a 16-byte bucket header come 20 bytes per entry, with the
    // virtual offset at 0, the storage offset at 8 and the storage index at 16. The storage index
    // of entry 3 in the first bucket is therefore at 16384 + 16 + 60 + 16 = 16476.
    auto entry = [](size_t bucket, size_t k) { return bucket + 16 + 20 * k; };
    // The base table has 820 runs, 818 in the first bucket and 2 in the second. The root has room
    // for (16384 - 16) / 8 = 2046 bucket starts, so 2047 is one too many. In the bucket cases +4
    // is the entry count and +8 the end offset, and the root keeps the start of the second bucket
    // at 16 + 8.
    const Case cases[] = {
        {"magic", [](Relocations& r) { r.info[16] = 'X'; },
         invalid_input_error("unsupported BKTR relocation header")},
        {"version", [](Relocations& r) { store_u32le(r.info.data() + 20, 2); },
         invalid_input_error("unsupported BKTR relocation header")},
        {"table beyond section", [](Relocations& r) { r.section_size -= 1; },
         integrity_error("BKTR table exceeds section")},
        {"table overflow", [](Relocations& r) { store_u64le(r.info.data(), UINT64_MAX); },
         integrity_error("BKTR table exceeds section")},
        {"short root", [](Relocations& r) { store_u64le(r.info.data() + 8, 16383); },
         integrity_error("truncated BKTR root")},
        {"no buckets", [](Relocations& r) { store_u32le(r.table.data() + 4, 0); },
         invalid_input_error("unsupported or malformed BKTR bucket tree")},
        {"bucket count 2047", [](Relocations& r) { store_u32le(r.table.data() + 4, 2047); },
         invalid_input_error("unsupported or malformed BKTR bucket tree")},
        {"empty bucket", [=](Relocations& r) { store_u32le(r.table.data() + kBucket2 + 4, 0); },
         integrity_error("invalid BKTR bucket size or end")},
        {"bucket end", [=](Relocations& r) { store_u64le(r.table.data() + kBucket1 + 8, 0x10); },
         integrity_error("invalid BKTR bucket size or end")},
        {"equal offsets in a bucket",
         [=](Relocations& r) { store_u64le(r.table.data() + entry(kBucket1, 2), 0x10); },
         integrity_error("invalid BKTR relocation order")},
        {"equal offsets across buckets",
         [=](Relocations& r) {
             // Gives the first entry of the second bucket the same offset as the last of the
             // first, 817 * 0x10.
             store_u64le(r.table.data() + entry(kBucket2, 0), 817 * 0x10);
             // The root's start of the second bucket has to follow the entry, or the check of
             // bucket starts would refuse the table first.
             store_u64le(r.table.data() + 16 + 8, 817 * 0x10);
             // The first bucket's end must equal the second's start for the same reason. Its last
             // entry now lies at that end, which breaks the order.
             store_u64le(r.table.data() + kBucket1 + 8, 817 * 0x10);
         },
         integrity_error("invalid BKTR relocation order")},
        {"bucket start",
         [=](Relocations& r) { store_u64le(r.table.data() + 16 + 8, 818 * 0x10 - 8); },
         integrity_error("invalid BKTR bucket size or end")},
        {"storage index 2",
         [=](Relocations& r) { store_u32le(r.table.data() + entry(kBucket1, 3) + 16, 2); },
         integrity_error("invalid BKTR relocation order")},
        {"entry at bucket end",
         [=](Relocations& r) {
             // 818 * 0x10 + 0x20 is 820 * 0x10, the end of the virtual section, so this run would
             // be empty.
             store_u64le(r.table.data() + entry(kBucket2, 1), 818 * 0x10 + 0x20);
         },
         integrity_error("invalid BKTR relocation order")},
        {"header count", [](Relocations& r) { store_u32le(r.info.data() + 24, 819); },
         integrity_error("BKTR entries do not cover the virtual section")},
    };
    for (const auto& c : cases) {
        // Every case starts from a new valid table, parsed once before the change to show that the
        // change causes the error.
        Relocations r(runs(820), 820 * 0x10);
        ASSERT_TRUE(r.parse()) << c.name;
        c.change(r);
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(ParseRelocationTable, FirstRunMustStartAtZeroAndTheTableFitTheBudget) {
    Relocations late({{0x10, 0, 1}, {0x20, 0, 1}}, 0x100);
    // Sets the root's first bucket start to the offset of the first entry, so the two agree and
    // the uncovered bytes [0, 0x10) are the fault.
    store_u64le(late.table.data() + 16, 0x10);
    EXPECT_EQ(late.error(), integrity_error("BKTR entries do not cover the virtual section"));

    Relocations r({{0, 0, 1}}, 0x1000);
    // The table may take an eighth of the budget: (8 * 32768 - 8) / 8 = 32767, one byte less than
    // it needs, while 8 * 32768 is just enough.
    auto over = r.error(8 * 32768 - 8);
    // The exceeded limit is reported as an integrity error; its original kind survives in the
    // message text.
    EXPECT_EQ(over.kind, WriterErrorKind::Integrity);
    EXPECT_EQ(over.message,
              "ResourceLimit: BKTR relocations is 32768 bytes, above the 32767-byte limit");
    EXPECT_TRUE(r.parse(8 * 32768));
}

// ---- bounds and the base ---------------------------------------------------------

TEST(RelocationBounds, PatchAndBaseRunsMustFitTheirSections) {
    // An entry has no length of its own: a run ends where the next begins, and the last at the
    // virtual size. With 0x80 the lengths are 0x40, 0x20 and 0x20.
    const std::vector<RelocationEntry> entries = {
        {0, 0x100, true}, {0x40, 0x200, false}, {0x60, 0, true}};
    // Patch runs: [0x100, 0x140) and [0, 0x20); base run [0x200, 0x220).
    EXPECT_TRUE(check_relocation_bounds(entries, 0x80, 0x140));
    // One byte less than the first run needs. The base run ending at 0x220 lies beyond this size
    // as well, but it is not measured against the patch section.
    EXPECT_EQ(check_relocation_bounds(entries, 0x80, 0x13F).error(),
              integrity_error("BKTR mapping exceeds patch section"));
    // The end wraps around to 0xB, which would look as if it were inside the section if the sum
    // were not checked.
    const std::vector<RelocationEntry> huge = {{0, UINT64_MAX - 4, true}};
    EXPECT_FALSE(check_relocation_bounds(huge, 0x10, UINT64_MAX));

    NcaHeader base;
    // The section is 0x220 bytes long, exactly up to the end of the base run, so the change by one
    // byte below makes it too short.
    base.sections = {section_of(0x220, false)};
    base.sections[0].fs_type = kFsTypeRomFs;
    // One flag per section, at the same index as in sections.
    base.sparse_or_metadata_hashed = {false};
    EXPECT_EQ(check_bktr_base_section(base, entries, 0x80).value(), 0u);
    base.sections[0].end -= 1;
    EXPECT_EQ(check_bktr_base_section(base, entries, 0x80).error(),
              integrity_error("BKTR mapping exceeds base section"));
}

TEST(RelocationBounds, BaseHeaderMustHoldOneStandaloneRomfs) {
    // Sizes the flags to match the sections, as both are looked up by the same index.
    auto header = [](std::vector<NcaSection> sections) {
        NcaHeader h;
        h.sections = std::move(sections);
        h.sparse_or_metadata_hashed.assign(h.sections.size(), false);
        return h;
    };
    NcaSection romfs = section_of(0x1000, false);
    romfs.fs_type = kFsTypeRomFs;
    NcaSection pfs = romfs;
    pfs.fs_type = kFsTypePartitionFs;
    // A base run of 0x10 bytes that fits easily, so the refusals below come from the header and
    // not from the bounds.
    const std::vector<RelocationEntry> entries = {{0, 0, false}};

    EXPECT_EQ(check_bktr_base_section(header({pfs}), entries, 0x10).error(),
              invalid_input_error("BKTR base must have a standalone RomFS section"));
    // A RomFS that is itself a patch cannot serve as a base, so it counts as no RomFS at all.
    NcaSection patched = romfs;
    patched.bktr = true;
    EXPECT_EQ(check_bktr_base_section(header({patched}), entries, 0x10).error(),
              invalid_input_error("BKTR base must have a standalone RomFS section"));
    EXPECT_EQ(check_bktr_base_section(header({romfs, romfs}), entries, 0x10).error(),
              invalid_input_error("multiple RomFS sections are unsupported; export raw NCAs"));
    NcaSection dspf = romfs;
    dspf.dspf = true;
    EXPECT_EQ(check_bktr_base_section(header({pfs, dspf}), entries, 0x10).error(),
              invalid_input_error("BKTR base has unsupported sparse or metadata-hashed storage"));
    NcaHeader sparse = header({pfs, romfs});
    // The flag at 1 belongs to the RomFS, which comes after the partition section.
    sparse.sparse_or_metadata_hashed[1] = true;
    EXPECT_EQ(check_bktr_base_section(sparse, entries, 0x10).error(),
              invalid_input_error("BKTR base has unsupported sparse or metadata-hashed storage"));
    // The same two sections without the flag are accepted, and the result is the index among all
    // sections, not among the RomFS ones.
    EXPECT_EQ(check_bktr_base_section(header({pfs, romfs}), entries, 0x10).value(), 1u);

    // No RomFS is a successful but empty result here; the base check above is what turns it into
    // an error.
    EXPECT_EQ(single_romfs_section(header({pfs})).value(), std::nullopt);
}

TEST(FindBktrBaseSnapshot, FollowsTheOneRequiredBase) {
    // A snapshot whose identity is one repeated byte, so that a dependency can name it by that
    // number.
    auto row = [](uint8_t id, std::optional<uint64_t> program) {
        SnapshotRow r;
        r.identity.fill(id);
        r.platform = Platform::Switch1;
        r.application_id = 0x0100000000010000;
        r.program_id = program;
        return r;
    };
    ArchiveIndex index;
    index.snapshots.push_back(row(1, 0x0100000000010000));
    index.snapshots.push_back(row(2, 0x0100000000010000));
    index.snapshots.push_back(row(3, std::nullopt));
    SnapshotRow update = row(9, 0x0100000000010000);
    auto depend = [](uint8_t id, DependencyKind kind = DependencyKind::RequiredBase) {
        DependencyInput d;
        d.kind = kind;
        d.target_snapshot_identity.fill(id);
        return d;
    };

    // An update without dependencies has no base to look for, which is invalid input rather than
    // damage.
    EXPECT_EQ(find_bktr_base_snapshot(index, update).error().kind, WriterErrorKind::InvalidInput);
    // Snapshot 1 exists and would match, but a dependency of this kind does not name a base.
    update.dependencies = {depend(1, DependencyKind::Requires)};
    EXPECT_EQ(find_bktr_base_snapshot(index, update).error(),
              invalid_input_error("BKTR requires its exact base snapshot; rebuild the original "
                                  "package or export raw NCAs"));
    update.dependencies = {depend(2)};
    // The result points into index.snapshots, so it is compared by address and is valid just as
    // long as that vector is not changed.
    EXPECT_EQ(find_bktr_base_snapshot(index, update).value(), &index.snapshots[1]);
    // Both targets would fit, so neither is picked and the update is refused.
    update.dependencies = {depend(1), depend(2)};
    EXPECT_EQ(find_bktr_base_snapshot(index, update).error(),
              integrity_error("ambiguous BKTR base dependency"));
    update.dependencies = {depend(3)};  // no Program ID on the base
    EXPECT_EQ(find_bktr_base_snapshot(index, update).error(),
              integrity_error("BKTR base snapshot or Program association is absent"));
    // With the Program ID gone from the update too, the two rows agree and the snapshot refused
    // just before is found.
    update.program_id.reset();
    EXPECT_EQ(find_bktr_base_snapshot(index, update).value(), &index.snapshots[2]);
    // No snapshot in the index has this identity.
    update.dependencies = {depend(4)};
    EXPECT_FALSE(find_bktr_base_snapshot(index, update));
}

}  // namespace
}  // namespace ordwick
