// A task that does not stop in time is ended by force wherever it is inside a call: what the call
// shares with other threads (a lock, a count) must be left usable. This ends a thread of the
// platform layer inside a call, again and again, and then makes the call from another thread.
#pragma once

#include "PalThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora::test {

namespace forcedend_detail {

struct Looping {
    std::function<void()> call;
    std::atomic<unsigned> calls{0};
};

inline void CallForEver(void* p) {
    auto* looping = static_cast<Looping*>(p);
    for (;;) {
        looping->calls.fetch_add(1);
        looping->call();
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

}  // namespace forcedend_detail

// Loops `call` on a layer thread and ends the thread by force; then `other` must come back on a
// thread of its own within a minute. Each round lets a few more calls pass before the end, so
// that the end meets the call at different points. A failure names `what` and the round.
inline void EndInsideThenCallAgain(const char* what, const std::function<void()>& call,
                                   const std::function<void()>& other, int rounds) {
    using forcedend_detail::Within;
    using namespace std::chrono_literals;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
        // Kept when the thread could not be ended: it may still use it.
        auto* looping = new forcedend_detail::Looping;
        looping->call = call;
        pal::ThreadHandle h = pal::ThreadCreate(forcedend_detail::CallForEver, looping, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        const unsigned first = 3u + 7u * static_cast<unsigned>(round);
        ASSERT_TRUE(Within(60s, [&] { return looping->calls.load() > first; }));
        ASSERT_TRUE(pal::ThreadTerminate(h, 60000)) << "a thread inside the call could not be ended";
        // On a thread of its own: it waits for good when the end left something taken.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread next([done, other] {
            other();
            done->store(true);
        });
        if (!Within(60s, [&] { return done->load(); })) {
            next.detach();
            FAIL() << "another thread's call waits for good after a thread was ended inside one";
        }
        next.join();
        EXPECT_TRUE(pal::ThreadClose(h));
        delete looping;
    }
}

}  // namespace velmora::test
