// The component frame of the target visualisation: its entry, its hooks and its export tables.
//
// What exists so far: the image cache of an instance and the paint-command interpreter with
// its tables (filled at CH_INIT2). The instances (their windows, tasks and events), touch input
// and the IEC table join this frame: the instance creates its image cache with
// TargetVisuImageCacheCreate (capacity [CmpTargetVisu] BitmapbufferSize) when its window
// starts, and destroys it at the window's teardown.
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"

#include "CmpFrame.h"

namespace {

cmpframe::CmLink s_cm;

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_END,
};

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpTargetVisu; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*p1*/, RTS_UINTPTR /*p2*/) {
    if (ulHook == CH_INIT2) TargetVisuPaintTablesInit();
    return ERR_OK;
}

}  // namespace

extern "C" RTS_RESULT CmpTargetVisu__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpTargetVisu, ExportFunctions, GetVersion, HookFunction});
}
