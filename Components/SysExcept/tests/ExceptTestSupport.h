// SysExcept with SysTask and the pools brought up once per test binary; a record of the two
// exception events; running a piece of code as the body of a task.
#pragma once

#include "CmpEventMgrItf.h"
#include "CmpMemPoolItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace excepttest {

// The entry function runs once, on first use; later calls return the same record, so all hooks go
// through one filled table.
inline ComponentEntryRecord& ExceptComponent() {
    static ComponentEntryRecord record = [] {
        ComponentEntryRecord r{};
        SysExcept__Entry(&r);
        return r;
    }();
    return record;
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ComponentEntryRecord pool{};
        ASSERT_EQ(CmpMemPool__Entry(&pool), ERR_OK);
        ASSERT_EQ(pool.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        ASSERT_EQ(pool.HookFunction(CH_INIT, 0, 0), ERR_OK);
        ComponentEntryRecord task{};
        ASSERT_EQ(SysTask__Entry(&task), ERR_OK);
        // Both components finish a stage before either starts the next, SysExcept ahead of SysTask
        // in each; the pool has already been through CH_PREINIT and CH_INIT.
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_FINISHED}) {
            ASSERT_EQ(ExceptComponent().HookFunction(hook, 0, 0), ERR_OK);
            ASSERT_EQ(task.HookFunction(hook, 0, 0), ERR_OK);
        }
    }
};

// Polls up to 5000 times with a 1 ms sleep after each miss, so it gives up after five seconds at
// the earliest. The check after the loop catches a condition that became true during the last
// sleep.
inline bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Everything posted on the two exception events while it lives.
class ExceptionEvents {
public:
    // The addresses of this object's own members are registered as user parameters, which is why
    // it must be neither copied nor moved.
    ExceptionEvents() {
        raised_ = EventOpen(EVT_SysExceptRaised, CMPID_SysExcept, nullptr);
        handlers_ = EventOpen(EVT_SysExceptCallingHandlers, CMPID_SysExcept, nullptr);
        EXPECT_EQ(EventRegisterCallbackFunction2(raised_, Record, 0, &raisedPosts_), ERR_OK);
        EXPECT_EQ(EventRegisterCallbackFunction2(handlers_, Record, 0, &handlerPosts_), ERR_OK);
    }
    // Unregisters with the same callback and parameter pairs as the constructor, while both lists
    // still exist: members are destroyed only after this body.
    ~ExceptionEvents() {
        EventUnregisterCallbackFunction2(raised_, Record, &raisedPosts_);
        EventUnregisterCallbackFunction2(handlers_, Record, &handlerPosts_);
    }
    ExceptionEvents(const ExceptionEvents&) = delete;
    ExceptionEvents& operator=(const ExceptionEvents&) = delete;

    std::vector<EVTPARAM_SysExcept> raised() { return Copy(raisedPosts_); }
    std::vector<EVTPARAM_SysExcept> callingHandlers() { return Copy(handlerPosts_); }

private:
    struct Posts {
        std::mutex lock;
        std::vector<EVTPARAM_SysExcept> list;
    };
    // Serves both events; the user parameter given at registration decides which list receives the
    // post. The lock is needed because a task thread may post while the test thread reads, and the
    // parameter is stored by value so that the entry outlives the post.
    static void Record(EventParameter* p) {
        auto* posts = static_cast<Posts*>(p->pUserParameter);
        EXPECT_EQ(p->usParamId, EVTPARAMID_SysExcept);
        EXPECT_EQ(p->usVersion, EVTVERSION_SysExcept);
        std::lock_guard<std::mutex> guard(posts->lock);
        posts->list.push_back(*static_cast<EVTPARAM_SysExcept*>(p->pParameter));
    }
    static std::vector<EVTPARAM_SysExcept> Copy(Posts& posts) {
        std::lock_guard<std::mutex> guard(posts.lock);
        return posts.list;
    }
    RTS_HANDLE raised_;
    RTS_HANDLE handlers_;
    Posts raisedPosts_;
    Posts handlerPosts_;
};

// Runs fn as the body of a task and waits for it; the task's handle and OS id are passed in.
struct TaskRun {
    std::function<void(SysTaskHandle)> fn;
    std::atomic<int> done{0};
};

// fn has to return normally: if it is left any other way, done stays 0 and the wait in RunInTask
// fails.
inline RTS_UI32 RunBody(SysTaskEntryParam* p) {
    auto* run = static_cast<TaskRun*>(p->pParam);
    SysTaskEnter(p->hTask);
    run->fn(p->hTask);
    SysTaskLeave(p->hTask);
    // Last access to run, which lives on the stack of RunInTask; that function waits for this flag
    // before it asks the task to exit.
    run->done = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

// A failed ASSERT returns from this function only, so the calling test carries on unless it checks
// for fatal failures.
inline void RunInTask(const std::function<void(SysTaskHandle)>& fn,
                      PFSYSTASKEXCEPTIONHANDLER handler = nullptr) {
    TaskRun run;
    run.fn = fn;
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("ExceptTask", RunBody, &run, 128, 0, 0, handler, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return run.done.load() == 1; }));
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

// A failed lookup is recorded without ending the test, so the caller should expect a possible
// null.
inline SysTaskInfo* InfoOf(SysTaskHandle h) {
    SysTaskInfo* info = nullptr;
    EXPECT_EQ(SysTaskGetInfo(h, &info), ERR_OK);
    return info;
}

}  // namespace excepttest
