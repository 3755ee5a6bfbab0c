// Date and time utilities: the calendar conversions as a table, and local time under
// time-zone descriptions on the runtime's virtual clock, set to the instants the cases need
// (northern and southern rules, a zone without daylight saving, a negative bias, the first
// read after a switch, the description read back byte for byte).
#include "CmpQRVAsyncManPrivate.h"
#include "CmpQRVDTUtilItf.h"
#include "PalWallClock.h"
#include "QrvTestSupport.h"
#include "SysTimeRtcItf.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(Calendar, ConcatenationsAndSplits) {
    QRV_RESULT e = -1;
    EXPECT_EQ(DTU_DateConcat(1970, 1, 1, &e), 0u);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(DTU_DateConcat(2000, 2, 29, &e), 951782400u);
    EXPECT_EQ(e, 0);
    const struct {
        RTS_UI16 y, mo, d, h, mi, s;
    } invalid[] = {{1900, 2, 29, 0, 0, 0}, {2100, 1, 1, 0, 0, 0}, {2023, 2, 29, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
                   {2024, 1, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0}, {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}};
    for (const auto& c : invalid) {
        e = 0;
        EXPECT_EQ(DTU_DTConcat(c.y, c.mo, c.d, c.h, c.mi, c.s, &e), 0u);
        EXPECT_EQ(e, DTU_ERR_PARAMETER) << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
    }
    EXPECT_EQ(DTU_DTConcat(2099, 12, 31, 23, 59, 59, nullptr), 4102444799u);

    RTS_UI16 y, mo, d, h, mi, s, ms;
    EXPECT_EQ(DTU_DTSplit(4294967295u, &y, &mo, &d, &h, &mi, &s), 0);
    EXPECT_EQ(std::vector<RTS_UI16>({y, mo, d, h, mi, s}), std::vector<RTS_UI16>({2106, 2, 7, 6, 28, 15}));
    EXPECT_EQ(DTU_DateSplit(951782400u + 3723, &y, &mo, &d), 0);
    EXPECT_EQ(std::vector<RTS_UI16>({y, mo, d}), std::vector<RTS_UI16>({2000, 2, 29}));
    y = 7;
    EXPECT_EQ(DTU_DateSplit(0, &y, nullptr, &d), DTU_ERR_PARAMETER);
    EXPECT_EQ(y, 7) << "a failed split writes nothing";

    EXPECT_EQ(DTU_TODConcat(23, 59, 59, 999, &e), 86399999u);
    EXPECT_EQ(DTU_TODConcat(0, 0, 0, 1000, &e), 0u);
    EXPECT_EQ(e, DTU_ERR_PARAMETER);
    EXPECT_EQ(DTU_TODSplit(86400000u, &h, &mi, &s, &ms), DTU_ERR_FAILED);
    EXPECT_EQ(DTU_TODSplit(86399999u, &h, &mi, &s, &ms), 0);
    EXPECT_EQ(std::vector<RTS_UI16>({h, mi, s, ms}), std::vector<RTS_UI16>({23, 59, 59, 999}));

    EXPECT_EQ(DTU_GetDayOfWeek(0, nullptr), 4);
    EXPECT_EQ(DTU_GetDayOfWeek(86399, nullptr), 4);
    EXPECT_EQ(DTU_GetDayOfWeek(DTU_DateConcat(2000, 1, 1, nullptr), nullptr), 6);

    // The IEC record reaches the same function.
    dtu_dtconcat_struct rec{2099, 12, 31, 23, 59, 59, &e, 0};
    qrvtest::Iec("dtu_dtconcat", &rec);
    EXPECT_EQ(rec.Result, 4102444799u);
    // Last Sunday of March 2024 is the 31st; first Sunday of October 2024 the 6th.
    EXPECT_EQ(DTU_RuleInstant(TimeZoneDate{0, 3, 0, 5, 2, 0, 0}, 2024), DTU_DTConcat(2024, 3, 31, 2, 0, 0, nullptr));
    EXPECT_EQ(DTU_RuleInstant(TimeZoneDate{0, 10, 0, 1, 2, 0, 0}, 2024), DTU_DTConcat(2024, 10, 6, 2, 0, 0, nullptr));
    EXPECT_EQ(DTU_RuleInstant(TimeZoneDate{0, 0, 0, 5, 2, 0, 0}, 2024), 0u);
}

TimeZoneInformation Zone(RTS_I16 bias, RTS_I16 daylightBias, TimeZoneDate daylight, TimeZoneDate standard) {
    TimeZoneInformation z{};
    z.Bias = bias;
    z.DaylightBias = daylightBias;
    z.DaylightDate = daylight;
    z.StandardDate = standard;
    strcpy(z.StandardName, "Standard");
    strcpy(z.DaylightName, "Daylight");
    return z;
}
const TimeZoneInformation kCentral = Zone(60, 60, {0, 3, 0, 5, 2, 0, 0}, {0, 10, 0, 5, 3, 0, 0});
const TimeZoneInformation kSouthern = Zone(600, 60, {0, 10, 0, 1, 2, 0, 0}, {0, 4, 0, 1, 3, 0, 0});
const TimeZoneInformation kEastern = Zone(-300, 0, {}, {});

class LocalTime : public ::testing::Test {
protected:
    void SetUp() override { qrvtest::Runtime(); }
    void TearDown() override {
        pal::wallclock::testing::SetHostClockSetter(nullptr);
        pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kVirtual);
        pal::wallclock::ResetVirtualClock();
        EXPECT_EQ(qrvasyncman::RecordsInUse(), 0u);
    }
    static QRV_RESULT Run(RTS_UI32 jobId, void* record) {
        QRV_RESULT result = -1;
        QRV_HANDLE job = ASM_JobOpenEx(jobId, record, &result);
        EXPECT_EQ(ASM_JobExecute(job), 0);
        ASM_JobStatus s{};
        EXPECT_TRUE(qrvtest::Eventually([&] {
            qrvasyncman::CommCycle();
            return ASM_JobGetState(job, &s) == 0 && s.State >= ASM_STATE_DONE;
        }));
        ASM_JobClose(job);
        return static_cast<QRV_RESULT>(s.Result);
    }
    static void SetZone(TimeZoneInformation zone) { ASSERT_EQ(Run(DTU_JOB_SET_TIME_ZONE, &zone), 0); }
    // Local time read at the UTC instant (the clock set there), against the expected offset.
    static void ExpectLocal(RTS_UI32 utc, RTS_I32 offset, RTS_I16 state) {
        const auto set = std::chrono::steady_clock::now();
        ASSERT_EQ(SysTimeRtcSet(utc), ERR_OK);
        RTCLK_DateAndTimeParams p{};
        ASSERT_EQ(Run(DTU_JOB_GET_DATE_AND_TIME, &p), 0);
        const RTS_I64 got = static_cast<RTS_I64>(p.DateAndTime) - utc;
        EXPECT_GE(got, offset) << utc;
        EXPECT_LE(got, offset + static_cast<RTS_I64>(qrvtest::ClockSecondsSince(set))) << utc;
        EXPECT_EQ(p.DaylightState, state) << utc;
    }
    static RTS_UI32 Utc(RTS_UI16 y, RTS_UI16 mo, RTS_UI16 d, RTS_UI16 h, RTS_UI16 mi = 0, RTS_UI16 s = 0) {
        return DTU_DTConcat(y, mo, d, h, mi, s, nullptr);
    }
};

// Runs first: the description lives as long as the program.
TEST_F(LocalTime, AClockWithoutDescriptionPassesThrough) {
    TimeZoneInformation none;
    memset(&none, 0x77, sizeof(none));
    ASSERT_EQ(Run(DTU_JOB_GET_TIME_ZONE, &none), 0);
    const TimeZoneInformation zero{};
    EXPECT_EQ(memcmp(&none, &zero, sizeof(none)), 0);
    ExpectLocal(Utc(2024, 7, 15, 12), 0, 0);
}

TEST_F(LocalTime, NorthernRuleThroughTheBlocks) {
    SetZone(kCentral);
    const auto set = std::chrono::steady_clock::now();
    ASSERT_EQ(SysTimeRtcSet(Utc(2024, 7, 15, 12)), ERR_OK);
    struct {
        void* header;
        RTCLK_GetDateAndTime_Instance data;
    } fb{};
    qrv_fb_init_struct init{&fb, 0, 0, 0};
    qrvtest::Iec("dtu_getdateandtime__fb_init", &init);
    fb.data.Execute = 1;
    qrv_fb_main_struct main{&fb};
    ASSERT_TRUE(qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        qrvtest::Iec("dtu_getdateandtime__main", &main);
        return fb.data.Done || fb.data.Error;
    }));
    EXPECT_EQ(fb.data.ErrorId, 0);
    EXPECT_LE(fb.data.Data.DateAndTime - (Utc(2024, 7, 15, 12) + 7200), qrvtest::ClockSecondsSince(set));
    EXPECT_EQ(fb.data.Data.DaylightState, DTU_PERIOD_DAYLIGHT);
    qrv_fb_exit_struct exit{&fb, 0, 0};
    qrvtest::Iec("dtu_getdateandtime__fb_exit", &exit);

    ExpectLocal(Utc(2024, 1, 15, 12), 3600, DTU_PERIOD_STANDARD);
    ExpectLocal(Utc(2024, 11, 15, 12), 3600, DTU_PERIOD_STANDARD);
    // The switch at 02:00 local standard time (01:00 UTC): the first read after it has the new
    // offset.
    // A minute before it, so that the read still comes before it on a loaded machine.
    ExpectLocal(Utc(2024, 3, 31, 0, 59, 0), 3600, DTU_PERIOD_STANDARD);
    ExpectLocal(Utc(2024, 3, 31, 1, 0, 5), 7200, DTU_PERIOD_DAYLIGHT);
    // Back at 03:00 local daylight time (01:00 UTC).
    ExpectLocal(Utc(2024, 10, 27, 0, 59, 0), 7200, DTU_PERIOD_DAYLIGHT);
    ExpectLocal(Utc(2024, 10, 27, 1, 0, 5), 3600, DTU_PERIOD_STANDARD);

    // Setting 12:00 local in July sets the clock to 10:00 UTC.
    RTS_UI32 local = Utc(2024, 7, 15, 12);
    const auto setLocal = std::chrono::steady_clock::now();
    ASSERT_EQ(Run(DTU_JOB_SET_DATE_AND_TIME, &local), 0);
    RTS_RESULT r = ERR_FAILED;
    EXPECT_LE(SysTimeRtcGet(&r) - Utc(2024, 7, 15, 10), qrvtest::ClockSecondsSince(setLocal));

    TimeZoneInformation back{};
    ASSERT_EQ(Run(DTU_JOB_GET_TIME_ZONE, &back), 0);
    EXPECT_EQ(memcmp(&back, &kCentral, sizeof(back)), 0) << "the description reads back byte for byte";
}

TEST_F(LocalTime, SouthernRuleNegativeBiasAndNoRule) {
    SetZone(kSouthern);
    ExpectLocal(Utc(2024, 1, 15, 12), 39600, DTU_PERIOD_DAYLIGHT);
    ExpectLocal(Utc(2024, 7, 15, 12), 36000, DTU_PERIOD_STANDARD);
    ExpectLocal(Utc(2024, 12, 31, 20), 39600, DTU_PERIOD_DAYLIGHT);

    // A zone west of the clock's without daylight saving: its bias applies.
    SetZone(kEastern);
    ExpectLocal(Utc(2024, 7, 15, 12), -18000, DTU_PERIOD_NONE);
    RTS_UI32 local = Utc(2024, 7, 15, 7);
    const auto set = std::chrono::steady_clock::now();
    ASSERT_EQ(Run(DTU_JOB_SET_DATE_AND_TIME, &local), 0);
    RTS_RESULT r = ERR_FAILED;
    EXPECT_LE(SysTimeRtcGet(&r) - Utc(2024, 7, 15, 12), qrvtest::ClockSecondsSince(set));

    // A refused set.
    pal::wallclock::SetClockMode(pal::wallclock::ClockMode::kHost);
    pal::wallclock::testing::SetHostClockSetter([](const timespec*) { return EPERM; });
    EXPECT_EQ(Run(DTU_JOB_SET_DATE_AND_TIME, &local), DTU_ERR_SET_DENIED);
}

}  // namespace
