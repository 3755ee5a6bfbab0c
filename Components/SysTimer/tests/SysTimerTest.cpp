// Creating, starting and stopping timers, the choice of the source by the settings, the list
// queries, and the IEC functions.
#include "SysTimerTestSupport.h"
#include "SysTimerPrivate.h"
#include "CmpLogTestEntries.h"

#include "SysTaskItf.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

using namespace timertest;

namespace {

// Exercises the timer functions, first called directly and later through the IEC parameter
// structures, and judges them by return codes, the timer's record and a Probe that counts callback
// calls. Callbacks run on the source's own thread, so tests poll with Eventually for progress, and
// sleep to show that no further call comes. Where the source matters, the settings are written
// before the timer is created and started. A probe is a local or a global that the callback writes
// to, so timers are ended before their local probes go out of scope.
TEST_F(TimerTest, CreationChecksItsArgumentsAndGivesAStoppedTimer) {
    Probe probe;
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysTimerCreateCallback(nullptr, 0, 0, kMs, 10, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // 256 is the first priority refused; the timer created below with 255 shows the upper end of
    // the range.
    EXPECT_EQ(SysTimerCreateCallback(ProbeCallback, 0, 0, kMs, 256, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysTimerCreateEvent(RTS_INVALID_HANDLE, kMs, 10, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_IMPLEMENTED);

    SysTimerHandle h = Create(probe, 7 * kMs, 255);
    SysTimerInfo* info = Info(h);
    // The handle has the same value as the address of the record, which is why a bad handle must
    // be recognised before anything is read through it.
    ASSERT_EQ(info, h);
    EXPECT_EQ(info->osTimer, SYSTIMER_NO_OS_TIMER);
    EXPECT_EQ(info->follower, RTS_INVALID_HANDLE);
    EXPECT_EQ(info->type, SYSTIMER_TYPE_NONE);
    EXPECT_EQ(info->startNs, 0u);
    RTS_UI64 interval = 0;
    EXPECT_EQ(SysTimerGetInterval(h, &interval), ERR_OK);
    EXPECT_EQ(interval, 7 * kMs);

    // Handles that name no timer are refused, not followed.
    int notATimer = 0;
    // The address of a local is readable and not null, so a null check alone would let it through.
    for (SysTimerHandle bad : {RTS_INVALID_HANDLE, static_cast<SysTimerHandle>(nullptr), static_cast<SysTimerHandle>(&notATimer)}) {
        EXPECT_EQ(SysTimerStart(bad, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_PARAMETER);
        EXPECT_EQ(SysTimerStop(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTimerDelete(bad), ERR_PARAMETER);
        EXPECT_EQ(SysTimerGetInterval(bad, &interval), ERR_PARAMETER);
        EXPECT_EQ(SysTimerGetInfo(bad, &result), nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    // Here the handle is good and only the missing output pointer is refused.
    EXPECT_EQ(SysTimerGetInterval(h, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    EXPECT_EQ(SysTimerGetInfo(h, nullptr), nullptr);
}

TEST_F(TimerTest, StartRunsTheCallbackUntilStopAndCanStartAgain) {
    Probe probe;
    SysTimerHandle h = Create(probe, kMs);
    // 3 is not a timer type: the start is refused and the timer stays stopped.
    EXPECT_EQ(SysTimerStart(h, 3, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);

    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    const RTS_UI32 running = OsTimer(h);
    EXPECT_NE(running, SYSTIMER_NO_OS_TIMER);
    EXPECT_NE(Info(h)->flags & SYSTIMER_FLAG_MULTIMEDIA, 0u);
    EXPECT_EQ(Info(h)->type, SYSTIMER_TYPE_PERIODIC);
    ASSERT_TRUE(Eventually([&] { return probe.calls >= 5; }));
    EXPECT_EQ(probe.param.load(), reinterpret_cast<RTS_UINTPTR>(&probe));
    // The source id of a running timer is the id of the thread that runs its callback.
    EXPECT_EQ(probe.threadId.load(), running);

    // A second start changes nothing, not even the type.
    EXPECT_EQ(SysTimerStart(h, SYSTIMER_TYPE_ONESHOT, 0, 0), ERR_OK);
    EXPECT_EQ(OsTimer(h), running);
    EXPECT_EQ(Info(h)->type, SYSTIMER_TYPE_PERIODIC);

    EXPECT_EQ(SysTimerStop(h), ERR_OK);
    EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
    EXPECT_EQ(Info(h)->flags & SYSTIMER_FLAG_MULTIMEDIA, 0u);
    // Read after the stop has returned: from then on no call may be under way or still to come, so
    // the count has to stand still.
    const int afterStop = probe.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probe.calls.load(), afterStop);
    // Stopping a timer that is already stopped succeeds.
    EXPECT_EQ(SysTimerStop(h), ERR_OK);

    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    // The probe keeps its count over the stop, so progress is measured from afterStop.
    ASSERT_TRUE(Eventually([&] { return probe.calls >= afterStop + 3; }));
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

TEST_F(TimerTest, AParameterOfMinusOneReachesTheCallbackAsTheTimersHandle) {
    Probe probe;
    // The parameter carries the handle in this test, so the probe's address cannot travel in it
    // and goes through a global. It is set before the first start and cleared only after the last
    // delete.
    g_handleProbe = &probe;
    // Minus one comes in two forms: the named constant and the 32-bit value, which is
    // zero-extended where RTS_UINTPTR is wider. Both must be replaced by the handle.
    for (RTS_UINTPTR minusOne : {SYSTIMER_PARAM_OWN_HANDLE, static_cast<RTS_UINTPTR>(0xFFFFFFFFu)}) {
        probe.calls = 0;
        RTS_RESULT result = ERR_FAILED;
        SysTimerHandle h = SysTimerCreateCallback(HandleCallback, minusOne, 0, kMs, 10, nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return probe.calls >= 1; }));
        EXPECT_EQ(probe.param.load(), reinterpret_cast<RTS_UINTPTR>(h));
        // The callback gets the full handle, while the record is compared with its low 32 bits: a
        // handle of 0x7F0012345678 would be kept as 0x12345678.
        EXPECT_EQ(Info(h)->param, static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(h)));
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    }
    g_handleProbe = nullptr;
}

// Without "WinCE.Priority" the source setting is not even read; with it, each source starts
// as far as it can on this machine (the interrupt sources need the system driver).
TEST_F(TimerTest, TheSettingsChooseTheSource) {
    // The rows show the order of the checks. Source names are case-sensitive, and "sysint" falls
    // back to multimedia. "SysInt" with 2 * kMs is refused as a parameter, while kMs gets as far
    // as the interrupt set-up, which fails and logs. "IRQ" without a number fails before that
    // set-up and logs nothing; with number 7 it reaches the set-up and logs, even at 3 * kMs.
    const struct Case {
        const char* source;
        bool withPriority;
        const char* irq;  // null: no IRQNumber key
        RTS_UI64 intervalNs;
        RTS_RESULT result;
        RTS_UI32 running;  // source when started
        const char* logged;
    } cases[] = {
        {"SysInt", false, nullptr, kMs, ERR_OK, SYSTIMER_SOURCE_MULTIMEDIA, nullptr},
        {"multimedia", true, nullptr, kMs, ERR_OK, SYSTIMER_SOURCE_MULTIMEDIA, nullptr},
        {"sysint", true, nullptr, kMs, ERR_OK, SYSTIMER_SOURCE_MULTIMEDIA, nullptr},
        {"SysInt", true, nullptr, 2 * kMs, ERR_PARAMETER, 0, nullptr},
        {"SysInt", true, nullptr, kMs, ERR_FAILED, 0, "Could not initialize system interrupt. No hard realtime behavior."},
        {"IRQ", true, nullptr, kMs, ERR_FAILED, 0, nullptr},
        {"IRQ", true, "7", 3 * kMs, ERR_FAILED, 0, "Could not initialize system interrupt. No hard realtime behavior."},
        {"ThreadWaitTillTick", true, nullptr, 5 * kMs, ERR_OK, SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + (c.withPriority ? " with priority" : ""));
        SetText(SYSTIMER_KEY_TIMER_SOURCE, c.source);
        // Settings stay from row to row, so a key that a row does without has to be removed.
        if (c.withPriority) SetInt(SYSTIMER_KEY_PRIORITY, 42);
        else Remove(SYSTIMER_KEY_PRIORITY);
        if (c.irq != nullptr) SetText(SYSTIMER_KEY_IRQ_NUMBER, c.irq);
        else Remove(SYSTIMER_KEY_IRQ_NUMBER);
        // Two rows expect the same message, so each row compares with the count before its own
        // start.
        const size_t loggedBefore = c.logged != nullptr ? Logged(c.logged) : 0;

        Probe probe;
        SysTimerHandle h = Create(probe, c.intervalNs, 10);
        EXPECT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), c.result);
        // The configured 42 replaces the 10 given at creation, even when the start then fails.
        EXPECT_EQ(Info(h)->priority, c.withPriority ? 42u : 10u);
        if (c.result == ERR_OK) {
            EXPECT_EQ(Info(h)->source, c.running);
            EXPECT_NE(OsTimer(h), SYSTIMER_NO_OS_TIMER);
            ASSERT_TRUE(Eventually([&] { return probe.calls >= 3; }));
            EXPECT_EQ(probe.threadId.load(), OsTimer(h));
        } else {
            // A failed start leaves the timer stopped, ready to be started again.
            EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
            // Matters for the interrupt rows: a failed start must not leave an event behind in the
            // record.
            EXPECT_EQ(Info(h)->interruptEvent, RTS_INVALID_HANDLE);
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(Logged(c.logged), loggedBefore + 1);
        }
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    }
}

TEST_F(TimerTest, TheThreadSourceRunsAsATaskAtTheConfiguredPriority) {
    SetInt(SYSTIMER_KEY_PRIORITY, 200);
    SetText(SYSTIMER_KEY_TIMER_SOURCE, "ThreadWaitTillTick");
    Probe probe;
    SysTimerHandle h = Create(probe, 10 * kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return probe.calls >= 3; }));
    // On this source the timer's id is the OS handle of a task, so the task list can be searched
    // with it.
    SysTaskInfo* task = SysTaskGetByOSHandle(OsTimer(h));
    ASSERT_NE(task, nullptr);
    // The value of the setting arrives at the operating system's priority unchanged.
    EXPECT_EQ(task->osPriority, 200u);
    // Not on the multimedia source: no time stamp, no interval change.
    RTS_UI64 stamp = 0;
    EXPECT_EQ(SysTimerGetTimeStamp(h, &stamp), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysTimerSetInterval(h, 2 * kMs), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// Settings can change online while a timer runs: stopping follows the source the timer was
// started on, never the settings of the moment.
TEST_F(TimerTest, StopEndsTheSourceTheTimerWasStartedOnWhateverTheSettingsSayNow) {
    // Both directions are tried: from the thread source to multimedia, then from multimedia to the
    // thread source.
    struct Switch {
        const char* atStart;  // null: no priority key
        const char* atStop;
    } switches[] = {{"ThreadWaitTillTick", nullptr}, {nullptr, "ThreadWaitTillTick"}};
    for (const Switch& s : switches) {
        // For null, removing the priority key is enough: the source key may keep its old text, as
        // it is not read without a priority.
        auto apply = [](const char* source) {
            if (source == nullptr) {
                Remove(SYSTIMER_KEY_PRIORITY);
                return;
            }
            SetInt(SYSTIMER_KEY_PRIORITY, 100);
            SetText(SYSTIMER_KEY_TIMER_SOURCE, source);
        };
        apply(s.atStart);
        Probe probe;
        SysTimerHandle h = Create(probe, kMs);
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return probe.calls >= 2; }));
        // Kept before the stop clears it, to look afterwards for a task that was left running.
        const RTS_UI32 thread = OsTimer(h);
        apply(s.atStop);
        EXPECT_EQ(SysTimerStop(h), ERR_OK);
        const int afterStop = probe.calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(probe.calls.load(), afterStop);
        // A stop that followed the new settings would end the wrong kind of source and leave this
        // thread behind.
        EXPECT_EQ(SysTaskGetByOSHandle(thread), nullptr);
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    }
}

TEST_F(TimerTest, IntervalChangesRespectTheMinimumPeriodAndRestartARunningTimer) {
    RTS_UI64 minimum = 0;
    // The minimum belongs to the source and not to one timer, so the query works without a valid
    // handle.
    ASSERT_EQ(SysTimerGetMinResolution(RTS_INVALID_HANDLE, &minimum), ERR_OK);
    EXPECT_EQ(minimum, kMs);
    EXPECT_EQ(SysTimerGetMinResolution(RTS_INVALID_HANDLE, nullptr), ERR_PARAMETER);

    Probe probe;
    SysTimerHandle h = Create(probe, 2 * kMs);
    RTS_UI64 interval = 0;
    // One nanosecond below the minimum is refused, and the 2 * kMs set at creation stays in force.
    EXPECT_EQ(SysTimerSetInterval(h, kMs - 1), ERR_PARAMETER);
    EXPECT_EQ(SysTimerGetInterval(h, &interval), ERR_OK);
    EXPECT_EQ(interval, 2 * kMs);
    // A stopped timer takes the interval at its next start.
    EXPECT_EQ(SysTimerSetInterval(h, 3 * kMs), ERR_OK);
    EXPECT_EQ(SysTimerGetInterval(h, &interval), ERR_OK);
    EXPECT_EQ(interval, 3 * kMs);
    EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);

    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return probe.calls >= 2; }));
    const RTS_UI32 before = OsTimer(h);
    EXPECT_EQ(SysTimerSetInterval(h, kMs), ERR_OK);
    EXPECT_NE(OsTimer(h), SYSTIMER_NO_OS_TIMER);
    // A different id shows that the running source was replaced and not just adjusted.
    EXPECT_NE(OsTimer(h), before);
    // Taken after the change, so the three further calls awaited below are made after the restart.
    const int afterRestart = probe.calls;
    ASSERT_TRUE(Eventually([&] { return probe.calls >= afterRestart + 3; }));
    EXPECT_EQ(probe.threadId.load(), OsTimer(h));
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

TEST_F(TimerTest, TheListAnswersWalksLookupsAndTheResetFollower) {
    Probe probes[5];
    SysTimerHandle h[5];
    // More timers than the pool holds statically.
    const RTS_UI32 priorities[5] = {50, 10, 30, 30, 60};
    // Gives these pairs of priority and interval in kMs: h[0] 50/1, h[1] 10/2, h[2] 30/3, h[3]
    // 30/4, h[4] 60/5. The lookups below rely on h[2] and h[3] sharing a priority.
    for (int i = 0; i < 5; ++i) h[i] = Create(probes[i], (i + 1) * kMs, priorities[i]);

    RTS_RESULT result = ERR_FAILED;
    std::vector<SysTimerHandle> walked;
    // The result code ends the walk, not the handle: asking for the timer after the last one gives
    // ERR_NO_OBJECT. Timers come in the order of their creation.
    for (SysTimerHandle at = SysTimerGetFirst(&result); result == ERR_OK; at = SysTimerGetNext(at, &result)) {
        walked.push_back(at);
    }
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(walked, std::vector<SysTimerHandle>(h, h + 5));

    // Priority and interval must both match: 30 with 4 * kMs is h[3] and not h[2]. 30 with 5 * kMs
    // finds nothing, although each value occurs in some timer.
    EXPECT_EQ(SysTimerExistsTimer(30, 4 * kMs, &result), h[3]);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysTimerExistsTimer(30, 5 * kMs, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The same comparison for one given timer, answered with 1 or 0.
    EXPECT_EQ(SysTimerFitTimer(h[2], 30, 3 * kMs, &result), 1u);
    EXPECT_EQ(SysTimerFitTimer(h[2], 30, 4 * kMs, &result), 0u);

    // The follower goes to the timer inside its callback with the highest priority value below
    // the caller's; on a tie the later one in the list.
    EXPECT_EQ(SysTimerSetResetFollowing(h[4]), ERR_FAILED);
    // The flag is set by hand on stopped timers, so the outcome does not depend on timing. For the
    // caller h[4] with 60, the candidates have 10, 30 and 30; 30 wins, and of the two the later
    // h[3] is taken. h[0] with 50 would rank higher but is not inside a callback.
    for (int i : {1, 2, 3}) Info(h[i])->flags |= SYSTIMER_FLAG_IN_CALLBACK;
    EXPECT_EQ(SysTimerSetResetFollowing(h[4]), ERR_OK);
    EXPECT_EQ(Info(h[3])->follower, h[4]);
    EXPECT_NE(Info(h[3])->flags & SYSTIMER_FLAG_HAS_FOLLOWER, 0u);
    EXPECT_EQ(Info(h[2])->follower, RTS_INVALID_HANDLE);
    // The caller has 10 itself and no timer in a callback lies below that, so there is nothing to
    // follow.
    EXPECT_EQ(SysTimerSetResetFollowing(h[1]), ERR_FAILED);
    // Taken back before the deletes, as no callback is really running on these timers.
    for (int i : {1, 2, 3}) Info(h[i])->flags &= ~SYSTIMER_FLAG_IN_CALLBACK;

    EXPECT_EQ(SysTimerDelete(h[2]), ERR_OK);
    // The list closes over the gap. A deleted timer is no place to go on from: that is
    // ERR_PARAMETER, unlike ERR_NO_OBJECT at the end of the list.
    EXPECT_EQ(SysTimerGetNext(h[1], &result), h[3]);
    EXPECT_EQ(SysTimerGetNext(h[2], &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    for (int i : {0, 1, 3, 4}) EXPECT_EQ(SysTimerDelete(h[i]), ERR_OK);
    EXPECT_EQ(SysTimerGetFirst(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

// The source ticks on its own thread and may do so before the start has returned and stored
// its id; a one-shot of the shortest interval must be called all the same, once.
TEST_F(TimerTest, AShortOneShotIsCalledOnceEvenWhenItTicksBeforeItsStartReturns) {
    // Whether the tick beats the return of the start varies from run to run, so one round would
    // prove little.
    for (int round = 0; round < 100; ++round) {
        Probe probe;
        SysTimerHandle h = Create(probe, kMs);
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_ONESHOT, 0, 0), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return probe.calls >= 1; })) << "round " << round;
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
        // Checked after the delete, when no further tick can change the count; the wait above
        // would also accept a second call.
        EXPECT_EQ(probe.calls.load(), 1) << "round " << round;
    }
}

TEST_F(TimerTest, TimeStampCountsFromTheMultimediaStart) {
    FrozenClock clock;
    Probe probe;
    SysTimerHandle h = Create(probe, 50 * kMs);
    RTS_UI64 stamp = 0;
    // A timer that was never started has no start time to count from.
    EXPECT_EQ(SysTimerGetTimeStamp(h, &stamp), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysTimerGetTimeStamp(h, nullptr), ERR_PARAMETER);
    clock.At(3 * kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_ONESHOT, 0, 0), ERR_OK);
    // The clock is moved by hand: started at 3 and read at 10, the stamp is 10 - 3 = 7 * kMs.
    clock.At(10 * kMs);
    EXPECT_EQ(SysTimerGetTimeStamp(h, &stamp), ERR_OK);
    EXPECT_EQ(stamp, 7 * kMs);
    // Now the clock stands before the start, and 2 - 3 would wrap around in an unsigned value, so
    // an overflow is reported.
    clock.At(2 * kMs);
    EXPECT_EQ(SysTimerGetTimeStamp(h, &stamp), ERR_VALUE_OVERFLOW);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// An IEC callback: called with {parameter, result} through the cell that holds its address.
Probe g_iecProbe;
// The tests pass 0x1234 or minus one as the parameter, so it cannot carry a probe's address and
// the calls go to one global probe. The parameter is stored before the count, so a test that has
// waited for a call can read it.
extern "C" void IecTimerCallback(SysTimerIecCallbackParam* p) {
    g_iecProbe.param = p->param;
    g_iecProbe.calls.fetch_add(1);
    p->result = 1;
}

TEST_F(TimerTest, IecFunctionsCreateAndRunTimersWithIecCallbacks) {
    // Static, so the cell whose address is handed over stays valid for as long as a timer may call
    // through it.
    static PF_SYSCPU_IEC_FUNCTION cell = reinterpret_cast<PF_SYSCPU_IEC_FUNCTION>(&IecTimerCallback);
    RTS_RESULT created = ERR_FAILED;
    // Split below into a low word of 2 * kMs and a high word of 1; if the high word were dropped,
    // the interval would read back as 2 * kMs.
    const RTS_UI64 interval = 0x100000000ull + 2 * kMs;  // both words of the interval count
    systimercreatecallback2_struct create{&cell, 0x1234, static_cast<RTS_UI32>(interval),
                                          static_cast<RTS_UI32>(interval >> 32), 20, SYSTIMER_TYPE_NONE,
                                          nullptr, &created, RTS_INVALID_HANDLE};
    systimercreatecallback2(&create);
    ASSERT_EQ(created, ERR_OK);
    SysTimerHandle h = create.SysTimerCreateCallback2;
    // The IEC functions hand out an id and not the record's address, so it is translated before
    // the record is looked at.
    EXPECT_EQ(Info(systimer::testing::IecTimer(h))->iecCallback, 1u);

    RTS_UI64 got = 0;
    // The result fields of these calls start as ERR_FAILED, so an ERR_OK can only have been
    // written by the function.
    systimergetinterval_struct get{h, &got, ERR_FAILED};
    systimergetinterval(&get);
    EXPECT_EQ(get.SysTimerGetInterval, ERR_OK);
    EXPECT_EQ(got, interval);
    // The interval so far is more than four seconds; kMs lets the wait for two calls end soon.
    systimersetinterval_struct set{h, kMs, ERR_FAILED};
    systimersetinterval(&set);
    EXPECT_EQ(set.SysTimerSetInterval, ERR_OK);

    systimerstart_struct start{h, SYSTIMER_TYPE_PERIODIC, ERR_FAILED};
    systimerstart(&start);
    EXPECT_EQ(start.SysTimerStart, ERR_OK);
    ASSERT_TRUE(Eventually([] { return g_iecProbe.calls >= 2; }));
    EXPECT_EQ(g_iecProbe.param.load(), 0x1234u);
    RTS_UI64 stamp = 0;
    systimergettimestamp_struct ts{h, &stamp, ERR_FAILED};
    systimergettimestamp(&ts);
    EXPECT_EQ(ts.SysTimerGetTimeStamp, ERR_OK);

    systimerstop_struct stop{h, ERR_FAILED};
    systimerstop(&stop);
    EXPECT_EQ(stop.SysTimerStop, ERR_OK);
    systimerdelete_struct del{h, ERR_FAILED};
    systimerdelete(&del);
    EXPECT_EQ(del.SysTimerDelete, ERR_OK);

    systimercreateevent_struct event{RTS_INVALID_HANDLE, 0, 0, 0, &created, nullptr};
    systimercreateevent(&event);
    EXPECT_EQ(event.SysTimerCreateEvent, RTS_INVALID_HANDLE);
    EXPECT_EQ(created, ERR_NOT_IMPLEMENTED);
    // Preset to ERR_OK, the opposite of what is expected, so the refusal must come from the call.
    systimermaxtimer_struct max{nullptr, ERR_OK};
    systimermaxtimer(&max);
    EXPECT_EQ(max.SysTimerMaxTimer, ERR_NOT_IMPLEMENTED);
}

// IEC code gets ids for its timers: a parameter of -1 reaches its callback as that handle, with
// which it can stop its own timer.
TEST_F(TimerTest, AnIecCallbackOfMinusOneGetsTheHandleIecCodeKnows) {
    static PF_SYSCPU_IEC_FUNCTION cell = reinterpret_cast<PF_SYSCPU_IEC_FUNCTION>(&IecTimerCallback);
    // The probe is shared with the test before, whose calls would otherwise satisfy the wait below
    // at once.
    g_iecProbe.calls = 0;
    RTS_RESULT created = ERR_FAILED;
    systimercreatecallback_struct create{&cell, SYSTIMER_PARAM_OWN_HANDLE, static_cast<RTS_UI32>(kMs), 0, 20, nullptr,
                                         &created, RTS_INVALID_HANDLE};
    systimercreatecallback(&create);
    ASSERT_EQ(created, ERR_OK);
    systimerstart_struct start{create.SysTimerCreateCallback, SYSTIMER_TYPE_PERIODIC, ERR_FAILED};
    systimerstart(&start);
    ASSERT_EQ(start.SysTimerStart, ERR_OK);
    ASSERT_TRUE(Eventually([] { return g_iecProbe.calls >= 1; }));
    // The callback must get the id returned by the create call and not the handle of the timer
    // behind it; only 32 bits are compared, as IEC parameters have that width.
    EXPECT_EQ(g_iecProbe.param.load(), static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(create.SysTimerCreateCallback)));
    systimerdelete_struct del{create.SysTimerCreateCallback, ERR_FAILED};
    systimerdelete(&del);
    EXPECT_EQ(del.SysTimerDelete, ERR_OK);
}

// Application code keeps timer handles in variables: one it deleted before, one it never got
// from systimercreatecallback (a timer of the runtime's own, a made-up value), or zero. Every IEC
// timer function refuses them with ERR_PARAMETER, logs each once, and reaches no timer; a deleted
// handle never names the timer created next in its record.
TEST_F(TimerTest, IecFunctionsRefuseDeletedForeignAndZeroHandles) {
    static PF_SYSCPU_IEC_FUNCTION cell = reinterpret_cast<PF_SYSCPU_IEC_FUNCTION>(&IecTimerCallback);
    RTS_RESULT created = ERR_FAILED;
    systimercreatecallback_struct create{&cell, 1, static_cast<RTS_UI32>(kMs), 0, 20, nullptr, &created,
                                         RTS_INVALID_HANDLE};
    systimercreatecallback(&create);
    ASSERT_EQ(created, ERR_OK);
    systimerdelete_struct del{create.SysTimerCreateCallback, ERR_FAILED};
    systimerdelete(&del);
    ASSERT_EQ(del.SysTimerDelete, ERR_OK);
    Probe probe;
    // Created right after the delete, so it can take over the freed record. It also serves as the
    // foreign handle: a real timer, but not one that systimercreatecallback handed out.
    SysTimerHandle own = Create(probe, kMs);
    // Readable and aligned, so neither a null check nor an alignment check tells it from a real
    // record.
    alignas(16) static RTS_UI8 lookalike[512] = {};
    RTS_UI64 value = 0;
    using Call = std::function<RTS_RESULT(SysTimerHandle)>;
    // Each call presets its result to ERR_OK, so a function that returned without writing a
    // refusal would be noticed.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"start", [](SysTimerHandle h) { systimerstart_struct p{h, SYSTIMER_TYPE_PERIODIC, ERR_OK}; systimerstart(&p); return p.SysTimerStart; }},
        {"stop", [](SysTimerHandle h) { systimerstop_struct p{h, ERR_OK}; systimerstop(&p); return p.SysTimerStop; }},
        {"getinterval", [&](SysTimerHandle h) { systimergetinterval_struct p{h, &value, ERR_OK}; systimergetinterval(&p); return p.SysTimerGetInterval; }},
        {"setinterval", [](SysTimerHandle h) { systimersetinterval_struct p{h, 2 * kMs, ERR_OK}; systimersetinterval(&p); return p.SysTimerSetInterval; }},
        {"gettimestamp", [&](SysTimerHandle h) { systimergettimestamp_struct p{h, &value, ERR_OK}; systimergettimestamp(&p); return p.SysTimerGetTimeStamp; }},
        {"delete", [](SysTimerHandle h) { systimerdelete_struct p{h, ERR_OK}; systimerdelete(&p); return p.SysTimerDelete; }},
    };
    const struct {
        const char* what;
        SysTimerHandle handle;
    } handles[] = {{"deleted", create.SysTimerCreateCallback}, {"the runtime's own", own}, {"made up", lookalike},
                   {"zero", nullptr}};
    for (const auto& handle : handles) {
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        // Counted per handle: the six calls that follow may add one log entry between them, not
        // six.
        const size_t before = Logged(text);
        for (const auto& [name, call] : calls) {
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, systimer" << name;
        }
        EXPECT_EQ(Logged(text), before + 1) << handle.what;
    }
    // The runtime's timer was neither started nor deleted.
    EXPECT_EQ(OsTimer(own), SYSTIMER_NO_OS_TIMER);
    // The direct function still accepts this handle; only the IEC functions refuse it.
    EXPECT_EQ(SysTimerDelete(own), ERR_OK);
}

// Timers still running when the runtime ends are stopped before their records go.
TEST_F(TimerTest, TheExitStopsTimersThatStillRun) {
    Probe probe;
    SysTimerHandle h = Create(probe, kMs);
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return probe.calls >= 2; }));
    CMExit();
    // The exit has taken the record with it, so from here on only the probe is looked at and the
    // handle is not deleted.
    const int afterExit = probe.calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probe.calls.load(), afterExit);
    SetUp();  // TearDown ends the runtime again
}

}  // namespace
