// The LCD dialog's virtual desktop on the simulated PXA270: a new size answered with "No" is
// shown through descriptor chains in the display's pool while the panning thread follows the
// simulated cursor; a wider but lower area; the refusals that leave the controller alone; and
// Rotate through the simulated display settings.
#include "FreqLib.h"
#include "LcdController.h"
#include "LcdSettingsDialog.h"
#include "PalRegistry.h"
#include "Resources.h"
#include "SimDisplay.h"
#include "TweakFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace tweak::test {
namespace {

constexpr uint32_t kLcd = 0x44000000;
constexpr uint32_t kFb = 0xA3E00000;
constexpr uint32_t kPool = 0xA3D00000;
const std::string kWithPool = "[Display]\nFrameBuffer=0xA3E00000\nDescriptorPool=0xA3D00000\n";

class VirtualDesktopTest : public TweakTest {
protected:
    // A running 640 x 480 panel at 26 MHz on a 640 x 480 desktop.
    pal::board::SimBoard& StartVga(const std::string& display) {
        pal::board::SimBoard& board = Start("PXA270", display);
        PokeVgaController(board);
        board.Poke(kLcd + 0x200, 0x12345600);
        TheLcdState().minimumRefresh = 10;
        return board;
    }

    // Tries out a size with "No" to the reboot question.
    static void TrySize(HeadlessDialogHost& host, DialogState& dialog, const char* width, const char* height) {
        dialog.Type(1010, width);
        dialog.Type(1018, height);
        host.QueueAnswer(kIdAnswerNo);
        dialog.Click(1);
    }

    struct Desc {
        uint32_t next, source, frameId, command;
    };
    static Desc At(pal::board::SimBoard& board, uint32_t physical) {
        return {board.Peek(physical), board.Peek(physical + 4), board.Peek(physical + 8), board.Peek(physical + 12)};
    }

    // The panning thread waits on the runtime clock: the fake clock moves on in its periods
    // until the condition holds (a real minute at most: a hang guard).
    static bool PanUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            pal::fakeclock::AdvanceMs(VirtualDesktop::kPanPeriodMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    HeadlessDialogHost host;
};

TEST_F(VirtualDesktopTest, NoBuildsTheChainAndPanningFollowsTheCursor) {
    pal::board::SimBoard& board = StartVga(kWithPool);
    {
        LcdSettingsDialogProc proc;
        auto dialog = host.Open(kIddLcdSettings, proc);
        EXPECT_EQ(dialog->ItemText(1011), "640");
        TrySize(host, *dialog, "320", "240");
        ASSERT_EQ(host.Messages().size(), 1u);
        EXPECT_EQ(host.Messages()[0].caption, "Warning");

        // The controller was switched off, got the new size and the chain, and runs again.
        EXPECT_EQ(board.Peek(kLcd + 0x04) & 0x3FFu, 319u);
        EXPECT_EQ(board.Peek(kLcd + 0x08) & 0x3FFu, 239u);
        EXPECT_EQ(board.Peek(kLcd + 0x200), kPool);
        EXPECT_EQ(board.Peek(kLcd) & 1u, 1u);
        const std::vector<uint64_t> control = Written(board, kLcd, kLcd + 4);
        ASSERT_GE(control.size(), 3u);
        EXPECT_EQ(control[0], 0x80u) << "off before anything is written";
        EXPECT_EQ(control.back(), 0x81u);

        // Two circular chains of 240 lines of 320 pixels over the desktop's lines.
        const Desc first = At(board, kPool);
        EXPECT_EQ(first.next, kPool + 16);
        EXPECT_EQ(first.source, kFb);
        EXPECT_EQ(first.frameId, 0u);
        EXPECT_EQ(first.command, 320u * 3);
        EXPECT_EQ(At(board, kPool + 16).source, kFb + 640 * 3);
        EXPECT_EQ(At(board, kPool + 239 * 16).next, kPool);
        const uint32_t spare = kPool + 240 * 16;
        EXPECT_EQ(At(board, spare + 239 * 16).next, spare);
        EXPECT_TRUE(proc.Desktop().Panning());
        EXPECT_EQ(State().descriptorPool.load() != nullptr, true);

        // The window follows the cursor: right and down, back to 40, then x = 35 against the
        // window at 40 moves it to 35, and the chains start at 32 pixels.
        pal::board::SimScreen& screen = board.Screen();
        screen.SetCursor(400, 300);
        ASSERT_TRUE(PanUntil([&] { return proc.Desktop().WindowX() == 80 && proc.Desktop().WindowY() == 60; }));
        const uint32_t line60 = kFb + 60 * 640 * 3;
        ASSERT_TRUE(PanUntil([&] { return At(board, kPool).source == line60 + 80 * 3; }));
        screen.SetCursor(40, 100);
        ASSERT_TRUE(PanUntil([&] { return proc.Desktop().WindowX() == 40; }));
        screen.SetCursor(35, 100);
        ASSERT_TRUE(PanUntil([&] { return proc.Desktop().WindowX() == 35; }));
        ASSERT_TRUE(PanUntil([&] {
            return At(board, kPool).source == line60 + 32 * 3 && At(board, spare).source == line60 + 32 * 3;
        }));
        EXPECT_EQ(At(board, kPool + 16).source, line60 + 640 * 3 + 32 * 3);
        EXPECT_EQ(proc.Desktop().WindowY(), 60u);

        // An Apply of the whole desktop replaces the chains and ends the panning.
        TrySize(host, *dialog, "640", "480");
        EXPECT_FALSE(proc.Desktop().Panning());
        EXPECT_EQ(State().descriptorPool.load(), nullptr);
        EXPECT_EQ(At(board, kPool).source, kFb);
        EXPECT_EQ(At(board, kPool + 479 * 16).next, kPool);
        EXPECT_EQ(board.Peek(kLcd + 0x04) & 0x3FFu, 639u);

        // A smaller area pans again until the dialog ends.
        TrySize(host, *dialog, "320", "480");
        EXPECT_TRUE(proc.Desktop().Panning());
    }
    EXPECT_EQ(State().descriptorPool.load(), nullptr) << "the panning thread ends with the dialog";
}

TEST_F(VirtualDesktopTest, WiderButLowerAreaBuildsItsOwnLines) {
    pal::board::SimBoard& board = StartVga(kWithPool);
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    TrySize(host, *dialog, "800", "240");
    ASSERT_EQ(host.Messages().size(), 1u);
    EXPECT_EQ(board.Peek(kLcd + 0x200), kPool);
    // 240 lines, each the desktop's line and 160 pixels of padding behind the frame buffer,
    // in one circle that ends after the 240th line.
    for (uint32_t line : {0u, 1u, 239u}) {
        const Desc desktop = At(board, kPool + line * 32);
        const Desc padding = At(board, kPool + line * 32 + 16);
        EXPECT_EQ(desktop.source, kFb + line * 640 * 3);
        EXPECT_EQ(desktop.command, 640u * 3);
        EXPECT_EQ(padding.source, kFb + 480 * 640 * 3);
        EXPECT_EQ(padding.command, 160u * 3);
    }
    EXPECT_EQ(At(board, kPool + 479 * 16).next, kPool);
    EXPECT_EQ(At(board, kPool + 480 * 16).next, 0u) << "nothing beyond the area's own lines";
}

TEST_F(VirtualDesktopTest, YesStoresAndRebootsAndTriesTheSizeToo) {
    pal::board::SimBoard& board = StartVga(kWithPool);
    ASSERT_TRUE(AddPxaDisplayKeys(board));
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    dialog->Type(1010, "320");
    host.QueueAnswer(kIdAnswerYes);
    dialog->Click(1);
    ASSERT_EQ(host.Messages().size(), 1u) << host.Messages().back().text;
    bool reboot = false;
    for (const auto& e : board.Log().Entries())
        reboot = reboot || (e.kind == pal::board::LogKind::Oem && e.address == pal::board::kIoctlHalReboot);
    EXPECT_TRUE(reboot);
    pal::Registry stored;  // what the flush left in the device's registry file
    ASSERT_EQ(stored.Open(board.StateDirectory()), ERR_OK);
    auto width = stored.Lookup("Drivers\\Display\\PXA27x\\Config", "CxScreen");
    ASSERT_TRUE(width.has_value());
    EXPECT_EQ(width->data[0] | width->data[1] << 8, 320);
    // Until the image reboots, the size runs in the virtual desktop.
    EXPECT_EQ(board.Peek(kLcd + 0x200), kPool);
    EXPECT_EQ(At(board, kPool).command, 320u * 3);
    EXPECT_TRUE(proc.Desktop().Panning());
}

TEST_F(VirtualDesktopTest, ASizeThatGetsNoCompleteChainLeavesTheControllerAlone) {
    const struct {
        const char* display;
        const char* width;
        const char* height;
        const char* why;
    } cases[] = {
        {"", "320", "240", "a board without frame buffer and pool"},
        {"[Display]\nFrameBuffer=0xA3E00000\nDescriptorPool=0xA3D00000\nDescriptorPoolSize=0x1000\n", "320", "240",
         "a pool too small for two chains of 240 lines"},
        {"[Display]\nWidth=640\nHeight=200\nFrameBuffer=0xA3E00000\nDescriptorPool=0xA3D00000\n", "320", "480",
         "an area higher than the desktop's frame buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        pal::board::SimBoard& board = StartVga(c.display);
        {
            HeadlessDialogHost host;
            LcdSettingsDialogProc proc;
            auto dialog = host.Open(kIddLcdSettings, proc);
            const size_t writesBefore = board.Log().Writes(kLcd, kLcd + 0x1000).size();
            TrySize(host, *dialog, c.width, c.height);
            ASSERT_EQ(host.Messages().size(), 2u);
            EXPECT_EQ(host.Messages()[1].caption, "Error");
            EXPECT_NE(host.Messages()[1].text.find("after a reboot"), std::string::npos);
            EXPECT_EQ(board.Log().Writes(kLcd, kLcd + 0x1000).size(), writesBefore);
            EXPECT_EQ(board.Peek(kLcd + 0x200), 0x12345600u);
            EXPECT_EQ(board.Peek(kLcd) & 1u, 1u);
            EXPECT_FALSE(proc.Desktop().Panning());
            EXPECT_FALSE(dialog->ItemEnabled(1048)) << "nothing to undo";
        }
        pal::board::CloseBoard();
        std::filesystem::remove_all(dir.path() + "/state");
        std::filesystem::remove(dir.path() + "/memory.bin");
    }
}

TEST_F(VirtualDesktopTest, RotateTurnsTheSimulatedDisplay) {
    pal::board::SimBoard& board = StartVga("");
    {
        LcdSettingsDialogProc proc;
        auto dialog = host.Open(kIddLcdSettings, proc);
        EXPECT_EQ(proc.Rotation(), 0u);
        for (uint32_t expected : {1u, 2u, 4u, 0u}) {
            dialog->Click(1069);
            EXPECT_EQ(proc.Rotation(), expected);
            EXPECT_EQ(board.Screen().Orientation(), expected);
        }
    }
    // A rotation this program does not make is read at dialog start and goes to 0.
    board.Screen().SetOrientation(3);
    LcdSettingsDialogProc proc;
    auto dialog = host.Open(kIddLcdSettings, proc);
    EXPECT_EQ(proc.Rotation(), 3u);
    dialog->Click(1069);
    EXPECT_EQ(proc.Rotation(), 0u);
    EXPECT_EQ(board.Screen().Orientation(), 0u);
}

}  // namespace
}  // namespace tweak::test
