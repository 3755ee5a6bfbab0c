// What the drawing tests share: the component started on a configuration of the test's own,
// stand-in windows with a surface each, off-screen contexts to draw into, and the checks of
// covered pixels and of pictures against golden files.
#pragma once

#include "SysGraphicItf.h"
#include "SysGraphicPrivate.h"

#include "PalDraw.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace graphictest {

using pal::draw::Color;
using pal::draw::Rgb;

inline constexpr Color kWhite = Rgb(255, 255, 255);
inline constexpr Color kBlack = Rgb(0, 0, 0);
inline constexpr Color kRed = Rgb(255, 0, 0);
inline constexpr Color kBlue = Rgb(0, 0, 255);
// The same colours as the interface takes them (0xAARRGGBB).
inline constexpr RTS_UI32 kArgbRed = 0xFFFF0000;
inline constexpr RTS_UI32 kArgbBlue = 0xFF0000FF;
inline constexpr RTS_UI32 kArgbBlack = 0xFF000000;
inline constexpr RTS_UI32 kArgbWhite = 0xFFFFFFFF;

// Windows of a window layer that is not there: each has an outer rectangle and a client
// surface of its own, and counts how often its surface was taken and given back.
class StandInWindows : public pal::draw::WindowSurfaces {
public:
    StandInWindows();
    ~StandInWindows() override;

    RTS_HANDLE Add(const pal::draw::Rect& outer, int clientWidth, int clientHeight);

    bool OuterRect(RTS_HANDLE hWindow, pal::draw::Rect* pRect) override;
    cairo_surface_t* AcquireSurface(RTS_HANDLE hWindow) override;
    void ReleaseSurface(RTS_HANDLE hWindow, cairo_surface_t* surface, bool drawn) override;

    struct Window {
        pal::draw::Rect outer;
        cairo_surface_t* surface = nullptr;
        int acquired = 0;
        int released = 0;
        int releasedDrawn = 0;
    };
    Window& Get(RTS_HANDLE hWindow) { return windows_.at(hWindow); }

private:
    std::map<RTS_HANDLE, Window> windows_;
};

// The component from CH_INIT to CH_POSTEXIT on a configuration of the test, a stand-in main
// window, and the contexts a test makes (deleted at its end).
class GraphicTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    // Stops the component (if it runs) and starts it again on [SysGraphic] lines.
    void Restart(const std::string& lines);
    void Stop();

    // An off-screen context of the main window, cleared to white, with a black pen, a hollow
    // brush and Arial 12 selected; deleted when the test ends.
    SysGraphicDeviceContext Context(int width = 64, int height = 64);
    static pal::draw::Dc* OsDc(SysGraphicDeviceContext hDc) { return sysgraphic::ContextOf(hDc)->pOsDc; }
    static Color Pixel(SysGraphicDeviceContext hDc, int x, int y) { return pal::draw::GetPixel(OsDc(hDc), x, y); }

    // Selects a new pen (width, style, ARGB colour) and frees the one it replaces, or a new
    // brush; the new one is freed with the context.
    void UsePen(SysGraphicDeviceContext hDc, int width, RTS_UI32 style, RTS_UI32 argb);
    void UseBrush(SysGraphicDeviceContext hDc, RTS_UI32 style, RTS_UI32 argb);
    // Selects a new font (freed with the test) with black text.
    SysGraphicFont UseFont(SysGraphicDeviceContext hDc, const char* face, int height, RTS_UI32 style = 0);

protected:
    velmora::test::TestDir dir_;
    StandInWindows windows_;
    RTS_HANDLE mainWindow_ = nullptr;

private:
    bool started_ = false;
    std::vector<SysGraphicDeviceContext> contexts_;
    std::vector<SysGraphicFont> fonts_;
    std::vector<SysGraphicPen> pens_;
    std::vector<SysGraphicBrush> brushes_;
};

// Every pixel of the context: those inside one of the rectangles in the colour, all others
// in the background colour. The failure message shows the picture as text.
::testing::AssertionResult Covers(SysGraphicDeviceContext hDc, const std::vector<pal::draw::Rect>& rects, Color color,
                                  Color background = kWhite);

// The area of the context against the golden picture tests/golden/<name>.png: pixels whose
// channels differ by more than channelTolerance are counted, at most maxDiffering may. With
// VELMORA_UPDATE_GOLDEN=1 in the environment the picture is written instead (for review).
::testing::AssertionResult MatchesGolden(SysGraphicDeviceContext hDc, const pal::draw::Rect& area,
                                         const std::string& name, int maxDiffering = 6, int channelTolerance = 64);

// The drawing DrawText calls made while it lives.
class TextCalls {
public:
    TextCalls();
    ~TextCalls();
    std::vector<pal::draw::testing::TextCall> calls;
};

}  // namespace graphictest
