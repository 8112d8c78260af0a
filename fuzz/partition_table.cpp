// PFS0 and HFS0 partition tables; the first byte chooses the kind.
#include <cstddef>
#include <cstdint>

#include "native/partition_table.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const bool hfs0 = (data[0] & 1) != 0;
    MemorySeekableSource reader(ByteSpan(data + 1, size - 1));
    SourceWindow window = new_source_window(reader, size - 1);
    (void)parse_partition_table(window, 0, size - 1, hfs0, default_inventory_limits(true));
    return 0;
}
