// The BKTR tables of an update's patch section: the input is the patch info
// (64 bytes), the metadata integrity descriptor (48 bytes) and the section.
// The relocation table is read and bounded, and the metadata block with its
// hash tree is checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "restore/bktr_tables.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    NcaPatchInfo patch_info{};
    NcaMetadataHashInfo descriptor{};
    if (size < patch_info.size() + descriptor.size())
        return 0;
    std::copy_n(data, patch_info.size(), patch_info.begin());
    std::copy_n(data + patch_info.size(), descriptor.size(), descriptor.begin());
    const ByteSpan patch(data + patch_info.size() + descriptor.size(),
                         size - patch_info.size() - descriptor.size());
    NcaSection section;
    section.start = 0;
    section.end = patch.size();
    section.bktr = true;

    MemorySeekableSource reader(patch);
    SourceWindow window = new_source_window(reader, patch.size());
    if (auto table = parse_relocation_table(window, section, patch_info, 64 * kMiB))
        (void)check_relocation_bounds(table->entries, table->virtual_size, patch.size());
    MemorySeekableSource again(patch);
    (void)verify_bktr_metadata(again, section, descriptor, patch_info, fuzz::fuzz_options());
    return 0;
}
