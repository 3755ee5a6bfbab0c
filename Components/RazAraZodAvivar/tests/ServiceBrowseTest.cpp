// The browse and type services on the fake configuration: the roots below "ROOT__NODE", the
// children of a node in pages, and type descriptions of arrays and structures in pages.
#include "ServiceTestSupport.h"

using namespace varaccsvc;

namespace {

Bytes TypeRequest(RTS_UI32 itf, RTS_UI32 type) {
    Bytes b = BytesOf<RTS_UI32>(itf);
    const Bytes t = BytesOf<RTS_UI32>(type);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// The names of the variables (tag 49) and folders (tag 48) of a listing, in order.
std::vector<std::string> Listed(const ServiceReply& reply) {
    std::vector<std::string> names;
    for (const Tag& t : reply.tags) {
        if (t.id == 49) names.push_back(TextOf(t, 14));
        if (t.id == 48) names.push_back(NameOf(t));
    }
    return names;
}

// The type-node id of the variable `name` in a listing.
RTS_UI32 TypeIdOf(const ServiceReply& reply, const std::string& name) {
    for (const Tag& t : reply.tags) {
        if (t.id == 49 && TextOf(t, 14) == name) return t.U32(t.content.size() - 4);
    }
    ADD_FAILURE() << name;
    return 0;
}

}  // namespace

TEST_F(ServiceTest, RootsBelowARootOfSeveralApplications) {
    Start();
    Login(kChannelA);
    RTS_GUID guid{0x1234, 5, 6, {7, 8}};
    AppSetDataGuid(App(), &guid);
    const ServiceReply reply = Call(kChannelA, kRoots);
    ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{48, 56, 58, 48, 56, 58}));
    EXPECT_EQ(NameOf(reply.tags[0]), "App1");
    EXPECT_EQ(NameOf(reply.tags[3]), "App2");
    EXPECT_EQ(reply.tags[1].U32(), reply.tags[4].U32());  // one configuration
    EXPECT_EQ(memcmp(reply.tags[1].content.data() + 4, &guid, sizeof(guid)), 0);
    // No application of that name: a GUID of zeros.
    EXPECT_EQ(Bytes(reply.tags[4].content.begin() + 4, reply.tags[4].content.end()), Bytes(16, 0));
    EXPECT_EQ(reply.tags[2].U32(), reply.tags[5].U32());
    // A filter for simulated applications: none of these.
    const ServiceReply filtered = Call(kChannelA, kRoots, TagBuilder().Text(60, "Sim1").Build());
    ASSERT_EQ(Ids(filtered), (std::vector<RTS_UI32>{20}));
    EXPECT_EQ(filtered.tags[0].U16(), ERR_NOT_SUPPORTED);
}

TEST_F(ServiceTest, ChildrenAreListedInPages) {
    Start();
    Login(kChannelA);
    EXPECT_EQ(Listed(Call(kChannelA, kBrowse, TagBuilder().Data(48, NameContent("App1"), 2).Build())),
              (std::vector<std::string>{"Prg"}));
    const ServiceReply all = Call(kChannelA, kBrowse, TagBuilder().U32(64, 3).Data(48, NameContent("App1.Prg"), 2).Build());
    const std::vector<std::string> children = {"xInput",   "iMarker", "aiMatrix", "aaiNested", "stListed",
                                               "stHidden", "lrValue", "sText",    "udiCounter"};
    EXPECT_EQ(Listed(all), children);
    // Each variable: tag 49, its node (31) and whether it has an address (68).
    const std::vector<RTS_UI32> ids = Ids(all);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(std::vector<RTS_UI32>(ids.begin(), ids.begin() + 3), (std::vector<RTS_UI32>{49, 31, 68}));
    const Tag& marker = *All(all, 49)[1];
    EXPECT_EQ(marker.U16(0), 8u);  // "iMarker" and its NUL
    EXPECT_EQ(marker.U32(2), static_cast<RTS_UI32>(IECVARACC_TYPE_INT));
    EXPECT_EQ(marker.U32(6), 3u);
    EXPECT_EQ(marker.U32(10), 2u);

    const ServiceReply page = Call(kChannelA, kBrowse,
                                   TagBuilder().U32(50, 3).Data(48, NameContent("App1.Prg"), 2).Build());
    EXPECT_EQ(Listed(page), std::vector<std::string>(children.begin() + 3, children.end()));

    // A full reply asks for the next page.
    Login(kTinyChannel);
    const ServiceReply small = Call(kTinyChannel, kBrowse, TagBuilder().Data(48, NameContent("App1.Prg"), 2).Build());
    ASSERT_FALSE(small.tags.empty());
    EXPECT_EQ(small.tags.back().id, 20u);
    EXPECT_EQ(small.tags.back().U16(), VARACC_RESULT_MORE_DATA);
    EXPECT_LT(Listed(small).size(), children.size());

    const struct {
        std::string path;
        RTS_UI16 result;
    } ends[] = {{"App1.Prg.iMarker", VARACC_RESULT_NO_CHILDREN}, {"App1.Nothing", ERR_NO_OBJECT}};
    for (const auto& e : ends) {
        const ServiceReply reply = Call(kChannelA, kBrowse, TagBuilder().Data(48, NameContent(e.path), 2).Build());
        ASSERT_EQ(Ids(reply), (std::vector<RTS_UI32>{20})) << e.path;
        EXPECT_EQ(reply.tags[0].U16(), e.result) << e.path;
    }
}

TEST_F(ServiceTest, TypesOfArraysAndStructures) {
    Start();
    Login(kChannelA);
    const RTS_UI32 itf = InterfaceId(kChannelA);
    const ServiceReply listing = Call(kChannelA, kBrowse, TagBuilder().Data(48, NameContent("App1.Prg"), 2).Build());

    const ServiceReply matrix = Call(kChannelA, kTypes, TagBuilder().Data(51, TypeRequest(itf, TypeIdOf(listing, "aiMatrix"))).Build());
    ASSERT_EQ(Ids(matrix), (std::vector<RTS_UI32>{180}));
    const Tag& m = matrix.tags[0];
    ASSERT_EQ(m.children.size(), 2u);
    EXPECT_EQ(m.children[0].U32(), static_cast<RTS_UI32>(IECVARACC_TYPE_ARRAY));
    const Tag& dims = m.children[1];
    EXPECT_EQ(dims.U32(0), 12u);  // the configuration's first word: the size
    EXPECT_EQ(dims.U16(12), 2u);
    EXPECT_EQ(dims.U32(14), 1u);
    EXPECT_EQ(dims.U32(18), 2u);
    EXPECT_EQ(dims.U32(22), 0u);
    EXPECT_EQ(dims.U32(26), 2u);
    // The element type is an id of the session too.
    const ServiceReply element = Call(kChannelA, kTypes, TagBuilder().Data(51, TypeRequest(itf, dims.U32(8))).Build());
    ASSERT_EQ(Ids(element), (std::vector<RTS_UI32>{180}));
    EXPECT_EQ(element.tags[0].children[0].U32(), static_cast<RTS_UI32>(IECVARACC_TYPE_INT));

    const RTS_UI32 point = TypeIdOf(listing, "stListed");
    const ServiceReply structure =
        Call(kChannelA, kTypes, TagBuilder().U32(64, 1).Data(51, TypeRequest(itf, point)).Build());
    ASSERT_EQ(Ids(structure), (std::vector<RTS_UI32>{180}));
    std::vector<RTS_UI32> inner;
    for (const Tag& t : structure.tags[0].children) inner.push_back(t.id);
    EXPECT_EQ(inner, (std::vector<RTS_UI32>{53, 54, 49, 31, 66, 49, 31, 66}));
    EXPECT_EQ(structure.tags[0].children[1].U32(8), 2u);  // members listed
    EXPECT_EQ(TextOf(structure.tags[0].children[5], 14), "y");

    // Members in pages: with a start index the rest follows without class and counts.
    const ServiceReply second =
        Call(kChannelA, kTypes, TagBuilder().U32(50, 1).Data(51, TypeRequest(itf, point)).Build());
    ASSERT_EQ(Ids(second), (std::vector<RTS_UI32>{180}));
    ASSERT_EQ(second.tags[0].children.size(), 1u);
    EXPECT_EQ(TextOf(second.tags[0].children[0], 14), "y");

    // A reply too small for every member: the cut, or in place of the description 27.
    Login(kTinyChannel);
    const RTS_UI32 tinyItf = InterfaceId(kTinyChannel);
    const ServiceReply tinyListing =
        Call(kTinyChannel, kBrowse, TagBuilder().U32(50, 4).Data(48, NameContent("App1.Prg"), 2).Build());
    const RTS_UI32 tinyPoint = TypeIdOf(tinyListing, "stListed");
    const ServiceReply cut = Call(kTinyChannel, kTypes,
                                  TagBuilder().U32(50, 0).U32(64, 1).Data(51, TypeRequest(tinyItf, tinyPoint)).Build());
    ASSERT_EQ(Ids(cut), (std::vector<RTS_UI32>{180}));
    const std::vector<Tag>& parts = cut.tags[0].children;
    ASSERT_GE(parts.size(), 4u);
    EXPECT_EQ(parts[parts.size() - 2].id, 61u);
    EXPECT_EQ(parts.back().id, 55u);
    EXPECT_EQ(parts.back().U16(), VARACC_RESULT_MORE_DATA);
    const ServiceReply replaced =
        Call(kTinyChannel, kTypes, TagBuilder().U32(64, 1).Data(51, TypeRequest(tinyItf, tinyPoint)).Build());
    ASSERT_EQ(Ids(replaced), (std::vector<RTS_UI32>{28}));
    EXPECT_EQ(replaced.tags[0].U16(), VARACC_RESULT_MORE_DATA);
}
