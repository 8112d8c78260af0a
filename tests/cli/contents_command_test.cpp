// Tests of the "@RECIPE" line of "contents": the fields a kept recipe gives,
// and the failure of a recipe that does not load.
#include "cli/contents_command.h"

#include <gtest/gtest.h>

#include <string>

#include "archive/rebuild_recipe.h"
#include "base/checksum.h"

namespace ordwick {
namespace {

// Encodes small rebuild recipes in memory and passes them to recipe_listing_line, which turns a
// recipe into one tab-separated line or reports why it does not load.
TEST(ContentsRecipeLine, FieldsOfAKeptRecipe) {
    Digest file_digest;
    file_digest.fill(0x44);
    // The segment sizes add up to the rebuilt size in the line: 4000 + 96 + 4 = 4100.
    const RecipeSegment segments[] = {
        {RecipeSegmentKind::ArchiveFile, 0, 4000, file_digest},
        {RecipeSegmentKind::Fill, 0, 96, {}},
        {RecipeSegmentKind::Literal, 0, 4, {}},
    };
    const Bytes literals = {1, 2, 3, 4};
    // The tab in the name must come out as a space, or it would add a field to the line.
    auto recipe = encode_rebuild_recipe("My\tGame.nsp", segments, Digest{}, literals);
    ASSERT_TRUE(recipe) << recipe.error().message;

    auto line = recipe_listing_line(0x0100000000001000, *recipe);
    ASSERT_TRUE(line) << line.error().display();
    // The recipe's id is its own last 32 bytes.
    const std::string id = to_hex(ByteSpan(*recipe).last(32));
    EXPECT_EQ(*line, "@RECIPE\t" + id + "\t0100000000001000\t4100\t" +
                         std::to_string(recipe->size()) + "\tMy Game.nsp");
}

TEST(ContentsRecipeLine, RecipeThatDoesNotLoad) {
    const RecipeSegment fill{RecipeSegmentKind::Fill, 7, 10, {}};
    auto recipe = encode_rebuild_recipe("x", std::span(&fill, 1), Digest{}, {});
    ASSERT_TRUE(recipe);
    Bytes damaged = *recipe;
    // One flipped bit with the length intact is caught by the checksum; the cut to 50 bytes below
    // is reported as truncation instead.
    damaged[30] ^= 1;
    auto line = recipe_listing_line(1, damaged);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().display(), "recipe checksum mismatch");
    auto cut = recipe_listing_line(1, ByteSpan(*recipe).first(50));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), "recipe is truncated");
}

}  // namespace
}  // namespace ordwick
