// Invalidation, clipping and layers on a headless instance: what the window buffer shows after
// an invalidation, the clip stack and its limits, the response point, the layer table and its
// growth, the layer stack, and the refusal of indices and sizes a buffer made up.
#include "CmpTargetVisuTouch.h"
#include "TargetVisuPaintSupport.h"

namespace targetvisutest {
namespace {

using pal::draw::Rgb;

// What the window buffer shows where nothing was drawn, and what a new layer is filled with.
const pal::draw::Color kWhite = Rgb(255, 255, 255);

// A negative flags value leaves the flags word out of the command altogether, while 0 writes a
// word with bit 0 clear. The tests need both forms, since each must restore the background.
void Invalidate(VisuPaintWriter* w, RTS_I16 x1, RTS_I16 y1, RTS_I16 x2, RTS_I16 y2, int flags = -1) {
    VisuPaintBegin(w, TARGETVISU_CMD_INVALIDATE_RECTANGLE);
    VisuPaintRect(w, x1, y1, x2, y2);
    if (flags >= 0) VisuPaintU32(w, static_cast<uint32_t>(flags));
    VisuPaintEnd(w);
}

// The corners are sent as inclusive, but the clip stack keeps right and bottom one beyond: a clip
// to 50 is expected as 51 in the checks below.
void Clip(VisuPaintWriter* w, RTS_I16 x1, RTS_I16 y1, RTS_I16 x2, RTS_I16 y2) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_CLIP_RECT);
    VisuPaintRect(w, x1, y1, x2, y2);
    VisuPaintEnd(w);
}

// The restore command is written with a rectangle as well. The tests send zeros and still expect
// the previous clip back, so these values do not select what is restored.
void Unclip(VisuPaintWriter* w) {
    VisuPaintBegin(w, TARGETVISU_CMD_RESTORE_CLIP_RECT);
    VisuPaintRect(w, 0, 0, 0, 0);
    VisuPaintEnd(w);
}

// Serves push, pop and delete, which share this layout. The index is signed so that the tests can
// send negative ones.
void IndexCommand(VisuPaintWriter* w, RTS_UI32 id, RTS_I16 index) {
    VisuPaintBegin(w, id);
    VisuPaintI16(w, index);
    VisuPaintEnd(w);
}

// Bit 0 of the flags asks for a background buffer besides the foreground; with flags 0 the layer
// has a foreground only and cannot be pushed.
void CreateLayer(VisuPaintWriter* w, RTS_I16 index, RTS_I16 width, RTS_I16 height, RTS_UI32 flags) {
    VisuPaintBegin(w, TARGETVISU_CMD_CREATE_LAYER);
    VisuPaintI16(w, index);
    VisuPaintI16(w, width);
    VisuPaintI16(w, height);
    VisuPaintU32(w, flags);
    VisuPaintEnd(w);
}

bool SameRect(const SysGraphicRect& a, const SysGraphicRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

using ClipAndInvalidate = PaintTest;

TEST_F(ClipAndInvalidate, InvalidatedAreasComeFromTheBackgroundUnlessKept) {
    const pal::draw::Color red = Rgb(255, 0, 0);
    // The background is red while the window buffer is still white, so a red pixel proves a
    // restore and a white one proves that the area was left alone.
    Fill(client_.hBackground, SysGraphicRect{0, 0, kWidth, kHeight}, red);
    Execute([](VisuPaintWriter* w) {
        Invalidate(w, 10, 10, 19, 19);      // restored
        Invalidate(w, 40, 40, 49, 49, 1);   // kept as drawn
        Invalidate(w, 70, 70, 79, 79, 0);   // flags given, bit 0 clear: restored
    });
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 15, 15), red);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 45, 45), kWhite);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 75, 75), red);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 30, 30), kWhite);
    EXPECT_EQ(data_.InvalidRectCount, 0);  // shown and emptied at the end of the buffer
}

// Beyond 200 rectangles the last entry grows to cover the new ones: the area is restored and
// shown all the same, never left stale on the screen.
TEST_F(ClipAndInvalidate, TheTwoHundredAndFirstRectangleJoinsTheLast) {
    const pal::draw::Color red = Rgb(255, 0, 0);
    Fill(client_.hBackground, SysGraphicRect{0, 0, kWidth, kHeight}, red);
    Run([](VisuPaintWriter* w) {
        // Equal rectangles are not merged while there is room: each takes an entry of its own, so
        // 200 copies fill the table.
        for (int i = 0; i < 200; ++i) Invalidate(w, 0, 0, 9, 9);
        Invalidate(w, 100, 100, 109, 109);
    });
    EXPECT_EQ(data_.InvalidRectCount, 200);
    // The last entry held 0,0 to 9,9 and is widened to take in 100,100 to 109,109, which gives 0,0
    // to 109,109.
    EXPECT_TRUE(SameRect(data_.InvalidRects[199], SysGraphicRect{0, 0, 109, 109}));
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 5, 5), red);
    EXPECT_EQ(Pixel(client_.hWindowBuffer, 105, 105), red);
    // While printing nothing is recorded.
    data_.InvalidRectCount = 0;
    // A valid target override is what makes the instance count as printing; the background serves
    // here because it is a context at hand.
    client_.hTargetOverride = client_.hBackground;
    Run([](VisuPaintWriter* w) { Invalidate(w, 0, 0, 9, 9); });
    client_.hTargetOverride = RTS_INVALID_HANDLE;
    EXPECT_EQ(data_.InvalidRectCount, 0);
}

TEST_F(ClipAndInvalidate, ResponsePointIsSeenInAnInvalidatedRectangle) {
    struct Case {
        SysGraphicRect rect;
        RTS_UI32 repainted;
    };
    // The point lies at 20,20. The first rectangle contains it and the second starts beyond it.
    // The third spans it only with its corners swapped, and such a rectangle does not count as
    // containing the point.
    for (const Case& c : {Case{{0, 0, 40, 40}, 1}, Case{{30, 30, 40, 40}, 0}, Case{{40, 40, 0, 0}, 0}}) {
        data_.ResponseTiming = {1, 0};
        data_.ResponsePoint = {20, 20};
        // Cleared for each case, or the mark set by the first rectangle would still stand when the
        // others are checked.
        data_.ResponsePointRepainted = 0;
        Execute([&](VisuPaintWriter* w) { Invalidate(w, c.rect.left, c.rect.top, c.rect.right, c.rect.bottom); });
        EXPECT_EQ(data_.ResponsePointRepainted, c.repainted) << c.rect.left << "," << c.rect.top;
    }
}

TEST_F(ClipAndInvalidate, NestedClipsIntersectAndPopBack) {
    Run([](VisuPaintWriter* w) {
        Clip(w, 10, 10, 50, 50);
        Clip(w, 30, 30, 100, 100);
    });
    // Depth is the index of the top entry, not a count: -1 is an empty stack, 0 one clip and 1
    // two.
    ASSERT_EQ(data_.ClipStack.Depth, 1);
    // The first clip is kept as 10 to 51 and the second covers 30 to 101, so their common part is
    // 30 to 51 on both axes.
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[1], SysGraphicRect{30, 30, 51, 51}));
    Run([](VisuPaintWriter* w) { Unclip(w); });
    ASSERT_EQ(data_.ClipStack.Depth, 0);
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[0], SysGraphicRect{10, 10, 51, 51}));
    Run([](VisuPaintWriter* w) {
        Unclip(w);
        Unclip(w);  // nothing left: stays empty
    });
    EXPECT_EQ(data_.ClipStack.Depth, -1);

    // Disjoint rectangles clip everything away.
    Run([](VisuPaintWriter* w) {
        Clip(w, 0, 0, 10, 10);
        Clip(w, 100, 100, 20, 20);  // corners in any order
    });
    // Sorted, the second clip covers 20 to 101 and misses the first, 0 to 11. The entry must be
    // the zero rectangle, not an inverted one with left 20 and right 11.
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[1], SysGraphicRect{0, 0, 0, 0}));
}

TEST_F(ClipAndInvalidate, TheSixteenthClipIsRefused) {
    Run([](VisuPaintWriter* w) {
        // Each clip starts one pixel further in, so the entry tells which one was accepted last.
        // The clip for i = 14 ends up on top in entry 14; the one for i = 15 finds the stack full,
        // leaves it unchanged and logs one line.
        for (int i = 0; i < 16; ++i) Clip(w, static_cast<RTS_I16>(i), static_cast<RTS_I16>(i), 200, 200);
    });
    EXPECT_EQ(data_.ClipStack.Depth, TARGETVISU_CLIP_STACK_SIZE - 1);
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[14], SysGraphicRect{14, 14, 201, 201}));
    EXPECT_EQ(LogLines("Set Clipping Rectangle failed").size(), 1u);
}

using Layers = PaintTest;

TEST_F(Layers, TableGrowsOnceAndRefusesIndicesBeyond) {
    EXPECT_EQ(data_.LayerCapacity, TARGETVISU_LAYER_INITIAL_CAPACITY);
    // Index 9 brings the table to 10 entries and index 12 then to 15. One command grows it by a
    // single step, so index 20 is out of reach afterwards: another step of five would end at index
    // 19.
    Run([](VisuPaintWriter* w) { CreateLayer(w, 9, 20, 20, 0); });
    EXPECT_EQ(data_.LayerCapacity, 10);
    EXPECT_NE(data_.Layers[9].Foreground, RTS_INVALID_HANDLE);
    EXPECT_EQ(data_.Layers[9].Background, RTS_INVALID_HANDLE);
    Run([](VisuPaintWriter* w) { CreateLayer(w, 12, 20, 20, 1); });
    EXPECT_EQ(data_.LayerCapacity, 15);
    EXPECT_NE(data_.Layers[12].Background, RTS_INVALID_HANDLE);

    struct Case {
        const char* name;
        std::function<void(VisuPaintWriter*)> commands;
    };
    // The indices sit at the edges: 15 is the first one outside the table of 15 entries. The cases
    // with bad sizes aim at layer 1, which is why the loop checks that layer 1 still has no
    // foreground.
    const Case refused[] = {
        {"index beyond one growth", [](VisuPaintWriter* w) { CreateLayer(w, 20, 20, 20, 1); }},
        {"negative index", [](VisuPaintWriter* w) { CreateLayer(w, -1, 20, 20, 1); }},
        {"zero width", [](VisuPaintWriter* w) { CreateLayer(w, 1, 0, 20, 1); }},
        {"negative height", [](VisuPaintWriter* w) { CreateLayer(w, 1, 20, -5, 1); }},
        {"too wide", [](VisuPaintWriter* w) { CreateLayer(w, 1, 5000, 20, 1); }},
        {"delete beyond", [](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_DELETE_LAYER, 15); }},
        {"push negative", [](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_PUSH_LAYER, -3); }},
        {"pop beyond", [](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_POP_LAYER, 300); }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, so that every refusal must log exactly one line, neither
        // passing silently nor logging twice.
        const size_t before = log_->entries().size();
        Run(c.commands);
        EXPECT_EQ(log_->entries().size(), before + 1) << log_->text();
        EXPECT_EQ(data_.LayerCapacity, 15);
        EXPECT_EQ(data_.Layers[1].Foreground, RTS_INVALID_HANDLE);
    }

    Run([](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_DELETE_LAYER, 12); });
    EXPECT_EQ(data_.Layers[12].Foreground, RTS_INVALID_HANDLE);
    EXPECT_EQ(data_.Layers[12].Background, RTS_INVALID_HANDLE);
}

TEST_F(Layers, AFreshLayerIsWhiteWithTheDefaultObjects) {
    // The window buffer is made black first, so the white found in the layer cannot have been
    // taken over from it.
    Fill(client_.hWindowBuffer, SysGraphicRect{0, 0, kWidth, kHeight}, 0);
    Run([](VisuPaintWriter* w) { CreateLayer(w, 0, 30, 20, 1); });
    const TargetVisuLayer& layer = data_.Layers[0];
    EXPECT_EQ(layer.Width, 30);
    EXPECT_EQ(layer.Height, 20);
    for (SysGraphicDeviceContext hDc : {layer.Foreground, layer.Background}) {
        EXPECT_EQ(Pixel(hDc, 0, 0), kWhite);
        // 29,19 is the last pixel of a 30 by 20 layer, so together with 0,0 both ends of the
        // buffer are known to be filled.
        EXPECT_EQ(Pixel(hDc, 29, 19), kWhite);
        SysGraphicFont font = RTS_INVALID_HANDLE;
        ASSERT_EQ(SysGraphicGetFontHandle(hDc, &font), ERR_OK);
        ASSERT_EQ(data_.FontCache.Count, 1);  // one font for both buffers
        EXPECT_EQ(font, data_.FontCache.Entries[0].Font);
        EXPECT_STREQ(data_.FontCache.Entries[0].Face, "Arial");
        EXPECT_EQ(data_.FontCache.Entries[0].Height, 12);
    }
}

TEST_F(Layers, PushNeedsBothBuffersAndTheStackHoldsFive) {
    Run([](VisuPaintWriter* w) {
        CreateLayer(w, 0, 10, 10, 0);  // foreground only
        for (RTS_I16 i = 1; i <= 6; ++i) CreateLayer(w, i, 10, 10, 1);
        IndexCommand(w, TARGETVISU_CMD_PUSH_LAYER, 0);
    });
    // Layer 0 has no background, so its push is refused: no layer is on top and drawing still goes
    // to the window buffer.
    EXPECT_EQ(TargetVisuTopLayerIndex(&data_), -1);
    EXPECT_EQ(data_.LayerPushed, 0u);
    EXPECT_EQ(TargetVisuGetDrawingTarget(&client_), client_.hWindowBuffer);

    Run([](VisuPaintWriter* w) {
        // Six pushes meet a stack of five. Layers 1 to 5 are taken and the push of layer 6 is
        // refused, which leaves 5 on top.
        for (RTS_I16 i = 1; i <= 6; ++i) IndexCommand(w, TARGETVISU_CMD_PUSH_LAYER, i);
    });
    EXPECT_EQ(TargetVisuTopLayerIndex(&data_), 5);
    EXPECT_EQ(data_.LayerPushed, 1u);
    EXPECT_EQ(TargetVisuGetDrawingTarget(&client_), data_.Layers[5].Foreground);
    // The render location selects between the two buffers of the top layer: 0 draws into its
    // foreground, 1 into its background.
    data_.RenderLocation = 1;
    EXPECT_EQ(TargetVisuGetDrawingTarget(&client_), data_.Layers[5].Background);
    data_.RenderLocation = 0;

    // A pop of an index below the top leaves the stack; the top's pop takes it off.
    Run([](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_POP_LAYER, 3); });
    EXPECT_EQ(TargetVisuTopLayerIndex(&data_), 5);
    Run([](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_POP_LAYER, 5); });
    EXPECT_EQ(TargetVisuTopLayerIndex(&data_), 4);
    EXPECT_EQ(data_.Layers[5].ForegroundDrawn, 1u);
}

TEST_F(Layers, TheFirstClipAfterAPushStartsAfresh) {
    Run([](VisuPaintWriter* w) {
        CreateLayer(w, 2, 100, 100, 1);
        Clip(w, 0, 0, 10, 10);
        IndexCommand(w, TARGETVISU_CMD_PUSH_LAYER, 2);
        Clip(w, 50, 50, 60, 60);
        Clip(w, 55, 55, 90, 90);
    });
    ASSERT_EQ(data_.ClipStack.Depth, 2);
    // Cut against the clip set before the push, 0 to 11, this entry would be empty. It is kept
    // whole as 50 to 61, and only the next clip, 55 to 91, is cut against it, giving 55 to 61.
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[1], SysGraphicRect{50, 50, 61, 61}));
    EXPECT_TRUE(SameRect(data_.ClipStack.Entries[2], SysGraphicRect{55, 55, 61, 61}));
}

TEST_F(Layers, ABackgroundDrawnInALayerBecomesItsForeground) {
    const pal::draw::Color blue = Rgb(0, 0, 255);
    Run([](VisuPaintWriter* w) {
        CreateLayer(w, 0, 10, 10, 1);
        // Render location 1 is set before the push, so the layer's background is the drawing
        // target when the test fills it.
        VisuPaintBegin(w, TARGETVISU_CMD_SET_RENDER_LOCATION);
        VisuPaintU16(w, 1);
        VisuPaintEnd(w);
        IndexCommand(w, TARGETVISU_CMD_PUSH_LAYER, 0);
    });
    Fill(TargetVisuGetDrawingTarget(&client_), SysGraphicRect{0, 0, 10, 10}, blue);
    Run([](VisuPaintWriter* w) { IndexCommand(w, TARGETVISU_CMD_POP_LAYER, 0); });
    // The blue went into the background only; finding it in the foreground shows that the pop
    // carried it over.
    EXPECT_EQ(Pixel(data_.Layers[0].Foreground, 5, 5), blue);
    // Unlike the pop after drawing at render location 0, which leaves this mark at 1, a pop at
    // location 1 leaves it at 0.
    EXPECT_EQ(data_.Layers[0].ForegroundDrawn, 0u);
}

TEST_F(Layers, AntiAliasingSwitchesOnlyWithAConfiguredMode) {
    // The byte means off: 1 sets AntiAliasingOff and 0 clears it.
    const auto off = [](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_ANTI_ALIASING);
        VisuPaintU8(w, 1);
        VisuPaintEnd(w);
    };
    Run(off);
    EXPECT_EQ(data_.AntiAliasingOff, 0u);
    // The same command had no effect before this reset; only with the mode given here does it
    // switch.
    Reset(0, 3);
    Run(off);
    EXPECT_EQ(data_.AntiAliasingOff, 1u);
    Run([](VisuPaintWriter* w) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_ANTI_ALIASING);
        VisuPaintU8(w, 0);
        VisuPaintEnd(w);
    });
    EXPECT_EQ(data_.AntiAliasingOff, 0u);
}

// A deleted layer is shown nowhere: every touch-rectangle slot that showed it is freed, so a
// later layer of the same index does not appear in a rectangle that never asked for it.
TEST_F(Layers, DeletingALayerFreesEverySlotThatShowsIt) {
    // The fields follow the order in which the command reads them: rectangle id, slot number,
    // layer, one byte each for FixX and FixY, then X and Y. One written in another width would
    // shift all that come after it.
    const auto slot = [](VisuPaintWriter* w, RTS_UI32 id, RTS_UI16 number, RTS_UI16 layer) {
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLE_LAYER);
        VisuPaintU32(w, id);
        VisuPaintU16(w, number);
        VisuPaintU16(w, layer);
        VisuPaintU8(w, 0);
        VisuPaintU8(w, 0);
        VisuPaintI16(w, 0);
        VisuPaintI16(w, 0);
        VisuPaintEnd(w);
    };
    // The order matters: the slot commands look for rectangles by id and ignore a layer outside
    // the table, so layers and rectangles must exist before them.
    Run([&](VisuPaintWriter* w) {
        CreateLayer(w, 3, 20, 20, 1);
        CreateLayer(w, 4, 20, 20, 1);
        VisuPaintBegin(w, TARGETVISU_CMD_SET_TOUCH_RECTANGLES);
        for (RTS_UI32 id : {1u, 2u}) {
            // The top bit opens a new rectangle and the low bits are its flags. Neither rectangle
            // has data items, so the next header follows right after the corners.
            VisuPaintU32(w, 0x80000000u | TARGETVISU_TOUCH_PAN);
            VisuPaintU32(w, id);
            VisuPaintRect(w, 0, 0, 99, 99);
        }
        VisuPaintEnd(w);
        slot(w, 1, 2, 3);
        slot(w, 2, 0, 3);
        slot(w, 2, 1, 4);
        // Layer 3 is shown by slot 2 of rectangle 1 and slot 0 of rectangle 2, so freeing the
        // first match alone would not be enough.
        IndexCommand(w, TARGETVISU_CMD_DELETE_LAYER, 3);
    });
    ASSERT_NE(data_.Touch, nullptr);
    ASSERT_EQ(data_.Touch->Rectangles.size(), 2u);
    // Rectangles are kept in the order they were defined, so entry 0 has id 1 and entry 1 has id
    // 2.
    const TouchRectangle& first = data_.Touch->Rectangles[0];
    const TouchRectangle& second = data_.Touch->Rectangles[1];
    EXPECT_EQ(first.LayerSlots[2].Used, 0u);
    EXPECT_EQ(second.LayerSlots[0].Used, 0u);
    EXPECT_EQ(second.LayerSlots[1].Used, 1u);  // another layer's slot stays
    EXPECT_EQ(second.LayerSlots[1].Layer, 4u);
}

}  // namespace
}  // namespace targetvisutest
