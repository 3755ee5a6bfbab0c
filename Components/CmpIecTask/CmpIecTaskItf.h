// The IEC task layer: one IecTask record per task that an application's code hands over with
// __sys__setup__tasks, the cycle that runs the task's code and writes its statistics into the
// application's IecTaskDesc, the task's watchdog and scheduling switches, the slot callbacks
// that the code calls back at fixed points of its cycle, the exclusive section of an
// application, the task side of stopping, resetting and single-cycling an application, the
// exceptions of tasks, the debugger's halts and the register context of a task.
//
// Records follow the host ABI (pointer-sized fields where a pointer stands). The handle of a
// task is the address of its IecTask; RTS_INVALID_HANDLE (-1) is the invalid handle. The
// scheduler (CmpSchedule) gives every task its thread and wakes it; this layer runs the cycle
// on that thread.
#pragma once

#include "CmpAppItf.h"
#include "CmpMemPoolItf.h"
#include "CmpStd.h"
#include "IecAbi.h"

struct SchedTask;

inline constexpr RTS_UI32 CMPID_CmpIecTask = 0x11;
inline constexpr RTS_UI32 CMP_VERSION_CmpIecTask = 0x03050F00;
inline constexpr const char* CMPIECTASK_NAME = "CmpIecTask";

// --- settings of [CmpIecTask] ---------------------------------------------------------------
inline constexpr const char* CMPIECTASK_SETTINGS_SECTION = "CmpIecTask";
inline constexpr const char* IECTASK_KEY_WAIT_FOR_STOP_TIMEOUT_MS = "WaitForStopTimeoutMs";
inline constexpr RTS_I32 IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS = 10000;
inline constexpr const char* IECTASK_KEY_WAIT_FOR_STOP_TIMEOUT_MS_2 = "WaitForStop.TimeoutMs_2";
inline constexpr RTS_I32 IECTASK_DEFAULT_WAIT_FOR_STOP_TIMEOUT_MS_2 = 25000;
inline constexpr const char* IECTASK_KEY_SKIP_TASKS_WITHOUT_OUTPUTS = "WaitForStop.SkipTasksWithoutOutputs";
inline constexpr RTS_I32 IECTASK_DEFAULT_SKIP_TASKS_WITHOUT_OUTPUTS = 1;
inline constexpr const char* IECTASK_KEY_VISU_TASK = "VisuTask";
inline constexpr RTS_SIZE IECTASK_VISU_TASK_NAME_SIZE = 64;  // 63 characters and the terminator
inline constexpr const char* IECTASK_KEY_SIMPLE_CYCLE = "Simple_Cycle";
inline constexpr RTS_I32 IECTASK_DEFAULT_SIMPLE_CYCLE = 0;
inline constexpr const char* IECTASK_KEY_WATCHDOG_DURING_IO_UPDATE = "EnableWatchdogDuringIOUpdate";
inline constexpr RTS_I32 IECTASK_DEFAULT_WATCHDOG_DURING_IO_UPDATE = 1;

// --- records ---------------------------------------------------------------------------------

// A task's register context, in the order of SysCpuContext: program counter, frame pointer,
// stack pointer. Valid when the first and the third word are non-zero.
struct IecTaskContext {
    RTS_UINTPTR IP;
    RTS_UINTPTR BP;
    RTS_UINTPTR SP;
};

struct IecTask;

// A native slot callback: called with the task inside its cycle; the result is ignored.
typedef RTS_RESULT (*IecSlotCallbackFn)(IecTask* pTask);

// One entry of a task's slot-callback list.
struct IecSlotCallback {
    // Native: an IecSlotCallbackFn. IEC: the address of the cell holding the function's entry.
    RTS_VOID_FCTPTR pfCallback;
    RTS_I32 Slot;
    RTS_UI32 Active;  // 1 active, 0 deactivated (kept in the list)
    RTS_UI32 IsIec;   // 1 IEC function, 0 native function
    // --- owned by the component: an entry removed while walks run waits here for its release
    IecSlotCallback* pNextRetired;
};

// Entries of a task's slot list that fit into the task record; more come from the heap.
inline constexpr RTS_UI32 IECTASK_SLOT_POOL_ENTRIES = 10;
inline constexpr RTS_SIZE IECTASK_SLOT_POOL_SIZE =
    MEMPOOL_STATIC_SIZE(IECTASK_SLOT_POOL_ENTRIES, sizeof(IecSlotCallback));

// The runtime's record of one IEC task. Fields up to hTaskLock are read by other components;
// the fields behind it belong to this component.
struct IecTask {
    RTS_UI32 Id;             // (application id << 16) + index
    RTS_UI32 RestartTiming;  // non-zero: the running cycle is neither timed nor watched
    RTS_HANDLE hSlotPool;    // the slot-callback pool; RTS_INVALID_HANDLE until the first registration
    IecTask* hSelf;          // the task's own handle; RTS_INVALID_HANDLE until its creator sets it
    SchedTask* hSchedTask;   // the scheduler's record; RTS_INVALID_HANDLE until added
    ApplicationRecord* pApp;
    IecTaskDesc* pDesc;
    IecTaskContext Context;  // saved at an exception or breakpoint
    RTS_UI64 tCycleStart;    // us at the start of the current or last cycle; 0: none yet
    RTS_UI64 TotalCycleUs;   // sum of the measured cycle times
    RTS_UI32 StackSize;      // of the task's thread; 0: the default
    alignas(8) RTS_UI8 SlotStorage[IECTASK_SLOT_POOL_SIZE];
    RTS_UI32 LastOverrunCycle;   // CycleCount of the last cycle counted as an overrun
    RTS_UI32 Flags;              // IECTASK_FLAG_*; changed atomically
    RTS_I32 OverrunCount;        // consecutive overruns
    RTS_I32 WatchdogDisableCount;  // nesting of IecTaskDisableWatchdog2; changed atomically
    // Odd while the scheduler holds the thread only for the moment it looks where the thread
    // stands (it resumes it afterwards unless it decides to keep it held); changed atomically.
    RTS_UI32 LookCount;
    RTS_HANDLE hTaskLock;
    // --- owned by the component
    RTS_I32 SlotWalks;                // walks of the slot list running now
    IecSlotCallback* pRetiredSlots;   // entries removed while walks ran
    RTS_UI32 CycleEntering;           // 1 while the task passes the exclusive-section gate
};
static_assert(offsetof(IecTask, tCycleStart) % 8 == 0 && offsetof(IecTask, SlotStorage) % 8 == 0);
static_assert(offsetof(IecTask, Flags) % 4 == 0);

// IecTask::Flags
inline constexpr RTS_UI32 IECTASK_FLAG_VISU = 0x1;                    // named like [CmpIecTask] VisuTask
inline constexpr RTS_UI32 IECTASK_FLAG_SCHEDULING_DISABLED = 0x2;     // the cycle does not run the code
inline constexpr RTS_UI32 IECTASK_FLAG_STOP_HANDLED = 0x4;
inline constexpr RTS_UI32 IECTASK_FLAG_EXCEPTION = 0x10;              // out of scheduling and watchdog
inline constexpr RTS_UI32 IECTASK_FLAG_HELD = 0x20;                   // thread held suspended by the scheduler
inline constexpr RTS_UI32 IECTASK_FLAG_IN_CYCLE_AT_RESET = 0x40;
inline constexpr RTS_UI32 IECTASK_FLAG_SUSPEND_REQUESTED = 0x80;      // at the end of the next I/O slot
inline constexpr RTS_UI32 IECTASK_FLAG_IN_IO_SLOT = 0x100;
inline constexpr RTS_UI32 IECTASK_FLAG_TIMING_RESTARTED = 0x200;
inline constexpr RTS_UI32 IECTASK_FLAG_SECTION_SUSPENDED = 0x1000;    // suspended for an exclusive section
inline constexpr RTS_UI32 IECTASK_FLAG_IN_DEBUG_HANDLER = 0x2000;
inline constexpr RTS_UI32 IECTASK_FLAG_DELETING = 0x4000;             // a deletion of the task has begun
inline constexpr RTS_UI32 IECTASK_FLAG_SECTION_HELD = 0x8000;         // the section's suspension held its thread
// Bit numbers of the flags above, for SysCpuTestAndSetBit.
inline constexpr RTS_UI32 IECTASK_BIT_SCHEDULING_DISABLED = 1;
inline constexpr RTS_UI32 IECTASK_BIT_EXCEPTION = 4;
inline constexpr RTS_UI32 IECTASK_BIT_HELD = 5;
inline constexpr RTS_UI32 IECTASK_BIT_SUSPEND_REQUESTED = 7;

// The task's Flags and its description's State are changed by the task's thread, the tick, the
// supervision and the services at once: each change is one atomic operation, so none is lost.
// The changing functions return the value before the change.
inline RTS_UI32 IecTaskLoadFlags(const IecTask* p) { return __atomic_load_n(&p->Flags, __ATOMIC_SEQ_CST); }
inline bool IecTaskHasFlag(const IecTask* p, RTS_UI32 bits) { return (IecTaskLoadFlags(p) & bits) != 0; }
inline RTS_UI32 IecTaskSetFlags(IecTask* p, RTS_UI32 bits) {
    return __atomic_fetch_or(&p->Flags, bits, __ATOMIC_SEQ_CST);
}
inline RTS_UI32 IecTaskClearFlags(IecTask* p, RTS_UI32 bits) {
    return __atomic_fetch_and(&p->Flags, ~bits, __ATOMIC_SEQ_CST);
}
inline RTS_UI16 IecDescLoadState(const IecTaskDesc* d) { return __atomic_load_n(&d->State, __ATOMIC_SEQ_CST); }
inline bool IecDescHasState(const IecTaskDesc* d, RTS_UI16 bits) { return (IecDescLoadState(d) & bits) != 0; }
inline RTS_UI16 IecDescSetState(IecTaskDesc* d, RTS_UI16 bits) {
    return __atomic_fetch_or(&d->State, bits, __ATOMIC_SEQ_CST);
}
inline RTS_UI16 IecDescClearState(IecTaskDesc* d, RTS_UI16 bits) {
    return __atomic_fetch_and(&d->State, static_cast<RTS_UI16>(~bits), __ATOMIC_SEQ_CST);
}

// The task list: a pool of records in the component's memory, extended on the heap one
// record at a time.
inline constexpr RTS_UI32 IECTASK_POOL_RECORDS = 5;
// Limits of a task description.
inline constexpr RTS_I16 IECTASK_MAX_PRIORITY = 255;
// The first limit of a jitter distribution that the runtime lays out (50, 100, 150 ... us).
inline constexpr RTS_UI16 IECTASK_JITTER_STEP_US = 50;

// Results of IecTaskCycle beyond the general ones.
inline constexpr RTS_RESULT IECTASK_CYCLE_RAN = ERR_OK;
inline constexpr RTS_RESULT IECTASK_CYCLE_NOT_LOADED = ERR_FAILED;
inline constexpr RTS_RESULT IECTASK_CYCLE_MUST_NOT_RUN = ERR_PENDING;

// The runtime's own slot callbacks around the I/O update of every task.
inline constexpr RTS_I32 IECTASK_SLOT_BEGIN_INPUTS = IEC_SLOT_BEGIN_INPUTS;
inline constexpr RTS_I32 IECTASK_SLOT_END_INPUTS = IEC_SLOT_END_INPUTS;
inline constexpr RTS_I32 IECTASK_SLOT_BEGIN_OUTPUTS = IEC_SLOT_BEGIN_OUTPUTS;
inline constexpr RTS_I32 IECTASK_SLOT_END_OUTPUTS = IEC_SLOT_END_OUTPUTS;

// Time-out of deletions that selects the scheduler's default.
inline constexpr RTS_I32 IECTASK_TIMEOUT_DEFAULT = -2;
// Time-out of IecTaskTryEnterExclusiveSection2 that selects IecTaskGetWaitForStopTimeout.
inline constexpr RTS_UI32 IECTASK_SECTION_TIMEOUT_DEFAULT = 0xFFFFFFFEu;

// --- events (provider CMPID_CmpIecTask, parameter id 1, version 1, record IecTaskEventParam) ---
inline constexpr RTS_UI32 IECTASKEVT_AFTER_READ_INPUTS = 0x10001;
inline constexpr RTS_UI32 IECTASKEVT_BEFORE_WRITE_OUTPUTS = 0x10002;
inline constexpr RTS_UI32 IECTASKEVT_BEFORE_READ_INPUTS = 0x10003;
inline constexpr RTS_UI32 IECTASKEVT_AFTER_WRITE_OUTPUTS = 0x10004;
inline constexpr RTS_UI32 IECTASKEVT_RELOAD = 0x10005;  // a copy of the deleted record
inline constexpr RTS_UI32 IECTASKEVT_TASK_CREATED = 0x10006;
inline constexpr RTS_UI32 IECTASKEVT_TASK_DELETED = 0x10007;
inline constexpr RTS_UI32 IECTASKEVT_DEBUG_LOOP = 0x10008;
inline constexpr RTS_UI16 IECTASKEVT_PARAMID = 1;
inline constexpr RTS_UI16 IECTASKEVT_VERSION = 1;
struct IecTaskEventParam {
    IecTask* pTask;
};

// --- IEC entries called by the application's code (host ABI, see IecAbi.h) ----------------------
inline constexpr RTS_SIZE IECTASK_IEC_NAME_SIZE = 50;

// __sys__rts__cycle: the older entry that names the task.
struct sysrtscycle_struct {
    RTS_I32 SlotFrom;
    RTS_I32 SlotTo;
    char szTaskName[IECTASK_IEC_NAME_SIZE];
    char szAppName[IECTASK_IEC_NAME_SIZE];
};
static_assert(offsetof(sysrtscycle_struct, szTaskName) == 8 && offsetof(sysrtscycle_struct, szAppName) == 58);

// __sys__register__slot__pou and __sys__unregister__slot__pou.
struct sysregisterslotpou_struct {
    char szTaskName[IECTASK_IEC_NAME_SIZE];
    char szAppName[IECTASK_IEC_NAME_SIZE];
    RTS_UI32 Slot;
    IEC_FUNCTION_CELL* pfCallback;  // the cell holding the IEC function's entry
    RTS_RESULT Result;
};
static_assert(offsetof(sysregisterslotpou_struct, Slot) == 100 &&
              offsetof(sysregisterslotpou_struct, pfCallback) % sizeof(void*) == 0);

extern "C" {
void __sys__setup__tasks(IecTaskList* pList);
void __sys__rts__cycle__2(sysrtscycle2_struct* p);
void __sys__rts__cycle(sysrtscycle_struct* p);
void __sys__register__slot__pou(sysregisterslotpou_struct* p);
void __sys__unregister__slot__pou(sysregisterslotpou_struct* p);
}

// ===============================================================================================
// Task records

IecTask* IecTaskCreate(ApplicationRecord* pApp, IecTaskDesc* pDesc, RTS_RESULT* pResult);
RTS_RESULT IecTaskDelete(IecTask* hTask);
RTS_RESULT IecTaskDelete2(IecTask* hTask, RTS_I32 iTimeout);
RTS_RESULT IecFreeTasks(ApplicationRecord* pApp);
// pApp null: the tasks of every application.
RTS_RESULT IecFreeTasks2(ApplicationRecord* pApp, RTS_I32 iTimeout);
// Creates the task again from its description; its slot callbacks are kept.
IecTask* IecTaskReload(IecTask* hTask, RTS_I32 iTimeout, RTS_RESULT* pResult);
RTS_UI32 IecTaskCalculateId(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult);

IecTask* IecTaskGetByIndex(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult);
IecTask* IecTaskGetHandleByIndex(ApplicationRecord* pApp, RTS_UI32 ulIndex, RTS_RESULT* pResult);
IecTask* IecTaskGetById(ApplicationRecord* pApp, RTS_UI32 ulId, RTS_RESULT* pResult);
RTS_I32 IecTaskGetNumOfTasks(ApplicationRecord* pApp, RTS_RESULT* pResult);
// A task these hand out is no longer guarded once they return: its deletion may go on at once and
// its description be given back. A caller that reads the tasks (their descriptions, their flags)
// walks with IecTaskFind instead.
IecTask* IecTaskGetFirst2(ApplicationRecord* pApp, RTS_RESULT* pResult);
IecTask* IecTaskGetNext2(ApplicationRecord* pApp, IecTask* hTask, RTS_RESULT* pResult);
// The first created task of pApp, in list order, for which pfMatch answers nonzero; the invalid
// handle and ERR_NO_OBJECT when none does. pfMatch sees each task under the task list's lock,
// which a deletion takes before it gives the record and the description back: it reads the task
// and its description, sets its flags, or (un)registers a slot callback of the task (the task's
// own lock is taken inside the list lock, as the per-application registrations do), and calls
// nothing else that waits or takes other locks. The task it answers is guarded no longer: what
// must reach the task itself is done by pfMatch.
typedef RTS_BOOL (*PFIecTaskMatch)(IecTask* pTask, void* pContext);
IecTask* IecTaskFind(ApplicationRecord* pApp, PFIecTaskMatch pfMatch, void* pContext, RTS_RESULT* pResult);
// Called by IecTaskGetFirst2, IecTaskGetNext2 and IecTaskFind with the task they hand out, once
// the list lock is released; a test deletes the task there. Null: no hook (the default).
typedef void (*PFIecTaskHandedOutHook)(IecTask* pTask);
void IecTaskSetHandedOutHookForTest(PFIecTaskHandedOutHook pfHook);
IecTask* IecTaskGetFirst(const char* pszAppName, RTS_RESULT* pResult);
IecTask* IecTaskGetNext(const char* pszAppName, IecTask* hTask, RTS_RESULT* pResult);
IecTask* IecTaskGetHandle(const char* pszAppName, const char* pszTaskName, RTS_RESULT* pResult);
IecTask* IecTaskGetDesc(IecTask* hTask);
IecTask* IecTaskGetCurrent(RTS_RESULT* pResult);

// ===============================================================================================
// The cycle and its statistics

RTS_RESULT IecTaskCycle(IecTask* hTask);
// On a task's thread whose cycles have ended for good, before it ends: leaves the exclusive
// sections its code took and still holds (a section may be left in a later cycle than the one
// that took it). A thread that ends holding one leaves it held for every later user.
RTS_RESULT IecTaskThreadEnds(void);
RTS_RESULT IecTaskUpdateJitterTime(IecTask* hTask, RTS_UI64* pNow);
RTS_RESULT IecTaskUpdateCycleTime(IecTask* hTask, RTS_UI64* pNow);
RTS_RESULT IecTaskResetStatistics(IecTask* hTask);
// hTask -1: a call from outside any task cycle (counted in the application, gated by its
// exclusive section); pApp null: the application whose areas hold the function. Such a call into
// an application that is being deleted, whose code is withdrawn, or into memory an application
// gave back, is not made: ERR_OPERATION_DENIED, logged (AppEnterOutsideCall). The count ends
// also when an exception of the code goes on to a try frame of the caller (with its code and
// place, as before) or stops the thread inside the call.
RTS_RESULT IecTaskCallIecFuncWithParams(IecTask* hTask, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc,
                                        void* pParam, RTS_UI32 ulParamSize);
// The same for a caller whose try frame must lie inside the call: runs pfRun(pContext), which
// calls the IEC function pfIecFunc itself, as one call from outside the task cycles into the
// application of pfIecFunc (pApp when named). ERR_OK when it ran, ERR_OPERATION_DENIED (logged)
// when the call was refused and pfRun was not called.
typedef void (*PFIecTaskRunCall)(void* pContext);
RTS_RESULT IecTaskRunOutsideCall(ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, PFIecTaskRunCall pfRun,
                                 void* pContext);
// Called by a call from outside the task cycles once its application is counted, before the
// code runs; a test stops the call there. Null: no hook (the default).
typedef void (*PFIecTaskOutsideCallHook)(ApplicationRecord* pApp);
void IecTaskSetOutsideCallHookForTest(PFIecTaskOutsideCallHook pfHook);

// ===============================================================================================
// Watchdog and scheduling switches

RTS_RESULT IecTaskEnableWatchdog(IecTask* hTask);
RTS_RESULT IecTaskDisableWatchdog(IecTask* hTask);
RTS_RESULT IecTaskEnableWatchdog2(IecTask* hTask);
RTS_RESULT IecTaskDisableWatchdog2(IecTask* hTask);
// 1 when the watchdog triggered; pNow null reads the clock.
RTS_RESULT IecTaskCheckWatchdog(IecTask* hTask, RTS_UI64* pNow);
RTS_RESULT IecTaskEnableScheduling(IecTask* hTask);
RTS_RESULT IecTaskDisableScheduling(IecTask* hTask);
RTS_RESULT IecTaskEnableSchedulingAll(ApplicationRecord* pApp);
// hExcept -1: every task of the application.
RTS_RESULT IecTaskDisableSchedulingAll(ApplicationRecord* pApp, IecTask* hExcept);

// ===============================================================================================
// Slot callbacks

RTS_RESULT IecTaskRegisterSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIec);
RTS_RESULT IecTaskUnregisterSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIec);
RTS_RESULT IecTaskDeactivateSlotCallback(IecTask* hTask, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback, RTS_UI32 bIec);
RTS_RESULT IecTaskRegisterSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                        RTS_UI32 bIec);
RTS_RESULT IecTaskUnregisterSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                          RTS_UI32 bIec);
RTS_RESULT IecTaskDeactivateSlotCallbacks(ApplicationRecord* pApp, RTS_I32 iSlot, RTS_VOID_FCTPTR pfCallback,
                                          RTS_UI32 bIec);

// ===============================================================================================
// Exclusive sections of applications
//
// ApplicationRecord::hExclusiveSection is this component's record of the section (its lock
// and its holder); only the functions below use it.

RTS_RESULT IecTaskEnterExclusiveSection(void);
RTS_RESULT IecTaskLeaveExclusiveSection(void);
RTS_RESULT IecTaskEnterExclusiveSection2(ApplicationRecord* pApp);
// 0 (also when the caller did not hold the section); 1 without a section.
RTS_RESULT IecTaskLeaveExclusiveSection2(ApplicationRecord* pApp);
// 0 entered, 1 not entered. ulTimeoutMs IECTASK_SECTION_TIMEOUT_DEFAULT: IecTaskGetWaitForStopTimeout.
RTS_RESULT IecTaskTryEnterExclusiveSection2(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 bSuspendTasks);
// pApp null: every application. 1 when tasks are still active after the time-out, 0 when none
// is, 2 for the time-out -1.
RTS_RESULT IecTaskWaitTasksActive(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs);
// The longest a stop waits for the application's tasks: twice the largest of their maximum
// cycle time and interval, plus 200 ms for every task halted at a breakpoint.
RTS_UI32 IecTaskGetWaitForStopTimeout(ApplicationRecord* pApp, RTS_RESULT* pResult);

// ===============================================================================================
// Stopping, resetting and single-cycling the tasks of an application

// The Flags of IecTasksWaitForStop: the low 16 bits are the AppStopReason of the stop; this bit
// marks the second wait, after the outputs were initialised.
inline constexpr RTS_UI32 IECTASK_WAIT_SECOND = 0x10000;
// Time-out of IecTasksWaitForStop that selects the setting of the wait.
inline constexpr RTS_UI32 IECTASK_WAIT_TIMEOUT_SETTING = 0xFFFFFFFEu;

// Waits until the tasks of the application have left their cycles; a task that does not within
// the time-out is stopped through the scheduler (watchdog exception). The whole wait is bounded:
// ERR_TIMEOUT when tasks still run at its end (logged).
RTS_RESULT IecTasksWaitForStop(ApplicationRecord* pApp, RTS_UI32 ulTimeoutMs, RTS_UI32 ulFlags);
// One code pass of every task of the stopped application that initialises its outputs, on the
// calling thread: ERR_OK, or ERR_EXCEPTION when a task's code raised an exception.
RTS_RESULT IecTaskInitOutputs(ApplicationRecord* pApp);
// ERR_OK when the application may be reset now.
RTS_RESULT IecTasksResetAllowed(ApplicationRecord* pApp);
// Before a reset: 1 when the application's tasks could not be created; else the scheduler's answer.
RTS_RESULT IecTasksPrepareReset(ApplicationRecord* pApp, RTS_UI32 ulResetKind);
// After a reset: tasks with an exception are created again; scheduling on unless ulArg is set.
RTS_RESULT IecTasksResetDone(ApplicationRecord* pApp, RTS_UI32 ulArg);
// Runs every cyclic and freewheeling task of the application once, then stops the application.
RTS_RESULT IecTaskSingleCycle(ApplicationRecord* pApp);

// ===============================================================================================
// Exceptions, debugging and register context

// Bit 31 of an exception code: only a notice to the task layer (the task is being halted, an
// exception is on its way); it changes nothing.
inline constexpr RTS_UI32 IECTASK_EXCEPTION_NOTICE = 0x80000000u;

// The exception hit the task: it is marked, its application is stopped (the visualisation task's
// is not) and the place is logged. hTask -1 with the processor-load watchdog: every application.
// ERR_OK handled; ERR_FAILED for a handle that is no created task.
RTS_RESULT IecTaskExceptionHandler(IecTask* hTask, RTS_UI32 ulException, IecTaskContext Context);
RTS_RESULT IecTaskSetContext(IecTask* hTask, IecTaskContext* pContext);
// hTask -1: the task whose exception stopped its application (never a visualisation task).
// Another thread's task is read only while it is listed: ERR_PARAMETER for one that is not.
// ERR_OK when the context is valid.
RTS_RESULT IecTaskGetContext(IecTask* hTask, IecTaskContext* pContext);
// A task halted at a breakpoint and released again (called by the breakpoints' debug handler).
RTS_RESULT IecTaskDebugEnter(IecTask* hTask);
RTS_RESULT IecTaskDebugLeave(IecTask* hTask);
// The debug handler runs on the task's own thread from enter to leave.
RTS_RESULT IecTaskDebugHandlerEnter(IecTask* hTask);
RTS_RESULT IecTaskDebugHandlerLeave(IecTask* hTask);
// One round of the wait of a halted task.
RTS_RESULT IecTaskDebugLoop(IecTask* hTask);

// ===============================================================================================
// IEC functions (host ABI, results in the record)

struct iectaskresetstatistics_struct {
    IecTask* hTask;
    RTS_RESULT Result;
};
struct iectaskreload_struct {
    IecTask* hTask;
    RTS_I32 Timeout;
    RTS_RESULT* pResult;
    IecTask* hNewTask;
};
struct iectaskgetprofiling_struct {
    RTS_UI8 Profiling;
};
struct iectaskgetnext_struct {
    char* pszApplication;
    IecTask* hTask;
    RTS_RESULT* pResult;
    IecTask* hNext;
};
struct iectaskgetinfo2_struct {
    IecTask* hTask;
    RTS_RESULT* pResult;
    IecTaskDesc* pTaskDesc;
};
struct iectaskgetfirst_struct {
    char* pszApplication;
    RTS_RESULT* pResult;
    IecTask* hFirst;
};
struct iectaskgetdesc_struct {
    IecTask* hTask;
    IecTask* hTaskRecord;
};
struct iectaskgetcurrent_struct {
    RTS_RESULT* pResult;
    IecTask* hTask;
};
// iectaskenablewatchdog(2), iectaskdisablewatchdog(2), iectaskenablescheduling,
// iectaskdisablescheduling.
struct iectaskswitch_struct {
    IecTask* hTask;
    RTS_RESULT Result;
};
struct iectaskdelete2_struct {
    IecTask* hTask;
    RTS_I32 Timeout;
    RTS_RESULT Result;
};
struct iectaskcreate_struct {
    ApplicationRecord* pApp;
    IecTaskDesc* pTaskDesc;
    RTS_RESULT* pResult;
    IecTask* hTask;
};
struct iectaskcreate2_struct {
    ApplicationRecord* pApp;
    IecTaskDesc* pTaskDesc;
    void* pReserved;  // not read
    RTS_RESULT* pResult;
    IecTask* hTask;
};
// What iectaskgetinfo writes: times in whole milliseconds, rounded up.
struct IecTaskInfo {
    RTS_UI32 CycleCount;
    RTS_UI32 LastCycleTime;
    RTS_UI32 MinCycleTime;
    RTS_UI32 MaxCycleTime;
    RTS_UI32 AverageCycleTime;
    RTS_UI16 NotActivated;  // 1 while no activation is pending
    RTS_UI16 AppRunning;    // 1 running, 2 not
};
static_assert(sizeof(IecTaskInfo) == 24 && offsetof(IecTaskInfo, NotActivated) == 20);
struct iectaskgetinfo_struct {
    char* pszTaskName;
    IecTaskInfo* pInfo;
    RTS_RESULT Result;
};
// What iectaskgetconfig writes.
inline constexpr RTS_SIZE IECTASK_CONFIG_NAME_SIZE = 80;
struct IecTaskConfig {
    RTS_UI8 Id;        // the low byte of the task id
    RTS_UI8 Priority;  // the low byte
    RTS_UI8 reserved0[2];
    RTS_UI32 Interval;  // ms
    RTS_UI16 reserved1;
    RTS_UI8 reserved2[2];
    RTS_UI32 reserved3;
    RTS_UI32 reserved4;
    RTS_UI16 reserved5;
    RTS_UI8 reserved6[2];
    RTS_UI32 NameLength;  // of the whole name
    char Name[IECTASK_CONFIG_NAME_SIZE];  // cut to 79 characters
};
static_assert(offsetof(IecTaskConfig, Interval) == 4 && offsetof(IecTaskConfig, reserved3) == 12 &&
              offsetof(IecTaskConfig, reserved5) == 20 && offsetof(IecTaskConfig, NameLength) == 24 &&
              offsetof(IecTaskConfig, Name) == 28 && sizeof(IecTaskConfig) == 108);
struct iectaskgetconfig_struct {
    RTS_UI32 Id;
    IecTaskConfig* pConfig;
    RTS_RESULT Result;
};
inline constexpr RTS_UI32 IECTASK_IEC_VERSION = 0x03050E00;
// The worker that iectaskdelete2 hands its deletions to.
inline constexpr const char* IECTASK_DELETE_TASK_NAME = "DeleteIecTask";
inline constexpr RTS_UI32 IECTASK_DELETE_TASK_PRIORITY = 64;

extern "C" {
void iectaskresetstatistics(iectaskresetstatistics_struct* p);
void iectaskreload(iectaskreload_struct* p);
void iectaskgetprofiling(iectaskgetprofiling_struct* p);
void iectaskgetnext(iectaskgetnext_struct* p);
void iectaskgetinfo2(iectaskgetinfo2_struct* p);
void iectaskgetfirst(iectaskgetfirst_struct* p);
void iectaskgetdesc(iectaskgetdesc_struct* p);
void iectaskgetcurrent(iectaskgetcurrent_struct* p);
void iectaskenablewatchdog2(iectaskswitch_struct* p);
void iectaskenablewatchdog(iectaskswitch_struct* p);
void iectaskenablescheduling(iectaskswitch_struct* p);
void iectaskdisablewatchdog2(iectaskswitch_struct* p);
void iectaskdisablewatchdog(iectaskswitch_struct* p);
void iectaskdisablescheduling(iectaskswitch_struct* p);
void iectaskdelete2(iectaskdelete2_struct* p);
void iectaskcreate2(iectaskcreate2_struct* p);
void iectaskcreate(iectaskcreate_struct* p);
void iectaskgetinfo(iectaskgetinfo_struct* p);
void iectaskgetconfig(iectaskgetconfig_struct* p);
}

extern "C" RTS_RESULT CmpIecTask__Entry(ComponentEntryRecord* pRecord);
