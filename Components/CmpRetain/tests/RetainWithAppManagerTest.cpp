// The retain memory and its commands with the application manager itself: its retain areas are
// segments of the retain memory, the shell lists its applications from its own records, and
// saveretains and restoreretains go through its store and restore of the areas; a boot project's
// commit writes its retain data through the retain component, before its check file.
#include "RetainTestFixture.h"

#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "SysCpuHandlingItf.h"
#include "SysDirItf.h"
#include "SysExceptItf.h"
#include "SysMemItf.h"
#include "SysTaskItf.h"

#include <mutex>
#include <string>
#include <vector>

#include <cstring>

using namespace retaintest;

namespace {

constexpr RTS_UI16 kRetainArea = 0x20;

class RetainWithApps : public RetainTest {
protected:
    void StartWithApps(const std::string& more = "") {
        P().initTasks = [this] {
            RTS_RESULT result = ERR_FAILED;
            app_ = AppCreateApplication("App", nullptr, &result);
            ASSERT_NE(app_, nullptr);
            ASSERT_NE(AppCreateApplication("Other", nullptr, &result), nullptr);
            const RTS_GUID guid = Guid(1);
            RTS_GUID newGuid = guid;
            ASSERT_EQ(AppAllocArea("App", 2, 48, kRetainArea, guid, &newGuid, 0), ERR_OK);
            ASSERT_EQ(AppGetAreaPointer2(app_, 2, &area_, nullptr), ERR_OK);
            memset(area_, 0x3C, 48);
        };
        Start("[CmpApp]\nRetainType.Applications=InSRAM\n[CmpRetain]\nRetain.SRAM.Address=0x2000\n"
              "Retain.SRAM.Size=4096\n" + more,
              4096,
              {{"SysDir", SysDir__Entry, 1},
               {"SysMem", SysMem__Entry, 1},
               {"SysTask", SysTask__Entry, 1},
               {"SysCpuHandling", SysCpuHandling__Entry, 1},
               {"SysExcept", SysExcept__Entry, 1},
               {"CmpApp", CmpApp__Entry, 0}});
    }

    // App is deleted by the user while a call into its code never returns: its retain area is
    // kept for that call. The area as the call sees it.
    RTS_UI8* DeleteAppWhileACallRuns() {
        StartWithApps("[CmpIecTask]\nWaitForStopTimeoutMs=20\n");
        RTS_RESULT result = ERR_FAILED;
        EXPECT_NE(area_, nullptr);
        EXPECT_EQ(AppEnterOutsideCall(app_, area_, &result), app_);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(AppDeleteApplication(app_, APP_STOP_REASON_USER), ERR_OK);
        EXPECT_EQ(AppFindApplicationByName("App", nullptr), nullptr);
        return area_;
    }

    // A new application of the name with a retain area of 48 bytes (area 2) for data GUID n.
    static RTS_UI8* NewAppWithRetainArea(const char* pszName, RTS_UI8 n) {
        RTS_RESULT result = ERR_FAILED;
        ApplicationRecord* pApp = AppCreateApplication(pszName, nullptr, &result);
        EXPECT_NE(pApp, nullptr);
        RTS_GUID guid = Guid(n);
        EXPECT_EQ(AppAllocArea(pszName, 2, 48, kRetainArea, Guid(n), &guid, 0), ERR_OK);
        RTS_UI8* area = nullptr;
        EXPECT_EQ(AppGetAreaPointer2(pApp, 2, &area, nullptr), ERR_OK);
        return area;
    }

    ApplicationRecord* app_ = nullptr;
    RTS_UI8* area_ = nullptr;
};

TEST_F(RetainWithApps, TheManagersRetainAreasAreSegmentsAndItsApplicationsAreListed) {
    StartWithApps();
    ASSERT_NE(area_, nullptr);
    EXPECT_EQ(Segments(), (std::vector<Seg>{{TAG_RETAIN_USED, 48}, {TAG_RETAIN_FREE, 4072 - 72}}));
    EXPECT_EQ(rt_.All("applist"), "Applications:\r\n- App\r\n- Other\r\n");
    EXPECT_EQ(rt_.All("getprgstat"), "Application Status:\r\n\r\nApplication: App [Stop]\r\nApplication: Other [Stop]\r\n");
    EXPECT_EQ(rt_.All("getprgstat", "other"), "Application Status:\r\n\r\nApplication: Other [Stop]\r\n");
    const std::string layout = rt_.All("getsramlayout");
    EXPECT_NE(layout.find("Segment[0]: Tag=TAG_RETAIN_USED, Size=48"), std::string::npos) << layout;
    // The application's own memory is shown (a dump starts at a multiple of 16), the header of its
    // segment in front of it is not.
    const RTS_UINTPTR start = (reinterpret_cast<RTS_UINTPTR>(area_) + 15) & ~static_cast<RTS_UINTPTR>(15);
    char address[32];
    snprintf(address, sizeof(address), "16#%lX 4", static_cast<unsigned long>(start));
    EXPECT_NE(rt_.All("mem", address).find("3C3C3C3C"), std::string::npos) << rt_.All("mem", address);
    snprintf(address, sizeof(address), "16#%lX 4", static_cast<unsigned long>(start - 16));
    EXPECT_NE(rt_.All("mem", address).find("<an invalid address was used>"), std::string::npos);
}

TEST_F(RetainWithApps, SaveretainsAndRestoreretainsGoThroughTheManager) {
    StartWithApps();
    EXPECT_EQ(rt_.All("saveretains", "App"),
              "Successfully saved retains from application [App] to file [$PlcLogic$/App/App.ret].\r\n");
    const std::string file = ReadFile("App/App.ret");
    ASSERT_EQ(file.size(), 24u + 48u);
    EXPECT_EQ(file.substr(24), std::string(48, '\x3C'));
    memset(area_, 0, 48);
    EXPECT_EQ(rt_.All("restoreretains", "App"),
              "Successfully restored retains for application [App] from file [$PlcLogic$/App/App.ret].\r\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area_), 48), std::string(48, '\x3C'));
    // The other application has no retain area.
    EXPECT_EQ(rt_.All("restoreretains", "Other"), "Error occured restoring retains for application [Other].\r\n");
    EXPECT_EQ(rt_.All("clearsram", "0").rfind("Clear SRAM segment [0].\r\nSuccessfully cleared SRAM segment [0].", 0), 0u);
}

// The file steps of a commit, in order: the last part of each path and the step.
std::mutex g_stepsLock;
std::vector<std::pair<std::string, RTS_UI32>> g_steps;
void RecordStep(RTS_UI32 ulStep, const char* pszHostPath, const char*, RTS_UI32) {
    const std::string path(pszHostPath);
    std::lock_guard<std::mutex> guard(g_stepsLock);
    g_steps.emplace_back(path.substr(path.find_last_of('/') + 1), ulStep);
}

// The check file is the member of a committed set written last: a start-up that finds it (and it
// matches) finds the new retain data and the mark beside it, so a cut between them can never
// finish a commit without its retain data.
TEST_F(RetainWithApps, ACommitWritesItsCheckFileAfterItsRetainDataAndMark) {
    StartWithApps();
    memset(area_, 0x5E, 48);
    AppBootprojectSupersede(app_);
    ASSERT_EQ(AppBootprojectOpen(app_, 0), ERR_OK);
    ASSERT_EQ(AppBootprojectWriteCreateRecord(app_, app_->hBootprojectFile), ERR_OK);
    g_steps.clear();
    SysFileSetStepHookForTest(&RecordStep);
    const RTS_RESULT closed = AppBootprojectClose(app_, 0);
    SysFileSetStepHookForTest(nullptr);
    ASSERT_EQ(closed, ERR_OK);
    // The place of the first step of the kind on the file (any kind: 0); -1 when there is none.
    auto place = [](const std::string& name, RTS_UI32 step) {
        for (size_t i = 0; i < g_steps.size(); ++i) {
            if (g_steps[i].first == name && (step == 0 || g_steps[i].second == step)) {
                return static_cast<std::ptrdiff_t>(i);
            }
        }
        return std::ptrdiff_t{-1};
    };
    const std::ptrdiff_t checkFile = place("App.cr_", 0);
    // The retain data are complete when their file takes the name ".re_", the mark when it is made.
    const std::ptrdiff_t retainData = place("App.re_.tmp", SYSFILE_STEP_RENAME);
    const std::ptrdiff_t mark = place("App.sp_", SYSFILE_STEP_OPEN);
    ASSERT_GE(checkFile, 0);
    EXPECT_GE(retainData, 0);
    EXPECT_GE(mark, 0);
    EXPECT_LT(retainData, checkFile);
    EXPECT_LT(mark, checkFile);
    // Committed with them: the retain file holds the area as the commit found it.
    EXPECT_EQ(ReadFile("App/App.ret").substr(24), std::string(48, '\x5E'));
    EXPECT_FALSE(FileExists("App/App.re_"));
    EXPECT_FALSE(FileExists("App/App.cr_"));
}

// Retain memory kept for a call into the code that never returned stays with the deleted
// application's threads: its data are not the application's any more. The next application of
// the name (the same program, so the same GUID) gets a segment of its own, and its stores are
// whole without the kept one: each store takes the file's place.
TEST_F(RetainWithApps, RetainMemoryKeptForACallThatNeverReturnedLeavesTheNextApplicationsStoresWhole) {
    RTS_UI8* const kept = DeleteAppWhileACallRuns();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Logged("its memory is kept, not freed, for the calls into its code that still run"), 1u);

    RTS_UI8* const area = NewAppWithRetainArea("App", 1);
    ASSERT_NE(area, nullptr);
    ASSERT_NE(area, kept);
    for (const char fill : {'\x7A', '\x7B'}) {
        SCOPED_TRACE(static_cast<int>(fill));
        memset(area, fill, 48);
        EXPECT_EQ(rt_.All("saveretains", "App"),
                  "Successfully saved retains from application [App] to file [$PlcLogic$/App/App.ret].\r\n");
        EXPECT_EQ(ReadFile("App/App.ret"), ReadFile("App/App.ret").substr(0, 24) + std::string(48, fill));
    }
    // The kept memory stays as the call left it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kept), 48), std::string(48, '\x3C'));
}

// Memory of the retain memory that threads of a deleted application still write (a call into its
// code that never returned) is no segment a shell command may give away or overwrite: cleared, it
// would be the next download's, and those threads would write that application's data and the
// headers of the segments behind it.
TEST_F(RetainWithApps, ShellCommandsLeaveRetainMemoryThatKeptThreadsStillWrite) {
    RTS_UI8* const kept = DeleteAppWhileACallRuns();
    ASSERT_FALSE(HasFailure());
    const std::vector<Seg> before = Segments();

    EXPECT_EQ(rt_.All("savesram", "image"),
              "SRAM content has been successfully saved to file [$PlcLogic$/image.ret]\r\n");
    EXPECT_EQ(rt_.All("restoresram", "image").rfind("Error occured restoring SRAM content from file.", 0), 0u);
    // The whole-memory file of the online retain service.
    WriteFile("image/image.ret", ReadFile("image.ret"));
    EXPECT_EQ(RetainRestoreFromFile("image", "image", nullptr, 0, nullptr, 0), ERR_FAILED);
    EXPECT_EQ(Logged("tasks of a deleted application that could not be ended still write memory the image would "
                     "replace"),
              2u);
    for (const std::string argument : {"0", "all"}) {
        SCOPED_TRACE(argument);
        const std::string answer = rt_.All("clearsram", argument);
        EXPECT_NE(answer.find("SRAM segment [0] not cleared"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Successfully cleared SRAM segment [0]"), std::string::npos) << answer;
        EXPECT_EQ(Segments().front(), before.front());
    }

    // The next download gets memory of its own; what the kept call writes stays out of its data.
    RTS_UI8* const area = NewAppWithRetainArea("Next", 2);
    ASSERT_NE(area, nullptr);
    memset(area, 0x11, 48);
    memset(kept, 0x77, 48);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 48), std::string(48, '\x11'));
}

}  // namespace
