// Priorities: the fixed table, the class settings, the mapping event, their application to
// Linux scheduling; the waits, on the fake clock.
#include "SysTaskTestSupport.h"

#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "PalTime.h"
#include "SysTimeItf.h"

#include <linux/capability.h>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace tasktest;
using namespace std::chrono_literals;

namespace {

// The fixture's task is created but never resumed, so its body never runs and a test can change
// and read its priorities without the task's own thread interfering.
class SysTaskPriority : public ::testing::Test {
protected:
    void SetUp() override { h_ = StartTask("Priorities", QuickBody, &probe_, 128, 0, false); }
    void TearDown() override {
        // These are the keys the tests below set. The settings outlive a single test, so a key
        // left behind would shift the fixed table for the next one; a test that sets a new key has
        // to add it here.
        for (const char* key : {"OSPriority.Normal.Base", "OSPriority.Normal.End", "OSPriority.High.End"}) {
            RemoveSetting(key);
        }
        pal::fakeclock::Disable();
        EXPECT_EQ(SysTaskExit(h_, 0), ERR_TIMEOUT) << "never resumed: terminated";
    }

    // Sets the priority and reads back (runtime priority, OS priority).
    std::pair<RTS_UI32, RTS_UI32> Apply(RTS_UI32 priority) {
        // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
        // After a failed read the pair holds 0.
        EXPECT_EQ(SysTaskSetPriority(h_, priority), ERR_OK);
        RTS_UI32 runtime = 0, os = 0;
        EXPECT_EQ(SysTaskGetPriority(h_, &runtime), ERR_OK);
        EXPECT_EQ(SysTaskGetOSPriority(h_, &os), ERR_OK);
        return {runtime, os};
    }

    // The task holds this address as its parameter, so the probe has to live until TearDown has
    // ended the task.
    Probe probe_;
    SysTaskHandle h_ = RTS_INVALID_HANDLE;
};

TEST_F(SysTaskPriority, TheFixedTableWithoutSettingsOrAnswers) {
    // Up to 63 the OS priority is twice the runtime priority (63 gives 126). From 64 on, the
    // samples show whole classes sharing one number: 64 and 95 both give 248, 96 starts the next
    // class with 249. 300 is stored unchanged as runtime priority while its OS priority stays at
    // 255.
    const std::pair<RTS_UI32, RTS_UI32> cases[] = {{10, 20},   {32, 64},   {63, 126},  {64, 248},  {95, 248},
                                                   {96, 249},  {128, 250}, {150, 250}, {160, 252}, {192, 253},
                                                   {224, 255}, {255, 255}, {300, 255}};
    for (auto [runtime, os] : cases) {
        auto [storedRuntime, storedOs] = Apply(runtime);
        EXPECT_EQ(storedRuntime, runtime);
        EXPECT_EQ(storedOs, os) << "runtime priority " << runtime;
    }
    // Starts as ERR_OK so that the ERR_FAILED below can only come from the call. The returned
    // number is then just the priority that was passed in.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysTaskGetConfiguredPriority(128, &result), 128u);
    EXPECT_EQ(result, ERR_FAILED) << "nothing configured";
}

TEST_F(SysTaskPriority, ClassSettingsMapIntoTheirRange) {
    SetSetting("OSPriority.Normal.Base", 200);
    SetSetting("OSPriority.Normal.End", 210);
    // The class starts at 128, so the result is Base plus the distance from 128, limited by End:
    // 138 gives 200 + 10 = 210, while 139 would give 211 and is held at 210.
    for (auto [runtime, os] : {std::pair<RTS_UI32, RTS_UI32>{128, 200}, {138, 210}, {139, 210}, {159, 210}}) {
        EXPECT_EQ(Apply(runtime).second, os) << runtime;
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(SysTaskGetConfiguredPriority(runtime, &result), os);
        EXPECT_EQ(result, ERR_OK);
    }
    RemoveSetting("OSPriority.Normal.End");
    // 200 + (159 - 128) = 231.
    EXPECT_EQ(Apply(159).second, 231u) << "without an End key nothing limits";

    // An End key alone configures nothing.
    SetSetting("OSPriority.High.End", 70);
    // Without a Base key the fixed table still answers, even though its 248 lies far above the End
    // of 70.
    EXPECT_EQ(Apply(64).second, 248u);
}

// Globals, because the callback is registered without a user parameter and has no other way to
// reach the test's values.
RTS_UI32 g_answerFor = 0;
RTS_UI32 g_answer = 0;
void Answer(EventParameter* p) {
    auto* question = static_cast<EVTPARAM_SysTaskPriority*>(p->pParameter);
    // The question arrives marked as unanswered, with the priority itself as the proposed OS
    // priority. A handler that leaves it alone therefore changes nothing.
    EXPECT_EQ(question->result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(question->osPriority, question->priority);
    if (question->priority == g_answerFor) {
        question->osPriority = g_answer;
        question->result = ERR_OK;
    }
}

TEST_F(SysTaskPriority, TheMappingEventOverridesButCannotForceTheIdentity) {
    RTS_HANDLE event = EventOpen(EVT_SysTaskGetConfiguredPriority, CMPID_SysTask, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(event, Answer, 0), ERR_OK);
    // With Base at 200 each source gives its own number for 128: the event 7 (later 128), the
    // settings 200, the fixed table 250. The result shows which one was used.
    SetSetting("OSPriority.Normal.Base", 200);
    g_answerFor = 128;
    g_answer = 7;
    EXPECT_EQ(Apply(128).second, 7u) << "the event wins over the settings";
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysTaskGetConfiguredPriority2(h_, 128, &result), 7u);
    EXPECT_EQ(result, ERR_OK);
    // An answer equal to the question cannot be told from the prefilled value, so the mapping goes
    // on to the settings even though the handler reports ERR_OK.
    g_answer = 128;
    EXPECT_EQ(Apply(128).second, 200u) << "an identical answer is not taken";
    // Without this, Answer would stay registered and go on answering for 128 in later tests.
    EventUnregisterCallbackFunction(event, Answer);
}

TEST_F(SysTaskPriority, ASchedulerLoadTaskWithoutMappingMovesTo128) {
    Probe probe;
    // Priority 10 normally maps to 20, as the task "Realtime" below shows. Under this name the
    // same request ends up as 128 with OS priority 250.
    SysTaskHandle h = StartTask("SchedProcessorLoad", QuickBody, &probe, 10, 0, false);
    RTS_UI32 runtime = 0, os = 0;
    EXPECT_EQ(SysTaskGetPriority(h, &runtime), ERR_OK);
    EXPECT_EQ(SysTaskGetOSPriority(h, &os), ERR_OK);
    EXPECT_EQ(runtime, 128u);
    EXPECT_EQ(os, 250u);
    EXPECT_EQ(SysTaskExit(h, 0), ERR_TIMEOUT);
}

// Finds out by trying: a short-lived thread asks for SCHED_FIFO at priority 1, so the calling
// thread keeps its own scheduling.
bool RealtimePermitted() {
    bool permitted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    // The join also orders the thread's write to permitted before the read below.
    probe.join();
    return permitted;
}

TEST_F(SysTaskPriority, HighPrioritiesRunUnderFifoWhereTheProcessMay) {
    Probe probe;
    SysTaskHandle h = StartTask("Realtime", QuickBody, &probe, 10, 0, false);
    const pid_t tid = static_cast<pid_t>(SysTaskGetOSHandle(h));
    RTS_UI32 os = 0;
    EXPECT_EQ(SysTaskGetOSPriority(h, &os), ERR_OK);
    EXPECT_EQ(os, 20u) << "the device's number is kept";
    const bool permitted = RealtimePermitted();
    // Read before SysTaskExit, while the thread id still belongs to this task.
    const int policy = sched_getscheduler(tid);
    EXPECT_EQ(SysTaskExit(h, 0), ERR_TIMEOUT);
    // Even where real-time scheduling is refused, the fallback to SCHED_OTHER is checked before
    // the test counts as skipped.
    if (!permitted) {
        EXPECT_EQ(policy, SCHED_OTHER);
        GTEST_SKIP() << "real-time scheduling not permitted here: the task ran under normal scheduling";
    }
    EXPECT_EQ(policy, SCHED_FIFO);
}

// Takes real-time scheduling away from this process: no RLIMIT_RTPRIO, no CAP_SYS_NICE.
bool DropRealtimePrivilege() {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
    // Version 3 splits the capability sets into two 32-bit words, hence data[2] and the index and
    // bit computed from CAP_SYS_NICE. Pid 0 means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    // Cleared in the permitted set too, otherwise the thread could raise the capability again.
    // Threads created afterwards inherit the reduced sets, so this has to run before the tasks are
    // created.
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &header, data) != 0) return false;
    return !RealtimePermitted();
}

// Two real-time tasks in a fresh process without the privilege; exits with 0 when they run
// under normal scheduling and the warning came exactly once.
void TwoRealtimeTasks() {
    // Exit codes tell the failures apart: 2 when the privilege could not be dropped, 1 when a task
    // did not run under SCHED_OTHER, 10 plus the count when the number of warnings is wrong, such
    // as 12 for two.
    if (!DropRealtimePrivilege()) _exit(2);
    ComponentEntryRecord log{};
    // The shared environment does not start the log component, so it is started here, before the
    // first task can cause the warning.
    CmpLog__Entry(&log);
    for (RTS_UI32 hook : {CH_PREINIT, CH_PREINIT2, CH_INIT}) log.HookFunction(hook, 0, 0);
    bool normal = true;
    Probe first;
    Probe second;
    SysTaskHandle a = StartTask("Rt1", QuickBody, &first, 10, 0, false);
    SysTaskHandle b = StartTask("Rt2", QuickBody, &second, 0, 0, false);
    for (SysTaskHandle h : {a, b}) normal = normal && sched_getscheduler(SysTaskGetOSHandle(h)) == SCHED_OTHER;
    SysTaskExit(a, 0);
    SysTaskExit(b, 0);
    const size_t warnings = cmplog::testing::CountLogged(CMPID_SysTask, "Real-time scheduling not permitted");
    _exit(normal ? (warnings == 1 ? 0 : 10 + static_cast<int>(warnings)) : 1);
}

TEST(SysTaskRealtimeWarning, IsLoggedOnceWhenFifoIsRefused) {
    // The threadsafe style runs the test binary again for the child. The warning has not been used
    // up there by earlier tests, and the lost privilege does not reach the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(TwoRealtimeTasks(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SysTaskPriority, WaitIntervalKeepsItsGridOnTheFakeClock) {
    ASSERT_EQ(SysTaskSetInterval(h_, 10000), ERR_OK);
    // Starts ahead of the real clock, because SysTimeGetMs repeats its last value when the tick
    // count steps back. The waits move this clock on themselves.
    pal::fakeclock::Enable(pal::ClockNs() + 5000000ull, true);
    const RTS_UI32 start = SysTimeGetMs();
    ASSERT_EQ(SysTaskWaitInterval(h_), ERR_OK);
    EXPECT_EQ(SysTimeGetMs() - start, 9u) << "the first cycle counts 1 ms as already gone";
    const RTS_UI32 grid = SysTimeGetMs();
    struct Step {
        uint64_t bodyMs;
        RTS_UI32 wakeAfterGrid;
    };
    // A 25 ms body skips two cycles; the wake-up stays on the 10 ms grid.
    RTS_UI32 expected = 0;
    // Counted from grid, the wake-ups fall at 10, 40, 50 and 70 ms. The 25 ms body runs from 10 to
    // 35 and wakes at 40; the last one ends exactly on 60 and waits for 70.
    for (Step s : {Step{3, 10}, Step{25, 30}, Step{1, 10}, Step{10, 20}}) {
        pal::fakeclock::AdvanceMs(s.bodyMs);
        ASSERT_EQ(SysTaskWaitInterval(h_), ERR_OK);
        // Summed up against the first wake-up, so that a small drift per cycle would add up and
        // show.
        expected += s.wakeAfterGrid;
        EXPECT_EQ(SysTimeGetMs() - grid, expected) << "after a body of " << s.bodyMs << " ms";
    }

    ASSERT_EQ(SysTaskSetInterval(h_, 500), ERR_OK);
    const RTS_UI32 before = SysTimeGetMs();
    ASSERT_EQ(SysTaskWaitInterval(h_), ERR_OK);
    EXPECT_EQ(SysTimeGetMs() - before, 1u) << "below 1 ms the grid is 1 ms";

    RTS_UI64 us = 5;
    const RTS_UI32 unchanged = SysTimeGetMs();
    EXPECT_EQ(SysTaskWaitSleepUs(h_, &us), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysTimeGetMs(), unchanged);
    EXPECT_EQ(SysTaskWaitSleep(RTS_INVALID_HANDLE, 40), ERR_OK);
    EXPECT_EQ(SysTimeGetMs() - unchanged, 40u);

    // Comes last, since interval waits on this task fail from here on.
    ASSERT_EQ(SysTaskSetExit(h_), ERR_OK);
    EXPECT_EQ(SysTaskWaitInterval(h_), ERR_FAILED);
    EXPECT_EQ(SysTimeGetMs(), unchanged + 40) << "no wait once the exit is requested";
}

}  // namespace
