// The job manager with test workers: the table of results, steps on the worker tasks under load
// with closes and aborts from other threads, and applications that stop or exit under running
// jobs (fake clock for the 5000 ms wait).
#include "CmpAppItf.h"
#include "CmpQRVAsyncManPrivate.h"
#include "PalTime.h"
#include "QrvTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr RTS_UI32 kQuickJob = 0x7F001;  // done in one step
constexpr RTS_UI32 kSlowJob = 0x7F002;   // active for a few steps, writes its step count
constexpr RTS_UI32 kBlockJob = 0x7F003;  // blocks until the test lets it go, then writes

struct Params {
    RTS_UI32 steps;
    RTS_UI32 written;
};

std::atomic<int> g_closeCalls{0};
std::atomic<RTS_UI16> g_stateAtClose{0xFFFF};
std::atomic<bool> g_release{false};
std::atomic<bool> g_blocked{false};
std::atomic<QRV_RESULT> g_lateWrite{-1};
// Steps in progress per job, to catch a job stepped by two tasks at once.
std::mutex g_inStepLock;
std::map<QRV_HANDLE, int> g_inStep;
std::atomic<int> g_doubleSteps{0};
std::atomic<int> g_steps{0};

// Counts a step of the job in; true when another was in already.
bool EnterStep(QRV_HANDLE h) {
    std::lock_guard<std::mutex> guard(g_inStepLock);
    return g_inStep[h]++ != 0;
}
void LeaveStep(QRV_HANDLE h) {
    std::lock_guard<std::mutex> guard(g_inStepLock);
    if (--g_inStep[h] == 0) g_inStep.erase(h);
}

QRV_RESULT SetState(QRV_HANDLE h, RTS_UI16 state, RTS_UI16 result = 0) {
    return ASM_JobSetState(h, ASM_JobStatus{result, state, static_cast<RTS_UI8>(state == ASM_STATE_DONE ? 100 : 50), 0});
}

QRV_RESULT ExecuteQuick(QRV_HANDLE h) { return SetState(h, ASM_STATE_DONE); }

QRV_RESULT ExecuteSlow(QRV_HANDLE h) {
    if (EnterStep(h)) ++g_doubleSteps;
    ++g_steps;
    Params local{};
    void* p = ASM_JobGetParams(h, nullptr);
    if (ASM_JobCopyIn(h, &local, p, sizeof(local)) == 0) {
        ++local.steps;
        ASM_JobCopyOut(h, p, &local, sizeof(local));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    SetState(h, local.steps >= 3 ? ASM_STATE_DONE : ASM_STATE_ACTIVE);
    LeaveStep(h);
    return 0;
}

QRV_RESULT ExecuteBlock(QRV_HANDLE h) {
    void* p = ASM_JobGetParams(h, nullptr);
    SetState(h, ASM_STATE_ACTIVE);
    g_blocked = true;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Params local{1, 0xABCD};
    g_lateWrite = ASM_JobCopyOut(h, p, &local, sizeof(local));
    SetState(h, ASM_STATE_DONE);
    return 0;
}

QRV_RESULT Zero(QRV_HANDLE) { return 0; }
QRV_RESULT CloseWorker(QRV_HANDLE h) {
    ++g_closeCalls;
    // The close of an idle job has marked it aborted before the worker's Close runs.
    ASM_JobStatus s{};
    if (ASM_JobGetState(h, &s) == 0) g_stateAtClose = s.State;
    return 0;
}
RTS_UI32 ParamSize(RTS_UI32) { return sizeof(Params); }
RTS_UI32 NoParams(RTS_UI32) { return 0; }

class AsyncMan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qrvtest::Runtime();
        const ASM_WorkerDesc quick{ExecuteQuick, Zero, Zero, CloseWorker, ParamSize, nullptr};
        const ASM_WorkerDesc slow{ExecuteSlow, Zero, Zero, Zero, ParamSize, nullptr};
        const ASM_WorkerDesc block{ExecuteBlock, Zero, Zero, Zero, ParamSize, nullptr};
        ASSERT_EQ(ASM_WorkerRegister2(kQuickJob, &quick), 0);
        ASSERT_EQ(ASM_WorkerRegister2(kSlowJob, &slow), 0);
        ASSERT_EQ(ASM_WorkerRegister2(kBlockJob, &block), 0);
    }
    static void TearDownTestSuite() {
        for (RTS_UI32 id : {kQuickJob, kSlowJob, kBlockJob}) ASM_WorkerUnregister(id);
    }
    void TearDown() override {
        g_release = true;
        EXPECT_TRUE(qrvtest::Eventually([] { return qrvasyncman::RecordsInUse() == 0; }))
            << qrvasyncman::RecordsInUse() << " job records still taken";
        g_release = false;
        g_blocked = false;
    }
    // Runs the comm cycle until the worker tasks the executes asked for exist, then waits for
    // the job to leave its step.
    static ASM_JobStatus WaitDone(QRV_HANDLE h) {
        ASM_JobStatus s{};
        qrvtest::Eventually([&] {
            qrvasyncman::CommCycle();
            return ASM_JobGetState(h, &s) == 0 && s.State != ASM_STATE_ACTIVE && s.State != ASM_STATE_IDLE;
        });
        return s;
    }
};

TEST_F(AsyncMan, ResultsOfTheJobTable) {
    QRV_RESULT result = 0;
    EXPECT_EQ(ASM_JobOpen(0x7F0FF, &result), nullptr);
    EXPECT_EQ(result, ASM_ERR_NO_WORKER);
    EXPECT_EQ(ASM_WorkerRegister2(0, nullptr), ASM_ERR_PARAMETER);
    EXPECT_EQ(ASM_WorkerRegister(kQuickJob, nullptr), ASM_ERR_PARAMETER);
    EXPECT_EQ(ASM_WorkerUnregister(0x7F0FF), ASM_ERR_NO_WORKER);

    // A second registration keeps the first descriptor: the job still runs the quick worker.
    const ASM_WorkerFunctions other{ExecuteSlow, Zero, Zero, Zero, ParamSize};
    EXPECT_EQ(ASM_WorkerRegister(kQuickJob, &other), ASM_ERR_DUPLICATE);

    // An open without a record whose worker gives no size is refused, and frees its record.
    const ASM_WorkerDesc sizeless{ExecuteQuick, Zero, Zero, Zero, NoParams, nullptr};
    ASSERT_EQ(ASM_WorkerRegister2(0x7F010, &sizeless), 0);
    EXPECT_EQ(ASM_JobOpen(0x7F010, &result), nullptr);
    EXPECT_EQ(result, ASM_ERR_PARAMETER);
    EXPECT_EQ(qrvasyncman::RecordsInUse(), 0u);
    ASM_WorkerUnregister(0x7F010);

    std::vector<QRV_HANDLE> jobs;
    for (int i = 0; i < 20; ++i) {
        jobs.push_back(ASM_JobOpen(kQuickJob, &result));
        ASSERT_EQ(result, 0);
    }
    EXPECT_EQ(ASM_JobOpen(kQuickJob, &result), nullptr);
    EXPECT_EQ(result, ASM_ERR_NO_JOB_RECORD);

    QRV_HANDLE job = jobs.back();
    jobs.pop_back();
    EXPECT_EQ(ASM_JobGetId(job, nullptr), kQuickJob);
    EXPECT_EQ(ASM_JobExecute(job), 0);
    EXPECT_EQ(ASM_JobExecQueue(), 0);
    EXPECT_EQ(ASM_JobExecQueue(), ASM_ERR_QUEUE_EMPTY);
    ASM_JobStatus s{};
    ASSERT_EQ(ASM_JobGetState(job, &s), 0);
    EXPECT_EQ(s.State, ASM_STATE_DONE);
    EXPECT_EQ(s.Info, 100);
    EXPECT_EQ(ASM_JobExecute(job), ASM_ERR_STATE);
    EXPECT_EQ(ASM_JobAbort(job), ASM_ERR_STATE);
    EXPECT_EQ(ASM_JobReset(job), 0);
    ASSERT_EQ(ASM_JobGetState(job, &s), 0);
    EXPECT_EQ(s.State, ASM_STATE_IDLE);
    EXPECT_EQ(s.Info, 0);
    EXPECT_EQ(ASM_JobGetState(job, nullptr), ASM_ERR_PARAMETER);

    g_closeCalls = 0;
    EXPECT_EQ(ASM_JobClose(job), 0);
    EXPECT_EQ(g_closeCalls, 1);
    EXPECT_EQ(g_stateAtClose, ASM_STATE_ABORTED);
    EXPECT_EQ(ASM_JobClose(job), 0) << "a second close of the same handle";
    EXPECT_EQ(g_closeCalls, 1);
    EXPECT_EQ(ASM_JobExecute(job), ASM_ERR_NO_JOB);

    // Handles that name no job: zero, an address, a made-up number.
    RTS_UI8 notAJob[64] = {};
    for (QRV_HANDLE bad : {static_cast<QRV_HANDLE>(nullptr), static_cast<QRV_HANDLE>(notAJob),
                           reinterpret_cast<QRV_HANDLE>(0x28)}) {
        EXPECT_EQ(ASM_JobExecute(bad), ASM_ERR_NO_JOB);
        EXPECT_EQ(ASM_JobClose(bad), ASM_ERR_NO_JOB);
        EXPECT_EQ(ASM_JobGetState(bad, &s), ASM_ERR_NO_JOB);
        EXPECT_EQ(ASM_JobGetParams(bad, &result), nullptr);
        EXPECT_EQ(result, ASM_ERR_NO_JOB);
    }
    for (QRV_HANDLE h : jobs) EXPECT_EQ(ASM_JobClose(h), 0);
}

// A closed job's record goes to the next job opened (of the runtime, or of another
// application): a handle that application code kept of the closed job must reach nothing.
TEST_F(AsyncMan, AKeptHandleOfAClosedJobNeverReachesTheNextJob) {
    QRV_RESULT result = -1;
    asm_jobopen_struct open{kQuickJob, &result, nullptr};
    qrvtest::Iec("asm_jobopen", &open);
    ASSERT_EQ(result, 0);
    const QRV_HANDLE gone = open.Result;
    asm_jobclose_struct close{gone, -1};
    qrvtest::Iec("asm_jobclose", &close);
    ASSERT_EQ(close.Result, 0);
    const QRV_HANDLE next = ASM_JobOpen(kSlowJob, &result);
    ASSERT_EQ(result, 0);
    for (const char* name : {"asm_jobexecute", "asm_jobclose"}) {
        asm_jobexecute_struct stale{gone, -1};
        qrvtest::Iec(name, &stale);
        EXPECT_EQ(stale.Result, ASM_ERR_NO_JOB) << name;
    }
    EXPECT_EQ(ASM_JobGetId(gone, &result), 0u);
    EXPECT_EQ(ASM_JobGetId(next, &result), kSlowJob) << "the next job is whole";
    ASM_JobStatus s{};
    ASSERT_EQ(ASM_JobGetState(next, &s), 0);
    EXPECT_EQ(s.State, ASM_STATE_IDLE);
    EXPECT_EQ(ASM_JobClose(next), 0);
}

TEST_F(AsyncMan, IecRecordsReachTheManager) {
    ASSERT_NE(qrvtest::IecFunction("asm_jobopenex"), nullptr);
    Params params{};
    QRV_RESULT result = -1;
    asm_jobopenex_struct open{kSlowJob, &params, &result, nullptr};
    qrvtest::Iec("asm_jobopenex", &open);
    ASSERT_EQ(result, 0);
    asm_jobexecute_struct exec{open.Result, -1};
    qrvtest::Iec("asm_jobexecute", &exec);
    EXPECT_EQ(exec.Result, 0);
    ASM_JobStatus s{};
    asm_jobgetstate_struct get{open.Result, &s, -1};
    EXPECT_TRUE(qrvtest::Eventually([&] {
        qrvasyncman::CommCycle();
        qrvtest::Iec("asm_jobgetstate", &get);
        return get.Result == 0 && s.State == ASM_STATE_DONE;
    }));
    EXPECT_EQ(params.steps, 3u) << "an active job is stepped until the worker ends it";
    EXPECT_GE(qrvasyncman::TaskCount(), 1u);
    asm_jobsetstate_struct set{open.Result, ASM_JobStatus{7, ASM_STATE_ERROR, 50, 0}, -1};
    qrvtest::Iec("asm_jobsetstate", &set);
    EXPECT_EQ(set.Result, 0);
    qrvtest::Iec("asm_jobgetstate", &get);
    EXPECT_EQ(s.Result, 7);
    asm_jobclose_struct close{open.Result, -1};
    qrvtest::Iec("asm_jobclose", &close);
    EXPECT_EQ(close.Result, 0);
    asm_getsupplierversion_struct version{0};
    qrvtest::Iec("asm_getsupplierversion", &version);
    EXPECT_EQ(version.Result, 1);
}

// Many slow jobs on the five tasks, executed twice in a row (the double queueing), with closes
// and aborts from other threads: no job is stepped by two tasks at once and no close frees a
// job under its step (the sanitizer build sees the latter).
TEST_F(AsyncMan, ConcurrentExecuteCloseAndAbort) {
    g_doubleSteps = 0;
    g_steps = 0;
    std::atomic<bool> stop{false};
    std::thread comm([&] {
        while (!stop) {
            qrvasyncman::CommCycle();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([t] {
            std::mt19937 random(t);
            for (int round = 0; round < 100; ++round) {
                QRV_RESULT result = 0;
                QRV_HANDLE h = ASM_JobOpen(kSlowJob, &result);
                if (h == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                ASM_JobExecute(h);
                ASM_JobExecute(h);  // may queue it a second time while still idle
                ASM_JobStatus s{};
                switch (random() % 3) {
                    case 0: ASM_JobAbort(h); break;
                    case 1:
                        // Closed while a task holds it, or soon after.
                        qrvtest::Eventually([&] { return ASM_JobGetState(h, &s) == 0 && s.State != ASM_STATE_IDLE; }, 1000);
                        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
                        break;
                    default: ASM_JobGetState(h, &s); break;
                }
                EXPECT_EQ(ASM_JobClose(h), 0);
            }
        });
    }
    for (auto& c : callers) c.join();
    stop = true;
    comm.join();
    EXPECT_EQ(g_doubleSteps, 0);
    EXPECT_GT(g_steps, 100) << "the tasks stepped jobs while callers closed them";
    EXPECT_GE(qrvasyncman::TaskCount(), 2u) << "busy tasks lead to more tasks";
    EXPECT_LE(qrvasyncman::TaskCount(), ASM_MAX_TASKS);
}

// The exit of an application waits at most 5000 ms (fake clock) for a job in its step; the
// step then goes on but writes nothing into the released memory, and its record is freed when
// the step returns.
TEST_F(AsyncMan, ExitOfAnApplicationOrphansAJobStillInItsStep) {
    auto app = std::make_unique<qrvtest::TestApplication>("AsmExit");
    auto* params = reinterpret_cast<Params*>(app->Memory() + 64);
    QRV_RESULT result = -1;
    QRV_HANDLE h = ASM_JobOpenEx(kBlockJob, params, &result);
    ASSERT_EQ(result, 0);
    // A buffer outside the application's areas is not the job's to use.
    RTS_UI8 foreign[8];
    EXPECT_TRUE(ASM_JobMayUse(h, app->Memory() + 128, 64));
    EXPECT_FALSE(ASM_JobMayUse(h, foreign, sizeof(foreign)));
    EXPECT_FALSE(ASM_JobMayUse(h, app->Memory() + 4000, 200));
    ASSERT_EQ(ASM_JobExecute(h), 0);
    ASSERT_TRUE(qrvtest::Eventually([] {
        qrvasyncman::CommCycle();
        return g_blocked.load();
    }));

    const auto start = std::chrono::steady_clock::now();
    const RTS_UI64 waited = qrvtest::RunWithSkippingClock([&] { app->Post(APPEVT_AFTER_STOP); });
    // The runtime clock also follows real time (a millisecond a tick, never faster): what the post
    // took in real time comes on top of the waits it skipped, however long a loaded machine takes.
    const RTS_UI64 realNs = static_cast<RTS_UI64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    EXPECT_GE(waited, 5000ull * 1000000);
    EXPECT_LT(waited, 6000ull * 1000000 + realNs);
    ASM_JobStatus s{};
    ASSERT_EQ(ASM_JobGetState(h, &s), 0);
    EXPECT_EQ(s.State, ASM_STATE_ACTIVE);

    qrvtest::RunWithSkippingClock([&] { app.reset(); });  // PREPARE_EXIT, then the memory goes
    EXPECT_EQ(ASM_JobGetState(h, &s), ASM_ERR_NO_JOB);
    g_release = true;
    EXPECT_TRUE(qrvtest::Eventually([] { return g_lateWrite.load() != -1; }));
    EXPECT_EQ(g_lateWrite, ASM_ERR_RELEASED);
}

// A stop that finds no job of the application in its step does not wait; the exit closes its
// idle jobs.
TEST_F(AsyncMan, ExitClosesTheIdleJobsOfTheApplication) {
    auto app = std::make_unique<qrvtest::TestApplication>("AsmIdle");
    QRV_RESULT result = -1;
    QRV_HANDLE h = ASM_JobOpenEx(kQuickJob, app->Memory(), &result);
    ASSERT_EQ(result, 0);
    QRV_HANDLE own = ASM_JobOpen(kQuickJob, &result);  // no record: belongs to no application
    ASSERT_EQ(result, 0);
    g_closeCalls = 0;
    app.reset();
    EXPECT_EQ(g_closeCalls, 1);
    ASM_JobStatus s{};
    EXPECT_EQ(ASM_JobGetState(h, &s), ASM_ERR_NO_JOB);
    EXPECT_EQ(ASM_JobGetState(own, &s), 0);
    EXPECT_EQ(ASM_JobClose(own), 0);
}

// A worker that application code registers is that application's: no other application's
// code removes it, application code never removes the runtime's workers (every application's
// file, serial, network and clock jobs would fail), and it goes with its application, whose
// memory its functions lie in.
TEST_F(AsyncMan, ApplicationCodeRemovesOnlyItsOwnWorkers) {
    constexpr RTS_UI32 kAppJob = 0x7F010;
    auto a = std::make_unique<qrvtest::TestApplication>("AsmWorkerA");
    qrvtest::TestApplication b("AsmWorkerB");
    auto unregister = [](const qrvtest::TestApplication& app, RTS_UI32 jobId) {
        asm_workerunregister_struct u{jobId, -1};
        qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("asm_workerunregister", &u); });
        return u.Result;
    };
    auto opens = [](RTS_UI32 jobId) {
        QRV_RESULT result = -1;
        QRV_HANDLE h = ASM_JobOpen(jobId, &result);
        if (h != nullptr) ASM_JobClose(h);
        return result;
    };
    EXPECT_EQ(unregister(b, kQuickJob), ASM_ERR_NO_WORKER);
    EXPECT_EQ(opens(kQuickJob), 0) << "the runtime's worker stays";

    auto* functions = reinterpret_cast<ASM_WorkerFunctions*>(a->Memory() + 256);
    *functions = ASM_WorkerFunctions{ExecuteQuick, Zero, Zero, Zero, ParamSize};
    asm_workerregister_struct r{kAppJob, functions, -1};
    qrvtest::AsCodeOf(*a, [&] { qrvtest::Iec("asm_workerregister", &r); });
    ASSERT_EQ(r.Result, 0);
    EXPECT_EQ(unregister(b, kAppJob), ASM_ERR_NO_WORKER);
    EXPECT_EQ(opens(kAppJob), 0) << "another application's code left it";

    a.reset();
    EXPECT_EQ(opens(kAppJob), ASM_ERR_NO_WORKER) << "the worker went with its application";
    ASM_WorkerUnregister(kAppJob);
}

// A job handle names the job for its own application only: another application's code that
// passes it (guessed, or written into a clock block's instance) reaches nothing.
TEST_F(AsyncMan, AnotherApplicationsCodeCannotUseAJob) {
    qrvtest::TestApplication a("AsmJobA"), b("AsmJobB");
    asm_jobopenex_struct open{kQuickJob, a.Memory() + 64, nullptr, nullptr};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("asm_jobopenex", &open); });
    const QRV_HANDLE h = open.Result;
    ASSERT_NE(h, nullptr);
    for (const char* name : {"asm_jobexecute", "asm_jobabort", "asm_jobreset", "asm_jobclose"}) {
        qrv_handle_result_struct r{h, -1};
        qrvtest::AsCodeOf(b, [&] { qrvtest::Iec(name, &r); });
        EXPECT_EQ(r.Result, ASM_ERR_NO_JOB) << name;
    }
    ASM_JobStatus s{};
    qrvtest::AsCodeOf(b, [&] { EXPECT_EQ(ASM_JobGetState(h, &s), ASM_ERR_NO_JOB); });
    qrvtest::AsCodeOf(b, [&] { EXPECT_EQ(ASM_JobGetParams(h, nullptr), nullptr); });
    ASSERT_EQ(ASM_JobGetState(h, &s), 0) << "the job is still open";
    EXPECT_EQ(s.State, ASM_STATE_IDLE);
    qrv_handle_result_struct close{h, -1};
    qrvtest::AsCodeOf(a, [&] { qrvtest::Iec("asm_jobclose", &close); });
    EXPECT_EQ(close.Result, 0);
}

}  // namespace

namespace {
std::atomic<int> g_goneWorkerCalls{0};
QRV_RESULT ExecuteOfGoneApplication(QRV_HANDLE h) {
    ++g_goneWorkerCalls;
    return SetState(h, ASM_STATE_DONE);
}
QRV_RESULT CloseOfGoneApplication(QRV_HANDLE) {
    ++g_goneWorkerCalls;
    return 0;
}
}  // namespace

// A job keeps a copy of its worker's functions. When the application that registered the worker
// goes, a job another application opened on it must not call them any more, not even after a new
// worker took the same job id (the application loaded again registers its own): they lie in
// the memory of the application that went.
TEST_F(AsyncMan, AJobNeverCallsTheWorkerOfAnApplicationThatWent) {
    constexpr RTS_UI32 kAppJob = 0x7F011;
    auto a = std::make_unique<qrvtest::TestApplication>("AsmGoneWorkerA");
    qrvtest::TestApplication b("AsmGoneWorkerB");
    auto* functions = reinterpret_cast<ASM_WorkerFunctions*>(a->Memory() + 256);
    *functions = ASM_WorkerFunctions{ExecuteOfGoneApplication, Zero, Zero, CloseOfGoneApplication, ParamSize};
    asm_workerregister_struct r{kAppJob, functions, -1};
    qrvtest::AsCodeOf(*a, [&] { qrvtest::Iec("asm_workerregister", &r); });
    ASSERT_EQ(r.Result, 0);
    asm_jobopenex_struct open{kAppJob, b.Memory() + 64, nullptr, nullptr};
    qrvtest::AsCodeOf(b, [&] { qrvtest::Iec("asm_jobopenex", &open); });
    const QRV_HANDLE h = open.Result;
    ASSERT_NE(h, nullptr);

    a.reset();
    g_goneWorkerCalls = 0;
    const ASM_WorkerDesc fresh{ExecuteQuick, Zero, Zero, Zero, ParamSize, nullptr};
    ASSERT_EQ(ASM_WorkerRegister2(kAppJob, &fresh), 0);
    qrv_handle_result_struct execute{h, -1};
    qrvtest::AsCodeOf(b, [&] { qrvtest::Iec("asm_jobexecute", &execute); });
    if (execute.Result == 0) WaitDone(h);
    qrv_handle_result_struct close{h, -1};
    qrvtest::AsCodeOf(b, [&] { qrvtest::Iec("asm_jobclose", &close); });
    EXPECT_EQ(g_goneWorkerCalls.load(), 0) << "a function of the application that went was called";
    EXPECT_NE(execute.Result, 0) << "the job of a worker that went still executes";
    ASM_WorkerUnregister(kAppJob);
}

// A job that application code opened without a parameter record of its own (the manager
// allocates one) is that application's too: it is closed when the application goes.
TEST_F(AsyncMan, AJobOpenedByApplicationCodeWithoutParamsGoesWithIt) {
    auto a = std::make_unique<qrvtest::TestApplication>("AsmNoParamsA");
    asm_jobopen_struct open{kQuickJob, nullptr, nullptr};
    qrvtest::AsCodeOf(*a, [&] { qrvtest::Iec("asm_jobopen", &open); });
    const QRV_HANDLE h = open.Result;
    ASSERT_NE(h, nullptr);
    a.reset();
    ASM_JobStatus s{};
    EXPECT_NE(ASM_JobGetState(h, &s), 0) << "the job outlived the application that opened it";
    if (ASM_JobGetState(h, &s) == 0) ASM_JobClose(h);
}

// A task that does not stop in time is ended by force, wherever it is in a call: the manager's
// worker table and queue, which every task's calls pass, must be left to the other tasks.
TEST_F(AsyncMan, ATaskEndedByForceInsideACallHoldsUpNoOtherCall) {
    constexpr RTS_UI32 kLoopJob = 0x7F0A0;
    const ASM_WorkerDesc quick{ExecuteQuick, Zero, Zero, Zero, ParamSize, nullptr};
    struct Case {
        const char* calls;
        std::function<void()> call;
    } cases[] = {
        {"worker register and unregister",
         [&] {
             ASM_WorkerRegister2(kLoopJob, &quick);
             ASM_WorkerUnregister(kLoopJob);
         }},
        {"a pass over the queue", [] { ASM_JobExecQueue(); }},
    };
    for (auto& c : cases) EXPECT_EQ(qrvtest::ForcedEndInsideHoldsUpNothing(c.call, c.call), "") << c.calls;
    ASM_WorkerUnregister(kLoopJob);
}
