// run_command: the version request, option parsing, cross-option rules, default
// limits and options, budget sizing, and dispatch on the command word.
#include <algorithm>

#include "base/bytes.h"
#include "cli/archive_command.h"
#include "cli/automatic_manifest.h"
#include "cli/command_line.h"
#include "cli/command_registry.h"
#include "cli/pack_tree_command.h"
#include "cli/run_context.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick {

namespace {

constexpr uint64_t kMeasureCeiling = 1'000'000;

// The size of the file at `path`; 0 when it cannot be looked at (its reader
// reports why).
uint64_t listed_size(const std::string& path) {
    auto info = path_info(path);
    return info ? info->size : 0;
}

RunStatus run_and_close(std::string_view name, CommandCall& call) {
    OW_TRY(call_command_runner(name, name, call));
    emit_elapsed_line(call.start_seconds);
    return {};
}

}  // namespace

RunStatus run_command(std::vector<std::string> arguments) {
    if (arguments.size() == 1 && (arguments[0] == "--version" || arguments[0] == "-V")) {
        emit_line(OutputStream::Stdout, "tessel " ORDWICK_VERSION_TEXT);
        return {};
    }
    CommandLine line = OW_TRY(parse_command_line(arguments));
    OW_TRY(check_option_rules(line));
    const RunOptions& options = line.options;
    std::vector<std::string>& positional = line.positional;

    const std::string command = positional.empty() ? std::string() : positional[0];
    const bool has_command = !positional.empty();
    size_t n = positional.size();

    // The QEL commands build their own limits and writer options.
    if (command == "pack-qel") {
        if (n != 3 || options.latest || !options.dlc.empty())
            return usage_error();
        return call_input_runner(command, command, CommandInput{positional, options});
    }
    if (command == "check-qel") {
        if (n != 3)
            return usage_error();
        return call_input_runner(command, command, CommandInput{positional, options});
    }

    ImportLimits limits = default_import_limits();
    WriterOptions writer = default_writer_options();
    CommandCall call{positional, options, limits, writer};
    if (has_command && is_archive_command(command))
        return run_archive_command(positional, options);
    if (options.recipe != RecipeChoice::Unset)
        return fail_text("--recipe and --no-recipe apply to pack and add only");
    if (options.skip_dlc)
        return fail_text("--skip-dlc applies to pack-qel only");
    if (command == "add-tree")
        return call_command_runner(command, command, call);

    if (command == "pack-tree" && n == 3 && !options.ignore_restore &&
        path_exists(join_path(positional[1], ".tqrestore.zst"))) {
        return call_command_runner(kPackTreeRestoration, command, call);
    }
    if (options.ignore_restore) {
        emit_line(OutputStream::Stderr,
                  "Ignoring restoration recipe by explicit request; normal tree import cannot "
                  "preserve exact "
                  "original TQ/package bytes or metadata available only in that recipe.");
    }
    bool automatic = command == "pack-tree" && n == 3;
    if (automatic) {
        // Rewrites the positional arguments into the manifest form and brings
        // its own measurement of PACKAGE.
        OW_TRY(call_command_runner(kPackTreeAutomatic, command, call));
        n = positional.size();
    } else {
        if (options.no_trail)
            return fail_text("--no-trail applies to pack-qel, automatic pack-tree and add-tree");
        if (options.platform)
            return fail_text("--platform applies to pack-qel and automatic pack-tree only");
    }

    // Budgets sized from the measured input tree.
    if (!automatic) {
        const std::string* package = nullptr;
        if (command == "pack-tree" && n == 5)
            package = &positional[1];
        if (command == "verify" && n == 4)
            package = &positional[2];
        bool explicit_budgets = options.max_nodes && options.inventory_mib && options.memory_mib;
        if (package && !explicit_budgets) {
            call.measurement = OW_TRY(measure_source_tree(*package, kMeasureCeiling));
            // The manifest is charged to the same inventory budget as the trees:
            // the file itself, or the one that a receipt holds as hexadecimal.
            const uint64_t manifest_bytes = command == "pack-tree" ? listed_size(positional[2])
                                                                   : listed_size(positional[3]) / 2;
            call.measurement->inventory_estimate = saturating_add(
                call.measurement->inventory_estimate, manifest_inventory_charge(manifest_bytes));
        }
    }
    const SourceTreeSize* measured = call.measurement ? &*call.measurement : nullptr;
    OW_TRY(apply_run_options(measured, options, limits, writer));
    if (automatic && call.pack_tree_carry && call.pack_tree_carry->derived)
        use_derivation_limits(limits, options);
    // inspect-tree measures nothing; its inventory budget takes in the manifest.
    if (command == "inspect-tree" && n == 4 && !options.inventory_mib)
        limits.inventory_bytes =
            std::min(saturating_add(limits.inventory_bytes,
                                    manifest_inventory_charge(listed_size(positional[2]))),
                     kGiB);
    if (measured) {
        emit_line(OutputStream::Stderr,
                  "BUDGETS max_nodes=" + std::to_string(limits.max_nodes) +
                      " inventory_mib=" + std::to_string(limits.inventory_bytes / kMiB) +
                      " memory_mib=" + std::to_string(writer.memory_limit / kMiB));
    }

    call.start_seconds = monotonic_seconds();
    if (!has_command)
        return usage_error();
    // The read-only commands obey the run's token, so that an interruption
    // ends them (and is reported as one) instead of being ignored.
    if (command == "inspect-tree" || command == "info" || command == "verify")
        writer.cancel = run_cancel_token(options);
    if (command == "inspect-tree") {
        if (n != 3 && n != 4)
            return usage_error();
        return run_and_close(command, call);
    }
    if (command == "pack-tree") {
        if (n != 5)
            return usage_error();
        if (!options.dlc.empty() && !options.latest)
            return fail_text("--dlc requires --latest");
        return run_and_close(command, call);
    }
    if (command == "info") {
        if (n != 2)
            return usage_error();
        return run_and_close(command, call);
    }
    if (command == "verify") {
        if (n != 2 && n != 4)
            return usage_error();
        return run_and_close(command, call);
    }
    if (command == "--help" || command == "help") {
        emit_line(OutputStream::Stdout, usage_text());
        emit_elapsed_line(call.start_seconds);
        return {};
    }
    return usage_error();
}

}  // namespace ordwick
