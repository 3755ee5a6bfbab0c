// Starts and stops of the server asked for by several users at once (applications that start and
// stop their web visualisation from their own tasks), while clients keep asking.
#include "WebServerTestSupport.h"

#include "CMItf.h"

#include <atomic>
#include <thread>

namespace wstest {
namespace {

class StartStopTest : public WebServerTest {
protected:
    // A started server answers x.htm; its release stops it and closes its port.
    void ServesThenStops() {
        ASSERT_TRUE(Serving());
        const auto response = Get("GET /x.htm HTTP/1.1\r\n\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "x");
        EXPECT_EQ(WebServerReleaseRunning(), ERR_OK);
        EXPECT_FALSE(Serving());
        EXPECT_FALSE(HttpConnection(port()).connected());
    }
};

// Two users each ask for the server and release it, over and over: the one that takes the count
// to 0 stops it while the other's request takes it back to 1 and starts it. A start never runs
// beside a stop, so no listener, task or pool of one run is left to the next.
TEST_F(StartStopTest, StartsAndStopsOfTwoUsersNeverOverlap) {
    WriteVisu("x.htm", "x");
    Start("StartupType=2\nTaskInterval=1\n");
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    auto user = [&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 150; ++i) {
            WebServerRequestRunning();
            WebServerReleaseRunning();
        }
    };
    // A client keeps asking meanwhile, so that the task has connections to close at each stop.
    std::thread client([&] {
        while (!done.load()) {
            HttpConnection connection(port());
            if (connection.connected()) connection.Send("GET /x.htm HTTP/1.1\r\n\r\n");
        }
    });
    std::thread first(user);
    std::thread second(user);
    go.store(true);
    first.join();
    second.join();
    done.store(true);
    client.join();

    EXPECT_EQ(websrv::g.runningCount.load(), 0);
    EXPECT_FALSE(Serving());
    EXPECT_FALSE(HttpConnection(port()).connected()) << "a listener of a start outlived the stops";
    EXPECT_TRUE(Logged("OpenSocketConnection failed on Port").empty()) << "a start found its port still bound";
    ASSERT_EQ(WebServerRequestRunning(), ERR_OK);
    ServesThenStops();
}

// The runtime's exit stops the server before it ends the applications' tasks: a task that asks
// for the web visualisation in between gets no server, whose task would outlive the exit.
TEST_F(StartStopTest, NoStartAfterTheExitHasStoppedTheServer) {
    Start("StartupType=2\n");
    ASSERT_EQ(WebServerRequestRunning(), ERR_OK);
    CMCallHook(CH_EXIT_COMM, 0, 0, 0);
    EXPECT_FALSE(Serving());
    EXPECT_NE(WebServerRequestRunning(), ERR_OK);
    EXPECT_FALSE(Serving());
    EXPECT_EQ(websrv::g.hTask.load(), RTS_INVALID_HANDLE);
    EXPECT_FALSE(HttpConnection(port()).connected());
}

// A stop whose task cannot end in time (its URL handler waits for the visualisation) keeps the
// task and what it serves with. A start meanwhile would build a server in the same records and
// on the same port beside that task: it is refused instead, and the task's run is never touched;
// once the task has ended, a start gives that run back and serves again.
TEST_F(StartStopTest, NoStartBesideATaskThatTheStopCouldNotEnd) {
    Start("StartupType=2\nTaskInterval=1\n");
    ASSERT_EQ(WebServerRequestRunning(), ERR_OK);
    HoldHandler(true);
    HttpConnection held(port());
    ASSERT_TRUE(held.Send("POST /WebVisuV3 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(Eventually([] { return HandlerHeld(); }));
    EXPECT_EQ(WebServerReleaseRunning(), ERR_OK);
    const MemPoolHandle hKeptPool = websrv::g.hSocketPool;
    EXPECT_NE(WebServerRequestRunning(), ERR_OK) << "the task of the last run still runs";
    EXPECT_EQ(websrv::g.runningCount.load(), 0);
    EXPECT_EQ(websrv::g.hSocketPool, hKeptPool) << "the kept task's records are not made anew";
    EXPECT_TRUE(Logged("OpenSocketConnection failed on Port").empty());
    EXPECT_FALSE(Logged("the task of its last run could not be stopped").empty());
    // Let go, the handler's answer still goes out; the task then ends as it leaves the records'
    // lock, and nothing of the kept run is used any more.
    HoldHandler(false);
    const auto answer = held.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "got 0");
    MemPoolLock(hKeptPool);
    MemPoolUnlock(hKeptPool);
    // Once that task has ended, the kept run is given back at the next start: the server is not
    // down until the runtime restarts.
    ASSERT_TRUE(Eventually([] { return WebServerRequestRunning() == ERR_OK; }))
        << "the server never started again after the kept task ended";
    WriteVisu("x.htm", "x");
    ServesThenStops();
}

}  // namespace
}  // namespace wstest
