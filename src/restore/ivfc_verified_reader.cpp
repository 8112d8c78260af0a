// Reads of a virtual section that check each IVFC data block before serving
// it, with the checks optionally done ahead of the reads on a second thread.
#include "restore/ivfc_verified_reader.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/thread.h"

namespace ordwick {

// The thread that reads and checks the blocks after `next` through its own
// section reader. Each checked block, or the error its check met, waits in
// `ready` until the reader takes it; after an error the thread waits for a new
// start. `generation` tells a block checked before a new start from one after.
class IvfcVerifiedReader::Ahead {
  public:
    Ahead(std::unique_ptr<BktrSectionReader> section, const NcaHashData& hash_data,
          const IvfcLevelPlan& data, const WriterOptions& options, size_t depth)
        : section_(std::move(section)),
          check_(hash_data, data),
          options_(&options),
          depth_(depth),
          blocks_(data.blocks) {}

    ~Ahead() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    bool start() {
        auto started = Thread::start("tq-ivfc-ahead", 0, [this] { run(); });
        if (!started)
            return false;
        thread_ = std::move(*started);
        return true;
    }

    // Block `block` as the thread checked it, into `bytes`; none when the thread
    // is not on its way to it (it then starts again after it).
    std::optional<Status> take(uint64_t block, Bytes& bytes) {
        std::unique_lock lock(mutex_);
        while (!ready_.empty() && ready_.front().block < block)
            drop_front();
        if (ready_.empty() && next_ == block && !failed_)
            changed_.wait(lock, [&] { return !ready_.empty(); });
        if (ready_.empty() || ready_.front().block != block) {
            restart(block + 1);
            return std::nullopt;
        }
        Ready& front = ready_.front();
        std::swap(bytes, front.bytes);
        Status status = std::move(front.status);
        drop_front();
        return status;
    }

    void restart(uint64_t from) {
        while (!ready_.empty())
            drop_front();
        ++generation_;
        next_ = from;
        failed_ = false;
        changed_.notify_all();
    }

  private:
    struct Ready {
        uint64_t block = 0;
        Bytes bytes;
        Status status;
    };

    void drop_front() {
        spare_.push_back(std::move(ready_.front().bytes));
        ready_.pop_front();
        changed_.notify_all();
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return stopping_ || (!failed_ && next_ < blocks_ && ready_.size() < depth_);
            });
            if (stopping_)
                return;
            const uint64_t block = next_;
            const uint64_t generation = generation_;
            Bytes bytes;
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            lock.unlock();
            Status status = check_.load(*section_, block, *options_);
            if (status)
                bytes.assign(check_.block().begin(), check_.block().end());
            lock.lock();
            if (generation != generation_) {
                spare_.push_back(std::move(bytes));
                continue;
            }
            failed_ = !status;
            ready_.push_back({block, std::move(bytes), std::move(status)});
            next_ = block + 1;
            changed_.notify_all();
        }
    }

    std::unique_ptr<BktrSectionReader> section_;
    IvfcBlockCheck check_;
    const WriterOptions* options_;
    size_t depth_;
    uint64_t blocks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Ready> ready_;
    std::vector<Bytes> spare_;
    uint64_t next_ = 0;
    uint64_t generation_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
    Thread thread_;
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

void IvfcVerifiedReader::read_ahead(std::unique_ptr<BktrSectionReader> ahead, size_t depth) {
    if (ahead_ || depth == 0 || !ahead)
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
