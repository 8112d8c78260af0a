// Reading and writing "install-manifest.txt".
#include "manifest.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace ordwick::update_helper {
namespace {

// The tests go from the smallest piece to the largest: single lines through parse_manifest_line,
// whole texts through parse_manifest, and a folder on disk through read_manifest. A line that is
// rejected gives no path, and a manifest that cannot be read gives an empty set.
TEST(ManifestLine, SkipsWhatNamesNoInstalledPath) {
    const struct {
        // A std::string, not a char pointer, so that bytes after an embedded NUL count:
        // "lib/a.dll\0x" with length 11 is nine characters, the NUL and "x".
        std::string line;
        std::optional<RelativePath> path;
    } cases[] = {
        {"a.dll", RelativePath{"a.dll"}},
        {"lib/b.dll", RelativePath{"lib", "b.dll"}},
        {"lib\\b.dll", RelativePath{"lib", "b.dll"}},
        {"lib//b.dll\r", RelativePath{"lib", "b.dll"}},
        {"lib/", RelativePath{"lib"}},
        {"1:x", RelativePath{"1:x"}},
        {"caf\xC3\xA9.txt", RelativePath{"caf\xC3\xA9.txt"}},
        {"", std::nullopt},
        {"\r", std::nullopt},
        {"../x", std::nullopt},
        {"a/../x", std::nullopt},
        {"./x", std::nullopt},
        {"a/.", std::nullopt},
        {"/x", std::nullopt},
        {"\\x", std::nullopt},
        {"C:x", std::nullopt},
        {"c:\\x", std::nullopt},
        {"bad\xFF", std::nullopt},
        {std::string("user\0", 5), std::nullopt},
        {std::string("lib/a.dll\0x", 11), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_manifest_line(c.line), c.path) << c.line;
    }
}

TEST(Manifest, CrLfReadsLikeLfAndDuplicatesMerge) {
    const PathSet lf = parse_manifest("b.dll\na.dll\n\nlib/c.dll\na.dll\nlast");
    const PathSet crlf = parse_manifest("b.dll\r\na.dll\r\n\r\nlib\\c.dll\r\na.dll\r\nlast");
    EXPECT_EQ(lf, crlf);
    // Five non-empty lines leave four paths, since "a.dll" occurs twice. "last" gains a final
    // newline it lacked in the input.
    EXPECT_EQ(manifest_text(lf), "a.dll\nb.dll\nlast\nlib/c.dll\n");
}

TEST(Manifest, MissingOrUnreadableGivesEmptySet) {
    testing::TempFolder folder;
    PosixFileOperations files;
    EXPECT_TRUE(read_manifest(files, folder.path()).empty());
    testing::write_file(folder / "install-manifest.txt/inner", "");  // a folder of that name
    EXPECT_TRUE(read_manifest(files, folder.path()).empty());
}

}  // namespace
}  // namespace ordwick::update_helper
