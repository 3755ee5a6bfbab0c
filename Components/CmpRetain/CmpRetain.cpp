// The component frame of CmpRetain: entry, the application manager bound by name, hooks (the
// run mark, the update after start-up, the periodic write-back, the release at exit), the event
// it provides and the export tables.
#include "CmpRetainInternal.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "SysTimeItf.h"

using namespace retain;

namespace {

cmpframe::CmLink s_cm;

// What the shared window holds is written back at most this often from the comm cycle.
constexpr RTS_UI32 kSyncIntervalMs = 1000;

RTS_RESULT ImportFunctions() {
    shellapp::BindAppFunctions(s_cm.record.CMGetAPI2, &S().app);
    return ERR_OK;
}

RTS_RESULT Init() {
    State& s = S();
    std::lock_guard guard(s.lock);
    s.memory = Memory{};
    s.hGetSram = RTS_INVALID_HANDLE;
    s.rawRestoreOffset = 0;
    s.startupDone = false;
    s.memoryCommands = false;
    s.lastSyncMs = SysTimeGetMs();
    return CreatePool();
}

// The first of CH_INIT_FINISHED and CH_COMM_CYCLE: the segments nobody claimed at start-up go.
void StartupUpdate() {
    State& s = S();
    std::lock_guard guard(s.lock);
    if (s.startupDone) return;
    s.startupDone = true;
    if (shellapp::FirstApp(s.app) != nullptr) RetainUpdate();
    LogLayout();
}

void PeriodicSync() {
    State& s = S();
    const RTS_UI32 now = SysTimeGetMs();
    if (now - s.lastSyncMs < kSyncIntervalMs) return;
    s.lastSyncMs = now;
    std::lock_guard guard(s.lock);
    SyncMemory();
}

void Exit2() {
    State& s = S();
    std::lock_guard guard(s.lock);
    CloseMemory();
    if (s.hGetSram != RTS_INVALID_HANDLE) EventDelete(s.hGetSram);
    s.hGetSram = RTS_INVALID_HANDLE;
    DeletePool();
    // Everything is stored: the next start is one after an orderly end.
    EndRun();
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2: {
            RTS_RESULT result = ERR_FAILED;
            S().hGetSram = EventCreate(RETAINEVT_GET_SRAM, CMPID_CmpRetain, &result);
            return ERR_OK;
        }
        case CH_INIT3:
            // Before the application manager loads its boot projects and restores their retains.
            BeginRun();
            return ERR_OK;
        case CH_INIT_FINISHED:
            StartupUpdate();
            RegisterShellCommands(s_cm.record.CMGetAPI2, HasMemory());
            return ERR_OK;
        case CH_COMM_CYCLE:
            StartupUpdate();
            PeriodicSync();
            return ERR_OK;
        case CH_EXIT3:
            UnregisterShellCommands();
            return ERR_OK;
        case CH_EXIT2:
            Exit2();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(RetainPrepareStore, 0, 0), RTS_EXPORT_ROW(RetainRestoreFromFile, 0, 0),
    RTS_EXPORT_ROW(RetainRestore, 0, 0),      RTS_EXPORT_ROW(RetainStoreInFile, 0, 0),
    RTS_EXPORT_ROW(RetainStore, 0, 0),        RTS_EXPORT_ROW(RetainUpdate, 0, 0),
    RTS_EXPORT_ROW(RetainCheckGuid, 0, 0),    RTS_EXPORT_ROW(RetainUpdateGuid, 0, 0),
    RTS_EXPORT_ROW(RetainFreeAll, 0, 0),      RTS_EXPORT_ROW(RetainFree, 0, 0),
    RTS_EXPORT_ROW(RetainAlloc, 0, 0),        RTS_EXPORT_ROW(RetainDisown, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpRetain; }

}  // namespace

extern "C" RTS_RESULT CmpRetain__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpRetain, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances, cmpframe::NoDeleteInstance});
}
