// Threads of the platform layer: start gate, suspend counts with the stored context, forced
// end, joins on the runtime clock, handles, stacks below 4 GiB and the scheduling classes.
#include "ForcedEnd.h"
#include "PalNet.h"
#include "PalSeh.h"
#include "PalSync.h"
#include "PalThread.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <pthread.h>
#include <sched.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Polls a condition for up to five seconds of real time.
template <typename Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// True once the thread sleeps in the kernel (state S or D in /proc): a waiting thread has then
// taken its deadline from the clock.
bool Blocked(uint32_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'S' || line[close + 2] == 'D');
}

struct Worker {
    std::atomic<int> started{0};
    std::atomic<uint64_t> counter{0};
    std::atomic<bool> stop{false};
    std::atomic<uintptr_t> localAddress{0};
    std::atomic<uint32_t> tid{0};
};

void CountUntilStopped(void* p) {
    auto* w = static_cast<Worker*>(p);
    int local = 0;
    w->localAddress = reinterpret_cast<uintptr_t>(&local);
    w->tid = pal::CurrentThreadId();
    w->started = 1;
    while (!w->stop) {
        ++w->counter;
        sched_yield();
    }
}

void SpinForever(void* p) {
    auto* w = static_cast<Worker*>(p);
    w->started = 1;
    for (;;) ++w->counter;
}

class PalThreadTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (h_ != nullptr) {
            worker_.stop = true;
            pal::ThreadResume(h_);
            pal::ThreadResume(h_);
            if (pal::ThreadJoin(h_, 5000) != pal::WaitStatus::Ok) pal::ThreadTerminate(h_, 5000);
            EXPECT_TRUE(pal::ThreadClose(h_));
        }
        pal::fakeclock::Disable();
    }

    pal::ThreadHandle Start(pal::ThreadStart fn, size_t stack = 0) {
        h_ = pal::ThreadCreate(fn, &worker_, stack);
        EXPECT_NE(h_, nullptr);
        return h_;
    }

    Worker worker_;
    pal::ThreadHandle h_ = nullptr;
};

TEST_F(PalThreadTest, RunsOnlyAfterResumeOnAStackBelow4GiB) {
    pal::ThreadHandle h = Start(CountUntilStopped, 256 * 1024);
    const uint32_t id = pal::ThreadId(h);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, pal::CurrentThreadId());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(worker_.started.load(), 0) << "a suspended thread must not run";

    EXPECT_EQ(pal::ThreadResume(h), 1);
    ASSERT_TRUE(Eventually([&] { return worker_.started.load() == 1; }));
    EXPECT_EQ(worker_.tid.load(), id) << "the id is the thread's gettid";
    const auto base = reinterpret_cast<uintptr_t>(pal::ThreadStackBase(h));
    EXPECT_LT(base + pal::ThreadStackLength(h), uintptr_t{1} << 32);
    EXPECT_GT(worker_.localAddress.load(), base);
    EXPECT_LT(worker_.localAddress.load(), base + pal::ThreadStackLength(h));
    EXPECT_GE(pal::ThreadStackLength(h), 256u * 1024);
}

TEST_F(PalThreadTest, TheOperatingSystemShowsTheThreadsNameCutTo15Characters) {
    pal::ThreadHandle h = Start(CountUntilStopped);
    const std::string comm = "/proc/self/task/" + std::to_string(pal::ThreadId(h)) + "/comm";
    auto shown = [&] {
        std::ifstream in(comm);
        std::string name;
        std::getline(in, name);
        return name;
    };
    EXPECT_TRUE(pal::ThreadSetName(h, "CommCycle"));
    EXPECT_EQ(shown(), "CommCycle");
    EXPECT_TRUE(pal::ThreadSetName(h, "SchedProcessorLoadWatchdog"));
    EXPECT_EQ(shown(), "SchedProcessorL");
    EXPECT_FALSE(pal::ThreadSetName(h, nullptr));

    // A thread the layer did not create names itself.
    std::string own;
    std::thread([&] {
        EXPECT_TRUE(pal::ThreadSetCurrentName("ExitSignalsWatcher"));
        std::ifstream in("/proc/self/task/" + std::to_string(pal::CurrentThreadId()) + "/comm");
        std::getline(in, own);
    }).join();
    EXPECT_EQ(own, "ExitSignalsWatc");
}

TEST_F(PalThreadTest, SuspendCountsHoldTheThreadAndKeepItsContext) {
    pal::ThreadHandle h = Start(CountUntilStopped);
    ASSERT_EQ(pal::ThreadResume(h), 1);
    ASSERT_TRUE(Eventually([&] { return worker_.started.load() == 1; }));
    EXPECT_EQ(pal::ThreadResume(h), 0) << "resuming a running thread changes nothing";

    EXPECT_EQ(pal::ThreadSuspend(h), 0);
    EXPECT_EQ(pal::ThreadSuspend(h), 1);
    const uint64_t frozen = worker_.counter.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(worker_.counter.load(), frozen);

    pal::CpuContext context{};
    ASSERT_TRUE(pal::ThreadGetContext(h, &context));
    const auto base = reinterpret_cast<uintptr_t>(pal::ThreadStackBase(h));
    EXPECT_GT(context.sp, base);
    EXPECT_LT(context.sp, base + pal::ThreadStackLength(h));
    EXPECT_NE(context.ip, 0u);

    EXPECT_EQ(pal::ThreadResume(h), 2);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(worker_.counter.load(), frozen) << "one suspension is still counted";
    EXPECT_EQ(pal::ThreadResume(h), 1);
    EXPECT_TRUE(Eventually([&] { return worker_.counter.load() > frozen; }));
}

TEST_F(PalThreadTest, ContextOfARunningThreadIsTakenWithoutStoppingIt) {
    pal::ThreadHandle h = Start(CountUntilStopped);
    ASSERT_EQ(pal::ThreadResume(h), 1);
    ASSERT_TRUE(Eventually([&] { return worker_.started.load() == 1; }));
    pal::CpuContext context{};
    ASSERT_TRUE(pal::ThreadGetContext(h, &context));
    EXPECT_NE(context.sp, 0u);
    const uint64_t before = worker_.counter.load();
    EXPECT_TRUE(Eventually([&] { return worker_.counter.load() > before; }));
    EXPECT_FALSE(pal::ThreadGetContext(pal::ThreadCurrent(), &context));
}

// A thread that spins inside a jump frame until a raise makes it leave: what it saw is kept.
struct Raised {
    std::atomic<int> spinning{0};
    std::atomic<int> left{0};
    std::atomic<uint32_t> code{0};
    std::atomic<uintptr_t> ip{0};
    std::atomic<int> rounds{0};
    std::atomic<bool> stop{false};
    sigjmp_buf frame;
};

void SpinUntilRaised(void* p) {
    auto* r = static_cast<Raised*>(p);
    while (!r->stop.load()) {
        if (sigsetjmp(r->frame, 0) == 0) {
            r->spinning = 1;
            while (!r->stop.load()) r->rounds.fetch_add(1, std::memory_order_relaxed);
        } else {
            r->spinning = 0;
            r->left.fetch_add(1);
        }
    }
}

void LeaveToFrame(uint32_t code, const pal::CpuContext& where, void* user) {
    auto* r = static_cast<Raised*>(user);
    r->code = code;
    r->ip = where.ip;
    siglongjmp(r->frame, 1);
}

void StayPut(uint32_t code, const pal::CpuContext&, void* user) { static_cast<Raised*>(user)->code = code; }

TEST(PalThread, ARaiseMakesARunningOrAHeldThreadLeaveThroughItsFunction) {
    Raised r;
    pal::ThreadHandle h = pal::ThreadCreate(SpinUntilRaised, &r, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return r.spinning.load() == 1; }));

    // Running: the signal interrupts it where it spins.
    ASSERT_TRUE(pal::ThreadRaise(h, LeaveToFrame, 0x10, &r));
    ASSERT_TRUE(Eventually([&] { return r.left.load() == 1; }));
    EXPECT_EQ(r.code.load(), 0x10u);
    EXPECT_NE(r.ip.load(), 0u);
    ASSERT_TRUE(Eventually([&] { return r.spinning.load() == 1; })) << "the layer's signals stay deliverable";

    // Held: the request waits until it is resumed and then runs at the place where it was held.
    ASSERT_EQ(pal::ThreadSuspend(h), 0);
    pal::CpuContext held{};
    ASSERT_TRUE(pal::ThreadGetContext(h, &held));
    ASSERT_TRUE(pal::ThreadRaise(h, LeaveToFrame, 0x1010, &r));
    EXPECT_FALSE(pal::ThreadRaise(h, LeaveToFrame, 0x51, &r)) << "one request at a time";
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(r.left.load(), 1) << "not while it is held";
    EXPECT_EQ(pal::ThreadResume(h), 1);
    ASSERT_TRUE(Eventually([&] { return r.left.load() == 2; }));
    EXPECT_EQ(r.code.load(), 0x1010u);
    EXPECT_EQ(r.ip.load(), held.ip);
    ASSERT_TRUE(Eventually([&] { return r.spinning.load() == 1; }));
    EXPECT_EQ(pal::ThreadSuspend(h), 0) << "it can be held again after the jump";
    EXPECT_EQ(pal::ThreadResume(h), 1);

    // A function that returns leaves the thread where it was.
    const int rounds = r.rounds.load();
    ASSERT_TRUE(pal::ThreadRaise(h, StayPut, 0x55, &r));
    ASSERT_TRUE(Eventually([&] { return r.code.load() == 0x55u; }));
    EXPECT_TRUE(Eventually([&] { return r.rounds.load() > rounds + 1000; }));
    EXPECT_EQ(r.left.load(), 2);

    EXPECT_FALSE(pal::ThreadRaise(pal::ThreadCurrent(), LeaveToFrame, 1, &r));
    EXPECT_FALSE(pal::ThreadRaise(h, nullptr, 1, &r));
    r.stop = true;
    EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    EXPECT_FALSE(pal::ThreadRaise(h, LeaveToFrame, 1, &r)) << "ended";
    EXPECT_TRUE(pal::ThreadClose(h));
}

struct SelfSuspender {
    std::atomic<int> phase{0};
    std::atomic<int> suspendResult{-2};
};

void SuspendMyself(void* p) {
    auto* s = static_cast<SelfSuspender*>(p);
    s->phase = 1;
    s->suspendResult = pal::ThreadSuspend(pal::ThreadCurrent());
    s->phase = 2;
}

TEST(PalThread, AThreadSuspendsItselfUntilResumed) {
    SelfSuspender s;
    pal::ThreadHandle h = pal::ThreadCreate(SuspendMyself, &s, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return s.phase.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.phase.load(), 1);
    ASSERT_TRUE(Eventually([&] { return pal::ThreadResume(h) == 1; }));
    EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    EXPECT_EQ(s.suspendResult.load(), 0);
    EXPECT_TRUE(pal::ThreadClose(h));
}

// A thread held or running that is ended gets the end signal as it is woken; when that signal
// comes while the thread is already on its way out, the way must not start a second time inside
// itself (under the sanitizer that second start waited for a lock the first one held).
std::atomic<int> g_endPathsTaken{0};

void SignalOwnEndOnce() {
    if (g_endPathsTaken.fetch_add(1) == 0) pthread_kill(pthread_self(), pal::ThreadTerminateSignal());
}

TEST_F(PalThreadTest, TerminateEndsRunningSuspendedAndNeverStartedThreads) {
    // Never resumed: it leaves at its start gate without running.
    Worker gate;
    pal::ThreadHandle never = pal::ThreadCreate(CountUntilStopped, &gate, 0);
    ASSERT_NE(never, nullptr);
    EXPECT_TRUE(pal::ThreadTerminate(never, 5000));
    EXPECT_EQ(gate.started.load(), 0);
    EXPECT_TRUE(pal::ThreadEnded(never));
    EXPECT_TRUE(pal::ThreadClose(never));

    // Busy forever, then held suspended in the handler: both end, each once.
    for (bool suspendFirst : {false, true}) {
        Worker spin;
        pal::ThreadHandle h = pal::ThreadCreate(SpinForever, &spin, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        ASSERT_TRUE(Eventually([&] { return spin.started.load() == 1; }));
        if (suspendFirst) {
            EXPECT_EQ(pal::ThreadSuspend(h), 0);
        }
        g_endPathsTaken = 0;
        pal::testing::SetEndPathHook(SignalOwnEndOnce);
        EXPECT_TRUE(pal::ThreadTerminate(h, 5000)) << suspendFirst;
        pal::testing::SetEndPathHook(nullptr);
        EXPECT_EQ(g_endPathsTaken.load(), 1) << "the way out taken once";
        EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
        EXPECT_TRUE(pal::ThreadTerminate(h, 0)) << "an ended thread counts as terminated";
        EXPECT_TRUE(pal::ThreadClose(h));
    }
}

void BlockSignalsAndWait(void* p) {
    auto* w = static_cast<Worker*>(p);
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    w->started = 1;
    while (!w->stop) std::this_thread::sleep_for(1ms);
}

TEST_F(PalThreadTest, TerminateReportsAThreadThatCannotBeReached) {
    pal::ThreadHandle h = Start(BlockSignalsAndWait);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return worker_.started.load() == 1; }));
    EXPECT_FALSE(pal::ThreadTerminate(h, 50));
    EXPECT_FALSE(pal::ThreadEnded(h));
    worker_.stop = true;
    EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
}

// A thread ended inside a lock would leave the lock held for ever, and every later taker (an
// exit that stops a web server task busy with a request, then needs that request's locks) would
// wait without end. The end waits until the thread leaves its locks, also when the thread was
// held suspended inside one (a debugger's stop, a watchdog); the terminate reports a thread it
// could not end in time as such. Nothing after the lock runs.
template <typename Lock>
struct LockHolder {
    Worker worker;
    Lock lock;
    std::atomic<int> after{0};
};

template <typename Lock>
void HoldLockUntilStopped(void* p) {
    auto* holder = static_cast<LockHolder<Lock>*>(p);
    holder->lock.lock();
    holder->worker.started = 1;
    while (!holder->worker.stop) ++holder->worker.counter;
    holder->lock.unlock();
    holder->after = 1;
}

// The layer's own recursive lock in the shape of a standard one.
struct RecursiveAsStd {
    RecursiveAsStd() { EXPECT_TRUE(mutex.Init()); }
    ~RecursiveAsStd() { EXPECT_TRUE(mutex.Destroy()); }
    void lock() { mutex.Lock(); }
    bool try_lock() { return mutex.TryLock(); }
    void unlock() { mutex.Unlock(); }
    pal::RecursiveMutex mutex;
};

template <typename Lock>
void EndThreadInsideLock(const char* kind, bool holdFirst) {
    SCOPED_TRACE(std::string(kind) + (holdFirst ? ", held first" : ", running"));
    LockHolder<Lock> holder;
    pal::ThreadHandle h = pal::ThreadCreate(HoldLockUntilStopped<Lock>, &holder, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return holder.worker.started.load() == 1; }));
    if (holdFirst) { ASSERT_EQ(pal::ThreadSuspend(h), 0); }
    EXPECT_FALSE(pal::ThreadTerminate(h, 50)) << "ended while it held the lock";
    EXPECT_FALSE(holder.lock.try_lock()) << "the holder still works inside it";
    holder.worker.stop = true;
    // Out of the lock, the end asked for before takes it.
    EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    ASSERT_TRUE(holder.lock.try_lock()) << "the lock stayed held by an ended thread";
    holder.lock.unlock();
    EXPECT_EQ(holder.after.load(), 0) << "the end came after the lock, not at it";
    EXPECT_TRUE(pal::ThreadClose(h));
}

TEST_F(PalThreadTest, TerminateNeverEndsAThreadInsideALock) {
    for (bool holdFirst : {false, true}) {
        EndThreadInsideLock<RecursiveAsStd>("RecursiveMutex", holdFirst);
        EndThreadInsideLock<pal::CountedLock<std::mutex>>("CountedLock<std::mutex>", holdFirst);
    }
}

// The dispatch of a fault runs on the alternate signal stack and takes locks of its own (the
// log's, the heap's, the events'). A thread held there by another thread and then ended must not
// leave such a lock taken: it runs on to the end of the dispatch's lock. Where the faulting code
// itself held the lock, running on would only fault again: that thread ends where it is held.
struct FaultInLock {
    LockHolder<pal::CountedLock<std::mutex>> holder;
    bool faultInside = false;  // the faulting code holds the lock, not the dispatch
    void* noAccess = nullptr;  // a page nobody may touch: a fault no sanitizer sees first
};
FaultInLock* g_faultInLock = nullptr;

pal::SehAction SpinInDispatch(uint32_t, const pal::CpuContext&, void*) {
    FaultInLock* f = g_faultInLock;
    if (!f->faultInside) f->holder.lock.lock();
    f->holder.worker.started = 1;
    while (!f->holder.worker.stop) ++f->holder.worker.counter;
    f->holder.lock.unlock();
    f->holder.after = 1;
    pal::ThreadEndCurrent();
}

void FaultWhereAsked(void*) {
    FaultInLock* f = g_faultInLock;
    pal::SehSetThreadFilter({SpinInDispatch, nullptr});
    if (f->faultInside) f->holder.lock.lock();
    *static_cast<volatile int*>(f->noAccess) = 1;
}

TEST_F(PalThreadTest, AThreadHeldInsideAFaultsDispatchIsNotEndedInsideTheDispatchsLock) {
    const bool installed = pal::SehInstalled();
    ASSERT_TRUE(pal::SehInstall(nullptr, nullptr));
    for (bool faultInside : {false, true}) {
        SCOPED_TRACE(faultInside ? "the faulting code holds the lock" : "the dispatch took the lock");
        FaultInLock f;
        f.faultInside = faultInside;
        f.noAccess = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(f.noAccess, MAP_FAILED);
        g_faultInLock = &f;
        pal::ThreadHandle h = pal::ThreadCreate(FaultWhereAsked, nullptr, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        ASSERT_TRUE(Eventually([&] { return f.holder.worker.started.load() == 1; }));
        ASSERT_EQ(pal::ThreadSuspend(h), 0);
        if (faultInside) {
            EXPECT_TRUE(pal::ThreadTerminate(h, 60000)) << "ran on from where it was held";
            f.holder.worker.stop = true;
        } else {
            EXPECT_FALSE(pal::ThreadTerminate(h, 50)) << "ended inside the dispatch's lock";
            EXPECT_FALSE(f.holder.lock.try_lock()) << "the dispatch still works inside it";
            f.holder.worker.stop = true;
            EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
            ASSERT_TRUE(f.holder.lock.try_lock()) << "the lock stayed held by an ended thread";
            f.holder.lock.unlock();
        }
        EXPECT_EQ(f.holder.after.load(), 0) << "the end came after the lock, not at it";
        EXPECT_TRUE(pal::ThreadClose(h));
        munmap(f.noAccess, 4096);
    }
    g_faultInLock = nullptr;
    if (!installed) pal::SehUninstall();
}

// A hold that comes with the fault, before its dispatch has begun: the suspend signal is
// delivered on top of the fault's, on the alternate stack. The faulting code holds the lock, so
// the thread still ends where it is held; it must not be taken for one inside a dispatch that
// took all of its locks (the count of an earlier dispatch, or none).
struct HoldWithFault {
    FaultInLock fault;
    std::atomic<int> armed{0};
    std::atomic<bool> go{false};
    std::atomic<int> sent{0};
};
HoldWithFault* g_holdWithFault = nullptr;

void FaultWithHoldPending(void*) {
    HoldWithFault* w = g_holdWithFault;
    g_faultInLock = &w->fault;
    w->fault.holder.worker.tid = pal::CurrentThreadId();
    pal::SehSetThreadFilter({SpinInDispatch, nullptr});
    w->fault.holder.lock.lock();
    sigset_t both;
    sigset_t previous;
    sigemptyset(&both);
    sigaddset(&both, SIGSEGV);
    sigaddset(&both, pal::ThreadSuspendSignal());
    pthread_sigmask(SIG_BLOCK, &both, &previous);
    w->armed = 1;
    while (!w->go) std::this_thread::sleep_for(1ms);
    pthread_kill(pthread_self(), SIGSEGV);
    w->sent = 1;
    // Both come at once: the fault first, the hold on top of it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(PalThreadTest, AHoldThatComesWithTheFaultEndsTheThreadWhereItIsHeld) {
    const bool installed = pal::SehInstalled();
    ASSERT_TRUE(pal::SehInstall(nullptr, nullptr));
    HoldWithFault w;
    w.fault.faultInside = true;
    g_holdWithFault = &w;
    pal::ThreadHandle h = pal::ThreadCreate(FaultWithHoldPending, nullptr, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return w.armed.load() == 1; }));
    ASSERT_EQ(pal::ThreadSuspend(h), 0);  // pending: the thread blocks the signal
    w.go = true;
    ASSERT_TRUE(Eventually([&] { return w.sent.load() == 1 && Blocked(w.fault.holder.worker.tid.load()); }));
    EXPECT_TRUE(pal::ThreadTerminate(h, 60000)) << "ran on into the dispatch";
    EXPECT_EQ(w.fault.holder.worker.started.load(), 0) << "the dispatch ran";
    w.fault.holder.worker.stop = true;
    EXPECT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    EXPECT_TRUE(pal::ThreadClose(h));
    g_faultInLock = nullptr;
    g_holdWithFault = nullptr;
    if (!installed) pal::SehUninstall();
}

// A lock whose taking throws is not held: the thread counts no lock afterwards and can be ended.
struct RefusingMutex {
    void lock() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }
    bool try_lock() { return false; }
    void unlock() {}
};

void RefusedThenSpin(void* p) {
    auto* w = static_cast<Worker*>(p);
    pal::CountedLock<RefusingMutex> lock;
    try {
        std::lock_guard<pal::CountedLock<RefusingMutex>> guard(lock);
    } catch (const std::system_error&) {
    }
    pal::CountedLock<RefusingMutex> other;
    (void)other.try_lock();
    w->started = 1;
    while (!w->stop) ++w->counter;
}

TEST_F(PalThreadTest, ALockThatWasRefusedLeavesTheThreadEndable) {
    pal::ThreadHandle h = Start(RefusedThenSpin);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return worker_.started.load() == 1; }));
    EXPECT_TRUE(pal::ThreadTerminate(h, 60000)) << "the refused lock still counts as held";
    EXPECT_TRUE(pal::ThreadEnded(h));
}

// A thread whose last exit steps (its thread-local clean-up, after it counts as ended) wait
// until the test lets them go, so that a join of it waits inside the operating system's join.
struct SlowExit {
    static std::atomic<int> inExit;
    static std::atomic<bool> release;
    bool armed = false;
    ~SlowExit() {
        if (!armed) return;
        inExit = 1;
        while (!release) std::this_thread::sleep_for(1ms);
    }
};
std::atomic<int> SlowExit::inExit{0};
std::atomic<bool> SlowExit::release{false};

void EndSlowly(void*) {
    thread_local SlowExit slow;
    slow.armed = true;
}

struct Joiner {
    pal::ThreadHandle target = nullptr;
    std::atomic<uint32_t> tid{0};
};

void JoinTarget(void* p) {
    auto* j = static_cast<Joiner*>(p);
    j->tid = pal::CurrentThreadId();
    pal::ThreadJoin(j->target, pal::kWaitForever);
}

// A thread ended by force while it joins another (a task that joins or deletes another task, and
// is itself stopped) must not leave that thread's handle unjoinable: the next join or clean-up
// of it would wait for good.
TEST(PalThread, AJoinerEndedByForceLeavesTheHandleJoinable) {
    SlowExit::inExit = 0;
    SlowExit::release = false;
    pal::ThreadHandle target = pal::ThreadCreate(EndSlowly, nullptr, 0);
    ASSERT_NE(target, nullptr);
    pal::ThreadResume(target);
    ASSERT_TRUE(Eventually([] { return SlowExit::inExit.load() == 1; }));
    ASSERT_TRUE(pal::ThreadEnded(target));

    Joiner joiner;
    joiner.target = target;
    pal::ThreadHandle j = pal::ThreadCreate(JoinTarget, &joiner, 0);
    ASSERT_NE(j, nullptr);
    pal::ThreadResume(j);
    ASSERT_TRUE(Eventually([&] { return joiner.tid.load() != 0 && Blocked(joiner.tid.load()); }));
    // The join ends within the target's last exit steps: the end waits for it.
    pal::ThreadTerminate(j, 50);
    SlowExit::release = true;
    EXPECT_TRUE(pal::ThreadTerminate(j, 60000));

    // Left to the joining thread for good: it may still be inside set_value, or hang.
    std::promise<pal::WaitStatus>* joined = nullptr;
    {
        const velmora::test::ForcedEndLeaksAccepted leaksAccepted;
        joined = new std::promise<pal::WaitStatus>;
    }
    auto result = joined->get_future();
    std::thread([target, joined] { joined->set_value(pal::ThreadJoin(target, pal::kWaitForever)); }).detach();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the join waits for good";
    EXPECT_EQ(result.get(), pal::WaitStatus::Ok);
    EXPECT_TRUE(pal::ThreadClose(j));
    EXPECT_TRUE(pal::ThreadClose(target));
    // The ended joiner gave its use of the handle back: both records are freed.
    EXPECT_TRUE(pal::ThreadReapClosed(60000));
}

TEST_F(PalThreadTest, JoinTimesOutOnTheRuntimeClock) {
    pal::ThreadHandle h = Start(CountUntilStopped);
    pal::ThreadResume(h);
    EXPECT_EQ(pal::ThreadJoin(h, 0), pal::WaitStatus::Timeout);

    pal::fakeclock::Enable(pal::ClockNs(), false);
    std::atomic<uint32_t> joiner{0};
    auto join = std::async(std::launch::async, [h, &joiner] {
        joiner = pal::CurrentThreadId();
        return pal::ThreadJoin(h, 10000);
    });
    ASSERT_TRUE(Eventually([&] { return joiner.load() != 0 && Blocked(joiner.load()); }));
    pal::fakeclock::AdvanceMs(9999);
    EXPECT_EQ(join.wait_for(50ms), std::future_status::timeout) << "10 s have not passed on the runtime clock";
    pal::fakeclock::AdvanceMs(1);
    ASSERT_EQ(join.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(join.get(), pal::WaitStatus::Timeout);
    pal::fakeclock::Disable();

    worker_.stop = true;
    EXPECT_EQ(pal::ThreadJoin(h, pal::kWaitForever), pal::WaitStatus::Ok);
    EXPECT_EQ(pal::ThreadJoin(h, 0), pal::WaitStatus::Ok) << "joining again answers at once";
    EXPECT_EQ(pal::ThreadJoin(pal::ThreadCurrent(), 0), pal::WaitStatus::Failed);
}

TEST(PalThread, ClosedAndUnknownHandlesAreRefused) {
    Worker w;
    pal::ThreadHandle h = pal::ThreadCreate(CountUntilStopped, &w, 0);
    ASSERT_NE(h, nullptr);
    w.stop = true;
    pal::ThreadResume(h);
    ASSERT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    ASSERT_TRUE(pal::ThreadClose(h));
    auto* unknown = reinterpret_cast<pal::ThreadHandle>(&w);
    for (pal::ThreadHandle bad : {h, unknown, static_cast<pal::ThreadHandle>(nullptr)}) {
        EXPECT_FALSE(pal::ThreadClose(bad));
        EXPECT_EQ(pal::ThreadId(bad), 0u);
        EXPECT_EQ(pal::ThreadSuspend(bad), -1);
        EXPECT_EQ(pal::ThreadResume(bad), -1);
        EXPECT_EQ(pal::ThreadJoin(bad, 0), pal::WaitStatus::Failed);
        EXPECT_EQ(pal::ThreadSetPriority(bad, 250), pal::PriorityStatus::InvalidHandle);
        EXPECT_FALSE(pal::ThreadSetName(bad, "Gone"));
    }
    EXPECT_EQ(pal::ThreadCreate(nullptr, nullptr, 0), nullptr);
}

// A thread that gives its own handle back and then waits for the test's word.
struct SelfClosing {
    pal::ThreadHandle self = nullptr;
    std::atomic<bool> closed{false};
    std::atomic<bool> mayEnd{false};
};

void CloseSelfThenWait(void* p) {
    auto* s = static_cast<SelfClosing*>(p);
    pal::ThreadClose(pal::ThreadCurrent());
    s->closed = true;
    while (!s->mayEnd) std::this_thread::sleep_for(1ms);
}

TEST(PalThread, AThreadThatClosedItsOwnHandleIsReapedOnceItEnds) {
    SelfClosing s;
    pal::ThreadHandle h = pal::ThreadCreate(CloseSelfThenWait, &s, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Eventually([&] { return s.closed.load(); }));
    EXPECT_EQ(pal::ThreadId(h), 0u) << "the handle is gone";
    EXPECT_FALSE(pal::ThreadReapClosed(0)) << "still running: its record stays";
    s.mayEnd = true;
    EXPECT_TRUE(pal::ThreadReapClosed(5000));
}

// Sleeps for ten minutes, polls a socket that never gets data without a limit, then sleeps
// 50 ms: each step runs only as far as alerts let it.
struct Sleeper {
    int fd = -1;
    std::atomic<bool> go{false};
    std::atomic<int> stage{0};
    std::atomic<int> pollResult{-2};
    std::atomic<uint64_t> lastSleepNs{0};
};

void SleepPollSleep(void* p) {
    auto* s = static_cast<Sleeper*>(p);
    while (!s->go) sched_yield();
    pal::SleepMs(600000);
    s->stage = 1;
    pollfd wait{s->fd, POLLIN, 0};
    s->pollResult = pal::NetPoll(&wait, 1, -1);
    s->stage = 2;
    const uint64_t before = pal::ClockNs();
    pal::SleepMs(50);
    s->lastSleepNs = pal::ClockNs() - before;
}

TEST(PalThread, AnAlertEndsTheCurrentOrNextSleepOrSocketWaitOnce) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Sleeper s;
    s.fd = pair[0];
    pal::ThreadHandle h = pal::ThreadCreate(SleepPollSleep, &s, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    // Sent while the thread does not wait yet: its next wait takes it.
    EXPECT_TRUE(pal::ThreadAlert(h));
    s.go = true;
    ASSERT_TRUE(Eventually([&] { return s.stage.load() == 1; }));
    // Sent while it waits for the socket: the wait ends as at a time-out.
    ASSERT_TRUE(Eventually([&] { return Blocked(pal::ThreadId(h)); }));
    EXPECT_TRUE(pal::ThreadAlert(h));
    ASSERT_TRUE(Eventually([&] { return s.stage.load() == 2; }));
    EXPECT_EQ(s.pollResult.load(), 0);
    ASSERT_EQ(pal::ThreadJoin(h, 60000), pal::WaitStatus::Ok);
    EXPECT_GE(s.lastSleepNs.load(), 50000000u) << "a wait after the alerts runs its full time";
    EXPECT_FALSE(pal::ThreadAlert(h)) << "an ended thread";
    EXPECT_TRUE(pal::ThreadClose(h));
    close(pair[0]);
    close(pair[1]);
}

TEST(PalThread, DevicePrioritiesMapToSchedulingClasses) {
    struct Case {
        uint32_t os;
        int policy, priority, nice;
    };
    for (Case c : {Case{0, SCHED_FIFO, 99, -10}, Case{20, SCHED_FIFO, 89, -10}, Case{64, SCHED_FIFO, 67, -10},
                   Case{66, SCHED_FIFO, 66, -10}, Case{126, SCHED_FIFO, 36, -10}, Case{128, SCHED_FIFO, 35, -10},
                   Case{247, SCHED_FIFO, 1, -10},
                   Case{248, SCHED_OTHER, 0, -10}, Case{251, SCHED_OTHER, 0, 0}, Case{255, SCHED_OTHER, 0, 10},
                   Case{300, SCHED_OTHER, 0, 10}}) {
        pal::LinuxSchedule s = pal::ScheduleOf(c.os);
        EXPECT_EQ(s.policy, c.policy) << c.os;
        EXPECT_EQ(s.priority, c.priority) << c.os;
        if (c.policy == SCHED_OTHER) {
            EXPECT_EQ(s.nice, c.nice) << c.os;
        }
    }
}

bool RealtimePermitted() {
    bool permitted = false;
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    });
    probe.join();
    return permitted;
}

TEST_F(PalThreadTest, RealtimePrioritiesUseFifoWhereTheProcessMay) {
    pal::ThreadHandle h = Start(CountUntilStopped);
    const pid_t tid = static_cast<pid_t>(pal::ThreadId(h));
    pal::PriorityStatus status = pal::ThreadSetPriority(h, 20);
    if (RealtimePermitted()) {
        EXPECT_EQ(status, pal::PriorityStatus::Ok);
        EXPECT_EQ(sched_getscheduler(tid), SCHED_FIFO);
    } else {
        EXPECT_EQ(status, pal::PriorityStatus::NotRealtime);
        EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
    }
    EXPECT_EQ(pal::ThreadSetPriority(h, 251), pal::PriorityStatus::Ok);
    EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
}

}  // namespace
