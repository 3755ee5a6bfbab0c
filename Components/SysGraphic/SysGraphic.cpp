// The component frame of SysGraphic: hooks and the export table.
#include "SysGraphicPrivate.h"

#include "CmpFrame.h"

using namespace sysgraphic;

namespace {

// Connects the drawing component to the runtime without drawing anything itself. The entry point
// fills the caller's record with the component id and three callbacks: export registration,
// version and hook handling. The hooks set up the render utilities and font files at start-up and
// release them, with the image and rectangle state, in two later steps. The export callback passes
// both function tables to this link object, which the entry point also hands to the frame.
cmpframe::CmLink s_cm;

// Hooks without a case of their own are accepted with ERR_OK, and the handled ones return ERR_OK
// as well, so this component never stops a hook sequence. The two hook parameters are not used.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            BindRenderUtils();
            return ERR_OK;
        case CH_INIT2:
            // The same function serves both ends of the life cycle: true here, false at
            // CH_POSTEXIT. Fonts are handled one phase after the render utilities are bound.
            ProcessFontFiles(true);
            // The split between object store and program memory has no counterpart here.
            return ERR_OK;
        case CH_EXIT:
            // Only the render utilities end here; the image, font and rectangle state stays until
            // CH_POSTEXIT.
            FinalizeRenderUtils();
            return ERR_OK;
        case CH_POSTEXIT:
            // Frees the shared decode array and puts the cached image settings back to unread.
            // After a restart the pixel limit and the palette setting are therefore read again,
            // and an array whose allocation had failed is tried once more. It takes no lock, so no
            // image load may still be running. Bitmaps already handed out are not touched; their
            // holders release them with SysGraphicFreeBitmap.
            ResetImageState();
            ProcessFontFiles(false);
            ResetDrawRectSettings();
            return ERR_OK;
        default: return ERR_OK;
    }
}

// Functions offered to other components, grouped by topic. A new drawing function needs a row here
// to be registered, placed before RTS_EXPORT_END, which must stay last.
const ApiExportRow s_nativeTable[] = {
    // Drawing contexts
    RTS_EXPORT_ROW(SysGraphicCreateCompatibleDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreateCompatibleDeviceContextWithCustomSize, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDeleteDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicReleaseDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetDeviceContextForWindowDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicReleaseDeviceContextForWindowDeviceContext, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetBackgroundColor, 0, 0),
    RTS_EXPORT_ROW(SysGraphicClearRectangle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicBitBlt, 0, 0),
    RTS_EXPORT_ROW(SysGraphicStretchBlt, 0, 0),
    RTS_EXPORT_ROW(SysGraphicBeginPaint, 0, 0),
    RTS_EXPORT_ROW(SysGraphicEndPaint, 0, 0),
    RTS_EXPORT_ROW(SysGraphicInvalidateRectangle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicResetInvalidation, 0, 0),
    RTS_EXPORT_ROW(SysGraphicInvalidateClientArea, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetAntiAliasingMode, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetFeatureFlags, 0, 0),
    RTS_EXPORT_ROW(SysGraphicPreparePrinting, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFinishPrinting, 0, 0),
    // Pens, brushes and fonts
    RTS_EXPORT_ROW(SysGraphicCreateBrush, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetBrush, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFreeBrush, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreatePen, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreatePenDetailed, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetPen, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFreePen, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreateFont, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFreeFont, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetFont, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetFont2, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetFontHandle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetFontHeight, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetSysWindowFont, 0, 0),
    // Shapes, clipping and transformations
    RTS_EXPORT_ROW(SysGraphicDrawRect, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetRoundRectRadius, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDrawPolygon, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDrawRectF, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDrawPolygonF, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDrawPie, 0, 0),
    RTS_EXPORT_ROW(SysGraphicRotateAt, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetClipRectangle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicAddClipRectangle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicRemoveClipRectangle, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreateTransformation, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreateTransformationByValues, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFreeTransformation, 0, 0),
    RTS_EXPORT_ROW(SysGraphicSetActiveTransformation, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetActiveTransformation, 0, 0),
    RTS_EXPORT_ROW(SysGraphicTransformationScale, 0, 0),
    RTS_EXPORT_ROW(SysGraphicTransformationTranslate, 0, 0),
    RTS_EXPORT_ROW(SysGraphicTransformationTransform, 0, 0),
    RTS_EXPORT_ROW(SysGraphicTransformationRotate, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCloneTransformation, 0, 0),
    // Text
    RTS_EXPORT_ROW(SysGraphicDrawText, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetTextExtent, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetTextMetrics, 0, 0),
    // Gradients and pattern brushes
    RTS_EXPORT_ROW(SysGraphicCreateGradientBrush, 0, 0),
    RTS_EXPORT_ROW(SysGraphicCreatePatternBrush, 0, 0),
    // Bitmaps
    RTS_EXPORT_ROW(SysGraphicCreateBitmap, 0, 0),
    RTS_EXPORT_ROW(SysGraphicGetBitmapSize, 0, 0),
    RTS_EXPORT_ROW(SysGraphicDrawBitmap, 0, 0),
    RTS_EXPORT_ROW(SysGraphicFreeBitmap, 0, 0),
    RTS_EXPORT_END,
};

// Application code cannot call the drawing layer: the IEC table is empty.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

// Both tables have the same element type, so swapping the arguments would still compile but would
// register the drawing functions as the IEC ones.
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysGraphic; }

}  // namespace

// C linkage keeps the symbol name unmangled, so the entry can be found by its plain name. The
// callbacks have internal linkage and are reached from outside only through the record filled
// here.
extern "C" RTS_RESULT SysGraphic__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysGraphic, ExportFunctions, GetVersion, HookFunction});
}
