// Timers: a callback run periodically or once, with a resolution of one millisecond, outside
// the task threads. The scheduler's tick is a periodic timer and its supervision a one-shot
// timer; IEC code creates timers with an IEC function as callback.
//
// Four sources, chosen by [SysTimer] settings at each start: the periodic timer source of the
// platform (the default: a timer thread of its own per timer, at the highest real-time
// priority), the system timing interrupt or any interrupt (an object of the interrupt
// component, SysInt) with an interrupt thread, and a thread that calls the callback at every
// millisecond. A running timer is stopped on the
// source it was started on, whatever the settings say by then.
#pragma once

#include "CmpStd.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"

struct SysExceptTryFrame;

inline constexpr RTS_UI32 CMPID_SysTimer = 278;
inline constexpr RTS_UI32 CMP_VERSION_SysTimer = RTS_CMP_VERSION;
// Version of every row of the IEC table.
inline constexpr RTS_UI32 SYSTIMER_IEC_VERSION = 0x03050500;

// The address of the timer's SysTimerInfo; RTS_INVALID_HANDLE is invalid.
typedef RTS_HANDLE SysTimerHandle;

// SysTimerType
inline constexpr RTS_UI32 SYSTIMER_TYPE_NONE = 0;
inline constexpr RTS_UI32 SYSTIMER_TYPE_PERIODIC = 1;
inline constexpr RTS_UI32 SYSTIMER_TYPE_ONESHOT = 2;

// SysTimerSource: where a timer runs.
inline constexpr RTS_UI32 SYSTIMER_SOURCE_MULTIMEDIA = 0;
inline constexpr RTS_UI32 SYSTIMER_SOURCE_SYSINT = 1;
inline constexpr RTS_UI32 SYSTIMER_SOURCE_IRQ = 2;
inline constexpr RTS_UI32 SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK = 3;

// SysTimerInfo::flags
inline constexpr RTS_UI32 SYSTIMER_FLAG_MULTIMEDIA = 0x1;   // started on the multimedia source
inline constexpr RTS_UI32 SYSTIMER_FLAG_IN_CALLBACK = 0x2;  // its multimedia callback runs
inline constexpr RTS_UI32 SYSTIMER_FLAG_HAS_FOLLOWER = 0x4;

// osTimer of a stopped timer.
inline constexpr RTS_UI32 SYSTIMER_NO_OS_TIMER = 0xFFFFFFFFu;
// A callback parameter of -1 at SysTimerStart is replaced by the timer's own handle. Both the
// full-width -1 and a 32-bit -1 (0xFFFFFFFF, from a 32-bit variable) count.
inline constexpr RTS_UINTPTR SYSTIMER_PARAM_OWN_HANDLE = static_cast<RTS_UINTPTR>(-1);
// A tick whose grid point lies more than this before the interval has passed since the grid
// point of the last call is dropped (an interval between whole milliseconds).
inline constexpr RTS_UI64 SYSTIMER_EARLY_TICK_NS = 100000;
// The system timing interrupt of the "SysInt" source, and the only interval it serves.
inline constexpr RTS_UI32 SYSTIMER_SYSINT_INTERRUPT = 10;
inline constexpr RTS_UI64 SYSTIMER_SYSINT_INTERVAL_NS = 1000000;
// Kernel I/O controls of the board's operating-system image for the "SysInt" source.
inline constexpr RTS_UI32 SYSTIMER_IOCTL_HAL_TIMING_ENABLE = 0x01010050;
inline constexpr RTS_UI32 SYSTIMER_IOCTL_HAL_RELEASE_SYSINTR = 0x010100D8;
// How long stopping a timer waits for a running callback before its thread is ended by force.
inline constexpr RTS_UI32 SYSTIMER_STOP_WAIT_MS = 2000;

// Settings [SysTimer], read at each SysTimerStart ("WinCE.Priority" again at each SysTimerStop).
inline constexpr const char* SYSTIMER_SETTINGS_SECTION = "SysTimer";
// OS priority (0-255, not mapped) of the source thread; only when it is present is the source
// read from "WinCE.TimerSource", else every timer runs on the multimedia source.
inline constexpr const char* SYSTIMER_KEY_PRIORITY = "WinCE.Priority";
// "Multimedia", "SysInt", "IRQ" or "ThreadWaitTillTick" (exact case; anything else: "Multimedia").
inline constexpr const char* SYSTIMER_KEY_TIMER_SOURCE = "WinCE.TimerSource";
inline constexpr const char* SYSTIMER_KEY_IRQ_NUMBER = "WinCE.IRQNumber";
// No kernel here can be told to time the system interrupt: that control always fails, and the
// "SysInt" source starts only with this key non-zero.
inline constexpr const char* SYSTIMER_KEY_IGNORE_HAL_TIMING_FAILURE = "WinCE.IgnoreFailureOfIoCtrlHalTimingEnable";
inline constexpr RTS_I32 SYSTIMER_TIMER_SOURCE_SIZE = 31;  // 30 characters and the terminator

// Native callback: called with the callback parameter (the timer's handle when started with -1).
// An IEC callback is called with a SysTimerIecCallbackParam.
typedef void (*PFSYSTIMERCALLBACK)(RTS_UINTPTR param);
// Called for an exception in the timer's callback; its answer is the dispatcher's handler answer.
typedef RTS_RESULT (*PFSYSTIMEREXCEPTIONHANDLER)(SysTimerHandle hTimer, RTS_UI32 ulCode, RTS_UINTPTR ulIP,
                                                 RTS_UINTPTR ulBP, RTS_UINTPTR ulSP);

// The parameter block of an IEC callback (host ABI: the parameter can be a handle).
struct SysTimerIecCallbackParam {
    RTS_UINTPTR param;
    RTS_UI32 result;  // written by the IEC function
};

// One per timer, from the timer pool; handed to callers by SysTimerGetInfo. The fields up to
// pTryFrame keep their documented order (the exception dispatcher reads them); the fields
// behind it belong to this component.
struct SysTimerInfo {
    // Native: the callback. IEC (iecCallback 1): the address of a variable that holds the IEC
    // function's address.
    PFSYSTIMERCALLBACK pfCallback;
    PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler;
    RTS_UI32 param;    // the low 32 bits of callbackParam
    RTS_UI32 osTimer;  // the running source's id (the OS id of its thread); -1 when stopped
    SysTimerHandle follower;
    RTS_UI64 intervalNs;
    RTS_UI64 startNs;     // SysTimeGetNs when the multimedia source was started (0 before)
    RTS_UI64 lastCallNs;  // SysTimeGetNs at the last call of a periodic multimedia timer
    RTS_UI32 type;
    RTS_UI32 priority;  // below 256
    RTS_UI32 iecCallback;
    RTS_UI32 flags;
    SysEventHandle interruptEvent;
    RTS_UI32 interruptNumber;
    SysExceptTryFrame* pTryFrame;  // head of the timer's try frames (SysExcept)
    // --- component-owned ---
    RTS_UINTPTR callbackParam;  // what the callback receives
    RTS_UI32 source;            // SysTimerSource the timer was last started on
    void* pSource;              // the running source's own record
    // The grid point (platform clock) that the last call of the multimedia source served, 0
    // before the first call after a start: the running call's own while its callback runs.
    RTS_UI64 lastGridNs;
};

// ---------------------------------------------------------------------------------------------
// Native functions
SysTimerHandle SysTimerCreateCallback(PFSYSTIMERCALLBACK pfCallback, RTS_UINTPTR param, RTS_UI32 iecCallback,
                                      RTS_UI64 ullIntervalNs, RTS_UI32 ulPriority,
                                      PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult);
// Creates a stopped timer. ERR_PARAMETER for a null callback or a priority of 256 or more.
SysTimerHandle SysTimerCreateCallback2(PFSYSTIMERCALLBACK pfCallback, RTS_UINTPTR param, RTS_UI32 iecCallback,
                                       RTS_UI64 ullIntervalNs, RTS_UI32 ulPriority, RTS_UI32 ulType,
                                       PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult);
// Not supported: RTS_INVALID_HANDLE with ERR_NOT_IMPLEMENTED.
SysTimerHandle SysTimerCreateEvent(SysEventHandle hEvent, RTS_UI64 ullIntervalNs, RTS_UI32 ulPriority,
                                   RTS_RESULT* pResult);
RTS_RESULT SysTimerDelete(SysTimerHandle hTimer);
SysTimerHandle SysTimerOpen(SysTimerInfo* pTimer, RTS_RESULT* pResult);
RTS_RESULT SysTimerClose(SysTimerHandle hTimer);
// ERR_OK also for a timer that runs already (nothing changes). ERR_PARAMETER for a type other
// than periodic or one-shot (or an interval the "SysInt" source does not serve), ERR_FAILED
// when the source cannot start. The last two arguments are not used.
RTS_RESULT SysTimerStart(SysTimerHandle hTimer, RTS_UI32 ulType, RTS_UI32 ulUnused1, RTS_UI32 ulUnused2);
RTS_RESULT SysTimerStop(SysTimerHandle hTimer);
// ERR_PARAMETER below the minimum period; ERR_NOT_INITIALIZED when a timer running on another
// source than the multimedia one cannot take it (it keeps its old rhythm).
RTS_RESULT SysTimerSetInterval(SysTimerHandle hTimer, RTS_UI64 ullIntervalNs);
RTS_RESULT SysTimerGetInterval(SysTimerHandle hTimer, RTS_UI64* pullIntervalNs);
// Nanoseconds since the multimedia source was started: ERR_NOT_INITIALIZED when never started
// there, ERR_VALUE_OVERFLOW when the clock stands behind the start.
RTS_RESULT SysTimerGetTimeStamp(SysTimerHandle hTimer, RTS_UI64* pullNs);
RTS_RESULT SysTimerGetMinResolution(SysTimerHandle hTimer, RTS_UI64* pullNs);
RTS_RESULT SysTimerSetCallbackParameter(SysTimerHandle hTimer, RTS_UINTPTR param);
RTS_RESULT SysTimerSetResetFollowing(SysTimerHandle hTimer);
SysTimerHandle SysTimerExistsTimer(RTS_UI32 ulPriority, RTS_UI64 ullIntervalNs, RTS_RESULT* pResult);
RTS_UI32 SysTimerFitTimer(SysTimerHandle hTimer, RTS_UI32 ulPriority, RTS_UI64 ullIntervalNs, RTS_RESULT* pResult);
SysTimerHandle SysTimerGetFirst(RTS_RESULT* pResult);
SysTimerHandle SysTimerGetNext(SysTimerHandle hTimer, RTS_RESULT* pResult);
SysTimerInfo* SysTimerGetInfo(SysTimerHandle hTimer, RTS_RESULT* pResult);
// The timer whose callback runs on the calling thread; else RTS_INVALID_HANDLE with ERR_NOT_SUPPORTED.
SysTimerHandle SysTimerGetCurrent(RTS_RESULT* pResult);
RTS_RESULT SysTimerCallCallback(SysTimerHandle hTimer);
// The handler SysTimer registers with SysExcept: ulOSHandle is a timer's running osTimer (or a
// timer handle, where one fits the 32-bit argument). ERR_FAILED when no timer with an exception
// handler matches.
RTS_RESULT SysTimerGenerateException(RTS_UI32 ulOSHandle, RTS_UI32 ulCode, SysCpuContext context);
RTS_RESULT SysTimerGetContext(SysTimerHandle hTimer, SysCpuContext* pContext);
RTS_RESULT SysTimerMaxTimer(RTS_UI32* pulMaxTimer);
RTS_RESULT SysTimerRegisterBasePointer(SysTimerHandle hTimer, RTS_UINTPTR ulBasePointer);

// ---------------------------------------------------------------------------------------------
// IEC parameter records (host ABI, the result in the last field)
struct systimercreatecallback_struct {
    PF_SYSCPU_IEC_FUNCTION* pfCallback;  // address of a variable holding the IEC function's address
    RTS_UINTPTR param;
    RTS_UI32 ulIntervalNsLow;
    RTS_UI32 ulIntervalNsHigh;
    RTS_UI32 ulPriority;
    PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler;
    RTS_RESULT* pResult;
    SysTimerHandle SysTimerCreateCallback;
};
struct systimercreatecallback2_struct {
    PF_SYSCPU_IEC_FUNCTION* pfCallback;
    RTS_UINTPTR param;
    RTS_UI32 ulIntervalNsLow;
    RTS_UI32 ulIntervalNsHigh;
    RTS_UI32 ulPriority;
    RTS_UI32 ulType;
    PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler;
    RTS_RESULT* pResult;
    SysTimerHandle SysTimerCreateCallback2;
};
struct systimercreateevent_struct {
    SysEventHandle hEvent;
    RTS_UI32 ulIntervalNsLow;
    RTS_UI32 ulIntervalNsHigh;
    RTS_UI32 ulPriority;
    RTS_RESULT* pResult;
    SysTimerHandle SysTimerCreateEvent;
};
struct systimerdelete_struct {
    SysTimerHandle hTimer;
    RTS_RESULT SysTimerDelete;
};
struct systimerstart_struct {
    SysTimerHandle hTimer;
    RTS_UI32 ulType;
    RTS_RESULT SysTimerStart;
};
struct systimerstop_struct {
    SysTimerHandle hTimer;
    RTS_RESULT SysTimerStop;
};
struct systimergetinterval_struct {
    SysTimerHandle hTimer;
    RTS_UI64* pullIntervalNs;
    RTS_RESULT SysTimerGetInterval;
};
struct systimersetinterval_struct {
    SysTimerHandle hTimer;
    RTS_UI64 ullIntervalNs;
    RTS_RESULT SysTimerSetInterval;
};
struct systimergettimestamp_struct {
    SysTimerHandle hTimer;
    RTS_UI64* pullNs;
    RTS_RESULT SysTimerGetTimeStamp;
};
struct systimermaxtimer_struct {
    RTS_UI32* pulMaxTimer;  // not used
    RTS_RESULT SysTimerMaxTimer;
};
static_assert(offsetof(systimersetinterval_struct, ullIntervalNs) % 8 == 0);

extern "C" {
void systimercreatecallback(systimercreatecallback_struct* p);
void systimercreatecallback2(systimercreatecallback2_struct* p);
void systimercreateevent(systimercreateevent_struct* p);
void systimerdelete(systimerdelete_struct* p);
void systimerstart(systimerstart_struct* p);
void systimerstop(systimerstop_struct* p);
void systimergetinterval(systimergetinterval_struct* p);
void systimersetinterval(systimersetinterval_struct* p);
void systimergettimestamp(systimergettimestamp_struct* p);
void systimermaxtimer(systimermaxtimer_struct* p);

RTS_RESULT SysTimer__Entry(ComponentEntryRecord* pRecord);
}
