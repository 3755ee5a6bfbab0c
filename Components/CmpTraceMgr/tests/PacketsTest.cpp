// Trace packets: creation with its refusals and the names it keeps, the trigger's updates after
// the trigger, look-ups, state changes and their events, deletion and stale handles, and the
// reactions to an application's exit and deletion.
#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "PalTime.h"
#include "SysTimeItf.h"
#include "TraceTestSupport.h"

#include <algorithm>
#include <mutex>

using namespace tracetest;

namespace {

// One recorded event. The handle is kept as a bare value and is only compared, not followed, so a
// test can still ask for the events of a packet that has been deleted.
struct Seen {
    RTS_UI32 event;
    RTS_HANDLE packet;
};
std::mutex g_seenLock;
// Events in the order of their arrival, for all packets together. SetUp empties it before it
// registers a callback, so a test sees no event of the test before it.
std::vector<Seen> g_seen;

// Reads the start of the event's parameter as a packet handle, whatever structure the event
// carries. This holds only while each event registered in SetUp has the packet as the first member
// of its parameter; an event with another layout would be recorded under a meaningless handle.
void Record(EventParameter* p) {
    std::lock_guard<std::mutex> lock(g_seenLock);
    g_seen.push_back({p->EventId, *static_cast<RTS_HANDLE*>(p->pParameter)});
}

class Packets : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        g_seen.clear();
        // Walks the event ids as one gapless range, so an event added between the two ends is
        // recorded without a change here, and then appears in the exact sequences the tests
        // compare. When an open fails, the ASSERT leaves SetUp with only the opened events in
        // events_, which are those TearDown has to close.
        for (RTS_UI32 id = TRACEEVT_PACKET_CREATED; id <= TRACEEVT_READ_BEGIN; ++id) {
            if (id == TRACEEVT_SAMPLE_DUE) continue;
            RTS_HANDLE h = EventOpen(id, CMPID_CmpTraceMgr, nullptr);
            ASSERT_NE(h, RTS_INVALID_HANDLE);
            EventRegisterCallbackFunction(h, Record, 0);
            events_.push_back(h);
        }
    }
    void TearDown() override {
        // The callbacks go before the base class clears up, so that its clean-up is not recorded.
        for (RTS_HANDLE h : events_) EventUnregisterAndClose(h, Record);
        TraceTest::TearDown();
    }
    // Picks one packet's events out of the common list and keeps their order. Tests can therefore
    // compare a whole sequence even when other packets were created in between.
    std::vector<RTS_UI32> SeenFor(RTS_HANDLE packet) {
        std::lock_guard<std::mutex> lock(g_seenLock);
        std::vector<RTS_UI32> ids;
        for (const Seen& s : g_seen) {
            if (s.packet == packet) ids.push_back(s.event);
        }
        return ids;
    }
    // Creates a packet and checks both answers of the call: the result code, and a handle that is
    // valid exactly when success was expected. The result starts as ERR_FAILED so that a create
    // that forgets to write it cannot pass for a success. EXPECT is used because ASSERT cannot
    // return from a function with a value.
    RTS_HANDLE Create(const TracePacketConfig& c, RTS_RESULT expected = ERR_OK) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        EXPECT_EQ(result, expected) << (c.pszName != nullptr ? c.pszName : "(null)");
        EXPECT_EQ(IsValid(p), expected == ERR_OK);
        return p;
    }
    std::vector<RTS_HANDLE> events_;
};

TEST_F(Packets, NamesAreKeptWholeAndUniqueInAnyLetterCase) {
    const std::string thirty(30, 'a');
    // The last character differs from the others, so a name cut off after 30 characters would lose
    // the 'c' and fail the comparison below.
    const std::string thirtyOne = std::string(30, 'b') + 'c';
    RTS_HANDLE a = Create(Config(thirty.c_str()));
    RTS_HANDLE b = Create(Config(thirtyOne.c_str()));
    TracePacketConfig got{};
    ASSERT_EQ(TraceMgrPacketGetConfig(a, &got), ERR_OK);
    EXPECT_EQ(std::string(got.pszName), thirty);
    ASSERT_EQ(TraceMgrPacketGetConfig(b, &got), ERR_OK);
    EXPECT_EQ(std::string(got.pszName), thirtyOne);
    // The handle is the address of the packet object. The test looks inside because the
    // configuration shows a name's text but not where it is stored.
    auto* inline30 = static_cast<tracemgr::TracePacket*>(a);
    auto* heap31 = static_cast<tracemgr::TracePacket*>(b);
    EXPECT_EQ(inline30->Name.pHeap, nullptr) << "30 characters stay in the holder";
    EXPECT_NE(heap31->Name.pHeap, nullptr) << "31 go to the heap";

    Create(Config("App.T1"));
    Create(Config("app.t1"), ERR_DUPLICATE);
    RTS_RESULT result = ERR_FAILED;
    // Both spellings must lead to the same packet. Only the first call is given the result
    // variable, so the check that follows is about the look-up in the other letter case; the
    // second shows that a null result pointer is accepted.
    EXPECT_EQ(TraceMgrPacketOpen("APP.t1", &result), TraceMgrPacketOpen("App.T1", nullptr));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(TraceMgrPacketOpen("App.T2", &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(TraceMgrPacketOpen(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(Packets, NamesThatCannotBeFileNamesAndMissingPiecesAreRefused) {
    const std::string tooLong(240, 'x');  // with the PlcLogic directory beyond the file path
    // Each name breaks one rule: empty, a path separator of either kind, two dots alone or inside
    // the name, a leading dot, a colon, a control character (the escape is a tab between "tab" and
    // "here"), and the length. A single dot inside a name is allowed, as "App.T1" shows.
    for (const char* name : {"", "a/b", "a\\b", "..", "a..b", ".hidden", "c:x", "tab\there", tooLong.c_str()}) {
        Create(Config(name), ERR_PARAMETER);
    }
    Create(Config(nullptr), ERR_PARAMETER);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(TraceMgrPacketCreate(nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The name itself is acceptable here and only the application is unknown, which is why the
    // refusal is ERR_NO_OBJECT and not ERR_PARAMETER.
    Create(Config("Good", 10, "NoSuchApp"), ERR_NO_OBJECT);
    // An empty list proves that no refused create left a half-made packet behind. This needs the
    // fixture to start each test without packets.
    RTS_HANDLE first = TraceMgrPacketGetFirst(&result);
    EXPECT_EQ(first, RTS_INVALID_HANDLE) << "nothing was created";
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(Packets, TheTriggerRecordsItsPositionOfTheBufferAndIsArmedWhenUsed) {
    struct Case {
        RTS_UI8 position;
        RTS_UI32 entries;
        RTS_UI32 flags;
        RTS_UI32 given;
        RTS_UI32 expected;
    };
    // Position is a percentage of BufferEntries: 25 of 1000 gives 1000 * 25 / 100 = 250 and
    // replaces the given 7, unless the flag says that the updates were given. A position above 100
    // ends at the buffer's size: 255 percent of 0xFFFFFFFF stays 0xFFFFFFFF, where a product kept
    // in 32 bits would have overflowed.
    const Case cases[] = {{25, 1000, TRACE_TRIGGER_FLAG_USED, 7, 250},
                          {0, 1000, TRACE_TRIGGER_FLAG_USED, 7, 0},
                          {100, 3, TRACE_TRIGGER_FLAG_USED, 0, 3},
                          {25, 1000, TRACE_TRIGGER_FLAG_USED | TRACE_TRIGGER_FLAG_UPDATES_GIVEN, 7, 7},
                          {255, 0xFFFFFFFFu, TRACE_TRIGGER_FLAG_USED, 0, 0xFFFFFFFFu},
                          // A block whose Flags say it is not used (a client sends one with every
                          // create) is kept, but arms nothing: the packet keeps its samples.
                          {25, 1000, 0, 7, 250}};
    int n = 0;
    for (const Case& c : cases) {
        TraceTriggerDesc trigger{};
        trigger.Variable.pszName = "level";
        trigger.Flags = c.flags;
        trigger.Position = c.position;
        trigger.UpdatesAfterTrigger = c.given;
        // The packets of earlier cases still exist, so each case needs a name of its own (T0, T1
        // and so on) or the create would be refused as a duplicate.
        const std::string name = "T" + std::to_string(n++);
        TracePacketConfig config = Config(name.c_str(), c.entries);
        // The trigger block lives only for this pass of the loop, so the packet has to copy it
        // together with the variable's name. The comparison of the two name pointers below checks
        // this.
        config.pTrigger = &trigger;
        RTS_HANDLE p = Create(config);
        TracePacketConfig got{};
        ASSERT_EQ(TraceMgrPacketGetConfig(p, &got), ERR_OK);
        EXPECT_EQ(got.pTrigger->UpdatesAfterTrigger, c.expected) << name;
        EXPECT_STREQ(got.pTrigger->Variable.pszName, "level");
        EXPECT_NE(got.pTrigger->Variable.pszName, trigger.Variable.pszName) << "the packet's own copy";
        TracePacketState state{};
        ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
        EXPECT_EQ(state.TriggerState.State,
                  (c.flags & TRACE_TRIGGER_FLAG_USED) != 0 ? TRACE_TRIGGER_STATE_ARMED : TRACE_TRIGGER_STATE_NONE);
        EXPECT_EQ(state.State, TRACE_PACKET_STATE_ENABLED);
    }
}

TEST_F(Packets, WithoutTriggerAndConditionTheConfigurationStillPointsAtBoth) {
    ApplicationRecord* pApp = BareApp("Plant");
    // The application exists but has no task of this name. That does not refuse the packet: it
    // keeps the task's name and holds an invalid task handle.
    TracePacketConfig c = Config("Plant.Trace", 50, "Plant", "NoTask");
    c.pszComment = "a comment";
    c.Flags = TRACE_PACKET_FLAG_MICROSECONDS | TRACE_PACKET_FLAG_STORE_PENDING;
    RTS_HANDLE p = Create(c);
    TracePacketConfig got{};
    ASSERT_EQ(TraceMgrPacketGetConfig(p, &got), ERR_OK);
    EXPECT_STREQ(got.pszApplicationName, pApp->szName);
    EXPECT_STREQ(got.pszIecTaskName, "NoTask");
    EXPECT_STREQ(got.pszComment, "a comment");
    // Whoever reads a configuration may follow both pointers without a null check. A missing
    // trigger shows as Flags 0 and a missing condition as Size 0.
    ASSERT_NE(got.pTrigger, nullptr);
    ASSERT_NE(got.pCondition, nullptr);
    EXPECT_EQ(got.pTrigger->Flags, 0u);
    EXPECT_EQ(got.pCondition->Size, 0u);
    EXPECT_EQ(got.BufferEntries, 50u);
    EXPECT_EQ(got.Flags, TRACE_PACKET_FLAG_MICROSECONDS) << "the pending store is the trace manager's own mark";
    EXPECT_EQ(static_cast<tracemgr::TracePacket*>(p)->Task, RTS_INVALID_HANDLE) << "no task of that name";
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_NONE);
    // The whole list is compared, so a create that also announced a state change would fail here.
    EXPECT_EQ(SeenFor(p), std::vector<RTS_UI32>{TRACEEVT_PACKET_CREATED});
}

TEST_F(Packets, StatesChangeOnceAndAnnounceEveryChange) {
    RTS_HANDLE p = Create(Config("States"));
    EXPECT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketStart(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketStop(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketStop(p), ERR_OK) << "a second stop is quiet";
    EXPECT_EQ(TraceMgrPacketDisable(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketDisable(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketEnable(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketEnableTrigger(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketDisableTrigger(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketDisableTrigger(p), ERR_OK);
    // The six state events belong to start, stop, disable, enable, enable trigger and disable
    // trigger. The repeated stop, disable and disable trigger add none, so ten calls after the
    // create give seven events: one for completion and six for states.
    const std::vector<RTS_UI32> expected = {TRACEEVT_PACKET_CREATED, TRACEEVT_PACKET_COMPLETE, TRACEEVT_PACKET_STATE,
                                            TRACEEVT_PACKET_STATE,   TRACEEVT_PACKET_STATE,    TRACEEVT_PACKET_STATE,
                                            TRACEEVT_PACKET_STATE,   TRACEEVT_PACKET_STATE};
    EXPECT_EQ(SeenFor(p), expected);

    // A set trigger state takes its time and date when it has none, and announces the trigger.
    TraceTriggerState set{TRACE_TRIGGER_STATE_TRIGGERED, 0, 0};
    EXPECT_EQ(TraceMgrPacketSetTriggerState(p, &set), ERR_OK);
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_TRIGGERED);
    EXPECT_NE(state.TriggerState.Timestamp, 0u);
    EXPECT_NE(state.TriggerState.Date, 0u);
    // Eight events came before, and this one call adds two, which makes ten. The repeated call
    // below must leave the count at ten.
    EXPECT_EQ(SeenFor(p).size(), expected.size() + 2);
    EXPECT_EQ(TraceMgrPacketSetTriggerState(p, &set), ERR_OK) << "the same state again: nothing";
    EXPECT_EQ(SeenFor(p).size(), expected.size() + 2);
}

TEST_F(Packets, AResetTriggerStartsAStoppedPacketAgainWithItsTimeBase) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Reset", 4, 4, &record);
    RTS_UI64 start = 0;
    ASSERT_EQ(TraceMgrPacketGetStartTime(p, &start), ERR_OK);
    EXPECT_NE(start, 0u);
    RTS_UI64 absolute = 0;
    ASSERT_EQ(TraceMgrPacketGetAbsoluteStartTime(p, &absolute), ERR_OK);
    // The bound also checks the unit: a time in seconds would be about a thousand times smaller
    // and fail.
    EXPECT_GT(absolute, 1600000000000ull) << "ms since 1970";
    const std::vector<RTS_UI8> two = Entries({{1, 10}, {2, 20}}, 4);
    // This update takes entries that already carry their time offsets, so the samples do not
    // depend on the clock.
    ASSERT_EQ(TraceMgrRecordUpdate2(p, record, two.data(), static_cast<RTS_UI32>(two.size())), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    ASSERT_EQ(Read(p, record, 4).samples.size(), 2u) << "a stopped packet is read";

    // The reset is given a stopped packet that still holds two samples. It must set the packet
    // running and drop the samples but keep StartTime, while the restart further down takes a new
    // one.
    ASSERT_EQ(TraceMgrPacketResetTrigger(p), ERR_OK);
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.State, TRACE_PACKET_STATE_RUNNING);
    EXPECT_EQ(state.StartTime, start) << "the time base stays";
    EXPECT_TRUE(Read(p, record, 4).samples.empty()) << "the buffers are emptied";

    // A restart begins a new time base.
    ASSERT_EQ(TraceMgrPacketRestart(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.State, TRACE_PACKET_STATE_RUNNING);
    // Millisecond time bases are the 32-bit clock's readings: later by their 32-bit difference.
    EXPECT_GE(OffsetsApart(static_cast<RTS_UI32>(state.StartTime), static_cast<RTS_UI32>(start)), 0);
}

// A millisecond packet that runs over the wrap of the 32-bit millisecond clock: its samples' time
// offsets go on counting from its start.
TEST_F(Packets, MillisecondTimeOffsetsGoOnAcrossTheWrapOfTheClock) {
    // The millisecond clock never goes back, and takes a step of half its range or more for one
    // back: once an earlier test has read it, the fake clock goes to the wrap and back to the real
    // time in steps it takes as going forward.
    struct FakeClockNearTheWrap {
        // Moves the fake clock forward in steps of 2^30 ms, a quarter of the 32-bit range and so
        // below the half that would count as going back. The clock is read after each step because
        // it judges a step against its last reading.
        static void WalkTo(RTS_UI64 fromMs, RTS_UI64 toMs) {
            constexpr RTS_UI64 kStep = RTS_UI64{1} << 30;
            // The minimum keeps the last step from passing the target. From 5000 to 4294967266 the
            // loop sets 5000, 1073746824, 2147488648 and 3221230472; the next value would be
            // 4294972296, is cut to the target and ends the loop, and the lines after it set the
            // target itself.
            for (RTS_UI64 ms = fromMs; ms < toMs; ms = std::min(ms + kStep, toMs)) {
                pal::fakeclock::SetNs(ms * 1000000ull);
                SysTimeGetMs();
            }
            pal::fakeclock::SetNs(toMs * 1000000ull);
            SysTimeGetMs();
        }
        // The fake clock takes over at the real reading, so the change itself is no jump, and is
        // then walked to 30 ms before the wrap.
        FakeClockNearTheWrap() : realMs(pal::TickMs()) {
            pal::fakeclock::Enable(realMs * 1000000ull, false);
            WalkTo(realMs, (RTS_UI64{1} << 32) - 30);
        }
        // As a destructor this also runs when an ASSERT leaves the test early, so later tests get
        // the real clock back in any case.
        ~FakeClockNearTheWrap() {
            const RTS_UI64 at = pal::PerfCounter() / 1000000ull;  // the fake clock's nanoseconds
            // A full turn of 2^32 on top of the real time has the same lower 32 bits as the real
            // time itself. The 32-bit clock thus arrives at the real reading by going forward
            // only, and the real clock can take over without a step back.
            WalkTo(at, (RTS_UI64{1} << 32) + realMs);
            pal::fakeclock::Disable();
        }
        const RTS_UI64 realMs;
    } clock;
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Wrap", 8, 4, &record);
    const RTS_UI32 first = 1, second = 2;
    pal::fakeclock::AdvanceMs(20);
    // This update takes the bare value and stamps it from the clock, which is what the test needs.
    // The packet started at 2^32 - 30, so the stamp is 20, still before the wrap.
    ASSERT_EQ(TraceMgrRecordUpdate3(p, record, &first, 4), ERR_OK);
    pal::fakeclock::AdvanceMs(40);  // 10 ms past the wrap
    ASSERT_EQ(TraceMgrRecordUpdate3(p, record, &second, 4), ERR_OK);
    // At the second sample the 32-bit clock reads 30. Taken modulo 2^32, 30 - (2^32 - 30) is 60,
    // so the offset goes on from 20 as if there were no wrap.
    EXPECT_EQ(Read(p, record, 4).samples, (std::vector<Sample>{{20, 1}, {60, 2}}));
    EXPECT_EQ(Read(p, record, 4, 21).samples, (std::vector<Sample>{{60, 2}})) << "a fetch from a stamp";
    EXPECT_EQ(TraceMgrPacketDelete(p), ERR_OK);
}

TEST_F(Packets, ADeletedPacketIsAnnouncedAndItsHandleIsStale) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Gone", 4, 4, &record);
    RTS_HANDLE other = Create(Config("Stays"));
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    const std::vector<RTS_UI32> seen = SeenFor(p);
    // Only the last three events matter here; the earlier ones come from creating and starting the
    // packet.
    const std::vector<RTS_UI32> tail(seen.end() - 3, seen.end());
    EXPECT_EQ(tail, (std::vector<RTS_UI32>{TRACEEVT_PACKET_DELETED, TRACEEVT_PACKET_STATE, TRACEEVT_RECORD_REMOVED}))
        << "deleted, stopped (the trigger was off), the record";

    TracePacketConfig config{};
    TracePacketState state{};
    RTS_UI64 time = 0;
    RTS_UI32 stamp = 0;
    RTS_RESULT result = ERR_OK;
    RTS_UI32 size = 64;
    RTS_UI8 buffer[64];
    const TraceRecordConfig r = ValueRecord("v", 12, 4);
    // Four kinds of bad handle: a deleted packet, the invalid value, null, and the address of
    // something that never was a packet. The first may point to freed memory and the last to a
    // foreign object, so a call has to recognise its packets without reading through the handle.
    for (RTS_HANDLE h : {p, RTS_INVALID_HANDLE, static_cast<RTS_HANDLE>(nullptr),
                         static_cast<RTS_HANDLE>(&config)}) {
        EXPECT_EQ(TraceMgrPacketDelete(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketClose(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketComplete(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketGetConfig(h, &config), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketGetState(h, &state), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketGetStartTime(h, &time), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketGetChangeTimestamp(h, &stamp), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketStart(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketStop(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketResetTrigger(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketCheckTrigger(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketGetNext(h, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(TraceMgrRecordAdd(h, &r, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(TraceMgrRecordUpdate3(h, record, buffer, 4), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketRead2(h, record, buffer, 0, &size), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketReadBegin(h), ERR_PARAMETER);
        EXPECT_EQ(TraceMgrPacketReadEnd(h), ERR_PARAMETER);
    }
    // The packet that was not deleted is now the first and the last of the list, so the removal
    // left the links intact.
    EXPECT_EQ(TraceMgrPacketGetFirst(&result), other);
    EXPECT_EQ(TraceMgrPacketGetNext(other, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(tracemgr::S().waiting.load(), 0) << "nothing held it: it is freed";
}

TEST_F(Packets, TheApplicationsExitDeletesItsPacketsButTheSurvivorsAndItsDeletionAllOfThem) {
    auto* app = LoadTestApp();
    ASSERT_NE(app, nullptr);
    RTS_HANDLE own = TraceMgrPacketOpen("App1.Counter", nullptr);
    ASSERT_TRUE(IsValid(own)) << "the application's own packet";
    TracePacketConfig survivorConfig = Config("App1.Survivor", 10, "App1", "MainTask");
    survivorConfig.Flags = TRACE_PACKET_FLAG_SURVIVES_EXIT;
    RTS_HANDLE survivor = Create(survivorConfig);
    RTS_HANDLE plain = Create(Config("App1.Plain", 10, "App1", "MainTask"));
    RTS_HANDLE foreign = Create(Config("Foreign"));
    // This packet is recording when the application exits, so the exit has to delete a running
    // packet and not just an idle one.
    ASSERT_EQ(TraceMgrPacketComplete(plain), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(plain), ERR_OK);

    // The exit ends the application but keeps its record, so a surviving packet still has an
    // application to belong to. Only the deletion below takes the survivor too.
    ASSERT_EQ(AppExitApplication(app->Record(), APP_STOP_REASON_DELETE), ERR_OK);
    EXPECT_EQ(TraceMgrPacketOpen("App1.Plain", nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(TraceMgrPacketOpen("App1.Counter", nullptr), RTS_INVALID_HANDLE);
    EXPECT_EQ(TraceMgrPacketOpen("App1.Survivor", nullptr), survivor);
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(survivor, &state), ERR_OK);
    // The survivor was never started here and a new packet is ENABLED, so STOPPED can only come
    // from the exit.
    EXPECT_EQ(state.State, TRACE_PACKET_STATE_STOPPED) << "stopped before the exit";
    const std::vector<RTS_UI32> plainSeen = SeenFor(plain);
    EXPECT_NE(std::find(plainSeen.begin(), plainSeen.end(), TRACEEVT_PACKET_DELETED), plainSeen.end());

    ASSERT_EQ(app->Delete(), ERR_OK);
    EXPECT_EQ(TraceMgrPacketOpen("App1.Survivor", nullptr), RTS_INVALID_HANDLE);
    // The deletion goes by the application a packet belongs to; a packet created without naming
    // this one stays under the same handle.
    EXPECT_EQ(TraceMgrPacketOpen("Foreign", nullptr), foreign);
}

TEST_F(Packets, TheFeatureTheLoginAnnounces) {
    EXPECT_EQ(TraceMgrHasFeature(1), ERR_OK);
    EXPECT_EQ(TraceMgrHasFeature(2), ERR_NOT_SUPPORTED);
    EXPECT_EQ(TraceMgrHasFeature(0), ERR_NOT_SUPPORTED);
    // The device component finds it by name.
    RTS_VOID_FCTPTR f = nullptr;
    // The look-up goes by the text of the name, so renaming the function or no longer exporting it
    // breaks callers that the compiler cannot point out.
    EXPECT_EQ(CMGetAPI2("TraceMgrHasFeature", &f, 0, 0, 0), ERR_OK);
    EXPECT_EQ(f, reinterpret_cast<RTS_VOID_FCTPTR>(&TraceMgrHasFeature));
}

}  // namespace
