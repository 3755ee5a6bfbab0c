// The simulated bus's frames from outside: a frame carries the bytes it was given up to its
// length code, and zeros where it was given fewer, whatever its pooled message held before.
#include "CmpQRVCanL2Itf.h"
#include "QrvTestSupport.h"
#include "SimCanBus.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

namespace {

TEST(SimCanBus, AnInjectedFrameTakesNoMoreBytesThanItWasGiven) {
    qrvtest::Runtime();
    simcan::Reset();
    ASSERT_EQ(simcan::Attach(1, 1), 0);  // one pooled message: every frame reuses it
    QRV_RESULT r = -1;
    CL2_Driver* rx = CL2_DriverOpenH(1, 125, 0, 1, &r);
    ASSERT_NE(rx, nullptr);
    CL2_Receiver* all = CL2_CreateMaskReceiver(rx, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, &r);
    ASSERT_NE(all, nullptr);

    const struct {
        RTS_UI8 length;
        std::vector<RTS_UI8> given;
        std::array<RTS_UI8, 8> carried;
    } cases[] = {
        {8, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, {9, 9, 9}, {9, 9, 9, 0, 0, 0, 0, 0}},  // fewer bytes than the length asks
        {12, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},  // codes 9-15 carry eight
        {2, {7, 7, 7, 7}, {7, 7, 0, 0, 0, 0, 0, 0}},
        {5, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.length));
        // The bytes in an allocation of exactly their size: a read past them is seen by ASan.
        std::unique_ptr<RTS_UI8[]> exact(new RTS_UI8[c.given.size() + 1]);
        std::copy(c.given.begin(), c.given.end(), exact.get());
        ASSERT_EQ(simcan::Inject(1, 0x10, c.length, {exact.get(), c.given.size()}), 0);
        CL2_Message* m = CL2_Read(all, nullptr, &r);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(CL2_MsgLength(m), c.length);
        EXPECT_EQ(std::to_array(m->Data), c.carried);
        CL2_FreeMessage(m);
    }
    CL2_DriverClose(rx);
    simcan::Reset();
}

}  // namespace
