// An archive file opened by a test, kept open together with its index.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/options.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick::test {

struct OpenedArchive {
    File file;
    std::unique_ptr<FileArchiveSource> source;
    ArchiveIndex index;
};

// Opens the archive at `path` and reads its index under `options`; throws
// std::runtime_error when any step fails.
inline OpenedArchive open_archive_file(const std::string& path, const WriterOptions& options) {
    OpenedArchive o;
    auto file = File::open(path, OpenMode::ReadOnly);
    if (!file)
        throw std::runtime_error("open failed: " + path);
    o.file = std::move(*file);
    auto source = FileArchiveSource::open(o.file);
    if (!source)
        throw std::runtime_error("archive source failed: " + path);
    o.source = std::make_unique<FileArchiveSource>(*source);
    WriterMemory memory = WriterMemory::for_options(options);
    auto index = open_archive(*o.source, kSourceArchive, options, memory);
    if (!index)
        throw std::runtime_error("reopen failed: " + index.error().message);
    o.index = std::move(*index);
    return o;
}

}  // namespace ordwick::test
