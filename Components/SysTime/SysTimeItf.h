// Monotonic clocks: a wrapping 32-bit millisecond counter for time-outs and cyclic waits,
// and 64-bit microsecond and nanosecond clocks from the performance counter for
// measurements and time stamps. Unrelated to calendar time.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_SysTime = 277;
inline constexpr RTS_UI32 CMP_VERSION_SysTime = RTS_CMP_VERSION;
inline constexpr RTS_UI32 SYSTIME_IEC_VERSION = 0x03050500;

// Setting [SysTime]: non-zero makes SysTimeGetMs count the scheduler's ticks.
inline constexpr const char* SYSTIME_SETTINGS_SECTION = "SysTime";
inline constexpr const char* SYSTIME_KEY_MS_FROM_SCHEDULER_TICKS = "WinCE.GetMsTimeFromSchedulerTicks";

// The scheduler's tick event: posted on every scheduler tick.
inline constexpr RTS_UI32 SYSTIME_CMPID_SCHEDULER = 25;
inline constexpr RTS_UI32 SYSTIME_EVT_SCHEDULER_TICK = 0x10005;
// From this parameter version on the record carries the scheduler interval.
inline constexpr RTS_UI16 SYSTIME_SCHEDULER_TICK_INTERVAL_VERSION = 2;

// Parameter record of the scheduler tick event.
struct SysTimeSchedulerTickParam {
    RTS_UI64* pNow;                 // time of the tick
    RTS_UI32 schedulerIntervalUs;  // scheduler interval in microseconds
};

// Milliseconds; never goes backwards except at the 32-bit wrap.
RTS_UI32 SysTimeGetMs(void);
// Microseconds / nanoseconds from the performance counter. ERR_PARAMETER for null; ERR_OK
// otherwise, with 0 when the counter frequency is not available.
RTS_RESULT SysTimeGetUs(RTS_UI64* pUs);
RTS_RESULT SysTimeGetNs(RTS_UI64* pNs);

// Handler of the scheduler tick event, called by the event registration with the event's
// id, parameter version and record. Advances the millisecond counter of scheduler mode.
void SysTimeOnSchedulerTick(RTS_UI32 eventId, RTS_UI16 paramVersion, const SysTimeSchedulerTickParam* pParam);

// IEC parameter records (host ABI, result in the last field).
struct systimegetms_struct {
    RTS_UI32 SysTimeGetMs;
};
struct systimegetus_struct {
    RTS_UI64* pUs;
    RTS_RESULT SysTimeGetUs;
};
struct systimegetns_struct {
    RTS_UI64* pNs;
    RTS_RESULT SysTimeGetNs;
};

extern "C" {
void systimegetms(systimegetms_struct* p);
void systimegetus(systimegetus_struct* p);
void systimegetns(systimegetns_struct* p);

RTS_RESULT SysTime__Entry(ComponentEntryRecord* pRecord);
}
