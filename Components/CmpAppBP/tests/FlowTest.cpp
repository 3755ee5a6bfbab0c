// Flow control on the running test application: positions of MainTask configured through
// service 50, recorded in one cycle and read through service 51.
#include "BreakpointTestSupport.h"

#include "CmpBinTagUtilItf.h"
#include "Mon2Assembler.h"

using namespace bptest;

namespace {

using Bytes = std::vector<RTS_UI8>;

void Put16(Bytes* b, RTS_UI16 v) {
    b->push_back(static_cast<RTS_UI8>(v));
    b->push_back(static_cast<RTS_UI8>(v >> 8));
}
void Put32(Bytes* b, RTS_UI32 v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<RTS_UI8>(v >> (8 * i)));
}

// A tag whose content ends on a 4-byte boundary.
void Data(BTagWriter* w, RTS_UI32 id, const Bytes& content) {
    const BTagAlignment alignment{4, static_cast<RTS_UI16>((4 - content.size() % 4) % 4)};
    BTagWriteSingleTag(w, id, alignment, 0, content.data(), static_cast<RTS_UI32>(content.size()));
}

Bytes Finish(BTagWriter* w, Bytes buffer) {
    RTS_UI32 size = 0;
    EXPECT_EQ(BTagWriterFinish(w, nullptr, &size), ERR_OK);
    buffer.resize(size);
    return buffer;
}

// A value program of one value: Kind 1 reads `size` bytes where the monitoring program points.
Bytes ReadValue(RTS_UI16 id, RTS_UI16 size, const velmora::test::Mon2Code& address) {
    Bytes buffer(1024);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
    BTagWriterStartTag(&w, 0x83, BTAG_ALIGN_4_0, 0);
    Bytes head;
    Put16(&head, 1);
    Put16(&head, size);
    Put16(&head, id);
    head.resize(head.size() + size);
    Data(&w, 0x13, head);
    Bytes program;
    Put16(&program, static_cast<RTS_UI16>(address.size()));
    program.insert(program.end(), address.begin(), address.end());
    Data(&w, 0x18, program);
    BTagWriterEndTag(&w, 0x83);
    return Finish(&w, buffer);
}

class Flow : public BreakpointTest {
protected:
    RTS_UI32 MainIndex() const {
        IecTask* main = IecTaskGetHandle("App1", "MainTask", nullptr);
        for (RTS_UI32 i = 0; i < 8; ++i) {
            if (IecTaskGetByIndex(pApp_, i, nullptr) == main) return i;
        }
        ADD_FAILURE() << "no MainTask";
        return 0;
    }
    Bytes Call(RTS_UI16 serviceId, Bytes request) {
        ServiceHeader header{};
        header.ServiceGroup = SRVGROUP_BREAKPOINT;
        header.ServiceId = serviceId;
        header.ContentSize = static_cast<RTS_UI32>(request.size());
        Bytes reply(4096);
        DataUnit unit{reply.data(), static_cast<RTS_UI32>(reply.size())};
        EXPECT_EQ(AppBPServiceHandler2(0, &header, request.data(), header.ContentSize, &unit), ERR_OK);
        reply.resize(unit.ulCount);
        return reply;
    }
    // Service 50 with one position at the site, re-armed at the next one, and its value program.
    struct Position {
        RTS_UI32 site;
        Bytes program;
        RTS_UI32 flowId = 0xFFFFFFFFu;
        RTS_UI16 mode = 0;
        Bytes condition = {};  // tag 19: the instance the position is bound to
    };
    // The positions of one client (its application session); `padding` bytes of a tag the
    // service steps over lead the request.
    Bytes Configure(const std::vector<Position>& positions, RTS_UI32 session = kSession, RTS_UI32 padding = 0) {
        Bytes buffer(8192 + padding);
        BTagWriter w;
        BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
        if (padding != 0) Data(&w, 0x7F, Bytes(padding, 0));
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
        Bytes sessionTag;
        Put32(&sessionTag, session);
        Put32(&sessionTag, MainIndex());
        Data(&w, 0x11, sessionTag);
        BTagWriterStartTag(&w, 0x82, BTAG_ALIGN_4_0, 0);
        for (const Position& p : positions) {
            Bytes position;
            Put16(&position, 0);
            Put16(&position, 1);
            Put32(&position, 0);
            Put32(&position, p.site);
            Put32(&position, p.site + 5);
            Data(&w, 0x12, position);
            Bytes group;
            Put32(&group, p.flowId);
            Put16(&group, p.mode);
            Data(&w, 0x14, group);
            if (!p.condition.empty()) Data(&w, 0x13, p.condition);
            Data(&w, 0x15, p.program);
        }
        BTagWriterEndTag(&w, 0x82);
        BTagWriterEndTag(&w, 0x81);
        return Call(SRV_BP_FLOW_CONFIG, Finish(&w, buffer));
    }
    // Service 51 for the positions in one request: the contents of the tags 23 in reply order.
    // Every request arms the next cycle once it is answered, so the positions of one recorded
    // cycle are read together, as a client does.
    std::vector<Bytes> ReadAll(const std::vector<RTS_UI32>& sites) {
        Bytes buffer(1024);
        BTagWriter w;
        BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
        BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
        Bytes session;
        Put32(&session, kSession);
        Data(&w, 0x11, session);
        for (RTS_UI32 site : sites) {
            Bytes position;
            Put16(&position, 0);
            Put16(&position, 0xFFFF);
            Put32(&position, site);
            Put32(&position, 0xFFFFFFFFu);
            Data(&w, 0x16, position);
        }
        BTagWriterEndTag(&w, 0x81);
        Bytes reply = Call(SRV_BP_FLOW_READ, Finish(&w, buffer));
        BTagReader r;
        BTagReaderInit(&r, reply.data(), static_cast<RTS_UI32>(reply.size()));
        RTS_UI32 parent = 0, id = 0, size = 0;
        RTS_RESULT result = ERR_OK;
        std::vector<Bytes> values;
        for (RTS_UI8* c = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); c != nullptr && result == ERR_OK;
             c = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
            if (id == 0x17) values.emplace_back(c, c + size);
        }
        return values;
    }
    Bytes Read(RTS_UI32 site) {
        std::vector<Bytes> values = ReadAll({site});
        return values.empty() ? Bytes{} : values.front();
    }
    // A value program that reads MainTask's cycle counter.
    velmora::test::Mon2Code CycleCounter() const {
        return velmora::test::Mon2Asm(
            "PUSH32 ${counter}", {{"counter", reinterpret_cast<uintptr_t>(app_->Address("TestAppMainCycles"))}});
    }
    // The cycle armed by a configuration or a read has been recorded.
    bool Recorded() const { return (__atomic_load_n(&pApp_->FlowFlags, __ATOMIC_ACQUIRE) & APPBP_FLOW_ARMED) == 0; }
};

RTS_UI16 U16At(const Bytes& b, size_t at) { return static_cast<RTS_UI16>(b[at] | b[at + 1] << 8); }
RTS_UI32 U32At(const Bytes& b, size_t at) {
    return static_cast<RTS_UI32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<RTS_UI32>(b[at + 3]) << 24);
}

TEST_F(Flow, TheValuesOfOneCycleAreRecordedAndRead) {
    const std::vector<RTS_UI8> original(Code(Site(0)), Code(Site(0)) + 5);
    const velmora::test::Mon2Code counter = velmora::test::Mon2Asm(
        "PUSH32 ${counter}", {{"counter", reinterpret_cast<uintptr_t>(app_->Address("TestAppMainCycles"))}});
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > 2; }));

    // One position of MainTask whose value program reads the cycle counter.
    Configure({{Site(0), ReadValue(7, 4, counter)}});
    EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    // The cycle is recorded and its breakpoints are gone.
    EXPECT_EQ(std::vector<RTS_UI8>(Code(Site(0)), Code(Site(0)) + 5), original);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    const RTS_UI32 now = Cycles();
    Bytes value = Read(Site(0));
    ASSERT_GE(value.size(), 10u);
    EXPECT_EQ(U16At(value, 0), 7);
    EXPECT_EQ(U16At(value, 2), 1);
    EXPECT_EQ(U16At(value, 4), 4);
    const RTS_UI32 recorded = U32At(value, 6);
    EXPECT_GT(recorded, 2u);
    EXPECT_LE(recorded, now);
    // Reading armed the next cycle: a later value.
    ASSERT_TRUE(Eventually([&] { return Recorded() && Cycles() > now + 1; }));
    value = Read(Site(0));
    ASSERT_GE(value.size(), 10u);
    EXPECT_GT(U32At(value, 6), recorded);

    // An empty configuration removes the client's positions and ends flow control. It would wait
    // a second at most for the cycle the read armed; the test waits for it with its own bound.
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    Configure({});
    EXPECT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
    EXPECT_EQ(pApp_->FlowEnabled, 0u);
    EXPECT_TRUE(Read(Site(0)).empty());
}

}  // namespace

namespace {

TEST_F(Flow, AGroupIsArmedByItsEntryAndRemovedByItsExit) {
    const velmora::test::Mon2Code counter = velmora::test::Mon2Asm(
        "PUSH32 ${counter}", {{"counter", reinterpret_cast<uintptr_t>(app_->Address("TestAppMainCycles"))}});
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > 2; }));
    // The cycle passes the entry, the exit, then the member: the exit removes the member first.
    Configure({{Site(0), ReadValue(1, 4, counter), 5, APPBP_FLOW_MODE_ENTRY},
               {Site(1), ReadValue(2, 4, counter), 5, APPBP_FLOW_MODE_EXIT},
               {Site(2), ReadValue(3, 4, counter), 5, 0}});
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    // The cycle's end took its flow breakpoints away.
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr), nullptr);
    // One read for the three: it arms the next cycle, whose entry would start the group again.
    const std::vector<Bytes> values = ReadAll({Site(0), Site(1), Site(2)});
    ASSERT_EQ(values.size(), 3u);
    const Bytes& entry = values[0];
    const Bytes& exit = values[1];
    const Bytes& member = values[2];
    ASSERT_GE(entry.size(), 10u);
    ASSERT_GE(exit.size(), 10u);
    ASSERT_GE(member.size(), 10u);
    EXPECT_EQ(U16At(entry, 2), 1);
    EXPECT_EQ(U16At(exit, 2), 1);
    EXPECT_EQ(U16At(member, 2), 0);
    // Between the entry and the exit the cycle counter went up by one.
    EXPECT_EQ(U32At(exit, 6), U32At(entry, 6) + 1);
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    Configure({});
    EXPECT_EQ(pApp_->FlowEnabled, 0u);
}

TEST_F(Flow, TwoClientsKeepTheirPositionsAndTheirValues) {
    constexpr RTS_UI32 kOther = kSession + 1;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    const velmora::test::Mon2Code counter = velmora::test::Mon2Asm(
        "PUSH32 ${counter}", {{"counter", reinterpret_cast<uintptr_t>(app_->Address("TestAppMainCycles"))}});
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > 2; }));
    // The first client's request fits a pool block, or needs one of its own on the heap; the
    // second one's is laid out otherwise, so that nothing of it stands where the first one's did.
    for (RTS_UI32 padding : {0u, APPBP_FLOW_REQUEST_BLOCK}) {
        SCOPED_TRACE(testing::Message() << "padding " << padding);
        Configure({{Site(0), ReadValue(7, 4, counter)}}, kSession, padding);
        ASSERT_TRUE(Eventually([&] { return Recorded(); }));
        Configure({{Site(2), ReadValue(9, 4, counter)}}, kOther, 64);
        ASSERT_TRUE(Eventually([&] { return Recorded(); }));
        // The first client's position still reports its own value, recorded in the last cycle.
        const Bytes value = Read(Site(0));
        ASSERT_GE(value.size(), 10u);
        EXPECT_EQ(U16At(value, 0), 7);
        EXPECT_EQ(U16At(value, 2), 1);
        EXPECT_EQ(U16At(value, 4), 4);
        ASSERT_TRUE(Eventually([&] { return Recorded(); }));
        Configure({}, kOther);
        ASSERT_TRUE(Eventually([&] { return Recorded(); }));
        Configure({}, kSession);
    }
    EXPECT_EQ(pApp_->FlowEnabled, 0u);
}

TEST_F(Flow, APositionWhoseInstanceCannotBeReadIsNotReached) {
    const velmora::test::Mon2Code counter = velmora::test::Mon2Asm(
        "PUSH32 ${counter}", {{"counter", reinterpret_cast<uintptr_t>(app_->Address("TestAppMainCycles"))}});
    ASSERT_EQ(app_->Start(), ERR_OK);
    // The client's frame offset names memory the task may not read.
    RTS_UI32 frameOffset = 0;
    void* page = UnreadablePageAtMainSite(&frameOffset);
    ASSERT_NE(page, nullptr);
    // Bound to an instance whose pointer the client says lies where the task may not read.
    Bytes condition;
    Put32(&condition, 0xFFFFFFFFu);
    Put16(&condition, 0);
    Put16(&condition, 0);
    Put32(&condition, 0);
    Put32(&condition, frameOffset);
    Put32(&condition, 0);
    Position position{Site(0), ReadValue(7, 4, counter)};
    position.condition = condition;
    Configure({position});
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    const RTS_UI32 now = Cycles();
    EXPECT_TRUE(Eventually([&] { return Cycles() > now + 2; })) << "the task goes on";
    EXPECT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_EXCEPTION, 0u);
    // Read live, never reached.
    const Bytes value = Read(Site(0));
    ASSERT_GE(value.size(), 10u);
    EXPECT_EQ(U16At(value, 2), 0);
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    Configure({});
    munmap(page, 4096);
}

}  // namespace

namespace {

// The preparation of a download, a reset and a task that would not stop delete every breakpoint
// with owner 0: the flow positions of the clients go with them, since they name places in code
// that is about to be replaced, and arming them in the new code would patch wherever they fall.
TEST_F(Flow, DeletingEverythingAlsoEndsEveryClientsFlowPositions) {
    constexpr RTS_UI32 kOther = kSession + 1;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    Configure({{Site(0), ReadValue(7, 4, CycleCounter())}});
    Configure({{Site(2), ReadValue(9, 4, CycleCounter())}}, kOther);
    ASSERT_NE(AppBPFlowFind(pApp_, 0, Site(0), 0xFFFF, 0xFFFFFFFFu), nullptr);
    ASSERT_NE(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
    EXPECT_EQ(AppBPDeleteAllWithExecutionpoints(pApp_, 0), ERR_OK);
    EXPECT_EQ(AppBPFlowFind(pApp_, 0, Site(0), 0xFFFF, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AppBPFlowFind(pApp_, 0, Site(2), 0xFFFF, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
    EXPECT_EQ(pApp_->FlowEnabled, 0u);
    EXPECT_EQ(pApp_->pFlowRequest, nullptr);
}


// Flow control that ends while the flow task stands inside its armed cycle (between its begin and
// its end slot; a download's preparation, a reset or the end of the client's session): the end
// slot is no longer called for it, so the cycle must not stay marked as running. Marked, every
// later configuration waited for it and was refused as pending, and flow control of the
// application never worked again.
TEST_F(Flow, FlowControlEndedInsideAnArmedCycleCanBeConfiguredAgain) {
    for (RTS_UI32 owner : {0u, kSession}) {
        SCOPED_TRACE(testing::Message() << "deleted by owner " << owner);
        Configure({{Site(0), ReadValue(7, 4, CycleCounter())}});
        ASSERT_EQ(pApp_->FlowEnabled, 1u);
        // The flow task has passed its begin slot and is inside the armed cycle.
        __atomic_store_n(&pApp_->FlowInCycle, 1u, __ATOMIC_RELEASE);
        EXPECT_EQ(AppBPDeleteAll(pApp_, owner), ERR_OK);
        ASSERT_EQ(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
        // The client configures again: accepted, its position is there and flow control runs.
        Configure({{Site(1), ReadValue(8, 4, CycleCounter())}});
        EXPECT_NE(AppBPFlowFind(pApp_, 0, Site(1), 0xFFFF, 0xFFFFFFFFu), nullptr);
        EXPECT_EQ(pApp_->FlowEnabled, 1u);
        EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_FLOW_ACTIVE, 0u);
        __atomic_and_fetch(&pApp_->FlowFlags, ~APPBP_FLOW_ARMED, __ATOMIC_SEQ_CST);
        Configure({});
        __atomic_store_n(&pApp_->FlowInCycle, 0u, __ATOMIC_RELEASE);
    }
}

// A flow position where another client's breakpoint stands armed: arming finds that breakpoint
// and must leave its instance binding alone; rebound (here: unbound), it halted the task in
// every instance.
TEST_F(Flow, ArmingAtAnotherClientsBreakpointLeavesItsBindingAlone) {
    constexpr RTS_UI32 kOther = kSession + 1;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    ASSERT_EQ(app_->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return Cycles() > 2; }));
    // Bound to an instance that no frame of MainTask works on: it never halts.
    const AppBPCondition bound{0xFFFFFFFFu, APPBP_HITCOUNT_NONE, 1, 0, 16, 0};
    const AppBreakpointRequest r = Request(Site(0), APPBP_TYPE_BREAKPOINT, Site(1), kOther);
    AppBreakpoint* bp = nullptr;
    ASSERT_EQ(AppBPCreate(&r, 1, &bp, &bound, nullptr, 0, nullptr, 0), ERR_OK);
    ASSERT_NE(bp, nullptr);
    Configure({{Site(0), ReadValue(7, 4, CycleCounter())}});
    ASSERT_TRUE(Eventually([&] { return Halted() || Recorded(); }));
    const RTS_UI32 now = Cycles();
    ASSERT_TRUE(Eventually([&] { return Halted() || Cycles() > now + 3; }));
    EXPECT_FALSE(Halted());
    {
        // A step-over breakpoint may stand before it for a moment.
        appbp::ListLock lock(pApp_);
        bool listed = false;
        for (AppBreakpoint* p = AppBPGetFirst(pApp_, nullptr); p != nullptr; p = AppBPGetNext(pApp_, p, nullptr)) {
            listed = listed || p == bp;
        }
        ASSERT_TRUE(listed);
        EXPECT_EQ(bp->CondArea, 1);
        EXPECT_EQ(bp->CondOffset, 0u);
        EXPECT_EQ(bp->CondFrameOffset, 16u);
    }
    if (Halted()) return;
    ASSERT_TRUE(Eventually([&] { return Recorded(); }));
    Configure({});
}

}  // namespace
