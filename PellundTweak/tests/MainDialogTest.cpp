// The main dialog on the headless host: caption, clock summaries of the simulated processors,
// Tegra's disabled buttons, the compact rule, the refresh after a child dialog, and the serial
// number in the simulated configuration block.
#include "FreqLib.h"
#include "MainDialog.h"
#include "PalProgram.h"
#include "Resources.h"
#include "SimConfigBlock.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

namespace tweak::test {
namespace {

class MainDialogTest : public TweakTest {
protected:
    std::unique_ptr<DialogState> OpenMain() {
        auto dialog = host.Open(State().compact ? kIddTweakMainSmall : kIddTweakMain, proc);
        if (dialog == nullptr) throw std::runtime_error("no main dialog template");
        return dialog;
    }

    HeadlessDialogHost host;
    MainDialogProc proc;
};

TEST_F(MainDialogTest, ClockSummaryOfEachProcessor) {
    {
        pal::board::SimBoard& board = Start("PXA270");
        board.Poke(kRegCcsr, 16 | (4 << 7));
        SetClockConfig(board, 0x1 | 0x8);  // Turbo, FastBUS
        auto dialog = OpenMain();
        EXPECT_EQ(dialog->Caption(), "Morvant PellundTweak V1.2");
        EXPECT_EQ(dialog->ItemText(1004), "CPU: PXA270 416 MHz (208 MHz), SYS: 208 MHz, MEM: 104 MHz,\n\r"
                                          "SDRAM: 104 MHz, SRAM: 208 MHz, LCD: 104 MHz");
        EXPECT_EQ(dialog->ItemText(1005), "Static");
    }
    for (const auto& [processor, name] : {std::pair{"PXA320", "PXA320"}, std::pair{"PXA300", "PXA300"},
                                           std::pair{"PXA310", "PXA310"}}) {
        pal::board::SimBoard& board = Start(processor);
        // L 24, N 2, DDR 260, HSIO 208, SRAM 156, static memory 208 with divider 1.
        board.Poke(kRegAcsr, 24 | (2 << 8) | (3 << 12) | (2 << 14) | (1 << 18) | (5 << 23));
        board.Poke(kRegMemClkCfg, 1 << 16);
        auto dialog = OpenMain();
        EXPECT_EQ(dialog->ItemText(1004), std::string("CPU: ") + name +
                                              " 624 MHz (312 MHz), HSIO: 208 MHz, SMC: 208 MHz,\n\r"
                                              "DDR SDRAM: 260 MHz, SRAM: 156 MHz, LCD: 208 MHz");
        for (int id : {1001, 1002, 1058, 1029}) EXPECT_TRUE(dialog->ItemEnabled(id)) << id;
    }
}

TEST_F(MainDialogTest, TegraShowsItsTextAndDisablesFourButtons) {
    Start("Tegra3");
    auto dialog = OpenMain();
    EXPECT_EQ(dialog->ItemText(1004), "For the Tegra, this functionality moved to the Morvant Monitor Tool");
    EXPECT_EQ(dialog->ItemText(1006), "Static");
    for (int id : {1001, 1002, 1058, 1029}) EXPECT_FALSE(dialog->ItemEnabled(id)) << id;
    for (int id : {1003, 1028}) EXPECT_TRUE(dialog->ItemEnabled(id)) << id;
    dialog->Click(1001);  // disabled: nothing opens
    EXPECT_TRUE(host.Opened().empty());
    dialog->Click(kIdClose);
    EXPECT_TRUE(dialog->Ended());
}

TEST_F(MainDialogTest, SmallScreensTakeTheCompactTemplates) {
    struct Case {
        int width, height;
        int expected;
    };
    for (const Case& c : {Case{320, 480, kIddTweakMainSmall}, Case{640, 240, kIddTweakMainSmall},
                          Case{321, 241, kIddTweakMain}, Case{800, 480, kIddTweakMain}}) {
        Start("PXA270", "[Display]\nWidth=" + std::to_string(c.width) + "\nHeight=" + std::to_string(c.height) + "\n");
        HeadlessDialogHost program;
        EXPECT_EQ(TweakMain("", program), 1);
        // The top dialog ran on the host and was closed as a user closes it.
        ASSERT_EQ(program.Opened().size(), 1u) << c.width << "x" << c.height;
        EXPECT_EQ(program.Opened()[0], c.expected) << c.width << "x" << c.height;
    }
    EXPECT_EQ(FindTemplate(kIddTweakMainSmall)->width, 210);
    EXPECT_EQ(FindTemplate(kIddTweakMainSmall)->height, 115);
}

// A program directory longer than a Windows path buffer is kept whole: cut, it would name
// another folder, and the display presets would be looked for and written there.
TEST_F(MainDialogTest, ProgramDirectoryIsKeptWholeHoweverLong) {
    const std::string deep = dir.path() + "/" + std::string(150, 'p');
    pal::SetProgramDirectoryForTest(deep);
    Start("PXA270");
    pal::SetProgramDirectoryForTest("");
    EXPECT_EQ(State().programDirectory, deep);
}

TEST_F(MainDialogTest, ChildDialogOpensByFamilyAndTheSummaryIsRefreshedWhenItCloses) {
    pal::board::SimBoard& board = Start("PXA270", "[Display]\nWidth=320\nHeight=240\n");
    board.Poke(kRegCcsr, 16 | (4 << 7));
    auto dialog = OpenMain();
    const std::string before = dialog->ItemText(1004);
    host.OnDialog(kIddClocksPxa270Small, [&](DialogState& clocks) {
        EXPECT_EQ(clocks.Caption(), "System Clocks PXA270");
        board.Poke(kRegCcsr, 8 | (4 << 7));  // the clocks change while the child is open
    });
    dialog->Click(1001);
    EXPECT_EQ(host.Opened(), (std::vector<int>{kIddClocksPxa270Small}));
    EXPECT_NE(dialog->ItemText(1004), before);
    EXPECT_EQ(dialog->ItemText(1004).rfind("CPU: PXA270 104 MHz (104 MHz)", 0), 0u) << dialog->ItemText(1004);
}

TEST_F(MainDialogTest, SerialNumberIsTheLowThreeBytesOfTheMacAddress) {
    pal::board::SimBoard& board = Start("PXA270", "MacPrefix=0A-1B-2C\n");
    pal::board::SimConfigBlock block(board);
    const uint8_t mac[6] = {0x0A, 0x1B, 0x2C, 0x01, 0x02, 0x03};
    ASSERT_TRUE(block.SetItem(0, mac, 6));
    auto dialog = OpenMain();
    EXPECT_EQ(dialog->ItemText(1057), "0066051");

    dialog->Type(1057, "13541");  // 0x0034E5
    dialog->Click(1058);
    EXPECT_EQ(block.Item(0), (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x00, 0x34, 0xE5}));
    EXPECT_TRUE(host.Messages().empty());
    dialog->Type(1057, "66051");
    dialog->Click(1058);
    EXPECT_EQ(block.Item(0), (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x01, 0x02, 0x03}));

    // Out of the three bytes, or no number: refused, the block unchanged.
    for (const char* text : {"16777216", "99999999999", "12a", "", "-1"}) {
        dialog->Type(1057, text);
        dialog->Click(1058);
        EXPECT_EQ(block.Item(0), (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0x01, 0x02, 0x03})) << text;
    }
    ASSERT_EQ(host.Messages().size(), 5u);
    EXPECT_EQ(host.Messages()[0].caption, "ERROR");
    dialog->Type(1057, "16777215");
    dialog->Click(1058);
    EXPECT_EQ(block.Item(0), (std::vector<uint8_t>{0x0A, 0x1B, 0x2C, 0xFF, 0xFF, 0xFF}));

    // A write the image refuses is reported.
    block.FailWrites(true);
    dialog->Type(1057, "1");
    dialog->Click(1058);
    ASSERT_EQ(host.Messages().size(), 6u);
    EXPECT_EQ(host.Messages()[5].text, "Could not Save Serial Number");
    EXPECT_EQ(block.Item(0)[5], 0xFF);
}

TEST_F(MainDialogTest, DefaultMacOfAFreshDeviceAndSerialTexts) {
    Start("PXA300");
    auto dialog = OpenMain();
    EXPECT_EQ(dialog->ItemText(1057), "0000001");
    const uint8_t mac[6] = {0, 0, 0, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(SerialText(mac), "16777215");
    EXPECT_EQ(ParseSerial(" 42 "), 42u);
}

}  // namespace
}  // namespace tweak::test
