// The download service over the service server's channel doubles, with an application made of
// this test program's own functions: a download in one request and in several, its boot
// project and the replay of it, the checks of the frame (order, sequence, sessions, refusals)
// and of every content tag (places outside their areas, unresolved external references,
// property accessors, the code initialisation's values).
#include "AppBootprojectDescribe.h"
#include "AppDownloadSupport.h"

#include "CmpSettingsItf.h"
#include "SysExceptItf.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace apptest;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;
namespace dl = velmora::test::download;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Area content whose data child says it holds more bytes than it does.
Bytes LongerThanItsTag() {
    TagBuilder tags;
    tags.Begin(dl::kTagAreaContent).Begin(dl::kTagAreaChunk);
    dl::AddLocation(tags, dl::kTagChunkLocation, {kDataArea, 0});
    tags.Data(dl::kTagChunkData, Join({dl::Le32(200), Bytes(4, 1)}));
    return tags.End().End().Build();
}

Bytes U16s(std::initializer_list<RTS_UI16> values) {
    Bytes bytes;
    for (RTS_UI16 v : values) {
        bytes.push_back(static_cast<RTS_UI8>(v));
        bytes.push_back(static_cast<RTS_UI8>(v >> 8));
    }
    return bytes;
}

class Download : public DownloadTest {
protected:
    ServiceReply Send(const Bytes& request, RTS_UI16 service = SRV_APP_DOWNLOAD, RTS_UI32 channel = kChannel) {
        return Call(channel, service, request);
    }
    // Downloads the parts in one request: the reply.
    ServiceReply DownloadParts(RTS_UI32 session, std::initializer_list<Bytes> parts, RTS_UI16 flags = kCreateBootproject) {
        Bytes request = HeaderTags(session, flags);
        for (const Bytes& p : parts) request.insert(request.end(), p.begin(), p.end());
        return Send(request);
    }
    // App1 created, logged in to and downloaded: the application session.
    RTS_UI32 DownloadApp1() {
        const RTS_UI32 session = CreateAndLogin("App1");
        for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
        return session;
    }
    std::string PlcFile(const std::string& app, const std::string& extension) {
        return dir_.file("PlcLogic/" + app + "/" + app + extension);
    }
    static RTS_UI16 CodeInitResult(const ServiceReply& reply) {
        const velmora::test::Tag* tag = reply.Find(6);
        return tag != nullptr ? tag->U16() : 0xFFFF;
    }
    static std::string Registered(int index) {
        char value[80] = "";
        RTS_I32 length = sizeof(value);
        SettgGetStringValue(CMPAPP_SETTINGS_SECTION, ("Application." + std::to_string(index)).c_str(), value, &length,
                            "", 0);
        return value;
    }
};

TEST_F(Download, InOneRequestOrInSeveralTheApplicationIsLoadedAndItsBootProjectWritten) {
    for (size_t partsPerRequest : {6, 2, 1}) {
        SCOPED_TRACE("parts per request " + std::to_string(partsPerRequest));
        SetUp();
        Start();
        const RTS_UI32 session = CreateAndLogin("App1");
        const NativeApp app = MakeNativeApp();
        const std::vector<Bytes> requests = DownloadRequests(session, app.Parts(), partsPerRequest);
        std::vector<ServiceReply> replies;
        for (const Bytes& r : requests) replies.push_back(Send(r));
        for (const ServiceReply& r : replies) ASSERT_TRUE(r.wellFormed);

        // Every tag answered in request order, whatever request it came in.
        std::vector<velmora::test::Tag> tags;
        for (const ServiceReply& r : replies) tags.insert(tags.end(), r.tags.begin(), r.tags.end());
        ASSERT_EQ(tags.size(), 6u);
        EXPECT_EQ(tags[0].id, 1u);
        EXPECT_EQ(tags[0].content, U16s({2, 0, 0, 0}));
        EXPECT_EQ(tags[1].id, 2u);
        EXPECT_EQ(tags[1].content, U16s({0, 0}));
        ASSERT_EQ(tags[2].id, 0x85u);
        ASSERT_EQ(tags[2].children.size(), 1u);
        EXPECT_EQ(tags[2].children[0].id, 2u);
        EXPECT_EQ(tags[2].children[0].U16(), 0);
        EXPECT_EQ(tags[3].id, 0x87u);
        EXPECT_EQ(tags[3].Find(1)->U16(), 0);
        EXPECT_EQ(tags[4].id, 0x88u);
        EXPECT_EQ(tags[4].Find(1)->U16(), 0);
        EXPECT_EQ(tags[5].id, 6u);
        EXPECT_EQ(tags[5].U16(), 0);

        ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
        ASSERT_NE(pApp, nullptr);
        EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}));
        EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
        EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD | OS_STORE_BOOTPROJECT));
        EXPECT_EQ(memcmp(&pApp->CodeGuid, &app.codeGuid, sizeof(RTS_GUID)), 0);
        RTS_VOID_FCTPTR linked = nullptr;
        memcpy(&linked, pApp->AreaAddress[kDataArea] + kSlotLinked, sizeof(linked));
        EXPECT_EQ(linked, reinterpret_cast<RTS_VOID_FCTPTR>(&LinkedFunction));
        EXPECT_STREQ(pApp->ApplicationInfo.pszInfo1, "Packaging line");
        EXPECT_STREQ(pApp->ApplicationInfo.pszInfo4, "3.1.4.15");
        EXPECT_EQ(pApp->SystemAppEntryOffset, APP_NO_SYSTEM_ENTRY);

        // The boot project holds the creation and each request as received, without the session.
        const std::vector<BootRecord> records = BootRecords(ReadFile(PlcFile("App1", ".app")));
        ASSERT_EQ(records.size(), requests.size() + 1);
        EXPECT_EQ(records[0].serviceId, SRV_APP_CREATE);
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(records[i + 1].serviceId, SRV_APP_DOWNLOAD);
            EXPECT_EQ(records[i + 1].sessionId, 0u);
            EXPECT_EQ(records[i + 1].content, requests[i]);
        }
        EXPECT_EQ(Registered(1), "App1");
        EXPECT_EQ(EventIds({APPEVT_BOOTPROJECT_CREATED, APPEVT_BOOTPROJECT_CREATE_FAILED}),
                  (std::vector<RTS_UI32>{APPEVT_BOOTPROJECT_CREATED}));

        // The project information comes from the accessors the download registered.
        EntryCalls().clear();
        AppProjectInformation info{};
        EXPECT_EQ(AppGetProjectInformation(pApp, &info), ERR_OK);
        EXPECT_STREQ(info.szProject, "Packaging line");
        EXPECT_STREQ(info.szAuthor, "M. Ortlund");
        EXPECT_STREQ(info.szTitle, "");
        EXPECT_STREQ(info.szVersion, "3.1.4.15");
        EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"Text:Project", "Text:Title", "Text:Author",
                                                          "Text:Description", "Version"}));
        Stop();
    }
}

TEST_F(Download, TheRecordedBootProjectReplaysToTheSameApplicationWithoutBeingWrittenAgain) {
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 3)) Send(r);
    const std::string file = ReadFile(PlcFile("App1", ".app"));
    ASSERT_EQ(AppDeleteApplication(AppFindApplicationByName("App1", nullptr), APP_STOP_REASON_SHUTDOWN), ERR_OK);
    EntryCalls().clear();
    ClearEvents();

    // As the boot-project loader replays it: the creation, the session of the header, the requests.
    std::vector<velmora::test::Tag> header;
    size_t end = 0;
    ASSERT_TRUE(HeaderTags(file, &header, &end));
    const RTS_UI32 recordedSession = header[0].Find(dl::kTagBootSession)->U32();
    EXPECT_EQ(recordedSession, session);
    for (const BootRecord& record : BootRecords(file)) {
        Bytes content = record.content;
        ServiceHeader h{SRVPROT_PLAIN, 16, SRVGROUP_APP, record.serviceId, 0, static_cast<RTS_UI32>(content.size()), 0, 0};
        RTS_UI8 reply[2048];
        DataUnit out{reply, sizeof(reply)};
        EXPECT_EQ(AppServiceDispatch(&h, content.data(), static_cast<RTS_UI32>(content.size()), &out, 1,
                                     APP_SESSION_NO_CHANNEL),
                  ERR_OK);
        if (record.serviceId == SRV_APP_CREATE) {
            ApplicationRecord* created = AppFindApplicationByName("App1", nullptr);
            ASSERT_NE(created, nullptr);
            ASSERT_EQ(AppAddSession2(created, recordedSession, APP_SESSION_NO_CHANNEL, 0), ERR_OK);
        }
    }
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(pApp, nullptr);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"Relocate", "CodeInit", "GlobalInit", "DownloadPOU"}));
    EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), file);
    EXPECT_TRUE(EventIds({APPEVT_BOOTPROJECT_CREATED}).empty());

    // A replayed request that fails hands its failure to the loader.
    Bytes broken = Join({HeaderTags(recordedSession), AreaListTag({{10, DA_DATA, 64}}, {}, {})});
    ServiceHeader h{SRVPROT_PLAIN, 16, SRVGROUP_APP, SRV_APP_DOWNLOAD, 0, static_cast<RTS_UI32>(broken.size()), 0, 0};
    RTS_UI8 reply[512];
    DataUnit out{reply, sizeof(reply)};
    EXPECT_EQ(AppServiceDispatch(&h, broken.data(), static_cast<RTS_UI32>(broken.size()), &out, 1,
                                 APP_SESSION_NO_CHANNEL),
              ERR_NO_MEMORY);
}

TEST_F(Download, AnOnlineChangeSwapsTheCodeOfTheLoadedApplicationWithoutABootProject) {
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    const std::string bootproject = ReadFile(PlcFile("App1", ".app"));
    EntryCalls().clear();

    const NativeApp next = MakeNativeApp(5);
    const ServiceReply reply = Send(Join({HeaderTags(session, kCreateBootproject), next.areaList, next.areaContent,
                                          next.codeInit}),
                                    SRV_APP_ONLINE_CHANGE);
    EXPECT_EQ(reply.Find(1)->content, U16s({2, 0, 0, 0}));
    EXPECT_EQ(CodeInitResult(reply), 0);
    EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"Relocate", "CodeInit", "DownloadPOU"}));
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_FALSE(app::HasOpState(pApp, OS_ONLINE_CHANGE | OS_BOOTPROJECT_VALID)) << "the boot project is the old program";
    EXPECT_EQ(memcmp(&pApp->CodeGuid, &next.codeGuid, sizeof(RTS_GUID)), 0);
    EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), bootproject) << "an online change writes no boot project";
    EXPECT_NE(Login("App1"), 0u);
}

// The tasks of the running program go on using its areas while an online change is served: an
// area list that keeps their shape keeps their memory and content; one that changes an area's size
// or kind is refused whole (that change needs a download), and nothing of the running areas goes.
TEST_F(Download, AnOnlineChangeKeepsTheRunningAreasAndRefusesAnotherShape) {
    struct Row {
        const char* name;
        std::vector<AreaDesc> areas;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"same areas", {{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA, kAppAreaSize}}, false},
        {"a larger data area", {{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA, 2 * kAppAreaSize}}, true},
        {"a smaller code area", {{kCodeArea, DA_CODE, kAppAreaSize / 2}, {kDataArea, DA_DATA, kAppAreaSize}}, true},
        {"data area made retain", {{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA | DA_RETAIN, kAppAreaSize}},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Start();
        const RTS_UI32 session = CreateAndLogin("App1");
        for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
        ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
        ASSERT_NE(pApp, nullptr);
        void* const code = pApp->AreaAddress[kCodeArea];
        auto* const data = static_cast<RTS_UI8*>(pApp->AreaAddress[kDataArea]);
        constexpr RTS_UI32 kVariable = 300;  // a variable of the running program
        data[kVariable] = 0x5A;
        EntryCalls().clear();

        const NativeApp next = MakeNativeApp(5);
        const ServiceReply reply = Send(Join({HeaderTags(session, kCreateBootproject),
                                              AreaListTag(row.areas, next.codeGuid, next.dataGuid), next.codeInit}),
                                        SRV_APP_ONLINE_CHANGE);
        ASSERT_NE(reply.Find(1), nullptr);
        EXPECT_EQ(pApp->AreaAddress[kCodeArea], code);
        EXPECT_EQ(pApp->AreaAddress[kDataArea], data);
        EXPECT_EQ(pApp->AreaSize[kDataArea], kAppAreaSize);
        EXPECT_EQ(pApp->AreaSize[kCodeArea], kAppAreaSize);
        EXPECT_EQ(pApp->AreaType[kDataArea], DA_DATA);
        EXPECT_EQ(data[kVariable], 0x5A) << "the running program's variable was cleared";
        EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
        if (row.refused) {
            EXPECT_NE(reply.Find(1)->content, U16s({2, 0, 0, 0}));
            EXPECT_TRUE(EntryCalls().empty()) << "a refused change does not swap";
        } else {
            EXPECT_EQ(reply.Find(1)->content, U16s({2, 0, 0, 0}));
            EXPECT_EQ(CodeInitResult(reply), 0);
        }
        Stop();
    }
}

TEST_F(Download, TheFrameRefusesRequestsOutOfOrderAndOfOtherSessions) {
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    const Case cases[] = {
        {"the sequence tag first", TagBuilder().U32(9, 0).Build(), TagBuilder().U16(1, ERR_APP_NO_SESSION).Build()},
        {"an unknown session", HeaderTags(0x12345678), TagBuilder().U16(0x75, ERR_NO_ACCESS).Build()},
        {"no header at all", Bytes{}, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ServiceReply reply = Send(c.request);
        EXPECT_EQ(reply.content, c.reply);
        EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD));
    }
    // A protection tag inside the request is refused where it stands.
    EXPECT_EQ(Send(Join({HeaderTags(session), TagBuilder().Begin(0x8A).Data(2, Bytes{1, 2}).End().Build()})).content,
              TagBuilder().U16(1, ERR_NOT_SUPPORTED).Build());

    // Numbered requests: 0, 1, ... in turn; a repeated or skipped number ends the request.
    EXPECT_EQ(Send(HeaderTags(session, kCreateBootproject, 0)).content, Bytes{});
    EXPECT_EQ(Send(HeaderTags(session, kCreateBootproject, 1)).content, Bytes{});
    EXPECT_EQ(Send(HeaderTags(session, kCreateBootproject, 1)).content,
              TagBuilder().U16(0x75, ERR_APP_DOWNLOAD_SEQUENCE).Build());
    EXPECT_EQ(Send(HeaderTags(session, kCreateBootproject, 3)).content,
              TagBuilder().U16(0x75, ERR_APP_DOWNLOAD_SEQUENCE).Build());

    // A second session cannot join the download the first one runs.
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 other = Login("App1", kOtherChannel);
    EXPECT_EQ(other, 0u) << "no login while a download runs";
    ASSERT_EQ(AppAddSession2(pApp, 0x4711, kOtherChannel, kOtherSession), ERR_OK);
    EXPECT_EQ(Send(HeaderTags(0x4711), SRV_APP_DOWNLOAD, kOtherChannel).content,
              TagBuilder().U16(0x75, ERR_APP_MISSING).Build());
    EXPECT_EQ(pApp->DownloadSessionId, session);

    // After the code initialisation nothing more of the request goes into the loaded program.
    const NativeApp app = MakeNativeApp();
    const RTS_UI32 fresh = CreateAndLogin("App2");
    Bytes finished = HeaderTags(fresh);
    for (const Bytes& part : app.Parts()) finished.insert(finished.end(), part.begin(), part.end());
    for (const Bytes& part : {app.codeInit, app.areaList, app.areaContent}) {
        finished.insert(finished.end(), part.begin(), part.end());
    }
    EntryCalls().clear();
    ServiceReply reply = Send(finished);
    ASSERT_EQ(reply.tags.size(), 7u);
    EXPECT_EQ(reply.tags[5].U16(), 0);
    EXPECT_EQ(reply.tags[6].id, 6u);
    EXPECT_EQ(reply.tags[6].U16(), ERR_APP_NO_SESSION) << "not initialised twice";
    EXPECT_EQ(EntryCalls().size(), 4u);
    // A header that is not the first tag is no header.
    EXPECT_EQ(Send(Join({HeaderTags(fresh), HeaderTags(0x12345678)})).content.size(), 0u);
}

// The first requests of two sessions' downloads of one application arrive at the same moment on
// two channels: one download runs, the other is refused as the one that comes second is.
TEST_F(Download, OfTwoFirstRequestsAtOnceOneStartsTheDownloadAndTheOtherIsRefused) {
    Start();
    const RTS_UI32 first = CreateAndLogin("App1");
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 second = Login("App1", kOtherChannel);
    ASSERT_NE(second, 0u);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    const std::pair<RTS_UI32, RTS_UI32> channels[] = {{kChannel, first}, {kOtherChannel, second}};
    Bytes replies[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            Bytes request = HeaderTags(channels[i].second, kCreateBootproject, 0);
            ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_APP, SRV_APP_DOWNLOAD,
                                 sessions_.at(channels[i].first), static_cast<RTS_UI32>(request.size()), 0, 0};
            std::vector<RTS_UI8> space(4096);
            DataUnit reply{space.data(), static_cast<RTS_UI32>(space.size())};
            ++ready;
            while (ready.load() < 2) {
            }
            AppServiceDispatch(&header, request.data(), static_cast<RTS_UI32>(request.size()), &reply, 0,
                               channels[i].first);
            replies[i].assign(space.begin(), space.begin() + reply.ulCount);
        });
    }
    for (std::thread& t : threads) t.join();
    const Bytes refused = TagBuilder().U16(0x75, ERR_APP_MISSING).Build();
    const int winner = replies[0].empty() ? 0 : 1;
    EXPECT_EQ(replies[winner], Bytes{});
    EXPECT_EQ(replies[1 - winner], refused);
    EXPECT_EQ(pApp->DownloadSessionId, channels[winner].second);
    EXPECT_TRUE(app::HasOpState(pApp, OS_DOWNLOAD));
}

namespace {

// Holds the exit of one application's program until another application's download has started
// (or a minute has gone by).
struct HeldExit {
    ApplicationRecord* pApp = nullptr;
    std::atomic<bool> reached{false};
    std::atomic<bool> otherStarted{false};
    bool otherStartedWhileHeld = false;
};

void HoldExit(EventParameter* pEventParam) {
    auto* held = static_cast<HeldExit*>(pEventParam->pUserParameter);
    const auto* info = static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter);
    if (info == nullptr || info->pApp != held->pApp || held->reached.exchange(true)) return;
    for (int i = 0; i < 60000 && !held->otherStarted.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held->otherStartedWhileHeld = held->otherStarted.load();
}

}  // namespace

// The start of a download exits the program it replaces, which lasts as long as its tasks take to
// stop. The download of another application meanwhile starts all the same: only requests of the
// same application wait for it.
TEST_F(Download, TheStartOfOneApplicationsDownloadDoesNotHoldUpAnotherApplicationsDownload) {
    Start();
    const RTS_UI32 first = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(first, MakeNativeApp().Parts(), 6)) Dispatch(r);
    ApplicationRecord* app1 = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(app1, nullptr);
    ASSERT_TRUE(app::HasOpState(app1, OS_PROGRAM_LOADED));
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 second = CreateAndLogin("App2", kOtherChannel);
    ASSERT_NE(second, 0u);

    HeldExit held;
    held.pApp = app1;
    const RTS_HANDLE prepareExit = EventOpen(APPEVT_PREPARE_EXIT, CMPID_CmpApp, nullptr);
    ASSERT_NE(prepareExit, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction2(prepareExit, &HoldExit, 0, &held), ERR_OK);
    std::thread replacing([&] { Dispatch(HeaderTags(first, kCreateBootproject, 0)); });
    for (int i = 0; i < 60000 && !held.reached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.reached.load());

    Bytes request = HeaderTags(second, kCreateBootproject, 0);
    ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_APP, SRV_APP_DOWNLOAD,
                         sessions_.at(kOtherChannel), static_cast<RTS_UI32>(request.size()), 0, 0};
    std::vector<RTS_UI8> space(4096);
    DataUnit reply{space.data(), static_cast<RTS_UI32>(space.size())};
    AppServiceDispatch(&header, request.data(), static_cast<RTS_UI32>(request.size()), &reply, 0, kOtherChannel);
    held.otherStarted = true;
    replacing.join();
    EventUnregisterCallbackFunction2(prepareExit, &HoldExit, &held);
    EventClose(prepareExit);

    EXPECT_TRUE(held.otherStartedWhileHeld) << "the download of App2 waited for the exit of App1";
    EXPECT_EQ(reply.ulCount, 0u);
    EXPECT_TRUE(app::HasOpState(AppFindApplicationByName("App2", nullptr), OS_DOWNLOAD));
}

TEST_F(Download, AreaListsAnswerOneResultPerAreaAndAnAreaBeyondTheTenthFailsTheDownload) {
    Start();
    const RTS_GUID none{};
    RTS_UI32 session = CreateAndLogin("App1");
    // Three areas: no filler; two: a filler.
    ServiceReply reply = DownloadParts(
        session, {AreaListTag({{0, DA_CODE, 64}, {1, DA_DATA, 64}, {2, DA_DATA, 64}}, none, none)});
    EXPECT_EQ(reply.Find(1)->content, U16s({3, 0, 0, 0}));
    session = CreateAndLogin("App1");
    reply = DownloadParts(session, {AreaListTag({{0, DA_CODE, 64}, {1, DA_DATA, 64}}, none, none, false)});
    EXPECT_EQ(reply.Find(1)->content, U16s({2, 0, 0, 0}));
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr)->AreaRetainId[1], 0u) << "no identifiers without room for them";

    // Area 10 fails the download: the code initialisation answers 29 and the application goes.
    session = CreateAndLogin("App1");
    reply = DownloadParts(session, {AreaListTag({{10, DA_DATA, 64}}, none, none), MakeNativeApp().codeInit});
    EXPECT_EQ(reply.Find(1)->content, U16s({1, ERR_NO_MEMORY}));
    EXPECT_EQ(CodeInitResult(reply), ERR_EXCEPTION);
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr);
    EXPECT_FALSE(Logged("Download failed: Application=<app>App1</app>").empty());
    EXPECT_TRUE(EntryCalls().empty());

    // An area larger than 1 GiB refuses the list whole: no area of it is made.
    session = CreateAndLogin("App1");
    reply = DownloadParts(session, {AreaListTag({{0, DA_CODE, 64}, {1, DA_DATA, 0xFFFFFFF0}}, none, none)});
    EXPECT_EQ(reply.Find(1)->content, U16s({2, 0, ERR_NO_MEMORY, 0}));
    ASSERT_NE(AppFindApplicationByName("App1", nullptr), nullptr);
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr)->AreaAddress[0], nullptr);
    EXPECT_FALSE(Logged("Area larger than 1 GiB refused: [<app>App1</app>], <area>1</area>").empty());

    // A list shorter than its count is refused whole.
    session = CreateAndLogin("App1");
    Bytes shortList = dl::Le16(3);
    shortList.resize(44 + 2 * 8, 0);
    reply = DownloadParts(session, {TagBuilder().Data(1, shortList).Build()});
    EXPECT_EQ(reply.Find(1)->content, U16s({3, ERR_PARAMETER}));
}

TEST_F(Download, EveryPlaceOutsideItsAreaIsRefusedWithTheFirstFailure) {
    Start();
    const NativeApp base = MakeNativeApp();
    const Bytes pointer(sizeof(void*), 0x5A);
    struct Case {
        const char* what;
        Bytes tag;
        RTS_UI32 replyTag;
        RTS_UI16 result;
        RTS_UI16 codeInit;
    };
    const Case cases[] = {
        {"area content across the end", AreaContentTag({{{kDataArea, kAppAreaSize - 2}, Bytes(4, 1)}}), 2,
         ERR_OUT_OF_RANGE, ERR_EXCEPTION},
        {"area content in a missing area", AreaContentTag({{{5, 0}, Bytes(4, 1)}}), 2, ERR_PARAMETER, ERR_EXCEPTION},
        {"the first of two failures", AreaContentTag({{{kDataArea, kAppAreaSize}, Bytes(1, 1)}, {{7, 0}, Bytes(1, 1)}}),
         2, ERR_OUT_OF_RANGE, ERR_EXCEPTION},
        {"a chunk longer than its tag", LongerThanItsTag(), 2, ERR_PARAMETER, ERR_EXCEPTION},
        {"an accessor variable across the end",
         AccessorsTag({{{kDataArea, kAppAreaSize - 4}, "GetTextProperty"}}), 0x88, ERR_OUT_OF_RANGE, ERR_EXCEPTION},
        {"a segment table across the end",
         CodeInitTag({{dl::kInitRelocate, {kCodeArea, 0}}, {dl::kInitSegmentTable, {kDataArea, kAppAreaSize - 8}}}), 6,
         ERR_EXCEPTION, ERR_EXCEPTION},
        {"a linked area beyond the tenth", CodeInitTag({{dl::kInitRelocate, {kCodeArea, 0}}}, {{0x68, Join({dl::Le32(1), dl::Le32(10)})}}),
         6, ERR_EXCEPTION, ERR_EXCEPTION},
        {"the relocation beyond its area", CodeInitTag({{dl::kInitRelocate, {kCodeArea, kAppAreaSize}}}), 6, ERR_FAILED,
         ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EntryCalls().clear();
        const RTS_UI32 session = CreateAndLogin("App1");
        const bool codeInitTag = c.replyTag == 6;
        const ServiceReply reply = codeInitTag ? DownloadParts(session, {base.areaList, base.areaContent, c.tag})
                                               : DownloadParts(session, {base.areaList, c.tag, base.codeInit});
        ASSERT_TRUE(reply.wellFormed);
        const velmora::test::Tag* answer = reply.Find(c.replyTag);
        ASSERT_NE(answer, nullptr);
        const RTS_UI16 result = c.replyTag == 0x88 ? answer->Find(1)->U16() : answer->U16();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(CodeInitResult(reply), c.codeInit);
        EXPECT_TRUE(EntryCalls().empty());
    }
}

TEST_F(Download, AnUnresolvedExternalPutsTheApplicationIntoExceptionAndTheCodeInitAnswers29) {
    Start();
    const NativeApp base = MakeNativeApp();
    struct Case {
        const char* what;
        ExternalRef ref;
        std::vector<RTS_UI32> failure;  // the reply's tag 1: RefId, result, expected, found
    };
    const Case cases[] = {
        {"missing", {{kDataArea, kSlotLinked}, 42, "nosuchfunction"}, {42, ERR_APP_EXTERNAL_MISSING}},
        {"other signature",
         {{kDataArea, kSlotLinked}, 43, kLinkedFunction, false, 0x1234, 0},
         {43, ERR_APP_SIGNATURE_MISMATCH, 0x1234, kLinkedSignature}},
        {"other version",
         {{kDataArea, kSlotLinked}, 44, kLinkedFunction, false, 0, 0x04000000},
         {44, ERR_APP_VERSION_MISMATCH, 0x04000000, kLinkedVersion}},
        {"no such system application", {{kDataArea, kSlotLinked}, 45, "NoSystemApp", true}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t partsPerRequest : {4, 1}) {
            const RTS_UI32 session = CreateAndLogin("App1");
            std::vector<ServiceReply> replies;
            for (const Bytes& r : DownloadRequests(session, {base.areaList, base.areaContent, ExternalsTag({c.ref}),
                                                             base.codeInit},
                                                   partsPerRequest)) {
                replies.push_back(Send(r));
            }
            const velmora::test::Tag* externals = nullptr;
            for (const ServiceReply& r : replies) {
                if (r.Find(0x85) != nullptr) externals = r.Find(0x85);
            }
            ASSERT_NE(externals, nullptr);
            const velmora::test::Tag* failed = externals->Find(c.ref.systemApplication ? 3 : 1);
            ASSERT_NE(failed, nullptr);
            for (size_t i = 0; i < c.failure.size(); ++i) EXPECT_EQ(failed->U32(4 * i), c.failure[i]) << i;
            EXPECT_EQ(failed->content.size() >= 4 * c.failure.size(), true);
            EXPECT_EQ(externals->Find(2)->U16(), 1);
            // The download goes on to its end, which reports the exception.
            EXPECT_EQ(CodeInitResult(replies.back()), ERR_EXCEPTION) << partsPerRequest;
            ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
            ASSERT_NE(pApp, nullptr);
            EXPECT_TRUE(app::HasOpState(pApp, OS_EXCEPTION));
            EXPECT_EQ(pApp->ExceptionCode, RTSEXCPT_UNRESOLVED_EXTREFS);
            EXPECT_FALSE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_DOWNLOAD));
            EXPECT_TRUE(EntryCalls().empty());
        }
    }
    EXPECT_FALSE(Logged("Could not link external function <extref>nosuchfunction</extref>").empty());
    EXPECT_FALSE(Logged("Signature mismatch: <sign_req>0x1234</sign_req>").empty());
    EXPECT_FALSE(Logged("Invalid system application link <extref>NoSystemApp</extref>").empty());
}

TEST_F(Download, ASystemApplicationsEntryIsLinkedIntoTheSlot) {
    Start();
    RTS_UI32 session = CreateAndLogin("Sys");
    NativeApp system = MakeNativeApp(2);
    system.codeInit = CodeInitTag({{dl::kInitRelocate, {kCodeArea, 0}}, {dl::kInitSystemAppEntry, {0, 100}}});
    ASSERT_EQ(CodeInitResult(DownloadParts(session, {system.areaList, system.areaContent, system.codeInit})), 0);
    ApplicationRecord* pSystem = AppFindApplicationByName("Sys", nullptr);
    EXPECT_NE(AppGetApplicationFlags(pSystem, nullptr) & APP_FLAG_SYSTEM_APPLICATION, 0u);

    session = CreateAndLogin("App1");
    const NativeApp app = MakeNativeApp();
    const ServiceReply reply = DownloadParts(
        session, {app.areaList, app.areaContent, ExternalsTag({{{kDataArea, 200}, 9, "Sys", true}}), app.codeInit});
    EXPECT_EQ(reply.Find(0x85)->Find(2)->U16(), 0);
    EXPECT_EQ(CodeInitResult(reply), 0);
    void* slot = nullptr;
    memcpy(&slot, AppFindApplicationByName("App1", nullptr)->AreaAddress[kDataArea] + 200, sizeof(slot));
    EXPECT_EQ(slot, pSystem->AreaAddress[0] + 100);
}

TEST_F(Download, ARefusedDownloadLeavesTheApplicationAndItsBootProject) {
    P().userManager = true;
    Start();
    RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
    const std::string bootproject = ReadFile(PlcFile("App1", ".app"));
    const std::string check = ReadFile(PlcFile("App1", ".crc"));

    // Refused by a component, by a listener of the download event, or while halted at a breakpoint.
    struct Case {
        const char* what;
        std::function<void()> refuse;
        const char* logged;
    };
    const Case cases[] = {
        {"operation disabled", [] { P().refusedOperations = {APP_OPERATION_DOWNLOAD}; },
         "Download denied on <app>App1</app> from <cmp>AppTestPeers</cmp>"},
        {"event listener", [this] { Denied() = {APPEVT_DOWNLOAD_INFO}; }, "Download denied on <app>App1</app>"},
        {"halted at a breakpoint", [pApp] { AppSetState(pApp, AS_DEBUG_HALT_ON_BP); },
         "Download/OnlineChange denied on <app>App1</app> because halted on breakpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.refuse();
        EntryCalls().clear();
        // A client without the right to download is refused before anything else: the
        // access-error block, and no line.
        const size_t logged = Logged(c.logged).size();
        P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
        const ServiceReply unauthorised = Send(DownloadRequests(session, MakeNativeApp(3).Parts(), 6)[0]);
        P().user.refusals.clear();
        EXPECT_NE(unauthorised.Find(0x83), nullptr);
        EXPECT_EQ(Logged(c.logged).size(), logged);
        std::vector<ServiceReply> replies;
        for (const Bytes& r : DownloadRequests(session, MakeNativeApp(3).Parts(), 6)) replies.push_back(Send(r));
        // The reply is the user notification alone.
        ASSERT_EQ(replies[0].tags.size(), 1u);
        EXPECT_EQ(replies[0].tags[0].id, 0xFF7Du);
        const std::string text(replies[0].tags[0].content.begin(), replies[0].tags[0].content.end());
        EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        EXPECT_EQ(AppFindApplicationByName("App1", nullptr), pApp);
        EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
        EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD));
        EXPECT_TRUE(EntryCalls().empty());
        EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), bootproject);
        EXPECT_EQ(ReadFile(PlcFile("App1", ".crc")), check);
        P().refusedOperations.clear();
        Denied().clear();
        AppSetState(pApp, AS_STOP);
    }
}

// An exit that cannot end every task's thread leaves the program loaded and its tasks listed,
// their threads maybe still in its code: a download over it (also over one in exception) is
// refused before it gives back or overwrites an area, and the boot project stays.
TEST_F(Download, ADownloadOverTasksWhoseThreadsCannotBeEndedIsRefusedAndLeavesTheApplication) {
    P().taskLayer = true;
    Start();
    const RTS_UI32 session = DownloadApp1();
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
    const std::string files = ReadFile(PlcFile("App1", ".app")) + ReadFile(PlcFile("App1", ".crc"));
    RTS_UI8* areas[APP_NUM_AREAS];
    std::copy(std::begin(pApp->AreaAddress), std::end(pApp->AreaAddress), areas);
    Bytes contents[APP_NUM_AREAS];
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (areas[i] != nullptr) contents[i].assign(areas[i], areas[i] + pApp->AreaSize[i]);
    }
    const std::string line = "Download denied on <app>App1</app>: its tasks could not be ended";

    for (const bool exception : {false, true}) {
        SCOPED_TRACE(exception ? "in exception" : "loaded");
        if (exception) AppSetOperatingState(pApp, OS_EXCEPTION);
        P().freeTasksResult = ERR_TIMEOUT;
        EntryCalls().clear();
        const size_t logged = Logged(line).size();
        for (const Bytes& r : DownloadRequests(session, MakeNativeApp(3).Parts(), 2)) {
            EXPECT_EQ(Send(r).content, TagBuilder().U16(0x75, ERR_TIMEOUT).Build());
        }
        EXPECT_EQ(Logged(line).size(), logged + 3);
        EXPECT_EQ(AppFindApplicationByName("App1", nullptr), pApp);
        EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
        EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD | OS_EXIT));
        EXPECT_TRUE(EntryCalls().empty());
        EXPECT_TRUE(std::equal(std::begin(areas), std::end(areas), std::begin(pApp->AreaAddress)));
        for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
            if (areas[i] != nullptr) {
                EXPECT_EQ(Bytes(areas[i], areas[i] + contents[i].size()), contents[i]) << i;
            }
        }
        EXPECT_EQ(ReadFile(PlcFile("App1", ".app")) + ReadFile(PlcFile("App1", ".crc")), files);
    }

    // Once the tasks go, the download goes through.
    P().freeTasksResult = ERR_OK;
    std::vector<ServiceReply> replies;
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp(3).Parts(), 6)) replies.push_back(Send(r));
    EXPECT_EQ(CodeInitResult(replies.back()), ERR_OK);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_NE(ReadFile(PlcFile("App1", ".app")) + ReadFile(PlcFile("App1", ".crc")), files);
}

// A child whose tasks cannot be ended may still run code on the parent's areas it shares: the
// parent's exit fails with it, and the parent's download is refused before any area changes.
TEST_F(Download, ADownloadOverAChildWhoseTasksCannotBeEndedIsRefused) {
    P().taskLayer = true;
    Start();
    const RTS_UI32 session = DownloadApp1();
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
    ApplicationRecord* child = Create("Child", "App1");
    ASSERT_NE(child, nullptr);
    AppSetProgramLoaded(child, 1);
    const std::string bootproject = ReadFile(PlcFile("App1", ".app"));
    RTS_UI8* areas[APP_NUM_AREAS];
    std::copy(std::begin(pApp->AreaAddress), std::end(pApp->AreaAddress), areas);

    P().freeTasksFailFor = {"Child"};
    EntryCalls().clear();
    EXPECT_EQ(Send(DownloadRequests(session, MakeNativeApp(3).Parts(), 6)[0]).content,
              TagBuilder().U16(0x75, ERR_FAILED).Build());
    EXPECT_EQ(Logged("Download denied on <app>App1</app>: its tasks could not be ended").size(), 1u);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
    EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD | OS_EXIT));
    EXPECT_TRUE(std::equal(std::begin(areas), std::end(areas), std::begin(pApp->AreaAddress)));
    EXPECT_TRUE(EntryCalls().empty());
    EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), bootproject);
    EXPECT_EQ(AppFindApplicationByName("Child", nullptr), child);
    EXPECT_TRUE(app::HasOpState(child, OS_PROGRAM_LOADED));

    // A child that failed once and can be exited now: the next download goes through.
    P().freeTasksFailFor.clear();
    std::vector<ServiceReply> replies;
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp(3).Parts(), 6)) replies.push_back(Send(r));
    EXPECT_EQ(CodeInitResult(replies.back()), ERR_OK);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_NE(ReadFile(PlcFile("App1", ".app")), bootproject);
    EXPECT_EQ(AppFindApplicationByName("Child", nullptr), nullptr);
}

// An online change ends the children that do not survive it; one whose tasks cannot be ended
// would go on running over the parent's code and data while the change replaces them in place,
// so the change is refused before anything of it is prepared.
TEST_F(Download, AnOnlineChangeOverAChildWhoseTasksCannotBeEndedIsRefused) {
    P().taskLayer = true;
    Start();
    const RTS_UI32 session = DownloadApp1();
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ApplicationRecord* child = Create("Child", "App1");
    ASSERT_NE(child, nullptr);
    AppSetProgramLoaded(child, 1);
    const RTS_GUID code = pApp->CodeGuid;

    P().freeTasksFailFor = {"Child"};
    EntryCalls().clear();
    const NativeApp next = MakeNativeApp(5);
    const Bytes change = Join({HeaderTags(session, kCreateBootproject), next.areaList, next.areaContent, next.codeInit});
    EXPECT_EQ(Send(change, SRV_APP_ONLINE_CHANGE).content, TagBuilder().U16(0x75, ERR_FAILED).Build());
    EXPECT_EQ(Logged("Download denied on <app>App1</app>: its tasks could not be ended").size(), 1u);
    EXPECT_TRUE(EntryCalls().empty());
    EXPECT_EQ(memcmp(&pApp->CodeGuid, &code, sizeof(RTS_GUID)), 0);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED | OS_BOOTPROJECT_VALID));
    EXPECT_FALSE(app::HasOpState(pApp, OS_ONLINE_CHANGE));
    EXPECT_EQ(AppFindApplicationByName("Child", nullptr), child);
    EXPECT_TRUE(app::HasOpState(child, OS_PROGRAM_LOADED));

    // Once the child can be ended, the change goes through.
    P().freeTasksFailFor.clear();
    EXPECT_EQ(CodeInitResult(Send(change, SRV_APP_ONLINE_CHANGE)), ERR_OK);
    EXPECT_EQ(memcmp(&pApp->CodeGuid, &next.codeGuid, sizeof(RTS_GUID)), 0);
    EXPECT_EQ(AppFindApplicationByName("Child", nullptr), nullptr);
}

// A deletion of a parent deletes its children first: one whose tasks cannot be ended is kept with
// its memory, and the parent's areas it shares (code and data it was created over) are still in
// use by those threads, so the parent's deletion gives none of them back either.

// A child deleted on its own while its tasks cannot be ended is kept over the areas of a parent
// that lives on. The parent's next download makes those areas anew, leaving the old memory as the
// child's threads know it (a persistent or retain area takes its data along); an online change,
// which would write them in place, is refused.
TEST_F(Download, AParentsNextDownloadNeverWritesTheAreasAKeptChildStillUses) {
    constexpr RTS_UI16 kPersistentArea = 2;
    constexpr RTS_UI32 kPersistentSize = 64;
    constexpr RTS_UI16 kRetainArea = 3;
    constexpr RTS_UI32 kRetainSize = 32;
    const auto withPersistent = [](NativeApp a) {
        a.areaList = AreaListTag({{kCodeArea, DA_CODE, kAppAreaSize},
                                  {kDataArea, DA_DATA, kAppAreaSize},
                                  {kPersistentArea, DA_DATA | DA_PERSISTENT, kPersistentSize},
                                  {kRetainArea, DA_DATA | DA_RETAIN, kRetainSize}},
                                 a.codeGuid, a.dataGuid);
        return a;
    };
    for (const bool onlineChange : {false, true}) {
        SCOPED_TRACE(onlineChange ? "online change" : "download");
        P().taskLayer = true;
        P().retain = true;
        Start();
        const RTS_UI32 session = CreateAndLogin("App1");
        for (const Bytes& r : DownloadRequests(session, withPersistent(MakeNativeApp()).Parts(), 6)) Send(r);
        ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
        ASSERT_NE(pApp, nullptr);
        ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
        ApplicationRecord* child = Create("Child", "App1");
        ASSERT_NE(child, nullptr);
        AppSetProgramLoaded(child, 1);
        P().freeTasksFailFor = {"Child"};
        ASSERT_EQ(AppDeleteApplication(child, APP_STOP_REASON_USER), ERR_OK);
        ASSERT_EQ(AppFindApplicationByName("Child", nullptr), nullptr);
        // The areas as the child's threads see them, each with a mark behind the content.
        std::vector<std::pair<RTS_UI8*, Bytes>> shared;
        for (const RTS_UI16 i : {kCodeArea, kDataArea, kPersistentArea, kRetainArea}) {
            RTS_UI8* area = pApp->AreaAddress[i];
            ASSERT_NE(area, nullptr);
            area[pApp->AreaSize[i] - 1] = static_cast<RTS_UI8>(0xA0 + i);
            shared.emplace_back(area, Bytes(area, area + pApp->AreaSize[i]));
        }

        const NativeApp next = withPersistent(MakeNativeApp(3));
        if (onlineChange) {
            const Bytes change =
                Join({HeaderTags(session, kCreateBootproject), next.areaList, next.areaContent, next.codeInit});
            const ServiceReply reply = Send(change, SRV_APP_ONLINE_CHANGE);
            ASSERT_NE(reply.Find(1), nullptr);
            // (The tag's content is padded to four bytes.)
            EXPECT_EQ(reply.Find(1)->content,
                      U16s({4, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, ERR_NOT_SUPPORTED, 0}));
            const RTS_GUID running = MakeNativeApp().codeGuid;
            EXPECT_EQ(memcmp(&pApp->CodeGuid, &running, sizeof(RTS_GUID)), 0);
            for (RTS_UI16 i = 0; i < shared.size(); ++i) EXPECT_EQ(pApp->AreaAddress[i], shared[i].first) << i;
        } else {
            std::vector<ServiceReply> replies;
            for (const Bytes& r : DownloadRequests(session, next.Parts(), 6)) replies.push_back(Send(r));
            EXPECT_EQ(CodeInitResult(replies.back()), ERR_OK);
            EXPECT_EQ(memcmp(&pApp->CodeGuid, &next.codeGuid, sizeof(RTS_GUID)), 0);
            EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
            for (RTS_UI16 i = 0; i < shared.size(); ++i) {
                ASSERT_NE(pApp->AreaAddress[i], nullptr);
                EXPECT_NE(pApp->AreaAddress[i], shared[i].first) << i;
            }
            // The persistent and retain data go with the program into the new memory.
            for (const auto& [area, size] : {std::pair{kPersistentArea, kPersistentSize}, std::pair{kRetainArea, kRetainSize}}) {
                const RTS_UI8* now = pApp->AreaAddress[area];
                EXPECT_EQ(Bytes(now, now + size), shared[area].second) << area;
            }
            EXPECT_EQ(Logged("is kept, not freed, for a deleted child whose tasks may still use it").size(), 4u);
            // The retain segment the child's threads keep is nobody's: no store of App1 waits for it.
            ASSERT_NE(SegmentOf(shared[kRetainArea].first), nullptr);
            EXPECT_EQ(SegmentOf(shared[kRetainArea].first)->name, "");
        }
        for (const auto& [area, bytes] : shared) EXPECT_EQ(Bytes(area, area + bytes.size()), bytes);
        P().freeTasksFailFor.clear();
        Stop();
    }
}
TEST_F(Download, AChildKeptWithTasksThatCannotBeEndedKeepsTheAreasItSharesWithItsParent) {
    struct Case {
        const char* what;
        std::function<void(ApplicationRecord*)> remove;
    };
    const Case cases[] = {
        {"deletion", [](ApplicationRecord* p) { EXPECT_EQ(AppDeleteApplication(p, APP_STOP_REASON_USER), ERR_OK); }},
        {"reset to origin", [](ApplicationRecord* p) { AppReset(p, APP_RESET_ORIGIN, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        P().taskLayer = true;
        Start();
        DownloadApp1();
        ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
        ApplicationRecord* child = Create("Child", "App1");
        ASSERT_NE(child, nullptr);
        AppSetProgramLoaded(child, 1);
        std::vector<const volatile RTS_UI8*> shared;
        for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
            if (child->AreaAddress[i] != nullptr && child->AreaAddress[i] == pApp->AreaAddress[i]) {
                shared.push_back(child->AreaAddress[i]);
            }
        }
        ASSERT_FALSE(shared.empty());

        const std::string line = "is kept, not freed, for a deleted child whose tasks may still use it";
        const size_t kept = Logged(line).size();
        P().freeTasksFailFor = {"Child"};
        c.remove(pApp);
        EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr);
        EXPECT_EQ(AppFindApplicationByName("Child", nullptr), nullptr);
        EXPECT_EQ(Logged(line).size(), kept + shared.size());
        // Still readable where the child's threads left it (the sanitizer build sees a read of freed memory).
        for (const volatile RTS_UI8* p : shared) (void)*p;
        P().freeTasksFailFor.clear();
        Stop();
    }
}

TEST_F(Download, ADownloadThatOnlyStoresLeavesTheRunningApplication) {
    Start();
    RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    const Bytes code(pApp->AreaAddress[kCodeArea], pApp->AreaAddress[kCodeArea] + kAppAreaSize);
    ASSERT_EQ(SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10), ERR_OK);
    EntryCalls().clear();

    const NativeApp next = MakeNativeApp(4);
    session = Login("App1");
    ServiceReply reply = DownloadParts(session, {next.areaList, AreaContentTag({{{kCodeArea, 0}, Bytes(64, 0xCC)}}),
                                                 next.externals, next.accessors, next.codeInit});
    EXPECT_EQ(CodeInitResult(reply), 0);
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), pApp);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD | OS_STORE_BOOTPROJECT_ONLY));
    EXPECT_TRUE(EntryCalls().empty());
    EXPECT_EQ(Bytes(pApp->AreaAddress[kCodeArea], pApp->AreaAddress[kCodeArea] + kAppAreaSize), code);
    const RTS_GUID running = MakeNativeApp().codeGuid;
    EXPECT_EQ(memcmp(&pApp->CodeGuid, &running, sizeof(RTS_GUID)), 0) << "the running one's";
    // The boot project is the new download's.
    RTS_GUID codeGuid{};
    ASSERT_EQ(app::ReadHeaderGuidsOf(("$PlcLogic$/App1/App1" + std::string(CMPAPP_EXT_BOOTPROJECT)).c_str(), &codeGuid, nullptr),
              ERR_OK);
    EXPECT_EQ(memcmp(&codeGuid, &next.codeGuid, sizeof(codeGuid)), 0);
}

// What a download that only stores its boot project sends describes the stored program, never the
// running one: neither its failure nor its area identifiers and information reach the running
// application.
TEST_F(Download, ADownloadThatOnlyStoresNeverChangesOrDeletesTheRunningApplication) {
    Start();
    RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    ASSERT_EQ(SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10), ERR_OK);
    const NativeApp next = MakeNativeApp(4);
    const Bytes otherIds = AreaListTag({{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA, kAppAreaSize}},
                                       next.codeGuid, next.dataGuid, true, 0x700);
    const Bytes areaTen = AreaListTag({{kDataArea, DA_DATA, kAppAreaSize}, {10, DA_DATA, 64}}, next.codeGuid,
                                      next.dataGuid, true, 0x700);
    const Bytes brokenReference = TagBuilder().Begin(0x85).Data(0x80, Bytes{1, 0x7F, 0, 0}).End().Build();
    struct Case {
        const char* what;
        Bytes areaList;
        Bytes extra;
        RTS_UI16 codeInit;
    };
    const Case cases[] = {
        {"a download that succeeds", otherIds, {}, 0},
        {"an external reference that does not read", otherIds, brokenReference, ERR_EXCEPTION},
        {"an area beyond the tenth", areaTen, {}, ERR_EXCEPTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session = Login("App1");
        ASSERT_NE(session, 0u);
        const std::string bootproject = ReadFile(PlcFile("App1", ".app"));
        ServiceReply reply =
            DownloadParts(session, {c.areaList, c.extra, next.areaContent, AppInfoTag({{1, "Other line"}}), next.codeInit});
        EXPECT_EQ(CodeInitResult(reply), c.codeInit);
        ASSERT_EQ(AppFindApplicationByName("App1", nullptr), pApp) << "the running application is gone";
        EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
        EXPECT_FALSE(app::HasOpState(pApp, OS_DOWNLOAD | OS_STORE_BOOTPROJECT_ONLY));
        EXPECT_EQ(pApp->AreaRetainId[kCodeArea], 0x100u + kCodeArea);
        EXPECT_EQ(pApp->AreaRetainId[kDataArea], 0x100u + kDataArea);
        EXPECT_STREQ(pApp->ApplicationInfo.pszInfo1, "Packaging line");
        EXPECT_EQ(pApp->ExceptionCode, 0u);
        if (c.codeInit != 0) {
            EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), bootproject) << "the stored one stays";
        }
    }
}

// A download that only stores leaves the running application open to logins, which clear its
// bit 0x2; the download goes on all the same: another session does not write into its boot
// project, and its own failure is not forgotten. Once its session is gone, another may begin anew.
TEST_F(Download, ADownloadThatOnlyStoresIsItsSessionsAlsoAfterALogin) {
    Start();
    RTS_UI32 first = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(first, MakeNativeApp().Parts(), 6)) Send(r);
    ASSERT_EQ(SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10), ERR_OK);
    OpenChannel(kOtherChannel, kOtherSession);
    const NativeApp next = MakeNativeApp(4);
    const std::vector<Bytes> parts = next.Parts();
    const std::vector<Bytes> requests = DownloadRequests(first, parts, 3);
    ASSERT_EQ(requests.size(), 2u);

    // The first half, then a login of another client, then its whole download.
    EXPECT_EQ(CodeInitResult(Send(requests[0])), 0xFFFF);
    const RTS_UI32 other = Login("App1", kOtherChannel);
    ASSERT_NE(other, 0u) << "the running application stays open to logins";
    Bytes whole = HeaderTags(other);
    for (const Bytes& p : parts) whole.insert(whole.end(), p.begin(), p.end());
    EXPECT_EQ(Send(whole, SRV_APP_DOWNLOAD, kOtherChannel).content, TagBuilder().U16(0x75, ERR_APP_MISSING).Build());
    EXPECT_EQ(CodeInitResult(Send(requests[1])), 0);
    std::vector<BootRecord> records = BootRecords(ReadFile(PlcFile("App1", ".app")));
    ASSERT_EQ(records.size(), 3u) << "the creation and the two requests of the first session";
    EXPECT_EQ(records[1].content, requests[0]);
    EXPECT_EQ(records[2].content, requests[1]);

    // A failed first half is not forgotten by a login in between: nothing is stored.
    const std::string stored = ReadFile(PlcFile("App1", ".app"));
    first = Login("App1");
    const Bytes areaTen =
        AreaListTag({{kDataArea, DA_DATA, kAppAreaSize}, {10, DA_DATA, 64}}, next.codeGuid, next.dataGuid);
    Send(Join({HeaderTags(first), areaTen}));
    ASSERT_NE(Login("App1", kOtherChannel), 0u);
    EXPECT_EQ(CodeInitResult(Send(Join({HeaderTags(first), next.codeInit}))), ERR_EXCEPTION);
    EXPECT_EQ(ReadFile(PlcFile("App1", ".app")), stored);

    // A download whose session logged out is nobody's: another session's begins anew.
    first = Login("App1");
    Send(DownloadRequests(first, parts, 3)[0]);
    Call(kChannel, SRV_APP_LOGOUT, TagBuilder().U32(0, first).Build());
    const RTS_UI32 third = Login("App1", kOtherChannel);
    const std::vector<Bytes> own = DownloadRequests(third, parts, 6);
    EXPECT_EQ(CodeInitResult(Send(own[0], SRV_APP_DOWNLOAD, kOtherChannel)), 0);
    records = BootRecords(ReadFile(PlcFile("App1", ".app")));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].content, own[0]);
    ASSERT_NE(AppFindApplicationByName("App1", nullptr), nullptr);
    EXPECT_TRUE(app::HasOpState(AppFindApplicationByName("App1", nullptr), OS_PROGRAM_LOADED));
}

// The property accessors are called through variables in the application's data area. An area made
// anew (a second area list in a download) takes the old memory: an accessor whose variable lay there is
// never read from it again. An online change never makes a running area anew: one that changes an
// area's shape is refused whole (AnOnlineChangeKeepsTheRunningAreasAndRefusesAnotherShape).
TEST_F(Download, AnAreaMadeAnewIsNoLongerReadForTheAccessorsItHeld) {
    const NativeApp app = MakeNativeApp();
    // A second area list in the download: the new data area without the accessors' variables.
    const Bytes larger = AreaListTag({{kCodeArea, DA_CODE, kAppAreaSize}, {kDataArea, DA_DATA, 2 * kAppAreaSize}},
                                     app.codeGuid, app.dataGuid);
    const std::vector<Bytes> parts = {app.areaList, app.areaContent, app.externals, app.accessors,
                                      larger,       CodeAreaContent(), app.codeInit};
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    Bytes request = HeaderTags(session, kNoBootproject);
    for (const Bytes& p : parts) request.insert(request.end(), p.begin(), p.end());
    EXPECT_EQ(CodeInitResult(Send(request, SRV_APP_DOWNLOAD)), 0);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    ASSERT_NE(pApp, nullptr);
    EntryCalls().clear();
    AppProjectInformation info{};
    AppGetProjectInformation(pApp, &info);
    EXPECT_TRUE(EntryCalls().empty()) << EntryCalls().front();
}

// A request whose tags do not read to its end (a tag cut off, bytes behind the last tag) fails the
// download: its code initialisation never runs on what arrived.
TEST_F(Download, ARequestWhoseTagsDoNotReadToTheEndFailsTheDownload) {
    const NativeApp app = MakeNativeApp();
    struct Case {
        const char* what;
        Bytes tail;  // after header and area list
    };
    const Case cases[] = {
        {"the area content cut off", Bytes(app.areaContent.begin(), app.areaContent.end() - 8)},
        {"bytes behind the last tag", Join({app.areaContent, Bytes{0x82, 0x7F}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Start();
        const RTS_UI32 session = CreateAndLogin("App1");
        Send(Join({HeaderTags(session), app.areaList, c.tail}));
        const ServiceReply reply = Send(Join({HeaderTags(session), app.externals, app.accessors, app.codeInit}));
        EXPECT_EQ(CodeInitResult(reply), ERR_EXCEPTION);
        EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr) << "a failed download takes its application";
        Stop();
    }
}

// Whether a download writes a boot project is decided by its first request: a later request that
// says otherwise is recorded all the same (the boot project holds the whole download), and one that
// asks for a boot project the download does not write adds nothing.
TEST_F(Download, TheFirstRequestDecidesWhetherTheWholeDownloadIsRecorded) {
    const NativeApp app = MakeNativeApp();
    Start();
    RTS_UI32 session = CreateAndLogin("App1");
    const Bytes first = Join({HeaderTags(session, kCreateBootproject), app.areaList});
    const Bytes second = Join({HeaderTags(session, kNoBootproject), app.areaContent, app.externals, app.accessors});
    const Bytes last = Join({HeaderTags(session, kCreateBootproject), app.codeInit});
    for (const Bytes& r : {first, second}) Send(r);
    EXPECT_EQ(CodeInitResult(Send(last)), 0);
    const std::vector<BootRecord> records = BootRecords(ReadFile(PlcFile("App1", ".app")));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].content, second);
    EXPECT_EQ(records[3].content, last);
}

// Project information without a name looks for the first application that reports it, by calling
// its accessors: application code, never run for a client that may not view that application.
TEST_F(Download, ProjectInformationRunsNoAccessorOfAnApplicationTheClientMayNotView) {
    P().userManager = true;
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ASSERT_TRUE(app::HasOpState(AppFindApplicationByName("App1", nullptr), OS_PROGRAM_LOADED));
    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    EntryCalls().clear();
    const ServiceReply reply = Send(Bytes{}, SRV_APP_PROJECT_INFO);
    EXPECT_TRUE(EntryCalls().empty()) << EntryCalls().front();
    EXPECT_NE(reply.Find(0x83), nullptr) << "the access-error block";
}

// An area list refused whole changes no area of the running application in an online change: nor
// the identifiers its retain data are stored under.
TEST_F(Download, AnOnlineChangeWhoseAreaListIsRefusedKeepsTheRetainIdentifiers) {
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    for (const Bytes& r : DownloadRequests(session, MakeNativeApp().Parts(), 6)) Send(r);
    ApplicationRecord* pApp = AppFindApplicationByName("App1", nullptr);
    const NativeApp next = MakeNativeApp(5);
    const Bytes areaTen = AreaListTag({{kDataArea, DA_DATA, kAppAreaSize}, {10, DA_DATA, 64}}, next.codeGuid,
                                      next.dataGuid, true, 0x700);
    const ServiceReply reply =
        Send(Join({HeaderTags(session, kNoBootproject), areaTen, next.codeInit}), SRV_APP_ONLINE_CHANGE);
    EXPECT_EQ(CodeInitResult(reply), ERR_EXCEPTION);
    ASSERT_EQ(AppFindApplicationByName("App1", nullptr), pApp);
    EXPECT_TRUE(app::HasOpState(pApp, OS_PROGRAM_LOADED));
    EXPECT_EQ(pApp->AreaRetainId[kDataArea], 0x100u + kDataArea);
}

TEST_F(Download, TagsOfOtherComponentsReachTheirListenersAndTheirResultFailsTheDownload) {
    Start();
    struct Seen {
        RTS_UI32 tagId = 0;
        RTS_UI32 answer = 0;
    };
    static Seen seen;
    seen = Seen{};
    RTS_HANDLE h = EventOpen(APPEVT_DOWNLOAD_TAG, CMPID_CmpApp, nullptr);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    auto listener = [](EventParameter* p) {
        auto* param = static_cast<AppEventParamDownloadTag*>(p->pParameter);
        seen.tagId = param->ulTagId;
        RTS_UI8* content = nullptr;
        RTS_UI32 size = 0;
        BTagReaderGetComplexContent(param->pReader, &content, &size);
        app::WriteU16Tag(param->pWriter, 0x42, static_cast<RTS_UI16>(size));
        param->ulResult = seen.answer;
    };
    EventRegisterCallbackFunction(h, listener, 0);
    const NativeApp app = MakeNativeApp();
    const Bytes own = TagBuilder().Begin(0x189).Data(1, Bytes{1, 2, 3, 4}).End().Build();
    for (RTS_UI32 answer : {0u, 0x77u}) {
        seen.answer = answer;
        const RTS_UI32 session = CreateAndLogin("App1");
        const ServiceReply reply = DownloadParts(session, {app.areaList, own, app.areaContent, app.codeInit});
        EXPECT_EQ(seen.tagId, 0x189u);
        ASSERT_NE(reply.Find(0x42), nullptr);
        EXPECT_EQ(reply.Find(0x42)->U16(), 8);
        EXPECT_EQ(CodeInitResult(reply), answer == 0 ? 0 : ERR_EXCEPTION);
    }
    EventUnregisterCallbackFunction(h, listener);
    EventClose(h);
}

TEST_F(Download, RightsCreationAndDeletionForTheDownloadModifyForCModules) {
    P().userManager = true;
    Start();
    const RTS_UI32 session = CreateAndLogin("App1");
    P().user.refusals["Device.PlcLogic.App1"] = ERR_ACCESS_DENIED;
    ServiceReply reply = DownloadParts(session, {MakeNativeApp().areaList});
    EXPECT_EQ(reply.Find(1), nullptr);
    ASSERT_NE(reply.Find(0x83), nullptr);
    EXPECT_FALSE(app::HasOpState(AppFindApplicationByName("App1", nullptr), OS_DOWNLOAD));
    EXPECT_EQ(P().user.checks.back().rights, APP_RIGHT_CREATE_DELETE);

    P().user.refusals.clear();
    P().user.refusals["Device.PlcLogic.App1.__C-ModuleIntegration__"] = ERR_ACCESS_DENIED;
    reply = DownloadParts(session, {TagBuilder().Begin(0xB0).Data(4, dl::Text("Mod")).End().Build()});
    EXPECT_EQ(reply.Find(0xB0), nullptr);
    ASSERT_NE(reply.Find(0x83), nullptr);
    EXPECT_EQ(P().user.checks.back().rights, APP_RIGHT_MODIFY);
}

}  // namespace
