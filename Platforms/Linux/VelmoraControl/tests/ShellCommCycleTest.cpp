#include "Shell.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace velmora::shell;

// The component manager's shutdown may take its full drain (32 s) and CH_EXIT_COMM (10 s):
// the program must not end before that, and must still end when the shutdown hangs.
TEST(ShellCommCycle, TheUserInterfaceWaitsLongEnoughForTheShutdown) {
    CommCycle comm(nullptr);
    pal::fakeclock::Enable(0, false);
    auto waiter = std::async(std::launch::async, [&] { return comm.WaitDone(kCommCycleDoneLimitMs); });

    pal::fakeclock::AdvanceMs(32000 + 10000 + 3000);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    pal::fakeclock::AdvanceMs(kCommCycleDoneLimitMs);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    pal::fakeclock::Disable();
}
