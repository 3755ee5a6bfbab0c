// Calls into an application's code from outside its tasks: an IEC timer callback, an IEC event
// callback and an IEC job each run as a call into their application, and removing the
// application while one of them runs waits until it has returned, without the list lock; the
// callback never finds its application's memory gone, not even when it outlives the wait; code
// of a deleted application stays refused.
#include "CmpAppItf.h"
#include "CmpAsyncMgrItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// The callback asks for the application list once it is let go (as IEC code may, through
// appgetfirstapp), and notes when that call returned.
std::atomic<int> g_sequence{0};
std::atomic<int> g_listedAt{0};

extern "C" void ListingCallback(void* pRecord) {
    HeldCallback(pRecord);
    appgetfirstapp_struct first{nullptr, nullptr};
    appgetfirstapp(&first);
    g_listedAt = ++g_sequence;
}

RTS_HANDLE PostFromAThread(void* cell, std::shared_ptr<std::thread>* pPoster) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventCreate(0x20078, 0x7077, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(cell), 1), ERR_OK);
    *pPoster = std::make_shared<std::thread>([h] { EventPost2(h, 0, 0, nullptr); });
    return h;
}

// Exiting or deleting every application waits for a call into an application's code without the
// list lock: a callback that asks for the list meanwhile gets it, and the removal ends as soon as
// the call has returned, long before its wait would run out.
TEST(AppOutsideCalls, RemovingAllApplicationsWaitsForACallbackWithoutTheListLock) {
    const struct {
        const char* what;
        const char* logged;
        RTS_RESULT (*remove)();
    } cases[] = {
        {"the exit of all applications", "is unloaded once 1 calls",
         [] { return AppExitApplications(APP_STOP_REASON_SHUTDOWN, APP_TIMEOUT_DEFAULT); }},
        {"the deletion of all applications", "is deleted once 1 calls",
         [] { return AppDeleteApplications(APP_STOP_REASON_SHUTDOWN); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        IecRuntime runtime({.config = "[CmpIecTask]\nWaitForStopTimeoutMs=3000\n", .components = {}, .directory = ""});
        ASSERT_TRUE(runtime.Started()) << runtime.Error();
        HeldApplication held;
        ApplicationRecord* app = held.Record();
        ASSERT_NE(app, nullptr);
        IEC_FUNCTION code = reinterpret_cast<IEC_FUNCTION>(&ListingCallback);
        memcpy(held.Cell(), &code, sizeof(code));
        app->AreaAddress[1] = reinterpret_cast<RTS_UI8*>(&ListingCallback);
        Gate gate;
        gate.app = app;
        g_gate = &gate;
        g_sequence = 0;
        g_listedAt = 0;

        std::shared_ptr<std::thread> poster;
        const RTS_HANDLE event = PostFromAThread(held.Cell(), &poster);
        {
            std::unique_lock<std::mutex> l(gate.lock);
            ASSERT_TRUE(gate.cv.wait_for(l, kBound, [&] { return gate.entered; }));
        }
        std::atomic<int> removedAt{0};
        std::thread remover([&] {
            c.remove();
            removedAt = ++g_sequence;
        });
        ASSERT_TRUE(Eventually([&] { return !cmplog::testing::EntriesWith(c.logged).empty(); }));
        {
            std::lock_guard<std::mutex> l(gate.lock);
            gate.open = true;
        }
        gate.cv.notify_all();
        remover.join();
        poster->join();
        EXPECT_NE(g_listedAt.load(), 0);
        EXPECT_LT(g_listedAt.load(), removedAt.load()) << "the callback got the list while the removal waited";
        EXPECT_TRUE(cmplog::testing::EntriesWith("did not return").empty());
        EventDelete(event);
        g_gate = nullptr;
    }
}

// A call that outlives the wait of its application's deletion keeps the application's memory and
// record: the deletion frees neither under it (the memory stays, the record is not given to the
// next application).
TEST(AppOutsideCalls, ACallThatOutlivesTheDeletionsWaitKeepsItsApplicationsMemoryAndRecord) {
    IecRuntime runtime({.config = "[CmpIecTask]\nWaitForStopTimeoutMs=200\n", .components = {}, .directory = ""});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    HeldApplication held;
    ApplicationRecord* app = held.Record();
    ASSERT_NE(app, nullptr);
    // Memory of the application's own, which the deletion would give back.
    constexpr RTS_UI32 kDataSize = 4096;
    auto* data = static_cast<RTS_UI8*>(SysMemAllocData(CMPAPP_NAME, kDataSize, nullptr));
    memset(data, 0x6B, kDataSize);
    app->AreaAddress[2] = data;
    app->AreaSize[2] = kDataSize;
    app->AreaType[2] = DA_DATA;
    app->AreaAllocKind[2] = APP_AREA_ALLOC_DATA;
    Gate gate;
    gate.app = app;
    g_gate = &gate;

    std::shared_ptr<std::thread> poster;
    const RTS_HANDLE event = PostFromAThread(held.Cell(), &poster);
    {
        std::unique_lock<std::mutex> l(gate.lock);
        ASSERT_TRUE(gate.cv.wait_for(l, kBound, [&] { return gate.entered; }));
    }
    EXPECT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_FALSE(cmplog::testing::EntriesWith("did not return; it is deleted all the same").empty());
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* next = AppCreateApplication("Next", nullptr, &result);
    ASSERT_NE(next, nullptr) << result;
    EXPECT_NE(next, app) << "the record of the running call went to another application";

    {
        std::lock_guard<std::mutex> l(gate.lock);
        gate.open = true;
    }
    gate.cv.notify_all();
    poster->join();
    bool intact = true;
    for (RTS_UI32 i = 0; i < kDataSize; ++i) intact = intact && data[i] == 0x6B;
    EXPECT_TRUE(intact) << "the application's memory stayed as it was";
    EXPECT_EQ(__atomic_load_n(&next->IecCallsActive, __ATOMIC_SEQ_CST), 0);
    EventDelete(event);
    g_gate = nullptr;
    // The memory that was kept for the call (a deletion that freed it must not free it twice).
    if (!cmplog::testing::EntriesWith("its memory is kept").empty()) SysMemFreeData(CMPAPP_NAME, data);
}

std::atomic<int> g_leftBehindCalls{0};
extern "C" void LeftBehind(void*) { ++g_leftBehindCalls; }

// A callback left behind by an application that was deleted finds its code refused, however many
// applications came and went since.
TEST(AppOutsideCalls, CodeOfADeletedApplicationStaysRefusedAfterHundredsOfOtherDeletions) {
    IecRuntime runtime({.config = "", .components = {}, .directory = ""});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    // Memory the applications get from a listener (as a driver may supply it) and give back.
    auto give = [](ApplicationRecord* pApp, RTS_UI16 usArea, void* pMemory, RTS_UI32 ulSize, AppAreaType usType) {
        pApp->AreaAddress[usArea] = static_cast<RTS_UI8*>(pMemory);
        pApp->AreaSize[usArea] = ulSize;
        pApp->AreaType[usArea] = usType;
        pApp->AreaAllocKind[usArea] = APP_AREA_ALLOC_LISTENER;
    };
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* gone = AppCreateApplication("Gone", nullptr, &result);
    ASSERT_NE(gone, nullptr) << result;
    give(gone, 0, reinterpret_cast<void*>(&LeftBehind), 16, DA_CODE);
    ASSERT_EQ(AppDeleteApplication(gone, APP_STOP_REASON_DELETE), ERR_OK);

    // Stretches apart from each other: each deletion leaves one of its own.
    constexpr int kOthers = 300;
    std::vector<RTS_UI8> memory(kOthers * 64);
    for (int i = 0; i < kOthers; ++i) {
        const std::string name = "Other" + std::to_string(i);
        ApplicationRecord* other = AppCreateApplication(name.c_str(), nullptr, &result);
        ASSERT_NE(other, nullptr) << result;
        give(other, 0, memory.data() + i * 64, 32, DA_DATA);
        ASSERT_EQ(AppDeleteApplication(other, APP_STOP_REASON_DELETE), ERR_OK);
    }
    EXPECT_EQ(IecTaskCallIecFuncWithParams(static_cast<IecTask*>(RTS_INVALID_HANDLE), nullptr,
                                           reinterpret_cast<RTS_VOID_FCTPTR>(&LeftBehind), nullptr, 0),
              ERR_OPERATION_DENIED);
    EXPECT_EQ(g_leftBehindCalls.load(), 0) << "the code of the deleted application ran";
}

}  // namespace
