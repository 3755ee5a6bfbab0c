#include "PalTimer.h"

#include "PalTime.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <new>

namespace pal {

struct MmTimer {
    ThreadHandle thread = nullptr;
    uint32_t tid = 0;
    uint64_t periodNs = 0;
    bool periodic = true;
    MmTimerCallback callback = nullptr;
    void* user = nullptr;
    uint64_t firstDeadlineNs = 0;
    uint32_t stop = 0;                      // read by the thread at every wake-up
    std::atomic<bool> releaseBySelf{false};  // killed from its own callback
    std::atomic<uint64_t> expirations{0};
};

namespace {

void RealNap(uint64_t ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool Cancelled(const uint32_t* cancel) { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; }

// The next deadline on the grid after the one just served; deadlines that have passed meanwhile
// are skipped, so a long call does not bring a burst of calls behind it.
uint64_t NextDeadline(uint64_t served, uint64_t periodNs) {
    uint64_t next = served + periodNs;
    const uint64_t now = ClockNs();
    if (next <= now) next += ((now - next) / periodNs + 1) * periodNs;
    return next;
}

void TimerThread(void* arg) {
    auto* t = static_cast<MmTimer*>(arg);
    uint64_t deadline = t->firstDeadlineNs;
    while (TimerSleepUntil(deadline, &t->stop)) {
        t->callback(t->user, deadline);
        t->expirations.fetch_add(1, std::memory_order_acq_rel);
        if (!t->periodic || __atomic_load_n(&t->stop, __ATOMIC_ACQUIRE) != 0) break;
        deadline = NextDeadline(deadline, t->periodNs);
    }
    // Only a kill from inside the callback hands the state over to the thread itself.
    if (t->releaseBySelf.load(std::memory_order_acquire)) {
        ThreadClose(t->thread);
        delete t;
    }
}

}  // namespace

uint64_t MmTimerMinPeriodNs() {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 0;
    const uint64_t resolution = static_cast<uint64_t>(res.tv_sec) * 1000000000ull + static_cast<uint64_t>(res.tv_nsec);
    return resolution <= kMmTimerMinPeriodNs ? kMmTimerMinPeriodNs : 0;
}

MmTimerHandle MmTimerStart(uint32_t delayMs, bool periodic, MmTimerCallback callback, void* user,
                           uint32_t osPriority, PriorityStatus* pPriority, uint32_t* pThreadId) {
    const uint64_t minPeriod = MmTimerMinPeriodNs();
    const uint64_t periodNs = static_cast<uint64_t>(delayMs) * 1000000ull;
    if (callback == nullptr || minPeriod == 0 || periodNs < minPeriod) return nullptr;
    auto* t = new (std::nothrow) MmTimer;
    if (t == nullptr) return nullptr;
    t->periodNs = periodNs;
    t->periodic = periodic;
    t->callback = callback;
    t->user = user;
    t->thread = ThreadCreate(TimerThread, t, 0);
    if (t->thread == nullptr) {
        delete t;
        return nullptr;
    }
    t->tid = ThreadId(t->thread);
    if (pThreadId != nullptr) __atomic_store_n(pThreadId, t->tid, __ATOMIC_RELEASE);
    ThreadSetName(t->thread, "MmTimer");
    const PriorityStatus priority = ThreadSetPriority(t->thread, osPriority);
    if (pPriority != nullptr) *pPriority = priority;
    // The grid starts now, not when the thread first runs.
    t->firstDeadlineNs = ClockNs() + periodNs;
    if (ThreadResume(t->thread) < 0) {
        ThreadTerminate(t->thread, 1000);
        ThreadClose(t->thread);
        delete t;
        return nullptr;
    }
    return t;
}

uint32_t MmTimerThreadId(MmTimerHandle hTimer) { return hTimer != nullptr ? hTimer->tid : 0; }

uint64_t MmTimerExpirations(MmTimerHandle hTimer) {
    return hTimer != nullptr ? hTimer->expirations.load(std::memory_order_acquire) : 0;
}

void MmTimerCancel(MmTimerHandle hTimer) {
    if (hTimer != nullptr) __atomic_store_n(&hTimer->stop, 1u, __ATOMIC_RELEASE);
}

bool MmTimerIsCallingThread(MmTimerHandle hTimer) { return hTimer != nullptr && ThreadCurrent() == hTimer->thread; }

MmTimerKillStatus MmTimerKill(MmTimerHandle hTimer, uint32_t waitMs) {
    if (hTimer == nullptr) return MmTimerKillStatus::Failed;
    MmTimerCancel(hTimer);
    if (MmTimerIsCallingThread(hTimer)) {
        // The callback that kills its own timer is still on the stack: the thread finishes it
        // and releases everything on its way out.
        hTimer->releaseBySelf.store(true, std::memory_order_release);
        return MmTimerKillStatus::EndsItself;
    }
    MmTimerKillStatus status = MmTimerKillStatus::Stopped;
    if (ThreadJoin(hTimer->thread, waitMs) != WaitStatus::Ok) {
        if (!ThreadTerminate(hTimer->thread, 1000)) return MmTimerKillStatus::Failed;
        status = MmTimerKillStatus::Terminated;
    }
    ThreadClose(hTimer->thread);
    delete hTimer;
    return status;
}

bool TimerSleepUntil(uint64_t deadlineNs, const uint32_t* cancel) {
    for (;;) {
        if (Cancelled(cancel)) return false;
        const uint64_t now = ClockNs();
        if (now >= deadlineNs) return true;
        if (fakeclock::Enabled()) {
            // The fake clock moves without waking anyone: look again after a short real nap.
            RealNap(kFakeClockPollNs / 4);
            continue;
        }
        const uint64_t slice = deadlineNs - now > kTimerCancelPollNs ? now + kTimerCancelPollNs : deadlineNs;
        SleepUntilNs(slice);
    }
}

}  // namespace pal
