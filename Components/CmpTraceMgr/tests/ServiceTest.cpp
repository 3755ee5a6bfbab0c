// The trace service group (15) through the service server: requests arrive on channels of the
// channel double behind the secure channel, as a programming system's would, and a peer stands
// in for the user manager (one session of its own is refused every right).
#include "AccessErrorBlock.h"
#include "CmpEventMgrItf.h"
#include "CmpSecureChannelItf.h"
#include "CmpSrvItf.h"
#include "CmpTraceMgrService.h"
#include "FakeChannelServer.h"
#include "PeerComponent.h"
#include "ServiceClient.h"
#include "TraceTestSupport.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

using namespace tracetest;
using velmora::test::Bytes;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kPeerCmpId = 0x7E15;
constexpr RTS_UI32 kChannel = 3;
constexpr RTS_UI32 kSmallChannel = 4;
constexpr RTS_UI32 kRefusedChannel = 5;
constexpr RTS_UI32 kRefusedSession = 0x80005151u;
constexpr RTS_UI32 kNone = 0xFFFFFFFFu;

struct Asked {
    std::string object;
    RTS_UI32 rights;
};
std::mutex g_lock;
std::vector<Asked> g_asked;
// What another client does while a service waits for the user manager's answer.
std::function<void()> g_whileAsked;

RTS_RESULT FakeHasAccessRights(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_asked.push_back({pszObject != nullptr ? pszObject : "", ulRights});
    }
    if (g_whileAsked) std::exchange(g_whileAsked, nullptr)();
    return ulSessionId == kRefusedSession ? ERR_ACCESS_DENIED : ERR_OK;
}

RTS_RESULT FakeAddAccessError(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject, RTS_UI32 ulRights,
                              RTS_UI32) {
    return velmora::test::WriteAccessErrorBlock(pWriter, result, pszObject, ulRights);
}

template <typename F>
ApiExportRow Row(F* fn, const char* pszName) {
    return ApiExportRow{reinterpret_cast<RTS_VOID_FCTPTR>(fn), pszName, 0, 0};
}

RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, kPeerCmpId,
                                    {Row(FakeHasAccessRights, "UserMgrHasAccessRights"),
                                     Row(FakeAddAccessError, "UserMgrAddOnlineAccessError")});
}

Bytes Le(uint64_t value, int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    return b;
}

// Result tag of a reply; -1 when it has none.
int ResultOf(const ServiceReply& r) {
    const Tag* t = r.Find(0xFF7F);
    return t != nullptr ? t->U16() : -1;
}

class Service : public TraceTest {
protected:
    velmora::test::IecRuntimeOptions Options() override {
        velmora::test::IecRuntimeOptions options;
        options.components = {{"CmpSecureChannel", CmpSecureChannel__Entry, 0},
                              {"CmpSrv", CmpSrv__Entry, 0},
                              {"TracePeer", PeerEntry, 0}};
        return options;
    }
    void SetUp() override {
        fakechannel::Reset();
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_asked.clear();
        }
        TraceTest::SetUp();
    }
    void TearDown() override {
        g_whileAsked = nullptr;
        channels_.clear();
        TraceTest::TearDown();
    }

    ServiceClient& Client(RTS_UI32 channel = kChannel, RTS_UI32 replySize = 8192) {
        auto it = channels_.find(channel);
        if (it == channels_.end()) {
            fakechannel::Open(channel, replySize);
            auto c = std::make_unique<Channel>();
            c->transport = std::make_unique<velmora::test::DirectTransport>(channel, &fakechannel::Receive,
                                                                              &ServerAppHandleRequest3, &fakechannel::Sent);
            c->client = std::make_unique<ServiceClient>(*c->transport);
            const RTS_UI32 session = channel == kRefusedChannel ? kRefusedSession : 0x80004D00u + channel;
            fakechannel::SetSession(channel, session);
            c->client->setSession(session);
            it = channels_.emplace(channel, std::move(c)).first;
        }
        return *it->second->client;
    }
    ServiceReply Call(RTS_UI16 service, const Bytes& content = {}, RTS_UI32 channel = kChannel) {
        return Client(channel).Call(SRVGROUP_TRACE, service, content);
    }
    static Bytes Packet(RTS_UI32 id) { return TagBuilder().U32(0x40, id).Build(); }

    // Service 2 with the tags given; the new packet's handle or kNone.
    RTS_UI32 Create(const Bytes& tags, int* pResult = nullptr) {
        const ServiceReply r = Call(2, tags);
        if (pResult != nullptr) *pResult = ResultOf(r);
        const Tag* h = r.Find(0x40);
        return h != nullptr ? h->U32() : kNone;
    }
    static Bytes NamedPacket(const std::string& name, RTS_UI32 entries = 100) {
        return TagBuilder().Text(0x10, name).U32(0x13, 1).U32(0x14, entries).Build();
    }
    // A variable of the application by area and offset.
    static TagBuilder& AreaVar(TagBuilder& b, const std::string& name, RTS_UI16 area, RTS_UI32 offset,
                               RTS_UI32 typeClass, RTS_UI32 size) {
        return b.Text(0x20, name).U32(0x21, TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED).U16(0x23, area).U32(0x24, offset)
            .U32(0x25, typeClass).U32(0x26, size);
    }
    // The application's area and offset of a symbol.
    std::pair<RTS_UI16, RTS_UI32> Where(velmora::test::IecLoadedApp* app, const char* symbol) {
        const TraceVariableDesc v = AreaVariable(app->Record(), app->Address(symbol), 12, 4);
        return {v.Address.Location.Area, v.Address.Location.Offset};
    }

    struct Channel {
        std::unique_ptr<velmora::test::DirectTransport> transport;
        std::unique_ptr<ServiceClient> client;
    };
    std::map<RTS_UI32, std::unique_ptr<Channel>> channels_;
};

// The samples of a service-7 reply per record handle.
std::map<RTS_UI32, std::vector<Sample>> SamplesOf(const ServiceReply& r, RTS_UI32 valueSize) {
    std::map<RTS_UI32, std::vector<Sample>> out;
    RTS_UI32 record = kNone;
    for (const Tag& t : r.tags) {
        if (t.id == 0x41) record = t.U32();
        if (t.id == 0x42) {
            auto s = Samples(t.content, valueSize);
            out[record].insert(out[record].end(), s.begin(), s.end());
        }
    }
    return out;
}

TEST_F(Service, AClientSetsUpATraceOfTheCounterAndFetchesItsSamplesWithoutGapsUntilTheTriggerStopsIt) {
    velmora::test::IecLoadedApp* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    const auto [area, offset] = Where(app, "TestAppMainCycles");
    constexpr RTS_UI32 kLevel = 400;
    // A rising trigger on the counter itself, 50 samples after it.
    TagBuilder b;
    // Microsecond time stamps tell every cycle's sample apart.
    b.Text(0x10, "App1.Online").Text(0x11, "App1").Text(0x12, "MainTask").U32(0x13, 1).U32(0x14, 1000)
        .U32(0x15, TRACE_PACKET_FLAG_MICROSECONDS);
    b.Begin(0x86).Data(0x30, Le(kLevel, 8)).U16(0x31, TRACE_EDGE_RISING).U32(0x34, 50)
        .U32(0x33, TRACE_TRIGGER_FLAG_USED | TRACE_TRIGGER_FLAG_UPDATES_GIVEN).Begin(0x83);
    AreaVar(b, "App1.TestAppMainCycles", area, offset, 12, 4).End().End();
    int result = -1;
    const RTS_UI32 packet = Create(b.Build(), &result);
    ASSERT_NE(packet, kNone) << result;

    TagBuilder rec;
    rec.U32(0x40, packet).Begin(0x84);
    AreaVar(rec, "App1.TestAppMainCycles", area, offset, 12, 4).U32(0x28, 0xFF).End();
    const ServiceReply added = Call(13, rec.Build());
    ASSERT_NE(added.Find(0x41), nullptr) << ResultOf(added);
    const RTS_UI32 record = added.Find(0x41)->U32();
    EXPECT_EQ(added.Find(0xFF7F), nullptr);
    EXPECT_EQ(ResultOf(Call(4, Packet(packet))), 0);
    EXPECT_EQ(ResultOf(Call(10, Packet(packet))), 0);
    ASSERT_EQ(app->Start(), ERR_OK);

    // Fetches from the last time stamp on, on a channel whose replies hold some 20 samples; the
    // first finds more than that.
    Client(kSmallChannel, 240);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppMainCycles") > 100; }));
    std::vector<Sample> all;
    RTS_UI32 next = 0;
    bool sawMore = false;
    bool stopped = false;
    // A minute only guards against a packet that never stops: a loaded machine runs the task late.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!stopped && std::chrono::steady_clock::now() < guard) {
        const ServiceReply r = Call(7, TagBuilder().U32(0x40, packet).U32(0x4A, next).Build(), kSmallChannel);
        ASSERT_TRUE(r.wellFormed);
        const Tag* state = r.Find(0x87);
        ASSERT_NE(state, nullptr);
        ASSERT_NE(state->Find(0x50), nullptr);
        ASSERT_NE(state->Find(0x56), nullptr);
        const int res = ResultOf(r);
        ASSERT_TRUE(res == 0 || res == 27) << res;
        if (res == 27) {
            ASSERT_NE(r.Find(0x47), nullptr);
            EXPECT_EQ(r.Find(0x47)->U16(), 27);
            sawMore = true;
        }
        const auto got = SamplesOf(r, 4)[record];
        for (const Sample& s : got) all.push_back(s);
        if (!got.empty()) next = got.back().time + 1;
        stopped = state->Find(0x50)->U32() == TRACE_PACKET_STATE_STOPPED && res == 0 && got.empty();
        if (got.empty() && !stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(sawMore);
    ASSERT_GT(all.size(), 50u);
    for (size_t i = 1; i < all.size(); ++i) ASSERT_GT(OffsetsApart(all[i].time, all[i - 1].time), 0) << "at " << i;
    // The packet runs before the application: the task's code runs while the application is
    // still starting (its program part does nothing then) and the sampling at the end of the
    // output update records the counter's 0 in each such cycle, as many as the start took.
    // From the first counted cycle on, every cycle has its sample.
    size_t first = 0;
    while (first < all.size() && all[first].value == 0) ++first;
    ASSERT_LT(first, all.size());
    EXPECT_EQ(all[first].value, 1u);
    for (size_t i = first + 1; i < all.size(); ++i) ASSERT_EQ(all[i].value, all[i - 1].value + 1) << "at " << i;
    // The trigger fired at the level; the recording ended 50 samples after it.
    const ServiceReply st = Call(8, Packet(packet));
    ASSERT_NE(st.Find(0x87), nullptr);
    EXPECT_EQ(st.Find(0x87)->Find(0x52)->U32(), static_cast<RTS_UI32>(TRACE_TRIGGER_STATE_TRIGGERED));
    EXPECT_GE(all.back().value, kLevel + 50);
    EXPECT_LE(all.back().value, kLevel + 53);
}

TEST_F(Service, PacketServicesAnswerTheirTagsAndCheckEveryHandle) {
    EXPECT_TRUE(Call(1).tags.empty());
    const RTS_UI32 packet = Create(NamedPacket("Plain"));
    ASSERT_NE(packet, kNone);
    const ServiceReply list = Call(1);
    ASSERT_EQ(list.tags.size(), 1u);
    ASSERT_NE(list.tags[0].Find(0x01), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(list.tags[0].Find(0x01)->content.data()), "Plain");

    const ServiceReply opened = Call(5, TagBuilder().Text(0x10, "plain").Build());
    ASSERT_NE(opened.Find(0x40), nullptr);
    EXPECT_EQ(opened.Find(0x40)->U32(), packet);
    EXPECT_EQ(ResultOf(opened), 0);
    const ServiceReply unknown = Call(5, TagBuilder().Text(0x10, "nothing").Build());
    EXPECT_EQ(unknown.Find(0x40), nullptr);
    EXPECT_EQ(ResultOf(unknown), ERR_NO_OBJECT);
    EXPECT_EQ(ResultOf(Call(5)), ERR_PARAMETER);

    // A handle that names no packet: 2, and nothing happened.
    for (RTS_UI16 service : {3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}) {
        const ServiceReply r = Call(service, Packet(packet + 1000));
        EXPECT_EQ(ResultOf(r), ERR_PARAMETER) << service;
        EXPECT_EQ(r.tags.size(), 1u) << service;
        EXPECT_EQ(ResultOf(Call(service)), ERR_PARAMETER) << service;
    }
    EXPECT_EQ(ResultOf(Call(14, TagBuilder().U32(0x40, packet).U32(0x41, 77).Build())), ERR_PARAMETER);
    EXPECT_EQ(TraceMgrPacketOpen("Plain", nullptr) != RTS_INVALID_HANDLE, true);
    EXPECT_EQ(Call(20).Error(), std::optional<RTS_UI16>(ERR_SERVICE_NOT_SUPPORTED));

    const ServiceReply state = Call(8, Packet(packet));
    ASSERT_NE(state.Find(0x87), nullptr);
    EXPECT_EQ(state.Find(0x87)->Find(0x50)->U32(), static_cast<RTS_UI32>(TRACE_PACKET_STATE_ENABLED));
    EXPECT_EQ(state.Find(0xFF7F), nullptr);
    // Reading a packet that is not complete.
    const ServiceReply read = Call(7, Packet(packet));
    EXPECT_EQ(read.Find(0x87), nullptr);
    EXPECT_EQ(ResultOf(read), ERR_NOT_INITIALIZED);

    EXPECT_EQ(ResultOf(Call(3, Packet(packet))), 0);
    EXPECT_EQ(ResultOf(Call(3, Packet(packet))), ERR_PARAMETER);
}

// Another client deletes a packet while the listing asks whether the session may see it: the
// listing shows only names of packets as they were (long names live on the heap, which the
// sanitizer build watches) and goes on with the packets behind the deleted one.
TEST_F(Service, AListingShowsWholeNamesAndEveryPacketWhileAnotherClientDeletesOne) {
    const std::string first = "First.APacketNameLongerThanItsInlineRoom";
    const std::string second = "Second.APacketNameLongerThanItsInlineRoom";
    ASSERT_NE(Create(NamedPacket(first)), kNone);
    ASSERT_NE(Create(NamedPacket(second)), kNone);
    g_whileAsked = [&] { EXPECT_EQ(TraceMgrPacketDelete(TraceMgrPacketOpen(first.c_str(), nullptr)), ERR_OK); };
    const ServiceReply list = Call(1);
    EXPECT_FALSE(g_whileAsked);
    std::vector<std::string> names;
    for (const Tag& entry : list.tags) {
        ASSERT_EQ(entry.id, 0x81u);
        ASSERT_NE(entry.Find(0x01), nullptr);
        names.emplace_back(reinterpret_cast<const char*>(entry.Find(0x01)->content.data()));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{first, second}));
}

// The packet a request names is deleted while its rights are asked, and a new packet is made at
// once (in the memory the deleted one left): the request acts on no packet, never on the new one.
TEST_F(Service, ARequestNeverActsOnAPacketMadeAfterTheOneItNamedWasDeleted) {
    for (RTS_UI16 service : {3, 6, 10, 11, 16}) {
        const RTS_UI32 named = Create(NamedPacket("Named"));
        ASSERT_NE(named, kNone);
        const TracePacketConfig config = Config("Newcomer");
        g_whileAsked = [&] {
            EXPECT_EQ(TraceMgrPacketDelete(TraceMgrPacketOpen("Named", nullptr)), ERR_OK);
            RTS_RESULT created = ERR_FAILED;
            TraceMgrPacketCreate(&config, &created);
            EXPECT_EQ(created, ERR_OK);
        };
        EXPECT_EQ(ResultOf(Call(service, Packet(named))), ERR_PARAMETER) << service;
        EXPECT_FALSE(g_whileAsked);
        RTS_HANDLE newcomer = TraceMgrPacketOpen("Newcomer", nullptr);
        ASSERT_NE(newcomer, RTS_INVALID_HANDLE) << service;
        TracePacketState state{};
        ASSERT_EQ(TraceMgrPacketGetState(newcomer, &state), ERR_OK);
        EXPECT_EQ(state.State, static_cast<RTS_UI32>(TRACE_PACKET_STATE_ENABLED)) << service;
        ASSERT_EQ(TraceMgrPacketDelete(newcomer), ERR_OK);
    }
}

// A packet that another client deletes while its creation or opening is still answered, with a
// new packet made at once in the memory it left: the reply never names the new packet.
std::atomic<bool> g_replaceCreated{false};
void ReplaceTheCreatedPacket(EventParameter* e) {
    RTS_HANDLE created = static_cast<TraceEventParamPacket*>(e->pParameter)->hPacket;
    TracePacketConfig config{};
    if (TraceMgrPacketGetConfig(created, &config) != ERR_OK || strcmp(config.pszName, "Named") != 0) return;
    if (!g_replaceCreated.exchange(false)) return;
    EXPECT_EQ(TraceMgrPacketDelete(created), ERR_OK);
    const TracePacketConfig newcomer = Config("Newcomer");
    RTS_RESULT result = ERR_FAILED;
    TraceMgrPacketCreate(&newcomer, &result);
    EXPECT_EQ(result, ERR_OK);
}

TEST_F(Service, CreationAndOpeningAnswerTheHandleOfThePacketTheyNamedOnly) {
    auto newcomerId = [&] {
        const ServiceReply r = Call(5, TagBuilder().Text(0x10, "Newcomer").Build());
        return r.Find(0x40) != nullptr ? r.Find(0x40)->U32() : kNone;
    };
    // Opening: the packet goes while the rights are asked.
    ASSERT_NE(Create(NamedPacket("Named")), kNone);
    g_whileAsked = [] {
        EXPECT_EQ(TraceMgrPacketDelete(TraceMgrPacketOpen("Named", nullptr)), ERR_OK);
        const TracePacketConfig newcomer = Config("Newcomer");
        RTS_RESULT result = ERR_FAILED;
        TraceMgrPacketCreate(&newcomer, &result);
        EXPECT_EQ(result, ERR_OK);
    };
    const ServiceReply opened = Call(5, TagBuilder().Text(0x10, "Named").Build());
    EXPECT_FALSE(g_whileAsked);
    EXPECT_EQ(opened.Find(0x40), nullptr) << opened.Find(0x40)->U32() << " is the newcomer's " << newcomerId();
    EXPECT_EQ(ResultOf(opened), ERR_NO_OBJECT);
    ASSERT_EQ(TraceMgrPacketDelete(TraceMgrPacketOpen("Newcomer", nullptr)), ERR_OK);

    // Creation: the packet goes as soon as it is listed (its creation event).
    RTS_HANDLE h = EventOpen(TRACEEVT_PACKET_CREATED, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, ReplaceTheCreatedPacket, 0), ERR_OK);
    g_replaceCreated = true;
    const RTS_UI32 created = Create(NamedPacket("Named"));
    EventUnregisterAndClose(h, ReplaceTheCreatedPacket);
    EXPECT_FALSE(g_replaceCreated);
    ASSERT_NE(created, kNone);
    ASSERT_NE(newcomerId(), kNone);
    EXPECT_NE(created, newcomerId());
    EXPECT_EQ(ResultOf(Call(8, Packet(created))), ERR_PARAMETER);
}

// Records are named by handles that never come back: a removal or a configuration request with a
// removed record's handle finds nothing, also while other clients add and remove records of the
// packet at the same time (the blocks of removed records go to new ones).
TEST_F(Service, ARemovedRecordsHandleNeverNamesAnotherRecord) {
    const RTS_UI32 packet = Create(NamedPacket("Records"));
    ASSERT_NE(packet, kNone);
    auto add = [&](const std::string& name, RTS_UI32 channel) {
        TagBuilder b;
        b.U32(0x40, packet).Begin(0x84);
        AreaVar(b, name, 1, 0, 12, 4).End();
        const ServiceReply r = Call(13, b.Build(), channel);
        return r.Find(0x41) != nullptr ? r.Find(0x41)->U32() : kNone;
    };
    auto named = [&](RTS_UI16 service, RTS_UI32 record, RTS_UI32 channel = kChannel) {
        return Call(service, TagBuilder().U32(0x40, packet).U32(0x41, record).Build(), channel);
    };
    const RTS_UI32 kept = add("kept", kChannel);
    const RTS_UI32 removed = add("removed", kChannel);
    ASSERT_NE(removed, kNone);
    EXPECT_EQ(ResultOf(named(14, removed)), 0);
    const RTS_UI32 next = add("next", kChannel);
    ASSERT_NE(next, kNone);
    EXPECT_NE(next, removed);
    for (RTS_UI16 service : {14, 15}) EXPECT_EQ(ResultOf(named(service, removed)), ERR_PARAMETER) << service;
    const ServiceReply nextCfg = named(15, next);
    ASSERT_NE(nextCfg.Find(0x20), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(nextCfg.Find(0x20)->content.data()), "next");

    // One client adds a record and removes it again, over and over; another removes, and asks for,
    // the record each removal left behind. Every removal of the first finds its own record.
    constexpr RTS_UI32 kAdder = 6;
    constexpr RTS_UI32 kStale = 7;
    Client(kAdder);
    Client(kStale);
    std::atomic<RTS_UI32> lastRemoved{removed};
    std::atomic<bool> done{false};
    std::atomic<int> staleFound{0};
    std::thread stale([&] {
        while (!done) {
            const RTS_UI32 id = lastRemoved.load();
            if (ResultOf(named(14, id, kStale)) != ERR_PARAMETER) ++staleFound;
            if (ResultOf(named(15, id, kStale)) != ERR_PARAMETER) ++staleFound;
        }
    });
    int ownRemovalsFailed = 0;
    for (int i = 0; i < 500; ++i) {
        const RTS_UI32 id = add("churn", kAdder);
        ASSERT_NE(id, kNone);
        if (ResultOf(named(14, id, kAdder)) != 0) ++ownRemovalsFailed;
        lastRemoved = id;
    }
    done = true;
    stale.join();
    EXPECT_EQ(ownRemovalsFailed, 0);
    EXPECT_EQ(staleFound.load(), 0);
    // The two records nobody removed are still there.
    std::vector<RTS_UI32> listed;
    for (const Tag& t : Call(9, Packet(packet)).tags) {
        if (t.id == 0x84 && t.Find(0x41) != nullptr) listed.push_back(t.Find(0x41)->U32());
    }
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_NE(std::find(listed.begin(), listed.end(), kept), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), next), listed.end());
}

TEST_F(Service, APacketThatSurvivesItsApplicationsExitIsNotDeletedOnline) {
    const RTS_UI32 packet =
        Create(TagBuilder().Text(0x10, "Kept").U32(0x14, 10).U32(0x15, TRACE_PACKET_FLAG_SURVIVES_EXIT).Build());
    ASSERT_NE(packet, kNone);
    EXPECT_EQ(ResultOf(Call(3, Packet(packet))), ERR_ACCESS_DENIED);
    EXPECT_NE(TraceMgrPacketOpen("Kept", nullptr), RTS_INVALID_HANDLE);
}

TEST_F(Service, ASessionWithoutTheRightsGetsTheAccessErrorBlockAlone) {
    ApplicationRecord* pApp = BareApp("Owned");
    ASSERT_NE(pApp, nullptr);
    const RTS_UI32 packet = Create(TagBuilder().Text(0x10, "Owned.T").Text(0x11, "Owned").U32(0x14, 10).Build());
    ASSERT_NE(packet, kNone);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_FALSE(g_asked.empty());
        EXPECT_EQ(g_asked.back().object, "Device.PlcLogic.Owned");
        EXPECT_EQ(g_asked.back().rights, static_cast<RTS_UI32>(APP_RIGHT_MODIFY));
    }
    for (RTS_UI16 service : {3, 4, 7, 8, 9, 10, 17}) {
        const ServiceReply r = Call(service, Packet(packet), kRefusedChannel);
        ASSERT_EQ(r.tags.size(), 2u) << service;
        EXPECT_EQ(r.tags[0].id, 0x82u) << service;
        EXPECT_EQ(r.tags[1].id, 0x83u) << service;
    }
    EXPECT_TRUE(Call(1, {}, kRefusedChannel).tags.empty());
    const ServiceReply create = Call(2, NamedPacket("Device.T"), kRefusedChannel);
    ASSERT_FALSE(create.tags.empty());
    EXPECT_EQ(create.tags[0].id, 0x82u);
    EXPECT_EQ(TraceMgrPacketOpen("Device.T", nullptr), RTS_INVALID_HANDLE);
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(g_asked.back().object, "Device");
}

TEST_F(Service, VariableDescriptionsFollowTheirFlagsAndProgramsTheirAnnouncedLength) {
    // 0x24 before 0x21 is no offset; 0x34 then 0x32 leaves the position in charge.
    TagBuilder b;
    b.Text(0x10, "Cfg").U32(0x14, 10);
    b.Begin(0x86).U32(0x33, TRACE_TRIGGER_FLAG_USED).U32(0x34, 7).U16(0x32, 30).Begin(0x83);
    b.Text(0x20, "trig").U32(0x24, 0x44).U32(0x21, TRACE_ADDR_AREA).U16(0x23, 1).U32(0x25, 0).U32(0x26, 1).End().End();
    const RTS_UI32 packet = Create(b.Build());
    ASSERT_NE(packet, kNone);
    const ServiceReply cfg = Call(9, Packet(packet));
    const Tag* trigger = cfg.Find(0x86);
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(trigger->Find(0x33)->U32() & TRACE_TRIGGER_FLAG_UPDATES_GIVEN, 0u);
    EXPECT_EQ(trigger->Find(0x32)->content[0], 30);
    ASSERT_NE(trigger->Find(0x83), nullptr);
    EXPECT_EQ(trigger->Find(0x83)->Find(0x24)->U32(), 0u);
    EXPECT_EQ(cfg.Find(0x85), nullptr);  // no condition name: no block

    // A 20-byte program comes back unchanged; one shorter than announced creates nothing.
    Bytes code(20);
    for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<RTS_UI8>(0xA0 + i);
    TagBuilder r;
    r.U32(0x40, packet).Begin(0x84).Text(0x20, "prog").U32(0x21, TRACE_ADDR_BYTECODE).U32(0x4E, 20).Data(0x4D, code)
        .U32(0x25, 12).U32(0x26, 4).End();
    const ServiceReply added = Call(13, r.Build());
    ASSERT_NE(added.Find(0x41), nullptr) << ResultOf(added);
    const ServiceReply again = Call(9, Packet(packet));
    ASSERT_NE(again.Find(0x84), nullptr);
    const Tag* program = again.Find(0x84)->Find(0x4D);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(Bytes(program->content.begin(), program->content.begin() + 20), code);
    EXPECT_EQ(again.Find(0x84)->Find(0x4E)->U32(), 20u);
    EXPECT_NE(again.Find(0x86), nullptr);

    TagBuilder shortCode;
    shortCode.U32(0x40, packet).Begin(0x84).Text(0x20, "short").U32(0x21, TRACE_ADDR_BYTECODE).U32(0x4E, 20)
        .Data(0x4D, Bytes(12, 1)).U32(0x25, 12).U32(0x26, 4).End();
    const ServiceReply refused = Call(13, shortCode.Build());
    EXPECT_EQ(ResultOf(refused), ERR_PARAMETER);
    EXPECT_EQ(refused.Find(0x41), nullptr);
    TagBuilder shortCreate;
    shortCreate.Text(0x10, "Short").U32(0x14, 10).Begin(0x85).Text(0x20, "c").U32(0x21, TRACE_ADDR_BYTECODE)
        .U32(0x4E, 20).Data(0x4D, Bytes(4, 1)).End();
    int result = -1;
    EXPECT_EQ(Create(shortCreate.Build(), &result), kNone);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(TraceMgrPacketOpen("Short", nullptr), RTS_INVALID_HANDLE);
    // A text without its terminator, a u32 of other length.
    EXPECT_EQ(Create(TagBuilder().Data(0x10, {'A', 'B', 'C', 'D'}, 2, false).U32(0x14, 10).Build(), &result), kNone);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(Create(TagBuilder().Text(0x10, "Odd").Data(0x14, {10, 0}, 0, false).Build(), &result), kNone);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Flags that change between the tags: what an earlier kind wrote is no pointer of a later one.
    TagBuilder symbolic;
    symbolic.Text(0x10, "Sym").U32(0x14, 10).Begin(0x85).Text(0x20, "c").U32(0x21, TRACE_ADDR_BYTECODE).U32(0x4E, 20)
        .U32(0x21, TRACE_ADDR_SYMBOLIC).U32(0x25, 0).U32(0x26, 1).End();
    EXPECT_NE(Create(symbolic.Build(), &result), kNone) << result;
    TagBuilder stray;
    stray.U32(0x40, packet).Begin(0x84).Text(0x20, "stray").U32(0x21, TRACE_ADDR_AREA).U32(0x24, 0x1234)
        .U32(0x21, TRACE_ADDR_BYTECODE).U32(0x4E, 20).U32(0x25, 12).U32(0x26, 4).End();
    EXPECT_EQ(ResultOf(Call(13, stray.Build())), ERR_PARAMETER);

    // An I/O parameter's record shows its parameter, connector, instance and offset.
    TagBuilder io;
    io.U32(0x40, packet).Begin(0x84).Text(0x20, "io").U32(0x21, TRACE_ADDR_IOPARAM2).U32(0x29, 3).U32(0x30, 7)
        .U32(0x31, 1).U32(0x24, 2).U32(0x25, 12).U32(0x26, 2).End();
    const ServiceReply ioAdded = Call(13, io.Build());
    ASSERT_NE(ioAdded.Find(0x41), nullptr) << ResultOf(ioAdded);
    const ServiceReply ioCfg =
        Call(15, TagBuilder().U32(0x40, packet).U32(0x41, ioAdded.Find(0x41)->U32()).Build());
    std::vector<RTS_UI32> ids;
    for (const Tag& t : ioCfg.tags) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{0x20, 0x21, 0x29, 0x30, 0x31, 0x24, 0x25, 0x26}));
    EXPECT_EQ(ioCfg.Find(0x29)->U32(), 3u);
    EXPECT_EQ(ioCfg.Find(0x24)->U32(), 2u);
}

TEST_F(Service, FilesAreStoredRestoredAndReadBelowPlcLogicOnly) {
    TagBuilder b;
    b.Text(0x10, "Stored").U32(0x14, 10).Begin(0x85).Text(0x20, "cond").U32(0x21, TRACE_ADDR_AREA).U16(0x23, 1)
        .U32(0x24, 8).U32(0x25, 0).U32(0x26, 1).End();
    const RTS_UI32 packet = Create(b.Build());
    ASSERT_NE(packet, kNone);
    TagBuilder r;
    r.U32(0x40, packet).Begin(0x84).Text(0x20, "v").U32(0x21, TRACE_ADDR_AREA).U16(0x23, 1).U32(0x24, 16)
        .U32(0x25, 12).U32(0x26, 4).End();
    ASSERT_NE(Call(13, r.Build()).Find(0x41), nullptr);

    // Names that leave the directory, and the runtime's own files other than trace files (the
    // application's lie in the same directory).
    for (const char* refused : {"../x.trace.csv", "/tmp/x.trace.csv", "a/../../x", "$PlcLogic$/x", "c:x",
                                "Machine/Machine.app", "Machine.crc", "sub/Machine.ret", "Machine.ret.bak",
                                "VelmoraControl.cfg.part", "Machine.frc"}) {
        const Bytes tags = TagBuilder().U32(0x40, packet).Text(0x4C, refused).Build();
        EXPECT_EQ(ResultOf(Call(17, tags)), ERR_PARAMETER) << refused;
        EXPECT_EQ(ResultOf(Call(18, TagBuilder().Text(0x4C, refused).Build())), ERR_PARAMETER) << refused;
        EXPECT_EQ(ResultOf(Call(19, TagBuilder().Text(0x4C, refused).Build())), ERR_PARAMETER) << refused;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(runtime_->Path())) {
        EXPECT_NE(e.path().filename().string().rfind("Machine.", 0), 0u) << e.path() << " written";
    }
    EXPECT_EQ(ResultOf(Call(17, TagBuilder().U32(0x40, packet).Text(0x4C, "sub/Copy.trace.csv").Build())), 0);
    EXPECT_EQ(ResultOf(Call(17, Packet(packet))), 0);

    // The stored configuration: record handles -1, no addresses.
    const ServiceReply file = Call(19, TagBuilder().Text(0x4C, "sub/Copy.trace.csv").Build());
    ASSERT_NE(file.Find(0x10), nullptr) << ResultOf(file);
    EXPECT_STREQ(reinterpret_cast<const char*>(file.Find(0x10)->content.data()), "Stored");
    ASSERT_NE(file.Find(0x84), nullptr);
    EXPECT_EQ(file.Find(0x84)->Find(0x41)->U32(), kNone);
    EXPECT_EQ(file.Find(0x84)->Find(0x21)->U32(), 0u);
    EXPECT_EQ(file.Find(0x84)->Find(0x23), nullptr);
    ASSERT_NE(file.Find(0x85), nullptr);
    EXPECT_EQ(file.Find(0x85)->Find(0x21)->U32(), 0u);
    EXPECT_EQ(file.Find(0xFF7F), nullptr);

    // A store that cannot put its file in place reports it.
    std::filesystem::path sub;
    for (const auto& e : std::filesystem::recursive_directory_iterator(runtime_->Path())) {
        if (e.path().filename() == "Copy.trace.csv") sub = e.path().parent_path();
    }
    ASSERT_FALSE(sub.empty());
    std::filesystem::create_directories(sub / "Blocked.trace.csv" / "inside");
    EXPECT_NE(ResultOf(Call(17, TagBuilder().U32(0x40, packet).Text(0x4C, "sub/Blocked.trace.csv").Build())), 0);

    EXPECT_EQ(ResultOf(Call(3, Packet(packet))), 0);
    const ServiceReply restored = Call(18, TagBuilder().Text(0x4C, "sub/Copy.trace.csv").Build());
    ASSERT_EQ(restored.tags.size(), 2u);
    EXPECT_EQ(restored.tags[0].id, 0x40u);
    EXPECT_EQ(ResultOf(restored), 0);
    EXPECT_NE(TraceMgrPacketOpen("Stored", nullptr), RTS_INVALID_HANDLE);
}

TEST_F(Service, TheSampleReadFillsTheReplyAndMarksWhatDidNotFit) {
    RTS_HANDLE hRecord = RTS_INVALID_HANDLE;
    RTS_HANDLE p = RunningPacket("Fill", 64, 4, &hRecord);
    const TraceRecordConfig second = ValueRecord("second", 12, 4);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hSecond = TraceMgrRecordAdd(p, &second, &result);
    ASSERT_EQ(result, ERR_OK);
    std::vector<Sample> samples;
    for (RTS_UI32 i = 1; i <= 40; ++i) samples.push_back({i * 10, i});
    const auto entries = Entries(samples, 4);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, hRecord, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, hSecond, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
    const RTS_UI32 packet = tracemgr::srv::PacketWireId(p);
    const RTS_UI32 first = tracemgr::srv::RecordWireId(p, hRecord);
    const RTS_UI32 next = tracemgr::srv::RecordWireId(p, hSecond);

    // Everything fits a large reply: both records, no mark.
    const ServiceReply all = Call(7, Packet(packet));
    EXPECT_EQ(ResultOf(all), 0);
    EXPECT_EQ(all.Find(0x47), nullptr);
    auto got = SamplesOf(all, 4);
    EXPECT_EQ(got[first], samples);
    EXPECT_EQ(got[next], samples);
    std::vector<RTS_UI32> order;
    for (const Tag& t : all.tags) order.push_back(t.id);
    EXPECT_EQ(order, (std::vector<RTS_UI32>{0x87, 0x41, 0x42, 0x41, 0x42, 0xFF7F}));
    std::vector<RTS_UI32> block;
    for (const Tag& t : all.Find(0x87)->children) block.push_back(t.id);
    EXPECT_EQ(block, (std::vector<RTS_UI32>{0x50, 0x52, 0x51, 0x55, 0x56, 0x53, 0x54}));

    // The named record from the newer of its two time stamps, the next from 0x4A's.
    const ServiceReply named =
        Call(7, TagBuilder().U32(0x40, packet).U32(0x41, first).U32(0x48, 300).U32(0x4A, 150).Build());
    got = SamplesOf(named, 4);
    ASSERT_FALSE(got[first].empty());
    EXPECT_EQ(got[first].front().time, 300u);
    ASSERT_FALSE(got[next].empty());
    EXPECT_EQ(got[next].front().time, 150u);

    // A small reply: the first record's samples in part, the mark and 27.
    Client(kSmallChannel, 200);
    const ServiceReply part = Call(7, Packet(packet), kSmallChannel);
    EXPECT_EQ(ResultOf(part), ERR_ENTRIES_REMAINING);
    ASSERT_NE(part.Find(0x47), nullptr);
    EXPECT_EQ(part.Find(0x47)->U16(), 27);
    got = SamplesOf(part, 4);
    ASSERT_FALSE(got[first].empty());
    EXPECT_EQ(got[first].front(), samples.front());
    EXPECT_EQ(got.count(next), 0u);
    EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
}

// A packet that runs longer than its 32-bit offsets reach: a client that fetches from its last
// time stamp on gets every sample once and in order across the wrap, and a fetch from a stamp on
// either side of the wrap starts at the right sample.
TEST_F(Service, FetchesFromTheLastTimeStampGoOnAcrossTheWrapOfTheTimeOffsets) {
    RTS_HANDLE hRecord = RTS_INVALID_HANDLE;
    RTS_HANDLE p = RunningPacket("Wrap", 64, 4, &hRecord);
    const RTS_UI32 packet = tracemgr::srv::PacketWireId(p);
    const RTS_UI32 record = tracemgr::srv::RecordWireId(p, hRecord);
    std::vector<Sample> samples;
    for (RTS_UI32 i = 0; i < 8; ++i) samples.push_back({0xFFFFFF10u + i * 0x40u, i + 1});
    auto update = [&](size_t from, size_t to) {
        const auto entries = Entries(std::vector<Sample>(samples.begin() + from, samples.begin() + to), 4);
        ASSERT_EQ(TraceMgrRecordUpdate2(p, hRecord, entries.data(), static_cast<RTS_UI32>(entries.size())), ERR_OK);
    };
    auto fetch = [&](RTS_UI32 from) {
        const ServiceReply r = Call(7, TagBuilder().U32(0x40, packet).U32(0x4A, from).Build());
        EXPECT_EQ(ResultOf(r), 0);
        return SamplesOf(r, 4)[record];
    };

    // The client's loop: two samples before the wrap, then two on each side, then two after it.
    std::vector<Sample> fetched;
    RTS_UI32 next = 0;
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 6}, {6, 8}}) {
        update(from, to);
        const std::vector<Sample> got = fetch(next);
        EXPECT_EQ(got, std::vector<Sample>(samples.begin() + from, samples.begin() + to)) << "from " << next;
        fetched.insert(fetched.end(), got.begin(), got.end());
        if (!got.empty()) next = got.back().time + 1;
    }
    EXPECT_EQ(fetched, samples);

    struct Case {
        RTS_UI32 from;
        size_t first;  // index of the first sample delivered
    };
    const std::vector<Case> cases{{0xFFFFFF00u, 0}, {0xFFFFFF11u, 1}, {0xFFFFFFD1u, 4}, {0x11u, 5}, {0xD1u, 8}};
    for (const Case& c : cases) {
        EXPECT_EQ(fetch(c.from), std::vector<Sample>(samples.begin() + static_cast<long>(c.first), samples.end()))
            << std::hex << c.from;
    }
    EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
}

}  // namespace
