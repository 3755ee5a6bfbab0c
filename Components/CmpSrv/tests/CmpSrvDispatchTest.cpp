/*
 * Sends hand-built request frames through the dispatcher and checks what the handlers were given,
 * which result the delivery returns and which bytes go back on the channel. A frame goes from
 * MakeRequest through Deliver to the registered function or event consumer, and the reply is read
 * back with Sent. The handlers are plain functions without a context argument, so they record into
 * file-level variables and take their orders from them. Those variables outlive a test, so what an
 * earlier test left in them counts until it is set again.
 */
#include "SrvTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace srvtest;

namespace {

// Handlers of the tests: reply with what the test says, remember what they were given.
struct Seen {
    std::atomic<int> calls{0};
    RTS_UI32 channel = 0;
    RTS_UI32 reserved = 0;
    Bytes content;
    // Kept to compare where the reply content begins; the buffer behind it belongs to the caller
    // of the dispatcher.
    DataUnit reply{};
    RTS_RESULT answer = ERR_OK;
};
Seen g_seen;

// With answer at ERR_OK the handler sends its own 4-byte reply through ServerFinishRequest. With
// another answer it returns before writing or sending anything, so whatever reply follows was made
// by the dispatcher. The request is recorded in both cases.
RTS_RESULT EchoHandler(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit request, DataUnit reply) {
    ++g_seen.calls;
    g_seen.channel = ulChannelId;
    g_seen.content.assign(request.pData, request.pData + request.ulCount);
    g_seen.reply = reply;
    if (g_seen.answer != ERR_OK) return g_seen.answer;
    memcpy(reply.pData, "ECHO", 4);
    return ServerFinishRequest(ulChannelId, reply.pData, 4);
}

// Takes the additional leading argument of the third handler type, records it and leaves the rest
// to EchoHandler, so both handler types are checked through the same g_seen.
RTS_RESULT Echo3Handler(RTS_UI32 ulReserved, RTS_UI32 ulChannelId, ServiceHeader* h, DataUnit request, DataUnit reply) {
    g_seen.reserved = ulReserved;
    return EchoHandler(ulChannelId, h, request, reply);
}

class Dispatch : public SrvFixture {
protected:
    // Only calls, answer and content start afresh; channel, reserved and reply keep the values of
    // the last handler call, so they mean something only after a call in the same test.
    void SetUp() override {
        SrvFixture::SetUp();
        g_seen.calls = 0;
        g_seen.answer = ERR_OK;
        g_seen.content.clear();
    }
};

// No group is registered, so the dispatcher has to build each reply by itself. The reply group is
// the low half of the requested group with bit 7 set: 0x50063 gives 0x0063 and so 0xE3, while its
// high half 5 goes to offset 16. The 8 at offset 12 is the length of the error content behind the
// 20-byte header.
TEST_F(Dispatch, UnregisteredGroupIsAnsweredWithNoServiceGroup) {
    struct Case {
        RequestSpec spec;
        Bytes header;
    };
    const Case cases[] = {
        {{SRVPROT_PLAIN, 16, SRVGROUP_DEVICE, 0x22, 0, {1, 2, 3, 4}},
         {0x55, 0xCD, 0x10, 0x00, 0x81, 0x00, 0x22, 0x00, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0}},
        // A 32-bit group: its high half comes back in the reply's extension field.
        {{SRVPROT_PLAIN, 16, 0x50063, 0x7, kSession, {}},
         {0x55, 0xCD, 0x10, 0x00, 0xE3, 0x00, 0x07, 0x00, 0x34, 0x12, 0x00, 0x80, 0x08, 0, 0, 0, 0x05, 0, 0, 0}},
        // HeaderSize 12: a 16-bit group and content at offset 16; the reply still has 20 bytes.
        {{SRVPROT_PLAIN, 12, 0x77, 0x1, kSession, {9, 9, 9, 9}},
         {0x55, 0xCD, 0x10, 0x00, 0xF7, 0x00, 0x01, 0x00, 0x34, 0x12, 0x00, 0x80, 0x08, 0, 0, 0, 0, 0, 0, 0}},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(Deliver(MakeRequest(c.spec)), ERR_OK);
        auto sent = Sent();
        // Counting along shows that a request yields exactly one reply, and stops the test before
        // back() could show the reply of an earlier case.
        ASSERT_EQ(sent.size(), ++n);
        const Bytes expected = [&] {
            Bytes all = c.header;
            Bytes error = ErrorContent(ERR_NO_SERVICE_GROUP);
            all.insert(all.end(), error.begin(), error.end());
            return all;
        }();
        EXPECT_EQ(Hex(sent.back()), Hex(expected));
    }
}

// Registers the same handler for both groups, so the difference between the cases comes from the
// session check and not from the handler.
TEST_F(Dispatch, SessionIsCheckedForEveryGroupButTheDevice) {
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_DEVICE, &EchoHandler), ERR_OK);
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &EchoHandler), ERR_OK);
    struct Case {
        const char* name;
        RTS_UI16 protocol;
        RTS_UI32 group;
        RTS_UI32 session;
        RTS_RESULT result;
        bool handled;
    };
    // kSession + 1 still has bit 31 set, so that case is refused because it differs from the
    // channel's session, not because of the flag. The last two cases show that an unknown protocol
    // id neither skips the check nor prevents the handler from being called.
    const Case cases[] = {
        {"device group without session", SRVPROT_PLAIN, SRVGROUP_DEVICE, 0, ERR_OK, true},
        {"app group with the channel's session", SRVPROT_PLAIN, SRVGROUP_APP, kSession, ERR_OK, true},
        {"app group without session", SRVPROT_PLAIN, SRVGROUP_APP, 0, ERR_NO_ACCESS, false},
        {"app group with another session", SRVPROT_PLAIN, SRVGROUP_APP, kSession + 1, ERR_NO_ACCESS, false},
        {"unknown protocol id without session", 0x1234, SRVGROUP_APP, 0, ERR_NO_ACCESS, false},
        {"unknown protocol id with the session", 0x1234, SRVGROUP_APP, kSession, ERR_OK, true},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so the count has to be cleared for each row to be
        // compared with 0 or 1.
        g_seen.calls = 0;
        RequestSpec spec;
        spec.protocol = c.protocol;
        spec.group = c.group;
        spec.session = c.session;
        EXPECT_EQ(Deliver(MakeRequest(spec)), c.result) << c.name;
        EXPECT_EQ(g_seen.calls.load(), c.handled ? 1 : 0) << c.name;
        const Bytes reply = Sent().back();
        // A refusal in the plain protocol carries error content from offset 20 on; for another
        // protocol the reply ends there.
        if (!c.handled && c.protocol == SRVPROT_PLAIN) {
            EXPECT_EQ(Hex(Bytes(reply.begin() + 20, reply.end())), Hex(ErrorContent(ERR_NO_ACCESS))) << c.name;
        } else if (!c.handled) {
            EXPECT_EQ(reply.size(), 20u) << c.name;  // other protocols: an empty reply
        }
    }
    // A session whose bit 31 is clear never passes, even when the channel holds it.
    fakechannel::SetSession(kChannel, 0x1234);
    RequestSpec spec;
    spec.session = 0x1234;
    // Request and channel hold the same value here, so the missing bit 31 is the only reason left
    // for the refusal.
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_NO_ACCESS);
}

TEST_F(Dispatch, TruncatedRequestsAreRefusedWithoutReply) {
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &EchoHandler), ERR_OK);
    // The shortest frame that is accepted: it marks the border from which the refused ones below
    // depart.
    RequestSpec exact;  // 20 bytes, ContentSize 0
    EXPECT_EQ(Deliver(MakeRequest(exact)), ERR_OK);
    EXPECT_EQ(g_seen.calls.load(), 1);
    EXPECT_TRUE(g_seen.content.empty());
    // The accepted request has already sent its reply, so the refused ones are measured against
    // this count and not against zero.
    const size_t sentBefore = Sent().size();

    RequestSpec longer;
    // Makes the header announce one content byte more than the frame holds.
    longer.contentSizeDelta = 1;
    RequestSpec smallHeader;
    // HeaderSize counts from offset 4, so 8 ends the header at offset 12, just before the
    // ContentSize field that the dispatcher needs.
    smallHeader.headerSize = 8;
    smallHeader.content = Bytes(16, 0);
    const Bytes cases[] = {
        MakeRequest(longer),
        MakeRequest(smallHeader),
        [&] { Bytes b = MakeRequest(exact); b.resize(15); return b; }(),
        Bytes{},
    };
    // The last two frames are 15 bytes and 0 bytes long, too short to hold a header at all, so the
    // length has to be checked before a header field is read.
    for (const auto& request : cases) EXPECT_EQ(Deliver(request), ERR_REQUEST_TRUNCATED) << Hex(request);
    EXPECT_EQ(Sent().size(), sentBefore);
    EXPECT_EQ(g_seen.calls.load(), 1);

    // The minimal dispatcher checks the same.
    Bytes truncated = MakeRequest(longer);
    alignas(8) RTS_UI8 reply[64];
    EXPECT_EQ(ServerHandleRequest(kChannel, reinterpret_cast<ServiceHeader*>(truncated.data()),
                                  static_cast<RTS_UI32>(truncated.size()), DataUnit{reply, sizeof(reply)}),
              ERR_REQUEST_TRUNCATED);
}

// Follows a request into a handler of the third type and back, then lets the handler fail in
// several ways.
TEST_F(Dispatch, HandlersGetContentAndAnswerOrFail) {
    ASSERT_EQ(ServerRegisterServiceHandler3(SRVGROUP_APP, &Echo3Handler), ERR_OK);
    RequestSpec spec;
    spec.content = {1, 2, 3, 4, 5};
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_OK);
    EXPECT_EQ(Hex(g_seen.content), Hex(spec.content));
    EXPECT_EQ(g_seen.reserved, 0xFFFFFFFFu);
    EXPECT_EQ(g_seen.channel, kChannel);
    Bytes reply = Sent().back();
    // 20 bytes of header and the 4 bytes of ECHO; the size at offset 12 counts the content alone.
    ASSERT_EQ(reply.size(), 24u);
    EXPECT_EQ(Le32(reply, 12), 4u);
    EXPECT_EQ(std::string(reply.begin() + 20, reply.end()), "ECHO");

    // A handler's failure reaches the client as error content, while Deliver still returns ERR_OK
    // because the request has been answered. ERR_NO_ACCESS is the exception and is also returned
    // to the caller. 0x1234 shows that a code passes through as it is.
    for (RTS_RESULT failure : {ERR_PARAMETER, ERR_NO_ACCESS, static_cast<RTS_RESULT>(0x1234)}) {
        g_seen.answer = failure;
        EXPECT_EQ(Deliver(MakeRequest(spec)), failure == ERR_NO_ACCESS ? ERR_NO_ACCESS : ERR_OK);
        EXPECT_EQ(Hex(LastContent()),
                  Hex(ErrorContent(static_cast<RTS_UI16>(failure))));
    }
    // Delivered again: a group served by a function cannot take it.
    g_seen.calls = 0;
    // The 0 marks a later delivery of the request. The handler would still answer 0x1234, so the
    // different error content also shows that the dispatcher replied without it.
    EXPECT_EQ(Deliver(MakeRequest(spec), 0), ERR_OK);
    EXPECT_EQ(g_seen.calls.load(), 0);
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_SERVICE_NOT_SUPPORTED)));
}

// A handler that finishes its request later, on another thread.
struct Pending {
    std::mutex lock;
    std::condition_variable cv;
    // Tells a waiting thread that channel and reply are filled in. It is set before them, but
    // under the same lock, so a waiter that holds the lock sees all three together.
    bool taken = false;
    RTS_UI32 channel = 0;
    DataUnit reply{};
} g_pending;

// Returns without sending. The woken thread can go on once the guard is released on return, so it
// may finish the request while the dispatcher is still handling ERR_PENDING.
RTS_RESULT PendingHandler(RTS_UI32 ulChannelId, ServiceHeader*, DataUnit, DataUnit reply) {
    std::lock_guard<std::mutex> guard(g_pending.lock);
    g_pending.taken = true;
    g_pending.channel = ulChannelId;
    g_pending.reply = reply;
    g_pending.cv.notify_all();
    return ERR_PENDING;
}

TEST_F(Dispatch, PendingRequestIsFinishedLater) {
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &PendingHandler), ERR_OK);
    // Started before the delivery. Waiting on the flag and not on the notification alone means
    // that nothing is lost if the handler runs before this thread has begun to wait.
    std::thread finisher([] {
        std::unique_lock<std::mutex> guard(g_pending.lock);
        g_pending.cv.wait(guard, [] { return g_pending.taken; });
        memcpy(g_pending.reply.pData, "LATER!!!", 8);
        // A pointer other than the reply content is refused and sends nothing.
        EXPECT_EQ(ServerFinishRequest(g_pending.channel, g_pending.reply.pData + 4, 4), ERR_PARAMETER);
        // On entry ulCount is the room for reply content, so one byte more is refused. Neither
        // refused call ends the request, which is why the third one can still send it.
        EXPECT_EQ(ServerFinishRequest(g_pending.channel, g_pending.reply.pData, g_pending.reply.ulCount + 1),
                  ERR_BUFFERSIZE);
        EXPECT_EQ(ServerFinishRequest(g_pending.channel, g_pending.reply.pData, 8), ERR_OK);
    });
    EXPECT_EQ(Deliver(MakeRequest(RequestSpec{})), ERR_OK);
    // The reply is sent from the other thread, so the sent frames may be read only after the join.
    finisher.join();
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Le32(sent[0], 12), 8u);
    EXPECT_EQ(std::string(sent[0].begin() + 20, sent[0].end()), "LATER!!!");
    EXPECT_EQ(ServerFinishRequest(77, nullptr, 0), ERR_FAILED) << "no such channel";
}

// A pending request served from copies, as a job does: its reply comes from the job's own buffer,
// with the header made from its copy of the request's header.
ServiceHeader g_copiedHeader{};
// The delivered frame is a temporary that is gone once the Deliver statement ends, so the header
// is kept by value and not by pointer. The reply buffer is ignored, because the test answers from
// its own.
RTS_RESULT CopyingHandler(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit, DataUnit) {
    g_copiedHeader = *pHeader;
    std::lock_guard<std::mutex> guard(g_pending.lock);
    g_pending.taken = true;
    g_pending.channel = ulChannelId;
    g_pending.cv.notify_all();
    return ERR_PENDING;
}

TEST_F(Dispatch, PendingRequestIsFinishedFromACopy) {
    // PendingRequestIsFinishedLater leaves this flag set; without the reset the assertion below
    // would hold even if the handler had not been called.
    g_pending.taken = false;
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &CopyingHandler), ERR_OK);
    RequestSpec spec;
    spec.service = 7;
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_OK);
    ASSERT_TRUE(g_pending.taken);
    // Room for the header comes first and the content behind it. The size handed to
    // ServerFinishRequestCopy counts the content alone, so 5 leads to a reply of
    // SERVICE_HEADER_SIZE + 5 bytes.
    RTS_UI8 buffer[SERVICE_HEADER_SIZE + 5] = {};
    memcpy(buffer + SERVICE_HEADER_SIZE, "COPY!", 5);
    EXPECT_EQ(ServerFinishRequestCopy(g_pending.channel, &g_copiedHeader, buffer, 5), ERR_OK);
    const Bytes reply = Sent().back();
    ASSERT_EQ(reply.size(), SERVICE_HEADER_SIZE + 5);
    // Two 16-bit fields are read as one little-endian word: the reply group in the lower half and
    // service 7 in the upper half.
    EXPECT_EQ(Le32(reply, 4), (SRVGROUP_APP | SRV_REPLY_GROUP_FLAG) | 7u << 16) << "reply group, service";
    EXPECT_EQ(Le32(reply, 8), kSession);
    EXPECT_EQ(Le32(reply, 12), 5u);
    EXPECT_EQ(std::string(reply.begin() + SERVICE_HEADER_SIZE, reply.end()), "COPY!");
    EXPECT_EQ(ServerFinishRequestCopy(77, &g_copiedHeader, buffer, 5), ERR_FAILED) << "no such channel";
}

// What other components hold for a request is let go when the request's handler has returned,
// last taken first, also for a request that its handler leaves pending. A request holds as many
// as it takes.
std::vector<int> g_released;
// Set as the last step before the handler returns, so a release that comes too early finds it
// false.
bool g_handlerReturned = false;
constexpr int kHolds = 20;
// Registers the numbers 1 to 20 as pointer values that are never dereferenced. The release
// function captures nothing, since it is passed as a plain function pointer, and therefore reports
// through the two variables above.
RTS_RESULT HoldingHandler(RTS_UI32, ServiceHeader*, DataUnit, DataUnit) {
    g_handlerReturned = false;
    for (int i = 1; i <= kHolds; ++i) {
        EXPECT_EQ(ServerAtRequestEnd(
                      [](void* p) {
                          EXPECT_TRUE(g_handlerReturned) << "let go while the handler ran";
                          g_released.push_back(static_cast<int>(reinterpret_cast<RTS_UINTPTR>(p)));
                      },
                      reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(i))),
                  ERR_OK);
    }
    g_handlerReturned = true;
    return ERR_PENDING;
}

TEST_F(Dispatch, HoldsForARequestEndWithIt) {
    // A hold is tied to the request being handled on the calling thread, and here there is none,
    // so there is nothing to attach it to.
    EXPECT_EQ(ServerAtRequestEnd([](void*) {}, nullptr), ERR_NO_OBJECT) << "outside a request";
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &HoldingHandler), ERR_OK);
    g_released.clear();
    EXPECT_EQ(Deliver(MakeRequest(RequestSpec{})), ERR_OK);
    std::vector<int> lastFirst;
    for (int i = kHolds; i >= 1; --i) lastFirst.push_back(i);
    // The releases have run by the time Deliver returns, although the request itself is still
    // pending, so the list can be compared without waiting: 20 first, 1 last.
    EXPECT_EQ(g_released, lastFirst);
    EXPECT_EQ(ServerAtRequestEnd([](void*) {}, nullptr), ERR_NO_OBJECT);
}

// The consumer of an event-served group.
struct Consumer {
    RTS_RESULT answer = ERR_OK;
    // The Result found on entry, which is what the dispatcher falls back on if the consumer sets
    // none.
    RTS_RESULT presetSeen = 0;
    int calls = 0;
    // False makes the consumer return with Result and Reply untouched.
    bool setResult = true;
} g_consumer;

// Reads the preset before it can overwrite it, then echoes the request. It sends nothing itself:
// the dispatcher sends Reply.ulCount bytes, so the count has to be set to the copied length, 4 for
// ping.
void ConsumeService(EventParameter* p) {
    auto* service = static_cast<ServiceEventParameter*>(p->pParameter);
    ++g_consumer.calls;
    g_consumer.presetSeen = service->Result;
    if (!g_consumer.setResult) return;
    memcpy(service->Reply.pData, service->Request.pData, service->Request.ulCount);
    service->Reply.ulCount = service->Request.ulCount;
    service->Result = g_consumer.answer;
}

TEST_F(Dispatch, EventServedGroup) {
    constexpr RTS_UI32 kGroup = 0x42;
    // Opening the event also creates the group's entry, which is why registering a function for
    // the same group is refused below.
    RTS_HANDLE hEvent = OpenServedGroup(kGroup);
    ASSERT_NE(hEvent, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hEvent, &ConsumeService, 0), ERR_OK);
    EXPECT_EQ(ServerRegisterServiceHandler(kGroup, &EchoHandler), ERR_DUPLICATE) << "the group has its entry";
    // Replaces the whole record, so that no answer or count from before reaches the steps below.
    g_consumer = Consumer{};

    RequestSpec spec;
    spec.group = kGroup;
    spec.content = {'p', 'i', 'n', 'g'};
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_OK);
    EXPECT_EQ(g_consumer.presetSeen, ERR_SERVICE_NOT_SUPPORTED);
    EXPECT_EQ(LastText(), "ping");

    // The consumer asks to be called again: nothing is sent until it answers.
    g_consumer.answer = ERR_CALL_AGAIN;
    const size_t sent = Sent().size();
    // ERR_CALL_AGAIN goes back to the caller, which has to deliver the request again; the 0 in the
    // next delivery marks it as such a repeat.
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_CALL_AGAIN);
    EXPECT_EQ(Sent().size(), sent);
    g_consumer.answer = ERR_OK;
    EXPECT_EQ(Deliver(MakeRequest(spec), 0), ERR_OK);
    // On a repeat the preset is ERR_PENDING and no longer ERR_SERVICE_NOT_SUPPORTED, so a consumer
    // can tell the two deliveries apart.
    EXPECT_EQ(g_consumer.presetSeen, ERR_PENDING);
    EXPECT_EQ(Sent().size(), sent + 1);

    // No result from the consumer: 770 on first delivery, 10 on a later one.
    g_consumer.setResult = false;
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_OK);
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_SERVICE_NOT_SUPPORTED)));
    EXPECT_EQ(Deliver(MakeRequest(spec), 0), ERR_OK);
    EXPECT_EQ(Hex(LastContent()), Hex(ErrorContent(ERR_PENDING)));

    // Event-served groups are session-checked like any other.
    spec.session = 0;
    // Cleared so that a count of 0 after both refusals proves the consumer was not reached.
    g_consumer.calls = 0;
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_NO_ACCESS);
    EXPECT_EQ(Deliver(MakeRequest(spec), 0), ERR_NO_ACCESS) << "also when delivered again";
    EXPECT_EQ(g_consumer.calls, 0);
    EventUnregisterCallbackFunction(hEvent, &ConsumeService);
}

// Fails for every service but 1 and never sends, so the test can see what the dispatcher makes of
// the failure.
RTS_RESULT ProtocolHandler(RTS_UI32, ServiceHeader* pHeader, DataUnit, DataUnit) {
    ++g_seen.calls;
    return pHeader->ServiceId == 1 ? ERR_OK : ERR_PARAMETER;
}
RTS_RESULT OtherProtocolHandler(RTS_UI32, ServiceHeader*, DataUnit, DataUnit) { return ERR_OK; }

TEST_F(Dispatch, ProtocolHandlersTakeTheirProtocolFirst) {
    EXPECT_EQ(ServerRegisterProtocolHandler(0x4242, nullptr), ERR_PARAMETER);
    ASSERT_EQ(ServerRegisterProtocolHandler(0x4242, &ProtocolHandler), ERR_OK);
    // The handler alone decides what a duplicate is: it is refused here although the protocol id
    // is another one. The four handlers below share one id and are all accepted.
    EXPECT_EQ(ServerRegisterProtocolHandler2(0x4343, &ProtocolHandler), ERR_DUPLICATE);

    RequestSpec spec;
    spec.protocol = 0x4242;
    spec.session = 0;  // a protocol handler does its own checks
    spec.service = 2;
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_OK);
    EXPECT_EQ(g_seen.calls.load(), 1);
    EXPECT_EQ(Sent().back().size(), 20u) << "a failure of another protocol gets an empty reply";
    EXPECT_EQ(Deliver(MakeRequest(spec), 0), ERR_OK);
    EXPECT_EQ(g_seen.calls.load(), 1) << "not called on a later delivery";

    // Five slots; freed slots below the count are reused.
    PFServiceHandler others[] = {
        [](RTS_UI32, ServiceHeader*, DataUnit, DataUnit) -> RTS_RESULT { return 100; },
        [](RTS_UI32, ServiceHeader*, DataUnit, DataUnit) -> RTS_RESULT { return 101; },
        [](RTS_UI32, ServiceHeader*, DataUnit, DataUnit) -> RTS_RESULT { return 102; },
        [](RTS_UI32, ServiceHeader*, DataUnit, DataUnit) -> RTS_RESULT { return 103; },
    };
    // Together with ProtocolHandler these fill the five slots, so the next registration finds
    // none.
    for (auto* handler : others) ASSERT_EQ(ServerRegisterProtocolHandler(0x5000, handler), ERR_OK);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x5001, &OtherProtocolHandler), ERR_NO_BUFFER);
    // Protocol id and handler must both match the slot; a handler that is registered under another
    // id stays where it is.
    EXPECT_EQ(ServerUnRegisterProtocolHandler(0x4343, &ProtocolHandler), ERR_PARAMETER);
    EXPECT_EQ(ServerUnRegisterProtocolHandler(0x4242, &ProtocolHandler), ERR_OK);
    EXPECT_EQ(ServerRegisterProtocolHandler(0x5001, &OtherProtocolHandler), ERR_OK);

    // Unhandled again, the protocol's requests now face the session check.
    EXPECT_EQ(Deliver(MakeRequest(spec)), ERR_NO_ACCESS);
}

TEST_F(Dispatch, MinimalDispatcherChecksLikeTheFullOne) {
    ASSERT_EQ(ServerRegisterServiceHandler(SRVGROUP_APP, &EchoHandler), ERR_OK);
    g_seen.answer = ERR_PENDING;  // the handler does not send; the result comes back as it is
    alignas(8) RTS_UI8 reply[64];
    // The frame lives only as long as this call, so the content checked afterwards is the copy
    // that EchoHandler made.
    auto handle = [&](const RequestSpec& spec) {
        Bytes request = MakeRequest(spec);
        return ServerHandleRequest(kChannel, reinterpret_cast<ServiceHeader*>(request.data()),
                                   static_cast<RTS_UI32>(request.size()), DataUnit{reply, sizeof(reply)});
    };
    RequestSpec spec;
    spec.content = {7, 7};
    EXPECT_EQ(handle(spec), ERR_PENDING);
    EXPECT_EQ(Hex(g_seen.content), Hex({7, 7}));
    // The handler's reply area begins behind the 20 header bytes of the caller's own buffer.
    EXPECT_EQ(g_seen.reply.pData, reply + 20);
    spec.session = 0;
    EXPECT_EQ(handle(spec), ERR_NO_ACCESS);
    spec.session = kSession;
    spec.group = 0x99;
    // An unknown group is reported by the result alone, where the full dispatcher would send
    // ERR_NO_SERVICE_GROUP as error content.
    EXPECT_EQ(handle(spec), ERR_FAILED);
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Dispatch, ChannelQueriesPassThroughTheSecureChannel) {
    RTS_UI16 maxChannels = 0;
    EXPECT_EQ(ServerGetMaxChannels(&maxChannels), ERR_OK);
    EXPECT_EQ(maxChannels, 4);
    ChannelInfo info{};
    // state starts at a value other than the expected one, so a query that leaves it unwritten is
    // noticed.
    RTS_UI32 state = 9, size = sizeof(info);
    EXPECT_EQ(ServerGetChannelInfoByIndex(kChannel, &state, &info, &size), ERR_OK);
    EXPECT_EQ(state, NETSERVER_SLOT_OPEN);
    EXPECT_EQ(info.ChannelId, kChannel);
    EXPECT_EQ(info.bEncrypted, 0u);
    // One size too small for the channel information, which is refused instead of being filled in
    // part.
    size = 55;
    EXPECT_EQ(ServerGetChannelInfoByIndex(kChannel, &state, &info, &size), ERR_BUFFERSIZE);
    RTS_UI16 status = 0;
    RTS_UI8 shift = 9;
    RTS_I32 done = 0, total = 0;
    EXPECT_EQ(ServerGetStatus(kChannel, &status, &shift, &done, &total), ERR_OK);
    EXPECT_EQ(total, 20);

    // Standby mode keeps the session of channel 0xFFFFFFFF itself.
    RTS_UI32 session = 0;
    // Outside standby mode the special channel has no session to set; the same call succeeds once
    // the mode is on.
    EXPECT_EQ(ServerSetSessionId(SRV_STANDBY_CHANNEL, 0x80000077u), ERR_FAILED);
    ServerSetRedundancyModeStandby(1);
    EXPECT_EQ(ServerSetSessionId(SRV_STANDBY_CHANNEL, 0x80000077u), ERR_OK);
    EXPECT_EQ(ServerGetSessionId(SRV_STANDBY_CHANNEL, &session), ERR_OK);
    EXPECT_EQ(session, 0x80000077u);
    // Switched off again so that the mode does not reach later tests. The session of the ordinary
    // channel must have stayed as it was.
    ServerSetRedundancyModeStandby(0);
    EXPECT_EQ(ServerGetSessionId(kChannel, &session), ERR_OK);
    EXPECT_EQ(session, kSession);
}

}  // namespace
