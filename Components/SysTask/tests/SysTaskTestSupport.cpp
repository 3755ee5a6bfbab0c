/*
 * Starts the runtime components through a gtest environment registered during static
 * initialisation, so tests need no start-up call of their own. StartTask hands a Probe to one of
 * the task bodies; the body reports into its atomics from the task's thread while the test polls
 * them, usually through Eventually. The probe therefore has to outlive the task. EventLog gathers
 * event posts from whichever thread makes them, under its own lock. Settings helpers work on the
 * [SysTask] section of the temporary configuration file, and RereadSettings repeats a start-up
 * hook on the same component record the environment used.
 */
#include "SysTaskTestSupport.h"

#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "PalTime.h"
#include "SysExceptItf.h"
#include "TestDir.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace tasktest {

namespace {

ComponentEntryRecord Enter(PF_COMPONENT_ENTRY entry) {
    ComponentEntryRecord record{};
    EXPECT_EQ(entry(&record), ERR_OK);
    return record;
}

// The entry runs once, on first use; the environment and RereadSettings then share the same
// record.
ComponentEntryRecord& TaskComponent() {
    static ComponentEntryRecord record = Enter(SysTask__Entry);
    return record;
}

// The start-up of the components SysTask stands on, in the runtime's hook order, with a
// configuration file of its own.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        ComponentEntryRecord pool = Enter(CmpMemPool__Entry);
        ASSERT_EQ(pool.HookFunction(CH_PREINIT, 0, 0), ERR_OK);
        ASSERT_EQ(pool.HookFunction(CH_INIT, 0, 0), ERR_OK);

        dir_ = new velmora::test::TestDir;
        dir_->write("tasks.cfg", "[SysTask]\r\n");
        // The file is written and named before CmpSettings gets its CH_INIT, so the hook meets a
        // configuration that already exists.
        ASSERT_EQ(SettgSetDatabaseName(dir_->file("tasks.cfg").c_str()), ERR_OK);
        ComponentEntryRecord settings = Enter(CmpSettings__Entry);
        ASSERT_EQ(settings.HookFunction(CH_INIT, 0, 0), ERR_OK);

        ComponentEntryRecord except = Enter(SysExcept__Entry);
        ComponentEntryRecord& task = TaskComponent();
        // Both components finish a hook before either sees the next one, with SysExcept ahead of
        // SysTask each time.
        for (RTS_UI32 hook : {CH_PREINIT, CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_FINISHED}) {
            ASSERT_EQ(except.HookFunction(hook, 0, 0), ERR_OK);
            ASSERT_EQ(task.HookFunction(hook, 0, 0), ERR_OK);
        }
    }

    void TearDown() override {
        // Still null if SetUp stopped at an early assertion; deleting null does nothing.
        delete dir_;
        dir_ = nullptr;
    }

private:
    velmora::test::TestDir* dir_ = nullptr;  // lives as long as the tests
};

// The variable exists for its initialiser, which runs before main. Gtest takes ownership of the
// environment and deletes it.
const auto* const s_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

bool Eventually(const std::function<bool()>& pred) {
    // Each sleep takes at least 1 ms of real time, independent of the fake clock, so the limit can
    // stretch beyond five seconds. The check after the loop covers the last sleep.
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

void SetSetting(const char* key, RTS_I32 value) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(SettgSetIntValue(SYSTASK_SETTINGS_SECTION, key, value, 16), ERR_OK);
}

// The result is ignored, so a key that was never set can be removed as well.
void RemoveSetting(const char* key) { SettgRemoveKey(SYSTASK_SETTINGS_SECTION, key); }

void RereadSettings() { ASSERT_EQ(TaskComponent().HookFunction(CH_INIT3, 0, 0), ERR_OK); }

EventLog::EventLog(RTS_UI32 eventId) {
    event_ = EventOpen(eventId, CMPID_SysTask, nullptr);
    EXPECT_NE(event_, RTS_INVALID_HANDLE);
    // The object's own address is the user parameter, which is why copying is deleted. The
    // destructor unregisters with the same pair.
    EXPECT_EQ(EventRegisterCallbackFunction2(event_, Callback, 0, this), ERR_OK);
}

EventLog::~EventLog() { EventUnregisterCallbackFunction2(event_, Callback, this); }

void EventLog::Callback(EventParameter* p) {
    auto* self = static_cast<EventLog*>(p->pUserParameter);
    Post post{p->usParamId, RTS_INVALID_HANDLE, 0, pal::CurrentThreadId()};
    // The event id decides which record pParameter points to. An event with yet another record
    // type needs its own branch before the general cast; posts of the priority mapping event keep
    // the invalid handle.
    if (p->EventId == EVT_SysTaskSetInterval) {
        auto* param = static_cast<EVTPARAM_SysTaskInterval*>(p->pParameter);
        post.hTask = param->pInterval->hTask;
        post.interval = param->pInterval->intervalUs;
    } else if (p->EventId != EVT_SysTaskGetConfiguredPriority) {
        post.hTask = static_cast<EVTPARAM_SysTask*>(p->pParameter)->hTask;
    }
    std::lock_guard<std::mutex> guard(self->lock_);
    self->posts_.push_back(post);
}

std::vector<EventLog::Post> EventLog::posts() {
    // Returns a copy, so callers can walk it while further posts arrive.
    std::lock_guard<std::mutex> guard(lock_);
    return posts_;
}

size_t EventLog::count(SysTaskHandle hTask) {
    size_t n = 0;
    // Goes through posts() without holding the lock, since std::mutex must not be locked twice by
    // one thread.
    for (const Post& post : posts()) n += post.hTask == hTask ? 1 : 0;
    return n;
}

namespace {

Probe* ProbeOf(SysTaskEntryParam* p) { return static_cast<Probe*>(p->pParam); }

void Started(SysTaskEntryParam* p) {
    Probe* probe = ProbeOf(p);
    SysTaskHandle current = RTS_INVALID_HANDLE;
    SysTaskGetCurrent(&current);
    probe->current = current;
    probe->threadId = pal::CurrentThreadId();
    // Set last: a test that sees started also finds current and threadId filled in.
    probe->started = 1;
}

}  // namespace

RTS_UI32 PoliteBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    Started(p);
    // exitRequest is a plain field that another thread changes while this loop runs, hence the
    // atomic load.
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        ++ProbeOf(p)->loops;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    SysTaskLeave(p->hTask);
    // Set before SysTaskEnd, so finished means that the body got this far, not that the task is
    // gone.
    ProbeOf(p)->finished = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_UI32 StubbornBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    Started(p);
    // Only the probe's release flag ends this loop, so a test has to set it to let the thread go.
    while (!ProbeOf(p)->release) {
        ++ProbeOf(p)->loops;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    SysTaskLeave(p->hTask);
    ProbeOf(p)->finished = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_UI32 ForgetfulBody(SysTaskEntryParam* p) {
    // Neither Enter nor Leave is called here either; the body just returns.
    Started(p);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ProbeOf(p)->finished = 1;
    return 0;
}

RTS_UI32 UnstoppableBody(SysTaskEntryParam* p) {
    sigset_t all;
    sigfillset(&all);
    // The mask applies to this thread only and is set before Started runs, so a test that sees
    // started knows the signals are blocked. SIGKILL and SIGSTOP cannot be blocked.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    return StubbornBody(p);
}

RTS_UI32 SleepyBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    // The exit request is looked at only between sleeps of 600000 ms, so a prompt end depends on
    // the wait returning early.
    Started(p);
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) SysTaskWaitSleep(p->hTask, 600000);
    SysTaskLeave(p->hTask);
    ProbeOf(p)->finished = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

RTS_UI32 QuickBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    Started(p);
    SysTaskLeave(p->hTask);
    ProbeOf(p)->finished = 1;
    SysTaskEnd(p->hTask, 0);
    return 0;
}

SysTaskHandle StartTask(const char* name, PFSYSTASKENTRY body, void* probe, RTS_UI32 priority, RTS_UI32 intervalUs,
                        bool resume) {
    // Starts as ERR_FAILED so that success has to be reported by SysTaskCreate itself.
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate(name, body, probe, priority, intervalUs, 0, nullptr, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_NE(h, RTS_INVALID_HANDLE);
    if (resume && h != RTS_INVALID_HANDLE) {
        EXPECT_EQ(SysTaskResume(h), ERR_OK);
    }
    return h;
}

RTS_UI32 FlagsOf(SysTaskHandle hTask) {
    SysTaskInfo* info = nullptr;
    // 0 also stands for a handle without task information; IsUsable tells the two cases apart.
    if (SysTaskGetInfo(hTask, &info) != ERR_OK) return 0;
    return __atomic_load_n(&info->flags, __ATOMIC_ACQUIRE);
}

bool IsUsable(SysTaskHandle hTask) {
    SysTaskInfo* info = nullptr;
    return SysTaskGetInfo(hTask, &info) == ERR_OK;
}

}  // namespace tasktest
