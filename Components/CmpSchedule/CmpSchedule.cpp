// The component frame of CmpSchedule: entry, hooks, settings, the events it provides, the logger
// "ScheduleLog", the start and end of everything the scheduler runs, the small helpers and the
// export tables.
#include "CmpScheduleInternal.h"

#include "CMUtlItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstring>

namespace {

// Drives the scheduler through the component manager's phases. The entry call resets the shared
// State and fills in the component record. The init hooks then read the settings and create the
// pools, the events and the subscriptions, before the task hooks start and stop the threads. The
// exit hooks release everything in stages, the pools last. Functions here and in the other parts
// meet in the one State behind S(). If one of the scheduler's own threads cannot be stopped, the
// later exit steps leave in place what it may still use.
cmpframe::CmLink s_cm;

// Logger "ScheduleLog": high-speed, microsecond stamps, written to its file when it is closed.
constexpr RTS_UI32 kLoggerType = LT_HIGHSPEED | LT_TIMESTAMP_US | LT_DUMP_ON_CLOSE;
constexpr RTS_UI32 kLoggerFilter = 0x7FFFFFFF;
constexpr RTS_UI32 kLoggerEntries = 4000;
constexpr RTS_UI32 kLoggerFileSize = 1000000;
constexpr RTS_UI32 kLoggerFiles = 1;
// "SchedET" is given this long to start before the tick begins to send it messages.
constexpr RTS_UI32 kEtStartPauseMs = 100;

}  // namespace

namespace sched {

// A function-local static is built on first use, so the table exists whichever source file asks
// for it first.
Imports& Imp() {
    static Imports imports;
    return imports;
}

State& S() {
    static State state;
    return state;
}

// Only overwrites the fields: whatever a handle still refers to is not released here. The exit
// steps have to do that first, while the handles are still known.
void ResetState() {
    State& s = S();
    s.hTaskPool.store(RTS_INVALID_HANDLE);
    s.hExternalPool.store(RTS_INVALID_HANDLE);
    s.hCorePool.store(RTS_INVALID_HANDLE);
    s.numTasks.store(0);
    s.settings = Settings{};
    s.intervalUs.store(SCHED_DEFAULT_INTERVAL_US);
    s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK);
    s.initDone.store(0);
    s.started.store(0);
    s.virtualTickUs = 0;
    s.hTickTimer = RTS_INVALID_HANDLE;
    s.hTickTask.store(RTS_INVALID_HANDLE);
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
    s.hOnlineChange = RTS_INVALID_HANDLE;
    // A usable default, so that Log works during CH_INIT already; Init2 replaces it with the
    // filter registered for this component.
    s.logFilter = LogComponentFilter{STD_LOGGER, CMPID_CmpSchedule, LOG_INFO | LOG_WARNING | LOG_ERROR | LOG_EXCEPTION,
                                     0x7FFFFFFF};
    s.hScheduleLog.store(RTS_INVALID_HANDLE);
    s.hExceptionQueue.store(RTS_INVALID_HANDLE);
    s.hExceptionTask.store(RTS_INVALID_HANDLE);
    s.hWatchdogTimer.store(RTS_INVALID_HANDLE);
    s.hLoadWatchdogTimer.store(RTS_INVALID_HANDLE);
    s.watchdogTimerNs.store(0);
    s.onlineChangeAllowanceUs.store(0);
    s.hOwnAppGapEvent.store(RTS_INVALID_HANDLE);
    s.loadMeasurementOn.store(0);
    s.loadWatchdogLatch.store(0);
    s.timeslicingMode.store(SCHED_TIMESLICING_ID_NONE);
    s.plcTicks = 0;
    s.otherTicks = 0;
    s.plcCount = 0;
    s.otherCount = 0;
    s.plcSliceActive.store(0);
    s.plcSliceBegin.store(0);
    s.plcSliceEnd.store(0);
    s.hEtQueue.store(RTS_INVALID_HANDLE);
    s.hEtTask.store(RTS_INVALID_HANDLE);
    s.hTickEtTask.store(RTS_INVALID_HANDLE);
    s.hTimesliceTestTask.store(RTS_INVALID_HANDLE);
}

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAdd2Arg(S().logFilter, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

bool TimingLogOn() { return S().hScheduleLog.load(std::memory_order_acquire) != RTS_INVALID_HANDLE; }

void TimingLog(RTS_I32 iInfoId, const char* pszFormat, ...) {
    // Loaded once, so that the test and the call use the same value even if DeleteScheduleLog
    // swaps the field in between. For the same reason an earlier TimingLogOn is no substitute for
    // this check.
    RTS_HANDLE hLogger = S().hScheduleLog.load(std::memory_order_acquire);
    if (hLogger == RTS_INVALID_HANDLE) return;
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(hLogger, CMPID_CmpSchedule, LOG_TIMEREL, ERR_OK, iInfoId, pszFormat, args);
    va_end(args);
}

RTS_HANDLE EventHandle(RTS_UI32 ulEventId) {
    // One unsigned comparison covers both ends of the range: the first event gives index 0, while
    // an id one below it wraps to 0xFFFFFFFF and is refused like one that is too large.
    const RTS_UI32 index = ulEventId - SCHEDEVT_TASK_ADDED;
    return index < kEventCount ? S().events[index].load(std::memory_order_acquire) : RTS_INVALID_HANDLE;
}

// Does nothing while the event does not exist, which is the normal case for events created on
// demand. Once it exists, pTask is dereferenced without a check and must be a real record.
void PostTaskEvent(RTS_UI32 ulEventId, SchedTask* pTask) {
    RTS_HANDLE hEvent = EventHandle(ulEventId);
    if (!IsHandle(hEvent)) return;
    SchedEventParamTask param{pTask->pIecTask, LoadHandle(pTask->hEvent)};
    EventPost2(hEvent, SCHEDEVT_PARAMID_Task, SCHEDEVT_VERSION_Task, &param);
}

RTS_UI64 NowUs() {
    RTS_UI64 now = 0;
    return SysTimeGetUs(&now) == ERR_OK ? now : 0;
}

RTS_RESULT InitTasks() {
    State& s = S();
    if (!s_cm.linked()) return ERR_NOT_INITIALIZED;
    RTS_UI32 expected = 0;
    // Two hooks lead here, CH_INIT_SYSTEM_TASKS and CH_INIT_TASKS. The first caller swaps 0 to 1
    // and does the work; the other gets ERR_OK at once, whatever the first run returned. Only
    // ResetState clears the flag, so after ExitTasks nothing starts again before the next CH_INIT.
    if (!s.initDone.compare_exchange_strong(expected, 1)) return ERR_OK;
    LockMemoryOnce();
    // From here on a failing step does not stop the following ones, except for the ET task. The
    // last failure is returned: if the load tasks and the gap task both fail, the caller sees the
    // gap task's code.
    RTS_RESULT result = CreateLoadTasks();
    if (RTS_RESULT r = CreateExceptionTask(); r != ERR_OK) result = r;
    // Must come before CreateTickSource: in external timeslicing the timer only sends messages to
    // this task's queue.
    if (s.timeslicingMode.load() == SCHED_TIMESLICING_ID_EXTERNAL) {
        if (CreateEtTask() != ERR_OK) return ERR_FAILED;  // without its queue nothing could tick
        SysTaskWaitSleep(RTS_INVALID_HANDLE, kEtStartPauseMs);
    }
    if (RTS_RESULT r = CreateTickSource(); r != ERR_OK) result = r;
    // ReadSettings sets the external mode together with this flag, so the ET queue already exists
    // when the test task begins to drive the slices.
    if (s.settings.simulatedExternal != 0) {
        if (RTS_RESULT r = CreateTimesliceTestTask(); r != ERR_OK) result = r;
    }
    if (RTS_RESULT r = CreateGapTask(); r != ERR_OK) result = r;
    // Stored last and with release order: a thread that reads 1 with acquire order also sees the
    // handles and tables set up above. It is set even when a step has failed and result holds an
    // error.
    s.started.store(1, std::memory_order_release);
    return result;
}

namespace {
// Set by the first own task that cannot be stopped and cleared only at CH_INIT. It lives outside
// State, so ResetState does not touch it. Exit3, Exit2 and CH_EXIT read it to decide whether
// shared memory may go.
std::atomic<bool> s_ownTaskKept{false};
}  // namespace

bool ExitOwnTask(RTS_HANDLE hTask, RTS_UI32 timeoutMs) {
    if (SysTaskExitStopped(SysTaskExit(hTask, timeoutMs), CMPID_CmpSchedule, "the scheduler's tables and queues")) {
        return true;
    }
    s_ownTaskKept.store(true);
    return false;
}

bool OwnTaskKept() { return s_ownTaskKept.load(); }

// Senders end before receivers: the test task and the tick source go before "SchedET", whose queue
// they feed, and the tick source goes before the gap task, which works on the copy the tick hands
// over. Queues and the gap table outlive this step and are freed in Exit3.
RTS_RESULT ExitTasks() {
    State& s = S();
    s.started.store(0, std::memory_order_release);
    DeleteTimesliceTestTask();
    DeleteLoadTasks();
    DeleteTickSource();
    DeleteEtTask();
    if (s.supervisor.load() == SCHED_SUPERVISOR_ID_WATCHDOG_TIMER) DeleteSupervisorTimers();
    DeleteTickEtTask();
    DeleteExceptionTask();
    DeleteGapTask();
    // A task that did not stop is not reported here; OwnTaskKept tells the later exit steps.
    return ERR_OK;
}

}  // namespace sched

using namespace sched;

namespace {

// The variable starts with the default, so the result is defined even when the settings call fails
// without writing to it.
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
        // The comparison is case-sensitive. A misspelt name matches nothing and ends up at index
        // 0, the same as the default.
        if (strcmp(text, names[i]) == 0) return i;
    }
    return 0;
}

// The older name of the load limit: its value moves to the newer key once.
void MigrateLoadMaximum() {
    RTS_I32 legacy = 0;
    // Any result but ERR_OK counts as "no such key", and the settings are then left unwritten.
    if (SettgGetIntValue(CMPSCHEDULE_SETTINGS_SECTION, SCHED_KEY_LOAD_MAXIMUM_LEGACY, &legacy, 0, 0) != ERR_OK) return;
    SettgBeginUpdate();
    // Replaces a value the newer key may already have, so the older key wins this one time.
    // Removing it afterwards makes the next start skip the move.
    SettgSetIntValue(CMPSCHEDULE_SETTINGS_SECTION, SCHED_KEY_LOAD_MAXIMUM, legacy, 10);
    SettgRemoveKey(CMPSCHEDULE_SETTINGS_SECTION, SCHED_KEY_LOAD_MAXIMUM_LEGACY);
    SettgEndUpdate();
}

// The sign is tested before the cast, since a negative number would otherwise turn into a huge one
// and end at the maximum. With a maximum of 100, -5 gives 0, 40 stays 40 and 250 gives 100.
RTS_UI32 Clamped(RTS_I32 value, RTS_UI32 maximum) {
    return value <= 0 ? 0 : (static_cast<RTS_UI32>(value) > maximum ? maximum : static_cast<RTS_UI32>(value));
}

void ReadSettings() {
    State& s = S();
    Settings& t = s.settings;
    // Has to precede the read of the load maximum, so that a value moved from the older key counts
    // in this start already.
    MigrateLoadMaximum();
    t.loadMaximum = Clamped(ReadInt(SCHED_KEY_LOAD_MAXIMUM, 0), 100);
    t.loadIntervalMs = static_cast<RTS_UI32>(ReadInt(SCHED_KEY_LOAD_INTERVAL, SCHED_DEFAULT_LOAD_INTERVAL_MS));
    const RTS_I32 loadEnable = ReadInt(SCHED_KEY_LOAD_ENABLE, SCHED_DEFAULT_LOAD_ENABLE);
    // A load limit needs measured values, so it switches the measurement on even when the enable
    // key says otherwise. Without a limit only the exact value 1 does.
    s.loadMeasurementOn.store(t.loadMaximum > 0 || loadEnable == 1 ? 1 : 0);

    // The index in this list is stored as the mode's ID, so the order must match the
    // SCHED_TIMESLICING_ID values. Only the last entry has no ID of its own.
    static const char* const slicing[] = {SCHED_TIMESLICING_NONE, SCHED_TIMESLICING_INTERNAL,
                                          SCHED_TIMESLICING_EXTERNAL, SCHED_TIMESLICING_SIMULATED_EXTERNAL};
    const RTS_UI32 mode = ReadChoice(SCHED_KEY_TIMESLICING_MODE, slicing, 4);
    t.simulatedExternal = mode == 3 ? 1 : 0;
    // Index 3 becomes the external mode plus the simulatedExternal flag, so the rest of the
    // scheduler has to handle one external mode only.
    s.timeslicingMode.store(mode == 3 ? SCHED_TIMESLICING_ID_EXTERNAL : mode);
    t.plcSlicePercent = Clamped(ReadInt(SCHED_KEY_PLC_SLICE_PERCENT, 0), 100);
    // The bound is the largest value an RTS_I32 can hold, so here the clamp only turns negative
    // input into 0.
    t.plcSliceUs = Clamped(ReadInt(SCHED_KEY_PLC_SLICE_US, 0), 0x7FFFFFFF);
    t.startOnProcessorLoad = ReadInt(SCHED_KEY_START_ON_LOAD, 0) != 0 ? 1 : 0;

    const RTS_I32 interval = ReadInt(SCHED_KEY_INTERVAL, SCHED_DEFAULT_INTERVAL_US);
    // Zero and negative values fall back to the default instead of being clamped, so the interval
    // is never 0.
    s.intervalUs.store(interval > 0 ? static_cast<RTS_UI32>(interval) : SCHED_DEFAULT_INTERVAL_US);
    // Only the low byte is kept: 300 becomes 44, and -1 becomes 255.
    t.priority = static_cast<RTS_UI32>(ReadInt(SCHED_KEY_PRIORITY, SCHED_DEFAULT_PRIORITY)) & 0xFF;
    t.freewheelingCycletime = ReadInt(SCHED_KEY_FREEWHEELING_CYCLETIME, SCHED_DEFAULT_FREEWHEELING_CYCLETIME);
    t.disableOmittedCycleWatchdog = ReadInt(SCHED_KEY_DISABLE_OMITTED_CYCLE, 0) != 0 ? 1 : 0;
    t.onlineChangeUs = Clamped(ReadInt(SCHED_KEY_ONLINE_CHANGE_US, 0), 0x7FFFFFFF);
    // The value 1 overrides the two keys below: it fixes tick scheduling with supervision in the
    // tick and returns before the scheduling mode and the supervisor are read.
    if (ReadInt(SCHED_KEY_DONT_USE_US_TIMING, 0) == 1) {
        t.schedulingMode = SCHED_MODE_ID_TICK;
        s.supervisor.store(SCHED_SUPERVISOR_ID_SCHEDULE_TICK);
        return;
    }
    // As with the timeslicing names, the positions in both lists serve as IDs. A new name needs
    // the ID that equals its index, and index 0 is what an unknown text selects.
    static const char* const modes[] = {SCHED_MODE_MICROSECOND, SCHED_MODE_TICK, SCHED_MODE_OSSCHEDULER};
    static const char* const supervisors[] = {SCHED_SUPERVISOR_SCHEDULE_TICK, SCHED_SUPERVISOR_WATCHDOG_TIMER,
                                              SCHED_SUPERVISOR_SCHEDULE_TICK_TASK};
    t.schedulingMode = ReadChoice(SCHED_KEY_SCHEDULING_MODE, modes, 3);
    s.supervisor.store(ReadChoice(SCHED_KEY_TASK_SUPERVISOR, supervisors, 3));
}

// A failure is logged but does not stop the start: the handle stays invalid and TimingLog then
// returns without writing.
void CreateScheduleLog() {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hLogger = LogCreateWithBackend(
        SCHED_LOGGER_NAME, LogLimits{kLoggerType, kLoggerFilter, kLoggerEntries, kLoggerFileSize, kLoggerFiles},
        CLASSID_SysFile, &result);
    if (hLogger == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, 0, "Logger <logger>%s</logger> could not be created", SCHED_LOGGER_NAME);
        return;
    }
    S().hScheduleLog.store(hLogger, std::memory_order_release);
}

void DeleteScheduleLog() {
    // Taking the handle out first means that later TimingLog calls find no logger, and that a
    // second call of this function has nothing left to delete.
    RTS_HANDLE hLogger = S().hScheduleLog.exchange(RTS_INVALID_HANDLE);
    if (hLogger == RTS_INVALID_HANDLE) return;
    LogUnregisterBackend(hLogger, CLASSID_SysFile);
    LogDelete(hLogger);
}

RTS_RESULT Init() {
    ReadSettings();
    RTS_RESULT result = CreatePools();
    return result;
}

RTS_RESULT Init2() {
    S().logFilter = LogGetFilter2(STD_LOGGER, CMPID_CmpSchedule, nullptr);
    // Creates the events below kFirstOnDemandEvent only. The remaining slots stay invalid here,
    // and EventHandle returns them as such.
    for (RTS_UI32 id = SCHEDEVT_TASK_ADDED; id < kFirstOnDemandEvent; ++id) {
        S().events[id - SCHEDEVT_TASK_ADDED].store(EventCreate(id, CMPID_CmpSchedule, nullptr));
    }
    ComputeSliceLengths();
    if (ReadInt(SCHED_KEY_ENABLE_LOGGER, 0) != 0) CreateScheduleLog();
    return ERR_OK;
}

RTS_RESULT Init3() {
    State& s = S();
    CreateCoreRecords();
    s.hEventMgrOpening = EventOpen(EVT_EventMgrOpening, CMPID_CmpEventMgr, nullptr);
    // A missing event is tolerated: its handle stays invalid, Close skips it later, and the start
    // goes on.
    if (s.hEventMgrOpening != RTS_INVALID_HANDLE) {
        EventRegisterCallbackFunction(s.hEventMgrOpening, EventMgrOpeningHandler, 0);
    }
    s.hPrepareDownload = EventOpen(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, nullptr);
    if (s.hPrepareDownload != RTS_INVALID_HANDLE) {
        EventRegisterCallbackFunction(s.hPrepareDownload, AppEventHandler, 0);
    }
    // Without a configured allowance the online-change event is not even opened, so
    // OnlineChangeHandler is not registered for it.
    if (s.settings.onlineChangeUs != 0) {
        s.hOnlineChange = EventOpen(APPEVT_ONLINE_CHANGE, CMPID_CmpApp, nullptr);
        if (s.hOnlineChange != RTS_INVALID_HANDLE) {
            EventRegisterCallbackFunction(s.hOnlineChange, OnlineChangeHandler, 0);
        }
    }
    return ERR_OK;
}

// pfCallback must be the function that was registered for this event. Unregistering needs the open
// handle, hence the order; resetting the caller's variable makes a repeated call harmless.
void Close(RTS_HANDLE& hEvent, PFEVENTCALLBACKFUNCTION pfCallback) {
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
    hEvent = RTS_INVALID_HANDLE;
}

RTS_RESULT Exit3() {
    // The subscriptions end even when a task was kept, because only the memory behind the queues
    // and tables has to stay for it.
    Close(S().hEventMgrOpening, EventMgrOpeningHandler);
    Close(S().hPrepareDownload, AppEventHandler);
    Close(S().hOnlineChange, OnlineChangeHandler);
    CloseOnlineChangeEvents();
    // A task of the scheduler's own that could not be stopped keeps what it uses.
    if (OwnTaskKept()) return ERR_OK;
    FreeGapTable();
    DeleteEtQueue();
    DeleteExceptionQueue();
    return ERR_OK;
}

RTS_RESULT Exit2() {
    // Runs while the events, the logger and the core records still exist, and also when one of the
    // scheduler's own tasks was kept.
    RemoveAllTasks();
    if (OwnTaskKept()) return ERR_OK;
    DeleteScheduleLog();
    DeleteCoreRecords();
    // Covers all slots, including those of events created on demand. Each is emptied before its
    // event is deleted, so EventHandle no longer hands out the old handle.
    for (auto& h : S().events) {
        RTS_HANDLE hEvent = h.exchange(RTS_INVALID_HANDLE);
        if (hEvent != RTS_INVALID_HANDLE) EventDelete(hEvent);
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            // A new start begins without the mark of the previous one; ResetState below does not
            // clear it.
            s_ownTaskKept.store(false);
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
            // The pools go last, since the task, external event and core records live in them.
            // After a failed stop they stay, as the remaining thread may still read its records.
            if (!OwnTaskKept()) DeletePools();
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// These rows lead to the wrappers that take a single parameter record. The check that a task
// handle is on the list and belongs to the caller's application sits in those wrappers, so the
// functions of s_nativeTable must not be offered to IEC code in their place.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(schedwaitsleep, 0, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedwaitbusy, 0, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedunregisterexternalevent, 0xF74A64AD, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedtasksuspend, 0x3BC86060, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedtaskresume, 0x8D82FF00, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedsettaskinterval, 0x4DF2120E, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedregisterexternalevent, 0xF3A15AA7, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedpostexternalevent, 0x8F2A57B0, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgettaskinterval, 0x247455BA, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgettaskhandlebyname, 0x0FBFD668, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgettaskhandlebyindex, 0xA90D39FA, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgettaskeventbyhandle, 0xCF74EFE9, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgetprocessorload, 0xD458FC16, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgetnumoftasks, 0x8D47FCA0, SCHED_IEC_VERSION),
    RTS_EXPORT_ROW(schedgetcurrenttask, 0x4896EDD1, SCHED_IEC_VERSION),
    RTS_EXPORT_END,
};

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
    RTS_EXPORT_ROW(SchedGetProcessorLoadOnCore, 0, 0),
    RTS_EXPORT_ROW(SchedGetProcessorLoad, 0, 0),
    RTS_EXPORT_ROW(SchedTimeslicePlcEnd, 0, 0),
    RTS_EXPORT_ROW(SchedTimeslicePlcBegin, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskEventByHandle, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskHandleByName, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskHandleByIndex, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskDescByHandle, 0, 0),
    RTS_EXPORT_ROW(SchedGetTaskDescByIndex, 0, 0),
    RTS_EXPORT_ROW(SchedGetNumOfTasks, 0, 0),
    RTS_EXPORT_ROW(SchedGetContext, 0, 0),
    RTS_EXPORT_ROW(SchedGetCurrentTask, 0, 0),
    RTS_EXPORT_ROW(SchedStop, 0, 0),
    RTS_EXPORT_ROW(SchedStart, 0, 0),
    RTS_EXPORT_ROW(SchedResetDone, 0, 0),
    RTS_EXPORT_ROW(SchedPrepareReset, 0, 0),
    RTS_EXPORT_ROW(SchedDebugLeave, 0, 0),
    RTS_EXPORT_ROW(SchedDebugEnter, 0, 0),
    RTS_EXPORT_ROW(Schedule, 0, 0),
    RTS_EXPORT_ROW(SchedRemoveTask2, 0, 0),
    RTS_EXPORT_ROW(SchedRemoveTask, 0, 0),
    RTS_EXPORT_ROW(SchedAddTask, 0, 0),
    RTS_EXPORT_ROW(SchedHasFeature, 0, 0),
    RTS_EXPORT_END,
};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    // The breakpoint component may be absent and the step still succeeds, so code that uses these
    // pointers has to test them first.
    Imports& i = Imp();
    s_cm.BindOptional("AppBPSet", i.appBPSet);
    s_cm.BindOptional("AppBPGetFirst", i.appBPGetFirst);
    s_cm.BindOptional("AppBPGetNext", i.appBPGetNext);
    s_cm.BindOptional("AppBPDelete2", i.appBPDelete2);
    return ERR_OK;
}

RTS_RESULT ExportFunctions() {
    if (!s_cm.linked()) return ERR_NOT_INITIALIZED;
    return s_cm.RegisterExports(s_iecTable, s_nativeTable);
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpSchedule; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

RTS_RESULT SchedHasFeature(RTS_UI32 ulFeatures) {
    // One matching bit is enough: a query for two features of which one is present gives ERR_OK.
    // Ask for one bit at a time to get a definite answer; 0 gives ERR_NOT_SUPPORTED.
    return (ulFeatures & SCHED_FEATURES) != 0 ? ERR_OK : ERR_NOT_SUPPORTED;
}

RTS_UI32 SchedGetScheduleIntervalUs(RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return S().intervalUs.load();
}

RTS_RESULT SchedSetScheduleIntervalUs(RTS_UI32 ulIntervalUs) {
    // Passing 0 restores the default. Only the stored value changes here; the tick source itself
    // is not touched.
    S().intervalUs.store(ulIntervalUs != 0 ? ulIntervalUs : SCHED_DEFAULT_INTERVAL_US);
    return ERR_OK;
}

RTS_RESULT SchedWaitSleep(RTS_UI64* pUs) {
    if (pUs == nullptr || *pUs == 0) return ERR_PARAMETER;
    // The sleep call gets a copy, so the caller's value is still intact for the fallback below.
    RTS_UI64 us = *pUs;
    const RTS_RESULT result = SysTaskWaitSleepUs(RTS_INVALID_HANDLE, &us);
    if (result == ERR_OK) return ERR_OK;
    // The millisecond fallback is used only when it loses nothing: 3000 us becomes a sleep of 3
    // ms, while 2500 us returns the error of the microsecond call.
    if (*pUs % 1000 != 0) return result;
    return SysTaskWaitSleep(RTS_INVALID_HANDLE, static_cast<RTS_UI32>(*pUs / 1000));
}

// Spins on the clock without giving up the core, so it suits short waits only. With a start at
// 1000 and a wait of 50, it ends at the first reading of 1050 or more.
RTS_RESULT SchedWaitBusy(RTS_UI64* pUs) {
    if (pUs == nullptr || *pUs == 0) return ERR_PARAMETER;
    RTS_UI64 start = 0;
    if (SysTimeGetUs(&start) != ERR_OK) return ERR_NOT_SUPPORTED;
    RTS_UI64 now = start;
    while (now - start < *pUs) SysTimeGetUs(&now);
    return ERR_OK;
}

extern "C" RTS_RESULT CmpSchedule__Entry(ComponentEntryRecord* pRecord) {
    // Gives the handles their invalid values before any hook runs. CH_INIT does it again, so that
    // a restart without a new entry call begins from the same state.
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_CmpSchedule, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
