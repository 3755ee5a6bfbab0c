// What the parts of CmpSchedule share: the component state and settings, the scheduling list
// and its walks without the lock, the atomic bit helpers, the events, the log helper, and the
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
    RTS_UI32 loadMaximum = 0;  // percent, at most 100
};

// --- events ------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kEventCount = 7;  // 0x10001 .. 0x10007
inline constexpr RTS_UI32 kFirstOnDemandEvent = SCHEDEVT_TICK;

// One entry of the application gap table.
struct GapEntry {
    ApplicationRecord* pApp;
    RTS_UI32 busyCount;
};

// --- component state ---------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hTaskPool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 taskPoolMemory[MEMPOOL_STATIC_SIZE(SCHED_POOL_RECORDS, sizeof(SchedTask))];
    std::atomic<RTS_HANDLE> hExternalPool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 externalPoolMemory[MEMPOOL_STATIC_SIZE(SCHED_EXTERNAL_EVENTS, sizeof(SchedExternalEvent))];
    std::atomic<RTS_I32> numTasks{0};
    Settings settings;
    std::atomic<RTS_UI32> intervalUs{SCHED_DEFAULT_INTERVAL_US};
    std::atomic<RTS_UI32> supervisor{SCHED_SUPERVISOR_ID_SCHEDULE_TICK};
    std::atomic<RTS_UI32> timeslicingMode{0};  // 0 none: every task is scheduled at all times
    std::atomic<RTS_UI32> initDone{0};
    std::atomic<RTS_UI32> started{0};
    RTS_UI64 virtualTickUs = 0;  // "Tick" mode: advanced by the tick only
    RTS_HANDLE hTickTimer = RTS_INVALID_HANDLE;
    std::atomic<RTS_HANDLE> hTickTask{RTS_INVALID_HANDLE};
    // The smallest watchdog time of the started tasks (ns), for a supervision of its own.
    std::atomic<RTS_UI64> watchdogTimerNs{0};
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
    LogComponentFilter logFilter{};
};
State& S();
void ResetState();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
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

// --- the scheduling list (CmpScheduleTasks.cpp) --------------------------------------------------
// A walk of the list without its lock: records removed meanwhile stay readable until it ends.
class ListWalk {
public:
    ListWalk();
    ~ListWalk();
    ListWalk(const ListWalk&) = delete;
    ListWalk& operator=(const ListWalk&) = delete;
    static SchedTask* First();
    static SchedTask* Next(SchedTask* pTask);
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
RTS_RESULT CreateOsTask(SchedTask* pTask);
RTS_RESULT DeleteOsTask(SchedTask* pTask, RTS_I32 iTimeoutMs);
void RemoveAllTasks();

// --- tick and activation (CmpScheduleTick.cpp) ---------------------------------------------------
RTS_RESULT Tick();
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

// --- the component (CmpSchedule.cpp) -------------------------------------------------------------
RTS_RESULT InitTasks();
RTS_RESULT ExitTasks();

// --- the real-time frame of the process (CmpScheduleRealtime.cpp) --------------------------------
// Locks the process's memory once, when the process may; logs once when it may not.
void LockMemoryOnce();
// Touches the calling thread's stack, so that its pages exist before the first cycle.
void PrefaultStack();

// --- parts that other issues add (CmpSchedulePending.cpp until they exist) ----------------------
// Supervision of every task on the tick: the first non-zero finding.
RTS_RESULT CheckTasks(RTS_UI64* ptNow);
// Timeslice begin and end (Schedule operations 4 and 5).
RTS_RESULT TimesliceBegin();
RTS_RESULT TimesliceEnd();
// One step of the processor-load measurement and its watchdog; pNow null: without a time.
void MeasureLoad(RTS_UI64* ptNow);
// The auxiliary tasks that supervise and measure: started before the tick, ended after it.
RTS_RESULT CreateSupervisionTasks();
void DeleteSupervisionTasks();
// After SchedStart and SchedStop: the supervision of their own that some modes run.
void StartSupervision();
void StopSupervision();
// The exception handlers of the task threads and of the tick.
RTS_RESULT TaskExceptionHandler(RTS_HANDLE hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                RTS_UINTPTR ulSP);
RTS_RESULT TimerExceptionHandler(RTS_HANDLE hTimer, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                 RTS_UINTPTR ulSP);

}  // namespace sched
