// The channel server: its memory, the open, information and close requests of clients, channel
// ids, local closes, the slot records and the hand-over of requests.
#include "ChannelTestSupport.h"

#include "CmpChannelServerInternal.h"
#include "CmpChannelServerTestHooks.h"
#include "CmpLogItf.h"
#include "CmpLogTestEntries.h"
#include "CmpChecksumItf.h"
#include "CmpSrvTestHooks.h"
#include "ServiceClient.h"
#include "StationBlocks.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using namespace chtest;

const Words kThirdStation = {0x0A00, 0x0000, 0x000B};

struct OpenReply {
    bool answered = false;
    RTS_UI16 version = 0;
    size_t size = 0;
    RTS_UI32 requestId = 0;
    RTS_UI16 result = 0;
    RTS_UI16 channelId = 0;
    RTS_UI32 bufferSize = 0;
    RTS_UI8 flags = 0;
    RTS_UI8 addressWords = 0;
};

class ChannelServer : public ChannelTest {
protected:
    void TearDown() override {
        srv::testing::SetRandomSource(nullptr);
        ChannelTest::TearDown();
    }

    // Sends an open request from the station; the reply it got.
    OpenReply Open(const Words& station, RTS_UI32 requestId, RTS_UI32 bufferSize = 100000, RTS_UI8 words = 8) {
        const size_t before = TrafficTo(station).size();
        EXPECT_EQ(Inject(station, OpenRequest(requestId, bufferSize, words)), ERR_OK);
        Pump();
        OpenReply r;
        const std::vector<CableBlock> to = TrafficTo(station);
        for (size_t i = before; i < to.size(); ++i) {
            if (!IsMeta(to[i], CHMETA_OPEN_REPLY)) continue;
            const RTS_UI8* p = to[i].payload.data();
            r = OpenReply{true,          chpkg::Le16(p + 2),  to[i].payload.size(), chpkg::Le32(p + 8),
                          chpkg::Le16(p + 12), chpkg::Le16(p + 14), chpkg::Le32(p + 16), p[20], p[21]};
        }
        return r;
    }

    void CloseFrom(const Words& station, RTS_UI16 channelId, RTS_UI16 reason = 0) {
        EXPECT_EQ(Inject(station, Close(CHMETA_CLOSE_REQUEST, channelId, reason)), ERR_OK);
        Pump();
    }

    static RTS_UI32 State(RTS_UI32 slot) {
        RTS_UI32 state = 99, size = 0;
        EXPECT_EQ(NetServerGetChannelInfoByIndex2(slot, &state, nullptr, &size), ERR_OK);
        return state;
    }
};

TEST_F(ChannelServer, ChannelMemoryIsSizedFromTheSettings) {
    struct Case {
        const char* lines;
        RTS_UI16 channels;
        RTS_UI32 size;
    };
    const Case cases[] = {
        {"", 4, 100000},
        {"BufferSize=10000\nMaxChannels=4\n", 2, 2496},  // 1248 per channel is too small: fewer, larger
        {"BufferSize=3000\n", 1, 2048},                   // below one 4096 pair: one channel of 2048
        {"MaxChannels=0\n", 1, 400000},
        {"BufferSize=800000\nMaxChannels=7\n", 7, 57136},  // rounded down to a multiple of 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Start(std::string("[CmpChannelServer]\n") + c.lines);
        RTS_UI16 channels = 0;
        RTS_UI32 size = 0;
        EXPECT_EQ(NetServerGetMaxChannels(&channels), ERR_OK);
        EXPECT_EQ(NetServerGetMaxChannelBufferSize(&size), ERR_OK);
        EXPECT_EQ(channels, c.channels);
        EXPECT_EQ(size, c.size);
        char entry[128];
        snprintf(entry, sizeof(entry),
                 "<NumOfChannels>%u</NumOfChannels> channels available, each of the size <BufferSize>%u</BufferSize> Bytes",
                 static_cast<unsigned>(c.channels), static_cast<unsigned>(c.size));
        EXPECT_TRUE(Logged(entry)) << Log();
        // Every slot's two buffers lie on 8-byte boundaries, back to back.
        for (RTS_UI32 i = 0; i < c.channels; ++i) {
            EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(ServerChannel(i)) % 8, 0u);
            if (i > 0) {
                EXPECT_EQ(reinterpret_cast<RTS_UI8*>(ServerChannel(i)) - reinterpret_cast<RTS_UI8*>(ServerChannel(i - 1)),
                          static_cast<std::ptrdiff_t>(2 * c.size));
            }
        }
        Stop();
    }
    EXPECT_EQ(NetServerGetMaxChannels(nullptr), ERR_PARAMETER);
    EXPECT_EQ(NetServerGetMaxChannelBufferSize(nullptr), ERR_PARAMETER);
}

TEST_F(ChannelServer, OpenRequestsGetAChannelOrAReasonWhy) {
    Start("[CmpChannelServer]\nMaxChannels=3\nBufferSize=1200000\n");
    const OpenReply first = Open(kOtherStation, 0x1111, 1000);
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.size, 24u);
    EXPECT_EQ(first.version, CHMETA_VERSION);
    EXPECT_EQ(first.requestId, 0x1111u);
    EXPECT_EQ(first.result, CHOPEN_RESULT_OK);
    EXPECT_EQ(first.bufferSize, 1000u);  // the smaller of its capacity and the request
    EXPECT_EQ(first.flags, 0);
    EXPECT_EQ(first.addressWords, 8);    // the client's count won over the server's 6
    EXPECT_EQ(ServerChannelById(first.channelId)->usBlockSize, 512 - 24);
    ASSERT_EQ(openedEvents.size(), 1u);
    EXPECT_EQ(openedEvents[0], 0xFFFF0000u | first.channelId);

    // Repeated before any data: the same channel again, no second one.
    const OpenReply repeated = Open(kOtherStation, 0x1111, 1000);
    EXPECT_EQ(repeated.result, CHOPEN_RESULT_OK);
    EXPECT_EQ(repeated.channelId, first.channelId);
    EXPECT_EQ(State(0) + State(1), NETSERVER_SLOT_OPEN + NETSERVER_SLOT_FREE);
    EXPECT_EQ(openedEvents.size(), 1u);

    // After a data package the same request id opens another channel.
    Bytes keepalive = {CHPKG_KEEPALIVE, PTF_FROM_CLIENT};
    const Bytes id = Le16(first.channelId);
    keepalive.insert(keepalive.end(), id.begin(), id.end());
    ASSERT_EQ(Inject(kOtherStation, keepalive), ERR_OK);
    const OpenReply another = Open(kOtherStation, 0x1111, 200000);
    EXPECT_EQ(another.result, CHOPEN_RESULT_OK);
    EXPECT_NE(another.channelId, first.channelId);
    EXPECT_GT(another.bufferSize, 190000u);  // three channels of 200000 bytes
    EXPECT_LT(another.bufferSize, 200000u);

    // One station holds every channel but one at the most; the last is another station's.
    const OpenReply third = Open(kOtherStation, 0x1112);
    EXPECT_EQ(third.result, CHOPEN_RESULT_NO_CHANNEL);
    // The refusal names the client it refuses (the host the router tells for the station).
    EXPECT_TRUE(Logged("Open request of <address>0.0.0.9</address> refused: its host holds <held>2</held> of "
                       "<channels>3</channels> channels"))
        << Log();
    ASSERT_EQ(Open(kClientStation, 0x2221).result, CHOPEN_RESULT_OK);

    // Every slot taken: no channel.
    const OpenReply full = Open(kThirdStation, 0x2222);
    ASSERT_TRUE(full.answered);
    EXPECT_EQ(full.result, CHOPEN_RESULT_NO_CHANNEL);
    EXPECT_EQ(full.channelId, CHANNEL_ID_NONE);
    EXPECT_EQ(full.bufferSize, 0u);

    // The older, shorter request of version 0x0100; a current one cut short is ignored.
    CloseFrom(kOtherStation, another.channelId);
    Bytes old = Meta(CHMETA_OPEN_REQUEST, Bytes{0x33, 0x33, 0, 0, 0xE8, 0x03, 0, 0}, CHMETA_VERSION_OLD);
    ASSERT_EQ(old.size(), 16u);
    Inject(kThirdStation, old);
    Pump();
    const std::vector<CableBlock> to = TrafficTo(kThirdStation);
    ASSERT_TRUE(IsMeta(to.back(), CHMETA_OPEN_REPLY));
    EXPECT_EQ(chpkg::Le16(to.back().payload.data() + 12), CHOPEN_RESULT_OK);
    EXPECT_EQ(to.back().payload[21], 0);  // no address words: the router's size for this peer
    Bytes cut = OpenRequest(0x4444, 1000, 8);
    cut.resize(19);
    chpkg::Put32(cut.data() + 4, chpkg::MetaCrc(cut.data(), 19));
    const size_t before = TrafficTo(kOtherStation).size();
    EXPECT_EQ(Inject(kOtherStation, cut), ERR_OK);
    Pump();
    EXPECT_EQ(TrafficTo(kOtherStation).size(), before);
}

// The share of one host counts every channel its address holds, whichever port (for TCP, a
// connection of its own) or longer node address it opens them from.
TEST_F(ChannelServer, AHostHoldsItsShareOfChannelsWhateverPortItOpensFrom) {
    struct Case {
        const char* lines;
        RTS_UI16 share;
    };
    const Case cases[] = {
        {"MaxChannels=4\n", 3},
        {"MaxChannels=4\nMaxChannelsPerHost=1\n", 1},
        {"MaxChannels=4\nMaxChannelsPerHost=9\n", 3},  // never the last channel
        {"MaxChannels=1\n", 1},                         // one channel: whoever comes first
    };
    // One host (0.0.0.9) from port after port, the last one behind a longer node address that
    // its connection's address begins.
    const std::vector<Words> ports = {{0x0A00, 0, 9}, {0x0A01, 0, 9}, {0x0A02, 0, 9, 0x1234}, {0x0A03, 0, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Start(std::string("[CmpChannelServer]\n") + c.lines);
        RTS_UI16 channels = 0;
        ASSERT_EQ(NetServerGetMaxChannels(&channels), ERR_OK);
        for (RTS_UI32 i = 0; i < c.share; ++i) ASSERT_EQ(Open(ports[i], 10 + i).result, CHOPEN_RESULT_OK) << i;
        EXPECT_EQ(Open(ports[c.share], 20).result, CHOPEN_RESULT_NO_CHANNEL);
        char refused[96];
        snprintf(refused, sizeof(refused), "refused: its host holds <held>%u</held> of <channels>%u</channels>",
                 static_cast<unsigned>(c.share), static_cast<unsigned>(channels));
        EXPECT_TRUE(Logged(refused)) << Log();
        // Another host at the same port gets a channel while one is left.
        EXPECT_EQ(Open(Words{0x0A00, 0, 0x0A}, 30).result, c.share < channels ? CHOPEN_RESULT_OK : CHOPEN_RESULT_NO_CHANNEL);
        Stop();
    }
}

// Session ids drive channel ids; a fixed one shows the rules.
TEST_F(ChannelServer, ANewChannelNeverTakesTheIdItsSlotHadBefore) {
    static RTS_UI32 s_random = 0;
    srv::testing::SetRandomSource([](void* p, size_t size) {
        memcpy(p, &s_random, std::min(size, sizeof(s_random)));
        return true;
    });
    Start("[CmpChannelServer]\nMaxChannels=1\n");
    struct Step {
        RTS_UI32 random;
        RTS_UI16 id;
    };
    const Step steps[] = {
        {0x1234, 0x1234},  // the low 16 bits (one slot)
        {0x1234, 0x1235},  // the same again: one slot count further
        {0x1234, 0x1234},
        {0xFFFE, 0},       // above 0xFFFD: the slot index
        {0xFFFF, 1},       // the slot index again would repeat: one further
    };
    RTS_UI32 requestId = 100;
    for (const Step& s : steps) {
        s_random = s.random;
        const OpenReply r = Open(kOtherStation, ++requestId);
        ASSERT_EQ(r.result, CHOPEN_RESULT_OK);
        EXPECT_EQ(r.channelId, s.id) << std::hex << s.random;
        CloseFrom(kOtherStation, r.channelId);
    }
    // Ids spread over the range and stay congruent to their slot.
    srv::testing::SetRandomSource(nullptr);
    Stop();
    Start("[CmpChannelServer]\nMaxChannels=3\n");
    for (RTS_UI32 i = 0; i < 3; ++i) {
        const OpenReply r = Open(Words{0x0A00, 0x0000, static_cast<RTS_UI16>(0x20 + i)}, 200 + i);
        EXPECT_EQ(r.channelId % 3, i);
        EXPECT_LE(r.channelId, NETSERVER_MAX_CHANNEL_ID);
    }
}

TEST_F(ChannelServer, OnlyTheChannelsOwnPeerCanCloseIt) {
    Start();
    const OpenReply r = Open(kOtherStation, 5);
    ASSERT_EQ(r.result, CHOPEN_RESULT_OK);
    ClearTraffic();
    // A stranger's close, or one of the wrong length, changes nothing and tells nobody.
    CloseFrom(kClientStation, r.channelId, 7);
    Bytes longer = Close(CHMETA_CLOSE_REQUEST, r.channelId, 7);
    longer.push_back(0);
    chpkg::Put32(longer.data() + 4, chpkg::MetaCrc(longer.data(), static_cast<RTS_UI32>(longer.size())));
    Inject(kOtherStation, longer);
    CloseFrom(kOtherStation, static_cast<RTS_UI16>(r.channelId + 4), 7);
    EXPECT_TRUE(closedEvents.empty());
    EXPECT_NE(ServerChannelById(r.channelId), nullptr);
    EXPECT_TRUE(Logged("ignored: the sender holds no channel of that id")) << Log();
    // The peer's own close: the event, the slot free, no answer.
    CloseFrom(kOtherStation, r.channelId, 7);
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | r.channelId);
    EXPECT_EQ(closedEvents[0].reason, 7u);
    EXPECT_EQ(ServerChannelById(r.channelId), nullptr);
    EXPECT_TRUE(Traffic().empty());
    EXPECT_TRUE(Logged("closed by request, <error>7</error>")) << Log();
}

TEST_F(ChannelServer, AChannelClosedWhileHeldStaysReservedUntilReleased) {
    Start("[CmpChannelServer]\nMaxChannels=1\n");
    const OpenReply r = Open(kOtherStation, 5);
    ChannelBuffer* held = nullptr;
    Bytes wire = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x09};
    const PeerAddress station{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(wire.data())};
    ASSERT_EQ(NetServerGetChannel(station, r.channelId, &held), ERR_OK);
    CloseFrom(kOtherStation, r.channelId);
    EXPECT_EQ(State(0), NETSERVER_SLOT_CLOSING);
    ChannelBuffer* again = nullptr;
    EXPECT_EQ(NetServerGetChannel(station, r.channelId, &again), ERR_FAILED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(Open(kClientStation, 6).result, CHOPEN_RESULT_NO_CHANNEL);
    EXPECT_EQ(NetServerReleaseChannel(held), ERR_OK);
    EXPECT_EQ(State(0), NETSERVER_SLOT_FREE);
    EXPECT_EQ(Open(kClientStation, 6).result, CHOPEN_RESULT_OK);
    // Releasing once more than taken is a consistency failure.
    EXPECT_EQ(NetServerReleaseChannel(ServerChannel(0)), ERR_FAILED);
    EXPECT_TRUE(Logged("FATAL ERROR in L4MetaServ - ReleaseChannel")) << Log();
    EXPECT_EQ(NetServerGetChannel(station, 0xFFFE, &again), ERR_FAILED);
}

TEST_F(ChannelServer, SlotRecordsDescribeTheChannels) {
    Start();
    const OpenReply r = Open(kOtherStation, 9, 5000);
    const RTS_UI32 slot = r.channelId % 4;
    RTS_UI32 state = 0, size = 3;
    EXPECT_EQ(NetServerGetChannelInfoByIndex2(slot, &state, nullptr, &size), ERR_OK);
    EXPECT_EQ(state, NETSERVER_SLOT_OPEN);
    EXPECT_EQ(size, sizeof(ChannelInfo));
    ChannelInfo info{};
    size = sizeof(info);
    ASSERT_EQ(NetServerGetChannelInfoByIndex2(slot, &state, &info, &size), ERR_OK);
    EXPECT_EQ(info.byAddrLen, 3);
    const RTS_UI8* peer = reinterpret_cast<const RTS_UI8*>(info.AddrPeer);
    EXPECT_EQ(Bytes(peer, peer + 6), (Bytes{0x0A, 0x00, 0x00, 0x00, 0x00, 0x09}));
    EXPECT_EQ(info.bRelative, 0u);
    EXPECT_EQ(info.ChannelId, r.channelId);
    EXPECT_EQ(info.ComBufferSize, 5000u);
    // A record too small, an index beyond the slots, a free slot.
    size = 40;
    EXPECT_EQ(NetServerGetChannelInfoByIndex2(slot, &state, &info, &size), ERR_BUFFERSIZE);
    EXPECT_EQ(NetServerGetChannelInfoByIndex2(4, &state, nullptr, &size), ERR_PARAMETER);
    EXPECT_EQ(NetServerGetChannelInfoByIndex2(slot, nullptr, nullptr, &size), ERR_PARAMETER);
    size = 56;
    EXPECT_EQ(NetServerGetChannelInfoByIndex2((slot + 1) % 4, &state, &info, &size), ERR_OK);
    EXPECT_EQ(state, NETSERVER_SLOT_FREE);
    EXPECT_EQ(size, 0u);
    ChannelBufferInfo raw{};
    RTS_UI32 rawSize = sizeof(raw);
    ASSERT_EQ(NetServerGetChannelInfoByIndex(slot, &state, &raw, &rawSize), ERR_OK);
    EXPECT_EQ(rawSize, sizeof(ChannelBufferInfo));
    EXPECT_EQ(raw.header.usChannelId, r.channelId);

    // The session login binds to the channel: 0 after the open.
    RTS_UI32 session = 1;
    EXPECT_EQ(NetServerGetSessionId(r.channelId, &session), ERR_OK);
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(NetServerSetSessionId(r.channelId, 0x80004321u), ERR_OK);
    EXPECT_EQ(NetServerGetSessionId(r.channelId, &session), ERR_OK);
    EXPECT_EQ(session, 0x80004321u);
    EXPECT_EQ(NetServerGetSessionId(r.channelId, nullptr), ERR_PARAMETER);
    EXPECT_EQ(NetServerGetSessionId(r.channelId + 1, &session), ERR_FAILED);
    EXPECT_EQ(session, 0u);
    EXPECT_EQ(NetServerSetSessionId(r.channelId + 0x10000, 1), ERR_FAILED);
    // A reopened slot starts without a session.
    CloseFrom(kOtherStation, r.channelId);
    const OpenReply again = Open(kOtherStation, 10, 5000);
    EXPECT_EQ(NetServerGetSessionId(again.channelId, &session), ERR_OK);
    EXPECT_EQ(session, 0u);
}

TEST_F(ChannelServer, ShutdownClosesEveryChannelWithItsReason) {
    Start();
    const OpenReply a = Open(kOtherStation, 1);
    const OpenReply b = Open(kClientStation, 2);
    ClearTraffic();
    Stop();
    ASSERT_EQ(closedEvents.size(), 2u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | a.channelId);
    EXPECT_EQ(closedEvents[1].channel, 0xFFFF0000u | b.channelId);
    for (const ClosedEvent& e : closedEvents) EXPECT_EQ(e.reason, ERR_NETSERVER_SHUTDOWN);
    std::vector<Words> told;
    for (const CableBlock& c : Traffic()) {
        if (!IsMeta(c, CHMETA_CLOSE_FROM_SERVER)) continue;
        told.push_back(c.receiver);
        EXPECT_EQ(chpkg::Le16(c.payload.data() + 10), ERR_NETSERVER_SHUTDOWN);
    }
    EXPECT_EQ(told, (std::vector<Words>{kOtherStation, kClientStation}));
}

// A group served through an event whose consumer cannot take the request yet: the comm cycle
// hands it over again until it is taken.
RTS_UI32 s_calls = 0;
RTS_RESULT s_presets[8];
void Consume(EventParameter* p) {
    auto* service = static_cast<ServiceEventParameter*>(p->pParameter);
    if (s_calls < 8) s_presets[s_calls] = service->Result;
    if (++s_calls < 3) {
        service->Result = ERR_CALL_AGAIN;
        return;
    }
    memcpy(service->Reply.pData, service->Request.pData, service->Request.ulCount);
    service->Reply.ulCount = service->Request.ulCount;
    service->Result = ERR_OK;
}

TEST_F(ChannelServer, ARequestTheServiceCannotTakeYetIsHandedOverAgain) {
    constexpr RTS_UI32 kGroup = 0x42;
    constexpr RTS_UI32 kSession = 0x80000777u;
    Start();
    // Opening the group's event makes the service server serve the group through it.
    RTS_HANDLE hGroup = EventOpen(kGroup, CMPID_CmpSrv, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(hGroup, &Consume, 0), ERR_OK);
    s_calls = 0;

    const RTS_UI16 handle = OpenClient();
    const RTS_UI16 id = ClientChannel(handle)->usChannelId;
    ASSERT_EQ(NetServerSetSessionId(id, kSession), ERR_OK);
    const Bytes content = Pattern(300);
    auto reply = Exchange(handle, velmora::test::ServiceClient::BuildRequest(SRVPROT_PLAIN, kGroup, 1, kSession, content));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(ReplyContent(*reply), content);
    EXPECT_EQ(s_calls, 3u);
    // The first delivery is marked as such, the later ones as handed over again.
    EXPECT_EQ(s_presets[0], ERR_SERVICE_NOT_SUPPORTED);
    EXPECT_EQ(s_presets[1], ERR_PENDING);
    EXPECT_EQ(s_presets[2], ERR_PENDING);
    EventUnregisterCallbackFunction(hGroup, &Consume);
    EventClose(hGroup);
}

TEST_F(ChannelServer, RepliesGoOnlyToOpenChannels) {
    Start();
    Bytes reply(30, 1);
    EXPECT_EQ(NetServerFinishRequest(7, DataUnit{reply.data(), 30}), ERR_FAILED);
    EXPECT_EQ(NetServerFinishRequest(0x10007, DataUnit{reply.data(), 30}), ERR_FAILED);
    DataUnit request{}, space{};
    EXPECT_EQ(NetServerGetRequest(7, &request, &space), ERR_FAILED);
    RTS_UI16 status = 0;
    RTS_UI8 shift = 0;
    RTS_I32 done = 0, total = 0;
    EXPECT_EQ(NetServerGetStatus(7, &status, &shift, &done, &total), ERR_FAILED);
    // An open channel that holds no request has no reply to send either.
    const OpenReply r = Open(kOtherStation, 3);
    EXPECT_EQ(NetServerGetStatus(r.channelId, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(status, CHANNEL_STATUS_IDLE);
    EXPECT_EQ(NetServerFinishRequest(r.channelId, DataUnit{reply.data(), 30}), ERR_NETSERVER_BUSY);
    EXPECT_TRUE(Logged("NetServer: Send failed in NetServerFinishRequest"));
}

TEST_F(ChannelServer, TheChannelServerLogIsKeptOnlyWhenEnabled) {
    Start();
    const RTS_UI16 handle = OpenClient();
    ASSERT_TRUE(Exchange(handle, ServiceRequest(Pattern(10))).has_value());
    EXPECT_FALSE(Logged("Channel created with id"));
    EXPECT_FALSE(Logged("Request received on channel"));
    Stop();

    Start("[CmpChannelServer]\nEnableLogger=1\n");
    ASSERT_NE(chsrv::g.hLogger, RTS_INVALID_HANDLE);
    const RTS_UI16 second = OpenClient();
    const RTS_UI16 id = ClientChannel(second)->usChannelId;
    ASSERT_TRUE(Exchange(second, ServiceRequest(Pattern(10))).has_value());
    NetServerChannelError(ServerChannelById(id), ERR_NETSERVER_SHUTDOWN);
    const std::string text = cmplog::testing::TextLines(chsrv::g.hLogger);
    char hex[8];
    snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(id));
    for (const char* what : {"Channel created with id <channelid>", "Request received on channel <channelid>",
                             "Reply sent on channel <channelid>", "Channel closed with id <channelid>"}) {
        EXPECT_NE(text.find(std::string(what) + hex + "</channelid>"), std::string::npos) << what << "\n" << text;
    }
    EXPECT_FALSE(Logged("Channel created with id"));
}

// A one-block request from a station on its channel, as the station's engine would send it.
Bytes RequestBlock(RTS_UI16 channelId, const Bytes& message) {
    Bytes pkg(chpkg::kFirstBlockHeadSize);
    chpkg::BlockHead b{};
    b.head = chpkg::DataHead{CHPKG_BLOCK, static_cast<RTS_UI8>(PTF_FROM_CLIENT | PTF_FIRSTPACKAGE), channelId};
    b.ulBlockNr = 1;
    b.ulMessageSize = static_cast<RTS_UI32>(message.size());
    b.ulMessageCrc = CRC32Finish2(CRC32Update2(CRC32Init(), message.data(), static_cast<RTS_UI32>(message.size())));
    chpkg::WriteBlockHead(pkg.data(), b);
    pkg.insert(pkg.end(), message.begin(), message.end());
    return pkg;
}

// When every channel is taken, an open closes the channel that has gone longest without a
// request, once that is longer than the bound; channels in use are never taken.
TEST_F(ChannelServer, AFullServerGivesTheLongestIdleChannelToANewClient) {
    Start("[CmpChannelServer]\nMaxChannels=3\nReclaimIdleChannelsAfterMs=2000\n");
    const OpenReply idle = Open(kOtherStation, 1);  // opened, then only kept alive
    ASSERT_EQ(idle.result, CHOPEN_RESULT_OK);
    // A request that its service keeps: the channel is serving it.
    const OpenReply serving = Open(kThirdStation, 2);
    ASSERT_EQ(serving.result, CHOPEN_RESULT_OK);
    handling = Handling::Pending;
    ASSERT_EQ(Inject(kThirdStation, RequestBlock(serving.channelId, ServiceRequest(Pattern(40)))), ERR_OK);
    Pump();
    ASSERT_EQ(handledOn.size(), 1u);
    handling = Handling::Echo;
    // A client that sends a request every 500 ms.
    const RTS_UI16 busy = OpenClient();
    const RTS_UI16 busyId = ClientChannel(busy)->usChannelId;
    auto keepBusy = [&](RTS_UI32 ms) {
        for (RTS_UI32 t = 0; t < ms; t += 500) {
            ASSERT_TRUE(Exchange(busy, ServiceRequest(Pattern(20))).has_value());
            Run(500);
        }
    };
    auto keepalive = [&](RTS_UI16 channelId, const Words& station) {
        Bytes k = {CHPKG_KEEPALIVE, PTF_FROM_CLIENT};
        const Bytes id = Le16(channelId);
        k.insert(k.end(), id.begin(), id.end());
        Inject(station, k);
    };

    const Words newcomer = {0x0A00, 0x0000, 0x0030};
    EXPECT_EQ(Open(newcomer, 10).result, CHOPEN_RESULT_NO_CHANNEL) << "nothing idle long enough yet";
    keepBusy(2500);
    keepalive(idle.channelId, kOtherStation);
    const OpenReply first = Open(newcomer, 11);
    ASSERT_EQ(first.result, CHOPEN_RESULT_OK);
    EXPECT_EQ(first.channelId % 3, idle.channelId % 3) << "the idle channel's slot";
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | idle.channelId);
    EXPECT_EQ(closedEvents[0].reason, ERR_NETSERVER_TIMEOUT);
    const std::vector<CableBlock> toIdle = TrafficTo(kOtherStation);
    ASSERT_TRUE(IsMeta(toIdle.back(), CHMETA_CLOSE_FROM_SERVER));
    EXPECT_EQ(chpkg::Le16(toIdle.back().payload.data() + 10), ERR_NETSERVER_TIMEOUT);
    EXPECT_TRUE(Logged("closed after"));

    // The newcomer's channel is the only idle one now, and not idle long enough.
    const Words late = {0x0A00, 0x0000, 0x0031};
    EXPECT_EQ(Open(late, 20).result, CHOPEN_RESULT_NO_CHANNEL);
    keepBusy(2500);
    EXPECT_EQ(Open(late, 21).result, CHOPEN_RESULT_OK);
    ASSERT_EQ(closedEvents.size(), 2u);
    EXPECT_EQ(closedEvents[1].channel, 0xFFFF0000u | first.channelId);

    // The busy client and the request in service kept their channels throughout.
    EXPECT_TRUE(clientErrors.empty());
    EXPECT_NE(ServerChannelById(busyId), nullptr);
    EXPECT_NE(ServerChannelById(serving.channelId), nullptr);
}


// The reclaim chooses a channel under the lock and closes it outside: what happens in between
// must not make it cut a channel that has come into use, nor a new client's channel on the slot.
std::function<void(RTS_UI16)> s_betweenChoiceAndClose;
void BetweenChoiceAndClose(RTS_UI16 channelId) {
    auto once = std::move(s_betweenChoiceAndClose);
    s_betweenChoiceAndClose = nullptr;
    if (once) once(channelId);
}

TEST_F(ChannelServer, AReclaimClosesOnlyTheChannelItChoseWhileThatIsStillIdle) {
    chsrv::testing::SetReclaimSeam(&BetweenChoiceAndClose);
    const Words fourth = {0x0A00, 0x0000, 0x0040};
    enum class Between { Request, Reopen };
    for (Between between : {Between::Request, Between::Reopen}) {
        SCOPED_TRACE(between == Between::Request ? "a request arrives" : "the slot is opened anew");
        Start("[CmpChannelServer]\nMaxChannels=2\nReclaimIdleChannelsAfterMs=1000\n");
        closedEvents.clear();
        handledOn.clear();
        const OpenReply older = Open(kOtherStation, 1);
        Run(100);
        const OpenReply younger = Open(kThirdStation, 2);
        ASSERT_EQ(older.result, CHOPEN_RESULT_OK);
        ASSERT_EQ(younger.result, CHOPEN_RESULT_OK);
        Run(1500);  // both idle past the bound, the older one longer

        RTS_UI16 chosen = CHANNEL_ID_NONE;
        OpenReply reopened;
        s_betweenChoiceAndClose = [&](RTS_UI16 channelId) {
            chosen = channelId;
            if (between == Between::Request) {
                ASSERT_EQ(Inject(kOtherStation, RequestBlock(channelId, ServiceRequest(Pattern(20)))), ERR_OK);
                Pump();
            } else {
                CloseFrom(kOtherStation, channelId);
                reopened = Open(fourth, 3);
            }
        };
        const OpenReply newcomer = Open(Words{0x0A00, 0x0000, 0x0030}, 4);
        EXPECT_EQ(chosen, older.channelId) << "the channel idle longest is chosen first";
        ASSERT_EQ(newcomer.result, CHOPEN_RESULT_OK);
        EXPECT_EQ(newcomer.channelId % 2, younger.channelId % 2) << "the choice made again: the other idle channel";
        // The younger channel went as timed out; what came between kept its channel.
        std::vector<RTS_UI32> timedOut;
        for (const ClosedEvent& e : closedEvents) {
            if (e.reason == ERR_NETSERVER_TIMEOUT) timedOut.push_back(e.channel);
        }
        EXPECT_EQ(timedOut, (std::vector<RTS_UI32>{0xFFFF0000u | younger.channelId}));
        if (between == Between::Request) {
            EXPECT_EQ(handledOn, (std::vector<RTS_UI32>{older.channelId}));
            EXPECT_NE(ServerChannelById(older.channelId), nullptr);
        } else {
            ASSERT_EQ(reopened.result, CHOPEN_RESULT_OK);
            EXPECT_EQ(reopened.channelId % 2, older.channelId % 2);
            EXPECT_NE(ServerChannelById(reopened.channelId), nullptr);
            for (const CableBlock& b : TrafficTo(fourth)) EXPECT_FALSE(IsMeta(b, CHMETA_CLOSE_FROM_SERVER));
        }
        Stop();
    }
    chsrv::testing::SetReclaimSeam(nullptr);
}

// A request that arrives while its channel is being closed, as the close is announced: it is
// either served on a channel that stays open, or refused as on a closed channel; never taken in
// and then cut. Both ways a channel closes locally: the reclaim for a new client, and a close for
// an error.
std::function<void()> s_atAnnouncement;
void AtAnnouncement(EventParameter*) {
    auto once = std::move(s_atAnnouncement);
    s_atAnnouncement = nullptr;
    if (once) once();
}

TEST_F(ChannelServer, ARequestThatArrivesWhileItsChannelClosesIsNeverTakenInAndCut) {
    for (bool reclaim : {true, false}) {
        SCOPED_TRACE(reclaim ? "reclaimed for a new client" : "closed for an error");
        Start("[CmpChannelServer]\nMaxChannels=1\nReclaimIdleChannelsAfterMs=1000\n");
        RTS_HANDLE hClosed = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
        ASSERT_EQ(EventRegisterCallbackFunction(hClosed, &AtAnnouncement, 0), ERR_OK);
        closedEvents.clear();
        handledOn.clear();
        const OpenReply held = Open(kOtherStation, 1);
        ASSERT_EQ(held.result, CHOPEN_RESULT_OK);
        Run(1500);  // idle past the bound
        // The service keeps what it gets: a request taken in would be in service when cut.
        handling = Handling::Pending;
        s_atAnnouncement = [&] {
            Inject(kOtherStation, RequestBlock(held.channelId, ServiceRequest(Pattern(20))));
            Pump();
        };
        if (reclaim) {
            EXPECT_EQ(Open(Words{0x0A00, 0x0000, 0x0030}, 2).result, CHOPEN_RESULT_OK);
        } else {
            NetServerChannelError(ServerChannelById(held.channelId), ERR_NETSERVER_TIMEOUT);
            Pump();
        }
        ASSERT_EQ(s_atAnnouncement, nullptr) << "the request arrived as the close was announced";
        const bool served = std::count(handledOn.begin(), handledOn.end(), held.channelId) != 0;
        const bool open = ServerChannelById(held.channelId) != nullptr;
        EXPECT_FALSE(served && !open) << "taken in and then cut";
        EXPECT_FALSE(served) << "the close was decided before the request came";
        ASSERT_EQ(closedEvents.size(), 1u);
        EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | held.channelId);
        const std::vector<CableBlock> toPeer = TrafficTo(kOtherStation);
        ASSERT_FALSE(toPeer.empty());
        EXPECT_TRUE(IsMeta(toPeer.back(), CHMETA_CLOSE_FROM_SERVER)) << "the peer learns of the close";
        handling = Handling::Echo;
        EventUnregisterCallbackFunction(hClosed, &AtAnnouncement);
        EventClose(hClosed);
        Stop();
    }
}

// The subscribers of a close end what the channel held: they still learn its session as they are
// told, whichever way it closed, although it takes no request any more.
TEST_F(ChannelServer, TheSubscribersOfACloseStillLearnTheChannelsSession) {
    constexpr RTS_UI32 kSession = 0x80000123u;
    for (bool byRequest : {true, false}) {
        SCOPED_TRACE(byRequest ? "closed by its client" : "closed locally");
        Start();
        RTS_HANDLE hClosed = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, nullptr);
        ASSERT_EQ(EventRegisterCallbackFunction(hClosed, &AtAnnouncement, 0), ERR_OK);
        const OpenReply r = Open(kOtherStation, 1);
        ASSERT_EQ(r.result, CHOPEN_RESULT_OK);
        ASSERT_EQ(NetServerSetSessionId(r.channelId, kSession), ERR_OK);
        RTS_UI32 told = 0;
        RTS_RESULT result = ERR_FAILED;
        s_atAnnouncement = [&] { result = NetServerGetSessionId(r.channelId, &told); };
        if (byRequest) {
            CloseFrom(kOtherStation, r.channelId);
        } else {
            NetServerChannelError(ServerChannelById(r.channelId), ERR_NETSERVER_TIMEOUT);
        }
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(told, kSession);
        EXPECT_EQ(NetServerGetSessionId(r.channelId, &told), ERR_FAILED) << "gone once the close is announced";
        EXPECT_EQ(State(r.channelId % 4), NETSERVER_SLOT_FREE);
        EventUnregisterCallbackFunction(hClosed, &AtAnnouncement);
        EventClose(hClosed);
        Stop();
    }
}

// A channel closed while the engine holds it (a complete request on its way to the service)
// hands no request on: the request would be cut before its reply.
TEST_F(ChannelServer, AClosingChannelHandsNoRequestOn) {
    Start();
    const OpenReply r = Open(kOtherStation, 1);
    ASSERT_EQ(r.result, CHOPEN_RESULT_OK);
    handledOn.clear();
    static RTS_RESULT s_received = ERR_OK;
    s_received = ERR_OK;
    NetServerForEachChannel(
        [](ChannelBuffer* ch, void*) -> RTS_RESULT {
            NetServerChannelError(ch, ERR_NETSERVER_TIMEOUT);
            Bytes request = ServiceRequest(Pattern(20));
            s_received = NetServerMessageReceived3(ch, request.data(), static_cast<RTS_UI32>(request.size()), 1);
            return ERR_OK;
        },
        nullptr);
    EXPECT_EQ(s_received, ERR_FAILED);
    EXPECT_TRUE(handledOn.empty()) << "a request of a closing channel reached its service";
    EXPECT_EQ(State(r.channelId % 4), NETSERVER_SLOT_FREE) << "free once the engine let go";
}

// A station on a subnet whose packages came relative, as a child node addresses its parent: its
// channel is served and closed under the address it came from.
std::vector<Bytes> s_onSubnet;
RTS_RESULT SubnetSend(RTS_UI32, BlkDrvAddress, DataUnit block) {
    s_onSubnet.emplace_back(block.pData, block.pData + block.ulCount);
    return ERR_OK;
}

TEST_F(ChannelServer, AChannelOfARelativeSenderIsFreedByALocalClose) {
    Start("0.NumSubnets=1\n0.Subnet.0.Interface=Sub\n0.Subnet.0.AddressUpdateInterval=0\n"
          "[CmpChannelServer]\nMaxChannels=1\n");
    BlkDrvInterfaceInfo info = velmora::test::CableInterface("Sub", 7, &SubnetSend, {0x0101});
    info.BlkDrvType = BLKDRV_TYPE_UDP;
    info.ulAddressBits = 10;
    NetworkInterfaceHandle hSubnet = NETWORKINTERFACE_INVALID;
    ASSERT_EQ(RouterRegisterNetworkInterface2(&info, &hSubnet), ERR_OK);
    s_onSubnet.clear();
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    ASSERT_EQ(RouterGetInstanceByName(nullptr, &hRouter), ERR_OK);

    // The station 0107 of subnet 0, relative to this node (parent offset 0).
    Bytes stationWords = {0x01, 0x07};
    const PeerAddress station{ADDRTYPE_RELATIVE, 0, 1, reinterpret_cast<RTS_UI16*>(stationWords.data())};
    Bytes open = OpenRequest(0x51, 5000, 8);
    ASSERT_EQ(NetServerHandleMetaRequest(hRouter, station, DataUnit{open.data(), static_cast<RTS_UI32>(open.size())}),
              ERR_OK);
    // What the node sent onto the subnet: relative blocks to the station, by package type.
    auto sent = [](RTS_UI8 type) {
        std::vector<Bytes> packages;
        for (Bytes& block : s_onSubnet) {
            PeerAddress receiver{}, sender{};
            RTS_UI32 header = 0;
            if (RouterGetBlkAddresses(block.data(), static_cast<RTS_UI32>(block.size()), &receiver, &sender, &header) !=
                    ERR_OK ||
                header >= block.size() || block[header] != type) {
                continue;
            }
            EXPECT_EQ(receiver.addressType, ADDRTYPE_RELATIVE);
            EXPECT_EQ(Bytes(reinterpret_cast<RTS_UI8*>(receiver.pAddress), reinterpret_cast<RTS_UI8*>(receiver.pAddress) + 2),
                      (Bytes{0x01, 0x07}));
            packages.emplace_back(block.begin() + header, block.end());
        }
        return packages;
    };
    const std::vector<Bytes> replies = sent(CHMETA_OPEN_REPLY);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(chpkg::Le16(replies[0].data() + 12), CHOPEN_RESULT_OK);
    const RTS_UI16 id = chpkg::Le16(replies[0].data() + 14);
    ChannelInfo channel{};
    RTS_UI32 state = 0, size = sizeof(channel);
    ASSERT_EQ(NetServerGetChannelInfoByIndex2(0, &state, &channel, &size), ERR_OK);
    EXPECT_EQ(channel.bRelative, 1u);

    // A local close frees the slot, tells the subscribers and the station.
    NetServerChannelError(ServerChannelById(id), ERR_NETSERVER_TIMEOUT);
    EXPECT_EQ(State(0), NETSERVER_SLOT_FREE);
    ASSERT_EQ(closedEvents.size(), 1u);
    EXPECT_EQ(closedEvents[0].channel, 0xFFFF0000u | id);
    const std::vector<Bytes> closes = sent(CHMETA_CLOSE_FROM_SERVER);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(chpkg::Le16(closes[0].data() + 8), id);
    EXPECT_EQ(chpkg::Le16(closes[0].data() + 10), ERR_NETSERVER_TIMEOUT);
    EXPECT_EQ(Open(kOtherStation, 0x52).result, CHOPEN_RESULT_OK) << "the one slot is free again";
    RouterUnregisterNetworkInterface(hSubnet);
}

}  // namespace

namespace {

class ChannelServerInProcess : public ChannelServer {
protected:
    // An in-process open of this node for a user's address (a page of the web visualisation for
    // its browser): its outcome.
    RTS_RESULT OpenInProcessFor(RTS_UI32 address, RTS_UI16* pHandle) {
        const Bytes words = velmora::test::BytesOfWords(kOwnStation);
        const PeerAddress own{ADDRTYPE_ABSOLUTE, 0, static_cast<RTS_UI32>(kOwnStation.size()),
                              reinterpret_cast<RTS_UI16*>(const_cast<RTS_UI8*>(words.data()))};
        RTS_UI32 hOpen = 0;
        RTS_RESULT result = NetClientOpenInProcessChannelFor(own, 100000, address, &hOpen);
        RunUntil(
            [&] {
                RTS_UI32 size = 0, flag = 0;
                result = NetClientOpenChannelResult(hOpen, pHandle, &size, &flag);
                return result != ERR_PENDING;
            },
            5000);
        return result;
    }
};

}  // namespace

// The channels that the runtime opens for its own users are shared by those users' addresses,
// each a host with the host's share, and together they leave the clients from outside their
// channel; the channel tells the address it serves.
TEST_F(ChannelServerInProcess, InProcessChannelsAreSharedByTheAddressesTheyServe) {
    struct Case {
        const char* lines;
        std::vector<RTS_UI32> opens;  // the address of each open, in turn
        std::vector<bool> served;
    };
    constexpr RTS_UI32 a = 0x7F000002, b = 0x7F000001, c = 0x7F000003;
    const Case cases[] = {
        // One address takes its host's share; another still gets what the in-process channels may hold.
        {"MaxChannels=4\nMaxChannelsPerHost=2\n", {a, a, a, b, c}, {true, true, false, true, false}},
        // Every channel for the pages, each address a host.
        {"MaxChannels=4\nMaxChannelsPerHost=2\nMaxInProcessChannels=9\n", {a, a, b, c}, {true, true, true, true}},
        // The default: all but one channel for the pages, and all but one of those for one address,
        // so that another address's page finds one while the first address's pages keep theirs.
        {"MaxChannels=4\n", {a, a, a, b, c}, {true, true, false, true, false}},
        {"MaxChannels=4\nMaxChannelsPerHost=3\nMaxInProcessChannels=4\n", {a, a, a, a, b}, {true, true, true, false, true}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.lines);
        Start(std::string("[CmpChannelServer]\n") + k.lines);
        std::vector<RTS_UI16> handles;
        for (size_t i = 0; i < k.opens.size(); ++i) {
            RTS_UI16 handle = 0;
            const RTS_RESULT result = OpenInProcessFor(k.opens[i], &handle);
            EXPECT_EQ(result == ERR_OK, k.served[i]) << i << ": " << result;
            if (result == ERR_OK) handles.push_back(handle);
        }
        const size_t open = handles.size();
        // A client from outside gets the channel that is left.
        EXPECT_EQ(Open(kThirdStation, 77).result, open < 4 ? CHOPEN_RESULT_OK : CHOPEN_RESULT_NO_CHANNEL);
        std::vector<RTS_UI32> served, told;
        for (size_t i = 0; i < k.opens.size(); ++i) {
            if (k.served[i]) served.push_back(k.opens[i]);
        }
        for (RTS_UI32 slot = 0; slot < 4; ++slot) {
            RTS_UI32 address = 0;
            const RTS_UI32 id = ServerChannelId(slot);
            if (State(slot) != NETSERVER_SLOT_OPEN || NetServerIsInProcessChannel(id) != ERR_OK) continue;
            EXPECT_EQ(NetServerGetChannelAddress(id, &address), ERR_OK);
            told.push_back(address);
        }
        std::sort(served.begin(), served.end());
        std::sort(told.begin(), told.end());
        EXPECT_EQ(told, served) << "each channel tells the address it serves";
        if (!k.served.back() && k.opens.back() != a) {
            EXPECT_TRUE(Logged("</address> refused: web visualisation pages hold")) << Log();
        }
        for (RTS_UI16 handle : handles) NetClientCloseChannel(handle);
        Stop();
    }
}
