// Archives for the edit tests: written by the real writer into a scratch
// directory, opened again through open_archive, and compared byte for byte.
#pragma once

#include <stdexcept>
#include <string>

#include "archive/scratch_dir.h"
#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "reader/archive_index.h"
#include "reader/content_verification.h"
#include "support/opened_archive.h"

namespace ordwick::edit_testing {

using namespace write_testing;

// Application A: a base with rich metadata and a large file, an update that
// requires the base, a DLC that requires it too; application B: one base.
// Every dependency stays inside the archive.
inline WriterInput edit_input(const FixtureContent& c) {
    WriterInput input;
    ApplicationInput a = application_a();

    SnapshotInput base;
    base.program_id = kAppA;
    base.snapshot_type = SnapshotType::Base;
    base.content_id = content_id(0xB0);
    base.display_version = "1.0.0";
    base.npdm = media_of(c.npdm, MediaType::Npdm);
    base.native_value = 7;
    base.display_metadata = rich_metadata(c, "Base title", true, c.nacp_base);
    {
        InputTree romfs;
        romfs.push_back(file_of("data.bin", c.shared_random));
        romfs.push_back(file_of("big.bin", random_bytes(900 * 1024, 40)));
        romfs.push_back(file_of("notes.txt", c.shared_text));
        base.tree.push_back(directory_entry("romfs", std::move(romfs)));
        base.tree.push_back(file_of("main", c.base_text));
    }
    // Snapshots go in as base, update, DLC. One of the tests erases the first two to be left with
    // the DLC alone, so this order has to stay.
    a.snapshots.push_back(std::move(base));

    SnapshotInput update;
    update.program_id = kAppA;
    update.snapshot_type = SnapshotType::Update;
    // The Build ID test repeats this version and content_id(0xB1) so that its updates tie with
    // this one; a change here has to be made there too.
    update.numeric_version = 65536;
    update.content_id = content_id(0xB1);
    update.display_version = "1.0.1";
    update.display_metadata = rich_metadata(c, "Updated title", false, c.nacp_update);
    // The target is described by type, version 0 and program through pending(), because no
    // identity has been read back from a written archive at this point. Additions to an existing
    // archive pass the real identity instead.
    update.dependencies.push_back(DependencyInput{DependencyKind::RequiredBase, std::nullopt,
                                                  pending(SnapshotType::Base, 0, kAppA)});
    {
        InputTree romfs;
        romfs.push_back(file_of("data.bin", c.shared_random));
        romfs.push_back(file_of("notes.txt", c.update_text));
        // The recipe test calls random_bytes with this same size and 41 to get the SHA-256 of this
        // file, so both calls must agree.
        romfs.push_back(file_of("patch.bin", random_bytes(700 * 1024, 41)));
        update.tree.push_back(directory_entry("romfs", std::move(romfs)));
    }
    a.snapshots.push_back(std::move(update));

    SnapshotInput dlc;
    dlc.addon_title_id = kAddonA;
    dlc.snapshot_type = SnapshotType::Dlc;
    dlc.dependencies.push_back(DependencyInput{DependencyKind::Requires, content_id(0xB0),
                                               pending(SnapshotType::Base, 0, kAppA)});
    dlc.tree.push_back(file_of("dlc.bin", random_bytes(100 * 1024, 42)));
    a.snapshots.push_back(std::move(dlc));
    input.applications.push_back(std::move(a));

    ApplicationInput b;
    b.application_id = kAppB;
    b.platform = Platform::Switch2;
    b.programs.push_back(ProgramInput{MediaSource{}, kAppB, std::nullopt, ProgramKind::Primary});
    SnapshotInput bbase;
    bbase.program_id = kAppB;
    bbase.snapshot_type = SnapshotType::Base;
    bbase.display_metadata = DisplayMetadataInput{};
    bbase.display_metadata->title = "Second application";
    bbase.display_metadata->icon = media_of(c.icon_png, MediaType::Png);
    // The same bytes as notes.txt in application A's base, under another name. This is the fourth
    // and last snapshot, the count from which the tests work out theirs.
    bbase.tree.push_back(file_of("shared.txt", c.shared_text));
    b.snapshots.push_back(std::move(bbase));
    input.applications.push_back(std::move(b));

    InputTree extra;
    extra.push_back(file_of("readme.txt", text_bytes(300, 17)));
    input.extra_tree = std::move(extra);
    return input;
}

// Throws instead of using an assertion macro, so a failed write also stops the caller; thrown from
// SetUp, it fails the test before its body runs.
inline void write_fixture(WriterInput input, const std::string& path) {
    auto report = write_archive(std::move(input), path, quick_options());
    if (!report)
        throw std::runtime_error("fixture write failed: " + report.error().message);
}

// An archive opened from a path, with the file kept open.
struct Opened : test::OpenedArchive {
    // Returns the first match in index order, or null if there is none. The pointer leads into
    // index, so it is good only while this object lives; calls on a temporary must copy what they
    // need within the same expression.
    const SnapshotRow* snapshot(SnapshotType type, uint64_t app = kAppA) const {
        for (const SnapshotRow& s : index.snapshots) {
            if (s.snapshot_type == type && s.application_id == app)
                return &s;
        }
        return nullptr;
    }
    const ApplicationRow* application(uint64_t app) const {
        for (const ApplicationRow& a : index.applications) {
            if (a.application_id == app)
                return &a;
        }
        return nullptr;
    }
    // Reads the contents through the file held open, with quick_options() and not the options a
    // test may have changed.
    Result<VerifySummary> verify() const {
        return verify_archive_contents(*source, index, quick_options());
    }
};

// Opened adds functions but no data, so the braces initialise its base straight from the returned
// archive.
inline Opened open_path(const std::string& path) {
    return Opened{test::open_archive_file(path, quick_options())};
}

}  // namespace ordwick::edit_testing
