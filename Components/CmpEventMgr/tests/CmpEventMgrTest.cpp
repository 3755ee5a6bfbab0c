/*
 * Exercises the event manager from a single test thread, with a second thread only where a post
 * has to be held. Callbacks leave a trace in file-level variables, since a plain function cannot
 * see a test's locals; a test clears the trace, posts, and compares it with the expected order.
 * Native tests call the event functions directly, while the IEC tests go through lower-case
 * wrappers that take one struct holding both the arguments and the result. Globals such as the
 * current event or the gate must be set before the post whose callback reads them. Much of the
 * checking concerns removals and deletions asked for during a post, which answer ERR_PENDING and
 * are completed later.
 */
#include "EventMgrTestSupport.h"

#include "SysTimeItf.h"
#include "SysTimeTestHooks.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace eventmgrtest;

namespace {

// The call trace: callbacks append their letter in the order they run, so one string comparison
// checks both who was called and in which order. It survives from test to test and has to be
// cleared before the post under examination.
std::string g_calls;
RTS_HANDLE g_event = RTS_INVALID_HANDLE;
RTS_RESULT g_selfRemoval = ERR_FAILED;

void CallbackX(EventParameter*) { g_calls += "X"; }
void CallbackY(EventParameter*) { g_calls += "Y"; }
// Adds the user parameter as a number, so that registrations of the same function can be told
// apart: parameter 7 gives "Z7".
void CallbackZ(EventParameter* p) { g_calls += "Z" + std::to_string(reinterpret_cast<uintptr_t>(p->pUserParameter)); }
// Unregisters itself from inside its own call. The handle comes from the global event, so the test
// must store it there before posting.
void CallbackSelfRemoving(EventParameter*) {
    g_calls += "S";
    g_selfRemoval = EventUnregisterCallbackFunction(g_event, CallbackSelfRemoving);
}

TEST_F(EventMgrTest, CallbacksRunNewestFirstAndASelfRemovingOneIsNotCalledAgain) {
    RTS_RESULT result = ERR_FAILED;
    g_event = EventCreate(0x10001, 0x7001, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackX, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackSelfRemoving, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackY, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction2(g_event, CallbackZ, 0, reinterpret_cast<void*>(7)), ERR_OK);

    g_calls.clear();
    RTS_UI32 payload = 0;
    EXPECT_EQ(EventPost2(g_event, 1, 1, &payload), ERR_OK);
    // Registered as X, S, Y, Z7 and called in reverse. X still runs after S has asked for its own
    // removal, so the request does not cut the walk short.
    EXPECT_EQ(g_calls, "Z7YSX");
    // The callback was running: its removal was deferred, and done by the post that saw the mark.
    EXPECT_EQ(g_selfRemoval, ERR_PENDING);
    EXPECT_EQ(Registered(g_event), 3u);

    g_calls.clear();
    EXPECT_EQ(EventPost2(g_event, 1, 1, &payload), ERR_OK);
    EXPECT_EQ(g_calls, "Z7YX");
    // The record is really gone, not just marked: a registration whose removal is pending would
    // have answered ERR_PENDING.
    EXPECT_EQ(EventUnregisterCallbackFunction(g_event, CallbackSelfRemoving), ERR_NO_OBJECT);

    // A post whose event id is not the event's own calls nobody.
    g_calls.clear();
    EventParameter other{0x10002, 0x7001, 1, 1, &payload, nullptr};
    EXPECT_EQ(EventPost(g_event, &other), ERR_OK);
    EXPECT_EQ(g_calls, "");
    EXPECT_EQ(EventDelete(g_event), ERR_OK);
}

// Inside a post every removal is deferred. An unregistration without a user parameter takes the
// first registration of the function that is not already going: one that names a registration
// whose removal is pending again would answer "pending" and leave the next one in place.
std::vector<RTS_RESULT> g_removals;
// Acts in the first post only, because the filled result list makes later calls return early. It
// asks three times although the test registers the function twice, so the third request meets two
// registrations that are both already going.
void CallbackRemovingZ(EventParameter*) {
    g_calls += "R";
    if (!g_removals.empty()) return;
    for (int i = 0; i < 3; ++i) g_removals.push_back(EventUnregisterCallbackFunction(g_event, CallbackZ));
}

TEST_F(EventMgrTest, UnregisteringAFunctionTwiceInsideAPostRemovesTwoOfItsRegistrations) {
    RTS_RESULT result = ERR_FAILED;
    g_event = EventCreate(0x10003, 0x7001, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction2(g_event, CallbackZ, 0, reinterpret_cast<void*>(1)), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction2(g_event, CallbackZ, 0, reinterpret_cast<void*>(2)), ERR_OK);
    // Registered last, so it runs ahead of both Z registrations and can mark them before the walk
    // gets there.
    ASSERT_EQ(EventRegisterCallbackFunction(g_event, CallbackRemovingZ, 0), ERR_OK);
    g_calls.clear();
    g_removals.clear();
    EXPECT_EQ(EventPost2(g_event, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_calls, "R");
    // The first two requests mark one registration each. The third finds no unmarked one left and
    // still answers ERR_PENDING, not ERR_NO_OBJECT, as the marked records are still in the list.
    EXPECT_EQ(g_removals, (std::vector<RTS_RESULT>{ERR_PENDING, ERR_PENDING, ERR_PENDING}));
    // Both marked records were removed by the same post that ran the callback; what remains is the
    // remover itself.
    EXPECT_EQ(Registered(g_event), 1u);
    g_calls.clear();
    EXPECT_EQ(EventPost2(g_event, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_calls, "R");
    EXPECT_EQ(EventDelete(g_event), ERR_OK);
}

TEST_F(EventMgrTest, RegistrationAndUnregistrationResults) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE open = EventCreate(0x20001, 0x7001, &result);
    ASSERT_EQ(result, ERR_OK);
    // Creating an existing pair fails, whereas opening it would return the existing handle.
    EXPECT_EQ(EventCreate(0x20001, 0x7001, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_DUPLICATE);
    // The third argument limits the event to one callback, which the "second of one" row below
    // runs into.
    RTS_HANDLE single = EventCreate2(0x20002, 0x7001, 1, &result);
    EventCreateOptions noIec{-1, EVENT_CREATE_FLAG_NO_IEC};
    RTS_HANDLE native = EventCreate3(0x20003, 0x7001, &noIec, &result);
    ASSERT_EQ(result, ERR_OK);
    void* one = reinterpret_cast<void*>(1);
    void* two = reinterpret_cast<void*>(2);
    // The address of an ordinary variable serves as a handle that no create or open call ever
    // returned.
    int stranger = 0;

    struct Case {
        const char* what;
        RTS_RESULT got;
        RTS_RESULT expected;
    };
    // The calls run while the table is being built, from top to bottom, as a braced list
    // guarantees. Rows therefore depend on those above them: the open event gains parameters one
    // and two, loses one by exact match, then loses two through the call that ignores the
    // parameter, and only then is "nothing left" true. Moving a row changes the results expected
    // of others.
    const Case cases[] = {
        {"first", EventRegisterCallbackFunction2(open, CallbackX, 0, one), ERR_OK},
        {"same function and user parameter", EventRegisterCallbackFunction2(open, CallbackX, 0, one), ERR_DUPLICATE},
        {"other user parameter", EventRegisterCallbackFunction2(open, CallbackX, 0, two), ERR_OK},
        {"first of one", EventRegisterCallbackFunction(single, CallbackX, 0), ERR_OK},
        {"second of one", EventRegisterCallbackFunction(single, CallbackY, 0), ERR_OUT_OF_RANGE},
        {"IEC on a native event", EventRegisterCallbackFunction(native, CallbackX, 1), ERR_NOT_SUPPORTED},
        {"native on a native event", EventRegisterCallbackFunction(native, CallbackX, 0), ERR_OK},
        {"invalid handle", EventRegisterCallbackFunction(RTS_INVALID_HANDLE, CallbackX, 0), ERR_PARAMETER},
        {"stranger handle", EventRegisterCallbackFunction(&stranger, CallbackX, 0), ERR_PARAMETER},
        {"null function", EventRegisterCallbackFunction(open, nullptr, 0), ERR_PARAMETER},
        {"unregister unknown", EventUnregisterCallbackFunction(open, CallbackY), ERR_NO_OBJECT},
        {"unregister other user parameter", EventUnregisterCallbackFunction2(open, CallbackX, reinterpret_cast<void*>(3)),
         ERR_NO_OBJECT},
        {"unregister by user parameter", EventUnregisterCallbackFunction2(open, CallbackX, one), ERR_OK},
        {"unregister whatever user parameter", EventUnregisterCallbackFunction(open, CallbackX), ERR_OK},
        {"nothing left", EventUnregisterCallbackFunction(open, CallbackX), ERR_NO_OBJECT},
        {"unregister on stranger", EventUnregisterCallbackFunction(&stranger, CallbackX), ERR_PARAMETER},
    };
    // By now all the calls have been made; this loop only compares, so one wrong result does not
    // stop the remaining rows from being reported.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(Registered(open), 0u);
    // A count of zero is ambiguous by itself, and the result tells a refused handle from an event
    // without callbacks.
    EXPECT_EQ(EventRegisteredCallbacks(&stranger, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    for (RTS_HANDLE h : {open, single, native}) EXPECT_EQ(EventDelete(h), ERR_OK);
}

// An interface callback: the object's instance handle reaches the callback.
struct Listener {
    // The interface points to the base and the base's instance handle points back to the listener.
    // These are addresses into the object itself, so a listener must not be copied or moved once
    // it is wired up and registered.
    ObjectBase base{};
    ICmpEventCallback itf{};
    std::vector<RTS_UI32> seen;
};

void ListenerCallback(RTS_HANDLE hInstance, EventParameter* p) { static_cast<Listener*>(hInstance)->seen.push_back(p->EventId); }

TEST_F(EventMgrTest, InterfaceCallbacksAndWildcardEvents) {
    RTS_RESULT result = ERR_FAILED;
    // Opening an event nobody created fails; with a wildcard it creates the wildcard event.
    EXPECT_EQ(EventOpen(0x10001, 2, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // Class 3: the manager's own events (class 1) stay out of the way.
    RTS_HANDLE classThree = EventOpen(0x3FFFF, 2, &result);
    ASSERT_EQ(result, ERR_OK);
    // The first open created the wildcard event; the second finds it and returns the same handle.
    EXPECT_EQ(EventOpen(0x3FFFF, 2, &result), classThree);
    RTS_HANDLE anyProvider = EventOpen(0x40001, EVENT_PROVIDER_ANY, &result);
    ASSERT_EQ(result, ERR_OK);

    Listener wildcards, exact;
    // Both listeners share one callback function and differ only in their instance handle, which
    // is how each fills its own list.
    for (Listener* l : {&wildcards, &exact}) {
        l->base.hInstance = l;
        l->itf = ICmpEventCallback{&l->base, ListenerCallback};
    }
    ASSERT_EQ(EventRegisterCallback(classThree, &wildcards.itf), ERR_OK);
    ASSERT_EQ(EventRegisterCallback(anyProvider, &wildcards.itf), ERR_OK);
    // The same interface may sit on two different events, as above, but not twice on one.
    EXPECT_EQ(EventRegisterCallback(classThree, &wildcards.itf), ERR_DUPLICATE);

    RTS_HANDLE a = EventCreate(0x30007, 5, nullptr);
    RTS_HANDLE b = EventCreate(0x40001, 6, nullptr);
    RTS_HANDLE c = EventCreate(0x40002, 6, nullptr);
    ASSERT_EQ(EventRegisterCallback2(a, &exact.itf, nullptr), ERR_OK);
    for (RTS_HANDLE h : {a, b, c}) EXPECT_EQ(EventPost2(h, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(exact.seen, (std::vector<RTS_UI32>{0x30007}));
    // The first post matches the class wildcard although the providers differ, 5 against 2. The
    // second has exactly the id that was opened for any provider. The third, 0x40002, matches
    // neither wildcard, so nobody records it.
    EXPECT_EQ(wildcards.seen, (std::vector<RTS_UI32>{0x30007, 0x40001}));

    // Posting by ids finds created events only.
    EventParameter param{0x30007, 5, 1, 1, nullptr, nullptr};
    EXPECT_EQ(EventPostByEvent(0x30007, 5, &param), ERR_OK);
    // The post by ids reached the same event as the handle did, adding a second entry to the one
    // from the loop.
    EXPECT_EQ(exact.seen.size(), 2u);
    EXPECT_EQ(EventPostByEvent(0x3FFFF, 2, &param), ERR_NO_OBJECT);

    EXPECT_EQ(EventUnregisterCallback(classThree, &wildcards.itf), ERR_OK);
    EXPECT_EQ(EventUnregisterCallback(classThree, &wildcards.itf), ERR_NO_OBJECT);
    // Two of these events still have a listener registered, and deleting them succeeds all the
    // same. The listeners are locals, so the events have to go before the test returns.
    for (RTS_HANDLE h : {a, b, c, classThree, anyProvider}) EXPECT_EQ(EventDelete(h), ERR_OK);
}

std::vector<std::pair<RTS_UI32, EVTPARAM_EventMgr>> g_own;
void OnOwnEvent(EventParameter* p) {
    // Copies the parameter block instead of keeping the pointer, so the test can examine it after
    // the post has returned.
    g_own.emplace_back(p->EventId, *static_cast<EVTPARAM_EventMgr*>(p->pParameter));
}

TEST_F(EventMgrTest, TheManagersOwnEventsAnnounceWhatHappens) {
    RTS_RESULT result = ERR_FAILED;
    // Walks the ids as a range, which relies on the manager's own event ids being consecutive from
    // Created to CommCycle.
    for (RTS_UI32 id = EVT_EventMgrCreated; id <= EVT_EventMgrCommCycle; ++id) {
        RTS_HANDLE h = EventOpen(id, CMPID_CmpEventMgr, &result);
        ASSERT_EQ(result, ERR_OK) << std::hex << id;
        ASSERT_EQ(EventRegisterCallbackFunction(h, OnOwnEvent, 0), ERR_OK);
    }
    // Drops whatever the setup itself announced: once the first callbacks are in place, the opens
    // of the following ids can be recorded too.
    g_own.clear();
    RTS_HANDLE h = EventCreate(0x30001, 0x7001, nullptr);
    EventOpen(0x30001, 0x7001, nullptr);
    EventClose(h);
    EventDelete(h);
    CommCycle();
    std::vector<RTS_UI32> ids;
    for (auto& [id, param] : g_own) {
        ids.push_back(id);
        // The comm cycle concerns no particular event and reports id 0; the other announcements
        // carry the id of the event they are about.
        const RTS_UI32 expected = id == EVT_EventMgrCommCycle ? 0 : 0x30001;
        EXPECT_EQ(param.EventId, expected);
    }
    EXPECT_EQ(ids, (std::vector<RTS_UI32>{EVT_EventMgrCreated, EVT_EventMgrOpening, EVT_EventMgrClosed,
                                          EVT_EventMgrDeleting, EVT_EventMgrCommCycle}));
    EXPECT_EQ(EventClose(RTS_INVALID_HANDLE), ERR_PARAMETER);
}

RTS_HANDLE g_selfDeleting = RTS_INVALID_HANDLE;
RTS_RESULT g_selfDeleteResult = ERR_FAILED;
// Runs inside a post of the very event it deletes, so the deletion cannot complete here and
// answers ERR_PENDING.
void DeleteOwnEvent(EventParameter*) { g_selfDeleteResult = EventDelete(g_selfDeleting); }

TEST_F(EventMgrTest, DeletedEventsRefusePostsAndADeletionDuringAPostIsFinishedLater) {
    RTS_HANDLE h = EventCreate(0x40001, 0x7001, nullptr);
    ASSERT_EQ(EventDelete(h), ERR_OK);
    EXPECT_EQ(EventPost2(h, 1, 1, nullptr), ERR_PARAMETER);
    EXPECT_EQ(EventDelete(h), ERR_PARAMETER);
    EXPECT_EQ(EventPost2(RTS_INVALID_HANDLE, 1, 1, nullptr), ERR_PARAMETER);
    auto logged = Logged("EventDelete() is called with an invalid event handle or invalid event pool");
    // One entry, from the second deletion. The refused posts before and after it do not write this
    // text.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].ClassId, static_cast<RTS_UI32>(LOG_ERROR));
    EXPECT_EQ(logged[0].InfoId, 1u);

    g_selfDeleting = EventCreate(0x40002, 0x7001, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(g_selfDeleting, DeleteOwnEvent, 0), ERR_OK);
    EXPECT_EQ(EventPost2(g_selfDeleting, 1, 1, nullptr), ERR_OK);
    EXPECT_EQ(g_selfDeleteResult, ERR_PENDING);
    // Gone for lookups at once; the same pair can be created again.
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(EventOpen(0x40002, 0x7001, &result), RTS_INVALID_HANDLE);
    // The old record is still waiting to be reclaimed at this point, so the new event exists
    // beside it under the same pair of ids.
    RTS_HANDLE again = EventCreate(0x40002, 0x7001, &result);
    EXPECT_EQ(result, ERR_OK);
    CommCycle();
    // The old handle stays refused even though its pair of ids names a live event again.
    EXPECT_EQ(EventPost2(g_selfDeleting, 1, 1, nullptr), ERR_PARAMETER) << "reclaimed in the comm cycle";
    EXPECT_EQ(EventDelete(again), ERR_OK);
}

// A removal that a running post defers, and that no later post sees, is reclaimed in the comm cycle.
struct Gate {
    // Both flags are guarded by the lock, and the one condition variable serves both directions:
    // the callback announces that it has entered, the test announces that it may leave.
    std::mutex lock;
    std::condition_variable cv;
    bool entered = false, open = false;
};
Gate* g_gate = nullptr;
void Blocking(EventParameter*) {
    std::unique_lock<std::mutex> guard(g_gate->lock);
    g_gate->entered = true;
    g_gate->cv.notify_all();
    // Waiting gives up the lock, which lets the test take it to read or set the flags. The
    // predicate covers a gate that is already open, so a later post passes straight through.
    g_gate->cv.wait(guard, [] { return g_gate->open; });
}

TEST_F(EventMgrTest, RemovalDuringAForeignPostIsDeferredAndReclaimedInTheCommCycle) {
    pal::fakeclock::Enable(0, true);  // the 100 ms wait for the post runs on the fake clock
    Gate gate;
    g_gate = &gate;
    RTS_HANDLE h = EventCreate(0x50001, 0x7001, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, Blocking, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, CallbackX, 0), ERR_OK);  // newest: called before Blocking
    g_calls.clear();
    std::thread poster([&] { EventPost2(h, 1, 1, nullptr); });
    {
        std::unique_lock<std::mutex> guard(gate.lock);
        // From here on the post is known to have called X and to be stuck in Blocking, so the
        // removal below meets a running post every time and not by chance.
        gate.cv.wait(guard, [&] { return gate.entered; });
    }
    const uint64_t before = pal::ClockNs();
    EXPECT_EQ(EventUnregisterCallbackFunction(h, CallbackX), ERR_PENDING);
    // 100 times 1000000 nanoseconds is 100 ms, measured on the fake clock and therefore without a
    // real delay of that length.
    EXPECT_GE(pal::ClockNs() - before, 100u * 1000000u) << "waited for the post before deferring";
    {
        std::lock_guard<std::mutex> guard(gate.lock);
        // The gate must open before the join, because the poster cannot return from its callback
        // until then.
        gate.open = true;
    }
    gate.cv.notify_all();
    poster.join();
    EXPECT_EQ(Registered(h), 2u) << "the post passed the record before it was marked";
    g_calls.clear();
    EventPost2(h, 1, 1, nullptr);
    EXPECT_EQ(g_calls, "") << "a marked callback is not called";
    CommCycle();
    // Blocking is left; the comm cycle has taken the marked record of X out of the count.
    EXPECT_EQ(Registered(h), 1u);
    EXPECT_EQ(EventDelete(h), ERR_OK);
}

// --- IEC callbacks ------------------------------------------------------------------------------

std::vector<std::string> g_iec;

extern "C" void IecFunction(EventIecFunctionParams* p) {
    g_iec.push_back("fn:" + std::to_string(p->pEventParam->EventId));
}

// A function block instance with an interface part at some offset, and its method table.
struct FakeFb {
    // These words put the interface part at an offset other than zero, so a call that passed the
    // interface's address as the instance would be noticed.
    RTS_UINTPTR data[3];
    RTS_UINTPTR* itf;  // the interface part: its first word points at the method table
};
FakeFb g_fb;
extern "C" void FbMethod(EventIecMethodParams* p) {
    // Writes "fb" only if the instance is the start of the block. The manager was given the
    // address of the interface part and has to subtract the offset to get there.
    g_iec.push_back(std::string(p->pInstance == &g_fb ? "fb" : "?") + ":" +
                    std::to_string(reinterpret_cast<uintptr_t>(p->pEventParam->pUserParameter)));
}
// The first word is the distance from the interface part back to the start of the instance, the
// second the method to call.
RTS_UINTPTR g_fbTable[2] = {offsetof(FakeFb, itf), reinterpret_cast<RTS_UINTPTR>(&FbMethod)};

TEST_F(EventMgrTest, IecFunctionsAndWrappedIecInterfacesAreCalledWithTheirRecords) {
    RTS_RESULT result = ERR_FAILED;
    eventcreate_struct create{0x60001, 0x7001, &result, nullptr};
    eventcreate(&create);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE h = create.EventCreate;

    // The registration takes the address of this local cell, so the callback has to be
    // unregistered before the test returns, as it is further down.
    RTS_UINTPTR cell = reinterpret_cast<RTS_UINTPTR>(&IecFunction);
    eventregistercallbackfunction_struct fn{h, &cell, ERR_FAILED};
    eventregistercallbackfunction(&fn);
    EXPECT_EQ(fn.EventRegisterCallbackFunction, ERR_OK);

    g_fb.itf = g_fbTable;
    eventregistercallback2_struct itf{h, &g_fb.itf, reinterpret_cast<void*>(9), &result, nullptr};
    eventregistercallback2(&itf);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(itf.EventRegisterCallback2, RTS_INVALID_HANDLE);
    eventregisteredcallbacks_struct count{h, &result, 0};
    eventregisteredcallbacks(&count);
    EXPECT_EQ(count.EventRegisteredCallbacks, 2u);

    g_iec.clear();
    // The 99 is there to be replaced: the callback must see the 9 given at registration, which is
    // why the trace reads "fb:9".
    EventParameter param{0x60001, 0x7001, 1, 1, nullptr, reinterpret_cast<void*>(99)};
    eventpost_struct post{h, &param, ERR_FAILED};
    eventpost(&post);
    EXPECT_EQ(post.EventPost, ERR_OK);
    EXPECT_EQ(g_iec, (std::vector<std::string>{"fb:9", "fn:" + std::to_string(0x60001)}));

    // An interface is unregistered by the handle its registration returned, a function by the
    // address of its cell.
    eventunregistercallback_struct unreg{h, itf.EventRegisterCallback2, ERR_FAILED};
    eventunregistercallback(&unreg);
    EXPECT_EQ(unreg.EventUnregisterCallback, ERR_OK);
    eventunregistercallbackfunction_struct unfn{h, &cell, ERR_FAILED};
    eventunregistercallbackfunction(&unfn);
    EXPECT_EQ(unfn.EventUnregisterCallbackFunction, ERR_OK);

    // IEC code may neither open nor register on an event that refuses IEC code.
    EventCreateOptions noIec{-1, EVENT_CREATE_FLAG_NO_IEC};
    EventCreate3(0x60002, 0x7001, &noIec, nullptr);
    eventopen_struct open{0x60002, 0x7001, &result, nullptr};
    eventopen(&open);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(open.EventOpen, RTS_INVALID_HANDLE);
    // The same event opens normally from native code, so the refusal above depends on who asks and
    // not on the event.
    EXPECT_NE(EventOpen(0x60002, 0x7001, &result), RTS_INVALID_HANDLE);

    eventgetclass_struct cls{0x60002, 0};
    eventgetclass(&cls);
    // The class is the upper half of the event id: 0x60002 shifted right by 16 bits is 6.
    EXPECT_EQ(cls.EventGetClass, 6u);
    eventdelete_struct del{h, ERR_FAILED};
    eventdelete(&del);
    EXPECT_EQ(del.EventDelete, ERR_OK);
}

// IEC code keeps event handles in variables: one it closed or deleted before, one it never got
// from eventcreate or eventopen (the runtime's own event handle, a made-up value), or zero. Every
// IEC event function refuses them with ERR_PARAMETER and one log line each, and reaches no event.
TEST_F(EventMgrTest, IecFunctionsRefuseClosedDeletedForeignAndZeroHandles) {
    RTS_RESULT result = ERR_FAILED;
    eventcreate_struct create{0x61001, 0x7001, &result, nullptr};
    eventcreate(&create);
    ASSERT_EQ(result, ERR_OK);
    eventopen_struct open{0x61001, 0x7001, &result, nullptr};
    eventopen(&open);
    ASSERT_EQ(result, ERR_OK);
    // Closes only the opened handle. The one from eventcreate stays valid and is used again at the
    // end of the test, so the two count separately although they name the same event.
    eventclose_struct close{open.EventOpen, ERR_FAILED};
    eventclose(&close);
    ASSERT_EQ(close.EventClose, ERR_OK);
    eventcreate_struct doomed{0x61002, 0x7001, &result, nullptr};
    eventcreate(&doomed);
    eventdelete_struct del{doomed.EventCreate, ERR_FAILED};
    eventdelete(&del);
    ASSERT_EQ(del.EventDelete, ERR_OK);
    // The runtime's own event, with a callback that must never be reached from here.
    RTS_HANDLE own = EventCreate(0x61003, 0x7001, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(own, CallbackX, 0), ERR_OK);
    alignas(16) static RTS_UI8 lookalike[512] = {};

    RTS_UINTPTR cell = reinterpret_cast<RTS_UINTPTR>(&IecFunction);
    // Carries the ids of the runtime's own event, so a post that got through with that handle
    // would run CallbackX and leave an "X" in the trace.
    EventParameter param{0x61003, 0x7001, 1, 1, nullptr, nullptr};
    g_fb.itf = g_fbTable;
    using Call = std::function<RTS_RESULT(RTS_HANDLE)>;
    // The interface registrations return a callback handle, with the result stored separately. An
    // invalid handle yields that result; a valid one yields ERR_OK, which fails the check below.
    auto made = [&result](RTS_HANDLE h) { return h == RTS_INVALID_HANDLE ? result : ERR_OK; };
    // The result fields start as ERR_OK, so a function that returns without writing its result
    // fails the test instead of passing by accident.
    const std::vector<std::pair<const char*, Call>> calls = {
        {"post", [&](RTS_HANDLE h) { eventpost_struct p{h, &param, ERR_OK}; eventpost(&p); return p.EventPost; }},
        {"post2", [&](RTS_HANDLE h) { eventpost2_struct p{h, &param, ERR_OK}; eventpost2(&p); return p.EventPost2; }},
        {"registercallbackfunction", [&](RTS_HANDLE h) {
             eventregistercallbackfunction_struct p{h, &cell, ERR_OK};
             eventregistercallbackfunction(&p);
             return p.EventRegisterCallbackFunction;
         }},
        {"registercallbackfunction2", [&](RTS_HANDLE h) {
             eventregistercallbackfunction2_struct p{h, &cell, nullptr, ERR_OK};
             eventregistercallbackfunction2(&p);
             return p.EventRegisterCallbackFunction2;
         }},
        {"unregistercallbackfunction", [&](RTS_HANDLE h) {
             // Names the callback that really is registered on the runtime's event. If the handle
             // were accepted, the removal would succeed and the count checked after the loop would
             // drop to 0.
             eventunregistercallbackfunction_struct p{h, reinterpret_cast<void*>(&CallbackX), ERR_OK};
             eventunregistercallbackfunction(&p);
             return p.EventUnregisterCallbackFunction;
         }},
        {"unregistercallbackfunction2", [&](RTS_HANDLE h) {
             eventunregistercallbackfunction2_struct p{h, reinterpret_cast<void*>(&CallbackX), nullptr, ERR_OK};
             eventunregistercallbackfunction2(&p);
             return p.EventUnregisterCallbackFunction2;
         }},
        {"registercallback", [&](RTS_HANDLE h) {
             eventregistercallback_struct p{h, &g_fb.itf, &result, nullptr};
             eventregistercallback(&p);
             return made(p.EventRegisterCallback);
         }},
        {"registercallback2", [&](RTS_HANDLE h) {
             eventregistercallback2_struct p{h, &g_fb.itf, nullptr, &result, nullptr};
             eventregistercallback2(&p);
             return made(p.EventRegisterCallback2);
         }},
        {"registeredcallbacks", [&](RTS_HANDLE h) {
             // Starts from 77 so that the zero has to be written by the call.
             eventregisteredcallbacks_struct p{h, &result, 77};
             eventregisteredcallbacks(&p);
             return p.EventRegisteredCallbacks == 0 ? result : ERR_OK;
         }},
        {"close", [](RTS_HANDLE h) { eventclose_struct p{h, ERR_OK}; eventclose(&p); return p.EventClose; }},
        {"delete", [](RTS_HANDLE h) { eventdelete_struct p{h, ERR_OK}; eventdelete(&p); return p.EventDelete; }},
    };
    const struct {
        const char* what;
        RTS_HANDLE handle;
    } handles[] = {{"closed", open.EventOpen},
                   {"deleted", doomed.EventCreate},
                   {"the runtime's own", own},
                   {"made up", lookalike},
                   {"zero", nullptr}};
    for (const auto& handle : handles) {
        const std::string text = cmplog::testing::HandleTag(handle.handle);
        // Counts the lines that mention this handle beforehand, since setup or earlier tests may
        // have logged some already.
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpEventMgr, text);
        g_calls.clear();
        for (const auto& [name, call] : calls) {
            // Several calls share this variable, and a leftover ERR_PARAMETER from the previous
            // one would hide a call that reports nothing.
            result = ERR_OK;
            EXPECT_EQ(call(handle.handle), ERR_PARAMETER) << handle.what << " handle, event" << name;
        }
        EXPECT_EQ(g_calls, "") << handle.what;
        // Eleven functions refuse the handle, yet the log grows by one line: a handle is reported
        // once, not once per call.
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpEventMgr, text), before + 1) << handle.what << "\n"
                                                                                    << cmplog::testing::TextLines();
    }
    EXPECT_EQ(Registered(own), 1u) << "the runtime's event keeps its callback";
    // The event handle is valid here, so the refusal can only come from the callback handle.
    eventunregistercallback_struct unreg{create.EventCreate, lookalike, ERR_OK};
    eventunregistercallback(&unreg);
    EXPECT_EQ(unreg.EventUnregisterCallback, ERR_PARAMETER) << "a callback handle it never got";
    EXPECT_EQ(EventDelete(own), ERR_OK);
    eventdelete_struct last{create.EventCreate, ERR_FAILED};
    eventdelete(&last);
    EXPECT_EQ(last.EventDelete, ERR_OK);
}

// A handle of a deleted event never reaches the event that took its record: a post through it
// calls nobody.
TEST_F(EventMgrTest, AnIecHandleOfADeletedEventNeverReachesTheNextEvent) {
    // Every round deletes one event and creates another right after it, giving the new event
    // repeated chances to take the record just returned.
    for (int round = 0; round < 4; ++round) {
        RTS_RESULT result = ERR_FAILED;
        eventcreate_struct create{0x62001, 0x7001, &result, nullptr};
        eventcreate(&create);
        ASSERT_EQ(result, ERR_OK);
        eventdelete_struct del{create.EventCreate, ERR_FAILED};
        eventdelete(&del);
        ASSERT_EQ(del.EventDelete, ERR_OK);
        RTS_HANDLE next = EventCreate(0x62002, 0x7001, nullptr);
        ASSERT_EQ(EventRegisterCallbackFunction(next, CallbackY, 0), ERR_OK);
        g_calls.clear();
        // The ids fit the new event, so an id mismatch cannot be what keeps CallbackY from being
        // called; the stale handle has to be refused.
        EventParameter param{0x62002, 0x7001, 1, 1, nullptr, nullptr};
        eventpost_struct post{create.EventCreate, &param, ERR_OK};
        eventpost(&post);
        EXPECT_EQ(post.EventPost, ERR_PARAMETER) << "round " << round;
        EXPECT_EQ(g_calls, "") << "round " << round;
        EXPECT_EQ(EventDelete(next), ERR_OK);
    }
}

TEST_F(EventMgrTest, AnExitingApplicationLosesItsIecCallbacksOnly) {
    ASSERT_NE(g_appExitedEvent, RTS_INVALID_HANDLE);
    RTS_HANDLE h = EventCreate(0x70001, 0x7001, nullptr);
    // The IEC function's cell lies in the application's memory; another cell lies outside.
    g_app.memory[0] = reinterpret_cast<RTS_UINTPTR>(&IecFunction);
    // Both cells hold the same function address. What decides whether a registration belongs to
    // the application is where the cell lies, not which function it leads to.
    static RTS_UINTPTR outside = reinterpret_cast<RTS_UINTPTR>(&IecFunction);
    ASSERT_EQ(EventRegisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(&g_app.memory[0]), 1), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(&outside), 1), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(h, CallbackX, 0), ERR_OK);

    struct {
        RTS_HANDLE application;
    } exited{&g_app};
    EventPost2(g_appExitedEvent, 1, 0, &exited);  // version 0: not acted on
    EXPECT_EQ(Registered(h), 3u);
    EventPost2(g_appExitedEvent, 1, 1, &exited);
    // The callback in the application's memory is gone; the outside cell and the native callback
    // remain.
    EXPECT_EQ(Registered(h), 2u);
    // Confirms that the right one was removed, which the count alone does not show.
    EXPECT_EQ(EventUnregisterCallbackFunction(h, reinterpret_cast<PFEVENTCALLBACKFUNCTION>(&g_app.memory[0])), ERR_NO_OBJECT);
    EXPECT_EQ(EventDelete(h), ERR_OK);
}

// SysTime counts the scheduler's ticks through the event, once the scheduler has created it.
TEST_F(EventMgrTest, SchedulerTicksReachTheMillisecondClockThroughTheEvent) {
    // The clock's state outlives a test, so it is reset before and after.
    systime::testing::Reset();
    systime::testing::SetMsFromSchedulerTicks(1);
    SysTimeGetMs();  // no scheduler yet: the tick count answers
    RTS_HANDLE tick = EventCreate(SYSTIME_EVT_SCHEDULER_TICK, SYSTIME_CMPID_SCHEDULER, nullptr);
    const RTS_UI32 start = SysTimeGetMs();  // registers; the counter goes on from here
    EXPECT_EQ(Registered(tick), 1u);
    RTS_UI64 now = 0;
    // The second value is the length of a tick in microseconds.
    SysTimeSchedulerTickParam param{&now, 2000};
    for (int i = 0; i < 3; ++i) EventPost2(tick, 2, SYSTIME_SCHEDULER_TICK_INTERVAL_VERSION, &param);
    // Three ticks of 2000 microseconds make 6 ms on top of the start value.
    EXPECT_EQ(SysTimeGetMs(), start + 6);
    // Reading the clock again has not registered a second callback, which would count every tick
    // twice.
    EXPECT_EQ(Registered(tick), 1u);
    systime::testing::Reset();
    EXPECT_EQ(EventDelete(tick), ERR_OK);
}

}  // namespace
