// Exclusive sections: taken when the application's tasks are idle, refused after the time-out
// while a cycle runs, other tasks suspended when the caller asks for it, cycles and calls from
// outside held at the gate while the section is held.
#include "CmpIecTaskInternal.h"
#include "CmpAppItf.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysSemItf.h"
#include "TaskTestSupport.h"

#include <sys/mman.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

using namespace tasktest;

namespace {

// A gate a task's code waits at until the test opens it. A test shares its gates with the
// tasks' code in a shared_ptr that the code holds: the tasks run on after the test's body until
// the runtime stops. It polls rather than waiting on a condition variable, so that a task ended
// by force at a gate when a test failed leaves nothing behind that would block its destruction.
struct Gate {
    std::atomic<bool> waiting{false};
    std::atomic<bool> open{false};
    void Wait() {
        waiting = true;
        Eventually([this] { return open.load(); });
    }
    bool AwaitWaiting() { return Eventually([this] { return waiting.load(); }); }
    void Open() { open = true; }
};

bool FinishesSoon(std::thread& t, std::atomic<bool>& done, int ms) {
    const bool finished = Eventually([&] { return done.load(); }, ms);
    if (finished) t.join();
    return finished;
}

class TaskSection : public TaskTest {
protected:
    void StartIntoException(ApplicationRecord* app, std::function<void()> code);
    // A second application with a task of its own, so that it has a section.
    ApplicationRecord* OtherApplication() {
        ApplicationRecord* other = App("App2");
        Setup(other, {Task({.name = "Other"})});
        return other;
    }
    // A task whose first cycle tries the other application's section with suspension; tried holds
    // the attempt's result (0xFFFF until then).
    TestTask* SuspendingCarrier(ApplicationRecord* other, std::shared_ptr<std::atomic<RTS_RESULT>> tried,
                                RTS_UI32 intervalUs = 2000) {
        return Task({.name = "Carrier", .intervalUs = intervalUs, .code = [tried, other](IecTaskCodeParams*) {
                         if (tried->load() == 0xFFFF) *tried = IecTaskTryEnterExclusiveSection2(other, 10, 1);
                     }});
    }
    bool SectionSuspended(TestTask* t) const {
        return (IecTaskLoadFlags(Handle(t)) & IECTASK_FLAG_SECTION_SUSPENDED) != 0;
    }
    static bool RunsOn(TestTask* t) {
        const int calls = t->calls.load();
        return Eventually([&] { return t->calls.load() > calls + 2; });
    }
};

TEST_F(TaskSection, IdleTasksLetTheSectionBeTakenAtOnce) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Main"})});
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app, 0, 0), ERR_OK);
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0), ERR_OK);
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(app), ERR_OK);
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0xFFFFFFFFu), ERR_PARAMETER);
    ApplicationRecord* bare = App("Bare");
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(bare, 0, 0), ERR_FAILED) << "no section yet";
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(bare), ERR_FAILED);
}

TEST_F(TaskSection, ATryRunsOutWhileACycleRunsAndTheTaskGoesOnAfterwards) {
    Start("");  // with the tick
    ApplicationRecord* app = App("App1");
    struct Shared {
        Gate gate;
        std::atomic<bool> first{true};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* task = Task({.name = "Long", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               if (shared->first.exchange(false)) shared->gate.Wait();
                           }});
    Setup(app, {task});
    ASSERT_TRUE(shared->gate.AwaitWaiting());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app, 100, 0), ERR_FAILED);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(99)) << "the millisecond counter's resolution";
    // Only tells the timed wait from an endless one: a loaded machine may wake the caller late.
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0), ERR_FAILED);
    shared->gate.Open();
    EXPECT_TRUE(Eventually([&] { return task->calls.load() >= 5; })) << "the next cycles run normally";
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app, 1000, 0), ERR_OK);
    IecTaskLeaveExclusiveSection2(app);
}

TEST_F(TaskSection, AnIecTaskThatRunsOutOfTimeSuspendsTheOthersUntilItLeaves) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        Gate gates[4];
        std::atomic<int> hold{0};  // the gate the next cycle of "Other" waits at; -1: none
        std::atomic<bool> mayTry{false};
        std::atomic<bool> suspendInSection{false};  // the caller's code holds "Other" itself
        std::atomic<bool> tried{false};
        // What the caller saw, written before it sets tried.
        RTS_RESULT result = 0xFFFF;
        RTS_UI32 otherFlags = 0;
        RTS_UI32 ownFlags = 0;
        RTS_UI32 otherFlagsAfter = 0;
    };
    auto shared = std::make_shared<Shared>();
    TestTask* other = Task({.name = "Other", .priority = 10, .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                                const int gate = shared->hold.exchange(-1);
                                if (gate >= 0) shared->gates[gate].Wait();
                            }});
    TestTask* caller = Task({.name = "Caller", .priority = 5, .intervalUs = 2000,
                             .code = [shared, app](IecTaskCodeParams* p) {
                                 Shared& s = *shared;
                                 if (!s.mayTry.load() || s.tried.load()) return;
                                 IecTask* otherTask = IecTaskGetHandle("App1", "Other", nullptr);
                                 s.result = IecTaskTryEnterExclusiveSection2(app, 20, 1);
                                 // As schedtasksuspend asks.
                                 if (s.suspendInSection.load()) SchedTaskSuspendEx(otherTask->hSchedTask, 1, 0);
                                 s.otherFlags = IecTaskLoadFlags(otherTask);
                                 s.ownFlags = IecTaskLoadFlags(static_cast<IecTask*>(p->pTask));
                                 IecTaskLeaveExclusiveSection2(app);
                                 s.otherFlagsAfter = IecTaskLoadFlags(otherTask);
                                 s.tried = true;
                             }});
    Setup(app, {other, caller});
    ASSERT_TRUE(shared->gates[0].AwaitWaiting());
    shared->mayTry = true;
    ASSERT_TRUE(Eventually([&] { return shared->tried.load(); }));
    EXPECT_EQ(shared->result, ERR_FAILED);
    const RTS_UI32 suspended = IECTASK_FLAG_SECTION_SUSPENDED | IECTASK_FLAG_HELD;
    EXPECT_EQ(shared->otherFlags & suspended, suspended);
    EXPECT_EQ(shared->ownFlags & suspended, 0u) << "the caller's own task is never suspended";
    EXPECT_EQ(shared->otherFlagsAfter & suspended, 0u) << "resumed by the leave";
    shared->gates[0].Open();
    const int calls = other->calls.load();
    EXPECT_TRUE(Eventually([&] { return other->calls.load() > calls + 3; }));

    // A task halted at a breakpoint is left alone.
    shared->hold = 1;
    ASSERT_TRUE(shared->gates[1].AwaitWaiting());
    app->hHaltedTask = IecTaskGetHandle("App1", "Other", nullptr);
    shared->tried = false;
    ASSERT_TRUE(Eventually([&] { return shared->tried.load(); }));
    EXPECT_EQ(shared->otherFlags & suspended, 0u);
    app->hHaltedTask = RTS_INVALID_HANDLE;
    shared->gates[1].Open();

    // A task that its application's code (or a suspend point) held before is marked, so that the
    // time slices leave it held during the section, but the leave does not let it go: it was not
    // the attempt's hold.
    shared->hold = 2;
    ASSERT_TRUE(shared->gates[2].AwaitWaiting());
    IecTask* o = IecTaskGetHandle("App1", "Other", nullptr);
    ASSERT_EQ(SchedTaskSuspend(o->hSchedTask), ERR_OK);
    shared->tried = false;
    ASSERT_TRUE(Eventually([&] { return shared->tried.load(); }));
    EXPECT_NE(shared->otherFlags & IECTASK_FLAG_SECTION_SUSPENDED, 0u);
    EXPECT_EQ(shared->otherFlagsAfter & suspended, IECTASK_FLAG_HELD) << "still held for its application";
    const int before = other->calls.load();
    EXPECT_EQ(SchedTaskResume(o->hSchedTask), ERR_OK);
    shared->gates[2].Open();
    EXPECT_TRUE(Eventually([&] { return other->calls.load() > before + 3; })) << "runs on once its holder lets it go";

    // The same for a hold that the code asks for while the section holds the task.
    shared->hold = 3;
    ASSERT_TRUE(shared->gates[3].AwaitWaiting());
    shared->suspendInSection = true;
    shared->tried = false;
    ASSERT_TRUE(Eventually([&] { return shared->tried.load(); }));
    EXPECT_EQ(shared->otherFlags & suspended, suspended);
    EXPECT_EQ(shared->otherFlagsAfter & suspended, IECTASK_FLAG_HELD) << "still held for the code that asked";
    const int held = other->calls.load();
    EXPECT_EQ(SchedTaskResume(o->hSchedTask), ERR_OK);
    shared->gates[3].Open();
    EXPECT_TRUE(Eventually([&] { return other->calls.load() > held + 3; }));
}

// Another task of the application takes the section after the attempt's last look and before the
// attempt suspends it (at the start of a single cycle, or at a breakpoint with a condition). The
// leave that follows the attempt waits for the holder to leave the section, and the holder is
// the one task it must not leave suspended.
TEST_F(TaskSection, TheLeaveAfterAnAttemptThatSuspendedTheHolderOfTheSectionReturns) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<bool> first{true};
        std::atomic<bool> inCycle{false};
        std::atomic<bool> takeNow{false};
        std::atomic<bool> holding{false};
        std::atomic<bool> leave{false};
        std::atomic<bool> mayTry{false};
        std::atomic<bool> attempted{false};
        std::atomic<bool> tried{false};
        RTS_RESULT result = 0xFFFF;
    };
    static std::shared_ptr<Shared> shared;
    shared = std::make_shared<Shared>();
    TestTask* holder = Task({.name = "Holder", .priority = 10, .intervalUs = 2000, .code = [s = shared, app](IecTaskCodeParams*) {
                                 if (!s->first.exchange(false)) return;
                                 s->inCycle = true;
                                 Eventually([&] { return s->takeNow.load(); });
                                 IecTaskEnterExclusiveSection2(app);
                                 s->holding = true;
                                 Eventually([&] { return s->leave.load(); }, 60000);
                                 IecTaskLeaveExclusiveSection2(app);
                             }});
    TestTask* caller = Task({.name = "Caller", .priority = 5, .intervalUs = 2000, .code = [s = shared, app](IecTaskCodeParams*) {
                                 if (!s->mayTry.load() || s->tried.load()) return;
                                 s->result = IecTaskTryEnterExclusiveSection2(app, 20, 1);
                                 s->attempted = true;
                                 IecTaskLeaveExclusiveSection2(app);
                                 s->tried = true;
                             }});
    Setup(app, {holder, caller});
    ASSERT_TRUE(Eventually([&] { return shared->inCycle.load(); }));
    struct Hook {
        static void BeforeSuspending(ApplicationRecord*) {
            shared->takeNow = true;
            Eventually([] { return shared->holding.load(); });
        }
    };
    iectask::testing::SetSectionSuspendHook(Hook::BeforeSuspending);
    struct NoHook {
        ~NoHook() { iectask::testing::SetSectionSuspendHook(nullptr); }
    } noHook;
    shared->mayTry = true;
    ASSERT_TRUE(Eventually([&] { return shared->attempted.load(); }));
    EXPECT_EQ(shared->result, ERR_FAILED);
    shared->leave = true;
    EXPECT_TRUE(Eventually([&] { return shared->tried.load(); }, 60000)) << "the leave waits for a suspended holder";
    const int calls = caller->calls.load();
    EXPECT_TRUE(Eventually([&] { return caller->calls.load() > calls + 3; }));
}

// Code that ends a cycle with an exception: a processor fault (a jump to the cycle's frame), or
// a runtime condition raised as IEC code raises it (no jump: the handlers run and the task's
// thread is held in its code).
void Fault() {
    static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}
void RaiseCondition() {
    sysexceptgenerateexception_struct raise{RTSEXCPT_VENDOR_EXCEPTION_BASE + 7, ERR_OK};
    sysexceptgenerateexception(&raise);
}

// Sets up the application with one task whose first cycle runs `code` (which ends in an
// exception), starts it and waits for its exception.
void TaskSection::StartIntoException(ApplicationRecord* app, std::function<void()> code) {
    auto first = std::make_shared<std::atomic<bool>>(true);
    Setup(app, {Task({.name = "Faulty", .intervalUs = 2000, .code = [first, code](IecTaskCodeParams*) {
                          if (first->exchange(false)) code();
                      }})});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return (AppGetOperatingState(app, nullptr) & OS_EXCEPTION) != 0; }));
}

// An exception that ends a cycle inside the section the task took leaves the section: nobody
// else could leave it, and every later user of the application would wait for it.
TEST_F(TaskSection, AnExceptionInACycleLeavesTheSectionItsTaskTook) {
    Start("");
    ApplicationRecord* app = App("App1");
    StartIntoException(app, [app] {
        IecTaskEnterExclusiveSection2(app);
        IecTaskEnterExclusiveSection2(app);
        Fault();
    });
    ASSERT_FALSE(iectask::HeldByOther(app)) << "the section the code took is left";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u) << "both requests ended";
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app, 0, 0), ERR_OK);
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(app), ERR_OK);
}

// The same when the code took the all-applications section, nested with its own application's
// and another application's (the section rows take any application): the other application's
// section was held by the faulted thread for good, and its request stood.
TEST_F(TaskSection, AnExceptionInACycleLeavesTheAllApplicationsSectionItsTaskTook) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = OtherApplication();
    StartIntoException(app, [app, other] {
        IecTaskEnterExclusiveSection2(app);
        IecTaskEnterExclusiveSection();
        IecTaskEnterExclusiveSection2(other);
        IecTaskEnterExclusiveSection2(app);
        Fault();
    });
    ASSERT_FALSE(iectask::HeldByOther(other)) << "the other application's section is left";
    ASSERT_FALSE(iectask::HeldByOther(app));
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(other, 0, 0), ERR_OK);
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(other), ERR_OK);
}

// Code may take a section in one cycle and leave it in a later one. An exception in a later
// cycle must leave what the code holds all the same: left held, the application's other tasks
// (and, for the all-applications section or another application's, that application's tasks)
// wait at the gate for good.
struct TakenInAnEarlierCycle {
    const char* name;
    void (*enter)(ApplicationRecord* app, ApplicationRecord* other);
};

const TakenInAnEarlierCycle kOwnSection{"OwnApplication", [](ApplicationRecord* app, ApplicationRecord*) {
                                            IecTaskEnterExclusiveSection2(app);
                                            IecTaskEnterExclusiveSection2(app);
                                        }};
const TakenInAnEarlierCycle kAllSections{"AllApplications",
                                         [](ApplicationRecord*, ApplicationRecord*) { IecTaskEnterExclusiveSection(); }};
const TakenInAnEarlierCycle kOtherSection{"OtherApplication", [](ApplicationRecord*, ApplicationRecord* other) {
                                              IecTaskEnterExclusiveSection2(other);
                                          }};
const TakenInAnEarlierCycle kAllOfThemNested{"AllOfThemNested", [](ApplicationRecord* app, ApplicationRecord* other) {
                                                 for (int i = 0; i < 2; ++i) {
                                                     IecTaskEnterExclusiveSection2(app);
                                                     IecTaskEnterExclusiveSection();
                                                     IecTaskEnterExclusiveSection2(other);
                                                 }
                                             }};

// How the later cycle ends: a fault (a jump to the cycle's frame) or a runtime condition (the
// thread is held in its code).
struct LaterCycleEnd {
    const char* name;
    void (*raise)();
};

class TaskSectionAcrossCycles
    : public TaskSection,
      public ::testing::WithParamInterface<std::tuple<TakenInAnEarlierCycle, LaterCycleEnd>> {};

TEST_P(TaskSectionAcrossCycles, AnExceptionInALaterCycleLeavesTheSectionTheCodeStillHolds) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    struct Shared {
        std::atomic<int> faultyCycles{0};
        std::atomic<bool> armed{false};  // the peers enter their sections from then on
        std::atomic<int> appPeerIn{0};
        std::atomic<int> otherPeerIn{0};
    };
    auto shared = std::make_shared<Shared>();
    auto peer = [shared](ApplicationRecord* own, std::atomic<int> Shared::*in) {
        return [shared, own, in](IecTaskCodeParams*) {
            if (!shared->armed.load()) return;
            IecTaskEnterExclusiveSection2(own);
            IecTaskLeaveExclusiveSection2(own);
            ++((*shared).*in);
        };
    };
    auto enter = std::get<0>(GetParam()).enter;
    auto raise = std::get<1>(GetParam()).raise;
    Setup(other, {Task({.name = "OtherPeer", .intervalUs = 2000, .code = peer(other, &Shared::otherPeerIn)})});
    // The first cycle takes the section and keeps it, the second ends in the exception (the
    // stop's output pass calls the code once more).
    Code faulty = [shared, enter, raise, app, other](IecTaskCodeParams*) {
        const int cycle = ++shared->faultyCycles;
        if (cycle == 1) enter(app, other);
        if (cycle == 2) raise();
    };
    Setup(app, {Task({.name = "Faulty", .intervalUs = 2000, .code = faulty}),
                Task({.name = "Peer", .intervalUs = 2000, .code = peer(app, &Shared::appPeerIn)})});
    AppStartApplication2(other, APP_STOP_REASON_USER);
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return (AppGetOperatingState(app, nullptr) & OS_EXCEPTION) != 0; }));
    shared->armed = true;
    // The hang guard: a held section keeps the peers at the gate for good.
    EXPECT_TRUE(Eventually([&] { return shared->appPeerIn.load() > 0; }, 60000))
        << "another task of the faulted application gets its section";
    EXPECT_TRUE(Eventually([&] { return shared->otherPeerIn.load() > 0; }, 60000))
        << "a task of the other application gets its section";
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TaskSectionAcrossCycles,
    ::testing::Combine(
        ::testing::Values(kOwnSection, kAllSections, kOtherSection),
        ::testing::Values(LaterCycleEnd{"Fault", Fault}, LaterCycleEnd{"Condition", RaiseCondition})),
    [](const ::testing::TestParamInfo<std::tuple<TakenInAnEarlierCycle, LaterCycleEnd>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A runtime condition raised inside the section: the thread is held in its code, and the
// section must not stay with it.
TEST_F(TaskSection, ARuntimeConditionRaisedInsideTheSectionLeavesIt) {
    Start("");
    ApplicationRecord* app = App("App1");
    StartIntoException(app, [app] {
        IecTaskEnterExclusiveSection2(app);
        RaiseCondition();
    });
    ASSERT_FALSE(iectask::HeldByOther(app)) << "the section the code took is left";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
}

// The stop's last pass runs the tasks' code once more on the stop's thread, to initialise their
// outputs: a fault there inside the section the code took must not leave that thread, which goes
// on, holding the section, or the application's tasks wait at the gate for good.
TEST_F(TaskSection, AFaultInTheOutputPassLeavesTheSectionTheCodeTook) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<int> cycles{0};
        // The pass's thread, the only one whose call faults: the task's own cycles go on in the
        // stopped application, and one of them inside the section would be seen as the pass's.
        std::atomic<std::thread::id> pass{};
        std::atomic<bool> faulted{false};
    };
    auto shared = std::make_shared<Shared>();
    Setup(app, {Task({.name = "Main", .intervalUs = 2000, .code = [app, shared](IecTaskCodeParams*) {
                          ++shared->cycles;
                          if (std::this_thread::get_id() != shared->pass.load()) return;
                          IecTaskEnterExclusiveSection2(app);
                          shared->faulted = true;
                          Fault();
                      }})});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return shared->cycles.load() > 0; }));
    ASSERT_EQ(AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER), ERR_OK);
    std::atomic<bool> passed{false};
    RTS_RESULT result = ERR_OK;
    std::thread stopper([&] {
        shared->pass = std::this_thread::get_id();
        // As a reset's stop asks for it: every task's outputs.
        AppSetOperatingState(app, OS_RESET_OUTPUTS);
        result = IecTaskInitOutputs(app);
        AppResetOperatingState(app, OS_RESET_OUTPUTS);
        passed = true;
        // The thread stays while the test looks: a lock of a thread that ended says nothing.
        Eventually([&] { return !passed.load(); }, 60000);
    });
    ASSERT_TRUE(Eventually([&] { return passed.load(); }));
    EXPECT_TRUE(shared->faulted.load()) << "the output pass ran the code";
    EXPECT_EQ(result, ERR_EXCEPTION);
    EXPECT_FALSE(iectask::HeldByOther(app)) << "the pass's thread does not keep the section";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    passed = false;
    stopper.join();
}

// Code of App2 that a cycle of App1 calls as a call from outside App2's tasks: it takes its own
// section on top of the all-applications level its caller took, and raises a runtime condition.
struct CalledCode {
    static inline ApplicationRecord* app = nullptr;
    static void RaiseInOwnSection(void*) {
        IecTaskEnterExclusiveSection2(app);
        RaiseCondition();
    }
};

// The cycle's levels and the call's are left together, the call's (the innermost) first: left
// the other way round, the all-applications level goes first, and what the call took of its own
// looks like the level that it held before it.
TEST_F(TaskSection, ARuntimeConditionInACallFromACycleLeavesTheCallsOwnLevelToo) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = OtherApplication();
    CalledCode::app = other;
    StartIntoException(app, [other] {
        IecTaskEnterExclusiveSection();
        RTS_UI32 record = 0;
        IecTaskCallIecFuncWithParams(Invalid(), other, reinterpret_cast<RTS_VOID_FCTPTR>(&CalledCode::RaiseInOwnSection),
                                     &record, sizeof(record));
    });
    ASSERT_TRUE(Eventually([&] { return !iectask::HeldByOther(other); })) << "the called application's section is left";
    ASSERT_FALSE(iectask::HeldByOther(app));
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&other->IecCallsActive, __ATOMIC_SEQ_CST) == 0; }));
}

// An exception raised for the task by a call that returns (as the application's exception call
// does) leaves the levels the code took, and the code goes on to its own leave: that leave must
// not end the request of another thread that holds the all-applications section by then.
TEST_F(TaskSection, TheCodesOwnLeaveAfterTheExceptionLeftItsLevelsEndsNoOtherRequest) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        Gate raised;
        std::atomic<bool> left{false};
        RTS_RESULT leave = ERR_FAILED;
    };
    auto shared = std::make_shared<Shared>();
    StartIntoException(app, [app, shared] {
        IecTaskEnterExclusiveSection();
        AppGenerateException(app, RTSEXCPT_VENDOR_EXCEPTION_BASE + 7);
        shared->raised.Wait();
        shared->leave = IecTaskLeaveExclusiveSection();
        shared->left = true;
    });
    ASSERT_TRUE(shared->raised.AwaitWaiting());
    ASSERT_FALSE(iectask::HeldByOther(app)) << "the exception left the levels the code took";
    ASSERT_EQ(IecTaskEnterExclusiveSection(), ERR_OK);
    shared->raised.Open();
    ASSERT_TRUE(Eventually([&] { return shared->left.load(); }));
    EXPECT_EQ(shared->leave, ERR_OK);
    EXPECT_EQ(iectask::S().allRequested.load(), 1u) << "this thread's request stands while it holds the section";
    EXPECT_EQ(IecTaskLeaveExclusiveSection(), ERR_OK);
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
}

// A deletion that holds the section (as a download does) cannot end a task whose thread waits
// for it: the task stays listed, and so does the section until the task goes. Freed with the
// deletion, the holder's leave would find no section, and the waiter would take a lock whose
// record is gone.
TEST_F(TaskSection, TheSectionStaysWhileATaskThatWaitsForItOutlivesTheDeletion) {
    // No tick: the test ticks. The stop gives up on the task soon.
    Start(std::string(kNoTick) + "[CmpIecTask]\nWaitForStop.TimeoutMs_2=50\n");
    ApplicationRecord* app = App("App1");
    struct Shared {
        RTS_HANDLE ownLock = SysSemCreate(nullptr);
        std::atomic<bool> inCode{false};
        std::atomic<bool> go{false};
        std::atomic<bool> entered{false};
        std::atomic<RTS_RESULT> left{0xFFFF};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* waiter = Task({.name = "Waiter", .code = [shared, app](IecTaskCodeParams*) {
                                 if (shared->inCode.exchange(true)) return;
                                 // A lock of the code's own around the section: from here on the
                                 // thread is not ended before it leaves it.
                                 SysSemEnter(shared->ownLock);
                                 Eventually([&] { return shared->go.load(); }, 60000);
                                 IecTaskEnterExclusiveSection2(app);
                                 shared->entered = true;
                                 shared->left = IecTaskLeaveExclusiveSection2(app);
                                 SysSemLeave(shared->ownLock);
                             }});
    Setup(app, {waiter});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    Tick();
    ASSERT_TRUE(Eventually([&] { return shared->inCode.load(); }));
    ASSERT_EQ(IecTaskEnterExclusiveSection2(app), ERR_OK);
    const RTS_UI32 requested = iectask::S().appRequested.load();
    shared->go = true;
    ASSERT_TRUE(Eventually([&] { return iectask::S().appRequested.load() > requested; })) << "the task asks too";

    EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 1) << "its thread could not be ended";
    EXPECT_NE(app->hExclusiveSection, RTS_INVALID_HANDLE);
    EXPECT_FALSE(shared->entered.load()) << "the section is still the deletion's";
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(app), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return shared->left.load() != 0xFFFF; }, 60000));
    EXPECT_EQ(shared->left.load(), ERR_OK);

    // The thread ended as it left its last lock: the task goes now, and the section with it.
    EXPECT_EQ(IecFreeTasks2(app, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(app->hExclusiveSection, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysSemDelete(shared->ownLock), ERR_OK);
}

TEST_F(TaskSection, AHeldSectionKeepsCyclesAndOutsideCallsAtTheGate) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main"});
    Setup(app, {task});
    IecTask* t = Handle(task);
    ASSERT_EQ(IecTaskEnterExclusiveSection2(app), ERR_OK);
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        IecTaskCycle(t);
        done = true;
    });
    EXPECT_FALSE(FinishesSoon(cycle, done, 30));
    EXPECT_EQ(task->calls.load(), 0);
    ASSERT_EQ(IecTaskLeaveExclusiveSection2(app), ERR_OK);
    ASSERT_TRUE(FinishesSoon(cycle, done, 20000));
    EXPECT_EQ(task->calls.load(), 1);

    // A call into the application from outside a cycle counts as active while it runs. Its
    // parameter record names the gate, so that a repeated run of the test starts with a closed one.
    Gate callGate;
    struct Fn {
        static void Call(void* pRecord) { (*static_cast<Gate**>(pRecord))->Wait(); }
    };
    std::atomic<bool> called{false};
    std::thread outside([&] {
        Gate* record = &callGate;
        IecTaskCallIecFuncWithParams(Invalid(), app, reinterpret_cast<RTS_VOID_FCTPTR>(Fn::Call), &record, sizeof record);
        called = true;
    });
    ASSERT_TRUE(callGate.AwaitWaiting());
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0), ERR_FAILED);
    EXPECT_EQ(IecTaskWaitTasksActive(nullptr, 0), ERR_FAILED);
    callGate.Open();
    ASSERT_TRUE(FinishesSoon(outside, called, 20000));
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0), ERR_OK);

    // A task inside the debug handler does not keep its application's section away.
    IecDescSetState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
    IecTaskSetFlags(t, IECTASK_FLAG_IN_DEBUG_HANDLER);
    EXPECT_EQ(IecTaskWaitTasksActive(app, 0), ERR_OK);
    EXPECT_EQ(IecTaskWaitTasksActive(nullptr, 0), ERR_FAILED);
    IecTaskClearFlags(t, IECTASK_FLAG_IN_DEBUG_HANDLER);
    IecDescClearState(t->pDesc, IEC_TASK_STATE_IN_CYCLE);
}

TEST_F(TaskSection, OneApplicationsSectionEndingDoesNotOpenAnothers) {
    Start();
    ApplicationRecord* app1 = App("App1");
    ApplicationRecord* app2 = App("App2");
    Setup(app1, {Task({.name = "One"})});
    TestTask* two = Task({.name = "Two"});
    Setup(app2, {two});
    ASSERT_EQ(IecTaskEnterExclusiveSection2(app2), ERR_OK);
    std::thread([&] {
        EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app1, 0, 0), ERR_OK);
        EXPECT_EQ(IecTaskLeaveExclusiveSection2(app1), ERR_OK);
    }).join();
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        IecTaskCycle(Handle(two));
        done = true;
    });
    EXPECT_FALSE(FinishesSoon(cycle, done, 30));
    EXPECT_EQ(two->calls.load(), 0);
    IecTaskLeaveExclusiveSection2(app2);
    ASSERT_TRUE(FinishesSoon(cycle, done, 20000));
    EXPECT_EQ(two->calls.load(), 1);

    // All applications at once.
    ASSERT_EQ(IecTaskEnterExclusiveSection(), ERR_OK);
    done = false;
    std::thread again([&] {
        IecTaskCycle(Handle(two));
        done = true;
    });
    EXPECT_FALSE(FinishesSoon(again, done, 30));
    IecTaskLeaveExclusiveSection();
    ASSERT_TRUE(FinishesSoon(again, done, 20000));
}

// The debug handler takes a halted call from outside the cycles out of the count of such calls,
// so that exclusive sections do not wait for it; a halt in the task's own cycle, which was never
// counted, must leave the count alone, or the next outside call goes uncounted and a section is
// taken while it runs.
struct HaltProbe {
    static inline std::atomic<RTS_I32> whileHalted{99};
    // Halts in the debug handler of the calling task and notes the application's count meanwhile.
    static void Halt(ApplicationRecord* pApp) {
        IecTask* self = IecTaskGetCurrent(nullptr);
        IecTaskDebugHandlerEnter(self);
        whileHalted = __atomic_load_n(&pApp->IecCallsActive, __ATOMIC_SEQ_CST);
        IecTaskDebugHandlerLeave(self);
    }
    static void InOutsideCall(void* pParam) { Halt(*static_cast<ApplicationRecord**>(pParam)); }
};

TEST_F(TaskSection, AHaltCountsOnlyACallFromOutsideTheCycle) {
    Start("");
    ApplicationRecord* app = App("App1");
    struct Shared {
        std::atomic<int> step{0};
        std::atomic<RTS_I32> inCycle{99};
        std::atomic<RTS_I32> inOutsideCall{99};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* task = Task({.name = "Halting", .intervalUs = 2000, .code = [shared](IecTaskCodeParams* p) {
                               auto* pApp = static_cast<ApplicationRecord*>(p->pApp);
                               switch (shared->step.fetch_add(1)) {
                                   case 0:
                                       HaltProbe::Halt(pApp);
                                       shared->inCycle = HaltProbe::whileHalted.load();
                                       break;
                                   case 1:
                                       HaltProbe::whileHalted = 99;
                                       IecTaskCallIecFuncWithParams(
                                           Invalid(), pApp, reinterpret_cast<RTS_VOID_FCTPTR>(&HaltProbe::InOutsideCall),
                                           &pApp, sizeof(pApp));
                                       shared->inOutsideCall = HaltProbe::whileHalted.load();
                                       break;
                                   default:
                                       break;
                               }
                           }});
    Setup(app, {task});
    ASSERT_TRUE(Eventually([&] { return shared->step.load() >= 3; }));
    EXPECT_EQ(shared->inCycle.load(), 0) << "the cycle was never counted";
    EXPECT_EQ(shared->inOutsideCall.load(), 0) << "the halted call is given back while it is halted";
    EXPECT_EQ(__atomic_load_n(&app->IecCallsActive, __ATOMIC_SEQ_CST), 0);
}

TEST_F(TaskSection, TheStopTimeoutFollowsTheSlowestTask) {
    Start();
    ApplicationRecord* app = App("App1");
    TestTask* fast = Task({.name = "Fast", .intervalUs = 10000});
    TestTask* slow = Task({.name = "Slow", .intervalUs = 100000});
    Setup(app, {fast, slow});
    fast->desc.MaxCycleTime = 30000;
    slow->desc.MaxCycleTime = 5000;
    EXPECT_EQ(IecTaskGetWaitForStopTimeout(app, nullptr), 200u);
    IecDescSetState(&slow->desc, IEC_TASK_STATE_HALTED);
    EXPECT_EQ(IecTaskGetWaitForStopTimeout(app, nullptr), 400u);
    IecDescClearState(&slow->desc, IEC_TASK_STATE_HALTED);
}

}  // namespace

// A deletion, or a reset (which frees the application's tasks and makes them anew), ends the
// threads of its tasks between their cycles, where the code may still hold a section it took in
// an earlier one. The thread must leave it before it ends: another application's section stayed
// held by a thread that was gone (its next user aborted the runtime), a deleted application's
// section could not be freed, and the request stood for good.
struct ThreadEnd {
    const char* name;
    RTS_RESULT (*end)(ApplicationRecord* app);
};

class TaskSectionCarriedIntoAnEnd
    : public TaskSection,
      public ::testing::WithParamInterface<std::tuple<TakenInAnEarlierCycle, ThreadEnd>> {};

TEST_P(TaskSectionCarriedIntoAnEnd, TheEndingThreadLeavesTheSectionItsCodeStillHolds) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    struct Shared {
        std::atomic<int> cycles{0};
        std::atomic<bool> armed{false};
        std::atomic<int> otherPeerIn{0};
    };
    auto shared = std::make_shared<Shared>();
    Setup(other, {Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared, other](IecTaskCodeParams*) {
                            if (!shared->armed.load()) return;
                            IecTaskEnterExclusiveSection2(other);
                            IecTaskLeaveExclusiveSection2(other);
                            ++shared->otherPeerIn;
                        }})});
    auto enter = std::get<0>(GetParam()).enter;
    auto end = std::get<1>(GetParam()).end;
    Setup(app, {Task({.name = "Carrier", .intervalUs = 2000, .code = [shared, enter, app, other](IecTaskCodeParams*) {
                          if (++shared->cycles == 1) enter(app, other);
                      }})});
    AppStartApplication2(other, APP_STOP_REASON_USER);
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return shared->cycles.load() > 2; })) << "cycles run on while the code holds it";

    std::atomic<bool> done{false};
    RTS_RESULT ended = ERR_FAILED;
    std::thread ender([&] {
        ended = end(app);
        done = true;
    });
    ASSERT_TRUE(FinishesSoon(ender, done, 60000)) << "the end returns";
    EXPECT_EQ(ended, ERR_OK);
    shared->armed = true;
    EXPECT_TRUE(Eventually([&] { return shared->otherPeerIn.load() > 0; }, 60000))
        << "a task of the other application gets its section";
    EXPECT_FALSE(iectask::HeldByOther(other));
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    if (AppFindApplicationByName("App1", nullptr) == app) {
        EXPECT_FALSE(iectask::HeldByOther(app)) << "the application's own section is free for its next tasks";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TaskSectionCarriedIntoAnEnd,
    ::testing::Combine(
        ::testing::Values(kOwnSection, kAllSections, kOtherSection, kAllOfThemNested),
        ::testing::Values(ThreadEnd{"Deletion",
                                    [](ApplicationRecord* app) {
                                        return AppDeleteApplication(app, APP_STOP_REASON_DELETE);
                                    }},
                          ThreadEnd{"TasksFreed",
                                    [](ApplicationRecord* app) {
                                        AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET);
                                        return IecFreeTasks(app);
                                    }})),
    [](const ::testing::TestParamInfo<std::tuple<TakenInAnEarlierCycle, ThreadEnd>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The other application's deletion takes it off the list before it ends its own tasks; a task of
// the first application whose code holds its section (or all of them) ends meanwhile. A task of
// the other that waited at the section's gate got a lock whose holder was gone (the runtime
// aborted); without tasks, the deletion freed the section the thread held and its request stood.
struct OtherBeingDeleted {
    const char* name;
    bool otherKeepsItsTask;
};

class TaskSectionOfADeletionCarriedIntoAnEnd
    : public TaskSection,
      public ::testing::WithParamInterface<std::tuple<TakenInAnEarlierCycle, OtherBeingDeleted>> {};

TEST_P(TaskSectionOfADeletionCarriedIntoAnEnd, TheEndingThreadLeavesIt) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    auto cycles = std::make_shared<std::atomic<int>>(0);
    Setup(other, {Task({.name = "OtherPeer", .intervalUs = 2000})});
    if (!std::get<1>(GetParam()).otherKeepsItsTask) {
        ASSERT_EQ(IecFreeTasks(other), ERR_OK);
    }
    auto enter = std::get<0>(GetParam()).enter;
    Setup(app, {Task({.name = "Carrier", .intervalUs = 2000, .code = [cycles, enter, app, other](IecTaskCodeParams*) {
                          if (++*cycles == 1) enter(app, other);
                      }})});
    AppStartApplication2(other, APP_STOP_REASON_USER);
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return cycles->load() > 2; }));

    std::atomic<bool> done{false};
    std::thread deleter([&] {
        AppDeleteApplication(other, APP_STOP_REASON_DELETE);
        done = true;
    });
    ASSERT_TRUE(Eventually([&] { return AppFindApplicationByName("App2", nullptr) == nullptr; }));
    AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET);
    EXPECT_EQ(IecFreeTasks(app), ERR_OK);
    ASSERT_TRUE(FinishesSoon(deleter, done, 60000));
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TaskSectionOfADeletionCarriedIntoAnEnd,
    ::testing::Combine(::testing::Values(kOtherSection, kAllSections, kAllOfThemNested),
                       ::testing::Values(OtherBeingDeleted{"WithATaskAtTheGate", true},
                                         OtherBeingDeleted{"WithoutTasks", false})),
    [](const ::testing::TestParamInfo<std::tuple<TakenInAnEarlierCycle, OtherBeingDeleted>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// A thread whose code does not leave its cycle is ended by force, and the end waits while the
// code holds a section: it lands as the code leaves the section's last level. The leave must be
// whole by then: the request it ends stood for good.
struct EnteredAndLeft {
    const char* name;
    void (*enter)(ApplicationRecord* app, ApplicationRecord* other);
    void (*leave)(ApplicationRecord* app, ApplicationRecord* other);
};

class TaskSectionLeftAsTheEndLands : public TaskSection, public ::testing::WithParamInterface<EnteredAndLeft> {};

TEST_P(TaskSectionLeftAsTheEndLands, TheLeaveEndsItsRequest) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    Setup(other, {Task({.name = "OtherPeer", .intervalUs = 2000})});
    auto left = std::make_shared<std::atomic<bool>>(false);
    const EnteredAndLeft form = GetParam();
    Setup(app, {Task({.name = "Carrier", .intervalUs = 2000, .code = [left, form, app, other](IecTaskCodeParams*) {
                          if (left->exchange(true)) return;
                          form.enter(app, other);
                          // Past its removal's time-out the thread is ended by force, the end
                          // waiting for the section.
                          if (Eventually([] { return pal::ThreadEndWaits(); }, 60000)) form.leave(app, other);
                      }})});
    AppStartApplication2(other, APP_STOP_REASON_USER);
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return left->load(); }));
    IecFreeTasks(app);
    EXPECT_FALSE(iectask::HeldByOther(other));
    EXPECT_FALSE(iectask::HeldByOther(app));
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TaskSectionLeftAsTheEndLands,
    ::testing::Values(
        EnteredAndLeft{"OwnApplication", [](ApplicationRecord* app, ApplicationRecord*) { IecTaskEnterExclusiveSection2(app); },
                       [](ApplicationRecord* app, ApplicationRecord*) { IecTaskLeaveExclusiveSection2(app); }},
        EnteredAndLeft{"AllApplications", [](ApplicationRecord*, ApplicationRecord*) { IecTaskEnterExclusiveSection(); },
                       [](ApplicationRecord*, ApplicationRecord*) { IecTaskLeaveExclusiveSection(); }},
        EnteredAndLeft{"OtherApplication",
                       [](ApplicationRecord*, ApplicationRecord* other) { IecTaskEnterExclusiveSection2(other); },
                       [](ApplicationRecord*, ApplicationRecord* other) { IecTaskLeaveExclusiveSection2(other); }}),
    [](const ::testing::TestParamInfo<EnteredAndLeft>& info) { return std::string(info.param.name); });

// The same for an attempt that waits for the tasks of the section's application to leave their
// cycles: ended by force in its wait, its request stood for good. It gives up instead, and
// suspends nobody on its way out.
TEST_F(TaskSection, AnAttemptWhoseThreadIsEndedByForceGivesUpItsRequest) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    struct Shared {
        Gate gate;
        std::atomic<bool> first{true};
        std::atomic<bool> tried{false};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               if (shared->first.exchange(false)) shared->gate.Wait();
                           }});
    Setup(other, {peer});
    ASSERT_TRUE(shared->gate.AwaitWaiting());
    Setup(app, {Task({.name = "Carrier", .intervalUs = 2000, .code = [shared, other](IecTaskCodeParams*) {
                          if (shared->tried.exchange(true)) return;
                          IecTaskTryEnterExclusiveSection2(other, 60000, 1);
                      }})});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return shared->tried.load(); }));
    IecFreeTasks(app);
    shared->gate.Open();
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    EXPECT_FALSE(SectionSuspended(peer));
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(other, 20000, 0), ERR_OK);
    IecTaskLeaveExclusiveSection2(other);
}

// The end of a task's thread is exported: code that calls it inside a cycle must not leave the
// levels its thread held around the cycle, which are not the code's.
TEST_F(TaskSection, AThreadEndCalledInsideACycleLeavesNothing) {
    Start();
    ApplicationRecord* app = App("App1");
    auto inside = std::make_shared<std::atomic<RTS_RESULT>>(0xFFFF);
    auto call = std::make_shared<std::atomic<bool>>(false);
    TestTask* task = Task({.name = "Main", .code = [inside, call](IecTaskCodeParams*) {
                               if (call->load()) *inside = IecTaskThreadEnds();
                           }});
    Setup(app, {task});
    std::thread([&] {
        IecTaskCycle(Handle(task));  // a cycle on this thread before
        ASSERT_EQ(IecTaskEnterExclusiveSection2(app), ERR_OK);
        *call = true;
        IecTaskCycle(Handle(task));
        EXPECT_EQ(inside->load(), ERR_FAILED);
        EXPECT_EQ(iectask::SectionLevels(app).app, 1u) << "still held around the cycle";
        std::thread([&] { EXPECT_TRUE(iectask::HeldByOther(app)); }).join();
        IecTaskLeaveExclusiveSection2(app);
    }).join();
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
}

// The all-applications section held by a thread outside the tasks (an online change of every
// application) while one application is deleted: the deletion cannot end its task, which waits
// at the gate, and takes the application off the list. The leave walks the list and missed its
// section: the task waited for good, the lock stayed with the leaving thread and its deletion
// never ended.
TEST_F(TaskSection, TheAllApplicationsLeaveReachesAnApplicationDeletedMeanwhile) {
    Start("[CmpIecTask]\nWaitForStop.TimeoutMs_2=50\n");
    ApplicationRecord* app = App("App1");
    TestTask* task = Task({.name = "Main", .intervalUs = 2000});
    Setup(app, {task});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return task->calls.load() > 0; }));
    ASSERT_EQ(IecTaskEnterExclusiveSection(), ERR_OK);
    // Its next cycle comes within milliseconds, and stops at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
    ASSERT_EQ(IecTaskGetNumOfTasks(app, nullptr), 1) << "its thread waits at the gate";
    EXPECT_EQ(IecTaskLeaveExclusiveSection(), ERR_OK);
    std::thread([&] { EXPECT_FALSE(iectask::HeldByOther(app)) << "left with the section"; }).join();
    EXPECT_EQ(IecFreeTasks2(app, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
}

// An attempt that runs out of time suspends the other application's tasks until its caller
// leaves; a caller whose thread ends first (its application reset) never leaves.
TEST_F(TaskSection, TasksSuspendedByAnAttemptRunAgainWhenItsThreadEnds) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    struct Shared {
        Gate gate;
        std::atomic<bool> first{true};
        std::shared_ptr<std::atomic<RTS_RESULT>> tried = std::make_shared<std::atomic<RTS_RESULT>>(0xFFFF);
    };
    auto shared = std::make_shared<Shared>();
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               if (shared->first.exchange(false)) shared->gate.Wait();
                           }});
    Setup(other, {peer});
    ASSERT_TRUE(shared->gate.AwaitWaiting());
    Setup(app, {SuspendingCarrier(other, shared->tried)});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return shared->tried->load() != 0xFFFF; }));
    ASSERT_EQ(shared->tried->load(), ERR_FAILED);
    ASSERT_TRUE(SectionSuspended(peer)) << "suspended by the attempt";
    AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET);
    EXPECT_EQ(IecFreeTasks(app), ERR_OK);
    shared->gate.Open();
    EXPECT_FALSE(SectionSuspended(peer));
    EXPECT_TRUE(RunsOn(peer)) << "the other application's task runs on";
}

// An exception leaves the levels the code took of another application's section, found through
// the list; that application deleted meanwhile (its task kept, waiting at the gate) is no longer
// listed: the faulted thread kept its section, and the task waited for good.
TEST_F(TaskSection, AnExceptionLeavesTheSectionOfAnApplicationDeletedMeanwhile) {
    Start("[CmpIecTask]\nWaitForStop.TimeoutMs_2=50\n");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000});
    Setup(other, {peer});
    AppStartApplication2(other, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return peer->calls.load() > 0; }));
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto deleted = std::make_shared<std::atomic<bool>>(false);
    auto first = std::make_shared<std::atomic<bool>>(true);
    Setup(app, {Task({.name = "Faulty", .intervalUs = 2000, .code = [first, other, entered, deleted](IecTaskCodeParams*) {
                          if (!first->exchange(false)) return;
                          IecTaskEnterExclusiveSection2(other);
                          *entered = true;
                          Eventually([&] { return deleted->load(); }, 60000);
                          Fault();
                      }})});
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return entered->load(); }));
    // The other application's next cycle comes within milliseconds, and stops at the gate.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(AppDeleteApplication(other, APP_STOP_REASON_DELETE), ERR_OK);
    ASSERT_EQ(IecTaskGetNumOfTasks(other, nullptr), 1) << "its thread waits at the gate";
    *deleted = true;
    ASSERT_TRUE(Eventually([&] { return (AppGetOperatingState(app, nullptr) & OS_EXCEPTION) != 0; }));
    EXPECT_FALSE(iectask::HeldByOther(other)) << "the faulted thread left it";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    EXPECT_EQ(IecFreeTasks2(other, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
    EXPECT_EQ(IecTaskGetNumOfTasks(other, nullptr), 0);
}

// An all-applications level takes the sections its applications had as it was entered: a
// section the thread holds besides (of an application made later, or of one whose deletion had
// taken it off the list) keeps its own level at the leave, and its leave ends its request.
TEST_F(TaskSection, TheAllApplicationsLeaveKeepsTheLevelsItDidNotTake) {
    Start("[CmpIecTask]\nWaitForStop.TimeoutMs_2=50\n");
    {
        SCOPED_TRACE("an application made after the enter");
        ASSERT_EQ(IecTaskEnterExclusiveSection(), ERR_OK);
        ApplicationRecord* later = App("Later");
        Setup(later, {Task({.name = "Later"})});
        ASSERT_EQ(IecTaskEnterExclusiveSection2(later), ERR_OK);
        EXPECT_EQ(IecTaskLeaveExclusiveSection(), ERR_OK);
        std::thread([&] { EXPECT_TRUE(iectask::HeldByOther(later)) << "its own level stays"; }).join();
        EXPECT_EQ(IecTaskLeaveExclusiveSection2(later), ERR_OK);
        std::thread([&] { EXPECT_FALSE(iectask::HeldByOther(later)); }).join();
        EXPECT_EQ(iectask::S().appRequested.load(), 0u);
        EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    }
    {
        SCOPED_TRACE("an application off the list as the enter came");
        ApplicationRecord* app = App("App1");
        TestTask* task = Task({.name = "Main", .intervalUs = 2000});
        Setup(app, {task});
        AppStartApplication2(app, APP_STOP_REASON_USER);
        ASSERT_TRUE(Eventually([&] { return task->calls.load() > 0; }));
        ASSERT_EQ(IecTaskEnterExclusiveSection2(app), ERR_OK);
        // Its next cycle comes within milliseconds, and stops at the gate.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
        ASSERT_EQ(IecTaskGetNumOfTasks(app, nullptr), 1) << "its thread waits at the gate";
        ASSERT_EQ(IecTaskEnterExclusiveSection(), ERR_OK);
        EXPECT_EQ(IecTaskLeaveExclusiveSection(), ERR_OK);
        std::thread([&] { EXPECT_TRUE(iectask::HeldByOther(app)) << "its own level stays"; }).join();
        EXPECT_EQ(IecTaskLeaveExclusiveSection2(app), ERR_OK);
        std::thread([&] { EXPECT_FALSE(iectask::HeldByOther(app)); }).join();
        EXPECT_EQ(iectask::S().appRequested.load(), 0u);
        EXPECT_EQ(iectask::S().allRequested.load(), 0u);
        EXPECT_EQ(IecFreeTasks2(app, IECTASK_TIMEOUT_DEFAULT), ERR_OK);
        EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
    }
}

// Any leave lets the suspended tasks run again: a thread whose attempt suspended them, left
// since by another thread and suspended anew by a third's attempt, leaves nothing as it ends.
TEST_F(TaskSection, AThreadEndLeavesNoSuspensionThatIsNoLongerItsOwn) {
    Start("");
    ApplicationRecord* app = App("App1");
    ApplicationRecord* other = App("App2");
    ApplicationRecord* third = App("App3");
    struct Shared {
        Gate gate;
        std::atomic<bool> first{true};
        std::shared_ptr<std::atomic<RTS_RESULT>> tried = std::make_shared<std::atomic<RTS_RESULT>>(0xFFFF);
        std::atomic<bool> thirdMayTry{false};
        std::atomic<bool> thirdMayLeave{false};
        std::atomic<RTS_RESULT> thirdTried{0xFFFF};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               if (shared->first.exchange(false)) shared->gate.Wait();
                           }});
    Setup(other, {peer});
    ASSERT_TRUE(shared->gate.AwaitWaiting());
    Setup(app, {SuspendingCarrier(other, shared->tried)});
    Setup(third, {Task({.name = "Third", .intervalUs = 2000, .code = [shared, other](IecTaskCodeParams*) {
                            if (shared->thirdMayTry.load() && shared->thirdTried.load() == 0xFFFF) {
                                shared->thirdTried = IecTaskTryEnterExclusiveSection2(other, 10, 1);
                            }
                            if (shared->thirdMayLeave.exchange(false)) IecTaskLeaveExclusiveSection2(other);
                        }})});
    AppStartApplication2(third, APP_STOP_REASON_USER);
    AppStartApplication2(app, APP_STOP_REASON_USER);
    ASSERT_TRUE(Eventually([&] { return shared->tried->load() != 0xFFFF; }));
    ASSERT_EQ(shared->tried->load(), ERR_FAILED);
    ASSERT_TRUE(SectionSuspended(peer));
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(other), ERR_OK);
    ASSERT_FALSE(SectionSuspended(peer)) << "another thread's leave";
    shared->thirdMayTry = true;
    ASSERT_TRUE(Eventually([&] { return shared->thirdTried.load() != 0xFFFF; }));
    ASSERT_EQ(shared->thirdTried.load(), ERR_FAILED);
    ASSERT_TRUE(SectionSuspended(peer)) << "suspended by the third";
    AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET);
    EXPECT_EQ(IecFreeTasks(app), ERR_OK);
    EXPECT_TRUE(SectionSuspended(peer)) << "the third's suspension stands";
    shared->gate.Open();
    shared->thirdMayLeave = true;
    EXPECT_TRUE(Eventually([&] { return !shared->thirdMayLeave.load(); }));
    EXPECT_TRUE(Eventually([&] { return !SectionSuspended(peer); }));
    EXPECT_TRUE(RunsOn(peer));
}

// A thread that ends while another thread holds the section of an application whose tasks its
// attempt suspended: that holder may be the one that ends it (a reset under the section). The
// tasks run again at the holder's leave, of either kind.
TEST_F(TaskSection, AThreadEndDoesNotWaitForTheHolderThatEndsIt) {
    Start("");
    ApplicationRecord* other = App("App2");
    struct Shared {
        Gate gates[2];
        std::atomic<int> hold{0};  // the gate the peer's next cycle waits at; -1: none
    };
    auto shared = std::make_shared<Shared>();
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               const int gate = shared->hold.exchange(-1);
                               if (gate >= 0) shared->gates[gate].Wait();
                           }});
    Setup(other, {peer});
    struct Holder {
        const char* name;
        const char* app;
        std::function<void()> enter;
        std::function<void()> leave;
    };
    const Holder holders[] = {
        {"its own section", "App1", [&] { IecTaskEnterExclusiveSection2(other); }, [&] { IecTaskLeaveExclusiveSection2(other); }},
        {"all applications' sections", "App3", [] { IecTaskEnterExclusiveSection(); }, [] { IecTaskLeaveExclusiveSection(); }},
    };
    for (int i = 0; i < 2; ++i) {
        const Holder& h = holders[i];
        SCOPED_TRACE(h.name);
        shared->hold = i;
        ASSERT_TRUE(shared->gates[i].AwaitWaiting()) << "the peer inside its cycle";
        ApplicationRecord* app = App(h.app);
        auto tried = std::make_shared<std::atomic<RTS_RESULT>>(0xFFFF);
        // One cycle, and the thread ends between cycles.
        Setup(app, {SuspendingCarrier(other, tried, 60000000)});
        AppStartApplication2(app, APP_STOP_REASON_USER);
        ASSERT_TRUE(Eventually([&] { return tried->load() != 0xFFFF; }));
        ASSERT_EQ(tried->load(), ERR_FAILED);
        ASSERT_TRUE(SectionSuspended(peer));
        shared->gates[i].Open();
        h.enter();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET), ERR_OK);
        EXPECT_EQ(IecFreeTasks(app), ERR_OK);
        EXPECT_EQ(IecTaskGetNumOfTasks(app, nullptr), 0);
        // Only tells a stall to the time-out from none.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        EXPECT_TRUE(SectionSuspended(peer)) << "held while the holder holds";
        h.leave();
        EXPECT_TRUE(Eventually([&] { return !SectionSuspended(peer); }));
            EXPECT_TRUE(RunsOn(peer));
        EXPECT_EQ(iectask::S().appRequested.load(), 0u);
        EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    }
}

// An ending thread whose attempt suspended the tasks, while another thread only tried the section
// (an attempt that does not suspend, and so need not leave): that thread's look held the lock for
// a moment, the end left the resumption to a leave that never came, and the tasks stayed held.
TEST_F(TaskSection, AThreadEndResumesTheTasksWhileAnotherThreadOnlyTriesTheSection) {
    Start("");
    ApplicationRecord* other = App("App2");
    constexpr int kRounds = 20;
    struct Shared {
        Gate gates[kRounds];
        std::atomic<int> hold{0};
    };
    auto shared = std::make_shared<Shared>();
    TestTask* peer = Task({.name = "OtherPeer", .intervalUs = 2000, .code = [shared](IecTaskCodeParams*) {
                               const int gate = shared->hold.exchange(-1);
                               if (gate >= 0) shared->gates[gate].Wait();
                           }});
    Setup(other, {peer});
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        shared->hold = i;
        ASSERT_TRUE(shared->gates[i].AwaitWaiting());
        ApplicationRecord* app = App(("Carrier" + std::to_string(i)).c_str());
        auto tried = std::make_shared<std::atomic<RTS_RESULT>>(0xFFFF);
        Setup(app, {SuspendingCarrier(other, tried, 60000000)});
        AppStartApplication2(app, APP_STOP_REASON_USER);
        ASSERT_TRUE(Eventually([&] { return tried->load() != 0xFFFF; }));
        ASSERT_EQ(tried->load(), ERR_FAILED);
        ASSERT_TRUE(SectionSuspended(peer));
        shared->gates[i].Open();
        std::atomic<bool> stop{false};
        std::thread trier([&] {
            while (!stop.load()) {
                if (IecTaskTryEnterExclusiveSection2(other, 0, 0) == ERR_OK) IecTaskLeaveExclusiveSection2(other);
            }
        });
        EXPECT_EQ(AppStopApplication(app, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_RESET), ERR_OK);
        EXPECT_EQ(IecFreeTasks(app), ERR_OK);
        stop = true;
        trier.join();
        ASSERT_TRUE(Eventually([&] { return !SectionSuspended(peer); }, 3000))
            << "the tasks run again";
        EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    }
}
