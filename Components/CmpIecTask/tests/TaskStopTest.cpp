// Stopping, resetting and single-cycling the tasks of an application: the stop waits for the
// cycles in progress, stops a task that does not react and gives up (reporting it) when one
// cannot be stopped; the last code pass that initialises the outputs; single cycles; the
// debugger's halt of a task.
#include "CMItf.h"
#include "CmpIecTaskInternal.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"
#include "TaskTestSupport.h"

#include <sys/mman.h>

#include <memory>

using namespace tasktest;

namespace {

// Waits until the task has run this many more cycles (of its program, or stopped ones).
bool CyclesPass(IecTask* t, RTS_UI32 cycles) {
    if (t == nullptr) return false;
    const RTS_UI32 from = __atomic_load_n(&t->pDesc->CycleCount, __ATOMIC_ACQUIRE);
    return Eventually([&] { return __atomic_load_n(&t->pDesc->CycleCount, __ATOMIC_ACQUIRE) - from >= cycles; });
}

// Code of a task that spins on its own thread until released (a task that does not react):
// runtime code, where the scheduler can hold it but not raise into it.
struct Stuck {
    std::atomic<bool> released{false};
    std::atomic<bool> inside{false};
    Code code() {
        return [this](IecTaskCodeParams* p) {
            if (IecTaskGetCurrent(nullptr) != p->pTask) return;
            inside = true;
            while (!released.load()) std::this_thread::yield();
            inside = false;
        };
    }
};

class TaskStop : public TaskTest {
protected:
    void TearDown() override {
        stuck_.released = true;
        if (stuckTask_ != nullptr) SchedTaskResume(stuckTask_->hSchedTask);
        TaskTest::TearDown();
    }
    // An application with a task that spins in its cycle from its first one on.
    IecTask* StartStuck(const std::string& config, RTS_UI32 intervalUs = 100000) {
        Start(config);
        app_ = App("App1");
        TestTask* task = Task({.name = "Stuck", .intervalUs = intervalUs, .code = stuck_.code()});
        Setup(app_, {task});
        AppStartApplication2(app_, APP_STOP_REASON_USER);
        EXPECT_TRUE(Eventually([&] { return stuck_.inside.load(); }));
        stuckTask_ = Handle(task);
        return stuckTask_;
    }
    static RTS_UI32 Ms() { return SysTimeGetMs(); }

    ApplicationRecord* app_ = nullptr;
    Stuck stuck_;
    IecTask* stuckTask_ = nullptr;
};

TEST_F(TaskStop, IdleTasksStopInOnePass) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "A"}), Task({.name = "B"})});
    EXPECT_EQ(IecTasksWaitForStop(app, IECTASK_WAIT_TIMEOUT_SETTING, APP_STOP_REASON_USER), ERR_OK);
    for (const char* name : {"A", "B"}) {
        IecTask* t = IecTaskGetHandle("App1", name, nullptr);
        EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_STOP_HANDLED)) << name;
        EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED)) << name;
    }
    EXPECT_TRUE(Logged(CMPID_CmpIecTask, "*DETAILS*").empty());
    EXPECT_EQ(IecTasksWaitForStop(nullptr, 0, 0), ERR_PARAMETER);
}

TEST_F(TaskStop, AStopForAResetLeavesTheTasksUnscheduled) {
    Start("");
    ApplicationRecord* app = App("App1");
    // Shared with the task's code, which runs on until the runtime ends.
    struct Busy {
        std::atomic<bool> release{false};
        std::atomic<bool> inside{false};
    };
    auto busy = std::make_shared<Busy>();
    // The cycle ends once the stop has taken the task off. The task itself looks for that: a
    // thread of the test that did would have to be given a processor between the task's
    // real-time threads within the stop's wait, which a loaded machine does not promise.
    TestTask* task = Task({.name = "Busy", .intervalUs = 200000, .code = [busy](IecTaskCodeParams* p) {
                               if (IecTaskGetCurrent(nullptr) != p->pTask || busy->release.load()) return;
                               busy->inside = true;
                               while (!IecTaskHasFlag(static_cast<IecTask*>(p->pTask), IECTASK_FLAG_SCHEDULING_DISABLED)) {
                                   std::this_thread::yield();
                               }
                               busy->release = true;
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return busy->inside.load(); }));
    IecTask* t = Handle(task);
    EXPECT_EQ(IecTasksWaitForStop(app, 10000, APP_STOP_REASON_RESET), ERR_OK);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED)) << "taken off in the first pass, kept for the reset";
    EXPECT_EQ(IecTasksWaitForStop(app, 10000, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED)) << "any other stop lets it run its cycles";
}

TEST(TaskStopTestApp, ATaskThatDoesNotReactIsStoppedAfterTheTimeout) {
    velmora::test::IecRuntime runtime({"[CmpIecTask]\nWaitForStop.SkipTasksWithoutOutputs=0\n", {}, {}});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    auto* loop = reinterpret_cast<RTS_UI32*>(app->Address("TestAppSlowLoop"));
    __atomic_store_n(loop, 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppSlowLoopRounds") > 0; }));

    // Its watchdog is off: the stop finds it, after two intervals, and stops it. The exception
    // raised into it makes it leave its code.
    EXPECT_EQ(app->Stop(), ERR_OK);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "*DETAILS* Task=[<task>SlowTask</task>] does not react within timeout "
                                       "switching to stop! An application reset is necessary!")
                  .size(),
              1u);
    EXPECT_TRUE(Eventually([&] { return app->Record()->ExceptionCode == RTSEXCPT_WATCHDOG; }));
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    EXPECT_TRUE(Eventually([&] { return (slow->pDesc->State & IEC_TASK_STATE_IN_CYCLE) == 0; }));
    // Out of its cycle, and in exception it starts no new one: the loop runs no more.
    EXPECT_TRUE(IecTaskHasFlag(slow, IECTASK_FLAG_EXCEPTION));
    const RTS_UI32 rounds = app->Read<RTS_UI32>("TestAppSlowLoopRounds");
    std::this_thread::yield();
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppSlowLoopRounds"), rounds);
    __atomic_store_n(loop, 0u, __ATOMIC_RELEASE);
}

TEST_F(TaskStop, AWaitThatCannotStopATaskReportsItInsteadOfHanging) {
    // Without an I/O manager nothing tells whether the task has outputs: the first wait does not
    // stop it, and gives up after its wait periods.
    IecTask* t = StartStuck("");
    const RTS_UI32 start = Ms();
    EXPECT_EQ(IecTasksWaitForStop(app_, IECTASK_WAIT_TIMEOUT_SETTING, APP_STOP_REASON_USER), ERR_TIMEOUT);
    const RTS_UI32 waited = Ms() - start;
    EXPECT_GE(waited, 3 * 200u) << "three wait periods of two intervals";
    EXPECT_LT(waited, 10000u);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "Task=[<task>Stuck</task>] of App=[<app>App1</app>] did not stop").size(), 1u);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    EXPECT_TRUE(stuck_.inside.load());

    // The wait after the outputs were initialised stops it: the exception is raised for it, but
    // it stands in runtime code with nothing ahead to stop at (until its next I/O slot, or the
    // supervision's forced suspension): this wait too ends, and says so. The scheduler holds the
    // thread for a moment to look where it stands; the wait does not take that for a stop.
    EXPECT_EQ(IecTasksWaitForStop(app_, 100, APP_STOP_REASON_USER | IECTASK_WAIT_SECOND), ERR_TIMEOUT);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    // The exception task, which looks, may run only after the wait. It asks for the task to be
    // held at its next I/O slot; a cycle that has run for more than 10 s by then (a loaded
    // machine) has that hold forced at once by the supervision, which takes the request back.
    const auto requestedOrForced = [&] {
        if (IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED)) return true;
        SysTaskInfo* info = nullptr;
        const bool looking = (__atomic_load_n(&t->LookCount, __ATOMIC_SEQ_CST) & 1u) != 0;
        return !looking && SysTaskGetInfo(t->hSchedTask->hOSTask, &info) == ERR_OK &&
               (__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED) != 0;
    };
    EXPECT_TRUE(Eventually(requestedOrForced));
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "Task=[<task>Stuck</task>] of App=[<app>App1</app>] did not stop").size(), 2u);
    EXPECT_TRUE(stuck_.inside.load());
}

TEST_F(TaskStop, AHoldOnlyToLookWhereATaskStandsIsNoStop) {
    // A task in exception, held by the scheduler while it looks where the task stands: it runs
    // on after the look, so the wait goes on waiting. Once the look ends with the task kept
    // held, it counts as stopped.
    IecTask* t = StartStuck("");
    IecTaskSetFlags(t, IECTASK_FLAG_EXCEPTION | IECTASK_FLAG_HELD);
    __atomic_fetch_add(&t->LookCount, 1u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(IecTasksWaitForStop(app_, 50, APP_STOP_REASON_USER | IECTASK_WAIT_SECOND), ERR_TIMEOUT);
    __atomic_fetch_add(&t->LookCount, 1u, __ATOMIC_SEQ_CST);
    EXPECT_EQ(IecTasksWaitForStop(app_, 50, APP_STOP_REASON_USER | IECTASK_WAIT_SECOND), ERR_OK);
    IecTaskClearFlags(t, IECTASK_FLAG_EXCEPTION | IECTASK_FLAG_HELD);
}

// --- outputs at the stop -------------------------------------------------------------------------

struct NoAccessPage {
    NoAccessPage() { p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~NoAccessPage() { munmap(p, 4096); }
    void* p;
};

TEST_F(TaskStop, TheOutputsAreInitialisedByOneCodePassOfTheTasksThatRan) {
    Start();  // no tick: the test ticks
    ApplicationRecord* app = App("App1");
    // Shared with the tasks' code, which the runtime's own stop at its end runs once more.
    struct Seen {
        NoAccessPage page;
        std::atomic<int> ranInit{0};
        std::atomic<bool> resetOutputsSeen{false};
        std::atomic<bool> fault{true};
    };
    auto seen = std::make_shared<Seen>();
    TestTask* ran = Task({.name = "Ran", .code = [seen, app](IecTaskCodeParams* p) {
                              if ((p->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) == 0) return;
                              ++seen->ranInit;
                              seen->resetOutputsSeen = (AppGetOperatingState(app, nullptr) & OS_RESET_OUTPUTS) != 0;
                          }});
    TestTask* faults = Task({.name = "Faults", .code = [seen](IecTaskCodeParams* p) {
                                 if ((p->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) == 0 || !seen->fault) return;
                                 *static_cast<volatile int*>(seen->page.p) = 1;
                             }});
    TestTask* never = Task({.name = "Never"});
    Setup(app, {ran, faults, never});
    IecTaskDisableScheduling(Handle(never));
    AppStartApplication2(app, APP_STOP_REASON_USER);
    Tick();
    ASSERT_TRUE(Eventually([&] { return ran->calls.load() == 1 && faults->calls.load() == 1; }));
    AppSetState(app, AS_STOP);

    RTS_RESULT result = ERR_OK;
    RunOnTask([&] { result = IecTaskInitOutputs(app); });
    seen->fault = false;  // the exit's stop runs the pass again, on a thread without try frames
    EXPECT_EQ(result, ERR_EXCEPTION);
    EXPECT_EQ(seen->ranInit.load(), 1);
    EXPECT_TRUE(seen->resetOutputsSeen.load());
    EXPECT_EQ(never->calls.load(), 0) << "its last cycle did not see the application run";
    EXPECT_EQ(AppGetOperatingState(app, nullptr) & OS_RESET_OUTPUTS, 0u);
    EXPECT_EQ(Logged(CMPID_CmpIecTask,
                     "*EXCEPTION* InitOutputs: App=[<app>App1</app>], Exception=[<excpt>AccessViolation</excpt>]")
                  .size(),
              1u);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "*EXCEPTION* Address=[16#").size(), 1u) << "outside the application's areas";
    EXPECT_FALSE(IecDescHasState(Handle(ran)->pDesc, IEC_TASK_STATE_IN_CYCLE));
}

// The code of the output pass waits for another thread that walks the task list: the pass does
// not hold the list's lock while the code runs.
TEST_F(TaskStop, TheOutputPassRunsTheCodeWithoutTheTaskListLock) {
    Start();  // no tick: the test ticks
    ApplicationRecord* app = App("App1");
    struct Walk {
        std::atomic<bool> asked{false};
        std::atomic<int> tasksSeen{-1};
        std::atomic<bool> seenDuringPass{false};
    };
    auto walk = std::make_shared<Walk>();
    TestTask* task = Task({.name = "Waits", .code = [walk, app](IecTaskCodeParams*) {
                               if ((AppGetOperatingState(app, nullptr) & OS_RESET_OUTPUTS) == 0 || walk->asked.exchange(true)) {
                                   return;
                               }
                               // Detached: when the lock is held, it ends once the pass let it go.
                               std::thread([walk, app] { walk->tasksSeen = IecTaskGetNumOfTasks(app, nullptr); }).detach();
                               walk->seenDuringPass = Eventually([&] { return walk->tasksSeen.load() >= 0; }, 10000);
                           }});
    Setup(app, {task});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    Tick();
    ASSERT_TRUE(Eventually([&] { return task->calls.load() == 1; }));
    AppSetState(app, AS_STOP);

    RTS_RESULT result = ERR_FAILED;
    RunOnTask([&] { result = IecTaskInitOutputs(app); });
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(walk->asked.load());
    EXPECT_TRUE(walk->seenDuringPass.load()) << "the walk waited for the pass";
    // Once the pass is over the walk ends in any case; it saw the one task.
    ASSERT_TRUE(Eventually([&] { return walk->tasksSeen.load() >= 0; }));
    EXPECT_EQ(walk->tasksSeen.load(), 1);
}

// --- single cycles -----------------------------------------------------------------------------------

TEST_F(TaskStop, ASingleCycleRunsEveryCyclicTaskOnceThenTheApplicationStops) {
    Start("");
    ApplicationRecord* app = App("App1");
    auto cyclicRunsKept = std::make_shared<std::atomic<int>>(0);
    auto eventRunsKept = std::make_shared<std::atomic<int>>(0);
    std::atomic<int>& cyclicRuns = *cyclicRunsKept;
    std::atomic<int>& eventRuns = *eventRunsKept;
    auto counting = [](std::shared_ptr<std::atomic<int>> runs) {
        return [runs](IecTaskCodeParams* p) {
            if ((p->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) == 0) ++*runs;
        };
    };
    struct Always {
        static void Condition(void* p) { static_cast<IecTaskConditionParams*>(p)->bResult = 1; }
    };
    TestTask* cyclic = Task({.name = "Cyclic", .intervalUs = 2000, .code = counting(cyclicRunsKept)});
    TestTask* event = Task({.name = "Event", .kind = IEC_TASK_KIND_EVENT, .code = counting(eventRunsKept)});
    event->desc.pfCondition = Always::Condition;
    Setup(app, {cyclic, event});
    ASSERT_TRUE(Eventually([&] { return event->calls.load() > 2 && cyclic->calls.load() > 2; }));

    ASSERT_EQ(AppSingleCycle(app), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        return AppGetState(app, nullptr) == AS_STOP && (AppGetOperatingState(app, nullptr) & OS_SINGLE_CYCLE_ACTIVE) == 0;
    }));
    EXPECT_EQ(cyclicRuns.load(), 1);
    EXPECT_EQ(eventRuns.load(), 0);
    const int events = event->calls.load();
    EXPECT_TRUE(Eventually([&] { return event->calls.load() > events; })) << "the tasks cycle on, stopped";
    EXPECT_EQ(cyclicRuns.load(), 1);
    EXPECT_EQ(IecTaskSingleCycle(nullptr), ERR_PARAMETER);
}

// A single cycle of an application that has no task to run it (only an event task; or its
// cyclic task is out in an exception): it ends at once, and the application runs again after a
// start, instead of staying in single-cycle mode for good.
TEST_F(TaskStop, ASingleCycleWithoutATaskToRunItEndsAtOnce) {
    Start("");
    struct Always {
        static void Condition(void* p) { static_cast<IecTaskConditionParams*>(p)->bResult = 1; }
    };
    for (const bool withFaultedCyclic : {false, true}) {
        SCOPED_TRACE(withFaultedCyclic ? "cyclic task in exception" : "event task only");
        ApplicationRecord* app = App(withFaultedCyclic ? "App2" : "App1");
        auto runs = std::make_shared<std::atomic<int>>(0);
        TestTask* event = Task({.name = "Event", .kind = IEC_TASK_KIND_EVENT, .code = [runs](IecTaskCodeParams* p) {
                                    if ((p->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) == 0) ++*runs;
                                }});
        event->desc.pfCondition = Always::Condition;
        std::vector<TestTask*> tasks{event};
        if (withFaultedCyclic) tasks.push_back(Task({.name = "Cyclic", .intervalUs = 2000}));
        Setup(app, tasks);
        if (withFaultedCyclic) {
            IecTask* cyclic = IecTaskGetHandle("App2", "Cyclic", nullptr);
            ASSERT_EQ(IecTaskExceptionHandler(cyclic, RTSEXCPT_WATCHDOG, {}), ERR_OK);
            ASSERT_TRUE(IecTaskHasFlag(cyclic, IECTASK_FLAG_EXCEPTION));
        }
        ASSERT_EQ(AppSingleCycle(app), ERR_OK);
        EXPECT_TRUE(Eventually([&] {
            return AppGetState(app, nullptr) == AS_STOP && (AppGetOperatingState(app, nullptr) & OS_SINGLE_CYCLE_ACTIVE) == 0;
        }));
        AppSetState(app, AS_RUN);
        const int before = runs->load();
        EXPECT_TRUE(Eventually([&] { return runs->load() > before + 2; })) << "the event task runs its code again";
    }
}

// The visualisation task faults in a single cycle after the other tasks ran theirs: its
// application runs on, and the single cycle ends without it. The watchdogs that the single cycle
// held off are judged again, as after its last cycle; else they stay off until a reset.
TEST_F(TaskStop, ASingleCycleThatTheVisualisationTaskLeavesInAnExceptionGivesTheWatchdogsBack) {
    Start("[CmpIecTask]\nVisuTask=Visu\n");
    ApplicationRecord* app = App("App1");
    auto gate = std::make_shared<std::atomic<bool>>(false);
    TestTask* visu = Task({.name = "Visu", .intervalUs = 2000, .code = [gate](IecTaskCodeParams* p) {
                               if ((p->pTaskDesc->State & IEC_TASK_STATE_SINGLE_CYCLE) == 0) return;
                               while (!gate->load()) std::this_thread::yield();
                           }});
    TestTask* main = Task({.name = "Main", .intervalUs = 2000, .watchdog = 1, .watchdogUs = 500000});
    Setup(app, {visu, main});
    IecTask* v = Handle(visu);
    IecTask* m = Handle(main);
    ASSERT_TRUE(IecTaskHasFlag(v, IECTASK_FLAG_VISU));
    ASSERT_EQ(AppSingleCycle(app), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        return !IecDescHasState(m->pDesc, IEC_TASK_STATE_SINGLE_CYCLE) && IecDescHasState(v->pDesc, IEC_TASK_STATE_IN_CYCLE);
    }));
    ASSERT_EQ(IecTaskExceptionHandler(v, RTSEXCPT_WATCHDOG, {}), ERR_OK);
    *gate = true;
    EXPECT_TRUE(Eventually([&] { return (AppGetOperatingState(app, nullptr) & OS_SINGLE_CYCLE_ACTIVE) == 0; }));
    EXPECT_EQ(__atomic_load_n(&m->WatchdogDisableCount, __ATOMIC_SEQ_CST), 0) << "Main's watchdog stays off";
    EXPECT_TRUE(IecDescHasState(m->pDesc, IEC_TASK_STATE_WATCHDOG_ALLOWED));
}

TEST(TaskSingleCycle, TheTestApplicationRunsOneCycleOfEachTask) {
    velmora::test::IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(AppSingleCycle(app->Record()), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        return AppGetState(app->Record(), nullptr) == AS_STOP &&
               (AppGetOperatingState(app->Record(), nullptr) & OS_SINGLE_CYCLE_ACTIVE) == 0;
    }));
    // Both tasks cycle on, stopped: a second cycle of the program would show now.
    EXPECT_TRUE(CyclesPass(IecTaskGetHandle("App1", "MainTask", nullptr), 3));
    EXPECT_TRUE(CyclesPass(IecTaskGetHandle("App1", "SlowTask", nullptr), 3));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainCycles"), 1u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppSlowCycles"), 1u);
    ASSERT_EQ(app->Start(), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 10; }));
}

// A task whose code faults in the single cycle never reaches the end of its cycle: the single
// cycle ends without it, and the application can be reset and run again.
TEST(TaskSingleCycle, ATaskThatFaultsInTheSingleCycleDoesNotHoldItOpen) {
    velmora::test::IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    auto* fault = reinterpret_cast<volatile RTS_UI32*>(app->Address("TestAppSlowFault"));
    ASSERT_NE(fault, nullptr);
    *fault = 1;
    ASSERT_EQ(AppSingleCycle(app->Record()), ERR_OK);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_TRUE(Eventually([&] { return IecTaskHasFlag(slow, IECTASK_FLAG_EXCEPTION); }));
    EXPECT_TRUE(Eventually([&] {
        return (AppGetOperatingState(app->Record(), nullptr) & OS_SINGLE_CYCLE_ACTIVE) == 0;
    })) << "the single cycle waits for a task in an exception";
    *fault = 0;
    ASSERT_EQ(AppReset(app->Record(), APP_RESET_WARM, 0), ERR_OK);
    ASSERT_EQ(app->Start(), ERR_OK);
    const RTS_UI32 cycles = app->Read<RTS_UI32>("TestAppMainCycles");
    EXPECT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > cycles + 10; }));
}

// --- reset and debugging -------------------------------------------------------------------------------

TEST_F(TaskStop, OtherComponentsFindTheTaskLayerByName) {
    Start();
    struct Row {
        const char* name;
        RTS_VOID_FCTPTR function;
    };
    for (const Row& r : {Row{"IecTasksWaitForStop", reinterpret_cast<RTS_VOID_FCTPTR>(IecTasksWaitForStop)},
                         Row{"IecTaskInitOutputs", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskInitOutputs)},
                         Row{"IecTaskSingleCycle", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskSingleCycle)},
                         Row{"IecTasksResetAllowed", reinterpret_cast<RTS_VOID_FCTPTR>(IecTasksResetAllowed)},
                         Row{"IecTasksPrepareReset", reinterpret_cast<RTS_VOID_FCTPTR>(IecTasksPrepareReset)},
                         Row{"IecTasksResetDone", reinterpret_cast<RTS_VOID_FCTPTR>(IecTasksResetDone)},
                         Row{"IecTaskExceptionHandler", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskExceptionHandler)},
                         Row{"IecTaskDebugEnter", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskDebugEnter)},
                         Row{"IecTaskDebugLoop", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskDebugLoop)},
                         Row{"IecTaskSetContext", reinterpret_cast<RTS_VOID_FCTPTR>(IecTaskSetContext)},
                         Row{"SchedPrepareReset", reinterpret_cast<RTS_VOID_FCTPTR>(SchedPrepareReset)},
                         Row{"SchedGetProcessorLoad", reinterpret_cast<RTS_VOID_FCTPTR>(SchedGetProcessorLoad)}}) {
        RTS_VOID_FCTPTR found = nullptr;
        EXPECT_EQ(CMGetAPI2(r.name, &found, 0, 0, 0), ERR_OK) << r.name;
        EXPECT_EQ(found, r.function) << r.name;
    }
}

TEST_F(TaskStop, AResetIsRefusedAfterTheTasksCouldNotBeCreated) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Main"})});
    AppSetOperatingState(app, OS_TASK_CREATION_FAILED);
    EXPECT_EQ(IecTasksPrepareReset(app, 0), ERR_FAILED);
    AppResetOperatingState(app, OS_TASK_CREATION_FAILED);
    AppSetOperatingState(app, OS_RESET);
    EXPECT_EQ(IecTasksPrepareReset(app, 0), ERR_OK);
    IecTask* t = IecTaskGetHandle("App1", "Main", nullptr);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    AppResetOperatingState(app, OS_RESET);
    EXPECT_EQ(IecTasksResetDone(app, 0), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(t->WatchdogDisableCount, 0);
    EXPECT_NE(t->pDesc->State & IEC_TASK_STATE_WATCHDOG_ALLOWED, 0);
    EXPECT_EQ(t->RestartTiming, 1u) << "the first cycle after the reset is not judged";
}

TEST_F(TaskStop, AHaltedTaskIsOutOfSchedulingAndOutOfSingleCycles) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Main"})});
    IecTask* t = IecTaskGetHandle("App1", "Main", nullptr);
    IecTaskSingleCycle(app);
    ASSERT_NE(t->pDesc->State & IEC_TASK_STATE_SINGLE_CYCLE, 0);
    EXPECT_EQ(IecTaskDebugEnter(t), SCHED_DEBUG_ENTERED);
    EXPECT_NE(t->pDesc->State & IEC_TASK_STATE_HALTED, 0);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_SINGLE_CYCLE, 0);
    EXPECT_EQ(AppGetOperatingState(app, nullptr) & OS_SINGLE_CYCLE_ACTIVE, 0u);
    EXPECT_EQ(IecTaskGetWaitForStopTimeout(app, nullptr), 2 * 10 + 200u) << "a halted task adds 200 ms";
    EXPECT_EQ(IecTaskDebugLeave(t), ERR_OK);
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_HALTED, 0);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(IecTaskDebugEnter(Invalid()), ERR_PARAMETER);
    EXPECT_EQ(IecTaskDebugLoop(Invalid()), ERR_PARAMETER);

    // The debug handler's bracket counts only on the task's own thread.
    EXPECT_EQ(IecTaskDebugHandlerEnter(t), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_IN_DEBUG_HANDLER));
    EXPECT_EQ(app->IecCallsActive, 0);

    IecTaskContext saved{0x1000, 0x2000, 0x3000};
    EXPECT_EQ(IecTaskSetContext(t, &saved), ERR_OK);
    EXPECT_EQ(IecTaskSetContext(Invalid(), &saved), ERR_PARAMETER);
    EXPECT_EQ(IecTaskGetContext(t, nullptr), ERR_PARAMETER);
}

}  // namespace
