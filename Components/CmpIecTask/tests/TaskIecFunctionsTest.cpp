// The IEC task layer's IEC functions: task information and configuration, creation and the
// deletion handed to a worker, the watchdog switches of a cycle, lookups, and handles that are
// no tasks.
#include "CmpAsyncMgrItf.h"
#include "CmpIecTaskItf.h"
#include "PalOwners.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "TaskTestSupport.h"

#include <algorithm>
#include <cstring>

// Drives the task layer through the parameter structs that application code uses: a case fills a
// struct, passes its address, and reads the outcome from the struct or through a result pointer
// placed in it. Start brings the runtime up first, then One sets up an application with a single
// task and keeps the application in app_ for later counts and lookups. Results are mostly preset
// to a value other than the expected one, so a call that writes nothing fails the case. The cases
// go from reading and creating tasks to refusals that depend on the handle, the calling
// application or the calling thread.
extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord);

using namespace tasktest;

namespace {

class TaskIecFunctions : public TaskTest {
protected:
    // Needs a started runtime. Each call replaces app_, so a case that stops and starts again has
    // to call it again before using app_.
    IecTask* One(TaskSpec spec) {
        app_ = App("App1");
        TestTask* task = Task(spec);
        Setup(app_, {task});
        return Handle(task);
    }
    ApplicationRecord* app_ = nullptr;
};

TEST_F(TaskIecFunctions, InfoInWholeMillisecondsAndConfigurationWithACutName) {
    Start();
    const std::string longName(100, 'n');
    // The 20500 us interval is no whole number of milliseconds, which shows that the configuration
    // rounds down: 20500 / 1000 gives 20.
    IecTask* t = One({.name = longName, .priority = 7, .intervalUs = 20500});
    IecTaskDesc* d = t->pDesc;
    // The statistics are written straight into the task's description, so the expected values hold
    // only while no cycle runs before the query.
    d->CycleCount = 12;
    d->LastCycleTime = 1001;
    d->MinCycleTime = 0;
    d->MaxCycleTime = 2000;
    d->AverageCycleTime = 999;
    IecTaskInfo info{};
    std::string upper(longName.size(), 'N');
    iectaskgetinfo_struct get{upper.data(), &info, ERR_FAILED};
    iectaskgetinfo(&get);
    ASSERT_EQ(get.Result, ERR_OK) << "names compare without letter case";
    EXPECT_EQ(info.CycleCount, 12u);
    // Times are rounded up to whole milliseconds, unlike the interval below: 1001 us gives 2, 999
    // us gives 1, 2000 us stays 2 and 0 stays 0.
    EXPECT_EQ(info.LastCycleTime, 2u) << "1001 us";
    EXPECT_EQ(info.MinCycleTime, 0u);
    EXPECT_EQ(info.MaxCycleTime, 2u);
    EXPECT_EQ(info.AverageCycleTime, 1u);
    EXPECT_EQ(info.NotActivated, 1);
    EXPECT_EQ(info.AppRunning, 2);
    // Result still holds ERR_OK from the call before, so the failure has to be written by this
    // one.
    get.pszTaskName = const_cast<char*>("Unknown");
    iectaskgetinfo(&get);
    EXPECT_EQ(get.Result, ERR_FAILED);

    IecTaskConfig config;
    // The fill pattern makes a field that is never written visible; without it the reserved fields
    // could be zero by chance.
    memset(&config, 0xAB, sizeof(config));
    iectaskgetconfig_struct cfg{t->Id, &config, ERR_FAILED};
    iectaskgetconfig(&cfg);
    ASSERT_EQ(cfg.Result, ERR_OK);
    // Only the low byte of the id is kept. Ids are the application's id shifted left by 16 plus an
    // index, so the byte carries none of the application's part.
    EXPECT_EQ(config.Id, static_cast<RTS_UI8>(t->Id));
    EXPECT_EQ(config.Priority, 7);
    EXPECT_EQ(config.Interval, 20u);
    // NameLength tells the full length of 100 while Name holds only the first 79 characters and
    // the terminator, so NameLength must not be used to index into Name.
    EXPECT_EQ(config.NameLength, 100u);
    EXPECT_EQ(std::string(config.Name), longName.substr(0, 79));
    EXPECT_EQ(config.reserved1, 0);
    EXPECT_EQ(config.reserved3, 0u);
    cfg.Id = t->Id + 99;
    iectaskgetconfig(&cfg);
    EXPECT_EQ(cfg.Result, ERR_FAILED);
}

TEST_F(TaskIecFunctions, CreationRefusesACyclicTaskWithoutInterval) {
    Start("");
    app_ = App("App1");
    TestTask* bad = Task({.name = "NoInterval", .intervalUs = 0});
    RTS_RESULT result = ERR_OK;
    iectaskcreate_struct create{app_, &bad->desc, &result, nullptr};
    iectaskcreate(&create);
    EXPECT_EQ(result, ERR_PARAMETER);
    // hTask started as null, and a refusal reports the invalid handle instead, so callers have to
    // compare with that and not with null.
    EXPECT_EQ(create.hTask, Invalid());
    EXPECT_EQ(IecTaskGetNumOfTasks(app_, nullptr), 0);

    // An application record that the runtime does not know (a copy of a live one) is refused.
    alignas(ApplicationRecord) unsigned char lookalike[sizeof(ApplicationRecord)];
    // The copy matches the live record byte for byte, so nothing but its address can tell the two
    // apart.
    memcpy(lookalike, app_, sizeof(ApplicationRecord));
    TestTask* foreign = Task({.name = "Foreign", .intervalUs = 2000});
    iectaskcreate_struct made{reinterpret_cast<ApplicationRecord*>(lookalike), &foreign->desc, &result, nullptr};
    iectaskcreate(&made);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(made.hTask, Invalid());
    EXPECT_EQ(IecTaskGetNumOfTasks(nullptr, nullptr), 0);

    TestTask* good = Task({.name = "Good", .intervalUs = 2000});
    iectaskcreate2_struct create2{app_, &good->desc, nullptr, &result, nullptr};
    iectaskcreate2(&create2);
    // The refused creation before left ERR_PARAMETER in result, so this ERR_OK comes from
    // iectaskcreate2.
    ASSERT_EQ(result, ERR_OK);
    // The new record already refers to itself through hSelf; callers of plain IecTaskCreate in the
    // TaskObjects cases set that field themselves.
    EXPECT_EQ(create2.hTask->hSelf, create2.hTask);
    EXPECT_TRUE(Eventually([&] { return good->calls.load() > 2; })) << "scheduled and started at once";
}

TEST_F(TaskIecFunctions, LookupsAndHandlesThatAreNoTasks) {
    Start();
    IecTask* t = One({.name = "Main"});
    RTS_RESULT result = ERR_FAILED;
    iectaskgetfirst_struct first{const_cast<char*>("App1"), &result, nullptr};
    iectaskgetfirst(&first);
    EXPECT_EQ(first.hFirst, t);
    iectaskgetnext_struct next{const_cast<char*>("App1"), t, &result, nullptr};
    iectaskgetnext(&next);
    // The application has one task, so the step after it gives the invalid handle, which is how a
    // walk over the list ends.
    EXPECT_EQ(next.hNext, Invalid());
    iectaskgetinfo2_struct info2{t, &result, nullptr};
    iectaskgetinfo2(&info2);
    // The caller gets the pointer to the task's own description, not a copy, so changes made
    // through it reach the task.
    EXPECT_EQ(info2.pTaskDesc, t->pDesc);
    EXPECT_EQ(result, ERR_OK);
    iectaskgetdesc_struct desc{t, nullptr};
    iectaskgetdesc(&desc);
    EXPECT_EQ(desc.hTaskRecord, t);
    iectaskgetcurrent_struct current{&result, nullptr};
    iectaskgetcurrent(&current);
    // The test's thread belongs to no task, so there is no current one to report.
    EXPECT_EQ(current.hTask, Invalid());
    iectaskgetprofiling_struct profiling{0xFF};
    iectaskgetprofiling(&profiling);
    EXPECT_EQ(profiling.Profiling, 0) << "not called from a task";

    // A record that is no task of the list changes nothing and is refused.
    alignas(IecTask) RTS_UI8 forged[sizeof(IecTask)] = {};
    auto* fake = reinterpret_cast<IecTask*>(forged);
    info2 = {fake, &result, nullptr};
    iectaskgetinfo2(&info2);
    EXPECT_EQ(info2.pTaskDesc, nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    for (void (*fn)(iectaskswitch_struct*) : {iectaskenablewatchdog, iectaskdisablewatchdog, iectaskenablewatchdog2,
                                              iectaskdisablewatchdog2, iectaskenablescheduling,
                                              iectaskdisablescheduling}) {
        iectaskswitch_struct s{fake, ERR_OK};
        fn(&s);
        EXPECT_EQ(s.Result, ERR_PARAMETER);
        // Result is set back to ERR_OK so that the refusal of the invalid handle is not mistaken
        // for that of the forged record.
        s = {Invalid(), ERR_OK};
        fn(&s);
        EXPECT_EQ(s.Result, ERR_PARAMETER);
    }
    // The record began as all zeros; a switch that set a flag before checking the handle would
    // leave a byte that is not zero.
    EXPECT_TRUE(std::all_of(std::begin(forged), std::end(forged), [](RTS_UI8 b) { return b == 0; }));
    iectaskresetstatistics_struct reset{fake, ERR_OK};
    iectaskresetstatistics(&reset);
    EXPECT_EQ(reset.Result, ERR_PARAMETER);
}

TEST_F(TaskIecFunctions, SwitchingTheWatchdogOffAndOnInACycleKeepsItFromBeingJudged) {
    Start();
    // Each cycle takes 30 ms on the clock against a watchdog of 10 ms.
    pal::fakeclock::Enable(1000000000ull, true);
    // The destructor also runs when an ASSERT leaves the case early, so the fake clock does not
    // stay on for the cases that follow.
    struct RealClockAgain {
        ~RealClockAgain() { pal::fakeclock::Disable(); }
    } realClockAgain;
    struct Switches {
        bool toggle = false;
    };
    // The task's code holds its own reference, so the flag lives as long as that code does, even
    // after the test body has returned.
    auto switches = std::make_shared<Switches>();
    IecTask* t = One({.name = "Main",
                      .code =
                          [switches](IecTaskCodeParams* p) {
                              if (switches->toggle) {
                                  iectaskswitch_struct s{static_cast<IecTask*>(p->pTask), ERR_FAILED};
                                  // The watchdog is on again before any time passes, so the cycle
                                  // ends with it enabled and is still not judged.
                                  iectaskdisablewatchdog(&s);
                                  iectaskenablewatchdog(&s);
                              }
                              // The clock moves after the switches, so the whole overrun falls in
                              // the time when the watchdog is enabled again.
                              pal::fakeclock::AdvanceNs(30000000);
                          },
                      .watchdog = 1,
                      .watchdogUs = 10000});
    AppSetState(app_, AS_RUN);
    // The toggled cycle comes first because the exception flag raised by the other one could still
    // be set and hide its outcome.
    switches->toggle = true;
    ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION));
    switches->toggle = false;
    ASSERT_EQ(IecTaskCycle(t), ERR_OK);
    EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION)) << "without the switches the same cycle is too long";
}

TEST_F(TaskIecFunctions, ADeletionIsHandedToItsWorker) {
    Start("", {{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}});
    IecTask* t = One({.name = "Main"});
    // A timeout of -2 is accepted here, whereas IecTaskDelete2 and IecTaskReload refuse -1 with
    // ERR_PARAMETER.
    iectaskdelete2_struct del{t, -2, ERR_OK};
    iectaskdelete2(&del);
    // ERR_PENDING means accepted, not finished: the task leaves the list some time later, hence
    // the wait, and t must not be used any more.
    EXPECT_EQ(del.Result, ERR_PENDING);
    EXPECT_TRUE(Eventually([&] { return IecTaskGetNumOfTasks(app_, nullptr) == 0; }));
    del = {Invalid(), -2, ERR_OK};
    iectaskdelete2(&del);
    // A bad handle is refused within the call itself; it never becomes a pending job.
    EXPECT_EQ(del.Result, ERR_PARAMETER);
    Stop();

    Start();  // without the asynchronous jobs nothing can take the deletion
    t = One({.name = "Main"});
    del = {t, -2, ERR_OK};
    iectaskdelete2(&del);
    EXPECT_EQ(del.Result, ERR_FAILED);
    // A deletion that could not be handed over leaves the task on the list.
    EXPECT_EQ(IecTaskGetNumOfTasks(app_, nullptr), 1);
}

// The code of one application reaches its own tasks only: another application's task is neither
// deleted, reloaded, switched nor reset through its handle, and no task is made in another
// application; the runtime's own threads keep every task in reach.
TEST_F(TaskIecFunctions, AnotherApplicationsTasksAreOutOfReach) {
    // The worker is present on purpose: without it a deletion fails with ERR_FAILED anyway, and
    // the refusal would say nothing about who is calling.
    Start("", {{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}});
    IecTask* t = One({.name = "Theirs", .intervalUs = 2000});
    ApplicationRecord* other = App("Other");
    Setup(other, {Task({.name = "Mine", .intervalUs = 2000})});
    {
        // Until the end of this block the thread counts as code of the other application; the
        // checks after it run without that owner again.
        pal::OwnerScope caller(other);
        iectaskdelete2_struct del{t, -2, ERR_OK};
        iectaskdelete2(&del);
        EXPECT_EQ(del.Result, ERR_PARAMETER);
        RTS_RESULT result = ERR_OK;
        iectaskreload_struct reload{t, -2, &result, nullptr};
        iectaskreload(&reload);
        EXPECT_EQ(reload.hNewTask, Invalid());
        for (void (*fn)(iectaskswitch_struct*) : {iectaskdisablescheduling, iectaskdisablewatchdog,
                                                   iectaskdisablewatchdog2, iectaskenablescheduling}) {
            iectaskswitch_struct sw{t, ERR_OK};
            fn(&sw);
            EXPECT_EQ(sw.Result, ERR_PARAMETER);
        }
        iectaskresetstatistics_struct reset{t, ERR_OK};
        iectaskresetstatistics(&reset);
        EXPECT_EQ(reset.Result, ERR_PARAMETER);
        TestTask* planted = Task({.name = "Planted", .intervalUs = 2000});
        iectaskcreate_struct create{app_, &planted->desc, &result, nullptr};
        iectaskcreate(&create);
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(create.hTask, Invalid());
    }
    // The same record at the same index and a count of 1 show that the task was neither replaced
    // by a reload nor joined by the planted one.
    EXPECT_EQ(IecTaskGetByIndex(app_, 0, nullptr), t);
    EXPECT_EQ(IecTaskGetNumOfTasks(app_, nullptr), 1);
    // Catches a switch that acted on the task and only then reported the refusal.
    EXPECT_FALSE(IecTaskHasFlag(t, IECTASK_FLAG_SCHEDULING_DISABLED));
    const RTS_UI32 before = t->pDesc->CycleCount;
    EXPECT_TRUE(Eventually([&] { return t->pDesc->CycleCount > before + 2; })) << "it runs on";
    // The counterpart: the same kind of call on the same handle succeeds once the owner is the
    // task's own application, so the refusals above depend on the caller.
    pal::OwnerScope own(app_);
    iectaskswitch_struct sw{t, ERR_OK};
    iectaskdisablewatchdog2(&sw);
    EXPECT_EQ(sw.Result, ERR_OK);
}

}  // namespace

namespace {

// A task that asks to reload itself from its code: the reload would end the thread it runs on
// half-way, leaving neither the old task nor a new one. It is refused, and the task runs on.
TEST_F(TaskIecFunctions, ATaskCannotReloadItselfFromItsCode) {
    Start("");
    // Written on the task's thread and read on the test's, hence the atomics.
    struct Shared {
        std::atomic<bool> ask{false};
        std::atomic<bool> done{false};
        std::atomic<RTS_RESULT> result{ERR_PENDING};
        std::atomic<IecTask*> newTask{nullptr};
        std::atomic<int> cycles{0};
    };
    auto shared = std::make_shared<Shared>();
    IecTask* t = One({.name = "Main", .intervalUs = 2000, .code = [shared](IecTaskCodeParams* p) {
                          ++shared->cycles;
                          // The exchange takes the request exactly once; the cycles after it only
                          // count, also those of the task made by the reload at the end.
                          if (!shared->ask.exchange(false)) return;
                          RTS_RESULT result = ERR_PENDING;
                          iectaskreload_struct r{static_cast<IecTask*>(p->pTask), -2, &result, nullptr};
                          iectaskreload(&r);
                          shared->result = result;
                          shared->newTask = r.hNewTask;
                          // Set last, so whoever sees done also sees the result and the handle
                          // stored before it.
                          shared->done = true;
                      }});
    ASSERT_NE(t, Invalid());
    shared->ask = true;
    // If the reload ended the calling thread, done would never be set and this wait would run out.
    ASSERT_TRUE(Eventually([&] { return shared->done.load(); })) << "the task's thread ended in its own reload";
    EXPECT_EQ(shared->result.load(), ERR_OPERATION_DENIED);
    EXPECT_EQ(shared->newTask.load(), Invalid());
    EXPECT_EQ(IecTaskGetNumOfTasks(app_, nullptr), 1);
    const int cycles = shared->cycles.load();
    EXPECT_TRUE(Eventually([&] { return shared->cycles.load() > cycles + 2; }));
    // Another thread may reload it.
    RTS_RESULT result = ERR_FAILED;
    iectaskreload_struct r{t, -2, &result, nullptr};
    iectaskreload(&r);
    EXPECT_EQ(result, ERR_OK);
    // The reload gives a new record, so from here on the task is reached through hNewTask and no
    // longer through t.
    EXPECT_NE(r.hNewTask, Invalid());
}

}  // namespace
