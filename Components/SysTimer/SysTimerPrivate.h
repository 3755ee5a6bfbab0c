// Shared inside SysTimer: the timer list, the sources, the dispatch of ticks, and the
// operating-system half (the functions ending in '_', SysTimerLinux.cpp).
#pragma once

#include "IecOutsideCall.h"
#include "SysTaskItf.h"
#include "SysTimerItf.h"

namespace systimer {

inline constexpr const char* kOwner = "SysTimer";

// flags change on the source's thread and on the caller's.
inline RTS_UI32 LoadFlags(const SysTimerInfo* p) { return __atomic_load_n(&p->flags, __ATOMIC_ACQUIRE); }
inline void SetFlags(SysTimerInfo* p, RTS_UI32 bits) { __atomic_or_fetch(&p->flags, bits, __ATOMIC_ACQ_REL); }
inline void ClearFlags(SysTimerInfo* p, RTS_UI32 bits) { __atomic_and_fetch(&p->flags, ~bits, __ATOMIC_ACQ_REL); }
inline RTS_UI32 LoadOsTimer(const SysTimerInfo* p) { return __atomic_load_n(&p->osTimer, __ATOMIC_ACQUIRE); }
inline void StoreOsTimer(SysTimerInfo* p, RTS_UI32 id) { __atomic_store_n(&p->osTimer, id, __ATOMIC_RELEASE); }

// The record of a handle that names a timer of the list; null otherwise.
SysTimerInfo* Record(SysTimerHandle hTimer);
// Returns a record that has left the list to the pool.
void PutRecord(SysTimerInfo* pTimer);

// --- sources (SysTimerSources.cpp) -----------------------------------------------------------
// A source taken off a timer that still has to be waited for and given up: its thread may be
// in a call. Reaped without the control lock held.
struct SourceReap {
    RTS_UI32 source = SYSTIMER_SOURCE_MULTIMEDIA;
    void* pSource = nullptr;  // the multimedia source, or the task of a thread source
    SysEventHandle hEvent = RTS_INVALID_HANDLE;
    RTS_UI32 interrupt = 0;
};

// Starts the timer on the configured source (the caller holds the control lock and has checked
// that the timer is stopped).
RTS_RESULT StartOnSource(SysTimerInfo* pTimer, SourceReap* pReap);
// Stops the timer on the source it was started on. A multimedia source stopped from its own
// callback only ends after that callback; with bRelease it is given up at once, else it stays
// on the record until the next start, stop or deletion from another thread.
void StopOnSource(SysTimerInfo* pTimer, SourceReap* pReap, bool bRelease);
// Starts the multimedia source of a running timer again with its current interval.
RTS_RESULT RestartMultimedia(SysTimerInfo* pTimer, SourceReap* pReap);
// False when the source's thread could not be stopped: it may still call the callback with the
// timer's record and wait on the interrupt's event, which then stay (logged).
bool Reap(const SourceReap& reap);

// Forgets the handles of the timers IEC code created (the timers go with the pool).
void ForgetIecTimers();

namespace testing {
// The timer that an IEC handle names, or -1.
SysTimerHandle IecTimer(SysTimerHandle hTimer);
}  // namespace testing

// --- calls and dispatch (SysTimerDispatch.cpp) ------------------------------------------------
// IEC callbacks run as calls into their application (its removal waits for them); bound at
// ImportFunctions.
ieccall::OutsideCall& IecCall();
// Calls the callback in its native or IEC form.
void CallCallback(SysTimerInfo* pTimer);
// The tick of the multimedia source (user data: the timer) for the grid point deadlineNs.
void MultimediaTick(void* pUser, RTS_UI64 deadlineNs);
// The bodies of the thread sources (task parameter: the timer).
RTS_UI32 InterruptThread(SysTaskEntryParam* pParam);
RTS_UI32 TickThread(SysTaskEntryParam* pParam);
// The timer whose multimedia callback runs on the calling thread, or null.
SysTimerInfo* CurrentTimer();
// When the calling thread runs this timer's callback, its record goes back to the pool only
// once the callback has returned; true then.
bool DeferReleaseToCallbackEnd(SysTimerInfo* pTimer);

}  // namespace systimer

// --- the operating-system half ----------------------------------------------------------------
// The multimedia source's minimum period in nanoseconds; ERR_FAILED when it has none.
RTS_RESULT SysTimerGetMinPeriod_(RTS_UI64* pullNs);
// Starts the multimedia source for the timer: its handle, and in *pulOsTimer its id, stored
// before the source can first tick. Null when it cannot start (*pulOsTimer is then undefined).
void* SysTimerMultimediaStart_(SysTimerInfo* pTimer, RTS_UI32 ulDelayMs, RTS_UI32 bPeriodic, RTS_UI32* pulOsTimer);
// No tick starts after this; the handle stays for SysTimerMultimediaKill_.
void SysTimerMultimediaCancel_(void* pSource);
// Stops the source and releases it: waits for a running tick, except on the source's own thread.
RTS_RESULT SysTimerMultimediaKill_(void* pSource);
bool SysTimerMultimediaIsCallingThread_(void* pSource);
// The interrupt emulation of the system driver: connect an interrupt to an event, acknowledge
// it, disable it, and the kernel I/O controls of the board's image.
RTS_RESULT SysTimerInterruptInitialize_(RTS_UI32 ulInterrupt, SysEventHandle hEvent);
RTS_RESULT SysTimerInterruptDone_(RTS_UI32 ulInterrupt);
RTS_RESULT SysTimerInterruptDisable_(RTS_UI32 ulInterrupt);
RTS_RESULT SysTimerKernelIoControl_(RTS_UI32 ulCode, const void* pIn, RTS_UI32 ulInSize);
// Applies an OS priority (0-255, not mapped) to a task's thread.
RTS_RESULT SysTimerSetThreadPriority_(SysTaskHandle hTask, RTS_UI32 ulOSPriority);
// Sleeps to the next millisecond of the runtime clock, or until *pCancel is set.
void SysTimerSleepTillTick_(const RTS_UI32* pCancel);
