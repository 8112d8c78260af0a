// Tests of a source package changed in place between its recipe scan and the
// recipe build: same-length changes anywhere in the file are refused while
// building, and an untouched source still gives a recipe that rebuilds it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "archive/write_archive.h"
#include "archive/write_fixture.h"
#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "restore/recipe_builder.h"
#include "restore/recipe_fixtures.h"
#include "restore/recipe_replay.h"

namespace ordwick {
namespace {

using namespace recipe_testing;
using namespace write_testing;
using testing::ScratchDir;
using testing::write_file_bytes;

// A fixed, long past modification time: a later write moves it for certain,
// however coarse the file system's clock.
constexpr std::chrono::seconds kOldTime{1'000'000'000};

void set_old_time(const std::string& path) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::from_sys(
                                         std::chrono::sys_time<std::chrono::seconds>(kOldTime)));
}

// header | a (stored) | gap | c (not stored) | b (stored)
struct ChangeFlow {
    ScratchDir dir;
    Bytes a = text_bytes(300'000, 1);
    Bytes gap = fixture::pattern_bytes(100, 2);
    Bytes c = random_bytes(7000, 3);
    Bytes b = random_bytes(50'000, 4);
    uint64_t header = 0;
    Bytes image;
    std::string source = dir.file("game.nsp");
    std::string archive = dir.file("game.tq");

    ChangeFlow() {
        const Bytes data = concat({a, gap, c, b});
        image = laid_out_pfs0({{"a.nca", 0, a.size()},
                               {"c.nca", a.size() + gap.size(), c.size()},
                               {"b.nca", data.size() - b.size(), b.size()}},
                              data, &header);
        write_file_bytes(source, image);
        set_old_time(source);
        InputTree tree;
        tree.push_back(file_of("a.nca", a));
        tree.push_back(file_of("b.nca", b));
        auto report =
            write_archive(single_snapshot_input(std::move(tree)), archive, quick_options());
        EXPECT_TRUE(report) << (report ? "" : report.error().message);
    }

    uint64_t offset_in_a() const { return header + 10; }
    uint64_t offset_in_gap() const { return header + a.size() + 5; }
    uint64_t offset_in_c() const { return header + a.size() + gap.size() + 20; }
    uint64_t offset_in_b() const { return image.size() - 3; }
};

const WriterError kChanged{WriterErrorKind::Integrity, "source changed while writing the recipe"};

TEST(RecipeSourceChange, SameLengthChangesAfterTheScanAreRefused) {
    struct Case {
        const char* what;
        uint64_t (ChangeFlow::*offset)() const;
        bool replace_file;  // a new file renamed over the source, else written in place
        bool restore_time;  // the old modification time put back after the change
        bool forget_stamp;  // the scan's stamp dropped: only the content checks remain
    };
    const Case cases[] = {
        {"package header", nullptr, false, false, false},
        {"stored entry", &ChangeFlow::offset_in_a, false, false, false},
        {"last stored entry", &ChangeFlow::offset_in_b, false, false, false},
        {"literal gap", &ChangeFlow::offset_in_gap, false, false, false},
        {"unstored entry", &ChangeFlow::offset_in_c, false, false, false},
        {"unstored entry, time put back, no stamp", &ChangeFlow::offset_in_c, false, true, true},
        {"stored entry in a replacing file", &ChangeFlow::offset_in_a, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChangeFlow flow;
        auto scan = scan_source_package(flow.source, quick_options());
        ASSERT_TRUE(scan) << scan.error().message;
        EXPECT_TRUE(scan->source_stamp.has_value());
        auto keys = archive_file_index(flow.archive, quick_options());
        ASSERT_TRUE(keys) << keys.error().message;

        Bytes changed = flow.image;
        const uint64_t at = c.offset ? (flow.*c.offset)() : 5;
        changed[at] ^= 0x5A;
        if (c.replace_file) {
            const std::string other = flow.dir.file("other.nsp");
            write_file_bytes(other, changed);
            std::filesystem::rename(other, flow.source);
        } else {
            write_file_bytes(flow.source, changed);
        }
        if (c.restore_time)
            set_old_time(flow.source);
        if (c.forget_stamp)
            scan->source_stamp.reset();

        auto recipe = build_rebuild_recipe(*scan, *keys, quick_options());
        ASSERT_FALSE(recipe);
        EXPECT_EQ(recipe.error(), kChanged);
    }
}

TEST(RecipeSourceChange, UntouchedSourceStillBuildsAndRebuilds) {
    for (bool forget_stamp : {false, true}) {
        SCOPED_TRACE(forget_stamp);
        ChangeFlow flow;
        auto scan = scan_source_package(flow.source, quick_options());
        ASSERT_TRUE(scan) << scan.error().message;
        if (forget_stamp)
            scan->source_stamp.reset();
        auto keys = archive_file_index(flow.archive, quick_options());
        ASSERT_TRUE(keys);
        auto recipe = build_rebuild_recipe(*scan, *keys, quick_options());
        ASSERT_TRUE(recipe) << recipe.error().message;
        EXPECT_EQ(recipe->unstored, (std::vector<UnstoredEntry>{{"c.nca", flow.c.size()}}));
        auto checked = check_recipe(flow.archive, recipe->bytes, quick_options());
        ASSERT_TRUE(checked) << checked.error().message;
        EXPECT_EQ(checked->rebuilt_sha256, sha256(flow.image));
    }
}

TEST(RecipeSourceChange, ChangedTimesAloneAreAChange) {
    // Rewriting identical bytes moves the modification time: the builder cannot
    // tell that nothing else changed without reading every byte again.
    ChangeFlow flow;
    auto scan = scan_source_package(flow.source, quick_options());
    ASSERT_TRUE(scan);
    auto keys = archive_file_index(flow.archive, quick_options());
    ASSERT_TRUE(keys);
    write_file_bytes(flow.source, flow.image);
    auto recipe = build_rebuild_recipe(*scan, *keys, quick_options());
    ASSERT_FALSE(recipe);
    EXPECT_EQ(recipe.error(), kChanged);
}

}  // namespace
}  // namespace ordwick
