/*
 * Checks the clock and sleep calls on the real clock, then on a fake one that each later test
 * turns on through a scope object, which turns it off again at the end.
 */
#include "PalTime.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct FakeClockScope {
    explicit FakeClockScope(uint64_t startNs, bool autoAdvance = true) { pal::fakeclock::Enable(startNs, autoAdvance); }
    ~FakeClockScope() { pal::fakeclock::Disable(); }
};

TEST(PalTime, RealClockIsMonotonicAndSleeps) {
    uint64_t a = pal::ClockNs();
    pal::SleepMs(2);
    uint64_t b = pal::ClockNs();
    EXPECT_GE(b - a, 2000000u);
    EXPECT_EQ(pal::PerfFrequency(), 1000000000u);
}

TEST(PalTime, FakeClockAutoAdvancesOnSleep) {
    FakeClockScope scope(5000000);
    EXPECT_EQ(pal::TickMs(), 5u);
    pal::SleepMs(10000);  // ten seconds of fake time, no real wait
    EXPECT_EQ(pal::TickMs(), 10005u);
    pal::fakeclock::AdvanceMs(1);
    EXPECT_EQ(pal::ClockNs(), 10006000000u);
}

TEST(PalTime, TickWrapsAt32Bits) {
    // The largest 32-bit tick, 4294967295 ms: two more milliseconds pass through 0 and end at 1.
    FakeClockScope scope(0xFFFFFFFFull * 1000000ull);
    EXPECT_EQ(pal::TickMs(), 0xFFFFFFFFu);
    pal::fakeclock::AdvanceMs(2);
    EXPECT_EQ(pal::TickMs(), 1u);
}

TEST(PalTime, FakeSleepWithoutAutoAdvanceWaitsForTheClock) {
    FakeClockScope scope(0, false);
    // The deadline is absolute, so the thread may start before or after the advance.
    std::thread sleeper([] { pal::SleepUntilNs(30000ull * 1000000ull); });
    pal::fakeclock::AdvanceMs(30000);
    sleeper.join();
    EXPECT_GE(pal::TickMs(), 30000u);
}

}  // namespace
