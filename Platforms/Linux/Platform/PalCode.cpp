#include "PalCode.h"

#include "PalMem.h"
#include "PalSeh.h"
#include "PalThread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__x86_64__)
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace pal {
namespace {

std::mutex g_patchLock;

#if defined(__x86_64__)

constexpr uint8_t kTrap = 0xCC;  // int3

// The first byte of the instruction being changed; 0 while none is.
std::atomic<uintptr_t> g_site{0};
std::once_flag g_setUp;
struct sigaction g_previousTrap {};
bool g_membarrier = false;
void* g_shootPage = nullptr;

// Every processor that runs a thread of the process executes a serialising instruction before
// it returns to that thread: afterwards none of them can still run an instruction fetched
// before the change.
void SyncCores() {
    if (g_membarrier && syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0) return;
    // Without it: the kernel interrupts every processor that may hold a translation of a page
    // whose protection changes, and the return from an interrupt serialises.
    if (g_shootPage == nullptr) return;
    *static_cast<volatile char*>(g_shootPage) = 1;
    mprotect(g_shootPage, PageSize(), PROT_READ);
    mprotect(g_shootPage, PageSize(), PROT_READ | PROT_WRITE);
}

void ChainTrap(int signo, siginfo_t* info, void* ucontext) {
    if (CallPreviousAction(g_previousTrap, signo, info, ucontext)) return;
    if ((g_previousTrap.sa_flags & SA_SIGINFO) == 0 && g_previousTrap.sa_handler == SIG_IGN) return;
    // Nobody's trap: what the process would have done without us.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signo, &fallback, nullptr);
    raise(signo);
}

void TrapHandler(int signo, siginfo_t* info, void* ucontext) {
    const int savedErrno = errno;
    auto* uc = static_cast<ucontext_t*>(ucontext);
    // Only an int3 that the processor executed stops here; the instruction pointer stands
    // behind it.
    if (info != nullptr && info->si_code == SI_KERNEL && uc != nullptr) {
        const uintptr_t site = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]) - 1;
        bool again = false;
        // Looked at twice: a trap of an earlier change can be handled late, after that change
        // ended and just as the next one at the same site wrote its trap; the site is published
        // before the trap byte, so the second look finds it.
        for (int look = 0; look < 2 && !again; ++look) {
            if (g_site.load(std::memory_order_acquire) == site) {
                while (g_site.load(std::memory_order_acquire) == site) sched_yield();
                again = true;
            } else if (*reinterpret_cast<const volatile uint8_t*>(site) != kTrap) {
                // The change ended between the trap and this look: the instruction is whole.
                again = true;
            }
        }
        if (again) {
            uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(site);
            errno = savedErrno;
            return;
        }
    }
    ChainTrap(signo, info, ucontext);
    errno = savedErrno;
}

void SetUp() {
    g_membarrier = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE, 0, 0) == 0;
    void* page = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    g_shootPage = page != MAP_FAILED ? page : nullptr;
    struct sigaction action {};
    action.sa_sigaction = TrapHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTRAP, &action, &g_previousTrap);
}

void Store(volatile uint8_t* p, uint8_t value) { __atomic_store_n(p, value, __ATOMIC_SEQ_CST); }

#endif

}  // namespace

void PatchCode(void* pDest, const void* pSrc, size_t size) {
    if (pDest == nullptr || pSrc == nullptr || size == 0) return;
    // Held or ended in the middle of a change, a thread would leave the trap in the code and
    // every thread that reaches it waiting.
    QuietSignals quiet;
    std::lock_guard<std::mutex> guard(g_patchLock);
    if (memcmp(pDest, pSrc, size) == 0) return;
    auto* dest = static_cast<volatile uint8_t*>(pDest);
    const auto* src = static_cast<const uint8_t*>(pSrc);
#if defined(__x86_64__)
    std::call_once(g_setUp, SetUp);
    if (size == 1) {
        Store(dest, src[0]);
    } else {
        g_site.store(reinterpret_cast<uintptr_t>(pDest), std::memory_order_release);
        Store(dest, kTrap);
        SyncCores();
        for (size_t i = 1; i < size; ++i) Store(dest + i, src[i]);
        SyncCores();
        Store(dest, src[0]);
        g_site.store(0, std::memory_order_release);
    }
    SyncCores();
#else
    // An aligned instruction word changes with one store; longer pieces word by word.
    const uintptr_t address = reinterpret_cast<uintptr_t>(pDest);
    if (size % 4 == 0 && address % 4 == 0) {
        for (size_t i = 0; i < size; i += 4) {
            uint32_t word = 0;
            memcpy(&word, src + i, sizeof(word));
            __atomic_store_n(reinterpret_cast<uint32_t*>(address + i), word, __ATOMIC_SEQ_CST);
        }
    } else {
        for (size_t i = 0; i < size; ++i) __atomic_store_n(dest + i, src[i], __ATOMIC_SEQ_CST);
    }
#endif
    FlushInstructionCache(pDest, size);
}

}  // namespace pal
