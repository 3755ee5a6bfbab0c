// Real processor faults: inside try frames of a task they resume the innermost frame with the
// runtime's code; outside any frame they reach the handlers, and the task is held (or, when a
// handler handled it, its body ends); on a thread that is no task the process ends.
#include "ExceptTestSupport.h"

#include "PalThread.h"
#include "SysSemItf.h"

#include <cstdio>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace excepttest;

namespace {

// Maps one page without any access rights, so a read or write through p faults for real; the page
// is given back with the object.
struct NoAccessPage {
    NoAccessPage() { p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~NoAccessPage() { munmap(p, 4096); }
    void* p;
};

void WriteNoAccess() {
    // Static, because the fault leaves this function by a jump to the frame, which runs no
    // destructors. The page is mapped at the first call and serves all later ones.
    static NoAccessPage page;
    *static_cast<volatile int*>(page.p) = 1;
}

void DivideByZero() {
#if defined(__x86_64__)
    // In assembly, so that no sanitizer sees the division first.
    int zero = 0;
    int quotient = 0;
    // cltd extends the 1 in eax into edx, so idivl divides the 64-bit value 1 by zero. It writes
    // edx as well, hence the clobber.
    asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %1" : "=&a"(quotient) : "r"(zero) : "edx", "cc");
    (void)quotient;
#endif
}

void IllegalInstruction() { __builtin_trap(); }

// Uses up the stack in small steps: a call adds little more than the 512 bytes of its block, far
// less than a page, so the recursion can't step over a guard page without touching it. Depth
// starts at 0 and counts up, and the stack ends long before it could wrap round to -1.
int Recurse(volatile char* previous, int depth) {
    volatile char block[512];
    if (depth == -1) return 0;  // never: keeps the recursion from looking endless to the compiler
    block[0] = static_cast<char>(depth);
    // Reading the caller's block forces the compiler to keep that block in memory during the
    // nested call.
    block[511] = previous != nullptr ? previous[0] : 0;
    // The addition after the call keeps this from being a tail call, which could be turned into a
    // loop that needs no stack.
    return Recurse(block, depth + 1) + block[511];
}

void OverflowTheStack() { Recurse(nullptr, 0); }

std::atomic<int> g_handlerCalls{0};
// Answers ERR_OK and not SYSEXCEPT_HANDLED: the handler only counts, and the exception stays
// unhandled. The count is atomic because the handler can run on the faulting task's thread while
// the test thread reads it.
RTS_RESULT CountCalls(RTS_UI32, RTS_UI32, SysCpuContext) {
    ++g_handlerCalls;
    return ERR_OK;
}

class SysExceptFault : public ::testing::Test {
protected:
    void SetUp() override {
        g_handlerCalls = 0;
        ASSERT_EQ(SysExceptRegisterInterface(CountCalls), ERR_OK);
    }
    // Takes out the handler that SetUp put in, so that the next test doesn't have it in the table
    // twice and count double.
    void TearDown() override { SysExceptUnregisterInterface(CountCalls); }
};

TEST_F(SysExceptFault, RealFaultsResumeTheTaskFrameWithTheirCode) {
    struct Case {
        const char* name;
        void (*fault)();
        RTS_UI32 code;
    };
    for (Case c : {Case{"segmentation fault", WriteNoAccess, RTSEXCPT_ACCESS_VIOLATION},
                   Case{"integer division by zero", DivideByZero, RTSEXCPT_DIVIDEBYZERO},
                   Case{"illegal instruction", IllegalInstruction, RTSEXCPT_ILLEGAL_INSTRUCTION},
                   Case{"stack overflow", OverflowTheStack, RTSEXCPT_STACK_OVERFLOW}}) {
#if !defined(__x86_64__)
        // DivideByZero has an empty body there: the try block would run to its end, and reached
        // would be 1.
        if (c.fault == DivideByZero) continue;  // does not fault elsewhere
#endif
        // A new recorder for each case, so the counts checked below belong to this fault alone.
        ExceptionEvents events;
        SysCpuContext where{};
        RTS_UINTPTR stackLow = 0, stackHigh = 0;
        RunInTask([&](SysTaskHandle h) {
            // The bounds are read inside the task, while its thread surely exists; the checks
            // after RunInTask use the copies.
            auto thread = static_cast<pal::ThreadHandle>(InfoOf(h)->pOSThread->hThread);
            stackLow = reinterpret_cast<RTS_UINTPTR>(pal::ThreadStackBase(thread));
            stackHigh = stackLow + pal::ThreadStackLength(thread);
            SysExceptTryFrame frame;
            // Cleared before the jump point and not after it: a resume comes back to
            // SYSEXCEPT_SETJMP, and clearing the frame's state there would start the try block
            // over again.
            frame.entered = 0;
            // Volatile, because a plain local that changes between the setjmp and the jump back
            // has no defined value afterwards.
            volatile int reached = 0;
            SYSEXCEPT_SETJMP(&frame);
            // The first SysExceptTry gives 0 and lets the body run. A fault jumps back to the line
            // above, the next SysExceptTry gives something else, and control leaves the loop below
            // the body.
            while (SysExceptTry(&frame) == 0) {
                c.fault();
                reached = 1;
            }
            EXPECT_EQ(reached, 0) << c.name;
            EXPECT_EQ(SysExceptCatchException(&frame, c.code), ERR_OK) << c.name << ": code " << std::hex << frame.code;
            where = frame.context;
        });
        // The exception is announced once as raised, but never as calling handlers: the frame took
        // it before the handler table came into play.
        ASSERT_EQ(events.raised().size(), 1u) << c.name;
        EXPECT_EQ(events.raised()[0].ulCode, c.code) << c.name;
        EXPECT_TRUE(events.callingHandlers().empty()) << c.name;
        EXPECT_EQ(g_handlerCalls.load(), 0) << c.name;
        EXPECT_NE(where.IP, 0u) << c.name;
        // The saved SP must lie in the task's own stack, low end included and high end excluded.
        // This holds for the stack overflow case too, where SP is near the low end.
        EXPECT_GE(where.SP, stackLow) << c.name;
        EXPECT_LT(where.SP, stackHigh) << c.name;
    }
}

// Two different faults show which frame took which: the access violation ends the inner block, the
// illegal instruction raised after it ends the outer one.
TEST_F(SysExceptFault, NestedFramesTakeRealFaultsInnermostFirst) {
    RunInTask([&](SysTaskHandle h) {
        volatile int innerCaught = 0;
        SysExceptTryFrame outer;
        outer.entered = 0;
        SYSEXCEPT_SETJMP(&outer);
        while (SysExceptTry(&outer) == 0) {
            SysExceptTryFrame inner;
            inner.entered = 0;
            SYSEXCEPT_SETJMP(&inner);
            while (SysExceptTry(&inner) == 0) WriteNoAccess();
            innerCaught = SysExceptCatch(&inner) == ERR_OK;
            // Leaving the inner loop has put the outer frame back as the task's innermost one.
            // Without that the next fault would jump to a frame that is already done.
            EXPECT_EQ(InfoOf(h)->pTryFrame, &outer);
            IllegalInstruction();
        }
        EXPECT_EQ(innerCaught, 1);
        EXPECT_EQ(outer.code, RTSEXCPT_ILLEGAL_INSTRUCTION);
        EXPECT_EQ(InfoOf(h)->pTryFrame, nullptr);
    });
    EXPECT_EQ(g_handlerCalls.load(), 0);
}

std::atomic<int> g_taskHandlerCalls{0};
// Handler of a single task, handed over in SysTaskCreate. Its SYSEXCEPT_HANDLED is what makes the
// task's body end instead of being held.
RTS_RESULT TaskHandlerHandles(SysTaskHandle, RTS_UI32 code, RTS_UINTPTR ip, RTS_UINTPTR, RTS_UINTPTR) {
    EXPECT_EQ(code, RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_NE(ip, 0u);
    ++g_taskHandlerCalls;
    return SYSEXCEPT_HANDLED;
}

// Task body that faults with no try frame linked. The counter behind pParam tells how far it got:
// 1 means it reached the write, 2 that it went on after it.
RTS_UI32 FaultOutsideFrames(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    ++*static_cast<std::atomic<int>*>(p->pParam);
    WriteNoAccess();
    ++*static_cast<std::atomic<int>*>(p->pParam);  // only after someone repaired the page
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(SysExceptFault, AnUnprotectedFaultHoldsTheTaskWithItsContext) {
    ExceptionEvents events;
    std::atomic<int> stage{0};
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("Faulting", FaultOutsideFrames, &stage, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    // The fault happens on the task's thread, so the test thread has to wait for the flag; the
    // checks below rely on the task standing still.
    ASSERT_TRUE(Eventually([&] { return (InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED) != 0; }));
    EXPECT_NE(InfoOf(h)->flags & SYSTASK_FLAG_EXCEPTION, 0u);
    EXPECT_EQ(stage.load(), 1);
    SysCpuContext context{};
    ASSERT_EQ(SysTaskGetContext(h, &context), ERR_OK);
    EXPECT_NE(context.IP, 0u);
    // The handler was called once: the held task does not run the faulting write again and again.
    EXPECT_EQ(g_handlerCalls.load(), 1);
    ASSERT_EQ(events.raised().size(), 1u);
    ASSERT_EQ(events.callingHandlers().size(), 1u);
    EXPECT_EQ(events.callingHandlers()[0].ulCode, RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(events.callingHandlers()[0].ulOSTaskHandle, SysTaskGetOSHandle(h));
    EXPECT_EQ(SysTaskExit(h, 20), ERR_TIMEOUT) << "held in its filter until terminated";
}

// If control simply went back to the faulting write after the handler's answer, it would fault
// again and the handler would be called a second time. One call, an ended thread and a stage still
// at 1 show that the rest of the body was skipped.
TEST_F(SysExceptFault, AHandledFaultEndsTheBodyInsteadOfFaultingForever) {
    g_taskHandlerCalls = 0;
    std::atomic<int> stage{0};
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("Handled", FaultOutsideFrames, &stage, 128, 0, 0, TaskHandlerHandles, &result);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_EQ(SysTaskJoin(h, 60000), ERR_OK) << "the thread has ended";
    EXPECT_EQ(g_taskHandlerCalls.load(), 1);
    EXPECT_EQ(stage.load(), 1);
    EXPECT_EQ(InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED, 0u);
    // SysTaskEnd comes after the faulting write, so this task never reached it although its thread
    // is gone.
    EXPECT_EQ(SysTaskExit(h, 0), ERR_TIMEOUT) << "ended without SysTaskEnd";
}

#if defined(__x86_64__)
// Code that came after the program was loaded, as downloaded code does: "jmp ." in a page of
// its own, which loops for ever.
struct EndlessLoopCode {
    EndlessLoopCode() {
        p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        static_cast<unsigned char*>(p)[0] = 0xEB;
        static_cast<unsigned char*>(p)[1] = 0xFE;
        // The code is written while the page is writable, then the page is switched to read and
        // execute, so it is never both at once.
        mprotect(p, 4096, PROT_READ | PROT_EXEC);
    }
    ~EndlessLoopCode() { munmap(p, 4096); }
    // Does not return by itself: the task leaves this call only through its try frame or by being
    // terminated.
    void Run() const { reinterpret_cast<void (*)()>(p)(); }
    void* p;
};

// Shared by the test thread and the looping task. where is no atomic: the task writes it before it
// ends, and the test reads it only after the join.
struct Looping {
    const EndlessLoopCode* code = nullptr;
    std::atomic<int> inside{0};
    std::atomic<bool> runtimeLoop{false};
    std::atomic<bool> stop{false};
    std::atomic<RTS_UI32> caught{0};
    SysCpuContext where{};
};

RTS_UI32 LoopInAFrame(SysTaskEntryParam* p) {
    auto* l = static_cast<Looping*>(p->pParam);
    SysTaskEnter(p->hTask);
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        // Set before the loop is entered, so a 1 here does not yet prove that the task is inside
        // the generated code. The test checks the IP for that.
        l->inside = 1;
        if (l->runtimeLoop.load()) {
            while (!l->stop.load()) sched_yield();
        } else {
            l->code->Run();
        }
    }
    // Fails when the loop was left by way of stop, since no exception reached the frame; caught
    // then stays 0.
    if (SysExceptCatch(&frame) == ERR_OK) {
        l->where = frame.context;
        l->caught = frame.code;
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(SysExceptFault, ARaiseForATaskHeldInLaterCodeResumesItsFrameThere) {
    EndlessLoopCode code;
    for (bool inRuntime : {false, true}) {
        ExceptionEvents events;
        Looping l;
        l.code = &code;
        l.runtimeLoop = inRuntime;
        RTS_RESULT result = ERR_FAILED;
        SysTaskHandle h = SysTaskCreate("Looping", LoopInAFrame, &l, 128, 0, 0, nullptr, &result);
        ASSERT_EQ(SysTaskResume(h), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return l.inside.load() == 1; }));
        // Held where it loops; on the device the raise makes the task take the exception itself.
        ASSERT_TRUE(Eventually([&] {
            SysCpuContext c{};
            // Suspend first, then look: only a standing task has a context that means something.
            // If the IP is still outside the two bytes of code, the task runs on and the next try
            // suspends it anew. On success it is left suspended for the raise below.
            SysTaskSuspend(h);
            const bool placed = SysTaskGetContext(h, &c) == ERR_OK &&
                                (inRuntime || (c.IP >= reinterpret_cast<RTS_UINTPTR>(code.p) &&
                                               c.IP < reinterpret_cast<RTS_UINTPTR>(code.p) + 2));
            if (!placed) SysTaskResume(h);
            return placed;
        }));
        EXPECT_EQ(SysExceptGenerateException(SysTaskGetOSHandle(h), RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE,
                                             SysCpuContext{}),
                  ERR_OK);
        if (!inRuntime) {
            ASSERT_EQ(SysTaskJoin(h, 60000), ERR_OK) << "left its code through the frame";
            EXPECT_EQ(l.caught.load(), RTSEXCPT_WATCHDOG);
            // The loop is one instruction at the start of the page, so the reported IP can be
            // compared exactly.
            EXPECT_EQ(l.where.IP, reinterpret_cast<RTS_UINTPTR>(code.p));
            EXPECT_EQ(g_handlerCalls.load(), 0) << "the task took it";
            EXPECT_TRUE(events.callingHandlers().empty());
        } else {
            // Held in the runtime's own code it may hold locks: it stays held, the handlers see it.
            EXPECT_EQ(g_handlerCalls.load(), 1);
            // Time for a task that was wrongly let go to run on and show itself in the checks
            // below.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_NE(InfoOf(h)->flags & SYSTASK_FLAG_SUSPENDED, 0u);
            EXPECT_EQ(l.caught.load(), 0u);
            // Set before the resume, so that the task leaves its loop, passes the frame without an
            // exception and ends in the normal way.
            l.stop = true;
            SysTaskResume(h);
            ASSERT_EQ(SysTaskJoin(h, 60000), ERR_OK);
        }
        ASSERT_EQ(events.raised().size(), 1u);
        EXPECT_EQ(events.raised()[0].ulOSTaskHandle, SysTaskGetOSHandle(h));
        EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
        g_handlerCalls = 0;
    }
}
#endif

// The IEC functions that hand a lock to the application's code or take it back count their own
// run. A bad parameter block makes one of them fault; the application's try frame takes the
// fault, and the task goes on. It must still be endable: a run left counted would put every
// later stop off for good, and the task would run on.
struct FaultInALockRow {
    void (*row)(void* block) = nullptr;
    std::atomic<int> looping{0};
    std::atomic<bool> stop{false};
    std::atomic<RTS_UI32> caught{0};
};

RTS_UI32 FaultInALockRowThenLoop(SysTaskEntryParam* p) {
    // Passed as the parameter block: the row faults as soon as it touches a field. Static, so the
    // one page serves all three cases.
    static NoAccessPage block;
    auto* l = static_cast<FaultInALockRow*>(p->pParam);
    SysTaskEnter(p->hTask);
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        l->row(block.p);
    }
    if (SysExceptCatch(&frame) == ERR_OK) l->caught = frame.code;
    // Tells the test that the frame is behind the task and that it now runs plain code, where a
    // stop should take effect.
    l->looping = 1;
    while (!l->stop.load()) sched_yield();
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(SysExceptFault, AFaultInALockRowTakenByTheApplicationLeavesItsTaskEndable) {
    struct Case {
        const char* name;
        void (*row)(void*);
    };
    // The lambdas give three functions with different parameter types one common signature.
    for (Case c : {Case{"syssementer", [](void* b) { syssementer(static_cast<syssementer_struct*>(b)); }},
                   Case{"syssemtry", [](void* b) { syssemtry(static_cast<syssemtry_struct*>(b)); }},
                   Case{"syssemleave", [](void* b) { syssemleave(static_cast<syssemleave_struct*>(b)); }}}) {
        SCOPED_TRACE(c.name);
        FaultInALockRow l;
        l.row = c.row;
        RTS_RESULT result = ERR_FAILED;
        SysTaskHandle h = SysTaskCreate("LockRowFault", FaultInALockRowThenLoop, &l, 128, 0, 0, nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(SysTaskResume(h), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return l.looping.load() == 1; }));
        EXPECT_EQ(l.caught.load(), RTSEXCPT_ACCESS_VIOLATION);
        const RTS_RESULT exited = SysTaskExit(h, 20);
        EXPECT_EQ(exited, ERR_TIMEOUT) << "not ended";
        // l lives on this stack and the task still uses it. If the exit gave another result, the
        // task is let out of its loop and joined before l goes away.
        if (exited != ERR_TIMEOUT) {
            l.stop = true;
            ASSERT_EQ(SysTaskJoin(h, 60000), ERR_OK);
            SysTaskExit(h, 60000);
        }
    }
}

TEST(SysExceptFaultDeathTest, AFaultOutsideAnyFrameReachesTheHandlersThenEndsTheProcess) {
    // In this style the child process starts the test program anew and runs only this test,
    // instead of going on from a fork of a process that may have several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SysExceptRegisterInterface([](RTS_UI32, RTS_UI32 code, SysCpuContext) -> RTS_RESULT {
                char line[48];
                int n = snprintf(line, sizeof(line), "handler saw 0x%x\n", code);
                // write puts the text out at once and unbuffered, so it is there even though the
                // process dies right after the handler.
                write(2, line, static_cast<size_t>(n));
                return ERR_OK;
            });
            WriteNoAccess();
            _exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "handler saw 0x51");
}

}  // namespace
