// The section readers together: an update's BKTR section assembled from its
// own bytes and its exact base's Program NCA, both read out of an archive,
// verified by the base's IVFC tree and walked as a RomFS.
#include <gtest/gtest.h>

#include "fixture/bktr_builder.h"
#include "fixture/console_builder.h"
#include "native_archive_fixture.h"
#include "restore/bktr_base.h"
#include "restore/bktr_tables.h"
#include "restore/ivfc_verify.h"
#include "restore/romfs_walk.h"
#include "writer_error_print.h"

namespace ordwick {
namespace {

using restore_testing::NativeArchive;

constexpr uint64_t kPatchSectionStart = 0x200;
// Counted from the section start, so the copied bytes begin at 0x8200 of the patch file.
constexpr uint64_t kPatchCopyOffset = 0x8000;  // after the 32 KiB relocation table

// An archive with a base Program NCA and a patch that rebuilds the same RomFS section, half from
// each. The members are initialised in declaration order and depend on it: base is built from
// files, and program refers into base.
struct UpdateFlow {
    std::vector<fixture::RomfsFile> files = {{"data/level1.bin", fixture::pattern_bytes(40'000, 4)},
                                             {"readme.txt", fixture::pattern_bytes(700, 5)}};
    fixture::ContentSet base = [&] {
        fixture::TitleSpec spec = fixture::base_title();
        spec.program->romfs = files;
        return fixture::build_content_set(spec);
    }();
    const fixture::ContentUnit& program = *base.find(NcaContentType::Program);
    NcaHeader base_header;
    size_t romfs = 0;
    uint64_t virtual_size = 0;
    uint64_t split = 0;  // runs from the base before, from the patch after
    Bytes patch;
    NcaSection patch_section;
    NcaPatchInfo patch_info{};
    std::unique_ptr<NativeArchive> archive;

    UpdateFlow() {
        MemorySeekableSource source{ByteSpan(program.data)};
        base_header = read_native_nca_header(source, program.data.size()).value();
        // The outer value() unwraps the Result, the inner one the optional that is empty when the
        // header has no RomFS section.
        romfs = single_romfs_section(base_header).value().value();
        const NcaSection& section = base_header.sections[romfs];
        virtual_size = section.size();
        // Rounds the half down to a multiple of 16: a size of 0x5018 has the half 0x280C and gives
        // 0x2800.
        split = virtual_size / 2 / 16 * 16;

        // Virtual offset, storage offset and storage index, where 0 is the base and 1 the patch.
        // The first run ends where the second begins, the second at virtual_size.
        const std::vector<fixture::RelocationSpec> runs = {{0, 0, 0}, {split, kPatchCopyOffset, 1}};
        Bytes table = fixture::build_relocation_table(runs, virtual_size);
        patch.assign(kPatchSectionStart, 0);
        patch.insert(patch.end(), table.begin(), table.end());
        // Pads the table up to the copied bytes. The table must not be longer than
        // kPatchCopyOffset, or this would cut its end off.
        patch.resize(kPatchSectionStart + kPatchCopyOffset, 0);
        // The patch carries the base's own second half, so the assembled section equals the base
        // section byte for byte. That is why the base's hash tree can verify it later.
        patch.insert(patch.end(),
                     program.data.begin() + static_cast<std::ptrdiff_t>(section.start + split),
                     program.data.begin() + static_cast<std::ptrdiff_t>(section.end));
        patch_section.start = kPatchSectionStart;
        patch_section.end = patch.size();
        patch_section.bktr = true;
        // The table lies at offset 0 of the section and holds two entries.
        patch_info = fixture::relocation_patch_info(0, table.size(), 2);
        archive = std::make_unique<NativeArchive>(std::vector<restore_testing::StoredFile>{
            {program.name, program.data}, {"patch.nca", patch}});
    }

    // An update that names the archive's snapshot as its dependency and shares its platform,
    // application and program ids, which the search for the base compares. The dependency kind
    // keeps its default.
    SnapshotRow update_row() const {
        const SnapshotRow& b = archive->snapshot();
        SnapshotRow row;
        row.platform = b.platform;
        row.application_id = b.application_id;
        row.program_id = b.program_id;
        row.snapshot_type = SnapshotType::Update;
        DependencyInput dependency;
        dependency.target_snapshot_identity = b.identity;
        row.dependencies.push_back(dependency);
        return row;
    }
    // Answers with the base Program NCA whatever row it is given. The index is captured by value,
    // so the resolver does not refer back to this object.
    ProgramNcaResolver resolver() const {
        const uint32_t index = archive->file_index(program.name);
        return [index](const SnapshotRow&) -> Result<uint32_t> { return index; };
    }
};

TEST(BktrFlow, UpdateSectionFromPatchAndBaseVerifiesAndWalks) {
    UpdateFlow flow;
    const ArchiveIndex& index = flow.archive->index();
    WriterOptions options;
    const uint32_t patch_index = flow.archive->file_index("patch.nca");
    // Held by pointer because the window below borrows the reader first and the section reader
    // takes ownership afterwards; moving the pointer leaves the reader itself in place.
    auto patch_reader = std::make_unique<NativeArchiveReader>(
        open_archived_file_reader(flow.archive->file(), index, patch_index, options).value());

    SourceWindow window(*patch_reader, patch_reader->size());
    auto table = parse_relocation_table(window, flow.patch_section, flow.patch_info, 64 * kMiB);
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->virtual_size, flow.virtual_size);

    const SnapshotRow update = flow.update_row();
    // Finds the base snapshot through the dependency, its NCA through the resolver, and checks the
    // base runs against the base's RomFS section. The patch runs are checked separately below,
    // before a reader is built on the entries.
    auto base = resolve_bktr_base(flow.archive->file(), index, update, table->entries,
                                  table->virtual_size, options, flow.resolver());
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_EQ(base->section, flow.romfs);
    ASSERT_TRUE(
        check_relocation_bounds(table->entries, table->virtual_size, flow.patch_section.size()));

    const NcaSection base_section = base->header.sections[base->section];
    const NcaHashData hash_data = base->header.hash_data[base->section];
    // Run offsets count from the section starts, so both starts are handed over: the patch's and
    // the one found in the base header.
    BktrSectionReader section(
        std::move(patch_reader), kPatchSectionStart,
        BktrBase{std::make_unique<NativeArchiveReader>(std::move(base->reader)), base->file_index,
                 base_section.start},
        table->entries, table->virtual_size);

    auto level = check_romfs_header(hash_data, section.size());
    ASSERT_TRUE(level);
    ASSERT_TRUE(check_ivfc_workspace(hash_data, 64 * kMiB));
    // The hash levels are verified before the walk, so the RomFS tables are parsed from bytes that
    // already match the tree.
    auto verified = verify_ivfc_levels(hash_data, section, options);
    ASSERT_TRUE(verified) << verified.error().message;
    auto entries = walk_romfs(section, section.size(), level->offset, level->size, 64 * kMiB);
    ASSERT_TRUE(entries) << entries.error().message;
    // Two files went in; the third entry is a directory.
    ASSERT_EQ(entries->size(), 3u);
    const RomfsEntry& level1 = (*entries)[2];
    EXPECT_EQ(level1.path, "data/level1.bin");
    // Entry offsets count from the start of the section, not of the data level, so they can be
    // used for seeking as they are.
    ASSERT_TRUE(section.seek(SeekFrom::start(level1.offset)));
    Bytes got(level1.size);
    ASSERT_TRUE(read_exact(section, got));
    EXPECT_EQ(got, flow.files[0].data);

    // Offset 16 lies in the base run, which starts at base offset 0 and ends at split. The split
    // itself already belongs to the patch run, as a run's end is exclusive.
    EXPECT_EQ(find_bktr_base(section, patch_index, 16).value(),
              (BktrLocation{base_section.start + 16, base->file_index, flow.split}));
    EXPECT_EQ(
        find_bktr_base(section, patch_index, flow.split).value(),
        (BktrLocation{kPatchSectionStart + kPatchCopyOffset, patch_index, flow.virtual_size}));
}

TEST(BktrFlow, BaseRunsMustFitTheBaseSection) {
    UpdateFlow flow;
    WriterOptions options;
    // One base run over the whole virtual size, but starting at 0x10 of a section that is just
    // virtual_size long, so it ends 16 bytes too far.
    std::vector<RelocationEntry> entries = {{0, 0x10, false}};
    auto base = resolve_bktr_base(flow.archive->file(), flow.archive->index(), flow.update_row(),
                                  entries, flow.virtual_size, options, flow.resolver());
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error(), integrity_error("BKTR mapping exceeds base section"));

    // A patch file is no NCA: its header is refused.
    ProgramNcaResolver patch = [&](const SnapshotRow&) -> Result<uint32_t> {
        return flow.archive->file_index("patch.nca");
    };
    // The entries are still the ones that do not fit, so this error also shows that the header is
    // checked before the runs.
    auto not_nca = resolve_bktr_base(flow.archive->file(), flow.archive->index(), flow.update_row(),
                                     entries, flow.virtual_size, options, patch);
    EXPECT_EQ(not_nca.error(), integrity_error("invalid or encrypted native NCA header"));
}

}  // namespace
}  // namespace ordwick
