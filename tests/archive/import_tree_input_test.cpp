// Writer input from composed import trees: the lazy reader, the read-ahead
// action and the tree adapter.
#include "archive/import_tree_input.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// A source in memory that counts how often it is opened and copied, and can be
// made to fail its next openings.
class MemoryOrigin final : public ImportSourceOrigin {
  public:
    explicit MemoryOrigin(Bytes data) : data_(std::move(data)) {}
    // The count rises before the failure check, so a failed attempt counts too: one failure
    // followed by one success leaves opens at 2.
    IoResult<std::unique_ptr<ByteSource>> open() const override {
        opens += 1;
        if (failures_left > 0) {
            failures_left -= 1;
            return std::unexpected(IoError::other("source missing"));
        }
        return std::make_unique<MemorySource>(data_);
    }
    void read_ahead_copy() const override { copies += 1; }

    // Mutable because open and read_ahead_copy are const overrides that still have to record their
    // calls.
    mutable int opens = 0;
    mutable int copies = 0;
    mutable int failures_left = 0;

  private:
    Bytes data_;
};

// The declared size is passed apart from the bytes the origin holds, and the null last member
// means the file shares no slot.
ImportFileSource plain(std::shared_ptr<MemoryOrigin> origin, uint64_t size) {
    return ImportFileSource{ImportFileSource::Kind::Plain, size, std::move(origin), nullptr};
}

// Creating the reader must not touch the origin. The single planned failure then shows up as the
// error of the first read, and the same reader object has to recover on the next one.
TEST(ImportTreeInput, LazyReaderOpensAtFirstReadAndRetriesAFailedOpen) {
    auto origin = std::make_shared<MemoryOrigin>(Bytes{1, 2, 3});
    origin->failures_left = 1;
    FileInput file = open_input_file_reader(plain(origin, 3));
    EXPECT_EQ(origin->opens, 0);
    ASSERT_TRUE(file.read_ahead);
    EXPECT_EQ(file.shared_slot.kind, SharedSlotRole::Kind::None);

    uint8_t buf[8];
    auto first = file.reader->read(buf);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().text, "source missing");
    // This read opens the origin a second time. All three bytes fit in the eight-byte buffer, so
    // one call returns them together.
    EXPECT_EQ(file.reader->read(buf).value(), 3u);
    EXPECT_EQ(origin->opens, 2);
    // Zero marks the end. Asking twice checks that the finished state holds and does not lead to a
    // fresh open.
    EXPECT_EQ(file.reader->read(buf).value(), 0u);
    EXPECT_EQ(file.reader->read(buf).value(), 0u);
    EXPECT_EQ(origin->opens, 2);  // finished: never opened again

    file.read_ahead->run();
    EXPECT_EQ(origin->copies, 1);
}

// Both inputs are built on one slot: the defining file carries the content, while the aliasing
// file only refers to it.
TEST(ImportTreeInput, SharingRoles) {
    auto slot = new_shared_file_slot();
    auto origin = std::make_shared<MemoryOrigin>(Bytes{1});
    FileInput defining =
        open_input_file_reader({ImportFileSource::Kind::Defining, 1, origin, slot});
    EXPECT_TRUE(defining.shared_slot.is_define());
    EXPECT_EQ(defining.shared_slot.slot, slot);
    // An alias is given no origin at all, so it has no read-ahead action and its reader ends at
    // once, even though the declared size is 1.
    FileInput aliasing =
        open_input_file_reader({ImportFileSource::Kind::Aliasing, 1, nullptr, slot});
    EXPECT_TRUE(aliasing.shared_slot.is_alias());
    EXPECT_FALSE(aliasing.read_ahead);
    uint8_t buf[1];
    EXPECT_EQ(aliasing.reader->read(buf).value(), 0u);
}

TEST(ImportTreeInput, TreeAdapter) {
    auto npdm = std::make_shared<MemoryOrigin>(Bytes(200, 7));
    auto other = std::make_shared<MemoryOrigin>(Bytes{1});
    ImportTreeView view;
    view.complete = true;
    // Parents must be listed as directories in their own right. AdapterFailures shows the errors
    // when one is absent.
    view.directories = {"exefs", "romfs", "romfs/sub"};
    view.files.emplace_back("romfs/sub/z", plain(other, 1));
    view.files.emplace_back("exefs/main.npdm", plain(npdm, 200));
    view.files.emplace_back("top", plain(other, 1));
    view.facts.program_id = 0x0100000000010000;
    view.facts.numeric_version = 65536;
    view.facts.snapshot_type = SnapshotType::Update;
    DependencyInput dep;
    dep.target_snapshot_identity.fill(3);

    SnapshotInput snapshot = writer_input_from_tree(view, {dep}).value();
    EXPECT_EQ(snapshot.program_id, 0x0100000000010000u);
    EXPECT_EQ(snapshot.numeric_version, 65536u);
    EXPECT_EQ(snapshot.snapshot_type, SnapshotType::Update);
    ASSERT_EQ(snapshot.dependencies.size(), 1u);
    EXPECT_TRUE(snapshot.npdm.present());
    EXPECT_EQ(snapshot.npdm.type, static_cast<uint16_t>(MediaType::Npdm));
    // This size comes from the declared 200, since the origin has not been opened at this point.
    EXPECT_EQ(snapshot.npdm.size, 200u);
    EXPECT_FALSE(snapshot.display_metadata);
    EXPECT_EQ(npdm->opens, 0);  // nothing is opened before it is read

    // Root: "top", "romfs", "exefs" in the order they were appended.
    ASSERT_EQ(snapshot.tree.size(), 3u);
    // Looked up by name, so the checks below do not depend on the order of the root entries. The
    // pointer refers into snapshot.tree and holds only while that vector is left unchanged.
    const InputEntry* romfs = nullptr;
    for (const InputEntry& e : snapshot.tree) {
        if (e.name == "romfs")
            romfs = &e;
    }
    // The null test comes first in the condition, and ASSERT leaves the test on failure, so the
    // later uses of romfs never follow a null pointer.
    ASSERT_TRUE(romfs && romfs->is_directory());
    ASSERT_EQ(romfs->children().size(), 1u);
    EXPECT_EQ(romfs->children()[0].name, "sub");
    ASSERT_EQ(romfs->children()[0].children().size(), 1u);
    EXPECT_EQ(romfs->children()[0].children()[0].name, "z");
}

TEST(ImportTreeInput, AdapterFailures) {
    auto origin = std::make_shared<MemoryOrigin>(Bytes{1});
    // The tree is otherwise empty, so the complete flag alone causes the refusal.
    ImportTreeView partial;
    partial.complete = false;
    EXPECT_EQ(writer_input_from_tree(partial, {}).error().message,
              "partial tree cannot be passed to the writer");

    ImportTreeView no_parent;
    no_parent.complete = true;
    no_parent.files.emplace_back("a/b", plain(origin, 1));
    EXPECT_EQ(writer_input_from_tree(no_parent, {}).error().message, "missing source parent");

    ImportTreeView no_directory_parent;
    no_directory_parent.complete = true;
    // A directory without its parent gets a different message from a file without one, which keeps
    // the two checks distinguishable.
    no_directory_parent.directories = {"a/b"};
    auto result = writer_input_from_tree(no_directory_parent, {});
    EXPECT_EQ(result.error().message, "missing directory parent");
    EXPECT_EQ(result.error().kind, WriterErrorKind::InvalidInput);
}

}  // namespace
}  // namespace ordwick
