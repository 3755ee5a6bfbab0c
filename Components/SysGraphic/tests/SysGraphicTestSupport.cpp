/*
 * Runs the component inside a test process: in-memory image surfaces stand in for windows, and a
 * fixture starts and stops the component through its hooks. A test asks the fixture for a drawing
 * context and selects pens, brushes and fonts through it. The fixture records what it made and
 * releases it at teardown, while the component is still running. The checks then read pixels back
 * from the context, comparing them exactly with rectangles or loosely with a stored picture.
 */
#include "SysGraphicTestSupport.h"

#include "CmpSettingsTestConfig.h"
#include "ComponentRecords.h"
#include "PalProgram.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace graphictest {

namespace {

// Before fontconfig starts: the tests' own fonts, so that text measures the same everywhere.
const bool s_fontsConfigured = [] {
    // The last argument overwrites a value already in the environment, so a developer's own
    // setting cannot change the fonts.
    setenv("FONTCONFIG_FILE", VELMORA_SYSGRAPHIC_FONTS_CONF, 1);
    return true;
}();

RTS_RESULT Hook(RTS_UI32 hook) { return velmora::test::Component(SysGraphic__Entry).HookFunction(hook, 0, 0); }

// Rows are found by the stride, which may be larger than width * 4. The surface must have 4 bytes
// per pixel, and x and y are not checked against its size.
uint32_t RawPixel(cairo_surface_t* surface, int x, int y) {
    const unsigned char* row = cairo_image_surface_get_data(surface) +
                               static_cast<size_t>(y) * static_cast<size_t>(cairo_image_surface_get_stride(surface));
    uint32_t pixel;
    memcpy(&pixel, row + static_cast<size_t>(x) * 4, sizeof(pixel));
    return pixel;
}

}  // namespace

// --- stand-in windows ----------------------------------------------------------------------

StandInWindows::StandInWindows() { pal::draw::SetWindowSurfaces(this); }

StandInWindows::~StandInWindows() {
    // Unregistered before the surfaces go, so the drawing layer holds no pointer to a dying
    // object.
    pal::draw::SetWindowSurfaces(nullptr);
    for (auto& [handle, window] : windows_) cairo_surface_destroy(window.surface);
}

RTS_HANDLE StandInWindows::Add(const pal::draw::Rect& outer, int clientWidth, int clientHeight) {
    // The size is read before the insertion below: the first window gets 0x1000, the second
    // 0x1001. Handles stay unique as long as no entry is removed.
    auto handle = reinterpret_cast<RTS_HANDLE>(static_cast<uintptr_t>(0x1000 + windows_.size()));
    Window& window = windows_[handle];
    window.outer = outer;
    window.surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, clientWidth, clientHeight);
    return handle;
}

bool StandInWindows::OuterRect(RTS_HANDLE hWindow, pal::draw::Rect* pRect) {
    auto it = windows_.find(hWindow);
    if (it == windows_.end()) return false;
    *pRect = it->second.outer;
    return true;
}

cairo_surface_t* StandInWindows::AcquireSurface(RTS_HANDLE hWindow) {
    auto it = windows_.find(hWindow);
    if (it == windows_.end()) return nullptr;
    ++it->second.acquired;
    // The extra reference belongs to the caller and is dropped in ReleaseSurface. The map keeps
    // its own, so the picture outlives each acquire and release pair.
    return cairo_surface_reference(it->second.surface);
}

void StandInWindows::ReleaseSurface(RTS_HANDLE hWindow, cairo_surface_t* surface, bool drawn) {
    // Unlike the two lookups above, an unknown handle throws here, since a release must follow a
    // successful acquire.
    Window& window = windows_.at(hWindow);
    EXPECT_EQ(surface, window.surface);
    ++window.released;
    if (drawn) ++window.releasedDrawn;
    cairo_surface_destroy(surface);
}

// --- the fixture ---------------------------------------------------------------------------

void GraphicTest::SetUp() {
    ASSERT_TRUE(s_fontsConfigured);
    pal::SetProgramDirectoryForTest(dir_.path());
    mainWindow_ = windows_.Add(pal::draw::Rect{0, 0, 640, 480}, 640, 480);
    Restart("");
}

void GraphicTest::TearDown() {
    // Freed while still selected: the contexts keep them until they are deleted.
    if (!contexts_.empty()) {
        // The free calls take a context, so the first one serves for objects made with the others
        // too.
        const SysGraphicDeviceContext hDc = contexts_.front();
        for (SysGraphicFont font : fonts_) EXPECT_EQ(SysGraphicFreeFont(hDc, font), ERR_OK);
        for (SysGraphicPen pen : pens_) EXPECT_EQ(SysGraphicFreePen(hDc, pen), ERR_OK);
        for (SysGraphicBrush brush : brushes_) EXPECT_EQ(SysGraphicFreeBrush(hDc, brush), ERR_OK);
    }
    for (SysGraphicDeviceContext hDc : contexts_) EXPECT_EQ(SysGraphicDeleteDeviceContext(mainWindow_, hDc), ERR_OK);
    contexts_.clear();
    // Last, because the frees and deletions above are calls into the component. Does nothing when
    // the test has already stopped it.
    Stop();
}

// Can be called in the middle of a test to apply other settings. The lines land under the
// component's section header, so callers pass bare key=value lines.
void GraphicTest::Restart(const std::string& lines) {
    Stop();
    ASSERT_EQ(cmpsettings::testing::OpenConfiguration(dir_, "graphic.cfg", "[SysGraphic]\n" + lines), ERR_OK);
    ASSERT_EQ(Hook(CH_INIT), ERR_OK);
    ASSERT_EQ(Hook(CH_INIT2), ERR_OK);
    started_ = true;
}

void GraphicTest::Stop() {
    if (!started_) return;
    EXPECT_EQ(Hook(CH_EXIT), ERR_OK);
    EXPECT_EQ(Hook(CH_POSTEXIT), ERR_OK);
    // Closed after both exit hooks, so the settings are still open while the component shuts down.
    cmpsettings::testing::CloseConfiguration();
    started_ = false;
}

// Gives a white context with a hollow brush and a 12 pixel Arial font, so shapes show only their
// outline until a test picks a brush. No pen is selected here. Failures use EXPECT because ASSERT
// cannot return from a function with a result.
SysGraphicDeviceContext GraphicTest::Context(int width, int height) {
    SysGraphicDeviceContext hDc = RTS_INVALID_HANDLE;
    EXPECT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(mainWindow_, static_cast<RTS_I16>(width),
                                                                    static_cast<RTS_I16>(height), &hDc),
              ERR_OK);
    contexts_.push_back(hDc);
    SysGraphicSetBackgroundColor(hDc, kWhite);
    SysGraphicClearRectangle(hDc, SysGraphicRect{0, 0, static_cast<RTS_I16>(width), static_cast<RTS_I16>(height)});
    UseBrush(hDc, SYSGRAPHIC_BRUSH_HOLLOW, 0);
    UseFont(hDc, "Arial", 12);
    return hDc;
}

void GraphicTest::UsePen(SysGraphicDeviceContext hDc, int width, RTS_UI32 style, RTS_UI32 argb) {
    SysGraphicPen pen = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreatePen(hDc, static_cast<RTS_I16>(width), style, argb, &pen), ERR_OK);
    ASSERT_EQ(SysGraphicSetPen(hDc, pen, nullptr), ERR_OK);
    // Reached only when both calls succeeded, so teardown never frees a handle that was not
    // created.
    pens_.push_back(pen);
}

void GraphicTest::UseBrush(SysGraphicDeviceContext hDc, RTS_UI32 style, RTS_UI32 argb) {
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreateBrush(hDc, style, argb, &brush), ERR_OK);
    ASSERT_EQ(SysGraphicSetBrush(hDc, brush, nullptr), ERR_OK);
    brushes_.push_back(brush);
}

SysGraphicFont GraphicTest::UseFont(SysGraphicDeviceContext hDc, const char* face, int height, RTS_UI32 style) {
    SysGraphicFont font = RTS_INVALID_HANDLE;
    EXPECT_EQ(SysGraphicCreateFont(hDc, face, static_cast<RTS_I16>(height), style, &font), ERR_OK);
    EXPECT_EQ(SysGraphicSetFont(hDc, font, kArgbBlack, nullptr), ERR_OK);
    fonts_.push_back(font);
    return font;
}

// --- checks --------------------------------------------------------------------------------

::testing::AssertionResult Covers(SysGraphicDeviceContext hDc, const std::vector<pal::draw::Rect>& rects, Color color,
                                  Color background) {
    pal::draw::Dc* dc = sysgraphic::ContextOf(hDc)->pOsDc;
    const pal::draw::Size size = pal::draw::SizeOf(dc);
    // Right and bottom are exclusive: Rect{5, 5, 9, 6} expects columns 5 to 8 of row 5. Rectangles
    // may overlap, as one hit is enough.
    auto expected = [&](int x, int y) {
        for (const pal::draw::Rect& r : rects) {
            if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return color;
        }
        return background;
    };
    // A question mark shows a third colour, for example from antialiasing.
    auto symbol = [&](Color c) { return c == color ? '#' : c == background ? '.' : '?'; };
    int wrong = 0;
    std::ostringstream picture;
    for (int y = 0; y < size.height; ++y) {
        std::string got;
        std::string want;
        for (int x = 0; x < size.width; ++x) {
            const Color actual = pal::draw::GetPixel(dc, x, y);
            got.push_back(symbol(actual));
            want.push_back(symbol(expected(x, y)));
            // The whole context is compared, so stray paint outside the rectangles fails too.
            if (actual != expected(x, y)) ++wrong;
        }
        picture << (got == want ? "  " : "! ") << got << "   " << want << '\n';
    }
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << wrong << " pixels differ (drawn | expected):\n" << picture.str();
}

::testing::AssertionResult MatchesGolden(SysGraphicDeviceContext hDc, const pal::draw::Rect& area,
                                         const std::string& name, int maxDiffering, int channelTolerance) {
    cairo_surface_t* source = pal::draw::SurfaceOf(sysgraphic::ContextOf(hDc)->pOsDc);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    cairo_surface_t* crop = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(crop);
    // The negative offset moves the area's top left corner to (0, 0) of the crop.
    cairo_set_source_surface(cr, source, -area.left, -area.top);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Pending drawing must reach the image before RawPixel reads its memory directly.
    cairo_surface_flush(crop);

    const std::string path = std::string(VELMORA_SYSGRAPHIC_GOLDEN_DIR) + "/" + name + ".png";
    const char* update = getenv("VELMORA_UPDATE_GOLDEN");
    // In update mode the picture is written and nothing is compared.
    if (update != nullptr && strcmp(update, "1") == 0) {
        const cairo_status_t status = cairo_surface_write_to_png(crop, path.c_str());
        cairo_surface_destroy(crop);
        if (status != CAIRO_STATUS_SUCCESS) return ::testing::AssertionFailure() << "cannot write " << path;
        return ::testing::AssertionSuccess() << "wrote " << path;
    }

    cairo_surface_t* golden = cairo_image_surface_create_from_png(path.c_str());
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Cairo returns an error surface, not null, for an unreadable file, so the status decides and
    // the destroy below stays valid.
    if (cairo_surface_status(golden) != CAIRO_STATUS_SUCCESS) {
        result = ::testing::AssertionFailure() << "cannot read " << path;
    } else if (cairo_image_surface_get_width(golden) != width || cairo_image_surface_get_height(golden) != height) {
        result = ::testing::AssertionFailure() << path << " is not " << width << " x " << height;
    } else {
        int differing = 0;
        int largest = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint32_t a = RawPixel(crop, x, y);
                const uint32_t b = RawPixel(golden, x, y);
                int worst = 0;
                // Shifts 0, 8 and 16 visit the three colour channels; the top byte is ignored,
                // being unused in RGB24. For 0xFF8040 against 0xF08240 the differences are 0, 2
                // and 15, so worst is 15: a tolerance of 14 counts the pixel, 15 does not.
                for (int shift = 0; shift < 24; shift += 8) {
                    worst = std::max(worst, std::abs(static_cast<int>((a >> shift) & 0xFF) -
                                                     static_cast<int>((b >> shift) & 0xFF)));
                }
                largest = std::max(largest, worst);
                if (worst > channelTolerance) ++differing;
            }
        }
        // With a limit of 12, twelve differing pixels pass and thirteen fail.
        if (differing > maxDiffering) {
            result = ::testing::AssertionFailure()
                     << differing << " pixels differ from " << path << " by more than " << channelTolerance
                     << " (largest channel difference " << largest << "); VELMORA_UPDATE_GOLDEN=1 rewrites it";
        }
    }
    cairo_surface_destroy(golden);
    cairo_surface_destroy(crop);
    return result;
}

// The recorder gets this object's address, so it must stay in place until its destructor clears
// the recorder.
TextCalls::TextCalls() {
    pal::draw::testing::SetTextRecorder(
        [](const pal::draw::testing::TextCall& call, void* user) {
            static_cast<TextCalls*>(user)->calls.push_back(call);
        },
        this);
}

TextCalls::~TextCalls() { pal::draw::testing::SetTextRecorder(nullptr, nullptr); }

}  // namespace graphictest
