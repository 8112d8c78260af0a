// An archive holding console content as stored files, written by the real
// writer into a scratch folder and opened again, for the extraction readers.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../archive/scratch_dir.h"
#include "../archive/write_fixture.h"
#include "archive/write_archive.h"
#include "platform/file.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick::restore_testing {

struct StoredFile {
    std::string name;
    Bytes data;
};

// One base snapshot whose root holds `files`, cut into 64 KiB blocks.
class NativeArchive {
  public:
    explicit NativeArchive(const std::vector<StoredFile>& files, bool compress = true,
                           SnapshotType type = SnapshotType::Base) {
        InputTree tree;
        for (const StoredFile& f : files)
            tree.push_back(write_testing::file_of(f.name, f.data));
        WriterInput input = write_testing::single_snapshot_input(std::move(tree));
        input.applications[0].snapshots[0].snapshot_type = type;
        WriterOptions options = writer_options();
        options.compress = compress ? 1 : 0;
        auto report = write_archive(std::move(input), path(), options);
        if (!report)
            throw std::runtime_error("fixture write failed: " + report.error().message);
        reopen();
    }

    static WriterOptions writer_options() {
        WriterOptions options;
        options.durable = 0;
        options.chunk_size = 65536;
        return options;
    }
    std::string path() const { return dir_.file("native.tq"); }
    const testing::ScratchDir& dir() const { return dir_; }
    const ArchiveIndex& index() const { return index_; }
    const File& file() const { return file_; }
    const SnapshotRow& snapshot() const { return index_.snapshots.at(0); }

    // The archive file index of a stored file of the snapshot's root.
    uint32_t file_index(const std::string& name) const {
        for (const auto& entry : index_.manifest.directories.at(snapshot().root_directory)) {
            if (entry.name == name)
                return entry.target;
        }
        throw std::runtime_error("no stored file " + name);
    }
    // Changes one byte of the archive file and opens it again.
    void flip_byte(uint64_t offset) {
        Bytes bytes = read_all();
        bytes.at(offset) ^= 0x01;
        std::ofstream(path(), std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        reopen();
    }

  private:
    Bytes read_all() const {
        std::ifstream in(path(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void reopen() {
        file_ = File::open(path(), OpenMode::ReadOnly).value();
        auto source = FileArchiveSource::open(file_).value();
        WriterMemory memory = WriterMemory::for_options(writer_options());
        auto opened = open_archive(source, 0, writer_options(), memory);
        if (!opened)
            throw std::runtime_error("fixture open failed: " + opened.error().message);
        index_ = std::move(*opened);
    }

    testing::ScratchDir dir_;
    File file_;
    ArchiveIndex index_;
};

}  // namespace ordwick::restore_testing
