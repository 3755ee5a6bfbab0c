// Ticks, their properties and the conversions, as tables; the elapsed time across the wrap of the
// counter on the fake clock.
#include "CmpQRVTickItf.h"
#include "CmpQRVTickUtilItf.h"
#include "PalTime.h"

#include <gtest/gtest.h>

namespace {

TEST(Tick, PropertiesAndConversions) {
    const struct {
        RTS_UI16 property;
        RTS_UI32 value;
    } properties[] = {{1, 1}, {2, 1}, {3, 100}, {4, 0}, {10, 0xFFFFFFFFu}, {200, 0}};
    for (const auto& p : properties) EXPECT_EQ(TICKS_GetProperty(p.property), p.value) << p.property;

    // Conversions to ticks drop the remainder, so 2999 us gives 2. Conversions from ticks stop at
    // 0xFFFFFFFF instead of wrapping: 4294 ticks still fit as 4294000000 ns, 4295 would not.
    const struct {
        RTS_UI32 (*convert)(RTS_UI32);
        RTS_UI32 in;
        RTS_UI32 out;
    } conversions[] = {
        {TICKU_ConvertUSecToTick, 999, 0},           {TICKU_ConvertUSecToTick, 1000, 1},
        {TICKU_ConvertUSecToTick, 2999, 2},          {TICKU_ConvertNSecToTick, 1999999, 1},
        {TICKU_ConvertTickToNSec, 4294, 4294000000u}, {TICKU_ConvertTickToNSec, 4295, 0xFFFFFFFFu},
        {TICKU_ConvertTickToUSec, 5000000, 0xFFFFFFFFu}, {TICKU_ConvertTickToUSec, 7, 7000},
    };
    for (const auto& c : conversions) EXPECT_EQ(c.convert(c.in), c.out) << c.in;
}

TEST(Tick, ElapsedTimeAcrossTheWrap) {
    // Nanoseconds that put the clock at tick 0xFFFFFFFD, three ticks before the 32-bit count
    // returns to 0.
    pal::fakeclock::Enable((0xFFFFFFFFull - 2) * 1000000ull);
    const RTS_UI32 start = TICKS_GetTick(0);
    EXPECT_EQ(start, 0xFFFFFFFDu);
    pal::fakeclock::AdvanceMs(5);
    EXPECT_EQ(TICKS_GetTick(0), 2u) << "wrapped";
    // Modulo 2^32, 2 - 0xFFFFFFFD is 5 ticks, hence 5000 us despite the smaller count.
    EXPECT_EQ(TICKU_GetElapsedTimeInUSec(start), 5000u);
    EXPECT_EQ(TICKU_GetElapsedTimeInNSec(start), 5000000u);
    // Reached even after a failed EXPECT; a failing ASSERT above would return with the fake clock
    // still enabled.
    pal::fakeclock::Disable();
}

}  // namespace
