// Posting without locks while other threads register and unregister callbacks, and callbacks
// unregister themselves. Records go back to their pool filled with 0xAA: a post that reached a
// returned record would call through a garbage pointer.
#include "EventMgrTestSupport.h"

#include <atomic>
#include <thread>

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
