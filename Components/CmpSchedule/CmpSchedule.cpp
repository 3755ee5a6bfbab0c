// The component frame of CmpSchedule: entry, hooks, settings, the events it provides, the start
// and end of everything the scheduler runs, the small helpers and the export tables.
#include "CmpScheduleInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace sched {

State& S() {
    static State state;
    return state;
}

void ResetState() {
    State& s = S();
    s.hTaskPool.store(RTS_INVALID_HANDLE);
    s.hExternalPool.store(RTS_INVALID_HANDLE);
    s.numTasks.store(0);
    s.settings = Settings{};
    s.intervalUs.store(SCHED_DEFAULT_INTERVAL_US);
    s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK);
    s.timeslicingMode.store(0);
    s.initDone.store(0);
    s.started.store(0);
    s.virtualTickUs = 0;
    s.hTickTimer = RTS_INVALID_HANDLE;
    s.hTickTask.store(RTS_INVALID_HANDLE);
    s.watchdogTimerNs.store(0);
    s.gapTable = nullptr;
    s.gapCopy = nullptr;
    s.gapSize = 0;
    s.gapBusy.store(0);
    s.gapHandedOver.store(0);
    s.hGapTask.store(RTS_INVALID_HANDLE);
    s.hGapEvent.store(RTS_INVALID_HANDLE);
    for (auto& h : s.events) h.store(RTS_INVALID_HANDLE);
    s.hEventMgrOpening = RTS_INVALID_HANDLE;
    s.hPrepareDownload = RTS_INVALID_HANDLE;
    s.logFilter = LogComponentFilter{STD_LOGGER, CMPID_CmpSchedule, LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION,
                                     0x7FFFFFFF};
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(S().logFilter, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

RTS_HANDLE EventHandle(RTS_UI32 ulEventId) {
    const RTS_UI32 index = ulEventId - SCHEDEVT_TASK_ADDED;
    return index < kEventCount ? S().events[index].load(std::memory_order_acquire) : RTS_INVALID_HANDLE;
}

void PostTaskEvent(RTS_UI32 ulEventId, SchedTask* pTask) {
    RTS_HANDLE hEvent = EventHandle(ulEventId);
    if (!IsHandle(hEvent)) return;
    SchedEventParamTask param{pTask->pIecTask, LoadHandle(pTask->hEvent)};
    EventPost2(hEvent, SCHEDEVT_PARAMID_Task, SCHEDEVT_VERSION_Task, &param);
}

RTS_RESULT InitTasks() {
    State& s = S();
    RTS_UI32 expected = 0;
    if (!s.initDone.compare_exchange_strong(expected, 1)) return ERR_OK;
    LockMemoryOnce();
    RTS_RESULT result = CreateSupervisionTasks();
    if (RTS_RESULT tick = CreateTickSource(); tick != ERR_OK) result = tick;
    if (RTS_RESULT gap = CreateGapTask(); gap != ERR_OK) result = gap;
    s.started.store(1, std::memory_order_release);
    return result;
}

RTS_RESULT ExitTasks() {
    State& s = S();
    s.started.store(0, std::memory_order_release);
    DeleteTickSource();
    DeleteSupervisionTasks();
    DeleteGapTask();
    return ERR_OK;
}

}  // namespace sched

using namespace sched;

namespace {

cmpframe::CmLink s_cm;

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(CMPSCHEDULE_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// A text setting, compared exactly with the given names: the index of the match, else 0.
RTS_UI32 ReadChoice(const char* pszKey, const char* const* names, RTS_UI32 count) {
    char text[SCHED_SETTING_TEXT_SIZE] = "";
    RTS_I32 length = static_cast<RTS_I32>(sizeof(text));
    SettgGetStringValue(CMPSCHEDULE_SETTINGS_SECTION, pszKey, text, &length, names[0], 0);
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (strcmp(text, names[i]) == 0) return i;
    }
    return 0;
}

void ReadSettings() {
    State& s = S();
    Settings& t = s.settings;
    const RTS_I32 interval = ReadInt(SCHED_KEY_INTERVAL, SCHED_DEFAULT_INTERVAL_US);
    s.intervalUs.store(interval > 0 ? static_cast<RTS_UI32>(interval) : SCHED_DEFAULT_INTERVAL_US);
    t.priority = static_cast<RTS_UI32>(ReadInt(SCHED_KEY_PRIORITY, SCHED_DEFAULT_PRIORITY)) & 0xFF;
    t.freewheelingCycletime = ReadInt(SCHED_KEY_FREEWHEELING_CYCLETIME, SCHED_DEFAULT_FREEWHEELING_CYCLETIME);
    const RTS_I32 load = ReadInt(SCHED_KEY_LOAD_MAXIMUM, 0);
    t.loadMaximum = load <= 0 ? 0 : (load > 100 ? 100 : static_cast<RTS_UI32>(load));
    if (ReadInt(SCHED_KEY_DONT_USE_US_TIMING, 0) != 0) {
        t.schedulingMode = SCHED_MODE_ID_TICK;
        s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK);
        return;
    }
    static const char* const modes[] = {SCHED_MODE_MICROSECOND, SCHED_MODE_TICK, SCHED_MODE_OSSCHEDULER};
    static const char* const supervisors[] = {SCHED_SUPERVISOR_SCHEDULE_TICK, SCHED_SUPERVISOR_WATCHDOG_TIMER,
                                              SCHED_SUPERVISOR_SCHEDULE_TICK_TASK};
    t.schedulingMode = ReadChoice(SCHED_KEY_SCHEDULING_MODE, modes, 3);
    s.supervisor.store(ReadChoice(SCHED_KEY_TASK_SUPERVISOR, supervisors, 3));
}

RTS_RESULT Init() {
    ReadSettings();
    return CreatePools();
}

RTS_RESULT Init2() {
    S().logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpSchedule, nullptr);
    for (RTS_UI32 id = SCHEDEVT_TASK_ADDED; id < kFirstOnDemandEvent; ++id) {
        S().events[id - SCHEDEVT_TASK_ADDED].store(EventCreate(id, CMPID_CmpSchedule, nullptr));
    }
    return ERR_OK;
}

RTS_RESULT Init3() {
    State& s = S();
    s.hEventMgrOpening = EventOpen(EVT_EventMgrOpening, CMPID_CmpEventMgr, nullptr);
    if (s.hEventMgrOpening != RTS_INVALID_HANDLE) {
        EventRegisterCallbackFunction(s.hEventMgrOpening, EventMgrOpeningHandler, 0);
    }
    s.hPrepareDownload = EventOpen(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, nullptr);
    if (s.hPrepareDownload != RTS_INVALID_HANDLE) {
        EventRegisterCallbackFunction(s.hPrepareDownload, AppEventHandler, 0);
    }
    return ERR_OK;
}

void Close(RTS_HANDLE& hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
    hEvent = RTS_INVALID_HANDLE;
}

RTS_RESULT Exit3() {
    Close(S().hEventMgrOpening, EventMgrOpeningHandler);
    Close(S().hPrepareDownload, AppEventHandler);
    FreeGapTable();
    return ERR_OK;
}

RTS_RESULT Exit2() {
    RemoveAllTasks();
    for (auto& h : S().events) {
        RTS_HANDLE hEvent = h.exchange(RTS_INVALID_HANDLE);
        if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            ResetState();
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            return Init3();
        case CH_INIT_SYSTEM_TASKS:
        case CH_INIT_TASKS:
            return InitTasks();
        case CH_EXIT_TASKS:
            return ExitTasks();
        case CH_EXIT3:
            return Exit3();
        case CH_EXIT2:
            return Exit2();
        case CH_EXIT:
            DeletePools();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SchedTaskResume, 0, 0),
    RTS_EXPORT_ROW(SchedTaskSuspend, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskHandleBackend, 0, 0),
    RTS_EXPORT_ROW(SchedPostExternalEvent, 0, 0),
    RTS_EXPORT_ROW(SchedUnregisterExternalEvent, 0, 0),
    RTS_EXPORT_ROW(SchedRegisterExternalEvent, 0, 0),
    RTS_EXPORT_ROW(SchedSetTaskIntervalByTaskHandle, 0, 0),
    RTS_EXPORT_ROW(SchedSetScheduleIntervalUs, 0, 0),
    RTS_EXPORT_ROW(SchedGetScheduleIntervalUs, 0, 0),
    RTS_EXPORT_ROW(SchedWatchdogExceptionHandler, 0, 0),
    RTS_EXPORT_ROW(SchedWaitBusy, 0, 0),
    RTS_EXPORT_ROW(SchedWaitSleep, 0, 0),
    RTS_EXPORT_ROW(SchedSetTaskInterval, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskInterval, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskEventByHandle, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskHandleByName, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskHandleByIndex, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskDescByHandle, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskDescByIndex, 0, 0),
    RTS_EXPORT_ROW(SchedGetNumOfTasks, 0, 0),
    RTS_EXPORT_ROW(SchedGetCurrentTask, 0, 0),
    RTS_EXPORT_ROW(SchedStop, 0, 0),
    RTS_EXPORT_ROW(SchedStart, 0, 0),
    RTS_EXPORT_ROW(Schedule, 0, 0),
    RTS_EXPORT_ROW(SchedRemoveTask2, 0, 0),
    RTS_EXPORT_ROW(SchedRemoveTask, 0, 0),
    RTS_EXPORT_ROW(SchedAddTask, 0, 0),
    RTS_EXPORT_ROW(SchedHasFeature, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSchedule; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

RTS_RESULT SchedHasFeature(RTS_UI32 ulFeatures) {
    return (ulFeatures & SCHED_FEATURES) != 0 ? ERR_OK : ERR_NOT_SUPPORTED;
}

RTS_UI32 SchedGetScheduleIntervalUs(RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return S().intervalUs.load();
}

RTS_RESULT SchedSetScheduleIntervalUs(RTS_UI32 ulIntervalUs) {
    S().intervalUs.store(ulIntervalUs != 0 ? ulIntervalUs : SCHED_DEFAULT_INTERVAL_US);
    return ERR_OK;
}

RTS_RESULT SchedWaitSleep(RTS_UI64* pUs) {
    if (pUs == nullptr || *pUs == 0) return ERR_PARAMETER;
    RTS_UI64 us = *pUs;
    const RTS_RESULT result = SysTaskWaitSleepUs(RTS_INVALID_HANDLE, &us);
    if (result == ERR_OK) return ERR_OK;
    if (*pUs % 1000 != 0) return result;
    return SysTaskWaitSleep(RTS_INVALID_HANDLE, static_cast<RTS_UI32>(*pUs / 1000));
}

RTS_RESULT SchedWaitBusy(RTS_UI64* pUs) {
    if (pUs == nullptr || *pUs == 0) return ERR_PARAMETER;
    RTS_UI64 start = 0;
    if (SysTimeGetUs(&start) != ERR_OK) return ERR_NOT_SUPPORTED;
    RTS_UI64 now = start;
    while (now - start < *pUs) SysTimeGetUs(&now);
    return ERR_OK;
}

extern "C" RTS_RESULT CmpSchedule__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpSchedule, ExportFunctions, GetVersion, HookFunction});
}
