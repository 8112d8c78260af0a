// Tests of the RomFS naming rule: joining, refused components and the fixed
// portable-path limits.
#include "restore/romfs_path.h"

#include <gtest/gtest.h>

#include "writer_error_print.h"

namespace ordwick {
namespace {

// romfs_path_component puts one name below an already joined parent and returns the new path or a
// WriterError. The tests check the join, then a table of refusals by message, and last the error
// kinds and the largest inputs that still pass.
TEST(RomfsPathComponent, JoinsNamesBelowTheirParent) {
    EXPECT_EQ(romfs_path_component("", "data").value(), "data");
    EXPECT_EQ(romfs_path_component("data", "bgm.bin").value(), "data/bgm.bin");
}

TEST(RomfsPathComponent, RefusesUnsafeNames) {
    // 64 components in 127 characters, so adding one more breaks the depth limit while the length
    // is still far below 240.
    const std::string deep = [] {
        std::string p = "d";
        for (int i = 0; i < 63; ++i)
            p += "/d";
        return p;
    }();
    struct Case {
        std::string parent, name, message;
    };
    const Case cases[] = {
        {"", "", "invalid RomFS path component"},
        {"data", "a/b", "invalid RomFS path component"},
        {"data", "a\\b", "invalid RomFS path component"},
        {"", "..", "unsupported import profile: unsafe or non-ASCII portable path"},
        {"", "name.", "unsupported import profile: unsafe or non-ASCII portable path"},
        {"", "caf\xc3\xa9", "unsupported import profile: unsafe or non-ASCII portable path"},
        {"", std::string(241, 'a'),
         "unsupported import profile: unsafe or non-ASCII portable path"},
        {"", "aux.dat", "Windows reserved path component"},
        {deep, "x", "empty, long or deep import path"},
    };
    for (const auto& c : cases) {
        auto got = romfs_path_component(c.parent, c.name);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
    // The kind depends on the rule broken: a reserved device name counts as bad input, an empty
    // component as damaged data.
    EXPECT_EQ(romfs_path_component("", "con").error().kind, WriterErrorKind::InvalidInput);
    EXPECT_EQ(romfs_path_component("", "").error().kind, WriterErrorKind::Integrity);
    // One character less than the 241 refused above, so the limit is pinned from both sides.
    EXPECT_TRUE(romfs_path_component("", std::string(240, 'a')));
    // Dropping the leading "d/" leaves 63 components, and "x" makes the last one allowed.
    EXPECT_TRUE(romfs_path_component(deep.substr(2), "x"));  // exactly 64 components
}

}  // namespace
}  // namespace ordwick
