// The gateway's own protocol: versions, authentication, cancel and discard, unknown requests,
// the reading of requests in pieces and their limits, the retry rule, keep-alives, the client
// table and the closing of broken and idle connections, and the recycling pools.
#include "GatewayTestSupport.h"

#include "PalTime.h"
#include "SysTimeItf.h"

#include <map>

namespace {

using namespace gwtest;
using velmora::test::GwU32;
using velmora::test::GwVersionContent;

class Gateway : public GatewayTest {};

TEST_F(Gateway, VersionsAreAgreedAndTheStateRulesHold) {
    Start();
    struct Case {
        RTS_UI16 major, minor;
        RTS_UI16 result;
        RTS_UI16 agreedMajor, agreedMinor;
    };
    const Case cases[] = {
        {0, 7, 0, 0, 5}, {5, 3, 0, 2, 0}, {1, 9, 0, 1, 0}, {0, 5, 0, 0, 5}, {2, 0, 0, 2, 0}, {0, 4, 450, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        const RTS_UI32 h = Connect();
        const auto r = Ask(h, GatewayRequest(1, GWCMD_VERSION, 9, GwVersionContent(c.major, c.minor)));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].requestId, 9u);
        EXPECT_EQ(r[0].kind, GWREPLY_FINAL);
        EXPECT_EQ(r[0].result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(r[0].data, GwVersionContent(c.agreedMajor, c.agreedMinor));
        } else {
            EXPECT_TRUE(r[0].data.empty());
        }
    }
    EXPECT_TRUE(Logged("Client version <version>0.4</version> of <address>no address</address> too small"));

    const RTS_UI32 h = Connect();
    // Too short a version request changes nothing; authentication needs a version first.
    auto r = Ask(h, GatewayRequest(1, GWCMD_VERSION, 1, Bytes{2, 0, 0}));
    EXPECT_EQ(r.at(0).result, ERR_GW_INVALID_REQUEST);
    r = Ask(h, GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 2));
    EXPECT_EQ(r.at(0).result, ERR_GW_UNEXPECTED_REQUEST);
    // A second exchange agrees anew; after authentication none is taken.
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_VERSION, 3, GwVersionContent(1, 0))).at(0).result, 0);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_VERSION, 4, GwVersionContent(2, 0))).at(0).result, 0);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 5)).at(0).result, 0);
    r = Ask(h, GatewayRequest(1, GWCMD_VERSION, 6, GwVersionContent(2, 0)));
    EXPECT_EQ(r.at(0).result, ERR_GW_UNEXPECTED_REQUEST);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 7)).at(0).result, ERR_GW_UNEXPECTED_REQUEST);
    // Its first refusal is written, the later ones in other states counted with it.
    EXPECT_TRUE(Logged("Unexpected BeginAuthentication request during client state <state>"));
}

TEST_F(Gateway, UnknownRequestsAre452AndDiscardIsNeverAnswered) {
    Start();
    const RTS_UI32 h = Connect();
    struct Case {
        RTS_UI16 group, command;
        Bytes content;
    };
    const Case cases[] = {{2, 1, Bytes(40, 1)}, {1, 3, {}}, {0, 1, {}}, {3, 9, {}}, {257, 4, Bytes(8, 0)}, {0x8000, 1, {}}};
    RTS_UI32 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << "/" << c.command);
        const auto r = Ask(h, GatewayRequest(c.group, c.command, ++id, c.content));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].requestId, id);
        EXPECT_EQ(r[0].result, ERR_GW_UNKNOWN_COMMAND);
        EXPECT_TRUE(r[0].data.empty());
    }
    EXPECT_TRUE(Ask(h, GatewayRequest(1, GWCMD_DISCARD, 1, Bytes(12, 7))).empty());
    Run(100);
    EXPECT_TRUE(Replies(h).empty());
}

TEST_F(Gateway, RequestsArriveInPiecesAndAStreamOutOfStepEndsTheConnection) {
    Start();
    const RTS_UI32 h = Connect();
    const Bytes request = GatewayRequest(2, 1, 77, Bytes{1, 2, 3, 4, 5, 6, 7});
    // Header in 5, 5 and 6 bytes, content in 3 and 4.
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 5}, {5, 10}, {10, 16}, {16, 19}, {19, 23}}) {
        EXPECT_TRUE(Ask(h, Bytes(request.begin() + from, request.begin() + to)).size() == (to == 23 ? 1u : 0u));
    }
    // A header with no content is queued without a read for content.
    Feed(h, GatewayRequest(2, 1, 78));
    const int before = Conn(h).receives;
    CommCycle();
    EXPECT_EQ(Replies(h).size(), 1u);
    EXPECT_EQ(Conn(h).receives - before, 1);

    // 2 MiB of content is taken, one byte more ends the connection without a reply.
    const RTS_UI32 big = Connect();
    Feed(big, GatewayRequest(2, 1, 1, Bytes(GW_MAX_REQUEST_DATA_SIZE, 0x5A)));
    Run(200);
    const auto r = Replies(big);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_GW_UNKNOWN_COMMAND);
    EXPECT_FALSE(Conn(big).closedByGateway);
    Feed(big, GatewayRequest(2, 1, 2, {}, GW_MAX_REQUEST_DATA_SIZE + 1));
    CommCycle();
    EXPECT_TRUE(Conn(big).closedByGateway);
    EXPECT_TRUE(Replies(big).empty());
    EXPECT_TRUE(Logged("Request exceeds MAX_REQUEST_DATA_SIZE: <size>2097153</size>"));

    Bytes wrong = GatewayRequest(1, 1, 1, GwVersionContent(2, 0));
    wrong[0] ^= 1;
    EXPECT_TRUE(Ask(h, wrong).empty());
    EXPECT_TRUE(Conn(h).closedByGateway);
    EXPECT_TRUE(Logged("MAGICNUM_REQUEST not found, client out of sync"));
    // Both are gone from the table.
    EXPECT_EQ(gw::g.clients.count(), 0u);
}

TEST_F(Gateway, ContentIsAllocatedAsItArrivesAndAClientHoldingTooMuchIsNotRead) {
    Start();
    const RTS_UI32 h = Connect();
    // A header announcing 2 MiB with ten bytes behind it holds little.
    Feed(h, GatewayRequest(2, 1, 1, Bytes(10, 1), GW_MAX_REQUEST_DATA_SIZE));
    Run(50);
    ASSERT_EQ(gw::g.clients.count(), 1u);
    ASSERT_NE(gw::g.clients[0]->pCurrent, nullptr);
    EXPECT_LE(gw::g.clients[0]->pCurrent->contentCapacity, 0x10000u);

    // A client whose channel sends wait behind the one on the wire stops being read once it
    // holds 4 MiB: each send holds its message and a reply buffer of the channel's size.
    const RTS_UI32 c = Connect();
    Authenticate(c);
    Feed(c, GatewayRequest(3, GWCHMGRCMD_OPEN, 1, velmora::test::GwOpenContent({0x0A00, 0x0001}, 1000000)));
    CommCycle();
    ChannelClient().Complete(ChannelClient().LastOpen(), ERR_OK);
    CommCycle();
    const auto open = Replies(c);
    ASSERT_EQ(open.size(), 1u);
    const RTS_UI32 ref = U32At(open[0].data, 0);
    for (RTS_UI32 i = 0; i < 10; ++i) Feed(c, GatewayRequest(3, GWCHMGRCMD_SEND, 10 + i, velmora::test::GwSendContent(ref, Bytes(100000, 1))));
    Run(500);
    EXPECT_GT(Conn(c).in.size(), 4u * 100000u);
    EXPECT_LE(gw::HeldBytes(gw::g.clients[1]), 6u * 1024u * 1024u);
    // As replies come and go, the rest is read.
    for (int i = 0; i < 10; ++i) {
        ChannelClient().Reply(ChannelClient().channels.begin()->first, Bytes{1});
        Run(20);
    }
    EXPECT_TRUE(Conn(c).in.empty());
}

// Replies without content cost memory as well: a client that takes none of its replies and
// sends requests that are answered at once, with no content, stops being read once they hold
// its share, as a client with large replies does; and it goes on once it takes them.
TEST_F(Gateway, AClientThatTakesNoRepliesIsNotReadOnceEvenEmptyRepliesHoldItsShare) {
    Start();
    const RTS_UI32 h = Connect();
    Conn(h).room = 0;
    Bytes batch;
    for (RTS_UI32 i = 0; i < 1000; ++i) batch = batch + GatewayRequest(2, 1, i);
    // Far more replies than the share holds: each is a record of its own.
    const RTS_UI32 batches = 400;
    RTS_UI32 fed = 0;
    for (RTS_UI32 call = 0; call < batches * 1000 && (fed < batches || !Conn(h).in.empty()); ++call) {
        if (Conn(h).in.empty() && fed < batches) {
            Feed(h, batch);
            ++fed;
        }
        const size_t before = Conn(h).in.size();
        GWConnectionReady(driverId, h, GW_CONNECTION_READY_RECEIVE);
        if (Conn(h).in.size() == before) break;  // not read any more
    }
    EXPECT_FALSE(Conn(h).in.empty()) << "every request was read: " << fed << " batches";
    ASSERT_EQ(gw::g.clients.count(), 1u);
    EXPECT_LE(gw::HeldBytes(gw::g.clients[0]), 5u * 1024u * 1024u);
    // Taking its replies, it is read again.
    Conn(h).room = 0xFFFFFFFFu;
    const size_t waiting = Conn(h).in.size();
    GWConnectionReady(driverId, h, GW_CONNECTION_READY_SEND);
    GWConnectionReady(driverId, h, GW_CONNECTION_READY_RECEIVE);
    EXPECT_LT(Conn(h).in.size(), waiting);
}

TEST_F(Gateway, CancelFindsQueuedAndDispatchedRequestsOfTheSameClientOnly) {
    Start();
    const RTS_UI32 h = Connect();
    const RTS_UI32 other = Connect();
    Authenticate(h);
    // A search that keeps coming back to the queue: the name-service table is full.
    NameService().answer = ERR_OVERFLOW;
    EXPECT_TRUE(Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 50, ResolveAll2(100))).empty());
    auto r = Ask(h, GatewayRequest(1, GWCMD_CANCEL, 51, GwU32(50)));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].requestId, 51u);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_EQ(r[1].requestId, 50u);
    EXPECT_EQ(r[1].result, ERR_GW_REQUEST_CANCELLED);
    EXPECT_EQ(gw::g.queue.count(), 0u);

    // A running search cannot be cancelled; another client's request of the same id is not
    // found, nor is a request never sent, nor the cancel itself.
    NameService().answer = ERR_OK;
    EXPECT_TRUE(Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 60, ResolveAll2(100))).empty());
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_CANCEL, 61, GwU32(60))).at(0).result, ERR_GW_CANNOT_CANCEL);
    EXPECT_EQ(Ask(other, GatewayRequest(1, GWCMD_CANCEL, 62, GwU32(60))).at(0).result, ERR_GW_REQUEST_NOT_FOUND);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_CANCEL, 63, GwU32(999))).at(0).result, ERR_GW_REQUEST_NOT_FOUND);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_CANCEL, 64, GwU32(64))).at(0).result, ERR_GW_REQUEST_NOT_FOUND);
    EXPECT_EQ(Ask(h, GatewayRequest(1, GWCMD_CANCEL, 65, Bytes{60, 0, 0})).at(0).result, ERR_GW_INVALID_REQUEST);
    // The search goes on and ends normally.
    NameService().End(NameService().calls.at(0));
    r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].requestId, 60u);
    EXPECT_EQ(r[0].result, 0);
}

TEST_F(Gateway, AHandlerShortOfMemoryIsRetriedForASecondThenAnswered6) {
    Start();
    const RTS_UI32 h = Connect();
    NameService().answer = ERR_OVERFLOW;
    Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 5, Bytes{0}));
    Run(990);
    EXPECT_TRUE(Replies(h).empty());
    // Freed in time: the search starts.
    NameService().answer = ERR_OK;
    Run(10);
    EXPECT_EQ(NameService().calls.size(), 1u);
    EXPECT_TRUE(Replies(h).empty());

    NameService().answer = ERR_OVERFLOW;
    Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 6, Bytes{0}));
    Run(1000);
    EXPECT_TRUE(Replies(h).empty());
    Run(20);
    const auto r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].requestId, 6u);
    EXPECT_EQ(r[0].result, ERR_NO_BUFFER);
}

TEST_F(Gateway, HandlesCountFromOneAndSkipThoseInUse) {
    Start();
    const RTS_UI32 h = Connect();
    for (RTS_UI32 id = 1; id <= 3; ++id) Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, id, Bytes{0}));
    ASSERT_EQ(NameService().calls.size(), 3u);
    EXPECT_EQ(NameService().calls[0].hRequest, 1u);
    EXPECT_EQ(NameService().calls[1].hRequest, 2u);
    EXPECT_EQ(NameService().calls[2].hRequest, 3u);
    // Around the wrap: 0xFFFFFFFF and 0 are skipped, and so is a handle still pending.
    gw::g.handleCounter = 0xFFFFFFFDu;
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 4, Bytes{0}));
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 5, Bytes{0}));
    EXPECT_EQ(NameService().calls[3].hRequest, 0xFFFFFFFEu);
    EXPECT_EQ(NameService().calls[4].hRequest, 4u);
}

TEST_F(Gateway, KeepalivesGoOnlyToIdleAuthenticatedClientsOfVersionTwo) {
    Start();
    const RTS_UI32 v2 = Connect();
    const RTS_UI32 v1 = Connect();
    const RTS_UI32 agreedOnly = Connect();
    Authenticate(v2);
    Authenticate(v1, 1, 0);
    EXPECT_EQ(Ask(agreedOnly, GatewayRequest(1, GWCMD_VERSION, 1, GwVersionContent(2, 0))).at(0).result, 0);
    // The inactivity time-out is the client's business; here it only sends nothing.
    std::vector<RTS_UI32> at;
    for (RTS_UI32 t = 10; t <= 10000; t += 10) {
        pal::fakeclock::AdvanceMs(10);
        CommCycle();
        for (const GatewayReply& r : Replies(v2)) {
            EXPECT_EQ(r.requestId, 0u);
            EXPECT_EQ(r.kind, GWREPLY_KEEPALIVE);
            EXPECT_EQ(r.result, GW_KEEPALIVE_RESULT);
            EXPECT_TRUE(r.data.empty());
            at.push_back(t);
        }
    }
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(at[1] - at[0], 3010u);
    EXPECT_EQ(at[2] - at[1], 3010u);
    EXPECT_TRUE(Replies(v1).empty());
    EXPECT_TRUE(Replies(agreedOnly).empty());
}

TEST_F(Gateway, TheInactivityTimeoutIsClampedAndClosesSilentClients) {
    struct Case {
        const char* value;
        RTS_UI32 used;
        bool logged;
    };
    for (const Case& c : {Case{"1000", 5000, true}, Case{"900000", 600000, true}, Case{"60000", 60000, false}}) {
        SCOPED_TRACE(c.value);
        Start(std::string("InactivityTimeoutMs=") + c.value);
        EXPECT_EQ(gw::g.ulInactivityMs, c.used);
        EXPECT_EQ(Logged("Invalid configuration for inactivity timeout. Using <timeout>" + std::to_string(c.used)), c.logged);
        Stop();
    }
    Start("InactivityTimeoutMs=5000");
    const RTS_UI32 silent = Connect();
    const RTS_UI32 trickling = Connect();
    const RTS_UI32 slow = Connect();
    Feed(silent, GatewayRequest(2, 1, 1));
    // The silent one has a reply it does not take: it is closed all the same.
    Conn(silent).room = 0;
    // One byte a comm cycle: 4 KiB of content take 41 s. The trickle keeps nobody; a whole request
    // does, however slowly its bytes came.
    Conn(trickling).readSize = 1;
    Feed(trickling, GatewayRequest(2, 1, 1, Bytes(4096, 0)));
    Conn(slow).readSize = 1;
    Feed(slow, GatewayRequest(2, 1, 1, Bytes(300, 0)));
    Run(5000);
    EXPECT_FALSE(Conn(silent).closedByGateway);
    Run(20);
    EXPECT_TRUE(Conn(silent).closedByGateway);
    EXPECT_TRUE(Conn(trickling).closedByGateway) << "bytes of an unfinished request keep no client";
    EXPECT_FALSE(Conn(slow).closedByGateway) << "its request came whole after 3 s";
    EXPECT_EQ(gw::g.clients.count(), 1u);
    Run(3500);
    EXPECT_TRUE(Conn(slow).closedByGateway) << "5 s after its last whole request";
}

TEST_F(Gateway, OneAddressHoldsItsShareOfTheClientsAndTheRefusalNamesIt) {
    // The share is the setting, at most all records but one.
    struct Case {
        const char* config;
        RTS_UI32 share;
    };
    for (const Case& c : {Case{"", 20}, Case{"MaxClientsPerAddress=3", 3}, Case{"MaxClients=4\nMaxClientsPerAddress=9", 3},
                          Case{"MaxClients=1", 1}, Case{"MaxClientsPerAddress=0", 20}}) {
        SCOPED_TRACE(c.config);
        Start(c.config);
        EXPECT_EQ(gw::g.ulMaxClientsPerAddress, c.share);
        Stop();
    }
    Start("MaxClients=6\nMaxClientsPerAddress=2");
    constexpr RTS_UI32 kHog = 0x7F000002, kOther = 0x7F000001;
    RTS_UI32 hConn = 100;
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kHog), ERR_OK);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kHog), ERR_OK);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kHog), ERR_NO_BUFFER);
    // Refusals of one address are counted, not each written.
    EXPECT_EQ(CountLogged("Connection of <address>127.0.0.2</address> refused, the address holds <clients>2</clients>"),
              1u);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kOther), ERR_OK);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kOther), ERR_OK);
    // Clients without an address (the shared-memory driver's) share one address too.
    EXPECT_EQ(GWClientConnect(driverId, ++hConn), ERR_OK);
    EXPECT_EQ(GWClientConnect(driverId, ++hConn), ERR_OK);
    EXPECT_EQ(GWClientConnect(driverId, ++hConn), ERR_NO_BUFFER);
    EXPECT_TRUE(Logged("Connection of <address>no address</address> refused"));
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x0A000005), ERR_NO_BUFFER);
    EXPECT_TRUE(Logged("Connection of <address>10.0.0.5</address> refused, <clients>6</clients> clients are "
                       "connected already"));
    // A client of the address that leaves gives its place back.
    EXPECT_EQ(GWClientDisconnect(driverId, 101), ERR_OK);
    EXPECT_EQ(gw::g.ulKeptForNewAddresses, 0u) << "a tenth of 6 records";
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, kHog), ERR_OK);
}

// A few addresses, each within its share, never take the records kept for addresses that hold
// none: a new address still gets one, and the refusal says why.
TEST_F(Gateway, RecordsKeptForNewAddressesGoOnlyToAddressesThatHoldNone) {
    for (const auto& [config, kept] : std::vector<std::pair<const char*, RTS_UI32>>{
             {"", 10}, {"MaxClients=20\nClientsKeptForNewAddresses=9", 2}, {"ClientsKeptForNewAddresses=-1", 0}}) {
        SCOPED_TRACE(config);
        Start(config);
        EXPECT_EQ(gw::g.ulKeptForNewAddresses, kept);
        Stop();
    }
    Start("MaxClients=20\nMaxClientsPerAddress=5\nClientsKeptForNewAddresses=2");
    RTS_UI32 hConn = 100;
    // Four addresses of five: 18 records taken, the fourth's last refused.
    for (RTS_UI32 host = 1; host <= 4; ++host) {
        for (int i = 0; i < 5; ++i) {
            const RTS_RESULT expected = host == 4 && i >= 3 ? ERR_NO_BUFFER : ERR_OK;
            EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x7F000000 + host), expected) << host << " " << i;
        }
    }
    EXPECT_TRUE(Logged("Connection of <address>127.0.0.4</address> refused, it holds <clients>3</clients> and the "
                       "<kept>2</kept> records left of <max>20</max> are kept for addresses that hold none"));
    // Two new addresses get one each; the first of them no second.
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x7F000005), ERR_OK);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x7F000005), ERR_NO_BUFFER);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x7F000006), ERR_OK);
    EXPECT_EQ(GWClientConnect2(driverId, ++hConn, 0x7F000007), ERR_NO_BUFFER) << "every record taken";
}

// Enough addresses, each within its share, fill every record. A new address refused then makes
// the address that holds the most give up the client whose last whole request is oldest, and is
// served when it asks again; an address that holds one gives up none, and one refusal takes at
// most one client of another address, however often it is repeated before the next pass.
TEST_F(Gateway, ANewAddressRefusedAtAFullTableIsServedWhenItAsksAgain) {
    Start("MaxClients=20\nMaxClientsPerAddress=5\nClientsKeptForNewAddresses=2");
    std::map<RTS_UI32, std::vector<RTS_UI32>> of;
    for (RTS_UI32 host = 1; host <= 4; ++host) {
        for (int i = 0; i < (host == 4 ? 3 : 5); ++i) of[host].push_back(Connect(ERR_OK, 0x7F000000 + host));
    }
    Run(100);
    // The oldest request of the first address is now older than any other's.
    for (RTS_UI32 host = 1; host <= 4; ++host) {
        for (size_t i = host == 1 ? 1 : 0; i < of[host].size(); ++i) {
            Feed(of[host][i], GatewayRequest(1, 1, 1, GwVersionContent(2, 0)));
        }
    }
    CommCycle();
    for (RTS_UI32 host = 5; host <= 6; ++host) of[host].push_back(Connect(ERR_OK, 0x7F000000 + host));
    ASSERT_EQ(gw::g.clients.count(), 20u);
    const auto closed = [&] {
        std::map<RTS_UI32, int> n;
        for (const auto& [host, conns] : of) {
            for (RTS_UI32 h : conns) n[host] += Conn(h).closedByGateway ? 1 : 0;
        }
        return n;
    };
    constexpr RTS_UI32 kNewcomer = 0x7F000010;
    Connect(ERR_NO_BUFFER, kNewcomer);
    Connect(ERR_NO_BUFFER, kNewcomer);
    CommCycle();
    EXPECT_EQ(closed(), (std::map<RTS_UI32, int>{{1, 1}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}))
        << "the first address's client with the oldest request gives way, and only one";
    EXPECT_TRUE(Conn(of[1][0]).closedByGateway);
    EXPECT_TRUE(Logged("Gateway: <address>127.0.0.1</address>, which holds the most clients, gives one up to "
                       "<address>127.0.0.16</address>, which holds none"));
    of[16].push_back(Connect(ERR_OK, kNewcomer));
    // When every address holds one, nobody gives way.
    Stop();
    Start("MaxClients=10\nMaxClientsPerAddress=5\nClientsKeptForNewAddresses=1");
    std::vector<RTS_UI32> ones;
    for (RTS_UI32 host = 1; host <= 10; ++host) ones.push_back(Connect(ERR_OK, 0x7F000000 + host));
    Connect(ERR_NO_BUFFER, kNewcomer);
    CommCycle();
    for (RTS_UI32 h : ones) EXPECT_FALSE(Conn(h).closedByGateway);
}

TEST_F(Gateway, APassClosesAtMostTenBrokenConnections) {
    Start();
    std::vector<RTS_UI32> broken;
    for (int i = 0; i < 12; ++i) {
        broken.push_back(Connect());
        Conn(broken.back()).receiveAnswer = ERR_GW_CONNECTION_CLOSED;
    }
    const RTS_UI32 healthy = Connect();
    CommCycle();
    int closed = 0;
    for (RTS_UI32 h : broken) closed += Conn(h).closedByGateway ? 1 : 0;
    EXPECT_EQ(closed, 10);
    EXPECT_EQ(gw::g.clients.count(), 3u);
    EXPECT_EQ(CountLogged("Gateway/ReceiveRequests:(INFORMATION) DisconnectCounter exceeds MAX_DISCONNECTS(<max>10</max>)"), 2u);
    CommCycle();
    for (RTS_UI32 h : broken) EXPECT_TRUE(Conn(h).closedByGateway);
    EXPECT_FALSE(Conn(healthy).closedByGateway);
    EXPECT_EQ(gw::g.clients.count(), 1u);
    // A driver result that is neither 0, 10 nor 257 is logged and closes too.
    Conn(healthy).receiveAnswer = ERR_FAILED;
    CommCycle();
    EXPECT_TRUE(Conn(healthy).closedByGateway);
    EXPECT_TRUE(Logged("Gateway/ReceiveClientsRequestChecked: Unexpected result in pfReceive"));
}

TEST_F(Gateway, TheClientTableKnowsEachConnectionOnceAndStaysWithinItsLimit) {
    const RTS_UI32 early = 99;
    EXPECT_EQ(GWClientConnect(0, early), ERR_NOT_INITIALIZED);
    Start("MaxClients=3");
    const RTS_UI32 first = Connect(ERR_OK, 0x0A000001);
    EXPECT_EQ(gw::g.clients[0]->clientId, 1u);
    EXPECT_EQ(GWClientConnect(driverId, first), ERR_DUPLICATE);
    EXPECT_TRUE(Logged("GWClientConnect: Called with an existing connection handle"));
    EXPECT_EQ(gw::g.clients.count(), 1u);
    EXPECT_EQ(GWClientDisconnect(driverId, first), ERR_OK);
    const RTS_UI32 second = Connect(ERR_OK, 0x0A000001);
    EXPECT_EQ(gw::g.clients[0]->clientId, 2u);
    Connect(ERR_OK, 0x0A000002);
    Connect(ERR_OK, 0x0A000003);
    Connect(ERR_NO_BUFFER, 0x0A000004);
    EXPECT_TRUE(Logged("refused, <clients>3</clients> clients are connected already"));
    EXPECT_EQ(gw::g.clients.count(), 3u);
    // Ready reports: unknown values do nothing but dispatch; 257 from a step closes.
    EXPECT_EQ(GWConnectionReady(driverId, second, 2), ERR_OK);
    Conn(second).receiveAnswer = ERR_GW_CONNECTION_CLOSED;
    EXPECT_EQ(GWConnectionReady(driverId, second, GW_CONNECTION_READY_RECEIVE), ERR_OK);
    EXPECT_TRUE(Conn(second).closedByGateway);
    EXPECT_EQ(gw::g.clients.count(), 2u);
    Stop();
    EXPECT_EQ(GWConnectionReady(driverId, second, 1), ERR_NOT_INITIALIZED);
}

TEST_F(Gateway, ReplyBuffersAreReusedByClosestSizeAndAgeOut) {
    Start();
    // Released in this order, the pool holds the newest first.
    auto pool = [](std::initializer_list<RTS_UI32> capacities) {
        std::vector<gw::ReplyBuffer*> buffers;
        for (RTS_UI32 c : capacities) buffers.push_back(gw::ReplyBufferAlloc(c));
        for (gw::ReplyBuffer* b : buffers) gw::ReplyBufferFree(b);
        return buffers;
    };
    auto take = [](RTS_UI32 n) {
        gw::ReplyBuffer* b = gw::ReplyBufferAlloc(n);
        gw::ReplyBufferFree(b);
        return b;
    };
    // 60 < 100 < 120: reused; for 50 the 100 is too large.
    std::vector<gw::ReplyBuffer*> b = pool({100});
    EXPECT_EQ(take(60), b[0]);
    EXPECT_NE(take(50), b[0]);
    // An exact capacity beats a newer fitting one; among fitting ones the smallest wins.
    b = pool({1000, 1200});
    EXPECT_EQ(take(1000), b[0]);
    b = pool({3000, 2600});
    EXPECT_EQ(take(2500), b[1]);
    EXPECT_EQ(take(2500), b[1]);

    // Aging: at count 23 of the cycle counter the oldest goes when it rested more than 30 s.
    auto count = [] {
        size_t n = 0;
        for (gw::ReplyBuffer* p = gw::g.buffers; p != nullptr; p = p->pNext) ++n;
        return n;
    };
    const size_t before = count();
    gw::g.agingCounter = 0;
    pal::fakeclock::AdvanceMs(20000);
    for (int i = 0; i < 71; ++i) CommCycle();
    EXPECT_EQ(count(), before);
    pal::fakeclock::AdvanceMs(20000);
    for (int i = 0; i < 71; ++i) CommCycle();
    EXPECT_EQ(count(), before - 1);
}

TEST_F(Gateway, ARemovedClientsRequestsAndRepliesGoWithoutAnswer) {
    Start();
    const RTS_UI32 h = Connect();
    Conn(h).room = 0;  // takes no reply
    Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 1, Bytes{0}));
    CommCycle();
    Feed(h, GatewayRequest(2, 1, 2));
    CommCycle();
    ASSERT_EQ(NameService().calls.size(), 1u);
    EXPECT_EQ(GWClientDisconnect(driverId, h), ERR_OK);
    EXPECT_EQ(gw::g.pending.count(), 0u);
    // The search's late answers find nothing.
    NameService().Answer(NameService().calls[0], NodeRecord{}, 0);
    NameService().End(NameService().calls[0]);
    EXPECT_TRUE(Conn(h).out.empty());
}

}  // namespace
