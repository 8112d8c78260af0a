// The extension pass of the Catalog decoder: descriptor rules, payload
// placement and the decoding of every known payload type.
#include "reader/catalog_extensions.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <tuple>

#include "archive/layout.h"
#include "archive/rebuild_recipe.h"
#include "reader/archive_source.h"
#include "reader/catalog_decoder.h"

namespace ordwick {

namespace {

constexpr uint16_t kIconTypes[] = {kMediaPngIcon, kMediaJpegIcon};
constexpr uint16_t kNpdmTypes[] = {kMediaNpdm};
constexpr uint16_t kNacpTypes[] = {kMediaNacp};
constexpr uint16_t kOpaqueTypes[] = {kMediaOpaqueSource};
constexpr uint32_t kMaxNativeRecords = 65536;
constexpr uint32_t kMaxRebuildRecipes = 4096;
// Each count limit is checked before the count sizes a `reserve` or drives a loop, so a payload
// cannot ask for more rows than this.
constexpr uint32_t kMaxSourceResources = 4096;

std::unexpected<WriterError> corrupt(std::string message) {
    return fail(WriterErrorKind::Integrity, std::move(message));
}

// Lower case only: an upper-case letter or an underscore makes a tag invalid, which leaves one
// spelling per tag for the sort checks.
bool is_tag_byte(uint8_t b) {
    return (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-';
}

// The 16-byte header "MAGI", u16 version 1, u16 header size, ..., shared by
// the fixed-header payloads; `reserved_at` names the u32 that must be zero.
bool has_header(ByteSpan payload, const char* magic, uint64_t minimum, uint16_t header_size,
                uint64_t reserved_at) {
    // The size test comes first because the loads after it read without bounds checks. Callers
    // must pass a `minimum` of at least 8 and at least `reserved_at` + 4; decode_metadata_history,
    // for instance, passes 24 with its reserved word at 20.
    return payload.size() >= minimum && std::memcmp(payload.data(), magic, 4) == 0 &&
           load_u16le(payload.data() + 4) == 1 && load_u16le(payload.data() + 6) == header_size &&
           load_u32le(payload.data() + reserved_at) == 0;
}

// One parsed descriptor. `payload` is a view into the Catalog bytes, filled in only after the
// placement checks pass, so a decoder that keeps the data has to copy it.
struct Descriptor {
    uint32_t type_id = 0;
    uint32_t required = 0;
    uint16_t scope = 0;
    uint32_t owner = kNoIndex;
    ByteSpan payload;
};

// What every payload decoder works with.
struct ExtensionPass {
    ByteSpan catalog;
    const CatalogExtensionTable& table;
    const MediaTypes& media;
    // Indexed by application, holding a snapshot index or kNoIndex. Decoders subscript it with a
    // descriptor's owner, which is checked only against `decoded.applications`, so it needs an
    // entry for every application.
    std::span<const uint32_t> metadata_sources;
    DecodedCatalog& decoded;
    WriterMemory& memory;

    // Resolves the string reference stored in `record` as a u32 offset at `at` and a u32 length at
    // `at` + 4. The caller must make sure those 8 bytes exist. An absent string gives nullopt and
    // costs nothing; a present one is charged by its length.
    Result<std::optional<std::string>> text(ByteSpan record, size_t at,
                                            std::string_view label) const {
        std::optional<std::string> value = OW_TRY(read_catalog_string(
            catalog, table.pool_offset, table.pool_size, load_u32le(record.data() + at),
            load_u32le(record.data() + at + 4), label));
        if (value)
            OW_TRY(charge_writer_memory(memory, value->size(), "decoded source Catalog rows"));
        return value;
    }
};

// Walks a u16 count followed by tags that each carry a one-byte length. The bytes 01 00 02 'e' 'n'
// hold one tag: its length byte sits at position 2, its end is 2 + 1 + 2 = 5, and that equals the
// payload size. Nothing is stored here; the caller keeps the raw payload.
Status decode_supported_languages(ByteSpan payload) {
    if (payload.size() < 3)
        return corrupt("truncated supported-language extension");
    uint16_t count = load_u16le(payload.data());
    if (count < 1 || count > 64)
        return corrupt("supported-language count is invalid");
    uint64_t position = 2;
    std::string_view previous;
    for (uint16_t i = 0; i < count; ++i) {
        // The previous tag may have ended exactly at the payload's end, so the length byte needs
        // its own check before it is read.
        if (position >= payload.size())
            return corrupt("truncated language tag length");
        uint64_t length = payload[position];
        uint64_t end = position + 1 + length;  // at most 16 MiB + 256
        if (end > payload.size())
            return corrupt("truncated language tag");
        std::string_view tag(reinterpret_cast<const char*>(payload.data() + position + 1), length);
        bool bytes_ok = std::all_of(tag.begin(), tag.end(),
                                    [](char c) { return is_tag_byte(static_cast<uint8_t>(c)); });
        // Strict ordering rejects duplicates as well as misplaced tags: "en" then "en-us" passes,
        // "en" twice does not. `previous` is a view into the payload, which outlives the loop.
        if (length < 1 || length > 63 || !bytes_ok || (i > 0 && !(previous < tag)))
            return corrupt("invalid or unsorted supported-language tag");
        previous = tag;
        position = end;
    }
    // The count has to account for every byte, so data after the last tag is an error and not
    // ignored.
    if (position != payload.size())
        return corrupt("trailing supported-language bytes");
    return {};
}

// Fixed-size records allow one exact size test up front: two codes need 2 + 2 * 2 = 6 bytes. After
// it, the loop can read each pair without further bounds checks.
Status decode_regions(ByteSpan payload) {
    if (payload.size() < 4)
        return corrupt("truncated region extension");
    uint16_t count = load_u16le(payload.data());
    if (count < 1 || count > 249 || payload.size() != 2 + 2 * uint64_t{count})
        return corrupt("region count or size is invalid");
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* code = payload.data() + 2 + 2 * i;
        bool letters = std::all_of(code, code + 2, [](uint8_t b) { return b >= 'A' && b <= 'Z'; });
        // `code - 2` is the preceding pair; the `i > 0` guard keeps the first code from being
        // compared with the count field. A result of 0 is a duplicate and is refused too.
        if (!letters || (i > 0 && std::memcmp(code - 2, code, 2) >= 0))
            return corrupt("invalid or unsorted region code");
    }
    return {};
}

// Checks the three optional per-application types and keeps their payload as raw bytes. They are
// accepted only for an application that has a metadata-source snapshot.
Status keep_application_extension(ExtensionPass& pass, const Descriptor& d) {
    // The scope test must precede the subscript: only for application scope has
    // decode_catalog_extensions proved that `owner` is a valid application index.
    if (d.required != 0 || d.scope != kExtensionScopeApplication ||
        pass.metadata_sources[d.owner] == kNoIndex) {
        return corrupt("application discovery extension lacks an exact metadata source");
    }
    if (d.type_id == kExtensionApplicationDiscovery && d.payload.size() != 4)
        return corrupt("invalid discovery extension payload");
    if (d.type_id == kExtensionSupportedLanguages)
        OW_TRY(decode_supported_languages(d.payload));
    if (d.type_id == kExtensionRegions)
        OW_TRY(decode_regions(d.payload));
    // Charged before the copy below, so a refused charge stops the allocation.
    OW_TRY(charge_writer_memory(pass.memory, d.payload.size(), "retained Catalog extensions"));
    pass.decoded.applications[d.owner].optional_extensions.push_back(RetainedExtension{
        d.type_id, 0, d.owner, d.scope, Bytes(d.payload.begin(), d.payload.end())});
    return {};
}

// The payload is a 24-byte header, 48-byte rows, then a shared localized table and a shared table
// of u32 opaque Media indices. Each row names a run in both tables. Rows fill the `metadata` of
// snapshots other than the application's selected source, so the snapshot rows must already carry
// their platform and application id.
Status decode_metadata_history(ExtensionPass& pass, const Descriptor& d) {
    if (d.required != 1 || d.scope != kExtensionScopeApplication)
        return corrupt("invalid Snapshot Metadata History descriptor");
    ByteSpan payload = d.payload;
    if (!has_header(payload, "TQSM", 24, 24, 20))
        return corrupt("invalid Snapshot Metadata History header");
    uint32_t rows = load_u32le(payload.data() + 8);
    uint32_t localized = load_u32le(payload.data() + 12);
    uint32_t opaque = load_u32le(payload.data() + 16);
    uint32_t source = pass.metadata_sources[d.owner];
    // The exact size equation is computed in 64 bits, so large counts cannot wrap. Two rows, no
    // localized records and five opaque indices need 24 + 96 + 20 = 140 bytes. Every subspan and
    // load below relies on this.
    if (source == kNoIndex || rows < 1 || rows > kMaxHistoryRows ||
        localized > kMaxHistoryLocalizedRows ||
        payload.size() != 24 + 48 * uint64_t{rows} +
                              uint64_t{kCatalogLocalizedRecordSize} * localized +
                              4 * uint64_t{opaque}) {
        return corrupt("Snapshot Metadata History counts, size, or selected source are invalid");
    }
    const ApplicationRow& owner = pass.decoded.applications[d.owner];
    ByteSpan localized_table = payload.subspan(24 + 48 * uint64_t{rows},
                                               uint64_t{kCatalogLocalizedRecordSize} * localized);
    ByteSpan opaque_table = payload.subspan(24 + 48 * uint64_t{rows} + localized_table.size());
    // The cursors mark where the next row's runs must begin, which makes the rows split both
    // tables without gaps or overlaps. If the first two rows own 2 and 3 localized records, they
    // must start at 0 and 2, and a third row at 5, even if its own count is 0.
    uint32_t localized_cursor = 0;
    uint32_t opaque_cursor = 0;
    std::optional<uint32_t> previous;
    const char* invalid_row = "invalid or unsorted Snapshot Metadata History row";
    for (uint32_t r = 0; r < rows; ++r) {
        ByteSpan row = payload.subspan(24 + 48 * uint64_t{r}, 48);
        uint32_t index = load_u32le(row.data());
        if (index >= pass.decoded.snapshots.size())
            return corrupt("metadata history snapshot index is out of range");
        SnapshotMetadata metadata;
        metadata.title = OW_TRY(pass.text(row, 4, "historical title"));
        metadata.publisher = OW_TRY(pass.text(row, 12, "historical publisher"));
        metadata.icon_media = load_u32le(row.data() + 20);
        metadata.nacp_media = load_u32le(row.data() + 24);
        uint32_t first_localized = load_u32le(row.data() + 28);
        uint32_t localized_count = load_u32le(row.data() + 32);
        uint32_t first_opaque = load_u32le(row.data() + 36);
        uint32_t opaque_count = load_u32le(row.data() + 40);
        const SnapshotRow& snapshot = pass.decoded.snapshots[index];
        // A row must belong to the owning application, must not describe the selected source, and
        // must follow the previous row by strictly rising snapshot index. The run ends are summed
        // in 64 bits because a u32 sum could wrap below the table size and pass.
        if (load_u32le(row.data() + 44) != 0 || snapshot.platform != owner.platform ||
            index == source || snapshot.application_id != owner.application_id ||
            (previous && index <= *previous) || first_localized != localized_cursor ||
            first_opaque != opaque_cursor ||
            uint64_t{first_localized} + localized_count > localized ||
            uint64_t{first_opaque} + opaque_count > opaque) {
            return corrupt(invalid_row);
        }
        OW_TRY(
            check_media_reference(pass.media, metadata.icon_media, kIconTypes, "historical icon"));
        OW_TRY(
            check_media_reference(pass.media, metadata.nacp_media, kNacpTypes, "historical NACP"));
        for (uint32_t i = 0; i < localized_count; ++i) {
            ByteSpan record = localized_table.subspan(
                uint64_t{kCatalogLocalizedRecordSize} * (first_localized + i),
                kCatalogLocalizedRecordSize);
            std::optional<std::string> language =
                OW_TRY(pass.text(record, 0, "historical language"));
            if (!language)
                return corrupt("historical language is absent");
            LocalizedMetadata entry;
            entry.title = OW_TRY(pass.text(record, 8, "historical localized title"));
            entry.icon_media = load_u32le(record.data() + 16);
            bool bytes_ok = std::all_of(language->begin(), language->end(), [](char c) {
                return is_tag_byte(static_cast<uint8_t>(c));
            });
            // Languages rise strictly within one row, so a language occurs at most once per
            // snapshot. The next row starts a new list and may use the same languages again.
            if (load_u32le(record.data() + 20) != 0 || language->size() > 63 || !bytes_ok ||
                (!metadata.localized.empty() &&
                 !(metadata.localized.back().language < *language))) {
                return corrupt("invalid historical localized metadata");
            }
            OW_TRY(check_media_reference(pass.media, entry.icon_media, kIconTypes,
                                         "historical localized icon"));
            // A language needs a title or an icon of its own; a bare language tag is refused.
            if (entry.icon_media == kNoIndex && !entry.title)
                return corrupt("historical localized row has no content");
            entry.language = std::move(*language);
            metadata.localized.push_back(std::move(entry));
        }
        // The run was already bounded by the opaque table, and its 4 bytes per index are charged
        // before the vector grows.
        OW_TRY(charge_writer_memory(pass.memory, 4 * uint64_t{opaque_count},
                                    "decoded source Catalog rows"));
        for (uint32_t i = 0; i < opaque_count; ++i) {
            uint32_t media = load_u32le(opaque_table.data() + 4 * (uint64_t{first_opaque} + i));
            OW_TRY(
                check_media_reference(pass.media, media, kOpaqueTypes, "historical opaque media"));
            metadata.opaque_media.push_back(media);
        }
        bool empty = !metadata.title && !metadata.publisher && metadata.icon_media == kNoIndex &&
                     metadata.nacp_media == kNoIndex && metadata.localized.empty() &&
                     metadata.opaque_media.empty();
        SnapshotRow& target = pass.decoded.snapshots[index];
        // Rising indices already exclude repeats within this payload, so metadata found here was
        // set before this payload was decoded. It is refused, not overwritten.
        if (empty || target.metadata)
            return corrupt("history row is empty or duplicates a snapshot metadata source");
        target.metadata = std::move(metadata);
        localized_cursor = first_localized + localized_count;
        opaque_cursor = first_opaque + opaque_count;
        previous = index;
    }
    // The per-row checks stop runs from passing the table ends; this one catches records left over
    // after the last row.
    if (localized_cursor != localized || opaque_cursor != opaque)
        return corrupt("Snapshot Metadata History arrays are not fully partitioned");
    return {};
}

// Reads 16-byte records of snapshot index, NPDM Media index, version and a present flag, and
// writes them onto snapshots of the owning application. Three records need 16 + 3 * 16 = 64 bytes.
// Unlike the history rows, a record may name the selected metadata source. Rows are applied as
// they pass, so after an error `decoded` may hold part of the list.
Status decode_native_metadata(ExtensionPass& pass, const Descriptor& d) {
    if (d.required != 1 || d.scope != kExtensionScopeApplication)
        return corrupt("invalid Snapshot Native Metadata descriptor");
    ByteSpan payload = d.payload;
    if (!has_header(payload, "TQNM", 32, 16, 12))
        return corrupt("invalid Snapshot Native Metadata header");
    uint32_t count = load_u32le(payload.data() + 8);
    if (count < 1 || count > kMaxNativeRecords || payload.size() != 16 + 16 * uint64_t{count})
        return corrupt("Snapshot Native Metadata count or size is invalid");
    const ApplicationRow& owner = pass.decoded.applications[d.owner];
    std::optional<uint32_t> previous;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = payload.data() + 16 + 16 * uint64_t{i};
        uint32_t index = load_u32le(record);
        uint32_t npdm = load_u32le(record + 4);
        uint32_t version = load_u32le(record + 8);
        uint32_t present = load_u32le(record + 12);
        if (index >= pass.decoded.snapshots.size())
            return corrupt("native metadata snapshot index is out of range");
        SnapshotRow& snapshot = pass.decoded.snapshots[index];
        // The flag separates "version 0" from "no version": flag 1 with version 0 is stored as 0,
        // while flag 0 demands a zero version field.
        if (snapshot.platform != owner.platform ||
            snapshot.application_id != owner.application_id || (previous && index <= *previous) ||
            present > 1 || (present == 0 && version != 0)) {
            return corrupt("invalid or unsorted Snapshot Native Metadata row");
        }
        OW_TRY(check_media_reference(pass.media, npdm, kNpdmTypes, "snapshot NPDM"));
        // A record must bring an NPDM or a version; either one alone is enough.
        if (npdm == kNoIndex && present == 0)
            return corrupt("empty Snapshot Native Metadata row");
        snapshot.npdm_media = npdm;
        if (present == 1)
            snapshot.required_system_version = version;
        previous = index;
    }
    return {};
}

// Each recipe is stored as a u64 length, the recipe bytes, and zero padding to a multiple of 8.
// The whole payload size is charged first, which covers the copies made in the loop.
Status decode_rebuild_recipes(ExtensionPass& pass, const Descriptor& d) {
    if (d.required != 0 || d.scope != kExtensionScopeApplication)
        return corrupt("invalid rebuild recipe descriptor");
    OW_TRY(charge_writer_memory(pass.memory, d.payload.size(), "rebuild recipes"));
    ByteSpan payload = d.payload;
    if (!has_header(payload, "TQRC", 16, 16, 12))
        return corrupt("invalid rebuild recipe extension header");
    uint32_t count = load_u32le(payload.data() + 8);
    if (count < 1 || count > kMaxRebuildRecipes)
        return corrupt("invalid rebuild recipe count");
    std::vector<Bytes> recipes;
    recipes.reserve(count);
    uint64_t position = 16;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t length = OW_TRY(read_le_u64(payload, position));
        uint64_t end = 0;
        // `position` never exceeds the payload size, so only adding the stored length can
        // overflow. Passing both tests is what makes the subspan below valid.
        if (__builtin_add_overflow(position + 8, length, &end) || end > payload.size())
            return corrupt("rebuild recipe is truncated");
        ByteSpan recipe = payload.subspan(position + 8, length);
        auto loaded = load_rebuild_recipe(recipe);
        if (!loaded)
            return corrupt("embedded rebuild recipe is invalid: " + loaded.error().message);
        // A loaded recipe ends in its own 32-byte digest, which orders the list.
        ByteSpan digest = recipe.last(kRecipeDigestSize);
        // Equal digests fail the strict comparison, so the same recipe cannot be listed twice. The
        // digest may be taken from the last 32 bytes only because loading succeeded just above.
        if (!recipes.empty() &&
            !std::lexicographical_compare(recipes.back().end() - kRecipeDigestSize,
                                          recipes.back().end(), digest.begin(), digest.end())) {
            return corrupt("rebuild recipes are unsorted or duplicated");
        }
        // With a length of 100 at position 16, the recipe spans 24 to 124 and the next length
        // starts at 128. The last recipe needs its padding too. `next` is tested against the size
        // before the padding is scanned, so the scan stays inside the payload.
        uint64_t next = OW_TRY(align_up(end, 8));
        if (next > payload.size() || !std::all_of(payload.begin() + end, payload.begin() + next,
                                                  [](uint8_t b) { return b == 0; })) {
            return corrupt("invalid rebuild recipe padding");
        }
        recipes.emplace_back(recipe.begin(), recipe.end());
        position = next;
    }
    if (position != payload.size())
        return corrupt("rebuild recipe extension has trailing bytes");
    // The list is handed over only once it is complete, so a bad recipe leaves the application's
    // own list untouched.
    pass.decoded.applications[d.owner].rebuild_recipes = std::move(recipes);
    return {};
}

// After the 16-byte header come pairs of u32 kind and u32 directory. The size must match the count
// exactly, and each root is charged at 16 bytes although it takes 8 in the payload.
Status decode_source_resources(ExtensionPass& pass, const Descriptor& d) {
    ByteSpan payload = d.payload;
    if (d.required != 1 || d.scope != kExtensionScopeApplication ||
        !has_header(payload, "TQSR", 16, 16, 12)) {
        return corrupt("invalid source resource descriptor");
    }
    uint32_t count = load_u32le(payload.data() + 8);
    if (count < 1 || count > kMaxSourceResources || payload.size() != 16 + 8 * uint64_t{count})
        return corrupt("invalid source resource count");
    OW_TRY(charge_writer_memory(pass.memory, 16 * uint64_t{count}, "source resource descriptors"));
    std::vector<SourceResourceRoot>& roots = pass.decoded.applications[d.owner].source_resources;
    roots.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        SourceResourceRoot root{load_u32le(payload.data() + 16 + 8 * i),
                                load_u32le(payload.data() + 20 + 8 * i)};
        // Roots are ordered by kind first, then directory: (0, 7) before (1, 2) is accepted, while
        // a repeated (1, 2) is refused. kSourceResourceSystemUpdate is the highest kind accepted.
        if (root.kind > kSourceResourceSystemUpdate ||
            (!roots.empty() && std::tie(root.kind, root.directory) <=
                                   std::tie(roots.back().kind, roots.back().directory))) {
            return corrupt("invalid or unsorted source resource");
        }
        roots.push_back(root);
    }
    return {};
}

// Archive-wide, so there is no owning row: the root goes straight into `decoded`. It must be a
// real index and not kNoIndex, and a second one is refused.
Status decode_extra_tree(ExtensionPass& pass, const Descriptor& d) {
    ByteSpan payload = d.payload;
    if (d.required != 0 || d.scope != kExtensionScopeArchive || payload.size() != 16 ||
        !has_header(payload, "TQEX", 16, 16, 12) || load_u32le(payload.data() + 8) == kNoIndex ||
        pass.decoded.extra_tree_root) {
        return corrupt("invalid optional extra file tree");
    }
    pass.decoded.extra_tree_root = load_u32le(payload.data() + 8);
    return {};
}

// Sends a descriptor to the decoder for its type. Known types check `required` and `scope`
// themselves, so a known type with the wrong flag fails and does not fall back to being retained.
Status decode_extension(ExtensionPass& pass, const Descriptor& d) {
    switch (d.type_id) {
        case kExtensionApplicationDiscovery:
        case kExtensionSupportedLanguages:
        case kExtensionRegions:
            return keep_application_extension(pass, d);
        case kExtensionMetadataHistory:
            return decode_metadata_history(pass, d);
        case kExtensionNativeMetadata:
            return decode_native_metadata(pass, d);
        case kExtensionRebuildRecipes:
            return decode_rebuild_recipes(pass, d);
        case kExtensionSourceResources:
            return decode_source_resources(pass, d);
        case kExtensionExtraTree:
            return decode_extra_tree(pass, d);
        default:
            break;
    }
    // An unknown type marked required cannot be skipped, so decoding stops. An optional one is
    // copied unread into `retained_extensions`, with its scope and owner.
    if (d.required == 1)
        return corrupt("unknown required Catalog extension");
    OW_TRY(charge_writer_memory(pass.memory, d.payload.size(), "retained Catalog extensions"));
    pass.decoded.retained_extensions.push_back(RetainedExtension{
        d.type_id, 0, d.owner, d.scope, Bytes(d.payload.begin(), d.payload.end())});
    return {};
}

}  // namespace

// Walks the descriptors in table order, checks each one and its payload position, then decodes it.
// The application, program and snapshot rows in `decoded` must be in place beforehand, because
// owners and snapshot indices are checked against them. The first error ends the pass.
Status decode_catalog_extensions(ByteSpan catalog, const CatalogExtensionTable& table,
                                 const MediaTypes& media,
                                 std::span<const uint32_t> metadata_sources,
                                 DecodedCatalog& decoded, WriterMemory& memory) {
    ExtensionPass pass{catalog, table, media, metadata_sources, decoded, memory};
    // End of the bytes accounted for so far. Payloads follow the string pool in descriptor order,
    // each at the next multiple of 8: if the pool ends at 1003, the first payload must start at
    // 1008; with size 10 it ends at 1018, and the next starts at 1024.
    uint64_t cursor = table.pool_offset + table.pool_size;  // placement proved it fits
    // The key includes scope and owner, so two applications may each carry the same type, but one
    // owner cannot carry it twice.
    std::set<std::tuple<uint32_t, uint16_t, uint32_t>> seen;
    for (uint32_t i = 0; i < table.descriptor_count; ++i) {
        const uint8_t* p =
            catalog.data() + table.descriptor_offset + uint64_t{kCatalogExtensionRecordSize} * i;
        Descriptor d;
        d.type_id = load_u32le(p);
        d.required = load_u32le(p + 4);
        d.scope = load_u16le(p + 8);
        d.owner = load_u32le(p + 12);
        uint64_t offset = load_u64le(p + 16);
        uint64_t size = load_u64le(p + 24);
        // Archive scope must use kNoIndex as owner, while the other scopes need an existing row.
        // Decoders subscript `applications` and `metadata_sources` with the owner on the strength
        // of this test.
        bool bad_owner =
            (d.scope == kExtensionScopeArchive && d.owner != kNoIndex) ||
            (d.scope == kExtensionScopeApplication && d.owner >= decoded.applications.size()) ||
            (d.scope == kExtensionScopeProgram && d.owner >= decoded.programs.size());
        if (d.required > 1 || load_u16le(p + 10) != 0 || size == 0 ||
            seen.contains({d.type_id, d.scope, d.owner}) || d.scope > kExtensionScopeProgram ||
            bad_owner) {
            return corrupt("invalid or duplicate Catalog extension descriptor");
        }
        seen.insert({d.type_id, d.scope, d.owner});
        uint64_t end = 0;
        // The offset must equal the aligned cursor exactly, which rules out overlaps, gaps and
        // reordering. It also ensures that `offset` is not below `cursor`, as the padding scan
        // needs, and the overflow test keeps a huge size from wrapping past the section check.
        if (offset != OW_TRY(align_up(cursor, 8)) || __builtin_add_overflow(offset, size, &end) ||
            end > catalog.size()) {
            return corrupt("Catalog extension payload placement is invalid");
        }
        if (!std::all_of(catalog.begin() + cursor, catalog.begin() + offset,
                         [](uint8_t b) { return b == 0; })) {
            return corrupt("nonzero Catalog extension padding");
        }
        cursor = end;
        d.payload = catalog.subspan(offset, size);
        OW_TRY(decode_extension(pass, d));
    }
    // The last payload must end exactly at the section's end, with no padding after it. With no
    // descriptors, the string pool itself has to end there.
    if (cursor != catalog.size())
        return corrupt("Catalog contains trailing or missing extension bytes");
    return {};
}

}  // namespace ordwick
