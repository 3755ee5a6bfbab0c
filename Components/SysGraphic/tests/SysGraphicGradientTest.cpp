// Gradient fills and the gradient library: the numbers the drawing layer passes (through a
// recording stand-in of the library), the pictures the real library paints, the drawing layer
// without the library; pattern brushes.
#include "SysGraphicTestSupport.h"

#include "CmpLogTestCapture.h"
#include "PalModule.h"
#include "RenderUtilsRecording.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace graphictest;
using pal::draw::Rect;

// Colours carry alpha in the top byte, then red, green and blue: colours 1 and 2 are opaque red
// and blue, colour 3 is green at alpha 0x80, about half transparent.
constexpr RTS_UI32 kColour1 = 0xFFFF0000;
constexpr RTS_UI32 kColour2 = 0xFF0000FF;
constexpr RTS_UI32 kColour3 = 0x8000FF00;

// Fixture whose brushes all point at the one record gradient_. A test binds a brush once with
// UseGradient and then changes what the next draw paints by rewriting that record through
// SetGradient, without creating or selecting another brush.
class Gradients : public GraphicTest {
protected:
    // The brushes go first, because freeing them takes the context they were made for. Only the
    // last context given to UseGradient is remembered, so a test should bind gradient brushes in a
    // single context. With no brush bound the loop does nothing and the invalid gradientDc_ is
    // never used.
    void TearDown() override {
        for (SysGraphicBrush brush : gradientBrushes_) SysGraphicFreeBrush(gradientDc_, brush);
        GraphicTest::TearDown();
    }

    // The library file as "RenderUtils.dll" in the program directory, bound by a new start.
    void UseLibrary(const char* file) {
        // overwrite_existing lets the copy replace a library already lying in the directory. This
        // overload throws when the copy fails, so the test cannot go on with no library or an
        // older one.
        std::filesystem::copy_file(file, dir_.file(SYSGRAPHIC_RENDERUTILS_FILE),
                                   std::filesystem::copy_options::overwrite_existing);
        Restart("");
    }
    // The recording stand-in, its record emptied before the start that binds it.
    void UseRecorder() {
        std::filesystem::copy_file(VELMORA_RENDERUTILS_RECORDER, dir_.file(SYSGRAPHIC_RENDERUTILS_FILE),
                                   std::filesystem::copy_options::overwrite_existing);
        // Opening the same file that the component binds gives the test the same loaded module,
        // and so the same record of calls. The handle is not closed here, which keeps recorded_
        // callable even after Stop() has ended the component.
        void* module = pal::ModuleOpen(dir_.file(SYSGRAPHIC_RENDERUTILS_FILE));
        ASSERT_NE(module, nullptr);
        recorded_ = reinterpret_cast<PFRecordedCalls>(pal::ModuleSymbol(module, kRecordedCallsName));
        auto clear = reinterpret_cast<PFClearRecordedCalls>(pal::ModuleSymbol(module, kClearRecordedCallsName));
        ASSERT_NE(recorded_, nullptr);
        ASSERT_NE(clear, nullptr);
        // The record must be emptied before Restart, not after it: the start itself makes the
        // initialise call, and one test expects to find exactly one of these.
        clear();
        Restart("");
    }
    // Copies the recorded calls in their recorded order; a null name keeps all of them, otherwise
    // names are compared by text. UseRecorder must have run first, as recorded_ is null until
    // then. The record grows through the whole test, so callers count differences, filter by name
    // or look at the last entry.
    std::vector<RecordedCall> Calls(const char* name = nullptr) const {
        const RecordedCall* calls = nullptr;
        const size_t count = recorded_(&calls);
        std::vector<RecordedCall> list;
        for (size_t i = 0; i < count; ++i) {
            if (name == nullptr || std::string(calls[i].name) == name) list.push_back(calls[i]);
        }
        return list;
    }
    // Cuts the array to the integers really passed, so comparing the vectors checks the number of
    // arguments as well as their values: 14 for a linear call, 12 for a radial one.
    static std::vector<int32_t> Ints(const RecordedCall& call) {
        return std::vector<int32_t>(call.ints, call.ints + call.intCount);
    }

    // Records a brush of the test's gradient record in the context.
    void UseGradient(SysGraphicDeviceContext dc) {
        SysGraphicBrush brush = RTS_INVALID_HANDLE;
        // The brush stores the address of gradient_ and does not copy it, which is why a test may
        // call SetGradient before or after this.
        ASSERT_EQ(SysGraphicCreateGradientBrush(dc, &gradient_, SysGraphicRect{}, &brush), ERR_OK);
        ASSERT_EQ(SysGraphicSetBrush(dc, brush, nullptr), ERR_OK);
        gradientBrushes_.push_back(brush);
        gradientDc_ = dc;
    }
    // Overwrites the whole record in place, so any argument left out returns to its default:
    // centre 50, 50 and colour 3 off. The kind is a plain number so that a test can also pass one
    // the library does not paint.
    void SetGradient(RTS_UI32 kind, RTS_UI32 angle, RTS_UI32 centreX = 50, RTS_UI32 centreY = 50,
                     RTS_UI32 useColour3 = 0) {
        gradient_ = SysGraphicGradient{0, kColour1, kColour2, angle, centreX, centreY, kind, useColour3, 0, kColour3};
    }

    // Must stay at this address for as long as a brush made from it is in use; TearDown frees the
    // brushes while the fixture, and with it this member, still exists.
    SysGraphicGradient gradient_{};
    PFRecordedCalls recorded_ = nullptr;
    std::vector<SysGraphicBrush> gradientBrushes_;
    SysGraphicDeviceContext gradientDc_ = RTS_INVALID_HANDLE;
};

// --- what the drawing layer passes -------------------------------------------------------------

TEST_F(Gradients, TheLibraryGetsTheAxisOrCentreAndRadiusOfEachGradient) {
    UseRecorder();
    SysGraphicDeviceContext dc = Context(200, 200);
    UseGradient(dc);
    // The recorder keeps colours among its signed integers, so the expected values need the same
    // bit pattern as int32_t; 0xFFFF0000 becomes a negative number.
    const auto c1 = static_cast<int32_t>(kColour1);
    const auto c2 = static_cast<int32_t>(kColour2);
    const auto c3 = static_cast<int32_t>(kColour3);
    // The integers are first colour, second colour, kind, shape and the rectangle, then the axis
    // start and end (linear, axial) or the centre (radial), and two values that are 0 here. Angles
    // from 180 up to 360 exchange the colours and use the angle less 180. For 200 that is 20
    // degrees: in a 100 by 50 box the half length is 50 cos 20 + 25 sin 20 = 55.5, so the axis
    // runs from (-2, 6) to (102, 44) around the centre (50, 25).
    const struct {
        const char* name;
        RTS_UI32 kind;
        RTS_UI32 angle;
        RTS_UI32 centreX;
        RTS_UI32 centreY;
        RTS_UI32 useColour3;
        SysGraphicRect rect;
        std::vector<int32_t> ints;  // after the render context
        // Distance from the centre to the farthest corner. Centre values are percentages of the
        // rectangle: 25 and 100 in a 100 by 40 box give (25, 40), whose farthest corner (100, 0)
        // is 75 and 40 away, so the radius is 85. The roots are taken in float before being
        // widened, because the comparison below is exact.
        double radius;              // radial only
    } cases[] = {
        {"linear 0", 0, 0, 0, 0, 0, {0, 0, 100, 50}, {c1, c2, 0, 0, 0, 0, 100, 50, 0, 25, 100, 25, 0, 0}, 0},
        {"linear 90", 0, 90, 0, 0, 0, {0, 0, 100, 50}, {c1, c2, 0, 0, 0, 0, 100, 50, 50, 0, 50, 50, 0, 0}, 0},
        {"linear 45, through the corner", 0, 45, 0, 0, 0, {0, 0, 100, 100},
         {c1, c2, 0, 0, 0, 0, 100, 100, 0, 0, 100, 100, 0, 0}, 0},
        {"linear 135, from the top right", 0, 135, 0, 0, 0, {0, 0, 100, 100},
         {c1, c2, 0, 0, 0, 0, 100, 100, 100, 0, 0, 100, 0, 0}, 0},
        {"linear 270 is 90 with the colours exchanged", 0, 270, 0, 0, 0, {0, 0, 100, 50},
         {c2, c1, 0, 0, 0, 0, 100, 50, 50, 0, 50, 50, 0, 0}, 0},
        {"linear 360 is 0", 0, 360, 0, 0, 0, {0, 0, 100, 50}, {c1, c2, 0, 0, 0, 0, 100, 50, 0, 25, 100, 25, 0, 0}, 0},
        {"axial 0, moved", 2, 0, 0, 0, 0, {10, 20, 110, 70},
         {c1, c2, 2, 0, 10, 20, 110, 70, 10, 45, 110, 45, 0, 0}, 0},
        {"linear 0 with colour 3", 0, 0, 0, 0, 1, {0, 0, 100, 50},
         {c1, c3, 0, 0, 0, 0, 100, 50, 0, 25, 100, 25, 0, 0}, 0},
        {"linear 200 with colour 3", 0, 200, 0, 0, 1, {0, 0, 100, 50},
         {c3, c1, 0, 0, 0, 0, 100, 50, -2, 6, 102, 44, 0, 0}, 0},
        {"radial, centred", 1, 0, 50, 50, 0, {0, 0, 100, 100}, {c1, c2, 1, 0, 0, 0, 100, 100, 50, 50, 0, 0},
         std::sqrt(5000.0f)},
        {"radial, in the corner", 1, 0, 0, 0, 0, {0, 0, 100, 100}, {c1, c2, 1, 0, 0, 0, 100, 100, 0, 0, 0, 0},
         std::sqrt(20000.0f)},
        {"radial with colour 3, the angle not used", 1, 300, 25, 100, 1, {0, 0, 100, 40},
         {c1, c3, 1, 0, 0, 0, 100, 40, 25, 40, 0, 0}, std::sqrt(75.0f * 75.0f + 40.0f * 40.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetGradient(c.kind, c.angle, c.centreX, c.centreY, c.useColour3);
        // Earlier cases stay in the record, so the size before the draw is needed to show that one
        // rectangle makes exactly one library call.
        const size_t before = Calls().size();
        ASSERT_EQ(SysGraphicDrawRect(dc, c.rect, SYSGRAPHIC_RECT), ERR_OK);
        const std::vector<RecordedCall> calls = Calls();
        ASSERT_EQ(calls.size(), before + 1);
        const RecordedCall& call = calls.back();
        // Axial, kind 2, goes through the linear function too; only the kind among the integers
        // tells the two apart.
        EXPECT_STREQ(call.name, c.kind == 1 ? "DrawRadialGradient" : "DrawLinearGradient");
        // The library has to receive the address of the render context inside the context's own
        // record. A copy with equal contents would fail here.
        EXPECT_EQ(call.context, &sysgraphic::ContextOf(dc)->renderContext);
        EXPECT_EQ(Ints(call), c.ints);
        // A radial call has two real arguments, the radius and then the corner radius, while a
        // linear call has the corner radius alone. The count is asserted first so that no unset
        // entry is read.
        if (c.kind == 1) {
            ASSERT_EQ(call.realCount, 2);
            EXPECT_EQ(call.reals[0], c.radius);
            EXPECT_EQ(call.reals[1], 0.0);  // corner radius
        } else {
            ASSERT_EQ(call.realCount, 1);
            EXPECT_EQ(call.reals[0], 0.0);
        }
        EXPECT_FALSE(call.hasPoints);
        EXPECT_EQ(call.pointCount, 0);
    }
}

TEST_F(Gradients, ShapesPassTheirKindCornerRadiusAndPoints) {
    UseRecorder();
    SysGraphicDeviceContext dc = Context(200, 200);
    UseGradient(dc);
    SetGradient(0, 0);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_ROUND_RECT);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_ELLIPSE);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_LINE_UP);  // no fill
    const SysGraphicPoint triangle[] = {{10, 10}, {50, 12}, {20, 40}};
    SysGraphicDrawPolygon(dc, 3, triangle, SYSGRAPHIC_POLYGON);
    SysGraphicDrawPolygon(dc, 3, triangle, SYSGRAPHIC_POLYLINE);  // no fill

    const std::vector<RecordedCall> calls = Calls("DrawLinearGradient");
    // Five shapes were drawn but only three are filled, so the line and the polyline must leave no
    // call. The indices below follow the drawing order: round rectangle, ellipse, polygon.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ints[3], 1);
    EXPECT_EQ(calls[0].reals[0], 6.0);  // the automatic radius of (0, 0, 99, 49)
    EXPECT_EQ(calls[1].ints[3], 2);
    EXPECT_EQ(calls[1].reals[0], 0.0);
    // The polygon: its bounding box and its points.
    const RecordedCall& polygon = calls[2];
    EXPECT_EQ(polygon.ints[3], 3);
    // The box is made of the smallest and largest coordinates of the triangle: x from 10 to 50, y
    // from 10 to 40.
    EXPECT_EQ(std::vector<int32_t>(polygon.ints + 4, polygon.ints + 8), (std::vector<int32_t>{10, 10, 50, 40}));
    ASSERT_TRUE(polygon.hasPoints);
    ASSERT_EQ(polygon.pointCount, 3);
    EXPECT_EQ(polygon.points[1].x, 50);
    EXPECT_EQ(polygon.points[1].y, 12);
    EXPECT_EQ(polygon.points[2].y, 40);

    // Through the active transformation, as the outline.
    RTS_RESULT result = ERR_FAILED;
    SysGraphicTransformation t = SysGraphicCreateTransformation(&result);
    // Doubling turns the rectangle (0, 0, 50, 25) into (0, 0, 100, 50). The expected axis from (0,
    // 25) to (100, 25) belongs to the doubled rectangle, so the axis is worked out in device
    // coordinates.
    SysGraphicTransformationScale(t, 2, 2);
    SysGraphicSetActiveTransformation(dc, t);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 50, 25}, SYSGRAPHIC_RECT);
    // The transformation is taken out of the context before it is freed, so the context is not
    // left with a freed handle.
    SysGraphicSetActiveTransformation(dc, RTS_INVALID_HANDLE);
    SysGraphicFreeTransformation(t);
    EXPECT_EQ(Ints(Calls("DrawLinearGradient").back()),
              (std::vector<int32_t>{static_cast<int32_t>(kColour1), static_cast<int32_t>(kColour2), 0, 0, 0, 0, 100,
                                    50, 0, 25, 100, 25, 0, 0}));
}

TEST_F(Gradients, TheLibraryIsInitialisedClippedAndToldOfEachContextsEnd) {
    UseRecorder();
    ASSERT_EQ(Calls(RENDERUTILS_INITIALIZE).size(), 1u);
    SysGraphicDeviceContext dc = RTS_INVALID_HANDLE;
    // The context is created directly and not through Context(), because this test deletes it
    // itself and counts the library call which that causes.
    ASSERT_EQ(SysGraphicCreateCompatibleDeviceContextWithCustomSize(mainWindow_, 50, 50, &dc), ERR_OK);
    // Kept only as an address to compare with. The context is deleted further down, so the pointer
    // must not be followed after that.
    const RenderUtilsContext* render = &sysgraphic::ContextOf(dc)->renderContext;
    EXPECT_EQ(render->osDc, sysgraphic::ContextOf(dc)->pOsDc);
    EXPECT_EQ(render->libraryWord, nullptr);

    const SysGraphicRect clip{5, 6, 40, 30};
    ASSERT_EQ(SysGraphicSetClipRectangle(dc, &clip), ERR_OK);
    // Without a rectangle the library clips no more either.
    ASSERT_EQ(SysGraphicSetClipRectangle(dc, nullptr), ERR_OK);
    // Kinds the library does not paint draw nothing and are no error.
    SetGradient(3, 0);
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    // This brush is made by hand and freed before the context goes. UseGradient would have left it
    // to TearDown, which would then free it through a deleted context.
    ASSERT_EQ(SysGraphicCreateGradientBrush(dc, &gradient_, SysGraphicRect{}, &brush), ERR_OK);
    SysGraphicSetBrush(dc, brush, nullptr);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 10, 10}, SYSGRAPHIC_RECT);
    SysGraphicFreeBrush(dc, brush);
    ASSERT_EQ(SysGraphicDeleteDeviceContext(mainWindow_, dc), ERR_OK);

    const std::vector<RecordedCall> clips = Calls(RENDERUTILS_SET_CLIP_RECTANGLE);
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].context, render);
    EXPECT_EQ(Ints(clips[0]), (std::vector<int32_t>{5, 6, 40, 30}));
    // Clipping is ended by passing a rectangle as wide as the signed 16 bit range, -32768 to
    // 32767, and not by a separate call.
    EXPECT_EQ(Ints(clips[1]), (std::vector<int32_t>{-32768, -32768, 32767, 32767}));
    EXPECT_TRUE(Calls("DrawLinearGradient").empty());
    EXPECT_TRUE(Calls("DrawRadialGradient").empty());
    const std::vector<RecordedCall> ends = Calls(RENDERUTILS_DESTROY_CAIRO_CONTEXT);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].context, render);

    // Deleting a context must not finalise the library; that happens once, when the component
    // stops.
    EXPECT_TRUE(Calls(RENDERUTILS_FINALIZE).empty());
    Stop();
    EXPECT_EQ(Calls(RENDERUTILS_FINALIZE).size(), 1u);
}

// --- without the library -----------------------------------------------------------------------

TEST_F(Gradients, WithoutTheLibraryShapesKeepTheirOutlineAndTheLackIsLoggedOnce) {
    cmplog::testing::EntryCapture log;
    Restart("");  // no library in the program directory
    SysGraphicDeviceContext dc = Context(64, 64);
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseGradient(dc);
    // Four draws over three kinds, the first kind repeated at the end, so that a message logged
    // per draw or per kind would be counted more than once.
    for (RTS_UI32 kind : {0u, 1u, 2u, 0u}) {
        SetGradient(kind, 0);
        SysGraphicDrawRect(dc, SysGraphicRect{10, 10, 20, 20}, SYSGRAPHIC_RECT);
    }
    // The inside stays white because no fill took place, while the corner pixel shows that the pen
    // still drew the outline.
    EXPECT_EQ(Pixel(dc, 15, 15), kWhite);
    EXPECT_EQ(Pixel(dc, 10, 10), kBlack);
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysGraphic, "RenderUtils library not found"), 1u) << log.text();
    for (const LogEntry& e : cmplog::testing::EntriesWith("RenderUtils library not found")) {
        EXPECT_EQ(e.ClassId, static_cast<RTS_UI32>(LOG_ERROR));
        EXPECT_EQ(e.ErrorId, 1u);
        EXPECT_EQ(e.InfoId, 0);
    }
}

// --- the real library --------------------------------------------------------------------------

::testing::AssertionResult Near(Color actual, Color expected, int tolerance) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int a = static_cast<int>((actual >> shift) & 0xFF);
        const int e = static_cast<int>((expected >> shift) & 0xFF);
        if (std::abs(a - e) > tolerance) {
            return ::testing::AssertionFailure() << std::hex << "0x" << actual << " is not near 0x" << expected;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(Gradients, TheLibraryPaintsColour1AtTheStartAndColour2AtTheEnd) {
    UseLibrary(VELMORA_RENDERUTILS_LIBRARY);
    SysGraphicDeviceContext dc = Context(100, 60);
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseGradient(dc);
    SetGradient(SYSGRAPHIC_GRADIENT_LINEAR, 0);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_RECT);
    // The pen covers column 0, so column 1 is the first one showing the gradient. It lies about
    // one hundredth along the axis, where red has dropped only to about 252, well within the
    // tolerance.
    EXPECT_TRUE(Near(Pixel(dc, 1, 25), kRed, 8));
    EXPECT_TRUE(Near(Pixel(dc, 98, 25), kBlue, 8));
    EXPECT_TRUE(Near(Pixel(dc, 50, 10), Rgb(127, 0, 128), 8));
    EXPECT_EQ(Pixel(dc, 0, 25), kBlack);   // the outline over it
    EXPECT_EQ(Pixel(dc, 50, 55), kWhite);  // nothing outside the shape

    // Colours without alpha paint nothing.
    gradient_.colour1 = 0x0000FF00;
    // Writing the fields of gradient_ is enough, since the selected brush still points at it. The
    // red checked below is left from the first drawing, so it shows that the second one painted
    // nothing over it.
    gradient_.colour2 = 0x0000FF00;
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 99, 49}, SYSGRAPHIC_RECT);
    EXPECT_TRUE(Near(Pixel(dc, 1, 25), kRed, 8));
}

TEST_F(Gradients, TheLibraryPaintsInsideItsClipRectangleUntilTheClippingEnds) {
    UseLibrary(VELMORA_RENDERUTILS_LIBRARY);
    SysGraphicDeviceContext dc = Context(64, 64);
    // Without a pen no outline hides the pixels next to the edge, so those read below come from
    // the fill alone.
    UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
    UseGradient(dc);
    SetGradient(SYSGRAPHIC_GRADIENT_LINEAR, 90);
    const SysGraphicRect left{0, 0, 32, 64};
    SysGraphicSetClipRectangle(dc, &left);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 63, 63}, SYSGRAPHIC_RECT);
    EXPECT_TRUE(Near(Pixel(dc, 10, 1), kRed, 8));
    EXPECT_EQ(Pixel(dc, 40, 1), kWhite);
    // The same rectangle is drawn again after this. Column 40, white while the clip ended at 32,
    // must now be painted, which shows that the library has dropped its clip as well.
    SysGraphicSetClipRectangle(dc, nullptr);
    SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 63, 63}, SYSGRAPHIC_RECT);
    EXPECT_TRUE(Near(Pixel(dc, 40, 1), kRed, 8));
    EXPECT_TRUE(Near(Pixel(dc, 40, 62), kBlue, 8));
}

TEST_F(Gradients, ThePicturesOfEachKindAndShape) {
    UseLibrary(VELMORA_RENDERUTILS_LIBRARY);
    SysGraphicDeviceContext dc = Context(64, 64);
    UsePen(dc, 1, SYSGRAPHIC_PEN_SOLID, kArgbBlack);
    UseGradient(dc);
    SetGradient(SYSGRAPHIC_GRADIENT_LINEAR, 45);
    SysGraphicDrawRect(dc, SysGraphicRect{1, 1, 30, 30}, SYSGRAPHIC_RECT);
    SetGradient(SYSGRAPHIC_GRADIENT_AXIAL, 90);
    SysGraphicDrawRect(dc, SysGraphicRect{33, 1, 62, 30}, SYSGRAPHIC_ROUND_RECT);
    SetGradient(SYSGRAPHIC_GRADIENT_RADIAL, 0, 30, 30, 1);
    SysGraphicDrawRect(dc, SysGraphicRect{1, 33, 30, 62}, SYSGRAPHIC_ELLIPSE);
    // Also switches colour 3 off and puts the centre back to 50, 50, as the ellipse before it had
    // changed both.
    SetGradient(SYSGRAPHIC_GRADIENT_LINEAR, 300);
    // The points are joined in an order that makes the edges cross, so the picture also fixes how
    // the inner part of a self-crossing polygon is filled.
    const SysGraphicPoint star[] = {{47, 33}, {53, 62}, {34, 44}, {62, 44}, {40, 62}};
    SysGraphicDrawPolygon(dc, 5, star, SYSGRAPHIC_POLYGON);
    EXPECT_TRUE(MatchesGolden(dc, Rect{0, 0, 64, 64}, "gradients-64", 0, 2));
}

// --- pattern brushes ---------------------------------------------------------------------------

TEST_F(Gradients, PatternBrushesRepeatTheirCellFromTheOrigin) {
    SysGraphicDeviceContext dc = Context(16, 16);
    UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    ASSERT_EQ(SysGraphicCreatePatternBrush(dc, SYSGRAPHIC_PATTERN_CROSS, 0xFF000000, &brush), ERR_OK);
    ASSERT_EQ(SysGraphicSetBrush(dc, brush, nullptr), ERR_OK);
    // The rectangle starts at 1, yet the lines are expected at 2, 6, 10 and 14. The 4 by 4 cell is
    // therefore counted from the origin of the context, not from the corner of the shape.
    SysGraphicDrawRect(dc, SysGraphicRect{1, 1, 15, 15}, SYSGRAPHIC_RECT);
    std::vector<Rect> cross;
    for (int i = 0; i < 4; ++i) {
        cross.push_back(Rect{4 * i + 2, 1, 4 * i + 3, 16});
        cross.push_back(Rect{1, 4 * i + 2, 16, 4 * i + 3});
    }
    EXPECT_TRUE(Covers(dc, cross, kBlack));
    // The brush is deselected before it is freed, so the context does not keep a freed brush.
    SysGraphicSetBrush(dc, nullptr, nullptr);
    EXPECT_EQ(SysGraphicFreeBrush(dc, brush), ERR_OK);
}

TEST_F(Gradients, EachPatternStyleHasItsCell) {
    const RTS_UI32 colour = 0xFF8040C8;  // R 128, G 64, B 200
    const Color c = Rgb(128, 64, 200);
    const Color w = kWhite;
    // Indices count the cell row by row, so 10 is column 2, row 2. Style 3 is the union of styles
    // 1 and 2. In styles 4 to 6 the other pixels take 10, 40 and 80 percent of each channel,
    // rounded down: for red 128 that is 12.8, 51.2 and 102.4, giving 12, 51 and 102.
    const struct {
        RTS_UI16 style;
        Color dimmed;  // the other pixels of styles 4 to 6
        std::vector<int> coloured;
    } cases[] = {
        {1, w, {8, 9, 10, 11}},
        {2, w, {2, 6, 10, 14}},
        {3, w, {2, 6, 8, 9, 10, 11, 14}},
        {4, Rgb(12, 6, 20), {10}},
        {5, Rgb(51, 25, 80), {10}},
        {6, Rgb(102, 51, 160), {10}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.style);
        SysGraphicDeviceContext dc = Context(4, 4);
        UsePen(dc, 1, SYSGRAPHIC_PEN_NULL, 0);
        SysGraphicBrush brush = RTS_INVALID_HANDLE;
        ASSERT_EQ(SysGraphicCreatePatternBrush(dc, k.style, colour, &brush), ERR_OK);
        SysGraphicSetBrush(dc, brush, nullptr);
        SysGraphicDrawRect(dc, SysGraphicRect{0, 0, 3, 3}, SYSGRAPHIC_RECT);
        for (int i = 0; i < 16; ++i) {
            const bool isColour = std::find(k.coloured.begin(), k.coloured.end(), i) != k.coloured.end();
            // Pixel 15, the bottom right one, is expected to stay white in every style, also where
            // the other uncoloured pixels are dimmed.
            const Color expected = isColour ? c : i == 15 ? w : k.dimmed;
            EXPECT_EQ(Pixel(dc, i % 4, i / 4), expected) << "pixel " << i;
        }
        SysGraphicSetBrush(dc, nullptr, nullptr);
        SysGraphicFreeBrush(dc, brush);
    }
}

TEST_F(Gradients, BrushArgumentsAreChecked) {
    SysGraphicDeviceContext dc = Context(4, 4);
    SysGraphicBrush brush = RTS_INVALID_HANDLE;
    // Styles run from 1 to 6, so 0 and 7 are the nearest values outside on either side.
    EXPECT_EQ(SysGraphicCreatePatternBrush(dc, 0, 0, &brush), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreatePatternBrush(dc, 7, 0, &brush), ERR_PARAMETER);
    // A pattern brush accepts a null out pointer, whereas a gradient brush answers ERR_PARAMETER
    // for it, as checked below.
    EXPECT_EQ(SysGraphicCreatePatternBrush(dc, 3, 0, nullptr), ERR_OK);
    EXPECT_EQ(SysGraphicCreateGradientBrush(RTS_INVALID_HANDLE, &gradient_, SysGraphicRect{}, &brush), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateGradientBrush(dc, nullptr, SysGraphicRect{}, &brush), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateGradientBrush(dc, &gradient_, SysGraphicRect{}, nullptr), ERR_PARAMETER);
    // A gradient brush refers to the caller's record, never a copy.
    ASSERT_EQ(SysGraphicCreateGradientBrush(dc, &gradient_, SysGraphicRect{}, &brush), ERR_OK);
    // Compares addresses, not contents. The whole fixture relies on this: with a copy in the
    // brush, SetGradient would have no effect after UseGradient.
    EXPECT_EQ(static_cast<sysgraphic::BrushRecord*>(brush)->handle, &gradient_);
    EXPECT_EQ(SysGraphicFreeBrush(dc, brush), ERR_OK);
}

}  // namespace
