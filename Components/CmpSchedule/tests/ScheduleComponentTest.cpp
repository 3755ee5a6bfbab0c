// The scheduler's frame: its settings and how odd values are read, the features it confirms, its
// waits, the logger "ScheduleLog" and the IEC functions.
#include "CmpLogTestEntries.h"
#include "CmpScheduleInternal.h"
#include "CmpSettingsItf.h"
#include "SysTimeItf.h"
#include "TaskTestSupport.h"

using namespace tasktest;

namespace {

// The fixture adds nothing to TaskTest. Each test calls Start itself, because the settings under
// test come from the configuration text given there.
class ScheduleComponent : public TaskTest {};

TEST_F(ScheduleComponent, SettingsAndTheirOddValues) {
    struct Case {
        const char* config;
        RTS_UI32 intervalUs;
        RTS_UI32 mode;
        RTS_UI32 supervisor;
    };
    // An interval of 0 reads as 1000 us. Mode names are case-sensitive: "tick" leaves the
    // microsecond mode, "Tick" selects the tick mode. The last row reaches tick mode through
    // DontUseMicrosecondTiming, and there the configured WatchdogTimer does not take effect: the
    // supervisor is the schedule tick.
    for (const Case& c : {Case{"SchedulerInterval=0\n", 1000, SCHED_MODE_ID_MICROSECOND, SCHED_SUPERVISOR_ID_SCHEDULE_TICK},
                          Case{"SchedulerInterval=2000\nScheduling.Mode=tick\n", 2000, SCHED_MODE_ID_MICROSECOND,
                               SCHED_SUPERVISOR_ID_SCHEDULE_TICK},
                          Case{"Scheduling.Mode=Tick\nScheduling.TaskSupervisor=ScheduleTickTask\n", 1000,
                               SCHED_MODE_ID_TICK, SCHED_SUPERVISOR_ID_SCHEDULE_TICK_TASK},
                          Case{"DontUseMicrosecondTiming=1\nScheduling.TaskSupervisor=WatchdogTimer\n", 1000,
                               SCHED_MODE_ID_TICK, SCHED_SUPERVISOR_ID_SCHEDULE_TICK}}) {
        // Start and Stop enclose each row, so that every configuration is read by a fresh start.
        Start(std::string("[CmpSchedule]\n") + c.config);
        EXPECT_EQ(SchedGetScheduleIntervalUs(nullptr), c.intervalUs) << c.config;
        EXPECT_EQ(sched::S().settings.schedulingMode, c.mode) << c.config;
        EXPECT_EQ(sched::S().supervisor.load(), c.supervisor) << c.config;
        Stop();
    }
}

TEST_F(ScheduleComponent, TheOlderLoadLimitMovesToItsNewKey) {
    Start("[CmpSchedule]\nMaxProcessorLoad=70\n");
    EXPECT_EQ(sched::S().settings.loadMaximum, 70u);
    RTS_I32 value = 0;
    EXPECT_EQ(SettgGetIntValue(CMPSCHEDULE_SETTINGS_SECTION, SCHED_KEY_LOAD_MAXIMUM, &value, 0, 0), ERR_OK);
    EXPECT_EQ(value, 70);
    // The old key has to be gone, not merely copied: reading it now fails.
    EXPECT_NE(SettgGetIntValue(CMPSCHEDULE_SETTINGS_SECTION, SCHED_KEY_LOAD_MAXIMUM_LEGACY, &value, 0, 0), ERR_OK);
    // The settings file is checked as well, so the move must have been written out and not only
    // made in memory.
    const std::string file = runtime_->Dir().read("VelmoraControl.cfg");
    EXPECT_NE(file.find("ProcessorLoad.Maximum=70"), std::string::npos) << file;
    EXPECT_EQ(file.find("MaxProcessorLoad"), std::string::npos) << file;
}

TEST_F(ScheduleComponent, FeaturesWaitsAndTheInterval) {
    Start();
    // The argument is a set of bits, and one supported bit is enough: 0x9 is confirmed for its
    // 0x1, although 0x8 alone is refused below. The empty set is refused too.
    for (RTS_UI32 f : {0x1u, 0x2u, 0x4u, 0x7u, 0x9u}) EXPECT_EQ(SchedHasFeature(f), ERR_OK) << f;
    for (RTS_UI32 f : {0x0u, 0x8u, 0x10u}) EXPECT_EQ(SchedHasFeature(f), ERR_NOT_SUPPORTED) << f;

    RTS_UI64 us = 1500;
    EXPECT_EQ(SchedWaitSleep(&us), ERR_NOT_IMPLEMENTED) << "only whole milliseconds here";
    us = 2000;
    // Only a lower bound is checked, since a loaded machine may sleep longer. The unsigned
    // difference stays right when the millisecond counter wraps.
    const RTS_UI32 before = SysTimeGetMs();
    EXPECT_EQ(SchedWaitSleep(&us), ERR_OK);
    EXPECT_GE(SysTimeGetMs() - before, 2u);
    us = 0;
    EXPECT_EQ(SchedWaitSleep(&us), ERR_PARAMETER);
    EXPECT_EQ(SchedWaitSleep(nullptr), ERR_PARAMETER);
    us = 200;
    EXPECT_EQ(SchedWaitBusy(&us), ERR_OK);
    EXPECT_EQ(SchedWaitBusy(nullptr), ERR_PARAMETER);
    // The struct keeps the address of us, so the 1000 assigned afterwards is what the call waits
    // for.
    schedwaitsleep_struct iec{&us, ERR_OK};
    us = 1000;
    schedwaitsleep(&iec);
    EXPECT_EQ(iec.SchedWaitSleep, ERR_OK);

    // Zero is accepted here and brings back 1000 us, the same value that SchedulerInterval=0
    // gives.
    EXPECT_EQ(SchedSetScheduleIntervalUs(0), ERR_OK);
    EXPECT_EQ(SchedGetScheduleIntervalUs(nullptr), 1000u);
    EXPECT_EQ(SchedSetScheduleIntervalUs(4000), ERR_OK);
    EXPECT_EQ(SchedGetScheduleIntervalUs(nullptr), 4000u);
}

TEST_F(ScheduleComponent, TheIecFunctionsCheckTheHandlesTheyAreGiven) {
    Start();
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Main"}), Task({.name = "Other"})});
    RTS_RESULT result = ERR_FAILED;
    // An IEC function takes a single struct holding both its inputs and its return value, so the
    // test reads the outcome from the struct after the call.
    schedgetnumoftasks_struct count{app, &result, 0};
    schedgetnumoftasks(&count);
    EXPECT_EQ(count.SchedGetNumOfTasks, 2);
    schedgettaskhandlebyname_struct byName{const_cast<char*>("Other"), &result, nullptr};
    schedgettaskhandlebyname(&byName);
    EXPECT_EQ(byName.SchedGetTaskHandleByName, IecTaskGetHandle("App1", "Other", nullptr)->hSchedTask);
    schedgetcurrenttask_struct current{&result, nullptr};
    schedgetcurrenttask(&current);
    EXPECT_EQ(current.SchedGetCurrentTask, sched::InvalidSchedTask()) << "the test's thread is no IEC task";

    // The tasks were described without an interval, so the 10000 us expected below is a default.
    RTS_UI32 interval = 0;
    schedgettaskinterval_struct get{byName.SchedGetTaskHandleByName, &interval, ERR_FAILED};
    schedgettaskinterval(&get);
    EXPECT_EQ(get.SchedGetTaskInterval, ERR_OK);
    EXPECT_EQ(interval, 10000u);
    // A non-null pointer to zeroed memory that the scheduler never handed out.
    RTS_UI32 forged[8] = {};
    // The return field starts as ERR_OK, so ERR_PARAMETER can only have been written by the call.
    get = {reinterpret_cast<SchedTask*>(forged), &interval, ERR_OK};
    schedgettaskinterval(&get);
    EXPECT_EQ(get.SchedGetTaskInterval, ERR_PARAMETER) << "no record of the scheduler";
    schedtaskresume_struct resume{reinterpret_cast<SchedTask*>(forged), ERR_OK};
    schedtaskresume(&resume);
    EXPECT_EQ(resume.SchedTaskResume, ERR_PARAMETER);
    // The refused resume has left the first word of the foreign memory as it was.
    EXPECT_EQ(forged[0], 0u);
}

TEST_F(ScheduleComponent, TheLoggerRecordsTicksAndTaskSwitches) {
    Start("[CmpSchedule]\nEnableLogger=1\n");
    RTS_HANDLE hLogger = LogOpen(SCHED_LOGGER_NAME, nullptr);
    ASSERT_NE(hLogger, RTS_INVALID_HANDLE);
    ApplicationRecord* app = App("App1");
    Setup(app, {Task({.name = "Main", .intervalUs = 2000})});
    // Searches this logger's entries only, so equal text in another log does not count.
    auto logged = [hLogger](const char* needle) {
        return !cmplog::testing::EntriesWith(needle, hLogger).empty();
    };
    // The entries appear while the scheduler and the task run, hence the polling instead of a
    // single look.
    EXPECT_TRUE(Eventually([&] { return logged("#### Schedule tick ####"); }));
    // The arrows are stored escaped, while the task tags stay plain markup; the needle has to
    // match that stored form.
    EXPECT_TRUE(Eventually([&] { return logged("    <task>Main</task>: Task end &lt;-"); }));
    EXPECT_TRUE(Eventually([&] { return logged("    <task>Main</task>: Task start-&gt;"); }));
    const LogEntry entry = cmplog::testing::EntriesWith("#### Schedule tick ####", hLogger).front();
    EXPECT_EQ(entry.CmpId, CMPID_CmpSchedule);
    EXPECT_EQ(entry.ClassId, static_cast<RTS_UI32>(LOG_TIMEREL));
    LogClose(hLogger);
}

}  // namespace
