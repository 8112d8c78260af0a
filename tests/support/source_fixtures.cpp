// Memory windows, registered virtual sources and scratch files for parser tests.
#include "support/source_fixtures.h"

#include <cstring>
#include <stdexcept>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace ordwick::fixture {

SourceWindow memory_window(Bytes bytes) {
    uint64_t length = bytes.size();
    return memory_window(std::move(bytes), length);
}

SourceWindow memory_window(Bytes bytes, uint64_t length) {
    return new_source_window(std::make_unique<MemorySeekableSource>(std::move(bytes)), length);
}

namespace {

int32_t read_registered(void* user_data, uint64_t offset, uint8_t* buffer, size_t length) {
    const Bytes& bytes = *static_cast<const Bytes*>(user_data);
    if (offset > bytes.size() || bytes.size() - offset < length)
        return 1;
    std::memcpy(buffer, bytes.data() + offset, length);
    return 0;
}

}  // namespace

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

std::string write_scratch_file(const std::string& name, ByteSpan bytes) {
    std::string dir =
        std::string(ORDWICK_TEST_BINARY_DIR) + "/scratch-" + std::to_string(current_process_id());
    (void)create_directory(dir);
    std::string path = join_path(dir, name);
    auto file = File::open(path, OpenMode::CreateOrTruncate);
    if (!file || !file->write_all(bytes))
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace ordwick::fixture
