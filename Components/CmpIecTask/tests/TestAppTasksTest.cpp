// The test application loaded in-process as a download loads it: its two tasks get threads, run
// at their intervals once the application is started, write their statistics, and stop counting
// when the application stops.
#include "CmpIecTaskItf.h"
#include "CmpScheduleItf.h"
#include "IecRuntime.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

using namespace velmora::test;
using tasktest::Eventually;

namespace {

TEST(TestAppTasks, RunAtTheirIntervalsWhileTheApplicationRuns) {
    IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ApplicationRecord* pApp = app->Record();
    ASSERT_EQ(IecTaskGetNumOfTasks(pApp, nullptr), 3) << "MainTask, SlowTask and the visualisation's VisuTask";
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(main, static_cast<IecTask*>(RTS_INVALID_HANDLE));
    ASSERT_NE(slow, static_cast<IecTask*>(RTS_INVALID_HANDLE));
    EXPECT_EQ(main->Id, pApp->Id << 16);
    EXPECT_EQ(IecTaskGetFirst2(pApp, nullptr), main) << "the higher priority first";

    // Stopped: the cycles run, the program part does not.
    ASSERT_TRUE(Eventually([&] { return main->pDesc->CycleCount > 20; }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainCycles"), 0u);

    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 0; }));
    const auto t0 = std::chrono::steady_clock::now();
    const RTS_UI32 main0 = app->Read<RTS_UI32>("TestAppMainCycles");
    const RTS_UI32 slow0 = app->Read<RTS_UI32>("TestAppSlowCycles");
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppSlowCycles") >= slow0 + 40; }, 10000));
    // The time before the counts at the start, the counts before the time at the end: a pause of
    // the test's thread between the two only lowers the rates, whose upper bounds are the tight ones.
    const RTS_UI32 main1 = app->Read<RTS_UI32>("TestAppMainCycles");
    const RTS_UI32 slow1 = app->Read<RTS_UI32>("TestAppSlowCycles");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const double mainPerMs = (main1 - main0) / ms;
    const double slowPerMs = (slow1 - slow0) / ms;
    // A machine under load delays cycles by as much as it likes, so the rates have no lower
    // bound here; none comes early, and missed ones are not made up. The task of the shorter
    // interval and the higher priority runs more often.
    EXPECT_GT(main1 - main0, slow1 - slow0) << ms << " ms";
    EXPECT_LT(mainPerMs, 1.05) << ms << " ms";
    EXPECT_LT(slowPerMs, 0.105) << ms << " ms";

    // The statistics in the application's own descriptions.
    const IecTaskDesc* d = main->pDesc;
    EXPECT_GT(d->CycleCount, main0);
    EXPECT_GE(d->MaxCycleTime, d->MinCycleTime);
    EXPECT_LE(d->JitterMin, 0);
    EXPECT_EQ(d->Jitter, d->JitterMax - d->JitterMin);
    EXPECT_GT(d->IecCycleCount, 0u);
    RTS_UI32 classified = 0;
    for (int k = 0; k < d->NumJitterDistributions; ++k) {
        EXPECT_GT(d->pJitterDistribution[k].wLimit, 0);
        classified += d->pJitterDistribution[k].wCountNegative + d->pJitterDistribution[k].wCountPositive;
    }
    EXPECT_GT(classified, 0u);
    EXPECT_EQ(slow->pDesc->NumJitterDistributions, 0);

    ASSERT_EQ(app->Stop(), ERR_OK);
    const RTS_UI32 stoppedAt = app->Read<RTS_UI32>("TestAppMainCycles");
    const RTS_UI32 cycles = d->CycleCount;
    ASSERT_TRUE(Eventually([&] { return d->CycleCount > cycles + 20; }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainCycles"), stoppedAt) << "at most the cycle running at the stop";
    // Compared once the program part stands: a running cycle counts the one before the other.
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainRetainCycles"), app->Read<RTS_UI32>("TestAppMainCycles"));

    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
}

}  // namespace
