// Reads of a virtual section that check each IVFC data block before serving
// it, with the checks optionally done ahead of the reads on a second thread.
#include "restore/ivfc_verified_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/thread.h"

namespace ordwick {

// The threads that read and check the blocks from `claimed` on, each through
// its own section reader: a thread claims the next block, checks it and puts
// it, or the error its check met, into `ready` until the reader takes it.
// After an error no further block is claimed until a new start.
// `generation` tells a block checked before a new start from one after.
class IvfcVerifiedReader::Ahead {
  public:
    Ahead(std::vector<std::unique_ptr<BktrSectionReader>> sections, const NcaHashData& hash_data,
          const IvfcLevelPlan& data, const WriterOptions& options, size_t depth)
        : options_(&options), depth_(depth), blocks_(data.blocks) {
        for (auto& section : sections)
            lanes_.push_back(std::make_unique<Lane>(std::move(section), hash_data, data));
        run_ = std::max<uint64_t>(1, depth_ / (2 * lanes_.size()));
    }

    ~Ahead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& lane : lanes_)
            if (lane->thread.joinable())
                lane->thread.join();
    }

    // Starts a thread per section reader; false when none starts.
    bool start() {
        size_t started = 0;
        for (auto& lane : lanes_) {
            Lane* raw = lane.get();
            auto thread = Thread::start("tq-ivfc-ahead", 0, [this, raw] { run(*raw); });
            if (!thread)
                break;
            lane->thread = std::move(*thread);
            ++started;
        }
        return started > 0;
    }

    // Block `block` as a thread checked it, into `bytes`; none when the threads
    // are not on their way to it (they then start again after it).
    std::optional<Status> take(uint64_t block, Bytes& bytes) {
        std::unique_lock lock(mutex_);
        while (!ready_.empty() && ready_.begin()->first < block)
            drop(ready_.begin());
        // A block is on its way while a thread checks it, or while it is the
        // next to claim and no check has failed; it may stop being on its way
        // when a check of an earlier block fails meanwhile.
        auto on_its_way = [&] {
            return checking_.contains(block) ||
                   (block == claimed_ && !failed_ && claimed_ < blocks_);
        };
        changed_.wait(lock, [&] { return ready_.contains(block) || !on_its_way(); });
        auto found = ready_.find(block);
        if (found == ready_.end()) {
            restart(block + 1);
            return std::nullopt;
        }
        std::swap(bytes, found->second.bytes);
        Status status = std::move(found->second.status);
        drop(found);
        return status;
    }

    void restart(uint64_t from) {
        while (!ready_.empty())
            drop(ready_.begin());
        ++generation_;
        checking_.clear();
        claimed_ = from;
        failed_ = false;
        changed_.notify_all();
    }

  private:
    struct Lane {
        Lane(std::unique_ptr<BktrSectionReader> s, const NcaHashData& hash_data,
             const IvfcLevelPlan& data)
            : section(std::move(s)), check(hash_data, data) {}
        std::unique_ptr<BktrSectionReader> section;
        IvfcBlockCheck check;
        Thread thread;
    };
    struct Ready {
        Bytes bytes;
        Status status;
    };

    void drop(std::map<uint64_t, Ready>::iterator at) {
        spare_.push_back(std::move(at->second.bytes));
        ready_.erase(at);
        changed_.notify_all();
    }

    // A thread claims a run of consecutive blocks at a time, so that the
    // stored blocks under them are mostly decoded by one thread only, and
    // hands each block on as soon as it is checked.
    void run(Lane& lane) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return stopping_ ||
                       (!failed_ && claimed_ < blocks_ &&
                        ready_.size() + in_flight_ + std::min(run_, blocks_ - claimed_) <= depth_);
            });
            if (stopping_)
                return;
            const uint64_t first = claimed_;
            const uint64_t end = std::min(blocks_, first + run_);
            const uint64_t generation = generation_;
            claimed_ = end;
            in_flight_ += end - first;
            for (uint64_t b = first; b < end; ++b)
                checking_.insert(b);
            uint64_t block = first;
            while (block < end) {
                Bytes bytes;
                if (!spare_.empty()) {
                    bytes = std::move(spare_.back());
                    spare_.pop_back();
                }
                lock.unlock();
                Status status = lane.check.load(*lane.section, block, *options_);
                if (status)
                    bytes.assign(lane.check.block().begin(), lane.check.block().end());
                lock.lock();
                --in_flight_;
                if (generation != generation_) {
                    spare_.push_back(std::move(bytes));
                    ++block;
                    break;
                }
                checking_.erase(block);
                const bool passed = status.has_value();
                failed_ = failed_ || !passed;
                ready_.emplace(block, Ready{std::move(bytes), std::move(status)});
                changed_.notify_all();
                ++block;
                if (!passed)
                    break;
            }
            // The rest of the run is given up after a failure or a new start.
            in_flight_ -= end - block;
            if (generation == generation_) {
                for (uint64_t b = block; b < end; ++b)
                    checking_.erase(b);
            }
            changed_.notify_all();
        }
    }

    const WriterOptions* options_;
    uint64_t depth_;
    uint64_t blocks_;
    uint64_t run_ = 1;
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<uint64_t, Ready> ready_;
    std::vector<Bytes> spare_;
    uint64_t claimed_ = 0;
    uint64_t in_flight_ = 0;
    std::set<uint64_t> checking_;  // the blocks being checked since the last start
    uint64_t generation_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
};

IvfcVerifiedReader::IvfcVerifiedReader(std::unique_ptr<BktrSectionReader> section,
                                       const NcaHashData& hash_data, const IvfcLevelPlan& data,
                                       const WriterOptions& options)
    : section_(std::move(section)),
      hash_data_(hash_data),
      check_(hash_data, data),
      options_(&options),
      verified_(static_cast<size_t>(data.blocks), false) {}

IvfcVerifiedReader::~IvfcVerifiedReader() = default;

void IvfcVerifiedReader::read_ahead(std::vector<std::unique_ptr<BktrSectionReader>> ahead,
                                    size_t depth) {
    std::erase(ahead, nullptr);
    if (ahead_ || depth == 0 || ahead.empty())
        return;
    auto made =
        std::make_unique<Ahead>(std::move(ahead), hash_data_, check_.plan(), *options_, depth);
    made->restart(loaded_ ? *loaded_ + 1 : 0);  // not started yet: nothing to lock against
    if (made->start())
        ahead_ = std::move(made);
}

Status IvfcVerifiedReader::load(uint64_t block) {
    loaded_.reset();
    if (ahead_) {
        if (std::optional<Status> taken = ahead_->take(block, taken_)) {
            OW_TRY(std::move(*taken));
            loaded_bytes_ = taken_;
            verified_[static_cast<size_t>(block)] = true;
            loaded_ = block;
            return {};
        }
    }
    OW_TRY(check_.load(*section_, block, *options_));
    loaded_bytes_ = check_.block();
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
        std::memcpy(buffer.data() + done, loaded_bytes_.data() + within, n);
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
    // What is left is checked here, in order; the thread ahead is not needed.
    ahead_.reset();
    for (uint64_t block = 0; block < verified_.size(); ++block) {
        if (!verified_[static_cast<size_t>(block)])
            OW_TRY(load(block));
    }
    return {};
}

}  // namespace ordwick
