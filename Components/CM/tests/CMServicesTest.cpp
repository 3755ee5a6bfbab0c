/*
 * Starts the component manager through the CMTest fixture and checks the services it offers:
 * operation queries answered by event callbacks, locks, the exit request, debug output and the
 * calls that take one record holding both arguments and answer. The fixture tests build a Table,
 * call Start and then read return values, descriptors, the hook trace or the captured log. Two of
 * them compare components from the Table with ones loaded or added at run time, because the right
 * to drive a component depends on where it came from. The text utilities are tested without a
 * started manager.
 */
#include "CMTestSupport.h"

#include "CmpEventMgrItf.h"
#include "PalOwners.h"

#include <cstring>

using namespace cmtest;

namespace {

// Refuses operation 3 of component 2 in the name of component 14.
void RefuseOperation(EventParameter* p) {
    // The parameter arrives as an untyped pointer, so event, provider, parameter id and version
    // must all match before it is cast below.
    if (p->EventId != CMEVT_OPERATION_QUERY || p->CmpIdProvider != CMPID_CM ||
        p->usParamId != CMEVTPARAMID_OperationQuery || p->usVersion != CMEVTPARAM_OperationQuery_VERSION) {
        return;
    }
    auto* query = static_cast<CMOperationQuery*>(p->pParameter);
    // A query for another operation is left untouched, which is why operation 4 of the same
    // component comes back as not disabled.
    if (query->CmpId == 2 && query->OperationId == 3) {
        query->DisablingCmpId = 14;
        query->bDisabled = 1;
    }
}

TEST_F(CMTest, OperationQueryAsksTheCallbacksWhileTheEventsExist) {
    Table table;
    ASSERT_EQ(Start(table), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE event = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, &result);
    ASSERT_EQ(result, ERR_OK);
    ASSERT_EQ(EventRegisterCallbackFunction(event, RefuseOperation, 0), ERR_OK);

    // 99 is neither of the expected ids, so reading 14 or 0 afterwards proves that the call wrote
    // the output. ERR_OK means "yes, disabled" here and ERR_FAILED means "not disabled".
    RTS_UI32 disabling = 99;
    EXPECT_EQ(CMIsOperationDisabled(2, 3, &disabling), ERR_OK);
    EXPECT_EQ(disabling, 14u);
    EXPECT_EQ(CMIsOperationDisabled(2, 4, &disabling), ERR_FAILED);
    EXPECT_EQ(disabling, 0u);
    // The id of the disabling component is optional; a caller may ask for the yes or no alone.
    EXPECT_EQ(CMIsOperationDisabled(2, 3, nullptr), ERR_OK);

    // After Exit the same query that was refused above reaches no callback, so it answers "not
    // disabled" and still writes 0 over the fresh 99.
    Exit();
    disabling = 99;
    EXPECT_EQ(CMIsOperationDisabled(2, 3, &disabling), ERR_FAILED);
    EXPECT_EQ(disabling, 0u);
}

TEST_F(CMTest, LocksWorkOnlyBetweenPreInitAndPostExit) {
    RTS_HANDLE lock = RTS_INVALID_HANDLE;
    // Both results start with the opposite of what is expected, so a callback that never runs
    // makes the test fail.
    RTS_RESULT beforePreInit = ERR_OK;
    RTS_RESULT inInit = ERR_FAILED;
    // The entry runs before the CH_PREINIT hook. A lock can already be created at that point, but
    // entering it is refused with ERR_NOT_INITIALIZED.
    Cmp(1).onEntry = [&] {
        RTS_RESULT result = ERR_FAILED;
        lock = CMLockCreate(&result);
        EXPECT_EQ(result, ERR_OK);
        beforePreInit = CMLockEnter(lock);
    };
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
        if (hook == CH_INIT) {
            // Leave is called only after a successful enter, so the lock is not left held and
            // inInit reports the first step that failed.
            inInit = CMLockEnter(lock);
            if (inInit == ERR_OK) inInit = CMLockLeave(lock);
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    EXPECT_EQ(beforePreInit, ERR_NOT_INITIALIZED);
    EXPECT_EQ(inInit, ERR_OK);
    // While the manager runs, a bad handle gives ERR_NOT_SUPPORTED. After Exit even the good
    // handle gives ERR_NOT_INITIALIZED, so the two answers tell a wrong lock from a wrong time.
    EXPECT_EQ(CMLockEnter(RTS_INVALID_HANDLE), ERR_NOT_SUPPORTED);
    EXPECT_EQ(CMLockLeave(RTS_INVALID_HANDLE), ERR_NOT_SUPPORTED);
    Exit();
    EXPECT_EQ(CMLockEnter(lock), ERR_NOT_INITIALIZED);
    // Deleting is not bound to the running phase: the lock made in the entry is given back after
    // Exit, and an invalid handle is accepted too.
    EXPECT_EQ(CMLockDelete(RTS_INVALID_HANDLE), ERR_OK);
    EXPECT_EQ(CMLockDelete(lock), ERR_OK);
}

TEST_F(CMTest, ExitRequestAndDebugOutput) {
    Table table;
    ASSERT_EQ(Start(table), ERR_OK);
    EXPECT_EQ(CMGetExit(), 0u);
    cmshutdown_struct shutdown{0, ERR_FAILED};
    // The call raises the request that CMGetExit reports, from 0 to 1; the manager still answers
    // the calls that follow.
    cmshutdown(&shutdown);
    EXPECT_EQ(shutdown.CMShutdown, ERR_OK);
    EXPECT_EQ(CMGetExit(), 1u);

    EXPECT_EQ(CMDebugOut("plain %d\n", 5), ERR_OK);
    EXPECT_NE(log_.Raw().find("plain 5\n"), std::string::npos);
    EXPECT_EQ(CMDebugOut(nullptr), ERR_PARAMETER);
    EXPECT_EQ(CMProfiling(0), ERR_OK);
}

TEST_F(CMTest, IecComponentFunctionsWorkThroughTheirRecords) {
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    // The record returns two things: the status through the pointer to result, and the handle in
    // its last field.
    cmloadcomponent_struct load{"CMTestModA", &result, nullptr};
    cmloadcomponent(&load);
    ASSERT_EQ(result, ERR_OK);
    cmgetcomponentbyname_struct byName{"CMTestModA", &result, nullptr};
    cmgetcomponentbyname(&byName);
    EXPECT_EQ(byName.CMGetComponentByName, load.CMLoadComponent);

    // Init, exit and unload follow one another on the handle that the load returned. Each record
    // starts as ERR_FAILED, so success has to be written by the call.
    cminitcomponent_struct init{load.CMLoadComponent, ERR_FAILED};
    cminitcomponent(&init);
    EXPECT_EQ(init.CMInitComponent, ERR_OK);
    cmexitcomponent_struct exit{load.CMLoadComponent, ERR_FAILED};
    cmexitcomponent(&exit);
    EXPECT_EQ(exit.CMExitComponent, ERR_OK);
    cmunloadcomponent_struct unload{load.CMLoadComponent, ERR_FAILED};
    cmunloadcomponent(&unload);
    EXPECT_EQ(unload.CMUnloadComponent, ERR_OK);
    EXPECT_EQ(TraceIndex("TestCmp1:24:CMTestModA") >= 0, true);

    // The null cases start as ERR_OK instead, so a call that returned without filling in its
    // answer would be noticed.
    cminitcomponent_struct nullInit{nullptr, ERR_OK};
    cminitcomponent(&nullInit);
    EXPECT_EQ(nullInit.CMInitComponent, ERR_PARAMETER);
    cmexitcomponent_struct nullExit{nullptr, ERR_OK};
    cmexitcomponent(&nullExit);
    EXPECT_EQ(nullExit.CMExitComponent, ERR_PARAMETER);
    cmunloadcomponent_struct nullUnload{nullptr, ERR_OK};
    cmunloadcomponent(&nullUnload);
    EXPECT_EQ(nullUnload.CMUnloadComponent, ERR_PARAMETER);
}

// What one application's code loaded or added is not another application's code's to drive.
TEST_F(CMTest, IecCodeDrivesOnlyTheComponentsItsOwnApplicationLoadedOrAdded) {
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);
    // Only the addresses serve as identities; both variables hold 0, so the owners could not be
    // told apart by value.
    static const char first = 0, second = 0;  // the owners of two applications' code
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hModule = RTS_INVALID_HANDLE, hLibrary = RTS_INVALID_HANDLE;
    {
        // The owner applies for the length of this block, so the module and the library are both
        // recorded under first. The block ends before drive sets an owner of its own.
        const pal::OwnerScope code(&first);
        cmloadcomponent_struct load{"CMTestModA", &result, nullptr};
        cmloadcomponent(&load);
        ASSERT_EQ(result, ERR_OK);
        hModule = load.CMLoadComponent;
        RTS_UI32 cmpId = 0;
        cmaddcomponent2_struct add{"IecLibOfFirst", 0x01000000, &cmpId, &result, nullptr};
        cmaddcomponent2(&add);
        ASSERT_EQ(result, ERR_OK);
        hLibrary = add.CMAddComponent2;
    }
    // Makes all four calls whatever the earlier ones answered. The order matters for the rightful
    // owner: the module is initialised, exited and then unloaded, while the remove goes to the
    // library, which has no module. ERR_FAILED as the start value differs from both expected
    // outcomes.
    auto drive = [&](const void* owner) {
        const pal::OwnerScope code(owner);
        cminitcomponent_struct init{hModule, ERR_FAILED};
        cminitcomponent(&init);
        cmexitcomponent_struct exit{hModule, ERR_FAILED};
        cmexitcomponent(&exit);
        cmunloadcomponent_struct unload{hModule, ERR_FAILED};
        cmunloadcomponent(&unload);
        cmremovecomponent_struct remove{hLibrary, ERR_FAILED};
        cmremovecomponent(&remove);
        return std::vector<RTS_RESULT>{init.CMInitComponent, exit.CMExitComponent, unload.CMUnloadComponent,
                                       remove.CMRemoveComponent};
    };
    // The stranger goes first, so the checks below can show that four refusals, with one log line
    // each, left the module merely loaded and the library listed.
    EXPECT_EQ(drive(&second), std::vector<RTS_RESULT>(4, ERR_OPERATION_DENIED));
    EXPECT_EQ(log_.Count("is another application's component"), 4u);
    ASSERT_NE(Desc("CMTestModA"), nullptr);
    EXPECT_EQ(Desc("CMTestModA")->State, CM_STATE_LOADED);
    EXPECT_NE(Desc("IecLibOfFirst"), nullptr);

    // The same calls under the first owner all succeed, so the refusals above came from the owner
    // and not from the handles or the order.
    EXPECT_EQ(drive(&first), std::vector<RTS_RESULT>(4, ERR_OK));
    EXPECT_EQ(Desc("CMTestModA"), nullptr);
    EXPECT_EQ(Desc("IecLibOfFirst"), nullptr);
}

TEST(CMIecUtilities, RecordsReachTheUtilityFunctions) {
    char text[8] = "";
    // Eight bytes hold seven letters and the terminator, so "abcdefghij" is cut to "abcdefg" and
    // the cut is reported.
    cmutlsafestrcpy_struct copy{text, sizeof(text), "abcdefghij", ERR_OK};
    cmutlsafestrcpy(&copy);
    EXPECT_EQ(copy.CMUtlSafeStrCpy, ERR_BUFFERSIZE);
    EXPECT_STREQ(text, "abcdefg");

    cmutlstricmp_struct compare{"Hello", "hELLO", 99};
    cmutlstricmp(&compare);
    EXPECT_EQ(compare.CMUtlStrICmp, 0);

    RTS_WCHAR wide[4] = {};
    // The size counts characters, not bytes: "wxyz" needs five with its terminator, four are
    // there, and three letters remain.
    cmutlwstrcpy_struct wcopy{wide, 4, u"wxyz", ERR_FAILED};
    cmutlwstrcpy(&wcopy);
    EXPECT_EQ(wcopy.CMUtlwstrcpy, ERR_BUFFERSIZE);  // cut: the application must see it
    EXPECT_EQ(std::u16string(wide), u"wxy");
    cmutlcwstrcpy_struct cwcopy{wide, 4, u"ab", ERR_FAILED};
    cmutlcwstrcpy(&cwcopy);
    EXPECT_EQ(cwcopy.CMUtlcwstrcpy, ERR_OK);
    EXPECT_EQ(std::u16string(wide), u"ab");
    // The given size of 2 decides, not the real array of 4, so one letter and the terminator are
    // written.
    cmutlcwstrcpy_struct cwcut{wide, 2, u"xyz", ERR_FAILED};
    cmutlcwstrcpy(&cwcut);
    EXPECT_EQ(cwcut.CMUtlcwstrcpy, ERR_BUFFERSIZE);
    EXPECT_EQ(std::u16string(wide), u"x");

    // Three characters take 2 + 1 + 3 bytes, and sizeof adds the terminator to make 7. Decoded
    // they are three units and a terminator, which is the 4 passed on the way back.
    const char utf8[] = "\xC3\xA4-\xE2\x82\xAC";  // ä-€
    RTS_WCHAR decoded[8] = {};
    cmutlutf8tow_struct toWide{utf8, sizeof(utf8), decoded, 8, ERR_FAILED};
    cmutlutf8tow(&toWide);
    EXPECT_EQ(toWide.CMUtlUtf8ToW, ERR_OK);
    EXPECT_EQ(std::u16string(decoded), u"\u00E4-\u20AC");
    char encoded[16] = {};
    cmutlwtoutf8_struct toUtf8{decoded, 4, encoded, sizeof(encoded), ERR_FAILED};
    cmutlwtoutf8(&toUtf8);
    EXPECT_EQ(toUtf8.CMUtlWToUtf8, ERR_OK);
    EXPECT_STREQ(encoded, utf8);
}

}  // namespace

namespace {

// Application code names any component by its name, but may only drive the components that were
// added or loaded at run time: exiting, unloading or removing one of the runtime's own components
// (the component manager itself, the file system, the pools) would pull them from under the
// running system. The refused call changes nothing and calls no hook.
TEST_F(CMTest, ApplicationCodeCannotExitUnloadOrRemoveTheRuntimesOwnComponents) {
    Table table;
    table.Add(1).Add(2, 1);
    ASSERT_EQ(Start(table), ERR_OK);
    // The count right after the start is the reference, both for the refused calls and for the end
    // of the test, when the temporary components are gone again.
    const RTS_UI32 listed = CMGetNumOfComponents();
    // Drops the hooks of the start itself, so the empty lists checked after the loop speak only
    // for the refused calls.
    TraceClear();
    for (const char* name : {"CM", "TestCmp1", "TestCmp2"}) {
        RTS_RESULT result = ERR_FAILED;
        cmgetcomponentbyname_struct byName{name, &result, nullptr};
        cmgetcomponentbyname(&byName);
        ASSERT_EQ(result, ERR_OK) << name;
        const RTS_UI16 state = Desc(name)->State;

        RTS_HANDLE h = byName.CMGetComponentByName;
        // Each lambda is called on the spot, and a braced list is evaluated from left to right, so
        // the calls run as exit, init, unload, remove. The records start as ERR_OK so that the
        // refusal must be written.
        const std::pair<const char*, RTS_RESULT> answers[] = {
            {"exit", [h] { cmexitcomponent_struct p{h, ERR_OK}; cmexitcomponent(&p); return p.CMExitComponent; }()},
            {"init", [h] { cminitcomponent_struct p{h, ERR_OK}; cminitcomponent(&p); return p.CMInitComponent; }()},
            {"unload", [h] { cmunloadcomponent_struct p{h, ERR_OK}; cmunloadcomponent(&p); return p.CMUnloadComponent; }()},
            {"remove", [h] { cmremovecomponent_struct p{h, ERR_OK}; cmremovecomponent(&p); return p.CMRemoveComponent; }()},
        };
        for (const auto& [call, answer] : answers) EXPECT_EQ(answer, ERR_OPERATION_DENIED) << name << " " << call;
        ASSERT_NE(Desc(name), nullptr) << name;
        EXPECT_EQ(Desc(name)->State, state) << name;
    }
    EXPECT_EQ(CMGetNumOfComponents(), listed);
    EXPECT_TRUE(InitExitHooksOf("TestCmp1").empty());
    EXPECT_TRUE(InitExitHooksOf("TestCmp2").empty());
    EXPECT_TRUE(log_.Has("cmexitcomponent: <cmp>TestCmp1</cmp> is no component of application code"));

    // A module that application code loaded has code, hooks and a module: removing it from the
    // list would leave its tasks running and its exit hooks never called. Only a component that
    // application code added without code is removed that way; a loaded one is exited and unloaded.
    RTS_RESULT result = ERR_FAILED;
    cmloadcomponent_struct load{"CMTestModA", &result, nullptr};
    cmloadcomponent(&load);
    ASSERT_EQ(result, ERR_OK);
    // The module is brought to CM_STATE_READY first, so the refused remove meets a running
    // component and must leave it in that state.
    cminitcomponent_struct init{load.CMLoadComponent, ERR_FAILED};
    cminitcomponent(&init);
    ASSERT_EQ(init.CMInitComponent, ERR_OK);
    cmremovecomponent_struct removeModule{load.CMLoadComponent, ERR_OK};
    cmremovecomponent(&removeModule);
    EXPECT_EQ(removeModule.CMRemoveComponent, ERR_OPERATION_DENIED);
    ASSERT_NE(Desc("CMTestModA"), nullptr);
    EXPECT_EQ(Desc("CMTestModA")->State, CM_STATE_READY);
    cmexitcomponent_struct exitModule{load.CMLoadComponent, ERR_FAILED};
    cmexitcomponent(&exitModule);
    EXPECT_EQ(exitModule.CMExitComponent, ERR_OK);
    cmunloadcomponent_struct unloadModule{load.CMLoadComponent, ERR_FAILED};
    cmunloadcomponent(&unloadModule);
    EXPECT_EQ(unloadModule.CMUnloadComponent, ERR_OK);

    // A component that application code added is its own to remove.
    RTS_UI32 cmpId = 0;
    cmaddcomponent2_struct add{"IecLib", 0x01000000, &cmpId, &result, nullptr};
    cmaddcomponent2(&add);
    ASSERT_EQ(result, ERR_OK);
    cmremovecomponent_struct remove{add.CMAddComponent2, ERR_FAILED};
    cmremovecomponent(&remove);
    EXPECT_EQ(remove.CMRemoveComponent, ERR_OK);
    EXPECT_EQ(CMGetNumOfComponents(), listed);
}

}  // namespace
