// Invalid handles and arguments answer ERR_PARAMETER and change nothing; the operations this
// device does not offer answer their fixed results.
#include "SysGraphicTestSupport.h"

#include "ComponentRecords.h"

#include <functional>

namespace {

using namespace graphictest;

class Handles : public GraphicTest {};

TEST_F(Handles, InvalidHandlesAnswerParameterErrorForEveryOperation) {
    // A valid context, used in the rows where the other handle is the bad one. Each such row then
    // fails for a single reason, and the context serves at the end to show that nothing was
    // painted.
    SysGraphicDeviceContext dc = Context();
    SysGraphicDeviceContext out = nullptr;
    SysGraphicBrush brush = nullptr;
    SysGraphicPen pen = nullptr;
    SysGraphicFont font = nullptr;
    RTS_I16 height = 0;
    RTS_UI32 color = 0;
    SysGraphicSize size{};
    SysGraphicTextMetrics metrics{};
    const SysGraphicRect r{0, 0, 10, 10};
    const SysGraphicPoint points[] = {{0, 0}, {5, 5}};
    const RTS_HANDLE bad = RTS_INVALID_HANDLE;
    // Valid as well, so that the SetActiveTransformation row fails because of its context and not
    // because of the transformation. The null result pointer is accepted.
    SysGraphicTransformation transformation = SysGraphicCreateTransformation(nullptr);

    // Each operation with -1, and with 0 where 0 is no usable handle (contexts and
    // transformations always; a null brush, pen or font is a valid one where said).
    struct Case {
        const char* name;
        // The lambdas capture the locals above by reference, so the table may only be used inside
        // this test.
        std::function<RTS_RESULT(RTS_HANDLE)> call;
        // Set to false in rows where a null brush, pen or font is not an error, which then run
        // with -1 only. Freeing a null brush is an error, unlike freeing a null pen or font, so
        // that row keeps the default.
        bool nullToo = true;
    };
    // Rows that take a window replace a null handle by -1. Their second round therefore only
    // repeats the first, and the test makes no statement about a null window there.
    const Case cases[] = {
        {"CreateCompatibleDeviceContext", [&](RTS_HANDLE h) { return SysGraphicCreateCompatibleDeviceContext(h == nullptr ? bad : h, &out); }},
        {"CreateCompatibleDeviceContextWithCustomSize",
         [&](RTS_HANDLE h) { return SysGraphicCreateCompatibleDeviceContextWithCustomSize(h == nullptr ? bad : h, 4, 4, &out); }},
        {"DeleteDeviceContext", [&](RTS_HANDLE h) { return SysGraphicDeleteDeviceContext(mainWindow_, h); }},
        {"GetDeviceContext", [&](RTS_HANDLE h) { return SysGraphicGetDeviceContext(h == nullptr ? bad : h, &out); }},
        {"ReleaseDeviceContext", [&](RTS_HANDLE h) { return SysGraphicReleaseDeviceContext(mainWindow_, h); }},
        {"ReleaseDeviceContextForWindowDeviceContext",
         [&](RTS_HANDLE h) { return SysGraphicReleaseDeviceContextForWindowDeviceContext(mainWindow_, h); }},
        {"SetBackgroundColor", [&](RTS_HANDLE h) { return SysGraphicSetBackgroundColor(h, 0); }},
        {"ClearRectangle", [&](RTS_HANDLE h) { return SysGraphicClearRectangle(h, r); }},
        {"BitBlt destination", [&](RTS_HANDLE h) { return SysGraphicBitBlt(h, dc, r); }},
        {"BitBlt source", [&](RTS_HANDLE h) { return SysGraphicBitBlt(dc, h, r); }},
        {"StretchBlt destination", [&](RTS_HANDLE h) { return SysGraphicStretchBlt(h, r, dc, r); }},
        {"StretchBlt source", [&](RTS_HANDLE h) { return SysGraphicStretchBlt(dc, r, h, r); }},
        {"CreateBrush", [&](RTS_HANDLE h) { return SysGraphicCreateBrush(h, 0, 0, &brush); }},
        {"SetBrush context", [&](RTS_HANDLE h) { return SysGraphicSetBrush(h, nullptr, nullptr); }},
        {"SetBrush brush", [&](RTS_HANDLE h) { return SysGraphicSetBrush(dc, h, nullptr); }, false},
        {"FreeBrush context", [&](RTS_HANDLE h) { return SysGraphicFreeBrush(h, nullptr); }},
        {"FreeBrush brush", [&](RTS_HANDLE h) { return SysGraphicFreeBrush(dc, h); }},
        {"CreatePen", [&](RTS_HANDLE h) { return SysGraphicCreatePen(h, 1, 0, 0, &pen); }},
        {"CreatePenDetailed", [&](RTS_HANDLE h) { return SysGraphicCreatePenDetailed(h, 1, 0, 0, 0, 0, 0, &pen); }},
        {"SetPen context", [&](RTS_HANDLE h) { return SysGraphicSetPen(h, nullptr, nullptr); }},
        {"SetPen pen", [&](RTS_HANDLE h) { return SysGraphicSetPen(dc, h, nullptr); }, false},
        {"FreePen context", [&](RTS_HANDLE h) { return SysGraphicFreePen(h, nullptr); }},
        {"FreePen pen", [&](RTS_HANDLE h) { return SysGraphicFreePen(dc, h); }, false},
        {"CreateFont", [&](RTS_HANDLE h) { return SysGraphicCreateFont(h, "Arial", 12, 0, &font); }},
        {"FreeFont context", [&](RTS_HANDLE h) { return SysGraphicFreeFont(h, nullptr); }},
        {"FreeFont font", [&](RTS_HANDLE h) { return SysGraphicFreeFont(dc, h); }, false},
        {"SetFont context", [&](RTS_HANDLE h) { return SysGraphicSetFont(h, nullptr, 0, nullptr); }},
        {"SetFont font", [&](RTS_HANDLE h) { return SysGraphicSetFont(dc, h, 0, nullptr); }, false},
        {"SetFont2", [&](RTS_HANDLE h) { return SysGraphicSetFont2(h, nullptr, 0, nullptr, &color); }},
        {"GetFontHandle", [&](RTS_HANDLE h) { return SysGraphicGetFontHandle(h, &font); }},
        {"GetFontHeight", [&](RTS_HANDLE h) { return SysGraphicGetFontHeight(h, &height); }},
        {"DrawRect", [&](RTS_HANDLE h) { return SysGraphicDrawRect(h, r, 0); }},
        {"SetRoundRectRadius", [&](RTS_HANDLE h) { return SysGraphicSetRoundRectRadius(h, 1, 1); }},
        {"DrawPolygon", [&](RTS_HANDLE h) { return SysGraphicDrawPolygon(h, 2, points, 1); }},
        {"DrawPie", [&](RTS_HANDLE h) { return SysGraphicDrawPie(h, r, 0, 90, 0); }},
        {"SetClipRectangle", [&](RTS_HANDLE h) { return SysGraphicSetClipRectangle(h, &r); }},
        {"AddClipRectangle", [&](RTS_HANDLE h) { return SysGraphicAddClipRectangle(h, r); }},
        {"RemoveClipRectangle", [&](RTS_HANDLE h) { return SysGraphicRemoveClipRectangle(h, r); }},
        {"FreeTransformation", [&](RTS_HANDLE h) { return SysGraphicFreeTransformation(h); }},
        {"SetActiveTransformation", [&](RTS_HANDLE h) { return SysGraphicSetActiveTransformation(h, transformation); }},
        {"GetActiveTransformation",
         [&](RTS_HANDLE h) {
             // Starts as ERR_OK so that an error can only come from the call. The operation
             // returns a handle and reports its result through the pointer, so the lambda checks
             // the handle itself and passes the result on to the loop.
             RTS_RESULT result = ERR_OK;
             EXPECT_EQ(SysGraphicGetActiveTransformation(h, &result), RTS_INVALID_HANDLE);
             return result;
         }},
        {"TransformationScale", [&](RTS_HANDLE h) { return SysGraphicTransformationScale(h, 2, 2); }},
        {"TransformationTranslate", [&](RTS_HANDLE h) { return SysGraphicTransformationTranslate(h, 2, 2); }},
        {"TransformationTransform", [&](RTS_HANDLE h) { return SysGraphicTransformationTransform(h, 1, 0, 0, 1, 0, 0); }},
        {"CloneTransformation",
         [&](RTS_HANDLE h) {
             // Preset for the same reason: a call that left the result untouched would return
             // ERR_OK and fail the row.
             RTS_RESULT result = ERR_OK;
             EXPECT_EQ(SysGraphicCloneTransformation(h, &result), RTS_INVALID_HANDLE);
             return result;
         }},
        {"DrawText", [&](RTS_HANDLE h) { return SysGraphicDrawText(h, r, "x", 0); }},
        {"GetTextExtent", [&](RTS_HANDLE h) { return SysGraphicGetTextExtent(h, u"x", 0, &size); }},
        {"GetTextMetrics", [&](RTS_HANDLE h) { return SysGraphicGetTextMetrics(h, &metrics); }},
    };
    for (const Case& c : cases) {
        // EXPECT and not ASSERT, so one wrong operation does not hide those after it; the name in
        // the message tells which row failed.
        EXPECT_EQ(c.call(bad), ERR_PARAMETER) << c.name << " with -1";
        if (c.nullToo) {
            EXPECT_EQ(c.call(nullptr), ERR_PARAMETER) << c.name << " with 0";
        }
    }

    // Null outs and texts.
    EXPECT_EQ(SysGraphicCreateCompatibleDeviceContext(mainWindow_, nullptr), ERR_PARAMETER);
    // From here on the handles are valid and only the out pointer or the text is null, so each
    // answer comes from the check of that one argument.
    EXPECT_EQ(SysGraphicGetDeviceContext(mainWindow_, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetDeviceContextForWindowDeviceContext(mainWindow_, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateBrush(dc, 0, 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreatePen(dc, 1, 0, 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateFont(dc, nullptr, 12, 0, &font), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicCreateFont(dc, "Arial", 12, 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetFontHandle(dc, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetFontHeight(dc, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetSysWindowFont(dc, nullptr, nullptr), ERR_PARAMETER);
    // The count of 2 is the one used with real points above, which leaves the null array as the
    // only thing wrong.
    EXPECT_EQ(SysGraphicDrawPolygon(dc, 2, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicDrawText(dc, r, nullptr, 0), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetTextExtent(dc, nullptr, 0, &size), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetTextExtent(dc, u"x", 0, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysGraphicGetTextMetrics(dc, nullptr), ERR_PARAMETER);
    EXPECT_TRUE(Covers(dc, {}, kBlack));  // nothing was drawn

    // Freeing still succeeds, so none of the failed calls above used up or damaged the valid
    // transformation.
    EXPECT_EQ(SysGraphicFreeTransformation(transformation), ERR_OK);
}

TEST_F(Handles, OperationsThisDeviceDoesNotOfferAnswerTheirFixedResults) {
    SysGraphicDeviceContext dc = Context();
    const SysGraphicRect r{0, 0, 10, 10};
    RTS_HANDLE paint = RTS_INVALID_HANDLE;
    // Painting has no work to do here but still answers ERR_OK, so code that brackets its drawing
    // with these two calls runs unchanged.
    EXPECT_EQ(SysGraphicBeginPaint(dc, &paint), ERR_OK);
    EXPECT_EQ(SysGraphicEndPaint(dc, paint), ERR_OK);
    EXPECT_EQ(SysGraphicInvalidateRectangle(dc, r), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysGraphicResetInvalidation(dc), ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysGraphicInvalidateClientArea(dc), ERR_NOT_SUPPORTED);
    // The handle plays no part in the answer: a valid context and -1 give the same results, and
    // only the mode decides. Mode 0 is accepted and mode 1 refused.
    for (SysGraphicDeviceContext h : {dc, static_cast<SysGraphicDeviceContext>(RTS_INVALID_HANDLE)}) {
        EXPECT_EQ(SysGraphicSetAntiAliasingMode(h, 0), ERR_OK);
        EXPECT_EQ(SysGraphicSetAntiAliasingMode(h, 1), ERR_NOT_SUPPORTED);
    }
    EXPECT_EQ(SysGraphicGetFeatureFlags(), 0xFFFFFFFAu);
    EXPECT_EQ(SysGraphicPreparePrinting(dc, nullptr, 0, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysGraphicFinishPrinting(dc, nullptr), ERR_NOT_IMPLEMENTED);
    // The handle is checked before this answer is given: the test above expects ERR_PARAMETER from
    // the same operation for a bad context, so a valid one is needed to reach ERR_NOT_IMPLEMENTED.
    EXPECT_EQ(SysGraphicDrawPie(dc, r, 0, 90, 0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysGraphicDrawRectF(dc, SysGraphicRectF{0, 0, 5, 5}, 0, 0), ERR_NOT_IMPLEMENTED);
    const SysGraphicPointF points[] = {{0, 0}, {1, 1}};
    EXPECT_EQ(SysGraphicDrawPolygonF(dc, 2, points, 1), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysGraphicRotateAt(dc, 45, SysGraphicPoint{5, 5}, 0), ERR_NOT_IMPLEMENTED);
    SysGraphicTransformation t = SysGraphicCreateTransformation(nullptr);
    // The transformation must be a valid one, so that the answer speaks of the missing operation
    // and not of the handle.
    EXPECT_EQ(SysGraphicTransformationRotate(t, 45), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysGraphicFreeTransformation(t), ERR_OK);
    EXPECT_TRUE(Covers(dc, {}, kBlack));
}

TEST_F(Handles, TheComponentExportsItsOperationsAndNoIecFunction) {
    ComponentEntryRecord record{};
    std::vector<std::pair<std::string, int>> registered;
    // CMRegisterAPI is a plain function pointer, and only a lambda without captures converts to
    // one. The list is therefore reached through this static pointer, which refers to a local of
    // this test and must not be used after it returns.
    static std::vector<std::pair<std::string, int>>* s_registered = nullptr;
    s_registered = &registered;
    // Stands in for the component manager's registration. It has to be set before the entry call,
    // because the component takes its services from this record.
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, CMPID_SysGraphic);
        // The table carries no length; a row with a null pfFunction ends it.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            s_registered->emplace_back(row->pszName, static_cast<int>(external));
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysGraphic__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_SysGraphic);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    // The names are collected during this call, through the lambda above, so the list is complete
    // only after it.
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // An exact number, so adding or removing an exported operation means changing it here too.
    EXPECT_EQ(registered.size(), 63u);  // every operation of the drawing layer
    for (const auto& [name, external] : registered) {
        EXPECT_EQ(external, 0) << name;
        // rfind with position 0 can only match at the very start, so this tests the prefix without
        // searching the rest of the name.
        EXPECT_EQ(name.rfind("SysGraphic", 0), 0u) << name;
    }
    RTS_RESULT result = ERR_OK;
    // The component has no instances to hand out: creating one gives null, and deleting one
    // answers ERR_NOT_IMPLEMENTED.
    EXPECT_EQ(record.CreateInstance(1, &result), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    // The component manager's record stays with the component for the other tests.
    velmora::test::Component(SysGraphic__Entry);
}

}  // namespace
