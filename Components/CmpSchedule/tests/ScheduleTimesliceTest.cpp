// Timeslicing: the lengths of an internal slice from the settings, the share of the PLC tasks
// over a window of ticks, the tasks that take part; external timeslicing with its task
// "SchedET" and the messages it merges.
#include "CmpEventMgrItf.h"
#include "CmpScheduleInternal.h"
#include "SysTaskItf.h"
#include "TaskTestSupport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

using namespace tasktest;

namespace {

class ScheduleTimeslice : public TaskTest {};

// Each row feeds one pair of settings to the calculation and expects PLC ticks and other ticks. A
// percentage becomes a small ratio: 40 gives 2:3. In-between values land on a lower share: 33
// gives the same 3:7 as 30, and 85 gives 4:1, which is 80 %. With both settings 0 the result is
// 3:1, as for 75.
TEST_F(ScheduleTimeslice, SliceLengthsFromTheSettings) {
    Start();
    sched::State& s = sched::S();
    const sched::Settings saved = s.settings;
    struct Case {
        RTS_UI32 percent;
        RTS_UI32 sliceUs;
        RTS_UI32 plc;
        RTS_UI32 other;
    };
    // A slice in microseconds is counted in ticks of 1000 us, so 3000 gives 3 ticks, and with 50 %
    // the 5000 us give 5:5. 1500 us is no whole number of ticks; that row expects 2:3, the same as
    // 40 % alone, and is the one that logs the message checked below.
    for (const Case& c : {Case{0, 0, 3, 1}, Case{40, 0, 2, 3}, Case{30, 0, 3, 7}, Case{33, 0, 3, 7}, Case{85, 0, 4, 1},
                          Case{95, 0, 9, 1}, Case{25, 0, 1, 3}, Case{50, 0, 1, 1}, Case{75, 0, 3, 1},
                          Case{0, 3000, 3, 0}, Case{50, 5000, 5, 5}, Case{40, 1500, 2, 3}, Case{0, 500, 0, 0}}) {
        s.settings.plcSlicePercent = c.percent;
        s.settings.plcSliceUs = c.sliceUs;
        sched::ComputeSliceLengths();
        EXPECT_EQ(s.plcTicks, c.plc) << c.percent << " % " << c.sliceUs << " us";
        EXPECT_EQ(s.otherTicks, c.other) << c.percent << " % " << c.sliceUs << " us";
    }
    EXPECT_EQ(Logged(CMPID_CmpSchedule, "Plc timeslice is not a multiple of schedule interval: "
                                        "<timesliceplc>1500</timesliceplc> us, <interval>1000</interval> us")
                  .size(),
              1u);
    // The rows wrote into the scheduler's shared state, so the configured settings go back before
    // the fixture ends.
    s.settings = saved;
}

TEST_F(ScheduleTimeslice, InternalTimeslicingKeepsThePlcShareOverAWindow) {
    // No tick source: the test ticks; 40 % gives 2 ticks PLC, 3 ticks other.
    Start("[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\nTimeslicing.Mode=Internal\n"
          "Timeslicing.PlcSlicePercent=40\n");
    ApplicationRecord* app = App("App1");
    TestTask* plc = Task({.name = "Plc"});
    // Taking part is opted into through the description, which has to be filled in before Setup
    // hands the task over.
    plc->desc.Timeslicing = 1;
    TestTask* other = Task({.name = "Other"});  // version 2 without the timeslicing byte
    TestTask* old = Task({.name = "Old", .version = 1});
    Setup(app, {plc, other, old});
    constexpr int kTicks = 50;
    int resumed = 0;
    int oldResumed = 0;
    for (int k = 0; k < kTicks; ++k) {
        Tick();
        // The flag is read once after each tick, so the sum counts the ticks after which the task
        // was free to run.
        resumed += IecTaskHasFlag(Handle(plc), IECTASK_FLAG_HELD) ? 0 : 1;
        oldResumed += IecTaskHasFlag(Handle(old), IECTASK_FLAG_HELD) ? 0 : 1;
        EXPECT_FALSE(IecTaskHasFlag(Handle(other), IECTASK_FLAG_HELD)) << "takes no part";
    }
    // One cycle is 2 + 3 = 5 ticks, so 50 ticks hold ten whole cycles and 20 PLC ticks. Because
    // the window is a multiple of the cycle, the count does not depend on where in a cycle it
    // begins.
    EXPECT_EQ(resumed, kTicks * 2 / 5);
    EXPECT_EQ(oldResumed, resumed) << "tasks of the first description versions always take part";
    EXPECT_EQ(SchedTimeslicePlcBegin(), ERR_FAILED) << "the outside party switches only external slices";
}

// Messages 4 and 5 replace each other, 1 replaces only itself, and 7 and 3 leave nothing behind. A
// replaced entry gives up its place and the newer one goes to the end: 1, 1, 4, 5, 1 becomes 1,
// then 1 4, then 1 5, then 5 1.
TEST(ScheduleEtMessages, OfEachKindOnlyTheNewestSurvivesInTheOrderOfArrival) {
    struct Case {
        std::vector<RTS_UI32> pending;
        std::vector<RTS_UI32> run;
    };
    for (const Case& c : {Case{{1, 1, 4, 5, 1}, {5, 1}}, Case{{4}, {4}}, Case{{1, 4}, {1, 4}}, Case{{4, 1, 1}, {4, 1}},
                          Case{{5, 4, 5}, {5}}, Case{{1, 7, 3}, {1}}, Case{{4, 1, 5}, {1, 5}}}) {
        // Two places are enough because at most one message of each of the two kinds stays
        // pending.
        RTS_UI32 items[2] = {};
        RTS_UI32 count = 0;
        for (RTS_UI32 m : c.pending) count = sched::MergeEtMessage(items, count, m);
        EXPECT_EQ(std::vector<RTS_UI32>(items, items + count), c.run) << ::testing::PrintToString(c.pending);
    }
}

// The names of the tasks on which the tick's work ran, and how many ticks there were.
struct TickThreads {
    // Guards only the names, which the callback inserts while the test thread may be reading them;
    // the tick counter is atomic and is read without the lock.
    std::mutex lock;
    std::set<std::string> names;
    std::atomic<int> ticks{0};
    static void Record(EventParameter* p) {
        auto* self = static_cast<TickThreads*>(p->pUserParameter);
        self->ticks.fetch_add(1);
        SysTaskHandle h = RTS_INVALID_HANDLE;
        const char* name = SysTaskGetCurrent(&h) == ERR_OK ? SysTaskGetName(h, nullptr) : nullptr;
        std::lock_guard<std::mutex> guard(self->lock);
        // An unknown task is recorded as an empty name, since a std::string must not be built from
        // null. The entry stays in the set, so Only then fails for a real task name.
        self->names.insert(name != nullptr ? name : "");
    }
    // False as well while nothing has been recorded, so a true result also proves that at least
    // one tick ran. Names are never removed: a single tick on another task makes it false for
    // good.
    bool Only(const std::string& name) {
        std::lock_guard<std::mutex> guard(lock);
        return names.size() == 1 && *names.begin() == name;
    }
};

TEST_F(ScheduleTimeslice, ExternalTimeslicingRunsTheTickWorkOnItsTask) {
    Start("[CmpSchedule]\nTimeslicing.Mode=External\n");
    auto threads = std::make_shared<TickThreads>();
    RTS_HANDLE hTick = EventOpen(SCHEDEVT_TICK, CMPID_CmpSchedule, nullptr);
    ASSERT_NE(hTick, RTS_INVALID_HANDLE);
    // Registered before the application is set up, so the ticks of its start are recorded too.
    ASSERT_EQ(EventRegisterCallbackFunction2(hTick, TickThreads::Record, 0, threads.get()), ERR_OK);
    ApplicationRecord* app = App("App1");
    TestTask* plc = Task({.name = "Plc", .intervalUs = 2000});
    plc->desc.Timeslicing = 1;
    Setup(app, {plc});  // the start begins the PLC slice
    ASSERT_TRUE(Eventually([&] { return plc->calls.load() > 3; }));
    EXPECT_TRUE(threads->Only(SCHED_ET_TASK_NAME));

    EXPECT_EQ(SchedTimeslicePlcEnd(), ERR_OK);
    // A successful return does not yet mean that the task is held, so the test waits for the flag
    // before it takes the call count as its baseline.
    ASSERT_TRUE(Eventually([&] { return IecTaskHasFlag(Handle(plc), IECTASK_FLAG_HELD); }));
    const int calls = plc->calls.load();
    // Ten ticks: the task of 2 ms would have been due several times.
    const int ticks = threads->ticks.load();
    ASSERT_TRUE(Eventually([&] { return threads->ticks.load() >= ticks + 10; }));
    EXPECT_EQ(plc->calls.load(), calls) << "held outside the PLC slice";
    EXPECT_EQ(SchedTimeslicePlcBegin(), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return plc->calls.load() > calls + 3; }));
    // The event holds a raw pointer to the recorder, so the callback has to be unregistered before
    // the recorder goes out of scope, and before the handle is closed.
    EventUnregisterCallbackFunction2(hTick, TickThreads::Record, threads.get());
    EventClose(hTick);
}

// The test never calls begin or end itself, so the calls of the task have to come from slices
// switched inside the scheduler.
TEST_F(ScheduleTimeslice, SimulatedExternalTimeslicingSwitchesBySelf) {
    Start("[CmpSchedule]\nTimeslicing.Mode=SimulatedExternal\n");
    ApplicationRecord* app = App("App1");
    TestTask* plc = Task({.name = "Plc", .intervalUs = 1000});
    plc->desc.Timeslicing = 1;
    Setup(app, {plc});
    EXPECT_TRUE(Eventually([&] { return plc->calls.load() > 10; }));
    // At run time the simulated mode carries the same id as the external one; the additional task
    // handle is what shows that the simulation is active.
    EXPECT_EQ(sched::S().timeslicingMode.load(), SCHED_TIMESLICING_ID_EXTERNAL);
    EXPECT_NE(sched::S().hTimesliceTestTask.load(), RTS_INVALID_HANDLE);
}

}  // namespace
