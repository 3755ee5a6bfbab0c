// The runtime's threads: created suspended, resumed and suspended with counts, stopped by
// force, joined with a time-out, scheduled by the device's priority numbers.
//
// - Every thread runs on a stack mapped below 4 GiB (downloaded code keeps stack addresses
//   in 32 bits), with a guard at its low end, and gets an alternate signal stack so that
//   its faults, stack overflows included, reach the exception filters (PalSeh.h).
// - A thread is created suspended (count 1): it starts, records its OS id (gettid) and waits
//   at a start gate until its count drops to 0.
// - Suspending another thread sends it kSuspendSignal; its handler stores the interrupted
//   processor context (for ThreadGetContext) and waits until the count is 0 again. A thread
//   that has the signal blocked is counted as suspended and stops once it unblocks it.
// - ThreadRaise makes a thread leave what it runs (the emulation of an exception raised in
//   another thread): kRaiseSignal, or the suspend handler when the thread is held, runs a
//   function on that thread with the place where it was interrupted; the function leaves by a
//   jump to a frame of the thread.
// - ThreadTerminate ends a thread that does not end by itself: kTerminateSignal makes it
//   jump back to its start routine and end there. Whatever it held at that moment (heap
//   blocks, C++ objects on its stack) is lost: nothing is destroyed. The layer's own
//   recursive locks (RecursiveMutex, the lock of every SysSem handle) are never left taken:
//   inside one the end waits until the thread has left its last one, and a thread that stays
//   inside longer than the wait is reported as not ended. It is the last resort for a thread
//   that ignores its exit request.
// - Handles are checked against the layer's own table: an unknown or closed handle is
//   refused, never dereferenced.
//
// Time-outs read the runtime clock (PalTime.h); with the fake clock a wait blocks in
// real-time slices and re-reads it.
#pragma once

#include "PalSeh.h"
#include "PalSync.h"

#include <csignal>
#include <pthread.h>
#include <cstddef>
#include <cstdint>

namespace pal {

struct PalThread;
using ThreadHandle = PalThread*;
using ThreadStart = void (*)(void* arg);

// Real-time signals the layer takes for itself.
inline int ThreadSuspendSignal() { return SIGRTMIN + 4; }
inline int ThreadTerminateSignal() { return SIGRTMIN + 5; }
inline int ThreadRaiseSignal() { return SIGRTMIN + 6; }
inline int ThreadAlertSignal() { return SIGRTMIN + 7; }

// Holds back the layer's suspend, end and raise signals for the calling thread while it lives:
// a thread held or ended by them inside a shared lock, or in the middle of a change others
// depend on, would stop every other thread that needs it.
class QuietSignals {
public:
    QuietSignals() {
        sigset_t ours;
        sigemptyset(&ours);
        for (int signo : {ThreadSuspendSignal(), ThreadTerminateSignal(), ThreadRaiseSignal()}) sigaddset(&ours, signo);
        pthread_sigmask(SIG_BLOCK, &ours, &previous_);
    }
    ~QuietSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    QuietSignals(const QuietSignals&) = delete;
    QuietSignals& operator=(const QuietSignals&) = delete;

private:
    sigset_t previous_;
};

// Creates a suspended thread that will run start(arg). stackSize 0 takes the system's
// default thread stack size; other sizes are rounded up to whole pages. Null on failure.
ThreadHandle ThreadCreate(ThreadStart start, void* arg, size_t stackSize);
// Gives up the handle. A thread that still runs goes on running; its stack is reclaimed once
// it has ended. False for an unknown handle.
bool ThreadClose(ThreadHandle hThread);

// Names the thread for the operating system (/proc/<pid>/task/<tid>/comm, top -H, ps -L,
// debuggers): the first 15 bytes of name, which Linux keeps. False for an unknown handle.
bool ThreadSetName(ThreadHandle hThread, const char* name);
// The same for the calling thread, whoever created it (the main thread, a std::thread).
bool ThreadSetCurrentName(const char* name);

// Frees the records of closed threads that were still running when their handle was closed
// (a thread that closes its own handle ends only afterwards). Waits up to waitMs for them to
// end; true when none is left over (the calling thread's own record does not count). The
// program's exit path calls it, so that nothing of a thread outlives the program's end.
bool ThreadReapClosed(uint32_t waitMs);

// OS id (gettid) of the thread; 0 for an unknown handle.
uint32_t ThreadId(ThreadHandle hThread);
uint32_t CurrentThreadId();
// The handle of the calling thread, or null when this layer did not create it.
ThreadHandle ThreadCurrent();

// Suspend count before the call, or -1 (unknown handle, thread ended, signal refused).
// A thread that suspends itself returns from this call once it is resumed.
int ThreadSuspend(ThreadHandle hThread);
// Suspend count before the call (0: it was running; 1: it runs now), or -1.
int ThreadResume(ThreadHandle hThread);

// The processor context of another thread, taken while it is held in the suspend handler
// (a running thread is suspended for the moment of reading). False for the calling thread,
// an unknown or ended thread, or one that does not answer the suspend signal.
bool ThreadGetContext(ThreadHandle hThread, CpuContext* pContext);

// What ThreadRaise runs on the thread: the code and the place (program counter, frame and
// stack pointer) where the thread was interrupted outside this layer's handlers. It is meant to
// leave by a jump (siglongjmp) to a frame of the thread; when it returns, the thread goes on
// where it was. It runs inside a signal handler on the thread's own stack, with the layer's
// signals unblocked (a jump keeps them deliverable).
using ThreadRaiseFn = void (*)(uint32_t code, const CpuContext& where, void* user);
// Runs fn(code, where, user) on another thread: at once when it is running (kRaiseSignal
// interrupts it), or, when it is held suspended, as soon as it is resumed, with the place where
// it was held. One request at a time: false while one is pending, and for the calling thread,
// an unknown or ended thread, or one the signal cannot reach.
bool ThreadRaise(ThreadHandle hThread, ThreadRaiseFn fn, uint32_t code, void* user);

// Wakes the thread from the alertable wait it is in (SleepMs, SleepUs, SleepUntilNs, NetPoll;
// PalAlert.h), or from its next one when it waits for nothing now: that one wait ends early,
// the waits after it run their full time. A task's exit request uses it, so that a thread
// that sleeps or polls sees the request at once instead of at the end of its wait. False for
// an unknown or ended thread.
bool ThreadAlert(ThreadHandle hThread);

// Waits until the thread has ended: Ok, Timeout, or Failed (unknown handle, or the calling
// thread itself).
WaitStatus ThreadJoin(ThreadHandle hThread, uint32_t timeoutMs);
bool ThreadEnded(ThreadHandle hThread);

// Ends the thread by force and waits up to waitMs for it to be gone. True when it has ended
// (also when it had ended before). False when it did not answer in time (it ends as soon as
// it unblocks the signal). A thread held at its start gate or suspended has nothing left to
// run but its end: for it the wait goes on past waitMs until it has ended. One held inside a
// counted lock is the exception: it runs on and ends as it leaves its last lock (in the dispatch
// of a fault only when the dispatch took the lock, not the code that faulted). The calling
// thread itself ends at once (no return).
bool ThreadTerminate(ThreadHandle hThread, uint32_t waitMs);
// Ends the calling thread from anywhere inside it, through its start routine.
[[noreturn]] void ThreadEndCurrent();
// Counted by RecursiveMutex around each level it holds: entered before the lock is taken, left
// after it is given back. Leaving the last level ends a thread whose end was asked for inside.
void ThreadLockEntered();
void ThreadLockLeft();
// True when an end by force waits for the calling thread to leave the one lock level it holds:
// leaving it ends the thread. A lock waited for in that level and just taken is given back at
// once, before anything is done under it (the end was asked for before the lock was held).
bool ThreadEndWaitsForThisLevelOnly();
// True when an end by force waits for the calling thread to leave the lock levels it holds,
// however many: what it would start on its way there is better refused.
bool ThreadEndWaits();
// Called by the fault handler as the dispatch of a fault begins on the calling thread: the
// levels it holds then are the faulting code's, those it takes afterwards the dispatch's own.
void ThreadFaultDispatchBegins();

// A lock level counts for the thread's forced end: the end waits until the thread has left it.
// For the runtime's own locks, taken and left inside one call, that keeps them from being left
// taken. A lock that an IEC function takes and returns still held to the application's code is
// held across that code, which may loop without end inside it: there the end must not wait, or
// a task held for its exception would run on and never end. Such a function hands the level
// over as it returns it (uncounted; an end put off inside the function lands here), and the
// function that gives it back takes it over again before the lock is left (counted again; a
// refusal hands it back).
inline void ThreadLockHandedToApplication() { ThreadLockLeft(); }
inline void ThreadLockTakenFromApplication() { ThreadLockEntered(); }

// Counts an IEC function's own run as a lock level, so that an end asked for inside it lands as
// it returns, not inside with its handle use or result half done.
class ThreadCallCounted {
public:
    ThreadCallCounted() { ThreadLockEntered(); }
    ~ThreadCallCounted() { ThreadLockLeft(); }
    ThreadCallCounted(const ThreadCallCounted&) = delete;
    ThreadCallCounted& operator=(const ThreadCallCounted&) = delete;
};

// A standard-library lock counted as one of the thread's locks, as RecursiveMutex is: a thread
// ended by force while it holds (or waits for) it ends only once it has left it. For the locks
// that code running on IEC tasks takes and that no wait sits inside. Never under a condition
// variable: its wait would give the lock back, and the end could then land inside the wait,
// with the variable's own bookkeeping half done.
template <typename Mutex>
class CountedLock {
public:
    void lock() {
        ThreadLockEntered();
        // A lock that throws (a recursive one past its depth) is not held: left uncounted, the
        // thread could never be ended by force again.
        try {
            mutex_.lock();
        } catch (...) {
            ThreadLockLeft();
            throw;
        }
    }
    bool try_lock() {
        ThreadLockEntered();
        if (mutex_.try_lock()) return true;
        ThreadLockLeft();
        return false;
    }
    void unlock() {
        mutex_.unlock();
        ThreadLockLeft();
    }

private:
    Mutex mutex_;
};

// Low end and size of the thread's stack mapping (guard included).
void* ThreadStackBase(ThreadHandle hThread);
size_t ThreadStackLength(ThreadHandle hThread);

// How a device priority (0 highest .. 255 lowest) is scheduled here: 0-247 (the device's
// real-time range) under SCHED_FIFO 99 .. 1, 248-255 (its application range) under
// SCHED_OTHER with nice -10 .. 19 (251, the device's normal priority, is nice 0). The even
// numbers 0-126, which the runtime's own priorities 0-63 map to (IEC tasks of IEC priority 0-31
// among them), keep distinct FIFO priorities in their order: 0-127 take FIFO 99 .. 36, one step
// per two numbers; 128-247 share FIFO 35 .. 1.
struct LinuxSchedule {
    int policy;
    int priority;  // SCHED_FIFO priority, 0 for SCHED_OTHER
    int nice;      // SCHED_OTHER nice value; the fallback for SCHED_FIFO when not permitted
};
LinuxSchedule ScheduleOf(uint32_t osPriority);

enum class PriorityStatus {
    Ok,
    NotRealtime,  // SCHED_FIFO was not permitted: the thread runs under SCHED_OTHER
    InvalidHandle,
    Failed,
};
// Applies ScheduleOf(osPriority). Real-time scheduling needs root, CAP_SYS_NICE or an
// RLIMIT_RTPRIO (whose limit then caps the priority). Nice values a process may not lower
// to are applied as far as permitted.
PriorityStatus ThreadSetPriority(ThreadHandle hThread, uint32_t osPriority);

namespace testing {
// Called on a thread as it starts on its way to its end (a forced end or ThreadEndCurrent),
// before the jump to its start routine. Null: none.
void SetEndPathHook(void (*hook)());
}  // namespace testing

}  // namespace pal
