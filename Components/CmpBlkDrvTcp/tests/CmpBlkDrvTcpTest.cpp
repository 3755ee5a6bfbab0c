#include "BlkDrvTcpTestSupport.h"
#include "CmpBlkDrvTcpInternal.h"
#include "CmpRouterInternal.h"
#include "PalTime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

using namespace tcptest;
using routertest::Build;
using routertest::LogTap;

std::string PortText(RTS_UI16 port) { return "port <port>" + std::to_string(port) + "</port>"; }

// A plain listener on a free port of 127.0.0.1; -1 when none could be made.
int Listener(int backlog, RTS_UI16* pPort) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *pPort = ntohs(a.sin_port);
    return fd;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A listen port out of range is no other port: not 2 for 65538, nor one the system chooses for 65536.
TEST_F(TcpTest, AListenPortOutOfRangeDisablesTheServer) {
    for (const char* port : {"65538", "65536", "-1"}) {
        SCOPED_TRACE(port);
        LogTap log;
        Start(std::string("LocalAccessOnly=1\nListenPort=") + port + "\n", false);
        EXPECT_FALSE(blkdrvtcp::g.bServer);
        EXPECT_EQ(ListenPort(), 0);
        EXPECT_TRUE(log.Contains(std::string("Invalid listen port <port>") + port + "</port>")) << log.Text();
        Stop();
    }
}

TEST_F(TcpTest, FrameFromSocatReachesTheProtocolHandler) {
    Start();
    LogTap log;
    const Words own = OwnAddress();
    ASSERT_EQ(own, (Words{ListenPort(), 0x7F00, 0x0001}));
    // The client writes a wrong device address: the driver puts in its own, and the
    // connection's address as the sender.
    const Bytes block = Build({.protocol = kTestProtocol, .messageId = 4, .receiver = {0x1111, 0x2222, 0x3333},
                               .sender = {0x4444, 0x5555, 0x6666}},
                              {0xDE, 0xAD, 0xBE, 0xEF});
    const Bytes frame = Frame(block);
    dir.write("frame.bin", std::string(frame.begin(), frame.end()));
    Process socat({"socat", "-u", "OPEN:" + dir.file("frame.bin"), "TCP:127.0.0.1:" + std::to_string(ListenPort())});
    ASSERT_TRUE(Eventually([] { return !Arrivals().empty(); }));
    const Arrival a = Arrivals()[0];
    EXPECT_EQ(a.payload, (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(a.messageId, 4);
    EXPECT_EQ(a.receiver, own);
    ASSERT_EQ(a.sender.size(), 3u);
    EXPECT_NE(a.sender[0], 0);
    EXPECT_EQ(a.sender[1], 0x7F00);
    EXPECT_EQ(a.sender[2], 0x0001);
    const std::string peer = "<ipaddress>127.0.0.1</ipaddress>, " + PortText(a.sender[0]);
    EXPECT_TRUE(log.Contains("Accept connection from address " + peer));
    EXPECT_TRUE(Eventually([&] { return log.Contains("Connection to " + peer + " closed"); }));
}

// A sender address too short for the connection's address cannot be answered through the
// connection, and varied it would make one connection look like many stations: such a block is
// dropped, and the connection goes on with the next.
TEST_F(TcpTest, BlocksWhoseSenderCannotHoldTheConnectionsAddressAreDropped) {
    Start();
    Client client(ListenPort());
    ASSERT_TRUE(client.connected());
    // Addressed to the device itself, so that only the sender decides.
    for (const Words& sender : {Words{}, Words{0x4444}, Words{0x4444, 0x5555}}) {
        client.Write(Frame(Build({.protocol = kTestProtocol, .messageId = 1, .receiver = OwnAddress(),
                                  .sender = sender},
                                 {0x01})));
    }
    client.Write(Frame(Build({.protocol = kTestProtocol, .messageId = 2, .receiver = {0x1111, 0x2222, 0x3333},
                              .sender = {0x4444, 0x5555, 0x6666}},
                             {0x02})));
    ASSERT_TRUE(Eventually([] { return ArrivalCount() >= 1; }));
    const std::vector<Arrival> arrived = Arrivals();
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].messageId, 2);
    EXPECT_EQ(arrived[0].sender, (Words{client.localPort(), 0x7F00, 0x0001}));
    EXPECT_TRUE(client.Idle());
}

// Each kind of address a programming system or a router may write into a block over TCP: the
// device under any of its TCP addresses, stations below it, stations behind the peer, the name
// service's broadcast and relative addresses reach the router, always with the connection's
// address as the absolute sender (so that an answer goes back through the connection); what
// cannot be the peer's own is dropped. Whether the router then takes a block in is its own
// rule: a block climbing from the main net goes nowhere.
TEST_F(TcpTest, EveryAddressAPeerMayWriteReachesTheRouterUnderTheConnectionsAddress) {
    Start();
    Client client(ListenPort());
    ASSERT_TRUE(client.connected());
    const Words conn = {client.localPort(), 0x7F00, 0x0001};
    const Words own = OwnAddress();
    struct Case {
        const char* name;
        routertest::Header header;
        bool delivered;
        Words receiver;  // as the handler sees them
        Words sender;
    };
    const Case cases[] = {
        {"the device under its own address", {.receiver = own, .sender = {0x4444, 0x5555, 0x6666}}, true, own, conn},
        {"the device under another TCP address", {.receiver = {1, 2, 3}, .sender = {0x4444, 0x5555, 0x6666}}, true,
         own, conn},
        {"a station behind the peer", {.receiver = own, .sender = {0x4444, 0x5555, 0x6666, 0x1005}}, true, own,
         {conn[0], conn[1], conn[2], 0x1005}},
        {"the name service's broadcast", {.sender = {0, 0, 0}, .eightByte = true, .packetId = 0x0101}, true, {}, conn},
        {"a broadcast from a station behind the peer", {.sender = {0, 0, 0, 0x1005}, .eightByte = true, .packetId = 0x0102},
         true, {}, {conn[0], conn[1], conn[2], 0x1005}},
        {"relative, to the device", {.relative = true, .hopsOrOffset = 0}, true, {}, {}},
        {"relative, climbing from the main net", {.relative = true, .hopsOrOffset = -1, .sender = {0x1005}}, false, {},
         {}},
        {"an absolute sender of two words", {.receiver = own, .sender = {0x4444, 0x5555}}, false, {}, {}},
        {"a broadcast without a sender", {.eightByte = true, .packetId = 0x0103}, false, {}, {}},
    };
    RTS_UI8 id = 1;
    for (const Case& c : cases) {
        routertest::Header h = c.header;
        h.protocol = kTestProtocol;
        h.messageId = id++;
        client.Write(Frame(Build(h, {h.messageId})));
    }
    // One more that always arrives: everything before it has been handled.
    client.Write(Frame(Build({.protocol = kTestProtocol, .messageId = 0xEE, .receiver = own, .sender = conn}, {0})));
    ASSERT_TRUE(Eventually([] {
        const std::vector<Arrival> a = Arrivals();
        return !a.empty() && a.back().messageId == 0xEE;
    }));
    const std::vector<Arrival> arrived = Arrivals();
    id = 1;
    for (const Case& c : cases) {
        const RTS_UI8 messageId = id++;
        const auto it = std::find_if(arrived.begin(), arrived.end(), [&](const Arrival& a) { return a.messageId == messageId; });
        ASSERT_EQ(it != arrived.end(), c.delivered) << c.name;
        if (!c.delivered) continue;
        EXPECT_EQ(it->receiver, c.receiver) << c.name;
        EXPECT_EQ(it->sender, c.sender) << c.name;
    }
    EXPECT_TRUE(client.Idle()) << "the connection goes on";
}

struct FramingCase {
    Bytes bytes;
    const char* message;
};

TEST_F(TcpTest, FramingErrorsCloseTheConnection) {
    Start();
    const FramingCase cases[] = {
        {FrameHeader(0, 20), "Check of MagicTag failed, received tag: <tag>0x00000000</tag>, synchronisation lost"},
        {FrameHeader(BLKDRVTCP_MAGIC, 521), "Invalid receive message length: <length>521</length>"},
        {FrameHeader(BLKDRVTCP_MAGIC, 4), "Invalid receive message length: <length>4</length>"},
        {FrameHeader(BLKDRVTCP_MAGIC, 8), "Invalid receive message length: <length>8</length>"},
    };
    for (const FramingCase& c : cases) {
        LogTap log;
        Client client(ListenPort());
        ASSERT_TRUE(client.connected());
        Bytes bytes = c.bytes;
        bytes.resize(bytes.size() + 40, 0xC5);  // whatever follows is never taken for a block
        client.Write(bytes);
        EXPECT_TRUE(client.ClosedByPeer()) << c.message;
        EXPECT_TRUE(Eventually([&] { return log.Contains(c.message); })) << c.message;
        const std::string closed = "Connection to <ipaddress>127.0.0.1</ipaddress>, " + PortText(client.localPort()) + " closed";
        EXPECT_TRUE(Eventually([&] { return log.Contains(closed); })) << c.message;
    }
    EXPECT_TRUE(Arrivals().empty());
}

TEST_F(TcpTest, SendingConnectsOutAndFramesTheBlock) {
    Start();
    LogTap log;
    const RTS_UI16 port = FreePort();
    Process socat({"socat", "-u", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                   "OPEN:" + dir.file("out.bin") + ",creat,append"});
    ASSERT_TRUE(Eventually([&] { return Client(port).connected(); }));

    ASSERT_EQ(SendTo(port, {1, 2, 3}, 1, 1), ERR_OK);
    ASSERT_EQ(SendTo(port, {4, 5}, 1, 2), ERR_OK);  // behind the first, in the driver or queued
    const Words station = {port, 0x7F00, 0x0001};
    const Bytes expected1 = Frame(Build({.hopsOrOffset = 14, .protocol = kTestProtocol, .messageId = 1,
                                         .receiver = station, .sender = OwnAddress()},
                                        {1, 2, 3}));
    const Bytes expected2 = Frame(Build({.hopsOrOffset = 14, .protocol = kTestProtocol, .messageId = 2,
                                         .receiver = station, .sender = OwnAddress()},
                                        {4, 5}));
    Bytes both = expected1;
    both.insert(both.end(), expected2.begin(), expected2.end());
    EXPECT_TRUE(Eventually([&] {
        CommCycle();
        return ReadFile(dir.file("out.bin")).size() >= both.size();
    }));
    EXPECT_EQ(ReadFile(dir.file("out.bin")), both);
    EXPECT_TRUE(log.Contains("Try to connect to address <ipaddress>127.0.0.1</ipaddress>, " + PortText(port) + "..."));
    EXPECT_TRUE(log.Contains("Connected to address <ipaddress>127.0.0.1</ipaddress>, " + PortText(port)));
}

TEST_F(TcpTest, BlocksForAConnectionUnderWayWaitInTheRouterAndAreDropped) {
    Start();
    LogTap log;
    // A listener whose accept queue is full: the driver's connect stays under way.
    RTS_UI16 port = 0;
    const int listener = Listener(0, &port);
    ASSERT_GE(listener, 0);
    Client filler(port);

    const router::NetworkInterface& tcp = router::g.pInstances[0].mainNet;
    ASSERT_EQ(SendTo(port, {1}, 1), ERR_OK);
    EXPECT_EQ(SendTo(port, {2}, 0), ERR_NO_BUFFER);
    ASSERT_EQ(SendTo(port, {3}, 1), ERR_OK);
    EXPECT_EQ(tcp.ulQueued, 1u);
    ASSERT_EQ(CommCycle(), ERR_OK);
    EXPECT_EQ(tcp.ulQueued, 1u);
    pal::fakeclock::AdvanceMs(3001);
    ASSERT_EQ(CommCycle(), ERR_OK);
    EXPECT_EQ(tcp.ulQueued, 0u);

    // A connect that never completes gives its record back after the inactivity time-out. A
    // station this driver connects to can be connected to again: its channels are not told.
    const size_t reported = UnreachablePeers().size();
    pal::fakeclock::AdvanceMs(60001);
    EXPECT_TRUE(Eventually([&] {
        return log.Contains("Connection to <ipaddress>127.0.0.1</ipaddress>, " + PortText(port) + " closed by timeout");
    }));
    EXPECT_EQ(UnreachablePeers().size(), reported);
    close(listener);
}

TEST_F(TcpTest, ClientsThatJustLeftAreNotCalledBack) {
    Start();
    LogTap log;
    Client client(ListenPort());
    const RTS_UI16 port = client.localPort();
    const std::string peer = "<ipaddress>127.0.0.1</ipaddress>, " + PortText(port);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Accept connection from address " + peer); }));
    const size_t reported = UnreachablePeers().size();
    client.Close();
    ASSERT_TRUE(Eventually([&] { return log.Contains("Connection to " + peer + " closed"); }));
    EXPECT_TRUE(log.Contains("Connection closed by peer"));
    // The channels of a station on the far end can never be reached again: the channel engine
    // is told to close them now rather than at their time-out.
    ASSERT_TRUE(Eventually([&] { return UnreachablePeers().size() == reported + 1; }));
    EXPECT_EQ(UnreachablePeers().back(), (Words{port, 0x7F00, 0x0001}));

    EXPECT_EQ(SendTo(port, {1}, 0), ERR_FAILED);
    EXPECT_FALSE(log.Contains("Try to connect to address " + peer));
    pal::fakeclock::AdvanceMs(60001);
    EXPECT_EQ(SendTo(port, {1}, 0), ERR_OK);
    EXPECT_TRUE(log.Contains("Try to connect to address " + peer));
}

// The pool holds 5 connections whatever the server limit says; the log names the limit that
// refused the sixth. Two hosts hold the five: one host keeps every connection but one.
TEST_F(TcpTest, ASixthConnectionIsRefusedWithTheLimitNamed) {
    struct Case {
        const char* lines;
        const char* refusal;
    };
    const Case cases[] = {
        {"", "Server limit of <instances>5</instances> instances reached"},
        {"MaxServerConnections=16\n", "Connection limit of <connections>5</connections> reached: connection from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        Start(std::string("LocalAddress=127.0.0.1\nListenPort=0\n") + c.lines);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 5; ++i) {
            // A tap of its own: the accept line of each is a first.
            LogTap accepts;
            const char* host = i < 4 ? "127.0.0.1" : "127.0.0.2";
            clients.push_back(std::make_unique<Client>(ListenPort(), host));
            const std::string accepted = std::string("Accept connection from address <ipaddress>") + host +
                                         "</ipaddress>, " + PortText(clients.back()->localPort());
            ASSERT_TRUE(Eventually([&] { return accepts.Contains(accepted); }));
        }
        LogTap log;
        Client sixth(ListenPort(), "127.0.0.3");
        EXPECT_TRUE(sixth.ClosedByPeer());
        EXPECT_TRUE(Eventually([&] { return log.Contains(c.refusal); }));
        EXPECT_FALSE(log.Contains("Could not allocate memory"));
        for (auto& client : clients) EXPECT_TRUE(client->Idle());
        Stop();
    }
}

// Connections that carry nothing hold a record each: one host gets every one but the last, which
// another host still finds, and the refusal names the address that holds them. A server limit
// above the pool's 5 records does not let the host take the last one.
TEST_F(TcpTest, OneHostKeepsEveryConnectionButOne) {
    for (const char* lines : {"", "MaxServerConnections=16\n"}) {
        SCOPED_TRACE(lines);
        Start(std::string("LocalAddress=127.0.0.1\nListenPort=0\n") + lines);
        std::vector<std::unique_ptr<Client>> filler;
        for (int i = 0; i < 4; ++i) {
            LogTap accepts;
            filler.push_back(std::make_unique<Client>(ListenPort(), "127.0.0.2"));
            ASSERT_TRUE(Eventually([&] { return accepts.Contains(PortText(filler.back()->localPort())); }));
        }
        LogTap log;
        Client fifth(ListenPort(), "127.0.0.2");
        EXPECT_TRUE(fifth.ClosedByPeer());
        EXPECT_TRUE(Eventually([&] {
            return log.Contains("Connection from <ipaddress>127.0.0.2</ipaddress> refused: it holds all but one connection");
        })) << log.Text();
        LogTap accepts;
        Client other(ListenPort(), "127.0.0.3");
        EXPECT_TRUE(Eventually([&] { return accepts.Contains("Accept connection from address <ipaddress>127.0.0.3"); }));
        EXPECT_TRUE(other.Idle());
        for (auto& client : filler) EXPECT_TRUE(client->Idle());
        Stop();
    }
}

// The router connects out for whoever on another net names a TCP station, and a connect to a
// station that never answers holds its record for the inactivity time-out: those connections
// leave the last record to a client that connects in.
TEST_F(TcpTest, ConnectionsOpenedOnDemandLeaveARecordForAClient) {
    Start("LocalAddress=127.0.0.1\nListenPort=0\n");
    // Listeners whose accept queues are full: the driver's connects stay under way.
    std::vector<int> listeners;
    std::vector<std::unique_ptr<Client>> fillers;
    std::vector<RTS_UI16> ports;
    for (int i = 0; i < 5; ++i) {
        RTS_UI16 port = 0;
        listeners.push_back(Listener(0, &port));
        ASSERT_GE(listeners.back(), 0);
        fillers.push_back(std::make_unique<Client>(port));
        ports.push_back(port);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(SendTo(ports[i], {1}, 0), ERR_OK) << i;
    LogTap log;
    EXPECT_NE(SendTo(ports[4], {1}, 0), ERR_OK);
    EXPECT_FALSE(log.Contains("Try to connect to address <ipaddress>127.0.0.1</ipaddress>, " + PortText(ports[4])));
    EXPECT_TRUE(log.Contains(PortText(ports[4]) + " refused: last record kept for clients")) << log.Text();

    LogTap accepts;
    Client client(ListenPort(), "127.0.0.3");
    EXPECT_TRUE(Eventually([&] { return accepts.Contains("Accept connection from address <ipaddress>127.0.0.3"); }))
        << accepts.Text();
    EXPECT_TRUE(client.Idle());
    Stop();
    for (int fd : listeners) close(fd);
}

// The pool's last free record goes to a host that holds none: a connect the router asks for
// does not take it, nor does a host that holds records already. Each rule alone leaves it free,
// but a host that holds three connections while the router connects out took the fifth, and four
// hosts' connections left it to a connect out: either way no further client got in.
TEST_F(TcpTest, TheLastRecordGoesToAHostThatHoldsNone) {
    struct Case {
        const char* name;
        std::vector<const char*> holders;  // one connection each, in this order
        bool connectOutFirst;              // the router connects out before the last holder
    };
    const Case cases[] = {
        {"one host and a connect out", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2"}, true},
        {"four hosts, then a connect out", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start("LocalAddress=127.0.0.1\nListenPort=0\n");
        // A listener whose accept queue is full: the driver's connect to it stays under way.
        RTS_UI16 port = 0;
        const int listener = Listener(0, &port);
        ASSERT_GE(listener, 0);
        Client queued(port);
        std::vector<std::unique_ptr<Client>> held;
        for (size_t i = 0; i + 1 < c.holders.size(); ++i) {
            LogTap accepts;
            held.push_back(std::make_unique<Client>(ListenPort(), c.holders[i]));
            ASSERT_TRUE(Eventually([&] { return accepts.Contains(PortText(held.back()->localPort())); }));
        }
        if (c.connectOutFirst) {
            EXPECT_EQ(SendTo(port, {1}, 0), ERR_OK);
            LogTap log;
            Client last(ListenPort(), c.holders.back());
            EXPECT_TRUE(last.ClosedByPeer());
            EXPECT_TRUE(Eventually([&] {
                return log.Contains("Connection from <ipaddress>127.0.0.2</ipaddress> refused: the last connection is "
                                    "kept for another host");
            })) << log.Text();
        } else {
            LogTap accepts;
            held.push_back(std::make_unique<Client>(ListenPort(), c.holders.back()));
            ASSERT_TRUE(Eventually([&] { return accepts.Contains(PortText(held.back()->localPort())); }));
            LogTap log;
            EXPECT_NE(SendTo(port, {1}, 0), ERR_OK);
            EXPECT_TRUE(log.Contains(PortText(port) + " refused: last record kept for clients")) << log.Text();
        }
        LogTap accepts;
        Client other(ListenPort(), "127.0.0.6");
        EXPECT_TRUE(Eventually([&] { return accepts.Contains("Accept connection from address <ipaddress>127.0.0.6"); }))
            << accepts.Text();
        EXPECT_TRUE(other.Idle());
        for (auto& client : held) EXPECT_TRUE(client->Idle());
        Stop();
        close(listener);
    }
}

// A port still held by another process at start is tried again until it is free.
TEST_F(TcpTest, AListeningPortBusyAtStartIsTakenOnceFree) {
    RTS_UI16 port = 0;
    const int holder = Listener(1, &port);
    ASSERT_GE(holder, 0);

    LogTap log;
    Start("LocalAccessOnly=1\nListenPort=" + std::to_string(port) + "\n");
    const std::string failed = "Failed to configure the listening socket on " + PortText(port);
    EXPECT_TRUE(log.Contains(failed));
    EXPECT_EQ(OwnAddress(), (Words{port, 0x7F00, 0x0001}));
    // Attempts while the port is held fail without a word.
    for (int i = 0; i < 3; ++i) pal::fakeclock::AdvanceMs(1000);
    close(holder);
    pal::fakeclock::AdvanceMs(1000);
    ASSERT_TRUE(Eventually([&] { return log.Contains("Listening on " + PortText(port)); }));
    const std::string text = log.Text();
    EXPECT_EQ(text.find(failed), text.rfind(failed)) << "the failure is logged once";

    Client client(port);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(Eventually([&] {
        return log.Contains("Accept connection from address <ipaddress>127.0.0.1</ipaddress>, " + PortText(client.localPort()));
    }));
}

TEST_F(TcpTest, OnlyTheConfiguredPeerIsServedAndCalled) {
    LogTap log;
    Start("LocalAddress=127.0.0.1\nPeerAddress=127.0.0.2\nListenPort=0\n");
    EXPECT_TRUE(log.Contains("Only allowed peer ip address: <ipaddress>127.0.0.2</ipaddress>"));
    EXPECT_TRUE(log.Contains("Local network address: <ipaddress>127.0.0.1</ipaddress>"));
    Client client(ListenPort());
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_FALSE(log.Contains("Accept connection"));
    EXPECT_EQ(SendTo(1234, {1}, 0), ERR_FAILED);
    EXPECT_TRUE(log.Contains("Connect to banned address <ipaddress>127.0.0.1</ipaddress> port <port>1234</port> suppressed"));
}

// Settings far beyond what they mean are bounded before they are multiplied: a server limit
// whose list of closed peers would take more than 4 GiB gets none (a wrapped size gave a list of
// one entry, walked as if it had them all), and an inactivity time-out beyond the millisecond
// clock never runs out (a wrapped one closed idle connections within a second).
TEST_F(TcpTest, SettingsTooLargeToMultiplyAreBounded) {
    Start("LocalAccessOnly=1\nListenPort=0\nMaxServerConnections=268435457\n");
    EXPECT_EQ(blkdrvtcp::g.pClosedPeers, nullptr);
    EXPECT_EQ(SendTo(FreePort(), {1}, 0), ERR_OK);
    Stop();

    // The test runs the task's passes itself: the check after the jump is sure to have run.
    Start("LocalAccessOnly=1\nListenPort=0\nInactivityTimeout=4294968\n", false);
    LogTap log;
    Client client(ListenPort());
    ASSERT_TRUE(Eventually([&] {
        blkdrvtcp::TaskPass(10);
        return blkdrvtcp::FirstConnection() != nullptr;
    }));
    pal::fakeclock::AdvanceMs(2000);
    for (int i = 0; i < 3; ++i) blkdrvtcp::TaskPass(0);
    EXPECT_NE(blkdrvtcp::FirstConnection(), nullptr);
    EXPECT_TRUE(client.Idle());
    EXPECT_FALSE(log.Contains("closed by timeout"));
}

TEST_F(TcpTest, SendAcceptsOnlyItsOwnStationsAndWholeBlocks) {
    Start();
    RTS_UI8 data[600] = {0xC5};
    const BlkDrvAddress station = routertest::BlkAddr({0x2D, 0xDC, 0x7F, 0x00, 0x00, 0x01});
    EXPECT_EQ(BlkDrvTcpSend(0x1234, station, DataUnit{data, 20}), ERR_PARAMETER);
    EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_INTERFACE_HANDLE, routertest::BlkAddr({1, 2, 3, 4}), DataUnit{data, 20}),
              ERR_PARAMETER);
    // A block that would not fit one frame is refused, never copied.
    EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_INTERFACE_HANDLE, station, DataUnit{data, 513}), ERR_PARAMETER);
    // TCP has no broadcast: accepted and dropped.
    EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_INTERFACE_HANDLE, BlkDrvAddress{}, DataUnit{data, 20}), ERR_OK);
    EXPECT_EQ(BlkDrvTcpSend(BLKDRVTCP_INTERFACE_HANDLE, routertest::BlkAddr(Bytes(6, 0xFF)), DataUnit{data, 20}), ERR_OK);
    EXPECT_EQ(blkdrvtcp::FirstConnection(), nullptr);
}

}  // namespace
