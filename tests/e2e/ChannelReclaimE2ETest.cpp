// Peers that take the runtime program's channels and only keep them alive do not lock others
// out: one host gets every channel but one, whatever number of TCP connections and UDP stations
// it opens them from (and a UDP station cannot pass for others), and where four hosts take all of
// them, a new client gets the channel that has gone longest without a request once that is
// longer than the configured bound. A client that keeps sending requests never loses its channel.
// A station behind another node reaches the device through that node's connection.
#include "CmpChannelMgrPackages.h"
#include "CmpChannelServerItf.h"
#include "CmpChecksumItf.h"
#include "CmpRouterItf.h"
#include "NameServicePeer.h"
#include "RawChannelPeer.h"
#include "NetNamespace.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RawPeer;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceTransport;
using velmora::test::TagBuilder;
using velmora::test::Words;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kStartMs = 120000;
// The bound the tests configure in place of the default 10 s.
constexpr uint32_t kReclaimMs = 2000;
RuntimeOptions Options(uint16_t port) {
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)},
                        {"CmpChannelServer", "MaxChannels", "4"},
                        {"CmpChannelServer", "ReclaimIdleChannelsAfterMs", std::to_string(kReclaimMs)}};
    return options;
}

Bytes Echo(size_t size) {
    const Bytes data(size, 0x5A);
    Bytes le(4);
    chpkg::Put32(le.data(), static_cast<RTS_UI32>(size));
    return TagBuilder().Data(0x51, le).Data(0x52, le).Data(0x53, data).Build();
}

// A client on the project's own stack that sends an echo request every 100 ms on its channel
// until it is stopped, and counts the requests that did not come back.
class BusyClient {
public:
    explicit BusyClient(OnlineClient& online) : online_(online) {
        worker_ = std::thread([this] {
            ServiceClient client(online_);
            if (!client.Login().received) ++failures_;
            while (!stop_) {
                if (!client.Call(1, 5, Echo(64)).received) ++failures_;
                ++requests_;
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
    }
    ~BusyClient() { Stop(); }
    void Stop() {
        stop_ = true;
        if (worker_.joinable()) worker_.join();
    }
    int failures() const { return failures_; }
    int requests() const { return requests_; }

private:
    OnlineClient& online_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::atomic<int> requests_{0};
};

void ExpectOrderlyExit(RuntimeProcess& runtime) {
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

// Four channels and the default bound.
RuntimeOptions FourChannels(uint16_t port) {
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}, {"CmpChannelServer", "MaxChannels", "4"}};
    return options;
}

// The runtime's UDP driver listens on its local interface (it opens it in its own task, after
// the start).
bool WaitLocalUdpInterface(RuntimeProcess& runtime) {
    return runtime.WaitForOutput("Network interface <interface>ether local</interface> at router", kStartMs);
}

// Runs the scenario against a runtime in a network namespace of its own, with the options made
// for the TCP port it is given; its UDP ports are its own there: 1740 on 127.0.0.1, the only
// interface up. The runtime is asked to exit afterwards.
void InOwnNamespace(RuntimeOptions (*options)(uint16_t),
                    const std::function<void(RuntimeProcess& runtime, uint16_t port)>& scenario) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    if (getuid() != 0 || !velmora::test::HaveIpTool()) GTEST_SKIP() << "a network namespace needs root and ip";
    velmora::test::RunInNewNetNamespace([&] {
        ASSERT_EQ(velmora::test::RunProgram({"ip", "link", "set", "lo", "up"}), 0);
        const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
        RuntimeProcess runtime(options(port));
        ASSERT_TRUE(runtime.Start()) << runtime.Error();
        ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
        scenario(runtime, port);
        ExpectOrderlyExit(runtime);
    });
}

TEST(ChannelReclaimE2E, ATcpPeerThatKeepsItsChannelsAliveLocksNobodyOut) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeProcess runtime(Options(port));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();

    // The hog asks for every channel over its connection: it gets all but one, even while that
    // one is free. The hog, the busy client and the newcomer are hosts of their own.
    std::unique_ptr<RawPeer> hog = RawPeer::Tcp(port, "127.0.0.2");
    ASSERT_NE(hog, nullptr);
    // No channel of the hog can have been idle longer than the time since its first open was sent.
    const Clock::time_point taken = Clock::now();
    std::vector<RTS_UI16> held;
    for (int i = 0; i < 3; ++i) {
        const auto opened = hog->Open();
        ASSERT_TRUE(opened.has_value() && opened->result == 0) << runtime.Output();
        held.push_back(opened->channelId);
    }
    const auto fourth = hog->Open();
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(fourth->result, CHOPEN_RESULT_NO_CHANNEL);
    EXPECT_TRUE(runtime.WaitForOutput("</address> refused: its host holds <held>3</held> of <channels>4", 60000));
    hog->StartKeepalives(held);

    OnlineClient online;
    ASSERT_EQ(online.Connect(port), ERR_OK) << "the last channel" << runtime.Output();
    BusyClient busy(online);

    // A newcomer is turned away while the hog's channels are fresh, and gets one once they have
    // been idle for the bound.
    std::unique_ptr<RawPeer> newcomer = RawPeer::Tcp(port, "127.0.0.3");
    ASSERT_NE(newcomer, nullptr);
    std::optional<RawPeer::Opened> opened = newcomer->Open();
    if (Clock::now() - taken < milliseconds(kReclaimMs - 500)) {
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->result, CHOPEN_RESULT_NO_CHANNEL);
    }
    while (!(opened.has_value() && opened->result == 0) && Clock::now() - taken < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(milliseconds(200));
        opened = newcomer->Open();
    }
    const auto waited = Clock::now() - taken;
    ASSERT_TRUE(opened.has_value() && opened->result == 0) << runtime.Output();
    EXPECT_GT(waited, milliseconds(kReclaimMs));

    // One of the hog's channels went, closed as timed out; the busy client never noticed.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while (hog->closes().empty() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    hog->StopKeepalives();
    ASSERT_EQ(hog->closes().size(), 1u);
    EXPECT_EQ(hog->closes()[0].reason, ERR_NETSERVER_TIMEOUT);
    EXPECT_NE(std::find(held.begin(), held.end(), hog->closes()[0].channelId), held.end());
    // The busy client goes on being served after the reclaim: a few more of its requests come
    // back, however slowly this machine runs them.
    const int servedBefore = busy.requests();
    const Clock::time_point servedDeadline = Clock::now() + std::chrono::seconds(60);
    while (busy.requests() < servedBefore + 3 && Clock::now() < servedDeadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    busy.Stop();
    EXPECT_EQ(busy.failures(), 0) << runtime.Output();
    EXPECT_GE(busy.requests(), servedBefore + 3);
    EXPECT_EQ(online.channelError(), ERR_OK);
    online.Close();
    ExpectOrderlyExit(runtime);
}

// Every connection of its own has a port of its own: four from one address, each keeping its
// channel in use with an anonymous identification every 3 s, still get every channel but one, and
// a client from another address gets the last at once.
TEST(ChannelReclaimE2E, FourConnectionsOfOneHostLeaveAChannelForAnother) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();

    std::vector<std::unique_ptr<RawPeer>> hog;
    for (int i = 0; i < 4; ++i) {
        hog.push_back(RawPeer::Tcp(port));
        ASSERT_NE(hog.back(), nullptr);
        const auto opened = hog.back()->Open();
        ASSERT_TRUE(opened.has_value()) << runtime.Output();
        if (i == 3) {
            EXPECT_EQ(opened->result, CHOPEN_RESULT_NO_CHANNEL) << "the fourth connection of the same host";
            break;
        }
        ASSERT_EQ(opened->result, CHOPEN_RESULT_OK) << runtime.Output();
        hog.back()->StartIdentifying(3000);
    }
    EXPECT_TRUE(runtime.WaitForOutput("</address> refused: its host holds <held>3</held> of <channels>4", 60000));
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    auto everyHogIdentified = [&hog] {
        return std::all_of(hog.begin(), hog.end() - 1, [](const auto& peer) { return peer->identified() > 0; });
    };
    while (!everyHogIdentified() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(everyHogIdentified()) << runtime.Output();

    std::unique_ptr<RawPeer> other = RawPeer::Tcp(port, "127.0.0.2");
    ASSERT_NE(other, nullptr);
    const auto opened = other->Open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_EQ(opened->result, CHOPEN_RESULT_OK) << runtime.Output();
    ServiceClient client(*other);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);

    // The host's channels stayed open and in use.
    for (auto& peer : hog) peer->StopKeepalives();
    for (auto& peer : hog) EXPECT_TRUE(peer->closes().empty());
    ExpectOrderlyExit(runtime);
}

// One host is one holder of channels whichever way it comes in: its TCP connections and its UDP
// stations (port indices) count together, and another host still gets the last channel.
TEST(ChannelReclaimE2E, OneHostsTcpAndUdpChannelsCountTogether) {
    InOwnNamespace(FourChannels, [](RuntimeProcess& runtime, uint16_t port) {
        // 127.0.0.2 opens over UDP from two port indices and over TCP.
        std::unique_ptr<RawPeer> first = RawPeer::Udp(2, 1);
        std::unique_ptr<RawPeer> second = RawPeer::Udp(2, 2);
        std::unique_ptr<RawPeer> tcp = RawPeer::Tcp(port, "127.0.0.2");
        ASSERT_TRUE(first && second && tcp);
        ASSERT_TRUE(WaitLocalUdpInterface(runtime)) << runtime.Output();
        for (RawPeer* peer : {first.get(), second.get(), tcp.get()}) {
            const auto next = peer->Open();
            ASSERT_TRUE(next.has_value() && next->result == CHOPEN_RESULT_OK) << runtime.Output();
        }
        // Its share is taken, whichever way it asks next.
        std::unique_ptr<RawPeer> third = RawPeer::Udp(2, 3);
        ASSERT_NE(third, nullptr);
        for (RawPeer* peer : {tcp.get(), third.get()}) {
            const auto refused = peer->Open();
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->result, CHOPEN_RESULT_NO_CHANNEL) << runtime.Output();
        }
        EXPECT_TRUE(runtime.WaitForOutput("</address> refused: its host holds <held>3</held> of <channels>4", 60000));

        // Another host gets the last channel and is served on it.
        std::unique_ptr<RawPeer> other = RawPeer::Tcp(port, "127.0.0.3");
        ASSERT_NE(other, nullptr);
        const auto last = other->Open();
        ASSERT_TRUE(last.has_value());
        ASSERT_EQ(last->result, CHOPEN_RESULT_OK) << runtime.Output();
        ServiceClient client(*other);
        EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);
    });
}

// A station cannot pass for others by writing their addresses into its blocks while its
// datagrams come from its own address and port: such blocks are not taken in, so they take no
// channel of anybody's share.
TEST(ChannelReclaimE2E, AUdpStationCannotPassForOtherStations) {
    InOwnNamespace(FourChannels, [](RuntimeProcess& runtime, uint16_t) {
        std::unique_ptr<RawPeer> forger = RawPeer::Udp(2);
        ASSERT_NE(forger, nullptr);
        ASSERT_TRUE(WaitLocalUdpInterface(runtime)) << runtime.Output();
        const auto own = forger->Open();
        ASSERT_TRUE(own.has_value() && own->result == CHOPEN_RESULT_OK) << runtime.Output();
        // From 127.0.0.2:1741, open requests as the stations 127.0.0.3 to 127.0.0.6 (port index
        // 1) and as 127.0.0.2 at port index 2.
        for (RTS_UI16 station : {0x0103, 0x0104, 0x0105, 0x0106, 0x0202}) {
            forger->SetSender({station});
            forger->SendOpen();
        }
        // Its datagrams are taken in order: once its own next open is answered, the others were
        // seen. They took nothing.
        forger->SetSender({0x0102});
        const auto again = forger->Open();
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->result, CHOPEN_RESULT_OK) << runtime.Output();
        std::unique_ptr<RawPeer> newcomer = RawPeer::Udp(7);
        ASSERT_NE(newcomer, nullptr);
        const auto opened = newcomer->Open();
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->result, CHOPEN_RESULT_OK) << runtime.Output();
    });
}

TEST(ChannelReclaimE2E, FourUdpOpensWithKeepalivesLockNobodyOut) {
    InOwnNamespace(Options, [](RuntimeProcess& runtime, uint16_t port) {
        // Four stations, hosts of their own, take every channel.
        std::vector<std::unique_ptr<RawPeer>> hogs;
        Clock::time_point taken{};
        for (uint8_t host = 2; host <= 5; ++host) {
            hogs.push_back(RawPeer::Udp(host));
            ASSERT_NE(hogs.back(), nullptr);
            std::optional<RawPeer::Opened> opened;
            // The driver may still be opening its interface. No channel can have been idle
            // longer than the time since the first successful open was sent.
            for (int attempt = 0; attempt < 20 && !opened.has_value(); ++attempt) {
                if (host == 2) taken = Clock::now();
                opened = hogs.back()->Open(500);
            }
            ASSERT_TRUE(opened.has_value() && opened->result == 0) << runtime.Output();
            hogs.back()->StartKeepalives({opened->channelId});
        }
        auto closes = [&hogs] {
            size_t n = 0;
            for (auto& hog : hogs) n += hog->closes().size();
            return n;
        };

        OnlineClient online;
        RTS_RESULT result = online.Connect(port);
        if (Clock::now() - taken < milliseconds(kReclaimMs - 500)) {
            EXPECT_EQ(result, ERR_NETSERVER_NO_CHANNEL) << "the stations' channels are fresh";
        }
        while (result != ERR_OK && Clock::now() - taken < std::chrono::seconds(60)) {
            std::this_thread::sleep_for(milliseconds(200));
            result = online.Connect(port);
        }
        const auto waited = Clock::now() - taken;
        ASSERT_EQ(result, ERR_OK) << runtime.Output();
        EXPECT_GT(waited, milliseconds(kReclaimMs));

        // The new client stays busy while a fifth station comes for a channel twice the bound
        // later: it gets one of the idle stations' channels, never the busy client's.
        BusyClient busy(online);
        std::unique_ptr<RawPeer> fifth = RawPeer::Udp(6);
        ASSERT_NE(fifth, nullptr);
        std::this_thread::sleep_for(milliseconds(2 * kReclaimMs));
        const auto opened = fifth->Open();
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->result, 0) << runtime.Output();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        while (closes() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
        for (auto& hog : hogs) hog->StopKeepalives();
        EXPECT_EQ(closes(), 2u) << "one station's channel for each newcomer";
        busy.Stop();
        EXPECT_EQ(busy.failures(), 0) << runtime.Output();
        EXPECT_EQ(online.channelError(), ERR_OK);
        online.Close();
    });
}

// A node connected over TCP forwards for a station behind it: the station's blocks carry the
// node's address with the station's word behind it (the node writes zeros where the connection's
// address goes; the runtime puts that in). Its name-service broadcast finds the device and the
// answer comes back through the connection; its channel opens and its requests are answered, all
// addressed to the station behind the node.
TEST(ChannelReclaimE2E, AStationBehindANodeOnTcpFindsTheDeviceAndIsServed) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeProcess runtime(Options(port));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();

    std::unique_ptr<RawPeer> node = RawPeer::Tcp(port);
    ASSERT_NE(node, nullptr);
    node->SetSender({0x0000, 0x0000, 0x0000, 0x1005});
    const Words station = {node->localPort(), 0x7F00, 0x0001, 0x1005};
    node->SendBlock(RPROT_NAMESERVICE_SERVER, {}, velmora::test::ResolveAllRequest(0x0BE1));
    std::optional<velmora::test::ParsedBlock> answer;
    for (const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
         !answer.has_value() && Clock::now() < deadline;) {
        for (const velmora::test::ParsedBlock& b : node->ReceiveBlocks(100)) {
            if (b.protocol == RPROT_NAMESERVICE_CLIENT) answer = b;
        }
    }
    ASSERT_TRUE(answer.has_value()) << "no answer to the name service came through the connection" << runtime.Output();
    EXPECT_EQ(answer->receiver, station);

    const auto opened = node->Open();
    ASSERT_TRUE(opened.has_value() && opened->result == CHOPEN_RESULT_OK) << runtime.Output();
    ServiceClient client(*node);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received) << runtime.Output();
    EXPECT_EQ(node->lastReceiver(), station);
    ExpectOrderlyExit(runtime);
}

// The log lines of the output (each begins with its UTC time, "2026-01-31T12:00:00.000Z: ")
// written within the time span.
size_t LinesLoggedBetween(const std::string& output, std::chrono::system_clock::time_point from,
                          std::chrono::system_clock::time_point to) {
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::tm date{};
        int ms = 0;
        if (sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ:", &date.tm_year, &date.tm_mon, &date.tm_mday, &date.tm_hour,
                   &date.tm_min, &date.tm_sec, &ms) != 7) {
            continue;
        }
        date.tm_year -= 1900;
        date.tm_mon -= 1;
        const auto at = std::chrono::system_clock::from_time_t(timegm(&date)) + milliseconds(ms);
        if (at >= from && at <= to) ++count;
    }
    return count;
}

// Four clients of one host that open channels as fast as they are answered, past the host's
// share, log in on each (a session each) and close it again, for 20 s: the refusals, opens,
// logins, session ends and closes they cause are logged once and summarised with their count
// and the number of their subjects (at the latest at the end of the run), not a line each.
TEST(ChannelReclaimE2E, FourClientsChurningChannelsWriteAFewLogLines) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeProcess runtime(FourChannels(port));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const auto churnStart = std::chrono::system_clock::now();
    std::atomic<int> opened{0}, refused{0}, sessions{0};
    std::vector<std::thread> clients;
    // Twenty seconds and the counts asserted below, whichever comes later: a loaded machine answers
    // fewer opens a second. The minute and a half is a hang guard.
    const Clock::time_point end = Clock::now() + std::chrono::seconds(20);
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(90);
    const auto churning = [&] {
        const bool counted = opened.load() > 100 && sessions.load() > 100 && refused.load() > 10;
        return Clock::now() < end || (!counted && Clock::now() < guard);
    };
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([&] {
            std::unique_ptr<RawPeer> peer = RawPeer::Tcp(port, "127.0.0.2");
            if (!peer) return;
            while (churning()) {
                const auto outcome = peer->Open(2000);
                if (!outcome.has_value()) continue;
                if (outcome->result != CHOPEN_RESULT_OK) {
                    ++refused;
                    continue;
                }
                ++opened;
                if (ServiceClient(*peer).Login().received) ++sessions;
                peer->CloseChannel();
            }
        });
    }
    for (std::thread& client : clients) client.join();
    const auto churnEnd = std::chrono::system_clock::now();
    EXPECT_GT(opened.load(), 100) << runtime.Output();
    EXPECT_GT(sessions.load(), 100) << runtime.Output();
    EXPECT_GT(refused.load(), 10) << "the host went past its share";
    // The log reaches the output a few lines a cycle: all of it is there once the runtime ended.
    // The counts go out at the end of the run at the latest.
    ExpectOrderlyExit(runtime);
    const std::string output = runtime.Output();
    EXPECT_LE(LinesLoggedBetween(output, churnStart, churnEnd), 100u)
        << opened << " opens, " << sessions << " sessions, " << refused << " refusals\n"
        << output;
    // Thousands of sessions before them keep out neither the first refusal nor the first end of
    // a session: each is written as itself.
    for (const char* first : {"refused: its host holds", " ended: its channel"}) {
        std::istringstream lines(output);
        bool written = false;
        for (std::string line; !written && std::getline(lines, line);) {
            written = line.find(first) != std::string::npos && line.find("Repeated ") == std::string::npos;
        }
        EXPECT_TRUE(written) << first << "\n" << output;
    }
    // The summaries name what they stand for: the refusals of one host, sessions of many ids.
    const std::regex refusals(
        "Repeated [0-9]+ times in [0-9]+ s from 1 subject: Open request of <address>[0-9.]+</address> refused: its host "
        "holds");
    EXPECT_TRUE(std::regex_search(output, refusals)) << output;
    const std::regex ends(
        "Repeated [0-9]+ times in [0-9]+ s from (more than )?([0-9]+) subjects: Session 0x[0-9a-f]+ ended");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, ends)) << output;
    EXPECT_GT(std::stoi(m[2]), 50) << "a session each";
}

}  // namespace
