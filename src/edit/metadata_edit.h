// Replacing an application's display metadata ("set-metadata") on the rows of
// the archive being edited, before the new Catalog is planned.
#pragma once

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "edit/edit_request.h"
#include "reader/archive_index.h"

namespace ordwick {

inline constexpr uint64_t kMaxMetadataTextBytes = 4096;

// 1 to 4096 bytes of UTF-8 without C0 or C1 control characters; otherwise
// InvalidInput "<field> is empty, too long or has control characters".
Status validate_metadata_text(std::string_view text, std::string_view field);

// The Media type of an icon by its signature (PNG 1, JPEG 2), or
// InvalidInput "the icon must be PNG or JPEG".
Result<uint16_t> icon_media_type(ByteSpan icon);

// Applies each edit in order to `source`: its target snapshot gets the new
// texts and icon and becomes the application's metadata source in
// `selections`. Icon bytes are appended to `icon_buffer`, and their Media
// records (payload source 3, offset in that buffer) to the source's Media table.
Status apply_metadata_edits(ArchiveIndex& source, const std::vector<MetadataEdit>& edits,
                            std::vector<MetadataSourceSelection>& selections, Bytes& icon_buffer,
                            WriterMemory& memory);

}  // namespace ordwick
