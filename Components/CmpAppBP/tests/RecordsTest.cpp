// Breakpoint records and code patching on the loaded (not running) test application: the code
// bytes before and after, donors of saved code, look-ups and deletions, refused positions, the
// pool beyond its static blocks, the code events, and breakpoints refused while a download starts.
#include "BreakpointTestSupport.h"

#include "CmpEventMgrItf.h"
#include "CmpLogTestEntries.h"
#include "CmpSettingsItf.h"
#include "CmpSrvItf.h"
#include "IecPack.h"

#include <atomic>
#include <set>

using namespace bptest;

namespace {

using Records = BreakpointTest;

std::vector<RTS_UI8> Bytes(const RTS_UI8* p, size_t n) { return std::vector<RTS_UI8>(p, p + n); }

TEST_F(Records, PatchAndRestoreLeaveTheCodeAsItWas) {
    const std::vector<RTS_UI8> area = Bytes(pApp_->AreaAddress[0], pApp_->AreaSize[0]);
    std::vector<AppBreakpoint*> set;
    for (size_t i = 0; i < 3; ++i) {
        const AppBreakpointRequest r = Request(Site(i));
        AppBreakpoint* bp = nullptr;
        ASSERT_EQ(AppBPSet(&r, 1, &bp), ERR_OK);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(Bytes(Code(Site(i)), r.CodeSize), Bytes(r.Code, r.CodeSize));
        EXPECT_EQ(Bytes(bp->SavedCode, r.CodeSize), Bytes(area.data() + Site(i), r.CodeSize));
        EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], bp));
        EXPECT_EQ(AppBPFindByAddress(pApp_, reinterpret_cast<RTS_UINTPTR>(Code(Site(i)))), bp);
        set.push_back(bp);
    }
    // Newest first.
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), set.back());
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(1), kSession), ERR_OK);
    EXPECT_EQ(AppBPDeleteAll(pApp_, kSession), ERR_OK);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(AppBPGetFirst(pApp_, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The jump to the debug entry stays in the reserved bytes at the start; the rest is as before.
    EXPECT_EQ(Bytes(pApp_->AreaAddress[0] + SYSCPU_BREAKPOINT_STUB_SIZE, area.size() - SYSCPU_BREAKPOINT_STUB_SIZE),
              Bytes(area.data() + SYSCPU_BREAKPOINT_STUB_SIZE, area.size() - SYSCPU_BREAKPOINT_STUB_SIZE));
}

TEST_F(Records, ADonorGivesItsSavedCodeSoEitherDeletionRestoresTheTrueBytes) {
    const std::vector<RTS_UI8> original = Bytes(Code(Site(0)), 5);
    const AppBreakpointRequest plain = Request(Site(0));
    AppBreakpoint* first = nullptr;
    ASSERT_EQ(AppBPSet(&plain, 1, &first), ERR_OK);
    // The same armed breakpoint again: the first record, none created.
    AppBreakpoint* again = nullptr;
    ASSERT_EQ(AppBPSet(&plain, 1, &again), ERR_OK);
    EXPECT_EQ(again, first);
    EXPECT_EQ(AppBPGetNext(pApp_, first, nullptr), nullptr);
    // A step breakpoint on the armed one takes its saved code, not the call that stands there.
    const AppBreakpointRequest step = Request(Site(0), APPBP_TYPE_STEP);
    AppBreakpoint* stepBP = nullptr;
    ASSERT_EQ(AppBPSet(&step, 1, &stepBP), ERR_OK);
    ASSERT_NE(stepBP, first);
    EXPECT_EQ(Bytes(stepBP->SavedCode, 5), original);
    // Newest first: the step breakpoint goes first and leaves the patch to the plain one, whose
    // deletion puts the true bytes back.
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(0), 0), ERR_OK);
    EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], first));
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(0), 0), ERR_OK);
    EXPECT_EQ(Bytes(Code(Site(0)), 5), original);
}

TEST_F(Records, DeletionsByPositionAndOwner) {
    // No breakpoints: nothing to do.
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(0), 0), ERR_OK);
    const AppBreakpointRequest r = Request(Site(0), APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 5);
    ASSERT_EQ(AppBPSet(&r, 1, nullptr), ERR_OK);
    // Breakpoints, none there, or one of another owner.
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(1), 0), ERR_PARAMETER);
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, Site(0), 6), ERR_PARAMETER);
    // An area without address.
    EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 7, Site(0), 0), ERR_FAILED);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 6), ERR_OK);
    EXPECT_NE(AppBPGetFirst(pApp_, nullptr), nullptr);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 5), ERR_OK);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    EXPECT_EQ(AppBPDeleteAll(nullptr, 0), ERR_PARAMETER);
}

TEST_F(Records, ExecutionPointsStayOverADeleteAllWhileKept) {
    const AppBreakpointRequest exec = Request(Site(0), APPBP_TYPE_EXECPOINT_PATCHED);
    const AppBreakpointRequest plain = Request(Site(1));
    ASSERT_EQ(AppBPSet(&exec, 1, nullptr), ERR_OK);
    ASSERT_EQ(AppBPSet(&plain, 1, nullptr), ERR_OK);
    AppSetOperatingState(pApp_, OS_EXECUTIONPOINTS_ACTIVE);
    pApp_->KeepExecutionPoints = 1;
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    AppBreakpoint* left = AppBPGetFirst(pApp_, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->Type, APPBP_TYPE_EXECPOINT_PATCHED);
    EXPECT_EQ(AppBPGetNext(pApp_, left, nullptr), nullptr);
    EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], left));
    EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_EXECUTIONPOINTS_ACTIVE, 0u);
    EXPECT_EQ(AppBPDeleteAllWithExecutionpoints(pApp_, 0), ERR_OK);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    EXPECT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_EXECUTIONPOINTS_ACTIVE, 0u);
}

TEST_F(Records, PatchPositionsOutsideACodeAreaAreRefused) {
    // A variable of the data area that nothing writes while the application stands.
    const auto variable = app_->Packed().Symbol("TestAppChecksum");
    ASSERT_TRUE(variable.has_value());
    ASSERT_EQ(variable->area, 1);
    const std::vector<RTS_UI8> data = Bytes(pApp_->AreaAddress[1] + variable->offset, 4);
    AppBreakpointRequest r = Request(Site(0));
    struct Case {
        RTS_UI16 area;
        RTS_UI32 offset;
        RTS_UI32 codeSize;
        RTS_RESULT result;
    };
    const RTS_UI32 codeSize = pApp_->AreaSize[0];
    const Case cases[] = {
        {1, variable->offset, 5, ERR_PARAMETER},  // a data area
        {0, codeSize - 4, 5, ERR_PARAMETER},       // the code's last bytes and beyond
        {0, 0xFFFFFFFE, 5, ERR_PARAMETER},         // an offset that wraps
        {0, Site(0), 9, ERR_PARAMETER},            // more code than a breakpoint holds
        {0, Site(0), 0, ERR_PARAMETER},            // no code at all
        {8, 0, 5, ERR_FAILED},                     // an area without address
    };
    for (const Case& c : cases) {
        r.Area = c.area;
        r.Offset = c.offset;
        r.CodeSize = c.codeSize;
        EXPECT_EQ(AppBPSet(&r, 1, nullptr), c.result) << c.area << ":" << c.offset;
    }
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    EXPECT_EQ(Bytes(pApp_->AreaAddress[1] + variable->offset, 4), data);
}

// A patch that covers part of another one would save that one's breakpoint bytes as its own code:
// deleting them oldest first would leave a piece of a call in the code for good.
TEST_F(Records, APatchOverlappingAnotherIsRefusedAndTheCodeStaysWhole) {
    const RTS_UI32 at = Site(0);
    const std::vector<RTS_UI8> original = Bytes(Code(at) - 8, 24);
    const AppBreakpointRequest first = Request(at);
    AppBreakpoint* bp = nullptr;
    ASSERT_EQ(AppBPSet(&first, 1, &bp), ERR_OK);
    for (RTS_UI32 offset : {at - 4, at - 1, at + 1, at + 2, at + 4}) {
        for (RTS_UI32 type : {APPBP_TYPE_BREAKPOINT, APPBP_TYPE_STEP, APPBP_TYPE_EXECPOINT_PATCHED}) {
            const AppBreakpointRequest other = Request(offset, type);
            EXPECT_EQ(AppBPSet(&other, 1, nullptr), ERR_PARAMETER) << offset - at << " type " << type;
        }
    }
    // Right behind it, and an execution point without a patch inside it, are no overlap.
    const AppBreakpointRequest behind = Request(at + first.CodeSize);
    EXPECT_EQ(AppBPSet(&behind, 1, nullptr), ERR_OK);
    const AppBreakpointRequest unpatched = Request(at + 2, APPBP_TYPE_EXECPOINT);
    EXPECT_EQ(AppBPSet(&unpatched, 0, nullptr), ERR_OK);
    // The oldest goes first, then the rest: the code is as it was.
    EXPECT_EQ(AppBPDelete2(bp, 1, 0), ERR_OK);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_EQ(Bytes(Code(at) - 8, 24), original);
}

// An execution point without a patch saved no code: a step-over breakpoint placed at its position
// (the alternative of a passed breakpoint) must save the true bytes, not take its empty ones; the
// zeros it put back when it was deleted were executed by the task standing there.
TEST_F(Records, AStepOverAtAnExecutionPointWithoutPatchSavesTheTrueCode) {
    const RTS_UI32 at = Site(1);
    const std::vector<RTS_UI8> original = Bytes(Code(at), 5);
    for (RTS_UI32 type : {APPBP_TYPE_EXECPOINT_BREAKPOINT, APPBP_TYPE_EXECPOINT}) {
        AppBreakpointRequest unpatched = Request(at, type);
        unpatched.CodeSize = 0;
        memset(unpatched.Code, 0, sizeof(unpatched.Code));
        ASSERT_EQ(AppBPSet(&unpatched, 0, nullptr), ERR_OK);
        const AppBreakpointRequest stepOver = Request(at, APPBP_TYPE_STEP_OVER);
        AppBreakpoint* bp = nullptr;
        ASSERT_EQ(AppBPSet(&stepOver, 1, &bp), ERR_OK);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(Bytes(bp->SavedCode, 5), original) << type;
        // Re-arming after the step-over was reached deletes it and puts the code back.
        EXPECT_EQ(AppBPUpdate(pApp_, APPBP_TYPE_STEP_OVER), ERR_OK);
        EXPECT_EQ(Bytes(Code(at), 5), original) << type;
        EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    }
}

// Two records at one position share the patch: one client's flow position ending (or deleted)
// must leave another client's breakpoint there armed, not put the replaced code back under it.
TEST_F(Records, DeletingOneOfTwoRecordsAtAPositionLeavesThePatchForTheOther) {
    constexpr RTS_UI32 kFlowClient = 90;
    constexpr RTS_UI32 kBreakpointClient = 91;
    const RTS_UI32 at = Site(0);
    const std::vector<RTS_UI8> original = Bytes(Code(at), 5);
    for (int how = 0; how < 2; ++how) {
        const AppBreakpointRequest flow = Request(at, APPBP_TYPE_FLOW, APPBP_NO_OFFSET, kFlowClient);
        ASSERT_EQ(AppBPSet(&flow, 1, nullptr), ERR_OK);
        // The plain breakpoint takes the flow record's saved code: a record of its own.
        const AppBreakpointRequest plain = Request(at, APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, kBreakpointClient);
        AppBreakpoint* bp = nullptr;
        ASSERT_EQ(AppBPSet(&plain, 1, &bp), ERR_OK);
        ASSERT_NE(bp, nullptr);
        ASSERT_EQ(bp->Type, APPBP_TYPE_BREAKPOINT);
        if (how == 0) {
            EXPECT_EQ(AppBPFlowRemoveBreakpoint(pApp_, 0, at, kFlowClient), ERR_OK);
        } else {
            EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, at, kFlowClient), ERR_OK);
        }
        EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], bp)) << how;
        // The last record at the position puts the code back.
        EXPECT_EQ(AppBPDeleteAtPosition(pApp_, 0, at, kBreakpointClient), ERR_OK);
        EXPECT_EQ(Bytes(Code(at), 5), original) << how;
        EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    }
}

// An execution point without a patch and a breakpoint of the same client at one position: the
// end of the client's session deletes its breakpoint and keeps the execution point (kept by the
// flag); it deleted "the first record at the position", which was the execution point.
TEST_F(Records, DeletingAllKeepsTheExecutionPointThatSharesABreakpointsPosition) {
    const RTS_UI32 at = Site(0);
    const std::vector<RTS_UI8> original = Bytes(Code(at), 5);
    // The breakpoint stands disarmed (as while a task runs the replaced instruction after a hit),
    // so the execution point set then is a record of its own, the newer one.
    const AppBreakpointRequest plain = Request(at);
    ASSERT_EQ(AppBPSet(&plain, 0, nullptr), ERR_OK);
    AppBreakpointRequest exec = Request(at, APPBP_TYPE_EXECPOINT);
    exec.CodeSize = 0;
    AppBreakpoint* kept = nullptr;
    ASSERT_EQ(AppBPSet(&exec, 0, &kept), ERR_OK);
    ASSERT_NE(kept, nullptr);
    pApp_->KeepExecutionPoints = 1;
    EXPECT_EQ(AppBPDeleteAll(pApp_, kSession), ERR_OK);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), kept);
    EXPECT_EQ(AppBPGetNext(pApp_, kept, nullptr), nullptr);
    EXPECT_EQ(Bytes(Code(at), 5), original);
}

// A download or online change writes new code into the areas after its preparation deleted every
// breakpoint: a client's breakpoint set meanwhile would save bytes the download then replaces, and
// its deletion would write those stale bytes into the new code.
TEST_F(Records, NoClientBreakpointWhileADownloadOrOnlineChangeRuns) {
    const RTS_UI32 at = Site(0);
    const RTS_UI8 newCode[5] = {0x0F, 0x1F, 0x44, 0x00, 0x08};
    for (AppOperatingState running : {OS_DOWNLOAD, OS_ONLINE_CHANGE}) {
        const std::vector<RTS_UI8> before = Bytes(Code(at), 5);
        AppSetOperatingState(pApp_, running);
        const AppBreakpointRequest r = Request(at);
        EXPECT_EQ(AppBPSet(&r, 1, nullptr), ERR_FAILED) << running;
        EXPECT_EQ(Bytes(Code(at), 5), before);
        // The download writes its code; the change ends, the client deletes what it set.
        ASSERT_EQ(SysCpuWriteCode(Code(at), newCode, sizeof(newCode)), ERR_OK);
        AppResetOperatingState(pApp_, running);
        AppBPDeleteAll(pApp_, kSession);
        EXPECT_EQ(Bytes(Code(at), 5), Bytes(newCode, 5)) << running;
        ASSERT_EQ(SysCpuWriteCode(Code(at), before.data(), 5), ERR_OK);
    }
    // Once it has ended, breakpoints are set again.
    const AppBreakpointRequest r = Request(at);
    EXPECT_EQ(AppBPSet(&r, 1, nullptr), ERR_OK);
}

// Holds the start of a download or online change at an event it posts after it deleted the
// breakpoints, until the other session has tried to set one (or a minute has gone by).
struct HeldStart {
    ApplicationRecord* pApp = nullptr;
    std::atomic<bool> reached{false};
    std::atomic<bool> tried{false};
};

void HoldStart(EventParameter* pEventParam) {
    auto* held = static_cast<HeldStart*>(pEventParam->pUserParameter);
    // Both parameter records of these events begin with the application.
    const auto* app = static_cast<const AppEventParamApp*>(pEventParam->pParameter);
    if (app == nullptr || app->pApp != held->pApp || held->reached.exchange(true)) return;
    for (int i = 0; i < 60000 && !held->tried.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The start of a download exits the program, the start of an online change prepares it; either
// then waits for the child applications to exit, and only at its end does the state say that it
// runs. A client session's breakpoint set in between, after the start deleted them all, would
// outlive the start and put the bytes it saved back into the new code when deleted.
class StartOfADownload : public BreakpointTest {
protected:
    // The first request of a download (service 5) or online change (6) from another session,
    // held at the event; the result of a breakpoint set meanwhile.
    RTS_RESULT BreakpointWhileTheStartIsHeldAt(RTS_UI16 usService, RTS_UI32 ulEvent,
                                               RTS_UI16 usFlags = velmora::test::download::kHeaderCreateValid) {
        // The downloading session, logged in on channel 1 with online session 1.
        constexpr RTS_UI32 kDownloader = 78;
        EXPECT_EQ(AppAddSession2(pApp_, kDownloader, 1, 1), ERR_OK);
        velmora::test::TagBuilder tags;
        velmora::test::download::AddHeader(tags, kDownloader, usFlags, pApp_->CodeGuid, pApp_->DataGuid);
        velmora::test::Bytes request = tags.Build();
        HeldStart held;
        held.pApp = pApp_;
        const RTS_HANDLE event = EventOpen(ulEvent, CMPID_CmpApp, nullptr);
        EXPECT_NE(event, RTS_INVALID_HANDLE);
        EXPECT_EQ(EventRegisterCallbackFunction2(event, &HoldStart, 0, &held), ERR_OK);
        std::thread downloader([&] {
            ServiceHeader h{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_APP, usService, 1,
                            static_cast<RTS_UI32>(request.size()), 0, 0};
            std::vector<RTS_UI8> space(4096);
            DataUnit reply{space.data(), static_cast<RTS_UI32>(space.size())};
            AppServiceDispatch(&h, request.data(), static_cast<RTS_UI32>(request.size()), &reply, 0, 1);
        });
        EXPECT_TRUE(Eventually([&] { return held.reached.load(); }, 60000)) << "the start never came to the event";
        const AppBreakpointRequest r = Request(Site(0));
        const RTS_RESULT result = AppBPSet(&r, 1, nullptr);
        held.tried = true;
        downloader.join();
        EventUnregisterCallbackFunction2(event, &HoldStart, &held);
        EventClose(event);
        return result;
    }
};

TEST_F(StartOfADownload, RefusesAClientsBreakpointWhileItExitsTheProgram) {
    EXPECT_EQ(BreakpointWhileTheStartIsHeldAt(SRV_APP_DOWNLOAD, APPEVT_PREPARE_EXIT), ERR_FAILED);
    EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_DOWNLOAD, 0u) << "the start did not run to its end";
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr) << "a breakpoint outlived the start";
}

TEST_F(StartOfADownload, RefusesAClientsBreakpointWhileAnOnlineChangePrepares) {
    EXPECT_EQ(BreakpointWhileTheStartIsHeldAt(SRV_APP_ONLINE_CHANGE, APPEVT_PREPARE_ONLINE_CHANGE), ERR_FAILED);
    EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_ONLINE_CHANGE, 0u) << "the start did not run to its end";
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr) << "a breakpoint outlived the start";
}

// A download that only stores its boot project leaves the running code as it is: breakpoints
// in it are set as before, also while such a download starts.
TEST_F(StartOfADownload, ThatOnlyStoresLeavesClientsBreakpointsToTheRunningCode) {
    ASSERT_EQ(SettgSetIntValue(CMPAPP_SETTINGS_SECTION, CMPAPP_KEY_STORE_ONLY_ON_DOWNLOAD, 1, 10), ERR_OK);
    const RTS_UI16 store =
        velmora::test::download::kHeaderCreateValid | velmora::test::download::kHeaderCreateBootproject;
    EXPECT_EQ(BreakpointWhileTheStartIsHeldAt(SRV_APP_DOWNLOAD, APPEVT_PREPARE_DOWNLOAD, store), ERR_OK);
    const AppOperatingState state = AppGetOperatingState(pApp_, nullptr);
    EXPECT_NE(state & OS_STORE_BOOTPROJECT_ONLY, 0u);
    EXPECT_NE(state & OS_PROGRAM_LOADED, 0u);
    const AppBreakpointRequest r = Request(Site(1));
    EXPECT_EQ(AppBPSet(&r, 1, nullptr), ERR_OK) << "after the start";
}

TEST_F(Records, ThePoolGrowsBeyondItsStaticBlocks) {
    // 2 x 20 breakpoints at alternating sites: types 1 and 2 give distinct records.
    std::vector<AppBreakpoint*> set;
    for (int i = 0; i < 30; ++i) {
        const AppBreakpointRequest r =
            Request(Site(i % 3), APPBP_TYPE_EXECPOINT_BREAKPOINT, APPBP_NO_OFFSET, static_cast<RTS_UI32>(i + 1));
        AppBreakpoint* bp = nullptr;
        ASSERT_EQ(AppBPSet(&r, 0, &bp), ERR_OK) << i;
        set.push_back(bp);
    }
    EXPECT_EQ(std::set<AppBreakpoint*>(set.begin(), set.end()).size(), set.size());
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
}

// Execution points without a patch stand at any offset of an area, one record per position and
// session, each with up to 1.3 KB of programs: a client's sessions hold at most the configured
// number, one session all but one, and the programs' memory goes when the last record does.
class BoundedRecords : public BreakpointTest {
protected:
    std::string Config() const override { return "[CmpAppBP]\nMaxRecordsPerApplication=16\n"; }
};

TEST_F(BoundedRecords, ExecutionPointsOfOneSessionLeaveRoomForAnotherAndGiveTheirProgramsBack) {
    constexpr RTS_UI32 kOther = 78;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    const std::vector<RTS_UI8> condition(APPBP_MAX_CONDITION_CODE, 0);
    const std::vector<RTS_UI8> execute(APPBP_MAX_EXECUTE_CODE, 0);
    const auto set = [&](RTS_UI32 offset, RTS_UI32 owner) {
        const AppBreakpointRequest r = Request(offset, APPBP_TYPE_EXECPOINT, APPBP_NO_OFFSET, owner);
        return AppBPCreate(&r, 0, nullptr, nullptr, condition.data(), static_cast<RTS_UI16>(condition.size()),
                           execute.data(), static_cast<RTS_UI16>(execute.size()));
    };
    int made = 0;
    for (RTS_UI32 offset = 100; offset < 200 && set(offset, kSession) == ERR_OK; ++offset) ++made;
    EXPECT_EQ(made, 15) << "one session holds all records but one";
    EXPECT_EQ(set(300, kSession), ERR_NO_MEMORY);
    EXPECT_EQ(set(301, kOther), ERR_OK) << "another session still sets one";
    EXPECT_EQ(set(302, kOther), ERR_NO_MEMORY) << "the application's records are all taken";
    // The runtime's own records (owner 0) are never refused.
    EXPECT_EQ(set(303, 0), ERR_OK);
    const std::string refusal = "Breakpoint refused for session 0x0000004d of <peer>a host not known</peer>, application App1";
    const std::string lines = cmplog::testing::TextLines();
    EXPECT_NE(lines.find(refusal), std::string::npos) << lines;
    EXPECT_EQ(lines.find(refusal), lines.rfind(refusal)) << "one line per session, the rest counted";

    // Deleted, a session's records make room again; the last record takes the programs' memory.
    EXPECT_EQ(AppBPDeleteAll(pApp_, kSession), ERR_OK);
    EXPECT_EQ(set(304, kOther), ERR_OK);
    EXPECT_NE(pApp_->hExecuteCodePool, RTS_INVALID_HANDLE);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    EXPECT_EQ(pApp_->hConditionCodePool, RTS_INVALID_HANDLE) << "the condition programs' pool stays";
    EXPECT_EQ(pApp_->hExecuteCodePool, RTS_INVALID_HANDLE) << "the execute programs' pool stays";
}

// Hosts share the records as well: two hosts that each take what they are let take still leave a
// third host a record, and a host that gave its records back is served again.
class BoundedRecordsOfHosts : public BreakpointTest {
protected:
    std::string Config() const override { return "[CmpAppBP]\nMaxRecordsPerApplication=32\n"; }
};

TEST_F(BoundedRecordsOfHosts, TwoHostsThatTakeAllTheyMayLeaveAThirdARecord) {
    constexpr RTS_UI32 kHostA = 0x7F000002, kHostB = 0x7F000004, kHostC = 0x7F000003, kHostD = 0x7F000005;
    struct Client {
        RTS_UI32 session;
        RTS_UI32 host;
    };
    const Client a1{101, kHostA}, a2{102, kHostA}, b{103, kHostB}, c{104, kHostC}, d{105, kHostD};
    for (const Client& cl : {a1, a2, b, c, d}) ASSERT_EQ(AppAddSession(pApp_, cl.session, 0), ERR_OK);
    RTS_UI32 offset = 100;
    const auto set = [&](const Client& cl) {
        AppBreakpointRequest r = Request(offset++, APPBP_TYPE_EXECPOINT, APPBP_NO_OFFSET, cl.session);
        r.Host = cl.host;
        return AppBPCreate(&r, 0, nullptr, nullptr, nullptr, 0, nullptr, 0);
    };
    const auto fill = [&](const Client& cl) {
        int made = 0;
        while (made < 64 && set(cl) == ERR_OK) ++made;
        return made;
    };
    const int ofA = fill(a1) + fill(a2);
    const int ofB = fill(b);
    EXPECT_GT(ofA, 0);
    EXPECT_GT(ofB, 0);
    EXPECT_EQ(set(c), ERR_OK) << "hosts A and B hold " << ofA << " and " << ofB << " of 32: host C gets none";
    EXPECT_EQ(set(c), ERR_NO_MEMORY) << "a host that holds one takes no second from what is kept";
    // A host that gave its records back (its sessions ended) is served again.
    EXPECT_EQ(set(d), ERR_NO_MEMORY) << "every record taken";
    ASSERT_EQ(AppBPDeleteAll(pApp_, b.session), ERR_OK);
    EXPECT_EQ(set(b), ERR_OK) << "host B came back";
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
}

// A callback of the write event that writes the code itself.
std::vector<RTS_UI32> s_writeFlags;
void WritesItself(EventParameter* p) {
    auto* access = static_cast<AppBPCodeAccessParam*>(p->pParameter);
    s_writeFlags.push_back(access->ulFlags);
    if (access->ulFlags == APPBP_CODE_ACCESS_BEFORE) {
        SysCpuWriteCode(access->pDestination, access->pSource, access->ulSize);
        access->ulFlags |= APPBP_CODE_ACCESS_DONE_BY_CALLBACK;
    }
}

TEST_F(Records, AWriteCallbackThatCopiesItselfIsPostedAroundTheWrite) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(APPBPEVT_WRITE_CODE, CMPID_CmpAppBP, &result);
    ASSERT_NE(h, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(h, WritesItself, 0), ERR_OK);
    s_writeFlags.clear();
    const AppBreakpointRequest r = Request(Site(0));
    ASSERT_EQ(AppBPSet(&r, 1, nullptr), ERR_OK);
    EXPECT_EQ(Bytes(Code(Site(0)), r.CodeSize), Bytes(r.Code, r.CodeSize));
    EXPECT_EQ(s_writeFlags, (std::vector<RTS_UI32>{APPBP_CODE_ACCESS_BEFORE, APPBP_CODE_ACCESS_AFTER}));
    EventUnregisterCallbackFunction(h, WritesItself);
    EventClose(h);
}

}  // namespace

namespace {

// Another record made at the same position while a record takes its saved code from the code
// (another thread's set between this one's look at the list and its copy; here the read event's
// callback makes it, at the moment of the copy). The code then holds the other's breakpoint
// instruction: a record that keeps those bytes as "replaced code" writes a call into the code
// when it is deleted last.
const AppBreakpointRequest* s_concurrent = nullptr;
AppBreakpoint* s_concurrentRecord = nullptr;
void SetsAnotherAtTheCopy(EventParameter* p) {
    auto* access = static_cast<AppBPCodeAccessParam*>(p->pParameter);
    if (access->ulFlags != APPBP_CODE_ACCESS_BEFORE || s_concurrent == nullptr) return;
    const AppBreakpointRequest* request = s_concurrent;
    s_concurrent = nullptr;
    AppBPSet(request, 1, &s_concurrentRecord);
}

// AppBPSet of `mine`, during whose copy of the code `other` is set; its result.
RTS_RESULT SetWithAnotherAtTheCopy(const AppBreakpointRequest& mine, const AppBreakpointRequest& other,
                                   AppBreakpoint** ppBP) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventOpen(APPBPEVT_READ_CODE, CMPID_CmpAppBP, &result);
    if (h == RTS_INVALID_HANDLE || EventRegisterCallbackFunction(h, SetsAnotherAtTheCopy, 0) != ERR_OK) {
        ADD_FAILURE() << "no read event";
        return ERR_FAILED;
    }
    s_concurrent = &other;
    s_concurrentRecord = nullptr;
    result = AppBPSet(&mine, 1, ppBP);
    EventUnregisterCallbackFunction(h, SetsAnotherAtTheCopy);
    EventClose(h);
    return result;
}

TEST_F(Records, ARecordMadeAtThePositionMeanwhileLeavesTheTrueCodeToBoth) {
    const RTS_UI32 at = Site(0);
    const std::vector<RTS_UI8> original = Bytes(Code(at), 5);
    const AppBreakpointRequest other = Request(at, APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 92);
    const AppBreakpointRequest mine = Request(at, APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 93);
    AppBreakpoint* bp = nullptr;
    ASSERT_EQ(SetWithAnotherAtTheCopy(mine, other, &bp), ERR_OK);
    ASSERT_NE(s_concurrentRecord, nullptr);
    ASSERT_NE(bp, s_concurrentRecord);
    EXPECT_EQ(Bytes(bp->SavedCode, 5), original);
    // The other goes first, then this one: the code is as it was.
    EXPECT_EQ(AppBPDelete2(s_concurrentRecord, 1, 0), ERR_OK);
    EXPECT_EQ(AppBPDelete2(bp, 1, 0), ERR_OK);
    EXPECT_EQ(Bytes(Code(at), 5), original);
}

}  // namespace

namespace {

// The same moment, with the other record two bytes further: its patch covers part of the bytes
// this record saves. This record is refused; the code is whole once the other goes.
TEST_F(Records, AnOverlappingRecordMadeMeanwhileRefusesThisOne) {
    const RTS_UI32 at = Site(0);
    const std::vector<RTS_UI8> original = Bytes(Code(at), 8);
    const AppBreakpointRequest other = Request(at + 2, APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 92);
    const AppBreakpointRequest mine = Request(at, APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 93);
    EXPECT_EQ(SetWithAnotherAtTheCopy(mine, other, nullptr), ERR_PARAMETER);
    ASSERT_NE(s_concurrentRecord, nullptr);
    // The other goes first, then whatever is left.
    EXPECT_EQ(AppBPDelete2(s_concurrentRecord, 1, 0), ERR_OK);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
    EXPECT_EQ(Bytes(Code(at), 8), original);
}

}  // namespace

namespace {

// A client reads the hit count of the breakpoint its task halted at while another client sets
// and deletes breakpoints: the walk sees the list whole, never a record deleted under it (whose
// link leads into the free blocks, so that the halted one was not found).
TEST_F(Records, TheHitCountIsReadWhileOtherBreakpointsComeAndGo) {
    const AppBreakpointRequest held = Request(Site(0));
    AppBreakpoint* halted = nullptr;
    ASSERT_EQ(AppBPSet(&held, 1, &halted), ERR_OK);
    {
        appbp::ListLock lock(pApp_);
        halted->Flags |= APPBP_FLAG_HALTED_HERE;
        halted->HitCount = 3;
    }
    const RTS_HANDLE before = pApp_->hHaltedTask;
    pApp_->hHaltedTask = reinterpret_cast<RTS_HANDLE>(halted);  // any task: only its presence is read

    std::atomic<bool> stop{false};
    const AppBreakpointRequest passing = Request(Site(1), APPBP_TYPE_BREAKPOINT, APPBP_NO_OFFSET, 91);
    std::thread other([&] {
        while (!stop.load()) {
            AppBreakpoint* bp = nullptr;
            if (AppBPSet(&passing, 1, &bp) == ERR_OK && bp != nullptr) AppBPDelete(bp);
        }
    });
    int wrong = 0;
    for (int i = 0; i < 200000 && wrong == 0; ++i) {
        RTS_UI32 count = 0;
        if (AppBPGetHitCount(pApp_, &count) != ERR_OK || count != 3) ++wrong;
    }
    stop = true;
    other.join();
    pApp_->hHaltedTask = before;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(AppBPDeleteAll(pApp_, 0), ERR_OK);
}

}  // namespace
