// Retain areas: tied to the boot project and a GUID, saved and restored through the retain
// component, rejected on a GUID mismatch unless the settings accept it, carried over
// re-downloads.
#include "AppTestSupport.h"

#include "SysExceptItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

using namespace apptest;
using app::HasOpState;

namespace {

const RTS_GUID kGuid1{0x1111, 1, 1, {1}};
const RTS_GUID kGuid2{0x2222, 2, 2, {2}};

class Retain : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        P().retain = true;
    }
    // A download (bReplay 0) or a boot-project load (bReplay 1) of the area list.
    RTS_RESULT Load(ApplicationRecord* a, const RTS_GUID& dataGuid, std::initializer_list<AppAreaListEntry> list,
                    RTS_UI32 bReplay) {
        AppSetDataGuid(a, &dataGuid);
        std::vector<AppAreaListEntry> entries(list);
        return AppAllocAreas(a, entries.data(), static_cast<RTS_UI16>(entries.size()), &dataGuid, bReplay, nullptr, 0);
    }
    // The runtime ends (retains kept) and starts again with its retain memory lost: only what was
    // saved into retain files remains.
    ApplicationRecord* PowerCycle(ApplicationRecord* a) {
        EXPECT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);
        for (RetainSegment& s : P().segments) SysMemFreeData("AppTestPeers", s.data);
        P().segments.clear();
        return Create("App");
    }
    static void Fill(ApplicationRecord* a, RTS_UI16 area, RTS_UI8 value) {
        memset(a->AreaAddress[area], value, a->AreaSize[area]);
    }
    static bool Holds(ApplicationRecord* a, RTS_UI16 area, RTS_UI8 value, RTS_UI32 count = 0) {
        const RTS_UI32 n = count != 0 ? count : a->AreaSize[area];
        for (RTS_UI32 i = 0; i < n; ++i) {
            if (a->AreaAddress[area][i] != value) return false;
        }
        return true;
    }
};

TEST_F(Retain, SavedRetainsComeBackForTheSameDataGuid) {
    Start();
    ApplicationRecord* a = Create("App");
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_DATA}}, 0), ERR_OK);
    EXPECT_EQ(a->AreaAllocKind[0], APP_AREA_ALLOC_RETAIN);
    ASSERT_NE(SegmentOf(a->AreaAddress[0]), nullptr);
    Fill(a, 0, 0x5C);
    ASSERT_EQ(AppSaveRetainAreas(a), ERR_OK);
    ASSERT_EQ(P().retainFiles["App.ret"].size(), 1u);
    EXPECT_EQ(AppCheckRetainGuids(a), ERR_OK);

    a = PowerCycle(a);
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_DATA}}, 1), ERR_OK);
    EXPECT_TRUE(Holds(a, 0, 0x5C));
    EXPECT_FALSE(HasOpState(a, OS_EXCEPTION));

    // The retain component's files are written by its own rules; without it nothing is stored.
    AppSetDataGuid(a, &kGuid2);
    EXPECT_EQ(AppCheckRetainGuids(a), ERR_APP_RETAIN_GUID_MISMATCH);
    ApplicationRecord* plain = Create("Plain");
    EXPECT_EQ(AppCheckRetainGuids(plain), ERR_NO_OBJECT);
}

TEST_F(Retain, AnotherDataGuidIsRejectedWithARetainException) {
    Start();
    ApplicationRecord* a = Create("App");
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}}, 0), ERR_OK);
    Fill(a, 0, 0x5C);
    AppSaveRetainAreas(a);

    a = PowerCycle(a);
    const RTS_RESULT result = Load(a, kGuid2, {{32, 0, DA_RETAIN}}, 1);
    EXPECT_TRUE(result == ERR_APP_RETAIN_RESTORE || result == ERR_APP_RETAIN_GUID_MISMATCH) << result;
    EXPECT_TRUE(HasOpState(a, OS_EXCEPTION));
    EXPECT_EQ(a->ExceptionCode, RTSEXCPT_RETAIN_IDENTITY_MISMATCH);
    bool posted = false;
    for (const Recorded& r : Events()) posted |= r.eventId == APPEVT_EXCEPTION && r.value == 0x24;
    EXPECT_TRUE(posted);
    EXPECT_FALSE(Holds(a, 0, 0x5C));
}

TEST_F(Retain, AMissingRetainFileRefusesTheLoadUnlessASettingAcceptsIt) {
    // No retain file and no backup (lost with the medium, deleted): the retain data are gone, and
    // starting with initial values is what the settings decide, not the load.
    struct Case {
        const char* config;
        RTS_RESULT result;
    };
    const std::string missing = "Retain file ";
    for (const Case& c : {Case{"", ERR_APP_RETAIN_RESTORE},
                          Case{"[CmpApp]\nBootproject.RetainMismatch.Init=1\n", ERR_OK},
                          Case{"[CmpApp]\nBootproject.RetainMismatch.Exception=1\n", ERR_OK}}) {
        SCOPED_TRACE(c.config);
        Start(c.config);
        ApplicationRecord* a = Create("App");
        P().retainFiles.clear();  // what the shutdown of the round before saved
        EXPECT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}}, 1), c.result);
        const bool refused = c.result != ERR_OK;
        EXPECT_EQ(HasOpState(a, OS_EXCEPTION), refused);
        EXPECT_EQ(a->bRetainsInitialized, refused ? 0u : 1u);
        char path[256];
        ASSERT_EQ(app::BootprojectPath("App", CMPAPP_EXT_RETAIN, path, sizeof(path)), ERR_OK);
        EXPECT_EQ(Logged(missing + path + " and its backup are missing").size(), refused ? 1u : 0u);
        EXPECT_EQ(Logged("[<app>App</app>]: [CmpApp] Bootproject.RetainMismatch.Init=1 starts it without its retain data")
                      .size(),
                  refused ? 1u : 0u);
        Stop();
    }
    // A retain file that is there but cannot be read is no missing file: the load fails.
    Start();
    ApplicationRecord* a = Create("App");
    P().retainFiles.clear();
    char path[256];
    ASSERT_EQ(app::BootprojectPath("App", CMPAPP_EXT_RETAIN, path, sizeof(path)), ERR_OK);
    const RTS_HANDLE hFile = SysFileOpen(path, AM_WRITE, nullptr);
    ASSERT_NE(hFile, RTS_INVALID_HANDLE);
    SysFileClose(hFile);
    EXPECT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}}, 1), ERR_APP_RETAIN_RESTORE);
    EXPECT_TRUE(HasOpState(a, OS_EXCEPTION));
    EXPECT_TRUE(Logged("and its backup are missing").empty());
}

TEST_F(Retain, AnAreasRetainIdentifierCarriesItsDataOverANewLayout) {
    Start();
    ApplicationRecord* a = Create("App");
    a->AreaRetainId[0] = 0x4242;
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}}, 0), ERR_OK);
    EXPECT_EQ(SegmentOf(a->AreaAddress[0])->guid.Data1, 0x4242u);
    Fill(a, 0, 0x6D);
    AppSaveRetainAreas(a);

    a = PowerCycle(a);
    a->AreaRetainId[0] = 0x4242;
    ASSERT_EQ(Load(a, kGuid2, {{32, 0, DA_RETAIN}}, 1), ERR_OK);
    EXPECT_TRUE(Holds(a, 0, 0x6D));
    EXPECT_EQ(AppCheckRetainGuids(a), ERR_OK);
}

TEST_F(Retain, ARetainAreaThatCannotBeTakenAgainFailsTheLoadWhateverTheSettingsAccept) {
    // Area 1 finds its segment by its identifier, but the retain file has no record of it; taken
    // again with the data GUID, it meets area 0's segment of another size. A mismatch that the
    // settings accept does not make a missing area acceptable: the program would run with no
    // memory behind area 1.
    Start("[CmpApp]\nBootproject.RetainMismatch.Init=1\n");
    ApplicationRecord* a = Create("App");
    a->AreaRetainId[1] = 7;
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_RETAIN}}, 0), ERR_OK);
    ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_SHUTDOWN), ERR_OK);  // the segments stay reserved
    auto& records = P().retainFiles["App.ret"];
    records.clear();
    records.push_back(RetainRecord{kGuid1, false, std::vector<RTS_UI8>(32, 0x5A)});
    a = Create("App");
    a->AreaRetainId[1] = 7;
    EXPECT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_RETAIN}}, 1), ERR_APP_RETAIN_NO_ROOM);
    EXPECT_EQ(a->AreaAddress[1], nullptr);
    EXPECT_EQ(Logged("Allocate retain area failed, no memory: [<app>App</app>], <area>1</area>").size(), 1u);
}

TEST_F(Retain, RedownloadsRemakeChangedRetainAreasAndCarryPersistentContent) {
    Start();
    ApplicationRecord* a = Create("App");
    ASSERT_EQ(
        Load(a, kGuid1, {{16, 0, DA_RETAIN}, {16, 1, DA_RETAIN | DA_DATA}, {32, 2, DA_RETAIN | DA_PERSISTENT}}, 0),
        ERR_OK);
    Fill(a, 0, 1);
    Fill(a, 1, 2);
    for (RTS_UI32 i = 0; i < 32; ++i) a->AreaAddress[2][i] = static_cast<RTS_UI8>(i + 1);

    // Same sizes: everything stays.
    ASSERT_EQ(
        Load(a, kGuid1, {{16, 0, DA_RETAIN}, {16, 1, DA_RETAIN | DA_DATA}, {32, 2, DA_RETAIN | DA_PERSISTENT}}, 0),
        ERR_OK);
    EXPECT_TRUE(Holds(a, 0, 1));
    EXPECT_TRUE(Holds(a, 1, 2));

    // Area 0 grows: it and the retain areas after it are made anew; the persistent one keeps
    // what fits of its content.
    ASSERT_EQ(
        Load(a, kGuid1, {{24, 0, DA_RETAIN}, {16, 1, DA_RETAIN | DA_DATA}, {48, 2, DA_RETAIN | DA_PERSISTENT}}, 0),
        ERR_OK);
    EXPECT_EQ(a->AreaSize[0], 24u);
    EXPECT_TRUE(Holds(a, 0, 0));
    EXPECT_TRUE(Holds(a, 1, 0));
    ASSERT_EQ(a->AreaSize[2], 48u);
    for (RTS_UI32 i = 0; i < 32; ++i) ASSERT_EQ(a->AreaAddress[2][i], i + 1) << i;
    for (RTS_UI32 i = 32; i < 48; ++i) ASSERT_EQ(a->AreaAddress[2][i], 0) << i;
}

TEST_F(Retain, RetainsInANamedFile) {
    Start();
    ApplicationRecord* a = Create("App");
    EXPECT_EQ(AppRestoreRetainsFromFile(a, "Backup"), ERR_DONE_BY_LISTENER);  // no retain area
    ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}}, 0), ERR_OK);
    Fill(a, 0, 0x42);
    ASSERT_EQ(AppStoreRetainsInFile(a, "Backup"), ERR_OK);
    Fill(a, 0, 0);
    ASSERT_EQ(AppRestoreRetainsFromFile(a, "Backup"), ERR_OK);
    EXPECT_TRUE(Holds(a, 0, 0x42));

    // A missing file is no exception; a file of another layout is.
    EXPECT_EQ(AppRestoreRetainsFromFile(a, "Missing"), 50u);
    EXPECT_FALSE(HasOpState(a, OS_EXCEPTION));
    AppSetDataGuid(a, &kGuid2);
    EXPECT_EQ(AppRestoreRetainsFromFile2(a, "Backup", 0), 30u);
    EXPECT_FALSE(HasOpState(a, OS_EXCEPTION));
    EXPECT_EQ(AppRestoreRetainsFromFile(a, "Backup"), 30u);
    EXPECT_TRUE(HasOpState(a, OS_EXCEPTION));
    EXPECT_EQ(a->ExceptionCode, RTSEXCPT_RETAIN_IDENTITY_MISMATCH);
}

// A device's reset to origin clears the whole retain memory once the applications are deleted.
// Retain memory that something still holds stays: that of an application whose tasks could not be
// ended (kept with its memory), of a parent whose kept child shares it, and of an application
// whose deletion a component refused (it stays, and so does the retain data it runs on).
TEST_F(Retain, ADevicesResetToOriginFreesNoRetainMemoryThatIsStillHeld) {
    struct Case {
        const char* what;
        std::set<std::string> tasksStay;  // applications whose tasks cannot be ended
        bool withChild;
        bool deletionRefused;
    };
    const Case cases[] = {
        {"nothing stays", {}, false, false},
        {"an application whose tasks cannot be ended", {"App"}, false, false},
        {"a kept child over the parent's retain area", {"Child"}, true, false},
        {"an application whose deletion is refused", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P().taskLayer = true;
        Start();
        ApplicationRecord* a = Create("App");
        ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_DATA}}, 0), ERR_OK);
        AppSetProgramLoaded(a, 1);
        if (c.withChild) {
            ApplicationRecord* child = Create("Child", "App");
            ASSERT_NE(child, nullptr);
            AppSetProgramLoaded(child, 1);
        }
        const volatile RTS_UI8* retain = a->AreaAddress[0];
        ASSERT_NE(SegmentOf(const_cast<const RTS_UI8*>(retain)), nullptr);
        Fill(a, 0, 0x5C);
        P().freeTasksFailFor = c.tasksStay;
        if (c.deletionRefused) {
            Denied().insert(APPEVT_PREPARE_DELETE_APP);
            DeniedApps().insert("App");
        }
        P().calls.clear();

        AppResetAllApplications(APP_RESET_ORIGIN_DEVICE);
        EXPECT_EQ(AppFindApplicationByName("App", nullptr) != nullptr, c.deletionRefused);
        const bool held = !c.tasksStay.empty() || c.deletionRefused;
        const bool freedAll = std::find(P().calls.begin(), P().calls.end(), "RetainFreeAll") != P().calls.end();
        EXPECT_EQ(freedAll, !held);
        if (held) {
            // Read only while it is still a segment: freed, it is not there to be read.
            const bool segment = SegmentOf(const_cast<const RTS_UI8*>(retain)) != nullptr;
            EXPECT_TRUE(segment);
            for (RTS_UI32 i = 0; segment && i < 32; ++i) EXPECT_EQ(retain[i], 0x5C) << i;
            EXPECT_EQ(Logged("is kept on the reset to origin").size(), 1u);
        } else {
            EXPECT_TRUE(P().segments.empty());
        }
        Denied().clear();
        DeniedApps().clear();
        P().freeTasksFailFor.clear();
        Stop();
    }
}

// A deletion by the user takes the application's retain data. Retain memory it keeps for threads
// that could not be ended (its own, or its areas a kept child shares) still holds those data and
// is still written: the next application of the same name, with the same program, gets a segment
// of its own and starts without them.
TEST_F(Retain, RetainMemoryKeptForThreadsIsNotHandedToTheNextApplicationOfTheSameName) {
    for (const char* stays : {"App", "Child"}) {
        SCOPED_TRACE(std::string("tasks that cannot be ended: ") + stays);
        P().taskLayer = true;
        Start();
        ApplicationRecord* a = Create("App");
        ASSERT_EQ(Load(a, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_DATA}}, 0), ERR_OK);
        AppSetProgramLoaded(a, 1);
        ApplicationRecord* child = Create("Child", "App");
        ASSERT_NE(child, nullptr);
        AppSetProgramLoaded(child, 1);
        const RTS_UI8* kept = a->AreaAddress[0];
        Fill(a, 0, 0x5C);
        P().freeTasksFailFor = {stays};
        ASSERT_EQ(AppDeleteApplication(a, APP_STOP_REASON_USER), ERR_OK);
        ASSERT_EQ(AppFindApplicationByName("App", nullptr), nullptr);
        P().freeTasksFailFor.clear();

        ApplicationRecord* next = Create("App");
        ASSERT_EQ(Load(next, kGuid1, {{32, 0, DA_RETAIN}, {64, 1, DA_DATA}}, 0), ERR_OK);
        EXPECT_NE(next->AreaAddress[0], kept);
        EXPECT_FALSE(Holds(next, 0, 0x5C, 1));
        // The kept memory stays as its threads left it.
        ASSERT_NE(SegmentOf(kept), nullptr);
        for (RTS_UI32 i = 0; i < 32; ++i) EXPECT_EQ(kept[i], 0x5C) << i;
        Stop();
    }
}

TEST_F(Retain, WithoutTheRetainComponentARetainAreaCannotBeMade) {
    P().retain = false;
    Start();
    ApplicationRecord* a = Create("App");
    std::vector<AppAreaListEntry> list = {{32, 0, DA_RETAIN}};
    const RTS_GUID guid = kGuid1;
    EXPECT_EQ(AppAllocAreas(a, list.data(), 1, &guid, 0, nullptr, 0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(a->AreaAddress[0], nullptr);
    EXPECT_EQ(Logged("Allocate retain area failed, no memory: [<app>App</app>], <area>0</area>, <size>32</size>, "
                     "<type>0x0020</type>")
                  .size(),
              1u);
}

}  // namespace
