// Executable view validation: NPDM to Program ID evidence, every NSO module
// decoded within the tree's work budget, the main module to Build ID evidence.
#include "import/executable_view.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/record_text.h"
#include "import/declared_tree.h"
#include "import/executable_modules.h"
#include "import/npdm_validate.h"
#include "import/nso_decode.h"
#include "import/verified_source.h"

namespace ordwick {

namespace {

// Checks the ExeFS files of a declared tree and turns what they prove into evidence in the tree's
// scope. The DeclaredTree overload gathers the files and lends the tree's own fields by reference
// to the view overload, which handles the descriptor first, then the other files in order, then
// the Build ID of "exefs/main". A declared ID that differs from the native one is an error.
// Modules share one work budget, and a decoded module is read a second time through its verified
// reader.
constexpr std::string_view kExeFsPrefix = "exefs/";
constexpr size_t kRereadBytes = 8 * 1024;

const ExeFsFile* find_file(const ExecutableView& view, std::string_view tree_path) {
    for (const ExeFsFile& file : view.exefs_files) {
        if (file.tree_path == tree_path)
            return &file;
    }
    return nullptr;
}

Status validate_npdm_evidence(ExecutableView& view, const ExeFsFile& npdm) {
    // The listed size is refused before the file is opened; read_npdm_bytes applies the same bound
    // again to the bytes that really arrive.
    if (npdm.size > kMaxNpdmBytes)
        return std::unexpected(resource_limit_error("NPDM exceeds 1 MiB"));
    std::unique_ptr<ByteSource> reader = OW_TRY(view.sources.open_verified_source_reader(npdm));
    Bytes bytes = OW_TRY(read_npdm_bytes(*reader, npdm.size));
    NpdmFacts facts = OW_TRY(validate_npdm(bytes, view.declaration.npdm_profile));
    const std::optional<uint64_t>& declared = view.declaration.program_id;
    // Without a declared ID the native one stands alone. The scope is written only after this
    // check, so a conflict records no evidence.
    if (declared && *declared != facts.program_id) {
        std::string message = "Program ID conflict: declared ";
        write_record_text(message, declared);
        message += ", native " + hex_u64(facts.program_id);
        return std::unexpected(invalid_input_error(std::move(message)));
    }
    view.scope.program_id = {facts.program_id, EvidenceOrigin::NativeStructure{
                                                   variant_name(facts.profile), npdm.source_path}};
    return {};
}

// Reads the whole file through its verified reader, so that a change since the
// inventory fails here.
Status reread_verified(ExecutableView& view, const ExeFsFile& file) {
    std::unique_ptr<ByteSource> reader = OW_TRY(view.sources.open_verified_source_reader(file));
    std::array<uint8_t, kRereadBytes> piece{};
    while (true) {
        auto got = reader->read(piece);
        if (!got)
            return std::unexpected(io_error(got.error()));
        // The bytes are discarded; success needs the read that returns 0, because the final read
        // completes the verified reader's proof.
        if (*got == 0)
            return {};
    }
}

Status validate_module(ExecutableView& view, const ExeFsFile& file, const ImportLimits& limits) {
    // The caller passes only paths that start with "exefs/", so the prefix can be cut unchecked:
    // "exefs/subsdk0" gives "subsdk0".
    const std::string_view name = std::string_view(file.tree_path).substr(kExeFsPrefix.size());
    File handle = OW_TRY(view.sources.open_source_extent(file));
    std::array<uint8_t, 4> leading{};
    size_t filled = 0;
    while (filled < leading.size()) {
        auto got = handle.read(MutableByteSpan(leading.data() + filled, leading.size() - filled));
        if (!got)
            return std::unexpected(io_error(got.error()));
        if (*got == 0)
            break;
        filled += *got;
    }
    const ByteSpan first(leading.data(), filled);
    // This comes before the module test, so even a file named "subsdk0" is refused when it starts
    // with META. The tree's own main.npdm never arrives here.
    if ((filled == 4 && std::memcmp(leading.data(), "META", 4) == 0) || name.ends_with(".npdm")) {
        return std::unexpected(unsupported_import_profile(
            "additional NPDM/Program associations require separate views"));
    }
    if (!has_nso_magic(first) && !is_executable_module_name(name))
        return {};  // another file of the ExeFS, left alone

    // With a limit of 100 bytes and 60 already decoded, this module may use 40.
    NsoFacts facts = OW_TRY(decode_nso(
        handle, file.size, with_remaining_work(limits, view.executable_work), view.cancel));
    view.executable_work += facts.decoded_bytes;
    view.modules[file.tree_path] = facts;
    // The decoder read through the plain extent handle; this second pass ties the file to the
    // bytes the inventory saw.
    OW_TRY(reread_verified(view, file));
    return {};
}

Status take_build_id_evidence(ExecutableView& view, const NsoFacts& main, const ExeFsFile& file) {
    const std::optional<Digest>& declared = view.declaration.build_id;
    // A declared ID also conflicts with an all-zero native one, which is absent here and reported
    // as "unknown".
    if (declared && declared != main.build_id) {
        std::string message = "Build ID conflict: declared " + hex_lower(*declared) + ", native " +
                              (main.build_id ? hex_lower(*main.build_id) : "unknown");
        return std::unexpected(invalid_input_error(std::move(message)));
    }
    if (main.build_id) {
        view.scope.build_id = {
            main.build_id, EvidenceOrigin::NativeStructure{"nso0-v0-raw-lz4-v1", file.source_path}};
    } else {
        view.scope.build_id = {std::nullopt, EvidenceOrigin::Unknown{}};
    }
    return {};
}

// The source readers of a declared tree's files, found by tree path.
class DeclaredTreeSources final : public ExeFsSources {
  public:
    explicit DeclaredTreeSources(const DeclaredTree& tree) : tree_(tree) {}
    Result<File> open_source_extent(const ExeFsFile& file) override {
        // The ordwick:: qualifier reaches the free function, since the bare name would find this
        // member. The at() lookup throws for an unknown path, but the paths come from the same
        // map.
        return ordwick::open_source_extent(tree_.files.at(file.tree_path));
    }
    Result<std::unique_ptr<ByteSource>> open_verified_source_reader(
        const ExeFsFile& file) override {
        VerifiedSourceReader reader = OW_TRY(
            ordwick::open_verified_source_reader(tree_.files.at(file.tree_path), tree_.cancel));
        return std::unique_ptr<ByteSource>(new VerifiedSourceReader(std::move(reader)));
    }

  private:
    const DeclaredTree& tree_;
};

}  // namespace

Status validate_executable_view(ExecutableView& view, const ImportLimits& limits) {
    const SnapshotDeclaration& declaration = view.declaration;
    // A DLC tree ends here either way, with its modules and work count left untouched.
    if (declaration.snapshot_type == SnapshotType::Dlc) {
        if (view.has_exefs_directory)
            return std::unexpected(
                unsupported_import_profile("executable extracted DLC associations"));
        return {};
    }
    view.modules.clear();
    view.executable_work = 0;

    if (const ExeFsFile* npdm = find_file(view, "exefs/main.npdm")) {
        OW_TRY(validate_npdm_evidence(view, *npdm));
    } else if (declaration.complete) {
        // Only a complete tree is held to this: it must declare the Absent profile and already
        // carry a Program ID in its scope. An incomplete tree may lack the descriptor.
        if (declaration.npdm_profile != NpdmProfile::Absent)
            return std::unexpected(invalid_input_error("declared NPDM profile requires main.npdm"));
        if (!view.scope.program_id.value)
            return std::unexpected(invalid_input_error("executable tree lacks a Program ID"));
    }

    for (const ExeFsFile& file : view.exefs_files) {
        if (!file.tree_path.starts_with(kExeFsPrefix) || file.tree_path == "exefs/main.npdm")
            continue;
        OW_TRY(validate_module(view, file, limits));
    }

    auto main = view.modules.find("exefs/main");
    if (main == view.modules.end()) {
        if (declaration.complete)
            return std::unexpected(
                invalid_input_error("complete executable view lacks a validated main NSO"));
        return {};
    }
    // The dereference holds because every key in modules was taken from a listed file's tree path.
    return take_build_id_evidence(view, main->second, *find_file(view, "exefs/main"));
}

Status validate_executable_view(DeclaredTree& tree, const ImportLimits& limits) {
    std::vector<ExeFsFile> exefs_files;
    // Paths are sorted, so those with the prefix form one run: "exefs.bin" sorts before it and
    // "exefsx" after it.
    for (auto it = tree.files.lower_bound(std::string(kExeFsPrefix));
         it != tree.files.end() && it->first.starts_with(kExeFsPrefix); ++it) {
        exefs_files.push_back({it->first, it->second.source_path, it->second.size});
    }
    DeclaredTreeSources sources(tree);
    // The values follow the order of ExecutableView's members. The two locals are held by
    // reference and must live until the call below returns.
    ExecutableView view{tree.declaration, tree.directories.contains("exefs"),
                        exefs_files,      sources,
                        tree.cancel,      tree.scope,
                        tree.modules,     tree.executable_work};
    return validate_executable_view(view, limits);
}

}  // namespace ordwick
