// Unique temporary names, exclusive creation, and replacing or exclusive renames.
#include "base/temp_file.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string_view>

#include "platform/file_access.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/rename_noreplace.h"

namespace ordwick {

namespace {
// Names, creates, sweeps and publishes temporary files. Creation draws from this process-wide
// counter for each attempt, so threads asking at the same nanosecond still get different names.
// The name carries the process id, which the sweep later parses back to tell files of ended
// processes from those still in use. A TempFile deletes its path on release unless it was disarmed
// or moved from; publication works on paths alone, so the caller has to disarm after it succeeds.
std::atomic<uint64_t> g_temp_counter{0};

// std::to_string has no 128-bit overload. Digits come out lowest first and go in at the front: 120
// builds "0", "20", "120". Zero returns early because the loop would leave an empty text, which
// temp_file_owner refuses as a field.
std::string u128_decimal(unsigned __int128 v) {
    if (v == 0)
        return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}
}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::move(other.path_)), armed_(other.armed_) {
    // Exactly one object may stay armed for a path; otherwise the moved-from object's destructor
    // would delete the file the new owner still uses.
    other.armed_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test a self-move would release, and so delete, the very file it is meant to
    // keep. For another object, release first disposes of the file held until now.
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
        path_ = std::move(other.path_);
        armed_ = other.armed_;
        other.armed_ = false;
    }
    return *this;
}

TempFile::~TempFile() {
    release();
}

void TempFile::release() {
    // Disarming after the removal makes a second call, such as the destructor's after an explicit
    // release, leave the path alone, where another file may stand by then.
    if (armed_) {
        (void)remove_file(path_);  // a file already gone is not a failure
        armed_ = false;
    }
    file_.close();
}

// The field order is a contract with temp_file_owner, which parses it back. Prefix ".tq-pack", pid
// 42, nanos 1000, counter 7 and attempt 0 give ".tq-pack-42-1000-7-0.tmp".
std::string temp_file_name(const std::string& prefix, uint32_t pid, unsigned __int128 nanos,
                           uint64_t counter, unsigned attempt) {
    return prefix + "-" + std::to_string(pid) + "-" + u128_decimal(nanos) + "-" +
           std::to_string(counter) + "-" + std::to_string(attempt) + ".tmp";
}

uint64_t peek_temp_counter() {
    return g_temp_counter.load();
}

// Takes the four numbers off from the right, because the prefixes contain dashes themselves.
// ".tq-pack-42-1000-7-0.tmp" yields "0", "7", "1000" and "42", leaving ".tq-pack" to be compared
// whole with the known prefixes.
std::optional<uint32_t> temp_file_owner(const std::string& name) {
    // prefix "-" pid "-" nanoseconds "-" counter "-" attempt ".tmp"
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix))
        return std::nullopt;
    std::string_view rest(name.data(), name.size() - kSuffix.size());
    std::string_view fields[4];
    for (int i = 3; i >= 0; --i) {
        const size_t dash = rest.rfind('-');
        if (dash == std::string_view::npos)
            return std::nullopt;
        fields[i] = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        // The largest 128-bit number has 39 digits, so no field that temp_file_name writes is
        // longer.
        if (fields[i].empty() || fields[i].size() > 39 ||
            fields[i].find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    const bool own = std::find(std::begin(kTemporaryPrefixes), std::end(kTemporaryPrefixes),
                               rest) != std::end(kTemporaryPrefixes);
    // UINT32_MAX has ten digits; with this limit std::stoull below cannot overflow and throw, and
    // the exact range is checked after it.
    if (!own || fields[0].size() > 10)
        return std::nullopt;
    const uint64_t pid = std::stoull(std::string(fields[0]));
    if (pid == 0 || pid > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(pid);
}

namespace {
// Kept inside a function so that it is constructed at first use, whatever the order of static
// initialization.
std::function<void(const std::string&)>& temporary_sweep_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}
}  // namespace

void set_temporary_sweep_hook(std::function<void(const std::string& name)> hook) {
    temporary_sweep_hook() = std::move(hook);
}

void remove_dead_files(const std::string& directory,
                       const std::function<std::optional<uint32_t>(const std::string&)>& owner_of) {
    // Checked and removed through one handle of the folder, never by a path
    // that may lead elsewhere by then; the names alone come from the listing.
    auto folder = File::open_directory(directory);
    if (!folder)
        return;
    auto names = list_directory(directory.empty() ? std::string(".") : directory);
    if (!names)
        return;
    for (const std::string& name : *names) {
        const std::optional<uint32_t> owner = owner_of(name);
        // A file of a running process may still be written to or awaiting publication, so it
        // stays.
        if (!owner || process_is_running(*owner))
            continue;
        // Not following a link: a link of that name is left, and so is what it names.
        if (!is_own_regular_file_at(*folder, name))
            continue;
        if (temporary_sweep_hook())
            temporary_sweep_hook()(name);
        (void)remove_file_at(*folder, name);
    }
}

void remove_dead_temporaries(const std::string& directory) {
    remove_dead_files(directory, temp_file_owner);
}

Result<TempFile> create_unique_temp_file(const std::string& directory, const std::string& prefix) {
    return create_unique_temp_file_at(directory, prefix, unix_time_nanos());
}

// A name already taken moves on to the next attempt with a fresh counter value, while the clock
// reading stays the same. Any other error, such as a folder that cannot be written, ends the loop
// at once, since another name would not help.
Result<TempFile> create_unique_temp_file_at(const std::string& directory, const std::string& prefix,
                                            unsigned __int128 nanos) {
    uint32_t pid = current_process_id();
    for (unsigned attempt = 0; attempt < 128; ++attempt) {
        uint64_t counter = g_temp_counter.fetch_add(1);
        std::string path =
            join_path(directory, temp_file_name(prefix, pid, nanos, counter, attempt));
        // Exclusive creation tests for the name and claims it in one step, so two processes cannot
        // both get the same file.
        auto file = File::open(path, OpenMode::CreateExclusive);
        if (file)
            return TempFile(std::move(*file), std::move(path));
        if (!file.error().is_already_exists())
            return std::unexpected(io_error(file.error()));
    }
    return fail(WriterErrorKind::Io, "could not allocate a unique temporary file");
}

Status publish_file(const std::string& source, const std::string& destination, bool durable) {
    // Only a regular file is ever replaced: a rename over a device, a FIFO or a
    // link would put the new file in place of the system's node or of the link.
    if (auto existing = path_info(destination); existing && !existing->is_regular)
        return fail(WriterErrorKind::InvalidInput,
                    destination + " is not a regular file and is not replaced");
    // A file that replaces another keeps who may read and write it.
    {
        // The inner block closes this handle before the rename. Access is copied while the
        // destination still exists under its name, and a failure here returns with nothing moved.
        auto file = File::open(source, OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        if (auto taken = take_access_of(destination, *file); !taken)
            return std::unexpected(io_error(taken.error()));
    }
    auto moved = rename_replace(source, destination, durable);
    if (!moved)
        return std::unexpected(io_error(moved.error()));
    return {};
}

Status publish_new_file(const std::string& source, const std::string& destination, bool durable) {
    // Contents are flushed before the rename, so that after a crash the final name does not stand
    // for data that never reached the disk.
    if (durable) {
        auto file = File::open(source, OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        if (auto synced = file->sync(); !synced)
            return std::unexpected(io_error(synced.error()));
    }
    // The rename itself decides whether the destination is free; a separate check beforehand would
    // leave a gap in which another file could appear.
    if (auto moved = rename_no_replace(source, destination); !moved) {
        if (moved.error().is_already_exists())
            return fail(WriterErrorKind::InvalidInput, "output already exists");
        return std::unexpected(io_error(moved.error()));
    }
    if (durable) {
        // Flushing the folder makes the new name itself durable. An error from here comes after
        // the move: the file is already at the destination and no longer at `source`.
        if (auto synced = sync_parent_directory(destination); !synced)
            return std::unexpected(io_error(synced.error()));
    }
    return {};
}

}  // namespace ordwick
