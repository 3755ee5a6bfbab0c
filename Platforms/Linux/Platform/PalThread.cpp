#include "PalThread.h"

#include "PalAlert.h"
#include "PalLowMap.h"
#include "PalTime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csetjmp>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace pal {

struct PalThread {
    ThreadStart start = nullptr;
    void* arg = nullptr;
    pthread_t pthread{};
    void* stackBase = nullptr;  // the whole mapping, guard included
    size_t stackLength = 0;
    size_t guardLength = 0;
    uintptr_t startFrame = 0;  // frame of the start routine, the target of the end jump

    // Futex words.
    std::atomic<uint32_t> tid{0};
    std::atomic<uint32_t> suspendCount{1};  // created suspended
    std::atomic<uint32_t> parkSeq{0};       // counts the times the suspend handler parked it
    std::atomic<uint32_t> ended{0};

    std::atomic<uint32_t> parked{0};  // 1 while held in the suspend handler (saved is valid)
    std::atomic<uint32_t> held{0};    // > 0 while it waits in WaitWhileSuspended (nested in the handler too)
    std::atomic<uint32_t> terminate{0};
    std::atomic<bool> endJumpReady{false};
    std::atomic<uint32_t> ending{0};  // 1 once the thread is on its way to its end
    std::atomic<int> users{0};  // calls working on the object; it is freed only at 0

    // The pending ThreadRaise request: kRaiseFree, kRaiseWriting (being filled), kRaisePending
    // (fn, code and user valid), kRaiseTaking (being read by the thread).
    std::atomic<uint32_t> raiseState{0};
    ThreadRaiseFn raiseFn = nullptr;
    uint32_t raiseCode = 0;
    void* raiseUser = nullptr;

    // Counted: a joiner ended by force inside the join (a task that joins or deletes another and
    // is itself stopped) would leave it taken, and every later join or clean-up of this handle
    // would wait for good. The join it guards is bounded: it starts only once the thread has
    // ended and waits for its last exit steps.
    CountedLock<std::mutex> joinLock;
    bool joined = false;  // pthread_join done (under joinLock)
    CpuContext saved{};
    sigjmp_buf endJump;
};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex words are plain 32-bit words");

constexpr size_t kGuardPages = 4;
constexpr size_t kMinStack = 64 * 1024;
constexpr size_t kMaxDefaultStack = 16 * 1024 * 1024;
// How long a suspended thread may take to reach its suspend handler.
constexpr uint32_t kParkWaitMs = 1000;
// How often a termination that waits for a held thread looks whether it is still held.
constexpr uint32_t kHeldEndSliceMs = 100;
// States of PalThread::raiseState.
constexpr uint32_t kRaiseFree = 0;
constexpr uint32_t kRaiseWriting = 1;
constexpr uint32_t kRaisePending = 2;
constexpr uint32_t kRaiseTaking = 3;

#define PAL_TLS thread_local __attribute__((tls_model("initial-exec")))
PAL_TLS PalThread* t_self = nullptr;
PAL_TLS uint32_t t_tid = 0;
// Set while the thread runs its suspend handler (parked or about to leave it).
PAL_TLS bool t_inSuspendHandler = false;
// The levels of the layer's recursive locks the thread holds, and an end asked for while it
// held one: the end then waits until the thread has left its last lock.
PAL_TLS volatile uint32_t t_locksHeld = 0;
PAL_TLS volatile sig_atomic_t t_endDeferred = 0;
// The levels the thread held as the dispatch of its latest fault began: the faulting code's.
PAL_TLS volatile uint32_t t_locksAtFault = 0;

std::mutex g_lock;
// The tables live as long as the process: threads still running while the program ends may
// call in after static destructors have run.
std::unordered_set<PalThread*>& g_live = *new std::unordered_set<PalThread*>;  // handles that may be used
std::vector<PalThread*>& g_zombies = *new std::vector<PalThread*>;  // closed, waiting for their thread to end
std::once_flag g_signalsOnce;

uint32_t* Word(std::atomic<uint32_t>& value) { return reinterpret_cast<uint32_t*>(&value); }

void FutexWake(std::atomic<uint32_t>& value) {
    syscall(SYS_futex, Word(value), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while the word holds `expected`, up to an absolute CLOCK_MONOTONIC limit (null: none).
void FutexWait(std::atomic<uint32_t>& value, uint32_t expected, const timespec* limit) {
    syscall(SYS_futex, Word(value), FUTEX_WAIT_BITSET_PRIVATE, expected, limit, nullptr, FUTEX_BITSET_MATCH_ANY);
}

uint64_t RealMonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// The end of a finite wait on the runtime clock; each blocking step gets a real-time limit
// (the whole remainder with the real clock, one poll slice with the fake clock).
class Deadline {
public:
    explicit Deadline(uint32_t timeoutMs) : endNs_(ClockNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull) {}

    bool NextSlice(timespec* realLimit) const {
        uint64_t now = ClockNs();
        if (now >= endNs_) return false;
        uint64_t slice = endNs_ - now;
        if (fakeclock::Enabled() && slice > kFakeClockPollNs) slice = kFakeClockPollNs;
        uint64_t limit = RealMonotonicNs() + slice;
        *realLimit = timespec{static_cast<time_t>(limit / 1000000000ull), static_cast<long>(limit % 1000000000ull)};
        return true;
    }

private:
    uint64_t endNs_;
};

// Waits until pred() holds; false when the time ran out first. The word is the futex that
// changes together with the predicate.
template <typename Pred>
bool WaitFor(std::atomic<uint32_t>& word, uint32_t timeoutMs, Pred pred) {
    Deadline deadline(timeoutMs);
    for (;;) {
        uint32_t seen = word.load(std::memory_order_acquire);
        if (pred()) return true;
        timespec limit{};
        const timespec* pLimit = nullptr;
        if (timeoutMs != kWaitForever) {
            if (timeoutMs == 0 || !deadline.NextSlice(&limit)) return false;
            pLimit = &limit;
        }
        FutexWait(word, seen, pLimit);
    }
}

// The table's lock, taken with the layer's own signals blocked: a thread suspended or ended
// by them while it holds the lock would stop every other thread's calls.
class TableLock {
public:
    TableLock() { g_lock.lock(); }
    ~TableLock() { g_lock.unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    QuietSignals quiet_;  // constructed before the lock is taken, restored after it is left
};

// Holds a handle in use; refused for handles that are not (or no longer) in the table.
class Ref {
public:
    explicit Ref(ThreadHandle h) {
        TableLock guard;
        if (h != nullptr && g_live.count(h) != 0) {
            t_ = h;
            t_->users.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    ~Ref() {
        if (t_ != nullptr) t_->users.fetch_sub(1, std::memory_order_acq_rel);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    explicit operator bool() const { return t_ != nullptr; }
    PalThread* operator->() const { return t_; }
    PalThread* get() const { return t_; }

private:
    PalThread* t_ = nullptr;
};

size_t PageSize() {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

size_t DefaultStackSize() {
    size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    if (size == 0) size = 8 * 1024 * 1024;
    return std::min(size, kMaxDefaultStack);
}

// A stack mapping below 4 GiB.
void* MapLowStack(size_t length) {
    return MapLow(length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK);
}

// Before the jump back to the start routine: frames abandoned by the jump must not keep
// their sanitizer poisoning (the jump may start on the alternate signal stack, where the
// sanitizer cannot tell which stack it leaves).
void UnpoisonAbandonedFrames(PalThread* t) {
#if defined(__SANITIZE_ADDRESS__)
    uintptr_t low = reinterpret_cast<uintptr_t>(t->stackBase) + t->guardLength;
    if (t->startFrame > low) __asan_unpoison_memory_region(reinterpret_cast<void*>(low), t->startFrame - low);
#else
    (void)t;
#endif
}

std::atomic<void (*)()> g_endPathHook{nullptr};

// The way to the end is taken once. A signal that comes while the thread is on it must not start
// it again from inside: the sanitizer's bookkeeping before the jump holds a lock of the C
// library, and a second start would wait for that lock inside itself for ever.
bool TakeEnd(PalThread* t) { return t->ending.exchange(1, std::memory_order_seq_cst) == 0; }

// Only after TakeEnd(t) succeeded.
[[noreturn]] void JumpToEnd(PalThread* t) {
    if (auto hook = g_endPathHook.load(std::memory_order_acquire)) hook();
    UnpoisonAbandonedFrames(t);
    siglongjmp(t->endJump, 1);
}

// True while the thread runs on its alternate signal stack: inside the dispatch of a fault.
bool OnAlternateStack() {
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0;
}

// The start gate and the suspend handler wait here until the count is 0; a termination
// request ends the thread from here.
void WaitWhileSuspended(PalThread* t) {
    t->held.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        uint32_t count = t->suspendCount.load(std::memory_order_acquire);
        if (t->terminate.load(std::memory_order_seq_cst) != 0 && t->endJumpReady.load()) {
            // Held inside one of its locks (a stop or a watchdog may hold a task anywhere): ended
            // here, it would leave the lock taken for every other thread. It runs on and ends as
            // it leaves its last lock, as a running thread does. In the dispatch of a fault only
            // when the dispatch took all of them (the log's, the heap's): a lock the faulting code
            // held would be left only by running into the fault again.
            if (t_locksHeld != 0 && (t_locksAtFault == 0 || !OnAlternateStack())) {
                t_endDeferred = 1;
                break;
            }
            if (TakeEnd(t)) JumpToEnd(t);
            // Held by a signal on its way to the end: the interrupted way goes on.
            break;
        }
        if (count == 0) break;
        FutexWait(t->suspendCount, count, nullptr);
    }
    t->held.fetch_sub(1, std::memory_order_seq_cst);
}

// Runs the thread's pending ThreadRaise request, if there is one, with the place where the
// thread was interrupted. The layer's signals are unblocked for it: a function that jumps out
// of the handler leaves them deliverable (the jump does not restore the mask); one that returns
// gets the handler's mask back.
void RunPendingRaise(PalThread* t, const CpuContext& where) {
    uint32_t pending = kRaisePending;
    if (!t->raiseState.compare_exchange_strong(pending, kRaiseTaking, std::memory_order_acq_rel)) return;
    ThreadRaiseFn fn = t->raiseFn;
    const uint32_t code = t->raiseCode;
    void* user = t->raiseUser;
    t->raiseState.store(kRaiseFree, std::memory_order_release);
    sigset_t ours;
    sigset_t previous;
    sigemptyset(&ours);
    for (int signo : {ThreadSuspendSignal(), ThreadTerminateSignal(), ThreadRaiseSignal()}) sigaddset(&ours, signo);
    pthread_sigmask(SIG_UNBLOCK, &ours, &previous);
    fn(code, where, user);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void SuspendHandler(int, siginfo_t*, void* ucontext) {
    const int savedErrno = errno;
    PalThread* t = t_self;
    if (t != nullptr) {
        t_inSuspendHandler = true;
        t->saved = SehContextOf(ucontext);
        t->parked.store(1, std::memory_order_release);
        t->parkSeq.fetch_add(1, std::memory_order_acq_rel);
        FutexWake(t->parkSeq);
        WaitWhileSuspended(t);
        t->parked.store(0, std::memory_order_release);
        // A raise requested while the thread was held runs where the thread was held.
        const CpuContext where = t->saved;
        RunPendingRaise(t, where);
        t_inSuspendHandler = false;
    }
    errno = savedErrno;
}

void RaiseHandler(int, siginfo_t*, void* ucontext) {
    const int savedErrno = errno;
    PalThread* t = t_self;
    if (t != nullptr) {
        if (!t_inSuspendHandler) {
            RunPendingRaise(t, SehContextOf(ucontext));
        } else if (t->parked.load(std::memory_order_acquire) == 0) {
            // Interrupted the suspend handler on its way out: the thread's place is the one the
            // suspend handler stored. While it is still held, the suspend handler runs the
            // request once the thread is resumed.
            const CpuContext where = t->saved;
            RunPendingRaise(t, where);
        }
    }
    errno = savedErrno;
}

void TerminateHandler(int, siginfo_t*, void*) {
    PalThread* t = t_self;
    // A stray signal (not asked for through ThreadTerminate) changes nothing.
    if (t == nullptr || t->terminate.load(std::memory_order_acquire) == 0 || !t->endJumpReady.load()) return;
    // Ended inside a lock, the thread would leave it taken for ever, and every later taker
    // would wait without end: it ends as it leaves its last lock.
    if (t_locksHeld != 0) {
        t_endDeferred = 1;
        return;
    }
    if (TakeEnd(t)) JumpToEnd(t);
}

void InstallSignalHandlers() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = SuspendHandler;
    sigaction(ThreadSuspendSignal(), &action, nullptr);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = TerminateHandler;
    sigaction(ThreadTerminateSignal(), &action, nullptr);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    action.sa_sigaction = RaiseHandler;
    sigaction(ThreadRaiseSignal(), &action, nullptr);
    AlertInstall();
}

// SIGTRAP too: a thread that reaches code while it changes stops on a trap (PalCode.h), and a
// trap that the thread blocks would end the process.
void UnblockThreadSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : {ThreadSuspendSignal(), ThreadTerminateSignal(), ThreadRaiseSignal(), SIGSEGV, SIGBUS, SIGFPE,
                      SIGILL, SIGTRAP}) {
        sigaddset(&set, signo);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // Alerts are taken by the thread's alertable waits only.
    AlertBlockInCallingThread();
}

void* Trampoline(void* p) {
    auto* t = static_cast<PalThread*>(p);
    t_self = t;
    t_tid = 0;
    t->startFrame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    UnblockThreadSignals();
    SehThreadInit();
    uintptr_t low = reinterpret_cast<uintptr_t>(t->stackBase);
    SehSetStackGuard(low, low + t->guardLength);
    t->tid.store(CurrentThreadId(), std::memory_order_release);
    FutexWake(t->tid);
    if (sigsetjmp(t->endJump, 1) == 0) {
        t->endJumpReady.store(true);
        WaitWhileSuspended(t);
        t->start(t->arg);
    }
    t->endJumpReady.store(false);
    SehSetThreadFilter({});
    SehThreadExit();
    t_self = nullptr;
    t->ended.store(1, std::memory_order_release);
    FutexWake(t->ended);
    return nullptr;
}

void JoinOs(PalThread* t) {
    std::lock_guard<CountedLock<std::mutex>> guard(t->joinLock);
    if (!t->joined) {
        pthread_join(t->pthread, nullptr);
        t->joined = true;
    }
}

// Counted as a whole, so that an end put off inside the join lands after the stack and the
// object are given back, not in between.
void Destroy(PalThread* t) {
    ThreadCallCounted counted;
    JoinOs(t);
    munmap(t->stackBase, t->stackLength);
    delete t;
}

// Frees closed threads that have ended and that no call works on any more.
void ReapZombies() {
    std::vector<PalThread*> done;
    {
        TableLock guard;
        auto keep = std::partition(g_zombies.begin(), g_zombies.end(), [](PalThread* t) {
            return t->ended.load(std::memory_order_acquire) == 0 || t->users.load(std::memory_order_acquire) != 0 ||
                   t == t_self;
        });
        done.assign(keep, g_zombies.end());
        g_zombies.erase(keep, g_zombies.end());
    }
    // Taken off the list above: an end that landed between two of them would lose the rest.
    ThreadCallCounted counted;
    for (PalThread* t : done) Destroy(t);
}

void ApplyNice(uint32_t tid, int nice) {
    if (setpriority(PRIO_PROCESS, tid, nice) == 0) return;
    // Lowering the nice value needs a privilege or RLIMIT_NICE; go as low as permitted.
    rlimit limit{};
    if (getrlimit(RLIMIT_NICE, &limit) != 0) return;
    int floor = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (nice < floor) setpriority(PRIO_PROCESS, tid, floor);
}

}  // namespace

uint32_t CurrentThreadId() {
    if (t_tid == 0) {
        static std::once_flag atforkOnce;
        // A forked child's thread has an id of its own.
        std::call_once(atforkOnce, [] { pthread_atfork(nullptr, nullptr, [] { t_tid = 0; }); });
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_tid;
}

ThreadHandle ThreadCreate(ThreadStart start, void* arg, size_t stackSize) {
    if (start == nullptr) return nullptr;
    std::call_once(g_signalsOnce, InstallSignalHandlers);
    ReapZombies();
    const size_t page = PageSize();
    size_t size = stackSize != 0 ? stackSize : DefaultStackSize();
    size = std::max(size, kMinStack);
    if (size > (SIZE_MAX / 2)) return nullptr;
    size = (size + page - 1) & ~(page - 1);
    const size_t guard = kGuardPages * page;
    const size_t length = size + guard;
    void* base = MapLowStack(length);
    if (base == nullptr) return nullptr;
    // The guard turns an overflow into a fault that is reported as a stack overflow.
    mprotect(base, guard, PROT_NONE);

    auto* t = new (std::nothrow) PalThread;
    if (t == nullptr) {
        munmap(base, length);
        return nullptr;
    }
    t->start = start;
    t->arg = arg;
    t->stackBase = base;
    t->stackLength = length;
    t->guardLength = guard;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(base) + guard, size);
    {
        TableLock lock;
        g_live.insert(t);
    }
    int rc = pthread_create(&t->pthread, &attr, Trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        {
            TableLock lock;
            g_live.erase(t);
        }
        munmap(base, length);
        delete t;
        return nullptr;
    }
    // The id is known once the thread stands at its start gate.
    WaitFor(t->tid, kWaitForever, [t] { return t->tid.load(std::memory_order_acquire) != 0; });
    return t;
}

bool ThreadClose(ThreadHandle hThread) {
    bool destroyNow = false;
    {
        TableLock guard;
        if (hThread == nullptr || g_live.erase(hThread) == 0) return false;
        destroyNow = hThread->ended.load(std::memory_order_acquire) != 0 &&
                     hThread->users.load(std::memory_order_acquire) == 0 && hThread != t_self;
        if (!destroyNow) g_zombies.push_back(hThread);
    }
    if (destroyNow) Destroy(hThread);
    ReapZombies();
    return true;
}

bool ThreadReapClosed(uint32_t waitMs) {
    // Held in use while waited for, so that no other caller frees them meanwhile.
    std::vector<PalThread*> waiting;
    {
        TableLock guard;
        for (PalThread* t : g_zombies) {
            if (t == t_self) continue;
            t->users.fetch_add(1, std::memory_order_acq_rel);
            waiting.push_back(t);
        }
    }
    const uint64_t endNs = ClockNs() + static_cast<uint64_t>(waitMs) * 1000000ull;
    for (PalThread* t : waiting) {
        uint32_t leftMs = kWaitForever;
        if (waitMs != kWaitForever) {
            const uint64_t now = ClockNs();
            leftMs = now >= endNs ? 0 : static_cast<uint32_t>((endNs - now + 999999ull) / 1000000ull);
        }
        WaitFor(t->ended, leftMs, [t] { return t->ended.load(std::memory_order_acquire) != 0; });
        t->users.fetch_sub(1, std::memory_order_acq_rel);
    }
    ReapZombies();
    TableLock guard;
    return std::none_of(g_zombies.begin(), g_zombies.end(), [](PalThread* t) { return t != t_self; });
}

namespace {

// At the end of the program, the records of closed threads that have ended go too (threads
// that close their own handle leave theirs behind otherwise). Threads still running keep
// theirs.
struct ReapAtExit {
    ~ReapAtExit() { ThreadReapClosed(0); }
} g_reapAtExit;

}  // namespace

namespace {

bool SetOsName(pthread_t thread, const char* name) {
    // Linux keeps 15 bytes and a terminator; a longer name is refused, not cut, by the call.
    char shortName[16] = {};
    strncpy(shortName, name, sizeof(shortName) - 1);
    return pthread_setname_np(thread, shortName) == 0;
}

}  // namespace

bool ThreadSetName(ThreadHandle hThread, const char* name) {
    Ref t(hThread);
    if (!t || name == nullptr) return false;
    return SetOsName(t->pthread, name);
}

bool ThreadSetCurrentName(const char* name) { return name != nullptr && SetOsName(pthread_self(), name); }

uint32_t ThreadId(ThreadHandle hThread) {
    Ref t(hThread);
    return t ? t->tid.load(std::memory_order_acquire) : 0;
}

ThreadHandle ThreadCurrent() { return t_self; }

int ThreadSuspend(ThreadHandle hThread) {
    Ref t(hThread);
    if (!t || t->ended.load(std::memory_order_acquire) != 0) return -1;
    uint32_t previous = t->suspendCount.fetch_add(1, std::memory_order_acq_rel);
    if (previous != 0) return static_cast<int>(previous);
    if (t.get() == t_self) {
        WaitWhileSuspended(t.get());
        return 0;
    }
    uint32_t seq = t->parkSeq.load(std::memory_order_acquire);
    if (pthread_kill(t->pthread, ThreadSuspendSignal()) != 0) {
        ThreadResume(hThread);
        return -1;
    }
    // Like the device, return once the thread has stopped (or could not be reached in time,
    // when it blocks the signal: it stops once it unblocks it).
    PalThread* raw = t.get();
    WaitFor(t->parkSeq, kParkWaitMs, [raw, seq] {
        return raw->parkSeq.load(std::memory_order_acquire) != seq || raw->ended.load(std::memory_order_acquire) != 0;
    });
    return 0;
}

int ThreadResume(ThreadHandle hThread) {
    Ref t(hThread);
    if (!t || t->ended.load(std::memory_order_acquire) != 0) return -1;
    uint32_t count = t->suspendCount.load(std::memory_order_acquire);
    for (;;) {
        if (count == 0) return 0;
        if (t->suspendCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) break;
    }
    if (count == 1) FutexWake(t->suspendCount);
    return static_cast<int>(count);
}

bool ThreadGetContext(ThreadHandle hThread, CpuContext* pContext) {
    if (pContext == nullptr) return false;
    Ref t(hThread);
    if (!t || t.get() == t_self || t->ended.load(std::memory_order_acquire) != 0) return false;
    if (t->parked.load(std::memory_order_acquire) != 0) {
        *pContext = t->saved;
        return true;
    }
    // Hold it for the moment of reading: also a thread at its start gate or one that is
    // counted as suspended enters the handler, which stores its context.
    uint32_t seq = t->parkSeq.load(std::memory_order_acquire);
    t->suspendCount.fetch_add(1, std::memory_order_acq_rel);
    bool parked = false;
    if (pthread_kill(t->pthread, ThreadSuspendSignal()) == 0) {
        PalThread* raw = t.get();
        parked = WaitFor(t->parkSeq, kParkWaitMs, [raw, seq] {
            return raw->parkSeq.load(std::memory_order_acquire) != seq;
        });
        if (parked) *pContext = t->saved;
    }
    ThreadResume(hThread);
    return parked;
}

bool ThreadRaise(ThreadHandle hThread, ThreadRaiseFn fn, uint32_t code, void* user) {
    if (fn == nullptr) return false;
    Ref t(hThread);
    if (!t || t.get() == t_self || t->ended.load(std::memory_order_acquire) != 0) return false;
    uint32_t free = kRaiseFree;
    if (!t->raiseState.compare_exchange_strong(free, kRaiseWriting, std::memory_order_acq_rel)) return false;
    t->raiseFn = fn;
    t->raiseCode = code;
    t->raiseUser = user;
    t->raiseState.store(kRaisePending, std::memory_order_release);
    // A held thread takes the request in its suspend handler when resumed; the signal then finds
    // nothing left. A running one takes it in the signal's handler.
    if (pthread_kill(t->pthread, ThreadRaiseSignal()) != 0) {
        uint32_t pending = kRaisePending;
        if (t->raiseState.compare_exchange_strong(pending, kRaiseFree, std::memory_order_acq_rel)) return false;
    }
    return true;
}

bool ThreadAlert(ThreadHandle hThread) {
    Ref t(hThread);
    if (!t || t->ended.load(std::memory_order_acquire) != 0) return false;
    AlertInstall();
    return pthread_kill(t->pthread, ThreadAlertSignal()) == 0;
}

WaitStatus ThreadJoin(ThreadHandle hThread, uint32_t timeoutMs) {
    // Made before the use of the handle, so it is left after it: an end put off inside the join
    // lands once the use is given back (the handle could not be freed otherwise). The wait for
    // the end is not counted: a joiner must stay endable there.
    std::optional<ThreadCallCounted> counted;
    Ref t(hThread);
    if (!t || t.get() == t_self) return WaitStatus::Failed;
    PalThread* raw = t.get();
    if (!WaitFor(t->ended, timeoutMs, [raw] { return raw->ended.load(std::memory_order_acquire) != 0; })) {
        return WaitStatus::Timeout;
    }
    counted.emplace();
    JoinOs(raw);
    return WaitStatus::Ok;
}

bool ThreadEnded(ThreadHandle hThread) {
    Ref t(hThread);
    return t && t->ended.load(std::memory_order_acquire) != 0;
}

bool ThreadTerminate(ThreadHandle hThread, uint32_t waitMs) {
    Ref t(hThread);
    if (!t) return false;
    if (t.get() == t_self) ThreadEndCurrent();
    if (t->ended.load(std::memory_order_acquire) != 0) return true;
    t->terminate.store(1, std::memory_order_seq_cst);
    // A thread at its start gate or held suspended sees the request there.
    FutexWake(t->suspendCount);
    int rc = pthread_kill(t->pthread, ThreadTerminateSignal());
    if (rc != 0 && rc != ESRCH) return false;
    PalThread* raw = t.get();
    auto hasEnded = [raw] { return raw->ended.load(std::memory_order_acquire) != 0; };
    if (WaitFor(t->ended, waitMs, hasEnded)) return true;
    // A thread still held in the layer can run nothing but its end any more: on a busy machine
    // it has only not been given a processor yet. Waiting on costs nobody anything, whereas
    // giving up would report a thread as unstoppable that ends a moment later.
    while (raw->held.load(std::memory_order_seq_cst) != 0 && raw->endJumpReady.load()) {
        // Woken again: the first wake may have come before it went to sleep.
        FutexWake(t->suspendCount);
        if (WaitFor(t->ended, kHeldEndSliceMs, hasEnded)) return true;
    }
    return hasEnded();
}

void ThreadLockEntered() {
    t_locksHeld = t_locksHeld + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void ThreadLockLeft() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t_locksHeld == 0) return;
    t_locksHeld = t_locksHeld - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (t_locksHeld != 0 || t_endDeferred == 0) return;
    t_endDeferred = 0;
    PalThread* t = t_self;
    if (t != nullptr && t->terminate.load(std::memory_order_acquire) != 0 && t->endJumpReady.load() && TakeEnd(t)) {
        JumpToEnd(t);
    }
}

bool ThreadEndWaitsForThisLevelOnly() { return t_locksHeld == 1 && ThreadEndWaits(); }

bool ThreadEndWaits() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    PalThread* t = t_self;
    return t_endDeferred != 0 && t != nullptr && t->terminate.load(std::memory_order_acquire) != 0 &&
           t->endJumpReady.load();
}

void ThreadFaultDispatchBegins() { t_locksAtFault = t_locksHeld; }

void ThreadEndCurrent() {
    PalThread* t = t_self;
    if (t != nullptr && t->endJumpReady.load() && TakeEnd(t)) JumpToEnd(t);
    pthread_exit(nullptr);
}

void* ThreadStackBase(ThreadHandle hThread) {
    Ref t(hThread);
    return t ? t->stackBase : nullptr;
}

size_t ThreadStackLength(ThreadHandle hThread) {
    Ref t(hThread);
    return t ? t->stackLength : 0;
}

LinuxSchedule ScheduleOf(uint32_t osPriority) {
    if (osPriority < 128) return LinuxSchedule{SCHED_FIFO, 99 - static_cast<int>(osPriority / 2), -10};
    if (osPriority < 248) return LinuxSchedule{SCHED_FIFO, 35 - static_cast<int>((osPriority - 128) * 34 / 119), -10};
    static constexpr int kNice[] = {-10, -5, -2, 0, 2, 5, 8, 10};  // 248 .. 255
    return LinuxSchedule{SCHED_OTHER, 0, kNice[std::min<uint32_t>(osPriority, 255) - 248]};
}

PriorityStatus ThreadSetPriority(ThreadHandle hThread, uint32_t osPriority) {
    Ref t(hThread);
    if (!t || t->ended.load(std::memory_order_acquire) != 0) return PriorityStatus::InvalidHandle;
    const LinuxSchedule schedule = ScheduleOf(osPriority);
    const uint32_t tid = t->tid.load(std::memory_order_acquire);
    PriorityStatus status = PriorityStatus::Ok;
    if (schedule.policy == SCHED_FIFO) {
        sched_param param{};
        param.sched_priority = schedule.priority;
        int rc = pthread_setschedparam(t->pthread, SCHED_FIFO, &param);
        if (rc == EPERM) {
            rlimit limit{};
            if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
                param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, schedule.priority));
                rc = pthread_setschedparam(t->pthread, SCHED_FIFO, &param);
            }
        }
        if (rc == 0) return PriorityStatus::Ok;
        if (rc == ESRCH) return PriorityStatus::InvalidHandle;
        if (rc != EPERM) return PriorityStatus::Failed;
        status = PriorityStatus::NotRealtime;
    }
    sched_param normal{};
    int rc = pthread_setschedparam(t->pthread, SCHED_OTHER, &normal);
    if (rc == ESRCH) return PriorityStatus::InvalidHandle;
    if (rc != 0) return PriorityStatus::Failed;
    ApplyNice(tid, schedule.nice);
    return status;
}

namespace testing {
void SetEndPathHook(void (*hook)()) { g_endPathHook.store(hook, std::memory_order_release); }
}  // namespace testing

}  // namespace pal
