// Tests of the restoration recipe's stream adapters: the hashing write and the
// expansion-limited read.
#include "restore/recipe_stream.h"

#include <gtest/gtest.h>

namespace ordwick {
namespace {

// Accepts at most `step` bytes per write (0: nothing), or fails.
class FakeEncoder final : public RecipeStreamEncoder {
  public:
    explicit FakeEncoder(size_t step) : step_(step) {}
    IoResult<size_t> write(ByteSpan bytes) override {
        // The failure check comes before any copying, so a failed write leaves `taken` as it was.
        if (fail_)
            return std::unexpected(IoError::other("encoder broke"));
        // A step of 0 makes this a successful write of 0 bytes, which is not an error in itself;
        // write_all has to turn it into one.
        size_t n = std::min(step_, bytes.size());
        taken.insert(taken.end(), bytes.begin(), bytes.begin() + n);
        return n;
    }
    Bytes taken;
    bool fail_ = false;

  private:
    size_t step_;
};

Bytes sample(size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(i ^ 0x5A);
    return out;
}

TEST(HashingRecipeWriter, HashesExactlyTheAcceptedBytes) {
    FakeEncoder encoder(7);
    HashingRecipeWriter writer(encoder);
    Bytes data = sample(20);
    EXPECT_EQ(writer.hashing_recipe_write(data).value(), 7u);
    // The encoder takes 7 bytes a call, so the remaining 13 need two more writes, of 7 and 6. The
    // digest below matches only if each call hashes the bytes taken and not the whole span
    // offered.
    ASSERT_TRUE(writer.write_all(ByteSpan(data).subspan(7)));
    EXPECT_EQ(encoder.taken, data);
    EXPECT_EQ(writer.bytes_written(), 20u);
    EXPECT_EQ(writer.finish(), sha256(data));
}

TEST(HashingRecipeWriter, EncoderThatTakesNothingOrFails) {
    FakeEncoder stuck(0);
    HashingRecipeWriter writer(stuck);
    auto none = writer.write_all(sample(3));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "failed to write whole buffer");
    // An empty buffer succeeds even on an encoder that takes nothing, since no bytes are left
    // over.
    EXPECT_TRUE(writer.write_all({}));

    FakeEncoder broken(4);
    broken.fail_ = true;
    HashingRecipeWriter failing(broken);
    auto error = failing.hashing_recipe_write(sample(3));
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().text, "encoder broke");
    EXPECT_EQ(failing.bytes_written(), 0u);
}

TEST(ExpansionLimitedReader, ReadsWithinTheAllowanceAndHashes) {
    Bytes data = sample(100);
    MemorySource decoder(data);
    ExpansionLimitedReader reader(decoder, 100);
    Bytes all(100);
    ASSERT_TRUE(read_exact(reader, all));
    EXPECT_EQ(all, data);
    EXPECT_EQ(reader.allowance(), 0u);
    Bytes more(4);
    // With the allowance at 0 and the source at its end, a further read reports 0 bytes and no
    // error.
    EXPECT_EQ(reader.read(more).value(), 0u);
    EXPECT_EQ(reader.finish(), sha256(data));
}

TEST(ExpansionLimitedReader, ARunBeyondTheAllowanceFails) {
    Bytes data = sample(100);
    MemorySource decoder(data);
    ExpansionLimitedReader reader(decoder, 60);
    Bytes buffer(50);
    EXPECT_EQ(reader.read(buffer).value(), 50u);
    // The source still holds 50 bytes but the allowance is down to 60 - 50 = 10. The read fails
    // outright instead of returning 10 bytes, and leaves the allowance and the count unchanged.
    auto over = reader.read(buffer);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text, "restoration expansion exceeds budget");
    EXPECT_EQ(reader.allowance(), 10u);
    EXPECT_EQ(reader.bytes_read(), 50u);
}

}  // namespace
}  // namespace ordwick
