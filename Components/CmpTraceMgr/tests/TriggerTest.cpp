// The trigger check over the values a variable of an application takes, by type class and edge,
// and the reading of a value by the kind of its address: only the application's own memory.
#include "TraceTestSupport.h"

#include <cmath>

using namespace tracetest;

namespace {

// Fixture for trigger checks on raw bytes at the start of data area 1. Armed makes a packet with a
// trigger on those bytes, and FiresAt plays a series of values into them.
class Trigger : public TraceTest {
protected:
    void SetUp() override {
        TraceTest::SetUp();
        pApp_ = BareApp("Machine");
        // The next line dereferences pApp_, so a missing application has to end the set-up here;
        // googletest then skips the test body.
        ASSERT_NE(pApp_, nullptr);
        memory_ = pApp_->AreaAddress[1];
    }

    // A packet whose trigger watches the first bytes of the data area.
    RTS_HANDLE Armed(RTS_UI32 typeClass, RTS_UI32 size, RTS_UI8 edge, RTS_UI64 level) {
        TraceTriggerDesc trigger{};
        trigger.Variable = AreaVariable(pApp_, memory_, typeClass, size, TRACE_ADDR_AREA);
        // The level goes in as eight raw bytes and a narrower type takes the first ones. On a
        // little-endian target -5 starts with FB FF, which is -5 again as a 2-byte INT.
        memcpy(trigger.Level, &level, sizeof(trigger.Level));
        trigger.Flags = TRACE_TRIGGER_FLAG_USED;
        trigger.Edge = edge;
        // Several packets can exist within one test, so the counter gives each its own name:
        // Machine.T0, Machine.T1 and so on.
        const std::string name = "Machine.T" + std::to_string(count_++);
        TracePacketConfig c = Config(name.c_str(), 10, "Machine");
        // The descriptor is a local that ends with this call; tests that change the trigger
        // afterwards go through the packet's own Trigger member.
        c.pTrigger = &trigger;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE p = TraceMgrPacketCreate(&c, &result);
        EXPECT_EQ(result, ERR_OK);
        return p;
    }

    // Checks the trigger once per value; the index of the value at which it fired, or -1.
    template <typename T>
    int FiresAt(RTS_HANDLE p, const std::vector<T>& values) {
        for (size_t i = 0; i < values.size(); ++i) {
            // T may be wider than the watched variable: the integer test writes eight bytes, of
            // which an INT trigger watches two.
            memcpy(memory_, &values[i], sizeof(T));
            const RTS_RESULT result = TraceMgrPacketCheckTrigger(p);
            if (result == ERR_OK) return static_cast<int>(i);
            // A check that does not fire must answer exactly ERR_FAILED; another error is recorded
            // and the series goes on.
            EXPECT_EQ(result, ERR_FAILED);
        }
        return -1;
    }

    ApplicationRecord* pApp_ = nullptr;
    RTS_UI8* memory_ = nullptr;
    int count_ = 0;
};

TEST_F(Trigger, EdgesOfIntegersAtTheirLevel) {
    constexpr RTS_UI32 kInt = 7, kDint = 8, kUdint = 12, kSint = 6;
    struct Case {
        const char* what;
        RTS_UI32 typeClass;
        RTS_UI8 edge;
        RTS_I64 level;
        std::vector<RTS_I64> values;
        // Index into values, or -1 when no value of the series may fire.
        int firesAt;
    };
    // A rise needs a value below the level followed by one at or above it: with level 10, 5 arms,
    // 9 is still below and 10 fires at index 2. A fall is the mirror image, so 12 then 10 fires at
    // index 1. The UDINT row needs an unsigned comparison, because 0x80000000 read as signed would
    // be negative and the first value, 1, would already lie above it.
    const Case cases[] = {
        {"INT rising through the level", kInt, TRACE_EDGE_RISING, 10, {5, 9, 10}, 2},
        {"INT falling to the level is no rise", kInt, TRACE_EDGE_RISING, 10, {12, 10, 11}, -1},
        {"INT falling", kInt, TRACE_EDGE_FALLING, 10, {12, 10, 11}, 1},
        {"INT either way", kInt, TRACE_EDGE_BOTH, 10, {12, 10, 11}, 1},
        {"INT negative values", kInt, TRACE_EDGE_RISING, -5, {-300, -6, -5}, 2},
        {"INT without an edge", kInt, 0, 10, {5, 10, 5, 10}, -1},
        {"SINT signed", kSint, TRACE_EDGE_RISING, 0, {-1, 1}, 1},
        {"DINT rising", kDint, TRACE_EDGE_RISING, 100000, {-100000, 99999, 100001}, 2},
        {"UDINT above two to the 31", kUdint, TRACE_EDGE_RISING, 0x80000000ll, {1, 0x7FFFFFFFll, 0x80000001ll}, 2},
        {"the first value only arms", kInt, TRACE_EDGE_RISING, 10, {20, 30}, -1},
    };
    for (const Case& c : cases) {
        // DINT and UDINT share the 4-byte default; a row with a class of another size has to be
        // added here as well.
        const RTS_UI32 size = c.typeClass == kSint ? 1 : c.typeClass == kInt ? 2 : 4;
        RTS_HANDLE p = Armed(c.typeClass, size, c.edge, static_cast<RTS_UI64>(c.level));
        std::vector<RTS_UI64> raw;
        // Sign extension keeps the low bytes right for each width: -300 becomes FFFFFFFFFFFFFED4,
        // whose low two bytes, FED4, are -300 as an INT.
        for (RTS_I64 v : c.values) raw.push_back(static_cast<RTS_UI64>(v));
        EXPECT_EQ(FiresAt(p, raw), c.firesAt) << c.what;
        TracePacketState state{};
        ASSERT_EQ(TraceMgrPacketGetState(p, &state), ERR_OK);
        // A series that did not fire has still been read, so its state is ARMED_VALUE and not
        // ARMED, even with no edge set.
        EXPECT_EQ(state.TriggerState.State, c.firesAt >= 0 ? TRACE_TRIGGER_STATE_TRIGGERED : TRACE_TRIGGER_STATE_ARMED_VALUE)
            << c.what;
        if (c.firesAt >= 0) {
            // Memory has not changed since the firing value, so there is no new edge here; the
            // answer has to come from the kept state.
            EXPECT_EQ(TraceMgrPacketCheckTrigger(p), ERR_OK) << "triggered stays triggered";
        }
    }
}

TEST_F(Trigger, BooleansFireOnTheirEdgesAndRealsCompareAsTheirType) {
    RTS_HANDLE both = Armed(0, 1, TRACE_EDGE_BOTH, 0);
    EXPECT_EQ(FiresAt<RTS_UI8>(both, {0, 0, 1}), 2);
    // Both edges are armed: 7 to 7 is no change of truth, and 7 to 0 is the fall that fires.
    RTS_HANDLE falling = Armed(0, 1, TRACE_EDGE_BOTH, 0);
    EXPECT_EQ(FiresAt<RTS_UI8>(falling, {7, 7, 0}), 2) << "any non-zero byte is true";
    RTS_HANDLE never = Armed(1, 1, 0, 0);
    EXPECT_EQ(FiresAt<RTS_UI8>(never, {0, 1, 0, 1}), -1);

    RTS_HANDLE real = Armed(14, 4, TRACE_EDGE_RISING, 0);
    const float level = 1.5f;
    // Armed takes the level as an integer, so the bit pattern of 1.5f is written over it in the
    // packet.
    memcpy(static_cast<tracemgr::TracePacket*>(real)->Trigger.Level, &level, 4);
    EXPECT_EQ(FiresAt<float>(real, {-2.0f, 1.25f, 1.5f}), 2);
    // Eight zero bytes are 0.0 as a double, so this level needs no patching. Narrowed to float,
    // 1e-300 would become 0 and fire at index 1; the expected 2 shows a comparison in full width.
    RTS_HANDLE lreal = Armed(15, 8, TRACE_EDGE_FALLING, 0);
    EXPECT_EQ(FiresAt<double>(lreal, {1e300, 1e-300, -1e-300}), 2) << "level 0.0";
    // Ordered comparisons with NaN are false, so after -1.0 has armed the trigger the NaN is not
    // found below 0.0 and counts as a rise.
    RTS_HANDLE nan = Armed(15, 8, TRACE_EDGE_RISING, 0);
    EXPECT_EQ(FiresAt<double>(nan, {-1.0, std::nan("")}), 1) << "a NaN is never above the level: it reaches it";
    RTS_HANDLE text = Armed(16, 4, TRACE_EDGE_BOTH, 0);
    EXPECT_EQ(FiresAt<RTS_UI32>(text, {0, 1, 2}), -1) << "a class without an order never fires";
}

TEST_F(Trigger, ADisabledTriggerIsNotCheckedAndAnUnreadableOneReportsWhy) {
    RTS_HANDLE p = Armed(7, 2, TRACE_EDGE_RISING, 10);
    ASSERT_EQ(TraceMgrPacketDisableTrigger(p), ERR_OK);
    // A disabled trigger has an answer of its own, distinct from the ERR_FAILED of an armed one
    // that has not fired.
    EXPECT_EQ(TraceMgrPacketCheckTrigger(p), ERR_NOT_INITIALIZED);
    ASSERT_EQ(TraceMgrPacketEnableTrigger(p), ERR_OK);

    // Addresses outside the application's areas are not read.
    struct Case {
        const char* what;
        RTS_UI32 flags;
        TraceAreaOffset location;
        const void* absolute;
        RTS_RESULT expected;
    };
    RTS_UI64 outside = 0;
    void* processPointer = &outside;
    // The slot at offset 64 is itself inside the area, so the pointer case can be refused only for
    // where the pointer leads.
    memcpy(memory_ + 64, &processPointer, sizeof(processPointer));
    const Case cases[] = {
        {"an offset beyond the area", TRACE_ADDR_AREA, {255, 1}, nullptr, ERR_FAILED},
        {"an area that does not exist", TRACE_ADDR_AREA, {0, 4}, nullptr, ERR_FAILED},
        {"an area index out of range", TRACE_ADDR_AREA, {0, 77}, nullptr, ERR_FAILED},
        {"an absolute address of the process", TRACE_ADDR_ABSOLUTE, {}, &outside, ERR_FAILED},
        {"a pointer to the process", TRACE_ADDR_AREA | TRACE_ADDR_ABSOLUTE, {64, 1}, nullptr, ERR_FAILED},
        {"no kind at all", TRACE_ADDR_SAMPLED, {}, nullptr, ERR_NOT_SUPPORTED},
        {"a symbol without its variable", TRACE_ADDR_SYMBOLIC, {}, nullptr, ERR_PARAMETER},
        {"a property outside any code area", TRACE_ADDR_PROPERTY, {}, nullptr, ERR_FAILED},
        // Read through other components when they are there; never an error-free read here.
        {"an I/O parameter", TRACE_ADDR_IOPARAM, {}, nullptr, ERR_OK},
        {"a program of no bytes", TRACE_ADDR_BYTECODE, {}, nullptr, ERR_OK},
    };
    for (const Case& c : cases) {
        RTS_HANDLE q = Armed(8, 4, TRACE_EDGE_RISING, 10);
        TraceVariableDesc& v = static_cast<tracemgr::TracePacket*>(q)->Trigger.Variable;
        // Clears what Armed filled in, so that each case is judged by its own flags and location
        // alone.
        v.Address = TraceAddress{};
        v.Address.AddrFlags = c.flags;
        if (c.flags & TRACE_ADDR_AREA) v.Address.Location = c.location;
        // Tests for equality, not for the bit: the pointer case carries both flags and takes its
        // location from the branch above.
        if (c.flags == TRACE_ADDR_ABSOLUTE) v.Address.Address = const_cast<void*>(c.absolute);
        const RTS_RESULT result = TraceMgrPacketCheckTrigger(q);
        // In this table ERR_OK stands for any error at all, not for success.
        if (c.expected == ERR_OK) {
            EXPECT_NE(result, ERR_OK) << c.what;
        } else {
            EXPECT_EQ(result, c.expected) << c.what;
        }
        TracePacketState state{};
        TraceMgrPacketGetState(q, &state);
        EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_ARMED) << c.what << ": nothing read";
    }

    // An absolute address inside the area is read: the first value arms.
    RTS_HANDLE inside = Armed(8, 4, TRACE_EDGE_RISING, 10);
    TraceVariableDesc& v = static_cast<tracemgr::TracePacket*>(inside)->Trigger.Variable;
    v.Address.AddrFlags = TRACE_ADDR_ABSOLUTE | TRACE_ADDR_SAMPLED;
    v.Address.Address = memory_ + 8;
    // A first value and a refused read both answer ERR_FAILED; the state checked below tells them
    // apart.
    EXPECT_EQ(TraceMgrPacketCheckTrigger(inside), ERR_FAILED);
    TracePacketState state{};
    TraceMgrPacketGetState(inside, &state);
    EXPECT_EQ(state.TriggerState.State, TRACE_TRIGGER_STATE_ARMED_VALUE);
    // Its last bytes beyond the area are not.
    v.Address.Address = memory_ + pApp_->AreaSize[1] - 2;
    // A DINT starting two bytes before the end has two of its four bytes outside, so the range
    // check must cover the end of the value and not just its start.
    EXPECT_EQ(TraceMgrPacketCheckTrigger(inside), ERR_FAILED);
}

TEST_F(Trigger, APointerInsideTheApplicationLeadsToTheValue) {
    RTS_HANDLE p = Armed(8, 4, TRACE_EDGE_RISING, 10);
    TraceVariableDesc& v = static_cast<tracemgr::TracePacket*>(p)->Trigger.Variable;
    // Both flags together mean that the area location holds an address, and the value lies where
    // that address points: slot 64 leads to offset 128.
    v.Address.AddrFlags = TRACE_ADDR_AREA | TRACE_ADDR_ABSOLUTE;
    v.Address.Location = TraceAreaOffset{64, 1};
    void* target = memory_ + 128;
    memcpy(memory_ + 64, &target, sizeof(target));
    for (RTS_I32 value : {1, 20}) {
        memcpy(memory_ + 128, &value, 4);
        const RTS_RESULT result = TraceMgrPacketCheckTrigger(p);
        // 1 arms below the level of 10, and 20 passes it and fires.
        EXPECT_EQ(result, value == 20 ? ERR_OK : ERR_FAILED);
    }
}

}  // namespace
