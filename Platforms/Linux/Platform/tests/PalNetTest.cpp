// The platform's network services: masks, the interface list, the poll on the runtime clock,
// the refusal of masks with holes, and ICMP echo on loopback.
#include "PalNet.h"

#include "PalTime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// The result is in network byte order, as inet_pton writes it. Text it cannot parse leaves 0, the
// same as 0.0.0.0.
RTS_UI32 Ip(const char* text) {
    RTS_UI32 a = 0;
    inet_pton(AF_INET, text, &a);
    return a;
}

TEST(PalNet, MasksAndPrefixes) {
    struct Case {
        const char* mask;
        int prefix;
    } cases[] = {
        {"0.0.0.0", 0},         {"255.0.0.0", 8},        {"255.255.255.0", 24},
        {"255.255.255.255", 32}, {"255.255.254.0", 23},  {"255.0.255.0", -1},
        {"0.255.255.255", -1},   {"255.255.255.253", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pal::NetMaskToPrefix(Ip(c.mask)), c.prefix) << c.mask;
        if (c.prefix >= 0) {
            EXPECT_EQ(pal::NetPrefixToMask(c.prefix), Ip(c.mask)) << c.mask;
        }
    }
}

TEST(PalNet, LoopbackIsListedWithItsAddress) {
    std::vector<pal::NetInterface> interfaces;
    ASSERT_EQ(pal::NetListInterfaces(&interfaces), ERR_OK);
    ASSERT_FALSE(interfaces.empty());
    EXPECT_TRUE(std::is_sorted(interfaces.begin(), interfaces.end(),
                               [](const auto& a, const auto& b) { return a.index < b.index; }));
    auto lo = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.name == "lo"; });
    ASSERT_NE(lo, interfaces.end());
    EXPECT_EQ(lo->kind, pal::NetKind::Loopback);
    // Linux commonly reports the loopback state as unknown rather than up, so both count.
    EXPECT_TRUE(lo->operState == pal::kNetOperUp || lo->operState == pal::kNetOperUnknown);
    ASSERT_FALSE(lo->addresses.empty());
    EXPECT_EQ(lo->addresses[0].address, Ip("127.0.0.1"));
    EXPECT_EQ(lo->addresses[0].mask, Ip("255.0.0.0"));
    EXPECT_FALSE(lo->addresses[0].dynamic);
}

TEST(PalNet, AMaskWithHolesIsRefusedBeforeTheKernelIsAsked) {
    // Starts at -1 so that the 0 expected below proves the call wrote it: the refusal carries no
    // kernel error.
    int error = -1;
    EXPECT_EQ(pal::NetReplaceIpv4Address(1, 0, 0, Ip("10.1.2.3"), Ip("255.0.255.0"), &error), ERR_PARAMETER);
    EXPECT_EQ(error, 0);
}

TEST(PalNet, PollTimesOutOnTheFakeClockAndWakesOnData) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pal::fakeclock::Enable(0, false);
    std::atomic<bool> done{false};
    // A 10 s time-out passes as soon as the fake clock has moved that far.
    std::thread mover([&] {
        // Each step adds 500 ms of fake time per real millisecond or so, so 20 steps cover the 10
        // s.
        while (!done.load()) {
            pal::fakeclock::AdvanceMs(500);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    pollfd p{fds[0], POLLIN, 0};
    // The pipe is still empty, so the time-out is what ends this poll with 0.
    EXPECT_EQ(pal::NetPoll(&p, 1, 10ll * 1000 * 1000 * 1000), 0);
    EXPECT_GE(pal::ClockNs(), 10ull * 1000 * 1000 * 1000);
    // Must be set before the join, which would otherwise wait for a loop that does not end.
    done = true;
    mover.join();
    pal::fakeclock::Disable();

    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // No time limit here: the byte written above is what makes the poll return.
    EXPECT_EQ(pal::NetPoll(&p, 1, -1), 1);
    EXPECT_NE(p.revents & POLLIN, 0);
    close(fds[0]);
    close(fds[1]);
}

TEST(PalNet, EchoOfLoopback) {
    pal::IcmpEcho echo;
    if (echo.Open(64) != ERR_OK) GTEST_SKIP() << "no ICMP socket allowed for this user";
    const RTS_UI8 payload[4] = {1, 2, 3, 4};
    EXPECT_EQ(echo.Echo(Ip("127.0.0.1"), payload, sizeof(payload), 2000), ERR_OK);
    EXPECT_EQ(echo.Echo(Ip("127.0.0.1"), payload, sizeof(payload), 2000), ERR_OK) << "a second request on the socket";
}

}  // namespace
