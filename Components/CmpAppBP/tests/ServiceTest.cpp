// The breakpoint service group, called as the service server calls it: requests built with the
// tag writer, replies read with the tag reader.
#include "BreakpointTestSupport.h"

#include "CmpBinTagUtilItf.h"
#include "CmpSrvItf.h"

#include <algorithm>
#include <future>
#include <map>

using namespace bptest;

namespace {

using Bytes = std::vector<RTS_UI8>;

Bytes U16(RTS_UI16 v) { return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8)}; }
Bytes U32(RTS_UI32 v) {
    return {static_cast<RTS_UI8>(v), static_cast<RTS_UI8>(v >> 8), static_cast<RTS_UI8>(v >> 16),
            static_cast<RTS_UI8>(v >> 24)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Child {
    RTS_UI32 id;
    Bytes content;
};

// One tag 129 holding the children in order.
Bytes Group(const std::vector<Child>& children) {
    Bytes buffer(8192);
    BTagWriter w;
    BTagWriterInit(&w, buffer.data(), static_cast<RTS_UI32>(buffer.size()));
    BTagWriterStartTag(&w, 0x81, BTAG_ALIGN_4_0, 0);
    for (const Child& c : children) {
        // Content placed so that it ends on a 4-byte boundary (a u16 first starts 2 bytes after one).
        const BTagAlignment alignment{4, static_cast<RTS_UI16>((4 - c.content.size() % 4) % 4)};
        BTagWriteSingleTag(&w, c.id, alignment, 0, c.content.data(), static_cast<RTS_UI32>(c.content.size()));
    }
    BTagWriterEndTag(&w, 0x81);
    RTS_UI32 size = 0;
    BTagWriterFinish(&w, nullptr, &size);
    buffer.resize(size);
    return buffer;
}

// The data tags of a reply by id (the last of each id), nested ones included.
std::map<RTS_UI32, Bytes> Tags(const Bytes& reply, std::vector<RTS_UI32>* pOrder = nullptr) {
    std::map<RTS_UI32, Bytes> tags;
    if (reply.empty()) return tags;
    BTagReader r;
    Bytes copy = reply;
    BTagReaderInit(&r, copy.data(), static_cast<RTS_UI32>(copy.size()));
    RTS_UI32 parent = 0, id = 0, size = 0;
    RTS_RESULT result = ERR_OK;
    for (RTS_UI8* c = BTagReaderGetFirstTag(&r, &parent, &id, &size, &result); c != nullptr && result == ERR_OK;
         c = BTagReaderGetNextTag(&r, &parent, &id, &size, &result)) {
        tags[id] = Bytes(c, c + size);
        if (pOrder != nullptr) pOrder->push_back(id);
    }
    return tags;
}

RTS_UI16 Le16(const Bytes& b) { return b.size() >= 2 ? static_cast<RTS_UI16>(b[0] | b[1] << 8) : 0xFFFF; }

class Services : public BreakpointTest {
protected:
    // The reply of a service, or nothing with result != ERR_OK.
    Bytes Call(RTS_UI16 serviceId, const Bytes& request, RTS_RESULT* pResult = nullptr) {
        ServiceHeader header{};
        header.ServiceGroup = SRVGROUP_BREAKPOINT;
        header.ServiceId = serviceId;
        header.ContentSize = static_cast<RTS_UI32>(request.size());
        Bytes content = request;
        Bytes reply(4096);
        DataUnit unit{reply.data(), static_cast<RTS_UI32>(reply.size())};
        const RTS_RESULT result =
            AppBPServiceHandler2(0, &header, content.data(), static_cast<RTS_UI32>(content.size()), &unit);
        if (pResult != nullptr) *pResult = result;
        reply.resize(result == ERR_OK ? unit.ulCount : 0);
        return reply;
    }
    Bytes Position(RTS_UI32 offset, std::vector<RTS_UI32> alternatives = {}, RTS_UI32 step = 0) const {
        Bytes p = Cat({U16(0), U16(static_cast<RTS_UI16>(alternatives.size())), U32(step), U32(offset)});
        for (RTS_UI32 a : alternatives) p = Cat({p, U32(a)});
        return p;
    }
    size_t Count() const {
        size_t n = 0;
        for (AppBreakpoint* p = AppBPGetFirst(pApp_, nullptr); p != nullptr; p = AppBPGetNext(pApp_, p, nullptr)) ++n;
        return n;
    }
};

const Child kSessionTag{0x11, U32(kSession)};

TEST_F(Services, ARequestNestedWithoutBoundIsAnsweredNotRecursedInto) {
    // Parent tags 129 nested 100000 deep, each holding the next: 5 bytes a level.
    constexpr int kLevels = 100000;
    std::vector<Bytes> headers;
    RTS_UI32 inner = 0;
    for (int i = 0; i < kLevels; ++i) {
        Bytes header{0x81, 0x01};
        for (RTS_UI32 v = inner;; v >>= 7) {
            header.push_back(static_cast<RTS_UI8>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
            if (v < 0x80) break;
        }
        inner += static_cast<RTS_UI32>(header.size());
        headers.push_back(header);
    }
    // The session and the value lead the request; the service takes them and answers.
    Bytes request = Group({kSessionTag, {0x18, U32(1)}});
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) request.insert(request.end(), it->begin(), it->end());
    RTS_RESULT result = ERR_FAILED;
    Call(SRV_BP_KEEP_EXECPOINTS, request, &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(pApp_->KeepExecutionPoints, 1u);
}

TEST_F(Services, SetAndDeleteABreakpoint) {
    const Bytes original(Code(Site(0)), Code(Site(0)) + 5);
    auto tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0), {Site(1)})}})));
    EXPECT_EQ(Le16(tags[0]), 0);
    EXPECT_EQ(tags.count(BTAG_RESULT), 0u);
    AppBreakpoint* bp = AppBPGetFirst(pApp_, nullptr);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->Type, APPBP_TYPE_BREAKPOINT);
    EXPECT_EQ(bp->Owner, kSession);
    EXPECT_EQ(bp->AltOffset1, Site(1));
    EXPECT_EQ(bp->AltOffset2, APPBP_NO_OFFSET);
    EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], bp));

    // Deleting where nothing stands while others do: 1304; where it stands: no result.
    tags = Tags(Call(SRV_BP_DELETE, Group({kSessionTag, {0x12, Cat({U16(0), U32(Site(2))})}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_NOT_DELETED);
    tags = Tags(Call(SRV_BP_DELETE, Group({kSessionTag, {0x12, Cat({U16(0), U32(Site(0))})}})));
    EXPECT_EQ(tags.count(BTAG_RESULT), 0u);
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Bytes(Code(Site(0)), Code(Site(0)) + 5), original);
    // Without any breakpoint a delete answers nothing either.
    tags = Tags(Call(SRV_BP_DELETE, Group({kSessionTag, {0x12, Cat({U16(0), U32(Site(2))})}})));
    EXPECT_EQ(tags.count(BTAG_RESULT), 0u);
}

TEST_F(Services, ProgramLimitsAndRefusedPositions) {
    const Bytes condition299(299, 0);
    auto tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0))}, {0x15, Bytes(300, 0)}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_CONDITION_TOO_LONG);
    EXPECT_EQ(Count(), 0u);
    tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0))}, {0x16, Bytes(1000, 0)}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_EXECUTE_TOO_LONG);
    EXPECT_EQ(Count(), 0u);
    tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0))}, {0x15, condition299}})));
    EXPECT_EQ(tags.count(BTAG_RESULT), 0u);
    ASSERT_EQ(Count(), 1u);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr)->ConditionCodeSize, 299);
    // Outside the code area, or its last bytes: 1294 and nothing set.
    for (RTS_UI32 offset : {pApp_->AreaSize[0] - 2, 0xFFFFFFF0u, 2u}) {
        tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(offset)}})));
        EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_NOT_SET) << offset;
    }
    tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x12, Cat({U16(1), U16(0), U32(0), U32(8)})}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_NOT_SET);
    EXPECT_EQ(Count(), 1u);
}

TEST_F(Services, ExecutionPointsWithoutPatchAreKeptButAnswer1294) {
    const Bytes original(Code(Site(0)), Code(Site(0)) + 5);
    auto tags = Tags(Call(SRV_BP_SET, Group({kSessionTag, {0x17, {}}, {0x19, U32(42)},
                                               {0x1A, Cat({U16(0), U16(7), U32(Site(0))})}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_NOT_SET);
    AppBreakpoint* bp = AppBPGetFirst(pApp_, nullptr);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->Type, APPBP_TYPE_EXECPOINT);
    EXPECT_EQ(bp->ExecPointInfo, 7);
    EXPECT_EQ(Bytes(Code(Site(0)), Code(Site(0)) + 5), original);
    EXPECT_EQ(pApp_->ExecPointOwner, 42u);
    EXPECT_NE(AppGetOperatingState(pApp_, nullptr) & OS_EXECUTIONPOINTS_ACTIVE, 0u);
}

TEST_F(Services, ExecutionPointsOfAnEarlierClientAreAdoptedOrDropped) {
    constexpr RTS_UI32 kOther = 78;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    // An execution point with patch of another session, owner id 42.
    Call(SRV_BP_SET, Group({{0x11, U32(kOther)}, {0x17, {}}, {0x19, U32(42)}, {0x12, Position(Site(0))}}));
    ASSERT_EQ(Count(), 1u);
    Call(SRV_BP_KEEP_EXECPOINTS, Cat({Group({kSessionTag}), Group({{0x18, U32(1)}})}));
    EXPECT_EQ(pApp_->KeepExecutionPoints, 1u);
    // The stored owner id: adopted, answer 1.
    auto tags = Tags(Call(SRV_BP_ADOPT_EXECPOINTS, Group({kSessionTag, {0x19, U32(42)}})));
    EXPECT_EQ(tags[0x18], U32(1));
    ASSERT_EQ(Count(), 1u);
    EXPECT_EQ(AppBPGetFirst(pApp_, nullptr)->Owner, kSession);
    // Another id: those of other sessions go, answer 0.
    tags = Tags(Call(SRV_BP_ADOPT_EXECPOINTS, Group({{0x11, U32(kOther)}, {0x19, U32(43)}})));
    EXPECT_EQ(tags[0x18], U32(0));
    EXPECT_EQ(Count(), 0u);
}

// Dropping the execution points of an earlier client deletes those, not a breakpoint of the
// same client that stands at the same position.
TEST_F(Services, DroppingExecutionPointsLeavesABreakpointAtTheirPosition) {
    constexpr RTS_UI32 kOther = 78;
    ASSERT_EQ(AppAddSession(pApp_, kOther, 0), ERR_OK);
    // An execution point without patch, then a breakpoint at the same position, both of kOther.
    Call(SRV_BP_SET, Group({{0x11, U32(kOther)}, {0x17, {}}, {0x19, U32(42)}, {0x1A, Cat({U16(0), U16(0), U32(Site(0))})}}));
    Call(SRV_BP_SET, Group({{0x11, U32(kOther)}, {0x12, Position(Site(0))}}));
    ASSERT_EQ(Count(), 2u);
    const auto tags = Tags(Call(SRV_BP_ADOPT_EXECPOINTS, Group({kSessionTag, {0x19, U32(43)}})));
    EXPECT_EQ(tags.at(0x18), U32(0));
    ASSERT_EQ(Count(), 1u);
    const AppBreakpoint* left = AppBPGetFirst(pApp_, nullptr);
    EXPECT_EQ(left->Type, APPBP_TYPE_BREAKPOINT);
    EXPECT_TRUE(AppBPIsPatched(pApp_->AreaAddress[0], left));
}

TEST_F(Services, SessionsRightsAndUnknownIds) {
    // No application for the session: the application group's answer.
    auto tags = Tags(Call(SRV_BP_SET, Group({{0x11, U32(999)}, {0x12, Position(Site(0))}})));
    EXPECT_EQ(tags.count(APP_TAG_NO_APPLICATION), 1u);
    EXPECT_EQ(Count(), 0u);
    // A session tag too short to hold an id.
    tags = Tags(Call(SRV_BP_SET, Group({{0x11, U16(1)}, {0x12, Position(Site(0))}})));
    EXPECT_EQ(tags.count(APP_TAG_NO_APPLICATION), 1u);
    RTS_RESULT result = ERR_OK;
    Call(SRV_BP_FLOW_READ + 100, Group({kSessionTag}), &result);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    // A request shorter than its header says.
    ServiceHeader header{};
    header.ServiceId = SRV_BP_SET;
    header.ContentSize = 100;
    Bytes reply(64);
    DataUnit unit{reply.data(), 64};
    RTS_UI8 content[8] = {};
    EXPECT_EQ(AppBPServiceHandler2(0, &header, content, sizeof(content), &unit), ERR_PARAMETER);
}

TEST_F(Services, CallStackResumePositionAndSingleCycleOfAHaltedApplication) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0), {Site(1)})}}));
    ASSERT_TRUE(Eventually([&] { return Halted(); }));

    std::vector<RTS_UI32> order;
    auto tags = Tags(Call(SRV_BP_CALLSTACK, Group({kSessionTag})), &order);
    ASSERT_EQ(tags.count(0x14), 1u);
    EXPECT_EQ(tags[0x14], Cat({U16(0), U32(Site(0))}));
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ((std::vector<RTS_UI32>(order.begin(), order.begin() + 3)), (std::vector<RTS_UI32>{0x21, 0x14, 0x16}));

    tags = Tags(Call(SRV_BP_SINGLE_CYCLE, Group({kSessionTag, {0x01, {}}})));
    EXPECT_EQ(Le16(tags[BTAG_RESULT]), APPBP_RESULT_HALTED);

    // A resume position outside the code is refused; inside it, the task resumes there.
    auto* context = static_cast<AppDebugContext*>(pApp_->pHaltContext);
    ASSERT_NE(context, nullptr);
    const RTS_UINTPTR ip = context->IP;
    Call(SRV_BP_MOVE_IP, Group({kSessionTag, {0x12, Cat({U16(1), U32(0)})}}));
    Call(SRV_BP_MOVE_IP, Group({kSessionTag, {0x12, Cat({U16(0), U32(pApp_->AreaSize[0])})}}));
    EXPECT_EQ(context->IP, ip);
    Call(SRV_BP_MOVE_IP, Group({kSessionTag, {0x12, Cat({U16(0), U32(Site(1))})}}));
    EXPECT_EQ(context->IP, reinterpret_cast<RTS_UINTPTR>(Code(Site(1))));
}

}  // namespace

namespace {

// A damaged stack whose frame record names itself as the caller's: every step of the walk reads
// well and lands on the same frame. The call stack service answers the frames up to the loop;
// it walked it for ever and held the communication task.
TEST_F(Services, ACallStackWhoseFrameChainLoopsEnds) {
    ASSERT_EQ(app_->Start(), ERR_OK);
    Call(SRV_BP_SET, Group({kSessionTag, {0x12, Position(Site(0), {Site(1)})}}));
    ASSERT_TRUE(Eventually([&] { return Halted(); }));
    auto* task = static_cast<IecTask*>(pApp_->hHaltedTask);
    IecTaskContext saved{};
    ASSERT_EQ(IecTaskGetContext(task, &saved), ERR_OK);
    // The instance slot, the frame record {the frame itself, a return address in the code}.
    static RTS_UINTPTR frame[3];
    frame[0] = 0;
    frame[1] = reinterpret_cast<RTS_UINTPTR>(&frame[1]);
    frame[2] = reinterpret_cast<RTS_UINTPTR>(Code(Site(0)));
    IecTaskContext looping{saved.IP, reinterpret_cast<RTS_UINTPTR>(&frame[1]), saved.SP};
    ASSERT_EQ(IecTaskSetContext(task, &looping), ERR_OK);
    auto reply = std::async(std::launch::async, [&] { return Call(SRV_BP_CALLSTACK, Group({kSessionTag})); });
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the call stack service walks a looping frame chain for ever";
        std::_Exit(1);
    }
    std::vector<RTS_UI32> order;
    Tags(reply.get(), &order);
    EXPECT_EQ(std::count(order.begin(), order.end(), 0x21u), 1) << "the first frame: its caller's does not lie above it";
    IecTaskSetContext(task, &saved);
}

}  // namespace
