// check-qel INPUT.qel ARCHIVE.tq [--skip-dlc]: the check with the progress
// reporter around it, then its PASS line.
#include "cli/qel_commands.h"

#include <cstdio>

#include "cli/progress_reporter.h"
#include "cli/run_context.h"
#include "import/qel_check.h"
#include "platform/process.h"

namespace ordwick {

RunStatus run_check_qel_command(CommandCall& call) {
    const double start = monotonic_seconds();
    ProgressReporter reporter = start_counter_progress(call.options.frontend, call.writer.progress);
    const QelCheckCounts counts =
        OW_TRY(check_qel(call.positional.at(1), call.positional.at(2), call.options.skip_dlc,
                         call.limits, call.writer));
    stop_progress_reporter(reporter);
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
