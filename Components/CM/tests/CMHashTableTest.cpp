/*
 * Pins down the contract of the CMUtlHash functions: how keys are stored and spread over buckets,
 * who owns the memory of entries, key copies and bucket arrays, what bad arguments answer, and
 * what holds when threads share a table. The fixture hands its tests a table of 7 buckets and
 * deletes it afterwards; the free-standing tests create their own because they need a certain
 * bucket count, a caller's array or other flags. Some checks look straight into chains and flags,
 * others go through search, iteration and result codes.
 */
#include "CMHashTableItf.h"

#include "CmpLogTestCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kOwner = "CMTest";

RTS_UI32 Key4(RTS_UI32 v) { return v; }

// Index of the bucket whose chain holds entry, or -1.
int BucketOf(const CMHashTable& table, const CMHashEntry* entry) {
    // Reads the chains directly, without taking the table's lock, so it may only be used while no
    // other thread changes the table.
    for (RTS_UI32 i = 0; i < table.ulNumBuckets; ++i) {
        for (CMHashEntry* e = table.ppBuckets[i]; e != nullptr; e = e->pNext) {
            if (e == entry) return static_cast<int>(i);
        }
    }
    return -1;
}

size_t CountEntries(CMHashTable& table) {
    size_t count = 0;
    // The callback has no captures, since it must convert to a plain function pointer; the counter
    // therefore travels through the user pointer. It returns 0 because another value would end the
    // walk after the first entry.
    CMUtlHashIterate(
        &table,
        [](CMHashEntry*, void* user) -> RTS_I32 {
            ++*static_cast<size_t*>(user);
            return 0;
        },
        &count);
    return count;
}

class CMHashTableTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CMUtlHashCreate(&table_, 7, kOwner), ERR_OK); }
    // Tests may leave entries behind: the delete has to succeed on a filled table as well.
    void TearDown() override { EXPECT_EQ(CMUtlHashDelete(&table_), ERR_OK); }

    CMHashTable table_{};
};

TEST_F(CMHashTableTest, DuplicateKeyIsRefusedAndTheFirstEntryStays) {
    int first = 1;
    int second = 2;
    RTS_UI32 key = Key4(0x11223344);
    EXPECT_EQ(CMUtlHashInsert(&table_, &key, 4, 1, &first), ERR_OK);
    EXPECT_EQ(CMUtlHashInsert(&table_, &key, 4, 1, &second), ERR_DUPLICATE);

    // A duplicate leaves the caller's entry memory as it was.
    CMHashEntry mine;
    // The fill makes a write to any byte show up in the comparison below, even one that only sets
    // a field to zero.
    memset(&mine, 0x5A, sizeof(mine));
    EXPECT_EQ(CMUtlHashInsert2(&table_, &mine, &key, 4, 1, &second), ERR_DUPLICATE);
    const std::vector<RTS_UI8> pattern(sizeof(mine), 0x5A);
    EXPECT_EQ(memcmp(&mine, pattern.data(), sizeof(mine)), 0);

    RTS_RESULT result = ERR_FAILED;
    CMHashEntry* found = CMUtlHashSearch(&table_, &key, 4, &result);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(found->pData, &first);
    // One entry means that neither of the two refused inserts was linked in.
    EXPECT_EQ(CountEntries(table_), 1u);
}

TEST_F(CMHashTableTest, KeysAreStoredInlineCopiedOrByPointer) {
    struct Case {
        std::string key;
        RTS_I32 copyKey;
        RTS_UI32 flags;  // expected entry flags
        bool callersPointer;
    };
    // copyKey decides first, the length second. With a copy, "abcd" (4 bytes) fits into the entry
    // while "abcdefgh" (8 bytes) needs a heap copy. Without a copy even the two bytes of "ab" are
    // held through the caller's pointer.
    const Case cases[] = {
        {"abcd", 1, CMHASH_KEY_INLINE | CMHASH_ENTRY_ALLOCATED, false},
        {"x", 1, CMHASH_KEY_INLINE | CMHASH_ENTRY_ALLOCATED, false},
        {"abcdefgh", 1, CMHASH_KEY_POINTER | CMHASH_ENTRY_KEY_COPY | CMHASH_ENTRY_ALLOCATED, false},
        {"ab", 0, CMHASH_KEY_POINTER | CMHASH_ENTRY_ALLOCATED, true},
        {"a longer key held by pointer", 0, CMHASH_KEY_POINTER | CMHASH_ENTRY_ALLOCATED, true},
    };
    std::vector<std::string> keys;
    // The table keeps addresses of these strings and of their bytes. Without the reserve a growing
    // vector would move the strings and leave the earlier entries pointing at freed memory.
    keys.reserve(std::size(cases));
    for (const Case& c : cases) {
        keys.push_back(c.key);
        std::string& key = keys.back();
        ASSERT_EQ(CMUtlHashInsert(&table_, key.data(), static_cast<RTS_UI32>(key.size()), c.copyKey, &key), ERR_OK);
        std::string probe = c.key;  // equal bytes at another address
        CMHashEntry* e = CMUtlHashSearch(&table_, probe.data(), static_cast<RTS_UI32>(probe.size()), nullptr);
        ASSERT_NE(e, nullptr) << c.key;
        EXPECT_EQ(e->pData, &key);
        EXPECT_EQ(e->ulKeyLength, c.key.size());
        EXPECT_EQ(e->ulFlags, c.flags) << c.key;
        // pKey is only looked at for the pointer kind; an inline entry holds the key bytes
        // themselves.
        if ((c.flags & CMHASH_KEY_KIND_MASK) == CMHASH_KEY_POINTER) {
            EXPECT_EQ(e->key.pKey == reinterpret_cast<const RTS_UI8*>(key.data()), c.callersPointer) << c.key;
        }
    }
    // Copied keys no longer depend on the caller's bytes.
    keys[2].assign("ABCDEFGH");
    EXPECT_NE(CMUtlHashSearch(&table_, "abcdefgh", 8, nullptr), nullptr);
    EXPECT_EQ(CMUtlHashSearch(&table_, "ABCDEFGH", 8, nullptr), nullptr);

    // Same bytes, other length: a different key.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CMUtlHashSearch(&table_, "abc", 3, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    for (const Case& c : cases) {
        EXPECT_EQ(CMUtlHashRemove2(&table_, c.key.data(), static_cast<RTS_UI32>(c.key.size())), ERR_OK) << c.key;
    }
    EXPECT_EQ(CountEntries(table_), 0u);
    EXPECT_EQ(CMUtlHashRemove2(&table_, "abcd", 4), ERR_NO_OBJECT);
}

// The hash is the XOR of the key's 4-byte little-endian words, a shorter key counting as one word
// filled up with zeros, and the bucket is the hash modulo the bucket count. With 1024 buckets that
// is the low ten bits of the hash, which makes the expected buckets easy to work out.
TEST(CMHashTable, BucketFollowsTheXorOfTheKeyBytes) {
    CMHashTable table{};
    ASSERT_EQ(CMUtlHashCreate(&table, 1024, kOwner), ERR_OK);

    // 4-byte key: its own little-endian value; aligned and unaligned copies agree.
    alignas(4) std::array<RTS_UI8, 8> raw{0xFF, 0x01, 0x02, 0x03, 0x04, 0, 0, 0};
    ASSERT_EQ(CMUtlHashInsert(&table, raw.data() + 1, 4, 1, nullptr), ERR_OK);
    RTS_UI32 aligned = 0x04030201;
    CMHashEntry* e4 = CMUtlHashSearch(&table, &aligned, 4, nullptr);
    ASSERT_NE(e4, nullptr);
    // 0x04030201 % 1024 is 0x201, bucket 513.
    EXPECT_EQ(BucketOf(table, e4), static_cast<int>(0x04030201u % 1024));

    // Two bytes in opposite order hash apart.
    ASSERT_EQ(CMUtlHashInsert(&table, "ab", 2, 1, nullptr), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&table, "ba", 2, 1, nullptr), ERR_OK);
    // 0x6261 leads to bucket 609 and 0x6162 to bucket 354.
    EXPECT_EQ(BucketOf(table, CMUtlHashSearch(&table, "ab", 2, nullptr)), 0x6261 % 1024);
    EXPECT_EQ(BucketOf(table, CMUtlHashSearch(&table, "ba", 2, nullptr)), 0x6162 % 1024);

    // Eight bytes whose halves are swapped: same bucket, still two keys, chained in
    // insertion order.
    const char* k1 = "ABCDwxyz";
    const char* k2 = "wxyzABCD";
    int d1 = 1;
    int d2 = 2;
    ASSERT_EQ(CMUtlHashInsert(&table, k1, 8, 1, &d1), ERR_OK);
    ASSERT_EQ(CMUtlHashInsert(&table, k2, 8, 1, &d2), ERR_OK);
    CMHashEntry* e1 = CMUtlHashSearch(&table, k1, 8, nullptr);
    CMHashEntry* e2 = CMUtlHashSearch(&table, k2, 8, nullptr);
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(e1->pData, &d1);
    EXPECT_EQ(e2->pData, &d2);
    // The XOR is 0x3E3A3A36, which gives bucket 566. Swapping the halves only swaps the operands,
    // so both keys get the same value.
    const RTS_UI32 h = 0x44434241u ^ 0x7A797877u;
    EXPECT_EQ(BucketOf(table, e1), static_cast<int>(h % 1024));
    EXPECT_EQ(BucketOf(table, e2), BucketOf(table, e1));
    // The keys inserted earlier sit in buckets 513, 609 and 354, so this chain holds just these
    // two entries and the second one follows the first directly.
    EXPECT_EQ(e1->pNext, e2);

    EXPECT_EQ(CMUtlHashRemove(&table, e1), ERR_OK);
    EXPECT_EQ(CMUtlHashSearch(&table, k1, 8, nullptr), nullptr);
    // Taking out the head of the chain must leave its follower reachable, and at the same address.
    EXPECT_EQ(CMUtlHashSearch(&table, k2, 8, nullptr), e2);
    EXPECT_EQ(CMUtlHashDelete(&table), ERR_OK);
}

TEST(CMHashTable, IterationOrderAndEarlyStop) {
    CMHashTable one{};
    ASSERT_EQ(CMUtlHashCreate(&one, 1, kOwner), ERR_OK);
    // The values are out of order on purpose: a walk sorted by key would not match the insertion
    // order.
    std::array<RTS_UI32, 5> keys{50, 10, 40, 20, 30};
    for (RTS_UI32& k : keys) ASSERT_EQ(CMUtlHashInsert(&one, &k, 4, 1, &k), ERR_OK);

    // One bucket: the chain is the insertion order.
    std::vector<RTS_UI32> seen;
    EXPECT_EQ(CMUtlHashIterate(
                  &one,
                  [](CMHashEntry* e, void* user) -> RTS_I32 {
                      static_cast<std::vector<RTS_UI32>*>(user)->push_back(*static_cast<RTS_UI32*>(e->pData));
                      return 0;
                  },
                  &seen),
              ERR_OK);
    EXPECT_EQ(seen, std::vector<RTS_UI32>(keys.begin(), keys.end()));

    // The first non-zero answer ends the walk, and the result is still ERR_OK.
    int calls = 0;
    EXPECT_EQ(CMUtlHashIterate(
                  &one,
                  [](CMHashEntry*, void* user) -> RTS_I32 {
                      ++*static_cast<int*>(user);
                      return 1;
                  },
                  &calls),
              ERR_OK);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // A negative answer ends the walk like a positive one, here at the third of five entries.
    EXPECT_EQ(CMUtlHashIterate(
                  &one,
                  [](CMHashEntry*, void* user) -> RTS_I32 { return ++*static_cast<int*>(user) == 3 ? -1 : 0; },
                  &calls),
              ERR_OK);
    EXPECT_EQ(calls, 3);

    // A callback may remove the entry it was given and insert into the same table.
    struct Ctx {
        CMHashTable* table;
        int removed = 0;
        RTS_UI32 extraKey = 99;
    } ctx{&one};
    EXPECT_EQ(CMUtlHashIterate(
                  &one,
                  [](CMHashEntry* e, void* user) -> RTS_I32 {
                      auto* c = static_cast<Ctx*>(user);
                      // The value 10 is second in the chain, so 99 is appended behind 30 while the
                      // walk still has entries ahead. It then visits 50, 10, 40, 20, 30 and 99,
                      // which makes six removals.
                      if (*static_cast<RTS_UI32*>(e->pData) == 10) {
                          EXPECT_EQ(CMUtlHashInsert(c->table, &c->extraKey, 4, 1, &c->extraKey), ERR_OK);
                      }
                      // The entry must not be used after this call, as the table allocated it. The
                      // walk in turn has to find its next entry without reading the removed one.
                      EXPECT_EQ(CMUtlHashRemove(c->table, e), ERR_OK);
                      ++c->removed;
                      return 0;
                  },
                  &ctx),
              ERR_OK);
    // The entry appended during the walk is reached at the end of the chain.
    EXPECT_EQ(ctx.removed, 6);
    EXPECT_EQ(CountEntries(one), 0u);
    EXPECT_EQ(CMUtlHashDelete(&one), ERR_OK);
}

TEST_F(CMHashTableTest, CallerSuppliedEntriesAreUnlinkedNeverFreed) {
    // Entries inside the caller's own blocks: freeing one would be reported by the sanitizer.
    std::array<CMHashEntry, 3> entries{};
    // With 7 buckets the keys 7, 14 and 21 all fall into bucket 0. The three entries thus form one
    // chain, and the removal below takes out its middle.
    std::array<RTS_UI32, 3> keys{7, 14, 21};
    for (size_t i = 0; i < entries.size(); ++i) {
        memset(&entries[i], 0xCC, sizeof(CMHashEntry));  // taken entries are cleared first
        ASSERT_EQ(CMUtlHashInsert2(&table_, &entries[i], &keys[i], 4, 1, &keys[i]), ERR_OK);
        // The exact comparison shows two things: no bit of the 0xCC fill is left, and
        // CMHASH_ENTRY_ALLOCATED is not set, the mark that tells the table's own entries from the
        // caller's.
        EXPECT_EQ(entries[i].ulFlags, CMHASH_KEY_INLINE);
    }
    EXPECT_EQ(CMUtlHashSearch(&table_, &keys[1], 4, nullptr), &entries[1]);
    EXPECT_EQ(CMUtlHashRemove(&table_, &entries[1]), ERR_OK);
    // Removal unlinks the entry but leaves its data pointer for the caller to read.
    EXPECT_EQ(entries[1].pData, &keys[1]);
    EXPECT_EQ(CMUtlHashRemove(&table_, &entries[1]), ERR_NO_OBJECT);

    // A heap key copy in a caller's entry belongs to the table and goes with the entry.
    CMHashEntry withCopy{};
    const char longKey[] = "key-longer-than-four";
    // The size includes the closing zero, so the key is 21 bytes long and cannot be stored inline.
    ASSERT_EQ(CMUtlHashInsert2(&table_, &withCopy, longKey, sizeof(longKey), 1, nullptr), ERR_OK);
    EXPECT_EQ(withCopy.ulFlags, CMHASH_KEY_POINTER | CMHASH_ENTRY_KEY_COPY);
    EXPECT_EQ(CMUtlHashRemove(&table_, &withCopy), ERR_OK);
    // The freed copy must not stay reachable through the caller's entry.
    EXPECT_EQ(withCopy.key.pKey, nullptr);

    // entries[0] and entries[2] are still linked here, so the delete has to let go of entries it
    // does not own.
    EXPECT_EQ(CMUtlHashDelete(&table_), ERR_OK);
    // Until the delete this pointer led to entries[2], because entries[1] had been taken out from
    // between them.
    EXPECT_EQ(entries[0].pNext, nullptr);
    EXPECT_EQ(entries[2].pData, &keys[2]);
    ASSERT_EQ(CMUtlHashCreate(&table_, 7, kOwner), ERR_OK);  // for TearDown
}

TEST_F(CMHashTableTest, RemovingAnEntryThatIsNotInTheTable) {
    RTS_UI32 key = 5;
    ASSERT_EQ(CMUtlHashInsert(&table_, &key, 4, 1, nullptr), ERR_OK);

    // Never inserted, though marked as the table's and carrying a present key: nothing is
    // unlinked or freed (freeing this stack object would abort under the sanitizer).
    CMHashEntry stranger{};
    stranger.ulKeyLength = 4;
    memcpy(stranger.key.abyKey, &key, 4);
    stranger.ulFlags = CMHASH_KEY_INLINE | CMHASH_ENTRY_ALLOCATED;
    // The key leads to the bucket of the real entry, which has the same key. Only a comparison by
    // address tells the two apart; a match by key would remove the wrong one.
    EXPECT_EQ(CMUtlHashRemove(&table_, &stranger), ERR_NO_OBJECT);

    // This entry has key length 0, which the search functions refuse as a parameter; here the
    // answer is still that the entry is not in the table.
    CMHashEntry zeroed{};
    EXPECT_EQ(CMUtlHashRemove(&table_, &zeroed), ERR_NO_OBJECT);
    EXPECT_NE(CMUtlHashSearch(&table_, &key, 4, nullptr), nullptr);
}

TEST(CMHashTable, RefusesBadArguments) {
    // The capture has to exist before the refused create, whose message is looked up below.
    cmplog::testing::EntryCapture log;
    CMHashTable table{};
    EXPECT_EQ(CMUtlHashCreate(nullptr, 7, kOwner), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashCreate(&table, 0, kOwner), ERR_PARAMETER);
    EXPECT_NE(log.text().find("0 buckets"), std::string::npos);
    // The refused table is inert rather than dividing by zero.
    RTS_UI32 key = 1;
    EXPECT_EQ(CMUtlHashInsert(&table, &key, 4, 1, nullptr), ERR_PARAMETER);

    ASSERT_EQ(CMUtlHashCreate(&table, 3, kOwner), ERR_OK);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CMUtlHashSearch(nullptr, &key, 4, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashSearch(&table, nullptr, 4, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashSearch(&table, &key, 0, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(nullptr, &key, 4, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&table, nullptr, 4, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&table, &key, 0, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove(nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove(&table, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove2(&table, nullptr, 4), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashRemove2(&table, &key, 0), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashIterate(&table, nullptr, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashIterate(nullptr, [](CMHashEntry*, void*) -> RTS_I32 { return 0; }, nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashDelete(nullptr), ERR_PARAMETER);

    // A deleted table answers ERR_PARAMETER instead of using its freed buckets.
    ASSERT_EQ(CMUtlHashInsert(&table, &key, 4, 1, nullptr), ERR_OK);
    // The table still holds an entry here, so the delete has to clear the chain as well as the
    // buckets and the lock.
    EXPECT_EQ(CMUtlHashDelete(&table), ERR_OK);
    EXPECT_EQ(table.hLock, RTS_INVALID_HANDLE);
    EXPECT_EQ(CMUtlHashSearch(&table, &key, 4, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(CMUtlHashInsert(&table, &key, 4, 1, nullptr), ERR_PARAMETER);
    // A second delete is harmless and answers ERR_OK, unlike a delete of a null table.
    EXPECT_EQ(CMUtlHashDelete(&table), ERR_OK);
}

TEST(CMHashTable, BucketArraysAndLockFlags) {
    // The caller's array: used as given, not freed on delete (a free of this stack array
    // would abort under the sanitizer).
    std::array<CMHashEntry*, 5> buckets;
    // The value is no usable entry address. A bucket that the create failed to clear would keep it
    // and show up in the check for null.
    buckets.fill(reinterpret_cast<CMHashEntry*>(0x1));
    CMHashTable given{};
    ASSERT_EQ(CMUtlHashCreate2(&given, 5, buckets.data(), kOwner), ERR_OK);
    EXPECT_EQ(given.ppBuckets, buckets.data());
    EXPECT_EQ(given.ulFlags & CMHASH_TABLE_OWNS_BUCKETS, 0u);
    for (CMHashEntry* b : buckets) EXPECT_EQ(b, nullptr);
    EXPECT_NE(given.hLock, RTS_INVALID_HANDLE);
    RTS_UI32 key = 3;
    ASSERT_EQ(CMUtlHashInsert(&given, &key, 4, 1, nullptr), ERR_OK);
    EXPECT_EQ(CMUtlHashDelete(&given), ERR_OK);
    // The array outlives the table, so the delete must not leave pointers to freed entries in it.
    for (CMHashEntry* b : buckets) EXPECT_EQ(b, nullptr);

    CMHashTable own{};
    ASSERT_EQ(CMUtlHashCreate(&own, 5, kOwner), ERR_OK);
    EXPECT_EQ(own.ulFlags & CMHASH_TABLE_OWNS_BUCKETS, CMHASH_TABLE_OWNS_BUCKETS);
    // This compares addresses, not text: the table keeps the owner pointer it was given, so the
    // string has to live as long as the table.
    EXPECT_EQ(own.pszOwner, kOwner);
    EXPECT_EQ(CMUtlHashDelete(&own), ERR_OK);

    // Without a lock, and with the interrupt bracket: both work like a locked table.
    for (RTS_UI32 flags : {CMHASH_TABLE_NO_LOCK, CMHASH_TABLE_IRQ_GUARD}) {
        CMHashTable t{};
        ASSERT_EQ(CMUtlHashCreate3(&t, 3, nullptr, flags, kOwner), ERR_OK);
        // Only CMHASH_TABLE_NO_LOCK leaves the lock out; the table with the interrupt bracket has
        // one too.
        EXPECT_EQ(t.hLock == RTS_INVALID_HANDLE, flags == CMHASH_TABLE_NO_LOCK);
        for (RTS_UI32 k = 0; k < 10; ++k) ASSERT_EQ(CMUtlHashInsert(&t, &k, 4, 1, nullptr), ERR_OK);
        // The key is 3. With three buckets it shares bucket 0 with 0, 6 and 9, so this takes an
        // entry from inside a chain and leaves 9 of 10.
        EXPECT_EQ(CMUtlHashRemove2(&t, &key, 4), ERR_OK);
        EXPECT_EQ(CountEntries(t), 9u);
        EXPECT_EQ(CMUtlHashDelete(&t), ERR_OK);
    }
}

TEST(CMHashTable, ConcurrentInsertsOfOneKeyLetExactlyOneThrough) {
    CMHashTable table{};
    ASSERT_EQ(CMUtlHashCreate(&table, 3, kOwner), ERR_OK);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        RTS_UI32 key = static_cast<RTS_UI32>(round);
        std::atomic<int> ready{0};
        std::atomic<int> ok{0};
        std::atomic<int> duplicate{0};
        // Half of the threads bring their own entry memory, half let the table allocate.
        std::array<CMHashEntry, kThreads> memory{};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Each thread reports in and then waits for the others, so that the eight inserts
                // start as close together as possible.
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                CMHashEntry* mem = (t % 2 == 0) ? &memory[t] : nullptr;
                RTS_RESULT r = CMUtlHashInsert2(&table, mem, &key, 4, 1, &memory[t]);
                if (r == ERR_OK) ok.fetch_add(1);
                if (r == ERR_DUPLICATE) duplicate.fetch_add(1);
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(ok.load(), 1) << "round " << round;
        // Counting both answers also catches a third one: any other result would be missing from
        // one of the two sums.
        ASSERT_EQ(duplicate.load(), kThreads - 1) << "round " << round;
        // The winning entry may lie in this round's memory array. It has to be unlinked before the
        // round ends, or the table would keep a pointer into a dead stack object.
        ASSERT_EQ(CMUtlHashRemove2(&table, &key, 4), ERR_OK);
        ASSERT_EQ(CountEntries(table), 0u);
    }
    EXPECT_EQ(CMUtlHashDelete(&table), ERR_OK);
}

TEST(CMHashTable, ConcurrentUseOfDistinctKeysLosesNothing) {
    CMHashTable table{};
    // Few buckets for 3000 keys: the threads never share a key, but they constantly change the
    // same chains.
    ASSERT_EQ(CMUtlHashCreate(&table, 13, kOwner), ERR_OK);
    constexpr RTS_UI32 kThreads = 6;
    constexpr RTS_UI32 kPerThread = 500;
    std::vector<std::thread> threads;
    for (RTS_UI32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&table, t] {
            for (RTS_UI32 i = 0; i < kPerThread; ++i) {
                // Each thread has its own range, for example 1000 to 1499 for thread 2. As
                // kPerThread is even, the key is odd exactly when i is odd, which the final check
                // by key % 2 relies on.
                RTS_UI32 key = t * kPerThread + i;
                EXPECT_EQ(CMUtlHashInsert(&table, &key, 4, 1, nullptr), ERR_OK);
                // Every other key is removed again right away.
                if (i % 2 == 1) {
                    EXPECT_EQ(CMUtlHashRemove2(&table, &key, 4), ERR_OK);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Half of 6 * 500 keys stay, which is 1500.
    EXPECT_EQ(CountEntries(table), kThreads * kPerThread / 2);
    for (RTS_UI32 key = 0; key < kThreads * kPerThread; ++key) {
        EXPECT_EQ(CMUtlHashSearch(&table, &key, 4, nullptr) != nullptr, key % 2 == 0) << key;
    }
    EXPECT_EQ(CMUtlHashDelete(&table), ERR_OK);
}

}  // namespace
