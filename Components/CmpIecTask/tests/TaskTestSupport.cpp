/*
 * Builds IEC applications from C++ callables and runs them on an in-process runtime. A test calls
 * Start, then App, Task and Setup in that order; the runtime then enters Trampoline, which finds
 * the test task behind the description and runs its callable. Exceptions raised meanwhile are
 * collected through an event callback into a file-wide list that Raised copies out under a lock.
 */
#include "TaskTestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "SysExceptItf.h"

#include <mutex>
#include <type_traits>

namespace tasktest {

namespace {

std::mutex s_raisedLock;
std::vector<RTS_UI32> s_raised;
RTS_HANDLE s_raisedEvent = RTS_INVALID_HANDLE;

void OnRaised(EventParameter* pEventParam) {
    const auto* p = static_cast<const EVTPARAM_SysExcept*>(pEventParam->pParameter);
    std::lock_guard<std::mutex> lock(s_raisedLock);
    s_raised.push_back(p->ulCode);
}

// Every test task's code: the description names the test task.
void Trampoline(void* pParams) {
    auto* params = static_cast<IecTaskCodeParams*>(pParams);
    // The cast holds because desc sits at offset 0 of TestTaskHead, which Task asserts at compile
    // time.
    TestTask* task = reinterpret_cast<TestTaskHead*>(params->pTaskDesc)->self;
    // Counted before the code runs, so calls == 1 means the first cycle has begun, not that it has
    // ended.
    task->calls.fetch_add(1);
    if (task->code) task->code(params);
}

}  // namespace

void TaskTest::Start(const std::string& config, const std::vector<StaticComponentTable>& components) {
    runtime_ = std::make_unique<velmora::test::IecRuntime>(velmora::test::IecRuntimeOptions{config, components, {}});
    ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
    ASSERT_EQ(runtime_->Error(), "");
    {
        std::lock_guard<std::mutex> lock(s_raisedLock);
        // The list outlives each fixture, so it is emptied before the callback is registered;
        // otherwise codes from an earlier test would show up in Raised.
        s_raised.clear();
    }
    s_raisedEvent = EventOpen(EVT_SysExceptRaised, CMPID_SysExcept, nullptr);
    if (s_raisedEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction(s_raisedEvent, OnRaised, 0);
}

void TaskTest::Stop() {
    if (!runtime_) return;
    if (s_raisedEvent != RTS_INVALID_HANDLE) {
        // The callback goes while the runtime still exists. A second Stop returns early on the
        // null runtime_, so a test may stop by itself before TearDown.
        EventUnregisterCallbackFunction(s_raisedEvent, OnRaised);
        EventClose(s_raisedEvent);
        s_raisedEvent = RTS_INVALID_HANDLE;
    }
    runtime_.reset();
}

// Members are destroyed in reverse order, tasks_ before runtime_, so without this the descriptions
// would be gone while the runtime still stood.
void TaskTest::TearDown() { Stop(); }

ApplicationRecord* TaskTest::App(const std::string& name) {
    RTS_RESULT result = ERR_FAILED;
    ApplicationRecord* pApp = AppCreateApplication(name.c_str(), nullptr, &result);
    EXPECT_EQ(result, ERR_OK) << name;
    if (pApp != nullptr) AppSetProgramLoaded(pApp, 1);
    return pApp;
}

TestTask* TaskTest::Task(const TaskSpec& spec) {
    static_assert(std::is_standard_layout_v<TestTaskHead> && offsetof(TestTaskHead, desc) == 0);
    tasks_.push_back(std::make_unique<TestTask>());
    TestTask* t = tasks_.back().get();
    t->self = t;
    names_.push_back(spec.name);
    t->cell = Trampoline;
    t->code = spec.code;
    IecTaskDesc& d = t->desc;
    d.Version = spec.version;
    // A deque leaves its elements in place on push_back, so this pointer survives later Task
    // calls.
    d.pszName = names_.back().c_str();
    d.Priority = spec.priority;
    d.Kind = spec.kind;
    d.Watchdog = spec.watchdog;
    d.pfCode = &t->cell;
    d.WatchdogSensitivity = spec.sensitivity;
    d.Interval = spec.intervalUs;
    d.WatchdogTime = spec.watchdogUs;
    d.NumJitterDistributions = spec.jitterEntries;
    // The array has four entries, so jitterEntries may be 0 to 4; 0 gives a null pointer.
    d.pJitterDistribution = spec.jitterEntries != 0 ? t->jitter : nullptr;
    return t;
}

void TaskTest::Setup(ApplicationRecord* pApp, const std::vector<TestTask*>& tasks) {
    descs_.clear();
    for (TestTask* t : tasks) descs_.push_back(&t->desc);
    IecTaskList list{0, static_cast<RTS_I16>(descs_.size()), pApp->szName, descs_.data()};
    __sys__setup__tasks(&list);
}

IecTask* TaskTest::Handle(const TestTask* task) const {
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        // The task walk ends at the invalid handle, the application walk at null.
        for (IecTask* t = IecTaskGetFirst2(a, nullptr); t != Invalid(); t = IecTaskGetNext2(a, t, nullptr)) {
            if (t->pDesc == &task->desc) return t;
        }
    }
    return Invalid();
}

std::vector<RTS_UI32> TaskTest::Raised() {
    std::lock_guard<std::mutex> lock(s_raisedLock);
    return s_raised;
}

std::vector<std::string> Logged(RTS_UI32 cmpId, const std::string& needle) {
    std::vector<std::string> lines;
    for (const LogEntry& e : cmplog::testing::EntriesWith(needle)) {
        if (e.CmpId == cmpId) lines.emplace_back(cmplog::testing::TextOf(e));
    }
    return lines;
}

namespace {

struct TaskRun {
    std::function<void()> fn;
    std::atomic<bool> done{false};
};

RTS_UI32 RunBody(SysTaskEntryParam* p) {
    auto* run = static_cast<TaskRun*>(p->pParam);
    SysTaskEnter(p->hTask);
    run->fn();
    // Set last, as run lives on RunOnTask's stack and must not be touched once the waiter sees it.
    run->done = true;
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

}  // namespace

void RunOnTask(const std::function<void()>& fn) {
    TaskRun run;
    run.fn = fn;
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle h = SysTaskCreate("TestRunner", RunBody, &run, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(h), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return run.done.load(); }, 20000));
    EXPECT_EQ(SysTaskExit(h, 60000), ERR_OK);
}

SysTaskInfo* ThreadOf(IecTask* t) {
    SysTaskInfo* info = nullptr;
    SysTaskGetInfo(SchedGetTaskHandleBackend(t->hSchedTask, nullptr, nullptr), &info);
    return info;
}

}  // namespace tasktest
