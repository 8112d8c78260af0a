// Archives for the tree verification tests: one imported-tree snapshot written
// by the real writer from an input tree into a scratch folder.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "reader/archive_index.h"
#include "reader/archive_source.h"

namespace ordwick::tree_testing {

// Turns one input tree into a single-snapshot archive in a scratch folder and keeps the reopened
// index for tests to query. The constructor does all the work, writing first and then opening the
// same path, and throws with the error's message if either step is refused. Both steps use the
// same options: durability set to 0 and chunks of 65536 bytes.
inline WriterOptions quick_options() {
    WriterOptions options;
    options.durable = 0;
    options.chunk_size = 65536;
    return options;
}

class TreeArchive {
  public:
    explicit TreeArchive(InputTree tree) {
        WriterInput input = write_testing::single_snapshot_input(std::move(tree));
        auto report = write_archive(std::move(input), path(), quick_options());
        if (!report)
            throw std::runtime_error("fixture write failed: " + report.error().message);
        // The file and source are locals, so only the index outlives the constructor; a test that
        // reads payloads must open path() again.
        File file = File::open(path(), OpenMode::ReadOnly).value();
        auto source = FileArchiveSource::open(file).value();
        WriterMemory memory = WriterMemory::for_options(quick_options());
        auto opened = open_archive(source, 0, quick_options(), memory);
        if (!opened)
            throw std::runtime_error("fixture open failed: " + opened.error().message);
        index_ = std::move(*opened);
    }

    std::string path() const { return dir_.file("tree.tq"); }
    std::string out(const std::string& name) const { return dir_.file(name); }
    const testing::ScratchDir& dir() const { return dir_; }
    const ArchiveIndex& index() const { return index_; }
    const Digest& identity() const { return index_.snapshots.at(0).identity; }

  private:
    // Initialized before the constructor body runs, which is why path() can already be used there.
    testing::ScratchDir dir_;
    ArchiveIndex index_;
};

}  // namespace ordwick::tree_testing
