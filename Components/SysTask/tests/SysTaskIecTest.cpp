// The IEC functions: creation through the variable that holds the body, resumed or not; the
// plain pass-throughs.
#include "SysTaskTestSupport.h"

#include "ForcedEnd.h"
#include "PalOwners.h"

using namespace tasktest;

namespace {

// The flags of a task named by a handle IEC code holds.
RTS_UI32 IecFlagsOf(SysTaskHandle h) {
    SysTaskInfo* info = nullptr;
    systaskgetinfo_struct get{h, &info, ERR_FAILED};
    systaskgetinfo(&get);
    return get.SysTaskGetInfo == ERR_OK ? __atomic_load_n(&info->flags, __ATOMIC_ACQUIRE) : 0;
}

// A task made and resumed by systaskcreate; the handle IEC code gets.
SysTaskHandle IecCreate(const char* name, PFSYSTASKENTRY* body, void* param) {
    SysTaskHandle h = RTS_INVALID_HANDLE;
    systaskcreate_struct create{name, body, param, 128, 0, 0, nullptr, &h, ERR_FAILED};
    systaskcreate(&create);
    EXPECT_EQ(create.SysTaskCreate, ERR_OK);
    return h;
}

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
    EXPECT_NE(IecFlagsOf(c2.SysTaskCreate2) & SYSTASK_FLAG_SUSPENDED, 0u);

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

// A released task's record goes back to the pool and the next task gets it first: the handle
// that IEC code kept of the gone task must not stop or reprioritise that next task, which may be
// one of the runtime's. A handle IEC code gets of its own task serves its other tasks.
std::atomic<SysTaskHandle> g_seenAsCurrent{RTS_INVALID_HANDLE};
RTS_UI32 NoteCurrentBody(SysTaskEntryParam* p) {
    SysTaskEnter(p->hTask);
    SysTaskHandle h = RTS_INVALID_HANDLE;
    systaskgetcurrent_struct current{&h, ERR_FAILED};
    systaskgetcurrent(&current);
    g_seenAsCurrent = current.SysTaskGetCurrent == ERR_OK ? h : RTS_INVALID_HANDLE;
    while (__atomic_load_n(&p->exitRequest, __ATOMIC_ACQUIRE) == 0) SysTaskWaitSleep(p->hTask, 1);
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
    return 0;
}

TEST(SysTaskIec, AHandleOfAGoneTaskNeverReachesTheTaskThatTakesItsRecord) {
    Probe gone, next;
    PFSYSTASKENTRY quick = QuickBody;
    const SysTaskHandle stale = IecCreate("IecGone", &quick, &gone);
    systaskexit_struct end{stale, 5000, ERR_FAILED};
    systaskexit(&end);
    ASSERT_EQ(end.SysTaskExit, ERR_OK);

    SysTaskHandle runtimeTask = StartTask("RuntimeTask", PoliteBody, &next);
    ASSERT_TRUE(Eventually([&] { return next.started.load() == 1; }));
    systasksetpriority_struct priority{stale, 3, ERR_OK};
    systasksetpriority(&priority);
    EXPECT_EQ(priority.SysTaskSetPriority, ERR_PARAMETER);
    systaskexit_struct again{stale, 5000, ERR_OK};
    systaskexit(&again);
    EXPECT_EQ(again.SysTaskExit, ERR_PARAMETER);
    systaskdestroy_struct destroy{stale, ERR_OK};
    systaskdestroy(&destroy);
    EXPECT_EQ(destroy.SysTaskDestroy, ERR_PARAMETER);
    RTS_UI32 value = 0;
    EXPECT_EQ(SysTaskGetPriority(runtimeTask, &value), ERR_OK);
    EXPECT_EQ(value, 128u);
    EXPECT_TRUE(IsUsable(runtimeTask));
    EXPECT_EQ(next.finished.load(), 0) << "the runtime's task runs on";
    EXPECT_EQ(SysTaskExit(runtimeTask, 60000), ERR_OK);

    // A task's own handle, as IEC code asks for it, names that task for the code of another task.
    g_seenAsCurrent = RTS_INVALID_HANDLE;
    PFSYSTASKENTRY noting = NoteCurrentBody;
    const SysTaskHandle made = IecCreate("IecNoting", &noting, nullptr);
    ASSERT_TRUE(Eventually([] { return g_seenAsCurrent.load() != RTS_INVALID_HANDLE; }));
    EXPECT_EQ(g_seenAsCurrent.load(), made) << "one handle per task";
    RTS_RESULT result = ERR_FAILED;
    systaskgetname_struct name{g_seenAsCurrent.load(), &result, nullptr};
    systaskgetname(&name);
    EXPECT_STREQ(name.SysTaskGetName, "IecNoting");
    systaskexit_struct last{made, 5000, ERR_FAILED};
    systaskexit(&last);
    EXPECT_EQ(last.SysTaskExit, ERR_OK);
    systaskgetname(&name);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// The address of a task still reaches IEC code (its entry record, the scheduler's task
// information). Kept after the task went, it must not reach the task that takes the record next,
// one of the runtime's here; and the address of a live task that an application's code made
// serves that application's code, not another application's.
std::atomic<SysTaskHandle> g_entryHandle{RTS_INVALID_HANDLE};
RTS_UI32 NoteEntryQuickBody(SysTaskEntryParam* p) {
    g_entryHandle = p->hTask;
    return QuickBody(p);
}
RTS_UI32 NoteEntryPoliteBody(SysTaskEntryParam* p) {
    g_entryHandle = p->hTask;
    return PoliteBody(p);
}

TEST(SysTaskIec, AnAddressFromAnEntryRecordReachesNoOtherTaskNorAnotherApplication) {
    int appA = 0, appB = 0;
    auto setPriority = [](int* app, SysTaskHandle h, RTS_UI32 value) {
        const pal::OwnerScope owner(app);
        systasksetpriority_struct set{h, value, ERR_OK};
        systasksetpriority(&set);
        return set.SysTaskSetPriority;
    };
    Probe gone, next, live;
    PFSYSTASKENTRY quick = NoteEntryQuickBody, polite = NoteEntryPoliteBody;
    g_entryHandle = RTS_INVALID_HANDLE;
    SysTaskHandle id = RTS_INVALID_HANDLE;
    {
        const pal::OwnerScope owner(&appA);
        id = IecCreate("IecEntryGone", &quick, &gone);
    }
    ASSERT_TRUE(Eventually([] { return g_entryHandle.load() != RTS_INVALID_HANDLE; }));
    const SysTaskHandle stale = g_entryHandle.load();
    systaskexit_struct end{id, 5000, ERR_FAILED};
    systaskexit(&end);
    ASSERT_EQ(end.SysTaskExit, ERR_OK);

    SysTaskHandle runtimeTask = StartTask("RuntimeNext", PoliteBody, &next);
    ASSERT_TRUE(Eventually([&] { return next.started.load() == 1; }));
    EXPECT_EQ(runtimeTask, stale) << "the pool hands the record on";
    EXPECT_EQ(setPriority(&appA, stale, 3), ERR_PARAMETER);
    {
        const pal::OwnerScope owner(&appA);
        systaskexit_struct again{stale, 5000, ERR_OK};
        systaskexit(&again);
        EXPECT_EQ(again.SysTaskExit, ERR_PARAMETER);
    }
    RTS_UI32 value = 0;
    EXPECT_EQ(SysTaskGetPriority(runtimeTask, &value), ERR_OK);
    EXPECT_EQ(value, 128u);
    EXPECT_EQ(next.finished.load(), 0) << "the runtime's task runs on";
    EXPECT_EQ(SysTaskExit(runtimeTask, 60000), ERR_OK);

    g_entryHandle = RTS_INVALID_HANDLE;
    {
        const pal::OwnerScope owner(&appA);
        id = IecCreate("IecEntryLive", &polite, &live);
    }
    ASSERT_TRUE(Eventually([] { return g_entryHandle.load() != RTS_INVALID_HANDLE; }));
    const SysTaskHandle address = g_entryHandle.load();
    EXPECT_EQ(setPriority(&appB, address, 5), ERR_PARAMETER);
    EXPECT_EQ(setPriority(&appA, address, 129), ERR_OK);
    EXPECT_EQ(SysTaskGetPriority(address, &value), ERR_OK);
    EXPECT_EQ(value, 129u);
    systaskexit_struct last{id, 5000, ERR_FAILED};
    systaskexit(&last);
    EXPECT_EQ(last.SysTaskExit, ERR_OK);
}

// A task ended by force while an IEC function checks a task handle leaves the noted bodies to the
// others.
TEST(SysTaskIec, AThreadEndedByForceInsideAHandleCheckHoldsUpNoOtherCall) {
    static int app = 0, notATask = 0;
    const auto setPriority = [] {
        const pal::OwnerScope owner(&app);
        systasksetpriority_struct set{reinterpret_cast<SysTaskHandle>(&notATask), 3, ERR_OK};
        systasksetpriority(&set);
    };
    EXPECT_EQ(velmora::test::ForcedEndInsideHoldsUpNothing(setPriority, setPriority, 300), "");
}

}  // namespace
