// The task cycle on the fake clock: its statistics, jitter and jitter distribution, the cases in
// which it does not run the code, and the watchdog judged at the end of the cycle and by the
// supervision of the tick.
#include "CmpIecTaskInternal.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"
#include "TaskTestSupport.h"

#include <array>
#include <vector>

using namespace tasktest;

namespace {

constexpr RTS_UI64 kStartNs = 1000000000ull;

// The fake clock stands still unless a test moves it: tasks are set up once per application, so
// that no task thread is ended (which waits on the clock) while it stands.
class TaskCycle : public TaskTest {
protected:
    void SetUp() override {
        Start();
        app_ = App("App1");
        pal::fakeclock::Enable(kStartNs, false);
    }
    void TearDown() override {
        pal::fakeclock::Disable();
        TaskTest::TearDown();
    }
    // A task whose cycles take the next duration of `cycleUs` on the fake clock.
    IecTask* Timed(TaskSpec spec) {
        spec.code = [this](IecTaskCodeParams*) {
            if (next_ < cycleUs_.size()) pal::fakeclock::AdvanceNs(cycleUs_[next_++] * 1000);
        };
        TestTask* task = Task(spec);
        Setup(app_, {task});
        return Handle(task);
    }
    void Run(IecTask* t, std::vector<RTS_UI64> cycleUs) {
        cycleUs_ = std::move(cycleUs);
        next_ = 0;
        while (next_ < cycleUs_.size()) ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    }

    ApplicationRecord* app_ = nullptr;
    std::vector<RTS_UI64> cycleUs_;
    size_t next_ = 0;
};

TEST_F(TaskCycle, CycleTimesMinMaxAverageAndCount) {
    IecTask* t = Timed({.name = "Main"});
    Run(t, {3000, 5000});
    const IecTaskDesc* d = t->pDesc;
    EXPECT_EQ(d->LastCycleTime, 5000u);
    EXPECT_EQ(d->MinCycleTime, 3000u);
    EXPECT_EQ(d->MaxCycleTime, 5000u);
    EXPECT_EQ(d->AverageCycleTime, 4000u);
    EXPECT_EQ(d->CycleCount, 2u);
    EXPECT_EQ(d->State & (IEC_TASK_STATE_IN_CYCLE | IEC_TASK_STATE_ACTIVATED), 0);

    EXPECT_EQ(IecTaskResetStatistics(t), ERR_OK);
    EXPECT_EQ(d->CycleCount, 0u);
    EXPECT_EQ(d->MaxCycleTime, 0u);
    EXPECT_EQ(IecTaskResetStatistics(Invalid()), ERR_PARAMETER);
}

TEST_F(TaskCycle, JitterIsTheStartAgainstThePreviousStartPlusTheInterval) {
    IecTask* t = Timed({.name = "Main", .intervalUs = 10000, .jitterEntries = 4});
    const IecTaskDesc* d = t->pDesc;
    const IecJitterDistribution* e = d->pJitterDistribution;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(e[k].wLimit, 50 * (k + 1)) << "laid out by the setup";
    struct Case {
        RTS_UI64 start;
        RTS_I32 max, min, jitter;
    };
    for (const Case& c : {Case{1000, 0, 0, 0}, Case{11150, 150, 0, 150}, Case{21040, 150, -110, 260}}) {
        RTS_UI64 now = c.start;
        EXPECT_EQ(IecTaskUpdateJitterTime(t, &now), ERR_OK);
        t->tCycleStart = now;
        EXPECT_EQ(d->JitterMax, c.max) << c.start;
        EXPECT_EQ(d->JitterMin, c.min) << c.start;
        EXPECT_EQ(d->Jitter, c.jitter) << c.start;
    }
    // Each start counts with its own jitter: +150 below 200, -110 below 150.
    EXPECT_EQ(e[3].wCountPositive, 1);
    EXPECT_EQ(e[2].wCountNegative, 1);
    EXPECT_EQ(e[0].wCountPositive + e[1].wCountPositive + e[2].wCountPositive, 0);

    // A start beyond the last limit lays the distribution out again, keeping the counts.
    RTS_UI64 now = t->tCycleStart + 10300;
    IecTaskUpdateJitterTime(t, &now);
    t->tCycleStart = now;
    EXPECT_EQ(e[0].wLimit, 100);
    EXPECT_EQ(e[3].wLimit, 400);
    EXPECT_EQ(e[1].wCountPositive, 1);
    EXPECT_EQ(e[1].wCountNegative, 1);
    EXPECT_EQ(e[2].wCountPositive + e[3].wCountPositive, 0) << "the start that laid it out is not counted";
    now = t->tCycleStart + 10350;
    IecTaskUpdateJitterTime(t, &now);
    EXPECT_EQ(e[3].wCountPositive, 1);

    // Freewheeling tasks measure no jitter.
    TestTask* free = Task({.name = "Free", .kind = IEC_TASK_KIND_FREEWHEELING});
    Setup(App("App2"), {free});
    IecTask* f = Handle(free);
    f->tCycleStart = 1000;
    now = 50000;
    EXPECT_EQ(IecTaskUpdateJitterTime(f, &now), ERR_OK);
    EXPECT_EQ(free->desc.JitterMax, 0);
}

// A distribution of more entries than a few dozen: a new layout carries the counts of every
// entry. The counts of the entries behind the 64th were dropped.
TEST_F(TaskCycle, ANewLayoutOfALargeDistributionKeepsEveryCount) {
    IecTask* t = Timed({.name = "Main", .intervalUs = 10000});
    IecTaskDesc* d = t->pDesc;
    // Static: the task's description keeps pointing at it after the test.
    static std::array<IecJitterDistribution, 100> e;
    e.fill(IecJitterDistribution{});
    for (RTS_UI16 k = 0; k < e.size(); ++k) e[k].wLimit = static_cast<RTS_UI16>(50 * (k + 1));
    d->pJitterDistribution = e.data();
    d->NumJitterDistributions = static_cast<RTS_UI16>(e.size());
    auto total = [&] {
        int n = 0;
        for (const IecJitterDistribution& x : e) n += x.wCountNegative + x.wCountPositive;
        return n;
    };
    t->tCycleStart = 1000;
    auto start = [&](RTS_I32 jitter) {
        RTS_UI64 now = t->tCycleStart + 10000 + jitter;
        EXPECT_EQ(IecTaskUpdateJitterTime(t, &now), ERR_OK);
        t->tCycleStart = now;
    };
    for (RTS_I32 jitter : {30, -30, 1000, 3300, -3400, 4000, -4900}) start(jitter);
    ASSERT_EQ(total(), 7);
    ASSERT_EQ(e[80].wCountPositive, 1) << "4000 lies below the limit 4050";
    start(6000);  // beyond the last limit: laid out again, this start not counted
    EXPECT_GT(e[99].wLimit, 6000);
    EXPECT_EQ(total(), 7);
    EXPECT_EQ(e[64].wLimit, 65 * 62);
    EXPECT_EQ(e[65].wCountPositive, 1) << "in the first entry whose limit is not below its old one";
    EXPECT_EQ(e[79].wCountNegative, 1);
    d->pJitterDistribution = nullptr;
    d->NumJitterDistributions = 0;
}

TEST_F(TaskCycle, ACycleWhoseTimingRestartedIsCountedButNotTimed) {
    TestTask* task = Task({.name = "Main", .code = [](IecTaskCodeParams* p) {
                               auto* t = static_cast<IecTask*>(p->pTask);
                               IecTaskDisableWatchdog2(t);
                               pal::fakeclock::AdvanceNs(7000000);
                               EXPECT_EQ(IecTaskEnableWatchdog2(t), ERR_OK);
                           }});
    Setup(app_, {task});
    IecTask* t = Handle(task);
    ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    EXPECT_EQ(task->desc.CycleCount, 1u);
    EXPECT_EQ(task->desc.LastCycleTime, 0u);
    EXPECT_EQ(t->TotalCycleUs, 0u);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_TIMING_RESTARTED));
}

TEST_F(TaskCycle, TheCodeRunsOnlyWhenTheTaskMayRun) {
    TestTask* task = Task({.name = "Main", .version = 1});
    task->desc.IecCycleCount = 0xA5A5A5A5u;
    TestTask* v2 = Task({.name = "V2"});
    Setup(app_, {task, v2});
    IecTask* t = Handle(task);

    ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    EXPECT_EQ(task->calls.load(), 1) << "a stopped application's tasks still run their code";
    EXPECT_NE(task->desc.State & IEC_TASK_STATE_APP_NOT_RUNNING, 0);
    AppSetState(app_, AS_RUN);
    ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    EXPECT_EQ(task->desc.State & IEC_TASK_STATE_APP_NOT_RUNNING, 0);
    EXPECT_NE(app_->TaskCycleFlags & 1u, 0u);
    EXPECT_EQ(IecTaskCycle(Handle(v2)), ERR_OK);
    EXPECT_EQ(v2->desc.IecCycleCount, 1u);
    IecTaskResetStatistics(t);
    EXPECT_EQ(task->desc.IecCycleCount, 0xA5A5A5A5u) << "a version 1 description has no such field";

    IecTaskDisableScheduling(t);
    EXPECT_EQ(IecTaskCycle(t), ERR_PENDING);
    EXPECT_EQ(task->calls.load(), 2);
    EXPECT_EQ(iectask::RunCycle(t, true), ERR_OK) << "the last pass after a stop runs nevertheless";
    EXPECT_EQ(task->calls.load(), 3);
    IecTaskEnableScheduling(t);

    AppSetProgramLoaded(app_, 0);
    EXPECT_EQ(IecTaskCycle(t), ERR_FAILED);
    AppSetProgramLoaded(app_, 1);
    EXPECT_EQ(IecTaskCycle(Invalid()), ERR_PARAMETER);
    EXPECT_EQ(task->calls.load(), 3);
}

TEST_F(TaskCycle, CallsFromOutsideACycleAreCountedInTheApplication) {
    static std::atomic<RTS_I32> seen{-1};
    static ApplicationRecord* s_app = nullptr;
    s_app = app_;
    struct Fn {
        static void Call(void*) { seen = __atomic_load_n(&s_app->IecCallsActive, __ATOMIC_SEQ_CST); }
    };
    RTS_UI32 record = 0;
    auto fn = reinterpret_cast<RTS_VOID_FCTPTR>(Fn::Call);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), app_, fn, &record, sizeof(record)), ERR_OK);
    EXPECT_EQ(seen.load(), 1);
    EXPECT_EQ(app_->IecCallsActive, 0);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), app_, nullptr, &record, sizeof(record)), ERR_PARAMETER);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), app_, fn, nullptr, 4), ERR_PARAMETER);
}

// --- the watchdog ----------------------------------------------------------------------------------

class TaskWatchdog : public TaskCycle {
protected:
    IecTask* Watched(RTS_I8 watchdog = 1) {
        AppSetState(app_, AS_RUN);
        // Two intervals are longer than the watchdog's three times: the running cycle is not an
        // omitted one first.
        return Timed({.name = "Main", .intervalUs = 20000, .watchdog = watchdog, .watchdogUs = 10000, .sensitivity = 3});
    }
    bool Triggered(IecTask* t) { return IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION); }
    // The exception task raised it on the task and its application stopped.
    // The stop of the application waits on the clock, which moves as the test waits.
    bool Raised() {
        return Eventually([] {
            pal::fakeclock::AdvanceNs(1000000);
            return !Logged(CMPID_CmpIecTask, "*EXCEPTION* [<excpt>Watchdog</excpt>] occurred: App=[<app>App1</app>").empty();
        });
    }
};

TEST_F(TaskWatchdog, ConsecutiveOverrunsTriggerAtTheSensitivity) {
    IecTask* t = Watched();
    const std::vector<RTS_UI64> cycles = {11000, 12000, 9000, 11000, 11000, 11000};
    for (size_t i = 0; i < cycles.size(); ++i) {
        EXPECT_FALSE(Triggered(t)) << "before cycle " << i + 1;
        Run(t, {cycles[i]});
    }
    EXPECT_TRUE(Triggered(t)) << "the 9 ms cycle started the count again";
    ASSERT_TRUE(Raised());
    EXPECT_NE(t->pDesc->State & IEC_TASK_STATE_EXCEPTION, 0);
    EXPECT_EQ(app_->ExceptionCode, RTSEXCPT_WATCHDOG);
}

TEST_F(TaskWatchdog, ARunningCycleOfSensitivityTimesTheTimeTriggersFromTheTick) {
    IecTask* t = Watched();
    IecTaskEnableWatchdog(t);
    IecDescSetState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
    RTS_UI64 now = 0;
    SysTimeGetUs(&now);
    t->tCycleStart = now;
    pal::fakeclock::AdvanceNs(29999000);
    Tick();
    EXPECT_FALSE(Triggered(t));
    pal::fakeclock::AdvanceNs(1000);
    Tick();
    EXPECT_TRUE(Triggered(t));
    IecDescClearState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
    ASSERT_TRUE(Raised());

    // A task in an exception stays out of scheduling.
    IecTaskDisableScheduling(t);
    IecTaskEnableSchedulingAll(app_);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
}

TEST_F(TaskWatchdog, NoWatchdogOrAStoppedApplicationNeverTriggers) {
    IecTask* t = Watched(0);
    Run(t, {50000, 50000, 50000, 50000});
    EXPECT_FALSE(Triggered(t));

    TestTask* watched = Task({.name = "Watched", .watchdog = 1, .watchdogUs = 10000, .sensitivity = 1});
    watched->code = [](IecTaskCodeParams*) { pal::fakeclock::AdvanceNs(20000000); };
    ApplicationRecord* stopped = App("Stopped");
    Setup(stopped, {watched});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(IecTaskCycle(Handle(watched)), ERR_OK);
    EXPECT_FALSE(Triggered(Handle(watched)));
}

TEST_F(TaskWatchdog, NestedHoldsReleaseTheWatchdogOnlyAtTheLast) {
    IecTask* t = Watched();
    EXPECT_EQ(IecTaskDisableWatchdog2(t), ERR_OK);
    EXPECT_EQ(IecTaskDisableWatchdog2(t), ERR_OK);
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_WATCHDOG_ALLOWED, 0);
    EXPECT_EQ(IecTaskEnableWatchdog2(t), ERR_PENDING);
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_WATCHDOG_ALLOWED, 0);
    t->RestartTiming = 0;
    EXPECT_EQ(IecTaskEnableWatchdog2(t), ERR_OK);
    EXPECT_NE(t->pDesc->State & IEC_TASK_STATE_WATCHDOG_ALLOWED, 0);
    EXPECT_EQ(t->RestartTiming, 1u) << "the running cycle is not judged";
    EXPECT_EQ(IecTaskEnableWatchdog2(t), ERR_OK) << "no hold left: nothing happens";
    EXPECT_EQ(t->WatchdogDisableCount, 0);
    EXPECT_EQ(IecTaskCheckWatchdog(Invalid(), nullptr), ERR_PARAMETER);
}

}  // namespace
