// Text: the rectangles and formats the platform's text primitive gets (compared exactly), the
// line layout, measuring, and rendered text against golden pictures (with a tolerance, since
// text anti-aliasing varies between font engines).
//
// The golden pictures in tests/golden are written again for review with
//   VELMORA_UPDATE_GOLDEN=1 build/bin/SysGraphic_tests --gtest_filter='Text.*Golden*'
#include "SysGraphicTestSupport.h"

#include <string>

namespace {

using namespace graphictest;
using pal::draw::Rect;

class Text : public GraphicTest {
protected:
    // Width of one character of the monospaced face, and the line height.
    int CharWidth(SysGraphicDeviceContext dc) {
        SysGraphicSize size{};
        EXPECT_EQ(SysGraphicGetTextExtent(dc, u"a", 0, &size), ERR_OK);
        return size.width;
    }
    int LineHeight(SysGraphicDeviceContext dc) {
        RTS_I16 height = 0;
        EXPECT_EQ(SysGraphicGetFontHeight(dc, &height), ERR_OK);
        return height;
    }
    static bool RectIs(const Rect& r, int left, int top, int right, int bottom) {
        return r.left == left && r.top == top && r.right == right && r.bottom == bottom;
    }
    // Whether any pixel of the area is drawn on (not white).
    bool Inked(SysGraphicDeviceContext dc, const Rect& area) {
        for (int y = area.top; y < area.bottom; ++y) {
            for (int x = area.left; x < area.right; ++x) {
                const Color c = Pixel(dc, x, y);
                if (c != pal::draw::kInvalidColor && c != kWhite) return true;
            }
        }
        return false;
    }
};

TEST_F(Text, RectanglesAndFormatsFollowTheFlags) {
    using namespace pal::draw;
    struct Case {
        RTS_UI32 flags;
        SysGraphicRect rect;
        Rect expected;
        unsigned format;
    };
    const Case cases[] = {
        // Right and bottom are inside; a side margin of 2 unless centred or 0x20, 0x40, 0x800.
        {0x0, {10, 10, 109, 29}, {12, 10, 108, 30}, kDtNoPrefix | kDtExpandTabs},
        {0x1, {10, 10, 109, 29}, {10, 10, 110, 30}, kDtNoPrefix | kDtExpandTabs | kDtCenter},
        {0x2, {10, 10, 109, 29}, {12, 10, 108, 30}, kDtNoPrefix | kDtExpandTabs | kDtRight},
        {0x3, {10, 10, 109, 29}, {10, 10, 110, 30}, kDtNoPrefix | kDtExpandTabs},
        {0x20, {10, 10, 109, 29}, {10, 10, 110, 30}, kDtNoPrefix | kDtExpandTabs},
        {0x40, {10, 10, 109, 29}, {10, 10, 110, 30}, kDtNoPrefix | kDtExpandTabs},
        {0x800, {10, 10, 109, 29}, {10, 10, 110, 30}, kDtNoPrefix | kDtExpandTabs},
        {0x4, {0, 0, 20, 20}, {2, 0, 19, 21}, kDtNoPrefix | kDtExpandTabs | kDtVCenter},
        {0x8, {0, 0, 20, 20}, {2, 0, 19, 21}, kDtNoPrefix | kDtExpandTabs | kDtBottom},
        {0xC, {0, 0, 20, 20}, {2, 0, 19, 21}, kDtNoPrefix | kDtExpandTabs},
        {0x10, {0, 0, 20, 20}, {2, 0, 19, 21}, kDtNoPrefix | kDtWordEllipsis},
        {0x200, {0, 0, 20, 20}, {2, 0, 19, 21}, kDtNoPrefix | kDtExpandTabs | kDtEndEllipsis},
        // A zero-width rectangle draws without clipping.
        {0x0, {30, 0, 30, 20}, {32, 0, 29, 21}, kDtNoPrefix | kDtExpandTabs | kDtNoClip},
    };
    SysGraphicDeviceContext dc = Context(128, 64);
    for (const Case& c : cases) {
        TextCalls calls;
        ASSERT_EQ(SysGraphicDrawText(dc, c.rect, "Ab", c.flags), ERR_OK);
        ASSERT_EQ(calls.calls.size(), 1u) << c.flags;
        const auto& call = calls.calls[0];
        EXPECT_TRUE(RectIs(call.rect, c.expected.left, c.expected.top, c.expected.right, c.expected.bottom))
            << "flags 0x" << std::hex << c.flags << ": " << std::dec << call.rect.left << ", " << call.rect.top << ", "
            << call.rect.right << ", " << call.rect.bottom;
        EXPECT_EQ(call.format, c.format) << "flags 0x" << std::hex << c.flags;
        EXPECT_EQ(call.text, u"Ab");
    }

    // The rectangle goes through the active transformation.
    SysGraphicTransformation t = SysGraphicCreateTransformationByValues(2, 0, 0, 2, 1, 0, nullptr);
    SysGraphicSetActiveTransformation(dc, t);
    TextCalls calls;
    SysGraphicDrawText(dc, SysGraphicRect{10, 10, 109, 29}, "Ab", 0x1);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_TRUE(RectIs(calls.calls[0].rect, 21, 20, 221, 60));
    SysGraphicFreeTransformation(t);
}

TEST_F(Text, TextIsDrawnInsideItsRectangleWithTheTextColour) {
    SysGraphicDeviceContext dc = Context(128, 64);
    SysGraphicFont font = nullptr;
    SysGraphicGetFontHandle(dc, &font);
    SysGraphicSetFont(dc, font, kArgbRed, nullptr);
    // Left-aligned into (12, 10)-(108, 30): clipped there.
    SysGraphicDrawText(dc, SysGraphicRect{10, 10, 109, 29}, "WWWWWWWWWWWWWWWWWWWWWWWW", 0);
    EXPECT_TRUE(Inked(dc, Rect{12, 10, 20, 30}));
    EXPECT_FALSE(Inked(dc, Rect{0, 0, 12, 64}));
    EXPECT_FALSE(Inked(dc, Rect{108, 0, 128, 64}));
    int reddest = 0;
    for (int x = 12; x < 108; ++x) {
        for (int y = 10; y < 30; ++y) {
            const Color c = Pixel(dc, x, y);
            if (pal::draw::GreenOf(c) < 40 && pal::draw::BlueOf(c) < 40) reddest = std::max<int>(reddest, pal::draw::RedOf(c));
        }
    }
    EXPECT_GT(reddest, 200);  // the text colour, converted

    // Without the line-break flag only the text up to its first line break is drawn.
    TextCalls calls;
    const char16_t text[] = u"ab\r\ncd";
    SysGraphicDrawText(dc, SysGraphicRect{0, 40, 60, 60}, text, SYSGRAPHIC_TEXT_UTF16);
    ASSERT_EQ(calls.calls.size(), 1u);
    EXPECT_EQ(calls.calls[0].text, u"ab");
    EXPECT_EQ(std::u16string(text), u"ab\r\ncd");

    // 8-bit text: each byte the character of the same value.
    SysGraphicDrawText(dc, SysGraphicRect{0, 40, 60, 60}, "\xE9\x80", 0);
    ASSERT_EQ(calls.calls.size(), 2u);
    EXPECT_EQ(calls.calls[1].text, u"\u00E9\u0080");

    // 8-bit texts are converted whole, however long.
    const std::string longText(2000, 'x');
    SysGraphicDrawText(dc, SysGraphicRect{0, 40, 60, 60}, longText.c_str(), 0);
    ASSERT_EQ(calls.calls.size(), 3u);
    EXPECT_EQ(calls.calls[2].text.size(), 2000u);

    // A zero-width rectangle draws without clipping.
    SysGraphicDeviceContext wide = Context(128, 32);
    SysGraphicDrawText(wide, SysGraphicRect{2, 2, 2, 20}, "Wide text", 0);
    EXPECT_TRUE(Inked(wide, Rect{30, 0, 128, 32}));
}

TEST_F(Text, ThreeWordsWrapIntoThreeLinesFromTheTop) {
    SysGraphicDeviceContext dc = Context(128, 64);
    UseFont(dc, "Courier New", 12);  // monospaced: the wrap does not depend on letter widths
    const int w = CharWidth(dc);
    const int h = LineHeight(dc);
    ASSERT_GT(w, 0);
    // A box five letters wide and three lines high once the margins are taken off.
    const int left = 4;
    const int top = 2;
    const SysGraphicRect rect{left, top, static_cast<RTS_I16>(left + 5 * w + 3), static_cast<RTS_I16>(top + 3 * h - 1)};
    TextCalls calls;
    ASSERT_EQ(SysGraphicDrawText(dc, rect, "abc def ghi", SYSGRAPHIC_TEXT_LINEBREAK), ERR_OK);
    ASSERT_EQ(calls.calls.size(), 3u);
    // Bottom line first; a wrapped line begins with the space it wrapped at.
    const int boxLeft = left + 2 + 1;
    const int boxRight = left + 5 * w + 3 + 1 - 2 - 1;
    EXPECT_EQ(calls.calls[0].text, u" ghi");
    EXPECT_TRUE(RectIs(calls.calls[0].rect, boxLeft, top + 2 * h, boxRight, top + 3 * h));
    EXPECT_EQ(calls.calls[1].text, u" def");
    EXPECT_TRUE(RectIs(calls.calls[1].rect, boxLeft, top + h, boxRight, top + 2 * h));
    EXPECT_EQ(calls.calls[2].text, u"abc");
    EXPECT_TRUE(RectIs(calls.calls[2].rect, boxLeft, top, boxRight, top + h));
    for (int line = 0; line < 3; ++line) EXPECT_TRUE(Inked(dc, Rect{0, top + line * h, 128, top + (line + 1) * h}));

    // Measured in the same box: CR LF at the two wrap points, three lines high.
    SysGraphicSize size{static_cast<RTS_I16>(5 * w), static_cast<RTS_I16>(3 * h)};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"abc def ghi", SYSGRAPHIC_TEXT_MEASURE_IN_BOX | SYSGRAPHIC_TEXT_LINEBREAK,
                                      &size),
              ERR_OK);
    EXPECT_EQ(size.width, 3 * w);
    EXPECT_EQ(size.height, 3 * h);

    // A word wider than the box is never broken: one line, clipped by the platform.
    TextCalls single;
    SysGraphicDrawText(dc, rect, "abcdefghij", SYSGRAPHIC_TEXT_LINEBREAK);
    ASSERT_EQ(single.calls.size(), 1u);
    EXPECT_EQ(single.calls[0].text, u"abcdefghij");
    EXPECT_TRUE(RectIs(single.calls[0].rect, boxLeft, top, boxRight, top + h));

    // A box lower than the text: drawn once into the box as given.
    TextCalls low;
    SysGraphicDrawText(dc, SysGraphicRect{0, 0, 100, static_cast<RTS_I16>(h - 3)}, "abc def ghi",
                       SYSGRAPHIC_TEXT_LINEBREAK);
    ASSERT_EQ(low.calls.size(), 1u);
    EXPECT_TRUE(RectIs(low.calls[0].rect, 2, 0, 99, h - 2));
}

TEST_F(Text, WrappedAndBrokenLinesFormABlockAlignedInTheBox) {
    SysGraphicDeviceContext dc = Context(128, 128);
    UseFont(dc, "Courier New", 26);
    const int w = CharWidth(dc);
    ASSERT_EQ(LineHeight(dc), 30);
    // Five lines in a box of 100 pixels, centred vertically: 3 whole lines (90 pixels) at +5,
    // drawn from the block's bottom up.
    TextCalls calls;
    const SysGraphicRect box{0, 0, static_cast<RTS_I16>(3 * w + 3), 99};  // 3 letters wide inside
    SysGraphicDrawText(dc, box, "aa bb cc dd ee", SYSGRAPHIC_TEXT_LINEBREAK | SYSGRAPHIC_TEXT_VCENTER);
    ASSERT_EQ(calls.calls.size(), 5u);
    EXPECT_EQ(calls.calls[0].text, u" ee");
    EXPECT_TRUE(RectIs(calls.calls[0].rect, 3, 65, 3 * w + 1, 95));
    EXPECT_EQ(calls.calls[2].text, u" cc");
    EXPECT_TRUE(RectIs(calls.calls[2].rect, 3, 5, 3 * w + 1, 35));
    EXPECT_EQ(calls.calls[4].text, u"aa");
    EXPECT_TRUE(RectIs(calls.calls[4].rect, 3, -55, 3 * w + 1, -25));

    // Line feeds start new lines; bottom alignment puts the block at the box's bottom.
    calls.calls.clear();
    SysGraphicDrawText(dc, SysGraphicRect{0, 0, 99, 99}, u"one\r\ntwo",
                       SYSGRAPHIC_TEXT_LINEBREAK | SYSGRAPHIC_TEXT_BOTTOM | SYSGRAPHIC_TEXT_UTF16);
    ASSERT_EQ(calls.calls.size(), 2u);
    EXPECT_EQ(calls.calls[0].text, u"two");
    EXPECT_TRUE(RectIs(calls.calls[0].rect, 3, 70, 97, 100));
    EXPECT_EQ(calls.calls[1].text, u"one");
    EXPECT_TRUE(RectIs(calls.calls[1].rect, 3, 40, 97, 70));
}

TEST_F(Text, BlockAlignmentShrinksToWholeLines) {
    using namespace pal::draw;
    struct Case {
        unsigned format;
        int total;
        Rect expected;
    };
    const Rect box{0, 0, 100, 100};
    const Case cases[] = {
        {kDtVCenter, 150, {1, 5, 99, 95}},    // 5 lines of 30: 3 whole lines at +5
        {kDtVCenter, 60, {1, 20, 99, 80}},    // fits: centred
        {kDtBottom, 60, {1, 39, 99, 100}},    // one above the lines, as the platform places them
        {kDtBottom, 150, {1, 10, 99, 100}},   // too high: whole lines from the bottom
        {0, 60, {1, 0, 99, 60}},              // top
        {0, 150, {1, 0, 99, 90}},             // too high: whole lines from the top
    };
    for (const Case& c : cases) {
        const Rect r = sysgraphic::AlignBlock(box, c.total, 30, c.format);
        EXPECT_TRUE(RectIs(r, c.expected.left, c.expected.top, c.expected.right, c.expected.bottom))
            << c.format << "/" << c.total << ": " << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom;
    }
    // A box of whole lines is not shrunk; a line height of 0 divides nothing.
    const Rect exact = sysgraphic::AlignBlock(Rect{0, 0, 10, 90}, 150, 30, kDtVCenter);
    EXPECT_TRUE(RectIs(exact, 1, -30, 9, 120));
    const Rect zero = sysgraphic::AlignBlock(Rect{0, 0, 10, 90}, 0, 0, kDtBottom);
    EXPECT_TRUE(RectIs(zero, 1, 89, 9, 90));
}

TEST_F(Text, MoreThanAHundredLineFeedsEndOnTheLastRecordedLine) {
    SysGraphicDeviceContext dc = Context(64, 64);
    std::u16string text;
    for (int i = 0; i < 120; ++i) text += u"x\r\n";
    text += u"end";
    TextCalls calls;
    SysGraphicDrawText(dc, SysGraphicRect{0, 0, 63, 30000}, text.c_str(),
                       SYSGRAPHIC_TEXT_LINEBREAK | SYSGRAPHIC_TEXT_UTF16);
    ASSERT_EQ(calls.calls.size(), 101u);
    // The last recorded line keeps the rest of the text.
    EXPECT_EQ(calls.calls[0].text.substr(0, 4), u"x\r\nx");
    EXPECT_EQ(calls.calls[0].text.substr(calls.calls[0].text.size() - 3), u"end");
    EXPECT_EQ(calls.calls[100].text, u"x");
}

TEST_F(Text, ExtentsPlainInABoxAndWrapped) {
    SysGraphicDeviceContext dc = Context();
    SysGraphicSize size{};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"ABC", 0, &size), ERR_OK);
    EXPECT_EQ(size.width, 25);
    EXPECT_EQ(size.height, 14);
    // As one line: line breaks take no room.
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"AB\r\nABC", SYSGRAPHIC_TEXT_UTF16, &size), ERR_OK);
    SysGraphicSize joined{};
    SysGraphicGetTextExtent(dc, u"ABABC", 0, &joined);
    EXPECT_EQ(size.width, joined.width);
    EXPECT_EQ(size.height, 14);
    // In a box: the widest line, the lines' height.
    size = SysGraphicSize{200, 200};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"AB\r\nABC", SYSGRAPHIC_TEXT_MEASURE_IN_BOX, &size), ERR_OK);
    EXPECT_EQ(size.width, 25);
    EXPECT_EQ(size.height, 28);
    // Wrapped in a box too narrow for two words.
    size = SysGraphicSize{40, 100};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"ABC ABC ABC", SYSGRAPHIC_TEXT_MEASURE_IN_BOX | SYSGRAPHIC_TEXT_LINEBREAK,
                                      &size),
              ERR_OK);
    EXPECT_EQ(size.width, 25);
    EXPECT_EQ(size.height, 42);
    // A text that fits is left as it is.
    size = SysGraphicSize{200, 100};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"ABC ABC", SYSGRAPHIC_TEXT_MEASURE_IN_BOX | SYSGRAPHIC_TEXT_LINEBREAK,
                                      &size),
              ERR_OK);
    EXPECT_EQ(size.height, 14);
    // Every prefix of a text, as the character-position measurement asks.
    int previous = 0;
    const std::u16string text = u"Hello, World";
    for (size_t n = 1; n <= text.size(); ++n) {
        ASSERT_EQ(SysGraphicGetTextExtent(dc, text.substr(0, n).c_str(), SYSGRAPHIC_TEXT_UTF16, &size), ERR_OK);
        EXPECT_GE(size.width, previous);
        previous = size.width;
    }
}

TEST_F(Text, RenderedTextMatchesGoldenPictures) {
    SysGraphicDeviceContext dc = Context(64, 64);
    SysGraphicDrawText(dc, SysGraphicRect{0, 0, 63, 15}, "Hello, World", 0);
    UseFont(dc, "Arial", 14, SYSGRAPHIC_FONT_BOLD | SYSGRAPHIC_FONT_ITALIC | SYSGRAPHIC_FONT_UNDERLINE);
    SysGraphicDrawText(dc, SysGraphicRect{0, 16, 63, 33}, "Styled", SYSGRAPHIC_TEXT_HCENTER);
    UseFont(dc, "Courier New", 10);
    SysGraphicDrawText(dc, SysGraphicRect{0, 34, 63, 63}, "one two three", SYSGRAPHIC_TEXT_LINEBREAK | 0x5);
    EXPECT_TRUE(MatchesGolden(dc, Rect{0, 0, 64, 64}, "text-64"));
}

}  // namespace
