// A real processor fault in an IEC callback, raised in a task as on the device: it is caught,
// logged once per post, and the callbacks after it still run. On a protected event the same holds
// for native callbacks, and the post reports the fault.
#include "EventMgrTestSupport.h"

#include <atomic>
#include <sys/mman.h>
#include <thread>

using namespace eventmgrtest;

namespace {

void* NoAccessPage() {
    // The page is mapped on the first call and then reused, because the static initializer runs
    // once. PROT_NONE forbids reads and writes, so a store to it raises a real memory fault. mmap
    // reports failure as MAP_FAILED rather than null, which is why both tests check for it before
    // anything faults.
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// The volatile store keeps the compiler from dropping a write whose value nobody reads.
extern "C" void FaultingIecCallback(EventIecFunctionParams*) { *static_cast<volatile int*>(NoAccessPage()) = 1; }

std::atomic<int> g_laterCalls{0};
void LaterCallback(EventParameter*) { ++g_laterCalls; }

// Shared between a test and its posting task. The result is a plain field, so it may be read only
// after done has been seen as 1.
struct PostRun {
    RTS_HANDLE event;
    int posts;
    std::atomic<int> done{0};
    RTS_RESULT result = ERR_FAILED;
};

RTS_UI32 PostingTask(SysTaskEntryParam* p) {
    auto* run = static_cast<PostRun*>(p->pParam);
    SysTaskEnter(p->hTask);
    // Each post overwrites the result, so the last one decides what the test sees.
    for (int i = 0; i < run->posts; ++i) run->result = EventPost2(run->event, 1, 1, nullptr);
    SysTaskLeave(p->hTask);
    // Set after the last write to the result. The waiting thread polls this flag and then reads
    // the result without a lock.
    run->done = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST_F(EventMgrTest, AFaultInAnIecCallbackIsCaughtAndLoggedAndTheOthersStillRun) {
    ASSERT_NE(NoAccessPage(), MAP_FAILED);
    RTS_HANDLE h = EventCreate(0x90001, 0x7001, nullptr);
    // An IEC callback is registered by the address of a cell that holds the function's address,
    // not by the function's address itself.
    static RTS_UINTPTR cell = reinterpret_cast<RTS_UINTPTR>(&FaultingIecCallback);
    // Registered first and therefore called last, since callbacks run newest first. Its count
    // shows that the walk went on after the fault.
    ASSERT_EQ(EventRegisterCallbackFunction(h, LaterCallback, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(&cell), 1), ERR_OK);
    g_laterCalls = 0;

    PostRun run;
    run.event = h;
    run.posts = 2;
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate("EventPoster", PostingTask, &run, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(task), ERR_OK);
    for (int i = 0; i < 60000 && run.done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(run.done.load(), 1);
    EXPECT_EQ(SysTaskExit(task, 60000), ERR_OK);

    // Without the protect flag the post still answers ERR_OK, although the callback faulted both
    // times.
    EXPECT_EQ(run.result, ERR_OK);
    EXPECT_EQ(g_laterCalls.load(), 2);
    auto logged = Logged("CallCallback() IEC exception caught CmpId=<cmpId>0x00007001</cmpId>, EventId=<eventId>0x00090001</eventId>");
    ASSERT_EQ(logged.size(), 2u) << "one entry per post";
    EXPECT_EQ(logged[0].ClassId, static_cast<RTS_UI32>(LOG_EXCEPTION));
    EXPECT_EQ(logged[0].ErrorId, ERR_EXCEPTION);
    EXPECT_EQ(logged[0].InfoId, 2u);
    EXPECT_EQ(logged[0].CmpId, CMPID_CmpEventMgr);
    EXPECT_EQ(Registered(h), 2u);
    EXPECT_EQ(EventDelete(h), ERR_OK);
}

void FaultingCallback(EventParameter*) { *static_cast<volatile int*>(NoAccessPage()) = 1; }

// Posts from a task and waits for it; the result of the last post.
RTS_RESULT PostInTask(RTS_HANDLE h, int posts) {
    PostRun run;
    run.event = h;
    run.posts = posts;
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate("EventPoster", PostingTask, &run, 128, 0, 0, nullptr, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysTaskResume(task), ERR_OK);
    for (int i = 0; i < 60000 && run.done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(run.done.load(), 1);
    EXPECT_EQ(SysTaskExit(task, 60000), ERR_OK);
    return run.result;
}

TEST_F(EventMgrTest, AProtectedEventCatchesFaultsOfNativeCallbacksAndReportsThem) {
    ASSERT_NE(NoAccessPage(), MAP_FAILED);
    const EventCreateOptions protect{-1, EVENT_CREATE_FLAG_PROTECT};
    RTS_HANDLE h = EventCreate3(0x90002, 0x7001, &protect, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(h, LaterCallback, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, FaultingCallback, 0), ERR_OK);
    g_laterCalls = 0;
    // Here the fault reaches the poster as ERR_EXCEPTION, yet the older callback still ran in both
    // posts.
    EXPECT_EQ(PostInTask(h, 2), ERR_EXCEPTION);
    EXPECT_EQ(g_laterCalls.load(), 2);
    auto logged = Logged("CallCallback() exception caught CmpId=<cmpId>0x00007001</cmpId>, EventId=<eventId>0x00090002</eventId>");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].InfoId, 3u);
    // The post left nothing running behind: the callback goes at once, and so does the event.
    EXPECT_EQ(EventUnregisterCallbackFunction(h, FaultingCallback), ERR_OK);
    EXPECT_EQ(PostInTask(h, 1), ERR_OK);
    // Two calls from the faulting posts plus one from the post after the removal.
    EXPECT_EQ(g_laterCalls.load(), 3);
    EXPECT_EQ(EventDelete(h), ERR_OK);
}

}  // namespace
