// The Media region: icons, NPDM, NACP and opaque payloads staged once into a
// temporary file during a write, then laid out and copied into the archive.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"

namespace ordwick {

class OutputWriter;

inline constexpr uint64_t kMaxMediaPayloadBytes = 64 * kMiB;
// The largest payloads that the readers read back: display media (icons) up
// to 16 MiB, NACP up to 1 MiB. The writer stores none larger, so that every
// icon and NACP it keeps can be read again.
inline constexpr uint64_t kDisplayMediaReadLimit = 0x1000000;
inline constexpr uint64_t kNacpReadLimit = 0x100000;
inline constexpr uint32_t kMaxMediaRecords = 65535;
inline constexpr uint64_t kMaxMediaRegionBytes = 4 * kGiB;
inline constexpr uint32_t kMediaHeaderSize = 32;
inline constexpr uint32_t kMediaDescriptorSize = 64;
// Payloads are copied through buffers of this size, never held whole.
inline constexpr size_t kMediaCopyPiece = 65536;

// One stored payload; its position in the stage list is its record index.
struct StagedMedia {
    Digest digest{};
    uint64_t size = 0;
    uint64_t stage_offset = 0;
    uint64_t region_offset = 0;  // set by build_media_header
    uint16_t type = 0;
};

// The Media of one write: the stage file (owned by the caller), the records in
// index order, the index of icons by (type, digest) and the bytes staged.
struct MediaStage {
    explicit MediaStage(File& stage_file) : file(&stage_file) {}

    File* file;
    std::vector<StagedMedia> records;
    std::map<std::pair<uint16_t, Digest>, std::vector<uint32_t>> icon_index;
    uint64_t staged_bytes = 0;
    Bytes buffer;          // one copy piece, made at first use
    Bytes compare_buffer;  // the second piece of an icon comparison
};

// The laid-out region: header and descriptors, the payload start and the size.
struct MediaLayout {
    Bytes header_and_descriptors;
    uint32_t payload_start = 0;
    uint64_t region_size = 0;
};

// Checks a declared payload size (1 byte to 64 MiB) and, when `expected_type`
// is not 0, that the source has that type; then that an icon or a NACP is
// within what the readers read back (ResourceLimit "icon exceeds the 16 MiB
// read limit", "NACP exceeds the 1 MiB read limit").
Status check_native_media_size(const MediaSource& source, uint16_t expected_type);
// The read limit of a Media type: that of icons or NACP, else the largest
// payload.
uint64_t media_read_limit(uint16_t type);
// The read-limit part of the check above, for a payload of `size` bytes.
Status check_media_read_limit(uint64_t size, uint16_t type);

// Streams one payload into the stage file and returns its record index. An
// icon identical to an earlier one is dropped again and gets the earlier index.
// `peak_temporary_bytes` is raised to the bytes in use plus the staged bytes;
// `temporary_bytes_in_use` counts what lies outside the stage file.
Result<uint32_t> stage_media_payloads(MediaStage& stage, MediaSource& source,
                                      uint16_t expected_type, const WriterOptions& options,
                                      WriterMemory& memory, uint64_t& peak_temporary_bytes,
                                      uint64_t temporary_bytes_in_use);

// Assigns every record its region offset and builds the header and
// descriptors. No records give an empty layout with region size 0.
Result<MediaLayout> build_media_header(std::vector<StagedMedia>& records);

// The 32-byte MediaHeader and one 64-byte MediaDescriptor, as written.
Bytes media_header_bytes(uint64_t region_size, uint32_t record_count);
Bytes media_descriptor_bytes(const StagedMedia& record);

// Writes the region at `region_position`, the output's current position:
// header and descriptors, zeros up to the payload start, then every payload
// copied from the stage file with zero padding between payloads.
// `temporary_bytes_in_use` counts what lies outside both files' growth here.
Status write_media_region(OutputWriter& writer, uint64_t region_position, const MediaLayout& layout,
                          MediaStage& stage, const WriterOptions& options,
                          uint64_t temporary_bytes_in_use, uint64_t& peak_temporary_bytes);

// Copies `length` stage bytes from `stage_offset` into the output in 64 KiB
// pieces, raising the peak to the bytes in use plus the output position.
Status copy_stage_range(MediaStage& stage, uint64_t stage_offset, uint64_t length,
                        OutputWriter& writer, const WriterOptions& options,
                        uint64_t temporary_bytes_in_use, uint64_t& peak_temporary_bytes);

}  // namespace ordwick
