// Gateway clients against the runtime program: over TCP on the gateway's port, and from a
// process of their own over the shared-memory driver. Through the gateway a client finds the
// runtime's node with the name service, opens a channel to it through the runtime's own
// router and talks to the device service on it.
#include "CmpChannelServerItf.h"
#include "GatewayClient.h"
#include "OnlineClient.h"
#include "PalObjectScope.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

using velmora::test::Bytes;
using velmora::test::GatewayClient;
using velmora::test::GatewayNodeInfo;
using velmora::test::GatewayReply;
using velmora::test::GatewayRequest;
using velmora::test::OnlineClient;
using velmora::test::ParseGatewayNodeInfo;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr uint32_t kStartMs = 120000;
const std::string kNodeName = "GatewayE2E";

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

// The device group's echo: `sent` bytes of data out, `reply` bytes back.
Bytes EchoRequest(RTS_UI32 sent, RTS_UI32 reply) {
    return TagBuilder().Data(0x51, Le32(sent)).Data(0x52, Le32(reply)).Data(0x53, Bytes(sent, 0x5A)).Build();
}

RuntimeOptions Options(uint16_t gatewayPort) {
    RuntimeOptions options;
    // Older gateway clients scan for the name service's default time.
    options.settings = {{"CmpGwCommDrvTcp", "ListenPort", std::to_string(gatewayPort)},
                        {"CmpNameServiceClient", "ScanTimeSeconds", "1"},
                        {"SysTarget", "NodeName", kNodeName},
                        {"SysTarget", "SerialNumber", "SN-GW"}};
    return options;
}

// The runtime's own node among the answers of a resolve-all (the layout of version 2.0). A
// loaded machine may answer after a short scan has ended: the scan is asked again, longer
// each time.
std::optional<GatewayNodeInfo> OwnNode(GatewayClient& client) {
    for (uint32_t scanMs = 500; scanMs <= 8000; scanMs *= 2) {
        for (const Bytes& data : client.ResolveAll(scanMs)) {
            GatewayNodeInfo info;
            if (ParseGatewayNodeInfo(data, 20, &info) &&
                info.nodeName == std::u16string(kNodeName.begin(), kNodeName.end())) {
                return info;
            }
        }
    }
    return std::nullopt;
}

// Opens a channel to the node and logs in on it; the channel's reference.
uint32_t OpenAndLogIn(GatewayClient& client, const GatewayNodeInfo& node, ServiceClient& service) {
    uint32_t ref = 0, granted = 0;
    EXPECT_EQ(client.OpenChannel(node.node, 100000, &ref, &granted), 0);
    EXPECT_GT(granted, 50000u);
    client.UseChannel(ref);
    EXPECT_TRUE(service.Login().received);
    return ref;
}

class GatewayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    }
};

TEST_F(GatewayE2E, ATcpClientFindsTheNodeAndReachesItsDeviceServiceThroughTheGateway) {
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeProcess runtime(Options(port));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("gateway reachable at <address>0.0.0.0:" + std::to_string(port), kStartMs))
        << runtime.Output();

    GatewayClient client;
    ASSERT_TRUE(client.Connect(port));
    ASSERT_TRUE(client.Start(2, 0));
    const std::optional<GatewayNodeInfo> node = OwnNode(client);
    ASSERT_TRUE(node) << runtime.Output();
    EXPECT_EQ(node->serialNumber, "SN-GW");
    EXPECT_FALSE(node->node.empty());

    // Every older version gets the layout of its own in a resolve-all.
    for (auto [major, minor, layout] : {std::tuple{1, 0, 10}, std::tuple{0, 5, 5}}) {
        SCOPED_TRACE(testing::Message() << major << "." << minor);
        GatewayClient old;
        ASSERT_TRUE(old.Connect(port));
        ASSERT_TRUE(old.Start(static_cast<uint16_t>(major), static_cast<uint16_t>(minor)));
        // Their scan takes the name service's time of a second: asked again if a loaded machine
        // answered later.
        bool found = false;
        for (int attempt = 0; attempt < 5 && !found; ++attempt) {
            for (const Bytes& data : old.ResolveAll(0, nullptr, false)) {
                GatewayNodeInfo info;
                ASSERT_TRUE(ParseGatewayNodeInfo(data, layout, &info));
                found = found || info.node == node->node;
            }
        }
        EXPECT_TRUE(found);
    }

    // A channel to the node: identify, then a long echo, during which the gateway reports progress.
    ServiceClient service(client);
    ServiceReply ident = service.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    EXPECT_FALSE(ident.received) << "no channel yet";
    OpenAndLogIn(client, *node, service);
    ident = service.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    ASSERT_TRUE(ident.received) << runtime.Output();
    ASSERT_TRUE(ident.wellFormed);
    EXPECT_FALSE(ident.Error().has_value());
    ASSERT_NE(ident.Find(8), nullptr);
    const auto started = std::chrono::steady_clock::now();
    while (client.statusReplies() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        ServiceReply echo = service.Call(1, 5, EchoRequest(95000, 95000));
        ASSERT_TRUE(echo.received) << runtime.Output();
        ASSERT_NE(echo.Find(0x53), nullptr);
        EXPECT_EQ(echo.Find(0x53)->content, Bytes(95000, 0x5A));
    }
    EXPECT_GT(client.statusReplies(), 0u);

    // The largest request is taken; one byte more ends the connection without a word.
    GatewayClient limits;
    ASSERT_TRUE(limits.Connect(port));
    ASSERT_TRUE(limits.Send(GatewayRequest(2, 1, 1, Bytes(0x200000, 1))));
    auto reply = limits.Receive(10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, 452);
    ASSERT_TRUE(limits.Send(GatewayRequest(2, 1, 2, {}, 0x200001)));
    EXPECT_TRUE(limits.WaitClosed());

    // Keep-alives: the idle 2.0 client gets them, a 1.0 client does not. The keep-alive is due
    // three seconds after the last send; a loaded machine may send it later. The 1.0 client is
    // watched at least as long as its own would have been due.
    GatewayClient v1;
    ASSERT_TRUE(v1.Connect(port));
    ASSERT_TRUE(v1.Start(1, 0));
    const auto v1Started = std::chrono::steady_clock::now();
    std::optional<GatewayReply> keepalive = client.Receive(30000);
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->kind, 0x0101);
    EXPECT_EQ(keepalive->result, 0x1001);
    EXPECT_EQ(keepalive->requestId, 0u);
    EXPECT_TRUE(keepalive->data.empty());
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - v1Started);
    EXPECT_FALSE(v1.Receive(static_cast<uint32_t>(std::max<int64_t>(500, 3500 - waited.count()))));

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << runtime.Output();
}

// Searches sent together leave the runtime in the same millisecond as router broadcasts; each
// must still find the device (the runtime itself, at the least). Five pipelined on one
// connection, then two clients at the same moment, a few times over.
TEST_F(GatewayE2E, SearchesSentTogetherEachFindTheDevice) {
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeProcess runtime(Options(port));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("gateway reachable at <address>0.0.0.0:" + std::to_string(port), kStartMs))
        << runtime.Output();
    // A scan long enough for a loaded machine's answer (the device answers itself over the
    // loopback; a stalled runtime can take seconds); a lost search gets none however long.
    constexpr uint32_t kScanMs = 10000;
    const Bytes search = [] {
        Bytes content{0, 0, 0, 0};
        const Bytes scan = velmora::test::GwU32(kScanMs);
        content.insert(content.end(), scan.begin(), scan.end());
        return content;
    }();
    const std::u16string ownName(kNodeName.begin(), kNodeName.end());
    // Sends the searches' requests in one write, then counts the device in each one's answers.
    auto searchTogether = [&](GatewayClient& client, int searches, std::vector<int>* pFound) {
        Bytes burst;
        std::vector<uint32_t> ids;
        for (int i = 0; i < searches; ++i) {
            ids.push_back(client.NextId());
            const Bytes request = GatewayRequest(257, 1, ids.back(), search);
            burst.insert(burst.end(), request.begin(), request.end());
        }
        ASSERT_TRUE(client.Send(burst));
        std::map<uint32_t, int> found;
        for (uint32_t id : ids) found[id] = 0;
        size_t finals = 0;
        while (finals < ids.size()) {
            std::optional<GatewayReply> r = client.Receive(kScanMs + 15000);
            ASSERT_TRUE(r) << "a search got no final answer";
            if (!found.count(r->requestId)) continue;
            if (r->kind == velmora::test::kGwFinal) {
                ++finals;
                continue;
            }
            if (r->kind != velmora::test::kGwNodeInfo) continue;
            GatewayNodeInfo info;
            if (ParseGatewayNodeInfo(r->data, 20, &info) && info.nodeName == ownName) ++found[r->requestId];
        }
        for (uint32_t id : ids) pFound->push_back(found[id]);
    };

    GatewayClient a;
    ASSERT_TRUE(a.Connect(port));
    ASSERT_TRUE(a.Start(2, 0));
    std::vector<int> found;
    searchTogether(a, 5, &found);
    EXPECT_EQ(found, std::vector<int>(5, 1)) << runtime.Output();

    GatewayClient b;
    ASSERT_TRUE(b.Connect(port));
    ASSERT_TRUE(b.Start(2, 0));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> foundA, foundB;
        std::thread other([&] { searchTogether(b, 1, &foundB); });
        searchTogether(a, 1, &foundA);
        other.join();
        EXPECT_EQ(foundA, std::vector<int>{1});
        EXPECT_EQ(foundB, std::vector<int>{1});
    }

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << runtime.Output();
}

// One host that connects a hundred times and trickles bytes of requests it never finishes holds
// its share of the gateway's clients and no more: a client of another address is served at once,
// the refusals name the host, and the trickle keeps none of the host's clients past the
// inactivity time-out.
TEST_F(GatewayE2E, OneHostHoldsItsShareOfTheClientsAndATrickleKeepsNoneOfThem) {
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options = Options(port);
    options.settings.push_back({"CmpGateway", "InactivityTimeoutMs", "5000"});
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("gateway reachable at <address>0.0.0.0:" + std::to_string(port), kStartMs))
        << runtime.Output();

    // A request whose content never ends: one byte of it per round.
    const Bytes request = GatewayRequest(1, 1, 1, Bytes(4000, 0));
    std::vector<std::unique_ptr<GatewayClient>> hogs;
    for (int i = 0; i < 100; ++i) {
        auto hog = std::make_unique<GatewayClient>();
        ASSERT_TRUE(hog->Connect(port, 0, "127.0.0.2")) << i;
        ASSERT_TRUE(hog->Send({request[0]}));
        hogs.push_back(std::move(hog));
    }
    GatewayClient other;
    ASSERT_TRUE(other.Connect(port));
    EXPECT_TRUE(other.Start(2, 0)) << runtime.Output();

    // Every host's client ends (refused at once, or at the time-out), however it trickles.
    size_t next = 1;
    size_t open = hogs.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        for (auto& hog : hogs) {
            if (!hog->connected()) continue;
            if (hog->WaitClosed(1) || !hog->Send({request[next]})) {
                hog->Close();
                --open;
            }
        }
        ++next;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(open, 0u) << "bytes that never make a request kept them";
    EXPECT_TRUE(runtime.WaitForOutput("Connection of <address>127.0.0.2</address> refused, the address holds "
                                      "<clients>20</clients> of <max>100</max> clients",
                                      kStartMs))
        << runtime.Output();

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << runtime.Output();
}

// A gateway client's channels to the runtime count for the host the client came from, together
// with the channels that host opens itself: through the gateway one host gets its share and no
// more, and a gateway client of another host still gets a channel.
TEST_F(GatewayE2E, AHostsChannelsThroughTheGatewayCountWithItsOwn) {
    const uint16_t port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    const uint16_t tcpPort = static_cast<uint16_t>(RuntimeProcess::FreePort());
    RuntimeOptions options = Options(port);
    options.settings.push_back({"CmpBlkDrvTcp", "ListenPort", std::to_string(tcpPort)});
    options.settings.push_back({"CmpChannelServer", "MaxChannels", "4"});
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("gateway reachable at <address>0.0.0.0:" + std::to_string(port), kStartMs))
        << runtime.Output();

    GatewayClient host;
    ASSERT_TRUE(host.Connect(port, 0, "127.0.0.2"));
    ASSERT_TRUE(host.Start(2, 0));
    const std::optional<GatewayNodeInfo> node = OwnNode(host);
    ASSERT_TRUE(node) << runtime.Output();
    uint32_t ref = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(host.OpenChannel(node->node, 20000, &ref), 0) << runtime.Output();
    EXPECT_EQ(host.OpenChannel(node->node, 20000, &ref), ERR_NETSERVER_NO_CHANNEL);
    // Nor does the host get another over its own connection.
    {
        OnlineClient direct("127.0.0.2");
        EXPECT_EQ(direct.Connect(tcpPort), ERR_NETSERVER_NO_CHANNEL) << runtime.Output();
    }

    // A gateway client of another host gets the last channel and is served on it.
    GatewayClient other;
    ASSERT_TRUE(other.Connect(port, 0, "127.0.0.3"));
    ASSERT_TRUE(other.Start(2, 0));
    ASSERT_EQ(other.OpenChannel(node->node, 20000, &ref), 0) << runtime.Output();
    other.UseChannel(ref);
    ServiceClient service(other);
    EXPECT_TRUE(service.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << runtime.Output();
}

// The peer program (GwShmPeer) with its standard streams: the gateway stream on stdin and
// stdout, its report lines on stderr.
class ShmPeer {
public:
    ShmPeer(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        for (int fd : {in[1], out[0], err[0]}) posix_spawn_file_actions_addclose(&actions, fd);
        const std::string program = std::string(VELMORA_BIN_DIR) + "/GwShmPeer";
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {in[0], out[1], err[1]}) close(fd);
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        client.Adopt(out[0], in[1]);
        err_ = err[0];
        reader_ = std::thread([this] {
            char c = 0;
            std::string line;
            while (read(err_, &c, 1) == 1) {
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                std::lock_guard<std::mutex> guard(lock_);
                lines_.push_back(line);
                line.clear();
            }
        });
    }
    ~ShmPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        client.Close();
        if (reader_.joinable()) reader_.join();
        if (err_ >= 0) close(err_);
    }
    ShmPeer(const ShmPeer&) = delete;
    ShmPeer& operator=(const ShmPeer&) = delete;

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    bool WaitLine(const std::string& line, int ms = 10000) {
        for (int i = 0; i < ms; i += 5) {
            for (const std::string& l : Lines()) {
                if (l == line) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The exit code, once the program ended by itself.
    std::optional<int> Exit(int ms = 10000) {
        for (int i = 0; i < ms; i += 5) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }
    // The sizes of the blocks received so far.
    std::vector<RTS_UI32> Blocks() {
        std::vector<RTS_UI32> sizes;
        for (const std::string& l : Lines()) {
            if (l.rfind("block ", 0) == 0) sizes.push_back(static_cast<RTS_UI32>(std::stoul(l.substr(6))));
        }
        return sizes;
    }

    GatewayClient client;

private:
    pid_t pid_ = -1;
    int err_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

bool Contains(const std::vector<RTS_UI32>& all, const std::vector<RTS_UI32>& run) {
    for (size_t i = 0; i + run.size() <= all.size(); ++i) {
        if (std::equal(run.begin(), run.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
}

TEST_F(GatewayE2E, AProcessOnTheSharedMemoryDriverGetsALongReplyInBlocks) {
    RuntimeProcess runtime(Options(static_cast<uint16_t>(RuntimeProcess::FreePort())));
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForOutput("Listening for connections on SharedMemory: <name>GWDrvSharedMemShm", kStartMs));
    // The segment is the runtime's user's alone.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/velmora-shm." + pal::SharedObjectScope() + "GWDrvSharedMemShm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ShmPeer peer({"GWDrvSharedMemShm", "4"});
    ASSERT_TRUE(peer.WaitLine("connected")) << runtime.Output();
    GatewayClient& client = peer.client;
    ASSERT_TRUE(client.Start(2, 0));
    const std::optional<GatewayNodeInfo> node = OwnNode(client);
    ASSERT_TRUE(node) << runtime.Output();
    ServiceClient service(client);
    OpenAndLogIn(client, *node, service);

    // An echo whose reply message has exactly 25000 bytes: its size found by a first one.
    ServiceReply probe = service.Call(1, 5, EchoRequest(4, 24000));
    ASSERT_TRUE(probe.received);
    const RTS_UI32 probeSize = 20 + probe.contentSize;
    RTS_UI32 replyLength = 24000 + (25000 - probeSize);
    const size_t before = peer.Blocks().size();
    ServiceReply echo = service.Call(1, 5, EchoRequest(4, replyLength));
    ASSERT_TRUE(echo.received);
    ASSERT_EQ(20 + echo.contentSize, 25000u);
    // The peer reports its blocks on its own stream, which the test reads on another thread.
    for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !Contains(peer.Blocks(), {16, 10000, 10000, 5000}) && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<RTS_UI32> blocks = peer.Blocks();
    EXPECT_TRUE(Contains(std::vector<RTS_UI32>(blocks.begin() + static_cast<std::ptrdiff_t>(before), blocks.end()),
                         {16, 10000, 10000, 5000}));

    // The end of its input disconnects the slot.
    client.ShutdownSending();
    EXPECT_TRUE(peer.WaitLine("disconnected"));
    EXPECT_EQ(peer.Exit(), 0);

    // A block length beyond the data segment, written by the other process: the gateway
    // closes that connection and goes on.
    ShmPeer bad({"GWDrvSharedMemShm", "4", "bad-length"});
    ASSERT_TRUE(bad.WaitLine("connected"));
    ASSERT_TRUE(bad.client.Send(GatewayRequest(1, 1, 1, velmora::test::GwVersionContent(2, 0))));
    EXPECT_TRUE(bad.WaitLine("closed"));
    EXPECT_EQ(bad.Exit(), 4);
    EXPECT_TRUE(runtime.WaitForOutput("GWCommDrvShm: Invalid block in slot <slot>4</slot>", 60000));
    ShmPeer after({"GWDrvSharedMemShm", "4"});
    ASSERT_TRUE(after.WaitLine("connected"));
    EXPECT_TRUE(after.client.Start(1, 0));

    ASSERT_TRUE(runtime.Signal(SIGTERM));
    const auto code = runtime.WaitExit(kStartMs);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << runtime.Output();
    // The exit closes the slot in use.
    EXPECT_TRUE(after.WaitLine("closed"));
}

}  // namespace
