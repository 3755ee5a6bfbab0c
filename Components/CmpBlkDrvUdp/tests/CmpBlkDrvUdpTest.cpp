// The UDP block driver on real sockets: interfaces made from the adapter list and the
// configuration, datagrams in and out, ports shared between runtimes, and its checks.
#include "CmpBlkDrvUdpInternal.h"
#include "UdpStackTestSupport.h"

#include "CmpRouterItf.h"

#include <map>
#include <optional>

namespace {

using namespace udptest;
using velmora::test::RouterBlock;

// The /24 mask leaves 8 host bits; with the 2 bits of the port index that makes 10, so a station
// address on this LAN takes 2 bytes.
const FakeAdapter kLan{"fake0", "127.42.0.1", "255.255.255.0"};

// A copy of the registered interface on this address (host order), if there is one.
std::optional<blkdrvudp::Slot> SlotOf(RTS_UI32 address) {
    // The driver's task can change the slots at any time, so the walk holds the driver's lock. The
    // caller gets a copy and may read it without the lock, but it is a snapshot and doesn't follow
    // later changes.
    blkdrvudp::DriverLock lock;
    for (RTS_UI32 j = 0; j < blkdrvudp::g.ulSlots; ++j) {
        const blkdrvudp::Slot& s = blkdrvudp::g.pSlots[j];
        // The address alone is not enough: a slot counts only while it is registered as a network
        // interface, which is how the tests tell a free slot from a used one.
        if (s.ulIpAddress == address && s.hNetworkInterface != NETWORKINTERFACE_INVALID) return s;
    }
    return std::nullopt;
}
constexpr RTS_UI32 kLanAddress = 0x7F2A0001u;  // 127.42.0.1

// A block for the tests' protocol handler, from a station of the fake LAN.
Bytes TestBlock(RTS_UI16 senderWord, size_t payloadSize = 4) {
    return RouterBlock(kTestProtocol, {}, {senderWord}, Bytes(payloadSize, 0xAB));
}

class BlkDrvUdp : public UdpStackTest {};

// The only adapter is down, so the driver has to fall back to 127.0.0.1. That interface has no
// broadcast socket.
TEST_F(BlkDrvUdp, WithoutUsableAdapterTheLocalInterfaceServes) {
    Start("", {{"down0", "127.43.0.1", "255.255.255.0", false, false}});
    const auto local = SlotOf(BLKDRVUDP_LOCAL_ADDRESS);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->usHostBits, 8);
    EXPECT_EQ(local->usAddressBytes, 2);
    EXPECT_EQ(local->hBroadcastSocket, RTS_INVALID_HANDLE);
    EXPECT_FALSE(SlotOf(0x7F2B0001u)) << "an adapter that is down is not used";

    // An adapter that comes up takes over in the same refresh.
    SetAdapters({kLan});
    // Just over the default update cycle of 5 seconds, so that the next look at the adapter list
    // is due without waiting in real time.
    AdvanceMs(5100);
    ASSERT_TRUE(Eventually([] { return SlotOf(kLanAddress).has_value(); }));
    EXPECT_TRUE(Eventually([] { return !SlotOf(BLKDRVUDP_LOCAL_ADDRESS); }));
}

TEST_F(BlkDrvUdp, DatagramsFromPeersReachTheRouterThroughEitherSocket) {
    Start("", {kLan});
    const auto slot = SlotOf(kLanAddress);
    ASSERT_TRUE(slot);
    ASSERT_EQ(slot->ulPortIndex, 0u);
    EXPECT_EQ(slot->usAddressBytes, 2);
    UdpPeer peer("127.42.0.7", 1741);
    ASSERT_TRUE(peer.ok());
    // Unicast to the interface's address, and a broadcast of the subnet.
    ASSERT_TRUE(peer.Send(TestBlock(0x0107), "127.42.0.1", 1740));
    ASSERT_TRUE(peer.Send(TestBlock(0x0107), "127.42.0.255", 1740));
    // Each datagram must arrive exactly once: the wait ends only on a count of two, and both
    // arrivals must carry the same sender.
    ASSERT_TRUE(Eventually([] { return Arrivals().size() == 2; }));
    for (const Arrival& a : Arrivals()) EXPECT_EQ(a.sender, (Words{0x0107})) << "port index 1, host 7";
}

TEST_F(BlkDrvUdp, DatagramsThatAreNoBlocksOfAPeerAreDropped) {
    Start("", {kLan});
    UdpPeer peer("127.42.0.7", 1742);
    UdpPeer stranger("127.42.0.8", 5000);
    ASSERT_TRUE(peer.ok() && stranger.ok());
    // The block overhead is 8 bytes, so this datagram is 600 bytes long, above the 512 of the
    // largest block.
    ASSERT_TRUE(peer.Send(TestBlock(0x0207, 600 - 8), "127.42.0.1", 1740));
    // Port 5000 lies outside 1740-1743 and so has no port index. The block itself is well formed;
    // only its source port rules it out.
    ASSERT_TRUE(stranger.Send(TestBlock(0x0008), "127.42.0.1", 1740));
    // The largest block passes: it tells that the others were read and dropped.
    ASSERT_TRUE(peer.Send(TestBlock(0x0207, 512 - 8), "127.42.0.1", 1740));
    ASSERT_TRUE(Eventually([] { return !Arrivals().empty(); }));
    const std::vector<Arrival> arrivals = Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].payload.size(), 512u - 8);
}

// Receiving zero bytes is a valid result for UDP, not the end of the data. The empty datagram goes
// first, so the block behind it arrives only if the receive loop carries on past it.
TEST_F(BlkDrvUdp, WithoutItsTaskTheCommCycleReceivesAndAnEmptyDatagramBlocksNothing) {
    Start("", {kLan}, true);
    EXPECT_EQ(blkdrvudp::g.hTask.load(), RTS_INVALID_HANDLE);
    UdpPeer peer("127.42.0.7", 1741);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Send({}, "127.42.0.1", 1740));
    ASSERT_TRUE(peer.Send(TestBlock(0x0107), "127.42.0.1", 1740));
    ASSERT_TRUE(Eventually([] { return Arrivals().size() == 1; }));
}

TEST_F(BlkDrvUdp, BroadcastGoesToFourPortsTwiceAndItsEchoIsDropped) {
    Start("", {kLan});
    // The other runtimes of the subnet and of this address (the driver holds port 1740 itself).
    std::map<std::string, std::unique_ptr<UdpPeer>> peers;
    // Two addresses with three ports each give six listeners. One broadcast has to reach all of
    // them, once through the subnet's broadcast address and once through the interface's own
    // address, which serves runtimes on the same host.
    for (const char* ip : {"127.42.0.255", "127.42.0.1"}) {
        for (RTS_UI16 port : {1741, 1742, 1743}) {
            auto peer = std::make_unique<UdpPeer>(ip, port);
            ASSERT_TRUE(peer->ok()) << ip << ":" << port;
            peers[std::string(ip) + ":" + std::to_string(port)] = std::move(peer);
        }
    }
    // Broadcasts are the name service's: a request for everybody.
    RTS_HANDLE hRouter = RTS_INVALID_HANDLE;
    ASSERT_EQ(RouterGetInstanceByName(nullptr, &hRouter), ERR_OK);
    Bytes request = velmora::test::ResolveAllRequest(1);
    ASSERT_EQ(RouterSend2(hRouter, PeerAddress{ADDRTYPE_ABSOLUTE, 0, 0, nullptr}, RPROT_NAMESERVICE_SERVER, 0, 1,
                          DataUnit{request.data(), static_cast<RTS_UI32>(request.size())}, 0),
              ERR_OK);
    for (auto& [name, peer] : peers) {
        Datagram d;
        ASSERT_TRUE(peer->Receive(&d, 60000)) << name;
        EXPECT_EQ(d.fromIp, "127.42.0.1");
        EXPECT_EQ(d.fromPort, 1740);
        EXPECT_EQ(velmora::test::ParseRouterBlock(d.data).payload, request);
        // A socket is bound to one address and port, so each peer may see only one of the two
        // rounds.
        EXPECT_FALSE(peer->Receive(&d, 20)) << name << " got a second copy";
    }

    // What the driver sends to its own address and port comes back to it and stays there.
    Bytes own = TestBlock(0x0001);
    ASSERT_EQ(BlkDrvUdpSend(0, BlkDrvAddress{2, {0x00, 0x01}}, DataUnit{own.data(), static_cast<RTS_UI32>(own.size())}),
              ERR_OK);
    UdpPeer probe("127.42.0.9", 1741);
    // Sent after the echo to the same socket. Once this block has arrived the echo has been read
    // too, so a single arrival shows that the echo was dropped.
    ASSERT_TRUE(probe.Send(TestBlock(0x0109), "127.42.0.1", 1740));
    ASSERT_TRUE(Eventually([] { return !Arrivals().empty(); }));
    const std::vector<Arrival> arrivals = Arrivals();
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].sender, (Words{0x0109}));
}

TEST_F(BlkDrvUdp, ASecondRuntimeOnTheAddressTakesTheNextPort) {
    // A plain socket stands in for the other runtime and holds port 1740 through both halves of
    // the test, so the driver's search has to move on to index 1, port 1741.
    UdpPeer firstRuntime("127.42.0.1", 1740);
    ASSERT_TRUE(firstRuntime.ok());
    Start("", {kLan});
    const auto slot = SlotOf(kLanAddress);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->ulPortIndex, 1u);
    Stop();

    // A configured port index is the only one tried.
    LogTap log;
    // Index 0 means port 1740, which is still taken. With the index configured there is no move to
    // 1741, and the adapter gets no interface.
    Start("[CmpBlkDrvUdp]\nitf.0.ipaddress=127.42.0.1\nitf.0.portindex=0\n", {kLan});
    EXPECT_FALSE(SlotOf(kLanAddress));
    EXPECT_TRUE(log.Contains("No free receive-port found for network interface: <ipaddress>127.42.0.1</ipaddress>!"))
        << log.Text();
}

TEST_F(BlkDrvUdp, SendChecksItsInterfaceAndReceiver) {
    Start("", {kLan});
    ASSERT_TRUE(SlotOf(kLanAddress));
    RTS_UI8 block[8] = {};
    // The interface works with 2-byte addresses, so a receiver of 3 bytes must be refused.
    BlkDrvAddress threeBytes{3, {0, 0, 7}};
    EXPECT_EQ(BlkDrvUdpSend(0, threeBytes, DataUnit{block, sizeof(block)}), ERR_PARAMETER);
    // Index 99 lies beyond the slot table, whereas index 1 below is inside it but unused, as there
    // is only one adapter.
    EXPECT_EQ(BlkDrvUdpSend(99, BlkDrvAddress{}, DataUnit{block, sizeof(block)}), ERR_PARAMETER);
    EXPECT_EQ(BlkDrvUdpSend(1, BlkDrvAddress{}, DataUnit{block, sizeof(block)}), ERR_PARAMETER) << "a free slot";

    UdpPeer peer("127.42.0.7", 1742);
    ASSERT_TRUE(peer.ok());
    BlkDrvAddress station{2, {0x02, 0x07}};  // port index 2, host 7
    EXPECT_EQ(BlkDrvUdpSend(0, station, DataUnit{block, sizeof(block)}), ERR_OK);
    Datagram d;
    ASSERT_TRUE(peer.Receive(&d, 60000));
    EXPECT_EQ(d.data.size(), sizeof(block));
}

// The port index sits directly above the host bits. For host 0x1FF with 9 bits and index 2, 2 << 9
// is 0x400, and together they give 0x5FF, bytes 05 FF. With 32 host bits the address has 34 bits
// and needs 5 bytes.
TEST_F(BlkDrvUdp, AddressesAreEncodedFromHostBitsAndPortIndex) {
    struct Case {
        RTS_UI32 host;
        RTS_UI32 index;
        RTS_UI16 bytes;
        RTS_UI16 bits;
        Bytes expected;
    } cases[] = {
        {0x07, 1, 2, 8, {0x01, 0x07}},
        {0x0A2A0001, 3, 5, 32, {0x03, 0x0A, 0x2A, 0x00, 0x01}},
        {0x1FF, 2, 2, 9, {0x05, 0xFF}},
        {0x3FFFF, 0, 3, 18, {0x03, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        const BlkDrvAddress a = BlkDrvUdpEncodeAddress(c.host, c.index, c.bytes, c.bits);
        EXPECT_EQ(Bytes(a.byAddress, a.byAddress + a.ulLength), c.expected) << c.bits;
    }
}

TEST_F(BlkDrvUdp, ConfigurationValuesOutOfRangeAreMendedAndLogged) {
    LogTap log;
    Start("[CmpBlkDrvUdp]\nMaxInterfaces=20\nDefaultPortIndex=7\nitf.0.ipaddress=127.42.0.0\nitf.0.portindex=4\n"
          "itf.1.ipaddress=127.44.0.1\nitf.1.networkmask=255.0.255.0\nitf.2.ipaddress=nonsense\n",
          {kLan, {"fake1", "127.44.0.1", "255.255.255.0"}});
    EXPECT_EQ(blkdrvudp::g.ulSlots, 15u);
    EXPECT_TRUE(log.Contains("Number of interfaces is set to <numitfs>15</numitfs>")) << log.Text();
    EXPECT_TRUE(log.Contains("Invalid port index <index>4</index> in configuration file")) << log.Text();
    EXPECT_TRUE(log.Contains("Invalid network mask for interface")) << log.Text();
    EXPECT_TRUE(log.Contains("Invalid IP address or adapter name in configuration of interface <interface>2</interface>"))
        << log.Text();
    const auto slot = SlotOf(kLanAddress);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->ulPortIndex, 3u) << "default port index 7 is used as 3";
    EXPECT_FALSE(SlotOf(0x7F2C0001u)) << "a mask with holes leaves the adapter unused";
    Stop();

    // Zero is accepted as it stands: there are no slots at all, and the stack still starts.
    Start("[CmpBlkDrvUdp]\nMaxInterfaces=0\n", {kLan});
    EXPECT_EQ(blkdrvudp::g.ulSlots, 0u);
    EXPECT_FALSE(SlotOf(kLanAddress));
}

TEST_F(BlkDrvUdp, ExcludedAdaptersAndMaskZeroInterfaces) {
    // Entry 0 shuts out fake0 by its name, even though entry 1 is a wildcard. Only fake1 may get
    // an interface.
    Start("[CmpBlkDrvUdp]\nitf.0.AdapterName=fake0\nitf.0.DoNotUse=1\n"
          "itf.1.ipaddress=0.0.0.0\nitf.1.networkmask=0.0.0.0\n",
          {kLan, {"fake1", "127.44.0.1", "255.255.255.0"}});
    EXPECT_FALSE(SlotOf(kLanAddress)) << "excluded by name";
    const auto slot = SlotOf(0x7F2C0001u);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->usHostBits, 32) << "the wildcard entry gives mask 0.0.0.0";
    EXPECT_EQ(slot->usAddressBytes, 5);
    // Its broadcasts go to the adapter's subnet, and that is where it hears them.
    UdpPeer peer("127.44.0.7", 1741);
    ASSERT_TRUE(peer.ok());
    // The 5-byte address is padded in front to three words: 00, then port index 01, then 7F 2C 00
    // 07 for host 127.44.0.7.
    ASSERT_TRUE(peer.Send(RouterBlock(kTestProtocol, {}, {0x0001, 0x7F2C, 0x0007}, Bytes(4, 1)), "127.44.0.255", 1740));
    EXPECT_TRUE(Eventually([] { return Arrivals().size() == 1; }));
}

}  // namespace
