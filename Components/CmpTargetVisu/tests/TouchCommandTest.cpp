// The commands for touch rectangles, client features and render parameters, the log message
// and the native controls, run through the interpreter from written paint buffers.
#include "CmpTargetVisuTouch.h"
#include "TargetVisuPaintSupport.h"

#include <string_view>

namespace targetvisutest {
namespace {

class TouchCommands : public PaintTest {
public:
    // Gives back copies, so a test can go on reading them after a later command has replaced the
    // list. An instance whose touch state was not created yet counts as one with no rectangles.
    std::vector<TouchRectangle> Rects() {
        if (data_.Touch == nullptr) return {};
        return std::vector<TouchRectangle>(data_.Touch->Rectangles.begin(), data_.Touch->Rectangles.end());
    }
};

// The set top bit tells the parser that a rectangle starts here; the flags share that word. The
// item takes 16 bytes: this word, the id and four 16-bit coordinates.
void NewRect(VisuPaintWriter* w, RTS_UI32 flags, RTS_UI32 id, RTS_I16 x1, RTS_I16 y1, RTS_I16 x2, RTS_I16 y2) {
    VisuPaintU32(w, 0x80000000u | flags);
    VisuPaintU32(w, id);
    VisuPaintRect(w, x1, y1, x2, y2);
}

// Data for the rectangle before it: the type in the upper half, the byte length of what follows in
// the lower one, the header not counted. Type 3 with 16 bytes gives 0x00030010. A type of 0x8000
// or more would set the top bit and read as a new rectangle.
void Header(VisuPaintWriter* w, RTS_UI32 type, RTS_UI32 length) { VisuPaintU32(w, (type << 16) | length); }

TEST_F(TouchCommands, SetTouchRectanglesParsesItsItems) {
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        Header(w, 3, 0);  // data before any rectangle: logged, the next word read right after
        NewRect(w, 5, 7, 10, 20, 110, 220);
        Header(w, 3, 16);
        // Scroll limits in the order min x, min y, max x, max y, each sent as a 32-bit word
        // although the rectangle is checked with 16-bit values.
        for (RTS_UI32 v : {static_cast<RTS_UI32>(-100), 0u, 50u, 60u}) VisuPaintU32(w, v);
        Header(w, 3, 8);  // too short: skipped by its length
        VisuPaintU32(w, 1);
        VisuPaintU32(w, 2);
        // The filler has its top bit set on purpose: a parser that did not step over all 12 bytes
        // would take these words for new rectangles, and the count of two below would fail.
        Header(w, 9, 12);  // unknown: skipped
        for (int i = 0; i < 3; ++i) VisuPaintU32(w, 0xFFFFFFFF);
        Header(w, 4, 8);
        VisuPaintF32(w, 0.5f);
        VisuPaintF32(w, 4.0f);
        // From here on the items belong to this second rectangle, since data goes to the one added
        // last.
        NewRect(w, 0x80, 8, 0, 0, 5, 5);
        Header(w, 5, 8);
        for (RTS_I16 m : {1, 2, 3, 4}) VisuPaintI16(w, m);
        // The fields take 2 + 2 + 1 + 1 + 2 + 2 bytes; the last six zero bytes fill the item up to
        // its 16.
        Header(w, 6, 16);  // slot 2, layer 1, fixed in x, at (3, 4)
        VisuPaintU16(w, 2);
        VisuPaintU16(w, 1);
        VisuPaintU8(w, 1);
        VisuPaintU8(w, 0);
        VisuPaintI16(w, 3);
        VisuPaintI16(w, 4);
        VisuPaintU32(w, 0);
        VisuPaintU16(w, 0);
        Header(w, 6, 16);  // slot 9: ignored
        VisuPaintU16(w, 9);
        for (int i = 0; i < 7; ++i) VisuPaintU16(w, 0);
        // Slot 0 is a valid slot, so only the layer number can be the reason for refusal;
        // LayerSlots[0].Used staying 0 shows it.
        Header(w, 6, 16);  // layer 5000, outside the layer table: ignored
        VisuPaintU16(w, 0);
        VisuPaintU16(w, 5000);
        for (int i = 0; i < 6; ++i) VisuPaintU16(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(LogLines("Rectangle data before rectangle").size(), 1u);
    const std::vector<TouchRectangle> rects = Rects();
    ASSERT_EQ(rects.size(), 2u);
    const TouchRectangle& a = rects[0];
    EXPECT_EQ(a.Id, 7u);
    // The sent flags 5 gain one bit each from the accepted limits of type 3 and type 4.
    EXPECT_EQ(a.Flags, 5u | TARGETVISU_TOUCH_SCROLL_LIMITS | TARGETVISU_TOUCH_SCALE_LIMITS);
    EXPECT_EQ(std::vector<RTS_I16>({a.Rect.left, a.Rect.top, a.Rect.right, a.Rect.bottom}),
              std::vector<RTS_I16>({10, 20, 110, 220}));
    EXPECT_EQ(std::vector<RTS_I16>({a.ScrollMin.x, a.ScrollMin.y, a.ScrollMax.x, a.ScrollMax.y}),
              std::vector<RTS_I16>({-100, 0, 50, 60}));
    EXPECT_EQ(a.PanStart.x, -1);
    EXPECT_FLOAT_EQ(a.MinScale, 0.5f);
    EXPECT_FLOAT_EQ(a.MaxScale, 4.0f);
    const TouchRectangle& b = rects[1];
    EXPECT_EQ(b.Id, 8u);
    // Margins and layer slots add no flag bits, so the flags are exactly those sent.
    EXPECT_EQ(b.Flags, 0x80u);
    EXPECT_EQ(std::vector<RTS_I16>(b.Margins, b.Margins + 4), std::vector<RTS_I16>({1, 2, 3, 4}));
    EXPECT_EQ(b.LayerSlots[2].Used, 1u);
    EXPECT_EQ(b.LayerSlots[2].Layer, 1u);
    EXPECT_EQ(b.LayerSlots[2].FixX, 1u);
    EXPECT_EQ(b.LayerSlots[2].FixY, 0u);
    EXPECT_EQ(b.LayerSlots[2].X, 3);
    EXPECT_EQ(b.LayerSlots[2].Y, 4);
    EXPECT_EQ(b.LayerSlots[0].Used, 0u);

    // An empty command empties the list.
    Run([](VisuPaintWriter* w) { VisuPaintCommand(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES); });
    EXPECT_TRUE(Rects().empty());
}

TEST_F(TouchCommands, ItemsCutShortEndTheList) {
    // A rectangle whose fields the command's end cuts is not added.
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        NewRect(w, 1, 1, 0, 0, 9, 9);
        // Only the flags and the id are there, 8 of the 16 bytes; the coordinates are missing.
        VisuPaintU32(w, 0x80000001u);
        VisuPaintU32(w, 2);
        VisuPaintEnd(w);
    });
    ASSERT_EQ(Rects().size(), 1u);
    // Data whose length runs past the command leaves the rectangle as it was.
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        NewRect(w, 1, 3, 0, 0, 9, 9);
        // Claims 65535 bytes where 16 follow. Those 16 would be enough for scroll limits, so it is
        // the length alone that must stop the parser; otherwise the flags would gain the scroll
        // limit bit.
        Header(w, 3, 0xFFFF);
        for (int i = 0; i < 4; ++i) VisuPaintU32(w, 5);
        VisuPaintEnd(w);
    });
    ASSERT_EQ(Rects().size(), 1u);
    EXPECT_EQ(Rects()[0].Id, 3u);
    EXPECT_EQ(Rects()[0].Flags, 1u);
}

TEST_F(TouchCommands, TenThousandRectanglesAreCappedAndLoggedOnce) {
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        // 160000 bytes of items in one command; 8976 of the rectangles lie beyond the cap of 1024
        // and share a single log line.
        for (RTS_UI32 i = 0; i < 10000; ++i) NewRect(w, 1, i, 0, 0, 9, 9);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(Rects().size(), TARGETVISU_MAX_TOUCH_RECTANGLES);
    EXPECT_EQ(LogLines("Touch rectangles beyond 1024 dropped").size(), 1u);
}

TEST_F(TouchCommands, LayerSlotOfTheNewestRectangleWithTheId) {
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        NewRect(w, 1, 7, 0, 0, 9, 9);
        NewRect(w, 1, 7, 0, 0, 9, 9);
        VisuPaintEnd(w);
        // Both rectangles have id 7 and the later one must get slot 2. Slot 5 is out of range and
        // must leave slots 0 to 4 alone.
        for (RTS_UI16 slot : {2, 5}) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLE_LAYER);
            VisuPaintU32(w, 7);
            VisuPaintU16(w, slot);
            VisuPaintU16(w, 0);
            VisuPaintU8(w, 0);
            VisuPaintU8(w, 1);
            VisuPaintI16(w, 11);
            VisuPaintI16(w, 12);
            VisuPaintEnd(w);
        }
    });
    const std::vector<TouchRectangle> rects = Rects();
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].LayerSlots[2].Used, 0u);
    EXPECT_EQ(rects[1].LayerSlots[2].Used, 1u);
    EXPECT_EQ(rects[1].LayerSlots[2].FixY, 1u);
    EXPECT_EQ(rects[1].LayerSlots[2].Y, 12);
    for (int s : {0, 1, 3, 4}) EXPECT_EQ(rects[1].LayerSlots[s].Used, 0u) << s;
}

TEST_F(TouchCommands, FeaturesAreStickyAndRenderParametersScale) {
    Run([](VisuPaintWriter* w) {
        // The second command sends no bits at all and must not clear what the first one set.
        for (RTS_UI32 f : {0x6u, 0x0u}) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIENT_FEATURES);
            VisuPaintU32(w, f);
            VisuPaintEnd(w);
        }
        // Selectors 1 and 2 are percentages, so 150 becomes 1.5 and 25 becomes 0.25. Selector 4
        // leaves ShrinkTextToFit at 1 even with the value 0, and the unknown selector 99 must not
        // disturb the others.
        const std::pair<RTS_UI16, RTS_UI32> params[] = {{1, 150}, {2, 25}, {3, 0}, {4, 0}, {99, 1}};
        for (const auto& [selector, value] : params) {
            VisuPaintBegin(w, TARGETVISU_CMD_SET_RENDER_PARAMETER);
            VisuPaintU16(w, selector);
            VisuPaintU16(w, 0);
            VisuPaintU32(w, value);
            VisuPaintEnd(w);
        }
    });
    EXPECT_EQ(data_.ClientUsesTouch, 0u);
    EXPECT_EQ(data_.KeepColourAlpha, 1u);
    EXPECT_EQ(data_.PaintWhileSuppressed, 1u);
    EXPECT_EQ(data_.PenHalfUnits, 0u);
    EXPECT_FLOAT_EQ(data_.TouchParameter1, 1.5f);
    EXPECT_FLOAT_EQ(data_.TouchParameter2, 0.25f);
    EXPECT_EQ(data_.TouchParameter3, 0u);
    EXPECT_EQ(data_.ShrinkTextToFit, 1u);
}

TEST_F(TouchCommands, LogMessagesAndNativeControls) {
    // Codes 4 and 8 both end up as errors.
    const std::pair<RTS_UI16, RTS_I32> classes[] = {{1, LOG_INFO}, {2, LOG_WARNING}, {4, LOG_ERROR},
                                                    {8, LOG_ERROR}, {16, LOG_DEBUG}, {3, 0}};
    Run([&classes](VisuPaintWriter* w) {
        for (const auto& [code, cls] : classes) {
            VisuPaintBegin(w, TARGETVISU_CMD_WRITE_LOG_MESSAGE);
            VisuPaintU16(w, code);
            VisuPaintU16(w, 42);
            // The conversions must reach the log as plain text: if the message were used as a
            // format string, %s and %n would access arguments that were never passed.
            VisuPaintString(w, "app says %s %n");
            VisuPaintEnd(w);
        }
        // Sent without any parameters; each of the four must still be answered with its own log
        // line.
        for (RTS_UI32 id = 26; id <= 29; ++id) VisuPaintCommand(w, id);
        VisuPaintBegin(w, TARGETVISU_CMD_SETUP_PAINT_BUFFER);
        VisuPaintString(w, "other");
        VisuPaintEnd(w);
    });
    std::vector<RTS_I32> seen;
    for (const LogEntry& e : log_->entries()) {
        // The capture also holds lines from other commands, so the entries are picked by their
        // text and keep the order they were sent in.
        if (cmplog::testing::TextOf(e).find("app says %s %n") != std::string_view::npos) {
            seen.push_back(e.ClassId);
            EXPECT_EQ(e.ErrorId, 42);
        }
    }
    // Code 3 maps to class 0, which the logger's filter does not pass: it never shows here.
    EXPECT_EQ(seen, (std::vector<RTS_I32>{LOG_INFO, LOG_WARNING, LOG_ERROR, LOG_ERROR, LOG_DEBUG}));
    for (const char* name : {"CreateNativeControl", "CallNativeControlMethod", "MoveNativeControl", "ShowNativeControl"}) {
        EXPECT_EQ(LogLines(std::string(name) + " is not available.").size(), 1u) << name;
    }
    EXPECT_TRUE(LogLines("Unable to setup new paint buffer").empty());
}

}  // namespace
}  // namespace targetvisutest
