// Temporary files created exclusively beside their destination, and publication
// of a finished file over the destination by a replacing or an exclusive rename.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace ordwick {

// An exclusively created file. Released while armed, it deletes its file, so a
// failed or cancelled operation leaves nothing behind.
class TempFile {
  public:
    TempFile(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    File& file() { return file_; }
    const std::string& path() const { return path_; }
    bool armed() const { return armed_; }
    // Called after a successful publication: the file now is the destination.
    void disarm() { armed_ = false; }
    // Deletes the file now (when armed) and closes the handle.
    void release();

  private:
    File file_;
    std::string path_;
    bool armed_ = true;
};

// Creates "<prefix>-<pid>-<nanoseconds>-<counter>-<attempt>.tmp" in `directory`
// ("" for the current directory), retrying up to 128 names that already exist.
Result<TempFile> create_unique_temp_file(const std::string& directory, const std::string& prefix);
// The same with the clock reading given, and the counter value the next attempt
// will draw; both exposed for tests.
Result<TempFile> create_unique_temp_file_at(const std::string& directory, const std::string& prefix,
                                            unsigned __int128 nanos);
uint64_t peek_temp_counter();
// Every prefix the program hands to create_unique_temp_file. Only a file named
// with one of these exactly, followed by the rest of the scheme, is ever taken
// for a temporary the program left behind; a new kind of temporary adds its
// prefix here.
inline constexpr std::string_view kTemporaryPrefixes[] = {
    ".tq-output",         // a new archive being written
    ".tq-stage-media",    // its Media region staged beside it
    ".tq-pack",           // "pack" before publication
    ".tq-convert",        // the native conversion's staging archive
    ".tq-tree",           // a tree conversion's staging archive
    ".tq-repack-input",   // an edit's staged addition
    ".tq-repack-icons",   // an edit's staged icons
    ".tq-repack-output",  // an edit that rewrites the archive
    ".tq-receipt",        // an addition's receipt before publication
    ".tqrestore",         // the restoration recipe of "extract"
    ".tqrestore-output",  // the archive "restore" builds
    ".tqrestore-modified",
    ".tqrebuild",  // an original being rebuilt
};
// The process id in a name made by create_unique_temp_file with one of
// kTemporaryPrefixes, or nothing when `name` is not such a name.
std::optional<uint32_t> temp_file_owner(const std::string& name);
// Deletes the temporary files in `directory` that a process of the same user
// which no longer runs left behind (a crash or a kill skips the deletion on
// release). Only regular files named by temp_file_owner are touched: files of
// a running process, of another user, links, folders and every other name are
// left alone; any failure is ignored.
void remove_dead_temporaries(const std::string& directory);
// The same sweep for files that `owner_of` names: it gives the process that
// made a file of that name, or nothing for a name it does not claim.
void remove_dead_files(const std::string& directory,
                       const std::function<std::optional<uint32_t>(const std::string&)>& owner_of);
// Runs for each name a sweep has checked and found to be a dead
// temporary, just before it removes it; only tests set it.
void set_temporary_sweep_hook(std::function<void(const std::string& name)> hook);
// The name an attempt would use.
std::string temp_file_name(const std::string& prefix, uint32_t pid, unsigned __int128 nanos,
                           uint64_t counter, unsigned attempt);

// Moves `source` over `destination`, replacing it. With `durable` the file is
// flushed before the rename and its directory after it. A destination that is
// there but is not a regular file (a folder, a link, a device, a FIFO) is
// refused with InvalidInput and `source` is left in place. A replaced regular
// file hands its permission bits, and its owner and group where the process may
// set them, to the new file first.
Status publish_file(const std::string& source, const std::string& destination, bool durable);
inline Status publish_file_durably(const std::string& source, const std::string& destination) {
    return publish_file(source, destination, true);
}

// Moves `source` to `destination` only while nothing is there: a file that
// appeared since the caller looked is never replaced, and gives InvalidInput
// "output already exists" with `source` left in place. With `durable` the file
// is flushed before the rename and its directory after it.
Status publish_new_file(const std::string& source, const std::string& destination, bool durable);

}  // namespace ordwick
