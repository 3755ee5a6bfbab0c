// The gateway's TCP comm driver beside the gateway in one process, with real sockets on the
// loopback device: clients accepted in the comm cycle, requests and replies carried by the
// task's readiness reports alone, closed connections, the peer filter and the settings, and a
// port that is taken.
#include "CmpGwCommDrvTcpInternal.h"
#include "ComponentRecords.h"
#include "GatewayTestSupport.h"
#include "PalTime.h"
#include "RuntimeProcess.h"
#include "SysExceptItf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using namespace gwtest;
using velmora::test::GatewayClient;
using velmora::test::GwVersionContent;
using velmora::test::RuntimeProcess;

// The fake clock moves on with real time, so the task's waits end; tests may jump it ahead.
void Tick() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pal::fakeclock::AdvanceMs(1);
    }
}

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        std::thread(Tick).detach();
        for (PF_COMPONENT_ENTRY entry : {SysExcept__Entry, SysTask__Entry}) {
            for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3}) {
                ASSERT_EQ(velmora::test::Component(entry).HookFunction(hook, 0, 0), ERR_OK);
            }
        }
    }
};
[[maybe_unused]] auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

template <typename F>
bool WaitFor(F condition, int ms = 20000) {
    for (int i = 0; i < ms; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

class GwCommDrvTcp : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        drivers = {CmpGwCommDrvTcp__Entry};
        port = static_cast<RTS_UI16>(RuntimeProcess::FreePort());
    }
    void TearDown() override {
        StopCycling();
        GatewayTest::TearDown();
    }
    void StartDriver(const std::string& settings = "") {
        Start("\n[CmpGwCommDrvTcp]\nListenPort=" + std::to_string(port) + "\n" + settings);
    }
    // The comm cycle of the runtime, every few milliseconds on a thread of its own.
    void StartCycling() {
        cycling_ = true;
        cycle_ = std::thread([this] {
            while (cycling_) {
                CommCycle();
                ++cycles_;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    // Waits until a whole comm cycle has run after the call.
    bool AWholeCommCycle() {
        const unsigned from = cycles_.load();
        return WaitFor([&] { return cycles_.load() >= from + 2; });
    }
    void StopCycling() {
        cycling_ = false;
        if (cycle_.joinable()) cycle_.join();
    }
    static size_t Clients() {
        gw::DataLock lock;
        return gw::g.clients.count();
    }
    static size_t Connections() {
        gwtcp::Lock lock;
        return gwtcp::g.all.count();
    }

    RTS_UI16 port = 0;

private:
    std::atomic<bool> cycling_{false};
    std::atomic<unsigned> cycles_{0};
    std::thread cycle_;
};

TEST_F(GwCommDrvTcp, AClientIsServedAndItsCloseEndsTheConnection) {
    StartDriver();
    EXPECT_TRUE(Logged("GWCommDrvTCP: gateway reachable at <address>0.0.0.0:" + std::to_string(port) + "</address>"));
    StartCycling();
    GatewayClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(WaitFor([] { return Clients() == 1; }));
    // A header in three pieces, the content after a pause.
    const velmora::test::Bytes request = GatewayRequest(1, GWCMD_VERSION, 5, GwVersionContent(1, 3));
    for (auto [from, to] : {std::pair{0, 5}, {5, 10}, {10, 16}, {16, 20}}) {
        ASSERT_TRUE(client.Send(velmora::test::Bytes(request.begin() + from, request.begin() + to)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto reply = client.Final(5);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, GwVersionContent(1, 0));
    // Silence does not end a connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Clients(), 1u);
    client.Close();
    EXPECT_TRUE(WaitFor([] { return Clients() == 0 && Connections() == 0; }));
}

TEST_F(GwCommDrvTcp, WithoutCommCyclesTheTasksReportsCarryRequestsAndReplies) {
    StartDriver();
    StartCycling();
    // A small receive buffer: most replies wait in the gateway until the client reads.
    GatewayClient client;
    ASSERT_TRUE(client.Connect(port, 2048));
    ASSERT_TRUE(WaitFor([] { return Clients() == 1; }));
    // One comm cycle has tried to read: from now on the task watches the connection.
    ASSERT_TRUE(AWholeCommCycle());
    StopCycling();
    // And a small send buffer on the gateway's side: replies wait for room to send.
    {
        gwtcp::Lock lock;
        ASSERT_EQ(gwtcp::g.all.count(), 1u);
        RTS_I32 size = 4096;
        SysSockSetOption(gwtcp::g.all[0], SOCKET_SOL, SOCKET_SO_SNDBUF, reinterpret_cast<char*>(&size), sizeof(size));
    }
    constexpr RTS_UI32 kRequests = 10000;
    velmora::test::Bytes all;
    for (RTS_UI32 i = 1; i <= kRequests; ++i) {
        const velmora::test::Bytes r = GatewayRequest(1, GWCMD_VERSION, i, GwVersionContent(1, 0));
        all.insert(all.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(client.Send(all));
    for (RTS_UI32 i = 1; i <= kRequests; ++i) {
        const auto r = client.Receive(5000);
        ASSERT_TRUE(r) << "reply " << i;
        ASSERT_EQ(r->requestId, i);
        ASSERT_EQ(r->result, 0);
    }
}

TEST_F(GwCommDrvTcp, ThePeerFilterLetsOnlyTheConfiguredPeerIn) {
    StartDriver("PeerAddress=10.0.0.5");
    EXPECT_TRUE(Logged("Allowed peer address: '10.0.0.5'. Other peers will be blocked."));
    StartCycling();
    GatewayClient blocked;
    ASSERT_TRUE(blocked.Connect(port));
    EXPECT_TRUE(blocked.WaitClosed());
    EXPECT_TRUE(Logged("Blocked peer from 127.0.0.1 due setting 'PeerAddress'"));
    EXPECT_EQ(Clients(), 0u);
    StopCycling();
    Stop();

    StartDriver("PeerAddress=127.0.0.1");
    StartCycling();
    GatewayClient allowed;
    ASSERT_TRUE(allowed.Connect(port));
    ASSERT_TRUE(allowed.Start());
}

TEST_F(GwCommDrvTcp, InvalidSettingsKeepTheDriverClosed) {
    struct Case {
        std::string settings;
        std::string logged;
    };
    const Case cases[] = {
        {"ListenPort=70000", "GWCommDrvTCP: Invalid port configured: 70000"},
        {"LocalAddress=192.168.1.300", "GWCommDrvTCP: Invalid IP address configured: 192.168.1.300"},
        {"PeerAddress=", "GWCommDrvTCP: Invalid peer IP address configured: "},
        {"PeerAddress=host", "GWCommDrvTCP: Invalid peer IP address configured: host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        Start("\n[CmpGwCommDrvTcp]\n" + c.settings + (c.settings.rfind("ListenPort", 0) == 0 ? "" : "\nListenPort=" + std::to_string(port)));
        EXPECT_TRUE(Logged(c.logged));
        EXPECT_EQ(gw::g.drivers.count(), 1u);  // the test's own only
        for (int i = 0; i < 5; ++i) CommCycle();
        GatewayClient client;
        EXPECT_FALSE(client.Connect(port));
        Stop();
    }
}

TEST_F(GwCommDrvTcp, ATakenPortIsTriedAgainOnceAMinute) {
    // The port is taken by another socket.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    StartDriver();
    const std::string failure =
        "GWCommDrvTCP: Failed to create a listening socket on <address>0.0.0.0:" + std::to_string(port) + "</address>";
    EXPECT_EQ(CountLogged("class=0x4 err=1 info=0: " + failure), 1u);
    for (int i = 0; i < 20; ++i) CommCycle();
    EXPECT_EQ(CountLogged(failure), 1u);
    pal::fakeclock::AdvanceMs(60001);
    CommCycle();
    EXPECT_EQ(CountLogged("class=0x10 err=1 info=0: " + failure), 1u);
    ::close(taken);
    for (int i = 0; i < 20; ++i) CommCycle();
    EXPECT_EQ(CountLogged(failure), 2u);
    pal::fakeclock::AdvanceMs(60001);
    CommCycle();
    EXPECT_TRUE(Logged("gateway reachable at"));
    StartCycling();
    GatewayClient client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Start());
}

}  // namespace
