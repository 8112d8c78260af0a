// Reads of a virtual section that check each IVFC data block before serving it.
#include "restore/ivfc_verified_reader.h"

#include <algorithm>
#include <cstring>

namespace ordwick {

IvfcVerifiedReader::IvfcVerifiedReader(std::unique_ptr<BktrSectionReader> section,
                                       const NcaHashData& hash_data, const IvfcLevelPlan& data,
                                       const WriterOptions& options)
    : section_(std::move(section)),
      check_(hash_data, data),
      options_(&options),
      verified_(static_cast<size_t>(data.blocks), false) {}

Status IvfcVerifiedReader::load(uint64_t block) {
    loaded_.reset();
    OW_TRY(check_.load(*section_, block, *options_));
    verified_[static_cast<size_t>(block)] = true;
    loaded_ = block;
    return {};
}

IoResult<size_t> IvfcVerifiedReader::read(MutableByteSpan buffer) {
    const IvfcLevel& data = check_.plan().level;
    const uint64_t data_end = data.offset + data.size;
    const uint64_t size = section_->size();
    if (buffer.empty() || position_ >= size)
        return 0;
    if (position_ < data.offset || position_ >= data_end) {
        // Outside the data level: the section's bytes as they are.
        const uint64_t stop = position_ < data.offset ? data.offset : size;
        const size_t want =
            static_cast<size_t>(std::min<uint64_t>(buffer.size(), stop - position_));
        OW_TRY(section_->section_seek(SeekFrom::start(position_)));
        const size_t n = OW_TRY(section_->read(buffer.first(want)));
        position_ += n;
        return n;
    }
    const uint32_t power = data.block_power;
    const uint64_t bs = uint64_t{1} << power;
    uint64_t at = position_;
    size_t done = 0;
    while (done < buffer.size() && at < data_end) {
        const uint64_t block = (at - data.offset) >> power;
        if (loaded_ != block) {
            if (auto loaded = load(block); !loaded)
                return std::unexpected(IoError::other(loaded.error().message));
        }
        const uint64_t within = at - data.offset - block * bs;
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({bs - within, data_end - at, uint64_t{buffer.size() - done}}));
        std::memcpy(buffer.data() + done, check_.block().data() + within, n);
        done += n;
        at += n;
    }
    position_ = at;
    return done;
}

IoResult<uint64_t> IvfcVerifiedReader::seek(SeekFrom target) {
    auto next = resolve_seek(target, section_->size(), position_);
    if (!next || *next > section_->size())
        return std::unexpected(IoError::other("section seek out of bounds"));
    position_ = *next;
    return position_;
}

Status IvfcVerifiedReader::verify_rest() {
    for (uint64_t block = 0; block < verified_.size(); ++block) {
        if (!verified_[static_cast<size_t>(block)])
            OW_TRY(load(block));
    }
    return {};
}

}  // namespace ordwick
