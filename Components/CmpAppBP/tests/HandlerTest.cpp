// The debug handler on the running test application: MainTask halts at a patched site, waits,
// continues and halts again on its next cycle; hit counts, task masks and condition programs
// decide the halt; a halted task's call stack and resume position.
#include "BreakpointTestSupport.h"
#include "CmpScheduleItf.h"

#include "Mon2Assembler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

using namespace bptest;
using appbp::TakeStepOverLock;

namespace {

using Handler = BreakpointTest;

TEST_F(Handler, ATaskHaltsAtAPatchedSiteAndHaltsAgainAfterContinuing) {
    const std::vector<RTS_UI8> original(Code(Site(0)), Code(Site(0)) + 5);
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > 2; }));
    AppBreakpoint* bp = SetMainBreakpoint();
    ASSERT_NE(bp, nullptr);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    EXPECT_EQ(pApp_->hHaltedTask, main);
    EXPECT_NE(pApp_->pHaltContext, nullptr);
    EXPECT_NE(bp->Flags & APPBP_FLAG_HALTED_HERE, 0);
    // Halted before the counter of this cycle, inside the cycle.
    const RTS_UI32 atHalt = Cycles();
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppMainInCycle"), 1u);
    RTS_UI32 hits = 0;
    EXPECT_EQ(AppBPGetHitCount(pApp_, &hits), ERR_OK);
    EXPECT_EQ(hits, 1u);

    // Continue: the replaced instruction runs, the step-over breakpoint behind it re-arms the
    // breakpoint, and the next cycle halts there again.
    ASSERT_EQ(AppStartApplication(pApp_), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() == atHalt + 1 && Halted(); }));
    EXPECT_EQ(AppBPGetHitCount(pApp_, &hits), ERR_OK);
    EXPECT_EQ(hits, 2u);
    EXPECT_EQ(std::memcmp(Code(Site(0)), bp->Code, bp->CodeSize), 0);

    // Deleting every breakpoint and continuing leaves the code as it was and the task running.
    ASSERT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    ASSERT_EQ(AppStartApplication(pApp_), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > atHalt + 5; }));
    EXPECT_EQ(std::vector<RTS_UI8>(Code(Site(0)), Code(Site(0)) + 5), original);
    EXPECT_EQ(pApp_->hHaltedTask, RTS_INVALID_HANDLE);
}

TEST_F(Handler, HitCountModeEqualHaltsOnTheThirdHit) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    const AppBPCondition condition{3, APPBP_HITCOUNT_EQUAL, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    const RTS_UI32 before = Cycles();
    AppBreakpoint* bp = SetMainBreakpoint(&condition);
    ASSERT_NE(bp, nullptr);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    RTS_UI32 hits = 0;
    EXPECT_EQ(AppBPGetHitCount(pApp_, &hits), ERR_OK);
    EXPECT_EQ(hits, 3u);
    // Two whole cycles passed the armed breakpoint before the third hit halted.
    EXPECT_GE(Cycles(), before + 2);
    EXPECT_NE(bp->Flags & APPBP_FLAG_CONDITION_MET, 0);
}

TEST_F(Handler, ATaskOutsideTheMaskPassesAndKeepsTheBreakpointArmed) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    RTS_UI32 other = 0xFFFFFFFFu;
    for (RTS_UI32 i = 0; i < 8 && other == 0xFFFFFFFFu; ++i) {
        IecTask* t = IecTaskGetByIndex(pApp_, i, nullptr);
        if (t != nullptr && t != RTS_INVALID_HANDLE && t != main) other = i;
    }
    ASSERT_NE(other, 0xFFFFFFFFu);
    const AppBPCondition condition{0xFFFFFFFFu, APPBP_HITCOUNT_NONE, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u << other};
    AppBreakpoint* bp = SetMainBreakpoint(&condition);
    ASSERT_NE(bp, nullptr);
    const RTS_UI32 before = Cycles();
    ASSERT_TRUE(Eventually([&] { return Cycles() > before + 5; }));
    EXPECT_FALSE(Halted());
    EXPECT_EQ(bp->HitCount, 0u);
    // Each pass runs the replaced instruction from the unpatched site, and the step-over behind
    // it arms the site again: looked at during a pass (a preempted task), it is not patched yet.
    EXPECT_TRUE(Eventually([&] { return AppBPIsPatched(pApp_->AreaAddress[0], bp); }));
}

TEST_F(Handler, AConditionProgramDecidesTheHalt) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    auto* gate = reinterpret_cast<RTS_UI32*>(app_->Address("TestAppGlobalExitCalls"));
    ASSERT_NE(gate, nullptr);
    __atomic_store_n(gate, 0u, __ATOMIC_SEQ_CST);
    // The program's one-byte value is the gate's low byte.
    const velmora::test::Mon2Code program =
        velmora::test::Mon2Asm("PUSH32 ${gate}", {{"gate", reinterpret_cast<uintptr_t>(gate)}});
    AppBreakpoint* bp = SetMainBreakpoint(nullptr, program);
    ASSERT_NE(bp, nullptr);
    ASSERT_EQ(bp->ConditionCodeSize, program.size());
    const RTS_UI32 before = Cycles();
    ASSERT_TRUE(Eventually([&] { return Cycles() > before + 5; }));
    EXPECT_FALSE(Halted());
    __atomic_store_n(gate, 1u, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    __atomic_store_n(gate, 0u, __ATOMIC_SEQ_CST);
}

// A condition is read with the application's section; while another task is stuck inside its
// cycle the section cannot be had, and the other tasks are held for the read. They run again
// after it, whether or not the section was had.
TEST_F(Handler, TasksHeldForAConditionRunAgainAfterIt) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    auto* loop = reinterpret_cast<volatile RTS_UI32*>(app_->Address("TestAppSlowLoop"));
    auto* gate = reinterpret_cast<RTS_UI32*>(app_->Address("TestAppGlobalExitCalls"));
    ASSERT_NE(loop, nullptr);
    ASSERT_NE(gate, nullptr);
    __atomic_store_n(gate, 0u, __ATOMIC_SEQ_CST);
    *loop = 1;
    const RTS_UI32 rounds = app_->Read<RTS_UI32>("TestAppSlowLoopRounds");
    ASSERT_TRUE(Eventually([&] { return app_->Read<RTS_UI32>("TestAppSlowLoopRounds") != rounds; }));
    const velmora::test::Mon2Code program =
        velmora::test::Mon2Asm("PUSH32 ${gate}", {{"gate", reinterpret_cast<uintptr_t>(gate)}});
    AppBreakpoint* bp = SetMainBreakpoint(nullptr, program);
    ASSERT_NE(bp, nullptr);
    // A few conditions read while SlowTask loops.
    const RTS_UI32 before = Cycles();
    const bool read = Eventually([&] { return Cycles() > before + 3; });
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    const RTS_UI32 slow = app_->Read<RTS_UI32>("TestAppSlowCycles");
    *loop = 0;
    ASSERT_TRUE(read);
    EXPECT_FALSE(Halted());
    EXPECT_TRUE(Eventually([&] { return app_->Read<RTS_UI32>("TestAppSlowCycles") > slow + 2; }))
        << "SlowTask stays held after the conditions were read";
}

TEST_F(Handler, AnInstanceSlotThatCannotBeReadBindsNoInstance) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    // The client's frame offset names memory the task may not read.
    RTS_UI32 frameOffset = 0;
    void* page = UnreadablePageAtMainSite(&frameOffset);
    ASSERT_NE(page, nullptr);
    const AppBPCondition condition{0xFFFFFFFFu, APPBP_HITCOUNT_NONE, 0, 0, frameOffset, 0};
    AppBreakpoint* bound = SetMainBreakpoint(&condition);
    ASSERT_NE(bound, nullptr);
    const RTS_UI32 before = Cycles();
    // The task passes: no instance, no halt, no exception.
    EXPECT_TRUE(Eventually([&] { return Cycles() > before + 5; }));
    EXPECT_FALSE(Halted());
    EXPECT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_EXCEPTION, 0u);
    EXPECT_EQ(bound->HitCount, 0u);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    munmap(page, 4096);
}

TEST_F(Handler, TheCallStackOfAHaltedTaskReadsInAreaAndOffset) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_NE(SetMainBreakpoint(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    AppBPCallstackEntry entries[8];
    std::memset(entries, 0xEE, sizeof(entries));
    // The halted task (-1): the patch site first; MainTask's caller is the runtime, where the
    // walk ends.
    const RTS_UI8 count = AppBPGetCallStack(pApp_, RTS_INVALID_HANDLE, entries, 4);
    ASSERT_GE(count, 1);
    EXPECT_EQ(entries[0].CodeArea, 0);
    EXPECT_EQ(entries[0].CodeOffset, Site(0));
    for (int i = 4; i < 8; ++i) EXPECT_EQ(entries[i].CodeOffset, 0xEEEEEEEEu) << i;
    EXPECT_EQ(AppBPGetCallStack(pApp_, RTS_INVALID_HANDLE, entries, 2), 0);
    appbpgetcallstack_struct p{pApp_, RTS_INVALID_HANDLE, entries, 4, 0xFF};
    appbpgetcallstack(&p);
    EXPECT_EQ(p.AppBPGetCallStack, count);
}

TEST_F(Handler, AMovedResumePositionIsWhereTheTaskContinues) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_NE(SetMainBreakpoint(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    const RTS_UI32 atHalt = Cycles();
    auto retainAhead = [&] { return app_->Read<RTS_UI32>("TestAppMainRetainCycles") - Cycles(); };
    const RTS_UI32 aheadAtHalt = retainAhead();
    // Resume at the second site: the counter increment between the two is skipped once.
    {
        appbp::ListLock lock(pApp_);
        auto* context = static_cast<AppDebugContext*>(pApp_->pHaltContext);
        ASSERT_NE(context, nullptr);
        context->IP = reinterpret_cast<RTS_UINTPTR>(Code(Site(1)));
        IecTaskContext task{context->IP, context->BP, context->SP};
        IecTaskSetContext(static_cast<IecTask*>(pApp_->hHaltedTask), &task);
    }
    ASSERT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    ASSERT_EQ(AppStartApplication(pApp_), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() >= atHalt + 2 && app_->Read<RTS_UI32>("TestAppMainInCycle") == 0; }));
    ASSERT_EQ(AppStopApplication(pApp_, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER), ERR_OK);
    // One cycle's increment was skipped: the retained counter, incremented behind the second
    // site, is one further ahead.
    EXPECT_EQ(retainAhead(), aheadAtHalt + 1);
}

}  // namespace

namespace {

TEST_F(Handler, AStepHaltsAtTheStepBreakpointAndRemovesIt) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_NE(SetMainBreakpoint(), nullptr);
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    const RTS_UI32 atHalt = Cycles();
    const AppBreakpointRequest step = Request(Site(2), APPBP_TYPE_STEP);
    ASSERT_EQ(AppBPSet(&step, 1, nullptr), ERR_OK);
    ASSERT_EQ(AppBPStep(pApp_), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        auto* context = static_cast<AppDebugContext*>(pApp_->pHaltContext);
        return Halted() && context != nullptr && context->IP == reinterpret_cast<RTS_UINTPTR>(Code(Site(2)));
    }));
    // The same cycle, one instruction group further; the step breakpoint is gone, the plain one armed.
    EXPECT_EQ(Cycles(), atHalt + 1);
    for (AppBreakpoint* p = AppBPGetFirst(pApp_, nullptr); p != nullptr; p = AppBPGetNext(pApp_, p, nullptr)) {
        EXPECT_EQ(p->Type, APPBP_TYPE_BREAKPOINT);
        EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], p));
    }
    // Without a halted position nothing can step.
    EXPECT_EQ(AppBPStep(nullptr), ERR_PARAMETER);
}

bool SchedulingDisabled(IecTask* t) {
    return (__atomic_load_n(&t->Flags, __ATOMIC_ACQUIRE) & IECTASK_FLAG_SCHEDULING_DISABLED) != 0;
}

TEST_F(Handler, AStepOverHoldEndsWithADeleteAllOrAStop) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, nullptr);
    auto slowHeld = [&] { return SchedulingDisabled(slow); };
    // MainTask passed a breakpoint and failed before its step-over breakpoint.
    TakeStepOverLock(pApp_, main);
    EXPECT_TRUE(slowHeld());
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_FALSE(slowHeld());
    TakeStepOverLock(pApp_, main);
    ASSERT_EQ(AppStopApplication(pApp_, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_FALSE(slowHeld());
}

// A task deleted while the hold is taken (right after the task layer handed it out): the hold
// still reaches every task behind it.
TEST_F(Handler, AStepOverHoldsTheOtherTasksWhileATaskIsDeleted) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, nullptr);
    {
        const TaskDeletedWhenHandedOut deleted(pApp_);
        TakeStepOverLock(pApp_, IecTaskGetHandle("App1", "MainTask", nullptr));
        EXPECT_TRUE(SchedulingDisabled(slow));
    }
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_FALSE(SchedulingDisabled(slow));
}

// A held task deleted during the step gives its record back to the task pool, and the next task
// created (here one of another application, kept from running) takes it. The end of the step
// lets go only the tasks it held, not whatever lives in their records now.
TEST_F(Handler, TheEndOfAStepLetsGoNoTaskMadeInTheRecordOfAHeldTaskDeletedMeanwhile) {
    std::unique_ptr<velmora::test::IecLoadedApp> app2 = runtime_->LoadTestApp("App2", {});
    ASSERT_NE(app2, nullptr) << runtime_->Error();
    ASSERT_EQ(app_->Start(), ERR_OK);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, nullptr);
    NeverDueDesc extraDesc("Extra");
    RTS_RESULT result = ERR_FAILED;
    IecTask* extra = IecTaskCreate(pApp_, &extraDesc.desc, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(IecTaskEnableScheduling(extra), ERR_OK);

    TakeStepOverLock(pApp_, IecTaskGetHandle("App1", "MainTask", nullptr));
    ASSERT_TRUE(SchedulingDisabled(extra));
    ASSERT_EQ(IecTaskDelete2(extra, 10000), ERR_OK);
    // A record a scheduler walk stood on at the deletion goes back to the pool after that walk.
    ASSERT_TRUE(Eventually([] { return SchedReleaseAfterWalks(nullptr, nullptr) == ERR_OK; }));
    NeverDueDesc otherDesc("Other");
    IecTask* other = IecTaskCreate(app2->Record(), &otherDesc.desc, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(other, extra) << "the pool hands the record out again first";
    ASSERT_EQ(IecTaskDisableScheduling(other), ERR_OK);

    appbp::ReleaseStepOverLock(pApp_);
    EXPECT_TRUE(SchedulingDisabled(other));
    EXPECT_FALSE(SchedulingDisabled(slow));
    EXPECT_EQ(IecTaskDelete2(other, 10000), ERR_OK);
    app2.reset();
}

// Whether the thread tid of this process sleeps (here: waits for a lock).
bool ThreadSleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The state follows the parenthesised name, which may itself hold spaces or parentheses.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A delete-all that waits for the list while a task inside the debug handler passes its
// breakpoint: the task's hold on the other tasks is taken under the list lock before the
// delete gets it, and the delete removes the step-over breakpoint that would have ended it.
TEST_F(Handler, AStepOverHoldTakenWhileADeleteAllWaitsForTheListEndsWithIt) {
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_EQ(app_->Start(), ERR_OK);
    std::atomic<long> deleter{0};
    std::thread thread;
    {
        // The list lock stands for MainTask inside the debug handler (reading a condition).
        appbp::ListLock lock(pApp_);
        thread = std::thread([&] {
            deleter = static_cast<long>(syscall(SYS_gettid));
            EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
        });
        EXPECT_TRUE(Eventually([&] { return deleter != 0 && ThreadSleeps(deleter); }));
        // MainTask passes the breakpoint: it holds the other tasks and would place its
        // step-over breakpoint, which the waiting delete-all then removes.
        TakeStepOverLock(pApp_, IecTaskGetHandle("App1", "MainTask", nullptr));
        EXPECT_TRUE(SchedulingDisabled(slow));
    }
    thread.join();
    EXPECT_FALSE(SchedulingDisabled(slow)) << "the delete-all left SlowTask held";
    const RTS_UI32 slowCycles = app_->Read<RTS_UI32>("TestAppSlowCycles");
    EXPECT_TRUE(Eventually([&] { return app_->Read<RTS_UI32>("TestAppSlowCycles") > slowCycles + 2; }));
}

}  // namespace

namespace {

TEST_F(Handler, AnExecutionPointRunsItsProgramOnEveryHitAndNeverHalts) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    auto* gate = app_->Address("TestAppGlobalExitCalls");
    ASSERT_NE(gate, nullptr);
    __atomic_store_n(gate, 0, __ATOMIC_SEQ_CST);
    // Sets bit 0 of the gate's first byte.
    const velmora::test::Mon2Code program = velmora::test::Mon2Asm(
        "PUSH32 ${gate}; PUSH8 1; PUSH8 0; SETBIT 1", {{"gate", reinterpret_cast<uintptr_t>(gate)}});
    const AppBreakpointRequest r = Request(Site(0), APPBP_TYPE_EXECPOINT_PATCHED, Site(1));
    AppBreakpoint* bp = nullptr;
    ASSERT_EQ(AppBPCreate(&r, 1, &bp, nullptr, nullptr, 0, program.data(), static_cast<RTS_UI16>(program.size())),
              ERR_OK);
    ASSERT_EQ(bp->ExecuteCodeSize, program.size());
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(Eventually([&] { return __atomic_load_n(gate, __ATOMIC_SEQ_CST) == 1; })) << round;
        __atomic_store_n(gate, 0, __ATOMIC_SEQ_CST);
    }
    EXPECT_FALSE(Halted());
    EXPECT_GE(bp->HitCount, 3u);
    // A hit names its task as the halted one while the handler holds the list lock: read outside
    // a hit.
    appbp::ListLock lock(pApp_);
    EXPECT_EQ(pApp_->hHaltedTask, RTS_INVALID_HANDLE);
}

}  // namespace
