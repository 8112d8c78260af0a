// The input of an archive write: applications, Programs, snapshots with their
// display metadata and file trees, source resources and the optional extra tree.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/enums.h"
#include "base/media_type.h"
#include "base/reader.h"

namespace ordwick {

// ---- Media payloads and dependencies ---------------------------------------

// One payload handed to the writer: a reader of its bytes, its declared size
// (1 byte to 64 MiB) and its MediaType as a u16. Type 0 stands for an absent
// payload, which is never staged.
struct MediaSource {
    std::unique_ptr<ByteSource> reader;
    uint64_t size = 0;
    uint16_t type = 0;

    bool present() const { return type != 0; }
};

inline MediaSource media_source(std::unique_ptr<ByteSource> reader, uint64_t size, MediaType type) {
    return MediaSource{std::move(reader), size, static_cast<uint16_t>(type)};
}

// One dependency of a snapshot on another, named by its 32-byte identity (or a
// pending placeholder that the write resolves).
struct DependencyInput {
    DependencyKind kind = DependencyKind::RequiredBase;
    std::optional<std::array<uint8_t, 16>> content_id;
    Digest target_snapshot_identity{};

    bool operator==(const DependencyInput&) const = default;
};

// ---- Display metadata --------------------------------------------------------

struct LocalizedInput {
    std::string language_tag;
    std::optional<std::string> title;
    MediaSource icon;  // absent when type 0
};

struct DisplayMetadataInput {
    std::vector<LocalizedInput> localized;
    std::vector<MediaSource> opaque_media;
    std::optional<std::string> title;
    std::optional<std::string> publisher;
    MediaSource icon;  // absent when type 0
    MediaSource nacp;  // absent when type 0
};

// ---- Input files -------------------------------------------------------------

// How a file is known to be read; only adaptive chunking reads it. An absent
// profile reads as all zero.
struct ReadProfile {
    uint64_t reserved = 0;  // carried, never read by the writer
    uint64_t read_count = 0;
    uint64_t group_count = 0;
    uint64_t extent_end = 0;      // highest byte offset the recorded reads reached
    uint32_t max_read = 0;        // largest single read in bytes
    uint8_t extent_overflow = 0;  // bit 0: the recorded extent overflowed
};

// Facts a caller captured about one input file from its source package. The six
// fields platform to content_id are the scope fields.
struct CapturedProfile {
    Digest build_id{};
    Digest canonical_snapshot_identity{};
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;
    SnapshotType snapshot_type = SnapshotType::Unknown;
    uint32_t numeric_version = 0;
    std::array<uint8_t, 16> content_id{};
    std::string path;  // full logical path in its snapshot, "/"-joined, no leading "/"
    uint64_t logical_size = 0;
    Digest sha256{};
};

// A cell shared between the files of one write that name it: empty, or the File
// ID that the defining file recorded once it was written.
struct SharedFileSlot {
    std::optional<uint32_t> file_id;
};

// A file's role towards a shared slot: none, define (records its File ID in the
// slot once written) or alias (is not read; uses the File ID in the slot).
struct SharedSlotRole {
    enum class Kind : uint8_t { None = 0, Define = 1, Alias = 2 };
    Kind kind = Kind::None;
    std::shared_ptr<SharedFileSlot> slot;

    static SharedSlotRole none() { return {}; }
    static SharedSlotRole define(std::shared_ptr<SharedFileSlot> slot) {
        return {Kind::Define, std::move(slot)};
    }
    static SharedSlotRole alias(std::shared_ptr<SharedFileSlot> slot) {
        return {Kind::Alias, std::move(slot)};
    }
    bool is_alias() const { return kind == Kind::Alias; }
    bool is_define() const { return kind == Kind::Define; }
};

inline std::shared_ptr<SharedFileSlot> new_shared_file_slot() {
    return std::make_shared<SharedFileSlot>();
}

// Reads a file's bytes once from its own opening of the source into nothing, so
// that the operating system caches them. Runs on a read-ahead thread, at most
// once; every failure inside it is ignored.
class ReadAheadAction {
  public:
    virtual ~ReadAheadAction() = default;
    virtual void run() = 0;
};

// One input file. The reader must deliver exactly `logical_size` bytes.
struct FileInput {
    std::optional<ReadProfile> read_profile;
    SharedSlotRole shared_slot;
    std::unique_ptr<ByteSource> reader;
    uint64_t logical_size = 0;
    std::shared_ptr<const CapturedProfile> captured;
    std::shared_ptr<ReadAheadAction> read_ahead;
    uint8_t adaptive_fallback = 0;
};

// A file input with no profile, no slot, no captured profile, no read-ahead
// action and flag 0. A null reader is replaced by the empty reader.
FileInput new_file_input(uint64_t logical_size, std::unique_ptr<ByteSource> reader);

// ---- Input trees -------------------------------------------------------------

struct InputEntry;
// An input tree: the entries of one directory. The order carries no meaning;
// every consumer sorts it by name bytes.
using InputTree = std::vector<InputEntry>;

struct InputDirectory {
    InputTree entries;
};

// A directory holding its own list, or a file.
using InputNode = std::variant<InputDirectory, FileInput>;

// A name (one UTF-8 path component) and its node.
struct InputEntry {
    std::string name;
    InputNode node;

    bool is_directory() const { return std::holds_alternative<InputDirectory>(node); }
    bool is_file() const { return std::holds_alternative<FileInput>(node); }
    InputTree& children() { return std::get<InputDirectory>(node).entries; }
    const InputTree& children() const { return std::get<InputDirectory>(node).entries; }
    FileInput& file() { return std::get<FileInput>(node); }
    const FileInput& file() const { return std::get<FileInput>(node); }
};

InputEntry file_entry(std::string_view name, FileInput file);
InputEntry directory_entry(std::string_view name, InputTree entries);

// ---- Applications, Programs, snapshots ---------------------------------------

struct ProgramInput {
    MediaSource npdm;  // absent when type 0
    uint64_t program_id = 0;
    std::optional<std::array<uint8_t, 16>> content_id;
    ProgramKind kind = ProgramKind::Primary;
};

struct SnapshotInput {
    std::optional<uint64_t> program_id;
    std::optional<uint64_t> addon_title_id;
    std::vector<DependencyInput> dependencies;
    InputTree tree;  // the entries of the snapshot's root directory
    std::optional<std::string> display_version;
    std::optional<DisplayMetadataInput> display_metadata;
    std::optional<uint32_t> native_value;  // carried to the snapshot's native metadata row
    MediaSource npdm;                      // absent when type 0
    uint32_t numeric_version = 0;
    std::optional<std::array<uint8_t, 16>> content_id;
    std::optional<Digest> build_id;
    SnapshotType snapshot_type = SnapshotType::Base;
};

struct ApplicationInput {
    std::vector<ProgramInput> programs;
    std::vector<SnapshotInput> snapshots;
    uint64_t application_id = 0;
    Platform platform = Platform::Unknown;
};

// A flat, non-empty set of files kept beside an application's snapshots.
struct SourceResourceInput {
    uint32_t kind = 0;  // 0 ordinary, 1 system update resource ("partition.hfs0")
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    InputTree files;
};

inline constexpr uint32_t kSourceResourceOrdinary = 0;
inline constexpr uint32_t kSourceResourceSystemUpdate = 1;

// Everything a write stores; consumed whole by the write.
struct WriterInput {
    std::vector<ApplicationInput> applications;         // 1 to 4096
    std::vector<SourceResourceInput> source_resources;  // at most 4096
    std::optional<InputTree> extra_tree;                // non-empty when present
};

// ---- Planning ----------------------------------------------------------------

// The accumulator of plan_input_tree; all values start at 0.
struct PlanTotals {
    uint64_t files = 0;
    uint64_t directories = 0;
    uint64_t entries = 0;
    uint64_t input_bytes = 0;
    uint64_t path_pool_bytes = 0;
    uint64_t path_bytes = 0;  // the full paths of every entry, "/" between names
    uint64_t memory_estimate = 0;
    uint64_t adaptive_index_estimate = 0;
    uint64_t max_depth = 0;  // the deepest level visited, plus one
};

}  // namespace ordwick
