// Display timing arithmetic: the clocks of a timing, typed pixel clocks, the PXA register words
// an Apply writes, the preset file round trip and the rotation cycle.
#include "DisplayTiming.h"
#include "VgaTiming.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tweak::test {
namespace {

constexpr uint32_t M = 1000000;

DisplayTiming Vga() { return VgaTiming(); }

DisplayClockContext Pxa(uint32_t lcdClock = 104 * M, bool fullRate = true) {
    DisplayClockContext ctx;
    ctx.lcdClock = lcdClock;
    ctx.fullRateDivisor = fullRate;
    return ctx;
}

TEST(DisplayTimingTest, ClocksOfTheVgaExample) {
    const DisplayClocks c = ComputeDisplayClocks(Vga(), Pxa());
    EXPECT_EQ(c.pixel, 26 * M);
    EXPECT_EQ(c.line, 33854u);
    EXPECT_EQ(c.frame, 6448u);
    EXPECT_EQ(MegahertzText(c.pixel), "26.00 MHz");
    EXPECT_EQ(DisplayInfoText(c, Vga(), false, 16).rfind("Line Clock: 33.85 KHz\r\nFrame Clock: 64.48 Hz\r\nAverage BW: ", 0), 0u);

    // The divisor-mode bit clear halves the pixel clock.
    EXPECT_EQ(ComputeDisplayClocks(Vga(), Pxa(104 * M, false)).pixel, 13 * M);

    // A typed clock (divisor -1) is taken as it stands.
    DisplayTiming typed = Vga();
    typed.divisor = -1;
    typed.pixelClock = 25 * M;
    EXPECT_EQ(ComputeDisplayClocks(typed, Pxa()).pixel, 25 * M);

    // A timing of zeros on Tegra (offset 0) has no line length and gives no division by zero.
    DisplayClockContext tegra;
    tegra.tegra = true;
    tegra.tegraSource = 0;
    DisplayTiming zero;
    zero.active = 1;
    EXPECT_EQ(ComputeDisplayClocks(zero, tegra).line, 0u);
}

TEST(DisplayTimingTest, TypedPixelClocksAreClampedAndDivisorsFitTheirField) {
    const struct {
        const char* text;
        uint32_t hz;
    } cases[] = {{"600", 500 * M}, {"0", 100000},        {"-3", 100000},       {"0.028", 100000}, {"1e-300", 100000},
                 {"nan", 100000}, {"26.00 MHz", 26 * M}, {"MHz", 13 * M}, {"", 13 * M}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseTypedPixelClock(c.text), c.hz) << c.text;

    EXPECT_EQ(PxaDivisorFor(104 * M, 26 * M), 3u);
    EXPECT_EQ(PxaDivisorFor(104 * M, 500 * M), 0u);  // clock above the LCD clock: not -1
    EXPECT_EQ(PxaDivisorFor(104 * M, 100000), 255u);  // 1039 would spill into the AC-bias field
    EXPECT_EQ(PxaDivisorFor(104 * M, 0), 255u);
    EXPECT_EQ(TegraPixelClock(400 * M, 3328), 0u);
    EXPECT_EQ(TegraPixelClock(400 * M, 2), 200 * M);
    EXPECT_EQ(TegraDivisorFor(400 * M, 200 * M), 2);
    EXPECT_EQ(TegraDivisorFor(0, 100000), 0);
}

TEST(DisplayTimingTest, PxaRegistersRoundTripAndApplyWords) {
    PxaLcdRegisters present;
    present.lccr0 = 0x00000001 | 0x80;  // enabled, active
    present.lccr3 = 0x04000000 | 0x00F00000 | 0x0000FF00 | 3 | 0x10000;  // 16 bpp, all polarities
    present.lccr4 = kLcdDivisorFullRate;
    DisplayTiming t = Vga();
    t.divisor = -1;
    t.pixelClock = 26 * M;
    const PxaLcdRegisters sameSize = PxaRegistersForTiming(t, present, 104 * M, false);
    EXPECT_EQ(t.divisor, 3);
    EXPECT_EQ(sameSize.lccr0, 0x81u);
    EXPECT_EQ(sameSize.lccr1, (63u << 10) | 639u | (15u << 16) | (47u << 24));
    EXPECT_EQ(sameSize.lccr2, (1u << 10) | 479u | (10u << 16) | (33u << 24));
    // Bits 16-19 and the colour-depth code survive; polarities cleared as the timing says.
    EXPECT_EQ(sameSize.lccr3, 0x04010000u | (255u << 8) | 3u);
    EXPECT_EQ(sameSize.lccr4, present.lccr4);

    const DisplayTiming back = PxaTimingFromRegisters(sameSize);
    EXPECT_EQ(back.width, 639u);
    EXPECT_EQ(back.hsw, 63u);
    EXPECT_EQ(back.bfw, 33u);
    EXPECT_EQ(back.bpp, 16u);
    EXPECT_EQ(back.ldds, 16u);
    EXPECT_EQ(back.divisor, 3);

    // A size change keeps the controller disabled until the descriptor chain is in place.
    EXPECT_EQ(PxaRegistersForTiming(t, present, 104 * M, true).lccr0 & 1u, 0u);

    // Data lines of a passive dual monochrome panel with eight lines each.
    PxaLcdRegisters passive;
    passive.lccr0 = 0x2 | 0x4 | 0x200;
    EXPECT_EQ(PxaTimingFromRegisters(passive).ldds, 16u);
    // A full-screen overlay carries the colour depth of a 1-bpp base plane.
    PxaLcdRegisters overlay = sameSize;
    overlay.lccr3 &= ~0x27000000u;
    overlay.overlay1 = 0x80400000u | (479u << 10) | 639u;
    EXPECT_EQ(PxaTimingFromRegisters(overlay).bpp, 16u);
}

class PresetFileTest : public ::testing::Test {
protected:
    void SetUp() override { file = std::tmpfile(); }
    void TearDown() override { std::fclose(file); }
    void Write(const std::string& text) {
        std::fputs(text.c_str(), file);
        std::rewind(file);
    }
    std::FILE* file = nullptr;
};

TEST_F(PresetFileTest, RoundTripRestoresEveryNamedFieldButBppAndDivisor) {
    DisplayTiming t = Vga();
    t.hsp = 1;
    t.oep = 1;
    const std::string text = PresetFileText(t, 1, 26 * M);
    EXPECT_EQ(text.substr(0, text.find('\n')), kPresetHeader);
    EXPECT_NE(text.find("\"CxScreen\"=dword:00000280\n"), std::string::npos);
    EXPECT_NE(text.find("\"hsw\"=dword:00000040\n"), std::string::npos);
    EXPECT_NE(text.find("\"bfw\"=dword:00000021\n"), std::string::npos);
    EXPECT_NE(text.find("\"pclk\"=dword:018CBA80\n"), std::string::npos);
    Write(text);

    DisplayTiming read;
    read.bpp = 8;
    ReadPresetStream(file, read, Pxa(52 * M));
    DisplayTiming expected = t;
    expected.bpp = 8;       // ignored
    expected.divisor = 1;   // 52 MHz / 26 MHz - 1, computed anew
    EXPECT_EQ(std::memcmp(&read, &expected, sizeof read), 0);

    // Tegra takes the clock as it stands.
    DisplayClockContext tegra;
    tegra.tegra = true;
    std::rewind(file);
    ReadPresetStream(file, read, tegra);
    EXPECT_EQ(read.divisor, -1);
    EXPECT_EQ(read.pixelClock, 26 * M);
    EXPECT_EQ(read.width, 640u);
}

TEST_F(PresetFileTest, ClockIsClampedAndOverlongNamesAreCut) {
    Write("; comment\n"
          "\"pclk\"=dword:00001000\n"
          "\"an-overlong-name-of-more-than-31-characters\"=dword:00000001\n"
          "\"HSW\"=dword:00000010\n"
          "garbage \"Type\"=dword:1\n");
    DisplayTiming t;
    ReadPresetStream(file, t, Pxa(1 * M));
    EXPECT_EQ(t.divisor, 1 * M / 25400 - 1);  // 0x1000 Hz clamped to 25,400 Hz first
    EXPECT_EQ(t.hsw, 15u);                    // names compare without regard to case
    EXPECT_EQ(t.active, 0u);
    EXPECT_FALSE(ReadPresetFile("/nonexistent/DisplayPresets/x.reg", t, Pxa()));
}

// A line is taken whole or not at all: the rest of a line longer than the reader's buffer is
// no line of its own, and a value of more than 32 bits is not cut to its low digits.
TEST_F(PresetFileTest, LinesThatCannotBeTakenWholeAreIgnored) {
    Write("\"Comment\"=\"" + std::string(120, '.') + "\"\n"                   // long, harmless
          "\"" + std::string(98, 'x') + "\"hsw\"=dword:00000030\"=dword:1\n"  // the tail looks like a value
          "\"vsw\"=dword:100000010\n"
          "\"blw\"=dword:0000002A\n");
    DisplayTiming t = Vga();
    ReadPresetStream(file, t, Pxa());
    EXPECT_EQ(t.hsw, Vga().hsw);
    EXPECT_EQ(t.vsw, Vga().vsw);
    EXPECT_EQ(t.blw, 0x29u);  // the lines behind them are read
}

TEST_F(PresetFileTest, VerticalCountsThatWrapTheFrameLengthGiveNoFrameClock) {
    // Height 0xFFFFFFFE with the other vertical counts 0: the frame length wraps to 0.
    Write("\"CyScreen\"=dword:FFFFFFFF\n\"vsw\"=dword:00000001\n\"bfw\"=dword:0\n\"efw\"=dword:0\n");
    DisplayTiming t = Vga();
    ReadPresetStream(file, t, Pxa());
    const DisplayClocks c = ComputeDisplayClocks(t, Pxa());
    EXPECT_EQ(c.pixel, 26 * M);
    EXPECT_EQ(c.line, 33854u);
    EXPECT_EQ(c.frame, 0u);
}

TEST(DisplayTimingTest, RotationCycleAndAngles) {
    uint32_t r = 0;
    const uint32_t expected[] = {1, 2, 4, 0};
    for (uint32_t e : expected)
        EXPECT_EQ(r = NextRotation(r), e);
    EXPECT_EQ(NextRotation(3), 0u);
    EXPECT_EQ(RotationAngle(4), 270u);
    EXPECT_EQ(RotationAngle(1), 90u);

    const auto values = DisplayRegistryValues(Vga(), 1, 26 * M);
    ASSERT_EQ(values.size(), 19u);
    EXPECT_STREQ(values[0].name, "pclk");
    EXPECT_STREQ(values[18].name, "acb");
    EXPECT_EQ(values[18].value, 256u);
}

}  // namespace
}  // namespace tweak::test
