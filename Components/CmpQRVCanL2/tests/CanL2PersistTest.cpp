// What the configuration decides: the persistent baud rate, written into the configuration file at
// an open and used after a restart of the runtime by an open that names none; and the nets a
// driver component registers from its settings. A program of its own: it needs its own settings.
#include "CmpQRVCanL2Itf.h"
#include "CmpSettingsItf.h"
#include "IecRuntime.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<StaticComponentTable> WithSimulatedBus() {
    auto table = qrvtest::LibraryComponents();
    table.push_back({"CmpCanDrvSim", CmpCanDrvSim__Entry, 0});
    return table;
}

TEST(CanL2Persist, AnOpenAt250IsTheDefaultAfterARestart) {
    velmora::test::IecRuntime runtime(velmora::test::IecRuntimeOptions{
        .config = "[CmpQRVCanL2]\nPersistentBaudrate=1\n[CmpCanDrvSim]\nNet.2.PoolSize=30\n",
        .components = WithSimulatedBus(),
        .directory = ""});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    // The driver component registered the net its settings name, with its pool.
    QRV_RESULT r = -1;
    CL2_Driver* fromSettings = CL2_DriverOpenH(2, 125, 0, 0, &r);
    ASSERT_NE(fromSettings, nullptr) << r;
    EXPECT_EQ(CL2_GetReceivePoolSize(fromSettings, &r), 30u);
    ASSERT_EQ(CL2_DriverClose(fromSettings), 0);
    EXPECT_EQ(simcan::Attach(2), CL2_ERR_NET);
    ASSERT_EQ(simcan::Attach(0), 0);
    CL2_Driver* h = CL2_DriverOpenH(0, 250, 0, 0, &r);
    ASSERT_NE(h, nullptr) << r;
    ASSERT_EQ(CL2_DriverClose(h), 0);
    simcan::Reset();
    EXPECT_NE(ReadFile(runtime.Path() + "/VelmoraControl.cfg").find("Net.0.DefaultBaudrate=250"), std::string::npos);

    ASSERT_TRUE(runtime.Restart()) << runtime.Error();
    ASSERT_EQ(simcan::Attach(0), 0);
    h = CL2_DriverOpenH(0, 0, 0, 0, &r);
    ASSERT_NE(h, nullptr) << r;
    EXPECT_EQ(CL2_GetBaudrate(h, &r), 250);
    EXPECT_EQ(simcan::Control(0).Opens.back(), 250);
    ASSERT_EQ(CL2_DriverClose(h), 0);
    // Another net has no stored rate.
    ASSERT_EQ(simcan::Attach(1), 0);
    EXPECT_EQ(CL2_DriverOpenH(1, 0, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_BAUDRATE);
    simcan::Reset();
}

// The stored rate is the one the net is opened with: an open the library or the driver refuses
// (another rate on an open net, a rate the driver does not support, a driver that fails) leaves
// it as it was, so that a later start does not open the net at a rate that never worked.
TEST(CanL2Persist, ARefusedOpenLeavesTheStoredRateAsItWas) {
    velmora::test::IecRuntime runtime(velmora::test::IecRuntimeOptions{
        .config = "[CmpQRVCanL2]\nPersistentBaudrate=1\n", .components = WithSimulatedBus(), .directory = ""});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto stored = [] {
        RTS_I32 value = -1;
        SettgGetIntValue(CL2_SETTINGS_SECTION, "Net.0.DefaultBaudrate", &value, 0, 0);
        return value;
    };
    ASSERT_EQ(simcan::Attach(0), 0);
    QRV_RESULT r = -1;
    CL2_Driver* h = CL2_DriverOpenH(0, 250, 0, 0, &r);
    ASSERT_NE(h, nullptr) << r;
    EXPECT_EQ(stored(), 250);
    EXPECT_EQ(CL2_DriverOpenH(0, 500, 0, 0, &r), nullptr);
    EXPECT_EQ(r, CL2_ERR_BAUDRATE);
    EXPECT_EQ(stored(), 250) << "another rate on the open net";
    ASSERT_EQ(CL2_DriverClose(h), 0);
    for (RTS_I16 answer : {2, 1}) {
        SCOPED_TRACE(answer);
        simcan::Control(0).OpenAnswer = answer;
        EXPECT_EQ(CL2_DriverOpenH(0, 800, 0, 0, &r), nullptr);
        EXPECT_EQ(r, answer == 2 ? CL2_ERR_BAUDRATE : CL2_ERR_DRIVER);
        EXPECT_EQ(stored(), 250) << "a rate the driver refused";
    }
    simcan::Control(0).OpenAnswer = -1;
    h = CL2_DriverOpenH(0, 0, 0, 0, &r);
    ASSERT_NE(h, nullptr) << r;
    EXPECT_EQ(CL2_GetBaudrate(h, &r), 250);
    ASSERT_EQ(CL2_DriverClose(h), 0);
    simcan::Reset();
}

}  // namespace
