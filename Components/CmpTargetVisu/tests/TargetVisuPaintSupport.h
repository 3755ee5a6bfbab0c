// What the interpreter's tests share: a headless instance of 800 x 480 (window buffer and
// background buffer off-screen, no window), paint buffers written with the paint-command writer
// into command data of exactly their size (the sanitizer build then sees every read past it),
// and handlers that tests put into the table for a while to see what reached them.
#pragma once

#include "CmpTargetVisuPaint.h"

#include "CmpLogTestCapture.h"
#include "PalDraw.h"
#include "TestDir.h"
#include "VisuPaintWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace targetvisutest {

inline constexpr RTS_I16 kWidth = 800;
inline constexpr RTS_I16 kHeight = 480;
inline constexpr RTS_UI32 kClientId = 7;

// A paint buffer: its head and command data of exactly the size written.
struct PaintBuffer {
    VisuPaintBuffer head{};
    std::unique_ptr<RTS_UI8[]> data;
};

// Writes the commands; the head is patched after it was filled when patch is given.
PaintBuffer MakeBuffer(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped = false,
                       const std::function<void(VisuPaintBuffer*)>& patch = nullptr);

class PaintTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Re-creates the instance's record with these options and anti-aliasing mode.
    void Reset(RTS_UI32 ulOptions, RTS_UI32 ulAntiAliasingMode = 0);
    // ExecutePaintCommands on a buffer of these commands.
    void Execute(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped = false);
    // Only the command loop (nothing shown, nothing reset afterwards).
    void Run(const std::function<void(VisuPaintWriter*)>& commands, bool bSwapped = false);
    // Puts a handler into the normal table for the test.
    void Replace(RTS_UI32 id, TargetVisuPaintCommandHandler handler);

    // Pixel of a context (0x00RRGGBB).
    static pal::draw::Color Pixel(SysGraphicDeviceContext hDc, int x, int y);
    // Fills the rectangle (right and bottom outside) of a context with the colour.
    static void Fill(SysGraphicDeviceContext hDc, SysGraphicRect rect, RTS_UI32 argb);
    // The log lines written since the test began that contain the text.
    std::vector<std::string> LogLines(const std::string& text) const;

    SysWindowClient client_{};
    TargetVisuInstanceData data_{};
    std::unique_ptr<cmplog::testing::EntryCapture> log_;
    velmora::test::TestDir dir_;

private:
    std::vector<std::pair<RTS_UI32, TargetVisuPaintCommandHandler>> replaced_;
};

}  // namespace targetvisutest
