// Calls into an application's code from outside its tasks: an IEC timer callback, an IEC event
// callback and an IEC job each run as a call into their application, and removing the
// application while one of them runs waits until it has returned; the callback never finds its
// application's memory gone.
#include "CmpAppItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "IecRuntime.h"
#include "SysMemItf.h"
#include "SysTimerItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord);

using namespace velmora::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

template <typename Pred>
bool Eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The callback holds until the test opens the gate, then notes whether its application still
// has the memory the callback lies in.
struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    ApplicationRecord* app = nullptr;
    std::atomic<int> activeCalls{-1};
    std::atomic<bool> memoryKept{false};
};
Gate* g_gate = nullptr;

extern "C" void HeldCallback(void* /*pRecord*/) {
    Gate& g = *g_gate;
    g.activeCalls = __atomic_load_n(&g.app->IecCallsActive, __ATOMIC_SEQ_CST);
    std::unique_lock<std::mutex> l(g.lock);
    g.entered = true;
    g.cv.notify_all();
    g.cv.wait_for(l, kBound, [&] { return g.open; });
    g.memoryKept = g.app->AreaAddress[1] == reinterpret_cast<RTS_UI8*>(&HeldCallback) && strcmp(g.app->szName, "Held") == 0;
}

// A bare application whose areas are a data block (the callback's cell) and the callback's code.
class HeldApplication {
public:
    HeldApplication() {
        RTS_RESULT result = ERR_FAILED;
        app_ = AppCreateApplication("Held", nullptr, &result);
        EXPECT_NE(app_, nullptr) << result;
        if (app_ == nullptr) return;
        data_ = static_cast<RTS_UI8*>(SysMemAllocData("OutsideCallsTest", kDataSize, nullptr));
        app_->AreaAddress[0] = data_;
        app_->AreaSize[0] = kDataSize;
        app_->AreaType[0] = DA_DATA;
        app_->AreaAddress[1] = reinterpret_cast<RTS_UI8*>(&HeldCallback);
        app_->AreaSize[1] = 16;
        app_->AreaType[1] = DA_CODE;
        IEC_FUNCTION code = reinterpret_cast<IEC_FUNCTION>(&HeldCallback);
        memcpy(data_, &code, sizeof(code));
    }
    ~HeldApplication() { SysMemFreeData("OutsideCallsTest", data_); }
    HeldApplication(const HeldApplication&) = delete;
    HeldApplication& operator=(const HeldApplication&) = delete;

    ApplicationRecord* Record() const { return app_; }
    // The cell IEC code names its callback by.
    void* Cell() const { return data_; }

private:
    static constexpr RTS_UI32 kDataSize = 256;
    ApplicationRecord* app_ = nullptr;
    RTS_UI8* data_ = nullptr;
};

struct Case {
    const char* name;
    // Makes the component call the callback (on a thread of its own); a clean-up for the end.
    std::function<std::function<void()>(void* cell)> start;
};

const Case kCases[] = {
    {"a one-shot IEC timer",
     [](void* cell) -> std::function<void()> {
         RTS_RESULT result = ERR_FAILED;
         SysTimerHandle h = SysTimerCreateCallback2(reinterpret_cast<PFSYSTIMERCALLBACK>(cell), 0, 1, 1000000, 10,
                                                    SYSTIMER_TYPE_ONESHOT, nullptr, &result);
         EXPECT_EQ(result, ERR_OK);
         EXPECT_EQ(SysTimerStart(h, SYSTIMER_TYPE_ONESHOT, 0, 0), ERR_OK);
         return [h] { SysTimerDelete(h); };
     }},
    {"an IEC callback of an event",
     [](void* cell) -> std::function<void()> {
         RTS_RESULT result = ERR_FAILED;
         RTS_HANDLE h = EventCreate(0x20077, 0x7077, &result);
         EXPECT_EQ(result, ERR_OK);
         EXPECT_EQ(EventRegisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(cell), 1), ERR_OK);
         auto poster = std::make_shared<std::thread>([h] { EventPost2(h, 0, 0, nullptr); });
         return [h, poster] {
             poster->join();
             EventDelete(h);
         };
     }},
    {"an IEC job",
     [](void* cell) -> std::function<void()> {
         static AsyncTaskInfo info{"OutsideCallsJob", 100, 0, RTS_INVALID_HANDLE, 0};
         RTS_RESULT result = ERR_FAILED;
         AsyncAdd(reinterpret_cast<PFASYNCJOB>(cell), nullptr, nullptr, nullptr, 1, 0, 0, &info, &result);
         EXPECT_EQ(result, ERR_OK);
         return [] {};
     }},
};

TEST(AppOutsideCalls, RemovingTheApplicationWaitsForACallbackThatRuns) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        IecRuntime runtime({.config = "", .components = {{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}}, .directory = ""});
        ASSERT_TRUE(runtime.Started()) << runtime.Error();
        HeldApplication held;
        ApplicationRecord* app = held.Record();
        ASSERT_NE(app, nullptr);
        Gate gate;
        gate.app = app;
        g_gate = &gate;

        const std::function<void()> end = c.start(held.Cell());
        {
            std::unique_lock<std::mutex> l(gate.lock);
            ASSERT_TRUE(gate.cv.wait_for(l, kBound, [&] { return gate.entered; })) << "the callback was called";
        }
        EXPECT_EQ(gate.activeCalls.load(), 1) << "counted as a call into the application";

        std::atomic<bool> deleted{false};
        std::thread deleter([&] {
            EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
            deleted = true;
        });
        // The deletion reaches its wait for the call, and goes no further while the call runs.
        EXPECT_TRUE(Eventually([] {
            return !cmplog::testing::EntriesWith("Application [<app>Held</app>] is deleted once 1 calls").empty();
        }));
        EXPECT_FALSE(deleted.load());
        EXPECT_NE(app->AreaAddress[1], nullptr);

        {
            std::lock_guard<std::mutex> l(gate.lock);
            gate.open = true;
        }
        gate.cv.notify_all();
        EXPECT_TRUE(Eventually([&] { return deleted.load(); }));
        deleter.join();
        EXPECT_TRUE(gate.memoryKept.load()) << "the callback's application kept its memory until it returned";
        end();
        g_gate = nullptr;
    }
}

}  // namespace
