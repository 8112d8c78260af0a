// A RomFS image: its header, directory and file tables and the tree walk.
#include <cstddef>
#include <cstdint>

#include "base/options.h"
#include "base/seekable_source.h"
#include "restore/romfs_walk.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySeekableSource section(ByteSpan(data, size));
    (void)walk_romfs(section, size, 0, size, 64 * kMiB);
    return 0;
}
