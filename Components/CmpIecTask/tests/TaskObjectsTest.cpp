// Task records: setting up an application's tasks, their order, ids and lookups, refused
// descriptions, reload, deletion, and the threads the scheduler gives them.
#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "TaskTestSupport.h"

using namespace tasktest;

namespace {

class TaskObjects : public TaskTest {
protected:
    // A task of pApp made as the application's code makes it; null when refused.
    IecTask* Make(ApplicationRecord* pApp, const char* name) {
        RTS_RESULT result = ERR_FAILED;
        IecTask* t = IecTaskCreate(pApp, &Task({.name = name})->desc, &result);
        EXPECT_EQ(result, ERR_OK);
        if (result == ERR_OK) t->hSelf = t;
        return result == ERR_OK ? t : nullptr;
    }
};

// A deletion that waits in its event until the test lets it go on.
struct HeldDeletion {
    std::atomic<IecTask*> task{nullptr};
    std::atomic<bool> reached{false};
    std::atomic<bool> go{false};
    // In the deletion event: true when t is this deletion's task, which has been let go by then.
    bool HoldIfMine(IecTask* t) {
        if (t == nullptr || t != task.load()) return false;
        reached = true;
        Eventually([&] { return go.load(); }, 60000);
        return true;
    }
};

std::vector<std::string> ListOrder(ApplicationRecord* pApp) {
    std::vector<std::string> names;
    for (IecTask* t = IecTaskGetFirst2(pApp, nullptr); t != Invalid(); t = IecTaskGetNext2(pApp, t, nullptr)) {
        names.emplace_back(t->pDesc->pszName);
    }
    return names;
}

std::vector<std::string> SchedulingOrder(ApplicationRecord* pApp) {
    std::vector<std::string> names;
    const RTS_I32 count = SchedGetNumOfTasks(pApp, nullptr);
    for (RTS_I32 i = 0; i < count; ++i) names.emplace_back(SchedGetTaskDescByIndex(pApp, i, nullptr)->pDesc->pszName);
    return names;
}

TEST_F(TaskObjects, TasksStandInPriorityOrderNewestFirstAmongEquals) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Ten1", .priority = 10}), Task({.name = "Ten2", .priority = 10}),
                Task({.name = "Five", .priority = 5})});
    const std::vector<std::string> expected = {"Five", "Ten2", "Ten1"};
    EXPECT_EQ(ListOrder(app), expected);
    EXPECT_EQ(SchedulingOrder(app), expected);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 3);
    // Ids count from the application's id; the indices are taken in creation order.
    EXPECT_EQ(IecTaskGetHandle("App1", "Ten1", nullptr)->Id, app->Id << 16);
    EXPECT_EQ(IecTaskGetHandle("App1", "Five", nullptr)->Id, (app->Id << 16) + 2);
    EXPECT_EQ(IecTaskGetByIndex(app, 1, nullptr), IecTaskGetHandle("App1", "Ten2", nullptr));

    // A second application's first task has index 0 again.
    ApplicationRecord* app2 = App("App2");
    Setup(app2, {Task({.name = "Other"})});
    IecTask* other = IecTaskGetHandle("App2", "Other", nullptr);
    EXPECT_EQ(other->Id, app2->Id << 16);
    EXPECT_EQ(IecTaskGetById(app2, app2->Id << 16, nullptr), other);

    // Lookups: names compare exactly; -1 is no record.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(IecTaskGetHandle("App1", "five", &result), Invalid());
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(IecTaskGetDesc(Invalid()), nullptr);
    EXPECT_EQ(IecTaskGetFirst("App2", nullptr), other);
    EXPECT_EQ(SchedGetTaskHandleByName("Other", nullptr), other->hSchedTask);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 4);
}

TEST_F(TaskObjects, RefusedDescriptionsRaiseAConfigErrorAndCreateNothing) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* kind = Task({.name = "Kind5"});
    kind->desc.Kind = 5;
    TestTask* watchdog = Task({.name = "Wd2"});
    watchdog->desc.Watchdog = 2;
    TestTask* code = Task({.name = "NoCode"});
    code->desc.pfCode = nullptr;
    TestTask* version = Task({.name = "V6", .version = 6});
    // A priority above the highest (0) would give the thread a runtime priority of the system
    // class, over the schedule tick and the watchdog.
    TestTask* minusOne = Task({.name = "Minus1"});
    minusOne->desc.Priority = -1;
    TestTask* minus32 = Task({.name = "Minus32"});
    minus32->desc.Priority = -32;
    for (TestTask* t : {kind, watchdog, code, version, minusOne, minus32}) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(IecTaskCreate(app, &t->desc, &result), Invalid()) << t->desc.pszName;
        EXPECT_EQ(result, ERR_FAILED);
    }
    EXPECT_EQ(Raised(), std::vector<RTS_UI32>(6, RTSEXCPT_IEC_TASK_CONFIG_ERROR));
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(IecTaskCreate(app, nullptr, &result), Invalid());
    EXPECT_EQ(result, ERR_PARAMETER) << "no description: no exception";
    EXPECT_EQ(Raised().size(), 6u);

    // __sys__setup__tasks for an application that does not exist.
    IecTaskList list{0, 0, "Nobody", nullptr};
    __sys__setup__tasks(&list);
    EXPECT_EQ(Raised().size(), 7u);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "No application [<app>Nobody</app>] found for __sys__setup__tasks").size(), 1u);
}

TEST_F(TaskObjects, AFailedTaskLeavesTheOthersUnscheduledAndTheApplicationInException) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* bad = Task({.name = "Bad"});
    bad->desc.Kind = 5;
    TestTask* a = Task({.name = "A", .sensitivity = 0});
    TestTask* b = Task({.name = "B"});
    Setup(app, {bad, a, b});
    EXPECT_EQ(ListOrder(app), (std::vector<std::string>{"B", "A"}));
    for (TestTask* t : {a, b}) EXPECT_TRUE(IecTaskHasFlag(Handle(t), IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(a->desc.WatchdogSensitivity, 1u) << "0 counts as 1";
    EXPECT_NE(AppGetOperatingState(app, nullptr) & OS_TASK_CREATION_FAILED, 0u);
    EXPECT_EQ(app->ExceptionCode, RTSEXCPT_IEC_TASK_CONFIG_ERROR);
    const char* failed = "Creating Iec task failed: App=[<app>App1</app>], Task=[<task>Bad</task>]";
    EXPECT_EQ(Logged(CMPID_CmpIecTask, failed).size(), 1u);
    // The section taken for the setup is not kept: another thread may take it.
    std::thread other([&] {
        EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app, 0, 0), ERR_OK);
        IecTaskLeaveExclusiveSection2(app);
    });
    other.join();

    // A new setup starts afresh.
    Setup(app, {a, b});
    EXPECT_EQ(AppGetOperatingState(app, nullptr) & OS_TASK_CREATION_FAILED, 0u);
    for (TestTask* t : {a, b}) EXPECT_FALSE(IecTaskHasFlag(Handle(t), IECTASK_FLAG_SCHEDULING_DISABLED));
}

// Two tasks of one application created at the same moment on two threads (as an online service
// and a reload may): their ids differ, round after round.
TEST_F(TaskObjects, TasksCreatedAtOnceGetDifferentIds) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* tasks[2] = {Task({.name = "Left"}), Task({.name = "Right"})};
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> ready{0};
        IecTask* created[2] = {};
        std::vector<std::thread> creators;
        for (int i = 0; i < 2; ++i) {
            creators.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) std::this_thread::yield();
                created[i] = IecTaskCreate(app, &tasks[i]->desc, nullptr);
            });
        }
        for (std::thread& t : creators) t.join();
        ASSERT_NE(created[0], Invalid());
        ASSERT_NE(created[1], Invalid());
        ASSERT_NE(created[0]->Id, created[1]->Id) << "round " << round;
        EXPECT_EQ(created[0]->Id + created[1]->Id, 2 * (app->Id << 16) + 1) << "indices 0 and 1";
        for (IecTask* t : created) ASSERT_EQ(IecTaskDelete2(t, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    }
}

RTS_RESULT SlotA(IecTask*) { return ERR_OK; }
RTS_RESULT SlotB(IecTask*) { return ERR_OK; }
RTS_RESULT SlotC(IecTask*) { return ERR_OK; }

std::vector<std::pair<RTS_I32, RTS_VOID_FCTPTR>> SlotEntries(IecTask* t) {
    std::vector<std::pair<RTS_I32, RTS_VOID_FCTPTR>> entries;
    if (t->hSlotPool == RTS_INVALID_HANDLE) return entries;
    for (auto* h = static_cast<PoolHeader*>(t->hSlotPool)->pUsedHead; h != nullptr; h = h->pNext) {
        auto* e = reinterpret_cast<IecSlotCallback*>(h + 1);
        entries.emplace_back(e->Slot, e->pfCallback);
    }
    return entries;
}

TEST_F(TaskObjects, ReloadMakesANewRecordWithTheSameSlotCallbacks) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main"});
    Setup(app, {task});
    IecTask* old = Handle(task);
    const std::pair<RTS_I32, IecSlotCallbackFn> slots[] = {{100, SlotA}, {200, SlotB}, {300, SlotC}};
    for (auto [slot, fn] : slots) {
        ASSERT_EQ(IecTaskRegisterSlotCallback(old, slot, reinterpret_cast<RTS_VOID_FCTPTR>(fn), 0), ERR_OK);
    }
    const auto before = SlotEntries(old);
    RTS_RESULT result = ERR_FAILED;
    IecTask* reloaded = IecTaskReload(old, IECTASK_TIMEOUT_DEFAULT, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(reloaded, Invalid());
    EXPECT_EQ(Handle(task), reloaded);
    EXPECT_EQ(reloaded->hSelf, reloaded);
    EXPECT_EQ(SlotEntries(reloaded), before);
    EXPECT_FALSE(IecTaskHasFlag(reloaded, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 1);
    EXPECT_EQ(SchedGetNumOfTasks(app, nullptr), 1);

    EXPECT_EQ(IecTaskReload(reloaded, -1, &result), Invalid());
    EXPECT_EQ(result, ERR_PARAMETER);
}

// A second deletion of a task while the first runs (here from the deletion's own event, as a
// component that cleans up after a task might do; an application's asynchronous deletion and
// the deletion of its application meet the same way): one of them deletes, the other is refused,
// and the record is given back once.
struct DeleteAgain {
    static inline std::atomic<IecTask*> target{nullptr};
    static inline std::atomic<RTS_RESULT> inner{ERR_PENDING};
    static void OnDeleted(EventParameter* pEvent) {
        auto* param = static_cast<IecTaskEventParam*>(pEvent->pParameter);
        IecTask* t = target.exchange(nullptr);
        if (t != nullptr && param->pTask == t) inner = IecTaskDelete2(t, IECTASK_TIMEOUT_DEFAULT);
    }
};

TEST_F(TaskObjects, ATaskDeletedTwiceAtOnceIsDeletedOnce) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main"});
    Setup(app, {task});
    RTS_HANDLE hEvent = EventOpen(IECTASKEVT_TASK_DELETED, CMPID_CmpIecTask, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, DeleteAgain::OnDeleted, 0), ERR_OK);
    DeleteAgain::target = Handle(task);
    const RTS_RESULT outer = IecTaskDelete2(Handle(task), IECTASK_TIMEOUT_DEFAULT);
    EventUnregisterCallbackFunction(hEvent, DeleteAgain::OnDeleted);
    EventClose(hEvent);
    EXPECT_EQ((outer == ERR_OK) + (DeleteAgain::inner.load() == ERR_OK), 1)
        << "outer " << outer << ", inner " << DeleteAgain::inner.load();
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    // Records given back twice would be handed out twice.
    RTS_RESULT r1 = ERR_FAILED, r2 = ERR_FAILED;
    IecTask* a = IecTaskCreate(app, &Task({.name = "A"})->desc, &r1);
    IecTask* b = IecTaskCreate(app, &Task({.name = "B"})->desc, &r2);
    ASSERT_EQ(r1, ERR_OK);
    ASSERT_EQ(r2, ERR_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 2);
}

// One of the task layer's events, handed to a function of the test while it is registered.
class OnTaskEvent {
public:
    OnTaskEvent(RTS_UI32 ulEventId, std::function<void(IecTask*)> fn) {
        s_fn = std::move(fn);
        hEvent_ = EventOpen(ulEventId, CMPID_CmpIecTask, nullptr);
        EXPECT_NE(hEvent_, RTS_INVALID_HANDLE);
        EXPECT_EQ(EventRegisterCallbackFunction(hEvent_, Call, 0), ERR_OK);
    }
    ~OnTaskEvent() {
        EventUnregisterCallbackFunction(hEvent_, Call);
        EventClose(hEvent_);
        s_fn = nullptr;
    }
    OnTaskEvent(const OnTaskEvent&) = delete;
    OnTaskEvent& operator=(const OnTaskEvent&) = delete;

private:
    static void Call(EventParameter* pEvent) { s_fn(static_cast<IecTaskEventParam*>(pEvent->pParameter)->pTask); }
    static inline std::function<void(IecTask*)> s_fn;
    RTS_HANDLE hEvent_ = RTS_INVALID_HANDLE;
};

// A handler of the creation event finds the task on the list, and so may any other thread from
// then on (a component registering its slot callbacks for every task): the task's own lock, which
// every change of its slot callbacks takes, is there by then. Without it a registration made
// meanwhile runs unlocked beside one that takes the lock.
TEST_F(TaskObjects, ATaskIsListedWithItsOwnLock) {
    Start();
    ApplicationRecord* app = App("App1");
    bool entered = false;
    bool registeredWhileHeld = true;
    std::atomic<bool> registered{false};
    {
        const OnTaskEvent created(IECTASKEVT_TASK_CREATED, [&](IecTask* t) {
            entered = SysSemEnter(t->hTaskLock) == ERR_OK;
            std::thread other([&] {
                EXPECT_EQ(IecTaskRegisterSlotCallback(IecTaskGetHandle("App1", "Main", nullptr), 100,
                                                      reinterpret_cast<RTS_VOID_FCTPTR>(SlotA), 0),
                          ERR_OK);
                registered = true;
            });
            // Only long enough to let an unlocked registration through.
            Eventually([&] { return registered.load(); }, 100);
            registeredWhileHeld = registered.load();
            if (entered) SysSemLeave(t->hTaskLock);
            other.join();
        });
        RTS_RESULT result = ERR_FAILED;
        IecTask* t = IecTaskCreate(app, &Task({.name = "Main"})->desc, &result);
        ASSERT_EQ(result, ERR_OK);
        EXPECT_EQ(SlotEntries(t).size(), 1u);
    }
    EXPECT_TRUE(entered) << "the creation event came before the task's lock";
    EXPECT_FALSE(registeredWhileHeld) << "a registration went past the holder of the task's lock";
}

// Freeing an application's tasks gives up on a deletion by another thread once that deletion has
// waited for its task's thread as long as the freeing would itself. An earlier wait, for another
// deletion that has ended since, does not count: here the freeing waits for one deletion, then
// deletes two tasks made meanwhile itself, and while it deletes the second, long after its first
// wait began, another thread begins to delete a third. The freeing waits for that deletion, which
// ends, and succeeds.
TEST_F(TaskObjects, FreeingTasksTimesTheWaitForEachDeletionOfAnotherThreadAfresh) {
    Start();
    ApplicationRecord* app = App("App1");
    constexpr RTS_I32 kTimeoutMs = 3000;
    auto make = [&](const char* name) { return Make(app, name); };
    HeldDeletion first, later;
    std::atomic<std::thread::id> freeing{};
    std::atomic<int> ownDeletions{0};
    std::atomic<bool> secondOwnDeletionPosted{false};
    std::thread firstDeleter, laterDeleter;
    std::atomic<RTS_RESULT> laterResult{ERR_PENDING};
    const OnTaskEvent deleted(IECTASKEVT_TASK_DELETED, [&](IecTask* t) {
        if (first.HoldIfMine(t) || later.HoldIfMine(t) || std::this_thread::get_id() != freeing.load()) return;
        if (++ownDeletions == 1) {
            // The deletion waited for ends; the freeing's next task is made.
            first.go = true;
            firstDeleter.join();
            first.task = nullptr;  // its record may come back for the next task
            make("Second");
        } else {
            later.task = make("Later");
            laterDeleter = std::thread([&] { laterResult = IecTaskDelete2(later.task.load(), 60000); });
            Eventually([&] { return later.reached.load(); }, 60000);
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs + 100));
            secondOwnDeletionPosted = true;
        }
    });
    first.task = make("First");
    firstDeleter = std::thread([&] { EXPECT_EQ(IecTaskDelete2(first.task.load(), 60000), ERR_OK); });
    EXPECT_TRUE(Eventually([&] { return first.reached.load(); }, 60000));
    std::atomic<RTS_RESULT> freed{ERR_PENDING};
    std::thread freer([&] {
        freeing = std::this_thread::get_id();
        freed = IecFreeTasks2(app, kTimeoutMs);
    });
    // The freeing finds nothing to delete of its own and waits for the held deletion.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    make("Own");
    EXPECT_TRUE(Eventually([&] { return secondOwnDeletionPosted.load(); }, 60000));
    const bool gaveUpAtOnce = Eventually([&] { return freed.load() != ERR_PENDING; }, 300);
    later.go = true;
    first.go = true;
    freer.join();
    if (firstDeleter.joinable()) firstDeleter.join();
    if (laterDeleter.joinable()) laterDeleter.join();
    EXPECT_FALSE(gaveUpAtOnce) << "result " << freed.load();
    EXPECT_EQ(freed.load(), ERR_OK);
    EXPECT_EQ(laterResult.load(), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
}

// The same when the later deletion begins while the earlier one is still waited for: the wait
// has no break, but the later deletion still gets the whole time of its own. Here the later one
// never ends, so the freeing gives up on it, yet not before it has waited that long.
TEST_F(TaskObjects, FreeingTasksGivesADeletionBegunDuringAnotherTheWholeTime) {
    Start();
    ApplicationRecord* app = App("App1");
    constexpr RTS_I32 kTimeoutMs = 3000;
    using Clock = std::chrono::steady_clock;
    HeldDeletion first, later;
    std::atomic<std::thread::id> freeing{};
    std::thread firstDeleter, laterDeleter;
    std::atomic<RTS_RESULT> laterResult{ERR_PENDING};
    Clock::time_point laterBegan{};
    const OnTaskEvent deleted(IECTASKEVT_TASK_DELETED, [&](IecTask* t) {
        if (first.HoldIfMine(t) || later.HoldIfMine(t) || std::this_thread::get_id() != freeing.load()) return;
        // The freeing deletes a task of its own: another thread begins a deletion that holds,
        // and only then does the one the freeing waited for end.
        later.task = Make(app, "Later");
        laterBegan = Clock::now();
        laterDeleter = std::thread([&] { laterResult = IecTaskDelete2(later.task.load(), 60000); });
        EXPECT_TRUE(Eventually([&] { return later.reached.load(); }, 60000));
        first.go = true;
        firstDeleter.join();
    });
    first.task = Make(app, "First");
    firstDeleter = std::thread([&] { EXPECT_EQ(IecTaskDelete2(first.task.load(), 60000), ERR_OK); });
    ASSERT_TRUE(Eventually([&] { return first.reached.load(); }, 60000));
    std::atomic<RTS_RESULT> freed{ERR_PENDING};
    std::atomic<bool> returned{false};
    Clock::time_point freedAt{};
    std::thread freer([&] {
        freeing = std::this_thread::get_id();
        freed = IecFreeTasks2(app, kTimeoutMs);
        freedAt = Clock::now();
        returned = true;
    });
    // The freeing waits for the held deletion a while before it finds a task of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Make(app, "Own");
    const bool gaveUp = Eventually([&] { return returned.load(); }, 60000);
    later.go = true;
    first.go = true;
    freer.join();
    if (firstDeleter.joinable()) firstDeleter.join();
    if (laterDeleter.joinable()) laterDeleter.join();
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(freed.load(), ERR_TIMEOUT);
    // A millisecond clock may round a whole wait down by a tick.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(freedAt - laterBegan).count();
    EXPECT_GE(waited, kTimeoutMs - 5) << "the later deletion was given up before it had waited the whole time";
    EXPECT_EQ(laterResult.load(), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
}

TEST_F(TaskObjects, ThreadsRunOnlyAfterSchedulingIsEnabledAndStarted) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main", .intervalUs = 1000});
    RTS_RESULT result = ERR_FAILED;
    IecTask* t = IecTaskCreate(app, &task->desc, &result);
    ASSERT_EQ(result, ERR_OK);
    t->hSelf = t;
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    EXPECT_NE(task->desc.State & IEC_TASK_STATE_SUSPENDED, 0);
    for (int i = 0; i < 20; ++i) {
        Tick();
        std::this_thread::sleep_for(std::chrono::microseconds(1100));
    }
    EXPECT_EQ(task->calls.load(), 0);
    EXPECT_EQ(task->desc.State & IEC_TASK_STATE_ACTIVATED, 0) << "a disabled task is not activated";

    ASSERT_EQ(IecTaskEnableSchedulingAll(app), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_HELD));
    EXPECT_TRUE(Eventually([&] {
        Tick();
        std::this_thread::sleep_for(std::chrono::microseconds(1100));
        return task->calls.load() >= 5;
    }));

    EXPECT_EQ(SchedRemoveTask2(t->hSchedTask, -1), ERR_PARAMETER);
    EXPECT_EQ(SchedGetNumOfTasks(app, nullptr), 1) << "untouched";
    EXPECT_EQ(IecTaskDelete2(t, -1), ERR_PARAMETER);
    EXPECT_EQ(IecTaskDelete(t), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(SchedGetNumOfTasks(nullptr, nullptr), 0);
}

TEST_F(TaskObjects, IecTaskThreadsRunUnderFifoInTheOrderOfTheirPriorities) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "P0", .priority = 0}), Task({.name = "P1", .priority = 1}),
                Task({.name = "P2", .priority = 2}), Task({.name = "P31", .priority = 31}),
                Task({.name = "P40", .priority = 40})});
    auto schedule = [](const char* name) {
        IecTask* t = IecTaskGetHandle("App1", name, nullptr);
        const RTS_HANDLE thread = SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr);
        const pid_t tid = static_cast<pid_t>(SysTaskGetOSHandle(thread));
        sched_param param{};
        const int policy = sched_getscheduler(tid);
        sched_getparam(tid, &param);
        return std::pair{policy, param.sched_priority};
    };
    const auto [policy0, fifo0] = schedule("P0");
    if (policy0 != SCHED_FIFO) GTEST_SKIP() << "real-time scheduling not permitted here";
    const auto p1 = schedule("P1");
    const auto p2 = schedule("P2");
    const auto p31 = schedule("P31");
    EXPECT_GT(fifo0, p1.second);
    EXPECT_GT(p1.second, p2.second);
    EXPECT_GT(p2.second, p31.second);
    EXPECT_EQ(p31.first, SCHED_FIFO);
    EXPECT_EQ(schedule("P40").first, SCHED_OTHER) << "IEC priorities from 32 on share the normal class";
}

TEST_F(TaskObjects, FreewheelingTasksPauseAtLeastThreeMillisecondsBetweenCycles) {
    Start();
    ApplicationRecord* app = App("App1");
    std::vector<RTS_UI64> starts;
    TestTask* task = Task({.name = "Free", .kind = IEC_TASK_KIND_FREEWHEELING, .code = [&](IecTaskCodeParams* p) {
                               if (starts.size() < 12) starts.push_back(static_cast<IecTask*>(p->pTask)->tCycleStart);
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return task->calls.load() >= 12; }));
    IecTaskDelete(Handle(task));
    std::vector<RTS_UI64> gaps;
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), 3000u) << "LastCycleTime 0 and no load limit: 1000 / 1000 + 2 ms";
    // Only the shortest gap bounds the pause from above, and loosely: a loaded machine stretches any gap, while a
    // pause in the wrong unit would be a thousand times longer.
    EXPECT_LT(gaps.front(), 1000000u);
    EXPECT_EQ(task->desc.Jitter, 0) << "only cyclic tasks measure jitter";
}

// The same pause on a clock that only the sleeps move: each sleep of the task's thread moves it by
// exactly what was asked, so the gaps between cycle starts are the pauses themselves, however
// loaded the machine. Another thread's sleep can only lengthen a gap, never shorten one.
TEST_F(TaskObjects, AFreewheelingTaskPausesExactlyItsComputedTimeOnTheRuntimeClock) {
    Start();
    ApplicationRecord* app = App("App1");
    pal::fakeclock::Enable(1000000000ull, true);
    struct RealClockAgain {
        ~RealClockAgain() { pal::fakeclock::Disable(); }
    } realClockAgain;
    std::vector<RTS_UI64> starts;
    TestTask* task = Task({.name = "Free", .kind = IEC_TASK_KIND_FREEWHEELING, .code = [&](IecTaskCodeParams* p) {
                               if (starts.size() < 12) starts.push_back(static_cast<IecTask*>(p->pTask)->tCycleStart);
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return task->calls.load() >= 12; }, 60000));
    pal::fakeclock::Disable();
    IecTaskDelete(Handle(task));
    std::vector<RTS_UI64> gaps;
    for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_EQ(gaps.front(), 3000u) << "LastCycleTime 0 and no load limit: 1000 / 1000 + 2 ms";
}

}  // namespace
