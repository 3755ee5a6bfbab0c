// Lookups, node names with array indices, full paths, and browsing below the declared tree
// through the type descriptions, on the fake configuration.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include <cstring>
#include <tuple>

using namespace varacctest;
using velmora::test::FakeRegistration;
using velmora::test::FakeSymbols;
using velmora::test::FakeSymbolsOptions;

namespace {

// A base instance without interface 164: the runtime's own browsing below the tree runs.
FakeSymbolsOptions Without164() {
    FakeSymbolsOptions o;
    o.interfaces.erase(IECVARACC_ITF_BROWSE3);
    return o;
}

class Nodes : public VarAccTest {
protected:
    void SetUp() override {
        VarAccTest::SetUp();
        Start();
        CreateApp("App1");
        symbols_ = std::make_unique<FakeSymbols>(Without164());
        ASSERT_EQ(symbols_->Register(), ERR_OK);
        h_ = symbols_->Handle();
    }
    RTS_HANDLE Node(const char* path) const { return symbols_->Node(path); }
    std::string Name4(RTS_HANDLE node, IecVarAccVarInfo* info) const {
        char name[64] = "";
        EXPECT_EQ(IecVarAccGetNodeName4(h_, node, info, name, sizeof(name)), ERR_OK);
        return name;
    }
    std::string FullPath(RTS_HANDLE node, IecVarAccVarInfo* info, RTS_I32 room = 128, RTS_RESULT* pResult = nullptr) const {
        char path[128] = "";
        RTS_RESULT result = ERR_FAILED;
        IecVarAccGetNodeFullPath4(h_, node, info, path, room, &result);
        if (pResult != nullptr) *pResult = result;
        return path;
    }
    std::unique_ptr<FakeSymbols> symbols_;
    RTS_HANDLE h_ = RTS_INVALID_HANDLE;
};

TEST_F(Nodes, ArrayElementsAreNamedByTheirBrowseInfo) {
    VarInfo info;
    // Element 5 of ARRAY[1..2, 0..2]: the last dimension varies fastest.
    ASSERT_EQ(IecVarAccPushBrowseInfo(info.get(), Node("App1.Prg.aiMatrix"), symbols_->Type("Matrix"), 5, -1), ERR_OK);
    EXPECT_EQ(Name4(Node("App1.Prg.aiMatrix"), info.get()), "aiMatrix[2,2]");
    EXPECT_EQ(Name4(Node("App1.Prg.udiCounter"), info.get()), "udiCounter") << "levels of another node do not count";

    // An array of arrays prints the outer group first.
    VarInfo nested;
    const RTS_HANDLE outer = Node("App1.Prg.aaiNested");
    ASSERT_EQ(IecVarAccPushBrowseInfo(nested.get(), outer, symbols_->Type("Nested"), 1, -1), ERR_OK);
    ASSERT_EQ(IecVarAccPushBrowseInfo(nested.get(), outer, symbols_->Type("Row"), 2, -1), ERR_OK);
    EXPECT_EQ(Name4(outer, nested.get()), "aaiNested[1][2]");
    EXPECT_EQ(FullPath(outer, nested.get()), "App1.Prg.aaiNested[1][2]");
    EXPECT_EQ(IecVarAccTopBrowseInfo(nested.get(), nullptr)->ArrayIndex, 2) << "the caller's levels stay";

    char small[8];
    EXPECT_EQ(IecVarAccGetNodeName4(h_, outer, nested.get(), small, sizeof(small)), ERR_BUFFERSIZE);
    EXPECT_STREQ(small, "aaiNest");
    VarInfo shortInfo(IECVARACC_VARINFO_SIZE_VALUE);
    EXPECT_EQ(IecVarAccGetNodeName4(h_, outer, shortInfo.get(), small, sizeof(small)), ERR_PARAMETER);
}

TEST_F(Nodes, FullPathsLeaveTheRootOutAndDoNotFitOrFitWhole) {
    VarInfo info;
    EXPECT_EQ(FullPath(Node("App1.Prg.udiCounter"), info.get()), "App1.Prg.udiCounter");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE root = IecVarAccBrowseGetRoot(h_, &result);
    EXPECT_EQ(FullPath(root, info.get()), IECVARACC_ROOT_NODE_NAME);
    // "ROOT__NODE.App1.Prg.udiCounter" has 30 characters: it needs room for 31.
    EXPECT_EQ(FullPath(Node("App1.Prg.udiCounter"), info.get(), 31, &result), "App1.Prg.udiCounter");
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(FullPath(Node("App1.Prg.udiCounter"), info.get(), 30, &result), "");
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    char path[16];
    EXPECT_EQ(IecVarAccGetNodeFullPath4(h_, Node("App1.Prg.udiCounter"), info.get(), path, 0, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Interface 79 answers below an unnamed root: ".App1.Prg.x" loses its dot, ".App1" keeps it.
    EXPECT_EQ(IecVarAccGetNodeFullPath3(h_, Node("App1.Prg.stListed.x"), info.get(), path, sizeof(path), &result), 0);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    char longer[64];
    EXPECT_EQ(IecVarAccGetNodeFullPath3(h_, Node("App1.Prg.stListed.x"), info.get(), longer, sizeof(longer), &result), 19);
    EXPECT_STREQ(longer, "App1.Prg.stListed.x");
    EXPECT_EQ(IecVarAccGetNodeFullPath3(h_, Node("App1"), info.get(), longer, sizeof(longer), &result), 5);
    EXPECT_STREQ(longer, ".App1");
}

TEST_F(Nodes, LookupsSearchEveryConfigurationAndFillTheVarInfo) {
    FakeSymbolsOptions otherOptions;
    otherOptions.registration = FakeRegistration::Table18;
    otherOptions.multiRoot = false;
    otherOptions.application = "App1";
    FakeSymbols other(otherOptions);  // the same names again, registered after the first
    ASSERT_EQ(other.Register(), ERR_OK);

    RTS_HANDLE found = RTS_INVALID_HANDLE;
    RTS_UI32 offset = 0xFF;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IecVarAccGetNode("App1.Prg.aiMatrix[2,2]", &offset, &found, &result), Node("App1.Prg.aiMatrix"));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(found, h_);
    EXPECT_EQ(offset, 10u);
    // Version 3 with a given configuration: its GetNode for one without interface 79.
    VarInfo info;
    found = other.Handle();
    EXPECT_EQ(IecVarAccGetNode3("App1.Prg.xInput", &found, info.get(), &result), other.Node("App1.Prg.xInput"));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(other.Called("GetNode"));
    EXPECT_EQ(info.info.Flags, 0) << "GetNode reports no bit";
    found = RTS_INVALID_HANDLE;
    EXPECT_EQ(IecVarAccGetNode3("App1.Prg.xInput", &found, info.get(), &result), Node("App1.Prg.xInput"));
    EXPECT_EQ(info.info.Flags, IECVARACC_VARINFO_FLAG_BIT);
    EXPECT_EQ(info.info.BitNumber, velmora::test::kFakeInputBit);

    found = RTS_INVALID_HANDLE;
    EXPECT_EQ(IecVarAccGetNode("App1.Prg.nothing", nullptr, &found, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(IecVarAccGetNode(nullptr, nullptr, &found, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(Nodes, VersionFourWalksTheTreeWhenAskedOrWithoutTheMethod) {
    const RTS_HANDLE matrix = Node("App1.Prg.aiMatrix");
    for (bool forceWalk : {false, true}) {
        SCOPED_TRACE(forceWalk ? "preset ERR_NOT_SUPPORTED" : "the configuration's GetNode4");
        VarInfo info;
        RTS_HANDLE found = RTS_INVALID_HANDLE;
        RTS_RESULT result = forceWalk ? ERR_NOT_SUPPORTED : ERR_FAILED;
        symbols_->ClearCalls();
        EXPECT_EQ(IecVarAccGetNode4("App1.Prg.aiMatrix[2,2]", &found, info.get(), &result), matrix);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(found, h_);
        EXPECT_EQ(info.info.Offset, 10u);
        EXPECT_EQ(symbols_->Called("GetNode4"), !forceWalk);
        IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(info.get(), nullptr);
        if (forceWalk) {
            ASSERT_NE(top, nullptr) << "the walk recorded the element";
            EXPECT_EQ(top->Node, matrix);
            EXPECT_EQ(top->ArrayIndex, 5);
            EXPECT_EQ(Name4(matrix, info.get()), "aiMatrix[2,2]");
        } else {
            EXPECT_EQ(top, nullptr);
        }
    }
    // Members known only to their type, arrays of arrays, and what does not exist.
    VarInfo member;
    RTS_HANDLE found = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_NOT_SUPPORTED;
    EXPECT_EQ(IecVarAccGetNode4("App1.Prg.stHidden.hy", &found, member.get(), &result), Node("App1.Prg.stHidden.hy"));
    EXPECT_EQ(IecVarAccTopBrowseInfo(member.get(), nullptr)->MemberIndex, 1);
    VarInfo nested;
    result = ERR_NOT_SUPPORTED;
    EXPECT_EQ(IecVarAccGetNode4("App1.Prg.aaiNested[1][2]", &found, nested.get(), &result), Node("App1.Prg.aaiNested"));
    EXPECT_EQ(Name4(Node("App1.Prg.aaiNested"), nested.get()), "aaiNested[1][2]");
    VarInfo missing;
    result = ERR_NOT_SUPPORTED;
    found = RTS_INVALID_HANDLE;
    EXPECT_EQ(IecVarAccGetNode4("App1.Prg.aiMatrix[3,0]", &found, missing.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED) << "not found: the caller's word stays";
    VarInfo shortInfo(IECVARACC_VARINFO_SIZE_VALUE);
    EXPECT_EQ(IecVarAccGetNode4("App1.Prg.aiMatrix", &found, shortInfo.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

TEST_F(Nodes, BrowsingGoesIntoMembersAndElementsTheTreeDoesNotList) {
    VarInfo info;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hidden = Node("App1.Prg.stHidden");
    // Down into a structure whose members only its type lists: one level pushed.
    const RTS_HANDLE hx = IecVarAccBrowseDown2(h_, hidden, info.get(), &result);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_STREQ(symbols_->NameOf(hx), "hx");
    IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(info.get(), nullptr);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(std::make_tuple(top->Node, top->ArrayIndex, top->MemberIndex), std::make_tuple(hidden, -1, 0));
    const RTS_HANDLE hy = IecVarAccBrowseGetNext2(h_, hx, info.get(), &result);
    EXPECT_STREQ(symbols_->NameOf(hy), "hy");
    EXPECT_EQ(info.info.Offset, 0u);
    EXPECT_EQ(IecVarAccBrowseGetNext2(h_, hy, info.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // Up pops the level again.
    EXPECT_EQ(IecVarAccBrowseUp2(h_, hy, info.get(), &result), hidden);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(IecVarAccTopBrowseInfo(info.get(), nullptr), nullptr);

    // The inner array of ARRAY[0..1] OF ARRAY[0..3]: its elements are the array node, three times.
    const RTS_HANDLE nested = Node("App1.Prg.aaiNested");
    VarInfo walk;
    EXPECT_EQ(IecVarAccBrowseDown2(h_, nested, walk.get(), &result), nested);
    EXPECT_EQ(IecVarAccBrowseDown2(h_, nested, walk.get(), &result), nested);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(IecVarAccBrowseGetNext2(h_, nested, walk.get(), &result), nested) << i;
        EXPECT_EQ(IecVarAccTopBrowseInfo(walk.get(), nullptr)->ArrayIndex, i);
        EXPECT_EQ(walk.info.Offset, static_cast<RTS_UI32>(2 * i)) << "the var info follows the element";
    }
    EXPECT_EQ(IecVarAccBrowseGetNext2(h_, nested, walk.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(FullPath(nested, walk.get()), "App1.Prg.aaiNested[0][3]");

    // A short var info cannot hold levels: every version-2 operation refuses it.
    VarInfo shortInfo(IECVARACC_VARINFO_SIZE_VALUE);
    EXPECT_EQ(IecVarAccBrowseDown2(h_, hidden, shortInfo.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccBrowseGetNext2(h_, hidden, shortInfo.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccBrowseUp2(h_, hidden, shortInfo.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
}

// Browsing into elements refreshes the var info from the element's full path. A path longer
// than a fixed buffer must still be refreshed: else the var info keeps the previous element's
// offset while the browse says it stands on the next, and a read gets the wrong element.
void BrowseLongPath(const std::string& application) {
    FakeSymbolsOptions options = Without164();
    options.application = application;
    FakeSymbols deep(options);
    ASSERT_EQ(deep.Register(), ERR_OK);
    const RTS_HANDLE h = deep.Handle();
    const RTS_HANDLE nested = deep.Node(options.application + ".Prg.aaiNested");
    ASSERT_NE(nested, RTS_INVALID_HANDLE);
    for (int i = 0; i < 4; ++i) deep.Data().aaiNested[0][i] = static_cast<int16_t>(100 + i);

    VarInfo walk;
    RTS_RESULT result = ERR_FAILED;
    ASSERT_EQ(IecVarAccBrowseDown2(h, nested, walk.get(), &result), nested);
    ASSERT_EQ(IecVarAccBrowseDown2(h, nested, walk.get(), &result), nested);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(IecVarAccBrowseGetNext2(h, nested, walk.get(), &result), nested);
        EXPECT_EQ(result, ERR_OK);
        EXPECT_EQ(walk.info.Offset, static_cast<RTS_UI32>(2 * i)) << "the var info follows the element";
        RTS_I16 value = 0;
        IecVarAccGetValue3(h, nested, walk.get(), &value, sizeof(value), &result);
        EXPECT_EQ(value, 100 + i);
    }

    // The lookup that walks the tree for the browse info compares node names of that length too.
    VarInfo element;
    RTS_HANDLE found = h;
    result = ERR_NOT_SUPPORTED;
    ASSERT_EQ(IecVarAccGetNode4((options.application + ".Prg.aaiNested[1][2]").c_str(), &found, element.get(), &result),
              nested);
    EXPECT_EQ(result, ERR_OK);
    IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(element.get(), nullptr);
    ASSERT_NE(top, nullptr) << "the walk recorded the element";
    EXPECT_EQ(top->ArrayIndex, 2);
    ASSERT_EQ(deep.Unregister(), ERR_OK);
}

TEST_F(Nodes, BrowsingRefreshesTheVarInfoAlsoForALongPath) {
    for (const size_t length : {300, 600}) {
        SCOPED_TRACE(length);
        BrowseLongPath("Application" + std::string(length, 'x'));  // a node name of that length
    }
}

// Past the limit of a node's text the var info cannot follow the browse: the browse fails and
// leaves the var info and its levels where they were, never a success that keeps the previous
// element's offset.
TEST_F(Nodes, ABrowseWhosePathPassesTheLimitFailsAndKeepsTheVarInfo) {
    FakeSymbolsOptions options = Without164();
    options.application = "Application" + std::string(varacc::kMaxNodeText, 'x');
    FakeSymbols deep(options);
    ASSERT_EQ(deep.Register(), ERR_OK);
    const RTS_HANDLE h = deep.Handle();
    const RTS_HANDLE nested = deep.Node(options.application + ".Prg.aaiNested");
    ASSERT_NE(nested, RTS_INVALID_HANDLE);
    const RTS_HANDLE hidden = deep.Node(options.application + ".Prg.stHidden");
    ASSERT_NE(hidden, RTS_INVALID_HANDLE);

    // Down: no level is left behind for a node the caller was never given.
    VarInfo down;
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(IecVarAccBrowseDown2(h, hidden, down.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_EQ(IecVarAccTopBrowseInfo(down.get(), nullptr), nullptr);

    // Next: the levels a walk built stay on the element it was given last.
    VarInfo walk;
    ASSERT_EQ(IecVarAccPushBrowseInfo(walk.get(), nested, deep.Type("Nested"), 0, -1), ERR_OK);
    ASSERT_EQ(IecVarAccPushBrowseInfo(walk.get(), nested, deep.Type("Nested"), 0, -1), ERR_OK);
    walk.info.Offset = 0x77;
    result = ERR_OK;
    EXPECT_EQ(IecVarAccBrowseGetNext2(h, nested, walk.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    ASSERT_NE(IecVarAccTopBrowseInfo(walk.get(), nullptr), nullptr);
    EXPECT_EQ(IecVarAccTopBrowseInfo(walk.get(), nullptr)->ArrayIndex, 0);
    EXPECT_EQ(walk.info.Offset, 0x77u);

    // Up: the level it would leave stays.
    result = ERR_OK;
    EXPECT_EQ(IecVarAccBrowseUp2(h, nested, walk.get(), &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    RTS_UI32 levels = 0;
    for (IecVarAccNodeInfoEntry* e = IecVarAccNodeInfoFind(walk.get(), IECVARACC_NODEINFO_BROWSEINFO, nullptr);
         e != nullptr; e = IecVarAccNodeInfoGetNext(walk.get(), e, nullptr)) {
        ++levels;
    }
    EXPECT_EQ(levels, 2u);

    // Nor is a path put together from the levels below the one that passes the limit.
    char path[128] = "x";
    result = ERR_OK;
    VarInfo plain;
    EXPECT_EQ(IecVarAccGetNodeFullPath4(h, nested, plain.get(), path, sizeof(path), &result), 0);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    EXPECT_STREQ(path, "");
    ASSERT_EQ(deep.Unregister(), ERR_OK);
}

// One child whose path passes the limit is passed over: its siblings whose paths fit are still
// reached, with the var info on each of them.
TEST_F(Nodes, AChildWhosePathPassesTheLimitIsPassedOverForItsSiblings) {
    struct Case {
        size_t longestFitting;  // characters of a child's name below Prg that still fit
        std::vector<std::string> reached;
    };
    // The application name that leaves room for a child name of 7 characters below ".Prg.".
    constexpr size_t kRoomFor7 = 65512;
    const Case cases[] = {
        {7, {"xInput", "iMarker", "lrValue", "sText"}},  // aiMatrix, aaiNested, stListed, stHidden pass it
        {5, {"sText"}},                                  // the first child is passed over too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longestFitting);
        FakeSymbolsOptions options = Without164();
        options.application = "App" + std::string(kRoomFor7 - 3 + 7 - c.longestFitting, 'x');
        FakeSymbols deep(options);
        ASSERT_EQ(deep.Register(), ERR_OK);
        const RTS_HANDLE h = deep.Handle();
        VarInfo walk;
        RTS_RESULT result = ERR_FAILED;
        std::vector<std::string> reached;
        for (RTS_HANDLE node = IecVarAccBrowseDown2(h, deep.Node(options.application + ".Prg"), walk.get(), &result);
             node != RTS_INVALID_HANDLE; node = IecVarAccBrowseGetNext2(h, node, walk.get(), &result)) {
            EXPECT_EQ(result, ERR_OK);
            reached.push_back(deep.NameOf(node));
            VarInfo own;
            ASSERT_EQ(IecVarAccRefreshVarInfo(h, node, own.get()), ERR_OK);
            EXPECT_EQ(walk.info.Offset, own.info.Offset) << reached.back();
        }
        // Only udiCounter, which passes it too, follows sText: the step onto it is refused, as before.
        EXPECT_EQ(result, ERR_BUFFERSIZE);
        EXPECT_EQ(reached, c.reached);
        ASSERT_EQ(deep.Unregister(), ERR_OK);
    }
}

TEST_F(Nodes, AConfigurationWithItsOwnBrowsingIsAskedInstead) {
    FakeSymbols own;  // with interface 164
    ASSERT_EQ(own.Register(), ERR_OK);
    VarInfo info;
    RTS_RESULT result = ERR_FAILED;
    own.ClearCalls();
    EXPECT_EQ(IecVarAccBrowseDown2(own.Handle(), own.Node("App1.Prg.stHidden"), info.get(), &result),
              RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT) << "its own answer, not the walk through the type";
    EXPECT_EQ(own.Calls(), std::vector<std::string>{"BrowseDown3"});
}

struct Report {
    std::string name;
    RTS_UI32 reason;
    bool operator==(const Report&) const = default;
};

void Collect(IecVarAccBrowseCallbackParam* p) {
    auto* reports = static_cast<std::pair<FakeSymbols*, std::vector<Report>>*>(p->pUserData);
    reports->second.push_back(Report{reports->first->NameOf(p->hNode), p->ulReason});
}

TEST_F(Nodes, TheRecursiveWalkReportsChildrenSiblingsAndParentsInOrder) {
    std::pair<FakeSymbols*, std::vector<Report>> reports{symbols_.get(), {}};
    auto callback = reinterpret_cast<RTS_VOID_FCTPTR>(&Collect);
    ASSERT_EQ(IecVarAccBrowseRecursive(h_, Node("App2"), nullptr, callback, 0, &reports), ERR_OK);
    const std::vector<Report> below = {{"Prg2", 1},   {"diOther", 1}, {"stPair", 2}, {"a", 1}, {"b", 2},
                                       {"stPair", 3}, {"Prg2", 3},    {"App2", 3},   {IECVARACC_ROOT_NODE_NAME, 3}};
    EXPECT_EQ(reports.second, below);

    // From the root: the root first, the root last as the parent of all.
    reports.second.clear();
    ASSERT_EQ(IecVarAccBrowseRecursive(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, nullptr, callback, 0, &reports), ERR_OK);
    ASSERT_GE(reports.second.size(), below.size());
    EXPECT_EQ(reports.second.front(), (Report{IECVARACC_ROOT_NODE_NAME, 0}));
    EXPECT_EQ(reports.second.back(), (Report{IECVARACC_ROOT_NODE_NAME, 3}));
    auto app2 = std::find(reports.second.begin(), reports.second.end(), Report{"App2", 2});
    ASSERT_NE(app2, reports.second.end());
    EXPECT_TRUE(std::equal(below.begin(), below.end() - 1, app2 + 1)) << "the same subtree below App2";
    // Every element of the matrix is reported as a sibling of the first.
    EXPECT_EQ(std::count(reports.second.begin(), reports.second.end(), Report{"aiMatrix", 2}), 1 + 5);
    EXPECT_EQ(IecVarAccBrowseRecursive(h_, RTS_INVALID_HANDLE, nullptr, nullptr, 0, nullptr), ERR_PARAMETER);
}

}  // namespace
