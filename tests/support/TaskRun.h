// Runs a piece of a test as the body of a runtime task (SysTask) and waits for it. A fault is
// caught only by the try frames of a task's thread: on another thread it ends the process.
// Header-only: the test program links SysTask.
#pragma once

#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace velmora::test {

struct TaskRun {
    std::function<void()> fn;
    std::atomic<int> done{0};

    static RTS_UI32 Body(SysTaskEntryParam* p) {
        auto* run = static_cast<TaskRun*>(p->pParam);
        SysTaskEnter(p->hTask);
        run->fn();
        SysTaskLeave(p->hTask);
        run->done = 1;
        SysTaskEnd(p->hTask, 0);
        return 0;
    }
};

// Runs fn on a task of that name and priority and waits for it to end (a minute at most: a hang
// guard).
inline void RunInTask(const std::function<void()>& fn, const char* pszName = "TestTask", RTS_UI32 ulPriority = 128) {
    TaskRun run;
    run.fn = fn;
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate(pszName, TaskRun::Body, &run, ulPriority, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(task), ERR_OK);
    for (int i = 0; i < 60000 && run.done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run.done.load(), 1);
    EXPECT_EQ(SysTaskExit(task, 60000), ERR_OK);
}

}  // namespace velmora::test
