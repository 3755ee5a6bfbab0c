// The shared-memory comm driver beside the gateway in one process; the test plays the client
// process on a control segment of its own name, block by block, as another process would.
#include "CmpGwCommDrvShmInternal.h"
#include "GatewayTestSupport.h"
#include "PalObjectScope.h"
#include "SysShmItf.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace gwtest;
using velmora::test::GwVersionContent;

// A client of one slot: its two data segments and the slot's fields.
class SlotClient {
public:
    SlotClient(const std::string& control, RTS_UI32 slot, bool withSegments = true) : slot_(slot) {
        RTS_UI32 size = GWSHM_CONTROL_SIZE;
        RTS_RESULT result = ERR_FAILED;
        hControl_ = SysSharedMemoryOpen(control.c_str(), 0, &size, &result);
        control_ = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(hControl_, nullptr));
        if (!withSegments) return;
        for (auto [h, data, suffix] : {std::tuple{&hToGateway_, &toGateway_, "_ToGateway"},
                                       std::tuple{&hToClient_, &toClient_, "_ToGwClient"}}) {
            const std::string name = control + "_" + std::to_string(slot) + suffix;
            size = GWSHM_DATA_SIZE;
            *h = SysSharedMemoryCreate(name.c_str(), 0, &size, &result);
            *data = static_cast<RTS_UI8*>(SysSharedMemoryGetPointer(*h, nullptr));
        }
    }
    ~SlotClient() {
        for (SysShmHandle h : {hToGateway_, hToClient_, hControl_}) {
            if (h != RTS_INVALID_HANDLE) SysSharedMemoryClose(h);
        }
    }
    bool ok() const { return control_ != nullptr; }
    RTS_UI32 Get(RTS_UI32 offset) const { return Ref(offset).load(std::memory_order_acquire); }
    void Set(RTS_UI32 offset, RTS_UI32 value) { Ref(offset).store(value, std::memory_order_release); }
    RTS_UI32 State() const { return Get(GWSHM_STATE); }

    // One block to the gateway; false while the last one is not read.
    bool Put(const Bytes& block, RTS_UI32 length = 0xFFFFFFFFu, RTS_UI32 offset = 0) {
        if (Get(GWSHM_TO_GATEWAY_FULL) != 0) return false;
        memcpy(toGateway_, block.data(), block.size());
        Set(GWSHM_TO_GATEWAY_LENGTH, length != 0xFFFFFFFFu ? length : static_cast<RTS_UI32>(block.size()));
        Set(GWSHM_TO_GATEWAY_READ_OFFSET, offset);
        Set(GWSHM_TO_GATEWAY_FULL, 1);
        return true;
    }
    // The block the gateway wrote, taken (the flag cleared).
    std::optional<Bytes> Take() {
        if (Get(GWSHM_TO_GWCLIENT_FULL) != 1) return std::nullopt;
        const RTS_UI32 length = Get(GWSHM_TO_GWCLIENT_LENGTH);
        EXPECT_LE(length, GWSHM_DATA_SIZE);
        EXPECT_EQ(Get(GWSHM_TO_GWCLIENT_READ_OFFSET), 0u);
        Bytes block(toClient_, toClient_ + std::min(length, GWSHM_DATA_SIZE));
        Set(GWSHM_TO_GWCLIENT_FULL, 0);
        return block;
    }

private:
    std::atomic_ref<RTS_UI32> Ref(RTS_UI32 offset) const {
        return std::atomic_ref<RTS_UI32>(
            *reinterpret_cast<RTS_UI32*>(control_ + GWSHM_SLOTS_OFFSET + slot_ * GWSHM_SLOT_SIZE + offset));
    }

    RTS_UI32 slot_;
    SysShmHandle hControl_ = RTS_INVALID_HANDLE;
    SysShmHandle hToGateway_ = RTS_INVALID_HANDLE;
    SysShmHandle hToClient_ = RTS_INVALID_HANDLE;
    RTS_UI8* control_ = nullptr;
    RTS_UI8* toGateway_ = nullptr;
    RTS_UI8* toClient_ = nullptr;
};

class GwCommDrvShm : public GatewayTest {
protected:
    static void SetUpTestSuite() {
        static ComponentEntryRecord shm{};
        SysShm__Entry(&shm);
        // Without the system driver named memory works all the same.
        shm.HookFunction(CH_PREINIT, 0, 0);
    }
    void SetUp() override {
        GatewayTest::SetUp();
        name_ = "GwShmTest" + std::to_string(getpid());
        gwshm::UseControlName(name_.c_str());
        drivers = {CmpGwCommDrvShm__Entry};
    }
    void TearDown() override {
        GatewayTest::TearDown();
        gwshm::UseControlName(nullptr);
        // Named areas outlive their users: the test's own go with it.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
            if (entry.path().filename().string().rfind("velmora-shm." + pal::SharedObjectScope() + name_, 0) == 0) {
                std::filesystem::remove(entry.path(), error);
            }
        }
    }
    // Reads every reply block the gateway writes, running comm cycles, until `bytes` arrived.
    std::vector<RTS_UI32> Drain(SlotClient& client, Bytes* pAll, size_t bytes) {
        std::vector<RTS_UI32> blocks;
        for (int i = 0; i < 100 && pAll->size() < bytes; ++i) {
            CommCycle();
            if (auto block = client.Take()) {
                blocks.push_back(static_cast<RTS_UI32>(block->size()));
                pAll->insert(pAll->end(), block->begin(), block->end());
            }
        }
        return blocks;
    }

    std::string name_;
};

TEST_F(GwCommDrvShm, TheControlSegmentIsLaidOutAndOnlyForItsOwner) {
    Start();
    SlotClient client(name_, 0, false);
    ASSERT_TRUE(client.ok());
    RTS_UI32 head[4];
    RTS_UI32 size = GWSHM_CONTROL_SIZE;
    SysShmHandle h = SysSharedMemoryOpen(name_.c_str(), 0, &size, nullptr);
    memcpy(head, SysSharedMemoryGetPointer(h, nullptr), sizeof(head));
    SysSharedMemoryClose(h);
    EXPECT_EQ(head[0], GWSHM_MAGIC1);
    EXPECT_EQ(head[1], GWSHM_MAGIC2);
    EXPECT_EQ(head[2], 0u);
    EXPECT_EQ(head[3], GWSHM_NUM_SLOTS);
    for (RTS_UI32 i = 0; i < GWSHM_NUM_SLOTS; ++i) EXPECT_EQ(SlotClient(name_, i, false).State(), GWSHM_FREE);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/velmora-shm." + pal::SharedObjectScope() + name_).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(Logged("Listening for connections on SharedMemory: <name>" + name_ + "</name>"));
}

TEST_F(GwCommDrvShm, AClientExchangesBlocksAndLongRepliesWaitForItToTakeEachOne) {
    Start();
    SlotClient client(name_, 3);
    client.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    ASSERT_EQ(client.State(), GWSHM_CONNECTED);
    ASSERT_EQ(gw::g.clients.count(), 1u);

    // A block of 300 bytes, read in pieces of 16 and 284: the flag goes back, the offset stays.
    ASSERT_TRUE(client.Put(GatewayRequest(2, 1, 1, Bytes(284, 7))));
    CommCycle();
    EXPECT_EQ(client.Get(GWSHM_TO_GATEWAY_FULL), 0u);
    EXPECT_EQ(client.Get(GWSHM_TO_GATEWAY_READ_OFFSET), 16u);
    Bytes all;
    Drain(client, &all, 16);
    velmora::test::GatewayReplyParser parser;
    parser.Feed(all.data(), all.size());
    EXPECT_EQ(parser.Next()->result, ERR_GW_UNKNOWN_COMMAND);

    // A reply of 25000 bytes: the header, then 10000, 10000 and 5000, each once the last is taken.
    ASSERT_TRUE(client.Put(GatewayRequest(1, GWCMD_VERSION, 2, GwVersionContent(2, 0))));
    all.clear();
    Drain(client, &all, 20);
    ASSERT_TRUE(client.Put(GatewayRequest(1, GWCMD_BEGIN_AUTHENTICATION, 3)));
    all.clear();
    Drain(client, &all, 16);
    ASSERT_TRUE(client.Put(GatewayRequest(3, GWCHMGRCMD_OPEN, 4, velmora::test::GwOpenContent({1, 2}, 30000))));
    CommCycle();
    const RTS_UI16 handle = ChannelClient().Complete(ChannelClient().LastOpen(), ERR_OK);
    all.clear();
    Drain(client, &all, 28);
    ASSERT_EQ(all.size(), 28u);
    const RTS_UI32 ref = U32At(all, 16);
    ASSERT_TRUE(client.Put(GatewayRequest(3, GWCHMGRCMD_SEND, 5, velmora::test::GwSendContent(ref, Bytes{1}))));
    CommCycle();
    ChannelClient().Reply(handle, Bytes(25000, 0x6B));
    CommCycle();
    EXPECT_EQ(client.Get(GWSHM_TO_GWCLIENT_LENGTH), 16u);
    Run(100);  // the client takes nothing meanwhile: nothing more is written
    EXPECT_EQ(client.Get(GWSHM_TO_GWCLIENT_LENGTH), 16u);
    all.clear();
    const std::vector<RTS_UI32> blocks = Drain(client, &all, 16 + 25000);
    EXPECT_EQ(blocks, (std::vector<RTS_UI32>{16, 10000, 10000, 5000}));
    parser = velmora::test::GatewayReplyParser{};
    parser.Feed(all.data(), all.size());
    const auto reply = parser.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, Bytes(25000, 0x6B));
}

TEST_F(GwCommDrvShm, ConnectRequestsAreRefusedWithoutSegmentsOrBeforeTheCommunicationRuns) {
    Start("", false);
    SlotClient early(name_, 1);
    early.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    EXPECT_EQ(early.State(), GWSHM_CLOSED);
    StartCommunication();
    SlotClient bare(name_, 2, false);
    bare.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    EXPECT_EQ(bare.State(), GWSHM_CLOSED);
    EXPECT_TRUE(Logged("Could not open sharedmem"));
    EXPECT_EQ(gw::g.clients.count(), 0u);
}

TEST_F(GwCommDrvShm, DisconnectFreesTheSlotForANewConnectionAndTheExitClosesTheRest) {
    Start();
    SlotClient a(name_, 0), b(name_, 5);
    a.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    b.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    ASSERT_EQ(a.State(), GWSHM_CONNECTED);
    ASSERT_EQ(gw::g.clients.count(), 2u);
    a.Set(GWSHM_STATE, GWSHM_DISCONNECT_REQUEST);
    CommCycle();
    EXPECT_EQ(a.State(), GWSHM_FREE);
    EXPECT_EQ(gw::g.clients.count(), 1u);
    // What the last connection left in the slot does not reach the next one.
    for (RTS_UI32 field : {GWSHM_TO_GATEWAY_FULL, GWSHM_TO_GWCLIENT_FULL, GWSHM_TO_GWCLIENT_LENGTH}) a.Set(field, 1);
    a.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    EXPECT_EQ(a.State(), GWSHM_CONNECTED);
    EXPECT_EQ(gw::g.clients.count(), 2u);
    for (RTS_UI32 field = GWSHM_TO_GATEWAY_FULL; field < GWSHM_STATE; field += 4) EXPECT_EQ(a.Get(field), 0u) << field;
    Stop();
    EXPECT_EQ(a.State(), GWSHM_CLOSED);
    EXPECT_EQ(b.State(), GWSHM_CLOSED);
}

TEST_F(GwCommDrvShm, BlockFieldsOfTheClientAreCheckedBeforeUse) {
    Start();
    struct Case {
        const char* name;
        RTS_UI32 length;
        RTS_UI32 offset;
    };
    const Case cases[] = {{"longer than the segment", GWSHM_DATA_SIZE + 1, 0},
                          {"offset behind the length", 100, 101},
                          {"huge offset", 100, 0xFFFFFFF0u}};
    RTS_UI32 slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlotClient client(name_, slot++);
        client.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
        CommCycle();
        ASSERT_EQ(client.State(), GWSHM_CONNECTED);
        ASSERT_TRUE(client.Put(Bytes(16, 0), c.length, c.offset));
        CommCycle();
        EXPECT_EQ(client.State(), GWSHM_CLOSED);
        EXPECT_EQ(gw::g.clients.count(), 0u);
    }
    EXPECT_TRUE(Logged("GWCommDrvShm: Invalid block in slot"));
}

// A client process may shrink the segments under the driver: what is no longer there is
// refused (the connection ends, the comm cycle skips a control segment that shrank), never a
// SIGBUS in the runtime.
TEST_F(GwCommDrvShm, SegmentsAClientShrinksAreRefusedNotFaulted) {
    Start();
    auto shrink = [this](const std::string& segment, off_t size) {
        const std::string object = "/velmora-shm." + pal::SharedObjectScope() + segment;
        const int fd = shm_open(object.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << object;
        EXPECT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    // A request on its way to the gateway, then the segment the gateway reads it from or writes
    // its reply into shrunk.
    for (const auto& [slot, segment] : {std::pair{4u, "_4_ToGateway"}, std::pair{6u, "_6_ToGwClient"}}) {
        SCOPED_TRACE(segment);
        SlotClient client(name_, slot);
        client.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
        CommCycle();
        ASSERT_EQ(client.State(), GWSHM_CONNECTED);
        ASSERT_TRUE(client.Put(GatewayRequest(2, 1, 1, Bytes(284, 7))));
        shrink(name_ + segment, 0);
        for (int i = 0; i < 5; ++i) CommCycle();
        EXPECT_EQ(client.State(), GWSHM_CLOSED);
        EXPECT_EQ(gw::g.clients.count(), 0u);
    }

    // The control segment itself: the cycle leaves it alone while it is short, and says so.
    const std::string control = name_;
    shrink(control, 0);
    CommCycle();
    CommCycle();
    EXPECT_TRUE(Logged("was shrunk"));
    shrink(control, GWSHM_CONTROL_SIZE);
    CommCycle();
}

// The shrinking races the driver: a check that the segment is whole, then an access through the
// mapping, leaves a moment in which the page is gone. The runtime runs in a child process here,
// so that a SIGBUS shows as the child's end instead of ending the test program.
TEST_F(GwCommDrvShm, AControlSegmentShrunkAgainAndAgainNeverFaultsTheDriver) {
    Start();
    SlotClient client(name_, 3);
    client.Set(GWSHM_STATE, GWSHM_CONNECT_REQUEST);
    CommCycle();
    ASSERT_EQ(client.State(), GWSHM_CONNECTED);
    const std::string object = "/velmora-shm." + pal::SharedObjectScope() + name_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> stop{false};
        std::thread shrinker([&] {
            const int fd = shm_open(object.c_str(), O_RDWR, 0);
            while (fd >= 0 && !stop.load()) {
                (void)ftruncate(fd, 0);
                (void)ftruncate(fd, GWSHM_CONTROL_SIZE);
            }
            if (fd >= 0) close(fd);
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) CommCycle();
        stop = true;
        shrinker.join();
        _exit(0);
    }
    int status = 0;
    // A hang guard only: the child ends by itself after its three seconds.
    for (int i = 0; i < 600 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exited otherwise");
}

}  // namespace
