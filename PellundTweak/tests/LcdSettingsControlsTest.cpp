// The LCD Settings dialog's controls on the simulated controllers: the up-down controls beside
// the counts and their ranges, the pixel clock typed on Tegra, the words a same-size Apply and
// Undo write, and "SavePreset" through the save-file dialog, loaded back or refused.
#include "FreqLib.h"
#include "LcdController.h"
#include "LcdSettingsDialog.h"
#include "Resources.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tweak::test {
namespace {

constexpr uint32_t kLcd = 0x44000000;

// The counts of the timing, each with its up-down control, and the check boxes.
constexpr int kCounts[] = {1010, 1012, 1014, 1016, 1018, 1020, 1022, 1024, 1072};
constexpr int kSpins[] = {2000, 2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008};
constexpr int kBoxes[] = {1045, 1046, 1047, 1039, 1041, 1042, 1043};

class LcdSettingsControlsTest : public TweakTest {
protected:
    // An 800 x 600 passive colour panel at 52 MHz (LCD clock 104 MHz, full-rate divisor 1),
    // 16 BPP, with the vertical-sync and pixel-clock polarities set; the presets lie in the
    // test's directory.
    pal::board::SimBoard& StartSvga() {
        pal::board::SimBoard& board = Start("PXA270");
        board.Poke(kRegCcsr, 16 | (4 << 7));
        SetClockConfig(board, 0x1 | 0x8);
        board.Poke(kLcd + 0x00, 0x01);
        board.Poke(kLcd + 0x04, (87u << 24) | (39u << 16) | (39u << 10) | 799u);
        board.Poke(kLcd + 0x08, (22u << 24) | (1u << 16) | (3u << 10) | 599u);
        board.Poke(kLcd + 0x0C, 0x04000000 | (1u << 20) | (1u << 22) | (0x10u << 8) | 1);
        board.Poke(kLcd + 0x10, 0x80000000);
        TheLcdState().minimumRefresh = 10;
        State().programDirectory = dir.path();
        return board;
    }
    std::string Presets() const { return dir.file("DisplayPresets"); }

    struct Shown {
        std::vector<std::string> texts;
        std::vector<bool> boxes;
        int clock;
        bool operator==(const Shown&) const = default;
    };
    static Shown Show(const DialogState& dialog) {
        Shown s{{}, {}, dialog.Selection(1007)};
        for (int id : kCounts) s.texts.push_back(dialog.ItemText(id));
        for (int id : kBoxes) s.boxes.push_back(dialog.Checked(id));
        s.texts.push_back(dialog.ItemText(1049));
        return s;
    }

    HeadlessDialogHost host;
};

TEST_F(LcdSettingsControlsTest, UpDownControlsShowTheCountsWithinThePxaRanges) {
    StartSvga();
    TheLcdState().minimumRefresh = 30;
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    const int64_t positions[] = {800, 40, 40, 88, 600, 4, 1, 22, 17};
    const std::pair<int64_t, int64_t> ranges[] = {{1, 1024}, {1, 64}, {1, 256}, {1, 256}, {1, 1024},
                                                  {1, 64},   {0, 255}, {0, 255}, {1, 256}};
    for (size_t i = 0; i < std::size(kSpins); ++i) {
        const ControlState* spin = dialog->Control(kSpins[i]);
        ASSERT_NE(spin, nullptr) << kSpins[i];
        EXPECT_EQ(spin->control.buddy, kCounts[i]);
        EXPECT_EQ(std::make_pair(spin->low, spin->high), ranges[i]) << kSpins[i];
        EXPECT_EQ(dialog->UpDownPos(kSpins[i]), positions[i]) << kSpins[i];
        EXPECT_EQ(dialog->ItemText(kCounts[i]), std::to_string(positions[i]));
    }
    EXPECT_EQ(dialog->Control(2009)->control.buddy, 1071);
    EXPECT_EQ(dialog->ItemText(1071), "30");

    // A spin reaches the dialog as the buddy's new text: the clocks follow a narrower sync,
    // the minimum refresh rate follows its edit, and the ends of the ranges hold.
    const std::string before = dialog->ItemText(1038);
    dialog->Spin(2001, -1);
    EXPECT_EQ(dialog->ItemText(1012), "39");
    EXPECT_NE(dialog->ItemText(1038), before);
    EXPECT_EQ(dialog->ItemText(1038).rfind("Line Clock: 111.35 KHz\r\n", 0), 0u) << dialog->ItemText(1038);
    dialog->Spin(2009, +1);
    EXPECT_EQ(TheLcdState().minimumRefresh, 31u);
    dialog->Type(1010, "1024");
    dialog->Spin(2000, +1);
    EXPECT_EQ(dialog->ItemText(1010), "1024");
    dialog->Type(1022, "0");
    dialog->Spin(2006, -1);
    EXPECT_EQ(dialog->ItemText(1022), "0");
    TheLcdState().minimumRefresh = 10;
}

TEST_F(LcdSettingsControlsTest, TegraRangesAreWider) {
    pal::board::SimBoard& board = Start("Tegra2");
    board.Poke(0x54200000 + 0x1024, (1200u << 16) | 1920u);
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    EXPECT_EQ(dialog->Control(2000)->high, 1920);
    EXPECT_EQ(dialog->Control(2004)->high, 1200);
    EXPECT_EQ(dialog->Control(2007)->high, 1200);
    EXPECT_EQ(dialog->Control(2008)->high, 1);
    EXPECT_EQ(dialog->ItemText(1010), "1920");  // no register offset on Tegra
    EXPECT_EQ(dialog->ItemText(1018), "1200");
}

// Apply of the same size rewrites the six control words and leaves the frame descriptor alone;
// Undo writes the six words back as they were.
TEST_F(LcdSettingsControlsTest, SameSizeApplyAndUndoTouchOnlyTheControlWords) {
    pal::board::SimBoard& board = StartSvga();
    board.Poke(kLcd + 0x14, 0x00A50000);
    board.Poke(kLcd + 0x200, 0x5C000000);
    std::vector<uint32_t> before;
    for (uint32_t offset = 0; offset < 0x18; offset += 4) before.push_back(board.Peek(kLcd + offset));
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    auto offsetsWritten = [&board] {
        std::vector<uint64_t> offsets;
        for (const pal::board::LogEntry& e : board.Log().Writes(kLcd, kLcd + 0x1000)) offsets.push_back(e.address - kLcd);
        board.Log().Clear();
        return offsets;
    };
    const std::vector<uint64_t> controlWords = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14};
    offsetsWritten();
    dialog->Spin(2003, +1);
    dialog->Click(1);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_EQ(offsetsWritten(), controlWords);
    EXPECT_EQ(board.Peek(kLcd + 0x04) >> 24, 88u);
    EXPECT_EQ(board.Peek(kLcd + 0x14), 0x00A50000u);
    EXPECT_EQ(board.Peek(kLcd + 0x200), 0x5C000000u);
    dialog->Click(1048);
    EXPECT_EQ(offsetsWritten(), controlWords);
    for (uint32_t i = 0; i < before.size(); ++i) EXPECT_EQ(board.Peek(kLcd + 4 * i), before[i]) << 4 * i;
}

// The pixel clock typed on Tegra: clamped to 0.1 .. 500 MHz when the edit loses the focus; a
// clock that is no item of the list is applied as typed, through the divisor it needs.
TEST_F(LcdSettingsControlsTest, TegraTypedPixelClockIsClampedAndApplied) {
    pal::board::SimBoard& board = Start("Tegra2");
    constexpr uint32_t kTegra = 0x54200000;
    board.Poke(kTegra + 0x1024, (480u << 16) | 640u);
    board.Poke(kTegra + 0x10B8, 2);
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    const uint32_t source = PresentClockContext().tegraSource;
    ASSERT_GT(source, 0u);
    for (const auto& [typed, shown] : {std::pair{"600", "500.00 MHz"}, {"0", "0.10 MHz"}, {"x", "13.00 MHz"}}) {
        dialog->Type(1108, typed);
        proc.OnCommand(*dialog, 1108, 0x200);
        EXPECT_EQ(dialog->ItemText(1108), shown) << typed;
    }
    dialog->Type(1108, "33.33");
    ASSERT_EQ(std::ranges::count(dialog->Items(1007), "33.33"), 0);
    dialog->Click(1);
    EXPECT_EQ(board.Peek(kTegra + 0x10B8), static_cast<uint32_t>(TegraDivisorFor(source, 33330000)));
    EXPECT_NE(board.Peek(kTegra + 0x10B8), 2u);
}

TEST_F(LcdSettingsControlsTest, SavedPresetLoadsBackEveryFieldButTheColourDepth) {
    StartSvga();
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    const Shown saved = Show(*dialog);
    ASSERT_EQ(saved.clock, 1);
    ASSERT_EQ(dialog->ItemText(1040), "16 BPP");

    host.QueueFile("svga");
    dialog->Click(1081);
    ASSERT_EQ(host.FileRequests().size(), 1u);
    const SaveFileRequest& request = host.FileRequests()[0];
    EXPECT_EQ(request.title, "Save Display Preset File");
    EXPECT_EQ(request.filters, (std::vector<std::pair<std::string, std::string>>{{"DisplayPresets", "*.reg"},
                                                                                 {"All Files", "*.*"}}));
    EXPECT_EQ(request.filterIndex, 1);
    EXPECT_EQ(request.initialDirectory, Presets());
    EXPECT_EQ(request.initialName, "custom_model_800x600");
    EXPECT_EQ(request.defaultExtension, "reg");
    EXPECT_EQ(request.flags, 0x804u);
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_TRUE(dialog->ItemEnabled(1081));
    ASSERT_TRUE(std::filesystem::exists(Presets() + "/svga.reg"));
    EXPECT_EQ(dialog->Items(1070), std::vector<std::string>{"svga"});
    EXPECT_EQ(dialog->Selection(1070), 0);

    // Every count, box and clock changed, and the colour depth too; the preset brings back
    // all but the colour depth, which a preset does not carry.
    for (int id : kCounts) dialog->Type(id, "7");
    dialog->Click(1046);
    dialog->Click(1047);
    for (int id : {1039, 1041, 1042}) dialog->Click(id);
    dialog->Select(1007, 9);
    dialog->Select(1040, 2);
    ASSERT_NE(Show(*dialog), saved);
    dialog->Select(1070, 0);
    EXPECT_EQ(Show(*dialog), saved);
    EXPECT_EQ(dialog->ItemText(1040), "4 BPP");
    EXPECT_EQ(dialog->ItemText(1108), "52.00 MHz");
}

TEST_F(LcdSettingsControlsTest, PresetFilesThatCannotBeCreatedOrOpenedChangeNothing) {
    StartSvga();
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    dialog->Click(1081);  // cancelled
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_TRUE(std::filesystem::is_empty(Presets()));

    // A folder that does not exist is refused by the save-file dialog itself; a name that
    // cannot be created (a folder stands there) is reported by the dialog.
    host.QueueFile(dir.file("no-such-folder/svga.reg"));
    dialog->Click(1081);
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_NE(host.Messages()[0].text.find("The folder does not exist"), std::string::npos);
    std::filesystem::create_directory(dir.file("taken.reg"));
    host.QueueFile(dir.file("taken.reg"));
    host.QueueAnswer(kIdAnswerYes);  // replace it
    dialog->Click(1081);
    ASSERT_EQ(host.Messages().size(), 3u);
    EXPECT_EQ(host.Messages()[2].caption, "Error");
    EXPECT_NE(host.Messages()[2].text.find("taken.reg"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(Presets()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-folder")));
    EXPECT_TRUE(dialog->Items(1070).empty());
    EXPECT_TRUE(dialog->ItemEnabled(1081));

    // A listed preset that has gone since: reported, and the dialog keeps what it shows.
    host.QueueFile("gone");
    dialog->Click(1081);
    ASSERT_EQ(dialog->Items(1070), std::vector<std::string>{"gone"});
    std::filesystem::remove(Presets() + "/gone.reg");
    dialog->Type(1012, "12");
    dialog->Select(1070, 0);
    ASSERT_EQ(host.Messages().size(), 4u);
    EXPECT_EQ(host.Messages()[3].text, "Could not open the preset gone");
    EXPECT_EQ(dialog->ItemText(1012), "12");
}

}  // namespace
}  // namespace tweak::test
