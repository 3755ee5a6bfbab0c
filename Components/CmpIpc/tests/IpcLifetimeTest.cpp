// What other threads and processes may do to a channel while this process uses it: close it
// under callers that are still inside or just entering a call, and shrink its memory.
#include "IpcTestSupport.h"

#include "PalObjectScope.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

using namespace ipctest;

namespace {

// A close ends the calls that wait and keeps the record until every caller that is inside, or
// was just entering, has left it; later calls find no channel. (A use of freed memory shows in
// the sanitizer build.)
TEST_F(IpcTest, ACloseWaitsForEveryCallerInsideTheChannel) {
    Start("EventSync=0\nIpcTaskInterval=2000\nIpcPollingWaittime=2");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RTS_HANDLE channel = RTS_INVALID_HANDLE;
        ASSERT_EQ(IpcOpen(("Closing" + std::to_string(round)).c_str(), &channel), ERR_OK);
        RTS_SIZE size = 0;
        RTS_UI8* outgoing = ipc::testing::Memory(channel, &size) + 24 + (5000 - 24) / 2;
        // Nobody serves the channel: the first caller waits until the close, the others queue
        // behind it or come in while it closes.
        RTS_RESULT waited = ERR_OK;
        std::thread first([&] { waited = IpcCall(channel, "Nobody", RTS_INVALID_HANDLE, nullptr, 0); });
        ASSERT_TRUE(WaitFor([&] { return ipc::LoadWord(outgoing + IPC_MB_SEQUENCE) == 1u; }));
        std::atomic<bool> gone{false};
        std::vector<std::thread> others;
        for (int i = 0; i < 3; ++i) {
            others.emplace_back([&] {
                RTS_RESULT r = ERR_OK;
                while ((r = IpcCall(channel, "Nobody", RTS_INVALID_HANDLE, nullptr, 0)) != ERR_PARAMETER) {
                    EXPECT_EQ(r, ERR_FAILED);
                }
                gone = true;
            });
        }
        EXPECT_EQ(IpcClose(channel), ERR_OK);
        first.join();
        for (std::thread& t : others) t.join();
        EXPECT_EQ(waited, ERR_FAILED);
        EXPECT_TRUE(gone.load());
        EXPECT_EQ(IpcClose(channel), ERR_PARAMETER);
    }
    EXPECT_TRUE(Logged("is still in use").empty());
}

// Another process of the same user shrinks the channel's memory: this process's calls and its
// server task fail (said once), they do not fault.
TEST_F(IpcTest, AChannelWhoseMemoryShrankFailsItsCallsAndKeepsRunning) {
    Start("EventSync=0\nIpcTaskInterval=2000\nIpcPollingWaittime=2");
    RTS_HANDLE channel = RTS_INVALID_HANDLE;
    ASSERT_EQ(IpcOpen("Shrinking", &channel), ERR_OK);
    const std::string object = "/velmora-shm." + pal::SharedObjectScope() + BaseName() + "Shrinking";
    const int fd = shm_open(object.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(IpcCall(channel, "Any", RTS_INVALID_HANDLE, nullptr, 100), ERR_FAILED);
    // The server task keeps stepping on it.
    ASSERT_TRUE(WaitFor([&] { return !Logged("Could not get pointer to sharedmemory").empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(IpcCall(channel, "Any", RTS_INVALID_HANDLE, nullptr, 100), ERR_FAILED);
    EXPECT_EQ(Logged("Could not get pointer to sharedmemory").size(), 1u) << "said once while it lasts";

    // Grown again, the memory is there, though what it held is gone.
    ASSERT_EQ(ftruncate(fd, 5000), 0);
    close(fd);
    RTS_SIZE size = 0;
    EXPECT_NE(ipc::testing::Memory(channel, &size), nullptr);
    EXPECT_EQ(IpcClose(channel), ERR_OK);
}

}  // namespace
