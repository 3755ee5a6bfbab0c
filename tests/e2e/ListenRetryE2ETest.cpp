// The runtime program started while another process still holds its online port: it keeps
// trying to listen and serves the port as soon as it is free.
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using velmora::test::Bytes;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::TagBuilder;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kStartMs = 120000;

// A plain listener on every address of the port, as a previous process would leave it.
int HoldPort(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ListenRetryE2E, APortHeldAtStartIsServedOnceItIsFree) {
    if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
    const auto port = static_cast<uint16_t>(RuntimeProcess::FreePort());
    const int holder = HoldPort(port);
    ASSERT_GE(holder, 0);
    const Clock::time_point held = Clock::now();

    RuntimeOptions options;
    options.settings = {{"CmpBlkDrvTcp", "ListenPort", std::to_string(port)}};
    RuntimeProcess runtime(options);
    ASSERT_TRUE(runtime.Start()) << runtime.Error();
    ASSERT_TRUE(runtime.WaitReady(kStartMs)) << runtime.Output();
    const std::string failed = "Failed to configure the listening socket on port <port>" + std::to_string(port) + "</port>";
    EXPECT_TRUE(runtime.WaitForOutput(failed, kStartMs)) << runtime.Output();

    // The port stays taken for three seconds, then the other process lets it go.
    std::this_thread::sleep_until(held + std::chrono::seconds(3));
    close(holder);
    const Clock::time_point freed = Clock::now();

    OnlineClient online;
    RTS_RESULT connected = ERR_FAILED;
    while ((connected = online.Connect(port, 100000, 1000)) != ERR_OK && Clock::now() - freed < std::chrono::seconds(20)) {
    }
    // The runtime tries every second: a connection within the loop's twenty seconds tells a retry
    // from none, and leaves a loaded machine room (a bound of its own on the moment measured the
    // machine's load, not the runtime).
    ASSERT_EQ(connected, ERR_OK) << runtime.Output();
    ServiceClient client(online);
    EXPECT_TRUE(client.Call(1, 1, TagBuilder().Data(1, Bytes(12, 0)).Build()).received) << "identify";

    EXPECT_TRUE(runtime.WaitForOutput("Listening on port <port>" + std::to_string(port) + "</port>", kStartMs));
    EXPECT_EQ(Count(runtime.Output(), failed), 1u) << "the failure is logged once";
    online.Close();
    runtime.Signal(SIGTERM);
    const auto status = runtime.WaitExit(kStartMs);
    EXPECT_TRUE(status.has_value() && *status == 0) << runtime.Output();
}

}  // namespace
