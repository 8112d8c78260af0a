// The reader of one NCA section as the console sees it: a plain window of a
// stored NCA, or a BKTR virtual section assembled from a patch and its base.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/seekable_source.h"

namespace ordwick {

// One run of a BKTR relocation table. Runs ascend strictly by virtual offset,
// the first starts at 0, and a run ends where the next begins (the last at the
// section size).
struct RelocationEntry {
    uint64_t virtual_offset = 0;
    uint64_t physical_offset = 0;  // within the source section
    bool from_patch = true;        // storage index 1; false: the base section (index 0)
    bool operator==(const RelocationEntry&) const = default;
};

// The base section of a BKTR reader: the reader of the base NCA, the archive
// file it was opened on, and where the base section starts inside it.
struct BktrBase {
    std::unique_ptr<SeekableSource> reader;
    uint32_t file_index = 0;
    uint64_t offset = 0;
};

// Presents `size` bytes. Without relocations it is the window [patch_offset,
// patch_offset + size) of `patch`; with them, each run reads from the patch or
// the base section. A read never crosses a run boundary and holds no buffer of
// its own. Failures are I/O errors: "BKTR base is absent", "section seek out of
// bounds", and the inner readers' errors unchanged; the position is then kept.
class BktrSectionReader final : public SeekableSource {
  public:
    // Owns its readers.
    BktrSectionReader(std::unique_ptr<SeekableSource> patch, uint64_t patch_offset,
                      std::optional<BktrBase> base, std::vector<RelocationEntry> relocations,
                      uint64_t size);
    // A plain window over a reader that the caller keeps alive for longer.
    BktrSectionReader(SeekableSource& borrowed_patch, uint64_t patch_offset, uint64_t size);
    // A plain window that owns its reader.
    static BktrSectionReader window(std::unique_ptr<SeekableSource> patch, uint64_t patch_offset,
                                    uint64_t size);

    IoResult<size_t> read(MutableByteSpan buffer) override;
    IoResult<uint64_t> seek(SeekFrom target) override { return section_seek(target); }
    // Start takes an unsigned position, End and Current add a signed distance;
    // a target below 0, overflowing or beyond `size` fails and moves nothing.
    // Seeking to exactly `size` is allowed.
    IoResult<uint64_t> section_seek(SeekFrom target);

    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    uint64_t patch_offset() const { return patch_offset_; }
    uint64_t base_offset() const { return base_offset_; }
    bool has_base() const { return base_ != nullptr; }
    std::optional<uint32_t> base_file_index() const { return base_file_index_; }
    const std::vector<RelocationEntry>& relocations() const { return relocations_; }

    // The relocation run holding `offset` (the last entry not above it) and the
    // virtual offset where that run ends; none without relocations or when no
    // entry starts at or below `offset`.
    std::optional<size_t> run_index(uint64_t offset) const;
    uint64_t run_end(size_t index) const;

  private:
    std::unique_ptr<SeekableSource> owned_patch_;
    SeekableSource* patch_ = nullptr;
    std::unique_ptr<SeekableSource> base_;
    std::optional<uint32_t> base_file_index_;
    std::vector<RelocationEntry> relocations_;
    uint64_t patch_offset_ = 0;
    uint64_t base_offset_ = 0;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
};

// Where the stored byte of a virtual offset lies: the byte offset inside the
// stored NCA file, that file's archive index, and the end of the current run.
struct BktrLocation {
    uint64_t physical_offset = 0;
    uint32_t file_index = 0;
    uint64_t run_end = 0;
    bool operator==(const BktrLocation&) const = default;
};

// Reads nothing. A base run without a base reader is `Integrity` "missing BKTR
// base"; an offset before the first run (a table that does not start at 0) is
// `Integrity` "BKTR relocations do not cover the offset"; an offset sum beyond
// u64 is `ResourceLimit` "BKTR location overflow".
Result<BktrLocation> find_bktr_base(const BktrSectionReader& reader, uint32_t patch_file_index,
                                    uint64_t virtual_offset);

}  // namespace ordwick
