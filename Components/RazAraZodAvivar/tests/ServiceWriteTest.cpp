// The write service: list entries in order, values in parts, the resolved variable of tag 38,
// values whose size the tag does not cover; and the address service.
#include "ServiceTestSupport.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"

#include <algorithm>

using namespace varaccsvc;

namespace {

// Another component that declares writing variables disabled.
void DisableWrites(EventParameter* pEventParam) {
    auto* query = static_cast<CMOperationQuery*>(pEventParam->pParameter);
    if (query->CmpId == VARACC_OPERATION_OWNER && query->OperationId == VARACC_OPERATION_WRITE) {
        query->DisablingCmpId = 0x7E51;
        query->bDisabled = 1;
    }
}

}  // namespace

// Writes while another component disabled them: each value is refused with 25, and the refusal
// goes into the log once, not once per value (a request of hundreds of values would otherwise
// push the log's older lines out).
TEST_F(ServiceTest, WritesThatAreDisabledAreRefusedAndLoggedOnce) {
    Start();
    Login(kChannelA);
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.udiCounter"});
    ASSERT_NE(list, 0u);
    const RTS_HANDLE hQuery = EventOpen(CMEVT_OPERATION_QUERY, CMPID_CM, nullptr);
    ASSERT_NE(hQuery, RTS_INVALID_HANDLE);
    ASSERT_EQ(EventRegisterCallbackFunction(hQuery, &DisableWrites, 0), ERR_OK);
    const size_t before = Logged("Writing variables is disabled");
    Fake().Data().udiCounter = 5;
    TagBuilder b;
    for (int i = 0; i < 300; ++i) b.Data(33, Terminated("App1.Prg.udiCounter")).Data(30, ValueContent(BytesOf<uint32_t>(9), 4));
    const ServiceReply reply = Call(kChannelA, kWrite, b.Build());
    EventUnregisterCallbackFunction(hQuery, &DisableWrites);
    EventClose(hQuery);
    const std::vector<const Tag*> results = All(reply, 32);
    ASSERT_EQ(results.size(), 300u);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](const Tag* t) { return t->U16() == ERR_ACCESS_DENIED; }));
    EXPECT_EQ(Fake().Data().udiCounter, 5u);
    // Written once for the runtime (an earlier test may have written it within the interval).
    EXPECT_GE(Logged("Writing variables is disabled"), 1u);
    EXPECT_LE(Logged("Writing variables is disabled"), before + 1);
}

TEST_F(ServiceTest, ValuesAreWrittenIntoTheEntriesInOrder) {
    Start();
    Login(kChannelA);
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.iMarker", "App1.Prg.udiCounter", "App1.Prg.lrValue"});
    const ServiceReply reply = Call(kChannelA, kWrite,
                                    TagBuilder()
                                        .U32(16, list)
                                        .Data(30, ValueContent(BytesOf<int16_t>(-5), 2))
                                        .Data(30, ValueContent(BytesOf<uint32_t>(1234), 4))
                                        .Data(30, ValueContent(BytesOf<double>(0.25), 8))
                                        .Data(30, ValueContent(BytesOf<uint32_t>(1), 4))
                                        .Build());
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{32, 32, 32, 32}));
    EXPECT_EQ(reply.tags[0].U16(), ERR_OK);
    EXPECT_EQ(reply.tags[2].U16(), ERR_OK);
    EXPECT_EQ(reply.tags[3].U16(), ERR_INVALID_HANDLE);  // beyond the list's end
    EXPECT_EQ(Fake().Data().udiCounter, 1234u);
    EXPECT_EQ(Fake().Data().lrValue, 0.25);
    int16_t marker = 0;
    memcpy(&marker, Fake().Data().abyMarkers + velmora::test::kFakeMarkerByte, 2);
    EXPECT_EQ(marker, -5);

    // A size that the bytes behind it do not cover writes nothing.
    const ServiceReply shortValue =
        Call(kChannelA, kWrite, TagBuilder().U32(16, list).Data(30, ValueContent(BytesOf<int16_t>(7), 40), 0, false).Build());
    ASSERT_EQ(Ids(shortValue), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(shortValue.tags[0].U16(), ERR_PARAMETER);
    memcpy(&marker, Fake().Data().abyMarkers + velmora::test::kFakeMarkerByte, 2);
    EXPECT_EQ(marker, -5);
}

TEST_F(ServiceTest, APartOfAValueIsWrittenAtItsOffset) {
    Start();
    Login(kChannelA);
    Fake().Data().lrValue = 0.0;
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.lrValue"});
    const ServiceReply reply = Call(
        kChannelA, kWrite,
        TagBuilder().U32(16, list).U32(69, 4).Data(30, ValueContent(BytesOf<uint32_t>(0x40100000u), 4)).Build());
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{70, 32}));
    EXPECT_EQ(reply.tags[0].U32(), 4u);
    EXPECT_EQ(reply.tags[1].U16(), ERR_OK);
    EXPECT_EQ(Fake().Data().lrValue, 4.0);
}

TEST_F(ServiceTest, TheResolvedVariableIsWrittenWithoutALookup) {
    Start();
    Login(kChannelA);
    Login(kChannelB);
    const ServiceReply named = Call(kChannelA, kWrite,
                                    TagBuilder()
                                        .U32(19, 0x1000)
                                        .Data(33, Terminated("App1.Prg.udiCounter"))
                                        .Data(30, ValueContent(BytesOf<uint32_t>(5), 4))
                                        .Build());
    ASSERT_EQ(Ids(named), (std::vector<RTS_UI32>{38, 32}));
    const Bytes resolved = named.tags[0].content;
    ASSERT_EQ(resolved.size(), 36u);

    auto writeResolved = [this](RTS_UI32 channel, const Bytes& tag38, uint32_t value) {
        return Call(channel, kWrite, TagBuilder().Data(38, tag38).Data(30, ValueContent(BytesOf(value), 4)).Build());
    };
    Fake().ClearCalls();
    const ServiceReply again = writeResolved(kChannelA, resolved, 6);
    ASSERT_EQ(Ids(again), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(again.tags[0].U16(), ERR_OK);
    EXPECT_EQ(Fake().Data().udiCounter, 6u);
    EXPECT_FALSE(Fake().Called("GetNode3"));

    // Altered or foreign: refused, and the configuration is not asked to write.
    Bytes otherNode = resolved;
    otherNode[4] ^= 0x55;
    Bytes tooLarge = resolved;
    tooLarge[8] = 200;  // the size reaches past the node
    Bytes offsetPast = resolved;
    offsetPast[16] = 3;  // 4 bytes at offset 3 of a 4-byte node
    for (const auto& [channel, tag38] : std::vector<std::pair<RTS_UI32, Bytes>>{
             {kChannelA, otherNode}, {kChannelA, tooLarge}, {kChannelA, offsetPast}, {kChannelB, resolved}}) {
        Fake().ClearCalls();
        const ServiceReply refused = writeResolved(channel, tag38, 7);
        ASSERT_EQ(Ids(refused), (std::vector<RTS_UI32>{32}));
        EXPECT_EQ(refused.tags[0].U16(), ERR_INVALID_HANDLE);
        EXPECT_FALSE(Fake().Called("SetValue3"));
    }
    // One byte at offset 3 is a part of the node; a value is written within that part only.
    Bytes lastByte = offsetPast;
    lastByte[8] = 1;
    Fake().ClearCalls();
    const ServiceReply tooLong = writeResolved(kChannelA, lastByte, 7);
    ASSERT_EQ(Ids(tooLong), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(tooLong.tags[0].U16(), ERR_BUFFERSIZE);
    EXPECT_FALSE(Fake().Called("SetValue3"));
    EXPECT_EQ(Fake().Data().udiCounter, 6u);
}

TEST_F(ServiceTest, AddressTextsOfVariables) {
    StartOptions options;
    options.segments = true;
    Start(options);
    Login(kChannelA);
    std::vector<RTS_UI32> entries;
    CreateList(kChannelA, 0, {"App1.Prg.xInput"}, &entries);
    const ServiceReply reply =
        Call(kChannelA, kAddress, TagBuilder().Data(33, Terminated("App1.Prg.iMarker")).U32(31, entries.at(0)).Build());
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{59, 59}));
    EXPECT_EQ(NameOf(reply.tags[0]), "%MW5");
    EXPECT_EQ(NameOf(reply.tags[1]), "%IX2.3");
    // A variable outside every segment drops the reply so far; as the last tag it fails the request.
    const ServiceReply dropped =
        Call(kChannelA, kAddress, TagBuilder().Data(33, Terminated("App1.Prg.lrValue")).Data(33, Terminated("App1.Prg.iMarker")).Build());
    ASSERT_EQ(Ids(dropped), (std::vector<RTS_UI32>{20, 59}));
    EXPECT_EQ(dropped.tags[0].U16(), ERR_NO_OBJECT);
    const ServiceReply outside =
        Call(kChannelA, kAddress, TagBuilder().Data(33, Terminated("App1.Prg.iMarker")).Data(33, Terminated("App1.Prg.lrValue")).Build());
    EXPECT_EQ(outside.Error(), ERR_NO_OBJECT);
}

// Large I/O images give long addresses: the reply names the variable's own bit, never a shorter
// text that is the address of another one.
TEST_F(ServiceTest, AddressTextsOfLongAddressesAreWhole) {
    struct Case {
        RTS_UI32 inputLead;
        RTS_UI32 appFlags;
        const char* text;
    };
    const Case cases[] = {
        {100000, 0, "%IX100002.3"},
        {1999, 0x40000, "%IX1000.11"},  // bits counted in 16-bit words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        StartOptions options;
        options.segments = true;
        options.inputLead = c.inputLead;
        Start(options);
        App()->ApplicationFlags = c.appFlags;
        Login(kChannelA);
        const ServiceReply reply = Call(kChannelA, kAddress, TagBuilder().Data(33, Terminated("App1.Prg.xInput")).Build());
        ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{59}));
        EXPECT_EQ(NameOf(reply.tags[0]), c.text);
        Stop();
    }
}

TEST_F(ServiceTest, AConsistentWriteWritesWhatTheRequestStored) {
    Start();
    Login(kChannelA);
    SetConsistentAccess(true);
    Fake().Data().udiCounter = 11;
    Fake().Data().lrValue = 1.5;
    std::vector<RTS_UI32> entries;
    const RTS_UI32 list = CreateList(kChannelA, 0x100, {"App1.Prg.udiCounter", "App1.Prg.lrValue"}, &entries);
    Fake().ClearCalls();
    const ServiceReply reply = Call(kChannelA, kWrite,
                                    TagBuilder()
                                        .U32(19, 0x900)
                                        .U32(16, list)
                                        .U32(31, entries[1])
                                        .Data(30, ValueContent(BytesOf<double>(2.5), 8))
                                        .Build());
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(reply.tags[0].U16(), ERR_OK);
    EXPECT_EQ(Fake().Data().lrValue, 2.5);
    // The entry without a value of this request keeps its variable as it is.
    EXPECT_EQ(Fake().Data().udiCounter, 11u);
    const std::vector<std::string> calls = Fake().Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetValue3"), 1);
}
