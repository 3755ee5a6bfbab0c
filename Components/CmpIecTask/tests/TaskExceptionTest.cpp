// Exceptions of tasks, with the test application loaded as a download loads it: a task stuck in
// its code is found by its watchdog, the exception task raises the exception into it and its
// code is left; a fault of the code; the visualisation task; the processor-load exception; and
// the reset that brings a task with an exception back.
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogTestEntries.h"
#include "CmpScheduleItf.h"
#include "IecRuntime.h"
#include "SysExceptItf.h"
#include "TaskTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

using namespace velmora::test;
using tasktest::Eventually;
using tasktest::Logged;

namespace {

constexpr RTS_UI32 kSlowWatchdogUs = 15000;  // below two intervals (20 ms): no omitted cycle first

class TaskExceptions : public ::testing::Test {
protected:
    void Start(const std::string& config = "") {
        runtime_ = std::make_unique<IecRuntime>(IecRuntimeOptions{config, {}, {}});
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        app1_ = runtime_->LoadTestApp("App1", {});
        app2_ = runtime_->LoadTestApp("App2", {});
        ASSERT_NE(app1_, nullptr) << runtime_->Error();
        ASSERT_NE(app2_, nullptr) << runtime_->Error();
        ASSERT_EQ(app1_->Start(), ERR_OK);
        ASSERT_EQ(app2_->Start(), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return app1_->Read<RTS_UI32>("TestAppSlowCycles") > 0; }));
    }
    void TearDown() override {
        if (app1_) Set(*app1_, "TestAppSlowLoop", 0);
        app1_.reset();
        app2_.reset();
        runtime_.reset();
    }
    static void Set(IecLoadedApp& app, const char* symbol, RTS_UI32 value) {
        __atomic_store_n(reinterpret_cast<RTS_UI32*>(app.Address(symbol)), value, __ATOMIC_RELEASE);
    }
    static bool Stopped(IecLoadedApp& app, RTS_UI32 code) {
        ApplicationRecord* a = app.Record();
        return AppGetState(a, nullptr) == AS_STOP && a->ExceptionCode == code &&
               (AppGetOperatingState(a, nullptr) & OS_EXCEPTION) != 0;
    }
    // The cycles of a task go on (or stand) for a while.
    static bool Counting(IecLoadedApp& app, const char* symbol) {
        const RTS_UI32 before = app.Read<RTS_UI32>(symbol);
        return Eventually([&] { return app.Read<RTS_UI32>(symbol) > before + 5; });
    }
    static bool Standing(IecLoadedApp& app, const char* symbol) {
        const RTS_UI32 before = app.Read<RTS_UI32>(symbol);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return app.Read<RTS_UI32>(symbol) == before;
    }
    static bool InAreas(ApplicationRecord* a, RTS_UINTPTR address) {
        RTS_UI16 area = 0;
        RTS_UI32 offset = 0;
        return AppGetAreaOffsetByAddress(a, reinterpret_cast<const void*>(address), &area, &offset) == ERR_OK;
    }

    std::unique_ptr<IecRuntime> runtime_;
    std::unique_ptr<IecLoadedApp> app1_;
    std::unique_ptr<IecLoadedApp> app2_;
};

TEST_F(TaskExceptions, AStuckTaskIsRaisedOnByItsWatchdogAndOnlyItsApplicationStops) {
    // A supervision pass that first looks at the stuck cycle two intervals after its start takes
    // it for an omitted cycle, which is checked first; on a loaded machine a pass can come that
    // late. Without the omitted-cycle check every late look finds the watchdog.
    Start("[CmpSchedule]\nDisableOmittedCycleWatchdog=1\n");
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, static_cast<IecTask*>(RTS_INVALID_HANDLE));
    slow->pDesc->WatchdogTime = kSlowWatchdogUs;
    slow->pDesc->Watchdog = 1;
    Set(*app1_, "TestAppSlowLoop", 1);

    ASSERT_TRUE(Eventually([&] { return Stopped(*app1_, RTSEXCPT_WATCHDOG); }));
    ASSERT_TRUE(Eventually([] {
        return !Logged(CMPID_CmpIecTask,
                       "*EXCEPTION* [<excpt>Watchdog</excpt>] occurred: App=[<app>App1</app>], Task=[<task>SlowTask</task>]")
                    .empty();
    }));
    const auto positions = Logged(CMPID_CmpIecTask, "*SOURCEPOSITION* App=[<app>App1</app>] area=<area>");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].find("area=<area>-1"), std::string::npos) << positions[0] << ": it stood in its code";

    // Its thread has left the endless loop through the cycle's try frame and waits again.
    EXPECT_TRUE(Eventually([&] { return (slow->pDesc->State & IEC_TASK_STATE_IN_CYCLE) == 0; }));
    EXPECT_TRUE(Standing(*app1_, "TestAppSlowLoopRounds"));
    EXPECT_GE(slow->pDesc->MaxCycleTime, kSlowWatchdogUs) << "the stuck cycle's time so far";
    IecTaskContext context{};
    ASSERT_EQ(IecTaskGetContext(static_cast<IecTask*>(RTS_INVALID_HANDLE), &context), ERR_OK);
    EXPECT_TRUE(InAreas(app1_->Record(), context.IP));
    EXPECT_TRUE(Logged(CMPID_CmpIecTask, "did not stop").empty());

    // The other application runs on.
    EXPECT_EQ(AppGetState(app2_->Record(), nullptr), AS_RUN);
    EXPECT_EQ(app2_->Record()->ExceptionCode, 0u);
    EXPECT_TRUE(Counting(*app2_, "TestAppMainCycles"));
    EXPECT_TRUE(Counting(*app2_, "TestAppSlowCycles"));

    // A reset brings the task back, as the application manager's reset runs the task layer's
    // steps: the thread of the task with the exception ends, the task is created again.
    ApplicationRecord* a1 = app1_->Record();
    Set(*app1_, "TestAppSlowLoop", 0);
    AppSetOperatingState(a1, OS_RESET);
    ASSERT_EQ(IecTasksResetAllowed(a1), ERR_OK);
    ASSERT_EQ(IecTasksPrepareReset(a1, 0), ERR_OK);
    AppResetOperatingState(a1, OS_RESET | OS_EXCEPTION);
    ASSERT_EQ(IecTasksResetDone(a1, 0), ERR_OK);
    IecTask* again = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(again, static_cast<IecTask*>(RTS_INVALID_HANDLE));
    EXPECT_FALSE(IecTaskHasFlag(again, IECTASK_FLAG_EXCEPTION));
    ASSERT_EQ(app1_->Start(), ERR_OK);
    EXPECT_TRUE(Counting(*app1_, "TestAppSlowCycles"));
}

TEST_F(TaskExceptions, AFaultInATasksCodeStopsItsApplicationWithThePlace) {
    Start();
    Set(*app1_, "TestAppSlowFault", 1);
    ASSERT_TRUE(Eventually([&] { return Stopped(*app1_, RTSEXCPT_ACCESS_VIOLATION); }));
    ASSERT_TRUE(Eventually([] {
        return !Logged(CMPID_CmpIecTask, "*EXCEPTION* [<excpt>AccessViolation</excpt>] occurred: App=[<app>App1</app>], "
                                         "Task=[<task>SlowTask</task>]")
                    .empty();
    }));
    const auto positions = Logged(CMPID_CmpIecTask, "*SOURCEPOSITION* App=[<app>App1</app>] area=<area>");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].find("area=<area>-1"), std::string::npos) << positions[0];
    IecTaskContext context{};
    ASSERT_EQ(IecTaskGetContext(static_cast<IecTask*>(RTS_INVALID_HANDLE), &context), ERR_OK);
    EXPECT_TRUE(InAreas(app1_->Record(), context.IP)) << "the faulting instruction";
    EXPECT_EQ(AppGetState(app2_->Record(), nullptr), AS_RUN);
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    EXPECT_NE(slow->pDesc->State & IEC_TASK_STATE_EXCEPTION, 0);
    EXPECT_TRUE(Standing(*app1_, "TestAppSlowCycles"));
}

TEST_F(TaskExceptions, TheVisualisationTaskStopsAloneAndItsApplicationRunsOn) {
    Start("[CmpIecTask]\nVisuTask=SlowTask\n");
    Set(*app1_, "TestAppSlowFault", 1);
    ASSERT_TRUE(Eventually([] {
        return !Logged(CMPID_CmpIecTask,
                       "*EXCEPTION* Visu [<excpt>AccessViolation</excpt>] App=[<app>App1</app>], Task=[<task>SlowTask</task>]")
                    .empty();
    }));
    EXPECT_TRUE(Logged(CMPID_CmpIecTask, "occurred: App=").empty());
    EXPECT_EQ(AppGetState(app1_->Record(), nullptr), AS_RUN);
    EXPECT_TRUE(Counting(*app1_, "TestAppMainCycles"));
    EXPECT_TRUE(Standing(*app1_, "TestAppSlowCycles"));
}

// The application manager's exception events, by application.
std::mutex g_postsLock;
std::map<ApplicationRecord*, int> g_exceptionPosts;
void CountException(EventParameter* p) {
    const auto* param = static_cast<const AppExceptionEventParam*>(p->pParameter);
    std::lock_guard<std::mutex> lock(g_postsLock);
    ++g_exceptionPosts[param->pApp];
}
int ExceptionPosts(ApplicationRecord* a) {
    std::lock_guard<std::mutex> lock(g_postsLock);
    return g_exceptionPosts[a];
}

TEST_F(TaskExceptions, AProcessorLoadExceptionStopsEveryApplicationOnce) {
    Start();
    RTS_HANDLE hEvent = EventOpen(APPEVT_EXCEPTION, CMPID_CmpApp, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, CountException, 0), ERR_OK);
    EXPECT_EQ(IecTaskExceptionHandler(static_cast<IecTask*>(RTS_INVALID_HANDLE), RTSEXCPT_WATCHDOG, {}), ERR_FAILED)
        << "no task: only the processor-load watchdog is handled";
    EXPECT_EQ(IecTaskExceptionHandler(static_cast<IecTask*>(RTS_INVALID_HANDLE), RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}),
              ERR_OK);
    EXPECT_TRUE(Stopped(*app1_, RTSEXCPT_PROCESSORLOAD_WATCHDOG));
    EXPECT_TRUE(Stopped(*app2_, RTSEXCPT_PROCESSORLOAD_WATCHDOG));
    for (const char* app : {"App1", "App2"}) {
        for (IecTask* t = IecTaskGetFirst(app, nullptr); t != static_cast<IecTask*>(RTS_INVALID_HANDLE);
             t = IecTaskGetNext(app, t, nullptr)) {
            EXPECT_TRUE(IecTaskHasFlag(t, IECTASK_FLAG_EXCEPTION)) << app;
        }
    }
    EXPECT_EQ(IecTaskExceptionHandler(static_cast<IecTask*>(RTS_INVALID_HANDLE), RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}),
              ERR_OK);
    EXPECT_EQ(ExceptionPosts(app1_->Record()), 1) << "once, however often it is raised";
    EXPECT_EQ(ExceptionPosts(app2_->Record()), 1);
    EventUnregisterCallbackFunction(hEvent, CountException);
    EventClose(hEvent);
    EXPECT_EQ(Logged(CMPID_CmpIecTask, "*EXCEPTION* [<excpt>ProcessorLoadWatchdog</excpt>] occurred in: "
                                       "App=[<app>all</app>], Task=[<task>all</task>]")
                  .size(),
              2u);
}

}  // namespace
