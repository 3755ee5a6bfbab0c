// The paint-command interpreter of a target-visualisation instance: it runs a client's paint
// buffer on the drawing layer, shows what was drawn in the window, gives the buffer back to the
// visualisation handler and then runs the one action that had to wait for that.
//
// A buffer's commands lie one behind the other in its command data: u32 size (its 8-byte head
// included), u32 id 0..98, payload. The loop hands each command to the handler of its id in a
// table of 99 entries (CmpTargetVisuPaintTable.cpp); a handler reads its payload through the
// bounded reader (CmpTargetVisuPaintReader.h) and asks TargetVisuGetDrawingTarget for the context
// to draw into. A command whose size is below 8 or that reaches past the command data ends the
// buffer there (logged once).
//
// Threads: everything here runs on the instance's window task.
#pragma once

#include "CmpTargetVisuInstance.h"
#include "CmpTargetVisuPaintReader.h"
#include "IecAbiVisu.h"

#include <cmath>

inline constexpr RTS_UI32 TARGETVISU_PAINT_COMMANDS = 99;

// The command ids that this component's own code refers to.
inline constexpr RTS_UI32 TARGETVISU_CMD_INVALIDATE_RECTANGLE = 7;
inline constexpr RTS_UI32 TARGETVISU_CMD_OPEN_EDIT_CONTROL = 10;
inline constexpr RTS_UI32 TARGETVISU_CMD_CLOSE_EDIT_CONTROL = 12;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_BITMAP = 13;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_CLIP_RECT = 8;
inline constexpr RTS_UI32 TARGETVISU_CMD_RESTORE_CLIP_RECT = 9;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_RENDER_LOCATION = 18;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_IMAGE = 19;
inline constexpr RTS_UI32 TARGETVISU_CMD_PRINT_CONTROL = 17;
inline constexpr RTS_UI32 TARGETVISU_CMD_EXECUTE_CLIENT_PROGRAM = 20;
inline constexpr RTS_UI32 TARGETVISU_CMD_OPEN_FILE_DIALOG = 21;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_CURSOR = 24;
inline constexpr RTS_UI32 TARGETVISU_CMD_OPEN_EDIT_CONTROL_EX = 25;
inline constexpr RTS_UI32 TARGETVISU_CMD_RESUME_PAINTING = 41;
inline constexpr RTS_UI32 TARGETVISU_CMD_CREATE_NATIVE_CONTROL = 26;
inline constexpr RTS_UI32 TARGETVISU_CMD_CALL_NATIVE_CONTROL_METHOD = 27;
inline constexpr RTS_UI32 TARGETVISU_CMD_MOVE_NATIVE_CONTROL = 28;
inline constexpr RTS_UI32 TARGETVISU_CMD_SHOW_NATIVE_CONTROL = 29;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_ARC = 36;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_WINDOW_TITLE = 37;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_CLIENT_FEATURES = 42;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_TOUCH_RECTANGLES = 43;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_TOUCH_RECTANGLE_LAYER = 58;
inline constexpr RTS_UI32 TARGETVISU_CMD_SETUP_PAINT_BUFFER = 65;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_RENDER_PARAMETER = 66;
inline constexpr RTS_UI32 TARGETVISU_CMD_WRITE_LOG_MESSAGE = 98;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_LIBRARY_TABLE = 49;
inline constexpr RTS_UI32 TARGETVISU_CMD_CREATE_LAYER = 54;
inline constexpr RTS_UI32 TARGETVISU_CMD_DELETE_LAYER = 55;
inline constexpr RTS_UI32 TARGETVISU_CMD_PUSH_LAYER = 56;
inline constexpr RTS_UI32 TARGETVISU_CMD_POP_LAYER = 57;
inline constexpr RTS_UI32 TARGETVISU_CMD_FILE_TRANSFER_DIALOG = 67;
inline constexpr RTS_UI32 TARGETVISU_CMD_FILE_STREAMING_DIALOG = 68;
inline constexpr RTS_UI32 TARGETVISU_CMD_WRITE_CLIENT_FILE = 69;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_ANTI_ALIASING = 70;
// Drawing attributes.
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_FILL_COLOR = 4;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_PEN = 5;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_FONT = 6;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_GRADIENT_FILL = 30;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_GRADIENT_FILL2 = 48;
inline constexpr RTS_UI32 TARGETVISU_CMD_SET_CORNER_RADIUS = 73;
// Shapes and polygons.
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_PRIMITIVE = 1;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_POLYGON = 2;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_PRIMITIVE_AT_TEXT_CURSOR = 31;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_PRIMITIVE_RECT = 45;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_POLYGON_F = 59;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_PRIMITIVE_F = 60;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_PRIMITIVE_RECT_F = 61;
// Text measurement.
inline constexpr RTS_UI32 TARGETVISU_CMD_BEGIN_TEXT_MEASURE = 32;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_TEXT = 33;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_TEXT_W = 34;
inline constexpr RTS_UI32 TARGETVISU_CMD_END_TEXT_MEASURE = 35;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_TEXT_EX = 71;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_TEXT_EX_W = 72;
inline constexpr RTS_UI32 TARGETVISU_CMD_BEGIN_CHAR_MEASURE = 50;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_CHAR_POSITIONS = 51;
inline constexpr RTS_UI32 TARGETVISU_CMD_MEASURE_CHAR_POSITIONS_W = 52;
inline constexpr RTS_UI32 TARGETVISU_CMD_END_CHAR_MEASURE = 53;
inline constexpr RTS_I32 TARGETVISU_EVENT_TEXT_EXTENTS = 518;
inline constexpr RTS_I32 TARGETVISU_EVENT_CHAR_POSITIONS = 519;
// Widgets.
inline constexpr RTS_UI32 TARGETVISU_CMD_SHOW_TOOLTIP = 14;
inline constexpr RTS_UI32 TARGETVISU_CMD_SHOW_TOOLTIP_W = 15;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_BUTTON_FRAME = 23;
inline constexpr RTS_I32 TARGETVISU_EVENT_TOOLTIP_AREA = 513;
// Texts.
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_TEXT = 3;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_TEXT_RECT = 46;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_TEXT_W = 11;
inline constexpr RTS_UI32 TARGETVISU_CMD_DRAW_TEXT_RECT_W = 47;

// A command handler: its payload through the reader, the instance, the command's size (head
// included). A handler that finds pReader->bCut after its reads does nothing.
typedef void (*TargetVisuPaintCommandHandler)(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);

// The table of the normal mode, and that of the suppressed mode (every entry the no-op but
// id 41's), both filled by TargetVisuPaintTablesInit.
extern TargetVisuPaintCommandHandler TargetVisuPaintCommandTable[TARGETVISU_PAINT_COMMANDS];
extern TargetVisuPaintCommandHandler TargetVisuSuppressedPaintCommandTable[TARGETVISU_PAINT_COMMANDS];
void TargetVisuPaintTablesInit(void);

// Runs the buffer on the instance and hands it back to the visualisation handler. Always 0.
RTS_RESULT ExecutePaintCommands(SysWindowClient* pClient, VisuPaintBuffer* pBuffer);
// Runs every command of one buffer through one table.
void TargetVisuRunPaintCommands(const VisuPaintBuffer* pBuffer, TargetVisuPaintCommandHandler* pTable,
                                SysWindowClient* pClient);
// The context the current command draws into: the override, else the top layer's buffer of the
// render location, else the background buffer (location 1) or the window buffer.
SysGraphicDeviceContext TargetVisuGetDrawingTarget(SysWindowClient* pClient);

// --- delayed actions -----------------------------------------------------------------------

// 0, or ERR_NO_BUFFER (logged; the record released) while another action is scheduled or runs.
RTS_RESULT TargetVisuScheduleDelayedAction(SysWindowClient* pClient, RTS_UI32 ulTag, TargetVisuDelayedAction* pAction);
void TargetVisuRunDelayedAction(SysWindowClient* pClient);

// --- events --------------------------------------------------------------------------------

// An event of the type from the instance's client, with the input flag set.
void TargetVisuInitEvent(VisuEvent* pEvent, SysWindowClient* pClient, RTS_I32 eventType);
// x in the high and y in the low 16 bits.
inline RTS_UI32 TargetVisuPackPoint(SysGraphicPoint point) {
    return (static_cast<RTS_UI32>(static_cast<RTS_UI16>(point.x)) << 16) | static_cast<RTS_UI16>(point.y);
}
// 1, and the event's extension size set with the owned bit; 0 for a size above 0xFFFFFF.
RTS_I32 TargetVisuSetEventExtensionSize(VisuEvent* pEvent, RTS_UI32 ulSize);
// The extension of the size for the event (owner "CmpTargetVisu"); null when refused or short.
void* TargetVisuAllocEventExtension(VisuEvent* pEvent, RTS_UI32 ulSize);
void TargetVisuFreeEventExtension(VisuEvent* pEvent);

// --- stopwatch and clipping (CmpTargetVisuClip.cpp) ---------------------------------------

void TargetVisuStopwatchStart(TargetVisuStopwatch* pStopwatch);
// Posts the time since the start as a timing event of the kind, and ends the stopwatch; only
// when it runs.
void TargetVisuStopwatchReport(TargetVisuStopwatch* pStopwatch, SysWindowClient* pClient, RTS_UI16 kind);
// Pushes and applies a clipping: widen makes right and bottom inclusive, fresh ignores the
// clipping below. ERR_PARAMETER without stack or context, ERR_BUFFERSIZE when full (logged).
RTS_RESULT TargetVisuPushClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc, SysGraphicRect rect,
                                  RTS_UI32 bWiden, RTS_UI32 bFresh);
RTS_RESULT TargetVisuPopClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc);
// Pushes a command's own clipping; true when a level was pushed, and only then does the command
// pop it again: a full stack pushes nothing, and a pop would take the application's own clip.
bool TargetVisuPushOwnClipRect(TargetVisuClipStack* pStack, SysGraphicDeviceContext hDc, SysGraphicRect rect);

// --- layers (CmpTargetVisuLayers.cpp) -------------------------------------------------------

// 0, or 1 when the stack already holds 5 layers.
RTS_I32 TargetVisuPushLayerIndex(TargetVisuInstanceData* pData, RTS_I32 index);
RTS_I32 TargetVisuPopLayerIndex(TargetVisuInstanceData* pData);  // -1 when empty
RTS_I32 TargetVisuTopLayerIndex(const TargetVisuInstanceData* pData);  // -1 when empty
// The layer's background buffer for location 1, else its foreground; -1 for no such layer.
SysGraphicDeviceContext TargetVisuGetLayerBuffer(const TargetVisuInstanceData* pData, RTS_I32 index, RTS_UI32 location);
SysGraphicSize TargetVisuGetLayerSize(const TargetVisuInstanceData* pData, RTS_I32 index);
// Selects the default font, brush and pen in a fresh buffer of the instance (logged on failure).
RTS_RESULT TargetVisuSelectDefaultObjects(SysWindowClient* pClient, SysGraphicDeviceContext hDc);
// Frees the brush and pen selected in a buffer (its default objects) before it is deleted.
void TargetVisuReleaseBufferObjects(SysGraphicDeviceContext hDc);
// The font of face, height, style and text colour from the instance's cache, made and added
// when missing.
RTS_RESULT TargetVisuFontCacheGet(TargetVisuFontCache* pCache, SysGraphicDeviceContext hDc, const char* pszFace,
                                  RTS_I16 height, RTS_UI32 ulStyle, RTS_UI32 ulColour, SysGraphicFont* phFont);
void TargetVisuFontCacheClear(TargetVisuFontCache* pCache, SysGraphicDeviceContext hDc);
// Frees the shrunk fonts and empties the cache (instance teardown, and when shrinking is switched on).
void TargetVisuShrunkFontCacheClear(TargetVisuShrunkFontCache* pCache, SysGraphicDeviceContext hDc);

// --- handlers ---------------------------------------------------------------------------------

void TargetVisuPaintCmdNoOp(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdResumePainting(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Rounded half away from zero (arc points, scroll ranges).
inline RTS_I32 TargetVisuRoundAway(double value) {
    return static_cast<RTS_I32>(value < 0 ? std::ceil(value - 0.5) : std::floor(value + 0.5));
}
// Arcs (CmpTargetVisuArcs.cpp).
inline constexpr RTS_UI16 TARGETVISU_ARC_OPEN = 0;
inline constexpr RTS_UI16 TARGETVISU_ARC_PIE = 1;
// A full circle of 1-degree steps and the centre of a pie.
inline constexpr RTS_I32 TARGETVISU_ARC_MAX_POINTS = 362;
// The polygon that approximates the arc of the box turned by alpha (radians): the number of
// points written, 0 for nothing to draw (a sweep of 0 or a negative one, a box without width
// or height). A pie ends with the centre.
RTS_I32 TargetVisuArcPoints(SysGraphicRect rect, RTS_I16 start, RTS_I16 sweep, RTS_UI16 kind, double alpha,
                            SysGraphicPoint (&points)[TARGETVISU_ARC_MAX_POINTS]);
void TargetVisuPaintCmdDrawArc(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Touch rectangles, client features, render parameters and the small rest.
void TargetVisuPaintCmdCreateNativeControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdCallNativeControlMethod(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMoveNativeControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdShowNativeControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetWindowTitle(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetClientFeatures(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetTouchRectangles(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetTouchRectangleLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetupPaintBuffer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetRenderParameter(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdWriteLogMessage(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Invalidation and clipping.
void TargetVisuPaintCmdInvalidateRectangle(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetClipRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdRestoreClipRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Layers and render targets.
void TargetVisuPaintCmdSetRenderLocation(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdCreateLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDeleteLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdPushLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdPopLayer(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetAntiAliasing(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Drawing attributes (CmpTargetVisuAttributes.cpp).
void TargetVisuPaintCmdSetFillColor(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetPen(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetFont(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetCornerRadius(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetGradientFill(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetGradientFill2(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Shapes and polygons (CmpTargetVisuShapes.cpp).
void TargetVisuPaintCmdDrawPrimitive(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPrimitiveRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPrimitiveF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPrimitiveRectF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPrimitiveAtTextCursor(TargetVisuPaintReader* pReader, SysWindowClient* pClient,
                                                 RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPolygon(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawPolygonF(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// The one-shot gradient of the instance: selected for a shape's rectangle when pending, and
// consumed (the previous brush back) after the shape, whether the shape used it or not.
struct TargetVisuGradientUse {
    SysGraphicBrush Gradient;
    SysGraphicBrush Previous;
};
void TargetVisuSelectGradientBrush(SysWindowClient* pClient, SysGraphicDeviceContext hDc, SysGraphicRect rect,
                                   TargetVisuGradientUse* pUse);
void TargetVisuReleaseGradientBrush(SysWindowClient* pClient, SysGraphicDeviceContext hDc, TargetVisuGradientUse* pUse);
// A quad of four corners (top-left, top-right, bottom-right, bottom-left as the client sees
// it) as the rectangle to draw; a rotated or skewed quad gets a shape transformation when the
// drawing layer can rotate and bLinesOnly is 0, else it is the rectangle from corner 1 to corner 3.
struct TargetVisuQuadTransformation {
    SysGraphicTransformation Saved = RTS_INVALID_HANDLE;
    SysGraphicTransformation Shape = RTS_INVALID_HANDLE;
};
SysGraphicRect TargetVisuPrepareQuad(SysGraphicDeviceContext hDc, const SysGraphicPoint (&corners)[4], RTS_UI32 bLinesOnly,
                                     TargetVisuQuadTransformation* pQuad);
void TargetVisuRestoreQuadTransformation(SysGraphicDeviceContext hDc, TargetVisuQuadTransformation* pQuad);
// Texts (CmpTargetVisuText.cpp).
void TargetVisuPaintCmdDrawText(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawTextRect(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawTextW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawTextRectW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Lines of a text: at most 50, each cut to 249 UTF-16 code units when copied.
inline constexpr RTS_UI32 TARGETVISU_MAX_TEXT_LINES = 50;
inline constexpr RTS_UI32 TARGETVISU_TEXT_LINE_CHARS = 250;
struct TargetVisuTextLine {
    RTS_UI32 Start;   // code units from the text's start
    RTS_UI32 Length;  // code units
};
// Splits the text at its line breaks (normalised in place); the number of lines in pLines (room
// for TARGETVISU_MAX_TEXT_LINES).
RTS_UI32 TargetVisuSplitTextLines(RTS_WCHAR* pText, RTS_UI32 ulFlags, TargetVisuTextLine* pLines);
void TargetVisuCopyTextLine(const RTS_WCHAR* pText, const TargetVisuTextLine& line,
                            RTS_WCHAR (&buffer)[TARGETVISU_TEXT_LINE_CHARS]);
// Lays a text out in the rectangle and draws it (ulFlags as the command gave them, with
// 0x40000000 for UTF-16 text); the text is edited in place (its line breaks).
void TargetVisuLayoutText(SysWindowClient* pClient, SysGraphicDeviceContext hDc, RTS_UI32 ulFlags, void* pText,
                          SysGraphicRect rect);
// Text measurement (CmpTargetVisuMeasure.cpp).
void TargetVisuPaintCmdBeginTextMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureText(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureTextW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureTextEx(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureTextExW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdEndTextMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdBeginCharMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureCharPositions(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdMeasureCharPositionsW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdEndCharMeasure(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Frees the buffers of brackets that were begun and never ended (instance teardown).
void TargetVisuMeasureRelease(TargetVisuInstanceData* pData);
// The measuring call of the measurement commands: SysGraphicGetTextExtent, unless a test put an
// observer in (null puts the drawing layer's call back).
typedef RTS_RESULT (*PFTARGETVISUTEXTEXTENT)(SysGraphicDeviceContext hDc, const RTS_WCHAR* pText, RTS_UI32 ulFlags,
                                             SysGraphicSize* pSize);
void TargetVisuMeasureSetTextExtent(PFTARGETVISUTEXTEXTENT pfTextExtent);
// Button frames (CmpTargetVisuButtonFrame.cpp).
void TargetVisuPaintCmdDrawButtonFrame(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Tooltips (CmpTargetVisuTooltip.cpp).
void TargetVisuPaintCmdShowTooltip(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdShowTooltipW(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// The box of a tooltip of the size (border included) for the anchor in a client area of the size.
SysGraphicRect TargetVisuPlaceTooltip(SysGraphicPoint anchor, SysGraphicSize box, SysGraphicSize client);
// The area the last tooltip reported (shared by every instance).
SysGraphicRect TargetVisuLastTooltipArea(void);
// Programs and files (CmpTargetVisuProgramFiles.cpp).
void TargetVisuPaintCmdExecuteClientProgram(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdWriteClientFile(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// ERR_OK for a runtime-side file name a paint command may use as the intent (SYSFILE_CLIENT_*)
// says: not empty, no ".." component, no placeholder as directory, absolute only with [SysFile]
// root access, and by the file layer's rule for names a client gives none of the runtime's own
// files (a read none of its secrets); else ERR_PARAMETER.
RTS_RESULT TargetVisuCheckRuntimeFileName(const char* pszName, RTS_UI32 ulIntent);
// Dialogs and printing (CmpTargetVisuDialogs.cpp).
void TargetVisuPaintCmdPrintControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdOpenFileDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdFileTransferDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdFileStreamingDialog(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// The text input control and the cursor (CmpTargetVisuEditControl.cpp).
void TargetVisuPaintCmdOpenEditControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdOpenEditControlEx(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdCloseEditControl(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetCursor(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
// Frees the edit control's font (a closed or cancelled control, the instance's end).
void TargetVisuReleaseEditFont(SysWindowClient* pClient);
// Where the edit control sits in its field: one line of the font (its height + 5) inset by 3,
// at the top, the middle (alignment 4) or the bottom (alignment 8).
SysGraphicRect TargetVisuEditWindowRect(SysGraphicRect field, RTS_UI16 alignment, RTS_I16 fontHeight);
// Images (CmpTargetVisuImages.cpp, CmpTargetVisuLibraryImages.cpp).
void TargetVisuPaintCmdDrawBitmap(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdDrawImage(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);
void TargetVisuPaintCmdSetLibraryTable(TargetVisuPaintReader* pReader, SysWindowClient* pClient, RTS_UI32 ulSize);

// The library table of an instance: library names, and entries (library paths as indices into
// the names, outermost first) with a group; entries of one group are equivalent paths.
struct TargetVisuLibraryEntry {
    RTS_UI16 Count;
    RTS_UI16* Indices;
    RTS_UI16 Group;
};
struct TargetVisuLibraryTable {
    RTS_UI32 LibraryCount;
    char** Libraries;  // heap strings
    RTS_UI32 EntryCount;
    TargetVisuLibraryEntry* Entries;
};
void TargetVisuLibraryTableDestroy(TargetVisuLibraryTable* pTable);  // null is ignored
// As TargetVisuResolveImagePath; a name the pool does not know is looked for under the library
// paths of the same group as the name's own.
void TargetVisuResolveImagePathWithLibraries(const char* pszName, const TargetVisuLibraryTable* pTable, char* pszPath,
                                             RTS_SIZE pathSize);
// Creates and deletes the image-reloaded event.
RTS_RESULT TargetVisuImagesInit(void);
void TargetVisuImagesExit(void);

// The log texts of a loading command (each with one %s for the path).
struct TargetVisuImageTexts {
    const char* NotLoaded;
    const char* NotFound;
    const char* NoMemory;
    const char* NotAdded;
};
struct TargetVisuLoadedBitmap {
    SysGraphicBitmap Bitmap;  // -1 none
    bool Owned;               // not the cache's: the command frees it after drawing
};
// The decoded image of the path: from the instance's cache, else decoded (dropping least-used
// cached images while memory is short) and added to the cache; failures logged. bMakeRoom: a
// full cache drops its least-used image for it (DrawImage); else it is drawn uncached (DrawBitmap).
TargetVisuLoadedBitmap TargetVisuLoadBitmap(TargetVisuInstanceData* pData, SysGraphicDeviceContext hDc,
                                            const char* pszPath, RTS_UI32 colour, RTS_UI32 mode,
                                            const TargetVisuImageTexts* pTexts, bool bMakeRoom);
// The drawing layer's bitmap mode of image flags: 1 (0x1), else 2 (0x2), else 4 (0x4), else 0;
// plus 8 with 0x20.
RTS_UI32 TargetVisuImageMode(RTS_UI32 flags);
// The file of an image name: the bitmap pool's path, or the name itself when the pool does not
// know it; empty when neither fits the buffer.
void TargetVisuResolveImagePath(const char* pszName, char* pszPath, RTS_SIZE pathSize);
