// Writes a mixed synthetic input (many files, some duplicated, half random and
// half text-like bytes) through write_archive with the default options, and
// runs `zstd -T4 -3` over the same bytes; prints both wall times, their ratio
// and the peak resident memory of each, measured with /usr/bin/time -v.
//
//   bench_write_archive [--dir DIR] [--size-mib N] [--keep]   generate, measure, compare
//   bench_write_archive --write DIR [--size-mib N]            (child) the write alone
// With --keep the generated input stays in DIR and is reused by the next run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/write_archive.h"
#include "base/options.h"
#include "platform/file.h"
#include "platform/process.h"

using namespace ordwick;

namespace {

// The files lie end to end in input.bin in list order. copy_of names an original, never another
// copy, so one lookup is enough to find the source of the bytes.
struct SyntheticFile {
    std::string directory;
    std::string name;
    uint64_t offset = 0;  // in input.bin
    uint64_t size = 0;
    bool text = false;
    int64_t copy_of = -1;  // index of the file whose bytes this one repeats
};

// The state must not be zero: the shifts and xors would then return zero forever.
uint64_t next_random(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The file list, a pure function of the total size: sizes from 4 KiB to 8 MiB,
// alternately random and text-like by volume, about one file in eight a copy
// of an earlier one.
std::vector<SyntheticFile> plan_files(uint64_t total) {
    std::vector<SyntheticFile> files;
    // The seed is constant because the parent and the --write child each build the list
    // themselves. Both must arrive at the same offsets, or the child would read the wrong ranges.
    uint64_t state = 0x1234567887654321ull;
    uint64_t offset = 0, random_bytes = 0, text_bytes = 0;
    while (offset < total) {
        SyntheticFile f;
        uint64_t r = next_random(state);
        int shift = 12 + static_cast<int>(r % 12);  // 4 KiB .. 8 MiB
        // The size lies between 2^shift and just under twice that: shift 12 gives 4096 to 8191
        // bytes. The last file is cut to what is left, so the sizes add up to exactly total.
        f.size = std::min<uint64_t>((uint64_t{1} << shift) + (r >> 40) % (uint64_t{1} << shift),
                                    total - offset);
        // Whichever kind is behind in bytes comes next, with a tie going to random, so the first
        // file is random. Copies count towards the totals too, which lets later files make up for
        // them.
        f.text = text_bytes < random_bytes;
        // Copies start only once nine files exist, so there is a choice of earlier files to
        // repeat.
        if (files.size() > 8 && next_random(state) % 8 == 0) {
            const SyntheticFile& earlier = files[next_random(state) % files.size()];
            // A copy of a copy is traced to its original: if file 12 repeats file 5 and is picked
            // here, copy_of becomes 5. The reference into the vector is used only before
            // push_back, which may move the elements.
            f.copy_of = earlier.copy_of >= 0 ? earlier.copy_of
                                             : static_cast<int64_t>(&earlier - files.data());
            // The cap matters only near the end, where a full copy would run past total. Taking
            // over the text flag makes fill_file follow the same branch as for the original.
            f.size = std::min(files[f.copy_of].size, total - offset);
            f.text = files[f.copy_of].text;
        }
        (f.text ? text_bytes : random_bytes) += f.size;
        f.offset = offset;
        // Each directory holds 64 consecutive files, so file 64 opens dir1. run_write relies on
        // files of one directory standing next to each other.
        f.directory = "dir" + std::to_string(files.size() / 64);
        f.name = "file" + std::to_string(files.size()) + (f.text ? ".txt" : ".bin");
        offset += f.size;
        files.push_back(f);
    }
    return files;
}

// The bytes depend only on the seed, the size and the kind, which is how generate reproduces a
// duplicate without keeping the original. The buffer is resized, so the caller can reuse it for
// every file.
void fill_file(const SyntheticFile& f, uint64_t seed, Bytes& out) {
    out.resize(f.size);
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    if (!f.text) {
        for (size_t i = 0; i + 8 <= out.size(); i += 8) {
            uint64_t v = next_random(state);
            std::memcpy(out.data() + i, &v, 8);
        }
        // Fills the bytes after the last whole group of eight. For 13 bytes the loop above writes
        // 0 to 7 and this one starts at 13 & ~7 = 8.
        for (size_t i = out.size() & ~size_t{7}; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(next_random(state));
        return;
    }
    static const char* const words[] = {"archive", "snapshot", "block",   "catalog", "manifest",
                                        "the",     "of",       "and",     "frame",   "media",
                                        "record",  "index",    "content", "version", "update",
                                        "title",   "0x1f2e",   "{\"id\":"};
    size_t i = 0;
    while (i < out.size()) {
        uint64_t r = next_random(state);
        // The 18 must match the number of words in the table.
        const char* w = words[r % 18];
        for (const char* p = w; *p && i < out.size(); ++p)
            out[i++] = static_cast<uint8_t>(*p);
        if (i < out.size())
            out[i++] = (r >> 20) % 11 == 0 ? '\n' : ' ';
    }
}

// A copy is filled with the index of its original as seed, and any other file with its own index.
// Writing in list order puts each file at its planned offset without seeking.
bool generate(const std::string& path, const std::vector<SyntheticFile>& files) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    Bytes buffer;
    for (size_t i = 0; i < files.size(); ++i) {
        const SyntheticFile& f = files[i];
        fill_file(f, f.copy_of >= 0 ? static_cast<uint64_t>(f.copy_of) : i, buffer);
        if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size())
            return false;
    }
    // The result of fclose counts, because the last buffered bytes may fail to reach the disk only
    // at this point.
    return std::fclose(out) == 0;
}

// Reads one file's range of input.bin, opening it at the first read.
class RangeSource final : public ByteSource {
  public:
    RangeSource(std::shared_ptr<const std::string> path, uint64_t offset, uint64_t size)
        : path_(std::move(path)), offset_(offset), size_(size) {}
    // Returns 0 once the whole range is delivered, and closes the file in that same call. Until
    // then each call asks for no more than the rest of the range: with offset 4096, size 10000 and
    // 8192 bytes done, it reads at most 1808 bytes at 12288.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (done_ == size_) {
            file_.close();
            return 0;
        }
        // The sources are all built before write_archive starts, so opening only here avoids
        // holding one open handle per file from the outset.
        if (!file_.is_open()) {
            auto opened = File::open(*path_, OpenMode::ReadOnly);
            if (!opened)
                return std::unexpected(opened.error());
            file_ = std::move(*opened);
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size_ - done_));
        auto n = file_.read_at(buffer.first(want), offset_ + done_);
        // Progress moves by the count actually returned, so a short read continues at the right
        // place. A failed read leaves done_ unchanged and passes the error on.
        if (n)
            done_ += *n;
        return n;
    }

  private:
    std::shared_ptr<const std::string> path_;
    uint64_t offset_, size_, done_ = 0;
    File file_;
};

// Runs in the child process and expects input.bin to exist already, generated for the same total.
// Its report goes to standard output, which the parent captures and prints.
int run_write(const std::string& dir, uint64_t total) {
    auto input_path = std::make_shared<const std::string>(dir + "/input.bin");
    std::vector<SyntheticFile> files = plan_files(total);
    InputTree root;
    std::string current;
    for (const SyntheticFile& f : files) {
        // A change of name starts a new directory entry, so root.back() below is always the
        // directory of the current file.
        if (root.empty() || f.directory != current) {
            root.push_back(directory_entry(f.directory, {}));
            current = f.directory;
        }
        root.back().children().push_back(file_entry(
            f.name,
            new_file_input(f.size, std::make_unique<RangeSource>(input_path, f.offset, f.size))));
    }
    WriterInput input;
    ApplicationInput app;
    app.application_id = 0x0100000000010000ull;
    app.platform = Platform::Switch1;
    app.programs.push_back(
        ProgramInput{MediaSource{}, app.application_id, std::nullopt, ProgramKind::Primary});
    SnapshotInput base;
    base.program_id = app.application_id;
    base.snapshot_type = SnapshotType::Base;
    base.tree = std::move(root);
    app.snapshots.push_back(std::move(base));
    input.applications.push_back(std::move(app));

    std::string output = dir + "/output.tq";
    std::filesystem::remove(output);
    // The old output is removed and the input tree built before the clock starts, so only
    // write_archive itself is timed here. The wall time the parent measures covers the whole
    // process.
    double start = monotonic_seconds();
    auto report = write_archive(std::move(input), output, default_writer_options());
    double elapsed = monotonic_seconds() - start;
    if (!report) {
        std::fprintf(stderr, "write_archive failed: %s\n", report.error().message.c_str());
        return 1;
    }
    const WriteReport& r = *report;
    std::printf(
        "write_archive_s=%.3f files=%u input_bytes=%llu archive_size=%llu blocks=%u raw=%u zstd=%u "
        "dedup_chunks=%llu\n",
        elapsed, r.file_count, static_cast<unsigned long long>(r.input_bytes),
        static_cast<unsigned long long>(r.archive_size), r.block_count, r.raw_blocks,
        r.zstandard_blocks, static_cast<unsigned long long>(r.deduplicated_chunks));
    std::printf(
        "phases_s input=%.3f read=%.3f hash=%.3f block_write=%.3f dedup=%.3f compression=%.3f "
        "tail=%.3f "
        "verify=%.3f flush=%.3f publish=%.3f\n",
        r.input_time.as_seconds(), r.read_time.as_seconds(), r.hash_time.as_seconds(),
        r.block_write_time.as_seconds(), r.dedup_time.as_seconds(), r.compression_time.as_seconds(),
        r.tail_time.as_seconds(), r.verify_time.as_seconds(), r.flush_time.as_seconds(),
        r.publish_time.as_seconds());
    std::printf("peak_memory_estimate_mib=%.1f peak_pending_mib=%.1f\n",
                r.peak_memory_estimate / 1048576.0, r.peak_pending_bytes / 1048576.0);
    return 0;
}

// The figures stay zero if the log cannot be opened, even when ok is true, so callers guard their
// divisions by wall.
struct Timed {
    bool ok = false;
    double wall = 0;
    double rss_mib = 0;
    double cpu = 0;  // user plus system seconds
    std::string output;
};

// Runs `command` under /usr/bin/time -v and reads its wall time and peak RSS.
Timed timed(const std::string& command, const std::string& dir) {
    Timed t;
    std::string log = dir + "/time.log";
    // The -o option sends the report of time to the log, which keeps it apart from the command's
    // own output on the pipe.
    std::string full = "/usr/bin/time -v -o '" + log + "' " + command;
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe)
        return t;
    char line[1024];
    // Reading to the end before pclose keeps the command from blocking on a full pipe. time passes
    // on the command's exit status, so ok reflects the command.
    while (std::fgets(line, sizeof line, pipe))
        t.output += line;
    t.ok = pclose(pipe) == 0;
    FILE* in = std::fopen(log.c_str(), "r");
    if (!in)
        return t;
    while (std::fgets(line, sizeof line, in)) {
        const char* wall = std::strstr(line, "Elapsed (wall clock) time (h:mm:ss or m:ss): ");
        if (wall) {
            // The label contains colons of its own, so parsing has to start after it.
            wall += std::strlen("Elapsed (wall clock) time (h:mm:ss or m:ss): ");
            double parts[3] = {0, 0, 0};
            int n = 0;
            for (const char* p = wall; n < 3;) {
                // strtod moves p to the first character after the number, and a colon there means
                // another part follows. "0:12.34" gives two parts and 12.34 s; "1:02:03" gives
                // three and 3600 + 120 + 3 = 3723 s.
                parts[n++] = std::strtod(p, const_cast<char**>(&p));
                if (*p != ':')
                    break;
                ++p;
            }
            t.wall = n == 3 ? parts[0] * 3600 + parts[1] * 60 + parts[2] : parts[0] * 60 + parts[1];
        }
        // User and system time stand on separate lines of the log, so the sum builds up over the
        // loop.
        for (const char* label : {"User time (seconds): ", "System time (seconds): "}) {
            if (const char* at = std::strstr(line, label))
                t.cpu += std::strtod(at + std::strlen(label), nullptr);
        }
        const char* rss = std::strstr(line, "Maximum resident set size (kbytes): ");
        if (rss)
            t.rss_mib =
                std::strtod(rss + std::strlen("Maximum resident set size (kbytes): "), nullptr) /
                1024.0;
    }
    std::fclose(in);
    return t;
}

// Writes every dirty page of the benchmark's file system out and commits its
// journal, so that a timed run does not pay for the input just generated or
// the outputs of an earlier run deleted (their discards run at the next
// journal commit, which a durable flush would otherwise wait for).
void settle_disk(const std::string& dir) {
    const std::string command = "sync -f '" + dir + "'";
    // A failed sync only brings a warning, and the measurement goes on.
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "warning: %s failed\n", command.c_str());
}

// Reads the input once so that the first timed run, like the later ones and
// like zstd, reads it from memory.
void warm_input(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return;
    std::vector<char> buffer(1 << 20);
    // A short read means end of file or an error, and either one ends the loop. The data itself is
    // not used.
    while (std::fread(buffer.data(), 1, buffer.size(), in) == buffer.size()) {
    }
    std::fclose(in);
}

// Takes a copy, so sorting leaves the caller's round order alone. An even count gives the lower
// middle value: for 1, 2, 3, 4 the index is 3 / 2 = 1 and the result 2.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[(values.size() - 1) / 2];
}

double best(const std::vector<double>& values) {
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp/ordwick-bench-write";
    uint64_t size_mib = 1024;
    std::string write_dir;
    bool keep = false;
    int runs = 3;
    // An option that needs a value but stands last matches none of the branches and ends in the
    // usage message with status 2. A --runs value that is not a number becomes 0 in atoi and is
    // raised to 1.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (arg == "--size-mib" && i + 1 < argc)
            size_mib = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep")
            keep = true;
        else if (arg == "--write" && i + 1 < argc)
            write_dir = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--dir DIR] [--size-mib N] [--runs N] [--keep] | --write DIR "
                         "[--size-mib N]\n",
                         argv[0]);
            return 2;
        }
    }
    const uint64_t total = size_mib << 20;
    // The child leaves here, so it neither generates input nor starts further processes.
    if (!write_dir.empty())
        return run_write(write_dir, total);

    std::filesystem::create_directories(dir);
    std::vector<SyntheticFile> files = plan_files(total);
    size_t copies = 0;
    for (const SyntheticFile& f : files)
        copies += f.copy_of >= 0;
    std::printf(
        "input: %llu MiB in %zu files (%zu copies of earlier files), half random, half text-like\n",
        static_cast<unsigned long long>(size_mib), files.size(), copies);
    std::error_code no_file;
    // If the file is missing, this overload of file_size returns the largest value instead of
    // throwing, which does not match total, so the input is generated. Only the size is compared,
    // not the contents.
    const bool reuse = keep && std::filesystem::file_size(dir + "/input.bin", no_file) == total;
    if (!reuse && !generate(dir + "/input.bin", files)) {
        std::fprintf(stderr, "cannot write %s/input.bin\n", dir.c_str());
        return 1;
    }
    // The link is resolved here because /proc/self would mean a different process once the command
    // runs. A separate process keeps the memory used for generating input out of the peak measured
    // for the write.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string write_command =
        "'" + self + "' --write '" + dir + "' --size-mib " + std::to_string(size_mib);
    const std::string zstd_command =
        "zstd -T4 -3 -q -f '" + dir + "/input.bin' -o '" + dir + "/input.bin.zst'";
    warm_input(dir + "/input.bin");
    // Rounds alternate the two so that both see the same machine load.
    std::vector<double> write_walls, zstd_walls, ratios;
    // Declared outside the loop because the summary prints the peak memory of the last round.
    Timed write, zstd;
    for (int round = 1; round <= runs; ++round) {
        // Old outputs go at the start of a round, not at its end, so the last pair is still there
        // for the size queries below. Deleting before settle_disk lets the sync cover the
        // deletions too.
        std::filesystem::remove(dir + "/output.tq");
        std::filesystem::remove(dir + "/input.bin.zst");
        settle_disk(dir);
        write = timed(write_command, dir);
        // Printed before the check, so the child's output is shown even when it failed.
        std::fputs(write.output.c_str(), stdout);
        if (!write.ok)
            return 1;
        settle_disk(dir);
        zstd = timed(zstd_command, dir);
        if (!zstd.ok) {
            std::fprintf(stderr, "zstd failed\n");
            return 1;
        }
        std::printf(
            "round %d: write_archive wall %.2f s cpu %.2f s peak RSS %.1f MiB | zstd -T4 -3 "
            "wall %.2f s cpu %.2f s | ratio %.3f\n",
            round, write.wall, write.cpu, write.rss_mib, zstd.wall, zstd.cpu,
            zstd.wall > 0 ? write.wall / zstd.wall : 0.0);
        write_walls.push_back(write.wall);
        zstd_walls.push_back(zstd.wall);
        ratios.push_back(zstd.wall > 0 ? write.wall / zstd.wall : 0.0);
    }
    uint64_t archive = std::filesystem::file_size(dir + "/output.tq");
    uint64_t zst = std::filesystem::file_size(dir + "/input.bin.zst");
    std::printf(
        "write_archive (default options, verify on): wall best %.2f s median %.2f s, peak RSS "
        "%.1f MiB (budget 512 MiB), output %.1f MiB\n",
        best(write_walls), median(write_walls), write.rss_mib, archive / 1048576.0);
    std::printf(
        "zstd -T4 -3:                                wall best %.2f s median %.2f s, peak RSS "
        "%.1f MiB, output %.1f MiB\n",
        best(zstd_walls), median(zstd_walls), zstd.rss_mib, zst / 1048576.0);
    // These come from the ratios of each round, not from the best times above. Write times of 10,
    // 12, 11 s against 10, 10, 12 s give ratios 1.0, 1.2 and 0.917, so best is 0.917 and median
    // 1.0.
    std::printf("ratio write/zstd: best %.3f, median %.3f over %d rounds (target <= 1.0)\n",
                best(ratios), median(ratios), runs);
    std::filesystem::remove(dir + "/output.tq");
    std::filesystem::remove(dir + "/input.bin.zst");
    std::filesystem::remove(dir + "/time.log");
    // With --keep the input stays for the size check of the next run; the directory itself is left
    // in place either way.
    if (!keep)
        std::filesystem::remove(dir + "/input.bin");
    return 0;
}
