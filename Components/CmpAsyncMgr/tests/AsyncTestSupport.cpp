/*
 * Boots a component manager from a static table in which a small fake component takes the
 * application manager's place, and supplies jobs whose runs can be checked. Start writes the
 * configuration file, clears the journal and initialises the runtime; the fake's hook then creates
 * the events that PostApplicationEvent posts, and deletes them at exit. Jobs report through Note
 * into the global journal, which Order reads back under the same lock. Globals outlive a fixture:
 * Start resets the journal and the exit flag, but leaves g_app as the last test left it.
 */
#include "AsyncTestSupport.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "IecOutsideCall.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "SysCpuHandlingItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace asynctest {

FakeApplication g_app;
Journal g_journal;
std::atomic<bool> g_exitPastTasks{false};

namespace {

// Slot i holds the event made from kAppEventIds[i]; PostApplicationEvent relies on this order.
std::atomic<RTS_HANDLE> g_appEvents[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
constexpr RTS_UI32 kAppEventIds[2] = {ASYNC_EVT_APP_AFTER_STOP, ASYNC_EVT_APP_BEFORE_EXIT};

namespace fakeapp {

bool InApp(const void* p) {
    auto at = static_cast<const RTS_VOID_FCTPTR*>(p);
    // The range is half open: cells + 7 belongs to the application, cells + 8 does not. The null
    // check matters because code starts out null, so a null address would otherwise match it.
    return (at >= g_app.cells && at < g_app.cells + 8) ||
           (p != nullptr && reinterpret_cast<RTS_VOID_FCTPTR>(const_cast<void*>(p)) == g_app.code.load());
}
RTS_HANDLE AppGetApplicationByAreaAddress(void* pAddress, RTS_RESULT* pResult) {
    RtsSetResult(pResult, InApp(pAddress) ? ERR_OK : ERR_FAILED);
    return InApp(pAddress) ? static_cast<RTS_HANDLE>(&g_app) : nullptr;
}
// The IEC task layer's call from outside the tasks, counted in the application as the real one
// counts it, and the application manager's end of such a call.
RTS_RESULT IecTaskCallIecFuncWithParams(IecTask*, ApplicationRecord* pApp, RTS_VOID_FCTPTR pfIecFunc, void* pParam,
                                        RTS_UI32 ulParamSize) {
    const bool counted = pApp == reinterpret_cast<ApplicationRecord*>(&g_app);
    // Raised before the call and lowered after it, so another thread can see the count above zero
    // while the code runs.
    if (counted) ++g_app.outsideCalls;
    const RTS_RESULT result = SysCpuCallIecFuncWithParams(pfIecFunc, pParam, ulParamSize);
    if (counted) --g_app.outsideCalls;
    return result;
}
RTS_RESULT IecTaskRunOutsideCall(ApplicationRecord* pApp, RTS_VOID_FCTPTR, void (*pfRun)(void*), void* pContext) {
    const bool counted = pApp == reinterpret_cast<ApplicationRecord*>(&g_app);
    if (counted) ++g_app.outsideCalls;
    pfRun(pContext);
    if (counted) --g_app.outsideCalls;
    return ERR_OK;
}
void AppLeaveOutsideCall(ApplicationRecord* pApp) {
    // Lowers the count without raising it, so it must balance a call whose own decrement is not
    // reached. With both, one call would take the count from 0 to 1 and then to -1.
    if (pApp == reinterpret_cast<ApplicationRecord*>(&g_app)) --g_app.outsideCalls;
}
cmpframe::CmLink& Link() {
    static cmpframe::CmLink link;
    return link;
}
RTS_RESULT Export() {
    static const ApiExportRow rows[] = {
        RTS_EXPORT_ROW(AppGetApplicationByAreaAddress, 0, 0),
        RTS_EXPORT_ROW(IecTaskCallIecFuncWithParams, 0, 0),
        RTS_EXPORT_ROW(IecTaskRunOutsideCall, 0, 0),
        RTS_EXPORT_ROW(AppLeaveOutsideCall, 0, 0),
        RTS_EXPORT_END,
    };
    return Link().RegisterExports(nullptr, rows);
}
RTS_UI32 Version() { return RTS_CMP_VERSION; }
// The application manager's events exist before the job manager opens them in CH_INIT3.
RTS_RESULT Hook(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    if (hook == CH_INIT) {
        for (int i = 0; i < 2; ++i) g_appEvents[i] = EventCreate(kAppEventIds[i], ASYNC_CMPID_APP, nullptr);
    }
    if (hook == CH_EXIT3) g_exitPastTasks = true;
    if (hook == CH_EXIT) {
        for (auto& event : g_appEvents) {
            // The exchange empties the slot before the delete, so a handle is deleted once and a
            // later post fails its assertion instead of using it.
            RTS_HANDLE h = event.exchange(RTS_INVALID_HANDLE);
            if (h != RTS_INVALID_HANDLE) EventDelete(h);
        }
    }
    return ERR_OK;
}
RTS_RESULT Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, Link(), {0x7E01, Export, Version, Hook});
}

}  // namespace fakeapp

void Note(int id) {
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    std::string name;
    if (SysTaskGetCurrent(&hTask) == ERR_OK) {
        const char* text = SysTaskGetName(hTask, nullptr);
        if (text != nullptr) name = text;
    }
    // One lock spans the three appends, so index i describes the same run in each vector.
    std::lock_guard<std::mutex> guard(g_journal.lock);
    g_journal.order.push_back(id);
    g_journal.threads.push_back(name);
    g_journal.threadIds.push_back(pal::CurrentThreadId());
}

}  // namespace

namespace {
RTS_UI64 g_fakeHighWater = 0;
}  // namespace

void EnableFakeClock(bool autoAdvance) {
    const RTS_UI64 now = pal::ClockNs();
    // Starts 1 ms past the mark if the clock is not beyond it: with a mark of 8000000 ns, a
    // reading of 5000000 starts at 9000000, while 12000000 is used as it is.
    pal::fakeclock::Enable(now > g_fakeHighWater ? now : g_fakeHighWater + 1000000, autoAdvance);
}

void DisableFakeClock() {
    // TearDown calls this even if the test has already switched back; without the check a real
    // clock reading would be stored as the mark.
    if (!pal::fakeclock::Enabled()) return;
    const RTS_UI64 reached = pal::ClockNs();
    if (reached > g_fakeHighWater) g_fakeHighWater = reached;
    pal::fakeclock::Disable();
}

bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 5000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last look, for a condition that came true during the final sleep.
    return pred();
}

void RecordingJob(void* pParam) { Note(static_cast<JobParam*>(pParam)->id); }

void BlockingJob(void* pParam) {
    auto* param = static_cast<JobParam*>(pParam);
    // Set before the wait, so a test that sees it knows the job occupies its thread until release
    // is set.
    param->started = true;
    while (!param->release) std::this_thread::sleep_for(std::chrono::microseconds(200));
    Note(param->id);
}

void UnstoppableJob(void* pParam) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, pal::ThreadTerminateSignal());
    // The mask belongs to the calling thread and is not restored here, so the signal stays blocked
    // after the job returns.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    BlockingJob(pParam);
}

void AsyncTest::StartStuck(StuckJob* pJob, int id, RTS_UI32 priority, RTS_UI32 endAfterJob) {
    // The job works on the param inside *pJob, so the StuckJob must outlive the run.
    pJob->info = AsyncTaskInfo{"Unstoppable", priority, 0, RTS_INVALID_HANDLE, endAfterJob};
    pJob->param.id = id;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &pJob->info, UnstoppableJob, &pJob->param, &pJob->state, &pJob->hJob), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return pJob->param.started.load(); }));
}

void AsyncTest::Start(const std::string& configuration) {
    static const StaticComponentTable table[] = {
        {"CmpMemPool", CmpMemPool__Entry, 0},
        {"CmpSettings", CmpSettings__Entry, 0},
        {"CmpLog", CmpLog__Entry, 0},
        {"CmpAsyncMgr", CmpAsyncMgr__Entry, 0},
        {"CmpEventMgr", CmpEventMgr__Entry, 0},
        {"FakeApp", fakeapp::Entry, 0},
        {"SysCpuHandling", SysCpuHandling__Entry, 1},
        {"SysEvent", SysEvent__Entry, 1},
        {"SysExcept", SysExcept__Entry, 1},
        {"SysTask", SysTask__Entry, 1},
        {"SysTime", SysTime__Entry, 1},
        {nullptr, nullptr, 0},
    };
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        g_journal.order.clear();
        g_journal.threads.clear();
        g_journal.threadIds.clear();
    }
    g_exitPastTasks = false;
    dir_.write("jobs.cfg", "[CmpAsyncMgr]\n" + configuration);
    // Set before the initialisation, so that Stop still calls CMExit if the assertion below fails.
    running_ = true;
    ASSERT_EQ(CMInit3(dir_.file("jobs.cfg").c_str(), table, 0), ERR_OK);
    // Past the start-up: try frames hang from the anchors of tasks again.
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
}

void AsyncTest::Stop() {
    if (running_) CMExit();
    running_ = false;
}

void AsyncTest::TearDown() {
    // The real clock comes back first, so the runtime's exit does not run on fake time.
    DisableFakeClock();
    Stop();
}

// The marker is written through phJob before the call, so phJob must not be null.
RTS_RESULT AsyncTest::Add(RTS_UI32 type, void* pTypeInfo, PFASYNCJOB pfJob, void* pParam, RTS_UI32* pState,
                          AsyncJobHandle* phJob, RTS_UI32 timeoutMs, RTS_UI32 iecJob, void* pInstance,
                          PFASYNCJOBEXCEPTIONCALLBACK onException, PFASYNCJOBEXCEPTIONCALLBACK2 onJobException) {
    *phJob = reinterpret_cast<AsyncJobHandle>(static_cast<RTS_UINTPTR>(0xDEAD));
    // Initialised by position: the values must keep the order of the structure's fields.
    const AsyncJobDescription2 d{pfJob,     pParam,      pInstance, pState, iecJob,        type,
                                 timeoutMs, pTypeInfo,   onException, phJob, onJobException};
    return AsyncAdd3(&d);
}

std::string AsyncTest::TaskName(SysTaskHandle hTask) {
    const char* name = SysTaskGetName(hTask, nullptr);
    return name != nullptr ? name : "";
}

std::vector<int> AsyncTest::Order() {
    std::lock_guard<std::mutex> guard(g_journal.lock);
    return g_journal.order;
}

void AsyncTest::PostApplicationEvent(RTS_UI32 eventId, RTS_UI16 version) {
    // Carries the same handle that AppGetApplicationByAreaAddress returns for the application's
    // addresses, so both name one application.
    struct {
        RTS_HANDLE application;
    } param{&g_app};
    // An id other than ASYNC_EVT_APP_AFTER_STOP selects slot 1. The slots are filled only between
    // CH_INIT and CH_EXIT, so the runtime must be started.
    RTS_HANDLE h = g_appEvents[eventId == ASYNC_EVT_APP_AFTER_STOP ? 0 : 1].load();
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    EventPost2(h, 1, version, &param);
}

}  // namespace asynctest
