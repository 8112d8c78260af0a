// Plumbing shared by the fuzz targets: a scratch folder per process, command
// lines through ordwick_run, an archive source over memory, and the repair of
// an archive's header digests so that mutations reach the sections behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/options.h"
#include "ordwick.h"
#include "reader/archive_source.h"

namespace ordwick::fuzz {

// Budgets that keep one run well inside the fuzzer's memory limit.
inline constexpr const char* kMemoryMib = "512";
WriterOptions fuzz_options();

// A fresh folder below the system's temporary folder, removed when the
// process ends; `fresh` empties it first.
const std::string& scratch_folder();
std::string scratch(const std::string& name);
void remove_path(const std::string& path);
void make_folder(const std::string& path);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, ByteSpan bytes);
bool path_exists(const std::string& path);

struct CommandRun {
    int32_t result = -1;
    std::string message;
    std::vector<std::string> lines;
    bool has_line(const std::string& text) const;
};

// One command line through ordwick_run; the budget options are appended. An
// internal error (result 4: something escaped the command as an exception)
// fails the target.
CommandRun run_command(std::vector<std::string> arguments);

// Stops the process (the fuzzer reports a crash) when a promised property fails.
[[noreturn]] void property_failed(const std::string& what, const std::string& detail);

// The bytes registered as a virtual source through the C interface, for as
// long as the object lives.
class VirtualSource {
  public:
    VirtualSource(const char* name, ByteSpan bytes);
    ~VirtualSource();
    VirtualSource(const VirtualSource&) = delete;
    VirtualSource& operator=(const VirtualSource&) = delete;
    std::string path() const;

  private:
    ByteSpan bytes_;
    ::SourceHandle* handle_ = nullptr;
};

class MemoryArchiveSource final : public ArchiveSource {
  public:
    explicit MemoryArchiveSource(ByteSpan bytes) : bytes_(bytes) {}
    uint64_t length() const override { return bytes_.size(); }
    Status read_exact_at(uint64_t offset, MutableByteSpan buffer) const override;

  private:
    ByteSpan bytes_;
};

// Rewrites the Catalog, Manifest and index digests of both header slots from
// the ranges the slots name (where those lie inside the file), and then each
// slot's CRC-32C, so that a mutated section is judged by its content.
void repair_header_digests(Bytes& archive);

}  // namespace ordwick::fuzz
