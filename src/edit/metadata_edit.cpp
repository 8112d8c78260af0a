// Metadata edits: target choice, text and icon checks, and the row changes.
#include "edit/metadata_edit.h"

#include <algorithm>

#include "archive/media_region.h"
#include "base/checksum.h"
#include "base/utf8.h"
#include "reader/catalog_decoder.h"

namespace ordwick {

namespace {

// Applies title, publisher and icon changes to the in-memory rows of an opened archive. For each
// edit it finds the one application with the given ID, picks the snapshot that carries its
// metadata, checks the new values, stores the icon, and only then changes the snapshot and its
// selection. Edits run in order, and the first failure ends the run with the earlier edits still
// in the rows.
std::unexpected<WriterError> invalid(const char* message) {
    return fail(WriterErrorKind::InvalidInput, message);
}

// Takes a decoded code point, not a byte: U+0085 is refused, while U+0145, whose UTF-8 form C5 85
// contains the byte 0x85, passes.
bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The snapshot an edit of `app` changes: its metadata source, else the
// non-DLC snapshot of the greatest version (the later one of equal versions).
Result<size_t> metadata_target(const ArchiveIndex& source, const ApplicationRow& app) {
    std::optional<size_t> target;
    for (size_t i = 0; i < source.snapshots.size(); ++i) {
        const SnapshotRow& s = source.snapshots[i];
        if (s.platform != app.platform || s.application_id != app.application_id)
            continue;
        // A recorded source is binding: if no snapshot has that identity, the edit fails and the
        // version rule is not tried.
        if (app.metadata_source) {
            if (s.identity == *app.metadata_source)
                target = i;
            continue;
        }
        if (s.snapshot_type == SnapshotType::Dlc)
            continue;
        // The >= lets the later row win a tie: among non-DLC versions 3, 5, 5 the third is chosen.
        if (!target || s.version >= source.snapshots[*target].version)
            target = i;
    }
    if (!target)
        return invalid("the application has no snapshot to carry metadata");
    return *target;
}

}  // namespace

Status validate_metadata_text(std::string_view text, std::string_view field) {
    // The whole text is checked as UTF-8 before the loop, so only well-formed text is decoded one
    // character at a time.
    bool ok = !text.empty() && text.size() <= kMaxMetadataTextBytes && is_valid_utf8(text);
    for (size_t at = 0; ok && at < text.size();) {
        auto [c, length] = decode_utf8_at(text, at);
        ok = !is_control(c);
        at += length;
    }
    if (!ok) {
        return fail(WriterErrorKind::InvalidInput,
                    std::string(field) + " is empty, too long or has control characters");
    }
    return {};
}

Result<uint16_t> icon_media_type(ByteSpan icon) {
    static constexpr uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    if (icon.size() >= sizeof kPng && std::equal(kPng, kPng + sizeof kPng, icon.begin()))
        return kMediaPngIcon;
    if (icon.size() >= sizeof kJpeg && std::equal(kJpeg, kJpeg + sizeof kJpeg, icon.begin()))
        return kMediaJpegIcon;
    return invalid("the icon must be PNG or JPEG");
}

Status apply_metadata_edits(ArchiveIndex& source, const std::vector<MetadataEdit>& edits,
                            std::vector<MetadataSourceSelection>& selections, Bytes& icon_buffer,
                            WriterMemory& memory) {
    for (const MetadataEdit& edit : edits) {
        const ApplicationRow* app = nullptr;
        for (const ApplicationRow& row : source.applications) {
            if (row.application_id != edit.application_id)
                continue;
            // An edit gives an ID but no platform, so a second row with the same ID is ambiguous.
            // The scan therefore goes on after the first match.
            if (app)
                return invalid("the application ID is in the archive for two platforms");
            app = &row;
        }
        if (!app)
            return invalid("the application is not in the archive");
        const size_t target = OW_TRY(metadata_target(source, *app));

        if (edit.title)
            OW_TRY(validate_metadata_text(*edit.title, "title"));
        if (edit.publisher)
            OW_TRY(validate_metadata_text(*edit.publisher, "publisher"));
        uint32_t icon_index = kNoIndex;
        if (edit.icon) {
            const uint16_t type = OW_TRY(icon_media_type(*edit.icon));
            OW_TRY(check_media_read_limit(edit.icon->size(), type));
            // Keeps room for the record added below: a table that already holds kMaxMediaRecords
            // is refused.
            if (source.media.size() > kMaxMediaRecords - 1) {
                return fail(WriterErrorKind::ResourceLimit,
                            "Media record count exceeds TQ 0.1 limit");
            }
            OW_TRY(charge_writer_memory(memory, edit.icon->size(), "metadata icon staging buffer"));
            MediaRecord record;
            record.digest = sha256(*edit.icon);
            record.size = edit.icon->size();
            // The offset is the buffer size before the bytes are appended. Starting from an empty
            // buffer, icons of 100 and 50 bytes get offsets 0 and 100.
            record.payload = PayloadRange{icon_buffer.size(), edit.icon->size(), kSourceIcons};
            record.type = type;
            try {
                icon_buffer.insert(icon_buffer.end(), edit.icon->begin(), edit.icon->end());
                source.media.push_back(record);
            } catch (const std::exception&) {
                return fail(WriterErrorKind::ResourceLimit,
                            "unable to reserve metadata icon staging buffer");
            }
            icon_index = static_cast<uint32_t>(source.media.size() - 1);
        }

        SnapshotRow& snapshot = source.snapshots[target];
        // An edit with no values set also gets here: it gives a snapshot without metadata an empty
        // set and still makes it the source.
        if (!snapshot.metadata)
            snapshot.metadata = SnapshotMetadata{};
        SnapshotMetadata& metadata = *snapshot.metadata;
        if (edit.title) {
            metadata.title = *edit.title;
            // Localized titles are cleared so that none keeps the old title beside the new one.
            for (LocalizedMetadata& entry : metadata.localized)
                entry.title.reset();
        }
        if (edit.publisher)
            metadata.publisher = *edit.publisher;
        if (edit.icon) {
            metadata.icon_media = icon_index;
            for (LocalizedMetadata& entry : metadata.localized)
                entry.icon_media = kNoIndex;
        }
        // An entry with both a title and an icon survives a title edit through its icon, while one
        // with only a title is removed.
        std::erase_if(metadata.localized, [](const LocalizedMetadata& entry) {
            return !entry.title && entry.icon_media == kNoIndex;
        });

        // Drops earlier choices for this application so that one remains. A second edit of the
        // same application reaches the same snapshot, because nothing that decides the target is
        // changed here.
        std::erase_if(selections, [&](const MetadataSourceSelection& s) {
            return s.platform == snapshot.platform && s.application_id == snapshot.application_id;
        });
        selections.push_back(
            MetadataSourceSelection{snapshot.application_id, snapshot.identity, snapshot.platform});
    }
    return {};
}

}  // namespace ordwick
