// The client controller host between two processes: instances made in this process serve
// "VishSendClientRequest" on their channel, and IpcPeer, a second process with the project's own
// CmpIpc, calls it. The requests land in the application's event queue as events 517.
#include "CmpVisuClientControllerHostItf.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "CmpVisuHandlerItf.h"
#include "FakeIecVisu.h"
#include "IpcComponents.h"
#include "IpcPeerProcess.h"
#include "PalFs.h"
#include "PalObjectScope.h"
#include "PalProgram.h"
#include "SysDirItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using velmora::test::FakeIecVisu;
using velmora::test::IpcPeerProcess;
using velmora::test::TestDir;

namespace {

constexpr const char* kApp = "VisuApp";

std::vector<StaticComponentTable> Table() {
    std::vector<StaticComponentTable> table(std::begin(velmora::test::kIpcComponents),
                                            std::end(velmora::test::kIpcComponents) - 1);
    table.insert(table.end(), {{"SysDir", SysDir__Entry, 1},
                               {"CmpBinTagUtil", CmpBinTagUtil__Entry, 0},
                               {"CmpApp", CmpApp__Entry, 0},
                               {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
                               {"CmpVisuClientControllerHost", CmpVisuClientControllerHost__Entry, 0},
                               {nullptr, nullptr, 0}});
    return table;
}

std::string BaseName() { return "H" + std::to_string(::getpid()) + "_"; }

class ClientControllerHostTest : public ::testing::Test {
protected:
    void TearDown() override {
        peer_.Stop();
        if (running_) Stop();
        pal::fs::SetDeviceRoot("");
    }
    void Start(const std::string& settings = "") {
        pal::SetProgramDirectoryForTest(dir_.path());
        pal::fs::SetDeviceRoot(dir_.path());
        ipc_ = "[CmpIpc]\nSharedMemBaseName=" + BaseName() + "\n" + settings + "\n";
        dir_.write("VelmoraControl.cfg", "[SysFile]\n" + ipc_);
        table_ = Table();
        ASSERT_EQ(CMInit3(dir_.file("VelmoraControl.cfg").c_str(), table_.data(), 0), ERR_OK);
        running_ = true;
        ASSERT_TRUE(FakeIecVisu::PrepareDownload(kApp));
        visu_ = std::make_unique<FakeIecVisu>(FakeIecVisu::Options{.application = kApp});
        ASSERT_TRUE(visu_->Start(false));
    }
    void Stop() {
        visu_.reset();
        CMExit();
        running_ = false;
    }
    void StartPeer() {
        if (IpcPeerProcess::ProgramPath().empty()) GTEST_SKIP() << "IpcPeer is not built";
        ASSERT_TRUE(peer_.Start(peerDir_.path(), ipc_)) << peer_.Error();
        ASSERT_EQ(peer_.Command(std::string("open ") + VCCH_DEFAULT_IPC_BASENAME), "open 0");
    }
    // The client requests in the application's queue: their flags.
    std::vector<RTS_UI32> Requests() {
        visu_->RunCycle();
        std::vector<RTS_UI32> flags;
        for (const auto& e : visu_->Events()) {
            if (e.event.EventType == VISU_EVENT_CLIENT_REQUEST) flags.push_back(e.event.Param1);
        }
        return flags;
    }
    size_t Logged(const std::string& text) {
        size_t n = 0;
        for (const LogEntry& e : cmplog::testing::EntriesWith(text)) n += e.CmpId == CMPID_CmpVisuClientControllerHost;
        return n;
    }

    TestDir dir_;
    TestDir peerDir_;
    std::string ipc_;
    std::vector<StaticComponentTable> table_;
    bool running_ = false;
    std::unique_ptr<FakeIecVisu> visu_;
    IpcPeerProcess peer_;
};

TEST_F(ClientControllerHostTest, AnotherProcessPostsClientRequestsFirstPolledThenEvented) {
    Start();
    RTS_HANDLE instance = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &instance), ERR_OK);
    StartPeer();

    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=3"), "call 0 none");
    EXPECT_EQ(Requests(), std::vector<RTS_UI32>({3}));
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=9"), "call 0 none");
    // Both of the peer's mailboxes have agreed on events with the first call.
    const RTS_UI32 evented = IPC_FLAG_CALLER_EVENTS | IPC_FLAG_EVENT_MODE | IPC_FLAG_AGREED;
    EXPECT_EQ(peer_.Command("flags").substr(0, 8 + std::to_string(evented).size()), "flags 0 " + std::to_string(evented));
    // Without flags: 0.
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp"), "call 0 none");
    EXPECT_EQ(Requests(), std::vector<RTS_UI32>({3, 9, 0}));

    // Refused, and answered all the same: a name of the wrong type or member name, flags of the
    // wrong type, no arguments at all; an application without queue is the handler's to log.
    for (const char* call : {"call VishSendClientRequest 5000 s:AppName=VisuApp u:dwFlags=1",
                             "call VishSendClientRequest 5000 b:Appname=VisuApp u:dwFlags=1",
                             "call VishSendClientRequest 5000 b:AppName=VisuApp b:dwFlags=1",
                             "call VishSendClientRequest 5000 -",
                             "call VishSendClientRequest 5000 b:AppName=Elsewhere u:dwFlags=1"}) {
        EXPECT_EQ(peer_.Command(call), "call 0 none") << call;
    }
    EXPECT_EQ(Requests().size(), 3u);

    // The channel's memory and events are the runtime user's alone.
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/velmora-shm." + pal::SharedObjectScope() + BaseName() + VCCH_DEFAULT_IPC_BASENAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(VisuClientControllerHostDestroyInstance(instance), ERR_OK);
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(instance), VCCH_ERR_NO_INSTANCE);
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 100 b:AppName=VisuApp u:dwFlags=1"), "call 5 none");
}

TEST_F(ClientControllerHostTest, PolledCallsGoOnAfterOneRanIntoItsTimeOut) {
    Start("EventSync=0\nIpcTaskInterval=2000\nIpcPollingWaittime=2");
    RTS_HANDLE instance = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &instance), ERR_OK);
    StartPeer();
    EXPECT_EQ(peer_.Command("call Unknown 100 -"), "call 5 none");
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=4"), "call 0 none");
    EXPECT_EQ(Requests(), std::vector<RTS_UI32>({4}));
    EXPECT_EQ(peer_.Command("flags"), "flags 0 " + std::to_string(IPC_FLAG_AGREED) + " 0");
}

TEST_F(ClientControllerHostTest, AChannelNameTooLongLeavesNoInstance) {
    Start();
    // With the base name "H<pid>_" in front, 80 characters or more.
    const std::string name(80 - BaseName().size(), 'n');
    ASSERT_EQ(SettgSetStringValue(VCCH_SETTINGS_SECTION, VCCH_KEY_IPC_BASENAME, name.c_str(),
                                  static_cast<RTS_I32>(name.size() + 1)),
              ERR_OK);
    RTS_HANDLE instance = reinterpret_cast<RTS_HANDLE>(0x1);
    EXPECT_EQ(VisuClientControllerHostCreateInstance(kApp, &instance), IPC_ERR_NAME_TOO_LONG);
    EXPECT_EQ(instance, RTS_INVALID_HANDLE);
    EXPECT_EQ(Logged("Could not create targetvisu-ipc for application <app>VisuApp</app>"), 1u);
    EXPECT_EQ(VisuClientControllerHostCreateInstance(kApp, nullptr), ERR_PARAMETER);
}

// A handle kept after its destruction names nothing, also when the next instance takes the
// same record: the target visualisation's second destruction must not end another's channel.
TEST_F(ClientControllerHostTest, AStaleHandleDoesNotReachTheNextInstance) {
    Start();
    RTS_HANDLE first = RTS_INVALID_HANDLE, second = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &first), ERR_OK);
    ASSERT_EQ(VisuClientControllerHostDestroyInstance(first), ERR_OK);
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &second), ERR_OK);
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(first), VCCH_ERR_NO_INSTANCE);
    StartPeer();
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=7"), "call 0 none");
    EXPECT_EQ(Requests(), std::vector<RTS_UI32>({7}));
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(second), ERR_OK);
}

// Two instances of one name: the peer's calls are answered while either of them lives.
TEST_F(ClientControllerHostTest, TheSecondInstanceServesAfterTheFirstIsDestroyed) {
    Start();
    RTS_HANDLE first = RTS_INVALID_HANDLE, second = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &first), ERR_OK);
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &second), ERR_OK);
    StartPeer();
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=4"), "call 0 none");
    ASSERT_EQ(VisuClientControllerHostDestroyInstance(first), ERR_OK);
    EXPECT_EQ(peer_.Command("call VishSendClientRequest 5000 b:AppName=VisuApp u:dwFlags=5"), "call 0 none");
    EXPECT_EQ(Requests(), std::vector<RTS_UI32>({4, 5}));
    EXPECT_EQ(VisuClientControllerHostDestroyInstance(second), ERR_OK);
}

// Two instances of one runtime share the channel; its memory goes with the last of them.
TEST_F(ClientControllerHostTest, TheEndOfTheRuntimeDestroysLiveInstances) {
    Start();
    RTS_HANDLE first = RTS_INVALID_HANDLE, second = RTS_INVALID_HANDLE;
    ASSERT_EQ(VisuClientControllerHostCreateInstance(kApp, &first), ERR_OK);
    ASSERT_EQ(VisuClientControllerHostCreateInstance("Other", &second), ERR_OK);
    Stop();
    struct stat st {};
    EXPECT_NE(stat(("/dev/shm/velmora-shm." + pal::SharedObjectScope() + BaseName() + VCCH_DEFAULT_IPC_BASENAME).c_str(), &st), 0);
}

}  // namespace
