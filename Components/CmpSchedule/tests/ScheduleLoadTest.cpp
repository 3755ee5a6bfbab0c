// Processor load: the share of a window without idle time, a probe that never runs (a starved
// processor), and the load watchdog: it stops every application once, raises nothing during an
// online change, or switches timeslicing on instead.
#include "CmpMemPoolItf.h"
#include "CmpScheduleInternal.h"
#include "FullExceptionQueue.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "TaskTestSupport.h"

using namespace tasktest;

namespace {

// The probe of core 0, found by its name.
SysTaskHandle Probe() {
    RTS_RESULT result = ERR_FAILED;
    for (SysTaskHandle h = SysTaskGetFirst(&result); h != RTS_INVALID_HANDLE && result == ERR_OK;
         h = SysTaskGetNext(h, &result)) {
        if (std::string(SysTaskGetName(h, nullptr)) == "SchedProcessorLoad0") return h;
    }
    return RTS_INVALID_HANDLE;
}

class ScheduleLoad : public TaskTest {
protected:
    void TearDown() override {
        if (probe_ != RTS_INVALID_HANDLE) SysTaskResume(probe_);
        TaskTest::TearDown();
    }
    // Keeps the probe from running: the processor looks fully busy.
    void Starve() {
        probe_ = Probe();
        ASSERT_NE(probe_, RTS_INVALID_HANDLE);
        ASSERT_EQ(SysTaskSuspend(probe_), ERR_OK);
    }
    // Without a tick the scheduler measures and checks the load only when the test steps it, on
    // a clock the test moves a whole window (ProcessorLoad.Interval 1000 ms) at a time: with the
    // probe held every window reads a full load, whatever else keeps the machine busy.
    void BeginWindows() {
        SysTimeGetUs(&now_);
        sched::MeasureLoad(&now_, true);
    }
    void NextWindow() {
        now_ += 1000000;
        sched::MeasureLoad(&now_, true);
        sched::CheckLoadWatchdog();
    }
    // Steps windows until the watchdog has struck as often as expected (a bounded number of them).
    size_t WindowsUntilHits(size_t hits) {
        for (int i = 0; i < 10 && WatchdogHits() < hits; ++i) NextWindow();
        return WatchdogHits();
    }
    static size_t WatchdogHits() { return Logged(CMPID_CmpSchedule, "Processorload watchdog: plcload=").size(); }

    SysTaskHandle probe_ = RTS_INVALID_HANDLE;
    RTS_UI64 now_ = 0;
};

constexpr const char* kShortWindows = "[CmpSchedule]\nProcessorLoad.Interval=20\n";
constexpr const char* kSteppedWindows =
    "[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\nProcessorLoad.Maximum=50\n";
constexpr const char* kAllExceptions =
    "*EXCEPTION* [<excpt>ProcessorLoadWatchdog</excpt>] occurred in: App=[<app>all</app>], Task=[<task>all</task>]";

TEST_F(ScheduleLoad, AStarvedProbeReadsAFullLoad) {
    Start(kShortWindows);
    Starve();
    RTS_RESULT result = ERR_FAILED;
    ASSERT_TRUE(Eventually([&] { return SchedGetProcessorLoad(&result) == 100; }));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SchedGetProcessorLoadOnCore(0, &result), 100u);
    EXPECT_EQ(SchedGetProcessorLoadOnCore(-1, &result), 100u);
    EXPECT_EQ(SchedGetProcessorLoadOnCore(1, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    schedgetprocessorload_struct iec{&result, 0};
    schedgetprocessorload(&iec);
    EXPECT_EQ(iec.SchedGetProcessorLoad, 100u);
    EXPECT_TRUE(Logged(CMPID_CmpSchedule, "Processorload watchdog").empty()) << "no maximum, no watchdog";
}

TEST_F(ScheduleLoad, TheLoadOfAWindowIsItsShareWithoutIdleTime) {
    Start("[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\n");  // no tick: the test steps
    Starve();
    auto* core = static_cast<sched::CoreLoad*>(MemPoolGetFirstBlock(sched::S().hCorePool.load(), nullptr));
    ASSERT_NE(core, nullptr);
    // As the probe records its runs.
    auto probeRan = [core](RTS_UI64 at) {
        core->tIdleStart = at;
        __atomic_fetch_or(&core->flags, sched::kCoreProbeRan, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&core->runs, 1, __ATOMIC_SEQ_CST);
    };
    RTS_UI64 t = 0;
    SysTimeGetUs(&t);
    struct Step {
        RTS_I64 probeAtUs;  // -1: the probe does not run in the window
        RTS_I32 load;
    };
    ASSERT_EQ(sched::MeasureLoad(&t, true), ERR_OK);  // the first window begins
    for (const Step& s : {Step{750000, 75}, Step{-1, 100}, Step{0, 0}, Step{900000, 90}}) {
        if (s.probeAtUs >= 0) probeRan(t + static_cast<RTS_UI64>(s.probeAtUs));
        t += 1000000;  // one window of ProcessorLoad.Interval 1000 ms
        sched::MeasureLoad(&t, true);
        EXPECT_EQ(core->loadPercent, s.load) << s.probeAtUs;
        EXPECT_EQ(SchedGetProcessorLoad(nullptr), static_cast<RTS_UI32>(s.load));
    }
    // Between windows the last window's load stands.
    t += 500000;
    sched::MeasureLoad(&t, true);
    EXPECT_EQ(core->loadPercent, 90);
}

// A window longer than 2^31 us (about 36 minutes) reads its idle time as well: it must not read
// as a full load, which the load watchdog would take for a stalled processor.
TEST_F(ScheduleLoad, ALongWindowReadsItsIdleTime) {
    Start("[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\nProcessorLoad.Interval=7200000\n");
    Starve();
    auto* core = static_cast<sched::CoreLoad*>(MemPoolGetFirstBlock(sched::S().hCorePool.load(), nullptr));
    ASSERT_NE(core, nullptr);
    constexpr RTS_UI64 kWindowUs = 7200000ull * 1000;  // two hours
    RTS_UI64 t = 0;
    SysTimeGetUs(&t);
    ASSERT_EQ(sched::MeasureLoad(&t, true), ERR_OK);
    for (const auto& [probeAtUs, load] : {std::pair<RTS_UI64, RTS_I32>{0, 0}, {kWindowUs / 4, 25}, {kWindowUs / 2, 50}}) {
        core->tIdleStart = t + probeAtUs;
        __atomic_fetch_or(&core->flags, sched::kCoreProbeRan, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&core->runs, 1, __ATOMIC_SEQ_CST);
        t += kWindowUs;
        sched::MeasureLoad(&t, true);
        EXPECT_EQ(core->loadPercent, load) << probeAtUs;
    }
}

TEST_F(ScheduleLoad, TheLoadWatchdogStopsEveryApplicationOncePerStart) {
    Start(kSteppedWindows);
    ApplicationRecord* app1 = App("App1");
    ApplicationRecord* app2 = App("App2");
    ASSERT_EQ(AppStartApplication2(app1, APP_STOP_REASON_USER), ERR_OK);
    ASSERT_EQ(AppStartApplication2(app2, APP_STOP_REASON_USER), ERR_OK);
    Starve();
    BeginWindows();
    ASSERT_EQ(WindowsUntilHits(1), 1u);
    const auto hits = Logged(CMPID_CmpSchedule, "Processorload watchdog: plcload=");
    EXPECT_NE(hits[0].find(", maxplcload=50"), std::string::npos) << hits[0];
    // The exception handler stores the code before it stops the application.
    ASSERT_TRUE(Eventually([&] {
        return app1->ExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG &&
               app2->ExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG && AppGetState(app1, nullptr) == AS_STOP &&
               AppGetState(app2, nullptr) == AS_STOP;
    }));
    ASSERT_TRUE(Eventually([] { return !Logged(CMPID_CmpIecTask, kAllExceptions).empty(); }));

    // Every further window is over the limit too; the watchdog waits for the next start.
    for (int i = 0; i < 4; ++i) NextWindow();
    EXPECT_EQ(WatchdogHits(), 1u);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, kAllExceptions).size(), 1u);

    ASSERT_EQ(SchedStart(app1), ERR_OK);
    EXPECT_EQ(WindowsUntilHits(2), 2u) << "a start arms the watchdog again";
}

// A strike that the full exception queue refuses is not latched: the next window strikes again.
TEST_F(ScheduleLoad, AStrikeTheFullQueueRefusesIsRepeated) {
    Start(kSteppedWindows);
    ApplicationRecord* app = App("App1");
    ASSERT_EQ(AppStartApplication2(app, APP_STOP_REASON_USER), ERR_OK);
    Starve();
    BeginWindows();
    {
        FullExceptionQueue full;
        ASSERT_EQ(WindowsUntilHits(1), 1u);
        EXPECT_EQ(sched::S().loadWatchdogLatch.load(), 0u) << "nothing raised, nothing latched";
    }
    EXPECT_EQ(WindowsUntilHits(2), 2u);
    EXPECT_TRUE(Eventually([&] { return app->ExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG; }));
}

TEST_F(ScheduleLoad, DuringAnOnlineChangeTheWatchdogRaisesNothing) {
    Start(kSteppedWindows);
    ApplicationRecord* app = App("App1");
    ASSERT_EQ(AppStartApplication2(app, APP_STOP_REASON_USER), ERR_OK);
    AppSetOperatingState(app, OS_ONLINE_CHANGE);
    Starve();
    BeginWindows();
    for (int i = 0; i < 10; ++i) NextWindow();
    EXPECT_EQ(WatchdogHits(), 0u);
    EXPECT_EQ(sched::S().loadWatchdogLatch.load(), 0u) << "nothing raised, nothing latched";
    EXPECT_EQ(app->ExceptionCode, 0u);
    AppResetOperatingState(app, OS_ONLINE_CHANGE);
    EXPECT_EQ(WindowsUntilHits(1), 1u);
    EXPECT_TRUE(Eventually([&] { return app->ExceptionCode == RTSEXCPT_PROCESSORLOAD_WATCHDOG; }));
}

TEST_F(ScheduleLoad, TheWatchdogCanSwitchTimeslicingOnInstead) {
    Start(std::string(kShortWindows) + "ProcessorLoad.Maximum=57\nTimeslicing.StartOnProcessorLoad=1\n");
    ApplicationRecord* app = App("App1");
    AppStartApplication2(app, APP_STOP_REASON_USER);
    EXPECT_EQ(sched::S().plcTicks, 1u) << "the share is the maximum in whole tens: 50 %";
    EXPECT_EQ(sched::S().otherTicks, 1u);
    Starve();
    ASSERT_TRUE(Eventually([] { return sched::S().timeslicingMode.load() == SCHED_TIMESLICING_ID_INTERNAL; }));
    EXPECT_TRUE(Logged(CMPID_CmpSchedule, "Processorload watchdog").empty());
    EXPECT_EQ(app->ExceptionCode, 0u);
}

TEST_F(ScheduleLoad, MeasurementIsOffOnlyWithoutMaximumAndWhenDisabled) {
    struct Case {
        const char* config;
        RTS_UI32 maximum;
        RTS_RESULT result;
    };
    for (const Case& c : {Case{"ProcessorLoad.Enable=0\n", 0, ERR_NOT_INITIALIZED},
                          Case{"ProcessorLoad.Enable=0\nProcessorLoad.Maximum=30\n", 30, ERR_OK},
                          Case{"ProcessorLoad.Maximum=150\n", 100, ERR_OK}}) {
        Start(std::string("[CmpSchedule]\n") + c.config);
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SchedGetProcessorLoad(&result), 0u) << c.config;
        EXPECT_EQ(result, c.result) << c.config;
        EXPECT_EQ(sched::S().settings.loadMaximum, c.maximum) << c.config;
        Stop();
    }
}

}  // namespace
