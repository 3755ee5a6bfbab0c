// CmpQRVDTUtil: the time-zone state, its worker, the four blocks and the tables.
#include "CmpQRVDTUtilItf.h"
#include "PalThread.h"

#include "CmpQRVAsyncManItf.h"
#include "CmpQRVRealTimeClockItf.h"
#include "QrvClockBlocks.h"
#include "QrvFrame.h"
#include "SysTimeRtcItf.h"

#include <cstring>
#include <mutex>

namespace {

// Each block function passes this description on to qrvclock together with its own kind. The
// members are filled by position, so the four job ids must keep this order: get time, set time,
// get zone, set zone.
const qrvclock::Library kLibrary{
    DTU_COMPONENT_NAME,
    {DTU_JOB_GET_DATE_AND_TIME, DTU_JOB_SET_DATE_AND_TIME, DTU_JOB_GET_TIME_ZONE, DTU_JOB_SET_TIME_ZONE},
    DTU_ERR_TRIGGER,
};

// The one description of the runtime; kept in memory only. Every job holds the lock while it
// uses it, so none sees it half written.
struct ZoneState {
    // Guards both fields below. DTU_PeriodAt takes no lock itself, so callers that hand it the
    // shared zone hold this one around the call.
    pal::CountedLock<std::mutex> lock;
    // Becomes true at the first SetTimeZone and is not reset. Until then times pass through
    // unchanged in both directions, with DTU_PERIOD_NONE as the period.
    bool written = false;
    TimeZoneInformation zone{};
};
// A function-local static is built on first use, and the language makes that construction
// thread-safe, so jobs need no set-up order.
ZoneState& Z() {
    static ZoneState state;
    return state;
}

// Biases are in minutes. Widening before the multiplication keeps the sums and differences built
// on the result signed and 64 bits wide, so a bias of -60 gives -3600.
RTS_I64 Seconds(RTS_I16 minutes) { return static_cast<RTS_I64>(minutes) * 60; }

// Saturates instead of wrapping: UTC 1800 with an offset of -3600 becomes 0, where a plain cast
// would give 4294965496, a time in 2106.
RTS_UI32 Clamp(RTS_I64 t) {
    if (t < 0) return 0;
    if (t > 0xFFFFFFFFll) return 0xFFFFFFFFu;
    return static_cast<RTS_UI32>(t);
}

// DTU_DateFromSeconds writes through all six pointers without checking them, so the five unwanted
// parts need real variables too.
RTS_UI16 YearOf(RTS_UI32 t) {
    RTS_UI16 y, mo, d, h, mi, s;
    DTU_DateFromSeconds(t, &y, &mo, &d, &h, &mi, &s);
    return y;
}

// Answers local time, which is UTC plus the offset, so a positive bias lies ahead of UTC. With
// Bias 60 and StandardBias 0, UTC 1000000 reads as 1003600 in the standard period. Without a clock
// reading the job fails and copies nothing out.
QRV_RESULT GetDateAndTime(QRV_HANDLE job, void* p) {
    RTS_RESULT r = ERR_FAILED;
    const RTS_UI32 utc = SysTimeRtcGet(&r);
    if (r != ERR_OK) return DTU_ERR_FAILED;
    // This is already the full answer for an unwritten zone: plain UTC and no period. The block
    // below only overwrites it.
    RTCLK_DateAndTimeParams out{utc, DTU_PERIOD_NONE, 0};
    {
        std::lock_guard guard(Z().lock);
        if (Z().written) {
            RTS_I32 offset = 0;
            out.DaylightState = DTU_PeriodAt(Z().zone, utc, &offset);
            out.DateAndTime = Clamp(static_cast<RTS_I64>(utc) + offset);
        }
    }
    return ASM_JobCopyOut(job, p, &out, sizeof(out)) == 0 ? 0 : DTU_ERR_FAILED;
}

// The UTC time of a local time: the daylight reading when the daylight period holds at it, else
// the standard one (a local time in the hour skipped at the daylight start counts as standard).
RTS_UI32 UtcOf(RTS_UI32 local) {
    // The lock is taken here, so SetDateAndTime calls this without holding it, and it is free
    // again before the clock is set.
    std::lock_guard guard(Z().lock);
    if (!Z().written) return local;
    const TimeZoneInformation& zone = Z().zone;
    const RTS_I64 b = Seconds(zone.Bias);
    RTS_I32 offset = 0;
    // The period depends on UTC, which is not known yet, so both readings are worked out as
    // candidates and tested. This one assumes standard time.
    const RTS_UI32 standard = Clamp(local - b - Seconds(zone.StandardBias));
    const RTS_I16 period = DTU_PeriodAt(zone, standard, &offset);
    // Without a usable pair of rules only Bias counts, matching the offset DTU_PeriodAt gives for
    // that case, so a time that was set reads back the same.
    if (period == DTU_PERIOD_NONE) return Clamp(local - b);
    const RTS_UI32 daylight = Clamp(local - b - Seconds(zone.DaylightBias));
    // Take offsets of 1 h standard and 2 h daylight, with standard time returning at 03:00
    // daylight, 01:00 UTC. Local 02:30 occurs twice that night; its daylight reading, 00:30 UTC,
    // is still in the period, so the earlier one wins.
    if (DTU_PeriodAt(zone, daylight, &offset) == DTU_PERIOD_DAYLIGHT) return daylight;
    return standard;
}

// The caller passes local seconds, while the clock is kept in UTC. Refusal and lack of support
// share one error code, so a caller can tell them from other failures.
QRV_RESULT SetDateAndTime(QRV_HANDLE job, void* p) {
    RTS_UI32 local = 0;
    if (ASM_JobCopyIn(job, &local, p, sizeof(local)) != 0) return DTU_ERR_FAILED;
    const RTS_RESULT r = SysTimeRtcSet(UtcOf(local));
    if (r == ERR_ACCESS_DENIED || r == ERR_NOT_IMPLEMENTED) return DTU_ERR_SET_DENIED;
    return r == ERR_OK ? 0 : DTU_ERR_FAILED;
}

QRV_RESULT GetTimeZone(QRV_HANDLE job, void* p) {
    TimeZoneInformation zone{};
    {
        // The zone is copied under the lock and handed out after it is released, so the lock is
        // not held during the job copy. Before the first SetTimeZone the answer is all zeros and
        // still succeeds.
        std::lock_guard guard(Z().lock);
        zone = Z().zone;
    }
    return ASM_JobCopyOut(job, p, &zone, sizeof(zone)) == 0 ? 0 : DTU_ERR_FAILED;
}

QRV_RESULT SetTimeZone(QRV_HANDLE job, void* p) {
    TimeZoneInformation zone{};
    // Copying into a local first means a failed copy leaves the previous zone in force.
    if (ASM_JobCopyIn(job, &zone, p, sizeof(zone)) != 0) return DTU_ERR_FAILED;
    {
        std::lock_guard guard(Z().lock);
        // The rules are stored as given. One that yields no instant shows up later as
        // DTU_PERIOD_NONE, not as an error here.
        Z().zone = zone;
        Z().written = true;
    }
    // The period itself is decided at every read and set; a clock that cannot be read is
    // reported here as it would be there.
    RTS_RESULT r = ERR_FAILED;
    // The zone is already stored at this point and stays so even when this read fails.
    SysTimeRtcGet(&r);
    return r == ERR_OK ? 0 : DTU_ERR_FAILED;
}

QRV_RESULT Zero(QRV_HANDLE) { return 0; }

// These sizes must match what the job functions copy in or out; change a parameter type in both
// places. An unknown id has size 0.
RTS_UI32 ParamSize(RTS_UI32 jobId) {
    switch (jobId) {
        case DTU_JOB_GET_DATE_AND_TIME: return sizeof(RTCLK_DateAndTimeParams);
        case DTU_JOB_SET_DATE_AND_TIME: return sizeof(RTS_UI32);
        case DTU_JOB_GET_TIME_ZONE:
        case DTU_JOB_SET_TIME_ZONE: return sizeof(TimeZoneInformation);
        default: return 0;
    }
}

// Registration passes the address of this table, so it has static lifetime.
const ASM_WorkerFunctions kWorker{DTU_WorkerExecute, Zero, Zero, Zero, ParamSize};

// Registration is tied to one start-up and one shutdown hook; other hooks are accepted and
// ignored.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_INIT3) DTU_WorkerInit();
    if (ulHook == CH_EXIT3) DTU_WorkerExit();
    return ERR_OK;
}

}  // namespace

RTS_I16 DTU_PeriodAt(const TimeZoneInformation& zone, RTS_UI32 utc, RTS_I32* pOffset) {
    const RTS_I64 b = Seconds(zone.Bias);
    const RTS_I64 standard = b + Seconds(zone.StandardBias);
    const RTS_I64 daylight = b + Seconds(zone.DaylightBias);
    // The rules are looked up for the local standard year, not the UTC one: at 23:30 UTC on 31
    // December with a 60 minute bias, next year's rules already apply.
    const RTS_UI16 year = YearOf(Clamp(utc + standard));
    // The daylight start is given in local standard time, the standard start in local daylight
    // time.
    const RTS_UI32 d = DTU_RuleInstant(zone.DaylightDate, year);
    const RTS_UI32 t = DTU_RuleInstant(zone.StandardDate, year);
    // An instant of 0 means the rule gives nothing for this year. One rule alone cannot bound a
    // period, so both must be present.
    if (d == 0 || t == 0) {
        *pOffset = static_cast<RTS_I32>(b);
        return DTU_PERIOD_NONE;
    }
    // Each start is brought to UTC with the offset in force just before it. A daylight start at
    // 02:00 with a 1 h standard offset is 01:00 UTC. The start second itself already belongs to
    // the new period.
    const RTS_I64 daylightStart = static_cast<RTS_I64>(d) - standard;
    const RTS_I64 standardStart = static_cast<RTS_I64>(t) - daylight;
    const RTS_I64 now = utc;
    // Northern rules have the daylight period inside the year; southern ones around its turn.
    const bool inDaylight = daylightStart < standardStart ? (now >= daylightStart && now < standardStart)
                                                          : (now < standardStart || now >= daylightStart);
    *pOffset = static_cast<RTS_I32>(inDaylight ? daylight : standard);
    return inDaylight ? DTU_PERIOD_DAYLIGHT : DTU_PERIOD_STANDARD;
}

// The outcome of a job travels through ASM_JobFinish, which each path calls once, unknown ids
// included; the return value is 0 regardless.
QRV_RESULT DTU_WorkerExecute(QRV_HANDLE job) {
    const RTS_UI32 jobId = ASM_JobGetId(job, nullptr);
    void* p = ASM_JobGetParams(job, nullptr);
    ASM_JobBegin(job);
    switch (jobId) {
        case DTU_JOB_GET_DATE_AND_TIME: ASM_JobFinish(job, GetDateAndTime(job, p)); break;
        case DTU_JOB_SET_DATE_AND_TIME: ASM_JobFinish(job, SetDateAndTime(job, p)); break;
        case DTU_JOB_GET_TIME_ZONE: ASM_JobFinish(job, GetTimeZone(job, p)); break;
        case DTU_JOB_SET_TIME_ZONE: ASM_JobFinish(job, SetTimeZone(job, p)); break;
        default: ASM_JobFinish(job, DTU_ERR_PARAMETER); break;
    }
    return 0;
}

QRV_RESULT DTU_WorkerInit() {
    // The loop needs the four job ids to be consecutive, with these two as the lowest and highest.
    // They share one table, and DTU_WorkerExecute tells them apart by id.
    for (RTS_UI32 id = DTU_JOB_GET_DATE_AND_TIME; id <= DTU_JOB_SET_TIME_ZONE; ++id) ASM_WorkerRegister(id, &kWorker);
    return 0;
}

QRV_RESULT DTU_WorkerExit() {
    // Must cover the same range as DTU_WorkerInit, or an id would stay registered.
    for (RTS_UI32 id = DTU_JOB_GET_DATE_AND_TIME; id <= DTU_JOB_SET_TIME_ZONE; ++id) ASM_WorkerUnregister(id);
    return 0;
}

RTS_UI16 DTU_GetSupplierVersion(RTS_BOOL) { return DTU_SUPPLIER_VERSION; }

// The blocks hand over to the clock library's when it asks for them (property 1), which it
// never does today.
#define DTU_DEFINE_BLOCK(Name, RtclkName, kind)                                              \
    void Name(void* pData) {                                                                 \
        if (RTCLK_GetProperty(1) == 1) return RtclkName(pData);                              \
        qrvclock::Body(kLibrary, kind, pData);                                               \
    }                                                                                        \
    RTS_BOOL Name##_FB_Init(RTS_BOOL bInitRetains, RTS_BOOL bInCopyCode, void* pData) {       \
        return qrvclock::Init(kLibrary, kind, bInitRetains, bInCopyCode, pData);             \
    }                                                                                        \
    RTS_BOOL Name##_FB_Exit(RTS_BOOL bInCopyCode, void* pData) {                             \
        return qrvclock::Exit(kLibrary, kind, bInCopyCode, pData);                           \
    }
// Each use defines the block function plus its _FB_Init and _FB_Exit. The kind has to agree with
// the name, since it is what tells qrvclock which block is running.
DTU_DEFINE_BLOCK(DTU_GetDateAndTime, RTCLK_GetDateAndTime, qrvclock::BlockKind::kGetDateAndTime)
DTU_DEFINE_BLOCK(DTU_SetDateAndTime, RTCLK_SetDateAndTime, qrvclock::BlockKind::kSetDateAndTime)
DTU_DEFINE_BLOCK(DTU_GetTimeZoneInformation, RTCLK_GetTimeZoneInformation, qrvclock::BlockKind::kGetTimeZone)
DTU_DEFINE_BLOCK(DTU_SetTimeZoneInformation, RTCLK_SetTimeZoneInformation, qrvclock::BlockKind::kSetTimeZone)
#undef DTU_DEFINE_BLOCK

QRV_CLOCK_BLOCK_METHODS(dtu_getdateandtime, DTU_GetDateAndTime)
QRV_CLOCK_BLOCK_METHODS(dtu_setdateandtime, DTU_SetDateAndTime)
QRV_CLOCK_BLOCK_METHODS(dtu_gettimezoneinformation, DTU_GetTimeZoneInformation)
QRV_CLOCK_BLOCK_METHODS(dtu_settimezoneinformation, DTU_SetTimeZoneInformation)
QRV_IEC_SUPPLIER_VERSION(dtu_getsupplierversion, DTU_GetSupplierVersion)
QRV_IEC_WRAPPER(dtu_dateconcat, DTU_DateConcat(p->Year, p->Month, p->Day, p->pError))
QRV_IEC_WRAPPER(dtu_datesplit, DTU_DateSplit(p->Date, p->pYear, p->pMonth, p->pDay))
QRV_IEC_WRAPPER(dtu_dtconcat, DTU_DTConcat(p->Year, p->Month, p->Day, p->Hour, p->Minute, p->Second, p->pError))
QRV_IEC_WRAPPER(dtu_dtsplit, DTU_DTSplit(p->DateAndTime, p->pYear, p->pMonth, p->pDay, p->pHour, p->pMinute, p->pSecond))
QRV_IEC_WRAPPER(dtu_todconcat, DTU_TODConcat(p->Hour, p->Minute, p->Second, p->Millisecond, p->pError))
QRV_IEC_WRAPPER(dtu_todsplit, DTU_TODSplit(p->TimeOfDay, p->pHour, p->pMinute, p->pSecond, p->pMillisecond))
QRV_IEC_WRAPPER(dtu_getdayofweek, DTU_GetDayOfWeek(p->Date, p->pError))

namespace {

#define DTU_IEC_ROW(name) RTS_EXPORT_ROW(name, 0, qrvframe::kIecVersion_0500)
// The version function has its own row form because it carries a signature; the others pass 0. The
// end row must stay last.
const ApiExportRow s_iecTable[] = {
    DTU_IEC_ROW(dtu_todsplit),
    DTU_IEC_ROW(dtu_todconcat),
    DTU_IEC_ROW(dtu_settimezoneinformation__fb_exit),
    DTU_IEC_ROW(dtu_settimezoneinformation__main),
    DTU_IEC_ROW(dtu_settimezoneinformation__fb_init),
    DTU_IEC_ROW(dtu_setdateandtime__fb_exit),
    DTU_IEC_ROW(dtu_setdateandtime__main),
    DTU_IEC_ROW(dtu_setdateandtime__fb_init),
    DTU_IEC_ROW(dtu_gettimezoneinformation__fb_exit),
    DTU_IEC_ROW(dtu_gettimezoneinformation__main),
    DTU_IEC_ROW(dtu_gettimezoneinformation__fb_init),
    RTS_EXPORT_ROW(dtu_getsupplierversion, DTU_SIGNATURE_GETSUPPLIERVERSION, qrvframe::kIecVersion_0500),
    DTU_IEC_ROW(dtu_getdayofweek),
    DTU_IEC_ROW(dtu_getdateandtime__fb_exit),
    DTU_IEC_ROW(dtu_getdateandtime__main),
    DTU_IEC_ROW(dtu_getdateandtime__fb_init),
    DTU_IEC_ROW(dtu_dtsplit),
    DTU_IEC_ROW(dtu_dtconcat),
    DTU_IEC_ROW(dtu_datesplit),
    DTU_IEC_ROW(dtu_dateconcat),
    RTS_EXPORT_END,
};
#undef DTU_IEC_ROW

#define DTU_NATIVE_ROW(name) RTS_EXPORT_ROW(name, 0, 0)
// Native rows carry neither signature nor version. DTU_WorkerExecute is not listed, as it is
// reached through kWorker.
const ApiExportRow s_nativeTable[] = {
    DTU_NATIVE_ROW(DTU_GetSupplierVersion),
    DTU_NATIVE_ROW(DTU_GetDayOfWeek),
    DTU_NATIVE_ROW(DTU_TODSplit),
    DTU_NATIVE_ROW(DTU_TODConcat),
    DTU_NATIVE_ROW(DTU_DTSplit),
    DTU_NATIVE_ROW(DTU_DTConcat),
    DTU_NATIVE_ROW(DTU_DateSplit),
    DTU_NATIVE_ROW(DTU_DateConcat),
    DTU_NATIVE_ROW(DTU_SetTimeZoneInformation_FB_Exit),
    DTU_NATIVE_ROW(DTU_SetTimeZoneInformation_FB_Init),
    DTU_NATIVE_ROW(DTU_SetTimeZoneInformation),
    DTU_NATIVE_ROW(DTU_GetTimeZoneInformation_FB_Exit),
    DTU_NATIVE_ROW(DTU_GetTimeZoneInformation_FB_Init),
    DTU_NATIVE_ROW(DTU_GetTimeZoneInformation),
    DTU_NATIVE_ROW(DTU_SetDateAndTime_FB_Exit),
    DTU_NATIVE_ROW(DTU_SetDateAndTime_FB_Init),
    DTU_NATIVE_ROW(DTU_SetDateAndTime),
    DTU_NATIVE_ROW(DTU_GetDateAndTime_FB_Exit),
    DTU_NATIVE_ROW(DTU_GetDateAndTime_FB_Init),
    DTU_NATIVE_ROW(DTU_GetDateAndTime),
    DTU_NATIVE_ROW(DTU_WorkerExit),
    DTU_NATIVE_ROW(DTU_WorkerInit),
    RTS_EXPORT_END,
};
#undef DTU_NATIVE_ROW

}  // namespace

// Passing HookFunction here is what connects the worker registration to the component's start and
// stop.
QRV_LIBRARY_ENTRY(CmpQRVDTUtil, CMPID_CmpQRVDTUtil, s_iecTable, s_nativeTable, HookFunction)
