// Readers and writers at once: copies taken while a task samples and while a thread writes as fast
// as it can are never torn, and packets created and deleted in a loop while a task samples them
// and a reader holds them leave nothing behind that anyone still touches (the sanitizer build
// reports any use of freed memory).
#include "CmpEventMgrItf.h"
#include "TraceTestSupport.h"

#include <atomic>
#include <thread>

using namespace tracetest;

namespace {

using Concurrency = TraceTest;

RTS_UI64 Pattern(RTS_UI32 n) { return RTS_UI64{n} | RTS_UI64{~n} << 32; }

TEST_F(Concurrency, ACopyIsNeverTornWhileATaskSamplesOrAThreadWrites) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_UI8* counter = app->Address("TestAppMainCycles");
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig sampledConfig = Config("App1.Torn", 32, "App1", "MainTask");
    RTS_HANDLE sampled = TraceMgrPacketCreate(&sampledConfig, &result);
    const TraceRecordConfig rc = RecordOf(AreaVariable(app->Record(), counter, 12, 4));
    RTS_HANDLE sampledRecord = TraceMgrRecordAdd(sampled, &rc, &result);
    ASSERT_EQ(TraceMgrPacketComplete(sampled), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(sampled), ERR_OK);
    ASSERT_EQ(app->Start(), ERR_OK);

    // Entries whose value checks itself against its time offset, written without pause.
    RTS_HANDLE written = nullptr;
    RTS_HANDLE fast = RunningPacket("Fast", 16, 8, &written);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (RTS_UI32 n = 1; !stop.load(std::memory_order_relaxed); ++n) {
            const std::vector<RTS_UI8> e = Entries({{n, Pattern(n)}}, 8);
            TraceMgrRecordUpdate2(fast, written, e.data(), 12);
        }
    });

    int fastReads = 0, taskReads = 0, fastSamples = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    // The application's task must have run its cycles meanwhile too: on a loaded machine it may
    // take longer than the reads. The minute is a hang guard only.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end || fastReads < 5000 ||
           (app->Read<RTS_UI32>("TestAppMainCycles") < 100u && std::chrono::steady_clock::now() < guard)) {
        const ReadOutcome f = Read(fast, written, 8, 0, 16 * 12);
        ASSERT_EQ(f.result, ERR_OK);
        for (size_t i = 0; i < f.samples.size(); ++i) {
            ASSERT_EQ(f.samples[i].value, Pattern(f.samples[i].time)) << "a torn entry";
            if (i > 0) {
                ASSERT_EQ(f.samples[i].time, f.samples[i - 1].time + 1) << "entries out of order";
            }
        }
        fastSamples += static_cast<int>(f.samples.size());
        ++fastReads;
        if (fastReads % 16 == 0) {
            const ReadOutcome t = Read(sampled, sampledRecord, 4);
            ASSERT_EQ(t.result, ERR_OK);
            for (size_t i = 1; i < t.samples.size(); ++i) {
                const RTS_UI64 before = t.samples[i - 1].value, now = t.samples[i].value;
                ASSERT_TRUE(now == before + 1 || (now == 0 && before == 0)) << before << " then " << now;
                ASSERT_GE(OffsetsApart(t.samples[i].time, t.samples[i - 1].time), 0);
            }
            ++taskReads;
        }
    }
    stop = true;
    writer.join();
    EXPECT_GT(fastSamples, 0);
    EXPECT_GT(taskReads, 100);
    EXPECT_GE(app->Read<RTS_UI32>("TestAppMainCycles"), 100u);
}

// Stretches the task's walk over the records: a deletion meets it there often. What the walk
// stands on must still be the record it was after the pause (a record given back to its pool is
// overwritten; pool memory is nothing the sanitizer watches).
std::atomic<bool> g_slowWalks{false};
std::atomic<int> g_freedUnderWalk{0};
void SlowSample(EventParameter* e) {
    if (!g_slowWalks.load()) return;
    auto* record = static_cast<tracemgr::TraceRecord*>(static_cast<TraceEventParamRecord*>(e->pParameter)->hRecord);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (__atomic_load_n(&record->EntrySize, __ATOMIC_RELAXED) != 8) ++g_freedUnderWalk;
}

TEST_F(Concurrency, PacketsComeAndGoWhileATaskSamplesThemAndAReaderHoldsThem) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_UI8* counter = app->Address("TestAppMainCycles");
    RTS_HANDLE sampleDue = EventOpen(TRACEEVT_SAMPLE_DUE, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(sampleDue, SlowSample, 0), ERR_OK);
    g_slowWalks = true;
    ASSERT_EQ(app->Start(), ERR_OK);
    const TraceRecordConfig rc = RecordOf(AreaVariable(app->Record(), counter, 12, 4));
    TraceTriggerDesc trigger{};
    trigger.Variable = rc.Variable;
    trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    trigger.Edge = TRACE_EDGE_BOTH;

    std::atomic<RTS_HANDLE> current{nullptr};
    std::atomic<int> phase{0};  // 1: the packet is there, 2: the reader holds it, 3: deleted
    std::atomic<bool> done{false};
    std::atomic<int> readsAfterDeletion{0};
    std::thread reader([&] {
        while (!done.load()) {
            if (phase.load() != 1) {
                std::this_thread::yield();
                continue;
            }
            RTS_HANDLE p = current.load();
            if (TraceMgrPacketReadBegin(p) != ERR_OK) {
                phase = 2;
                continue;
            }
            phase = 2;
            while (phase.load() != 3 && !done.load()) {
                RTS_UI8 buffer[256];
                RTS_UI32 size = sizeof(buffer);
                RTS_RESULT result = ERR_FAILED;
                for (RTS_HANDLE r = TraceMgrPacketReadFirst(p, buffer, &size, &result); IsValid(r);) {
                    size = sizeof(buffer);
                    r = TraceMgrPacketReadNext(p, r, buffer, &size, &result);
                }
            }
            // The packet is gone from the list; the handle reads nothing, the end lets it go.
            RTS_RESULT result = ERR_OK;
            if (TraceMgrRecordGetFirst(p, &result) == RTS_INVALID_HANDLE && result == ERR_PARAMETER) ++readsAfterDeletion;
            TraceMgrPacketReadEnd(p);
            phase = 0;
        }
    });

    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; ++round) {
        TracePacketConfig c = Config("App1.Churn", 16, "App1", "MainTask");
        c.pTrigger = &trigger;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        ASSERT_EQ(result, ERR_OK) << round;
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(IsValid(TraceMgrRecordAdd(p, &rc, &result)));
        ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
        ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
        // Every other packet is held by the reader while it goes; the others only the task walks.
        const bool held = round % 2 == 0;
        if (held) {
            current = p;
            phase = 1;
            ASSERT_TRUE(Eventually([&] { return phase.load() == 2; }));
        }
        // Let the task sample it a little, sometimes not at all.
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 5)));
        if (round % 4 == 1) {
            RTS_HANDLE first = TraceMgrRecordGetFirst(p, &result);
            ASSERT_EQ(TraceMgrRecordRemove(p, first), ERR_OK);
        }
        ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK) << round;
        if (held) {
            phase = 3;
            ASSERT_TRUE(Eventually([&] { return phase.load() == 0; }));
        }
    }
    done = true;
    reader.join();
    g_slowWalks = false;
    EventUnregisterAndClose(sampleDue, SlowSample);
    EXPECT_EQ(readsAfterDeletion.load(), kRounds / 2);
    EXPECT_EQ(g_freedUnderWalk.load(), 0) << "a record was freed while the task's walk stood on it";
    EXPECT_TRUE(Eventually([] {
        tracemgr::ReclaimQuietly();
        return tracemgr::S().waiting.load() == 0;
    })) << "everything deleted is freed once nobody holds it";
}

// A listener inside the task's walk that deletes the packet it is told about.
std::atomic<RTS_HANDLE> g_deleteMe{nullptr};
std::atomic<RTS_RESULT> g_deletedInWalk{ERR_FAILED};

void DeleteFromTheWalk(EventParameter* e) {
    auto* param = static_cast<TraceEventParamRecord*>(e->pParameter);
    RTS_HANDLE expected = param->hPacket;
    if (g_deleteMe.compare_exchange_strong(expected, nullptr)) g_deletedInWalk = TraceMgrPacketDelete(param->hPacket);
}

TEST_F(Concurrency, ADeletionInsideTheTasksWalkIsFinishedLater) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_HANDLE h = EventOpen(TRACEEVT_SAMPLE_DUE, CMPID_CmpTraceMgr, nullptr);
    ASSERT_EQ(EventRegisterCallbackFunction(h, DeleteFromTheWalk, 0), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig c = Config("App1.Victim", 16, "App1", "MainTask");
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = RecordOf(AreaVariable(app->Record(), app->Address("TestAppMainCycles"), 12, 4));
    TraceMgrRecordAdd(p, &rc, &result);
    TraceMgrRecordAdd(p, &rc, &result);
    g_deletedInWalk = ERR_FAILED;  // a repeated run starts from scratch
    g_deleteMe = p;
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    ASSERT_TRUE(Eventually([] { return g_deletedInWalk.load() == ERR_OK; }));
    EventUnregisterAndClose(h, DeleteFromTheWalk);
    EXPECT_EQ(TraceMgrPacketOpen("App1.Victim", nullptr), RTS_INVALID_HANDLE);
    // The next removal outside a walk frees it too.
    const TracePacketConfig other = Config("Other", 4);
    RTS_HANDLE q = TraceMgrPacketCreate(&other, &result);
    ASSERT_EQ(TraceMgrPacketDelete(q), ERR_OK);
    EXPECT_EQ(tracemgr::S().waiting.load(), 0);
}

}  // namespace
