// Loading boot projects and starting their applications: the native application of this test
// program is downloaded with its boot project, the runtime started again (the list not
// configured, so that the test loads it itself), and its boot project loaded as written or as a
// test rewrites it: refusals, a header for another target, a header without a name, records cut
// short, and the start with its refusals.
#include "AppBootprojectDescribe.h"
#include "AppDownloadSupport.h"

#include "CmpSettingsItf.h"
#include "CmpDeviceItf.h"
#include "FileFaults.h"
#include "IecPack.h"
#include "SysTargetItf.h"

#include <zlib.h>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::Tag;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

RTS_UI32 Target(RTS_RESULT (*pfGet)(RTS_UI32*)) {
    RTS_UI32 value = 0;
    pfGet(&value);
    return value;
}

Bytes Guids(const RTS_GUID& code, const RTS_GUID& data) {
    Bytes bytes(sizeof(RTS_GUID) * 2);
    memcpy(bytes.data(), &code, sizeof(code));
    memcpy(bytes.data() + sizeof(code), &data, sizeof(data));
    return bytes;
}

struct HeaderSpec {
    bool name = true;
    RTS_UI32 targetType = Target(&SysTargetGetType);
    const NativeApp* parent = nullptr;  // named as the parent "Parent"
};

class BootprojectLoad : public DownloadTest {
protected:
    // Downloads the native application "App1" with its boot project; the runtime is then started
    // again on a configuration that lists it only when the test says so.
    void DownloadAndRestart(const std::string& config = "") {
        Start();
        const RTS_UI32 session = CreateAndLogin("App1");
        app_ = MakeNativeApp();
        for (const Bytes& r : DownloadRequests(session, app_.Parts(), 6)) Dispatch(r);
        ASSERT_TRUE(dir_.exists(kApp));
        const std::string file = dir_.read(kApp);
        std::vector<Tag> header;
        size_t end = 0;
        ASSERT_TRUE(HeaderTags(file, &header, &end));
        session_ = header[0].Find(dl::kTagBootSession)->U32();
        records_ = file.substr(end);
        Stop();
        Start(config);
        SettgSetStringValue(CMPAPP_SETTINGS_SECTION, "Application.1", "App1", 4);
        EntryCalls().clear();
        InitRetains().clear();
        ClearEvents();
    }
    // Writes the boot project anew with that header and those records, and its check file.
    void Rewrite(const HeaderSpec& spec, const std::string& records) {
        TagBuilder b;
        b.Begin(dl::kTagBootHeader);
        if (spec.name) b.Text(dl::kTagBootName, "App1");
        b.Data(dl::kTagBootGuids, Guids(app_.codeGuid, app_.dataGuid));
        if (spec.parent != nullptr) {
            b.Text(dl::kTagBootParentName, "Parent");
            b.Data(dl::kTagBootParentGuids, Guids(spec.parent->codeGuid, spec.parent->dataGuid));
        }
        b.U32(dl::kTagBootSession, session_);
        b.U32(dl::kTagBootTargetId, Target(&SysTargetGetId));
        b.U32(dl::kTagBootTargetType, spec.targetType);
        b.U32(dl::kTagBootTargetVersion, Target(&SysTargetGetVersion));
        b.End();
        const Bytes header = b.Build();
        std::string file(header.begin(), header.end());
        file += records;
        dir_.write(kApp, file);
        const RTS_UI32 crc = static_cast<RTS_UI32>(
            crc32(crc32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size())));
        const Bytes check = velmora::test::IecBootProjectCrcFile("App1", crc);
        dir_.write("PlcLogic/App1/App1.crc", std::string(check.begin(), check.end()));
    }
    // A check file that asks for a first load: the CRC under the tag of its kind, then the flag.
    void WriteFirstLoadCheckFile(RTS_UI32 ulCrcTag, RTS_UI32 ulCrc) {
        Bytes crcBytes(4);
        for (int i = 0; i < 4; ++i) crcBytes[i] = static_cast<RTS_UI8>(ulCrc >> (8 * i));
        crcBytes.insert(crcBytes.end(), {'A', 'p', 'p', '1', 0});
        const Bytes check = TagBuilder().Data(ulCrcTag, crcBytes).Data(APP_CRC_TAG_FLAGS, {1}).Build();
        dir_.write("PlcLogic/App1/App1.crc", std::string(check.begin(), check.end()));
    }
    static ApplicationRecord* App1() { return AppFindApplicationByName("App1", nullptr); }
    static bool Loaded() {
        ApplicationRecord* pApp = App1();
        return pApp != nullptr && app::HasOpState(pApp, OS_PROGRAM_LOADED);
    }

    static constexpr const char* kApp = "PlcLogic/App1/App1.app";
    NativeApp app_;
    RTS_UI32 session_ = 0;
    std::string records_;
};

TEST_F(BootprojectLoad, TheBootProjectIsReplayedRevalidatedAndItsSymbolFileRestored) {
    DownloadAndRestart();
    dir_.write("PlcLogic/App1/App1.boot.xml", "<symbols/>");
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}));
    EXPECT_EQ(InitRetains(), std::vector<int>{0}) << "the retain data are kept";
    EXPECT_TRUE(app::HasOpState(App1(), OS_BOOTPROJECT_VALID));
    RTS_GUID code{};
    AppGetCodeGuid(App1(), &code);
    EXPECT_EQ(memcmp(&code, &app_.codeGuid, sizeof(code)), 0);
    EXPECT_EQ(App1()->BootprojectCodeGuid.Data1, app_.codeGuid.Data1) << "taken over from the header";
    RTS_UI32 sessions = 99;
    AppNumOfActiveSessions(App1(), &sessions);
    EXPECT_EQ(sessions, 0u) << "the replay's session is gone";
    EXPECT_EQ(dir_.read("PlcLogic/App1/App1.xml"), "<symbols/>");
    EXPECT_EQ(EventIds({APPEVT_PREPARE_LOAD_BOOTPROJECT, APPEVT_LOAD_BOOTPROJECT, APPEVT_BOOTPROJECT_LOADED,
                        APPEVT_BOOTPROJECTS_LOADED}),
              (std::vector<RTS_UI32>{APPEVT_PREPARE_LOAD_BOOTPROJECT, APPEVT_LOAD_BOOTPROJECT, APPEVT_BOOTPROJECT_LOADED,
                                     APPEVT_BOOTPROJECTS_LOADED}));
    EXPECT_FALSE(Logged("Bootproject of application [<app>App1</app>] loaded").empty());

    // Loaded again: the running application makes room for the replay.
    EntryCalls().clear();
    ASSERT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"GlobalExit", "Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}));
}

// A symbol file the disk does not let the load restore from the boot project's copy is said,
// naming it (the one there before is gone: it described an earlier application's code).
TEST_F(BootprojectLoad, ASymbolFileThatCannotBeRestoredIsSaid) {
    DownloadAndRestart();
    dir_.write("PlcLogic/App1/App1.boot.xml", "<symbols/>");
    dir_.write("PlcLogic/App1/App1.xml", "<older/>");
    {
        velmora::test::FileFault full({"no room for the copy", SYSFILE_STEP_COPY, ERR_DISK_FULL}, "App1.xml");
        ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
        EXPECT_EQ(full.hits(), 1);
    }
    EXPECT_TRUE(Loaded());
    EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.xml"));
    EXPECT_EQ(Logged("could not be restored from").size(), 1u);
}

// A parent loaded early for its child is not loaded a second time by its own entry (which would
// delete the child with it): an entry whose application runs the program of its boot project is
// passed over.
TEST_F(BootprojectLoad, TheListPassesOverAnApplicationLoadedFromTheSameBootProject) {
    DownloadAndRestart();
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    ApplicationRecord* loaded = App1();
    EntryCalls().clear();
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    EXPECT_TRUE(EntryCalls().empty());
    EXPECT_EQ(App1(), loaded);
    // Asked for by name, it is loaded again.
    ASSERT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_FALSE(EntryCalls().empty());
}

// A child whose parent is not loaded yet has its parent loaded first, whose own header and load
// come between the child's header and its areas: the child keeps the GUIDs of its own header.
TEST_F(BootprojectLoad, AChildLoadedBeforeItsParentKeepsTheGuidsOfItsOwnHeader) {
    Start();
    const NativeApp parent = MakeNativeApp(2);
    for (const Bytes& r : DownloadRequests(CreateAndLogin("Parent"), parent.Parts(), 6)) Dispatch(r);
    ASSERT_TRUE(dir_.exists("PlcLogic/Parent/Parent.app"));
    Stop();
    DownloadAndRestart();
    HeaderSpec child;
    child.parent = &parent;
    Rewrite(child, records_);
    ASSERT_EQ(AppFindApplicationByName("Parent", nullptr), nullptr);

    ASSERT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    ApplicationRecord* pParent = AppFindApplicationByName("Parent", nullptr);
    ASSERT_NE(pParent, nullptr) << "loaded for its child";
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(memcmp(&App1()->BootprojectCodeGuid, &app_.codeGuid, sizeof(RTS_GUID)), 0);
    EXPECT_EQ(memcmp(&App1()->BootprojectDataGuid, &app_.dataGuid, sizeof(RTS_GUID)), 0);
    EXPECT_EQ(memcmp(&pParent->BootprojectCodeGuid, &parent.codeGuid, sizeof(RTS_GUID)), 0);
}

TEST_F(BootprojectLoad, RefusalsLeaveTheApplicationUnloadedAndAreNoFailureOfTheList) {
    DownloadAndRestart();
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Load", 0, 10);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_OPERATION_DENIED);
    EXPECT_FALSE(Logged("Loading bootproject denied of [<app>App1</app>] <source>setting</source>").empty());
    EXPECT_EQ(AppLoadBootprojects(), ERR_OK);
    EXPECT_FALSE(Loaded());
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, "App1.Load");

    Denied().insert(APPEVT_PREPARE_LOAD_BOOTPROJECT);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_OPERATION_DENIED);
    EXPECT_FALSE(Logged("Bootproject of [<app>App1</app>] denied to load <source>event</source>").empty());
    EXPECT_FALSE(Loaded());
    EXPECT_TRUE(EventIds({APPEVT_LOAD_BOOTPROJECT}).empty());
    Denied().clear();

    // Names that are not file names never become paths.
    EXPECT_EQ(AppLoadBootproject("../App1", nullptr), ERR_PARAMETER);
    EXPECT_EQ(AppLoadBootproject(nullptr, nullptr), ERR_PARAMETER);
    SettgSetStringValue(CMPAPP_SETTINGS_SECTION, "App1.Bootproject", "../x", 4);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_PARAMETER);
    EXPECT_FALSE(Loaded());
}

TEST_F(BootprojectLoad, AHeaderForAnotherTargetOrWithoutANameLoadsNothing) {
    DownloadAndRestart();
    Rewrite({.targetType = Target(&SysTargetGetType) + 1}, records_);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_TYPE_MISMATCH);
    EXPECT_FALSE(Logged("Target mismatch of bootproject: Error=ERR_TYPE_MISMATCH").empty());
    EXPECT_EQ(App1(), nullptr);

    Rewrite({.name = false}, records_);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_FAILED);
    EXPECT_FALSE(Logged("Loading bootproject <boot>App1</boot> failed").empty());
    EXPECT_EQ(App1(), nullptr);

    // A damaged check file: nothing is replayed.
    Rewrite({}, records_);
    ClearEvents();
    dir_.write("PlcLogic/App1/App1.crc", "broken");
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_FAILED);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_TRUE(EventIds({APPEVT_LOAD_BOOTPROJECT}).empty());
}

// The first load of a boot project that came without its retain data initialises them, once: the
// check file's flag goes when the load is done.
TEST_F(BootprojectLoad, TheFirstLoadFlagInitialisesTheRetainsOnceAndIsDropped) {
    DownloadAndRestart();
    Rewrite({}, records_);
    const std::string file = dir_.read(kApp);
    const RTS_UI32 crc = static_cast<RTS_UI32>(
        crc32(crc32(0L, nullptr, 0), reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size())));
    WriteFirstLoadCheckFile(APP_CRC_TAG_CRC, crc);

    ASSERT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_EQ(InitRetains(), std::vector<int>{1});
    const std::string rewritten = dir_.read("PlcLogic/App1/App1.crc");
    std::vector<Tag> tags;
    ASSERT_TRUE(velmora::test::ParseTags(Bytes(rewritten.begin(), rewritten.end()), &tags));
    ASSERT_FALSE(tags.empty());
    for (const Tag& t : tags) EXPECT_NE(t.id, APP_CRC_TAG_FLAGS);
    EXPECT_EQ(tags[0].U32(), crc);
}

TEST_F(BootprojectLoad, AnOlderCheckFileWithTheFirstLoadFlagStillFitsItsFileAfterTheLoad) {
    // A check file of the older kind (the block-wise CRC) that asks for a first load: written
    // again without the flag, it must still describe the file, or the next start refuses it.
    DownloadAndRestart();
    Rewrite({}, records_);
    char appPath[app::APP_PATH_SIZE], crcPath[app::APP_PATH_SIZE];
    ASSERT_EQ(app::BootprojectPath("App1", CMPAPP_EXT_BOOTPROJECT, appPath, sizeof(appPath)), ERR_OK);
    ASSERT_EQ(app::BootprojectPath("App1", CMPAPP_EXT_CRC, crcPath, sizeof(crcPath)), ERR_OK);
    RTS_UI32 blockwise = 0;
    ASSERT_EQ(SysFileGenerateCRC(appPath, 0, &blockwise), ERR_OK);
    WriteFirstLoadCheckFile(APP_CRC_TAG_CRC_OLD, blockwise);

    ASSERT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_EQ(InitRetains(), std::vector<int>{1});
    RTS_UI32 flags = 0;
    EXPECT_EQ(AppBootprojectCheckCrc("App1", crcPath, "App1", appPath, &flags, nullptr), 0u)
        << "the check file written after the first load no longer fits the boot project";
    EXPECT_EQ(flags, 0u);
}

TEST_F(BootprojectLoad, TheRecordsEndAtAForeignProtocolAndAFileCutShortFailsTheLoad) {
    DownloadAndRestart();
    // Behind the records, something that is no record: the replay ends there.
    std::string trailing = records_;
    trailing += std::string("\x34\x12\x10\x00", 4) + std::string(28, '\0');
    Rewrite({}, trailing);
    EXPECT_EQ(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_TRUE(Loaded());

    // Cut inside the last record: the application built so far is deleted.
    Rewrite({}, records_.substr(0, records_.size() - 10));
    EXPECT_NE(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_FALSE(Logged("Loading bootproject <boot>App1</boot> failed").empty());

    // A record header that claims more header than there is.
    std::string claims = records_;
    claims[2] = 0x40;
    Rewrite({}, claims);
    EXPECT_NE(AppLoadBootproject("App1", nullptr), ERR_OK);
    EXPECT_EQ(App1(), nullptr);
}

TEST_F(BootprojectLoad, TheStartHonoursTheSettingAndListenersAndReportsEveryAttempt) {
    DownloadAndRestart();
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    ASSERT_TRUE(Loaded());
    ClearEvents();

    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Start", 0, 10);
    EXPECT_EQ(AppStartBootprojects(), ERR_OK);
    EXPECT_FALSE(Logged("Application [<app>App1</app>] denied to start <source>setting</source>").empty());
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, "App1.Start");

    Denied().insert(APPEVT_PREPARE_START_BOOTPROJECT);
    EXPECT_EQ(AppStartBootprojects(), ERR_OK);
    EXPECT_FALSE(Logged("Application [<app>App1</app>] denied to start <source>event</source>").empty());
    EXPECT_TRUE(EventIds({APPEVT_START_BOOTPROJECT, APPEVT_BOOTPROJECT_START_DONE}).empty());
    Denied().clear();

    EXPECT_EQ(AppStartBootprojects(), ERR_OK);
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    EXPECT_FALSE(Logged("Application [<app>App1</app>] started").empty());
    EXPECT_EQ(EventIds({APPEVT_START_BOOTPROJECT, APPEVT_BOOTPROJECT_START_DONE}),
              (std::vector<RTS_UI32>{APPEVT_START_BOOTPROJECT, APPEVT_BOOTPROJECT_START_DONE}));
}

TEST_F(BootprojectLoad, InTheLockedModeOnlyAnApplicationThatRanWhenItWasLockedStarts) {
    P().operationMode = DEV_OPMODE_LOCKED;
    DownloadAndRestart();
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    ClearEvents();
    EXPECT_EQ(AppStartBootprojects(), ERR_OK);
    EXPECT_FALSE(Logged("Application [<app>App1</app>] denied to start <source>locked mode</source>").empty());
    EXPECT_TRUE(EventIds({APPEVT_BOOTPROJECT_START_DONE}).empty());
    EXPECT_NE(AppGetState(App1(), nullptr), AS_RUN);
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, "App1.LockedState", AS_RUN, 10);
    EXPECT_EQ(AppStartBootprojects(), ERR_OK);
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
}

TEST_F(BootprojectLoad, TheRuntimeLoadsTheListedBootProjectWhenItStarts) {
    DownloadAndRestart();
    Stop();
    Start("[CmpApp]\nApplication.1=App1\n");
    EXPECT_TRUE(Loaded());
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    EXPECT_FALSE(Logged("Application [<app>App1</app>] started").empty());
}

}  // namespace

namespace {

using velmora::test::ServiceReply;

std::vector<RTS_UI16> Results(const ServiceReply& reply) {
    std::vector<RTS_UI16> results;
    for (const Tag& t : reply.tags) {
        if (t.id == 1) results.push_back(t.U16());
    }
    return results;
}

TEST_F(BootprojectLoad, TheReloadServiceLoadsTheNamesInOrderOrTheWholeList) {
    DownloadAndRestart();
    const Bytes two =
        TagBuilder().Begin(0x81).Text(0x10, "App1").End().Begin(0x81).Text(0x10, "Nobody").End().Build();
    const std::vector<RTS_UI16> results = Results(Call(SRV_APP_RELOAD_BOOTPROJECTS, two));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], 0);
    EXPECT_NE(results[1], 0) << "no boot project of that name";
    EXPECT_TRUE(Loaded());
    RTS_I32 load = 0;
    EXPECT_EQ(SettgGetIntValue(CMPAPP_SETTINGS_SECTION, "App1.Load", &load, 0, 0), ERR_OK);
    EXPECT_EQ(load, 1);

    // Without a name: the whole list, as at start-up.
    EXPECT_EQ(Results(Call(SRV_APP_RELOAD_BOOTPROJECTS, TagBuilder().U32(0x22, 0).Build())), std::vector<RTS_UI16>{0});
    EXPECT_TRUE(Loaded());
    // A name that is no file name is neither a key nor a path.
    EXPECT_EQ(Results(Call(SRV_APP_RELOAD_BOOTPROJECTS, TagBuilder().Begin(0x81).Text(0x10, "../App1").End().Build())),
              std::vector<RTS_UI16>{ERR_PARAMETER});
}

TEST_F(BootprojectLoad, TheRegistrationServiceListsTheNamesAndMarksTheirRetainsForTheFirstLoad) {
    Start();
    const Bytes names =
        TagBuilder().Begin(0x81).Text(0x10, "Second").Data(0x10, {}).Text(0x10, "a/b").End().Build();
    EXPECT_EQ(Results(Call(SRV_APP_REGISTER_BOOTPROJECT, names)),
              (std::vector<RTS_UI16>{0, ERR_PARAMETER, ERR_PARAMETER}));
    char entry[64] = "";
    RTS_I32 length = sizeof(entry);
    SettgGetStringValue(CMPAPP_SETTINGS_SECTION, "Application.1", entry, &length, "", 0);
    EXPECT_STREQ(entry, "Second");
    RTS_I32 first = 0;
    SettgGetIntValue(CMPAPP_SETTINGS_SECTION, "Second.FirstLoadInitRetains", &first, 0, 0);
    EXPECT_EQ(first, 1);
}

TEST_F(BootprojectLoad, ManagingStoredBootProjectsNeedsTheRightToCreateAndDelete) {
    P().userManager = true;
    P().user.refusals["Device.PlcLogic"] = ERR_ACCESS_DENIED;
    Start();
    const Bytes name = TagBuilder().Begin(0x81).Text(0x10, "Second").End().Build();
    for (RTS_UI16 service : {SRV_APP_RELOAD_BOOTPROJECTS, SRV_APP_REGISTER_BOOTPROJECT}) {
        const ServiceReply refused = Call(service, name);
        EXPECT_TRUE(Results(refused).empty()) << service;
        EXPECT_NE(refused.Find(0x82), nullptr) << service;
    }
    char entry[64] = "";
    RTS_I32 length = sizeof(entry);
    SettgGetStringValue(CMPAPP_SETTINGS_SECTION, "Application.1", entry, &length, "", 0);
    EXPECT_STREQ(entry, "");
}

}  // namespace

namespace {

TEST_F(BootprojectLoad, AReceivedSymbolFileGoesToItsApplicationAndTheArchiveIsAnnounced) {
    DownloadAndRestart();
    ASSERT_EQ(AppLoadBootprojects(), ERR_OK);
    ClearEvents();
    dir_.write("incoming/Archive.PRJ", "archive");
    PostFileTransfer("incoming/Archive.PRJ", true, false);
    EXPECT_EQ(EventIds({APPEVT_ARCHIVE_RECEIVED}), std::vector<RTS_UI32>{APPEVT_ARCHIVE_RECEIVED});
    EXPECT_TRUE(dir_.exists("incoming/Archive.PRJ"));

    // Only a file that arrived: the start of a transfer, or an upload, moves nothing.
    dir_.write("incoming/App1.xml", "<symbols/>");
    PostFileTransfer("incoming/App1.xml", true, true);
    PostFileTransfer("incoming/App1.xml", false, false);
    EXPECT_TRUE(dir_.exists("incoming/App1.xml"));
    EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.xml"));

    // From a folder where the application's files do not lie it is not taken: the right to write
    // there does not reach the application's own symbol files.
    PostFileTransfer("incoming/App1.xml", true, false);
    EXPECT_TRUE(dir_.exists("incoming/App1.xml"));
    EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.xml"));
    EXPECT_FALSE(dir_.exists("PlcLogic/App1/App1.boot.xml"));

    // From the folder that holds the applications' folders it goes to the application's.
    dir_.write("PlcLogic/App1.xml", "<symbols/>");
    PostFileTransfer("$PlcLogic$/App1.xml", true, false);
    EXPECT_EQ(dir_.read("PlcLogic/App1/App1.xml"), "<symbols/>");
    EXPECT_EQ(dir_.read("PlcLogic/App1/App1.boot.xml"), "<symbols/>");
    EXPECT_FALSE(dir_.exists("PlcLogic/App1.xml"));

    // A symbol file that already lies in its place stays; one of no application is left alone.
    PostFileTransfer("$PlcLogic$/App1/App1.xml", true, false);
    EXPECT_EQ(dir_.read("PlcLogic/App1/App1.xml"), "<symbols/>");
    dir_.write("incoming/Unknown.xml", "x");
    dir_.write("incoming/App1", "not a symbol file");
    PostFileTransfer("incoming/Unknown.xml", true, false);
    PostFileTransfer("incoming/App1", true, false);
    EXPECT_TRUE(dir_.exists("incoming/Unknown.xml"));
    EXPECT_TRUE(dir_.exists("incoming/App1"));
}

}  // namespace
