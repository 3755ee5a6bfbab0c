// The display summary and the LCD operations around clock changes and sleep on the simulated
// PXA display controller.
#include "ClkLib.h"
#include "ClockDialogs.h"
#include "FreqLib.h"
#include "LcdController.h"
#include "MainDialog.h"
#include "PeripheralDialogs.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

constexpr uint32_t kLcd = 0x44000000;

class LcdControllerTest : public TweakTest {
protected:
    // The 640 x 480 panel: divisor d, full-rate divisor mode, controller enabled or not.
    void Program(pal::board::SimBoard& board, uint32_t divisor, bool enabled) {
        // L 16, turbo, fast bus: an LCD clock of 104 MHz.
        board.Poke(kRegCcsr, 16 | (4 << 7));
        SetClockConfig(board, 0x1 | 0x8);
        board.Poke(kLcd + 0x00, 0x80 | (enabled ? 1 : 0));
        board.Poke(kLcd + 0x04, (47u << 24) | (15u << 16) | (63u << 10) | 639u);
        board.Poke(kLcd + 0x08, (33u << 24) | (10u << 16) | (1u << 10) | 479u);
        board.Poke(kLcd + 0x0C, 0x04000000 | (0xFFu << 8) | divisor);
        board.Poke(kLcd + 0x10, 0x80000000);
    }
    uint32_t LcdClock() {
        uint32_t word = 0;
        GetFreq(&word);
        return CalcSystemFreq(word).lcd;
    }
};

TEST_F(LcdControllerTest, SummaryShowsTheControllersClocks) {
    pal::board::SimBoard& board = Start("PXA270");
    Program(board, 3, true);
    const uint32_t p = LcdClock() / 4;
    char expected[128];
    std::snprintf(expected, sizeof expected, "PixelClock: %.2f MHz, ", p * 0.000001);
    EXPECT_EQ(DisplaySummary().rfind(expected, 0), 0u) << DisplaySummary();
}

TEST_F(LcdControllerTest, RefitFindsTheLargestDivisorAboveTheMinimumAndSleepSavesTheChain) {
    pal::board::SimBoard& board = Start("PXA270");
    board.Poke(kLcd + 0x200, 0xA0001234);
    Program(board, 200, true);
    board.Poke(kLcd + 0x38, 0x80);  // a stale disable-done status is cleared first
    const uint64_t start = pal::ClockNs();
    LcdDisableForSleep();
    EXPECT_LT(pal::ClockNs() - start, 50000000u);  // ended on the controller's status
    EXPECT_EQ(board.Peek(kLcd + 0x38) & 0x80u, 0x80u);
    EXPECT_EQ(board.Peek(kLcd) & 1u, 0u);
    EXPECT_EQ(TheLcdState().savedFrameDescriptor, 0xA0001200u);

    TheLcdState().minimumRefresh = 60;
    board.Poke(kLcd + 0x200, 0);
    RefitLcdDivisor();
    const uint32_t d = board.Peek(kLcd + 0x0C) & 0xFF;
    ASSERT_EQ(LcdClock(), 104000000u);
    // The largest divisor that keeps 60 Hz: 768 pixel clocks a line, 525 lines.
    const uint32_t lcd = LcdClock();
    auto frame = [lcd](uint32_t i) { return (lcd / (i + 1) / 768 * 100) / 525; };
    ASSERT_LT(d, 200u);
    EXPECT_GE(frame(d), 6000u);
    EXPECT_LT(frame(d + 1), 6000u);
    EXPECT_EQ(board.Peek(kLcd) & 1u, 1u);
    EXPECT_EQ(board.Peek(kLcd + 0x200), 0xA0001200u);
    EXPECT_EQ(board.Peek(kLcd + 0x0C) & ~0xFFu, 0x0400FF00u);

    // Nothing qualifies: nothing is written.
    TheLcdState().minimumRefresh = 150000;
    board.Poke(kLcd + 0x0C, 0x04000000 | 5);
    RefitLcdDivisor();
    EXPECT_EQ(board.Peek(kLcd + 0x0C), 0x04000005u);
    TheLcdState().minimumRefresh = 10;
}

}  // namespace
}  // namespace tweak::test
