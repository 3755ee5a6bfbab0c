// The ticks of the multimedia source: on the fake clock, which ticks call the callback and which
// are dropped as early; on the real clock, that ticks arrive at all.
#include "SysTimerTestSupport.h"

#include "PalTimer.h"

#include <chrono>
#include <thread>

using namespace timertest;

namespace {

// The source's own count of expirations handled (called or dropped).
RTS_UI64 Expirations(SysTimerHandle h) {
    return pal::MmTimerExpirations(static_cast<pal::MmTimerHandle>(SysTimerGetInfo(h, nullptr)->pSource));
}

struct Tick {
    RTS_UI64 atNs;  // fake time from the start at which the test lets the source tick
    bool called;
};

// Moves the fake clock to each tick in turn, waits until the source has handled it, and checks
// whether the callback ran. The source's grid starts at the timer's start: every tick serves
// the whole millisecond at or before the time it comes.
void ExpectTicks(SysTimerHandle h, const FrozenClock& clock, Probe& probe, const std::vector<Tick>& ticks) {
    int calls = 0;
    RTS_UI64 expirations = 0;
    for (const Tick& tick : ticks) {
        SCOPED_TRACE(testing::Message() << "tick at " << tick.atNs << " ns");
        clock.At(tick.atNs);
        ++expirations;
        ASSERT_TRUE(Eventually([&] { return Expirations(h) >= expirations; }));
        ASSERT_EQ(Expirations(h), expirations);
        if (tick.called) ++calls;
        ASSERT_EQ(probe.calls.load(), calls);
        if (tick.called) {
            std::lock_guard<std::mutex> guard(probe.lock);
            EXPECT_EQ(probe.times.back(), clock.start() + tick.atNs);
            EXPECT_EQ(SysTimerGetInfo(h, nullptr)->lastCallNs, clock.start() + tick.atNs);
            EXPECT_EQ(SysTimerGetInfo(h, nullptr)->lastGridNs, clock.start() + tick.atNs / kMs * kMs);
        }
    }
}

// A tick is early when its grid point lies more than 100 us before the interval has passed
// since the grid point of the last call. The scheduler's tick runs on this timer: a tick that
// wakes late must not make the next, punctual one look early and drop it.
TEST_F(TimerTest, EarlyTicksAreJudgedOnTheGridTheSourceServes) {
    const struct Case {
        const char* name;
        RTS_UI64 intervalNs;
        std::vector<Tick> ticks;
    } cases[] = {
        {"1 ms, some ticks late", kMs,
         {{kMs + 50000, true},         // the first tick is always called
          {2 * kMs, true},             // 0.95 ms after the last call, 1 ms on the grid
          {3 * kMs + 350000, true},    // late
          {4 * kMs, true},             // 0.65 ms after the last call: on time for its grid point
          {5 * kMs + 900000, true},    // very late
          {6 * kMs + 50000, true}}},   // 0.15 ms after the last call
        // Intervals between whole milliseconds run on a 1 ms source that drops ticks.
        {"1.05 ms: a grid step of 1 ms is less than 100 us short", 1050000,
         {{kMs, true}, {2 * kMs, true}, {3 * kMs + 200000, true}, {4 * kMs, true}}},
        {"1.15 ms: a grid step of 1 ms is more than 100 us short", 1150000,
         {{kMs, true}, {2 * kMs, false}, {3 * kMs, true}, {4 * kMs + 300000, false}, {5 * kMs, true}}},
        {"1.5 ms, the scheduler's interval: a call every 2 ms", 1500000,
         {{kMs, true}, {2 * kMs + 600000, false}, {3 * kMs, true}, {4 * kMs, false}, {5 * kMs + 20000, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrozenClock clock;
        Probe probe;
        SysTimerHandle h = Create(probe, c.intervalNs);
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        ExpectTicks(h, clock, probe, c.ticks);
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    }
}

TEST_F(TimerTest, AOneShotTimerCallsOnceAfterItsIntervalAndRestartsWithANewInterval) {
    FrozenClock clock;
    Probe probe;
    SysTimerHandle h = Create(probe, 5 * kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_ONESHOT, 0, 0), ERR_OK);
    clock.At(4 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(probe.calls.load(), 0);
    clock.At(50 * kMs);
    ASSERT_TRUE(Eventually([&] { return probe.calls == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(probe.calls.load(), 1);

    // The scheduler's supervision: a new interval before each start of its one-shot timer.
    ASSERT_EQ(SysTimerSetInterval(h, 10 * kMs), ERR_OK);
    clock.At(59 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(probe.calls.load(), 1);
    clock.At(60 * kMs);
    ASSERT_TRUE(Eventually([&] { return probe.calls == 2; }));
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

TEST_F(TimerTest, OnTheRealClockAMillisecondTimerDeliversItsTicks) {
    Probe probe;
    SysTimerHandle h = Create(probe, kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return probe.calls >= 50; }));
    EXPECT_EQ(SysTimerStop(h), ERR_OK);
    std::lock_guard<std::mutex> guard(probe.lock);
    for (size_t i = 1; i < probe.times.size(); ++i) EXPECT_GT(probe.times[i], probe.times[i - 1]);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

}  // namespace
