// Sampling in the cycles of a real IEC task: the test application's "MainTask" (1 ms) counts its
// cycles in TestAppMainCycles while the application runs, and the packets trace that counter at
// the end of each cycle's output update.
#include "CmpEventMgrItf.h"
#include "TraceTestSupport.h"

#include <atomic>
#include <cstdio>

using namespace tracetest;
using velmora::test::IecLoadedApp;

namespace {

class Sampling : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        app = LoadTestApp();
        ASSERT_NE(app, nullptr);
        counter = app->Address("TestAppMainCycles");
        ASSERT_NE(counter, nullptr);
    }

    // A packet of the test application on a task, with one record of the counter.
    RTS_HANDLE Packet(const char* name, const char* task, TracePacketConfig c, RTS_HANDLE* phRecord,
                      RTS_UI32 recordFlags = TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED) {
        c.pszName = name;
        c.pszApplicationName = "App1";
        c.pszIecTaskName = task;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        EXPECT_EQ(result, ERR_OK);
        const TraceRecordConfig r = RecordOf(AreaVariable(app->Record(), counter, 12, 4, recordFlags));
        *phRecord = TraceMgrRecordAdd(p, &r, &result);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        EXPECT_EQ(TraceMgrPacketStart(p), ERR_OK);
        return p;
    }

    RTS_UI32 Counter() const { return app->Read<RTS_UI32>("TestAppMainCycles"); }
    // The samples whose value is not below `from`.
    static std::vector<RTS_UI64> ValuesFrom(const ReadOutcome& out, RTS_UI64 from) {
        std::vector<RTS_UI64> values;
        for (const Sample& s : out.samples) {
            if (s.value >= from) values.push_back(s.value);
        }
        return values;
    }
    RTS_UI32 StateOf(RTS_HANDLE p) {
        TracePacketState state{};
        EXPECT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
        return state.State;
    }

    IecLoadedApp* app = nullptr;
    RTS_UI8* counter = nullptr;
};

TEST_F(Sampling, TheApplicationsOwnPacketSamplesItsCounterAndItsTaskReadsIncreasingValues) {
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppTraceSetupResult"), 0u);
    RTS_HANDLE own = TraceMgrPacketOpen("App1.Counter", nullptr);
    ASSERT_TRUE(IsValid(own));
    // The application's code holds the packet's wire id (its handles never repeat).
    const RTS_UINTPTR wireId = static_cast<tracemgr::TracePacket*>(own)->WireId;
    EXPECT_EQ(app->Read<void*>("TestAppTracePacket"), reinterpret_cast<void*>(wireId));
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] {
        return app->Read<RTS_UI32>("TestAppTraceReads") >= 5 && app->Read<RTS_UI32>("TestAppTraceLastValue") > 30;
    }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppTraceDecreases"), 0u);
    const RTS_UI32 lastRead = app->Read<RTS_UI32>("TestAppTraceReadResult");
    EXPECT_TRUE(lastRead == ERR_OK || lastRead == ERR_ENTRIES_REMAINING) << lastRead;
    EXPECT_TRUE(tracemgr::S().walkers.load() >= 0);
}

TEST_F(Sampling, ARisingTriggerKeepsItsPositionOfTheBufferAndThenStops) {
    TraceTriggerDesc trigger{};
    trigger.Variable = AreaVariable(app->Record(), counter, 7, 2, TRACE_ADDR_AREA);  // the counter as INT
    trigger.Level[0] = 10;
    trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    trigger.Edge = TRACE_EDGE_RISING;
    trigger.Position = 25;
    TracePacketConfig c = Config(nullptr, 1000);
    c.pTrigger = &trigger;
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = Packet("App1.Trigger", "MainTask", c, &record);
    // Not yet running: the trigger is checked, the counter stays 0.
    ASSERT_TRUE(Eventually([&] { return Read(p, record, 4).samples.size() >= 5; }));
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return StateOf(p) == TRACE_PACKET_STATE_STOPPED; }));
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_TRIGGERED);
    const ReadOutcome out = Read(p, record, 4);
    const std::vector<RTS_UI64> fromTrigger = ValuesFrom(out, 10);
    ASSERT_EQ(fromTrigger.size(), 251u) << "250 after the trigger's own sample";
    for (size_t i = 0; i < fromTrigger.size(); ++i) EXPECT_EQ(fromTrigger[i], 10 + i);
    EXPECT_GE(Counter(), 260u);
}

TEST_F(Sampling, EveryThirdCycleOfTheTask) {
    TracePacketConfig c = Config(nullptr, 100);
    c.EveryNCycles = 3;
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = Packet("App1.Third", "MainTask", c, &record);
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return ValuesFrom(Read(p, record, 4), 1).size() >= 10; }));
    const std::vector<RTS_UI64> values = ValuesFrom(Read(p, record, 4), 1);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i] - values[i - 1], 3u) << i;
}

TEST_F(Sampling, AConditionThatReadsZeroSuppressesSamplesButNotTheTriggerCheck) {
    RTS_UI8* flag = app->Address("TestAppFlag");
    ASSERT_NE(flag, nullptr);
    TraceTriggerDesc trigger{};
    trigger.Variable = AreaVariable(app->Record(), counter, 12, 4, TRACE_ADDR_AREA);
    trigger.Level[3] = 0x7F;  // far away
    trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    trigger.Edge = TRACE_EDGE_RISING;
    TraceVariableDesc condition = AreaVariable(app->Record(), flag, 0, 1, TRACE_ADDR_AREA);
    TracePacketConfig c = Config(nullptr, 100);
    c.pTrigger = &trigger;
    c.pCondition = &condition;
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = Packet("App1.Condition", "MainTask", c, &record);
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Counter() > 30; }));
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_ARMED_VALUE) << "checked";
    EXPECT_TRUE(Read(p, record, 4).samples.empty());
    EXPECT_EQ(static_cast<tracemgr::TraceRecord*>(record)->CycleCounter, 0u);
    __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
    ASSERT_TRUE(Eventually([&] { return Read(p, record, 4).samples.size() >= 5; }));
}

TEST_F(Sampling, APacketWithoutItsTaskIsSampledOnlyByADeviceTaskUpdate) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = Packet("App1.Elsewhere", "NoSuchTask", Config(nullptr, 100), &record);
    EXPECT_EQ(static_cast<tracemgr::TracePacket*>(p)->Task, RTS_INVALID_HANDLE);
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Counter() > 30; }));
    EXPECT_TRUE(Read(p, record, 4).samples.empty());
    EXPECT_EQ(TraceMgrDeviceTaskUpdate("NoSuchTask"), ERR_NO_OBJECT);
    EXPECT_EQ(TraceMgrDeviceTaskUpdate("NoSuchTask"), ERR_NO_OBJECT);
    EXPECT_EQ(TraceMgrDeviceTaskUpdate("Other"), ERR_NO_OBJECT);
    const std::vector<RTS_UI64> values = ValuesFrom(Read(p, record, 4), 0);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_LE(values[0], values[1]);
}

std::atomic<int> g_listened{0};

// Fills the records that the trace manager leaves to others.
void FillOwnRecords(EventParameter* e) {
    auto* param = static_cast<TraceEventParamRecord*>(e->pParameter);
    TraceRecordConfig config{};
    if (TraceMgrRecordGetConfig(param->hPacket, param->hRecord, &config) != ERR_OK) return;
    if (config.Variable.Address.AddrFlags != 0) return;
    const RTS_UI32 value = 0xC0FFEE;
    if (TraceMgrRecordUpdate3(param->hPacket, param->hRecord, &value, 4) == ERR_OK) ++g_listened;
}

TEST_F(Sampling, RecordsTheTraceManagerDoesNotReadAreLeftToTheSampleEvent) {
    RTS_HANDLE h = EventOpen(TRACEEVT_SAMPLE_DUE, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, FillOwnRecords, 0), ERR_OK);
    RTS_HANDLE sampled = nullptr;
    RTS_HANDLE p = Packet("App1.Listened", "MainTask", Config(nullptr, 100), &sampled);
    RTS_RESULT result = ERR_FAILED;
    const TraceRecordConfig own = ValueRecord("filled by a listener", 12, 4);
    RTS_HANDLE filled = TraceMgrRecordAdd(p, &own, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE notSampled = nullptr;
    RTS_HANDLE q = Packet("App1.AreaOnly", "MainTask", Config(nullptr, 100), &notSampled, TRACE_ADDR_AREA);
    ASSERT_TRUE(Eventually([&] { return g_listened.load() >= 5; }));
    EventUnregisterAndClose(h, FillOwnRecords);
    for (const Sample& s : Read(p, filled, 4).samples) EXPECT_EQ(s.value, 0xC0FFEEu);
    EXPECT_FALSE(Read(p, sampled, 4).samples.empty());
    EXPECT_TRUE(Read(q, notSampled, 4).samples.empty()) << "without flag 0x01 the runtime does not sample";
}

// A task description on the heap, with its name: given back once the task's deletion returned,
// as a download gives back the application memory its descriptions lie in.
struct HeapDesc {
    IecTaskDesc desc{};
    char name[16] = "";
    IEC_FUNCTION_CELL cell = nullptr;
};
std::atomic<IecTask*> g_victim{nullptr};
HeapDesc* g_victimDesc = nullptr;

void NeverRuns(void*) {}

HeapDesc* NewDesc(const char* name) {
    auto* d = new HeapDesc;
    snprintf(d->name, sizeof(d->name), "%s", name);
    d->cell = NeverRuns;
    d->desc.Version = 2;
    d->desc.pszName = d->name;
    d->desc.Priority = 0;  // ahead of the test application's tasks
    d->desc.Kind = IEC_TASK_KIND_EXTERNAL_EVENT;
    d->desc.pszEventName = "never posted";
    d->desc.pfCode = &d->cell;
    return d;
}

// The victim is deleted, and its description given back, the moment the task layer hands it out.
void DeleteVictimWhenHandedOut(IecTask* pTask) {
    IecTask* victim = pTask;
    if (!g_victim.compare_exchange_strong(victim, nullptr)) return;
    EXPECT_EQ(IecTaskDelete2(pTask, 10000), ERR_OK);
    delete g_victimDesc;
    g_victimDesc = nullptr;
}

// The search for a packet's task while a task ahead of it is deleted and its description given
// back: the search still finds the packet's task, and reads nothing of the deleted one.
TEST_F(Sampling, APacketFindsItsTaskWhileAnotherTaskIsDeleted) {
    g_victimDesc = NewDesc("Victim");
    RTS_RESULT result = ERR_FAILED;
    g_victim = IecTaskCreate(app->Record(), &g_victimDesc->desc, &result);
    ASSERT_EQ(result, ERR_OK);
    IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
    IecTaskSetHandedOutHookForTest(DeleteVictimWhenHandedOut);
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = Packet("App1.Walked", "MainTask", Config(nullptr, 100), &record);
    IecTaskSetHandedOutHookForTest(nullptr);
    EXPECT_EQ(static_cast<tracemgr::TracePacket*>(p)->Task, main);
    if (IecTask* victim = g_victim.exchange(nullptr)) {
        EXPECT_EQ(IecTaskDelete2(victim, 10000), ERR_OK);
    }
    delete g_victimDesc;
    g_victimDesc = nullptr;
}

// The packet's own task deleted, and its description given back, right after the completion or
// the deletion of the packet found it: the sampling callback is put on or taken off the task
// while it is still listed, never on the record the deletion gave back to the task pool.
TEST_F(Sampling, APacketCompletedOrDeletedWhileItsTaskIsDeletedTouchesNoRecordGivenBack) {
    for (const bool atPacketDelete : {false, true}) {
        SCOPED_TRACE(atPacketDelete ? "packet deleted" : "packet completed");
        g_victimDesc = NewDesc("Victim");
        RTS_RESULT result = ERR_FAILED;
        IecTask* victim = IecTaskCreate(app->Record(), &g_victimDesc->desc, &result);
        ASSERT_EQ(result, ERR_OK);
        TracePacketConfig c = Config(nullptr, 100);
        c.pszName = "App1.OnVictim";
        c.pszApplicationName = "App1";
        c.pszIecTaskName = "Victim";
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        ASSERT_EQ(result, ERR_OK);
        const TraceRecordConfig r =
            RecordOf(AreaVariable(app->Record(), counter, 12, 4, TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED));
        TraceMgrRecordAdd(p, &r, &result);
        ASSERT_EQ(result, ERR_OK);
        if (atPacketDelete) {
            ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        }
        g_victim = victim;
        IecTaskSetHandedOutHookForTest(DeleteVictimWhenHandedOut);
        if (!atPacketDelete) {
            EXPECT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        }
        EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
        IecTaskSetHandedOutHookForTest(nullptr);
        EXPECT_EQ(g_victim.load(), nullptr) << "the task is handed out";
        if (IecTask* left = g_victim.exchange(nullptr)) {
            EXPECT_EQ(IecTaskDelete2(left, 10000), ERR_OK);
        }
        delete g_victimDesc;
        g_victimDesc = nullptr;
    }
}

}  // namespace
