// Tasks: every thread of the runtime with its record, name and life cycle; priorities and
// their mapping to the operating system; the waits of task bodies; thread-local values.
//
// A task body follows one pattern:
//     SysTaskEnter(p->hTask);
//     while (!p->exitRequest) { ... SysTaskWaitInterval(p->hTask); }
//     SysTaskLeave(p->hTask);
//     SysTaskEnd(p->hTask, 0);
// and its owner stops it with SysTaskExit, which terminates the thread when the body does not
// end in time.
#pragma once

#include "CMHashTableItf.h"
#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

struct SysExceptTryFrame;

inline constexpr RTS_UI32 CMPID_SysTask = 276;
inline constexpr RTS_UI32 CMP_VERSION_SysTask = RTS_CMP_VERSION;
// Version of the rows of the IEC table (systaskgettaskhandle has 0).
inline constexpr RTS_UI32 SYSTASK_IEC_VERSION = 0x03050A00;

// The address of the task's SysTaskInfo; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysTaskHandle;

// SysTaskInfo::flags
inline constexpr RTS_UI32 SYSTASK_FLAG_BODY_RUNNING = 0x2;  // between SysTaskEnter and SysTaskLeave
inline constexpr RTS_UI32 SYSTASK_FLAG_SUSPENDED = 0x4;
inline constexpr RTS_UI32 SYSTASK_FLAG_ENDED = 0x8;       // SysTaskEnd was called
inline constexpr RTS_UI32 SYSTASK_FLAG_EXCEPTION = 0x10;
// SysTaskInfo::flags2
inline constexpr RTS_UI32 SYSTASK_FLAG2_AUTORELEASE = 0x1;
inline constexpr RTS_UI32 SYSTASK_FLAG2_FOREIGN_THREAD = 0x2;

// Longest name kept inside the record (longer names get a heap copy).
inline constexpr RTS_SIZE SYSTASK_NAME_SIZE = 20;
inline constexpr RTS_UI32 SYSTASK_TLS_BUCKETS = 17;

// SysTaskExit's time-out that means twice the task's interval (200 ms without one).
inline constexpr RTS_UI32 SYSTASK_TIMEOUT_TWICE_INTERVAL = 0xFFFFFFFEu;
// How long SysTaskExit and SysTaskDestroy wait for a terminated thread to be gone.
inline constexpr RTS_UI32 SYSTASK_TERMINATE_WAIT_MS = 1000;

// What every body receives (the address of this record inside its SysTaskInfo).
struct SysTaskEntryParam {
    SysTaskHandle hTask;
    RTS_UI32 exitRequest;  // 0 while the task may run; the body polls it
    RTS_UI32 intervalUs;   // the interval given at creation
    void* pParam;          // the creator's parameter
};

typedef RTS_UI32 (*PFSYSTASKENTRY)(SysTaskEntryParam* pParam);
// Called for an exception of the task; SYSEXCEPT_HANDLED (36) keeps the task from being stopped.
typedef RTS_RESULT (*PFSYSTASKEXCEPTIONHANDLER)(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP,
                                                RTS_UINTPTR ulBP, RTS_UINTPTR ulSP);

// The operating-system half of a task (heap, owner "SysTask").
struct SysTaskOSThread {
    RTS_HANDLE hThread;  // the platform's thread handle; RTS_INVALID_HANDLE once closed
    RTS_UI32 ulThreadId;
};

// One per task, from the task pool. Handed to callers (IEC code included) by SysTaskGetInfo:
// the field order is part of the IEC interface.
struct SysTaskInfo {
    SysTaskOSThread* pOSThread;  // -1 in a record of a foreign thread, 0 once released
    RTS_UI32 flags;
    RTS_UI32 reserved1;
    SysTaskEntryParam entryParam;
    RTS_UI32 elapsedMs;   // from the previous wake-up to the current SysTaskWaitInterval call
    RTS_UI32 lastWakeMs;  // SysTimeGetMs at the previous wake-up (0 before the first)
    RTS_UI32 priority;    // runtime priority 0 (highest) .. 255
    RTS_UI32 osPriority;  // the device's priority last applied
    RTS_UI32 intervalUs;  // 0 = not cyclic; changed by SysTaskSetInterval
    RTS_UI32 stackSize;   // used at creation (0 = the system's default)
    PFSYSTASKENTRY entry;
    char name[SYSTASK_NAME_SIZE];
    PFSYSTASKEXCEPTIONHANDLER exceptionHandler;
    SysCpuContext exceptionContext;  // stored by the task's last exception
    RTS_UI32 reserved2;
    void* reserved3;
    RTS_UI32 flags2;
    SysExceptTryFrame* pTryFrame;  // head of the task's exception try frames
    char* pLongName;               // a name of 20 characters or more, else null
    RTS_UI32 reserved4;            // -1
    CMHashTable localStorage;      // thread-local values: 4-byte key -> pointer
    RTS_UI32 foreignThreadId;      // OS thread id of a foreign thread's record
    CMHashEntry* tlsBuckets[SYSTASK_TLS_BUCKETS];
};

// Events of SysTask (provider CMPID_SysTask, version 1).
inline constexpr RTS_UI32 EVT_SysTaskCreate = 0x10001;
inline constexpr RTS_UI32 EVT_SysTaskDelete = 0x10002;
inline constexpr RTS_UI32 EVT_SysTaskSetInterval = 0x10003;
inline constexpr RTS_UI32 EVT_SysTaskGetConfiguredPriority = 0x10004;
inline constexpr RTS_UI32 EVT_SysTaskLeave = 0x10005;
inline constexpr RTS_UI16 EVTVERSION_SysTask = 1;
inline constexpr RTS_UI16 EVTPARAMID_SysTask = 1;
inline constexpr RTS_UI16 EVTPARAMID_SysTaskInterval = 2;
inline constexpr RTS_UI16 EVTPARAMID_SysTaskPriority = 2;
struct EVTPARAM_SysTask {
    SysTaskHandle hTask;
};
struct SysTaskIntervalPair {
    SysTaskHandle hTask;
    RTS_UI32 intervalUs;
};
struct EVTPARAM_SysTaskInterval {
    SysTaskIntervalPair* pInterval;
};
// The priority question: a callback answers with result 0 and an osPriority other than priority.
struct EVTPARAM_SysTaskPriority {
    SysTaskHandle hTask;  // null when asked without a task
    RTS_UI32 priority;
    RTS_UI32 osPriority;  // in: the priority; out: the answer
    RTS_RESULT result;    // in: ERR_NOT_SUPPORTED; out: ERR_OK
};

// Settings [SysTask].
inline constexpr const char* SYSTASK_SETTINGS_SECTION = "SysTask";
inline constexpr const char* SYSTASK_KEY_STACKSIZE = "StackSize";
inline constexpr const char* SYSTASK_KEY_DISABLE_EXCEPTION_HANDLER = "Win32.DebuggingOnlyDisableExceptionHandler";
inline constexpr RTS_UI32 SYSTASK_STACKSIZE_MIN = 0x10000;
inline constexpr RTS_UI32 SYSTASK_STACKSIZE_MAX = 0x1000000;

// --- tasks ------------------------------------------------------------------------------
// The stackSize argument is not used: every task gets the configured "StackSize".
SysTaskHandle SysTaskCreate(const char* pszTaskName, PFSYSTASKENTRY pfEntry, void* pParam, RTS_UI32 ulPriority,
                            RTS_UI32 ulIntervalUs, RTS_UI32 ulStackSize, PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler,
                            RTS_RESULT* pResult);
// The group name is accepted and ignored.
SysTaskHandle SysTaskCreate2(const char* pszTaskName, const char* pszTaskGroup, PFSYSTASKENTRY pfEntry, void* pParam,
                             RTS_UI32 ulPriority, RTS_UI32 ulIntervalUs, RTS_UI32 ulStackSize,
                             PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult);
RTS_RESULT SysTaskResume(SysTaskHandle hTask);
RTS_RESULT SysTaskSuspend(SysTaskHandle hTask);
RTS_RESULT SysTaskSetExit(SysTaskHandle hTask);
// 0 stopped and released; ERR_TIMEOUT terminated after the time-out; ERR_FAILED when it could
// be neither stopped nor terminated (its record then stays: the thread may still use it).
RTS_RESULT SysTaskExit(SysTaskHandle hTask, RTS_UI32 ulTimeoutMs);
RTS_RESULT SysTaskJoin(SysTaskHandle hTask, RTS_UI32 ulTimeoutMs);
RTS_RESULT SysTaskEnd(SysTaskHandle hTask, RTS_UI32 ulExitCode);
RTS_RESULT SysTaskAutoReleaseOnExit(SysTaskHandle hTask);
RTS_RESULT SysTaskDestroy(SysTaskHandle hTask);
RTS_RESULT SysTaskGetInfo(SysTaskHandle hTask, SysTaskInfo** ppInfo);
const char* SysTaskGetName(SysTaskHandle hTask, RTS_RESULT* pResult);
RTS_UI32 SysTaskGetOSHandle(SysTaskHandle hTask);
SysTaskInfo* SysTaskGetByOSHandle(RTS_UI32 ulOSHandle);
SysTaskHandle SysTaskGetHandleByOSHandle(RTS_UI32 ulOSHandle, RTS_RESULT* pResult);
RTS_RESULT SysTaskGetCurrent(SysTaskHandle* phTask);
RTS_RESULT SysTaskGetCurrentOSHandle(RTS_UI32* pulOSHandle);
SysTaskHandle SysTaskGetFirst(RTS_RESULT* pResult);
SysTaskHandle SysTaskGetNext(SysTaskHandle hTask, RTS_RESULT* pResult);
RTS_RESULT SysTaskEnter(SysTaskHandle hTask);
RTS_RESULT SysTaskLeave(SysTaskHandle hTask);
// ERR_FAILED for the calling task itself unless an exception stored its context.
RTS_RESULT SysTaskGetContext(SysTaskHandle hTask, SysCpuContext* pContext);
// The handler SysTask registers with SysExcept: ulOSHandle is an OS thread id (or -1, the
// calling thread).
RTS_RESULT SysTaskGenerateException(RTS_UI32 ulOSHandle, RTS_UI32 ulCode, SysCpuContext context);
RTS_RESULT SysTaskSetInterval(SysTaskHandle hTask, RTS_UI32 ulIntervalUs);
RTS_RESULT SysTaskGetInterval(SysTaskHandle hTask, RTS_UI32* pulIntervalUs);
// Not supported on this platform: ERR_NOT_IMPLEMENTED.
RTS_RESULT SysTaskCheckStack(SysTaskHandle hTask, RTS_UI32* pulStackSize, RTS_UI32* pulStackUsed);

// --- thread-local values ------------------------------------------------------------------
RTS_RESULT SysTaskCreateThreadLocalStorageKey(RTS_UI32* pulKey);
RTS_RESULT SysTaskDeleteThreadLocalStorageKey(RTS_UI32* pulKey);
RTS_RESULT SysTaskSetThreadLocalStorage(RTS_UI32 ulKey, void* pValue);
void* SysTaskGetThreadLocalStorage(RTS_UI32 ulKey, RTS_RESULT* pResult);

// --- priorities and waiting ----------------------------------------------------------------
// The configured OS priority (event answer or settings) with *pResult 0; the priority itself
// with *pResult 1 when nothing is configured for it.
RTS_UI32 SysTaskGetConfiguredPriority2(SysTaskHandle hTask, RTS_UI32 ulPriority, RTS_RESULT* pResult);
RTS_UI32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_RESULT* pResult);
RTS_RESULT SysTaskSetPriority(SysTaskHandle hTask, RTS_UI32 ulPriority);
RTS_RESULT SysTaskGetPriority(SysTaskHandle hTask, RTS_UI32* pulPriority);
RTS_RESULT SysTaskGetOSPriority(SysTaskHandle hTask, RTS_UI32* pulOSPriority);
RTS_RESULT SysTaskWaitSleep(SysTaskHandle hTask, RTS_UI32 ulMilliseconds);
// Not supported on this platform: ERR_NOT_IMPLEMENTED without waiting.
RTS_RESULT SysTaskWaitSleepUs(SysTaskHandle hTask, RTS_UI64* pullMicroseconds);
// Waits for the task's next cycle on a 1 ms grid; ERR_FAILED when its exit request is set.
RTS_RESULT SysTaskWaitInterval(SysTaskHandle hTask);

// --- IEC parameter records (host ABI, the result in the last field) -------------------------
struct systaskcreate_struct {
    const char* pszTaskName;
    PFSYSTASKENTRY* ppfEntry;  // address of a variable holding the IEC function's address
    void* pParam;
    RTS_UI32 ulPriority;
    RTS_UI32 ulInterval;
    RTS_UI32 ulStackSize;
    PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler;
    SysTaskHandle* phTaskHandle;
    RTS_RESULT SysTaskCreate;
};
struct systaskcreate2_struct {
    const char* pszTaskName;
    PFSYSTASKENTRY* ppfEntry;
    void* pParam;
    RTS_UI32 ulPriority;
    RTS_UI32 ulInterval;
    RTS_UI32 ulStackSize;
    PFSYSTASKEXCEPTIONHANDLER pfExceptionHandler;
    RTS_RESULT* pResult;
    SysTaskHandle SysTaskCreate2;
};
struct systaskexit_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulTimeout;
    RTS_RESULT SysTaskExit;
};
struct systasksetexit_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskSetExit;
};
struct systaskautoreleaseonexit_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskAutoReleaseOnExit;
};
struct systaskdestroy_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskDestroy;
};
struct systasksuspend_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskSuspend;
};
struct systaskresume_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskResume;
};
struct systaskend_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulExitCode;
    RTS_RESULT SysTaskEnd;
};
struct systaskjoin_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulTimeout;
    RTS_RESULT SysTaskJoin;
};
struct systaskgetcurrent_struct {
    SysTaskHandle* phTask;
    RTS_RESULT SysTaskGetCurrent;
};
struct systaskgetcurrentoshandle_struct {
    RTS_UI32* pulOSHandle;
    RTS_RESULT SysTaskGetCurrentOSHandle;
};
struct systaskgetinfo_struct {
    SysTaskHandle hTask;
    SysTaskInfo** ppInfo;
    RTS_RESULT SysTaskGetInfo;
};
struct systaskgetname_struct {
    SysTaskHandle hTask;
    RTS_RESULT* pResult;
    const char* SysTaskGetName;
};
struct systaskenter_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskEnter;
};
struct systaskleave_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskLeave;
};
struct systaskgetcontext_struct {
    SysTaskHandle hTask;
    SysCpuContext* pContext;
    RTS_RESULT SysTaskGetContext;
};
struct systaskcheckstack_struct {
    SysTaskHandle hTask;
    RTS_UI32* pulStackSize;
    RTS_UI32* pulStackUsed;
    RTS_RESULT SysTaskCheckStack;
};
struct systaskgetoshandle_struct {
    SysTaskHandle hTask;
    RTS_UI32 SysTaskGetOSHandle;
};
struct systasksetinterval_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulInterval;
    RTS_RESULT SysTaskSetInterval;
};
struct systaskgetinterval_struct {
    SysTaskHandle hTask;
    RTS_UI32* pulInterval;
    RTS_RESULT SysTaskGetInterval;
};
struct systaskwaitsleep_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulMilliseconds;
    RTS_RESULT SysTaskWaitSleep;
};
struct systaskwaitsleepus_struct {
    SysTaskHandle hTask;
    RTS_UI64* pullMicroseconds;
    RTS_RESULT SysTaskWaitSleepUs;
};
struct systaskwaitinterval_struct {
    SysTaskHandle hTask;
    RTS_RESULT SysTaskWaitInterval;
};
struct systasksetpriority_struct {
    SysTaskHandle hTask;
    RTS_UI32 ulPriority;
    RTS_RESULT SysTaskSetPriority;
};
struct systaskgetpriority_struct {
    SysTaskHandle hTask;
    RTS_UI32* pulPriority;
    RTS_RESULT SysTaskGetPriority;
};
struct systaskgetospriority_struct {
    SysTaskHandle hTask;
    RTS_UI32* pulOSPriority;
    RTS_RESULT SysTaskGetOSPriority;
};
struct systaskgenerateexception_struct {
    RTS_UI32 ulOSHandle;
    RTS_UI32 ulException;
    SysCpuContext context;
    RTS_RESULT SysTaskGenerateException;
};
struct systaskgettaskhandle_struct {
    SysTaskHandle hTask;
    SysTaskHandle SysTaskGetTaskHandle;
};

extern "C" {
void systaskcreate(systaskcreate_struct* p);
void systaskcreate2(systaskcreate2_struct* p);
void systaskexit(systaskexit_struct* p);
void systasksetexit(systasksetexit_struct* p);
void systaskautoreleaseonexit(systaskautoreleaseonexit_struct* p);
void systaskdestroy(systaskdestroy_struct* p);
void systasksuspend(systasksuspend_struct* p);
void systaskresume(systaskresume_struct* p);
void systaskend(systaskend_struct* p);
void systaskjoin(systaskjoin_struct* p);
void systaskgetcurrent(systaskgetcurrent_struct* p);
void systaskgetcurrentoshandle(systaskgetcurrentoshandle_struct* p);
void systaskgetinfo(systaskgetinfo_struct* p);
void systaskgetname(systaskgetname_struct* p);
void systaskenter(systaskenter_struct* p);
void systaskleave(systaskleave_struct* p);
void systaskgetcontext(systaskgetcontext_struct* p);
void systaskcheckstack(systaskcheckstack_struct* p);
void systaskgetoshandle(systaskgetoshandle_struct* p);
void systasksetinterval(systasksetinterval_struct* p);
void systaskgetinterval(systaskgetinterval_struct* p);
void systaskwaitsleep(systaskwaitsleep_struct* p);
void systaskwaitsleepus(systaskwaitsleepus_struct* p);
void systaskwaitinterval(systaskwaitinterval_struct* p);
void systasksetpriority(systasksetpriority_struct* p);
void systaskgetpriority(systaskgetpriority_struct* p);
void systaskgetospriority(systaskgetospriority_struct* p);
void systaskgenerateexception(systaskgenerateexception_struct* p);
void systaskgettaskhandle(systaskgettaskhandle_struct* p);

RTS_RESULT SysTask__Entry(ComponentEntryRecord* pRecord);
}
