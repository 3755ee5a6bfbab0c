// The SocketCAN driver on a virtual CAN interface: frames written on one net arrive on a second
// net bound to the same interface. Skipped where the kernel has no CAN sockets or no interface
// (set VELMORA_CAN_INTERFACE, default vcan0).
#include "CmpQRVCanL2Itf.h"
#include "QrvTestSupport.h"
#include "SocketCanDriver.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(SocketCan, FramesBetweenTwoNetsOnOneInterface) {
    const char* env = getenv("VELMORA_CAN_INTERFACE");
    const std::string name = env != nullptr ? env : "vcan0";
    if (!socketcan::Available() || if_nametoindex(name.c_str()) == 0) GTEST_SKIP() << "no can/vcan interface";
    qrvtest::Runtime();
    ASSERT_EQ(socketcan::AttachNet(6, name.c_str()), 0);
    ASSERT_EQ(socketcan::AttachNet(7, name.c_str()), 0);
    QRV_RESULT r = -1;
    CL2_Driver* tx = CL2_DriverOpenH(6, 500, 0, 8, &r);
    CL2_Driver* rx = CL2_DriverOpenH(7, 500, 0, 0, &r);
    ASSERT_NE(tx, nullptr);
    ASSERT_NE(rx, nullptr);
    CL2_Receiver* any = CL2_CreateMaskReceiver(rx, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, &r);
    CL2_Message* m = CL2_CreateMessage(tx, 0x1234567, 3, 0, 1, &r);
    ASSERT_NE(m, nullptr);
    m->Data[0] = 1;
    m->Data[2] = 3;
    ASSERT_EQ(CL2_Write(tx, m, 1, 0), 0);
    CL2_Message* got = nullptr;
    ASSERT_TRUE(qrvtest::Eventually([&] { return (got = CL2_Read(any, nullptr, &r)) != nullptr; }));
    EXPECT_EQ(got->IdFlags, 0x1234567u | CL2_FLAG_EXT);
    EXPECT_EQ(CL2_GetMessageLength(got, &r), 3);
    EXPECT_EQ(got->Data[2], 3);
    CL2_FreeMessage(got);
    EXPECT_EQ(CL2_DriverClose(tx), 0);
    EXPECT_EQ(CL2_DriverClose(rx), 0);
    EXPECT_EQ(socketcan::DetachNet(6), 0);
    EXPECT_EQ(socketcan::DetachNet(7), 0);
}

}  // namespace
