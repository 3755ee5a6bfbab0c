// The IEC functions of SysTimer and its IEC export table.
#include "SysTimerItf.h"

#include "CmpFrame.h"

namespace {

RTS_UI64 Interval(RTS_UI32 low, RTS_UI32 high) { return (static_cast<RTS_UI64>(high) << 32) | low; }

PFSYSTIMERCALLBACK CellOf(PF_SYSCPU_IEC_FUNCTION* pCell) { return reinterpret_cast<PFSYSTIMERCALLBACK>(pCell); }

}  // namespace

extern "C" {

void systimercreatecallback(systimercreatecallback_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateCallback =
        SysTimerCreateCallback(CellOf(p->pfCallback), p->param, 1, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh),
                               p->ulPriority, p->pfExceptionHandler, p->pResult);
}

void systimercreatecallback2(systimercreatecallback2_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateCallback2 =
        SysTimerCreateCallback2(CellOf(p->pfCallback), p->param, 1, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh),
                                p->ulPriority, p->ulType, p->pfExceptionHandler, p->pResult);
}

void systimercreateevent(systimercreateevent_struct* p) {
    if (p == nullptr) return;
    p->SysTimerCreateEvent =
        SysTimerCreateEvent(p->hEvent, Interval(p->ulIntervalNsLow, p->ulIntervalNsHigh), p->ulPriority, p->pResult);
}

void systimerdelete(systimerdelete_struct* p) {
    if (p != nullptr) p->SysTimerDelete = SysTimerDelete(p->hTimer);
}

void systimerstart(systimerstart_struct* p) {
    if (p != nullptr) p->SysTimerStart = SysTimerStart(p->hTimer, p->ulType, 0, 0);
}

void systimerstop(systimerstop_struct* p) {
    if (p != nullptr) p->SysTimerStop = SysTimerStop(p->hTimer);
}

void systimergetinterval(systimergetinterval_struct* p) {
    if (p != nullptr) p->SysTimerGetInterval = SysTimerGetInterval(p->hTimer, p->pullIntervalNs);
}

void systimersetinterval(systimersetinterval_struct* p) {
    if (p != nullptr) p->SysTimerSetInterval = SysTimerSetInterval(p->hTimer, p->ullIntervalNs);
}

void systimergettimestamp(systimergettimestamp_struct* p) {
    if (p != nullptr) p->SysTimerGetTimeStamp = SysTimerGetTimeStamp(p->hTimer, p->pullNs);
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
