// Calls between this process and a side that follows the protocol alone (IpcProtocolPeer): replies
// are taken as the protocol gives them (flag 0x02 for the first call, the reply event after it),
// and calls signalled by their event alone are served.
#include "IpcProtocolPeer.h"
#include "IpcTestSupport.h"

#include <chrono>
#include <future>

using namespace ipctest;

namespace {

RTS_UI32 MemberValue(IpcParam tree) {
    IpcParam member = RTS_INVALID_HANDLE;
    RTS_UI32 value = 0;
    if (IpcParamGetMember(tree, 0, &member) == ERR_OK) IpcParamGetValue(member, nullptr, &value);
    return value;
}

std::atomic<RTS_UI32> g_counted{0};
RTS_RESULT Count(IpcParam, IpcParam* phResult, void*) {
    *phResult = Struct("", {U32("Calls", ++g_counted)});
    return ERR_OK;
}

class IpcProtocolTest : public IpcTest {
protected:
    void TearDown() override {
        peer_.reset();
        if (channel_ != RTS_INVALID_HANDLE) IpcClose(channel_);
        channel_ = RTS_INVALID_HANDLE;
        IpcTest::TearDown();
    }
    void Open(const std::string& name, bool events) {
        Start(events ? "IpcPollingWaittime=2" : "EventSync=0\nIpcTaskInterval=2000\nIpcPollingWaittime=2");
        ASSERT_EQ(IpcOpen(name.c_str(), &channel_), ERR_OK);
        peer_ = std::make_unique<ProtocolPeer>(name, events);
        ASSERT_TRUE(peer_->ok());
    }
    // A call of this process, its result and the value it answered; a call that never returns is
    // ended by stopping the channel after the hang guard.
    RTS_RESULT CallPeer(RTS_UI32 ulTimeoutMs, RTS_UI32* pValue = nullptr) {
        auto call = std::async(std::launch::async, [this, ulTimeoutMs, pValue] {
            IpcParam result = RTS_INVALID_HANDLE;
            const RTS_RESULT called = IpcCall(channel_, "Served", RTS_INVALID_HANDLE, &result, ulTimeoutMs);
            if (pValue != nullptr) *pValue = result != RTS_INVALID_HANDLE ? MemberValue(result) : 0;
            if (result != RTS_INVALID_HANDLE) IpcFreeParam(result);
            return called;
        });
        if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return";
            IpcStop(channel_);
        }
        return call.get();
    }

    RTS_HANDLE channel_ = RTS_INVALID_HANDLE;
    std::unique_ptr<ProtocolPeer> peer_;
};

TEST_F(IpcProtocolTest, CallsBothWaysWithASideThatFollowsTheProtocolAlone) {
    for (bool events : {true, false}) {
        SCOPED_TRACE(events ? "events" : "flags only");
        Open(events ? "ProtoEv" : "ProtoPo", events);
        peer_->Serve();
        // This process calls: the first call by flags, the next ones by events where both have them.
        for (RTS_UI32 n = 1; n <= 3; ++n) {
            RTS_UI32 value = 0;
            EXPECT_EQ(CallPeer(5000, &value), ERR_OK) << n;
            EXPECT_EQ(value, n);
        }
        RTS_UI32 value = 0;
        EXPECT_EQ(CallPeer(0, &value), ERR_OK) << "without a time-out";
        EXPECT_EQ(value, 4u);
        const RTS_UI32 mode = events ? (IPC_FLAG_CALLER_EVENTS | IPC_FLAG_EVENT_MODE | IPC_FLAG_AGREED) : IPC_FLAG_AGREED;
        EXPECT_EQ(peer_->ServedFlags() & (mode | IPC_FLAG_REPLY | IPC_FLAG_OVERDUE), mode);

        // The peer calls this process, by flags first and then by its call event alone.
        g_counted = 0;
        ASSERT_EQ(IpcRegisterHandler(channel_, "Count", &Count, nullptr), ERR_OK);
        for (RTS_UI32 n = 1; n <= 3; ++n) {
            IpcParam result = RTS_INVALID_HANDLE;
            ASSERT_EQ(peer_->Call("Count", Struct("", {Text("Text", "hi")}), &result, 5000), ERR_OK) << n;
            EXPECT_EQ(MemberValue(result), n);
            IpcFreeParam(result);
        }
        EXPECT_EQ(peer_->CalledFlags() & (mode | IPC_FLAG_CALL | IPC_FLAG_REPLY), mode);
        ASSERT_EQ(IpcUnregisterHandler(channel_, "Count"), ERR_OK);

        peer_.reset();
        ASSERT_EQ(IpcClose(channel_), ERR_OK);
        channel_ = RTS_INVALID_HANDLE;
        Stop();
    }
}

// In event mode a reply that comes after the caller gave up is owed (flag 0x20): the mailbox is
// busy until the reply event came, and the next call gets its own answer.
TEST_F(IpcProtocolTest, AReplyOwedToACallThatTimedOutIsTakenFromItsEvent) {
    Open("ProtoLate", true);
    peer_->Serve();
    ASSERT_EQ(CallPeer(5000), ERR_OK) << "the first call agrees on events";
    peer_->SetDelayMs(1000);
    EXPECT_EQ(CallPeer(20), ERR_TIMEOUT);
    EXPECT_NE(peer_->ServedFlags() & IPC_FLAG_OVERDUE, 0u);
    EXPECT_EQ(CallPeer(20), ERR_PENDING);
    peer_->SetDelayMs(0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    RTS_RESULT result = ERR_PENDING;
    RTS_UI32 value = 0;
    while (result == ERR_PENDING && std::chrono::steady_clock::now() < deadline) {
        result = CallPeer(5000, &value);
        if (result == ERR_PENDING) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(value, 3u) << "the answer to this call, not to the one that timed out";
    EXPECT_EQ(peer_->ServedFlags() & IPC_FLAG_OVERDUE, 0u);
}

}  // namespace
