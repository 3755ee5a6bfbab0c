// The IEC functions of SysTimer and its IEC export table. Timer handles that IEC code holds are
// ids (PalHandles.h): a deleted, foreign or zero handle is refused and logged, never taken for a
// timer record.
#include "SysTimerPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "PalHandles.h"

namespace {

using Busy = pal::HandleUse::Busy;

pal::HandleTable s_iecTimers({CMPID_SysTimer, "timer", ERR_PARAMETER, ERR_PARAMETER, pal::FinishWith<SysTimerDelete>},
                             LogAdd);

// The handle IEC code gets for a new timer. A callback parameter of -1 stands for the timer's
// own handle: the callback gets the handle IEC code knows.
SysTimerHandle Publish(SysTimerHandle hTimer, RTS_UINTPTR param, RTS_RESULT* pResult) {
    SysTimerHandle h = s_iecTimers.AddNative(hTimer, pResult);
    if (h != RTS_INVALID_HANDLE && (param == SYSTIMER_PARAM_OWN_HANDLE || param == 0xFFFFFFFFu)) {
        SysTimerSetCallbackParameter(hTimer, reinterpret_cast<RTS_UINTPTR>(h));
    }
    return h;
}

RTS_UI64 Interval(RTS_UI32 low, RTS_UI32 high) { return (static_cast<RTS_UI64>(high) << 32) | low; }

PFSYSTIMERCALLBACK CellOf(PF_SYSCPU_IEC_FUNCTION* pCell) { return reinterpret_cast<PFSYSTIMERCALLBACK>(pCell); }

}  // namespace

void systimer::ForgetIecTimers() { s_iecTimers.Clear(); }

SysTimerHandle systimer::testing::IecTimer(SysTimerHandle hTimer) {
    pal::HandleUse use(s_iecTimers, "test", hTimer);
    return use ? use.native() : RTS_INVALID_HANDLE;
}

extern "C" {

void systimercreatecallback(systimercreatecallback_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateCallback =
        Publish(SysTimerCreateCallback(CellOf(p->pfCallback), p->param, 1, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh),
                                       p->ulPriority, p->pfExceptionHandler, p->pResult),
                p->param, p->pResult);
}

void systimercreatecallback2(systimercreatecallback2_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateCallback2 = Publish(
        SysTimerCreateCallback2(CellOf(p->pfCallback), p->param, 1, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh),
                                p->ulPriority, p->ulType, p->pfExceptionHandler, p->pResult),
        p->param, p->pResult);
}

void systimercreateevent(systimercreateevent_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateEvent = Publish(
        SysTimerCreateEvent(p->hEvent, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh), p->ulPriority, p->pResult), 0,
        p->pResult);
}

// A timer deleted while another task calls on it goes when that call has returned; its own
// callback may delete it (the record then goes when the callback has returned).
void systimerdelete(systimerdelete_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimerdelete", p->hTimer);
    p->SysTimerDelete = use.Close(Busy::Defer);
}

void systimerstart(systimerstart_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimerstart", p->hTimer);
    p->SysTimerStart = use ? SysTimerStart(use.native(), p->ulType, 0, 0) : use.refusal();
}

void systimerstop(systimerstop_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimerstop", p->hTimer);
    p->SysTimerStop = use ? SysTimerStop(use.native()) : use.refusal();
}

void systimergetinterval(systimergetinterval_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimergetinterval", p->hTimer);
    p->SysTimerGetInterval = use ? SysTimerGetInterval(use.native(), p->pullIntervalNs) : use.refusal();
}

void systimersetinterval(systimersetinterval_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimersetinterval", p->hTimer);
    p->SysTimerSetInterval = use ? SysTimerSetInterval(use.native(), p->ullIntervalNs) : use.refusal();
}

void systimergettimestamp(systimergettimestamp_struct* p) {
    if (p == nullptr) return;
    pal::HandleUse use(s_iecTimers, "systimergettimestamp", p->hTimer);
    p->SysTimerGetTimeStamp = use ? SysTimerGetTimeStamp(use.native(), p->pullNs) : use.refusal();
}

void systimermaxtimer(systimermaxtimer_struct* p) {
    if (p != nullptr) p->SysTimerMaxTimer = SysTimerMaxTimer(p->pulMaxTimer);
}

}  // extern "C"

extern const ApiExportRow g_sysTimerIecTable[] = {
    RTS_EXPORT_ROW(systimercreatecallback, 0xE5D4A503, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimercreatecallback2, 0x337F2137, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimercreateevent, 0xA540A9F1, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimerdelete, 0xE1762326, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimerstart, 0xE6A9B3FA, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimerstop, 0x6374B953, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimergetinterval, 0x1B0A9C63, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimersetinterval, 0x2AF11037, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimergettimestamp, 0xFE525971, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_ROW(systimermaxtimer, 0xFF05757E, SYSTIMER_IEC_VERSION),
    RTS_EXPORT_END,
};
