// pack-qel INPUT.qel OUTPUT.tq --platform switch1|switch2 [--skip-dlc]: the QEL
// staged beside OUTPUT, its review files, the staged tree converted like a
// pack-tree import, the PASS line; the staging folder is removed in every case.
#include <string>

#include "cli/progress_reporter.h"
#include "cli/qel_commands.h"
#include "cli/review_trail.h"
#include "cli/run_context.h"
#include "import/qel_import.h"
#include "import/tree_operations.h"
#include "platform/followed_info.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// Decodes a QEL file into a staged tree and hands that tree to the ordinary tree conversion, so
// one command runs under two sets of import limits: one chosen before decoding, one fitted to the
// measured tree. The conversion gets only what the staged bytes leave of the temporary disk
// budget. That budget is reduced after the command-line options are applied, and the review files
// are kept only once the conversion has succeeded. Early returns leave it to destructors to stop
// the reporter and remove the review files.
constexpr uint64_t kStagedEntryCeiling = 1'000'000;

// The "{}" is found by text when the review file is built, so it has to stay in place: without it
// find() gives npos and std::string::replace throws.
const char* const kReviewText =
    "QEL profile v1 (d4rrow/qel SPEC 1.0-draft), not native verification.\n"
    "OBSERVED: TOC SHA-256, every file size and SHA-256, NPDM/NSO structure and Build IDs.\n"
    "DECLARED: platform {} (from --platform).\n"
    "PRESUMED: application ID = base title ID; an update package carries the application ID or "
    "its patch ID (+800).\n"
    "PRESUMED: an add-on title ID is the application ID + 0x1000 + its index; DLC is stored by "
    "that ID (no native Content ID).\n"
    "PRESUMED: update tree = base RomFS shadowed by the update paths; the update ExeFS replaces "
    "the base ExeFS.\n"
    "PRESUMED: a standalone_update package is complete.\n"
    "PRESUMED: control.nacp and icons from the package meta TLVs are the native ones.\n"
    "If any assumption is wrong, extract the QEL and use an explicit manifest with pack-tree.\n";

// The import limits of the staging step.
ImportLimits staging_import_limits() {
    ImportLimits limits = default_import_limits();
    limits.max_nodes = 1'000'000;
    limits.inventory_bytes = kGiB;
    return limits;
}

}  // namespace

// The staged tree is still on disk while the conversion runs, so its bytes come off the
// conversion's budget: with 10 GiB allowed and 4 GiB staged, 6 GiB remain. The caller's options
// stay unchanged.
Result<WriterOptions> staging_writer_options(const WriterOptions& options, uint64_t staged_bytes) {
    // Tested before the unsigned subtraction, which would otherwise wrap to a huge budget; equal
    // values pass and leave zero.
    if (staged_bytes > options.temp_disk_budget)
        return std::unexpected(resource_limit_error("QEL staging exceeds temporary disk budget"));
    WriterOptions derived = options;
    derived.temp_disk_budget -= staged_bytes;
    return derived;
}

RunStatus run_pack_qel_command(const CommandInput& line) {
    const std::string& input = line.positional.at(1);
    const std::string& output = line.positional.at(2);
    const CancelToken cancel = run_cancel_token(line.options);
    const double start = monotonic_seconds();
    // Refused before any decoding, so an existing output costs no staging and gains no review
    // files beside it.
    if (followed_path_info(output))
        return fail_text("output already exists");
    std::string parent = parent_path(output);
    // A bare file name such as "game.tq" has no folder part; the QEL is then staged in the current
    // folder.
    if (parent.empty())
        parent = ".";
    ImportLimits staging_limits = staging_import_limits();

    QelImportOptions request;
    const std::optional<std::string>& platform = line.options.platform;
    // An absent option equals neither word, so it ends in the same error as an unknown one.
    if (platform == "switch1")
        request.platform = Platform::Switch1;
    else if (platform == "switch2")
        request.platform = Platform::Switch2;
    else
        return fail_text("pack-qel requires --platform switch1|switch2");
    request.skip_addons = line.options.skip_dlc;

    WriterOptions writer = default_writer_options();
    writer.cancel = cancel;
    request.progress = writer.progress;
    // There is no tree to measure yet, hence the null size; the options are applied again below
    // with the measured one.
    OW_TRY(apply_run_options(nullptr, line.options, staging_limits, writer));
    ProgressReporter reporter = start_counter_progress(line.options.frontend, writer.progress);

    QelStagedImport staged = OW_TRY(pack_qel(input, parent, request, staging_limits, writer));
    const double decode_seconds = monotonic_seconds() - start;
    // The byte comparison reads sources from the staged tree; files that the
    // writer reads from inside the QEL file have none there.
    if (line.options.paranoid && !staged.extras.source_refs.empty())
        return fail_text(
            "--paranoid cannot compare files that stay inside the QEL file; check the archive "
            "with check-qel");
    for (const QelSkippedAddon& addon : staged.skipped_addons)
        emit_line(OutputStream::Stderr, "SKIPPED add-on " + hex_u64(addon.title_id) + " v" +
                                            std::to_string(addon.version));

    // The review files of this run; removed again when a later step fails or
    // the run is cancelled, so that the same command can run again.
    TrailList written;
    if (line.options.no_trail) {
        emit_line(OutputStream::Stderr, "PRESUMED QEL profile (no review files: --no-trail)");
    } else {
        const std::string manifest_path = output + ".tqimport";
        const std::string review_path = output + ".assumptions.txt";
        std::string review = kReviewText;
        review.replace(review.find("{}"), 2,
                       request.platform == Platform::Switch1 ? "Switch1" : "Switch2");
        review += staged.review_notes;
        OW_TRY(write_review_files({{manifest_path, staged.manifest.text}, {review_path, review}}));
        // Listed only after the write has succeeded, so a failed write never makes this list
        // remove a file that was there before.
        written.add(manifest_path);
        written.add(review_path);
        emit_line(OutputStream::Stderr, "PRESUMED QEL profile: review " + review_path +
                                            "; declarations: " + manifest_path);
    }

    const std::string root = staged.package_root();
    SourceTreeSize measured = OW_TRY(measure_source_tree(root, kStagedEntryCeiling));
    // Files left inside the QEL are absent from the staged tree, so the measurement above missed
    // them. They are added here, before the limits are derived from the totals; saturating sums
    // stop at the maximum instead of wrapping.
    for (const auto& [key, refs] : staged.extras.source_refs) {
        for (const QelSourceRef& ref : refs) {
            measured.entries = saturating_add(measured.entries, 1);
            measured.bytes = saturating_add(measured.bytes, ref.size);
            // A path of 40 bytes adds 6 * 40 + 2752 = 2992 to the estimate.
            measured.inventory_estimate =
                saturating_add(measured.inventory_estimate,
                               saturating_add(saturating_mul(6, ref.path.size()), 2752));
        }
    }
    // The measurement applied this ceiling to the staged tree alone; 999,999 staged entries and
    // two references make 1,000,001 and fail here.
    if (measured.entries > kStagedEntryCeiling)
        return fail_text("tree has more than " + std::to_string(kStagedEntryCeiling) +
                         " entries; outside the supported import ceiling");
    ImportLimits limits = default_import_limits();
    OW_TRY(apply_run_options(&measured, line.options, limits, writer));
    // Taken from the writer after its options are applied, so the staged bytes reduce the budget
    // that is really in force.
    const WriterOptions conversion_options =
        OW_TRY(staging_writer_options(writer, staged.staged_bytes));
    const ConversionReport report =
        OW_TRY(pack_tree(root, staged.manifest, output, limits, conversion_options, staged.extras));

    // Kept before the remaining steps, so that a failure to read the archive's size cannot remove
    // the review files of a finished archive.
    written.keep();
    // Joins the reporter thread, so its last progress line comes before the PASS line.
    reporter.stop();
    const FileInfo archive = OW_TRY(path_info(output));
    // The staged bytes are added back to the conversion's peak because both occupied the disk
    // together: 4 GiB staged and a peak of 1 GiB give 5 GiB.
    emit_line(OutputStream::Stdout,
              "PASS qel_decode_s=" + seconds_text(decode_seconds, 3) +
                  " conversion_s=" + seconds_text(report.elapsed.as_seconds(), 3) +
                  " staged_bytes=" + std::to_string(staged.staged_bytes) +
                  " tq_bytes=" + std::to_string(archive.size) + " skipped_addons=" +
                  std::to_string(staged.skipped_addons.size()) + " peak_temporary_bytes=" +
                  std::to_string(saturating_add(report.peak_temporary_bytes, staged.staged_bytes)));
    return {};
}

}  // namespace ordwick
