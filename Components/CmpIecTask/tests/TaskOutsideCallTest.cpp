// Calls into an application's code from outside its task cycles while the application is being
// deleted: a call counted before the deletion holds the deletion until it returns; a call that
// comes while the deletion runs is refused instead of running in code that is about to go.
#include "TaskTestSupport.h"

#include "CmpAppItf.h"
#include "CmpAppTestHooks.h"
#include "CmpEventMgrItf.h"
#include "SysMemItf.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

using namespace tasktest;

namespace {

// The code the calls run: a function of the test that the application's area 0 is made to
// cover, so that the application is found by the function's address. The area is marked as
// obtained in no way, so that the deletion gives nothing back.
struct Code {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> deletionDone{false};
    static inline std::atomic<bool> ranAfterDeletion{false};
    static void Run(void*) {
        ++calls;
        if (deletionDone.load()) ranAfterDeletion = true;
    }
    static RTS_VOID_FCTPTR Function() { return reinterpret_cast<RTS_VOID_FCTPTR>(&Run); }
};

void CoverCode(ApplicationRecord* pApp) {
    const auto address = reinterpret_cast<std::uintptr_t>(&Code::Run);
    pApp->AreaAddress[0] = reinterpret_cast<RTS_UI8*>(address & ~std::uintptr_t{15});
    pApp->AreaSize[0] = 64;
    pApp->AreaType[0] = DA_CODE;
    pApp->AreaAllocKind[0] = APP_AREA_ALLOC_NONE;
}

class TaskOutsideCall : public TaskTest {
protected:
    void SetUp() override {
        Code::calls = 0;
        Code::deletionDone = false;
        Code::ranAfterDeletion = false;
        Start();
        app_ = App("App1");
        CoverCode(app_);
    }
    void TearDown() override {
        IecTaskSetOutsideCallHookForTest(nullptr);
        if (deleter_.joinable()) deleter_.join();
        TaskTest::TearDown();
    }

    static inline ApplicationRecord* s_counted = nullptr;
    static inline std::thread deleter_;
    ApplicationRecord* app_ = nullptr;
};

TEST_F(TaskOutsideCall, ADeletionWaitsForACallThatFoundTheApplication) {
    // The deletion starts right after the call found its application: it either waits for the
    // call or is over before the code runs.
    IecTaskSetOutsideCallHookForTest([](ApplicationRecord* pApp) {
        s_counted = pApp;
        deleter_ = std::thread([pApp] {
            AppDeleteApplication(pApp, APP_STOP_REASON_DELETE);
            Code::deletionDone = true;
        });
        // The deletion's exit of the loaded program waits first.
        Eventually([] {
            return Code::deletionDone.load() ||
                   !Logged(CMPID_CmpApp, "once 1 calls into its code have returned").empty();
        });
    });
    RTS_UI32 record = 0;
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), nullptr, Code::Function(), &record, sizeof(record)), ERR_OK);
    EXPECT_EQ(s_counted, app_) << "found by the function's address";
    EXPECT_EQ(Code::calls.load(), 1);
    EXPECT_FALSE(Code::ranAfterDeletion.load()) << "the code ran after its application was deleted";
    EXPECT_TRUE(Eventually([] { return Code::deletionDone.load(); })) << "the deletion goes on once the call returned";
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr);
}

struct DuringDeletion {
    static inline std::atomic<int> posts{0};
    static inline std::atomic<RTS_RESULT> result{ERR_OK};
    static void OnPrepareDelete(EventParameter*) {
        ++posts;
        RTS_UI32 record = 0;
        result = IecTaskCallIecFuncWithParams(Invalid(), nullptr, Code::Function(), &record, sizeof(record));
    }
};

TEST_F(TaskOutsideCall, ACallThatComesWhileTheApplicationIsDeletedIsRefused) {
    // A callback that fires during the deletion, when the record is off the list already.
    DuringDeletion::posts = 0;
    RTS_HANDLE hEvent = EventOpen(APPEVT_PREPARE_DELETE, CMPID_CmpApp, nullptr);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, DuringDeletion::OnPrepareDelete, 0), ERR_OK);
    EXPECT_EQ(AppDeleteApplication(app_, APP_STOP_REASON_DELETE), ERR_OK);
    EventUnregisterCallbackFunction(hEvent, DuringDeletion::OnPrepareDelete);
    EventClose(hEvent);
    ASSERT_EQ(DuringDeletion::posts.load(), 1);
    EXPECT_EQ(DuringDeletion::result.load(), ERR_OPERATION_DENIED);
    EXPECT_EQ(Code::calls.load(), 0);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "Call into [<app>App1</app>] refused").size(), 1u);

    // An exit that is no reset's unloads the program: refused alike.
    ApplicationRecord* other = App("App2");
    CoverCode(other);
    AppSetOperatingState(other, OS_EXIT);
    RTS_UI32 record = 0;
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), other, Code::Function(), &record, sizeof(record)),
              ERR_OPERATION_DENIED);
    AppSetOperatingState(other, OS_RESET);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), other, Code::Function(), &record, sizeof(record)), ERR_OK)
        << "a reset's exit keeps the code";
    EXPECT_EQ(Code::calls.load(), 1);
    EXPECT_EQ(other->IecCallsActive, 0);
    AppResetOperatingState(other, OS_EXIT | OS_RESET);
    other->AreaAddress[0] = nullptr;
}

// --- the code an application gave back --------------------------------------------------------

// Code that reads the application's data as its code does: run after the data were freed, it
// reads freed memory (which the sanitizer build reports).
struct Reader {
    static inline std::atomic<int> calls{0};
    static inline const RTS_UI8* data = nullptr;
    static void Run(void*) {
        ++calls;
        volatile RTS_UI8 first = data[0];
        (void)first;
    }
    static RTS_VOID_FCTPTR Function() { return reinterpret_cast<RTS_VOID_FCTPTR>(&Run); }
};

// An area over the function's first bytes, obtained as given.
void Cover(ApplicationRecord* pApp, RTS_UI16 area, void (*fn)(void*), AppAreaAllocKind kind) {
    const auto address = reinterpret_cast<std::uintptr_t>(fn);
    pApp->AreaAddress[area] = reinterpret_cast<RTS_UI8*>(address & ~std::uintptr_t{15});
    pApp->AreaSize[area] = 16;
    pApp->AreaType[area] = DA_CODE;
    pApp->AreaAllocKind[area] = kind;
}

// Every way a callback reaches the code: without naming its application, naming the record it
// was registered with, and with a try frame of its own inside the call; the results.
std::vector<RTS_RESULT> FireCallbacks(ApplicationRecord* pNamed) {
    RTS_UI32 record = 0;
    std::vector<RTS_RESULT> results;
    results.push_back(IecTaskCallIecFuncWithParams(Invalid(), nullptr, Reader::Function(), &record, sizeof(record)));
    results.push_back(IecTaskCallIecFuncWithParams(Invalid(), pNamed, Reader::Function(), &record, sizeof(record)));
    results.push_back(IecTaskRunOutsideCall(nullptr, Reader::Function(), &Reader::Run, nullptr));
    return results;
}

struct AtFreeing {
    static inline ApplicationRecord* app = nullptr;
    static inline std::vector<std::vector<RTS_RESULT>> fired;
    // The code area is given back (its listener frees it): a callback fires.
    static void OnArea(EventParameter* p) {
        const auto* area = static_cast<const AppEventParamArea*>(p->pParameter);
        if (area->bAllocate == 0 && area->pApp == app && (area->usAreaType & DA_CODE) != 0) {
            fired.push_back(FireCallbacks(app));
        }
    }
    // Every area is freed, the record not yet retired: a callback fires.
    static void OnAfterDelete(EventParameter*) { fired.push_back(FireCallbacks(app)); }
};

TEST_F(TaskOutsideCall, NoCallRunsInCodeItsApplicationGaveBackNorThroughARecordThatWasReused) {
    Reader::calls = 0;
    app_->AreaAddress[0] = nullptr;  // the fixture's application holds no code here
    // Area 0: the data the code reads, from the heap; area 1: the code, from a listener.
    ApplicationRecord* app = App("Freed");
    RTS_UI8* data = static_cast<RTS_UI8*>(SysMemAllocData(CMPAPP_NAME, 64, nullptr));
    ASSERT_NE(data, nullptr);
    Reader::data = data;
    app->AreaAddress[0] = data;
    app->AreaSize[0] = 64;
    app->AreaType[0] = DA_DATA;
    app->AreaAllocKind[0] = APP_AREA_ALLOC_DATA;
    Cover(app, 1, &Reader::Run, APP_AREA_ALLOC_LISTENER);
    for (RTS_RESULT r : FireCallbacks(app)) EXPECT_EQ(r, ERR_OK) << "served while the application lives";
    ASSERT_EQ(Reader::calls.load(), 3);
    Reader::calls = 0;

    AtFreeing::app = app;
    AtFreeing::fired.clear();
    RTS_HANDLE hArea = EventOpen(APPEVT_ALLOC_AREA, CMPID_CmpApp, nullptr);
    RTS_HANDLE hDeleted = EventOpen(APPEVT_AFTER_DELETE, CMPID_CmpApp, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(hArea, &AtFreeing::OnArea, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(hDeleted, &AtFreeing::OnAfterDelete, 0), ERR_OK);
    ASSERT_EQ(AppDeleteApplication(app, APP_STOP_REASON_DELETE), ERR_OK);
    EventUnregisterCallbackFunction(hArea, &AtFreeing::OnArea);
    EventUnregisterCallbackFunction(hDeleted, &AtFreeing::OnAfterDelete);
    EventClose(hArea);
    EventClose(hDeleted);
    ASSERT_EQ(AtFreeing::fired.size(), 2u) << "at the code's freeing and after the deletion";
    // The record is gone, and its block carries another application now.
    AtFreeing::fired.push_back(FireCallbacks(app));
    ApplicationRecord* again = App("Again");
    ASSERT_EQ(again, app) << "the pool hands the same record out again";
    AtFreeing::fired.push_back(FireCallbacks(app));
    for (size_t at = 0; at < AtFreeing::fired.size(); ++at) {
        for (RTS_RESULT r : AtFreeing::fired[at]) EXPECT_EQ(r, ERR_OPERATION_DENIED) << "callbacks fired at " << at;
    }
    EXPECT_EQ(Reader::calls.load(), 0) << "a call ran in code (and read data) that was given back";
}

// A call that holds its code until the test lets it go.
struct Held {
    static inline std::mutex lock;
    static inline std::condition_variable cv;
    static inline bool entered = false;
    static inline bool open = false;
    static inline std::atomic<bool> returned{false};
    static void Run(void*) {
        std::unique_lock<std::mutex> l(lock);
        entered = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(30), [] { return open; });
        returned = true;
    }
    static void Open() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        cv.notify_all();
    }
};

struct AtExit {
    static inline std::atomic<RTS_RESULT> fired{ERR_OK};
    static void Seam(ApplicationRecord*) {
        RTS_UI32 record = 0;
        fired = IecTaskCallIecFuncWithParams(Invalid(), nullptr, Code::Function(), &record, sizeof(record));
    }
};

TEST_F(TaskOutsideCall, AnExitWaitsForTheCallsInItsCodeAndADownloadFindsNoneServedBeforeItsCodeIsIn) {
    Cover(app_, 1, &Held::Run, APP_AREA_ALLOC_NONE);
    Held::entered = false;
    Held::open = false;
    Held::returned = false;
    std::thread call([] {
        RTS_UI32 record = 0;
        EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), nullptr, reinterpret_cast<RTS_VOID_FCTPTR>(&Held::Run),
                                               &record, sizeof(record)),
                  ERR_OK);
    });
    {
        std::unique_lock<std::mutex> l(Held::lock);
        ASSERT_TRUE(Held::cv.wait_for(l, std::chrono::seconds(30), [] { return Held::entered; }));
    }

    // The exit, as a download of the application starts it; a callback fires as it withdraws the code.
    AtExit::fired = ERR_OK;
    app::testing::SetExitSeam(&AtExit::Seam);
    std::atomic<bool> exited{false};
    std::atomic<bool> heldReturnedFirst{false};
    std::thread exiting([&] {
        AppExitApplication(app_, APP_STOP_REASON_DELETE);
        heldReturnedFirst = Held::returned.load();
        exited = true;
    });
    EXPECT_TRUE(Eventually([&] {
        return exited.load() || !Logged(CMPID_CmpApp, "is unloaded once 1 calls into its code have returned").empty();
    }));
    EXPECT_FALSE(exited.load()) << "the exit went on while a call ran in the code it unloads";
    Held::Open();
    call.join();
    exiting.join();
    app::testing::SetExitSeam(nullptr);
    EXPECT_TRUE(heldReturnedFirst.load());
    EXPECT_EQ(AtExit::fired.load(), ERR_OPERATION_DENIED) << "a callback that fires as the exit begins";
    EXPECT_EQ(Code::calls.load(), 0);

    // The download takes the record again: nothing is called before its code is in place.
    AppResetOperatingState(app_, OS_EXIT);
    RTS_UI32 record = 0;
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), nullptr, Code::Function(), &record, sizeof(record)),
              ERR_OPERATION_DENIED);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), app_, Code::Function(), &record, sizeof(record)),
              ERR_OPERATION_DENIED);
    EXPECT_EQ(Code::calls.load(), 0);
    AppSetProgramLoaded(app_, 1);
    EXPECT_EQ(IecTaskCallIecFuncWithParams(Invalid(), nullptr, Code::Function(), &record, sizeof(record)), ERR_OK)
        << "served again once the program is loaded";
    EXPECT_EQ(Code::calls.load(), 1);
    EXPECT_EQ(app_->IecCallsActive, 0);
}

}  // namespace
