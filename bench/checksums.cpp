// Prints CRC-32C and SHA-256 throughput on 1 MiB buffers, beside the SHA-256
// figure that `openssl speed -evp sha256` reports for 16 KiB blocks.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/checksum.h"

using namespace ordwick;

namespace {

// Runs body until at least one second has passed, so there is at least one round and elapsed is
// never zero in the division. The result is in decimal gigabytes: 12000 rounds of 1 MiB in 1.0 s
// give 12.58 GB/s.
template <typename F>
double gigabytes_per_second(const Bytes& buffer, F&& body) {
    using clock = std::chrono::steady_clock;
    size_t rounds = 0;
    auto start = clock::now();
    double elapsed = 0;
    do {
        body(buffer);
        ++rounds;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < 1.0);
    return static_cast<double>(rounds * buffer.size()) / elapsed / 1e9;
}

// Keeps only the last line that openssl prints. Its error output is discarded, so a missing
// openssl leaves the text empty and yields "unavailable".
std::string openssl_figure() {
    FILE* pipe =
        popen("openssl speed -evp sha256 -bytes 16384 -seconds 2 2>/dev/null | tail -n 1", "r");
    if (!pipe)
        return "unavailable";
    char line[512] = {0};
    std::string out;
    while (fgets(line, sizeof line, pipe))
        out += line;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "unavailable" : out;
}

}  // namespace

int main() {
    Bytes buffer(1 << 20);
    std::mt19937_64 rng(1);
    for (auto& b : buffer)
        b = static_cast<uint8_t>(rng());
    // Each result feeds this volatile variable, so the compiler cannot drop the checksum calls as
    // unused work.
    volatile uint32_t sink = 0;

    std::printf("crc32c hardware instruction: %s\n", crc32c_hardware_available() ? "yes" : "no");
    std::printf("crc32c (one core, 1 MiB):            %6.2f GB/s   (target >= 12)\n",
                gigabytes_per_second(buffer, [&](const Bytes& b) { sink = sink + crc32c(b); }));
    std::printf("crc32c granule vector (1 MiB):       %6.2f GB/s\n",
                gigabytes_per_second(buffer, [&](const Bytes& b) {
                    // A new vector in each round makes its allocation part of the measured time.
                    std::vector<uint32_t> v;
                    crc32c_granules(b, v);
                    sink = sink + v[0];
                }));
    std::printf(
        "crc32c table path (1 MiB):           %6.2f GB/s\n",
        gigabytes_per_second(buffer, [&](const Bytes& b) { sink = sink + crc32c_table(0, b); }));
    double sha = gigabytes_per_second(buffer, [&](const Bytes& b) { sink = sink + sha256(b)[0]; });
    // One GB/s is 1e6 kB/s, the unit of the openssl figure, so 2.1 GB/s prints as 2100000 kB/s.
    std::printf("sha256 (1 MiB):                      %6.2f GB/s = %.0f kB/s\n", sha, sha * 1e6);
    std::printf("openssl speed -evp sha256 (16 KiB, in kB/s, last column):\n  %s\n",
                openssl_figure().c_str());
    return 0;
}
