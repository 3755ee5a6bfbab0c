// Service 1 of group 27 through the service server, against the test application: tagged and
// packed lists, strings, entries that fail, requests without an application, the rights check,
// calls of a property getter, consistent reading and a full reply.
#include "Mon2TestSupport.h"

#include "CmpSrvItf.h"

using namespace mon2test;

namespace {

// The tests share one running application, so its memory, counter and call counts carry over from
// one test to the next. Hence values are compared with what was read earlier in the same test, and
// a test that starts the application stops it at its end.
class ReadService : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests may use the application
    // without checking it again. The symbols are fetched before a body can call Asm, which
    // resolves its ${Name} placeholders from them.
    void SetUp() override {
        ResetPeer();
        ASSERT_NE(TheRuntime().app, nullptr);
        symbols_ = Symbols();
    }
    // The content goes out as it is: a caller that wants an application puts AppTag() in front.
    // The tests without an application depend on nothing being added here.
    ServiceReply Read(const Bytes& content, RTS_UI32 channel = kChannel) {
        return Client(channel).Call(SRVGROUP_MONITOR, MON2_SRV_READ, content);
    }
    Mon2Code Asm(const std::string& program) { return Mon2Asm(program, symbols_); }
    // Reads the variable straight from the application's memory and not through the service, so
    // the wait conditions do not depend on the code under test.
    RTS_UI32 Counter() const { return TheRuntime().app->Read<RTS_UI32>("TestAppMainCycles"); }

    std::map<std::string, uint64_t> symbols_;
};

// A value shorter than four bytes gives the largest number, which would pass a "greater than"
// check. That is why the first test checks the size of the value as well.
RTS_UI32 U32(const Bytes& b) { return b.size() >= 4 ? Le32(b, 0) : 0xFFFFFFFFu; }

TEST_F(ReadService, TheCounterThroughATaggedAndAPackedListIncreasesBetweenRequests) {
    ASSERT_EQ(TheRuntime().app->Start(), ERR_OK);
    // The counter has to be well above zero first: the checks below expect a value greater than 0
    // and subtract 1 from an unsigned one.
    ASSERT_TRUE(Eventually([&] { return Counter() > 2; }));
    const Mon2Code byAddress = AddressOf("TestAppMainCycles");
    // The same variable through its area and offset.
    const RTS_UI32 offset = static_cast<RTS_UI32>(Symbol("TestAppMainCycles") - TheRuntime().record->AreaAddress[1]);
    // AREA 1 turns the offset on the stack back into an address of data area 1, so both programs
    // end at the same variable by different ways.
    const Mon2Code byArea = Asm("PUSH32 " + Mon2Hex(offset) + "; AREA 1");

    const Bytes tagged = AppTag() + Tagged({{1, 4, byAddress}, {2, 4, byArea}});
    ServiceReply reply = Read(tagged);
    ASSERT_TRUE(reply.wellFormed);
    // A list answered without an error at list level carries no result tag at all, not one that
    // holds 0.
    EXPECT_EQ(reply.Find(MON2_TAG_RESULT), nullptr);
    std::vector<Answer> first = Answers(reply, true);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].head, 1);
    EXPECT_EQ(first[1].head, 2);
    EXPECT_EQ(first[0].value.size(), 4u);
    EXPECT_GT(U32(first[0].value), 0u);
    // Both the start and the length of the answer list are multiples of four.
    EXPECT_EQ(reply.Find(MON2_TAG_ANSWERS)->position % 4, 0u);
    EXPECT_EQ(reply.Find(MON2_TAG_ANSWERS)->content.size() % 4, 0u);

    // In a packed entry the second argument is a size code and the third an explicit size, used
    // when the code is 0. Code 3 and code 0 with size 4 therefore both ask for four bytes, and the
    // reader of the packed answers is told these sizes as {4, 4}.
    const Bytes packed = AppTag() + Packed(PackedEntry(3, 3, 0, byAddress) + PackedEntry(4, 0, 4, byArea));
    reply = Read(packed);
    std::vector<Answer> second = Answers(reply, false, {4, 4});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].head, 3);
    EXPECT_EQ(second[1].head, 4);
    // Waits until the counter has passed the value of the last reply, so that the third read must
    // return more even if it is answered at once.
    ASSERT_TRUE(Eventually([&] { return Counter() > U32(second[1].value) + 2; }));
    const std::vector<Answer> third = Answers(Read(packed), false, {4, 4});
    ASSERT_EQ(third.size(), 2u);
    EXPECT_GT(U32(third[0].value), U32(second[0].value));
    // Subtracting 1 makes this "not less than": with 10 in the first reply, 10 in the second
    // passes as 10 > 9. The two requests may fall into the same task cycle.
    EXPECT_GT(U32(second[0].value), U32(first[1].value) - 1);
    ASSERT_EQ(TheRuntime().app->Stop(), ERR_OK);
}

TEST_F(ReadService, PackedHeadsAndTrailingFill) {
    // Head 0x4005: Id 5, Size 1, no size field; then four bytes of fill.
    const Mon2Code text = AddressOf("TestAppText");
    // The size code sits above the 14 bits of the Id: 1 << 14 | 5 = 0x4005, stored low byte first
    // as 05 40. Codes 1 and 2 ask for one and two bytes, and code 0 takes the 3 from the size
    // field.
    Bytes entries = PackedEntry(5, 1, 0, text) + PackedEntry(6, 2, 0, text) + PackedEntry(7, 0, 3, text);
    EXPECT_EQ(entries[0], 0x05);
    EXPECT_EQ(entries[1], 0x40);
    // The zeros must be taken as the end of the list: neither a fourth answer nor a malformed
    // result may come of them.
    entries += Bytes{0, 0, 0, 0};
    const ServiceReply reply = Read(AppTag() + Packed(entries));
    EXPECT_EQ(ReplyResult(reply), 0u);
    const std::vector<Answer> answers = Answers(reply, false, {1, 2, 3});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].value, (Bytes{'a'}));
    EXPECT_EQ(answers[1].value, (Bytes{'a', 'b'}));
    EXPECT_EQ(answers[2].value, (Bytes{'a', 'b', 'c'}));
}

TEST_F(ReadService, TextsAnswerTheirLengthUpToTheTerminator) {
    // Size counts bytes for wide texts too. "hi" takes two bytes a character and a terminator of
    // two, six of the 16 allowed, while a Size of 3 cuts the second character in half.
    const ServiceReply reply = Read(AppTag() + Tagged({{1, 10, AddressOf("TestAppText"), MON2_TYPECLASS_STRING},
                                                      {2, 2, AddressOf("TestAppText"), MON2_TYPECLASS_STRING},
                                                      {3, 16, AddressOf("TestAppWideText"), MON2_TYPECLASS_WSTRING},
                                                      {4, 3, AddressOf("TestAppWideText"), MON2_TYPECLASS_WSTRING}}));
    const std::vector<Answer> answers = Answers(reply, true);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].value, (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(answers[1].value, (Bytes{'a', 'b'})) << "no terminator within Size: Size bytes";
    EXPECT_EQ(answers[2].value, (Bytes{'h', 0, 'i', 0, 0, 0}));
    EXPECT_EQ(answers[3].value, (Bytes{'h', 0, 'i'}));
}

TEST_F(ReadService, AnEntryThatFailsAnswersItsErrorAndTheNextAreAnswered) {
    // The first address behind data area 1, so that a read of four bytes there lies wholly outside
    // the area.
    const RTS_UI32 high = static_cast<RTS_UI32>(reinterpret_cast<uintptr_t>(TheRuntime().record->AreaAddress[1]) +
                                                TheRuntime().record->AreaSize[1]);
    const ServiceReply reply = Read(AppTag() + Tagged({{0x4001, 4, Asm("PUSH32 " + Mon2Hex(high))},
                                                      {2, 4, AddressOf("TestAppText")},
                                                      {3, 4, Asm("PUSH8 1; PUSH8 0; DIV")},
                                                      {4, 1, AddressOf("TestAppText")}}));
    // Errors of single entries stand in their answers; the result of the list stays 0.
    EXPECT_EQ(ReplyResult(reply), 0u);
    const std::vector<Answer> answers = Answers(reply, true);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[0].error);
    // The request's head 0x4001 has a bit set above the Id: 0x4001 & 0x3FFF = 1, and with the
    // error bit 0x8000 the answer's head becomes 0x8001.
    EXPECT_EQ(answers[0].head, 0x8001) << "the Id's low 14 bits with the error bit";
    EXPECT_EQ(answers[0].result, MON2_RES_ACCESS);
    EXPECT_EQ(answers[1].value, (Bytes{'a', 'b', 'c', 0}));
    EXPECT_EQ(answers[2].result, MON2_RES_DIV_ZERO);
    EXPECT_EQ(answers[3].value, (Bytes{'a'}));
}

TEST_F(ReadService, WithoutAnApplicationAProgramReachesOnlyItsOwnBytes) {
    // An address inside the application gives an access error and AREA finds no application to
    // resolve against, while bytes held in the program or in its argument area can be read. The
    // last program stores 7 as four argument bytes and leaves their address, hence 07 00 00 00.
    const ServiceReply reply = Read(Tagged({{1, 4, AddressOf("TestAppMainCycles")},
                                            {2, 4, Asm("PUSH8 0; AREA 1")},
                                            {3, 3, Asm("DATA \"xyz\"")},
                                            {4, 4, Asm("PUSH32 7; ARG 4; ARGPTR")}}));
    EXPECT_EQ(ReplyResult(reply), 0u);
    const std::vector<Answer> answers = Answers(reply, true);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].result, MON2_RES_ACCESS);
    EXPECT_EQ(answers[1].result, MON2_RES_NO_APP);
    EXPECT_EQ(answers[2].value, (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(answers[3].value, (Bytes{7, 0, 0, 0}));
    // Writes and forces always name their application.
    for (RTS_UI16 service : {MON2_SRV_WRITE, MON2_SRV_FORCE}) {
        // The missing application is reported as a malformed request. The write tests use the same
        // address 0x1000 with the application named and get MON2_RES_ACCESS.
        const ServiceReply refused = Client().Call(SRVGROUP_MONITOR, service,
                                                   Writes(WriteEntry(0, {1, 0, 0, 0}, CopyWrite(0x1000))));
        EXPECT_EQ(ReplyResult(refused), MON2_RES_MALFORMED);
    }
}

TEST_F(ReadService, MalformedRequestsAnswer255) {
    const Mon2Code text = AddressOf("TestAppText");
    RTS_GUID other{};
    other.Data1 = 0x1234;
    // The last field counts the answers that stand in the reply beside the error: entries before
    // the faulty one keep theirs.
    struct Case {
        const char* what;
        Bytes content;
        size_t answers;
    };
    // In the last two cases a good entry comes first. The bytes 2, 0x40 are the head 0x4002,
    // followed by a program length of 20 with three bytes left. The bytes 2, 0 are a head with
    // size code 0, which calls for a size field that the rest of the list cannot hold.
    const std::vector<Case> cases = {
        {"no list", AppTag(), 0},
        {"no tag at all", {}, 0},
        {"a write list in a read", AppTag() + Writes(WriteEntry(0, {1}, text)), 0},
        {"tag 1 of 16 bytes", TagBuilder().Data(MON2_TAG_APPLICATION, Bytes(16, 0)).Build() + Packed(PackedEntry(1, 1, 0, text)), 0},
        {"an unknown application session", AppTag(0x80000999u) + Packed(PackedEntry(1, 1, 0, text)), 0},
        {"another data GUID", AppTagWithGuid(kAppSession, other) + Packed(PackedEntry(1, 1, 0, text)), 0},
        {"a packed list of 3 bytes", AppTag() + Packed({1, 0, 0}), 0},
        {"a program running past the list", AppTag() + Packed(PackedEntry(1, 1, 0, text) + Bytes{2, 0x40, 20, 0, 3, 0, 0}), 1},
        {"a size field running past the list", AppTag() + Packed(PackedEntry(1, 1, 0, text) + Bytes{2, 0, 4, 0, 0}), 1},
    };
    // A read that names the application is consistent, and an attempt that ends with an error
    // while a task cycle began answers 7 instead: the application's tasks are kept out of their
    // cycles (a stopped application's tasks still cycle) while the cases run.
    ApplicationRecord* app = TheRuntime().record;
    // The section stays held until the leave call below the loop. The loop therefore uses EXPECT
    // only: a failing ASSERT would return from the test and leave the application's tasks locked
    // out.
    ASSERT_EQ(IecTaskTryEnterExclusiveSection2(app, 30000, 0), ERR_OK);
    for (const Case& c : cases) {
        const ServiceReply reply = Read(c.content);
        EXPECT_TRUE(reply.received) << c.what;
        EXPECT_EQ(ReplyResult(reply), MON2_RES_MALFORMED) << c.what;
        EXPECT_EQ(Answers(reply, false, {1}).size(), c.answers) << c.what;
    }
    IecTaskLeaveExclusiveSection2(app);
    // Service ids beyond the group's three: the service layer's error reply.
    const ServiceReply unknown = Client().Call(SRVGROUP_MONITOR, 4, AppTag());
    // Must be an ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(unknown.Error().has_value());
    EXPECT_EQ(*unknown.Error(), ERR_SERVICE_NOT_SUPPORTED);
}

TEST_F(ReadService, TaggedEntriesWhoseProgramDoesNotFitOrWhoseSubTagCannotBeReadAreNotEvaluated) {
    const Mon2Code text = AddressOf("TestAppText");
    // Built by hand because the entries break the layout on purpose. Sub-tag 1 is the Id, 2 the
    // size in 32 bits, 3 the type class, 4 the program's length in 16 bits and 5 the program.
    TagBuilder b;
    b.Begin(MON2_TAG_READS);
    // A program length beyond its sub-tag: error answer 255.
    b.Begin(MON2_TAG_READ_ENTRY).U16(1, 1).U32(2, 1).U32(3, 0).U16(4, 40).Data(5, Bytes(text.begin(), text.end())).End();
    // A size sub-tag of two bytes: skipped without an answer.
    b.Begin(MON2_TAG_READ_ENTRY).U16(1, 2).U16(2, 1).U32(3, 0).U16(4, 5).Data(5, Bytes(text.begin(), text.end())).End();
    // Another tag inside the list: skipped.
    b.U32(0x21, 7);
    // A good entry behind the two bad ones and the foreign tag shows that the list is still walked
    // to its end.
    b.Begin(MON2_TAG_READ_ENTRY).U16(1, 3).U32(2, 1).U32(3, 0).U16(4, 5).Data(5, Bytes(text.begin(), text.end())).End();
    b.End();
    const ServiceReply reply = Read(AppTag() + b.Build());
    EXPECT_EQ(ReplyResult(reply), 0u);
    const std::vector<Answer> answers = Answers(reply, true);
    // Three entries give two answers, so a client has to match answers by Id and not by position:
    // the second answer belongs to Id 3.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].head, 0x8001);
    EXPECT_EQ(answers[0].result, MON2_RES_MALFORMED);
    EXPECT_EQ(answers[1].head, 3);
    EXPECT_EQ(answers[1].value, (Bytes{'a'}));
}

TEST_F(ReadService, ASessionWithoutTheRightGetsTheAccessErrorBlockOnly) {
    constexpr RTS_UI32 kChannelRefused = 4;
    constexpr RTS_UI32 kRefusedAppSession = 0x80000072u;
    ServiceClient& client = Client(kChannelRefused, kRefusedSession);
    // The application session is registered for this channel and device session, so the request
    // gets past the session check that answers 255 and is refused for its missing right alone.
    ASSERT_EQ(AppAddSession2(TheRuntime().record, kRefusedAppSession, kChannelRefused, kRefusedSession), ERR_OK);
    for (RTS_UI16 service : {MON2_SRV_READ, MON2_SRV_WRITE}) {
        const Bytes list = service == MON2_SRV_READ ? Packed(PackedEntry(1, 1, 0, AddressOf("TestAppText")))
                                                    : Writes(WriteEntry(0, {1, 0, 0, 0}, CopyWrite(0x1000)));
        const ServiceReply reply = client.Call(SRVGROUP_MONITOR, service, AppTag(kRefusedAppSession) + list);
        ASSERT_TRUE(reply.wellFormed);
        EXPECT_EQ(reply.Find(MON2_TAG_RESULT), nullptr);
        EXPECT_EQ(reply.Find(MON2_TAG_ANSWERS), nullptr);
        ASSERT_NE(reply.Find(0x82), nullptr);
        // The refusal comes in tags of its own: 0x82 holds the error code, and 0x83 names the
        // object and the rights that were asked for. A read asks for view, a write for view and
        // modify together.
        EXPECT_EQ(reply.Find(0x82)->Find(0x20)->U16(), ERR_ACCESS_DENIED);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Find(0x83)->Find(0x03)->content.data())),
                  "Device.PlcLogic.App1");
        EXPECT_EQ(reply.Find(0x83)->Find(0x08)->U32(),
                  service == MON2_SRV_READ ? APP_RIGHT_VIEW : APP_RIGHT_VIEW | APP_RIGHT_MODIFY);
    }
    // The application session of one channel is of no use on another.
    EXPECT_EQ(ReplyResult(Read(AppTag(kRefusedAppSession) + Packed(PackedEntry(1, 1, 0, AddressOf("TestAppText"))))),
              MON2_RES_MALFORMED);
    // The session was added to the shared application, so it is taken away again for the tests
    // that follow.
    EXPECT_EQ(AppRemoveSession(TheRuntime().record, kRefusedAppSession), ERR_OK);
}

TEST_F(ReadService, APropertyGetterIsCalledOnlyInsideTheApplicationsCode) {
    // The instance is looked at as 32-bit words: word 0 is the property's value, word 1 counts
    // calls of the getter and word 2 calls of the setter.
    auto* fb = reinterpret_cast<RTS_UI32*>(Symbol("TestAppFb"));
    const RTS_UI32 calls = fb[1];
    const RTS_UI32 setterCalls = fb[2];
    // The getter's record: the instance (a pointer) and the value with its padding; the value's
    // address is the argument area that the call leaves.
    const Mon2Code getter = Asm(R"(
        ARGSPACE 8
        PUSH32 ${TestAppFb}; I2L; ARG64 8
        PUSH32 ${TestAppFb__get_Value}; CALL 0 8 8
        ARGPTR)");
    const Mon2Code intoData = Asm("ARGSPACE 8; PUSH32 ${TestAppFb}; CALL 0 0 8; ARGPTR");
    const Mon2Code outside = Asm("ARGSPACE 8; PUSH32 0x1000; CALL 1 0 8; ARGPTR");
    // The last operand of CALL is the size of the outputs. With 0 the call could only serve to
    // change something, and a read refuses it before the setter runs.
    const Mon2Code noOutputs = Asm("PUSH32 ${TestAppFb__set_Value}; CALL 0 0 0; PUSH32 ${TestAppFb}");
    const ServiceReply reply = Read(AppTag() + Tagged({{1, 4, getter}, {2, 4, intoData}, {3, 4, outside}, {4, 4, noOutputs}}));
    const std::vector<Answer> answers = Answers(reply, true);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].value, LeBytes(static_cast<RTS_UI32>(fb[0]), 4));
    // Once per attempt: the application's tasks cycle on (stopped), and a cycle that starts
    // while the read runs makes it read again.
    EXPECT_GE(fb[1], calls + 1) << "the getter ran";
    EXPECT_EQ(answers[1].result, MON2_RES_ACCESS) << "a data address is no function";
    EXPECT_EQ(answers[2].result, MON2_RES_ACCESS);
    EXPECT_EQ(answers[3].result, MON2_RES_REFUSED) << "a call without outputs in a read";
    // Exact, unlike the getter's count: a repeated attempt must not reach the setter either.
    EXPECT_EQ(fb[2], setterCalls) << "the setter never ran";
}

TEST_F(ReadService, ConsistencyThatNeverHoldsAnswers7AfterTheTimeOut) {
    ASSERT_EQ(TheRuntime().app->Start(), ERR_OK);
    // A consistent read of a running application.
    const ServiceReply plain = Read(AppTag() + Packed(PackedEntry(1, 3, 0, AddressOf("TestAppMainCycles"))));
    EXPECT_EQ(ReplyResult(plain), 0u);
    EXPECT_EQ(Answers(plain, false, {4}).size(), 1u);
    // A program that waits for the next task cycle makes every attempt inconsistent.
    const Mon2Code waits = Asm("ARGSPACE 4; PUSH32 ${TestAppAwaitCycle}; CALL 0 0 4; ARGPTR");
    const auto start = std::chrono::steady_clock::now();
    const ServiceReply reply = Read(AppTag() + Packed(PackedEntry(1, 3, 0, waits)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(ReplyResult(reply), MON2_RES_INCONSISTENT);
    // Differs from a malformed list, where the answers before the error stay in the reply: values
    // of an inconsistent attempt must not reach the client.
    EXPECT_EQ(reply.Find(MON2_TAG_ANSWERS), nullptr) << "the last attempt's answers are dropped";
    // Only a lower bound, with some room below 100 ms for the clock; a slow machine may take
    // longer without failing the test.
    EXPECT_GE(ms.count(), 80) << "about the time-out of 100 ms";
    ASSERT_EQ(TheRuntime().app->Stop(), ERR_OK);
}

TEST_F(ReadService, AFullReplyEndsTheListWith8) {
    constexpr RTS_UI32 kSmall = 5;
    // The client is limited to 300 bytes. The 100 entries ask for four bytes each, so their values
    // alone would need 400 and the list cannot be answered in full.
    ServiceClient& client = Client(kSmall, 0, 300);
    // The text lies in the program itself, so the request needs no application.
    const Mon2Code text = Asm("DATA \"abc\\0\"");
    Bytes entries;
    for (RTS_UI16 id = 0; id < 100; ++id) entries += PackedEntry(id, 3, 0, text);
    const ServiceReply reply = client.Call(SRVGROUP_MONITOR, MON2_SRV_READ, Packed(entries));
    ASSERT_TRUE(reply.wellFormed);
    EXPECT_EQ(ReplyResult(reply), MON2_RES_REPLY_FULL);
    // A hundred sizes are offered because the number of answers that fit is not fixed here; the
    // two bounds below only ask for some but not all.
    const std::vector<Answer> answers = Answers(reply, false, std::vector<RTS_UI32>(100, 4));
    EXPECT_GT(answers.size(), 10u);
    EXPECT_LT(answers.size(), 100u);
    // The list ends between two answers: the last one that fits is whole, not cut at the limit.
    for (const Answer& a : answers) EXPECT_EQ(a.value, (Bytes{'a', 'b', 'c', 0}));
}

}  // namespace
