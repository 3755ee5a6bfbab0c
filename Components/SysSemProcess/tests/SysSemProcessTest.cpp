/*
 * Tests the named locks shared between processes, through the native functions and through the IEC
 * ones. Where a second process matters, Helper starts SysSemProcessHelper, sends it commands over
 * a pipe and reads back a line for each step. Those lines are the synchronisation: once "entered"
 * has been read, the other process is past its Enter and the test can rely on that. Lock names
 * come from UniqueName, so the tests do not meet each other's locks, and waits for a held lock
 * either use a zero time-out or run on the fake clock.
 */
#include "SysSemProcessItf.h"

#include "CmpLogTestCapture.h"

#include "PalTime.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// A name no other test run uses at the same time.
std::string UniqueName(const std::string& what) {
    // The process id keeps parallel runs apart, the serial number keeps calls within one run
    // apart. The first call in process 4711 with "shared" gives "SysSemProcessTest.4711.1.shared".
    static int serial = 0;
    return "SysSemProcessTest." + std::to_string(getpid()) + "." + std::to_string(++serial) + "." + what;
}

// SysSemProcessHelper as a second process, talked to over its stdin and stdout.
class Helper {
public:
    explicit Helper(std::vector<std::string> args) {
        int in[2], out[2];
        // Close-on-exec keeps these ends out of helpers started later. A second helper that
        // inherited the write end of the first one's stdin would keep that input from ending when
        // CloseInput is called.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 stay
        // open in the helper while the originals close.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = std::string(VELMORA_BIN_DIR) + "/SysSemProcessHelper";
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        // The pointers lead into the strings of args, so args must not change between here and the
        // spawn. The list has to end with a null pointer.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The helper's ends are closed here at once. If this process kept out[1] open, ReadLine
        // would never see end of file when the helper exits.
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    // Kills and reaps a helper that the test has not waited for, so a failed assertion leaves no
    // process behind that still holds a lock. After Wait, pid_ is -1 and no signal is sent, since
    // the old id may belong to another process by then.
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (toChild_ >= 0) close(toChild_);
        close(fromChild_);
    }

    // The next line of output, or "" when none came within a minute: a hang guard only (a count
    // of a few hundred lock hand-overs takes seconds on a loaded machine).
    std::string ReadLine() {
        // Only polls that bring nothing are counted: 600 of them at 100 ms make the minute. The
        // buffer is searched before each poll because one read can bring several lines, such as
        // "created" and "entered" together; the second is then served without touching the pipe.
        for (int waits = 0; waits < 600;) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd pfd{fromChild_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) {
                ++waits;
                continue;
            }
            char chunk[256];
            ssize_t n = read(fromChild_, chunk, sizeof(chunk));
            // End of file or a read error: no more text will complete the line, so an unfinished
            // rest is not returned.
            if (n <= 0) return "";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
        return "";
    }
    void Send(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(write(toChild_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // End of input: the helper deletes its handle and exits.
    void CloseInput() {
        close(toChild_);
        // Tells the destructor that the descriptor is closed; its number may have been given to
        // another file since.
        toChild_ = -1;
    }
    // Sends the signal and does not wait; the process is surely gone only when Wait has returned.
    void Kill() { kill(pid_, SIGKILL); }
    // Blocks until the helper has ended and returns the raw waitpid status, in which 0 means a
    // normal exit with code 0. Call it once, and do not call Kill after it: pid_ is -1 from then
    // on, which waitpid takes as any child and kill as every process it may signal.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

// Builds the line that the helper's Report prints: step "left" with result 7 gives "left 7".
std::string Line(const char* step, RTS_RESULT result) { return std::string(step) + " " + std::to_string(result); }

TEST(SysSemProcess, ASecondProcessGetsTheSameLockAsDuplicate) {
    std::string name = UniqueName("shared");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSem = SysSemProcessCreate(name.c_str(), &result);
    ASSERT_EQ(result, ERR_OK);

    Helper other({name, "hold"});
    EXPECT_EQ(other.ReadLine(), Line("created", ERR_DUPLICATE));
    EXPECT_EQ(other.ReadLine(), Line("entered", ERR_OK));
    // The "entered" line read above guarantees that the helper owns the lock by now, so this
    // cannot succeed by being early.
    EXPECT_EQ(SysSemProcessEnter(hSem, 0), ERR_TIMEOUT);
    other.Send("leave");
    EXPECT_EQ(other.ReadLine(), Line("left", ERR_OK));
    EXPECT_EQ(SysSemProcessEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(hSem), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(hSem), ERR_OK);
    // The helper's read loop ends with its input; it deletes its handle and returns 0 from main,
    // which Wait below sees as status 0.
    other.CloseInput();
    EXPECT_EQ(other.Wait(), 0);
}

TEST(SysSemProcess, ExcludesOtherProcessesWhileHeld) {
    velmora::test::TestDir dir;
    std::string file = dir.file("counter");
    {
        // The helper opens the file without creating it and reads a binary RTS_UI32 at once, so
        // the zero has to be there first. The inner scope closes the stream, and thereby flushes
        // it, before the helpers start.
        std::ofstream out(file, std::ios::binary);
        RTS_UI32 zero = 0;
        out.write(reinterpret_cast<const char*>(&zero), sizeof(zero));
    }
    std::string name = UniqueName("count");
    // Opened but never entered here. Because this handle exists before either helper starts, both
    // of them report ERR_DUPLICATE, whichever comes first.
    RTS_HANDLE hSem = SysSemProcessCreate(name.c_str(), nullptr);
    ASSERT_NE(hSem, RTS_INVALID_HANDLE);
    constexpr int kRounds = 300;
    Helper a({name, "count", file, std::to_string(kRounds)});
    Helper b({name, "count", file, std::to_string(kRounds)});
    EXPECT_EQ(a.ReadLine(), Line("created", ERR_DUPLICATE));
    EXPECT_EQ(b.ReadLine(), Line("created", ERR_DUPLICATE));
    // A helper that fails in its rounds exits with a code from 3 to 6 and without this line, so
    // both this check and the Wait below would show it.
    EXPECT_EQ(a.ReadLine(), Line("counted", ERR_OK));
    EXPECT_EQ(b.ReadLine(), Line("counted", ERR_OK));
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);

    RTS_UI32 value = 0;
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(&value), sizeof(value));
    // Two helpers add 1 three hundred times each, which makes 600. If two rounds overlapped, both
    // could read 41 and both write 42, and the sum would come out smaller.
    EXPECT_EQ(value, 2u * kRounds);
    EXPECT_EQ(SysSemProcessDelete(hSem), ERR_OK);
}

// The holder ends without leaving: by _exit while this process keeps the lock open, or killed
// while nobody else has it open (the next start then finds what the crash left behind).
struct AbandonCase {
    // Serves as part of the lock name and as the name of the test case, so it has to be unique
    // among the cases and fit for a GoogleTest name: letters, digits or underscores.
    const char* what;
    // When true, this process has the lock open throughout, so the lock outlives its holder. When
    // false, the helper creates it and is the only one to have it open.
    bool openedHereFirst;
    // Chooses SIGKILL instead of the "exit" command, on which the helper calls _exit. Neither way
    // leaves or deletes the lock.
    bool killed;
};

// GoogleTest finds this overload by the parameter's type and prints the name of the case instead
// of the raw bytes of the struct.
void PrintTo(const AbandonCase& c, std::ostream* os) { *os << c.what; }

class SysSemProcessAbandoned : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(SysSemProcessAbandoned, TheNextEnterGetsTheLock) {
    const AbandonCase& c = GetParam();
    std::string name = UniqueName(c.what);
    RTS_HANDLE hSem = RTS_INVALID_HANDLE;
    if (c.openedHereFirst) hSem = SysSemProcessCreate(name.c_str(), nullptr);
    {
        Helper holder({name, "hold"});
        EXPECT_EQ(holder.ReadLine(), Line("created", c.openedHereFirst ? ERR_DUPLICATE : ERR_OK));
        EXPECT_EQ(holder.ReadLine(), Line("entered", ERR_OK));
        if (c.killed) {
            holder.Kill();
        } else {
            holder.Send("exit");
        }
        // The holder must be gone before the lock is tried. Without this wait, the Enter below
        // with its zero time-out would race with the end of the process and could time out.
        holder.Wait();
    }
    RTS_RESULT result = ERR_FAILED;
    if (!c.openedHereFirst) {
        hSem = SysSemProcessCreate(name.c_str(), &result);
        EXPECT_EQ(result, ERR_OK);  // no live process had it: it starts afresh
    }
    ASSERT_NE(hSem, RTS_INVALID_HANDLE);
    // SysSemProcessEnter answers ERR_OK for an abandoned lock just as for a free one, so the
    // caller does not learn that the previous owner died.
    EXPECT_EQ(SysSemProcessEnter(hSem, 0), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(hSem), ERR_OK);
    // Not wedged afterwards: another thread gets it too.
    std::thread([&] {
        // This thread has never owned the lock, so an entry that succeeded only through recursion
        // would not pass here.
        result = SysSemProcessEnter(hSem, 0);
        SysSemProcessLeave(hSem);
    }).join();
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(hSem), ERR_OK);
}

// The last argument names the cases after their what field, so a failure shows as
// TheNextEnterGetsTheLock/kill instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Holders, SysSemProcessAbandoned,
                         ::testing::Values(AbandonCase{"exit", true, false}, AbandonCase{"kill", true, true},
                                           AbandonCase{"killAlone", false, true}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(SysSemProcess, OneProcessTwoHandlesOneRecursiveLock) {
    std::string name = UniqueName("twice");
    RTS_RESULT first = ERR_FAILED, second = ERR_FAILED;
    RTS_HANDLE h1 = SysSemProcessCreate(name.c_str(), &first);
    RTS_HANDLE h2 = SysSemProcessCreate(name.c_str(), &second);
    EXPECT_EQ(first, ERR_OK);
    EXPECT_EQ(second, ERR_DUPLICATE);
    ASSERT_NE(h2, RTS_INVALID_HANDLE);
    // Each create gives a handle of its own, even for the same lock, and each has to be deleted by
    // itself.
    EXPECT_NE(h1, h2);

    ASSERT_EQ(SysSemProcessEnter(h1, SYSSEMPROCESS_INFINITE), ERR_OK);
    EXPECT_EQ(SysSemProcessEnter(h2, 0), ERR_OK);  // the owner enters again, through either handle
    RTS_RESULT other = ERR_OK, otherLeave = ERR_OK;
    std::thread([&] {
        // Times out although h2 is valid in this thread too: ownership belongs to the thread that
        // entered, not to the handle.
        other = SysSemProcessEnter(h2, 0);
        otherLeave = SysSemProcessLeave(h1);
    }).join();
    EXPECT_EQ(other, ERR_TIMEOUT);
    EXPECT_EQ(otherLeave, ERR_FAILED);  // only the owner leaves
    // Two entries need two leaves, and it does not matter which handle each goes through. The
    // third leave finds the lock without an owner and fails.
    EXPECT_EQ(SysSemProcessLeave(h2), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(h1), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(h1), ERR_FAILED);

    EXPECT_EQ(SysSemProcessDelete(h1), ERR_OK);
    EXPECT_EQ(SysSemProcessEnter(h2, 0), ERR_OK);  // the other handle lives on
    EXPECT_EQ(SysSemProcessLeave(h2), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(h2), ERR_OK);
}

TEST(SysSemProcess, NamesKeepEveryByteValue) {
    // Byte 0xE9 and the two UTF-8 bytes of the same letter are different names.
    std::string base = UniqueName("latin");
    // The native function widens each byte to one 16-bit character: 0xE9 becomes 0x00E9, while
    // 0xC3 0xA9 become the two characters 0x00C3 0x00A9. The third create repeats the first name
    // byte for byte and so has to find the existing lock.
    std::string latin1 = base + "\xE9", utf8 = base + "\xC3\xA9";
    RTS_RESULT r1 = ERR_FAILED, r2 = ERR_FAILED, r3 = ERR_FAILED;
    RTS_HANDLE h1 = SysSemProcessCreate(latin1.c_str(), &r1);
    RTS_HANDLE h2 = SysSemProcessCreate(utf8.c_str(), &r2);
    RTS_HANDLE h3 = SysSemProcessCreate(latin1.c_str(), &r3);
    EXPECT_EQ(r1, ERR_OK);
    EXPECT_EQ(r2, ERR_OK);
    EXPECT_EQ(r3, ERR_DUPLICATE);
    for (RTS_HANDLE h : {h1, h2, h3}) EXPECT_EQ(SysSemProcessDelete(h), ERR_OK);
}

TEST(SysSemProcess, TimeOutRunsOnTheRuntimeClock) {
    std::string name = UniqueName("timeout");
    RTS_HANDLE hSem = SysSemProcessCreate(name.c_str(), nullptr);
    ASSERT_EQ(SysSemProcessEnter(hSem, SYSSEMPROCESS_INFINITE), ERR_OK);
    pal::fakeclock::Enable(0, false);
    std::atomic<bool> finished{false};
    RTS_RESULT result = ERR_OK;
    uint64_t startNs = 0, endNs = 0;
    // The wait needs a thread of its own: the test's thread owns the lock and would simply enter
    // it again, without waiting.
    std::thread waiter([&] {
        startNs = pal::ClockNs();
        result = SysSemProcessEnter(hSem, 30000);
        endNs = pal::ClockNs();
        finished = true;
    });
    while (!finished) {
        // 30000 ms are 60 steps of 500 ms. Steps that pass before the waiter has read startNs do
        // not count towards its wait, so the loop goes on until the waiter reports its end.
        pal::fakeclock::AdvanceMs(500);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    waiter.join();
    // Switched off only after the join, so that both clock readings of the waiter come from the
    // fake clock.
    pal::fakeclock::Disable();
    EXPECT_EQ(result, ERR_TIMEOUT);
    EXPECT_GE(endNs - startNs, 30000ull * 1000000ull);
    EXPECT_EQ(SysSemProcessLeave(hSem), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(hSem), ERR_OK);
}

TEST(SysSemProcess, BadHandlesAndNames) {
    EXPECT_EQ(SysSemProcessDelete(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysSemProcessEnter(RTS_INVALID_HANDLE, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSemProcessLeave(RTS_INVALID_HANDLE), ERR_PARAMETER);
    // A handle that names no lock is refused by the object layer, never used.
    RTS_HANDLE hSem = SysSemProcessCreate(UniqueName("gone").c_str(), nullptr);
    ASSERT_EQ(SysSemProcessDelete(hSem), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(hSem), ERR_FAILED);
    EXPECT_EQ(SysSemProcessEnter(hSem, 0), ERR_FAILED);
    EXPECT_EQ(SysSemProcessLeave(hSem), ERR_FAILED);

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysSemProcessCreate(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST(SysSemProcess, IecFunctionsCallTheNativeOnes) {
    std::string name = UniqueName("iec");
    RTS_RESULT result = ERR_FAILED;
    // The result fields of this and the following records start with a value that the check would
    // reject, so a function that wrote nothing would be noticed. Create answers in two places: the
    // result code through pResult, the handle in the last field.
    syssemprocesscreate_struct create{name.c_str(), &result, RTS_INVALID_HANDLE};
    syssemprocesscreate(&create);
    EXPECT_EQ(result, ERR_OK);
    RTS_HANDLE hSem = create.SysSemProcessCreate;
    ASSERT_NE(hSem, RTS_INVALID_HANDLE);
    syssemprocessenter_struct enter{hSem, 0, ERR_FAILED};
    syssemprocessenter(&enter);
    EXPECT_EQ(enter.SysSemProcessEnter, ERR_OK);
    syssemprocessleave_struct leave{hSem, ERR_FAILED};
    syssemprocessleave(&leave);
    EXPECT_EQ(leave.SysSemProcessLeave, ERR_OK);
    syssemprocessdelete_struct del{hSem, ERR_FAILED};
    syssemprocessdelete(&del);
    EXPECT_EQ(del.SysSemProcessDelete, ERR_OK);
    // RTS_INVALID_HANDLE is treated like zero, as no handle at all, and gives ERR_PARAMETER; a
    // deleted handle gives ERR_INVALID_HANDLE.
    syssemprocessenter_struct bad{RTS_INVALID_HANDLE, 0, ERR_OK};
    syssemprocessenter(&bad);
    EXPECT_EQ(bad.SysSemProcessEnter, ERR_PARAMETER);
}

// Application code keeps lock handles in variables: one it deleted before, one it never got from
// syssemprocesscreate (a lock the runtime opened, a made-up value), or zero. Every IEC function
// refuses them (ERR_INVALID_HANDLE, ERR_PARAMETER for zero), logs each once, and reaches no lock.
TEST(SysSemProcess, IecFunctionsRefuseDeletedForeignAndZeroHandles) {
    cmplog::testing::EntryCapture log;
    const std::string name = UniqueName("iecbad");
    RTS_RESULT result = ERR_FAILED;
    syssemprocesscreate_struct create{name.c_str(), &result, RTS_INVALID_HANDLE};
    syssemprocesscreate(&create);
    syssemprocessdelete_struct del{create.SysSemProcessCreate, ERR_FAILED};
    syssemprocessdelete(&del);
    ASSERT_EQ(del.SysSemProcessDelete, ERR_OK);
    // A working lock that was opened past syssemprocesscreate, so the table of IEC locks has no
    // entry for it. That it is valid for the native functions must not be enough to let it
    // through.
    RTS_HANDLE own = SysSemProcessCreate(name.c_str(), &result);
    ASSERT_NE(own, RTS_INVALID_HANDLE);
    // Readable, aligned memory that is no lock: following the pointer would not crash, so the
    // refusal has to come from looking the value up.
    alignas(16) static RTS_UI8 lookalike[256] = {};
    const struct {
        const char* what;
        RTS_HANDLE handle;
        RTS_RESULT expected;
    } handles[] = {{"deleted", create.SysSemProcessCreate, ERR_INVALID_HANDLE},
                   {"the runtime's own", own, ERR_INVALID_HANDLE},
                   {"made up", lookalike, ERR_INVALID_HANDLE},
                   {"zero", nullptr, ERR_PARAMETER}};
    for (const auto& handle : handles) {
        syssemprocessenter_struct enter{handle.handle, 0, ERR_OK};
        syssemprocessenter(&enter);
        EXPECT_EQ(enter.SysSemProcessEnter, handle.expected) << handle.what;
        syssemprocessleave_struct leave{handle.handle, ERR_OK};
        syssemprocessleave(&leave);
        EXPECT_EQ(leave.SysSemProcessLeave, handle.expected) << handle.what;
        syssemprocessdelete_struct again{handle.handle, ERR_OK};
        syssemprocessdelete(&again);
        EXPECT_EQ(again.SysSemProcessDelete, handle.expected) << handle.what;
        // Enter, Leave and Delete have each refused the handle by now, yet one log entry is
        // expected, not three. Searching for the handle's own tag keeps the four cases apart in
        // the log.
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_SysSemProcess, text), 1u) << handle.what << "\n" << log.text();
    }
    // The runtime's lock is still there and free.
    EXPECT_EQ(SysSemProcessEnter(own, 0), ERR_OK);
    EXPECT_EQ(SysSemProcessLeave(own), ERR_OK);
    EXPECT_EQ(SysSemProcessDelete(own), ERR_OK);
}

TEST(SysSemProcess, EntryExportsIecThenNative) {
    // Static, so that the lambda can reach it without a capture.
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32 cmpId) -> RTS_RESULT {
        EXPECT_EQ(cmpId, 281u);
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    ASSERT_EQ(SysSemProcess__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 281u);
    EXPECT_EQ(record.GetVersion(), 0x03050F00u);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // The order is part of the check: the IEC rows come first, with the external flag 1, then the
    // native rows with 0.
    std::vector<std::pair<std::string, RTS_UI32>> expected = {
        {"syssemprocesscreate", 1}, {"syssemprocessdelete", 1}, {"syssemprocessenter", 1},
        {"syssemprocessleave", 1},  {"SysSemProcessCreate", 0}, {"SysSemProcessDelete", 0},
        {"SysSemProcessEnter", 0},  {"SysSemProcessLeave", 0},
    };
    EXPECT_EQ(offered, expected);
}

}  // namespace
