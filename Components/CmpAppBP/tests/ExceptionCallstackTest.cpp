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
    if (g_deleteHandedOut.exchange(false)) EXPECT_EQ(IecTaskDelete2(t, 10000), ERR_OK);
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

}  // namespace
