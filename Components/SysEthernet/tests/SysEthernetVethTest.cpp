// Raw Ethernet on a real interface: a veth pair in a network namespace of its own, the runtime
// started in it with the driver on its AF_PACKET backend, the adapter opened by the MAC of one
// end, a raw socket on the other end. Needs CAP_NET_ADMIN and CAP_NET_RAW (root) and the "ip"
// tool; skipped without them.
#include "EthTestSupport.h"

#include "NetNamespace.h"
#include "PalNet.h"
#include "PalTime.h"
#include "SysEthernetPrivate.h"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ethtest {
namespace {

using velmora::test::PacketPeer;

constexpr const char* kDriverEnd = "zqeth0";
constexpr const char* kPeerEnd = "zqethpeer0";

// /proc/net is the main thread's namespace; this thread's own is under thread-self.
constexpr const char* kNetProc = "/proc/thread-self/net/";

// Frames the interface has received so far.
uint64_t ReceivedOn(const char* name) {
    std::ifstream table(std::string(kNetProc) + "dev");
    std::string line;
    const std::string wanted = std::string(name) + ":";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string iface;
        uint64_t bytes = 0, packets = 0;
        fields >> iface >> bytes >> packets;
        if (iface == wanted) return packets;
    }
    return 0;
}

// True once the interface has received `count` frames and no packet socket on it holds unread
// ones: the driver's receiver has taken them all into its ring.
bool DeliveredToTheDriver(const char* name, uint64_t count, uint32_t withinMs) {
    const std::string index = std::to_string(if_nametoindex(name));
    const uint64_t deadline = pal::ClockNs() + withinMs * 1000000ull;
    while (pal::ClockNs() < deadline) {
        bool busy = ReceivedOn(name) < count;
        std::ifstream table(std::string(kNetProc) + "packet");
        std::string line;
        std::getline(table, line);  // the column names
        while (!busy && std::getline(table, line)) {
            std::istringstream fields(line);
            std::string sk, refs, type, proto, iface, running, rmem;
            fields >> sk >> refs >> type >> proto >> iface >> running >> rmem;
            if (iface == index && rmem != "0") busy = true;
        }
        if (!busy) return true;
        usleep(1000);
    }
    return false;
}

class VethTest : public EthRuntime {
protected:
    void Scenario();

    SysEthernetFrame* ReceiveOurs(SysEthernetAdapterHandle h, uint32_t withinMs) {
        const uint64_t deadline = pal::ClockNs() + withinMs * 1000000ull;
        RTS_RESULT result = ERR_FAILED;
        while (pal::ClockNs() < deadline) {
            SysEthernetFrame* frame = SysEthernetEthFrameReceive(h, &result);
            if (frame == nullptr) {
                usleep(1000);
                continue;
            }
            if (frame->ulLength >= 14 && ((frame->abyData[12] << 8) | frame->abyData[13]) == kEtherType) return frame;
            SysEthernetFrameRelease(frame);
        }
        return nullptr;
    }
};

// Adds the veth pair in the calling thread's namespace; *pDriverEnd is the driver's end.
void AddPair(pal::NetInterface* pDriverEnd) {
    ASSERT_TRUE(velmora::test::AddVethPair(kDriverEnd, kPeerEnd));
    std::vector<pal::NetInterface> interfaces;
    ASSERT_EQ(pal::NetListInterfaces(&interfaces), ERR_OK);
    auto driverEnd = std::find_if(interfaces.begin(), interfaces.end(),
                                  [](const pal::NetInterface& itf) { return itf.name == kDriverEnd; });
    ASSERT_NE(driverEnd, interfaces.end());
    *pDriverEnd = *driverEnd;
}

void VethTest::Scenario() {
    pal::NetInterface driverEnd;
    ASSERT_NO_FATAL_FAILURE(AddPair(&driverEnd));

    Start(Options{"packet"});
    PacketPeer peer(kPeerEnd);
    ASSERT_TRUE(peer.ok());
    RTS_RESULT result = ERR_FAILED;
    SysEthernetAdapterHandle h = SysEthernetAdapterOpen(driverEnd.mac.data(), 6, &result);
    ASSERT_EQ(result, ERR_OK);

    // Out through the runtime, in at the peer.
    const Bytes out = MakeFrame(1, 1514);
    SysEthernetFrame frame{};
    frame.ulLength = 1514;
    memcpy(frame.abyData, out.data(), out.size());
    ASSERT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_OK);
    Bytes arrived;
    ASSERT_TRUE(peer.Receive(kEtherType, &arrived, 60000));
    EXPECT_EQ(arrived, out);
    // Too long for the wire: refused, nothing sent.
    frame.ulLength = 1515;
    EXPECT_EQ(SysEthernetEthFrameSend(h, &frame), ERR_PARAMETER);
    EXPECT_FALSE(peer.Receive(kEtherType, &arrived, 50));

    // Nothing waiting: answered at once, silently.
    while (SysEthernetFrame* stray = SysEthernetEthFrameReceive(h, &result)) SysEthernetFrameRelease(stray);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_TRUE(Logged("ethdev read error").empty());

    // In at the peer, out of the runtime.
    const Bytes in = MakeFrame(3, 60);
    ASSERT_TRUE(peer.Send(in));
    SysEthernetFrame* got = ReceiveOurs(h, 2000);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Bytes(got->abyData, got->abyData + got->ulLength), in);
    SysEthernetFrameRelease(got);

    // 450 frames in while nobody reads: the newest 400 are kept, in order.
    const uint64_t before = ReceivedOn(kDriverEnd);
    for (RTS_UI32 burst = 0; burst < 9; ++burst) {
        for (RTS_UI32 i = 0; i < 50; ++i) ASSERT_TRUE(peer.Send(MakeFrame(1000 + burst * 50 + i, 60)));
        ASSERT_TRUE(DeliveredToTheDriver(kDriverEnd, before + (burst + 1) * 50, 2000));
    }
    std::vector<RTS_UI32> sequences;
    while (SysEthernetFrame* f = SysEthernetEthFrameReceive(h, &result)) {
        if (((f->abyData[12] << 8) | f->abyData[13]) == kEtherType) sequences.push_back(SequenceOf(f->abyData, f->ulLength));
        SysEthernetFrameRelease(f);
    }
    ASSERT_EQ(sequences.size(), 400u);
    for (RTS_UI32 i = 0; i < 400; ++i) EXPECT_EQ(sequences[i], 1050 + i) << i;

    EXPECT_EQ(SysEthernetAdapterClose(h), ERR_OK);
    Stop();
}

TEST_F(VethTest, FramesCrossARealInterface) {
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no \"ip\" tool";
    // The runtime's threads, started from the scenario's thread, share its namespace.
    velmora::test::RunInNewNetNamespace([this] { Scenario(); });
}

// Holds the bind thread up before a bind until the test lets it go (a minute at most), and
// counts the binds it has tried.
namespace heldbind {
std::atomic<bool> held{false};
std::atomic<int> tried{0};
void Hook(bool done) {
    if (done) {
        tried.fetch_add(1);
        return;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (held.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace heldbind

// An open that gave up waiting for the bind answered failure: a bind that lands later must not
// leave the adapter bound for it, or every later open answers "one at a time" while no one has
// the adapter open. The driver's loopback adapter stands in for the veth end.
TEST_F(VethTest, ABindThatLandsAfterItsOpenGaveUpIsUndone) {
    if (!velmora::test::HaveIpTool()) GTEST_SKIP() << "no \"ip\" tool";
    velmora::test::RunInNewNetNamespace([this] {
        pal::NetInterface driverEnd;
        ASSERT_NO_FATAL_FAILURE(AddPair(&driverEnd));
        Start();

        heldbind::held = true;
        heldbind::tried = 0;
        syseth::SysEthernetSetBindHookForTests(&heldbind::Hook);
        openethernet_struct open{};
        open.ulMacLength = 6;
        memcpy(open.abyMac, driverEnd.mac.data(), 6);
        openethernet(&open);
        EXPECT_EQ(open.OpenEthernet, ERR_FAILED);
        heldbind::held = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (heldbind::tried.load() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        syseth::SysEthernetSetBindHookForTests(nullptr);
        ASSERT_EQ(heldbind::tried.load(), 1) << "the bind thread never went on";
        ZQEthDevLoopbackState state{};
        inspect(&state);
        EXPECT_EQ(state.Open, 0u) << "the adapter is still bound for an open that answered failure";

        openethernet_struct again = open;
        again.OpenEthernet = ERR_NO_OBJECT;
        openethernet(&again);
        EXPECT_EQ(again.OpenEthernet, ERR_OK);
        closeethernet_struct close{nullptr, ERR_FAILED};
        closeethernet(&close);
        EXPECT_EQ(close.CloseEthernet, ERR_OK);
    });
}

}  // namespace
}  // namespace ethtest
