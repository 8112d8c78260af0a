// Tests of the string pool interner shared by the Catalog and the Manifest.
#include <gtest/gtest.h>

#include <string>

#include "archive/string_pool.h"

namespace ordwick {
namespace {

// The third value is the limit. At UINT64_MAX no charge made by these tests can be refused, so
// they see only the pool's own rules, starting from zero bytes charged.
WriterMemory roomy_memory() {
    return WriterMemory{0, 0, UINT64_MAX};
}

TEST(CatalogStringPool, InternsInFirstUseOrderAndReusesReferences) {
    StringPool pool;
    WriterMemory memory = roomy_memory();
    StringRef a = intern_catalog_string(pool, "title", memory).value();
    StringRef b = intern_catalog_string(pool, "publisher", memory).value();
    StringRef c = intern_catalog_string(pool, "title", memory).value();
    EXPECT_EQ(a, (StringRef{0, 5}));
    EXPECT_EQ(b, (StringRef{5, 9}));
    EXPECT_EQ(c, a);
    EXPECT_EQ(std::string(pool.bytes.begin(), pool.bytes.end()), "titlepublisher");
    // Two new strings: 2 × 5 + 48 and 2 × 9 + 48.
    EXPECT_EQ(memory.current, 58u + 66u);
}

TEST(CatalogStringPool, AbsentAndEmptyTexts) {
    StringPool pool;
    WriterMemory memory = roomy_memory();
    // An absent text succeeds with the reserved absent reference and leaves no trace: no bytes, no
    // index entry and no memory charge. An empty text is treated differently below.
    EXPECT_EQ(intern_catalog_string(pool, std::nullopt, memory).value(), StringRef::absent());
    EXPECT_TRUE(pool.bytes.empty());
    EXPECT_TRUE(pool.index.empty());
    EXPECT_EQ(memory.current, 0u);

    ASSERT_TRUE(intern_catalog_string(pool, "abc", memory));
    // The empty text is interned at the pool's current end, so after "abc" it gets offset 3 with
    // length 0.
    EXPECT_EQ(intern_catalog_string(pool, "", memory).value(), (StringRef{3, 0}));
    ASSERT_TRUE(intern_catalog_string(pool, "d", memory));
    // The empty text keeps its first reference even though the pool has grown.
    EXPECT_EQ(intern_catalog_string(pool, "", memory).value(), (StringRef{3, 0}));
}

TEST(CatalogStringPool, ManyDistinctNamesAreLaidEndToEnd) {
    // A Manifest-sized pool: every new name starts where the previous one ended.
    StringPool pool;
    WriterMemory memory = roomy_memory();
    uint64_t end = 0;
    for (uint32_t i = 0; i < 300000; ++i) {
        std::string name = "name-" + std::to_string(i);
        StringRef ref = intern_catalog_string(pool, name, memory).value();
        // The total stays at 3,188,890 bytes, below the pool's 16 MiB cap, so narrowing the offset
        // to 32 bits loses nothing and no call in the loop can hit the limit.
        ASSERT_EQ(ref, (StringRef{static_cast<uint32_t>(end), static_cast<uint32_t>(name.size())}));
        end += name.size();
    }
    EXPECT_EQ(pool.bytes.size(), end);
    EXPECT_EQ(intern_catalog_string(pool, "name-0", memory).value(), (StringRef{0, 6}));
}

TEST(CatalogStringPool, PoolOfExactlySixteenMiBIsAcceptedOneMoreByteFails) {
    StringPool pool;
    WriterMemory memory = roomy_memory();
    // One byte below the cap, so that the next single byte lands exactly on it. The limit is
    // inclusive: only a pool that would grow past it is refused.
    std::string big(kMaxStringPoolBytes - 1, 'x');
    ASSERT_TRUE(intern_catalog_string(pool, big, memory));
    ASSERT_TRUE(intern_catalog_string(pool, "y", memory));
    EXPECT_EQ(pool.bytes.size(), kMaxStringPoolBytes);
    auto over = intern_catalog_string(pool, "z", memory);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(over.error().message, "Catalog string pool exceeds 16 MiB");
    // A text already in the pool is still found.
    EXPECT_TRUE(intern_catalog_string(pool, "y", memory));
}

TEST(CatalogStringPool, ChargeIsRefusedByTheAccountant) {
    StringPool pool;
    WriterMemory memory{0, 0, 100};
    ASSERT_TRUE(intern_catalog_string(pool, "0123456789", memory));  // 68
    // Another ten new bytes cost 2 × 10 + 48 = 68 again, and 68 + 68 = 136 passes the limit of
    // 100.
    auto refused = intern_catalog_string(pool, "abcdefghij", memory);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WriterErrorKind::ResourceLimit);
    EXPECT_EQ(
        refused.error().message,
        "writer memory estimate exceeds configured limit while accounting interned Catalog string");
}

}  // namespace
}  // namespace ordwick
