// Streaming of one input tree into the archive being written: every file read
// once in full-path order, cut into chunks, hashed, stored as deduplicated
// blocks and described in the Manifest tables; then the tree's identity.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/chunk_buffer.h"
#include "archive/manifest.h"
#include "archive/piece_reader.h"
#include "archive/snapshot_identity.h"
#include "archive/write_statistics.h"
#include "archive/writer_input.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"

namespace ordwick {

inline constexpr uint32_t kNoProgramIndex = 0xFFFFFFFF;

// The owner and kind of one streamed tree.
struct StreamScope {
    uint32_t application_index = 0;
    uint32_t program_index = kNoProgramIndex;
    Platform platform = Platform::Unknown;
    uint64_t application_id = 0;
    std::optional<uint64_t> program_id;
    SnapshotType snapshot_type = SnapshotType::Unknown;
    uint32_t numeric_version = 0;
    ContentKey content_key{};
};

// Where a chunk went: its block ID, and whether an existing block was reused.
struct StoredChunk {
    uint32_t block_id = 0;
    bool reused = false;
};

// The deduplicating block store as file streaming sees it.
class ChunkStore {
  public:
    virtual ~ChunkStore() = default;
    // Stores one chunk as a block unless an equal block exists. `hold` keeps
    // the chunk's buffer alive for as long as the store wants to keep the bytes;
    // the caller does not change them afterwards. `granules`, when not empty,
    // are the chunk's 16 KiB granule CRC-32C values, already computed.
    virtual Result<StoredChunk> store_chunk(ByteSpan chunk, const ChunkHold& hold,
                                            std::span<const uint32_t> granules) = 0;
    // The writing thread's compressed length of a file's first chunk (the
    // chunk's own length when the savings probe chose raw).
    virtual Result<size_t> first_chunk_frame_size(ByteSpan chunk) = 0;
    // The same test for the input reader to make ahead of the writing thread;
    // empty when the test must stay on the writing thread. The reader may use
    // it once the writing thread's own tools exist (`ready`, or after the
    // writing thread made a test itself, which makes them), and is then their
    // only user until it is finished.
    virtual ReaderProbe first_chunk_probe_for_reader() { return {}; }
    // True when background workers compress the stored chunks, so that the
    // input is best read and hashed further ahead.
    virtual bool compresses_in_background() const = 0;
    // What storing the chunks of a tree will still charge for the writing
    // thread's compressor: nothing once it exists or when nothing needs it
    // (`first_chunk_tests`: some file of the tree gets the first-chunk test).
    virtual uint64_t compressor_charge_ahead(bool first_chunk_tests) const {
        (void)first_chunk_tests;
        return 0;
    }
};

// Files written under one (application index, Program index, full path), in
// writing order: an equal file at the same path and owner shares its record.
struct SamePathKey {
    uint32_t application_index = 0;
    uint32_t program_index = 0;
    std::string path;
    bool operator==(const SamePathKey&) const = default;
};
struct SamePathKeyHash {
    size_t operator()(const SamePathKey& key) const;
};
using SamePathIndex = std::unordered_map<SamePathKey, std::vector<uint32_t>, SamePathKeyHash>;

// What streaming keeps from tree to tree within one write.
struct StreamBuffers {
    // Buffers of `chunk_size` bytes that files are read into, made at the first
    // tree with a non-empty file. A read's buffer is hashed while the next one
    // is read into another buffer, and goes to the compression pool with its
    // pieces; it comes back once nothing holds it. The buffers that reading and
    // hashing use are charged here; the ones that pending compression jobs hold
    // are within the pool's charge.
    std::optional<ChunkBufferPool> chunk_pool;
    uint32_t charged_chunk_buffers = 0;
    // Memory that reading leaves free for the charges that come after it
    // (set by the write driver): reading gets shallower, down to its minimum
    // depth, rather than taking chunk buffers that those charges need.
    uint64_t held_for_later = 0;
    std::vector<uint32_t> references;  // the current file's block IDs
    uint64_t deduplicated_chunks = 0;  // chunks that reused a block
};

// The shared state of one write that streaming reads and appends to.
struct StreamTarget {
    ManifestTables& manifest;
    ChunkStore& chunks;
    StreamBuffers& buffers;
    WriteStatistics& statistics;
    WriterMemory& memory;
    const WriterOptions& options;
};

struct StreamedTree {
    uint64_t logical_size = 0;    // sum of the sizes of the tree's files
    uint32_t root_directory = 0;  // Manifest directory index of the root
    Digest identity{};
};

// The least that reading charges for its chunk buffers: those of the minimum
// read depth.
uint64_t smallest_read_charge(const WriterOptions& options);

// Streams one tree (consumed). The same-path index is shared by all snapshots
// of a write; every other tree gets a fresh, empty one.
Result<StreamedTree> stream_input_files(InputTree tree, const StreamScope& scope,
                                        SamePathIndex& same_path, StreamTarget& target);

}  // namespace ordwick
