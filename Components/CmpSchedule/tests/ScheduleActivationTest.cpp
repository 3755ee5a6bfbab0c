// Activation of tasks by the schedule tick, on the fake clock: which ticks wake a cyclic task of
// a given interval, late ticks, a cycle longer than its interval, and the virtual time of the
// "Tick" mode. The tasks' threads are held (never started), so every activation stays visible
// until the test, playing the thread, takes it up.
#include "CmpScheduleInternal.h"
#include "PalTime.h"
#include "TaskTestSupport.h"

using namespace tasktest;

namespace {

constexpr RTS_UI64 kBaseUs = 5000000;  // fake clock at the first tick

class ScheduleActivation : public TaskTest {
protected:
    void StartWith(const std::string& mode) {
        Start("[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\nScheduling.Mode=" + mode + "\n");
        app_ = App("App1");
    }
    void TearDown() override {
        pal::fakeclock::Disable();
        TaskTest::TearDown();
    }
    // A task that takes part in scheduling while its thread stays held.
    IecTask* HeldTask(RTS_UI32 intervalUs) {
        TestTask* task = Task({.name = "T" + std::to_string(tasks_.size()), .intervalUs = intervalUs});
        RTS_RESULT result = ERR_FAILED;
        IecTask* t = IecTaskCreate(app_, &task->desc, &result);
        EXPECT_EQ(result, ERR_OK);
        t->hSelf = t;
        IecTaskEnableScheduling(t);
        return t;
    }
    // Ticks at the given times (us after the base); cycleUs 0: each activation's cycle is over
    // at once. Returns the indices of the ticks that activated the task.
    std::vector<int> Activations(IecTask* t, const std::vector<RTS_UI64>& ticksUs, RTS_UI64 cycleUs = 0) {
        pal::fakeclock::Enable(kBaseUs * 1000, false);
        std::vector<int> woken;
        RTS_UI64 cycleEnd = 0;
        for (size_t k = 0; k < ticksUs.size(); ++k) {
            const RTS_UI64 now = kBaseUs + ticksUs[k];
            pal::fakeclock::SetNs(now * 1000);
            if (cycleEnd != 0 && now >= cycleEnd) {
                // The cycle ends: its thread looks at all tasks before it waits.
                IecDescClearState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
                cycleEnd = 0;
                RTS_UI64 end = now;
                sched::ActivateTasks(&end, false);
                if (TakeUp(t, now, cycleUs, &cycleEnd)) woken.push_back(-static_cast<int>(k));  // right at the end
            }
            Tick();
            if (TakeUp(t, now, cycleUs, &cycleEnd)) woken.push_back(static_cast<int>(k));
        }
        return woken;
    }
    ApplicationRecord* app_ = nullptr;

private:
    // The thread's part: an activation starts a cycle.
    static bool TakeUp(IecTask* t, RTS_UI64 now, RTS_UI64 cycleUs, RTS_UI64* pCycleEnd) {
        if ((IecDescClearState(t->pDesc, IEC_TASK_STATE_ACTIVATED) & IEC_TASK_STATE_ACTIVATED) == 0) return false;
        t->tCycleStart = now;
        if (cycleUs != 0) {
            IecDescSetState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
            *pCycleEnd = now + cycleUs;
        }
        return true;
    }
};

std::vector<RTS_UI64> Grid(int count, RTS_UI64 stepUs = 1000) {
    std::vector<RTS_UI64> ticks;
    for (int k = 0; k < count; ++k) ticks.push_back(k * stepUs);
    return ticks;
}

TEST_F(ScheduleActivation, IntervalsAgainstAOneMillisecondTick) {
    StartWith("MicroSecond");
    struct Case {
        RTS_UI32 intervalUs;
        std::vector<int> expected;
    };
    for (const Case& c : {Case{1000, {0, 1, 2, 3, 4, 5, 6, 7}}, Case{200, {0, 1, 2, 3, 4, 5, 6, 7}},
                          Case{2200, {0, 2, 4, 6}}, Case{3000, {0, 3, 6}}, Case{1300, {0, 2, 4, 6}}}) {
        IecTask* t = HeldTask(c.intervalUs);
        EXPECT_EQ(Activations(t, Grid(8)), c.expected) << c.intervalUs << " us";
        IecTaskDelete(t);
    }
}

TEST_F(ScheduleActivation, LateTicksActivateOnTheFirstTickPastTheIntervalWithoutMakingUp) {
    StartWith("MicroSecond");
    IecTask* t = HeldTask(1000);
    // Ticks at 0, 1.6, 2.1, 3.0, 6.0, 7.0 ms: the activation instants are the ticks; a late one
    // shifts the following; the gap of 3 ms brings one activation, not three.
    EXPECT_EQ(Activations(t, {0, 1600, 2100, 3000, 6000, 7000}), (std::vector<int>{0, 1, 3, 4, 5}));
}

TEST_F(ScheduleActivation, ACycleLongerThanItsIntervalIsActivatedOnceRightAfterItEnds) {
    StartWith("MicroSecond");
    IecTask* t = HeldTask(1000);
    // Each cycle lasts 2.5 ms: ticks during it pass it by; its end activates it at once (the
    // negative index: right at that tick's time, before the tick).
    EXPECT_EQ(Activations(t, Grid(10), 2500), (std::vector<int>{0, -3, -6, -9}));
}

TEST_F(ScheduleActivation, TickModeCountsTicksWhateverTheirRealTimes) {
    StartWith("Tick");
    IecTask* t = HeldTask(2000);
    // Real gaps of 1.5, 0.5, 3 and 0.2 ms: every second tick all the same.
    EXPECT_EQ(Activations(t, {0, 1500, 2000, 5000, 5200, 9000, 9100}), (std::vector<int>{0, 2, 4, 6}));
}

TEST_F(ScheduleActivation, AnActivationNotYetTakenUpIsNotRepeated) {
    StartWith("MicroSecond");
    IecTask* t = HeldTask(1000);
    pal::fakeclock::Enable(kBaseUs * 1000, false);
    Tick();
    ASSERT_NE(t->pDesc->State & IEC_TASK_STATE_ACTIVATED, 0);
    t->tCycleStart = kBaseUs;  // it has run before
    SchedTask* s = t->hSchedTask;
    const RTS_UI64 first = s->tLastActivate;
    pal::fakeclock::AdvanceNs(5000000);
    Tick();
    EXPECT_EQ(s->tLastActivate, first);
    IecTaskDisableScheduling(t);
    IecDescClearState(t->pDesc, IEC_TASK_STATE_ACTIVATED);
    pal::fakeclock::AdvanceNs(5000000);
    Tick();
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_ACTIVATED, 0) << "scheduling disabled";
}

}  // namespace
