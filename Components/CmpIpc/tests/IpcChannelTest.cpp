// Channels: the shared memory's header and mailboxes, calls between this process and a second
// one (IpcPeer) in both directions, polled and evented, their time-outs, and mailbox contents
// that no process of ours writes.
#include "IpcTestSupport.h"
#include "IpcPeerProcess.h"
#include "PalObjectScope.h"
#include "PalSync.h"

#include "SysShmItf.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <thread>

using namespace ipctest;
using velmora::test::IpcPeerProcess;
using velmora::test::TestDir;

namespace {

constexpr RTS_UI32 kS = 5000;
constexpr RTS_UI32 kM = 2488;

std::string Channel(const char* suffix) { return std::string("Chan") + suffix; }

// The POSIX objects behind a channel of this process's base name.
std::string ShmFile(const std::string& channel) { return "/dev/shm/velmora-shm." + pal::SharedObjectScope() + BaseName() + channel; }
std::string EventFile(const std::string& channel, int n) {
    const std::string name = BaseName() + channel + "_EVT" + std::to_string(n);
    return "/dev/shm" + pal::SyncObjectName(std::u16string(name.begin(), name.end()));
}

RTS_UI32 Word(const RTS_UI8* p) {
    RTS_UI32 v = 0;
    memcpy(&v, p, 4);
    return v;
}
void PutWord(RTS_UI8* p, RTS_UI32 v) { memcpy(p, &v, 4); }

// A method of this process: counts its calls and answers {u32 Calls} or nothing.
struct Counter {
    std::atomic<RTS_UI32> calls{0};
    std::atomic<RTS_UI32> delayMs{0};
    bool answer = true;
    std::string lastText;
};
RTS_RESULT Count(IpcParam hArguments, IpcParam* phResult, void* pUser) {
    auto* counter = static_cast<Counter*>(pUser);
    const RTS_UI32 calls = ++counter->calls;
    IpcParam text = RTS_INVALID_HANDLE;
    if (IpcParamGetMember(hArguments, 0, &text) == ERR_OK) {
        char buffer[64] = {};
        RTS_UI32 length = sizeof(buffer);
        if (IpcParamGetValue(text, &length, buffer) == ERR_OK) counter->lastText = buffer;
    }
    if (const RTS_UI32 delay = counter->delayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (counter->answer) *phResult = Struct("", {U32("Calls", calls)});
    return ERR_OK;
}

class IpcChannelTest : public IpcTest {
protected:
    void TearDown() override {
        if (channel_ != RTS_INVALID_HANDLE) IpcClose(channel_);
        channel_ = RTS_INVALID_HANDLE;
        peer_.Stop();
        IpcTest::TearDown();
    }
    // This process opens the channel first (it initialises), then the peer.
    void OpenBoth(const std::string& channel, const std::string& settings = "") {
        Start(settings);
        ASSERT_EQ(IpcOpen(channel.c_str(), &channel_), ERR_OK);
        if (IpcPeerProcess::ProgramPath().empty()) GTEST_SKIP() << "IpcPeer is not built";
        ASSERT_TRUE(peer_.Start(peerDir_.path(), "[CmpIpc]\nSharedMemBaseName=" + BaseName() + "\n" + settings + "\n"))
            << peer_.Error();
        ASSERT_EQ(peer_.Command("open " + channel), "open 0") << peer_.Output();
    }
    RTS_UI8* Memory() {
        RTS_SIZE size = 0;
        return ipc::testing::Memory(channel_, &size);
    }

    RTS_HANDLE channel_ = RTS_INVALID_HANDLE;
    TestDir peerDir_;
    IpcPeerProcess peer_;
};

TEST_F(IpcChannelTest, TheFirstToOpenSetsUpTheHeaderAndMailboxes) {
    Start();
    ASSERT_EQ(IpcOpen(Channel("Header").c_str(), &channel_), ERR_OK);
    EXPECT_TRUE(ipc::testing::IsInitialiser(channel_));
    RTS_SIZE size = 0;
    const RTS_UI8* base = ipc::testing::Memory(channel_, &size);
    ASSERT_NE(base, nullptr);
    EXPECT_GE(size, kS);
    EXPECT_EQ(Word(base + 0) & 1, 1u);
    EXPECT_EQ(Word(base + 4), 1u);
    EXPECT_EQ(Word(base + 8), 24u);
    EXPECT_EQ(Word(base + 12), kM);
    EXPECT_EQ(Word(base + 16), 24u + kM);
    EXPECT_EQ(Word(base + 20), kM);
    for (RTS_UI32 mailbox : {24u, 24u + kM}) {
        EXPECT_EQ(Word(base + mailbox), 0u);
        EXPECT_EQ(Word(base + mailbox + 8), 2432u);
        EXPECT_EQ(base[mailbox + 12], 0);
    }

    // Created for this user only; the creator removes the name when it closes.
    struct stat st {};
    ASSERT_EQ(stat(ShmFile(Channel("Header")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (int n = 1; n <= 4; ++n) {
        ASSERT_EQ(stat(EventFile(Channel("Header"), n).c_str(), &st), 0) << n;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    }
    EXPECT_EQ(IpcClose(channel_), ERR_OK);
    channel_ = RTS_INVALID_HANDLE;
    EXPECT_NE(stat(ShmFile(Channel("Header")).c_str(), &st), 0);
    EXPECT_EQ(IpcClose(channel_), ERR_PARAMETER);
}

TEST_F(IpcChannelTest, AChannelNameOf72CharactersIsTooLongForTheDefaultBaseName) {
    Start("SharedMemBaseName=IPC_SHM_");
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcOpen(std::string(72, 'c').c_str(), &h), IPC_ERR_NAME_TOO_LONG);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
}

TEST_F(IpcChannelTest, ArgumentsAndNames) {
    Start();
    RTS_HANDLE h = RTS_INVALID_HANDLE;
    // The base name "T<pid>_" and the channel name stay below 80 characters.
    const size_t room = 79 - BaseName().size();
    EXPECT_EQ(IpcOpen(std::string(room + 1, 'c').c_str(), &h), IPC_ERR_NAME_TOO_LONG);
    EXPECT_EQ(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(IpcOpen(std::string(room, 'c').c_str(), &h), ERR_OK);
    // Events would get names of 80 characters and more: the channel polls.
    EXPECT_EQ(Logged("because the channel name is too long").size(), 1u);
    EXPECT_EQ(IpcClose(h), ERR_OK);
    EXPECT_EQ(IpcOpen(nullptr, &h), ERR_PARAMETER);
    EXPECT_EQ(IpcOpen("x", nullptr), ERR_PARAMETER);
    // Names that would leave the shared-memory namespace are refused there.
    for (const char* bad : {"../x", "a/b", "a\\b"}) {
        EXPECT_EQ(IpcOpen(bad, &h), ERR_NO_MEMORY) << bad;
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
    }

    ASSERT_EQ(IpcOpen(Channel("Args").c_str(), &channel_), ERR_OK);
    Counter counter;
    EXPECT_EQ(IpcRegisterHandler(channel_, std::string(40, 'm').c_str(), &Count, &counter), ERR_PARAMETER);
    EXPECT_EQ(IpcRegisterHandler(RTS_INVALID_HANDLE, "m", &Count, &counter), ERR_PARAMETER);
    EXPECT_EQ(IpcRegisterHandler(channel_, "m", nullptr, &counter), ERR_PARAMETER);
    EXPECT_EQ(IpcCall(channel_, std::string(40, 'm').c_str(), U32("x", 1), nullptr, 10), ERR_PARAMETER);
    IpcParam result = reinterpret_cast<IpcParam>(0x1);
    EXPECT_EQ(IpcCall(RTS_INVALID_HANDLE, "m", RTS_INVALID_HANDLE, &result, 10), ERR_PARAMETER);
    EXPECT_EQ(result, RTS_INVALID_HANDLE);

    // Arguments larger than the mailbox: refused, and no call is signalled.
    EXPECT_EQ(IpcCall(channel_, "m", Text("t", std::string(2500, 't')), &result, 10), ERR_NO_MEMORY);
    EXPECT_EQ(Word(Memory() + 24 + kM) & IPC_FLAG_CALL, 0u);
    EXPECT_EQ(Logged("Writing the call parameters for ipc call to <method>m</method> failed").size(), 1u);
}

TEST_F(IpcChannelTest, CallsBothWaysTheFirstPolledThenEvented) {
    OpenBoth(Channel("Both"));
    Counter counter;
    ASSERT_EQ(IpcRegisterHandler(channel_, "Count", &Count, &counter), ERR_OK);

    // The peer calls this process: the first call on the mailbox goes by flags and agrees on events.
    EXPECT_EQ(peer_.Command("call Count 5000 s:Text=first"), "call 0 struct {Calls=1}");
    EXPECT_EQ(counter.lastText, "first");
    const RTS_UI32 incoming = Word(Memory() + 24);
    EXPECT_EQ(incoming & (IPC_FLAG_AGREED | IPC_FLAG_EVENT_MODE | IPC_FLAG_CALLER_EVENTS),
              IPC_FLAG_AGREED | IPC_FLAG_EVENT_MODE | IPC_FLAG_CALLER_EVENTS);
    EXPECT_TRUE(ipc::testing::IsEventServing(channel_));
    EXPECT_EQ(peer_.Command("call Count 5000 s:Text=second"), "call 0 struct {Calls=2}");
    EXPECT_EQ(peer_.Command("call Count 5000 -"), "call 0 struct {Calls=3}");
    counter.answer = false;
    EXPECT_EQ(peer_.Command("call Count 5000 -"), "call 0 none") << "a method without result answers the empty parameter";

    // And this process calls the peer.
    ASSERT_EQ(peer_.Command("serve Served 0"), "serve 0");
    for (RTS_UI32 n = 1; n <= 3; ++n) {
        IpcParam result = RTS_INVALID_HANDLE;
        ASSERT_EQ(IpcCall(channel_, "Served", RTS_INVALID_HANDLE, &result, 5000), ERR_OK) << n;
        IpcParam calls = RTS_INVALID_HANDLE;
        ASSERT_EQ(IpcParamGetMember(result, 0, &calls), ERR_OK);
        RTS_UI32 value = 0;
        EXPECT_EQ(IpcParamGetValue(calls, nullptr, &value), ERR_OK);
        EXPECT_EQ(value, n);
        IpcFreeParam(result);
    }
    const std::string flags = peer_.Command("flags");
    EXPECT_EQ(flags, "flags 0 " + std::to_string(IPC_FLAG_CALLER_EVENTS | IPC_FLAG_EVENT_MODE | IPC_FLAG_AGREED) + " " +
                         std::to_string(IPC_FLAG_CALLER_EVENTS | IPC_FLAG_EVENT_MODE | IPC_FLAG_AGREED));

    // The peer's side goes; this process's calls end in their time-out.
    EXPECT_EQ(peer_.Command("close"), "close 0");
    EXPECT_EQ(IpcCall(channel_, "Served", RTS_INVALID_HANDLE, nullptr, 50), ERR_TIMEOUT);
}

// A call whose method takes longer than its caller waits: the mailbox is busy only until the
// late reply has come, which is dropped; the next call is answered as its own. A call withdrawn
// before the server took it is never run.
void LateReplies(IpcChannelTest* test, IpcPeerProcess& peer, RTS_HANDLE channel) {
    ASSERT_EQ(peer.Command("serve Slow 150"), "serve 0");
    ASSERT_EQ(IpcCall(channel, "Slow", RTS_INVALID_HANDLE, nullptr, 5000), ERR_OK) << "the first call agrees on the mode";
    EXPECT_EQ(IpcCall(channel, "Slow", RTS_INVALID_HANDLE, nullptr, 50), ERR_TIMEOUT);
    EXPECT_EQ(IpcCall(channel, "Slow", RTS_INVALID_HANDLE, nullptr, 50), ERR_PENDING);
    RTS_RESULT result = ERR_PENDING;
    IpcParam reply = RTS_INVALID_HANDLE;
    ASSERT_TRUE(WaitFor([&] {
        result = IpcCall(channel, "Slow", RTS_INVALID_HANDLE, &reply, 5000);
        return result != ERR_PENDING;
    }));
    ASSERT_EQ(result, ERR_OK);
    IpcParam calls = RTS_INVALID_HANDLE;
    ASSERT_EQ(IpcParamGetMember(reply, 0, &calls), ERR_OK);
    RTS_UI32 value = 0;
    IpcParamGetValue(calls, nullptr, &value);
    EXPECT_EQ(value, 3u) << "the answer to this call, not to the one that timed out";
    IpcFreeParam(reply);
    (void)test;
}

TEST_F(IpcChannelTest, AReplyAfterItsTimeOutIsDroppedInEventMode) {
    OpenBoth(Channel("LateEv"));
    LateReplies(this, peer_, channel_);
}

TEST_F(IpcChannelTest, AReplyAfterItsTimeOutIsDroppedInPollingMode) {
    OpenBoth(Channel("LatePo"), "EventSync=0\nIpcTaskInterval=2000\nIpcPollingWaittime=2");
    LateReplies(this, peer_, channel_);
    EXPECT_EQ(Word(Memory() + 24 + kM) & IPC_FLAG_EVENT_MODE, 0u);
}

TEST_F(IpcChannelTest, ACallOfAMethodNobodyServesRunsIntoItsTimeOut) {
    OpenBoth(Channel("Nobody"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IpcCall(channel_, "Missing", RTS_INVALID_HANDLE, nullptr, 100), ERR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // Withdrawn: the next call finds the mailbox free and is served.
    ASSERT_EQ(peer_.Command("serve Missing 0"), "serve 0");
    EXPECT_EQ(IpcCall(channel_, "Missing", RTS_INVALID_HANDLE, nullptr, 5000), ERR_OK);
    EXPECT_EQ(peer_.Command("logged Method <method>Missing</method> called via IPC, but no handler registered"),
              "logged 1");
}

// A registration lasts until it is unregistered or its channel closes; a channel opened later in
// the closed one's record (the next open takes it) serves none of the closed one's methods.
// A method may answer with its arguments, a part of them, or a tree that holds them: the server
// writes that answer before anything of it is freed, and frees each record once.
RTS_RESULT Echo(IpcParam hArguments, IpcParam* phResult, void*) {
    *phResult = hArguments;
    return ERR_OK;
}
RTS_RESULT EchoFirst(IpcParam hArguments, IpcParam* phResult, void*) {
    return IpcParamGetMember(hArguments, 0, phResult);
}
RTS_RESULT EchoWrapped(IpcParam hArguments, IpcParam* phResult, void*) {
    IpcParam wrapper = Struct("w", {});
    if (IpcParamAddMember(wrapper, hArguments) != ERR_OK) return ERR_FAILED;
    *phResult = wrapper;
    return ERR_OK;
}

TEST_F(IpcChannelTest, AMethodAnswersWithWhatItWasGiven) {
    OpenBoth(Channel("Echo"));
    ASSERT_EQ(IpcRegisterHandler(channel_, "Echo", &Echo, nullptr), ERR_OK);
    ASSERT_EQ(IpcRegisterHandler(channel_, "First", &EchoFirst, nullptr), ERR_OK);
    ASSERT_EQ(IpcRegisterHandler(channel_, "Wrapped", &EchoWrapped, nullptr), ERR_OK);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(peer_.Command("call Echo 5000 s:Text=one u:N=7"), "call 0 struct {Text=one,N=7}") << round;
        EXPECT_EQ(peer_.Command("call First 5000 s:Text=two u:N=8"), "call 0 value two") << round;
        EXPECT_EQ(peer_.Command("call Wrapped 5000 s:Text=three"), "call 0 struct {={Text=three}}") << round;
    }
    IpcParam a = U32("a", 1), b = U32("b", 2);
    EXPECT_NE(a, b) << "no record was handed back twice";
    IpcFreeParam(a);
    IpcFreeParam(b);
}

// A method that stops or closes the channel it is called on: its serving thread would wait for
// its own end and return into a freed record. It is refused, the call answered, the channel kept.
struct Closer {
    RTS_HANDLE channel = RTS_INVALID_HANDLE;
    std::atomic<RTS_UI32> stopped{0xFFFFFFFFu};
    std::atomic<RTS_UI32> closed{0xFFFFFFFFu};
};
RTS_RESULT CloseOwnChannel(IpcParam, IpcParam* phResult, void* pUser) {
    auto* closer = static_cast<Closer*>(pUser);
    closer->stopped = IpcStop(closer->channel);
    closer->closed = IpcClose(closer->channel);
    *phResult = U32("served", 1);
    return ERR_OK;
}

TEST_F(IpcChannelTest, AMethodCannotStopOrCloseItsOwnChannel) {
    OpenBoth(Channel("SelfClose"));
    Closer closer;
    closer.channel = channel_;
    ASSERT_EQ(IpcRegisterHandler(channel_, "Close", &CloseOwnChannel, &closer), ERR_OK);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(peer_.Command("call Close 10000 -"), "call 0 value 1") << round;
        EXPECT_EQ(closer.stopped.load(), static_cast<RTS_UI32>(ERR_FAILED));
        EXPECT_EQ(closer.closed.load(), static_cast<RTS_UI32>(ERR_FAILED));
    }
    EXPECT_FALSE(Logged("refused inside its method").empty());
    EXPECT_EQ(IpcClose(channel_), ERR_OK) << "closed from outside its methods";
    channel_ = RTS_INVALID_HANDLE;
}

TEST_F(IpcChannelTest, ARegistrationEndsWithItsUnregistrationOrItsChannel) {
    OpenBoth(Channel("Handlers"));
    Counter first, second;
    ASSERT_EQ(IpcRegisterHandler(channel_, "M", &Count, &first), ERR_OK);
    ASSERT_EQ(IpcRegisterHandler(channel_, "M", &Count, &second), ERR_OK);
    EXPECT_EQ(peer_.Command("call M 5000 -"), "call 0 struct {Calls=1}");
    EXPECT_EQ(second.calls.load(), 1u) << "the later registration is found first";
    EXPECT_EQ(first.calls.load(), 0u);
    ASSERT_EQ(IpcUnregisterHandler(channel_, "M"), ERR_OK);
    EXPECT_EQ(peer_.Command("call M 100 -"), "call 5 none");
    EXPECT_EQ(IpcUnregisterHandler(RTS_INVALID_HANDLE, "M"), ERR_PARAMETER);

    ASSERT_EQ(IpcRegisterHandler(channel_, "M", &Count, &first), ERR_OK);
    EXPECT_EQ(peer_.Command("close"), "close 0");
    const RTS_HANDLE closed = channel_;
    ASSERT_EQ(IpcClose(channel_), ERR_OK);
    channel_ = RTS_INVALID_HANDLE;
    EXPECT_EQ(IpcRegisterHandler(closed, "M", &Count, &second), ERR_PARAMETER) << "no registration on a closed channel";
    ASSERT_EQ(IpcOpen(Channel("Reopened").c_str(), &channel_), ERR_OK);
    ASSERT_EQ(channel_, closed) << "the next channel takes the closed one's record";
    ASSERT_EQ(peer_.Command("open " + Channel("Reopened")), "open 0");
    EXPECT_EQ(peer_.Command("call M 100 -"), "call 5 none");
    EXPECT_EQ(first.calls.load(), 0u);
    EXPECT_EQ(second.calls.load(), 1u);
}

// An unregistration answers once the method's running call has returned (its owner may free what
// the method uses then); a method may unregister itself.
TEST_F(IpcChannelTest, AnUnregistrationWaitsForTheRunningCallOfItsMethod) {
    OpenBoth(Channel("Running"));
    struct Blocking {
        std::atomic<bool> entered{false};
        std::atomic<bool> release{false};
        std::atomic<bool> unregistered{false};
        bool unregisteredWhileRunning = false;
    } blocking;
    const PFIPCMETHOD method = [](IpcParam, IpcParam*, void* pUser) -> RTS_RESULT {
        auto* b = static_cast<Blocking*>(pUser);
        b->entered = true;
        WaitFor([b] { return b->release.load(); });
        b->unregisteredWhileRunning = b->unregistered.load();
        return ERR_OK;
    };
    ASSERT_EQ(IpcRegisterHandler(channel_, "Block", method, &blocking), ERR_OK);
    std::string answer;
    std::thread caller([&] { answer = peer_.Command("call Block 10000 -"); });
    ASSERT_TRUE(WaitFor([&] { return blocking.entered.load(); }));
    std::thread unregister([&] {
        EXPECT_EQ(IpcUnregisterHandler(channel_, "Block"), ERR_OK);
        blocking.unregistered = true;
    });
    EXPECT_FALSE(WaitFor([&] { return blocking.unregistered.load(); }, 100)) << "answered while the method runs";
    blocking.release = true;
    unregister.join();
    caller.join();
    EXPECT_FALSE(blocking.unregisteredWhileRunning);
    EXPECT_EQ(answer, "call 0 none");

    const PFIPCMETHOD self = [](IpcParam, IpcParam*, void* pChannel) -> RTS_RESULT {
        return IpcUnregisterHandler(*static_cast<RTS_HANDLE*>(pChannel), "Self");
    };
    ASSERT_EQ(IpcRegisterHandler(channel_, "Self", self, &channel_), ERR_OK);
    EXPECT_EQ(peer_.Command("call Self 5000 -"), "call 0 none");
    EXPECT_EQ(peer_.Command("call Self 100 -"), "call 5 none");
    EXPECT_TRUE(Logged("is still running").empty());
}

TEST_F(IpcChannelTest, TheSecondSideWaitsForTheFirstToInitialise) {
    Start("IpcStartupWaittime=100\nIpcPollingWaittime=5");
    // A first side that took the lock bit and never set the memory up.
    RTS_UI32 size = kS;
    RTS_RESULT result = ERR_FAILED;
    const std::string name = BaseName() + Channel("Stuck");
    SysShmHandle h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    auto* base = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(h, &result));
    PutWord(base, 1);
    RTS_HANDLE channel = RTS_INVALID_HANDLE;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(IpcOpen(Channel("Stuck").c_str(), &channel), ERR_NOT_INITIALIZED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(channel, RTS_INVALID_HANDLE);
    EXPECT_EQ(Logged("IpcConnection was not initialized within time, channel=<channel>ChanStuck</channel>").size(), 1u);

    // A header whose mailboxes do not lie inside the memory, overlap or are too small is refused.
    struct Case {
        const char* what;
        RTS_UI32 words[4];
    };
    const Case cases[] = {
        {"mailbox B beyond the end", {24, kM, 24 + kM, 0x10000}},
        {"offset wrapping around", {24, kM, 0xFFFFFF00u, 0x200}},
        {"inside the header", {8, kM, 24 + kM, kM}},
        {"overlapping", {24, kM, 100, kM}},
        {"too small for one call", {24, 40, 64, 40}},
        {"not aligned", {26, kM, 24 + kM + 2, kM - 4}},
    };
    for (const Case& c : cases) {
        PutWord(base + 4, 1);
        for (int i = 0; i < 4; ++i) PutWord(base + 8 + 4 * i, c.words[i]);
        EXPECT_EQ(IpcOpen(Channel("Stuck").c_str(), &channel), ERR_FAILED) << c.what;
    }
    EXPECT_EQ(SysSharedMemoryDelete(h), ERR_OK);
    SysSharedMemoryRemove(name.c_str());
}

// What another process may leave in the mailbox this process serves: each is ignored and logged
// once, and the channel serves the next good call.
TEST_F(IpcChannelTest, MailboxContentsNoProcessOfOursWrites) {
    Start("EventSync=0\nIpcTaskInterval=2000");
    ASSERT_EQ(IpcOpen(Channel("Garbled").c_str(), &channel_), ERR_OK);
    Counter counter;
    ASSERT_EQ(IpcRegisterHandler(channel_, "Count", &Count, &counter), ERR_OK);
    RTS_UI8* mb = Memory() + 24;  // the incoming mailbox of the side that initialised

    struct Case {
        const char* what;
        std::function<void(RTS_UI8*)> spoil;
        const char* logged;
    };
    const std::vector<RTS_UI8> good = Serialise(RTS_INVALID_HANDLE);
    const Case cases[] = {
        {"a method name without its NUL", [](RTS_UI8* m) { memset(m + 12, 'C', 44); }, "is invalid, call ignored"},
        {"a capacity beyond the mailbox", [](RTS_UI8* m) { PutWord(m + 8, kM); }, "is invalid, call ignored"},
        {"a capacity below the smallest tree", [](RTS_UI8* m) { PutWord(m + 8, 3); }, "is invalid, call ignored"},
        {"arguments that do not parse", [](RTS_UI8* m) { memset(m + 56, 0xCC, 2432); },
         "Parsing the parameters for Method <method>Count</method> failed"},
    };
    RTS_UI32 sequence = 100;
    for (const Case& c : cases) {
        PutWord(mb + 8, 2432);
        memcpy(mb + 12, "Count", 6);
        memcpy(mb + 56, good.data(), good.size());
        c.spoil(mb);
        PutWord(mb + 4, ++sequence);
        const size_t before = Logged(c.logged).size();
        ipc::OrWord(mb, IPC_FLAG_CALL);
        ASSERT_TRUE(WaitFor([&] { return Logged(c.logged).size() > before; })) << c.what;
        // Still pending: the caller withdraws it when its time is up.
        EXPECT_TRUE(ipc::ClearIfSet(mb, IPC_FLAG_CALL)) << c.what;
        EXPECT_EQ(counter.calls.load(), 0u) << c.what;
    }
    EXPECT_EQ(Logged("is invalid, call ignored").size(), 3u) << "one entry per call, not per serving step";

    PutWord(mb + 8, 2432);
    memcpy(mb + 12, "Count", 6);
    memcpy(mb + 56, good.data(), good.size());
    PutWord(mb + 4, ++sequence);
    ipc::OrWord(mb, IPC_FLAG_CALL);
    ASSERT_TRUE(WaitFor([&] { return (ipc::LoadWord(mb) & IPC_FLAG_REPLY) != 0; }));
    EXPECT_EQ(counter.calls.load(), 1u);
    EXPECT_EQ(ipc::LoadWord(mb + 4), sequence | IPC_SEQUENCE_REPLY);
}

TEST_F(IpcChannelTest, AStopEndsACallThatWaits) {
    OpenBoth(Channel("Stop"));
    ASSERT_EQ(peer_.Command("serve Slow 400"), "serve 0");
    ASSERT_EQ(IpcCall(channel_, "Slow", RTS_INVALID_HANDLE, nullptr, 0), ERR_OK);  // agrees on the mode
    RTS_RESULT result = ERR_OK;
    std::thread caller([&] { result = IpcCall(channel_, "Slow", RTS_INVALID_HANDLE, nullptr, 0); });
    // The second call is placed (its number written) and waits without a time-out.
    EXPECT_TRUE(WaitFor([&] { return ipc::LoadWord(Memory() + 24 + kM + 4) == 2u; }));
    EXPECT_EQ(IpcStop(channel_), ERR_OK);
    caller.join();
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(IpcCall(channel_, "Slow", RTS_INVALID_HANDLE, nullptr, 0), ERR_FAILED);
    EXPECT_EQ(IpcStop(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

}  // namespace
