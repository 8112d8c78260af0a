// Test plumbing for the console parsers: windows over bytes in memory, and bytes
// registered as a "tqsource://" virtual source with a host read callback.
#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/virtual_source.h"
#include "native/nca_header.h"
#include "native/source_window.h"

namespace ordwick::fixture {

// A window that owns a copy of `bytes`; `length` defaults to their size.
SourceWindow memory_window(Bytes bytes);
SourceWindow memory_window(Bytes bytes, uint64_t length);

// Registers `bytes` as a virtual source for as long as the object lives.
class RegisteredBytes {
  public:
    RegisteredBytes(std::string name, Bytes bytes);
    const std::string& path() const { return registration_->path(); }
    const Bytes& bytes() const { return *bytes_; }

  private:
    std::shared_ptr<Bytes> bytes_;
    std::unique_ptr<SourceRegistration> registration_;
};

// A built unit parsed at offset 0 of a window over its own bytes.
struct ParsedNca {
    SourceWindow window;
    NcaHeader header;
};
// Throws std::runtime_error with the outcome's text when the unit does not parse.
ParsedNca parse_built_nca(Bytes nca);

// Writes `bytes` to a new file in the test's scratch folder and returns its path.
std::string write_scratch_file(const std::string& name, ByteSpan bytes);

}  // namespace ordwick::fixture
