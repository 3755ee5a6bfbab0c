// What the parts of CmpIecTask share: the component state and settings, the task list, the
// atomic bit helpers for the task's flags and its description's state, the events, the log
// helper, and the steps that the parts call of each other.
#pragma once

#include "CmpAppBPItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpScheduleItf.h"

#include <atomic>
#include <cstdarg>

namespace iectask {

// --- settings (read at CH_INIT2) -------------------------------------------------------------
struct Settings {
    RTS_I32 waitForStopTimeoutMs = IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS;
    RTS_I32 waitForStopTimeoutMs2 = IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS_2;
    RTS_I32 skipTasksWithoutOutputs = IECTASK_DEFAULT_SKIP_TASKS_WITHOUT_OUTPUTS;
    char visuTask[IECTASK_VISU_TASK_NAME_SIZE] = "";
    RTS_I32 simpleCycle = IECTASK_DEFAULT_SIMPLE_CYCLE;
    RTS_I32 watchdogDuringIoUpdate = IECTASK_DEFAULT_WATCHDOG_DURING_IO_UPDATE;
};

// --- functions of other components bound by name (each may be absent) ----------------------------
typedef RTS_UI32 (*PFIoMgrHasTaskIOs)(RTS_UI32 ulTaskId, RTS_UI16 usType, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFIoMgrExceptionHandler)(const char* pszApplication, RTS_UI32 ulException);
typedef AsyncJobHandle (*PFAsyncAdd)(PFASYNCJOB pfJob, void* pParam, void* pInstance, RTS_UI32* pState,
                                     RTS_UI32 iecJob, RTS_UI32 type, RTS_UI32 timeoutMs, void* pTypeInfo,
                                     RTS_RESULT* pResult);
struct Imports {
    PFAPPBPDELETEALL appBPDeleteAll = nullptr;
    PFAPPBPGETNEXTCALLSTACKENTRY2 appBPGetNextCallstackEntry2 = nullptr;
    PFIoMgrHasTaskIOs ioMgrHasTaskIOs = nullptr;
    PFIoMgrExceptionHandler ioMgrExceptionHandler = nullptr;
    PFAsyncAdd asyncAdd = nullptr;
};
// Written at the import step; read-only afterwards.
Imports& Imp();

// --- events ------------------------------------------------------------------------------------
inline constexpr RTS_UI32 kOwnEventCount = 8;  // 0x10001 .. 0x10008
inline constexpr RTS_UI32 kAppEventCount = 5;

// --- component state ---------------------------------------------------------------------------
struct State {
    std::atomic<RTS_HANDLE> hTaskPool{RTS_INVALID_HANDLE};
    alignas(8) RTS_UI8 taskPoolMemory[MEMPOOL_STATIC_SIZE(IECTASK_POOL_RECORDS, sizeof(IecTask))];
    std::atomic<RTS_I32> taskCount{0};
    // Requests of exclusive sections now running: of all applications, of single ones.
    std::atomic<RTS_UI32> allRequested{0};
    std::atomic<RTS_UI32> appRequested{0};
    RTS_HANDLE hSuspendLock = RTS_INVALID_HANDLE;  // orders suspending and resuming for sections
    Settings settings;
    std::atomic<RTS_HANDLE> ownEvents[kOwnEventCount];
    std::atomic<RTS_HANDLE> appEvents[kAppEventCount];
    LogComponentFilter logFilter{};
};
State& S();
void ResetState();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// Posts one of the component's events with {pTask}; nothing while it does not exist.
void PostTaskEvent(RTS_UI32 ulEventId, IecTask* pTask);

// --- handles -----------------------------------------------------------------------------------
inline IecTask* InvalidTask() { return static_cast<IecTask*>(RTS_INVALID_HANDLE); }
inline bool IsTaskHandle(const IecTask* p) { return p != nullptr && p != InvalidTask(); }
inline SchedTask* InvalidSchedTask() { return static_cast<SchedTask*>(RTS_INVALID_HANDLE); }
inline bool IsSchedHandle(const SchedTask* p) { return p != nullptr && p != InvalidSchedTask(); }

// --- atomic words ------------------------------------------------------------------------------
inline RTS_UI32 LoadWord(const RTS_UI32& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
inline void StoreWord(RTS_UI32& word, RTS_UI32 value) { __atomic_store_n(&word, value, __ATOMIC_SEQ_CST); }
inline bool HasOpState(ApplicationRecord* pApp, RTS_UI32 bits) {
    return (__atomic_load_n(&pApp->OperatingState, __ATOMIC_SEQ_CST) & bits) != 0;
}
inline AppState StateOf(ApplicationRecord* pApp) { return __atomic_load_n(&pApp->State, __ATOMIC_SEQ_CST); }

// --- the task list (CmpIecTaskObjects.cpp) -----------------------------------------------------
// The task pool's lock, held for a walk of the list (recursive).
class ListLock {
public:
    ListLock();
    ~ListLock();
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};
IecTask* FirstTask();  // the caller holds ListLock
IecTask* NextTask(IecTask* pTask);
bool IsCreated(const IecTask* pTask);  // on the list with desc.State 0x1; the caller holds ListLock
// The handle itself when it names a task of the list, else the invalid handle (takes ListLock).
IecTask* Listed(IecTask* hTask);
// Calls fn(IecTask*) for every task of pApp (every task for null) in list order, under ListLock.
template <typename Fn>
void ForEachTask(ApplicationRecord* pApp, Fn&& fn) {
    ListLock lock;
    for (IecTask* p = FirstTask(); p != nullptr; p = NextTask(p)) {
        if (pApp == nullptr || p->pApp == pApp) fn(p);
    }
}
RTS_RESULT CreateTaskPool();
void DeleteTaskPool();

// --- the cycle (CmpIecTaskCycle.cpp) ----------------------------------------------------------
// One pass of the cycle; bInitOutputs runs the last code pass after a stop.
RTS_RESULT RunCycle(IecTask* pTask, bool bInitOutputs);
// The exception handler that gives back the calls from outside the task cycles that a thread
// holds when an exception stops it inside them (registered from CH_INIT3 to CH_EXIT3).
RTS_RESULT GiveBackHeldCalls(RTS_UI32 ulOSTaskHandle, RTS_UI32 ulCode, SysCpuContext context);
// The debug handler halts the calling thread: when the thread stands in a counted call from
// outside the cycles into pApp, that call's count is given back until Unpark (true when it was).
// A halt in a task's own cycle, which is never counted, changes no count.
bool ParkHeldCall(ApplicationRecord* pApp);
void UnparkHeldCall(ApplicationRecord* pApp);

// --- slot callbacks (CmpIecTaskSlots.cpp) --------------------------------------------------------
RTS_RESULT RunSlotCallbacks(IecTask* pTask, RTS_I32 iSlotFrom, RTS_I32 iSlotTo, bool bIecParams);
// Drops every entry of a task that is being deleted, and its pool.
void DeleteSlotPool(IecTask* pTask);
// The entries of a task, for a reload: at most `capacity` copies; the number copied.
RTS_UI32 CopySlotCallbacks(IecTask* pTask, IecSlotCallback* pCopies, RTS_UI32 capacity);
RTS_UI32 CountSlotCallbacks(IecTask* pTask);
void AppEventHandler(EventParameter* pEventParam);

// --- exclusive sections (CmpIecTaskSection.cpp) ----------------------------------------------
// Creates the application's section when it has none.
RTS_RESULT CreateSection(ApplicationRecord* pApp);
// The application is deleted: its section goes, or, while tasks of it are listed or being
// deleted (their threads may still wait for it or hold it), goes with the last of them.
void DeleteSection(ApplicationRecord* pApp);
// After a deletion of a task of pApp ended, under ListLock: frees the section of a deleted
// application once no task of it is left.
void SectionTaskGone(ApplicationRecord* pApp);
// Whether tasks of pApp are listed or being deleted; the caller holds ListLock
// (CmpIecTaskObjects.cpp).
bool TasksOfAppRemain(ApplicationRecord* pApp);
// The levels of the sections that the calling thread holds: of the application's own, all
// levels counted (those of the all-applications section as well), and of the all-applications
// section.
struct SectionHolds {
    RTS_UI32 app;
    RTS_UI32 all;
    RTS_UI32 single;  // levels the thread entered of single applications' sections, any of them
};
SectionHolds SectionLevels(ApplicationRecord* pApp);
// Leaves the levels of the sections that the calling thread took above `levels`, each as its own
// leave would: for code that an exception ended inside the section.
void LeaveSectionLevelsAbove(ApplicationRecord* pApp, SectionHolds levels);
// Around a cycle's code on its thread: notes the levels held before it, and ends the note. The
// levels the code took in an earlier cycle and still holds count as the code's.
void NoteCycleSection(ApplicationRecord* pApp);
void EndCycleSection();
// On the thread of a cycle whose code an exception ended or holds: leaves the levels the code
// took, in this cycle or an earlier one (nothing outside a cycle's code).
void LeaveCycleSectionLevels();
// The gate at every cycle start and every call from outside a cycle: waits while the
// application's section is held by another thread.
void PassGate(ApplicationRecord* pApp);
// True when another thread holds the application's section right now.
bool HeldByOther(ApplicationRecord* pApp);
RTS_RESULT CreateSuspendLock();
void DeleteSuspendLock();

// --- raised on the calling code -------------------------------------------------------------
void RaiseConfigError();

// --- stop, reset, single cycle (CmpIecTaskStop.cpp) ---------------------------------------------
// The end of a single cycle, run by each task at the end of its cycle while the application
// is in single-cycle mode: ERR_OK when it ended the single cycle, ERR_PENDING otherwise.
RTS_RESULT SingleCycleDone(IecTask* pTask);
// The end of a single cycle once no task has one to run: the watchdogs it held off are judged
// again and it is over; `stop` stops the application as after the single cycle's last cycle.
void EndSingleCycle(ApplicationRecord* pApp, bool stop);

namespace testing {
// Called by a stop's wait after each look over the application's tasks, with the wait's flags
// and the number of tasks it found still inside a cycle. Null (the default): none.
typedef void (*PFStopPassHook)(ApplicationRecord* pApp, RTS_UI32 ulFlags, RTS_UI32 ulRunning);
void SetStopPassHook(PFStopPassHook pfHook);
// Called by an attempt at the section that ran out, right before it suspends the other tasks.
typedef void (*PFSectionSuspendHook)(ApplicationRecord* pApp);
void SetSectionSuspendHook(PFSectionSuspendHook pfHook);
}  // namespace testing

// --- exceptions (CmpIecTaskException.cpp) -------------------------------------------------------
// The task's code ended in an exception that its cycle's try frame took (a fault of the code,
// or one raised for the task): the cycle is over, and the task's exception handler learns of it
// on this thread.
void CycleEndedByException(IecTask* pTask, RTS_UI32 ulCode, const SysCpuContext& context);
// Logs where in the application an exception happened ("*SOURCEPOSITION*").
void LogSourcePosition(ApplicationRecord* pApp, const IecTaskContext& context, RTS_RESULT errorId);

}  // namespace iectask
