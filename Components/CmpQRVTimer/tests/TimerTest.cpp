// The timing wheel ticked by hand (its system timer stopped): due times, periodic and one-shot
// timers, callbacks that change the slot being walked, the one wheel of concurrent first creates,
// timers of an application's memory, and made-up handles.
#include "CmpQRVCallbackItf.h"
#include "CmpQRVTimerPrivate.h"
#include "CmpLogTestEntries.h"
#include "PalHandles.h"
#include "QrvTestSupport.h"
#include "SysTimerItf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr RTS_I16 kEvent = 4100;
std::vector<RTS_UI32> g_fired;
std::function<void(RTS_UI32)> g_onFire;

RTS_UI32 OnTimer(RTS_UI32, RTS_UI16 cls, RTS_UI32 value) {
    EXPECT_EQ(cls, TMR_EVENT_CLASS);
    g_fired.push_back(value);
    if (g_onFire) g_onFire(value);
    return 0;
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        qrvtest::Runtime();
        // The wheel comes with the first timer; its system timer is stopped so the test ticks.
        QRV_RESULT result = -1;
        QRV_HANDLE first = TMR_CreateH(0, 1000000, 0, 0, 0, &result);
        ASSERT_EQ(result, 0);
        TMR_Delete(first);
        ASSERT_NE(qrvtimer::SystemTimer(), RTS_INVALID_HANDLE);
        SysTimerStop(qrvtimer::SystemTimer());
        callback_ = CB_RegisterCallback(reinterpret_cast<void*>(&OnTimer), kEvent, CB_CLASS_ANY, &result);
        g_fired.clear();
        g_onFire = nullptr;
    }
    void TearDown() override {
        CB_UnregisterCallback(callback_);
        g_onFire = nullptr;
    }
    static void Ticks(int n) {
        for (int i = 0; i < n; ++i) qrvtimer::Tick();
    }
    static QRV_HANDLE Make(bool periodic, RTS_UI32 ms, RTS_UI32 value) {
        QRV_RESULT result = -1;
        QRV_HANDLE t = TMR_CreateH(periodic, ms * 1000000, value, 0, kEvent, &result);
        EXPECT_EQ(result, 0);
        return t;
    }
    QRV_HANDLE callback_ = nullptr;
};

TEST_F(Timer, TimesAreWholeStepsOfTheResolution) {
    EXPECT_EQ(TMR_GetProperty(TMR_PROPERTY_RESOLUTION), 1000000u);
    EXPECT_EQ(TMR_GetProperty(1), 0u);
    EXPECT_EQ(TMR_GetProperty(2), 1u);
    EXPECT_EQ(TMR_GetSize(0, 0, 0, 0), sizeof(TMR_Timer));
    QRV_RESULT result = 0;
    for (RTS_UI32 ns : {0u, 999999u, 1500000u}) {
        EXPECT_EQ(TMR_CreateH(0, ns, 0, 0, kEvent, &result), nullptr);
        EXPECT_EQ(result, TMR_ERR_TIME) << ns;
    }
    alignas(8) RTS_UI8 memory[sizeof(TMR_Timer)];
    EXPECT_EQ(TMR_CreateP(0, 1000000, 0, 0, kEvent, sizeof(memory) - 1, memory, &result), nullptr);
    EXPECT_EQ(result, TMR_ERR_NO_MEMORY);
    auto* t = static_cast<TMR_Timer*>(TMR_CreateP(1, 3000000, 5, 1, kEvent, sizeof(memory), memory, &result));
    ASSERT_EQ(result, 0);
    EXPECT_EQ(t->Interval, 3u);
    EXPECT_EQ(t->Flags, TMR_FLAG_PERIODIC | TMR_FLAG_OPTION);
    TMR_Quality q{};
    EXPECT_EQ(TMR_GetQuality(t, &q), 0);
    EXPECT_EQ(q.ulAccuracy, 0xFFFFFFFFu);
    EXPECT_EQ(q.ulResolution, 1000000u);
    EXPECT_EQ(TMR_Delete(t), 0);
    EXPECT_EQ(TMR_Start(t), TMR_ERR_INVALID_HANDLE) << "deleted";
}

TEST_F(Timer, OneShotPeriodicLongAndRestarted) {
    QRV_HANDLE once = Make(false, 3, 1);
    QRV_HANDLE every = Make(true, 2, 2);
    QRV_HANDLE longOne = Make(false, 40, 3);
    for (QRV_HANDLE t : {once, every, longOne}) ASSERT_EQ(TMR_Start(t), 0);
    Ticks(2);
    EXPECT_EQ(TMR_Start(once), 0);  // running: its due time stays
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{2}));
    Ticks(1);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{2, 1})) << "on the third tick after the start";
    EXPECT_TRUE(static_cast<TMR_Timer*>(once)->Flags & TMR_FLAG_EXPIRED);
    EXPECT_FALSE(static_cast<TMR_Timer*>(once)->Flags & TMR_FLAG_RUNNING);
    g_fired.clear();
    Ticks(37);  // the 40th tick: slot 8 was passed over once at tick 8
    EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 3u), 1);
    EXPECT_EQ(g_fired.back(), 3u);
    EXPECT_EQ(std::count(g_fired.begin(), g_fired.end(), 2u), 19) << "every second tick";
    EXPECT_EQ(TMR_Stop(every), 0);
    g_fired.clear();
    Ticks(10);
    EXPECT_TRUE(g_fired.empty());
    for (QRV_HANDLE t : {once, every, longOne}) EXPECT_EQ(TMR_Delete(t), 0);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 0u);
}

// A callback may delete timers of the slot being walked, itself included (the sanitizer build
// sees any use of their freed memory).
TEST_F(Timer, CallbacksThatDeleteTimersOfTheirSlot) {
    std::vector<QRV_HANDLE> timers;
    for (RTS_UI32 v = 0; v < 4; ++v) timers.push_back(Make(true, 32, v));  // one slot
    QRV_HANDLE restarted = Make(false, 32, 10);
    for (QRV_HANDLE t : timers) TMR_Start(t);
    TMR_Start(restarted);
    g_onFire = [&](RTS_UI32 value) {
        if (value < 4) {
            for (QRV_HANDLE& t : timers) {
                if (t != nullptr) TMR_Delete(t);
                t = nullptr;
            }
        } else if (value == 10) {
            TMR_Stop(restarted);
            TMR_Start(restarted);  // again, from now
        }
    };
    Ticks(32);
    EXPECT_EQ(g_fired.size(), 2u) << "the first timer's event and the restarted one";
    EXPECT_EQ(qrvtimer::LinkedTimers(), 1u);
    g_fired.clear();
    Ticks(32);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{10}));
    TMR_Delete(restarted);
}

// A one-shot timer that starts itself again from its own expiry event runs once more: the start
// must not be taken for one of a running timer and answered 0 with nothing done.
TEST_F(Timer, OneShotStartedFromItsOwnEventRunsAgain) {
    QRV_HANDLE once = Make(false, 3, 1);
    int starts = 0;
    QRV_RESULT startResult = -1;
    g_onFire = [&](RTS_UI32) {
        if (starts++ < 1) startResult = TMR_Start(once);
    };
    ASSERT_EQ(TMR_Start(once), 0);
    Ticks(3);
    EXPECT_EQ(startResult, 0);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 1u) << "started again";
    EXPECT_TRUE(static_cast<TMR_Timer*>(once)->Flags & TMR_FLAG_RUNNING);
    EXPECT_FALSE(static_cast<TMR_Timer*>(once)->Flags & TMR_FLAG_EXPIRED);
    Ticks(3);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{1, 1}));
    EXPECT_TRUE(static_cast<TMR_Timer*>(once)->Flags & TMR_FLAG_EXPIRED);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 0u);
    TMR_Delete(once);
}

// Caller memory that overlaps a live timer without being that timer's own is refused: building a
// timer there would clear the links and flags of one that is on the wheel.
TEST_F(Timer, MemoryOverlappingALiveTimerIsRefused) {
    alignas(8) RTS_UI8 memory[3 * sizeof(TMR_Timer)] = {};
    QRV_RESULT result = -1;
    QRV_HANDLE first = TMR_CreateP(0, 2000000, 1, 0, kEvent, sizeof(TMR_Timer), memory + 8, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(TMR_Start(first), 0);
    for (RTS_UI8* at : {memory, memory + 16}) {
        result = -1;
        EXPECT_EQ(TMR_CreateP(0, 1000000, 2, 0, kEvent, sizeof(TMR_Timer), at, &result), nullptr) << at - memory;
        EXPECT_EQ(result, TMR_ERR_NO_MEMORY) << at - memory;
    }
    Ticks(2);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{1})) << "the first timer runs on";
    // Its own memory makes a new timer in its place.
    QRV_HANDLE again = TMR_CreateP(0, 1000000, 3, 0, kEvent, sizeof(TMR_Timer), memory + 8, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(again, first);
    EXPECT_EQ(TMR_Delete(again), 0);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 0u);
}

TEST_F(Timer, TimersInApplicationMemoryLeaveTheWheel) {
    qrvtest::TestApplication app("TmrApp");
    QRV_RESULT result = -1;
    tmr_createp_struct create{1, 5000000, 7, 0, kEvent, 256, app.Memory(), &result, nullptr};
    qrvtest::Iec("tmr_createp", &create);
    ASSERT_EQ(result, 0);
    tmr_start_struct start{create.Result, -1};
    qrvtest::Iec("tmr_start", &start);
    EXPECT_EQ(start.Result, 0);
    QRV_HANDLE heap = Make(true, 5, 8);
    TMR_Start(heap);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 2u);
    app.Post(APPEVT_PREPARE_RESET);
    EXPECT_EQ(qrvtimer::LinkedTimers(), 1u);
    EXPECT_EQ(TMR_Start(create.Result), TMR_ERR_INVALID_HANDLE);
    Ticks(5);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{8}));
    TMR_Delete(heap);
}

// IEC code places a timer only in its application's memory, to the last byte of the size it gives.
TEST_F(Timer, IecTimersStayInsideTheApplicationsMemory) {
    qrvtest::TestApplication app("TmrArea", 4096);
    for (const auto& a : qrvtest::NotOwnAreas(app, 4096, 256)) {
        SCOPED_TRACE(a.what);
        QRV_RESULT result = -1;
        tmr_createp_struct create{1, 5000000, 7, 0, kEvent, a.size, a.memory, &result, nullptr};
        qrvtest::Iec("tmr_createp", &create);
        EXPECT_EQ(result, TMR_ERR_NO_MEMORY);
        EXPECT_EQ(create.Result, nullptr);
    }
}

// A timer that an application's code makes on the heap is that application's: it stops and goes
// with the application (nothing else could ever stop it once the handle's variable is gone),
// while the runtime's own heap timers run on.
TEST_F(Timer, HeapTimersOfAnApplicationGoWithIt) {
    QRV_HANDLE own = Make(true, 5, 8);
    TMR_Start(own);
    QRV_HANDLE made = nullptr;
    {
        qrvtest::TestApplication app("TmrHeapApp");
        QRV_RESULT result = -1;
        tmr_createh_struct create{1, 5000000, 9, 0, kEvent, &result, nullptr};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("tmr_createh", &create); });
        ASSERT_EQ(result, 0);
        made = create.Result;
        EXPECT_EQ(TMR_Start(made), 0);
        EXPECT_EQ(qrvtimer::LinkedTimers(), 2u);
    }
    EXPECT_EQ(qrvtimer::LinkedTimers(), 1u);
    EXPECT_EQ(TMR_Start(made), TMR_ERR_INVALID_HANDLE);
    Ticks(5);
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{8}));
    TMR_Delete(own);
}

// A deleted heap timer's block goes to the next heap timer: a handle that application code kept
// of the deleted one must not reach the new one. And an application's code reaches no timer of
// another application, neither one on the heap nor one in that application's memory.
TEST_F(Timer, AKeptHandleReachesNeitherTheNextTimerNorAnotherApplications) {
    qrvtest::TestApplication a("TmrOwnerA"), b("TmrOwnerB");
    auto call = [](const qrvtest::TestApplication& app, const char* name, QRV_HANDLE h) {
        tmr_start_struct record{h, -1};  // start, stop and delete share one record layout
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec(name, &record); });
        return record.Result;
    };
    QRV_RESULT result = -1;
    tmr_createh_struct create{1, 5000000, 1, 0, kEvent, &result, nullptr};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("tmr_createh", &create); });
    ASSERT_EQ(result, 0);
    const QRV_HANDLE gone = create.Result;
    ASSERT_EQ(call(a, "tmr_delete", gone), 0);
    create.ulValue = 2;
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("tmr_createh", &create); });
    ASSERT_EQ(result, 0);
    const QRV_HANDLE next = create.Result;
    for (const char* name : {"tmr_start", "tmr_stop", "tmr_delete"}) {
        EXPECT_EQ(call(a, name, gone), TMR_ERR_INVALID_HANDLE) << name;
    }
    tmr_createp_struct place{1, 5000000, 3, 0, kEvent, 256, a.Memory(), &result, nullptr};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("tmr_createp", &place); });
    ASSERT_EQ(result, 0);
    for (QRV_HANDLE h : {next, place.Result}) {
        EXPECT_EQ(call(b, "tmr_start", h), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(call(b, "tmr_delete", h), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(call(a, "tmr_start", h), 0);
    }
    Ticks(5);
    std::sort(g_fired.begin(), g_fired.end());
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{2, 3}));
    EXPECT_EQ(call(a, "tmr_delete", next), 0);
    EXPECT_EQ(call(a, "tmr_delete", place.Result), 0);
}

// Of two deletes of one timer at once, one deletes it and the other finds no timer (the
// sanitizer build sees a second free or a stop on freed memory).
TEST_F(Timer, ConcurrentDeletesOfOneTimer) {
    for (int i = 0; i < 200; ++i) {
        QRV_HANDLE t = Make(true, 2, 0);
        ASSERT_EQ(TMR_Start(t), 0);
        std::atomic<int> ready{0};
        QRV_RESULT results[2] = {};
        auto remove = [&](int k) {
            ++ready;
            while (ready < 2) {
            }
            results[k] = TMR_Delete(t);
        };
        std::thread a(remove, 0);
        std::thread b(remove, 1);
        a.join();
        b.join();
        std::sort(std::begin(results), std::end(results));
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], TMR_ERR_INVALID_HANDLE);
    }
    EXPECT_EQ(qrvtimer::LinkedTimers(), 0u);
}

// Ids count up for as long as the process runs (about a billion handles reach the low memory
// the applications' areas lie in), and a timer in an application's memory is named by its
// address: a heap timer whose id is the address where the application then places a timer must
// go on running, and each handle must reach its own timer.
TEST_F(Timer, AHeapTimersIdIsNeverTheAddressOfATimerInApplicationMemory) {
    qrvtest::TestApplication a("TmrIdRange", 4096);
    auto iec = [&](const char* name, auto* record) { qrvtest::AsCodeOf(a, [&] { qrvtest::Iec(name, record); }); };
    auto call = [&](const char* name, QRV_HANDLE h) {
        tmr_start_struct record{h, -1};  // start, stop and delete share one record layout
        iec(name, &record);
        return record.Result;
    };
    // Aligned for a timer: the next id is where the application may place one.
    const auto memory = reinterpret_cast<uintptr_t>(a.Memory());
    pal::testing::SkipHandleIdsTo(memory);
    QRV_RESULT result = -1;
    tmr_createh_struct heap{1, 5000000, 1, 0, kEvent, &result, nullptr};
    iec("tmr_createh", &heap);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(call("tmr_start", heap.Result), 0);
    // The application places a timer where its memory holds the id, or at its start.
    const auto id = reinterpret_cast<uintptr_t>(heap.Result);
    const bool inMemory = id >= memory && id <= memory + 4096 - 256 && id % alignof(TMR_Timer) == 0;
    tmr_createp_struct place{1, 5000000, 3, 0, kEvent, 256, inMemory ? reinterpret_cast<void*>(id) : a.Memory(),
                             &result, nullptr};
    iec("tmr_createp", &place);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(call("tmr_start", place.Result), 0);
    Ticks(5);
    std::sort(g_fired.begin(), g_fired.end());
    EXPECT_EQ(g_fired, (std::vector<RTS_UI32>{1, 3}));
    EXPECT_EQ(call("tmr_delete", heap.Result), 0);
    EXPECT_EQ(call("tmr_delete", place.Result), 0);
}

TEST_F(Timer, MadeUpHandlesAreRefused) {
    auto* freed = new RTS_UI8[64];
    delete[] freed;
    QRV_RESULT result = -1;
    QRV_HANDLE deleted = TMR_CreateH(0, 1000000, 0, 0, 0, &result);
    ASSERT_EQ(TMR_Delete(deleted), 0);
    for (QRV_HANDLE h :
         {static_cast<QRV_HANDLE>(freed), reinterpret_cast<QRV_HANDLE>(0x20), deleted, QRV_HANDLE{}}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpQRVTimer, text);
        EXPECT_EQ(TMR_Start(h), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(TMR_Stop(h), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(TMR_Delete(h), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(TMR_GetQuality(h, nullptr), TMR_ERR_INVALID_HANDLE);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpQRVTimer, text), before + 1) << h;
    }
}

}  // namespace

// In a process of its own (death tests run first, the runtime not yet started): two threads creating the first
// timers at once make one wheel with one system timer.
TEST(TimerWheelDeathTest, ConcurrentFirstCreatesMakeOneWheel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qrvtest::Runtime();
            std::atomic<bool> go{false};
            QRV_HANDLE made[2] = {};
            std::thread a([&] {
                while (!go) {
                }
                made[0] = TMR_CreateH(0, 1000000, 0, 0, 0, nullptr);
            });
            std::thread b([&] {
                while (!go) {
                }
                made[1] = TMR_CreateH(0, 1000000, 0, 0, 0, nullptr);
            });
            go = true;
            a.join();
            b.join();
            int timers = 0;
            for (SysTimerHandle h = SysTimerGetFirst(nullptr); h != nullptr && h != RTS_INVALID_HANDLE;
                 h = SysTimerGetNext(h, nullptr)) {
                if (SysTimerGetInfo(h, nullptr)->priority == TMR_SYSTEM_TIMER_PRIORITY) ++timers;
            }
            std::_Exit(made[0] != nullptr && made[1] != nullptr && timers == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
