// The first whole online session against the runtime program: a client on the project's own
// stack connects over TCP, opens a channel, identifies the device, logs in, writes and reads a
// setting, reads the log, sends a message of 95 000 bytes through the device group's echo and
// gets it back, and closes the channel.
#include "CmpChannelServerItf.h"
#include "OnlineClient.h"
#include "RuntimeOnFreePort.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

using velmora::test::Bytes;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI16 kReplyFlag = 0x80;

Bytes Pattern(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<RTS_UI8>((i * 7 + i / 251) & 0xFF);
    return b;
}

Bytes Le32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}

Bytes EchoRequest(const Bytes& data) {
    return TagBuilder()
        .Data(0x51, Le32(static_cast<RTS_UI32>(data.size())))
        .Data(0x52, Le32(static_cast<RTS_UI32>(data.size())))
        .Data(0x53, data)
        .Build();
}

// The test's peer program (tools/OnlinePeer) in a process of its own, with its output read.
class PeerProcess {
public:
    PeerProcess(uint16_t port, int channels, const std::string& from = "127.0.0.1") {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = std::string(VELMORA_BIN_DIR) + "/OnlinePeer";
        const std::string portText = std::to_string(port);
        const std::string count = std::to_string(channels);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(portText.c_str()),
                        const_cast<char*>(count.c_str()), const_cast<char*>(from.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~PeerProcess() {
        Kill();
        if (out_ >= 0) close(out_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Its first line of output (up to the time-out, or until it ends).
    std::string FirstLine(uint32_t timeoutMs) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char c = 0;
            if (read(out_, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }
    // Ends it at once, as a crash would: its connection closes without a word.
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

class OnlineSessionE2E : public velmora::test::RuntimeOnFreePort {};

TEST_F(OnlineSessionE2E, IdentifyLoginSettingsLogEchoAndCloseOverAChannel) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    // Four channels of 100000 bytes: the server's capacity after the slot ring, below 100000.
    EXPECT_GT(online.bufferSize(), 95000u);
    EXPECT_LT(online.bufferSize(), 100000u);
    ServiceClient client(online);

    // Identify: the runtime answers with the identity check, the channel count among the rest.
    ServiceReply ident = client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build());
    ASSERT_TRUE(ident.received) << runtime_->Output();
    EXPECT_EQ(ident.serviceGroup, 1 | kReplyFlag);
    ASSERT_TRUE(ident.wellFormed);
    ASSERT_NE(ident.Find(8), nullptr);
    EXPECT_EQ(ident.Find(8)->U16(), 4);

    // Login binds a session to the channel; the services behind it need it.
    ServiceReply login = client.Login();
    ASSERT_TRUE(login.received);
    EXPECT_NE(client.session() & 0x80000000u, 0u) << runtime_->Output();

    // A setting written through the settings group reaches the configuration file and reads back
    // (the priority of a task nobody has: it changes nothing else).
    const Bytes write =
        TagBuilder().Begin(0x81).Text(0x10, "SysTask").Text(0x11, "OSPriority.E2E").U32(0x12, 42).End().Build();
    ServiceReply written = client.Call(6, 2, write);
    ASSERT_TRUE(written.received) << runtime_->Output();
    ASSERT_NE(written.Find(1), nullptr) << runtime_->Output();
    EXPECT_EQ(written.Find(1)->U16(), 0);
    std::ifstream file(runtime_->File("VelmoraControl.cfg"));
    std::stringstream config;
    config << file.rdbuf();
    EXPECT_NE(config.str().find("[SysTask]"), std::string::npos) << config.str();
    EXPECT_NE(config.str().find("OSPriority.E2E=42"), std::string::npos) << config.str();
    ServiceReply read =
        client.Call(6, 1, TagBuilder().Begin(0x81).Text(0x10, "SysTask").Text(0x11, "OSPriority.E2E").End().Build());
    ASSERT_TRUE(read.received);
    ASSERT_NE(read.Find(1), nullptr);
    EXPECT_EQ(read.Find(1)->U16(), 0);
    EXPECT_EQ(read.Find(1)->U32(2), 42u);

    // The log group hands out the runtime's own entries, the channel layer's among them.
    ServiceReply log = client.Call(5, 1, TagBuilder().Text(1, "PlcLog").Build());
    ASSERT_TRUE(log.received);
    ASSERT_TRUE(log.wellFormed);
    std::string texts;
    for (const auto& tag : log.tags) {
        const auto* text = tag.Find(4);
        if (tag.id == 0x82 && text != nullptr) texts.append(text->content.begin(), text->content.end()).push_back('\n');
    }
    EXPECT_NE(texts.find("Running as network server"), std::string::npos) << texts;
    EXPECT_NE(texts.find("channels available, each of the size"), std::string::npos) << texts;

    // 95 000 bytes each way through the echo service.
    const Bytes data = Pattern(95000);
    ServiceReply reply = client.Call(1, 5, EchoRequest(data));
    ASSERT_TRUE(reply.received) << runtime_->Output();
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_NE(reply.Find(1), nullptr);
    EXPECT_EQ(reply.Find(1)->U16(), 0);
    ASSERT_NE(reply.Find(0x53), nullptr);
    EXPECT_EQ(reply.Find(0x53)->content, data);

    // A second request on the same channel still works after the large one.
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);

    EXPECT_EQ(online.Close(), ERR_OK);
    EXPECT_TRUE(runtime_->WaitForOutput("closed by request", 60000)) << runtime_->Output();
}

// Echo round trips on every channel the runtime has, side by side, for a while: no channel is
// closed as timed out while it is busy (the runtime's check of a channel's silence once read
// the clock before a receive thread stored a newer time, and took the wrap for a silence).
// Each channel goes on for two seconds and for a number of round trips at least, however
// slowly a loaded machine serves them.
TEST_F(OnlineSessionE2E, BusyChannelsSideBySideStayOpen) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    // Three channels: all one client may hold of the four.
    std::vector<uint16_t> handles = {online.handle()};
    for (int i = 1; i < 3; ++i) {
        uint16_t handle = 0;
        ASSERT_EQ(online.OpenChannel(port_, &handle), ERR_OK) << runtime_->Output();
        handles.push_back(handle);
    }
    std::atomic<int> failures{0};
    std::vector<int> roundTrips(handles.size(), 0);
    std::vector<std::thread> threads;
    constexpr int kMinRoundTrips = 10;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i = 0; i < handles.size(); ++i) {
        threads.emplace_back([&, i] {
            OnlineChannel channel(online, handles[i]);
            ServiceClient client(channel);
            if (!client.Login().received) {
                ++failures;
                return;
            }
            const Bytes data = Pattern(200 + 700 * i);
            for (auto now = std::chrono::steady_clock::now(); (now < end || roundTrips[i] < kMinRoundTrips) && now < bound;
                 now = std::chrono::steady_clock::now()) {
                ServiceReply reply = client.Call(1, 5, EchoRequest(data));
                const auto* echoed = reply.Find(0x53);
                if (!reply.received || echoed == nullptr || echoed->content != data) {
                    ++failures;
                    return;
                }
                ++roundTrips[i];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << runtime_->Output();
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_GE(roundTrips[i], kMinRoundTrips) << "channel " << i;
        EXPECT_EQ(online.channelError(handles[i]), ERR_OK) << "channel " << i;
    }
    EXPECT_EQ(runtime_->Output().find("Channel timeout"), std::string::npos) << runtime_->Output();
}

// A peer that takes every channel it may and then vanishes (killed: its connection ends without
// a close) blocks no one: the runtime closes the channels of that connection as soon as the
// connection closes, not after the channel time-out of 30 s. A second peer, from another host,
// takes the last channel.
TEST_F(OnlineSessionE2E, ChannelsOfAConnectionThatEndsAreFreeForTheNextClient) {
    PeerProcess peer(port_, 3);
    ASSERT_EQ(peer.FirstLine(20000), "opened 3") << runtime_->Output();
    PeerProcess last(port_, 1, "127.0.0.2");
    ASSERT_EQ(last.FirstLine(20000), "opened 1") << runtime_->Output();
    OnlineClient online;
    EXPECT_EQ(online.Connect(port_), ERR_NETSERVER_NO_CHANNEL) << runtime_->Output();

    // Ten seconds leave a loaded machine room and are still far below the channel time-out.
    peer.Kill();
    const auto killed = std::chrono::steady_clock::now();
    RTS_RESULT result = ERR_FAILED;
    while ((result = online.Connect(port_)) == ERR_NETSERVER_NO_CHANNEL &&
           std::chrono::steady_clock::now() - killed < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(result, ERR_OK) << runtime_->Output();
    EXPECT_TRUE(runtime_->WaitForOutput("lost: closing channel", 60000)) << runtime_->Output();
    ServiceClient client(online);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received);
}

}  // namespace
