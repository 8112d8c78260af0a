// The restoration recipe ".tqrestore.zst": its constants, the folder node
// records and their digest, the writing operations, the one-shot block
// compression shared by writer and replay, and the reader that applies the
// acceptance rules to the decoded stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/options.h"
#include "platform/file.h"
#include "restore/recipe_stream.h"

struct ZSTD_CCtx_s;

namespace ordwick {

inline constexpr std::string_view kRestorationMagicLegacy = "TQRSTR02";
inline constexpr std::string_view kRestorationMagicLz4 = "TQRSTR03";
inline constexpr std::string_view kRestorationRecipeName = ".tqrestore.zst";
inline constexpr int kRecipeLevel = 13;
inline constexpr int kRecipeWindowLog = 23;
inline constexpr uint64_t kRecipeJobSize = 8'388'608;
inline constexpr uint64_t kRecipeCopyPiece = 131'072;
inline constexpr uint64_t kMaxRestorationBlock = 1'048'576;

enum class RestorationOp : uint8_t { Literal = 0x00, Block = 0x01, End = 0xFF };
enum class RestorationPieceKind : uint8_t {
    Literal = 0,
    FileRange = 1,
    DerivedHash = 2,
    DerivedLz4 = 3
};
enum class RestorationNodeKind : uint8_t { File = 0, Directory = 1 };

// One file or directory of an extracted folder; `digest` is the SHA-256 of a
// file's bytes (zero for a directory) and is not stored in the recipe.
struct RestorationNode {
    std::string path;
    RestorationNodeKind kind = RestorationNodeKind::File;
    uint64_t size = 0;
    Digest digest{};
    bool operator==(const RestorationNode&) const = default;
};

// SHA-256 over every node: u64 path length, path, u8 kind, u64 size, digest.
Digest inventory_digest(const std::vector<RestorationNode>& nodes);

// Writing through the recipe's hashing writer; failures are `Io`.
Status write_recipe_u8(HashingRecipeWriter& writer, uint8_t value);
Status write_recipe_u32(HashingRecipeWriter& writer, uint32_t value);
Status write_recipe_u64(HashingRecipeWriter& writer, uint64_t value);
Status write_recipe_raw(HashingRecipeWriter& writer, ByteSpan bytes);
Status write_recipe_bytes(HashingRecipeWriter& writer, ByteSpan bytes);
// Copies `count` bytes of `archive` from `offset` in pieces of at most 128 KiB,
// polling cancellation before each; an early end of the file is `Io`.
Status copy_source_range(const File& archive, uint64_t offset, HashingRecipeWriter& writer,
                         uint64_t count, const WriterOptions& options);

// One Zstandard frame from a fresh context with exactly this level and window
// log, the content size recorded, no checksum and no dictionary ID.
Result<Bytes> compress_restoration_block(ByteSpan block, int level, int window_log);

// Compresses restoration blocks one after another on one kept context, each
// into the frame compress_restoration_block makes (the context's parameters
// and session are reset before each block), without making a context and
// its tables for every block.
class RestorationCompressor {
  public:
    Result<Bytes> compress(ByteSpan block, int level, int window_log);

  private:
    friend Result<Bytes> compress_restoration_block(ByteSpan block, int level, int window_log);
    // Compresses `block` into the start of `frame_`; returns the frame's length.
    Result<size_t> compress_into_frame(ByteSpan block, int level, int window_log);

    struct Free {
        void operator()(ZSTD_CCtx_s* context) const;
    };
    std::unique_ptr<ZSTD_CCtx_s, Free> context_;
    Bytes frame_;  // room for the largest frame so far
};

// The header and node records of a recipe, as accepted.
struct RestorationHeader {
    bool lz4 = false;  // "TQRSTR03"
    uint64_t original_size = 0;
    Digest original_digest{};
    std::string manifest;
    Digest folder_digest{};
    std::vector<RestorationNode> nodes;  // digests zero: not stored
};

// One decoded piece of a `Block` operation.
struct RestorationPiece {
    RestorationPieceKind kind = RestorationPieceKind::Literal;
    uint64_t length = 0;
    Bytes literal;  // Literal
    uint32_t node = 0;
    uint64_t file_offset = 0;
    uint32_t hash_block_size = 0;
    uint8_t skip = 0;
    uint32_t source_length = 0;
    uint32_t encoded_length = 0;
    uint32_t encoded_offset = 0;
    uint8_t hash_log = 0;
};

struct RestorationBlock {
    uint8_t level = 0;
    uint8_t window_log = 0;
    uint64_t block_size = 0;
    uint64_t stored_length = 0;
    std::vector<RestorationPiece> pieces;
};

// Reads the decoded recipe stream through the expansion-limited, hashing
// reader and applies the acceptance rules in stream order.
class RestorationRecipeReader {
  public:
    RestorationRecipeReader(ByteSource& decoded, const WriterOptions& options);

    // Magic, sizes, manifest, node records.
    Result<RestorationHeader> read_header();

    struct Operation {
        RestorationOp op = RestorationOp::End;
        uint64_t literal_length = 0;  // Literal: the bytes follow, read them with read_literal
        RestorationBlock block;       // Block
    };
    // The next operation; after `End` the stream has been checked whole.
    Result<Operation> next_operation();
    // Reads the next `buffer.size()` bytes of a pending Literal operation.
    Status read_literal(MutableByteSpan buffer);
    uint64_t position() const { return position_; }

    // Plain reads through the discipline.
    Result<uint8_t> read_recipe_u8();
    Result<uint32_t> read_recipe_u32();
    Result<uint64_t> read_recipe_u64();
    Result<Digest> read_recipe_digest();
    Result<std::string> read_recipe_text(uint64_t budget);

  private:
    Status read_into(MutableByteSpan buffer);
    Result<RestorationPiece> read_piece(uint64_t missing);

    ByteSource* decoded_;
    ExpansionLimitedReader limited_;
    WriterOptions options_;
    RestorationHeader header_;
    uint64_t position_ = 0;
    uint64_t literal_left_ = 0;
};

}  // namespace ordwick
