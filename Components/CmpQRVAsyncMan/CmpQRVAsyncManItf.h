// CmpQRVAsyncMan: long operations of IEC code (files, serial ports, clocks) run away from the
// calling IEC task. A worker component registers a descriptor per job id; IEC code opens a job,
// executes it, polls its status and closes it. Executed jobs wait in the common queue and are
// stepped by up to five worker tasks ("QRVAsnyManTask0" to "4", created on demand, one per comm
// cycle) for as long as the worker keeps them active.
//
// This is not CmpAsyncMgr (the core's executor of native and IEC functions): the two share no
// state.
//
// Safety rules of this manager:
// - A job handle is the address of one of the 20 job records; every function checks it against
//   that table and the record's open flag before it touches the job.
// - One task at a time steps a job: a pass takes a job only by setting InWork under the job
//   lock; a queue reference that finds it set is dropped.
// - A close while a task steps the job only marks it; the task releases it after its step.
// - Workers touch IEC memory (the parameter record, buffers named in it) only through
//   ASM_JobCopyIn / ASM_JobCopyOut, which hold the job lock and refuse once the job's
//   application was released. An application that exits while one of its jobs is still in its
//   step gets that job orphaned: the step finishes on the worker's own copies and writes nothing.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVAsyncMan = 0x4007;
inline constexpr RTS_UI16 ASM_SUPPLIER_VERSION = 1;
inline constexpr const char* ASM_COMPONENT_NAME = "CmpQRVAsyncMan";

// ASM_JobStatus::State
inline constexpr RTS_UI16 ASM_STATE_IDLE = 0;
inline constexpr RTS_UI16 ASM_STATE_ACTIVE = 1;
inline constexpr RTS_UI16 ASM_STATE_DONE = 2;
inline constexpr RTS_UI16 ASM_STATE_ABORTED = 3;
inline constexpr RTS_UI16 ASM_STATE_ERROR = 4;

// Results
inline constexpr QRV_RESULT ASM_ERR_NO_JOB = 5802;          // null or unknown job; store not created
inline constexpr QRV_RESULT ASM_ERR_PARAMETER = 5803;       // job id 0, null descriptor or status
inline constexpr QRV_RESULT ASM_ERR_NO_WORKER = 5804;
inline constexpr QRV_RESULT ASM_ERR_DUPLICATE = 5805;
inline constexpr QRV_RESULT ASM_ERR_STATE = 5807;           // not allowed in the job's state
inline constexpr QRV_RESULT ASM_ERR_NO_DESCRIPTOR = 5809;   // 50 workers registered
inline constexpr QRV_RESULT ASM_ERR_QUEUE_EMPTY = 5810;
inline constexpr QRV_RESULT ASM_ERR_NO_JOB_RECORD = 5811;   // 20 jobs open
inline constexpr QRV_RESULT ASM_ERR_NO_TASK_SLOT = 5812;
inline constexpr QRV_RESULT ASM_ERR_OWN_QUEUE = 5813;
// A worker's step tried to touch memory of an application that was released (orphaned job).
inline constexpr QRV_RESULT ASM_ERR_RELEASED = 5814;

inline constexpr RTS_UI32 ASM_MAX_JOBS = 20;
inline constexpr RTS_UI32 ASM_MAX_WORKERS = 50;
inline constexpr RTS_UI32 ASM_MAX_TASKS = 5;
inline constexpr const char* ASM_TASK_NAME = "QRVAsnyManTask";
inline constexpr const char* ASM_TASK_GROUP = "IEC-Tasks";
inline constexpr RTS_UI32 ASM_TASK_PRIORITY = 128;
// How long the stop or exit of an application waits for its jobs, and the pause between looks.
inline constexpr RTS_UI32 ASM_APP_WAIT_MS = 5000;
inline constexpr RTS_UI32 ASM_APP_WAIT_STEP_MS = 10;

typedef QRV_RESULT (*PF_ASM_JOB)(QRV_HANDLE hJob);
typedef RTS_UI32 (*PF_ASM_GETPARAMSIZE)(RTS_UI32 jobId);
typedef QRV_HANDLE (*PF_ASM_SELECTQUEUE)(RTS_UI32 jobId, QRV_HANDLE hJob);

struct ASM_WorkerDesc {
    PF_ASM_JOB Execute;
    PF_ASM_JOB Abort;
    PF_ASM_JOB Check;
    PF_ASM_JOB Close;
    PF_ASM_GETPARAMSIZE GetParamSize;
    PF_ASM_SELECTQUEUE SelectQueue;  // optional
};
// The five functions of ASM_WorkerRegister.
struct ASM_WorkerFunctions {
    PF_ASM_JOB Execute;
    PF_ASM_JOB Abort;
    PF_ASM_JOB Check;
    PF_ASM_JOB Close;
    PF_ASM_GETPARAMSIZE GetParamSize;
};

QRV_RESULT ASM_WorkerRegister2(RTS_UI32 jobId, const ASM_WorkerDesc* pDesc);
QRV_RESULT ASM_WorkerRegister(RTS_UI32 jobId, const ASM_WorkerFunctions* pFunctions);
QRV_RESULT ASM_WorkerUnregister(RTS_UI32 jobId);
QRV_HANDLE ASM_JobOpen(RTS_UI32 jobId, QRV_RESULT* pResult);
QRV_HANDLE ASM_JobOpenEx(RTS_UI32 jobId, void* pParams, QRV_RESULT* pResult);
QRV_RESULT ASM_JobExecute(QRV_HANDLE hJob);
QRV_RESULT ASM_JobAbort(QRV_HANDLE hJob);
QRV_RESULT ASM_JobReset(QRV_HANDLE hJob);
QRV_RESULT ASM_JobClose(QRV_HANDLE hJob);
void* ASM_JobGetParams(QRV_HANDLE hJob, QRV_RESULT* pResult);
RTS_UI32 ASM_JobGetId(QRV_HANDLE hJob, QRV_RESULT* pResult);
QRV_RESULT ASM_JobGetState(QRV_HANDLE hJob, ASM_JobStatus* pStatus);
QRV_RESULT ASM_JobSetState(QRV_HANDLE hJob, ASM_JobStatus status);
QRV_RESULT ASM_JobExecQueue();
RTS_UI16 ASM_GetSupplierVersion(RTS_BOOL bDummy);

// --- for workers: IEC memory of a job --------------------------------------------------------
// Copies size bytes from IEC memory at pSource (the parameter record or a buffer named in it)
// to the worker's own memory, and back. Both hold the job lock and answer ASM_ERR_RELEASED
// (copying nothing) once the job's application was released, ASM_ERR_NO_JOB for a job that is
// not open.
QRV_RESULT ASM_JobCopyIn(QRV_HANDLE hJob, void* pDest, const void* pSource, RTS_SIZE size);
QRV_RESULT ASM_JobCopyOut(QRV_HANDLE hJob, void* pDest, const void* pSource, RTS_SIZE size);
// The status a worker's step ends with: {0, done, Info 100} for code 0, else {code, error, 50};
// ASM_JobBegin the one it starts with: {0, active, 50}.
QRV_RESULT ASM_JobFinish(QRV_HANDLE hJob, QRV_RESULT code);
QRV_RESULT ASM_JobBegin(QRV_HANDLE hJob);
// True when [p, p + size) may be used as a buffer of the job: for a job whose parameter record
// lies in an application's memory, both ends lie in that application's areas; jobs of native
// callers may name any memory.
RTS_BOOL ASM_JobMayUse(QRV_HANDLE hJob, const void* p, RTS_SIZE size);

extern "C" RTS_RESULT CmpQRVAsyncMan__Entry(ComponentEntryRecord* pRecord);
