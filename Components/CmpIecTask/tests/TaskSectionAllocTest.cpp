// Exclusive sections when memory runs out inside a section call: the call answers with an error
// and holds nothing, rather than keep locks, requests or suspended tasks that nobody lets go.
#include "CmpIecTaskInternal.h"
#include "CmpAppItf.h"
#include "TaskTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

using namespace tasktest;

namespace {
// The calling thread's allocations fail once this many more have succeeded; negative: none fail.
thread_local int t_allocationsBeforeFailure = -1;

void* Allocate(std::size_t size) {
    if (t_allocationsBeforeFailure == 0) throw std::bad_alloc();
    if (t_allocationsBeforeFailure > 0) --t_allocationsBeforeFailure;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
}  // namespace

// The whole program's, so that the component's containers fail where the test says; the
// sanitizers' allocator sees malloc and free paired.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

class TaskSectionAlloc : public TaskTest {};

// Each call made on a fresh thread (its own lists empty) with its n-th allocation failing, for
// every n up to one past the call's last.
template <typename Call>
void WithFailingAllocation(int failAt, Call call, bool& threw) {
    threw = false;
    std::thread([&] {
        t_allocationsBeforeFailure = failAt;
        try {
            call();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        t_allocationsBeforeFailure = -1;
    }).join();
}

TEST_F(TaskSectionAlloc, TheAllApplicationsSectionTakesNothingWhenMemoryRunsOut) {
    Start("");
    // More sections than the first room the level makes for them, so that it runs out with some taken.
    ApplicationRecord* apps[] = {App("App1"), App("App2"), App("App3"), App("App4"), App("App5"), App("App6")};
    for (int i = 0; i < 6; ++i) Setup(apps[i], {Task({.name = "T" + std::to_string(i)})});
    for (int failAt = 0; failAt < 8; ++failAt) {
        SCOPED_TRACE(failAt);
        bool threw = false;
        WithFailingAllocation(
            failAt,
            [] {
                if (IecTaskEnterExclusiveSection() == ERR_OK) IecTaskLeaveExclusiveSection();
            },
            threw);
        EXPECT_FALSE(threw) << "an error result, not an exception through the interface";
        for (ApplicationRecord* a : apps) ASSERT_FALSE(iectask::HeldByOther(a)) << "left held by a thread that is gone";
        EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    }
}

// An attempt made in a task, that suspends the other application's tasks and then cannot note
// them for its thread's end: the request stood for good (every cycle through the gate's slow
// path), and the tasks stayed held after that thread ended.
TEST_F(TaskSectionAlloc, AnAttemptThatCannotNoteItsSuspensionHoldsNothing) {
    Start("");
    ApplicationRecord* app = App("App1");
    auto release = std::make_shared<std::atomic<bool>>(false);
    TestTask* busy = Task({.name = "Busy", .intervalUs = 2000, .code = [release](IecTaskCodeParams*) {
                               Eventually([&] { return release->load(); });
                           }});
    Setup(app, {busy});
    ASSERT_TRUE(Eventually([&] { return IecTaskWaitTasksActive(app, 0) != ERR_OK; }));
    for (int failAt = 0; failAt < 6; ++failAt) {
        SCOPED_TRACE(failAt);
        struct Outcome {
            std::atomic<bool> done{false};
            std::atomic<bool> threw{false};
            std::atomic<RTS_RESULT> result{ERR_OK};
        };
        auto outcome = std::make_shared<Outcome>();
        // A carrier of its own each time: a thread whose lists are still empty.
        ApplicationRecord* carrier = App("Carrier" + std::to_string(failAt));
        Setup(carrier, {Task({.name = "Carrier" + std::to_string(failAt), .intervalUs = 60000000,
                              .code = [outcome, app, failAt](IecTaskCodeParams*) {
                                  if (outcome->done) return;
                                  t_allocationsBeforeFailure = failAt;
                                  try {
                                      outcome->result = IecTaskTryEnterExclusiveSection2(app, 0, 1);
                                  } catch (const std::bad_alloc&) {
                                      outcome->threw = true;
                                  }
                                  t_allocationsBeforeFailure = -1;
                                  outcome->done = true;
                              }})});
        AppStartApplication2(carrier, APP_STOP_REASON_USER);
        ASSERT_TRUE(Eventually([&] { return outcome->done.load(); }));
        EXPECT_FALSE(outcome->threw) << "an error result, not an exception through the interface";
        EXPECT_EQ(iectask::S().appRequested.load(), 0u) << "the attempt's request ended";
        if (outcome->result == ERR_FAILED) {
            EXPECT_NE(IecTaskLoadFlags(Handle(busy)) & IECTASK_FLAG_SECTION_SUSPENDED, 0u) << "held for the caller";
        } else {
            EXPECT_EQ(outcome->result.load(), ERR_NO_MEMORY);
            EXPECT_EQ(IecTaskLoadFlags(Handle(busy)) & IECTASK_FLAG_SECTION_SUSPENDED, 0u) << "a failed attempt holds no task";
        }
        // The carrier's thread ends: what its attempt held runs again.
        EXPECT_EQ(AppStopApplication(carrier, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET), ERR_OK);
        EXPECT_EQ(IecFreeTasks(carrier), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return (IecTaskLoadFlags(Handle(busy)) & IECTASK_FLAG_SECTION_SUSPENDED) == 0; }, 3000))
            << "the tasks run again";
    }
    *release = true;
}

}  // namespace
