// The job manager in a running component manager with a configuration file of its own, a
// stand-in application manager (its events and the lookup of an application by address), and
// jobs the tests share.
#pragma once

#include "CMItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "PalTime.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace asynctest {

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& pred);

// Set once the runtime's exit has gone past the hook that ends the tasks (CH_EXIT3 reached).
extern std::atomic<bool> g_exitPastTasks;

// The stand-in application: IEC jobs whose cell lies in its memory belong to it, and so does the
// code at `code`. Calls into its code from outside the tasks are counted in outsideCalls.
struct FakeApplication {
    alignas(16) RTS_VOID_FCTPTR cells[8];
    std::atomic<RTS_VOID_FCTPTR> code{nullptr};
    std::atomic<int> outsideCalls{0};
};
extern FakeApplication g_app;

// Switches to the fake clock, starting where no earlier reading of the clock stood: the
// millisecond counter of the runtime never runs backwards, not even from one test to the next.
void EnableFakeClock(bool autoAdvance);
void DisableFakeClock();

// What the shared jobs report.
struct Journal {
    std::mutex lock;
    std::vector<int> order;            // ids of the jobs in the order they ran
    std::vector<std::string> threads;  // task name of the thread each ran on ("" for none)
    std::vector<RTS_UI32> threadIds;
};
extern Journal g_journal;

// A job's parameter: its id, and a gate that a blocking job waits at.
struct JobParam {
    int id = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
};
// Writes its id into the journal.
void RecordingJob(void* pParam);
// Marks itself started, waits until released, then writes its id.
void BlockingJob(void* pParam);
// BlockingJob with the signal that stops a thread blocked: its worker cannot be stopped in it.
void UnstoppableJob(void* pParam);

// An UnstoppableJob on a worker task of its own (AsyncTest::StartStuck).
struct StuckJob {
    AsyncTaskInfo info{};
    JobParam param;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob = RTS_INVALID_HANDLE;
};

class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override { Start(""); }
    void TearDown() override;

    // Starts the runtime with these extra configuration lines.
    void Start(const std::string& configuration);
    void Stop();

    // Queues a job through AsyncAdd3; *phJob is preset to a marker the call must overwrite.
    static RTS_RESULT Add(RTS_UI32 type, void* pTypeInfo, PFASYNCJOB pfJob, void* pParam, RTS_UI32* pState,
                          AsyncJobHandle* phJob, RTS_UI32 timeoutMs = 0, RTS_UI32 iecJob = 0,
                          void* pInstance = nullptr, PFASYNCJOBEXCEPTIONCALLBACK onException = nullptr,
                          PFASYNCJOBEXCEPTIONCALLBACK2 onJobException = nullptr);
    static std::string TaskName(SysTaskHandle hTask);
    // Queues the job with its id on a worker of that priority and waits until it runs.
    static void StartStuck(StuckJob* pJob, int id, RTS_UI32 priority, RTS_UI32 endAfterJob);
    static std::vector<int> Order();

    // Posts one of the stand-in application manager's events for the application.
    static void PostApplicationEvent(RTS_UI32 eventId, RTS_UI16 version);

private:
    velmora::test::TestDir dir_;
    bool running_ = false;
};

}  // namespace asynctest
