// The component frame of the target visualisation: its entry, its hooks and its export tables.
//
// Only the image cache of an instance exists so far; the component has nothing to start yet
// and offers no functions. The instances (their windows, tasks and events), the paint-command
// interpreter, touch input and the IEC table join this frame: the instance creates its image
// cache with TargetVisuImageCacheCreate (capacity [CmpTargetVisu] BitmapbufferSize) when its
// window starts, and destroys it at the window's teardown.
#include "CmpTargetVisuItf.h"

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

}  // namespace

extern "C" RTS_RESULT CmpTargetVisu__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpTargetVisu, ExportFunctions, GetVersion});
}
