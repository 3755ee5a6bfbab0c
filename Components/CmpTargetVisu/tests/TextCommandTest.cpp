// Texts on a headless instance: where the lines of a text land (line breaks, the 50-line limit,
// zero-height rectangles, vertical centring) seen as the bands of rows that hold ink, and the
// text cursor that later texts continue from.
#include "TargetVisuPaintSupport.h"

namespace targetvisutest {
namespace {

const pal::draw::Color kWhite = pal::draw::Rgb(255, 255, 255);

void SetFont(VisuPaintWriter* w, RTS_UI16 size) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FONT);
    VisuPaintColor(w, 0xFF000000u);
    VisuPaintU32(w, 0);
    VisuPaintU16(w, size);
    VisuPaintString(w, "DejaVu Sans");
    VisuPaintEnd(w);
}

void TextRect(VisuPaintWriter* w, RTS_I16 x1, RTS_I16 y1, RTS_I16 x2, RTS_I16 y2, RTS_UI32 flags, const std::string& text) {
    VisuPaintBegin(w, TARGETVISU_CMD_DRAW_TEXT_RECT);
    VisuPaintRect(w, x1, y1, x2, y2);
    VisuPaintU32(w, flags);
    VisuPaintStringN(w, text.data(), static_cast<uint16_t>(text.size()));
    VisuPaintEnd(w);
}

class TextCommands : public PaintTest {
protected:
    SysGraphicDeviceContext Target() const { return client_.hWindowBuffer; }
    void Clear() { Fill(Target(), SysGraphicRect{0, 0, kWidth, kHeight}, 0xFFFFFFFFu); }
    RTS_I16 LineHeight() const {
        RTS_I16 h = 0;
        SysGraphicGetFontHeight(Target(), &h);
        return h;
    }
    // Whether rows top .. top + h - 1 hold anything but white (x 0 .. 300).
    bool Ink(int top, int h) const {
        for (int y = top; y < top + h && y < kHeight; ++y) {
            for (int x = 0; x < 300; ++x) {
                if (Pixel(Target(), x, y) != kWhite) return true;
            }
        }
        return false;
    }
    // Which of the first n line bands from y 0 hold ink.
    std::vector<bool> Bands(RTS_I16 h, int n) const {
        std::vector<bool> bands;
        for (int i = 0; i < n; ++i) bands.push_back(Ink(i * h, h));
        return bands;
    }
};

TEST_F(TextCommands, LineBreaksSplitTheTextIntoLines) {
    struct Case {
        std::string text;
        std::vector<bool> bands;
    };
    const Case cases[] = {
        {"PQ\r\nRS", {true, true, false}},
        {"PQ\nRS", {true, true, false}},
        {"PQ\rRS", {true, true, false}},
        {"PQ\n\nRS", {true, false, true}},
        {"\nPQ", {false, true, false}},
        {"PQ\n", {true, false, false}},
        {"PQ\n\rRS", {true, false, true}},
    };
    Run([](VisuPaintWriter* w) { SetFont(w, 12); });
    const RTS_I16 h = LineHeight();
    ASSERT_GT(h, 4);
    for (const Case& c : cases) {
        Clear();
        // A zero-height rectangle: lines one height apart from its top, none cut.
        Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 300, 0, 0, c.text); });
        EXPECT_EQ(Bands(h, 3), c.bands) << "text of " << c.text.size() << " bytes: " << c.text;
    }
    // UTF-16 texts split alike.
    Clear();
    Run([&](VisuPaintWriter* w) {
        const std::u16string text = u"PQ\r\nRS";
        VisuPaintBegin(w, TARGETVISU_CMD_DRAW_TEXT_RECT_W);
        VisuPaintRect(w, 0, 0, 300, 0);
        VisuPaintU32(w, 0);
        VisuPaintStringWN(w, reinterpret_cast<const uint16_t*>(text.data()), static_cast<uint16_t>(text.size()));
        VisuPaintEnd(w);
    });
    EXPECT_EQ(Bands(h, 3), (std::vector<bool>{true, true, false}));
    // Block mode: one line whatever the breaks.
    Clear();
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 300, h - 1, 0x100, "PQ\nRS"); });
    EXPECT_TRUE(Ink(0, h));
    EXPECT_FALSE(Ink(h, h));
}

TEST_F(TextCommands, FiftyLinesAreDrawnAndTheFiftyFirstIsNot) {
    Run([](VisuPaintWriter* w) { SetFont(w, 6); });
    const RTS_I16 h = LineHeight();
    ASSERT_LE(h * 51, kHeight) << "the font is too high for the test";
    std::string text(48, '\n');
    text += "X\nY\nZ";  // lines 49, 50 and 51
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 300, 0, 0, text); });
    EXPECT_FALSE(Ink(0, 48 * h));
    EXPECT_TRUE(Ink(48 * h, h));
    EXPECT_TRUE(Ink(49 * h, h));
    EXPECT_FALSE(Ink(50 * h, h));
}

TEST_F(TextCommands, ACentredBlockSitsInTheMiddleOfItsRectangle) {
    Run([](VisuPaintWriter* w) { SetFont(w, 10); });
    const RTS_I16 h = LineHeight();
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 300, 100, 0x4, "PQ\nRS"); });
    const int top = (100 - 2 * h) / 2;
    EXPECT_FALSE(Ink(0, top));
    EXPECT_TRUE(Ink(top, h));
    EXPECT_TRUE(Ink(top + h, h));
    EXPECT_FALSE(Ink(top + 2 * h, 100 - top - 2 * h + 1));
    // Bottom: the block ends one above the rectangle's bottom.
    Clear();
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 300, 100, 0x8, "PQ"); });
    EXPECT_FALSE(Ink(0, 100 - h - 1));
    EXPECT_TRUE(Ink(100 - h - 1, h + 1));
}

TEST_F(TextCommands, TheTextCursorContinuesWhereTheLastTextEnded) {
    Run([](VisuPaintWriter* w) {
        SetFont(w, 12);
        TextRect(w, 10, 30, 200, 60, 0x20 | 0x400, "AB");
    });
    EXPECT_EQ(data_.TextCursorY, 30);
    EXPECT_EQ(data_.LineStartX, 11);
    EXPECT_EQ(data_.LineStartY, 30);
    const RTS_I16 afterFirst = data_.TextCursorX;
    EXPECT_GT(afterFirst, 10 + 5);
    // A text at the cursor keeps its rectangle's size and starts at the cursor.
    Clear();
    Run([](VisuPaintWriter* w) { TextRect(w, 400, 400, 450, 420, 0x40 | 0x20, "CD"); });
    EXPECT_EQ(data_.TextCursorY, 30);
    EXPECT_GT(data_.TextCursorX, afterFirst + 5);
    EXPECT_TRUE(Ink(30, 20));
    EXPECT_FALSE(Ink(0, 30));
    // Rectangle corners in the other order are swapped back.
    Clear();
    Run([](VisuPaintWriter* w) { TextRect(w, 200, 60, 10, 30, 0x20, "AB"); });
    EXPECT_EQ(data_.TextCursorX, afterFirst);
    EXPECT_EQ(data_.TextCursorY, 30);
}

}  // namespace
}  // namespace targetvisutest

namespace targetvisutest {
namespace {

TEST_F(TextCommands, ShrinkingToFitPicksTheLargestSmallerSizeThatFits) {
    data_.ShrinkTextToFit = 1;
    const std::string text = "A text too wide for its box";
    Run([&](VisuPaintWriter* w) {
        SetFont(w, 12);
        TextRect(w, 0, 0, 120, 30, 0, text);
    });
    SysGraphicFont selected = RTS_INVALID_HANDLE;
    SysGraphicGetFontHandle(Target(), &selected);
    ASSERT_GT(data_.FontCache.Count, 0);
    EXPECT_EQ(selected, data_.FontCache.Entries[data_.FontCache.Count - 1].Font);  // the original is back
    const TargetVisuShrunkFontCache& shrunk = data_.ShrunkFontCache;
    ASSERT_GT(shrunk.Count, 0);
    // The sizes were tried downward from 11; the last one fits (or is 1), the one before does not.
    const std::u16string wide(text.begin(), text.end());
    auto fits = [&](SysGraphicFont font) {
        SysGraphicSetFont(Target(), font, 0xFF000000u, nullptr);
        SysGraphicSize size{120, 30};
        SysGraphicGetTextExtent(Target(), wide.c_str(), SYSGRAPHIC_TEXT_UTF16 | 0x2000, &size);
        return size.width <= 117 && size.height <= 27;
    };
    const TargetVisuShrunkFont& last = shrunk.Entries[shrunk.Count - 1];
    EXPECT_EQ(last.Height, 12 - shrunk.Count);
    EXPECT_TRUE(last.Height == 1 || fits(last.Font));
    if (shrunk.Count > 1) {
        EXPECT_FALSE(fits(shrunk.Entries[shrunk.Count - 2].Font));
    }
    // The same text again makes no new fonts.
    SysGraphicSetFont(Target(), selected, 0xFF000000u, nullptr);
    const RTS_I32 count = shrunk.Count;
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 120, 30, 0, text); });
    EXPECT_EQ(shrunk.Count, count);
    // Flag 0x200 never shrinks; nor does a font the cache did not make.
    TargetVisuShrunkFontCacheClear(&data_.ShrunkFontCache, Target());
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 120, 30, 0x200, text); });
    EXPECT_EQ(shrunk.Count, 0);
    SysGraphicFont own = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateFont(Target(), "DejaVu Sans", 12, 0, &own), ERR_OK);
    SysGraphicSetFont(Target(), own, 0xFF000000u, nullptr);
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 120, 30, 0, text); });
    EXPECT_EQ(shrunk.Count, 0);
    SysGraphicSetFont(Target(), selected, 0xFF000000u, nullptr);
    SysGraphicFreeFont(Target(), own);
}

// The shrunk variants belong to the font they were made from. A font handle is an address, and
// a font made after the base was freed can get the same one: the cache must not take it for the
// base and draw its text in the other face. Here the base handle is set to the new font as that
// reuse would leave it.
TEST_F(TextCommands, AFontAtTheAddressOfAFreedBaseGetsVariantsOfItsOwnFace) {
    data_.ShrinkTextToFit = 1;
    const std::string text = "A text too wide for its box";
    const auto face = [](VisuPaintWriter* w, const char* name) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_FONT);
        VisuPaintColor(w, 0xFF000000u);
        VisuPaintU32(w, 0);
        VisuPaintU16(w, 12);
        VisuPaintString(w, name);
        VisuPaintEnd(w);
    };
    const auto family = [](SysGraphicFont font) {
        return pal::draw::testing::ResolvedFamily(static_cast<pal::draw::Font*>(font));
    };
    Run([&](VisuPaintWriter* w) {
        face(w, "Arial");
        TextRect(w, 0, 0, 120, 30, 0, text);
    });
    SysGraphicFont sans = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetFontHandle(Target(), &sans), ERR_OK);
    ASSERT_GT(data_.ShrunkFontCache.Count, 0);
    ASSERT_EQ(family(data_.ShrunkFontCache.Entries[0].Font), family(sans));
    Run([&](VisuPaintWriter* w) { face(w, "Times New Roman"); });
    SysGraphicFont serif = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicGetFontHandle(Target(), &serif), ERR_OK);
    ASSERT_NE(family(serif), family(sans));
    data_.ShrunkFontCache.Base = serif;
    Run([&](VisuPaintWriter* w) { TextRect(w, 0, 0, 120, 30, 0, text); });
    ASSERT_GT(data_.ShrunkFontCache.Count, 0);
    for (RTS_I32 i = 0; i < data_.ShrunkFontCache.Count; ++i) {
        EXPECT_EQ(family(data_.ShrunkFontCache.Entries[i].Font), family(serif)) << "entry " << i;
    }
}

}  // namespace
}  // namespace targetvisutest
