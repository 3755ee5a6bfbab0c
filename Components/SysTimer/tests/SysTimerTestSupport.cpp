/*
 * Runs timer tests inside a component manager started from a fixed list of components and lets
 * callbacks report what they saw. A callback stores the time, its thread, its parameter and the
 * current timer in a probe, while the test thread polls that probe until the expected count
 * appears. The helpers for settings, timers and log entries call into the started components, so
 * they work only between SetUp and TearDown.
 */
#include "SysTimerTestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "CmpMemPoolItf.h"
#include "PalThread.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysIntItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace timertest {

Probe* g_handleProbe = nullptr;

bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final sleep, so that a condition met during it still counts.
    return pred();
}

namespace {

void Record(Probe& probe, RTS_UINTPTR param) {
    RTS_UI64 now = 0;
    SysTimeGetNs(&now);
    probe.param = param;
    probe.threadId = pal::CurrentThreadId();
    probe.current = SysTimerGetCurrent(nullptr);
    {
        // The vector is not atomic like the other fields, so tests take this lock too before they
        // read it.
        std::lock_guard<std::mutex> guard(probe.lock);
        probe.times.push_back(now);
    }
    // Counted last: a test that sees the new count finds the time and the other fields of that
    // call already stored.
    probe.calls.fetch_add(1);
}

}  // namespace

void ProbeCallback(RTS_UINTPTR param) { Record(*reinterpret_cast<Probe*>(param), param); }

void HandleCallback(RTS_UINTPTR param) { Record(*g_handleProbe, param); }

void TimerTest::SetUp() {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"SysCpuHandling", SysCpuHandling__Entry, 1},
        {"SysEvent", SysEvent__Entry, 1},
        {"SysInt", SysInt__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},
        {"SysTask", SysTask__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {"SysTimer", SysTimer__Entry, 1},
        {nullptr, nullptr, 0},
    };
    dir_.write("timers.cfg", "[SysTimer]\n");
    ASSERT_EQ(CMInit3(dir_.file("timers.cfg").c_str(), table, 0), ERR_OK);
    // Past the start-up: try frames hang from the anchors of tasks and timers again.
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
}

void TimerTest::TearDown() {
    CMExit();
    pal::fakeclock::Disable();
}

void TimerTest::SetInt(const char* key, RTS_I32 value) {
    ASSERT_EQ(SettgSetIntValue(SYSTIMER_SETTINGS_SECTION, key, value, 10), ERR_OK);
}

void TimerTest::SetText(const char* key, const char* value) {
    // The length leaves out the terminating zero.
    ASSERT_EQ(SettgSetStringValue(SYSTIMER_SETTINGS_SECTION, key, value, static_cast<RTS_I32>(strlen(value))), ERR_OK);
}

void TimerTest::Remove(const char* key) { SettgRemoveKey(SYSTIMER_SETTINGS_SECTION, key); }

SysTimerHandle TimerTest::Create(Probe& probe, RTS_UI64 intervalNs, RTS_UI32 priority) {
    RTS_RESULT result = ERR_FAILED;
    SysTimerHandle h = SysTimerCreateCallback(ProbeCallback, reinterpret_cast<RTS_UINTPTR>(&probe), 0, intervalNs,
                                              priority, nullptr, &result);
    // EXPECT rather than ASSERT: fatal assertions return without a value, which a function with a
    // result does not allow.
    EXPECT_EQ(result, ERR_OK);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    return h;
}

size_t TimerTest::Logged(const std::string& text) {
    return cmplog::testing::CountLogged(CMPID_SysTimer, text);
}

}  // namespace timertest
