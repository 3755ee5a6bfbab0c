// The test application's visualisation behind the service group, in the test process: the
// application is loaded as a download loads it (IecRuntime) into a runtime with the visualisation
// handler, the bitmap pool and CmpVisuServer, and its task "VisuTask" runs every 50 ms. A client
// registers, is taken over, fetches its frames (in parts for the large-frame variant), posts a
// mouse-down that changes the next frame, and goes with its channel. The variants that start a
// visualisation call the components that start it.
#include "CmpAppItf.h"
#include "CmpBitmapPoolItf.h"
#include "CmpSrvItf.h"
#include "CmpVisuServerInternal.h"
#include "IecRuntime.h"
#include "PeerComponent.h"
#include "ServiceClient.h"
#include "SysTimeRtcItf.h"
#include "TestAppVisu.h"
#include "VisuFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

using velmora::test::Bytes;
using velmora::test::DecodeFrame;
using velmora::test::DrawnFrame;
using velmora::test::Eventually;
using velmora::test::Words;
using velmora::test::IecLoadedApp;
using velmora::test::IecRuntime;
using velmora::test::IecRuntimeOptions;
using velmora::test::Tag;
using velmora::test::TagBuilder;

namespace {

// Call sends each request on this channel, so removing the channel's clients in the first test
// hits the client registered there.
constexpr RTS_UI32 kChannel = 3;
constexpr const char* kApp = "VisuApp";

// --- the components a start calls (on the application's task) -----------------------------------
std::mutex g_lock;
// Written by the peer functions on the application's task and read by the test, so access goes
// through g_lock. Entries keep the order of the calls, which the tests check with the first and
// last entry.
std::vector<std::string> g_calls;
void Called(const std::string& call) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(call);
}
// Hands out a copy taken under the lock, so a test can index or compare it while the task goes on
// adding calls.
std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_calls;
}
// The handle given out is a recognisable number, not a pointer to anything. It comes back in the
// entry that DestroyTargetvisuInstance writes, in decimal: 0x7777 gives "Destroy:30583".
RTS_RESULT CreateTargetvisuInstance(const char* pszApplication, const void*, RTS_HANDLE* phInstance) {
    Called(std::string("Create:") + pszApplication);
    *phInstance = reinterpret_cast<RTS_HANDLE>(0x7777);
    return ERR_OK;
}
RTS_RESULT DestroyTargetvisuInstance(RTS_HANDLE hInstance) {
    Called("Destroy:" + std::to_string(reinterpret_cast<RTS_UINTPTR>(hInstance)));
    return ERR_OK;
}
RTS_RESULT WebServerRequestRunning() {
    Called("WebRequest");
    return ERR_OK;
}
RTS_RESULT PeerEntry(ComponentEntryRecord* pRecord) {
    return velmora::test::EnterPeer(pRecord, 0x7E58,
                                    {VELMORA_PEER_ROW(CreateTargetvisuInstance), VELMORA_PEER_ROW(DestroyTargetvisuInstance),
                                     VELMORA_PEER_ROW(WebServerRequestRunning)});
}

class VisuTestApp : public ::testing::Test {
protected:
    // Loads the given variant of the application and returns once its first cycle has configured
    // the event buffer. The call list is global and outlives a fixture, so it is emptied before
    // the runtime can add to it.
    void Start(const std::string& variant = "") {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_calls.clear();
        }
        IecRuntimeOptions options;
        options.components = {{"SysTimeRtc", SysTimeRtc__Entry, 1},
                              {"CmpBitmapPool", CmpBitmapPool__Entry, 0},
                              {"CmpVisuHandler", CmpVisuHandler__Entry, 0},
                              {"CmpVisuServer", CmpVisuServer__Entry, 0},
                              {"VisuStarters", PeerEntry, 0}};
        runtime_ = std::make_unique<IecRuntime>(options);
        ASSERT_TRUE(runtime_->Started()) << runtime_->Error();
        app_ = runtime_->LoadTestApp(kApp, {}, variant);
        ASSERT_NE(app_, nullptr) << runtime_->Error();
        ASSERT_EQ(app_->Start(), ERR_OK);
        // The first cycle counts itself before it configures the event buffer: its result is
        // what shows that the configuration ran.
        ASSERT_TRUE(Eventually([&] { return app_->Read<RTS_UI32>("TestAppVisuConfigureResult") != 0xFFFFFFFFu; }, 60000));
    }
    // The application was loaded by the runtime, so it is released first, while the runtime still
    // exists.
    void TearDown() override {
        app_.reset();
        runtime_.reset();
    }

    struct Reply {
        RTS_RESULT result;
        std::vector<Tag> tags;
        // Searches the top level of the reply only and returns the first match. Nested tags are
        // reached through the Find of the tag that was found.
        std::optional<Tag> Find(RTS_UI32 id) const {
            for (const Tag& t : tags) {
                if (t.id == id) return t;
            }
            return std::nullopt;
        }
    };
    // Calls the group's handler directly on the test's thread. The extra zero byte gives an empty
    // request real memory, while the header and the length argument still carry the true content
    // size. The reply space is made of 32-bit words for alignment and rounded up: 8192 bytes get
    // 2049 words.
    Reply Call(RTS_UI16 service, const Bytes& content, RTS_UI32 replySize = 8192) {
        ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_VISU, service, 0,
                             static_cast<RTS_UI32>(content.size()), 0, 0};
        Bytes request = content;
        request.push_back(0);
        std::vector<RTS_UI32> space(replySize / 4 + 1);
        DataUnit reply{reinterpret_cast<RTS_UI8*>(space.data()), replySize};
        Reply r{HandleVisuService(kChannel, &header, request.data(), static_cast<RTS_UI32>(content.size()), &reply), {}};
        velmora::test::ParseTags(Bytes(reply.pData, reply.pData + reply.ulCount), &r.tags);
        return r;
    }
    // Returns 99 when the reply has no state tag. No test waits for that number, so a missing
    // answer can't pass as one of the states 0, 1 or 3.
    RTS_UI32 State(VishClientId client) {
        const auto tag = Call(SRV_VISU_ISREGISTERED, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build()).Find(3);
        return tag ? tag->U32() : 99;
    }
    // A client taken over by the application's visualisation.
    VishClientId Client() {
        // Registration alone leaves the client in state 1. A later cycle of the application's task
        // takes it over, and only then does the state become 0, so the helper waits for that
        // before a test asks for frames.
        const auto tag = Call(SRV_VISU_REGISTERCLIENT, TagBuilder().Text(1, kApp).Build()).Find(1);
        EXPECT_TRUE(tag);
        const auto client = static_cast<VishClientId>(tag ? tag->U32() : 0xFFFFFFFF);
        EXPECT_GE(client, 0);
        EXPECT_EQ(State(client), 1u) << "waits for the visualisation";
        EXPECT_TRUE(Eventually([&] { return State(client) == 0; }));
        return client;
    }
    // Builds the paint request: an event of four words (type, first parameter, zero, client)
    // nested in the paint tag. A continuation of 0 stands for a fresh request and is left out of
    // the bytes.
    static Bytes Event(VishClientId client, RTS_UI32 type, RTS_UI32 param1 = 0, RTS_UI32 continuation = 0) {
        TagBuilder b;
        b.Begin(TAG_VISU_GETPAINTDATA).Data(TAG_VISU_EVENT, Words({type, param1, 0, static_cast<RTS_UI32>(client)}));
        if (continuation != 0) b.U32(TAG_VISU_CONTINUATION, continuation);
        return b.End().Build();
    }
    // The next frame for the client, fetched through replies of this size (the first posts the
    // event); the number of replies it took.
    Bytes Frame(VishClientId client, RTS_UI32 replySize = 8192, RTS_UI32 type = VISU_EVENT_PAINT, RTS_UI32 param1 = 0,
                int* pReplies = nullptr) {
        Bytes data;
        RTS_UI32 size = 0, id = 0;
        bool end = false;
        // Asks again until a reply carries a transfer tag with a size other than zero, since the
        // task may not have written a frame yet. The word at offset 8 is the size of the whole
        // frame, and the word at offset 12 is the id that later requests send back as their
        // continuation.
        EXPECT_TRUE(Eventually([&] {
            const auto part = Call(SRV_VISU_GETPAINTDATA, Event(client, type, param1), replySize).Find(TAG_VISU_GETPAINTDATA);
            type = VISU_EVENT_PAINT;  // the event is posted once
            const auto transfer = part ? part->Find(TAG_PAINT_TRANSFER) : nullptr;
            if (transfer == nullptr || transfer->U32(8) == 0) return false;
            size = transfer->U32(8);
            id = transfer->U32(12);
            data = part->Find(TAG_PAINT_DATA)->content;
            end = part->Find(TAG_PAINT_END) != nullptr;
            return true;
        }));
        int replies = 1;
        // The limit makes a transfer without an end tag fail at the check below instead of looping
        // forever.
        while (!end && replies < 1000) {
            EXPECT_EQ(Buffer(client).ulReady, 1u) << "the buffer stays taken until the last part";
            // Follow-up requests carry a plain paint event and the id from the first part, so the
            // caller's event isn't posted again with every part.
            const auto part = Call(SRV_VISU_GETPAINTDATA, Event(client, VISU_EVENT_PAINT, 0, id), replySize).Find(TAG_VISU_GETPAINTDATA);
            if (!part || part->Find(TAG_PAINT_DATA) == nullptr) break;
            const Bytes& more = part->Find(TAG_PAINT_DATA)->content;
            data.insert(data.end(), more.begin(), more.end());
            end = part->Find(TAG_PAINT_END) != nullptr;
            ++replies;
        }
        EXPECT_TRUE(end);
        if (pReplies != nullptr) *pReplies = replies;
        // Cuts off whatever the parts hold beyond the announced size. Taking the minimum means a
        // short transfer stays short and isn't padded with zeros.
        data.resize(std::min<size_t>(data.size(), size));
        return data;
    }
    // The application's record of the client.
    TestAppVisuClient Record(VishClientId client) {
        // Stays all zero when no entry matches, so a caller sees zero in Frames and in the
        // buffer's fields. Entries with an IecId of 0 are skipped, because their ExternId could
        // still equal the client's.
        TestAppVisuClient c{};
        const auto* all = reinterpret_cast<const TestAppVisuClient*>(app_->Address("TestAppVisuClients"));
        for (int i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
            if (all[i].IecId != 0 && all[i].ExternId == client) memcpy(&c, &all[i], sizeof(c));
        }
        return c;
    }
    VisuPaintBuffer Buffer(VishClientId client) { return Record(client).Buffer; }
    RTS_UI32 EventCount(RTS_I32 type) {
        const auto* counts = reinterpret_cast<const RTS_UI32*>(app_->Address("TestAppVisuEventCounts"));
        // The position in this table is the position of the counter in the application's array:
        // type 8 reads counts[2] and type 257 reads counts[6]. A type not listed falls through to
        // the tenth counter.
        static const RTS_I32 kTypes[] = {2, 4, 8, 16, 128, 256, 257, 516, 517};
        for (int i = 0; i < 9; ++i) {
            if (kTypes[i] == type) return __atomic_load_n(&counts[i], __ATOMIC_ACQUIRE);
        }
        return __atomic_load_n(&counts[9], __ATOMIC_ACQUIRE);
    }

    // Declared before app_, so that even without TearDown the members are destroyed with the
    // application first.
    std::unique_ptr<IecRuntime> runtime_;
    std::unique_ptr<IecLoadedApp> app_;
};

TEST_F(VisuTestApp, AClientIsTakenOverPaintedAndAnswersItsMouse) {
    Start();
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppVisuConfigureResult"), 0u);
    const VishClientId client = Client();

    DrawnFrame first = DecodeFrame(Frame(client));
    EXPECT_EQ(first.fills, std::vector<RTS_UI32>({TESTAPP_VISU_BACKGROUND, TESTAPP_VISU_COLOUR_A}));
    ASSERT_EQ(first.texts.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    EXPECT_EQ(first.texts[0].rfind("Frame ", 0), 0u) << first.texts[0];

    // A mouse-down inside the rectangle: the next frame has the other colour.
    const RTS_UI32 inside = (TESTAPP_VISU_RECT_X1 + 10) << 16 | (TESTAPP_VISU_RECT_Y1 + 10);
    // The position travels in one word, x in the upper 16 bits and y in the lower: the point (5,
    // 5) used further down is 0x00050005.
    DrawnFrame second = DecodeFrame(Frame(client, 8192, VISU_EVENT_MOUSE_DOWN, inside));
    EXPECT_EQ(EventCount(VISU_EVENT_MOUSE_DOWN), 1u);
    // The frame fetched with the event may have been written before the event was read.
    if (second.fills.back() == TESTAPP_VISU_COLOUR_A) second = DecodeFrame(Frame(client));
    EXPECT_EQ(second.fills.back(), TESTAPP_VISU_COLOUR_B);
    EXPECT_NE(second.texts, first.texts) << "the frame counter moved on";
    // Outside it nothing toggles.
    Frame(client, 8192, VISU_EVENT_MOUSE_DOWN, 5 << 16 | 5);
    // The next frame proves something only after the application has read the second event, so the
    // test waits for its counter before it looks at the colour.
    ASSERT_TRUE(Eventually([&] { return EventCount(VISU_EVENT_MOUSE_DOWN) == 2; }));
    EXPECT_EQ(DecodeFrame(Frame(client)).fills.back(), TESTAPP_VISU_COLOUR_B);
    // Two mouse-downs were counted but only the one inside the rectangle toggled.
    EXPECT_EQ(app_->Read<RTS_UI32>("TestAppVisuToggles"), 1u);

    // Its channel goes: the client is removed, and the visualisation closes it.
    EXPECT_EQ(RemoveClientsAndContinuationInfo(kChannel), ERR_OK);
    EXPECT_TRUE(Eventually([&] { return app_->Read<RTS_UI32>("TestAppVisuClosed") == 1; }));
    EXPECT_TRUE(Eventually([&] { return State(client) == 3; }));
}

TEST_F(VisuTestApp, ALargeFrameArrivesInPartsAndItsBufferGoesBackAfterTheLast) {
    Start("LargeFrame");
    const VishClientId client = Client();
    int replies = 0;
    // Replies of 4096 bytes force the transfer into parts. Ten of them hold at most 40960 bytes,
    // tags included.
    const Bytes frame = Frame(client, 4096, VISU_EVENT_PAINT, 0, &replies);
    EXPECT_GE(frame.size(), static_cast<size_t>(TESTAPP_VISU_LARGE_PAD));
    EXPECT_GE(replies, 10);
    const DrawnFrame drawn = DecodeFrame(frame);
    EXPECT_EQ(drawn.fills, std::vector<RTS_UI32>({TESTAPP_VISU_BACKGROUND, TESTAPP_VISU_COLOUR_A}));
    // Released with the last part: the visualisation writes the next frame.
    const RTS_UI32 frames = Record(client).Frames;
    EXPECT_TRUE(Eventually([&] { return Record(client).Frames > frames; }));
}

TEST_F(VisuTestApp, TheTargetVisualisationVariantStartsAndAQStopsIt) {
    Start("StartTargetVisu");
    // The start runs on the application's task. Its result holds -1 until then, so the test waits
    // for any other value before it checks for success.
    ASSERT_TRUE(Eventually([&] { return app_->Read<RTS_I16>("TestAppVisuStartResult") != -1; }));
    EXPECT_EQ(app_->Read<RTS_I16>("TestAppVisuStartResult"), 0);
    // An assertion, since indexing the first entry of an empty list below would be undefined.
    ASSERT_FALSE(Calls().empty());
    EXPECT_EQ(Calls()[0], std::string("Create:") + kApp);
    const VishClientId client = Client();
    // The key code travels as the event's first parameter. The frame itself is of no interest
    // here; fetching it is what posts the event.
    Frame(client, 8192, VISU_EVENT_KEY_DOWN, 'Q');
    ASSERT_TRUE(Eventually([&] { return app_->Read<RTS_I16>("TestAppVisuStopResult") != -1; }));
    EXPECT_EQ(app_->Read<RTS_I16>("TestAppVisuStopResult"), 0);
    // Shows that the handle from the create call was kept and passed back at the stop.
    EXPECT_EQ(Calls().back(), "Destroy:" + std::to_string(0x7777));
}

TEST_F(VisuTestApp, TheWebVisualisationVariantStartsIt) {
    Start("StartWebVisu");
    ASSERT_TRUE(Eventually([&] { return app_->Read<RTS_I16>("TestAppVisuStartResult") != -1; }));
    EXPECT_EQ(app_->Read<RTS_I16>("TestAppVisuStartResult"), 0);
    EXPECT_EQ(Calls(), std::vector<std::string>({"WebRequest"}));
}

// Uses default options, without the visualisation components the fixture adds. Waiting for more
// than two cycles gives the task its chance to configure and start; both results must still hold
// their initial values, and the application must still be running.
TEST(VisuTestAppWithoutHandler, ItsTaskRunsAndFindsNoVisualisation) {
    IecRuntime runtime;
    ASSERT_TRUE(runtime.Started()) << runtime.Error();
    auto app = runtime.LoadTestApp("App1", {}, "StartWebVisu");
    ASSERT_NE(app, nullptr) << runtime.Error();
    ASSERT_EQ(app->Start(), ERR_OK);
    ASSERT_TRUE(Eventually([&] { return app->Read<RTS_UI32>("TestAppVisuCycles") > 2; }));
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppVisuConfigureResult"), 0xFFFFFFFFu);
    EXPECT_EQ(app->Read<RTS_I16>("TestAppVisuStartResult"), -1);
    EXPECT_EQ(app->Read<RTS_UI32>("TestAppVisuFrames"), 0u);
    EXPECT_EQ(AppGetState(app->Record(), nullptr), AS_RUN);
}

}  // namespace
