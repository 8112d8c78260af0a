// Resolving a native snapshot's NCA through Program inheritance, and verifying
// the ExeFS of its Program NCA.
#include "restore/snapshot_contents.h"

#include <algorithm>
#include <set>

#include "import/import_limits.h"
#include "native/nca_verify.h"
#include "native/source_window.h"
#include "platform/file_probe.h"
#include "reader/archive_views.h"
#include "reader/archived_file_reader.h"
#include "restore/native_snapshot_files.h"

namespace ordwick {
namespace {

// Compares the sizes first, because the three-iterator std::equal reads as many characters of `b`
// as `a` has. Only A to Z are folded; every other byte must match exactly, whatever the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The result points into `package.content_metas`, so it is valid only while that package lives.
// Entries without a meta content ID are passed over, and null means that none matched.
const ContentMeta* find_content_meta(const SourcePackage& package, const ContentKey& key) {
    for (const ContentMeta& meta : package.content_metas) {
        if (meta.meta_content_id && *meta.meta_content_id == key)
            return &meta;
    }
    return nullptr;
}

// The base row an update without a Program of its own inherits from.
Result<const SnapshotRow*> inherited_base(const ArchiveIndex& index, const SnapshotRow& row) {
    const DependencyInput* base = nullptr;
    for (const DependencyInput& dependency : row.dependencies) {
        if (dependency.kind != DependencyKind::RequiredBase)
            continue;
        // A second RequiredBase dependency is an error even if it names the same target, so the
        // order of the dependencies never decides which base is used.
        if (base)
            return fail(WriterErrorKind::Integrity, "ambiguous native Program inheritance");
        base = &dependency;
    }
    if (!base)
        return fail(WriterErrorKind::Integrity,
                    "inherited Program requires its exact base snapshot");
    for (const SnapshotRow& candidate : index.snapshots) {
        // The identity alone is not enough: the candidate must also agree with the update on
        // platform, application and program.
        if (candidate.identity == base->target_snapshot_identity &&
            candidate.platform == row.platform && candidate.application_id == row.application_id &&
            candidate.program_id == row.program_id)
            return &candidate;
    }
    return fail(WriterErrorKind::Integrity, "inherited Program base snapshot is absent");
}

}  // namespace

uint64_t free_budget(const ExtractionBudget& budget) {
    // Compares before subtracting, since a negative difference would wrap in the unsigned result:
    // a limit of 100 with 130 used gives 0, not a number near 2^64.
    return budget.limit > budget.used ? budget.limit - budget.used : 0;
}

// Each pass of the loop handles one row: it picks a content ID from that row's metadata and looks
// it up in the same row's NCA set, or moves on to the row's base and starts again. The returned
// `holder` is `&snapshot` or a row of `index`, so both must outlive the result.
Result<SnapshotContents> resolve_snapshot_contents(const std::string& archive_path,
                                                   const ArchiveIndex& index,
                                                   const SnapshotRow& snapshot,
                                                   const ExtractionBudget& budget,
                                                   const WriterOptions& options) {
    std::set<Digest> visited;
    const SnapshotRow* row = &snapshot;
    for (;;) {
        // This is what ends the loop on circular dependencies: with A based on B and B on A, the
        // third pass fails to insert A again.
        if (!visited.insert(row->identity).second)
            return fail(WriterErrorKind::Integrity, "native Program inheritance cycle");
        auto opened = open_archive_handle(archive_path, options);
        if (!opened)
            return std::unexpected(io_error(opened.error()));
        const InventoryLimits limits = extraction_inventory_limits();
        // The package lasts for one pass and `meta` points into it, so the chosen content ID is
        // copied into `target`.
        const SourcePackage package = OW_TRY(read_base_native_metadata(
            archive_path, *opened, index, *row, limits, free_budget(budget), options));
        const ContentMeta* meta = find_content_meta(package, row->content_key);
        if (!meta)
            return fail(WriterErrorKind::Integrity, "snapshot CNMT is absent");

        std::optional<std::array<uint8_t, 16>> target;
        if (row->snapshot_type == SnapshotType::Dlc) {
            for (const ContentRecord& record : meta->contents) {
                if (record.content_type.kind() != ContentKind::Data)
                    continue;
                // More than one Data record is refused rather than settled by taking the first, as
                // the result can name only one file.
                if (target)
                    return fail(WriterErrorKind::InvalidInput,
                                "multiple DLC Data NCAs are not supported; export raw NCAs");
                target = record.content_id;
            }
            if (!target)
                return fail(WriterErrorKind::InvalidInput, "DLC has no Data NCA");
        } else {
            if (row->program_id) {
                for (const NativeProgram& program : meta->programs) {
                    if (program.program_id == *row->program_id) {
                        target = program.content_id;
                        break;
                    }
                }
            }
            // Reached when the row has no program ID or its metadata lists no program with that
            // ID. Only the two update types may then look to a base; for other types the missing
            // association is an error.
            if (!target) {
                if (row->snapshot_type != SnapshotType::Update &&
                    row->snapshot_type != SnapshotType::StandaloneUpdate)
                    return fail(WriterErrorKind::Integrity,
                                "snapshot Program NCA association is absent");
                // The next pass applies every check to the base, using its own content key and
                // type, so a base that is itself an update may inherit further.
                row = OW_TRY(inherited_base(index, *row));
                continue;
            }
        }
        // The content ID gives the file name in lower-case hex, while the comparison below also
        // accepts a stored name in upper case.
        const std::string name = hex_lower(*target) + ".nca";
        for (const FlatNcaFile& file : OW_TRY(collect_flat_nca_set(index, *row))) {
            if (equal_ignoring_ascii_case(file.name, name))
                return SnapshotContents{file.file_index, row};
        }
        // An ID that was chosen but has no file in this row's set is an error; the base is not
        // searched for it.
        return fail(WriterErrorKind::Integrity, "snapshot content NCA is absent");
    }
}

// `archive_path` and `archive` must refer to the same archive: resolving opens its own handle from
// the path, and the file index it yields is then read through `archive`.
Result<ProgramExefs> verify_program_exefs(const std::string& archive_path, const File& archive,
                                          const ArchiveIndex& index, const SnapshotRow& snapshot,
                                          const ExtractionBudget& budget,
                                          const WriterOptions& options) {
    if (std::all_of(snapshot.content_key.begin(), snapshot.content_key.end(),
                    [](uint8_t b) { return b == 0; }))
        return fail(WriterErrorKind::InvalidInput, "the snapshot has no ExeFS");
    const uint64_t free = free_budget(budget);
    InventoryLimits limits = extraction_inventory_limits();
    // One section may take at most a quarter of the free budget, capped at kGiB: 2 GiB free allows
    // 512 MiB, and from 4 GiB upwards the cap applies.
    limits.max_strict_section_bytes = std::min<uint64_t>(free / 4, kGiB);

    const SnapshotContents contents =
        OW_TRY(resolve_snapshot_contents(archive_path, index, snapshot, budget, options));
    NativeArchiveReader reader =
        OW_TRY(open_archived_file_reader(archive, index, contents.file_index, options));
    const uint64_t size = reader.size();
    SourceWindow window(reader, size);
    // The window gets a counter of its own that starts at the whole free amount; `budget` is const
    // and its `used` stays as it was.
    window.metadata_budget = std::make_shared<uint64_t>(free);
    NcaHeaderOutcome outcome = parse_nca_header(window, 0, size);
    // `header` points into `outcome`, which must therefore stay alive and unchanged until the last
    // use below.
    const NcaHeader* header = std::get_if<NcaHeader>(&outcome);
    if (!header)
        return fail(WriterErrorKind::Integrity, "cannot read the decrypted Program NCA");
    auto partition = read_partition_fs(*header, window, limits);
    if (!partition)
        return fail(WriterErrorKind::Integrity, "Program ExeFS: " + partition.error().display());
    // Looking for "main" before the hash check turns away a partition without it as InvalidInput
    // and saves the cost of hashing it.
    const bool has_main = std::any_of(partition->entries.begin(), partition->entries.end(),
                                      [](const PartitionEntry& e) { return e.name == "main"; });
    if (!has_main)
        return fail(WriterErrorKind::InvalidInput, "the Program NCA has no complete ExeFS");
    auto check = verify_sha256_partition(*header, window, partition->section, limits);
    if (!check)
        return fail(WriterErrorKind::Integrity, "Program ExeFS: " + check.error().display());
    // A check that ran without error may still report a kind other than Verified, so both results
    // are tested before any entry is returned.
    if (check->kind != SectionCheck::Kind::Verified)
        return fail(WriterErrorKind::Integrity, "Program ExeFS could not be verified");
    ProgramExefs exefs;
    // For an update that inherits its Program, this index belongs to the base's NCA, and the entry
    // offsets below refer to that file.
    exefs.program_file_index = contents.file_index;
    for (const PartitionEntry& entry : partition->entries)
        exefs.entries.push_back({entry.name, entry.offset, entry.size});
    return exefs;
}

}  // namespace ordwick
