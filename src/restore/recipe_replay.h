// Replaying a rebuild recipe against the archive that keeps its files: the
// original source package produced byte for byte into a sink, checked without
// output, or rebuilt into a new file; and the recipes an archive keeps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/rebuild_recipe.h"
#include "base/bytes.h"
#include "base/enums.h"
#include "base/error.h"
#include "base/options.h"
#include "base/temp_file.h"
#include "platform/file.h"

namespace ordwick {

inline constexpr size_t kReplayWorkBytes = 4194304;
inline constexpr char kRebuildTempPrefix[] = ".tqrebuild";

// One recipe that an archive keeps, with the game it is attached to.
struct KeptArchiveRecipe {
    RecipeSummary summary;
    Bytes bytes;
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
};

struct RebuildResult {
    Digest rebuilt_sha256{};
    uint64_t rebuilt_bytes = 0;
    double elapsed = 0;  // seconds
};

// Where a replay sends the bytes it produces, in source order.
class ReplaySink {
  public:
    virtual ~ReplaySink() = default;
    virtual IoResult<void> write(ByteSpan bytes) = 0;
};

struct ReplayOutcome {
    uint64_t rebuilt_bytes = 0;
    Digest rebuilt_sha256{};
};

// Blocks lately decoded by the rebuilds of one archive that run side by side,
// offered to each other, so that a block that several originals hold is
// decoded once while their rebuilds are near each other in it. At most
// `capacity` bytes of blocks are kept, the oldest leaving first. A replay
// takes part only while its archive handle has the stamp (identity, size,
// times) that the first one's had.
class DecodedBlockShare {
  public:
    explicit DecodedBlockShare(uint64_t capacity);
    ~DecodedBlockShare();
    DecodedBlockShare(const DecodedBlockShare&) = delete;
    DecodedBlockShare& operator=(const DecodedBlockShare&) = delete;

    struct State;
    State& state() { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

// What a share holds for the rebuilds of one command.
inline constexpr uint64_t kDecodedBlockShareBytes = 8 * kReplayWorkBytes;

// Produces the source package of `recipe` into `sink`, checking every archive
// file against its digest and the result against the package's size and
// SHA-256. The recipe's structure and the presence of every archive file it
// names are checked before the first byte is produced.
// The blocks of large files are taken from `share` where another replay
// decoded them lately, and offered to it.
Result<ReplayOutcome> replay_rebuild_recipe(const std::string& archive, ByteSpan recipe,
                                            ReplaySink& sink, const WriterOptions& options,
                                            DecodedBlockShare* share = nullptr);

// A replay that discards its output.
Result<RebuildResult> check_recipe(const std::string& archive, ByteSpan recipe,
                                   const WriterOptions& options);

// A replay into a new temporary file beside `output`, published at `output`
// once complete; refuses an existing output and leaves no file on failure.
Result<RebuildResult> rebuild_original(const std::string& archive, ByteSpan recipe,
                                       const std::string& output, const WriterOptions& options);

// A rebuilt original, complete and synced in its temporary beside the output
// it is for; the temporary is removed unless it is published.
struct StagedRebuild {
    TempFile temp;
    RebuildResult result;
};

// The first half of `rebuild_original`: the replay into the temporary.
Result<StagedRebuild> stage_rebuild(const std::string& archive, ByteSpan recipe,
                                    const std::string& output, const WriterOptions& options,
                                    DecodedBlockShare* share = nullptr);

// The second half: publishes the temporary at `output` without replacing a
// file that appeared there meanwhile.
Status publish_rebuild(StagedRebuild& staged, const std::string& output);

// The memory one rebuild holds besides the archive's file index: its work
// buffer, its output buffer and the block buffers of its pipelined pass.
inline constexpr uint64_t kRebuildMemoryBytes = 4 * kReplayWorkBytes;

// The recipes the archive keeps: applications in Catalog order, each one's
// recipes in stored order.
Result<std::vector<KeptArchiveRecipe>> load_archive_recipes(const std::string& archive,
                                                            const WriterOptions& options);

}  // namespace ordwick
