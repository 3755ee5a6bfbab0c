// CmpQRVRealTimeClock: the clock worker, the four blocks and the tables.
#include "CmpQRVRealTimeClockItf.h"

#include "CmpQRVAsyncManItf.h"
#include "QrvClockBlocks.h"
#include "QrvFrame.h"
#include "SysTimeRtcItf.h"

namespace {

// Serves the runtime's clock to IEC code as jobs of the job manager and provides the function
// blocks that request them. A block's native functions pass kLibrary and a BlockKind to the shared
// qrvclock machinery, which opens a job under one of the four ids. RTCLK_WorkerExecute carries
// that job out against SysTimeRtc and finishes it with a result that the block reads back. The ids
// are served between the CH_INIT3 and CH_EXIT3 hooks, which register and unregister the worker.
// The two tables at the end export the IEC methods and the native functions.
const qrvclock::Library kLibrary{
    RTCLK_COMPONENT_NAME,
    {RTCLK_JOB_GET_DATE_AND_TIME, RTCLK_JOB_SET_DATE_AND_TIME, RTCLK_JOB_GET_TIME_ZONE, RTCLK_JOB_SET_TIME_ZONE},
    RTCLK_ERR_TRIGGER,
};

// Fills the three worker slots besides execute, which have no work here, and reports success.
QRV_RESULT Zero(QRV_HANDLE) { return 0; }

// The sizes must agree with what RTCLK_WorkerExecute copies for the same id: setting the clock
// takes a bare RTS_UI32, while reading it returns the whole RTCLK_DateAndTimeParams. An unknown id
// has size 0.
RTS_UI32 ParamSize(RTS_UI32 jobId) {
    switch (jobId) {
        case RTCLK_JOB_GET_DATE_AND_TIME: return sizeof(RTCLK_DateAndTimeParams);
        case RTCLK_JOB_SET_DATE_AND_TIME: return sizeof(RTS_UI32);
        case RTCLK_JOB_GET_TIME_ZONE:
        case RTCLK_JOB_SET_TIME_ZONE: return sizeof(TimeZoneInformation);
        default: return 0;
    }
}

const ASM_WorkerFunctions kWorker{RTCLK_WorkerExecute, Zero, Zero, Zero, ParamSize};

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) RTCLK_WorkerInit();
    if (ulHook == CH_EXIT3) RTCLK_WorkerExit();
    return ERR_OK;
}

}  // namespace

// Each path calls ASM_JobFinish exactly once, so an unserved job also ends and its block does not
// stay busy. The return value is 0 even for a failed job, because the outcome travels through
// ASM_JobFinish.
QRV_RESULT RTCLK_WorkerExecute(QRV_HANDLE job) {
    const RTS_UI32 jobId = ASM_JobGetId(job, nullptr);
    void* p = ASM_JobGetParams(job, nullptr);
    ASM_JobBegin(job);
    switch (jobId) {
        case RTCLK_JOB_GET_DATE_AND_TIME: {
            // Starting from ERR_FAILED makes a clock call that leaves r unwritten count as a
            // failure.
            RTS_RESULT r = ERR_FAILED;
            const RTCLK_DateAndTimeParams out{SysTimeRtcGet(&r), 0, 0};
            // Written through the job manager: nothing lands in an application that is gone.
            const QRV_RESULT copied = ASM_JobCopyOut(job, p, &out, sizeof(out));
            // The job is finished after the copy because the block takes a finished job to mean
            // that its outputs are written. Both steps must succeed: a good clock reading that
            // could not be copied still ends with 5705.
            ASM_JobFinish(job, r == ERR_OK && copied == 0 ? 0 : RTCLK_ERR_FAILED);
            break;
        }
        case RTCLK_JOB_SET_DATE_AND_TIME: {
            RTS_UI32 t = 0;
            // The new time is fetched before the clock is touched, so a failed copy leaves the
            // clock as it was.
            if (ASM_JobCopyIn(job, &t, p, sizeof(t)) != 0) {
                ASM_JobFinish(job, RTCLK_ERR_FAILED);
                break;
            }
            const RTS_RESULT r = SysTimeRtcSet(t);
            // A clock that refuses or does not support setting gives 5702, which tells the user
            // that a retry is pointless; other failures give 5705.
            ASM_JobFinish(job, r == ERR_OK                                             ? 0
                           : r == ERR_ACCESS_DENIED || r == ERR_NOT_IMPLEMENTED ? RTCLK_ERR_SET_DENIED
                                                                                  : RTCLK_ERR_FAILED);
            break;
        }
        case RTCLK_JOB_GET_TIME_ZONE:
        case RTCLK_JOB_SET_TIME_ZONE: ASM_JobFinish(job, RTCLK_ERR_TIME_ZONE); break;
        default: ASM_JobFinish(job, RTCLK_ERR_JOB_ID); break;
    }
    return 0;
}

QRV_RESULT RTCLK_WorkerInit() {
    // The loop relies on the four ids being consecutive: it runs from 0x30001 to 0x30004
    // inclusive. An id added outside that range needs its own registration here and its own
    // removal in RTCLK_WorkerExit.
    for (RTS_UI32 id = RTCLK_JOB_GET_DATE_AND_TIME; id <= RTCLK_JOB_SET_TIME_ZONE; ++id) ASM_WorkerRegister(id, &kWorker);
    return 0;
}

QRV_RESULT RTCLK_WorkerExit() {
    for (RTS_UI32 id = RTCLK_JOB_GET_DATE_AND_TIME; id <= RTCLK_JOB_SET_TIME_ZONE; ++id) ASM_WorkerUnregister(id);
    return 0;
}

// The date and time utilities hand their blocks over for property 1 == 1: never.
RTS_UI32 RTCLK_GetProperty(RTS_UI16) { return 0; }
RTS_UI16 RTCLK_GetSupplierVersion(RTS_BOOL) { return RTCLK_SUPPLIER_VERSION; }

// The _FB_Init and _FB_Exit suffixes are fixed by QRV_CLOCK_BLOCK_METHODS, which pastes the same
// names together.
#define RTCLK_DEFINE_BLOCK(Name, kind)                                                      \
    void Name(void* pData) { qrvclock::Body(kLibrary, kind, pData); }                       \
    RTS_BOOL Name##_FB_Init(RTS_BOOL bInitRetains, RTS_BOOL bInCopyCode, void* pData) {      \
        return qrvclock::Init(kLibrary, kind, bInitRetains, bInCopyCode, pData);            \
    }                                                                                       \
    RTS_BOOL Name##_FB_Exit(RTS_BOOL bInCopyCode, void* pData) {                            \
        return qrvclock::Exit(kLibrary, kind, bInCopyCode, pData);                          \
    }
// The kind must fit the name: it selects the instance layout that pData is cast to and indexes the
// job ids, so kGetDateAndTime (0) opens job 0x30001.
RTCLK_DEFINE_BLOCK(RTCLK_GetDateAndTime, qrvclock::BlockKind::kGetDateAndTime)
RTCLK_DEFINE_BLOCK(RTCLK_SetDateAndTime, qrvclock::BlockKind::kSetDateAndTime)
RTCLK_DEFINE_BLOCK(RTCLK_GetTimeZoneInformation, qrvclock::BlockKind::kGetTimeZone)
RTCLK_DEFINE_BLOCK(RTCLK_SetTimeZoneInformation, qrvclock::BlockKind::kSetTimeZone)
#undef RTCLK_DEFINE_BLOCK

QRV_CLOCK_BLOCK_METHODS(rtclk_getdateandtime, RTCLK_GetDateAndTime)
QRV_CLOCK_BLOCK_METHODS(rtclk_setdateandtime, RTCLK_SetDateAndTime)
QRV_CLOCK_BLOCK_METHODS(rtclk_gettimezoneinformation, RTCLK_GetTimeZoneInformation)
QRV_CLOCK_BLOCK_METHODS(rtclk_settimezoneinformation, RTCLK_SetTimeZoneInformation)
QRV_IEC_WRAPPER(rtclk_getproperty, RTCLK_GetProperty(p->usProperty))
QRV_IEC_SUPPLIER_VERSION(rtclk_getsupplierversion, RTCLK_GetSupplierVersion)

namespace {

#define RTCLK_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0528)
const ApiExportRow s_iecTable[] = {
    RTCLK_IEC_ROW(rtclk_settimezoneinformation__fb_exit), RTCLK_IEC_ROW(rtclk_settimezoneinformation__fb_init),
    RTCLK_IEC_ROW(rtclk_settimezoneinformation__main),    RTCLK_IEC_ROW(rtclk_setdateandtime__fb_exit),
    RTCLK_IEC_ROW(rtclk_setdateandtime__fb_init),         RTCLK_IEC_ROW(rtclk_setdateandtime__main),
    RTCLK_IEC_ROW(rtclk_gettimezoneinformation__fb_exit), RTCLK_IEC_ROW(rtclk_gettimezoneinformation__fb_init),
    RTCLK_IEC_ROW(rtclk_gettimezoneinformation__main),    RTCLK_IEC_ROW(rtclk_getsupplierversion),
    RTCLK_IEC_ROW(rtclk_getproperty),                     RTCLK_IEC_ROW(rtclk_getdateandtime__fb_exit),
    RTCLK_IEC_ROW(rtclk_getdateandtime__fb_init),         RTCLK_IEC_ROW(rtclk_getdateandtime__main),
    RTS_EXPORT_END,
};
#undef RTCLK_IEC_ROW

#define RTCLK_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// RTCLK_WorkerExecute has no row here; the job manager receives it through kWorker.
const ApiExportRow s_nativeTable[] = {
    RTCLK_NATIVE_ROW(RTCLK_GetProperty),
    RTCLK_NATIVE_ROW(RTCLK_GetSupplierVersion),
    RTCLK_NATIVE_ROW(RTCLK_SetTimeZoneInformation_FB_Exit),
    RTCLK_NATIVE_ROW(RTCLK_SetTimeZoneInformation_FB_Init),
    RTCLK_NATIVE_ROW(RTCLK_SetTimeZoneInformation),
    RTCLK_NATIVE_ROW(RTCLK_GetTimeZoneInformation_FB_Exit),
    RTCLK_NATIVE_ROW(RTCLK_GetTimeZoneInformation_FB_Init),
    RTCLK_NATIVE_ROW(RTCLK_GetTimeZoneInformation),
    RTCLK_NATIVE_ROW(RTCLK_SetDateAndTime_FB_Exit),
    RTCLK_NATIVE_ROW(RTCLK_SetDateAndTime_FB_Init),
    RTCLK_NATIVE_ROW(RTCLK_SetDateAndTime),
    RTCLK_NATIVE_ROW(RTCLK_GetDateAndTime_FB_Exit),
    RTCLK_NATIVE_ROW(RTCLK_GetDateAndTime_FB_Init),
    RTCLK_NATIVE_ROW(RTCLK_GetDateAndTime),
    RTCLK_NATIVE_ROW(RTCLK_WorkerExit),
    RTCLK_NATIVE_ROW(RTCLK_WorkerInit),
    RTS_EXPORT_END,
};
#undef RTCLK_NATIVE_ROW

}  // namespace

QRV_LIBRARY_ENTRY(CmpQRVRealTimeClock, CMPID_CmpQRVRealTimeClock, s_iecTable, s_nativeTable, HookFunction)
