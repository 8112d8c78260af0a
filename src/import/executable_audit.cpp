// The executable tree audit: list "exefs", decode its modules within one shared
// work budget, validate its Program descriptor.
#include "import/executable_audit.h"

#include <algorithm>
#include <array>

#include "base/virtual_source.h"
#include "import/executable_modules.h"
#include "import/npdm_validate.h"
#include "import/nso_decode.h"
#include "import/pinned_tree_reader.h"

namespace ordwick {

namespace {

// Goes once through the sorted names of the "exefs" directory and stops at the first error. The
// file named main.npdm is validated against the requested profile, a file recognised as an NSO
// module is decoded, and other files are passed over. Decoded bytes add up across modules, so each
// decode gets only the budget its predecessors left. The overload that takes a folder path pins
// that folder and hands a reader to the overload that does the work.
Result<FileInfo> file_info(const File& file) {
    auto info = file.info();
    if (!info)
        return std::unexpected(io_error(info.error()));
    return *info;
}

}  // namespace

Result<ExecutableAudit> audit_executable_tree(PinnedTreeReader& tree, NpdmProfile profile,
                                              const ImportLimits& limits,
                                              const CancelToken& cancel) {
    OW_TRY(validate_import_limits(limits));
    OW_TRY(check_import_cancelled(cancel));
    // The smaller bound wins: an inventory budget of 1 MiB allows 1048576 / 512 = 2048 names, even
    // when max_nodes is higher.
    const uint64_t entry_limit = std::min(limits.max_nodes, limits.inventory_bytes / 512);
    std::vector<std::string> names = OW_TRY(tree.list_source_names("exefs", entry_limit));
    std::sort(names.begin(), names.end());

    ExecutableAudit audit;
    uint64_t accepted_work = 0;
    for (const std::string& name : names) {
        OW_TRY(validate_portable_path(name, limits));
        OW_TRY(check_import_cancelled(cancel));
        File file = OW_TRY(tree.open_pinned_relative("exefs/" + name));
        const FileInfo first = OW_TRY(file_info(file));
        const FileInfo second = OW_TRY(file_info(file));
        // A directory or reparse point in either reading ends the whole audit instead of being
        // skipped.
        if (first.is_directory || first.is_reparse_point || second.is_directory ||
            second.is_reparse_point) {
            return std::unexpected(
                unsupported_import_profile("nested/special ExeFS in executable audit"));
        }
        const uint64_t length = first.size;

        if (name == "main.npdm") {
            if (length > kMaxNpdmBytes)
                return std::unexpected(resource_limit_error("NPDM exceeds 1 MiB"));
            SourceReader source(std::move(file));
            Bytes bytes = OW_TRY(read_npdm_bytes(source, length));
            audit.npdm = OW_TRY(validate_npdm(bytes, profile));
            continue;
        }

        std::array<uint8_t, 4> leading{};
        auto got = file.read(leading);
        if (!got)
            return std::unexpected(io_error(got.error()));
        // A file shorter than four bytes fails the magic test, so its name alone decides: an empty
        // "main" still goes to the decoder, while an unrecognised small file is skipped.
        if (!has_nso_magic(ByteSpan(leading.data(), *got)) && !is_executable_module_name(name))
            continue;
        auto facts = decode_nso(file, length, with_remaining_work(limits, accepted_work), cancel);
        if (!facts) {
            // The decoder's error kind is kept and the message gains the path of the file that
            // failed.
            return std::unexpected(
                WriterError{facts.error().kind, "exefs/" + name + ": " + facts.error().message});
        }
        accepted_work += facts->decoded_bytes;
        audit.modules.emplace(name, *facts);
    }
    // With Absent a missing descriptor is accepted, but one that is present was still validated
    // above.
    if (profile != NpdmProfile::Absent && !audit.npdm)
        return std::unexpected(invalid_input_error("audit profile requires missing NPDM"));
    return audit;
}

Result<ExecutableAudit> audit_executable_tree(const std::string& tree_folder, NpdmProfile profile,
                                              const ImportLimits& limits,
                                              const CancelToken& cancel) {
    OW_TRY(validate_import_limits(limits));
    OW_TRY(check_import_cancelled(cancel));
    PinnedRoot root = OW_TRY(pin_source_root(tree_folder));
    PinnedRootTreeReader reader(std::make_shared<const PinnedRoot>(std::move(root)));
    return audit_executable_tree(reader, profile, limits, cancel);
}

}  // namespace ordwick
