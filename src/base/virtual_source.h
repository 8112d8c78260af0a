// The process-wide registry of caller-supplied virtual input files ("tqsource://"
// paths) and the reader that opens a path as a virtual source or an ordinary file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/reader.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr std::string_view kVirtualSourcePrefix = "tqsource://";

// The host's read callback: fill all `length` bytes from `offset`, return 0.
using SourceReadCallback = int32_t (*)(void* user_data, uint64_t offset, uint8_t* buffer,
                                       size_t length);

struct VirtualSource {
    uint64_t size = 0;
    std::mutex lock;  // the callback is entered for one reader of this source at a time
    SourceReadCallback read = nullptr;
    void* user_data = nullptr;
};

// Holds a registered path; dropping it unregisters the path.
class SourceRegistration {
  public:
    explicit SourceRegistration(std::string path) : path_(std::move(path)) {}
    ~SourceRegistration();
    SourceRegistration(const SourceRegistration&) = delete;
    SourceRegistration& operator=(const SourceRegistration&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::unique_ptr<SourceRegistration> register_source(const std::string& name, uint64_t size,
                                                    SourceReadCallback read, void* user_data);
void unregister_source(const std::string& path);
std::shared_ptr<VirtualSource> lookup_source(std::string_view path);
bool is_registered_source(std::string_view path);
bool is_virtual_source_path(std::string_view path);

// An opened source: a virtual source with its own position, or an ordinary file.
class SourceReader final : public ByteSource {
  public:
    explicit SourceReader(std::shared_ptr<VirtualSource> source)
        : value_(VirtualReader{std::move(source), 0}) {}
    explicit SourceReader(File file) : value_(std::move(file)) {}

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek_set(uint64_t offset);
    IoResult<uint64_t> seek_end(int64_t offset);
    IoResult<uint64_t> seek_current(int64_t offset);
    // The size: the registered size, or the file's current length.
    IoResult<uint64_t> size() const;
    bool is_virtual() const { return std::holds_alternative<VirtualReader>(value_); }
    // The ordinary file, or null for a virtual source.
    File* file() { return std::get_if<File>(&value_); }

  private:
    struct VirtualReader {
        std::shared_ptr<VirtualSource> source;
        uint64_t position;
    };
    IoResult<uint64_t> seek_virtual(VirtualReader& r, __int128 target);
    std::variant<VirtualReader, File> value_;
};

// A registered path gives a virtual reader at position 0. A name that begins
// "tqsource://" but is not registered fails as a missing file and is never
// looked up on disk; anything else is opened as an ordinary file for reading.
IoResult<SourceReader> open_source_or_file(const std::string& path);

}  // namespace ordwick
