#include "Shell.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace velmora::shell;

// The component manager's shutdown may take its full drain (32 s) and CH_EXIT_COMM (10 s):
// the program must not end before that, and must still end when the shutdown hangs. The waiter
// reads the fake clock when its thread first runs, which a busy machine may delay past some of
// the steps below: its limit then ends later, never earlier, so the clock goes on in steps until
// it gives up, at most one limit after the last step it could have missed.
TEST(ShellCommCycle, TheUserInterfaceWaitsLongEnoughForTheShutdown) {
    CommCycle comm(nullptr);
    pal::fakeclock::Enable(0, false);
    std::atomic<bool> started{false};
    auto waiter = std::async(std::launch::async, [&] {
        started.store(true);
        return comm.WaitDone(kCommCycleDoneLimitMs);
    });
    const auto realLimit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!started.load() && std::chrono::steady_clock::now() < realLimit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    constexpr uint32_t kShutdownMs = 32000 + 10000 + 3000;
    constexpr uint32_t kStepMs = 1000;
    uint32_t advancedMs = 0;
    for (; advancedMs < kShutdownMs; advancedMs += kStepMs) pal::fakeclock::AdvanceMs(kStepMs);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    while (waiter.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
           advancedMs <= kShutdownMs + kCommCycleDoneLimitMs + kStepMs && std::chrono::steady_clock::now() < realLimit) {
        pal::fakeclock::AdvanceMs(kStepMs);
        advancedMs += kStepMs;
    }
    const bool ended = waiter.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    // A waiter that did not end must not keep the test's end waiting for it.
    if (!ended) pal::fakeclock::AdvanceMs(100 * kCommCycleDoneLimitMs);
    EXPECT_TRUE(ended) << "still waiting after " << advancedMs << " ms";
    EXPECT_GE(advancedMs, kCommCycleDoneLimitMs);
    EXPECT_FALSE(waiter.get());
    pal::fakeclock::Disable();
}
