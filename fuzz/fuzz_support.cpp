// Plumbing shared by the fuzz targets.
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "archive/layout.h"
#include "base/checksum.h"
#include "ordwick.h"

namespace ordwick::fuzz {
namespace {

namespace fs = std::filesystem;

// The constructor makes the folder and the destructor deletes it, so its life is that of the
// object, which scratch_folder keeps as a static. std::abort runs no destructors, so after a
// failed property the folder and the files of that run stay on disk.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        std::string pattern = (fs::temp_directory_path() / "ordwick-fuzz-XXXXXX").string();
        // mkdtemp writes the real name over the six X characters in place, so it needs a writable
        // buffer, and `pattern` is a usable path only after this call succeeds.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Line callback for ordwick_run. `user_data` is the CommandRun that run_command passes along, and
// emplace_back copies the text into a string of its own.
void collect_line(void* user_data, uint8_t, const char* text) {
    static_cast<CommandRun*>(user_data)->lines.emplace_back(text);
}

// Puts the SHA-256 of [offset, offset + size) at `digest`, when the range lies
// inside the file.
void repair_digest(Bytes& archive, uint8_t* digest, uint64_t offset, uint64_t size) {
    // The size is compared with what remains after the offset, because a sum could wrap. In a
    // 100-byte archive, offset 40 with size 2^64 - 8 adds up to 32 and would look valid, while the
    // remainder of 60 rejects it. The offset test comes first so that the subtraction cannot wrap
    // either.
    if (offset > archive.size() || size > archive.size() - offset)
        return;
    const Digest d = sha256(ByteSpan(archive).subspan(offset, size));
    std::copy(d.begin(), d.end(), digest);
}

// Read callback of a VirtualSource, whose `bytes_` member is behind `user_data`. A request is
// served whole or refused with 1; there are no short reads.
int32_t read_virtual(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    const ByteSpan bytes = *static_cast<const ByteSpan*>(user_data);
    if (offset > bytes.size() || length > bytes.size() - offset)
        return 1;
    std::memcpy(buffer, bytes.data() + offset, length);
    return 0;
}

}  // namespace

VirtualSource::VirtualSource(const char* name, ByteSpan bytes) : bytes_(bytes) {
    // The library is handed the address of `bytes_`, which read_virtual dereferences on each read.
    // That is why the class cannot be copied, and since the span owns nothing, the caller's buffer
    // must outlive the object.
    handle_ = ordwick_source_new(name, bytes.size(), read_virtual, &bytes_);
    if (handle_ == nullptr)
        property_failed("virtual source", "ordwick_source_new refused the source");
}

VirtualSource::~VirtualSource() {
    ordwick_source_free(handle_);
}

std::string VirtualSource::path() const {
    return ordwick_source_path(handle_);
}

// For targets that call the library directly; run_command asks for its single worker through
// command-line options instead.
WriterOptions fuzz_options() {
    WriterOptions options = default_writer_options();
    options.durable = 0;
    options.workers = 1;
    return options;
}

const std::string& scratch_folder() {
    // Made on the first call, so a target that uses no scratch files creates no folder. Later
    // inputs in the same process get the same folder, so outputs of an earlier input remain until
    // a target removes them.
    static const ScratchFolder folder;
    return folder.path;
}

std::string scratch(const std::string& name) {
    return (fs::path(scratch_folder()) / name).string();
}

void remove_path(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void make_folder(const std::string& path) {
    std::error_code error;
    // create_directories also returns false when the folder already exists, so only a set error
    // code counts as a failure.
    if (!fs::create_directories(path, error) && error)
        property_failed("scratch folder", path + ": " + error.message());
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened comes back as empty bytes, without an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, ByteSpan bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

bool path_exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(path, ignored);
}

bool CommandRun::has_line(const std::string& text) const {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

CommandRun run_command(std::vector<std::string> arguments) {
    // The options must be appended before `argv` is filled: growing the vector may move its
    // strings, which would leave the collected c_str() pointers dangling.
    arguments.insert(arguments.end(), {"--memory-mib", kMemoryMib, "--workers", "1"});
    std::vector<const char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    CommandRun run;
    // Zeroed so that `run.message` is an empty string when the command writes no message.
    char message[4096] = {};
    run.result =
        ordwick_run(argv.data(), argv.size(), collect_line, &run, nullptr, message, sizeof message);
    run.message = message;
    // Other nonzero results go back to the caller, since refusing a malformed input is an
    // acceptable outcome for many targets.
    if (run.result == ORDWICK_RESULT_INTERNAL_ERROR)
        property_failed("no internal error from " + arguments.front(), run.message);
    return run;
}

void property_failed(const std::string& what, const std::string& detail) {
    std::fprintf(stderr, "property failed: %s: %s\n", what.c_str(), detail.c_str());
    std::abort();
}

Status MemoryArchiveSource::read_exact_at(uint64_t offset, MutableByteSpan buffer) const {
    // An empty buffer exactly at the end passes; one that reaches a byte further fails before
    // anything is copied.
    if (offset > bytes_.size() || buffer.size() > bytes_.size() - offset)
        return fail(WriterErrorKind::Io, "read past the end of the archive");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buffer.size(),
                buffer.begin());
    return {};
}

void repair_header_digests(Bytes& archive) {
    using namespace header_slot_offset;
    for (const uint64_t slot : {kHeaderSlot0Offset, kHeaderSlot1Offset}) {
        if (archive.size() < slot + kHeaderSlotSize)
            return;
        uint8_t* p = archive.data() + slot;
        repair_digest(archive, p + catalog_digest, load_u64le(p + catalog_offset),
                      load_u64le(p + catalog_size));
        repair_digest(archive, p + manifest_digest, load_u64le(p + manifest_offset),
                      load_u64le(p + manifest_size));
        // The index digest runs over the block index and then the integrity table.
        const uint64_t index_at = load_u64le(p + block_index_offset);
        const uint64_t count = load_u64le(p + block_count);
        const uint64_t integrity_at = load_u64le(p + integrity_offset);
        const uint64_t integrity_bytes = load_u64le(p + integrity_size);
        // Bounding the count by division keeps the multiplication below from overflowing: the
        // product can be at most the archive size. A larger count leaves the index digest as it
        // was.
        if (count <= archive.size() / kBlockIndexEntrySize) {
            const uint64_t index_bytes = count * kBlockIndexEntrySize;
            if (index_at <= archive.size() && index_bytes <= archive.size() - index_at &&
                integrity_at <= archive.size() &&
                integrity_bytes <= archive.size() - integrity_at) {
                Sha256 hash;
                hash.update(ByteSpan(archive).subspan(index_at, index_bytes));
                hash.update(ByteSpan(archive).subspan(integrity_at, integrity_bytes));
                const Digest d = hash.finish();
                std::copy(d.begin(), d.end(), p + index_digest);
            }
        }
        // Comes last because the checksum runs over the slot's bytes up to its own field, so it
        // has to see the repaired digests. It is rewritten even when a range was out of bounds and
        // its digest was left alone.
        store_u32le(p + header_crc32c, crc32c(ByteSpan(p, header_crc32c)));
    }
}

}  // namespace ordwick::fuzz
