// "info" lists an archive's applications, Programs and snapshots in the record
// notation; "verify" proves an archive's content or compares it with its source.
#include "cli/info_command.h"

#include "archive/writer_input_text.h"
#include "base/record_text.h"
#include "cli/archive_command.h"
#include "cli/automatic_manifest.h"
#include "cli/run_context.h"
#include "import/conversion_verification.h"
#include "import/provenance_receipt.h"
#include "platform/file.h"
#include "platform/file_probe.h"
#include "reader/archive_queries.h"

namespace ordwick {

namespace {

// An optional value as Some("hex digits") or None.
std::optional<std::string> optional_hex(const auto& bytes) {
    if (!bytes)
        return std::nullopt;
    return to_hex(*bytes);
}

// The counterpart of optional_hex for 64-bit IDs, which hex_u64 formats as numbers and not as byte
// strings. An absent ID stays absent, so that record_text can show it as such.
std::optional<std::string> optional_id(const std::optional<uint64_t>& id) {
    if (!id)
        return std::nullopt;
    return hex_u64(*id);
}

// Prints the application's own line first, then its Programs, then its snapshots. The later lines
// do not repeat the application ID, so a reader assigns them to the last APPLICATION line; the
// order must be kept.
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
        // Each snapshot is one line: identity and type by position, then name=value fields in a
        // fixed order. Program, build and content may be absent and go through record_text, so
        // their fields are still printed.
        emit_line(OutputStream::Stdout,
                  "SNAPSHOT " + to_hex(snapshot.identity) + " " +
                      variant_name(snapshot.snapshot_type) +
                      " version=" + std::to_string(snapshot.version) +
                      " program=" + record_text(optional_id(snapshot.program_id)) +
                      " build=" + record_text(optional_hex(snapshot.build_id)) +
                      " content=" + record_text(optional_hex(snapshot.content_id)) +
                      " dependencies=" + record_text(snapshot.dependencies));
    }
}

RunStatus list_archive(CommandCall& call) {
    // The whole summary is loaded before the first line is printed, so an archive that cannot be
    // read gives an error and no partial listing.
    ArchiveSummary summary =
        OW_TRY(load_archive_summary(call.positional.at(1), call.writer, false));
    for (const ApplicationSummary& app : summary.applications)
        emit_application(app);
    return {};
}

// Two positional entries mean the archive alone is checked. Otherwise entry 2 is the source tree
// and entry 3 the receipt, and the archive is compared with that source.
RunStatus verify_archive(CommandCall& call) {
    const std::string& archive = call.positional.at(1);
    if (call.positional.size() == 2) {
        // A damaged header slot is said as the archive is opened.
        OW_TRY(load_archive_summary(archive, call.writer, true));
        // Reached only if the load above succeeded; its summary is not used, because the check is
        // the purpose of the call.
        emit_line(OutputStream::Stdout,
                  "PASS Strict archive verification; no source comparison requested");
        return {};
    }
    // The receipt of an automatic import holds the derived manifest, which may
    // be as long as the derivation allows.
    call.limits.max_manifest_bytes = kDerivedManifestBytes;
    // The limit must be raised before this point, since the receipt is read under call.limits. The
    // same limits then apply to the comparison.
    File receipt_file = OW_TRY(open_regular_file(call.positional.at(3)));
    ProvenanceReceipt receipt =
        OW_TRY(read_provenance_receipt_file(std::move(receipt_file), call.limits));
    const uint64_t compared = OW_TRY(
        verify_tree_conversion(archive, call.positional.at(2), receipt, call.limits, call.writer));
    emit_line(OutputStream::Stdout,
              "PASS Strict and source byte comparison; compared_bytes=" + std::to_string(compared));
    return {};
}

}  // namespace

RunStatus run_info_command(CommandCall& call) {
    return name_cancelled_work(list_archive(call), call.writer.cancel, "archive listing");
}

// Both forms of "verify" pass through here, so a cancelled check and a cancelled comparison are
// handed on under the same word.
RunStatus run_verify_command(CommandCall& call) {
    return name_cancelled_work(verify_archive(call), call.writer.cancel, "verification");
}

}  // namespace ordwick
