// The component frame of the target visualisation: its entry, its hooks and its export tables.
//
// The instances (CmpTargetVisuInstances.cpp) with their window input (CmpTargetVisuInput.cpp),
// the paint-command interpreter (CmpTargetVisuPaint*.cpp, its tables filled at CH_INIT2) and the
// image cache of an instance.
#include "CmpTargetVisuInstances.h"
#include "CmpTargetVisuItf.h"
#include "CmpTargetVisuPaint.h"

#include "CmpFrame.h"

namespace {

cmpframe::CmLink s_cm;

// The version of the IEC functions.
constexpr RTS_UI32 kIecVersion = 0x03050500;

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(CreateTargetvisuInstance, 0, 0),
    RTS_EXPORT_ROW(CreateTargetvisuInstance2, 0, 0),
    RTS_EXPORT_ROW(DestroyTargetvisuInstance, 0, 0),
    RTS_EXPORT_ROW(TargetVisuRegisterEventHandler, 0, 0),
    RTS_EXPORT_ROW(TargetVisuUnregisterEventHandler, 0, 0),
    RTS_EXPORT_ROW(TargetVisuRaiseCustomEventAll, 0, 0),
    RTS_EXPORT_ROW(ExecutePaintCommands, 0, 0),
    RTS_EXPORT_END,
};

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(targetvisunotify, 0x78EF227D, kIecVersion),
    RTS_EXPORT_ROW(targetvisufindbyid, 0xEC5DE09D, kIecVersion),
    RTS_EXPORT_ROW(targetvisucyclic, 0xD44FE2A3, kIecVersion),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpTargetVisu; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*p1*/, RTS_UINTPTR /*p2*/) {
    switch (ulHook) {
        case CH_INIT2:
            TargetVisuPaintTablesInit();
            return TargetVisuInstancesInit();
        case CH_EXIT_SYSTEM_TASKS:
            TargetVisuInstancesDestroyAll();
            return ERR_OK;
        case CH_EXIT2:
            TargetVisuInstancesExit();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

}  // namespace

extern "C" RTS_RESULT CmpTargetVisu__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpTargetVisu, ExportFunctions, GetVersion, HookFunction});
}
