// The driver registry and the locking protocol of the I/O calls, over real threads and fake
// drivers: registration and enumeration, properties, user locks, records that stay while a call
// is inside them, serialised and overlapping calls, disabled drivers, the restart of a walk after
// a reconfiguration, bus-cycle slots, and a call lock freed from another thread after a fault.
#include "IoMgrTestSupport.h"

#include "CmpAsyncMgrItf.h"
#include "CmpIoMgrInternal.h"
#include "SysExceptItf.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord*);

using namespace iotest;

namespace {

// A gate a driver call waits at until the test opens it.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // False when it stayed closed for the time given (by default a hang guard only).
    bool Wait(int timeoutMs = 60000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A configuration of one connector per driver (children of a root without driver) and one
// input map of the main task over all of them.
struct OneMap {
    Configuration c;
    explicit OneMap(const std::vector<FakeDriver*>& drivers) {
        c.Add(1);
        std::vector<size_t> all;
        for (FakeDriver* d : drivers) all.push_back(c.Add(40, d->object()));
        c.Map(0, IO_TASKMAP_TYPE_INPUTS, all);
        c.Link();
    }
    IoTaskMap* map() { return &c.maps[0]; }
};

TEST_F(IoMgrTest, DriversAreEnumeratedInRegistrationOrderBeyondTheFirstFive) {
    Start();
    std::vector<std::unique_ptr<FakeDriver>> drivers;
    for (int i = 0; i < 6; ++i) {
        drivers.push_back(std::make_unique<FakeDriver>());
        RTS_RESULT result = ERR_FAILED;
        EXPECT_NE(drivers.back()->Register(&result), reinterpret_cast<IoDrvInstance*>(RTS_INVALID_HANDLE));
        EXPECT_EQ(result, ERR_OK);
    }
    std::vector<ObjectBase*> seen;
    RTS_UI32 bIec = 7;
    RTS_RESULT result = ERR_FAILED;
    for (ObjectBase* p = IoMgrGetFirstDriverInstance(&bIec, &result); p != nullptr;
         p = IoMgrGetNextDriverInstance(p, &bIec, &result)) {
        seen.push_back(p);
        EXPECT_EQ(bIec, 0u);
    }
    EXPECT_EQ(result, ERR_NO_OBJECT);
    ASSERT_EQ(seen.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(seen[i], drivers[i]->object());
    EXPECT_EQ(drivers[0]->refs.load(), 0) << "the registry keeps no reference";

    EXPECT_EQ(IoMgrUnregisterInstance(drivers[2]->object()), ERR_OK);
    EXPECT_EQ(IoMgrGetNextDriverInstance(drivers[1]->object(), nullptr, nullptr), drivers[3]->object());
    EXPECT_EQ(IoMgrUnregisterInstance(drivers[2]->object()), ERR_PARAMETER);
    EXPECT_EQ(IoMgrGetNextDriverInstance(drivers[2]->object(), nullptr, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(IoMgrRegisterInstance(nullptr, &result), reinterpret_cast<IoDrvInstance*>(RTS_INVALID_HANDLE));
    EXPECT_EQ(result, ERR_PARAMETER);
}

// A driver object registered a second time (by the component manager's hook and by the driver
// itself) stays one driver: it is called once per update, and one unregistration ends it.
TEST_F(IoMgrTest, ADriverRegisteredTwiceIsOneDriver) {
    Start();
    FakeDriver d;
    IoDrvInstance* first = d.Register();
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(d.Register(&result), first);
    EXPECT_EQ(result, ERR_OK);
    Configuration c;
    c.Add(1);
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(d.updateConfigurations.load(), 1);
    EXPECT_EQ(IoMgrUnregisterInstance(d.object()), ERR_OK);
    EXPECT_EQ(IoMgrGetFirstDriverInstance(nullptr, &result), nullptr) << "no record outlives the object";
}

TEST_F(IoMgrTest, PropertiesAndUserLocks) {
    Start();
    FakeDriver d;
    d.Register();
    RTS_UI32* pProperties = nullptr;
    ASSERT_EQ(IoMgrGetDriverProperties(d.object(), &pProperties), ERR_OK);

    EXPECT_EQ(IoMgrSetDriverProperties(d.object(), IODRV_PROP_DIAGNOSIS), ERR_OK);
    EXPECT_EQ(IoMgrSetDriverProperties(d.object(), IODRV_PROP_WATCHDOG), ERR_OK);
    EXPECT_EQ(*pProperties, IODRV_PROP_WATCHDOG | IODRV_PROP_DIAGNOSIS) << "diagnosis, once asked for, stays";
    EXPECT_EQ(IoMgrSetDriverProperty(d.object(), IODRV_PROP_DIAGNOSIS, 0), ERR_OK);
    EXPECT_EQ(*pProperties, IODRV_PROP_WATCHDOG);
    EXPECT_EQ(IoMgrSetDriverProperty(d.object(), IODRV_PROP_OVERLAP, 1), ERR_OK);
    EXPECT_EQ(*pProperties, IODRV_PROP_WATCHDOG | IODRV_PROP_OVERLAP);
    EXPECT_EQ(IoMgrSetDriverProperties(d.object(), 0x100), ERR_NOT_SUPPORTED);
    EXPECT_EQ(*pProperties, IODRV_PROP_WATCHDOG | IODRV_PROP_OVERLAP);

    FakeDriver unknown;
    EXPECT_EQ(IoMgrSetDriverProperties(unknown.object(), IODRV_PROP_WATCHDOG), ERR_FAILED);
    EXPECT_EQ(IoMgrLockEnter(d.object(), 0x4), ERR_PARAMETER);
    EXPECT_EQ(IoMgrLockEnter(unknown.object(), IOMGR_USER_LOCK_1), ERR_FAILED);
    EXPECT_EQ(IoMgrLockEnter(d.object(), IOMGR_USER_LOCK_1 | IOMGR_USER_LOCK_2), ERR_OK);
    // Held: another thread waits until both are left.
    std::atomic<bool> entered{false};
    std::thread other([&] {
        IoMgrLockEnter(d.object(), IOMGR_USER_LOCK_2);
        entered = true;
        IoMgrLockLeave(d.object(), IOMGR_USER_LOCK_2);
    });
    EXPECT_FALSE(Eventually([&] { return entered.load(); }, 50));
    EXPECT_EQ(IoMgrLockLeave(d.object(), IOMGR_USER_LOCK_1 | IOMGR_USER_LOCK_2), ERR_OK);
    other.join();
    EXPECT_TRUE(entered.load());
}

// A driver that leaves the registry while a thread holds one of its user locks and another waits
// for it: the holder's leave still lets the waiter in, and the record goes back once both are out.
TEST_F(IoMgrTest, AUserLockHeldAcrossTheDriversUnregistrationIsStillLeft) {
    Start();
    FakeDriver d;
    IoDrvInstance* record = d.Register();
    ASSERT_EQ(IoMgrLockEnter(d.object(), IOMGR_USER_LOCK_1), ERR_OK);
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
        IoMgrLockEnter(d.object(), IOMGR_USER_LOCK_1);
        entered = true;
        IoMgrLockLeave(d.object(), IOMGR_USER_LOCK_1);
    });
    ASSERT_TRUE(Eventually([&] { return record->userLock1.Waiting() == 1; })) << "the waiter is parked on the lock";
    ASSERT_EQ(IoMgrUnregisterInstance(d.object()), ERR_OK);
    EXPECT_EQ(IoMgrLockLeave(d.object(), IOMGR_USER_LOCK_1), ERR_OK);
    const bool woke = Eventually([&] { return entered.load(); }, 10000);
    EXPECT_TRUE(woke) << "the waiter stays parked on the lock of a driver that left";
    if (!woke) {
        waiter.detach();
        return;
    }
    waiter.join();
    FakeDriver next;
    EXPECT_EQ(next.Register(), record) << "the record went back once nobody was inside its locks";
}

TEST_F(IoMgrTest, FullConsistencyTakesTheOverlapProperty) {
    Start("[CmpIoMgr]\nEnableFullConsistency=1\n");
    FakeDriver d;
    d.Register();
    RTS_UI32* pProperties = nullptr;
    ASSERT_EQ(IoMgrGetDriverProperties(d.object(), &pProperties), ERR_OK);
    EXPECT_EQ(IoMgrSetDriverProperties(d.object(), IODRV_PROP_OVERLAP), ERR_NOT_SUPPORTED);
    EXPECT_EQ(*pProperties, 0u);
    EXPECT_EQ(IoMgrSetDriverProperties(d.object(), IODRV_PROP_OVERLAP | IODRV_PROP_WATCHDOG), ERR_OK);
    EXPECT_EQ(*pProperties, IODRV_PROP_WATCHDOG);
}

// Two tasks read through one driver: the second call runs inside the first, or waits for it.
struct OverlapCase {
    const char* name;
    const char* config;
    RTS_UI32 properties;
    bool overlaps;
};

class IoMgrOverlap : public IoMgrTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(IoMgrOverlap, TwoTasksReadingOneDriver) {
    const OverlapCase& c = GetParam();
    Start(c.config);
    FakeDriver d;
    d.Register();
    if (c.properties != 0) IoMgrSetDriverProperties(d.object(), c.properties);
    OneMap setup({&d});
    // The first call waits inside the driver until the second has come in: where calls overlap,
    // as long as a loaded machine takes to start the second (a minute guards against a hang);
    // where they do not, 150 ms show that it stays out (a slower machine only shows it less).
    const int waitMs = c.overlaps ? 60000 : 150;
    std::atomic<int> entered{0};
    std::atomic<bool> overlapped{false};
    Gate firstInside;
    d.onRead = [&](IoConnectorMap*, int32_t) -> RTS_UI32 {
        if (entered.fetch_add(1) == 0) {
            firstInside.Open();
            overlapped = Eventually([&] { return entered.load() > 1; }, waitMs);
        }
        return ERR_OK;
    };
    std::thread first([&] { IoMgrReadInputs(setup.map()); });
    ASSERT_TRUE(firstInside.Wait());
    std::thread second([&] { IoMgrReadInputs(setup.map()); });
    first.join();
    second.join();
    EXPECT_EQ(overlapped.load(), c.overlaps);
    EXPECT_EQ(d.reads.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IoMgrOverlap,
    ::testing::Values(OverlapCase{"Serialised", "", 0, false}, OverlapCase{"Overlapping", "", IODRV_PROP_OVERLAP, true},
                      OverlapCase{"FullConsistency", "[CmpIoMgr]\nEnableFullConsistency=1\n",
                                  IODRV_PROP_OVERLAP | IODRV_PROP_WATCHDOG, false},
                      OverlapCase{"WithoutLocks", "", IODRV_PROP_NO_LOCKS, true}),
    [](const ::testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.name); });

TEST_F(IoMgrTest, RunsOfOneDriverAreOneCallAndADisabledDriverIsSkipped) {
    Start();
    FakeDriver a, b;
    a.Register();
    b.Register();
    Configuration c;
    c.Add(1);
    const size_t ca = c.Add(40, a.object()), cb = c.Add(40, b.object());
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {ca, ca, cb});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    ASSERT_EQ(MapTasks(c), ERR_OK);
    std::vector<int32_t> runs;
    a.onRead = [&](IoConnectorMap*, int32_t n) -> RTS_UI32 {
        runs.push_back(n);
        return ERR_OK;
    };
    EXPECT_EQ(IoMgrReadInputs(&c.maps[0]), ERR_OK);
    EXPECT_EQ(runs, std::vector<int32_t>{2});
    EXPECT_EQ(b.reads.load(), 1);
    EXPECT_EQ(IoMgrReadInputs(nullptr), ERR_PARAMETER);

    // While its configuration is updated a driver is not called by the tasks.
    int readsDuringUpdate = -1;
    a.onUpdateConfiguration = [&](IoConfigConnector*, int32_t) -> RTS_UI32 {
        const int before = a.reads.load();
        std::thread task([&] { IoMgrReadInputs(&c.maps[0]); });
        task.join();
        readsDuringUpdate = a.reads.load() - before;
        return ERR_OK;
    };
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(readsDuringUpdate, 0);
}

TEST_F(IoMgrTest, AReconfigurationMakesARunningWalkStartAgain) {
    Start("", {{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}});
    // In an array the first driver has the lower address: the sorted map keeps its order.
    FakeDriver drivers[2];
    FakeDriver& a = drivers[0];
    FakeDriver& b = drivers[1];
    a.Register();
    b.Register();
    Configuration c;
    c.Add(1);
    const size_t ca = c.Add(40, a.object()), cb = c.Add(41, b.object());
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {ca, cb});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    ASSERT_EQ(MapTasks(c), ERR_OK);
    std::vector<char> calls;
    Gate inA, release;
    a.onRead = [&](IoConnectorMap*, int32_t) -> RTS_UI32 {
        calls.push_back('a');
        if (calls.size() == 1) {
            inA.Open();
            release.Wait();
        }
        return ERR_OK;
    };
    b.onRead = [&](IoConnectorMap*, int32_t) -> RTS_UI32 {
        calls.push_back('b');
        return ERR_OK;
    };
    std::thread task([&] { IoMgrReadInputs(&c.maps[0]); });
    ASSERT_TRUE(inA.Wait());
    RTS_UI32 status = 0xFFFF;
    ASSERT_EQ(IoMgrReconfigure(&c.connectors[cb], &status), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&status, __ATOMIC_SEQ_CST) == IOMGR_RECONFIGURE_DONE; }));
    EXPECT_EQ(b.configurationCount, c.Count()) << "dropped, then configured again";
    release.Open();
    task.join();
    EXPECT_EQ(calls, (std::vector<char>{'a', 'a', 'b'})) << "the walk started again from its first entry";

    FakeDriver unregistered;
    c.connectors[cb].hIoDrv = unregistered.object();
    ASSERT_EQ(IoMgrReconfigure(&c.connectors[cb], &status), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&status, __ATOMIC_SEQ_CST) == IOMGR_RECONFIGURE_FAILED; }));
}

// A driver that raises an exception while it is reconfigured fails the job, and the job gives
// back what it held: the driver is not left disabled, and the mapping is not left locked.
TEST_F(IoMgrTest, AnExceptionInAReconfigurationLeavesNothingHeld) {
    Start("", {{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}});
    FakeDriver d;
    d.Register();
    Configuration c;
    c.Add(1);
    const size_t cd = c.Add(40, d.object());
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {cd});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    ASSERT_EQ(MapTasks(c), ERR_OK);
    std::atomic<int> raiseIn{0};  // 1: the new configuration, 2: the new mapping
    auto raise = [&](int where) {
        int expected = where;
        if (raiseIn.compare_exchange_strong(expected, 0)) {
            SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, 0, {});
        }
    };
    d.onUpdateConfiguration = [&](IoConfigConnector* list, int32_t) -> RTS_UI32 {
        if (list != nullptr) raise(1);
        return ERR_OK;
    };
    d.onUpdateMapping = [&](IoTaskMap* list, int32_t) -> RTS_UI32 {
        if (list != nullptr) raise(2);
        return ERR_OK;
    };
    for (int where : {1, 2}) {
        SCOPED_TRACE(where == 1 ? "in the configuration" : "in the mapping");
        raiseIn = where;
        RTS_UI32 status = 0xFFFF;
        ASSERT_EQ(IoMgrReconfigure(&c.connectors[cd], &status), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&status, __ATOMIC_SEQ_CST) == IOMGR_RECONFIGURE_FAILED; }));
        EXPECT_EQ(raiseIn.load(), 0) << "the driver raised";
        const int reads = d.reads.load();
        EXPECT_EQ(IoMgrReadInputs(&c.maps[0]), ERR_OK);
        EXPECT_EQ(d.reads.load(), reads + 1) << "the driver is not left disabled";
        const bool free = iomgr::S().mappingLock.try_lock();
        EXPECT_TRUE(free) << "the mapping is not left locked";
        if (free) iomgr::S().mappingLock.unlock();
    }
}

TEST_F(IoMgrTest, BusCyclesClaimSlotsAndSeeTheirType) {
    Start();
    FakeDriver locked, free;
    locked.Register();
    free.Register();
    IoMgrSetDriverProperties(free.object(), IODRV_PROP_NO_LOCKS);
    Configuration c;
    c.Add(1);
    const size_t cl = c.Add(40, locked.object()), cf = c.Add(41, free.object());
    c.Link();
    std::vector<RTS_UI32> types;
    std::mutex typesLock;
    auto recordType = [&](IoConfigConnector* pConnector) -> RTS_UI32 {
        RTS_RESULT result = ERR_FAILED;
        const RTS_UI32 type = IoMgrGetBusCycleType(pConnector, &result);
        std::lock_guard<std::mutex> guard(typesLock);
        types.push_back(result == ERR_OK ? type : 0xDEAD);
        return ERR_OK;
    };
    locked.onBusCycle = recordType;
    EXPECT_EQ(IoMgrStartBusCycle2(&c.connectors[cl], 5), ERR_OK);
    EXPECT_EQ(types, std::vector<RTS_UI32>{5});

    // Without locks three callers run at once; a fourth finds no slot.
    Gate release;
    std::atomic<int> inside{0};
    free.onBusCycle = [&](IoConfigConnector* pConnector) -> RTS_UI32 {
        recordType(pConnector);
        ++inside;
        release.Wait();
        return ERR_OK;
    };
    std::vector<std::thread> cycles;
    for (RTS_UI32 type = 1; type <= 3; ++type) {
        cycles.emplace_back([&, type] { IoMgrStartBusCycle2(&c.connectors[cf], type); });
    }
    ASSERT_TRUE(Eventually([&] { return inside.load() == 3; }));
    EXPECT_EQ(IoMgrStartBusCycle2(&c.connectors[cf], 4), ERR_NOT_SUPPORTED);
    release.Open();
    for (std::thread& t : cycles) t.join();
    std::sort(types.begin() + 1, types.end());
    EXPECT_EQ(types, (std::vector<RTS_UI32>{5, 1, 2, 3})) << "each caller sees its own type";
    EXPECT_EQ(IoMgrStartBusCycle2(&c.connectors[cf], 4), ERR_OK) << "the slots are free again";

    IoConfigConnector noDriver{40, 0, 0, nullptr, 0, nullptr, nullptr};
    EXPECT_EQ(IoMgrStartBusCycle2(&noDriver, 1), ERR_FAILED);
    EXPECT_EQ(IoMgrStartBusCycle2(nullptr, 1), ERR_PARAMETER);
    FakeDriver unknown;
    noDriver.hIoDrv = unknown.object();
    EXPECT_EQ(IoMgrStartBusCycle2(&noDriver, 1), ERR_NO_OBJECT);
}

// A fault inside a driver call leaves its thread through the try frame with the driver's call
// lock held; the exception handler, called on another thread, frees the driver for the next call.
TEST_F(IoMgrTest, TheExceptionHandlerFreesACallLockThatAFaultLeftBehind) {
    Start();
    FakeDriver d;
    d.Register();
    OneMap setup({&d});
    d.onRead = [&](IoConnectorMap*, int32_t) -> RTS_UI32 {
        if (d.reads.load() == 1) SysExceptGenerateException(SYSEXCEPT_CALLING_TASK, RTSEXCPT_ACCESS_VIOLATION, 0, {});
        return ERR_OK;
    };
    std::thread faulting([&] {
        SysExceptTryFrame frame;
        frame.entered = 0;
        SYSEXCEPT_SETJMP(&frame);
        while (SysExceptTry(&frame) == 0) IoMgrReadInputs(setup.map());
        EXPECT_EQ(SysExceptCatch(&frame), ERR_OK);
    });
    faulting.join();
    ASSERT_EQ(d.reads.load(), 1);

    std::atomic<bool> done{false};
    std::thread next([&] {
        IoMgrReadInputs(setup.map());
        done = true;
    });
    EXPECT_FALSE(Eventually([&] { return done.load(); }, 50)) << "the driver is still held";
    EXPECT_EQ(IoMgrExceptionHandler("App", RTSEXCPT_ACCESS_VIOLATION), ERR_OK);
    EXPECT_FALSE(Eventually([&] { return done.load(); }, 20)) << "only the I/O update error frees it";
    EXPECT_EQ(IoMgrExceptionHandler("App", RTSEXCPT_IOUPDATE_ERROR), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    next.join();
    EXPECT_EQ(d.reads.load(), 2);
}

// A driver that leaves the registry while a task is inside its call keeps its record until no
// call can be inside it any more: a driver registered meanwhile gets other memory.
TEST_F(IoMgrTest, ARecordIsReusedOnlyOnceNoCallIsInsideIt) {
    Start();
    FakeDriver a;
    IoDrvInstance* recordA = a.Register();
    OneMap setup({&a});
    Gate inside, release;
    a.onRead = [&](IoConnectorMap*, int32_t) -> RTS_UI32 {
        inside.Open();
        release.Wait();
        return ERR_OK;
    };
    std::thread task([&] { IoMgrReadInputs(setup.map()); });
    ASSERT_TRUE(inside.Wait());
    ASSERT_EQ(IoMgrUnregisterInstance(a.object()), ERR_OK);
    FakeDriver b;
    EXPECT_NE(b.Register(), recordA);
    release.Open();
    task.join();
    FakeDriver c;
    EXPECT_EQ(c.Register(), recordA) << "the record went back once the call had ended";
}

}  // namespace
