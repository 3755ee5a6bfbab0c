// Applications made of task descriptions whose code is C++ in the test, set up with
// __sys__setup__tasks on the runtime of IecRuntime.h. Without a tick source ("WatchdogTimer"
// supervision) and without the activation check at every cycle end ("Tick" scheduling) the
// task threads wait for activations that only the test gives: it calls Schedule(-1,
// SCHED_OP_TICK) itself, or runs a task's cycle on its own thread.
#pragma once

#include "CmpIecTaskItf.h"
#include "CmpScheduleItf.h"
#include "IecRuntime.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tasktest {

inline constexpr const char* kNoTick =
    "[CmpSchedule]\nScheduling.TaskSupervisor=WatchdogTimer\nScheduling.Mode=Tick\n";

// The code a task runs: called with the task's code parameters.
using Code = std::function<void(IecTaskCodeParams*)>;

struct TestTask;
// The description first: the code finds its test task from the description it is called with.
struct TestTaskHead {
    IecTaskDesc desc{};
    TestTask* self = nullptr;
};

// One task description with its code cell, its jitter distribution and its code.
struct TestTask : TestTaskHead {
    IEC_FUNCTION_CELL cell = nullptr;
    IecJitterDistribution jitter[4]{};
    Code code;
    std::atomic<int> calls{0};
};

struct TaskSpec {
    std::string name;
    RTS_I16 priority = 10;
    RTS_I16 kind = IEC_TASK_KIND_CYCLIC;
    RTS_UI32 intervalUs = 10000;
    Code code = nullptr;
    RTS_UI32 version = 2;
    RTS_I8 watchdog = 0;
    RTS_UI32 watchdogUs = 0;
    RTS_UI32 sensitivity = 1;
    RTS_UI16 jitterEntries = 0;
};

class TaskTest : public ::testing::Test {
protected:
    void TearDown() override;

    // Starts the runtime with these configuration lines (and components beside the standard ones).
    void Start(const std::string& config = kNoTick, const std::vector<StaticComponentTable>& components = {});
    void Stop();
    // An application with its program loaded, as a download leaves it before DownloadPOU.
    ApplicationRecord* App(const std::string& name);
    // A description the test owns (its code runs through the trampoline).
    TestTask* Task(const TaskSpec& spec);
    // Hands the descriptions to the runtime as the application's code does.
    void Setup(ApplicationRecord* pApp, const std::vector<TestTask*>& tasks);
    IecTask* Handle(const TestTask* task) const;
    // Runs the schedule tick once.
    void Tick() { Schedule(static_cast<SchedTask*>(RTS_INVALID_HANDLE), SCHED_OP_TICK); }
    // Exception codes raised through SysExcept since the start.
    std::vector<RTS_UI32> Raised();

    std::unique_ptr<velmora::test::IecRuntime> runtime_;
    std::deque<std::unique_ptr<TestTask>> tasks_;

private:
    std::deque<std::string> names_;
    std::vector<IecTaskDesc*> descs_;
};

// The bound is generous: it only ends a wait for something that is not going to happen, and a
// loaded machine running the sanitizer build may take seconds to schedule a task's thread.
template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

inline IecTask* Invalid() { return static_cast<IecTask*>(RTS_INVALID_HANDLE); }

// Log entries of a component whose text contains the needle.
std::vector<std::string> Logged(RTS_UI32 cmpId, const std::string& needle);

// Runs fn on a task of the runtime (as the stop of an application runs on an online-service or
// comm-cycle task) and waits for it to end.
void RunOnTask(const std::function<void()>& fn);

// A task's thread of the scheduler, as SysTask knows it.
SysTaskInfo* ThreadOf(IecTask* t);

}  // namespace tasktest
