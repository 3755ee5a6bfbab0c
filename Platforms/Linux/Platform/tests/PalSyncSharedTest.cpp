// Named objects between processes. The second process is a fork of the test; it is forked
// before this process opens the name, so that it finds the object through shared memory
// and not through what it inherited.
#include "PalSync.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Checks that named events and mutexes are shared between processes, and when their names appear
// and vanish. A Child is forked early but waits on a pipe, so the parent can open the object first
// and then call Go; the child's exit code carries its verdict back through Wait. Names combine the
// process id with a counter, so they differ between tests and between processes running at the
// same time. A body uses the name built before the fork, which keeps both sides on the same
// object.
std::u16string UniqueName(const char* what) {
    static int serial = 0;
    std::string name = "PalSyncTest." + std::to_string(getpid()) + "." + std::to_string(++serial) + "." + what;
    return std::u16string(name.begin(), name.end());
}

bool NameExists(const std::u16string& name) {
    // Opened without O_CREAT, so the check itself cannot bring the name into being. Any failure
    // counts as absent.
    int fd = shm_open(pal::SyncObjectName(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A forked process that runs body once this process says "go"; its exit code is body's result.
class Child {
public:
    // The body runs in the forked copy of memory, so what it changes in captured variables never
    // reaches the parent. It leaves through _exit, which skips the test runner's exit handlers and
    // the destructors inherited from the parent. Exit code 100 means that the pipe ended without a
    // go.
    explicit Child(std::function<int()> body) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char go = 0;
            if (read(fds[0], &go, 1) != 1) _exit(100);
            _exit(body());
        }
        close(fds[0]);
        go_ = fds[1];
    }
    // A child that was not waited for, for instance after a failed ASSERT, is killed and reaped
    // here, even if it is still waiting for its go.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (go_ >= 0) close(go_);
    }
    // Can be called only once, because it closes the write end. It must come before Wait, or the
    // child stays blocked in its read and Wait does not return.
    void Go() {
        EXPECT_EQ(write(go_, "g", 1), 1);
        close(go_);
        go_ = -1;
    }
    // Exit code, or 128 + signal.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Once reaped, the id may be reused by another process, so the destructor must not send a
        // signal to it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int go_ = -1;
};

TEST(PalSyncShared, NamedEventIsSetFromAnotherProcess) {
    std::u16string name = UniqueName("event");
    Child child([&] {
        bool existed = false;
        pal::EventHandle ev = pal::EventOpen(name, &existed);
        if (ev == nullptr) return 1;
        // The parent opened the event before Go, so finding no existing object would mean that the
        // two sides do not share it.
        if (!existed) return 2;
        return pal::EventSet(ev) ? 0 : 3;
    });
    // Starts as the opposite of the expected value, so the check also proves that EventOpen wrote
    // to it.
    bool existed = true;
    pal::EventHandle ev = pal::EventOpen(name, &existed);
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(existed);
    child.Go();
    EXPECT_EQ(pal::EventWait(ev, 10000), pal::WaitStatus::Ok);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Timeout);  // consumed by the one wait
    EXPECT_EQ(pal::EventClose(ev), pal::CloseStatus::Ok);
}

TEST(PalSyncShared, OfProcessesOpeningAtOnceExactlyOneCreates) {
    constexpr int kProcesses = 6;
    std::u16string name = UniqueName("race");
    int results[2], release[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(release), 0);
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>([&] {
            // The read below ends only when every copy of this write end is closed, so each child
            // has to drop the one it inherited.
            close(release[1]);
            bool existed = false;
            pal::NamedMutexHandle m = pal::NamedMutexOpen(name, &existed);
            // 'x' is a failed open, 'e' an object that already existed and 'c' one that this
            // process created.
            char report = m == nullptr ? 'x' : existed ? 'e' : 'c';
            if (write(results[1], &report, 1) != 1) return 1;
            char none;
            // Nothing is ever written to this pipe, so 0 means end of file. If a child closed
            // early, the object could vanish and a later child would create it again, giving a
            // second 'c'.
            if (read(release[0], &none, 1) != 0) return 2;  // holds the lock open until all have opened
            pal::NamedMutexClose(m);
            return 0;
        }));
    }
    // Closed only after all the forks, since the children inherit these ends. Without this, the
    // parent's own copy would keep the results pipe from reaching its end if a child died before
    // reporting.
    close(results[1]);
    close(release[0]);
    for (auto& child : children) child->Go();
    std::string reports;
    char report;
    while (reports.size() < kProcesses && read(results[0], &report, 1) == 1) reports.push_back(report);
    // Lets all the children close at about the same moment, once their reports are in. With six
    // processes the reports hold one 'c' and five 'e'.
    close(release[1]);
    for (auto& child : children) EXPECT_EQ(child->Wait(), 0);
    close(results[0]);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 'c'), 1) << reports;
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 'e'), kProcesses - 1) << reports;
    EXPECT_FALSE(NameExists(name));  // closing all at once still removes the name
}

TEST(PalSyncShared, TheLastCloseRemovesTheName) {
    std::u16string name = UniqueName("last");
    bool existed = true;
    pal::NamedMutexHandle a = pal::NamedMutexOpen(name, &existed);
    EXPECT_FALSE(existed);
    // A second open in the same process counts as a separate user, so the name has to survive the
    // first of the two closes.
    pal::NamedMutexHandle b = pal::NamedMutexOpen(name, &existed);
    EXPECT_TRUE(existed);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(NameExists(name));
    EXPECT_EQ(pal::NamedMutexClose(a), pal::CloseStatus::Ok);
    EXPECT_TRUE(NameExists(name));
    EXPECT_EQ(pal::NamedMutexClose(b), pal::CloseStatus::Ok);
    EXPECT_FALSE(NameExists(name));
}

TEST(PalSyncShared, ObjectsLeftByAKilledProcessStartAfresh) {
    std::u16string mutexName = UniqueName("staleMutex"), eventName = UniqueName("staleEvent");
    Child child([&] {
        pal::NamedMutexHandle m = pal::NamedMutexOpen(mutexName, nullptr);
        pal::EventHandle ev = pal::EventOpen(eventName, nullptr);
        if (m == nullptr || ev == nullptr) return 1;
        if (pal::NamedMutexLock(m, 0) != pal::WaitStatus::Ok || !pal::EventSet(ev)) return 2;
        // SIGKILL cannot be handled, so neither handle is closed. The mutex is locked and the
        // event set at that moment, which makes any leftover state visible to the checks below.
        raise(SIGKILL);
        return 3;
    });
    child.Go();
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    EXPECT_TRUE(NameExists(mutexName));  // what the crash left behind

    bool existed = true;
    pal::NamedMutexHandle m = pal::NamedMutexOpen(mutexName, &existed);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(pal::NamedMutexLock(m, 0), pal::WaitStatus::Ok);  // a new lock, not the dead one's
    EXPECT_TRUE(pal::NamedMutexUnlock(m));

    existed = true;
    pal::EventHandle ev = pal::EventOpen(eventName, &existed);
    ASSERT_NE(ev, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(pal::EventWait(ev, 0), pal::WaitStatus::Timeout);  // the old set does not carry over

    pal::NamedMutexClose(m);
    pal::EventClose(ev);
    EXPECT_FALSE(NameExists(mutexName));
    EXPECT_FALSE(NameExists(eventName));
}

TEST(PalSyncShared, AMutexWhoseOwnerDiedIsReportedAbandoned) {
    std::u16string name = UniqueName("abandoned");
    Child child([&] {
        pal::NamedMutexHandle m = pal::NamedMutexOpen(name, nullptr);
        if (m == nullptr) return 1;
        return pal::NamedMutexLock(m, pal::kWaitForever) == pal::WaitStatus::Ok ? 0 : 2;  // exits holding it
    });
    // Opened before the child runs and held across its death, so the object stays in use. That is
    // why the lock reports Abandoned here instead of starting afresh.
    pal::NamedMutexHandle m = pal::NamedMutexOpen(name, nullptr);
    ASSERT_NE(m, nullptr);
    child.Go();
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(pal::NamedMutexLock(m, pal::kWaitForever), pal::WaitStatus::Abandoned);
    // Abandoned still grants the lock, so it has to be released. The next lock returns Ok: the
    // report is given once.
    EXPECT_TRUE(pal::NamedMutexUnlock(m));
    EXPECT_EQ(pal::NamedMutexLock(m, 0), pal::WaitStatus::Ok);
    EXPECT_TRUE(pal::NamedMutexUnlock(m));
    pal::NamedMutexClose(m);
}

TEST(PalSyncShared, ANameServesOneKindOfObject) {
    std::u16string name = UniqueName("kind");
    // Success is reversed here: the child exits with 0 when its open is refused. The parent keeps
    // the mutex open until the child has finished, so the name is still taken.
    Child child([&] { return pal::EventOpen(name, nullptr) == nullptr ? 0 : 1; });
    pal::NamedMutexHandle m = pal::NamedMutexOpen(name, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pal::EventOpen(name, nullptr), nullptr);
    child.Go();
    EXPECT_EQ(child.Wait(), 0);
    pal::NamedMutexClose(m);
}

TEST(PalSyncShared, ClosingTheHandleOfAHeldMutexKeepsTheLock) {
    std::u16string name = UniqueName("held");
    pal::NamedMutexHandle a = pal::NamedMutexOpen(name, nullptr);
    ASSERT_EQ(pal::NamedMutexLock(a, 0), pal::WaitStatus::Ok);
    // The lock keeps the object alive without any open handle. Ownership belongs to the thread, so
    // a new handle can release it, and only then does a close remove the name.
    EXPECT_EQ(pal::NamedMutexClose(a), pal::CloseStatus::Ok);
    EXPECT_TRUE(NameExists(name));

    bool existed = false;
    pal::NamedMutexHandle b = pal::NamedMutexOpen(name, &existed);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(pal::NamedMutexUnlock(b));  // this thread still owned it
    EXPECT_EQ(pal::NamedMutexClose(b), pal::CloseStatus::Ok);
    EXPECT_FALSE(NameExists(name));
}

}  // namespace
