// Window threads on a real X server (Xvfb): each has a display connection of its own, and many
// open and close theirs at the same time, as the visualisation's threads do at start and end.
// The X input extension keeps one process-wide list of the displays it served; the sanitizer
// build checks that it stays whole (no entry lost or read after it was freed). Skipped where
// Xvfb is not installed or X11 support is not built.
#include "PalUiWndPrivate.h"
#include "XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

namespace detail = pal::ui::wnd::detail;

TEST(PalUiWndX11Threads, ManyThreadsOpenAndCloseTheirDisplaysAtOnce) {
#ifndef VELMORA_HAVE_X11
    GTEST_SKIP() << "X11 support is not built";
#endif
    velmora::test::XvfbServer server;
    if (!server.Start()) GTEST_SKIP() << "Xvfb is not installed or did not start";
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<int> ready{0};
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                if (detail::OpenX11Thread(server.display())) opened.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(opened.load(), kThreads * kRounds);
}

}  // namespace
