// The clock library against the simulated clock units: PXA enable bits with their read-back,
// and on Tegra the enable set/clear registers, source and divider choice and the order in
// which they are written.
#include "ClkLib.h"
#include "SimBoardFixture.h"
#include "SimClocks.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bsp::test {
namespace {

constexpr uint64_t kCar = 0x60006000;

uint32_t SourceRegister(uint32_t selector, uint32_t divider, uint32_t shift = 30) {
    return (selector << shift) | divider;
}

class ClkLibTest : public SimBoardTest {};

TEST_F(ClkLibTest, RateFromTheRangeTakesThePreferredSourceAndWritesItBeforeTheDivider) {
    // Either order of the range bounds. PLLP would give 216 MHz / 272 = 794,117 Hz, the
    // oscillator 13 MHz / 16 = 812,500 Hz; the oscillator has the lower preference level.
    for (const auto& [low, high] : {std::pair{792000u, 880000u}, std::pair{880000u, 792000u}}) {
        pal::board::SimBoard& board = Open("Tegra2");
        board.Poke(kCar + 0x124, SourceRegister(0, 0));  // the device is shared by both rounds
        board.Log().Clear();
        EXPECT_EQ(SetClockRate(12, low, high, 0), 812500u);
        // From PLLP (selector 0 at power-on) to the slower oscillator: the source goes first.
        EXPECT_EQ(Written(board, kCar + 0x124, kCar + 0x128),
                  (std::vector<uint64_t>{SourceRegister(3, 0), SourceRegister(3, 15)}));
        EXPECT_EQ(IsClockEnabled(12), 1u);
        EXPECT_EQ(GetClockRate(12), 812500u);
    }
}

TEST_F(ClkLibTest, RateClosestToTheMiddleOfTheRange) {
    pal::board::SimBoard& board = Open("Tegra2");
    // Middle 840,000: PLLP / 257 = 840,466 beats / 258 = 837,209 and the oscillator's
    // 866,666 and 812,500.
    EXPECT_EQ(SetClockRate(12, 790000, 890000, 1), 840466u);
    EXPECT_EQ(board.Peek(kCar + 0x124), SourceRegister(0, 256));
    // Mode 0 on the same range prefers the oscillator: 13 MHz / 16.
    EXPECT_EQ(SetClockRate(12, 790000, 890000, 0), 812500u);
    // PLLC and PLLM are never taken, and a range no source reaches leaves the clock alone.
    const uint32_t before = board.Peek(kCar + 0x124);
    EXPECT_EQ(SetClockRate(12, 700000000, 790000000, 0), 0u);
    EXPECT_EQ(SetClockRate(12, 700000000, 790000000, 1), 0u);
    EXPECT_EQ(board.Peek(kCar + 0x124), before);
    // Middle 1,680,950 on an 8-bit divider: PLLP / 129 (1,674,418) lies nearer than / 128
    // (1,687,500), but 129 does not fit the divider (its value 256 would divide by 1); the
    // oscillator reaches nothing in the range.
    EXPECT_EQ(SetClockRate(9, 1674000, 1687900, 1), 1687500u);
    EXPECT_EQ(board.Peek(kCar + 0x154), SourceRegister(0, 254));
    // A peripheral without a divider takes no rate.
    EXPECT_EQ(SetClockRate(55, 1000, 13000000, 0), 0u);
}

TEST_F(ClkLibTest, SourceChangesNeverRunThePeripheralFaster) {
    pal::board::SimBoard& board = Open("Tegra2");
    // Oscillator to PLLP: the divider first.
    board.Poke(kCar + 0x124, SourceRegister(3, 0));
    EXPECT_EQ(SetClockSource(12, 1, 0, 100), 1u);
    EXPECT_EQ(Written(board, kCar + 0x124, kCar + 0x128),
              (std::vector<uint64_t>{SourceRegister(3, 100), SourceRegister(0, 100)}));
    // Clock 17 (source field at bit 28): PLLP to the 32 kHz clock (selector 4), source first.
    board.Log().Clear();
    board.Poke(kCar + 0x110, SourceRegister(0, 7, 28));
    EXPECT_EQ(SetClockSource(17, 1, 4, 3), 1u);
    EXPECT_EQ(Written(board, kCar + 0x110, kCar + 0x114),
              (std::vector<uint64_t>{SourceRegister(4, 7, 28), SourceRegister(4, 3, 28)}));
    EXPECT_EQ(GetClockRate(17), 13107u);  // 7.1 divider value 3: 2.5
    // The same source: only the divider.
    board.Log().Clear();
    EXPECT_EQ(SetClockSource(17, 1, 4, 0), 1u);
    EXPECT_EQ(Written(board, kCar + 0x110, kCar + 0x114), (std::vector<uint64_t>{SourceRegister(4, 0, 28)}));
    // A selector without a source is refused after the enable bit.
    EXPECT_EQ(SetClockSource(17, 1, 2, 0), 0u);
}

TEST_F(ClkLibTest, EnableOnTegraWritesTheDefaultsWhereThePeripheralHasThem) {
    pal::board::SimBoard& board = Open("Tegra2");
    // 12: default source 3 and divider 15.
    EXPECT_EQ(EnableClock(12, 1), 1u);
    EXPECT_EQ(board.Peek(kCar + 0x124), SourceRegister(3, 15));
    // 27: no default source; its source field stays as it is, and it has no divider.
    board.Poke(kCar + 0x138, SourceRegister(2, 0));
    board.Log().Clear();
    EXPECT_EQ(EnableClock(27, 1), 1u);
    EXPECT_EQ(board.Peek(kCar + 0x138), SourceRegister(2, 0));
    EXPECT_TRUE(Written(board, kCar + 0x138, kCar + 0x13C).empty());
    EXPECT_EQ(Written(board, kCar + 0x320, kCar + 0x324), (std::vector<uint64_t>{1u << 27}));
    // 87: no source register, only the enable bit (register U, bit 23).
    board.Log().Clear();
    EXPECT_EQ(EnableClock(87, 1), 1u);
    EXPECT_EQ(Written(board, kCar, kCar + 0x1000), (std::vector<uint64_t>{1u << 23}));
    EXPECT_EQ(board.Log().Writes(kCar + 0x330, kCar + 0x334).size(), 1u);
    EXPECT_EQ(IsClockEnabled(87), 1u);
    EXPECT_EQ(EnableClock(87, 0), 1u);
    EXPECT_EQ(Written(board, kCar + 0x334, kCar + 0x338), (std::vector<uint64_t>{1u << 23}));
    EXPECT_EQ(IsClockEnabled(87), 0u);
}

TEST_F(ClkLibTest, IdsBeyondThePeripheralTableAreRefused) {
    pal::board::SimBoard& board = Open("Tegra3");
    for (uint32_t id : {128u, 140u, 159u, 162u, 0xFFFFFFFFu}) {
        EXPECT_EQ(EnableClock(id, 1), 0u) << id;
        EXPECT_EQ(IsClockEnabled(id), 0u) << id;
        EXPECT_EQ(SetClockSource(id, 1, 0, 0), 0u) << id;
        EXPECT_EQ(SetClockRate(id, 1000000, 2000000, 0), 0u) << id;
        EXPECT_EQ(GetClockRate(id), 0u) << id;
    }
    EXPECT_TRUE(Written(board, kCar, kCar + 0x1000).empty());
}

TEST_F(ClkLibTest, RatesFromTheRegisters) {
    pal::board::SimBoard& board = Open("Tegra2");
    // An 8-bit divider value of 1 divides by 1.5; 16-bit value n by n + 1.
    board.Poke(kCar + 0x154, SourceRegister(3, 1));
    EXPECT_EQ(GetClockRate(9), 8666666u);
    board.Poke(kCar + 0x124, SourceRegister(3, 1));
    EXPECT_EQ(GetClockRate(12), 6500000u);
    // Peripheral 10 has no source for selector 1.
    board.Poke(kCar + 0x108, SourceRegister(1, 0));
    EXPECT_EQ(GetClockRate(10), 0u);
    EXPECT_EQ(GetClockRate(0), 0u);  // no source register

    EXPECT_EQ(GetSourceFrequency(0), 216000000u);
    EXPECT_EQ(GetSourceFrequency(3), 13000000u);
    EXPECT_EQ(GetSourceFrequency(5), 32768u);
    EXPECT_EQ(GetSourceFrequency(6), 500000000u);
    // M, N, P of a PLL base register: 13 MHz / 13 x 400 >> 1.
    board.Poke(kCar + 0xA0, (1u << 30) | (1u << 20) | (400u << 8) | 13u);
    EXPECT_EQ(GetSourceFrequency(0), 200000000u);
    // A PLL whose input divider reads 0 gives no rate rather than a division by zero.
    board.Poke(kCar + 0xA0, 400u << 8);
    EXPECT_EQ(GetSourceFrequency(0), 0u);
    EXPECT_EQ(GetSourceFrequency(7), 0u);
}

TEST_F(ClkLibTest, Tegra3ReferenceFollowsTheOscillatorControl) {
    pal::board::SimBoard& board = Open("Tegra3");
    EXPECT_EQ(GetSourceFrequency(0), 408000000u);
    EXPECT_EQ(GetSourceFrequency(3), 12000000u);
    board.Poke(kCar + 0x50, board.Peek(kCar + 0x50) | (1u << 26));  // reference 12 MHz / 2
    EXPECT_EQ(GetSourceFrequency(0), 204000000u);
    EXPECT_EQ(GetSourceFrequency(3), 12000000u);  // fixed sources stay nominal
}

TEST_F(ClkLibTest, PxaEnableBitsReadBack) {
    const struct {
        const char* processor;
        uint32_t index;
        uint64_t reg;
        uint32_t bit;
    } cases[] = {
        {"PXA270", 14, 0x41300004, 14},  // I2C unit
        {"PXA270", 1, 0x41300004, 31},
        {"PXA320", 14, 0x41340010, 4},   // enable bit 36: CKENB
        {"PXA320", 13, 0x4134000C, 0},
        {"PXA310", 13, 0x41340010, 11},  // bit 43
        {"PXA300", 35, 0x4134000C, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + " clock " + std::to_string(c.index));
        pal::board::SimBoard& board = Open(c.processor);
        const uint32_t other = c.bit == 16 ? 1u << 17 : 1u << 16;  // another clock that runs
        board.Poke(c.reg, other);
        EXPECT_EQ(EnableClock(c.index, 1), 1u);
        EXPECT_EQ(board.Peek(c.reg), other | (1u << c.bit));
        EXPECT_EQ(IsClockEnabled(c.index), 1u);
        EXPECT_EQ(EnableClock(c.index, 0), 1u);
        EXPECT_EQ(board.Peek(c.reg), other);
        EXPECT_EQ(IsClockEnabled(c.index), 0u);
        // Only on and off; a clock index beyond the table is refused.
        EXPECT_EQ(EnableClock(c.index, 2), 0u);
        EXPECT_EQ(EnableClock(37, 1), 0u);
        EXPECT_EQ(board.Peek(c.reg), other);
    }
}

TEST_F(ClkLibTest, PxaClockThatNeverStartsFailsAfterTheBoundedPoll) {
    pal::board::SimBoard& board = Open("PXA270");
    board.Find<pal::board::PxaClockUnit>()->FreezeEnableBits(0, 1u << 14);
    EXPECT_EQ(EnableClock(14, 1), 0u);
    EXPECT_EQ(IsClockEnabled(14), 0u);
    EXPECT_EQ(EnableClock(14, 0), 1u);  // it already reads off
}

TEST_F(ClkLibTest, OtherProcessorsHaveNoClocks) {
    pal::board::SimBoard& board = Open("PXA270");
    board.Cpu().SetMainId(0x410FC090);
    EXPECT_EQ(InitClkLib(), 0u);
    EXPECT_EQ(EnableClock(14, 1), 0u);
    EXPECT_EQ(IsClockEnabled(14), 0u);
    EXPECT_EQ(SetClockRate(12, 792000, 880000, 0), 0u);
    EXPECT_EQ(GetClockRate(12), 0u);
    ClkDelayUs(1000000);  // no timer: returns at once
    EXPECT_TRUE(board.Log().Writes(0, UINT64_MAX).empty());
}

TEST_F(ClkLibTest, DelayWaitsOnTheFreeRunningTimer) {
    // The PXA OS timer runs at 3.25 MHz and the wait counts 3 ticks a microsecond.
    for (const auto& [processor, least] : {std::pair{"PXA310", 1846}, std::pair{"Tegra2", 2000}}) {
        SCOPED_TRACE(processor);
        Open(processor);
        ASSERT_EQ(InitClkLib(), 1u);
        const auto start = std::chrono::steady_clock::now();
        ClkDelayUs(2000);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(least));
    }
}

}  // namespace
}  // namespace bsp::test
