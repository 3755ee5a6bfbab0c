// The life of a task: creation suspended, the body pattern and its events, stopping polite,
// stubborn, forgetful and unstoppable bodies, auto-release, names, lookups and handles.
#include "ForcedEnd.h"
#include "SysTaskTestSupport.h"

#include "SysSemItf.h"

#include "PalThread.h"
#include "PalTime.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <sys/mman.h>

using namespace tasktest;
using namespace std::chrono_literals;

namespace {

// True once the thread sleeps in the kernel (state S or D in /proc): a waiting thread has then
// taken its deadline from the clock.
bool Blocked(uint32_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in this file stands in parentheses and may itself contain ')' or spaces, so
    // the last ')' is searched for and the state letter sits two places after it: in "12 (a) b) S
    // 1" the second ')' leads to the S. If the thread is gone, the line stays empty, no ')' is
    // found and the answer is false.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'S' || line[close + 2] == 'D');
}

TEST(SysTaskLife, RunsOnlyAfterResumeAndFollowsThePattern) {
    EventLog created(EVT_SysTaskCreate), left(EVT_SysTaskLeave), deleted(EVT_SysTaskDelete);
    Probe probe;
    SysTaskHandle h = StartTask("Polite", PoliteBody, &probe, 128, 0, false);
    EXPECT_NE(FlagsOf(h) & SYSTASK_FLAG_SUSPENDED, 0u);
    EXPECT_EQ(created.count(h), 1u) << "announced while still suspended";
    // A body that ran too early would need a moment to show itself; the pause gives it one before
    // the counter is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.started.load(), 0);

    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
    EXPECT_EQ(probe.current.load(), h) << "SysTaskGetCurrent inside the body";
    EXPECT_EQ(probe.threadId.load(), SysTaskGetOSHandle(h));
    // Masking with both flags and comparing with one of them checks two things at once: the
    // running flag is set and the suspended flag is cleared.
    EXPECT_EQ(FlagsOf(h) & (SYSTASK_FLAG_SUSPENDED | SYSTASK_FLAG_BODY_RUNNING), SYSTASK_FLAG_BODY_RUNNING);

    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
    EXPECT_EQ(probe.finished.load(), 1);
    EXPECT_FALSE(IsUsable(h));
    // This has to stop the test on failure, because the next line reads the first post.
    ASSERT_EQ(left.count(h), 1u);
    EXPECT_EQ(left.posts()[0].threadId, probe.threadId.load()) << "posted on the task's own thread";
    EXPECT_EQ(deleted.count(h), 1u);
}

TEST(SysTaskLife, BodiesThatDoNotEndAreTerminatedAfterTheTimeOut) {
    // One body after the other, each with its own event log and probe, so the count of one delete
    // event belongs to this round's task alone.
    for (PFSYSTASKENTRY body : {StubbornBody, ForgetfulBody}) {
        EventLog deleted(EVT_SysTaskDelete);
        Probe probe;
        SysTaskHandle h = StartTask("NoEnd", body, &probe);
        ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
        // ERR_TIMEOUT tells that the end was forced, not that the task is still there: the record
        // is already released when the call returns, which is why the second exit below gets
        // ERR_PARAMETER.
        EXPECT_EQ(SysTaskExit(h, 20), ERR_TIMEOUT);
        EXPECT_FALSE(IsUsable(h));
        EXPECT_EQ(deleted.count(h), 1u);
        EXPECT_EQ(SysTaskExit(h, 20), ERR_PARAMETER) << "released";
    }
}

TEST(SysTaskLife, TwiceTheIntervalIsTheDefaultTimeOut) {
    // Interval in microseconds against the expected wait in milliseconds. 5000 us is 5 ms, and
    // twice that is 10 ms. An interval of 0 and one of 999 us, which is less than a whole
    // millisecond, both expect 200 ms.
    struct Case {
        RTS_UI32 intervalUs;
        uint64_t waitMs;
    };
    for (Case c : {Case{0, 200}, Case{5000, 10}, Case{999, 200}}) {
        Probe probe;
        SysTaskHandle h = StartTask("Twice", StubbornBody, &probe, 128, c.intervalUs);
        ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
        // Switched on after the body has started and before the exit call begins, so that the
        // deadline of that call is taken from the fake clock.
        pal::fakeclock::Enable(pal::ClockNs(), false);
        // Carries the id of the exiting thread to the test thread, which needs it to look up that
        // thread's state; 0 means the thread has not run yet.
        std::atomic<uint32_t> owner{0};
        auto exit = std::async(std::launch::async, [h, &owner] {
            owner = pal::CurrentThreadId();
            return SysTaskExit(h, SYSTASK_TIMEOUT_TWICE_INTERVAL);
        });
        // The id is set before the exit call is made, so it does not prove that the call is
        // waiting. If the clock were advanced before the deadline was taken, the deadline would
        // move along with it and the expected moment would be missed.
        ASSERT_TRUE(Eventually([&] { return owner.load() != 0 && Blocked(owner.load()); }));
        // Stops one millisecond short of the deadline: with an interval of 5000 us the clock moves
        // by 9 ms here and by the last one below. The 50 ms that follow are real time, in which a
        // call that returned too early would be noticed.
        pal::fakeclock::AdvanceMs(c.waitMs - 1);
        EXPECT_EQ(exit.wait_for(50ms), std::future_status::timeout) << c.intervalUs;
        pal::fakeclock::AdvanceMs(1);
        ASSERT_EQ(exit.wait_for(10s), std::future_status::ready) << c.intervalUs;
        EXPECT_EQ(exit.get(), ERR_TIMEOUT) << c.intervalUs;
        // Back to real time before the next round starts its own task and polls for it.
        pal::fakeclock::Disable();
    }
}

TEST(SysTaskLife, AnExitRequestWakesTheTaskFromItsSleep) {
    // Asked to end through SysTaskExit alone, and through SysTaskSetExit first.
    for (bool setFirst : {false, true}) {
        Probe probe;
        SysTaskHandle h = StartTask("Sleepy", SleepyBody, &probe);
        // The started counter alone would not do, as the body may not have reached its sleep yet;
        // the request is meant to meet a thread that is already asleep in the kernel.
        ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1 && Blocked(SysTaskGetOSHandle(h)); }));
        if (setFirst) {
            EXPECT_EQ(SysTaskSetExit(h), ERR_OK);
        }
        // Without the wake-up the body would sleep through the whole time-out and be terminated.
        EXPECT_EQ(SysTaskExit(h, 30000), ERR_OK) << setFirst;
        // Shows that the body ran to its own end after waking and was not cut off.
        EXPECT_EQ(probe.finished.load(), 1) << setFirst;
    }
}

TEST(SysTaskLife, AThreadThatCannotBeStoppedKeepsItsRecord) {
    Probe probe;
    SysTaskHandle h = StartTask("Unstoppable", UnstoppableBody, &probe);
    ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
    // Unlike the forced end, which gives ERR_TIMEOUT and releases the record, ERR_FAILED means
    // that the thread is still alive. The handle stays valid, so the owner can call exit again
    // later.
    EXPECT_EQ(SysTaskExit(h, 10), ERR_FAILED);
    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(h, &info), ERR_OK) << "the thread may still use its record";
    // The request stays set in the record after the failed exit.
    EXPECT_EQ(info->entryParam.exitRequest, 1u);

    probe.release = true;
    // Waits until the task is marked as ended, so that the second exit meets a finished thread and
    // reports ERR_OK instead of another failure.
    ASSERT_TRUE(Eventually([&] { return (FlagsOf(h) & SYSTASK_FLAG_ENDED) != 0; }));
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
    EXPECT_FALSE(IsUsable(h));
}

// Application code that takes one of its own semaphores through the IEC functions and then
// loops. Each row names how it takes the semaphore and whether it leaves it again before the
// loop; a row may also loop inside a lock of the runtime's own (entered through the C function,
// as the runtime's components do), or run all of the application's code inside one, as the
// runtime's callbacks into application code do.
struct AppLockLoop {
    Probe probe;  // first: the shared helpers read the parameter as a Probe
    // Both handles are filled in by the test before the task starts; the body only uses them.
    RTS_HANDLE appSem = RTS_INVALID_HANDLE;
    RTS_HANDLE runtimeSem = RTS_INVALID_HANDLE;
    enum class Take { Enter, Try, EnterAndLeave, RefusedLeave, EnterAndDelete } take = Take::Enter;
    bool loopInRuntimeLock = false;
    bool runtimeLockFirst = false;  // taken before the application's code runs (as around a callback)
    // Starts as a failure so that a deletion that never ran cannot pass for a successful one. It
    // is atomic because the task writes it and the test thread reads it.
    std::atomic<RTS_RESULT> deleted{ERR_FAILED};
};

// Takes the locks in the order the row asks for and then counts in a loop until released. The
// started counter is set only after the last lock is taken, so a test that has seen it knows that
// the body is at its loop with all its locks in place.
RTS_UI32 AppLockLoopBody(SysTaskEntryParam* p) {
    auto* loop = static_cast<AppLockLoop*>(p->pParam);
    SysTaskEnter(p->hTask);
    // Each IEC function takes a structure with the semaphore first and its result after it. The
    // results begin as ERR_FAILED, so a call that did nothing would not look like a success.
    syssementer_struct enter{loop->appSem, ERR_FAILED};
    syssemtry_struct tryIt{loop->appSem, ERR_FAILED};
    syssemleave_struct leave{loop->appSem, ERR_FAILED};
    syssemdelete_struct remove{loop->appSem, ERR_FAILED};
    if (loop->runtimeLockFirst) SysSemEnter(loop->runtimeSem);
    switch (loop->take) {
        case AppLockLoop::Take::Enter:
            syssementer(&enter);
            break;
        case AppLockLoop::Take::Try:
            syssemtry(&tryIt);
            break;
        // The same thread enters twice and leaves twice, so its hold on the semaphore goes 1, 2,
        // 1, 0 and nothing of the application's is held in the loop.
        case AppLockLoop::Take::EnterAndLeave:
            syssementer(&enter);
            syssementer(&enter);
            syssemleave(&leave);
            syssemleave(&leave);
            break;
        case AppLockLoop::Take::RefusedLeave:
            syssemleave(&leave);  // not held: refused
            break;
        // The semaphore is deleted while this thread holds it twice. The row that uses this also
        // holds the runtime's lock, and that hold must still count afterwards: if the deletion
        // took it off as well, the end would no longer be put off.
        case AppLockLoop::Take::EnterAndDelete:
            syssementer(&enter);
            syssementer(&enter);
            syssemdelete(&remove);
            loop->deleted = remove.SysSemDelete;
            break;
    }
    if (loop->loopInRuntimeLock) SysSemEnter(loop->runtimeSem);
    loop->probe.started = 1;
    while (!loop->probe.release) ++loop->probe.loops;
    // One leave is enough because no row sets both flags; a row that did would take the lock twice
    // and need a second leave. Where an end is already pending, it takes the thread on the way out
    // of this call, so the lines below are not reached.
    if (loop->loopInRuntimeLock || loop->runtimeLockFirst) SysSemLeave(loop->runtimeSem);
    SysTaskLeave(p->hTask);
    loop->probe.finished = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

// A watchdog holds a task that loops without end; the application's reset or deletion then ends
// it. A semaphore that the application's code holds across its own code does not put the end
// off: run on, the task would loop again inside it, and an end that waited for the semaphore to
// be left would never come. A lock of the runtime's own still does, and the IEC functions leave
// the thread's count of those as they found it, also when they refuse.
TEST(SysTaskLife, ASemaphoreTheApplicationHoldsDoesNotPutOffTheEndOfItsHeldTask) {
    using Take = AppLockLoop::Take;
    // A row with endedWhereHeld expects the first exit to end the task in its loop with
    // ERR_TIMEOUT. The others expect ERR_FAILED, because the thread is inside a lock of the
    // runtime's own.
    struct Case {
        const char* name;
        Take take;
        bool loopInRuntimeLock;
        bool endedWhereHeld;
        bool runtimeLockFirst = false;
    };
    for (const Case& c : {Case{"entered", Take::Enter, false, true}, Case{"tried", Take::Try, false, true},
                          Case{"entered and left", Take::EnterAndLeave, false, true},
                          Case{"leave refused", Take::RefusedLeave, false, true},
                          Case{"entered, then a runtime lock", Take::Enter, true, false},
                          Case{"entered and left, then a runtime lock", Take::EnterAndLeave, true, false},
                          Case{"in a runtime lock, entered twice and deleted", Take::EnterAndDelete, false, false, true}}) {
        SCOPED_TRACE(c.name);
        AppLockLoop loop;
        loop.take = c.take;
        loop.loopInRuntimeLock = c.loopInRuntimeLock;
        loop.runtimeLockFirst = c.runtimeLockFirst;
        RTS_RESULT created = ERR_FAILED;
        // The creation writes its result through the pointer given first and puts the new handle
        // into the member SysSemCreate.
        syssemcreate_struct create{&created, RTS_INVALID_HANDLE};
        {
            // The ended task keeps it taken, so it is never deleted.
            const velmora::test::ForcedEndLeaksAccepted leaksAccepted;
            syssemcreate(&create);
        }
        ASSERT_EQ(created, ERR_OK);
        loop.appSem = create.SysSemCreate;
        loop.runtimeSem = SysSemCreate(nullptr);
        ASSERT_NE(loop.runtimeSem, RTS_INVALID_HANDLE);

        SysTaskHandle h = StartTask("AppLockLoop", AppLockLoopBody, &loop);
        ASSERT_TRUE(Eventually([&] { return loop.probe.started.load() == 1; }));
        // Checked only for the row that deletes; in the others the value keeps its initial
        // ERR_FAILED.
        if (c.take == Take::EnterAndDelete) { EXPECT_EQ(loop.deleted.load(), ERR_OK); }
        // Suspending and then raising an exception from outside puts the task into the state in
        // which a watchdog holds it. The order matters for the count read below: the loop must
        // already stand still, or the later comparison would mean nothing.
        ASSERT_EQ(SysTaskSuspend(h), ERR_OK);
        ASSERT_EQ(SysTaskGenerateException(SysTaskGetOSHandle(h), 0x51, SysCpuContext{}), ERR_OK);
        const uint64_t heldAt = loop.probe.loops.load();
        const RTS_RESULT exited = SysTaskExit(h, 20);
        if (c.endedWhereHeld) {
            EXPECT_EQ(exited, ERR_TIMEOUT) << "not ended";
            // An unchanged count shows that the task was not resumed into its loop on the way to
            // its end.
            EXPECT_EQ(loop.probe.loops.load(), heldAt) << "ran on from where it was held";
        } else {
            EXPECT_EQ(exited, ERR_FAILED) << "ended inside the runtime's lock";
        }
        // The body still runs here and uses the locals of this round, so it has to be ended before
        // they go out of scope. Once it is released it leaves the runtime's lock. The second exit
        // again reports ERR_TIMEOUT, since the thread was ended and did not finish by itself.
        if (exited == ERR_FAILED) {
            // Out of the lock, the end asked for before takes it.
            loop.probe.release = true;
            EXPECT_EQ(SysTaskExit(h, 60000), ERR_TIMEOUT);
        }
        EXPECT_FALSE(IsUsable(h));
        EXPECT_EQ(loop.probe.finished.load(), 0) << "nothing after the loop ran";
        // The runtime's lock was left on the way to the end.
        EXPECT_EQ(SysSemTry(loop.runtimeSem), ERR_OK);
        SysSemLeave(loop.runtimeSem);
        SysSemDelete(loop.runtimeSem);
    }
}

// Two owners that stop one task at once (two tasks of application code, say) both act on its
// record: exactly one of them releases it; the other is told the task is gone. A record released
// twice would go back to the pool twice and be handed to two later tasks.
TEST(SysTaskLife, TwoOwnersThatStopOneTaskReleaseItOnce) {
    // The first owner calls exit in every round; the row chooses what the second one does.
    struct Case {
        const char* what;
        std::function<RTS_RESULT(SysTaskHandle)> second;
    };
    const Case cases[] = {
        {"exit", [](SysTaskHandle h) { return SysTaskExit(h, 30000); }},
        {"destroy", [](SysTaskHandle h) { return SysTaskDestroy(h); }},
    };
    for (const Case& c : cases) {
        Probe probe;
        SysTaskHandle h = StartTask("TwoOwners", StubbornBody, &probe);
        ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
        // The body ignores the request, so this call stays in its wait of up to 30 s. The pause
        // after it lets it get there before the second owner arrives, and the next pause does the
        // same for the second owner. Only then may the body end, with both calls in progress.
        auto first = std::async(std::launch::async, [h] { return SysTaskExit(h, 30000); });
        std::this_thread::sleep_for(50ms);
        auto second = std::async(std::launch::async, [h, &c] { return c.second(h); });
        std::this_thread::sleep_for(50ms);
        probe.release = true;
        const RTS_RESULT a = first.get();
        const RTS_RESULT b = second.get();
        // Each comparison counts as 0 or 1, so a sum of 1 means that exactly one call got that
        // result. Which of the two owners wins is left open: ERR_OK with ERR_PARAMETER passes in
        // either order.
        EXPECT_EQ((a == ERR_OK) + (b == ERR_OK), 1) << c.what << ": " << a << " " << b;
        EXPECT_EQ((a == ERR_PARAMETER) + (b == ERR_PARAMETER), 1) << c.what << ": " << a << " " << b;
        EXPECT_FALSE(IsUsable(h)) << c.what;

        // Both tasks are created before either of them is exited. One after the other, they could
        // rightly be given the same record, and equal handles would prove nothing.
        Probe p1, p2;
        SysTaskHandle h1 = StartTask("AfterTwoOwners1", PoliteBody, &p1);
        SysTaskHandle h2 = StartTask("AfterTwoOwners2", PoliteBody, &p2);
        EXPECT_NE(h1, h2) << c.what << ": one record for two tasks";
        EXPECT_EQ(SysTaskExit(h1, 60000), ERR_OK);
        EXPECT_EQ(SysTaskExit(h2, 60000), ERR_OK);
    }
}

TEST(SysTaskLife, AutoReleaseFreesTheRecordWhenTheBodyEnds) {
    EventLog deleted(EVT_SysTaskDelete);
    Probe probe;
    // Created suspended so that auto-release is set before the body can run; this body ends
    // quickly and might otherwise be over first.
    SysTaskHandle h = StartTask("Auto", QuickBody, &probe, 128, 0, false);
    ASSERT_EQ(SysTaskAutoReleaseOnExit(h), ERR_OK);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    // Nobody calls exit for this task, so the delete event is what tells the test that the record
    // has been released.
    ASSERT_TRUE(Eventually([&] { return deleted.count(h) == 1; }));
    EXPECT_FALSE(IsUsable(h));
    EXPECT_EQ(SysTaskAutoReleaseOnExit(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysTaskAutoReleaseOnExit(nullptr), ERR_PARAMETER);
}

TEST(SysTaskLife, DestroyLeavesAnEndedTaskAndTerminatesARunningOne) {
    Probe ended;
    SysTaskHandle h = StartTask("Ended", QuickBody, &ended);
    // Without this wait the destroy call might meet a thread that still runs and would then be the
    // other case, the one tested below.
    ASSERT_TRUE(Eventually([&] { return (FlagsOf(h) & SYSTASK_FLAG_ENDED) != 0; }));
    EXPECT_EQ(SysTaskDestroy(h), ERR_OK);
    EXPECT_TRUE(IsUsable(h)) << "an ended task stays until its owner's exit";
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);

    Probe running;
    SysTaskHandle r = StartTask("Running", StubbornBody, &running);
    ASSERT_TRUE(Eventually([&] { return running.started.load() == 1; }));
    // The result is ERR_OK as it was for the ended task; the difference shows only in the handle,
    // which is released here and was kept there.
    EXPECT_EQ(SysTaskDestroy(r), ERR_OK);
    EXPECT_FALSE(IsUsable(r));
}

// Reports its start and then destroys its own task. That call does not come back to the body, so
// the finished counter must stay at 0.
RTS_UI32 DestroyMyself(SysTaskEntryParam* p) {
    static_cast<Probe*>(p->pParam)->started = 1;
    SysTaskDestroy(p->hTask);
    static_cast<Probe*>(p->pParam)->finished = 1;  // never reached
    return 0;
}

TEST(SysTaskLife, ATaskThatDestroysItselfLeavesNothingBehind) {
    EventLog deleted(EVT_SysTaskDelete);
    Probe probe;
    SysTaskHandle h = StartTask("Self", DestroyMyself, &probe);
    ASSERT_TRUE(Eventually([&] { return deleted.count(h) == 1; }));
    EXPECT_FALSE(IsUsable(h));
    // Gives a body that wrongly came back from the destroy call time to set its counter before it
    // is checked.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(probe.finished.load(), 0);
}

TEST(SysTaskLife, ResumeAndSuspendCountOnce) {
    Probe probe;
    SysTaskHandle h = StartTask("Counts", PoliteBody, &probe);
    // Waits for the loop counter and not just for the start, so that the body is known to be
    // counting before it is frozen.
    ASSERT_TRUE(Eventually([&] { return probe.loops.load() > 0; }));
    EXPECT_EQ(SysTaskResume(h), ERR_OK) << "a running task is left alone";
    EXPECT_EQ(SysTaskSuspend(h), ERR_OK);
    // A second suspend succeeds but does not add up: the single resume below has to be enough to
    // set the body going again.
    EXPECT_EQ(SysTaskSuspend(h), ERR_OK);
    // Read after the suspend, so any later change would mean that the thread still runs.
    const uint64_t frozen = probe.loops.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(probe.loops.load(), frozen);
    EXPECT_EQ(SysTaskResume(h), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return probe.loops.load() > frozen; })) << "suspended twice, resumed once: runs";
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

TEST(SysTaskLife, LongNamesAreKeptWhole) {
    // 19 characters still fit into the record's own name field; a twentieth does not. The last
    // character differs from the rest, so losing it would show: the field then holds only the 19
    // letters b, while the separate long name ends in c.
    const std::string inline19(19, 'a');
    const std::string long20 = std::string(19, 'b') + "c";
    Probe p1, p2;
    SysTaskHandle a = StartTask(inline19.c_str(), QuickBody, &p1, 128, 0, false);
    SysTaskHandle b = StartTask(long20.c_str(), QuickBody, &p2, 128, 0, false);
    SysTaskInfo* ia = nullptr;
    SysTaskInfo* ib = nullptr;
    ASSERT_EQ(SysTaskGetInfo(a, &ia), ERR_OK);
    ASSERT_EQ(SysTaskGetInfo(b, &ib), ERR_OK);
    EXPECT_EQ(std::string(ia->name), inline19);
    EXPECT_EQ(ia->pLongName, nullptr);
    EXPECT_EQ(std::string(ib->name), std::string(19, 'b'));
    ASSERT_NE(ib->pLongName, nullptr);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(std::string(SysTaskGetName(b, &result)), long20);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysTaskGetName(RTS_INVALID_HANDLE, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(a, 0), ERR_TIMEOUT) << "never resumed: terminated";
    EXPECT_EQ(SysTaskExit(b, 0), ERR_TIMEOUT);
}

TEST(SysTaskLife, LookupsByThreadAndListWalks) {
    // Starts as a null pointer so that the test can see the failing call write RTS_INVALID_HANDLE
    // into it.
    SysTaskHandle h = nullptr;
    EXPECT_EQ(SysTaskGetCurrent(&h), ERR_FAILED) << "the test thread is no task";
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysTaskGetCurrent(nullptr), ERR_PARAMETER);

    Probe p1, p2;
    SysTaskHandle a = StartTask("WalkA", PoliteBody, &p1);
    SysTaskHandle b = StartTask("WalkB", PoliteBody, &p2);
    const RTS_UI32 osA = SysTaskGetOSHandle(a);
    EXPECT_EQ(SysTaskGetByOSHandle(osA), a);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysTaskGetHandleByOSHandle(SysTaskGetOSHandle(b), &result), b);
    // An id that belongs to no task gives the invalid handle together with ERR_FAILED, not
    // ERR_PARAMETER.
    EXPECT_EQ(SysTaskGetHandleByOSHandle(0x7FFFFFF0u, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    // This function has no result parameter, so a refused handle shows in the returned value
    // itself.
    EXPECT_EQ(SysTaskGetOSHandle(RTS_INVALID_HANDLE), 0xFFFFFFFFu);

    // Creation order; b directly follows a.
    std::vector<SysTaskHandle> walk;
    // The result is checked before the handle is used, so the invalid handle that comes with
    // ERR_NO_OBJECT at the end of the list is not added to the walk.
    for (SysTaskHandle t = SysTaskGetFirst(&result); result == ERR_OK; t = SysTaskGetNext(t, &result)) walk.push_back(t);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The list may hold records of other tasks too, so the test looks for the position of a and
    // checks its neighbour instead of comparing the whole walk.
    auto at = std::find(walk.begin(), walk.end(), a);
    ASSERT_NE(at, walk.end());
    ASSERT_NE(at + 1, walk.end());
    EXPECT_EQ(*(at + 1), b);
    EXPECT_EQ(SysTaskGetNext(RTS_INVALID_HANDLE, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    EXPECT_EQ(SysTaskExit(a, 60000), ERR_OK);
    EXPECT_EQ(SysTaskGetNext(a, &result), RTS_INVALID_HANDLE) << "a released handle has no next";
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(b, 60000), ERR_OK);
}

TEST(SysTaskLife, ContextOfOtherTasksOfItselfAndAfterAnException) {
    Probe probe;
    SysTaskHandle h = StartTask("Context", PoliteBody, &probe);
    ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
    SysCpuContext context{};
    ASSERT_EQ(SysTaskGetContext(h, &context), ERR_OK);
    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(h, &info), ERR_OK);
    auto thread = static_cast<pal::ThreadHandle>(info->pOSThread->hThread);
    const auto base = reinterpret_cast<RTS_UINTPTR>(pal::ThreadStackBase(thread));
    // A stack pointer strictly between the base and the end of this thread's stack shows that the
    // context is really that of the other thread.
    EXPECT_GT(context.SP, base);
    EXPECT_LT(context.SP, base + pal::ThreadStackLength(thread));
    EXPECT_LT(context.SP, RTS_UINTPTR{1} << 32) << "task stacks lie below 4 GiB";

    // Three values that are easy to tell apart. After the exception, the context query must return
    // them and not the live registers of the thread, which goes on existing.
    const SysCpuContext stored{0x1000, 0x2000, 0x3000};
    EXPECT_EQ(SysTaskGenerateException(SysTaskGetOSHandle(h), 0x51, stored), ERR_OK);
    EXPECT_NE(FlagsOf(h) & SYSTASK_FLAG_EXCEPTION, 0u);
    ASSERT_EQ(SysTaskGetContext(h, &context), ERR_OK);
    EXPECT_EQ(context.IP, 0x1000u);
    EXPECT_EQ(context.BP, 0x2000u);
    EXPECT_EQ(context.SP, 0x3000u);
    EXPECT_EQ(SysTaskGetContext(h, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTaskGenerateException(0x7FFFFFF0u, 0x51, stored), ERR_PARAMETER);
    // The recorded exception does not stop the body from ending politely when asked.
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

// Puts the result code of the call into the loop counter, which this body does not need otherwise.
// The started counter is set afterwards, so a test that has seen the start can rely on the code
// being there.
RTS_UI32 ReadOwnContext(SysTaskEntryParam* p) {
    SysCpuContext context{};
    static_cast<Probe*>(p->pParam)->loops = SysTaskGetContext(p->hTask, &context);
    static_cast<Probe*>(p->pParam)->started = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST(SysTaskLife, ATaskCannotReadItsOwnContext) {
    Probe probe;
    SysTaskHandle h = StartTask("OwnContext", ReadOwnContext, &probe);
    ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
    EXPECT_EQ(probe.loops.load(), ERR_FAILED);
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

TEST(SysTaskLife, TheConfiguredStackSizeIsClampedAndTheArgumentIgnored) {
    struct Case {
        RTS_I32 configured;
        RTS_UI32 used;
    };
    // The first size, 0x8000, is raised to the lower limit of 0x10000, and 0x2000000 is cut to the
    // upper limit of 0x1000000; 0x40000 lies between them and is used as it is.
    for (Case c : {Case{0x8000, 0x10000}, Case{0x2000000, 0x1000000}, Case{0x40000, 0x40000}}) {
        SetSetting(SYSTASK_KEY_STACKSIZE, c.configured);
        // The changed setting has to be read again before the task is created, or the creation
        // would still work with the old size.
        RereadSettings();
        RTS_RESULT result = ERR_FAILED;
        Probe probe;
        // Called directly to pass a stack size of its own, 0x123, which must have no effect. The
        // task stays suspended, so its record can be examined before the body has a chance to end.
        SysTaskHandle h = SysTaskCreate("Stack", QuickBody, &probe, 128, 0, 0x123, nullptr, &result);
        SysTaskInfo* info = nullptr;
        ASSERT_EQ(SysTaskGetInfo(h, &info), ERR_OK);
        EXPECT_EQ(info->stackSize, c.used) << std::hex << c.configured;
        auto thread = static_cast<pal::ThreadHandle>(info->pOSThread->hThread);
        // The thread's real stack may be larger than asked for, but by less than 0x10000: for
        // 0x40000 anything from there up to 0x4FFFF passes.
        EXPECT_GE(pal::ThreadStackLength(thread), c.used);
        EXPECT_LT(pal::ThreadStackLength(thread), c.used + 0x10000u);
        ASSERT_EQ(SysTaskResume(h), ERR_OK);
        EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK) << "the body runs on that stack";
    }
    // Takes the setting away and reads the settings again, so that later tests do not inherit the
    // last size.
    RemoveSetting(SYSTASK_KEY_STACKSIZE);
    RereadSettings();
}

TEST(SysTaskLife, TheDebuggingSettingStartsTheBodyWithoutTheTaskFilter) {
    SetSetting(SYSTASK_KEY_DISABLE_EXCEPTION_HANDLER, 1);
    Probe probe;
    SysTaskHandle h = StartTask("Direct", PoliteBody, &probe);
    // Removed before the first assertion that could leave the test, so the setting cannot carry
    // over into other tests.
    RemoveSetting(SYSTASK_KEY_DISABLE_EXCEPTION_HANDLER);
    ASSERT_TRUE(Eventually([&] { return probe.started.load() == 1; }));
    EXPECT_EQ(probe.current.load(), h);
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

TEST(SysTaskLife, IntervalsAndTheirEvent) {
    EventLog changed(EVT_SysTaskSetInterval);
    Probe probe;
    SysTaskHandle h = StartTask("Interval", QuickBody, &probe, 128, 0, false);
    // Starts with a value that is not 0, so the 0 expected after the failed call must have been
    // written by it.
    RTS_UI32 interval = 7;
    EXPECT_EQ(SysTaskGetInterval(h, &interval), ERR_FAILED);
    EXPECT_EQ(interval, 0u);
    ASSERT_EQ(SysTaskSetInterval(h, 4000), ERR_OK);
    EXPECT_EQ(SysTaskGetInterval(h, &interval), ERR_OK);
    EXPECT_EQ(interval, 4000u);
    SysTaskInfo* info = nullptr;
    ASSERT_EQ(SysTaskGetInfo(h, &info), ERR_OK);
    EXPECT_EQ(info->entryParam.intervalUs, 0u) << "the body's value is the one given at creation";
    // Exactly one post: neither the creation nor the queries may announce an interval. It also
    // guards the access to the first post below.
    ASSERT_EQ(changed.posts().size(), 1u);
    EXPECT_EQ(changed.posts()[0].hTask, h);
    EXPECT_EQ(changed.posts()[0].interval, 4000u);
    EXPECT_EQ(SysTaskSetInterval(RTS_INVALID_HANDLE, 1), ERR_PARAMETER);
    EXPECT_EQ(SysTaskGetInterval(h, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTaskExit(h, 0), ERR_TIMEOUT);
}

TEST(SysTaskLife, InvalidAndReleasedHandlesAreRefused) {
    Probe probe;
    SysTaskHandle released = StartTask("Gone", QuickBody, &probe);
    ASSERT_EQ(SysTaskExit(released, 60000), ERR_OK);
    // An ordinary variable whose address is neither null nor the invalid handle, yet is no task
    // record; being readable must not be enough for a handle to be accepted.
    int stackRecord = 0;
    // Four kinds of bad handle: null, the invalid value, one that was valid until its task was
    // released, and an address from elsewhere. Each call has to refuse all of them with
    // ERR_PARAMETER.
    for (SysTaskHandle bad : {static_cast<SysTaskHandle>(nullptr), RTS_INVALID_HANDLE, released,
                              static_cast<SysTaskHandle>(&stackRecord)}) {
        SysTaskInfo* info = nullptr;
        RTS_UI32 value = 0;
        EXPECT_EQ(SysTaskGetInfo(bad, &info), ERR_PARAMETER);
        EXPECT_EQ(SysTaskResume(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSuspend(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSetExit(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskExit(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysTaskJoin(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysTaskEnd(bad, 0), ERR_PARAMETER);
        EXPECT_EQ(SysTaskDestroy(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskEnter(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskLeave(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTaskSetPriority(bad, 1), ERR_PARAMETER);
        EXPECT_EQ(SysTaskGetPriority(bad, &value), ERR_PARAMETER);
        EXPECT_EQ(SysTaskWaitInterval(bad), ERR_PARAMETER);
    }
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysTaskCreate("NoBody", nullptr, nullptr, 128, 0, 0, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST(SysTaskLife, JoinWaitsForTheThread) {
    Probe probe;
    SysTaskHandle h = StartTask("Join", StubbornBody, &probe);
    // A join that runs out of time only reports it. Unlike an exit that runs out of time, it
    // leaves the task running, so the second join can still wait for its regular end.
    EXPECT_EQ(SysTaskJoin(h, 0), ERR_TIMEOUT);
    probe.release = true;
    EXPECT_EQ(SysTaskJoin(h, 60000), ERR_OK);
    // Even with a time-out of 0 this is ERR_OK, because the thread has already ended; on a task
    // that was still alive, nothing would be left but to terminate it.
    EXPECT_EQ(SysTaskExit(h, 0), ERR_OK);
}

// The scheduler's IEC task object: word 6 points to the description, whose word 5 points to
// the event name.
struct IecTaskObject {
    void* words[7];
};
struct IecTaskDescription {
    void* words[16];
};

TEST(SysTaskLife, ADistributedClockTaskIsTheFallbackCurrentTask) {
    static const char kEvent[] = "EVENT_ECM_DC_Sync";
    // All words are zero except those on the path that is followed: word 6 of the object, then
    // word 5 of the description, then the name.
    IecTaskDescription desc{};
    desc.words[5] = const_cast<char*>(kEvent);
    IecTaskObject object{};
    object.words[6] = &desc;
    RTS_RESULT result = ERR_FAILED;
    // The object is passed as the body's parameter. It is not a Probe, so the task is never
    // resumed and the body never gets to use it.
    SysTaskHandle h = SysTaskCreate("DcTask", QuickBody, &object, 20, 1000, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    SysTaskHandle current = RTS_INVALID_HANDLE;
    EXPECT_EQ(SysTaskGetCurrent(&current), ERR_OK) << "any thread gets the fallback";
    EXPECT_EQ(current, h);
    EXPECT_EQ(SysTaskExit(h, 0), ERR_TIMEOUT) << "never resumed: terminated";
    EXPECT_EQ(SysTaskGetCurrent(&current), ERR_FAILED) << "the fallback goes with its task";

    // Parameters of other kinds are followed only where they are readable.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    IecTaskObject wild{};
    wild.words[6] = page;
    IecTaskDescription noName{};
    IecTaskObject nameless{};
    nameless.words[6] = &noName;
    // Each step of the path is broken once: the object itself is unreadable, the object is
    // readable but its description is not, and both are readable but the event name is null. The
    // creation must succeed each time without making the task the fallback.
    for (void* param : {page, static_cast<void*>(&wild), static_cast<void*>(&nameless)}) {
        SysTaskHandle other = SysTaskCreate("Other", QuickBody, param, 20, 1000, 0, nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        EXPECT_EQ(SysTaskGetCurrent(&current), ERR_FAILED);
        EXPECT_EQ(SysTaskExit(other, 0), ERR_TIMEOUT);
    }
    // Unmapped only after the tasks that were given this address have been released.
    munmap(page, 4096);
}

}  // namespace
