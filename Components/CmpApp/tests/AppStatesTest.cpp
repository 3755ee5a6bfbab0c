// States and run control: start, stop and single cycle with their refusals and texts, the
// operating-state words, and an exception that stops the application with its family.
#include "AppTestSupport.h"

#include "SysExceptItf.h"
#include "CMItf.h"
#include "SysTaskItf.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace apptest;
using app::HasOpState;

namespace {

using States = AppTest;

TEST_F(States, StartAndStopChangeTheStateOnceWithTheirEvents) {
    Start();
    ApplicationRecord* a = Create("A");
    ASSERT_EQ(AppStartApplication(a), ERR_OK);
    EXPECT_EQ(AppGetState(a, nullptr), AS_RUN);
    EXPECT_EQ(EventIds(), (std::vector<RTS_UI32>{APPEVT_PREPARE_START, APPEVT_BEFORE_START, APPEVT_STATE_CHANGED,
                                                 APPEVT_AFTER_START}));
    // Starting a running application succeeds without doing anything. No ClearEvents is needed in
    // between, as reading the ids above has already emptied the record.
    EXPECT_EQ(AppStartApplication(a), ERR_OK);
    EXPECT_TRUE(EventIds().empty());

    ASSERT_EQ(AppStopApplication(a, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(EventIds(), (std::vector<RTS_UI32>{APPEVT_PREPARE_STOP, APPEVT_BEFORE_STOP, APPEVT_STATE_CHANGED,
                                                 APPEVT_AFTER_STOP}));
    // Stopped already: nothing is asked, not even a listener that would refuse.
    Denied().insert(APPEVT_PREPARE_STOP);
    EXPECT_EQ(AppStopApplication(a, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_TRUE(EventIds().empty());
    EXPECT_EQ(AppGetState(nullptr, nullptr), AS_NONE);
}

TEST_F(States, RefusalsAnswerWithTheirCodeAndText) {
    Start();
    ApplicationRecord* a = Create("A");
    // One row per refusal. The rows share application A and run in order, so a row that arranges
    // no state takes over what the row before left. The single-cycle rows, for example, find A
    // running after the refused stops.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<RTS_RESULT()> act;
        RTS_RESULT result;
        const char* text;  // null: nothing logged
        RTS_UI32 classId;
        // 33 goes with a refused start, 34 with a refused stop or single cycle; rows that log
        // nothing carry 0.
        RTS_UI32 infoId;
    };
    auto running = [a] { AppSetState(a, AS_RUN); };
    auto stopped = [a] { AppSetState(a, AS_STOP); };
    const Case cases[] = {
        {"start refused by a component",
         [&] {
             stopped();
             // A component is asked only when the start has a user's reason, which is why this row
             // calls AppStartApplication2 with one. The listener's row below manages with the
             // plain start.
             P().refusedOperations = {APP_OPERATION_START};
         },
         [a] { return AppStartApplication2(a, APP_STOP_REASON_USER); }, ERR_OPERATION_DENIED,
         "Start denied on [<app>A</app>] from <cmp>AppTestPeers</cmp>", LOG_USER_NOTIFY | LOG_ERROR, 33},
        {"start refused by a listener",
         [&] {
             stopped();
             // A listener refuses during the prepare event. For a start this gives
             // ERR_NOT_SUPPORTED, while a refused stop gives ERR_OPERATION_DENIED, the same code
             // as a component's refusal.
             Denied() = {APPEVT_PREPARE_START};
         },
         [a] { return AppStartApplication(a); }, ERR_NOT_SUPPORTED,
         "Application [<app>A</app>] denied to start <source>event</source>", LOG_INFO, 33},
        {"stop refused by a component",
         [&] {
             running();
             P().refusedOperations = {APP_OPERATION_STOP};
         },
         [a] { return AppStopApplication(a, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_USER); }, ERR_OPERATION_DENIED,
         "Stop denied on [<app>A</app>] from <cmp>AppTestPeers</cmp>", LOG_USER_NOTIFY | LOG_ERROR, 34},
        {"stop refused by a listener",
         [&] {
             running();
             Denied() = {APPEVT_PREPARE_STOP};
         },
         [a] { return AppStopApplication(a, APP_TIMEOUT_DEFAULT, APP_STOP_REASON_DELETE); }, ERR_OPERATION_DENIED,
         "Application [<app>A</app>] denied to stop <source>event</source>", LOG_INFO, 34},
        {"single cycle refused by a component", [&] { P().refusedOperations = {APP_OPERATION_STOP}; },
         [a] { return AppSingleCycle(a); }, ERR_OPERATION_DENIED,
         "Single cycle denied on [<app>A</app>] from <cmp>AppTestPeers</cmp>", LOG_USER_NOTIFY | LOG_ERROR, 34},
        {"single cycle refused by a listener", [&] { Denied() = {APPEVT_PREPARE_STOP}; },
         [a] { return AppSingleCycle(a); }, ERR_OPERATION_DENIED,
         "Single cycle denied, because application [<app>A</app>] denied to stop <source>event</source>", LOG_INFO, 34},
        {"single cycle still pending", [&] { AppSetOperatingState(a, OS_SINGLE_CYCLE_ACTIVE); },
         [a] { return AppSingleCycle(a); }, ERR_CALL_AGAIN, nullptr, 0, 0},
        {"single cycle without the IEC task layer", [&] { AppResetOperatingState(a, OS_SINGLE_CYCLE_ACTIVE); },
         [a] { return AppSingleCycle(a); }, ERR_NOT_IMPLEMENTED, nullptr, 0, 0},
        {"start after an exception",
         [&] {
             stopped();
             // The exception bit alone blocks the start. It outlives this row, so it has to be
             // reset after the loop before A can start again.
             AppSetOperatingState(a, OS_EXCEPTION);
         },
         [a] { return AppStartApplication(a); }, ERR_EXCEPTION, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        // Refusals and denials are cleared before arrange runs, so a row is refused only for the
        // cause it sets up itself.
        P().refusedOperations.clear();
        Denied().clear();
        c.arrange();
        // The log keeps its lines from row to row, so the check is for exactly one line more than
        // before, and the last match is then the new one.
        const size_t before = c.text != nullptr ? Logged(c.text).size() : 0;
        const AppState state = AppGetState(a, nullptr);
        // Cleared after arrange, because setting states and bits there posts events that have
        // nothing to do with the call under test.
        ClearEvents();
        EXPECT_EQ(c.act(), c.result) << c.what;
        EXPECT_EQ(AppGetState(a, nullptr), state) << c.what;
        // The prepare events are left out of this list on purpose: a listener can refuse only by
        // receiving one. Any of these three would mean that the operation went on past the
        // refusal.
        EXPECT_TRUE(EventIds({APPEVT_BEFORE_START, APPEVT_BEFORE_STOP, APPEVT_STATE_CHANGED}).empty()) << c.what;
        if (c.text == nullptr) continue;
        const auto lines = Logged(c.text);
        ASSERT_EQ(lines.size(), before + 1) << c.what;
        EXPECT_EQ(lines.back().classId, c.classId) << c.what;
        EXPECT_EQ(lines.back().errorId, 1u) << c.what;
        EXPECT_EQ(lines.back().infoId, c.infoId) << c.what;
    }
    // Only a user's start is asked about: a boot project's start (reason 0) is not.
    AppResetOperatingState(a, OS_EXCEPTION);
    // The component still refuses starts here, and the start succeeds all the same, because it is
    // not asked.
    P().refusedOperations = {APP_OPERATION_START};
    Denied().clear();
    EXPECT_EQ(AppStartApplication(a), ERR_OK);
}

TEST_F(States, SafeModeRefusesEveryStart) {
    Start();
    ApplicationRecord* a = Create("A");
    RTS_RESULT result = ERR_FAILED;
    auto* cmp = static_cast<ComponentDescriptor*>(CMGetComponentByName("CmpApp", &result));
    // The hook of this one component is called directly instead of through CMCallHook, so no other
    // component is told about safe mode.
    ASSERT_EQ(cmp->pfHookFunction(CH_SAFE_MODE, 0, 0), ERR_OK);
    EXPECT_EQ(AppStartApplication(a), ERR_OPERATION_DENIED);
    const auto lines = Logged("Application [<app>A</app>] denied to start <source>safe mode</source>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_INFO));
    EXPECT_EQ(lines[0].infoId, 33u);
    // The refusal leaves the state as it was after creation.
    EXPECT_EQ(AppGetState(a, nullptr), AS_STOP);
}

// A segment table in the application's first data area: {count, entries}, then the entries.
void PlaceSegments(ApplicationRecord* a, RTS_UI8* area, RTS_UI32 size, std::initializer_list<AppSegment> segments) {
    // The application keeps a plain pointer to the caller's memory. The area must be aligned for a
    // pointer, hold 16 bytes plus all entries, and stay alive for as long as the application may
    // read it.
    a->AreaAddress[0] = area;
    a->AreaSize[0] = size;
    a->AreaType[0] = DA_DATA;
    auto* table = reinterpret_cast<AppSegmentTable*>(area);
    table->ulCount = static_cast<RTS_UI32>(segments.size());
    // The entries start 16 bytes in, behind the count and the pointer of the table header.
    table->pEntries = reinterpret_cast<AppSegment*>(area + 16);
    RTS_UI32 i = 0;
    for (const AppSegment& s : segments) table->pEntries[i++] = s;
    a->SegmentTableRef = AppLocationRef{1, 0, 0};
}

TEST_F(States, AStopWaitsForTheTasksAndInitialisesTheOutputs) {
    P().taskLayer = true;
    P().ioManager = true;
    Start();
    ApplicationRecord* a = Create("A");
    alignas(8) RTS_UI8 area[256] = {};
    // The output segment covers 16 bytes from offset 128, that is 128 to 143, well behind the
    // table at the start of the area.
    PlaceSegments(a, area, sizeof(area), {AppSegment{APP_SEGMENT_OUTPUTS, 0, 128, 16, 0}});
    memset(area + 128, 0x5A, 20);  // the segment and 4 bytes behind it

    AppStartApplication(a);
    ASSERT_EQ(AppStopApplication(a, 500, APP_STOP_REASON_USER), ERR_OK);
    // The order matters: the tasks are waited for before the outputs are initialised, so no task
    // can still write them, and a second wait follows afterwards.
    EXPECT_EQ(P().calls, (std::vector<std::string>{"WaitForStop:4", "InitOutputs", "WaitForStop:10004"}));
    EXPECT_EQ(area[128], 0x5A);  // outputs are zeroed only for a reset

    P().calls.clear();
    AppStartApplication(a);
    ASSERT_EQ(AppStopApplication(a, 500, APP_STOP_REASON_RESET), ERR_OK);
    // A reset zeroes bytes 128 to 143 and stops there. Byte 144, the first one behind the segment,
    // must keep its 0x5A.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(area[128 + i], 0) << i;
    EXPECT_EQ(area[144], 0x5A);

    // Outputs that cannot be initialised: the stop succeeds and the application is in exception.
    P().calls.clear();
    // From here on the fake I/O manager reports a failure. The stop must not pass this on as its
    // own result; it shows only in the exception bit, the code, the event and the log.
    P().initOutputsResult = ERR_EXCEPTION;
    AppStartApplication(a);
    ClearEvents();
    ASSERT_EQ(AppStopApplication(a, 500, APP_STOP_REASON_USER), ERR_OK);
    EXPECT_EQ(AppGetState(a, nullptr), AS_STOP);
    EXPECT_TRUE(HasOpState(a, OS_EXCEPTION));
    EXPECT_EQ(a->ExceptionCode, RTSEXCPT_IOUPDATE_ERROR);
    // The exception is posted while the stop is still under way, before the event that ends it.
    EXPECT_EQ(EventIds({APPEVT_EXCEPTION, APPEVT_AFTER_STOP}),
              (std::vector<RTS_UI32>{APPEVT_EXCEPTION, APPEVT_AFTER_STOP}));
    EXPECT_EQ(Logged("*EXCEPTION* [<excpt>IoUpdateError</excpt>] in application [<app>A</app>]").size(), 1u);
    // The area lives on this function's stack, so the application must let go of it before the
    // array goes out of scope.
    a->AreaAddress[0] = nullptr;
}

TEST_F(States, SingleCycleGoesToTheTaskLayer) {
    P().taskLayer = true;
    Start();
    ApplicationRecord* a = Create("A");
    ASSERT_EQ(AppSingleCycle(a), ERR_OK);
    EXPECT_EQ(P().calls, (std::vector<std::string>{"SingleCycle"}));
    // The fake task layer only records the call and does not finish the cycle, so the application
    // remains in this state and the second request finds the first one pending.
    EXPECT_EQ(AppGetState(a, nullptr), AS_SINGLE_CYCLE);
    EXPECT_EQ(AppSingleCycle(a), ERR_CALL_AGAIN);
}

TEST_F(States, OperatingStateBitsAreAddedOnlyWhenNoneIsSetAndResetAlwaysTells) {
    Start();
    ApplicationRecord* a = Create("A");
    ASSERT_EQ(AppSetOperatingState(a, OS_PROGRAM_LOADED), ERR_OK);
    ClearEvents();
    // OS_PROGRAM_LOADED is set already, so the whole call is dropped: OS_DOWNLOAD is not added
    // either, no event is posted, and the result is still ERR_OK. A caller cannot tell from the
    // result whether its bits went in.
    EXPECT_EQ(AppSetOperatingState(a, OS_PROGRAM_LOADED | OS_DOWNLOAD), ERR_OK);
    EXPECT_EQ(AppGetOperatingState(a, nullptr), OS_PROGRAM_LOADED);
    EXPECT_TRUE(Events().empty());
    // Neither bit is set yet, so both go in together with a single event.
    EXPECT_EQ(AppSetOperatingState(a, OS_DOWNLOAD | OS_ONLINE_CHANGE), ERR_OK);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].value, OS_PROGRAM_LOADED);  // the bits before

    // The code is set without the exception bit. The reset clears the code and posts its event
    // even though there is no bit to remove.
    a->ExceptionCode = 0x51;
    ClearEvents();
    EXPECT_EQ(AppResetOperatingState(a, OS_EXCEPTION), ERR_OK);
    EXPECT_EQ(a->ExceptionCode, 0u);
    EXPECT_EQ(EventIds(), (std::vector<RTS_UI32>{APPEVT_OPSTATE_CHANGED}));
    RTS_RESULT result = ERR_FAILED;
    // One matching bit is enough: OS_ONLINE_CHANGE is set and OS_EXIT is not, yet the answer is 1.
    EXPECT_EQ(AppCheckOperatingState(a, OS_ONLINE_CHANGE | OS_EXIT, &result), 1u);
    EXPECT_EQ(AppCheckOperatingState(a, OS_EXIT, &result), 0u);
    // A missing application gives 0, the same as a bit that is not set. Only the result parameter
    // tells the two apart.
    EXPECT_EQ(AppCheckOperatingState(nullptr, OS_EXIT, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Starts at 7 so that the 0 below must have been written by the failing call.
    RTS_UI32 loaded = 7;
    EXPECT_EQ(AppIsProgramLoaded(nullptr, &loaded), ERR_PARAMETER);
    EXPECT_EQ(loaded, 0u);
    EXPECT_EQ(AppIsProgramLoaded(a, &loaded), ERR_OK);
    EXPECT_EQ(loaded, 1u);
}

// Parent P with children C (and its child G) and S: an exception in C stops C and G; with
// the flag that lets an exception stop the ancestors, P and S as well.
TEST_F(States, AnExceptionStopsItsApplicationsFamilyAndIsPosted) {
    P().ioManager = true;
    Start();
    ApplicationRecord* p = Create("P");
    ApplicationRecord* c = Create("C", "P");
    ApplicationRecord* g = Create("G", "C");
    ApplicationRecord* s = Create("S", "P");
    // The second pass runs on the applications as the first left them: C and G stopped, P and S
    // still running. Starting P and S again simply succeeds.
    for (bool ancestors : {false, true}) {
        for (ApplicationRecord* app : {p, c, g, s}) {
            // C still carries the bit from the pass before, and its start would end with
            // ERR_EXCEPTION.
            AppResetOperatingState(app, OS_EXCEPTION);
            ASSERT_EQ(AppStartApplication(app), ERR_OK);
        }
        // The flag belongs on C, the application in which the exception occurs, not on the parent
        // that is to be stopped.
        c->ApplicationFlags = ancestors ? APP_FLAG_EXCEPTION_STOPS_ANCESTORS : 0;
        ClearEvents();
        P().calls.clear();
        ASSERT_EQ(AppExceptionHandler(c, RTSEXCPT_DIVIDEBYZERO, nullptr), ERR_OK);
        EXPECT_EQ(AppGetState(c, nullptr), AS_STOP);
        EXPECT_EQ(AppGetState(g, nullptr), AS_STOP);
        EXPECT_EQ(AppGetState(p, nullptr), ancestors ? AS_STOP : AS_RUN) << ancestors;
        EXPECT_EQ(AppGetState(s, nullptr), ancestors ? AS_STOP : AS_RUN) << ancestors;
        EXPECT_TRUE(HasOpState(c, OS_EXCEPTION));
        EXPECT_EQ(c->ExceptionCode, RTSEXCPT_DIVIDEBYZERO);
        // Every stop of an exception is a global stop for the I/O manager, with the code.
        EXPECT_EQ(P().calls[0], "IoException:C:102");
        std::vector<Recorded> posted;
        // Up to four applications stop, but only one exception event may be posted, and it names C
        // with the code.
        for (const Recorded& r : Events()) {
            if (r.eventId == APPEVT_EXCEPTION) posted.push_back(r);
        }
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].pApp, c);
        EXPECT_EQ(posted[0].value, RTSEXCPT_DIVIDEBYZERO);
        // Being stopped is not the end of it: C refuses to start until its exception bit is reset,
        // as the next pass does first.
        EXPECT_EQ(AppStartApplication(c), ERR_EXCEPTION);
    }
}

// Exit calls the application's global exit; an exception raised there is logged with its
// place, stops the application and is posted. The exit runs in a task, as in the runtime.
RTS_UI32 g_exitCalls = 0;
void RaisingGlobalExit() {
    // Counted before raising, as control may not come back from the raise.
    ++g_exitCalls;
    SysExceptGenerateException2(SYSEXCEPT_CALLING_TASK, RTSEXCPT_DIVIDEBYZERO, SYSEXCEPT_MAPPING_NONE, SysCpuContext{},
                                1);
}

RTS_UI32 ExitInTask(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    auto* app = static_cast<ApplicationRecord*>(pParam->pParam);
    // The exception is raised in this call. The task still has to leave and end properly
    // afterwards, otherwise the join in the test would run into its timeout.
    AppExitApplication(app, APP_STOP_REASON_USER);
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

TEST_F(States, AnExceptionInGlobalExitIsLoggedAndPosted) {
    Start();
    ApplicationRecord* a = Create("A");
    AppSetProgramLoaded(a, 1);
    // The cast stores an ordinary function of this test as the application's exit routine, so its
    // code lies in none of the application's areas.
    AppSetGlobalExit(a, reinterpret_cast<RTS_VOID_FCTPTR>(&RaisingGlobalExit));
    g_exitCalls = 0;
    ClearEvents();
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle task = SysTaskCreate("AppExit", &ExitInTask, a, 100, 0, 0, nullptr, &result);
    ASSERT_NE(task, RTS_INVALID_HANDLE);
    SysTaskResume(task);
    // Joining before any check ensures that the exit has finished, and it is also why the plain
    // counter can be read here without a lock.
    ASSERT_EQ(SysTaskJoin(task, 60000), ERR_OK);
    SysTaskDestroy(task);

    EXPECT_EQ(g_exitCalls, 1u);
    RTS_VOID_FCTPTR exitFunction = nullptr;
    AppGetGlobalExit(a, &exitFunction);
    EXPECT_EQ(exitFunction, nullptr);  // never called again
    EXPECT_TRUE(HasOpState(a, OS_EXCEPTION));
    EXPECT_EQ(a->ExceptionCode, RTSEXCPT_DIVIDEBYZERO);
    const auto lines =
        Logged("*EXCEPTION* [GlobalExit] code: App=[<app>A</app>], Exception=[<excpt>DivisionByZero</excpt>]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_EXCEPTION));
    EXPECT_EQ(lines[0].infoId, 57u);
    // No area of A holds the raising function, so the position is logged as area 65535 with offset
    // -1.
    EXPECT_EQ(Logged("*SOURCEPOSITION* App=[<app>A</app>] area=<area>65535</area>, offset=<off>-1</off>").size(), 1u);
    // The exit runs to its end in spite of the exception, so its closing event still follows.
    EXPECT_EQ(EventIds({APPEVT_EXCEPTION, APPEVT_AFTER_EXIT}),
              (std::vector<RTS_UI32>{APPEVT_EXCEPTION, APPEVT_AFTER_EXIT}));
}

}  // namespace
