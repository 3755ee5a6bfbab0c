// Paint data through service 4: whole replies, replies in parts with their continuations, the
// paint buffer going back only with the last part, and continuation entries that belong to one
// channel and one client.
#include "VisuServerTestSupport.h"

#include "CMItf.h"
#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"

#include <cstring>
#include <optional>

using namespace visusrvtest;

namespace {

constexpr RTS_UI32 kFirstId = VISUSRV_CONTINUATION_START + 1;

// The frame's bytes as Frame() writes them.
Bytes FrameBytes(RTS_UI32 size) {
    Bytes bytes = Words({size, 4});
    for (RTS_UI32 i = 8; i < size; ++i) bytes.push_back(static_cast<RTS_UI8>(i));
    return bytes;
}

// The tags of the reply's container 132, copied out of the reply.
struct Part {
    std::optional<Tag> transfer;
    std::optional<Tag> data;
    bool end = false;
    RTS_UI32 error = 0;
};
Part PartOf(const Reply& reply) {
    Part p;
    const auto container = reply.Find(TAG_VISU_GETPAINTDATA);
    if (!container) return p;
    if (const Tag* t = container->Find(TAG_PAINT_TRANSFER)) p.transfer = *t;
    if (const Tag* t = container->Find(TAG_PAINT_DATA)) p.data = *t;
    p.end = container->Find(TAG_PAINT_END) != nullptr;
    if (const Tag* error = container->Find(TAG_PAINT_ERROR)) p.error = error->U32();
    return p;
}

class VisuServerPaintTest : public VisuServerTest {
protected:
    RTS_UI32 Ready(VishClientId client) {
        return __atomic_load_n(&visu_->PaintBuffer(visu_->IecClientId(client))->ulReady, __ATOMIC_SEQ_CST);
    }
    // A transfer of 1000 bytes begun through a reply of 300 and not yet complete; its id, 0 when
    // the first reply is not such a part.
    RTS_UI32 PendingTransfer(VishClientId client) {
        Frame(client, 1000);
        const Part first = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300));
        return first.transfer && first.data && !first.end ? first.transfer->U32(12) : 0;
    }
    // All parts of a transfer, the first as the reply to the event, through replies of this size.
    Bytes Transfer(VishClientId client, RTS_UI32 replySize, std::vector<size_t>* pParts) {
        Part first = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), replySize));
        EXPECT_TRUE(first.transfer.has_value());
        if (!first.transfer || !first.data) return {};
        const RTS_UI32 size = first.transfer->U32(8);
        const RTS_UI32 id = first.transfer->U32(12);
        Bytes all = first.data->content;
        pParts->push_back(first.data->content.size());
        bool end = first.end;
        for (int round = 0; !end && round < 1000; ++round) {
            EXPECT_EQ(Ready(client), 1u) << "the buffer stays taken until the last part";
            const Part next = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, id), replySize));
            EXPECT_FALSE(next.transfer.has_value());
            if (!next.data) break;
            all.insert(all.end(), next.data->content.begin(), next.data->content.end());
            pParts->push_back(next.data->content.size());
            end = next.end;
        }
        EXPECT_TRUE(end);
        all.resize(std::min<size_t>(all.size(), size));  // the fill of the last part
        return all;
    }
};

TEST_F(VisuServerPaintTest, AClientWithNothingToPaintGetsZerosAndTheEnd) {
    Start();
    const VishClientId client = Client();
    const Reply reply = Call(SRV_VISU_GETPAINTDATA, PaintRequest(client));
    ASSERT_EQ(reply.result, ERR_OK);
    const Part part = PartOf(reply);
    ASSERT_TRUE(part.transfer.has_value()) << "content bytes: " << reply.content.size();
    EXPECT_EQ(part.transfer->content, Words({0, 0, 0, 0}));
    EXPECT_FALSE(part.data.has_value());
    EXPECT_TRUE(part.end);
    // An unknown client is the handler's error.
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client + 1000))).error, VISH_ERR_UNKNOWN_CLIENT);
}

TEST_F(VisuServerPaintTest, DataThatFitsGoesWholeAndTheBufferBack) {
    Start();
    const VishClientId client = Client();
    Frame(client, 100);
    const Part part = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client)));
    ASSERT_TRUE(part.transfer.has_value());
    EXPECT_EQ(part.transfer->content, Words({0, 1, 100, kFirstId}));
    ASSERT_TRUE(part.data.has_value());
    EXPECT_EQ(part.data->content, FrameBytes(100));
    EXPECT_TRUE(part.end);
    EXPECT_EQ(Ready(client), 0u);
    // Complete: its continuation id is known no more.
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, kFirstId))).error, ERR_NO_OBJECT);
    // The next frame is the next transfer.
    Frame(client, 36);
    const Part next = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client)));
    ASSERT_TRUE(next.transfer.has_value());
    EXPECT_EQ(next.transfer->U32(12), kFirstId + 1);
    EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);
}

TEST_F(VisuServerPaintTest, LargeDataGoesInPartsOnTwentyByteBoundaries) {
    Start();
    const VishClientId client = Client();
    Frame(client, 1000);
    std::vector<size_t> parts;
    // 300 bytes of reply space: tag 132, tag 2 and the head of tag 3 leave little more than 250.
    EXPECT_EQ(Transfer(client, 300, &parts), FrameBytes(1000));
    ASSERT_GE(parts.size(), 4u);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        EXPECT_EQ(parts[i] % VISUSRV_CHUNK, 0u) << i;
        EXPECT_GT(parts[i], 0u) << i;
    }
    EXPECT_EQ(Ready(client), 0u);
    EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);

    // Reply space that holds no chunk after tag 2: an empty tag 3, and the transfer waits.
    Frame(client, 1000);
    const Part cramped = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 64));
    ASSERT_TRUE(cramped.transfer.has_value());
    ASSERT_TRUE(cramped.data.has_value());
    EXPECT_TRUE(cramped.data->content.empty());
    EXPECT_FALSE(cramped.end);
    parts.clear();
    EXPECT_EQ(Transfer(client, 1200, &parts), FrameBytes(1000)) << "a new transfer of the same, still taken buffer";
    EXPECT_EQ(parts.size(), 1u);
}

TEST_F(VisuServerPaintTest, AContainerWithAContinuationPostsNoEvent) {
    Start();
    const VishClientId client = Client();
    Frame(client, 1000);
    const Part first = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300));
    ASSERT_TRUE(first.transfer.has_value());
    const RTS_UI32 id = first.transfer->U32(12);
    const Part next = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_MOUSE_DOWN, id), 300));
    EXPECT_TRUE(next.data.has_value());
    visu_->RunCycle();
    for (const auto& e : visu_->Events()) EXPECT_NE(e.event.EventType, VISU_EVENT_MOUSE_DOWN);
    // Without one it is posted.
    Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_MOUSE_DOWN), 300);
    visu_->RunCycle();
    ASSERT_FALSE(visu_->Events().empty());
    EXPECT_EQ(visu_->Events().back().event.EventType, VISU_EVENT_MOUSE_DOWN);
}

TEST_F(VisuServerPaintTest, AContinuationServesItsChannelAndItsClientOnly) {
    Start();
    const VishClientId owner = Client();
    const VishClientId other = Client();
    Frame(owner, 1000);
    const Part first = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(owner), 300));
    ASSERT_TRUE(first.transfer.has_value());
    const RTS_UI32 id = first.transfer->U32(12);
    EXPECT_EQ(id, kFirstId);
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(owner, VISU_EVENT_PAINT, id), 300, kChannel + 1)).error,
              ERR_NO_OBJECT);
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(other, VISU_EVENT_PAINT, id), 300)).error, ERR_NO_OBJECT);
    // The entry is still there for its owner; a container without an event names no client.
    EXPECT_TRUE(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(owner, VISU_EVENT_PAINT, id), 300)).data.has_value());
    const Bytes anonymous = TagBuilder().Begin(TAG_VISU_GETPAINTDATA).U32(TAG_VISU_CONTINUATION, id).End().Build();
    EXPECT_TRUE(PartOf(Call(SRV_VISU_GETPAINTDATA, anonymous, 300)).data.has_value());
}

TEST_F(VisuServerPaintTest, ANewTransferOfAClientRemovesItsAbandonedOne) {
    Start();
    const VishClientId client = Client();
    Frame(client, 1000);
    const RTS_UI32 abandoned = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300)).transfer->U32(12);
    const Part again = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300));
    ASSERT_TRUE(again.transfer.has_value());
    EXPECT_EQ(again.transfer->U32(12), abandoned + 1);
    EXPECT_EQ(visusrv::testing::NumContinuations(), 1u);
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, abandoned), 300)).error,
              ERR_NO_OBJECT);
}

// A client that goes (removed by its caller, or gone from the handler) takes its pending
// transfer along: the entry names the client's paint buffer, which is the application's and is
// not the client's once the client is gone.
TEST_F(VisuServerPaintTest, AClientThatGoesTakesItsTransferAlong) {
    Start();
    const struct {
        const char* what;
        bool throughService;
    } cases[] = {{"removed through the service", true}, {"gone from the handler", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const VishClientId client = Client();
        const RTS_UI32 id = PendingTransfer(client);
        ASSERT_NE(id, 0u);
        if (c.throughService) {
            Call(SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, static_cast<RTS_UI32>(client)).Build());
        } else {
            VishRemoveClient(client);
        }
        visu_->RunCycle();  // the application closes the client
        EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, id), 300)).error,
                  ERR_NO_OBJECT);
        const Bytes anonymous = TagBuilder().Begin(TAG_VISU_GETPAINTDATA).U32(TAG_VISU_CONTINUATION, id).End().Build();
        const Part part = PartOf(Call(SRV_VISU_GETPAINTDATA, anonymous, 300));
        EXPECT_EQ(part.error, ERR_NO_OBJECT);
        EXPECT_FALSE(part.data.has_value());
        EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);
    }
}

// The application takes its client over again with another paint buffer while a transfer from
// the first one is pending: the rest of that transfer is no longer the client's (the application
// may have given that memory up) and is refused rather than read from it.
TEST_F(VisuServerPaintTest, ATransferEndsWhenItsClientGetsAnotherBuffer) {
    Start();
    const VishClientId client = Client();
    const RTS_UI32 id = PendingTransfer(client);
    ASSERT_NE(id, 0u);
    alignas(8) static RTS_UI8 other[4096] = {};
    vishsetclientdata_struct again{client, visu_->IecClientId(client), reinterpret_cast<VisuPaintBuffer*>(other), {}};
    strncpy(again.szApplication, visu_->Application().c_str(), sizeof(again.szApplication) - 1);
    vishsetclientdata(&again);
    const Part part = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, id), 300));
    EXPECT_EQ(part.error, ERR_NO_OBJECT);
    EXPECT_FALSE(part.data.has_value());
    EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);
}

TEST_F(VisuServerPaintTest, ElevenPendingTransfersGrowThePoolByTwo) {
    Start();
    for (int i = 0; i < 11; ++i) {
        const VishClientId client = Client();
        Frame(client, 1000);
        ASSERT_TRUE(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300)).transfer.has_value());
    }
    EXPECT_EQ(visusrv::testing::NumContinuations(), 11u);
    EXPECT_EQ(visusrv::testing::ContinuationPoolGrowth(), 2u);
}

// The channel server's event, as it posts it when the channel closes.
void PostChannelClosed(RTS_UI32 channel) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hClosed = EventOpen(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &result);
    ASSERT_NE(hClosed, RTS_INVALID_HANDLE);
    EVTPARAM_ChannelClosed closed{EVT_CHANNEL_HIGH_WORD | channel, ERR_OK};
    EXPECT_EQ(EventPost2(hClosed, EVTPARAMID_CHANNEL_CLOSED, EVTVERSION_CHANNEL_CLOSED, &closed), ERR_OK);
    EventClose(hClosed);
}

// A registration, or a new transfer, that is still running when its channel closes stores nothing
// after the close's clean-up: the next channel drawing the same id would own the client or the
// transfer (whose client the close took along).
TEST_F(VisuServerPaintTest, ARequestRunningWhenItsChannelClosesLeavesNoEntryBehind) {
    Start();
    visusrv::testing::g_beforeStore = [](RTS_UI32 owner) { PostChannelClosed(owner); };
    const auto registered = Call(SRV_VISU_REGISTERCLIENT, TagBuilder().Text(1, kApp).Build()).Find(1);
    visusrv::testing::g_beforeStore = nullptr;
    ASSERT_TRUE(registered);
    const auto orphan = static_cast<VishClientId>(registered->U32());
    EXPECT_EQ(visusrv::testing::NumClientEntries(), 0u);
    EXPECT_EQ(VishIsRegistered(orphan), VISH_REGISTERED_UNKNOWN) << "the client went as the channel's others did";
    const auto state = Call(SRV_VISU_ISREGISTERED, TagBuilder().U32(3, static_cast<RTS_UI32>(orphan)).Build()).Find(3);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->U32(), 3u) << "unknown to the next channel of the id";

    const VishClientId client = Client();
    Frame(client, 1000);
    visusrv::testing::g_beforeStore = [](RTS_UI32 owner) { PostChannelClosed(owner); };
    const Part first = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client), 300));
    visusrv::testing::g_beforeStore = nullptr;
    ASSERT_TRUE(first.transfer.has_value());
    EXPECT_EQ(first.transfer->U32(12), 0u) << "no continuation";
    EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, kFirstId), 300)).error,
              ERR_NO_OBJECT);
    EXPECT_EQ(visusrv::testing::NumClientEntries(), 0u);
    EXPECT_TRUE(Logged("Adding a continuation entry").empty());
}

TEST_F(VisuServerPaintTest, AClosedChannelTakesItsClientsAndTransfers) {
    Start();
    const VishClientId first = Client(kChannel);
    const VishClientId second = Client(kChannel);
    const VishClientId elsewhere = Client(kChannel + 1);
    Frame(first, 1000);
    const RTS_UI32 id = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(first), 300)).transfer->U32(12);
    ASSERT_EQ(visusrv::testing::NumClientEntries(), 3u);

    PostChannelClosed(kChannel);

    EXPECT_EQ(visusrv::testing::NumClientEntries(), 1u);
    EXPECT_EQ(visusrv::testing::NumContinuations(), 0u);
    EXPECT_EQ(PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(first, VISU_EVENT_PAINT, id), 300)).error, ERR_NO_OBJECT);
    // The handler asks the visualisation to close them; the other channel's client stays.
    visu_->RunCycle();
    for (const auto& c : visu_->Clients()) {
        EXPECT_EQ(c.closed, c.externId == first || c.externId == second) << c.externId;
    }
    EXPECT_EQ(RemoveClientsAndContinuationInfo(kChannel + 1), ERR_OK);
    EXPECT_EQ(visusrv::testing::NumClientEntries(), 0u);
    (void)elsewhere;
}

}  // namespace

namespace {

// A request still running in the handler at exit, whether the service server's wait for it at the
// unregistration sees it finish or runs out first, is answered: the entries go only after the
// request, or (the wait ran out) stay, with the client table, rather than be freed under it. The
// handler has let its clients go by then, so the transfer's buffer is no client's any more and
// the continuation is refused rather than read from it.
TEST_F(VisuServerPaintTest, ARequestRunningAtExitIsAnswered) {
    const struct {
        const char* what;
        std::function<void()>& (*request)();
    } cases[] = {{"it finishes within the wait", &RunningRequest}, {"it outlives the wait", &OutlivingRequest}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        const VishClientId client = Client();
        const RTS_UI32 id = PendingTransfer(client);
        ASSERT_NE(id, 0u);

        std::optional<Part> last;
        c.request() = [&] { last = PartOf(Call(SRV_VISU_GETPAINTDATA, PaintRequest(client, VISU_EVENT_PAINT, id), 2048)); };
        // The exit while the visualisation's paint buffer is still there, as the application's is.
        CMExit();
        running_ = false;
        visu_.reset();
        ASSERT_TRUE(last.has_value()) << "the request ran";
        EXPECT_EQ(last->error, ERR_NO_OBJECT) << "the handler let the client go";
        EXPECT_FALSE(last->data.has_value());
    }
}

}  // namespace
