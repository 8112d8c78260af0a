// NCA block compression: the first byte chooses between one LZ4 block (the
// next four bytes give its decoded size), a section's compression table (the
// next 40 bytes are the compression info, the rest the section) whose
// decompressed view is then read to its end, and the restoration LZ4 encoder,
// whose block of the rest (up to 64 KiB) must decode back to it through the
// NCA decoder (the first byte also gives the encoder's hash_log).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "native/lz4_block.h"
#include "restore/compression_table.h"
#include "restore/lz4_encoder.h"
#include "round_trips.h"

using namespace ordwick;

namespace {

void decode_block(ByteSpan input) {
    if (input.size() < 4)
        return;
    const uint64_t decoded = load_u32le(input.data()) % (4 * kMiB);
    Bytes output;
    (void)decode_nca_lz4_block(input.subspan(4), decoded, output);
}

void read_compressed_view(ByteSpan input) {
    NcaCompressionInfo info{};
    if (input.size() < info.size())
        return;
    std::copy_n(input.begin(), info.size(), info.begin());
    const ByteSpan section = input.subspan(info.size());
    auto plain = std::make_unique<BktrSectionReader>(BktrSectionReader::window(
        std::make_unique<MemorySeekableSource>(section), 0, section.size()));
    uint64_t budget = 64 * kMiB;
    auto view = parse_compression_table(std::move(plain), 0, section.size(), info,
                                        new_cancel_token(), budget);
    if (!view)
        return;
    Bytes buffer(64 * 1024);
    for (uint64_t total = 0; total < 64 * kMiB;) {
        auto n = view->reader->read(buffer);
        if (!n || *n == 0)
            return;
        total += *n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const ByteSpan input(data + 1, size - 1);
    if ((data[0] & 1) != 0) {
        read_compressed_view(input);
    } else if ((data[0] & 2) == 0) {
        decode_block(input);
    } else if (!input.empty()) {
        const uint8_t span = kLz4EncoderMaxHashLog - kLz4EncoderMinHashLog + 1;
        const uint8_t hash_log = kLz4EncoderMinHashLog + (data[0] >> 2) % span;
        fuzz::check_lz4_round_trip(input.first(std::min(input.size(), kLz4EncoderMaxInput)),
                                   hash_log);
    }
    return 0;
}
