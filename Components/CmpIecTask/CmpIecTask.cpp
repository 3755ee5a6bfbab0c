// The component frame of CmpIecTask: entry, hooks, settings, the events it provides and those of
// the application manager it listens to, the log helper and the export tables.
#include "CmpIecTaskInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

namespace iectask {

// The table is a function-local static, built at the first call, so code that runs before this
// file's own statics are constructed can still use it. ImportFunctions fills it, and every caller
// gets the same object.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// Built at first use like the import table. Its working start values come from ResetState, which
// runs at the component's entry and again at CH_INIT.
State& S() {
    static State state;
    return state;
}

// Overwrites the handles without closing or deleting what they refer to. It may therefore run only
// while nothing is open: before Init2 and OpenAppEvents have stored anything, or after the exit
// hooks have emptied the slots.
void ResetState() {
    State& s = S();
    s.hTaskPool.store(RTS_INVALID_HANDLE);
    s.taskCount.store(0);
    s.allRequested.store(0);
    s.appRequested.store(0);
    s.hSuspendLock = RTS_INVALID_HANDLE;
    s.settings = Settings{};
    // RTS_INVALID_HANDLE marks an empty slot. PostTaskEvent, DeleteOwnEvents and CloseAppEvent
    // test for it and then do nothing.
    for (auto& h : s.ownEvents) h.store(RTS_INVALID_HANDLE);
    for (auto& h : s.appEvents) h.store(RTS_INVALID_HANDLE);
    // A filter that works from the start: ReadSettings may log its warning before Init2 has
    // fetched the filter from the logger.
    s.logFilter = LogComponentFilter{STD_LOGGER, CMPID_CmpIecTask, LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION,
                                     0x7FFFFFFF};
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(S().logFilter, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void PostTaskEvent(RTS_UI32 ulEventId, IecTask* pTask) {
    // The subtraction is unsigned, so an id below the first own event wraps round to a huge index.
    // The id just before IECTASKEVT_AFTER_READ_INPUTS gives 0xFFFFFFFF, for example, and the
    // single comparison that follows rejects ids on both sides of the range.
    const RTS_UI32 index = ulEventId - IECTASKEVT_AFTER_READ_INPUTS;
    if (index >= kOwnEventCount) return;
    // Read once into a local, so that the test and the post use the same handle even when
    // DeleteOwnEvents empties the slot in between.
    RTS_HANDLE hEvent = S().ownEvents[index].load(std::memory_order_acquire);
    if (hEvent == RTS_INVALID_HANDLE) return;
    IecTaskEventParam param{pTask};
    EventPost2(hEvent, IECTASKEVT_PARAMID, IECTASKEVT_VERSION, &param);
}

}  // namespace iectask

using namespace iectask;

namespace {

cmpframe::CmLink s_cm;

// The application manager's events, opened at CH_INIT3 in this order.
constexpr RTS_UI32 kAppEvents[kAppEventCount] = {APPEVT_AFTER_DOWNLOAD, APPEVT_PREPARE_DOWNLOAD, APPEVT_PREPARE_EXIT,
                                                 APPEVT_AFTER_RESET, APPEVT_AFTER_DELETE};
// The position of APPEVT_AFTER_DELETE in kAppEvents, counted from 0. It has to move along when
// that list is reordered, or Exit3 would keep the wrong event open.
constexpr RTS_UI32 kAfterDeleteIndex = 4;
// Bounds the wait in Exit2: at most 1000 rounds with a sleep of 1 ms each, so about a second or
// somewhat more, depending on how long a sleep really takes.
constexpr int kReleaseWaitMs = 1000;

// The value starts as the default, and the result of the read is not looked at: a call that fails
// without writing anything still yields the default.
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(CMPIECTASK_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

void ReadSettings() {
    Settings& t = S().settings;
    t.waitForStopTimeoutMs = ReadInt(IECTASK_KEY_WAIT_FOR_STOP_TIMEOUT_MS, IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS);
    t.waitForStopTimeoutMs2 =
        ReadInt(IECTASK_KEY_WAIT_FOR_STOP_TIMEOUT_MS_2, IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS_2);
    t.skipTasksWithoutOutputs =
        ReadInt(IECTASK_KEY_SKIP_TASKS_WITHOUT_OUTPUTS, IECTASK_DEFAULT_SKIP_TASKS_WITHOUT_OUTPUTS);
    t.simpleCycle = ReadInt(IECTASK_KEY_SIMPLE_CYCLE, IECTASK_DEFAULT_SIMPLE_CYCLE);
    t.watchdogDuringIoUpdate =
        ReadInt(IECTASK_KEY_WATCHDOG_DURING_IO_UPDATE, IECTASK_DEFAULT_WATCHDOG_DURING_IO_UPDATE);
    // Passed by address together with the buffer: it tells the call how much room there is, the
    // terminating zero included. The longest usable name is therefore one character shorter, as
    // the warning says.
    RTS_I32 length = static_cast<RTS_I32>(sizeof(t.visuTask));
    if (SettgGetStringValue(CMPIECTASK_SETTINGS_SECTION, IECTASK_KEY_VISU_TASK, t.visuTask, &length, "", 0) ==
        ERR_BUFFERSIZE) {
        // A cut name would match another task: no task is the visualisation task then.
        Log(LOG_WARNING, ERR_BUFFERSIZE, 0, "Setting <key>%s</key> is longer than %d characters and is ignored",
            IECTASK_KEY_VISU_TASK, static_cast<int>(sizeof(t.visuTask) - 1));
        t.visuTask[0] = '\0';
    }
}

// Slot i holds the event with the id IECTASKEVT_AFTER_READ_INPUTS + i. PostTaskEvent computes the
// index back from the id, so the own event ids have to stay consecutive.
void CreateOwnEvents() {
    for (RTS_UI32 i = 0; i < kOwnEventCount; ++i) {
        S().ownEvents[i].store(EventCreate(IECTASKEVT_AFTER_READ_INPUTS + i, CMPID_CmpIecTask, nullptr));
    }
}

void DeleteOwnEvents() {
    for (auto& h : S().ownEvents) {
        // The slot is emptied before the event is deleted: a post that starts afterwards finds no
        // handle, and a second call has nothing left to delete.
        RTS_HANDLE hEvent = h.exchange(RTS_INVALID_HANDLE);
        if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
    }
}

void OpenAppEvents() {
    for (RTS_UI32 i = 0; i < kAppEventCount; ++i) {
        RTS_HANDLE hEvent = EventOpen(kAppEvents[i], CMPID_CmpApp, nullptr);
        // An event that cannot be opened is no error. Its slot stays invalid, the others are still
        // opened, and CloseAppEvent later passes over it.
        if (hEvent == RTS_INVALID_HANDLE) continue;
        EventRegisterCallbackFunction(hEvent, AppEventHandler, 0);
        S().appEvents[i].store(hEvent);
    }
}

void CloseAppEvent(RTS_UI32 index) {
    // The exchange hands the handle to one caller only, so closing the same index twice
    // unregisters and closes just once.
    RTS_HANDLE hEvent = S().appEvents[index].exchange(RTS_INVALID_HANDLE);
    if (hEvent == RTS_INVALID_HANDLE) return;
    // The callback is removed while the handle is still open, since the handle is what names the
    // event here.
    EventUnregisterCallbackFunction(hEvent, AppEventHandler);
    EventClose(hEvent);
}

// Only the task pool decides the result of this hook; the steps before it report nothing. The
// settings come first, so everything created afterwards already finds them.
RTS_RESULT Init2() {
    ReadSettings();
    S().logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpIecTask, nullptr);
    CreateOwnEvents();
    CreateSuspendLock();
    return CreateTaskPool();
}

// With two applications left, for example, indexes 0 to 3 are closed and index 4 stays open, so
// that their deletion is still reported. With none left, all are closed here.
RTS_RESULT Exit3() {
    for (RTS_UI32 i = 0; i < kAppEventCount; ++i) {
        // The application events' handler closes the delete event itself after the last deletion.
        if (i == kAfterDeleteIndex && AppGetNumOfApplications() != 0) continue;
        CloseAppEvent(i);
    }
    return ERR_OK;
}

RTS_RESULT Exit2() {
    // The own events go first, so that a PostTaskEvent call made while the tasks are being freed
    // finds empty slots and sends nothing.
    DeleteOwnEvents();
    IecFreeTasks(nullptr);
    DeleteSuspendLock();
    // Deleted records wait for the scheduler's last walks before they return to the pool; the
    // tick and the task threads have ended by now.
    for (int waited = 0; SchedReleaseAfterWalks(nullptr, nullptr) == ERR_PENDING && waited < kReleaseWaitMs; ++waited) {
        // Gives the last walks time to finish between two tries. When the bound is reached the
        // shutdown goes on rather than hang.
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
    // Comes last among these steps, because the released records return to this pool.
    DeleteTaskPool();
    return ERR_OK;
}

// The init hooks build up in three stages and the exit hooks take down in reverse, CH_EXIT3 before
// CH_EXIT2. Hooks not listed answer ERR_OK, and the two further parameters are not used.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            ResetState();
            return ERR_OK;
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            OpenAppEvents();
            // After the task components' handlers (CH_INIT): a worker's handler settles its job
            // before the worker's calls are given back.
            SysExceptRegisterInterface(&GiveBackHeldCalls);
            return ERR_OK;
        case CH_EXIT3:
            // Undone in the reverse order of CH_INIT3: the exception handler goes before the
            // application events are closed.
            SysExceptUnregisterInterface(&GiveBackHeldCalls);
            return Exit3();
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

// The functions offered to IEC code, each with two numbers that belong to its row. New rows go
// before RTS_EXPORT_END, which closes the table.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(__sys__rts__cycle__2, 0, 0),
    RTS_EXPORT_ROW(__sys__rts__cycle, 0, 0),
    RTS_EXPORT_ROW(__sys__unregister__slot__pou, 0, 0),
    RTS_EXPORT_ROW(__sys__register__slot__pou, 0, 0),
    RTS_EXPORT_ROW(__sys__setup__tasks, 0, 0),
    RTS_EXPORT_ROW(iectaskresetstatistics, 0x6291DC5B, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskreload, 0x796FC828, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetprofiling, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetnext, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetinfo2, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetfirst, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetdesc, 0xCC23A789, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetcurrent, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskenablewatchdog2, 0xE71D232F, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskenablewatchdog, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskenablescheduling, 0x4A96918C, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskdisablewatchdog2, 0x277BF3FE, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskdisablewatchdog, 0, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskdisablescheduling, 0xC3E3F168, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskdelete2, 0x8269275F, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskcreate2, 0x6AD581BB, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskcreate, 0xAF209471, IECTASK_IEC_VERSION),
    RTS_EXPORT_ROW(iectaskgetinfo, 0, 0),
    RTS_EXPORT_ROW(iectaskgetconfig, 0, 0),
    RTS_EXPORT_END,
};

// The functions offered to other components, registered together with the IEC table by
// ExportFunctions.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(IecTaskCallIecFuncWithParams, 0, 0),
    RTS_EXPORT_ROW(IecTaskDebugHandlerLeave, 0, 0),
    RTS_EXPORT_ROW(IecTaskDebugHandlerEnter, 0, 0),
    RTS_EXPORT_ROW(IecTaskResetStatistics, 0, 0),
    RTS_EXPORT_ROW(IecTaskSingleCycle, 0, 0),
    RTS_EXPORT_ROW(IecTaskWaitTasksActive, 0, 0),
    RTS_EXPORT_ROW(IecTaskCalculateId, 0, 0),
    RTS_EXPORT_ROW(IecTaskReload, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetNext2, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetFirst2, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetNext, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetFirst, 0, 0),
    RTS_EXPORT_ROW(IecTaskCheckWatchdog, 0, 0),
    RTS_EXPORT_ROW(IecTaskDisableWatchdog2, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnableWatchdog2, 0, 0),
    RTS_EXPORT_ROW(IecTaskDisableWatchdog, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnableWatchdog, 0, 0),
    RTS_EXPORT_ROW(IecTaskDisableScheduling, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnableScheduling, 0, 0),
    RTS_EXPORT_ROW(IecTaskDisableSchedulingAll, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnableSchedulingAll, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetNumOfTasks, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetById, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetHandleByIndex, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetByIndex, 0, 0),
    RTS_EXPORT_ROW(IecTaskExceptionHandler, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetContext, 0, 0),
    RTS_EXPORT_ROW(IecTaskSetContext, 0, 0),
    RTS_EXPORT_ROW(IecTaskDebugLeave, 0, 0),
    RTS_EXPORT_ROW(IecTaskDebugEnter, 0, 0),
    RTS_EXPORT_ROW(IecTaskDebugLoop, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetCurrent, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetHandle, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetDesc, 0, 0),
    RTS_EXPORT_ROW(IecTaskUnregisterSlotCallback, 0, 0),
    RTS_EXPORT_ROW(IecTaskRegisterSlotCallback, 0, 0),
    RTS_EXPORT_ROW(IecTaskUnregisterSlotCallbacks, 0, 0),
    RTS_EXPORT_ROW(IecTaskRegisterSlotCallbacks, 0, 0),
    RTS_EXPORT_ROW(IecTaskLeaveExclusiveSection2, 0, 0),
    RTS_EXPORT_ROW(IecTaskTryEnterExclusiveSection2, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnterExclusiveSection2, 0, 0),
    RTS_EXPORT_ROW(IecTaskLeaveExclusiveSection, 0, 0),
    RTS_EXPORT_ROW(IecTaskEnterExclusiveSection, 0, 0),
    RTS_EXPORT_ROW(IecTaskInitOutputs, 0, 0),
    RTS_EXPORT_ROW(IecTasksWaitForStop, 0, 0),
    RTS_EXPORT_ROW(IecTaskGetWaitForStopTimeout, 0, 0),
    RTS_EXPORT_ROW(IecTasksResetDone, 0, 0),
    RTS_EXPORT_ROW(IecTasksPrepareReset, 0, 0),
    RTS_EXPORT_ROW(IecTasksResetAllowed, 0, 0),
    RTS_EXPORT_ROW(IecTaskUpdateCycleTime, 0, 0),
    RTS_EXPORT_ROW(IecTaskUpdateJitterTime, 0, 0),
    RTS_EXPORT_ROW(IecTaskCycle, 0, 0),
    RTS_EXPORT_ROW(IecTaskThreadEnds, 0, 0),
    RTS_EXPORT_ROW(IecFreeTasks2, 0, 0),
    RTS_EXPORT_ROW(IecFreeTasks, 0, 0),
    RTS_EXPORT_ROW(IecTaskDelete2, 0, 0),
    RTS_EXPORT_ROW(IecTaskDelete, 0, 0),
    RTS_EXPORT_ROW(IecTaskCreate, 0, 0),
    RTS_EXPORT_ROW(IecTaskRunOutsideCall, 0, 0),
    RTS_EXPORT_END,
};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    Imports& i = Imp();
    // The results of these binds are not checked: a component that lacks one of these functions
    // does not make the import fail, so the code that uses them has to cope with their absence.
    s_cm.BindOptional("AppBPDeleteAll", i.appBPDeleteAll);
    s_cm.BindOptional("AppBPGetNextCallstackEntry2", i.appBPGetNextCallstackEntry2);
    s_cm.BindOptional("IoMgrHasTaskIOs", i.ioMgrHasTaskIOs);
    s_cm.BindOptional("IoMgrExceptionHandler", i.ioMgrExceptionHandler);
    s_cm.BindOptional("AsyncAdd", i.asyncAdd);
    return ERR_OK;
}

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpIecTask; }

}  // namespace

// The C linkage keeps the name unmangled. The state is reset before the record is filled, so it is
// defined before any of the callbacks handed over here can run.
extern "C" RTS_RESULT CmpIecTask__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpIecTask, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
