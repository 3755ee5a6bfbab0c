#include "CmpRouterInternal.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;

const Bytes kTcpOwn = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01};
const Bytes kTcpPeer = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x02};
const Words kOwn = {0x2DDC, 0xC0A8, 0x0001};
const Words kPeer = {0x2DDC, 0xC0A8, 0x0002};

Words Address(RTS_HANDLE hRouter, bool parent = false) {
    NodeAddr a{};
    EXPECT_EQ(parent ? RouterGetParentAddress(hRouter, &a) : RouterGetHostAddress(hRouter, &a), ERR_OK);
    PeerAddress p{ADDRTYPE_ABSOLUTE, 0, a.ulLength, a.usWords};
    return WordsOf(p);
}

// The host behind an absolute peer address given in wire order; the result of the look-up.
struct PeerHost {
    RTS_RESULT result;
    NetworkInterfaceHandle hInterface;
    Bytes host;
};
PeerHost HostOf(RTS_HANDLE hRouter, Bytes wire) {
    RouterPeerHost host{};
    const RTS_UI32 words = static_cast<RTS_UI32>(wire.size() / 2);
    const RTS_RESULT result =
        RouterGetPeerHost(hRouter, PeerAddress{ADDRTYPE_ABSOLUTE, 0, words, reinterpret_cast<RTS_UI16*>(wire.data())}, &host);
    return PeerHost{result, host.hInterface, BytesOf(host.host)};
}

// An address notification from a parent of one address word, for the subnet whose prefix byte
// is given.
Bytes Notification(RTS_UI16 parentWord, RTS_UI8 prefix) {
    Bytes note(42, 0);
    note[0] = 1;  // kind
    note[1] = 1;  // free bits valid
    note[2] = 4;
    note[3] = 1;  // parent address words
    note[4] = static_cast<RTS_UI8>(parentWord >> 8);
    note[5] = static_cast<RTS_UI8>(parentWord);
    note[34] = prefix;
    note[38] = 4;  // prefix bits
    return note;
}

// Instance 0 is the parent: its subnet is cabled to the main net of instance 1, the child.
class AddressTest : public RouterTest {
protected:
    void StartCabled() {
        Start("MaxRouters=2\n0.MainNet=BlkDrvTcp\n0.NumSubnets=1\n0.Subnet.0.Interface=wire-parent\n"
              "1.MainNet=wire-child\n");
        parent.onSend = [this](const SentBlock& s) { child.Receive(s.data, BytesOf(parent.info.addrOwn)); };
        child.onSend = [this](const SentBlock& s) { parent.Receive(s.data, BytesOf(child.info.addrOwn)); };
        ASSERT_EQ(tcp.Register(), ERR_OK);
        ASSERT_EQ(parent.Register(), ERR_OK);
        ASSERT_EQ(child.Register(), ERR_OK);
        ASSERT_EQ(child.handle, 0x1FFFFu);
    }

    FakeDriver tcp{"BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn};
    FakeDriver parent{"wire-parent", BLKDRV_TYPE_UDP, 10, {0x01, 0x01}};
    FakeDriver child{"wire-child", BLKDRV_TYPE_UDP, 10, {0x01, 0x05}};
};

TEST_F(AddressTest, ChildLearnsItsAddressFromTheParentsNotification) {
    StartCabled();
    EXPECT_EQ(Address(Instance(1)), (Words{0x0105}));
    LogTap log;
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);

    // The TCP main net got an address request: empty receiver, one hop, our address as sender.
    ASSERT_EQ(tcp.sent.size(), 1u);
    const Bytes& request = tcp.sent[0].data;
    EXPECT_EQ(request[1], (1 << 3) | 3);
    EXPECT_EQ(request[3], RPROT_ADDRESS_REQUEST);
    EXPECT_TRUE(ReceiverOf(request).empty());
    EXPECT_EQ(SenderOf(request), kOwn);
    EXPECT_EQ(tcp.sent[0].receiver.ulLength, 0u);

    // The subnet got notifications (periodic and in answer to the child's request) addressed to
    // the subnet's broadcast address below the parent.
    ASSERT_FALSE(parent.sent.empty());
    const SentBlock& note = parent.sent.back();
    EXPECT_EQ(BytesOf(note.receiver), (Bytes{0x0F, 0xFF}));
    EXPECT_EQ(note.data[1], (1 << 3) | 3);
    EXPECT_EQ(note.data[2] & 0x10, 0x10);
    EXPECT_EQ(ReceiverOf(note.data), (Words{0x0FFF}));
    const Bytes payload = PayloadOf(note.data);
    ASSERT_EQ(payload.size(), 42u);
    Bytes expected(42, 0);
    expected[0] = 1;
    expected[1] = 1;
    expected[2] = 4;
    expected[3] = 3;
    std::copy(kTcpOwn.begin(), kTcpOwn.end(), expected.begin() + 4);
    expected[34] = 0x00;  // subnet 0
    expected[38] = 4;
    expected[39] = 0;  // 3 x 16 - 48
    EXPECT_EQ(payload, expected);

    EXPECT_EQ(Address(Instance(1)), (Words{0x2DDC, 0xC0A8, 0x0001, 0x0105}));
    EXPECT_EQ(Address(Instance(1), true), kOwn);
    EXPECT_EQ(BytesOf(router::g.pInstances[1].parentBlkAddr), (Bytes{0x01, 0x01}));
    EXPECT_TRUE(log.Contains("Setting router <instance>1</instance> address to <address>(2ddc:c0a8:0001:0105)</address>"));

    // The same notification again changes nothing and logs nothing.
    LogTap quiet;
    AdvanceMs(61000);
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    EXPECT_FALSE(quiet.Contains("Setting router"));

    // A notification arriving on a subnet means a second parent there.
    Bytes second = Build({.protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = kOwn, .sender = {0x0107}}, expected);
    ASSERT_EQ(parent.Receive(second, {0x01, 0x07}), ERR_OK);
    EXPECT_TRUE(quiet.Contains("Received an addressnotification from subnet <name>wire-parent</name>. => Multiple parent "
                               "nodes in this subnet!"));
    EXPECT_EQ(Address(Instance(0)), kOwn);

    // More prefix bits than the notification's 4 prefix bytes hold: ignored.
    Bytes odd = expected;
    odd[38] = 200;
    Bytes block = Build({.relative = true, .hopsOrOffset = 1, .protocol = RPROT_ADDRESS_NOTIFICATION,
                         .receiver = {0x0FFF}},
                        odd);
    ASSERT_EQ(child.Receive(block, {0x01, 0x01}), ERR_OK);
    EXPECT_EQ(Address(Instance(1)), (Words{0x2DDC, 0xC0A8, 0x0001, 0x0105}));

    // Re-registering the child's main net starts it over without a parent.
    ASSERT_EQ(child.Unregister(), ERR_OK);
    child.onSend = nullptr;
    ASSERT_EQ(child.Register(), ERR_OK);
    EXPECT_EQ(Address(Instance(1)), (Words{0x0105}));
    EXPECT_TRUE(Address(Instance(1), true).empty());
}

TEST_F(AddressTest, PeersBeyondTheParentHaveNoHostOfTheirOwn) {
    StartCabled();
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    ASSERT_EQ(Address(Instance(1), true), kOwn);
    // The child reaches the TCP station only through its parent; the parent has the child as a
    // station of its subnet.
    EXPECT_EQ(HostOf(Instance(1), kTcpPeer).result, ERR_ROUTER_NO_ROUTE);
    const PeerHost child = HostOf(Instance(0), {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01, 0x01, 0x05});
    ASSERT_EQ(child.result, ERR_OK);
    EXPECT_EQ(child.hInterface, parent.handle);
    EXPECT_EQ(child.host, (Bytes{0x00, 0x05}));
}

// Behind a parent, stations beyond it are reached only through it: their channel blocks come
// from the parent, and one from any other station of the net under such an address is forged.
TEST_F(AddressTest, ChannelBlocksFromBeyondTheParentComeThroughIt) {
    StartCabled();
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    ASSERT_EQ(Address(Instance(1), true), kOwn);
    const Bytes block = Build({.receiver = {0x2DDC, 0xC0A8, 0x0001, 0x0105}, .sender = kPeer}, {1, 2});
    ResetReceivers();
    EXPECT_EQ(child.Receive(block, {0x01, 0x01}), ERR_OK);
    EXPECT_EQ(Channel().calls.size(), 1u) << "from the parent";
    EXPECT_EQ(child.Receive(block, {0x01, 0x07}), ERR_ROUTER_NO_ROUTE);
    EXPECT_EQ(Channel().calls.size(), 1u) << "from another station";
}

// No router sends notifications onto a TCP net (it is never a subnet), while any host may
// connect to it: a notification there is a peer's attempt to become this router's parent. Taken
// in, it moved the router's address and took the answers of every other TCP client.
TEST_F(AddressTest, NotificationsOverTcpAreRefused) {
    Start("0.MainNet=BlkDrvTcp\n0.MainNet.AddressUpdateInterval=0\n");
    FakeDriver tcp{"BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn};
    ASSERT_EQ(tcp.Register(), ERR_OK);
    const Bytes attacker = {0xC3, 0x50, 0x0A, 0x00, 0x00, 0x09};
    const Bytes note = Notification(0x7777, 0x30);
    struct Case {
        const char* name;
        Header header;
        Bytes payload;
    };
    Bytes noPrefix = note;
    noPrefix[3] = 0;
    noPrefix[38] = 0;
    const Case cases[] = {
        {"keeping our address", {.protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = kOwn, .sender = {0x7777}},
         noPrefix},
        {"broadcast", {.protocol = RPROT_ADDRESS_NOTIFICATION, .sender = {0x7777}, .eightByte = true, .packetId = 0x4242},
         note},
        {"to our address", {.protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = kOwn, .sender = {0x7777}}, note},
    };
    for (const Case& c : cases) {
        LogTap log;
        ASSERT_EQ(tcp.Receive(Build(c.header, c.payload), attacker), ERR_OK) << c.name;
        EXPECT_EQ(Address(Instance(0)), kOwn) << c.name;
        EXPECT_TRUE(Address(Instance(0), true).empty()) << c.name;
        EXPECT_EQ(router::g.pInstances[0].parentBlkAddr.ulLength, 0u) << c.name;
        EXPECT_FALSE(log.Contains("Setting router")) << c.name;
        if (&c == &cases[1]) {
            EXPECT_TRUE(log.Contains("Address notification over TCP from <ipaddress>10.0.0.9</ipaddress>, port <port>50000</port> "
                                     "refused"));
        }
        // Another client still reaches us and gets its answers.
        ResetReceivers();
        tcp.sent.clear();
        EXPECT_EQ(tcp.Receive(Build({.receiver = kOwn, .sender = kPeer}, {1}), kTcpPeer), ERR_OK) << c.name;
        EXPECT_EQ(Channel().calls.size(), 1u) << c.name;
        Bytes wire = kTcpPeer;  // the peer's node address is its block address
        const PeerAddress to{ADDRTYPE_ABSOLUTE, 0, 3, reinterpret_cast<RTS_UI16*>(wire.data())};
        EXPECT_EQ(RouterSend2(Instance(0), to, RPROT_CHANNEL, 0, 0, DataUnit{wire.data(), 2}, 0), ERR_OK) << c.name;
        ASSERT_EQ(tcp.sent.size(), 1u) << c.name;
        EXPECT_EQ(BytesOf(tcp.sent[0].receiver), kTcpPeer) << c.name;
    }
}

// Address requests and notifications concern the one link they are sent on. A router that
// carried a station's notification on to its subnets handed it to its children under its own
// block address, and they took whatever parent address the station had written.
TEST_F(AddressTest, AddressServicesAreNeverCarriedOn) {
    StartCabled();
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    const Words learnt = {0x2DDC, 0xC0A8, 0x0001, 0x0105};
    ASSERT_EQ(Address(Instance(1)), learnt);
    const Bytes note = Notification(0x7777, 0x00);
    struct Case {
        const char* name;
        Header header;
    };
    const Case cases[] = {
        {"notification as a broadcast",
         {.protocol = RPROT_ADDRESS_NOTIFICATION, .sender = kPeer, .eightByte = true, .packetId = 0x5151}},
        {"notification to the subnet's stations", {.relative = true, .hopsOrOffset = 0,
                                                   .protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = {0x0FFF}}},
        {"notification to the child", {.protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = learnt, .sender = kPeer}},
        {"request to the child", {.protocol = RPROT_ADDRESS_REQUEST, .receiver = learnt, .sender = kPeer}},
    };
    for (const Case& c : cases) {
        parent.sent.clear();
        EXPECT_EQ(tcp.Receive(Build(c.header, note), kTcpPeer), ERR_OK) << c.name;
        EXPECT_TRUE(parent.sent.empty()) << c.name;
        EXPECT_EQ(Address(Instance(1)), learnt) << c.name;
    }
}

// Any station of a subnet can send notifications there: the line that says so is rated per
// sender, a flood of them writes one line (and the count), not a line each.
TEST_F(AddressTest, NotificationsFromASubnetWriteOneLinePerSender) {
    StartCabled();
    const Bytes note = Notification(0x7777, 0x00);
    const std::string line = "Received an addressnotification from subnet <name>wire-parent</name>";
    LogTap log;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(parent.Receive(Build({.protocol = RPROT_ADDRESS_NOTIFICATION, .receiver = kOwn, .sender = {0x0107}},
                                       note),
                                 {0x01, 0x07}),
                  ERR_OK);
    }
    const std::string text = log.Text();
    size_t lines = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_EQ(Address(Instance(0)), kOwn);
}

TEST_F(AddressTest, NodeAddressesOfStations) {
    StartCabled();
    NodeAddr a{};
    ASSERT_EQ(RouterCalculateNodeAddr(0, 0, nullptr, &a), ERR_OK);
    EXPECT_EQ(WordsOf(PeerAddress{0, 0, a.ulLength, a.usWords}), kOwn);
    BlkDrvAddress peer = BlkAddr(kTcpPeer);
    ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 48, &peer, &a), ERR_OK);
    EXPECT_EQ(WordsOf(PeerAddress{0, 0, a.ulLength, a.usWords}), kPeer);
    EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_TCP, 32, &peer, &a), ERR_FAILED);
    // The first UDP interface is subnet 0 of instance 0.
    BlkDrvAddress station = BlkAddr({0x01, 0x07});
    ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 10, &station, &a), ERR_OK);
    EXPECT_EQ(WordsOf(PeerAddress{0, 0, a.ulLength, a.usWords}), (Words{0x2DDC, 0xC0A8, 0x0001, 0x0107}));
    EXPECT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 10, nullptr, &a), ERR_PARAMETER);
    EXPECT_EQ(RouterCalculateNodeAddr(7, 10, &station, &a), ERR_FAILED);
}

// Instance 0 with a TCP main net, instance 1 with a main net of 10 address bits, no parents.
class ParallelTest : public RouterTest {
protected:
    void StartParallel(const std::string& extra = "") {
        Start("MaxRouters=2\n0.MainNet=BlkDrvTcp\n1.MainNet=ether 1\n0.MainNet.AddressUpdateInterval=0\n"
              "1.MainNet.AddressUpdateInterval=0\n" + extra);
        ASSERT_EQ(tcp.Register(), ERR_OK);
        ASSERT_EQ(udp.Register(), ERR_OK);
        ASSERT_EQ(udp.handle, 0x1FFFFu);
    }
    FakeDriver tcp{"BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn};
    FakeDriver udp{"ether 1", BLKDRV_TYPE_UDP, 10, {0x01, 0x01}};
};

TEST_F(ParallelTest, UnicastsAreRewrittenBetweenInstances) {
    StartParallel();
    // A station of instance 1 as instance 0 sees it: value 9 in the top nibble, no extra word.
    NodeAddr a{};
    BlkDrvAddress station = BlkAddr({0x01, 0x05});
    ASSERT_EQ(RouterCalculateNodeAddr(BLKDRV_TYPE_UDP, 10, &station, &a), ERR_OK);
    const Words seen = {0x2DDC, 0xC0A8, 0x0001, 0x9105};
    EXPECT_EQ(WordsOf(PeerAddress{0, 0, a.ulLength, a.usWords}), seen);

    Bytes request = Build({.protocol = RPROT_CHANNEL, .messageId = 5, .receiver = seen, .sender = kPeer}, {7, 7, 7});
    ASSERT_EQ(tcp.Receive(request, kTcpPeer), ERR_OK);
    ASSERT_EQ(udp.sent.size(), 1u);
    const Bytes& out = udp.sent[0].data;
    EXPECT_EQ(BytesOf(udp.sent[0].receiver), (Bytes{0x01, 0x05}));
    EXPECT_EQ(ReceiverOf(out), (Words{0x0105}));
    // Instance 1's address, instance 0's value 8 in a word of its own (48 bits fill their words), the TCP sender.
    EXPECT_EQ(SenderOf(out), (Words{0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0002}));
    EXPECT_EQ(out[4], 5);
    EXPECT_EQ(PayloadOf(out), (Bytes{7, 7, 7}));

    // The answer finds its way back and carries the station's address as instance 0 sees it.
    Bytes answer = Build({.protocol = RPROT_CHANNEL, .receiver = SenderOf(out), .sender = {0x0105}}, {8});
    ASSERT_EQ(udp.Receive(answer, {0x01, 0x05}), ERR_OK);
    ASSERT_EQ(tcp.sent.size(), 1u);
    EXPECT_EQ(BytesOf(tcp.sent[0].receiver), kTcpPeer);
    EXPECT_EQ(ReceiverOf(tcp.sent[0].data), kPeer);
    EXPECT_EQ(SenderOf(tcp.sent[0].data), seen);

    // Relative blocks are not carried between instances.
    Bytes relative = Build({.relative = true, .hopsOrOffset = 0, .receiver = {0x0105}});
    router::Packet packet{};
    packet.pBlock = relative.data();
    packet.ulSize = static_cast<RTS_UI32>(relative.size());
    RTS_UI8 buffer[512];
    EXPECT_EQ(router::RewriteUnicast(&router::g.pInstances[0], &router::g.pInstances[1], packet, buffer),
              ERR_NOT_SUPPORTED);
}

TEST_F(ParallelTest, APeerOfAnotherInstanceHasTheHostOfItsStationThere) {
    StartParallel();
    // The TCP station as instance 1 sees it, and the station of instance 1 as instance 0 sees it.
    const PeerHost tcpSeen = HostOf(Instance(1), {0x01, 0x01, 0x80, 0x00, 0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x02});
    ASSERT_EQ(tcpSeen.result, ERR_OK);
    EXPECT_EQ(tcpSeen.hInterface, tcp.handle);
    EXPECT_EQ(tcpSeen.host, (Bytes{0, 0, 0xC0, 0xA8, 0x00, 0x02}));
    // Port index 3 of the station 05.
    const PeerHost udpSeen = HostOf(Instance(0), {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01, 0x93, 0x05});
    ASSERT_EQ(udpSeen.result, ERR_OK);
    EXPECT_EQ(udpSeen.hInterface, udp.handle);
    EXPECT_EQ(udpSeen.host, (Bytes{0x00, 0x05}));
}

// This device under each of its addresses, also as another instance sees it; and a channel block
// that crosses to another instance is taken in only from the station its sender names there.
TEST_F(ParallelTest, OwnAddressesAndSendersAreToldAcrossInstances) {
    StartParallel();
    struct Case {
        const char* name;
        RTS_I32 instance;
        bool relative;
        Bytes wire;
        RTS_RESULT result;
    };
    const Case cases[] = {
        {"instance 0's own", 0, false, kTcpOwn, ERR_OK},
        {"instance 0's as instance 1 sees it", 1, false, {0x01, 0x01, 0x80, 0x00, 0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01},
         ERR_OK},
        {"instance 1's own", 1, false, {0x01, 0x01}, ERR_OK},
        {"relative, no words below", 0, true, {}, ERR_OK},
        {"a TCP station", 0, false, kTcpPeer, ERR_FAILED},
        {"a station of instance 1", 0, false, {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01, 0x91, 0x05}, ERR_FAILED},
        {"everyone", 0, false, {}, ERR_FAILED},
    };
    for (const Case& c : cases) {
        Bytes wire = c.wire;
        const PeerAddress peer{c.relative ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE, 0,
                               static_cast<RTS_UI32>(wire.size() / 2), reinterpret_cast<RTS_UI16*>(wire.data())};
        EXPECT_EQ(RouterIsOwnAddress(Instance(c.instance), peer), c.result) << c.name;
    }

    // The UDP station 0105 to instance 0 through instance 1: delivered there with the sender
    // rewritten, and only when the station wrote its own address.
    const Words instance0 = {0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0001};
    ResetReceivers();
    EXPECT_EQ(udp.Receive(Build({.receiver = instance0, .sender = {0x0105}}, {1}), {0x01, 0x05}), ERR_OK);
    ASSERT_EQ(Channel().calls.size(), 1u);
    EXPECT_EQ(Channel().calls[0].senderWords, (Words{0x2DDC, 0xC0A8, 0x0001, 0x9105}));
    EXPECT_EQ(udp.Receive(Build({.receiver = instance0, .sender = {0x0106}}, {1}), {0x01, 0x05}), ERR_ROUTER_NO_ROUTE);
    EXPECT_EQ(Channel().calls.size(), 1u);
}

// Channel blocks from each kind of peer over TCP and over UDP, to either instance: taken in
// exactly when an answer to their sender would go back through the interface they came in on to
// the station the driver read them from. Peers behind another node and instances reached
// through parallel routing are answered that way; a relative sender names no station to answer.
TEST_F(ParallelTest, ChannelBlocksOfEveryKindOfPeerAreTakenInWhereTheirAnswersGo) {
    StartParallel();
    const Words own0 = {0x2DDC, 0xC0A8, 0x0001};
    const Words own1Seen0 = {0x2DDC, 0xC0A8, 0x0001, 0x9101};  // instance 1 as instance 0 sees it
    const Words own0Seen1 = {0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0001};
    const Words behindPeer = {0x2DDC, 0xC0A8, 0x0002, 0x0501};
    struct Case {
        const char* name;
        bool fromTcp;
        Header header;
        Bytes from;
        bool delivered;
        Words sender;  // as the channel layer sees it
    };
    const Case cases[] = {
        {"TCP peer to instance 0", true, {.receiver = own0, .sender = kPeer}, kTcpPeer, true, kPeer},
        {"TCP peer to instance 1 through instance 0", true, {.receiver = own1Seen0, .sender = kPeer}, kTcpPeer, true,
         {0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0002}},
        {"station behind the TCP peer to instance 0", true, {.receiver = own0, .sender = behindPeer}, kTcpPeer, true,
         behindPeer},
        {"station behind the TCP peer to instance 1", true, {.receiver = own1Seen0, .sender = behindPeer}, kTcpPeer,
         true, {0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0002, 0x0501}},
        {"another TCP station to instance 1", true, {.receiver = own1Seen0, .sender = {0x2DDC, 0xC0A8, 0x0003}},
         kTcpPeer, false, {}},
        {"UDP station to instance 1", false, {.receiver = {0x0101}, .sender = {0x0105}}, {0x01, 0x05}, true, {0x0105}},
        {"UDP station to instance 0 through instance 1", false, {.receiver = own0Seen1, .sender = {0x0105}},
         {0x01, 0x05}, true, {0x2DDC, 0xC0A8, 0x0001, 0x9105}},
        {"station behind a UDP router", false, {.receiver = {0x0101}, .sender = {0x0105, 0x0207}}, {0x01, 0x05}, true,
         {0x0105, 0x0207}},
        {"the same address from another UDP station", false, {.receiver = {0x0101}, .sender = {0x0105, 0x0207}},
         {0x01, 0x06}, false, {}},
        {"relative from the TCP peer", true, {.relative = true, .hopsOrOffset = 0}, kTcpPeer, false, {}},
        {"relative from a UDP station", false, {.relative = true, .hopsOrOffset = 0}, {0x01, 0x05}, false, {}},
    };
    for (const Case& c : cases) {
        ResetReceivers();
        const RTS_RESULT result = (c.fromTcp ? tcp : udp).Receive(Build(c.header, {1}), c.from);
        EXPECT_EQ(result, c.delivered ? ERR_OK : ERR_ROUTER_NO_ROUTE) << c.name;
        ASSERT_EQ(Channel().calls.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(Channel().calls[0].senderWords, c.sender) << c.name;
        }
    }
    EXPECT_TRUE(tcp.sent.empty() && udp.sent.empty());
}

TEST_F(ParallelTest, BroadcastsAreCopiedToOtherInstancesWhenTheyFit) {
    StartParallel("EnableParallelRouting=1\n");
    Header ns{.protocol = RPROT_NAMESERVICE_SERVER, .sender = kPeer, .eightByte = true, .packetId = 0x1111};
    ASSERT_EQ(tcp.Receive(Build(ns, {1, 2}), kTcpPeer), ERR_OK);
    ASSERT_EQ(udp.sent.size(), 1u);
    const Bytes& copy = udp.sent[0].data;
    EXPECT_EQ(udp.sent[0].receiver.ulLength, 0u);
    EXPECT_EQ(copy[6], 0x11);
    EXPECT_TRUE(ReceiverOf(copy).empty());
    EXPECT_EQ(SenderOf(copy), (Words{0x0101, 0x8000, 0x2DDC, 0xC0A8, 0x0002}));
    EXPECT_EQ(PayloadOf(copy), (Bytes{1, 2}));

    // A full block has no room for the longer sender.
    udp.sent.clear();
    ns.packetId = 0x2222;
    Bytes full = Build(ns);
    full.resize(512, 0x33);
    ASSERT_EQ(tcp.Receive(full, kTcpPeer), ERR_OK);
    EXPECT_TRUE(udp.sent.empty());
    EXPECT_EQ(NsServer().calls.size(), 2u);
}

}  // namespace
