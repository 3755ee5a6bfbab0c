// Calls into an application's code from outside its task cycles whose code raises an exception
// that their own end of the call does not see: a jump to a try frame of the caller that lies
// outside the call (the trace manager's getters, the application manager's code calls), or a
// thread that the exception stops inside the call (a task or a worker without a frame around the
// call, a runtime condition that no frame takes). The call's count comes down all the same, so the
// application's exit and deletion do not wait for it; the exception goes where it went before.
#include "CmpIecTaskInternal.h"
#include "TaskTestSupport.h"

#include "CmpAppItf.h"
#include "CmpAsyncMgrItf.h"
#include "SysExceptItf.h"

#include <sys/mman.h>

#include <cstdint>
#include <functional>

extern "C" RTS_RESULT CmpAsyncMgr__Entry(ComponentEntryRecord* pRecord);

using namespace tasktest;

namespace {

struct NoAccessPage {
    NoAccessPage() { p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }
    ~NoAccessPage() { munmap(p, 4096); }
    void* p;
};

// The application's code: a processor fault (a jump code), or a runtime condition raised as IEC
// code raises it (no jump: no frame takes it, the handlers run and the raising task is stopped).
struct Code {
    static inline NoAccessPage page;
    static inline std::atomic<int> calls{0};
    static void Fault(void*) {
        ++calls;
        *static_cast<volatile int*>(page.p) = 1;
    }
    static void Raise(void*) {
        ++calls;
        sysexceptgenerateexception_struct raise{RTSEXCPT_VENDOR_EXCEPTION_BASE + 7, ERR_OK};
        sysexceptgenerateexception(&raise);
    }
    // Faults inside the sections it took: its application's twice, all applications' once, and
    // another application's once (when there is one).
    static inline ApplicationRecord* sectionApp = nullptr;
    static inline ApplicationRecord* otherSectionApp = nullptr;
    static void FaultInSection(void*) {
        ++calls;
        IecTaskEnterExclusiveSection2(sectionApp);
        IecTaskEnterExclusiveSection();
        if (otherSectionApp != nullptr) IecTaskEnterExclusiveSection2(otherSectionApp);
        IecTaskEnterExclusiveSection2(sectionApp);
        *static_cast<volatile int*>(page.p) = 1;
    }
    // Raises a runtime condition inside its application's section.
    static void RaiseInSection(void*) {
        ++calls;
        IecTaskEnterExclusiveSection2(sectionApp);
        sysexceptgenerateexception_struct raise{RTSEXCPT_VENDOR_EXCEPTION_BASE + 7, ERR_OK};
        sysexceptgenerateexception(&raise);
    }
};

using CodeFn = void (*)(void*);

// Areas 0 and 1 of the application cover the first bytes of the two functions, so that calls
// find it by either address; obtained in no way, so that the deletion gives nothing back.
void CoverCode(ApplicationRecord* pApp) {
    const CodeFn fns[] = {&Code::Fault, &Code::Raise, &Code::FaultInSection, &Code::RaiseInSection};
    for (RTS_UI16 area = 0; area < 4; ++area) {
        const auto address = reinterpret_cast<std::uintptr_t>(fns[area]);
        pApp->AreaAddress[area] = reinterpret_cast<RTS_UI8*>(address & ~std::uintptr_t{15});
        pApp->AreaSize[area] = 32;
        pApp->AreaType[area] = DA_CODE;
        pApp->AreaAllocKind[area] = APP_AREA_ALLOC_NONE;
    }
}

RTS_VOID_FCTPTR Iec(CodeFn fn) { return reinterpret_cast<RTS_VOID_FCTPTR>(fn); }

class TaskOutsideCallFault : public TaskTest {
protected:
    void StartWith(const std::vector<StaticComponentTable>& components = {}) {
        Code::calls = 0;
        Start(kNoTick, components);
        app_ = App("App1");
        CoverCode(app_);
    }
    void TearDown() override {
        if (held_ != RTS_INVALID_HANDLE) SysTaskDestroy(held_);
        TaskTest::TearDown();
    }

    // The deletion of the application ends without waiting for a call into its code.
    void ExpectDeletedWithoutWaiting() {
        EXPECT_EQ(__atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST), 0);
        EXPECT_EQ(AppDeleteApplication(app_, APP_STOP_REASON_DELETE), ERR_OK);
        EXPECT_TRUE(Logged(CMPID_CmpApp, "calls into its code have returned").empty())
            << "the deletion waited for a call that had ended";
        EXPECT_TRUE(Logged(CMPID_CmpApp, "did not return").empty());
    }

    ApplicationRecord* app_ = nullptr;
    SysTaskHandle held_ = RTS_INVALID_HANDLE;
};

// --- a try frame of the caller outside the call -------------------------------------------------

struct Caught {
    RTS_UI32 code = 0;
    SysCpuContext where{};
};

// The caller's pattern: the call inside a try frame of its own.
Caught CallInCallersFrame(ApplicationRecord* pNamed, CodeFn code = &Code::Fault) {
    Caught caught;
    SysExceptTryFrame frame;
    frame.entered = 0;
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        RTS_UI32 record = 0;
        IecTaskCallIecFuncWithParams(Invalid(), pNamed, Iec(code), &record, sizeof(record));
    }
    if (SysExceptCatch(&frame) == ERR_OK) caught = Caught{frame.code, frame.context};
    return caught;
}

TEST_F(TaskOutsideCallFault, AFaultGoesOnToTheCallersFrameAndTheCountComesDown) {
    StartWith();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "the application named" : "found by the code");
        Caught caught;
        RunOnTask([&] { caught = CallInCallersFrame(named ? app_ : nullptr); });
        EXPECT_EQ(caught.code, RTSEXCPT_ACCESS_VIOLATION) << "the caller's frame takes the fault as before";
        const auto fault = reinterpret_cast<RTS_UINTPTR>(&Code::Fault);
        EXPECT_TRUE(caught.where.IP >= fault && caught.where.IP < fault + 256) << "with the place of the fault";
        EXPECT_EQ(__atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST), 0);
    }

    // The application manager's own caller: a property accessor of the application.
    static RTS_VOID_FCTPTR accessor = Iec(&Code::Fault);
    app_->PropAccessor[APP_PROP_BOOLEAN] = &accessor;
    AppBooleanPropertyParams params{};
    RTS_RESULT read = ERR_OK;
    RunOnTask([&] { read = AppGetBooleanProperty(app_, &params); });
    app_->PropAccessor[APP_PROP_BOOLEAN] = nullptr;
    EXPECT_EQ(read, ERR_EXCEPTION);
    EXPECT_EQ(__atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST), 0) << "ended once, not twice";

    EXPECT_EQ(Code::calls.load(), 3);
    EXPECT_EQ(Raised(), std::vector<RTS_UI32>(3, RTSEXCPT_ACCESS_VIOLATION)) << "each fault reported once";
    ExpectDeletedWithoutWaiting();
}

// The caller's thread goes on after its frame took the fault: the sections the code took are
// left with the call, or that thread would hold them for good and the application's tasks would
// wait at the gate.
TEST_F(TaskOutsideCallFault, AFaultInsideTheSectionsTheCodeTookLeavesThem) {
    StartWith();
    ApplicationRecord* other = App("Other");
    Setup(app_, {Task({.name = "Main"})});
    Setup(other, {Task({.name = "OtherMain"})});
    Code::sectionApp = app_;
    Code::otherSectionApp = other;
    // The caller's thread stays while the test looks.
    struct Caller {
        Caught caught;
        std::atomic<bool> called{false};
        std::atomic<bool> end{false};
        static RTS_UI32 Body(SysTaskEntryParam* pParam) {
            auto* c = static_cast<Caller*>(pParam->pParam);
            c->caught = CallInCallersFrame(nullptr, &Code::FaultInSection);
            c->called = true;
            Eventually([c] { return c->end.load(); }, 60000);
            SysTaskEnd(pParam->hTask, 0);
            return 0;
        }
    } caller;
    RTS_RESULT created = ERR_FAILED;
    held_ = SysTaskCreate("Caller", Caller::Body, &caller, 128, 0, 0, nullptr, &created);
    ASSERT_EQ(created, ERR_OK);
    ASSERT_EQ(SysTaskResume(held_), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return caller.called.load(); }));
    Code::otherSectionApp = nullptr;
    const struct EndCaller {
        Caller& c;
        ~EndCaller() { c.end = true; }
    } endCaller{caller};
    EXPECT_EQ(caller.caught.code, RTSEXCPT_ACCESS_VIOLATION);
    ASSERT_FALSE(iectask::HeldByOther(app_)) << "the application's section is left";
    ASSERT_FALSE(iectask::HeldByOther(other)) << "and the other application's";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    EXPECT_EQ(iectask::S().allRequested.load(), 0u);
    EXPECT_EQ(IecTaskTryEnterExclusiveSection2(app_, 0, 0), ERR_OK);
    EXPECT_EQ(IecTaskLeaveExclusiveSection2(app_), ERR_OK);
    ExpectDeletedWithoutWaiting();
}

// A task's cycle that makes a call into the application (as IEC code that posts an event with an
// IEC callback does): the fault in the callback ends the cycle with its exception, as before.
TEST_F(TaskOutsideCallFault, AFaultInACallMadeFromATaskCycleEndsTheCycleAndTheCountComesDown) {
    StartWith();
    ApplicationRecord* other = App("Other");
    TestTask* t = Task({.name = "Calls", .code = [](IecTaskCodeParams*) {
                            RTS_UI32 record = 0;
                            IecTaskCallIecFuncWithParams(Invalid(), nullptr, Iec(&Code::Fault), &record, sizeof(record));
                        }});
    Setup(other, {t});
    ASSERT_EQ(AppStartApplication2(other, APP_STOP_REASON_USER), ERR_OK);
    Tick();
    ASSERT_TRUE(Eventually([&] { return IecTaskHasFlag(Handle(t), IECTASK_FLAG_EXCEPTION); }))
        << "the task's cycle ends with the exception";
    EXPECT_TRUE(Eventually([] {
        return !Logged(CMPID_CmpIecTask, "*EXCEPTION* [<excpt>AccessViolation</excpt>] occurred: App=[<app>Other</app>], "
                                         "Task=[<task>Calls</task>]")
                    .empty();
    })) << "reported as the task's own fault";
    EXPECT_EQ(Raised(), std::vector<RTS_UI32>(static_cast<size_t>(Code::calls.load()), RTSEXCPT_ACCESS_VIOLATION))
        << "each fault reported once";
    ExpectDeletedWithoutWaiting();
}

// --- a thread stopped inside the call -------------------------------------------------------------

struct HeldRun {
    std::function<void()> call;
    std::atomic<bool> returned{false};
};

RTS_UI32 CallsWithoutFrame(SysTaskEntryParam* pParam) {
    auto* run = static_cast<HeldRun*>(pParam->pParam);
    run->call();
    run->returned = true;
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

void CallDirectly(CodeFn code) {
    RTS_UI32 record = 0;
    IecTaskCallIecFuncWithParams(Invalid(), nullptr, Iec(code), &record, sizeof(record));
}

// A callback whose try frame lies inside the call, as timers, events and jobs run theirs: a
// runtime condition is no jump, so the frame does not take it.
void CallWithFrameInside(CodeFn code) {
    IecTaskRunOutsideCall(
        nullptr, Iec(code),
        [](void* fn) {
            SysExceptTryFrame frame;
            frame.entered = 0;
            SYSEXCEPT_SETJMP(&frame);
            while (SysExceptTry(&frame) == 0) {
                RTS_UI32 record = 0;
                SysCpuCallIecFuncWithParams(Iec(reinterpret_cast<CodeFn>(fn)), &record, sizeof(record));
            }
            SysExceptCatch(&frame);
        },
        reinterpret_cast<void*>(code));
}

TEST_F(TaskOutsideCallFault, ATaskThatAnExceptionHoldsInsideTheCallGivesItsCountBack) {
    StartWith();
    struct Case {
        const char* what;
        std::function<void()> call;
        RTS_UI32 raised;
    };
    const Case cases[] = {
        {"a fault without a frame", [] { CallDirectly(&Code::Fault); }, RTSEXCPT_ACCESS_VIOLATION},
        {"a runtime condition", [] { CallDirectly(&Code::Raise); }, RTSEXCPT_VENDOR_EXCEPTION_BASE + 7},
        {"a runtime condition inside the callback's frame", [] { CallWithFrameInside(&Code::Raise); },
         RTSEXCPT_VENDOR_EXCEPTION_BASE + 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldRun run{c.call};
        RTS_RESULT result = ERR_FAILED;
        held_ = SysTaskCreate("HeldCaller", CallsWithoutFrame, &run, 128, 0, 0, nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        SysTaskInfo* info = nullptr;
        ASSERT_EQ(SysTaskGetInfo(held_, &info), ERR_OK);
        ASSERT_EQ(SysTaskResume(held_), ERR_OK);
        ASSERT_TRUE(Eventually([&] { return (__atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) & SYSTASK_FLAG_SUSPENDED) != 0; }))
            << "the exception holds the task";
        EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST) == 0; }));
        EXPECT_FALSE(run.returned.load());
        EXPECT_EQ(Raised().back(), c.raised);
        SysTaskDestroy(held_);
        held_ = RTS_INVALID_HANDLE;
    }
    EXPECT_EQ(Code::calls.load(), 3);

    // Held inside the section the code took: the thread must not keep it.
    Setup(app_, {Task({.name = "Main"})});
    Code::sectionApp = app_;
    HeldRun run{[] { CallDirectly(&Code::RaiseInSection); }};
    RTS_RESULT result = ERR_FAILED;
    held_ = SysTaskCreate("HeldCaller", CallsWithoutFrame, &run, 128, 0, 0, nullptr, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(SysTaskResume(held_), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST) == 0 && Code::calls.load() == 4; }));
    EXPECT_FALSE(iectask::HeldByOther(app_)) << "the section the code took is left";
    EXPECT_EQ(iectask::S().appRequested.load(), 0u);
    ExpectDeletedWithoutWaiting();
}

// An asynchronous job whose code raises a runtime condition: its own frame does not take it, the
// worker's handler ends the job and the worker is held inside the call.
TEST_F(TaskOutsideCallFault, AJobsWorkerHeldByAnExceptionOutsideTheJobsFrameGivesItsCountBack) {
    StartWith({{"CmpAsyncMgr", CmpAsyncMgr__Entry, 0}});
    static CodeFn cell = &Code::Raise;  // an IEC job names the cell of its code
    RTS_UI32 state = ASYNCJOB_STATE_QUEUED;
    AsyncTaskInfo info{nullptr, 200, 0, RTS_INVALID_HANDLE, 0};
    AsyncJobHandle hJob = RTS_INVALID_HANDLE;
    const AsyncJobDescription job{reinterpret_cast<PFASYNCJOB>(&cell), nullptr, nullptr, &state, 1,
                                  ASYNCJOB_TYPE_TASK, 0, &info, nullptr, &hJob};
    ASSERT_EQ(AsyncAdd2(&job), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return __atomic_load_n(&state, __ATOMIC_ACQUIRE) == ASYNCJOB_STATE_EXCEPTION; }));
    EXPECT_EQ(Code::calls.load(), 1);
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&app_->IecCallsActive, __ATOMIC_SEQ_CST) == 0; }));
    ExpectDeletedWithoutWaiting();
}

}  // namespace
