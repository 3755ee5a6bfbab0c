// Posting without locks while other threads register and unregister callbacks, delete the
// event, and callbacks unregister themselves. Records go back to their pool filled with 0xAA: a post that reached a
// returned record would call through a garbage pointer.
#include "EventMgrTestSupport.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace eventmgrtest;

namespace {

enum SlotState : int { kFree, kRegistered, kRemoved, kRemovalDeferred };

struct Slot {
    std::atomic<int> state{kFree};
    std::atomic<long> calls{0};
    std::atomic<long> callsAfterRemoval{0};
    bool removesItself = false;
};

RTS_HANDLE g_event = RTS_INVALID_HANDLE;
std::atomic<long> g_selfRemovalsNotDeferred{0};

void SlotCallback(EventParameter* p) {
    auto* slot = static_cast<Slot*>(p->pUserParameter);
    if (slot->state.load() == kRemoved) ++slot->callsAfterRemoval;
    const long calls = ++slot->calls;
    if (slot->removesItself && calls == 3) {
        RTS_RESULT result = EventUnregisterCallbackFunction2(g_event, SlotCallback, slot);
        if (result == ERR_PENDING) slot->state.store(kRemovalDeferred);
        else if (result != ERR_NO_OBJECT) ++g_selfRemovalsNotDeferred;
    }
}

TEST_F(EventMgrTest, PostsRunWithoutLocksWhileCallbacksComeAndGo) {
    pal::fakeclock::Enable(0, true);  // removals wait for running posts on the fake clock
    constexpr int kSlots = 200;
    g_event = EventCreate(0x80001, 0x7001, nullptr);
    ASSERT_NE(g_event, RTS_INVALID_HANDLE);
    std::vector<Slot> slots(kSlots);
    for (int i = 0; i < kSlots; i += 3) slots[static_cast<size_t>(i)].removesItself = true;

    std::atomic<bool> stop{false};
    std::atomic<long> posts{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&] {
            while (!stop.load()) {
                EXPECT_EQ(EventPost2(g_event, 1, 1, nullptr), ERR_OK);
                ++posts;
            }
        });
    }
    // Registrations and removals run against the posts; every second slot is removed again.
    for (int i = 0; i < kSlots; ++i) {
        Slot& slot = slots[static_cast<size_t>(i)];
        slot.state.store(kRegistered);  // before a post can call it
        ASSERT_EQ(EventRegisterCallbackFunction2(g_event, SlotCallback, 0, &slot), ERR_OK);
        if (i >= 4 && i % 2 == 0) {
            Slot& older = slots[static_cast<size_t>(i - 4)];
            RTS_RESULT result = EventUnregisterCallbackFunction2(g_event, SlotCallback, &older);
            if (result == ERR_OK) older.state.store(kRemoved);
            else if (result == ERR_PENDING) older.state.store(kRemovalDeferred);
            else EXPECT_EQ(result, ERR_NO_OBJECT) << "only a slot that removed itself is gone already";
        }
    }
    while (posts.load() < 2000) std::this_thread::yield();
    stop.store(true);
    for (std::thread& t : posters) t.join();

    // Quiet now: posts retry what they find marked (and let every self-removing slot reach its
    // third call), the comm cycle reclaims the rest.
    for (int i = 0; i < 4; ++i) EventPost2(g_event, 1, 1, nullptr);
    CommCycle();
    long late = 0;
    RTS_UI32 expected = 0;
    for (Slot& slot : slots) {
        late += slot.callsAfterRemoval.load();
        if (slot.state.load() == kRegistered) ++expected;
    }
    EXPECT_EQ(late, 0) << "a callback was called after its removal had succeeded";
    EXPECT_EQ(g_selfRemovalsNotDeferred.load(), 0) << "a running callback's removal is always deferred";
    EXPECT_EQ(Registered(g_event), expected);

    // Removed and deferred slots are not called any more; the others are, once each.
    std::vector<long> before;
    std::vector<bool> registered;
    for (Slot& slot : slots) {
        before.push_back(slot.calls.load());
        registered.push_back(slot.state.load() == kRegistered);
    }
    EventPost2(g_event, 1, 1, nullptr);
    for (size_t i = 0; i < slots.size(); ++i) {
        EXPECT_EQ(slots[i].calls.load() - before[i], registered[i] ? 1 : 0) << "slot " << i;
    }
    EXPECT_EQ(EventDelete(g_event), ERR_OK);
}

}  // namespace

namespace {

template <typename Pred>
bool Eventually(Pred pred) {
    // A hang guard: a loaded machine never reaches it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::atomic<long> g_deletedEventCalls{0};
std::atomic<int> g_inCountingCallback{0};
// Stays a while in the call, so that a deletion that does not wait for running posts finds one.
void CountingCallback(EventParameter*) {
    ++g_inCountingCallback;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    ++g_deletedEventCalls;
    --g_inCountingCallback;
}

TEST_F(EventMgrTest, PostsOfAnEventThatIsDeletedMeanwhileNeverReachItsReturnedRecord) {
    // One thread posts to whatever event is current; this one creates the event, lets it be
    // posted to, and deletes it again, over and over. A post that checked the record before the
    // deletion and walked it after would walk a record filled with 0xAA. A deletion answers
    // ERR_OK only once no post is inside the event: a callback still running then is the fault.
    g_deletedEventCalls = 0;
    g_inCountingCallback = 0;
    long deletedWhileCalled = 0;
    std::atomic<RTS_HANDLE> current{RTS_INVALID_HANDLE};
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0}, refused{0}, other{0};
    std::thread poster([&] {
        while (!stop.load()) {
            const RTS_HANDLE h = current.load();
            if (h == RTS_INVALID_HANDLE) continue;
            const RTS_RESULT result = EventPost2(h, 1, 1, nullptr);
            if (result == ERR_OK) ++delivered;
            else if (result == ERR_PARAMETER) ++refused;
            else ++other;
        }
    });
    // At least two seconds or 200 rounds with some posts delivered, whichever is later: a loaded
    // machine gives the two threads few rounds per second. The minute is a hang guard only.
    const auto least = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int cycles = 0;
    for (; cycles < 20000 && std::chrono::steady_clock::now() < guard; ++cycles) {
        if (std::chrono::steady_clock::now() >= least && cycles > 200 && delivered.load() > 0) break;
        RTS_RESULT result = ERR_FAILED;
        const RTS_HANDLE h = EventCreate(0x90001, 0x7001, &result);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_EQ(EventRegisterCallbackFunction(h, CountingCallback, 0), ERR_OK);
        current.store(h);
        const long before = delivered.load() + refused.load();
        for (int spin = 0; spin < 1000 && delivered.load() + refused.load() == before; ++spin) std::this_thread::yield();
        // A deletion that finds a post running is deferred; asking again finishes it.
        while ((result = EventDelete(h)) == ERR_PENDING) std::this_thread::yield();
        EXPECT_EQ(result, ERR_OK);
        if (g_inCountingCallback.load() != 0) ++deletedWhileCalled;
        current.store(RTS_INVALID_HANDLE);
    }
    stop.store(true);
    poster.join();
    EXPECT_GT(cycles, 100);
    EXPECT_GT(delivered.load(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_LE(g_deletedEventCalls.load(), delivered.load()) << "a refused post called nobody";
    EXPECT_EQ(deletedWhileCalled, 0) << "deletions that returned while a post was in the event's callback";
}

// The state of a thread of this process as the kernel reports it ('R' running, 'S' sleeping), '?'
// when there is no such thread.
char ThreadState(pid_t tid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* stat = fopen(path, "r");
    if (stat == nullptr) return '?';
    char text[512];
    const size_t got = fread(text, 1, sizeof(text) - 1, stat);
    fclose(stat);
    text[got] = '\0';
    const char* close = strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] != '\0' ? close[2] : '?';
}

struct SlowPost {
    void Reset() {
        event = RTS_INVALID_HANDLE;
        holder = 0;
        held = false;
        release = false;
        removedItself = false;
        selfRemoval = ERR_FAILED;
    }
    RTS_HANDLE event = RTS_INVALID_HANDLE;
    std::atomic<pid_t> holder{0};       // the thread whose post of the event is held in Hold
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<bool> removedItself{false};
    std::atomic<RTS_RESULT> selfRemoval{ERR_FAILED};
};
SlowPost g_slow;

void Hold(EventParameter*) {
    if (static_cast<pid_t>(syscall(SYS_gettid)) != g_slow.holder.load()) return;
    g_slow.held = true;
    while (!g_slow.release.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}
void RemovesItself(EventParameter*) {
    g_slow.selfRemoval = EventUnregisterCallbackFunction(g_slow.event, RemovesItself);
    g_slow.removedItself = true;
}
void Quiet(EventParameter*) {}
// Releases the held post and lets the clock move again, so that the waiting removal sees it go.
void LetGo() {
    g_slow.release = true;
    pal::fakeclock::Enable(pal::ClockNs(), true);
}

std::atomic<int> g_appCallbackCalls{0};
void CountingIecFunction(EventIecFunctionParams*) { ++g_appCallbackCalls; }

// A callback removed while a post of its event is held in another callback: by itself (in a
// second post, which then waits after its walk), by an unregistration from another thread, or
// by the clean-up of its exiting application. The removal may wait for the held post, but it
// holds no lock that other events need meanwhile, and the removed callback is not called again.
TEST_F(EventMgrTest, ARemovalThatWaitsForAPostHoldsNoLockThatOtherEventsNeed) {
    enum Remover { kItself, kUnregistration, kApplicationExit };
    const struct {
        const char* what;
        Remover remover;
    } cases[] = {{"a callback that removes itself", kItself},
                 {"an unregistration", kUnregistration},
                 {"an exiting application's clean-up", kApplicationExit}};
    g_app.memory[1] = reinterpret_cast<RTS_UINTPTR>(&CountingIecFunction);
    const auto appCallback = reinterpret_cast<PFEVENTCALLBACKFUNCTION>(&g_app.memory[1]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_slow.Reset();
        g_appCallbackCalls = 0;
        // Frozen, the clock lets a removal wait until the held post lets go of the list.
        pal::fakeclock::Enable(0, false);
        RTS_RESULT result = ERR_FAILED;
        g_slow.event = EventCreate(0x90011, 0x7001, &result);
        ASSERT_EQ(result, ERR_OK);
        const RTS_HANDLE other = EventCreate(0x90012, 0x7001, &result);
        ASSERT_EQ(result, ERR_OK);
        const PFEVENTCALLBACKFUNCTION removed[] = {RemovesItself, Quiet, appCallback};
        ASSERT_EQ(EventRegisterCallbackFunction(g_slow.event, removed[c.remover], c.remover == kApplicationExit), ERR_OK);
        ASSERT_EQ(EventRegisterCallbackFunction(g_slow.event, Hold, 0), ERR_OK);  // called first

        std::vector<std::thread> threads;
        struct Joiner {
            std::vector<std::thread>& threads;
            ~Joiner() {
                LetGo();
                for (std::thread& t : threads) t.join();
            }
        } joiner{threads};
        threads.emplace_back([] {
            g_slow.holder = static_cast<pid_t>(syscall(SYS_gettid));
            EventPost2(g_slow.event, 1, 1, nullptr);
        });
        ASSERT_TRUE(Eventually([] { return g_slow.held.load(); }));

        std::atomic<pid_t> removerTid{0};
        std::atomic<bool> over{false};
        threads.emplace_back([&] {
            removerTid = static_cast<pid_t>(syscall(SYS_gettid));
            if (c.remover == kItself) {
                EventPost2(g_slow.event, 1, 1, nullptr);
            } else if (c.remover == kUnregistration) {
                EventUnregisterCallbackFunction(g_slow.event, Quiet);
            } else {
                struct {
                    RTS_HANDLE application;
                } exited{&g_app};
                EventPost2(g_appExitedEvent, 1, 1, &exited);
            }
            over = true;
        });
        // The removal is over, or waits for the held post.
        ASSERT_TRUE(Eventually([&] {
            return (c.remover != kItself || g_slow.removedItself.load()) &&
                   (over.load() || (removerTid != 0 && ThreadState(removerTid) == 'S'));
        }));
        if (c.remover == kItself) {
            EXPECT_EQ(g_slow.selfRemoval.load(), ERR_PENDING);
        }

        // Meanwhile another event is opened, registered on, posted by id and unregistered from.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        threads.emplace_back([other, done] {
            EXPECT_EQ(EventOpen(0x90012, 0x7001, nullptr), other);
            EXPECT_EQ(EventRegisterCallbackFunction(other, Quiet, 0), ERR_OK);
            EventParameter param{0x90012, 0x7001, 1, 1, nullptr, nullptr};
            EXPECT_EQ(EventPostByEvent(0x90012, 0x7001, &param), ERR_OK);
            EXPECT_EQ(EventUnregisterCallbackFunction(other, Quiet), ERR_OK);
            done->set_value();
        });
        EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "operations on another event waited for the removal";
        LetGo();
        for (std::thread& t : threads) t.join();
        threads.clear();
        EXPECT_TRUE(over.load());
        EXPECT_EQ(g_appCallbackCalls.load(), 0) << "a removed callback is not called by the post it waited for";
        CommCycle();  // a removal left to the reclaim is done there
        EXPECT_EQ(Registered(g_slow.event), 1u);
        EXPECT_EQ(EventDelete(other), ERR_OK);
        EXPECT_EQ(EventDelete(g_slow.event), ERR_OK);
    }
}

}  // namespace
