// The periodic timer source: what the device's multimedia timer offered (a callback every n
// milliseconds, or once after n milliseconds, on a timer thread of its own), built on a thread of
// this layer that sleeps to absolute deadlines with clock_nanosleep(TIMER_ABSTIME) on the
// runtime clock (PalTime.h).
//
// - Deadlines lie on a fixed grid from the start (start + k x period): a late wake-up does not
//   shift the following ones; deadlines that passed unseen while a call ran are skipped. Each
//   call is told the deadline it serves, so that the caller can reason on the grid rather than
//   on the moment the thread happened to wake.
// - With the fake clock the thread follows the clock: it wakes once a test has moved the clock
//   past its deadline, and never moves the clock itself.
// - Killing a timer stops it: no call starts afterwards, and a call that runs is waited for, so
//   the caller may free what the callback uses. Killed from inside its own callback, the timer
//   ends once that callback has returned, and its thread releases itself.
#pragma once

#include "PalThread.h"

#include <cstdint>

namespace pal {

struct MmTimer;
using MmTimerHandle = MmTimer*;
// deadlineNs: the grid point (runtime clock) this call serves; the call comes at or after it.
using MmTimerCallback = void (*)(void* user, uint64_t deadlineNs);

// The shortest period the source offers: one millisecond.
inline constexpr uint64_t kMmTimerMinPeriodNs = 1000000;
// Longest real-time stretch a timer sleep blocks before it looks at its cancel word again.
inline constexpr uint64_t kTimerCancelPollNs = 5000000;

// kMmTimerMinPeriodNs, or 0 when the monotonic clock cannot time periods that short.
uint64_t MmTimerMinPeriodNs();

// Starts a timer thread that calls callback(user) every delayMs milliseconds (periodic) or once,
// delayMs after the start. The thread runs at the device priority osPriority (0 is the highest);
// *pPriority (optional) tells whether that was applied. *pThreadId (optional) receives the thread's
// OS id (an atomic release store) before the thread first runs, so that a callback that looks its
// timer up by that id finds it even when it comes before this function has returned. Null when
// delayMs is below the minimum period or no thread can be made (*pThreadId is then undefined).
MmTimerHandle MmTimerStart(uint32_t delayMs, bool periodic, MmTimerCallback callback, void* user,
                           uint32_t osPriority, PriorityStatus* pPriority, uint32_t* pThreadId = nullptr);

// OS id (gettid) of the timer's thread; 0 for null.
uint32_t MmTimerThreadId(MmTimerHandle hTimer);
// Expirations whose callback has returned so far.
uint64_t MmTimerExpirations(MmTimerHandle hTimer);

// Asks the timer to stop: no call starts afterwards. Does not wait (it may be called from the
// timer's own callback); the handle stays valid until MmTimerKill.
void MmTimerCancel(MmTimerHandle hTimer);
// True when the calling thread is the timer's thread.
bool MmTimerIsCallingThread(MmTimerHandle hTimer);

enum class MmTimerKillStatus {
    Stopped,     // the thread has ended; the handle is released
    EndsItself,  // called from the timer's own callback: the thread ends after it
    Terminated,  // the callback did not return within waitMs: the thread was ended by force
    Failed,      // null, or a thread that could not be ended (its state is kept, not freed)
};
// Stops the timer and releases its handle (except for Failed).
MmTimerKillStatus MmTimerKill(MmTimerHandle hTimer, uint32_t waitMs);

// Sleeps on the runtime clock until deadlineNs, or until *cancel (read atomically; may be null)
// becomes non-zero. True at the deadline, false when cancelled.
bool TimerSleepUntil(uint64_t deadlineNs, const uint32_t* cancel);

}  // namespace pal
