#include "SysTimeItf.h"
#include "SysTimeTestHooks.h"

#include "CmpLogTestCapture.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;

// Every test starts from the state at program start, on the fake clock.
class SysTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        systime::testing::Reset();
        pal::fakeclock::Enable(0);
    }
    void TearDown() override {
        pal::fakeclock::Disable();
        systime::testing::Reset();
    }
    static void SetTickMs(uint64_t ms) { pal::fakeclock::SetNs(ms * kNsPerMs); }
};

RTS_RESULT RegisterOk() { return ERR_OK; }

int g_failuresLeft = 0;
RTS_RESULT RegisterAfterFailures() { return g_failuresLeft-- > 0 ? ERR_NOT_IMPLEMENTED : ERR_OK; }

void Tick(RTS_UI32 intervalUs, RTS_UI16 version = 2) {
    RTS_UI64 now = 0;
    SysTimeSchedulerTickParam param{&now, intervalUs};
    SysTimeOnSchedulerTick(SYSTIME_EVT_SCHEDULER_TICK, version, &param);
}

TEST_F(SysTimeTest, TickCountIsAcceptedOnlyForwardOrAcrossTheWrap) {
    struct Case {
        RTS_UI32 first, second, expected;
    };
    const Case cases[] = {
        {0xFFFFFF00u, 0x10u, 0x10u},              // wrapped
        {0xFFFFFFFFu, 0u, 0u},                    // wrapped, exactly at the edge
        {0xFFFF0001u, 4095u, 4095u},              // inside both windows
        {0xFFFF0001u, 4096u, 0xFFFF0001u},        // new value just outside the low window
        {0xFFFF0000u, 10u, 0xFFFF0000u},          // old value not above the high window
        {0xFFFE0000u, 10u, 0xFFFE0000u},          // far below the wrap: a step backwards
        {5000u, 4000u, 5000u},                    // step backwards
        {5000u, 5000u, 5000u},
        {5000u, 5001u, 5001u},
    };
    for (const Case& c : cases) {
        systime::testing::Reset();
        SetTickMs(c.first);
        EXPECT_EQ(SysTimeGetMs(), c.first);
        SetTickMs(c.second);
        EXPECT_EQ(SysTimeGetMs(), c.expected) << std::hex << c.first << " -> " << c.second;
    }
}

TEST_F(SysTimeTest, RejectedStepDoesNotMoveTheReferenceAndTheClockRunsOnAfterAWrap) {
    SetTickMs(0xFFFFFFF0u);
    EXPECT_EQ(SysTimeGetMs(), 0xFFFFFFF0u);
    SetTickMs(0xFFFFFF00u);  // backwards: the older, higher value stays
    EXPECT_EQ(SysTimeGetMs(), 0xFFFFFFF0u);
    pal::fakeclock::SetNs(0x100000005ull * kNsPerMs);  // 32-bit tick 5 after the wrap
    EXPECT_EQ(SysTimeGetMs(), 5u);
    pal::fakeclock::AdvanceMs(20);
    EXPECT_EQ(SysTimeGetMs(), 25u);
    SetTickMs(3);  // backwards after the wrap
    EXPECT_EQ(SysTimeGetMs(), 25u);
}

// A thread that read the tick count just before the wrap and compares it after another thread
// already took the wrap presents a value far "above" the current one: it must neither move the
// clock back to before the wrap nor leave it stuck there until the next wrap, 49 days later.
TEST_F(SysTimeTest, ReadingFromBeforeTheWrapArrivingLateIsNotReported) {
    struct Case {
        RTS_UI32 late;  // the tick count a delayed thread read before the wrap
    };
    const Case cases[] = {{0xFFFFFFF0u}, {0xFFFF0001u}, {0x90000000u}};
    for (const Case& c : cases) {
        systime::testing::Reset();
        SetTickMs(0xFFFFFF00u);
        EXPECT_EQ(SysTimeGetMs(), 0xFFFFFF00u);
        SetTickMs(0x10u);
        EXPECT_EQ(SysTimeGetMs(), 0x10u);
        SetTickMs(c.late);
        EXPECT_EQ(SysTimeGetMs(), 0x10u) << std::hex << c.late;
        SetTickMs(5000u);
        EXPECT_EQ(SysTimeGetMs(), 5000u) << std::hex << c.late;
        SetTickMs(c.late);  // later still, far from the wrap window
        EXPECT_EQ(SysTimeGetMs(), 5000u) << std::hex << c.late;
        SetTickMs(6000u);
        EXPECT_EQ(SysTimeGetMs(), 6000u) << std::hex << c.late;
    }
}

TEST_F(SysTimeTest, SchedulerModeCountsTheTicks) {
    struct Case {
        RTS_UI32 intervalUs;
        RTS_UI16 version;
        int ticks;
        RTS_UI32 expected;
    };
    const Case cases[] = {
        {2000, 2, 1, 2},   {2000, 2, 3, 6},   {1500, 2, 1, 1},  {1500, 2, 2, 3},  {1500, 2, 4, 6},
        {500, 2, 1, 0},    {500, 2, 2, 1},    {500, 2, 5, 2},   {250, 3, 8, 2},   {1000, 2, 7, 7},
        {0, 2, 3, 0},      {2000, 1, 3, 3},   {0, 0, 2, 2},     // before version 2: one per tick
    };
    for (const Case& c : cases) {
        systime::testing::Reset();
        systime::testing::SetMsFromSchedulerTicks(1);
        systime::testing::SetTickRegistrar(RegisterOk);
        SetTickMs(0);
        ASSERT_EQ(SysTimeGetMs(), 0u);
        SetTickMs(99999);  // the tick count is no longer read
        for (int i = 0; i < c.ticks; ++i) Tick(c.intervalUs, c.version);
        EXPECT_EQ(SysTimeGetMs(), c.expected)
            << c.intervalUs << " us, version " << c.version << ", " << c.ticks << " ticks";
    }
}

TEST_F(SysTimeTest, SchedulerModeIgnoresOtherEventsAndWrapsAt32Bits) {
    systime::testing::SetMsFromSchedulerTicks(1);
    systime::testing::SetTickRegistrar(RegisterOk);
    SetTickMs(0xFFFFFFFEu);
    EXPECT_EQ(SysTimeGetMs(), 0u);  // counting goes on from the last value, here the start value
    RTS_UI64 now = 0;
    SysTimeSchedulerTickParam param{&now, 5000};
    SysTimeOnSchedulerTick(0x10004, 2, &param);
    {
        cmplog::testing::EntryCapture capture;
        SysTimeOnSchedulerTick(SYSTIME_EVT_SCHEDULER_TICK, 2, nullptr);
        SysTimeOnSchedulerTick(SYSTIME_EVT_SCHEDULER_TICK, 2, nullptr);
        const std::string logged = capture.text();
        EXPECT_NE(logged.find("without its parameter record"), std::string::npos);
        EXPECT_EQ(logged.find("without its parameter record"), logged.rfind("without its parameter record"))
            << "logged once, not on every tick";
    }
    EXPECT_EQ(SysTimeGetMs(), 0u);

    for (int i = 0; i < 3; ++i) Tick(0xFFFFFFFFu);  // 4294967.295 ms per tick
    EXPECT_EQ(SysTimeGetMs(), static_cast<RTS_UI32>(3ull * 0xFFFFFFFFull / 1000));
}

TEST_F(SysTimeTest, TickCountServesUntilTheTickHandlerIsRegistered) {
    systime::testing::SetMsFromSchedulerTicks(1);
    // Without an event manager the registration fails: the tick count is used.
    SetTickMs(6000);
    EXPECT_EQ(SysTimeGetMs(), 6000u);
    g_failuresLeft = 1;
    systime::testing::SetTickRegistrar(RegisterAfterFailures);
    SetTickMs(7000);
    EXPECT_EQ(SysTimeGetMs(), 7000u);  // registration tried again and failed
    SetTickMs(8000);
    EXPECT_EQ(SysTimeGetMs(), 7000u);  // registered: the counter goes on from the last value
    Tick(2000);
    EXPECT_EQ(SysTimeGetMs(), 7002u);
}

TEST_F(SysTimeTest, MicroAndNanosecondsScaleThePerformanceCounterTruncated) {
    pal::fakeclock::SetNs(1234567891ull);
    RTS_UI64 ns = 0, us = 0;
    EXPECT_EQ(SysTimeGetNs(&ns), ERR_OK);
    EXPECT_EQ(SysTimeGetUs(&us), ERR_OK);
    EXPECT_EQ(ns, 1234567891ull);
    EXPECT_EQ(us, 1234567ull);
    EXPECT_EQ(SysTimeGetNs(nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimeGetUs(nullptr), ERR_PARAMETER);

    pal::fakeclock::SetNs(0x123456789ABCull * 1000ull);
    systimegetus_struct iecUs{&us, 99};
    systimegetus(&iecUs);
    EXPECT_EQ(iecUs.SysTimeGetUs, ERR_OK);
    EXPECT_EQ(us, 0x123456789ABCull);
    systimegetns_struct iecNs{nullptr, 99};
    systimegetns(&iecNs);
    EXPECT_EQ(iecNs.SysTimeGetNs, ERR_PARAMETER);
    SetTickMs(4321);
    systimegetms_struct iecMs{0};
    systimegetms(&iecMs);
    EXPECT_EQ(iecMs.SysTimeGetMs, 4321u);
}

// CM's registration as the component frame calls it, recording the offered tables.
std::vector<std::string> g_registered;
RTS_RESULT RecordTable(const void* pTable, RTS_VOID_FCTPTR, RTS_UI32 bExternal, RTS_UI32 cmpId) {
    for (auto* row = static_cast<const ApiExportRow*>(pTable); row->pfFunction != nullptr; ++row) {
        g_registered.push_back(std::string(bExternal ? "iec " : "native ") + row->pszName + " " +
                               std::to_string(row->ulVersion) + " cmp " + std::to_string(cmpId));
    }
    return ERR_OK;
}

TEST_F(SysTimeTest, EntryExportsBothTablesAndPreInitClearsTheCounter) {
    ComponentEntryRecord record{};
    record.CMRegisterAPI = RecordTable;
    ASSERT_EQ(SysTime__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 277u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    g_registered.clear();
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    const std::string iecVersion = std::to_string(0x03050500);
    EXPECT_EQ(g_registered, (std::vector<std::string>{
                                "iec systimegetms " + iecVersion + " cmp 277",
                                "iec systimegetus " + iecVersion + " cmp 277",
                                "iec systimegetns " + iecVersion + " cmp 277",
                                "native SysTimeGetNs 0 cmp 277",
                                "native SysTimeGetUs 0 cmp 277",
                                "native SysTimeGetMs 0 cmp 277",
                            }));

    // The settings stand-in has no key: CH_INIT leaves the tick count as the time base.
    EXPECT_EQ(record.HookFunction(CH_INIT, 0, 0), ERR_OK);
    SetTickMs(1500);
    EXPECT_EQ(SysTimeGetMs(), 1500u);

    systime::testing::SetMsFromSchedulerTicks(1);
    systime::testing::SetTickRegistrar(RegisterOk);
    Tick(3000);
    EXPECT_EQ(SysTimeGetMs(), 1503u);
    EXPECT_EQ(record.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    EXPECT_EQ(SysTimeGetMs(), 0u);
}

}  // namespace
