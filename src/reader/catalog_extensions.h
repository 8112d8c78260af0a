// Catalog extensions as the reader keeps them, and the extension pass of the
// Catalog decoder: descriptors, payload placement and the known payload types.
#pragma once

#include <cstdint>
#include <span>

#include "archive/catalog_writer.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

struct DecodedCatalog;
struct MediaTypes;

// Scope of an extension owned by a Program.
inline constexpr uint16_t kExtensionScopeProgram = 2;

// An extension payload kept exactly as stored: the unknown optional
// extensions of an archive, and the discovery, supported-language and region
// extensions of an application.
struct RetainedExtension {
    uint32_t type_id = 0;
    uint32_t required = 0;
    uint32_t owner_index = kNoIndex;
    uint16_t scope = kExtensionScopeArchive;
    Bytes payload;

    bool operator==(const RetainedExtension&) const = default;
};

// The root directory of one source resource of an application.
struct SourceResourceRoot {
    uint32_t kind = kSourceResourceOrdinary;
    uint32_t directory = 0;

    bool operator==(const SourceResourceRoot&) const = default;
};

// Where the Catalog decoder placed the extension descriptors and the pool.
struct CatalogExtensionTable {
    uint64_t descriptor_offset = 0;
    uint32_t descriptor_count = 0;
    uint64_t pool_offset = 0;
    uint64_t pool_size = 0;
};

// The extension pass of decode_catalog, run once the application, Program
// and snapshot rows exist. `metadata_sources` holds each application's stored
// metadata-source snapshot index (kNoIndex for none). Fills the rows'
// extension-derived fields and checks that the payloads end the section.
Status decode_catalog_extensions(ByteSpan catalog, const CatalogExtensionTable& table,
                                 const MediaTypes& media,
                                 std::span<const uint32_t> metadata_sources,
                                 DecodedCatalog& decoded, WriterMemory& memory);

}  // namespace ordwick
