// The components under SysTask brought up once per test binary, a configuration file of
// their own, and small task bodies the tests share.
#pragma once

#include "CmpEventMgrItf.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tasktest {

// Polls a condition for up to five seconds of real time.
bool Eventually(const std::function<bool()>& pred);

// [SysTask] settings in the test's configuration file.
void SetSetting(const char* key, RTS_I32 value);
void RemoveSetting(const char* key);
// Runs SysTask's CH_INIT3 again (reads "StackSize").
void RereadSettings();

// Records the posts of one SysTask event.
class EventLog {
public:
    explicit EventLog(RTS_UI32 eventId);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    struct Post {
        RTS_UI32 paramId;
        SysTaskHandle hTask;
        RTS_UI32 interval;
        RTS_UI32 threadId;
    };
    std::vector<Post> posts();
    size_t count(SysTaskHandle hTask);

private:
    static void Callback(EventParameter* p);
    RTS_HANDLE event_;
    std::mutex lock_;
    std::vector<Post> posts_;
};

// What the shared bodies report.
struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<uint64_t> loops{0};
    std::atomic<bool> release{false};  // lets a stubborn body end
    std::atomic<SysTaskHandle> current{RTS_INVALID_HANDLE};
    std::atomic<RTS_UI32> threadId{0};
};

// The pattern: Enter, loop until the exit request, Leave, End.
RTS_UI32 PoliteBody(SysTaskEntryParam* p);
// Ignores the exit request; loops until released, then ends properly.
RTS_UI32 StubbornBody(SysTaskEntryParam* p);
// Returns without SysTaskEnd as soon as it is asked to exit.
RTS_UI32 ForgetfulBody(SysTaskEntryParam* p);
// Blocks every signal and ignores the exit request until released, then ends properly.
RTS_UI32 UnstoppableBody(SysTaskEntryParam* p);
// Enter, End, return at once.
RTS_UI32 QuickBody(SysTaskEntryParam* p);
// The pattern, sleeping ten minutes at a time with SysTaskWaitSleep.
RTS_UI32 SleepyBody(SysTaskEntryParam* p);

// Creates a task running body with the given parameter, resumed unless asked not to.
SysTaskHandle StartTask(const char* name, PFSYSTASKENTRY body, void* probe, RTS_UI32 priority = 128,
                        RTS_UI32 intervalUs = 0, bool resume = true);

RTS_UI32 FlagsOf(SysTaskHandle hTask);
bool IsUsable(SysTaskHandle hTask);

}  // namespace tasktest
