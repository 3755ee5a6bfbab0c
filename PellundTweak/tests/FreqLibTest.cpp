// The CPU frequency library: the frequencies of a word, the word read from the clock
// registers, and the order in which SetFreq writes them on the simulated processors.
#include "FreqLib.h"
#include "SimClocks.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

constexpr uint32_t M = 1000000;

class FreqLibTest : public TweakTest {};

TEST_F(FreqLibTest, FrequenciesOfPxa27xWords) {
    Start("PXA270");
    const uint32_t l16 = 16 | (4 << 5);
    struct Case {
        uint32_t word;
        SystemFreq expected;  // core, run, bus, memory, sdram, sram, lcd
    };
    const Case cases[] = {
        {l16 | kFreqTurbo | kFreqFastBus, {416 * M, 208 * M, 208 * M, 104 * M, 104 * M, 208 * M, 104 * M}},
        {l16 | kFreqTurbo | kFreqFastBus | kFreqHalfTurbo, {208 * M, 208 * M, 208 * M, 104 * M, 104 * M, 208 * M, 104 * M}},
        {l16 | kFreqFastBus, {208 * M, 208 * M, 208 * M, 104 * M, 104 * M, 208 * M, 104 * M}},
        // Without FastBUS the bus runs at half the run frequency; AltMem keeps memory at bus.
        {8 | (2 << 5), {104 * M, 104 * M, 52 * M, 52 * M, 52 * M, 52 * M, 52 * M}},
        {l16 | kFreqAltMem | kFreqSdramHalf, {208 * M, 208 * M, 104 * M, 104 * M, 52 * M, 104 * M, 104 * M}},
        // L above 20 halves memory twice and above 16 the LCD twice.
        {21 | kFreqFastBus, {273 * M, 273 * M, 273 * M, 68250000, 68250000, 273 * M, 68250000}},
    };
    for (const Case& c : cases) {
        const SystemFreq f = CalcSystemFreq(c.word);
        EXPECT_EQ(f.core, c.expected.core) << std::hex << c.word;
        EXPECT_EQ(f.run, c.expected.run) << std::hex << c.word;
        EXPECT_EQ(f.bus, c.expected.bus) << std::hex << c.word;
        EXPECT_EQ(f.memory, c.expected.memory) << std::hex << c.word;
        EXPECT_EQ(f.sdram, c.expected.sdram) << std::hex << c.word;
        EXPECT_EQ(f.sram, c.expected.sram) << std::hex << c.word;
        EXPECT_EQ(f.lcd, c.expected.lcd) << std::hex << c.word;
    }
    uint32_t core = 1, lcd = 1;
    EXPECT_TRUE(CalcSystemFreq(l16 | kFreqTurbo, &core, nullptr, nullptr, nullptr, nullptr, nullptr, &lcd));
    EXPECT_EQ(core, 416 * M);
    EXPECT_EQ(lcd, 104 * M);
}

TEST_F(FreqLibTest, FrequenciesOfPxa3xxWords) {
    Start("PXA320");
    // L 24, N 2, HSIO 208, SRAM 156, static memory 208 / 2, DDR 260.
    const uint32_t word = 24 | (2 << 5) | (2 << 16) | (1 << 18) | (5 << 20) | (2 << 23) | (3 << 26);
    const SystemFreq f = CalcSystemFreq(word);
    EXPECT_EQ(f.run, 312 * M);
    EXPECT_EQ(f.core, 624 * M);
    EXPECT_EQ(f.bus, 208 * M);
    EXPECT_EQ(f.lcd, 208 * M);
    EXPECT_EQ(f.sram, 156 * M);
    EXPECT_EQ(f.memory, 104 * M);
    EXPECT_EQ(f.sdram, 260 * M);
    // Static memory: selectors 0 and 2, an unknown selector and a divider of 0; DDR selectors.
    EXPECT_EQ(CalcSystemFreq((0 << 20) | (1 << 23)).memory, 78 * M);
    EXPECT_EQ(CalcSystemFreq((2 << 20) | (1 << 23)).memory, 104 * M);
    EXPECT_EQ(CalcSystemFreq((3 << 20) | (1 << 23)).memory, 0u);
    EXPECT_EQ(CalcSystemFreq(5 << 20).memory, 0u);
    EXPECT_EQ(CalcSystemFreq(0).sdram, 26 * M);
    EXPECT_EQ(CalcSystemFreq(1u << 26).sdram, 312 * M);
    EXPECT_EQ(CalcSystemFreq(2u << 26).sdram, 0u);
    EXPECT_EQ(CalcSystemFreq(7u << 26).sdram, 0u);
}

TEST_F(FreqLibTest, OtherProcessorsAreRefusedWithTheirMessages) {
    Start("Tegra2");
    bsp::test::DebugCapture debug;
    uint32_t word = 0x1234, core = 7;
    EXPECT_EQ(GetFreq(&word), &word);
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(SetFreq(0x210));
    EXPECT_FALSE(CalcSystemFreq(0x210, &core, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(core, 0u);
    const std::string text = debug.text();
    EXPECT_NE(text.find("GetFreq Error - not supported on this processor type\n\r"), std::string::npos);
    EXPECT_NE(text.find("SetFreq Error - not supported on this processor type\n\r"), std::string::npos);
    EXPECT_NE(text.find("CalcSystemFreq Error - not supported on this processor type\n\r"), std::string::npos);
}

TEST_F(FreqLibTest, Pxa27xWordFromTheRegistersAndTheOrderOfAChange) {
    pal::board::SimBoard& board = Start("PXA270");
    board.Poke(kRegCcsr, 16 | (4 << 7));
    board.Poke(kRegCccr, 0x2000000);
    board.Poke(kRegMdrefr, 0x20000 | 0x4000 | 0x20000000);
    SetClockConfig(board, 0x1 | 0x8 | 0x4);
    uint32_t word = 0;
    GetFreq(&word);
    EXPECT_EQ(word, 16u | (4 << 5) | kFreqTurbo | kFreqFastBus | kFreqHalfTurbo | kFreqAltMem | kFreqSdramHalf |
                        kFreqReported13 | kFreqReported14);

    // L 16 -> 20, 2N 6, Turbo only, AltMem and SDRAM/2 cleared.
    board.Log().Clear();
    ASSERT_TRUE(SetFreq(20 | (6 << 5) | kFreqTurbo));
    const uint32_t mdrefr = 0x20000 | 0x4000 | 0x20000000;
    EXPECT_EQ(Trace(board, 0x41300000, 0x48000008),
              (std::vector<std::string>{
                  "K WriteClockConfig 0x1",
                  "W 0x48000004 0x" + Hex(mdrefr),
                  "W 0x41300000 0x" + Hex(20 | (6 << 7)),
                  "K WriteClockConfig 0x3",
                  "W 0x48000004 0x" + Hex(mdrefr),
                  "W 0x48000004 0x" + Hex(mdrefr & ~0x20000u),
              }));

    // Nothing of L, 2N and AltMem changes (the status still reads L 16, 2N 4): no frequency change.
    board.Log().Clear();
    ASSERT_TRUE(SetFreq(16 | (4 << 5) | kFreqSdramHalf));
    EXPECT_EQ(Trace(board, 0x41300000, 0x48000008),
              (std::vector<std::string>{"K WriteClockConfig 0x0", "W 0x48000004 0x" + Hex(board.Peek(kRegMdrefr))}));
}

TEST_F(FreqLibTest, Pxa3xxChangesOfLAndOfNOnly) {
    pal::board::SimBoard& board = Start("PXA320");
    // L 24, N 2, HSIO 208: the selectors first, then L and N with a frequency change.
    ASSERT_TRUE(SetFreq(24 | (2 << 5) | (2 << 16)));
    EXPECT_EQ(Trace(board, kRegAccr, kRegAccr + 4),
              (std::vector<std::string>{"W 0x41340000 0x" + Hex(2 << 14), "W 0x41340000 0x" + Hex((2 << 14) | (2 << 8) | 24),
                                        "K WriteClockConfig 0x2"}));
    EXPECT_EQ(Trace(board, kRegMemClkCfg, kRegMemClkCfg + 4).size(), 1u) << "no MEMCLKCFG write";
    uint32_t word = 0;
    GetFreq(&word);
    EXPECT_EQ(word & (kFreqL | kFreq2N | kFreqHsio), 24u | (2 << 5) | (2 << 16));

    // N alone: a turbo change, then the static-memory divider into MEMCLKCFG.
    board.Log().Clear();
    ASSERT_TRUE(SetFreq(24 | (3 << 5) | (2 << 16) | (1 << 23)));
    EXPECT_EQ(Trace(board, kRegAccr, kRegAccr + 4),
              (std::vector<std::string>{"W 0x41340000 0x" + Hex((2 << 14) | (2 << 8) | 24),
                                        "W 0x41340000 0x" + Hex((2 << 14) | (3 << 8) | 24), "K WriteClockConfig 0x1"}));
    EXPECT_EQ(Written(board, kRegMemClkCfg, kRegMemClkCfg + 4), (std::vector<uint64_t>{0x10003}));
}

TEST_F(FreqLibTest, Pxa3xxChangeThatNeverCompletesEndsAfterItsBound) {
    pal::board::SimBoard& board = Start("PXA310");
    board.Find<pal::board::PxaClockUnit>()->HoldStatus(true);
    bsp::test::DebugCapture debug;
    const uint64_t before = pal::ClockNs();
    EXPECT_FALSE(SetFreq(24 | (2 << 5) | (1 << 16)));
    EXPECT_GE(pal::ClockNs() - before, uint64_t{kFreqChangeTimeoutMs} * 1000000ull);
    EXPECT_NE(debug.text().find("SetFreq Error - clock change did not complete"), std::string::npos);
    // The first wait gave up: L was never written.
    EXPECT_EQ(Written(board, kRegAccr, kRegAccr + 4), (std::vector<uint64_t>{1 << 14}));
}

}  // namespace
}  // namespace tweak::test
