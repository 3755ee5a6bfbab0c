// The ids that stand for handles on the wire: lists and entries only on their channel and list,
// configurations, nodes and type nodes only as handed to the session, and only while the
// registration they were handed out for lasts. A refused id never reaches the configuration.
#include "ServiceTestSupport.h"

#include "CmpDeviceItf.h"
#include "CmpUserMgrItf.h"

using namespace varaccsvc;

TEST_F(ServiceTest, ListsAndEntriesOfOtherChannelsAreRefused) {
    Start();
    Login(kChannelA);
    Login(kChannelB);
    std::vector<RTS_UI32> entriesA, entriesA2;
    const RTS_UI32 listA = CreateList(kChannelA, 0, {"App1.Prg.iMarker"}, &entriesA);
    const RTS_UI32 listA2 = CreateList(kChannelA, 0, {"App1.Prg.udiCounter"}, &entriesA2);
    const RTS_UI32 listB = CreateList(kChannelB, 0, {"App1.Prg.lrValue"});

    Fake().ClearCalls();
    const ServiceReply read = ReadList(kChannelB, listA);
    ASSERT_FALSE(read.tags.empty());
    EXPECT_EQ(read.tags[0].U16(), ERR_INVALID_HANDLE);
    const ServiceReply write =
        Call(kChannelB, kWrite, TagBuilder().U32(16, listA).Data(30, ValueContent(BytesOf<int16_t>(1), 2)).Build());
    EXPECT_EQ(Ids(write), (std::vector<RTS_UI32>{20, 32}));
    EXPECT_EQ(write.tags[1].U16(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kChannelB, kDeleteLists, TagBuilder().U32(16, listA).Build()).Error(), ERR_PARAMETER);
    EXPECT_EQ(Call(kChannelB, kRemoveVars, TagBuilder().U32(16, listA).Build()).Error(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kChannelB, kCreateList, TagBuilder().U32(16, listA).Build()).tags[0].U16(), ERR_PARAMETER);
    // An entry of another list of the same channel.
    const ServiceReply foreignEntry = Call(kChannelA, kRead, TagBuilder().U32(16, listA).U32(31, entriesA2[0]).Build());
    EXPECT_EQ(Ids(foreignEntry), (std::vector<RTS_UI32>{29, 32}));
    EXPECT_EQ(foreignEntry.tags[1].U16(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kChannelA, kRemoveVars, TagBuilder().U32(16, listA).U32(31, entriesA2[0]).Build()).Error(),
              ERR_INVALID_HANDLE);
    EXPECT_FALSE(Fake().Called("SetValue3"));
    EXPECT_FALSE(Fake().Called("RemoveVariable"));
    (void)listA2;
    (void)listB;
}

TEST_F(ServiceTest, SymbolIdsAreThoseHandedToTheSession) {
    Start();
    Login(kChannelA);
    Login(kChannelB);
    const RTS_UI32 itf = InterfaceId(kChannelA);
    const ServiceReply browsed =
        Call(kChannelA, kBrowse, TagBuilder().U32(64, 1).Data(48, NameContent("App1.Prg"), 2).Build());
    const Tag* listed = All(browsed, 49).at(0);
    const RTS_UI32 typeId = listed->U32(listed->content.size() - 4);
    const RTS_UI32 nodeId = All(browsed, 31).at(0)->U32();

    Bytes select = BytesOf<RTS_UI32>(itf);
    select.resize(20, 0);
    Bytes node = BytesOf<RTS_UI32>(nodeId);
    node.resize(12, 0);
    Bytes unknownNode = BytesOf<RTS_UI32>(nodeId + 77);
    unknownNode.resize(12, 0);
    Bytes type = BytesOf<RTS_UI32>(itf);
    const Bytes t = BytesOf<RTS_UI32>(typeId);
    type.insert(type.end(), t.begin(), t.end());

    Fake().ClearCalls();
    // Node ids that were never handed to the session, or to another session.
    const ServiceReply byUnknown = Call(
        kChannelA, kCreateList, TagBuilder().U32(24, 1).Data(56, select).Data(65, unknownNode).Build());
    EXPECT_EQ(Ids(byUnknown), (std::vector<RTS_UI32>{16, 19, 28}));
    EXPECT_EQ(byUnknown.tags[2].U16(), ERR_INVALID_HANDLE);
    // A configuration id of another session selects none, as one whose root cannot be looked up.
    EXPECT_EQ(Call(kChannelB, kCreateList, TagBuilder().U32(24, 1).Data(56, select).Data(65, node).Build()).Error(),
              ERR_FAILED);
    // A type of another session has no description to be had.
    EXPECT_EQ(Call(kChannelB, kTypes, TagBuilder().Data(51, type).Build()).Error(), ERR_FAILED);
    EXPECT_FALSE(Fake().Called("AppendVariable"));
    EXPECT_FALSE(Fake().Called("GetTypeDesc"));
    // The same ids work for the session they were handed to.
    EXPECT_EQ(Ids(Call(kChannelA, kTypes, TagBuilder().Data(51, type).Build())), (std::vector<RTS_UI32>{180}));

    // A configuration registered anew: the ids of the old registration are refused.
    ASSERT_EQ(Fake().Unregister(), ERR_OK);
    ASSERT_EQ(Fake().Register(), ERR_OK);
    Fake().ClearCalls();
    const ServiceReply stale = Call(kChannelA, kBrowse, TagBuilder().U32(57, itf).Data(48, NameContent("App1.Prg"), 2).Build());
    ASSERT_EQ(Ids(stale), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(stale.tags[0].U16(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kChannelA, kTypes, TagBuilder().Data(51, type).Build()).Error(), ERR_FAILED);
    EXPECT_TRUE(Fake().Calls().empty());
}

TEST_F(ServiceTest, EntriesReachNoFurtherThanTheirNode) {
    Start();
    Login(kChannelA);
    const ServiceReply browsed =
        Call(kChannelA, kBrowse, TagBuilder().U32(64, 1).Data(48, NameContent("App1.Prg"), 2).Build());
    RTS_UI32 counter = 0;
    for (size_t i = 0; i + 1 < browsed.tags.size(); ++i) {
        if (browsed.tags[i].id == 49 && TextOf(browsed.tags[i], 14) == "udiCounter") counter = browsed.tags[i + 1].U32();
    }
    ASSERT_NE(counter, 0u);
    Bytes select = BytesOf<RTS_UI32>(InterfaceId(kChannelA));
    select.resize(20, 0);
    auto byNode = [&](RTS_UI32 clientValue, RTS_UI32 size) {
        Bytes node = BytesOf<RTS_UI32>(counter);
        for (RTS_UI32 word : {clientValue, size}) {
            const Bytes w = BytesOf(word);
            node.insert(node.end(), w.begin(), w.end());
        }
        return Call(kChannelA, kCreateList, TagBuilder().U32(24, 1).Data(56, select).Data(65, node).Build());
    };
    // Client offsets and sizes that reach past the 4-byte node are refused; inside, taken.
    const struct {
        RTS_UI32 clientValue, size, tag;
    } cases[] = {{100, 0xFFFFFFFFu, 28}, {0, 8, 28}, {2, 4, 28}, {2, 2, 27}, {0, 0xFFFFFFFFu, 27}};
    for (const auto& c : cases) {
        const ServiceReply reply = byNode(c.clientValue, c.size);
        ASSERT_EQ(reply.tags.size(), 3u) << c.clientValue << " " << c.size;
        EXPECT_EQ(reply.tags[2].id, c.tag) << c.clientValue << " " << c.size;
        if (c.tag == 28) {
            EXPECT_EQ(reply.tags[2].U16(), ERR_PARAMETER);
        }
    }
    // A size given with a name: no larger than the variable.
    const ServiceReply sized = Call(kChannelA, kCreateList,
                                    TagBuilder().U32(24, 1).U32(67, 64).Data(25, NameContent("App1.Prg.udiCounter"), 2).Build());
    ASSERT_EQ(Ids(sized), (std::vector<RTS_UI32>{16, 19, 28}));
}

TEST_F(ServiceTest, NamesCountOnlyWithTheirTerminatorInsideTheTag) {
    Start();
    Login(kChannelA);
    // 2 + 14 bytes: no fill, no terminator in the tag.
    Bytes unterminated = NameContent("App1.Prg.sText");
    unterminated.pop_back();
    const ServiceReply created = Call(kChannelA, kCreateList,
                                      TagBuilder().U32(24, 2).Data(25, unterminated, 2, false).Data(25, NameContent("App1.Prg.sText"), 2).Build());
    ASSERT_EQ(Ids(created), (std::vector<RTS_UI32>{16, 19, 28, 27}));
    EXPECT_EQ(created.tags[2].U16(), ERR_NO_OBJECT);

    // 4 + 16 bytes of tag 33 in a read, and the whole content of tag 33 in a write.
    Bytes named = BytesOf<RTS_UI32>(0);
    const std::string name = "App1.Prg.lrValue";
    named.insert(named.end(), name.begin(), name.end());
    const ServiceReply read = Call(kChannelA, kRead, TagBuilder().Data(33, named, 0, false).Build());
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(read.tags[0].U16(), ERR_INVALID_HANDLE);
    const ServiceReply written = Call(kChannelA, kWrite,
                                      TagBuilder()
                                          .Data(33, Bytes(name.begin(), name.end()), 0, false)
                                          .Data(30, ValueContent(BytesOf<double>(1.0), 8))
                                          .Build());
    ASSERT_EQ(Ids(written), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(written.tags[0].U16(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Fake().Data().lrValue, 0.0);
}

// A list is read and written for the user it was made for (the symbol configuration decides by
// that user which symbols it shows): after that login ends, the next login on the same channel,
// another user, must not reach it.
TEST_F(ServiceTest, ListsOfAnEarlierLoginOnTheChannelAreRefused) {
    Start();
    // A second administrator: the same rights on the service group, another user for the symbols.
    AddUser("second", {"Administrator"});
    Login(kChannelA);
    const RTS_HANDLE hTester = UserMgrFindUserBySessionId(Client(kChannelA).session(), nullptr);
    std::vector<RTS_UI32> entries;
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.iMarker"}, &entries);
    ASSERT_NE(list, 0u);
    ASSERT_EQ(entries.size(), 1u);
    Fake().ClearCalls();
    ASSERT_EQ(Ids(ReadList(kChannelA, list)), (std::vector<RTS_UI32>{29}));
    EXPECT_EQ(Fake().LastValueUser(), hTester);

    const ServiceReply logout = Client(kChannelA).Call(SRVGROUP_DEVICE, DEVSVC_LOGOUT);
    ASSERT_TRUE(logout.received);
    auto refusedEverywhere = [&](const char* when) {
        SCOPED_TRACE(when);
        Fake().ClearCalls();
        const ServiceReply read = ReadList(kChannelA, list);
        ASSERT_FALSE(read.tags.empty());
        EXPECT_EQ(read.tags[0].id, 20u);
        EXPECT_EQ(read.tags[0].U16(), ERR_INVALID_HANDLE);
        const ServiceReply write =
            Call(kChannelA, kWrite, TagBuilder().U32(16, list).Data(30, ValueContent(BytesOf<int16_t>(7), 2)).Build());
        EXPECT_EQ(Ids(write), (std::vector<RTS_UI32>{20, 32}));
        const ServiceReply byEntry =
            Call(kChannelA, kWrite, TagBuilder().U32(31, entries[0]).Data(30, ValueContent(BytesOf<int16_t>(7), 2)).Build());
        ASSERT_EQ(Ids(byEntry), (std::vector<RTS_UI32>{32}));
        EXPECT_EQ(byEntry.tags[0].U16(), ERR_INVALID_HANDLE);
        EXPECT_FALSE(Fake().Called("GetValue3"));
        EXPECT_FALSE(Fake().Called("SetValue3"));
    };
    // The service layer itself turns the logged-out session away.
    EXPECT_EQ(ReadList(kChannelA, list).Error(), ERR_NO_ACCESS);
    Client(kChannelA).setSession(0);
    Login(kChannelA, "second");
    refusedEverywhere("another user logged in");
    // Without the list selected, its entry is no entry; the list is not this login's to delete.
    EXPECT_EQ(Call(kChannelA, kRemoveVars, TagBuilder().U32(16, list).U32(31, entries[0]).Build()).Error(),
              ERR_PARAMETER);
    EXPECT_EQ(Call(kChannelA, kDeleteLists, TagBuilder().U32(16, list).Build()).Error(), ERR_PARAMETER);

    // The new login's own lists are its own.
    const RTS_HANDLE hSecond = UserMgrFindUserBySessionId(Client(kChannelA).session(), nullptr);
    ASSERT_NE(hSecond, hTester);
    const RTS_UI32 own = CreateList(kChannelA, 0, {"App1.Prg.iMarker"});
    ASSERT_NE(own, 0u);
    ASSERT_EQ(Ids(ReadList(kChannelA, own)), (std::vector<RTS_UI32>{29}));
    EXPECT_EQ(Fake().LastValueUser(), hSecond);
}

// The lists of a login that ended are no one's: the next login on the channel reaches none of
// them, and must not find the channel's share for lists taken by them. A client that logs in
// again (after a logout, or as another user) makes its lists afresh.
TEST_F(ServiceTest, ListsOfAnEndedLoginDoNotHoldTheChannelsShare) {
    StartOptions options;
    options.config = "[RazAraZodAvivar]\nMaxListsPerChannel=2\n";
    Start(options);
    for (int login = 0; login < 3; ++login) {
        SCOPED_TRACE(login);
        Login(kChannelA);
        for (int n = 0; n < 2; ++n) EXPECT_NE(CreateList(kChannelA, 0, {"App1.Prg.iMarker"}), 0u) << n;
        ASSERT_TRUE(Client(kChannelA).Call(SRVGROUP_DEVICE, DEVSVC_LOGOUT).received);
        Client(kChannelA).setSession(0);
    }
}
