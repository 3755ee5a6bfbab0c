// The random source: the kernel's generator, an installed source, and the kernel's generator
// again when the installed source fails or is removed.
#include "PalRandom.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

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

TEST(PalRandom, InstalledSourceAnswersAndTheKernelStandsInWhenItFails) {
    std::array<unsigned char, 32> a{}, b{};
    ASSERT_TRUE(pal::RandomBytes(a.data(), a.size()));
    ASSERT_TRUE(pal::RandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);

    s_calls = 0;
    pal::SetRandomProvider(&Sevens);
    ASSERT_TRUE(pal::RandomBytes(a.data(), a.size()));
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(a[0], 7);
    EXPECT_EQ(a[31], 7);

    pal::SetRandomProvider(&Broken);
    a.fill(7);
    ASSERT_TRUE(pal::RandomBytes(a.data(), a.size()));
    EXPECT_EQ(s_calls, 2);
    std::array<unsigned char, 32> sevens{};
    sevens.fill(7);
    EXPECT_NE(a, sevens) << "the kernel's bytes replace what the broken source left";

    pal::SetRandomProvider(nullptr);
    EXPECT_EQ(pal::GetRandomProvider(), nullptr);
    EXPECT_FALSE(pal::RandomBytes(nullptr, 4));
    EXPECT_TRUE(pal::RandomBytes(nullptr, 0));
}

}  // namespace
