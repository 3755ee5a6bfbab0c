// The native socket functions against real peers on loopback (socat), and the parts that need
// no peer: result codes, select sets, address texts, option numbers, the keep-alive setting.
#include "SysSocketTestSupport.h"

#include "PalRegistry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace socktest;

namespace {

class SysSocketNative : public ::testing::Test {
protected:
    void SetUp() override { Component(); }
    void TearDown() override {
        for (SysSockHandle h : open_) SysSockClose(h);
    }

    SysSockHandle Keep(SysSockHandle h) {
        EXPECT_NE(h, RTS_INVALID_HANDLE);
        open_.push_back(h);
        return h;
    }

    SysSockHandle Tcp() {
        RTS_RESULT result = ERR_FAILED;
        SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
        EXPECT_EQ(result, ERR_OK);
        return Keep(h);
    }

    // Accepts the next connection of a listener, waiting for it on select first.
    SysSockHandle AcceptFrom(SysSockHandle listener) {
        SysSockFdSet readSet{};
        SysSockFdInit(listener, &readSet);
        SysSockTimeout timeout{5, 0};
        RTS_I32 ready = 0;
        EXPECT_EQ(SysSockSelect(0, &readSet, nullptr, nullptr, &timeout, &ready), ERR_OK);
        SysSockAddr peer{};
        RTS_I32 length = 0;
        RTS_RESULT result = ERR_FAILED;
        SysSockHandle accepted = SysSockAccept(listener, &peer, &length, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(length, 16);
        EXPECT_EQ(peer.sin_addr, htonl(INADDR_LOOPBACK));
        return Keep(accepted);
    }

    std::string Port(SysSockHandle h) { return std::to_string(LocalPort(h)); }

    std::vector<SysSockHandle> open_;
};

TEST_F(SysSocketNative, ConnectToAPortNobodyListensOnIsRefused) {
    SysSockHandle client = Tcp();
    SysSockAddr target = Loopback(FreePort(SOCK_STREAM));
    EXPECT_EQ(SysSockConnect(client, &target, sizeof(target)), ERR_SOCK_CONNREFUSED);
}

TEST_F(SysSocketNative, DataFromAPeerIsCountedPeekedReceivedAndItsCloseReported) {
    SysSockHandle listener = Keep(Listener());
    Peer peer({"socat", "-u", "STDIN", "TCP:127.0.0.1:" + Port(listener)}, "hello");
    ASSERT_TRUE(peer.started());
    SysSockHandle conn = AcceptFrom(listener);

    // FIONREAD reports the bytes once they are all there.
    RTS_I32 waiting = 0;
    EXPECT_TRUE(WaitFor([&] { return SysSockIoctl(conn, SOCKET_FIONREAD, &waiting) == ERR_OK && waiting == 5; }));
    char buffer[16] = {};
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysSockRecv(conn, buffer, sizeof(buffer), SOCKET_MSG_PEEK, &result), 5);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysSockRecv(conn, buffer, sizeof(buffer), 0, &result), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    EXPECT_EQ(peer.Wait(), 0);
    result = ERR_OK;
    EXPECT_EQ(SysSockRecv(conn, buffer, sizeof(buffer), 0, &result), 0);
    EXPECT_EQ(result, ERR_SOCK_CLOSED);
}

TEST_F(SysSocketNative, SendingToAClosedPeerReportsTheCloseAndNeverRaisesSigpipe) {
    // SIGPIPE keeps its default action (ending the process) in this test binary.
    SysSockHandle listener = Keep(Listener());
    Peer peer({"socat", "-u", "OPEN:/dev/null", "TCP:127.0.0.1:" + Port(listener)});
    ASSERT_TRUE(peer.started());
    SysSockHandle conn = AcceptFrom(listener);
    EXPECT_EQ(peer.Wait(), 0);

    RTS_RESULT result = ERR_OK;
    EXPECT_TRUE(WaitFor([&] {
        SysSockSend(conn, "data", 4, 0, &result);
        return result != ERR_OK;
    }));
    EXPECT_EQ(result, ERR_SOCK_CLOSED);
}

TEST_F(SysSocketNative, SelectTimesOutWithAnEmptiedSet) {
    SysSockHandle listener = Keep(Listener());
    SysSockHandle client = Tcp();
    SysSockAddr target = Loopback(LocalPort(listener));
    ASSERT_EQ(SysSockConnect(client, &target, sizeof(target)), ERR_OK);

    SysSockFdSet readSet{};
    SysSockFdInit(client, &readSet);
    SysSockTimeout zero{0, 0};
    RTS_I32 ready = -5;
    EXPECT_EQ(SysSockSelect(0, &readSet, nullptr, nullptr, &zero, &ready), ERR_SOCK_TIMEDOUT);
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(readSet.fd_count, 0u);

    // A connected socket is writable; the listener with its pending connection readable.
    SysSockFdSet writeSet{};
    SysSockFdInit(client, &writeSet);
    SysSockFdInit(listener, &readSet);
    EXPECT_EQ(SysSockSelect(0, &readSet, &writeSet, nullptr, nullptr, &ready), ERR_OK);
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(SysSockFdIsset(listener, &readSet), 1);
    EXPECT_EQ(SysSockFdIsset(client, &writeSet), 1);

    SysSockFdSet withInvalid{};
    withInvalid.fd_count = 1;
    withInvalid.fd_array[0] = RTS_INVALID_HANDLE;
    EXPECT_EQ(SysSockSelect(0, &withInvalid, nullptr, nullptr, &zero, &ready), ERR_PARAMETER);
    EXPECT_EQ(SysSockSelect(0, &readSet, nullptr, nullptr, &zero, nullptr), ERR_PARAMETER);
    SysSockFdSet closed{};
    SysSockFdInit(reinterpret_cast<SysSockHandle>(static_cast<intptr_t>(1000000)), &closed);
    EXPECT_EQ(SysSockSelect(0, &closed, nullptr, nullptr, &zero, &ready), ERR_SOCK_NOTSOCKET);
}

TEST_F(SysSocketNative, SelectWorksOnDescriptorsBeyondTheClassicSetLimit) {
    // Fill the descriptor table past 1024 so that the next socket gets a high number.
    std::vector<int> fillers;
    while (fillers.size() < 1100) {
        int fd = dup(2);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle udp = SysSockCreateUdp(nullptr, 0, &result);
    for (int fd : fillers) close(fd);
    if (FdOf(udp) < 1024) {
        SysSockCloseUdp(udp);
        GTEST_SKIP() << "the descriptor limit is too low for this test";
    }
    Keep(udp);
    SysSockFdSet writeSet{};
    SysSockFdInit(udp, &writeSet);
    RTS_I32 ready = 0;
    SysSockTimeout timeout{1, 0};
    EXPECT_EQ(SysSockSelect(0, nullptr, &writeSet, nullptr, &timeout, &ready), ERR_OK);
    EXPECT_EQ(ready, 1);
}

TEST_F(SysSocketNative, NonBlockingReceiveWouldBlockAndAcceptedSocketsInheritTheMode) {
    SysSockHandle listener = Keep(Listener());
    RTS_I32 on = 1;
    ASSERT_EQ(SysSockIoctl(listener, SOCKET_FIONBIO, &on), ERR_OK);
    SysSockAddr peer{};
    RTS_I32 length = 0;
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysSockAccept(listener, &peer, &length, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_SOCK_WOULDBLOCK);

    SysSockHandle client = Tcp();
    SysSockAddr target = Loopback(LocalPort(listener));
    ASSERT_EQ(SysSockConnect(client, &target, sizeof(target)), ERR_OK);
    SysSockHandle conn = AcceptFrom(listener);
    char buffer[4];
    EXPECT_EQ(SysSockRecv(conn, buffer, sizeof(buffer), 0, &result), 0);
    EXPECT_EQ(result, ERR_SOCK_WOULDBLOCK);

    EXPECT_EQ(SysSockIoctl(conn, 3, &on), ERR_FAILED);
    EXPECT_EQ(SysSockIoctl(conn, SOCKET_FIONREAD, nullptr), ERR_PARAMETER);
}

TEST_F(SysSocketNative, UdpDatagramsTravelBothWaysWithSocat) {
    // Out: our datagram reaches socat, which prints it.
    const std::string port = std::to_string(FreePort(SOCK_DGRAM));
    Peer receiver({"socat", "-u", "UDP-RECVFROM:" + port + ",bind=127.0.0.1", "STDOUT"});
    ASSERT_TRUE(receiver.started());
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle udp = Keep(SysSockCreateUdp(nullptr, 0, &result));
    ASSERT_EQ(result, ERR_OK);
    EXPECT_TRUE(WaitFor([&] {
        EXPECT_EQ(SysSockSendToUdp(udp, static_cast<RTS_UI16>(std::stoi(port)), "127.0.0.1", "ping", 4, &result), 4);
        return receiver.Output(20).find("ping") != std::string::npos;
    }));

    // In: socat's datagram is announced by the receive size and received with its sender.
    const RTS_UI16 ourPort = FreePort(SOCK_DGRAM);
    SysSockHandle bound = Keep(SysSockCreateUdp(nullptr, ourPort, &result));
    ASSERT_EQ(result, ERR_OK);
    Peer sender({"socat", "-u", "STDIN", "UDP-SENDTO:127.0.0.1:" + std::to_string(ourPort)}, "pong!");
    EXPECT_EQ(SysSockGetRecvSizeUdp(bound, 5000, &result), 5);
    EXPECT_EQ(result, ERR_OK);
    char buffer[16] = {};
    SysSockUdpRecvInfo info{};
    EXPECT_EQ(SysSockRecvFromUdp(bound, buffer, sizeof(buffer), &info, &result), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");
    EXPECT_EQ(info.iRecv, 5);
    EXPECT_STREQ(info.szSenderAddress, "127.0.0.1");
    EXPECT_EQ(info.ulSenderAddress, htonl(INADDR_LOOPBACK));
    EXPECT_NE(info.usRecvPort, 0);

    // Nothing waiting: the time-out of the wait is reported.
    EXPECT_EQ(SysSockGetRecvSizeUdp(bound, 20, &result), 0);
    EXPECT_EQ(result, ERR_SOCK_TIMEDOUT);
}

TEST_F(SysSocketNative, DatagramLargerThanTheBufferIsReportedAsTooLong) {
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle bound = Keep(SysSockCreateUdp(nullptr, FreePort(SOCK_DGRAM), &result));
    SysSockHandle sender = Keep(SysSockCreateUdp(nullptr, 0, &result));
    SysSockAddr to = Loopback(LocalPort(bound));
    ASSERT_EQ(SysSockSendTo(sender, "0123456789", 10, 0, &to, sizeof(to), &result), 10);
    char buffer[4];
    SysSockAddr from{};
    EXPECT_EQ(SysSockRecvFrom(bound, buffer, sizeof(buffer), 0, &from, sizeof(from), &result), 0);
    EXPECT_EQ(result, ERR_SOCK_MSGSIZE);
    EXPECT_EQ(std::string(buffer, 4), "0123");
}

TEST_F(SysSocketNative, AnUnparsableUdpReceiverGetsNothingInsteadOfABroadcast) {
    RTS_RESULT result = ERR_OK;
    SysSockHandle udp = Keep(SysSockCreateUdp(nullptr, 0, &result));
    EXPECT_EQ(SysSockSendToUdp(udp, 9, "a", "x", 1, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(SysSocketNative, ArgumentChecksAnswerParameterErrors) {
    SysSockHandle h = Tcp();
    char buffer[4];
    SysSockAddr address = Loopback(1);
    RTS_I32 length = sizeof(address);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(SysSockClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(SysSockBind(h, nullptr, 16), ERR_PARAMETER);
    EXPECT_EQ(SysSockSetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(SysSockGetOption(h, SOCKET_SOL, SOCKET_SO_KEEPALIVE, buffer, nullptr), ERR_PARAMETER);
    EXPECT_EQ(SysSockAccept(h, nullptr, &length, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    length = 15;
    EXPECT_EQ(SysSockGetSockName(h, &address, &length), ERR_PARAMETER);
    length = 64;
    EXPECT_EQ(SysSockGetSockName(h, &address, &length), ERR_OK);
    EXPECT_EQ(length, 16);
    struct {
        SysSockHandle h;
        char* buffer;
        RTS_I32 size;
    } cases[] = {{RTS_INVALID_HANDLE, buffer, 4}, {h, nullptr, 4}, {h, buffer, 0}};
    for (const auto& c : cases) {
        result = ERR_OK;
        EXPECT_EQ(SysSockRecv(c.h, c.buffer, c.size, 0, &result), 0);
        EXPECT_EQ(result, ERR_PARAMETER);
        result = ERR_OK;
        EXPECT_EQ(SysSockSend(c.h, c.buffer, c.size, 0, &result), 0);
        EXPECT_EQ(result, ERR_PARAMETER);
        result = ERR_OK;
        EXPECT_EQ(SysSockSendTo(c.h, c.buffer, c.size, 0, &address, 16, &result), 0);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    EXPECT_EQ(SysSockRecvFrom(h, buffer, 4, 0, nullptr, 16, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysSockCloseUdp(RTS_INVALID_HANDLE), ERR_OK);
    EXPECT_EQ(SysSockSetIPAddress(nullptr, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(SysSockSetSubnetMask(nullptr, nullptr), ERR_NOT_IMPLEMENTED);
}

TEST_F(SysSocketNative, SocketsNeverTakeTheStandardDescriptors) {
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle h = SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result);
    dup2(savedStdin, 0);
    close(savedStdin);
    Keep(h);
    EXPECT_GT(FdOf(h), 2);
}

TEST(SysSocketSets, AddTestAndClear) {
    SysSockFdSet set{};
    auto handle = [](intptr_t n) { return reinterpret_cast<SysSockHandle>(n); };
    for (intptr_t i = 0; i < 64; ++i) ASSERT_EQ(SysSockFdInit(handle(100 + i), &set), ERR_OK);
    SysSockFdSet before = set;
    EXPECT_EQ(SysSockFdInit(handle(7), &set), ERR_FAILED);
    EXPECT_EQ(memcmp(&before, &set, sizeof(set)), 0);
    EXPECT_EQ(SysSockFdIsset(handle(163), &set), 1);
    EXPECT_EQ(SysSockFdIsset(handle(7), &set), 0);
    EXPECT_EQ(SysSockFdIsset(handle(100), nullptr), 0);

    SysSockFdZero(&set);
    EXPECT_EQ(set.fd_count, 0u);
    EXPECT_EQ(SysSockFdIsset(handle(100), &set), 0);
    EXPECT_EQ(SysSockFdInit(handle(5), &set), ERR_OK);
    EXPECT_EQ(SysSockFdInit(handle(5), &set), ERR_OK);
    EXPECT_EQ(set.fd_count, 2u);
    EXPECT_EQ(SysSockFdInit(RTS_INVALID_HANDLE, &set), ERR_PARAMETER);
    EXPECT_EQ(SysSockFdInit(handle(5), nullptr), ERR_PARAMETER);
    // A count beyond the set is not trusted.
    set.fd_count = 1000;
    EXPECT_EQ(SysSockFdIsset(handle(12345), &set), 0);
}

TEST(SysSocketTexts, InetAddrParsesAndInetNtoaCuts) {
    struct Case {
        const char* text;
        RTS_RESULT result;
        RTS_UI32 address;  // host order
    } cases[] = {
        {"255.255.255.255", ERR_OK, 0xFFFFFFFFu},
        {"", ERR_FAILED, 0xFFFFFFFFu},
        {"a", ERR_FAILED, 0xFFFFFFFFu},
        {"1.2.3.256", ERR_FAILED, 0xFFFFFFFFu},
        {"192.168.1.10", ERR_OK, 0xC0A8010Au},
        {"10.1", ERR_OK, 0x0A000001u},
    };
    for (const Case& c : cases) {
        RTS_UI32 address = 0;
        EXPECT_EQ(SysSockInetAddr(c.text, &address), c.result) << c.text;
        EXPECT_EQ(SysSockNtohl(address), c.address) << c.text;
    }
    EXPECT_EQ(SysSockInetAddr(nullptr, nullptr), ERR_PARAMETER);

    const RTS_UI32 address = SysSockHtonl(0x7F000001u);
    char text[16];
    EXPECT_EQ(SysSockInetNtoa(&address, text, 4), ERR_OK);
    EXPECT_STREQ(text, "127");
    EXPECT_EQ(SysSockInetNtoa(&address, text, sizeof(text)), ERR_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(SysSockInetNtoa(&address, text, 0), ERR_PARAMETER);
    EXPECT_EQ(SysSockHtons(0x1234), htons(0x1234));
    EXPECT_EQ(SysSockNtohs(SysSockHtons(0x1234)), 0x1234);
}

TEST(SysSocketHosts, LookupOfLocalhostAndTheSortOfItsAddresses) {
    SysSockHostEntry host{};
    ASSERT_EQ(SysSockGetHostByName("localhost", &host), ERR_OK);
    EXPECT_EQ(host.h_addrtype, SOCKET_AF_INET);
    EXPECT_EQ(host.h_length, 4);
    ASSERT_NE(host.h_addr_list[0], nullptr);
    RTS_UI32 first;
    memcpy(&first, host.h_addr_list[0], 4);
    EXPECT_EQ(ntohl(first) >> 24, 127u);
    EXPECT_EQ(SysSockGetHostByName(nullptr, &host), ERR_PARAMETER);

    char hostName[256];
    EXPECT_EQ(SysSockGetHostName(hostName, sizeof(hostName)), ERR_OK);
    EXPECT_GT(strlen(hostName), 0u);
    EXPECT_EQ(SysSockGetHostName(hostName, 0), ERR_PARAMETER);

    // 21 addresses in descending order: the first 19 are sorted, the last two stay.
    RTS_UI32 addresses[21];
    char* list[22];
    for (int i = 0; i < 21; ++i) {
        addresses[i] = htonl(0x0A000000u + 21 - i);
        list[i] = reinterpret_cast<char*>(&addresses[i]);
    }
    list[21] = nullptr;
    syssock::SortHostAddresses(list);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(ntohl(addresses[i]), 0x0A000000u + 3 + i) << i;
    EXPECT_EQ(ntohl(addresses[19]), 0x0A000002u);
    EXPECT_EQ(ntohl(addresses[20]), 0x0A000001u);
    // The pointers stay where they were.
    EXPECT_EQ(list[0], reinterpret_cast<char*>(&addresses[0]));
}

// Options in the device's numbering reach the Linux socket as the matching Linux option.
TEST_F(SysSocketNative, OptionNumbersAreTranslated) {
    RTS_RESULT result = ERR_FAILED;
    SysSockHandle udp = Keep(SysSockCreate(SOCKET_AF_INET, SOCKET_DGRAM, SOCKET_IPPROTO_UDP, &result));
    SysSockHandle tcp = Tcp();
    struct Case {
        SysSockHandle h;
        RTS_I32 level;
        RTS_I32 option;
        RTS_I32 value;
        int linuxLevel;
        int linuxOption;
        int linuxValue;
    } cases[] = {
        {udp, SOCKET_SOL, SOCKET_SO_BROADCAST, 1, SOL_SOCKET, SO_BROADCAST, 1},
        {udp, SOCKET_SOL, SOCKET_SO_REUSEADDR, 1, SOL_SOCKET, SO_REUSEADDR, 1},
        {tcp, SOCKET_SOL, SOCKET_SO_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE, 1},
        {tcp, SOCKET_IPPROTO_TCP, SOCKET_TCP_NODELAY, 1, IPPROTO_TCP, TCP_NODELAY, 1},
        {udp, SOCKET_IPPROTO_IP, SOCKET_IP_MULTICAST_TTL, 7, IPPROTO_IP, IP_MULTICAST_TTL, 7},
        {udp, SOCKET_IPPROTO_IP, SOCKET_IP_MULTICAST_LOOP, 0, IPPROTO_IP, IP_MULTICAST_LOOP, 0},
        {udp, SOCKET_IPPROTO_IP, SOCKET_OSIP_TTL, 33, IPPROTO_IP, IP_TTL, 33},
        {udp, SOCKET_IPPROTO_IP, SOCKET_IP_DONTFRAGMENT, 1, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO},
    };
    for (const Case& c : cases) {
        RTS_I32 value = c.value;
        EXPECT_EQ(SysSockSetOption(c.h, c.level, c.option, reinterpret_cast<char*>(&value), 4), ERR_OK) << c.option;
        int linuxValue = -1;
        socklen_t length = sizeof(linuxValue);
        ASSERT_EQ(getsockopt(FdOf(c.h), c.linuxLevel, c.linuxOption, &linuxValue, &length), 0);
        EXPECT_EQ(linuxValue, c.linuxValue) << c.option;
        RTS_I32 back = -1;
        RTS_I32 backLength = 4;
        EXPECT_EQ(SysSockGetOption(c.h, c.level, c.option, reinterpret_cast<char*>(&back), &backLength), ERR_OK);
        EXPECT_EQ(back, c.value) << c.option;
    }

    // Buffer sizes and time-outs read back as they were set.
    RTS_I32 value = 65536;
    ASSERT_EQ(SysSockSetOption(tcp, SOCKET_SOL, SOCKET_SO_RCVBUF, reinterpret_cast<char*>(&value), 4), ERR_OK);
    RTS_I32 back = 0;
    RTS_I32 length = 4;
    ASSERT_EQ(SysSockGetOption(tcp, SOCKET_SOL, SOCKET_SO_RCVBUF, reinterpret_cast<char*>(&back), &length), ERR_OK);
    EXPECT_EQ(back, 65536);
    value = 1500;
    ASSERT_EQ(SysSockSetOption(tcp, SOCKET_SOL, SOCKET_SO_RCVTIMEO, reinterpret_cast<char*>(&value), 4), ERR_OK);
    timeval tv{};
    socklen_t tvLength = sizeof(tv);
    getsockopt(FdOf(tcp), SOL_SOCKET, SO_RCVTIMEO, &tv, &tvLength);
    EXPECT_EQ(tv.tv_sec, 1);
    EXPECT_EQ(tv.tv_usec, 500000);
    RTS_UI16 linger[2] = {1, 7};
    ASSERT_EQ(SysSockSetOption(tcp, SOCKET_SOL, SOCKET_SO_LINGER, reinterpret_cast<char*>(linger), 4), ERR_OK);
    ::linger l{};
    socklen_t lLength = sizeof(l);
    getsockopt(FdOf(tcp), SOL_SOCKET, SO_LINGER, &l, &lLength);
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);

    // Options Linux does not have are refused (and logged), never passed on under a wrong name.
    EXPECT_EQ(SysSockSetOption(tcp, SOCKET_SOL, 0x40, reinterpret_cast<char*>(&value), 4), ERR_FAILED);
    EXPECT_EQ(SysSockSetOption(tcp, 77, 1, reinterpret_cast<char*>(&value), 4), ERR_FAILED);
    EXPECT_EQ(SysSockSetOption(tcp, SOCKET_SOL, SOCKET_SO_ERROR, reinterpret_cast<char*>(&value), 4), ERR_FAILED);
    RTS_I32 error = -1;
    length = 4;
    EXPECT_EQ(SysSockGetOption(tcp, SOCKET_SOL, SOCKET_SO_ERROR, reinterpret_cast<char*>(&error), &length), ERR_OK);
    EXPECT_EQ(error, 0);
}

class SysSocketKeepAlive : public ::testing::Test {
protected:
    void SetUp() override {
        Component();
        ASSERT_EQ(pal::TheRegistry().Seed("[Comm\\Tcpip\\Parms]\n"
                                          "\"KeepAliveInterval\"=dword:000003e8\n"
                                          "\"KeepAliveTime\"=dword:00001388\n"),
                  ERR_OK);
        RTS_RESULT result = ERR_FAILED;
        h_ = SysSockCreate(SOCKET_AF_INET, SOCKET_STREAM, SOCKET_IPPROTO_TCP, &result);
    }
    void TearDown() override {
        SysSockClose(h_);
        pal::TheRegistry().DeleteKey(pal::kRegRoot, "Comm\\Tcpip");
    }

    RTS_RESULT Set(RTS_UI32 time, RTS_UI32 interval, SysSockKeepAlive* pValue) {
        for (RTS_UI32& w : pValue->words) w = 0xEEEEEEEE;
        pValue->words[3] = time;
        pValue->words[5] = interval;
        return SysSockSetOption(h_, SOCKET_SOL, SOCKET_SO_KEEPALIVE, reinterpret_cast<char*>(pValue), 28);
    }

    RTS_UI32 Stored(const char* name) {
        auto value = pal::TheRegistry().Lookup("Comm\\Tcpip\\Parms", name);
        RTS_UI32 v = 0;
        if (value && value->data.size() == 4) memcpy(&v, value->data.data(), 4);
        return v;
    }

    SysSockHandle h_ = RTS_INVALID_HANDLE;
};

TEST_F(SysSocketKeepAlive, TheSystemSettingIsStoredInTheRegistryAndNotOnTheSocket) {
    SysSockKeepAlive value{};
    EXPECT_EQ(Set(5000, 1000, &value), ERR_OK);
    EXPECT_EQ(value.words[2], 24u);
    EXPECT_EQ(value.words[4], 0u);
    EXPECT_EQ(value.words[6], 0u);
    EXPECT_EQ(value.words[0], 0xEEEEEEEEu);

    EXPECT_EQ(Set(7000, 2000, &value), ERR_NOT_SUPPORTED);
    EXPECT_EQ(Stored("KeepAliveTime"), 7000u);
    EXPECT_EQ(Stored("KeepAliveInterval"), 2000u);
    int linuxKeepAlive = -1;
    socklen_t length = sizeof(linuxKeepAlive);
    getsockopt(FdOf(h_), SOL_SOCKET, SO_KEEPALIVE, &linuxKeepAlive, &length);
    EXPECT_EQ(linuxKeepAlive, 0);

    pal::TheRegistry().DeleteKey(pal::kRegRoot, "Comm\\Tcpip\\Parms");
    EXPECT_EQ(Set(7000, 2000, &value), ERR_FAILED);
}

}  // namespace
