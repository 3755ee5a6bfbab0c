// Jobs on worker tasks: sharing a worker, queueing checks, time-outs, removal and kill, IEC jobs.
#include "AsyncTestSupport.h"
#include "CmpAsyncMgrPrivate.h"

#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "PalOwners.h"
#include "PalThread.h"
#include "SysTaskItf.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace asynctest;

namespace {

const AsyncJobHandle kUntouched = reinterpret_cast<AsyncJobHandle>(static_cast<RTS_UINTPTR>(0xDEAD));

TEST_F(AsyncTest, JobsOfOnePriorityShareTheirWorkerAndRunInOrderOfQueueing) {
    AsyncTaskInfo first{nullptr, 255, 0, RTS_INVALID_HANDLE, 0};
    AsyncTaskInfo second{"", 255, 0, RTS_INVALID_HANDLE, 0};
    JobParam p1, p2;
    p1.id = 1;
    p2.id = 2;
    RTS_UI32 s1 = 99, s2 = 99;
    AsyncJobHandle h1, h2;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &first, BlockingJob, &p1, &s1, &h1), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return p1.started.load(); }));
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &second, RecordingJob, &p2, &s2, &h2), ERR_OK);
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(h2), reinterpret_cast<RTS_UINTPTR>(h1) + 1);
    EXPECT_NE(first.hTask, RTS_INVALID_HANDLE);
    EXPECT_EQ(second.hTask, first.hTask);
    EXPECT_EQ(TaskName(first.hTask), "AsyncTask255");
    EXPECT_EQ(s1, ASYNCJOB_STATE_RUNNING);
    EXPECT_EQ(s2, ASYNCJOB_STATE_QUEUED);

    // A named request gets a worker of its own, under its name.
    AsyncTaskInfo named{"Reports", 255, 0, RTS_INVALID_HANDLE, 0};
    JobParam p3;
    p3.id = 3;
    RTS_UI32 s3 = 99;
    AsyncJobHandle h3;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &named, RecordingJob, &p3, &s3, &h3), ERR_OK);
    EXPECT_NE(named.hTask, first.hTask);
    EXPECT_EQ(TaskName(named.hTask), "Reports");
    ASSERT_TRUE(Eventually([&] { return s3 == ASYNCJOB_STATE_DONE; }));

    // A name that fits its record just; one longer would share the worker of its first 31 characters.
    const std::string longest(ASYNC_WORKER_NAME_SIZE - 1, 'w');
    AsyncTaskInfo fits{longest.c_str(), 255, 0, RTS_INVALID_HANDLE, 0};
    JobParam p4;
    p4.id = 4;
    RTS_UI32 s4 = 99;
    AsyncJobHandle h4;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &fits, RecordingJob, &p4, &s4, &h4), ERR_OK);
    EXPECT_EQ(TaskName(fits.hTask), longest);
    const std::string longer = longest + "2";
    AsyncTaskInfo cut{longer.c_str(), 255, 0, RTS_INVALID_HANDLE, 0};
    RTS_UI32 s5 = 99;
    AsyncJobHandle h5 = kUntouched;
    EXPECT_EQ(Add(ASYNCJOB_TYPE_TASK, &cut, RecordingJob, &p4, &s5, &h5), ERR_PARAMETER);
    EXPECT_EQ(cut.hTask, RTS_INVALID_HANDLE);
    EXPECT_EQ(h5, kUntouched);
    ASSERT_TRUE(Eventually([&] { return s4 == ASYNCJOB_STATE_DONE; }));

    p1.release = true;
    ASSERT_TRUE(Eventually([&] { return s2 == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(s1, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(Order(), (std::vector<int>{3, 4, 1, 2}));
    std::lock_guard<std::mutex> guard(g_journal.lock);
    EXPECT_EQ(g_journal.threads[1], longest);
    EXPECT_EQ(g_journal.threads[2], "AsyncTask255");
    EXPECT_EQ(g_journal.threads[3], "AsyncTask255");
}

TEST_F(AsyncTest, QueueingRefusesIncompleteRequestsWithoutWritingAnything) {
    AsyncTaskInfo info{nullptr, 200, 0, RTS_INVALID_HANDLE, 0};
    JobParam p;
    const struct Case {
        const char* what;
        bool nullDescription;
        PFASYNCJOB job;
        bool nullHandle;
        void* typeInfo;
        RTS_UI32 type;
    } cases[] = {
        {"no description", true, RecordingJob, false, &info, ASYNCJOB_TYPE_TASK},
        {"no job", false, nullptr, false, &info, ASYNCJOB_TYPE_TASK},
        {"no handle", false, RecordingJob, true, &info, ASYNCJOB_TYPE_TASK},
        {"no type info", false, RecordingJob, false, nullptr, ASYNCJOB_TYPE_TASK},
        {"type 3", false, RecordingJob, false, &info, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AsyncJobHandle hJob = kUntouched;
        RTS_UI32 state = 99;
        const AsyncJobDescription2 d{c.job,   &p, nullptr, &state, 0, c.type, 0, c.typeInfo, nullptr,
                                     c.nullHandle ? nullptr : &hJob, nullptr};
        EXPECT_EQ(AsyncAdd3(c.nullDescription ? nullptr : &d), ERR_PARAMETER);
        EXPECT_EQ(hJob, kUntouched);
        EXPECT_EQ(state, 99u);
    }
    EXPECT_EQ(info.hTask, RTS_INVALID_HANDLE);
    EXPECT_EQ(AsyncAdd2(nullptr), ERR_PARAMETER);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AsyncAdd(RecordingJob, &p, nullptr, nullptr, 0, 3, 0, &info, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(AsyncTest, AJobStillQueuedAfterItsTimeOutIsDroppedWhenItsWorkerLooks) {
    EnableFakeClock(false);
    AsyncTaskInfo info{nullptr, 250, 0, RTS_INVALID_HANDLE, 0};
    JobParam busy, late, patient;
    busy.id = 1;
    late.id = 2;
    patient.id = 3;
    RTS_UI32 sBusy = 99, sLate = 99, sPatient = 99;
    AsyncJobHandle hBusy, hLate, hPatient;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &busy, &sBusy, &hBusy), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return busy.started.load(); }));
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &late, &sLate, &hLate, 100), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &patient, &sPatient, &hPatient, 1000), ERR_OK);
    pal::fakeclock::AdvanceMs(150);
    busy.release = true;
    ASSERT_TRUE(Eventually([&] { return sPatient == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(sLate, ASYNCJOB_STATE_TIMEOUT);
    EXPECT_EQ(Order(), (std::vector<int>{1, 3}));
    EXPECT_EQ(AsyncRemove(hLate), ERR_PARAMETER);
}

TEST_F(AsyncTest, RemoveTakesQueuedJobsOnlyAndFinishedJobsAreGone) {
    AsyncTaskInfo info{nullptr, 240, 0, RTS_INVALID_HANDLE, 0};
    JobParam running, queued, other;
    RTS_UI32 sRunning = 99, sQueued = 99, sOther = 99;
    AsyncJobHandle hRunning, hQueued, hOther;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &running, &sRunning, &hRunning), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &queued, &sQueued, &hQueued), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &other, &sOther, &hOther), ERR_OK);

    RTS_UI32 value = 7;
    EXPECT_EQ(AsyncGetJobReturnValue(hQueued, &value), ERR_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(AsyncGetJobReturnValue(hQueued, nullptr), ERR_PARAMETER);
    EXPECT_EQ(AsyncRemove(hRunning), ERR_FAILED);
    EXPECT_EQ(AsyncKill(hRunning, 0, 0), ERR_FAILED);  // not a worker that ends after its job
    EXPECT_EQ(AsyncRemove(hQueued), ERR_OK);
    EXPECT_EQ(sQueued, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(AsyncRemove(hQueued), ERR_PARAMETER);
    EXPECT_EQ(AsyncRemove(RTS_INVALID_HANDLE), ERR_PARAMETER);
    EXPECT_EQ(AsyncKill(RTS_INVALID_HANDLE, 0, 0), ERR_PARAMETER);
    EXPECT_EQ(AsyncRemoveAll(), ERR_OK);
    EXPECT_EQ(sOther, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(sRunning, ASYNCJOB_STATE_RUNNING);

    running.release = true;
    ASSERT_TRUE(Eventually([&] { return sRunning == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(AsyncGetJobReturnValue(hRunning, &value), ERR_PARAMETER);
    EXPECT_EQ(AsyncRemove(hRunning), ERR_PARAMETER);
    EXPECT_EQ(Order(), (std::vector<int>{0}));
}

TEST_F(AsyncTest, KillDestroysTheWorkerOfARunningEndAfterJobJob) {
    AsyncTaskInfo info{"Keygen", 230, 0, RTS_INVALID_HANDLE, 1};
    JobParam stuck;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &stuck, &state, &hJob), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return stuck.started.load(); }));
    const SysTaskHandle worker = info.hTask;
    EXPECT_EQ(AsyncRemove(hJob), ERR_FAILED);
    EXPECT_EQ(AsyncKill(hJob, 0, 0), ERR_OK);
    EXPECT_EQ(state, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(info.hTask, RTS_INVALID_HANDLE);
    EXPECT_EQ(SysTaskGetName(worker, nullptr), nullptr);
    EXPECT_EQ(AsyncRemove(hJob), ERR_PARAMETER);
    EXPECT_TRUE(Order().empty());

    // The name and priority get a new worker.
    JobParam next;
    next.id = 5;
    RTS_UI32 nextState = 99;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &next, &nextState, &hJob), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return nextState == ASYNCJOB_STATE_DONE; }));
}

// A kill that cannot stop the worker's thread leaves the job to that thread, which is still in
// it: the job keeps its record and its state, and ends as any job does.
TEST_F(AsyncTest, AKillThatCannotStopTheWorkerLeavesTheJobToItsThread) {
    StuckJob job;
    ASSERT_NO_FATAL_FAILURE(StartStuck(&job, 7, 230, 1));
    AsyncTaskInfo& info = job.info;
    JobParam& stuck = job.param;
    RTS_UI32& state = job.state;
    const AsyncJobHandle hJob = job.hJob;
    const SysTaskHandle worker = info.hTask;
    EXPECT_EQ(AsyncKill(hJob, 0, 0), ERR_FAILED);
    EXPECT_EQ(state, ASYNCJOB_STATE_RUNNING);
    EXPECT_EQ(info.hTask, worker);
    RTS_UI32 value = 0;
    EXPECT_EQ(AsyncGetJobReturnValue(hJob, &value), ERR_OK) << "the job is still there";

    // Another job meanwhile takes another record: the running one's stays its own.
    AsyncTaskInfo otherInfo{"Other", 231, 0, RTS_INVALID_HANDLE, 0};
    JobParam other;
    other.id = 8;
    RTS_UI32 otherState = 99;
    AsyncJobHandle hOther;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &otherInfo, RecordingJob, &other, &otherState, &hOther), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return otherState == ASYNCJOB_STATE_DONE; }));
    EXPECT_NE(hOther, hJob);

    stuck.release = true;
    ASSERT_TRUE(Eventually([&] { return state == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(Order(), (std::vector<int>{8, 7}));
    EXPECT_EQ(AsyncGetJobReturnValue(hJob, &value), ERR_PARAMETER) << "gone once it ended";
    // Asked to end by the kill, the worker ends after its job and gives its task back.
    EXPECT_TRUE(Eventually([&] { return SysTaskGetName(worker, nullptr) == nullptr; }));
}

// The job manager's own exit, while the rest of the runtime is still there.
void RunOwnExit() {
    RTS_RESULT result = ERR_FAILED;
    auto* component = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpAsyncMgr", &result));
    ASSERT_EQ(result, ERR_OK);
    for (RTS_UI32 hook : {CH_EXIT_TASKS, CH_EXIT3, CH_EXIT2}) component->pfHookFunction(hook, 0, 0);
}

struct JobAdder : AsyncTest {
    using AsyncTest::Add;
};

// A job on a worker of info's kind runs to its end.
void ExpectAJobRuns(AsyncTaskInfo* info, int id) {
    JobParam next;
    next.id = id;
    RTS_UI32 nextState = 99;
    AsyncJobHandle hNext;
    ASSERT_EQ(JobAdder::Add(ASYNCJOB_TYPE_TASK, info, RecordingJob, &next, &nextState, &hNext), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return nextState == ASYNCJOB_STATE_DONE; }));
}

// A worker that cannot be stopped at the exit goes on in its job: the job keeps its record, and
// the pools stay until the next start, after which jobs run as before.
TEST_F(AsyncTest, AWorkerThatCannotBeStoppedAtTheExitKeepsItsJobsRecord) {
    StuckJob stuck;
    ASSERT_NO_FATAL_FAILURE(StartStuck(&stuck, 7, 232, 0));
    ASSERT_NO_FATAL_FAILURE(RunOwnExit());
    RTS_UI32 value = 0;
    EXPECT_EQ(AsyncGetJobReturnValue(stuck.hJob, &value), ERR_OK) << "the job keeps its record";
    stuck.param.release = true;
    ASSERT_TRUE(Eventually([&] { return stuck.state == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(Order(), (std::vector<int>{7}));

    Stop();
    Start("");
    ExpectAJobRuns(&stuck.info, 8);
}

std::atomic<bool> g_leavingHeld{false};
std::atomic<bool> g_leavingGo{false};
void HoldLeaving() {
    g_leavingHeld = true;
    while (!g_leavingGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A worker that ends after its job and is still on its way out when the exit's wait for it runs
// out gives its record back into the worker pool after that: the pools stay for it, and the
// next start makes new ones.
TEST_F(AsyncTest, AWorkerStillLeavingWhenTheExitsWaitRunsOutKeepsThePools) {
    g_leavingHeld = false;
    g_leavingGo = false;
    asyncmgr::S().leavingSeam.store(&HoldLeaving);
    AsyncTaskInfo info{"Leaving", 233, 0, RTS_INVALID_HANDLE, 1};
    ASSERT_NO_FATAL_FAILURE(ExpectAJobRuns(&info, 9));
    ASSERT_TRUE(Eventually([] { return g_leavingHeld.load(); }));
    ASSERT_NO_FATAL_FAILURE(RunOwnExit());
    EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpAsyncMgr, "ends after its job still runs: the job and worker pools are kept"), 1u);
    g_leavingGo = true;
    ASSERT_TRUE(Eventually([] { return asyncmgr::S().leaving.load() == 0; }));
    asyncmgr::S().leavingSeam.store(nullptr);
    EXPECT_EQ(Order(), (std::vector<int>{9}));

    Stop();
    Start("");
    ExpectAJobRuns(&info, 10);
}

// The application's IEC code, held until released: its worker is killed inside the call.
extern "C" void BlockingIecJob(AsyncIecJobParam* p) {
    auto* param = static_cast<JobParam*>(p->pParam);
    param->started = true;
    while (!param->release) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

TEST_F(AsyncTest, AKillInsideAnIecJobGivesBackTheCallIntoItsApplication) {
    g_app.code = reinterpret_cast<RTS_VOID_FCTPTR>(&BlockingIecJob);
    g_app.cells[5] = reinterpret_cast<RTS_VOID_FCTPTR>(&BlockingIecJob);
    AsyncTaskInfo info{"Stuck", 230, 0, RTS_INVALID_HANDLE, 1};
    JobParam stuck;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, reinterpret_cast<PFASYNCJOB>(&g_app.cells[5]), &stuck, &state, &hJob, 0, 1),
              ERR_OK);
    ASSERT_TRUE(Eventually([&] { return stuck.started.load(); }));
    EXPECT_EQ(g_app.outsideCalls.load(), 1) << "the job's code runs as a call into the application";
    EXPECT_EQ(AsyncKill(hJob, 0, 0), ERR_OK);
    EXPECT_EQ(state, ASYNCJOB_STATE_REMOVED);
    // The application could not be stopped or removed while the count stayed raised.
    EXPECT_EQ(g_app.outsideCalls.load(), 0);
    g_app.code = nullptr;
}

TEST_F(AsyncTest, AWorkerThatEndsAfterItsJobReleasesItselfAndANewOneServesTheNextRequest) {
    AsyncTaskInfo info{nullptr, 220, 0, RTS_INVALID_HANDLE, 1};
    JobParam once;
    once.id = 1;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &once, &state, &hJob), ERR_OK);
    const SysTaskHandle worker = info.hTask;
    ASSERT_TRUE(Eventually([&] { return state == ASYNCJOB_STATE_DONE; }));
    ASSERT_TRUE(Eventually([&] { return SysTaskGetName(worker, nullptr) == nullptr; }));

    AsyncTaskInfo again{nullptr, 220, 0, RTS_INVALID_HANDLE, 0};
    JobParam twice;
    twice.id = 2;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &again, RecordingJob, &twice, &state, &hJob), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return state == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(again.endAfterJob, 0u);
    EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
}

// A worker that ends after its job releases its own task record; while its thread is still at
// that, the runtime's exit must not go on to remove what the thread uses. The release of the
// record is made slow here: its deletion event waits a while, watching the exit.
struct SlowRelease {
    std::atomic<SysTaskHandle> watched{RTS_INVALID_HANDLE};
    std::atomic<bool> entered{false};
    std::atomic<bool> exitWentOn{false};
    std::atomic<bool> done{false};
};
SlowRelease g_slow;
void OnTaskDelete(EventParameter* pEventParam) {
    const auto* param = static_cast<const EVTPARAM_SysTask*>(pEventParam->pParameter);
    if (param == nullptr || param->hTask != g_slow.watched.load()) return;
    g_slow.entered = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!g_exitPastTasks && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_slow.exitWentOn = g_exitPastTasks.load();
    g_slow.done = true;
}

TEST_F(AsyncTest, TheExitWaitsForAWorkerThatIsStillEndingAfterItsJob) {
    RTS_HANDLE hDelete = EventOpen(EVT_SysTaskDelete, CMPID_SysTask, nullptr);
    ASSERT_NE(hDelete, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hDelete, OnTaskDelete, 0), ERR_OK);
    AsyncTaskInfo info{nullptr, 225, 0, RTS_INVALID_HANDLE, 1};
    JobParam job;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &job, &state, &hJob), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return job.started.load(); }));
    g_slow.watched = info.hTask;
    job.release = true;
    ASSERT_TRUE(Eventually([&] { return g_slow.entered.load(); }));
    EventUnregisterCallbackFunction(hDelete, OnTaskDelete);
    EventClose(hDelete);

    Stop();
    ASSERT_TRUE(Eventually([&] { return g_slow.done.load(); }));
    EXPECT_FALSE(g_slow.exitWentOn.load()) << "the exit went past the tasks while the worker still ended";
}

// IEC jobs: the cell holds the function; the block is {pParam, result} or, for a method,
// {pInstance, pParam, result}.
struct IecSeen {
    std::atomic<int> calls{0};
    std::atomic<void*> instance{nullptr};
    std::atomic<void*> param{nullptr};
    std::atomic<RTS_UI32> priorityOfTask{0};
};
IecSeen g_iec;
RTS_UI32 CurrentPriority() {
    SysTaskHandle hTask = RTS_INVALID_HANDLE;
    RTS_UI32 priority = 0;
    if (SysTaskGetCurrent(&hTask) == ERR_OK) SysTaskGetPriority(hTask, &priority);
    return priority;
}
extern "C" void IecJob(AsyncIecJobParam* p) {
    g_iec.param = p->pParam;
    g_iec.priorityOfTask = CurrentPriority();
    p->result = 42;
    g_iec.calls.fetch_add(1);
}
extern "C" void IecMethodJob(AsyncIecMethodJobParam* p) {
    g_iec.instance = p->pInstance;
    g_iec.param = p->pParam;
    g_iec.calls.fetch_add(1);
}

TEST_F(AsyncTest, IecJobsOfPriorityZeroRunAtTheDefaultIecPriority) {
    for (const char* configured : {"", "DefaultTaskPriorityIEC=77\n"}) {
        SCOPED_TRACE(configured);
        Stop();
        Start(configured);
        const RTS_UI32 expected = configured[0] == '\0' ? 255 : 77;
        g_iec.calls = 0;
        static RTS_VOID_FCTPTR cells[2] = {reinterpret_cast<RTS_VOID_FCTPTR>(&IecJob),
                                           reinterpret_cast<RTS_VOID_FCTPTR>(&IecMethodJob)};
        int param = 0, instance = 0;
        AsyncTaskInfo info{nullptr, 0, 0, RTS_INVALID_HANDLE, 0};
        RTS_UI32 state = 99;
        RTS_RESULT result = ERR_FAILED;
        asyncadd_struct add{reinterpret_cast<PFASYNCJOB>(&cells[0]), &param, nullptr, &state, 1, ASYNCJOB_TYPE_TASK,
                            0, &info, &result, RTS_INVALID_HANDLE};
        asyncadd(&add);
        ASSERT_EQ(result, ERR_OK);
        EXPECT_NE(add.AsyncAdd, RTS_INVALID_HANDLE);
        EXPECT_EQ(info.priority, expected);
        EXPECT_EQ(TaskName(info.hTask), "AsyncTask" + std::to_string(expected));
        ASSERT_TRUE(Eventually([&] { return state == ASYNCJOB_STATE_DONE; }));
        EXPECT_EQ(g_iec.param.load(), &param);
        EXPECT_EQ(g_iec.priorityOfTask.load(), expected);
        // Finished: the value went with the job.
        RTS_UI32 value = 0;
        asyncgetjobreturnvalue_struct get{add.AsyncAdd, &value, ERR_OK};
        asyncgetjobreturnvalue(&get);
        EXPECT_EQ(get.AsyncGetJobReturnValue, ERR_PARAMETER);

        asyncadd_struct method{reinterpret_cast<PFASYNCJOB>(&cells[1]), &param, &instance, &state, 1,
                               ASYNCJOB_TYPE_TASK, 0, &info, &result, RTS_INVALID_HANDLE};
        asyncadd(&method);
        ASSERT_EQ(result, ERR_OK);
        ASSERT_TRUE(Eventually([&] { return g_iec.calls == 2; }));
        EXPECT_EQ(g_iec.instance.load(), &instance);
        EXPECT_EQ(g_iec.param.load(), &param);

        asyncremove_struct remove{add.AsyncAdd, ERR_OK};
        asyncremove(&remove);
        EXPECT_EQ(remove.AsyncRemove, ERR_PARAMETER);
        asynckill_struct kill{RTS_INVALID_HANDLE, ERR_OK};
        asynckill(&kill);
        EXPECT_EQ(kill.AsyncKill, ERR_PARAMETER);
        asyncremoveall_struct all{ERR_FAILED};
        asyncremoveall(&all);
        EXPECT_EQ(all.AsyncRemoveAll, ERR_OK);
    }
}

// asyncremove, asynckill and asyncgetjobreturnvalue of the job are refused with ERR_PARAMETER.
void ExpectIecCallsRefused(AsyncJobHandle h) {
    asyncremove_struct remove{h, ERR_OK};
    asyncremove(&remove);
    EXPECT_EQ(remove.AsyncRemove, ERR_PARAMETER) << h;
    asynckill_struct kill{h, ERR_OK};
    asynckill(&kill);
    EXPECT_EQ(kill.AsyncKill, ERR_PARAMETER) << h;
    RTS_UI32 value = 0;
    asyncgetjobreturnvalue_struct get{h, &value, ERR_OK};
    asyncgetjobreturnvalue(&get);
    EXPECT_EQ(get.AsyncGetJobReturnValue, ERR_PARAMETER) << h;
}

// IEC code reaches only the jobs it added: a job of the runtime (queued or running), a number that
// names no job and zero are refused with ERR_PARAMETER and logged, and asyncremoveall leaves the
// runtime's jobs queued.
TEST_F(AsyncTest, IecFunctionsReachOnlyTheJobsIecCodeAdded) {
    AsyncTaskInfo info{nullptr, 240, 0, RTS_INVALID_HANDLE, 0};
    JobParam running, queued;
    RTS_UI32 sRunning = 99, sQueued = 99;
    AsyncJobHandle hRunning, hQueued;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &running, &sRunning, &hRunning), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &queued, &sQueued, &hQueued), ERR_OK);
    const AsyncJobHandle madeUp = reinterpret_cast<AsyncJobHandle>(static_cast<RTS_UINTPTR>(0x7FFF0000));
    for (AsyncJobHandle h : {hQueued, hRunning, madeUp, static_cast<AsyncJobHandle>(nullptr)}) {
        const std::string text = cmplog::testing::HandleTag(h);
        const size_t before = cmplog::testing::CountLogged(CMPID_CmpAsyncMgr, text);
        ExpectIecCallsRefused(h);
        EXPECT_EQ(cmplog::testing::CountLogged(CMPID_CmpAsyncMgr, text), before + 1) << h;
    }
    asyncremoveall_struct all{ERR_FAILED};
    asyncremoveall(&all);
    EXPECT_EQ(all.AsyncRemoveAll, ERR_OK);
    EXPECT_EQ(sQueued, ASYNCJOB_STATE_QUEUED) << "the runtime's job is still queued";
    running.release = true;
    ASSERT_TRUE(Eventually([&] { return sQueued == ASYNCJOB_STATE_DONE; }));
}

// Job handles are the numbers of a counter: the code of one application can name the job that
// another application's code added. That code removes, kills and reads only its own (and its
// ancestors') jobs, and its asyncremoveall leaves another application's jobs queued.
TEST_F(AsyncTest, IecCodeOfOneApplicationReachesNoJobAnotherApplicationAdded) {
    static int s_appA = 0, s_appB = 0;
    static RTS_VOID_FCTPTR cell = reinterpret_cast<RTS_VOID_FCTPTR>(&IecJob);
    g_iec.calls = 0;
    AsyncTaskInfo info{nullptr, 240, 0, RTS_INVALID_HANDLE, 0};
    JobParam blocker;
    RTS_UI32 sBlocker = 99;
    AsyncJobHandle hBlocker = RTS_INVALID_HANDLE;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &blocker, &sBlocker, &hBlocker), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return blocker.started.load(); }));
    // Application A's job waits behind the runtime's on their shared worker.
    int param = 0;
    RTS_UI32 state = 99;
    RTS_RESULT result = ERR_FAILED;
    asyncadd_struct add{reinterpret_cast<PFASYNCJOB>(&cell), &param, nullptr, &state, 1, ASYNCJOB_TYPE_TASK,
                        0, &info, &result, RTS_INVALID_HANDLE};
    {
        const pal::OwnerScope a(&s_appA);
        asyncadd(&add);
    }
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(state, ASYNCJOB_STATE_QUEUED);
    {
        const pal::OwnerScope b(&s_appB);
        ExpectIecCallsRefused(add.AsyncAdd);
        asyncremoveall_struct all{ERR_FAILED};
        asyncremoveall(&all);
        EXPECT_EQ(all.AsyncRemoveAll, ERR_OK);
    }
    EXPECT_EQ(state, ASYNCJOB_STATE_QUEUED) << "application A's job is still queued";
    blocker.release = true;
    ASSERT_TRUE(Eventually([&] { return state == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(g_iec.calls.load(), 1);
    // Its own code still reaches it: a second job of A is removed by A.
    blocker.release = false;
    blocker.started = false;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &blocker, &sBlocker, &hBlocker), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return blocker.started.load(); }));
    {
        const pal::OwnerScope a(&s_appA);
        asyncadd(&add);
        ASSERT_EQ(result, ERR_OK);
        asyncremove_struct remove{add.AsyncAdd, ERR_FAILED};
        asyncremove(&remove);
        EXPECT_EQ(remove.AsyncRemove, ERR_OK);
    }
    EXPECT_EQ(state, ASYNCJOB_STATE_REMOVED);
    blocker.release = true;
    ASSERT_TRUE(Eventually([&] { return sBlocker == ASYNCJOB_STATE_DONE; }));
}

}  // namespace
