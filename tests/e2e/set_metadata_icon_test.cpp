// The icon file of "set-metadata" run through ordwick_run: files that are not
// regular, or larger than the icons that readers read back, are refused before they are read
// whole, and the archive stays as it was.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "edit/edit_fixture.h"
#include "export_run.h"

namespace ordwick {
namespace {

using namespace edit_testing;

constexpr uint64_t kIconLimit = 16ull * 1024 * 1024;

test::ExportRun run_set_icon(const std::string& archive, const std::string& icon) {
    return test::run_export({"set-metadata", archive, "0100000000001000", "icon=" + icon});
}

// A sparse file of `size` bytes that starts with `leading`.
void write_sparse(const std::string& path, const Bytes& leading, uint64_t size) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(leading.data()),
                  static_cast<std::streamsize>(leading.size()));
    }
    std::filesystem::resize_file(path, size);
}

const Bytes kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

class SetMetadataIcon : public ::testing::Test {
  protected:
    void SetUp() override { write_fixture(edit_input(content), path); }

    testing::ScratchDir dir;
    FixtureContent content;
    std::string path = dir.file("game.tq");
};

TEST_F(SetMetadataIcon, IconsThatCannotBeKeptAreRefusedBeforeTheyAreRead) {
    const std::string fifo = dir.file("icon.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.png");
    write_sparse(huge, kPngSignature, 10ull * 1024 * 1024 * 1024);
    const std::string over = dir.file("over.png");
    write_sparse(over, kPngSignature, kIconLimit + 1);
    const std::string folder = dir.file("icons");
    std::filesystem::create_directory(folder);

    struct Case {
        std::string icon;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Nothing ever writes to the FIFO: an open or read that waited would hang here.
        {fifo, "the icon must be a regular file"},
        {"/dev/zero", "the icon must be a regular file"},
        {folder, "the icon must be a regular file"},
        {huge, "the icon must be at most 16 MiB"},
        {over, "the icon must be at most 16 MiB"},
        // At the limit the file is read and the edit judges it.
        {dir.file("limit.bin"), "the icon must be PNG or JPEG"},
    };
    write_sparse(dir.file("limit.bin"), {}, kIconLimit);
    const Bytes before = testing::read_file_bytes(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.icon);
        const test::ExportRun out = run_set_icon(path, c.icon);
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(testing::read_file_bytes(path), before);
        EXPECT_FALSE(dir.has_temporary());
    }
}

TEST_F(SetMetadataIcon, SmallIconIsStillKept) {
    const std::string icon = dir.file("icon.png");
    testing::write_file_bytes(icon, png_payload(700, 5));
    const test::ExportRun out = run_set_icon(path, icon);
    ASSERT_EQ(out.result, 0) << out.message;
    const Opened opened = open_path(path);
    const SnapshotRow* update = opened.snapshot(SnapshotType::Update);
    ASSERT_TRUE(update && update->metadata);
    EXPECT_EQ(opened.index.media[update->metadata->icon_media].size, 700u);
}

}  // namespace
}  // namespace ordwick
