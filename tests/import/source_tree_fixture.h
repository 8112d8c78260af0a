// Scratch source folders for the pinned-root, reader and inventory tests: files,
// directories and links written below a scratch folder, and macOS metadata bytes.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <string>

#include "archive/scratch_dir.h"
#include "base/bytes.h"

namespace ordwick::testing {

class SourceFolder {
  public:
    std::string root() const { return dir_.path(); }
    std::string path(const std::string& relative) const {
        return relative.empty() ? dir_.path() : dir_.file(relative);
    }
    void write(const std::string& relative, const Bytes& bytes) {
        std::filesystem::path at = path(relative);
        std::filesystem::create_directories(at.parent_path());
        write_file_bytes(at.string(), bytes);
    }
    void write_text(const std::string& relative, const std::string& text) {
        write(relative, Bytes(text.begin(), text.end()));
    }
    void make_directory(const std::string& relative) {
        std::filesystem::create_directories(path(relative));
    }
    void link(const std::string& relative, const std::string& target) {
        std::filesystem::path at = path(relative);
        std::filesystem::create_directories(at.parent_path());
        std::filesystem::create_symlink(target, at);
    }
    void make_fifo(const std::string& relative) { ::mkfifo(path(relative).c_str(), 0600); }
    // Sets the last-write time of a file to `seconds` after 1970.
    void touch(const std::string& relative, long seconds) {
        struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimes(path(relative).c_str(), times);
    }

  private:
    ScratchDir dir_;
};

// An AppleDouble companion of `size` bytes (at least 38) with one entry at
// `entry_offset` of `entry_length` bytes.
inline Bytes apple_double(size_t size, uint32_t entry_offset, uint32_t entry_length) {
    Bytes out(size, 0);
    const uint8_t magic[8] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    std::copy(magic, magic + 8, out.begin());
    out[25] = 1;  // one entry
    auto put_be32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put_be32(26, 9);
    put_be32(30, entry_offset);
    put_be32(34, entry_length);
    return out;
}

inline Bytes ds_store(size_t size) {
    Bytes out(size, 0);
    const uint8_t magic[8] = {0x00, 0x00, 0x00, 0x01, 0x42, 0x75, 0x64, 0x31};
    std::copy(magic, magic + std::min<size_t>(8, size), out.begin());
    return out;
}

}  // namespace ordwick::testing
