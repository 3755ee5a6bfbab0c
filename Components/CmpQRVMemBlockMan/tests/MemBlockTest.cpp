// Block pools, exchanges and messages, flat tables and ready lists; the events they post through
// the callback library; handles that are no live object of the component.
#include "CmpQRVCallbackItf.h"
#include "CmpQRVMemBlockManItf.h"
#include "QrvTestSupport.h"
#include "SysMemItf.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qrvtest::Eventually;

// Events received on one event number, with their values.
struct Received {
    std::mutex lock;
    std::vector<RTS_UI32> values;
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return values.size();
    }
};
Received g_events[4];
constexpr RTS_I16 kEventBase = 3001;

RTS_UI32 OnEvent(RTS_UI32 spec, RTS_UI16, RTS_UI32 value) {
    Received& r = g_events[CB_DecodeEvent(spec) - kEventBase];
    std::lock_guard<std::mutex> g(r.lock);
    r.values.push_back(value);
    return 0;
}

class MemBlock : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        for (RTS_I16 i = 0; i < 4; ++i) {
            QRV_RESULT result = -1;
            handles_[i] = CB_RegisterCallback(reinterpret_cast<void*>(&OnEvent), static_cast<RTS_UI16>(kEventBase + i),
                                              CB_CLASS_ANY, &result);
            ASSERT_EQ(result, 0);
            std::lock_guard<std::mutex> g(g_events[i].lock);
            g_events[i].values.clear();
        }
    }
    void TearDown() override {
        // Events of this test still posted would reach the next test's registrations.
        EXPECT_TRUE(Eventually([] { return CB_PostedEventsPending() == 0; }));
        for (QRV_HANDLE h : handles_) CB_UnregisterCallback(h);
    }
    static RTS_UI32 Value(const void* handle) { return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(handle)); }
    // A pool exchange of four 8-byte messages in memory of the caller's (the test's); null when refused.
    static QRV_HANDLE PoolExchangeIn(std::vector<RTS_UI8>* pMemory) {
        pMemory->assign(MBM_XChgGetSize(4, 8, 0), 0);
        QRV_RESULT result = -1;
        QRV_HANDLE x =
            MBM_XChgCreateP(8, 0, static_cast<RTS_UI32>(pMemory->size()), pMemory->data(), 0, 0, 0, &result);
        return result == 0 ? x : nullptr;
    }
    QRV_HANDLE handles_[4] = {};
};

// --- block pools -------------------------------------------------------------------------------------

TEST_F(MemBlock, PoolInCallerMemoryOfItsSizeHoldsWhatWasAsked) {
    for (RTS_UI32 s : {1u, 4u, 5u, 8u, 100u}) {
        const RTS_UI32 size = MBM_PoolGetSize(10, s);
        EXPECT_EQ(size, sizeof(MBM_Pool) + 10 * (sizeof(MBM_Block) + ((s + 7) & ~7u))) << s;
        std::vector<RTS_UI8> memory(size + 8);
        RTS_UI8* aligned = memory.data() + (8 - reinterpret_cast<RTS_UINTPTR>(memory.data()) % 8) % 8;
        QRV_RESULT result = -1;
        QRV_HANDLE pool = MBM_PoolCreateP(s, size, aligned, 0, &result);
        ASSERT_EQ(result, 0) << s;
        std::vector<QRV_HANDLE> blocks;
        for (int i = 0; i < 10; ++i) {
            blocks.push_back(MBM_PoolGetBlock(pool, &result));
            ASSERT_EQ(result, 0);
            memset(blocks.back(), 0xAB, s);  // the data area is the block's own
        }
        EXPECT_EQ(MBM_PoolGetBlock(pool, &result), nullptr);
        EXPECT_EQ(result, MBM_ERR_NOTHING_FREE);
        for (QRV_HANDLE b : blocks) EXPECT_EQ(MBM_PoolPutBlock(b), 0);
        EXPECT_EQ(MBM_PoolDelete(pool), 0);
    }
}

TEST_F(MemBlock, PoolCreationRefusals) {
    alignas(8) RTS_UI8 memory[256];
    QRV_RESULT result = 0;
    const struct {
        RTS_UI32 s, size;
        void* memory;
        QRV_RESULT want;
    } cases[] = {
        {8, 256, nullptr, MBM_ERR_INVALID_HANDLE},
        {8, sizeof(MBM_Pool) - 1, memory, MBM_ERR_NOTHING_FREE},
        {0, 256, memory, MBM_ERR_INVALID_HANDLE},
        {8, 0x80000100u, memory, MBM_ERR_MEM_SIZE},
        {512, 256, memory, MBM_ERR_NOTHING_FREE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MBM_PoolCreateP(c.s, c.size, c.memory, 0, &result), nullptr);
        EXPECT_EQ(result, c.want) << c.s << " " << c.size;
    }
    EXPECT_EQ(MBM_PoolCreateH(0, 8, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NOTHING_FREE);
    EXPECT_EQ(MBM_PoolCreateH(4, 0, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_BLOCK_SIZE);
}

TEST_F(MemBlock, PoolEmptyEventDeferredDeleteAndExtension) {
    QRV_RESULT result = -1;
    QRV_HANDLE pool = MBM_PoolCreateH(1, 5, kEventBase, &result);
    ASSERT_EQ(result, 0);
    EXPECT_LT(reinterpret_cast<RTS_UINTPTR>(pool), RTS_UINTPTR{1} << 32) << "heap objects lie below 4 GiB";
    QRV_HANDLE block = MBM_PoolGetBlock(pool, &result);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(MBM_BlockGetData(block, &result), block);
    ASSERT_TRUE(Eventually([] { return g_events[0].Count() == 1; }));
    EXPECT_EQ(g_events[0].values[0], Value(pool));
    EXPECT_EQ(MBM_PoolGetBlock(pool, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NOTHING_FREE);

    // New blocks are handed out first.
    ASSERT_EQ(MBM_PoolExtendH(pool, 2), 0);
    QRV_HANDLE b2 = MBM_PoolGetBlock(pool, &result);
    ASSERT_EQ(result, 0);
    EXPECT_NE(b2, block);
    EXPECT_EQ(MBM_PoolPutBlock(b2), 0);
    EXPECT_EQ(MBM_PoolPutBlock(b2), MBM_ERR_INVALID_HANDLE) << "a block already back";

    // Deleted with a block out: refused to hand out more, finished by the last put-back.
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
    EXPECT_EQ(MBM_PoolGetBlock(pool, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NOTHING_FREE);
    EXPECT_EQ(MBM_PoolExtendH(pool, 1), MBM_ERR_NO_MEMORY);
    EXPECT_EQ(MBM_PoolPutBlock(block), 0);
    EXPECT_EQ(MBM_PoolGetBlock(pool, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE) << "the pool is gone";
}

// --- exchanges -----------------------------------------------------------------------------------------

TEST_F(MemBlock, QueueServesPriorityZeroFirstUrgentAtTheFront) {
    QRV_RESULT result = -1;
    EXPECT_EQ(MBM_XChgCreateH(5, 8, 2, 0, 0, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_MODE);
    EXPECT_EQ(MBM_XChgCreateH(0, 0, 65, 0, 0, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_TOO_MANY_PRIORITIES);
    EXPECT_EQ(MBM_XChgCreateH(0, 0, 0, 0, 0, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_MODE);

    QRV_HANDLE pool = MBM_XChgCreateH(8, 4, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    QRV_HANDLE queue = MBM_XChgCreateH(0, 0, 3, kEventBase, 0, kEventBase + 1, &result);
    ASSERT_EQ(result, 0);
    RTS_UI32 left = 99;
    EXPECT_EQ(MBM_MsgReceive(queue, &left, &result), nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(left, 0u);

    const RTS_UI8 priorities[] = {2, 0, 1, 0, MBM_PRIORITY_URGENT};
    for (RTS_UI32 i = 0; i < std::size(priorities); ++i) {
        auto* m = static_cast<RTS_UI32*>(MBM_MsgReceive(pool, nullptr, &result));
        ASSERT_NE(m, nullptr);
        *m = priorities[i] * 100 + i;
        ASSERT_EQ(MBM_MsgSend(m, priorities[i], queue), 0);
    }
    QRV_HANDLE extra = MBM_MsgReceive(pool, nullptr, &result);
    EXPECT_EQ(MBM_MsgSend(extra, 3, queue), MBM_ERR_PRIORITY);
    EXPECT_EQ(MBM_MsgSend(extra, 0, pool), 0) << "a send to its own pool is a release";
    EXPECT_EQ(MBM_MsgGetData(extra, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &result), 5u);

    std::vector<RTS_UI32> order;
    while (auto* m = static_cast<RTS_UI32*>(MBM_MsgReceive(queue, &left, &result))) {
        order.push_back(*m);
        EXPECT_EQ(MBM_MsgRelease(m), 0);
    }
    EXPECT_EQ(order, (std::vector<RTS_UI32>{25504, 1, 3, 102, 200}));
    ASSERT_TRUE(Eventually([] { return g_events[0].Count() == 5; })) << "one send event per message";
    // Empty-queue events: priority 0 emptied, then 1, then 2 (each time a FIFO became empty).
    ASSERT_TRUE(Eventually([] { return g_events[1].Count() == 3; }));
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

TEST_F(MemBlock, ReferencesAndDeferredExchangeDelete) {
    QRV_RESULT result = -1;
    QRV_HANDLE pool = MBM_XChgCreateH(2, 16, 0, 0, 0, kEventBase, &result);
    QRV_HANDLE queue = MBM_XChgCreateH(0, 0, 1, 0, 0, 0, &result);
    auto* m = static_cast<RTS_UI8*>(MBM_MsgReceive(pool, nullptr, &result));
    ASSERT_NE(m, nullptr);
    memset(m, 7, 16);
    QRV_HANDLE clone = MBM_MsgClone(m, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(memcmp(clone, m, 16), 0);
    ASSERT_TRUE(Eventually([] { return g_events[0].Count() == 1; })) << "the pool ran empty";
    EXPECT_EQ(MBM_MsgReceive(pool, nullptr, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NO_MESSAGE);

    // Release with an exchange: only the last reference sends it there.
    ASSERT_EQ(MBM_MsgAddRef(m), 0);
    EXPECT_EQ(MBM_MsgReleaseEx(m, queue), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &result), 0u);
    EXPECT_EQ(MBM_MsgReleaseEx(m, queue), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(queue, &result), 1u);
    EXPECT_EQ(MBM_MsgReceive(queue, nullptr, &result), m);

    // Deleted with messages out: logged, finished by the last release.
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
    const std::string line = "MBM_XChgDelete cannot release pool: hXChg=0x";
    EXPECT_EQ(qrvtest::Logged(CMPID_CmpQRVMemBlockMan, line).size(), 1u);
    EXPECT_EQ(MBM_MsgRelease(m), 0);
    EXPECT_EQ(MBM_MsgRelease(clone), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 0u);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE) << "the exchange is gone";
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
}

// A message has one link: while a queue holds it, it is neither sent again (to that queue or
// another) nor released to its pool with the queue's reference. Each queue then hands out only
// what was sent to it, once.
TEST_F(MemBlock, AQueuedMessageIsNeitherSentAgainNorReleasedToItsPool) {
    QRV_RESULT result = -1;
    QRV_HANDLE pool = MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
    QRV_HANDLE a = MBM_XChgCreateH(0, 0, 2, 0, 0, 0, &result);
    QRV_HANDLE b = MBM_XChgCreateH(0, 0, 2, 0, 0, 0, &result);
    QRV_HANDLE m = MBM_MsgReceive(pool, nullptr, &result);
    QRV_HANDLE n = MBM_MsgReceive(pool, nullptr, &result);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(MBM_MsgSend(m, 0, a), 0);

    const struct {
        const char* what;
        QRV_RESULT (*call)(QRV_HANDLE m, QRV_HANDLE pool, QRV_HANDLE a, QRV_HANDLE b);
    } refused[] = {
        {"sent again to its queue", [](QRV_HANDLE m, QRV_HANDLE, QRV_HANDLE a, QRV_HANDLE) { return MBM_MsgSend(m, 1, a); }},
        {"sent again, urgent",
         [](QRV_HANDLE m, QRV_HANDLE, QRV_HANDLE a, QRV_HANDLE) { return MBM_MsgSend(m, MBM_PRIORITY_URGENT, a); }},
        {"sent to a second queue", [](QRV_HANDLE m, QRV_HANDLE, QRV_HANDLE, QRV_HANDLE b) { return MBM_MsgSend(m, 0, b); }},
        {"released with the queue's reference", [](QRV_HANDLE m, QRV_HANDLE, QRV_HANDLE, QRV_HANDLE) { return MBM_MsgRelease(m); }},
        {"sent to its pool", [](QRV_HANDLE m, QRV_HANDLE pool, QRV_HANDLE, QRV_HANDLE) { return MBM_MsgSend(m, 0, pool); }},
        {"released to a second queue",
         [](QRV_HANDLE m, QRV_HANDLE, QRV_HANDLE, QRV_HANDLE b) { return MBM_MsgReleaseEx(m, b); }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.call(m, pool, a, b), MBM_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 2u) << "both messages are still out";
    EXPECT_EQ(MBM_XChgMsgLeft(a, &result), 1u);
    EXPECT_EQ(MBM_XChgMsgLeft(b, &result), 0u);

    // A reference of its own beside the queue's may be taken and dropped.
    EXPECT_EQ(MBM_MsgAddRef(m), 0);
    EXPECT_EQ(MBM_MsgRelease(m), 0);
    ASSERT_EQ(MBM_MsgSend(n, 0, b), 0);
    EXPECT_EQ(MBM_MsgReceive(a, nullptr, &result), m);
    EXPECT_EQ(MBM_MsgReceive(a, nullptr, &result), nullptr) << "handed out once";
    EXPECT_EQ(MBM_MsgReceive(b, nullptr, &result), n);
    EXPECT_EQ(MBM_MsgReceive(b, nullptr, &result), nullptr) << "b holds nothing sent only to a";

    // Out of its queue it goes on like any message.
    ASSERT_EQ(MBM_MsgSend(m, 1, b), 0);
    EXPECT_EQ(MBM_MsgReceive(b, nullptr, &result), m);
    EXPECT_EQ(MBM_MsgRelease(m), 0);
    EXPECT_EQ(MBM_MsgRelease(n), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 4u);
    EXPECT_EQ(MBM_XChgDelete(a), 0);
    EXPECT_EQ(MBM_XChgDelete(b), 0);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

// A pool exchange that ends while some of its messages wait in a queue of another exchange (a
// forced deletion, or the reset of the application whose memory holds it) takes them out of that
// queue: the queue neither counts them nor hands out their memory, which may belong to the next
// exchange by then.
TEST_F(MemBlock, MessagesOfAnEndedExchangeLeaveTheQueuesTheyWaitIn) {
    const struct {
        const char* what;
        bool inApplication;
        bool queueOfAnother;  // the queue lies in another application's memory, the deletion is code's
    } ends[] = {{"deleted with force", false, false},
                {"its application reset", true, false},
                {"deleted with force by an application's code, the queue another's", false, true}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.what);
        qrvtest::TestApplication app("MbmQueued"), another("MbmQueueOwner");
        QRV_RESULT result = -1;
        QRV_HANDLE pool = e.inApplication ? MBM_XChgCreateP(8, 0, 512, app.Memory(), 0, 0, 0, &result)
                                          : MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
        ASSERT_NE(pool, nullptr);
        const RTS_UI32 capacity = MBM_XChgMsgLeft(pool, &result);
        QRV_HANDLE other = MBM_XChgCreateH(2, 8, 0, 0, 0, 0, &result);
        QRV_HANDLE queue = e.queueOfAnother ? MBM_XChgCreateP(0, 2, 1024, another.Memory(), 0, 0, 0, &result)
                                            : MBM_XChgCreateH(0, 0, 2, 0, 0, 0, &result);
        ASSERT_NE(queue, nullptr) << result;
        QRV_HANDLE kept = MBM_MsgReceive(other, nullptr, &result);
        QRV_HANDLE first = MBM_MsgReceive(pool, nullptr, &result);
        QRV_HANDLE second = MBM_MsgReceive(pool, nullptr, &result);
        ASSERT_EQ(MBM_MsgSend(first, 1, queue), 0);
        ASSERT_EQ(MBM_MsgSend(kept, 1, queue), 0);
        ASSERT_EQ(MBM_MsgSend(second, 0, queue), 0);

        if (e.inApplication) {
            app.Post(APPEVT_PREPARE_RESET);
        } else if (e.queueOfAnother) {
            qrvtest::AsCodeOf(app, [&] { ASSERT_EQ(MBM_XChgDelete2(pool, 1), 0); });
        } else {
            ASSERT_EQ(MBM_XChgDelete2(pool, 1), 0);
        }

        EXPECT_EQ(MBM_XChgMsgLeft(queue, &result), 1u) << "only the message of the live exchange waits";
        // Memory of the same size is likely to be handed to the next exchange at the same place.
        QRV_HANDLE next = e.inApplication ? MBM_XChgCreateP(8, 0, 512, app.Memory(), 0, 0, 0, &result)
                                          : MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(MBM_MsgReceive(queue, nullptr, &result), kept);
        EXPECT_EQ(MBM_MsgReceive(queue, nullptr, &result), nullptr);
        EXPECT_EQ(MBM_XChgMsgLeft(next, &result), capacity) << "nothing of it handed out";
        EXPECT_EQ(MBM_MsgRelease(kept), 0);
        EXPECT_EQ(MBM_XChgDelete(queue), 0);
        EXPECT_EQ(MBM_XChgDelete(other), 0);
        EXPECT_EQ(MBM_XChgDelete(next), 0);
    }
}

// A queue in an application's memory that goes with the application's reset sends the messages
// of other exchanges waiting in it home: their pool gets them back and can be deleted.
TEST_F(MemBlock, AQueueEndedWithItsApplicationSendsForeignMessagesHome) {
    qrvtest::TestApplication app("MbmQueueApp");
    QRV_RESULT result = -1;
    QRV_HANDLE pool = MBM_XChgCreateH(2, 8, 0, 0, 0, 0, &result);
    QRV_HANDLE queue = MBM_XChgCreateP(0, 1, 512, app.Memory(), 0, 0, 0, &result);
    ASSERT_NE(queue, nullptr);
    ASSERT_EQ(MBM_MsgSend(MBM_MsgReceive(pool, nullptr, &result), 0, queue), 0);
    ASSERT_EQ(MBM_MsgSend(MBM_MsgReceive(pool, nullptr, &result), 0, queue), 0);
    app.Post(APPEVT_PREPARE_RESET);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 2u);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 0u);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE) << "deleted at once: no message was out";
}

TEST_F(MemBlock, ExchangeSizesAgreeWithCallerMemory) {
    QRV_RESULT result = -1;
    const RTS_UI32 poolSize = MBM_XChgGetSize(5, 10, 0);
    std::vector<RTS_UI64> memory(poolSize / 8 + 1);
    QRV_HANDLE pool = MBM_XChgCreateP(10, 0, poolSize, memory.data(), 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 5u);
    EXPECT_EQ(MBM_XChgDelete(pool), 0);

    const RTS_UI32 queueSize = MBM_XChgGetSize(0, 0, 8);
    EXPECT_EQ(queueSize, offsetof(MBM_QueueExchange, Fifo) + 8 * sizeof(MBM_Fifo));
    EXPECT_EQ(MBM_XChgGetSize(0, 0, 200), MBM_XChgGetSize(0, 0, 64));
    EXPECT_EQ(MBM_XChgCreateP(0, 8, queueSize - 1, memory.data(), 0, 0, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NO_MEMORY) << "a queue area too small is refused";
    QRV_HANDLE queue = MBM_XChgCreateP(0, 8, queueSize, memory.data(), 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
}

// An exchange in caller memory whose links or sizes the caller's code wrote over: the runtime
// follows no link that leaves the exchange's own memory (or its messages), hands out no such
// address, and writes nothing beyond the memory the exchange was made in, up to its deletion.
TEST_F(MemBlock, AnExchangeWithLinksWrittenOverStaysInItsMemory) {
    constexpr size_t kTail = 4096;
    constexpr RTS_UI8 kFill = 0xA5;
    alignas(16) static RTS_UI8 elsewhere[256];
    auto* forged = reinterpret_cast<MBM_Message*>(elsewhere + 64);
    const RTS_UI32 poolSize = MBM_XChgGetSize(4, 8, 0);
    const RTS_UI32 queueSize = MBM_XChgGetSize(0, 0, 2);
    const struct {
        const char* what;
        bool pool;
        void (*damage)(MBM_Exchange* x, MBM_Message* forged);
    } cases[] = {
        {"free list elsewhere", true,
         [](MBM_Exchange* x, MBM_Message* f) { reinterpret_cast<MBM_PoolExchange*>(x)->FreeList = f; }},
        {"free list inside a message", true,
         [](MBM_Exchange* x, MBM_Message*) {
             auto* p = reinterpret_cast<MBM_PoolExchange*>(x);
             p->FreeList = reinterpret_cast<MBM_Message*>(reinterpret_cast<RTS_UI8*>(p->FreeList) + 4);
         }},
        {"message size beyond the memory", true,
         [](MBM_Exchange* x, MBM_Message*) { reinterpret_cast<MBM_PoolExchange*>(x)->MessageSize = 2048; }},
        {"chunks elsewhere", true,
         [](MBM_Exchange* x, MBM_Message* f) {
             reinterpret_cast<MBM_PoolExchange*>(x)->Chunks = reinterpret_cast<MBM_Chunk*>(f);
         }},
        {"queue head elsewhere", false,
         [](MBM_Exchange* x, MBM_Message* f) {
             auto* q = reinterpret_cast<MBM_QueueExchange*>(x);
             q->GroupMap = 1;
             q->PriorityMap[0] = 1;
             q->Fifo[0].Head = q->Fifo[0].Tail = f;
             f->RefCount = MBM_MSG_QUEUED | 1;
         }},
        {"priorities beyond the memory", false,
         [](MBM_Exchange* x, MBM_Message*) { x->Priorities = MBM_MAX_PRIORITIES; }},
        {"group map beyond the priorities", false,
         [](MBM_Exchange* x, MBM_Message*) {
             auto* q = reinterpret_cast<MBM_QueueExchange*>(x);
             q->GroupMap = 0x80;
             q->PriorityMap[7] = 0x80;
         }},
    };
    QRV_RESULT result = -1;
    QRV_HANDLE source = MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RTS_UI32 size = c.pool ? poolSize : queueSize;
        std::vector<RTS_UI8> memory(size + kTail, kFill);
        memset(elsewhere, kFill, sizeof(elsewhere));
        QRV_HANDLE x = c.pool ? MBM_XChgCreateP(8, 0, size, memory.data(), 0, 0, 0, &result)
                              : MBM_XChgCreateP(0, 2, size, memory.data(), 0, 0, 0, &result);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(x, memory.data());
        c.damage(static_cast<MBM_Exchange*>(x), forged);
        std::vector<RTS_UI8> before(elsewhere, elsewhere + sizeof(elsewhere));
        for (int round = 0; round < 2; ++round) {
            void* m = MBM_MsgReceive(x, nullptr, &result);
            EXPECT_NE(m, forged + 1) << "a forged link handed out";
            if (m != nullptr) {
                EXPECT_EQ(MBM_MsgRelease(m), 0) << "handed out what is no message";
            }
        }
        if (!c.pool) {
            for (RTS_UI8 priority : {RTS_UI8{0}, RTS_UI8{1}, RTS_UI8{40}, MBM_PRIORITY_URGENT}) {
                void* m = MBM_MsgReceive(source, nullptr, &result);
                ASSERT_NE(m, nullptr);
                if (MBM_MsgSend(m, priority, x) != 0) {
                    EXPECT_EQ(MBM_MsgRelease(m), 0);
                }
            }
        }
        EXPECT_EQ(MBM_XChgDelete2(x, 1), 0);
        EXPECT_TRUE(std::all_of(memory.begin() + size, memory.end(), [](RTS_UI8 b) { return b == kFill; }))
            << "written beyond the exchange's memory";
        EXPECT_TRUE(std::equal(before.begin(), before.end(), elsewhere)) << "written where a forged link pointed";
    }
    EXPECT_EQ(MBM_XChgMsgLeft(source, &result), 4u) << "every message of the source went home";
    EXPECT_EQ(MBM_XChgDelete(source), 0);
}

// An extension of an exchange whose message size its caller's code wrote over: refused, as the
// exchange's other calls refuse it. Taken as the stride of the new messages, a size just below
// 4 GiB wrapped it to a few bytes, and the new chunk's links were written beyond the chunk.
TEST_F(MemBlock, AnExchangeWhoseMessageSizeWasWrittenOverIsNotExtended) {
    std::vector<RTS_UI8> memory;
    QRV_HANDLE x = PoolExchangeIn(&memory);
    ASSERT_NE(x, nullptr);
    QRV_RESULT result = -1;
    auto* p = static_cast<MBM_PoolExchange*>(x);
    for (const RTS_UI32 written : {0xFFFFFFF0u, 0xFFFFFFF8u, 2048u, 0u, 12u}) {
        SCOPED_TRACE(written);
        p->MessageSize = written;
        EXPECT_EQ(MBM_XChgExtendH(x, 4), MBM_ERR_INVALID_HANDLE);
    }
    p->MessageSize = 8;
    EXPECT_EQ(MBM_XChgExtendH(x, 4), 0);
    EXPECT_EQ(MBM_XChgMsgLeft(x, &result), 8u);
    EXPECT_EQ(MBM_XChgDelete(x), 0);
}

// A queue's tail link written over to point into the data of another exchange's message, where
// the application's bytes look like a queued message's header: the next send does not write
// its link there.
TEST_F(MemBlock, AQueueLinkIntoAMessagesDataIsNotFollowed) {
    QRV_RESULT result = -1;
    QRV_HANDLE victim = MBM_XChgCreateH(2, 64, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    auto* data = static_cast<RTS_UI8*>(MBM_MsgReceive(victim, nullptr, &result));
    ASSERT_NE(data, nullptr);
    memset(data, 0x5A, 64);
    auto* forged = reinterpret_cast<MBM_Message*>(data + 8);
    forged->Next = nullptr;
    forged->RefCount = MBM_MSG_QUEUED | 1;
    const std::vector<RTS_UI8> before(data, data + 64);

    QRV_HANDLE source = MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    const RTS_UI32 size = MBM_XChgGetSize(0, 0, 2);
    std::vector<RTS_UI8> memory(size);
    QRV_HANDLE x = MBM_XChgCreateP(0, 2, size, memory.data(), 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    void* first = MBM_MsgReceive(source, nullptr, &result);
    ASSERT_EQ(MBM_MsgSend(first, 0, x), 0);
    static_cast<MBM_QueueExchange*>(x)->Fifo[0].Tail = forged;
    void* second = MBM_MsgReceive(source, nullptr, &result);
    EXPECT_EQ(MBM_MsgSend(second, 0, x), 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), data)) << "a link written into another message's data";
    // The queue starts again with what came after the damage.
    EXPECT_EQ(MBM_MsgReceive(x, nullptr, &result), second);
    EXPECT_EQ(MBM_MsgRelease(second), 0);

    EXPECT_EQ(MBM_XChgDelete2(x, 1), 0);
    EXPECT_EQ(MBM_XChgDelete2(source, 1), 0);
    EXPECT_EQ(MBM_MsgRelease(data), 0);
    EXPECT_EQ(MBM_XChgDelete(victim), 0);
}

// A block pool in caller memory whose header the caller's code wrote over: the runtime follows
// no free-list or chunk link that leaves the pool's own memory and chunks, hands out no such
// address, frees nothing of its own, and writes nothing beyond the memory the pool was made in.
TEST_F(MemBlock, APoolWithLinksWrittenOverStaysInItsMemory) {
    constexpr size_t kTail = 4096;
    constexpr RTS_UI8 kFill = 0xA5;
    alignas(16) static RTS_UI8 elsewhere[256];
    auto* forged = reinterpret_cast<MBM_Block*>(elsewhere + 64);
    const RTS_UI32 size = MBM_PoolGetSize(4, 8);
    const struct {
        const char* what;
        void (*damage)(MBM_Pool* pool, MBM_Block* forged);
    } cases[] = {
        {"free list elsewhere", [](MBM_Pool* p, MBM_Block* f) { p->FreeList = f; }},
        {"free list inside a block",
         [](MBM_Pool* p, MBM_Block*) { p->FreeList = reinterpret_cast<MBM_Block*>(reinterpret_cast<RTS_UI8*>(p->FreeList) + 4); }},
        {"block size beyond the memory", [](MBM_Pool* p, MBM_Block*) { p->BlockSize = 2048; }},
        {"chunks elsewhere", [](MBM_Pool* p, MBM_Block* f) { p->Chunks = reinterpret_cast<MBM_Chunk*>(f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RTS_UI8> memory(size + kTail, kFill);
        memset(elsewhere, 0, sizeof(elsewhere));  // a chunk read there ends the list at once
        QRV_RESULT result = -1;
        QRV_HANDLE pool = MBM_PoolCreateP(8, size, memory.data(), 0, &result);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(pool, memory.data());
        c.damage(static_cast<MBM_Pool*>(pool), forged);
        const std::vector<RTS_UI8> before(elsewhere, elsewhere + sizeof(elsewhere));
        const size_t refusedFrees = qrvtest::Logged(CMPID_SysMem, "no block of the heap").size();
        for (int round = 0; round < 2; ++round) {
            void* b = MBM_PoolGetBlock(pool, &result);
            EXPECT_NE(b, forged + 1) << "a forged link handed out";
            if (b != nullptr) {
                EXPECT_EQ(MBM_PoolPutBlock(b), 0) << "handed out what is no block";
            }
        }
        EXPECT_EQ(MBM_PoolDelete(pool), 0);
        EXPECT_TRUE(std::all_of(memory.begin() + size, memory.end(), [](RTS_UI8 b) { return b == kFill; }))
            << "written beyond the pool's memory";
        EXPECT_TRUE(std::equal(before.begin(), before.end(), elsewhere)) << "written where a forged link pointed";
        EXPECT_EQ(qrvtest::Logged(CMPID_SysMem, "no block of the heap").size(), refusedFrees)
            << "freed what is no chunk of the pool";
    }
}

// Messages of a live exchange whose links the caller's code wrote into a circle, waiting in a
// queue while another exchange ends with a message out: the ending looks through that queue for
// its own messages, and must come to an end of it rather than go round for ever under its lock.
TEST_F(MemBlock, AnEndingExchangeWalksAQueueWrittenIntoACircleOnce) {
    std::vector<RTS_UI8> memory;
    QRV_HANDLE source = PoolExchangeIn(&memory);
    ASSERT_NE(source, nullptr);
    QRV_RESULT result = -1;
    QRV_HANDLE queue = MBM_XChgCreateH(0, 0, 2, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    QRV_HANDLE ending = MBM_XChgCreateH(2, 8, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    void* first = MBM_MsgReceive(source, nullptr, &result);
    void* second = MBM_MsgReceive(source, nullptr, &result);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(MBM_MsgSend(first, 0, queue), 0);
    ASSERT_EQ(MBM_MsgSend(second, 0, queue), 0);
    const auto header = [](void* data) { return reinterpret_cast<MBM_Message*>(static_cast<RTS_UI8*>(data) - sizeof(MBM_Message)); };
    header(second)->Next = header(first);
    ASSERT_NE(MBM_MsgReceive(ending, nullptr, &result), nullptr);  // out: the ending looks through the queues

    // Hang guard: a walk that goes round holds the queue's lock for ever, so the deletion runs on
    // a thread of its own that the test can leave behind.
    auto done = std::make_shared<std::promise<QRV_RESULT>>();
    std::future<QRV_RESULT> deleted = done->get_future();
    std::thread([done, ending] { done->set_value(MBM_XChgDelete2(ending, 1)); }).detach();
    ASSERT_EQ(deleted.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "the deletion went round the queue";
    EXPECT_EQ(deleted.get(), 0);

    // The queue still hands out what it held, each once, and they go home.
    void* out[3] = {MBM_MsgReceive(queue, nullptr, &result), MBM_MsgReceive(queue, nullptr, &result),
                    MBM_MsgReceive(queue, nullptr, &result)};
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[1], second);
    EXPECT_EQ(out[2], nullptr);
    for (void* m : {out[0], out[1]}) {
        if (m != nullptr) {
            EXPECT_EQ(MBM_MsgRelease(m), 0);
        }
    }
    EXPECT_EQ(MBM_XChgMsgLeft(source, &result), 4u);
    EXPECT_EQ(MBM_XChgDelete(queue), 0);
    EXPECT_EQ(MBM_XChgDelete(source), 0);
}

// --- flat tables -----------------------------------------------------------------------------------------

TEST_F(MemBlock, SearchedFlatTableKeepsIdsSortedAndFull) {
    QRV_RESULT result = -1;
    QRV_HANDLE flat = MBM_FlatCreateH(1, 0xFFFFFFFFu, 50, kEventBase, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    for (RTS_UI32 id : {3u, 1u, 2u}) ASSERT_EQ(MBM_FlatEnable(flat, id), 0);
    auto* f = static_cast<MBM_Flat*>(flat);
    EXPECT_EQ(f->Entry[0].Id, 1u);
    EXPECT_EQ(f->Entry[1].Id, 2u);
    EXPECT_EQ(f->Entry[2].Id, 3u);
    EXPECT_EQ(f->Entry[3].Id, MBM_FLAT_FREE_ID);
    EXPECT_EQ(MBM_FlatEnable(flat, 2), 0);  // again: counted, not announced
    ASSERT_TRUE(Eventually([] { return g_events[0].Count() == 3; })) << "one event per new id";
    for (RTS_UI32 id = 100; id < 147; ++id) ASSERT_EQ(MBM_FlatEnable(flat, id), 0);
    EXPECT_EQ(MBM_FlatEnable(flat, 5000), MBM_ERR_NO_MEMORY) << "the 51st id";
    EXPECT_EQ(MBM_FlatEnable(flat, 0xFFFFFFFFu), MBM_ERR_ID);
    EXPECT_FALSE(MBM_FlatTest(flat, 50, &result));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(MBM_FlatRead(flat, 50, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_FlatDisable(flat, 50, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_ID);
    EXPECT_EQ(MBM_FlatDelete(flat), 0);

    // A range of 2^32 ids with 4 entries is searched (its size is counted in 64 bits).
    flat = MBM_FlatCreateH(0, 0xFFFFFFFFu, 4, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    for (RTS_UI32 id : {0xFFFFFFFEu, 0u, 77u, 5u}) ASSERT_EQ(MBM_FlatEnable(flat, id), 0);
    EXPECT_EQ(MBM_FlatEnable(flat, 6), MBM_ERR_NO_MEMORY);
    EXPECT_EQ(static_cast<MBM_Flat*>(flat)->Entry[3].Id, 0xFFFFFFFEu);
    EXPECT_EQ(MBM_FlatDelete(flat), 0);
}

// A table in caller memory whose header the caller's code wrote over (a count of entries or of
// used entries beyond the memory it was made in) is refused, and nothing is read or written
// beyond that memory.
TEST_F(MemBlock, AFlatTableWithAHeaderWrittenOverStaysInItsMemory) {
    const RTS_UI32 size = MBM_FlatGetSize(4);
    constexpr size_t kTail = 100000;
    const struct {
        const char* what;
        RTS_UI32 hi;
        void (*damage)(MBM_Flat*);
    } cases[] = {
        {"used beyond the entries", 1000, [](MBM_Flat* f) { f->Used = 0xFFFFFF00u; }},
        {"entries beyond the memory", 13, [](MBM_Flat* f) {
             f->Hi = 0x7FFFFFF0u;
             f->Entries = 0x7FFFFFF0u;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<RTS_UI8> memory(size + kTail, 0xA5);
        QRV_RESULT result = -1;
        QRV_HANDLE flat = MBM_FlatCreateP(10, c.hi, 4, size, memory.data(), 0, 0, 0, 0, &result);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(MBM_FlatEnable(flat, 11), 0);
        c.damage(static_cast<MBM_Flat*>(flat));
        for (RTS_UI32 id : {12u, 5000u, 0x7FFFFF00u}) {
            EXPECT_NE(MBM_FlatEnable(flat, id), 0) << id;
            EXPECT_EQ(MBM_FlatDisable(flat, id, &result), nullptr) << id;
            EXPECT_NE(result, 0);
            EXPECT_EQ(MBM_FlatUpdate(flat, id, nullptr, &result), nullptr);
            EXPECT_NE(result, 0);
        }
        EXPECT_TRUE(std::all_of(memory.begin() + size, memory.end(), [](RTS_UI8 b) { return b == 0xA5; }))
            << "written beyond the table's memory";
        EXPECT_EQ(MBM_FlatDelete(flat), 0);
    }
}

TEST_F(MemBlock, FlatEntriesHandOverTheirMessages) {
    QRV_RESULT result = -1;
    QRV_HANDLE pool = MBM_XChgCreateH(4, 8, 0, 0, 0, 0, &result);
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct" : "searched");
        QRV_HANDLE flat = direct ? MBM_FlatCreateH(10, 13, 4, kEventBase, 0, 0, 0, &result)
                                 : MBM_FlatCreateH(10, 1000, 4, kEventBase, 0, 0, 0, &result);
        ASSERT_EQ(result, 0);
        if (direct) {
            for (RTS_UI32 id : {9u, 14u}) {
                EXPECT_EQ(MBM_FlatEnable(flat, id), MBM_ERR_ID);
                EXPECT_EQ(MBM_FlatTest(flat, id, &result), 0);
                EXPECT_EQ(result, MBM_ERR_ID);
            }
        }
        EXPECT_EQ(MBM_FlatUpdate(flat, 11, nullptr, &result), nullptr);
        EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE) << "not enabled";
        ASSERT_EQ(MBM_FlatEnable(flat, 11), 0);
        ASSERT_EQ(MBM_FlatEnable(flat, 11), 0);
        EXPECT_EQ(MBM_FlatRead(flat, 11, &result), nullptr);
        EXPECT_EQ(result, MBM_ERR_READ_NO_MESSAGE);
        QRV_HANDLE m = MBM_MsgReceive(pool, nullptr, &result);
        EXPECT_EQ(MBM_FlatUpdate(flat, 11, m, &result), nullptr);
        EXPECT_EQ(MBM_FlatRead(flat, 11, &result), m);
        EXPECT_EQ(MBM_MsgRelease(m), 0);
        // The first disable hands out a reference of its own; the second the table's.
        EXPECT_EQ(MBM_FlatDisable(flat, 11, &result), m);
        EXPECT_EQ(MBM_MsgRelease(m), 0);
        EXPECT_TRUE(MBM_FlatTest(flat, 11, &result));
        EXPECT_EQ(MBM_FlatDisable(flat, 11, &result), m);
        EXPECT_FALSE(MBM_FlatTest(flat, 11, &result));
        EXPECT_EQ(MBM_MsgGetData(m, &result), m) << "the caller's reference is alive";
        EXPECT_EQ(MBM_MsgRelease(m), 0);
        EXPECT_EQ(MBM_XChgMsgLeft(pool, &result), 4u) << "every reference went home";
        EXPECT_EQ(MBM_FlatDisable(flat, 11, &result), nullptr);
        EXPECT_EQ(result, direct ? MBM_ERR_NOT_ENABLED : MBM_ERR_ID);
        EXPECT_EQ(MBM_FlatRead(flat, 11, &result), nullptr);
        EXPECT_EQ(result, direct ? MBM_ERR_READ_NOT_ENABLED : MBM_ERR_INVALID_HANDLE);
        // A direct table announces every enable, a searched one new ids only.
        ASSERT_TRUE(Eventually([&] { return g_events[0].Count() == (direct ? 2u : 1u); }));
        EXPECT_EQ(MBM_FlatDelete(flat), 0);
        std::lock_guard<std::mutex> g(g_events[0].lock);
        g_events[0].values.clear();
    }
    EXPECT_EQ(MBM_XChgDelete(pool), 0);
}

// --- ready lists -------------------------------------------------------------------------------------------

TEST_F(MemBlock, ReadyListServesTheHighestPriority) {
    QRV_RESULT result = -1;
    alignas(8) RTS_UI8 memory[64];
    EXPECT_EQ(MBM_RLstGetSize(0), sizeof(MBM_ReadyList));
    EXPECT_EQ(MBM_RLstCreateP(sizeof(MBM_ReadyList) - 1, memory, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_NO_MEMORY);
    for (QRV_HANDLE list : {MBM_RLstCreateH(&result), MBM_RLstCreateP(sizeof(memory), memory + 1, &result)}) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(MBM_RLstAddPrio(list, 9), 0);
        EXPECT_EQ(MBM_RLstAddPrio(list, 3), 0);
        EXPECT_EQ(MBM_RLstAddPrio(list, 3), MBM_ERR_PRIO_SET);
        EXPECT_EQ(MBM_RLstAddPrio(list, 64), MBM_ERR_PRIORITY);
        EXPECT_EQ(MBM_RLstGetHighestPrio(list, &result), 3);
        EXPECT_TRUE(MBM_RLstCheckPrio(list, MBM_PRIORITY_ALL, &result));
        EXPECT_FALSE(MBM_RLstCheckPrio(list, 100, &result));
        EXPECT_EQ(result, MBM_ERR_PRIORITY);
        EXPECT_EQ(MBM_RLstRemovePrio(list, 3), 0);
        EXPECT_EQ(MBM_RLstGetHighestPrio(list, &result), 9);
        EXPECT_EQ(MBM_RLstRemovePrio(list, 3), MBM_ERR_PRIO_NOT_SET);
        EXPECT_EQ(MBM_RLstRemovePrio(list, 9), 0);
        EXPECT_EQ(MBM_RLstGetHighestPrio(list, &result), 0);
        EXPECT_EQ(result, MBM_ERR_LIST_EMPTY);
        EXPECT_EQ(MBM_RLstAddPrio(list, 63), 0);
        EXPECT_EQ(MBM_RLstRemovePrio(list, MBM_PRIORITY_ALL), 0);
        EXPECT_FALSE(MBM_RLstCheckPrio(list, 63, &result));
        EXPECT_EQ(MBM_RLstRemovePrio(list, 100), MBM_ERR_PRIORITY);
        EXPECT_EQ(MBM_RLstDelete(list), 0);
        EXPECT_EQ(MBM_RLstDelete(list), MBM_ERR_INVALID_HANDLE);
    }
}

// --- handles and memory ---------------------------------------------------------------------------------------

// Made-up handles, and handles of objects deleted already, answer 30117 without being read: the
// freed memory behind them would be reported by the sanitizer build.
TEST_F(MemBlock, HandlesThatAreNoLiveObjectAreRefused) {
    auto* freed = new RTS_UI8[512];
    delete[] freed;
    QRV_RESULT result = 0;
    QRV_HANDLE livePool = MBM_PoolCreateH(2, 8, 0, &result);
    QRV_HANDLE liveBlock = MBM_PoolGetBlock(livePool, &result);
    QRV_HANDLE deletedPool = MBM_PoolCreateH(2, 8, 0, &result);
    QRV_HANDLE deletedBlock = MBM_PoolGetBlock(deletedPool, &result);
    MBM_PoolPutBlock(deletedBlock);
    MBM_PoolDelete(deletedPool);
    for (QRV_HANDLE h : {static_cast<QRV_HANDLE>(freed + 64), reinterpret_cast<QRV_HANDLE>(0x10), deletedPool,
                         deletedBlock, static_cast<QRV_HANDLE>(static_cast<RTS_UI8*>(liveBlock) + 4)}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(MBM_PoolGetBlock(h, &result), nullptr);
        EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_PoolPutBlock(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_PoolExtendH(h, 1), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_PoolDelete(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_BlockGetData(h, &result), nullptr);
        EXPECT_EQ(MBM_XChgDelete(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_XChgExtendH(h, 1), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_MsgReceive(h, nullptr, &result), nullptr);
        EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_MsgSend(h, 0, livePool), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_MsgAddRef(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_MsgRelease(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_MsgClone(h, &result), nullptr);
        EXPECT_EQ(MBM_FlatEnable(h, 1), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_FlatDisable(h, 1, &result), nullptr);
        EXPECT_EQ(MBM_FlatTest(h, 1, &result), 0);
        EXPECT_EQ(MBM_FlatDelete(h), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_RLstAddPrio(h, 1), MBM_ERR_INVALID_HANDLE);
        EXPECT_EQ(MBM_RLstDelete(h), MBM_ERR_INVALID_HANDLE);
        mbm_pooldelete_struct r{h, 0};
        qrvtest::Iec("mbm_pooldelete", &r);
        EXPECT_EQ(r.Result, MBM_ERR_INVALID_HANDLE);
    }
    MBM_PoolPutBlock(liveBlock);
    MBM_PoolDelete(livePool);
}

// --- a deletion racing another task's calls -----------------------------------------------------------

// The pool-mode exchange the race cases take their messages from; every message must be home
// after each round.
QRV_HANDLE g_source = nullptr;
constexpr RTS_UI32 kSourceMessages = 8;

void* SourceMessage() {
    QRV_RESULT r = -1;
    void* m = MBM_MsgReceive(g_source, nullptr, &r);
    EXPECT_EQ(r, 0);
    return m;
}
void Give(void* m) {
    if (m != nullptr) {
        EXPECT_EQ(MBM_MsgRelease(m), 0);
    }
}
// A result of a call on an object that another task may delete meanwhile: false for the
// refusal (the deletion came); a result outside the expected ones fails the test.
bool Answered(QRV_RESULT r, std::initializer_list<QRV_RESULT> expected) {
    if (r == MBM_ERR_INVALID_HANDLE) return false;
    EXPECT_NE(std::find(expected.begin(), expected.end(), r), expected.end()) << r;
    return true;
}

struct RaceCase {
    const char* name;
    QRV_HANDLE (*create)();
    bool (*use)(QRV_HANDLE);  // false once the handle is refused
    QRV_RESULT (*remove)(QRV_HANDLE);
};

const RaceCase kRaceCases[] = {
    {"pool", [] { return MBM_PoolCreateH(4, 16, 0, nullptr); },
     [](QRV_HANDLE h) {
         QRV_RESULT r = -1;
         void* block = MBM_PoolGetBlock(h, &r);
         if (!Answered(r, {0, MBM_ERR_NOTHING_FREE})) return false;
         if (block != nullptr) {
             memset(block, 0x5A, 16);
             EXPECT_EQ(MBM_PoolPutBlock(block), 0) << "a block out keeps its pool";
         }
         return true;
     },
     MBM_PoolDelete},
    {"exchange of messages", [] { return MBM_XChgCreateH(4, 16, 0, 0, 0, 0, nullptr); },
     [](QRV_HANDLE h) {
         QRV_RESULT r = -1;
         void* m = MBM_MsgReceive(h, nullptr, &r);
         if (!Answered(r, {0, MBM_ERR_NO_MESSAGE})) return false;
         if (m != nullptr) {
             EXPECT_EQ(MBM_MsgAddRef(m), 0);
             EXPECT_EQ(MBM_MsgRelease(m), 0);
             EXPECT_EQ(MBM_MsgRelease(m), 0);
         }
         return true;
     },
     MBM_XChgDelete},
    {"message queue", [] { return MBM_XChgCreateH(0, 0, 4, 0, 0, 0, nullptr); },
     [](QRV_HANDLE h) {
         void* m = SourceMessage();
         const QRV_RESULT sent = MBM_MsgSend(m, 1, h);
         if (sent != 0) Give(m);
         if (!Answered(sent, {0})) return false;
         QRV_RESULT r = -1;
         void* back = MBM_MsgReceive(h, nullptr, &r);
         Give(back);
         return Answered(r, {0});
     },
     MBM_XChgDelete},
    {"flat table", [] { return MBM_FlatCreateH(1, 8, 8, 0, 0, 0, 0, nullptr); },
     [](QRV_HANDLE h) {
         if (!Answered(MBM_FlatEnable(h, 3), {0})) return false;
         void* m = SourceMessage();
         QRV_RESULT r = -1;
         void* previous = MBM_FlatUpdate(h, 3, m, &r);
         if (r != 0) Give(m);  // the table took it otherwise
         Give(previous);
         if (!Answered(r, {0})) return false;
         void* handed = MBM_FlatDisable(h, 3, &r);
         Give(handed);
         return Answered(r, {0, MBM_ERR_NOT_ENABLED});
     },
     MBM_FlatDelete},
    {"ready list", [] { return MBM_RLstCreateH(nullptr); },
     [](QRV_HANDLE h) {
         if (!Answered(MBM_RLstAddPrio(h, 5), {0})) return false;
         QRV_RESULT r = -1;
         MBM_RLstGetHighestPrio(h, &r);
         if (!Answered(r, {0, MBM_ERR_LIST_EMPTY})) return false;
         return Answered(MBM_RLstRemovePrio(h, 5), {0});
     },
     MBM_RLstDelete},
};

// One task uses an object over and over while another deletes it: the object stays whole for
// the call that holds it (the sanitizer build reports a use after free otherwise), the deletion
// answers 0, the handle is refused after it and a second deletion too, and the messages the
// uses took are all home.
TEST_F(MemBlock, ADeletionWhileAnotherTaskUsesTheObject) {
    QRV_RESULT result = -1;
    g_source = MBM_XChgCreateH(kSourceMessages, 16, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    for (const RaceCase& c : kRaceCases) {
        for (int round = 0; round < 100 && !HasFailure(); ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            QRV_HANDLE h = c.create();
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(qrvtest::RaceRemoval([&] { return c.use(h); }, [&] { return c.remove(h); }, round % 7), 0);
            EXPECT_FALSE(c.use(h));
            EXPECT_EQ(c.remove(h), MBM_ERR_INVALID_HANDLE);
            EXPECT_EQ(MBM_XChgMsgLeft(g_source, &result), kSourceMessages);
        }
    }
    EXPECT_EQ(MBM_XChgDelete(g_source), 0);
}

// An object in caller memory above 4 GiB could not name itself in a 32-bit event value.
TEST_F(MemBlock, CallerMemoryAbove4GiBMayNotAskForEvents) {
    void* high = mmap(reinterpret_cast<void*>(RTS_UINTPTR{0x7e0000000000}), 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(high, MAP_FAILED);
    ASSERT_GE(reinterpret_cast<RTS_UINTPTR>(high), RTS_UINTPTR{1} << 32);
    QRV_RESULT result = 0;
    EXPECT_EQ(MBM_PoolCreateP(8, 4096, high, kEventBase, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_XChgCreateP(8, 0, 4096, high, 0, kEventBase, 0, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_FlatCreateP(1, 5, 5, 4096, high, 0, 0, 0, kEventBase, &result), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    QRV_HANDLE pool = MBM_PoolCreateP(8, 4096, high, 0, &result);
    EXPECT_EQ(result, 0) << "without events it is fine";
    EXPECT_EQ(MBM_PoolDelete(pool), 0);
    munmap(high, 4096);
}

// Objects in an application's memory leave the live objects before that memory is reset.
// Objects that IEC code places in memory of its own must fit in it: an area that runs past the
// application's memory, or lies outside it, is refused before anything is written there.
TEST_F(MemBlock, IecObjectsInCallerMemoryStayInsideTheApplicationsMemory) {
    qrvtest::TestApplication app("MbmArea", 4096);
    for (const auto& a : qrvtest::NotOwnAreas(app, 4096, 4096)) {
        SCOPED_TRACE(a.what);
        memset(a.memory, 0x5A, 8);
        QRV_RESULT pool = -1, xchg = -1, flat = -1, list = -1;
        mbm_poolcreatep_struct p{8, a.size, a.memory, 0, &pool, nullptr};
        qrvtest::Iec("mbm_poolcreatep", &p);
        mbm_xchgcreatep_struct x{8, 0, a.size, a.memory, 0, 0, 0, &xchg, nullptr};
        qrvtest::Iec("mbm_xchgcreatep", &x);
        mbm_flatcreatep_struct f{1, 4, 4, a.size, a.memory, 0, 0, 0, 0, &flat, nullptr};
        qrvtest::Iec("mbm_flatcreatep", &f);
        mbm_rlstcreatep_struct l{a.size, a.memory, &list, nullptr};
        qrvtest::Iec("mbm_rlstcreatep", &l);
        for (QRV_RESULT r : {pool, xchg, flat, list}) EXPECT_EQ(r, MBM_ERR_INVALID_HANDLE);
        for (QRV_HANDLE h : {p.Result, x.Result, f.Result, l.Result}) EXPECT_EQ(h, nullptr);
        EXPECT_EQ(std::count(a.memory, a.memory + 8, 0x5A), 8) << "nothing written";
    }
    // Inside it, to its last byte, is fine.
    QRV_RESULT result = -1;
    mbm_poolcreatep_struct inside{8, 2048, app.Memory() + 2048, 0, &result, nullptr};
    qrvtest::Iec("mbm_poolcreatep", &inside);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(MBM_PoolDelete(inside.Result), 0);
}

// A pool or exchange lies in its application's memory, and its handle stays that address (the
// application's code works in the blocks): another application's code that names it is refused.
TEST_F(MemBlock, AnotherApplicationsCodeReachesNoObjectInAnApplicationsMemory) {
    qrvtest::TestApplication a("MbmOwnerA"), b("MbmOwnerB");
    QRV_RESULT result = -1;
    mbm_poolcreatep_struct pool{8, 512, a.Memory(), 0, &result, nullptr};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("mbm_poolcreatep", &pool); });
    ASSERT_EQ(result, 0);
    mbm_xchgcreatep_struct xchg{8, 0, 1024, a.Memory() + 1024, 0, 0, 0, &result, nullptr};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("mbm_xchgcreatep", &xchg); });
    ASSERT_EQ(result, 0);
    auto getBlock = [&](const qrvtest::TestApplication& app) {
        mbm_poolgetblock_struct get{pool.Result, &result, nullptr};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("mbm_poolgetblock", &get); });
        return get.Result;
    };
    auto receive = [&](const qrvtest::TestApplication& app) {
        mbm_msgreceive_struct get{xchg.Result, nullptr, &result, nullptr};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("mbm_msgreceive", &get); });
        return get.Result;
    };
    EXPECT_EQ(getBlock(b), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(receive(b), nullptr);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_NE(getBlock(a), nullptr) << result;
    EXPECT_NE(receive(a), nullptr) << result;
}

// A child application runs over its parent's memory: its code places objects there as the
// parent's code does, while another application's code is refused that memory.
TEST_F(MemBlock, AChildsCodePlacesObjectsInItsParentsMemory) {
    qrvtest::TestApplication parent("MbmParent", 4096);
    qrvtest::TestApplication stranger("MbmStranger", 64);
    RTS_RESULT created = ERR_FAILED;
    ApplicationRecord* child = AppCreateApplication("MbmChild", "MbmParent", &created);
    ASSERT_NE(child, nullptr) << created;
    struct {
        const char* what;
        ApplicationRecord* code;
        bool placed;
    } callers[] = {{"the parent's", parent.Record(), true},
                   {"the child's", child, true},
                   {"another application's", stranger.Record(), false}};
    for (const auto& c : callers) {
        SCOPED_TRACE(c.what);
        QRV_RESULT result = -1;
        mbm_poolcreatep_struct p{8, 1024, parent.Memory() + 1024, 0, &result, nullptr};
        qrvtest::AsCodeOf(c.code, [&] { qrvtest::Iec("mbm_poolcreatep", &p); });
        EXPECT_EQ(p.Result != nullptr, c.placed) << result;
        EXPECT_EQ(result, c.placed ? 0 : MBM_ERR_INVALID_HANDLE);
        if (p.Result != nullptr) {
            EXPECT_EQ(MBM_PoolDelete(p.Result), 0);
        }
    }
    EXPECT_EQ(AppDeleteApplication(child, APP_STOP_REASON_DELETE), ERR_OK);
}

// Memory that starts in one area of the application and ends in another of its areas holds
// whatever lies between them: another application's area here, whose bytes the object's header
// and links would write over.
TEST_F(MemBlock, IecObjectsInCallerMemoryStayInsideOneArea) {
    qrvtest::TestApplication app("MbmTwoAreas", 4096);
    qrvtest::TestApplication between("MbmBetween", 64);
    ASSERT_NE(app.Record(), nullptr);
    ASSERT_NE(between.Record(), nullptr);
    const qrvtest::AreaBetween areas(app, between);
    RTS_UI8* const base = app.Memory();
    memset(base + 1024, 0x5A, 1024);

    QRV_RESULT pool = -1, xchg = -1, flat = -1, list = -1;
    mbm_poolcreatep_struct p{8, 2048, base + 512, 0, &pool, nullptr};
    mbm_xchgcreatep_struct x{8, 0, 2048, base + 512, 0, 0, 0, &xchg, nullptr};
    mbm_flatcreatep_struct f{1, 4, 4, 2048, base + 512, 0, 0, 0, 0, &flat, nullptr};
    mbm_rlstcreatep_struct l{2048, base + 512, &list, nullptr};
    qrvtest::AsCodeOf(app, [&] {
        qrvtest::Iec("mbm_poolcreatep", &p);
        qrvtest::Iec("mbm_xchgcreatep", &x);
        qrvtest::Iec("mbm_flatcreatep", &f);
        qrvtest::Iec("mbm_rlstcreatep", &l);
    });
    for (QRV_RESULT r : {pool, xchg, flat, list}) EXPECT_EQ(r, MBM_ERR_INVALID_HANDLE);
    for (QRV_HANDLE h : {p.Result, x.Result, f.Result, l.Result}) EXPECT_EQ(h, nullptr);
    EXPECT_EQ(std::count(base + 1024, base + 2048, 0x5A), 1024) << "the other application's area written";

    // In the second area alone, to its last byte, is fine.
    QRV_RESULT result = -1;
    mbm_poolcreatep_struct inside{8, 2048, base + 2048, 0, &result, nullptr};
    qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("mbm_poolcreatep", &inside); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(MBM_PoolDelete(inside.Result), 0);
}

TEST_F(MemBlock, ObjectsInApplicationMemoryGoWithItsReset) {
    qrvtest::TestApplication app("MbmApp");
    QRV_RESULT result = -1;
    mbm_poolcreatep_struct create{8, 512, app.Memory(), 0, &result, nullptr};
    qrvtest::Iec("mbm_poolcreatep", &create);
    ASSERT_EQ(result, 0);
    QRV_HANDLE flat = MBM_FlatCreateP(1, 4, 4, 512, app.Memory() + 1024, 0, 0, 0, 0, &result);
    ASSERT_EQ(result, 0);
    QRV_HANDLE heapPool = MBM_PoolCreateH(1, 8, 0, &result);
    ASSERT_EQ(MBM_PoolExtendH(create.Result, 3), 0);

    app.Post(APPEVT_PREPARE_RESET);
    mbm_poolgetblock_struct get{create.Result, &result, nullptr};
    qrvtest::Iec("mbm_poolgetblock", &get);
    EXPECT_EQ(result, MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_FlatEnable(flat, 1), MBM_ERR_INVALID_HANDLE);
    EXPECT_EQ(MBM_PoolDelete(heapPool), 0) << "heap objects stay with their creator";
}

// A task that does not stop in time is ended by force, wherever it is in a call: what the pools'
// calls share (the live objects' table, the heap, the locks) must be left to the other tasks.
TEST_F(MemBlock, ATaskEndedByForceInsideAPoolCallHoldsUpNoOtherCall) {
    // Resolved once, as a download links them.
    const IEC_FUNCTION create = qrvtest::IecFunction("mbm_poolcreateh");
    const IEC_FUNCTION drop = qrvtest::IecFunction("mbm_pooldelete");
    const auto createAndDelete = [&] {
        mbm_poolcreateh_struct made{4, 16, 0, nullptr, nullptr};
        create(&made);
        mbm_pooldelete_struct gone{made.Result, -1};
        drop(&gone);
    };
    EXPECT_EQ(qrvtest::ForcedEndInsideHoldsUpNothing(createAndDelete, createAndDelete), "");
}

}  // namespace
