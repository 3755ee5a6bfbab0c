// The close task's idle check in direct mode, with the visualisation service group behind the
// handler: the clients of an idle connection go, but not when a request was served while the
// check waited for the request lock.
#include "CmpWebServerHandlerV3Internal.h"
#include "CmpWebServerItf.h"
#include "ComponentRecords.h"
#include "FakeClockTicker.h"
#include "HandlerPosts.h"
#include "PalTime.h"
#include "VisuServerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using handlertest::Encoded;

void ServeProbe() { handlertest::Post("GE"); }

class IdleClose : public visusrvtest::VisuServerTest {
protected:
    void SetUp() override {
        // Ahead of the real clock: the runtime's millisecond clock never goes back.
        velmora::test::StartFakeClockFollowingRealTime(pal::ClockNs() + 1'000'000'000ull);
        VisuServerTest::SetUp();
        Start("[CmpWebServerHandlerV3]\nCloseChannelTimeMs=1000\n");
        // The handler without its close task: the test runs the check.
        ASSERT_TRUE(velmora::test::RunHooks(CmpWebServerHandlerV3__Entry, {CH_INIT}));
        handlertest::Post(Encoded("AB", "|0|65536|true|"));
        ASSERT_EQ(webvisu::Shared().state.load(), webvisu::kStateConnected);
    }
    void TearDown() override {
        webvisu::testing::SetIdleCheckHook(nullptr);
        velmora::test::RunHooks(CmpWebServerHandlerV3__Entry, {CH_EXIT});
        VisuServerTest::TearDown();
    }
};

TEST_F(IdleClose, ARequestServedDuringTheCheckKeepsTheClients) {
    Client(webvisu::Shared().owner);
    ASSERT_EQ(visusrv::testing::NumClientEntries(), 1u);
    // Idle for longer than CloseChannelTimeMs; a browser's request arrives while the check waits.
    pal::fakeclock::AdvanceMs(2000);
    webvisu::testing::SetIdleCheckHook(ServeProbe);
    webvisu::CloseIdleConnection();
    EXPECT_EQ(visusrv::testing::NumClientEntries(), 1u);
    EXPECT_EQ(webvisu::Shared().state.load(), webvisu::kStateConnected);

    // Without that request the clients of the idle connection go.
    webvisu::testing::SetIdleCheckHook(nullptr);
    pal::fakeclock::AdvanceMs(2000);
    webvisu::CloseIdleConnection();
    EXPECT_EQ(visusrv::testing::NumClientEntries(), 0u);
}

}  // namespace
