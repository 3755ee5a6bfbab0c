// The locks of a driver record: recursive within one thread, and releasable by another thread.
//
// A driver call that faults leaves its thread through the exception's try frame, still holding
// the driver's call lock; the exception handler then releases that lock from whatever thread
// handles the exception. A POSIX mutex may not be released by a thread that does not own it, so
// the lock is an owner word and a depth, with the waiters parked on the owner word.
#pragma once

#include "CmpStd.h"

#include <atomic>

namespace iomgr {

// A value that names the calling thread and no other thread ever (a thread that ends while it
// holds a lock must not pass it on to the next thread that happens to get its memory).
inline RTS_UINTPTR ThreadToken() {
    static std::atomic<RTS_UINTPTR> next{1};
    static thread_local const RTS_UINTPTR token = next.fetch_add(1);
    return token;
}

class IoLock {
public:
    void Enter() {
        const RTS_UINTPTR self = ThreadToken();
        if (owner_.load(std::memory_order_relaxed) == self) {
            depth_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        for (;;) {
            RTS_UINTPTR expected = 0;
            if (owner_.compare_exchange_strong(expected, self, std::memory_order_acquire)) break;
            // Parked until the owner word changes; a release between the failed exchange and the
            // wait makes the wait return at once.
            waiters_.fetch_add(1);
            owner_.wait(expected);
            waiters_.fetch_sub(1);
        }
        depth_.store(1, std::memory_order_relaxed);
    }

    // False (nothing changed) when the calling thread does not hold the lock.
    bool Leave() {
        if (owner_.load(std::memory_order_relaxed) != ThreadToken()) return false;
        ReleaseOneLevel();
        return true;
    }

    // One level of the lock, whoever holds it; false when nobody does.
    bool LeaveForeign() {
        if (owner_.load() == 0) return false;
        ReleaseOneLevel();
        return true;
    }

    bool Held() const { return owner_.load() != 0; }
    bool HeldByCaller() const { return owner_.load(std::memory_order_relaxed) == ThreadToken(); }
    // Threads parked in Enter.
    RTS_UI32 Waiting() const { return waiters_.load(); }

private:
    void ReleaseOneLevel() {
        if (depth_.fetch_sub(1, std::memory_order_relaxed) != 1) return;
        owner_.store(0);
        if (waiters_.load() != 0) owner_.notify_all();
    }

    std::atomic<RTS_UINTPTR> owner_{0};
    std::atomic<RTS_UI32> depth_{0};
    std::atomic<RTS_UI32> waiters_{0};
};

}  // namespace iomgr
