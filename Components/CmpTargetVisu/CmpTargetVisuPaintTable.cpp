// The handler tables of the paint commands: one entry for each of the 99 ids.
//
// A family that is not built yet keeps its ids on the no-op handler; it takes its rows here
// when it comes (drawing: shapes, polygons, texts, pens, fills, fonts, gradients; images:
// bitmaps, images and the library table; dialogs, printing, programs and files; the text input control; tooltips; text
// measurement). Every handler reads its payload through the bounded reader only.
#include "CmpTargetVisuPaint.h"

TargetVisuPaintCommandHandler TargetVisuPaintCommandTable[TARGETVISU_PAINT_COMMANDS];
TargetVisuPaintCommandHandler TargetVisuSuppressedPaintCommandTable[TARGETVISU_PAINT_COMMANDS];

namespace {

struct Row {
    RTS_UI32 id;
    TargetVisuPaintCommandHandler handler;
};

// The ids with a handler of their own; every other id is accepted without action.
const Row kRows[] = {
    // Invalidation and clipping.
    {TARGETVISU_CMD_INVALIDATE_RECTANGLE, TargetVisuPaintCmdInvalidateRectangle},
    {TARGETVISU_CMD_SET_CLIP_RECT, TargetVisuPaintCmdSetClipRect},
    {TARGETVISU_CMD_RESTORE_CLIP_RECT, TargetVisuPaintCmdRestoreClipRect},
    // Layers and render targets.
    {TARGETVISU_CMD_SET_RENDER_LOCATION, TargetVisuPaintCmdSetRenderLocation},
    {TARGETVISU_CMD_CREATE_LAYER, TargetVisuPaintCmdCreateLayer},
    {TARGETVISU_CMD_DELETE_LAYER, TargetVisuPaintCmdDeleteLayer},
    {TARGETVISU_CMD_PUSH_LAYER, TargetVisuPaintCmdPushLayer},
    {TARGETVISU_CMD_POP_LAYER, TargetVisuPaintCmdPopLayer},
    {TARGETVISU_CMD_SET_ANTI_ALIASING, TargetVisuPaintCmdSetAntiAliasing},
    // Drawing attributes.
    {TARGETVISU_CMD_SET_FILL_COLOR, TargetVisuPaintCmdSetFillColor},
    {TARGETVISU_CMD_SET_PEN, TargetVisuPaintCmdSetPen},
    {TARGETVISU_CMD_SET_FONT, TargetVisuPaintCmdSetFont},
    {TARGETVISU_CMD_SET_CORNER_RADIUS, TargetVisuPaintCmdSetCornerRadius},
    {TARGETVISU_CMD_SET_GRADIENT_FILL, TargetVisuPaintCmdSetGradientFill},
    {TARGETVISU_CMD_SET_GRADIENT_FILL2, TargetVisuPaintCmdSetGradientFill2},
    // Shapes and polygons.
    {TARGETVISU_CMD_DRAW_PRIMITIVE, TargetVisuPaintCmdDrawPrimitive},
    {TARGETVISU_CMD_DRAW_PRIMITIVE_RECT, TargetVisuPaintCmdDrawPrimitiveRect},
    {TARGETVISU_CMD_DRAW_PRIMITIVE_F, TargetVisuPaintCmdDrawPrimitiveF},
    {TARGETVISU_CMD_DRAW_PRIMITIVE_RECT_F, TargetVisuPaintCmdDrawPrimitiveRectF},
    {TARGETVISU_CMD_DRAW_PRIMITIVE_AT_TEXT_CURSOR, TargetVisuPaintCmdDrawPrimitiveAtTextCursor},
    {TARGETVISU_CMD_DRAW_POLYGON, TargetVisuPaintCmdDrawPolygon},
    {TARGETVISU_CMD_DRAW_POLYGON_F, TargetVisuPaintCmdDrawPolygonF},
    // Texts.
    {TARGETVISU_CMD_DRAW_TEXT, TargetVisuPaintCmdDrawText},
    {TARGETVISU_CMD_DRAW_TEXT_RECT, TargetVisuPaintCmdDrawTextRect},
    {TARGETVISU_CMD_DRAW_TEXT_W, TargetVisuPaintCmdDrawTextW},
    {TARGETVISU_CMD_DRAW_TEXT_RECT_W, TargetVisuPaintCmdDrawTextRectW},
    // Text measurement.
    {TARGETVISU_CMD_BEGIN_TEXT_MEASURE, TargetVisuPaintCmdBeginTextMeasure},
    {TARGETVISU_CMD_MEASURE_TEXT, TargetVisuPaintCmdMeasureText},
    {TARGETVISU_CMD_MEASURE_TEXT_W, TargetVisuPaintCmdMeasureTextW},
    {TARGETVISU_CMD_MEASURE_TEXT_EX, TargetVisuPaintCmdMeasureTextEx},
    {TARGETVISU_CMD_MEASURE_TEXT_EX_W, TargetVisuPaintCmdMeasureTextExW},
    {TARGETVISU_CMD_END_TEXT_MEASURE, TargetVisuPaintCmdEndTextMeasure},
    {TARGETVISU_CMD_BEGIN_CHAR_MEASURE, TargetVisuPaintCmdBeginCharMeasure},
    {TARGETVISU_CMD_MEASURE_CHAR_POSITIONS, TargetVisuPaintCmdMeasureCharPositions},
    {TARGETVISU_CMD_MEASURE_CHAR_POSITIONS_W, TargetVisuPaintCmdMeasureCharPositionsW},
    {TARGETVISU_CMD_END_CHAR_MEASURE, TargetVisuPaintCmdEndCharMeasure},
    // Widgets.
    {TARGETVISU_CMD_DRAW_BUTTON_FRAME, TargetVisuPaintCmdDrawButtonFrame},
    {TARGETVISU_CMD_SHOW_TOOLTIP, TargetVisuPaintCmdShowTooltip},
    {TARGETVISU_CMD_SHOW_TOOLTIP_W, TargetVisuPaintCmdShowTooltipW},
    // Images.
    {TARGETVISU_CMD_DRAW_BITMAP, TargetVisuPaintCmdDrawBitmap},
    {TARGETVISU_CMD_DRAW_IMAGE, TargetVisuPaintCmdDrawImage},
    {TARGETVISU_CMD_SET_LIBRARY_TABLE, TargetVisuPaintCmdSetLibraryTable},
    // The text input control and the cursor.
    {TARGETVISU_CMD_OPEN_EDIT_CONTROL, TargetVisuPaintCmdOpenEditControl},
    {TARGETVISU_CMD_OPEN_EDIT_CONTROL_EX, TargetVisuPaintCmdOpenEditControlEx},
    {TARGETVISU_CMD_CLOSE_EDIT_CONTROL, TargetVisuPaintCmdCloseEditControl},
    {TARGETVISU_CMD_SET_CURSOR, TargetVisuPaintCmdSetCursor},
    // Dialogs, printing, programs and files.
    {TARGETVISU_CMD_PRINT_CONTROL, TargetVisuPaintCmdPrintControl},
    {TARGETVISU_CMD_OPEN_FILE_DIALOG, TargetVisuPaintCmdOpenFileDialog},
    {TARGETVISU_CMD_FILE_TRANSFER_DIALOG, TargetVisuPaintCmdFileTransferDialog},
    {TARGETVISU_CMD_FILE_STREAMING_DIALOG, TargetVisuPaintCmdFileStreamingDialog},
    {TARGETVISU_CMD_EXECUTE_CLIENT_PROGRAM, TargetVisuPaintCmdExecuteClientProgram},
    {TARGETVISU_CMD_WRITE_CLIENT_FILE, TargetVisuPaintCmdWriteClientFile},
    {TARGETVISU_CMD_DRAW_ARC, TargetVisuPaintCmdDrawArc},
    // Touch rectangles, client features, render parameters and the small rest.
    {TARGETVISU_CMD_CREATE_NATIVE_CONTROL, TargetVisuPaintCmdCreateNativeControl},
    {TARGETVISU_CMD_CALL_NATIVE_CONTROL_METHOD, TargetVisuPaintCmdCallNativeControlMethod},
    {TARGETVISU_CMD_MOVE_NATIVE_CONTROL, TargetVisuPaintCmdMoveNativeControl},
    {TARGETVISU_CMD_SHOW_NATIVE_CONTROL, TargetVisuPaintCmdShowNativeControl},
    {TARGETVISU_CMD_SET_WINDOW_TITLE, TargetVisuPaintCmdSetWindowTitle},
    {TARGETVISU_CMD_SET_CLIENT_FEATURES, TargetVisuPaintCmdSetClientFeatures},
    {TARGETVISU_CMD_SET_TOUCH_RECTANGLES, TargetVisuPaintCmdSetTouchRectangles},
    {TARGETVISU_CMD_SET_TOUCH_RECTANGLE_LAYER, TargetVisuPaintCmdSetTouchRectangleLayer},
    {TARGETVISU_CMD_SETUP_PAINT_BUFFER, TargetVisuPaintCmdSetupPaintBuffer},
    {TARGETVISU_CMD_SET_RENDER_PARAMETER, TargetVisuPaintCmdSetRenderParameter},
    {TARGETVISU_CMD_WRITE_LOG_MESSAGE, TargetVisuPaintCmdWriteLogMessage},
    // In normal mode a resume has nothing to resume.
    {TARGETVISU_CMD_RESUME_PAINTING, TargetVisuPaintCmdNoOp},
};

}  // namespace

void TargetVisuPaintCmdNoOp(TargetVisuPaintReader* /*pReader*/, SysWindowClient* /*pClient*/, RTS_UI32 /*ulSize*/) {}

void TargetVisuPaintCmdResumePainting(TargetVisuPaintReader* /*pReader*/, SysWindowClient* pClient, RTS_UI32 /*ulSize*/) {
    TargetVisuInstanceData* pData = TargetVisuDataOf(pClient);
    if (pData == nullptr || pData->PaintSuppression <= 0) return;
    if (--pData->PaintSuppression == 0) pData->GestureResumeFlag = 0;
}

void TargetVisuPaintTablesInit(void) {
    for (RTS_UI32 id = 0; id < TARGETVISU_PAINT_COMMANDS; ++id) {
        TargetVisuPaintCommandTable[id] = TargetVisuPaintCmdNoOp;
        TargetVisuSuppressedPaintCommandTable[id] = TargetVisuPaintCmdNoOp;
    }
    for (const Row& row : kRows) TargetVisuPaintCommandTable[row.id] = row.handler;
    TargetVisuSuppressedPaintCommandTable[TARGETVISU_CMD_RESUME_PAINTING] = TargetVisuPaintCmdResumePainting;
}
