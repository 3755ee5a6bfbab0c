// The LCD Settings dialog on the simulated PXA display controller: the clocks it shows, Apply
// and Undo on the registers, the refusals, Save to the registry and a preset loaded.
#include "ClockDialogs.h"
#include "FreqLib.h"
#include "LcdController.h"
#include "LcdSettingsDialog.h"
#include "PalRegistry.h"
#include "Resources.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tweak::test {
namespace {

constexpr uint32_t kLcd = 0x44000000;

class LcdSettingsDialogTest : public TweakTest {
protected:
    pal::board::SimBoard& StartVga() {
        pal::board::SimBoard& board = Start("PXA270");
        PokeVgaController(board);
        board.Poke(kLcd + 0x14, 0x5A5A0000);
        TheLcdState().minimumRefresh = 10;
        return board;
    }
    HeadlessDialogHost host;
};

TEST_F(LcdSettingsDialogTest, ShowsTheControllerAndAppliesAndUndoes) {
    pal::board::SimBoard& board = StartVga();
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    EXPECT_EQ(dialog->ItemText(1108), "26.00 MHz");
    EXPECT_EQ(dialog->Items(1007).size(), 225u);
    EXPECT_EQ(dialog->Selection(1007), 3);
    EXPECT_EQ(dialog->ItemText(1038).rfind("Line Clock: 33.85 KHz\r\nFrame Clock: 64.48 Hz\r\nAverage BW: ", 0), 0u);
    EXPECT_EQ(dialog->ItemText(1010), "640");
    EXPECT_EQ(dialog->ItemText(1012), "64");
    EXPECT_EQ(dialog->ItemText(1024), "33");
    EXPECT_FALSE(dialog->ItemEnabled(1048));
    EXPECT_FALSE(dialog->ItemEnabled(1072));  // active panel: no AC bias

    // A narrower sync pulse and divisor 4, applied; the registers follow, Undo restores them.
    dialog->Type(1012, "32");
    dialog->Select(1007, 4);
    dialog->Click(1);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(board.Peek(kLcd + 0x04), (47u << 24) | (15u << 16) | (31u << 10) | 639u);
    EXPECT_EQ(board.Peek(kLcd + 0x0C) & 0xFF, 4u);
    EXPECT_EQ(board.Peek(kLcd + 0x14), 0x5A5A0000u);
    EXPECT_TRUE(dialog->ItemEnabled(1048));
    dialog->Click(1048);
    EXPECT_EQ(board.Peek(kLcd + 0x04), (47u << 24) | (15u << 16) | (63u << 10) | 639u);
    EXPECT_EQ(board.Peek(kLcd + 0x0C) & 0xFF, 3u);
    EXPECT_EQ(dialog->ItemText(1012), "64");
    EXPECT_FALSE(dialog->ItemEnabled(1048));

    // Rotation cycles 0 -> 1 -> 2 -> 4 -> 0.
    for (uint32_t expected : {1u, 2u, 4u, 0u}) {
        dialog->Click(1069);
        EXPECT_EQ(proc.Rotation(), expected);
    }
}

TEST_F(LcdSettingsDialogTest, RefusesALowFrameClockAndASizeWithoutAFrameBuffer) {
    pal::board::SimBoard& board = StartVga();
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    dialog->Type(1071, "100");
    const uint32_t before = board.Peek(kLcd + 0x04);
    dialog->Type(1012, "32");
    dialog->Click(1);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Invalid Setting: Frame Clock would be lower than specified Minimum");
    EXPECT_EQ(board.Peek(kLcd + 0x04), before);

    dialog->Type(1071, "10");
    dialog->Type(1010, "320");
    host.QueueAnswer(kIdAnswerNo);
    dialog->Click(1);
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[1].caption, "Warning");
    EXPECT_EQ(host.Messages()[2].caption, "Error");
    EXPECT_EQ(board.Peek(kLcd + 0x04), before);
    EXPECT_EQ(board.Peek(kLcd) & 1u, 1u);  // the controller keeps running on its old chain
    TheLcdState().minimumRefresh = 10;
}

// A count typed beyond what the controller's field holds is refused by Apply and Save: packed
// into the registers it would lose its high bits (a sync width of 65 became 0, a width of 1100
// became 76 pixels), and stored it would hand the driver a size the controller cannot show.
TEST_F(LcdSettingsDialogTest, CountsBeyondTheControllersFieldsAreRefused) {
    pal::board::SimBoard& board = StartVga();
    ASSERT_TRUE(AddPxaDisplayKeys(board));
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    const uint32_t lccr1 = board.Peek(kLcd + 0x04), lccr2 = board.Peek(kLcd + 0x08);
    struct Case {
        int edit;
        const char* typed;
        int button;
        const char* message;
    };
    const Case cases[] = {
        {1012, "65", 1, "Invalid Setting: 65 is outside the range 1 to 64"},
        {1010, "1100", 1, "Invalid Setting: 1100 is outside the range 1 to 1024"},
        {1024, "256", 1044, "Invalid Setting: 256 is outside the range 0 to 255"},
        {1018, "0", 1044, "Invalid Setting: 0 is outside the range 1 to 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::string before = dialog->ItemText(c.edit);
        const size_t messages = host.Messages().size();
        dialog->Type(c.edit, c.typed);
        dialog->Click(c.button);
        ASSERT_EQ(host.Messages().size(), messages + 1);
        EXPECT_EQ(host.Messages().back().text, c.message);
        EXPECT_EQ(host.Messages().back().caption, "Error");
        dialog->Type(c.edit, before);
    }
    EXPECT_EQ(board.Peek(kLcd + 0x04), lccr1);
    EXPECT_EQ(board.Peek(kLcd + 0x08), lccr2);
    pal::Registry registry;
    ASSERT_EQ(registry.Open(board.StateDirectory()), ERR_OK);
    EXPECT_FALSE(registry.Lookup("Drivers\\Display\\PXA27x\\Config", "bfw").has_value());
    EXPECT_FALSE(registry.Lookup("Drivers\\Display\\PXA27x\\Config", "CyScreen").has_value());
}

// A minimum refresh rate typed so large that a hundredfold of it passes 32 bits refuses every
// timing; in 32 bits it wrapped to 4 (0.04 Hz) and let every timing pass.
TEST_F(LcdSettingsDialogTest, AHugeMinimumRefreshRefusesRatherThanWraps) {
    pal::board::SimBoard& board = StartVga();
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    const uint32_t before = board.Peek(kLcd + 0x04);
    dialog->Type(1071, "42949673");
    dialog->Type(1012, "32");
    dialog->Click(1);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(host.Messages()[0].text, "Invalid Setting: Frame Clock would be lower than specified Minimum");
    EXPECT_EQ(board.Peek(kLcd + 0x04), before);
    TheLcdState().minimumRefresh = 10;
}

TEST_F(LcdSettingsDialogTest, SaveWritesTheRegistryAndAPresetLoads) {
    pal::board::SimBoard& board = StartVga();
    ASSERT_TRUE(AddPxaDisplayKeys(board));
    const std::filesystem::path presets = std::filesystem::path(State().programDirectory) / "DisplayPresets";
    std::filesystem::create_directories(presets);
    std::ofstream(presets / "narrow.reg") << "[HKEY_LOCAL_MACHINE\\Drivers\\Display\\PXA27x\\Config]\n"
                                             "\"hsw\"=dword:00000010\n\"pclk\"=dword:018CBA80\n";
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    dialog->Click(1069);
    dialog->Click(1044);
    EXPECT_TRUE(host.Messages().empty());
    // A new size answered with Yes stores the timing and asks the image for a reboot.
    dialog->Type(1012, "48");
    dialog->Type(1010, "800");
    host.QueueAnswer(kIdAnswerYes);
    dialog->Click(1);
    bool reboot = false;
    for (const auto& e : board.Log().Entries())
        reboot = reboot || (e.kind == pal::board::LogKind::Oem && e.address == pal::board::kIoctlHalReboot);
    EXPECT_TRUE(reboot);
    // The size itself is not tried out: this board hands out no frame buffer.
    EXPECT_EQ(board.Peek(kLcd + 0x04) & 0x3FFu, 639u);
    {
        pal::Registry registry;
        ASSERT_EQ(registry.Open(board.StateDirectory()), ERR_OK);
        auto hsw = registry.Lookup("Drivers\\Display\\PXA27x\\Config", "hsw");
        ASSERT_TRUE(hsw.has_value());
        EXPECT_EQ(hsw->data[0], 48u);  // stored again with the reboot
        auto width = registry.Lookup("Drivers\\Display\\PXA27x\\Config", "CxScreen");
        ASSERT_TRUE(width.has_value());
        EXPECT_EQ(width->data[0] | width->data[1] << 8, 800);
        auto angle = registry.Lookup("System\\GDI\\Rotation", "Angle");
        ASSERT_TRUE(angle.has_value());
        EXPECT_EQ(angle->data[0], 90u);
    }
    ASSERT_EQ(dialog->Items(1070), std::vector<std::string>{"narrow"});
    dialog->Select(1070, 0);
    EXPECT_EQ(dialog->ItemText(1012), "16");
    EXPECT_EQ(dialog->Selection(1007), 3);
    std::filesystem::remove_all(presets);
}

// A preset saved over an earlier one that the disk cannot take leaves the earlier one as it
// was: the file limit stands in for a full disk.
TEST_F(LcdSettingsDialogTest, PresetThatCannotBeWrittenLeavesTheEarlierOne) {
    StartVga();
    State().programDirectory = dir.path();
    const std::filesystem::path presets = std::filesystem::path(dir.path()) / "DisplayPresets";
    std::filesystem::create_directories(presets);
    const std::string earlier = std::string(kPresetHeader) + "\n\"hsw\"=dword:00000010\n";
    std::ofstream(presets / "vga.reg") << earlier;

    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    host.QueueFile((presets / "vga").string());
    host.QueueAnswer(kIdAnswerYes);  // replace it
    {
        FileSizeLimit full(64);
        ASSERT_TRUE(full.Set());
        dialog->Click(1081);
    }

    ASSERT_EQ(host.Messages().size(), 2u);
    EXPECT_EQ(host.Messages()[1].text.rfind("Could not write the preset file", 0), 0u);
    std::ifstream in(presets / "vga.reg");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, earlier);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(presets), std::filesystem::directory_iterator()), 1);
}

TEST_F(LcdSettingsDialogTest, TegraControllerWithoutUndo) {
    pal::board::SimBoard& board = Start("Tegra2");
    constexpr uint32_t kTegra = 0x54200000;
    board.Poke(kTegra + 0x101C, (2u << 16) | 96u);
    board.Poke(kTegra + 0x1020, (33u << 16) | 48u);
    board.Poke(kTegra + 0x1024, (480u << 16) | 640u);
    board.Poke(kTegra + 0x1028, (10u << 16) | 16u);
    board.Poke(kTegra + 0x10B8, 2);
    board.Poke(kTegra + 0xC1C, 1u << 24);  // pixel clock polarity clear
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    EXPECT_EQ(dialog->ItemText(1010), "640");  // no register offset on Tegra
    EXPECT_EQ(dialog->ItemText(1012), "96");
    EXPECT_EQ(dialog->Items(1040), (std::vector<std::string>{"16 BPP", "32 BPP"}));
    EXPECT_EQ(dialog->Selection(1040), 1);
    EXPECT_TRUE(dialog->ItemEnabled(1108));
    EXPECT_FALSE(dialog->Checked(1042));
    EXPECT_EQ(dialog->ItemText(1038).rfind("Line Clock: ", 0), 0u);
    EXPECT_EQ(dialog->ItemText(1038).find("BW"), std::string::npos);

    dialog->Type(1012, "64");
    dialog->Click(1042);
    dialog->Click(1);
    EXPECT_EQ(board.Peek(kTegra + 0x101C), (2u << 16) | 64u);
    EXPECT_EQ(board.Peek(kTegra + 0x1024), (480u << 16) | 640u);
    EXPECT_EQ(board.Peek(kTegra + 0xC1C), 0u);
    EXPECT_FALSE(dialog->ItemEnabled(1048));
}

}  // namespace
}  // namespace tweak::test
