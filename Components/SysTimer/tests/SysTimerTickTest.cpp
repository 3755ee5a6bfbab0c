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
// whether the callback ran.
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
        }
    }
}

TEST_F(TimerTest, APeriodicMillisecondTimerDropsTicksThatComeMoreThan100usEarly) {
    FrozenClock clock;
    Probe probe;
    SysTimerHandle h = Create(probe, kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    // The source ticks at 1, 2, 3 ... ms; the test lets some ticks come late, which moves the
    // last call and so decides about the next tick: 0.95 ms after a call it is called, 0.85 ms
    // after one it is dropped.
    ExpectTicks(h, clock, probe,
                {{kMs + 50000, true},        // the first tick is always called
                 {2 * kMs, true},            // 0.95 ms after the last call
                 {3 * kMs + 150000, true},   // late
                 {4 * kMs, false},           // 0.85 ms after the last call: dropped
                 {5 * kMs, true}});          // 1.85 ms after the last call
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// The scheduler's interval of 1500 us: a 1 ms source whose every tick earlier than 1.4 ms after
// the last call is dropped, so the callback runs every 2 ms.
TEST_F(TimerTest, AnIntervalBetweenWholeMillisecondsIsServedByDroppingTicks) {
    FrozenClock clock;
    Probe probe;
    SysTimerHandle h = Create(probe, 1500000);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ExpectTicks(h, clock, probe,
                {{kMs, true}, {2 * kMs, false}, {3 * kMs, true}, {4 * kMs, false}, {5 * kMs, true}});
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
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
