#include "PalTimer.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMs = 1000000;
// The device's normal priority: the tests need no real-time scheduling.
constexpr uint32_t kNormal = 251;

// The fake clock, frozen until the test moves it; it starts at the real clock's value so that
// nothing that read the real clock before sees time run backwards.
struct FrozenClock {
    FrozenClock() : start(pal::ClockNs()) { pal::fakeclock::Enable(start, false); }
    ~FrozenClock() { pal::fakeclock::Disable(); }
    void At(uint64_t offsetNs) { pal::fakeclock::SetNs(start + offsetNs); }
    uint64_t start;
};

bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 60000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
    return pred();
}

struct Recorder {
    std::atomic<int> calls{0};
    std::vector<uint64_t> times;      // written by the timer thread only
    std::vector<uint64_t> deadlines;  // the grid points the calls served
    static void Callback(void* user, uint64_t deadlineNs) {
        auto* self = static_cast<Recorder*>(user);
        self->times.push_back(pal::ClockNs());
        self->deadlines.push_back(deadlineNs);
        self->calls.fetch_add(1);
    }
};

TEST(PalTimer, PeriodicTimerFollowsTheFakeClockOnAFixedGrid) {
    FrozenClock clock;
    Recorder rec;
    pal::MmTimerHandle h = pal::MmTimerStart(1, true, Recorder::Callback, &rec, kNormal, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(pal::MmTimerThreadId(h), 0u);

    // One expiration per deadline reached; a late wake-up (1.4 ms) keeps the grid, and a jump
    // over several deadlines (to 5.5 ms) gives one call, not a burst.
    const struct {
        uint64_t at;
        uint64_t expirations;
    } steps[] = {{kMs / 2, 0}, {kMs + 4 * kMs / 10, 1}, {2 * kMs, 2}, {5 * kMs + kMs / 2, 3}, {6 * kMs, 4}};
    for (const auto& step : steps) {
        clock.At(step.at);
        if (step.expirations > 0) {
            ASSERT_TRUE(Eventually([&] { return pal::MmTimerExpirations(h) == step.expirations; })) << step.at;
        } else {
            std::this_thread::sleep_for(5ms);
            EXPECT_EQ(pal::MmTimerExpirations(h), 0u);
        }
    }
    EXPECT_EQ(pal::MmTimerKill(h, 1000), pal::MmTimerKillStatus::Stopped);
    clock.At(20 * kMs);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rec.calls.load(), 4);
    ASSERT_EQ(rec.times.size(), 4u);
    EXPECT_EQ(rec.times[1], clock.start + 2 * kMs);
    // Each call names the grid point it serves, however late it came.
    const std::vector<uint64_t> served = {clock.start + kMs, clock.start + 2 * kMs, clock.start + 3 * kMs,
                                          clock.start + 6 * kMs};
    EXPECT_EQ(rec.deadlines, served);
}

TEST(PalTimer, OneShotFiresOnceAfterItsDelay) {
    FrozenClock clock;
    Recorder rec;
    pal::MmTimerHandle h = pal::MmTimerStart(3, false, Recorder::Callback, &rec, kNormal, nullptr);
    ASSERT_NE(h, nullptr);
    clock.At(2 * kMs);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rec.calls.load(), 0);
    clock.At(30 * kMs);
    ASSERT_TRUE(Eventually([&] { return rec.calls.load() == 1; }));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rec.calls.load(), 1);
    EXPECT_EQ(pal::MmTimerKill(h, 1000), pal::MmTimerKillStatus::Stopped);
}

TEST(PalTimer, DelayBelowTheMinimumPeriodIsRefused) {
    EXPECT_EQ(pal::MmTimerMinPeriodNs(), pal::kMmTimerMinPeriodNs);
    Recorder rec;
    EXPECT_EQ(pal::MmTimerStart(0, true, Recorder::Callback, &rec, kNormal, nullptr), nullptr);
    EXPECT_EQ(pal::MmTimerStart(1, true, nullptr, &rec, kNormal, nullptr), nullptr);
    EXPECT_EQ(pal::MmTimerKill(nullptr, 0), pal::MmTimerKillStatus::Failed);
}

// The caller frees what the callback uses right after the kill: a running call must be over.
TEST(PalTimer, KillWaitsForTheRunningCallback) {
    struct Slow {
        std::atomic<bool> inside{false};
        std::atomic<bool> done{false};
        static void Callback(void* user, uint64_t) {
            auto* self = static_cast<Slow*>(user);
            if (self->done) return;
            self->inside = true;
            std::this_thread::sleep_for(30ms);
            self->done = true;
        }
    } slow;
    pal::MmTimerHandle h = pal::MmTimerStart(1, true, Slow::Callback, &slow, kNormal, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(Eventually([&] { return slow.inside.load(); }));
    EXPECT_EQ(pal::MmTimerKill(h, 2000), pal::MmTimerKillStatus::Stopped);
    EXPECT_TRUE(slow.done.load());
}

TEST(PalTimer, KillFromItsOwnCallbackEndsAfterTheCall) {
    struct Self {
        std::atomic<pal::MmTimerHandle> h{nullptr};
        std::atomic<int> calls{0};
        std::atomic<int> status{-1};
        static void Callback(void* user, uint64_t) {
            auto* self = static_cast<Self*>(user);
            pal::MmTimerHandle h = nullptr;
            while ((h = self->h.load()) == nullptr) std::this_thread::yield();
            if (self->calls.fetch_add(1) == 0) self->status = static_cast<int>(pal::MmTimerKill(h, 1000));
        }
    } self;
    self.h = pal::MmTimerStart(1, true, Self::Callback, &self, kNormal, nullptr);
    ASSERT_NE(self.h.load(), nullptr);
    ASSERT_TRUE(Eventually([&] { return self.status.load() >= 0; }));
    EXPECT_EQ(self.status.load(), static_cast<int>(pal::MmTimerKillStatus::EndsItself));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(self.calls.load(), 1);
}

TEST(PalTimer, SleepUntilEndsAtTheDeadlineOrWhenCancelled) {
    const uint64_t deadline = pal::ClockNs() + 2 * kMs;
    EXPECT_TRUE(pal::TimerSleepUntil(deadline, nullptr));
    EXPECT_GE(pal::ClockNs(), deadline);

    // A far deadline on the real clock and on the fake clock: the cancel word ends both.
    for (bool fake : {false, true}) {
        if (fake) pal::fakeclock::Enable(pal::ClockNs(), false);
        uint32_t cancel = 0;
        std::atomic<bool> returned{false};
        bool reached = true;
        std::thread sleeper([&] {
            reached = pal::TimerSleepUntil(pal::ClockNs() + 3600ull * 1000 * kMs, &cancel);
            returned = true;
        });
        std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(returned.load());
        __atomic_store_n(&cancel, 1u, __ATOMIC_RELEASE);
        sleeper.join();
        EXPECT_FALSE(reached);
        if (fake) pal::fakeclock::Disable();
    }
}

}  // namespace
