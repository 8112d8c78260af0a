// Scratch extracted trees for the executable checks: files written below a scratch
// folder, listed and opened as the pinned tree and the verified readers provide them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "import/executable_audit.h"
#include "import/executable_view.h"
#include "import/source_tree_fixture.h"

namespace ordwick::testing {

using ScratchTree = SourceFolder;

// Lists and opens the files of a scratch tree; records the entry limit it was given.
class ScratchPinnedTree final : public PinnedTreeReader {
  public:
    explicit ScratchPinnedTree(const ScratchTree& tree) : tree_(tree) {}

    Result<std::vector<std::string>> list_source_names(std::string_view directory,
                                                       uint64_t entry_limit) override {
        last_entry_limit = entry_limit;
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator(tree_.path(std::string(directory)), error))
            names.push_back(entry.path().filename().string());
        if (error)
            return std::unexpected(invalid_input_error("cannot list " + std::string(directory)));
        if (names.size() > entry_limit)
            return std::unexpected(resource_limit_error("directory exceeds entry budget"));
        std::sort(names.begin(), names.end());
        return names;
    }
    Result<File> open_pinned_relative(std::string_view path) override {
        auto file = File::open(tree_.path(std::string(path)), OpenMode::ReadOnly);
        if (!file)
            return std::unexpected(io_error(file.error()));
        return std::move(*file);
    }

    uint64_t last_entry_limit = 0;

  private:
    const ScratchTree& tree_;
};

// Reads a file to its end and then checks its length and the digest that the
// inventory recorded, as the verified source reader does.
class CheckedFileReader final : public ByteSource {
  public:
    CheckedFileReader(File file, uint64_t size, Digest expected)
        : file_(std::move(file)), remaining_(size), expected_(expected) {}
    IoResult<size_t> read(MutableByteSpan buffer) override {
        if (buffer.empty())
            return 0;
        if (remaining_ > 0) {
            auto got = file_.read(buffer.first(std::min<uint64_t>(buffer.size(), remaining_)));
            if (!got)
                return got;
            if (*got == 0)
                return std::unexpected(IoError::other("source truncated"));
            hasher_.update(ByteSpan(buffer.data(), *got));
            remaining_ -= *got;
            return got;
        }
        if (!finished_) {
            finished_ = true;
            if (hasher_.finish() != expected_)
                return std::unexpected(IoError::other("source SHA-256 changed after inventory"));
        }
        return 0;
    }

  private:
    File file_;
    uint64_t remaining_;
    Digest expected_;
    Sha256 hasher_;
    bool finished_ = false;
};

// The ExeFS files of a scratch tree, with the digests taken when they were listed.
class ScratchExeFsSources final : public ExeFsSources {
  public:
    explicit ScratchExeFsSources(const ScratchTree& tree) : tree_(tree) {}

    void listed(const ExeFsFile& file, const Bytes& bytes) {
        digests_[file.source_path] = sha256(bytes);
    }
    Result<File> open_source_extent(const ExeFsFile& file) override {
        auto opened = File::open(tree_.path(file.source_path), OpenMode::ReadOnly);
        if (!opened)
            return std::unexpected(io_error(opened.error()));
        return std::move(*opened);
    }
    Result<std::unique_ptr<ByteSource>> open_verified_source_reader(
        const ExeFsFile& file) override {
        ++verified_opens;
        File opened = OW_TRY(open_source_extent(file));
        return std::unique_ptr<ByteSource>(
            new CheckedFileReader(std::move(opened), file.size, digests_[file.source_path]));
    }

    int verified_opens = 0;

  private:
    const ScratchTree& tree_;
    std::map<std::string, Digest> digests_;
};

}  // namespace ordwick::testing
