// Slot callbacks: the ranges the code calls back with, their order, registration and removal,
// the IEC entries, and the component's own callbacks around the I/O update.
#include "CmpEventMgrItf.h"
#include "SysExceptItf.h"
#include "TaskTestSupport.h"

#include <condition_variable>
#include <mutex>

using namespace tasktest;

namespace {

// The callbacks below append their label here, so the vector shows both which of them ran and in
// what order. It outlives a single test, which is why SetUp empties it.
std::vector<std::string> g_calls;
RTS_RESULT At100(IecTask*) {
    g_calls.push_back("100");
    return ERR_OK;
}
RTS_RESULT At200(IecTask*) {
    g_calls.push_back("200");
    return ERR_OK;
}
RTS_RESULT At15000(IecTask*) {
    g_calls.push_back("15000");
    return ERR_OK;
}
RTS_RESULT Other(IecTask*) {
    g_calls.push_back("other");
    return ERR_OK;
}

// Registration takes an untyped function pointer. Removal and deactivation must pass the same
// function through the same cast, since an entry is found by its slot and pointer.
RTS_VOID_FCTPTR Fn(IecSlotCallbackFn f) { return reinterpret_cast<RTS_VOID_FCTPTR>(f); }

// Counts the used list of the task's slot pool, deactivated entries included; a task without a
// pool counts as 0. The walk takes no lock, so call it only while no other thread changes the
// list.
size_t Entries(IecTask* t) {
    size_t n = 0;
    if (t->hSlotPool == RTS_INVALID_HANDLE) return 0;
    for (auto* h = static_cast<PoolHeader*>(t->hSlotPool)->pUsedHead; h != nullptr; h = h->pNext) ++n;
    return n;
}

class TaskSlots : public TaskTest {
protected:
    // The order matters: the application needs the started runtime, and the handle can be looked
    // up by name only once Setup has created the task.
    void SetUp() override {
        g_calls.clear();
        Start();
        app_ = App("App1");
        Setup(app_, {Task({.name = "Main"})});
        task_ = IecTaskGetHandle("App1", "Main", nullptr);
    }
    // Drives the slots through the IEC entry on the calling thread, without waiting for a cycle of
    // the task. Both ends of the range belong to it, so Run(15000, 15000) reaches slot 15000.
    void Run(RTS_I32 from, RTS_I32 to) {
        sysrtscycle2_struct range{from, to, task_};
        __sys__rts__cycle__2(&range);
    }
    ApplicationRecord* app_ = nullptr;
    IecTask* task_ = nullptr;
};

// The order follows registration, not the slot number: 200 was registered after 100 and so runs
// first, while 15000 lies outside 0 to 300.
TEST_F(TaskSlots, ARangeRunsItsActiveCallbacksNewestFirst) {
    ASSERT_EQ(IecTaskRegisterSlotCallback(task_, 100, Fn(At100), 0), ERR_OK);
    ASSERT_EQ(IecTaskRegisterSlotCallback(task_, 200, Fn(At200), 0), ERR_OK);
    ASSERT_EQ(IecTaskRegisterSlotCallback(task_, 15000, Fn(At15000), 0), ERR_OK);
    Run(0, 300);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"200", "100"}));

    g_calls.clear();
    Run(15000, 15000);
    // Matches no slot, so the two runs together leave a single "15000".
    Run(14999, 14999);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"15000"}));
    EXPECT_EQ(IecTaskDeactivateSlotCallback(task_, 15000, Fn(At15000), 0), ERR_OK);
    EXPECT_EQ(IecTaskDeactivateSlotCallback(task_, 15000, Fn(At15000), 1), ERR_NO_OBJECT) << "IEC flag differs";
    g_calls.clear();
    Run(15000, 15000);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(Entries(task_), 3u) << "a deactivated entry stays";
    // Registering a deactivated pair switches the existing entry on again instead of adding one,
    // so the count below is still 3.
    ASSERT_EQ(IecTaskRegisterSlotCallback(task_, 15000, Fn(At15000), 0), ERR_OK);
    Run(15000, 15000);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"15000"})) << "registered again: active again";

    // The same pair once; the same function at another slot twice; an eleventh entry fits too.
    EXPECT_EQ(Entries(task_), 3u);
    // Slot and function together identify an entry: At100 at slot 300 is new although At100 is
    // already registered at slot 100.
    ASSERT_EQ(IecTaskRegisterSlotCallback(task_, 300, Fn(At100), 0), ERR_OK);
    EXPECT_EQ(Entries(task_), 4u);
    // Eight more entries on top of four give 12; the eleventh is the one for slot 7.
    for (RTS_I32 slot = 1; slot <= 8; ++slot) ASSERT_EQ(IecTaskRegisterSlotCallback(task_, slot, Fn(Other), 0), ERR_OK);
    EXPECT_EQ(Entries(task_), 12u);

    EXPECT_EQ(IecTaskUnregisterSlotCallback(task_, 200, Fn(At200), 1), ERR_OK) << "the IEC flag is not compared";
    // The flag now matches the registration, so the failure shows that the call before really
    // removed the entry.
    EXPECT_EQ(IecTaskUnregisterSlotCallback(task_, 200, Fn(At200), 0), ERR_FAILED);
    EXPECT_EQ(IecTaskRegisterSlotCallback(task_, 1, nullptr, 0), ERR_PARAMETER);
    // The loop above has already put Other at slot 7 of this task, so the call for the whole
    // application meets a duplicate and still succeeds.
    EXPECT_EQ(IecTaskRegisterSlotCallbacks(app_, 7, Fn(Other), 0), ERR_OK);
    EXPECT_EQ(IecTaskRegisterSlotCallbacks(nullptr, 7, Fn(Other), 0), ERR_PARAMETER);
}

struct IecCallback {
    static inline std::vector<IecTaskCodeParams> seen;
    static inline int withoutParams = 0;
    // Stores a copy of the parameters, so the test can check them after the call has returned. A
    // call with all three pointers null is only counted.
    static void Call(void* p) {
        const auto* params = static_cast<IecTaskCodeParams*>(p);
        if (params->pTaskDesc == nullptr && params->pApp == nullptr && params->pTask == nullptr) ++withoutParams;
        else seen.push_back(*params);
    }
};

TEST_F(TaskSlots, IecCallbacksAndTheIecEntries) {
    IecCallback::seen.clear();
    IecCallback::withoutParams = 0;
    IEC_FUNCTION_CELL cell = IecCallback::Call;
    // Result starts as the opposite of the expected value, so the check proves that the call wrote
    // it.
    sysregisterslotpou_struct reg{"Main", "App1", 45000, &cell, ERR_FAILED};
    __sys__register__slot__pou(&reg);
    EXPECT_EQ(reg.Result, ERR_OK);
    Run(45000, 45000);
    ASSERT_EQ(IecCallback::seen.size(), 1u);
    EXPECT_EQ(IecCallback::seen[0].pTaskDesc, task_->pDesc);
    EXPECT_EQ(IecCallback::seen[0].pApp, app_);
    EXPECT_EQ(IecCallback::seen[0].pTask, task_);
    EXPECT_EQ(IecCallback::seen[0].Reserved, 0u);

    // The older entry names the task and gives IEC callbacks no parameters (zeros).
    sysrtscycle_struct older{45000, 45000, "Main", "App1"};
    __sys__rts__cycle(&older);
    EXPECT_EQ(IecCallback::withoutParams, 1);
    sysrtscycle_struct nobody{45000, 45000, "Nobody", "App1"};
    // An unknown task name runs nothing: the count stays at 1.
    __sys__rts__cycle(&nobody);
    EXPECT_EQ(IecCallback::withoutParams, 1);

    sysregisterslotpou_struct unknown{"Nobody", "App1", 45000, &cell, ERR_OK};
    __sys__register__slot__pou(&unknown);
    EXPECT_EQ(unknown.Result, ERR_FAILED);
    // Reuses the structure, whose Result is ERR_FAILED by now; the different code for an unknown
    // task must therefore come from this call.
    __sys__unregister__slot__pou(&unknown);
    EXPECT_EQ(unknown.Result, ERR_PARAMETER);
    __sys__unregister__slot__pou(&reg);
    EXPECT_EQ(reg.Result, ERR_OK);
    __sys__unregister__slot__pou(&reg);
    EXPECT_EQ(reg.Result, ERR_FAILED);

    // A task handle the runtime never gave raises a configuration error.
    sysrtscycle2_struct bad{0, 1, nullptr};
    __sys__rts__cycle__2(&bad);
    EXPECT_EQ(Raised(), std::vector<RTS_UI32>{RTSEXCPT_IEC_TASK_CONFIG_ERROR});

    // So does one that only looks like a task: a copy of a live record is no task of the list,
    // and its callbacks are not run on it.
    __sys__register__slot__pou(&reg);
    alignas(IecTask) unsigned char lookalike[sizeof(IecTask)];
    // With every field equal to the live record's, only the address can tell the copy from the
    // real task. The callback at 45000 is registered again by now, so an accepted copy would add
    // to seen.
    memcpy(lookalike, task_, sizeof(IecTask));
    const size_t before = IecCallback::seen.size();
    sysrtscycle2_struct madeUp{45000, 45000, reinterpret_cast<IecTask*>(lookalike)};
    __sys__rts__cycle__2(&madeUp);
    EXPECT_EQ(IecCallback::seen.size(), before);
    EXPECT_EQ(Raised(), (std::vector<RTS_UI32>{RTSEXCPT_IEC_TASK_CONFIG_ERROR, RTSEXCPT_IEC_TASK_CONFIG_ERROR}));
}

std::vector<RTS_UI32> g_ioEvents;
void OnIoEvent(EventParameter* p) {
    EXPECT_EQ(static_cast<IecTaskEventParam*>(p->pParameter)->pTask->pDesc->pszName, std::string("Main"));
    g_ioEvents.push_back(p->EventId);
}

// The parameter lives on this stack frame, so the handlers must be finished with it when
// EventPost2 returns. The test relies on that too, checking the entries right after the post.
void PostApp(RTS_UI32 id, ApplicationRecord* pApp) {
    RTS_HANDLE h = EventOpen(id, CMPID_CmpApp, nullptr);
    AppEventParamApp param{pApp};
    EventPost2(h, APPEVT_PARAMID_App, APPEVT_VERSION_App, &param);
    EventClose(h);
}

TEST_F(TaskSlots, TheRuntimesCallbacksBracketTheIoUpdateFromDownloadToTheNextDownload) {
    std::vector<RTS_HANDLE> handles;
    for (RTS_UI32 id : {IECTASKEVT_BEFORE_READ_INPUTS, IECTASKEVT_AFTER_READ_INPUTS, IECTASKEVT_BEFORE_WRITE_OUTPUTS,
                        IECTASKEVT_AFTER_WRITE_OUTPUTS}) {
        handles.push_back(EventOpen(id, CMPID_CmpIecTask, nullptr));
        ASSERT_NE(handles.back(), RTS_INVALID_HANDLE);
        EventRegisterCallbackFunction(handles.back(), OnIoEvent, 0);
    }
    g_ioEvents.clear();
    PostApp(APPEVT_AFTER_DOWNLOAD, app_);
    EXPECT_EQ(Entries(task_), 4u);
    // The four ranges join without gap or overlap from 0 to 75000, as consecutive parts of one
    // cycle would. The I/O slot flag is set after the first range and gone after the last.
    for (auto [from, to] : {std::pair{0, 50}, {51, 15000}, {15001, 45000}, {45001, 75000}}) {
        Run(from, to);
        if (from == 0) {
            EXPECT_TRUE(IecTaskHasFlag(task_, IECTASK_FLAG_IN_IO_SLOT));
        }
    }
    EXPECT_EQ(g_ioEvents, (std::vector<RTS_UI32>{IECTASKEVT_BEFORE_READ_INPUTS, IECTASKEVT_AFTER_READ_INPUTS,
                                                 IECTASKEVT_BEFORE_WRITE_OUTPUTS, IECTASKEVT_AFTER_WRITE_OUTPUTS}));
    EXPECT_FALSE(IecTaskHasFlag(task_, IECTASK_FLAG_IN_IO_SLOT));

    g_ioEvents.clear();
    PostApp(APPEVT_PREPARE_DOWNLOAD, app_);
    // One range over all four slots: silence here means that the entries are inactive, not that
    // their slots were missed.
    Run(0, 75000);
    EXPECT_TRUE(g_ioEvents.empty());
    EXPECT_EQ(Entries(task_), 4u) << "deactivated, not removed";
    // The next download activates the same four entries again, so the count does not grow to 8.
    PostApp(APPEVT_AFTER_DOWNLOAD, app_);
    Run(0, 75000);
    EXPECT_EQ(g_ioEvents.size(), 4u);
    EXPECT_EQ(Entries(task_), 4u);
    for (RTS_HANDLE h : handles) {
        EventUnregisterCallbackFunction(h, OnIoEvent);
        EventClose(h);
    }
}

// Entries removed by another thread while the task's walk stands on them.
struct Blocking {
    // Guards inside and release, which the walking thread and the test hand to each other.
    // laterCalls is atomic instead because it is counted without this lock.
    static inline std::mutex lock;
    static inline std::condition_variable cv;
    static inline bool inside = false;
    static inline bool release = false;
    static inline std::atomic<int> laterCalls{0};
    static RTS_RESULT Wait(IecTask*) {
        std::unique_lock<std::mutex> l(lock);
        inside = true;
        cv.notify_all();
        // Waiting gives up the lock, so the test can set release. The predicate covers a release
        // set before the wait begins, and the time limit ends the walk even if none comes.
        cv.wait_for(l, std::chrono::seconds(30), [] { return release; });
        return ERR_OK;
    }
    static RTS_RESULT Later(IecTask*) {
        ++laterCalls;
        return ERR_OK;
    }
};

TEST_F(TaskSlots, EntriesRemovedDuringAWalkStayReadableUntilItEnds) {
    // Registered before Wait, these four stand behind it in the list, so the walk stops at Wait
    // with all of them still ahead.
    for (RTS_I32 slot = 1; slot <= 4; ++slot) IecTaskRegisterSlotCallback(task_, slot, Fn(Blocking::Later), 0);
    IecTaskRegisterSlotCallback(task_, 5, Fn(Blocking::Wait), 0);  // the head
    std::thread walker([&] { Run(0, 10); });
    {
        std::unique_lock<std::mutex> l(Blocking::lock);
        // Removing entries before the walk has entered Wait would not test a removal during a
        // walk.
        ASSERT_TRUE(Blocking::cv.wait_for(l, std::chrono::seconds(30), [] { return Blocking::inside; }));
    }
    for (RTS_I32 slot = 1; slot <= 4; ++slot) {
        EXPECT_EQ(IecTaskUnregisterSlotCallback(task_, slot, Fn(Blocking::Later), 0), ERR_OK);
    }
    EXPECT_NE(task_->pRetiredSlots, nullptr) << "kept while the walk stands on them";
    {
        std::lock_guard<std::mutex> l(Blocking::lock);
        // Set under the lock, so the walker cannot miss the change between testing release and
        // going to sleep.
        Blocking::release = true;
    }
    Blocking::cv.notify_all();
    walker.join();
    // Only an upper bound: what matters is that the walk can still read the removed entries, not
    // whether it calls them.
    EXPECT_LE(Blocking::laterCalls.load(), 4);
    // The walk is over after the join, so this registration is the change that may free the
    // retired entries.
    IecTaskRegisterSlotCallback(task_, 6, Fn(Other), 0);
    EXPECT_EQ(task_->pRetiredSlots, nullptr) << "given back at the next change";
    // Wait at slot 5 and Other at slot 6 remain: 5 entries, less 4, plus 1.
    EXPECT_EQ(Entries(task_), 2u);
}

}  // namespace
