// The wall clock on its virtual offset (the host's clock is never set here), file-time
// conversions, and set zone records checked against the time-zone database's rules.
#include "PalWallClock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using namespace pal::wallclock;

// Gives each test a virtual clock with no offset left from the one before, and undoes what a test
// can leave in process-wide state: clock mode, offset, host clock setter, TZ and the zone in
// force. Tests are free to call SetSystemTime, SetTimeZoneInformation or HostZone without
// restoring anything themselves.
class PalWallClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied, because the pointer from getenv may no longer hold the old value once HostZone
        // calls setenv.
        if (hadTz_) previousTz_ = tz;
        SetClockMode(ClockMode::kVirtual);
        ResetVirtualClock();
    }
    void TearDown() override {
        SetClockMode(ClockMode::kVirtual);
        ResetVirtualClock();
        pal::wallclock::testing::SetHostClockSetter(nullptr);
        if (hadTz_) {
            setenv("TZ", previousTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Comes after TZ is restored, so that the zone taken up is the original one and not the
        // last that HostZone named.
        UseHostTimeZone();
    }
    static void HostZone(const char* name) {
        setenv("TZ", name, 1);
        UseHostTimeZone();
    }

private:
    // Tells an unset TZ from an empty one; the two mean different things to the C library, so
    // TearDown must unset the first and set the second.
    bool hadTz_ = false;
    std::string previousTz_;
};

// File time of a UTC calendar time, worked out by the C library so that the expected values do not
// come from the conversions under test. timegm ignores TZ, where mktime would shift the result by
// whichever zone a test has set.
uint64_t FileTime(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return kFileTimeUnixEpoch + static_cast<uint64_t>(timegm(&t)) * kFileTimePerSecond;
}

TEST_F(PalWallClockTest, FileTimesAndCalendarTimes) {
    struct Case {
        uint64_t fileTime;
        SystemTime time;
    };
    // SystemTime lists the day of the week before the day of the month, with Sunday as 0: {2024,
    // 2, 4, 29, ...} is Thursday, 29 February. The last entry is the largest signed 64-bit value
    // cut down to a whole millisecond: it ends in 5807 ticks of 100 ns, and taking those off
    // leaves 477 ms.
    const Case cases[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                               // a Monday
        {kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},              // a Thursday
        {kFileTimeUnixEpoch + 9990000, {1970, 1, 4, 1, 0, 0, 0, 999}},
        {FileTime(2024, 2, 29, 23, 59, 59), {2024, 2, 4, 29, 23, 59, 59, 0}},
        {FileTime(2000, 3, 1, 12, 0, 0), {2000, 3, 3, 1, 12, 0, 0, 0}},
        {0x7FFFFFFFFFFFFFFFull - 0x7FFFFFFFFFFFFFFFull % 10000, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const Case& c : cases) {
        SystemTime t{};
        ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, &t)) << c.fileTime;
        EXPECT_EQ(t.year, c.time.year) << c.fileTime;
        EXPECT_EQ(t.month, c.time.month);
        EXPECT_EQ(t.day, c.time.day);
        EXPECT_EQ(t.dayOfWeek, c.time.dayOfWeek) << c.fileTime;
        EXPECT_EQ(t.hour, c.time.hour);
        EXPECT_EQ(t.minute, c.time.minute);
        EXPECT_EQ(t.second, c.time.second);
        EXPECT_EQ(t.milliseconds, c.time.milliseconds);
        uint64_t back = 0;
        // The way back is checked only up to the year 30827; the last case lies in 30828 and is
        // checked in one direction.
        if (c.time.year <= 30827) {
            ASSERT_TRUE(SystemTimeToFileTime(t, &back));
            EXPECT_EQ(back, c.fileTime);
        }
    }
    SystemTime t{};
    // One past the largest signed 64-bit value: file times with the top bit set are refused.
    EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ull, &t));
    // Each entry breaks one limit: 29 February in the common years 2023 and 1900 (a century not
    // divisible by 400), months 13 and 0, 31 April, hour 24, minute 60, second 60, millisecond
    // 1000, and a year before 1601.
    const SystemTime refused[] = {
        {2023, 2, 0, 29, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0}, {2024, 0, 0, 1, 0, 0, 0, 0},
        {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0},
        {2024, 1, 0, 1, 0, 0, 60, 0}, {2024, 1, 0, 1, 0, 0, 0, 1000}, {1600, 12, 0, 31, 0, 0, 0, 0},
        {1900, 2, 0, 29, 0, 0, 0, 0},
    };
    for (const SystemTime& r : refused) {
        uint64_t ft = 0;
        EXPECT_FALSE(SystemTimeToFileTime(r, &ft)) << r.year << "-" << r.month << "-" << r.day;
    }
}

TEST_F(PalWallClockTest, VirtualClockMovesTheRuntimesClockOnly) {
    // Seconds that can have passed since `since`: those measured and one for a tick of whole
    // seconds between; a bound from what happened, so that a loaded machine's pause is no fault.
    const auto secondsSince = [](std::chrono::steady_clock::time_point since) {
        // The cast drops the fraction, so 0.3 s gives a bound of 1 and 2.7 s a bound of 3.
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count() + 1;
    };
    const auto start = std::chrono::steady_clock::now();
    const time_t host = time(nullptr);
    // The day of the week is left at 0 although 4 July 2031 is a Friday; setting the clock does
    // not depend on it.
    SystemTime target{2031, 7, 0, 4, 10, 20, 30, 400};
    ASSERT_EQ(SetSystemTime(target), kErrorSuccess);
    SystemTime now{};
    GetSystemTime(&now);
    EXPECT_EQ(now.year, 2031);
    EXPECT_EQ(now.month, 7);
    EXPECT_EQ(now.day, 4);
    uint64_t expected = 0;
    ASSERT_TRUE(SystemTimeToFileTime(target, &expected));
    const uint64_t read = GetSystemTimeAsFileTime();
    EXPECT_GE(read, expected);
    EXPECT_LE(read, expected + static_cast<uint64_t>(secondsSince(start)) * kFileTimePerSecond);
    // Had the call moved the host's clock to 2031, this difference would be years instead of the
    // test's own running time.
    EXPECT_LE(std::abs(time(nullptr) - host), static_cast<time_t>(secondsSince(start)));
    SystemTime bad{2031, 2, 0, 30, 0, 0, 0, 0};
    EXPECT_EQ(SetSystemTime(bad), kErrorInvalidParameter);

    ResetVirtualClock();
    const auto reset = std::chrono::steady_clock::now();
    // Signed, because the host's time is cut to whole seconds and the runtime's reading may lie on
    // either side of it.
    const int64_t hostFileTime = static_cast<int64_t>(kFileTimeUnixEpoch + static_cast<uint64_t>(time(nullptr)) * kFileTimePerSecond);
    EXPECT_LE(std::llabs(static_cast<int64_t>(GetSystemTimeAsFileTime()) - hostFileTime),
              static_cast<int64_t>(secondsSince(reset)) * static_cast<int64_t>(kFileTimePerSecond));
}

timespec g_set{};
int g_error = 0;
// Takes the place of the call that sets the host's clock. It hands back the error number itself, 0
// for success, and keeps its state in globals because a plain function can't capture any.
int Recorder(const timespec* ts) {
    g_set = *ts;
    return g_error;
}

TEST_F(PalWallClockTest, HostModeAnswersTheDevicesErrors) {
    pal::wallclock::testing::SetHostClockSetter(Recorder);
    SetClockMode(ClockMode::kHost);
    struct Case {
        int error;
        uint32_t expected;
    };
    for (Case c : {Case{0, kErrorSuccess}, Case{EPERM, kErrorPrivilegeNotHeld}, Case{EINVAL, kErrorInvalidParameter},
                   Case{EIO, kErrorGenFailure}}) {
        g_error = c.error;
        EXPECT_EQ(SetSystemTime({2030, 1, 0, 2, 3, 4, 5, 600}), c.expected) << c.error;
        // 2030-01-02 03:04:05 UTC: 1893456000 for the start of 2030, plus 86400 for one day, plus
        // 11045 for the time of day. The 600 ms arrive as nanoseconds.
        EXPECT_EQ(g_set.tv_sec, 1893553445);
        EXPECT_EQ(g_set.tv_nsec, 600000000);
    }
}

// The record of a zone with yearly rules, as the device keeps it.
TimeZoneInfo Rules(int32_t bias, int32_t daylightBias, SystemTime daylightDate, SystemTime standardDate) {
    TimeZoneInfo zone{};
    zone.bias = bias;
    zone.daylightBias = daylightBias;
    zone.daylightDate = daylightDate;
    zone.standardDate = standardDate;
    zone.standardName[0] = u'S';
    zone.daylightName[0] = u'D';
    return zone;
}

// Seconds that local time is ahead of UTC under the zone in force; the signed casts keep western
// zones negative, such as -18000 for New York in winter. EXPECT_TRUE is used since gtest's ASSERT
// macros can't stand in a function that returns a value.
int64_t OffsetSeconds(uint64_t utc) {
    uint64_t local = 0;
    EXPECT_TRUE(FileTimeToLocalFileTime(utc, &local));
    return (static_cast<int64_t>(local) - static_cast<int64_t>(utc)) / static_cast<int64_t>(kFileTimePerSecond);
}

// A set record's yearly rules give the offsets the time-zone database has for those years.
TEST_F(PalWallClockTest, SetRulesAgreeWithTheZoneDatabase) {
    struct Case {
        const char* tz;
        TimeZoneInfo rules;
    };
    // In a yearly rule the year is 0 and the day counts the weekday's occurrence in the month, 5
    // meaning the last. The hour is local time as it reads just before the change, which is why
    // Berlin goes forward at 2:00 and back at 3:00.
    const Case cases[] = {
        // Second Sunday of March 2:00 to first Sunday of November 2:00.
        {"America/New_York", Rules(300, -60, {0, 3, 0, 2, 2, 0, 0, 0}, {0, 11, 0, 1, 2, 0, 0, 0})},
        // Last Sunday of March 2:00 to last Sunday of October 3:00.
        {"Europe/Berlin", Rules(-60, -60, {0, 3, 0, 5, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0})},
        // Southern: first Sunday of October 2:00 to first Sunday of April 3:00.
        {"Australia/Sydney", Rules(-600, -60, {0, 10, 0, 1, 2, 0, 0, 0}, {0, 4, 0, 1, 3, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        for (int year : {2027, 2030, 2033}) {
            for (int month = 1; month <= 12; ++month) {
                // No day goes past 28, so every date exists in every month. Some samples fall on a
                // changeover day: on 28 March 2027 Berlin changes at 1:00 UTC, so 0:30 must give
                // 3600 and 6:30 must give 7200.
                for (int day : {1, 8, 15, 22, 28}) {
                    for (int hour : {0, 6, 12, 18}) {
                        const uint64_t utc = FileTime(year, month, day, hour, 30, 0);
                        // Needed in every round: the record set in the round before would
                        // otherwise still be in force, and the rules would be compared with
                        // themselves.
                        HostZone(c.tz);
                        const int64_t database = OffsetSeconds(utc);
                        ASSERT_EQ(SetTimeZoneInformation(c.rules), kErrorSuccess);
                        EXPECT_EQ(OffsetSeconds(utc), database)
                            << c.tz << " " << year << "-" << month << "-" << day << " " << hour;
                    }
                }
            }
        }
    }
}

TEST_F(PalWallClockTest, ZoneStateAndRefusedRecords) {
    // Whether daylight or standard time is reported depends on the current time, so the virtual
    // clock is put in July here and in January further down.
    SetSystemTime({2030, 7, 0, 1, 12, 0, 0, 0});
    const TimeZoneInfo berlin = Rules(-60, -60, {0, 3, 0, 5, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0});
    ASSERT_EQ(SetTimeZoneInformation(berlin), kErrorSuccess);
    TimeZoneInfo read{};
    EXPECT_EQ(GetTimeZoneInformation(&read), kTimeZoneIdDaylight);
    EXPECT_EQ(read.bias, -60);
    EXPECT_EQ(read.daylightDate.day, 5);
    SetSystemTime({2030, 1, 0, 1, 12, 0, 0, 0});
    EXPECT_EQ(GetTimeZoneInformation(&read), kTimeZoneIdStandard);
    // With no changeover dates there is no daylight or standard period to report, hence the
    // unknown state; the bias alone still applies, and -330 puts local time 19800 s ahead.
    ASSERT_EQ(SetTimeZoneInformation(Rules(-330, 0, {}, {})), kErrorSuccess);
    EXPECT_EQ(GetTimeZoneInformation(&read), kTimeZoneIdUnknown);
    EXPECT_EQ(OffsetSeconds(FileTime(2030, 7, 1, 0, 0, 0)), 330 * 60);

    // One fault each in the daylight date: month 13, a sixth occurrence, weekday 7, and a date
    // with a year, 30 February 2030, that does not exist.
    for (const TimeZoneInfo& bad : {Rules(0, -60, {0, 13, 0, 1, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}),
                                    Rules(0, -60, {0, 3, 0, 6, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}),
                                    Rules(0, -60, {0, 3, 7, 1, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0}),
                                    Rules(0, -60, {2030, 2, 0, 30, 2, 0, 0, 0}, {0, 10, 0, 5, 3, 0, 0, 0})}) {
        EXPECT_EQ(SetTimeZoneInformation(bad), kErrorInvalidParameter);
    }
    EXPECT_EQ(GetTimeZoneInformation(&read), kTimeZoneIdUnknown);  // the refused records changed nothing
    EXPECT_EQ(GetTimeZoneInformation(nullptr), kTimeZoneIdInvalid);
}

}  // namespace
