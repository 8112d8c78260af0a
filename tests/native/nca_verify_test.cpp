// NCA section verification on builder output: both hash trees, their limits,
// the PartitionFS of a unit, the sparse base test and the folded outcome.
#include <gtest/gtest.h>

#include "native/nca_verify.h"
#include "native_test_util.h"

namespace ordwick {
namespace {

using namespace fixture;
using test::refusal;
using Kind = SectionCheck::Kind;

InventoryLimits strict() {
    return default_inventory_limits(true);
}

SectionCheck verify(const NcaSpec& spec, const InventoryLimits& limits = strict()) {
    ParsedNca parsed = test::parse_spec(spec);
    return verify_nca_sections(parsed.window, parsed.header, limits, false, 0);
}

NcaSpec meta_spec(Bytes pfs0, uint32_t block_size) {
    NcaSpec spec;
    spec.content_type = NcaContentType::Meta;
    spec.program_id = 0x0100000000010000;
    spec.sections.push_back(partition_fs_section(pfs0, block_size));
    return spec;
}

TEST(NcaVerify, HierarchicalSha256PartitionsVerify) {
    // Data sizes that are and are not a multiple of the block size; the last
    // block is hashed over its real length.
    for (uint32_t block : {0x200u, 0x1000u, 0x10000u}) {
        for (size_t size : {size_t{0x200}, size_t{0x3001}, size_t{0x12345}}) {
            SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(size));
            Bytes pfs0 = build_partition({{"a.cnmt", pattern_bytes(size, 9)}});
            EXPECT_EQ(SectionCheck::verified(), verify(meta_spec(pfs0, block)));
        }
    }
}

TEST(NcaVerify, MismatchNamesTheBlock) {
    Bytes pfs0 = build_partition({{"a.cnmt", pattern_bytes(0x3001, 9)}});
    NcaSpec spec = meta_spec(pfs0, 0x1000);
    Bytes nca = build_nca(spec);
    nca[nca_section_start(spec, 0) + spec.sections[0].hashed.data_offset + 0x3000] ^= 0x80;
    ParsedNca parsed = parse_built_nca(nca);
    EXPECT_EQ(SectionCheck::failed("HierarchicalSha256 block 3 mismatch"),
              verify_nca_sections(parsed.window, parsed.header, strict(), false, 0));
}

TEST(NcaVerify, IvfcTreesVerify) {
    struct Case {
        size_t size;
        uint32_t log2;
        uint32_t layers;
    };
    // L = 2 (a single data block), L = 3, the seven layers of real units (whose
    // upper levels are one digest each), and deeper automatic trees; the last
    // block of each level is zero-padded to the full block.
    for (Case c : {Case{0x3000, 14, 2}, Case{0x3000, 14, 3}, Case{0x9001, 12, 7},
                   Case{0x9001, 12, 0}, Case{0x40000, 9, 0}, Case{0, 14, 2}}) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.layers));
        NcaSpec spec = test::control_nca_spec(pattern_bytes(c.size, 4), c.log2, c.layers);
        if (c.layers == 0) {
            EXPECT_GE(load_u32le(spec.sections[0].hashed.hash_data.data() + 12), 3u);
        }
        EXPECT_EQ(SectionCheck::verified(), verify(spec));
    }
}

// Bytes in memory that remember the longest single read asked of them.
class LongestReadSource final : public SeekableSource {
  public:
    explicit LongestReadSource(Bytes bytes) : inner_(std::move(bytes)) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        longest = std::max<uint64_t>(longest, buffer.size());
        return inner_.read(buffer);
    }
    IoResult<uint64_t> seek(SeekFrom target) override { return inner_.seek(target); }

    uint64_t longest = 0;

  private:
    MemorySeekableSource inner_;
};

// A RomFS far larger than its blocks is read one block at a time, so that its
// verification never holds a whole level.
TEST(NcaVerify, IvfcLevelsAreReadBlockByBlock) {
    for (uint32_t layers : {3u, 0u}) {
        SCOPED_TRACE(layers);
        const NcaSpec spec = test::control_nca_spec(pattern_bytes(0x40000, 4), 12, layers);
        Bytes nca = build_nca(spec);
        const uint64_t size = nca.size();
        const ParsedNca parsed = parse_built_nca(nca);
        auto source = std::make_unique<LongestReadSource>(std::move(nca));
        LongestReadSource& recorder = *source;
        SourceWindow window = new_source_window(std::move(source), size);
        EXPECT_EQ(SectionCheck::verified(),
                  verify_nca_sections(window, parsed.header, strict(), false, 0));
        EXPECT_LE(recorder.longest, 0x1000u);
    }
}

TEST(NcaVerify, IvfcMismatchNamesLevelAndBlock) {
    NcaSpec spec = test::control_nca_spec(pattern_bytes(0x9000, 4), 12, 3);
    Bytes nca = build_nca(spec);
    nca[nca_section_start(spec, 0) + spec.sections[0].hashed.data_offset + 2 * 0x1000 + 5] ^= 1;
    ParsedNca parsed = parse_built_nca(nca);
    EXPECT_EQ(SectionCheck::failed("IVFC level 1 block 2 mismatch"),
              verify_nca_sections(parsed.window, parsed.header, strict(), false, 0));
}

TEST(NcaVerify, EveryIvfcLevelMustLieInsideItsSection) {
    // The hash level points past the section but inside the unit and the source:
    // the read would succeed, so only the bounds check refuses it.
    NcaSpec spec = test::control_nca_spec(pattern_bytes(0x3000, 4), 14, 3);
    spec.sections.push_back(romfs_section(pattern_bytes(0x8000, 5)));
    uint64_t section_size = spec.sections[0].hashed.body.size();
    store_u64le(spec.sections[0].hashed.hash_data.data() + 0x10, section_size);
    EXPECT_EQ(SectionCheck::failed("IVFC level 0 exceeds its section"), verify(spec));
    // Ending exactly at the section end is inside.
    NcaSpec edge = test::control_nca_spec(pattern_bytes(0x3000, 4), 14, 3);
    HashedSection& h = edge.sections[0].hashed;
    uint64_t level0 = load_u64le(h.hash_data.data() + 0x10);
    h.body.resize(h.body.size() + 0x200, 0);
    std::copy(h.body.begin() + level0, h.body.begin() + level0 + 32, h.body.end() - 32);
    store_u64le(h.hash_data.data() + 0x10, h.body.size() - 32);
    EXPECT_EQ(SectionCheck::verified(), verify(edge));
}

TEST(NcaVerify, StrictSizeLimitIsInclusive) {
    Bytes pfs0 = build_partition({{"a.cnmt", pattern_bytes(0x800, 9)}});
    NcaSpec meta = meta_spec(pfs0, 0x200);
    InventoryLimits limits = strict();
    limits.max_strict_section_bytes = pfs0.size();
    EXPECT_EQ(SectionCheck::verified(), verify(meta, limits));
    limits.max_strict_section_bytes = pfs0.size() - 1;
    EXPECT_EQ(SectionCheck::not_hashed(), verify(meta, limits));

    NcaSpec control = test::control_nca_spec(pattern_bytes(0x3000, 4), 14, 3);
    limits.max_strict_section_bytes = 0x3000;
    EXPECT_EQ(SectionCheck::verified(), verify(control, limits));
    limits.max_strict_section_bytes = 0x2FFF;
    EXPECT_EQ(SectionCheck::not_hashed(), verify(control, limits));
}

TEST(NcaVerify, WhichSectionsAreVerified) {
    // A Meta unit whose only section is a RomFS; a Control unit whose RomFS is a
    // patch section; a DSPF section; a Program RomFS (not Control content).
    NcaSpec meta_romfs = test::control_nca_spec(pattern_bytes(0x400, 1));
    meta_romfs.content_type = NcaContentType::Meta;
    EXPECT_EQ(SectionCheck::not_applicable(), verify(meta_romfs));

    NcaSpec patch = test::control_nca_spec(pattern_bytes(0x400, 1));
    patch.sections[0].bktr = true;
    patch.sections[0].fault = HashFault::FlipData;
    EXPECT_EQ(SectionCheck::not_applicable(), verify(patch));

    NcaSpec dspf = test::program_nca_spec();
    dspf.sections[0].dspf = true;
    dspf.sections[0].fault = HashFault::FlipData;
    EXPECT_EQ(SectionCheck::not_applicable(), verify(dspf));

    NcaSpec program = test::program_nca_spec();
    program.sections.push_back(romfs_section(pattern_bytes(0x400, 2)));
    program.sections[1].fault = HashFault::FlipData;
    EXPECT_EQ(SectionCheck::verified(), verify(program));

    // The skipped position is left out.
    NcaSpec skipped = test::program_nca_spec();
    skipped.sections[0].fault = HashFault::FlipData;
    ParsedNca parsed = test::parse_spec(skipped);
    EXPECT_EQ(SectionCheck::not_applicable(),
              verify_nca_sections(parsed.window, parsed.header, strict(), true, 0));
}

TEST(NcaVerify, SummaryOfOutcomes) {
    using C = SectionCheck;
    EXPECT_EQ(C::failed("x"),
              summarise_section_checks({C::verified(), C::not_hashed(), C::failed("x")}, true));
    EXPECT_EQ(C::failed("a"), summarise_section_checks({C::failed("a"), C::failed("b")}, true));
    EXPECT_EQ(C::not_hashed(), summarise_section_checks({C::verified(), C::not_hashed()}, true));
    EXPECT_EQ(C::verified(), summarise_section_checks({C::not_applicable(), C::verified()}, true));
    EXPECT_EQ(C::not_applicable(), summarise_section_checks({}, true));
    EXPECT_EQ(C::not_requested(), summarise_section_checks({C::failed("x")}, false));
}

TEST(NcaVerify, PartitionFsOfAUnit) {
    NcaSpec spec;
    spec.content_type = NcaContentType::Program;
    spec.sections.push_back(romfs_section(pattern_bytes(0x400, 1)));
    Bytes exefs = build_partition({{"main", build_nso({})}, {"main.npdm", build_npdm({})}});
    spec.sections.push_back(partition_fs_section(exefs));
    ParsedNca parsed = test::parse_spec(spec);
    auto fs = read_partition_fs(parsed.header, parsed.window, strict());
    ASSERT_TRUE(fs) << fs.error().display();
    EXPECT_EQ(1u, fs->section);
    ASSERT_EQ(2u, fs->entries.size());
    EXPECT_EQ("main", fs->entries[0].name);
    uint64_t data = section_offset(parsed.header, 1, spec.sections[1].hashed.data_offset);
    EXPECT_EQ(data + partition_data_offset(exefs, false), fs->entries[0].offset);
    EXPECT_EQ(1u, find_section_by_fs_type(parsed.header, kFsTypePartitionFs));
    EXPECT_EQ(0u, find_section_by_fs_type(parsed.header, kFsTypeRomFs));
    EXPECT_FALSE(find_section_by_fs_type(parsed.header, 7));
}

// A Program unit: an executable section without a PFS0, optional logo
// partition, and a RomFS whose compression info declares a one-node table.
NcaSpec sparse_spec(bool genuine_table, std::vector<std::string> logo_names) {
    NcaSpec spec;
    spec.content_type = NcaContentType::Program;
    spec.sections.push_back(partition_fs_section(Bytes(0x1000, 0)));
    if (!logo_names.empty()) {
        std::vector<NamedFile> logo;
        for (const std::string& name : logo_names)
            logo.push_back({name, Bytes(16, 1)});
        spec.sections.push_back(partition_fs_section(build_partition(logo)));
    }
    Bytes level(0x8000, 0);
    if (genuine_table) {
        store_u32le(level.data() + 4, 1);
        store_u64le(level.data() + 8, 0x100);
    }
    NcaSectionSpec romfs = romfs_section(level);
    NcaCompressionInfo info{};
    store_u64le(info.data() + 8, 0x8000);
    std::memcpy(info.data() + 0x10, "BKTR", 4);
    store_u32le(info.data() + 0x14, 1);
    store_u32le(info.data() + 0x18, 1);
    romfs.compression_info = info;
    spec.sections.push_back(romfs);
    return spec;
}

std::optional<size_t> sparse(const NcaSpec& spec) {
    ParsedNca parsed = test::parse_spec(spec);
    auto r = detect_sparse_program(parsed.header, parsed.window, strict());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
}

TEST(NcaVerify, SparseBaseProgram) {
    EXPECT_EQ(0u, sparse(sparse_spec(false, {})));
    EXPECT_EQ(0u, sparse(sparse_spec(false, {"StartupMovie.gif", "NintendoLogo.png"})));
    EXPECT_FALSE(sparse(sparse_spec(true, {})));  // the table is there
    EXPECT_FALSE(sparse(sparse_spec(false, {"NintendoLogo.png", "StartupMovie.gif", "x"})));

    NcaSpec two_candidates = sparse_spec(false, {});
    two_candidates.sections.insert(two_candidates.sections.begin() + 1,
                                   partition_fs_section(Bytes(0x200, 0)));
    EXPECT_FALSE(sparse(two_candidates));

    NcaSpec not_program = sparse_spec(false, {});
    not_program.content_type = NcaContentType::Data;
    EXPECT_FALSE(sparse(not_program));

    NcaSpec metadata_hashed = sparse_spec(false, {});
    metadata_hashed.sections[1].sparse_info = true;
    EXPECT_FALSE(sparse(metadata_hashed));

    NcaSpec wrong_version = sparse_spec(false, {});
    store_u32le(wrong_version.sections[1].compression_info->data() + 0x14, 2);
    EXPECT_FALSE(sparse(wrong_version));

    // A normal Program with an ExeFS PFS0 is not sparse.
    EXPECT_FALSE(sparse(test::program_nca_spec()));
}

}  // namespace
}  // namespace ordwick
