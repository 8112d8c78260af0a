// Opening an archive from memory (header slots, Media, block index, Catalog
// and Manifest) and, when it opens, proving its content. Built twice: as is,
// and with the header digests repaired first, so that mutated sections get
// past their digests to their decoders.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "reader/archive_index.h"
#include "reader/content_verification.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes archive(data, data + size);
#ifdef ORDWICK_FUZZ_REPAIR_DIGESTS
    fuzz::repair_header_digests(archive);
#endif
    const fuzz::MemoryArchiveSource source(archive);
    const WriterOptions options = fuzz::fuzz_options();
    WriterMemory memory = WriterMemory::for_options(options);
    const auto index = open_archive(source, kSourceArchive, options, memory);
    if (index)
        (void)verify_archive_contents(source, *index, options);
    return 0;
}
