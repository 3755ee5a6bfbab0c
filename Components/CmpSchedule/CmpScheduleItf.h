// The scheduler: one SchedTask record and one thread per IEC task, the schedule tick that wakes
// the due tasks, the supervision of their watchdogs and cycles with the exception task that
// raises what it finds on the tasks, the processor load and its watchdog, timeslicing between
// the IEC tasks and the rest of the system, the suspension of tasks at safe places, and the
// scheduler's settings, events, logger and IEC functions.
//
// Every IEC task runs on a SysTask thread of its own, created suspended at runtime priority
// IEC priority + 32 and resumed by SchedStart. The tick is a periodic SysTimer (the task
// "Schedule" when no timer can be had) every [CmpSchedule] SchedulerInterval microseconds; on
// each tick the due tasks are marked activated and their events set, which ends their threads'
// waits. The handle of a scheduler task is the address of its SchedTask; RTS_INVALID_HANDLE is
// invalid.
#pragma once

#include "CmpAppBPItf.h"
#include "CmpIecTaskItf.h"
#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

inline constexpr RTS_UI32 CMPID_CmpSchedule = 0x19;
inline constexpr RTS_UI32 CMP_VERSION_CmpSchedule = 0x03050F00;
inline constexpr const char* CMPSCHEDULE_NAME = "CmpSchedule";

// --- settings of [CmpSchedule] --------------------------------------------------------------
inline constexpr const char* CMPSCHEDULE_SETTINGS_SECTION = "CmpSchedule";
inline constexpr const char* SCHED_KEY_INTERVAL = "SchedulerInterval";  // us; 0 becomes the default
inline constexpr RTS_I32 SCHED_DEFAULT_INTERVAL_US = 1000;
inline constexpr const char* SCHED_KEY_PRIORITY = "SchedulerPriority";
inline constexpr RTS_I32 SCHED_DEFAULT_PRIORITY = 0;
inline constexpr const char* SCHED_KEY_FREEWHEELING_CYCLETIME = "Task.Freewheeling.Cycletime";  // us; < 1 computed
inline constexpr RTS_I32 SCHED_DEFAULT_FREEWHEELING_CYCLETIME = -1;
inline constexpr const char* SCHED_KEY_DONT_USE_US_TIMING = "DontUseMicrosecondTiming";
inline constexpr const char* SCHED_KEY_SCHEDULING_MODE = "Scheduling.Mode";
inline constexpr const char* SCHED_KEY_TASK_SUPERVISOR = "Scheduling.TaskSupervisor";
inline constexpr const char* SCHED_KEY_LOAD_MAXIMUM = "ProcessorLoad.Maximum";  // percent; 0 none
inline constexpr const char* SCHED_KEY_LOAD_MAXIMUM_LEGACY = "MaxProcessorLoad";  // moved to the key above
inline constexpr const char* SCHED_KEY_LOAD_INTERVAL = "ProcessorLoad.Interval";  // ms of a measuring window
inline constexpr RTS_I32 SCHED_DEFAULT_LOAD_INTERVAL_MS = 1000;
inline constexpr const char* SCHED_KEY_LOAD_ENABLE = "ProcessorLoad.Enable";
inline constexpr RTS_I32 SCHED_DEFAULT_LOAD_ENABLE = 1;
inline constexpr const char* SCHED_KEY_TIMESLICING_MODE = "Timeslicing.Mode";
inline constexpr const char* SCHED_KEY_PLC_SLICE_PERCENT = "Timeslicing.PlcSlicePercent";
inline constexpr const char* SCHED_KEY_PLC_SLICE_US = "Timeslicing.PlcSliceUs";
inline constexpr const char* SCHED_KEY_START_ON_LOAD = "Timeslicing.StartOnProcessorLoad";
inline constexpr const char* SCHED_KEY_DISABLE_OMITTED_CYCLE = "DisableOmittedCycleWatchdog";
inline constexpr const char* SCHED_KEY_ONLINE_CHANGE_US = "OmittedCycleWatchdog.OnlineChangeUs";
inline constexpr const char* SCHED_KEY_ENABLE_LOGGER = "EnableLogger";
// Texts of the two string settings, compared exactly; other texts select the first of each.
inline constexpr const char* SCHED_MODE_MICROSECOND = "MicroSecond";
inline constexpr const char* SCHED_MODE_TICK = "Tick";
inline constexpr const char* SCHED_MODE_OSSCHEDULER = "OSScheduler";
inline constexpr const char* SCHED_SUPERVISOR_SCHEDULE_TICK = "ScheduleTick";
inline constexpr const char* SCHED_SUPERVISOR_WATCHDOG_TIMER = "WatchdogTimer";
inline constexpr const char* SCHED_SUPERVISOR_SCHEDULE_TICK_TASK = "ScheduleTickTask";
inline constexpr const char* SCHED_TIMESLICING_NONE = "None";
inline constexpr const char* SCHED_TIMESLICING_INTERNAL = "Internal";
inline constexpr const char* SCHED_TIMESLICING_EXTERNAL = "External";
inline constexpr const char* SCHED_TIMESLICING_SIMULATED_EXTERNAL = "SimulatedExternal";
inline constexpr RTS_I32 SCHED_SETTING_TEXT_SIZE = 50;

// Scheduling modes and task supervisors as numbers.
inline constexpr RTS_UI32 SCHED_MODE_ID_MICROSECOND = 0;
inline constexpr RTS_UI32 SCHED_MODE_ID_TICK = 1;
inline constexpr RTS_UI32 SCHED_MODE_ID_OSSCHEDULER = 2;
inline constexpr RTS_UI32 SCHED_SUPERVISOR_ID_SCHEDULE_TICK = 0;
inline constexpr RTS_UI32 SCHED_SUPERVISOR_ID_WATCHDOG_TIMER = 1;
inline constexpr RTS_UI32 SCHED_SUPERVISOR_ID_SCHEDULE_TICK_TASK = 2;
inline constexpr RTS_UI32 SCHED_TIMESLICING_ID_NONE = 0;
inline constexpr RTS_UI32 SCHED_TIMESLICING_ID_INTERNAL = 1;
inline constexpr RTS_UI32 SCHED_TIMESLICING_ID_EXTERNAL = 2;  // "External" and "SimulatedExternal"

// --- records ---------------------------------------------------------------------------------

// The scheduler's record of one IEC task.
struct SchedTask {
    IecTask* pIecTask;
    RTS_UI64 tLastActivate;  // us of the last activation (or of the one deferred); 0 before the first
    RTS_HANDLE hOSTask;      // the task's thread (SysTaskHandle); RTS_INVALID_HANDLE when none
    RTS_HANDLE hEvent;       // what the thread waits on (SysEventHandle); RTS_INVALID_HANDLE when it paces itself
    // --- owned by the component: a record removed while walks run waits here for its release
    SchedTask* pNextRetired;
    // Nonzero while the thread is outside the task's code (starting, waiting for its activation,
    // ending): it ends by itself on its exit request there and is never ended by force.
    RTS_UI32 outsideCode;
    // Counted up at each creation: what names the record for later (a queued finding) names this
    // task, not one that got the record after its removal.
    RTS_UI32 ulSerial;
};
inline constexpr RTS_UI32 SCHED_POOL_RECORDS = 5;

// A registered external event. The name is the scheduler's own copy.
inline constexpr RTS_SIZE SCHED_EXTERNAL_EVENT_NAME_SIZE = 80;
struct SchedExternalEvent {
    char szName[SCHED_EXTERNAL_EVENT_NAME_SIZE];
    SchedTask* pSchedTask;  // the task bound to it, or null
};
inline constexpr RTS_UI32 SCHED_EXTERNAL_EVENTS = 10;

// The argument of Schedule.
typedef RTS_UI32 ScheduleOp;
inline constexpr ScheduleOp SCHED_OP_WAIT = 0;
inline constexpr ScheduleOp SCHED_OP_TICK = 1;
inline constexpr ScheduleOp SCHED_OP_WAIT2 = 2;
inline constexpr ScheduleOp SCHED_OP_SLEEP = 3;
inline constexpr ScheduleOp SCHED_OP_TIMESLICE_BEGIN = 4;
inline constexpr ScheduleOp SCHED_OP_TIMESLICE_END = 5;

// Runtime priority of an IEC task's thread: its IEC priority plus this.
inline constexpr RTS_UI32 SCHED_IEC_PRIORITY_OFFSET = 32;
// The scheduler's own tasks (runtime priorities).
inline constexpr const char* SCHED_TICK_TASK_NAME = "Schedule";  // ticks when no timer can be had
inline constexpr RTS_UI32 SCHED_TICK_TASK_PRIORITY = 5;
inline constexpr const char* SCHED_TASK_GAP_TASK_NAME = "TaskGapTask";
inline constexpr RTS_UI32 SCHED_TASK_GAP_TASK_PRIORITY = 15;
inline constexpr const char* SCHED_EXCEPTION_TASK_NAME = "SchedException";
inline constexpr RTS_UI32 SCHED_EXCEPTION_TASK_PRIORITY = 10;
inline constexpr const char* SCHED_LOAD_TASK_NAME = "SchedProcessorLoad%ld";  // with the core number
inline constexpr RTS_UI32 SCHED_LOAD_TASK_PRIORITY = 64;
inline constexpr const char* SCHED_ET_TASK_NAME = "SchedET";  // external timeslicing: every tick's work
inline constexpr const char* SCHED_TICK_ET_TASK_NAME = "SchedTickET";
inline constexpr RTS_UI32 SCHED_ET_TASK_PRIORITY = 5;
inline constexpr const char* SCHED_TIMESLICE_TEST_TASK_NAME = "TimesliceTestET";
inline constexpr RTS_UI32 SCHED_TIMESLICE_TEST_TASK_PRIORITY = 6;
inline constexpr const char* SCHED_TASK_GROUP = "System";
// The logger of the scheduler's timing ([CmpSchedule] EnableLogger).
inline constexpr const char* SCHED_LOGGER_NAME = "ScheduleLog";
// Bounds of the default time-out of a task's removal (ms).
inline constexpr RTS_UI32 SCHED_REMOVE_TIMEOUT_MIN_MS = 500;
inline constexpr RTS_UI32 SCHED_REMOVE_TIMEOUT_MAX_MS = 10000;
// Features SchedHasFeature confirms.
inline constexpr RTS_UI32 SCHED_FEATURES = 0x1 | 0x2 | 0x4;

// Results beyond the general ones.
inline constexpr RTS_RESULT SCHED_HALTED = 56;          // the task is held already, or was held where it stood
inline constexpr RTS_RESULT SCHED_DEBUG_ENTERED = 35;   // SchedDebugEnter: scheduling of the task is off

// --- events (provider CMPID_CmpSchedule) -----------------------------------------------------
inline constexpr RTS_UI32 SCHEDEVT_TASK_ADDED = 0x10001;
inline constexpr RTS_UI32 SCHEDEVT_TASK_REMOVED = 0x10002;
inline constexpr RTS_UI32 SCHEDEVT_EXTERNAL_TASK_ADDED = 0x10003;
inline constexpr RTS_UI32 SCHEDEVT_EXTERNAL_TASK_REMOVED = 0x10004;
inline constexpr RTS_UI32 SCHEDEVT_TICK = 0x10005;
inline constexpr RTS_UI32 SCHEDEVT_TASK_GAP = 0x10006;
inline constexpr RTS_UI32 SCHEDEVT_APP_TASK_GAP = 0x10007;

// 0x10001-0x10004: parameter id 1, version 1.
inline constexpr RTS_UI16 SCHEDEVT_PARAMID_Task = 1;
inline constexpr RTS_UI16 SCHEDEVT_VERSION_Task = 1;
struct SchedEventParamTask {
    IecTask* pIecTask;
    RTS_HANDLE hEvent;
};
// 0x10005 and 0x10006: parameter id 2, version 2.
inline constexpr RTS_UI16 SCHEDEVT_PARAMID_Tick = 2;
inline constexpr RTS_UI16 SCHEDEVT_VERSION_Tick = 2;
struct SchedEventParamTick {
    RTS_UI64* ptNow;
    RTS_UI32 SchedulerIntervalUs;
};
// 0x10007: parameter id 3, version 1.
inline constexpr RTS_UI16 SCHEDEVT_PARAMID_AppGap = 3;
inline constexpr RTS_UI16 SCHEDEVT_VERSION_AppGap = 1;
struct SchedEventParamAppGap {
    RTS_UI64* ptNow;
    RTS_UI32 SchedulerIntervalUs;
    ApplicationRecord* pApp;
};

// ===============================================================================================
// Tasks and their threads

SchedTask* SchedAddTask(IecTask* pIecTask, RTS_RESULT* pResult);
RTS_RESULT SchedRemoveTask(SchedTask* hSchedTask);
// iTimeoutMs -2: MaxCycleTime / 1000 ms, at least 500 and at most 10000.
RTS_RESULT SchedRemoveTask2(SchedTask* hSchedTask, RTS_I32 iTimeoutMs);
RTS_I32 SchedGetNumOfTasks(ApplicationRecord* pApp, RTS_RESULT* pResult);
SchedTask* SchedGetTaskHandleByIndex(ApplicationRecord* pApp, RTS_I32 iIndex, RTS_RESULT* pResult);
IecTask* SchedGetTaskDescByIndex(ApplicationRecord* pApp, RTS_I32 iIndex, RTS_RESULT* pResult);
IecTask* SchedGetTaskDescByHandle(SchedTask* hSchedTask, RTS_RESULT* pResult);
SchedTask* SchedGetTaskHandleByName(const char* pszName, RTS_RESULT* pResult);
RTS_HANDLE SchedGetTaskEventByHandle(SchedTask* hSchedTask, RTS_RESULT* pResult);
RTS_HANDLE SchedGetTaskHandleBackend(SchedTask* hSchedTask, RTS_UI32* pCmpId, RTS_RESULT* pResult);
SchedTask* SchedGetCurrentTask(IecTask** ppIecTask, RTS_RESULT* pResult);
RTS_RESULT SchedGetTaskInterval(SchedTask* hSchedTask, RTS_UI32* pulIntervalUs);
RTS_RESULT SchedSetTaskInterval(SchedTask* hSchedTask, RTS_UI32 ulIntervalUs);
RTS_RESULT SchedSetTaskIntervalByTaskHandle(RTS_HANDLE hOSTask, RTS_UI32 ulIntervalUs);

// External events: a task of kind "external event" created after the registration of its
// event name is woken by SchedPostExternalEvent.
SchedExternalEvent* SchedRegisterExternalEvent(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT SchedUnregisterExternalEvent(SchedExternalEvent* hEvent);
RTS_RESULT SchedPostExternalEvent(SchedExternalEvent* hEvent);

// The scheduler's central entry (ScheduleOp).
RTS_RESULT Schedule(SchedTask* hSchedTask, ScheduleOp op);

// The tick and the task threads walk the scheduling list without its lock. A record that is
// removed from under them (a SchedTask, or a record that one points to, such as its IecTask)
// is given to pfRelease only once no walk that may still stand on it runs: at once when none
// runs, else at one of the next additions or removals of tasks, or at the end. Both arguments
// null: only gives back what waits; ERR_PENDING while walks keep some of it waiting.
RTS_RESULT SchedReleaseAfterWalks(void* pRecord, void (*pfRelease)(void* pRecord));
// Returns once every walk of the scheduling list that other threads began before the call has
// ended. Walks begun while it waits for the first of its two counts may hold it too; walks begun
// after that do not, so steady walks cannot keep it waiting. What a removed task's walks could still read (its
// description in the application's memory) may be given back after it. Never call it while
// holding something a walk may wait for. ERR_TIMEOUT (and a log line) when a walk ran on for a
// minute: the caller goes on rather than wait for good.
RTS_RESULT SchedWaitForWalks(void);

// ===============================================================================================
// Tick and activation

// Resumes the threads of the application's tasks (every application for null).
RTS_RESULT SchedStart(ApplicationRecord* pApp);
RTS_RESULT SchedStop(ApplicationRecord* pApp, SchedTask* hExceptTask);

// ===============================================================================================
// Supervision and the exception task

// A task's watchdog expired: the exception is raised on the task (SchedQueueException, 0x10).
RTS_RESULT SchedWatchdogExceptionHandler(SchedTask* hSchedTask);
// One pass over all tasks: omitted cycles, watchdogs, suspensions requested long ago. ptNow null
// reads the clock. ERR_OK when nothing was found, else the first finding.
RTS_RESULT SchedCheckTasks(RTS_UI64* ptNow);
// Marks the task as in exception (once) and hands the exception to "SchedException".
RTS_RESULT SchedQueueException(SchedTask* hSchedTask, RTS_UI32 ulExceptionCode);
// Suspends the task when a suspension was requested at its next I/O slot (IecTaskFlags 0x80):
// from the supervision at once, otherwise only on the task's own thread.
RTS_RESULT SchedSuspendIfRequested(SchedTask* hSchedTask, RTS_UI32 bFromSupervisor);
// The exception handlers the scheduler gives to the IEC tasks' threads and to its own tasks and
// timers (SysTask's and SysTimer's handler signature).
RTS_RESULT SchedTaskExceptionHandler(RTS_HANDLE hOSTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                     RTS_UINTPTR ulSP);
RTS_RESULT SchedTimerExceptionHandler(RTS_HANDLE hHandle, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                      RTS_UINTPTR ulSP);

// ===============================================================================================
// Processor load

// The mean load of the measured cores in percent (0 and ERR_NOT_INITIALIZED while measurement
// is off).
RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult);
// iCore -1: SchedGetProcessorLoad. ERR_PARAMETER for a core that is not measured.
RTS_UI32 SchedGetProcessorLoadOnCore(RTS_I32 iCore, RTS_RESULT* pResult);

// ===============================================================================================
// Timeslicing

// External timeslicing: the PLC slice begins / ends (sent to "SchedET"). ERR_FAILED in the other
// modes.
RTS_RESULT SchedTimeslicePlcBegin(void);
RTS_RESULT SchedTimeslicePlcEnd(void);

// ===============================================================================================
// Suspension, debugging and reset

// Holds the task's thread (unconditionally). ERR_OK also when it is held already.
RTS_RESULT SchedTaskSuspend(SchedTask* hSchedTask);
// bCheckPosition: a task that stands outside the application's code is resumed again and 1 is
// returned, or, with bMarkPending, it is asked to suspend at its next I/O slot (ERR_PENDING).
RTS_RESULT SchedTaskSuspendEx(SchedTask* hSchedTask, RTS_UI32 bCheckPosition, RTS_UI32 bMarkPending);
RTS_RESULT SchedTaskResume(SchedTask* hSchedTask);
// Where may the task be held: ERR_OK now, ERR_PENDING later (at the end of its I/O slot or at a
// suspend point), SCHED_HALTED when it is held already (or was held here and stays so),
// ERR_PARAMETER for an invalid handle.
RTS_RESULT SchedPrepareSuspendPoint(SchedTask* hSchedTask);
// True (1) when the task stands outside the application's code (or inside an I/O slot).
RTS_UI32 SchedIsOutsideAppCode(SchedTask* hSchedTask);
// The check and handler functions of the scheduler's suspend points (breakpoints of type 8).
RTS_RESULT SchedSuspendPointCheck(AppBPHitContext* pHit);
RTS_RESULT SchedSuspendPointHandler(AppBPHitContext* pHit);
// A task halted at a breakpoint: scheduling off (SCHED_DEBUG_ENTERED), and on again.
RTS_RESULT SchedDebugEnter(SchedTask* hSchedTask);
RTS_RESULT SchedDebugLeave(SchedTask* hSchedTask);
// The register context of the task's thread (held, or the one kept after an exception).
RTS_RESULT SchedGetContext(SchedTask* hSchedTask, SysCpuContext* pContext);
// Before a reset: ends the threads of the application's tasks in exception or halted in the
// debugger. 1 when one of them could be neither ended nor destroyed.
RTS_UI32 SchedPrepareReset(ApplicationRecord* pApp);
// After a reset: threads again for the tasks that lost theirs (unless bNoRecreate), scheduling
// of the tasks on again (external-event tasks excepted).
RTS_RESULT SchedResetDone(ApplicationRecord* pApp, RTS_UI32 bNoRecreate);

// ===============================================================================================
// Helpers

// 0 when any of the bits 0x1, 0x2, 0x4 is asked, else ERR_NOT_SUPPORTED.
RTS_RESULT SchedHasFeature(RTS_UI32 ulFeatures);
RTS_UI32 SchedGetScheduleIntervalUs(RTS_RESULT* pResult);
// Replaces the interval for everything computed from it later; a running tick keeps its rhythm.
RTS_RESULT SchedSetScheduleIntervalUs(RTS_UI32 ulIntervalUs);
// Sleeps *pUs microseconds; only whole milliseconds can be slept on this platform.
RTS_RESULT SchedWaitSleep(RTS_UI64* pUs);
// Reads the clock in a loop until *pUs microseconds have passed.
RTS_RESULT SchedWaitBusy(RTS_UI64* pUs);

// ===============================================================================================
// IEC functions (host ABI, the result in the last field)

struct schedwaitsleep_struct {
    RTS_UI64* pUs;
    RTS_RESULT SchedWaitSleep;
};
struct schedwaitbusy_struct {
    RTS_UI64* pUs;
    RTS_RESULT SchedWaitBusy;
};
struct schedunregisterexternalevent_struct {
    SchedExternalEvent* hEvent;
    RTS_RESULT SchedUnregisterExternalEvent;
};
struct schedtasksuspend_struct {
    SchedTask* hSchedTask;
    RTS_RESULT SchedTaskSuspend;
};
struct schedtaskresume_struct {
    SchedTask* hSchedTask;
    RTS_RESULT SchedTaskResume;
};
struct schedsettaskinterval_struct {
    SchedTask* hSchedTask;
    RTS_UI32 ulIntervalUs;
    RTS_RESULT SchedSetTaskInterval;
};
struct schedregisterexternalevent_struct {
    char* pszName;
    RTS_RESULT* pResult;
    SchedExternalEvent* SchedRegisterExternalEvent;
};
struct schedpostexternalevent_struct {
    SchedExternalEvent* hEvent;
    RTS_RESULT SchedPostExternalEvent;
};
struct schedgettaskinterval_struct {
    SchedTask* hSchedTask;
    RTS_UI32* pulIntervalUs;
    RTS_RESULT SchedGetTaskInterval;
};
struct schedgettaskhandlebyname_struct {
    char* pszName;
    RTS_RESULT* pResult;
    SchedTask* SchedGetTaskHandleByName;
};
struct schedgettaskhandlebyindex_struct {
    ApplicationRecord* pApp;
    RTS_I32 iIndex;
    RTS_RESULT* pResult;
    SchedTask* SchedGetTaskHandleByIndex;
};
struct schedgettaskeventbyhandle_struct {
    SchedTask* hSchedTask;
    RTS_RESULT* pResult;
    RTS_HANDLE SchedGetTaskEventByHandle;
};
struct schedgetprocessorload_struct {
    RTS_RESULT* pResult;
    RTS_UI32 SchedGetProcessorLoad;
};
struct schedgetnumoftasks_struct {
    ApplicationRecord* pApp;
    RTS_RESULT* pResult;
    RTS_I32 SchedGetNumOfTasks;
};
struct schedgetcurrenttask_struct {
    RTS_RESULT* pResult;
    SchedTask* SchedGetCurrentTask;
};
inline constexpr RTS_UI32 SCHED_IEC_VERSION = 0x03050900;

extern "C" {
void schedwaitsleep(schedwaitsleep_struct* p);
void schedwaitbusy(schedwaitbusy_struct* p);
void schedunregisterexternalevent(schedunregisterexternalevent_struct* p);
void schedtasksuspend(schedtasksuspend_struct* p);
void schedtaskresume(schedtaskresume_struct* p);
void schedsettaskinterval(schedsettaskinterval_struct* p);
void schedregisterexternalevent(schedregisterexternalevent_struct* p);
void schedpostexternalevent(schedpostexternalevent_struct* p);
void schedgettaskinterval(schedgettaskinterval_struct* p);
void schedgettaskhandlebyname(schedgettaskhandlebyname_struct* p);
void schedgettaskhandlebyindex(schedgettaskhandlebyindex_struct* p);
void schedgettaskeventbyhandle(schedgettaskeventbyhandle_struct* p);
void schedgetprocessorload(schedgetprocessorload_struct* p);
void schedgetnumoftasks(schedgetnumoftasks_struct* p);
void schedgetcurrenttask(schedgetcurrenttask_struct* p);
}

extern "C" RTS_RESULT CmpSchedule__Entry(ComponentEntryRecord* pRecord);
