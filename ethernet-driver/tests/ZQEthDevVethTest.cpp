// The driver on a real interface: a veth pair in a network namespace of its own, the
// driver bound to one end, a raw socket on the other. Needs CAP_NET_ADMIN and CAP_NET_RAW
// and the "ip" tool; skipped without them.
#include "PalTime.h"
#include "PktDevice.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zqethdev::test {
namespace {

constexpr const char* kDriverEnd = "zqdrv0";
constexpr const char* kPeerEnd = "zqpeer0";
constexpr uint16_t kEtherType = 0x88B5;

bool HaveIpTool() { return std::system("ip -V >/dev/null 2>&1") == 0; }

// A raw socket on the peer end: what the driver sends arrives here, what it sends the driver receives.
class Peer {
public:
    explicit Peer(const char* name) {
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = static_cast<int>(if_nametoindex(name));
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    bool Send(const std::vector<uint8_t>& frame) {
        return ::send(fd_, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
    }
    // The next incoming frame of our EtherType, within the deadline.
    bool ReceiveOurs(std::vector<uint8_t>* frame, uint32_t withinMs) {
        const uint64_t deadline = pal::ClockNs() + withinMs * 1000000ull;
        for (;;) {
            const uint64_t now = pal::ClockNs();
            if (now >= deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>((deadline - now) / 1000000 + 1)) <= 0) continue;
            uint8_t buffer[2048];
            sockaddr_ll from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
            if (((buffer[12] << 8) | buffer[13]) != kEtherType) continue;
            frame->assign(buffer, buffer + n);
            return true;
        }
    }

private:
    int fd_ = -1;
};

// The interface's promiscuity count as the kernel reports it (the flags word shows only
// what a user set, not what a packet socket asked for).
int Promiscuity(const char* name) {
    std::string command = std::string("ip -d link show ") + name + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
    size_t at = output.find("promiscuity ");
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 12);
}

// Polls the device for the next frame of our EtherType within the deadline.
bool DriverReceiveOurs(PktDevice& dev, std::vector<uint8_t>* frame, uint32_t withinMs) {
    const uint64_t deadline = pal::ClockNs() + withinMs * 1000000ull;
    while (pal::ClockNs() < deadline) {
        uint32_t bytes = 0;
        if (dev.Receive(frame, &bytes)) {
            if (frame->size() >= 14 && (((*frame)[12] << 8) | (*frame)[13]) == kEtherType) return true;
            continue;
        }
        if (bytes != PKT_ERR_NO_FRAME) return false;
        pal::SleepMs(1);
    }
    return false;
}

void RunInOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        GTEST_SKIP() << "no network namespace of our own: " << std::strerror(errno);
    }
    std::string create = std::string("ip link add ") + kDriverEnd + " type veth peer name " + kPeerEnd;
    ASSERT_EQ(std::system(create.c_str()), 0);
    for (const char* end : {kDriverEnd, kPeerEnd}) {
        // IPv6 would add neighbour discovery traffic of its own; our frames carry their own EtherType anyway.
        std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + end + "/disable_ipv6") << "1";
        ASSERT_EQ(std::system((std::string("ip link set ") + end + " up").c_str()), 0);
    }

    PktDevice dev(ZQETHDEV_BACKEND_PACKET);
    ASSERT_TRUE(dev.Ready());
    Peer peer(kPeerEnd);
    ASSERT_TRUE(peer.ok());
    uint32_t bytes = 0;
    EXPECT_FALSE(dev.Bind(u"no-such-if", &bytes));
    EXPECT_EQ(bytes, PKT_ERR_ADAPTER);
    ASSERT_TRUE(dev.Bind(u"zqdrv0", &bytes));
    EXPECT_EQ(Promiscuity(kDriverEnd), 1);

    // Nothing waiting yet: code 4, no waiting.
    std::vector<uint8_t> frame;
    while (dev.Receive(&frame, &bytes)) {
    }
    EXPECT_EQ(bytes, PKT_ERR_NO_FRAME);

    // Out through the driver, in at the peer.
    std::vector<uint8_t> out = MakeFrame(1, 1514);
    ASSERT_TRUE(dev.Send(out, &bytes));
    EXPECT_EQ(bytes, 1514u);
    std::vector<uint8_t> arrived;
    ASSERT_TRUE(peer.ReceiveOurs(&arrived, 2000));
    EXPECT_EQ(arrived, out);

    // Too long for the wire: refused, nothing sent.
    EXPECT_FALSE(dev.Send(MakeFrame(2, 1515), &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(peer.ReceiveOurs(&arrived, 50));

    // In at the peer, out of the driver; a unicast frame to another station comes in too.
    std::vector<uint8_t> in = MakeFrame(3, 60);
    const uint8_t stranger[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(in.data(), stranger, 6);
    ASSERT_TRUE(peer.Send(in));
    ASSERT_TRUE(DriverReceiveOurs(dev, &frame, 2000));
    EXPECT_EQ(frame, in);
    // The driver's own sends do not come back to it.
    ASSERT_TRUE(dev.Send(MakeFrame(4, 60), &bytes));
    EXPECT_FALSE(DriverReceiveOurs(dev, &frame, 50));

    ASSERT_TRUE(dev.Unbind(&bytes));
    EXPECT_EQ(Promiscuity(kDriverEnd), 0);
}

TEST(ZQEthDevVethTest, FramesCrossARealInterface) {
    unsetenv(ZQETHDEV_BACKEND_ENV);
    if (!HaveIpTool()) GTEST_SKIP() << "no \"ip\" tool";
    // A thread of its own: the namespace it enters goes with it, the rest of the process stays out.
    std::thread scenario(RunInOwnNetworkNamespace);
    scenario.join();
}

}  // namespace
}  // namespace zqethdev::test
