// The driver on a real interface: a veth pair in a network namespace of its own, the
// driver bound to one end, a raw socket on the other. Needs CAP_NET_ADMIN and CAP_NET_RAW
// and the "ip" tool; skipped without them.
#include "NetNamespace.h"
#include "PalTime.h"
#include "PktDevice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zqethdev::test {
namespace {

using velmora::test::PacketPeer;

constexpr const char* kDriverEnd = "zqdrv0";
constexpr const char* kPeerEnd = "zqpeer0";
constexpr uint16_t kEtherType = 0x88B5;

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

void FramesCrossTheVethPair() {
    ASSERT_TRUE(velmora::test::AddVethPair(kDriverEnd, kPeerEnd));

    PktDevice dev(ZQETHDEV_BACKEND_PACKET);
    ASSERT_TRUE(dev.Ready());
    PacketPeer peer(kPeerEnd);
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
    ASSERT_TRUE(peer.Receive(kEtherType, &arrived, 2000));
    EXPECT_EQ(arrived, out);

    // Too long for the wire: refused, nothing sent.
    EXPECT_FALSE(dev.Send(MakeFrame(2, 1515), &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_FALSE(peer.Receive(kEtherType, &arrived, 50));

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
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no \"ip\" tool";
    velmora::test::RunInNewNetNamespace(FramesCrossTheVethPair);
}

}  // namespace
}  // namespace zqethdev::test
