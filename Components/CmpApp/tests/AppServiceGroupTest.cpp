// The frame of the application service group and of the component: the dispatcher and its
// fallbacks, requests executed by a worker, safe mode, the comm-cycle event, the settings moved
// to their new names, and the reactions to a closed channel, a new operation mode and a
// system exception.
#include "AppTestSupport.h"

#include "CMItf.h"
#include "CmpDeviceItf.h"
#include "CmpSettingsItf.h"
#include "FakeChannelServer.h"
#include "SysExceptItf.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

using ServiceGroup = AppTest;

// The fake peers decide the route: the breakpoint handler claims only 19 and the force handler
// only 32, so 19 stops at the first fallback, 32 at the second, and 7 to 15 pass through both
// before the dispatcher refuses them.
TEST_F(ServiceGroup, IdsWithoutARoutineGoToTheBreakpointThenTheForceHandlerThenEndWith770) {
    P().group2Handlers = true;
    P().bpServes = {19};
    P().forceServes = {32};
    Start();
    EXPECT_EQ(Call(19).content, TagBuilder().U16(1, 0x5B).Build());
    EXPECT_EQ(Call(32).content, TagBuilder().U16(1, 0xF0).Build());
    for (RTS_UI16 id = 7; id <= 15; ++id) {
        const ServiceReply reply = Call(id);
        EXPECT_EQ(reply.Error(), ERR_SERVICE_NOT_SUPPORTED) << id;
    }
    // Id 19 leaves one record, 32 leaves two because the breakpoint handler is asked first, and
    // each of the nine ids 7 to 15 leaves two: 1 + 2 + 18 = 21. Entry 0 belongs to 19, which puts
    // the pair for 32 at 1 and 2.
    EXPECT_EQ(P().calls.size(), 1u + 2u + 9u * 2u);
    EXPECT_EQ(P().calls[1], "BP:32");
    EXPECT_EQ(P().calls[2], "Force:32");
    EXPECT_EQ(P().calls.back(), "Force:15");
}

TEST_F(ServiceGroup, WithoutTheOtherHandlersUnknownIdsEndWith770) {
    Start();
    EXPECT_EQ(Call(60).Error(), ERR_SERVICE_NOT_SUPPORTED);
}

TEST_F(ServiceGroup, ARequestShorterThanAnnouncedReachesNoRoutine) {
    Start();
    Bytes request = ServiceRequest(SRV_APP_CREATE, TagBuilder().Begin(0x81).Text(0x10, "App1").End().Build());
    // The dispatcher is called directly because it takes the received length as an argument of its
    // own, apart from the ContentSize announced in the header. That lets the two disagree. The
    // content starts 20 bytes into the request, behind the header.
    auto* header = reinterpret_cast<ServiceHeader*>(request.data());
    alignas(8) RTS_UI8 space[256];
    DataUnit reply{space, sizeof(space)};
    EXPECT_EQ(AppServiceDispatch(header, request.data() + 20, header->ContentSize - 1, &reply, 0, kChannel),
              ERR_PARAMETER);
    // A reply unit enters with its capacity in ulCount and leaves with the number of bytes
    // written, so a count still at 256 shows that the refusal wrote nothing. It also leaves the
    // unit fit for the accepted call below.
    EXPECT_EQ(reply.ulCount, sizeof(space)) << "nothing written";
    EXPECT_EQ(AppServiceDispatch(header, request.data() + 20, header->ContentSize, nullptr, 0, kChannel),
              ERR_PARAMETER);
    // One lookup covers both refusals above: had either the short request or the one without a
    // reply unit reached the create routine, App1 would exist by now.
    EXPECT_EQ(AppFindApplicationByName("App1", nullptr), nullptr);
    // Announced and received alike: the routine runs.
    EXPECT_EQ(AppServiceDispatch(header, request.data() + 20, header->ContentSize, &reply, 0, kChannel), ERR_OK);
    EXPECT_NE(AppFindApplicationByName("App1", nullptr), nullptr);
}

TEST_F(ServiceGroup, TheApplicationOfASessionIsGivenOnlyWithItsProgram) {
    Start();
    ApplicationRecord* app = Create("App1");
    const RTS_UI32 session = Login("App1");
    ASSERT_NE(session, 0u);
    alignas(8) RTS_UI8 space[128];
    // Each call gets a fresh unit, since an error reply overwrites ulCount with the length
    // written. Reusing the unit would offer the next call only those few bytes as capacity.
    auto reply = [&space] { return DataUnit{space, sizeof(space)}; };
    // Compares everything written, not just the code, so an extra tag beside 0x75 fails the check
    // as well.
    auto only75 = [&space](const DataUnit& unit, RTS_UI16 expected) {
        return Bytes(space, space + unit.ulCount) == TagBuilder().U16(0x75, expected).Build();
    };
    BTagWriter writer;
    DataUnit unit = reply();
    // The session is valid here, but its application has no program yet. This must give a
    // different code from the unknown session id in the next call.
    EXPECT_EQ(AppSrvGetApplication(&unit, nullptr, &writer, session), nullptr);
    EXPECT_TRUE(only75(unit, ERR_APP_NO_PROGRAM));
    unit = reply();
    EXPECT_EQ(AppSrvGetApplication(&unit, nullptr, &writer, 0x8000BEEFu), nullptr);
    EXPECT_TRUE(only75(unit, ERR_APP_NO_SESSION));
    AppSetProgramLoaded(app, 1);
    unit = reply();
    EXPECT_EQ(AppSrvGetApplication(&unit, nullptr, &writer, session), app);
    // On success the routine leaves the reply to its caller, so the count is still the full
    // capacity of 128.
    EXPECT_EQ(unit.ulCount, sizeof(space)) << "the reply is not touched";
}

TEST_F(ServiceGroup, WithAsyncServicesAWorkerAnswersEveryRequestOnItsOwn) {
    P().asyncJobs = true;
    Start("[CmpApp]\nAsyncServices=1\n");
    Create("App1");
    OpenChannel(kOtherChannel, kOtherSession);
    // Polls for the reply because the worker sends it at some later moment. The count is per
    // channel and starts at 1, so the reply wanted is at index count - 1. After 60 seconds an
    // empty reply is returned, which makes the checks fail instead of hanging the test.
    auto answered = [](RTS_UI32 channel, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fakechannel::Sent(channel).size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto sent = fakechannel::Sent(channel);
        return sent.size() >= count ? ServiceReply(velmora::test::ServiceClient::ParseReply(sent[count - 1]))
                                    : ServiceReply{};
    };
    // Static because the callback is a lambda without captures and can reach no local variable of
    // the test. Atomic because the worker writes it while the test thread reads it.
    static std::atomic<std::thread::id> loginThread;
    // Preset to the test's own thread, so the comparison below fails both when the callback runs
    // on this thread and when it does not run at all.
    loginThread = std::this_thread::get_id();
    const RTS_HANDLE hLogin = EventOpen(APPEVT_SESSION_LOGIN, CMPID_CmpApp, nullptr);
    auto onLogin = [](EventParameter*) { loginThread = std::this_thread::get_id(); };
    EventRegisterCallbackFunction(hLogin, onLogin, 0);
    Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build());
    // Sent before the login's answer has been awaited. Each answer is then looked up on its own
    // channel, so the test does not depend on which one is finished first.
    Call(kOtherChannel, 9);
    ServiceReply login = answered(kChannel, 1);
    ASSERT_NE(login.Find(0x81), nullptr);
    EXPECT_EQ(login.Find(0x81)->Find(0x10)->U16(), 0);
    EXPECT_NE(loginThread.load(), std::this_thread::get_id()) << "served by the worker";
    EventUnregisterCallbackFunction(hLogin, onLogin);
    EventClose(hLogin);
    // The worker answers a request the dispatcher refuses with the refusal alone.
    EXPECT_EQ(answered(kOtherChannel, 1).Error(), ERR_SERVICE_NOT_SUPPORTED);
}

TEST_F(ServiceGroup, AnExceptionInAWorkersRequestIsReportedAndAnswered) {
    P().asyncJobs = true;
    // The exception is raised inside the fake breakpoint handler, and a request gets there only
    // when these fallback handlers are installed and the id has no routine of its own.
    P().group2Handlers = true;
    P().bpRaisesOn = 77;
    Start("[CmpApp]\nAsyncServices=1\n");
    Create("App1");
    // Replies pile up on the one channel through the whole test: the failed request is number 1,
    // the login 2 and the logout 3.
    auto reply = [](size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fakechannel::Sent(kChannel).size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto sent = fakechannel::Sent(kChannel);
        return sent.size() >= count ? velmora::test::ServiceClient::ParseReply(sent[count - 1]) : ServiceReply{};
    };
    Call(77);
    EXPECT_EQ(reply(1).Error(), ERR_FAILED);
    EXPECT_EQ(Logged("*EXCEPTION* Async application service: application=<app>UNKNOWN</app>").size(), 1u);
    // The worker serves on, with the next request's channel and session.
    Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build());
    const ServiceReply login = reply(2);
    ASSERT_NE(login.Find(0x81), nullptr);
    // Tag 0x10 holds a 16-bit result first and the session id behind it, hence offset 2.
    const RTS_UI32 session = login.Find(0x81)->Find(0x10)->U32(2);
    // The logout only succeeds with the session id from the login, which shows that the request
    // after the exception was served completely and not just answered.
    Call(SRV_APP_LOGOUT, TagBuilder().U32(0, session).Build());
    EXPECT_EQ(reply(3).content, TagBuilder().U16(0, 0).Build());
}

TEST_F(ServiceGroup, InSafeModeTheGroupIsNeverRegistered) {
    P().userManager = true;
    // Failing to add this one object while the component starts is enough to put it into safe
    // mode. The test therefore needs no hook call of its own.
    P().user.failingAdds = {APP_OBJECT_PLCLOGIC};
    Start();
    EXPECT_EQ(Logged("Init service handler denied <source>safe mode</source>").size(), 1u);
    // The code differs from ERR_SERVICE_NOT_SUPPORTED, the dispatcher's answer to an unknown id:
    // here the request does not get as far as the dispatcher.
    EXPECT_EQ(Call(SRV_APP_LOGIN, TagBuilder().Text(1, "App1").Build()).Error(), ERR_NO_SERVICE_GROUP);
}

TEST_F(ServiceGroup, EveryCommCycleIsPosted) {
    Start();
    ClearEvents();
    // Two cycles must give two events; they are not merged into one.
    CMCallHook(CH_COMM_CYCLE, 5, 0, 0);
    CMCallHook(CH_COMM_CYCLE, 6, 0, 0);
    ASSERT_EQ(EventIds(), (std::vector<RTS_UI32>{APPEVT_COMM_CYCLE, APPEVT_COMM_CYCLE}));
}

TEST_F(ServiceGroup, OlderSettingsMoveToTheirNewNames) {
    // The two settings get opposite values, so a mix-up of the names while moving them would show.
    // Neither equals -1, the default passed to the reads below.
    Start("[CmpApp]\nCreateBootprojectOnDownload=0\nStoreBootprojectOnlyOnDownload=1\n");
    RTS_I32 value = -1;
    EXPECT_EQ(SettgGetIntValue("CmpApp", CMPAPP_KEY_CREATE_ON_DOWNLOAD, &value, -1, 0), ERR_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SettgGetIntValue("CmpApp", CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, &value, -1, 0), ERR_OK);
    EXPECT_EQ(value, 1);
    // The settings are moved, not copied: reading an old key has to fail afterwards.
    EXPECT_NE(SettgGetIntValue("CmpApp", CMPAPP_KEY_OLD_CREATE_ON_DOWNLOAD, &value, -1, 0), ERR_OK);
    EXPECT_NE(SettgGetIntValue("CmpApp", CMPAPP_KEY_OLD_STORE_ONLY_ON_DOWNLOAD, &value, -1, 0), ERR_OK);
}

TEST_F(ServiceGroup, AClosedChannelEndsEverySessionBoundToIt) {
    Start();
    ApplicationRecord* app = Create("App1");
    OpenChannel(kOtherChannel, kOtherSession);
    const RTS_UI32 first = Login("App1");
    const RTS_UI32 second = Login("App1");
    const RTS_UI32 other = Login("App1", kOtherChannel);
    // The sessions must be real ones, otherwise the null lookups after the channel closes would
    // prove nothing.
    ASSERT_TRUE(first != 0 && second != 0 && other != 0);
    // A download in progress keeps its boot project.
    AppSetOperatingState(app, OS_STORE_BOOTPROJECT | OS_DOWNLOAD);
    ClearEvents();
    PostChannelClosed(kChannel);
    EXPECT_EQ(AppFindSessionById(first), nullptr);
    EXPECT_EQ(AppFindSessionById(second), nullptr);
    EXPECT_NE(AppFindSessionById(other), nullptr);
    // Exactly one logout for each of the two sessions on the channel. Bits for storing a boot
    // project were set, yet no failure event appears among them, because OS_DOWNLOAD was set too.
    EXPECT_EQ(EventIds(), (std::vector<RTS_UI32>{APPEVT_SESSION_LOGOUT, APPEVT_SESSION_LOGOUT}));
    EXPECT_TRUE(Logged("communication timeout").empty());

    // A boot project written from memory is left unfinished when the channel of the session that
    // writes it goes.
    AppResetOperatingState(app, OS_DOWNLOAD);
    // OS_STORE_BOOTPROJECT is still set from above, since only OS_DOWNLOAD was reset. Together
    // with this owner the application now counts as being written by the session on the other
    // channel.
    app->BootprojectCreationOwner = other;
    ClearEvents();
    PostChannelClosed(kOtherChannel);
    EXPECT_EQ(AppFindSessionById(other), nullptr);
    // The failure is posted before the logout of the session that caused it.
    EXPECT_EQ(EventIds({APPEVT_BOOTPROJECT_CREATE_FAILED, APPEVT_SESSION_LOGOUT}),
              (std::vector<RTS_UI32>{APPEVT_BOOTPROJECT_CREATE_FAILED, APPEVT_SESSION_LOGOUT}));
    const auto lines = Logged("Creating bootproject for application <app>[App1]</app> failed because of a "
                              "communication timeout");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].classId, static_cast<RTS_UI32>(LOG_ERROR | LOG_USER_NOTIFY));
}

TEST_F(ServiceGroup, TheLockedModeRecordsEachApplicationsState) {
    Start();
    ApplicationRecord* running = Create("Running");
    // This application is not started at all, to show that a stopped one gets an entry too, rather
    // than being left out.
    Create("Stopped");
    AppSetState(running, AS_RUN);
    PostOperationMode(DEV_OPMODE_LOCKED);
    RTS_I32 value = 0;
    EXPECT_EQ(SettgGetIntValue("CmpApp", "Running.LockedState", &value, 0, 0), ERR_OK);
    EXPECT_EQ(value, static_cast<RTS_I32>(AS_RUN));
    EXPECT_EQ(SettgGetIntValue("CmpApp", "Stopped.LockedState", &value, 0, 0), ERR_OK);
    EXPECT_EQ(value, static_cast<RTS_I32>(AS_STOP));
    PostOperationMode(DEV_OPMODE_OPERATIONAL);
    // Leaving the locked mode removes the entries, so a later lock does not find stale states.
    EXPECT_NE(SettgGetIntValue("CmpApp", "Running.LockedState", &value, 0, 0), ERR_OK);
    EXPECT_NE(SettgGetIntValue("CmpApp", "Stopped.LockedState", &value, 0, 0), ERR_OK);
}

TEST_F(ServiceGroup, ASystemExceptionStopsAllApplicationsOnlyWhenConfigured) {
    for (const char* setting : {"0", "1"}) {
        // Each pass starts the component with its own settings text and stops it at the end, so
        // the second pass does not inherit the first one's setting or its application.
        Start(std::string("[CmpApp]\nException.Hardware.GlobalStop=") + setting + "\n");
        ApplicationRecord* app = Create("App1");
        ASSERT_EQ(AppStartApplication(app), ERR_OK);
        // 12345 is not the handle of a task this test created, so App1 has no part in the
        // exception. It stops only through the global setting and runs on when that is 0.
        SysExceptGenerateException(12345, RTSEXCPT_WATCHDOG, SYSEXCEPT_MAPPING_NONE, SysCpuContext{});
        EXPECT_EQ(AppGetState(app, nullptr), setting[0] == '1' ? AS_STOP : AS_RUN) << setting;
        Stop();
    }
}

}  // namespace
