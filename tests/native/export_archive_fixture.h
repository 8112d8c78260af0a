// Archives for the export and tree verification tests: one snapshot written by
// the real writer from an input tree, stored natively (with a content key) or
// as an imported tree, in a scratch folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick::export_testing {

// Writes one snapshot to disk and reads its index back, so a test starts from an archive that has
// already been parsed. The constructor does all the work in a fixed order: it shapes the input by
// the spec, writes the file into the scratch folder, opens it again with the same options and
// keeps the index. A failed write or open throws, so a constructed fixture has a usable index.
inline WriterOptions quick_options() {
    WriterOptions options;
    options.durable = 0;
    options.chunk_size = 65536;
    return options;
}

struct SnapshotSpec {
    bool native = false;  // a content key: the snapshot has a native view
    SnapshotType type = SnapshotType::Base;
};

class ExportArchive {
  public:
    explicit ExportArchive(InputTree tree, SnapshotSpec spec = {}) {
        WriterInput input = write_testing::single_snapshot_input(std::move(tree));
        SnapshotInput& snapshot = input.applications[0].snapshots[0];
        snapshot.snapshot_type = spec.type;
        // A DLC snapshot carries an add-on title ID in place of a program ID, so the program ID is
        // cleared and the application's program list is emptied with it.
        if (spec.type == SnapshotType::Dlc) {
            snapshot.program_id.reset();
            snapshot.addon_title_id = write_testing::kAppA + 0x1001;
            input.applications[0].programs.clear();
        }
        if (spec.native)
            snapshot.content_id = write_testing::content_id(0x5a);
        auto report = write_archive(std::move(input), path(), quick_options());
        if (!report)
            throw std::runtime_error("fixture write failed: " + report.error().message);
        File file = File::open(path(), OpenMode::ReadOnly).value();
        auto source = FileArchiveSource::open(file).value();
        WriterMemory memory = WriterMemory::for_options(quick_options());
        auto opened = open_archive(source, 0, quick_options(), memory);
        if (!opened)
            throw std::runtime_error("fixture open failed: " + opened.error().message);
        index_ = std::move(*opened);
    }

    std::string path() const { return dir_.file("export.tq"); }
    std::string out(const std::string& name) const { return dir_.file(name); }
    const testing::ScratchDir& dir() const { return dir_; }
    const ArchiveIndex& index() const { return index_; }
    // The reference points into the fixture's own index, so it must not outlive the fixture.
    const Digest& identity() const { return index_.snapshots.at(0).identity; }

  private:
    testing::ScratchDir dir_;
    ArchiveIndex index_;
};

// A path that can't be opened gives empty bytes, not an error. Binary mode keeps line endings as
// they are on disk.
inline Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ordwick::export_testing
