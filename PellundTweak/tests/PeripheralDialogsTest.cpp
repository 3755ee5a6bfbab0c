// Peripheral Clock Enable and Sleep Config: hidden boxes per family, clocks switched on the
// simulated clock unit, suspend settings in the device's registry, the suspend control and the
// notification, hexadecimal input, and the power sequences of sleep and deep sleep.
#include "ClkLib.h"
#include "CoprocLib.h"
#include "PalRegistry.h"
#include "PeripheralDialogs.h"
#include "Resources.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tweak::test {
namespace {

class PeripheralDialogsTest : public TweakTest {
protected:
    std::optional<pal::RegValue> Stored(pal::board::SimBoard& board, const char* name) {
        pal::Registry registry;
        if (registry.Open(board.StateDirectory()) != ERR_OK) return std::nullopt;
        return registry.Lookup(kSuspendKey, name);
    }

    HeadlessDialogHost host;
};

TEST_F(PeripheralDialogsTest, HiddenBoxesPerFamilyAndClocksSwitched) {
    struct Case {
        const char* processor;
        std::vector<int> hidden;
    };
    const Case cases[] = {
        {"PXA270", {1088, 1113, 1114, 1115, 1116, 1117, 1118, 1119, 1120, 1121, 1123}},
        {"PXA320", {1123}},
        {"PXA300", {1123}},
        {"PXA310", {}},
    };
    for (const Case& c : cases) {
        Start(c.processor);
        PeripheralClocksDialogProc proc;
        auto dialog = host.Open(kIddPeripheralClocks, proc);
        for (int id = 1087; id <= 1123; ++id) {
            const bool hidden = std::find(c.hidden.begin(), c.hidden.end(), id) != c.hidden.end();
            EXPECT_EQ(dialog->ItemVisible(id), !hidden) << c.processor << " " << id;
        }
        EXPECT_EQ(dialog->Focus(), 1089);
    }
    // On the PXA310, 1123 switches clock 13 (the video accelerator); the box follows the clock.
    EXPECT_EQ(PeripheralClockOf(1123, kProcessorPxa310), 13);
    PeripheralClocksDialogProc proc;
    auto dialog = host.Open(kIddPeripheralClocks, proc);
    const bool before = IsClockEnabled(13) != 0;
    EXPECT_EQ(dialog->Checked(1123), before);
    dialog->Click(1123);
    EXPECT_EQ(IsClockEnabled(13) != 0, !before);
    dialog->Click(1123);
    EXPECT_EQ(IsClockEnabled(13) != 0, before);
    // Refresh reads the boxes anew from the clocks.
    EnableClock(36, 1);
    EXPECT_FALSE(dialog->Checked(1122));
    dialog->Click(1081);
    EXPECT_TRUE(dialog->Checked(1122));
    EXPECT_EQ(PeripheralClockOf(1095, kProcessorPxa270), 8);
    EXPECT_EQ(PeripheralClockOf(1095, kProcessorPxa320), 32);
}

TEST_F(PeripheralDialogsTest, HexadecimalInput) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"87", 0x87},  {"0x87", 0x87}, {"0X87", 0x87},        {"xyz", 0},          {"", 0},
        {"0x", 0},     {"12g4", 0x12}, {"0xCC400000", 0xCC400000}, {"cc400000", 0xCC400000},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseHex(text), value) << text;
    EXPECT_EQ(ParseHex("123456", 4), 0x1234u);
}

TEST_F(PeripheralDialogsTest, SleepConfigDefaultsUpdateAndAValueWithoutTerminator) {
    pal::board::SimBoard& board = Start("PXA320");
    {
        SleepConfigDialogProc proc;
        auto dialog = host.Open(kIddSleepConfig, proc);
        EXPECT_EQ(dialog->ItemText(1088), "0x00000087");
        EXPECT_EQ(dialog->ItemText(1089), "0xcc400000");
        EXPECT_EQ(dialog->ItemText(1093), "touch, sodimm43rf, sodimm63rf");
        EXPECT_EQ(dialog->ItemText(1090), "");

        dialog->Type(1093, "");
        dialog->Type(1090, "staticz");
        dialog->Click(1055);
    }
    std::optional<pal::RegValue> wakeup = Stored(board, "WakeupSources");
    ASSERT_TRUE(wakeup.has_value());
    EXPECT_EQ(wakeup->type, pal::kRegSz);
    EXPECT_EQ(wakeup->data, (std::vector<RTS_UI8>{0, 0})) << "an empty text of 2 bytes";
    std::optional<pal::RegValue> pins = Stored(board, "PinStates");
    ASSERT_TRUE(pins.has_value());
    EXPECT_EQ(pins->data.size(), (7u + 1) * 2);
    EXPECT_EQ(board.Log().OemCalls(0x010120BC), 1u);
    const std::vector<std::string> services = board.Log().KernelServices();
    EXPECT_TRUE(std::any_of(services.begin(), services.end(), [](const std::string& s) {
        return s.find("CeSetUserNotification 21000 ms Test/Time Event") == 0;
    })) << "20 s after the fake clock's 1 s";

    // A text stored without its terminator still reads as that text.
    {
        pal::Registry registry;
        ASSERT_EQ(registry.Open(board.StateDirectory()), ERR_OK);
        pal::RegKeyHandle key = nullptr;
        ASSERT_EQ(registry.CreateKey(pal::kRegRoot, kSuspendKey, &key), ERR_OK);
        const uint8_t bare[] = {'a', 0, 'b', 0};
        ASSERT_EQ(registry.SetValue(key, "PinStates", pal::kRegSz, bare, sizeof bare), ERR_OK);
        registry.CloseKey(key);
        registry.Close();
    }
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    EXPECT_EQ(dialog->ItemText(1090), "ab");
    EXPECT_EQ(dialog->ItemText(1093), "");
}

// Suspend settings the registry could not store are reported, and the image is told as
// before; the file limit stands in for a full disk.
TEST_F(PeripheralDialogsTest, UpdateThatTheRegistryCannotStoreIsReported) {
    pal::board::SimBoard& board = Start("PXA320");
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    dialog->Type(1090, "staticz");
    {
        FileSizeLimit full(16);
        ASSERT_TRUE(full.Set());
        dialog->Click(1055);
    }
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Error Flushing Registry");
    EXPECT_EQ(host.Messages()[0].caption, "ERROR");
    EXPECT_FALSE(Stored(board, "PinStates").has_value());
    EXPECT_EQ(board.Log().OemCalls(0x010120BC), 1u);
}

TEST_F(PeripheralDialogsTest, Pxa270SleepProgramsThePowerManagerAndTheRegulator) {
    pal::board::SimBoard& board = Start("PXA270");
    EXPECT_EQ(ReadRegistryString(kSuspendKey, "PinStates", kDefaultPinStatesPxa270), "pccardz, staticz");
    Regulator(board)[3] = 0xFF;
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    EXPECT_EQ(dialog->ItemText(1090), "pccardz, staticz");
    dialog->Type(1088, "87");
    dialog->Type(1089, "0xcc400001");
    board.Log().Clear();
    dialog->Click(1054);
    const std::vector<std::string> trace = Trace(board, 0x40F00000, 0x40F00040);
    ASSERT_EQ(trace.size(), 12u) << ::testing::PrintToString(trace);
    EXPECT_EQ(trace[1], "W 0x40f0001c 0x00000087");
    // The pin levels as the GPIO controller reads them.
    EXPECT_EQ(trace[2], "W 0x40f00020 0x" + Hex(board.ReadRegister(0x40E00000)));
    EXPECT_EQ(trace[5], "W 0x40f0002c 0x" + Hex(board.ReadRegister(0x40E00100)));
    EXPECT_EQ(trace[9], "W 0x40f00034 0xcc400001");
    // Opening the power I2C unit to clear the regulator's bit 4 enables it in the same register.
    EXPECT_EQ(trace[10], "W 0x40f0001c 0x000000c7");
    EXPECT_EQ(trace[11], "K WritePowerMode 0x3");
    EXPECT_EQ(PowerBusBytes(board), (std::vector<uint8_t>{0x90, 3, 0x91, 0x90, 3, 0xEF}));
    EXPECT_EQ(Regulator(board)[3], 0xEF);

    // Deep sleep: the same power manager settings, no I2C, power mode 7.
    board.Log().Clear();
    dialog->Click(1082);
    EXPECT_EQ(Trace(board, 0x40F00000, 0x40F00040).back(), "K WritePowerMode 0x7");
    EXPECT_TRUE(PowerBusBytes(board).empty());

    // EthForceOn: 0x42 to register 5 of the regulator.
    dialog->Click(1092);
    EXPECT_EQ(PowerBusBytes(board), (std::vector<uint8_t>{0x90, 5, 0x42}));
    EXPECT_EQ(Regulator(board)[5], 0x42);
}

// The power manager is programmed with the values typed, or the module does not go to sleep: a
// text read up to its first stray character (12g4 as 0x12) or with digits beyond 32 bits
// (0x1cc400000 as 0xcc400000) would program other wake-up and sleep-mode settings than the typed
// ones, on a module that may then not wake.
TEST_F(PeripheralDialogsTest, Pxa270SleepRefusesValuesThatAreNotTheTypedOnes) {
    pal::board::SimBoard& board = Start("PXA270");
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    struct Case {
        const char* pcfr;
        const char* pslr;
        int button;
    };
    for (const Case& c : {Case{"12g4", "0xcc400000", 1054}, Case{"0x87", "0x1cc400000", 1082}, Case{"", "0", 1054},
                          Case{"0x87", "xyz", 1082}}) {
        SCOPED_TRACE(std::string(c.pcfr) + " " + c.pslr);
        dialog->Type(1088, c.pcfr);
        dialog->Type(1089, c.pslr);
        board.Log().Clear();
        const size_t messages = host.Messages().size();
        dialog->Click(c.button);
        ASSERT_EQ(host.Messages().size(), messages + 1);
        EXPECT_EQ(host.Messages().back().text, "Invalid PCFR or PSLR value");
        EXPECT_EQ(host.Messages().back().caption, "Error");
        EXPECT_TRUE(Trace(board, 0x40F00000, 0x40F00040).empty());
        EXPECT_TRUE(Trace(board, 0x44000000, 0x44000040).empty());  // the display stays on
    }
}

// The regulator's register 3 is changed only from what it holds: a read the bus refused left
// nothing to clear bit 4 in, and writing the empty buffer back switched every other bit off.
TEST_F(PeripheralDialogsTest, Pxa270SleepLeavesTheRegulatorWhenItsRegisterCannotBeRead) {
    pal::board::SimBoard& board = Start("PXA270");
    Regulator(board)[3] = 0xFF;
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    PowerBus(board).NakNext(1);
    dialog->Click(1054);
    EXPECT_EQ(Regulator(board)[3], 0xFF);
    EXPECT_EQ(Trace(board, 0x40F00000, 0x40F00040).back(), "K WritePowerMode 0x3");
}

// Only the PXA270 has the power I2C unit: elsewhere the library refuses it and nothing moves
// on the processor's own bus.
TEST_F(PeripheralDialogsTest, EthForceOnWithoutThePowerUnitSendsNothing) {
    pal::board::SimBoard& board = Start("PXA320");
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    board.Log().Clear();
    bsp::test::DebugCapture debug;
    dialog->Click(1092);
    EXPECT_NE(debug.text().find("ERROR: I2C Unknown I2C Unit"), std::string::npos) << debug.text();
    auto* unit = board.Find<pal::board::SimPxaI2c>();
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->Bus().Shared().transfers, 0u);
    EXPECT_EQ(unit->Bus().Registers(kRegulatorAddress)[5], 0);
}

TEST_F(PeripheralDialogsTest, Pxa3xxSleepAndDeepSleep) {
    struct Case {
        const char* processor;
        bool deep;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"PXA300", false,
         {"W 0x40f40008 0x00000001", "W 0x40f40030 0x0000003f", "W 0x40f50010 0x00000001", "K WritePowerMode 0x6"}},
        {"PXA320", true, {"W 0x40f50010 0x00000001", "K WritePowerMode 0x7"}},
        {"PXA310", true, {"K WritePowerMode 0x7"}},
    };
    for (const Case& c : cases) {
        pal::board::SimBoard& board = Start(c.processor);
        SleepConfigDialogProc proc;
        auto dialog = host.Open(kIddSleepConfig, proc);
        board.Log().Clear();
        dialog->Click(c.deep ? 1082 : 1054);
        std::vector<std::string> trace = Trace(board, 0x40F40000, 0x40F60000);
        // The first two are written in the order given; sort only the sleep registers.
        if (!c.deep) std::sort(trace.begin(), trace.end() - 1);
        EXPECT_EQ(trace, c.expected) << c.processor;
    }
}

TEST_F(PeripheralDialogsTest, EthernetPhyPowerDownThroughTheIndexAndDataPorts) {
    pal::board::SimBoard& board = Start("PXA270");
    SleepConfigDialogProc proc;
    auto dialog = host.Open(kIddSleepConfig, proc);
    board.Log().Clear();
    dialog->Click(1091);
    // Index port at 0x08000000, data port at 0x08000004; the data port reads back what was
    // written last (plain memory), so the PHY word read back is 0.
    const std::vector<uint64_t> index = Written(board, 0x08000000, 0x08000001);
    const std::vector<uint64_t> data = Written(board, 0x08000004, 0x08000005);
    EXPECT_EQ(index, (std::vector<uint64_t>{0x0C, 0x0B, 0x0B, 0x0E, 0x0D, 0x0C, 0x0D, 0x0E, 0x0B, 0x0B}));
    // Read command, then the word written back with the power-down bit (bit 11) and the write command.
    EXPECT_EQ(data, (std::vector<uint64_t>{0x40, 0x0C, 0x00, 0x40, 0x00, 0x08, 0x0A, 0x00}));
}

}  // namespace
}  // namespace tweak::test
