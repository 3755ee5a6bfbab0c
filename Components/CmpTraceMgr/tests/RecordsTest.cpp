// Trace records and their ring buffers: what a record may be, the limit of its buffer, the four
// updates with their refusals, wrapping, every n-th cycle, and the samples after a trigger.
#include "PalLowHeap.h"
#include "TraceTestSupport.h"

using namespace tracetest;

namespace {

using Records = TraceTest;

// Takes the configuration by reference so that a test can pass the temporary that ValueRecord
// returns. The temporary lives until the end of the calling expression, so its address is good for
// the call to TraceMgrRecordAdd but not beyond it.
RTS_HANDLE Add(RTS_HANDLE p, const TraceRecordConfig& r, RTS_RESULT* pResult) {
    return TraceMgrRecordAdd(p, &r, pResult);
}

TEST_F(Records, WhatARecordMayHoldAndTheLimitOfItsBuffer) {
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig small = Config("Small", 100);
    RTS_HANDLE p = TraceMgrPacketCreate(&small, &result);
    struct Case {
        RTS_UI32 typeClass;
        RTS_UI32 size;
        RTS_RESULT expected;
    };
    // All cases go to the same packet, so the two that succeed at the end also show that five
    // refusals before them did no harm. Type class 15 comes with two sizes to make the size alone
    // decide: 9 is refused, 8 is accepted. Both accepted records are named "v", so a name may
    // occur twice in a packet.
    for (const Case& c : {Case{16, 4, ERR_PARAMETER}, Case{17, 4, ERR_PARAMETER}, Case{26, 8, ERR_PARAMETER},
                          Case{28, 8, ERR_PARAMETER}, Case{15, 9, ERR_PARAMETER}, Case{15, 8, ERR_OK},
                          Case{0, 1, ERR_OK}}) {
        RTS_HANDLE r = Add(p, ValueRecord("v", c.typeClass, c.size), &result);
        EXPECT_EQ(result, c.expected) << c.typeClass << "/" << c.size;
        EXPECT_EQ(IsValid(r), c.expected == ERR_OK);
        if (IsValid(r) && c.size == 8) {
            auto* record = static_cast<tracemgr::TraceRecord*>(r);
            // An entry is a 4-byte time offset followed by the value: 4 + 8 = 12 bytes, and 100
            // entries of 12 bytes make 1200.
            EXPECT_EQ(record->EntrySize, 12u);
            EXPECT_EQ(record->BufferSize, 1200u);
        }
    }
    EXPECT_EQ(Add(p, ValueRecord(nullptr, 12, 4), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Entries whose product with the entry size overflows 32 bits, or exceeds the limit of a
    // buffer, are refused before anything is allocated; so is a buffer without entries.
    const size_t blocksBefore = pal::lowheap::GetStats().usedBlocks;
    // With entries of 12 bytes, 0x40000000 gives 0x300000000, whose low 32 bits are 0, and
    // 0x20000000 gives 0x180000000, whose low 32 bits are 0x80000000. 5592406 does not overflow:
    // it gives 67108872 bytes, 8 more than 64 MiB, and is the smallest count that exceeds the
    // limit.
    for (RTS_UI32 entries : {0x40000000u, 0x20000000u, 5592406u}) {
        const std::string name = "Big" + std::to_string(entries);
        const TracePacketConfig big = Config(name.c_str(), entries);
        // Creating the packet succeeds even with these counts. The buffer size depends on the
        // value size too, so the refusal comes only when a record is added.
        RTS_HANDLE b = TraceMgrPacketCreate(&big, &result);
        ASSERT_EQ(result, ERR_OK);
        EXPECT_EQ(Add(b, ValueRecord("v", 15, 8), &result), RTS_INVALID_HANDLE) << entries;
        EXPECT_EQ(result, ERR_NO_MEMORY) << entries;
        // The refused record must not be linked into the packet either: the packet still has no
        // first record.
        EXPECT_EQ(TraceMgrRecordGetFirst(b, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_NO_OBJECT);
        TraceMgrPacketDelete(b);
    }
    // One block more than before is tolerated. A block lost in each of the three rounds would
    // exceed that.
    EXPECT_LE(pal::lowheap::GetStats().usedBlocks, blocksBefore + 1);
    const TracePacketConfig none = Config("NoEntries", 0);
    RTS_HANDLE z = TraceMgrPacketCreate(&none, &result);
    EXPECT_EQ(Add(z, ValueRecord("v", 12, 4), &result), RTS_INVALID_HANDLE);
    // No entries is a wrong parameter, while too many entries is a lack of memory; callers can
    // tell the two apart.
    EXPECT_EQ(result, ERR_PARAMETER);
    // The largest buffer that is allowed: 64 MiB.
    const TracePacketConfig limit = Config("Limit", 64u * 1024 * 1024 / 8);
    RTS_HANDLE l = TraceMgrPacketCreate(&limit, &result);
    EXPECT_TRUE(IsValid(Add(l, ValueRecord("v", 12, 4), &result)));
    EXPECT_EQ(result, ERR_OK);
}

TEST_F(Records, ARingOfFourAfterSixSamplesHoldsTheLastFour) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Ring", 4, 2, &record);
    for (RTS_UI16 v = 1; v <= 6; ++v) ASSERT_EQ(TraceMgrRecordUpdate3(p, record, &v, 2), ERR_OK);
    auto* r = static_cast<tracemgr::TraceRecord*>(record);
    // Six entries written into four slots leave the write position at slot 6 - 4 = 2. In a full
    // ring the next slot to write is also the oldest, so both offsets agree.
    EXPECT_EQ(r->WriteOffset, 2 * r->EntrySize);
    EXPECT_EQ(r->OldestOffset, 2 * r->EntrySize);
    const ReadOutcome all = Read(p, record, 2);
    ASSERT_EQ(all.result, ERR_OK);
    std::vector<RTS_UI64> values;
    for (const Sample& s : all.samples) values.push_back(s.value);
    // Samples 5 and 6 took the slots of 1 and 2. Reading begins at the oldest slot, 2, and wraps,
    // which gives 3, 4 from the end of the buffer and then 5, 6 from its start.
    EXPECT_EQ(values, (std::vector<RTS_UI64>{3, 4, 5, 6}));
}

TEST_F(Records, UpdatesRefuseWhatDoesNotFitAndWriteNothing) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Refusals", 4, 2, &record);  // entries of 6 bytes, 24 in all
    const std::vector<RTS_UI8> seven(7, 0xEE);
    // Thirty bytes are five whole entries, so only the total, more than 24, can be the reason for
    // the refusal.
    const std::vector<RTS_UI8> thirty(30, 0xEE);
    RTS_UI32 value = 5;
    EXPECT_EQ(TraceMgrRecordUpdate2(p, record, seven.data(), 7), ERR_FAILED) << "not whole entries";
    EXPECT_EQ(TraceMgrRecordUpdate2(p, record, thirty.data(), 30), ERR_PARAMETER) << "more than the buffer";
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &value, 4), ERR_PARAMETER) << "another size";
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, nullptr, 2), ERR_PARAMETER);
    EXPECT_EQ(TraceMgrRecordUpdate4(p, record, nullptr, &value, 1), ERR_PARAMETER);
    auto* r = static_cast<tracemgr::TraceRecord*>(record);
    // A refused update that still counted a cycle would shift which later calls are sampled when
    // EveryNCycles is above 1.
    EXPECT_EQ(r->CycleCounter, 0u) << "a refusal changes nothing";
    EXPECT_TRUE(Read(p, record, 2).samples.empty());

    // Not recording: nothing, and 3.
    ASSERT_EQ(TraceMgrPacketStop(p), ERR_OK);
    // The size is now the record's own 2 bytes, so the stopped packet is the only ground for
    // refusal.
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &value, 2), ERR_NOT_INITIALIZED);
    // A record of another packet is no record of this one.
    RTS_HANDLE otherRecord = nullptr;
    RTS_HANDLE other = RunningPacket("Other", 4, 2, &otherRecord);
    // This packet is running and the size fits its own record, which leaves the foreign handle as
    // the reason.
    EXPECT_EQ(TraceMgrRecordUpdate3(other, record, &value, 2), ERR_PARAMETER);
    EXPECT_EQ(TraceMgrRecordRemove(other, record), ERR_PARAMETER);
    // Succeeds only because the refused removal through the other packet left the record in place.
    EXPECT_EQ(TraceMgrRecordRemove(p, record), ERR_OK);
    EXPECT_EQ(TraceMgrRecordRemove(p, record), ERR_PARAMETER) << "removed already";
}

TEST_F(Records, WholeEntriesWrapAndFillTheBuffer) {
    RTS_HANDLE record = nullptr;
    RTS_HANDLE p = RunningPacket("Entries", 4, 4, &record);
    // One entry at a time, as a restore feeds them: the buffer fills, and the oldest follows.
    for (RTS_UI32 i = 1; i <= 5; ++i) {
        const std::vector<RTS_UI8> one = Entries({{i * 10, i}}, 4);
        ASSERT_EQ(TraceMgrRecordUpdate2(p, record, one.data(), 8), ERR_OK);
    }
    ReadOutcome out = Read(p, record, 4);
    EXPECT_EQ(out.samples, (std::vector<Sample>{{20, 2}, {30, 3}, {40, 4}, {50, 5}}));
    // Three at once across the end.
    const std::vector<RTS_UI8> three = Entries({{60, 6}, {70, 7}, {80, 8}}, 4);
    ASSERT_EQ(TraceMgrRecordUpdate2(p, record, three.data(), 24), ERR_OK);
    out = Read(p, record, 4);
    // The three new entries replace 20, 30 and 40; of the earlier four only {50, 5} is left, now
    // the oldest.
    EXPECT_EQ(out.samples, (std::vector<Sample>{{50, 5}, {60, 6}, {70, 7}, {80, 8}}));
    // Values with their own time offsets.
    const RTS_UI32 stamps[] = {90, 100};
    const RTS_UI32 values[] = {9, 10};
    // The last argument counts values here, whereas TraceMgrRecordUpdate2 takes a length in bytes.
    // The stamps and the values are parallel arrays, one stamp for each value.
    ASSERT_EQ(TraceMgrRecordUpdate4(p, record, stamps, values, 2), ERR_OK);
    out = Read(p, record, 4);
    EXPECT_EQ(out.samples, (std::vector<Sample>{{70, 7}, {80, 8}, {90, 9}, {100, 10}}));
}

TEST_F(Records, EveryThirdCycleIsSampledAndTheCountSurvivesAStart) {
    RTS_HANDLE record = nullptr;
    TracePacketConfig c = Config("EveryThird", 20);
    c.EveryNCycles = 3;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = ValueRecord("v", 12, 4);
    record = TraceMgrRecordAdd(p, &rc, &result);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    std::vector<RTS_RESULT> results;
    // The value is the number of the call, so the samples read back name the calls that were
    // recorded. ERR_PENDING means that the call was counted but stored nothing.
    for (RTS_UI32 call = 1; call <= 10; ++call) results.push_back(TraceMgrRecordUpdate3(p, record, &call, 4));
    const std::vector<RTS_RESULT> expected = {ERR_PENDING, ERR_PENDING, ERR_OK, ERR_PENDING, ERR_PENDING,
                                              ERR_OK,      ERR_PENDING, ERR_PENDING, ERR_OK, ERR_PENDING};
    EXPECT_EQ(results, expected);
    std::vector<RTS_UI64> values;
    for (const Sample& s : Read(p, record, 4).samples) values.push_back(s.value);
    EXPECT_EQ(values, (std::vector<RTS_UI64>{3, 6, 9}));
    // A start empties the buffer; the count goes on: calls 11 and 12 make the next sample.
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    RTS_UI32 v = 11;
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &v, 4), ERR_PENDING);
    v = 12;
    // Call 10 was the first of a new group of three, so 11 is the second and 12 the third. Had the
    // start reset the count, this call would be pending and the sample would come one call later.
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &v, 4), ERR_OK);
}

TEST_F(Records, AfterTheTriggerTheUpdatesAfterTriggerPlusOneSamplesAreTaken) {
    RTS_HANDLE record = nullptr;
    TraceTriggerDesc trigger{};
    // The second flag puts UpdatesAfterTrigger in charge of how long recording goes on. The
    // trigger names no variable, because the test sets the fired state itself.
    trigger.Flags = TRACE_TRIGGER_FLAG_USED | TRACE_TRIGGER_FLAG_UPDATES_GIVEN;
    trigger.UpdatesAfterTrigger = 2;
    TracePacketConfig c = Config("AfterTrigger", 20);
    c.pTrigger = &trigger;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = ValueRecord("v", 12, 4);
    record = TraceMgrRecordAdd(p, &rc, &result);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    RTS_UI32 v = 1;
    ASSERT_EQ(TraceMgrRecordUpdate3(p, record, &v, 4), ERR_OK);
    TraceTriggerState fired{TRACE_TRIGGER_STATE_TRIGGERED, 0, 0};
    // Setting the state by hand puts the trigger exactly between samples 1 and 2, without
    // depending on a task or a level.
    ASSERT_EQ(TraceMgrPacketSetTriggerState(p, &fired), ERR_OK);
    // UpdatesAfterTrigger is 2, so 2 + 1 = 3 updates are still stored: 2, 3 and 4.
    for (v = 2; v <= 4; ++v) EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &v, 4), ERR_OK) << v;
    v = 5;
    // The stop happens within this update, and its value is not stored. The packet's state is
    // therefore read only afterwards.
    EXPECT_EQ(TraceMgrRecordUpdate3(p, record, &v, 4), ERR_NOT_INITIALIZED) << "the packet stops instead";
    TracePacketState state{};
    ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
    EXPECT_EQ(state.State, TRACE_PACKET_STATE_STOPPED);
    std::vector<RTS_UI64> values;
    for (const Sample& s : Read(p, record, 4).samples) values.push_back(s.value);
    EXPECT_EQ(values, (std::vector<RTS_UI64>{1, 2, 3, 4}));
}

TEST_F(Records, ConfigurationsReadBackAndLongProgramsAreCopied) {
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig c = Config("Config", 10);
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    std::vector<RTS_UI8> program(20);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<RTS_UI8>(i + 1);
    TraceRecordConfig rc = ValueRecord("program", 12, 4);
    rc.Variable.Address.AddrFlags = TRACE_ADDR_BYTECODE;
    rc.Variable.Address.ByteCode.pCode = program.data();
    rc.Variable.Address.ByteCode.SizeInBytes = 20;
    rc.GraphColor = 0xFF00FF;
    rc.CriticalUpperLimit = 2.5f;
    rc.YAxis = 3;
    RTS_HANDLE r1 = TraceMgrRecordAdd(p, &rc, &result);
    ASSERT_EQ(result, ERR_OK);
    // Overwrites the bytes in place: the size stays 20, so program.data() is still the address
    // that was handed over. A record that had kept the pointer would now show 0 as its last byte
    // instead of 20.
    program.assign(20, 0);  // the caller's buffer is its own
    TraceRecordConfig got{};
    ASSERT_EQ(TraceMgrRecordGetConfig(p, r1, &got), ERR_OK);
    EXPECT_STREQ(got.Variable.pszName, "program");
    ASSERT_EQ(got.Variable.Address.ByteCode.SizeInBytes, 20u);
    EXPECT_NE(got.Variable.Address.ByteCode.pCode, program.data());
    EXPECT_EQ(got.Variable.Address.ByteCode.pCode[19], 20);
    EXPECT_EQ(got.GraphColor, 0xFF00FFu);
    EXPECT_EQ(got.CriticalUpperLimit, 2.5f);
    EXPECT_EQ(got.YAxis, 3);

    // Replaces the whole configuration, so no byte code pointer or color of the first record
    // carries over to the second.
    rc = ValueRecord("second", 7, 2);
    RTS_HANDLE r2 = TraceMgrRecordAdd(p, &rc, &result);
    EXPECT_EQ(TraceMgrRecordGetFirst(p, &result), r1);
    EXPECT_EQ(TraceMgrRecordGetNext(p, r1, &result), r2);
    EXPECT_EQ(TraceMgrRecordGetNext(p, r2, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // Removing the head of the list must make the second record the first, and the removed handle
    // must be refused from then on.
    ASSERT_EQ(TraceMgrRecordRemove(p, r1), ERR_OK);
    EXPECT_EQ(TraceMgrRecordGetFirst(p, &result), r2);
    EXPECT_EQ(TraceMgrRecordGetConfig(p, r1, &got), ERR_PARAMETER);
}

}  // namespace
