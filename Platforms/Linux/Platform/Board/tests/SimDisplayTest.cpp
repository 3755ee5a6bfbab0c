// The display of the simulated board: the screen's size, orientation and cursor as programs
// see them through the board, shared with the next process of the device; the frame buffer
// and descriptor pool a description places, and the placements it refuses.
#include "Board.h"
#include "SimBoard.h"
#include "SimDisplay.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace pal::board {
namespace {

class SimDisplayTest : public ::testing::Test {
protected:
    void TearDown() override { CloseBoard(); }

    SimBoard* Open(const std::string& processor, const std::string& display, std::string* error = nullptr) {
        std::string reason;
        const std::string text = "[Board]\nProcessor=" + processor +
                                 "\nMemoryFile=memory.bin\nStateDirectory=state\n[Display]\n" + display;
        if (!OpenBoardFromText(text, dir.path(), &reason)) {
            if (error != nullptr) *error = reason;
            return nullptr;
        }
        return TheSimBoard();
    }

    velmora::test::TestDir dir;
};

TEST_F(SimDisplayTest, ScreenOrientationAndCursorAsProgramsSeeThem) {
    SimBoard* sim = Open("PXA270", "Width=800\nHeight=480\n");
    ASSERT_NE(sim, nullptr);
    Board& board = TheBoard();
    uint32_t w = 0, h = 0, orientation = 7;
    ASSERT_TRUE(board.ScreenSize(&w, &h));
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 480u);
    ASSERT_TRUE(board.QueryDisplayOrientation(&orientation));
    EXPECT_EQ(orientation, 0u);
    DisplayMemory memory;
    EXPECT_FALSE(board.QueryDisplayMemory(&memory)) << "no frame buffer unless described";

    // Turned by 90 degrees the metrics swap; a value the graphics system knows not is refused
    // and logged, but the test's side may set any.
    EXPECT_TRUE(board.SetDisplayOrientation(kOrientation90));
    ASSERT_TRUE(board.ScreenSize(&w, &h));
    EXPECT_EQ(w, 480u);
    EXPECT_EQ(h, 800u);
    EXPECT_FALSE(board.SetDisplayOrientation(3));
    EXPECT_EQ(sim->Screen().Orientation(), kOrientation90);
    bool refusalLogged = false;
    for (const LogEntry& e : sim->Log().Entries())
        refusalLogged = refusalLogged || e.text == "ChangeDisplaySettings orientation 3 refused";
    EXPECT_TRUE(refusalLogged);
    sim->Screen().SetOrientation(3);
    ASSERT_TRUE(board.QueryDisplayOrientation(&orientation));
    EXPECT_EQ(orientation, 3u);
    sim->Screen().SetOrientation(kOrientation180);

    // The cursor stays on the screen.
    sim->Screen().SetCursor(35, 9999);
    int32_t x = 0, y = 0;
    ASSERT_TRUE(board.CursorPosition(&x, &y));
    EXPECT_EQ(x, 35);
    EXPECT_EQ(y, 479);

    // The next process of the device finds orientation and cursor as they were.
    CloseBoard();
    sim = Open("PXA270", "Width=800\nHeight=480\n");
    ASSERT_NE(sim, nullptr);
    EXPECT_EQ(sim->Screen().Orientation(), kOrientation180);
    EXPECT_EQ(sim->Screen().CursorX(), 35);
}

TEST_F(SimDisplayTest, FrameBufferAndPoolWhereTheDescriptionPlacesThem) {
    SimBoard* sim = Open("PXA270", "FrameBuffer=0xA3E00000\nDescriptorPool=0xA3D00000\n");
    ASSERT_NE(sim, nullptr);
    DisplayMemory memory;
    ASSERT_TRUE(TheBoard().QueryDisplayMemory(&memory));
    EXPECT_EQ(memory.frameBuffer, 0xA3E00000u);
    EXPECT_EQ(memory.frameBufferSize, (640u * 480u + 1024u) * 3u);
    EXPECT_EQ(memory.descriptorPool, 0xA3D00000u);
    EXPECT_EQ(memory.descriptorPoolSize, 0x10000u);
    // The pool is memory of the memory file: what is written there stays.
    sim->Poke(memory.descriptorPool + 0x10, 0xA3E00000u);
    EXPECT_EQ(sim->ReadRegister(memory.descriptorPool + 0x10), 0xA3E00000u);
    EXPECT_EQ(sim->DeviceAt(memory.descriptorPool), nullptr);
    CloseBoard();

    const struct {
        const char* display;
        const char* why;
    } refused[] = {
        {"FrameBuffer=0xA3E00000\n", "a frame buffer without a pool"},
        {"FrameBuffer=0xA3E00000\nDescriptorPool=0x44000000\n", "a pool over the display controller"},
        {"FrameBuffer=0xA3E00000\nDescriptorPool=0xA3E10000\n", "a pool inside the frame buffer"},
        {"FrameBuffer=0xA3E00000\nDescriptorPool=0xA3D00008\n", "a pool not aligned to a descriptor"},
        {"FrameBuffer=0x0C100000\nDescriptorPool=0xA3D00000\n", "a frame buffer in AllocPhysMem's memory"},
        {"FrameBuffer=0xFFFF0000\nDescriptorPool=0xA3D00000\n", "a frame buffer past 4 GB"},
        {"Width=0\n", "a screen without pixels"},
    };
    for (const auto& c : refused) {
        std::string error;
        EXPECT_EQ(Open("PXA270", c.display, &error), nullptr) << c.why;
        EXPECT_NE(error.find("display"), std::string::npos) << c.why << ": " << error;
    }
}

TEST_F(SimDisplayTest, TegraControllerHoldsItsTimingRegisters) {
    SimBoard* sim = Open("Tegra2", "");
    ASSERT_NE(sim, nullptr);
    auto* controller = dynamic_cast<TegraDisplayController*>(sim->DeviceAt(0x54200000 + 0x1024));
    ASSERT_NE(controller, nullptr);
    sim->WriteRegister(0x54200000 + TegraDisplayController::kActive, (480u << 16) | 640u);
    EXPECT_EQ(sim->ReadRegister(0x54200000 + TegraDisplayController::kActive), (480u << 16) | 640u);
    EXPECT_EQ(sim->DeviceAt(0x54200000 + TegraDisplayController::kSize), nullptr);
}

// A hardware board whose frame-buffer device answers no screen query offers no display at all.
TEST_F(SimDisplayTest, HardwareBoardWithoutFrameBufferDeviceHasNoDisplay) {
    {
        std::ofstream memory(dir.file("mem"));
        std::ofstream notADevice(dir.file("fb"));
    }
    std::string error;
    ASSERT_TRUE(OpenBoardFromText("[Board]\nKind=hardware\nPhysicalMemoryDevice=mem\nMainId=0x69054117\n"
                                  "[Display]\nFrameBufferDevice=fb\n",
                                  dir.path(), &error))
        << error;
    Board& board = TheBoard();
    uint32_t w = 0, h = 0, orientation = 0;
    int32_t x = 0, y = 0;
    DisplayMemory memory;
    EXPECT_FALSE(board.ScreenSize(&w, &h));
    EXPECT_FALSE(board.QueryDisplayOrientation(&orientation));
    EXPECT_FALSE(board.SetDisplayOrientation(kOrientation90));
    EXPECT_FALSE(board.CursorPosition(&x, &y));
    EXPECT_FALSE(board.QueryDisplayMemory(&memory));
}

}  // namespace
}  // namespace pal::board
