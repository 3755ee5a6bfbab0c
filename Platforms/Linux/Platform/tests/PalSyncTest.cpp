/*
 * Checks object naming, events, semaphores and the recursive lock through their public calls. The
 * timed-wait tests put the runtime on a fake clock before they start their waiters, then advance
 * it in steps with a short real pause until the waiters have finished, so ten-second waits cost
 * little real time. Results go into atomics or into slots that are read after the threads have
 * been joined. The last test instead needs real-time threads on one shared processor, and is
 * skipped where these are not permitted.
 */
#include "PalObjectScope.h"
#include "PalSync.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(PalSync, ObjectNamesAreEscapedIntoOneNamespace) {
    struct Case {
        std::u16string name;
        std::string osName;
    };
    // Distinct names must stay distinct: U+00E9 becomes %E9, while the pair U+00C3 U+00A9, which
    // are its UTF-8 bytes, becomes %C3%A9. Above 0xFF the form is %u with four digits. The percent
    // sign is escaped too, so a literal one cannot be read as the start of an escape.
    const std::vector<Case> cases = {
        {u"PLCZQ_READY_EVENT", "PLCZQ_READY_EVENT"},
        {u"a/b c%d~e", "a%2Fb%20c%25d%7Ee"},
        {u"\u00E9\u0001\u007F", "%E9%01%7F"},  // byte values up to 0xFF keep their value
        {u"\u00C3\u00A9", "%C3%A9"},
        {u"\u20AC", "%u20AC"},
    };
    // The scope is empty unless the test runs without a /dev/shm of its own.
    const std::string prefix = "/velmora." + pal::SharedObjectScope();
    for (const auto& c : cases) EXPECT_EQ(pal::SyncObjectName(c.name), prefix + c.osName);

    // Too long for a file name: shortened with a hash of the whole, still unique.
    std::u16string longA(300, u'x'), longB(300, u'x');
    // The names differ in the last of 300 characters only, so cutting them without the hash would
    // make them equal.
    longB.back() = u'y';
    std::string a = pal::SyncObjectName(longA), b = pal::SyncObjectName(longB);
    // 256 is the leading slash plus 255, the longest file name on Linux.
    EXPECT_LE(a.size(), 256u);
    EXPECT_EQ(a.rfind(prefix + "xxx", 0), 0u);
    // A tilde in a name is escaped as %7E, so a bare one marks a shortened name.
    EXPECT_NE(a.find('~'), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(PalSync, EventIsAutoResetAndSetsDoNotAccumulate) {
    pal::EventHandle ev = pal::EventOpen(u"", nullptr);
    ASSERT_NE(ev, nullptr);
    // A timeout of 0 polls: it takes a pending set or reports Timeout at once.
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Timeout);
    EXPECT_TRUE(pal::EventSet(ev));
    EXPECT_TRUE(pal::EventSet(ev));
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Ok);
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Timeout);
    EXPECT_EQ(pal::EventClose(ev), pal::CloseStatus::Ok);
}

TEST(PalSync, OneSetReleasesExactlyOneOfTwoTimedWaiters) {
    pal::fakeclock::Enable(0, false);
    pal::EventHandle ev = pal::EventOpen(u"", nullptr);
    std::atomic<int> finished{0};
    pal::WaitStatus status[2];
    uint64_t waitedNs[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.emplace_back([&, i] {
            uint64_t start = pal::ClockNs();
            status[i] = pal::EventWait(ev, 10000);
            waitedNs[i] = pal::ClockNs() - start;
            // Counted last, when status and time are stored, because the main loop stops moving
            // the clock once both are counted.
            ++finished;
        });
    }
    // The set may come before either waiter waits; the event stays set until one wait takes it, so
    // nothing is lost.
    EXPECT_TRUE(pal::EventSet(ev));
    // A waiter that starts late takes its deadline from an already advanced clock, so a fixed
    // total of 10000 ms might not reach it. The loop advances until both are done.
    while (finished < 2) {
        pal::fakeclock::AdvanceMs(250);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& t : waiters) t.join();
    pal::fakeclock::Disable();
    int released = (status[0] == pal::WaitStatus::Ok) + (status[1] == pal::WaitStatus::Ok);
    int timedOut = (status[0] == pal::WaitStatus::Timeout) + (status[1] == pal::WaitStatus::Timeout);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(timedOut, 1);
    int loser = status[0] == pal::WaitStatus::Timeout ? 0 : 1;
    EXPECT_GE(waitedNs[loser], 10000ull * 1000000ull);  // on the runtime clock, not real time
    pal::EventClose(ev);
}

// Every post wakes all waiters: each unit must still go to exactly one, and a waiter that times
// out must leave no unit behind.
TEST(PalSync, EachSemaphoreUnitGoesToExactlyOneOfManyTimedWaiters) {
    constexpr int kWaiters = 8;
    constexpr int kUnits = 3;
    pal::fakeclock::Enable(0, false);
    pal::SemaphoreHandle sem = pal::SemaphoreCreate(0, kUnits);
    ASSERT_NE(sem, nullptr);
    std::atomic<int> finished{0};
    std::atomic<int> released{0};
    std::atomic<int> timedOut{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            pal::WaitStatus status = pal::SemaphoreWait(sem, 10000);
            if (status == pal::WaitStatus::Ok) ++released;
            if (status == pal::WaitStatus::Timeout) ++timedOut;
            ++finished;
        });
    }
    // At most three units can be pending even if no waiter has run yet, so each post stays within
    // the maximum.
    for (int i = 0; i < kUnits; ++i) EXPECT_EQ(pal::SemaphorePost(sem), pal::PostStatus::Ok);
    while (finished < kWaiters) {
        pal::fakeclock::AdvanceMs(250);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& t : waiters) t.join();
    pal::fakeclock::Disable();
    EXPECT_EQ(released.load(), kUnits);
    EXPECT_EQ(timedOut.load(), kWaiters - kUnits);
    EXPECT_EQ(pal::SemaphoreWait(sem, 0), pal::WaitStatus::Timeout) << "a unit was taken twice or never";
    // From a count of zero, three posts fit and the fourth is refused; a leftover unit would make
    // the third one fail.
    for (int i = 0; i < kUnits; ++i) EXPECT_EQ(pal::SemaphorePost(sem), pal::PostStatus::Ok);
    EXPECT_EQ(pal::SemaphorePost(sem), pal::PostStatus::AtMaximum);
    EXPECT_EQ(pal::SemaphoreClose(sem), pal::CloseStatus::Ok);
}

TEST(PalSync, InfiniteWaitIsReleasedByASetFromAnotherThread) {
    pal::EventHandle ev = pal::EventOpen(u"", nullptr);
    // The set can land before or after the wait begins, and either order must release it.
    std::thread setter([&] { pal::EventSet(ev); });
    EXPECT_EQ(pal::EventWait(ev, pal::kWaitForever), pal::WaitStatus::Ok);
    setter.join();
    pal::EventClose(ev);
}

TEST(PalSync, ClosedAndForeignHandlesAreRefused) {
    pal::EventHandle ev = pal::EventOpen(u"", nullptr);
    ASSERT_EQ(pal::EventClose(ev), pal::CloseStatus::Ok);
    EXPECT_EQ(pal::EventClose(ev), pal::CloseStatus::InvalidHandle);
    EXPECT_FALSE(pal::EventSet(ev));
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Failed);

    // A handle of another kind is not taken for an event.
    pal::SemaphoreHandle sem = pal::SemaphoreCreate(1, 1);
    auto* asEvent = reinterpret_cast<pal::EventHandle>(sem);
    EXPECT_FALSE(pal::EventSet(asEvent));
    EXPECT_EQ(pal::EventClose(asEvent), pal::CloseStatus::InvalidHandle);
    // The semaphore still has its one unit, so the refused event calls did not change it.
    EXPECT_EQ(pal::SemaphoreWait(sem, 0), pal::WaitStatus::Ok);
    EXPECT_EQ(pal::SemaphoreClose(sem), pal::CloseStatus::Ok);
}

// A thread of its own under SCHED_FIFO at the priority given, on one processor from its start.
class FifoThread {
public:
    FifoThread(int cpu, int priority, std::function<void()> body) : body_(std::move(body)) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // Without this the new thread inherits its creator's scheduling, and the policy and
        // priority set below are ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        sched_param param{};
        param.sched_priority = priority;
        pthread_attr_setschedparam(&attr, &param);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_attr_setaffinity_np(&attr, sizeof(one), &one);
        // The new thread uses this object through the pointer, so the object may not be copied and
        // must outlive the thread. Creation fails where real-time scheduling is not permitted, and
        // then there is nothing to join.
        started_ = pthread_create(&thread_, &attr, Run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~FifoThread() {
        if (started_) pthread_join(thread_, nullptr);
    }
    FifoThread(const FifoThread&) = delete;
    FifoThread& operator=(const FifoThread&) = delete;
    bool started() const { return started_; }

private:
    static void* Run(void* self) {
        static_cast<FifoThread*>(self)->body_();
        return nullptr;
    }
    std::function<void()> body_;
    pthread_t thread_{};
    bool started_ = false;
};

// A thread that holds the runtime's lock runs at the priority of a higher thread that waits for
// it: a busy thread of a priority between the two does not keep the lock held until it is done.
TEST(PalSync, TheHolderOfALockRunsAtThePriorityOfItsWaiter) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pinning needs a processor this process may use, so the first one in its own affinity mask is
    // taken.
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) ++cpu;
    pal::RecursiveMutex lock;
    ASSERT_TRUE(lock.Init());
    std::atomic<bool> holding{false}, release{false}, burning{false};
    std::chrono::steady_clock::duration waited{};
    constexpr auto kBurn = std::chrono::milliseconds(300);
    {
        FifoThread holder(cpu, 10, [&] {
            lock.Lock();
            holding = true;
            while (!release.load()) {
            }
            lock.Unlock();
        });
        if (!holder.started()) GTEST_SKIP() << "real-time scheduling not permitted here";
        while (!holding.load()) std::this_thread::yield();
        FifoThread burner(cpu, 50, [&] {
            burning = true;
            const auto end = std::chrono::steady_clock::now() + kBurn;
            while (std::chrono::steady_clock::now() < end) {
            }
        });
        ASSERT_TRUE(burner.started());
        while (!burning.load()) std::this_thread::yield();
        FifoThread waiter(cpu, 90, [&] {
            // The waiter at 90 has displaced the burner at 50 and the holder at 10 on the same
            // processor. The holder can therefore see the release only once the waiter blocks in
            // Lock, and it gets past the burner only if it is raised to 90.
            release = true;
            const auto t0 = std::chrono::steady_clock::now();
            lock.Lock();
            waited = std::chrono::steady_clock::now() - t0;
            lock.Unlock();
        });
        ASSERT_TRUE(waiter.started());
    }
    // Leaving the block has joined all three threads, so the lock is free and the measured time
    // can be read.
    EXPECT_TRUE(lock.Destroy());
    // The limit is 100 ms of the 300 ms burn; without the raised priority the wait would last for
    // most of the burn.
    EXPECT_LT(waited, kBurn / 3);
}

}  // namespace
