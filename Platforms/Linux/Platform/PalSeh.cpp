#include "PalSeh.h"

#include "PalThread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/mman.h>
#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace pal {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
// Room for the whole dispatch (events, handlers) on the alternate stack, sanitizers included.
constexpr size_t kAltStackSize = 256 * 1024;

std::mutex g_installLock;
std::atomic<bool> g_installed{false};
struct sigaction g_previous[kSignalCount];
std::atomic<SehFilter> g_processFilter{nullptr};
std::atomic<void*> g_processUser{nullptr};

// Read inside signal handlers: initial-exec TLS needs no allocation on first access.
#define PAL_TLS thread_local __attribute__((tls_model("initial-exec")))
PAL_TLS SehFilter t_filter = nullptr;
PAL_TLS void* t_filterUser = nullptr;
PAL_TLS uintptr_t t_guardLow = 0;
PAL_TLS uintptr_t t_guardHigh = 0;
PAL_TLS void* t_altStack = nullptr;
PAL_TLS stack_t t_previousAltStack{};

int IndexOf(int signo) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signo) return static_cast<int>(i);
    }
    return -1;
}

// True when the interrupted code was itself running on the alternate stack: a fault inside
// the dispatch. It goes straight on, so that a broken filter cannot recurse forever.
bool FaultOnAltStack(uintptr_t sp) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
    uintptr_t low = reinterpret_cast<uintptr_t>(current.ss_sp);
    return sp >= low && sp < low + current.ss_size;
}

// Hands the fault to whatever was installed before us. The default action cannot be called:
// it is reinstated, and the fault recurs when the handler returns (a signal that was sent
// rather than raised by the processor is sent again).
void Chain(int signo, siginfo_t* info, void* ucontext) {
    int index = IndexOf(signo);
    if (index >= 0 && CallPreviousAction(g_previous[index], signo, info, ucontext)) return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    if (info == nullptr || info->si_code <= 0) raise(signo);
}

void FaultHandler(int signo, siginfo_t* info, void* ucontext) {
    const int savedErrno = errno;
    const CpuContext context = SehContextOf(ucontext);
    SehFilter filter = t_filter;
    void* user = t_filterUser;
    if (filter == nullptr) {
        filter = g_processFilter.load(std::memory_order_acquire);
        user = g_processUser.load(std::memory_order_acquire);
    }
    SehAction action = SehAction::ContinueSearch;
    const bool dispatch = filter != nullptr && !FaultOnAltStack(context.sp);
    // The layer's thread signals are held back until the levels the faulting code holds are
    // recorded: a hold that came with the fault would otherwise find the count of an earlier
    // dispatch (or none) and let a thread inside the faulting code's lock run on. The dispatch
    // then runs under the interrupted code's own mask, so a filter that jumps out restores none.
    if (dispatch) ThreadFaultDispatchBegins();
    if (ucontext != nullptr) pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(ucontext)->uc_sigmask, nullptr);
    if (dispatch) {
        action = filter(SehStatusOf(signo, info != nullptr ? info->si_code : 0, info != nullptr ? info->si_addr : nullptr),
                        context, user);
    }
    if (action == SehAction::ContinueSearch) Chain(signo, info, ucontext);
    errno = savedErrno;
}

}  // namespace

bool CallPreviousAction(const struct sigaction& previous, int signo, siginfo_t* info, void* ucontext) {
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signo, info, ucontext);
        return true;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signo);
        return true;
    }
    return false;
}

uint32_t SehStatusOf(int signo, int code, const void* faultAddress) {
    switch (signo) {
        case SIGSEGV: {
            uintptr_t address = reinterpret_cast<uintptr_t>(faultAddress);
            if (t_guardHigh != 0 && address >= t_guardLow && address < t_guardHigh) return kStatusStackOverflow;
            return kStatusAccessViolation;
        }
        case SIGBUS:
            return code == BUS_ADRALN ? kStatusDatatypeMisalignment : kStatusAccessViolation;
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return kStatusIntDivideByZero;
                case FPE_INTOVF:
                    return kStatusIntOverflow;
                case FPE_FLTDIV:
                    return kStatusFltDivideByZero;
                case FPE_FLTOVF:
                    return kStatusFltOverflow;
                case FPE_FLTUND:
                    return kStatusFltUnderflow;
                case FPE_FLTRES:
                    return kStatusFltInexactResult;
                case FPE_FLTINV:
                    return kStatusFltInvalidOperation;
                case FPE_FLTSUB:
                    return kStatusArrayBoundsExceeded;
                default:
                    return kCodeFpuError;
            }
        case SIGILL:
            return (code == ILL_PRVOPC || code == ILL_PRVREG) ? kStatusPrivilegedInstruction : kCodeIllegalInstruction;
        default:
            return kStatusAccessViolation;
    }
}

CpuContext SehContextOf(const void* ucontext) {
    CpuContext context{};
    if (ucontext == nullptr) return context;
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
    context.ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    context.bp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    context.sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    context.ip = static_cast<uintptr_t>(uc->uc_mcontext.pc);
    context.bp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
    context.sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#elif defined(__arm__)
    context.ip = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
    context.bp = static_cast<uintptr_t>(uc->uc_mcontext.arm_r10);
    context.sp = static_cast<uintptr_t>(uc->uc_mcontext.arm_sp);
#else
#error "no processor context for this processor"
#endif
    return context;
}

bool SehInstall(SehFilter processFilter, void* user) {
    std::lock_guard<std::mutex> guard(g_installLock);
    g_processUser.store(user, std::memory_order_release);
    g_processFilter.store(processFilter, std::memory_order_release);
    if (g_installed.load()) return true;
    struct sigaction action {};
    action.sa_sigaction = FaultHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signo : {ThreadSuspendSignal(), ThreadTerminateSignal(), ThreadRaiseSignal()}) sigaddset(&action.sa_mask, signo);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
            for (size_t j = 0; j < i; ++j) sigaction(kSignals[j], &g_previous[j], nullptr);
            return false;
        }
    }
    g_installed.store(true);
    return true;
}

void SehUninstall() {
    std::lock_guard<std::mutex> guard(g_installLock);
    if (!g_installed.load()) return;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed.store(false);
    g_processFilter.store(nullptr, std::memory_order_release);
    g_processUser.store(nullptr, std::memory_order_release);
}

bool SehInstalled() { return g_installed.load(); }

SehThreadFilter SehSetThreadFilter(SehThreadFilter filter) {
    SehThreadFilter previous{t_filter, t_filterUser};
    // The filter before its user: a fault in between sees a consistent pair or none.
    t_filter = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_filterUser = filter.user;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_filter = filter.filter;
    return previous;
}

bool SehThreadInit() {
    if (t_altStack != nullptr) return true;
    void* stack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    stack_t ours{};
    ours.ss_sp = stack;
    ours.ss_size = kAltStackSize;
    ours.ss_flags = 0;
    if (sigaltstack(&ours, &t_previousAltStack) != 0) {
        munmap(stack, kAltStackSize);
        return false;
    }
    t_altStack = stack;
    return true;
}

void SehThreadExit() {
    if (t_altStack == nullptr) return;
    // Put back what was there before (a sanitizer frees its own stack at thread exit and
    // must find its own, not ours).
    stack_t previous = t_previousAltStack;
    if ((previous.ss_flags & SS_DISABLE) != 0 || previous.ss_sp == nullptr) {
        previous = stack_t{};
        previous.ss_flags = SS_DISABLE;
    } else {
        previous.ss_flags = 0;
    }
    if (sigaltstack(&previous, nullptr) != 0) return;  // still running on it: keep it
    munmap(t_altStack, kAltStackSize);
    t_altStack = nullptr;
    t_guardLow = t_guardHigh = 0;
}

void SehSetStackGuard(uintptr_t low, uintptr_t high) {
    t_guardLow = low;
    t_guardHigh = high;
}

void SehPrepareJump(uintptr_t faultSp, const void* targetFrame) {
#if defined(__SANITIZE_ADDRESS__)
    uintptr_t high = reinterpret_cast<uintptr_t>(targetFrame);
    uintptr_t low = faultSp;
    // Without an alternate stack the handler's own frames lie below the fault, on the same stack.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here < low && low - here < (1u << 20)) low = here;
    // Both ends lie on one thread stack; anything else is not a jump this can help.
    constexpr uintptr_t kMaxStack = uintptr_t{64} << 20;
    if (low != 0 && low < high && high - low <= kMaxStack) {
        __asan_unpoison_memory_region(reinterpret_cast<void*>(low), high - low);
    }
#else
    (void)faultSp;
    (void)targetFrame;
#endif
}

}  // namespace pal
