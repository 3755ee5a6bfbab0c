// The list services: creation with its flag adjustments, variables by name and by node, the
// entry that does not fit a reply, deleting lists and removing variables, and the lists of a
// closed channel.
#include "ServiceTestSupport.h"

using namespace varaccsvc;

TEST_F(ServiceTest, ListFlagsAreAdjustedAtCreation) {
    Start();
    Login(kChannelA);
    const struct {
        RTS_UI32 requested, stored;
    } cases[] = {{0x8, 0x18}, {0x184, 0x184}, {0x82, 0x280}, {0x100, 0x300}, {0x4, 0x4}};
    for (const auto& c : cases) {
        ServiceReply reply;
        EXPECT_NE(CreateList(kChannelA, c.requested, {}, nullptr, &reply), 0u);
        const Tag* flags = reply.Find(19);
        ASSERT_NE(flags, nullptr);
        EXPECT_EQ(flags->U32(), c.stored) << std::hex << c.requested;
    }
}

TEST_F(ServiceTest, VariablesAreAddedByNameAndByNode) {
    Start();
    Login(kChannelA);
    // A name before any list: nothing to add it to.
    ServiceReply early = Call(kChannelA, kCreateList, TagBuilder().Data(25, NameContent("App1.Prg.iMarker"), 2).Build());
    ASSERT_EQ(Ids(early), (std::vector<RTS_UI32>{28}));
    EXPECT_EQ(early.tags[0].U16(), ERR_NO_OBJECT);

    ServiceReply reply;
    const RTS_UI32 list =
        CreateList(kChannelA, 0, {"App1.Prg.iMarker", "App1.Prg.nothing", "App1.Prg.lrValue"}, nullptr, &reply);
    ASSERT_NE(list, 0u);
    EXPECT_EQ(Ids(reply), (std::vector<RTS_UI32>{16, 19, 27, 28, 27}));
    EXPECT_EQ(reply.tags[2].U32(0), static_cast<RTS_UI32>(IECVARACC_TYPE_INT));
    EXPECT_EQ(reply.tags[2].U32(4), 2u);
    EXPECT_EQ(reply.tags[3].U16(), ERR_NO_OBJECT);
    EXPECT_EQ(reply.tags[4].U32(4), 8u);

    // By node: the node id that browsing handed out, within the configuration of tag 56; a size
    // of 0 reports the variable's own size.
    const ServiceReply browsed = Call(kChannelA, kBrowse,
                                      TagBuilder().U32(64, 1).Data(48, NameContent("App1.Prg"), 2).Build());
    RTS_UI32 nodeOfCounter = 0;
    for (size_t i = 0; i + 1 < browsed.tags.size(); ++i) {
        if (browsed.tags[i].id == 49 && TextOf(browsed.tags[i], 14) == "udiCounter") nodeOfCounter = browsed.tags[i + 1].U32();
    }
    ASSERT_NE(nodeOfCounter, 0u);
    Bytes guid(16, 0);
    Bytes select = BytesOf<RTS_UI32>(InterfaceId(kChannelA));
    select.insert(select.end(), guid.begin(), guid.end());
    Bytes node = BytesOf<RTS_UI32>(nodeOfCounter);
    for (RTS_UI32 word : {0u, 0u}) {
        const Bytes w = BytesOf(word);
        node.insert(node.end(), w.begin(), w.end());
    }
    const ServiceReply byNode = Call(
        kChannelA, kCreateList, TagBuilder().U32(16, list).Data(56, select).Data(65, node).Build());
    ASSERT_EQ(Ids(byNode), (std::vector<RTS_UI32>{27}));
    EXPECT_EQ(byNode.tags[0].U32(0), static_cast<RTS_UI32>(IECVARACC_TYPE_UDINT));
    EXPECT_EQ(byNode.tags[0].U32(4), 4u);
}

TEST_F(ServiceTest, AVariableLargerThanAReplyNeedsAListForParts) {
    StartOptions options;
    options.fake.largeSize = 100000;
    Start(options);
    Login(kChannelA);
    ServiceReply reply;
    CreateList(kChannelA, 0x10, {"App1.Prg.abyLarge"}, nullptr, &reply);
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{16, 19, 28}));
    EXPECT_EQ(reply.tags[2].U16(), ERR_BUFFERSIZE);
    CreateList(kChannelA, 0x50, {"App1.Prg.abyLarge"}, nullptr, &reply);
    EXPECT_EQ(Ids(reply), (std::vector<RTS_UI32>{16, 19, 27}));
}

TEST_F(ServiceTest, ListsAreDeletedAndVariablesRemoved) {
    Start();
    Login(kChannelA);
    std::vector<RTS_UI32> entries;
    const RTS_UI32 list = CreateList(kChannelA, 0, {"App1.Prg.iMarker", "App1.Prg.lrValue"}, &entries);
    ASSERT_EQ(entries.size(), 2u);

    const ServiceReply removed = Call(kChannelA, kRemoveVars, TagBuilder().U32(16, list).U32(31, entries[0]).Build());
    ASSERT_EQ(Ids(removed), (std::vector<RTS_UI32>{20, 20}));
    EXPECT_EQ(removed.tags[1].U16(), ERR_OK);
    // The entry is gone: the last result written decides the reply.
    EXPECT_EQ(Call(kChannelA, kRemoveVars, TagBuilder().U32(16, list).U32(31, entries[0]).Build()).Error(),
              ERR_INVALID_HANDLE);

    const ServiceReply read = ReadList(kChannelA, list);
    EXPECT_EQ(All(read, 29).size(), 1u);

    // The list handle -1 and an unknown list: the last result decides the reply.
    EXPECT_EQ(Call(kChannelA, kDeleteLists, TagBuilder().U32(16, 0xFFFFFFFFu).Build()).Error(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Call(kChannelA, kDeleteLists, TagBuilder().U32(16, list + 1000).Build()).Error(), ERR_PARAMETER);
    const ServiceReply deleted = Call(kChannelA, kDeleteLists, TagBuilder().U32(16, list).Build());
    ASSERT_EQ(Ids(deleted), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(deleted.tags[0].U16(), ERR_OK);
    EXPECT_EQ(ReadList(kChannelA, list).tags[0].U16(), ERR_INVALID_HANDLE);
}

TEST_F(ServiceTest, AClosedChannelTakesItsListsAlong) {
    Start();
    Login(kChannelA);
    Login(kChannelB);
    const RTS_UI32 onA = CreateList(kChannelA, 0, {"App1.Prg.iMarker"});
    const RTS_UI32 onB = CreateList(kChannelB, 0, {"App1.Prg.iMarker"});
    CloseChannel(kChannelA);
    EXPECT_EQ(All(ReadList(kChannelB, onB), 29).size(), 1u);
    Login(kChannelA);
    EXPECT_EQ(ReadList(kChannelA, onA).tags[0].U16(), ERR_INVALID_HANDLE);
}

// A configuration whose root name is longer than any application name: cut to fit, it named the
// application of its first 60 characters, whose data GUID then chose the configuration. The
// configuration is not chosen, its nodes add nothing, and the refusal is logged.
TEST_F(ServiceTest, ARootNameLongerThanAnApplicationNameIsNotCutToOne) {
    StartOptions options;
    options.fake.application = std::string(60, 'L');
    options.fake.applicationNode = options.fake.application + "Tail";
    options.fake.multiRoot = false;  // the configuration's root is the application's node
    Start(options);
    Login(kChannelA);
    const std::string root = options.fake.applicationNode;
    const ServiceReply browsed =
        Call(kChannelA, kBrowse, TagBuilder().U32(64, 1).Data(48, NameContent(root + ".Prg"), 2).Build());
    RTS_UI32 nodeOfCounter = 0;
    for (size_t i = 0; i + 1 < browsed.tags.size(); ++i) {
        if (browsed.tags[i].id == 49 && TextOf(browsed.tags[i], 14) == "udiCounter") nodeOfCounter = browsed.tags[i + 1].U32();
    }
    ASSERT_NE(nodeOfCounter, 0u);
    // The client's data GUID is the one of the application the cut name would name; a new list
    // (not a validated request), so the configuration is chosen by the data GUID.
    Bytes select = BytesOf<RTS_UI32>(InterfaceId(kChannelA, root));
    const auto* guid = reinterpret_cast<const RTS_UI8*>(&App()->DataGuid);
    select.insert(select.end(), guid, guid + sizeof(RTS_GUID));
    Bytes node = BytesOf<RTS_UI32>(nodeOfCounter);
    for (RTS_UI32 word : {0u, 0u}) {
        const Bytes w = BytesOf(word);
        node.insert(node.end(), w.begin(), w.end());
    }
    const ServiceReply reply =
        Call(kChannelA, kCreateList, TagBuilder().Data(56, select).U32(24, 1).Data(65, node).Build());
    EXPECT_TRUE(All(reply, 27).empty()) << "no variable of a configuration that was not chosen";
    EXPECT_EQ(Logged("Configuration root name too long for an application name"), 1u);
}
