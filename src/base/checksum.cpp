// CRC-32C with the SSE4.2 instruction (and an eight-lane form for granule
// vectors) or slicing-by-8 tables; SHA-256 through libcrypto.
#include "base/checksum.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace ordwick {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;

struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k) {
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
};

const CrcTables& tables() {
    static const CrcTables instance;
    return instance;
}

bool detect_hardware() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

// The register form (no inversion) of both paths.
uint32_t table_register(uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t = tables().t;
    while (n >= 8) {
        uint64_t w = load_u64le(p) ^ reg;
        reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
              t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware_register(uint32_t reg, const uint8_t* p, size_t n) {
    uint64_t r = reg;
    while (n >= 8) {
        r = __builtin_ia32_crc32di(r, load_u64le(p));
        p += 8;
        n -= 8;
    }
    uint32_t r32 = static_cast<uint32_t>(r);
    while (n--) r32 = __builtin_ia32_crc32qi(r32, *p++);
    return r32;
}

// Eight granules of one 128 KiB stripe at once: independent registers hide the
// instruction's latency.
__attribute__((target("sse4.2"))) void hardware_stripe(const uint8_t* stripe, uint32_t out[8]) {
    uint64_t r[8];
    for (auto& v : r) v = 0xFFFFFFFFu;
    for (size_t w = 0; w < kCrcGranule / 8; ++w) {
        const uint8_t* p = stripe + 8 * w;
        r[0] = __builtin_ia32_crc32di(r[0], load_u64le(p + 0 * kCrcGranule));
        r[1] = __builtin_ia32_crc32di(r[1], load_u64le(p + 1 * kCrcGranule));
        r[2] = __builtin_ia32_crc32di(r[2], load_u64le(p + 2 * kCrcGranule));
        r[3] = __builtin_ia32_crc32di(r[3], load_u64le(p + 3 * kCrcGranule));
        r[4] = __builtin_ia32_crc32di(r[4], load_u64le(p + 4 * kCrcGranule));
        r[5] = __builtin_ia32_crc32di(r[5], load_u64le(p + 5 * kCrcGranule));
        r[6] = __builtin_ia32_crc32di(r[6], load_u64le(p + 6 * kCrcGranule));
        r[7] = __builtin_ia32_crc32di(r[7], load_u64le(p + 7 * kCrcGranule));
    }
    for (int i = 0; i < 8; ++i) out[i] = ~static_cast<uint32_t>(r[i]);
}
#else
uint32_t hardware_register(uint32_t reg, const uint8_t* p, size_t n) { return table_register(reg, p, n); }
#endif

}  // namespace

bool crc32c_hardware_available() {
    static const bool available = detect_hardware();
    return available;
}

uint32_t crc32c_table(uint32_t crc, ByteSpan data) { return ~table_register(~crc, data.data(), data.size()); }

uint32_t crc32c_hardware(uint32_t crc, ByteSpan data) {
    return ~hardware_register(~crc, data.data(), data.size());
}

uint32_t crc32c_extend(uint32_t crc, ByteSpan data) {
    return crc32c_hardware_available() ? crc32c_hardware(crc, data) : crc32c_table(crc, data);
}

uint32_t crc32c(ByteSpan data) { return crc32c_extend(0, data); }

void crc32c_granules_plain(ByteSpan data, std::vector<uint32_t>& out) {
    for (size_t off = 0; off < data.size(); off += kCrcGranule) {
        out.push_back(crc32c(data.subspan(off, std::min(kCrcGranule, data.size() - off))));
    }
}

void crc32c_granules(ByteSpan data, std::vector<uint32_t>& out) {
    constexpr size_t kStripe = 8 * kCrcGranule;
    out.reserve(out.size() + (data.size() + kCrcGranule - 1) / kCrcGranule);
    size_t off = 0;
#if defined(__x86_64__)
    if (data.size() >= kStripe && crc32c_hardware_available()) {
        for (; data.size() - off >= kStripe; off += kStripe) {
            uint32_t lanes[8];
            hardware_stripe(data.data() + off, lanes);
            out.insert(out.end(), lanes, lanes + 8);
        }
    }
#endif
    crc32c_granules_plain(data.subspan(off), out);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        std::abort();  // out of memory or a broken libcrypto: nothing sensible remains
    }
}

Sha256::~Sha256() {
    if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(ByteSpan data) {
    if (!data.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    return d;
}

Digest sha256(ByteSpan data) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

}  // namespace ordwick
