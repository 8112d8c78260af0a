// Reading plain and BKTR-relocated NCA sections, and locating their stored bytes.
#include "restore/bktr_section_reader.h"

#include <algorithm>

namespace ordwick {

namespace {

std::unexpected<IoError> out_of_bounds() {
    return std::unexpected(IoError::other("section seek out of bounds"));
}

// a + b - c where the caller guarantees b >= c; none on overflow.
std::optional<uint64_t> rebase(uint64_t a, uint64_t b, uint64_t c) {
    // Taking the difference first avoids a needless overflow in a + b. With a = 0x100, b = 0x4010
    // and c = 0x4000 the result is 0x110.
    uint64_t sum;
    if (__builtin_add_overflow(a, b - c, &sum))
        return std::nullopt;
    return sum;
}

}  // namespace

BktrSectionReader::BktrSectionReader(std::unique_ptr<SeekableSource> patch, uint64_t patch_offset,
                                     std::optional<BktrBase> base,
                                     std::vector<RelocationEntry> relocations, uint64_t size)
    : owned_patch_(std::move(patch)),
      relocations_(std::move(relocations)),
      patch_offset_(patch_offset),
      size_(size) {
    patch_ = owned_patch_.get();
    // A base without a reader counts as no base: `has_base` stays false and the file index stays
    // empty. Construction still succeeds, and the error comes when a base run is read or located.
    if (base && base->reader) {
        base_ = std::move(base->reader);
        base_file_index_ = base->file_index;
        base_offset_ = base->offset;
    }
}

// `owned_patch_` stays null here, so destroying this reader leaves the borrowed one alone.
BktrSectionReader::BktrSectionReader(SeekableSource& borrowed_patch, uint64_t patch_offset,
                                     uint64_t size)
    : patch_(&borrowed_patch), patch_offset_(patch_offset), size_(size) {}

BktrSectionReader BktrSectionReader::window(std::unique_ptr<SeekableSource> patch,
                                            uint64_t patch_offset, uint64_t size) {
    return BktrSectionReader(std::move(patch), patch_offset, std::nullopt, {}, size);
}

std::optional<size_t> BktrSectionReader::run_index(uint64_t offset) const {
    // Finds the first run that starts above `offset` and steps back one. With runs at 0, 0x4000
    // and 0x9000, offset 0x3FFF gives run 0 and 0x4000 gives run 1. The search relies on ascending
    // runs, and an offset beyond the section's size still gives the last run.
    auto after = std::upper_bound(
        relocations_.begin(), relocations_.end(), offset,
        [](uint64_t value, const RelocationEntry& e) { return value < e.virtual_offset; });
    if (after == relocations_.begin())
        return std::nullopt;
    return static_cast<size_t>(after - relocations_.begin()) - 1;
}

uint64_t BktrSectionReader::run_end(size_t index) const {
    return index + 1 < relocations_.size() ? relocations_[index + 1].virtual_offset : size_;
}

// Returns fewer bytes than asked for at a run's end, so a caller that needs a full buffer must
// call again. Zero means the end of the section or an empty buffer.
IoResult<size_t> BktrSectionReader::read(MutableByteSpan buffer) {
    if (position_ >= size_ || buffer.empty())
        return 0;
    SeekableSource* source = patch_;
    uint64_t target = 0;
    uint64_t n = 0;
    if (relocations_.empty()) {
        n = std::min<uint64_t>(buffer.size(), size_ - position_);
        if (__builtin_add_overflow(position_, patch_offset_, &target))
            return out_of_bounds();
    } else {
        auto index = run_index(position_);
        if (!index)
            return out_of_bounds();
        const RelocationEntry& entry = relocations_[*index];
        const uint64_t end = run_end(*index);
        // Ascending runs always end above the position here; the test keeps the subtraction below
        // from wrapping if the table breaks that order.
        if (end <= position_)
            return out_of_bounds();
        n = std::min<uint64_t>(buffer.size(), end - position_);
        // Maps the position into the source section. For a run at virtual 0x4000 and physical
        // 0x100, position 0x4010 becomes 0x110; a section starting at 0xC00 then makes the target
        // 0xD10.
        auto physical = rebase(entry.physical_offset, position_, entry.virtual_offset);
        if (!physical)
            return out_of_bounds();
        uint64_t section_start = patch_offset_;
        if (!entry.from_patch) {
            // A missing base matters only once a base run is reached; patch runs read normally
            // without it.
            if (!base_)
                return std::unexpected(IoError::other("BKTR base is absent"));
            source = base_.get();
            section_start = base_offset_;
        }
        if (__builtin_add_overflow(*physical, section_start, &target))
            return out_of_bounds();
    }
    // Seeks on each read, since consecutive runs may lie far apart or in different sources, and a
    // borrowed reader may have been moved by its owner.
    if (auto seeked = source->seek(SeekFrom::start(target)); !seeked)
        return std::unexpected(seeked.error());
    OW_TRY(read_exact(*source, buffer.first(static_cast<size_t>(n))));
    // The position advances only after the whole piece was read, so a failed read can be repeated
    // from the same place, though the buffer may be partly overwritten.
    position_ += n;
    return static_cast<size_t>(n);
}

IoResult<uint64_t> BktrSectionReader::section_seek(SeekFrom target) {
    auto next = resolve_seek(target, size_, position_);
    // At exactly `size_` the seek succeeds and the next read returns zero bytes.
    if (!next || *next > size_)
        return out_of_bounds();
    position_ = *next;
    return position_;
}

// Follows the same mapping as `BktrSectionReader::read`, but reports the place instead of reading
// it and leaves the reader's position alone.
Result<BktrLocation> find_bktr_base(const BktrSectionReader& reader, uint32_t patch_file_index,
                                    uint64_t virtual_offset) {
    auto overflow = [] { return fail(WriterErrorKind::ResourceLimit, "BKTR location overflow"); };
    const auto& relocations = reader.relocations();
    if (relocations.empty()) {
        uint64_t physical;
        if (__builtin_add_overflow(virtual_offset, reader.patch_offset(), &physical))
            return overflow();
        // A plain window has no runs, so its end serves as the run's end.
        return BktrLocation{physical, patch_file_index, reader.size()};
    }
    auto index = reader.run_index(virtual_offset);
    if (!index)
        return fail(WriterErrorKind::Integrity, "BKTR relocations do not cover the offset");
    const RelocationEntry& entry = relocations[*index];
    const uint64_t run_end = reader.run_end(*index);
    uint64_t section_start = reader.patch_offset();
    uint32_t file_index = patch_file_index;
    if (!entry.from_patch) {
        if (!reader.has_base() || !reader.base_file_index())
            return fail(WriterErrorKind::Integrity, "missing BKTR base");
        section_start = reader.base_offset();
        file_index = *reader.base_file_index();
    }
    uint64_t start;
    if (__builtin_add_overflow(virtual_offset, section_start, &start))
        return overflow();
    // `start` is not below the run's virtual offset, because `run_index` chose a run at or below
    // `virtual_offset`; this meets the precondition of `rebase`. Virtual 0x4010 with section start
    // 0xC00 gives 0x4C10, less 0x4000 plus 0x100 is 0xD10, the same target as in `read`.
    auto physical = rebase(entry.physical_offset, start, entry.virtual_offset);
    if (!physical)
        return overflow();
    return BktrLocation{*physical, file_index, run_end};
}

}  // namespace ordwick
