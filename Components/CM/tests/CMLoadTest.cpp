#include "CMTestSupport.h"

#include "PalProgram.h"
#include "PalTime.h"

#include <atomic>
#include <thread>

using namespace cmtest;

namespace {

typedef RTS_UI32 (*PF_HOOK_COUNT)(RTS_UI32);

// How often the module component's hook received a hook (the module exports the counter).
RTS_UI32 ModuleHookCount(RTS_UI32 hook) {
    RTS_VOID_FCTPTR pf = nullptr;
    if (CMGetAPI("TestModHookCount", &pf, 0) != ERR_OK || pf == nullptr) return 0xFFFFFFFF;
    return reinterpret_cast<PF_HOOK_COUNT>(pf)(hook);
}

TEST_F(CMTest, PassesTakeCoreNamesSystemRowsAndTheRestWithTheirFlags) {
    Cmp(1).name = "SysFileEmbedded";  // serves the core component "SysFile"
    Cmp(2).name = "CmpMemPool";
    Cmp(3).name = "SysX";
    Cmp(4).name = "Other";
    Cmp(5).name = "CmpMemGC";
    Cmp(6).name = "SysX";  // a second row of the same name is not taken
    Cmp(7).name = "SysBroken";
    Cmp(7).entryResult = ERR_FAILED;
    Table table;
    table.Add(4).Add(1).Add(3).Add(6).Add(5).Add(2).Add(7).Row("CmpSettings", nullptr).Row("CMTestModA", nullptr);
    EXPECT_EQ(Start(table), ERR_FAILED);  // the failed entry

    EXPECT_EQ(ListedNames(), (std::vector<std::string>{"CM", "CmpMemPool", "SysFile", "SysX", "CmpMemGC",
                                                       "SysBroken", "Other", "CMTestModA"}));
    EXPECT_EQ(Desc("SysBroken")->State, CM_STATE_DISABLED);
    const RTS_UI16 kCore = CM_FLAG_MEMBER | CM_FLAG_SYSTEM | CM_FLAG_STATIC;
    for (const char* name : {"CM", "CmpMemPool", "SysFile", "SysX", "CmpMemGC"}) EXPECT_EQ(Desc(name)->Flags, kCore);
    EXPECT_EQ(Desc("Other")->Flags, CM_FLAG_MEMBER | CM_FLAG_STATIC);
    EXPECT_EQ(Desc("CMTestModA")->Flags, CM_FLAG_MEMBER | CM_FLAG_DYNAMIC);
    EXPECT_NE(Desc("CMTestModA")->hModule, RTS_INVALID_HANDLE);
    EXPECT_EQ(Desc("CMTestModA")->CmpId, 0x7001u);
    EXPECT_EQ(Desc("CMTestModA")->Version, 0x01020304u);
    EXPECT_EQ(Desc("SysFile")->CmpId, Cmp(1).cmpId);
    // Each row is entered once: the second SysX row is skipped, the row that serves the core
    // component SysFile is not taken again under its own name, and the second pass leaves the
    // disabled system component alone.
    for (const char* name : {"SysX", "SysFileEmbedded", "SysBroken"}) {
        int entries = 0;
        for (const std::string& line : Trace()) entries += line == std::string(name) + ":entry";
        EXPECT_EQ(entries, 1) << name;
    }

    // The module component is entered and hooked like the others; as a dynamic component it
    // gets CH_PREINIT a second time.
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT3, CH_INIT_FINISHED}) EXPECT_EQ(ModuleHookCount(hook), 1u) << hook;
    EXPECT_EQ(ModuleHookCount(CH_PREINIT), 2u);
    EXPECT_EQ(Desc("CMTestModA")->State, CM_STATE_READY);
}

TEST_F(CMTest, RunTimeLoadInitExitAndUnloadOfAModuleComponent) {
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    const RTS_UI32 listed = CMGetNumOfComponents();
    TraceClear();

    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent("CMTestModB", &result);
    ASSERT_EQ(result, ERR_OK);
    auto* desc = static_cast<ComponentDescriptor*>(h);
    EXPECT_EQ(desc->State, CM_STATE_LOADED);
    EXPECT_EQ(desc->Flags, CM_FLAG_DYNAMIC | CM_FLAG_MEMBER);
    EXPECT_EQ(CMGetNumOfComponents(), listed + 1);
    EXPECT_EQ(TraceIndex("TestCmp1:25:CMTestModB"), 0);
    EXPECT_EQ(log_.Count("Dynamic: <cmp>CMTestModB</cmp> init, <id>0x00007002</id> <version>1.2.3.4</version>"), 1u);
    EXPECT_EQ(log_.Count("Dynamic: <cmp>CMTestModB</cmp>, <id>0x00007002</id>"), 1u);

    // Loading a present name returns it without a second entry.
    EXPECT_EQ(CMLoadComponent("CMTestModB", &result), h);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(log_.Count("<cmp>CMTestModB</cmp> init,"), 1u);

    ASSERT_EQ(CMInitComponent(h), ERR_OK);
    EXPECT_EQ(desc->State, CM_STATE_READY);
    for (RTS_UI32 hook : {CH_INIT, CH_INIT2, CH_INIT201, CH_INIT3, CH_INIT_SYSTEM_TASKS, CH_INIT_TASKS, CH_INIT_COMM,
                          CH_INIT_FINISHED}) {
        EXPECT_EQ(ModuleHookCount(hook), 1u) << hook;
    }
    EXPECT_EQ(ModuleHookCount(CH_PREINIT), 0u);
    EXPECT_NE(TraceIndex("TestCmp1:23:CMTestModB"), -1);
    EXPECT_TRUE(log_.Has("Call <cmp>CMTestModB</cmp> init hooks"));

    // Wrong states answer ERR_FAILED and call nothing.
    EXPECT_EQ(CMInitComponent(h), ERR_FAILED);
    EXPECT_EQ(CMUnloadComponent(h), ERR_FAILED);
    EXPECT_EQ(ModuleHookCount(CH_INIT), 1u);
    EXPECT_EQ(TraceIndex("TestCmp1:24:CMTestModB"), -1);

    ASSERT_EQ(CMExitComponent(h), ERR_OK);
    EXPECT_EQ(desc->State, CM_STATE_LOADED);
    for (RTS_UI32 hook : {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS, CH_EXIT3, CH_EXIT2, CH_EXIT}) {
        EXPECT_EQ(ModuleHookCount(hook), 1u) << hook;
    }
    EXPECT_EQ(CMExitComponent(h), ERR_FAILED);
    // Unloading in the running system (the comm cycle walks) logs the component's line.
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_FALSE(log_.Has("[UNLOADED]"));
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
    EXPECT_EQ(log_.Count("[UNLOADED] Dynamic: <cmp>CMTestModB</cmp>"), 1u);
    EXPECT_EQ(CMGetNumOfComponents(), listed);
    int exits = 0;
    for (const std::string& line : Trace()) exits += line == "TestCmp1:24:CMTestModB";
    EXPECT_EQ(exits, 2);  // once for the exit, once for the unload
    EXPECT_EQ(ModuleHookCount(CH_INIT), 0xFFFFFFFFu);  // nobody exports the counter any more
}

TEST_F(CMTest, FailedRunTimeLoadsAddNothingAndReportTheFailingStep) {
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    const RTS_UI32 listed = CMGetNumOfComponents();
    struct Case {
        const char* name;
        const char* path;
        RTS_RESULT result;
    };
    std::string absolute = pal::ProgramDirectory() + "/CMTestModA.dll";
    for (const Case& c : {Case{"NoSuchModule", nullptr, ERR_FAILED}, Case{"CMTestModNoEntry", nullptr, ERR_FAILED},
                          Case{"CMTestModFailImport", nullptr, ERR_FAILED}, Case{"../CMTestModA", nullptr, ERR_FAILED},
                          Case{"ModA", "CMTestModA.dll", ERR_FAILED}, Case{nullptr, nullptr, ERR_PARAMETER}}) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(CMLoadComponent3(c.name, c.path, CM_FLAG_CMODULE, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, c.result) << (c.name ? c.name : "null");
        EXPECT_EQ(CMGetNumOfComponents(), listed);
    }
    EXPECT_TRUE(log_.Has("Failed to resolve <name>NoComponentExportsThis</name>"));
    EXPECT_EQ(TraceIndex("TestCmp1:25:CMTestModFailImport"), -1);

    // An absolute path loads exactly that file; the given flags are kept.
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = CMLoadComponent3("ModA", absolute.c_str(), CM_FLAG_CMODULE, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(static_cast<ComponentDescriptor*>(h)->Flags, CM_FLAG_CMODULE | CM_FLAG_DYNAMIC | CM_FLAG_MEMBER);
    EXPECT_EQ(CMUnloadComponent(h), ERR_OK);
    EXPECT_FALSE(log_.Has("[UNLOADED]"));  // not yet running: no comm cycle so far

    ComponentDescriptor stranger{};
    for (RTS_HANDLE bad : {RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr), static_cast<RTS_HANDLE>(&stranger)}) {
        EXPECT_EQ(CMInitComponent(bad), ERR_PARAMETER);
        EXPECT_EQ(CMExitComponent(bad), ERR_PARAMETER);
        EXPECT_EQ(CMUnloadComponent(bad), ERR_PARAMETER);
    }
}

}  // namespace

namespace {

// An init of a component that is already being initialised (from its own init hook here; from a
// second thread alike) must not run the init hooks a second time, and an unload must not take the
// component away under its init: both answer ERR_FAILED.
TEST_F(CMTest, AnInitOrUnloadDuringTheInitOfTheSameComponentIsRefused) {
    RTS_RESULT inner = ERR_OK;
    RTS_RESULT unload = ERR_OK;
    int inits = 0;
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_INIT && ++inits == 2) {
            inner = CMInitComponent(Desc("TestCmp1"));
            // Nor may it be unloaded (its module and its list entry gone) while its init runs.
            unload = CMUnloadComponent(Desc("TestCmp1"));
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    ASSERT_EQ(CMExitComponent(Desc("TestCmp1")), ERR_OK);
    EXPECT_EQ(CMInitComponent(Desc("TestCmp1")), ERR_OK);
    EXPECT_EQ(inner, ERR_FAILED);
    EXPECT_EQ(unload, ERR_FAILED);
    EXPECT_EQ(inits, 2);  // the start's and this init's, not a third
    ASSERT_NE(Desc("TestCmp1"), nullptr);
    EXPECT_EQ(Desc("TestCmp1")->State, CM_STATE_READY);
}

// The init of a component tells the others it is done (CH_COMPONENT_INIT_DONE) before it marks the
// component ready. An exit made in that window (from a hook, as here, or from another thread) must
// not run the exit hooks of a component that the init then marks ready: the comm cycle would reach
// what those hooks freed. It is refused like an unload.
TEST_F(CMTest, AnExitDuringTheInitOfTheSameComponentIsRefused) {
    RTS_RESULT exited = ERR_OK;
    bool armed = false;
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR) -> RTS_RESULT {
        if (armed && hook == CH_COMPONENT_INIT_DONE && std::string(reinterpret_cast<const char*>(p1)) == "TestCmp2") {
            armed = false;
            exited = CMExitComponent(Desc("TestCmp2"));
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1).Add(2);
    ASSERT_EQ(Start(table), ERR_OK);
    ASSERT_EQ(CMExitComponent(Desc("TestCmp2")), ERR_OK);
    armed = true;
    TraceClear();
    EXPECT_EQ(CMInitComponent(Desc("TestCmp2")), ERR_OK);
    EXPECT_EQ(exited, ERR_FAILED);
    EXPECT_EQ(Desc("TestCmp2")->State, CM_STATE_READY);
    EXPECT_EQ(TraceIndex("TestCmp2:" + std::to_string(CH_EXIT)), -1) << "exited, yet marked ready by its init";
}

// The application manager exits a C-module on its own thread while the comm-cycle thread may be
// inside the module's CH_COMM_CYCLE: the exit hooks free what that call still uses. The exit waits
// until the calls into the component that had begun have returned.
TEST_F(CMTest, ARunTimeExitWaitsForAHookCallInsideTheComponent) {
    std::atomic<bool> inCycle{false};
    std::atomic<bool> release{false};
    std::atomic<bool> exitDuringCycle{false};
    std::atomic<bool> exitHookRan{false};
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_COMM_CYCLE) {
            inCycle = true;
            for (int i = 0; i < 10000 && !release.load(); ++i) pal::SleepMs(1);  // hang guard
            inCycle = false;
        }
        if (hook == CH_EXIT_COMM) {
            exitDuringCycle = inCycle.load();
            exitHookRan = true;
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);

    std::thread cycle([] { CMCallHook(CH_COMM_CYCLE, 0, 0, 0); });
    for (int i = 0; i < 10000 && !inCycle.load(); ++i) pal::SleepMs(1);
    ASSERT_TRUE(inCycle.load());
    std::thread exiter([&] { EXPECT_EQ(CMExitComponent(Desc("TestCmp1")), ERR_OK); });
    // Either the exit says that it waits, or (the fault) its exit hooks run meanwhile.
    for (int i = 0; i < 10000 && !exitHookRan.load() && !log_.Has("waits for 1 hook call"); ++i) pal::SleepMs(1);
    release = true;
    cycle.join();
    exiter.join();
    EXPECT_TRUE(exitHookRan.load());
    EXPECT_FALSE(exitDuringCycle.load());
}

// A component that exits itself from its own comm-cycle hook does not wait for that call.
TEST_F(CMTest, AComponentExitingItselfFromItsCommCycleDoesNotWaitForItself) {
    RTS_RESULT exited = ERR_FAILED;
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_COMM_CYCLE) exited = CMExitComponent(Desc("TestCmp1"));
        return ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_EQ(exited, ERR_OK);
    EXPECT_FALSE(log_.Has("waits for"));
    EXPECT_FALSE(log_.Has("still runs"));
}

// A module whose entry registers classes and whose load then fails (its import) is not added and
// its code goes: its class registrations go with it. A class another component owned before is
// that component's again, and a class only the module registered is not left behind.
TEST_F(CMTest, AFailedLoadTakesBackTheClassesItsEntryRegistered) {
    static ObjectBase object{};
    Cmp(1).onEntry = [] { CMRegisterClass(Cmp(1).cmpId, 0x7A00); };
    Cmp(1).createInstance = [](RTS_UI32, RTS_RESULT* pResult) -> ObjectBase* {
        RtsSetResult(pResult, ERR_OK);
        return &object;
    };
    // A component whose entry registers the class and then fails is not entered: the class
    // stays with its owner.
    Cmp(2).onEntry = [] { CMRegisterClass(Cmp(2).cmpId, 0x7A00); };
    Cmp(2).entryResult = ERR_FAILED;
    Table table;
    table.Add(1).Add(2);
    ASSERT_EQ(Start(table), ERR_FAILED);
    ASSERT_EQ(CMCreateInstance(0x7A00, nullptr), &object);

    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(CMLoadComponent("CMTestModFailImport", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_FAILED);
    EXPECT_EQ(CMCreateInstance(0x7A00, nullptr), &object);
    // The class the module alone registered is unknown again: an instance of it is refused.
    EXPECT_EQ(CMRegisterInstance(0x7A01, 1, &object), ERR_PARAMETER);
}

// Two loads of one name that overlap (two applications bringing the same C-module, or a load
// made from a component's CH_COMPONENT_LOADED hook, as here) must end with one component: the
// later add finds the name listed and hands out that component, never a second one whose hooks
// run beside the first.
TEST_F(CMTest, OverlappingLoadsOfOneNameListOneComponent) {
    RTS_HANDLE inner = RTS_INVALID_HANDLE;
    bool overlapped = false;
    Cmp(1).onHook = [&inner, &overlapped](RTS_UI32 hook, RTS_UINTPTR p1, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_COMPONENT_LOADED && !overlapped &&
            std::string(reinterpret_cast<const char*>(p1)) == "CMTestModB") {
            overlapped = true;
            RTS_RESULT result = ERR_FAILED;
            inner = CMLoadComponent("CMTestModB", &result);
            EXPECT_EQ(result, ERR_OK);
            EXPECT_EQ(CMInitComponent(inner), ERR_OK);
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    const RTS_UI32 listed = CMGetNumOfComponents();

    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE outer = CMLoadComponent("CMTestModB", &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(outer, inner);
    EXPECT_EQ(CMGetNumOfComponents(), listed + 1);
    EXPECT_EQ(ModuleHookCount(CH_INIT), 1u);
    CMCallHook(CH_COMM_CYCLE, 0, 0, 0);
    EXPECT_EQ(ModuleHookCount(CH_COMM_CYCLE), 1u);
    // The one component is still whole: its classes stay registered, and its module stays
    // loaded until it is unloaded.
    static ObjectBase object{};
    EXPECT_EQ(CMRegisterInstance(0x7B00, 1, &object), ERR_OK);
    EXPECT_EQ(CMUnregisterInstance(&object), ERR_OK);
    EXPECT_EQ(CMExitComponent(inner), ERR_OK);
    EXPECT_EQ(CMUnloadComponent(inner), ERR_OK);
    EXPECT_EQ(CMGetNumOfComponents(), listed);
}

// The application manager exits and unloads the C-modules of its applications from its own exit
// hooks during the shutdown; a module later in the list has by then received the first exit hooks
// of the shutdown's walks. Its run-time exit runs only the exit hooks it has not had: each of
// them reaches it once.
TEST_F(CMTest, AComponentExitedFromAnotherComponentsExitHookGetsEachExitHookOnce) {
    Cmp(1).onHook = [](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_EXIT_TASKS) {
            RTS_HANDLE h = CMGetComponentByName("TestCmp2", nullptr);
            CMExitComponent(h);
            CMUnloadComponent(h);
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1).Add(2);
    ASSERT_EQ(Start(table), ERR_OK);
    TraceClear();
    EXPECT_EQ(Exit(), ERR_OK);
    EXPECT_EQ(InitExitHooksOf("TestCmp2"), (std::vector<RTS_UI32>{CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS,
                                                                  CH_EXIT3, CH_EXIT2, CH_EXIT}));
}

// A component that was exited at run time and left listed has given back what its init hooks
// made: the shutdown must not run its exit hooks a second time (a second free of the same
// things), and an init at run time makes it a component that exits with the others again.
TEST_F(CMTest, AComponentExitedAtRunTimeIsNotExitedAgainByTheShutdown) {
    Table table;
    table.Add(1).Add(2);
    ASSERT_EQ(Start(table), ERR_OK);
    ASSERT_EQ(CMExitComponent(Desc("TestCmp1")), ERR_OK);
    ASSERT_EQ(CMExitComponent(Desc("TestCmp2")), ERR_OK);
    ASSERT_EQ(CMInitComponent(Desc("TestCmp2")), ERR_OK);
    TraceClear();

    EXPECT_EQ(Exit(), ERR_OK);
    const std::vector<RTS_UI32> ownExitHooks = {CH_EXIT_COMM, CH_EXIT_TASKS, CH_EXIT_SYSTEM_TASKS,
                                                CH_EXIT3,     CH_EXIT2,      CH_EXIT};
    for (RTS_UI32 hook : ownExitHooks) {
        EXPECT_EQ(TraceIndex("TestCmp1:" + std::to_string(hook)), -1) << hook;
        EXPECT_NE(TraceIndex("TestCmp2:" + std::to_string(hook)), -1) << hook;
    }
    // The hooks after the exit, which the run-time exit does not run, still reach it.
    EXPECT_NE(TraceIndex("TestCmp1:" + std::to_string(CH_POSTEXIT)), -1);
}

}  // namespace
