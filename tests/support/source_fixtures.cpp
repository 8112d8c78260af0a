// Memory windows, registered virtual sources and scratch files for parser tests.
#include "support/source_fixtures.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick::fixture {

// Wraps bytes in memory, or in a scratch file, as inputs that parsers can read. Windows take
// ownership of their bytes, while a registered source reads through a callback from a buffer that
// its RegisteredBytes object keeps alive. parse_built_nca combines a window with the header parser
// and returns both together.
SourceWindow memory_window(Bytes bytes) {
    // The size is taken first because the move may leave the vector empty.
    uint64_t length = bytes.size();
    return memory_window(std::move(bytes), length);
}

SourceWindow memory_window(Bytes bytes, uint64_t length) {
    return new_source_window(std::make_unique<MemorySeekableSource>(std::move(bytes)), length);
}

namespace {

int32_t read_registered(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    const Bytes& bytes = *static_cast<const Bytes*>(user_data);
    // Comparing the remaining bytes avoids overflow in offset + length. For 10 bytes, a read of 4
    // at offset 8 fails with 1, as only 2 remain; nothing is copied partially.
    if (offset > bytes.size() || bytes.size() - offset < length)
        return 1;
    std::memcpy(buffer, bytes.data() + offset, length);
    return 0;
}

}  // namespace

// The callback gets a raw pointer to the buffer, so bytes_ is declared first: it is built before
// the registration and destroyed after it.
RegisteredBytes::RegisteredBytes(std::string name, Bytes bytes)
    : bytes_(std::make_shared<Bytes>(std::move(bytes))),
      registration_(register_source(name, bytes_->size(), read_registered, bytes_.get())) {}

ParsedNca parse_built_nca(Bytes nca) {
    uint64_t size = nca.size();
    SourceWindow window = memory_window(std::move(nca));
    NcaHeaderOutcome outcome = parse_nca_header(window, 0, size);
    if (auto* header = std::get_if<NcaHeader>(&outcome)) {
        NcaHeader parsed = std::move(*header);
        return ParsedNca{std::move(window), std::move(parsed)};
    }
    std::string text = "unit does not parse";
    if (auto* e = std::get_if<ParseError>(&outcome))
        text = e->display();
    if (auto* n = std::get_if<NcaNotDecrypted>(&outcome))
        text = n->message;
    if (auto* s = std::get_if<NcaEncryptedSection>(&outcome))
        text = s->message;
    throw std::runtime_error(text);
}

namespace {

// The folder of this test process's scratch files, removed when it exits (by
// the process that made it, not by a forked child that exits).
struct ScratchFolder {
    uint32_t owner = current_process_id();
    std::string path = std::string(ORDWICK_TEST_BINARY_DIR) + "/scratch-" + std::to_string(owner);
    // A failure is not reported here; it surfaces when write_scratch_file cannot open its file.
    ScratchFolder() { (void)create_directory(path); }
    ~ScratchFolder() {
        if (current_process_id() != owner)
            return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

std::string write_scratch_file(const std::string& name, ByteSpan bytes) {
    // Created on the first call and shared by later ones, so writing the same name again replaces
    // the earlier file.
    static const ScratchFolder folder;
    const std::string& dir = folder.path;
    std::string path = join_path(dir, name);
    auto file = File::open(path, OpenMode::CreateOrTruncate);
    if (!file || !file->write_all(bytes))
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace ordwick::fixture
