// A component in a module for the end-to-end download tests: the I/O manager's two IEC functions
// that the test application calls in every cycle of its MainTask, while the runtime has no I/O
// manager. The first call of each task is written to stderr with the names of the task and of its
// application ("E2EIoStandIn: <app> <task> reads its inputs"), so a test sees the tasks that a
// download set up run. A task runs before its application has started too, so the second call of
// a task while its application runs gets a line of its own ("E2EIoStandIn: <app> <task> has run
// a cycle"): by then one whole cycle of the program ran, counters and all.
//
// A test cuts a download off where a crash hurts most by the file "kill.after-download" in the
// runtime's directory: the next download or boot-project load that ends its code initialisation
// (the after-download event, before the boot project is committed) removes the file, says so and
// kills the runtime as kill -9 would.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpIecTaskItf.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unistd.h>

namespace {

constexpr RTS_UI32 kCmpId = 0x7E05;
cmpframe::CmLink s_cm;
std::mutex s_lock;
std::set<const void*> s_seen;
std::map<const void*, int> s_runningReads;

// {pTaskMap, Result}: nothing to update, no error.
struct UpdateParams {
    void* pTaskMap;
    RTS_UI32 Result;
};

// Bound once with the imports: a resolution by name asks every component for its exports, far
// more work than a cycle of MainTask is given, and MainTask runs at a real-time priority: looked
// up in every cycle, the task ran without a pause and left no time on its processor to any thread
// of a lower priority, its own application's other tasks and the exit of other runtimes included.
decltype(&IecTaskGetCurrent) s_currentTask = nullptr;

void NoteTask() {
    if (s_currentTask == nullptr) return;
    const IecTask* task = s_currentTask(nullptr);
    if (task == nullptr || task == RTS_INVALID_HANDLE || task->pDesc == nullptr || task->pApp == nullptr) return;
    std::lock_guard<std::mutex> guard(s_lock);
    const RTS_UI16 state = __atomic_load_n(&task->pDesc->State, __ATOMIC_ACQUIRE);
    if ((state & IEC_TASK_STATE_APP_NOT_RUNNING) == 0 && ++s_runningReads[task] == 2) {
        fprintf(stderr, "E2EIoStandIn: %s %s has run a cycle\n", task->pApp->szName, task->pDesc->pszName);
    }
    if (!s_seen.insert(task).second) return;
    fprintf(stderr, "E2EIoStandIn: %s %s reads its inputs\n", task->pApp->szName, task->pDesc->pszName);
}

void iomgrreadinputs(UpdateParams* p) {
    NoteTask();
    p->Result = ERR_OK;
}
void iomgrwriteoutputs(UpdateParams* p) { p->Result = ERR_OK; }

const ApiExportRow s_iecTable[] = {
    {reinterpret_cast<RTS_VOID_FCTPTR>(&iomgrreadinputs), "iomgrreadinputs", 0, 0},
    {reinterpret_cast<RTS_VOID_FCTPTR>(&iomgrwriteoutputs), "iomgrwriteoutputs", 0, 0},
    {nullptr, nullptr, 0, 0},
};

constexpr const char* kKillAfterDownload = "kill.after-download";
decltype(&EventOpen) s_open = nullptr;
decltype(&EventClose) s_close = nullptr;
decltype(&EventRegisterCallbackFunction) s_register = nullptr;
decltype(&EventUnregisterCallbackFunction) s_unregister = nullptr;
RTS_HANDLE s_afterDownload = RTS_INVALID_HANDLE;

void OnAfterDownload(EventParameter*) {
    if (unlink(kKillAfterDownload) != 0) return;
    fprintf(stderr, "E2EIoStandIn: killed after the code initialisation of a download\n");
    raise(SIGKILL);
}

RTS_RESULT ImportFunctions() {
    s_cm.BindOptional("IecTaskGetCurrent", s_currentTask);
    s_cm.BindOptional("EventOpen", s_open);
    s_cm.BindOptional("EventClose", s_close);
    s_cm.BindOptional("EventRegisterCallbackFunction", s_register);
    s_cm.BindOptional("EventUnregisterCallbackFunction", s_unregister);
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (s_open == nullptr || s_close == nullptr || s_register == nullptr || s_unregister == nullptr) return ERR_OK;
    if (hook == CH_INIT3) {
        RTS_RESULT result = ERR_FAILED;
        s_afterDownload = s_open(APPEVT_AFTER_DOWNLOAD, CMPID_CmpApp, &result);
        if (s_afterDownload != RTS_INVALID_HANDLE) s_register(s_afterDownload, &OnAfterDownload, 0);
    } else if (hook == CH_EXIT3 && s_afterDownload != RTS_INVALID_HANDLE) {
        s_unregister(s_afterDownload, &OnAfterDownload);
        s_close(s_afterDownload);
        s_afterDownload = RTS_INVALID_HANDLE;
    }
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, nullptr); }
RTS_UI32 GetVersion() { return 0x01000000; }

}  // namespace

extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {kCmpId, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
