// End to end: the support libraries' test application (tests/apps/TestAppQrv.c) loaded as a
// download loads it links cb_ and tmr_ functions by name, registers IEC callbacks for a user event
// and for system event 1001 and a timer in its own memory, and posts three user events from its
// task; its callbacks count into its memory. Removed, it leaves no callback and no timer behind.
#include "CmpQRVCallbackItf.h"
#include "CmpQRVTimerPrivate.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

namespace {

using qrvtest::Eventually;

TEST(QrvApp, CallbacksAndTimersOfAnApplicationEndWithIt) {
    auto app = qrvtest::StartQrvApp();
    ASSERT_NE(app, nullptr);

    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("QrvAppUserCalls") == 3; }));
    EXPECT_EQ(app->Read<RTS_UI32>("QrvAppUserValueSum"), 6u) << "each posted event once";
    EXPECT_EQ(app->Read<RTS_UI32>("QrvAppLastSpec"), CB_EncodeSpec(2100, 2));
    const auto* results = reinterpret_cast<const RTS_I16*>(app->Address("QrvAppResults"));
    ASSERT_NE(results, nullptr);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], 0) << i;
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("QrvAppTimerCalls") >= 2; })) << "its 5 ms timer";
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 3u);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 1u);

    ASSERT_EQ(app->Stop(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("QrvAppStopCalls") == 1; })) << "system event 1001";

    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 0u);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 0u) << "its timer left the wheel";
    EXPECT_EQ(CB_SendEvent(2100, 1, 1), CB_ERR_NOT_DELIVERED);
}

}  // namespace
