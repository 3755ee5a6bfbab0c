/*
 * Checks the shutdown of the component manager from two sides: how long it waits, measured on a
 * fake clock, and in which order exit events, exit hooks and unloads happen. Both tests register
 * their event callbacks from a component's CH_INIT_FINISHED hook, so the callbacks are in place
 * before Exit() runs. The timing cases steer DrainCallback through the two atomics; the order test
 * writes events into the same trace as the hooks, so one list shows both interleaved.
 */
#include "CMTestSupport.h"

#include "CmpEventMgrItf.h"
#include "PalTime.h"

#include <atomic>

using namespace cmtest;

namespace {

std::atomic<int> g_finalDrainPosts{0};
std::atomic<bool> g_busyForever{false};

// A final query is only counted. A query that is not final is answered as busy while g_busyForever
// is set; otherwise bBusy stays as it came in.
void DrainCallback(EventParameter* p) {
    auto* query = static_cast<CMCommDrainQuery*>(p->pParameter);
    if (query->bFinal) {
        g_finalDrainPosts.fetch_add(1);
    } else if (g_busyForever.load()) {
        query->bBusy = 1;
    }
}

// Only the low 16 bits of the id are traced, which gives the short names event:1 to event:5 in the
// expected order.
void RecordEvent(EventParameter* p) { TraceAdd("event:" + std::to_string(p->EventId & 0xFFFF)); }

RTS_HANDLE OpenCmEvent(RTS_UI32 eventId) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE handle = EventOpen(eventId, CMPID_CM, &result);
    EXPECT_EQ(result, ERR_OK) << std::hex << eventId;
    return handle;
}

struct BoundCase {
    const char* name;
    bool pendingExitComm;
    bool busyDrain;
    // The two waits follow each other, so their times add up: 10000 ms for a pending CH_EXIT_COMM
    // plus 32000 ms for a busy drain make the 42000 ms of the case Both. The 3200 walks in 32000
    // ms mean one walk per 10 ms.
    uint64_t expectedMs;
    RTS_UI32 commCycles;  // walks made while draining
};

class ExitBoundsTest : public CMTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(ExitBoundsTest, ShutdownWaitsExactlyItsBoundOnTheClock) {
    const BoundCase& c = GetParam();
    pal::fakeclock::Enable(5'000'000'000ull, true);
    // Both atomics outlive a case, so each case has to set them anew.
    g_finalDrainPosts = 0;
    g_busyForever = c.busyDrain;
    std::atomic<RTS_UI32> commCycles{0};
    Cmp(1).onHook = [&](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_INIT_FINISHED) EventRegisterCallbackFunction(OpenCmEvent(CMEVT_COMM_DRAIN), DrainCallback, 0);
        if (hook == CH_COMM_CYCLE) commCycles.fetch_add(1);
        return hook == CH_EXIT_COMM && c.pendingExitComm ? ERR_PENDING : ERR_OK;
    };
    Table table;
    table.Add(1);
    ASSERT_EQ(Start(table), ERR_OK);

    uint64_t before = pal::ClockNs();
    EXPECT_EQ(Exit(), ERR_OK);
    EXPECT_EQ((pal::ClockNs() - before) / 1000000ull, c.expectedMs);
    EXPECT_EQ(commCycles.load(), c.commCycles);
    // The final query goes out once even if the drain stayed busy up to its bound.
    EXPECT_EQ(g_finalDrainPosts.load(), 1);
    EXPECT_EQ(CMGetExit(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ExitBoundsTest,
                         ::testing::Values(BoundCase{"Quiet", false, false, 0, 0},
                                           BoundCase{"ExitCommPendingForever", true, false, 10000, 0},
                                           BoundCase{"BusyDrainForever", false, true, 32000, 3200},
                                           BoundCase{"Both", true, true, 42000, 3200}),
                         [](const auto& info) { return std::string(info.param.name); });

// A module component (dynamic), a plain static one, a system one, and the kept-last CmpLog,
// which watches every unload through CH_COMPONENT_EXIT.
TEST_F(CMTest, ShutdownRunsExitHooksThenUnloadsGroupsInOrderAndKeptLastAfterPostExit3) {
    Cmp(1).name = "StatB";
    Cmp(2).name = "SysC";
    Cmp(3).name = "CmpLog";
    Cmp(3).cmpId = 19;
    Cmp(3).onHook = [](RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) -> RTS_RESULT {
        if (hook == CH_INIT_FINISHED) {
            for (RTS_UI32 id : {CMEVT_SHUTDOWN, CMEVT_EXIT_COMM, CMEVT_EXIT_TASKS, CMEVT_EXIT3, CMEVT_EXIT2}) {
                EventRegisterCallbackFunction(OpenCmEvent(id), RecordEvent, 0);
            }
        }
        return ERR_OK;
    };
    Table table;
    table.Add(1).Add(2).Add(3).Row("CMTestModA", nullptr);
    ASSERT_EQ(Start(table), ERR_OK);
    ASSERT_NE(Desc("CMTestModA"), nullptr);
    EXPECT_EQ(Desc("CMTestModA")->Flags, CM_FLAG_MEMBER | CM_FLAG_DYNAMIC);
    // Drops the lines of the start, so that the order below holds the shutdown alone.
    TraceClear();

    EXPECT_EQ(Exit(), ERR_OK);
    auto trace = Trace();
    std::vector<std::string> watched;
    for (const std::string& line : trace) {
        if (line.rfind("CmpLog:", 0) == 0 || line.rfind("event:", 0) == 0) watched.push_back(line);
    }
    // A CmpLog:24 line ends with the name of the component that goes: first the dynamic module,
    // then StatB, then SysC. CM and CmpLog follow only after hook 16.
    EXPECT_EQ(watched, (std::vector<std::string>{
                           "event:1", "event:2", "CmpLog:10", "event:3", "CmpLog:11", "CmpLog:2200", "event:4",
                           "CmpLog:12", "event:5", "CmpLog:13", "CmpLog:14", "CmpLog:17", "CmpLog:15",
                           "CmpLog:24:CMTestModA", "CmpLog:24:StatB", "CmpLog:24:SysC", "CmpLog:16", "CmpLog:24:CM",
                           "CmpLog:24:CmpLog"}));
    EXPECT_EQ(CMGetNumOfComponents(), 0u);
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(EventOpen(CMEVT_SHUTDOWN, CMPID_CM, &result), RTS_INVALID_HANDLE);
    // Without pools the manager answers, but does nothing.
    EXPECT_EQ(CMCallHook(CH_COMM_CYCLE, 0, 0, 0), ERR_FAILED);
    EXPECT_EQ(CMCallHook2(CM_MASK_ALL_MEMBERS, CH_COMM_CYCLE, 0, 0), ERR_FAILED);
    EXPECT_EQ(CMGetComponentByName("CM", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

}  // namespace
