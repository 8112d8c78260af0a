// check-qel INPUT.qel ARCHIVE.tq [--skip-dlc]: the check with the progress
// reporter around it, then its PASS line.
#include "cli/qel_commands.h"

#include <cstdio>

#include "cli/progress_reporter.h"
#include "cli/run_context.h"
#include "import/qel_check.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// The check's own limits: the defaults with the node and inventory budgets of
// a whole QEL, or the "--max-nodes" and "--inventory-mib" values; no other
// budget option applies to the check.
ImportLimits check_qel_limits(const RunOptions& options) {
    ImportLimits limits = default_import_limits();
    limits.max_nodes = options.max_nodes.value_or(1'000'000);
    limits.inventory_bytes = options.inventory_mib.value_or(kGiB);
    return limits;
}

}  // namespace

RunStatus run_check_qel_command(const CommandInput& input) {
    const double start = monotonic_seconds();
    WriterOptions writer = default_writer_options();
    writer.cancel = run_cancel_token(input.options);
    writer.archive_views = run_archive_views("check-qel");
    const ImportLimits limits = check_qel_limits(input.options);
    ProgressReporter reporter = start_counter_progress(input.options.frontend, writer.progress);
    const QelCheckCounts counts = OW_TRY(check_qel(input.positional.at(1), input.positional.at(2),
                                                   input.options.skip_dlc, limits, writer));
    reporter.stop();
    char elapsed[48];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", monotonic_seconds() - start);
    emit_line(OutputStream::Stdout, "PASS snapshots=" + std::to_string(counts.snapshots) +
                                        " files=" + std::to_string(counts.files) +
                                        " files_read=" + std::to_string(counts.files_read) +
                                        " bytes_verified=" + std::to_string(counts.bytes_verified) +
                                        " qel_files_read=" + std::to_string(counts.qel_files_read) +
                                        " nacp=" + std::to_string(counts.nacp) +
                                        " elapsed_s=" + elapsed);
    return {};
}

}  // namespace ordwick
