// Writing planned snapshots as an archive with the real writer.
#include "support/qel_archive_builder.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "archive/write_archive.h"
#include "base/reader.h"

namespace ordwick::fixture {

// Converts flat path maps into nested trees and passes one application's planned snapshots to the
// archive writer. Each plan entry becomes a SnapshotInput whose tree comes from input_tree_of. The
// finished WriterInput is moved into write_archive, so everything must be attached before that
// call.
InputTree input_tree_of(const std::map<std::string, Bytes>& files) {
    InputTree root;
    for (const auto& [path, bytes] : files) {
        InputTree* at = &root;
        size_t start = 0;
        // For "a/b/c.bin" the slashes at 1 and 3 yield "a" and "b"; start ends at 4, leaving
        // "c.bin" as the file name. A path without a slash goes straight into the root.
        for (size_t slash = path.find('/'); slash != std::string::npos;
             start = slash + 1, slash = path.find('/', start)) {
            const std::string name = path.substr(start, slash - start);
            auto found = std::find_if(at->begin(), at->end(),
                                      [&](const InputEntry& e) { return e.name == name; });
            if (found == at->end()) {
                at->push_back(directory_entry(name, {}));
                // push_back may reallocate the vector and invalidate found, so the iterator is
                // taken again from the new end.
                found = at->end() - 1;
            }
            at = &found->children();
        }
        at->push_back(
            file_entry(path.substr(start),
                       new_file_input(bytes.size(), std::make_unique<MemorySource>(bytes))));
    }
    return root;
}

void write_planned_archive(const std::string& path, uint64_t application_id, uint64_t program_id,
                           const std::vector<PlannedSnapshot>& plan) {
    WriterInput input;
    ApplicationInput app;
    app.application_id = application_id;
    app.platform = Platform::Switch1;
    app.programs.push_back(
        ProgramInput{MediaSource{}, program_id, std::nullopt, ProgramKind::Primary});
    for (const PlannedSnapshot& p : plan) {
        SnapshotInput s;
        s.snapshot_type = p.type;
        s.numeric_version = p.version;
        s.program_id = p.program;
        s.addon_title_id = p.addon;
        s.dependencies = p.dependencies;
        s.tree = input_tree_of(p.files);
        if (p.nacp) {
            DisplayMetadataInput m;
            m.nacp = media_source(std::make_unique<MemorySource>(*p.nacp), p.nacp->size(),
                                  MediaType::Nacp);
            s.display_metadata = std::move(m);
        }
        app.snapshots.push_back(std::move(s));
    }
    input.applications.push_back(std::move(app));
    // A missing file is no error here, while any other removal failure throws
    // std::filesystem::filesystem_error before anything is written.
    std::filesystem::remove(path);
    WriterOptions options;
    options.durable = 0;
    auto report = write_archive(std::move(input), path, options);
    if (!report)
        throw std::runtime_error("planned archive write failed: " + report.error().message);
}

}  // namespace ordwick::fixture
