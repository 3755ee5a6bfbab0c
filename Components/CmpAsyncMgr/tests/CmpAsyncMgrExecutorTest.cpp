// Exceptions in jobs, jobs run by events and hooks, and the jobs of applications that stop.
#include "AsyncTestSupport.h"

#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <thread>

using namespace asynctest;

namespace {

void* NoAccessPage() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

void FaultingJob(void*) { *static_cast<volatile int*>(NoAccessPage()) = 1; }

// A runtime exception raised by the job's code: it is no processor fault, so it does not resume
// the job's try frame but goes to the worker task's handler.
void RaisingJob(void*) {
    sysexceptgenerateexception_struct raise{RTSEXCPT_WATCHDOG, ERR_FAILED};
    sysexceptgenerateexception(&raise);
}

struct ExceptionSeen {
    std::atomic<int> calls{0};
    std::atomic<int> jobCalls{0};
    std::atomic<SysTaskHandle> hTask{nullptr};
    std::atomic<RTS_UI32> code{0};
    std::atomic<PFASYNCJOB> job{nullptr};
    std::atomic<void*> param{nullptr};
};
ExceptionSeen g_seen;
void OnException(SysTaskHandle hTask, RTS_UI32 code, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) {
    g_seen.hTask = hTask;
    g_seen.code = code;
    g_seen.calls.fetch_add(1);
}
void OnJobException(PFASYNCJOB pfJob, void* pParam, RTS_UI32 code, RTS_UINTPTR, RTS_UINTPTR, RTS_UINTPTR) {
    g_seen.job = pfJob;
    g_seen.param = pParam;
    g_seen.code = code;
    g_seen.jobCalls.fetch_add(1);
}

class AsyncExceptionTest : public AsyncTest {
protected:
    void SetUp() override {
        AsyncTest::SetUp();
        g_seen.calls = 0;
        g_seen.jobCalls = 0;
        g_seen.hTask = nullptr;
        g_seen.code = 0;
    }
};

TEST_F(AsyncExceptionTest, AFaultInAJobIsCaughtAroundItAndTheWorkerGoesOn) {
    AsyncTaskInfo info{nullptr, 210, 0, RTS_INVALID_HANDLE, 0};
    JobParam faulting, next;
    next.id = 2;
    RTS_UI32 sFault = 99, sNext = 99;
    AsyncJobHandle hFault, hNext;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, FaultingJob, &faulting, &sFault, &hFault, 0, 0, nullptr, OnException,
                  OnJobException),
              ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &next, &sNext, &hNext), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return sNext == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(sFault, ASYNCJOB_STATE_EXCEPTION);
    EXPECT_EQ(g_seen.calls.load(), 1);
    EXPECT_EQ(g_seen.jobCalls.load(), 1);
    EXPECT_EQ(g_seen.hTask.load(), RTS_INVALID_HANDLE);
    EXPECT_EQ(g_seen.code.load(), RTSEXCPT_ACCESS_VIOLATION);
    EXPECT_EQ(g_seen.job.load(), &FaultingJob);
    EXPECT_EQ(g_seen.param.load(), &faulting);
    EXPECT_EQ(AsyncRemove(hFault), ERR_PARAMETER);
    EXPECT_EQ(Order(), (std::vector<int>{2}));
}

TEST_F(AsyncExceptionTest, AnExceptionOutsideTheJobsFrameRenewsTheWorkerTaskAndItsQueuedJobsStillRun) {
    AsyncTaskInfo info{nullptr, 205, 0, RTS_INVALID_HANDLE, 0};
    JobParam gate, raising, next;
    gate.id = 1;
    next.id = 3;
    RTS_UI32 sGate = 99, sRaise = 99, sNext = 99;
    AsyncJobHandle hGate, hRaise, hNext;
    // The gate holds the worker until the two others are queued behind it.
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, BlockingJob, &gate, &sGate, &hGate), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return gate.started.load(); }));
    const SysTaskHandle failing = info.hTask;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RaisingJob, &raising, &sRaise, &hRaise, 0, 0, nullptr, OnException,
                  OnJobException),
              ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &info, RecordingJob, &next, &sNext, &hNext), ERR_OK);
    gate.release = true;
    ASSERT_TRUE(Eventually([&] { return sNext == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(sRaise, ASYNCJOB_STATE_EXCEPTION);
    EXPECT_EQ(g_seen.calls.load(), 1);
    EXPECT_EQ(g_seen.hTask.load(), failing);
    EXPECT_EQ(g_seen.code.load(), RTSEXCPT_WATCHDOG);
    EXPECT_EQ(g_seen.jobCalls.load(), 1);
    EXPECT_NE(info.hTask, failing);
    EXPECT_EQ(TaskName(info.hTask), "AsyncTask205");
    EXPECT_EQ(Order(), (std::vector<int>{1, 3}));
}

TEST_F(AsyncTest, EventJobsRunOnThePostingThreadForTheirEventOnly) {
    constexpr RTS_UI32 kProvider = 0x7E02;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventCreate(0x10005, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE hOther = EventCreate(0x10006, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);

    // By event number and class, and by the full id in the number.
    AsyncEventInfo byParts{5, 0x10000, kProvider, RTS_INVALID_HANDLE};
    AsyncEventInfo byId{0x10005, 0, kProvider, RTS_INVALID_HANDLE};
    AsyncEventInfo other{0x10006, 0, kProvider, RTS_INVALID_HANDLE};
    JobParam p1, p2, p3;
    p1.id = 1;
    p2.id = 2;
    p3.id = 3;
    RTS_UI32 s1 = 99, s2 = 99, s3 = 99;
    AsyncJobHandle h1, h2, h3;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &byParts, RecordingJob, &p1, &s1, &h1), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &byId, RecordingJob, &p2, &s2, &h2), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &other, RecordingJob, &p3, &s3, &h3), ERR_OK);
    EXPECT_EQ(byParts.hEvent, hEvent);
    // The jobs of one event share one registration.
    EXPECT_EQ(EventRegisteredCallbacks(hEvent, nullptr), 1u);

    RTS_UI32 poster = 0;
    std::thread posting([&] {
        poster = pal::CurrentThreadId();
        EventPost2(hEvent, 1, 1, nullptr);
    });
    posting.join();
    EXPECT_EQ(s1, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(s2, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(s3, ASYNCJOB_STATE_QUEUED);
    EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        EXPECT_EQ(g_journal.threadIds, (std::vector<RTS_UI32>{poster, poster}));
    }
    // The last job waiting for an event takes the registration with it.
    EXPECT_EQ(EventRegisteredCallbacks(hOther, nullptr), 1u);
    EXPECT_EQ(AsyncRemove(h3), ERR_OK);
    EXPECT_EQ(s3, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(EventRegisteredCallbacks(hOther, nullptr), 0u);
    EXPECT_EQ(other.hEvent, RTS_INVALID_HANDLE);

    // An event that does not exist cannot carry a job.
    AsyncEventInfo missing{0x10009, 0, kProvider, RTS_INVALID_HANDLE};
    EXPECT_EQ(Add(ASYNCJOB_TYPE_EVENT, &missing, RecordingJob, &p3, &s3, &h3), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(h3, RTS_INVALID_HANDLE);
    // Nor one that takes no callback: the job is not left behind.
    RTS_HANDLE hClosed = EventCreate2(0x10008, kProvider, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    AsyncEventInfo refused{0x10008, 0, kProvider, RTS_INVALID_HANDLE};
    EXPECT_EQ(Add(ASYNCJOB_TYPE_EVENT, &refused, RecordingJob, &p3, &s3, &h3), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(h3, RTS_INVALID_HANDLE);
    EXPECT_EQ(refused.hEvent, RTS_INVALID_HANDLE);
    EXPECT_EQ(AsyncRemoveAll(), ERR_OK);
    EXPECT_EQ(s3, ASYNCJOB_STATE_QUEUED) << "nothing of the job was left to remove";
    EventDelete(hClosed);
    EventDelete(hEvent);
    EventDelete(hOther);
}

// Opens and closes of one event, as the event manager announces them.
struct OpenCount {
    RTS_UI32 eventId = 0;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
};
OpenCount g_openCount;
void NoOpJob(void*) {}
void CountOpenOrClose(EventParameter* p) {
    const auto* about = static_cast<const EVTPARAM_EventMgr*>(p->pParameter);
    if (about == nullptr || about->EventId != g_openCount.eventId) return;
    if (p->EventId == EVT_EventMgrOpening) ++g_openCount.opens;
    if (p->EventId == EVT_EventMgrClosed) ++g_openCount.closes;
}

TEST_F(AsyncTest, JobsOfOneEventWithOtherParametersLeaveNoRegistrationOrOpenEventBehind) {
    constexpr RTS_UI32 kProvider = 0x7E02;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventCreate(0x10007, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    g_openCount.eventId = 0x10007;
    RTS_HANDLE opening = EventOpen(EVT_EventMgrOpening, CMPID_CmpEventMgr, nullptr);
    RTS_HANDLE closed = EventOpen(EVT_EventMgrClosed, CMPID_CmpEventMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(opening, CountOpenOrClose, 0), ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(closed, CountOpenOrClose, 0), ERR_OK);

    // Run by a post, and removed while queued; two of the jobs share a parameter, one has none.
    for (bool post : {true, false}) {
        SCOPED_TRACE(post ? "run by a post" : "removed");
        g_openCount.opens = 0;
        g_openCount.closes = 0;
        AsyncEventInfo info[4] = {{0x10007, 0, kProvider, RTS_INVALID_HANDLE},
                                  {0x10007, 0, kProvider, RTS_INVALID_HANDLE},
                                  {0x10007, 0, kProvider, RTS_INVALID_HANDLE},
                                  {0x10007, 0, kProvider, RTS_INVALID_HANDLE}};
        JobParam a, b;
        void* params[4] = {&a, &b, &b, nullptr};
        RTS_UI32 states[4] = {99, 99, 99, 99};
        AsyncJobHandle jobs[4];
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &info[i], NoOpJob, params[i], &states[i], &jobs[i]), ERR_OK);
        }
        EXPECT_EQ(EventRegisteredCallbacks(hEvent, nullptr), 1u);
        if (post) {
            EventPost2(hEvent, 1, 1, nullptr);
            for (RTS_UI32 state : states) EXPECT_EQ(state, ASYNCJOB_STATE_DONE);
        } else {
            for (AsyncJobHandle h : jobs) EXPECT_EQ(AsyncRemove(h), ERR_OK);
        }
        EXPECT_EQ(EventRegisteredCallbacks(hEvent, nullptr), 0u);
        EXPECT_EQ(g_openCount.opens.load(), 4);
        EXPECT_EQ(g_openCount.closes.load(), 4);
        for (const AsyncEventInfo& i : info) EXPECT_EQ(i.hEvent, RTS_INVALID_HANDLE);
    }
    EventUnregisterCallbackFunction(opening, CountOpenOrClose);
    EventUnregisterCallbackFunction(closed, CountOpenOrClose);
    EventDelete(hEvent);
}

// A job is found by its handle only once it is queued: the open of its event (announced by the
// event manager on the adding thread) comes before that, and another caller that names the coming
// handle then must find nothing, not take the half-made record back into the pool.
struct AddingJob {
    RTS_UI32 eventId = 0;
    AsyncJobHandle hComing = RTS_INVALID_HANDLE;
    RTS_RESULT removed = ERR_FAILED, killed = ERR_FAILED, read = ERR_FAILED;
    int seen = 0;
};
AddingJob g_adding;
void ActOnTheComingJob(EventParameter* p) {
    const auto* about = static_cast<const EVTPARAM_EventMgr*>(p->pParameter);
    if (about == nullptr || about->EventId != g_adding.eventId || g_adding.seen++ != 0) return;
    RTS_UI32 value = 0;
    g_adding.read = AsyncGetJobReturnValue(g_adding.hComing, &value);
    g_adding.killed = AsyncKill(g_adding.hComing, 0, 0);
    g_adding.removed = AsyncRemove(g_adding.hComing);
}

TEST_F(AsyncTest, AJobBeingQueuedIsNotFoundByItsHandleBeforeItIsListed) {
    constexpr RTS_UI32 kProvider = 0x7E02;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventCreate(0x1000A, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    // Handles count up: the one after a probe job's is the coming one.
    AsyncHookInfo hook{0x7777};
    JobParam probe;
    RTS_UI32 sProbe = 99;
    AsyncJobHandle hProbe;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &hook, NoOpJob, &probe, &sProbe, &hProbe), ERR_OK);
    ASSERT_EQ(AsyncRemove(hProbe), ERR_OK);
    g_adding = AddingJob{};
    g_adding.eventId = 0x1000A;
    g_adding.hComing = reinterpret_cast<AsyncJobHandle>(reinterpret_cast<RTS_UINTPTR>(hProbe) + 1);
    RTS_HANDLE opening = EventOpen(EVT_EventMgrOpening, CMPID_CmpEventMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(opening, ActOnTheComingJob, 0), ERR_OK);

    AsyncEventInfo info{0x1000A, 0, kProvider, RTS_INVALID_HANDLE};
    JobParam job;
    job.id = 7;
    RTS_UI32 state = 99;
    AsyncJobHandle hJob = RTS_INVALID_HANDLE;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &info, RecordingJob, &job, &state, &hJob), ERR_OK);
    EventUnregisterCallbackFunction(opening, ActOnTheComingJob);
    ASSERT_EQ(g_adding.seen, 1);
    ASSERT_EQ(hJob, g_adding.hComing);
    EXPECT_EQ(g_adding.read, ERR_PARAMETER);
    EXPECT_EQ(g_adding.killed, ERR_PARAMETER);
    EXPECT_EQ(g_adding.removed, ERR_PARAMETER);
    // The job is whole, queued and runs once.
    EXPECT_EQ(state, ASYNCJOB_STATE_QUEUED);
    RTS_UI32 value = 99;
    EXPECT_EQ(AsyncGetJobReturnValue(hJob, &value), ERR_OK);
    EventPost2(hEvent, 1, 1, nullptr);
    EXPECT_EQ(state, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(Order(), (std::vector<int>{7}));
    EXPECT_EQ(AsyncGetJobReturnValue(hJob, &value), ERR_PARAMETER);
    EventDelete(hEvent);
}

// Turns a deadlock of the two threads into a failure: the test program ends, since threads
// that wait for each other's locks can neither be joined nor left behind.
void AwaitBothOrEnd(const std::atomic<int>& finished, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished.load() < 2) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << what << ": the two threads wait for each other";
            fflush(stdout);
            std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A callback of the posted event that holds the post (and with a post by id the event manager's
// lock) until a job's state shows its removal.
std::atomic<RTS_UI32*> g_holdUntilRemoved{nullptr};
std::atomic<bool> g_holding{false};
void HoldUntilRemoved(EventParameter*) {
    g_holding = true;
    Eventually([] { return __atomic_load_n(g_holdUntilRemoved.load(), __ATOMIC_ACQUIRE) == ASYNCJOB_STATE_REMOVED; });
}

// A post by id calls the callbacks with the event manager's lock held, and the job callback takes
// the job lock; a removal elsewhere that ends the last job of another event unregisters and closes
// without the job lock held, so the two cannot wait for each other.
TEST_F(AsyncTest, RemovingAnEventsLastJobWhileAPostByIdRunsItsCallbacksDoesNotDeadlock) {
    constexpr RTS_UI32 kProvider = 0x7E02;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hPosted = EventCreate(0x10011, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE hOther = EventCreate(0x10012, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    AsyncEventInfo posted{0x10011, 0, kProvider, RTS_INVALID_HANDLE};
    AsyncEventInfo other{0x10012, 0, kProvider, RTS_INVALID_HANDLE};
    JobParam runs;
    runs.id = 1;
    RTS_UI32 sRuns = 99, sRemoved = 99;
    AsyncJobHandle hRuns, hRemoved;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &posted, RecordingJob, &runs, &sRuns, &hRuns), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &other, NoOpJob, nullptr, &sRemoved, &hRemoved), ERR_OK);
    g_holdUntilRemoved = &sRemoved;
    g_holding = false;
    // Registered last, called first: before the job callback.
    ASSERT_EQ(EventRegisterCallbackFunction(hPosted, HoldUntilRemoved, 0), ERR_OK);

    std::atomic<int> finished{0};
    std::thread poster([&] {
        EventParameter param{0x10011, kProvider, 1, 1, nullptr, nullptr};
        EventPostByEvent(0x10011, kProvider, &param);
        ++finished;
    });
    ASSERT_TRUE(Eventually([] { return g_holding.load(); }));
    RTS_RESULT removed = ERR_FAILED;
    std::thread remover([&] {
        removed = AsyncRemove(hRemoved);
        ++finished;
    });
    AwaitBothOrEnd(finished, "removal during a post by id");
    poster.join();
    remover.join();
    EXPECT_EQ(removed, ERR_OK);
    EXPECT_EQ(sRemoved, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(sRuns, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(EventRegisteredCallbacks(hOther, nullptr), 0u);
    EXPECT_EQ(other.hEvent, RTS_INVALID_HANDLE);
    EventUnregisterCallbackFunction(hPosted, HoldUntilRemoved);
    EXPECT_EQ(EventRegisteredCallbacks(hPosted, nullptr), 0u);
    EventDelete(hPosted);
    EventDelete(hOther);
}

// A callback of the posted event, called after the job callback, that holds the post until a job
// has been queued.
std::atomic<bool> g_holdUntilQueued{false};
void HoldUntilQueued(EventParameter*) {
    g_holding = true;
    Eventually([] { return g_holdUntilQueued.load(); });
}

// The event's last job ran in a post and gave up the registration, which stays until that post
// ends: a job of the event queued meanwhile still gets one and runs at the next post.
TEST_F(AsyncTest, AJobQueuedWhileItsEventsRegistrationIsGoingKeepsOne) {
    constexpr RTS_UI32 kProvider = 0x7E02;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hEvent = EventCreate(0x10013, kProvider, &result);
    ASSERT_EQ(result, ERR_OK);
    g_holding = false;
    g_holdUntilQueued = false;
    // Registered first, called last: after the job callback.
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, HoldUntilQueued, 0), ERR_OK);
    AsyncEventInfo first{0x10013, 0, kProvider, RTS_INVALID_HANDLE};
    AsyncEventInfo second{0x10013, 0, kProvider, RTS_INVALID_HANDLE};
    JobParam p1, p2;
    p1.id = 1;
    p2.id = 2;
    RTS_UI32 s1 = 99, s2 = 99;
    AsyncJobHandle h1, h2;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_EVENT, &first, RecordingJob, &p1, &s1, &h1), ERR_OK);

    std::thread poster([&] { EventPost2(hEvent, 1, 1, nullptr); });
    ASSERT_TRUE(Eventually([] { return g_holding.load(); }));
    EXPECT_EQ(s1, ASYNCJOB_STATE_DONE);
    const RTS_RESULT added = Add(ASYNCJOB_TYPE_EVENT, &second, RecordingJob, &p2, &s2, &h2);
    g_holdUntilQueued = true;
    poster.join();
    ASSERT_EQ(added, ERR_OK);

    EventPost2(hEvent, 1, 1, nullptr);
    EXPECT_EQ(s2, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(Order(), (std::vector<int>{1, 2}));
    EventUnregisterCallbackFunction(hEvent, HoldUntilQueued);
    EXPECT_EQ(EventRegisteredCallbacks(hEvent, nullptr), 0u) << "the registration went with the last job";
    if (s2 == ASYNCJOB_STATE_QUEUED) AsyncRemove(h2);
    EventDelete(hEvent);
}

TEST_F(AsyncTest, HookJobsRunAfterTheNextCallOfTheirHookOnTheCallingThread) {
    AsyncHookInfo commCycle{CH_COMM_CYCLE};
    AsyncHookInfo elsewhere{4321};
    JobParam p1, p2;
    p1.id = 1;
    p2.id = 2;
    RTS_UI32 s1 = 99, s2 = 99;
    AsyncJobHandle h1, h2;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &commCycle, RecordingJob, &p1, &s1, &h1), ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &elsewhere, RecordingJob, &p2, &s2, &h2), ERR_OK);
    EXPECT_EQ(s1, ASYNCJOB_STATE_QUEUED);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_EQ(s1, ASYNCJOB_STATE_DONE);
    EXPECT_EQ(s2, ASYNCJOB_STATE_QUEUED);
    {
        std::lock_guard<std::mutex> guard(g_journal.lock);
        EXPECT_EQ(g_journal.threadIds, (std::vector<RTS_UI32>{pal::CurrentThreadId()}));
    }
    EXPECT_EQ(AsyncRemove(h2), ERR_OK);
}

// IEC jobs of the application: called with {pParam, result}.
extern "C" void IecRecordingJob(AsyncIecJobParam* p) { RecordingJob(p->pParam); }
extern "C" void IecBlockingJob(AsyncIecJobParam* p) { BlockingJob(p->pParam); }

// The jobs of a stopped application: waited for at most 10 s (on the fake clock, without real
// waiting), then what is still queued is removed; a running job stays.
TEST_F(AsyncTest, JobsOfAStoppingApplicationAreRemovedAfterTheBoundedWait) {
    g_app.cells[0] = reinterpret_cast<RTS_VOID_FCTPTR>(&IecRecordingJob);
    g_app.cells[1] = reinterpret_cast<RTS_VOID_FCTPTR>(&IecBlockingJob);
    AsyncHookInfo never{9999};
    AsyncTaskInfo worker{nullptr, 215, 0, RTS_INVALID_HANDLE, 0};
    JobParam queued, running, foreign;
    foreign.id = 3;
    RTS_UI32 sQueued = 99, sRunning = 99, sForeign = 99;
    AsyncJobHandle hQueued, hRunning, hForeign;
    // IEC jobs: their cells lie in the application's memory.
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &never, reinterpret_cast<PFASYNCJOB>(&g_app.cells[0]), &queued, &sQueued,
                  &hQueued, 0, 1),
              ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_TASK, &worker, reinterpret_cast<PFASYNCJOB>(&g_app.cells[1]), &running, &sRunning,
                  &hRunning, 0, 1),
              ERR_OK);
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &never, RecordingJob, &foreign, &sForeign, &hForeign), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return sRunning == ASYNCJOB_STATE_RUNNING; }));

    EnableFakeClock(true);
    const RTS_UI64 before = pal::ClockNs();
    // Versions that are not acted on.
    PostApplicationEvent(ASYNC_EVT_APP_AFTER_STOP, 0);
    PostApplicationEvent(ASYNC_EVT_APP_BEFORE_EXIT, 1);
    EXPECT_EQ(sQueued, ASYNCJOB_STATE_QUEUED);

    PostApplicationEvent(ASYNC_EVT_APP_AFTER_STOP, 1);
    EXPECT_GE(pal::ClockNs() - before, 10000ull * 1000000ull);
    EXPECT_EQ(sQueued, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(sRunning, ASYNCJOB_STATE_RUNNING);
    EXPECT_EQ(sForeign, ASYNCJOB_STATE_QUEUED);

    // Before an exit (from parameter version 2) the same.
    JobParam another;
    ASSERT_EQ(Add(ASYNCJOB_TYPE_HOOK, &never, reinterpret_cast<PFASYNCJOB>(&g_app.cells[0]), &another, &sQueued,
                  &hQueued, 0, 1),
              ERR_OK);
    PostApplicationEvent(ASYNC_EVT_APP_BEFORE_EXIT, 2);
    EXPECT_EQ(sQueued, ASYNCJOB_STATE_REMOVED);
    EXPECT_EQ(AsyncRemove(hQueued), ERR_PARAMETER);
    DisableFakeClock();

    running.release = true;
    ASSERT_TRUE(Eventually([&] { return sRunning == ASYNCJOB_STATE_DONE; }));
    EXPECT_EQ(AsyncRemove(hForeign), ERR_OK);
}

}  // namespace
