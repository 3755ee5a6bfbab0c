/*
 * Checks the table that leads from a service group to its handler: its capacity, its matching
 * rules, its life between the init and exit hooks, and unregistering while a request is still
 * inside the handler. Blocking holds a request at a known point by means of two flags, which the
 * tests use to put their threads in order. Several tests end by filling the table again, because a
 * lost entry shows only as a registration that is refused.
 */
#include "SrvTestSupport.h"

#include "PalTime.h"

#include <atomic>
#include <thread>

using namespace srvtest;

namespace {

RTS_RESULT Quiet(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit, DataUnit reply) {
    memcpy(reply.pData, "OK!!", 4);
    return ServerFinishRequest(ulChannelId, reply.pData, 4);
}
// Serves as a second address that differs from Quiet; no registration with it succeeds.
RTS_RESULT Other(RTS_UI32, ServiceHeader*, DataUnit, DataUnit) { return ERR_FAILED; }
RTS_RESULT Quiet3(RTS_UI32, RTS_UI32 ulChannelId, ServiceHeader* h, DataUnit request, DataUnit reply) {
    return Quiet(ulChannelId, h, request, reply);
}

using Registry = SrvFixture;

TEST_F(Registry, OneEntryPerGroupAndThirtyFiveInAll) {
    ASSERT_EQ(ServerRegisterServiceHandler(100, &Quiet), ERR_OK);
    EXPECT_EQ(ServerRegisterServiceHandler2(100, &Other), ERR_DUPLICATE);
    // Adds groups 101 to 134, which makes 35 entries with group 100.
    for (RTS_UI32 group = 101; group < 100 + SRV_MAX_SERVICE_GROUPS; ++group) {
        ASSERT_EQ(ServerRegisterServiceHandler(group, &Quiet), ERR_OK) << group;
    }
    EXPECT_EQ(ServerRegisterServiceHandler(200, &Quiet), ERR_NO_MEMORY);

    // An entry is found only if group and handler both match: the first call has the wrong
    // handler, the second the wrong group.
    EXPECT_EQ(ServerUnRegisterServiceHandler(100, &Other), ERR_PARAMETER);
    EXPECT_EQ(ServerUnRegisterServiceHandler(99, &Quiet), ERR_PARAMETER);
    ASSERT_EQ(ServerUnRegisterServiceHandler(100, &Quiet), ERR_OK);
    EXPECT_EQ(ServerRegisterServiceHandler(200, &Quiet), ERR_OK) << "the entry is free again";
    // A ServiceHandler3 is found by its own address.
    ASSERT_EQ(ServerUnRegisterServiceHandler(101, &Quiet), ERR_OK);
    // The table is full again with group 200, so group 101 had to give up its entry first. The
    // cast below only carries the address for the comparison; the function is not called through
    // that type.
    ASSERT_EQ(ServerRegisterServiceHandler3(101, &Quiet3), ERR_OK);
    EXPECT_EQ(ServerUnRegisterServiceHandler(
                  101, reinterpret_cast<PFServiceHandler>(reinterpret_cast<RTS_VOID_FCTPTR>(&Quiet3))),
              ERR_OK);

    RequestSpec spec;
    // Group 100 lost its entry above and group 200 took it over, so the dispatcher must follow the
    // change in both directions.
    spec.group = 100;
    Deliver(MakeRequest(spec));
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_NO_SERVICE_GROUP)));
    spec.group = 200;
    Deliver(MakeRequest(spec));
    EXPECT_EQ(LastText(), "OK!!");
}

TEST_F(Registry, NoRegistryOutsideItsLifetime) {
    srv_.HookFunction(CH_EXIT2, 0, 0);
    srv_.HookFunction(CH_EXIT, 0, 0);
    EXPECT_EQ(ServerRegisterServiceHandler(100, &Quiet), ERR_NOT_INITIALIZED);
    // The missing registry is reported before the null handler is looked at.
    EXPECT_EQ(ServerRegisterServiceHandler3(100, nullptr), ERR_NOT_INITIALIZED);
    EXPECT_EQ(ServerUnRegisterServiceHandler(100, &Quiet), ERR_NOT_INITIALIZED);
    // Dispatch still answers without a registry, just as it does for a group that nobody serves.
    Deliver(MakeRequest(RequestSpec{}));
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_NO_SERVICE_GROUP)));
    ASSERT_EQ(srv_.HookFunction(CH_INIT, 0, 0), ERR_OK);  // for TearDown
}

TEST_F(Registry, EventServedEntriesGoAtExit) {
    RTS_HANDLE hEvent = OpenServedGroup(0x55);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    EXPECT_EQ(ServerRegisterServiceHandler(0x55, &Quiet), ERR_DUPLICATE);
    // Only the first of the two exit steps runs here: it removes the event and its entry, while
    // the registry still accepts the registration below.
    srv_.HookFunction(CH_EXIT2, 0, 0);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(EventOpen(0x55, CMPID_CmpSrv, &result), RTS_INVALID_HANDLE) << "the event was deleted";
    EXPECT_EQ(ServerRegisterServiceHandler(0x55, &Quiet), ERR_OK);
}

// A handler that runs until the test lets it go.
std::atomic<bool> g_inHandler{false};
// Must become true before a test joins the request thread, which otherwise stays in Blocking.
std::atomic<bool> g_release{false};

// Reports its arrival first, so a test that sees g_inHandler knows the entry is in use. It returns
// ERR_PENDING and sends no reply.
RTS_RESULT Blocking(RTS_UI32, ServiceHeader*, DataUnit, DataUnit) {
    g_inHandler = true;
    while (!g_release) std::this_thread::yield();
    return ERR_PENDING;
}

// Polls until done() holds (done may act: it is called until it first succeeds).
template <typename Predicate>
bool WaitFor(Predicate done) {
    // Up to 5000 tries with at least 1 ms between them, so about five seconds or more before it
    // gives up. It returns at the first success, so a predicate that registers something does not
    // do so twice.
    for (int i = 0; i < 5000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(Registry, UnregisterWaitsForTheCallInProgress) {
    // Both flags may still be true from another test; Blocking would then return at once and the
    // wait below would prove nothing.
    g_inHandler = false;
    g_release = false;
    ASSERT_EQ(ServerRegisterServiceHandler(100, &Blocking), ERR_OK);
    RequestSpec spec;
    spec.group = 100;
    std::thread request([&] { Deliver(MakeRequest(spec)); });
    // Unregistering before the handler has been entered would find no call to wait for.
    ASSERT_TRUE(WaitFor([] { return g_inHandler.load(); }));

    std::atomic<bool> unregistered{false};
    std::thread unregister([&] {
        EXPECT_EQ(ServerUnRegisterServiceHandler(100, &Blocking), ERR_OK);
        unregistered = true;
    });
    // Off the list at once: the group is free for a new owner while the old call runs.
    ASSERT_TRUE(WaitFor([] { return ServerRegisterServiceHandler(100, &Quiet) == ERR_OK; }));
    // The new owner is registered while the old handler still spins, so the unregistering thread
    // cannot have returned yet.
    EXPECT_FALSE(unregistered.load());
    // Has to come before the joins, since both threads depend on the handler returning.
    g_release = true;
    request.join();
    unregister.join();
    EXPECT_TRUE(unregistered.load());
    // The old entry went back to the pool: all 35 entries are there.
    for (RTS_UI32 group = 101; group < 100 + SRV_MAX_SERVICE_GROUPS; ++group) {
        EXPECT_EQ(ServerRegisterServiceHandler(group, &Quiet), ERR_OK) << group;
    }
}

TEST_F(Registry, EntryStillInUseAfterFiveSecondsIsNeverReused) {
    g_inHandler = false;
    g_release = false;
    ASSERT_EQ(ServerRegisterServiceHandler(100, &Blocking), ERR_OK);
    RequestSpec spec;
    spec.group = 100;
    std::thread request([&] { Deliver(MakeRequest(spec)); });
    ASSERT_TRUE(WaitFor([] { return g_inHandler.load(); }));
    // Enabled only once the handler is running, so that just the wait of the unregistration uses
    // the fake clock.
    pal::fakeclock::Enable(1000000000ull);  // the 5 s pass in no time
    EXPECT_EQ(ServerUnRegisterServiceHandler(100, &Blocking), ERR_TIMEOUT) << "the call still runs in the handler";
    pal::fakeclock::Disable();
    g_release = true;
    request.join();
    // Groups 100 to 133 take 34 entries. The 35th is not given back although the late call has
    // ended by now, so the next registration fails.
    for (RTS_UI32 group = 100; group < 100 + SRV_MAX_SERVICE_GROUPS - 1; ++group) {
        EXPECT_EQ(ServerRegisterServiceHandler(group, &Quiet), ERR_OK) << group;
    }
    EXPECT_EQ(ServerRegisterServiceHandler(500, &Quiet), ERR_NO_MEMORY) << "one entry stays retired";
}

// Puts the group it was called for into the reply, so a dispatcher can tell that its request
// reached the right entry: group 300 is 0x012C and gives the bytes 2C 01 and then ok.
RTS_RESULT Answer(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit, DataUnit reply) {
    const RTS_UI16 group = pHeader->ServiceGroup;
    memcpy(reply.pData, &group, 2);
    memcpy(reply.pData + 2, "ok", 2);
    return ServerFinishRequest(ulChannelId, reply.pData, 4);
}

TEST_F(Registry, ConcurrentRegistrationAndDispatchStayConsistent) {
    constexpr int kDispatchers = 4;
    constexpr RTS_UI32 kGroups = 8;
    // One channel per dispatcher, so the last frame sent on it is the reply to that thread's own
    // request.
    for (int t = 0; t < kDispatchers; ++t) {
        fakechannel::Open(10 + t);
        fakechannel::SetSession(10 + t, kSession);
    }
    // The changer keeps registering and unregistering until every dispatcher has had its
    // share of requests; dispatchers go on until the changer stops.
    constexpr int kMinRequests = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> busyDispatchers{kDispatchers};
    std::thread changer([&] {
        // Runs at least 100 rounds and goes on until the last dispatcher has counted itself off,
        // so a slow thread still meets a changing table.
        for (int round = 0; round < 100 || busyDispatchers.load() > 0; ++round) {
            for (RTS_UI32 g = 0; g < kGroups; ++g) ServerRegisterServiceHandler(300 + g, &Answer);
            for (RTS_UI32 g = 0; g < kGroups; ++g) {
                ServerUnRegisterServiceHandler(300 + g, &Answer);
            }
        }
        stop = true;
    });
    std::vector<std::thread> dispatchers;
    std::atomic<int> answered{0}, unserved{0}, wrong{0};
    for (int t = 0; t < kDispatchers; ++t) {
        dispatchers.emplace_back([&, t] {
            const RTS_UI32 channel = 10 + static_cast<RTS_UI32>(t);
            for (RTS_UI32 i = 0; !stop; ++i) {
                // Reached once per thread, after 500 requests numbered 0 to 499. The thread then
                // carries on until the changer sets stop.
                if (i == kMinRequests) --busyDispatchers;
                RequestSpec spec;
                spec.group = 300 + i % kGroups;
                // Served or not, a request must be answered and return ERR_OK; the content then
                // shows which of the two it was.
                if (Deliver(MakeRequest(spec), 1, channel) != ERR_OK) ++wrong;
                const Bytes reply = fakechannel::LastSent(channel);
                const Bytes content(reply.begin() + 20, reply.end());
                const RTS_UI16 group = static_cast<RTS_UI16>(spec.group);
                if (content == Bytes{static_cast<RTS_UI8>(group), static_cast<RTS_UI8>(group >> 8), 'o', 'k'}) {
                    ++answered;
                } else if (content == ErrorContent(ERR_NO_SERVICE_GROUP)) {
                    ++unserved;
                } else {
                    ++wrong;
                }
            }
        });
    }
    // Joined first because it is the changer that sets stop, without which the dispatchers would
    // not end.
    changer.join();
    for (auto& d : dispatchers) d.join();
    EXPECT_EQ(wrong.load(), 0);
    // Both outcomes must have occurred, or the requests never met the table in both of its states.
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(unserved.load(), 0);
    // Everything unregistered: every entry is back.
    for (RTS_UI32 group = 0; group < SRV_MAX_SERVICE_GROUPS; ++group) {
        EXPECT_EQ(ServerRegisterServiceHandler(600 + group, &Quiet), ERR_OK) << group;
    }
}

}  // namespace
