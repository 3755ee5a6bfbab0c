// Exceptions in timer callbacks, the running timer as seen by its callback, and callbacks that
// stop or delete their own timer.
#include "SysTimerTestSupport.h"

#include "SysExceptItf.h"

#include <chrono>
#include <sys/mman.h>
#include <thread>

using namespace timertest;

namespace {

// Runs periodic timers whose callbacks fault, raise an exception, look up their own timer or end
// it, then checks the outcome in the timer's record and in what the exception handler noted.
// StartWith creates and starts each timer; from then on the callback runs on the timer's thread
// while the test thread polls with Eventually, so the data they exchange is atomic. Faults come
// from writing to one shared page mapped without access rights. Callback parameters point to
// locals of the test, so the timer has to end before they go out of scope.
void* NoAccessPage() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

struct FaultLog {
    std::atomic<int> handled{0};
    std::atomic<RTS_UI32> code{0};
    std::atomic<SysTimerHandle> timer{RTS_INVALID_HANDLE};
};
FaultLog g_faults;

RTS_RESULT RecordingHandler(SysTimerHandle hTimer, RTS_UI32 ulCode, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) {
    g_faults.timer = hTimer;
    g_faults.code = ulCode;
    // Counted last, so a test that sees the new count also sees the timer and code that belong to
    // it.
    g_faults.handled.fetch_add(1);
    return ERR_OK;
}

std::atomic<int> g_faultingCalls{0};
void FaultingCallback(RTS_UINTPTR) {
    // Counted before the write, because the fault keeps control from getting past it.
    g_faultingCalls.fetch_add(1);
    *static_cast<volatile int*>(NoAccessPage()) = 1;
}

class TimerFault : public TimerTest {
protected:
    // The log and the counter are globals that outlive a test; without the reset, exact counts
    // such as handled == 1 would depend on which tests ran before.
    void SetUp() override {
        TimerTest::SetUp();
        g_faults.handled = 0;
        g_faults.code = 0;
        g_faults.timer = RTS_INVALID_HANDLE;
        g_faultingCalls = 0;
    }
    static SysTimerHandle StartWith(PFSYSTIMERCALLBACK callback, RTS_UINTPTR param,
                                    PFSYSTIMEREXCEPTIONHANDLER handler = nullptr) {
        RTS_RESULT result = ERR_FAILED;
        SysTimerHandle h = SysTimerCreateCallback(callback, param, 0, kMs, 10, handler, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        return h;
    }
};

TEST_F(TimerFault, AProcessorFaultInTheCallbackReachesTheTimersHandlerAndStopsTheTimer) {
    SysTimerHandle h = StartWith(FaultingCallback, 0, RecordingHandler);
    // The handler count is read next without another wait, so the handler must have run by the
    // time the source id is cleared.
    ASSERT_TRUE(Eventually([&] { return OsTimer(h) == SYSTIMER_NO_OS_TIMER; }));
    EXPECT_EQ(g_faults.handled.load(), 1);
    EXPECT_EQ(g_faults.code.load(), RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(g_faults.timer.load(), h);
    EXPECT_EQ(Info(h)->flags & (SYSTIMER_FLAG_MULTIMEDIA | SYSTIMER_FLAG_IN_CALLBACK), 0u);
    // Long enough for several more periods: a source that still ticked would push the count past
    // 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_faultingCalls.load(), 1);

    // Stopped, not broken: it starts again (and faults again).
    ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
    // The count is part of the condition because a cleared source id alone could not tell this
    // stop from the first one.
    ASSERT_TRUE(Eventually([&] { return g_faults.handled == 2 && OsTimer(h) == SYSTIMER_NO_OS_TIMER; }));
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// Try frames inside a callback hang from the timer's own anchor: the fault resumes the frame,
// and the timer goes on.
struct Protected {
    std::atomic<int> caught{0};
    std::atomic<RTS_UI32> code{0};
    std::atomic<bool> anchored{false};
};
// The write in the loop never completes. The fault brings control back to the set jump,
// SysExceptTry then no longer gives 0, the loop ends and SysExceptCatch reports ERR_OK.
void ProtectedCallback(RTS_UINTPTR param) {
    auto* p = reinterpret_cast<Protected*>(param);
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        SysTimerInfo* self = SysTimerGetInfo(SysTimerGetCurrent(nullptr), nullptr);
        // Noted before the write, since nothing after the write in this body is reached.
        p->anchored = self != nullptr && self->pTryFrame == &frame;
        *static_cast<volatile int*>(NoAccessPage()) = 1;
    }
    if (SysExceptCatch(&frame) == ERR_OK) {
        p->code = frame.code;
        p->caught.fetch_add(1);
    }
}

TEST_F(TimerFault, ATryFrameInTheCallbackTakesTheFaultAndTheTimerGoesOn) {
    Protected p;
    SysTimerHandle h = StartWith(ProtectedCallback, reinterpret_cast<RTS_UINTPTR>(&p), RecordingHandler);
    // One catch would also be seen if the timer stopped afterwards; three need ticks that follow a
    // caught fault.
    ASSERT_TRUE(Eventually([&] { return p.caught >= 3; }));
    EXPECT_TRUE(p.anchored.load());
    EXPECT_EQ(p.code.load(), RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_NE(OsTimer(h), SYSTIMER_NO_OS_TIMER);
    // The timer does have a handler, but a fault taken by the frame must not reach it as well.
    EXPECT_EQ(g_faults.handled.load(), 0);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// IEC code raising a runtime exception in its timer callback: the dispatcher stops the timer.
struct Raised {
    std::atomic<int> calls{0};
    std::atomic<RTS_RESULT> result{0};
};
void RaisingCallback(RTS_UINTPTR param) {
    auto* r = reinterpret_cast<Raised*>(param);
    // Only the first call raises; later ones just count, so a timer that was not stopped shows up
    // as calls > 1.
    if (r->calls.fetch_add(1) > 0) return;
    sysexceptgenerateexception_struct raise{RTSEXCPT_WATCHDOG, ERR_FAILED};
    sysexceptgenerateexception(&raise);
    r->result = raise.SysExceptGenerateException;
}

TEST_F(TimerFault, ARaisedExceptionStopsTheTimerOfTheCallback) {
    Raised r;
    SysTimerHandle h = StartWith(RaisingCallback, reinterpret_cast<RTS_UINTPTR>(&r), RecordingHandler);
    // The result starts at 0 and is stored after the raise has returned. The timer must already be
    // stopped by then, so the checks below need no wait.
    ASSERT_TRUE(Eventually([&] { return r.result.load() != 0; }));
    EXPECT_EQ(r.result.load(), SYSEXCEPT_HANDLED);
    EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
    EXPECT_EQ(g_faults.handled.load(), 1);
    EXPECT_EQ(g_faults.code.load(), RTSEXCPT_WATCHDOG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r.calls.load(), 1);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// The current timer is the one whose callback runs on the calling thread, and only there.
struct Holding {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<SysTimerHandle> seen{nullptr};
};
void HoldingCallback(RTS_UINTPTR param) {
    auto* hold = reinterpret_cast<Holding*>(param);
    // Stored before inside is set, so the test may read it as soon as it sees inside.
    hold->seen = SysTimerGetCurrent(nullptr);
    hold->inside = true;
    while (!hold->release) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

TEST_F(TimerFault, GetCurrentAnswersOnlyOnTheThreadOfTheRunningCallback) {
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysTimerGetCurrent(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);

    Holding hold;
    SysTimerHandle h = StartWith(HoldingCallback, reinterpret_cast<RTS_UINTPTR>(&hold));
    ASSERT_TRUE(Eventually([&] { return hold.inside.load(); }));
    EXPECT_EQ(hold.seen.load(), h);
    EXPECT_NE(Info(h)->flags & SYSTIMER_FLAG_IN_CALLBACK, 0u);
    // Asked while the callback is still held in its loop: a running timer alone is not enough, the
    // calling thread must be the one running the callback.
    EXPECT_EQ(SysTimerGetCurrent(&result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    // Released before the delete, as the callback would otherwise loop on and keep using the local
    // hold.
    hold.release = true;
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

TEST_F(TimerFault, TheDispatcherFindsTheTimerHandlerByItsRunningSource) {
    Holding hold;
    // Set before the start, so the callback returns at once; this test only needs the id of a live
    // source.
    hold.release = true;
    SysTimerHandle h = StartWith(HoldingCallback, reinterpret_cast<RTS_UINTPTR>(&hold), RecordingHandler);
    const SysCpuContext context{1, 2, 3};
    // Called from the test thread, where no timer is current, so only the source id can lead to
    // the timer and its handler.
    EXPECT_EQ(SysTimerGenerateException(OsTimer(h), RTSEXCPT_CYCLE_TIME_EXCEED, context), ERR_OK);
    EXPECT_EQ(g_faults.timer.load(), h);
    EXPECT_EQ(g_faults.code.load(), RTSEXCPT_CYCLE_TIME_EXCEED);
    // Read before the stop, which clears the id in the record.
    const RTS_UI32 wasRunning = OsTimer(h);
    EXPECT_EQ(SysTimerStop(h), ERR_OK);
    // A stopped timer's old source id no longer names it.
    EXPECT_EQ(SysTimerGenerateException(wasRunning, RTSEXCPT_WATCHDOG, context), ERR_FAILED);
    EXPECT_EQ(g_faults.handled.load(), 1);
    EXPECT_EQ(SysTimerDelete(h), ERR_OK);
}

// Callbacks that end their own timer: from inside a call nothing may be waited for, and the
// record of a deleted timer may only go once the call has returned.
struct SelfEnding {
    std::atomic<int> calls{0};
    std::atomic<RTS_RESULT> result{ERR_FAILED};
    bool deleteIt = false;
};
void SelfEndingCallback(RTS_UINTPTR param) {
    auto* self = reinterpret_cast<SelfEnding*>(param);
    // Later calls only count, so a timer that failed to end would be noticed by calls rising above
    // 1.
    if (self->calls.fetch_add(1) > 0) return;
    SysTimerHandle h = SysTimerGetCurrent(nullptr);
    self->result = self->deleteIt ? SysTimerDelete(h) : SysTimerStop(h);
}

TEST_F(TimerFault, ACallbackCanStopOrDeleteItsOwnTimer) {
    for (bool deleteIt : {false, true}) {
        SelfEnding self;
        self.deleteIt = deleteIt;
        SysTimerHandle h = StartWith(SelfEndingCallback, reinterpret_cast<RTS_UINTPTR>(&self));
        ASSERT_TRUE(Eventually([&] { return self.result.load() == ERR_OK; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(self.calls.load(), 1);
        if (deleteIt) {
            // The callback has already deleted the timer, so the handle must name nothing and this
            // round skips the delete at the end.
            EXPECT_EQ(SysTimerGetInfo(h, nullptr), nullptr);
            continue;
        }
        EXPECT_EQ(OsTimer(h), SYSTIMER_NO_OS_TIMER);
        // Started again from outside: the ended source is given up, a new one runs.
        ASSERT_EQ(SysTimerStart(h, SYSTIMER_TYPE_PERIODIC, 0, 0), ERR_OK);
        // One call is left from the first run, so 3 means two ticks of the new source.
        ASSERT_TRUE(Eventually([&] { return self.calls >= 3; }));
        EXPECT_EQ(SysTimerDelete(h), ERR_OK);
    }
}

}  // namespace
