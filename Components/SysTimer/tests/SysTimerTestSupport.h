// The timers in a running component manager with a configuration file of their own, a probe
// that callbacks report to, and a frozen fake clock that tests move by hand.
#pragma once

#include "CMItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "PalTime.h"
#include "SysTimerItf.h"
#include "TestDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace timertest {

inline constexpr RTS_UI64 kMs = 1000000;

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& pred);

// What a callback saw.
struct Probe {
    std::atomic<int> calls{0};
    std::atomic<RTS_UINTPTR> param{0};
    std::atomic<RTS_UI32> threadId{0};
    std::atomic<SysTimerHandle> current{RTS_INVALID_HANDLE};
    std::mutex lock;
    std::vector<RTS_UI64> times;  // SysTimeGetNs at each call
};
// A native callback whose parameter is the probe.
void ProbeCallback(RTS_UINTPTR param);
// The probe of a callback that receives its timer's handle instead: set before the start.
extern Probe* g_handleProbe;
void HandleCallback(RTS_UINTPTR param);

// The fake clock, standing still until the test moves it; it starts at the real clock's value
// so that nothing that read the real clock before sees time run backwards.
class FrozenClock {
public:
    FrozenClock() : start_(pal::ClockNs()) { pal::fakeclock::Enable(start_, false); }
    ~FrozenClock() { pal::fakeclock::Disable(); }
    FrozenClock(const FrozenClock&) = delete;
    FrozenClock& operator=(const FrozenClock&) = delete;
    void At(RTS_UI64 offsetNs) const { pal::fakeclock::SetNs(start_ + offsetNs); }
    RTS_UI64 start() const { return start_; }

private:
    RTS_UI64 start_;
};

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // [SysTimer] settings, read at each start.
    static void SetInt(const char* key, RTS_I32 value);
    static void SetText(const char* key, const char* value);
    static void Remove(const char* key);

    // A stopped timer with ProbeCallback and the probe as parameter.
    static SysTimerHandle Create(Probe& probe, RTS_UI64 intervalNs, RTS_UI32 priority = 10);
    static SysTimerInfo* Info(SysTimerHandle hTimer) { return SysTimerGetInfo(hTimer, nullptr); }
    static RTS_UI32 OsTimer(SysTimerHandle hTimer) { return __atomic_load_n(&Info(hTimer)->osTimer, __ATOMIC_ACQUIRE); }

    // Entries of the default logger that contain the text.
    static size_t Logged(const std::string& text);

private:
    velmora::test::TestDir dir_;
};

}  // namespace timertest
