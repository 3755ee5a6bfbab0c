// Login, logout, creation and the file-consistency check through the service server: their
// reply tags, the application sessions they make and end, the sessions' binding to their
// channel and online session, and the access checks with their refusal block.
#include "AppTestSupport.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "CmpUserDBItf.h"
#include "CmpUserDBObjectsItf.h"
#include "FakeChannelServer.h"
#include "SysFileItf.h"

#include <cstring>
#include <string>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

class AppLogin : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        P().userManager = true;
    }

    static Bytes CreateRequest(const std::string& name, const std::string& parent = "") {
        TagBuilder b;
        b.Begin(0x81).Text(0x10, name);
        if (!parent.empty()) b.Text(0x12, parent);
        return b.End().Build();
    }
    static Bytes SessionTags(std::initializer_list<RTS_UI32> ids) {
        TagBuilder b;
        for (RTS_UI32 id : ids) b.U32(0, id);
        return b.Build();
    }
    // The result in a login reply's tag 0x81 / 0x10, -1 when there is none.
    static int LoginResult(const ServiceReply& reply) {
        const Tag* outer = reply.Find(0x81);
        const Tag* result = outer != nullptr ? outer->Find(0x10) : nullptr;
        return result != nullptr ? result->U16() : -1;
    }
    static bool OnlyAccessError(const ServiceReply& reply, RTS_UI16 refusal, const std::string& object) {
        if (reply.tags.size() != 2 || reply.tags[0].id != 0x82 || reply.tags[1].id != 0x83) return false;
        const Tag* code = reply.tags[0].Find(0x20);
        const Tag* path = reply.tags[1].Find(0x03);
        return code != nullptr && code->U16() == refusal && path != nullptr &&
               std::string(reinterpret_cast<const char*>(path->content.data())) == object;
    }
};

TEST_F(AppLogin, CreateLoginLogoutAndConsistencyAnswerWithTheirTags) {
    Start();
    ServiceReply reply = Call(SRV_APP_CREATE, CreateRequest("App1"));
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.content, TagBuilder().U16(1, 0).Build());
    ApplicationRecord* app = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(app, nullptr);
    const RTS_GUID code{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
    AppSetCodeGuid(app, &code);

    // Two logins of one online session: two application sessions.
    reply = Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build());
    ASSERT_EQ(reply.tags.size(), 1u);
    const Tag* result = reply.Find(0x81)->Find(0x10);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->content.size(), 2u + 4 + 16 + 16);
    EXPECT_EQ(result->position % 4, 2u) << "the result ends on a 4-byte boundary";
    EXPECT_EQ(result->U16(), 0);
    const RTS_UI32 first = result->U32(2);
    EXPECT_NE(first & 0x80000000u, 0u);
    EXPECT_EQ(memcmp(result->content.data() + 6, &code, sizeof(code)), 0);
    EXPECT_EQ(reply.Find(0x81)->Find(0x12), nullptr) << "no persistent data";
    const RTS_UI32 second = Login("App1");
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(Events().back().eventId, APPEVT_SESSION_LOGIN);
    EXPECT_EQ(Events().back().value, second);
    RTS_UI32 count = 0;
    EXPECT_EQ(AppNumOfActiveSessions(app, &count), ERR_OK);
    EXPECT_EQ(count, 2u);

    // One logout tag per session, answered in order; the other session stays.
    ClearEvents();
    reply = Call(SRV_APP_LOGOUT, SessionTags({first, 0x8000DEADu}));
    EXPECT_EQ(reply.content, TagBuilder().U16(0, 0).U16(1, ERR_APP_NO_SESSION).Build());
    EXPECT_EQ(EventIds({APPEVT_SESSION_LOGOUT}), std::vector<RTS_UI32>{APPEVT_SESSION_LOGOUT});
    EXPECT_EQ(AppFindSessionById(first), nullptr);
    EXPECT_EQ(AppFindApplicationBySessionId(second, nullptr), app);

    // The program is not loaded: the check cannot be made and never reads as consistent.
    reply = Call(SRV_APP_FILE_CONSISTENCY, SessionTags({second, first}));
    EXPECT_EQ(reply.content, TagBuilder().Data(2, Bytes{1, 0, 0, 0}).U16(1, ERR_APP_NO_SESSION).Build());

    // The checks asked for: create/delete for the creation, view for each login.
    const auto& checks = P().user.checks;
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].object, "Device.PlcLogic.App1");
    EXPECT_EQ(checks[0].rights, APP_RIGHT_CREATE_DELETE);
    EXPECT_EQ(checks[1].rights, APP_RIGHT_VIEW);
    EXPECT_EQ(checks[1].sessionId, kSession);
}

TEST_F(AppLogin, ConsistencyComparesTheBootProjectWithTheLoadedProgram) {
    Start();
    ApplicationRecord* app = Create("App1");
    const RTS_GUID code{1, 2, 3, {4}};
    const RTS_GUID data{5, 6, 7, {8}};
    AppSetCodeGuid(app, &code);
    AppSetDataGuid(app, &data);
    AppSetProgramLoaded(app, 1);
    const RTS_UI32 session = Login("App1");
    auto consistency = [&] {
        const ServiceReply reply = Call(SRV_APP_FILE_CONSISTENCY, SessionTags({session}));
        const Tag* tag = reply.Find(2);
        return tag != nullptr ? std::make_pair<int, int>(tag->U16(), tag->U16(2)) : std::make_pair(-1, -1);
    };
    // No boot project at all.
    EXPECT_EQ(consistency(), std::make_pair(1, int{ERR_NOT_IMPLEMENTED}));

    // A boot project of this program with its check file: consistent.
    Bytes header = TagBuilder().Begin(0x81).Data(0x71, [&] {
        Bytes guids(32);
        memcpy(guids.data(), &code, 16);
        memcpy(guids.data() + 16, &data, 16);
        return guids;
    }()).End().Build();
    dir_.write("PlcLogic/App1/App1.app", std::string(header.begin(), header.end()));
    RTS_UI32 crc = 0;
    ASSERT_EQ(SysFileGenerateCRC3("$PlcLogic$/App1/App1.app", 0, &crc, 0), ERR_OK);
    Bytes crcTag = TagBuilder().Data(0xD31, Bytes{static_cast<RTS_UI8>(crc), static_cast<RTS_UI8>(crc >> 8),
                                                  static_cast<RTS_UI8>(crc >> 16), static_cast<RTS_UI8>(crc >> 24)})
                       .Build();
    dir_.write("PlcLogic/App1/App1.crc", std::string(crcTag.begin(), crcTag.end()));
    EXPECT_EQ(consistency(), std::make_pair(0, int{ERR_NOT_IMPLEMENTED}));

    // Another program in the file, or a file its check file does not describe.
    const RTS_GUID other{9, 9, 9, {9}};
    AppSetDataGuid(app, &other);
    EXPECT_EQ(consistency().first, 1);
    AppSetDataGuid(app, &data);
    dir_.write("PlcLogic/App1/App1.crc", std::string(TagBuilder().Data(0xD31, Bytes{0, 0, 0, 0}).Build().size(), '\0'));
    EXPECT_EQ(consistency().first, 1);
    EXPECT_FALSE(Logged("corrupt").empty());
}

// A request holds every application its lookups find, however many. The check of service 40
// for six session tags: while the request checks the fifth application, that application is
// deleted and a new one created. Its block is not the new one's before the request has ended.
struct DeletionDuringCheck {
    ApplicationRecord* victim = nullptr;
    ApplicationRecord* created = nullptr;
    bool victimFreeWhileHeld = false;
};

void DeleteAtTheCheckOfTheVictim(EventParameter* pEventParam) {
    auto* test = static_cast<DeletionDuringCheck*>(pEventParam->pUserParameter);
    const auto* entry = static_cast<const EVTPARAM_LogAdd*>(pEventParam->pParameter);
    // The victim's check logs that its boot project has no check file; once is enough.
    if (test->created != nullptr || entry->pszInfo == nullptr || strstr(entry->pszInfo, "No CRC file") == nullptr) return;
    ApplicationRecord* victim = test->victim;
    test->created = victim;  // no second deletion from the lines the deletion writes
    ASSERT_EQ(AppDeleteApplication(victim, APP_STOP_REASON_DELETE), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    test->created = AppCreateApplication("Newcomer", nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    test->victimFreeWhileHeld = OnFreeList(victim);
}

TEST_F(AppLogin, AConsistencyCheckHoldsEveryApplicationItsSessionsNameUntilItEnds) {
    Start();
    std::vector<ApplicationRecord*> apps;
    Bytes tags;
    for (int i = 1; i <= 6; ++i) {
        const std::string name = "App" + std::to_string(i);
        apps.push_back(Create(name.c_str()));
        AppSetProgramLoaded(apps.back(), 1);
        const RTS_UI32 session = Login(name);
        ASSERT_NE(session, 0u);
        const Bytes tag = SessionTags({session});
        tags.insert(tags.end(), tag.begin(), tag.end());
    }
    // The fifth has a boot project of its program (no GUIDs yet) without the check file.
    const Bytes header = TagBuilder().Begin(0x81).Data(0x71, Bytes(32, 0)).End().Build();
    dir_.write("PlcLogic/App5/App5.app", std::string(header.begin(), header.end()));

    DeletionDuringCheck test;
    test.victim = apps[4];
    const RTS_HANDLE logAdd = EventOpen(EVT_LogAdd, CMPID_CmpLog, nullptr);
    ASSERT_NE(logAdd, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction2(logAdd, &DeleteAtTheCheckOfTheVictim, 0, &test), ERR_OK);
    const ServiceReply reply = Call(SRV_APP_FILE_CONSISTENCY, tags);
    EventUnregisterCallbackFunction2(logAdd, &DeleteAtTheCheckOfTheVictim, &test);
    EventClose(logAdd);

    ASSERT_NE(test.created, nullptr) << "the fifth application's check was reached";
    EXPECT_NE(test.created, apps[4]) << "the fifth application's block went to a new application during the request";
    EXPECT_FALSE(test.victimFreeWhileHeld);
    EXPECT_EQ(reply.tags.size(), 6u);
    EXPECT_TRUE(OnFreeList(apps[4])) << "given back once the request has ended";
}

TEST_F(AppLogin, ALoginDuringADownloadIsRefusedUnlessTheDownloadOnlyStores) {
    Start();
    ApplicationRecord* app = Create("App1");
    EXPECT_EQ(LoginResult(Call(SRV_APP_LOGIN, TagBuilder().Text(1, "Nothing").Build())), ERR_APP_MISSING);
    AppSetOperatingState(app, OS_DOWNLOAD);
    EXPECT_EQ(LoginResult(Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build())), ERR_APP_MISSING);
    RTS_UI32 count = 1;
    AppNumOfActiveSessions(app, &count);
    EXPECT_EQ(count, 0u);
    AppSetOperatingState(app, OS_STORE_BOOTPROJECT_ONLY);
    EXPECT_NE(Login("App1"), 0u);
    EXPECT_FALSE(app::HasOpState(app, OS_DOWNLOAD));
}

TEST_F(AppLogin, ASessionIdServesOnlyTheChannelAndOnlineSessionThatLoggedIn) {
    Start();
    ApplicationRecord* app = Create("App1");
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 session = Login("App1");
    ASSERT_NE(session, 0u);
    // Another channel knows nothing of it.
    EXPECT_EQ(Call(kOtherChannel, SRV_APP_FILE_CONSISTENCY, SessionTags({session})).content,
              TagBuilder().U16(1, ERR_APP_NO_SESSION).Build());
    EXPECT_EQ(Call(kOtherChannel, SRV_APP_LOGOUT, SessionTags({session})).content,
              TagBuilder().U16(1, ERR_APP_NO_SESSION).Build());
    // Nor does another login on the same channel.
    sessions_[kChannel] = 0x80003333u;
    fakechannel::SetSession(kChannel, 0x80003333u);
    EXPECT_EQ(Call(SRV_APP_LOGOUT, SessionTags({session})).content, TagBuilder().U16(1, ERR_APP_NO_SESSION).Build());
    // The runtime's own callers see it; its own login ends it.
    EXPECT_EQ(AppFindApplicationBySessionId(session, nullptr), app);
    sessions_[kChannel] = kSession;
    fakechannel::SetSession(kChannel, kSession);
    EXPECT_EQ(Call(SRV_APP_LOGOUT, SessionTags({session})).content, TagBuilder().U16(0, 0).Build());
}

TEST_F(AppLogin, ARefusedCheckLeavesOnlyTheAccessErrorBlock) {
    Start();
    Create("App1");
    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    P().user.refusals["Device.PlcLogic.New"] = ERR_FAILED;
    EXPECT_TRUE(OnlyAccessError(Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build()), ERR_ACCESS_DENIED,
                                "Device.PlcLogic.App1"));
    EXPECT_TRUE(OnlyAccessError(Call(SRV_APP_CREATE, CreateRequest("New")), ERR_FAILED, "Device.PlcLogic.New"));
    EXPECT_EQ(AppFindApplicationByName("New", nullptr), nullptr);
    // A child needs the right on its parent first.
    EXPECT_TRUE(OnlyAccessError(Call(SRV_APP_CREATE, CreateRequest("Child", "App1")), ERR_ACCESS_DENIED,
                                "Device.PlcLogic.App1"));

    // Whatever the service wrote before the refusal is dropped.
    alignas(4) RTS_UI8 buffer[512];
    BTagWriter writer;
    ASSERT_EQ(BTagWriterInit(&writer, buffer, sizeof(buffer)), ERR_OK);
    BTagWriteSingleTag(&writer, 0x44, BTAG_ALIGN_4_0, 0, "earlier", 8);
    EXPECT_EQ(AppHasAccessRights("App1", nullptr, APP_RIGHT_VIEW, kSession, &writer), ERR_ACCESS_DENIED);
    RTS_UI32 size = 0;
    ASSERT_EQ(BTagWriterFinish(&writer, nullptr, &size), ERR_OK);
    std::vector<Tag> tags;
    ASSERT_TRUE(velmora::test::ParseTags(Bytes(buffer, buffer + size), &tags));
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].id, 0x82u);

    // The object each form of the call checks.
    P().user.checks.clear();
    AppHasAccessRights(nullptr, nullptr, APP_RIGHT_VIEW, kSession, nullptr);
    AppHasAccessRights("App1", "", APP_RIGHT_VIEW, kSession, nullptr);
    AppHasAccessRights("App1", APP_OBJECT_CMODULE_INTEGRATION, APP_RIGHT_MODIFY, kSession, nullptr);
    AppHasAccessRights(nullptr, APP_OBJECT_BACKUP_RESTORE, APP_RIGHT_VIEW, kSession, nullptr);
    std::vector<std::string> objects;
    for (const AccessCheck& c : P().user.checks) objects.push_back(c.object);
    EXPECT_EQ(objects, (std::vector<std::string>{"Device.PlcLogic", "Device.PlcLogic.App1",
                                                 "Device.PlcLogic.App1.__C-ModuleIntegration__",
                                                 "Device.PlcLogic.__Backup&Restore"}));
}

// A creation with a name that is no file name: a client without the right to create applications
// gets the access-error block and makes no line, however often it asks; one with the right is
// answered 1281, and its repeats are counted, not written.
TEST_F(AppLogin, AnInvalidNameIsCheckedForRightsFirstAndLoggedOnceForManyRequests) {
    Start();
    const std::string line = "Application not created: the name is not a valid file name";
    P().user.refusals["Device.PlcLogic"] = ERR_ACCESS_DENIED;
    P().user.checks.clear();
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(OnlyAccessError(Call(SRV_APP_CREATE, CreateRequest("../App" + std::to_string(i))),
                                    ERR_ACCESS_DENIED, "Device.PlcLogic"));
    }
    EXPECT_EQ(P().user.checks.size(), 500u);
    EXPECT_TRUE(Logged(line).empty());

    P().user.refusals.clear();
    const std::pair<std::string, std::string> names[] = {{"../App", ""}, {"App1", "a/b"}, {"", ""}};
    for (int i = 0; i < 500; ++i) {
        const auto& [name, parent] = names[i % 3];
        ASSERT_EQ(Call(SRV_APP_CREATE, CreateRequest(name, parent)).content,
                  TagBuilder().U16(1, ERR_APP_MISSING).Build());
    }
    EXPECT_EQ(Logged(line).size(), 1u);
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr);
}

TEST_F(AppLogin, CreationReplacesAnApplicationUnlessAStoringDownloadKeepsItsProgram) {
    Start("[CmpApp]\nBootproject.StoreOnlyOnDownload=1\n");
    EXPECT_EQ(Call(SRV_APP_CREATE, CreateRequest("App1")).content, TagBuilder().U16(1, 0).Build());
    ApplicationRecord* app = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(app::HasOpState(app, OS_STORE_BOOTPROJECT_ONLY));
    // An empty application of that name is replaced; a loaded one stays.
    EXPECT_EQ(Call(SRV_APP_CREATE, CreateRequest("App1")).content, TagBuilder().U16(1, 0).Build());
    app = AppFindApplicationByName("App1", nullptr);
    AppSetProgramLoaded(app, 1);
    EXPECT_EQ(Call(SRV_APP_CREATE, CreateRequest("App1")).content, TagBuilder().U16(1, ERR_APP_EXISTS).Build());
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), app);

    // Names that could not be files, and missing parents.
    for (const char* name : {"../x", "a/b", ".hidden", ""}) {
        EXPECT_EQ(Call(SRV_APP_CREATE, CreateRequest(name)).content, TagBuilder().U16(1, ERR_APP_MISSING).Build())
            << name;
    }
    EXPECT_EQ(Call(SRV_APP_CREATE, CreateRequest("Child", "Nobody")).content,
              TagBuilder().U16(1, ERR_APP_MISSING).Build());

    // A replayed creation hands its failure to the loader; an online one answers ERR_OK.
    Bytes request = ServiceRequest(SRV_APP_CREATE, CreateRequest("Child", "Nobody"));
    auto* header = reinterpret_cast<ServiceHeader*>(request.data());
    alignas(8) RTS_UI8 space[256];
    for (RTS_UI32 replay : {0u, 1u}) {
        DataUnit reply{space, sizeof(space)};
        EXPECT_EQ(AppServiceDispatch(header, request.data() + 20, header->ContentSize, &reply, replay,
                                     APP_SESSION_NO_CHANNEL),
                  replay != 0 ? ERR_APP_MISSING : ERR_OK);
    }
}

TEST_F(AppLogin, TheCheckWordsOfPersistentDataComeWithTheLogin) {
    Start();
    ApplicationRecord* app = Create("App1");
    // Area 2 persistent with its check words at 32 and 36; area 3 a persistent area too short
    // to hold them.
    alignas(8) RTS_UI8 persistent[64] = {};
    alignas(8) RTS_UI8 tiny[16] = {};
    const RTS_UI32 words[2] = {0xA1B2C3D4u, 0x01020304u};
    memcpy(persistent + 32, words, sizeof(words));
    app->AreaAddress[2] = persistent;
    app->AreaType[2] = DA_RETAIN | DA_PERSISTENT;
    app->AreaSize[2] = sizeof(persistent);
    app->AreaAddress[3] = tiny;
    app->AreaType[3] = DA_PERSISTENT;
    app->AreaSize[3] = sizeof(tiny);
    ServiceReply reply = Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build());
    const Tag* outer = reply.Find(0x81);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->children.size(), 2u);
    EXPECT_EQ(outer->children[1].id, 0x12u);
    EXPECT_EQ(outer->children[1].U32(), words[0]);
    EXPECT_EQ(outer->children[1].U32(4), words[1]);
    app->AreaAddress[2] = app->AreaAddress[3] = nullptr;

    // With a persistent-info segment its block alone counts: here at offset 64 of area 1.
    alignas(8) RTS_UI8 area0[128] = {};
    alignas(8) RTS_UI8 area1[128] = {};
    auto* table = reinterpret_cast<AppSegmentTable*>(area0);
    auto* segment = reinterpret_cast<AppSegment*>(area0 + 32);
    *segment = AppSegment{0x120, 1, 64, 40, 0};
    *table = AppSegmentTable{1, segment};
    const RTS_UI32 segmentWords[2] = {0x0BADF00Du, 0x12345678u};
    memcpy(area1 + 64 + 32, segmentWords, sizeof(segmentWords));
    app->AreaAddress[0] = area0;
    app->AreaSize[0] = sizeof(area0);
    app->AreaType[0] = DA_DATA;
    app->AreaAddress[1] = area1;
    app->AreaSize[1] = sizeof(area1);
    app->AreaType[1] = DA_DATA;
    app->SegmentTableRef = AppLocationRef{1, 0, 0};
    reply = Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build());
    outer = reply.Find(0x81);
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(outer->children.size(), 2u);
    EXPECT_EQ(outer->children[1].U32(), segmentWords[0]);
    EXPECT_EQ(outer->children[1].U32(4), segmentWords[1]);

    // A segment whose block lies in no area of the family: no session is left behind.
    RTS_UI32 before = 0;
    AppNumOfActiveSessions(app, &before);
    segment->ulOffset = 100;
    EXPECT_EQ(LoginResult(Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build())), ERR_APP_SEGMENT_AREA_MISSING);
    RTS_UI32 after = 0;
    AppNumOfActiveSessions(app, &after);
    EXPECT_EQ(after, before);
    app->SegmentTableRef = AppLocationRef{};
    app->AreaAddress[0] = app->AreaAddress[1] = nullptr;
}

TEST_F(AppLogin, RightsObjectsFollowTheApplications) {
    Start();
    const auto& objects = P().user.objects;
    EXPECT_EQ(objects.at("Device.PlcLogic"), 0xFu);
    EXPECT_EQ(objects.at("Device.PlcLogic.__Backup&Restore"), 0x3u);
    const std::string name(APP_MAX_NAME_LEN, 'n');
    ApplicationRecord* app = Create(name.c_str());
    EXPECT_EQ(objects.at("Device.PlcLogic." + name), 0xFu);
    EXPECT_EQ(objects.at("Device.PlcLogic." + name + ".__C-ModuleIntegration__"), 0x2u);
    AppDeleteApplication(app, APP_STOP_REASON_USER);
    EXPECT_EQ(objects.count("Device.PlcLogic." + name), 0u);
    EXPECT_EQ(objects.count("Device.PlcLogic." + name + ".__C-ModuleIntegration__"), 0u);
    // At shutdown the objects keep what is configured on them for the rights file.
    Create("Kept");
    Stop();
    EXPECT_EQ(objects.count("Device.PlcLogic"), 1u);
    EXPECT_EQ(objects.count("Device.PlcLogic.Kept"), 1u);
}

}  // namespace

// A dot in an application's name puts its rights objects below those of the application named
// by what stands before the dot ("Device.PlcLogic.A.V2" below "Device.PlcLogic.A"), in the user
// manager's own tree. Deleting "A" takes its own objects, and keeps those of the live "A.V2" with
// what was configured on them (and the object of "A" that holds them). A name that only begins
// with "A" ("AB") lies beside it. A child so named goes first when its parent is deleted.
TEST_F(AppTest, ADeletionKeepsTheRightsObjectsOfAnotherApplicationBelowItsOwn) {
    P().realUserManager = true;
    Start();
    ApplicationRecord* first = Create("A");
    ASSERT_NE(Create("A.V2"), nullptr);
    ASSERT_NE(Create("AB"), nullptr);
    const std::string cmodule = std::string(".") + APP_OBJECT_CMODULE_INTEGRATION;
    auto exists = [](const std::string& path) {
        const RTS_HANDLE h = UserDBObjectOpen(path.c_str(), nullptr);
        if (h != RTS_INVALID_HANDLE) UserDBObjectClose(h);
        return h != RTS_INVALID_HANDLE;
    };
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hGroup = UserDBGroupAdd("Operators", &result);
    ASSERT_NE(hGroup, RTS_INVALID_HANDLE) << result;
    const RTS_HANDLE hV2 = UserDBObjectOpen("Device.PlcLogic.A.V2", nullptr);
    ASSERT_NE(hV2, RTS_INVALID_HANDLE);
    ASSERT_EQ(UserDBObjectAddGroup(hV2, hGroup), ERR_OK);
    ASSERT_EQ(UserDBObjectSetGroupRights(hV2, hGroup, APP_RIGHT_VIEW | APP_RIGHT_EXECUTE), ERR_OK);

    ASSERT_EQ(AppDeleteApplication(first, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_FALSE(exists("Device.PlcLogic.A" + cmodule));
    EXPECT_TRUE(exists("Device.PlcLogic.A.V2"));
    EXPECT_TRUE(exists("Device.PlcLogic.A.V2" + cmodule));
    const RTS_HANDLE hKept = UserDBObjectOpen("Device.PlcLogic.A.V2", nullptr);
    RTS_UI32 rights = 0, denied = 0;
    EXPECT_EQ(UserDBObjectGetGroupRights(hKept, hGroup, &rights, &denied), ERR_OK);
    EXPECT_EQ(rights, static_cast<RTS_UI32>(APP_RIGHT_VIEW | APP_RIGHT_EXECUTE));
    EXPECT_TRUE(exists("Device.PlcLogic.AB"));

    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("AB", nullptr), APP_STOP_REASON_USER), ERR_OK);
    EXPECT_FALSE(exists("Device.PlcLogic.AB"));
    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("A.V2", nullptr), APP_STOP_REASON_USER), ERR_OK);
    EXPECT_FALSE(exists("Device.PlcLogic.A.V2"));

    // A child named below its parent goes with the parent's deletion, and the parent's object with it.
    ApplicationRecord* parent = Create("P");
    ASSERT_NE(Create("P.C", "P"), nullptr);
    ASSERT_EQ(AppDeleteApplication(parent, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(AppFindApplicationByName("P.C", nullptr), nullptr);
    EXPECT_FALSE(exists("Device.PlcLogic.P"));
}

// An application's rights object is its name below "Device.PlcLogic"; a name that ends in the
// C-module child would make another application's C-module object its own: its rights set to all
// four, and removed with it, taking what was configured there.
TEST_F(AppLogin, AnApplicationNameCannotBeAnotherApplicationsCModuleObject) {
    Start();
    const auto& objects = P().user.objects;
    Create("App1");
    const std::string cmodule = std::string("Device.PlcLogic.App1.") + APP_OBJECT_CMODULE_INTEGRATION;
    for (const std::string& name : {std::string("App1.") + APP_OBJECT_CMODULE_INTEGRATION,
                                   std::string("App1.__c-moduleintegration__")}) {
        SCOPED_TRACE(name);
        RTS_RESULT result = ERR_OK;
        ApplicationRecord* alias = AppCreateApplication(name.c_str(), nullptr, &result);
        EXPECT_EQ(alias, nullptr);
        EXPECT_NE(result, ERR_OK);
        if (alias != nullptr) AppDeleteApplication(alias, APP_STOP_REASON_USER);
        ASSERT_EQ(objects.count(cmodule), 1u);
        EXPECT_EQ(objects.at(cmodule), 0x2u);
    }
    // A dot in a name is fine otherwise.
    EXPECT_NE(Create("App1.V2"), nullptr);
}
