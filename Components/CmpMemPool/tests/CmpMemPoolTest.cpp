/*
 * Checks the memory pool through its public calls: layout and creation, taking and returning
 * blocks, used lists, extension and cleanup, locks, deferred removal, hash tables and the
 * component entry. The pool tests build their own pools, look into the control block through Pcb,
 * read the used list through UsedList and empty the free list through Drain, which leaves the
 * blocks taken. Locking is a state shared by the whole process, so a test that closes the locking
 * window has to open it again before it ends. Callbacks are plain function pointers that cannot
 * capture, so what they record lives in static variables that are reset before use.
 */
#include "CmpMemPoolItf.h"

#include "CmpLogTestCapture.h"
#include "MemPoolTestSupport.h"
#include "SysSemItf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace mempooltest;

namespace {

// The variable exists only so that the registration runs during static initialization, before the
// tests start. Google Test takes ownership of the environment.
[[maybe_unused]] auto* const s_window = ::testing::AddGlobalTestEnvironment(new LockingWindow);

constexpr RTS_UI32 K = MEMPOOL_BLOCK_HEADER_SIZE;

// True for n = 0, which the layout test relies on for its zero-sized blocks.
bool AllBytes(const void* p, size_t n, RTS_UI8 value) {
    const auto* bytes = static_cast<const RTS_UI8*>(p);
    return std::all_of(bytes, bytes + n, [value](RTS_UI8 b) { return b == value; });
}

// Caller memory for static pools, with a chosen misalignment of its start.
struct StaticMemory {
    // The 16 spare bytes keep at + size inside the allocation for a misalignment of up to 16; the
    // tests use at most 7.
    explicit StaticMemory(size_t size, size_t misalign = 0) : raw(new RTS_UI8[size + 16]), at(raw.get() + misalign), size(size) {}
    // Must stay declared before at, whose initializer reads raw.get(): members are initialized in
    // the order of their declaration.
    std::unique_ptr<RTS_UI8[]> raw;
    RTS_UI8* at;
    size_t size;
};

// Tries each block count and size at several start addresses, because caller memory need not be
// aligned while the blocks handed out must be.
TEST(MemPoolLayout, StaticPoolSizedByTheFormulaHoldsItsBlocksAtAnyAlignment) {
    struct Case {
        RTS_UI32 blocks, blockSize;
    };
    // Covers sizes that are already multiples of 8, sizes that get rounded up (1 to 8, 13 to 16,
    // 20 to 24) and blocks without any content.
    for (Case c : {Case{1, 1}, Case{3, 20}, Case{10, 8}, Case{4, 0}, Case{7, 13}, Case{2, 200}}) {
        for (size_t misalign : {0u, 1u, 3u, 4u, 7u}) {
            SCOPED_TRACE(testing::Message() << c.blocks << " x " << c.blockSize << " at +" << misalign);
            StaticMemory mem(MEMPOOL_STATIC_SIZE(c.blocks, c.blockSize), misalign);
            // A nonzero fill, so that the later check for zeros proves the pool cleared the blocks
            // and did not just find clean memory.
            memset(mem.at, 0x55, mem.size);
            RTS_RESULT result = ERR_FAILED;
            MemPoolHandle pool = MemPoolCreateStatic(c.blockSize, static_cast<RTS_UI32>(mem.size), mem.at, &result);
            ASSERT_EQ(result, ERR_OK);
            EXPECT_EQ(Pcb(pool)->ulBlockSize, MemPoolRound8(c.blockSize));
            std::vector<void*> blocks = Drain(pool);
            // The size formula promises a minimum, so a further block in spare room would not
            // count as an error.
            ASSERT_GE(blocks.size(), c.blocks);
            for (size_t i = 0; i < blocks.size(); ++i) {
                auto at = reinterpret_cast<RTS_UINTPTR>(blocks[i]);
                EXPECT_EQ(at % 8, 0u);
                // Lower bound: the pool header and the block's own header both lie in front of the
                // first block.
                EXPECT_GE(at, reinterpret_cast<RTS_UINTPTR>(mem.at) + MEMPOOL_HEADER_SIZE + K);
                // Upper bound: the rounded block, not just the requested bytes, has to end within
                // the caller's memory.
                EXPECT_LE(at + MemPoolRound8(c.blockSize), reinterpret_cast<RTS_UINTPTR>(mem.at) + mem.size);
                EXPECT_TRUE(AllBytes(blocks[i], c.blockSize, 0));
                // Taken in address order, back to back.
                if (i > 0) {
                    // The distance is the rounded size plus one block header: for a requested size
                    // of 20 that is 24 + K.
                    EXPECT_EQ(at - reinterpret_cast<RTS_UINTPTR>(blocks[i - 1]), MemPoolRound8(c.blockSize) + K);
                }
            }
            EXPECT_EQ(MemPoolDelete(pool, "test"), ERR_OK);
        }
    }
}

// Separates memory that cannot carry a pool at all, which is refused, from memory that carries a
// pool without blocks, which is accepted.
TEST(MemPoolLayout, CreationRefusals) {
    StaticMemory mem(MEMPOOL_HEADER_SIZE + 8);
    // One byte short of the pool header.
    RTS_UI8 small[MEMPOOL_HEADER_SIZE - 1];
    struct Case {
        const char* what;
        RTS_UI32 memSize;
        void* memory;
        RTS_RESULT expected;
    };
    for (Case c : {Case{"null memory", 100, nullptr, ERR_PARAMETER}, Case{"size 0", 0, mem.at, ERR_PARAMETER},
                   Case{"below the header", sizeof(small), small, ERR_NO_MEMORY}}) {
        // Starts as ERR_OK, so a refusal that forgot to write its result would be noticed.
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(MemPoolCreateStatic(8, c.memSize, c.memory, &result), RTS_INVALID_HANDLE) << c.what;
        EXPECT_EQ(result, c.expected) << c.what;
    }

    // Room for the header but no block: a pool that is exhausted from the start.
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle empty = MemPoolCreateStatic(8, static_cast<RTS_UI32>(mem.size), mem.at, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(MemPoolGetBlock(empty, &result), nullptr);
    // An exhausted pool answers with the same code as an invalid handle, so this code alone does
    // not tell a caller which of the two it met.
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    MemPoolDelete(empty, "test");

    MemPoolOptions options{};
    EXPECT_EQ(MemPoolCreate(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    // All fields are zero, so neither the static nor the dynamic kind is chosen.
    EXPECT_EQ(MemPoolCreate(&options, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    options.ulFlags = MEMPOOL_FLAG_STATIC;
    options.ulParam1 = 8;
    options.ulParam2 = 100;
    // Block size and memory size are set, but the third parameter, the memory address, is still 0.
    EXPECT_EQ(MemPoolCreate(&options, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    for (RTS_I32 invalid : {0, -1}) {
        // Widened through a signed type, so that -1 keeps all its bits set in a 64-bit pointer.
        // Null and -1 both count as invalid handles.
        auto h = reinterpret_cast<MemPoolHandle>(static_cast<RTS_INTPTR>(invalid));
        EXPECT_EQ(MemPoolGetPCB(h, &result), nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
        EXPECT_EQ(MemPoolDelete(h, "test"), ERR_INVALID_HANDLE);
        EXPECT_EQ(MemPoolCleanup(h, "test", 1), ERR_INVALID_HANDLE);
        EXPECT_EQ(MemPoolGetBlock(h, &result), nullptr);
        EXPECT_EQ(result, ERR_INVALID_HANDLE);
    }
}

// With both kinds requested the pool must be a static one, and the flags it stores must say so.
TEST(MemPoolLayout, CreateWithOptionsKeepsFlagsAndCallbackAndStaticWinsOverDynamic) {
    static StaticMemory mem(MEMPOOL_STATIC_SIZE(2, 16));
    // For a static pool the three parameters are block size, memory size and memory address.
    MemPoolOptions options{MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_DYNAMIC | MEMPOOL_FLAG_NO_LOCK,
                           [](void*, void*) {}, 16, mem.size, reinterpret_cast<RTS_UINTPTR>(mem.at)};
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreate(&options, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Pcb(pool)->pfRelease, options.pfRelease);
    // Caller memory must never be freed by the pool: the dynamic bit does not survive.
    EXPECT_EQ(Pcb(pool)->ulFlags, MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK);
    EXPECT_EQ(Pcb(pool)->hLock, RTS_INVALID_HANDLE);
    // Locking is active here, so the answer comes from the pool having no lock. Outside the window
    // it would be ERR_NOT_INITIALIZED.
    EXPECT_EQ(MemPoolLock(pool), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(MemPoolDelete(pool, "test"), ERR_OK);

    // For a dynamic pool the same three parameters mean owner name, block count and block size.
    MemPoolOptions dynamic{MEMPOOL_FLAG_DYNAMIC, nullptr, reinterpret_cast<RTS_UINTPTR>("test"), 3, 24};
    pool = MemPoolCreate(&dynamic, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(Drain(pool).size(), 3u);
    EXPECT_NE(Pcb(pool)->hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(MemPoolDelete(pool, "test"), ERR_OK);
}

// Uses a requested size of 20, which the pool rounds to 24, and checks that filling and clearing
// cover all 24 bytes.
TEST(MemPoolBlocks, TakenBlocksAreZeroAndReturnedBlocksAre0xAA) {
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateDynamic("test", 1, 20, &result);
    ASSERT_EQ(result, ERR_OK);
    auto* block = static_cast<RTS_UI8*>(MemPoolGetBlock(pool, &result));
    ASSERT_NE(block, nullptr);
    memset(block, 0x11, 24);
    ASSERT_EQ(MemPoolPutBlock(block), ERR_OK);
    EXPECT_TRUE(AllBytes(block, 24, 0xAA));
    // The pool has a single block, so the next take must give the same address again.
    EXPECT_EQ(MemPoolGetBlock(pool, &result), block);
    EXPECT_TRUE(AllBytes(block, 24, 0));
    EXPECT_EQ(MemPoolPutBlock(nullptr), ERR_PARAMETER);
    MemPoolPutBlock(block);
    MemPoolDelete(pool, "test");
}

// A second return of a free block must not put it on the free list twice: the next two takes
// would hand the same block to two owners.
TEST(MemPoolBlocks, ABlockReturnedTwiceIsRefusedAndHandedOutOnce) {
    StaticMemory mem(MEMPOOL_STATIC_SIZE(3, 16));
    MemPoolHandle pools[] = {MemPoolCreateDynamic("test", 3, 16, nullptr),
                             MemPoolCreateStatic(16, static_cast<RTS_UI32>(mem.size), mem.at, nullptr)};
    for (MemPoolHandle pool : pools) {
        ASSERT_NE(pool, RTS_INVALID_HANDLE);
        void* a = MemPoolGetBlock(pool, nullptr);
        void* b = MemPoolGetBlock(pool, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(MemPoolPutBlock(a), ERR_OK);
        // Set up after the first, valid return, so that the captured text belongs to the refused
        // one.
        cmplog::testing::EntryCapture out;
        EXPECT_EQ(MemPoolPutBlock(a), ERR_PARAMETER);
        EXPECT_NE(out.text().find("returned twice"), std::string::npos);
        // Bounded: a free list that holds a block twice runs in a circle.
        std::vector<void*> rest;
        for (void* x; rest.size() < 8 && (x = MemPoolGetBlock(pool, nullptr)) != nullptr;) rest.push_back(x);
        // Reaching the limit of 8 would mean the free list never ended.
        ASSERT_LT(rest.size(), 8u);
        EXPECT_EQ(std::count(rest.begin(), rest.end(), a), 1);
        // b was never returned, so it must not turn up among the free blocks.
        EXPECT_EQ(std::count(rest.begin(), rest.end(), b), 0);
        for (void* block : rest) ASSERT_EQ(MemPoolPutBlock(block), ERR_OK);
        ASSERT_EQ(MemPoolPutBlock(b), ERR_OK);
        // Returning b put it in front of this block on the free list. The refusal therefore has to
        // come from the mark in the block header, not from a comparison with the list's head.
        EXPECT_EQ(MemPoolPutBlock(rest.back()), ERR_PARAMETER);
        // Everything in rest plus b, each once: the refused returns added nothing.
        EXPECT_EQ(Drain(pool).size(), rest.size() + 1);
    }
    // The same for a block of an extension.
    ASSERT_EQ(MemPoolExtendDynamic(pools[0], "test", 1), ERR_OK);
    // The line above drained the pool, so this block can only come from the extension.
    void* extra = MemPoolGetBlock(pools[0], nullptr);
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(MemPoolPutBlock(extra), ERR_OK);
    EXPECT_EQ(MemPoolPutBlock(extra), ERR_PARAMETER);
    MemPoolDelete(pools[0], "test");
    MemPoolDelete(pools[1], "test");

    // The release callback of a block returned twice is not run a second time either (it lowers
    // counts and releases what the block holds).
    static int releases = 0;
    // Reset explicitly, because a static keeps its value when the test is repeated in one process.
    releases = 0;
    MemPoolOptions options{MEMPOOL_FLAG_DYNAMIC, [](void*, void*) { ++releases; }, reinterpret_cast<RTS_UINTPTR>("test"), 2, 16};
    MemPoolHandle withRelease = MemPoolCreate(&options, nullptr);
    void* block = MemPoolGetBlock(withRelease, nullptr);
    ASSERT_EQ(MemPoolPutBlock_LF(block, nullptr), ERR_OK);
    // MemPoolPutBlock_LF looks at the free mark before it runs the callback, then leaves the
    // refusal to MemPoolPutBlock.
    EXPECT_EQ(MemPoolPutBlock_LF(block, nullptr), ERR_PARAMETER);
    EXPECT_EQ(releases, 1);
    MemPoolDelete(withRelease, "test");
}

// The memory holds the pool header but no block, so a successful take must have extended the pool.
TEST(MemPoolBlocks, GetBlock2ExtendsOnlyWhenAsked) {
    StaticMemory mem(MEMPOOL_HEADER_SIZE + 8);
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(32, static_cast<RTS_UI32>(mem.size), mem.at, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(MemPoolGetBlock2(pool, 0, "test", &result), nullptr);
    // MemPoolGetBlock2 reports every failed take as ERR_NO_MEMORY, unlike MemPoolGetBlock, which
    // answers ERR_INVALID_HANDLE for an empty pool. The invalid handle further down gets the same
    // code.
    EXPECT_EQ(result, ERR_NO_MEMORY);
    void* block = MemPoolGetBlock2(pool, 1, "test", &result);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(AllBytes(block, 32, 0));
    EXPECT_EQ(MemPoolGetBlock2(RTS_INVALID_HANDLE, 1, "test", &result), nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    MemPoolDelete(pool, "test");
}

// Gives each test two pools with all their blocks taken but none linked: four blocks of a in x_,
// and the only block of b in other. Having two pools allows checks on blocks that stand on, or are
// confused with, another pool's list.
class MemPoolUsedList : public ::testing::Test {
protected:
    void SetUp() override {
        a = MemPoolCreateDynamic("test", 4, 16, nullptr);
        b = MemPoolCreateDynamic("test", 1, 16, nullptr);
        for (auto& x : x_) x = MemPoolGetBlock(a, nullptr);
        other = MemPoolGetBlock(b, nullptr);
    }
    // Deleting a pool logs blocks still on its used list as leaks, so tests unlink theirs before
    // they end.
    void TearDown() override {
        MemPoolDelete(a, "test");
        MemPoolDelete(b, "test");
    }
    MemPoolHandle a{}, b{};
    void* x_[4]{};
    void* other{};
};

// Walks one list through every way of linking and unlinking, and looks at the order after the
// steps that could break the head or the tail.
TEST_F(MemPoolUsedList, LinkingOperationsKeepOrderHeadAndTail) {
    void *w = x_[0], *x = x_[1], *y = x_[2], *z = x_[3];
    ASSERT_EQ(MemPoolAppendUsedBlock(x), ERR_OK);
    ASSERT_EQ(MemPoolAppendUsedBlock(z), ERR_OK);
    // Goes between x and z, so the tail must stay z.
    ASSERT_EQ(MemPoolInsertUsedBlock(x, y), ERR_OK);
    EXPECT_EQ(UsedList(a), (std::vector<void*>{x, y, z}));
    ASSERT_EQ(MemPoolAddUsedBlock(w), ERR_OK);
    EXPECT_EQ(UsedList(a), (std::vector<void*>{w, x, y, z}));

    // Inserting behind a block of another pool changes nothing.
    EXPECT_EQ(MemPoolInsertUsedBlock(other, y), ERR_PARAMETER);
    EXPECT_EQ(UsedList(a), (std::vector<void*>{w, x, y, z}));

    // If the tail pointer still named z after this removal, the append that follows would hang z
    // behind itself and not behind y.
    ASSERT_EQ(MemPoolRemoveUsedBlock(z), ERR_OK);  // the tail
    ASSERT_EQ(MemPoolAppendUsedBlock(z), ERR_OK);  // appends behind the new tail
    ASSERT_EQ(MemPoolRemoveUsedBlock(w), ERR_OK);  // the head
    EXPECT_EQ(UsedList(a), (std::vector<void*>{x, y, z}));
    // w still holds its old next pointer, but the search starts at the head and no longer meets
    // it.
    EXPECT_EQ(MemPoolRemoveUsedBlock(w), ERR_PARAMETER);  // not linked any more

    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(MemPoolGetNextBlock(a, z, &result), nullptr);
    // Running off the end of a list is no error: the block is null and the result ERR_OK. Only
    // asking an empty list for its first block gives ERR_NO_OBJECT.
    EXPECT_EQ(result, ERR_OK);
    for (void* p : {x, y, z}) ASSERT_EQ(MemPoolRemoveUsedBlock(p), ERR_OK);
    EXPECT_EQ(Pcb(a)->pUsedHead, nullptr);
    // The tail has to be cleared too, because appending decides by the tail, not by the head,
    // whether the list is empty.
    EXPECT_EQ(Pcb(a)->pUsedTail, nullptr);
    EXPECT_EQ(MemPoolGetFirstBlock(a, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // A null previous block links at the head, and at the tail of an empty list.
    ASSERT_EQ(MemPoolInsertUsedBlock(nullptr, y), ERR_OK);
    // Linking at the head of an empty list must set the tail as well, or the next append would
    // replace the head and lose y.
    EXPECT_EQ(Pcb(a)->pUsedTail, Pcb(a)->pUsedHead);
    ASSERT_EQ(MemPoolAppendUsedBlock(z), ERR_OK);
    EXPECT_EQ(UsedList(a), (std::vector<void*>{y, z}));
    for (void* p : {y, z}) MemPoolRemoveUsedBlock(p);
}

TEST_F(MemPoolUsedList, ForeignListsAndRefusals) {
    // A block may stand on the list of a pool that does not own it.
    ASSERT_EQ(MemPoolAppendUsedBlockToPool(x_[0], b), ERR_OK);
    ASSERT_EQ(MemPoolAddUsedBlockToPool(x_[1], b), ERR_OK);
    // x_[0] was appended and x_[1] then added at the head, which gives this order.
    EXPECT_EQ(UsedList(b), (std::vector<void*>{x_[1], x_[0]}));
    EXPECT_TRUE(UsedList(a).empty());
    // This call searches the list of the pool named in the block header, here a, whose list is
    // empty. A block on another list needs the FromPool variant.
    EXPECT_EQ(MemPoolRemoveUsedBlock(x_[0]), ERR_PARAMETER);  // not on its own pool's list
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(x_[0], b), ERR_OK);
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(x_[1], b), ERR_OK);

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(MemPoolAddUsedBlock(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolAppendUsedBlockToPool(x_[0], nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(nullptr, b), ERR_PARAMETER);
    EXPECT_EQ(MemPoolGetFirstBlock(RTS_INVALID_HANDLE, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(MemPoolGetNextBlock(nullptr, x_[0], &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(MemPoolUsedList, FindBlockComparesBytesAtTheOffset) {
    for (int i = 0; i < 3; ++i) {
        // Index 1 of a 32-bit array is byte offset 4, the offset given to the searches below. The
        // three blocks hold 100, 101 and 102 there.
        static_cast<RTS_UI32*>(x_[i])[1] = 100 + i;
        MemPoolAppendUsedBlock(x_[i]);
    }
    RTS_UI32 key = 101;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(MemPoolFindBlock(a, 4, 4, &key, &result), x_[1]);
    EXPECT_EQ(result, ERR_OK);
    key = 7;
    EXPECT_EQ(MemPoolFindBlock(a, 4, 4, &key, &result), nullptr);
    // A key that is not found gives the same code as a bad argument, so the two cannot be told
    // apart by the result.
    EXPECT_EQ(result, ERR_PARAMETER);
    // A key reaching past the block is refused rather than compared beyond it.
    EXPECT_EQ(MemPoolFindBlock(a, 14, 4, &key, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(MemPoolFindBlock(RTS_INVALID_HANDLE, 0, 4, &key, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    for (int i = 0; i < 3; ++i) MemPoolRemoveUsedBlock(x_[i]);
}

// A successful validation hands the held lock to the caller, who must unlock once; a failed one
// must leave nothing locked.
TEST_F(MemPoolUsedList, IsValidBlockKeepsTheLockOnlyWhenTheBlockIsLinked) {
    // The probe has to run on another thread: the lock is recursive, so the test's own thread
    // could enter it again even while holding it.
    auto tryFromOtherThread = [this] {
        return std::async(std::launch::async, [this] {
                   RTS_RESULT r = SysSemTry(Pcb(a)->hLock);
                   // Lets go at once, so that the probe does not change the state it measures.
                   if (r == ERR_OK) SysSemLeave(Pcb(a)->hLock);
                   return r;
               })
            .get();
    };
    MemPoolAppendUsedBlock(x_[0]);
    ASSERT_EQ(MemPoolIsValidBlock(a, x_[0]), ERR_OK);
    EXPECT_EQ(tryFromOtherThread(), ERR_FAILED);  // held for the caller
    ASSERT_EQ(MemPoolUnlock(a), ERR_OK);
    EXPECT_EQ(tryFromOtherThread(), ERR_OK);

    EXPECT_EQ(MemPoolIsValidBlock(a, x_[1]), ERR_FAILED);
    EXPECT_EQ(tryFromOtherThread(), ERR_OK);  // released again
    // Invalid arguments are refused before the lock is taken, so there is nothing to unlock after
    // these two calls.
    EXPECT_EQ(MemPoolIsValidBlock(a, nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolIsValidBlock(RTS_INVALID_HANDLE, x_[0]), ERR_PARAMETER);
    MemPoolRemoveUsedBlock(x_[0]);
}

// Fixes which kind of chunk may follow which, and that the blocks of all chunks can be taken.
TEST(MemPoolExtension, RulesForStaticAndDynamicExtensions) {
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateDynamic("test", 1, 16, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(MemPoolExtendDynamic(pool, "test", 0), ERR_PARAMETER);
    EXPECT_EQ(MemPoolExtendDynamic(RTS_INVALID_HANDLE, "test", 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolExtendDynamic(nullptr, "test", 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolExtendStatic(pool, 1000, nullptr), ERR_NO_MEMORY);
    // Room for the header but not for a 16-byte block. As an extension this is refused, although
    // MemPoolCreateStatic accepts such memory as an empty pool.
    RTS_UI8 tiny[MEMPOOL_HEADER_SIZE + 8];
    EXPECT_EQ(MemPoolExtendStatic(pool, sizeof(tiny), tiny), ERR_NO_MEMORY);

    // Heap chunks may be followed by either kind; a caller-memory chunk ends all extension.
    ASSERT_EQ(MemPoolExtendDynamic(pool, "test", 2), ERR_OK);
    // Starts 3 bytes off alignment, so the extension has to align its blocks just as a new pool
    // does.
    StaticMemory mem(MEMPOOL_STATIC_SIZE(3, 16), 3);
    ASSERT_EQ(MemPoolExtendStatic(pool, static_cast<RTS_UI32>(mem.size), mem.at), ERR_OK);
    EXPECT_EQ(MemPoolExtendDynamic(pool, "test", 1), ERR_INVALID_HANDLE);
    EXPECT_EQ(MemPoolExtendStatic(pool, static_cast<RTS_UI32>(mem.size), mem.at), ERR_INVALID_HANDLE);

    // The newest blocks are taken first; all of them are usable.
    std::vector<void*> blocks = Drain(pool);
    ASSERT_GE(blocks.size(), 1u + 2u + 3u);
    // The end is exclusive: an address equal to at + size already lies outside.
    auto inStatic = [&](void* p) {
        auto at = static_cast<RTS_UI8*>(p);
        return at >= mem.at && at < mem.at + mem.size;
    };
    EXPECT_TRUE(inStatic(blocks.front()));
    // The last block taken belongs to the older heap memory.
    EXPECT_FALSE(inStatic(blocks.back()));
    EXPECT_EQ(MemPoolDelete(pool, "test"), ERR_OK);
}

// Builds a pool of three areas, its own memory, a heap chunk and caller memory, and checks that
// cleanup drops only the heap chunk.
TEST(MemPoolExtension, CleanupRebuildsTheFreeListWithoutTheFreedChunks) {
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateDynamic("test", 2, 16, &result);
    ASSERT_EQ(MemPoolExtendDynamic(pool, "test", 3), ERR_OK);
    StaticMemory mem(MEMPOOL_STATIC_SIZE(1, 16));
    ASSERT_EQ(MemPoolExtendStatic(pool, static_cast<RTS_UI32>(mem.size), mem.at), ERR_OK);
    std::vector<void*> blocks = Drain(pool);
    // 2 blocks of the pool itself, 3 of the heap chunk and 1 in caller memory.
    ASSERT_EQ(blocks.size(), 6u);
    // Blocks of all three areas back on the free list, one of the heap chunk left linked.
    for (void* b : blocks) {
        // The newest blocks are taken first, so blocks[0] is the one in caller memory and
        // blocks[1] belongs to the heap chunk.
        if (b != blocks[1]) MemPoolPutBlock(b);
    }
    MemPoolAppendUsedBlock(blocks[1]);

    cmplog::testing::EntryCapture out;
    // With 0 as the last argument the pool keeps its lock; the call with 1 further down removes
    // it.
    ASSERT_EQ(MemPoolCleanup(pool, "test", 0), ERR_OK);
    EXPECT_EQ(Pcb(pool)->pExtensions, nullptr);
    EXPECT_NE(out.text().find("**** Pool leak"), std::string::npos);
    // Only the pool's own blocks and the caller-memory block remain, and they are intact.
    std::vector<void*> left = Drain(pool);
    // 2 own blocks plus 1 in caller memory. A larger count would mean the free list still led into
    // the freed chunk.
    EXPECT_EQ(left.size(), 3u);
    // The block left linked lay in the freed chunk, so it must be off the used list as well.
    EXPECT_TRUE(UsedList(pool).empty());
    EXPECT_NE(Pcb(pool)->hLock, RTS_INVALID_HANDLE);
    ASSERT_EQ(MemPoolCleanup(pool, "test", 1), ERR_OK);
    EXPECT_EQ(Pcb(pool)->hLock, RTS_INVALID_HANDLE);
    MemPoolDelete(pool, "test");
}

// Only the used list is reported, so a block has to be linked for its loss to show up in the log.
TEST(MemPoolDelete, LogsEveryLinkedBlockAsLeak) {
    MemPoolHandle pool = MemPoolCreateDynamic("test", 3, 20, nullptr);
    void* linked[2] = {MemPoolGetBlock(pool, nullptr), MemPoolGetBlock(pool, nullptr)};
    MemPoolGetBlock(pool, nullptr);  // taken but never linked: not reported
    for (void* b : linked) MemPoolAppendUsedBlock(b);
    cmplog::testing::EntryCapture out;
    // The name logged is the one given here, not the "test" used at creation.
    EXPECT_EQ(MemPoolDelete(pool, "Owner"), ERR_OK);
    std::string text = out.text();
    size_t count = 0;
    // Counts the entries by searching again from one character past each hit.
    for (size_t at = text.find("**** Pool leak: Cmp=Owner"); at != std::string::npos;
         at = text.find("**** Pool leak: Cmp=Owner", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 2u);
    // The log shows the rounded size: 24 for the 20 bytes requested.
    EXPECT_NE(text.find("Size=24"), std::string::npos);
}

// Takes one pool across the edge of the locking window and checks the answers on both sides.
TEST(MemPoolLocking, LocksExistAndWorkOnlyInsideTheWindow) {
    // Ends locking for the whole process, not just for this test.
    Hook(CH_POSTEXIT);
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle early = MemPoolCreateDynamic("test", 2, 8, &result);
    ASSERT_EQ(result, ERR_OK);  // made before locking: no lock, yet creation succeeds
    EXPECT_EQ(Pcb(early)->hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(MemPoolCreateSyncObject(early), ERR_NOT_INITIALIZED);
    EXPECT_EQ(MemPoolLock(early), ERR_NOT_INITIALIZED);
    EXPECT_EQ(MemPoolAddRef_LF(early), ERR_NOT_INITIALIZED);
    EXPECT_EQ(MemPoolReleaseBlocks(early, 0, nullptr), ERR_NOT_INITIALIZED);
    void* block = MemPoolGetBlock(early, nullptr);  // everything else works unlocked
    EXPECT_EQ(MemPoolAppendUsedBlock(block), ERR_OK);
    // Outside the window no reader is counted, so this success leaves no reference to release.
    EXPECT_EQ(MemPoolIsValidBlock_LF(early, block), ERR_OK);
    // Opens the window again, which the rest of this test and the tests after it depend on.
    Hook(CH_PREINIT);

    // Opening the window gives existing pools no lock: the code changes from "not initialized" to
    // "not implemented" until MemPoolCreateSyncObject is called.
    EXPECT_EQ(MemPoolLock(early), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(MemPoolCreateSyncObject(early), ERR_OK);
    EXPECT_NE(Pcb(early)->hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(MemPoolLock(early), ERR_OK);
    EXPECT_EQ(MemPoolLock(early), ERR_OK);  // recursive
    EXPECT_EQ(MemPoolUnlock(early), ERR_OK);
    // Undoes the second of the two locks above, this time finding the pool through the block's
    // header.
    EXPECT_EQ(MemPoolUnlockBlock(block), ERR_OK);
    EXPECT_EQ(MemPoolLockBlock(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolLock(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(MemPoolCreateSyncObject(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolDeleteSyncObject(early), ERR_OK);
    EXPECT_EQ(MemPoolLock(early), ERR_NOT_IMPLEMENTED);
    MemPoolRemoveUsedBlock(block);
    MemPoolDelete(early, "test");
}

// Follows one block from a removal put off because of a reader, through its mark, to its release
// once the last reader has gone.
TEST(MemPoolLockFree, DeferredRemovalWhileAReaderIsRegistered) {
    static std::vector<std::pair<void*, void*>> released;
    released.clear();
    MemPoolOptions options{MEMPOOL_FLAG_DYNAMIC, [](void* b, void* p) { released.emplace_back(b, p); },
                           reinterpret_cast<RTS_UINTPTR>("test"), 3, 16};
    MemPoolHandle pool = MemPoolCreate(&options, nullptr);
    void* x = MemPoolGetBlock(pool, nullptr);
    void* y = MemPoolGetBlock(pool, nullptr);
    MemPoolAppendUsedBlock(x);
    MemPoolAppendUsedBlock(y);

    ASSERT_EQ(MemPoolAddRef_LF(pool), ERR_OK);
    // The registered reader might be standing on x, so the call only marks it.
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(x), ERR_PENDING);
    EXPECT_EQ(UsedList(pool), (std::vector<void*>{x, y}));  // still linked ...
    EXPECT_EQ(MemPoolIsValidBlock_LF(pool, x), ERR_PARAMETER);  // ... but invisible to readers
    // The lock is taken even with this answer, so the unlock that follows is needed here too.
    EXPECT_EQ(MemPoolLock_LF(pool), ERR_LOCKFREE_READERS_ACTIVE);
    EXPECT_EQ(MemPoolUnlock_LF(pool), ERR_OK);
    // With a reader registered nothing is released, not even blocks already marked.
    EXPECT_EQ(MemPoolReleaseBlocks(pool, 1, nullptr), ERR_PENDING);

    // A successful validation keeps its reader reference, so that the block stays in place while
    // the caller uses it. With the explicit one the count is 2, and it takes two releases to reach
    // 0.
    ASSERT_EQ(MemPoolIsValidBlock_LF(pool, y), ERR_OK);  // a second reference
    EXPECT_EQ(Pcb(pool)->iLockFreeReaders, 2);
    MemPoolReleaseRef_LF(pool);
    MemPoolReleaseRef_LF(pool);
    EXPECT_EQ(MemPoolLock_LF(pool), ERR_OK);
    MemPoolUnlock_LF(pool);

    int p = 0;
    // With 1 as the second argument only marked blocks go, so x is released and y stays linked.
    ASSERT_EQ(MemPoolReleaseBlocks(pool, 1, &p), ERR_OK);
    ASSERT_EQ(released.size(), 1u);
    // The pointer given to MemPoolReleaseBlocks must reach the release callback unchanged.
    EXPECT_EQ(released[0], std::make_pair(x, static_cast<void*>(&p)));
    EXPECT_EQ(UsedList(pool), (std::vector<void*>{y}));
    EXPECT_TRUE(AllBytes(x, 16, 0xAA));

    // Without readers removal is immediate; releasing everything empties the list.
    MemPoolAppendUsedBlock(x = MemPoolGetBlock(pool, nullptr));
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(x), ERR_OK);
    // Plain MemPoolPutBlock does not run the release callback; only the _LF variant does.
    MemPoolPutBlock(x);
    ASSERT_EQ(MemPoolReleaseBlocks(pool, 0, nullptr), ERR_OK);
    EXPECT_TRUE(UsedList(pool).empty());
    // An empty list gives the same code as active readers, so a caller must not wait for this code
    // to go away.
    EXPECT_EQ(MemPoolReleaseBlocks(pool, 0, nullptr), ERR_PENDING);  // nothing to release
    // y is already back on the free list. The check only compares addresses along the used list,
    // so asking about such a block does not read its content.
    EXPECT_EQ(MemPoolIsValidBlock_LF(pool, y), ERR_PARAMETER);
    EXPECT_EQ(Pcb(pool)->iLockFreeReaders, 0);  // a failed validation keeps no reference
    EXPECT_EQ(MemPoolRemoveUsedBlock_LF(nullptr), ERR_PARAMETER);
    EXPECT_EQ(MemPoolPutBlock_LF(nullptr, nullptr), ERR_PARAMETER);
    MemPoolDelete(pool, "test");
}

// The readers that matter are those walking the list the block stands on, so the count of list
// decides and not that of owner.
TEST(MemPoolLockFree, RemovalFromAForeignListCountsThatListsReaders) {
    MemPoolHandle owner = MemPoolCreateDynamic("test", 1, 8, nullptr);
    MemPoolHandle list = MemPoolCreateDynamic("test", 1, 8, nullptr);
    void* block = MemPoolGetBlock(owner, nullptr);
    MemPoolAppendUsedBlockToPool(block, list);
    MemPoolAddRef_LF(list);
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool_LF(block, list), ERR_PENDING);
    MemPoolReleaseRef_LF(list);
    // The mark left by the first attempt does not stand in the way: without readers the repeated
    // call unlinks the block at once.
    EXPECT_EQ(MemPoolRemoveUsedBlockFromPool_LF(block, list), ERR_OK);
    EXPECT_TRUE(UsedList(list).empty());
    MemPoolDelete(owner, "test");
    MemPoolDelete(list, "test");
}

// Has the hash entry inside the block. The padding in front moves it away from offset 0, so a call
// that ignored the offset would not go unnoticed.
struct Payload {
    RTS_UI8 pad[8];
    CMHashEntry entry;
    RTS_UI32 value;
};

TEST(MemPoolHash, KeysCountFromOneAndLeadBackToTheirBlocks) {
    // The same steps run with entries allocated by the table and with entries placed inside the
    // blocks; callers must see no difference.
    for (RTS_I32 offset : {MEMPOOL_HASH_ENTRY_ALLOCATED, static_cast<RTS_I32>(offsetof(Payload, entry))}) {
        SCOPED_TRACE(offset);
        MemPoolHandle data = MemPoolCreateDynamic("test", 2, sizeof(Payload), nullptr);
        RTS_RESULT result = ERR_FAILED;
        MemPoolHashTableHandle table = MemPoolCreateHashTable(data, 7, "test", &result);
        ASSERT_EQ(result, ERR_OK);
        std::vector<RTS_UI32> keys;
        // The pool starts with 2 blocks, so the third take has to use the extension of one block
        // allowed here.
        for (int i = 0; i < 3; ++i) keys.push_back(MemPoolGetBlockHashed2(table, 1, offset, &result));
        EXPECT_EQ(keys, (std::vector<RTS_UI32>{1, 2, 3}));  // the third one extended the pool
        auto* second = static_cast<Payload*>(MemPoolGetBlockByHash(table, 2, &result));
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(result, ERR_OK);
        // MemPoolRemoveBlockHashed also unlinks the block, so it has to be on the used list for
        // the removal to succeed.
        MemPoolAppendUsedBlock(second);
        ASSERT_EQ(MemPoolRemoveBlockHashed(table, 2), ERR_OK);
        EXPECT_TRUE(UsedList(data).empty());
        EXPECT_EQ(MemPoolGetBlockByHash(table, 2, &result), nullptr);
        EXPECT_EQ(result, ERR_NO_OBJECT);
        EXPECT_EQ(MemPoolRemoveBlockHashed(table, 2), ERR_NO_OBJECT);
        // Removed from the table but never linked: the unlink answer is passed on.
        EXPECT_EQ(MemPoolRemoveBlockHashed(table, 3), ERR_PARAMETER);
        EXPECT_EQ(MemPoolGetBlockByHash(table, MEMPOOL_INVALID_KEY, &result), nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
        // Key 1 is still entered at this point: a table may be deleted without being emptied
        // first.
        EXPECT_EQ(MemPoolDeleteHashTable(table), ERR_OK);
        MemPoolDelete(data, "test");
    }
}

// Keys are what callers hand out as handles (0 reads as none there). Past the wrap of the counter
// the key that means "failed", 0 and keys still in use are passed over instead of failing the take.
TEST(MemPoolHash, KeysPastTheWrapSkipZeroTheFailureKeyAndKeysInUse) {
    MemPoolHandle data = MemPoolCreateDynamic("test", 4, sizeof(Payload), nullptr);
    RTS_RESULT result = ERR_FAILED;
    MemPoolHashTableHandle table = MemPoolCreateHashTable(data, 7, "test", &result);
    ASSERT_EQ(result, ERR_OK);
    // Keeps key 1 in use, so that the counter runs into it after the wrap.
    ASSERT_EQ(MemPoolGetBlockHashed(table, 1, &result), 1u);
    // Set just below the wrap to save four billion takes. The first take gets 0xFFFFFFFE; the
    // second passes over 0xFFFFFFFF, 0 and the used key 1 and gets 2; the third gets 3.
    static_cast<MemPoolHashTable*>(table)->ulKeyCounter = 0xFFFFFFFDu;
    std::vector<RTS_UI32> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(MemPoolGetBlockHashed(table, 1, &result));
        EXPECT_EQ(result, ERR_OK);
    }
    EXPECT_EQ(keys, (std::vector<RTS_UI32>{0xFFFFFFFEu, 2, 3}));
    // Also shows that the skipped attempts left the table in order: each key handed out still
    // finds a block.
    for (RTS_UI32 key : keys) EXPECT_NE(MemPoolGetBlockByHash(table, key, nullptr), nullptr);
    EXPECT_EQ(MemPoolDeleteHashTable(table), ERR_OK);
    MemPoolDelete(data, "test");
}

TEST(MemPoolHash, Refusals) {
    MemPoolHandle data = MemPoolCreateDynamic("test", 1, 16, nullptr);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(MemPoolCreateHashTable(RTS_INVALID_HANDLE, 7, "test", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(MemPoolCreateHashTable(data, 0, "test", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(MemPoolCreateHashTable(data, 7, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(MemPoolGetBlockHashed(RTS_INVALID_HANDLE, 1, &result), MEMPOOL_INVALID_KEY);
    EXPECT_EQ(MemPoolDeleteHashTable(RTS_INVALID_HANDLE), ERR_PARAMETER);

    MemPoolHashTableHandle table = MemPoolCreateHashTable(data, 3, "test", &result);
    ASSERT_EQ(result, ERR_OK);
    // An entry that would not lie inside the 16-byte block is refused.
    EXPECT_EQ(MemPoolGetBlockHashed2(table, 0, 8, &result), MEMPOOL_INVALID_KEY);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Takes the only block. That it succeeds also shows that the refused call above did not use
    // the block up.
    ASSERT_NE(MemPoolGetBlockHashed(table, 0, &result), MEMPOOL_INVALID_KEY);
    EXPECT_EQ(MemPoolGetBlockHashed(table, 0, &result), MEMPOOL_INVALID_KEY);  // exhausted, no extension
    // Without an extension the code of the failed take comes through unchanged.
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    MemPoolDeleteHashTable(table);
    MemPoolDelete(data, "test");
}

// The static memory is sized for two table records, so five tables alive at once force the record
// pool to grow.
TEST(MemPoolHash, TablesBeyondTheStaticRecordsComeFromTheHeap) {
    MemPoolHandle data = MemPoolCreateDynamic("test", 1, 16, nullptr);
    std::vector<MemPoolHashTableHandle> tables;
    for (int i = 0; i < 5; ++i) {
        RTS_RESULT result = ERR_FAILED;
        tables.push_back(MemPoolCreateHashTable(data, 2, "test", &result));
        ASSERT_EQ(result, ERR_OK);
    }
    for (auto t : tables) EXPECT_EQ(MemPoolDeleteHashTable(t), ERR_OK);
    MemPoolDelete(data, "test");
}

// Calls the entry function with a record of its own and collects what the component then offers
// for registration.
TEST(MemPoolComponent, EntryOffersTheNativeTableOnly) {
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    // Stands in for the runtime's registration call. The table carries no length, so the walk ends
    // at the row whose function pointer is null.
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) -> RTS_RESULT {
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            EXPECT_EQ(row->ulSignatureId, 0u);
            EXPECT_EQ(row->ulVersion, 0u);
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    // Has to come first: it fills in the function pointers of the record that are called below.
    ASSERT_EQ(CmpMemPool__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, 0x1Eu);
    EXPECT_EQ(record.GetVersion(), 0x03050F0Au);
    EXPECT_EQ(record.CreateInstance(1, nullptr), nullptr);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // The count and the first and last names pin down the exported table, so adding, removing or
    // moving an export there means updating these lines.
    EXPECT_EQ(offered.size(), 44u);
    EXPECT_TRUE(std::all_of(offered.begin(), offered.end(), [](auto& row) { return row.second == 0; }));
    EXPECT_EQ(offered.front().first, "MemPoolCreateStatic");
    EXPECT_EQ(offered.back().first, "MemPoolRemoveBlockHashed");
}

}  // namespace
