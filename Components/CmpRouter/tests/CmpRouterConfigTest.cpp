/*
 * Checks how the router turns its textual settings into instances, and what it answers about their
 * names and addresses. A test hands the settings to Start, which fills the shared state in
 * router::g; values out of range are pulled back into it, and some of these corrections are
 * logged. Registering a FakeDriver then gives instance 0 its address. Before Start and after Stop
 * the calls tried here answer ERR_NOT_INITIALIZED.
 */
#include "CmpRouterInternal.h"
#include "RouterTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;

const Bytes kTcpOwn = {0x2D, 0xDC, 0xC0, 0xA8, 0x00, 0x01};  // port 11740, 192.168.0.1

struct ConfigCase {
    const char* lines;
    RTS_I32 maxRouters;
    RTS_I32 configured;
    RTS_I32 offset;
};

TEST_F(RouterTest, SettingsAreClamped) {
    // Apart from the MaxRouters=0 row, maxRouters and offset add up to 15, so more of one leaves
    // less of the other. With 10 subnets the offset rises to 10 and 15 - 10 = 5 instances remain;
    // with 15 instances the offset falls to 0. An empty main net ends the count of configured
    // instances, so 2.MainNet does not count when 1.MainNet is empty.
    const ConfigCase cases[] = {
        {"", 7, 1, 8},
        {"MaxRouters=0\n", 1, 1, 8},
        {"MaxRouters=20\n", 15, 1, 0},
        {"0.NumSubnets=10\n", 5, 1, 10},
        {"1.MainNet=\n2.MainNet=ether x\n", 7, 1, 8},
        {"1.MainNet=a\n2.MainNet=b\n", 7, 3, 8},
        {"0.NumSubnets=20\n", 1, 1, 14},
    };
    for (const ConfigCase& c : cases) {
        Start(c.lines);
        EXPECT_EQ(router::g.iMaxRouters, c.maxRouters) << c.lines;
        EXPECT_EQ(router::g.iConfigured, c.configured) << c.lines;
        EXPECT_EQ(router::g.iParallelOffset, c.offset) << c.lines;
        Stop();
    }
    LogTap log;
    Start("0.NumSubnets=20\nEnableParallelRouting=9\n");
    EXPECT_EQ(router::g.pInstances[0].ulNumSubnets, 14u);
    EXPECT_EQ(router::g.iEnableParallelRouting, 2);
    EXPECT_TRUE(log.Contains("Number of <subnets>20</subnets> subnets for router <instance>0</instance> exceeds the maximum number."));
    EXPECT_TRUE(log.Contains("Too many router instances configured, number of instances is limited to <instances>1</instances>."));
}

TEST_F(RouterTest, InstancesAreFoundByNameAndReportTheirAddresses) {
    // Instance 2 has no settings of its own, yet is found below as Router2, while Router1 is
    // unknown because instance 1 is called Second.
    Start("MaxRouters=3\n1.MainNet=x\n1.Name=Second\n0.Name=ThisNameIsLongerThan19\n");
    RTS_HANDLE h0 = RTS_INVALID_HANDLE, h1 = RTS_INVALID_HANDLE, h = nullptr;
    // A name that does not fit falls back to the default.
    ASSERT_EQ(RouterGetInstanceByName("Router0", &h0), ERR_OK);
    ASSERT_EQ(RouterGetInstanceByName("Second", &h1), ERR_OK);
    EXPECT_NE(h0, h1);
    EXPECT_EQ(RouterGetInstanceByName(nullptr, &h), ERR_OK);
    EXPECT_EQ(h, h0);
    EXPECT_EQ(RouterGetInstanceByName("Router1", &h), ERR_FAILED);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    EXPECT_EQ(RouterGetInstanceByName("Router2", &h), ERR_OK);

    char name[8];
    EXPECT_EQ(RouterGetName(h1, name, sizeof(name)), ERR_OK);
    EXPECT_STREQ(name, "Second");
    // The full name needs 7 bytes with its terminator. With room for 4 it is cut to three
    // characters and still terminated.
    EXPECT_EQ(RouterGetName(h1, name, 4), ERR_BUFFERSIZE);
    EXPECT_STREQ(name, "Sec");
    EXPECT_EQ(RouterGetName(RTS_INVALID_HANDLE, name, sizeof(name)), ERR_PARAMETER);
    // A handle has to match the start of an instance; four bytes further on is refused.
    EXPECT_EQ(RouterGetName(reinterpret_cast<RTS_HANDLE>(reinterpret_cast<RTS_UINTPTR>(h1) + 4), name, sizeof(name)),
              ERR_PARAMETER);

    LogTap log;
    FakeDriver tcp("BlkDrvTcp", BLKDRV_TYPE_TCP, 48, kTcpOwn);
    ASSERT_EQ(tcp.Register(), ERR_OK);
    EXPECT_TRUE(log.Contains("Network interface <interface>BlkDrvTcp</interface> at router <instance>0</instance> registered"));
    EXPECT_TRUE(log.Contains("Setting router <instance>0</instance> address to <address>(2ddc:c0a8:0001)</address>"));

    NodeAddr own{}, parent{};
    ASSERT_EQ(RouterGetHostAddress(nullptr, &own), ERR_OK);
    EXPECT_EQ(own.ulLength, 3u);
    EXPECT_EQ(memcmp(own.usWords, kTcpOwn.data(), 6), 0);
    ASSERT_EQ(RouterGetParentAddress(RTS_INVALID_HANDLE, &parent), ERR_OK);
    EXPECT_EQ(parent.ulLength, 0u);
    EXPECT_EQ(RouterGetHostAddress(h0, nullptr), ERR_PARAMETER);

    // The IEC form writes into a record at any address.
    alignas(8) RTS_UI8 raw[1 + sizeof(NodeAddr)];
    // The 0x55 fill shows what gets written: raw[0] in front of the record keeps it, raw[1] is the
    // low byte of the length, the words start at raw + 5, and raw[11], just behind them, is
    // cleared.
    memset(raw, 0x55, sizeof(raw));
    routergethostaddress_struct p{h0, reinterpret_cast<NodeAddr*>(raw + 1), ERR_FAILED};
    routergethostaddress(&p);
    EXPECT_EQ(p.RouterGetHostAddress, ERR_OK);
    EXPECT_EQ(raw[0], 0x55);
    EXPECT_EQ(raw[1], 3);
    EXPECT_EQ(memcmp(raw + 5, kTcpOwn.data(), 6), 0);
    EXPECT_EQ(raw[11], 0);

    RTS_RESULT result = ERR_OK;
    // The result comes back through the pointer, the handle in the struct's own member, which must
    // change from nullptr to RTS_INVALID_HANDLE on failure.
    routergetinstancebyname_struct byName{"nobody", &result, nullptr};
    routergetinstancebyname(&byName);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(byName.RouterGetInstanceByName, RTS_INVALID_HANDLE);
}

TEST_F(RouterTest, ConfiguredMainNetThatNeverRegisteredIsReported) {
    LogTap log;
    Start("0.MainNet=ether x\n");
    EXPECT_TRUE(log.Contains("Network interface for mainnet=<mainnet>ether x</mainnet> not found"));
    EXPECT_TRUE(log.Contains("Setting router <instance>0</instance> address to <address>(0000)</address>"));
}

TEST_F(RouterTest, EverythingAnswersNotInitializedOutsideItsLife) {
    NetworkInterfaceHandle h = 0;
    BlkDrvInterfaceInfo info{};
    RTS_UI16 size = 0;
    RTS_UI8 type = 0;
    EXPECT_EQ(RouterRegisterNetworkInterface2(&info, &h), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterSend2(nullptr, PeerAddress{}, 3, 0, 0, DataUnit{}, 0), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterGetMaxMessageSizeByAddressLength(nullptr, 30, &size), ERR_NOT_INITIALIZED);
    EXPECT_EQ(RouterGetBlkDrvType(0xFFFF, &type), ERR_NOT_INITIALIZED);
    Start("MaxRouters=0\n");
    Stop();
    EXPECT_EQ(RouterHandleData(0xFFFF, BlkDrvAddress{}, DataUnit{&type, 1}), ERR_NOT_INITIALIZED);
}

}  // namespace
