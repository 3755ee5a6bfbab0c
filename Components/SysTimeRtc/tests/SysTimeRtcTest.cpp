// The calendar clock on the runtime's own clock, conversions cross-checked with the host's
// date and zdump tools over the time-zone database.
#include "SysTimeRtcItf.h"
#include "SysTimeRtcTestSupport.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "TestDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using rtctest::RtcTest;

// Tests the clock, its calendar conversions and its time-zone rules, both through the C functions
// and through the IEC wrappers that take one parameter struct. Expected values come from fixed
// numbers, from timegm through Utc, or from the zdump and date tools started here. Tests that read
// the running clock bound the result by the steady time elapsed since it was set. Zone tests
// choose their rules with UseZone before converting, and those that ask for a zone record set the
// clock to 2024 first, as the record's change dates belong to the clock's year.
std::string RunTool(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A tool that can't be started gives an empty text, so callers must not take a lack of lines
    // for success.
    if (pipe == nullptr) return out;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    pclose(pipe);
    return out;
}

RTS_UI32 Utc(int y, int mo, int d, int h, int mi, int s) {
    // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm ignores
    // the zone in force, which keeps expected values independent of UseZone.
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<RTS_UI32>(timegm(&t));
}

// Milliseconds are left out, so tests that care about them compare the field separately.
std::string Text(const SysTimeDate& d) {
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute,
             d.wSecond);
    return text;
}

// Local time of a UTC instant as this component sees it.
std::string LocalText(RTS_UI32 utc) {
    RTS_UI32 local = 0;
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(utc, &local), ERR_OK);
    SysTimeDate date{};
    // Local time is a second count shifted by the zone's offset, so splitting it with the UTC
    // function gives the local calendar date without shifting it again.
    EXPECT_EQ(SysTimeRtcConvertUtcToDate(local, &date), ERR_OK);
    return Text(date);
}

class SysTimeRtcClock : public RtcTest {};

TEST_F(SysTimeRtcClock, SetAndGetRunOnTheRuntimesClockOnly) {
    const auto start = std::chrono::steady_clock::now();
    const time_t hostBefore = time(nullptr);
    ASSERT_EQ(SysTimeRtcSet(1700000000), ERR_OK);
    // Starts as a failure so that the check for ERR_OK proves the call wrote it.
    RTS_RESULT result = ERR_FAILED;
    const RTS_UI32 now = SysTimeRtcGet(&result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_GE(now, 1700000000u);
    // The clock was set to a whole second after start was taken, so the elapsed time rounded down
    // to seconds is still a valid upper bound.
    EXPECT_LE(now, 1700000000u + MsSince(start) / 1000);
    EXPECT_LE(std::abs(time(nullptr) - hostBefore), static_cast<time_t>(MsSince(start) / 1000));  // the host's clock did not move

    RTS_UI64 ms = 1557126489010ull;  // 2019-05-06T07:08:09.010Z
    const auto set = std::chrono::steady_clock::now();
    ASSERT_EQ(SysTimeRtcHighResSet(&ms), ERR_OK);
    RTS_UI64 read = 0;
    ASSERT_EQ(SysTimeRtcHighResGet(&read), ERR_OK);
    EXPECT_GE(read, ms);
    EXPECT_LE(read, ms + MsSince(set));
    // The result pointer is optional; the time is returned without it.
    EXPECT_GE(SysTimeRtcGet(nullptr), 1557126489u);

    // The largest 64-bit value is refused as a bad parameter, unlike the merely too late dates of
    // the next test, which give ERR_FAILED.
    RTS_UI64 tooLate = ~0ull;
    EXPECT_EQ(SysTimeRtcHighResSet(&tooLate), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcHighResSet(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcHighResGet(nullptr), ERR_PARAMETER);
}

// Dates the clock cannot hold are refused without moving it; a clock past the 32-bit seconds
// (2106) reads as out of range, never as a wrapped earlier date.
TEST_F(SysTimeRtcClock, DatesBeyondTheClocksRangeAreRefusedOrReportedOutOfRange) {
    const RTS_UI64 year2019 = 1557126489010ull;
    struct Case {
        const char* what;
        RTS_UI64 ms;
        RTS_RESULT expected;
    };
    // 9223372036854 is the last millisecond count whose nanoseconds fit into a signed 64-bit
    // number, whose maximum is 9223372036854775807; one more overflows it.
    for (const Case& c : {Case{"the last millisecond the clock holds (2262-04-11T23:47:16.854Z)", 9223372036854ull, ERR_OK},
                          Case{"one millisecond later", 9223372036855ull, ERR_FAILED},
                          Case{"2300-01-01", 10413792000000ull, ERR_FAILED},
                          Case{"year 30000", 884541340800000ull, ERR_FAILED}}) {
        RTS_UI64 start = year2019;
        const auto set = std::chrono::steady_clock::now();
        // Each round starts again from 2019, so after a refused set the clock must still read 2019
        // and not the time of an earlier round.
        ASSERT_EQ(SysTimeRtcHighResSet(&start), ERR_OK);
        RTS_UI64 ms = c.ms;
        EXPECT_EQ(SysTimeRtcHighResSet(&ms), c.expected) << c.what;
        RTS_UI64 read = 0;
        ASSERT_EQ(SysTimeRtcHighResGet(&read), ERR_OK);
        const RTS_UI64 expectedClock = c.expected == ERR_OK ? c.ms : year2019;
        EXPECT_GE(read, expectedClock) << c.what;
        EXPECT_LE(read, expectedClock + MsSince(set)) << c.what;
    }

    // 7258118400 seconds exceed the 32-bit maximum of 4294967295, so the millisecond clock holds
    // this date while the seconds call can't return it.
    RTS_UI64 year2200 = 7258118400000ull;
    ASSERT_EQ(SysTimeRtcHighResSet(&year2200), ERR_OK);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysTimeRtcGet(&result), 0xFFFFFFFFu);
    EXPECT_EQ(result, ERR_OUT_OF_RANGE);
    // The IEC wrapper has to report the same: the time in the struct's return field, the error
    // through the result pointer.
    systimertcget_struct iec{&result, 0};
    systimertcget(&iec);
    EXPECT_EQ(iec.SysTimeRtcGet, 0xFFFFFFFFu);
    EXPECT_EQ(result, ERR_OUT_OF_RANGE);
    RTS_UI64 nearTheEnd = 4294967200000ull;  // 95 s before 2106-02-07T06:28:15Z, the last second
    ASSERT_EQ(SysTimeRtcHighResSet(&nearTheEnd), ERR_OK);
    EXPECT_GE(SysTimeRtcGet(&result), 4294967200u);
    EXPECT_EQ(result, ERR_OK);
}

// The setter is passed as a plain function, which can't capture anything, so the recorded time and
// the error to return are kept in globals.
timespec g_hostSet{};
int g_hostError = 0;
int FakeHostClock(const timespec* ts) {
    g_hostSet = *ts;
    // Returns an errno value, with 0 for success, which the component then maps to its own result
    // codes.
    return g_hostError;
}

// Host mode is switched on by the configuration; the host's clock is replaced by a recorder.
TEST_F(SysTimeRtcClock, HostModeSetsTheHostClockAndMapsItsRefusal) {
    // The components are brought up by hand and in this order: the memory pool, then the settings
    // with the configuration file named before their CH_INIT, and the clock last, so that it finds
    // Linux.SetHostClock when its own hooks run.
    ComponentEntryRecord pool{}, settings{}, rtc{};
    CmpMemPool__Entry(&pool);
    pool.HookFunction(CH_PREINIT, 0, 0);
    pool.HookFunction(CH_INIT, 0, 0);
    CmpSettings__Entry(&settings);
    SysTimeRtc__Entry(&rtc);
    velmora::test::TestDir dir;
    dir.write("rtc.cfg", "[SysTimeRtc]\r\nLinux.SetHostClock=1\r\n");
    ASSERT_EQ(SettgSetDatabaseName(dir.file("rtc.cfg").c_str()), ERR_OK);
    settings.HookFunction(CH_INIT, 0, 0);
    ASSERT_EQ(rtc.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(rtc.HookFunction(CH_INIT, 0, 0), ERR_OK);
    EXPECT_EQ(pal::wallclock::GetClockMode(), pal::wallclock::ClockMode::kHost);
    // Must be in place before the first set below, as host mode would otherwise reach for the real
    // clock of the machine.
    pal::wallclock::testing::SetHostClockSetter(FakeHostClock);

    struct Case {
        int error;
        RTS_RESULT expected;
    };
    // A missing permission has its own result code; EIO stands for the other errors, which become
    // a general failure.
    for (Case c : {Case{0, ERR_OK}, Case{EPERM, ERR_ACCESS_DENIED}, Case{EIO, ERR_FAILED}}) {
        g_hostError = c.error;
        // Cleared in each round, so a time left over from the round before can't satisfy the
        // check.
        g_hostSet = {};
        EXPECT_EQ(SysTimeRtcSet(1700000000), c.expected) << c.error;
        EXPECT_EQ(g_hostSet.tv_sec, 1700000000);
        // The milliseconds are split for the timespec: 1700000000123 gives 1700000000 seconds and
        // 123 * 1000000 nanoseconds.
        RTS_UI64 ms = 1700000000123ull;
        EXPECT_EQ(SysTimeRtcHighResSet(&ms), c.expected) << c.error;
        EXPECT_EQ(g_hostSet.tv_sec, 1700000000);
        EXPECT_EQ(g_hostSet.tv_nsec, 123000000);
    }
    settings.HookFunction(CH_POSTEXIT, 0, 0);
}

class SysTimeRtcDates : public RtcTest {};

TEST_F(SysTimeRtcDates, SecondsSplitIntoDatesWithMondayOneAndDayOfYear) {
    struct Case {
        RTS_UI32 utc;
        SysTimeDate expected;
    };
    // The last two fields are the weekday and the day of the year, counted from 1. 29 February
    // 2000 is day 31 + 29 = 60, and 1 March 2100 is also day 60, 31 + 28 + 1, because 2100 has no
    // leap day.
    const Case cases[] = {
        {0, {1970, 1, 1, 0, 0, 0, 0, 4, 1}},
        {951782400, {2000, 2, 29, 0, 0, 0, 0, 2, 60}},          // leap day of a century leap year
        {Utc(2100, 3, 1, 0, 0, 0), {2100, 3, 1, 0, 0, 0, 0, 1, 60}},  // 2100 is no leap year
        {1557144000, {2019, 5, 6, 12, 0, 0, 0, 1, 126}},
        {Utc(2024, 12, 31, 23, 59, 59), {2024, 12, 31, 23, 59, 59, 0, 2, 366}},
        {0xFFFFFFFFu, {2106, 2, 7, 6, 28, 15, 0, 7, 38}},     // Sunday is 7
    };
    for (const Case& c : cases) {
        SysTimeDate d{};
        ASSERT_EQ(SysTimeRtcConvertUtcToDate(c.utc, &d), ERR_OK);
        // Compares the whole record at once, so a wrong weekday or day of the year fails as well;
        // the message prints those two because Text leaves them out.
        EXPECT_EQ(memcmp(&d, &c.expected, sizeof(d)), 0) << c.utc << " " << Text(d) << " dow " << d.wDayOfWeek
                                                          << " yday " << d.wYday;
        RTS_UI32 back = 0;
        // The way back must return the same second, up to the last one that 32 bits hold.
        EXPECT_EQ(SysTimeRtcConvertDateToUtc(&d, &back), ERR_OK);
        EXPECT_EQ(back, c.utc);
    }
    EXPECT_EQ(SysTimeRtcConvertUtcToDate(0, nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcDates, MillisecondsSplitWithSundayZeroAndNoDayOfYear) {
    RTS_UI64 ms = 0;
    SysTimeDate d{};
    ASSERT_EQ(SysTimeRtcConvertHighResToDate(&ms, &d), ERR_OK);
    // The same instant as the first case of the test above, a Thursday, but with 0 as day of the
    // year: this conversion does not fill that field.
    const SysTimeDate epoch{1970, 1, 1, 0, 0, 0, 0, 4, 0};
    EXPECT_EQ(memcmp(&d, &epoch, sizeof(d)), 0);
    ms = 1557126489010ull;
    ASSERT_EQ(SysTimeRtcConvertHighResToDate(&ms, &d), ERR_OK);
    const SysTimeDate may{2019, 5, 6, 7, 8, 9, 10, 1, 0};
    EXPECT_EQ(memcmp(&d, &may, sizeof(d)), 0);
    RTS_UI64 back = 0;
    ASSERT_EQ(SysTimeRtcConvertDateToHighRes(&d, &back), ERR_OK);
    EXPECT_EQ(back, ms);
    // Too large to be a date; the call refuses it instead of returning a wrapped one.
    ms = 0xFFFFFFFFFFFFFFFFull;
    EXPECT_EQ(SysTimeRtcConvertHighResToDate(&ms, &d), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertHighResToDate(nullptr, &d), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertHighResToDate(&ms, nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcDates, DatesTheCalendarRefusesAreParameterErrors) {
    const SysTimeDate bad[] = {
        {2019, 13, 1, 0, 0, 0, 0, 0, 0}, {2019, 5, 6, 24, 0, 0, 0, 0, 0}, {2019, 2, 29, 0, 0, 0, 0, 0, 0},
        {2019, 5, 0, 0, 0, 0, 0, 0, 0},  {2019, 5, 6, 0, 60, 0, 0, 0, 0}, {2019, 5, 6, 0, 0, 0, 1000, 0, 0},
        {1969, 12, 31, 23, 59, 59, 0, 0, 0},  // before 1970: no milliseconds since 1970
        {2200, 1, 1, 0, 0, 0, 0, 0, 0},       // past the 32-bit seconds (milliseconds are fine)
    };
    for (SysTimeDate d : bad) {
        // An arbitrary value that must survive, which shows that a refused date leaves the output
        // untouched.
        RTS_UI32 seconds = 77;
        EXPECT_EQ(SysTimeRtcConvertDateToUtc(&d, &seconds), ERR_PARAMETER) << Text(d);
        EXPECT_EQ(seconds, 77u);
    }
    SysTimeDate late{2200, 1, 1, 0, 0, 0, 0, 0, 0};
    RTS_UI64 ms = 0;
    // The year 2200 fails above only for the width of the seconds; in 64-bit milliseconds the same
    // date converts.
    EXPECT_EQ(SysTimeRtcConvertDateToHighRes(&late, &ms), ERR_OK);
    EXPECT_EQ(ms, 7258118400000ull);
    EXPECT_EQ(SysTimeRtcConvertDateToUtc(nullptr, nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcDates, Iso8601Texts) {
    struct Case {
        SysTimeDate date;
        RTS_I32 offset;
        const char* expected;
    };
    // Offsets are in minutes and print as hours and minutes: 345 is 5 * 60 + 45, so +0545. An
    // offset of 0 prints as Z, and milliseconds appear only when they are not 0. INT32_MIN is
    // 2147483648 minutes below zero, which is 35791394 hours and 8 minutes.
    const Case cases[] = {
        {{2019, 5, 6, 7, 8, 9, 10, 0, 0}, 120, "2019-05-06T07:08:09.010+0200"},
        {{2019, 5, 6, 7, 8, 9, 0, 0, 0}, -90, "2019-05-06T07:08:09-0130"},
        {{2019, 5, 6, 7, 8, 9, 0, 0, 0}, 0, "2019-05-06T07:08:09Z"},
        {{1970, 1, 1, 0, 0, 0, 999, 0, 0}, 345, "1970-01-01T00:00:00.999+0545"},
        // The lowest offset IEC code can pass has no positive 32-bit counterpart.
        {{2019, 5, 6, 7, 8, 9, 0, 0, 0}, INT32_MIN, "2019-05-06T07:08:09-3579139408"},
    };
    for (const Case& c : cases) {
        char text[64];
        EXPECT_EQ(SysTimeRtcConvertDateToISO8601(c.date, text, sizeof(text), c.offset), ERR_OK);
        EXPECT_STREQ(text, c.expected);
    }
    // Ten bytes hold nine characters and the terminator: the text is cut but still ended, and the
    // result tells the caller that it is incomplete.
    char small[10];
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(cases[0].date, small, sizeof(small), 0), ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "2019-05-0");
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(cases[0].date, nullptr, 10, 0), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertDateToISO8601(cases[0].date, small, 0, 0), ERR_PARAMETER);
}

class SysTimeRtcZones : public RtcTest {};

// Every change of the rules that zdump lists: the local time just before and at the change
// agrees with zdump's offsets, and with date for the same instants.
TEST_F(SysTimeRtcZones, UtcToLocalAgreesWithZdumpAndDateAcrossChanges) {
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney", "America/Sao_Paulo"}) {
        UseZone(zone);
        // zdump lists the instants around each change of the zone's rules between the given years,
        // so the test needs no change dates of its own.
        std::istringstream lines(RunTool(std::string("zdump -v -c 2017,2026 ") + zone));
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            // "<zone>  Sun Mar 31 00:59:59 2024 UT = Sun Mar 31 01:59:59 2024 CET isdst=0 gmtoff=3600"
            const size_t ut = line.find(" UT = ");
            const size_t gmtoff = line.find("gmtoff=");
            // Lines without a UT instant or an offset carry nothing to compare and are passed
            // over.
            if (ut == std::string::npos || gmtoff == std::string::npos) continue;
            tm t{};
            // The 24 characters in front of " UT = " are the date, as in "Sun Mar 31 00:59:59
            // 2024". Lines whose text there does not parse are skipped.
            if (strptime(line.substr(ut - 24, 24).c_str(), "%a %b %d %H:%M:%S %Y", &t) == nullptr) continue;
            const RTS_UI32 utc = static_cast<RTS_UI32>(timegm(&t));
            const long offset = std::stol(line.substr(gmtoff + 7));
            RTS_UI32 local = 0;
            ASSERT_EQ(SysTimeRtcConvertUtcToLocal(utc, &local), ERR_OK);
            // Both are widened to a signed type first, so a zone west of UTC gives a negative
            // difference, such as -18000 for New York in winter, and not a wrapped one.
            EXPECT_EQ(static_cast<long>(local) - static_cast<long>(utc), offset) << zone << ": " << line;
            ++checked;
        }
        // Guards against a test that checks nothing: with no output from zdump, or none that
        // parses, the loop above would pass without a single comparison.
        EXPECT_GT(checked, 4) << zone;
        // date for instants around the year, at a quarter past each hour of a change day too.
        for (RTS_UI32 utc : {Utc(2024, 1, 15, 12, 0, 0), Utc(2024, 7, 1, 23, 30, 0), Utc(2018, 11, 4, 2, 15, 0),
                             Utc(2024, 3, 31, 1, 15, 0), Utc(2024, 10, 6, 16, 15, 0)}) {
            // TZ is set for this one command only, so the zone chosen by UseZone for the component
            // is not touched.
            const std::string expected =
                RunTool("TZ=" + std::string(zone) + " date -d @" + std::to_string(utc) + " +%Y-%m-%dT%H:%M:%S");
            // The line break is added because date ends its output with one.
            EXPECT_EQ(LocalText(utc) + "\n", expected) << zone << " @" << utc;
        }
    }
}

TEST_F(SysTimeRtcZones, LocalToUtcInvertsAndResolvesChangeHours) {
    UseZone("Europe/Berlin");
    // The three last instants lie at the edges of the changes. 00:59:59 UTC on 31 March is
    // 01:59:59 local, and one second later it is 03:00:00. 00:59:59 UTC on 27 October is 02:59:59
    // local, a time that comes twice; it inverts because the earlier instant is the one taken.
    for (RTS_UI32 utc : {Utc(2024, 1, 15, 12, 0, 0), Utc(2024, 7, 1, 23, 30, 0), Utc(2024, 3, 31, 0, 59, 59),
                         Utc(2024, 3, 31, 1, 0, 0), Utc(2024, 10, 27, 0, 59, 59)}) {
        RTS_UI32 local = 0, back = 0;
        ASSERT_EQ(SysTimeRtcConvertUtcToLocal(utc, &local), ERR_OK);
        ASSERT_EQ(SysTimeRtcConvertLocalToUtc(local, &back), ERR_OK);
        EXPECT_EQ(back, utc) << utc;
    }
    RTS_UI32 utc = 0;
    // 02:30 happens twice on 2024-10-27: the earlier instant (summer time) is taken.
    ASSERT_EQ(SysTimeRtcConvertLocalToUtc(Utc(2024, 10, 27, 2, 30, 0), &utc), ERR_OK);
    // Summer time is two hours ahead, so 02:30 local is 00:30 UTC; with winter time it would be
    // 01:30.
    EXPECT_EQ(utc, Utc(2024, 10, 27, 0, 30, 0));
    // 02:30 is skipped on 2024-03-31: taken with winter time, the offset before the change.
    ASSERT_EQ(SysTimeRtcConvertLocalToUtc(Utc(2024, 3, 31, 2, 30, 0), &utc), ERR_OK);
    // Converted back, this instant reads as 03:30 local, so a skipped time does not survive a
    // round trip.
    EXPECT_EQ(utc, Utc(2024, 3, 31, 1, 30, 0));

    // 0 stays 0 whatever the zone; null outputs are refused.
    RTS_UI32 out = 5;
    // Berlin's offset would otherwise turn 0 into 3600.
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(0, &out), ERR_OK);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(SysTimeRtcConvertLocalToUtc(0, &out), ERR_OK);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertLocalToUtc(1, nullptr), ERR_PARAMETER);
    // A local time before 1970 has no seconds.
    UseZone("America/New_York");
    // New York is five hours behind: 100 - 18000 is negative, which the unsigned seconds can't
    // express, so the call fails instead of wrapping.
    EXPECT_EQ(SysTimeRtcConvertUtcToLocal(100, &out), ERR_FAILED);
}

TEST_F(SysTimeRtcZones, HighResolutionLocalDatesKeepTheirMilliseconds) {
    UseZone("Europe/Berlin");
    // 23:30 UTC in July is 01:30 of the next day in Berlin, so the date has to change while the
    // 123 ms are carried over.
    RTS_UI64 ms = static_cast<RTS_UI64>(Utc(2024, 7, 1, 23, 30, 0)) * 1000 + 123;
    SysTimeDate d{};
    ASSERT_EQ(SysTimeRtcConvertHighResToLocal(&ms, &d), ERR_OK);
    EXPECT_EQ(Text(d), "2024-07-02T01:30:00");
    EXPECT_EQ(d.wMilliseconds, 123);
    RTS_UI64 back = 0;
    ASSERT_EQ(SysTimeRtcConvertLocalToHighRes(&d, &back), ERR_OK);
    EXPECT_EQ(back, ms);
    // Month 13 has to be refused on the local path too, not just in the UTC conversions.
    SysTimeDate bad{2019, 13, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(SysTimeRtcConvertLocalToHighRes(&bad, &back), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertHighResToLocal(nullptr, &d), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcConvertLocalToHighRes(&d, nullptr), ERR_PARAMETER);

    // The struct holds the input pointer, the output pointer and the result, which starts as a
    // failure so that ERR_OK must come from the wrapper.
    systimertcconverthighrestolocal_struct iec{&ms, &d, ERR_FAILED};
    systimertcconverthighrestolocal(&iec);
    EXPECT_EQ(iec.SysTimeRtcConvertHighResToLocal, ERR_OK);
    EXPECT_EQ(Text(d), "2024-07-02T01:30:00");
}

// Turns both sides into strings, so EXPECT_EQ compares the characters and not the addresses.
std::string Name(const char* text) { return std::string(text); }

TEST_F(SysTimeRtcZones, ZoneRecordDescribesThisYearsChanges) {
    RTS_UI64 midYear = static_cast<RTS_UI64>(Utc(2024, 6, 1, 0, 0, 0)) * 1000;
    // The zone record gives the changes of the year the clock stands in, so the clock must be in
    // 2024 for the dates below to hold.
    ASSERT_EQ(SysTimeRtcHighResSet(&midYear), ERR_OK);
    struct Case {
        const char* zone;
        RTS_I16 bias, daylightBias;
        const char *standardName, *daylightName;
        RTS_UI32 daylightDate, standardDate;  // local times of the changes
    };
    // Biases are minutes to add to local time to get UTC, hence -60 for Berlin and 300 for New
    // York. Each change is given in the local time in force just before it: Berlin leaves summer
    // time at 03:00. In Sydney the change to standard time comes first in the year. Kolkata has no
    // changes, so both dates are 0 and the two names are equal.
    const Case cases[] = {
        {"Europe/Berlin", -60, -60, "CET", "CEST", Utc(2024, 3, 31, 2, 0, 0), Utc(2024, 10, 27, 3, 0, 0)},
        {"America/New_York", 300, -60, "EST", "EDT", Utc(2024, 3, 10, 2, 0, 0), Utc(2024, 11, 3, 2, 0, 0)},
        {"Australia/Sydney", -600, -60, "AEST", "AEDT", Utc(2024, 10, 6, 2, 0, 0), Utc(2024, 4, 7, 3, 0, 0)},
        {"Asia/Kolkata", -330, 0, "IST", "IST", 0, 0},
    };
    for (const Case& c : cases) {
        UseZone(c.zone);
        SysTimeTimezone tz{};
        ASSERT_EQ(SysTimeRtcGetTimezone(&tz, nullptr), ERR_OK) << c.zone;
        EXPECT_EQ(tz.iBias, c.bias) << c.zone;
        EXPECT_EQ(tz.iStandardBias, 0) << c.zone;
        EXPECT_EQ(tz.iDaylightBias, c.daylightBias) << c.zone;
        EXPECT_EQ(Name(tz.szStandardName), c.standardName) << c.zone;
        EXPECT_EQ(Name(tz.szDaylightName), c.daylightName) << c.zone;
        EXPECT_EQ(tz.ulDaylightDate, c.daylightDate) << c.zone;
        EXPECT_EQ(tz.ulStandardDate, c.standardDate) << c.zone;
    }
    EXPECT_EQ(SysTimeRtcGetTimezone(nullptr, nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcZones, SetZoneGovernsConversionsAndReadsBack) {
    RTS_UI64 midYear = static_cast<RTS_UI64>(Utc(2024, 6, 1, 0, 0, 0)) * 1000;
    // Puts the clock into 2024, so the Berlin record read further down carries that year's
    // changes.
    ASSERT_EQ(SysTimeRtcHighResSet(&midYear), ERR_OK);

    // Two hours ahead, no daylight saving time: 23:30 UTC is 01:30 of the next day.
    SysTimeTimezone ahead{0, 0, "PLUS2", "PLUS2", -120, 0, 0};
    ASSERT_EQ(SysTimeRtcSetTimezone(&ahead), ERR_OK);
    const RTS_UI32 evening = Utc(2019, 5, 6, 23, 30, 0);
    RTS_UI32 local = 0;
    ASSERT_EQ(SysTimeRtcConvertUtcToLocal(evening, &local), ERR_OK);
    // A bias of -120 minutes moves local time forward by 120 * 60 = 7200 seconds.
    EXPECT_EQ(local, evening + 7200);
    EXPECT_EQ(LocalText(evening), "2019-05-07T01:30:00");
    SysTimeTimezone back{};
    ASSERT_EQ(SysTimeRtcGetTimezone(&back, nullptr), ERR_OK);
    EXPECT_EQ(memcmp(&back, &ahead, sizeof(back)), 0);

    // A zone read from the host's rules and set again reads back the same; its change dates
    // are those of this year.
    UseZone("Europe/Berlin");
    SysTimeTimezone berlin{};
    ASSERT_EQ(SysTimeRtcGetTimezone(&berlin, nullptr), ERR_OK);
    // Replaces the Berlin rules before the record is set, so the local times below can come only
    // from the record.
    UseZone("UTC");
    ASSERT_EQ(SysTimeRtcSetTimezone(&berlin), ERR_OK);
    ASSERT_EQ(SysTimeRtcGetTimezone(&back, nullptr), ERR_OK);
    EXPECT_EQ(memcmp(&back, &berlin, sizeof(back)), 0);
    EXPECT_EQ(LocalText(Utc(2024, 7, 1, 12, 0, 0)), "2024-07-01T14:00:00");
    EXPECT_EQ(LocalText(Utc(2024, 1, 15, 12, 0, 0)), "2024-01-15T13:00:00");
    // This pair and the next stand one second before and right at a change: 01:59:59 is followed
    // by 03:00:00 in March, and 02:59:59 by 02:00:00 in October.
    EXPECT_EQ(LocalText(Utc(2024, 3, 31, 0, 59, 59)), "2024-03-31T01:59:59");
    EXPECT_EQ(LocalText(Utc(2024, 3, 31, 1, 0, 0)), "2024-03-31T03:00:00");
    EXPECT_EQ(LocalText(Utc(2024, 10, 27, 0, 59, 59)), "2024-10-27T02:59:59");
    EXPECT_EQ(LocalText(Utc(2024, 10, 27, 1, 0, 0)), "2024-10-27T02:00:00");
    // Dates with a year are changes of that year only, as the device's zone record has it.
    EXPECT_EQ(LocalText(Utc(2025, 7, 1, 12, 0, 0)), "2025-07-01T13:00:00");
    RTS_UI32 utc = 0;
    // The way back to UTC must follow the set record as well, here with its two hours of summer
    // time.
    ASSERT_EQ(SysTimeRtcConvertLocalToUtc(Utc(2024, 7, 1, 14, 0, 0), &utc), ERR_OK);
    EXPECT_EQ(utc, Utc(2024, 7, 1, 12, 0, 0));

    EXPECT_EQ(SysTimeRtcSetTimezone(nullptr), ERR_PARAMETER);
}

TEST_F(SysTimeRtcZones, IecFunctions) {
    struct Case {
        SysTimeDate date;
        RTS_RESULT result;
        RTS_UI32 utc;
    };
    // The IEC wrapper tests ranges before it converts: years run from 1970 to 2038, and a value
    // out of range gives 0xFFFFFFFF as the time. 31 February 2021 passes that test and is refused
    // by the calendar, after which the output reads 0, the value it started with.
    const Case cases[] = {
        {{2039, 1, 1, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER, 0xFFFFFFFFu},
        {{1969, 12, 31, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER, 0xFFFFFFFFu},
        {{2020, 0, 1, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER, 0xFFFFFFFFu},
        {{2020, 1, 1, 0, 0, 60, 0, 0, 0}, ERR_PARAMETER, 0xFFFFFFFFu},
        {{2038, 1, 19, 3, 14, 7, 0, 0, 0}, ERR_OK, 0x7FFFFFFFu},
        {{2038, 12, 31, 23, 59, 59, 999, 0, 0}, ERR_OK, Utc(2038, 12, 31, 23, 59, 59)},
        {{2021, 2, 31, 0, 0, 0, 0, 0, 0}, ERR_PARAMETER, 0},  // passes the range test, not the calendar
    };
    for (Case c : cases) {
        RTS_UI32 utc = 0;
        systimertcconvertdatetoutc_struct p{&c.date, &utc, ERR_FAILED};
        systimertcconvertdatetoutc(&p);
        EXPECT_EQ(p.SysTimeRtcConvertDateToUtc, c.result) << Text(c.date);
        EXPECT_EQ(utc, c.utc) << Text(c.date);
    }
    // The result starts as ERR_OK here, so the refusal of the null pointers must be written by the
    // wrapper.
    systimertcconvertdatetoutc_struct none{nullptr, nullptr, ERR_OK};
    systimertcconvertdatetoutc(&none);
    EXPECT_EQ(none.SysTimeRtcConvertDateToUtc, ERR_PARAMETER);

    RTS_UI32 value = 0;
    // Both queries answer 1 through the value pointer, with the call's own success in the result
    // field.
    for (RTS_UI32 command : {RTC_CTRL_IS_UTC, RTC_CTRL_IS_SUPPORTED}) {
        systimertccontrol_struct control{command, &value, ERR_FAILED};
        systimertccontrol(&control);
        EXPECT_EQ(control.SysTimeRtcControl, ERR_OK);
        EXPECT_EQ(value, 1u);
    }
    // An unknown command and a null output pointer are both parameter errors.
    EXPECT_EQ(SysTimeRtcControl(2, &value), ERR_PARAMETER);
    EXPECT_EQ(SysTimeRtcControl(0, nullptr), ERR_PARAMETER);

    // Taken before the set, so the time elapsed since then bounds from above how far the clock has
    // run when it is read.
    const auto setAt = std::chrono::steady_clock::now();
    systimertcset_struct set{1600000000, ERR_FAILED};
    systimertcset(&set);
    EXPECT_EQ(set.SysTimeRtcSet, ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    systimertcget_struct get{&result, 0};
    systimertcget(&get);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_GE(get.SysTimeRtcGet, 1600000000u);
    EXPECT_LE(get.SysTimeRtcGet, 1600000000u + MsSince(setAt) / 1000);
}

}  // namespace
