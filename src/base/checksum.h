// CRC-32C (whole buffer and per 16 KiB granule) and SHA-256, shared by every
// part of the library, plus a sink that keeps, hashes and counts its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"

namespace ordwick {

inline constexpr size_t kCrcGranule = 16384;

uint32_t crc32c(ByteSpan data);
// Continues a CRC-32C: `crc` is a previous result (0 for a fresh start).
uint32_t crc32c_extend(uint32_t crc, ByteSpan data);
void crc32c_granules(ByteSpan data, std::vector<uint32_t>& out);

// The individual paths, exposed so tests can compare them.
bool crc32c_hardware_available();
uint32_t crc32c_table(uint32_t crc, ByteSpan data);
uint32_t crc32c_hardware(uint32_t crc, ByteSpan data);  // requires the instruction
void crc32c_granules_plain(ByteSpan data, std::vector<uint32_t>& out);

Digest sha256(ByteSpan data);

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(ByteSpan data);
    Digest finish();

  private:
    void* ctx_;  // EVP_MD_CTX
};

// Appends, hashes and counts everything written to it; never fails.
class HashingSink {
  public:
    size_t write(ByteSpan data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        hash_.update(data);
        count_ += data.size();
        return data.size();
    }
    const Bytes& bytes() const { return bytes_; }
    Bytes take_bytes() { return std::move(bytes_); }
    uint64_t count() const { return count_; }
    Digest finish() { return hash_.finish(); }

  private:
    Bytes bytes_;
    Sha256 hash_;
    uint64_t count_ = 0;
};

}  // namespace ordwick
