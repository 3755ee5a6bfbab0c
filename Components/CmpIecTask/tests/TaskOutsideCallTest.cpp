// Calls into an application's code from outside its task cycles while the application is being
// deleted: a call counted before the deletion holds the deletion until it returns; a call that
// comes while the deletion runs is refused instead of running in code that is about to go.
#include "TaskTestSupport.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"

#include <cstdint>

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
        Eventually([] {
            return Code::deletionDone.load() ||
                   !Logged(CMPID_CmpApp, "is deleted once 1 calls into its code have returned").empty();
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

}  // namespace
