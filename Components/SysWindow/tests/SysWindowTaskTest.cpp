// The three window-task modes: each caller's own loop, the own window task that runs what is
// handed to it, and an external window task reached through the event.
#include "SysWindowTestSupport.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace windowtest;

namespace {

// Adds nothing to WindowTest; it groups these tests under a name of their own. Each test body
// calls Start with the mode it needs, because SetUp starts no components.
class WindowTasks : public WindowTest {};

// Polls on the calling thread, so the condition may read only what other threads publish safely,
// such as an atomic. A false result after the time is up leaves the failure to the caller's EXPECT
// or ASSERT.
template <typename Cond>
bool WaitUntil(Cond cond) {
    // 1000 rounds of 5 ms give a waiting time of at least 5 s; a condition that already holds
    // returns without sleeping.
    for (int i = 0; i < 1000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The condition may have come true during the last sleep, so it gets one more look.
    return cond();
}

}  // namespace

TEST_F(WindowTasks, OwnLoopsRunOnTheCallersThread) {
    Start("Windows.SingleTaskingWindows=0");
    EXPECT_EQ(SysWindowSupportsSeveralTasks(), 0);
    auto nothing = [](void*) {};
    EXPECT_EQ(SysWindowInvokeInWindowTask(nothing, nullptr), ERR_NOT_IMPLEMENTED);
    // The same call with a null function is expected to answer ERR_PARAMETER, so the argument
    // error wins over the answer about the mode.
    EXPECT_EQ(SysWindowInvokeInWindowTask(nullptr, nullptr), ERR_PARAMETER);
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    // Another thread asks for an update at once; the window's own loop carries it out.
    std::thread notifier([h] { SysWindowNotify(h, SYSWINDOW_NOTIFY_UPDATE_NOW, 0); });
    // Joining first makes sure the update request has been made before the close is injected and
    // the loop starts.
    notifier.join();
    // The loop blocks this thread, so what ends it has to be waiting beforehand. The client has no
    // pfClose, so the close destroys the window and the loop returns.
    wnd::recorder::InjectClose(h);
    EXPECT_EQ(SysWindowMessageLoop(h), ERR_OK);
    EXPECT_FALSE(client.Only("update").empty());
    EXPECT_FALSE(wnd::IsWindow(h));
    // The window is already gone; without the reset ~JournalClient would destroy it a second time.
    // The back buffer keeps its handle and is released there.
    client.client.hWindow = RTS_INVALID_HANDLE;
}

TEST_F(WindowTasks, AWindowDestroyedByAnotherThreadIsGoneWhenItsLoopReturns) {
    Start();
    JournalClient client;
    SysWindowHandle h = CreateVisu(client, SysGraphicRect{0, 0, 200, 100});
    std::thread other([h] { EXPECT_EQ(SysWindowDestroy(h), ERR_OK); });
    other.join();
    // The window is gone before its loop is entered, and the call must still return instead of
    // waiting for messages that can't come.
    EXPECT_EQ(SysWindowMessageLoop(h), ERR_OK);
    EXPECT_FALSE(wnd::IsWindow(h));
    client.client.hWindow = RTS_INVALID_HANDLE;
}

// The close that a cyclic callback asks for is the layer's own: it reaches the client also where
// the setting keeps the operator's close requests from closing the window.
TEST_F(WindowTasks, TheOwnWindowTaskOwnsTheWindowsAndRunsWhatIsHandedToIt) {
    for (const char* closeSetting : {"", "\nWindows.CloseOnWM_CLOSE=0"}) {
        SCOPED_TRACE(closeSetting);
        Start(std::string("Windows.SingleTaskingWindows=1") + closeSetting);
        EXPECT_EQ(SysWindowSupportsSeveralTasks(), 1);
        EXPECT_EQ(SysWindowMessageLoop(reinterpret_cast<SysWindowHandle>(0x1234)), ERR_NOT_IMPLEMENTED);

        // Shared by the test thread and the window task. The window handle and the stop flag are
        // atomic, and the journal has its own lock. The record lives on this stack frame, so the
        // task must have ended before the loop pass does.
        struct Job {
            WindowTest* test;
            JournalClient client;
            std::promise<std::string> taskName;
            std::atomic<SysWindowHandle> window{RTS_INVALID_HANDLE};
            std::atomic<bool> stop{false};
        } job;
        job.test = this;
        // JournalClient leaves pfClose unset. This slot records the close and destroys nothing, so
        // the window stays until the end job below.
        job.client.client.pfClose = [](SysWindowClient* c) -> RTS_RESULT {
            JournalClient::Of(c).Note("close");
            return ERR_OK;
        };
        // Runs on the window task: it reports the task's name, then creates the window there,
        // which makes that task the window's owner.
        auto start = [](void* p) {
            auto* j = static_cast<Job*>(p);
            SysTaskHandle task = RTS_INVALID_HANDLE;
            SysTaskGetCurrent(&task);
            const char* name = SysTaskGetName(task, nullptr);
            j->taskName.set_value(name != nullptr ? name : "");
            SysWindowHandle h = j->test->CreateVisu(j->client, SysGraphicRect{0, 0, 200, 100});
            SysWindowRegisterCallback(
                h, SYSWINDOW_CALLBACK_CYCLIC,
                [](SysWindowHandle, RTS_UI32, void* q, RTS_UI32, RTS_UINTPTR) -> RTS_I32 {
                    return static_cast<Job*>(q)->stop.load() ? 1 : 0;
                },
                j);
            // Stored last: once the test thread sees the handle, the client is filled in and the
            // cyclic callback is registered.
            j->window.store(h);
        };
        ASSERT_EQ(SysWindowInvokeInWindowTask(start, &job), ERR_OK);
        auto name = job.taskName.get_future();
        // The wait is bounded because get() alone would hang the test if the job never ran.
        ASSERT_EQ(name.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(name.get(), SYSWINDOW_TASK_NAME);
        ASSERT_TRUE(WaitUntil([&] { return job.window.load() != RTS_INVALID_HANDLE; }));
        const SysWindowHandle h = job.window.load();
        EXPECT_FALSE(wnd::OwnedByCurrentThread(h));

        SysWindowNotify(h, SYSWINDOW_NOTIFY_UPDATE_NOW, 0);
        EXPECT_TRUE(job.client.WaitFor("update"));
        // A cyclic callback that answers 1 makes the task send the close message with the next
        // message for the window.
        job.stop.store(true);
        // The test calls the cycle hook itself, after setting stop, so that the callback answers 1
        // in this cycle.
        CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
        wnd::PostMessage(h, wnd::kWmUser, 0, 0);
        EXPECT_TRUE(job.client.WaitFor("close"));

        // Window and buffer are released on the task that created them. The invalid handle is
        // stored last, as the sign to the test thread that both are gone.
        auto end = [](void* p) {
            auto* j = static_cast<Job*>(p);
            SysWindowDestroy(j->window.load());
            SysGraphicDeleteDeviceContext(RTS_INVALID_HANDLE, j->client.client.hWindowBuffer);
            j->client.client.hWindowBuffer = RTS_INVALID_HANDLE;
            j->window.store(RTS_INVALID_HANDLE);
        };
        ASSERT_EQ(SysWindowInvokeInWindowTask(end, &job), ERR_OK);
        EXPECT_TRUE(WaitUntil([&] { return job.window.load() == RTS_INVALID_HANDLE; }));
        job.client.client.hWindow = RTS_INVALID_HANDLE;
        Stop();  // the task ends before the job's records go
    }
}

// A window without pfClose is destroyed by its close; on the window task that owns every window
// the destruction ends that window alone, and the task goes on running what it is handed.
TEST_F(WindowTasks, AWindowClosedWithoutACloseSlotLeavesTheWindowTaskRunning) {
    Start("Windows.SingleTaskingWindows=1");
    struct Job {
        WindowTest* test;
        JournalClient client;
        std::atomic<SysWindowHandle> window{RTS_INVALID_HANDLE};
        std::atomic<int> ran{0};
    } job;
    job.test = this;
    auto create = [](void* p) {
        auto* j = static_cast<Job*>(p);
        j->window.store(j->test->CreateVisu(j->client, SysGraphicRect{0, 0, 200, 100}));
    };
    ASSERT_EQ(SysWindowInvokeInWindowTask(create, &job), ERR_OK);
    ASSERT_TRUE(WaitUntil([&] { return job.window.load() != RTS_INVALID_HANDLE; }));
    const SysWindowHandle h = job.window.load();
    // No pfClose is set here, so the close injected from the test thread ends in the window's
    // destruction on its own task.
    wnd::recorder::InjectClose(h);
    ASSERT_TRUE(WaitUntil([&] { return !wnd::IsWindow(h); }));
    auto count = [](void* p) { static_cast<Job*>(p)->ran.fetch_add(1); };
    ASSERT_EQ(SysWindowInvokeInWindowTask(count, &job), ERR_OK);
    EXPECT_TRUE(WaitUntil([&] { return job.ran.load() == 1; })) << "the window task ended with the window";
    // The window is gone but its back buffer isn't. It has to go before Stop, because
    // ~JournalClient runs after it. The counter moves from 1 to 2 once the buffer is released.
    auto release = [](void* p) {
        auto* j = static_cast<Job*>(p);
        SysGraphicDeleteDeviceContext(RTS_INVALID_HANDLE, j->client.client.hWindowBuffer);
        j->client.client.hWindowBuffer = RTS_INVALID_HANDLE;
        j->ran.fetch_add(1);
    };
    ASSERT_EQ(SysWindowInvokeInWindowTask(release, &job), ERR_OK);
    WaitUntil([&] { return job.ran.load() == 2; });
    job.client.client.hWindow = RTS_INVALID_HANDLE;
    Stop();
}

TEST_F(WindowTasks, TheExternalTaskIsReachedThroughTheEvent) {
    Start("Windows.SingleTaskingWindows=2");
    EXPECT_EQ(SysWindowSupportsSeveralTasks(), 1);
    EXPECT_EQ(SysWindowMessageLoop(reinterpret_cast<SysWindowHandle>(0x1234)), ERR_NOT_IMPLEMENTED);
    // Static, so that the lambda can reach it without a capture and still convert to a plain
    // function pointer; the reset below covers repeated runs in one process.
    static int ran = 0;
    ran = 0;
    auto job = [](void* p) { ran += *static_cast<int*>(p); };
    int three = 3;
    EXPECT_EQ(SysWindowInvokeInWindowTask(job, &three), ERR_NOT_IMPLEMENTED) << "no window task listens";
    EXPECT_EQ(ran, 0);

    // Stands in for an external window task: it runs the function in the request and sets
    // bHandled, which tells the invoking side that somebody took the job.
    auto windowTask = [](EventParameter* pEvent) {
        auto* request = static_cast<SysWindowInvokeRequest*>(pEvent->pParameter);
        if (pEvent->usParamId != EVTPARAMID_SysWindowInvoke || request == nullptr) return;
        request->pfFunction(request->pParameter);
        request->bHandled = 1;
    };
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventOpen(EVT_EXTERNAL_WINDOW_TASK, CMPID_SysWindow, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, windowTask, 0), ERR_OK);
    EXPECT_EQ(SysWindowInvokeInWindowTask(job, &three), ERR_OK);
    // Read without waiting: the callback runs inside the invoke call, so 0 + 3 is already there
    // when it returns.
    EXPECT_EQ(ran, 3) << "run while the event was posted";
    EventUnregisterCallbackFunction(hEvent, windowTask);
    EventClose(hEvent);
}
