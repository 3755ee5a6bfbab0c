// The test application downloaded in-process through the application manager's own steps (area
// allocation, linking, the code initialisation) with its boot project written from the packer's
// requests, running on the real task layer and scheduler; and online changes of it that must wait
// for a gap in which no task of the application is inside its cycle.
#include "AppBootprojectDescribe.h"
#include "CmpAppItf.h"
#include "CmpIecTaskInternal.h"
#include "CmpLogTestEntries.h"
#include "CmpSettingsItf.h"
#include "IecRuntime.h"
#include "SysTargetItf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace velmora::test;

extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord);

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename Condition>
bool WaitFor(Condition condition, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

RTS_UI32 Target(RTS_RESULT (*pfGet)(RTS_UI32*)) {
    RTS_UI32 value = 0;
    pfGet(&value);
    return value;
}

// The entry points of the loaded application, for an online change of the code it already has:
// linked for the starts its areas have now, so that the relocation moves nothing.
struct Change {
    AppCodeInitLocations at{};
    RTS_UI32 linked[APP_NUM_AREAS] = {};
};
Change SameCode(const IecLoadedApp& app) {
    Change change;
    const IecPackedApp& packed = app.Packed();
    change.at.Relocate = AppLocationRef{1, packed.relocate->area, packed.relocate->offset};
    change.at.CodeInit = AppLocationRef{1, packed.codeInit->area, packed.codeInit->offset};
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        change.linked[i] = static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(app.Record()->AreaAddress[i]));
    }
    return change;
}

TEST(RuntimeDownload, TheTestApplicationRunsAndLeavesItsBootProject) {
    IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {.bootproject = true, .appSessionId = 9});
    ASSERT_NE(app, nullptr) << runtime.Error();
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppCodeInitCalls"), 1u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppGlobalInitCalls"), 1u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppDownloadCalls"), 1u);
    const RTS_UI16* version = reinterpret_cast<const RTS_UI16*>(app->Address("__iec_runtime_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::vector<int>(version, version + 4), (std::vector<int>{3, 5, 15, 10}));
    EXPECT_TRUE((app->Record()->OperatingState & OS_PROGRAM_LOADED) != 0);
    ASSERT_EQ(app->Start(), ERR_OK);
    EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 10; }));

    // The boot project: what the packer writes for the same requests, its CRC in the check
    // file, registered for the next start.
    const std::string dir = runtime.Path() + "/PlcLogic/App1/";
    const std::string file = ReadFile(dir + "App1.app");
    const Bytes expected = IecBootProjectFile(
        app->Packed(), IecDownloadRequests(app->Packed(), {.sessionId = 9}),
        {.sessionId = 9, .targetType = Target(&SysTargetGetType), .targetId = Target(&SysTargetGetId),
         .targetVersion = Target(&SysTargetGetVersion)});
    EXPECT_EQ(apptest::Describe(file), apptest::Describe(std::string(expected.begin(), expected.end())));
    const RTS_UI32 crc = static_cast<RTS_UI32>(crc32(crc32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(file.data()),
                                                     static_cast<uInt>(file.size())));
    const Bytes check = IecBootProjectCrcFile("App1", crc);
    EXPECT_EQ(ReadFile(dir + "App1.crc"), std::string(check.begin(), check.end()));
    char entry[64] = "";
    RTS_I32 length = sizeof(entry);
    SettgGetStringValue(CMPAPP_SETTINGS_SECTION, "Application.1", entry, &length, "", 0);
    EXPECT_STREQ(entry, "App1");
}

TEST(RuntimeOnlineChange, TheSwapRunsInAGapOfTheRunningTasks) {
    IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 5; }));
    for (int change = 0; change < 20; ++change) {
        AppPrepareDownload(app->Record(), 1, 0, 0);
        AppSetOperatingState(app->Record(), OS_ONLINE_CHANGE);
        Change c = SameCode(*app);
        ASSERT_EQ(AppFinishDownload(app->Record(), &c.at, 1, 0, c.linked), ERR_OK);
    }
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppCodeInitCalls"), 21u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppCodeInitInCycle"), 0u) << "CodeInit ran while MainTask was inside its cycle";
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppGlobalInitCalls"), 1u) << "the data stay";
    // The tasks go on.
    const RTS_UI32 cycles = app->Read<RTS_UI32>("TestAppMainCycles");
    EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > cycles + 5; }));
}

TEST(RuntimeOnlineChange, ATaskThatNeverLeavesItsCycleGetsNoChange) {
    IecRuntimeOptions options;
    options.config = "[CmpApp]\nWaitForTaskGapTimeout=200\n";
    IecRuntime runtime(options);
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    auto* loop = reinterpret_cast<RTS_UI32*>(app->Address("TestAppSlowLoop"));
    ASSERT_NE(loop, nullptr);
    __atomic_store_n(loop, 1, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppSlowLoopRounds") > 0; }));

    AppSetOperatingState(app->Record(), OS_ONLINE_CHANGE);
    Change c = SameCode(*app);
    EXPECT_EQ(AppFinishDownload(app->Record(), &c.at, 1, 0, c.linked), 3);
    EXPECT_FALSE(cmplog::testing::EntriesWith("took a long time").empty());
    __atomic_store_n(loop, 0, __ATOMIC_SEQ_CST);
    // Gaps come again, and none of them runs the change that gave up.
    const RTS_UI32 cycles = app->Read<RTS_UI32>("TestAppMainCycles");
    EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > cycles + 20; }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppCodeInitCalls"), 1u);
    EXPECT_EQ(app->Record()->OperatingState & (OS_ONLINE_CHANGE | OS_RUN_CODE_INIT), 0u);
}

}  // namespace

namespace {

// A runtime whose IEC stops and resets run as jobs of a worker task.
IecRuntimeOptions WithAsyncJobs() {
    IecRuntimeOptions options;
    options.components.push_back({"CmpAsyncMgr", CmpAsyncMgr__Entry, 0});
    return options;
}

// The test application loaded, started and through its first cycles; null when it is not.
std::unique_ptr<IecLoadedApp> RunningTestApp(IecRuntime& runtime, const std::string& name = "App1") {
    auto app = runtime.LoadTestApp(name, {});
    if (app == nullptr) return nullptr;
    const RTS_RESULT started = app->Start();
    EXPECT_EQ(started, ERR_OK);
    if (started != ERR_OK || !WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 3; })) return nullptr;
    return app;
}

// A program of the application stops it, and resets it, through the application manager's IEC
// functions: the work runs as a job of a worker task, the task's own call answers ERR_PENDING.
TEST(RuntimeIecInterface, ATaskStopsAndResetsItsOwnApplication) {
    IecRuntime runtime(WithAsyncJobs());
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = RunningTestApp(runtime);
    ASSERT_NE(app, nullptr) << runtime.Error();

    auto request = [&](const char* symbol, RTS_UI32 value) {
        __atomic_store_n(reinterpret_cast<RTS_UI32*>(app->Address(symbol)), value, __ATOMIC_SEQ_CST);
    };
    request("TestAppStopRequest", 1);
    EXPECT_TRUE(WaitFor([&] { return AppGetState(app->Record(), nullptr) == AS_STOP; }));
    // The worker may set the state before the task has stored what its call answered.
    EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppStopResult") != 0; }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppStopResult"), static_cast<RTS_UI32>(ERR_PENDING));

    // A warm reset: GlobalInit again with the retain counter kept; then a cold one, which clears
    // it too. The application is stopped after each.
    auto resetTo = [&](RTS_UI16 kind, RTS_UI32 initCalls) {
        ASSERT_EQ(app->Start(), ERR_OK) << cmplog::testing::TextLines();
        ASSERT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainRetainCycles") > 3; }));
        request("TestAppResetRequest", kind + 1u);
        EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppGlobalInitCalls") == initCalls; }));
        EXPECT_TRUE(WaitFor([&] {
            return (__atomic_load_n(&app->Record()->OperatingState, __ATOMIC_ACQUIRE) & OS_RESET) == 0;
        }));
        EXPECT_EQ(app->Read<RTS_UI32>("TestAppResetResult"), static_cast<RTS_UI32>(ERR_PENDING));
        EXPECT_EQ(AppGetState(app->Record(), nullptr), AS_STOP);
        EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainCycles"), 0u);
    };
    resetTo(APP_RESET_WARM, 2);
    EXPECT_GT(app->Read<RTS_UI32>("TestAppMainRetainCycles"), 3u);
    resetTo(APP_RESET_COLD, 3);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainRetainCycles"), 0u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppGlobalExitCalls"), 2u);
}

// The task that asks for the stop may still be inside the cycle it asked from when the worker
// first looks at the tasks: it is waited for as any task is, not taken for one that does not
// react and stopped with a watchdog exception, which would leave the application in exception.
// The task stays in its cycle until the stop's wait has looked twice; the wait goes on once the
// application's tasks have left their cycles, so that a loaded machine that is slow to run them
// on does not turn the case into one of a task that does not react.
std::atomic<RTS_UI32*> g_controlHold{nullptr};
std::atomic<const IecTaskDesc*> g_askingTask{nullptr};
std::atomic<const IecTaskDesc*> g_otherTask{nullptr};
std::atomic<int> g_passesWithTasksInCycle{0};
std::atomic<bool> g_secondWaitLooked{false};

void ReleaseTheAskingTaskLate(ApplicationRecord* /*pApp*/, RTS_UI32 ulFlags, RTS_UI32 ulRunning) {
    if ((ulFlags & IECTASK_WAIT_SECOND) != 0) {
        g_secondWaitLooked = true;
    } else if (ulRunning > 0 && ++g_passesWithTasksInCycle == 2) {
        __atomic_store_n(g_controlHold.load(), 0, __ATOMIC_SEQ_CST);
        WaitFor([] {
            return !IecDescHasState(g_askingTask.load(), IEC_TASK_STATE_IN_CYCLE) &&
                   !IecDescHasState(g_otherTask.load(), IEC_TASK_STATE_IN_CYCLE);
        });
    }
}

TEST(RuntimeIecInterface, TheTaskThatAsksForTheStopIsWaitedFor) {
    IecRuntime runtime(WithAsyncJobs());
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = RunningTestApp(runtime);
    ASSERT_NE(app, nullptr) << runtime.Error();

    g_controlHold = reinterpret_cast<RTS_UI32*>(app->Address("TestAppControlHold"));
    ASSERT_NE(g_controlHold.load(), nullptr);
    auto* asking = reinterpret_cast<IecTaskDesc*>(app->Address("TestAppMainTaskDesc"));
    ASSERT_NE(asking, nullptr);
    g_askingTask = asking;
    g_otherTask = reinterpret_cast<const IecTaskDesc*>(app->Address("TestAppSlowTaskDesc"));
    ASSERT_NE(g_otherTask.load(), nullptr);
    // The wait lasts twice the longest cycle of the application's tasks: as if the asking task
    // had once taken a second, it lasts two, so that only a task that does not leave its cycle
    // can outlast it, never a stop that the machine was slow to run.
    // (A cycle that ends while the value is written may write its own back: written again then.)
    do {
        __atomic_store_n(&asking->MaxCycleTime, 1000000u, __ATOMIC_SEQ_CST);
        const RTS_UI32 cycles = __atomic_load_n(&asking->CycleCount, __ATOMIC_SEQ_CST);
        ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&asking->CycleCount, __ATOMIC_SEQ_CST) > cycles + 1; }));
    } while (__atomic_load_n(&asking->MaxCycleTime, __ATOMIC_SEQ_CST) != 1000000u);
    g_passesWithTasksInCycle = 0;
    g_secondWaitLooked = false;
    iectask::testing::SetStopPassHook(&ReleaseTheAskingTaskLate);
    __atomic_store_n(g_controlHold.load(), 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(app->Address("TestAppStopRequest")), 1, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(WaitFor([&] { return g_secondWaitLooked.load(); }));
    iectask::testing::SetStopPassHook(nullptr);
    __atomic_store_n(g_controlHold.load(), 0, __ATOMIC_SEQ_CST);

    EXPECT_GE(g_passesWithTasksInCycle.load(), 2);
    EXPECT_TRUE(cmplog::testing::EntriesWith("does not react").empty()) << cmplog::testing::TextLines();
    EXPECT_EQ(AppGetState(app->Record(), nullptr), AS_STOP);
    EXPECT_EQ(app->Record()->OperatingState & OS_EXCEPTION, 0u);
    EXPECT_EQ(app->Start(), ERR_OK);
}

// A reset asked for while the last one still runs is queued behind it, not dropped: the first
// is held in its stop while a task of the application loops in its cycle.
TEST(RuntimeIecInterface, AResetAskedForWhileTheLastStillRunsFollowsIt) {
    IecRuntime runtime(WithAsyncJobs());
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    auto* loop = reinterpret_cast<RTS_UI32*>(app->Address("TestAppSlowLoop"));
    ASSERT_NE(loop, nullptr);
    __atomic_store_n(loop, 1, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppSlowLoopRounds") > 0; }, 60000));
    ASSERT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppMainRetainCycles") > 3; }, 60000));

    appreset_struct warm{app->Record(), APP_RESET_WARM, 0, 77};
    appreset(&warm);
    EXPECT_EQ(warm.Result, static_cast<RTS_RESULT>(ERR_PENDING));
    EXPECT_TRUE(WaitFor([&] {
        return (__atomic_load_n(&app->Record()->OperatingState, __ATOMIC_ACQUIRE) & OS_RESET) != 0;
    }, 60000));
    appreset_struct cold{app->Record(), APP_RESET_COLD, 0, 77};
    appreset(&cold);
    EXPECT_EQ(cold.Result, static_cast<RTS_RESULT>(ERR_PENDING));
    __atomic_store_n(loop, 0, __ATOMIC_SEQ_CST);

    EXPECT_TRUE(WaitFor([&] { return app->Read<RTS_UI32>("TestAppGlobalInitCalls") == 3; }, 60000));
    EXPECT_TRUE(WaitFor([&] {
        return (__atomic_load_n(&app->Record()->OperatingState, __ATOMIC_ACQUIRE) & OS_RESET) == 0;
    }, 60000));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppGlobalExitCalls"), 2u);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppMainRetainCycles"), 0u) << "the cold reset ran last";
    EXPECT_EQ(AppGetState(app->Record(), nullptr), AS_STOP);
}

// Two running applications; the first one's slow task loops in its cycle until the test clears
// loop, so that a stop or reset of that application waits.
struct TwoApplications {
    IecRuntime runtime{WithAsyncJobs()};
    std::unique_ptr<IecLoadedApp> first;
    std::unique_ptr<IecLoadedApp> second;
    RTS_UI32* loop = nullptr;

    bool StartWithTheFirstsSlowTaskLooping() {
        EXPECT_TRUE(runtime.Started()) << runtime.Error();
        first = runtime.Started() ? RunningTestApp(runtime, "App1") : nullptr;
        second = first != nullptr ? RunningTestApp(runtime, "App2") : nullptr;
        if (second == nullptr) {
            ADD_FAILURE() << runtime.Error();
            return false;
        }
        loop = reinterpret_cast<RTS_UI32*>(first->Address("TestAppSlowLoop"));
        if (loop == nullptr) return false;
        __atomic_store_n(loop, 1, __ATOMIC_SEQ_CST);
        return WaitFor([&] { return first->Read<RTS_UI32>("TestAppSlowLoopRounds") > 0; }, 60000);
    }
};

// Each application's stop is a job of its own: while one application's stop waits for a task
// that loops in its cycle, another application's task that stops its own application has its
// stop queued (answered ERR_PENDING), and it runs.
TEST(RuntimeIecInterface, EveryApplicationsStopIsQueued) {
    TwoApplications apps;
    ASSERT_TRUE(apps.StartWithTheFirstsSlowTaskLooping());
    IecLoadedApp* first = apps.first.get();
    IecLoadedApp* second = apps.second.get();
    RTS_UI32* loop = apps.loop;

    appstopapplication_struct stop{first->Record(), 77};
    appstopapplication(&stop);
    EXPECT_EQ(stop.Result, static_cast<RTS_RESULT>(ERR_PENDING));
    __atomic_store_n(reinterpret_cast<RTS_UI32*>(second->Address("TestAppStopRequest")), 1, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(WaitFor([&] { return second->Read<RTS_UI32>("TestAppStopResult") != 0; }, 60000))
        << "the second application's stop was dropped";
    EXPECT_EQ(second->Read<RTS_UI32>("TestAppStopResult"), static_cast<RTS_UI32>(ERR_PENDING));
    __atomic_store_n(loop, 0, __ATOMIC_SEQ_CST);

    EXPECT_TRUE(WaitFor([&] { return AppGetState(first->Record(), nullptr) == AS_STOP; }, 60000));
    EXPECT_TRUE(WaitFor([&] { return AppGetState(second->Record(), nullptr) == AS_STOP; }, 60000));
    EXPECT_EQ(first->Record()->OperatingState & OS_EXCEPTION, 0u);
    EXPECT_EQ(second->Record()->OperatingState & OS_EXCEPTION, 0u);
}

// The resets an application may have queued are counted for it alone: one whose task asks again
// and again is refused its fifth, while another application's reset is still queued.
TEST(RuntimeIecInterface, AnApplicationsQueuedResetsDoNotCrowdOutAnothers) {
    TwoApplications apps;
    ASSERT_TRUE(apps.StartWithTheFirstsSlowTaskLooping());
    IecLoadedApp* first = apps.first.get();
    IecLoadedApp* second = apps.second.get();
    RTS_UI32* loop = apps.loop;

    for (int i = 1; i <= 5; ++i) {
        appreset_struct reset{first->Record(), APP_RESET_WARM, 0, 77};
        appreset(&reset);
        EXPECT_EQ(reset.Result, static_cast<RTS_RESULT>(i <= 4 ? ERR_PENDING : ERR_FAILED)) << "reset " << i;
    }
    appreset_struct other{second->Record(), APP_RESET_WARM, 0, 77};
    appreset(&other);
    EXPECT_EQ(other.Result, static_cast<RTS_RESULT>(ERR_PENDING));
    __atomic_store_n(loop, 0, __ATOMIC_SEQ_CST);

    EXPECT_TRUE(WaitFor([&] { return second->Read<RTS_UI32>("TestAppGlobalInitCalls") == 2; }, 60000));
    EXPECT_TRUE(WaitFor([&] { return first->Read<RTS_UI32>("TestAppGlobalInitCalls") == 5; }, 60000));
}

// A stop or reset that names an application deleted meanwhile is refused at once: no job is
// queued to work on a record that another application may get next.
TEST(RuntimeIecInterface, AStopOrResetOfADeletedApplicationIsRefusedAtOnce) {
    IecRuntime runtime(WithAsyncJobs());
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    ApplicationRecord* gone = app->Record();
    ASSERT_EQ(app->Delete(), ERR_OK);

    appstopapplication_struct stop{gone, 77};
    appstopapplication(&stop);
    EXPECT_EQ(stop.Result, static_cast<RTS_RESULT>(ERR_PARAMETER));
    appreset_struct reset{gone, APP_RESET_WARM, 0, 77};
    appreset(&reset);
    EXPECT_EQ(reset.Result, static_cast<RTS_RESULT>(ERR_PARAMETER));
}

// Called from outside the application's tasks, appgetcurrent finds the application by the code
// that called it; appreset refuses kinds that do not exist at once.
TEST(RuntimeIecInterface, OutsideItsTasksTheCallerIsFoundByItsCode) {
    IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {});
    ASSERT_NE(app, nullptr) << runtime.Error();
    appgetcurrent_struct current{nullptr, nullptr};
    appgetcurrent(&current);
    EXPECT_EQ(current.Result, nullptr) << "this test's own code belongs to no application";

    appreset_struct reset{app->Record(), 3, 0, 77};
    appreset(&reset);
    EXPECT_EQ(reset.Result, static_cast<RTS_RESULT>(ERR_PARAMETER));
    appgetareaoffsetbyaddress_struct offset{app->Record(), app->Address("TestAppMainCycles"), nullptr, nullptr, 0};
    RTS_UI16 area = 0xFFFF;
    offset.pusArea = &area;
    appgetareaoffsetbyaddress(&offset);
    EXPECT_EQ(offset.Result, ERR_OK);
    EXPECT_NE(area, 0xFFFF);
}

}  // namespace
