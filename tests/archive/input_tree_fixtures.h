// Small builders of input trees held in memory, for the writer-input tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/writer_input.h"

namespace ordwick::testing {

// A file of `size` declared bytes whose reader yields `content`.
inline InputEntry mem_file(std::string name, Bytes content, uint64_t size) {
    return file_entry(name,
                      new_file_input(size, std::make_unique<MemorySource>(std::move(content))));
}
inline InputEntry mem_file(std::string name, Bytes content) {
    uint64_t size = content.size();
    return mem_file(std::move(name), std::move(content), size);
}
// A file of `size` declared bytes that is never read (planning only).
inline InputEntry sized_file(std::string name, uint64_t size) {
    return file_entry(name, new_file_input(size, nullptr));
}
// A list of entries; the entries are moved in (they cannot be copied).
template <typename... E>
InputTree tree_of(E&&... entries) {
    InputTree tree;
    (tree.push_back(std::forward<E>(entries)), ...);
    return tree;
}
template <typename... E>
InputEntry dir(std::string name, E&&... children) {
    return directory_entry(name, tree_of(std::forward<E>(children)...));
}

// A chain of `levels` nested directories, the innermost holding one file.
inline InputTree nested_tree(size_t levels) {
    InputTree inner;
    inner.push_back(sized_file("f", 1));
    for (size_t i = 0; i < levels; ++i) {
        InputTree outer;
        outer.push_back(directory_entry("d", std::move(inner)));
        inner = std::move(outer);
    }
    return inner;
}

// Bytes 0, 1, 2, ... wrapping at 251, so that chunks differ from each other.
inline Bytes pattern_bytes(size_t size, uint8_t seed = 0) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>((i + seed) % 251);
    return out;
}

}  // namespace ordwick::testing
