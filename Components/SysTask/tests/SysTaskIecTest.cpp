// The IEC functions: creation through the variable that holds the body, resumed or not; the
// plain pass-throughs.
#include "SysTaskTestSupport.h"

#include "PalOwners.h"

using namespace tasktest;

namespace {

TEST(SysTaskIec, CreateResumesCreate2DoesNot) {
    Probe resumed, held;
    PFSYSTASKENTRY body = PoliteBody;
    SysTaskHandle h1 = RTS_INVALID_HANDLE;
    systaskcreate_struct c1{"IecResumed", &body, &resumed, 128, 0, 0, nullptr, &h1, ERR_FAILED};
    systaskcreate(&c1);
    ASSERT_EQ(c1.SysTaskCreate, ERR_OK);
    ASSERT_NE(h1, RTS_INVALID_HANDLE);
    EXPECT_TRUE(Eventually([&] { return resumed.started.load() == 1; }));

    RTS_RESULT result = ERR_FAILED;
    systaskcreate2_struct c2{"IecHeld", &body, &held, 128, 0, 0, nullptr, &result, RTS_INVALID_HANDLE};
    systaskcreate2(&c2);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_NE(c2.SysTaskCreate2, RTS_INVALID_HANDLE);
    EXPECT_NE(FlagsOf(c2.SysTaskCreate2) & SYSTASK_FLAG_SUSPENDED, 0u);

    systaskexit_struct e1{h1, 5000, ERR_FAILED};
    systaskexit(&e1);
    EXPECT_EQ(e1.SysTaskExit, ERR_OK);
    systaskexit_struct e2{c2.SysTaskCreate2, 0, ERR_OK};
    systaskexit(&e2);
    EXPECT_EQ(e2.SysTaskExit, ERR_TIMEOUT);

    // Without the variable, or with an empty one, nothing is created.
    PFSYSTASKENTRY none = nullptr;
    for (PFSYSTASKENTRY* entry : {static_cast<PFSYSTASKENTRY*>(nullptr), &none}) {
        SysTaskHandle h = nullptr;
        systaskcreate_struct bad{"IecBad", entry, nullptr, 128, 0, 0, nullptr, &h, ERR_OK};
        systaskcreate(&bad);
        EXPECT_EQ(bad.SysTaskCreate, ERR_PARAMETER);
        EXPECT_EQ(h, RTS_INVALID_HANDLE);
    }
}

// A task that an application's code made is that application's work: the application's end asks
// it to end and waits until its body has returned; one that does not end is counted as running,
// and the tasks of another application and of the runtime are left alone.
TEST(SysTaskIec, TasksAnApplicationsCodeMadeAreAskedToEndAndWaitedFor) {
    int app = 0, other = 0;
    Probe polite, stubborn, others;
    PFSYSTASKENTRY politeBody = PoliteBody, stubbornBody = StubbornBody;
    auto create = [](const char* name, PFSYSTASKENTRY* body, Probe* probe) {
        SysTaskHandle h = RTS_INVALID_HANDLE;
        systaskcreate_struct c{name, body, probe, 128, 0, 0, nullptr, &h, ERR_FAILED};
        systaskcreate(&c);
        EXPECT_EQ(c.SysTaskCreate, ERR_OK);
        return h;
    };
    SysTaskHandle hPolite, hStubborn, hOther;
    {
        const pal::OwnerScope owner(&app);
        hPolite = create("OwnedPolite", &politeBody, &polite);
        hStubborn = create("OwnedStubborn", &stubbornBody, &stubborn);
    }
    {
        const pal::OwnerScope owner(&other);
        hOther = create("OwnedOther", &politeBody, &others);
    }
    ASSERT_TRUE(Eventually([&] { return polite.started + stubborn.started + others.started == 3; }));

    EXPECT_EQ(pal::EndOwnedWork(&app, 200), 1u) << "the stubborn one runs on";
    EXPECT_EQ(polite.finished.load(), 1);
    EXPECT_EQ(others.finished.load(), 0);
    stubborn.release = true;
    EXPECT_EQ(pal::EndOwnedWork(&app, 5000), 0u);
    EXPECT_EQ(stubborn.finished.load(), 1);
    for (SysTaskHandle h : {hPolite, hStubborn, hOther}) {
        systaskexit_struct e{h, 5000, ERR_FAILED};
        systaskexit(&e);
        EXPECT_EQ(e.SysTaskExit, ERR_OK);
    }
    EXPECT_EQ(pal::EndOwnedWork(&other, 0), 0u);
}

TEST(SysTaskIec, PassThroughs) {
    Probe probe;
    SysTaskHandle h = StartTask("IecPass", PoliteBody, &probe);
    systaskgettaskhandle_struct same{h, nullptr};
    systaskgettaskhandle(&same);
    EXPECT_EQ(same.SysTaskGetTaskHandle, h);

    RTS_RESULT result = ERR_FAILED;
    systaskgetname_struct name{h, &result, nullptr};
    systaskgetname(&name);
    EXPECT_STREQ(name.SysTaskGetName, "IecPass");

    RTS_UI64 us = 10;
    systaskwaitsleepus_struct sleepUs{h, &us, ERR_OK};
    systaskwaitsleepus(&sleepUs);
    EXPECT_EQ(sleepUs.SysTaskWaitSleepUs, ERR_NOT_IMPLEMENTED);

    systaskgenerateexception_struct raise{SysTaskGetOSHandle(h), 0x10, SysCpuContext{1, 2, 3}, ERR_FAILED};
    systaskgenerateexception(&raise);
    EXPECT_EQ(raise.SysTaskGenerateException, ERR_OK);
    EXPECT_NE(FlagsOf(h) & SYSTASK_FLAG_EXCEPTION, 0u);

    systaskcheckstack_struct stack{h, nullptr, nullptr, ERR_OK};
    systaskcheckstack(&stack);
    EXPECT_EQ(stack.SysTaskCheckStack, ERR_NOT_IMPLEMENTED);

    systaskexit_struct exit{h, 5000, ERR_FAILED};
    systaskexit(&exit);
    EXPECT_EQ(exit.SysTaskExit, ERR_OK);
}

}  // namespace
