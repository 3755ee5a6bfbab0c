// A task that does not stop in time is ended by force wherever it is inside a call: what the call
// shares with other threads (a lock, a count) must be left usable. Header-only, so that the
// platform layer's own tests use it without the rest of the test support.
#pragma once

#include "PalThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace velmora::test {

namespace forcedend_detail {

struct Looping {
    std::function<void()> call;
    std::atomic<unsigned> calls{0};
};

// For the body of a thread the test ends by force in the middle of a call: what the call had
// allocated and not yet handed on is lost with the thread, the price of a forced end and not a leak
// of the call. Every other thread is judged as before.
inline void AcceptLeaksOfThisThread() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_disable();
#endif
}

inline void CallForEver(void* p) {
    auto* looping = static_cast<Looping*>(p);
    AcceptLeaksOfThisThread();
    for (;;) {
        looping->call();
        looping->calls.fetch_add(1);
    }
}

// Polls pred for up to limit of real time: a hang guard, never a bound on speed.
template <typename Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
template <typename Pred>
bool WithinAMinute(Pred pred) {
    return Within(std::chrono::seconds(60), pred);
}

}  // namespace forcedend_detail

// The sanitizer's allocator keeps locks of its own, which no counting of the runtime's locks
// reaches: a thread ended inside it leaves them taken, and every later allocation in the process
// (the test program's exit too) waits for good. A build with it cannot judge a forced end that may
// meet an allocation, so such a test is marked skipped there; the plain build judges it. Answers
// whether the forced ends run here.
inline bool ForcedEndsInsideCallsRunHere() {
#if defined(__SANITIZE_ADDRESS__)
    [] { GTEST_SKIP() << "the sanitizer's allocator is not safe against a forced end inside a call"; }();
    return false;
#else
    return true;
#endif
}

// For a test that ends a thread by force while that thread uses objects the test made: what the
// ended thread still held (a handle's use, a lock it owned) is never given back, by design. The
// leak check leaves out what the calling thread allocates while this lives (and all it points to):
// scope it to the call that makes what the ended thread keeps, so that the rest of the test, the
// product's calls on this thread among them, stays judged.
class ForcedEndLeaksAccepted {
public:
    ForcedEndLeaksAccepted() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_disable();
#endif
    }
    ~ForcedEndLeaksAccepted() {
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
    }
    ForcedEndLeaksAccepted(const ForcedEndLeaksAccepted&) = delete;
    ForcedEndLeaksAccepted& operator=(const ForcedEndLeaksAccepted&) = delete;
};

// Runs `call` over and over on a platform thread that never asks to end, ends that thread by
// force somewhere inside a call, and then runs `other` on a thread of its own, which must come
// back within a minute. `rounds` threads in turn, each ended after a different number of calls,
// so that the ends meet the calls at different points. Answers "" or what went wrong; a thread
// that hangs is left behind.
inline std::string ForcedEndInsideHoldsUpNothing(const std::function<void()>& call, const std::function<void()>& other,
                                                 int rounds = 100) {
    using forcedend_detail::WithinAMinute;
    if (!ForcedEndsInsideCallsRunHere()) return "";
    for (int round = 0; round < rounds; ++round) {
        const std::string where = "round " + std::to_string(round) + ": ";
        // Kept when the thread could not be ended: it may still use it.
        auto* looping = new forcedend_detail::Looping;
        looping->call = call;
        pal::ThreadHandle h = pal::ThreadCreate(forcedend_detail::CallForEver, looping, 0);
        if (h == nullptr) return where + "no thread";
        pal::ThreadResume(h);
        const unsigned first = 3u + 5u * static_cast<unsigned>(round);
        if (!WithinAMinute([&] { return looping->calls.load() > first; })) return where + "the calls do not come back";
        if (!pal::ThreadTerminate(h, 60000)) return where + "a thread inside the call could not be ended";
        // The close too runs under the hang guard: it waits until the ended thread has finished
        // leaving, which an end that left something taken on that way keeps from ever happening.
        enum Step { kCalling, kClosing, kClosed, kNotClosed };
        auto step = std::make_shared<std::atomic<int>>(kCalling);
        std::thread next([step, other, h] {
            other();
            step->store(kClosing);
            step->store(pal::ThreadClose(h) ? kClosed : kNotClosed);
        });
        if (!WithinAMinute([&] { return step->load() >= kClosed; })) {
            next.detach();
            return where + (step->load() == kCalling
                                ? "another thread's call waits for good after a thread was ended inside one"
                                : "the close of the ended thread waits for good: it never finished its end");
        }
        next.join();
        if (step->load() == kNotClosed) return where + "the ended thread's handle could not be closed";
        delete looping;
    }
    return "";
}

struct NamedCall {
    const char* name;
    std::function<void()> call;
};

// The same for each call in turn; the first that fails is named in the answer.
inline std::string ForcedEndInsideHoldsUpNothing(const std::vector<NamedCall>& calls,
                                                 const std::function<void()>& other, int rounds = 100) {
    for (const NamedCall& named : calls) {
        const std::string answer = ForcedEndInsideHoldsUpNothing(named.call, other, rounds);
        if (!answer.empty()) return std::string(named.name) + ", " + answer;
    }
    return "";
}

// The same as a test expectation that names `what`.
inline void EndInsideThenCallAgain(const char* what, const std::function<void()>& call,
                                   const std::function<void()>& other, int rounds) {
    EXPECT_EQ(ForcedEndInsideHoldsUpNothing(call, other, rounds), "") << what;
}

}  // namespace velmora::test
