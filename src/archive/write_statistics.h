// Durations and the streaming statistics that file streaming, deduplication,
// compression and the output writer advance during one write.
#pragma once

#include <chrono>
#include <cstdint>

namespace ordwick {

// Seconds and nanoseconds (below 10^9); elapsed times are added to it.
struct Duration {
    uint64_t seconds = 0;
    uint32_t nanos = 0;

    static Duration from_nanos(uint64_t total) {
        return Duration{total / 1'000'000'000u, static_cast<uint32_t>(total % 1'000'000'000u)};
    }
    void add(Duration other) {
        seconds += other.seconds;
        nanos += other.nanos;
        if (nanos >= 1'000'000'000u) {
            nanos -= 1'000'000'000u;
            seconds += 1;
        }
    }
    // Whole nanoseconds in 128 bits, for rates.
    unsigned __int128 total_nanos() const {
        return static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanos;
    }
    double as_seconds() const { return static_cast<double>(seconds) + nanos / 1e9; }
    bool operator==(const Duration&) const = default;
};

// Measures elapsed time on the monotonic clock from its construction.
class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    Duration elapsed() const {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - start_);
        return Duration::from_nanos(ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0);
    }
    // Adds the elapsed time to `total`.
    void add_to(Duration& total) const { total.add(elapsed()); }

  private:
    std::chrono::steady_clock::time_point start_;
};

// Created with every field zero by the write driver and copied into its report.
// It belongs to the writing thread; the figures of pool jobs are added when
// their results come back to it.
struct WriteStatistics {
    uint64_t peak_context_bytes = 0;  // largest compression-context memory size seen
    uint64_t peak_pending_bytes = 0;  // largest byte count held by pending compression jobs
    Duration input_time;              // read plus SHA-256 of every input piece
    Duration read_time;               // reads of input pieces
    Duration hash_time;               // SHA-256 of pieces and CRC-32C granule vectors of chunks
    Duration block_write_time;        // write_block
    Duration dedup_time;              // deduplication lookups and comparisons
    Duration compression_time;        // compression of blocks, inline or in the pool
    uint64_t compressed_blocks = 0;   // new blocks that went through compression
    uint64_t stored_twin_blocks = 0;  // new blocks that took a stored twin's payload instead

    void raise_peak_context(uint64_t bytes) {
        if (bytes > peak_context_bytes)
            peak_context_bytes = bytes;
    }
    void raise_peak_pending(uint64_t bytes) {
        if (bytes > peak_pending_bytes)
            peak_pending_bytes = bytes;
    }
};

}  // namespace ordwick
