// Reading and checking the archived base of a native addition: its flat NCA
// set, its base version and Program family, its NCA files read back as a
// package, and the byte comparison of new files with archived files.
#include "native/archived_native_base.h"

#include <algorithm>
#include <set>

#include "native/package_content.h"
#include "native/source_range_reader.h"
#include "native/source_window.h"
#include "reader/archived_file_reader.h"
#include "reader/content_verification.h"

namespace ordwick {

namespace {

// Presents the NCA files of an archived snapshot as one package for content analysis, and decides
// whether planned Programs and new files agree with what the archive holds. A snapshot row's root
// directory first becomes a flat set of names and file indices. The package reader lays those
// files end to end in one virtual source and analyses that. The family check compares archived
// rows with a plan from the index alone, while the filename check reads archived files back and
// compares their bytes with the new source. Both reading paths add what they read and decode to
// the caller's figures.
constexpr size_t kComparePiece = 64 * 1024;

// Stands in for the build ID of a planned snapshot that has none, so that such a plan matches an
// archived row whose build ID is all zeros.
const Digest kZeroDigest{};

WriterError integrity(std::string message) {
    return make_error(WriterErrorKind::Integrity, std::move(message));
}

bool ends_with_nca(const std::string& name) {
    // The length test comes first because size() - 4 would wrap around for a shorter name. The
    // match is case-sensitive: "a.nca" passes and "a.NCA" does not.
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".nca") == 0;
}

}  // namespace

// The archived NCA files of one snapshot, end to end, as one seekable source.
class ArchivedFilesSource final : public SeekableSource {
  public:
    struct Range {
        uint64_t start = 0;
        uint64_t size = 0;
        uint32_t file = 0;
    };

    ArchivedFilesSource(const ArchivedNative& archive, std::vector<Range> ranges, uint64_t length,
                        const WriterOptions& options)
        : archive_(archive), ranges_(std::move(ranges)), length_(length), options_(options) {}

    // May return fewer bytes than asked for, since one call stays within one archived file. The
    // position moves by the bytes actually read and stays put when the read fails.
    IoResult<size_t> read(MutableByteSpan buffer) override {
        const size_t got = OW_TRY(read_some(position_, buffer));
        position_ += got;
        return got;
    }

    IoResult<uint64_t> seek(SeekFrom target) override {
        const std::optional<uint64_t> next = resolve_seek(target, length_, position_);
        // The end itself is a valid target, where the next read returns 0. Anything past it is
        // refused and leaves the position unchanged.
        if (!next || *next > length_)
            return std::unexpected(IoError::other("native TQ seek out of range"));
        position_ = *next;
        return position_;
    }

    uint64_t length() const { return length_; }
    // Stored bytes of the archived blocks decoded for the reads so far.
    uint64_t decoded_stored_bytes() const {
        return decoded_ + (current_ ? current_->decoded_stored_bytes() : 0);
    }

    // The read callback of the virtual source: fills the whole buffer.
    static int32_t read_callback(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
        // Reads go by the given offset and leave position_ alone, so they do not disturb a
        // sequential reader of the same object. They do share the currently open archived file
        // with it.
        auto* self = static_cast<ArchivedFilesSource*>(user_data);
        size_t done = 0;
        while (done < length) {
            auto got =
                self->read_some(offset + done, MutableByteSpan(buffer + done, length - done));
            // A short read is normal at a file boundary and the loop carries on in the next file.
            // Zero bytes means the request runs past the end, so the buffer cannot be filled and
            // the call reports 1 for failure.
            if (!got || *got == 0)
                return 1;
            done += *got;
        }
        return 0;
    }

  private:
    // Maps a position in the concatenation to one archived file and reads from that file only.
    // With files of 100 and 50 bytes the ranges start at 0 and 100, so position 120 lands 20 bytes
    // into the second file.
    IoResult<size_t> read_some(uint64_t position, MutableByteSpan buffer) {
        if (buffer.empty() || position >= length_)
            return size_t{0};
        // Finds the first range that starts after the position; the one before it holds the
        // position. When an empty file shares its start with the next file, this picks the later
        // one, which has the bytes.
        auto range = std::upper_bound(ranges_.begin(), ranges_.end(), position,
                                      [](uint64_t p, const Range& r) { return p < r.start; });
        if (range == ranges_.begin())
            return std::unexpected(IoError::other("native TQ read outside file ranges"));
        --range;
        const uint64_t inside = position - range->start;
        // Ranges laid end to end from 0 cover each position below length_, so this and the test
        // above catch a range list that does not.
        if (inside >= range->size)
            return std::unexpected(IoError::other("native TQ read outside file ranges"));
        // The open reader is kept while reads stay in the same file. Going back and forth between
        // two files opens a reader at each change.
        if (!current_ || current_->file_index() != range->file) {
            if (current_)
                decoded_ += current_->decoded_stored_bytes();
            auto opened =
                open_archived_file_reader(archive_.file, archive_.index, range->file, options_);
            if (!opened)
                return std::unexpected(IoError::other(opened.error().message));
            current_.emplace(std::move(*opened));
        }
        // Needed even for the file already open, because an earlier read may have left its reader
        // at another offset.
        OW_TRY(current_->seek(SeekFrom::start(inside)));
        // Cuts the request at the end of this file. With 100 bytes in the file, a 40-byte read at
        // 90 asks for 10, and the caller gets the rest with its next read.
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), range->size - inside));
        return current_->read(buffer.first(want));
    }

    // Held by reference, like options_, so both must outlive this source and any ArchivedPackage
    // that owns it.
    const ArchivedNative& archive_;
    std::vector<Range> ranges_;
    uint64_t length_;
    const WriterOptions& options_;
    std::optional<NativeArchiveReader> current_;
    uint64_t position_ = 0;
    uint64_t decoded_ = 0;  // by the readers no longer current
};

namespace {

// Compares `size` bytes of two readers in 64 KiB pieces.
Result<bool> same_bytes(ByteSource& archived, ByteSource& package, uint64_t size,
                        const WriterOptions& options, NativeAdditionFigures& figures) {
    // Both readers are consumed from where they stand, one piece at a time, up to the first
    // difference. A size of 150000 takes pieces of 65536, 65536 and 18928 bytes, and a size of 0
    // gives true without reading.
    Bytes a(kComparePiece), b(kComparePiece);
    uint64_t left = size;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kComparePiece));
        OW_TRY(check_write_cancelled(options));
        // A reader that ends early is an I/O error here, not a difference.
        if (auto r = read_exact(archived, MutableByteSpan(a).first(n)); !r)
            return std::unexpected(io_error(r.error()));
        OW_TRY(check_write_cancelled(options));
        if (auto r = read_exact(package, MutableByteSpan(b).first(n)); !r)
            return std::unexpected(io_error(r.error()));
        // Counted before the comparison, so a piece that differs is included in the figures.
        figures.compared_bytes += n;
        figures.archived_bytes_read += n;
        if (!std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()))
            return false;
        left -= n;
    }
    return true;
}

}  // namespace

// The special members are defined here because the header only forward-declares
// ArchivedFilesSource, and unique_ptr needs the complete type to delete it.
ArchivedPackage::ArchivedPackage() = default;
ArchivedPackage::ArchivedPackage(ArchivedPackage&&) noexcept = default;
ArchivedPackage& ArchivedPackage::operator=(ArchivedPackage&&) noexcept = default;
ArchivedPackage::~ArchivedPackage() {
    registration.reset();  // before the source its callback reads
}

// Keeps directory order, and gives an empty set for an empty directory. The file indices are
// copied without a range check, so a caller must test them against the manifest before using them.
Result<FlatNcaSet> collect_flat_nca_set(const ArchiveIndex& index, const SnapshotRow& row) {
    const auto& directories = index.manifest.directories;
    if (row.root_directory >= directories.size())
        return fail(WriterErrorKind::InvalidInput,
                    "native base must contain a flat, complete NCA set");
    FlatNcaSet set;
    for (const EntryRow& entry : directories[row.root_directory]) {
        if (entry.kind != EntryKind::File || !ends_with_nca(entry.name))
            return fail(WriterErrorKind::InvalidInput,
                        "native base must contain a flat, complete NCA set");
        set.emplace_back(entry.name, entry.target);
    }
    return set;
}

// Returns the first entry of that name, or nullptr. The pointer leads into the set and holds only
// while the set exists unchanged.
const std::pair<std::string, uint32_t>* find_nca_entry(const FlatNcaSet& set,
                                                       const std::string& name) {
    for (const auto& entry : set) {
        if (entry.first == name)
            return &entry;
    }
    return nullptr;
}

// A row without a Program ID is never primary. Otherwise platform, application and Program ID must
// all match, as the kind is recorded on the Program row and not on the snapshot.
bool has_primary_program(const ArchiveIndex& index, const SnapshotRow& row) {
    if (!row.program_id)
        return false;
    return std::any_of(index.programs.begin(), index.programs.end(), [&](const ProgramRow& p) {
        return p.platform == row.platform && p.application_id == row.application_id &&
               p.program_id == *row.program_id && p.kind == ProgramKind::Primary;
    });
}

// Settles on one pair of version and content key, then returns each base row of the application
// that carries it, so naming one Program's identity also brings in the other Programs of that
// version. The pointers lead into index.snapshots, which must stay unchanged while they are used.
Result<std::vector<const SnapshotRow*>> resolve_native_base_identity(
    const ArchiveIndex& index, Platform platform, uint64_t application_id,
    const std::optional<Digest>& identity) {
    std::vector<const SnapshotRow*> candidates;
    for (const SnapshotRow& row : index.snapshots) {
        if (row.platform == platform && row.application_id == application_id &&
            row.snapshot_type == SnapshotType::Base) {
            candidates.push_back(&row);
        }
    }
    std::pair<uint32_t, ContentKey> chosen;
    if (identity) {
        auto found = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const SnapshotRow* r) { return r->identity == *identity; });
        if (found == candidates.end())
            return fail(WriterErrorKind::InvalidInput, "native base identity is absent");
        chosen = {(*found)->version, (*found)->content_key};
    } else {
        // Rows of several Programs may share one pair, so distinct pairs are counted, not rows.
        // Two rows of version 3 with the same key give one pair and are accepted; versions 3 and 4
        // give two and are refused, as is having no base row.
        std::set<std::pair<uint32_t, ContentKey>> pairs;
        for (const SnapshotRow* r : candidates)
            pairs.emplace(r->version, r->content_key);
        if (pairs.size() != 1)
            return fail(WriterErrorKind::InvalidInput,
                        "native base version is missing or ambiguous");
        chosen = *pairs.begin();
    }
    std::vector<const SnapshotRow*> rows;
    for (const SnapshotRow* r : candidates) {
        if (r->version == chosen.first && r->content_key == chosen.second)
            rows.push_back(r);
    }
    // Exactly one of the chosen rows must belong to a primary Program; none and several are both
    // refused.
    if (std::count_if(rows.begin(), rows.end(),
                      [&](const SnapshotRow* r) { return has_primary_program(index, *r); }) != 1) {
        return fail(WriterErrorKind::InvalidInput, "native base has no unique primary Program");
    }
    return rows;
}

// Lays the snapshot's files end to end, registers the result as a virtual source and runs the
// package analysis on it. The returned package still reads through archive and options, so both
// must live as long as it does.
Result<ArchivedPackage> read_base_native_metadata(const ArchivedNative& archive,
                                                  const SnapshotRow& row,
                                                  const InventoryLimits& limits,
                                                  const WriterOptions& options,
                                                  NativeAdditionFigures& figures,
                                                  std::shared_ptr<uint64_t> metadata_budget) {
    const FlatNcaSet set = OW_TRY(collect_flat_nca_set(archive.index, row));
    if (set.size() > limits.max_partition_entries) {
        return fail(WriterErrorKind::ResourceLimit,
                    "native base file count exceeds configured limit");
    }
    std::vector<PackageEntry> entries;
    std::vector<ArchivedFilesSource::Range> ranges;
    auto unit_files = std::make_shared<ArchivedUnitFiles>();
    unit_files->index = &archive.index;
    uint64_t total = 0;
    for (const auto& [name, file] : set) {
        if (file >= archive.index.manifest.files.size())
            return std::unexpected(integrity("Manifest File record is missing"));
        const uint64_t size = archive.index.manifest.files[file].logical_size;
        // The running total is the file's start in the partition entry, in the range list and in
        // the unit map. These three must agree, or a unit found by the analysis would be traced to
        // the wrong archived file.
        entries.push_back(PackageEntry{std::nullopt, PartitionEntry{name, total, size}});
        ranges.push_back({total, size, file});
        unit_files->file_at.emplace(total, file);
        // Unsigned addition wraps, so a sum below the old total reveals overflow: 2^64 - 10 plus
        // 20 gives 10.
        const std::optional<uint64_t> next =
            total + size < total ? std::nullopt : std::optional<uint64_t>(total + size);
        if (!next)
            return std::unexpected(integrity("native file ranges overflow"));
        total = *next;
    }
    ArchivedPackage view;
    // Owned through a pointer so that the address given to the callback stays the same when the
    // package is moved.
    view.source = std::make_unique<ArchivedFilesSource>(archive, std::move(ranges), total, options);
    view.registration = register_source("archived-native-files", total,
                                        &ArchivedFilesSource::read_callback, view.source.get());
    SourceWindow window(*view.source, total);
    window.metadata_budget = std::move(metadata_budget);
    SourcePackage& package = view.package;
    package.path = view.registration->path();
    package.source_length = total;
    package.kind = SourceKind::Dnsp;
    package.archived = std::move(unit_files);
    ParseResult<void> analysed =
        analyse_package_content(window, package, limits, std::move(entries));
    // The figures are updated before the result is looked at, so a failed analysis still counts
    // what it read. Cancellation is tested next and therefore takes precedence over a parse error.
    figures.archived_bytes_read += window.bytes_read;
    figures.decoded_bytes += view.source->decoded_stored_bytes();
    OW_TRY(check_write_cancelled(options));
    if (!analysed) {
        // Exceeding a limit keeps its own kind. Other parse errors become Integrity errors, since
        // the bytes come from the archive itself.
        const WriterErrorKind kind = analysed.error().kind == ParseErrorKind::ResourceLimit
                                         ? WriterErrorKind::ResourceLimit
                                         : WriterErrorKind::Integrity;
        return fail(kind, "base TQ native metadata: " + analysed.error().display());
    }
    figures.unhashed_sections +=
        static_cast<uint32_t>(std::count_if(package.issues.begin(), package.issues.end(),
                                            [](const ScanIssue& i) { return i.code == 21; }));
    return view;
}

// Pairs each planned snapshot of the selected type with one archived row by Program ID, then
// checks the pair's build ID, Program kind, shared files and, with targets, its required base.
Status resolve_native_program_family(const ArchiveIndex& index,
                                     const std::vector<const SnapshotRow*>& rows,
                                     const PlannedFamily& family, SnapshotType selection,
                                     const std::vector<const SnapshotRow*>* targets) {
    std::vector<const PlannedNativeSnapshot*> planned;
    for (const PlannedNativeSnapshot& s : family.snapshots) {
        if (s.snapshot_type == selection)
            planned.push_back(&s);
    }
    // Rejecting an empty list here also makes rows.front() below valid.
    if (planned.size() != rows.size() || rows.empty())
        return std::unexpected(integrity("native Program snapshot family is incomplete"));
    const FlatNcaSet root = OW_TRY(collect_flat_nca_set(index, *rows.front()));
    for (const PlannedNativeSnapshot* s : planned) {
        const SnapshotRow* r = nullptr;
        size_t matches = 0;
        for (const SnapshotRow* row : rows) {
            if (row->program_id == s->program_id) {
                r = row;
                ++matches;
            }
        }
        if (matches != 1)
            return std::unexpected(integrity("native Program snapshot selection is ambiguous"));
        auto program =
            std::find_if(index.programs.begin(), index.programs.end(), [&](const auto& p) {
                return r->program_id && p.platform == r->platform &&
                       p.application_id == r->application_id && p.program_id == *r->program_id;
            });
        if (program == index.programs.end())
            return std::unexpected(integrity("native Program row absent"));
        // Offset 0 requires a Primary row; another offset, or none, requires an Auxiliary one. A
        // Program of a third kind fails in both cases.
        const bool primary = s->program_id_offset && *s->program_id_offset == 0;
        if (r->build_id != s->build_id.value_or(kZeroDigest) ||
            (program->kind == ProgramKind::Primary) != primary ||
            (!primary && program->kind != ProgramKind::Auxiliary)) {
            return std::unexpected(
                integrity("native Program Build ID/kind disagrees with executable"));
        }
        const FlatNcaSet own = OW_TRY(collect_flat_nca_set(index, *r));
        // Each row must hold the same number of files as the first row, and each file must match
        // the one of the same name there. Order does not matter, since the lookup is by name.
        bool shared = own.size() == root.size();
        for (size_t i = 0; shared && i < own.size(); ++i) {
            const auto* other = find_nca_entry(root, own[i].first);
            const auto& files = index.manifest.files;
            shared = other && own[i].second < files.size() && other->second < files.size() &&
                     same_native_file(index, files[own[i].second], files[other->second]);
        }
        if (!shared) {
            return std::unexpected(
                integrity("native Program family does not share the complete native root"));
        }
        // The target is the row with the same Program ID, and the dependency must name that row's
        // exact identity. A required base belonging to another Program of the family does not
        // satisfy it.
        if (targets) {
            auto target = std::find_if(targets->begin(), targets->end(), [&](const SnapshotRow* t) {
                return t->program_id == r->program_id;
            });
            if (target == targets->end())
                return std::unexpected(integrity("required Program base is absent"));
            const bool depends =
                std::any_of(r->dependencies.begin(), r->dependencies.end(), [&](const auto& d) {
                    return d.kind == DependencyKind::RequiredBase &&
                           d.target_snapshot_identity == (*target)->identity;
                });
            if (!depends)
                return std::unexpected(integrity("native Program required-base identity mismatch"));
        }
    }
    return {};
}

// Looks for the filename in the root directories of all the application's snapshots, whatever
// their type, and offers an archived file for re-use only after comparing bytes.
Result<std::optional<uint32_t>> reconcile_retained_native_files(
    const ArchivedNative& archive, Platform platform, uint64_t application_id,
    const PlannedFile& file, const WriterOptions& options, NativeAdditionFigures& figures) {
    const ArchiveIndex& index = archive.index;
    // A set, so a file shared by several snapshots is handled once, and the lowest index comes
    // first and is the one returned.
    std::set<uint32_t> collected;
    for (const SnapshotRow& row : index.snapshots) {
        if (row.platform != platform || row.application_id != application_id ||
            row.root_directory >= index.manifest.directories.size()) {
            continue;
        }
        for (const EntryRow& entry : index.manifest.directories[row.root_directory]) {
            if (entry.kind == EntryKind::File && entry.name == file.name &&
                entry.target < index.manifest.files.size()) {
                collected.insert(entry.target);
            }
        }
    }
    if (collected.empty())
        return std::optional<uint32_t>();
    const uint32_t first = *collected.begin();
    const FileRow& retained = index.manifest.files[first];
    // The new file's size is part of this test, so a differing size is refused before any file is
    // opened.
    bool consistent = retained.logical_size == file.size;
    for (uint32_t other : collected) {
        const FileRow& row = index.manifest.files[other];
        consistent = consistent && row.digest == retained.digest &&
                     row.logical_size == retained.logical_size;
    }
    if (!consistent)
        return fail(WriterErrorKind::InvalidInput, "ambiguous retained native filename");
    // The first file is always compared with the source. Another is skipped when it counts as the
    // same native file as the first, and is otherwise compared too: with 4, 7 and 9, where only 7
    // matches 4, files 4 and 9 are read and 4 is returned.
    for (uint32_t other : collected) {
        if (other != first && same_native_file(index, index.manifest.files[other], retained))
            continue;
        NativeArchiveReader archived =
            OW_TRY(open_archived_file_reader(archive.file, index, other, options));
        auto package = open_source_range(file.source_path, file.offset, file.size);
        if (!package)
            return std::unexpected(io_error(package.error()));
        const bool same = OW_TRY(same_bytes(archived, **package, file.size, options, figures));
        figures.decoded_bytes += archived.decoded_stored_bytes();
        if (!same) {
            return fail(WriterErrorKind::InvalidInput,
                        "new source reuses a native filename with different bytes");
        }
    }
    return std::optional<uint32_t>(first);
}

}  // namespace ordwick
