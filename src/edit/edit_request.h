// What a caller hands to the edit engine (the request records and the changes
// to store), what it gets back, and the thin entry points of the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/write_statistics.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "reader/content_verification.h"

namespace ordwick {

class NativeBatch;
struct NativeAdditionReport;
struct ArchiveIndex;

// The caller's choice of an application's metadata-source snapshot.
struct MetadataSourceSelection {
    uint64_t application_id = 0;  // never 0
    Digest identity{};            // never all zero
    Platform platform = Platform::Unknown;

    bool operator==(const MetadataSourceSelection&) const = default;
};

// Consulted once the addition is staged, before the result is planned, with
// the source and the staged addition: gives the identities of staged snapshots
// that the source holds already and that are therefore not added again, or an
// error that ends the edit with the archive unchanged.
using AdditionScreen =
    std::function<Result<std::set<Digest>>(const ArchiveIndex& source, const ArchiveIndex& staged)>;

struct EditRequest {
    std::vector<Digest> remove;  // identities of source snapshots to drop
    WriterInput addition;        // no applications and no extra tree: nothing added
    std::vector<MetadataSourceSelection> metadata_sources;
    AdditionScreen screen_addition;  // unset: every staged snapshot is added
};

// One complete "TQRECIPE" rebuild recipe to keep for an application.
struct KeptRecipe {
    uint64_t application_id = 0;
    Platform platform = Platform::Unknown;
    Bytes bytes;
};

// Display metadata to replace; an absent item stays as it is.
struct MetadataEdit {
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    std::optional<Bytes> icon;  // a complete PNG or JPEG file
    uint64_t application_id = 0;
};

// (logical size, SHA-256) of every file of the archive being written.
using AvailableFiles = std::set<std::pair<uint64_t, Digest>>;

// Builds rebuild recipes once the files of the new archive are known.
class RecipeProvider {
  public:
    virtual ~RecipeProvider() = default;
    virtual Result<std::vector<KeptRecipe>> provide_recipes(
        const AvailableFiles& available_files) = 0;
};

struct EditChanges {
    std::vector<KeptRecipe> recipes;
    std::vector<MetadataEdit> metadata_edits;
    std::shared_ptr<RecipeProvider> recipe_provider;
};

// The committed state of an archive as an in-place edit read it under its edit
// lock: both header pages and the committed end (where the file ends once
// bytes that no header claims are cut off).
struct CommittedState {
    Bytes header_pages;
    uint64_t end = 0;
};

// What an in-place commit changed: the state it was based on and the state it
// left committed, both taken under its lock, for the file `identity` at the
// canonical `archive_path`.
struct GenerationCommit {
    std::string archive_path;
    FileIdentity identity;
    CommittedState before;
    CommittedState after;
};

struct EditOutcome {
    Duration compression_time;
    Duration elapsed;
    uint64_t archive_size = 0;
    uint64_t retained_bytes = 0;
    uint64_t added_bytes = 0;
    uint64_t dedup_hits = 0;
    // The stored block bytes that the staging write of the addition produced.
    uint64_t staged_block_bytes = 0;
    // Staged blocks that the staging write compressed, and those that took the
    // payload of a block the archive keeps instead.
    uint64_t staged_compressed_blocks = 0;
    uint64_t staged_twin_blocks = 0;
    uint64_t compression_input_bytes = 0;
    uint64_t recompressed_bytes = 0;
    uint64_t source_verified_bytes = 0;
    VerifySummary source_verification;
    VerifySummary result_verification;
    uint64_t appended_bytes = 0;
    uint64_t peak_temporary_bytes = 0;
    uint64_t dead_bytes = 0;
    uint64_t reclaimed_bytes = 0;
    uint32_t retained_snapshots = 0;
    uint32_t removed_snapshots = 0;
    uint32_t added_snapshots = 0;
    bool unchanged = false;
    bool in_place = false;
    bool auto_compacted = false;
    // Set by an in-place edit that committed a generation.
    std::optional<GenerationCommit> commit;
};

// The figures a native batch contributes to the result of an edit.
struct NativeAdditionReport {
    std::optional<Digest> added_identity;
    uint64_t staging_write_bytes = 0;
    uint64_t inherited_bytes = 0;
    uint64_t peak_memory_bytes = 0;
    uint64_t inherited_file_count = 0;
};

struct EditResult {
    EditOutcome outcome;
    NativeAdditionReport native;
};

// The edit engine: every change to an existing archive. `request` and
// `changes` are consumed. A failure before the commit leaves the archive as
// it was and no temporary file behind.
Result<EditResult> edit_archive(const std::string& source, const std::string& destination,
                                EditRequest request, const WriterOptions& options,
                                bool verify_source, NativeBatch* native_batch, bool compact,
                                EditChanges changes);

// Removes the snapshots named in `request.remove` (in place).
Result<EditOutcome> remove_snapshots(const std::string& archive, EditRequest request,
                                     const WriterOptions& options, bool verify_source);
// An edit of `source` written to `destination`, without a batch or changes.
Result<EditOutcome> apply_archive_edit(const std::string& source, const std::string& destination,
                                       EditRequest request, const WriterOptions& options,
                                       bool verify_source);
// Rewrites the archive compactly.
Result<EditOutcome> compact_archive(const std::string& archive, const WriterOptions& options,
                                    bool verify_source);
// Stores rebuild recipes in the archive (in place).
Result<EditOutcome> keep_recipes_edit(const std::string& archive, std::vector<KeptRecipe> recipes,
                                      const WriterOptions& options, bool verify_source);
// Replaces display metadata (in place).
Result<EditOutcome> set_archive_metadata(const std::string& archive,
                                         std::vector<MetadataEdit> edits,
                                         const WriterOptions& options, bool verify_source);

}  // namespace ordwick
