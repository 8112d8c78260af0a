// CRC-32C with the SSE4.2 instruction (and an eight-lane form for granule
// vectors) or slicing-by-8 tables; SHA-256 through libcrypto.
#include "base/checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

namespace ordwick {

namespace {

// Computes CRC-32C and SHA-256 for the rest of the library. A CRC call is sent to the SSE4.2 or
// the table path by a cached processor check, and both give the same value. Internal helpers pass
// the raw register along; the public functions invert it on entry and exit. Granule vectors take
// full stripes through the eight-lane loop and leave the rest to the plain loop. Sha256 owns a
// libcrypto context that finish makes ready for another message.
constexpr uint32_t kPolynomial = 0x82F63B78u;

// t[0] advances the register by one byte; t[k][b] is the effect of byte b followed by k zero
// bytes, which lets eight lookups be combined with XOR.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
            t[0][i] = c;
        }
        for (int k = 1; k < 8; ++k) {
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
};

const CrcTables& tables() {
    // Built on first use; initialization of a local static is thread-safe, so concurrent first
    // callers see complete tables.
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
        // The register overlaps the first four bytes only. The lowest byte of w comes first in the
        // data and has seven bytes after it, hence t[7]; the last byte uses t[0].
        uint64_t w = load_u64le(p) ^ reg;
        reg = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^
              t[4][(w >> 24) & 0xFF] ^ t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^
              t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
        p += 8;
        n -= 8;
    }
    while (n--)
        reg = t[0][(reg ^ *p++) & 0xFF] ^ (reg >> 8);
    return reg;
}

// Polynomial arithmetic modulo the CRC polynomial in the reflected bit order
// (bit 31 is x^0), used to join the CRCs of adjacent pieces.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        // Multiplies b by x: a right shift in this bit order, with the x^32 term that falls out of
        // bit 0 folded back through the polynomial.
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(8 × bytes) modulo the polynomial.
uint32_t shift_operator(uint64_t bytes) {
    uint32_t result = 1u << 31;  // x^0
    uint32_t square = 1u << 30;  // x^1, squared once per bit of the bit count
    // Square-and-multiply over the bit count. For one 32 KiB lane that is 262144 = 2^18 bits, so
    // 18 squarings come before the single multiply into the result.
    for (uint64_t bits = bytes * 8; bits != 0; bits >>= 1) {
        if (bits & 1)
            result = multiply_mod(square, result);
        square = multiply_mod(square, square);
    }
    return result;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardware_chain(uint32_t reg, const uint8_t* p,
                                                          size_t n) {
    uint64_t r = reg;
    while (n >= 8) {
        r = __builtin_ia32_crc32di(r, load_u64le(p));
        p += 8;
        n -= 8;
    }
    uint32_t r32 = static_cast<uint32_t>(r);
    while (n--)
        r32 = __builtin_ia32_crc32qi(r32, *p++);
    return r32;
}

// Long buffers run as three interleaved chains over adjacent lanes, joined by
// polynomial shifts: the same result as one chain, without waiting on the
// instruction's latency.
constexpr size_t kLane = 32 * 1024;

__attribute__((target("sse4.2"))) uint32_t hardware_register(uint32_t reg, const uint8_t* p,
                                                             size_t n) {
    // Depends only on the lane length, so it is computed once and reused by every call.
    static const uint32_t lane_shift = shift_operator(kLane);
    while (n >= 3 * kLane) {
        // The first lane continues the caller's register; the other two start fresh, so that each
        // ends as a standalone CRC that can be joined.
        uint64_t r0 = reg, r1 = 0xFFFFFFFFu, r2 = 0xFFFFFFFFu;
        for (size_t w = 0; w < kLane; w += 8) {
            r0 = __builtin_ia32_crc32di(r0, load_u64le(p + w));
            r1 = __builtin_ia32_crc32di(r1, load_u64le(p + kLane + w));
            r2 = __builtin_ia32_crc32di(r2, load_u64le(p + 2 * kLane + w));
        }
        uint32_t c0 = ~static_cast<uint32_t>(r0), c1 = ~static_cast<uint32_t>(r1),
                 c2 = ~static_cast<uint32_t>(r2);
        // The CRC of A followed by B is A's CRC shifted by B's length, XOR B's CRC. Here c0 is
        // shifted over the second lane and joined with c1, then that result is shifted over the
        // third and joined with c2. The rule needs the inverted values, not raw registers.
        uint32_t joined = multiply_mod(lane_shift, multiply_mod(lane_shift, c0) ^ c1) ^ c2;
        // Back to register form for the next round or for hardware_chain, which handles the
        // remaining bytes below 96 KiB.
        reg = ~joined;
        p += 3 * kLane;
        n -= 3 * kLane;
    }
    return hardware_chain(reg, p, n);
}

// Eight granules of one 128 KiB stripe at once: independent registers hide the
// instruction's latency.
__attribute__((target("sse4.2"))) void hardware_stripe(const uint8_t* stripe, uint32_t out[8]) {
    uint64_t r[8];
    // Every granule starts from a fresh register because its CRC stands alone and is not chained
    // to its neighbour.
    for (auto& v : r)
        v = 0xFFFFFFFFu;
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
    for (int i = 0; i < 8; ++i)
        out[i] = ~static_cast<uint32_t>(r[i]);
}
#else
// detect_hardware returns false on this platform, so crc32c_extend does not come here; a direct
// crc32c_hardware call still gets the same value from the tables.
uint32_t hardware_register(uint32_t reg, const uint8_t* p, size_t n) {
    return table_register(reg, p, n);
}
#endif

}  // namespace

bool crc32c_hardware_available() {
    static const bool available = detect_hardware();
    return available;
}

uint32_t crc32c_table(uint32_t crc, ByteSpan data) {
    // The inversion on entry undoes the one on the previous exit, so extending piece by piece
    // equals one pass over the joined data. A starting crc of 0 becomes the all-ones register.
    return ~table_register(~crc, data.data(), data.size());
}

uint32_t crc32c_hardware(uint32_t crc, ByteSpan data) {
    return ~hardware_register(~crc, data.data(), data.size());
}

uint32_t crc32c_extend(uint32_t crc, ByteSpan data) {
    return crc32c_hardware_available() ? crc32c_hardware(crc, data) : crc32c_table(crc, data);
}

uint32_t crc32c(ByteSpan data) {
    return crc32c_extend(0, data);
}

void crc32c_granules_plain(ByteSpan data, std::vector<uint32_t>& out) {
    // The last granule may be short: 40000 bytes append CRCs of 16384, 16384 and 7232 bytes. Empty
    // data appends nothing.
    for (size_t off = 0; off < data.size(); off += kCrcGranule) {
        out.push_back(crc32c(data.subspan(off, std::min(kCrcGranule, data.size() - off))));
    }
}

void crc32c_granules(ByteSpan data, std::vector<uint32_t>& out) {
    constexpr size_t kStripe = 8 * kCrcGranule;
    // Grow geometrically: callers append the vectors of many blocks to one list,
    // and an exact reserve per call would copy the whole list every time.
    size_t needed = out.size() + (data.size() + kCrcGranule - 1) / kCrcGranule;
    if (needed > out.capacity())
        out.reserve(std::max(needed, 2 * out.capacity()));
    size_t off = 0;
#if defined(__x86_64__)
    if (data.size() >= kStripe && crc32c_hardware_available()) {
        // Only whole stripes go through here. With 300000 bytes, two stripes give 16 CRCs and the
        // 37856 bytes left give 3 more below.
        for (; data.size() - off >= kStripe; off += kStripe) {
            uint32_t lanes[8];
            hardware_stripe(data.data() + off, lanes);
            out.insert(out.end(), lanes, lanes + 8);
        }
    }
#endif
    // Takes the tail after the stripes, or the whole input when no stripe ran; granule order is
    // kept either way.
    crc32c_granules_plain(data.subspan(off), out);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        std::abort();  // out of memory or a broken libcrypto: nothing sensible remains
    }
}

Sha256::~Sha256() {
    if (ctx_)
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// The source is left with a null context, so afterwards it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) {
    other.ctx_ = nullptr;
}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    // Without this check a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        if (ctx_)
            EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Sha256::update(ByteSpan data) {
    // An empty span may carry a null pointer; skipping it leaves the digest unchanged.
    if (!data.empty())
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

Digest Sha256::finish() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &len);
    // A finalized context takes no more data until it is initialized again. This makes the object
    // reusable, and a second finish without an update returns the digest of empty input.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
    return d;
}

Digest sha256(ByteSpan data) {
    Digest d{};
    unsigned int len = 0;
    // One-shot form: libcrypto handles the context itself, so no Sha256 object is needed.
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
}

}  // namespace ordwick
