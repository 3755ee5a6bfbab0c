// Asynchronous jobs: a function with a parameter, native or IEC code, run away from the caller's
// thread by one of three executors: a worker task (a task of group "System" that serves every
// job of one name and priority, one after the other), an event of the event manager (the job
// runs on the thread that posts it), or a hook of this component (the job runs when the
// component manager next calls this component's hook function with that hook number).
//
// Jobs of an application that stops or exits are waited for (at most 10 s) and then removed.
#pragma once

#include "CmpStd.h"
#include "SysTaskItf.h"

inline constexpr RTS_UI32 CMPID_CmpAsyncMgr = 0x5F;
inline constexpr RTS_UI32 CMP_VERSION_CmpAsyncMgr = RTS_CMP_VERSION;
inline constexpr RTS_UI32 CMPASYNCMGR_IEC_VERSION = 0x03050500;

// AsyncJobType
inline constexpr RTS_UI32 ASYNCJOB_TYPE_TASK = 0;
inline constexpr RTS_UI32 ASYNCJOB_TYPE_EVENT = 1;
inline constexpr RTS_UI32 ASYNCJOB_TYPE_HOOK = 2;

// AsyncJobState (in the job, mirrored to *pState)
inline constexpr RTS_UI32 ASYNCJOB_STATE_QUEUED = 0;
inline constexpr RTS_UI32 ASYNCJOB_STATE_RUNNING = 1;
inline constexpr RTS_UI32 ASYNCJOB_STATE_DONE = 2;
inline constexpr RTS_UI32 ASYNCJOB_STATE_EXCEPTION = 3;
inline constexpr RTS_UI32 ASYNCJOB_STATE_TIMEOUT = 4;
inline constexpr RTS_UI32 ASYNCJOB_STATE_REMOVED = 6;

// Settings [CmpAsyncMgr], read in CH_INIT.
inline constexpr const char* CMPASYNCMGR_SETTINGS_SECTION = "CmpAsyncMgr";
// Worker priority of IEC jobs of type 0 that ask for priority 0.
inline constexpr const char* CMPASYNCMGR_KEY_DEFAULT_TASK_PRIORITY_IEC = "DefaultTaskPriorityIEC";
inline constexpr RTS_I32 CMPASYNCMGR_DEFAULT_TASK_PRIORITY_IEC = 255;

// Name of an unnamed worker: this text and the priority in decimal.
inline constexpr const char* ASYNC_TASK_NAME_PREFIX = "AsyncTask";
inline constexpr RTS_SIZE ASYNC_WORKER_NAME_SIZE = 32;
// How long CH_EXIT_TASKS lets a worker end before its thread is terminated.
inline constexpr RTS_UI32 ASYNC_WORKER_EXIT_TIMEOUT_MS = 2000;
// How long the jobs of a stopping application are waited for, and the pause between looks.
inline constexpr RTS_UI32 ASYNC_APP_WAIT_MS = 10000;
inline constexpr RTS_UI64 ASYNC_APP_WAIT_STEP_US = 10000;

// Events of the application manager (provider 2) whose applications' jobs are removed.
inline constexpr RTS_UI32 ASYNC_CMPID_APP = 2;
inline constexpr RTS_UI32 ASYNC_EVT_APP_AFTER_STOP = 0x10004;   // acted on from parameter version 1
inline constexpr RTS_UI32 ASYNC_EVT_APP_BEFORE_EXIT = 0x1000E;  // acted on from parameter version 2

// Job handles are numbers (1, 2, 3, ... in order of queueing) carried in a handle;
// RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE AsyncJobHandle;

// A native job: called with its parameter.
typedef void (*PFASYNCJOB)(void* pParam);
// Called when a job raises an exception; hTask is RTS_INVALID_HANDLE when the exception was
// caught around the job, else the worker's task.
typedef void (*PFASYNCJOBEXCEPTIONCALLBACK)(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                            RTS_UINTPTR ulSP);
// The same with the job's function and parameter.
typedef void (*PFASYNCJOBEXCEPTIONCALLBACK2)(PFASYNCJOB pfJob, void* pParam, RTS_UI32 ulCode, RTS_UINTPTR ulIP,
                                             RTS_UINTPTR ulBP, RTS_UINTPTR ulSP);

// The executor of a job of type 0: a worker task.
struct AsyncTaskInfo {
    const char* pszTaskName;  // null or empty: "AsyncTask<priority>", and any worker of that priority
    RTS_UI32 priority;        // runtime task priority
    RTS_UI32 reserved;
    SysTaskHandle hTask;   // out: the worker's task, RTS_INVALID_HANDLE while none
    RTS_UI32 endAfterJob;  // non-zero: the worker ends after this job and may be killed
};

// The executor of a job of type 1: an event (its id is eventNumber OR eventClass).
struct AsyncEventInfo {
    RTS_UI32 eventNumber;
    RTS_UI32 eventClass;
    RTS_UI32 cmpIdProvider;
    RTS_HANDLE hEvent;  // out: the opened event, RTS_INVALID_HANDLE while none
};

// The executor of a job of type 2: the next calls of this component's hook function with this
// hook number.
struct AsyncHookInfo {
    RTS_UI32 hook;
};

// What a caller hands to AsyncAdd2. Everything pointed to stays valid until the job has left
// the job list (it ran, timed out or was removed).
struct AsyncJobDescription {
    PFASYNCJOB pfJob;  // IEC job: the address of a variable that holds the IEC function's address
    void* pParam;
    void* pInstance;   // IEC job: non-null calls a method {pInstance, pParam, result}
    RTS_UI32* pState;  // optional mirror of the job's state
    RTS_UI32 iecJob;
    RTS_UI32 type;
    RTS_UI32 timeoutMs;  // 0 none; else a job still queued after more than this is dropped (state 4)
    void* pTypeInfo;     // AsyncTaskInfo, AsyncEventInfo or AsyncHookInfo by type; required
    PFASYNCJOBEXCEPTIONCALLBACK pfExceptionCallback;
    AsyncJobHandle* phJob;  // required: the new handle, RTS_INVALID_HANDLE on failure
};
// What AsyncAdd3 takes: the same with one more field.
struct AsyncJobDescription2 {
    PFASYNCJOB pfJob;
    void* pParam;
    void* pInstance;
    RTS_UI32* pState;
    RTS_UI32 iecJob;
    RTS_UI32 type;
    RTS_UI32 timeoutMs;
    void* pTypeInfo;
    PFASYNCJOBEXCEPTIONCALLBACK pfExceptionCallback;
    AsyncJobHandle* phJob;
    PFASYNCJOBEXCEPTIONCALLBACK2 pfJobExceptionCallback;
};

// Parameter blocks of IEC jobs (host ABI); the IEC function writes the result.
struct AsyncIecJobParam {
    void* pParam;
    RTS_UI32 result;
};
struct AsyncIecMethodJobParam {
    void* pInstance;
    void* pParam;
    RTS_UI32 result;
};

// ---------------------------------------------------------------------------------------------
AsyncJobHandle AsyncAdd(PFASYNCJOB pfJob, void* pParam, void* pInstance, RTS_UI32* pState, RTS_UI32 iecJob,
                        RTS_UI32 type, RTS_UI32 timeoutMs, void* pTypeInfo, RTS_RESULT* pResult);
RTS_RESULT AsyncAdd2(const AsyncJobDescription* pDescription);
// ERR_PARAMETER (nothing written) for a null description, job, handle pointer or type info, or
// a type other than 0, 1 or 2; ERR_NOT_IMPLEMENTED when the event of a type-1 job cannot be
// opened or registered; otherwise the code of the pool, event or task that failed.
RTS_RESULT AsyncAdd3(const AsyncJobDescription2* pDescription);
// Removes a queued job (state 6): ERR_OK; ERR_FAILED for a job that is not queued (running);
// ERR_PARAMETER for -1 or a handle that names no job (also a job that has finished).
RTS_RESULT AsyncRemove(AsyncJobHandle hJob);
// As AsyncRemove; a running job of a worker that ends after its job is killed with its worker
// (state 6, ERR_OK). The last two arguments are not used.
RTS_RESULT AsyncKill(AsyncJobHandle hJob, RTS_UI32 ulUnused1, RTS_UI32 ulUnused2);
RTS_RESULT AsyncRemoveAll(void);
// The job's return value while it is in the job list; a finished job is gone (ERR_PARAMETER).
RTS_RESULT AsyncGetJobReturnValue(AsyncJobHandle hJob, RTS_UI32* pulValue);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI, the result in the last field)
struct asyncadd_struct {
    PFASYNCJOB pfJob;
    void* pParam;
    void* pInstance;
    RTS_UI32* pState;
    RTS_UI32 iecJob;
    RTS_UI32 type;
    RTS_UI32 timeoutMs;
    void* pTypeInfo;
    RTS_RESULT* pResult;
    AsyncJobHandle AsyncAdd;
};
struct asyncremove_struct {
    AsyncJobHandle hJob;
    RTS_RESULT AsyncRemove;
};
struct asynckill_struct {
    AsyncJobHandle hJob;
    RTS_RESULT AsyncKill;
};
struct asyncremoveall_struct {
    RTS_RESULT AsyncRemoveAll;
};
struct asyncgetjobreturnvalue_struct {
    AsyncJobHandle hJob;
    RTS_UI32* pulValue;
    RTS_RESULT AsyncGetJobReturnValue;
};

extern "C" {
void asyncadd(asyncadd_struct* p);
void asyncremove(asyncremove_struct* p);
void asynckill(asynckill_struct* p);
void asyncremoveall(asyncremoveall_struct* p);
void asyncgetjobreturnvalue(asyncgetjobreturnvalue_struct* p);

RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord);
}
