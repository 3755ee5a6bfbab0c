// The I/O manager's service group (11) of the runtime program over TCP, with the simulation
// driver loaded as a module (IoDrvSim.dll) that configures itself: a scan of 40 modules paged
// over requests with room for 15, identify and nominate that reach the driver with the
// parameters sent, and a user who may only view and is refused the rest.
#include "E2ERuntime.h"
#include "OnlineClient.h"
#include "RuntimeProcess.h"
#include "ServiceClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using velmora::test::Bytes;
using velmora::test::DeviceLoginResult;
using velmora::test::OnlineChannel;
using velmora::test::OnlineClient;
using velmora::test::RuntimeOptions;
using velmora::test::RuntimeProcess;
using velmora::test::ServiceClient;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

constexpr RTS_UI32 kGroupIo = 11;
constexpr RTS_UI16 kScan = 1, kIdentify = 2, kNominate = 3;
constexpr RTS_UI16 kPending = 10;
constexpr RTS_UI16 kAccessDenied = 25;
// How long a line the runtime writes may take to come, on a busy machine too.
constexpr uint32_t kWaitMs = 30000;

Bytes Le(std::initializer_list<std::pair<RTS_UI32, int>> values) {
    Bytes b;
    for (auto [value, bytes] : values) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<RTS_UI8>(value >> (8 * i)));
    }
    return b;
}

Bytes ScanRequest() { return TagBuilder().Begin(0x81).Data(4, Le({{40, 2}, {0, 4}, {0, 4}})).End().Build(); }

Bytes ParameterRequest() {
    auto parameter = [](RTS_UI32 id, RTS_UI16 bits, RTS_UI16 type, const Bytes& value) {
        Bytes b = Le({{id, 4}, {bits, 2}, {type, 2}});
        b.insert(b.end(), value.begin(), value.end());
        return b;
    };
    return TagBuilder()
        .Begin(0x81)
        .Data(4, Le({{40, 2}, {1, 4}, {3, 4}}))
        .Data(3, parameter(1, 16, 3, {0x34, 0x12, 0, 0}))
        .Data(3, parameter(2, 64, 5, {1, 2, 3, 4, 5, 6, 7, 8}))
        .Data(3, parameter(3, 48, 16, {'h', 'e', 'l', 'l', 'o', 0}))
        .End()
        .Build();
}

size_t Modules(const ServiceReply& reply) {
    size_t n = 0;
    for (const Tag& t : reply.tags) n += t.id == 0x81;
    return n;
}

int Result(const ServiceReply& reply) {
    const Tag* t = reply.Find(1);
    return t != nullptr ? t->U16() : -1;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The output is read by a thread of its own: a line the runtime wrote before its reply may come
// in a moment after it.
bool WaitForCount(RuntimeProcess& runtime, const std::string& needle, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (Count(runtime.Output(), needle) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Count(runtime.Output(), needle) == count;
}

// The simulation driver configures itself and reports 40 modules to every scan; an operator, and
// a viewer who may only view the device.
class IoMgrServiceE2E : public velmora::test::E2ERuntimeTest {
protected:
    std::string UserDatabase() const override { return velmora::test::OperatorAndViewerUsers(); }
    std::string RightsDatabase() const override {
        return "<object name=\"Device\"/>,<group name=\"Service\" rights=0x00000001 deniedrights=0xfffffffe/>\n";
    }
    void Configure(RuntimeOptions& options) const override {
        options.modules.push_back("IoDrvSim.dll");
        options.settings.insert(options.settings.end(), {{"ComponentManager", "Component.1", "IoDrvSim"},
                                                         {"IoDrvSim", "SelfConfiguration", "1"},
                                                         {"IoDrvSim", "Scan.Modules", "40"},
                                                         {"IoDrvSim", "Scan.Pending", "1"},
                                                         {"IoDrvSim", "Report", "1"}});
    }
    void SetUp() override {
        E2ERuntimeTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(runtime_->WaitForOutput("IoDrvSim: self configuration set -> 0", kStartMs)) << runtime_->Output();
    }
};

TEST_F(IoMgrServiceE2E, AScanIsPagedAndIdentifyAndNominateReachTheDriver) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient op(online);
    ASSERT_EQ(DeviceLoginResult(op.Login("op", "s3cret")), 0) << runtime_->Output();

    // The driver answers every scan with 40 modules and "more follow": a request fills its reply
    // and leaves the rest for the next. A channel of 2 KiB tells the size one module takes;
    // requests on it until one is not full send what is left.
    uint16_t calibration = 0;
    ASSERT_EQ(online.OpenChannel(port_, &calibration, 2048), ERR_OK);
    OnlineChannel calibrationChannel(online, calibration);
    ServiceClient first(calibrationChannel);
    ASSERT_EQ(DeviceLoginResult(first.Login("op", "s3cret")), 0);
    ServiceReply reply = first.Call(kGroupIo, kScan, ScanRequest());
    const size_t full = Modules(reply);
    ASSERT_GE(full, 2u) << runtime_->Output();
    EXPECT_EQ(Result(reply), kPending);
    const RTS_UI32 module = reply.tags[1].position - reply.tags[0].position;
    for (int i = 0; i < 10 && Modules(reply) == full; ++i) reply = first.Call(kGroupIo, kScan, ScanRequest());
    ASSERT_LT(Modules(reply), full);

    // A channel with room for 15 modules and the result behind them.
    uint16_t handle = 0;
    const RTS_UI32 buffer = velmora::test::kServiceHeaderBytes + 15 * module + 26 + module / 2;
    ASSERT_EQ(online.OpenChannel(port_, &handle, buffer), ERR_OK);
    OnlineChannel channel(online, handle);
    ServiceClient small(channel);
    ASSERT_EQ(DeviceLoginResult(small.Login("op", "s3cret")), 0);
    const size_t scansBefore = Count(runtime_->Output(), "IoDrvSim: scan answered 40 modules");
    for (size_t expected : {15u, 15u, 10u}) {
        reply = small.Call(kGroupIo, kScan, ScanRequest());
        EXPECT_EQ(Modules(reply), expected);
        EXPECT_EQ(Result(reply), kPending);
    }
    EXPECT_TRUE(WaitForCount(*runtime_, "IoDrvSim: scan answered 40 modules", scansBefore + 1));
    reply = small.Call(kGroupIo, kScan, ScanRequest());
    EXPECT_EQ(Modules(reply), 15u);
    EXPECT_TRUE(WaitForCount(*runtime_, "IoDrvSim: scan answered 40 modules", scansBefore + 2)) << "asked again";

    // Identify and nominate bring a string and a value above 32 bits to the driver.
    const std::string seen = "type=40 parameters=3 [0x1/16/3:3412] [0x2/64/5:0102030405060708] [0x3/48/16:68656c6c6f00]";
    EXPECT_EQ(Result(op.Call(kGroupIo, kIdentify, ParameterRequest())), 0);
    EXPECT_TRUE(runtime_->WaitForOutput("IoDrvSim: identify " + seen, kWaitMs)) << runtime_->Output();
    EXPECT_EQ(Result(op.Call(kGroupIo, kNominate, ParameterRequest())), 0);
    EXPECT_TRUE(runtime_->WaitForOutput("IoDrvSim: nominate " + seen, kWaitMs)) << runtime_->Output();
    EXPECT_EQ(online.Close(), ERR_OK);
}

TEST_F(IoMgrServiceE2E, AViewerMayScanButNotIdentify) {
    OnlineClient online;
    ASSERT_EQ(online.Connect(port_), ERR_OK) << runtime_->Output();
    ServiceClient viewer(online);
    ASSERT_EQ(DeviceLoginResult(viewer.Login("viewer", "v1ewer")), 0) << runtime_->Output();
    const ServiceReply scan = viewer.Call(kGroupIo, kScan, ScanRequest());
    EXPECT_GT(Modules(scan), 0u);
    EXPECT_EQ(Result(scan), kPending);

    const ServiceReply refused = viewer.Call(kGroupIo, kIdentify, ParameterRequest());
    ASSERT_TRUE(refused.wellFormed);
    EXPECT_EQ(refused.Find(1), nullptr) << "no result tag of the service";
    ASSERT_NE(refused.Find(0x82), nullptr);
    EXPECT_EQ(refused.Find(0x82)->Find(0x20)->U16(), kAccessDenied);
    ASSERT_NE(refused.Find(0x83), nullptr);
    EXPECT_EQ(refused.Find(0x83)->Find(0x08)->U32(), 0x6u) << "modify and execute";
    EXPECT_EQ(viewer.Call(kGroupIo, kNominate, ParameterRequest()).Find(1), nullptr);
    EXPECT_EQ(online.Close(), ERR_OK);
    EXPECT_EQ(Count(runtime_->Output(), "IoDrvSim: identify"), 0u);
    EXPECT_EQ(Count(runtime_->Output(), "IoDrvSim: nominate"), 0u);
}

}  // namespace
