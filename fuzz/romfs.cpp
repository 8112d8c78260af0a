// A RomFS image: its header, directory and file tables and the tree walk;
// every file the walk accepts lies inside the image.
#include <cstddef>
#include <cstdint>

#include "base/options.h"
#include "base/seekable_source.h"
#include "restore/romfs_walk.h"
#include "round_trips.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemorySeekableSource section(ByteSpan(data, size));
    if (auto entries = walk_romfs(section, size, 0, size, 64 * kMiB))
        fuzz::check_romfs_files_inside(*entries, 0, size);
    return 0;
}
