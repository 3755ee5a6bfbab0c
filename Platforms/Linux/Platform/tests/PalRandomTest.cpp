// The runtime's random source: the kernel's, a lent generator, and the kernel's again when the
// lent one fails or is taken back.
#include "PalRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

TEST(PalRandom, FillsWholeBuffersAndRefusesANullOne) {
    std::array<uint8_t, 4096> a{}, b{};
    ASSERT_TRUE(pal::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(pal::RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // 4096 random bytes without a single one in the upper half would be a broken source.
    size_t high = 0;
    for (uint8_t byte : a) high += byte >= 0x80 ? 1 : 0;
    EXPECT_GT(high, 1500u);
    EXPECT_LT(high, 2600u);
    EXPECT_TRUE(pal::RandomBytes(nullptr, 0));
    EXPECT_FALSE(pal::RandomBytes(nullptr, 16));
}

int s_calls = 0;
bool Sevens(void* pBuffer, size_t size) {
    ++s_calls;
    memset(pBuffer, 7, size);
    return true;
}
bool Broken(void*, size_t) {
    ++s_calls;
    return false;
}

TEST(PalRandom, ALentGeneratorAnswersAndTheKernelStandsInWhenItFails) {
    std::array<uint8_t, 32> bytes{}, sevens{};
    sevens.fill(7);
    s_calls = 0;
    pal::SetRandomProvider(&Sevens);
    ASSERT_TRUE(pal::RandomBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(bytes, sevens);

    pal::SetRandomProvider(&Broken);
    ASSERT_TRUE(pal::RandomBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(s_calls, 2);
    EXPECT_NE(bytes, sevens) << "the kernel's bytes replace what the broken generator left";

    pal::SetRandomProvider(nullptr);
    EXPECT_EQ(pal::GetRandomProvider(), nullptr);
}

}  // namespace
