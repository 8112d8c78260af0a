// Adaptive chunk selection: which files whose read profiles ask for 64 KiB
// chunks get them, ranked by benefit per cost within the adaptive byte budget.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "archive/writer_input.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

// Byte 0: 1 with a captured profile; bytes 1..32: its SHA-256 or the path
// digest; bytes 33..40: the logical size, little-endian. Compared as bytes.
using AdaptiveKey = std::array<uint8_t, 41>;

struct AdaptiveCandidate {
    unsigned __int128 benefit = 0;  // saturating at 2^128 - 1
    uint64_t cost = 0;              // 96 bytes per extra block
};

using AdaptiveCandidates = std::map<AdaptiveKey, AdaptiveCandidate>;

// True when `a` ranks before `b`: the higher benefit per cost first, then the
// smaller key. A strict total order over distinct keys.
bool rank_adaptive_candidates(const AdaptiveKey& a_key, const AdaptiveCandidate& a,
                              const AdaptiveKey& b_key, const AdaptiveCandidate& b);

// Adds every candidate file of one snapshot tree into `candidates`.
Status collect_adaptive_candidates(const InputTree& tree, const WriterOptions& options,
                                   WriterMemory& memory, AdaptiveCandidates& candidates);

// The keys taken greedily, in rank order, while `budget` lasts.
std::set<AdaptiveKey> choose_adaptive_candidates(const AdaptiveCandidates& candidates,
                                                 uint64_t budget);

// Sets `adaptive_fallback` on every file of one tree: 1 for a candidate that was
// not selected, else 0.
Status mark_adaptive_fallbacks(InputTree& tree, const WriterOptions& options,
                               const AdaptiveCandidates& candidates,
                               const std::set<AdaptiveKey>& selected);

// The whole selection over the snapshot trees of a write, in the canonical order
// the Catalog model has sorted them into; nothing when the adaptive flag is off.
// `totals` is the plan of all snapshot trees.
Status select_adaptive_chunks(std::vector<ApplicationInput>& applications, const PlanTotals& totals,
                              const WriterOptions& options, WriterMemory& memory);

}  // namespace ordwick
