// The usage text, the option loop and the cross-option rules.
#include "cli/command_line.h"

#include <array>
#include <cstdio>
#include <limits>
#include <string_view>

#include "cli/run_context.h"
#include "platform/process.h"

namespace ordwick {

namespace {

// clang-format off
constexpr const char kUsageText[] =
    "tessel inspect-tree TREE 2048|3072|none\n"
    "tessel inspect-tree PACKAGE MANIFEST KEY\n"
    "tessel pack-tree PACKAGE OUTPUT.tq [--platform switch1|switch2] [--tree-root RELATIVE_ROOT]... [--ignore-restore]\n"
    "tessel pack-tree PACKAGE MANIFEST OUTPUT.tq RECEIPT [--latest] [--dlc KEY]\n"
    "tessel pack-qel INPUT.qel OUTPUT.tq --platform switch1|switch2 [--skip-dlc]\n"
    "tessel check-qel INPUT.qel ARCHIVE.tq [--skip-dlc] (every QEL file is in the TQ: paths, NACP, and bytes read back and hashed)\n"
    "tessel pack SOURCE... OUTPUT.tq [--no-recipe [--omit-firmware]] (decrypted DNSP/DXCI; keeps exact rebuild recipes by default)\n"
    "tessel recipe ARCHIVE.tq SOURCE|RECIPE.tqrecipe... (keep rebuild recipes inside the TQ)\n"
    "tessel rebuild ARCHIVE.tq FOLDER [RECIPE_ID...] (rebuild the original files into FOLDER)\n"
    "tessel check-recipe ARCHIVE.tq (replay every recipe kept in the TQ)\n"
    "tessel scan SOURCE|FOLDER... (decrypted packages; @SOURCE, @CONTENT and @ISSUE lines)\n"
    "tessel contents ARCHIVE.tq (@APP, @SNAPSHOT, @STORAGE, @RESOURCE, @RECIPE, @RECLAIMABLE and @ALLOCATED lines)\n"
    "tessel restore EXTRACTED_FOLDER NEW_ARCHIVE.tq (uses .tqrestore.zst; pack-tree detects it automatically)\n"
    "tessel extract-exefs ARCHIVE.tq SNAPSHOT_IDENTITY NEW_FOLDER\n"
    "tessel extract-ncas ARCHIVE.tq NEW_FOLDER (raw native NCA files, no package reconstruction)\n"
    "tessel extract ARCHIVE.tq NEW_FOLDER [--no-restore] [--require-restore] [--frontend] (every snapshot as a dump: base, updates/<version>, dlc/<title>/<version>)\n"
    "tessel add ARCHIVE.tq SOURCE... [--no-recipe [--omit-firmware]] (add updates and DLC in place, with rebuild recipes by default)\n"
    "tessel add-tree ARCHIVE.tq PACKAGE [--platform switch1|switch2] [--update-version N] (add extracted trees in place: updates/<version>/ and dlc/ folders, or with --update-version one update folder holding exefs/ and romfs/)\n"
    "tessel remove ARCHIVE.tq SNAPSHOT_IDENTITY... (remove in place)\n"
    "tessel compact ARCHIVE.tq [--no-compress] (rewrite as RAW to remove existing game-data compression)\n"
    "tessel set-metadata ARCHIVE.tq APPLICATION_ID [title=TEXT] [publisher=TEXT] [icon=FILE.jpg|png] (in place; replaces the localized titles and icons)\n"
    "--frontend (pack, pack-qel, pack-tree, add, add-tree, remove, compact, rebuild, extract, extract-ncas, extract-exefs, restore): @TOTAL and @PROGRESS lines (add the @TOTAL values); closing stdin cancels and leaves no partial file\n"
    "--omit-firmware (native pack/add, requires --no-recipe): skip newly imported DXCI firmware; existing archive resources are preserved\n"
    "--no-trail (pack-qel, automatic pack-tree, add-tree): write only the archive, without the .tqimport, .assumptions.txt and .tqreceipt review files\n"
    "tessel info ARCHIVE.tq\n"
    "tessel verify ARCHIVE.tq [PACKAGE RECEIPT]\n"
    "Display fallbacks (conversion): --fallback-title TITLE --fallback-icon JPEG_OR_PNG (missing fields only)\n"
    "Budget options (any command): --memory-mib N --temp-mib N --max-nodes N --inventory-mib N --no-compress (store new data blocks as RAW; overrides --level) --min-gain-bp N (keep Zstd only if it saves N/100 %) --compressed-chunk-kib 0|64|128|256 (chunk for files that compress, 64 by default, 0 = off) --workers N (0 = automatic, the default) --level 1-13 (Zstd level, 3 by default) --paranoid (re-read and compare all source bytes)\n"
    "Without explicit budgets, pack-tree and source verify size the inventory from the tree."
    ;
// clang-format on

bool* flag_field(RunOptions& o, std::string_view name) {
    // The result points into the caller's options, so the option loop sets the flag through it
    // without knowing which name matched. Names must match in full: "--latest=1" is not a flag
    // here and falls through to the null return.
    if (name == "--latest")
        return &o.latest;
    if (name == "--paranoid")
        return &o.paranoid;
    if (name == "--no-compress")
        return &o.no_compress;
    if (name == "--frontend")
        return &o.frontend;
    if (name == "--omit-firmware")
        return &o.omit_firmware;
    if (name == "--require-restore")
        return &o.require_restore;
    if (name == "--ignore-restore")
        return &o.ignore_restore;
    if (name == "--no-restore")
        return &o.no_restore;
    if (name == "--no-trail")
        return &o.no_trail;
    if (name == "--skip-dlc")
        return &o.skip_dlc;
    // Null is not an error yet: parse_command_line goes on to try the recipe pair and then the
    // valued options.
    return nullptr;
}

// T is deduced from the field, so the bound handed to the parser is the largest value that very
// field can hold; for a 32-bit unsigned field that is 4294967295. A parse failure returns before
// the assignment and leaves the field as it was.
template <typename T>
RunStatus set_unsigned(std::optional<T>& field, const std::string& value) {
    field = static_cast<T>(OW_TRY(parse_unsigned_decimal(value, std::numeric_limits<T>::max())));
    return {};
}

// Applies one valued option; false when the name is not a valued option.
RunResult<bool> apply_valued_option(RunOptions& o, std::string_view name,
                                    const std::string& value) {
    // Three outcomes reach the option loop: true for an applied value, false for an unknown name,
    // and an error when a known option has a value that does not parse. For the options that are
    // assigned, a repeat replaces the earlier value.
    if (name == "--fallback-title") {
        o.fallback_title = value;
    } else if (name == "--fallback-icon") {
        o.fallback_icon = value;
    } else if (name == "--dlc") {
        // Keys are gathered, not replaced, so "--dlc A --dlc B" keeps both. Whether "--latest"
        // came along is checked later, in run_command.
        o.dlc.insert(value);
    } else if (name == "--platform") {
        o.platform = value;
    } else if (name == "--memory-mib") {
        o.memory_mib = OW_TRY(parse_mib_option(value));
    } else if (name == "--temp-mib") {
        o.temp_mib = OW_TRY(parse_mib_option(value));
    } else if (name == "--inventory-mib") {
        o.inventory_mib = OW_TRY(parse_mib_option(value));
    } else if (name == "--max-nodes") {
        OW_TRY(set_unsigned(o.max_nodes, value));
    } else if (name == "--min-gain-bp") {
        OW_TRY(set_unsigned(o.min_gain_bp, value));
    } else if (name == "--compressed-chunk-kib") {
        OW_TRY(set_unsigned(o.compressed_chunk_kib, value));
    } else if (name == "--workers") {
        OW_TRY(set_unsigned(o.workers, value));
    } else if (name == "--level") {
        // Only the 32-bit range is enforced here, which is what makes the cast lossless; the 1-13
        // of the usage text is not applied at this step.
        o.level = static_cast<int32_t>(OW_TRY(parse_signed_decimal(value, INT32_MIN, INT32_MAX)));
    } else if (name == "--update-version") {
        OW_TRY(set_unsigned(o.update_version, value));
    } else if (name == "--tree-root") {
        // Gathered like "--dlc", so that several roots can be named in one run.
        o.tree_root.insert(value);
    } else {
        // False, not a failure, so that the caller answers an unknown name with the whole usage
        // text.
        return false;
    }
    return true;
}

}  // namespace

const std::string& usage_text() {
    // Built on the first call and deliberately left undeleted: the returned reference stays valid
    // even for code that runs while static objects are being destroyed.
    static const std::string* text = new std::string(kUsageText);
    return *text;
}

std::unexpected<RunError> usage_error() {
    return fail_text(usage_text());
}

RunResult<CommandLine> parse_command_line(const std::vector<std::string>& arguments) {
    CommandLine line;
    RunOptions& o = line.options;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A single dash does not make an option, so "-V" and "-" are positional. "--help" is kept
        // positional because run_command compares it with the command word.
        if (!argument.starts_with("--") || argument == "--help") {
            line.positional.push_back(argument);
            continue;
        }
        // Flags are tried before the valued options because they take no argument; otherwise the
        // word after a flag would be swallowed as its value.
        if (bool* flag = flag_field(o, argument)) {
            *flag = true;
            continue;
        }
        if (argument == "--recipe" || argument == "--no-recipe") {
            // The last of the two wins, so "--recipe --no-recipe" ends as Off. With neither given
            // the choice stays Unset, which run_command relies on to refuse both options for
            // commands that have no recipes.
            o.recipe = argument == "--recipe" ? RecipeChoice::On : RecipeChoice::Off;
            continue;
        }
        // A valued option takes the next argument, whatever it looks like; the
        // name is looked at only once the value is there.
        if (i + 1 >= arguments.size())
            return fail_text("missing option value");
        // The increment steps over the value so that the loop does not see it again. With
        // "pack-tree --platform --latest", i moves from 1 to 2, "--latest" becomes the platform
        // text, and the latest flag stays unset.
        const std::string& value = arguments[++i];
        // A value that does not parse leaves through OW_TRY with its own message; only an unknown
        // name gets the usage text.
        if (!OW_TRY(apply_valued_option(o, argument, value)))
            return usage_error();
    }
    return line;
}

// Runs before any command does, so a refused combination has touched no file. The first broken
// rule decides the message, so reordering the checks changes what a user sees when several are
// broken.
RunStatus check_option_rules(const CommandLine& line) {
    const RunOptions& o = line.options;
    // The view borrows from the command line, which outlives this call. Without a command it is
    // empty and equals none of the words below, so the command-bound options are refused then too.
    std::string_view command = line.positional.empty() ? std::string_view() : line.positional[0];
    bool has_command = !line.positional.empty();
    if (o.require_restore && (command != "extract" || o.no_restore)) {
        return fail_text(
            "--require-restore applies to extract and cannot be combined with --no-restore");
    }
    if (o.ignore_restore && command != "pack-tree")
        return fail_text("--ignore-restore applies to pack-tree only");
    if (o.no_restore && command != "extract")
        return fail_text("--no-restore applies to extract only");
    // The count includes the command word: "pack-tree PACKAGE OUTPUT" makes 3. The manifest form
    // has 5 and is refused, since its manifest is already written.
    if (!o.tree_root.empty() && (line.positional.size() != 3 || command != "pack-tree")) {
        return fail_text("--tree-root applies to automatic pack-tree only");
    }
    if (o.omit_firmware) {
        if (!has_command || (command != "pack" && command != "add")) {
            return fail_text("--omit-firmware applies to native pack/add only");
        }
        // Unset is refused as well as On: the user has to write "--no-recipe" out, because recipes
        // are kept by default.
        if (o.recipe != RecipeChoice::Off) {
            return fail_text(
                "--omit-firmware requires --no-recipe to skip exact source reconstruction");
        }
    }
    return {};
}

void emit_elapsed_line(double start_seconds) {
    std::array<char, 64> text;
    // The output is bounded by the array: "elapsed_s=", the point, six decimals and the terminator
    // take 18 of the 64 bytes, leaving 46 for the whole seconds.
    std::snprintf(text.data(), text.size(), "elapsed_s=%.6f", monotonic_seconds() - start_seconds);
    emit_line(OutputStream::Stdout, text.data());
}

}  // namespace ordwick
