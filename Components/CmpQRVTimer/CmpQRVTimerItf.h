// CmpQRVTimer: one-shot and periodic timers for IEC code that send a callback-library event
// (class 16, a value chosen at creation) when they expire. All timers share one periodic system
// timer at the platform's minimum period (1 ms here) that drives a timing wheel of 32 slots; the
// wheel and its system timer are set up exactly once, by the first create.
//
// A timer handle is the address of its TMR_Timer (heap, below 4 GiB, or caller memory); every
// function checks it against the live timers first. The timers that lie in an application's
// memory are stopped and forgotten before that memory is reinitialised or freed.
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"

inline constexpr RTS_UI32 CMPID_CmpQRVTimer = 0x4016;
inline constexpr RTS_UI16 TMR_SUPPLIER_VERSION = 1;
inline constexpr const char* TMR_COMPONENT_NAME = "CmpQRVTimer";

inline constexpr QRV_RESULT TMR_ERR_INVALID_HANDLE = 5503;
inline constexpr QRV_RESULT TMR_ERR_NO_MEMORY = 5504;  // no memory, or memory null or too small
inline constexpr QRV_RESULT TMR_ERR_TIME = 5505;       // below the resolution or not a multiple of it

// TMR_Timer::Flags
inline constexpr RTS_UI16 TMR_FLAG_EXPIRED = 0x2;
inline constexpr RTS_UI16 TMR_FLAG_RUNNING = 0x4;  // linked in the wheel (or its event being sent)
inline constexpr RTS_UI16 TMR_FLAG_PERIODIC = 0x8;
inline constexpr RTS_UI16 TMR_FLAG_HEAP = 0x10;
inline constexpr RTS_UI16 TMR_FLAG_OPTION = 0x20;  // the fourth create argument was TRUE

inline constexpr RTS_I16 TMR_EVENT_CLASS = 16;
inline constexpr RTS_UI32 TMR_WHEEL_SLOTS = 32;
inline constexpr RTS_UI32 TMR_SYSTEM_TIMER_PRIORITY = 20;
// TMR_GetProperty
inline constexpr RTS_UI16 TMR_PROPERTY_RESOLUTION = 200;

struct TMR_Timer {
    TMR_Timer* Next;  // links in its wheel slot
    TMR_Timer* Prev;
    RTS_I16 Event;
    RTS_UI16 Flags;
    RTS_UI32 Due;       // wheel count at which it expires; it sits in slot Due mod 32
    RTS_UI32 Interval;  // resolution steps
    RTS_UI32 Value;     // sent with the event
};

RTS_UI32 TMR_GetSize(RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption);
QRV_HANDLE TMR_CreateH(RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption, RTS_I16 Event,
                       QRV_RESULT* pResult);
QRV_HANDLE TMR_CreateP(RTS_BOOL bPeriodic, RTS_UI32 ulTimeNs, RTS_UI32 ulValue, RTS_BOOL bOption, RTS_I16 Event,
                       RTS_UI32 ulMemSize, void* pMemory, QRV_RESULT* pResult);
QRV_RESULT TMR_Start(QRV_HANDLE hTimer);
QRV_RESULT TMR_Stop(QRV_HANDLE hTimer);
QRV_RESULT TMR_Delete(QRV_HANDLE hTimer);
QRV_RESULT TMR_GetQuality(QRV_HANDLE hTimer, TMR_Quality* pQuality);
RTS_UI32 TMR_GetProperty(RTS_UI16 usProperty);
RTS_UI16 TMR_GetSupplierVersion(RTS_BOOL bDummy);

extern "C" RTS_RESULT CmpQRVTimer__Entry(ComponentEntryRecord* pRecord);
