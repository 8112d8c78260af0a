// Constructors of input files and input tree entries.
#include "archive/writer_input.h"

namespace ordwick {

// Builds the move-only values of an input tree: a file gets a non-null reader beside its size, and
// the entry constructors move a file or child list into the matching variant alternative under
// their own copy of the name.
FileInput new_file_input(uint64_t logical_size, std::unique_ptr<ByteSource> reader) {
    FileInput file;
    file.reader = reader ? std::move(reader) : std::make_unique<EmptySource>();
    file.logical_size = logical_size;
    return file;
}

InputEntry file_entry(std::string_view name, FileInput file) {
    return InputEntry{std::string(name), InputNode(std::in_place_type<FileInput>, std::move(file))};
}

InputEntry directory_entry(std::string_view name, InputTree entries) {
    return InputEntry{std::string(name), InputNode(std::in_place_type<InputDirectory>,
                                                   InputDirectory{std::move(entries)})};
}

}  // namespace ordwick
