// An NCA unit: its header and FS headers, then every section with its hash
// tree (hierarchical SHA-256 or IVFC), its PartitionFS and the sparse-base test.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "native/nca_header.h"
#include "native/nca_verify.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySeekableSource reader(ByteSpan(data, size));
    SourceWindow window = new_source_window(reader, size);
    NcaHeaderOutcome outcome = parse_nca_header(window, 0, size);
    const NcaHeader* header = std::get_if<NcaHeader>(&outcome);
    if (header == nullptr)
        return 0;
    const InventoryLimits limits = default_inventory_limits(true);
    (void)verify_nca_sections(window, *header, limits, false, 0);
    (void)read_partition_fs(*header, window, limits);
    (void)detect_sparse_program(*header, window, limits);
    return 0;
}
