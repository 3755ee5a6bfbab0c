// The GPIO library on the simulated GPIO controllers of the three register models: the
// registers it writes, the levels the pins take, and the pad, pin-group and connector tables
// with the rows a board description adds.
#include "GpioLib.h"
#include "MapLib.h"
#include "SimBoardFixture.h"
#include "SimGpio.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bsp::test {
namespace {

constexpr uint64_t kPxaGpio = 0x40E00000;
constexpr uint64_t kTegraGpio = 0x6000D000;
constexpr uint64_t kTegra2PinMux = 0x70000000;
constexpr uint64_t kTegra3PinMux = 0x70003000;

// Pad and pin-register rows for the GPIOs the tests use, as a module's description gives them.
constexpr const char* kPadRows =
    "[PXA320.PadIndex]\n56=40\n130=120\n"
    "[PXA300.PadOffset]\n30=0x200\n46=0x300\n"
    "[Tegra3.PinRegister]\n5=10\n40=11\n";

class GpioLibTest : public SimBoardTest {
protected:
    pal::board::SimBoard& OpenGpio(const std::string& processor, const std::string& more = "") {
        return Open(processor, more + kPadRows);
    }
    static pal::board::SimGpio& Pins(pal::board::SimBoard& board) { return *board.Find<pal::board::SimGpio>(); }
};

TEST_F(GpioLibTest, NumbersFromTheProcessorsCountOnAreRefused) {
    const struct {
        const char* processor;
        uint32_t count;
    } cases[] = {{"PXA270", 121}, {"PXA320", 146}, {"PXA300", 135}, {"PXA310", 139}, {"Tegra2", 222}, {"Tegra3", 244}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        pal::board::SimBoard& board = OpenGpio(c.processor);
        board.Log().Clear();
        EXPECT_EQ(SetGPIODir(c.count, 1), 0);
        EXPECT_EQ(SetGPIOLevel(c.count, 1), 0);
        EXPECT_EQ(GetGPIOEdgeDetect(c.count), -1);
        EXPECT_EQ(GetDefaultGPIOFn(c.count), -1);
        EXPECT_EQ(SetGPIOAltFn(c.count, 0, 1), 0);
        EXPECT_TRUE(board.Log().Writes(0, UINT64_MAX).empty());
        // The last one is a GPIO like any other.
        EXPECT_EQ(SetGPIOAltFn(c.count - 1, -1, 1), 1);
        EXPECT_EQ(GetGPIODir(c.count - 1), 1);
        EXPECT_EQ(SetGPIOLevel(c.count - 1, 1), 1);
        EXPECT_EQ(GetGPIOLevel(c.count - 1), 1);
        EXPECT_EQ(SetGPIOLevel(c.count - 1, 0), 1);
        EXPECT_EQ(GetGPIOLevel(c.count - 1), 0);
    }
}

TEST_F(GpioLibTest, Pxa27xDrivesThePinsThroughItsBankRegisters) {
    pal::board::SimBoard& board = OpenGpio("PXA270");
    // GPIO 100 lies in bank 3, whose registers are 0x100 on.
    EXPECT_EQ(SetGPIODir(100, 1), 1);
    EXPECT_EQ(board.Peek(kPxaGpio + 0x10C), 1u << 4);
    EXPECT_EQ(SetGPIOLevel(100, 1), 1);
    EXPECT_EQ(Written(board, kPxaGpio + 0x118, kPxaGpio + 0x11C), (std::vector<uint64_t>{1u << 4}));
    EXPECT_EQ(Pins(board).Level(100), 1);
    EXPECT_EQ(SetGPIOLevel(100, 2), 1);  // only bit 0 counts
    EXPECT_EQ(Written(board, kPxaGpio + 0x124, kPxaGpio + 0x128), (std::vector<uint64_t>{1u << 4}));
    EXPECT_EQ(Pins(board).Level(100), 0);
    // Pulled up until it became an output with its latch low.
    std::vector<uint64_t> levels;
    for (const pal::board::LogEntry& e : board.Log().Pins(100)) levels.push_back(e.value);
    EXPECT_EQ(levels, (std::vector<uint64_t>{0, 1, 0}));

    // An input reads what the outside holds; an enabled edge is caught and cleared by a write.
    EXPECT_EQ(SetGPIOEdgeDetect(33, 2), 1);
    EXPECT_EQ(GetGPIOEdgeDetect(33), 2);
    EXPECT_EQ(GetGPIOLevel(33), 1);  // pulled up
    Pins(board).SetInput(33, 0);
    EXPECT_EQ(GetGPIOLevel(33), 0);
    EXPECT_EQ(GetGPIOEdgeStatus(33), 1);
    EXPECT_EQ(ClearGPIOEdgeStatus(33), 1);
    EXPECT_EQ(GetGPIOEdgeStatus(33), 0);
    EXPECT_EQ(SetGPIOEdgeDetect(33, 3), 1);
    EXPECT_EQ(GetGPIOEdgeDetect(33), 3);

    // Alternate functions: two bits per GPIO, and the direction with them.
    EXPECT_EQ(SetGPIOAltFn(21, 2, 0), 1);
    EXPECT_EQ((board.Peek(kPxaGpio + 0x58) >> 10) & 3, 2u);
    EXPECT_EQ(GetGPIOAltFn(21), 2);
    EXPECT_EQ(SetGPIOAltFn(21, -1, 1), 1);  // the default: function 0, an output
    EXPECT_EQ(GetGPIOAltFn(21), 0);
    EXPECT_EQ(GetGPIODir(21), 1);
    EXPECT_EQ(GetGPIOPadConfig(21), 0u);  // no pads on PXA27x
}

TEST_F(GpioLibTest, Pxa320SecondPadsShareTheGpiosBits) {
    pal::board::SimBoard& board = OpenGpio("PXA320");
    EXPECT_EQ(SetGPIODir(130, 1), 1);
    EXPECT_EQ(Written(board, kPxaGpio + 0x400, kPxaGpio + 0x404), (std::vector<uint64_t>{1u << 2}));
    EXPECT_EQ(SetGPIOLevel(130, 1), 1);
    EXPECT_EQ(Written(board, kPxaGpio + 0x18, kPxaGpio + 0x1C), (std::vector<uint64_t>{1u << 2}));
    EXPECT_EQ(Pins(board).Level(2), 1);
    EXPECT_EQ(GetGPIOLevel(2), 1);
    // ... while its pad register is the entry of 130.
    EXPECT_EQ(SetGPIOPadConfig(130, 0xC841), 1);
    EXPECT_EQ(board.Peek(0x40E10124 + 4 * 120), 0xC841u);
    EXPECT_EQ(GetGPIOPadConfig(130), 0xC841u);
    EXPECT_EQ(GetGPIOAltFn(130), 1);
    // The rows the library carries: GPIO 5 at word 90.
    EXPECT_EQ(SetGPIOPadConfig(5, 0x1234), 1);
    EXPECT_EQ(board.Peek(0x40E10124 + 4 * 90), 0x1234u);
    // Edges through the set and clear registers.
    EXPECT_EQ(SetGPIOEdgeDetect(70, 1), 1);
    EXPECT_EQ(Written(board, kPxaGpio + 0x448, kPxaGpio + 0x44C), (std::vector<uint64_t>{1u << 6}));
    EXPECT_EQ(Written(board, kPxaGpio + 0x4A8, kPxaGpio + 0x4AC), (std::vector<uint64_t>{1u << 6}));
    EXPECT_EQ(GetGPIOEdgeDetect(70), 1);
}

TEST_F(GpioLibTest, Pxa310PadsOfGpio30To98LieThreeRegistersOn) {
    for (const auto& [processor, offset] : {std::pair{"PXA300", 0x200u}, std::pair{"PXA310", 0x20Cu}}) {
        SCOPED_TRACE(processor);
        pal::board::SimBoard& board = OpenGpio(processor);
        board.Poke(0x40E10000 + offset, 0);
        EXPECT_EQ(SetGPIOPadConfig(30, 0xA5), 1);
        EXPECT_EQ(board.Peek(0x40E10000 + offset), 0xA5u);
        // The carried rows: GPIO 3 at 0x27C, GPIO 27 at 0x400.
        EXPECT_EQ(SetGPIOPadConfig(3, 0x11), 1);
        EXPECT_EQ(board.Peek(0x40E1027C), 0x11u);
        EXPECT_EQ(SetGPIOPadConfig(27, 0x22), 1);
        EXPECT_EQ(board.Peek(0x40E10400), 0x22u);
        // A GPIO without a pad row reads 0 and writes nothing.
        board.Log().Clear();
        EXPECT_EQ(GetGPIOPadConfig(31), 0u);
        EXPECT_EQ(SetGPIOPadConfig(31, 0x33), 1);
        EXPECT_TRUE(board.Log().Writes(0x40E10000, 0x40E12000).empty());
    }
}

TEST_F(GpioLibTest, ACallersOwnMappingUsesPadIndexNAndTheProcessorsCount) {
    pal::board::SimBoard& board = OpenGpio("PXA310");
    void* block = MapRegister(kPxaGpio);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(InitGPIOLibEx(block), 1);
    EXPECT_EQ(SetGPIOPadConfig(30, 0x5A), 1);
    EXPECT_EQ(board.Peek(kPxaGpio + 0x4B0 + 4 * 30), 0x5Au);
    // The count is the processor's, though InitGPIOLib never ran.
    EXPECT_EQ(SetGPIODir(138, 1), 1);
    EXPECT_EQ(SetGPIODir(139, 1), 0);
    // Forgetting the library leaves the caller's mapping alone.
    DeInitGPIOLib();
    board.Poke(kPxaGpio + 0x4B0, 0x77);
    EXPECT_EQ(static_cast<volatile uint32_t*>(block)[0x4B0 / 4], 0x77u);
    UnmapRegister(block);
    EXPECT_EQ(InitGPIOLibEx(nullptr), 0);
}

TEST_F(GpioLibTest, AlternateFunctionsSetTheDirectionOnlyForTheGpioFunction) {
    {
        // PXA320 GPIO 56 has no GPIO function: the pad changes, the direction does not.
        pal::board::SimBoard& board = OpenGpio("PXA320");
        EXPECT_EQ(SetGPIOAltFn(56, 0, 1), 1);
        EXPECT_EQ(board.Peek(0x40E10124 + 4 * 40) & 7, 0u);
        EXPECT_TRUE(board.Log().Writes(kPxaGpio + 0x400, kPxaGpio + 0x440).empty());
        EXPECT_EQ(GetGPIODir(56), 0);
        // GPIO 59 with its default function prints the warning and changes nothing.
        board.Log().Clear();
        DebugCapture debug;
        EXPECT_EQ(SetGPIOAltFn(59, -1, 1), 0);
        EXPECT_EQ(debug.text(), "WARNING: GPIOLib gpio 59 does not have an GPIOFunction on AltFn-1");
        EXPECT_TRUE(board.Log().Writes(0, UINT64_MAX).empty());
    }
    {
        // PXA300 GPIO 46: function 1 is its GPIO function.
        pal::board::SimBoard& board = OpenGpio("PXA300");
        EXPECT_EQ(GetDefaultGPIOFn(46), 1);
        EXPECT_EQ(SetGPIOAltFn(46, 1, 1), 1);
        EXPECT_EQ(board.Peek(0x40E10300) & 7, 1u);
        EXPECT_EQ(Written(board, kPxaGpio + 0x404, kPxaGpio + 0x408), (std::vector<uint64_t>{1u << 14}));
        EXPECT_EQ(GetGPIODir(46), 1);
        EXPECT_EQ(GetGPIOAltFn(46), 1);
        EXPECT_EQ(SetGPIOAltFn(46, 0, 0), 1);  // function 0 is not: still an output
        EXPECT_EQ(GetGPIODir(46), 1);
    }
}

TEST_F(GpioLibTest, TegraWritesThroughTheMaskedRegisters) {
    {
        pal::board::SimBoard& board = OpenGpio("Tegra2");
        // GPIO 42: bank 1 (0x80), port 1, bit 2; masked copies 0x800 on.
        EXPECT_EQ(SetGPIOAltFn(42, 255, 1), 1);
        EXPECT_EQ(SetGPIOLevel(42, 1), 1);
        EXPECT_EQ(Written(board, kTegraGpio + 0x8A4, kTegraGpio + 0x8A8), (std::vector<uint64_t>{0x404}));
        EXPECT_EQ(Pins(board).Level(42), 1);
        EXPECT_EQ(GetGPIOLevel(42), 1);
        EXPECT_EQ(GetGPIOAltFn(42), -1);
        EXPECT_EQ(SetGPIOLevel(42, 0), 1);
        EXPECT_EQ(Pins(board).Level(42), 0);
        EXPECT_EQ(SetGPIODir(42, 0), 1);
        EXPECT_EQ(Written(board, kTegraGpio + 0x894, kTegraGpio + 0x898), (std::vector<uint64_t>{0x404, 0x400}));
        EXPECT_EQ(Pins(board).Level(42), 1);  // released: pulled up
    }
    {
        pal::board::SimBoard& board = OpenGpio("Tegra3");
        // GPIO 40: bank 1 (0x100), port 1, bit 0; masked copies 0x80 on.
        EXPECT_EQ(SetGPIOAltFn(40, 255, 1), 1);
        EXPECT_EQ(SetGPIOLevel(40, 1), 1);
        EXPECT_EQ(Written(board, kTegraGpio + 0x1A4, kTegraGpio + 0x1A8), (std::vector<uint64_t>{0x101}));
        EXPECT_EQ(Pins(board).Level(40), 1);
        // The special function switches GPIO mode off and enables the pin's input.
        EXPECT_EQ(SetGPIOAltFn(40, 2, 0), 1);
        EXPECT_EQ(GetGPIOAltFn(40), 2);
        EXPECT_EQ(board.Peek(kTegra3PinMux + 4 * 11) & 0x33, 0x22u);
    }
}

TEST_F(GpioLibTest, Tegra3OutputsClearOpenDrain) {
    pal::board::SimBoard& board = OpenGpio("Tegra3");
    EXPECT_EQ(SetTegraOpenDrain(5, 1), 1);
    EXPECT_EQ(ReadTegraPinReg(5), 0x40u);
    EXPECT_EQ(SetGPIODir(5, 0), 1);
    EXPECT_EQ(ReadTegraPinReg(5), 0x40u);
    EXPECT_EQ(SetGPIODir(5, 1), 1);
    EXPECT_EQ(ReadTegraPinReg(5), 0u);
    EXPECT_EQ(board.Peek(kTegra3PinMux + 4 * 10), 0u);
    EXPECT_EQ(SetTegraOpenDrain(5, 1), 1);
    EXPECT_EQ(SetTegraOpenDrain(5, 2), 1);  // anything but 1 clears it
    EXPECT_EQ(ReadTegraPinReg(5), 0u);
    // Pin fields of the Tegra 3 pin register.
    EXPECT_EQ(WriteTegraPinReg(5, 0), 1);
    EXPECT_EQ(SetTegraPinMux(5, 3), 1);
    EXPECT_EQ(SetTegraPull(5, 6), 1);  // two low bits
    EXPECT_EQ(SetTegraTristate(5, 1), 1);
    EXPECT_EQ(ReadTegraPinReg(5), 0x3u | (2u << 2) | 0x10u);
    EXPECT_EQ(GetTegraPull(5), 2);
    EXPECT_EQ(GetTegraTristate(5), 1);
}

TEST_F(GpioLibTest, Tegra2EdgeDetectBits) {
    pal::board::SimBoard& board = OpenGpio("Tegra2");
    // GPIO 10: interrupt level register of bank 0, port 1; bit 2.
    const uint64_t level = kTegraGpio + 0x64;
    const struct {
        uint32_t flags;
        uint32_t bits;  // edge (10), both (18), polarity (2)
        int32_t detect;
    } cases[] = {
        {3, (1u << 10) | (1u << 18), 3},
        {1, (1u << 10) | (1u << 2), 1},
        {2, 1u << 10, 2},
        {0, 1u << 10, 2},
        {5, 1u << 2, 5},
        {6, 0, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        board.Poke(level, 0x00FF00FFu & ~0x00040004u);  // the port's other GPIOs keep theirs
        EXPECT_EQ(SetGPIOEdgeDetect(10, c.flags), 1);
        EXPECT_EQ(board.Peek(level) & 0x00040404u, c.bits);
        EXPECT_EQ(board.Peek(level) & ~0x00040404u, 0x00FB00FBu);
        EXPECT_EQ(GetGPIOEdgeDetect(10), c.detect);
    }
    EXPECT_EQ(GetGPIOEdgeStatus(10), 0);
}

TEST_F(GpioLibTest, Tegra3HasNoEdgeDetection) {
    pal::board::SimBoard& board = OpenGpio("Tegra3");
    DebugCapture debug;
    EXPECT_EQ(GetGPIOEdgeDetect(10), -1);
    EXPECT_EQ(debug.text(), "ERROR: GPIOLib: GetGPIOEdgeDetect This processor is not supported (procID: 412fc09)\n\r");
    EXPECT_EQ(SetGPIOEdgeDetect(10, 1), 0);
    EXPECT_TRUE(board.Log().Writes(kTegraGpio, kTegraGpio + 0x1000).empty());
}

TEST_F(GpioLibTest, Tegra2PinGroupFields) {
    pal::board::SimBoard& board =
        OpenGpio("Tegra2", "[Tegra2.Group]\nSDIO1=5:0,3:4,2:7\n[Tegra2.PinGroup]\n60=SDIO1\n");
    // GPIO 0 in "DTE": mux register 1 bits 30-31, pull register 0 bits 26-27, tristate
    // register 0 bit 15.
    char name[6] = "xxxxx";
    EXPECT_EQ(GetTegraPinGroupName(0, name), 1);
    EXPECT_STREQ(name, "DTE");
    EXPECT_EQ(GetTegraPinGroupName(0, nullptr), 0);
    EXPECT_EQ(SetTegraPinMux(0, 3), 1);
    EXPECT_EQ(board.Peek(kTegra2PinMux + 0x84), 3u << 30);
    EXPECT_EQ(GetTegraPinMux(0), 3);
    // A 4 does not fit the field: refused, the pull field above it untouched.
    EXPECT_EQ(SetTegraPinMux(0, 4), 0);
    EXPECT_EQ(board.Peek(kTegra2PinMux + 0x84), 3u << 30);
    EXPECT_EQ(SetTegraPull(0, 2), 1);
    EXPECT_EQ(board.Peek(kTegra2PinMux + 0xA0), 2u << 26);
    board.Log().Clear();
    EXPECT_EQ(SetTegraTristate(0, 0), 1);  // already off: not written
    EXPECT_TRUE(board.Log().Writes(kTegra2PinMux + 0x14, kTegra2PinMux + 0x18).empty());
    EXPECT_EQ(SetTegraTristate(0, 1), 1);
    EXPECT_EQ(board.Peek(kTegra2PinMux + 0x14), 1u << 15);
    // A group from the description.
    EXPECT_EQ(GetTegraPinGroupName(60, name), 1);
    EXPECT_STREQ(name, "SDIO1");
    EXPECT_EQ(SetTegraPinMux(60, 2), 1);
    EXPECT_EQ(board.Peek(kTegra2PinMux + 0x80 + 4 * 5), 2u);
    // A GPIO without a group reads 0 and writes nothing.
    board.Log().Clear();
    EXPECT_EQ(GetTegraPinGroupName(61, name), 1);
    EXPECT_STREQ(name, "--");
    EXPECT_EQ(SetTegraPinMux(61, 1), 1);
    EXPECT_EQ(GetTegraPinMux(61), 0);
    EXPECT_TRUE(board.Log().Writes(kTegra2PinMux, kTegra2PinMux + 0x2000).empty());
}

TEST_F(GpioLibTest, ConnectorPinsTranslateByProcessor) {
    const struct {
        const char* processor;
        uint16_t pin43, pin25, pin196;
    } cases[] = {
        {"PXA270", 0xFF00, 0xFF64, 0xFF75}, {"PXA320", 0xFF1C, 0x7163, 0xFF20}, {"PXA300", 0xFF0D, 0x7365, 0xFF15},
        {"PXA310", 0xFF0D, 0x7365, 0xFF15}, {"Tegra2", 0xFF17, 0xFFC9, 0xFF14}, {"Tegra3", 0xFF17, 0xFF73, 0xFF14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.processor);
        OpenGpio(c.processor);
        uint16_t entry = 0;
        ASSERT_EQ(GetGPIOFromPin(43, 0, &entry), 1);
        EXPECT_EQ(entry, c.pin43);
        ASSERT_EQ(GetGPIOFromPin(25, 0, &entry), 1);
        EXPECT_EQ(entry, c.pin25);
        ASSERT_EQ(GetGPIOFromPin(196, 0, &entry), 1);
        EXPECT_EQ(entry, c.pin196);
        ASSERT_EQ(GetGPIOFromPin(1, 0, &entry), 1);
        EXPECT_EQ(entry, 0xFFFF);
        EXPECT_EQ(GetGPIOFromPin(0, 0, &entry), 0);
        EXPECT_EQ(GetGPIOFromPin(43, 0, nullptr), 0);
        EXPECT_EQ(GetGPIOFromPin(201, 0, &entry), 0);  // no module type 1
    }
}

TEST_F(GpioLibTest, The320PinModuleAndTheX2Connector) {
    {
        OpenGpio("Tegra3", "ModuleType=0x00010000\n");
        uint16_t entry = 0;
        ASSERT_EQ(GetGPIOFromPin(201, 0, &entry), 1);
        EXPECT_EQ(entry, 0xFFFF);
        ASSERT_EQ(GetGPIOFromPin(211, 0, &entry), 1);
        EXPECT_EQ(entry, 0xFF14);
        ASSERT_EQ(GetGPIOFromPin(2, 0, &entry), 1);
        EXPECT_EQ(entry, 0xFFA6);
        EXPECT_EQ(GetGPIOFromPin(321, 0, &entry), 0);
        DebugCapture debug;
        EXPECT_EQ(GetGPIOFromPin(1, 1, &entry), 0);
        EXPECT_EQ(debug.text(), "ERROR: GPIOLib: GetGPIOFromPin, Tegra has no GPIOs on X2\n\r");
    }
    {
        OpenGpio("PXA270", "ModuleType=0x00010000\n[X2Connector]\n5=50,-,-,7+8\n");
        uint16_t entry = 0;
        EXPECT_EQ(GetGPIOFromPin(201, 0, &entry), 0);  // the flag is Tegra 3's
        ASSERT_EQ(GetGPIOFromPin(4, 1, &entry), 1);
        EXPECT_EQ(entry, 0xFF16);
        ASSERT_EQ(GetGPIOFromPin(5, 1, &entry), 1);
        EXPECT_EQ(entry, 0xFF32);
        EXPECT_EQ(GetGPIOFromPin(19, 1, &entry), 0);
    }
    {
        OpenGpio("PXA310", "[X2Connector]\n5=50,-,-,7+8\n");
        uint16_t entry = 0;
        ASSERT_EQ(GetGPIOFromPin(5, 1, &entry), 1);
        EXPECT_EQ(entry, 0x0807);
    }
}

TEST_F(GpioLibTest, PinFunctionsGoThroughTheConnector) {
    pal::board::SimBoard& board = OpenGpio("PXA270", "[MainConnector]\n81=30,-,-,-,-,-\n");
    EXPECT_EQ(SetPinDir(81, 1), 1);
    EXPECT_EQ(GetPinDir(81), 1);
    EXPECT_EQ(SetPinLevel(81, 1), 1);
    EXPECT_EQ(GetPinLevel(81), 1);
    EXPECT_EQ(SetPinLevel(81, 0), 1);
    EXPECT_EQ(board.Log().Pins(30).size(), 3u);  // low as an output, high, low
    EXPECT_EQ(SetPinAltFn(81, 1, 1), 1);
    EXPECT_EQ(GetPinAltFn(81), 1);
    // A pin without a GPIO reaches the functions as GPIO 255, which is refused.
    EXPECT_EQ(GetPinDir(1), 0);
    EXPECT_EQ(SetPinDir(1, 1), 0);
    EXPECT_EQ(SetPinLevel(1, 1), 1);
    EXPECT_EQ(SetPinLevel(0, 1), 0);
}

TEST_F(GpioLibTest, BoardRowsThatContradictTheLibrariesAreReportedAndLeftOut) {
    DebugCapture debug;
    OpenGpio("PXA270", "[MainConnector]\n43=5,-,-,-,-,-\n44=1,2\n[PXA320.PadIndex]\n5=91\n");
    uint16_t entry = 0;
    ASSERT_EQ(GetGPIOFromPin(43, 0, &entry), 1);
    EXPECT_EQ(entry, 0xFF00);
    ASSERT_EQ(GetGPIOFromPin(44, 0, &entry), 1);
    EXPECT_EQ(entry, 0xFFFF);
    EXPECT_NE(debug.text().find("[MainConnector] 43: contradicts the library's own row"), std::string::npos);
    EXPECT_NE(debug.text().find("[MainConnector] 44: needs six entries"), std::string::npos);
    EXPECT_NE(debug.text().find("[PXA320.PadIndex] 5: contradicts"), std::string::npos);
}

TEST_F(GpioLibTest, OtherProcessorsAreReported) {
    pal::board::SimBoard& board = OpenGpio("PXA270");
    board.Cpu().SetMainId(0x410FC090);
    DebugCapture debug;
    EXPECT_EQ(InitGPIOLib(), 0);
    EXPECT_EQ(debug.text(), "ERROR: GPIOLib: This processor is not supported (procID: 410fc09)\n\r");
    EXPECT_EQ(SetGPIOLevel(0, 1), 0);
    EXPECT_EQ(GetDefaultGPIOFn(0), -1);
    void* block = MapRegister(kPxaGpio);
    EXPECT_EQ(InitGPIOLibEx(block), 0);
    EXPECT_EQ(InitGPIOLibTegraEx(block, block), 0);
    EXPECT_NE(debug.text().find("ERROR: InitGPIOLibTegraEx() Is only supported on Tegra!\n\r"), std::string::npos);
    UnmapRegister(block);
    uint16_t entry = 0;
    EXPECT_EQ(GetGPIOFromPin(43, 0, &entry), 0);
    EXPECT_NE(debug.text().find("ERROR: GPIOLib: GetGPIOFromPin, this processor is not supported (procID: 410fc09)"),
              std::string::npos);
    EXPECT_TRUE(board.Log().Writes(0, UINT64_MAX).empty());
}

TEST_F(GpioLibTest, DefaultGpioFunctions) {
    const struct {
        const char* processor;
        uint32_t gpio;
        int32_t function;
    } cases[] = {
        {"PXA320", 56, -1}, {"PXA320", 62, -1}, {"PXA320", 63, 0},  {"PXA300", 46, 1},  {"PXA310", 49, 3},
        {"PXA310", 50, 2},  {"PXA300", 52, 3},  {"PXA300", 53, 0},  {"PXA270", 46, 0},  {"Tegra2", 7, 255},
        {"Tegra3", 243, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + " " + std::to_string(c.gpio));
        OpenGpio(c.processor);
        EXPECT_EQ(GetDefaultGPIOFn(c.gpio), c.function);
    }
}

}  // namespace
}  // namespace bsp::test
