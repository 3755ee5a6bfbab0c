// What an application's code started on threads of its own goes before its code: the deletion
// asks a task that the code made to end and waits for its body, and one that will not end keeps
// the deletion from giving the application's memory back (logged).
#include "CmpLogTestEntries.h"
#include "QrvTestSupport.h"
#include "SysTaskItf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> g_started{0};
std::atomic<int> g_returned{0};
std::atomic<bool> g_stubborn{false};

RTS_UI32 Body(SysTaskEntryParam* p) {
    ++g_started;
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0 || g_stubborn.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    SysTaskEnd(p->hTask, 0);
    ++g_returned;
    return 0;
}
PFSYSTASKENTRY g_body = Body;

// A task made by the application's code, as that code runs when the runtime calls it.
SysTaskHandle MakeTask(qrvtest::TestApplication& app) {
    SysTaskHandle h = RTS_INVALID_HANDLE;
    systaskcreate_struct create{"AppMadeTask", &g_body, nullptr, 128, 0, 0, nullptr, &h, ERR_FAILED};
    qrvtest::AsCodeOf(app, [&] { qrvtest::Iec("systaskcreate", &create); });
    EXPECT_EQ(create.SysTaskCreate, ERR_OK);
    return h;
}

// An application whose code has made a task that runs its body; the body ends when asked unless
// it is stubborn.
std::unique_ptr<qrvtest::TestApplication> WithRunningTask(const char* name, bool stubborn, SysTaskHandle* phTask) {
    g_started = g_returned = 0;
    g_stubborn = stubborn;
    auto app = std::make_unique<qrvtest::TestApplication>(name);
    *phTask = MakeTask(*app);
    EXPECT_TRUE(qrvtest::Eventually([] { return g_started.load() == 1; }));
    return app;
}

TEST(ApplicationEnd, ATaskItsCodeMadeEndsBeforeTheDeletionReturns) {
    SysTaskHandle h = RTS_INVALID_HANDLE;
    auto app = WithRunningTask("TaskMaker", false, &h);
    app.reset();
    EXPECT_EQ(g_returned.load(), 1) << "its body returned before its code went";
    SysTaskSetExit(h);
    EXPECT_TRUE(qrvtest::Eventually([] { return g_returned.load() == 1; }));
    EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
}

TEST(ApplicationEnd, ATaskThatWillNotEndKeepsTheApplicationsMemory) {
    SysTaskHandle h = RTS_INVALID_HANDLE;
    auto app = WithRunningTask("TaskKeeper", true, &h);
    qrvtest::RunWithSkippingClock([&] { app.reset(); });
    EXPECT_EQ(g_returned.load(), 0);
    EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpApp, "[<app>TaskKeeper</app>]: 1 tasks its code made did not end"),
              1u);
    EXPECT_GE(cmplog::testing::CountLogged(CMPID_CmpApp, "for the tasks its code made that still run"), 1u);
    g_stubborn = false;
    EXPECT_TRUE(qrvtest::Eventually([] { return g_returned.load() == 1; }));
    EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
}

}  // namespace
