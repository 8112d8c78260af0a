// Decoding a QEL meta block: record splitting, the two type numberings, the
// NACP rules against the root control.nacp, and localized entries.
#include "import/qel_meta.h"

#include <set>

#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "base/utf8.h"
#include "import/qel_entry_reader.h"
#include "import/qel_tree.h"

namespace ordwick {

namespace {

// Turns the meta block of one package into a QelMeta. The block is read whole and split into typed
// records, and one numbering is settled for the whole block before a record is interpreted.
// Records are views into the block, so whatever the result keeps is copied out of it. NACP records
// must agree with each other and, where the package has a root control.nacp, with that file's
// digest; the file itself is read only when the block carries no NACP.
struct MetaRecord {
    uint16_t type = 0;
    ByteSpan data;
};

// Each record is an 8-byte header, with the type in bytes 0-1 and the data length in bytes 4-7,
// then the data without padding. A record with length 5 at offset 0 therefore puts the next header
// at 13. Fewer than 8 trailing bytes end the loop without an error.
Result<std::vector<MetaRecord>> split_meta_records(ByteSpan block) {
    std::vector<MetaRecord> records;
    size_t at = 0;
    while (block.size() - at >= 8) {
        const uint16_t type = load_u16le(block.data() + at);
        const uint32_t length = load_u32le(block.data() + at + 4);
        at += 8;
        // Compared with the bytes left rather than as at + length, so a huge length cannot wrap.
        if (length > block.size() - at)
            return std::unexpected(qel_error("meta record overruns its block"));
        records.push_back({type, block.subspan(at, length)});
        at += length;
    }
    return records;
}

// A type 0 record anywhere settles it, which is why that scan runs first. Otherwise the first type
// 7 record decides: 32 bytes of data mean the normal numbering, another size the alternate one.
bool uses_alternate_numbering(const std::vector<MetaRecord>& records) {
    for (const MetaRecord& r : records) {
        if (r.type == 0)
            return true;
    }
    for (const MetaRecord& r : records) {
        if (r.type == 7)
            return r.data.size() != 32;
    }
    return false;
}

}  // namespace

// An entry is a length byte, the tag, a 4-byte little-endian value length and the value: tag "en"
// with a 3-byte value takes 1 + 2 + 4 + 3 = 10 bytes. Empty data gives an empty list, and entries
// keep their stored order.
Result<std::vector<std::pair<std::string, Bytes>>> parse_localized_records(ByteSpan data,
                                                                           std::string_view what) {
    const std::string kind(what);
    std::vector<std::pair<std::string, Bytes>> entries;
    std::set<std::string> tags;
    size_t at = 0;
    while (at < data.size()) {
        const size_t tag_length = data[at++];
        if (tag_length == 0 || tag_length > data.size() - at)
            return std::unexpected(qel_error("localized " + kind + " tag is invalid"));
        std::string tag(reinterpret_cast<const char*>(data.data()) + at, tag_length);
        if (!is_valid_utf8(tag))
            return std::unexpected(qel_error("localized " + kind + " tag is invalid"));
        at += tag_length;
        if (data.size() - at < 4)
            return std::unexpected(qel_error("localized " + kind + " is truncated"));
        const uint32_t value_length = load_u32le(data.data() + at);
        at += 4;
        if (value_length > data.size() - at)
            return std::unexpected(qel_error("localized " + kind + " is truncated"));
        // Tags are compared byte for byte, so "en" and "EN" count as different.
        if (!tags.insert(tag).second)
            return std::unexpected(qel_error("duplicate localized " + kind + " tag"));
        entries.emplace_back(std::move(tag),
                             Bytes(data.begin() + at, data.begin() + at + value_length));
        at += value_length;
    }
    return entries;
}

Result<QelMeta> read_qel_meta_block(std::shared_ptr<const std::string> qel_path, SourceReader& file,
                                    const QelIndex& index, const QelPackage& package,
                                    uint64_t file_length, const CancelToken& cancel,
                                    WriterMemory* memory) {
    const std::optional<uint64_t> root_nacp = OW_TRY(find_root_control_nacp(index, package));
    // The offset is tested before the subtraction, which would otherwise wrap. With a file length
    // of 100 and an offset of 90, a size of 20 fails because only 10 bytes remain.
    if (package.meta_size > kQelMaxMetaBytes || package.meta_offset > file_length ||
        package.meta_size > file_length - package.meta_offset)
        return std::unexpected(qel_error("meta block is out of bounds"));
    if (memory) {
        if (Status charged = charge_writer_memory(*memory, package.meta_size, "QEL meta block");
            !charged) {
            // The Release guard does not exist yet, so this path gives the amount back itself.
            release_writer_memory(*memory, package.meta_size);
            return std::unexpected(charged.error());
        }
    }
    // Declared before the block, so it is destroyed after it: the charge lasts as long as the
    // buffer, on error returns too.
    struct Release {
        WriterMemory* memory;
        uint64_t amount;
        ~Release() {
            if (memory)
                release_writer_memory(*memory, amount);
        }
    } release{memory, package.meta_size};
    Bytes block(package.meta_size);
    if (!block.empty()) {
        OW_TRY(qel_io(file.seek_set(package.meta_offset)));
        OW_TRY(qel_io(read_exact(file, block)));
    }
    const std::vector<MetaRecord> records = OW_TRY(split_meta_records(block));
    const bool alternate = uses_alternate_numbering(records);
    const Digest* root_digest = root_nacp ? &index.files[*root_nacp].content_sha256 : nullptr;

    QelMeta meta;
    // Identical repeats are accepted; a differing one fails.
    auto keep_nacp = [&](ByteSpan data) -> Status {
        if (data.size() != kQelNacpBytes)
            return std::unexpected(qel_error("NACP record is not 0x4000 bytes"));
        if (meta.nacp &&
            !std::equal(meta.nacp->begin(), meta.nacp->end(), data.begin(), data.end()))
            return std::unexpected(qel_error("conflicting NACP metadata records"));
        meta.nacp = Bytes(data.begin(), data.end());
        return {};
    };
    for (const MetaRecord& r : records) {
        // Must come before the renumbering: under the alternate numbering a raw type 2 becomes 3,
        // and this NACP would be stored as the default icon.
        if (r.type == 2 && root_digest && r.data.size() == kQelNacpBytes &&
            sha256(r.data) == *root_digest) {
            OW_TRY(keep_nacp(r.data));
            continue;
        }
        // The alternate numbering is one lower for types below 10: raw 1 becomes 2 and raw 8
        // becomes 9. Raw 9 becomes 10 while raw 10 stays, so both carry icons.
        const unsigned type = alternate && r.type < 10 ? r.type + 1u : r.type;
        switch (type) {
            case 2:
                OW_TRY(keep_nacp(r.data));
                break;
            case 3:
                meta.default_icon = Bytes(r.data.begin(), r.data.end());
                break;
            case 4:
                meta.type4_text = decode_utf8_lossy(r.data);
                break;
            case 5:
                meta.type5_text = decode_utf8_lossy(r.data);
                break;
            case 6:
                meta.type6_text = decode_utf8_lossy(r.data);
                break;
            case 9: {
                auto entries = OW_TRY(parse_localized_records(r.data, "title"));
                // A later title record replaces the earlier list instead of adding to it.
                meta.titles.clear();
                for (auto& [tag, value] : entries)
                    meta.titles.emplace_back(std::move(tag), decode_utf8_lossy(value));
                break;
            }
            case 10:
                meta.icons = OW_TRY(parse_localized_records(r.data, "icon"));
                break;
            default:
                break;
        }
    }
    if (root_nacp) {
        if (meta.nacp) {
            // One comparison covers every NACP record, since keep_nacp lets only equal ones
            // through.
            if (sha256(*meta.nacp) != *root_digest)
                return std::unexpected(qel_error("root control.nacp disagrees with NACP metadata"));
        } else {
            const QelSourceFile source = qel_source_file(index.files[*root_nacp], qel_path);
            meta.nacp = OW_TRY(read_qel_entry_bytes(source, cancel));
        }
    }
    return meta;
}

}  // namespace ordwick
