// Supervision of the tasks: omitted cycles against their limit (with the allowance of an online
// change), what is never reported, the exception queue that reports a task once; suspension of
// tasks where they stand: in runtime code, in an I/O slot, held already; the debugger's switches
// and the reset steps of the scheduler.
#include "CmpEventMgrItf.h"
#include "CmpScheduleInternal.h"
#include "FullExceptionQueue.h"
#include "PalOwners.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"
#include "TaskTestSupport.h"

#include <memory>

using namespace tasktest;

namespace {

// No tick and no supervisor timer: the test runs the supervision itself, with times of its own.
// The supervision's findings are debug entries.
constexpr const char* kManualSupervision =
    "[CmpLog]\nCmpSchedule.Filter=0xFFFFFFFF\n[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\n";

class ScheduleSupervision : public TaskTest {
protected:
    void StartWith(const std::string& config) {
        Start(config);
        app_ = App("App1");
        AppSetState(app_, AS_RUN);
    }
    // A cyclic task with a watchdog whose thread stays held: its last cycle began at `start`.
    IecTask* Watched(RTS_UI32 intervalUs, RTS_UI32 watchdogUs, RTS_UI64 start) {
        TestTask* task = Task({.name = "T" + std::to_string(tasks_.size()), .intervalUs = intervalUs, .watchdog = 1,
                               .watchdogUs = watchdogUs, .sensitivity = 1});
        RTS_RESULT result = ERR_FAILED;
        IecTask* t = IecTaskCreate(app_, &task->desc, &result);
        EXPECT_EQ(result, ERR_OK);
        t->hSelf = t;
        IecTaskEnableScheduling(t);
        IecTaskEnableWatchdog(t);
        t->tCycleStart = start;
        return t;
    }
    static RTS_UI64 Now() {
        RTS_UI64 now = 0;
        SysTimeGetUs(&now);
        return now;
    }
    static RTS_RESULT Check(RTS_UI64 at) { return SchedCheckTasks(&at); }
    static size_t Omitted(const std::string& task) {
        return Logged(CMPID_CmpSchedule, "*EXCEPTION* Omitted cycle <excpt>OmittedCycle watchdog</excpt> <app>App1</app> "
                                         "<task>" + task + "</task>")
            .size();
    }

    ApplicationRecord* app_ = nullptr;
};

TEST_F(ScheduleSupervision, ACycleIsOmittedAfterTwiceItsIntervalAtTheLeast) {
    StartWith(kManualSupervision);
    const RTS_UI64 start = Now();
    IecTask* t = Watched(10000, 5000, start);  // the limit is 20 ms, not 5 ms
    EXPECT_EQ(Check(start + 19999), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    EXPECT_EQ(Check(start + 20000), ERR_FAILED);
    EXPECT_EQ(Omitted(t->pDesc->pszName), 1u);
    EXPECT_EQ(Logged(CMPID_CmpSchedule, "IecTask state: flags=0x").size(), 1u);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    // Reported once; the exception task raises it and the application stops.
    EXPECT_EQ(Check(start + 50000), ERR_OK);
    EXPECT_EQ(Omitted(t->pDesc->pszName), 1u);
    // The exception handler stores the code before it stops the application.
    EXPECT_TRUE(Eventually([&] {
        return app_->ExceptionCode == RTSEXCPT_OMITTED_CYCLE_WATCHDOG && AppGetState(app_, nullptr) == AS_STOP;
    }));

    // The longer of the two limits holds: 3 x 10 ms against 2 x 10 ms.
    AppSetState(app_, AS_RUN);
    TestTask* longer = Task({.name = "Longer", .intervalUs = 10000, .watchdog = 1, .watchdogUs = 10000, .sensitivity = 3});
    RTS_RESULT result = ERR_FAILED;
    IecTask* l = IecTaskCreate(app_, &longer->desc, &result);
    l->hSelf = l;
    IecTaskEnableWatchdog(l);
    l->tCycleStart = start;
    EXPECT_EQ(Check(start + 29999), ERR_OK);
    EXPECT_EQ(Check(start + 30000), ERR_FAILED);
}

TEST_F(ScheduleSupervision, HaltedUnwatchedOrStoppedTasksAreNeverOmitted) {
    StartWith(kManualSupervision);
    const RTS_UI64 start = Now();
    IecTask* halted = Watched(10000, 5000, start);
    IecDescSetState(halted->pDesc, IEC_TASK_STATE_HALTED);
    IecTask* held = Watched(10000, 5000, start);
    IecTaskDisableWatchdog2(held);
    IecTask* off = Watched(10000, 5000, start);
    IecTaskDisableWatchdog(off);
    IecTask* freewheeling = Watched(10000, 5000, start);
    freewheeling->pDesc->Kind = IEC_TASK_KIND_FREEWHEELING;
    EXPECT_EQ(Check(start + 1000000), ERR_OK);
    AppSetState(app_, AS_STOP);
    IecTask* stopped = Watched(10000, 5000, start);
    EXPECT_EQ(Check(start + 1000000), ERR_OK);
    for (IecTask* t : {halted, held, off, freewheeling, stopped}) EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    EXPECT_TRUE(Logged(CMPID_CmpSchedule, "Omitted cycle").empty());
}

TEST_F(ScheduleSupervision, TheOmittedCycleWatchdogCanBeSwitchedOff) {
    StartWith(std::string(kManualSupervision) + "DisableOmittedCycleWatchdog=1\n");
    const RTS_UI64 start = Now();
    IecTask* t = Watched(10000, 50000, start);
    EXPECT_EQ(Check(start + 40000), ERR_OK) << "neither omitted nor beyond its watchdog";
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
}

TEST_F(ScheduleSupervision, AnOnlineChangeWidensTheLimitUntilTheFirstGapAfterIt) {
    StartWith(std::string(kManualSupervision) + "OmittedCycleWatchdog.OnlineChangeUs=500000\n");
    auto post = [&](RTS_UI32 bBegin) {
        RTS_HANDLE h = EventOpen(APPEVT_ONLINE_CHANGE, CMPID_CmpApp, nullptr);
        AppEventParamOnlineChange param{app_, bBegin};
        EventPost2(h, APPEVT_PARAMID_OnlineChange, APPEVT_VERSION_1, &param);
        EventClose(h);
    };
    const RTS_UI64 start = Now();
    IecTask* t = Watched(10000, 5000, start);
    post(1);
    EXPECT_EQ(Check(start + 504999), ERR_OK) << "5 ms + 500 ms";
    post(0);
    EXPECT_EQ(Check(start + 504999), ERR_OK) << "still, until a gap of the application's tasks";
    RTS_HANDLE hGap = EventOpen(SCHEDEVT_APP_TASK_GAP, CMPID_CmpSchedule, nullptr);
    ASSERT_NE(hGap, RTS_INVALID_HANDLE);
    RTS_UI64 now = start;
    SchedEventParamAppGap gap{&now, 1000, app_};
    EventPost2(hGap, SCHEDEVT_PARAMID_AppGap, SCHEDEVT_VERSION_AppGap, &gap);
    EventClose(hGap);
    EXPECT_EQ(Check(start + 20000), ERR_FAILED);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
}

TEST_F(ScheduleSupervision, TheQueueRefusesWhatIsNoTaskWithAThread) {
    StartWith(kManualSupervision);
    EXPECT_EQ(SchedQueueException(nullptr, RTSEXCPT_WATCHDOG), ERR_PARAMETER);
    EXPECT_EQ(SchedQueueException(sched::InvalidSchedTask(), RTSEXCPT_WATCHDOG), ERR_PARAMETER);
    EXPECT_EQ(SchedWatchdogExceptionHandler(sched::InvalidSchedTask()), ERR_PARAMETER);
    EXPECT_EQ(SchedSuspendIfRequested(sched::InvalidSchedTask(), 1), ERR_PARAMETER);
    IecTask* t = Watched(10000, 5000, 0);
    EXPECT_EQ(SchedSuspendIfRequested(t->hSchedTask, 1), SCHED_HALTED) << "nothing requested";
    IecTaskSetFlags(t, IECTASK_FLAG_SUSPEND_REQUESTED);
    EXPECT_EQ(SchedSuspendIfRequested(t->hSchedTask, 0), SCHED_HALTED) << "only the task itself";
    EXPECT_EQ(SchedSuspendIfRequested(t->hSchedTask, 1), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED));
}

// A finding that the full queue cannot take leaves no exception mark behind: the task would
// otherwise be out of scheduling for good with nothing ever raised. The next finding queues it.
TEST_F(ScheduleSupervision, AFindingTheFullQueueDropsIsFoundAgain) {
    StartWith(kManualSupervision);
    IecTask* t = Watched(10000, 5000, 0);
    FullExceptionQueue full;
    EXPECT_NE(SchedQueueException(t->hSchedTask, RTSEXCPT_WATCHDOG), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    full.Take();
    EXPECT_EQ(SchedQueueException(t->hSchedTask, RTSEXCPT_WATCHDOG), ERR_OK);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    EXPECT_TRUE(full.Holds(t->hSchedTask, RTSEXCPT_WATCHDOG));
}

// On its own timer the supervision stops after a finding; one that was not queued keeps it
// looking.
TEST_F(ScheduleSupervision, TheWatchdogTimerLooksOnAfterAFindingTheQueueRefused) {
    StartWith(kManualSupervision);
    IecTask* t = Watched(10000, 5000, 0);
    IecDescSetState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
    t->tCycleStart = Now() - 1000000;
    const auto findings = [] { return Logged(CMPID_CmpSchedule, "SchedTask state: state=").size(); };
    {
        FullExceptionQueue full;
        ASSERT_EQ(SchedStart(app_), ERR_OK);
        EXPECT_TRUE(Eventually([&] { return findings() >= 3; }));
        SchedStop(app_, sched::InvalidSchedTask());
    }
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    IecDescClearState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);  // the task never ran: nothing to wait for at the end
}

// Four faults of other tasks fill the exception queue; a fault of one more task (of another
// application, say) must still reach its application, or the task is out of scheduling for good
// with its application running on as if nothing had happened.
TEST_F(ScheduleSupervision, AProcessorFaultTheFullQueueRefusesStillReachesTheApplication) {
    StartWith(kManualSupervision);
    IecTask* t = Watched(10000, 5000, 0);
    FullExceptionQueue full;
    EXPECT_EQ(SchedTaskExceptionHandler(SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr),
                                        RTSEXCPT_ACCESS_VIOLATION, 0x1000, 0x2000, 0x3000),
              ERR_OK);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "*EXCEPTION* [<excpt>AccessViolation</excpt>] occurred: App=[<app>App1</app>]")
                  .size(),
              1u);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
}

// --- suspension -----------------------------------------------------------------------------------

class ScheduleSuspension : public TaskTest {};

TEST_F(ScheduleSuspension, AnIecSuspensionOfATaskInARuntimeCallIsRefused) {
    Start("");
    ApplicationRecord* app = App("App1");
    // Shared with the task's code, which runs on until the runtime ends.
    struct InCall {
        std::atomic<bool> inside{false};
        std::atomic<bool> release{false};
        std::atomic<int> rounds{0};
    };
    auto kept = std::make_shared<InCall>();
    std::atomic<bool>& inside = kept->inside;
    std::atomic<bool>& release = kept->release;
    std::atomic<int>& rounds = kept->rounds;
    TestTask* task = Task({.name = "InCall", .intervalUs = 2000, .code = [kept](IecTaskCodeParams* p) {
                               if (IecTaskGetCurrent(nullptr) != p->pTask) return;
                               kept->inside = true;
                               while (!kept->release.load()) kept->rounds.fetch_add(1, std::memory_order_relaxed);
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    IecTask* t = Handle(task);
    schedtasksuspend_struct call{t->hSchedTask, ERR_OK};
    schedtasksuspend(&call);
    EXPECT_EQ(call.SchedTaskSuspend, ERR_FAILED) << "it may hold locks there";
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    const int before = rounds.load();
    EXPECT_TRUE(Eventually([&] { return rounds.load() > before + 1000; })) << "it runs on";

    // A made-up handle is refused; the unconditional suspension holds it, once.
    call = {reinterpret_cast<SchedTask*>(&rounds), ERR_OK};
    schedtasksuspend(&call);
    EXPECT_EQ(call.SchedTaskSuspend, ERR_PARAMETER);
    EXPECT_EQ(SchedTaskSuspend(t->hSchedTask), ERR_OK);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    EXPECT_EQ(SchedTaskSuspend(t->hSchedTask), ERR_OK) << "held already";
    SysCpuContext where{};
    EXPECT_EQ(SchedGetContext(t->hSchedTask, &where), ERR_OK);
    EXPECT_NE(where.IP, 0u);
    EXPECT_EQ(SchedPrepareSuspendPoint(t->hSchedTask), SCHED_HALTED);
    release = true;
    EXPECT_EQ(SchedTaskResume(t->hSchedTask), ERR_OK);
    EXPECT_EQ(SchedTaskResume(t->hSchedTask), ERR_OK) << "not held any more";
    EXPECT_EQ(SchedTaskSuspend(sched::InvalidSchedTask()), ERR_PARAMETER);
    EXPECT_EQ(SchedTaskResume(sched::InvalidSchedTask()), ERR_PARAMETER);
}

// IEC code reaches the tasks of its own application only: another application's task is refused
// like a made-up handle, whatever the scheduler's function (suspend, resume, interval, event).
TEST_F(ScheduleSuspension, IecCodeReachesOnlyItsOwnApplicationsTasks) {
    Start("");
    ApplicationRecord* app1 = App("App1");
    ApplicationRecord* app2 = App("App2");
    TestTask* theirs = Task({.name = "Theirs", .intervalUs = 20000});
    Setup(app1, {theirs});
    Setup(app2, {Task({.name = "Mine", .intervalUs = 20000})});
    SchedTask* h = Handle(theirs)->hSchedTask;
    {
        pal::OwnerScope other(app2);
        schedtasksuspend_struct suspend{h, ERR_OK};
        schedtasksuspend(&suspend);
        schedtaskresume_struct resume{h, ERR_OK};
        schedtaskresume(&resume);
        schedsettaskinterval_struct set{h, 1, ERR_OK};
        schedsettaskinterval(&set);
        RTS_UI32 interval = 0;
        schedgettaskinterval_struct get{h, &interval, ERR_OK};
        schedgettaskinterval(&get);
        RTS_RESULT result = ERR_OK;
        schedgettaskeventbyhandle_struct event{h, &result, nullptr};
        schedgettaskeventbyhandle(&event);
        EXPECT_EQ(suspend.SchedTaskSuspend, ERR_PARAMETER);
        EXPECT_EQ(resume.SchedTaskResume, ERR_PARAMETER);
        EXPECT_EQ(set.SchedSetTaskInterval, ERR_PARAMETER);
        EXPECT_EQ(get.SchedGetTaskInterval, ERR_PARAMETER);
        EXPECT_EQ(event.SchedGetTaskEventByHandle, RTS_INVALID_HANDLE);
    }
    EXPECT_FALSE(IecTaskHasFlag(Handle(theirs), IECTASK_FLAG_HELD));
    EXPECT_EQ(Handle(theirs)->pDesc->Interval, 20000u);
    pal::OwnerScope own(app1);
    schedsettaskinterval_struct set{h, 30000, ERR_OK};
    schedsettaskinterval(&set);
    EXPECT_EQ(set.SchedSetTaskInterval, ERR_OK);
    EXPECT_EQ(Handle(theirs)->pDesc->Interval, 30000u);
}

// The same through the operating-system task of another application's task: neither the id its
// own code asked for (ids are counted, so any code can try them) nor its thread's OS handle lets
// the code of another application hold it or raise an exception on it.
TEST_F(ScheduleSuspension, IecCodeReachesNoOtherApplicationsTaskThroughItsThread) {
    Start("");
    ApplicationRecord* app1 = App("App1");
    ApplicationRecord* app2 = App("App2");
    auto id = std::make_shared<std::atomic<SysTaskHandle>>(RTS_INVALID_HANDLE);
    TestTask* theirs = Task({.name = "Theirs", .intervalUs = 2000, .code = [id](IecTaskCodeParams* p) {
                                 if (IecTaskGetCurrent(nullptr) != p->pTask || id->load() != RTS_INVALID_HANDLE) return;
                                 SysTaskHandle h = RTS_INVALID_HANDLE;
                                 systaskgetcurrent_struct current{&h, ERR_FAILED};
                                 systaskgetcurrent(&current);
                                 *id = h;
                             }});
    Setup(app1, {theirs});
    Setup(app2, {Task({.name = "Mine", .intervalUs = 20000})});
    IecTask* t = Handle(theirs);
    ASSERT_TRUE(Eventually([&] { return id->load() != RTS_INVALID_HANDLE; }));
    const SysTaskHandle hOSTask = SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr);
    systaskgetoshandle_struct os{hOSTask, 0};
    systaskgetoshandle(&os);
    ASSERT_NE(os.SysTaskGetOSHandle, 0u);
    {
        pal::OwnerScope other(app2);
        systasksuspend_struct suspend{id->load(), ERR_OK};
        systasksuspend(&suspend);
        EXPECT_EQ(suspend.SysTaskSuspend, ERR_PARAMETER);
        systaskgenerateexception_struct raise{os.SysTaskGetOSHandle, RTSEXCPT_ACCESS_VIOLATION, {}, ERR_OK};
        systaskgenerateexception(&raise);
        EXPECT_EQ(raise.SysTaskGenerateException, ERR_PARAMETER);
    }
    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(hOSTask, &info), ERR_OK);
    EXPECT_EQ(__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & (SYSTASK_FLAG_SUSPENDED | SYSTASK_FLAG_EXCEPTION), 0u);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    // Its own application's code still reaches it.
    pal::OwnerScope own(app1);
    systasksuspend_struct suspend{id->load(), ERR_FAILED};
    systasksuspend(&suspend);
    EXPECT_EQ(suspend.SysTaskSuspend, ERR_OK);
    systaskresume_struct resume{id->load(), ERR_FAILED};
    systaskresume(&resume);
    EXPECT_EQ(resume.SysTaskResume, ERR_OK);
}

// A task held for its exception stays held: the code of another task must not let it run on
// from where the watchdog stopped it, through the scheduler's task or through the thread's id
// (the task's own code asked for it).
TEST_F(ScheduleSuspension, IecCodeCannotResumeATaskHeldForItsException) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<bool> release{false};
        std::atomic<SysTaskHandle> id{RTS_INVALID_HANDLE};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* task = Task({.name = "Faulted", .intervalUs = 2000, .code = [shared](IecTaskCodeParams* p) {
                               if (IecTaskGetCurrent(nullptr) != p->pTask) return;
                               SysTaskHandle id = RTS_INVALID_HANDLE;
                               systaskgetcurrent_struct current{&id, ERR_FAILED};
                               systaskgetcurrent(&current);
                               shared->id = id;
                               while (!shared->release.load()) std::this_thread::yield();
                           }});
    Setup(app, {task});
    IecTask* t = Handle(task);
    ASSERT_TRUE(Eventually([&] { return shared->id.load() != RTS_INVALID_HANDLE; }));
    // What the exception task does with a watchdog finding: the exception mark, the hold, and the
    // mark of the thread.
    IecTaskSetFlags(t, IECTASK_FLAG_EXCEPTION);
    ASSERT_EQ(SchedTaskSuspend(t->hSchedTask), ERR_OK);
    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr), &info), ERR_OK);
    __atomic_fetch_or(&info->flags, SYSTASK_FLAG_EXCEPTION, __ATOMIC_ACQ_REL);

    schedtaskresume_struct call{t->hSchedTask, ERR_OK};
    schedtaskresume(&call);
    EXPECT_EQ(call.SchedTaskResume, ERR_OPERATION_DENIED);
    systaskresume_struct thread{shared->id.load(), ERR_OK};
    systaskresume(&thread);
    EXPECT_EQ(thread.SysTaskResume, ERR_OPERATION_DENIED);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    EXPECT_NE(__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED, 0u) << "the thread stays held";

    // The runtime itself may still let it go (a reset, the end of the application).
    shared->release = true;
    IecTaskClearFlags(t, IECTASK_FLAG_EXCEPTION);
    schedtaskresume(&call);
    EXPECT_EQ(call.SchedTaskResume, ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
}

// A suspend point lies in code that every task of the application may run: a task that nobody
// asked to halt passes it and runs on.
TEST_F(ScheduleSuspension, ASuspendPointHitByATaskNobodyHaltsLetsItRunOn) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Hit {
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        std::atomic<RTS_RESULT> result{ERR_OK};
    };
    auto kept = std::make_shared<Hit>();
    TestTask* task = Task({.name = "Passer", .intervalUs = 2000, .code = [kept](IecTaskCodeParams* p) {
                               if (IecTaskGetCurrent(nullptr) != p->pTask || !kept->go || kept->done) return;
                               AppBPHitContext hit{};
                               hit.pTask = p->pTask;
                               hit.pApp = static_cast<ApplicationRecord*>(p->pApp);
                               kept->result = SchedSuspendPointHandler(&hit);
                               kept->done = true;
                           }});
    Setup(app, {task});
    IecTask* t = Handle(task);
    kept->go = true;
    const bool passed = Eventually([&] { return kept->done.load(); });
    EXPECT_TRUE(passed) << "held at a suspend point meant for another task";
    EXPECT_EQ(kept->result.load(), ERR_PENDING);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED));
    if (!passed) SchedTaskResume(t->hSchedTask);
    EXPECT_TRUE(Eventually([&] { return kept->done.load(); }));
}

TEST_F(ScheduleSuspension, ATaskInAnIoSlotIsHeldAtTheSlotsEnd) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Io {
        std::atomic<bool> armed{false};  // the runtime's slot callbacks are registered
        std::atomic<bool> inIo{false};
        std::atomic<bool> release{false};
        std::atomic<int> after{0};
    };
    auto kept = std::make_shared<Io>();
    std::atomic<bool>& inIo = kept->inIo;
    std::atomic<bool>& release = kept->release;
    std::atomic<int>& after = kept->after;
    TestTask* task = Task({.name = "Io", .intervalUs = 2000, .code = [kept](IecTaskCodeParams* p) {
                               if (IecTaskGetCurrent(nullptr) != p->pTask || !kept->armed) return;
                               sysrtscycle2_struct slots{0, IEC_SLOT_BEGIN_INPUTS, p->pTask};
                               __sys__rts__cycle__2(&slots);
                               kept->inIo = true;
                               while (!kept->release.load()) std::this_thread::yield();
                               kept->inIo = false;
                               slots = {IEC_SLOT_BEGIN_INPUTS + 1, IEC_SLOT_END_INPUTS, p->pTask};
                               __sys__rts__cycle__2(&slots);
                               ++kept->after;
                           }});
    Setup(app, {task});
    // The runtime's callbacks around the I/O update come with the download.
    RTS_HANDLE h = EventOpen(APPEVT_AFTER_DOWNLOAD, CMPID_CmpApp, nullptr);
    AppEventParamApp param{app};
    EventPost2(h, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(h);
    kept->armed = true;
    ASSERT_TRUE(Eventually([&] { return inIo.load(); }));
    IecTask* t = Handle(task);
    ASSERT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_IN_IO_SLOT));
    EXPECT_EQ(SchedPrepareSuspendPoint(t->hSchedTask), ERR_PENDING);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED));
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_HELD)) << "runs to the end of the slot";
    release = true;
    ASSERT_TRUE(Eventually([&] { return IecTaskHasFlag(t, IECTASK_FLAG_HELD); }));
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SUSPEND_REQUESTED));
    EXPECT_EQ(after.load(), 0) << "held inside the slot's end, before the code goes on";
    EXPECT_EQ(SchedTaskResume(t->hSchedTask), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return after.load() > 0; }));
}

TEST_F(ScheduleSuspension, DebugSwitchesAndTheResetOfThreads) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main"});
    Setup(app, {task});
    IecTask* t = Handle(task);
    SchedTask* s = t->hSchedTask;
    EXPECT_EQ(SchedDebugEnter(s), SCHED_DEBUG_ENTERED);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(SchedDebugLeave(s), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(SchedDebugEnter(sched::InvalidSchedTask()), ERR_PARAMETER);

    // A task in exception loses its thread before a reset; the reset gives it one again.
    IecTaskSetFlags(t, IECTASK_FLAG_EXCEPTION);
    EXPECT_EQ(SchedPrepareReset(app), 0u);
    EXPECT_EQ(SchedGetTaskHandleBackend(s, nullptr, nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(t->pDesc->State & IEC_TASK_STATE_CREATED, 0);
    EXPECT_EQ(SchedResetDone(app, 1), ERR_OK);
    EXPECT_NE(t->pDesc->State & IEC_TASK_STATE_CREATED, 0);
    EXPECT_EQ(SchedGetTaskHandleBackend(s, nullptr, nullptr), RTS_INVALID_HANDLE) << "no new thread asked for";
    EXPECT_EQ(SchedResetDone(app, 0), ERR_OK);
    EXPECT_NE(SchedGetTaskHandleBackend(s, nullptr, nullptr), RTS_INVALID_HANDLE);
    IecTaskClearFlags(t, IECTASK_FLAG_EXCEPTION);
    EXPECT_EQ(SchedStart(app), ERR_OK);
    const int calls = task->calls.load();
    IecDescClearState(t->pDesc, IEC_TASK_STATE_ACTIVATED);
    Tick();
    EXPECT_TRUE(Eventually([&] { return task->calls.load() > calls; })) << "the new thread runs cycles";
}

}  // namespace
