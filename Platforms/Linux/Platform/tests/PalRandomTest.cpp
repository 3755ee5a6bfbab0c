// The runtime's random source.
#include "PalRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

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
