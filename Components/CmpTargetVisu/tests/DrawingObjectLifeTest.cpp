// The life of the pens and fills a buffer sets: the object selected in a drawing context keeps
// one reference of its own besides the context's, dropped when the next one replaces it or when
// the context is let go the way the runtime does (its objects released, then the context
// deleted). The test holds a reference of its own to each object a command selected, so that an
// object still kept by anyone else after the teardown shows as a count above one, in any build.
#include "TargetVisuPaintSupport.h"

#include "PalDrawPrivate.h"
#include "SysGraphicPrivate.h"

#include <vector>

namespace targetvisutest {
namespace {

void Pen(VisuPaintWriter* w, RTS_UI32 argb) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_PEN);
    VisuPaintU32(w, SYSGRAPHIC_PEN_SOLID);
    VisuPaintColor(w, argb);
    VisuPaintU16(w, 1);
    VisuPaintEnd(w);
}

void FillColor(VisuPaintWriter* w, RTS_UI32 argb) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_FILL_COLOR);
    VisuPaintU32(w, SYSGRAPHIC_BRUSH_SOLID);
    VisuPaintColor(w, argb);
    VisuPaintEnd(w);
}

void Attributes(VisuPaintWriter* w, RTS_UI32 argb) {
    Pen(w, argb);
    FillColor(w, argb);
}

void RenderLocation(VisuPaintWriter* w, RTS_UI16 location) {
    VisuPaintBegin(w, TARGETVISU_CMD_SET_RENDER_LOCATION);
    VisuPaintU16(w, location);
    VisuPaintEnd(w);
}

void LayerCommand(VisuPaintWriter* w, RTS_UI32 id, RTS_I16 index) {
    VisuPaintBegin(w, id);
    VisuPaintI16(w, index);
    VisuPaintEnd(w);
}

void CreateLayer(VisuPaintWriter* w, RTS_I16 index, RTS_UI32 flags) {
    VisuPaintBegin(w, TARGETVISU_CMD_CREATE_LAYER);
    VisuPaintI16(w, index);
    VisuPaintI16(w, 20);
    VisuPaintI16(w, 20);
    VisuPaintU32(w, flags);
    VisuPaintEnd(w);
}

// A grey of level n: the same whichever way round the drawing layer keeps its colours.
constexpr RTS_UI32 Grey(RTS_UI32 n) { return 0xFF000000u | n * 0x010101u; }

class DrawingObjectLife : public PaintTest {
protected:
    void TearDown() override {
        PaintTest::TearDown();
        for (const Held& held : held_) {
            pal::draw::Release(held.pen);
            sysgraphic::Release(held.brush);
        }
    }

    // Takes a reference to the pen and fill selected in the current drawing target, after
    // checking that they are the ones the last command made.
    void HoldSelected(const char* pszWhere, RTS_UI32 argb) {
        SCOPED_TRACE(pszWhere);
        sysgraphic::ContextRecord* ctx = sysgraphic::ContextOf(TargetVisuGetDrawingTarget(&client_));
        ASSERT_NE(ctx, nullptr);
        pal::draw::Pen* pen = pal::draw::SelectedPen(ctx->pOsDc);
        ASSERT_NE(pen, nullptr);
        ASSERT_EQ(pen->color, argb & 0xFFFFFFu);
        ASSERT_NE(ctx->pBrush, nullptr);
        pal::draw::AddRef(pen);
        sysgraphic::AddRef(ctx->pBrush);
        held_.push_back(Held{pszWhere, pen, ctx->pBrush});
    }

    struct Held {
        const char* where;
        pal::draw::Pen* pen;
        sysgraphic::BrushRecord* brush;
    };
    std::vector<Held> held_;
};

TEST_F(DrawingObjectLife, PensAndFillsGoWithTheirReplacementOrTheirContext) {
    Run([](VisuPaintWriter* w) { Attributes(w, Grey(1)); });
    HoldSelected("window buffer, replaced", Grey(1));
    Run([](VisuPaintWriter* w) { Attributes(w, Grey(2)); });
    HoldSelected("window buffer, kept", Grey(2));
    Run([](VisuPaintWriter* w) {
        RenderLocation(w, 1);
        Attributes(w, Grey(3));
    });
    HoldSelected("background buffer", Grey(3));
    Run([](VisuPaintWriter* w) {
        RenderLocation(w, 0);
        for (RTS_I16 index = 0; index < 3; ++index) CreateLayer(w, index, 1);
        LayerCommand(w, TARGETVISU_CMD_PUSH_LAYER, 0);
        Attributes(w, Grey(4));
    });
    HoldSelected("layer deleted", Grey(4));
    Run([](VisuPaintWriter* w) {
        RenderLocation(w, 1);
        Attributes(w, Grey(5));
    });
    HoldSelected("background of the layer deleted", Grey(5));
    Run([](VisuPaintWriter* w) {
        RenderLocation(w, 0);
        LayerCommand(w, TARGETVISU_CMD_POP_LAYER, 0);
        LayerCommand(w, TARGETVISU_CMD_PUSH_LAYER, 1);
        Attributes(w, Grey(6));
    });
    HoldSelected("layer created anew", Grey(6));
    Run([](VisuPaintWriter* w) {
        LayerCommand(w, TARGETVISU_CMD_POP_LAYER, 1);
        LayerCommand(w, TARGETVISU_CMD_PUSH_LAYER, 2);
        Attributes(w, Grey(7));
    });
    HoldSelected("layer left to the instance's release", Grey(7));
    Run([](VisuPaintWriter* w) {
        LayerCommand(w, TARGETVISU_CMD_POP_LAYER, 2);
        LayerCommand(w, TARGETVISU_CMD_DELETE_LAYER, 0);
        CreateLayer(w, 1, 0);
    });
    ASSERT_EQ(held_.size(), 7u);

    // The runtime's teardown of the instance and its buffers; then a fresh one for the fixture.
    PaintTest::TearDown();
    for (const Held& held : held_) {
        SCOPED_TRACE(held.where);
        EXPECT_EQ(held.pen->refs.load(), 1);
        EXPECT_EQ(held.brush->refs.load(), 1);
    }
    PaintTest::SetUp();
}

}  // namespace
}  // namespace targetvisutest
