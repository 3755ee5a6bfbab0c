// The configuration application and the updates: who may configure, the mapping sorted by
// driver with its run lengths, drivers that fail an update, the watchdog interval taken from
// the drivers' watchdog times, the watchdog task and the comm-cycle fallback.
#include "IoMgrTestSupport.h"

#include "CmpIoMgrInternal.h"
#include "IoDrvSim.h"
#include "PalTime.h"

using namespace iotest;

namespace {

TEST_F(IoMgrTest, OneApplicationAtATimeOwnsTheConfiguration) {
    Start();
    EXPECT_EQ(IoMgrRegisterConfigApplication("Alpha"), ERR_OK);
    EXPECT_EQ(IoMgrRegisterConfigApplication("Beta"), ERR_DUPLICATE);
    EXPECT_EQ(Logged("Io-Config not possible in <app>Beta</app>"), 1u);
    RTS_I32 length = 0;
    EXPECT_EQ(IoMgrGetConfigApplication(nullptr, &length), ERR_OK);
    EXPECT_EQ(length, 6);
    char small[3];
    length = sizeof(small);
    EXPECT_EQ(IoMgrGetConfigApplication(small, &length), ERR_BUFFERSIZE);
    EXPECT_EQ(IoMgrUnregisterConfigApplication("Beta"), ERR_FAILED);
    EXPECT_EQ(IoMgrUnregisterConfigApplication("Alpha"), ERR_OK);
    EXPECT_EQ(IoMgrGetConfigApplication(nullptr, &length), ERR_NO_OBJECT);

    // An update under another name while one is registered changes nothing.
    FakeDriver d;
    d.Register();
    Configuration c;
    c.Add(1);
    c.Add(40, d.object());
    c.Link();
    ASSERT_EQ(Configure(c, "Alpha"), ERR_OK);
    EXPECT_EQ(Configure(c, "Beta"), ERR_PARAMETER);
    EXPECT_EQ(d.updateConfigurations.load(), 1);
    EXPECT_EQ(Logged("Io-Config not possible in <app>Beta</app>"), 2u);
    EXPECT_EQ(IoMgrUpdateConfiguration2(nullptr, 0, "Alpha"), ERR_OK);
    EXPECT_EQ(d.configurationCount, 0) << "the empty configuration";
    EXPECT_EQ(IoMgrGetConfigApplication(nullptr, &length), ERR_NO_OBJECT);
}

TEST_F(IoMgrTest, TaskMapsAreSortedByDriverWithTheLengthOfEachRun) {
    Start();
    // In an array the first driver has the lower address.
    FakeDriver drivers[2];
    FakeDriver& a = drivers[0];
    FakeDriver& b = drivers[1];
    a.Register();
    b.Register();
    Configuration c;
    c.Add(1);
    const size_t ca1 = c.Add(40, a.object()), cb = c.Add(41, b.object()), ca2 = c.Add(40, a.object());
    c.Map(3, IO_TASKMAP_TYPE_INPUTS, {ca1, cb, ca2});
    c.Map(3, IO_TASKMAP_TYPE_OUTPUTS, {});
    c.Link();
    ASSERT_EQ(MapTasks(c), ERR_OK);
    const IoConnectorMap* e = c.maps[0].pConnectorMaps;
    EXPECT_EQ(e[0].pConnector, &c.connectors[ca1]);
    EXPECT_EQ(e[1].pConnector, &c.connectors[ca2]);
    EXPECT_EQ(e[2].pConnector, &c.connectors[cb]);
    EXPECT_EQ(e[0].NumEntries, 2u);
    EXPECT_EQ(e[2].NumEntries, 1u);
    EXPECT_EQ(a.mapping, c.maps.data());
    EXPECT_EQ(b.mappingCount, 2);

    RTS_RESULT result = ERR_FAILED;
    EXPECT_TRUE(IoMgrHasTaskIOs(3, IO_TASKMAP_TYPE_INPUTS, &result));
    EXPECT_FALSE(IoMgrHasTaskIOs(3, IO_TASKMAP_TYPE_OUTPUTS, &result)) << "an output map without entries";
    EXPECT_EQ(result, ERR_OK);
    EXPECT_FALSE(IoMgrHasTaskIOs(4, IO_TASKMAP_TYPE_INPUTS, &result));
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(IoMgrTest, WithoutSortingTheMapKeepsItsOrder) {
    Start("[CmpIoMgr]\nDisableTaskMapListSorting=1\n");
    FakeDriver drivers[2];
    drivers[0].Register();
    drivers[1].Register();
    Configuration c;
    c.Add(1);
    const size_t ca1 = c.Add(40, drivers[0].object()), cb = c.Add(41, drivers[1].object()),
                 ca2 = c.Add(40, drivers[0].object());
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {ca1, cb, ca2});
    c.Link();
    ASSERT_EQ(MapTasks(c), ERR_OK);
    const IoConnectorMap* e = c.maps[0].pConnectorMaps;
    EXPECT_EQ(e[1].pConnector, &c.connectors[cb]);
    EXPECT_EQ(e[0].NumEntries, 1u);
    EXPECT_EQ(e[1].NumEntries, 1u);
    EXPECT_EQ(e[2].NumEntries, 1u);
}

TEST_F(IoMgrTest, DriversThatFailAnUpdateAreLoggedAndTheOthersStillUpdated) {
    Start();
    FakeDriver failing("Failing"), fine;
    failing.Register();
    fine.Register();
    failing.onUpdateConfiguration = [](IoConfigConnector*, int32_t) -> RTS_UI32 { return ERR_NO_MEMORY; };
    failing.onUpdateMapping = [](IoTaskMap*, int32_t) -> RTS_UI32 { return ERR_OUT_OF_RANGE; };
    Configuration c;
    c.Add(1, failing.object());
    c.Add(40, fine.object());
    c.Map(0, IO_TASKMAP_TYPE_INPUTS, {1});
    c.Link();
    EXPECT_EQ(Configure(c), ERR_NO_MEMORY);
    EXPECT_EQ(fine.configurationCount, 2);
    EXPECT_EQ(Logged("Update configuration failed from driver <iodriver>Failing</iodriver>"), 1u);
    EXPECT_EQ(MapTasks(c), ERR_OUT_OF_RANGE);
    EXPECT_EQ(fine.mappingCount, 1);
    EXPECT_EQ(Logged("Update mapping failed from driver <iodriver>Failing</iodriver>"), 1u);
    EXPECT_EQ(c.connectors[0].Flags, IO_CONNECTOR_FLAG_CONFIGURED) << "a root with a driver";

    // A driver whose code raised an exception: every driver drops its configuration.
    failing.onUpdateConfiguration = [](IoConfigConnector* list, int32_t) -> RTS_UI32 {
        return list != nullptr ? ERR_EXCEPTION : ERR_OK;
    };
    EXPECT_EQ(Configure(c), ERR_EXCEPTION);
    EXPECT_EQ(fine.configurationCount, 0);
    EXPECT_EQ(failing.configurationCount, 0);
}

// The watchdog interval is a third of the shortest watchdog time below 300 ms; the task that
// triggers the drivers runs only while one asks for it, and the comm cycle does the work without it.
TEST_F(IoMgrTest, TheWatchdogIntervalFollowsTheDriversWatchdogTimes) {
    Start();
    FakeDriver d;
    d.Register();
    IoMgrSetDriverProperties(d.object(), IODRV_PROP_WATCHDOG);
    RTS_UI16 time = 30;
    Configuration c;
    c.Add(1);
    c.Add(40, d.object(),
          {IoConfigParameter{IO_PARAMETER_ID_WATCHDOG_TIME, reinterpret_cast<uintptr_t>(&time), IO_PARAMETER_TYPE_WORD,
                             16, IO_PARAMETER_FLAG_POINTER, 0}});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(iomgr::S().watchdogIntervalMs.load(), 10u);
    EXPECT_NE(iomgr::S().hWatchdogTask, RTS_INVALID_HANDLE);
    EXPECT_TRUE(Eventually([&] { return d.watchdogTriggers.load() >= 3; })) << "the task triggers the driver";

    time = 600;
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(iomgr::S().watchdogIntervalMs.load(), 100u);

    // A third of 2 ms is no sleep at all: the task, above most IEC tasks, would never leave the CPU.
    time = 2;
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(iomgr::S().watchdogIntervalMs.load(), 1u);

    // Without the watchdog property the task is not needed.
    IoMgrSetDriverProperty(d.object(), IODRV_PROP_WATCHDOG, 0);
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(iomgr::S().hWatchdogTask, RTS_INVALID_HANDLE);
}

TEST_F(IoMgrTest, ADriverIsTriggeredOnceAQuarterOfItsWatchdogTimeHasPassed) {
    Start();
    FakeDriver d, silent;
    d.Register();
    silent.Register();
    IoMgrSetDriverProperties(d.object(), IODRV_PROP_WATCHDOG);
    IoMgrSetDriverProperties(silent.object(), IODRV_PROP_WATCHDOG);
    RTS_UI16 time = 40, zero = 0;
    Configuration c;
    c.Add(1);
    auto watchdog = [](RTS_UI16* p) {
        return IoConfigParameter{IO_PARAMETER_ID_WATCHDOG_TIME, reinterpret_cast<uintptr_t>(p), IO_PARAMETER_TYPE_WORD,
                                 16, IO_PARAMETER_FLAG_POINTER, 0};
    };
    c.Add(40, d.object(), {watchdog(&time)});
    c.Add(40, silent.object(), {watchdog(&zero)});
    c.Link();
    ASSERT_EQ(Configure(c), ERR_OK);
    EXPECT_EQ(iomgr::S().watchdogIntervalMs.load(), 13u);
    // From here the test moves the clock; without the task the comm cycle's routine triggers.
    iomgr::StopWatchdogTask(IOMGR_TASK_EXIT_TIMEOUT_MS);
    pal::fakeclock::Enable(pal::ClockNs(), false);
    // The task may have triggered the driver just before it ended: past a quarter from then, so
    // that the first trigger below is the one the test counts from.
    pal::fakeclock::AdvanceMs(11);
    iomgr::WatchdogTriggerRoutine();
    const int first = d.watchdogTriggers.load();
    iomgr::WatchdogTriggerRoutine();
    EXPECT_EQ(d.watchdogTriggers.load(), first) << "no time has passed";
    pal::fakeclock::AdvanceMs(10);
    iomgr::WatchdogTriggerRoutine();
    EXPECT_EQ(d.watchdogTriggers.load(), first) << "10 ms are not more than a quarter of 40";
    pal::fakeclock::AdvanceMs(1);
    iomgr::CommCycleFallbacks();
    EXPECT_EQ(d.watchdogTriggers.load(), first + 1);
    pal::fakeclock::Disable();
    EXPECT_EQ(silent.watchdogTriggers.load(), 0) << "a watchdog time of 0 is never triggered";
}

}  // namespace
