/*
 * Drives the router from both ends: blocks come in through a fake driver's Receive or start in
 * RouterSend2, and end in a driver's sent list, with a receiver on this node, or nowhere. An
 * address equal to the node's own is local, a longer one that begins with it leads down to a
 * subnet, and others belong to the main net. Broadcasts are remembered by packet id so that copies
 * are dropped, and blocks for a busy driver can wait in a queue served by the comm cycle. Steps
 * within a test share the router's state, so the order of sends, clock moves and clears matters.
 */
#include "CmpRouterInternal.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace routertest;

const Bytes kTcpOwn = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01};
const Bytes kTcpPeer = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x02};
const Words kOwn = {0x2DDC, 0xC0A8, 0x0001};
const Words kPeer = {0x2DDC, 0xC0A8, 0x0002};
const Words kStation = {0x2DDC, 0xC0A8, 0x0001, 0x0107};  // block address 01 07 on subnet 0

// Instance 0: a TCP main net and one subnet with 10 address bits.
class RoutingTest : public RouterTest {
protected:
    // A failed ASSERT in here leaves just this helper; the calling test would still run on.
    void StartTwoNets(const std::string& extra = "") {
        Start("0.MainNet=BlkDrvTcp\n0.NumSubnets=1\n0.Subnet.0.Interface=sub\n"
              "0.MainNet.AddressUpdateInterval=0\n0.Subnet.0.AddressUpdateInterval=0\n" + extra);
        ASSERT_EQ(tcp.Register(), ERR_OK);
        ASSERT_EQ(sub.Register(), ERR_OK);
        // The upper half of a handle is the instance, the lower half the slot: 0x0000 is subnet 0
        // of instance 0, 0xFFFF its main net. The main net of instance 1 would be 0x1FFFF.
        ASSERT_EQ(sub.handle, 0x0000u);
        ASSERT_EQ(tcp.handle, 0xFFFFu);
    }
    // Empties what drivers and receivers have recorded. The packet ids the router has seen stay
    // known, which the loop tests depend on.
    void Clear() {
        tcp.sent.clear();
        sub.sent.clear();
        ResetReceivers();
    }
    RTS_RESULT Send(const PeerAddress& receiver, const Bytes& payload, RTS_UI8 protocol = RPROT_CHANNEL,
                    RTS_I32 queue = 0) {
        // This copy is gone when Send returns, so a block that is queued must not rely on the
        // caller's buffer.
        Bytes data = payload;
        return RouterSend2(Instance(0), receiver, protocol, 7, 0, DataUnit{data.data(), static_cast<RTS_UI32>(data.size())},
                           queue);
    }
    static PeerAddress Absolute(Words& words) {
        // The swap is done in place and the address points at the caller's vector. The vector must
        // therefore outlive the address, and a second call on the same vector would turn the words
        // back to host order. The tests pass a fresh copy of a constant each time.
        for (RTS_UI16& w : words) w = static_cast<RTS_UI16>((w >> 8) | (w << 8));  // wire order
        return PeerAddress{ADDRTYPE_ABSOLUTE, 0, static_cast<RTS_UI32>(words.size()), words.data()};
    }

    FakeDriver tcp{"BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn};
    FakeDriver sub{"sub", BLKDRV_TYPE_UDP, 10, {0x01, 0x01}};
};

struct UnicastCase {
    const char* name;
    bool fromTcp;
    Header header;
    RTS_RESULT result;
    // None goes with ERR_OK as well as with a refusal: a block can be dropped without an error for
    // the driver.
    enum { None, ToTcp, ToSub, Local } where;
    Bytes target;
};

TEST_F(RoutingTest, ReceivedBlocksAreRoutedByTheirReceiver) {
    StartTwoNets();
    // A block from the main net may not leave by the main net again, while one from a subnet may
    // return to that subnet. Running out of hops is reported as ERR_OK with nothing sent. 0x1107
    // differs from 0x0107 in bit 12, above the subnet's 10 address bits, and so names a subnet
    // that is not configured. A relative offset of -1 ends at this node when it comes from a
    // subnet, but would lead above it when it comes from the main net.
    const UnicastCase cases[] = {
        {"subnet to a main-net station", false, {.receiver = kPeer, .sender = {0x0107}}, ERR_OK, UnicastCase::ToTcp, kTcpPeer},
        {"hop count runs out", false, {.hopsOrOffset = 1, .receiver = kPeer, .sender = {1}}, ERR_OK, UnicastCase::None, {}},
        {"never back onto the arrival main net", true, {.receiver = kPeer, .sender = kPeer}, ERR_ROUTER_NO_ROUTE,
         UnicastCase::None, {}},
        {"main net to a subnet station", true, {.receiver = kStation, .sender = kPeer}, ERR_OK, UnicastCase::ToSub, {0x01, 0x07}},
        {"back onto the arrival subnet", false, {.receiver = kStation, .sender = kPeer}, ERR_OK, UnicastCase::ToSub,
         {0x01, 0x07}},
        {"no such subnet", true, {.receiver = {0x2DDC, 0xC0A8, 0x0001, 0x1107}, .sender = kPeer}, ERR_ROUTER_NO_ROUTE,
         UnicastCase::None, {}},
        {"our own address", true, {.receiver = kOwn, .sender = kPeer}, ERR_OK, UnicastCase::Local, {}},
        {"all ones on the main net", true, {.receiver = {0xFFFF, 0xFFFF, 0xFFFF}, .sender = kPeer}, ERR_OK,
         UnicastCase::Local, {}},
        {"main-net station as broadcast address", false, {.receiver = {0xFFFF, 0xFFFF, 0xFFFF, 1}, .sender = {1}},
         ERR_ROUTER_NO_ROUTE, UnicastCase::None, {}},
        {"relative: child to its parent", false, {.relative = true, .hopsOrOffset = -1, .sender = {0x0107}}, ERR_OK,
         UnicastCase::Local, {}},
        {"relative: climbing from the main net", true, {.relative = true, .hopsOrOffset = -1, .sender = {1}},
         ERR_ROUTER_NO_ROUTE, UnicastCase::None, {}},
        {"relative: down to a subnet station", true, {.relative = true, .hopsOrOffset = 0, .receiver = {0x0107}},
         ERR_OK, UnicastCase::ToSub, {0x01, 0x07}},
    };
    for (const UnicastCase& c : cases) {
        Clear();
        Bytes block = Build(c.header, {0xAB, 0xCD});
        EXPECT_EQ((c.fromTcp ? tcp : sub).Receive(block, c.fromTcp ? kTcpPeer : Bytes{0x01, 0x07}), c.result) << c.name;
        EXPECT_EQ(tcp.sent.size(), c.where == UnicastCase::ToTcp ? 1u : 0u) << c.name;
        EXPECT_EQ(sub.sent.size(), c.where == UnicastCase::ToSub ? 1u : 0u) << c.name;
        EXPECT_EQ(Channel().calls.size(), c.where == UnicastCase::Local ? 1u : 0u) << c.name;
        const std::vector<SentBlock>& out = c.where == UnicastCase::ToTcp ? tcp.sent : sub.sent;
        // Local and dropped blocks have nothing to inspect. An expected block that is missing has
        // already failed the counts above.
        if (out.empty()) continue;
        EXPECT_EQ(BytesOf(out[0].receiver), c.target) << c.name;
        EXPECT_EQ(PayloadOf(out[0].data), (Bytes{0xAB, 0xCD})) << c.name;
        // In a relative header the same five bits hold the offset, so the hop count is checked for
        // absolute addresses alone.
        if (!c.header.relative) {
            EXPECT_EQ(out[0].data[1] >> 3, 14) << c.name;
        }
    }
}

// The host behind a peer is the station its blocks would go to, whatever program of that host
// (TCP port, UDP port index) or longer node address the peer used; its IPv4 address is the TCP
// station's own, or the UDP station's host bits in the network of the interface's address.
TEST_F(RoutingTest, APeersHostIsItsStationWithoutTheProgramsPart) {
    // Set before StartTwoNets registers the driver, because the address reaches the router with
    // the registration. Changing it to 0 further down takes an Unregister and a new Register for
    // the same reason.
    sub.info.ulIpAddress = 0x0A000001;  // 10.0.0.1, 8 host bits
    StartTwoNets();
    struct Case {
        const char* name;
        bool relative;
        Words peer;
        RTS_RESULT result;
        NetworkInterfaceHandle hInterface;
        Bytes host;
        RTS_UI32 ip;
    };
    const Bytes tcpHost = {0, 0, 0xC0, 0xA8, 0x00, 0x02};
    const Case cases[] = {
        {"main-net station", false, kPeer, ERR_OK, 0xFFFF, tcpHost, 0xC0A80002},
        {"another port of its host", false, {0x1234, 0xC0A8, 0x0002}, ERR_OK, 0xFFFF, tcpHost, 0xC0A80002},
        {"longer address behind the station", false, {0x2DDC, 0xC0A8, 0x0002, 0x0501}, ERR_OK, 0xFFFF, tcpHost,
         0xC0A80002},
        {"subnet station", false, kStation, ERR_OK, 0x0000, {0x00, 0x07}, 0x0A000007},
        {"another port index of its host", false, {0x2DDC, 0xC0A8, 0x0001, 0x0307}, ERR_OK, 0x0000, {0x00, 0x07},
         0x0A000007},
        {"relative subnet station", true, {0x0107}, ERR_OK, 0x0000, {0x00, 0x07}, 0x0A000007},
        {"this node", false, kOwn, ERR_ROUTER_NO_ROUTE, NETWORKINTERFACE_INVALID, {}, 0},
        {"no such subnet", false, {0x2DDC, 0xC0A8, 0x0001, 0x1107}, ERR_ROUTER_NO_ROUTE, NETWORKINTERFACE_INVALID, {}, 0},
        {"broadcast station", false, {0xFFFF, 0xFFFF, 0xFFFF, 1}, ERR_ROUTER_NO_ROUTE, NETWORKINTERFACE_INVALID, {}, 0},
    };
    for (const Case& c : cases) {
        Words words = c.peer;
        PeerAddress peer = Absolute(words);
        // Absolute leaves the offset at 0, so the relative row starts at this node and goes down
        // one level.
        peer.addressType = c.relative ? ADDRTYPE_RELATIVE : ADDRTYPE_ABSOLUTE;
        RouterPeerHost host{};
        EXPECT_EQ(RouterGetPeerHost(Instance(0), peer, &host), c.result) << c.name;
        EXPECT_EQ(host.hInterface, c.hInterface) << c.name;
        EXPECT_EQ(BytesOf(host.host), c.host) << c.name;
        EXPECT_EQ(host.ulIpAddress, c.ip) << c.name;
    }
    // A UDP driver that gives no address of its own leaves its stations' IPv4 addresses untold.
    ASSERT_EQ(sub.Unregister(), ERR_OK);
    sub.info.ulIpAddress = 0;
    ASSERT_EQ(sub.Register(), ERR_OK);
    Words station = kStation;
    RouterPeerHost untold{};
    EXPECT_EQ(RouterGetPeerHost(Instance(0), Absolute(station), &untold), ERR_OK);
    EXPECT_EQ(untold.ulIpAddress, 0u);
    Words words = kPeer;
    EXPECT_EQ(RouterGetPeerHost(Instance(0), Absolute(words), nullptr), ERR_PARAMETER);
    RouterPeerHost host{};
    // The vector holds three words, so a length of 16 has to be refused before the words are read.
    EXPECT_EQ(RouterGetPeerHost(Instance(0), PeerAddress{ADDRTYPE_ABSOLUTE, 0, 16, words.data()}, &host), ERR_PARAMETER);
}

// A channel block is taken in only from the station its sender address leads back to: one
// station cannot pass for others (each with a share of the channels), nor for this node.
TEST_F(RoutingTest, ChannelBlocksAreTakenInOnlyFromTheStationTheirSenderNames) {
    StartTwoNets();
    struct Case {
        const char* name;
        bool fromTcp;
        Header header;
        Bytes from;
        bool delivered;
    };
    // The sender address is routed as if answering it, and must lead to the station in the last
    // but one column. 0x0501 behind kPeer leads back to kTcpPeer and passes. Here the port index
    // counts, unlike in RouterGetPeerHost: 0x0207 is not 01 07. kStation arriving over the main
    // net fails because its way back is the subnet. The last row shows that the name service gets
    // its block despite a sender that does not match.
    const Case cases[] = {
        {"main-net station", true, {.receiver = kOwn, .sender = kPeer}, kTcpPeer, true},
        {"station behind the main-net station", true, {.receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0002, 0x0501}},
         kTcpPeer, true},
        {"another main-net station", true, {.receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0003}}, kTcpPeer, false},
        {"this node", true, {.receiver = kOwn, .sender = kOwn}, kTcpPeer, false},
        {"subnet station", false, {.receiver = kOwn, .sender = kStation}, {0x01, 0x07}, true},
        {"another subnet station", false, {.receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0001, 0x0108}}, {0x01, 0x07},
         false},
        {"another port index", false, {.receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0001, 0x0207}}, {0x01, 0x07},
         false},
        {"a subnet station over the main net", true, {.receiver = kOwn, .sender = kStation}, kTcpPeer, false},
        {"no such subnet", false, {.receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0001, 0x1107}}, {0x01, 0x07}, false},
        {"relative: child to its parent", false, {.relative = true, .hopsOrOffset = -1, .sender = {0x0107}},
         {0x01, 0x07}, true},
        {"relative: another child", false, {.relative = true, .hopsOrOffset = -1, .sender = {0x0108}}, {0x01, 0x07},
         false},
        {"name service is not concerned", false,
         {.protocol = RPROT_NAMESERVICE_SERVER, .receiver = kOwn, .sender = {0x2DDC, 0xC0A8, 0x0003}}, {0x01, 0x07},
         true},
    };
    for (const Case& c : cases) {
        Clear();
        // Each row has its own tap, so that a drop logged for an earlier row does not count for a
        // later one that is delivered.
        LogTap log;
        const RTS_RESULT result = (c.fromTcp ? tcp : sub).Receive(Build(c.header, {1, 2}), c.from);
        const size_t calls = c.header.protocol == RPROT_CHANNEL ? Channel().calls.size() : NsServer().calls.size();
        EXPECT_EQ(calls, c.delivered ? 1u : 0u) << c.name;
        EXPECT_EQ(result, c.delivered ? ERR_OK : ERR_ROUTER_NO_ROUTE) << c.name;
        EXPECT_EQ(log.Contains("Channel block dropped"), !c.delivered) << c.name;
        // A refused block must not be passed on to another net either.
        EXPECT_TRUE(tcp.sent.empty() && sub.sent.empty()) << c.name;
    }
}

TEST_F(RoutingTest, LocalDeliveryCallsTheProtocolsReceivers) {
    StartTwoNets();
    Bytes block = Build({.protocol = RPROT_CHANNEL, .messageId = 9, .receiver = kOwn, .sender = kPeer}, {1, 2, 3});
    ASSERT_EQ(tcp.Receive(block, kTcpPeer), ERR_OK);
    ASSERT_EQ(Channel().calls.size(), 1u);
    const Delivery& d = Channel().calls[0];
    EXPECT_EQ(d.hRouter, Instance(0));
    EXPECT_EQ(d.hInterface, tcp.handle);
    EXPECT_EQ(d.messageId, 9);
    EXPECT_EQ(d.senderWords, kPeer);
    EXPECT_EQ(d.receiverWords, kOwn);
    EXPECT_EQ(d.payload, (Bytes{1, 2, 3}));
    // The channel layer takes its own lock before ours: ours is released during its call.
    EXPECT_FALSE(d.routerLockHeld);

    // The receiver's answer travels back through the router to the driver that delivered the
    // block.
    Channel().answer = ERR_NO_BUFFER;
    EXPECT_EQ(tcp.Receive(block, kTcpPeer), ERR_NO_BUFFER);

    block = Build({.protocol = RPROT_NAMESERVICE_CLIENT, .receiver = kOwn, .sender = kPeer}, {4});
    ASSERT_EQ(tcp.Receive(block, kTcpPeer), ERR_OK);
    ASSERT_EQ(NsClient().calls.size(), 1u);
    // Unlike the channel layer, the name-service client is called with the router lock held.
    EXPECT_TRUE(NsClient().calls[0].routerLockHeld);

    // Nothing is registered for 11, and 200 lies beyond the protocols that can be registered at
    // all, as 66 is already refused in the next test. Both must end in the same answer.
    block = Build({.protocol = 11, .receiver = kOwn, .sender = kPeer}, {4});
    EXPECT_EQ(tcp.Receive(block, kTcpPeer), ERR_PACKET_UNHANDLED);
    block = Build({.protocol = 200, .receiver = kOwn, .sender = kPeer}, {4});
    EXPECT_EQ(tcp.Receive(block, kTcpPeer), ERR_PACKET_UNHANDLED);
}

// A handler is a plain function without a context argument, so what it receives is collected at
// namespace scope. The test has to clear it before use.
std::vector<Delivery> s_handled;
RTS_RESULT Handler(RTS_HANDLE hRouter, RTS_UI8 protocol, PeerAddress sender, PeerAddress receiver, DataUnit payload,
                   RTS_UI8 messageId, RTS_UI16 senderInfo) {
    // The handler is not told the interface, so 0 is recorded in its place.
    s_handled.push_back(Capture(hRouter, 0, protocol, messageId, sender, receiver, payload, senderInfo));
    return ERR_OK;
}

TEST_F(RoutingTest, RegisteredHandlersGetTheirProtocols) {
    Start("");
    ASSERT_EQ(tcp.Register(), ERR_OK);
    s_handled.clear();
    // The channel and address-request protocols cannot be taken over, and 66 is out of range.
    // Protocol 10 is accepted once, and a second registration does not replace the first.
    EXPECT_EQ(RouterRegisterProtocolHandler(RPROT_CHANNEL, Handler), ERR_PARAMETER);
    EXPECT_EQ(RouterRegisterProtocolHandler(RPROT_ADDRESS_REQUEST, Handler), ERR_PARAMETER);
    EXPECT_EQ(RouterRegisterProtocolHandler(66, Handler), ERR_PARAMETER);
    EXPECT_EQ(RouterRegisterProtocolHandler(10, Handler), ERR_OK);
    EXPECT_EQ(RouterRegisterProtocolHandler(10, Handler), ERR_PARAMETER);
    EXPECT_EQ(RouterRegisterProtocolHandler(0, Handler), ERR_OK);
    ASSERT_EQ(Hook(CH_INIT_COMM), ERR_OK);
    // The CH_INIT_COMM hook closes registration, so 12 is refused although nobody has taken it.
    EXPECT_EQ(RouterRegisterProtocolHandler(12, Handler), ERR_TIMEOUT);

    Bytes block = Build({.protocol = 10, .messageId = 3, .receiver = kOwn, .sender = kPeer}, {9, 8});
    ASSERT_EQ(tcp.Receive(block, kTcpPeer), ERR_OK);
    // Sender info: a word and two padding bytes in front of the payload.
    block = Build({.protocol = 10, .receiver = kOwn, .sender = kPeer, .senderInfo = true}, {0x12, 0x34, 0, 0, 0xAA});
    ASSERT_EQ(tcp.Receive(block, kTcpPeer), ERR_OK);
    // Two bytes are too few for the four-byte prefix. The block is still delivered, but with a
    // sender info of 1 instead of 0x1234 and with an empty payload.
    block = Build({.protocol = 10, .receiver = kOwn, .sender = kPeer, .senderInfo = true}, {0x12, 0x34});
    ASSERT_EQ(tcp.Receive(block, kTcpPeer), ERR_OK);
    ASSERT_EQ(s_handled.size(), 3u);
    EXPECT_EQ(s_handled[0].protocol, 10);
    EXPECT_EQ(s_handled[0].messageId, 3);
    EXPECT_EQ(s_handled[0].senderWords, kPeer);
    EXPECT_EQ(s_handled[0].payload, (Bytes{9, 8}));
    EXPECT_EQ(s_handled[0].senderInfo, 0);
    EXPECT_EQ(s_handled[1].senderInfo, 0x1234);
    EXPECT_EQ(s_handled[1].payload, (Bytes{0xAA}));
    EXPECT_EQ(s_handled[2].senderInfo, 1);
    EXPECT_TRUE(s_handled[2].payload.empty());
}

TEST_F(RoutingTest, BroadcastsAreForwardedAndTakenInOnce) {
    StartTwoNets();
    // No receiver words make it a broadcast; the packet id is what identifies its copies,
    // whichever net they arrive on.
    Header ns{.protocol = RPROT_NAMESERVICE_SERVER, .sender = kPeer, .eightByte = true, .packetId = 0x4242};
    // Arriving on the main net: carried on to the subnet and taken in.
    ASSERT_EQ(tcp.Receive(Build(ns, {1}), kTcpPeer), ERR_OK);
    EXPECT_EQ(NsServer().calls.size(), 1u);
    ASSERT_EQ(sub.sent.size(), 1u);
    // An empty receiver asks the driver to send to all stations of its net.
    EXPECT_EQ(sub.sent[0].receiver.ulLength, 0u);
    EXPECT_EQ(sub.sent[0].data[1] >> 3, 14);
    EXPECT_TRUE(tcp.sent.empty());
    // The copy that comes round on the subnet within 10 s is dropped.
    Clear();
    AdvanceMs(9000);
    ASSERT_EQ(sub.Receive(Build(ns, {1}), {0x01, 0x07}), ERR_OK);
    EXPECT_TRUE(NsServer().calls.empty());
    EXPECT_TRUE(tcp.sent.empty());
    // Exactly 10 s after it was seen the id is still known; after that it is free again.
    AdvanceMs(1000);
    ASSERT_EQ(sub.Receive(Build(ns, {1}), {0x01, 0x07}), ERR_OK);
    EXPECT_TRUE(NsServer().calls.empty());
    // This is 10001 ms after the first arrival. The copies dropped at 9000 and 10000 ms did not
    // renew the entry, or the id would still be known now.
    AdvanceMs(1);
    ASSERT_EQ(sub.Receive(Build(ns, {1}), {0x01, 0x07}), ERR_OK);
    EXPECT_EQ(NsServer().calls.size(), 1u);
    EXPECT_EQ(tcp.sent.size(), 1u);

    // A delivery that failed lets the next copy in.
    Clear();
    // A new id is needed, since 0x4242 has just been taken in again.
    ns.packetId = 0x4343;
    NsServer().answer = ERR_NO_BUFFER;
    // For a broadcast the server's ERR_NO_BUFFER does not reach the driver, unlike the channel's
    // answer to a unicast block.
    ASSERT_EQ(tcp.Receive(Build(ns, {1}), kTcpPeer), ERR_OK);
    NsServer().answer = ERR_OK;
    ASSERT_EQ(sub.Receive(Build(ns, {1}), {0x01, 0x07}), ERR_OK);
    // Both attempts count: the one that failed and the copy that was let in after it.
    EXPECT_EQ(NsServer().calls.size(), 2u);

    // Channel traffic broadcast is carried on, never taken in.
    Clear();
    ASSERT_EQ(tcp.Receive(Build({.protocol = RPROT_CHANNEL, .sender = kPeer, .eightByte = true, .packetId = 7}), kTcpPeer),
              ERR_OK);
    EXPECT_TRUE(Channel().calls.empty());
    EXPECT_EQ(sub.sent.size(), 1u);

    // The last hop is taken in but goes no further.
    Clear();
    ASSERT_EQ(tcp.Receive(Build({.hopsOrOffset = 1, .protocol = RPROT_NAMESERVICE_SERVER, .sender = kPeer,
                                 .eightByte = true, .packetId = 8}),
                          kTcpPeer),
              ERR_OK);
    EXPECT_EQ(NsServer().calls.size(), 1u);
    EXPECT_TRUE(sub.sent.empty());
}

TEST_F(RoutingTest, SendingBuildsTheHeaderAndRefusesWhatCannotGo) {
    StartTwoNets();
    Words none;
    // An empty address means broadcast, which is refused for channel traffic.
    EXPECT_EQ(Send(Absolute(none), {1}, RPROT_CHANNEL), ERR_PARAMETER);
    Words none2;
    ASSERT_EQ(Send(Absolute(none2), {1, 2}, RPROT_NAMESERVICE_SERVER), ERR_OK);
    // A broadcast of this device: out on both nets, and to our own name-service server.
    ASSERT_EQ(tcp.sent.size(), 1u);
    ASSERT_EQ(sub.sent.size(), 1u);
    const Bytes& b = tcp.sent[0].data;
    // 14 hops in the upper five bits and a fixed part of 4 words, or 8 bytes. The extra word,
    // compared with the 3 of a unicast header, is the packet id in bytes 6 and 7.
    EXPECT_EQ(b[1], (14 << 3) | 4);
    EXPECT_EQ(b[3], RPROT_NAMESERVICE_SERVER);
    EXPECT_EQ(b[4], 7);
    EXPECT_NE((b[6] << 8) | b[7], 0);
    EXPECT_EQ(SenderOf(b), kOwn);
    EXPECT_EQ(PayloadOf(b), (Bytes{1, 2}));
    ASSERT_EQ(NsServer().calls.size(), 1u);
    // A block of our own came in over no interface, and the receiver can tell it by this handle.
    EXPECT_EQ(NsServer().calls[0].hInterface, NETWORKINTERFACE_INVALID);

    // Header 20 bytes for 3 + 3 words: 492 bytes of payload fit, 493 do not.
    Words peer = kPeer;
    const PeerAddress toPeer = Absolute(peer);
    RTS_UI16 max = 0;
    ASSERT_EQ(RouterGetMaxMessageSize(nullptr, toPeer, &max), ERR_OK);
    EXPECT_EQ(max, 492);
    Clear();
    // Too large a payload is refused whole. That just one block is found in tcp.sent below shows
    // that no part of it went out.
    EXPECT_EQ(Send(toPeer, Bytes(493, 0)), ERR_MSGSIZE);
    EXPECT_EQ(Send(toPeer, Bytes(492, 0x5A)), ERR_OK);
    ASSERT_EQ(tcp.sent.size(), 1u);
    EXPECT_EQ(tcp.sent[0].data.size(), 512u);
    EXPECT_EQ(BytesOf(tcp.sent[0].receiver), kTcpPeer);

    // A receiver too short to hold a main-net station address has no route (nothing read past it).
    Words shortAddress = {0x1234};
    EXPECT_EQ(Send(Absolute(shortAddress), {1}), ERR_ROUTER_NO_ROUTE);

    // Relative: the header carries the offset the routing step reached.
    Clear();
    Words down = {0x0107};
    PeerAddress relative = Absolute(down);
    relative.addressType = ADDRTYPE_RELATIVE;
    ASSERT_EQ(Send(relative, {5}), ERR_OK);
    ASSERT_EQ(sub.sent.size(), 1u);
    // Going down one level raises the offset from 0 to 1, and the fixed part is 3 words, so the
    // byte is 0x0B. Bit 0x10 of the next byte marks the header as relative.
    EXPECT_EQ(sub.sent[0].data[1], (1 << 3) | 3);
    EXPECT_EQ(sub.sent[0].data[2] & 0x10, 0x10);
    relative.parentOffset = -4;  // more than our own address
    EXPECT_EQ(Send(relative, {5}), ERR_ROUTER_BAD_OFFSET);

    RTS_UI8 size8 = 0;
    // The length counts words: 30 take 60 bytes, the header with its fixed part and padding comes
    // to 68, and 512 - 68 leaves 444. For 300 words nothing is left, and the size is set to 0
    // along with the error.
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(nullptr, 30, &max), ERR_OK);
    EXPECT_EQ(max, 444);
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(nullptr, 300, &max), ERR_MSGSIZE);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(RouterGetMaxAddressSize(nullptr, toPeer, &size8), ERR_OK);
    EXPECT_EQ(size8, 6);
}

TEST_F(RoutingTest, BroadcastsSentInOneMillisecondAllGoOutAndComeBackAsLoops) {
    StartTwoNets();
    // Five searches leave before the clock moves: each goes out on both nets with an id of its
    // own, and each reaches our own name-service server.
    std::set<int> ids;
    for (int i = 0; i < 5; ++i) {
        Words none;
        ASSERT_EQ(Send(Absolute(none), {static_cast<RTS_UI8>(i)}, RPROT_NAMESERVICE_SERVER), ERR_OK);
    }
    ASSERT_EQ(tcp.sent.size(), 5u);
    ASSERT_EQ(sub.sent.size(), 5u);
    EXPECT_EQ(NsServer().calls.size(), 5u);
    // The id is stored high byte first.
    for (const SentBlock& block : tcp.sent) ids.insert((block.data[6] << 8) | block.data[7]);
    EXPECT_EQ(ids.size(), 5u);
    // Each coming back round a loop is still dropped.
    const std::vector<SentBlock> out = sub.sent;
    // The blocks were copied out beforehand, since Clear empties sub.sent. The ids of our own
    // broadcasts must count as seen from the moment they are sent, or the copies would be taken in
    // below.
    Clear();
    for (const SentBlock& block : out) ASSERT_EQ(sub.Receive(block.data, {0x01, 0x07}), ERR_OK);
    EXPECT_TRUE(NsServer().calls.empty());
    EXPECT_TRUE(tcp.sent.empty());
}

TEST_F(RoutingTest, BusyInterfacesQueueUpToThreeBlocksAndFiveInAll) {
    StartTwoNets();
    // A driver with this answer records nothing in sent, so what shows up there later has really
    // been accepted.
    tcp.answer = ERR_NO_BUFFER;
    sub.answer = ERR_NO_BUFFER;
    Words peer = kPeer;
    Words station = kStation;
    const PeerAddress toPeer = Absolute(peer);
    const PeerAddress toStation = Absolute(station);
    // Without the flag the driver's refusal goes straight back to the sender and takes no place in
    // the queue, so three more still fit.
    EXPECT_EQ(Send(toPeer, {1}, RPROT_CHANNEL, 0), ERR_NO_BUFFER);  // without the queue flag
    for (RTS_UI8 i = 1; i <= 3; ++i) EXPECT_EQ(Send(toPeer, {i}, RPROT_CHANNEL, 1), ERR_OK);
    EXPECT_EQ(Send(toPeer, {4}, RPROT_CHANNEL, 1), ERR_NO_BUFFER);
    // Three blocks for TCP and these two fill the pool. The next one for the station is refused
    // although its own queue holds just two.
    EXPECT_EQ(Send(toStation, {5}, RPROT_CHANNEL, 1), ERR_OK);
    EXPECT_EQ(Send(toStation, {6}, RPROT_CHANNEL, 1), ERR_OK);
    EXPECT_EQ(Send(toStation, {7}, RPROT_CHANNEL, 1), ERR_NO_BUFFER);  // the pool holds 5

    // The comm cycle offers them again, in order.
    tcp.answer = ERR_OK;
    // The subnet is still busy in this cycle, so its two blocks stay queued while those for TCP go
    // out.
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    ASSERT_EQ(tcp.sent.size(), 3u);
    for (RTS_UI8 i = 0; i < 3; ++i) EXPECT_EQ(PayloadOf(tcp.sent[i].data), (Bytes{static_cast<RTS_UI8>(i + 1)}));
    EXPECT_EQ(BytesOf(tcp.sent[0].receiver), kTcpPeer);

    // Still busy after 3 s: dropped.
    AdvanceMs(3000);
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    // At exactly 3000 ms the blocks are still kept; one millisecond more and the next cycle drops
    // them.
    EXPECT_EQ(router::g.pInstances[0].pSubnets[0].ulQueued, 2u);
    AdvanceMs(1);
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    EXPECT_EQ(router::g.pInstances[0].pSubnets[0].ulQueued, 0u);
    // With the driver ready again nothing must come out, which shows that the blocks were
    // discarded and not merely left uncounted.
    sub.answer = ERR_OK;
    ASSERT_EQ(Hook(CH_COMM_CYCLE), ERR_OK);
    EXPECT_TRUE(sub.sent.empty());

    // Unregistering discards what waits.
    sub.answer = ERR_NO_BUFFER;
    // Sending, dropping and unregistering must each give the places back to the pool. This block
    // gets one because the earlier five are gone.
    EXPECT_EQ(Send(toStation, {8}, RPROT_CHANNEL, 1), ERR_OK);
    ASSERT_EQ(sub.Unregister(), ERR_OK);
    EXPECT_EQ(router::g.pInstances[0].pSubnets[0].ulQueued, 0u);
}

TEST_F(RoutingTest, OversizeBlocksAreDroppedOnArrival) {
    StartTwoNets();
    // A datagram larger than any block, routed to TCP, would not fit the driver's frame.
    Bytes big = Build({.receiver = kPeer, .sender = {0x0107}}, Bytes(580, 0x11));
    // Three receiver words and one sender word make a header of 6 + 8 = 14 bytes, padded to 16, so
    // the block has 596 bytes.
    ASSERT_GT(big.size(), 512u);
    EXPECT_EQ(sub.Receive(big, {0x01, 0x07}), ERR_MSGSIZE);
    EXPECT_TRUE(tcp.sent.empty());
    // Cutting the end shortens the payload but leaves the header intact, so the same block at
    // exactly 512 bytes is routed.
    big.resize(512);
    EXPECT_EQ(sub.Receive(big, {0x01, 0x07}), ERR_OK);
    EXPECT_EQ(tcp.sent.size(), 1u);
}

TEST_F(RoutingTest, InterfacesFindTheirSlots) {
    LogTap log;
    Start("MaxRouters=3\n0.MainNet=ether x\n0.NumSubnets=1\n0.Subnet.0.Interface=tcpsub\n");
    FakeDriver ether1("ether 1", BLKDRV_TYPE_UDP, 10, {0x01, 0x01});
    FakeDriver ether2("ether 2", BLKDRV_TYPE_UDP, 10, {0x02, 0x01});
    // The configured name ether x takes in ether 1, which becomes the main net of instance 0.
    ASSERT_EQ(ether1.Register(), ERR_OK);
    EXPECT_EQ(ether1.handle, 0xFFFFu);
    // The main net of instance 0 is taken now, so this driver goes to instance 1, for which no
    // main net is configured.
    ASSERT_EQ(ether2.Register(), ERR_OK);
    EXPECT_EQ(ether2.handle, 0x1FFFFu);

    FakeDriver again("ether 1", BLKDRV_TYPE_UDP, 10, {0x01, 0x01});
    // The name is already registered. The caller gets the error together with the handle of the
    // existing interface.
    EXPECT_EQ(again.Register(), ERR_DUPLICATE);
    EXPECT_EQ(again.handle, 0xFFFFu);
    // Otherwise this driver would go on holding the handle of ether1, which is registered anew
    // below.
    again.handle = NETWORKINTERFACE_INVALID;
    ASSERT_EQ(ether1.Unregister(), ERR_OK);
    // Unregistering frees the slot, and the same name returns to it with the same handle.
    ASSERT_EQ(ether1.Register(), ERR_OK);
    EXPECT_EQ(ether1.handle, 0xFFFFu);
    RTS_UI8 type = 0;
    EXPECT_EQ(RouterGetBlkDrvType(ether1.handle, &type), ERR_OK);
    EXPECT_EQ(type, BLKDRV_TYPE_UDP);

    // The name matches subnet 0 of instance 0, but TCP cannot serve as a subnet. The driver is
    // refused outright and does not fall back to instance 2, whose main net is still free.
    FakeDriver tcpSub("tcpsub", BLKDRV_TYPE_TCP, 48, kTcpOwn);
    EXPECT_EQ(tcpSub.Register(), ERR_TYPE_MISMATCH);
    EXPECT_EQ(tcpSub.handle, NETWORKINTERFACE_INVALID);
    EXPECT_TRUE(log.Contains("Network interface <interface>tcpsub</interface> is not allowed as subnet"));

    // All ones is the broadcast address, so it cannot be a station's own. The slot of instance 2
    // must stay free after this refusal.
    FakeDriver everyone("bcast", BLKDRV_TYPE_TCP, 48, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(everyone.Register(), ERR_PARAMETER);
    EXPECT_TRUE(log.Contains("Tried to register network interface <interface>bcast</interface> with invalid address"));

    FakeDriver third("third", BLKDRV_TYPE_UDP, 10, {0x03, 0x01});
    FakeDriver fourth("fourth", BLKDRV_TYPE_UDP, 10, {0x04, 0x01});
    // This takes the last of the three main nets that MaxRouters=3 allows, so there is none for
    // the fourth driver.
    ASSERT_EQ(third.Register(), ERR_OK);
    EXPECT_EQ(fourth.Register(), ERR_NO_OBJECT);
    EXPECT_TRUE(log.Contains("No router instance found to assign network interface <interface>fourth</interface>"));

    // This handle would be the main net of instance 5, while the instances here are 0 to 2.
    EXPECT_EQ(RouterUnregisterNetworkInterface(0x5FFFF), ERR_NO_OBJECT);
    EXPECT_TRUE(log.Contains("Tried to unregister an invalid network interface <interface>0x5ffff</interface>"));
    // An unknown handle sets the type to 0, so the UDP value read earlier does not remain in the
    // variable.
    EXPECT_EQ(RouterGetBlkDrvType(0x5FFFF, &type), ERR_FAILED);
    EXPECT_EQ(type, 0);
}

}  // namespace
