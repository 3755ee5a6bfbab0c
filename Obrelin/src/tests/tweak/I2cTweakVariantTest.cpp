// The tweak utility's copy of the I2C library: on Tegra it drives unit 1 (clock id 12, reset
// bit 12) through whatever base it was set up with.
#include "I2cLib.h"
#include "SimBoardFixture.h"

#include <gtest/gtest.h>

namespace bsp::test {
namespace {

constexpr uint64_t kCarResetSet = 0x60006300;  // clock ids 0-31

class I2cTweakVariantTest : public SimBoardTest {};

TEST_F(I2cTweakVariantTest, AnyTegraBaseIsUnitOne) {
    pal::board::SimBoard& board = Open("Tegra3");
    board.Log().Clear();
    ASSERT_EQ(InitI2CUnit(0x7000C400), 1) << pal::board::GetLastError();
    const std::vector<uint64_t> resets = Written(board, kCarResetSet, kCarResetSet + 4);
    ASSERT_FALSE(resets.empty());
    for (uint64_t bits : resets) EXPECT_EQ(bits, 1u << 12);
    EXPECT_TRUE(Written(board, 0x60006308, 0x6000630C).empty()) << "not unit 2's reset (clock id 54)";
    I2CUnlock();
}

}  // namespace
}  // namespace bsp::test
