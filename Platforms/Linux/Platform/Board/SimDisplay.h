// The display of the simulated board: the display controllers behind their registers, and the
// screen as the graphics system and the display driver show it to programs.
//
//  - PxaDisplayController: its registers hold what the program writes, and switching the
//    controller off reports the end of the frame at once in the disable-done status bit, which
//    a write of 1 clears.
//  - TegraDisplayController (0x54200000): the timing, clock-control and polarity registers the
//    display settings use hold what the program writes.
//  - SimScreen: the screen's size ("[Display] Width" and "Height", default 640 x 480), the
//    display settings' orientation and the cursor, shared by every process of the device
//    ("display.state"); and, when the description places them, the frame buffer
//    ("[Display] FrameBuffer", a physical address; W x H x 3 bytes and one padding line of 1024
//    pixels) and the frame-descriptor pool ("DescriptorPool", "DescriptorPoolSize", default
//    64 KB) in the memory file. Without them the display driver hands out neither.
#pragma once

#include "Board.h"
#include "SimDevice.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pal::board {

class BoardDescription;

class PxaDisplayController final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0x44000000;
    static constexpr uint32_t kSize = 0x1000;
    static constexpr uint32_t kControl = 0x00;
    static constexpr uint32_t kStatus = 0x38;
    static constexpr uint32_t kEnable = 0x1;
    static constexpr uint32_t kDisableDone = 0x80;

    const char* Name() const override { return "PXA display controller"; }
    void Write(uint32_t offset, unsigned width, uint32_t value) override;
};

class TegraDisplayController final : public SimDevice {
public:
    static constexpr uint32_t kBase = 0x54200000;
    static constexpr uint32_t kSize = 0x40000;
    static constexpr uint32_t kSync = 0x101C;
    static constexpr uint32_t kBackPorch = 0x1020;
    static constexpr uint32_t kActive = 0x1024;
    static constexpr uint32_t kFrontPorch = 0x1028;
    static constexpr uint32_t kClockControl = 0x10B8;
    static constexpr uint32_t kPolarity = 0xC1C;
    static constexpr uint32_t kOutput = 0xC20;

    const char* Name() const override { return "Tegra display controller"; }
};

class SimScreen {
public:
    // The most pixels a padding line of the frame buffer covers (the PXA controller's widest line).
    static constexpr uint32_t kPaddingPixels = 1024;
    static constexpr uint32_t kBytesPerPixel = 3;
    static constexpr uint32_t kDefaultPoolSize = 0x10000;

    explicit SimScreen(SimBoard& board) : board_(board) {}
    // Reads the description; false with the reason when its frame buffer or pool does not fit.
    bool Setup(const BoardDescription& description, std::string* error);

    // The size as the system metrics report it: turned by 90 or 270 degrees it is swapped.
    uint32_t Width() const;
    uint32_t Height() const;
    // The display settings' orientation. Set here it is taken as it stands (also a value the
    // graphics system would refuse); programs go through SimBoard::SetDisplayOrientation.
    uint32_t Orientation() const;
    void SetOrientation(uint32_t orientation);
    // The cursor, kept inside the screen.
    void SetCursor(int32_t x, int32_t y);
    int32_t CursorX() const;
    int32_t CursorY() const;
    // The frame buffer and descriptor pool, when the description places them.
    std::optional<DisplayMemory> Memory() const { return memory_; }

private:
    struct State {
        uint32_t orientation;
        int32_t cursorX;
        int32_t cursorY;
        uint32_t reserved;
    };
    static_assert(sizeof(State) == 16, "display.state holds four words");

    SimBoard& board_;
    uint32_t width_ = 640;
    uint32_t height_ = 480;
    State* state_ = nullptr;
    State local_{};  // when the shared state cannot be had
    std::optional<DisplayMemory> memory_;
};

}  // namespace pal::board
