// Monotonic time. The millisecond counter follows the platform's tick count, or, when
// [SysTime] WinCE.GetMsTimeFromSchedulerTicks is set, the scheduler's own ticks, so that
// every millisecond time-out of the runtime runs on the PLC's time base.
#include "SysTimeItf.h"

#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysTimeTestHooks.h"

#include <atomic>
#include <mutex>

namespace {

// The tick count only counts as wrapped when it jumps from the last 65535 ms below 2^32
// to the first 4096 ms; any other step backwards is a glitch and is not reported.
constexpr RTS_UI32 kWrapWindowStart = 0xFFFF0000u;
constexpr RTS_UI32 kWrapWindowEnd = 4096;
// A tick count half the 32-bit range or more ahead of the last accepted one lies behind it
// across the wrap: a reading a delayed thread took before another thread accepted the wrap.
// Taken as forward, it would set the clock back to before the wrap and freeze it there.
constexpr RTS_UI32 kHalfRange = 0x80000000u;
// No tick count accepted yet: the first one is taken as it is.
constexpr RTS_UI64 kNoTickYet = ~0ull;

// Plain words shared by every thread; atomics keep concurrent callers from tearing them.
std::atomic<RTS_UI32> s_msFromSchedulerTicks{0};
std::atomic<bool> s_tickCallbackRegistered{false};
std::atomic<RTS_UI32> s_currentMs{0};
std::atomic<RTS_UI64> s_lastTickCount{kNoTickYet};
// Microseconds of scheduler ticks not yet counted as a full millisecond.
std::atomic<RTS_UI32> s_carryUs{0};
std::atomic<double> s_usFactor{0.0};
std::atomic<double> s_nsFactor{0.0};
std::atomic<bool> s_badTickLogged{false};
// Serialises the registration so that two first callers cannot register the handler twice.
pal::CountedLock<std::mutex> s_registerLock;

// Adapter from the event manager's callback to the tick handler.
void OnSchedulerTickEvent(EventParameter* pEventParam) {
    if (pEventParam == nullptr) return;
    SysTimeOnSchedulerTick(pEventParam->EventId, pEventParam->usVersion,
                           static_cast<const SysTimeSchedulerTickParam*>(pEventParam->pParameter));
}

// Until the scheduler has created its tick event the open fails and the tick count is used.
RTS_RESULT RegisterWithEventManager() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventOpen(SYSTIME_EVT_SCHEDULER_TICK, SYSTIME_CMPID_SCHEDULER, &result);
    if (hEvent == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    result = EventRegisterCallbackFunction(hEvent, OnSchedulerTickEvent, 0);
    return result == ERR_DUPLICATE ? ERR_OK : result;
}

std::atomic<systime::testing::TickRegistrar> s_registrar{RegisterWithEventManager};

bool SchedulerTicksActive() {
    if (s_tickCallbackRegistered.load(std::memory_order_acquire)) return true;
    // Someone else registering right now: this call still answers from the tick count.
    std::unique_lock guard(s_registerLock, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    if (s_tickCallbackRegistered.load(std::memory_order_acquire)) return true;
    if (s_registrar.load()() != ERR_OK) return false;
    s_tickCallbackRegistered.store(true, std::memory_order_release);
    return true;
}

RTS_UI32 MsFromTickCount() {
    const RTS_UI32 tick = pal::TickMs();
    RTS_UI64 stored = s_lastTickCount.load(std::memory_order_relaxed);
    for (;;) {
        const auto last = static_cast<RTS_UI32>(stored);
        const bool forward = tick >= last && tick - last < kHalfRange;
        const bool accepted =
            stored == kNoTickYet || forward || (last > kWrapWindowStart && tick < kWrapWindowEnd);
        if (!accepted) return last;
        if (s_lastTickCount.compare_exchange_weak(stored, tick, std::memory_order_relaxed)) return tick;
    }
}

RTS_RESULT ReadScaledCounter(RTS_UI64* pTime, std::atomic<double>& factor, double unitsPerSecond) {
    if (pTime == nullptr) return ERR_PARAMETER;
    double f = factor.load(std::memory_order_relaxed);
    if (f == 0.0) {
        // Two first callers compute the same value; either store is right.
        const RTS_UI64 frequency = pal::PerfFrequency();
        if (frequency != 0) {
            f = unitsPerSecond / static_cast<double>(frequency);
            factor.store(f, std::memory_order_relaxed);
        }
    }
    if (f == 0.0) {
        *pTime = 0;
        return ERR_OK;
    }
    *pTime = static_cast<RTS_UI64>(static_cast<double>(pal::PerfCounter()) * f);
    return ERR_OK;
}

void ReadSettings() {
    RTS_I32 value = 0;
    if (SettgGetIntValue(SYSTIME_SETTINGS_SECTION, SYSTIME_KEY_MS_FROM_SCHEDULER_TICKS, &value, 0, 0) == ERR_OK) {
        s_msFromSchedulerTicks.store(static_cast<RTS_UI32>(value), std::memory_order_relaxed);
    }
}

}  // namespace

RTS_UI32 SysTimeGetMs(void) {
    if (s_msFromSchedulerTicks.load(std::memory_order_relaxed) != 0 && SchedulerTicksActive()) {
        return s_currentMs.load(std::memory_order_relaxed);
    }
    const RTS_UI32 ms = MsFromTickCount();
    s_currentMs.store(ms, std::memory_order_relaxed);
    return ms;
}

RTS_RESULT SysTimeGetUs(RTS_UI64* pUs) { return ReadScaledCounter(pUs, s_usFactor, 1000000.0); }

RTS_RESULT SysTimeGetNs(RTS_UI64* pNs) { return ReadScaledCounter(pNs, s_nsFactor, 1000000000.0); }

void SysTimeOnSchedulerTick(RTS_UI32 eventId, RTS_UI16 paramVersion, const SysTimeSchedulerTickParam* pParam) {
    if (eventId != SYSTIME_EVT_SCHEDULER_TICK) return;
    if (paramVersion < SYSTIME_SCHEDULER_TICK_INTERVAL_VERSION) {
        s_currentMs.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (pParam == nullptr) {
        if (!s_badTickLogged.exchange(true)) {
            LogAdd(STD_LOGGER, CMPID_SysTime, LOG_ERROR, ERR_PARAMETER, 0,
                   "Scheduler tick without its parameter record: the millisecond counter does not advance");
        }
        return;
    }
    // Carry what a tick leaves below a full millisecond into the next tick, so that an
    // interval of 1500 us or 500 us still advances the counter at the scheduler's rate.
    // The tick callback runs on the scheduler's timer thread only.
    const RTS_UI64 us = static_cast<RTS_UI64>(s_carryUs.load(std::memory_order_relaxed)) + pParam->schedulerIntervalUs;
    s_carryUs.store(static_cast<RTS_UI32>(us % 1000), std::memory_order_relaxed);
    s_currentMs.fetch_add(static_cast<RTS_UI32>(us / 1000), std::memory_order_relaxed);
}

extern "C" {

void systimegetms(systimegetms_struct* p) {
    if (p != nullptr) p->SysTimeGetMs = SysTimeGetMs();
}

void systimegetus(systimegetus_struct* p) {
    if (p != nullptr) p->SysTimeGetUs = SysTimeGetUs(p->pUs);
}

void systimegetns(systimegetns_struct* p) {
    if (p != nullptr) p->SysTimeGetNs = SysTimeGetNs(p->pNs);
}

}  // extern "C"

namespace systime::testing {

void Reset() {
    s_msFromSchedulerTicks = 0;
    s_tickCallbackRegistered = false;
    s_currentMs = 0;
    s_lastTickCount = kNoTickYet;
    s_carryUs = 0;
    s_usFactor = 0.0;
    s_nsFactor = 0.0;
    s_badTickLogged = false;
    s_registrar = RegisterWithEventManager;
}

void SetMsFromSchedulerTicks(RTS_UI32 value) { s_msFromSchedulerTicks = value; }

void SetTickRegistrar(TickRegistrar registrar) {
    s_registrar = registrar != nullptr ? registrar : RegisterWithEventManager;
}

}  // namespace systime::testing

namespace {

cmpframe::CmLink s_cm;

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(systimegetms, 0, SYSTIME_IEC_VERSION),
    RTS_EXPORT_ROW(systimegetus, 0, SYSTIME_IEC_VERSION),
    RTS_EXPORT_ROW(systimegetns, 0, SYSTIME_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTimeGetNs, 0, 0),
    RTS_EXPORT_ROW(SysTimeGetUs, 0, 0),
    RTS_EXPORT_ROW(SysTimeGetMs, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_SysTime; }

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
        case CH_PREINIT:
            s_currentMs = 0;
            s_carryUs = 0;
            break;
        case CH_INIT:
            ReadSettings();
            break;
        default:
            break;
    }
    return ERR_OK;
}

}  // namespace

extern "C" RTS_RESULT SysTime__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_SysTime, ExportFunctions, GetVersion, HookFunction});
}
