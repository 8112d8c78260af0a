// "info" lists an archive's applications, Programs and snapshots in the record
// notation; "verify" proves an archive's content or compares it with its source.
#include "cli/info_command.h"

#include "archive/writer_input_text.h"
#include "base/record_text.h"
#include "cli/archive_command.h"
#include "cli/run_context.h"
#include "platform/file.h"
#include "reader/archive_queries.h"

namespace ordwick {

namespace {

// An optional value as Some("hex digits") or None.
std::optional<std::string> optional_hex(const auto& bytes) {
    if (!bytes)
        return std::nullopt;
    return hex_string(*bytes);
}

std::optional<std::string> optional_id(const std::optional<uint64_t>& id) {
    if (!id)
        return std::nullopt;
    return hex_u64(*id);
}

void emit_application(const ApplicationSummary& app) {
    emit_line(OutputStream::Stdout, std::string("APPLICATION ") +
                                        variant_name(static_cast<Platform>(app.platform)) + " " +
                                        hex_u64(app.application_id) + "; DISPLAY SNAPSHOT " +
                                        record_text(optional_hex(app.metadata_source)));
    for (const ProgramSummary& program : app.programs) {
        emit_line(OutputStream::Stdout,
                  "PROGRAM " + hex_u64(program.program_id) + " " + variant_name(program.kind));
    }
    for (const SnapshotSummary& snapshot : app.snapshots) {
        emit_line(OutputStream::Stdout,
                  "SNAPSHOT " + hex_string(snapshot.identity) + " " +
                      variant_name(snapshot.snapshot_type) +
                      " version=" + std::to_string(snapshot.version) +
                      " program=" + record_text(optional_id(snapshot.program_id)) +
                      " build=" + record_text(optional_hex(snapshot.build_id)) +
                      " content=" + record_text(optional_hex(snapshot.content_id)) +
                      " dependencies=" + record_text(snapshot.dependencies));
    }
}

}  // namespace

RunStatus run_info_command(CommandCall& call) {
    ArchiveSummary summary =
        OW_TRY(load_archive_summary(call.positional.at(1), call.writer, false));
    for (const ApplicationSummary& app : summary.applications)
        emit_application(app);
    return {};
}

RunStatus run_verify_command(CommandCall& call) {
    const std::string& archive = call.positional.at(1);
    if (call.positional.size() == 2) {
        OW_TRY(load_archive_summary(archive, call.writer, true));
        emit_line(OutputStream::Stdout,
                  "PASS Strict archive verification; no source comparison requested");
        return {};
    }
    // The receipt is opened first so that a missing or unreadable one reports
    // the system's error; reading it and comparing the archive with the source
    // tree belong to the tree importer.
    File receipt = OW_TRY(File::open(call.positional.at(3), OpenMode::ReadOnly));
    (void)receipt;
    return fail_text(
        "verify with a source tree is not available in this build: the provenance receipt "
        "reader (read_provenance_receipt_file) and tree verification (verify_tree_conversion) "
        "of the tree importer are missing");
}

}  // namespace ordwick
