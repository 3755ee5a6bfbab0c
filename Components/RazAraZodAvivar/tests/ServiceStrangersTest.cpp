// Handles that reach a symbol configuration: only those it handed out in its current registration.
// Two configurations (one registered by base instance, one by a version-2 method table, which
// reads through the version-1 GetValue) go through a whole client session: browsing, types, lists
// by name and by node, reads, writes, resolved variables, optimized requests, address texts,
// removal and deletion of lists; then the second one is registered anew and the old ids come back.
// And a node that an online change dropped: ids given for it before are refused.
#include "ServiceTestSupport.h"

using namespace varaccsvc;

namespace {

// Tag 30 with a UDINT.
Bytes Value(uint32_t value) { return ValueContent(BytesOf(value), 4); }

// Tag 56: a configuration and a GUID of zeros.
Bytes Select(RTS_UI32 itf) {
    Bytes b = BytesOf(itf);
    b.resize(20, 0);
    return b;
}

Bytes ReadNamed(const std::string& name) {
    Bytes b = BytesOf<RTS_UI32>(0xFFFFFFFFu);
    const Bytes n = Terminated(name);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

}  // namespace

class StrangerTest : public ServiceTest {
protected:
    void StartTwo() {
        Start();
        RTS_RESULT result = ERR_FAILED;
        appB_ = AppCreateApplication("AppB", nullptr, &result);
        ASSERT_EQ(result, ERR_OK);
        velmora::test::FakeSymbolsOptions b;
        b.registration = velmora::test::FakeRegistration::Table22;
        b.multiRoot = false;
        b.application = "AppB";
        second_ = std::make_unique<velmora::test::FakeSymbols>(b);
        ASSERT_EQ(second_->Register(), ERR_OK);
    }
    void TearDown() override {
        second_.reset();
        ServiceTest::TearDown();
    }

    // One client's session over both configurations on a channel.
    void Session(RTS_UI32 channel) {
        Login(channel);
        Call(channel, kRoots);
        for (const char* path : {"App1.Prg", "AppB.Prg", "App1.Prg.stHidden", "AppB.Prg.aiMatrix"}) {
            const ServiceReply listed =
                Call(channel, kBrowse, TagBuilder().U32(64, 3).Data(48, NameContent(path), 2).Build());
            for (size_t i = 0; i < listed.tags.size(); ++i) {
                const Tag& t = listed.tags[i];
                if (t.id != 49) continue;
                const RTS_UI32 itf = t.U32(t.content.size() - 8);
                const RTS_UI32 type = t.U32(t.content.size() - 4);
                Call(channel, kTypes, TagBuilder().U32(64, 1).Data(51, Words({itf, type})).Build());
                if (i + 1 < listed.tags.size() && listed.tags[i + 1].id == 31) {
                    nodes_.push_back({itf, listed.tags[i + 1].U32()});
                }
            }
        }
        // Lists by name over both configurations, by node, read and written.
        std::vector<RTS_UI32> entries;
        const RTS_UI32 list = CreateList(channel, 0x4, {"App1.Prg.udiCounter", "AppB.Prg.udiCounter", "AppB.Prg.lrValue",
                                                       "App1.Prg.aiMatrix[2,1]", "AppB.Prg.stListed.y"},
                                         &entries);
        for (const auto& [itf, node] : nodes_) {
            Call(channel, kCreateList,
                 TagBuilder().U32(16, list).Data(56, Select(itf)).Data(65, Words({node, 0, 0xFFFFFFFFu})).Build());
        }
        ReadList(channel, list);
        ReadList(channel, list, 0x4);
        Call(channel, kWrite, TagBuilder().U32(16, list).Data(30, Value(3)).Build());
        for (RTS_UI32 entry : entries) {
            Call(channel, kWrite, TagBuilder().U32(16, list).U32(31, entry).Data(30, Value(3)).Build());
            Call(channel, kAddress, TagBuilder().U32(31, entry).Build());
        }
        // Named variables, resolved variables and an optimized request.
        for (const char* name : {"App1.Prg.iMarker", "AppB.Prg.udiCounter", "AppB.Prg.nothing"}) {
            Call(channel, kRead, TagBuilder().Data(33, ReadNamed(name)).Build());
            const ServiceReply named =
                Call(channel, kWrite, TagBuilder().U32(19, 0x1000).Data(33, Terminated(name)).Data(30, Value(1)).Build());
            if (const Tag* resolved = named.Find(38)) {
                resolved_.push_back(resolved->content);
                Call(channel, kWrite, TagBuilder().Data(38, resolved->content).Data(30, Value(2)).Build());
            }
        }
        Call(channel, kRead, TagBuilder().Text(36, "{App1{Prg{udiCounter#0;lrValue#4}}}{AppB{Prg{udiCounter#10}}}").Build());
        // Entries removed, then the list deleted; reads of what is gone.
        if (!entries.empty()) Call(channel, kRemoveVars, TagBuilder().U32(16, list).U32(31, entries[1]).Build());
        Call(channel, kDeleteLists, TagBuilder().U32(16, list).Build());
        ReadList(channel, list);
        const RTS_UI32 gone = entries.empty() ? 0 : entries[0];
        Call(channel, kRead, TagBuilder().U32(31, gone).Build());
        Call(channel, kWrite, TagBuilder().U32(31, gone).Data(30, Value(3)).Build());
    }

    // The ids of an earlier session sent again.
    void Replay(RTS_UI32 channel) {
        for (const Bytes& resolved : resolved_) {
            Call(channel, kWrite, TagBuilder().Data(38, resolved).Data(30, Value(2)).Build());
        }
        for (const auto& [itf, node] : nodes_) {
            const ServiceReply created = Call(
                channel, kCreateList, TagBuilder().U32(24, 1).Data(56, Select(itf)).Data(65, Words({node, 0, 0xFFFFFFFFu})).Build());
            if (const Tag* list = created.Find(16)) ReadList(channel, list->U32());
        }
    }

    void ExpectNoStrangers() {
        EXPECT_EQ(Fake().Strangers(), std::vector<std::string>{});
        EXPECT_EQ(second_->Strangers(), std::vector<std::string>{});
        EXPECT_GT(Fake().HandedOut(), 0u);
    }

    ApplicationRecord* appB_ = nullptr;
    std::unique_ptr<velmora::test::FakeSymbols> second_;
    std::vector<std::pair<RTS_UI32, RTS_UI32>> nodes_;  // configuration and node ids of listings
    std::vector<Bytes> resolved_;
};

TEST_F(StrangerTest, AConfigurationIsAskedOnlyAboutWhatItHandedOut) {
    StartTwo();
    Session(kChannelA);
    Session(kChannelB);
    CloseChannel(kChannelA);
    ExpectNoStrangers();

    // Registered anew: what the earlier registration handed out is stale.
    ASSERT_EQ(second_->Unregister(), ERR_OK);
    ASSERT_EQ(second_->Register(), ERR_OK);
    Replay(kChannelB);
    Session(kChannelB);
    Replay(kChannelB);
    ExpectNoStrangers();
}

TEST_F(StrangerTest, ANodeTheApplicationDroppedIsNotAskedAboutAgain) {
    Start();
    Login(kChannelA);
    const RTS_UI32 itf = InterfaceId(kChannelA);
    const ServiceReply listed = Call(kChannelA, kBrowse, TagBuilder().U32(64, 1).Data(48, NameContent("App1.Prg"), 2).Build());
    RTS_UI32 node = 0;
    for (size_t i = 0; i + 1 < listed.tags.size(); ++i) {
        if (listed.tags[i].id == 49 && TextOf(listed.tags[i], 14) == "udiCounter") node = listed.tags[i + 1].U32();
    }
    ASSERT_NE(node, 0u);
    const ServiceReply named =
        Call(kChannelA, kWrite, TagBuilder().U32(19, 0x1000).Data(33, Terminated("App1.Prg.udiCounter")).Build());
    ASSERT_NE(named.Find(38), nullptr);
    const Bytes resolved = named.Find(38)->content;
    auto byNode = [&] {
        return Call(kChannelA, kCreateList,
                    TagBuilder().U32(24, 1).Data(56, Select(itf)).Data(65, Words({node, 0, 0xFFFFFFFFu})).Build());
    };
    const ServiceReply before = byNode();
    ASSERT_EQ(Ids(before), (std::vector<RTS_UI32>{16, 19, 27}));
    const RTS_UI32 list = before.tags[0].U32();

    // An online change drops the variable.
    ASSERT_EQ(Fake().Invalidate("App1.Prg.udiCounter"), ERR_OK);
    PostAppEvent(APPEVT_AFTER_ONLINE_CHANGE, App());
    const ServiceReply read = ReadList(kChannelA, list);
    ASSERT_EQ(Ids(read), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(read.tags[0].U16(), ERR_NO_OBJECT);  // the entry has no configuration any more
    EXPECT_EQ(Ids(Call(kChannelA, kDeleteLists, TagBuilder().U32(16, list).Build())), (std::vector<RTS_UI32>{20}));

    // Its old ids: by node, and as a resolved variable.
    const ServiceReply again = byNode();
    EXPECT_EQ(Ids(again), (std::vector<RTS_UI32>{16, 19, 28}));
    if (const Tag* refused = again.Find(28)) {
        EXPECT_EQ(refused->U16(), ERR_INVALID_HANDLE);
    }
    if (const Tag* created = again.Find(16)) ReadList(kChannelA, created->U32());
    const ServiceReply write =
        Call(kChannelA, kWrite, TagBuilder().Data(38, resolved).Data(30, Value(5)).Build());
    ASSERT_EQ(Ids(write), (std::vector<RTS_UI32>{32}));
    EXPECT_EQ(write.tags[0].U16(), ERR_INVALID_HANDLE);
    EXPECT_EQ(Fake().Strangers(), std::vector<std::string>{});

    // Looked up anew, the variable is the configuration's again.
    const ServiceReply byName = Call(kChannelA, kRead, TagBuilder().Data(33, ReadNamed("App1.Prg.udiCounter")).Build());
    EXPECT_EQ(Ids(byName), (std::vector<RTS_UI32>{29}));
    EXPECT_EQ(Fake().Strangers(), std::vector<std::string>{});
}
