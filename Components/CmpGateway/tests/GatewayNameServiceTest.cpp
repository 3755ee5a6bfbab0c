// The gateway's name-service manager against a double of the name-service client: the content
// checks of each protocol version, the node-info layouts each client gets, intermediate and
// final replies, and the adjusting of a running search.
#include "GatewayTestSupport.h"

namespace {

using namespace gwtest;
using velmora::test::GatewayNodeInfo;
using velmora::test::GwU32;
using velmora::test::ParseGatewayNodeInfo;

class GatewayNameService : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        Start();
    }
    // A client of the version, authenticated; (0, 0): none agreed.
    RTS_UI32 Client(RTS_UI16 major, RTS_UI16 minor) {
        const RTS_UI32 h = Connect();
        if (major != 0 || minor != 0) Authenticate(h, major, minor);
        return h;
    }
};

Bytes Name2(const std::u16string& name, RTS_UI8 firstOnly = 0, RTS_UI32 scan = 0) {
    Bytes b = {0, firstOnly, 0, 0};
    const Bytes s = GwU32(scan);
    b.insert(b.end(), s.begin(), s.end());
    for (char16_t c : name) {
        b.push_back(static_cast<RTS_UI8>(c));
        b.push_back(static_cast<RTS_UI8>(c >> 8));
    }
    return b;
}

Bytes Address(RTS_UI32 length, bool v2, RTS_UI32 scan = 0) {
    Bytes b = GwU32(length);
    for (RTS_UI32 i = 0; i < 15; ++i) b.insert(b.end(), {static_cast<RTS_UI8>(i + 1), 0});
    if (v2) {
        b.insert(b.end(), {0, 0});
        const Bytes s = GwU32(scan);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

TEST_F(GatewayNameService, EachClientGetsTheLayoutOfItsVersion) {
    struct Case {
        RTS_UI16 major, minor;
        RTS_UI16 command;
        Bytes content;
        int layout;
    };
    const Case cases[] = {
        {1, 0, GWNSCMD_RESOLVE_ALL, Bytes{0}, 10},
        {1, 0, GWNSCMD_RESOLVE_NAME, Bytes{0, 0, 'N', 0, 0, 0}, 5},
        {1, 0, GWNSCMD_RESOLVE_ADDRESS, Address(2, false), 10},
        {1, 0, GWNSCMD_RESOLVE_BLKDRV_ADDRESS, Bytes(12, 0), 10},
        {0, 5, GWNSCMD_RESOLVE_ALL, Bytes{0}, 5},
        {0, 0, GWNSCMD_RESOLVE_ALL, Bytes{0}, 5},
        {0, 0, GWNSCMD_RESOLVE_ADDRESS, Address(2, false), 10},
        {2, 0, GWNSCMD_RESOLVE_ALL, ResolveAll2(0), 20},
        {2, 0, GWNSCMD_RESOLVE_NAME, Name2(u"Node", 0, 0) + Bytes{0, 0}, 20},
        {2, 0, GWNSCMD_RESOLVE_ADDRESS, Address(2, true), 20},
    };
    NodeRecord record;
    record.oem = {1, 2, 3};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " command " << c.command);
        const RTS_UI32 h = Client(c.major, c.minor);
        EXPECT_TRUE(Ask(h, GatewayRequest(GWCMDGROUP_NAMESERVICE, c.command, 5, c.content)).empty());
        ASSERT_FALSE(NameService().calls.empty());
        NameService().Answer(NameService().calls.back(), record, 0, 1, 0x0400);
        const auto r = Replies(h);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].kind, GWREPLY_NODE_INFO);
        GatewayNodeInfo info;
        ASSERT_TRUE(ParseGatewayNodeInfo(r[0].data, c.layout, &info));
        EXPECT_EQ(info.maxChannels, 4);
        EXPECT_EQ(info.node, record.node);
        EXPECT_EQ(info.parent, record.parent);
        EXPECT_EQ(info.targetId, 0x42u);
        EXPECT_EQ(info.nodeName, u"Node");
        EXPECT_EQ(info.deviceName, u"Dev");
        if (c.layout >= 10) {
            EXPECT_EQ(info.targetType, 0x1006u);
            EXPECT_EQ(info.targetVersion, 0x03050F00u);
            EXPECT_EQ(info.vendorName, u"Vendor");
        }
        if (c.layout == 20) {
            EXPECT_EQ(info.serialNumber, "SN-1");
            EXPECT_EQ(info.oemData, (Bytes{1, 2, 3}));
            EXPECT_EQ(info.communicationFlags, 2u);
            EXPECT_EQ(info.reserved, 7);
            EXPECT_EQ(info.nodeBlkDrvType, 5);
            EXPECT_EQ(info.localBlkDrvType, 1);
            EXPECT_EQ(info.identVersion, 0x0400);
        }
        GWClientDisconnect(driverId, h);
    }
}

TEST_F(GatewayNameService, SearchesEndAsTheirCommandSays) {
    const RTS_UI32 h = Client(2, 0);
    // Three nodes answer a resolve-all; the scan time ends it with an empty final reply.
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 1, ResolveAll2(2500)));
    ASSERT_EQ(NameService().calls.size(), 1u);
    const NsCall all = NameService().calls[0];
    EXPECT_EQ(all.timeoutMs, 2500u);
    for (int i = 0; i < 3; ++i) NameService().Answer(all, NodeRecord{}, 0);
    NameService().End(all);
    auto r = Replies(h);
    ASSERT_EQ(r.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r[i].kind, GWREPLY_NODE_INFO);
    EXPECT_EQ(r[3].kind, GWREPLY_FINAL);
    EXPECT_EQ(r[3].result, 0);
    EXPECT_TRUE(r[3].data.empty());

    // An address nobody answers ends with 5; the first answer of a single-answer name search
    // is its final reply.
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ADDRESS, 2, Address(3, true, 700)));
    const NsCall address = NameService().calls.back();
    EXPECT_EQ(address.node.ulLength, 3u);
    EXPECT_EQ(address.timeoutMs, 700u);
    NameService().End(address);
    r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_TIMEOUT);

    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_NAME, 3, Name2(u"Node", 1, 100) + Bytes{0, 0}));
    const NsCall name = NameService().calls.back();
    EXPECT_EQ(name.name, u"Node");
    EXPECT_EQ(name.singleReply, 1u);
    NameService().Answer(name, NodeRecord{}, 1);
    r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].kind, GWREPLY_FINAL);
    EXPECT_EQ(r[0].result, 0);
    EXPECT_FALSE(r[0].data.empty());

    // Block-driver addresses: (bits + 7) / 8 bytes, flags as given.
    Bytes blk = {5, 3, 0, 17, 0xC0, 0xA8, 0x01, 0x02, 0, 0, 0, 0};
    const Bytes scan = GwU32(900);
    blk.insert(blk.end(), scan.begin(), scan.end());
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_BLKDRV_ADDRESS, 4, blk));
    const NsCall drv = NameService().calls.back();
    EXPECT_EQ(drv.blkDrvType, 5);
    EXPECT_EQ(drv.flags, 3);
    EXPECT_EQ(drv.bits, 17);
    EXPECT_EQ(drv.blkDrvAddress.ulLength, 3u);
    EXPECT_EQ(drv.blkDrvAddress.byAddress[2], 0x01);
    EXPECT_EQ(drv.timeoutMs, 900u);
}

TEST_F(GatewayNameService, MalformedSearchesAre288) {
    const RTS_UI32 v2 = Client(2, 0);
    const RTS_UI32 old = Client(1, 0);
    Bytes allFlagged = ResolveAll2(0);
    allFlagged[1] = 1;
    Bytes addressPadded = Address(2, true);
    addressPadded[34] = 1;
    struct Case {
        const char* name;
        RTS_UI32 client;
        RTS_UI16 command;
        Bytes content;
    };
    const Case cases[] = {
        {"2.0 all with byte 1 set", v2, GWNSCMD_RESOLVE_ALL, allFlagged},
        {"2.0 all of 9 bytes", v2, GWNSCMD_RESOLVE_ALL, ResolveAll2(0) + Bytes{0}},
        {"older all without content", old, GWNSCMD_RESOLVE_ALL, {}},
        {"2.0 name without its NUL", v2, GWNSCMD_RESOLVE_NAME, Name2(u"Node")},
        {"2.0 name with a NUL inside", v2, GWNSCMD_RESOLVE_NAME, Name2(u"No") + Bytes{0, 0, 'e', 0, 0, 0}},
        {"older name of 5 bytes", old, GWNSCMD_RESOLVE_NAME, Bytes{0, 0, 'N', 0, 0}},
        {"address of 16 words", v2, GWNSCMD_RESOLVE_ADDRESS, Address(16, true)},
        {"2.0 address with padding set", v2, GWNSCMD_RESOLVE_ADDRESS, addressPadded},
        {"older address of 33 bytes", old, GWNSCMD_RESOLVE_ADDRESS, Bytes(33, 0)},
        {"block-driver address of 65 bits", old, GWNSCMD_RESOLVE_BLKDRV_ADDRESS, Bytes{5, 0, 0, 65, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"adjust of 7 bytes", v2, GWNSCMD_ADJUST_TIMEOUT, Bytes(7, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = Ask(c.client, GatewayRequest(257, c.command, 1, c.content));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].result, 288);
    }
    EXPECT_TRUE(NameService().calls.empty());
    // A four-character name: 8 + 4 characters and the NUL, 18 bytes.
    EXPECT_EQ(Name2(u"Node").size() + 2, 18u);
    EXPECT_TRUE(Ask(v2, GatewayRequest(257, GWNSCMD_RESOLVE_NAME, 2, Name2(u"Node") + Bytes{0, 0})).empty());
    EXPECT_EQ(NameService().calls.size(), 1u);
}

TEST_F(GatewayNameService, AnAdjustNamesARunningSearchOfTheSameClient) {
    const RTS_UI32 h = Client(2, 0);
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 40, ResolveAll2(10000)));
    const NsCall all = NameService().calls.at(0);
    Bytes adjust = GwU32(40);
    const Bytes zero = GwU32(0);
    adjust.insert(adjust.end(), zero.begin(), zero.end());
    auto r = Ask(h, GatewayRequest(257, GWNSCMD_ADJUST_TIMEOUT, 41, adjust));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, 0);
    ASSERT_EQ(NameService().adjusts.size(), 1u);
    EXPECT_EQ(NameService().adjusts[0], std::make_pair(0u, all.hRequest));
    NameService().adjustAnswer = ERR_NO_OBJECT;
    EXPECT_EQ(Ask(h, GatewayRequest(257, GWNSCMD_ADJUST_TIMEOUT, 42, adjust)).at(0).result, ERR_NO_OBJECT);
    Bytes unknown = GwU32(77);
    unknown.insert(unknown.end(), zero.begin(), zero.end());
    EXPECT_EQ(Ask(h, GatewayRequest(257, GWNSCMD_ADJUST_TIMEOUT, 43, unknown)).at(0).result, ERR_GW_REQUEST_NOT_FOUND);
}

// A request of another kind has no search: its handle is not handed to the name-service client,
// where the same number may stand for another user's scan.
TEST_F(GatewayNameService, AnAdjustOfARequestThatIsNoSearchIsAnswered16) {
    const RTS_UI32 h = Client(2, 0);
    Bytes open(GW_OPEN_REQUEST_SIZE, 0);
    open[GW_OPEN_OFF_ADDRESS_LENGTH] = 1;
    EXPECT_TRUE(Ask(h, GatewayRequest(GWCMDGROUP_CHANNELMGR, GWCHMGRCMD_OPEN, 50, open)).empty()) << "the open waits";
    Bytes adjust = GwU32(50);
    const Bytes zero = GwU32(0);
    adjust.insert(adjust.end(), zero.begin(), zero.end());
    const auto r = Ask(h, GatewayRequest(257, GWNSCMD_ADJUST_TIMEOUT, 51, adjust));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_NO_OBJECT);
    EXPECT_TRUE(NameService().adjusts.empty());
}

// The name-service client's table is every user's: a search nobody waits for any more ends at
// once instead of holding its place for its scan time (up to 100 s), whether its client went away
// or its packet could not leave.
TEST_F(GatewayNameService, SearchesNobodyWaitsForEndAtOnce) {
    const RTS_UI32 h = Client(2, 0);
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 1, ResolveAll2(100000)));
    Ask(h, GatewayRequest(257, GWNSCMD_RESOLVE_ADDRESS, 2, Address(2, true, 100000)));
    ASSERT_EQ(NameService().calls.size(), 2u);
    EXPECT_EQ(GWClientDisconnect(driverId, h), ERR_OK);
    const std::vector<std::pair<RTS_UI32, RTS_UI32>> ended = {{0u, NameService().calls[0].hRequest},
                                                              {0u, NameService().calls[1].hRequest}};
    EXPECT_EQ(NameService().adjusts, ended);

    NameService().adjusts.clear();
    const RTS_UI32 other = Client(2, 0);
    NameService().answer = ERR_ROUTER_NO_ROUTE;
    const auto r = Ask(other, GatewayRequest(257, GWNSCMD_RESOLVE_ADDRESS, 3, Address(2, true, 100000)));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_ROUTER_NO_ROUTE);
    ASSERT_EQ(NameService().adjusts.size(), 1u);
    EXPECT_EQ(NameService().adjusts[0].first, 0u);
}

TEST_F(GatewayNameService, AFullSearchTableIsRetriedThenAnswered6) {
    const RTS_UI32 h = Client(2, 0);
    NameService().answer = ERR_OVERFLOW;
    Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, 1, ResolveAll2(0)));
    Run(1000);
    EXPECT_TRUE(Replies(h).empty());
    Run(30);
    const auto r = Replies(h);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].result, ERR_NO_BUFFER);
}

// The name-service client's 80 places are every user's: one address runs at most 16 searches,
// however many it asks for, and once 72 run, the rest are kept for addresses that run none.
TEST_F(GatewayNameService, OneAddressRunsItsShareOfSearchesAndANewAddressStillSearches) {
    struct Step {
        RTS_UI32 address;
        int asked;
        int running;  // what the name-service client got after the step, all addresses
    };
    const Step steps[] = {
        {0x7F000002, 20, 16},  // one address: its share only
        {0x7F000003, 1, 17},   // another one is served
        {0x7F000004, 16, 33}, {0x7F000005, 16, 49}, {0x7F000006, 16, 65},
        {0x7F000007, 16, 72},  // past 72 an address that runs searches gets no more
        {0x7F000008, 1, 73},   // one that runs none still does
    };
    RTS_UI32 id = 0;
    int before = 0;
    for (const Step& step : steps) {
        const RTS_UI32 h = Connect(ERR_OK, step.address);
        Authenticate(h, 2, 0);
        for (int i = 0; i < step.asked; ++i) Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, ++id, ResolveAll2(100000)));
        Run(3000);  // a refused search is tried again for a second
        EXPECT_EQ(NameService().calls.size(), static_cast<size_t>(step.running)) << std::hex << step.address;
        size_t refused = 0;
        for (const GatewayReply& r : Replies(h)) refused += r.result == ERR_NO_BUFFER ? 1 : 0;
        EXPECT_EQ(refused, static_cast<size_t>(step.asked - (step.running - before)))
            << std::hex << step.address;
        before = step.running;
    }
}

// The share and the kept places are settings; a value out of range gives the default.
TEST_F(GatewayNameService, TheSearchShareAndTheKeptPlacesAreSettings) {
    struct Case {
        const char* config;
        RTS_UI32 share, kept;
    };
    for (const Case& c : {Case{"SearchesPerAddress=3\nSearchesKeptForNewAddresses=70", 3, 70},
                          Case{"SearchesPerAddress=0\nSearchesKeptForNewAddresses=80", 16, 8},
                          Case{"SearchesPerAddress=79\nSearchesKeptForNewAddresses=-1", 79, 8}}) {
        SCOPED_TRACE(c.config);
        Stop();
        Start(c.config);
        EXPECT_EQ(gw::g.ulSearchesPerAddress, c.share);
        EXPECT_EQ(gw::g.ulSearchesKeptForNewAddresses, c.kept);
    }
    // Applied: 127.0.0.2 runs 3 of the 5 it asks; with 70 kept, an address that runs one already
    // gets no second once 10 + 70 run, but one that runs none still gets its first.
    Stop();
    Start("SearchesPerAddress=3\nSearchesKeptForNewAddresses=70");
    RTS_UI32 id = 0;
    for (const auto& [address, asked, running] : {std::tuple{0x7F000002u, 5, 3}, std::tuple{0x7F000003u, 1, 4},
                                                  std::tuple{0x7F000004u, 3, 7}, std::tuple{0x7F000005u, 3, 10},
                                                  std::tuple{0x7F000006u, 2, 11}}) {
        const RTS_UI32 h = Connect(ERR_OK, address);
        Authenticate(h, 2, 0);
        for (int i = 0; i < asked; ++i) Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, ++id, ResolveAll2(100000)));
        Run(3000);
        EXPECT_EQ(NameService().calls.size(), static_cast<size_t>(running)) << std::hex << address;
    }
}

// A client that leaves ends its searches, but the name-service client gives their places back only
// when it ends them, a while later: until then they still count against the address. Otherwise one
// address that closes a client and searches on another, again and again, takes every place.
TEST_F(GatewayNameService, SearchesOfAClientThatLeftCountForItsAddressUntilTheyEnd) {
    RTS_UI32 id = 0;
    auto ask = [&](RTS_UI32 h, int n) {
        for (int i = 0; i < n; ++i) Feed(h, GatewayRequest(257, GWNSCMD_RESOLVE_ALL, ++id, ResolveAll2(100000)));
    };
    const RTS_UI32 first = Connect(ERR_OK, 0x7F000002);
    Authenticate(first, 2, 0);
    ask(first, 16);
    Run(500);
    ASSERT_EQ(NameService().calls.size(), 16u);
    const std::vector<NsCall> left = NameService().calls;
    Conn(first).receiveAnswer = ERR_GW_CONNECTION_CLOSED;
    Run(100);
    EXPECT_EQ(NameService().adjusts.size(), 16u) << "the searches of the client that left are ended";
    // Its searches still run at the name-service client: a second client of the address gets none.
    const RTS_UI32 second = Connect(ERR_OK, 0x7F000002);
    Authenticate(second, 2, 0);
    ask(second, 16);
    Run(300);
    EXPECT_EQ(NameService().calls.size(), 16u) << "the address runs more than its share";
    // Another address is served meanwhile.
    const RTS_UI32 other = Connect(ERR_OK, 0x7F000003);
    Authenticate(other, 2, 0);
    ask(other, 1);
    Run(100);
    EXPECT_EQ(NameService().calls.size(), 17u);
    // Once the name-service client has ended them, the second client's searches start (they are
    // tried again for a second).
    for (const NsCall& call : left) NameService().End(call);
    Run(300);
    EXPECT_EQ(NameService().calls.size(), 33u);
    size_t refused = 0;
    for (const GatewayReply& r : Replies(second)) refused += r.result == ERR_NO_BUFFER ? 1 : 0;
    EXPECT_EQ(refused, 0u);
}

}  // namespace
