// The persistent baud rate: written into the configuration file at an open, used after a restart
// of the runtime by an open that names none. A program of its own: it needs its own settings.
#include "CmpQRVCanL2Itf.h"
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

TEST(CanL2Persist, AnOpenAt250IsTheDefaultAfterARestart) {
    velmora::test::IecRuntime runtime(velmora::test::IecRuntimeOptions{
        .config = "[CmpQRVCanL2]\nPersistentBaudrate=1\n", .components = qrvtest::LibraryComponents(), .directory = ""});
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    ASSERT_EQ(simcan::Attach(0), 0);
    QRV_RESULT r = -1;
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

}  // namespace
