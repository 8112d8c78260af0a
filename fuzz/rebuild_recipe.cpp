// A rebuild recipe as kept in an archive: its parse and its summary, as it
// comes and again with its trailing digest made to match, so that mutations
// reach the segments and the literal area behind the digest. What the parser
// accepts, the encoder lays out again.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "archive/rebuild_recipe.h"
#include "base/checksum.h"
#include "round_trips.h"

using namespace ordwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes recipe(data, data + size);
    (void)parse_rebuild_recipe(recipe);
    if (recipe.size() < kRecipeDigestSize)
        return 0;
    const Digest digest = sha256(ByteSpan(recipe).first(recipe.size() - kRecipeDigestSize));
    std::copy(digest.begin(), digest.end(), recipe.end() - kRecipeDigestSize);
    if (auto parsed = parse_rebuild_recipe(recipe))
        fuzz::check_recipe_reencodes(recipe, *parsed);
    (void)load_rebuild_recipe(recipe);
    return 0;
}
