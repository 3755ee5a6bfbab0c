// Raising exceptions in software: texts and mapping, try frames and their anchors (task, timer,
// start-up), the handler table, stopping what raised an exception, the IEC functions.
#include "ExceptTestSupport.h"

#include "PalMem.h"
#include "SysExceptLinux.h"
#include "SysExceptTimer.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

using namespace excepttest;

namespace {

// Runs while statics are initialised, so the environment is known before any test starts.
// GoogleTest owns the object and deletes it; the variable is only there to make the call.
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

// Handlers are plain functions: their calls are counted per slot.
std::atomic<int> g_calls[8];
// The one answer given by all counting handlers; a test sets it to decide whether an exception
// counts as handled.
std::atomic<RTS_RESULT> g_answer{ERR_OK};
// Handlers get no user data, so each slot needs a function with an address of its own: every N
// makes one. N must stay below 8, the size of g_calls.
template <int N>
RTS_RESULT CountingHandler(RTS_UI32, RTS_UI32, SysCpuContext) {
    ++g_calls[N];
    return g_answer.load();
}

class SysExceptTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto& c : g_calls) c = 0;
        g_answer = ERR_OK;
        ASSERT_EQ(SysExceptRegisterInterface(CountingHandler<0>), ERR_OK);
    }
    // Removes only the handler of slot 0. A test that registers more has to take them out itself,
    // or they stay in the table for the tests after it.
    void TearDown() override { SysExceptUnregisterInterface(CountingHandler<0>); }
};

TEST(SysExceptText, CodesAndTheirTexts) {
    struct Case {
        RTS_UI32 code;
        const char* text;
        RTS_RESULT result;
    };
    // The number in a vendor text is the low 12 bits of the code: 0x3ABC gives 0xABC, which is
    // 2748, and 0x2005 gives 5. With 0x2000 those bits are 0 and the number is left out. An
    // unknown code still fills the buffer, but the result is ERR_PARAMETER.
    for (Case c : {Case{0x51, "AccessViolation", ERR_OK}, Case{0x1010, "OmittedCycle watchdog", ERR_OK},
                   Case{0x157, "FPU Underflow", ERR_OK}, Case{0x30, "UNKNOWN", ERR_PARAMETER},
                   Case{0x2000, "VendorException", ERR_OK}, Case{0x2005, "VendorException 5", ERR_OK},
                   Case{0x3ABC, "VendorException 2748", ERR_OK}}) {
        char text[64];
        EXPECT_EQ(SysExceptConvertToString(c.code, text, sizeof(text)), c.result) << std::hex << c.code;
        EXPECT_STREQ(text, c.text);
    }
    // Seven bytes hold the six letters of "Access" and the closing zero. A cut text still counts
    // as success.
    char small[7];
    EXPECT_EQ(SysExceptConvertToString(0x51, small, sizeof(small)), ERR_OK);
    EXPECT_STREQ(small, "Access") << "cut to the buffer";
    EXPECT_EQ(SysExceptConvertToString(0x51, nullptr, 10), ERR_PARAMETER);
}

TEST(SysExceptText, OperatingSystemStatusCodesMap) {
    // The last two pairs have no mapping and come back unchanged, so a code that is already the
    // runtime's own passes through.
    for (auto [status, code] : {std::pair<RTS_UI32, RTS_UI32>{0xC0000005u, 0x51}, {0x80000002u, 0x100},
                                {0xC0000094u, 0x102}, {0xC00000FDu, 0x54}, {0xC0000093u, 0x157},
                                {0x50u, 0x50}, {0x12345u, 0x12345}}) {
        EXPECT_EQ(SysExceptMapException(status), code) << std::hex << status;
    }
}

TEST_F(SysExceptTest, AProcessorFaultResumesTheInnermostFrameOnly) {
    ExceptionEvents events;
    RTS_UI32 osHandle = 0;
    RunInTask([&](SysTaskHandle h) {
        // Kept for the check after RunInTask, when the task can no longer be asked.
        osHandle = SysTaskGetOSHandle(h);
        SysExceptTryFrame frame;
        frame.entered = 0;
        volatile int reached = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            EXPECT_EQ(InfoOf(h)->pTryFrame, &frame);
            // Doesn't return here: the raise jumps to SYSEXCEPT_SETJMP above, so reached stays 0.
            // With SYSEXCEPT_MAPPING_OS the status code is translated first, and both the frame
            // and the event see RTSEXCPT_ACCESS_VIOLATION.
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, 0xC0000005u, SYSEXCEPT_MAPPING_OS,
                                       SysCpuContext{0x11, 0x22, 0x33});
            reached = 1;
        }
        EXPECT_EQ(reached, 0);
        EXPECT_EQ(frame.code, RTSEXCPT_ACCESS_VIOLATION);
        // The context given by the raiser arrives unchanged: 0x11 was its first value, 0x33 its
        // third.
        EXPECT_EQ(frame.context.IP, 0x11u);
        EXPECT_EQ(frame.context.SP, 0x33u);
        EXPECT_EQ(SysExceptCatch(&frame), ERR_OK);
        // The first catch used the exception up, so neither a second catch nor one with the
        // matching code finds anything.
        EXPECT_EQ(SysExceptCatch(&frame), ERR_FAILED) << "caught exactly once";
        EXPECT_EQ(SysExceptCatchException(&frame, RTSEXCPT_ACCESS_VIOLATION), ERR_FAILED);
        EXPECT_EQ(InfoOf(h)->pTryFrame, nullptr);
    });
    ASSERT_EQ(events.raised().size(), 1u);
    EXPECT_EQ(events.raised()[0].ulCode, RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(events.raised()[0].ulOSTaskHandle, osHandle);
    EXPECT_TRUE(events.callingHandlers().empty());
    EXPECT_EQ(g_calls[0].load(), 0);
}

// A watchdog is not a fault of the running code, so the raise does not jump: it returns to the
// caller, and the body runs to its end. The task's anchor is empty from then on, until the inner
// frame is left and links its previous one again.
TEST_F(SysExceptTest, ARuntimeConditionClearsTheAnchorAndCallsTheHandlers) {
    ExceptionEvents events;
    RunInTask([&](SysTaskHandle h) {
        SysExceptTryFrame outer;
        outer.entered = 0;
        SYSEXCEPT_SETJMP(&outer);
        while (SysExceptTry(&outer) == 0) {
            SysExceptTryFrame inner;
            inner.entered = 0;
            volatile int reached = 0;
            SYSEXCEPT_SETJMP(&inner);
            while (SysExceptTry(&inner) == 0) {
                EXPECT_EQ(SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE,
                                                     SysCpuContext{}),
                          ERR_OK);
                EXPECT_EQ(InfoOf(h)->pTryFrame, nullptr) << "no frame of this thread stays linked";
                reached = 1;
            }
            EXPECT_EQ(reached, 1) << "not resumed";
            // Nothing was delivered to the frame, so there is nothing to catch.
            EXPECT_EQ(SysExceptCatch(&inner), ERR_FAILED);
            EXPECT_EQ(InfoOf(h)->pTryFrame, &outer) << "the frame's second try puts its previous back";
        }
    });
    ASSERT_EQ(events.raised().size(), 1u);
    ASSERT_EQ(events.callingHandlers().size(), 1u);
    EXPECT_EQ(events.callingHandlers()[0].ulCode, RTSEXCPT_WATCHDOG);
    // The raise passed an all-zero context, so an IP other than 0 must have been filled in on the
    // way.
    EXPECT_NE(events.raised()[0].context.IP, 0u) << "the raiser's context was taken";
    EXPECT_EQ(g_calls[0].load(), 1);
}

TEST_F(SysExceptTest, NestedFramesResumeInnermostFirst) {
    RunInTask([&](SysTaskHandle h) {
        SysExceptTryFrame outer;
        outer.entered = 0;
        SYSEXCEPT_SETJMP(&outer);
        while (SysExceptTry(&outer) == 0) {
            SysExceptTryFrame inner;
            inner.entered = 0;
            SYSEXCEPT_SETJMP(&inner);
            while (SysExceptTry(&inner) == 0) {
                SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, SYSEXCEPT_MAPPING_NONE,
                                           SysCpuContext{1, 1, 1});
            }
            // Asking for another code fails but leaves the exception in the frame; the next line
            // can still catch it.
            EXPECT_EQ(SysExceptCatchException(&inner, RTSEXCPT_OVERFLOW), ERR_FAILED);
            EXPECT_EQ(SysExceptCatchException(&inner, RTSEXCPT_DIVIDEBYZERO), ERR_OK);
            EXPECT_EQ(InfoOf(h)->pTryFrame, &outer);
            // Raised in the body of the outer block once the inner one is done, so it jumps to the
            // outer SYSEXCEPT_SETJMP and ends that loop.
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_FPU_OVERFLOW, SYSEXCEPT_MAPPING_NONE,
                                       SysCpuContext{2, 2, 2});
        }
        EXPECT_EQ(outer.code, RTSEXCPT_FPU_OVERFLOW);
        EXPECT_EQ(SysExceptCatch(&outer), ERR_OK);
        EXPECT_EQ(InfoOf(h)->pTryFrame, nullptr);
    });
    EXPECT_EQ(g_calls[0].load(), 0);
}

TEST_F(SysExceptTest, TheHandlerTableGrowsAndEveryHandlerIsCalled) {
    // With the handler from SetUp these make seven counting handlers.
    const PFSYSEXCEPTHANDLER more[] = {CountingHandler<1>, CountingHandler<2>, CountingHandler<3>,
                                       CountingHandler<4>, CountingHandler<5>, CountingHandler<6>};
    for (PFSYSEXCEPTHANDLER h : more) ASSERT_EQ(SysExceptRegisterInterface(h), ERR_OK);
    g_answer = SYSEXCEPT_HANDLED;
    // The test thread has no try frame, so the raise goes to the handlers. Each one answers
    // SYSEXCEPT_HANDLED, and still each is called once: a handled answer does not cut the round
    // short, but it does become the result.
    EXPECT_EQ(SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE,
                                         SysCpuContext{}),
              SYSEXCEPT_HANDLED);
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(g_calls[i].load(), 1) << "handler " << i;
    for (PFSYSEXCEPTHANDLER h : more) EXPECT_EQ(SysExceptUnregisterInterface(h), ERR_OK);
    // Its only entry went in the loop above, so a second removal finds nothing.
    EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler<6>), ERR_FAILED);
}

// Hand-over between dispatch and test: the handler sets 1 when the dispatch has reached it, the
// test sets 2 to let it go on.
std::atomic<int> g_blockStep{0};
RTS_RESULT BlockingHandler(RTS_UI32, RTS_UI32, SysCpuContext) {
    g_blockStep = 1;
    while (g_blockStep.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ERR_OK;
}

// A component loaded while tasks run registers its handler while an exception is being
// dispatched: the table that the growth replaces stays readable for that dispatch.
TEST_F(SysExceptTest, AHandlerRegisteredDuringADispatchLeavesItsTableReadable) {
    constexpr int kBefore = 6;  // the table has grown onto the heap before the dispatch
    // The same function may be registered repeatedly: each registration is an entry of its own, is
    // called on its own and needs its own removal. That is why slot 2 ends at 6 calls and is
    // unregistered six times.
    for (int i = 0; i < kBefore; ++i) ASSERT_EQ(SysExceptRegisterInterface(CountingHandler<2>), ERR_OK);
    ASSERT_EQ(SysExceptRegisterInterface(BlockingHandler), ERR_OK);
    g_blockStep = 0;
    // A second thread is needed, because the dispatch stays inside BlockingHandler until this
    // thread has enlarged the table.
    std::thread dispatch([] {
        SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{});
    });
    ASSERT_TRUE(Eventually([] { return g_blockStep.load() == 1; }));
    constexpr int kMore = 24;  // grows the table at least twice
    // These registrations replace the table while the dispatch is still walking it.
    for (int i = 0; i < kMore; ++i) ASSERT_EQ(SysExceptRegisterInterface(CountingHandler<1>), ERR_OK);
    g_blockStep = 2;
    dispatch.join();
    EXPECT_EQ(g_calls[0].load(), 1);
    // The handlers registered before the dispatch must all have been called. Whether the late ones
    // in slot 1 see this exception is left open on purpose of the check: their count is not looked
    // at.
    EXPECT_EQ(g_calls[2].load(), kBefore);
    for (int i = 0; i < kMore; ++i) EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler<1>), ERR_OK);
    for (int i = 0; i < kBefore; ++i) EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler<2>), ERR_OK);
    EXPECT_EQ(SysExceptUnregisterInterface(BlockingHandler), ERR_OK);
}

// Task body that shows it is alive by counting about every 200 microseconds, and ends by itself
// once an exit is requested. exitRequest is a plain field set by another thread, so it is read
// atomically.
RTS_UI32 Idle(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        ++*static_cast<std::atomic<int>*>(p->pParam);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(SysExceptTest, GenerateException2StopsTheTaskOnce) {
    std::atomic<int> loops{0};
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("StopMe", Idle, &loops, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    const RTS_UI32 os = SysTaskGetOSHandle(h);
    // A created task is suspended until its first resume. If the raise suspended it once more, the
    // single SysTaskResume below would not set it running.
    EXPECT_EQ(SysExceptGenerateException2(os, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{}, 1), ERR_OK)
        << "already suspended: not suspended again";
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return loops.load() > 0; })) << "one resume lets it run";

    g_answer = SYSEXCEPT_HANDLED;
    // With 0 as last argument the handlers' answer decides: handled, the task runs on; in the next
    // raise, unhandled, it is suspended.
    EXPECT_EQ(SysExceptGenerateException2(os, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{}, 0),
              SYSEXCEPT_HANDLED);
    EXPECT_EQ(InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED, 0u) << "handled and not to be stopped";

    g_answer = ERR_OK;
    // The counting handler answers ERR_OK now, yet the result is SYSEXCEPT_HANDLED: the call has
    // dealt with the exception by stopping the task.
    EXPECT_EQ(SysExceptGenerateException2(os, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{}, 0),
              SYSEXCEPT_HANDLED);
    EXPECT_NE(InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED, 0u);
    const int frozen = loops.load();
    // A running task would count up many times in these 20 ms, as it sleeps only 200 microseconds
    // a round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(loops.load(), frozen);
    EXPECT_NE(InfoOf(h)->flags & SYSTASK_FLAG_EXCEPTION, 0u) << "SysTask's own handler saw it";

    EXPECT_EQ(SysExceptGenerateException2(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE,
                                          SysCpuContext{}, 1),
              ERR_NOT_SUPPORTED)
        << "the test thread is neither task nor timer";
    // The task must run again to see the exit request and end itself, which is what ERR_OK from
    // SysTaskExit needs.
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

TEST_F(SysExceptTest, TheIecRaiseStopsTheCallingTask) {
    ExceptionEvents events;
    // Starts with a value the call is not expected to give, so the later check can't pass by
    // accident.
    std::atomic<RTS_RESULT> iecResult{ERR_PARAMETER};
    std::atomic<int> stage{0};
    TaskRun run;
    run.fn = [&](SysTaskHandle) {
        stage = 1;
        sysexceptgenerateexception_struct raise{RTSEXCPT_CYCLE_TIME_EXCEED, ERR_PARAMETER};
        // The task is held inside this call. It returns only after the test has resumed the task,
        // and the result is stored then.
        sysexceptgenerateexception(&raise);
        iecResult = raise.SysExceptGenerateException;
        stage = 2;
    };
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("IecRaise", RunBody, &run, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return (InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED) != 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still 1 after the wait: the statements after the raise have not run.
    EXPECT_EQ(stage.load(), 1) << "held by its own raise";
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return stage.load() == 2; }));
    EXPECT_EQ(iecResult.load(), SYSEXCEPT_HANDLED);
    ASSERT_EQ(events.raised().size(), 1u);
    EXPECT_EQ(events.raised()[0].ulOSTaskHandle, SysTaskGetOSHandle(h));
    EXPECT_NE(events.raised()[0].context.IP, 0u);
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);

    // The result fields start as ERR_OK, so ERR_NOT_IMPLEMENTED at the end shows that each
    // function really wrote its result.
    sysexceptenableseh_struct enable{ERR_OK};
    sysexceptenableseh(&enable);
    sysexceptdisableseh_struct disable{ERR_OK};
    sysexceptdisableseh(&disable);
    sysexceptenableseh2_struct enable2{0, ERR_OK};
    sysexceptenableseh2(&enable2);
    sysexceptdisableseh2_struct disable2{0, ERR_OK};
    sysexceptdisableseh2(&disable2);
    for (RTS_RESULT r : {enable.SysExceptEnableSEH, disable.SysExceptDisableSEH, enable2.SysExceptEnableSEH2,
                         disable2.SysExceptDisableSEH2}) {
        EXPECT_EQ(r, ERR_NOT_IMPLEMENTED);
    }
}

// Two places in the runtime's own code that raise through the IEC function (different codes,
// so that the compiler keeps them apart).
__attribute__((noinline)) void RaiseAtPlaceOne() {
    sysexceptgenerateexception_struct raise{RTSEXCPT_CYCLE_TIME_EXCEED, ERR_OK};
    sysexceptgenerateexception(&raise);
}
__attribute__((noinline)) void RaiseAtPlaceTwo() {
    sysexceptgenerateexception_struct raise{RTSEXCPT_WATCHDOG, ERR_OK};
    sysexceptgenerateexception(&raise);
}

TEST_F(SysExceptTest, ARaiseWithoutContextReportsThePlaceOfTheCall) {
    ExceptionEvents events;
    // On the test thread (no task, no anchor): the handlers see it, nothing is stopped.
    RaiseAtPlaceOne();
    RaiseAtPlaceTwo();
    // Asserted and not just expected, because the next lines index both events. They come in the
    // order of the calls.
    ASSERT_EQ(events.raised().size(), 2u);
    const RTS_UINTPTR one = events.raised()[0].context.IP;
    const RTS_UINTPTR two = events.raised()[1].context.IP;
    EXPECT_NE(one, two);
    // Each is the return address of the call in its own function.
    const auto placeOne = reinterpret_cast<RTS_UINTPTR>(&RaiseAtPlaceOne);
    const auto placeTwo = reinterpret_cast<RTS_UINTPTR>(&RaiseAtPlaceTwo);
    // A return address lies behind the start of the function that made the call. These functions
    // are tiny, so less than 1024 bytes is a generous limit; an address inside the raise function
    // itself would be wrong. This needs the noinline above.
    EXPECT_TRUE(one > placeOne && one - placeOne < 1024) << std::hex << one << " " << placeOne;
    EXPECT_TRUE(two > placeTwo && two - placeTwo < 1024) << std::hex << two << " " << placeTwo;
    EXPECT_NE(events.raised()[0].context.SP, 0u);
}

// A jump back to a try frame hands the platform only a stretch of the thread's own stack: three
// pages stand for two stacks with a guard between them.
TEST(SysExceptJump, OnlyAStretchOfTheThreadsOwnStackIsHandedOn) {
    // Layout from low to high: the other stack, the guard, the thread's stack. The frame is 64
    // bytes below the top of the third page.
    const RTS_UINTPTR page = pal::PageSize();
    auto* pages = static_cast<RTS_UI8*>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    const auto other = reinterpret_cast<RTS_UINTPTR>(pages);
    const auto guard = other + page;
    const auto stack = guard + page;
    const void* frame = pages + 3 * page - 64;
    struct Case {
        const char* what;
        RTS_UINTPTR sp;
        RTS_UINTPTR expected;
    };
    // With pages of 4096 bytes the frame is at stack + 4032. An SP of stack + 100 is below it and
    // is kept. One at guard + 8 is raised to stack, the first byte that can be used. From the
    // other stack the guard lies between, and stack + 4088 is above the frame: both give 0, as no
    // stretch leads up to the frame.
    for (const Case& c : {Case{"below the frame", stack + 100, stack + 100},
                          Case{"an overflow into the guard", guard + 8, stack},
                          Case{"another stack", other + 8, 0},
                          Case{"a small number", 0x20, 0},
                          Case{"above the frame", stack + page - 8, 0},
                          Case{"none", 0, 0}}) {
        EXPECT_EQ(sysexcept::JumpStartSp(c.sp, frame), c.expected) << c.what;
    }
    munmap(pages, 3 * page);

    // A frame on this thread's stack: a bogus SP gives way to where the jump starts from.
    volatile RTS_UI8 local = 0;
    const auto here = reinterpret_cast<RTS_UINTPTR>(&local);
    // The same 0x20 gave 0 in the table, where the frame was not on the running thread's stack.
    // Here it is, so a start below the local variable can be found.
    const RTS_UINTPTR start = sysexcept::JumpStartSp(0x20, const_cast<RTS_UI8*>(&local));
    EXPECT_NE(start, 0u);
    EXPECT_LT(start, here);
}

// The timer component as these tests need it: one timer, whose callback "runs" on a thread that
// says so. Its functions below stand in for the component's own, which the test does not link.
thread_local bool t_inTimerCallback = false;
SysTimerInfo g_timer{};
std::atomic<int> g_timerStops{0};
// The address of the one timer serves as its handle; the functions at the end of the file compare
// against it.
RTS_HANDLE TimerHandle() { return &g_timer; }

TEST_F(SysExceptTest, ATimerCallbackHasItsOwnAnchorAndIsStopped) {
    g_timer = {};
    // The number by which the second raise below names this timer, in place of a task's handle.
    g_timer.osTimer = 0x4242;
    g_timerStops = 0;
    // A thread of its own, since the flag is thread-local: only this thread passes for a timer
    // callback, and the test thread stays neither task nor timer.
    std::thread([&] {
        t_inTimerCallback = true;
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            // The frame hangs from the timer's record, as there is no task on this thread to hold
            // it.
            EXPECT_EQ(g_timer.pTryFrame, &frame);
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ARRAYBOUNDS, SYSEXCEPT_MAPPING_NONE,
                                       SysCpuContext{});
        }
        EXPECT_EQ(SysExceptCatch(&frame), ERR_OK);
        EXPECT_EQ(g_timer.pTryFrame, nullptr);
        t_inTimerCallback = false;
    }).join();
    EXPECT_EQ(g_calls[0].load(), 0);

    // Raised from outside the callback, by the timer's number. The stop arrives in SysTimerStop
    // below, which counts it.
    EXPECT_EQ(SysExceptGenerateException2(0x4242, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{}, 1),
              SYSEXCEPT_HANDLED);
    EXPECT_EQ(g_timerStops.load(), 1);
}

TEST_F(SysExceptTest, StartUpAnchorAndNoTableAtAll) {
    ComponentEntryRecord& except = ExceptComponent();
    // After this hook the handler table is gone, and with it the entry made in SetUp. Raising,
    // registering and removing all report ERR_NOT_INITIALIZED.
    ASSERT_EQ(except.HookFunction(CH_POSTEXIT, 0, 0), ERR_OK);
    EXPECT_EQ(SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE,
                                         SysCpuContext{}),
              ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysExceptRegisterInterface(CountingHandler<1>), ERR_NOT_INITIALIZED);
    EXPECT_EQ(SysExceptUnregisterInterface(CountingHandler<0>), ERR_NOT_INITIALIZED);

    // Start-up again: frames of any thread, this one included, hang from one anchor.
    ASSERT_EQ(except.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    // The new table starts without the handlers of the old one. SysTask's own has to be put back
    // for the tests that follow, and slot 0 for TearDown to remove.
    ASSERT_EQ(SysExceptRegisterInterface(SysTaskGenerateException), ERR_OK);
    ASSERT_EQ(SysExceptRegisterInterface(CountingHandler<0>), ERR_OK);
    // The same raise in two phases: during start-up the frame has an anchor and is resumed; after
    // CH_INIT_FINISHED this thread has none, so the call returns, reached becomes 1 and the
    // handler is called.
    for (bool startingUp : {true, false}) {
        SysExceptTryFrame frame;
        frame.entered = 0;
        volatile int reached = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, SYSEXCEPT_MAPPING_NONE,
                                       SysCpuContext{});
            reached = 1;
        }
        EXPECT_EQ(reached, startingUp ? 0 : 1);
        EXPECT_EQ(g_calls[0].load(), startingUp ? 0 : 1) << "without an anchor the handlers get it";
        // Ends the start-up phase after the first pass, which is what makes the second one differ.
        ASSERT_EQ(except.HookFunction(CH_INIT_FINISHED, 0, 0), ERR_OK);
    }
}

// While the runtime starts, threads that are no task (timer threads of the platform, interrupt
// threads) run beside the starting one: each keeps its own chain of frames. A frame that another
// thread unlinks stays linked, and its exception resumes it on its own thread.
TEST_F(SysExceptTest, StartUpFramesOfTwoThreadsStayApart) {
    ComponentEntryRecord& except = ExceptComponent();
    ASSERT_EQ(except.HookFunction(CH_POSTEXIT, 0, 0), ERR_OK);
    ASSERT_EQ(except.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
    ASSERT_EQ(SysExceptRegisterInterface(SysTaskGenerateException), ERR_OK);
    ASSERT_EQ(SysExceptRegisterInterface(CountingHandler<0>), ERR_OK);

    std::atomic<int> step{0};
    // Compares with >= so that a thread that looks late, when step has already moved on, does not
    // wait for a value that is past.
    auto waitFor = [&step](int value) { ASSERT_TRUE(Eventually([&] { return step.load() >= value; })); };
    // The two frames overlap without nesting: first links (1), second links (2), first unlinks
    // (3), second raises. With one chain for both threads, the first one's unlinking would take
    // the second one's frame out as well.
    std::thread first([&] {
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            step = 1;
            waitFor(2);  // the second thread links its frame meanwhile
        }
        // Set behind the loop, because only the SysExceptTry that ends it unlinks the frame.
        step = 3;
    });
    std::thread second([&] {
        waitFor(1);
        SysExceptTryFrame frame;
        frame.entered = 0;
        volatile int reached = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) {
            step = 2;
            waitFor(3);  // the first thread has left its frame
            // Must come back on this thread, into this frame: the first thread's frame is already
            // gone, and its stack may be too.
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, SYSEXCEPT_MAPPING_NONE,
                                       SysCpuContext{});
            reached = 1;
        }
        EXPECT_EQ(reached, 0) << "the exception resumes this thread's frame";
        EXPECT_EQ(SysExceptCatch(&frame), ERR_OK);
    });
    first.join();
    second.join();
    EXPECT_EQ(g_calls[0].load(), 0) << "a resumed frame keeps the exception from the handlers";
    // Leaves the start-up phase again, so that later tests run with the anchors of tasks and
    // timers only.
    ASSERT_EQ(except.HookFunction(CH_INIT_FINISHED, 0, 0), ERR_OK);
}

}  // namespace

// The timer component's functions that SysExcept calls.
SysTimerHandle SysTimerGetCurrent(RTS_RESULT* pResult) {
    // The answer depends on the calling thread: only one that has set t_inTimerCallback has a
    // current timer.
    RtsSetResult(pResult, t_inTimerCallback ? ERR_OK : ERR_NOT_SUPPORTED);
    return t_inTimerCallback ? TimerHandle() : RTS_INVALID_HANDLE;
}
SysTimerInfo* SysTimerGetInfo(SysTimerHandle hTimer, RTS_RESULT* pResult) {
    // Any handle but that of the one timer is refused with ERR_PARAMETER and a null record.
    RtsSetResult(pResult, hTimer == TimerHandle() ? ERR_OK : ERR_PARAMETER);
    return hTimer == TimerHandle() ? &g_timer : nullptr;
}
SysTimerHandle SysTimerGetFirst(RTS_RESULT* pResult) {
    // Together with SysTimerGetNext this makes a list of one: the walk starts at the timer, and
    // the next step ends it with ERR_NO_OBJECT.
    RtsSetResult(pResult, ERR_OK);
    return TimerHandle();
}
SysTimerHandle SysTimerGetNext(SysTimerHandle, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return RTS_INVALID_HANDLE;
}
RTS_RESULT SysTimerStop(SysTimerHandle hTimer) {
    // Only counted, nothing is really stopped; the test reads the count to see that the stop was
    // asked for once.
    if (hTimer == TimerHandle()) ++g_timerStops;
    return ERR_OK;
}
