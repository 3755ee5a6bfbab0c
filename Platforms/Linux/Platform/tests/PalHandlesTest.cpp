/*
 * Exercises handle tables, which give out ids in place of object addresses and refuse ids that are
 * closed, foreign or of the wrong kind. A test adds a Thing to a table, makes a HandleUse for the
 * length of a simulated call, and closes through that use. The table answers through the callbacks
 * here: FinishThing when an object ends, WakeThing when a close finds it busy, RecordLog when a
 * handle is refused. The counters in Thing and the lines in g_log are what the tests then check.
 * The last test looks for the same behaviour in the platform's events and semaphores.
 */
#include "PalHandles.h"
#include "PalOwners.h"
#include "PalSync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the tables of these tests logged.
std::mutex g_logLock;
// Guarded by g_logLock, because tables may log from several threads at once.
std::vector<std::string> g_log;

// Formats the message as printf would and stores it, dropping the other arguments. Text beyond 255
// characters is cut off by vsnprintf. It takes g_logLock itself, so a test must not hold that lock
// while making a call that can log.
RTS_RESULT RecordLog(RTS_HANDLE, RTS_UI32, RTS_I32, RTS_RESULT, RTS_I32, const char* pszInfo, ...) {
    char text[256];
    va_list args;
    va_start(args, pszInfo);
    vsnprintf(text, sizeof(text), pszInfo, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(g_logLock);
    g_log.emplace_back(text);
    return ERR_OK;
}

size_t LogLines() {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_log.size();
}

// The objects of the tests: a count of finishes and wakes per object.
struct Thing {
    // Atomic, since closes on different threads may end up in the callbacks.
    std::atomic<int> finished{0};
    std::atomic<int> woken{0};
    // While set, FinishThing fails and asks the table to keep the handle.
    bool failClose = false;
};

// On failure it sets *pKeep, so the handle stays valid for a later try, and leaves the finished
// count alone. On success *pKeep is not written, so its value then is whatever the table put
// there.
RTS_RESULT FinishThing(void* pObject, RTS_UI32 /*kind*/, bool* pKeep) {
    auto* thing = static_cast<Thing*>(pObject);
    if (thing->failClose) {
        *pKeep = true;
        return ERR_FAILED;
    }
    thing->finished.fetch_add(1);
    return ERR_OK;
}

void WakeThing(void* pObject, RTS_UI32 /*kind*/) { static_cast<Thing*>(pObject)->woken.fetch_add(1); }

const char* const kKindNames[] = {"open thing", "open other thing"};

pal::HandleTable::Spec ThingSpec() {
    // The first result answers values that mean no handle at all, the second answers values that
    // name nothing open in the table. The last two fields give the names for kinds 0 and 1.
    return {0x1234, "open thing", ERR_PARAMETER, ERR_INVALID_HANDLE, FinishThing, WakeThing, kKindNames, 2};
}

class PalHandles : public ::testing::Test {
protected:
    // The log is shared by all tests of this file, so each starts with an empty one.
    void SetUp() override {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_log.clear();
    }
    pal::HandleTable table_{ThingSpec(), RecordLog};
};

TEST_F(PalHandles, IdsNeverRepeatAndNeverLookLikeNoHandle) {
    std::set<uintptr_t> seen;
    for (int i = 0; i < 100000; ++i) {
        const uintptr_t id = pal::NewHandleId();
        ASSERT_FALSE(pal::IsNoHandle(reinterpret_cast<RTS_HANDLE>(id)));
        ASSERT_GE(id, 0x100u) << "small numbers name nothing";
        ASSERT_TRUE(seen.insert(id).second) << "id " << id << " given twice";
    }
}

// An object at the address of a closed one (memory taken again) gets a new handle; the old
// handle names nothing.
TEST_F(PalHandles, AClosedHandleNeverNamesTheNextObjectAtTheSameAddress) {
    Thing thing;
    RTS_HANDLE first = table_.Add(&thing);
    {
        pal::HandleUse use(table_, "close", first);
        ASSERT_TRUE(use);
        EXPECT_EQ(use.Close(pal::HandleUse::Busy::Defer), ERR_OK);
    }
    EXPECT_EQ(thing.finished.load(), 1);
    // The same address is added again on purpose: a table that derived handles from addresses
    // would return the first handle here.
    RTS_HANDLE second = table_.Add(&thing);
    EXPECT_NE(second, first);
    pal::HandleUse stale(table_, "stale", first);
    EXPECT_FALSE(stale);
    EXPECT_EQ(stale.refusal(), ERR_INVALID_HANDLE);
    pal::HandleUse fresh(table_, "fresh", second);
    EXPECT_EQ(fresh.get<Thing>(), &thing);
}

TEST_F(PalHandles, RefusalsGiveTheTablesResultsAndAreLoggedOncePerRunOfOneHandle) {
    Thing thing;
    // Opened as kind 1 and asked for as kind 0 below, so it is refused although it is open.
    RTS_HANDLE open = table_.Add(&thing, 1);
    RTS_HANDLE closed = table_.Add(&thing);
    {
        pal::HandleUse use(table_, "close", closed);
        use.Close(pal::HandleUse::Busy::Defer);
    }
    int local = 0;
    // The 32-bit case stands for a minus one that was narrowed to 32 bits and widened again
    // without its sign. On a 64-bit system it differs from RTS_INVALID_HANDLE, yet it has to count
    // as no handle too.
    struct Case {
        const char* what;
        RTS_HANDLE h;
        RTS_UI32 kind;
        RTS_RESULT result;
    } cases[] = {
        {"zero", nullptr, 0, ERR_PARAMETER},
        {"minus one", RTS_INVALID_HANDLE, 0, ERR_PARAMETER},
        {"minus one in 32 bits", reinterpret_cast<RTS_HANDLE>(uintptr_t{0xFFFFFFFFu}), 0, ERR_PARAMETER},
        {"closed", closed, 0, ERR_INVALID_HANDLE},
        {"foreign", &local, 0, ERR_INVALID_HANDLE},
        {"made up", reinterpret_cast<RTS_HANDLE>(uintptr_t{0x101}), 0, ERR_INVALID_HANDLE},
        {"of another kind", open, 0, ERR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        const size_t before = LogLines();
        // Each pass is refused twice, once on making the use and once in Close, so six refusals of
        // one handle must add a single line. The next case brings another handle and starts a new
        // run.
        for (int i = 0; i < 3; ++i) {
            pal::HandleUse use(table_, "thingcall", c.h, c.kind);
            EXPECT_FALSE(use) << c.what;
            EXPECT_EQ(use.refusal(), c.result) << c.what;
            EXPECT_EQ(use.Close(pal::HandleUse::Busy::Defer), c.result) << c.what;
        }
        EXPECT_EQ(LogLines(), before + 1) << c.what;
    }
    // Held to the end of the test, which is fine only because nothing below calls into the table.
    std::lock_guard<std::mutex> guard(g_logLock);
    EXPECT_NE(g_log.back().find("thingcall called with"), std::string::npos) << g_log.back();
    EXPECT_NE(g_log.back().find("which names no open thing"), std::string::npos) << g_log.back();
    // The one finish comes from the close at the top; no refused call reached the object.
    EXPECT_EQ(thing.finished.load(), 1);
}

// Many tasks close one handle at once: one close ends the object, the others are refused.
TEST_F(PalHandles, OfManyClosesAtOnceExactlyOneEndsTheObject) {
    for (int round = 0; round < 50; ++round) {
        Thing thing;
        RTS_HANDLE h = table_.Add(&thing);
        std::atomic<int> ok{0}, refused{0};
        // Holds the threads back until all four exist, so that their closes overlap as much as
        // possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                pal::HandleUse use(table_, "close", h);
                // A losing thread may be refused when it makes its use, or only here if another
                // close came in between. Both ways must give the same result.
                const RTS_RESULT result = use.Close(pal::HandleUse::Busy::Defer);
                (result == ERR_OK ? ok : refused).fetch_add(1);
                if (result != ERR_OK) {
                    EXPECT_EQ(result, ERR_INVALID_HANDLE);
                }
            });
        }
        go.store(true);
        for (auto& t : threads) t.join();
        // With four threads that is one success and three refusals, and the object is finished
        // once. The counts are read after the joins, when no use is left to delay the finish.
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        EXPECT_EQ(thing.finished.load(), 1);
    }
    EXPECT_EQ(table_.OpenCount(), 0u);
}

// A close while another call uses the object: the handle ends at once, the calls waiting on
// the object are woken, and the object ends with the last call.
TEST_F(PalHandles, ACloseDuringAnotherCallEndsTheObjectAfterIt) {
    Thing thing;
    RTS_HANDLE h = table_.Add(&thing);
    // Kept on the heap so that reset() can end this simulated call in the middle of the test.
    auto inside = std::make_unique<pal::HandleUse>(table_, "recv", h);
    ASSERT_TRUE(*inside);
    {
        pal::HandleUse close(table_, "close", h);
        EXPECT_EQ(close.Close(pal::HandleUse::Busy::Defer), ERR_OK);
    }
    EXPECT_EQ(thing.woken.load(), 1);
    EXPECT_EQ(thing.finished.load(), 0) << "the call inside still uses it";
    // The temporary use is gone at the end of the statement, so it does not prolong the object's
    // life.
    EXPECT_FALSE(pal::HandleUse(table_, "send", h)) << "no later call takes the handle";
    inside.reset();
    EXPECT_EQ(thing.finished.load(), 1);
}

TEST_F(PalHandles, ACloseThatMustNotWaitIsRefusedWhileAnotherCallUsesTheObject) {
    Thing thing;
    RTS_HANDLE h = table_.Add(&thing);
    {
        pal::HandleUse waiting(table_, "enter", h);
        pal::HandleUse close(table_, "delete", h);
        // The second argument is the result handed back when the object is busy. Unlike a deferred
        // close, this one leaves the handle open, which the later successful close relies on.
        EXPECT_EQ(close.Close(pal::HandleUse::Busy::Refuse, ERR_FAILED), ERR_FAILED);
    }
    EXPECT_EQ(thing.finished.load(), 0);
    pal::HandleUse close(table_, "delete", h);
    EXPECT_EQ(close.Close(pal::HandleUse::Busy::Refuse, ERR_FAILED), ERR_OK);
    EXPECT_EQ(thing.finished.load(), 1);
}

TEST_F(PalHandles, AnObjectThatCouldNotBeClosedKeepsItsHandle) {
    Thing thing;
    thing.failClose = true;
    RTS_HANDLE h = table_.Add(&thing);
    {
        pal::HandleUse use(table_, "close", h);
        // The result of FinishThing comes back through Close.
        EXPECT_EQ(use.Close(pal::HandleUse::Busy::Defer), ERR_FAILED);
    }
    pal::HandleUse again(table_, "close", h);
    ASSERT_TRUE(again);
    thing.failClose = false;
    EXPECT_EQ(again.Close(pal::HandleUse::Busy::Defer), ERR_OK);
    // One, not two: the failed attempt did not count as a finish.
    EXPECT_EQ(thing.finished.load(), 1);
}

TEST_F(PalHandles, AForgottenObjectIsNotFinished) {
    Thing thing;
    RTS_HANDLE h = table_.Add(&thing, 1);
    RTS_UI32 kind = 0;
    EXPECT_TRUE(table_.Names(&thing, &kind));
    EXPECT_EQ(kind, 1u);
    {
        pal::HandleUse inside(table_, "call", h, 1);
        // Forgotten while a call is still inside, so this also covers the end of that call, which
        // must not run FinishThing.
        table_.Forget(&thing);
        EXPECT_FALSE(table_.Names(&thing));
    }
    EXPECT_FALSE(pal::HandleUse(table_, "call", h, 1));
    EXPECT_EQ(thing.finished.load(), 0);
}

// A handle is its opener's: another owner's calls are refused it (with a line of their own), the
// runtime's calls (no owner) and its opener's are not; the end of the owner ends every handle it
// holds in every table, at once where no call uses the object and after the last call where one
// does (woken first), and leaves the handles of others and of the runtime alone.
TEST_F(PalHandles, HandlesAreTheirOpenersAndGoWithThem) {
    // Only the addresses of these two matter; they serve as two distinct owners.
    int a = 0, b = 0;
    pal::HandleTable other{ThingSpec(), RecordLog};
    Thing ofA, busyOfA, inOtherOfA, ofB, ofRuntime, shared;
    RTS_HANDLE hA, hBusy, hB, hShared;
    {
        const pal::OwnerScope owner(&a);
        hA = table_.Add(&ofA);
        hBusy = table_.Add(&busyOfA);
        // The handle is not kept, as this object is there to show that ending an owner reaches
        // into a second table.
        other.Add(&inOtherOfA);
        hShared = table_.AddShared(&shared);
    }
    {
        const pal::OwnerScope owner(&b);
        hB = table_.Add(&ofB);
        EXPECT_TRUE(pal::HandleUse(table_, "thingcall", hShared)) << "a shared handle is nobody's";
        EXPECT_FALSE(pal::HandleUse(table_, "thingcall", hA));
        // Locked only after the refused call above, because RecordLog takes the same non-recursive
        // mutex and would otherwise deadlock.
        std::lock_guard<std::mutex> guard(g_logLock);
        EXPECT_NE(g_log.back().find("which is another application's open thing"), std::string::npos) << g_log.back();
    }
    // Added outside any OwnerScope, so it belongs to no owner and every owner may use it.
    const RTS_HANDLE hRuntime = table_.Add(&ofRuntime);
    {
        const pal::OwnerScope owner(&a);
        EXPECT_TRUE(pal::HandleUse(table_, "thingcall", hA));
        EXPECT_TRUE(pal::HandleUse(table_, "thingcall", hRuntime));
        EXPECT_FALSE(pal::HandleUse(table_, "thingcall", hB));
    }
    EXPECT_TRUE(pal::HandleUse(table_, "thingcall", hB)) << "the runtime's own calls";

    auto inside = std::make_unique<pal::HandleUse>(table_, "recv", hBusy);
    // A null owner closes nothing, even though the runtime's handle and the shared one have no
    // owner.
    EXPECT_EQ(pal::CloseOwned(nullptr), 0u);
    // Counts ofA, busyOfA and inOtherOfA. The busy one is included although its finish is still to
    // come, and the shared one is left out although it was added in this owner's scope.
    EXPECT_EQ(pal::CloseOwned(&a), 3u);
    EXPECT_EQ(ofA.finished.load(), 1);
    EXPECT_EQ(inOtherOfA.finished.load(), 1);
    EXPECT_EQ(busyOfA.woken.load(), 1);
    EXPECT_EQ(busyOfA.finished.load(), 0) << "the call inside still uses it";
    EXPECT_FALSE(pal::HandleUse(table_, "thingcall", hA));
    EXPECT_FALSE(pal::HandleUse(table_, "thingcall", hBusy));
    inside.reset();
    EXPECT_EQ(busyOfA.finished.load(), 1);
    EXPECT_EQ(pal::CloseOwned(&a), 0u) << "nothing twice";
    EXPECT_EQ(ofB.finished.load() + ofRuntime.finished.load() + shared.finished.load(), 0);
    // The handles of ofB, ofRuntime and shared remain open.
    EXPECT_EQ(table_.OpenCount(), 3u);
}

// Events, semaphores and named mutexes of the platform have handles of the same kind: a handle
// closed before never reaches the object that took the old one's memory.
TEST(PalSyncHandles, AClosedEventHandleIsRefusedAfterNewEventsTookItsPlace) {
    pal::EventHandle old = pal::EventOpen(u"", nullptr);
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(pal::EventClose(old), pal::CloseStatus::Ok);
    std::vector<pal::EventHandle> fresh;
    // Several events are opened to make it likely that one of them reuses the memory of the closed
    // one.
    for (int i = 0; i < 8; ++i) fresh.push_back(pal::EventOpen(u"", nullptr));
    EXPECT_FALSE(pal::EventSet(old));
    EXPECT_EQ(pal::EventClose(old), pal::CloseStatus::InvalidHandle);
    for (pal::EventHandle h : fresh) {
        EXPECT_NE(h, old);
        // A wait of zero returns at once, so Timeout shows that setting the old handle signalled
        // none of the new events.
        EXPECT_EQ(pal::EventWait(h, 0), pal::WaitStatus::Timeout) << "nothing set it";
        pal::EventClose(h);
    }
    pal::SemaphoreHandle sem = pal::SemaphoreCreate(0, 1);
    ASSERT_EQ(pal::SemaphoreClose(sem), pal::CloseStatus::Ok);
    pal::SemaphoreHandle next = pal::SemaphoreCreate(0, 1);
    EXPECT_EQ(pal::SemaphorePost(sem), pal::PostStatus::InvalidHandle);
    // The count started at 0, so Timeout shows that the post through the old handle did not raise
    // it.
    EXPECT_EQ(pal::SemaphoreWait(next, 0), pal::WaitStatus::Timeout);
    pal::SemaphoreClose(next);
}

}  // namespace
