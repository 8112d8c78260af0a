// Adaptive chunk selection over the snapshot trees of one write.
#include "archive/adaptive_chunks.h"

#include <algorithm>

#include "archive/input_plan.h"
#include "base/checksum.h"

namespace ordwick {

namespace {

using u128 = unsigned __int128;
// Decides which files keep a smaller chunk size when the extra index bytes must fit a budget. One
// pass over the snapshot trees adds up cost and benefit per key, the candidates are then ranked
// and taken greedily, and a second pass flags the candidates that were left out. Both passes
// derive the key from the same path bytes, profile and size, so a change to the key must reach
// both. Candidate memory is charged to the writer's account as it is collected.
constexpr uint64_t kDefaultChunk = 262144;
constexpr uint64_t kExtraBlockCost = 96;

// A 64 x 128-bit product in 192 bits, most significant word first.
struct Wide {
    uint64_t top;
    uint64_t mid;
    uint64_t low;
    auto operator<=>(const Wide&) const = default;
};

// Multiplies by each 64-bit half of b and adds the parts with their carries. For a = 4 and b =
// 2^64 + 2^63 the low half gives 2^65, which carries 2 into mid, and the high half gives 4, so mid
// is 6 and the other words are 0.
Wide wide_product(uint64_t a, u128 b) {
    u128 low = static_cast<u128>(a) * static_cast<uint64_t>(b);
    u128 high = static_cast<u128>(a) * static_cast<uint64_t>(b >> 64);
    u128 mid = (low >> 64) + static_cast<uint64_t>(high);
    return Wide{static_cast<uint64_t>((high >> 64) + (mid >> 64)), static_cast<uint64_t>(mid),
                static_cast<uint64_t>(low)};
}

u128 saturating_add_128(u128 a, u128 b) {
    u128 r = a + b;
    return r < a ? ~u128{0} : r;
}

// The path so far as names each followed by one zero byte.
using PathBytes = std::string;

// Files with the same captured profile and size share a key wherever they lie. Without a profile
// the path stands in, and its zero bytes keep "a/bc" and "ab/c" apart.
AdaptiveKey key_of(const FileInput& file, const PathBytes& path) {
    AdaptiveKey key{};
    Digest digest;
    if (file.captured) {
        key[0] = 1;
        digest = file.captured->sha256;
    } else {
        digest = sha256(ByteSpan(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    }
    std::copy(digest.begin(), digest.end(), key.begin() + 1);
    store_u64le(key.data() + 33, file.logical_size);
    return key;
}

// The (cost, benefit) that a file's smaller chunk size adds; cost 0 when none.
std::pair<uint64_t, u128> file_cost(const FileInput& file, const WriterOptions& options) {
    if (file.logical_size == 0)
        return {0, 0};
    // Dividing the last byte's offset gives the index of the last block, so exact multiples count
    // no extra one. For 1 MiB with chunks of 64 KiB and 256 KiB the indexes are 15 and 3: 12 extra
    // blocks cost 1152 bytes, and 10 reads give a benefit of 196608 * 10. Both chunk sizes must be
    // non-zero.
    uint64_t last = file.logical_size - 1;
    uint64_t d = adaptive_chunk_size(file, options);
    uint64_t e = std::min<uint64_t>(options.chunk_size, kDefaultChunk);
    uint64_t small = last / d;
    uint64_t large = last / e;
    uint64_t extra = small > large ? small - large : 0;
    uint64_t read_count = file.read_profile ? file.read_profile->read_count : 0;
    return {extra * kExtraBlockCost, static_cast<u128>(e - d) * read_count};
}

Status collect(const InputTree& tree, PathBytes& path, const WriterOptions& options,
               WriterMemory& memory, AdaptiveCandidates& candidates) {
    for (const InputEntry& entry : tree) {
        size_t mark = path.size();
        path.append(entry.name);
        path.push_back('\0');
        if (entry.is_directory()) {
            OW_TRY(collect(entry.children(), path, options, memory, candidates));
        } else {
            const FileInput& file = entry.file();
            AdaptiveKey key = key_of(file, path);
            OW_TRY(check_write_cancelled(options));
            auto [cost, benefit] = file_cost(file, options);
            // A pair with cost 0 is dropped whatever its benefit, so the ranking meets only
            // candidates with a real cost.
            if (cost > 0) {
                OW_TRY(
                    charge_writer_memory(memory, 384, "adaptive candidate/rank/selection scratch"));
                // Creates the entry on first sight, else adds to it: files that share a key are
                // chosen or refused together, at their summed cost.
                AdaptiveCandidate& candidate = candidates[key];
                OW_TRY(add_to(candidate.cost, cost, "adaptive cost overflow"));
                candidate.benefit = saturating_add_128(candidate.benefit, benefit);
            }
        }
        // Cuts the path back to the parent, so the next sibling starts from the same prefix.
        path.resize(mark);
    }
    return {};
}

Status mark(InputTree& tree, PathBytes& path, const WriterOptions& options,
            const AdaptiveCandidates& candidates, const std::set<AdaptiveKey>& selected) {
    for (InputEntry& entry : tree) {
        size_t length = path.size();
        path.append(entry.name);
        path.push_back('\0');
        if (entry.is_directory()) {
            OW_TRY(mark(entry.children(), path, options, candidates, selected));
        } else {
            FileInput& file = entry.file();
            AdaptiveKey key = key_of(file, path);
            OW_TRY(check_write_cancelled(options));
            // A file that never became a candidate gets 0, the same as a selected one.
            bool fallback = candidates.contains(key) && !selected.contains(key);
            file.adaptive_fallback = fallback ? 1 : 0;
        }
        path.resize(length);
    }
    return {};
}

}  // namespace

// The products are compared exactly, in 192 bits. Saturating them at 2^128 - 1
// would make the order intransitive (two products that both saturate would tie
// and fall back to the keys, while a third candidate still compares by ratio
// against each), which no sort may be handed.
bool rank_adaptive_candidates(const AdaptiveKey& a_key, const AdaptiveCandidate& a,
                              const AdaptiveKey& b_key, const AdaptiveCandidate& b) {
    // Cross-multiplying compares the ratios without division. With cost 96 and benefit 960 against
    // cost 192 and benefit 1344, left is 129024 and right 184320, so a, at 10 per byte against 7,
    // comes first.
    Wide left = wide_product(a.cost, b.benefit);
    Wide right = wide_product(b.cost, a.benefit);
    if (left != right)
        return left < right;
    return a_key < b_key;
}

Status collect_adaptive_candidates(const InputTree& tree, const WriterOptions& options,
                                   WriterMemory& memory, AdaptiveCandidates& candidates) {
    // The path starts empty for each tree, so an unprofiled file with the same path and size in
    // two snapshots has one key.
    PathBytes path;
    return collect(tree, path, options, memory, candidates);
}

std::set<AdaptiveKey> choose_adaptive_candidates(const AdaptiveCandidates& candidates,
                                                 uint64_t budget) {
    std::vector<AdaptiveCandidates::const_iterator> ranked;
    ranked.reserve(candidates.size());
    for (auto it = candidates.begin(); it != candidates.end(); ++it)
        ranked.push_back(it);
    std::sort(ranked.begin(), ranked.end(), [](auto a, auto b) {
        return rank_adaptive_candidates(a->first, a->second, b->first, b->second);
    });
    std::set<AdaptiveKey> selected;
    uint64_t remaining = budget;
    for (auto it : ranked) {
        // With 1000 left and ranked costs of 1152, 576, 480 and 384, the second and the fourth are
        // taken and 40 remains. A cost equal to the remainder still fits.
        if (it->second.cost > remaining)
            continue;  // a later, cheaper candidate may still fit
        selected.insert(it->first);
        remaining -= it->second.cost;
    }
    return selected;
}

Status mark_adaptive_fallbacks(InputTree& tree, const WriterOptions& options,
                               const AdaptiveCandidates& candidates,
                               const std::set<AdaptiveKey>& selected) {
    PathBytes path;
    return mark(tree, path, options, candidates, selected);
}

Status select_adaptive_chunks(std::vector<ApplicationInput>& applications, const PlanTotals& totals,
                              const WriterOptions& options, WriterMemory& memory) {
    if (options.adaptive == 0)
        return {};
    uint64_t scratch = OW_TRY(checked_mul(352, totals.max_depth, "adaptive selection overflow"));
    OW_TRY(charge_writer_memory(memory, scratch, "adaptive selection scratch"));
    AdaptiveCandidates candidates;
    for (const ApplicationInput& application : applications) {
        for (const SnapshotInput& snapshot : application.snapshots) {
            OW_TRY(collect_adaptive_candidates(snapshot.tree, options, memory, candidates));
        }
    }
    // Choosing has to wait until all trees are collected, since a later snapshot can still add
    // cost and benefit to a key.
    std::set<AdaptiveKey> selected =
        choose_adaptive_candidates(candidates, options.adaptive_budget);
    for (ApplicationInput& application : applications) {
        for (SnapshotInput& snapshot : application.snapshots) {
            OW_TRY(mark_adaptive_fallbacks(snapshot.tree, options, candidates, selected));
        }
    }
    return {};
}

}  // namespace ordwick
