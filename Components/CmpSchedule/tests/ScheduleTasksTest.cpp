// Scheduler tasks on real threads: external-event and condition tasks, tasks that pace
// themselves, the tick task when no timer is wanted, the gap events, removing a thread that does
// not end, and the small helpers.
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpScheduleInternal.h"
#include "SysExceptItf.h"
#include "SysEventItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "TaskTestSupport.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

using namespace tasktest;

namespace {

class ScheduleTasks : public TaskTest {
protected:
    // A task of the application that has run its first cycle and waits a second for the next.
    TestTask* WaitingTask(ApplicationRecord* app, const std::string& name) {
        TestTask* task = Task({.name = name, .intervalUs = 1000000});
        Setup(app, {task});
        EXPECT_TRUE(Eventually([&] { return task->calls.load() == 1; }));
        return task;
    }
    void FreeWhileADeletionWaitsForAWalk(int walkMs, RTS_RESULT (*freeTasks)(ApplicationRecord*));
};

// A walk of the scheduling list on a thread of its own, which runs `inside` while it walks.
class WalkElsewhere {
public:
    explicit WalkElsewhere(std::function<void()> inside)
        : thread_([this, inside] {
              sched::ListWalk walk;
              walking_ = true;
              inside();
              ended_ = true;
          }) {
        while (!walking_.load()) std::this_thread::yield();
    }
    ~WalkElsewhere() { thread_.join(); }
    WalkElsewhere(const WalkElsewhere&) = delete;
    WalkElsewhere& operator=(const WalkElsewhere&) = delete;
    bool Ended() const { return ended_.load(); }

private:
    std::atomic<bool> walking_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The application manager's exception event, held in its first call until Release(): the thread
// that tells the exception (the exception task) stays busy meanwhile.
class HeldExceptionEvent {
public:
    HeldExceptionEvent() {
        s_held = false;
        s_release = false;
        hEvent_ = EventOpen(APPEVT_EXCEPTION, CMPID_CmpApp, nullptr);
        EXPECT_EQ(EventRegisterCallbackFunction(hEvent_, OnException, 0), ERR_OK);
    }
    ~HeldExceptionEvent() {
        Release();
        EventUnregisterCallbackFunction(hEvent_, OnException);
        EventClose(hEvent_);
    }
    HeldExceptionEvent(const HeldExceptionEvent&) = delete;
    HeldExceptionEvent& operator=(const HeldExceptionEvent&) = delete;
    bool Held() const { return s_held.load(); }
    void Release() { s_release = true; }

private:
    static void OnException(EventParameter*) {
        if (s_release.load()) return;
        s_held = true;
        for (int i = 0; i < 60000 && !s_release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static inline std::atomic<bool> s_held{false};
    static inline std::atomic<bool> s_release{false};
    RTS_HANDLE hEvent_ = RTS_INVALID_HANDLE;
};

TEST_F(ScheduleTasks, ExternalEventsWakeTheTaskBoundToThemAtCreation) {
    Start();
    ApplicationRecord* app = App("App1");
    char name[16] = "Ev1";
    RTS_RESULT result = ERR_FAILED;
    SchedExternalEvent* ev = SchedRegisterExternalEvent(name, &result);
    ASSERT_EQ(result, ERR_OK);
    strcpy(name, "Changed");  // the scheduler keeps its own copy of the name
    TestTask* task = Task({.name = "OnEvent", .kind = IEC_TASK_KIND_EXTERNAL_EVENT});
    task->desc.pszEventName = "Ev1";
    Setup(app, {task});
    ASSERT_EQ(ev->pSchedTask, Handle(task)->hSchedTask);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(SchedPostExternalEvent(ev), ERR_OK);
        EXPECT_TRUE(Eventually([&] { return task->calls.load() == i; }));
    }
    EXPECT_EQ(SchedPostExternalEvent(nullptr), ERR_PARAMETER);

    // An event registered after the task was created is not bound to it.
    SchedExternalEvent* late = SchedRegisterExternalEvent("Ev1", &result);
    EXPECT_EQ(late->pSchedTask, nullptr);
    IecTaskDelete(Handle(task));
    EXPECT_EQ(ev->pSchedTask, nullptr);
    EXPECT_EQ(SchedUnregisterExternalEvent(ev), ERR_OK);
    EXPECT_EQ(SchedUnregisterExternalEvent(ev), ERR_PARAMETER);
    EXPECT_EQ(SchedUnregisterExternalEvent(late), ERR_OK);

    // Ten records at most; names that do not fit are refused.
    std::vector<SchedExternalEvent*> all;
    for (int i = 0; i < 10; ++i) all.push_back(SchedRegisterExternalEvent("E", &result));
    EXPECT_EQ(SchedRegisterExternalEvent("E", &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    for (SchedExternalEvent* e : all) SchedUnregisterExternalEvent(e);
    const std::string longName(SCHED_EXTERNAL_EVENT_NAME_SIZE, 'x');
    EXPECT_EQ(SchedRegisterExternalEvent(longName.c_str(), &result), nullptr);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
}

TEST_F(ScheduleTasks, ConditionTasksRunWhenTheirConditionHolds) {
    static std::atomic<bool> condition{false};
    static std::atomic<int> evaluations{0};
    static std::atomic<RTS_UI32> evaluator{0};
    struct Fn {
        static void Condition(void* p) {
            ++evaluations;
            RTS_UI32 tid = 0;
            SysTaskGetCurrentOSHandle(&tid);
            evaluator = tid;
            static_cast<IecTaskConditionParams*>(p)->bResult = condition.load() ? 1 : 0;
        }
    };
    for (const char* supervisor : {"ScheduleTick", "WatchdogTimer"}) {
        SCOPED_TRACE(supervisor);
        condition = false;
        evaluations = 0;
        Start(std::string("[CmpSchedule]\nScheduling.TaskSupervisor=") + supervisor + "\n");
        ApplicationRecord* app = App("App1");
        TestTask* task = Task({.name = "OnCondition", .kind = IEC_TASK_KIND_EVENT});
        task->desc.pfCondition = Fn::Condition;
        Setup(app, {task});
        ASSERT_TRUE(Eventually([&] { return evaluations.load() > 5; }));
        EXPECT_EQ(task->calls.load(), 0);
        condition = true;
        ASSERT_TRUE(Eventually([&] { return task->calls.load() > 3; }));
        if (std::string(supervisor) == "WatchdogTimer") {
            // Without the tick looking, the task's own thread polls its condition.
            const RTS_HANDLE thread = SchedGetTaskHandleBackend(Handle(task)->hSchedTask, nullptr, nullptr);
            EXPECT_EQ(evaluator.load(), SysTaskGetOSHandle(thread));
        }
        Stop();
    }
}

TEST_F(ScheduleTasks, WithoutATimerTheTickTaskTicks) {
    Start("[CmpSchedule]\nScheduling.TaskSupervisor=ScheduleTickTask\n");
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main", .intervalUs = 1000});
    Setup(app, {task});
    EXPECT_TRUE(Eventually([&] { return task->calls.load() > 20; }));
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle tick = SysTaskGetFirst(&result);
    bool found = false;
    for (; tick != RTS_INVALID_HANDLE && result == ERR_OK; tick = SysTaskGetNext(tick, &result)) {
        found = found || std::string(SysTaskGetName(tick, nullptr)) == SCHED_TICK_TASK_NAME;
    }
    EXPECT_TRUE(found);
}

TEST_F(ScheduleTasks, InOsSchedulerModeCyclicTasksPaceThemselves) {
    Start("[CmpSchedule]\nScheduling.Mode=OSScheduler\nScheduling.TaskSupervisor=WatchdogTimer\n");
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main", .intervalUs = 2000});
    Setup(app, {task});
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SchedGetTaskEventByHandle(Handle(task)->hSchedTask, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(Eventually([&] { return task->calls.load() > 10; }));
}

TEST_F(ScheduleTasks, GapEventsTellWhenNoTaskOfAnApplicationIsBusy) {
    static std::atomic<int> appGaps{0};
    static std::atomic<int> allGaps{0};
    static ApplicationRecord* s_app = nullptr;
    static std::atomic<bool> hold{false};
    static std::atomic<bool> held{false};
    hold = false;
    held = false;
    struct Fn {
        static void AppGap(EventParameter* p) {
            auto* param = static_cast<SchedEventParamAppGap*>(p->pParameter);
            if (param->pApp == s_app && param->SchedulerIntervalUs == SCHED_DEFAULT_INTERVAL_US) ++appGaps;
        }
        static void AllGap(EventParameter*) { ++allGaps; }
    };
    Start();
    ApplicationRecord* app = App("App1");
    s_app = app;
    // While the test holds it, a cycle stays inside the task's code.
    TestTask* task = Task({.name = "Main", .code = [](IecTaskCodeParams*) {
                               if (!hold.load()) return;
                               held = true;
                               while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }});
    Setup(app, {task});
    RTS_HANDLE hApp = EventOpen(SCHEDEVT_APP_TASK_GAP, CMPID_CmpSchedule, nullptr);
    RTS_HANDLE hAll = EventOpen(SCHEDEVT_TASK_GAP, CMPID_CmpSchedule, nullptr);
    ASSERT_NE(hApp, RTS_INVALID_HANDLE) << "created when first opened";
    ASSERT_NE(hAll, RTS_INVALID_HANDLE);
    EventRegisterCallbackFunction(hApp, Fn::AppGap, 0);
    EventRegisterCallbackFunction(hAll, Fn::AllGap, 0);
    Tick();
    EXPECT_EQ(appGaps.load() + allGaps.load(), 0) << "no gap table before the first download";

    RTS_HANDLE prepare = EventOpen(APPEVT_PREPARE_DOWNLOAD, CMPID_CmpApp, nullptr);
    AppEventParamApp param{app};
    EventPost2(prepare, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(prepare);
    // A tick that meets the task inside its cycle finds no gap (the machine may be loaded): the
    // next tick is given only once the last one's gaps were handed on, so each gap counts once.
    EXPECT_TRUE(Eventually([&] {
        if (appGaps.load() == 0 && sched::S().gapHandedOver.load() == 0) Tick();
        return appGaps.load() == 1 && allGaps.load() == 1;
    }));

    // A task inside its cycle: no gap. The task's own cycle is held there, since a state set
    // from outside would be cleared by the end of a cycle that is still running.
    hold = true;
    ASSERT_TRUE(Eventually([&] {
        if (sched::S().gapHandedOver.load() == 0) Tick();
        return held.load();
    }));
    ASSERT_TRUE(Eventually([] { return sched::S().gapHandedOver.load() == 0; }));
    const int appBefore = appGaps.load();
    const int allBefore = allGaps.load();
    for (int i = 0; i < 3; ++i) {
        Tick();
        Eventually([] { return sched::S().gapHandedOver.load() == 0; });
    }
    EXPECT_EQ(appGaps.load(), appBefore);
    EXPECT_EQ(allGaps.load(), allBefore);
    hold = false;
    EventUnregisterCallbackFunction(hApp, Fn::AppGap);
    EventUnregisterCallbackFunction(hAll, Fn::AllGap);
    EventClose(hApp);
    EventClose(hAll);
}

TEST_F(ScheduleTasks, ATaskThreadThatDoesNotEndIsDestroyedAfterTheTimeout) {
    Start("");
    ApplicationRecord* app = App("App1");
    // Shared with the body: a thread that was not stopped would use it after the test.
    struct Body {
        std::atomic<bool> stuck{false};
        std::atomic<bool> leave{false};
        std::atomic<bool> left{false};
    };
    auto body = std::make_shared<Body>();
    TestTask* task = Task({.name = "Stuck", .intervalUs = 1000, .code = [body](IecTaskCodeParams*) {
                               body->stuck = true;
                               // Stuck until the test lets it go; the bound only ends a thread left behind.
                               for (int i = 0; i < 60000 && !body->leave.load(); ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               }
                               body->left = true;
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return body->stuck.load(); }));
    EXPECT_EQ(IecTaskDelete2(Handle(task), 100), ERR_OK);
    EXPECT_FALSE(body->left.load()) << "destroyed, not waited for";
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
    body->leave = true;
}

// A removal finds the thread on its way out of its wait, slower than the time-out (a busy
// machine). Outside the task's code it ends by itself and is not ended by force: a forced end
// there loses what the thread holds at that moment (here a walk of the list, as the activation
// pass at every cycle end holds one), and no removed record and no event was given back again.
TEST_F(ScheduleTasks, ARemovalWaitsForAThreadOutsideTheCodeInsteadOfEndingItByForce) {
    Start("");
    ApplicationRecord* app = App("App1");
    static std::atomic<SchedTask*> stallIn{nullptr};
    static std::atomic<bool> stalled{false};
    static std::atomic<bool> leftStall{false};
    stallIn = nullptr;
    stalled = false;
    leftStall = false;
    sched::testing::SetWaitReturnedHook([](SchedTask* pTask) {
        if (pTask != stallIn.load()) return;
        sched::ListWalk walk;
        stalled = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        leftStall = true;
    });
    TestTask* task = Task({.name = "Waiting", .intervalUs = 1000000});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return task->calls.load() == 1; })) << "back in its wait after the first cycle";
    SchedTask* hSchedTask = Handle(task)->hSchedTask;
    const RTS_HANDLE hEvent = SchedGetTaskEventByHandle(hSchedTask, nullptr);
    stallIn = hSchedTask;

    EXPECT_EQ(IecTaskDelete2(Handle(task), 50), ERR_OK);
    sched::testing::SetWaitReturnedHook(nullptr);
    EXPECT_TRUE(stalled.load()) << "the removal woke the thread";
    EXPECT_TRUE(leftStall.load()) << "ended by force in the scheduler's own code";
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
    EXPECT_TRUE(Eventually([] { return SchedReleaseAfterWalks(nullptr, nullptr) == ERR_OK; }))
        << "the removed record waits for a walk that never ends";
    EXPECT_EQ(SysEventSet(hEvent), ERR_FAILED) << "the task's event is closed";
}

// The supervision walks the list without a lock and reads each task's description, which lies in
// its application's memory. A walk that stood on the task when its deletion began may still read
// it, so the deletion returns (and the application gives that memory back) only once such a walk
// has ended: before, the tick read a description that a failed download had given back. The walk
// here lasts longer than a second, which a walk of the exception task (it stops the application)
// or one preempted by busy tasks of higher priority may take.
TEST_F(ScheduleTasks, ADeletionReturnsOnlyOnceAWalkThatStoodOnTheTaskHasEnded) {
    Start("");
    TestTask* task = WaitingTask(App("App1"), "Walked");
    WalkElsewhere walk([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    EXPECT_EQ(IecTaskDelete2(Handle(task), IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    EXPECT_TRUE(walk.Ended()) << "the deletion returned while a walk could still read the description";
}

// The wait is for the walks that may stand on the task: walks that other threads begin after the
// deletion, one after the other without a pause, do not hold it, and neither does a walk of the
// deleting thread itself, which cannot end while it waits.
TEST_F(ScheduleTasks, ADeletionIsHeldNeitherByLaterWalksNorByAWalkOfItsOwnThread) {
    Start("");
    ApplicationRecord* app = App("App1");
    TestTask* first = Task({.name = "First", .intervalUs = 1000000});
    TestTask* second = Task({.name = "Second", .intervalUs = 1000000});
    Setup(app, {first, second});
    ASSERT_TRUE(Eventually([&] { return first->calls.load() == 1 && second->calls.load() == 1; }));
    std::atomic<bool> stop{false};
    std::vector<std::thread> walkers;
    for (int i = 0; i < 2; ++i) {
        walkers.emplace_back([&stop, i] {
            // Staggered, so that at every moment one of the two walks.
            if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (!stop.load()) {
                sched::ListWalk walk;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    std::atomic<int> deleted{0};
    std::thread deleter([&] {
        EXPECT_EQ(IecTaskDelete2(Handle(first), IECTASK_TIMEOUT_DEFAULT), ERR_OK);
        ++deleted;
        sched::ListWalk own;
        EXPECT_EQ(IecTaskDelete2(Handle(second), IECTASK_TIMEOUT_DEFAULT), ERR_OK);
        ++deleted;
    });
    EXPECT_TRUE(Eventually([&] { return deleted.load() == 2; })) << "a deletion waits for walks that cannot stand on it";
    stop = true;
    for (auto& w : walkers) w.join();
    deleter.join();
}

// A deletion of one task (the worker deleting a task the application asked it to) still waits for
// a walk that stood on it when the application's tasks are all freed for a download: the task is
// off the list by then, but the freeing must not return, and the application must not give its
// memory back, before that deletion is through.
// Another thread deletes the application's one task while a walk stands on it for walkMs after the
// task has left the list; then the application's tasks are freed by `freeTasks`, which must succeed
// and must not return before the walk has ended.
void ScheduleTasks::FreeWhileADeletionWaitsForAWalk(int walkMs, RTS_RESULT (*freeTasks)(ApplicationRecord*)) {
    ApplicationRecord* app = App("App1");
    TestTask* task = WaitingTask(app, "Walked");
    auto deleted = [app] { return IecTaskGetNumOfTasks(app, nullptr) == 0; };
    WalkElsewhere walk([&] {
        Eventually(deleted);
        std::this_thread::sleep_for(std::chrono::milliseconds(walkMs));
    });
    std::thread deleter([&] { EXPECT_EQ(IecTaskDelete2(Handle(task), IECTASK_TIMEOUT_DEFAULT), ERR_OK); });
    EXPECT_TRUE(Eventually(deleted));
    EXPECT_EQ(freeTasks(app), ERR_OK);
    EXPECT_TRUE(walk.Ended()) << "freed while a walk could still read a description";
    deleter.join();
}

TEST_F(ScheduleTasks, FreeingAnApplicationsTasksWaitsForADeletionOfOneOfThemThatIsUnderWay) {
    Start("");
    FreeWhileADeletionWaitsForAWalk(500, [](ApplicationRecord* app) { return IecFreeTasks(app); });
}

// A freeing with a short time-out gives up only on a deletion whose thread has not ended: once the
// deletion waits for the walks alone (a bounded wait), the freeing waits with it and succeeds.
TEST_F(ScheduleTasks, FreeingTasksWithAShortTimeOutWaitsForTheWalksOfADeletionUnderWay) {
    Start("");
    FreeWhileADeletionWaitsForAWalk(1500, [](ApplicationRecord* app) { return IecFreeTasks2(app, 0); });
}

// The tasks are freed by the holder of the application's section (a task setup inside an online
// change), while another thread deletes a task with a long time-out (the worker, for the
// application's own code) whose thread waits for that section. The deletion cannot end before the
// section is left: the freeing gives up on it after its own time-out and says so, so that the
// caller keeps the application's memory, rather than the two waiting for each other.
TEST_F(ScheduleTasks, FreeingTasksInsideTheSectionGivesUpOnADeletionWhoseThreadWaitsForTheSection) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<bool> first{true};
        std::atomic<bool> inCycle{false};
        std::atomic<bool> sectionTaken{false};
        std::atomic<bool> left{false};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* task = Task({.name = "Entering", .intervalUs = 1000, .code = [shared, app](IecTaskCodeParams*) {
                               if (!shared->first.exchange(false)) return;
                               shared->inCycle = true;
                               Eventually([&] { return shared->sectionTaken.load(); });
                               IecTaskEnterExclusiveSection2(app);
                               IecTaskLeaveExclusiveSection2(app);
                               shared->left = true;
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return shared->inCycle.load(); }));
    IecTask* hTask = Handle(task);
    std::atomic<RTS_RESULT> deleted{0xFFFF};
    std::thread deleter;
    std::atomic<RTS_RESULT> freeResult{0xFFFF};
    std::atomic<bool> freed{false};
    std::thread holder([&] {
        IecTaskEnterExclusiveSection2(app);
        shared->sectionTaken = true;
        deleter = std::thread([&] { deleted = IecTaskDelete2(hTask, 90000); });
        Eventually([&] { return IecTaskGetNumOfTasks(app, nullptr) == 0; });
        freeResult = IecFreeTasks2(app, 200);
        freed = true;
        IecTaskLeaveExclusiveSection2(app);
    });
    EXPECT_TRUE(Eventually([&] { return freed.load(); }, 60000)) << "the freeing and the deletion wait for each other";
    holder.join();
    EXPECT_NE(freeResult.load(), ERR_OK) << "the caller must keep the memory the deletion may still read";
    deleter.join();
    EXPECT_EQ(deleted.load(), ERR_OK);
    EXPECT_TRUE(shared->left.load()) << "the task ran on once the section was left, and ended";
    EXPECT_EQ(IecFreeTasks(app), ERR_OK);
}

// A task's thread deletes another task (a reload from the application's code) and is itself ended
// meanwhile, by the deletion of its application. Ended by force inside the deletion, it would leave
// the deletion noted for good, and every later freeing of the application's tasks would wait for
// it: the deletion counts as one of the thread's locks, and the thread ends as it leaves it.
TEST_F(ScheduleTasks, AThreadEndedWhileItDeletesAnotherTaskLeavesNoDeletionBehind) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<IecTask*> target{nullptr};
        std::atomic<bool> deleting{false};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* target = Task({.name = "Target", .intervalUs = 1000000});
    TestTask* deleter = Task({.name = "Deleter", .intervalUs = 1000, .code = [shared](IecTaskCodeParams*) {
                                  IecTask* t = shared->target.exchange(nullptr);
                                  if (t == nullptr) return;
                                  shared->deleting = true;
                                  IecTaskDelete2(t, IECTASK_TIMEOUT_DEFAULT);
                              }});
    Setup(app, {target, deleter});
    ASSERT_TRUE(Eventually([&] { return target->calls.load() == 1; }));
    std::atomic<bool> releaseWalk{false};
    {
        WalkElsewhere walk([&] { Eventually([&] { return releaseWalk.load(); }); });
        shared->target = Handle(target);
        ASSERT_TRUE(Eventually([&] { return shared->deleting.load() && IecTaskGetNumOfTasks(app, nullptr) == 1; }));
        IecTaskDelete2(Handle(deleter), 50);
        releaseWalk = true;
    }
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::thread freeing([app, freed] {
        IecFreeTasks(app);
        *freed = true;
    });
    const bool done = Eventually([&] { return freed->load(); });
    EXPECT_TRUE(done) << "the freeing waits for a deletion whose thread is gone";
    if (done) {
        freeing.join();
    } else {
        freeing.detach();
    }
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
}

// The same for a creation: a task's thread that creates a task (from the application's code) and
// is ended by force meanwhile leaves no reservation of an id behind on a stack that is gone.
TEST_F(ScheduleTasks, AThreadEndedWhileItCreatesATaskLeavesNoReservationBehind) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<IecTaskDesc*> make{nullptr};
        std::atomic<bool> inAdded{false};
        std::atomic<bool> release{false};
    };
    static std::shared_ptr<Shared> shared;
    shared = std::make_shared<Shared>();
    TestTask* made = Task({.name = "Made", .intervalUs = 1000000});
    TestTask* creator = Task({.name = "Creator", .intervalUs = 1000, .code = [s = shared, app](IecTaskCodeParams*) {
                                  IecTaskDesc* desc = s->make.exchange(nullptr);
                                  if (desc != nullptr) IecTaskCreate(app, desc, nullptr);
                              }});
    Setup(app, {creator});
    ASSERT_TRUE(Eventually([&] { return creator->calls.load() > 0; }));
    struct Added {
        static void Callback(EventParameter* p) {
            const auto* param = static_cast<const SchedEventParamTask*>(p->pParameter);
            if (strcmp(param->pIecTask->pDesc->pszName, "Made") != 0 || shared->release.load()) return;
            shared->inAdded = true;
            Eventually([] { return shared->release.load(); }, 60000);
        }
    };
    RTS_HANDLE hEvent = EventOpen(SCHEDEVT_TASK_ADDED, CMPID_CmpSchedule, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, Added::Callback, 0), ERR_OK);
    shared->make = &made->desc;
    ASSERT_TRUE(Eventually([] { return shared->inAdded.load(); }));
    IecTaskDelete2(Handle(creator), 50);
    shared->release = true;
    EventUnregisterCallbackFunction(hEvent, Added::Callback);
    EventClose(hEvent);
    EXPECT_TRUE(Eventually([&] { return IecFreeTasks(app) == ERR_OK && IecTaskGetNumOfTasks(app, nullptr) == 0; }));
    ApplicationRecord* app2 = App("App2");
    Setup(app2, {Task({.name = "Later"})});
    EXPECT_EQ(IecTaskGetNumOfTasks(app2, nullptr), 1);
}

// A walk counts as one of its thread's locks: a task's thread ended by force while its code walks
// the list ends as it leaves the walk. Ended inside it, the walk would count for ever, and neither
// a removed record nor a deletion waiting for the walks would ever get past it.
TEST_F(ScheduleTasks, AThreadEndedByForceInsideAWalkEndsAsItLeavesIt) {
    Start("");
    ApplicationRecord* app = App("App1");
    auto inWalk = std::make_shared<std::atomic<bool>>(false);
    TestTask* task = Task({.name = "Walker", .intervalUs = 1000, .code = [inWalk](IecTaskCodeParams*) {
                               {
                                   sched::ListWalk walk;
                                   *inWalk = true;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(200));
                               }
                               for (int i = 0; i < 60000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return inWalk->load(); }));
    EXPECT_EQ(IecTaskDelete2(Handle(task), 50), ERR_OK);
    EXPECT_TRUE(Eventually([] { return SchedReleaseAfterWalks(nullptr, nullptr) == ERR_OK; }))
        << "the walk of the ended thread still counts";
}

// The exception task calls the application's exception handler from inside its walk, and that
// handler may wait for what the deleting thread holds: past its bound the deletion goes on, and
// the application gives the task's description back. The walk, once its call returns, must not
// read the description any more: its line names the task as it was before the call.
TEST_F(ScheduleTasks, AnExceptionWalkThatOutlastsADeletionReadsNoDescriptionAfterItsCall) {
    Start("");
    static char name[16];
    strcpy(name, "Faulty");
    TestTask* task = Task({.name = "Faulty", .intervalUs = 1000000});
    task->desc.pszName = name;
    Setup(App("App1"), {task});
    ASSERT_TRUE(Eventually([&] { return task->calls.load() == 1; }));
    HeldExceptionEvent held;
    struct Restore {
        ~Restore() { sched::testing::SetWalkWaitGiveUpMs(0); }
    } restore;
    sched::testing::SetWalkWaitGiveUpMs(200);
    IecTask* hTask = Handle(task);
    {
        WalkElsewhere exceptionWalk([hTask] { IecTaskExceptionHandler(hTask, RTSEXCPT_FIELDBUS_ERROR, IecTaskContext{}); });
        EXPECT_TRUE(Eventually([&] { return held.Held(); }));
        EXPECT_EQ(IecTaskDelete2(hTask, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
        EXPECT_EQ(Logged(CMPID_CmpSchedule, "A removal stops waiting for a walk").size(), 1u);
        strcpy(name, "GivenBack");  // the application reuses the memory of the description
        held.Release();
    }
    EXPECT_TRUE(Logged(CMPID_CmpIecTask, "Task=[<task>GivenBack").empty()) << "read after the deletion returned";
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "occurred: App=[<app>App1</app>], Task=[<task>Faulty</task>]").size(), 1u);
}

// A finding waits in the exception task's queue while that task is busy with another one. The
// task it was found on is deleted meanwhile, and a task created next, of another application,
// gets the same scheduler record: the finding must not be raised on that task.
TEST_F(ScheduleTasks, AFindingQueuedForADeletedTaskDoesNotReachTheTaskThatGetsItsRecord) {
    Start("");
    ApplicationRecord* app1 = App("App1");
    ApplicationRecord* app2 = App("App2");
    TestTask* first = WaitingTask(app1, "First");
    HeldExceptionEvent held;
    // The exception task is busy: a processor-load finding stops the applications.
    ASSERT_EQ(sched::SendException(sched::ExceptionMsg{nullptr, RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}, 0}), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return held.Held(); }));

    SchedTask* record = Handle(first)->hSchedTask;
    ASSERT_EQ(SchedQueueException(record, RTSEXCPT_FIELDBUS_ERROR), ERR_OK);
    ASSERT_EQ(IecTaskDelete2(Handle(first), IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    TestTask* second = WaitingTask(app2, "Second");
    ASSERT_EQ(Handle(second)->hSchedTask, record) << "the record is taken again";

    held.Release();
    // One more finding behind the queued one: once it is told, the queued one has been handled.
    ASSERT_EQ(sched::SendException(sched::ExceptionMsg{nullptr, RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}, 0}), ERR_OK);
    EXPECT_TRUE(Eventually([] { return Logged(CMPID_CmpIecTask, "occurred in: App=[<app>all</app>]").size() == 2; }));
    EXPECT_TRUE(Logged(CMPID_CmpIecTask, "Task=[<task>Second</task>]").empty());
}

// A thread inside a lock cannot be ended by force: the removal fails and the task stays. A
// second removal must not take the record for one without a thread and give it back while the
// thread still runs in it.
TEST_F(ScheduleTasks, ATaskWhoseThreadCouldNotBeEndedStaysThroughAFurtherRemoval) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Body {
        RTS_HANDLE hSem = SysSemCreate(nullptr);
        std::atomic<bool> inside{false};
        std::atomic<bool> leave{false};
    };
    auto body = std::make_shared<Body>();
    TestTask* task = Task({.name = "InLock", .intervalUs = 1000, .code = [body](IecTaskCodeParams*) {
                               SysSemEnter(body->hSem);
                               body->inside = true;
                               for (int i = 0; i < 60000 && !body->leave.load(); ++i) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                               }
                               SysSemLeave(body->hSem);
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return body->inside.load(); }));
    EXPECT_EQ(IecTaskDelete2(Handle(task), 50), ERR_FAILED);
    EXPECT_EQ(IecTaskDelete2(Handle(task), 50), ERR_FAILED) << "the thread still runs in the record";
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 1);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 1);
    body->leave = true;
    SysSemEnter(body->hSem);  // once the thread has left it
    SysSemLeave(body->hSem);
    SysSemDelete(body->hSem);
    // Ended as it left the lock: a further removal gives the task and its thread back.
    SysTaskInfo* thread = ThreadOf(Handle(task));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(IecTaskDelete2(Handle(task), 50), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
    SysTaskInfo* info = nullptr;
    EXPECT_EQ(SysTaskGetInfo(thread, &info), ERR_PARAMETER) << "the thread's record is given back";
}

TEST_F(ScheduleTasks, Helpers) {
    Start("[CmpSchedule]\nSchedulerInterval=0\n");
    EXPECT_EQ(SchedGetScheduleIntervalUs(nullptr), 1000u) << "0 stands for the default";
    EXPECT_EQ(SchedHasFeature(0x1), ERR_OK);
    EXPECT_EQ(SchedHasFeature(0x4), ERR_OK);
    EXPECT_EQ(SchedHasFeature(0x8), ERR_NOT_SUPPORTED);
    RTS_UI64 us = 1500;
    EXPECT_EQ(SchedWaitSleep(&us), ERR_NOT_IMPLEMENTED) << "only whole milliseconds";
    us = 2000;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SchedWaitSleep(&us), ERR_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(1900));
    us = 0;
    EXPECT_EQ(SchedWaitSleep(&us), ERR_PARAMETER);
    us = 300;
    EXPECT_EQ(SchedWaitBusy(&us), ERR_OK);

    IecTask* current = Invalid();
    EXPECT_EQ(SchedGetCurrentTask(&current, nullptr), static_cast<SchedTask*>(RTS_INVALID_HANDLE));
    EXPECT_EQ(IecTaskGetCurrent(nullptr), Invalid());
    ApplicationRecord* app = App("App1");
    std::atomic<IecTask*> seen{nullptr};
    TestTask* task = Task({.name = "Main", .code = [&](IecTaskCodeParams*) { seen = IecTaskGetCurrent(nullptr); }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return seen.load() != nullptr; }));
    EXPECT_EQ(seen.load(), Handle(task));
    RTS_UI32 interval = 0;
    EXPECT_EQ(SchedGetTaskInterval(Handle(task)->hSchedTask, &interval), ERR_OK);
    EXPECT_EQ(interval, 10000u);
    EXPECT_EQ(SchedSetTaskInterval(Handle(task)->hSchedTask, 20000), ERR_OK);
    EXPECT_EQ(task->desc.Interval, 20000u);
}

}  // namespace
