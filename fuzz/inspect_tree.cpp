// "inspect-tree" of a fixed extracted folder under a fuzzed import manifest
// (the folder's own manifest is the seed), for the key of the input's first
// "snapshot" record, so that a manifest naming its snapshot by any key reaches
// the tree behind it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "scene.h"

using namespace ordwick;

namespace {

// The second field of the first line that starts with "snapshot\t", or "base".
std::string first_snapshot_key(std::string_view text) {
    constexpr std::string_view record = "snapshot\t";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.starts_with(record)) {
            const std::string_view rest = line.substr(record.size());
            return std::string(rest.substr(0, rest.find_first_of("\t\r")));
        }
        at = end + 1;
    }
    return "base";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& folder = fuzz::scene_extraction(false);
    const std::string manifest = fuzz::scratch("input.tqimport");
    fuzz::write_file(manifest, ByteSpan(data, size));
    const std::string key =
        first_snapshot_key(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)fuzz::run_command({"inspect-tree", folder, manifest, key});
    return 0;
}
