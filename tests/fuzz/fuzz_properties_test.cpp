// The properties the fuzz targets check: a command that ends in an internal
// error, a walked RomFS file outside its image, an LZ4 block that does not
// decode back, a recipe the encoder lays out differently and an archive that
// "verify" refuses each stop the target; sound inputs pass.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "archive/layout.h"
#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "fixture/console_builder.h"
#include "fuzz_support.h"
#include "native/lz4_block.h"
#include "ordwick.h"
#include "round_trips.h"
#include "scene.h"

namespace ordwick {
namespace {

// A virtual source whose reads throw, as a defect below a command would.
int32_t throwing_read(void*, uint64_t, uint8_t*, size_t) {
    throw std::runtime_error("forged escape");
}

class FuzzProperties : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        GTEST_FLAG_SET(death_test_style, "fast");
        // Made here, so that the process that dies leaves no folder of its own.
        (void)fuzz::scratch_folder();
    }
};

Bytes recipe_bytes() {
    const Bytes literals = fixture::pattern_bytes(64, 9);
    const std::vector<RecipeSegment> segments = {{RecipeSegmentKind::Literal, 0, 40, {}},
                                                 {RecipeSegmentKind::Fill, 0xFF, 100, {}},
                                                 {RecipeSegmentKind::Literal, 0, 24, {}}};
    Bytes source(literals.begin(), literals.begin() + 40);
    source.insert(source.end(), 100, 0xFF);
    source.insert(source.end(), literals.begin() + 40, literals.end());
    return *encode_rebuild_recipe("game.nsp", segments, sha256(source), literals);
}

TEST_F(FuzzProperties, InternalErrorOfACommandFailsTheTarget) {
    ::SourceHandle* source = ordwick_source_new("game.nsp", 4096, throwing_read, nullptr);
    ASSERT_NE(source, nullptr);
    const std::string path = ordwick_source_path(source);
    EXPECT_DEATH((void)fuzz::run_command({"scan", path}),
                 "property failed: no internal error from scan: internal error: forged escape");
    ordwick_source_free(source);
    // An ordinary failure is an outcome the targets accept.
    EXPECT_EQ(fuzz::run_command({"verify", fuzz::scratch("missing.tq")}).result,
              ORDWICK_RESULT_FAILED);
}

TEST_F(FuzzProperties, WalkedRomfsFilesLieInsideTheImage) {
    const Bytes image = fixture::build_romfs(
        {{"a.bin", fixture::pattern_bytes(300, 1)}, {"dir/b.bin", fixture::pattern_bytes(200, 2)}});
    MemorySeekableSource section(image);
    auto entries = walk_romfs(section, image.size(), 0, image.size(), 64 * kMiB);
    ASSERT_TRUE(entries);
    fuzz::check_romfs_files_inside(*entries, 0, image.size());

    // A file past the end, at the end with bytes, one whose size overflows the
    // end, and one before the start of an image further into its section.
    struct Forged {
        uint64_t image_at, offset, size;
    };
    const uint64_t end = image.size();
    for (const Forged forged : {Forged{0, end - 10, 11}, Forged{0, end + 1, 0},
                                Forged{0, 4, UINT64_MAX}, Forged{64, 63, 1}}) {
        std::vector<RomfsEntry> outside = *entries;
        outside.push_back({RomfsEntry::Kind::File, "forged.bin", forged.offset, forged.size});
        EXPECT_DEATH(fuzz::check_romfs_files_inside(outside, forged.image_at, end),
                     "walked RomFS file inside its image: forged.bin");
    }
}

TEST_F(FuzzProperties, RestorationLz4BlocksDecodeBack) {
    const Bytes input = fixture::pattern_bytes(5000, 3);
    for (uint8_t hash_log = 12; hash_log <= 16; ++hash_log)
        fuzz::check_lz4_round_trip(input, hash_log);
    Bytes other = input;
    other[4000] ^= 1;
    EXPECT_DEATH(fuzz::check_lz4_decodes_to(fixture::lz4_literal_block(other), input),
                 "decoded bytes differ");
    EXPECT_DEATH(fuzz::check_lz4_decodes_to(Bytes{0xF0}, input),
                 "restoration LZ4 block through the NCA decoder");
}

TEST_F(FuzzProperties, ParsedRecipesAreLaidOutAgain) {
    const Bytes bytes = recipe_bytes();
    const auto parsed = parse_rebuild_recipe(bytes);
    ASSERT_TRUE(parsed);
    fuzz::check_recipe_reencodes(bytes, *parsed);

    RebuildRecipe moved = *parsed;
    moved.segments[1].fill = 0xFE;
    EXPECT_DEATH(fuzz::check_recipe_reencodes(bytes, moved), "head bytes differ");
    RebuildRecipe renamed = *parsed;
    renamed.name = "other.nsp";
    EXPECT_DEATH(fuzz::check_recipe_reencodes(bytes, renamed), "the recipe differs");
}

TEST_F(FuzzProperties, WrittenArchivesPassVerify) {
    const std::string package = fuzz::scratch("verify-base.nsp");
    const std::string archive = fuzz::scratch("verify-base.tq");
    fuzz::write_file(package, fuzz::base_package());
    ASSERT_EQ(fuzz::run_command({"pack", package, archive}).result, ORDWICK_RESULT_OK);
    fuzz::check_archive_verifies(archive, "pack");

    Bytes damaged = fuzz::read_file(archive);
    damaged[kDataRegionOffset] ^= 0xFF;
    fuzz::write_file(archive, damaged);
    EXPECT_DEATH(fuzz::check_archive_verifies(archive, "pack"),
                 "property failed: verify of what pack wrote");
}

}  // namespace
}  // namespace ordwick
