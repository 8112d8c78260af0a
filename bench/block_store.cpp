// Stores 512 MiB of mixed input (half random bytes, half text-like data) through
// the block store with 4 workers at the default level, runs `zstd -T4 -3` over
// the same bytes, and prints both wall times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/block_store.h"
#include "archive/output_writer.h"
#include "platform/file.h"
#include "platform/process.h"

using namespace ordwick;

namespace {

// The input has to be a whole number of segments, since make_input fills a full kSegment at each
// step without checking the end of the buffer. Here 512 / 4 gives 128 segments, 64 of each kind.
constexpr size_t kInputBytes = 512 * kMiB;
constexpr size_t kSegment = 4 * kMiB;  // random and text segments alternate
constexpr int kRounds = 3;

uint64_t next_random(uint64_t& state) {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The generator starts from a constant, so every run of the benchmark stores the same bytes and
// results can be compared between runs. Even segments are random and odd ones text-like, so the
// first 4 MiB are random.
Bytes make_input() {
    static const char* const kWords[] = {
        "archive", "block",   "frame",   "snapshot", "title",  "the",     "of",
        "and",     "update",  "content", "data",     "stream", "version", "record",
        "index",   "program", "a",       "to",       "system", "manual",  "release",
        "package", "install", "network", "player",   "level",  "option"};
    Bytes data(kInputBytes);
    uint64_t state = 12345;
    for (size_t at = 0; at < data.size(); at += kSegment) {
        uint8_t* p = data.data() + at;
        if ((at / kSegment) % 2 == 0) {
            // Each step writes eight bytes, so kSegment must stay a multiple of 8 or the last
            // store would run past the segment.
            for (size_t i = 0; i < kSegment; i += 8)
                store_u64le(p + i, next_random(state));
            continue;
        }
        size_t i = 0;
        while (i < kSegment) {
            uint64_t r = next_random(state);
            const char* w = kWords[r % std::size(kWords)];
            for (; *w && i < kSegment; ++w)
                p[i++] = static_cast<uint8_t>(*w);
            // One draw serves the whole word: its remainder picks the word, and higher bits pick
            // the separator and decide whether a number follows. Each write checks the bound
            // again, because the word may have ended exactly at the segment's end.
            if (i < kSegment)
                p[i++] = (r >> 32) % 13 == 0 ? '\n' : ((r >> 40) % 9 == 0 ? ',' : ' ');
            if (i < kSegment && (r >> 48) % 29 == 0) {
                // a number now and then, as logs and tables have
                int n = std::snprintf(reinterpret_cast<char*>(p + i), kSegment - i, "%u ",
                                      static_cast<unsigned>(r >> 20) % 100000);
                // snprintf returns the length it wanted, not what fitted. With 3 bytes left and
                // "12345 " to print, it writes "12" and a terminator but returns 6, so the sum is
                // clamped to kSegment. Otherwise the terminator lies at the new i and the next
                // word overwrites it.
                i = std::min(kSegment, i + static_cast<size_t>(n > 0 ? n : 0));
            }
        }
    }
    return data;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct StoreRun {
    double seconds = 0;
    uint64_t output_bytes = 0;
    uint64_t blocks = 0;
    uint64_t frames = 0;
};

// The clock runs from opening the file to the end of the flush, so setup, finishing and flushing
// all count towards the time. The input comes straight from memory, and CreateOrTruncate lets each
// round reuse the same path.
StoreRun run_block_store(const Bytes& input, const std::string& path) {
    WriterOptions options;
    options.workers = 4;
    WriterMemory memory = WriterMemory::for_options(options);
    WriteStatistics statistics;
    StoreRun run;
    auto start = std::chrono::steady_clock::now();
    File file = File::open(path, OpenMode::CreateOrTruncate).value();
    OutputWriter writer = new_output_writer(file);
    // These 8192 bytes go through the writer before the store starts, so they are part of the
    // position reported as output_bytes.
    Bytes header(8192, 0);
    if (!write_output_bytes(writer, header, options))
        std::abort();
    auto store = BlockStore::start(writer, options, memory);
    if (!store) {
        std::fprintf(stderr, "block store: %s\n", store.error().message.c_str());
        std::exit(1);
    }
    // The last chunk is cut to the bytes that remain, so the input size need not be a multiple of
    // chunk_size.
    for (size_t at = 0; at < input.size(); at += options.chunk_size) {
        ByteSpan chunk =
            ByteSpan(input).subspan(at, std::min<size_t>(options.chunk_size, input.size() - at));
        auto stored = store_chunk(*store, chunk, memory, options, statistics);
        if (!stored) {
            std::fprintf(stderr, "store_chunk: %s\n", stored.error().message.c_str());
            std::exit(1);
        }
    }
    if (auto r = finish_block_store(*store, options, statistics); !r) {
        std::fprintf(stderr, "finish: %s\n", r.error().message.c_str());
        std::exit(1);
    }
    if (!flush_output(writer))
        std::abort();
    run.seconds = seconds_since(start);
    run.output_bytes = writer.position();
    run.blocks = store->blocks().size();
    for (const BlockRecord& b : store->blocks())
        run.frames += b.codec == BlockCodec::Zstandard;
    return run;
}

// The time covers starting the shell and zstd as well as reading and writing the files. The -f
// option lets later rounds overwrite the output of the first.
double run_zstd(const std::string& input_path, const std::string& output_path) {
    std::string command = "zstd -T4 -3 -q -f '" + input_path + "' -o '" + output_path + "'";
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "zstd failed: %s\n", command.c_str());
        std::exit(1);
    }
    return seconds_since(start);
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    // The process id keeps benchmarks that run at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() /
                   ("ordwick-bench-block-store-" + std::to_string(current_process_id()));
    fs::create_directories(dir);
    std::string input_path = (dir / "input.bin").string();
    std::string store_path = (dir / "store.tq").string();
    std::string zstd_path = (dir / "input.bin.zst").string();

    Bytes input = make_input();
    {
        // The inner scope closes the stream, so its buffered bytes reach the file before zstd
        // opens it.
        std::ofstream out(input_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()),
                  static_cast<std::streamsize>(input.size()));
    }
    std::printf("input_bytes=%zu (half random, half text-like) processors=%u\n", input.size(),
                available_processors());

    // Starting far above any real time makes the first round set both values.
    double best_store = 1e300, best_zstd = 1e300;
    StoreRun last;
    for (int round = 0; round < kRounds; ++round) {
        last = run_block_store(input, store_path);
        double z = run_zstd(input_path, zstd_path);
        std::printf("round %d: block_store_s=%.3f zstd_s=%.3f\n", round, last.seconds, z);
        best_store = std::min(best_store, last.seconds);
        best_zstd = std::min(best_zstd, z);
    }
    std::error_code ec;
    uint64_t zstd_bytes = fs::file_size(zstd_path, ec);
    std::printf("block_store: %.3f s, %llu bytes stored in %llu blocks (%llu Zstandard)\n",
                best_store, static_cast<unsigned long long>(last.output_bytes),
                static_cast<unsigned long long>(last.blocks),
                static_cast<unsigned long long>(last.frames));
    std::printf("zstd -T4 -3: %.3f s, %llu bytes\n", best_zstd,
                static_cast<unsigned long long>(zstd_bytes));
    // The two best times may come from different rounds. Below 1.0 the block store was faster; the
    // target is only printed and does not affect the exit status.
    std::printf("ratio block_store/zstd = %.3f (target at most 1.0)\n", best_store / best_zstd);
    fs::remove_all(dir, ec);
    return 0;
}
