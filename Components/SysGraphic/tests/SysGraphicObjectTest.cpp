// Pens, brushes and fonts: colours, kinds, selection, reference counting; font files from
// the settings.
#include "PangoSortGate.h"
#include "SysGraphicTestSupport.h"

#include "CmpLogTestCapture.h"
#include "PalDrawPrivate.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace graphictest;
using pal::draw::Rect;

class Objects : public GraphicTest {};

TEST_F(Objects, ColoursSwapRedAndBlueAndDropAlpha) {
    EXPECT_EQ(SysGraphicConvertColor(0x80FF8000), 0x000080FFu);
    EXPECT_EQ(SysGraphicConvertColor(0xFF112233), 0x00332211u);

    SysGraphicDeviceContext dc = Context();
    SysGraphicFont font = nullptr;
    ASSERT_EQ(SysGraphicGetFontHandle(dc, &font), ERR_OK);
    SysGraphicFont previous = nullptr;
    RTS_UI32 textColor = 0;
    ASSERT_EQ(SysGraphicSetFont2(dc, font, 0xFF112233, &previous, &textColor), ERR_OK);
    EXPECT_EQ(textColor, 0x00112233u);
    EXPECT_EQ(previous, font);
    EXPECT_EQ(pal::draw::TextColor(OsDc(dc)), Rgb(0x11, 0x22, 0x33));
}

TEST_F(Objects, BrushesArePlatformBrushesRecordedInTheContext) {
    SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(mainWindow_, 16, 16, &dc), ERR_OK);
    SysGraphicSetBackgroundColor(dc, kWhite);
    SysGraphicClearRectangle(dc, SysGraphicRect{0, 0, 16, 16});

    SysGraphicBrush hollow = nullptr;
    SysGraphicBrush solid = nullptr;
    ASSERT_EQ(SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_HOLLOW, kArgbRed, &hollow), ERR_OK);
    ASSERT_EQ(SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed, &solid), ERR_OK);
    SysGraphicPen nullPen = nullptr;
    ASSERT_EQ(SysGraphicCreatePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0, &nullPen), ERR_OK);
    SysGraphicSetPen(dc, nullPen, nullptr);

    SysGraphicBrush previous = nullptr;
    ASSERT_EQ(SysGraphicSetBrush(dc, hollow, &previous), ERR_OK);
    EXPECT_EQ(previous, RTS_INVALID_HANDLE);  // none recorded before
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 3, 3}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(dc, 1, 1), kWhite);  // hollow, whatever its colour

    ASSERT_EQ(SysGraphicSetBrush(dc, solid, &previous), ERR_OK);
    EXPECT_EQ(previous, hollow);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 3, 3}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(dc, 1, 1), kRed);

    // A null brush clears the record and selects nothing: the solid brush still fills.
    ASSERT_EQ(SysGraphicSetBrush(dc, nullptr, &previous), ERR_OK);
    EXPECT_EQ(previous, solid);
    EXPECT_EQ(sysgraphic::ContextOf(dc)->pBrush, nullptr);
    SysGraphicDrawRect(dc, SysGraphicRect{5, 5, 6, 6}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(dc, 5, 5), kRed);

    EXPECT_EQ(SysGraphicFreeBrush(dc, hollow), ERR_OK);
    EXPECT_EQ(SysGraphicFreeBrush(dc, solid), ERR_OK);  // still selected in the platform
    SysGraphicDrawRect(dc, SysGraphicRect{8, 8, 9, 9}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(dc, 8, 8), kRed);
    EXPECT_EQ(SysGraphicFreePen(dc, nullPen), ERR_OK);
    EXPECT_EQ(SysGraphicDeleteDeviceContext(mainWindow_, dc), ERR_OK);
}

TEST_F(Objects, ObjectsFreedWhileSelectedStayUsableUntilReplaced) {
    SysGraphicDeviceContext dc = Context();
    SysGraphicPen pen = nullptr;
    SysGraphicBrush brush = nullptr;
    ASSERT_EQ(SysGraphicCreatePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlue, &pen), ERR_OK);
    ASSERT_EQ(SysGraphicCreateBrush(dc, SYSGRAPHIC_BRUSH_SOLID, kArgbRed, &brush), ERR_OK);
    SysGraphicFont font = nullptr;
    ASSERT_EQ(SysGraphicCreateFont(dc, "Arial", 20, SYSGRAPHIC_FONT_BOLD, &font), ERR_OK);
    SysGraphicPen previousPen = nullptr;
    SysGraphicFont previousFont = nullptr;
    ASSERT_EQ(SysGraphicSetPen(dc, pen, &previousPen), ERR_OK);
    ASSERT_EQ(SysGraphicSetBrush(dc, brush, nullptr), ERR_OK);
    ASSERT_EQ(SysGraphicSetFont(dc, font, kArgbBlack, &previousFont), ERR_OK);
    EXPECT_NE(previousPen, nullptr);  // the platform pen selected before
    EXPECT_NE(previousPen, RTS_INVALID_HANDLE);

    // Freed while selected (the original platform refused this; a plain free would leave
    // the context with dangling objects).
    EXPECT_EQ(SysGraphicFreePen(dc, pen), ERR_OK);
    EXPECT_EQ(SysGraphicFreeBrush(dc, brush), ERR_OK);
    EXPECT_EQ(SysGraphicFreeFont(dc, font), ERR_OK);
    SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
    EXPECT_EQ(Pixel(dc, 10, 10), kBlue);
    EXPECT_EQ(Pixel(dc, 15, 15), kRed);
    SysGraphicSize size{};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"ABC", 0, &size), ERR_OK);
    EXPECT_GT(size.height, 20);  // still the 20 pixel font
    EXPECT_EQ(SysGraphicDrawText(dc, SysGraphicRect{0, 30, 63, 60}, "AB", 0), ERR_OK);

    // Replaced: released now (the sanitizer build would see a leak or a late use).
    ASSERT_EQ(SysGraphicSetPen(dc, previousPen, nullptr), ERR_OK);
    ASSERT_EQ(SysGraphicSetFont(dc, previousFont, kArgbBlack, nullptr), ERR_OK);
    ASSERT_EQ(SysGraphicSetBrush(dc, nullptr, nullptr), ERR_OK);
}

TEST_F(Objects, FontsTakeFaceHeightAndStyle) {
    SysGraphicDeviceContext dc = Context();
    SysGraphicFont font = UseFont(dc, "Arial", 12, SYSGRAPHIC_FONT_ITALIC | SYSGRAPHIC_FONT_BOLD);
    EXPECT_EQ(pal::draw::testing::ResolvedFamily(static_cast<pal::draw::Font*>(font)), "Liberation Sans");
    SysGraphicTextMetrics metrics{};
    ASSERT_EQ(SysGraphicGetTextMetrics(dc, &metrics), ERR_OK);
    EXPECT_EQ(metrics.weight, 700);
    EXPECT_EQ(metrics.italic, 1);
    EXPECT_EQ(metrics.underlined, 0);
    EXPECT_EQ(metrics.height, 14);  // character height 12: ascent 11 and descent 3
    EXPECT_EQ(metrics.ascent, 11);
    RTS_I16 height = 0;
    ASSERT_EQ(SysGraphicGetFontHeight(dc, &height), ERR_OK);
    EXPECT_EQ(height, 14);

    SysGraphicFont handle = nullptr;
    ASSERT_EQ(SysGraphicGetFontHandle(dc, &handle), ERR_OK);
    EXPECT_EQ(handle, font);
    SysGraphicFont windowFont = nullptr;
    ASSERT_EQ(SysGraphicGetSysWindowFont(RTS_INVALID_HANDLE, font, &windowFont), ERR_OK);
    EXPECT_EQ(windowFont, font);

    // Underline and strike-out; a face name of more than 31 characters is cut to 31.
    UseFont(dc, "Courier New", 16, SYSGRAPHIC_FONT_UNDERLINE | SYSGRAPHIC_FONT_STRIKEOUT);
    ASSERT_EQ(SysGraphicGetTextMetrics(dc, &metrics), ERR_OK);
    EXPECT_EQ(metrics.underlined, 1);
    EXPECT_EQ(metrics.struckOut, 1);
    EXPECT_EQ(metrics.weight, 400);
    SysGraphicFont longName = UseFont(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij", 12);
    EXPECT_STREQ(pango_font_description_get_family(static_cast<pal::draw::Font*>(longName)->description),
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde");
}

// The font-file fixture: the program directory holds copies of Debian's DejaVu fonts, which
// the tests' own fontconfig file does not know.
class FontFiles : public GraphicTest {
protected:
    void Copy(const char* from, const std::string& to) {
        std::ifstream in(std::string("/usr/share/fonts/truetype/dejavu/") + from, std::ios::binary);
        ASSERT_TRUE(in.good()) << from << " (fonts-dejavu-core)";
        dir_.write(to, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::string Resolved(const char* face) {
        pal::draw::FontSpec spec;
        const std::u16string name(face, face + strlen(face));
        spec.face = name;
        pal::draw::Font* font = pal::draw::CreateFont(spec);
        std::string family = pal::draw::testing::ResolvedFamily(font);
        pal::draw::Release(font);
        return family;
    }
};

TEST_F(FontFiles, KeysAreReadUpToTheFirstGapAndRemovedAtExit) {
    Copy("DejaVuSans.ttf", "sans.ttf");
    Copy("DejaVuSerif.ttf", "fonts/serif.ttf");
    Copy("DejaVuSansMono.ttf", "mono.ttf");
    ASSERT_EQ(Resolved("DejaVu Sans"), "Liberation Sans");

    // n = 0, 1 and 3: the gap at 2 ends the list.
    Restart("Graphics.Font.0=sans.ttf\nGraphics.Font.1=fonts\\serif.ttf\nGraphics.Font.3=mono.ttf\n");
    EXPECT_EQ(Resolved("DejaVu Sans"), "DejaVu Sans");
    EXPECT_EQ(Resolved("DejaVu Serif"), "DejaVu Serif");
    EXPECT_EQ(Resolved("DejaVu Sans Mono"), "Liberation Sans");

    // Usable by name through the component.
    SysGraphicDeviceContext dc = Context();
    SysGraphicFont font = UseFont(dc, "DejaVu Sans", 12);
    EXPECT_EQ(pal::draw::testing::ResolvedFamily(static_cast<pal::draw::Font*>(font)), "DejaVu Sans");

    Stop();
    EXPECT_EQ(Resolved("DejaVu Sans"), "Liberation Sans");
    EXPECT_EQ(Resolved("DejaVu Serif"), "Liberation Sans");

    // Without key 0 nothing is installed, even with key 1.
    Restart("Graphics.Font.1=sans.ttf\n");
    EXPECT_EQ(Resolved("DejaVu Sans"), "Liberation Sans");
}

TEST_F(FontFiles, AFileThatCannotBeLoadedIsLoggedAndSkipped) {
    Copy("DejaVuSans.ttf", "sans.ttf");
    dir_.write("broken.ttf", "not a font");
    cmplog::testing::EntryCapture log;
    Restart("Graphics.Font.0=missing.ttf\nGraphics.Font.1=broken.ttf\nGraphics.Font.2=sans.ttf\n");
    EXPECT_EQ(Resolved("DejaVu Sans"), "DejaVu Sans");
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysGraphic, "Loading font failed"), 2u) << log.text();
    for (const LogEntry& e : log.entries()) {
        EXPECT_EQ(e.ClassId, static_cast<RTS_UI32>(LOG_ERROR));
        EXPECT_EQ(e.ErrorId, 1u);
    }
    // Their removal fails the same way; the file that was added goes.
    Stop();
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysGraphic, "Loading font failed"), 4u) << log.text();
    EXPECT_EQ(Resolved("DejaVu Sans"), "Liberation Sans");
}

// Pango sorts the fallback fonts of each new lookup on a thread of its own and does not wait
// for it. A change of the font files while such a sort runs must leave that thread nothing of
// the font map to free: it did, and its removal from the map's tables, made while the change
// freed and rebuilt them, crashed the process now and then.
TEST_F(FontFiles, AChangeWhileTheLibrarySortsFontsLeavesItsThreadNothingToFree) {
    Copy("DejaVuSans.ttf", "sans.ttf");
    SysGraphicDeviceContext dc = Context();
    UseFont(dc, "DejaVu Sans", 20);
    SysGraphicSize before{};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"Mmmmmmmmmm", 0, &before), ERR_OK);

    pangogate::Hold();
    // A face not looked up before: its sort waits at the gate.
    static int run = 0;
    const std::string face = "Face Of The Gate " + std::to_string(++run);
    EXPECT_EQ(Resolved(face.c_str()), "Liberation Sans");
    const bool held = pangogate::WaitHeld();
    Restart("Graphics.Font.0=sans.ttf\n");
    pangogate::Release();
    ASSERT_TRUE(held);
    ASSERT_TRUE(pangogate::WaitThreadsEnded());
    EXPECT_EQ(pangogate::LookupsOnSortThreads(), 0);

    // Lookups, and the context made before the change, see the new fonts.
    EXPECT_EQ(Resolved("DejaVu Sans"), "DejaVu Sans");
    SysGraphicSize after{};
    ASSERT_EQ(SysGraphicGetTextExtent(dc, u"Mmmmmmmmmm", 0, &after), ERR_OK);
    EXPECT_GT(after.width, before.width);
}

}  // namespace
