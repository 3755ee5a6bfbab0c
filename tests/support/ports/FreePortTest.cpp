// The ports the tests hand to their servers, in a network of the test's own whose range of
// system-chosen ports is a few ports wide, so that the system's choice is known.
#include "NetNamespace.h"
#include "RuntimeProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using velmora::test::RuntimeProcess;

// Outside every range below.
constexpr uint16_t kServerPort = 41100;

// The range of ports the system chooses from in the calling thread's network.
bool SetPortRange(unsigned low, unsigned high) {
    const char* path = "/proc/sys/net/ipv4/ip_local_port_range";
    std::ofstream(path) << low << " " << high;
    unsigned readLow = 0;
    unsigned readHigh = 0;
    std::ifstream(path) >> readLow >> readHigh;
    return readLow == low && readHigh == high;
}

sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

bool Bind(int fd, const sockaddr_in& address) {
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

// What the servers under test do with their port: SO_REUSEADDR, the wildcard address, listen.
bool WildcardBindTakes(unsigned port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const bool taken = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                       Bind(fd, Address("0.0.0.0", static_cast<uint16_t>(port))) && listen(fd, 1) == 0;
    if (fd >= 0) close(fd);
    return taken;
}

// A server on 127.0.0.1 whose clients close first, as the tests' clients do at the end of a
// test: each leaves its port in TIME_WAIT on the address it connected from.
class ClosedFirst {
public:
    ClosedFirst() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        ok_ = listener_ >= 0 && setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
              Bind(listener_, Address("127.0.0.1", kServerPort)) && listen(listener_, 4) == 0;
    }
    ~ClosedFirst() {
        if (listener_ >= 0) close(listener_);
    }

    bool ok() const { return ok_; }

    bool Leave(const char* from, uint16_t port) {
        const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = Address("127.0.0.1", kServerPort);
        if (client < 0 || !Bind(client, Address(from, port)) ||
            connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
            if (client >= 0) close(client);
            return false;
        }
        const int accepted = accept(listener_, nullptr, nullptr);
        close(client);
        char c = 0;
        const bool ended = accepted >= 0 && recv(accepted, &c, 1, 0) == 0;
        if (accepted >= 0) close(accepted);
        return ended;
    }

private:
    int listener_;
    bool ok_ = false;
};

TEST(FreePort, HandsOutOnlyPortsTheWildcardBindTakesAndNoneTwiceInARow) {
    velmora::test::RunInNewNetNamespace([] {
        if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no ip tool to bring the loopback up";
        ASSERT_EQ(velmora::test::RunProgram({"ip", "link", "set", "lo", "up"}, true), 0);
        if (!SetPortRange(41000, 41001)) GTEST_SKIP() << "the port range of the network cannot be set here";
        ClosedFirst server;
        ASSERT_TRUE(server.ok());
        ASSERT_TRUE(server.Leave("127.0.0.2", 41000));
        ASSERT_TRUE(server.Leave("127.0.0.3", 41001));
        ASSERT_FALSE(WildcardBindTakes(41000)) << "a TIME_WAIT on 127.0.0.2 keeps the port from a server";
        EXPECT_EQ(RuntimeProcess::FreePort(), 0u) << "no port of the range is free on every address";

        ASSERT_TRUE(SetPortRange(41000, 41003));
        const unsigned first = RuntimeProcess::FreePort();
        const unsigned second = RuntimeProcess::FreePort();
        EXPECT_NE(first, second) << "a start picks its ports in a row";
        for (const unsigned port : {first, second}) {
            EXPECT_TRUE(port == 41002 || port == 41003) << port;
            EXPECT_TRUE(WildcardBindTakes(port)) << port;
        }
        EXPECT_EQ(RuntimeProcess::FreePort(), 0u) << "both free ports wait for their servers";
    });
}

}  // namespace
