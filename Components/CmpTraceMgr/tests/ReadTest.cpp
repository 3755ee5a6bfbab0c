// Reading samples: all of them or from a time stamp on (also across the wrap of the 32-bit time
// offsets), into buffers too small, record after record, and the read pass that holds a packet
// against its deletion.
#include "TraceTestSupport.h"

#include <thread>

using namespace tracetest;

namespace {

class Reading : public TraceTest {
protected:
    // Feeds the samples as whole entries, one at a time.
    void Feed(RTS_HANDLE p, RTS_HANDLE r, const std::vector<Sample>& samples) {
        // Each entry goes in by a call of its own, so a buffer that is full overwrites its oldest
        // sample one at a time. A failed ASSERT leaves only this helper, and the test goes on with
        // the samples fed so far.
        for (const Sample& s : samples) {
            const std::vector<RTS_UI8> e = Entries({s}, 4);
            ASSERT_EQ(TraceMgrRecordUpdate2(p, r, e.data(), static_cast<RTS_UI32>(e.size())), ERR_OK);
        }
    }
    static std::vector<RTS_UI64> Values(const ReadOutcome& out) {
        std::vector<RTS_UI64> values;
        for (const Sample& s : out.samples) values.push_back(s.value);
        return values;
    }
    // Both ends are included, and the offset is ten times the value: 1 to 3 gives {10, 1}, {20,
    // 2}, {30, 3}.
    static std::vector<Sample> Numbered(RTS_UI32 from, RTS_UI32 to) {
        std::vector<Sample> samples;
        for (RTS_UI32 i = from; i <= to; ++i) samples.push_back({i * 10, i});
        return samples;
    }
};

TEST_F(Reading, AllSamplesOldestFirstBeforeAndAfterTheBufferWraps) {
    RTS_HANDLE r = nullptr;
    RTS_HANDLE p = RunningPacket("All", 10, 4, &r);
    Feed(p, r, Numbered(1, 3));
    ReadOutcome out = Read(p, r, 4);
    EXPECT_EQ(out.result, ERR_OK);
    EXPECT_EQ(Values(out), (std::vector<RTS_UI64>{1, 2, 3}));
    // With these the buffer of ten has taken twelve samples, so 1 and 2 are overwritten and the
    // oldest left is 3.
    Feed(p, r, Numbered(4, 12));
    out = Read(p, r, 4);
    EXPECT_EQ(out.samples, Numbered(3, 12)) << "ten of twelve, from the third on";
}

TEST_F(Reading, FromATimeStampOnAlsoAcrossTheWrapOfTheOffsets) {
    struct Case {
        const char* what;
        std::vector<Sample> fed;  // into a buffer of four
        RTS_UI32 timestamp;
        std::vector<RTS_UI64> expected;
    };
    // Expected are the samples at or after the time stamp, judged by the signed 32-bit distance
    // and not by size. For time stamp 5, offset 16 lies 11 ahead, while 0xFFFFFFF0 lies 21 behind
    // although it is the larger number. For 0xFFFFFF01 the distances of the three offsets are -1,
    // 239 and 271, so the last two are returned.
    const Case cases[] = {
        {"past the newest", {{10, 1}, {20, 2}, {30, 3}}, 31, {}},
        {"equal to one", {{10, 1}, {20, 2}, {30, 3}}, 20, {2, 3}},
        {"between two", {{10, 1}, {20, 2}, {30, 3}}, 11, {2, 3}},
        {"before the oldest", {{10, 1}, {20, 2}, {30, 3}}, 1, {1, 2, 3}},
        {"wrapped buffer, in its older part", {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}, {60, 6}}, 35, {4, 5, 6}},
        {"wrapped buffer, in its newer part", {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}, {60, 6}}, 55, {6}},
        {"offsets that wrapped, time stamp after the wrap", {{0xFFFFFF00u, 1}, {0xFFFFFFF0u, 2}, {16, 3}}, 5, {3}},
        {"offsets that wrapped, time stamp before the wrap", {{0xFFFFFF00u, 1}, {0xFFFFFFF0u, 2}, {16, 3}}, 0xFFFFFF01u,
         {2, 3}},
        {"offsets near the wrap, none newer", {{0xFFFFFF00u, 1}, {0xFFFFFFF0u, 2}}, 5, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        RTS_HANDLE r = nullptr;
        const std::string name = "Stamp" + std::to_string(n++);
        // A new packet for each case, so no sample of an earlier case is left in the buffer.
        RTS_HANDLE p = RunningPacket(name.c_str(), 4, 4, &r);
        Feed(p, r, c.fed);
        const ReadOutcome out = Read(p, r, 4, c.timestamp);
        EXPECT_EQ(out.result, ERR_OK) << c.what;
        EXPECT_EQ(Values(out), c.expected) << c.what;
    }
}

TEST_F(Reading, BuffersTooSmallGetWholeEntriesAndTheRestIsReported) {
    RTS_HANDLE r = nullptr;
    RTS_HANDLE p = RunningPacket("Small", 10, 4, &r);
    Feed(p, r, Numbered(1, 3));
    // An entry takes 8 bytes, 4 for the time offset and 4 for the value. So 7 bytes hold none, 20
    // hold two with 4 left unused, and 24 hold all three.
    ReadOutcome out = Read(p, r, 4, 0, 7);
    EXPECT_EQ(out.result, ERR_ENTRIES_REMAINING) << "no room for one entry";
    EXPECT_TRUE(out.samples.empty());
    out = Read(p, r, 4, 0, 20);
    EXPECT_EQ(out.result, ERR_ENTRIES_REMAINING);
    EXPECT_EQ(Values(out), (std::vector<RTS_UI64>{1, 2})) << "the oldest that fit";
    out = Read(p, r, 4, 0, 24);
    EXPECT_EQ(out.result, ERR_OK) << "an exact fit";
    EXPECT_EQ(out.samples.size(), 3u);

    // Without a buffer: only the size.
    RTS_UI32 size = 1000;
    EXPECT_EQ(TraceMgrPacketRead2(p, r, nullptr, 0, &size), ERR_OK);
    EXPECT_EQ(size, 24u);
    // The size is also the limit when no buffer is given: 10 bytes have room for one whole entry,
    // so 8 is reported and the remainder is signalled just as in a real read.
    size = 10;
    EXPECT_EQ(TraceMgrPacketRead2(p, r, nullptr, 0, &size), ERR_ENTRIES_REMAINING);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(TraceMgrPacketRead2(p, r, nullptr, 0, nullptr), ERR_PARAMETER);
}

TEST_F(Reading, RecordAfterRecordOfACompletePacket) {
    RTS_RESULT result = ERR_FAILED;
    const TracePacketConfig c = Config("Two", 10);
    RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
    const TraceRecordConfig rc = ValueRecord("v", 12, 4);
    RTS_HANDLE r1 = TraceMgrRecordAdd(p, &rc, &result);
    RTS_HANDLE r2 = TraceMgrRecordAdd(p, &rc, &result);
    RTS_UI8 buffer[64];
    RTS_UI32 size = sizeof(buffer);
    EXPECT_EQ(TraceMgrPacketReadBegin(p), ERR_NOT_INITIALIZED) << "not complete";
    EXPECT_EQ(TraceMgrPacketRead(p, r1, buffer, &size), ERR_NOT_INITIALIZED);
    ASSERT_EQ(TraceMgrPacketComplete(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketStart(p), ERR_OK);
    Feed(p, r1, {{5, 1}, {6, 2}});
    Feed(p, r2, {{5, 10}, {7, 20}});

    ASSERT_EQ(TraceMgrPacketReadBegin(p), ERR_OK);
    size = sizeof(buffer);
    // The first record is read from offset 6 on, which leaves out the sample at 5.
    EXPECT_EQ(TraceMgrPacketReadFirst2(p, buffer, 6, &size, &result), r1);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(size, 8u) << "one sample from time 6 on";
    // The size is the room on the way in and the bytes written on the way out. Without setting it
    // again the next read would have only the 8 bytes of the last result and could not return both
    // samples.
    size = sizeof(buffer);
    // The call is given the record just read and returns the one after it with its samples. Given
    // the last record it returns no handle and ERR_NO_OBJECT, which is how a loop over the records
    // ends.
    EXPECT_EQ(TraceMgrPacketReadNext(p, r1, buffer, &size, &result), r2);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(TraceMgrPacketReadNext2(p, r2, buffer, 0, &size, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_OK) << "still recording";

    // A completed packet that does not run can be read; its end says so.
    ASSERT_EQ(TraceMgrPacketEnable(p), ERR_OK);
    ASSERT_EQ(TraceMgrPacketReadBegin(p), ERR_OK);
    EXPECT_EQ(Read(p, r2, 4).samples.size(), 2u);
    // The end still gives up the hold; its result only tells that the packet is not recording.
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_NOT_INITIALIZED);
}

TEST_F(Reading, AHeldPacketThatIsDeletedGoesAtTheEndOfTheRead) {
    RTS_HANDLE r = nullptr;
    RTS_HANDLE p = RunningPacket("Held", 10, 4, &r);
    Feed(p, r, Numbered(1, 3));
    ASSERT_EQ(TraceMgrPacketReadBegin(p), ERR_OK);
    // Each begin needs an end of its own, so the packet must outlive the first of the two ends
    // below.
    ASSERT_EQ(TraceMgrPacketReadBegin(p), ERR_OK) << "holds nest";
    ASSERT_EQ(TraceMgrPacketDelete(p), ERR_OK);
    EXPECT_EQ(TraceMgrPacketOpen("Held", nullptr), RTS_INVALID_HANDLE) << "off the list at once";
    EXPECT_EQ(tracemgr::S().waiting.load(), 2) << "the packet and its record wait for the read's end";
    // The hold keeps the memory, not the access: once the packet is off the list, reads through
    // its handle are refused.
    EXPECT_EQ(Read(p, r, 4).result, ERR_PARAMETER);

    // Another thread's end releases nothing of this thread's holds.
    std::thread([p] { EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_PARAMETER); }).join();
    EXPECT_EQ(tracemgr::S().waiting.load(), 2);
    // The result is an error because the packet is no longer listed, yet the call gives up one of
    // the two holds. A caller must therefore end each read it began, even after the packet was
    // deleted.
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_PARAMETER) << "no longer listed";
    EXPECT_EQ(tracemgr::S().waiting.load(), 2);
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_PARAMETER);
    // The second end gave up the last hold, which frees the packet and its record together: the
    // count goes from 2 to 0.
    EXPECT_EQ(tracemgr::S().waiting.load(), 0) << "freed at the last end";
    EXPECT_EQ(TraceMgrPacketReadEnd(p), ERR_PARAMETER) << "an end without a begin changes nothing";
}

}  // namespace
