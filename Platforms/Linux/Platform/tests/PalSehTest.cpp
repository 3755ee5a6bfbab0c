// Real processor faults reach the filters with the device's status codes and context; a
// filter may jump away, repair and continue, or pass the fault on to the default action.
#include "PalSeh.h"
#include "PalThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Provokes real processor faults and checks what the installed filters receive and what their
// answers cause. A test records its landing place and a frame address in a Catch, points the
// thread-local t_catch at it and then faults; JumpBack copies the status and context into that
// Catch and jumps back. Because t_catch belongs to one thread, the thread that will fault has to
// set it itself. Other tests answer with ContinueExecution after a repair, or with ContinueSearch
// so that the process ends.
struct Catch {
    sigjmp_buf jump;
    const void* frame = nullptr;  // in the frame that resumes
    uint32_t status = 0;
    pal::CpuContext context{};
    int calls = 0;
};

thread_local Catch* t_catch = nullptr;

// With no Catch set, a fault is passed on rather than jumped from, since there is no valid landing
// place. Otherwise this does not return: the results must be stored before the jump, and
// SehPrepareJump needs the faulting stack pointer as well as the frame that resumes.
pal::SehAction JumpBack(uint32_t status, const pal::CpuContext& context, void*) {
    Catch* c = t_catch;
    if (c == nullptr) return pal::SehAction::ContinueSearch;
    c->status = status;
    c->context = context;
    ++c->calls;
    pal::SehPrepareJump(context.sp, c->frame);
    siglongjmp(c->jump, 1);
}

// A page nobody may touch.
struct NoAccessPage {
    NoAccessPage() { p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~NoAccessPage() { munmap(p, 4096); }
    volatile int* word() const { return static_cast<volatile int*>(p); }
    void* p;
};

void WriteNoAccess() {
    // Static, so the mapping outlives the jump out of this function, which skips the normal
    // return.
    static NoAccessPage page;
    *page.word() = 1;
}

void DivideByZero() {
#if defined(__x86_64__)
    // In assembly, so that no sanitizer sees the division first.
    int zero = 0;
    int quotient = 0;
    // The dividend is 1, sign-extended into edx:eax. The early-clobber on eax and the edx clobber
    // keep the divisor out of both registers; otherwise the set-up would overwrite the zero before
    // the division.
    asm volatile("movl $1, %%eax\n\tcltd\n\tidivl %1" : "=&a"(quotient) : "r"(zero) : "edx", "cc");
    (void)quotient;
#endif  // elsewhere integer division by zero does not fault: the case is left out
}

void IllegalInstruction() { __builtin_trap(); }

class PalSehTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pal::SehThreadInit());
        ASSERT_TRUE(pal::SehInstall(JumpBack, nullptr));
    }
    void TearDown() override {
        t_catch = nullptr;
        pal::SehUninstall();
        pal::SehThreadExit();
    }
};

TEST_F(PalSehTest, RealFaultsArriveAsTheDeviceStatusCodes) {
    struct Case {
        const char* name;
        void (*fault)();
        uint32_t status;
    };
    for (Case c : {Case{"write to a page without access", WriteNoAccess, pal::kStatusAccessViolation},
                   Case{"integer division by zero", DivideByZero, pal::kStatusIntDivideByZero},
                   Case{"illegal instruction", IllegalInstruction, pal::kCodeIllegalInstruction}}) {
#if !defined(__x86_64__)
        // DivideByZero has an empty body here, so it would return and leave marker at 2.
        if (c.fault == DivideByZero) continue;
#endif
        Catch caught;
        t_catch = &caught;
        // Volatile because it changes between sigsetjmp and siglongjmp; an ordinary local would
        // have an indeterminate value after the jump. A final 1 shows that the fault call was
        // entered and did not return.
        volatile int marker = 0;
        caught.frame = const_cast<int*>(&marker);
        // The 0 means that the signal mask is not saved, so siglongjmp does not restore it either.
        if (sigsetjmp(caught.jump, 0) == 0) {
            marker = 1;
            c.fault();
            marker = 2;
        }
        t_catch = nullptr;
        EXPECT_EQ(marker, 1) << c.name;
        EXPECT_EQ(caught.calls, 1) << c.name;
        EXPECT_EQ(caught.status, c.status) << c.name;
        EXPECT_NE(caught.context.ip, 0u) << c.name;
        // The fault happened on this stack, a little below this frame.
        const auto here = reinterpret_cast<uintptr_t>(&marker);
        EXPECT_LT(caught.context.sp, here) << c.name;
        // The stack grows downwards, so the fault's stack pointer must lie below marker, but by
        // less than 64 KB.
        EXPECT_GT(caught.context.sp, here - 64 * 1024) << c.name;
    }
}

TEST_F(PalSehTest, AFilterMayRepairTheCauseAndContinue) {
    static NoAccessPage page;
    static std::atomic<int> calls{0};
    pal::SehSetThreadFilter({[](uint32_t status, const pal::CpuContext&, void* user) {
                                 ++calls;
                                 if (status != pal::kStatusAccessViolation) return pal::SehAction::ContinueSearch;
                                 // ContinueExecution runs the faulting store again, so the page
                                 // must be writable by then. The single counted call shows that
                                 // the retry succeeded.
                                 mprotect(user, 4096, PROT_READ | PROT_WRITE);
                                 return pal::SehAction::ContinueExecution;
                             },
                             page.p});
    *page.word() = 42;
    pal::SehSetThreadFilter({});
    EXPECT_EQ(*page.word(), 42);
    EXPECT_EQ(calls.load(), 1);
}

// Recurses until the stack guard is hit.
int Recurse(volatile char* previous, int depth) {
    volatile char block[512];
    if (depth == -1) return 0;  // never: keeps the recursion from looking endless to the compiler
    block[0] = static_cast<char>(depth);
    block[511] = previous != nullptr ? previous[0] : 0;
    // The addition after the call keeps each frame in use, so the recursion cannot become a loop.
    // With 512 bytes or more per level, a 256 KB stack runs out within 512 levels.
    return Recurse(block, depth + 1) + block[511];
}

struct OverflowRun {
    Catch caught;
    // Stays 0 if the thread reaches neither branch.
    std::atomic<int> outcome{0};  // 1 caught, 2 fell through
};

void OverflowOnMyStack(void* p) {
    auto* run = static_cast<OverflowRun*>(p);
    volatile int here = 0;
    run->caught.frame = const_cast<int*>(&here);
    t_catch = &run->caught;
    pal::SehSetThreadFilter({JumpBack, nullptr});
    if (sigsetjmp(run->caught.jump, 0) == 0) {
        Recurse(nullptr, 0);
        run->outcome = 2;
    } else {
        run->outcome = 1;
    }
    t_catch = nullptr;
}

TEST_F(PalSehTest, AStackOverflowIsReportedOnTheAlternateStack) {
    OverflowRun run;
    pal::ThreadHandle h = pal::ThreadCreate(OverflowOnMyStack, &run, 256 * 1024);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_EQ(pal::ThreadJoin(h, 10000), pal::WaitStatus::Ok);
    pal::ThreadClose(h);
    EXPECT_EQ(run.outcome.load(), 1);
    EXPECT_EQ(run.caught.status, pal::kStatusStackOverflow);
}

TEST(PalSehDeathTest, AFaultNoFilterTakesEndsTheProcess) {
    // This style runs the test binary again for the child instead of continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pal::SehInstall([](uint32_t, const pal::CpuContext&, void*) {
                // A direct write bypasses stdio buffers, which might be lost when the process
                // dies. The 14 bytes are the 13 characters and the newline.
                write(2, "filter saw it\n", 14);
                return pal::SehAction::ContinueSearch;
            }, nullptr);
            WriteNoAccess();
            _exit(0);
        },
        [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "filter saw it");
}

}  // namespace
