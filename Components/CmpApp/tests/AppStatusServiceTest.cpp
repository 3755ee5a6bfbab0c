// The status and area services through the service server: the status with its debug position
// and breakpoint hits reported once, addresses as area and offset, the start of an area, and the
// info block read only as far as its area and the reply reach.
#include "AppTestSupport.h"

#include <cstring>

using namespace apptest;
using velmora::test::Bytes;
using velmora::test::ServiceReply;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

class AppStatus : public AppTest {
protected:
    // An application with a loaded program: data area 0 (256 bytes) and code area 2 (4096 bytes),
    // logged in on the channel.
    void SetUp() override {
        AppTest::SetUp();
        P().userManager = true;
    }
    void StartWithProgram() {
        Start();
        app_ = Create("App");
        ASSERT_NE(app_, nullptr);
        std::vector<AppAreaListEntry> areas{{256, 0, DA_DATA}, {4096, 2, DA_CODE}};
        RTS_UI32 results[2] = {};
        const RTS_GUID guid{0xDA7A, 1, 2, {3}};
        ASSERT_EQ(AppAllocAreas(app_, areas.data(), 2, &guid, 0, results, sizeof(results)), ERR_OK);
        AppSetOperatingState(app_, OS_PROGRAM_LOADED);
        session_ = Login("App");
        ASSERT_NE(session_, 0u);
    }
    static RTS_UI32 Address(const void* p) { return static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(p)); }
    static Bytes AreaAndOffset(RTS_UI16 area, RTS_UI32 offset) {
        Bytes b(6);
        memcpy(b.data(), &area, 2);
        memcpy(b.data() + 2, &offset, 4);
        return b;
    }
    ApplicationRecord* app_ = nullptr;
    RTS_UI32 session_ = 0;
};

TEST_F(AppStatus, StatusReportsStatePositionAndEachBreakpointHitOnce) {
    P().breakpointList = true;
    P().operationMode = 2;
    P().hitCount = 7;
    AppBreakpoint bp{};
    bp.Type = APPBP_TYPE_BREAKPOINT;
    bp.Area = 2;
    bp.Offset = 0x40;
    bp.Flags = 0x3 | 0x100;
    bp.HitCount = 1;
    AppBreakpoint flow{};
    flow.Type = APPBP_TYPE_FLOW;
    P().breakpoints = {bp, flow};
    StartWithProgram();

    // No task halted: neither a position nor, for 0x18, the instance.
    const Bytes request = TagBuilder().Begin(0x81).U32(0x11, session_).Data(0x18, {}).End().Build();
    ServiceReply reply = Call(SRV_APP_STATUS, request);
    ASSERT_TRUE(reply.wellFormed);
    ASSERT_EQ(reply.tags.size(), 2u);
    const Tag& status = reply.tags[0];
    ASSERT_EQ(status.id, 0x82u);
    const Tag* state = status.Find(0x13);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->position % 4, 2u);
    EXPECT_EQ(state->U16(), 0);
    EXPECT_EQ(state->U32(2), app_->State);
    EXPECT_EQ(state->U32(6), app_->OperatingState);
    ASSERT_NE(status.Find(0x1B), nullptr);
    EXPECT_EQ(status.Find(0x1B)->U32(), app_->tLastStateChange);
    EXPECT_EQ(status.Find(0x14), nullptr);
    EXPECT_EQ(status.Find(0x16), nullptr);
    EXPECT_EQ(status.Find(0x15)->U32(), 7u);
    EXPECT_EQ(reply.tags[1].id, 0x32u);
    EXPECT_EQ(reply.tags[1].U32(), 2u);
    // Only the breakpoint, not the flow entry; its hit bits go after this report.
    std::vector<const Tag*> hits;
    for (const Tag& t : status.children) {
        if (t.id == 0x20) hits.push_back(&t);
    }
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->U16(0), 2);
    EXPECT_EQ(hits[0]->U16(2), 0x103);
    EXPECT_EQ(hits[0]->U32(4), 0x40u);
    EXPECT_EQ(hits[0]->U32(8), 1u);
    EXPECT_EQ(P().breakpoints[0].Flags, 0x100);

    // A halted task: its position, instance; the next status shows the breakpoint without its hit.
    P().halted = true;
    P().haltedAt = AppBPCallstackEntry{0x44, 0x10, 2, 0};
    reply = Call(SRV_APP_STATUS, request);
    ASSERT_FALSE(reply.tags.empty());
    EXPECT_EQ(reply.tags[0].Find(0x14)->content, AreaAndOffset(2, 0x44));
    EXPECT_EQ(reply.tags[0].Find(0x16)->content, AreaAndOffset(0, 0x10));
    EXPECT_EQ(reply.tags[0].Find(0x20)->U16(2), 0x100);

    // 0x18 before any application: an empty reply. An unknown session: only the lookup's tag.
    EXPECT_TRUE(Call(SRV_APP_STATUS, TagBuilder().Begin(0x81).Data(0x18, {}).End().Build()).content.empty());
    reply = Call(SRV_APP_STATUS, TagBuilder().Begin(0x81).U32(0x11, session_ + 1).End().Build());
    EXPECT_EQ(reply.content, TagBuilder().U16(APP_TAG_NO_APPLICATION, ERR_APP_NO_SESSION).Build());
}

TEST_F(AppStatus, AddressesTranslateToAreasAndAreasToAddresses) {
    StartWithProgram();
    RTS_UI8* code = app_->AreaAddress[2];
    ASSERT_NE(code, nullptr);

    // Two addresses, two parents in order; one outside every area leaves its parent empty.
    Bytes pair1(8), pair2(8);
    const RTS_UI32 inside = Address(code + 12), outside = 16;
    memcpy(pair1.data(), &session_, 4);
    memcpy(pair1.data() + 4, &inside, 4);
    memcpy(pair2.data(), &session_, 4);
    memcpy(pair2.data() + 4, &outside, 4);
    ServiceReply reply =
        Call(SRV_APP_AREA_OFFSET, TagBuilder().Begin(0x81).Data(0x11, pair1).Data(0x11, pair2).End().Build());
    ASSERT_EQ(reply.tags.size(), 2u);
    EXPECT_EQ(reply.tags[0].Find(0x14)->content, AreaAndOffset(2, 12));
    EXPECT_EQ(reply.tags[1].id, 0x82u);
    EXPECT_TRUE(reply.tags[1].children.empty());

    reply = Call(SRV_APP_AREA_ADDRESS, TagBuilder().Begin(0x81).U32(0x11, session_).U32(0x13, 2).End().Build());
    ASSERT_NE(reply.Find(0x14), nullptr);
    EXPECT_EQ(reply.Find(0x14)->U32(), Address(code));
    // Area 10, an empty area and no area index: 771 only.
    for (const Bytes& request : {TagBuilder().Begin(0x81).U32(0x11, session_).U32(0x13, 10).End().Build(),
                                 TagBuilder().Begin(0x81).U32(0x11, session_).U32(0x13, 1).End().Build(),
                                 TagBuilder().Begin(0x81).U32(0x11, session_).End().Build()}) {
        EXPECT_EQ(Call(SRV_APP_AREA_ADDRESS, request).content, TagBuilder().U16(1, 771).Build());
    }
}

TEST_F(AppStatus, TheInfoBlockIsCopiedByItsLengthWordWithinItsArea) {
    StartWithProgram();
    RTS_UI8* data = app_->AreaAddress[0];
    app_->AreaInfoRef = AppLocationRef{1, 0, 200};
    const auto request = [](const char* name) { return TagBuilder().Begin(0x81).Text(0x10, name).End().Build(); };
    // The reply 0x87 {result 1281} alone.
    const auto missing = [](const ServiceReply& reply) {
        const Tag* result = reply.tags.size() == 1 ? reply.tags[0].Find(0xFF7F) : nullptr;
        return result != nullptr && reply.tags[0].id == 0x87 && reply.tags[0].children.size() == 1 &&
               result->U16() == 1281;
    };
    struct Case {
        RTS_UI32 length;
        bool copied;
    };
    // 56 bytes reach exactly to the area's end; one more, a length below its own word or a
    // length far beyond the area are not believed.
    for (const Case& c : {Case{12, true}, Case{56, true}, Case{57, false}, Case{2, false}, Case{0xFFFFFFF0u, false}}) {
        SCOPED_TRACE(c.length);
        memset(data + 200, 0xAB, 56);
        memcpy(data + 200, &c.length, 4);
        const ServiceReply reply = Call(SRV_APP_READ_INFO_BLOCK, request("App"));
        if (!c.copied) {
            EXPECT_TRUE(missing(reply));
            continue;
        }
        const Tag* block = reply.Find(0x87) != nullptr ? reply.Find(0x87)->Find(5) : nullptr;
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->position % 4, 2u);
        ASSERT_GE(block->content.size(), c.length);
        EXPECT_EQ(Bytes(block->content.begin(), block->content.begin() + c.length), Bytes(data + 200, data + 200 + c.length));
    }
    EXPECT_FALSE(Logged("lies outside its area").empty());
    EXPECT_TRUE(missing(Call(SRV_APP_READ_INFO_BLOCK, request("Nobody"))));
    app_->AreaInfoRef.bValid = 0;
    EXPECT_TRUE(missing(Call(SRV_APP_READ_INFO_BLOCK, request("App"))));

    // A block larger than the reply space: 1281, never a reply cut off.
    app_->AreaInfoRef = AppLocationRef{1, 2, 0};
    const RTS_UI32 big = 4096;
    memcpy(app_->AreaAddress[2], &big, 4);
    EXPECT_TRUE(missing(Call(SRV_APP_READ_INFO_BLOCK, request("App"))));

    // The view right on the application is asked.
    P().user.refusals["Device.PlcLogic.App"] = ERR_ACCESS_DENIED;
    const ServiceReply refused = Call(SRV_APP_READ_INFO_BLOCK, request("App"));
    EXPECT_EQ(refused.Find(0x87), nullptr);
    EXPECT_NE(refused.Find(0x83), nullptr) << "the access-error block";
}

}  // namespace
