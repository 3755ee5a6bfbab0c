// "get__time" with its test facility, on the fake clock.
#include "SysInternalLibItf.h"

#include "PalTime.h"
#include "SysTimeItf.h"
#include "SysTimeTestHooks.h"

#include <gtest/gtest.h>

namespace {

// Runs each test on a faked clock that starts at 1000000 ms, far from the small values the tests
// lock or set, so a frozen or shifted time can't be mistaken for the real one.
class SysIntTime : public ::testing::Test {
protected:
    void SetUp() override { StartAtMs(1000000); }
    // Lock and set outlive the fixture object, so both are ended here whether or not a test ended
    // them itself.
    void TearDown() override {
        SysTimeUnlock();
        SysTimeUnSet();
        pal::fakeclock::Disable();
        systime::testing::Reset();
    }
    static void StartAtMs(RTS_UI64 ms) {
        systime::testing::Reset();
        pal::fakeclock::Enable(ms * 1000000ull, false);
    }
    static RTS_UI32 Time() {
        // The odd start value makes a get__time that writes nothing show up as a wrong time.
        get__time_struct p{0xDEAD};
        get__time(&p);
        return p.get__time;
    }
    static RTS_UI32 Now() { return SysTimeGetMs(); }
};

TEST_F(SysIntTime, LockFreezesTheTimeForItsDuration) {
    systimelock_struct lock{1000, 50, ERR_FAILED};
    systimelock(&lock);
    EXPECT_EQ(lock.SysTimeLock, ERR_OK);
    EXPECT_EQ(Time(), 1000u);
    pal::fakeclock::AdvanceMs(50);
    EXPECT_EQ(Time(), 1000u);
    // The duration is inclusive: after exactly 50 ms the value still holds, and the 51st ends it,
    // giving 1000000 + 51.
    pal::fakeclock::AdvanceMs(1);
    EXPECT_EQ(Time(), Now());
    EXPECT_EQ(Time(), 1000051u);
}

TEST_F(SysIntTime, SetRunsOnFromTheValueForItsDuration) {
    systimeset_struct set{5000, 100, ERR_FAILED};
    systimeset(&set);
    EXPECT_EQ(set.SysTimeSet, ERR_OK);
    EXPECT_EQ(Time(), 5000u);
    pal::fakeclock::AdvanceMs(40);
    EXPECT_EQ(Time(), 5040u);
    // 40 + 61 = 101 ms is past the 100 ms duration, so the offset is dropped.
    pal::fakeclock::AdvanceMs(61);
    EXPECT_EQ(Time(), Now());
}

TEST_F(SysIntTime, DurationsCountAcrossTheMillisecondWrap) {
    // 0xFFFFFFF0 + 40 wraps to 0x18, and 11 more make 0x23, 51 ms after the lock. Comparing
    // against an absolute end of 0x22 would have ended the lock at once.
    StartAtMs(0xFFFFFFF0ull);
    ASSERT_EQ(SysTimeLock(7, 50), ERR_OK);
    pal::fakeclock::AdvanceMs(40);  // the counter has wrapped to 0x18
    EXPECT_EQ(Now(), 0x18u);
    EXPECT_EQ(Time(), 7u);
    pal::fakeclock::AdvanceMs(11);
    EXPECT_EQ(Time(), 0x23u);
}

TEST_F(SysIntTime, EndingEarlyAndZeroValues) {
    ASSERT_EQ(SysTimeLock(1000, 500), ERR_OK);
    systimeunlock_struct unlock{ERR_FAILED};
    systimeunlock(&unlock);
    EXPECT_EQ(unlock.SysTimeUnlock, ERR_OK);
    EXPECT_EQ(Time(), Now());

    ASSERT_EQ(SysTimeSet(Now() + 20, 500), ERR_OK);
    EXPECT_EQ(Time(), Now() + 20);
    systimeunset_struct unset{ERR_FAILED};
    systimeunset(&unset);
    EXPECT_EQ(unset.SysTimeUnSet, ERR_OK);
    EXPECT_EQ(Time(), Now());

    // A frozen value of 0, or an offset of 0, is none.
    ASSERT_EQ(SysTimeLock(0, 500), ERR_OK);
    EXPECT_EQ(Time(), Now());
    ASSERT_EQ(SysTimeSet(Now(), 500), ERR_OK);
    EXPECT_EQ(Time(), Now());
}

TEST_F(SysIntTime, LtimeIsTheNanosecondClock) {
    pal::fakeclock::AdvanceNs(123);
    get__ltime_struct p{0};
    get__ltime(&p);
    RTS_UI64 ns = 0;
    ASSERT_EQ(SysTimeGetNs(&ns), ERR_OK);
    EXPECT_EQ(p.get__ltime, ns);
    EXPECT_EQ(ns, 1000000ull * 1000000ull + 123);
}

}  // namespace
