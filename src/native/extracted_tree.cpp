// What an extracted ExeFS/RomFS tree shows about its executable: the ExeFS
// files, their NSO module IDs and the Program ID and name of main.npdm.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utf8.h"
#include "native/package_tree.h"
#include "native/source_window.h"
#include "platform/followed_info.h"
#include "platform/fs.h"

namespace ordwick {

namespace {

constexpr uint64_t kNpdmLimit = 0x100000;

// A path whose information cannot be obtained counts as no directory, so a missing exefs or romfs
// is not an error.
bool is_directory_following(const std::string& path) {
    auto info = followed_path_info(path);
    return info && info->is_directory;
}

// (name, module ID) when the file begins with an NSO header.
std::optional<Digest> nso_module_id(const std::string& path) {
    // A file that cannot be opened, is shorter than 0x60 bytes or has another magic gives nullopt,
    // not an error; gather_tree_facts still lists it among the ExeFS files.
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return std::nullopt;
    uint8_t head[0x60];
    if (!file->read_exact_at(head, 0) || std::memcmp(head, "NSO0", 4) != 0)
        return std::nullopt;
    Digest id{};
    std::memcpy(id.data(), head + 0x40, id.size());
    return id;
}

// The whole of main.npdm, refusing files above 1 MiB also when one grows
// while it is read.
ParseResult<Bytes> read_npdm_file(const std::string& path) {
    auto info = followed_path_info(path);
    if (!info)
        return std::unexpected(parse_io_error(info.error()));
    // Only a regular file is opened: a pipe or device could block or never end.
    if (!info->is_regular)
        return std::unexpected(
            parse_io_error(IoError::from_os(info->is_directory ? EISDIR : EINVAL)));
    if (info->size > kNpdmLimit)
        return std::unexpected(parse_resource_limit("main.npdm exceeds 1 MiB"));
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        return std::unexpected(parse_io_error(file.error()));
    // The extra byte lets an unchanged file end without growing the buffer: 1000 bytes get a
    // buffer of 1001, which is still not full when the next read returns 0.
    Bytes bytes(static_cast<size_t>(info->size) + 1);
    size_t filled = 0;
    while (filled < bytes.size()) {
        auto got = file->read(std::span<uint8_t>(bytes).subspan(filled));
        if (!got)
            return std::unexpected(parse_io_error(got.error()));
        if (*got == 0)
            break;
        filled += *got;
        // A full buffer means the file is longer than first reported. It doubles, 1001 to 2002,
        // but never beyond the limit plus one byte, which is enough to prove the file too large
        // and end the loop.
        if (filled == bytes.size() && filled <= kNpdmLimit)
            bytes.resize(std::min<uint64_t>(bytes.size() * 2, kNpdmLimit + 1));
    }
    if (filled > kNpdmLimit)
        return std::unexpected(parse_resource_limit("main.npdm exceeds 1 MiB"));
    bytes.resize(filled);
    return bytes;
}

ParseResult<ExtractedNpdmFacts> npdm_facts(ByteSpan npdm) {
    if (npdm.size() < 128 || std::memcmp(npdm.data(), "META", 4) != 0)
        return std::unexpected(parse_invalid("exefs/main.npdm lacks the META magic"));
    // Both 32-bit values are widened to 64 bits, so their sum below cannot wrap.
    const uint64_t aci_offset = le_u32_at(npdm, 0x70);
    const uint64_t aci_size = le_u32_at(npdm, 0x74);
    // The minimum of 32 bytes covers the magic and the eight-byte program ID at 0x10, so both
    // later reads stay inside the buffer.
    if (aci_size < 32 || aci_offset + aci_size > npdm.size())
        return std::unexpected(parse_invalid("NPDM ACI0 range is invalid"));
    if (std::memcmp(npdm.data() + aci_offset, "ACI0", 4) != 0)
        return std::unexpected(parse_invalid("NPDM ACI0 magic is missing"));
    ExtractedNpdmFacts facts;
    facts.program_id = le_u64_at(npdm, aci_offset + 0x10);
    facts.flags = npdm[0x0C];
    const char* name = reinterpret_cast<const char*>(npdm.data() + 0x20);
    // The name ends at the first zero byte or after 16 bytes, so a field filled completely needs
    // no terminator. A name that is not UTF-8 is left out without failing the call.
    std::string_view text(name, strnlen(name, 16));
    if (is_valid_utf8(text))
        facts.name = std::string(text);
    return facts;
}

}  // namespace

bool has_exefs_or_romfs(const std::string& directory) {
    return is_directory_following(join_path(directory, "exefs")) ||
           is_directory_following(join_path(directory, "romfs"));
}

// Absent parts simply leave their facts unset, while a listing error, a non-UTF-8 file name or a
// malformed main.npdm fails the whole call.
ParseResult<ExtractedTreeFacts> gather_tree_facts(const std::string& directory) {
    ExtractedTreeFacts facts;
    facts.has_romfs = is_directory_following(join_path(directory, "romfs"));
    const std::string exefs = join_path(directory, "exefs");
    if (is_directory_following(exefs)) {
        auto names = list_directory(exefs);
        if (!names)
            return std::unexpected(parse_io_error(names.error()));
        for (const std::string& name : *names) {
            const std::string path = join_path(exefs, name);
            auto info = path_info(path);
            if (!info)
                return std::unexpected(parse_io_error(info.error()));
            // Only regular files are read: opening a pipe or device could block.
            if (info->is_directory || info->is_reparse_point || !info->is_regular)
                continue;
            // Tested after the filter above, so an entry that is skipped anyway cannot fail the
            // call by its name.
            if (!is_valid_utf8(name))
                return std::unexpected(parse_invalid("non-UTF8 ExeFS filename"));
            facts.exefs_files.push_back(name);
            if (auto id = nso_module_id(path))
                facts.nso_modules.emplace_back(name, *id);
        }
        // Both lists are sorted by name, so the result does not depend on the order in which the
        // directory was listed.
        std::sort(facts.exefs_files.begin(), facts.exefs_files.end());
        std::sort(facts.nso_modules.begin(), facts.nso_modules.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [name, id] : facts.nso_modules) {
            if (name == "main") {
                facts.has_main = true;
                facts.main_module_id = id;
            }
        }
    }
    const std::string npdm_path = join_path(exefs, "main.npdm");
    // A tree without main.npdm is still a valid result, returned with the facts gathered so far.
    if (!path_exists(npdm_path))
        return facts;
    const Bytes npdm = OW_TRY(read_npdm_file(npdm_path));
    facts.npdm = OW_TRY(npdm_facts(npdm));
    return facts;
}

}  // namespace ordwick
