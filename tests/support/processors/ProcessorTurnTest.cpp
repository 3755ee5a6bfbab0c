// Runtimes that tests start one after the other keep to different processors, and the test's
// own thread keeps every processor it had.
#include "ProcessorTurn.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

extern char** environ;

namespace {

using velmora::test::NextRuntimeProcessor;
using velmora::test::ProcessorScope;

int AllowedCount(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(pid, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

// The first processor a child spawned under the scope may use: the one a runtime keeps to.
int FirstProcessorOfAChild(int processor) {
    pid_t pid = -1;
    {
        const ProcessorScope scope(processor);
        char sleepName[] = "sleep";
        char seconds[] = "5";
        char* argv[] = {sleepName, seconds, nullptr};
        if (posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int first = -1;
    if (sched_getaffinity(pid, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu) {
            if (CPU_ISSET(cpu, &set)) first = cpu;
        }
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return first;
}

TEST(ProcessorTurn, RuntimesStartedInTurnKeepToDifferentProcessors) {
    const int processors = AllowedCount(0);
    if (processors < 2) GTEST_SKIP() << "one processor";
    std::set<int> firsts;
    for (int i = 0; i < processors; ++i) {
        const int processor = NextRuntimeProcessor();
        ASSERT_GE(processor, 0);
        EXPECT_EQ(FirstProcessorOfAChild(processor), processor);
        firsts.insert(processor);
        EXPECT_EQ(AllowedCount(0), processors) << "the test's thread lost processors";
    }
    // Other tests may take turns meanwhile: most of the processors, never all on one.
    EXPECT_GT(firsts.size(), 1u);
}

TEST(ProcessorTurn, NoProcessorChangesNothing) {
    const int processors = AllowedCount(0);
    {
        const ProcessorScope scope(-1);
        EXPECT_EQ(AllowedCount(0), processors);
    }
    EXPECT_EQ(AllowedCount(0), processors);
}

}  // namespace
