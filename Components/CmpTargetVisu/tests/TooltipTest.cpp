// Tooltips: where the box goes for an anchor near each edge, the box drawn into the window
// buffer whatever the render target, its height for two lines, and the area reported only when
// it changes (always with report mode 1).
#include "TargetVisuPaintSupport.h"

namespace targetvisutest {
namespace {

bool SameRect(const SysGraphicRect& a, const SysGraphicRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

void Tooltip(VisuPaintWriter* w, const char* text, RTS_I16 x, RTS_I16 y, RTS_UI32 mode) {
    VisuPaintBegin(w, TARGETVISU_CMD_SHOW_TOOLTIP);
    VisuPaintString(w, text);
    VisuPaintPoint(w, x, y);
    VisuPaintU32(w, mode);
    VisuPaintEnd(w);
}

TEST(TooltipPlacement, TheBoxStaysInsideTheClientArea) {
    struct Case {
        SysGraphicPoint anchor;
        SysGraphicSize box;
        SysGraphicRect placed;
    };
    const SysGraphicSize client{800, 480};
    const Case cases[] = {
        {{10, 10}, {60, 20}, {30, 30, 90, 50}},        // right of and below the anchor
        {{790, 470}, {60, 20}, {704, 430, 764, 450}},  // left of and above it
        {{30, 5}, {780, 20}, {10, 25, 790, 45}},       // too wide for either side: from x 10
        {{30, 5}, {795, 20}, {0, 25, 795, 45}},        // wider still: from x 0
        {{10, 10}, {60, 460}, {30, 10, 90, 470}},      // too high: from y 10
    };
    for (const Case& c : cases) {
        const SysGraphicRect r = TargetVisuPlaceTooltip(c.anchor, c.box, client);
        EXPECT_TRUE(SameRect(r, c.placed)) << c.anchor.x << "," << c.anchor.y << ": " << r.left << "," << r.top << ","
                                           << r.right << "," << r.bottom;
    }
}

using Tooltips = PaintTest;

TEST_F(Tooltips, TheBoxIsDrawnIntoTheWindowBufferAndItsAreaKept) {
    data_.RenderLocation = 1;  // the tooltip still goes to the window buffer
    Run([](VisuPaintWriter* w) { Tooltip(w, "Tip", 10, 10, 0); });
    const pal::draw::Color background = pal::draw::Rgb(0xFF, 0xFF, 0xE1);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 30, 30), pal::draw::Rgb(0, 0, 0));  // the box's corner
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 31, 31), background);
    EXPECT_EQ(Pixel(client_.hBackground, 31, 31), pal::draw::Rgb(255, 255, 255));
    const SysGraphicRect one = TargetVisuLastTooltipArea();
    EXPECT_EQ(one.left, 28);
    EXPECT_EQ(one.top, 28);
    const RTS_I32 oneLine = one.bottom - one.top;
    // Two lines: one line height more.
    Run([](VisuPaintWriter* w) { Tooltip(w, "Tip\nTop", 10, 10, 0); });
    const SysGraphicRect two = TargetVisuLastTooltipArea();
    RTS_I16 h = 0;
    SysGraphicGetFontHeight(client_.hWindowBuffer, &h);
    EXPECT_GT(h, 0);
    EXPECT_GT(two.bottom - two.top, oneLine);
    // Report mode 1 reports the same area again; it stays the last one.
    Run([](VisuPaintWriter* w) { Tooltip(w, "Tip\nTop", 10, 10, 1); });
    EXPECT_TRUE(SameRect(TargetVisuLastTooltipArea(), two));
}

TEST_F(Tooltips, TheFontSelectedBeforeComesBack) {
    auto setFont = [](VisuPaintWriter* w, RTS_UI16 size) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_FONT);
        VisuPaintColor(w, 0xFF0000FFu);
        VisuPaintU32(w, 0);
        VisuPaintU16(w, size);
        VisuPaintString(w, "DejaVu Sans");
        VisuPaintEnd(w);
    };
    Run([&](VisuPaintWriter* w) {
        setFont(w, 30);
        Tooltip(w, "Tip", 10, 10, 1);
    });
    SysGraphicFont selected = RTS_INVALID_HANDLE;
    SysGraphicGetFontHandle(client_.hWindowBuffer, &selected);
    EXPECT_EQ(selected, data_.FontCache.Entries[0].Font);
    // A selected font that the cache replaced lives by its selection only: after the tooltip the
    // default font is selected (the sanitizer build sees a freed font used).
    // New fonts, selected in the background buffer, until every entry was replaced once.
    data_.RenderLocation = 1;
    Run([&](VisuPaintWriter* w) {
        for (RTS_UI16 i = 0; i < 2 * TARGETVISU_FONT_CACHE_SIZE; ++i) setFont(w, static_cast<RTS_UI16>(40 + i));
    });
    data_.RenderLocation = 0;
    SysGraphicGetFontHandle(client_.hWindowBuffer, &selected);
    RTS_I32 found = 0;
    for (RTS_I32 i = 0; i < data_.FontCache.Count; ++i) found += data_.FontCache.Entries[i].Font == selected ? 1 : 0;
    ASSERT_EQ(found, 0);  // replaced, still selected
    Run([&](VisuPaintWriter* w) { Tooltip(w, "Tip", 10, 10, 1); });
    SysGraphicGetFontHandle(client_.hWindowBuffer, &selected);
    bool isDefault = false;
    for (RTS_I32 i = 0; i < data_.FontCache.Count; ++i) {
        const TargetVisuFontCacheEntry& e = data_.FontCache.Entries[i];
        if (e.Font == selected) isDefault = strcmp(e.Face, TARGETVISU_DEFAULT_FONT_FACE) == 0;
    }
    EXPECT_TRUE(isDefault);
}

}  // namespace
}  // namespace targetvisutest
