// Finding runtimes on a network: two hosts joined by a veth pair, each in a network namespace
// of its own. On one runs the runtime (and a second one on the same address), on the other the
// test scans with a broadcast resolve-all as a programming system does, over plain UDP.
#include "NameServicePackets.h"
#include "NameServicePeer.h"
#include "NetNamespace.h"
#include "RuntimeProcess.h"
#include "SysTargetItf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

using velmora::test::Datagram;
using velmora::test::NetNamespace;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::RunProgram;
using velmora::test::UdpPeer;

namespace {

constexpr uint32_t kStartMs = 120000;
constexpr uint8_t kProtocolServer = 3, kProtocolClient = 4;
constexpr uint16_t kScannerWord = 0x0302;  // port index 3, host 2 of the /24

struct Identity {
    NSIdentification id{};
    std::u16string node, device, vendor;
    std::string serial;
};

std::u16string NameAt(const velmora::test::Bytes& b, uint32_t off, uint32_t chars) {
    std::u16string s;
    for (uint32_t i = 0; i < chars; ++i) s.push_back(static_cast<char16_t>(NSGet16(b.data() + off + 2 * i)));
    return s;
}

bool ParseReply(const Datagram& d, Identity* out) {
    const velmora::test::ParsedBlock block = velmora::test::ParseRouterBlock(d.data);
    if (!block.ok || block.protocol != kProtocolClient) return false;
    velmora::test::Bytes packet = block.payload;
    if (NSReadIdentification(packet.data(), static_cast<RTS_UI32>(packet.size()), &out->id) != ERR_OK) return false;
    out->node = NameAt(packet, out->id.ulNodeNameOff, out->id.usNodeNameLength);
    out->device = NameAt(packet, out->id.ulDeviceNameOff, out->id.usDeviceNameLength);
    out->vendor = NameAt(packet, out->id.ulVendorNameOff, out->id.usVendorNameLength);
    out->serial.assign(reinterpret_cast<const char*>(packet.data()) + out->id.ulSerialNumberOff,
                       out->id.bySerialNumberLength);
    return true;
}

// Starts the runtime from a thread inside the namespace, so that the runtime lives there.
bool StartIn(const NetNamespace& ns, RuntimeProcess& runtime) {
    bool started = false;
    std::thread([&] { started = ns.Enter() && runtime.Start(); }).join();
    return started && runtime.WaitReady(kStartMs) &&
           runtime.WaitForOutput("pszInfo= Velmora Control ready\n", kStartMs);
}

RuntimeOptions Options(const std::string& node) {
    RuntimeOptions options;
    options.settings = {{"SysTarget", "NodeName", node},
                        {"SysTarget", "DeviceName", "Press line"},
                        {"SysTarget", "VendorName", "Velmora"},
                        {"SysTarget", "SerialNumber", "SN-" + node}};
    return options;
}

class NameServiceE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (RuntimeProcess::ProgramPath().empty()) GTEST_SKIP() << "the runtime program is not built";
        if (getuid() != 0 || !velmora::test::HaveIpTool()) GTEST_SKIP() << "network namespaces need root and ip";
    }
};

TEST_F(NameServiceE2E, ABroadcastScanFromAnotherHostFindsEveryRuntimeOfTheSubnet) {
    NetNamespace plcHost("velmora-plc-" + std::to_string(getpid()));
    if (!plcHost.ok()) GTEST_SKIP() << "no named network namespace here";
    velmora::test::RunInNewNetNamespace([&] {
        // This thread is the programming system's host: 10.77.0.2; the runtimes' host 10.77.0.1.
        ASSERT_TRUE(velmora::test::AddVethPair("veth-pg", "veth-plc"));
        ASSERT_EQ(RunProgram({"ip", "link", "set", "veth-plc", "netns", plcHost.name()}), 0);
        ASSERT_EQ(RunProgram({"ip", "addr", "add", "10.77.0.2/24", "dev", "veth-pg"}), 0);
        ASSERT_EQ(RunProgram(plcHost.Exec({"ip", "addr", "add", "10.77.0.1/24", "dev", "veth-plc"})), 0);
        ASSERT_EQ(RunProgram(plcHost.Exec({"ip", "link", "set", "veth-plc", "up"})), 0);
        ASSERT_EQ(RunProgram(plcHost.Exec({"ip", "link", "set", "lo", "up"})), 0);

        RuntimeProcess first(Options("PLC-A"));
        ASSERT_TRUE(StartIn(plcHost, first)) << first.Error() << first.Output();
        RuntimeProcess second(Options("PLC-B"));
        ASSERT_TRUE(StartIn(plcHost, second)) << second.Error() << second.Output();

        UdpPeer scanner("10.77.0.2", 1743);
        ASSERT_TRUE(scanner.ok());
        const velmora::test::Bytes scan =
            velmora::test::RouterBlock(kProtocolServer, {}, {kScannerWord}, velmora::test::ResolveAllRequest(0x5CA7));
        // The runtimes' interfaces may still be coming up (the adapter list is read every few
        // seconds): the scan is repeated until both answered.
        std::map<uint16_t, Identity> found;  // by source port
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             found.size() < 2 && std::chrono::steady_clock::now() < bound;) {
            for (uint16_t port = 1740; port <= 1742; ++port) ASSERT_TRUE(scanner.Send(scan, "10.77.0.255", port));
            for (const Datagram& d : scanner.ReceiveAll(300)) {
                Identity identity;
                if (d.fromIp == "10.77.0.1" && ParseReply(d, &identity)) found[d.fromPort] = identity;
            }
        }
        ASSERT_EQ(found.size(), 2u) << first.Output() << second.Output();
        ASSERT_TRUE(found.count(1740) && found.count(1741)) << "the second runtime takes the next port";
        EXPECT_EQ(found[1740].node, u"PLC-A");
        EXPECT_EQ(found[1741].node, u"PLC-B");
        for (auto& [port, identity] : found) {
            const NSIdentification& id = identity.id;
            EXPECT_EQ(id.header.usVersion, NSVERSION_0400);
            EXPECT_EQ(id.header.ulRequestId, 0x5CA7u);
            EXPECT_EQ(id.ulTargetType, SYSTARGET_TYPE);
            EXPECT_EQ(id.ulTargetId, SYSTARGET_ID);
            EXPECT_EQ(id.ulTargetVersion, SYSTARGET_VERSION);
            EXPECT_EQ(id.byBlkDrvType, 5) << "the request came in over UDP";
            EXPECT_EQ(identity.device, u"Press line");
            EXPECT_EQ(identity.vendor, u"Velmora");
            EXPECT_EQ(identity.serial, "SN-" + std::string(identity.node.begin(), identity.node.end()));
        }
        // Only the runtime with that node name answers a resolve-by-name.
        const velmora::test::Bytes byName = velmora::test::RouterBlock(
            kProtocolServer, {}, {kScannerWord}, velmora::test::ResolveNameRequest(0x4E41, u"PLC-B"));
        ASSERT_TRUE(scanner.Send(byName, "10.77.0.255", 1740));
        ASSERT_TRUE(scanner.Send(byName, "10.77.0.255", 1741));
        // A loaded machine may answer late, and a late answer to the scan may still come: the
        // answers to this request are waited for, then the others are given time to come.
        std::vector<uint16_t> named;  // their source ports
        const auto answersByName = [&](const std::vector<Datagram>& datagrams) {
            for (const Datagram& d : datagrams) {
                Identity identity;
                if (ParseReply(d, &identity) && identity.id.header.ulRequestId == 0x4E41) named.push_back(d.fromPort);
            }
        };
        for (const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             named.empty() && std::chrono::steady_clock::now() < bound;) {
            Datagram d;
            if (scanner.Receive(&d, 1000)) answersByName({d});
        }
        answersByName(scanner.ReceiveAll(500));
        ASSERT_EQ(named.size(), 1u);
        EXPECT_EQ(named[0], 1741);

        EXPECT_TRUE(first.Signal(SIGTERM) && first.WaitExit(kStartMs).has_value());
        EXPECT_TRUE(second.Signal(SIGTERM) && second.WaitExit(kStartMs).has_value());
    });
}

}  // namespace
