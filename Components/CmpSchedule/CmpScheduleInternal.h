// What the parts of CmpSchedule share: the component state and settings, the scheduling list
// and its walks without the lock, the atomic bit helpers, the events, the log helpers, and the
// steps that the parts call of each other.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpScheduleItf.h"

#include <atomic>
#include <cstdarg>

namespace sched {

// --- settings (read at CH_INIT) --------------------------------------------------------------
struct Settings {
    RTS_UI32 priority = SCHED_DEFAULT_PRIORITY;
    RTS_I32 freewheelingCycletime = SCHED_DEFAULT_FREEWHEELING_CYCLETIME;
    RTS_UI32 schedulingMode = SCHED_MODE_ID_MICROSECOND;
    RTS_UI32 loadMaximum = 0;  // percent, at most 100; 0: no load watchdog
    RTS_UI32 loadIntervalMs = SCHED_DEFAULT_LOAD_INTERVAL_MS;
    RTS_UI32 plcSlicePercent = 0;
    RTS_UI32 plcSliceUs = 0;
    RTS_UI32 startOnProcessorLoad = 0;
    RTS_UI32 simulatedExternal = 0;  // "SimulatedExternal": the test task drives the slices
    RTS_UI32 disableOmittedCycleWatchdog = 0;
    RTS_UI32 onlineChangeUs = 0;
};

// --- events ------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kEventCount = 7;  // 0x10001 .. 0x10007
inline constexpr RTS_UI32 kFirstOnDemandEvent = SCHEDEVT_TICK;

// One entry of the application gap table.
struct GapEntry {
    ApplicationRecord* pApp;
    RTS_UI32 busyCount;
};

// One message of the exception queue: what "SchedException" raises, and on which task (null:
// the applications as a whole).
struct ExceptionMsg {
    SchedTask* pSchedTask;
    RTS_UI32 ulCode;
    SysCpuContext context;  // where the exception happened; zero when supervision found it
    RTS_UI32 ulSerial;      // pSchedTask's serial when it was sent
};
inline constexpr RTS_I32 kExceptionQueueMessages = 4;

// One core whose load is measured by a probe task of low priority.
struct CoreLoad {
    RTS_HANDLE hEvent;  // wakes the probe
    RTS_HANDLE hTask;   // the probe
    RTS_UI64 tWindowStart;  // us; 0: no window yet
    RTS_UI64 tIdleStart;    // us: when the probe last ran; 0: not since the last window
    RTS_UI64 idleUs;  // 64 bits: a window may last longer than 2^32 us
    RTS_UI32 steps;
    RTS_UI32 runs;
    RTS_UI32 flags;  // kCoreProbeRan | kCoreStepBusy; changed atomically
    RTS_I32 loadPercent;
    RTS_I32 coreIndex;
};
inline constexpr RTS_UI32 kCoreProbeRan = 0x2;   // the probe ran since the last step
inline constexpr RTS_UI32 kCoreStepBusy = 0x4;   // a measuring step runs (only one at a time)
inline constexpr RTS_UI32 kCoreRecords = 1;

// Messages of the ET queue ("SchedET", external timeslicing).
inline constexpr RTS_UI32 kEtTick = SCHED_OP_TICK;
inline constexpr RTS_UI32 kEtSliceBegin = SCHED_OP_TIMESLICE_BEGIN;
inline constexpr RTS_UI32 kEtSliceEnd = SCHED_OP_TIMESLICE_END;
inline constexpr RTS_I32 kEtQueueMessages = 10;

// --- functions of other components bound by name (each may be absent) ----------------------------
// The breakpoints of CmpAppBP: the scheduler's suspend points.
struct Imports {
    PFAPPBPSET appBPSet = nullptr;
    PFAPPBPGETFIRST appBPGetFirst = nullptr;
    PFAPPBPGETNEXT appBPGetNext = nullptr;
    PFAPPBPDELETE2 appBPDelete2 = nullptr;
};
// Written at the import step; read-only afterwards.
Imports& Imp();

// --- component state ---------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hTaskPool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 taskPoolMemory[MEMPOOL_STATIC_SIZE(SCHED_POOL_RECORDS, sizeof(SchedTask))];
    std::atomic<RTS_HANDLE> hExternalPool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 externalPoolMemory[MEMPOOL_STATIC_SIZE(SCHED_EXTERNAL_EVENTS, sizeof(SchedExternalEvent))];
    std::atomic<RTS_HANDLE> hCorePool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 corePoolMemory[MEMPOOL_STATIC_SIZE(kCoreRecords, sizeof(CoreLoad))];
    std::atomic<RTS_I32> numTasks{0};
    Settings settings;
    std::atomic<RTS_UI32> intervalUs{SCHED_DEFAULT_INTERVAL_US};
    std::atomic<RTS_UI32> supervisor{SCHED_SUPERVISOR_ID_SCHEDULE_TICK};
    std::atomic<RTS_UI32> initDone{0};
    std::atomic<RTS_UI32> started{0};
    RTS_UI64 virtualTickUs = 0;  // "Tick" mode: advanced by the tick only
    RTS_HANDLE hTickTimer = RTS_INVALID_HANDLE;
    std::atomic<RTS_HANDLE> hTickTask{RTS_INVALID_HANDLE};
    // Task gaps: the table the tick fills, the copy it hands to "TaskGapTask", and the flags
    // that keep the two sides apart (busy: the table is in use; handedOver: the copy is).
    GapEntry* gapTable = nullptr;
    GapEntry* gapCopy = nullptr;
    RTS_UI32 gapSize = 0;
    std::atomic<RTS_UI32> gapBusy{0};
    std::atomic<RTS_UI32> gapHandedOver{0};
    RTS_UI32 gapCopyCount = 0;
    RTS_UI32 gapCopyBusy = 0;
    RTS_UI64 gapCopyTime = 0;
    std::atomic<RTS_HANDLE> hGapTask{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hGapEvent{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> events[kEventCount];
    RTS_HANDLE hEventMgrOpening = RTS_INVALID_HANDLE;
    RTS_HANDLE hPrepareDownload = RTS_INVALID_HANDLE;
    RTS_HANDLE hOnlineChange = RTS_INVALID_HANDLE;
    LogComponentFilter logFilter{};
    std::atomic<RTS_HANDLE> hScheduleLog{RTS_INVALID_HANDLE};

    // Supervision: the exception queue and its task, the timers of "WatchdogTimer" mode, the
    // allowance of an online change.
    std::atomic<RTS_HANDLE> hExceptionQueue{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hExceptionTask{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hWatchdogTimer{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hLoadWatchdogTimer{RTS_INVALID_HANDLE};
    std::atomic<RTS_UI64> watchdogTimerNs{0};  // the smallest watchdog time of the started tasks
    std::atomic<RTS_UI32> refusedFindings{0};  // findings the full exception queue refused
    std::atomic<RTS_UI64> onlineChangeAllowanceUs{0};
    std::atomic<RTS_HANDLE> hOwnAppGapEvent{RTS_INVALID_HANDLE};  // opened while an online change ends

    // Processor load.
    std::atomic<RTS_UI32> loadMeasurementOn{0};
    std::atomic<RTS_UI32> loadWatchdogLatch{0};

    // Timeslicing.
    std::atomic<RTS_UI32> timeslicingMode{SCHED_TIMESLICING_ID_NONE};
    RTS_UI32 plcTicks = 0;
    RTS_UI32 otherTicks = 0;
    RTS_UI32 plcCount = 0;
    RTS_UI32 otherCount = 0;
    std::atomic<RTS_UI32> plcSliceActive{0};
    std::atomic<RTS_UI64> plcSliceBegin{0};
    std::atomic<RTS_UI64> plcSliceEnd{0};
    std::atomic<RTS_HANDLE> hEtQueue{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hEtTask{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hTickEtTask{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hTimesliceTestTask{RTS_INVALID_HANDLE};
};
State& S();
void ResetState();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// An entry of "ScheduleLog" (class LOG_TIMEREL), when the logger exists.
void TimingLog(RTS_I32 iInfoId, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
bool TimingLogOn();
RTS_HANDLE EventHandle(RTS_UI32 ulEventId);
void PostTaskEvent(RTS_UI32 ulEventId, SchedTask* pTask);

// --- handles and bits ----------------------------------------------------------------------------
inline SchedTask* InvalidSchedTask() { return static_cast<SchedTask*>(RTS_INVALID_HANDLE); }
inline bool IsSchedHandle(const SchedTask* p) { return p != nullptr && p != InvalidSchedTask(); }
inline bool IsTaskHandle(const IecTask* p) { return p != nullptr && p != static_cast<IecTask*>(RTS_INVALID_HANDLE); }
inline bool IsHandle(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }
inline RTS_HANDLE LoadHandle(const RTS_HANDLE& h) { return __atomic_load_n(&h, __ATOMIC_ACQUIRE); }
inline void StoreHandle(RTS_HANDLE& h, RTS_HANDLE value) { __atomic_store_n(&h, value, __ATOMIC_RELEASE); }
inline RTS_UI64 LoadTime(const RTS_UI64& t) { return __atomic_load_n(&t, __ATOMIC_RELAXED); }
inline void StoreTime(RTS_UI64& t, RTS_UI64 value) { __atomic_store_n(&t, value, __ATOMIC_RELAXED); }
// The IEC task's own handle (the record itself until its creator set hSelf).
inline IecTask* SelfOf(IecTask* t) { return IsTaskHandle(t->hSelf) ? t->hSelf : t; }
// The microsecond clock; 0 when it cannot be read.
RTS_UI64 NowUs();

// --- the scheduling list (CmpScheduleTasks.cpp) --------------------------------------------------
// A walk of the list without its lock: records removed meanwhile stay readable until it ends.
// It counts as one of its thread's locks: a thread ended by force ends as it leaves the walk.
class ListWalk {
public:
    ListWalk();
    ~ListWalk();
    ListWalk(const ListWalk&) = delete;
    ListWalk& operator=(const ListWalk&) = delete;
    static SchedTask* First();
    static SchedTask* Next(SchedTask* pTask);

private:
    unsigned phase_;  // the count it is in (SchedWaitForWalks)
};
// The pool lock of the list, for structural changes and walks that may block.
class ListLock {
public:
    ListLock();
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};
// Records removed while walks ran and what else waits for the walks to end.
void ReclaimRetired();
RTS_RESULT CreatePools();
void DeletePools();
// The record whose thread is that task and whose task exists, or null.
SchedTask* FindTaskByOsTask(RTS_HANDLE hOSTask);
// True when the task belongs to the application (or pApp is null) and exists.
bool Listed(SchedTask* pTask, ApplicationRecord* pApp);
// True when the handle is a record of the scheduling list (IEC code hands handles in).
bool OnList(SchedTask* pTask);
RTS_RESULT CreateOsTask(SchedTask* pTask);
RTS_RESULT DeleteOsTask(SchedTask* pTask, RTS_I32 iTimeoutMs);
void RemoveAllTasks();
// A task of the calling thread, or null.
SchedTask* CurrentTask();

namespace testing {
// Called by a task's thread right after its wait for the activation has returned, before it
// looks at its exit request. Null (the default): none.
typedef void (*PFWaitReturnedHook)(SchedTask* pTask);
void SetWaitReturnedHook(PFWaitReturnedHook pfHook);
// The time after which a removal stops waiting for the walks; 0: the minute of the runtime.
void SetWalkWaitGiveUpMs(RTS_UI32 ulMs);
}  // namespace testing

// --- tick and activation (CmpScheduleTick.cpp) ---------------------------------------------------
RTS_RESULT Tick();
// The tick's work after the timeslice step: supervision, gaps, activation, load.
void TickWork(RTS_UI64* ptNow);
RTS_RESULT TickTime(RTS_UI64* ptNow);
RTS_UI32 ActivateTasks(RTS_UI64* ptNow, bool bFromTick);
bool IsTaskDue(SchedTask* pTask, RTS_UI64* ptNow, bool bFromTick);
void WakeTask(SchedTask* pTask, RTS_UI64* ptNow);
void CheckTaskGap(RTS_UI64* ptNow, bool bFromTick);
RTS_RESULT CreateTickSource();
void DeleteTickSource();
RTS_RESULT CreateGapTask();
void DeleteGapTask();
void FreeGapTable();
void EventMgrOpeningHandler(EventParameter* pEventParam);
void AppEventHandler(EventParameter* pEventParam);
// The tick timer's callback (the SchedET's message in external timeslicing).
void TickTimerCallback(RTS_UINTPTR param);

// --- the component (CmpSchedule.cpp) -------------------------------------------------------------
RTS_RESULT InitTasks();
RTS_RESULT ExitTasks();
// SysTaskExit for one of the scheduler's own tasks. False, logged, when its thread could not be
// stopped: it may still use the queues, tables, records and pools, which then stay (OwnTaskKept)
// until the component's next start.
bool ExitOwnTask(RTS_HANDLE hTask, RTS_UI32 timeoutMs);
bool OwnTaskKept();

// --- the real-time frame of the process (CmpScheduleLinux.cpp) -----------------------------------
// Locks the process's memory once, when the process may; logs once when it may not.
void LockMemoryOnce();
// Touches the calling thread's stack, so that its pages exist before the first cycle.
void PrefaultStack();

// --- supervision (CmpScheduleSupervision.cpp) ----------------------------------------------------
RTS_RESULT CreateExceptionTask();
void DeleteExceptionTask();
void DeleteExceptionQueue();
// Hands a message to "SchedException"; a full queue drops it.
RTS_RESULT SendException(const ExceptionMsg& msg);
// SchedStart / SchedStop in "WatchdogTimer" mode.
void StartWatchdogTimer();
void StopWatchdogTimer();
void DeleteSupervisorTimers();
void RestartLoadWatchdogTimer();
// The online-change allowance: the application manager's online-change event.
void OnlineChangeHandler(EventParameter* pEventParam);
void CloseOnlineChangeEvents();

// --- processor load (CmpScheduleLoad.cpp) --------------------------------------------------------
RTS_RESULT CreateCoreRecords();
void DeleteCoreRecords();
RTS_RESULT CreateLoadTasks();
void DeleteLoadTasks();
// One measuring step; ptNow null: without a time. ERR_NOT_INITIALIZED while measurement is off.
RTS_RESULT MeasureLoad(RTS_UI64* ptNow, bool bAllCores);
RTS_I32 CheckLoadWatchdog();
// SchedStart: measurement on and the latch cleared when a maximum is set.
void ArmLoadWatchdog();

// --- timeslicing (CmpScheduleTimeslice.cpp) -------------------------------------------------------
// Slice lengths from the settings (CH_INIT2).
void ComputeSliceLengths();
// Whether a task takes part in timeslicing.
bool TakesPartInTimeslicing(SchedTask* pTask);
RTS_RESULT TimesliceBegin(RTS_UI64* ptNow);
RTS_RESULT TimesliceEnd(RTS_UI64* ptNow);
RTS_RESULT CreateEtTask();
void DeleteEtTask();
void DeleteEtQueue();
RTS_RESULT CreateTickEtTask();
void DeleteTickEtTask();
RTS_RESULT CreateTimesliceTestTask();
void DeleteTimesliceTestTask();
// Sends a message to "SchedET" (bWait: while the queue is full).
RTS_RESULT SendEt(RTS_UI32 ulMessage, bool bWait);
// Merges a newly received message into the list of at most two that "SchedET" runs: of each
// kind (ticks, slice switches) only the newest survives, in the order of arrival. The number of
// items in the list.
RTS_UI32 MergeEtMessage(RTS_UI32* pItems, RTS_UI32 count, RTS_UI32 ulMessage);
// Switches internal timeslicing on at run time (the load watchdog).
void StartInternalTimeslicing();

// --- suspension (CmpScheduleSuspend.cpp) ----------------------------------------------------------
// Resumes a thread held by the scheduler (bit 5), clearing the mirror in the description.
void ResumeHeld(SchedTask* pTask);

}  // namespace sched
