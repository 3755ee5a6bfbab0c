#include "PalProcess.h"
#include "PalTime.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using velmora::test::TestDir;

// Polls cond until it holds or about 5 s of real time have passed.
bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        usleep(5000);
    }
    return cond();
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 once the process is gone.
// Read with plain read(): a process reaped between open and read makes read() fail with ESRCH,
// which a stream turns into an exception.
char ProcState(pid_t pid) {
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return 0;
    return text[close + 2];
}

uint32_t WaitForExit(pal::ChildProcess& child) {
    uint32_t code = pal::kProcessStillActive;
    WaitFor([&] {
        EXPECT_EQ(child.ExitCode(&code), 0);
        return code != pal::kProcessStillActive;
    });
    return code;
}

// Runs the test body with dir as the working directory, which the children inherit.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : previous_(get_current_dir_name()) {
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InDirectory() {
        EXPECT_EQ(chdir(previous_), 0);
        free(previous_);
    }

private:
    char* previous_;
};

TEST(PalProcess, ArgumentsReachTheProgramVerbatimWithoutAShell) {
    TestDir dir;
    InDirectory cwd(dir.path());
    // Each argument must become one file name; a shell would have run the embedded commands,
    // which would create the marker files instead.
    const std::vector<std::string> tricky = {"a; touch semicolon", "$(touch subst)", "`touch backtick`",
                                             "b | touch pipe", "c && touch and", "with \"quotes\" and  spaces"};
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended start" : "direct start");
        std::vector<std::string> argv = {"touch"};
        argv.insert(argv.end(), tricky.begin(), tricky.end());
        std::unique_ptr<pal::ChildProcess> child;
        ASSERT_EQ(pal::ChildProcess::Spawn(argv, suspended, &child), 0);
        if (suspended) {
            ASSERT_EQ(child->Resume(), 0);
        }
        EXPECT_EQ(WaitForExit(*child), 0u);
        for (const std::string& arg : tricky) EXPECT_TRUE(dir.exists(arg)) << arg;
        for (const char* name : {"semicolon", "subst", "backtick", "pipe", "and"}) {
            EXPECT_FALSE(dir.exists(name)) << name;
        }
    }
}

TEST(PalProcess, SuspendedStartStaysStoppedUntilResumed) {
    TestDir dir;
    std::unique_ptr<pal::ChildProcess> child;
    ASSERT_EQ(pal::ChildProcess::Spawn({"touch", dir.file("ran")}, true, &child), 0);
    EXPECT_EQ(ProcState(child->Pid()), 'T');
    uint32_t code = 0;
    EXPECT_EQ(child->ExitCode(&code), 0);
    EXPECT_EQ(code, pal::kProcessStillActive);
    EXPECT_FALSE(dir.exists("ran"));

    ASSERT_EQ(child->Resume(), 0);
    EXPECT_EQ(WaitForExit(*child), 0u);
    EXPECT_TRUE(dir.exists("ran"));
    // The pid is no longer ours once reaped: resuming and terminating do nothing and succeed.
    EXPECT_EQ(child->Resume(), 0);
    EXPECT_EQ(child->Terminate(), 0);
}

TEST(PalProcess, ExitCodesAndTermination) {
    std::unique_ptr<pal::ChildProcess> child;
    ASSERT_EQ(pal::ChildProcess::Spawn({"false"}, false, &child), 0);
    EXPECT_EQ(WaitForExit(*child), 1u);

    ASSERT_EQ(pal::ChildProcess::Spawn({"sleep", "30"}, false, &child), 0);
    uint32_t code = 0;
    EXPECT_EQ(child->ExitCode(&code), 0);
    EXPECT_EQ(code, pal::kProcessStillActive);
    const pid_t pid = child->Pid();
    ASSERT_EQ(child->Terminate(), 0);
    EXPECT_EQ(child->ExitCode(&code), 0);
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_EQ(ProcState(pid), 0) << "terminated child must be reaped, not left as a zombie";

    // A stopped child can be terminated too.
    ASSERT_EQ(pal::ChildProcess::Spawn({"sleep", "30"}, true, &child), 0);
    EXPECT_EQ(child->Terminate(), 0);
    EXPECT_EQ(ProcState(child->Pid()), 0);
}

TEST(PalProcess, ProgramsThatCannotRunAreRefusedAtStart) {
    TestDir dir;
    dir.write("plain.txt", "not a program");
    struct Case {
        std::string program;
        int error;
    } cases[] = {
        {"", ENOENT},
        {"velmora-no-such-program", ENOENT},
        {dir.file("missing"), ENOENT},
        {dir.file("plain.txt"), EACCES},
        {dir.path(), EACCES},
    };
    for (const Case& c : cases) {
        for (bool suspended : {false, true}) {
            std::unique_ptr<pal::ChildProcess> child;
            EXPECT_EQ(pal::ChildProcess::Spawn({c.program}, suspended, &child), c.error) << c.program;
            EXPECT_EQ(child, nullptr);
        }
        EXPECT_EQ(pal::SpawnDetached({c.program}), c.error) << c.program;
    }
    std::unique_ptr<pal::ChildProcess> child;
    EXPECT_EQ(pal::ChildProcess::Spawn({}, false, &child), EINVAL);
}

TEST(PalProcess, OpenDescriptorsAreNotInherited) {
    TestDir dir;
    const int opened = open(dir.path().c_str(), O_RDONLY);  // no close-on-exec
    const int leaked = fcntl(opened, F_DUPFD, 100);
    close(opened);
    ASSERT_GE(leaked, 100);
    for (bool suspended : {false, true}) {
        const std::string out = dir.file(suspended ? "fds-suspended" : "fds-direct");
        std::unique_ptr<pal::ChildProcess> child;
        ASSERT_EQ(pal::ChildProcess::Spawn({"sh", "-c", "ls /proc/$$/fd > \"$0\"", out}, suspended, &child), 0);
        if (suspended) child->Resume();
        EXPECT_EQ(WaitForExit(*child), 0u);
        std::istringstream fds(dir.read(suspended ? "fds-suspended" : "fds-direct"));
        std::string fd;
        int count = 0;
        while (fds >> fd) {
            ++count;
            EXPECT_NE(std::stoi(fd), leaked) << "the runtime's descriptor reached the child";
        }
        EXPECT_GE(count, 3);
    }
    close(leaked);
}

TEST(PalProcess, ChildrenNobodyWaitsForAreReaped) {
    pid_t pid = -1;
    ASSERT_EQ(pal::SpawnDetached({"true"}, &pid), 0);
    EXPECT_TRUE(WaitFor([&] { return ProcState(pid) == 0; })) << "state " << ProcState(pid);

    // A child whose owner lets go while it still runs: reaped once it ends.
    std::unique_ptr<pal::ChildProcess> child;
    ASSERT_EQ(pal::ChildProcess::Spawn({"sleep", "30"}, true, &child), 0);
    pid = child->Pid();
    child.reset();
    EXPECT_EQ(ProcState(pid), 'T');
    kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return ProcState(pid) == 0; })) << "state " << ProcState(pid);
}

}  // namespace
