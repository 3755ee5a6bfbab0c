// What an application's code started on threads of its own goes before its code: the deletion
// asks a task that the code made to end and waits for its body, and one that will not end keeps
// the deletion from giving the application's memory back (logged). What an application's code
// opened serves its own code and its child applications' code, never another application's.
#include "CmpLogTestEntries.h"
#include "QrvTestSupport.h"
#include "SysSemItf.h"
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

// The task's end, asked for through the handle its code got.
RTS_RESULT EndTask(SysTaskHandle h) {
    systasksetexit_struct ask{h, ERR_FAILED};
    qrvtest::Iec("systasksetexit", &ask);
    systaskexit_struct exit{h, 5000, ERR_FAILED};
    qrvtest::Iec("systaskexit", &exit);
    return exit.SysTaskExit;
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
    EXPECT_TRUE(qrvtest::Eventually([] { return g_returned.load() == 1; }));
    EXPECT_EQ(EndTask(h), ERR_OK);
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
    EXPECT_EQ(EndTask(h), ERR_OK);
}

// A child application runs over its parent's memory: a handle the parent's code keeps there (a
// lock its initialisation made) serves the child's code as it serves the parent's, while an
// application that is neither is refused it. The child's own handles are not its parent's.
TEST(ApplicationEnd, AParentsHandlesServeItsChildButNoOtherApplication) {
    qrvtest::TestApplication parent("HandleParent");
    qrvtest::TestApplication stranger("HandleStranger");
    RTS_RESULT created = ERR_FAILED;
    ApplicationRecord* child = AppCreateApplication("HandleChild", "HandleParent", &created);
    ASSERT_NE(child, nullptr) << created;
    auto lockUnlock = [](RTS_HANDLE h) {
        syssementer_struct enter{h, ERR_FAILED};
        syssementer(&enter);
        if (enter.SysSemEnter != ERR_OK) return enter.SysSemEnter;
        syssemleave_struct leave{h, ERR_FAILED};
        syssemleave(&leave);
        return leave.SysSemLeave;
    };
    auto make = [](RTS_HANDLE* ph) {
        RTS_RESULT result = ERR_FAILED;
        syssemcreate_struct create{&result, RTS_INVALID_HANDLE};
        syssemcreate(&create);
        EXPECT_EQ(result, ERR_OK);
        *ph = create.SysSemCreate;
    };

    RTS_HANDLE ofParent = RTS_INVALID_HANDLE, ofChild = RTS_INVALID_HANDLE;
    qrvtest::AsCodeOf(parent, [&] { make(&ofParent); });
    qrvtest::AsCodeOf(child, [&] { make(&ofChild); });
    RTS_RESULT byChild = ERR_FAILED, byStranger = ERR_OK, parentOnChilds = ERR_OK;
    qrvtest::AsCodeOf(child, [&] { byChild = lockUnlock(ofParent); });
    qrvtest::AsCodeOf(stranger, [&] { byStranger = lockUnlock(ofParent); });
    qrvtest::AsCodeOf(parent, [&] { parentOnChilds = lockUnlock(ofChild); });
    EXPECT_EQ(byChild, ERR_OK) << "the child's code uses its parent's lock";
    EXPECT_NE(byStranger, ERR_OK) << "another application is refused it";
    EXPECT_NE(parentOnChilds, ERR_OK) << "the child's own lock is not its parent's";
    EXPECT_EQ(AppDeleteApplication(child, APP_STOP_REASON_DELETE), ERR_OK);
}

}  // namespace
