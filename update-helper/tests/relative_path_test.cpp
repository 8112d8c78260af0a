// Relative paths: UTF-16 code unit order, the user-data test and lexical path parts.
#include "relative_path.h"

#include <gtest/gtest.h>

#include "helper_run.h"

namespace ordwick::update_helper {
namespace {

TEST(Utf16Order, ComparesCodeUnitsNotBytes) {
    // U+1F600 is a surrogate pair (0xD83D 0xDE00) and so comes before U+FFFD in UTF-16,
    // although its UTF-8 bytes (F0 ...) come after those of U+FFFD (EF ...).
    EXPECT_LT(compare_utf16("\xF0\x9F\x98\x80", "\xEF\xBF\xBD"), 0);
    EXPECT_GT(compare_utf16("\xEF\xBF\xBD", "\xF0\x9F\x98\x80"), 0);
    EXPECT_LT(compare_utf16("B", "a"), 0);  // no case folding
    EXPECT_LT(compare_utf16("ab", "abc"), 0);
    EXPECT_EQ(compare_utf16("\xC3\xA9", "\xC3\xA9"), 0);
    EXPECT_LT(compare_utf16("z", "\xC3\xA9"), 0);
}

TEST(PathSetOrder, ComparesComponentByComponent) {
    PathSet set;
    set.insert({"a-"});
    set.insert({"a", "b"});
    set.insert({"a"});
    set.insert({"\xEF\xBF\xBD"});
    set.insert({"\xF0\x9F\x98\x80"});
    set.insert({"a", "b"});  // duplicates merge
    // A leading path comes first; "a" before "a-" decides before "/" and "-" could.
    const std::vector<RelativePath> expected{
        {"a"}, {"a", "b"}, {"a-"}, {"\xF0\x9F\x98\x80"}, {"\xEF\xBF\xBD"}};
    EXPECT_EQ(std::vector<RelativePath>(set.begin(), set.end()), expected);
}

TEST(UserDataPath, FirstComponentIsUserInAnyCase) {
    const struct {
        RelativePath path;
        bool user;
    } cases[] = {
        {{}, false},
        {{"user"}, true},
        {{"USER", "settings.ini"}, true},
        {{"User", "a", "b"}, true},
        {{"users"}, false},
        {{"use"}, false},
        {{"lib", "user"}, false},
        {{"us\xC3\xA9r"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_user_data_path(c.path), c.user) << path_text(c.path);
    }
}

TEST(LexicalPaths, ParentLastComponentAndLockFile) {
    const struct {
        std::string path, parent, last, lock;
    } cases[] = {
        {"/opt/vantrel/Vantrel", "/opt/vantrel", "Vantrel", "/opt/vantrel/.Vantrel.lock"},
        {"App.exe", "", "App.exe", ".App.exe.lock"},
        {"/App", "/", "App", "/.App.lock"},
        {"dir//App", "dir", "App", "dir/.App.lock"},
        {"a/.update-staging/", "a/.update-staging", "", "a/.update-staging/..lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parent_folder(c.path), c.parent) << c.path;
        EXPECT_EQ(last_component(c.path), c.last) << c.path;
        EXPECT_EQ(lock_file_path(c.path), c.lock) << c.path;
    }
    EXPECT_EQ(join_path("/i", RelativePath{"lib", "b.dll"}), "/i/lib/b.dll");
    EXPECT_EQ(join_path("/i/", "x"), "/i/x");
}

TEST(NonAsciiNames, AnyByteAbove127) {
    EXPECT_FALSE(has_non_ascii("plain-Name_1.txt"));
    EXPECT_TRUE(has_non_ascii("caf\xC3\xA9"));
    EXPECT_TRUE(has_non_ascii("\xFF"));
}

}  // namespace
}  // namespace ordwick::update_helper
