// The deterministic LZ4 block encoder: a single forward pass with a zeroed
// table of 32-bit positions, the skip heuristic and the end-of-block limits.
#include "restore/lz4_encoder.h"

#include <algorithm>
#include <vector>

namespace ordwick {

namespace {

constexpr uint64_t kHashMultiplier = 0xCF1BBCDCBB000000ull;
constexpr size_t kMinMatch = 4;
// No match starts in the last 11 bytes, none reaches into the last 5.
constexpr size_t kStartMargin = 11;
constexpr size_t kEndLiterals = 5;
// Inputs this short hold no possible match and are stored as literals.
constexpr size_t kLiteralOnlyMax = 12;
// The search step grows by one every 2^6 failed attempts.
constexpr unsigned kSkipTrigger = 6;

}  // namespace

uint32_t lz4_hash5(ByteSpan input, size_t position, uint8_t hash_log) {
    uint64_t v = load_u64le(input.data() + position);
    return static_cast<uint32_t>((v * kHashMultiplier) >> (64 - hash_log));
}

bool lz4_match4(ByteSpan input, size_t a, size_t b) {
    return load_u32le(input.data() + a) == load_u32le(input.data() + b);
}

void lz4_push_length(Bytes& out, size_t n) {
    while (n >= 255) {
        out.push_back(255);
        n -= 255;
    }
    out.push_back(static_cast<uint8_t>(n));
}

size_t lz4_push_literals(Bytes& out, ByteSpan literals) {
    size_t count = literals.size();
    size_t token = out.size();
    out.push_back(static_cast<uint8_t>(std::min<size_t>(count, 15) << 4));
    if (count >= 15)
        lz4_push_length(out, count - 15);
    out.insert(out.end(), literals.begin(), literals.end());
    return token;
}

Result<Bytes> lz4_compress_deterministic(ByteSpan input, uint8_t hash_log) {
    const size_t len = input.size();
    if (len == 0 || len > kLz4EncoderMaxInput || hash_log < kLz4EncoderMinHashLog ||
        hash_log > kLz4EncoderMaxHashLog) {
        return fail(WriterErrorKind::Integrity, "invalid restoration LZ4 parameters");
    }
    Bytes out;
    out.reserve(len + len / 255 + 16);
    if (len <= kLiteralOnlyMax) {
        lz4_push_literals(out, input);
        return out;
    }

    // Every bucket starts at position 0, which is therefore never hashed itself.
    std::vector<uint32_t> table(size_t{1} << hash_log, 0);
    const size_t limit = len - kStartMargin;  // the furthest a search may reach
    const size_t match_limit = len - kEndLiterals;
    size_t anchor = 0;
    size_t ip = 1;
    uint32_t h = lz4_hash5(input, ip, hash_log);

    while (true) {
        // Search forward for a position whose bucket names an equal 4-byte prefix.
        // Inputs are at most 64 KiB, so every candidate lies within a 16-bit offset.
        size_t match = 0;
        size_t step = 1;
        size_t attempts = size_t{1} << kSkipTrigger;
        bool found = false;
        while (true) {
            size_t forward = ip + step;
            if (forward > limit)
                break;
            size_t candidate = table[h];
            uint32_t next_h = lz4_hash5(input, forward, hash_log);
            table[h] = static_cast<uint32_t>(ip);
            step = attempts >> kSkipTrigger;
            ++attempts;
            if (lz4_match4(input, candidate, ip)) {
                match = candidate;
                found = true;
                break;
            }
            ip = forward;
            h = next_h;
        }
        if (!found)
            break;

        while (ip > anchor && match > 0 && input[ip - 1] == input[match - 1]) {
            --ip;
            --match;
        }
        size_t token = lz4_push_literals(out, input.subspan(anchor, ip - anchor));

        // Emit the match, then try the position right after it without a search;
        // a hit there starts a sequence without literals.
        bool ended = false;
        while (true) {
            uint8_t offset[2];
            store_u16le(offset, static_cast<uint16_t>(ip - match));
            out.insert(out.end(), offset, offset + 2);

            size_t p = ip + kMinMatch;
            size_t q = match + kMinMatch;
            while (p + 8 <= match_limit &&
                   load_u64le(input.data() + p) == load_u64le(input.data() + q)) {
                p += 8;
                q += 8;
            }
            while (p < match_limit && input[p] == input[q]) {
                ++p;
                ++q;
            }
            size_t code = p - ip - kMinMatch;
            out[token] |= static_cast<uint8_t>(std::min<size_t>(code, 15));
            if (code >= 15)
                lz4_push_length(out, code - 15);
            anchor = ip = p;
            if (ip >= limit) {
                ended = true;
                break;
            }

            table[lz4_hash5(input, ip - 2, hash_log)] = static_cast<uint32_t>(ip - 2);
            h = lz4_hash5(input, ip, hash_log);
            size_t candidate = table[h];
            table[h] = static_cast<uint32_t>(ip);
            if (!lz4_match4(input, candidate, ip))
                break;
            token = out.size();
            out.push_back(0);
            match = candidate;
        }
        if (ended)
            break;
        ++ip;
        h = lz4_hash5(input, ip, hash_log);
    }

    lz4_push_literals(out, input.subspan(anchor));
    return out;
}

}  // namespace ordwick
