// A component in a shared object, built in several variants for the manager's loading tests.
// It reaches the manager only through the functions its entry receives.
#include "CmpFrame.h"

#include <atomic>
#include <ctime>

#ifndef TESTMOD_CMPID
#define TESTMOD_CMPID 0x7001
#endif

namespace {

cmpframe::CmLink s_cm;
std::atomic<RTS_UI32> s_hookCount[32];

RTS_UI32 Slot(RTS_UI32 hook) {
    switch (hook) {
        case CH_INIT_SYSTEM_TASKS: return 29;
        case CH_INIT_FINISHED: return 30;
        case CH_EXIT_SYSTEM_TASKS: return 31;
        default: return hook < 29 ? hook : 0;
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    s_hookCount[Slot(ulHook)].fetch_add(1);
#ifdef TESTMOD_SLOW_HOOK
    if (ulHook == CH_COMM_CYCLE) {
        // Stay inside this module's code for a moment, as a real comm-cycle handler does.
        timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
#endif
    return ERR_OK;
}

// How often a hook reached this module (exported, so tests resolve it through the manager).
RTS_UI32 TestModHookCount(RTS_UI32 ulHook) { return s_hookCount[Slot(ulHook)].load(); }

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(TestModHookCount, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }

RTS_RESULT ImportFunctions() {
#ifdef TESTMOD_FAIL_IMPORT
    RTS_VOID_FCTPTR pf = nullptr;
    return s_cm.record.CMGetAPI("NoComponentExportsThis", &pf, 0);
#else
    return ERR_OK;
#endif
}

RTS_UI32 GetVersion() { return 0x01020304; }

}  // namespace

#ifdef TESTMOD_NO_ENTRY
#define ComponentEntry NotTheComponentEntry
#endif

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    for (auto& count : s_hookCount) count.store(0);
    RTS_RESULT result = cmpframe::FillEntry(pRecord, s_cm,
                                            {TESTMOD_CMPID, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
#ifdef TESTMOD_CLASS_ID
    // Registered in the entry, as components do (the FailImport variant then fails its import).
    if (result == ERR_OK) pRecord->CMRegisterClass(TESTMOD_CMPID, TESTMOD_CLASS_ID);
    if (result == ERR_OK) pRecord->CMRegisterClass(TESTMOD_CMPID, TESTMOD_CLASS_ID + 1);
#endif
    return result;
}
