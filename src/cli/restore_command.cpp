// "restore EXTRACTED_FOLDER NEW_ARCHIVE.tq": the note on what an edited
// restoration stages, the restoration, and its summary line.
#include "cli/restore_command.h"

#include <string>

#include "cli/progress_reporter.h"
#include "cli/run_context.h"

namespace ordwick {

// Runs a restoration between two messages: the staging note goes to standard error before any work
// starts, and the summary goes to standard output once the archive is restored. A failed
// restoration returns its error from the middle, so the note may appear without a summary line.
RunStatus run_restore_command(CommandCall& call) {
    ProgressReporter reporter = start_counter_progress(call.options.frontend, call.writer.progress);
    emit_restoration_note();
    const RestoreSummary summary =
        OW_TRY(restore_archive(call.positional.at(1), call.positional.at(2), call.writer));
    // Stopped before the summary is printed, so that the result line comes after the reporter has
    // ended.
    reporter.stop();
    emit_restored_line(summary);
    return {};
}

void emit_restoration_note() {
    emit_line(OutputStream::Stderr,
              "Edited restoration stages only original metadata and source resources, alongside "
              "the new TQ and writer staging; no original-size capsule is created. --temp-mib "
              "bounds temporary space.");
}

void emit_restored_line(const RestoreSummary& summary) {
    emit_line(OutputStream::Stdout,
              "Restored TQ: unchanged=" + std::string(summary.unchanged ? "true" : "false") +
                  " files=" + std::to_string(summary.files) +
                  " bytes=" + std::to_string(summary.bytes) +
                  " metadata_staged_bytes=" + std::to_string(summary.metadata_staged_bytes));
}

}  // namespace ordwick
