// Registrations, sending and posting, IEC callbacks in an application's memory, and the rules of
// the callback library as a table.
#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "CmpIecTaskItf.h"
#include "CmpQRVCallbackItf.h"
#include "PalThread.h"
#include "PeerComponent.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qrvtest::Eventually;

struct Delivery {
    RTS_UI32 spec;
    RTS_UI32 cls;
    RTS_UI32 value;
};
std::mutex g_lock;
std::vector<Delivery> g_native;
std::vector<Delivery> g_iec;

RTS_UI32 Native(RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) {
    std::lock_guard<std::mutex> g(g_lock);
    g_native.push_back({spec, cls, value});
    return 0;
}
RTS_UI32 Native2(RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) { return Native(spec, cls, value); }

// IEC code: called through the task layer with the 16-byte record.
void IecCallback(void* p) {
    auto* r = static_cast<CB_IecCallbackParams*>(p);
    std::lock_guard<std::mutex> g(g_lock);
    g_iec.push_back({r->Spec, r->Class, r->Value});
}

// A callback that holds the event task until released.
std::mutex g_holdLock;
std::condition_variable g_holdCv;
bool g_hold = false;
std::atomic<bool> g_held{false};
RTS_UI32 Holding(RTS_UI32, RTS_UI16, RTS_UI32) {
    std::unique_lock<std::mutex> l(g_holdLock);
    g_held = true;
    g_holdCv.wait(l, [] { return !g_hold; });
    g_held = false;
    return 0;
}

// Holds the event task as Holding does, with the signal that ends a thread blocked: the task
// cannot be stopped while it is in here.
RTS_UI32 Unstoppable(RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, pal::ThreadTerminateSignal());
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return Holding(spec, cls, value);
}

class Callback : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        std::lock_guard<std::mutex> g(g_lock);
        g_native.clear();
        g_iec.clear();
    }
    void TearDown() override {
        while (CB_GetNumberActiveCallbacks() > 0) {
            if (CB_UnregisterCallback(CB_GetHandleOfCallback(1, nullptr)) != 0) break;
        }
    }
    static QRV_HANDLE Register(void* f, RTS_UI32 event, RTS_I16 cls) {
        QRV_RESULT result = -1;
        QRV_HANDLE h = CB_RegisterCallback(f, event, cls, &result);
        EXPECT_EQ(result, 0);
        return h;
    }
    static std::vector<RTS_UI32> Values(const std::vector<Delivery>& d) {
        std::lock_guard<std::mutex> g(g_lock);
        std::vector<RTS_UI32> v;
        for (const Delivery& x : d) v.push_back(x.value);
        return v;
    }
    static size_t Count(const std::vector<Delivery>& d) {
        std::lock_guard<std::mutex> g(g_lock);
        return d.size();
    }
};

TEST_F(Callback, RulesOfRegistrationSendingAndPosting) {
    void* native = reinterpret_cast<void*>(&Native);
    QRV_RESULT result = 0;
    EXPECT_EQ(CB_RegisterCallback(nullptr, 2500, 2, &result), nullptr);
    EXPECT_EQ(result, CB_ERR_DUPLICATE);
    QRV_HANDLE h = Register(native, 2500, 2);
    EXPECT_EQ(CB_RegisterCallback(native, 2500, 2, &result), nullptr);
    EXPECT_EQ(result, CB_ERR_DUPLICATE) << "the same function, event and class";
    QRV_HANDLE other = Register(native, 2500, 3);  // another class: fine
    RTS_RESULT er = ERR_FAILED;
    RTS_HANDLE ev = EventOpen(2500, CMPID_CmpQRVCallback, &er);
    EXPECT_EQ(EventRegisteredCallbacks(ev, nullptr), 1u) << "one event manager registration serves both";
    EventClose(ev);

    EXPECT_EQ(CB_EncodeSpec(2500, 2), 0x09C40002u);
    EXPECT_EQ(CB_DecodeEvent(0x09C40002u), 2500);
    EXPECT_EQ(CB_DecodeClass(0x09C40002u), 2);
    const struct {
        RTS_I16 event;
        RTS_I16 rangeClass;
    } ranges[] = {{999, 0}, {1000, 1}, {1998, 1}, {1999, 0}, {2500, 2}, {3000, 4}, {4000, 8}, {5000, 16},
                  {6000, 32}, {7000, 64}, {8000, 128}, {9998, 128}, {9999, 0}, {10000, 512}, {-1, -1}, {-5, 0}};
    for (const auto& r : ranges) EXPECT_EQ(CB_RangeClass(r.event), r.rangeClass) << r.event;

    EXPECT_EQ(CB_SendEvent(2500, 2, 77), 0);
    ASSERT_EQ(Count(g_native), 1u);
    EXPECT_EQ(g_native[0].spec, 0x09C40002u);
    EXPECT_EQ(g_native[0].cls, 2u);
    EXPECT_EQ(g_native[0].value, 77u);
    EXPECT_EQ(CB_SendEvent(2501, 2, 1), CB_ERR_NOT_DELIVERED) << "nobody registered";
    EXPECT_EQ(CB_SendEvent(1001, 1, 1), CB_ERR_SYSTEM_EVENT);
    EXPECT_EQ(CB_PostEvent(1001, 1, 1), CB_ERR_SYSTEM_EVENT);
    EXPECT_EQ(CB_PostEvent(0, 5, 1), 0);
    EXPECT_EQ(CB_PostEvent(5, 0, 1), 0);
    EXPECT_EQ(CB_SendEvent(0, 5, 1), 0);

    // Index from 1, newest first; the handle validity from the registrations.
    EXPECT_EQ(CB_GetHandleOfCallback(1, &result), other);
    EXPECT_EQ(CB_GetHandleOfCallback(2, &result), h);
    EXPECT_EQ(CB_GetHandleOfCallback(0, &result), nullptr);
    EXPECT_EQ(result, CB_ERR_DUPLICATE);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 2u);
    CB_CallbackInfo info{};
    EXPECT_EQ(CB_GetCallback(h, &info), 0);
    EXPECT_EQ(info.pFunction, native);
    EXPECT_EQ(info.Event, 2500);
    EXPECT_EQ(info.Class, 2);
    EXPECT_EQ(CB_UnregisterCallback(other), 0);
    EXPECT_TRUE(CB_IsHandleValid(h, &result)) << "a sole registration is registered";
    EXPECT_FALSE(CB_IsHandleValid(other, &result));
    EXPECT_EQ(CB_UnregisterCallback(other), CB_ERR_INVALID);
    EXPECT_EQ(CB_GetCallback(other, &info), CB_ERR_INVALID);
    EXPECT_EQ(CB_UnregisterCallback(h), 0);
    EXPECT_EQ(CB_SendEvent(2500, 2, 1), CB_ERR_NOT_DELIVERED) << "the event went with its last callback";
}

// The event task delivers the newest first; 16 posted events wait at most.
TEST_F(Callback, PostedEventsWhileTheTaskIsHeld) {
    Register(reinterpret_cast<void*>(&Holding), 2000, CB_CLASS_ANY);
    Register(reinterpret_cast<void*>(&Native), 0xFFFF, CB_CLASS_ANY);  // any event the dispatcher serves
    for (RTS_I16 e : {2001, 2002, 2003}) Register(reinterpret_cast<void*>(&Native2), static_cast<RTS_UI16>(e), 1);
    {
        std::lock_guard<std::mutex> l(g_holdLock);
        g_hold = true;
    }
    ASSERT_EQ(CB_PostEvent(2000, 1, 0), 0);
    ASSERT_TRUE(Eventually([] { return g_held.load(); }));
    for (RTS_I16 e : {2001, 2002, 2003}) EXPECT_EQ(CB_PostEvent(e, 1, static_cast<RTS_UI32>(e)), 0);
    for (int i = 3; i < 15; ++i) EXPECT_EQ(CB_PostEvent(2500, 1, 9), 0) << i;  // nobody listens: dropped
    EXPECT_EQ(CB_PostEvent(2500, 1, 9), CB_ERR_QUEUE_FULL) << "the 17th post";
    {
        std::lock_guard<std::mutex> l(g_holdLock);
        g_hold = false;
    }
    g_holdCv.notify_all();
    ASSERT_TRUE(Eventually([] { return Count(g_native) == 7; }));
    // Each of the three reached its own registration and the any-event one, newest first.
    std::vector<RTS_UI32> values = Values(g_native);
    values.erase(values.begin());  // the held event 2000, seen by the any-event registration
    EXPECT_EQ(values, (std::vector<RTS_UI32>{2003, 2003, 2002, 2002, 2001, 2001}));
}

// An event task that cannot be stopped at the exit (it is in a callback that holds the end
// signal back) goes on with the event it posts: the posted events' pool, lock and wake event stay
// for it, and go at the next start. The event manager holds its list of events while it runs the
// callback, so the exit's closing of events waits for the callback's end.
TEST_F(Callback, AnEventTaskThatCannotBeStoppedAtTheExitKeepsWhatItUses) {
    Register(reinterpret_cast<void*>(&Unstoppable), 2000, CB_CLASS_ANY);
    {
        std::lock_guard<std::mutex> l(g_holdLock);
        g_hold = true;
    }
    ASSERT_EQ(CB_PostEvent(2000, 1, 0), 0);
    ASSERT_TRUE(Eventually([] { return g_held.load(); }));
    // The component's own exit, while the rest of the runtime is still there.
    RTS_RESULT result = ERR_FAILED;
    auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpQRVCallback", &result));
    ASSERT_EQ(result, ERR_OK);
    std::atomic<bool> taskGivenUp{false};
    std::thread exit([&] {
        component->pfHookFunction(CH_EXIT_TASKS, 0, 0);
        taskGivenUp = true;
        component->pfHookFunction(CH_EXIT3, 0, 0);
        component->pfHookFunction(CH_EXIT, 0, 0);
    });
    ASSERT_TRUE(Eventually([&] { return taskGivenUp.load(); }));
    {
        std::lock_guard<std::mutex> l(g_holdLock);
        g_hold = false;
    }
    g_holdCv.notify_all();
    exit.join();
    // Back from the callback, the task gives the posted event back to its pool and ends.
    ASSERT_TRUE(Eventually([] { return CB_PostedEventsPending() == 0; }));

    qrvtest::EndRuntime();
    qrvtest::Runtime();
    Register(reinterpret_cast<void*>(&Native), 2500, 2);
    ASSERT_EQ(CB_PostEvent(2500, 2, 5), 0);
    ASSERT_TRUE(Eventually([] { return Count(g_native) == 1; }));
}

// IEC callbacks are cells in an application's memory; they are called through the task layer,
// and they go when the application is reset.
TEST_F(Callback, IecCallbacksOfAnApplicationAndItsReset) {
    qrvtest::TestApplication app("CbApp");
    cb_registercallback_struct reg{app.Cell(64, IecCallback), 2600, -1, nullptr, nullptr};
    qrvtest::Iec("cb_registercallback", &reg);
    ASSERT_NE(reg.Result, nullptr);
    cb_registercallback_struct stop{app.Cell(72, IecCallback), 1001, -1, nullptr, nullptr};
    qrvtest::Iec("cb_registercallback", &stop);
    ASSERT_NE(stop.Result, nullptr);
    QRV_HANDLE native = Register(reinterpret_cast<void*>(&Native), 2600, CB_CLASS_ANY);

    cb_postevent_struct send{2600, 4, 0xABCD, -1};
    qrvtest::Iec("cb_sendevent", &send);
    EXPECT_EQ(send.Result, 0);
    ASSERT_EQ(Count(g_iec), 1u);
    EXPECT_EQ(g_iec[0].spec, CB_EncodeSpec(2600, 2));
    EXPECT_EQ(g_iec[0].cls, 4u);
    EXPECT_EQ(g_iec[0].value, 0xABCDu);
    EXPECT_EQ(Count(g_native), 1u);

    // A system event: the application manager's own event 1001 stands for.
    AppEventParamStop param{app.Record(), 0};
    EventParameter ep{APPEVT_AFTER_STOP, CMPID_CmpApp, APPEVT_PARAMID_Stop, APPEVT_VERSION_1, &param, nullptr};
    EventPostByEvent(APPEVT_AFTER_STOP, CMPID_CmpApp, &ep);
    ASSERT_EQ(Count(g_iec), 2u);
    EXPECT_EQ(CB_DecodeEvent(g_iec[1].spec), 4) << "the low half of the delivered event id";

    // cb_callfunctionbyindex calls IEC code with {a, b, c, result} and answers its result.
    cb_callfunctionbyindex_struct call{app.Cell(80, [](void* p) {
                                           auto* r = static_cast<CB_IecCallbackParams*>(p);
                                           r->Result = r->Spec + r->Class + r->Value;
                                       }),
                                       1, 20, 300, 0, 0};
    qrvtest::Iec("cb_callfunctionbyindex", &call);
    EXPECT_EQ(call.Result, 321u);

    app.Post(APPEVT_PREPARE_RESET);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 1u) << "only the native registration is left";
    EXPECT_EQ(CB_SendEvent(2600, 4, 1), 0);
    EXPECT_EQ(Count(g_iec), 2u) << "no callback of the application after its reset";
    EXPECT_EQ(Count(g_native), 2u);
    CB_UnregisterCallback(native);
}

std::atomic<int> g_leftBehindCalls{0};
RTS_UI32 LeftBehind(RTS_UI32, RTS_UI16, RTS_UI32) {
    ++g_leftBehindCalls;
    return 7;
}
RTS_UI32 Sum(RTS_UI32 a, RTS_UI32 b, RTS_UI32 c) { return a + b + c; }

// Code that a deleted application gave back belongs to no application any more, yet it is no
// native function either: cb_callfunctionbyindex refuses to call it, and it is not registered as
// a callback. A native function is called as before.
// A class from application code that does not fit 16 bits would register for the class it
// wraps onto, or for every class.
TEST_F(Callback, AnIecClassBeyondSixteenBitsIsRefused) {
    qrvtest::TestApplication app("CbCut");
    for (RTS_I32 cls : {0x10004, 0x1FFFF, -0x10000}) {
        QRV_RESULT result = 0;
        cb_registercallback_struct reg{app.Cell(64, IecCallback), 2650, cls, &result, nullptr};
        qrvtest::Iec("cb_registercallback", &reg);
        EXPECT_EQ(reg.Result, nullptr) << cls;
        EXPECT_EQ(result, CB_ERR_INVALID) << cls;
    }
    cb_postevent_struct send{2650, 4, 1, -1};
    qrvtest::Iec("cb_sendevent", &send);
    EXPECT_EQ(Count(g_iec), 0u);
}

TEST_F(Callback, CodeADeletedApplicationGaveBackIsNeitherCalledNorRegistered) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* gone = AppCreateApplication("CbGone", nullptr, &result);
    ASSERT_NE(gone, nullptr) << result;
    // Memory the application got from a listener (as a driver may supply it) and gives back.
    gone->AreaAddress[0] = reinterpret_cast<RTS_UI8*>(&LeftBehind);
    gone->AreaSize[0] = 16;
    gone->AreaType[0] = DA_CODE;
    gone->AreaAllocKind[0] = APP_AREA_ALLOC_LISTENER;
    ASSERT_EQ(AppDeleteApplication(gone, APP_STOP_REASON_DELETE), ERR_OK);

    cb_callfunctionbyindex_struct call{reinterpret_cast<void*>(&LeftBehind), 1, 2, 3, 0, 99};
    qrvtest::Iec("cb_callfunctionbyindex", &call);
    EXPECT_EQ(call.Result, 0u);
    QRV_RESULT registered = 0;
    EXPECT_EQ(CB_RegisterCallback(reinterpret_cast<void*>(&LeftBehind), 2800, CB_CLASS_ANY, &registered), nullptr);
    EXPECT_EQ(registered, CB_ERR_DUPLICATE);
    EXPECT_EQ(CB_SendEvent(2800, 1, 1), CB_ERR_NOT_DELIVERED);
    EXPECT_EQ(g_leftBehindCalls.load(), 0) << "the code of the deleted application ran";
    EXPECT_FALSE(qrvtest::Logged(CMPID_CmpIecTask, "application that is gone refused").empty());

    cb_callfunctionbyindex_struct native{reinterpret_cast<void*>(&Sum), 1, 20, 300, 0, 0};
    qrvtest::Iec("cb_callfunctionbyindex", &native);
    EXPECT_EQ(native.Result, 321u);
}

// The event manager keeps its lock while it delivers; registrations and removals on another thread
// meanwhile must not wait for the delivery while it waits for them.
TEST_F(Callback, RegistrationsBesideDeliveries) {
    Register(reinterpret_cast<void*>(&Native), 2700, CB_CLASS_ANY);
    constexpr RTS_UI32 kSends = 2000;
    std::atomic<RTS_UI32> delivered{0};
    std::thread sender([&] {
        for (RTS_UI32 i = 0; i < kSends; ++i) {
            if (CB_SendEvent(2700, 1, i) == 0) ++delivered;
        }
    });
    for (int i = 0; i < 300; ++i) {
        QRV_HANDLE h = Register(reinterpret_cast<void*>(&Native2), static_cast<RTS_UI16>(2701 + i % 4), 1);
        EXPECT_EQ(CB_UnregisterCallback(h), 0);
    }
    sender.join();
    EXPECT_EQ(delivered.load(), kSends);
    EXPECT_EQ(Count(g_native), kSends);
}

// A callback that removes the registration the walk was to visit next: the older ones behind it
// are still called.
QRV_HANDLE g_removedByCallback = nullptr;
RTS_UI32 RemovesAnother(RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) {
    CB_UnregisterCallback(g_removedByCallback);
    return Native(spec, cls, 1000 + value);
}
RTS_UI32 NeverCalled(RTS_UI32 spec, RTS_UI16 cls, RTS_UI32 value) { return Native(spec, cls, 2000 + value); }

TEST_F(Callback, ACallbackRemovingTheNextRegistrationLeavesTheOlderOnesCalled) {
    Register(reinterpret_cast<void*>(&Native), 2720, CB_CLASS_ANY);  // the oldest, visited last
    g_removedByCallback = Register(reinterpret_cast<void*>(&NeverCalled), 2720, CB_CLASS_ANY);
    Register(reinterpret_cast<void*>(&RemovesAnother), 2720, CB_CLASS_ANY);  // the newest, visited first
    EXPECT_EQ(CB_SendEvent(2720, 1, 5), 0);
    EXPECT_EQ(Values(g_native), (std::vector<RTS_UI32>{1005, 5}));
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 2u);
}

// A removed registration's record goes to the next registration: a handle kept of the removed
// one must not remove the next (of this or another application); nor may another application's
// code remove an application's registration.
TEST_F(Callback, AKeptHandleReachesNeitherTheNextRegistrationNorAnotherApplications) {
    qrvtest::TestApplication a("CbOwnerA"), b("CbOwnerB");
    auto reg = [&](RTS_UI32 offset, RTS_UI32 event) {
        cb_registercallback_struct r{a.Cell(offset, IecCallback), event, -1, nullptr, nullptr};
        qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("cb_registercallback", &r); });
        return r.Result;
    };
    auto unreg = [](const qrvtest::TestApplication& app, QRV_HANDLE h) {
        qrv_handle_result_struct u{h, -1};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("cb_unregistercallback", &u); });
        return u.Result;
    };
    const QRV_HANDLE gone = reg(64, 2610);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(unreg(a, gone), 0);
    const QRV_HANDLE next = reg(72, 2611);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(unreg(a, gone), CB_ERR_INVALID);
    EXPECT_EQ(unreg(b, next), CB_ERR_INVALID);
    EXPECT_EQ(CB_GetNumberActiveCallbacks(), 1u) << "the next registration stays";
    EXPECT_EQ(CB_SendEvent(2611, 4, 1), 0);
    EXPECT_EQ(unreg(a, next), 0);
}

TEST_F(Callback, MadeUpHandlesAreRefused) {
    auto* freed = new RTS_UI8[256];
    delete[] freed;
    QRV_RESULT result = -1;
    for (QRV_HANDLE h : {static_cast<QRV_HANDLE>(freed), reinterpret_cast<QRV_HANDLE>(0x40)}) {
        EXPECT_EQ(CB_UnregisterCallback(h), CB_ERR_INVALID);
        EXPECT_FALSE(CB_IsHandleValid(h, &result));
        CB_CallbackInfo info{};
        EXPECT_EQ(CB_GetCallback(h, &info), CB_ERR_INVALID);
    }
    EXPECT_EQ(CB_UnregisterCallback(nullptr), CB_ERR_INVALID);
}

}  // namespace

// A registration between the end of the tasks and CH_EXIT3 (a library or an application ending)
// must not bring the event task back: nothing would end it again, and CH_EXIT3 deletes its lock
// and wake-up event under it. In a process of its own, whose runtime ends here.
namespace {

std::atomic<QRV_RESULT> g_postAfterTasks{-1};

RTS_RESULT ExitProbeHook(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    if (ulHook == CH_EXIT_SYSTEM_TASKS) {
        QRV_RESULT result = -1;
        QRV_HANDLE h = CB_RegisterCallback(reinterpret_cast<void*>(&Native), 2500, CB_CLASS_ANY, &result);
        g_postAfterTasks = CB_PostEvent(2500, 1, 0);
        if (h != nullptr) CB_UnregisterCallback(h);
    }
    return ERR_OK;
}
RTS_RESULT ExitProbeEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, 0x7E01, {}, &ExitProbeHook);
}

}  // namespace

TEST(CallbackExitDeathTest, NoEventTaskAfterTheTasksEnded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<StaticComponentTable> components = qrvtest::LibraryComponents();
            components.push_back({"CbExitProbe", ExitProbeEntry, 0});
            {
                velmora::test::IecRuntime runtime({.config = "", .components = components, .directory = ""});
                if (!runtime.Started()) std::_Exit(2);
            }
            std::_Exit(g_postAfterTasks == CB_ERR_INVALID ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
