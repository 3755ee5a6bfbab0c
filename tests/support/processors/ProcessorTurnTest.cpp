// Runtimes that tests start side by side keep to the processors the fewest others keep to, and
// the starting thread keeps every processor it had. The "runtimes" here are sleep processes under
// a name of this test's own, so that other tests' runtimes do not count.
#include "ProcessorTurn.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <vector>

extern char** environ;

namespace {

using velmora::test::RuntimeProcessorScope;

int AllowedCount(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(pid, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

int FirstProcessorOf(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof(set), &set) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return -1;
}

struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) {
            if (pid <= 0) continue;  // 0 and -1 would reach the test's group or every process
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ProcessorTurn, RuntimesStartedSideBySideKeepToTheLeastUsedProcessors) {
    const int processors = AllowedCount(0);
    if (processors < 2) GTEST_SKIP() << "one processor";
    velmora::test::TestDir dir;
    const std::string name = "Turn" + std::to_string(getpid());
    std::filesystem::create_symlink("/bin/sleep", dir.file(name));
    const std::string program = dir.file(name);

    Children children;
    std::map<int, int> perProcessor;
    for (int i = 0; i < 2 * processors; ++i) {
        pid_t pid = -1;
        int chosen = -1;
        {
            RuntimeProcessorScope scope(name);
            chosen = scope.processor();
            EXPECT_EQ(AllowedCount(0), 1);
            char seconds[] = "30";
            char* argv[] = {const_cast<char*>(program.c_str()), seconds, nullptr};
            ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
            scope.Spawned(pid);
        }
        children.pids.push_back(pid);
        EXPECT_EQ(AllowedCount(0), processors) << "the starting thread lost processors";
        EXPECT_EQ(FirstProcessorOf(pid), chosen);
        ++perProcessor[chosen];
    }
    // Two on each: none was put beside another while a processor had none.
    EXPECT_EQ(static_cast<int>(perProcessor.size()), processors);
    for (const auto& [cpu, count] : perProcessor) EXPECT_EQ(count, 2) << cpu;
}

std::string CommOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The runtime names its main thread, and with it the name the system lists the process under:
// a runtime is still counted where it keeps to its processor.
TEST(ProcessorTurn, ARuntimeThatRenamesItselfStillCountsOnItsProcessor) {
    const int processors = AllowedCount(0);
    if (processors < 2) GTEST_SKIP() << "one processor";
    velmora::test::TestDir dir;
    const std::string name = "Renames" + std::to_string(getpid());
    std::filesystem::create_symlink("/bin/bash", dir.file(name));
    const std::string program = dir.file(name);
    // Not the last command, so that the shell stays the process and keeps the new name; the sleep
    // that outlives a killed shell holds none of the test's output open.
    char script[] = "printf Renamed > /proc/$$/comm; sleep 30 </dev/null >/dev/null 2>&1; true";
    char option[] = "-c";

    Children children;
    std::map<int, pid_t> onProcessor;
    for (int i = 0; i < processors; ++i) {
        pid_t pid = -1;
        {
            RuntimeProcessorScope scope(name);
            char* argv[] = {const_cast<char*>(program.c_str()), option, script, nullptr};
            ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
            scope.Spawned(pid);
        }
        children.pids.push_back(pid);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (CommOf(pid) != "Renamed" && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(CommOf(pid), "Renamed");
        onProcessor[FirstProcessorOf(pid)] = pid;
    }
    ASSERT_EQ(static_cast<int>(onProcessor.size()), processors);
    // One processor freed, twice over: the next runtime goes there, not to a processor in turn.
    // Counted round the processors there are: with two, the second round frees the first.
    for (int round = 0; round < 2; ++round) {
        const int freed = std::next(onProcessor.begin(), (1 + round) % processors)->first;
        // A pid of 0 would end the test's whole process group, the test run with it.
        ASSERT_GT(onProcessor[freed], 0) << round;
        kill(onProcessor[freed], SIGKILL);
        waitpid(onProcessor[freed], nullptr, 0);
        std::erase(children.pids, onProcessor[freed]);
        RuntimeProcessorScope scope(name);
        EXPECT_EQ(scope.processor(), freed) << round;
        pid_t pid = -1;
        char* argv[] = {const_cast<char*>(program.c_str()), option, script, nullptr};
        ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        scope.Spawned(pid);
        children.pids.push_back(pid);
        onProcessor[freed] = pid;
    }
}

}  // namespace
