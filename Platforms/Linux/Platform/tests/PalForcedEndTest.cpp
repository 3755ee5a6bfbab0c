// A task that does not stop in time is ended by force wherever it is inside a call of this layer:
// what the call shares with other threads (a lock, a semaphore's count) must be left usable.
#include "ForcedEnd.h"
#include "PalDebugOut.h"
#include "PalDeviceManager.h"
#include "PalMem.h"
#include "PalModule.h"
#include "PalOwners.h"
#include "PalProcess.h"
#include "PalRegistry.h"
#include "PalSync.h"
#include "PalThread.h"
#include "PalTime.h"
#include "PalWallClock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velmora::test::EndInsideThenCallAgain;
using velmora::test::forcedend_detail::Within;

// True once the thread sleeps in the kernel (state S or D in /proc).
bool Blocked(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'S' || line[close + 2] == 'D');
}

// The ended threads' leftovers are accepted by the helper on those threads; the calls made here
// stay under the leak check (a sanitizer build skips the forced ends and runs the rest).
TEST(PalForcedEnd, AThreadEndedInsideACallOfTheLayerHoldsUpNoOtherCall) {
    pal::wallclock::TimeZoneInfo zone{};
    zone.bias = -60;
    ASSERT_EQ(pal::wallclock::SetTimeZoneInformation(zone), pal::wallclock::kErrorSuccess);
    auto toLocal = [] {
        uint64_t local = 0;
        pal::wallclock::FileTimeToLocalFileTime(pal::wallclock::GetSystemTimeAsFileTime(), &local);
    };

    std::atomic<unsigned> lines{0};
    pal::DebugOutSink previousSink = pal::SetDebugOutSink([&lines](std::string_view) { lines.fetch_add(1); });

    pal::Registry registry;
    pal::DeviceManager devices(registry);
    auto findDevice = [&devices] {
        RTS_HANDLE h = RTS_INVALID_HANDLE;
        devices.FindDevice("TST0:", &h);
    };

    static const int kOwner = 0;
    pal::BeginOwner(&kOwner);
    void* code = pal::CodeAlloc(4096, pal::CodeAccess::ReadWrite);
    ASSERT_NE(code, nullptr);

    std::unique_ptr<pal::ChildProcess> child;
    ASSERT_EQ(pal::ChildProcess::Spawn({"sleep", "600"}, false, &child), 0);
    auto exitCode = [&child] {
        uint32_t state = 0;
        child->ExitCode(&state);
    };

    pal::SemaphoreHandle sem = pal::SemaphoreCreate(0, 1000000);
    ASSERT_NE(sem, nullptr);
    auto postAndTake = [sem] {
        pal::SemaphorePost(sem);
        pal::SemaphoreWait(sem, 0);
    };

    struct Site {
        const char* name;
        std::function<void()> call;   // looped on the thread that is ended
        std::function<void()> other;  // another thread's call afterwards: must come back
    };
    const std::vector<Site> sites = {
        {"semaphore post and poll", postAndTake, postAndTake},
        {"local time", toLocal, toLocal},
        {"debug output", [] { pal::DebugOutWrite("x"); }, [] { pal::DebugOutWrite("y"); }},
        {"registry", [&registry] { (void)registry.FilePath(); }, [&registry] { (void)registry.FilePath(); }},
        {"device names", findDevice, findDevice},
        {"module handles", [] { pal::ModuleIsOpen(nullptr); }, [] { pal::ModuleIsOpen(nullptr); }},
        {"owner lives", [] { pal::LifeOf(&kOwner); }, [] { pal::LifeOf(&kOwner); }},
        {"code areas", [code] { pal::CodeSize(code); }, [code] { pal::CodeSize(code); }},
        {"child process state", exitCode, exitCode},
    };
    for (const Site& site : sites) EndInsideThenCallAgain(site.name, site.call, site.other, 100);

    EXPECT_EQ(child->Terminate(), 0);
    EXPECT_TRUE(pal::CodeFree(code));
    pal::EndOwner(&kOwner);
    pal::SetDebugOutSink(std::move(previousSink));
    pal::wallclock::UseHostTimeZone();
    EXPECT_EQ(pal::SemaphoreClose(sem), pal::CloseStatus::Ok);
}

// A waiter ended while it sleeps in the wait: the next waiter is woken by the next post.
void WaitForEver(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    auto* sem = static_cast<pal::SemaphoreHandle*>(p);
    pal::SemaphoreWait(*sem, pal::kWaitForever);
}

TEST(PalForcedEnd, AWaiterEndedInsideItsWaitLeavesTheSemaphoreToTheOthers) {
    pal::SemaphoreHandle sem = nullptr;
    {
        // The ended waiters keep their use of it for good.
        const velmora::test::ForcedEndLeaksAccepted leaksAccepted;
        sem = pal::SemaphoreCreate(0, 10);
    }
    ASSERT_NE(sem, nullptr);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pal::ThreadHandle h = pal::ThreadCreate(WaitForEver, &sem, 0);
        ASSERT_NE(h, nullptr);
        pal::ThreadResume(h);
        const long tid = pal::ThreadId(h);
        ASSERT_TRUE(Within(60s, [&] { return Blocked(tid); }));
        ASSERT_TRUE(pal::ThreadTerminate(h, 60000));
        EXPECT_TRUE(pal::ThreadClose(h));

        // Two posts, each with a waiter asleep before it.
        auto done = std::make_shared<std::atomic<int>>(0);
        std::thread next([done, sem] {
            for (int i = 0; i < 2; ++i) {
                std::atomic<long> waiterTid{0};
                std::thread waiter([&] {
                    waiterTid = syscall(SYS_gettid);
                    if (pal::SemaphoreWait(sem, pal::kWaitForever) == pal::WaitStatus::Ok) done->fetch_add(1);
                });
                while (waiterTid.load() == 0 || !Blocked(waiterTid.load())) std::this_thread::sleep_for(1ms);
                pal::SemaphorePost(sem);
                waiter.join();
            }
        });
        if (!Within(60s, [&] { return done->load() == 2; })) {
            next.detach();
            FAIL() << "a post or a wait after the end waits for good";
        }
        next.join();
    }
    EXPECT_EQ(pal::SemaphoreWait(sem, 0), pal::WaitStatus::Timeout) << "a post was counted twice";
    EXPECT_EQ(pal::SemaphoreClose(sem), pal::CloseStatus::Ok);
}

// How many of this process's open files are the shared-memory file of the name.
int OpenFilesOf(const std::string& osName) {
    int probe = shm_open(osName.c_str(), O_RDONLY, 0);
    if (probe < 0) return -1;
    struct stat target{};
    const bool known = fstat(probe, &target) == 0;
    close(probe);
    if (!known) return -1;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st{};
        if (stat(entry.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) ++count;
    }
    return count;
}

// A name whose file another process holds exclusively, as one that sets the object up and does
// not finish: a thread that opens the name waits for it.
struct BusyName {
    std::u16string name;
    std::string osName;
    pid_t holder = -1;

    explicit BusyName(const char16_t* stem) : name(stem) {
        for (char c : std::to_string(getpid())) name.push_back(static_cast<char16_t>(c));
        osName = pal::SyncObjectName(name);
        int fd = shm_open(osName.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0) return;
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // The lock belongs to the open file, which the child keeps after this process closes it.
        if (fcntl(fd, F_OFD_SETLK, &fl) == 0) {
            holder = fork();
            if (holder == 0) {
                for (;;) pause();
            }
        }
        close(fd);
    }
    void LetGo() {
        if (holder <= 0) return;
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        holder = -1;
    }
    ~BusyName() {
        LetGo();
        shm_unlink(osName.c_str());
    }
};

// Ended by force in that wait, the thread must end, and the other names must stay open to every
// other thread.
void OpenBusyEvent(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    pal::EventOpen(*static_cast<std::u16string*>(p), nullptr);
}

TEST(PalForcedEnd, AThreadEndedWhileANamedObjectWaitsForAnotherProcessEndsAndHoldsUpNoOne) {
    BusyName busyName(u"forced-end-busy-");
    ASSERT_GT(busyName.holder, 0);
    std::u16string& busy = busyName.name;
    const std::string& osName = busyName.osName;

    pal::ThreadHandle h = pal::ThreadCreate(OpenBusyEvent, &busy, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    const long tid = pal::ThreadId(h);
    ASSERT_TRUE(Within(60s, [&] { return Blocked(tid); }));
    EXPECT_TRUE(pal::ThreadTerminate(h, 60000)) << "a thread waiting for another process could not be ended";
    // The file it waited on goes with it: every task ended there would keep one open for good.
    EXPECT_TRUE(Within(60s, [&] { return OpenFilesOf(osName) == 0; })) << "the ended thread's file stays open";

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread next([done] {
        pal::EventHandle other = pal::EventOpen(u"forced-end-other", nullptr);
        if (other != nullptr) pal::EventClose(other);
        done->store(true);
    });
    if (!Within(60s, [&] { return done->load(); })) {
        next.detach();
        FAIL() << "another thread's named object waits for good";
    }
    next.join();
    // Once the other process lets go, the name opens.
    busyName.LetGo();
    pal::EventHandle late = pal::EventOpen(busy, nullptr);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(pal::EventClose(late), pal::CloseStatus::Ok);
    EXPECT_TRUE(pal::ThreadClose(h));
}

// An end asked for while the open waits for the names' lock is put off and lands as that lock
// is left, the busy name's file already open: that file goes with the thread too.
struct GatedOpen {
    std::u16string* name;
    std::atomic<bool> opening{false};
};

void OpenBusyEventAfterAGate(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    auto* open = static_cast<GatedOpen*>(p);
    open->opening = true;
    pal::EventOpen(*open->name, nullptr);
}

TEST(PalForcedEnd, AThreadEndedAsItLeavesTheNamesLockKeepsNoFileOfABusyNameOpen) {
    BusyName busyName(u"forced-end-gated-");
    ASSERT_GT(busyName.holder, 0);

    // The close of another name holds the names' lock meanwhile: its last-user check opens the
    // name, which is a FIFO here, and that open waits for a writer.
    std::u16string gate = u"forced-end-gate-";
    for (char c : std::to_string(getpid())) gate.push_back(static_cast<char16_t>(c));
    const std::string gatePath = "/dev/shm" + pal::SyncObjectName(gate);
    pal::EventHandle gateEvent = pal::EventOpen(gate, nullptr);
    ASSERT_NE(gateEvent, nullptr);
    ASSERT_EQ(unlink(gatePath.c_str()), 0);
    ASSERT_EQ(mkfifo(gatePath.c_str(), 0600), 0);
    struct Unlink {
        std::string path;
        ~Unlink() { unlink(path.c_str()); }
    } unlinkGate{gatePath};
    std::atomic<long> closerTid{0};
    std::thread closer([&] {
        closerTid = syscall(SYS_gettid);
        pal::EventClose(gateEvent);
    });
    auto openGate = [&] {
        int w = open(gatePath.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) close(w);
        return w >= 0;
    };
    // Let through on every way out of the test, a failed check's too.
    struct LetThrough {
        std::thread& closer;
        std::function<bool()> openGate;
        ~LetThrough() {
            if (!closer.joinable()) return;
            Within(60s, [&] { return openGate(); });
            closer.join();
        }
    } letThrough{closer, openGate};
    // Waiting in an open (the FIFO's: the only one on that path that waits).
    auto inOpen = [&] {
        const long t = closerTid.load();
        if (t == 0 || !Blocked(t)) return false;
        std::ifstream call("/proc/self/task/" + std::to_string(t) + "/syscall");
        long number = -1;
        call >> number;
        return number == SYS_openat;
    };
    ASSERT_TRUE(Within(60s, inOpen)) << "the close does not wait inside the names' lock";

    GatedOpen gated{&busyName.name};
    pal::ThreadHandle h = pal::ThreadCreate(OpenBusyEventAfterAGate, &gated, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    const long tid = pal::ThreadId(h);
    ASSERT_TRUE(Within(60s, [&] { return gated.opening.load() && Blocked(tid); }));
    (void)pal::ThreadTerminate(h, 100);  // put off: the thread waits for a counted lock

    ASSERT_TRUE(Within(60s, openGate)) << "the close never held the names' lock";
    closer.join();
    ASSERT_TRUE(Within(60s, [&] { return pal::ThreadEnded(h); })) << "the thread was not ended";
    EXPECT_TRUE(Within(60s, [&] { return OpenFilesOf(busyName.osName) == 0; }))
        << "the file opened inside the lock stays open";
    EXPECT_TRUE(pal::ThreadClose(h));
}

// A thread ended by force while it holds a named mutex: the mutex is robust, so the next locker
// gets it (abandoned) instead of waiting for good.
struct NamedHolder {
    pal::NamedMutexHandle mutex;
    std::atomic<bool> holds{false};
};

void HoldNamedMutexForEver(void* p) {
    velmora::test::forcedend_detail::AcceptLeaksOfThisThread();
    auto* holder = static_cast<NamedHolder*>(p);
    if (pal::NamedMutexLock(holder->mutex, pal::kWaitForever) != pal::WaitStatus::Ok) return;
    holder->holds = true;
    for (;;) pal::SleepMs(1);
}

TEST(PalForcedEnd, ANamedMutexHeldByAThreadEndedByForceGoesToTheNextLocker) {
    auto* holder = new NamedHolder;  // kept when the thread could not be ended
    holder->mutex = pal::NamedMutexOpen(u"forced-end-named-mutex", nullptr);
    ASSERT_NE(holder->mutex, nullptr);
    pal::ThreadHandle h = pal::ThreadCreate(HoldNamedMutexForEver, holder, 0);
    ASSERT_NE(h, nullptr);
    pal::ThreadResume(h);
    ASSERT_TRUE(Within(60s, [&] { return holder->holds.load(); }));
    ASSERT_TRUE(pal::ThreadTerminate(h, 60000));
    EXPECT_TRUE(pal::ThreadClose(h));
    pal::WaitStatus status = pal::WaitStatus::Failed;
    std::thread next([&] {
        status = pal::NamedMutexLock(holder->mutex, 60000);
        if (status == pal::WaitStatus::Ok || status == pal::WaitStatus::Abandoned) pal::NamedMutexUnlock(holder->mutex);
    });
    next.join();
    EXPECT_EQ(status, pal::WaitStatus::Abandoned);
    EXPECT_EQ(pal::NamedMutexClose(holder->mutex), pal::CloseStatus::Ok);
    delete holder;
}

// Runs the round trips of ForcedEndInsideHoldsUpNothing on a thread of its own: where the C
// library keeps a lock of its own, the ended thread's own exit can wait on it, and with it the
// close of its handle, which the helper does on the calling thread. A hang there ends the
// program with the reason instead of leaving ctest to its time-out.
std::string GuardedRounds(const std::function<void()>& call, const std::function<void()>& other, int rounds) {
    auto answer = std::make_shared<std::string>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread run([=] {
        *answer = velmora::test::ForcedEndInsideHoldsUpNothing(call, other, rounds);
        done->store(true);
    });
    // Each round is fast; the limit is a guard for a hang, a minute per few rounds.
    if (!Within(std::chrono::seconds(60 + rounds), [&] { return done->load(); })) {
        std::fprintf(stderr, "the rounds did not come back: a thread ended by force (or its close) waits for good\n");
        std::_Exit(1);
    }
    run.join();
    return *answer;
}

TEST(PalForcedEnd, AThreadEndedInsideTheHostsLocalTimeHoldsUpNoOtherConversion) {
    // The host's zone: every conversion goes through the C library's zone state and its lock.
    pal::wallclock::UseHostTimeZone();
    auto toLocal = [] {
        uint64_t local = 0;
        pal::wallclock::FileTimeToLocalFileTime(pal::wallclock::GetSystemTimeAsFileTime(), &local);
        pal::wallclock::LocalFileTimeToFileTime(local, &local);
    };
    EXPECT_EQ(GuardedRounds(toLocal, toLocal, 100), "");
}

// Blocks past the thread cache's sizes, so that each call takes its arena's lock.
void AllocateAndFree() {
    void* blocks[16];
    for (size_t i = 0; i < 16; ++i) blocks[i] = malloc(2048 + i * 4096);
    void* grown = calloc(1, 5000);
    grown = realloc(grown, 70000);
    void* aligned = nullptr;
    if (posix_memalign(&aligned, 256, 3000) == 0) free(aligned);
    for (void* block : blocks) free(block);
    free(grown);
}

TEST(PalForcedEnd, AThreadEndedInsideTheAllocatorHoldsUpNoOtherAllocationNorItsOwnExit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator replaces the counted one";
#endif
    // Ended threads are closed (joined) in each round: a thread that keeps its arena's lock waits
    // for it in its own exit, as it gives its cached blocks back.
    EXPECT_EQ(GuardedRounds(AllocateAndFree, AllocateAndFree, 100), "");
}

// Kills and reaps the children of this process that an ended thread left behind (stopped before
// their program ran, or never handed to a caller that would end them).
void EndLeftChildren() {
    const std::string self = std::to_string(getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        if (parent != self) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST(PalForcedEnd, AThreadEndedInsideASuspendedStartHoldsUpNoAllocationNorStart) {
    // The suspended start forks: the C library holds every allocator arena, its stream list
    // and its fork handlers' lock across the fork, all given back only as fork returns.
    auto startSuspended = [] {
        std::unique_ptr<pal::ChildProcess> child;
        if (pal::ChildProcess::Spawn({"true"}, true, &child) == 0) child->Terminate();
        AllocateAndFree();
    };
    EXPECT_EQ(GuardedRounds(startSuspended, startSuspended, 20), "");
    EndLeftChildren();
}

TEST(PalForcedEnd, TheSharedLibrariesAllocateThroughTheCountedAllocator) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' allocator replaces the counted one";
#endif
    // A shared library (the C library's own strdup, the TLS and SQL libraries) binds malloc by
    // the global lookup, which finds the program's definitions first.
    Dl_info program{}, found{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&AllocateAndFree), &program), 0);
    for (const char* name : {"malloc", "free", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign"}) {
        void* bound = dlsym(RTLD_DEFAULT, name);
        ASSERT_NE(bound, nullptr) << name;
        ASSERT_NE(dladdr(bound, &found), 0) << name;
        EXPECT_EQ(found.dli_fbase, program.dli_fbase) << name << " is bound in " << found.dli_fname;
    }
}

}  // namespace
