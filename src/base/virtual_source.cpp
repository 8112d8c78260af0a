// Virtual-source registry and source readers.
#include "base/virtual_source.h"

#include <atomic>
#include <cerrno>
#include <map>

#include "base/utf8.h"
#include "platform/file_probe.h"

namespace ordwick {

namespace {

// Keeps caller-supplied inputs in a process-wide map from generated path to source, and reads them
// through the same interface as ordinary files. Registering returns a handle whose destruction
// removes the path again. Opening looks the path up and hands the reader a shared reference, so a
// reader opened earlier keeps its source object after the path is unregistered. The map has one
// lock, and each source has its own, held while its callback runs.
struct Registry {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<VirtualSource>, std::less<>> sources;
};

// Created at first use and never destroyed, so late unregistrations at process
// exit stay safe.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

// Ids start at 1 and the atomic increment gives concurrent registrations different ones, so two
// sources with the same name still get distinct paths.
std::atomic<uint64_t> g_next_source_id{1};

}  // namespace

SourceRegistration::~SourceRegistration() {
    unregister_source(path_);
}

std::unique_ptr<SourceRegistration> register_source(const std::string& name, uint64_t size,
                                                    SourceReadCallback read, void* user_data) {
    uint64_t id = g_next_source_id.fetch_add(1);
    std::string sanitized = name;
    for (char& c : sanitized) {
        if (c == '/' || c == ':' || c == '\\')
            c = '_';
    }
    std::string path = std::string(kVirtualSourcePrefix) + std::to_string(id) + "/" + sanitized;
    auto source = std::make_shared<VirtualSource>();
    source->size = size;
    source->read = read;
    source->user_data = user_data;
    {
        std::lock_guard guard(registry().lock);
        registry().sources[path] = std::move(source);
    }
    return std::make_unique<SourceRegistration>(std::move(path));
}

void unregister_source(const std::string& path) {
    // Declared before the guard because locals are destroyed in reverse order: the lock is given
    // up first, then this reference. An unknown path leaves it null and changes nothing.
    std::shared_ptr<VirtualSource> released;  // released outside the lock
    std::lock_guard guard(registry().lock);
    auto it = registry().sources.find(path);
    if (it != registry().sources.end()) {
        released = std::move(it->second);
        registry().sources.erase(it);
    }
}

bool is_virtual_source_path(std::string_view path) {
    return path.starts_with(kVirtualSourcePrefix);
}

std::shared_ptr<VirtualSource> lookup_source(std::string_view path) {
    if (!is_virtual_source_path(path) || !is_valid_utf8(path))
        return nullptr;
    std::lock_guard guard(registry().lock);
    // The transparent comparator of the map lets a string_view be searched for without building a
    // string.
    auto it = registry().sources.find(path);
    return it == registry().sources.end() ? nullptr : it->second;
}

bool is_registered_source(std::string_view path) {
    return lookup_source(path) != nullptr;
}

IoResult<SourceReader> open_source_or_file(const std::string& path) {
    if (auto source = lookup_source(path))
        return SourceReader(std::move(source));
    if (is_virtual_source_path(path))
        return std::unexpected(IoError::from_os(ENOENT));
    auto file = open_regular_file(path);
    if (!file)
        return std::unexpected(file.error());
    return SourceReader(std::move(*file));
}

IoResult<size_t> SourceReader::read(MutableByteSpan buffer) {
    if (auto* file = std::get_if<File>(&value_))
        return file->read(buffer);
    auto& r = std::get<VirtualReader>(value_);
    // A seek may leave the position past the end; the test avoids unsigned wrap-around and gives 0
    // remaining. With size 100, position 90 and a 64-byte buffer, 10 bytes remain and n is 10.
    uint64_t remaining = r.position < r.source->size ? r.source->size - r.position : 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), remaining));
    if (n == 0)
        return 0;
    int32_t status;
    {
        // This is the source's lock, not the registry's, so a slow callback holds up neither
        // lookups nor readers of other sources.
        std::lock_guard guard(r.source->lock);
        status = r.source->read(r.source->user_data, r.position, buffer.data(), n);
    }
    // On failure the position stays put, so a repeated read asks for the same offset.
    if (status != 0) {
        return std::unexpected(IoError::other("the caller could not read " + std::to_string(n) +
                                              " bytes at " + std::to_string(r.position)));
    }
    r.position += n;
    return n;
}

IoResult<uint64_t> SourceReader::seek_virtual(VirtualReader& r, __int128 target) {
    // The 128-bit target holds a 64-bit size or position plus a signed offset without overflow, so
    // the range is tested before narrowing. Targets beyond the source's size are accepted.
    if (target < 0 || target > static_cast<__int128>(UINT64_MAX)) {
        return std::unexpected(IoError::other("seek before the start"));
    }
    r.position = static_cast<uint64_t>(target);
    return r.position;
}

IoResult<uint64_t> SourceReader::seek_set(uint64_t offset) {
    if (auto* file = std::get_if<File>(&value_))
        return file->seek_set(offset);
    auto& r = std::get<VirtualReader>(value_);
    return seek_virtual(r, offset);
}

IoResult<uint64_t> SourceReader::seek_end(int64_t offset) {
    if (auto* file = std::get_if<File>(&value_))
        return file->seek_end(offset);
    auto& r = std::get<VirtualReader>(value_);
    return seek_virtual(r, static_cast<__int128>(r.source->size) + offset);
}

IoResult<uint64_t> SourceReader::seek_current(int64_t offset) {
    if (auto* file = std::get_if<File>(&value_))
        return file->seek_current(offset);
    auto& r = std::get<VirtualReader>(value_);
    return seek_virtual(r, static_cast<__int128>(r.position) + offset);
}

IoResult<uint64_t> SourceReader::size() const {
    if (const auto* file = std::get_if<File>(&value_)) {
        auto info = file->info();
        if (!info)
            return std::unexpected(info.error());
        return info->size;
    }
    return std::get<VirtualReader>(value_).source->size;
}

}  // namespace ordwick
