// Construction of input files and trees.
#include "archive/writer_input.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// Checks that a new file input starts with neutral settings and a usable reader, and that entries
// built from it form a tree holding its own names.
TEST(WriterInput, NewFileInputHasNoExtras) {
    FileInput file = new_file_input(3, std::make_unique<MemorySource>(Bytes{1, 2, 3}));
    EXPECT_EQ(file.logical_size, 3u);
    EXPECT_FALSE(file.read_profile);
    EXPECT_EQ(file.shared_slot.kind, SharedSlotRole::Kind::None);
    EXPECT_FALSE(file.captured);
    EXPECT_FALSE(file.read_ahead);
    EXPECT_EQ(file.adaptive_fallback, 0);
    uint8_t buf[4];
    EXPECT_EQ(file.reader->read(buf).value(), 3u);
}

TEST(WriterInput, NullReaderBecomesEmpty) {
    FileInput file = new_file_input(0, nullptr);
    // A null source is replaced by a reader that reports the end at once, so read can be called
    // without a null check.
    ASSERT_TRUE(file.reader);
    uint8_t buf[4];
    EXPECT_EQ(file.reader->read(buf).value(), 0u);
}

TEST(WriterInput, EntriesOwnTheirNames) {
    std::string name = "dir";
    InputTree children;
    children.push_back(file_entry("a", new_file_input(0, nullptr)));
    InputEntry dir = directory_entry(name, std::move(children));
    // Changing the caller's string afterwards exposes an entry that merely refers to it: its name
    // would no longer be "dir".
    name = "changed";
    EXPECT_EQ(dir.name, "dir");
    ASSERT_TRUE(dir.is_directory());
    ASSERT_EQ(dir.children().size(), 1u);
    EXPECT_TRUE(dir.children()[0].is_file());
    EXPECT_EQ(dir.children()[0].name, "a");
}

}  // namespace
}  // namespace ordwick
