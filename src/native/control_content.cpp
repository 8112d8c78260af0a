// The Control NCA of a content meta: its RomFS header and root file table,
// control.nacp and the icon files, and the cumulative native-metadata budget.
#include <algorithm>
#include <cstring>

#include "base/checksum.h"
#include "base/utf8.h"
#include "native/nacp.h"
#include "native/nca_verify.h"
#include "native/package_content.h"

namespace ordwick {

// Takes eight units of budget for each metadata byte, before the caller reads or parses it. A
// window without a budget is not limited. A refusal for lack of budget leaves the remaining amount
// as it was and sets the mark that check_native_metadata tests.
ParseResult<void> charge_native_metadata(SourceWindow& window, uint64_t n) {
    if (!window.metadata_budget)
        return {};
    // From 2^61 on, n * 8 would wrap in 64 bits: 2^61 itself would cost 0 and pass as free.
    if (n >= (uint64_t{1} << 61)) {
        return std::unexpected(parse_resource_limit("native metadata accounting overflow"));
    }
    const uint64_t cost = n * 8;
    // Comparing before subtracting keeps the unsigned budget from wrapping. With 100 left, n = 12
    // costs 96 and leaves 4; a further n = 1 costs 8 and is refused.
    if (*window.metadata_budget < cost) {
        window.budget_exhausted = true;
        return std::unexpected(parse_resource_limit("cumulative native metadata budget exceeded"));
    }
    *window.metadata_budget -= cost;
    return {};
}

// Lets a caller that passed over an earlier failure still learn that the budget ran out; neither
// function here clears the mark.
ParseResult<void> check_native_metadata(const SourceWindow& window) {
    if (window.budget_exhausted) {
        return std::unexpected(parse_resource_limit("cumulative native metadata budget exceeded"));
    }
    return {};
}

namespace {

constexpr uint64_t kRomfsHeaderSize = 0x50;
constexpr uint64_t kRomfsFileEntrySize = 32;
constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJpegSignature[3] = {0xFF, 0xD8, 0xFF};

bool is_nacp_language(std::string_view text) {
    return std::any_of(nacp_languages.begin(), nacp_languages.end(),
                       [&](const NacpLanguage& language) { return language.name == text; });
}

// The icon language text X of a root file named "icon_" X ".dat".
std::optional<std::string_view> icon_language(std::string_view name) {
    constexpr std::string_view prefix = "icon_", suffix = ".dat";
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix))
        return std::nullopt;
    // For "icon_Japanese.dat" this is 17 - 5 - 4 = 8 characters, "Japanese". The bare name
    // "icon_.dat" gives an empty text, not nullopt.
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

// 1 PNG, 2 JPEG, 0 neither, from the first min(size, 8) bytes of an icon.
ParseResult<uint16_t> icon_format(SourceWindow& window, uint64_t offset, uint64_t size) {
    // Zero-filled so that an icon shorter than eight bytes cannot match the PNG signature, whose
    // last byte is not zero.
    uint8_t head[8] = {};
    OW_TRY(read_range_at(window, offset, MutableByteSpan(head, std::min<uint64_t>(size, 8))));
    if (std::memcmp(head, kPngSignature, 8) == 0)
        return uint16_t{1};
    if (size >= 3 && std::memcmp(head, kJpegSignature, 3) == 0)
        return uint16_t{2};
    return uint16_t{0};
}

}  // namespace

// Walks the file table once, noting where control.nacp lies and which icons are usable, and reads
// the NACP only after the walk. Of an icon only the first bytes are read; its absolute offset and
// size are kept. One malformed table entry fails the whole call.
ParseResult<ControlInfo> read_native_control(SourceWindow& window, const NcaHeader& header,
                                             const InventoryLimits& limits) {
    const std::optional<size_t> k = find_section_by_fs_type(header, kFsTypeRomFs);
    if (!k)
        return std::unexpected(parse_invalid("Control NCA has no RomFS section"));
    const RomfsLevel level = OW_TRY(locate_ivfc_romfs(header, *k));
    // Offsets in the RomFS header count from the start of the level, so base must be added before
    // anything is read through the window.
    const uint64_t base = section_offset(header, *k, level.offset);
    const uint64_t z = level.size;
    if (z < kRomfsHeaderSize)
        return std::unexpected(parse_truncated("RomFS header is truncated"));
    uint8_t romfs_header[kRomfsHeaderSize];
    OW_TRY(read_range_at(window, base, romfs_header));
    if (le_u64_at(romfs_header, 0x00) != kRomfsHeaderSize)
        return std::unexpected(parse_invalid("RomFS header size is not 0x50"));
    const uint64_t table_offset = le_u64_at(romfs_header, 0x38);
    const uint64_t table_size = le_u64_at(romfs_header, 0x40);
    const uint64_t data_offset = le_u64_at(romfs_header, 0x48);
    uint64_t table_end = 0;
    // The sum is tested for wrapping before it is compared with the level size. A table that ends
    // exactly at the level's end is accepted.
    if (__builtin_add_overflow(table_offset, table_size, &table_end) || table_end > z ||
        data_offset > z)
        return std::unexpected(parse_invalid("RomFS table exceeds its level"));

    // Charged before the read, so a huge declared table is refused without being loaded. The limit
    // passed to read_bounded_range is a separate one, for this table alone.
    OW_TRY(charge_native_metadata(window, table_size));
    uint64_t table_at = 0;
    if (__builtin_add_overflow(base, table_offset, &table_at))
        return std::unexpected(parse_invalid("RomFS table exceeds its level"));
    const Bytes table = OW_TRY(read_bounded_range(
        window, table_at, table_size, limits.max_native_metadata_bytes, "RomFS file table"));

    ControlInfo info;
    std::optional<std::pair<uint64_t, uint64_t>> nacp_file;  // absolute offset, size
    const uint64_t size = table.size();
    // The body advances q itself. A tail shorter than one 32-byte entry is ignored, and an empty
    // table ends in the missing control.nacp error below.
    for (uint64_t q = 0; q + kRomfsFileEntrySize <= size;) {
        const uint32_t parent = le_u32_at(table, q);
        const uint64_t d = le_u64_at(table, q + 8);
        const uint64_t n = le_u64_at(table, q + 16);
        const uint64_t name_length = le_u32_at(table, q + 28);
        const uint64_t name_start = q + kRomfsFileEntrySize;
        if (name_start + name_length > size)
            return std::unexpected(parse_invalid("RomFS file name exceeds its table"));
        const std::string_view name(reinterpret_cast<const char*>(table.data() + name_start),
                                    name_length);
        if (!is_valid_utf8(name))
            return std::unexpected(parse_invalid("RomFS file name is not UTF-8"));
        uint64_t data_start = 0, data_end = 0, absolute = 0;
        if (__builtin_add_overflow(data_offset, d, &data_start) ||
            __builtin_add_overflow(data_start, n, &data_end) || data_end > z ||
            __builtin_add_overflow(base, data_start, &absolute))
            return std::unexpected(parse_invalid("RomFS file data exceeds its level"));
        // Entries start at multiples of 4: from q = 0, a 12-byte name ends at 44 and the next
        // entry is at 44, while a 13-byte name ends at 45 and moves it to 48. This must come
        // before the continue statements, or the loop would stay on one entry.
        q = (name_start + name_length + 3) & ~uint64_t{3};
        // Only files directly in the root (parent 0) count, but the name and range checks above
        // have already been applied to entries of other directories too.
        if (parent != 0)
            continue;
        if (name == "control.nacp") {
            if (nacp_file)
                return std::unexpected(parse_invalid("duplicate control.nacp"));
            nacp_file.emplace(absolute, n);
            continue;
        }
        const std::optional<std::string_view> language = icon_language(name);
        if (!language)
            continue;
        // Recorded before the language and format tests, so icon_files also lists icons that never
        // reach info.icons.
        info.icon_files.emplace_back(std::string(*language), n);
        if (!is_nacp_language(*language))
            continue;
        if (std::any_of(info.icons.begin(), info.icons.end(),
                        [&](const NativeIcon& icon) { return icon.language == *language; }))
            return std::unexpected(parse_invalid("duplicate native icon language"));
        // The limit applies to the whole declared size, although icon_format reads at most eight
        // bytes of it.
        if (n > limits.max_native_metadata_bytes)
            return std::unexpected(parse_resource_limit("native icon exceeds metadata limit"));
        const uint16_t format = OW_TRY(icon_format(window, absolute, n));
        if (format != 0)
            info.icons.push_back(NativeIcon{std::string(*language), absolute, n, format});
    }

    if (!nacp_file)
        return std::unexpected(parse_invalid("Control RomFS has no control.nacp"));
    // An exact match is required, so the fixed-size read below covers the whole file.
    if (nacp_file->second != kNacpSize) {
        return std::unexpected(parse_invalid(
            "control.nacp is " + std::to_string(nacp_file->second) + " bytes, expected 0x4000"));
    }
    OW_TRY(charge_native_metadata(window, kNacpSize));
    info.nacp =
        OW_TRY(read_bounded_range(window, nacp_file->first, kNacpSize, kNacpSize, "control.nacp"));
    NacpInfo nacp = read_nacp(info.nacp);
    info.titles = std::move(nacp.titles);
    info.warnings = std::move(nacp.warnings);
    info.display_version = std::move(nacp.display_version);
    // Sorted by language text, then size, so the list does not depend on table order; info.icons
    // stays in table order.
    std::sort(info.icon_files.begin(), info.icon_files.end());
    info.nacp_sha256 = sha256(info.nacp);
    return info;
}

}  // namespace ordwick
