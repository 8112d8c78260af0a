// Lays out and writes the Catalog section: header, tables, string pool and
// extension payloads, including the metadata history and native metadata payloads.
#include "archive/catalog_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>

#include "archive/string_pool.h"

namespace ordwick {

namespace {

// Growing a vector to its final size here turns an allocation failure into a ResourceLimit error,
// so the push_backs that follow, up to `count`, need no try block of their own.
template <typename Vector>
Status reserve_or_fail(Vector& v, size_t count, const char* what) {
    try {
        v.reserve(count);
    } catch (const std::exception&) {
        return fail(WriterErrorKind::ResourceLimit, std::string("unable to reserve ") + what);
    }
    return {};
}

// The bare std::unexpected converts to a Status or to a Result of whatever type the caller
// returns, so one helper serves functions with different return types.
std::unexpected<WriterError> limit_error(const char* message) {
    return fail(WriterErrorKind::ResourceLimit, message);
}

// A localized entry once its texts are in the string pool. The same 20 bytes of fields serve the
// main localized table and the table inside a history payload; both use 24-byte records.
struct LocalizedRecord {
    StringRef tag;
    StringRef title;
    uint32_t icon_media = kNoIndex;
};

// What step 2 learns about each application's metadata source.
struct ApplicationScratch {
    StringRef title;
    StringRef publisher;
    uint32_t icon_media = kNoIndex;
    uint32_t nacp_media = kNoIndex;
    uint32_t first_localized = 0;
    uint32_t localized_count = 0;
    bool has_source = false;
};

// One history record held as it is stored: 12 u32 fields make 48 bytes, the row size used when the
// payload length is computed. Changing the array length means changing that figure too.
struct HistoryRow {
    uint32_t fields[12] = {};
};

// Snapshot indices of an application's range that lie inside the table.
std::pair<size_t, size_t> snapshot_range(const CatalogApplication& app, size_t table_size) {
    // Both bounds are clamped to the table, so a range that runs past it is shortened and one that
    // starts past it is empty. With a table of 8, first 5 and count 10 give {5, 8}; first 20 gives
    // {8, 8}.
    size_t first = std::min<size_t>(app.first_snapshot, table_size);
    // Widening before the addition keeps the sum from wrapping at 32 bits where size_t is 64 bits
    // wide; a wrapped end could fall below the start.
    size_t end =
        std::min<size_t>(static_cast<size_t>(app.first_snapshot) + app.snapshot_count, table_size);
    return {first, end};
}

// Takes 8 bytes, offset then length, which is why consecutive references in the records are spaced
// 8 apart.
void put_ref(uint8_t* p, StringRef ref) {
    store_u32le(p, ref.offset);
    store_u32le(p + 4, ref.length);
}

// Fills the first 20 bytes of a 24-byte record. The last 4 are not touched and stay zero only
// because the target buffer was zero-filled beforehand.
void put_localized(uint8_t* p, const LocalizedRecord& r) {
    put_ref(p, r.tag);
    put_ref(p + 8, r.title);
    store_u32le(p + 16, r.icon_media);
}

// The result borrows the string's characters, so the row must outlive its use. An absent text
// stays nullopt and is not turned into an empty string, leaving the pool to tell the two apart.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return std::string_view(*text);
}

// Interns the tag and title of each entry, appending the records to `out`.
Status intern_localized(StringPool& pool, const std::vector<CatalogLocalizedRow>& entries,
                        std::vector<LocalizedRecord>& out, WriterMemory& memory) {
    for (const CatalogLocalizedRow& entry : entries) {
        LocalizedRecord record;
        // The tag is passed as a present string even if it is empty, while the title may be
        // absent. Records keep the order of the entries, which callers rely on when they store a
        // range as start and count.
        record.tag =
            OW_TRY(intern_catalog_string(pool, std::string_view(entry.language_tag), memory));
        record.title = OW_TRY(intern_catalog_string(pool, view(entry.title), memory));
        record.icon_media = entry.icon_media;
        try {
            out.push_back(record);
        } catch (const std::exception&) {
            return limit_error("unable to reserve Catalog localized entries");
        }
    }
    return {};
}

// The "TQSM" payload of one application, or nothing when no snapshot besides
// its metadata source carries display metadata.
Result<std::optional<Bytes>> build_metadata_history(
    const CatalogApplication& app, const std::vector<CatalogSnapshotRow>& snapshots,
    StringPool& pool, WriterMemory& memory) {
    auto [first, end] = snapshot_range(app, snapshots.size());
    std::vector<HistoryRow> rows;
    std::vector<LocalizedRecord> localized;
    std::vector<uint32_t> opaque;
    for (size_t i = first; i < end; ++i) {
        // The metadata source is left out because its display data already goes into the
        // application record and the main localized table. Snapshots without display data get no
        // row, so each row has to carry its own snapshot index.
        if (i == app.metadata_source || !snapshots[i].display)
            continue;
        const CatalogDisplayRow& display = *snapshots[i].display;
        // History texts go into the same pool as the current metadata, so this function has to run
        // before the pool is measured for the layout.
        StringRef title = OW_TRY(intern_catalog_string(pool, view(display.title), memory));
        StringRef publisher = OW_TRY(intern_catalog_string(pool, view(display.publisher), memory));
        if (localized.size() > UINT32_MAX)
            return limit_error("history localized offset exceeds u32");
        // Taken before this snapshot's entries are appended, so it is the index of the first of
        // them. It counts from the start of this payload's own localized table, not the Catalog's.
        uint32_t first_localized = static_cast<uint32_t>(localized.size());
        OW_TRY(intern_localized(pool, display.localized, localized, memory));
        if (display.localized.size() > UINT32_MAX)
            return limit_error("history localized count exceeds u32");
        if (opaque.size() > UINT32_MAX)
            return limit_error("history opaque offset exceeds u32");
        uint32_t first_opaque = static_cast<uint32_t>(opaque.size());
        try {
            opaque.insert(opaque.end(), display.opaque_media.begin(), display.opaque_media.end());
            // The order of the values is the stored format: snapshot index, title, publisher,
            // icon, NACP, localized start and count, opaque start and count, then a zero word. The
            // opaque start was read before the insert above, so it points at this row's first
            // index.
            rows.push_back(
                HistoryRow{{static_cast<uint32_t>(i), title.offset, title.length, publisher.offset,
                            publisher.length, display.icon_media, display.nacp_media,
                            first_localized, static_cast<uint32_t>(display.localized.size()),
                            first_opaque, static_cast<uint32_t>(display.opaque_media.size()), 0}});
        } catch (const std::exception&) {
            return limit_error("unable to reserve metadata history payload");
        }
    }
    // No row means no extension at all, rather than a payload with zero counts. Nothing was
    // interned on this path either, because interning happens only for snapshots that produce a
    // row.
    if (rows.empty())
        return std::optional<Bytes>();
    if (rows.size() > kMaxHistoryRows || localized.size() > kMaxHistoryLocalizedRows) {
        return limit_error("snapshot metadata history count exceeds TQ 0.1 limit");
    }
    if (opaque.size() > UINT32_MAX)
        return limit_error("history opaque offset exceeds u32");

    const char* overflow = "metadata history size overflow";
    // The 24 header bytes come first, then the three tables without gaps. Two rows, three
    // localized entries and five opaque indices give 24 + 96 + 72 + 20 = 212 bytes.
    uint64_t length = 24;
    OW_TRY(add_to(length, OW_TRY(checked_mul(rows.size(), 48, overflow)), overflow));
    OW_TRY(add_to(length,
                  OW_TRY(checked_mul(localized.size(), kCatalogLocalizedRecordSize, overflow)),
                  overflow));
    OW_TRY(add_to(length, OW_TRY(checked_mul(opaque.size(), 4, overflow)), overflow));
    // The charge comes before the allocation, so a payload over the memory budget is refused
    // without being allocated.
    OW_TRY(charge_writer_memory(memory, length, "Snapshot Metadata History extension payload"));
    Bytes payload;
    try {
        // Zero-filling matters beyond the allocation: the unused tail of every localized record is
        // never written later.
        payload.assign(length, 0);
    } catch (const std::exception&) {
        return limit_error("unable to reserve metadata history payload");
    }
    uint8_t* p = payload.data();
    std::memcpy(p, "TQSM", 4);
    store_u16le(p + 4, 1);
    // Equals the number of bytes ahead of the first row, and must stay equal to the step that
    // moves `p` past the header.
    store_u16le(p + 6, 24);
    store_u32le(p + 8, static_cast<uint32_t>(rows.size()));
    store_u32le(p + 12, static_cast<uint32_t>(localized.size()));
    store_u32le(p + 16, static_cast<uint32_t>(opaque.size()));
    p += 24;
    // The three loops advance one cursor through rows, localized records and opaque indices. This
    // order and these strides must match the length computed above, or the writes would run past
    // the payload.
    for (const HistoryRow& row : rows) {
        for (uint32_t field : row.fields) {
            store_u32le(p, field);
            p += 4;
        }
    }
    for (const LocalizedRecord& record : localized) {
        put_localized(p, record);
        p += kCatalogLocalizedRecordSize;
    }
    for (uint32_t index : opaque) {
        store_u32le(p, index);
        p += 4;
    }
    return std::optional<Bytes>(std::move(payload));
}

// The "TQNM" payload of one application, or nothing when none of its
// snapshots has an NPDM or a native value.
Result<std::optional<Bytes>> build_native_metadata(const CatalogApplication& app,
                                                   const std::vector<CatalogSnapshotRow>& snapshots,
                                                   WriterMemory& memory) {
    auto [first, end] = snapshot_range(app, snapshots.size());
    std::vector<uint32_t> members;
    for (size_t i = first; i < end; ++i) {
        // Either fact alone is enough for membership. The indices are collected first because the
        // record count is needed for both the length and the header, which precede the records.
        if (snapshots[i].npdm_media != kNoIndex || snapshots[i].native_value)
            members.push_back(static_cast<uint32_t>(i));
    }
    if (members.empty())
        return std::optional<Bytes>();
    // A 16-byte header plus four u32 values per member, so two members take 48 bytes. The product
    // is formed in 64 bits.
    uint64_t length = 16 + 16 * static_cast<uint64_t>(members.size());
    OW_TRY(charge_writer_memory(memory, length, "Snapshot Native Metadata"));
    ByteWriter w;
    OW_TRY(reserve_or_fail(w.buffer(), length, "Snapshot Native Metadata"));
    w.text("TQNM");
    w.u16(1);
    w.u16(16);
    w.u32(static_cast<uint32_t>(members.size()));
    w.u32(0);
    for (uint32_t i : members) {
        const CatalogSnapshotRow& s = snapshots[i];
        w.u32(i);
        w.u32(s.npdm_media);
        // An absent value is stored as 0, and the next word says whether it was present. A
        // snapshot with a real value of 0 writes 0, 1; one with only an NPDM writes 0, 0.
        w.u32(s.native_value.value_or(0));
        w.u32(s.native_value ? 1 : 0);
    }
    return std::optional<Bytes>(w.take());
}

// Places a table of `count` records of `record_size` bytes at the end rounded
// up to 8 (or nowhere, offset 0, when it may be absent and is empty).
Result<uint64_t> place_table(uint64_t& end, uint64_t count, uint64_t record_size, bool optional,
                             const char* range_overflow) {
    // An empty optional table leaves `end` untouched, so it takes no space and causes no padding.
    // Its offset of 0 cannot be mistaken for a real table, since the layout starts after the
    // header.
    if (optional && count == 0)
        return 0;
    // `end` is the running end of the section and changes only when each step has succeeded. From
    // 357, a table of two 32-byte records is placed at 360 and moves `end` to 424; the 3 bytes
    // skipped are padding.
    uint64_t size = OW_TRY(checked_table_size(count, record_size));
    uint64_t offset = OW_TRY(checked_align_up(end, 8, "section offset overflow"));
    end = OW_TRY(checked_add(offset, size, range_overflow));
    return offset;
}

// An empty span counts as zero, since all_of is true when there is nothing to test.
bool is_zero(ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Joins two sources: facts copied from the validated input, and results known only after the tree
// was written and the Media staged. Media indices come from `media`, never from the input, which
// holds no final indices. The dependencies are moved in, so the caller gives up its list.
CatalogSnapshotRow catalog_snapshot_row(const CatalogSnapshot& snapshot, uint32_t root_directory,
                                        uint64_t logical_size, const Digest& identity,
                                        std::vector<DependencyInput> dependencies,
                                        const SnapshotMediaIndices& media) {
    const SnapshotInput& in = snapshot.input;
    CatalogSnapshotRow row;
    row.program = snapshot.program;
    row.snapshot_type = in.snapshot_type;
    row.has_addon_title_id = in.addon_title_id.has_value();
    row.numeric_version = in.numeric_version;
    row.root_directory = root_directory;
    row.logical_size = logical_size;
    row.display_version = in.display_version;
    row.content_key = snapshot_content_key(in);
    row.dependencies = std::move(dependencies);
    row.snapshot_identity = identity;
    // Absence is encoded as an all-zero digest rather than an optional. serialize_catalog derives
    // the build ID flag by testing for zeros, so the two places have to agree on this encoding.
    row.build_id = in.build_id.value_or(Digest{});
    // The row gets display data exactly when the input has it. Otherwise the icon, NACP and opaque
    // indices in `media` are not copied, while the NPDM index is kept either way.
    if (in.display_metadata) {
        const DisplayMetadataInput& d = *in.display_metadata;
        CatalogDisplayRow display;
        display.title = d.title;
        display.publisher = d.publisher;
        display.icon_media = media.icon;
        display.nacp_media = media.nacp;
        for (size_t i = 0; i < d.localized.size(); ++i) {
            // Icons are matched to localized entries by position. If the index list is shorter
            // than the entries, the rest get kNoIndex instead of reading past its end.
            uint32_t icon = i < media.localized_icons.size() ? media.localized_icons[i] : kNoIndex;
            display.localized.push_back({d.localized[i].language_tag, d.localized[i].title, icon});
        }
        display.opaque_media = media.opaque;
        row.display = std::move(display);
    }
    row.npdm_media = media.npdm;
    row.native_value = in.native_value;
    return row;
}

// Works in two phases. The first interns every string, builds the generated payloads and counts
// every table; the second fixes all offsets and fills one zeroed buffer. Anything that adds a
// string, a localized entry or an extension belongs before the layout step, since offsets and the
// total size are final after it. Records refer to each other by index, so the input vectors are
// written in the order given, and only the extensions are sorted.
Result<Bytes> serialize_catalog(const std::vector<CatalogApplication>& applications,
                                const std::vector<CatalogProgram>& programs,
                                const std::vector<CatalogSnapshotRow>& snapshots,
                                std::vector<CatalogExtension> extensions, WriterMemory& memory) {
    StringPool pool;
    std::vector<LocalizedRecord> localized;
    // The history and native payloads made here come first, the caller's
    // extensions after them; the stable sort keeps that order among equal keys.
    std::vector<CatalogExtension> caller_extensions = std::move(extensions);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes it known to
    // be empty before the generated extensions are added.
    extensions.clear();

    // Step 1-2: each application's metadata source, localized entries and history.
    std::vector<ApplicationScratch> apps;
    // With the space reserved, the push_back at the end of each pass cannot reallocate. `apps`
    // stays parallel to `applications`, one entry each, and the record loop indexes both with the
    // same number.
    OW_TRY(reserve_or_fail(apps, applications.size(), "Catalog applications"));
    for (size_t a = 0; a < applications.size(); ++a) {
        const CatalogApplication& app = applications[a];
        ApplicationScratch scratch;
        const CatalogDisplayRow* source = nullptr;
        // The index is checked against the table before it is used. An out-of-range source, or one
        // without display data, leaves `source` null, and the application record then gets no
        // title, icon or localized entries.
        if (app.metadata_source != kNoIndex && app.metadata_source < snapshots.size() &&
            snapshots[app.metadata_source].display) {
            source = &*snapshots[app.metadata_source].display;
        }
        if (source) {
            scratch.has_source = true;
            scratch.title = OW_TRY(intern_catalog_string(pool, view(source->title), memory));
            scratch.publisher =
                OW_TRY(intern_catalog_string(pool, view(source->publisher), memory));
            scratch.icon_media = source->icon_media;
            scratch.nacp_media = source->nacp_media;
        }
        if (localized.size() > UINT32_MAX)
            return limit_error("localized table index exceeds u32");
        scratch.first_localized = static_cast<uint32_t>(localized.size());
        if (source)
            OW_TRY(intern_localized(pool, source->localized, localized, memory));
        if (localized.size() > UINT32_MAX)
            return limit_error("localized table count exceeds u32");
        // All applications share one localized table, so the count is the growth during this pass.
        // If three entries existed and this application adds two, its range is first 3, count 2.
        scratch.localized_count = static_cast<uint32_t>(localized.size()) - scratch.first_localized;
        // Checked after each application rather than once at the end, so an oversized input stops
        // early, before further strings are interned. The limit covers the current metadata only;
        // history entries have their own.
        if (localized.size() > kMaxCatalogLocalizedEntries) {
            return limit_error("current Catalog localized table exceeds TQ 0.1 limit");
        }
        if (app.metadata_source != kNoIndex) {
            // Runs after this application's own texts were interned, so the pool's content depends
            // on this order. History is made only for an application that names a metadata source.
            std::optional<Bytes> history =
                OW_TRY(build_metadata_history(app, snapshots, pool, memory));
            if (history) {
                // The history is marked required and names its application by index, because the
                // payload itself does not say which application it belongs to.
                extensions.push_back(
                    CatalogExtension{kExtensionMetadataHistory, 1, kExtensionScopeApplication,
                                     static_cast<uint32_t>(a), std::move(*history)});
            }
        }
        apps.push_back(scratch);
    }

    // Step 3: native metadata.
    for (size_t a = 0; a < applications.size(); ++a) {
        // Interns no strings, so it can run in a loop of its own. Its place relative to the
        // history step does not show in the output order, because the type id is the first sort
        // key.
        std::optional<Bytes> native =
            OW_TRY(build_native_metadata(applications[a], snapshots, memory));
        if (native) {
            extensions.push_back(CatalogExtension{kExtensionNativeMetadata, 1,
                                                  kExtensionScopeApplication,
                                                  static_cast<uint32_t>(a), std::move(*native)});
        }
    }

    // Step 4: every extension in (type id, scope, application) order.
    try {
        // Move iterators hand over the payload buffers instead of copying them.
        extensions.insert(extensions.end(), std::make_move_iterator(caller_extensions.begin()),
                          std::make_move_iterator(caller_extensions.end()));
    } catch (const std::exception&) {
        return limit_error("unable to reserve Catalog extensions");
    }
    // Sorting must precede the layout, because payload offsets are assigned in this order. History
    // for application 1 (0x10004) comes before native metadata for application 0 (0x10005), since
    // the type id outranks the application.
    std::stable_sort(extensions.begin(), extensions.end(),
                     [](const CatalogExtension& x, const CatalogExtension& y) {
                         return std::tie(x.type_id, x.scope, x.application) <
                                std::tie(y.type_id, y.scope, y.application);
                     });

    // Step 5: display versions and dependency ranges.
    std::vector<StringRef> display_versions;
    // A running sum of the dependency counts. Snapshots with 2, 0 and 3 dependencies start at 0, 2
    // and 2, with a total of 5; one without dependencies still records the current position.
    std::vector<uint32_t> first_dependency;
    OW_TRY(reserve_or_fail(display_versions, snapshots.size(), "Catalog snapshots"));
    OW_TRY(reserve_or_fail(first_dependency, snapshots.size(), "Catalog snapshots"));
    uint32_t dependency_count = 0;
    for (const CatalogSnapshotRow& s : snapshots) {
        display_versions.push_back(
            OW_TRY(intern_catalog_string(pool, view(s.display_version), memory)));
        first_dependency.push_back(dependency_count);
        // Comparing with the room left, instead of adding first, catches an overflow before the
        // u32 total could wrap.
        if (s.dependencies.size() > UINT32_MAX - dependency_count)
            return limit_error("dependency count overflow");
        dependency_count += static_cast<uint32_t>(s.dependencies.size());
    }

    // Step 6: table limits.
    if (dependency_count > kMaxCatalogDependencies)
        return limit_error("dependency table exceeds TQ 0.1 limit");
    // The count includes the history and native extensions made here as well as the caller's.
    if (extensions.size() > kMaxCatalogExtensions)
        return limit_error("extension count exceeds TQ 0.1 limit");

    // Step 7: layout.
    uint64_t end = kCatalogHeaderSize;
    // Tables are placed in file order, each call starting where the previous one ended. One
    // application goes at 128 and ends at 208; without Programs that offset is 0, and the first
    // snapshot record also lands at 208. Applications and snapshots get a real offset even when
    // empty.
    uint64_t application_offset =
        OW_TRY(place_table(end, applications.size(), kCatalogApplicationRecordSize, false,
                           "Catalog application range overflow"));
    uint64_t program_offset = OW_TRY(place_table(end, programs.size(), kCatalogProgramRecordSize,
                                                 true, "Catalog program range overflow"));
    uint64_t snapshot_offset = OW_TRY(place_table(end, snapshots.size(), kCatalogSnapshotRecordSize,
                                                  false, "Catalog snapshot range overflow"));
    uint64_t localized_offset =
        OW_TRY(place_table(end, localized.size(), kCatalogLocalizedRecordSize, true,
                           "Catalog localized range overflow"));
    uint64_t dependency_offset =
        OW_TRY(place_table(end, dependency_count, kCatalogDependencyRecordSize, true,
                           "Catalog dependency range overflow"));
    uint64_t extension_offset =
        OW_TRY(place_table(end, extensions.size(), kCatalogExtensionRecordSize, true,
                           "Catalog extension range overflow"));
    // Byte-sized records let the pool use the same placement code. It is not optional, so an empty
    // pool still gets an aligned offset with length 0.
    uint64_t pool_offset =
        OW_TRY(place_table(end, pool.bytes.size(), 1, false, "Catalog string range overflow"));
    std::vector<uint64_t> payload_offsets;
    OW_TRY(reserve_or_fail(payload_offsets, extensions.size(), "Catalog extensions"));
    // Payloads follow the pool, each starting on an 8-byte boundary. The offsets are parallel to
    // the sorted extensions, so that vector must not be reordered from here on.
    for (const CatalogExtension& e : extensions) {
        payload_offsets.push_back(OW_TRY(
            place_table(end, e.payload.size(), 1, false, "Catalog extension range overflow")));
    }

    // Step 8: the section itself.
    if (end > kMaxCatalogSectionBytes)
        return limit_error("Catalog exceeds 16 MiB");
    // Charged after the size cap and before the allocation, so a section that is too large neither
    // uses up budget nor memory. This comes on top of the charges for the payloads.
    OW_TRY(charge_writer_memory(memory, end, "serialized Catalog section"));
    Bytes out;
    try {
        // The zero fill supplies alignment padding, unused header and record bytes, and fields
        // that are skipped when absent, such as a missing content ID. The writes below rely on it
        // and store only what is present.
        out.assign(end, 0);
    } catch (const std::exception&) {
        return limit_error("unable to reserve Catalog section");
    }

    uint8_t* h = out.data();
    std::memcpy(h, "TQCT", 4);
    store_u16le(h + 4, 1);
    store_u16le(h + 6, kCatalogHeaderSize);
    // The full section length, string pool and extension payloads included, which is known only
    // because the layout is complete by now.
    store_u64le(h + 8, end);
    store_u32le(h + 20, static_cast<uint32_t>(applications.size()));
    store_u32le(h + 24, static_cast<uint32_t>(programs.size()));
    store_u32le(h + 28, static_cast<uint32_t>(snapshots.size()));
    store_u32le(h + 32, static_cast<uint32_t>(localized.size()));
    store_u32le(h + 36, dependency_count);
    store_u32le(h + 40, static_cast<uint32_t>(extensions.size()));
    store_u64le(h + 48, application_offset);
    store_u64le(h + 56, program_offset);
    store_u64le(h + 64, snapshot_offset);
    store_u64le(h + 72, localized_offset);
    store_u64le(h + 80, dependency_offset);
    store_u64le(h + 88, extension_offset);
    store_u64le(h + 96, pool_offset);
    store_u64le(h + 104, pool.bytes.size());

    for (size_t a = 0; a < applications.size(); ++a) {
        const CatalogApplication& app = applications[a];
        const ApplicationScratch& scratch = apps[a];
        uint8_t* p = out.data() + application_offset + a * kCatalogApplicationRecordSize;
        uint8_t flags = 0;
        // The flags are derived from the snapshots themselves: bit 0 for a base, bit 1 for DLC. An
        // application with both gets 3, and other snapshot types set neither bit.
        auto [first, last] = snapshot_range(app, snapshots.size());
        for (size_t i = first; i < last; ++i) {
            if (snapshots[i].snapshot_type == SnapshotType::Base)
                flags |= 1;
            if (snapshots[i].snapshot_type == SnapshotType::Dlc)
                flags |= 2;
        }
        store_u64le(p, app.application_id);
        p[8] = static_cast<uint8_t>(app.platform);
        p[9] = flags;
        store_u32le(p + 12, app.first_program);
        store_u32le(p + 16, app.program_count);
        store_u32le(p + 20, app.first_snapshot);
        store_u32le(p + 24, app.snapshot_count);
        put_ref(p + 28, scratch.title);
        put_ref(p + 36, scratch.publisher);
        store_u32le(p + 44, scratch.icon_media);
        // An application without localized entries records 0 as their start.
        store_u32le(p + 48, scratch.localized_count != 0 ? scratch.first_localized : 0);
        store_u32le(p + 52, scratch.localized_count);
        store_u32le(p + 56, scratch.nacp_media);
        // The opaque range is written only if the source really had display data; otherwise 0 and
        // 0 replace whatever the application holds. The source index itself is stored unchanged.
        store_u32le(p + 60, scratch.has_source ? app.first_opaque_source : 0);
        store_u32le(p + 64, scratch.has_source ? app.opaque_source_count : 0);
        store_u32le(p + 68, app.metadata_source);
    }
    for (size_t i = 0; i < programs.size(); ++i) {
        const CatalogProgram& program = programs[i];
        uint8_t* p = out.data() + program_offset + i * kCatalogProgramRecordSize;
        store_u64le(p, program.program_id);
        store_u32le(p + 8, program.application);
        p[12] = static_cast<uint8_t>(program.kind);
        // The flag lets a reader tell an absent content ID from its zero bytes, as the copy below
        // is skipped when there is none.
        p[13] = program.has_content_id ? 1 : 0;
        if (program.has_content_id)
            std::memcpy(p + 16, program.content_id.data(), 16);
        store_u32le(p + 32, program.first_snapshot);
        store_u32le(p + 36, program.snapshot_count);
        store_u32le(p + 40, program.npdm_media);
    }
    // One cursor runs through the dependency table across all snapshots. It matches the recorded
    // starting positions only because both loops visit snapshots in the same order. With no
    // dependencies the table offset is 0, but then nothing is written through this pointer.
    uint8_t* dependency_record = out.data() + dependency_offset;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        const CatalogSnapshotRow& s = snapshots[i];
        uint8_t* p = out.data() + snapshot_offset + i * kCatalogSnapshotRecordSize;
        bool has_build_id = !is_zero(s.build_id);
        store_u32le(p, s.program);
        p[4] = static_cast<uint8_t>(s.snapshot_type);
        // Bit 0 marks a build ID and bit 1 an add-on title ID, so a snapshot with both stores 3.
        p[5] = static_cast<uint8_t>((has_build_id ? 1 : 0) | (s.has_addon_title_id ? 2 : 0));
        store_u32le(p + 8, s.numeric_version);
        store_u32le(p + 12, s.root_directory);
        store_u64le(p + 16, s.logical_size);
        put_ref(p + 24, display_versions[i]);
        std::memcpy(p + 32, s.content_key.data(), 16);
        store_u32le(p + 48, first_dependency[i]);
        store_u32le(p + 52, static_cast<uint32_t>(s.dependencies.size()));
        std::memcpy(p + 56, s.snapshot_identity.data(), 32);
        std::memcpy(p + 88, s.build_id.data(), 32);
        for (const DependencyInput& d : s.dependencies) {
            // The content ID takes bytes 4 to 19 and the target identity bytes 20 to 51 of a
            // 56-byte record. Without a content ID its bytes stay zero and the flag in byte 1 is
            // 0.
            dependency_record[0] = static_cast<uint8_t>(d.kind);
            dependency_record[1] = d.content_id ? 1 : 0;
            if (d.content_id)
                std::memcpy(dependency_record + 4, d.content_id->data(), 16);
            std::memcpy(dependency_record + 20, d.target_snapshot_identity.data(), 32);
            dependency_record += kCatalogDependencyRecordSize;
        }
    }
    for (size_t i = 0; i < localized.size(); ++i) {
        put_localized(out.data() + localized_offset + i * kCatalogLocalizedRecordSize,
                      localized[i]);
    }
    for (size_t i = 0; i < extensions.size(); ++i) {
        const CatalogExtension& e = extensions[i];
        uint8_t* p = out.data() + extension_offset + i * kCatalogExtensionRecordSize;
        store_u32le(p, e.type_id);
        store_u32le(p + 4, e.required);
        store_u16le(p + 8, e.scope);
        store_u32le(p + 12, e.application);
        store_u64le(p + 16, payload_offsets[i]);
        store_u64le(p + 24, e.payload.size());
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!e.payload.empty())
            std::memcpy(out.data() + payload_offsets[i], e.payload.data(), e.payload.size());
    }
    // The pool is copied last, but its size was fixed at the layout step; a string interned after
    // that would overrun its range.
    if (!pool.bytes.empty())
        std::memcpy(out.data() + pool_offset, pool.bytes.data(), pool.bytes.size());
    return out;
}

// The payload is a 16-byte header followed by 8 bytes per pair, so three pairs take 40 bytes. The
// pairs are written in the order given, and the application index appears only in the descriptor,
// not in the payload.
CatalogExtension serialize_source_resource_extension(
    uint32_t application, std::span<const std::pair<uint32_t, uint32_t>> pairs) {
    ByteWriter w;
    w.text("TQSR");
    w.u16(1);
    w.u16(16);
    w.u32(static_cast<uint32_t>(pairs.size()));
    w.u32(0);
    for (const auto& [kind, root] : pairs) {
        w.u32(kind);
        w.u32(root);
    }
    return CatalogExtension{kExtensionSourceResources, 1, kExtensionScopeApplication, application,
                            w.take()};
}

// The payload is exactly 16 bytes, with the directory index inside the header and no records after
// it. The descriptor carries kNoIndex because archive scope belongs to no application.
CatalogExtension serialize_extra_tree_extension(uint32_t root_directory) {
    ByteWriter w;
    w.text("TQEX");
    w.u16(1);
    w.u16(16);
    w.u32(root_directory);
    w.u32(0);
    return CatalogExtension{kExtensionExtraTree, 0, kExtensionScopeArchive, kNoIndex, w.take()};
}

}  // namespace ordwick
