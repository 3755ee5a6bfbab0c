// The system clock dialogs: the word's fields shown, information texts, Apply (core voltage on
// the power I2C bus, then the clocks), Save into the configuration block, the PXA3xx
// static-memory field, and lists without selection.
#include "ClockDialogs.h"
#include "FreqLib.h"
#include "Resources.h"
#include "SimConfigBlock.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

class ClockDialogsTest : public TweakTest {
protected:
    HeadlessDialogHost host;
};

TEST_F(ClockDialogsTest, Pxa270ShowsTheWordAndChangesOnlyTheTextUntilApply) {
    pal::board::SimBoard& board = Start("PXA270");
    board.Poke(kRegCcsr, 16 | (4 << 7));
    SetClockConfig(board, 0x1 | 0x8);
    Regulator(board)[6] = 7;
    ClocksPxa270DialogProc proc;
    auto dialog = host.Open(kIddClocksPxa270, proc);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->Selection(1023), 16);
    EXPECT_EQ(dialog->Selection(1024), 4);
    EXPECT_EQ(dialog->Items(1024)[4], "2.0");
    EXPECT_EQ(dialog->Items(1024)[7], "3.5");
    EXPECT_TRUE(dialog->Checked(1025));
    EXPECT_TRUE(dialog->Checked(1026));
    for (int id : {1028, 1029, 1030}) EXPECT_FALSE(dialog->Checked(id)) << id;
    // The regulator answered: its list from 0.800 V and the code it holds selected.
    ASSERT_EQ(dialog->Items(1053).size(), 32u);
    EXPECT_EQ(dialog->Items(1053).front(), "0.800");
    EXPECT_EQ(dialog->Items(1053).back(), "1.575");
    EXPECT_EQ(dialog->Selection(1053), 7);
    EXPECT_EQ(dialog->ItemText(1027),
              "CPU Stepping: PXA270 C5\r\nCPU Speed: 416.00 MHz (208.00 MHz)\r\nSystemBus: 208.00 MHz\r\n"
              "Mem Speed: 104.00 MHz\r\nSDRAM Clock: 104.00 MHz\r\nLCD Clock 104.00 MHz");

    board.Log().Clear();
    dialog->Select(1023, 8);
    dialog->Click(1025);  // Turbo off
    EXPECT_NE(dialog->ItemText(1027).find("\r\nCPU Speed: 104.00 MHz (104.00 MHz)\r\n"), std::string::npos)
        << dialog->ItemText(1027);
    EXPECT_TRUE(Trace(board, 0x41300000, 0x48001000).empty()) << "nothing applied";
    EXPECT_TRUE(PowerBusBytes(board).empty());

    // Apply: the voltage code to register 6 and 0xC0 to register 5 of 0x48, then the clocks.
    dialog->Select(1053, 12);
    dialog->Click(1);
    EXPECT_EQ(PowerBusBytes(board), (std::vector<uint8_t>{0x90, 6, 12, 0x90, 5, 0xC0}));
    EXPECT_EQ(Regulator(board)[6], 12);
    EXPECT_EQ(Regulator(board)[5], 0xC0);
    EXPECT_EQ(board.Peek(kRegCccr) & 0x7FF, 8u | (4 << 7));
    EXPECT_FALSE(dialog->Ended()) << "the dialog stays open";
}

TEST_F(ClockDialogsTest, VoltageWithoutTheRegulatorGoesToTheSupplyAndNoSelectionChangesOnlyClocks) {
    pal::board::SimBoard& board = Start("PXA270");
    Regulator(board)[0] = 0;  // not the regulator's id
    ClocksPxa270DialogProc proc;
    auto dialog = host.Open(kIddClocksPxa270, proc);
    board.Log().Clear();
    EXPECT_EQ(dialog->Items(1053).front(), "0.700");
    EXPECT_EQ(dialog->Items(1053).back(), "1.475");
    EXPECT_EQ(dialog->Selection(1053), -1);
    dialog->Select(1023, 10);
    dialog->Click(1);
    EXPECT_TRUE(PowerBusBytes(board).empty());
    EXPECT_EQ(board.Peek(kRegCccr) & 0x1F, 10u);
    dialog->Select(1053, 3);
    dialog->Click(1);
    EXPECT_EQ(PowerBusBytes(board), (std::vector<uint8_t>{0x28, 0xFF, 3}));
    EXPECT_EQ(PowerBus(board).Registers(kSupplyAddress)[0xFF], 3);
    EXPECT_EQ(TheCoreVoltage().code, 3);
}

// A voltage the bus refused is not remembered: the dialog would offer it next time as the
// voltage the core runs at.
TEST_F(ClockDialogsTest, VoltageTheBusRefusedIsNotRemembered) {
    pal::board::SimBoard& board = Start("PXA270");
    Regulator(board)[0] = 0;  // not the regulator's id: the code goes to the supply
    {
        ClocksPxa270DialogProc proc;
        auto dialog = host.Open(kIddClocksPxa270, proc);
        dialog->Select(1053, 3);
        PowerBus(board).NakNext(1);
        dialog->Click(1);
        EXPECT_EQ(PowerBus(board).Registers(kSupplyAddress)[0xFF], 0);
        EXPECT_EQ(TheCoreVoltage().code, -1);
        dialog->Click(kIdClose);
    }
    ClocksPxa270DialogProc proc;
    auto again = host.Open(kIddClocksPxa270, proc);
    EXPECT_EQ(again->Selection(1053), -1);
}

TEST_F(ClockDialogsTest, SaveWritesTheWordAndReportsAFailedWrite) {
    pal::board::SimBoard& board = Start("PXA270");
    board.Poke(kRegCcsr, 16 | (4 << 7));
    ClocksPxa270DialogProc proc;
    auto dialog = host.Open(kIddClocksPxa270, proc);
    dialog->Click(1026);  // FastBUS
    dialog->Click(1055);
    pal::board::SimConfigBlock block(board);
    const uint32_t word = 16 | (4 << 5) | kFreqFastBus;
    EXPECT_EQ(block.Item(1), (std::vector<uint8_t>{static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0, 0}));
    EXPECT_TRUE(host.Messages().empty());
    block.FailWrites(true);
    dialog->Click(1055);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Could not Save Frequency Parameters");
    EXPECT_EQ(host.Messages()[0].caption, "ERROR");
    EXPECT_FALSE(dialog->Ended());
}

TEST_F(ClockDialogsTest, Pxa3xxStaticMemoryFieldAndListsWithoutSelection) {
    pal::board::SimBoard& board = Start("PXA310");
    board.Poke(kRegAcsr, 24 | (2 << 8) | (1 << 14) | (2 << 23));
    ClocksPxa3xxDialogProc proc;
    auto dialog = host.Open(kIddClocksPxa3xx, proc);
    EXPECT_FALSE(dialog->ItemVisible(1025));
    EXPECT_FALSE(dialog->ItemEnabled(1026));
    EXPECT_EQ(dialog->Selection(1023), 24);
    EXPECT_EQ(dialog->Selection(1024), 2);
    EXPECT_EQ(dialog->Selection(1028), 1);
    EXPECT_EQ(dialog->Selection(1030), 1) << "static memory 104 (selector 2)";
    EXPECT_EQ(dialog->Items(1030), (std::vector<std::string>{"78", "104", "208"}));
    EXPECT_EQ(dialog->ItemText(1027).rfind("CPU Stepping: PXA310 ", 0), 0u);
    EXPECT_NE(dialog->ItemText(1027).find("L2 Cache: Not Available"), std::string::npos);

    dialog->Select(1030, 2);
    const uint32_t word = BuildFrequencyWordPxa3xx(*dialog);
    EXPECT_EQ((word >> 20) & 7, 5u);
    EXPECT_NE(word & kFreqTurbo, 0u) << "bit 9 is always set";
    // A list without selection keeps the field of the current word.
    dialog->Select(1023, -1);
    dialog->Select(1029, -1);
    EXPECT_EQ(BuildFrequencyWordPxa3xx(*dialog) & (kFreqL | kFreqSram), 24u);
    dialog->Select(1023, 24);

    // Applied, the status shows static memory 208, and the dialog shows it as index 2.
    dialog->Click(1);
    EXPECT_EQ((board.Peek(kRegAcsr) >> 23) & 7, 5u);
    ClocksPxa3xxDialogProc again;
    auto second = host.Open(kIddClocksPxa3xx, again);
    EXPECT_EQ(second->Selection(1030), 2);
}

TEST_F(ClockDialogsTest, ChildDialogsOfTheClockDialog) {
    Start("PXA320");
    ClocksPxa3xxDialogProc proc;
    auto dialog = host.Open(kIddClocksPxa3xxSmall, proc);
    EXPECT_EQ(dialog->Control(1095)->text, "HSI0 (MHz)");
    dialog->Click(1054);
    dialog->Click(1083);
    EXPECT_EQ(host.Opened(), (std::vector<int>{kIddSleepConfig, kIddPeripheralClocks}));
    dialog->Click(kIdClose);
    EXPECT_TRUE(dialog->Ended());
}

}  // namespace
}  // namespace tweak::test
