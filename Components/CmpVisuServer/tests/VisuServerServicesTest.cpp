// The services of the visualisation group but the paint data: the dispatcher, registration and
// state, posted events, the image pool's content file, the user-management events and client
// requests, and requests that no client of ours writes.
#include "VisuServerTestSupport.h"

#include "CmpChannelServerItf.h"
#include "CmpEventMgrItf.h"
#include "CmpSrvItf.h"
#include "PalLowHeap.h"

#include <gmock/gmock.h>

#include <cstring>
#include <filesystem>

using namespace visusrvtest;
using testing::ElementsAre;

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The left side is taken by value and extended, so the helpers' results can be chained, as in
// Words(...) + WireTags(...).
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A registration record: the name with its NUL padded to 4, then the words given.
Bytes Registration(const std::string& name, const Bytes& rest = {}) {
    Bytes bytes = Text(name);
    // The NUL is added before the padding is worked out. "Nowhere" has 7 letters and becomes 8
    // bytes without padding, while a name of 8 letters would become 12.
    bytes.push_back(0);
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// N client-tag records of 84 bytes: id i + 1, a text of 60 letters.
Bytes WireTags(RTS_UI32 extension, RTS_UI32 count, RTS_UI32 records) {
    // The header's two words are independent of the records that follow, so a test can let them
    // disagree. Two honest records need an extension of 8 + 84 x 2 = 176 and a count of 2.
    Bytes bytes = Words({extension, count});
    for (RTS_UI32 i = 0; i < records; ++i) {
        Bytes record(VISUSRV_WIRE_TAG_SIZE, 0);
        // The id sits in the first byte and the letters start at offset 2, filling bytes 2 to 61.
        // The remaining bytes stay 0, and the letter differs per record ('a', 'b'), which shows
        // whose text arrived.
        record[0] = static_cast<RTS_UI8>(i + 1);
        memset(record.data() + 2, 'a' + static_cast<int>(i), 60);
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    return bytes;
}

class VisuServerServicesTest : public VisuServerTest {
protected:
    // Returns the word of reply tag 1, which is either a client id or the handler's error. A reply
    // without that tag gives -100, so a check for an id of at least 0 fails on it too.
    VishClientId Register(const Bytes& record) {
        const Reply reply = Call(SRV_VISU_REGISTERCLIENT, TagBuilder().Data(1, record).Build());
        const auto id = reply.Find(1);
        return id ? static_cast<VishClientId>(id->U32()) : -100;
    }
    // The tests below expect 0 for a client the visualisation has taken, 1 for one still waiting,
    // 2 for a refused one and 3 for an unknown one. 99 means that the reply had no tag 3.
    RTS_UI32 State(VishClientId client) {
        const auto state = Call(SRV_VISU_ISREGISTERED, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build()).Find(3);
        return state ? state->U32() : 99;
    }
};

TEST_F(VisuServerServicesTest, TheDispatcherServesItsServicesOnly) {
    Start();
    // The ids include both ends of the 16-bit range. A service that is not supported must leave
    // the reply empty besides returning the error.
    for (RTS_UI16 service : {0, 12, 13, 15, 17, 0xFFFF}) {
        const Reply reply = Call(service, TagBuilder().U32(1, 1).Build());
        EXPECT_EQ(reply.result, ERR_SERVICE_NOT_SUPPORTED) << service;
        EXPECT_TRUE(reply.content.empty()) << service;
    }
    ServiceHeader header{SRVPROT_PLAIN, SERVICE_HEADER_SIZE_FIELD, SRVGROUP_VISU, SRV_VISU_ISREGISTERED, 0, 8, 0, 0};
    RTS_UI8 request[8] = {};
    RTS_UI8 space[64];
    DataUnit reply{space, sizeof(space)};
    // The header announces 8 bytes of content, so a length of 7 contradicts it and is refused. The
    // same request with length 8 is accepted below, which pins the error to the mismatch.
    EXPECT_EQ(HandleVisuService(kChannel, &header, request, 7, &reply), ERR_PARAMETER);
    EXPECT_EQ(HandleVisuService(kChannel, &header, request, 8, nullptr), ERR_PARAMETER);
    EXPECT_EQ(HandleVisuService(kChannel, &header, request, 8, &reply), ERR_OK);
}

TEST_F(VisuServerServicesTest, RegistrationTypesTagsAndState) {
    Start();
    // A name alone: the default type, no tags; the client waits until the visualisation takes it.
    const VishClientId plain = Register(Registration(kApp));
    ASSERT_GE(plain, 0);
    EXPECT_EQ(State(plain), 1u);
    // Registration only offers the client. The visualisation takes it in its own cycle, which is
    // why the state moves from 1 to 0 here.
    visu_->RunCycle();
    EXPECT_EQ(State(plain), 0u);
    EXPECT_EQ(visu_->Offers().back().clientType, VISUSRV_DEFAULT_CLIENT_TYPE);
    EXPECT_EQ(State(plain + 1000), 3u);

    // A type word gets bit 0x2; two records become two tags cut at 40 characters.
    const VishClientId tagged = Register(Registration(kApp, Words({0x40000}) + WireTags(8 + 84 * 2, 2, 2)));
    ASSERT_GE(tagged, 0);
    visu_->RunCycle();
    const auto offer = visu_->Offers().back();
    // The requested type 0x40000 combined with bit 0x2 gives 0x40002.
    EXPECT_EQ(offer.clientType, 0x40002u);
    ASSERT_EQ(offer.tags.size(), 2u);
    // The first two bytes of a wire record are carried over, so the text begins at index 2 here
    // too. Of its 60 letters 40 remain, and building a std::string from the pointer also shows
    // that a NUL follows them.
    EXPECT_EQ(offer.tags[1].abyData[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(offer.tags[1].abyData + 2)), std::string(40, 'b'));

    // A refused client answers 2 once, and is unknown afterwards.
    visu_->SetOfferPolicy([](const velmora::test::FakeIecVisu::Offer&) { return int16_t{-1}; });
    const VishClientId refused = Register(Registration(kApp));
    visu_->RunCycle();
    EXPECT_EQ(State(refused), 2u);
    EXPECT_EQ(State(refused), 3u);

    // An application never downloaded: the handler's error in tag 1, no entry stored.
    const RTS_UI32 entries = visusrv::testing::NumClientEntries();
    // The error comes back in the same tag as an id would, so Register hands it through. The entry
    // count was taken just before, so the comparison covers this one attempt.
    EXPECT_EQ(Register(Registration("Nowhere")), VISH_REGISTER_NO_APPLICATION);
    EXPECT_EQ(visusrv::testing::NumClientEntries(), entries);

    // Service 5: the client and its IEC client id; service 2 removes clients of this group only.
    const RTS_UI32 iecId = static_cast<RTS_UI32>(visu_->IecClientId(plain));
    // Tag 5 carries two words, the client id and then the IEC client id, and the answer 1 means
    // that they belong together.
    const auto valid = Call(SRV_VISU_ISVALIDCLIENTID,
                            TagBuilder().Data(5, Words({static_cast<RTS_UI32>(plain), iecId})).Build())
                           .Find(5);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->U32(), 1u);
    const Reply removed = Call(SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, static_cast<RTS_UI32>(plain)).Build());
    // The whole content is compared, so the reply must be exactly one empty tag 2 and nothing
    // more.
    EXPECT_EQ(removed.content, TagBuilder().Data(2, {}).Build());
    visu_->RunCycle();
    EXPECT_EQ(State(plain), 3u);
}

// Each case: the request's content and what its reply must hold (the tags' ids, in order).
TEST_F(VisuServerServicesTest, MalformedRequestsAreAnsweredAndLoggedNeverTrusted) {
    Start();
    const VishClientId client = Client();
    const RTS_UI32 id = static_cast<RTS_UI32>(client);
    struct Case {
        const char* what;
        RTS_UI16 service;
        Bytes content;
        // An empty list means a reply without any tag. The result is ERR_OK even then, because
        // malformed content is not a failure of the service itself.
        std::vector<RTS_UI32> replyTags;
        // A fragment of the expected log message, or null where the log is not looked at.
        const char* logged;
    };
    // The numbers in the two extension messages can be derived. With N = 3 the records need 3 x 84
    // = 252 bytes, but E says 176. In the other case the tag holds the name padded to 8 and three
    // words, 20 bytes, while E claims 8 + 84 x 3 = 260.
    const Case cases[] = {
        {"service 2 with a tag of 3 bytes", SRV_VISU_REMOVECLIENT, TagBuilder().Data(2, {1, 0, 0}, 0, false).Build(), {2},
         nullptr},
        {"service 3 with a tag of 3 bytes", SRV_VISU_ISREGISTERED, TagBuilder().Data(3, {1, 0, 0}, 0, false).Build(), {},
         nullptr},
        {"service 5 with a tag of 4 bytes", SRV_VISU_ISVALIDCLIENTID, TagBuilder().U32(5, id).Build(), {}, nullptr},
        {"service 1 whose name has no NUL inside its tag", SRV_VISU_REGISTERCLIENT,
         TagBuilder().Data(1, Text("VisuApp!"), 0, false).Build(), {}, "during <service>SRV_VISU_REGISTERCLIENT</service>"},
        {"service 1 with E = 8 + 84 x 2 and N = 3", SRV_VISU_REGISTERCLIENT,
         TagBuilder().Data(1, Registration(kApp, Words({0}) + WireTags(8 + 84 * 2, 3, 2))).Build(), {1},
         "<extSize>176</extSize>, <expected>252</expected>"},
        {"service 1 with an extension larger than its tag", SRV_VISU_REGISTERCLIENT,
         TagBuilder().Data(1, Registration(kApp, Words({0, 8 + 84 * 3, 3}))).Build(), {1},
         "<extSize>260</extSize>, <overallSize>20</overallSize>"},
        {"an event of 12 bytes", SRV_VISU_POSTEVENT,
         TagBuilder().Begin(TAG_VISU_POSTEVENT).Data(TAG_VISU_EVENT, Words({2, 0, id})).End().Build(), {6},
         "called with old size of 12 bytes"},
        {"an event of 15 bytes", SRV_VISU_POSTEVENT,
         TagBuilder().Begin(TAG_VISU_POSTEVENT).Data(TAG_VISU_EVENT, Bytes(15, 1), 0, false).End().Build(), {6},
         "unexpected event size of <size>15</size> bytes"},
        {"a rectangle of 6 bytes", SRV_VISU_POSTEVENT,
         TagBuilder().Begin(TAG_VISU_POSTEVENT).Data(TAG_VISU_RECT, Bytes(6, 1), 0, false).End().Build(), {6},
         "invalid rectangle size of <size>6</size>"},
        {"a continuation id of 2 bytes", SRV_VISU_GETPAINTDATA,
         TagBuilder().Begin(TAG_VISU_GETPAINTDATA).Data(TAG_VISU_EVENT, Words({1, 0, 0, id})).Data(TAG_VISU_CONTINUATION, {1, 2}, 0, false).End().Build(),
         {TAG_VISU_GETPAINTDATA}, "invalid rectangle size of <bytes>2</bytes>"},
        {"tags of a request that end early", SRV_VISU_ISREGISTERED, Bytes{3, 0x88, 0x80, 0x80, 1}, {}, nullptr},
    };
    for (const Case& c : cases) {
        // Matching messages are counted before and after the call, so each case must add exactly
        // one, whatever earlier cases have logged.
        const size_t before = c.logged != nullptr ? Logged(c.logged).size() : 0;
        const Reply reply = Call(c.service, c.content);
        EXPECT_EQ(reply.result, ERR_OK) << c.what;
        ASSERT_TRUE(reply.wellFormed) << c.what;
        std::vector<RTS_UI32> ids;
        for (const Tag& t : reply.tags) ids.push_back(t.id);
        // Comparing the full list checks the order of the tags and also that no extra tag was
        // written.
        EXPECT_EQ(ids, c.replyTags) << c.what;
        if (c.logged != nullptr) {
            EXPECT_EQ(Logged(c.logged).size(), before + 1) << c.what;
        }
    }
    // The client registered with a mismatched extension has no tags.
    visu_->RunCycle();
    // Both registrations with a bad extension still get their reply tag 1. The fault costs them
    // their tags, not the registration.
    for (const auto& offer : visu_->Offers()) EXPECT_TRUE(offer.tags.empty());
}

TEST_F(VisuServerServicesTest, PostedEventsCarryTheirPartsIntoTheQueue) {
    Start();
    const VishClientId client = Client();
    const RTS_UI32 id = static_cast<RTS_UI32>(client);
    // Three containers go in one request. The first event has a fifth word, 0xEEEE, beyond the 16
    // bytes that are read, and must do no harm. The last names id + 1000, a client that was not
    // registered.
    const Bytes request = TagBuilder()
                              .Begin(TAG_VISU_POSTEVENT)
                              .Data(TAG_VISU_EVENT, Words({VISU_EVENT_MOUSE_DOWN, 0x00100020, 7, id, 0xEEEE}))
                              .Data(TAG_VISU_EXTENSION_DATA, Text("own data"))
                              .Data(TAG_VISU_RECT, {1, 0, 2, 0, 3, 0, 4, 0})
                              .Data(TAG_VISU_ID_STACK, Words({0x11, 0x22}))
                              .Data(TAG_VISU_EXTENSION_RECORD, {})
                              .End()
                              .Begin(TAG_VISU_POSTEVENT)
                              .Data(TAG_VISU_EVENT, Words({VISU_EVENT_KEY_DOWN, 'Q', 0, id}))
                              .End()
                              .Begin(TAG_VISU_POSTEVENT)
                              .Data(TAG_VISU_EVENT, Words({VISU_EVENT_KEY_DOWN, 'Q', 0, id + 1000}))
                              .End()
                              .Build();
    const Reply reply = Call(SRV_VISU_POSTEVENT, request);
    // Each container is answered by its own tag in request order, so the failure of the third does
    // not touch the results of the first two.
    ASSERT_EQ(reply.tags.size(), 3u);
    EXPECT_EQ(reply.tags[0].U32(), 0u);
    EXPECT_EQ(reply.tags[1].U32(), 0u);
    EXPECT_EQ(reply.tags[2].U32(), VISH_ERR_UNKNOWN_CLIENT);
    visu_->RunCycle();
    const auto events = visu_->Events();
    // The refused third event must not appear in the queue.
    ASSERT_EQ(events.size(), 2u);
    const VisuEvent2& down = events[0].event;
    EXPECT_EQ(down.EventType, VISU_EVENT_MOUSE_DOWN);
    EXPECT_EQ(down.Param1, 0x00100020u);
    EXPECT_EQ(down.Param2, 7u);
    EXPECT_EQ(down.ClientId, client);
    EXPECT_EQ(down.byInput, 1);
    // The tag's eight bytes are four little-endian 16-bit values, 1, 2, 3 and 4, so the first and
    // the last coordinate show that none was shifted.
    EXPECT_EQ(down.Rect.x1, 1);
    EXPECT_EQ(down.Rect.y2, 4);
    EXPECT_EQ(down.IdStack[1], 0x22u);
    // The request is long finished when this is compared, so the text must have come from the
    // event's own copy rather than from the request.
    EXPECT_EQ(std::string(events[0].ownExtension.begin(), events[0].ownExtension.end()), "own data");
    EXPECT_EQ(events[1].event.Param1, static_cast<RTS_UI32>('Q'));
}

// A paint request (type 1, also an event tag left out) is not queued, so the handler takes no
// copy of its extension data: the copy goes back with the request, whichever service carried it.
TEST_F(VisuServerServicesTest, ExtensionDataOfAPaintRequestIsNotKept) {
    Start();
    const RTS_UI32 id = static_cast<RTS_UI32>(Client());
    // The data is large so that a copy kept per request stands out clearly from other changes in
    // heap use.
    const Bytes data(4096, 0x5A);
    const struct {
        const char* what;
        RTS_UI16 service;
        RTS_UI32 container;
        bool eventTag;
    } cases[] = {
        {"posted, type 1", SRV_VISU_POSTEVENT, TAG_VISU_POSTEVENT, true},
        {"posted, no event tag", SRV_VISU_POSTEVENT, TAG_VISU_POSTEVENT, false},
        {"with the paint data, type 1", SRV_VISU_GETPAINTDATA, TAG_VISU_GETPAINTDATA, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TagBuilder b;
        b.Begin(c.container);
        // Without the event tag the container names no client and keeps the type from the event's
        // initialisation.
        if (c.eventTag) b.Data(TAG_VISU_EVENT, Words({VISU_EVENT_PAINT, 0, 0, id}));
        const Bytes request = b.Data(TAG_VISU_EXTENSION_DATA, data).End().Build();
        Call(c.service, request);  // the first may size what stays allocated
        // Taken after one warm-up call, so memory that is allocated once and then stays does not
        // count as a leak.
        const size_t before = pal::lowheap::GetStats().usedBytes;
        for (int i = 0; i < 100; ++i) ASSERT_EQ(Call(c.service, request).result, ERR_OK);
        // The limit is half of what a leak would cost: 100 kept copies are 409600 bytes, the
        // allowance is 50 x 4096 = 204800.
        EXPECT_LT(pal::lowheap::GetStats().usedBytes, before + 50 * data.size()) << "a copy kept per request";
    }
}

// Every caller acts on its own clients only: a channel, a page of the web visualisation in
// direct mode (an owner id of its own, whose low 16 bits may equal a channel's), and nobody at
// all for the local window, which registered directly. Another caller's client is unknown to a
// request, whatever it asks: it is not read, fed, kept alive or removed.
TEST_F(VisuServerServicesTest, ACallerActsOnItsOwnClientsOnly) {
    Start();
    const RTS_UI32 page = VISUSRV_OWNER_FIRST + kChannel;  // the same low 16 bits as kChannel
    const VishClientId own = Client(kChannel);
    const VishClientId other = Client(kChannel + 1);
    const VishClientId pages = Client(page);
    // This client is registered with the handler directly and not through the service, so it has
    // no owner among the callers and must be refused to every one of them.
    const VishClientId window = VishRegisterClient2(kApp, 0x40002, 0, nullptr);
    visu_->RunCycle();
    ASSERT_GT(visu_->IecClientId(window), 0);
    // Each client gets an unread frame, so a paint request that wrongly got through would show at
    // the end as a buffer no longer ready.
    for (VishClientId id : {own, other, pages, window}) Frame(id, 64);

    // The pairs of kChannel with the page's client, and of the page with the channel's client,
    // would match if only the low 16 bits of the owner were compared. The last pair uses a channel
    // that owns no client.
    const struct {
        RTS_UI32 caller;
        VishClientId client;
    } foreign[] = {{kChannel, other}, {kChannel, pages}, {kChannel, window}, {page, own}, {page, window},
                   {kChannel + 2, own}};
    for (const auto& f : foreign) {
        SCOPED_TRACE(std::to_string(f.caller) + " asks about " + std::to_string(f.client));
        const RTS_UI32 id = static_cast<RTS_UI32>(f.client);
        const auto state = Call(SRV_VISU_ISREGISTERED, TagBuilder().U32(3, id).Build(), 4096, f.caller).Find(3);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->U32(), 3u) << "not registered for this caller";
        // The paint request carries a mouse event on purpose: were it let through, the event would
        // turn up in the visualisation's queue after the cycle below.
        const auto paint = Call(SRV_VISU_GETPAINTDATA, PaintRequest(f.client, VISU_EVENT_MOUSE_DOWN), 4096, f.caller)
                               .Find(TAG_VISU_GETPAINTDATA);
        ASSERT_TRUE(paint);
        ASSERT_NE(paint->Find(TAG_PAINT_ERROR), nullptr);
        EXPECT_EQ(paint->Find(TAG_PAINT_ERROR)->U32(), VISH_ERR_UNKNOWN_CLIENT);
        const auto posted = Call(SRV_VISU_POSTEVENT,
                                 TagBuilder().Begin(TAG_VISU_POSTEVENT).Data(TAG_VISU_EVENT, Words({VISU_EVENT_MOUSE_DOWN, 0, 0, id})).End().Build(),
                                 4096, f.caller)
                                .Find(6);
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->U32(), VISH_ERR_UNKNOWN_CLIENT);
        // The IEC client id given is the right one for the client, so the answer 0 can come only
        // from the caller not owning it.
        const auto valid = Call(SRV_VISU_ISVALIDCLIENTID,
                                TagBuilder().Data(5, Words({id, static_cast<RTS_UI32>(visu_->IecClientId(f.client))})).Build(),
                                4096, f.caller)
                               .Find(5);
        ASSERT_TRUE(valid);
        EXPECT_EQ(valid->U32(), 0u);
        // The reply is not examined here. Whether the removal had any effect is seen after the
        // loop, where no client may have been closed.
        Call(SRV_VISU_REMOVECLIENT, TagBuilder().U32(2, id).Build(), 4096, f.caller);
    }
    // Events and removals take effect in the visualisation's cycle, so without this run the checks
    // below would pass even if something had got through.
    visu_->RunCycle();
    EXPECT_TRUE(visu_->Events().empty()) << "no event reached the application";
    for (const auto& c : visu_->Clients()) EXPECT_FALSE(c.closed) << c.externId;
    for (VishClientId id : {own, other, pages, window}) {
        // A ready flag of 1 means that the frame has not been handed out. It is checked for all
        // four clients, including those asked about by several callers.
        EXPECT_EQ(visu_->PaintBuffer(visu_->IecClientId(id))->ulReady, 1u) << "frame of " << id << " still unread";
    }
    EXPECT_EQ(VishIsRegistered(window), VISH_REGISTERED);
    EXPECT_FALSE(Logged("was not registered by this caller").empty());

    // Each owner reaches its own; a channel's close (its id with the high word of the event) takes
    // only that channel's clients, not the page's of the same low 16 bits.
    for (const auto& [caller, client] : {std::pair{kChannel, own}, {kChannel + 1, other}, {page, pages}}) {
        const auto state = Call(SRV_VISU_ISREGISTERED, TagBuilder().U32(3, static_cast<RTS_UI32>(client)).Build(), 4096, caller).Find(3);
        ASSERT_TRUE(state);
        // The same question that gave 3 to a foreign caller gives 0 to the owner, so the refusals
        // above did not damage the entries.
        EXPECT_EQ(state->U32(), 0u) << caller;
    }
    RemoveClientsAndContinuationInfo(EVT_CHANNEL_HIGH_WORD | kChannel);
    visu_->RunCycle();
    EXPECT_EQ(VishIsRegistered(own), VISH_REGISTERED_UNKNOWN);
    EXPECT_EQ(VishIsRegistered(pages), VISH_REGISTERED);
    // A page's owner id is passed unchanged, without the high word of the channel event, and takes
    // only the page's client: the one on the neighbouring channel is still registered afterwards.
    RemoveClientsAndContinuationInfo(page);
    visu_->RunCycle();
    EXPECT_EQ(VishIsRegistered(pages), VISH_REGISTERED_UNKNOWN);
    EXPECT_EQ(VishIsRegistered(other), VISH_REGISTERED);
}

TEST_F(VisuServerServicesTest, TheImagePoolContentFileIsWrittenAndNamed) {
    Start();
    const Reply reply = Call(SRV_VISU_WRITEIMAGEPOOL, TagBuilder().Data(7, {}).Build());
    const auto tag = reply.Find(7);
    ASSERT_TRUE(tag);
    // The reply starts with a result word, and the file name follows from byte 4.
    EXPECT_EQ(tag->U32(), 0u);
    ASSERT_GT(tag->content.size(), 4u);
    // Reading up to the first NUL drops the fill that brings the tag to a multiple of 4.
    const std::string name(reinterpret_cast<const char*>(tag->content.data() + 4));
    EXPECT_EQ(tag->content.size() % 4, 0u);
    EXPECT_NE(name.find("IPCBitmapPool"), std::string::npos) << name;
    // The name may be relative to the test's directory or usable as it stands, and either is
    // accepted.
    EXPECT_TRUE(std::filesystem::exists(dir_.file(name)) || std::filesystem::exists(name)) << name;
}

TEST_F(VisuServerServicesTest, ClientRequestsNeedANameAndFlags) {
    Start();
    Client();
    // The answer has to be a tag 16 of exactly two bytes. Anything else becomes 0xEEEE, which
    // matches none of the expected results.
    auto result = [this](const Bytes& content) {
        const auto tag = Call(SRV_VISU_POSTCLIENTREQUEST, content).Find(16);
        return tag && tag->content.size() == 2 ? tag->U16() : 0xEEEE;
    };
    // Flags of 0 are refused just like missing flags, and the third request fails because its name
    // has no NUL inside the tag.
    EXPECT_EQ(result(TagBuilder().Text(1, kApp).U32(2, 0).Build()), ERR_PARAMETER);
    EXPECT_EQ(result(TagBuilder().Text(1, kApp).Build()), ERR_PARAMETER);
    EXPECT_EQ(result(TagBuilder().Data(1, Text(kApp), 0, false).U32(2, 5).Build()), ERR_PARAMETER);
    EXPECT_EQ(result(TagBuilder().Text(1, kApp).U32(2, 5).Build()), ERR_OK);
    EXPECT_EQ(result(TagBuilder().Text(1, "Nowhere").U32(2, 5).Build()), VISH_ERR_NO_EVENT_BUFFER);
    visu_->RunCycle();
    const auto events = visu_->Events();
    // Of the five requests only the one with ERR_OK leaves an event, and its flags arrive in
    // Param1.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event.EventType, VISU_EVENT_CLIENT_REQUEST);
    EXPECT_EQ(events[0].event.Param1, 5u);
}

// --- user management -------------------------------------------------------------------------

struct Answers {
    bool answer = true;
    RTS_UI32 result = 0;
    std::vector<RTS_UI32> seen;  // the values each callback was given
    std::vector<RTS_UI32> records;  // service 9: record count and pointer given
    bool userPointer = false;
};
// The callbacks are plain functions that receive nothing but the event parameter, so the expected
// answers and the values they saw are shared through this one static object. It outlives a test
// and has to be reset at the start of its user.
Answers& A() {
    static Answers answers;
    return answers;
}

void OnUserCount(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtGetUserCountParam*>(e->pParameter);
    A().seen = {p->ulValue2, p->ulValue3, static_cast<RTS_UI32>(p->pRequest != nullptr)};
    p->ulUserCount = 17;
    p->ulResult = A().result;
    // With answer set to false the callback runs but leaves the question marked as unhandled.
    p->bHandled = A().answer ? 1 : 0;
}
void OnUsers(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtGetUsersParam*>(e->pParameter);
    A().records = {p->ulFirstUser, p->ulLastUser, p->ulNumUsers};
    // The callback fills as many records as it was told there is room for, not as many as the
    // range asks for. Record i is filled with the letter 'A' + i, so the fourth holds 'D'.
    for (RTS_UI32 i = 0; i < p->ulNumUsers; ++i) {
        memset(static_cast<RTS_UI8*>(p->pUsers) + i * VISU_USERMGMT_RECORD_SIZE, 'A' + static_cast<int>(i),
               VISU_USERMGMT_RECORD_SIZE);
    }
    p->ulResult = 0;
    p->bHandled = 1;
}
void OnCheck(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtCheckChangeUserParam*>(e->pParameter);
    A().seen = {p->ulValue2, p->ulValue3, p->ulValue6, p->ulValue7, p->ulValue8, p->ulUserWord};
    // Noted before the write below, since the pointer is null when the request brought no complete
    // record.
    A().userPointer = p->pUser != nullptr;
    if (p->pUser != nullptr) memset(p->pUser, 'U', VISU_USERMGMT_RECORD_SIZE);
    p->ulAnswer2 = 99;
    p->ulResult = 0;
    p->bHandled = 1;
}
void OnDb(EventParameter* e) {
    auto* p = static_cast<VisuUserMgmtGetSetDBParam*>(e->pParameter);
    // Changing the value in place shows that the parameter works in both directions: 40 goes in
    // and 41 must come back.
    p->ulValue2 += 1;
    p->ulResult = 0;
    p->bHandled = 1;
}

TEST_F(VisuServerServicesTest, UserManagementQuestionsGoToTheApplicationsCallbacks) {
    Start();
    A() = Answers{};
    const Bytes countRequest = TagBuilder().Text(1, "who").U32(2, 22).U32(3, 33).Build();
    // No callback: result 3 and count 0.
    auto count = Call(SRV_VISU_USERMGMT_GETUSERCOUNT, countRequest).Find(1);
    ASSERT_TRUE(count);
    // The first word repeats the request's tag 3, then come the result and the count. This layout
    // lets a client match the reply to its question.
    EXPECT_EQ(count->content, Words({33, ERR_NOT_INITIALIZED, 0}));

    RTS_RESULT result = ERR_FAILED;
    const struct {
        RTS_UI32 event;
        PFEVENTCALLBACKFUNCTION callback;
    } callbacks[] = {{VISU_USERMGMT_EVT_GETUSERCOUNT, &OnUserCount},
                     {VISU_USERMGMT_EVT_GETUSERS, &OnUsers},
                     {VISU_USERMGMT_EVT_CHECKCHANGEUSER, &OnCheck},
                     {VISU_USERMGMT_EVT_GETSETDB, &OnDb}};
    // The handles are kept in the order of the callbacks array, because the clean-up at the end
    // pairs the two by index.
    std::vector<RTS_HANDLE> events;
    for (const auto& c : callbacks) {
        events.push_back(EventOpen(c.event, CMPID_CmpVisuServer, &result));
        ASSERT_NE(events.back(), RTS_INVALID_HANDLE);
        ASSERT_EQ(EventRegisterCallbackFunction(events.back(), c.callback, 0), ERR_OK);
    }
    A().result = 5;
    count = Call(SRV_VISU_USERMGMT_GETUSERCOUNT, countRequest).Find(1);
    ASSERT_TRUE(count);
    // The callback's result 5 is passed on, and a result other than 0 does not suppress the count
    // of 17.
    EXPECT_EQ(count->content, Words({33, 5, 17}));
    EXPECT_THAT(A().seen, ElementsAre(22u, 33u, 1u));

    // Users 0 to 9 asked with room for 4: result 2 and four records.
    const Bytes usersRequest = TagBuilder().U32(3, 3).U32(4, 0).U32(5, 9).Build();
    const RTS_UI32 roomForFour = 12 + 8 + 4 * VISU_USERMGMT_RECORD_SIZE + 30 + 40;
    const auto users = Call(SRV_VISU_USERMGMT_GETUSERS, usersRequest, roomForFour).Find(2);
    ASSERT_TRUE(users);
    // The range still reads 0 to 9, ten users, but the callback is offered only the four records
    // that fit the reply.
    EXPECT_THAT(A().records, ElementsAre(0u, 9u, 4u));
    ASSERT_EQ(users->content.size(), 8 + 4 * VISU_USERMGMT_RECORD_SIZE);
    EXPECT_EQ(users->U32(0), 3u);
    // The callback itself reported 0. The server replaces that, so the client learns that its
    // range was cut short, although the four records are delivered.
    EXPECT_EQ(users->U32(4), ERR_PARAMETER);
    EXPECT_EQ(users->content[8 + 3 * VISU_USERMGMT_RECORD_SIZE], 'D');

    // Tag 9 passes its record only when it holds it whole.
    Bytes record = Words({0x77});
    // Tag 9 is one word followed by the record, so its full length is 4 plus the record size. The
    // word 0x77 reaches the callback separately, as the last value seen.
    record.resize(4 + VISU_USERMGMT_RECORD_SIZE, 'r');
    auto check = Call(SRV_VISU_USERMGMT_CHECKCHANGEUSER,
                            TagBuilder().U32(2, 2).U32(3, 3).U32(6, 6).U32(7, 7).U32(8, 8).Data(9, record).Build())
                           .Find(3);
    ASSERT_TRUE(check);
    EXPECT_TRUE(A().userPointer);
    EXPECT_THAT(A().seen, ElementsAre(2u, 3u, 6u, 7u, 8u, 0x77u));
    // Three words precede the record in the reply, the third being the callback's second answer.
    // The 'U' at offset 12 shows that what the callback writes through its pointer is what goes
    // out.
    ASSERT_EQ(check->content.size(), 12 + VISU_USERMGMT_RECORD_SIZE);
    EXPECT_EQ(check->U32(8), 99u);
    EXPECT_EQ(check->content[12], 'U');
    // One byte short of a whole record: the callback gets no pointer, and the record in the reply
    // reads 0 instead of the partial data.
    record.resize(4 + VISU_USERMGMT_RECORD_SIZE - 1);
    check = Call(SRV_VISU_USERMGMT_CHECKCHANGEUSER, TagBuilder().U32(3, 3).Data(9, record, 0, false).Build()).Find(3);
    ASSERT_TRUE(check);
    EXPECT_FALSE(A().userPointer);
    EXPECT_EQ(check->content[12], 0);

    const auto db = Call(SRV_VISU_USERMGMT_GETSETDB, TagBuilder().U32(2, 40).U32(3, 3).U32(6, 6).Build()).Find(4);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->content, Words({3, 0, 41}));

    for (size_t i = 0; i < events.size(); ++i) {
        // The registration is undone while the handle is still open. Left in place, the callbacks
        // would go on answering questions after this test.
        EventUnregisterCallbackFunction(events[i], callbacks[i].callback);
        EventClose(events[i]);
    }
}

}  // namespace
