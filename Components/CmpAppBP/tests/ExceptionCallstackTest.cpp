// The call stack of an application that an exception stopped, asked for without a task: it
// starts where the exception hit that application's task, whatever other application stopped
// the same way.
#include "BreakpointTestSupport.h"

#include "SysExceptItf.h"

using bptest::Eventually;

namespace {

class ExceptionCallstack : public bptest::BreakpointTest {
protected:
    static void Fault(velmora::test::IecLoadedApp& app) {
        __atomic_store_n(reinterpret_cast<RTS_UI32*>(app.Address("TestAppSlowFault")), 1u, __ATOMIC_RELEASE);
    }
    static bool StoppedByFault(ApplicationRecord* a) {
        return AppGetState(a, nullptr) == AS_STOP && a->ExceptionCode == RTSEXCPT_ACCESS_VIOLATION;
    }
    // A task of App1 that is never due, on a description that outlives it (null: not created).
    IecTask* NeverDueTask(bptest::NeverDueDesc* pDesc) const {
        RTS_RESULT result = ERR_FAILED;
        IecTask* t = IecTaskCreate(pApp_, &pDesc->desc, &result);
        EXPECT_EQ(result, ERR_OK);
        return result == ERR_OK ? t : nullptr;
    }
    static bool InAreas(ApplicationRecord* a, RTS_UINTPTR address) {
        RTS_UI16 area = 0;
        RTS_UI32 offset = 0;
        return AppGetAreaOffsetByAddress(a, reinterpret_cast<const void*>(address), &area, &offset) == ERR_OK;
    }
};

// Two applications stopped by a fault each; the task layer's "task of the exception" (-1) is the
// first such task of any application, so one of the two got the other's place.
TEST_F(ExceptionCallstack, EachApplicationStartsAtItsOwnFault) {
    std::unique_ptr<velmora::test::IecLoadedApp> app2 = runtime_->LoadTestApp("App2", {});
    ASSERT_NE(app2, nullptr) << runtime_->Error();
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_EQ(app2->Start(), ERR_OK);
    Fault(*app_);
    Fault(*app2);
    ASSERT_TRUE(Eventually([&] { return StoppedByFault(pApp_) && StoppedByFault(app2->Record()); }));
    for (ApplicationRecord* a : {pApp_, app2->Record()}) {
        SysCpuContext context{};
        AppBPCallstackEntry entry{};
        AppBPGetFirstCallstackEntry2(a, RTS_INVALID_HANDLE, &context, &entry);
        EXPECT_TRUE(InAreas(a, context.IP)) << a->szName;
    }
    app2.reset();
}

// A task deleted while the walk looks for the task of the exception: the walk goes on behind it.
TEST_F(ExceptionCallstack, TheFaultIsFoundWhileAnotherTaskIsDeleted) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    Fault(*app_);
    ASSERT_TRUE(Eventually([&] { return StoppedByFault(pApp_); }));
    const bptest::TaskDeletedWhenHandedOut deleted(pApp_);
    SysCpuContext context{};
    AppBPCallstackEntry entry{};
    AppBPGetFirstCallstackEntry2(pApp_, RTS_INVALID_HANDLE, &context, &entry);
    EXPECT_TRUE(InAreas(pApp_, context.IP));
}

// The task of the fault deleted right after the walk found it (its record goes back to the task
// pool at once): the call stack starts from what the walk copied, and reads nothing of the record.
std::atomic<bool> g_deleteHandedOut{false};
void DeleteFirstHandedOut(IecTask* t) {
    if (g_deleteHandedOut.exchange(false)) {
        EXPECT_EQ(IecTaskDelete2(t, 10000), ERR_OK);
    }
}

TEST_F(ExceptionCallstack, TheFaultsTaskDeletedRightAfterItWasFoundIsNotReadAgain) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    Fault(*app_);
    ASSERT_TRUE(Eventually([&] { return StoppedByFault(pApp_); }));
    g_deleteHandedOut = true;
    IecTaskSetHandedOutHookForTest(DeleteFirstHandedOut);
    SysCpuContext context{};
    AppBPCallstackEntry entry{};
    const RTS_RESULT result = AppBPGetFirstCallstackEntry2(pApp_, RTS_INVALID_HANDLE, &context, &entry);
    IecTaskSetHandedOutHookForTest(nullptr);
    EXPECT_FALSE(g_deleteHandedOut.load()) << "the walk hands the task out";
    EXPECT_TRUE(InAreas(pApp_, context.IP)) << "result " << result;
}

// A call stack asked for a task named by the client (the service looks it up by its index just
// before) whose deletion gave its record back to the task pool meanwhile: refused, and nothing of
// the record is read.
TEST_F(ExceptionCallstack, ACallStackForATaskDeletedSinceItWasLookedUpIsRefused) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    bptest::NeverDueDesc goneDesc("Gone");
    IecTask* gone = NeverDueTask(&goneDesc);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(IecTaskDelete2(gone, 10000), ERR_OK);
    SysCpuContext context{};
    AppBPCallstackEntry entry{};
    EXPECT_NE(AppBPGetFirstCallstackEntry2(pApp_, gone, &context, &entry), ERR_OK);
    IecTaskContext layer{};
    EXPECT_EQ(IecTaskGetContext(gone, &layer), ERR_PARAMETER);
    EXPECT_EQ(layer.IP, 0u);
}

// A visualisation task's fault stops only that task; its application runs on, and a later fault
// of another task stops it. The call stack of that stop starts at the later fault, however early
// in the list the visualisation task stands. The task layer's own -1 answers the same.
class ExceptionCallstackWithVisu : public ExceptionCallstack {
protected:
    std::string Config() const override { return "[CmpIecTask]\nVisuTask=Visu\n"; }
};

TEST_F(ExceptionCallstackWithVisu, AVisualisationTasksEarlierFaultIsNotTheApplicationsFault) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    bptest::NeverDueDesc visuDesc("Visu");
    IecTask* visu = NeverDueTask(&visuDesc);
    ASSERT_NE(visu, nullptr);
    ASSERT_TRUE(IecTaskHasFlag(visu, IECTASK_FLAG_VISU));
    ASSERT_EQ(IecTaskGetFirst2(pApp_, nullptr), visu) << "the visualisation task stands first";
    // Inside the code, with no frame to follow: nothing is read from it.
    const IecTaskContext visuFault{reinterpret_cast<RTS_UINTPTR>(Code(Site(0))), 0, 0x1000};
    IecTaskExceptionHandler(visu, RTSEXCPT_ACCESS_VIOLATION, visuFault);
    ASSERT_EQ(AppGetState(pApp_, nullptr), AS_RUN);

    Fault(*app_);
    ASSERT_TRUE(Eventually([&] { return StoppedByFault(pApp_); }));
    IecTask* slow = IecTaskGetHandle("App1", "SlowTask", nullptr);
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(slow->Context.IP, visuFault.IP);
    SysCpuContext context{};
    AppBPCallstackEntry entry{};
    AppBPGetFirstCallstackEntry2(pApp_, RTS_INVALID_HANDLE, &context, &entry);
    EXPECT_EQ(context.IP, slow->Context.IP);
    IecTaskContext layer{};
    EXPECT_EQ(IecTaskGetContext(static_cast<IecTask*>(RTS_INVALID_HANDLE), &layer), ERR_OK);
    EXPECT_EQ(layer.IP, slow->Context.IP);
    EXPECT_EQ(IecTaskDelete2(visu, 10000), ERR_OK);
}

}  // namespace
