// Start, stop, reset, delete and download preparation of the native application of this test
// program, through the service routines as a client reaches them: what each reset kind calls and
// keeps, the refusals, the order of the reset kind and session tags, and a deletion that leaves
// the boot project to an application that did not exit.
#include "AppDownloadSupport.h"

#include "CmpSettingsItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <functional>
#include <thread>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::TagBuilder;

namespace {

class RunControl : public DownloadTest {
protected:
    void Download() {
        Start();
        session_ = CreateAndLogin("App1");
        for (const Bytes& r : DownloadRequests(session_, MakeNativeApp().Parts(), 6)) Dispatch(r);
        ASSERT_NE(App1(), nullptr);
        ASSERT_TRUE(app::HasOpState(App1(), OS_PROGRAM_LOADED));
        EntryCalls().clear();
        InitRetains().clear();
        ClearEvents();
    }
    static ApplicationRecord* App1() { return AppFindApplicationByName("App1", nullptr); }
    bool BootprojectExists() const { return dir_.exists("PlcLogic/App1/App1.app"); }
    Bytes Session() const { return TagBuilder().Begin(0x81).U32(0x11, session_).End().Build(); }
    static Bytes Name(const std::string& name) { return TagBuilder().Begin(0x81).Text(0x10, name).End().Build(); }
    static Bytes U16s(std::initializer_list<std::pair<RTS_UI32, RTS_UI16>> tags) {
        TagBuilder b;
        for (const auto& [id, value] : tags) b.U16(id, value);
        return b.Build();
    }

    RTS_UI32 session_ = 0;
};

TEST_F(RunControl, StartAndStopAnswerTheResultAndAStrayTagGetsNoAnswer) {
    Download();
    EXPECT_EQ(Call(SRV_APP_STOP, Session()).content, U16s({{0, 0}}));
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_STOP);
    EXPECT_EQ(Call(SRV_APP_START, Session()).content, U16s({{0, 0}}));
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    // The session tag outside its parent is not read.
    EXPECT_TRUE(Call(SRV_APP_STOP, TagBuilder().U32(0x11, session_).Build()).content.empty());
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    // The application session of another channel, or of nobody: the lookup's answer.
    OpenChannel(kOtherChannel, kOtherSession);
    const ServiceReply foreign = Call(kOtherChannel, SRV_APP_STOP, Session());
    ASSERT_NE(foreign.Find(APP_TAG_NO_APPLICATION), nullptr);
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    const ServiceReply unknown = Call(SRV_APP_STOP, TagBuilder().Begin(0x81).U32(0x11, session_ + 1).End().Build());
    ASSERT_NE(unknown.Find(APP_TAG_NO_APPLICATION), nullptr);
    EXPECT_EQ(unknown.Find(APP_TAG_NO_APPLICATION)->U16(), ERR_APP_NO_SESSION);
}

TEST_F(RunControl, WarmKeepsTheRetainsColdInitialisesThemAndTheKindCountsOnlyBeforeTheSession) {
    Download();
    // Cold: the kind before the session.
    const Bytes cold = TagBuilder().Begin(0x81).U16(0x10, APP_RESET_COLD).U32(0x11, session_).End().Build();
    EXPECT_EQ(Call(SRV_APP_RESET, cold).content, U16s({{0, 0}, {0, 0}}));
    EXPECT_EQ(EntryCalls(), (std::vector<std::string>{"GlobalExit", "GlobalInit"}));
    EXPECT_EQ(InitRetains(), std::vector<int>{1});
    EXPECT_EQ(EventIds({APPEVT_PREPARE_RESET, APPEVT_RESET_EXIT_DONE, APPEVT_AFTER_RESET}),
              (std::vector<RTS_UI32>{APPEVT_PREPARE_RESET, APPEVT_RESET_EXIT_DONE, APPEVT_AFTER_RESET}));
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_STOP);
    EXPECT_FALSE(app::HasOpState(App1(), OS_RESET));

    // The kind after the session: a warm reset, and still two words of 0.
    InitRetains().clear();
    const Bytes late = TagBuilder().Begin(0x81).U32(0x11, session_).U16(0x10, APP_RESET_COLD).End().Build();
    EXPECT_EQ(Call(SRV_APP_RESET, late).content, U16s({{0, 0}, {0, 0}}));
    EXPECT_EQ(InitRetains(), std::vector<int>{0});

    // Retain data that do not fit: a warm reset is refused and changes nothing, a cold one clears it.
    AppSetOperatingState(App1(), OS_RETAIN_MISMATCH);
    EntryCalls().clear();
    EXPECT_EQ(Call(SRV_APP_RESET, Session()).content, U16s({{1, ERR_NOT_SUPPORTED}}));
    EXPECT_TRUE(EntryCalls().empty());
    EXPECT_EQ(AppReset(App1(), APP_RESET_COLD, 0), ERR_OK);
    EXPECT_FALSE(app::HasOpState(App1(), OS_RETAIN_MISMATCH));

    // Without GlobalInit there is nothing to reset to: refused before the stop.
    EXPECT_EQ(AppStartApplication(App1()), ERR_OK);
    AppSetGlobalInit(App1(), nullptr);
    EXPECT_EQ(AppReset(App1(), APP_RESET_WARM, 0), ERR_APP_NO_PROGRAM);
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);
    EXPECT_EQ(AppReset(App1(), 7, 0), ERR_PARAMETER);
    EXPECT_EQ(AppReset(nullptr, APP_RESET_WARM, 0), ERR_PARAMETER);
}

TEST_F(RunControl, AResetToOriginDeletesTheApplicationAndItsBootProject) {
    Download();
    ASSERT_TRUE(BootprojectExists());
    EXPECT_EQ(AppReset(App1(), APP_RESET_ORIGIN, 0), ERR_OK);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_FALSE(BootprojectExists());
    EXPECT_EQ(EntryCalls(), std::vector<std::string>{"GlobalExit"}) << "the exit of the deletion, no GlobalInit";
}

// A reset to origin whose deletion a component refuses did not take the application away: the
// client hears the refusal, not success.
TEST_F(RunControl, AResetToOriginWhoseDeletionIsRefusedAnswersTheRefusal) {
    Download();
    Denied().insert(APPEVT_PREPARE_DELETE_APP);
    const Bytes origin = TagBuilder().Begin(0x81).U16(0x10, APP_RESET_ORIGIN).U32(0x11, session_).End().Build();
    EXPECT_EQ(Call(SRV_APP_RESET, origin).content, U16s({{1, ERR_NOT_SUPPORTED}}));
    ASSERT_NE(App1(), nullptr);
    Denied().clear();
    EXPECT_EQ(AppDeleteApplication(App1(), APP_STOP_REASON_USER), ERR_OK);
}

// Every way that deletes an application with its boot project asks the components first: one that
// refuses the deletion keeps the application, and so the boot project it loads from at the next start.
TEST_F(RunControl, ARefusedDeletionKeepsTheBootProjectOfTheApplicationItLeaves) {
    Download();
    const Bytes origin = TagBuilder().Begin(0x81).U16(0x10, APP_RESET_ORIGIN).U32(0x11, session_).End().Build();
    const struct {
        const char* what;
        std::function<void()> act;
    } cases[] = {
        {"deletion of all", [] { EXPECT_EQ(AppDeleteApplications(APP_STOP_REASON_USER), ERR_NOT_SUPPORTED); }},
        {"reset to origin",
         [&] { EXPECT_EQ(Call(SRV_APP_RESET, origin).content, U16s({{1, ERR_NOT_SUPPORTED}})); }},
        {"delete service",
         [this] { EXPECT_EQ(Call(SRV_APP_DELETE, Name("App1")).Find(0x81)->Find(1)->U16(), ERR_NOT_SUPPORTED); }},
    };
    Denied().insert(APPEVT_PREPARE_DELETE_APP);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        EXPECT_NE(App1(), nullptr);
        EXPECT_TRUE(BootprojectExists());
        EXPECT_TRUE(dir_.exists("PlcLogic/App1/App1.crc"));
    }
    Denied().clear();
    EXPECT_EQ(Call(SRV_APP_DELETE, Name("App1")).Find(0x81)->Find(1)->U16(), 0);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_FALSE(BootprojectExists());
}

TEST_F(RunControl, AComponentThatDisablesTheResetRefusesItExceptTheDevicesOwnToOrigin) {
    P().refusedOperations = {7, 10};
    Download();
    EXPECT_EQ(AppReset(App1(), APP_RESET_WARM, 0), ERR_OPERATION_DENIED);
    EXPECT_EQ(AppReset(App1(), APP_RESET_ORIGIN, 0), ERR_OPERATION_DENIED);
    EXPECT_FALSE(Logged("Reset denied on [<app>App1</app>]").empty());
    EXPECT_TRUE(EntryCalls().empty());
    // The refusal comes from the peer, not from the device: the device's reset goes on.
    EXPECT_EQ(AppResetAllApplications(APP_RESET_ORIGIN_DEVICE), ERR_OK);
    EXPECT_EQ(App1(), nullptr);
}

TEST_F(RunControl, DeleteRemovesTheBootProjectOnlyWithTheApplication) {
    P().taskLayer = true;
    P().freeTasksResult = ERR_FAILED;
    Download();
    // The tasks cannot be freed: the application stays, and so does its boot project.
    const ServiceReply kept = Call(SRV_APP_DELETE, Name("App1"));
    ASSERT_NE(kept.Find(0x81), nullptr);
    EXPECT_NE(kept.Find(0x81)->Find(1)->U16(), 0);
    EXPECT_NE(App1(), nullptr);
    EXPECT_TRUE(BootprojectExists());

    P().freeTasksResult = ERR_OK;
    const ServiceReply deleted = Call(SRV_APP_DELETE, Name("App1"));
    EXPECT_EQ(deleted.Find(0x81)->Find(1)->U16(), 0);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_FALSE(BootprojectExists());
    EXPECT_EQ(Call(SRV_APP_DELETE, Name("App1")).Find(0x81)->Find(1)->U16(), ERR_PARAMETER);
}

// An exit that could not end the tasks of a program in exception leaves that program loaded: it
// is still the program that raised the exception, so the mark and its code stay, and it cannot
// be started until an exit or download that succeeds has replaced it.
TEST_F(RunControl, AnExitThatCannotEndTheTasksKeepsTheExceptionOfTheProgramItLeaves) {
    P().taskLayer = true;
    Download();
    struct Case {
        const char* what;
        std::function<void()> exit;
    };
    const Case cases[] = {
        {"delete service", [this] { Call(SRV_APP_DELETE, Name("App1")); }},
        {"download", [this] {
             EXPECT_EQ(Dispatch(DownloadRequests(session_, MakeNativeApp().Parts(), 6)[0]).content,
                       TagBuilder().U16(0x75, ERR_TIMEOUT).Build());
         }},
        {"exit", [] { EXPECT_EQ(AppExitApplication(App1(), APP_STOP_REASON_EXCEPTION), ERR_TIMEOUT); }},
    };
    ASSERT_EQ(AppExceptionHandler(App1(), RTSEXCPT_DIVIDEBYZERO, nullptr), ERR_OK);
    P().freeTasksResult = ERR_TIMEOUT;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session_ = Login("App1");  // the delete service logs the sessions out
        c.exit();
        ASSERT_NE(App1(), nullptr);
        EXPECT_TRUE(app::HasOpState(App1(), OS_PROGRAM_LOADED | OS_EXCEPTION));
        EXPECT_EQ(App1()->ExceptionCode, RTSEXCPT_DIVIDEBYZERO);
        EXPECT_EQ(AppStartApplication(App1()), ERR_EXCEPTION);
        EXPECT_NE(AppGetState(App1(), nullptr), AS_RUN);
    }

    // Once the tasks go, the download over the exception replaces the program.
    P().freeTasksResult = ERR_OK;
    for (const Bytes& r : DownloadRequests(session_, MakeNativeApp().Parts(), 6)) Dispatch(r);
    EXPECT_FALSE(app::HasOpState(App1(), OS_EXCEPTION));
    EXPECT_EQ(AppStartApplication(App1()), ERR_OK);
}

// A deletion that goes on although the task layer could not end every task's thread: those
// threads may still run the code, read their descriptions in the areas and name the record, so
// neither the areas' memory nor the record is given back.
TEST_F(RunControl, ADeletionThatCannotEndTheTasksThreadsKeepsTheirMemoryAndRecord) {
    P().taskLayer = true;
    Download();
    ApplicationRecord* gone = App1();
    std::vector<const volatile RTS_UI8*> areas;
    for (RTS_UI16 i = 0; i < APP_NUM_AREAS; ++i) {
        if (gone->AreaAddress[i] != nullptr && gone->AreaSize[i] != 0) areas.push_back(gone->AreaAddress[i]);
    }
    ASSERT_FALSE(areas.empty());
    P().freeTasksResult = ERR_TIMEOUT;
    EXPECT_EQ(AppDeleteApplication(gone, APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_EQ(App1(), nullptr);
    EXPECT_EQ(Logged("Application [<app>App1</app>] is deleted with tasks whose threads could not be ended").size(), 1u);
    EXPECT_EQ(Logged("Application [<app>App1</app>]: its memory is kept, not freed, for its tasks whose threads could "
                     "not be ended")
                  .size(),
              1u);
    // Still readable where the threads left it (the sanitizer build sees any read of freed memory).
    for (const volatile RTS_UI8* p : areas) (void)*p;

    // The record is not handed to the next application.
    P().freeTasksResult = ERR_OK;
    ApplicationRecord* next = Create("Next");
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, gone);
}

TEST_F(RunControl, PrepareDownloadExitsTheApplicationOrOnlyMarksItWhenTheDownloadIsStoredOnly) {
    Download();
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10);
    ASSERT_EQ(AppStartApplication(App1()), ERR_OK);
    EXPECT_EQ(Call(SRV_APP_PREPARE_DOWNLOAD, Name("App1")).Find(0x81)->Find(1)->U16(), 0);
    EXPECT_TRUE(app::HasOpState(App1(), OS_STORE_BOOTPROJECT_ONLY));
    EXPECT_EQ(AppGetState(App1(), nullptr), AS_RUN);

    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 0, 10);
    EXPECT_EQ(Call(SRV_APP_PREPARE_DOWNLOAD, Name("App1")).Find(0x81)->Find(1)->U16(), 0);
    EXPECT_FALSE(app::HasOpState(App1(), OS_PROGRAM_LOADED));
    EXPECT_EQ(Call(SRV_APP_PREPARE_DOWNLOAD, Name("Nobody")).Find(0x81)->Find(1)->U16(), ERR_APP_MISSING);
}

}  // namespace

namespace {

std::atomic<int> s_childInits{0};
void ChildGlobalInit(void*) { ++s_childInits; }

// At the end of the exit step of one application's reset, another client resets a child of
// another parent on its own thread, or a listener of the event does so on the resetting thread.
struct ResetOnAnotherThread {
    ApplicationRecord* pWhile = nullptr;
    ApplicationRecord* pChild = nullptr;
    bool sameThread = false;
    RTS_RESULT result = ERR_FAILED;
    bool reached = false;
};

void ResetChildMeanwhile(EventParameter* pEventParam) {
    auto* test = static_cast<ResetOnAnotherThread*>(pEventParam->pUserParameter);
    const auto* done = static_cast<const AppEventParamExitDone*>(pEventParam->pParameter);
    if (done == nullptr || done->pApp != test->pWhile || test->reached) return;
    test->reached = true;
    if (test->sameThread) {
        test->result = AppReset(test->pChild, APP_RESET_WARM, 0);
        return;
    }
    std::thread other([test] { test->result = AppReset(test->pChild, APP_RESET_WARM, 0); });
    other.join();
}

}  // namespace

// Two clients reset two applications at once: the reset of a child of another parent is its own
// and ends with its second phase, whatever the other reset does meanwhile.
TEST_F(RunControl, AChildsResetEndsWhileAnotherApplicationIsResetAtTheSameTime) {
    Download();
    Create("Parent");
    ApplicationRecord* child = Create("Child", "Parent");
    ASSERT_NE(child, nullptr);
    AppSetGlobalInit(child, reinterpret_cast<RTS_VOID_FCTPTR>(&ChildGlobalInit));
    AppSetProgramLoaded(child, 1);
    // On the resetting thread the child's reset is nested in App1's by time only: App1 is not its
    // parent, and its second phase is its own all the same.
    for (const bool sameThread : {false, true}) {
        SCOPED_TRACE(sameThread ? "on the resetting thread" : "on another thread");
        s_childInits = 0;
        ResetOnAnotherThread test;
        test.pWhile = App1();
        test.pChild = child;
        test.sameThread = sameThread;
        const RTS_HANDLE exitDone = EventOpen(APPEVT_RESET_EXIT_DONE, CMPID_CmpApp, nullptr);
        ASSERT_NE(exitDone, RTS_INVALID_HANDLE);
        ASSERT_EQ(EventRegisterCallbackFunction2(exitDone, &ResetChildMeanwhile, 0, &test), ERR_OK);
        EXPECT_EQ(AppReset(App1(), APP_RESET_WARM, 0), ERR_OK);
        EventUnregisterCallbackFunction2(exitDone, &ResetChildMeanwhile, &test);
        EventClose(exitDone);

        ASSERT_TRUE(test.reached);
        EXPECT_EQ(test.result, ERR_OK);
        EXPECT_EQ(s_childInits.load(), 1) << "the child's second phase did not run";
        EXPECT_FALSE(app::HasOpState(child, OS_RESET)) << "the child is left marked as being reset";
        EXPECT_FALSE(app::HasOpState(App1(), OS_RESET));
    }
}

namespace {

std::atomic<int> s_familyInits[3];
template <int N>
void FamilyGlobalInit(void*) {
    ++s_familyInits[N];
}

// Parent, Child below it and Grandchild below Child, each with a loaded program whose
// initialisation counts in s_familyInits.
class ResetFamily : public RunControl {
protected:
    void SetUp() override {
        RunControl::SetUp();
        Start();
        family[0] = Create("Parent");
        family[1] = Create("Child", "Parent");
        family[2] = Create("Grandchild", "Child");
        const RTS_VOID_FCTPTR inits[3] = {reinterpret_cast<RTS_VOID_FCTPTR>(&FamilyGlobalInit<0>),
                                          reinterpret_cast<RTS_VOID_FCTPTR>(&FamilyGlobalInit<1>),
                                          reinterpret_cast<RTS_VOID_FCTPTR>(&FamilyGlobalInit<2>)};
        for (int i = 0; i < 3; ++i) {
            ASSERT_NE(family[i], nullptr) << i;
            AppSetGlobalInit(family[i], inits[i]);
            AppSetProgramLoaded(family[i], 1);
            s_familyInits[i] = 0;
        }
    }
    ApplicationRecord* family[3] = {};
};

}  // namespace

// A child may have children of its own. A reset that begins at any ancestor resets them all and
// ends with every one's second phase: a child of a child was stopped and marked as being reset,
// and never initialised again, whether the reset began at its grandparent or at its parent.
TEST_F(ResetFamily, AResetEndsForTheChildrenOfAChildToo) {
    for (int from = 0; from < 2; ++from) {
        SCOPED_TRACE(family[from]->szName);
        for (auto& count : s_familyInits) count = 0;
        EXPECT_EQ(AppReset(family[from], APP_RESET_WARM, 0), ERR_OK);
        for (int i = from; i < 3; ++i) {
            EXPECT_EQ(s_familyInits[i].load(), 1) << family[i]->szName;
            EXPECT_FALSE(app::HasOpState(family[i], OS_RESET)) << family[i]->szName;
        }
    }
}

// A reset that a child refuses before anything of it ran (a warm reset of a child whose retains do
// not match, a child whose code has unresolved references) leaves that child and those below it as
// they are: its parent's reset never runs their initialisation, which would set a running
// application's data back, or call code that cannot run.
TEST_F(ResetFamily, AResetAChildRefusedRunsNoInitialisationOfItOrBelowIt) {
    const struct {
        const char* what;
        int refusing;
        AppOperatingState bits;
        RTS_UI32 exception;
    } cases[] = {
        {"child, retains do not match", 1, OS_RETAIN_MISMATCH, 0},
        {"grandchild, retains do not match", 2, OS_RETAIN_MISMATCH, 0},
        {"child, unresolved references", 1, OS_EXCEPTION, 24},
        {"grandchild, unresolved references", 2, OS_EXCEPTION, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto& count : s_familyInits) count = 0;
        ApplicationRecord* refusing = family[c.refusing];
        AppSetOperatingState(refusing, c.bits);
        refusing->ExceptionCode = c.exception;
        AppReset(family[0], APP_RESET_WARM, 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s_familyInits[i].load(), i < c.refusing ? 1 : 0) << family[i]->szName;
            EXPECT_FALSE(app::HasOpState(family[i], OS_RESET)) << family[i]->szName;
        }
        AppResetOperatingState(refusing, c.bits);
        refusing->ExceptionCode = 0;
    }
}

namespace {

void RaisingParentExit() {
    SysExceptGenerateException2(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, SYSEXCEPT_MAPPING_NONE, SysCpuContext{},
                                1);
}

struct ResetInTask {
    ApplicationRecord* pApp;
    RTS_RESULT result;
};

RTS_UI32 ResetTask(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* reset = static_cast<ResetInTask*>(pParam->pParam);
    reset->result = AppReset(reset->pApp, APP_RESET_WARM, 0);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

}  // namespace

// A parent whose own exit raises an exception fails its reset after its children were stopped,
// exited and marked as being reset inside it: they still get their second phase, never left
// stopped, exited and marked for good. The reset runs in a task, as in the runtime.
TEST_F(ResetFamily, AParentWhoseExitFailsStillEndsTheResetOfItsChildren) {
    AppSetGlobalExit(family[0], reinterpret_cast<RTS_VOID_FCTPTR>(&RaisingParentExit));
    ResetInTask reset{family[0], ERR_OK};
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate("AppReset", &ResetTask, &reset, 100, 0, 0, nullptr, &result);
    ASSERT_NE(task, RTS_INVALID_HANDLE);
    SysTaskResume(task);
    ASSERT_EQ(SysTaskJoin(task, 60000), ERR_OK);
    SysTaskDestroy(task);

    EXPECT_EQ(reset.result, ERR_FAILED);
    EXPECT_EQ(s_familyInits[0].load(), 0);
    EXPECT_FALSE(app::HasOpState(family[0], OS_RESET));
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(s_familyInits[i].load(), 1) << family[i]->szName;
        EXPECT_FALSE(app::HasOpState(family[i], OS_RESET)) << family[i]->szName;
    }
}

// A reset to origin of a parent deletes its children with it. A child whose deletion a component
// refuses stays, as a parent that refuses does: its reset ends, never left stopped and marked as
// being reset for good.
TEST_F(RunControl, AChildThatRefusesItsDeletionInItsParentsResetToOriginEndsItsReset) {
    Start();
    ApplicationRecord* parent = Create("Parent");
    ApplicationRecord* child = Create("Child", "Parent");
    for (ApplicationRecord* p : {parent, child}) {
        ASSERT_NE(p, nullptr);
        AppSetGlobalInit(p, reinterpret_cast<RTS_VOID_FCTPTR>(&FamilyGlobalInit<0>));
        AppSetProgramLoaded(p, 1);
    }
    Denied().insert(APPEVT_PREPARE_DELETE_APP);
    DeniedApps().insert("Child");
    EXPECT_EQ(AppReset(parent, APP_RESET_ORIGIN, 0), ERR_OK);
    Denied().clear();
    DeniedApps().clear();
    EXPECT_EQ(AppFindApplicationByName("Parent", nullptr), nullptr);
    ASSERT_EQ(AppFindApplicationByName("Child", nullptr), child);
    EXPECT_FALSE(app::HasOpState(child, OS_RESET)) << "left marked as being reset";
}
