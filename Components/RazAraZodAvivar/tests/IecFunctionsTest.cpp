// The IEC functions of var infos, browsing, lookups and node infos, as application code calls
// them: a node of 0 never reaches the configuration, references hold copies, browse infos are
// walked most recent first.
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include <cstring>

using namespace varacctest;
using velmora::test::FakeSymbols;

namespace {

// Drives the runtime through its struct-based entry points: a call takes one parameter struct, and
// the answer comes back in its Result field, through pointers it carries, or both. The fixture
// first starts the runtime, creates App1 and registers a fake configuration, which supplies real
// nodes and records the calls that reach it. The tests build var infos, attach data to their node
// info, read it back and release it. Parameter structs are reused from step to step, so the order
// of calls within a test matters.
class IecFunctions : public VarAccTest {
protected:
    void SetUp() override {
        VarAccTest::SetUp();
        Start();
        CreateApp("App1");
        ASSERT_EQ(symbols_.Register(), ERR_OK);
    }
    FakeSymbols symbols_;
};

TEST_F(IecFunctions, ANodeOfZeroIsRefusedWithoutACall) {
    VarInfo info;
    // Drops what the registration recorded, so the empty call list checked further down speaks for
    // the refused calls alone.
    symbols_.ClearCalls();
    RTS_UI32 result = ERR_OK;
    iecvaraccbrowse2_struct browse{symbols_.Handle(), nullptr, info.get(), &result, RTS_INVALID_HANDLE};
    for (auto* fn : {iecvaraccbrowsedown2, iecvaraccbrowsegetnext2, iecvaraccbrowseup2}) {
        // Both outputs are reset in each round, because the round before left the very values that
        // are expected here.
        result = ERR_OK;
        browse.Result = RTS_INVALID_HANDLE;
        fn(&browse);
        EXPECT_EQ(browse.Result, nullptr);
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    char text[32] = "";
    // The preset 7 shows that the refusal writes 0 into Result rather than leaving it alone.
    iecvaraccgetnodefullpath4_struct path{symbols_.Handle(), nullptr, info.get(), text, sizeof(text), &result, 7};
    iecvaraccgetnodefullpath4(&path);
    EXPECT_EQ(path.Result, 0);
    // This struct has no pointer for the error: Result itself carries it, unlike in the browse and
    // path structs.
    iecvaraccgetnodename4_struct name{symbols_.Handle(), nullptr, info.get(), text, sizeof(text), ERR_OK};
    iecvaraccgetnodename4(&name);
    EXPECT_EQ(name.Result, ERR_PARAMETER);
    EXPECT_TRUE(symbols_.Calls().empty());

    // A real node goes through: down from the program to its first variable.
    browse.hNode = symbols_.Node("App1.Prg");
    iecvaraccbrowsedown2(&browse);
    EXPECT_EQ(browse.Result, symbols_.Node("App1.Prg.xInput"));
    // Goes in as invalid, naming no configuration, and comes back as the handle of the one that
    // knew the name.
    void* hInterface = RTS_INVALID_HANDLE;
    iecvaraccgetnode4_struct lookup{"App1.Prg.iMarker", &hInterface, info.get(), &result, nullptr};
    iecvaraccgetnode4(&lookup);
    EXPECT_EQ(lookup.Result, symbols_.Node("App1.Prg.iMarker"));
    EXPECT_EQ(hInterface, symbols_.Handle());
}

TEST_F(IecFunctions, ReferencesKeepACopyOfTheCallersData) {
    IecVarAccVarInfo info{};
    iecvaraccinitvarinfo2_struct init{&info, static_cast<uint16_t>(IECVARACC_VARINFO_SIZE_FULL),
                                      reinterpret_cast<void*>(0x55), ERR_FAILED};
    iecvaraccinitvarinfo2(&init);
    ASSERT_EQ(init.Result, ERR_OK);
    EXPECT_EQ(info.hUser, reinterpret_cast<void*>(0x55));

    RTS_UI32 result = ERR_FAILED;
    // The pointer value 1 is a marker that is never dereferenced; the nullptr expected below must
    // have been written by the call.
    iecvaraccnodeinfogetreference_struct get{&info, &result, reinterpret_cast<void*>(1)};
    iecvaraccnodeinfogetreference(&get);
    EXPECT_EQ(get.Result, nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    iecvaraccnodeinforemovereference_struct remove{&info, ERR_OK};
    iecvaraccnodeinforemovereference(&remove);
    EXPECT_EQ(remove.Result, ERR_NO_OBJECT);

    // Fifteen characters and the terminator make 16 bytes, so the memcmp below covers the whole
    // array.
    char data[16] = "sixteen bytes..";
    void* copy = nullptr;
    iecvaraccnodeinfoaddreference_struct add{&info, data, sizeof(data), &copy, ERR_FAILED};
    iecvaraccnodeinfoaddreference(&add);
    ASSERT_EQ(add.Result, ERR_OK);
    ASSERT_NE(info.pNodeInfo, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, static_cast<void*>(data));
    // Changing the caller's array after the add separates a copy from a kept pointer: the
    // reference must still begin with 's'.
    data[0] = 'X';
    iecvaraccnodeinfogetreference(&get);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(get.Result, copy);
    EXPECT_EQ(memcmp(get.Result, "sixteen bytes..", sizeof(data)), 0);
    // One reference was added, so one removal empties the var info and the next get answers
    // ERR_NO_OBJECT again.
    iecvaraccnodeinforemovereference(&remove);
    EXPECT_EQ(remove.Result, ERR_OK);
    iecvaraccnodeinfogetreference(&get);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // A short var info has no node info.
    IecVarAccVarInfo shortInfo{};
    IecVarAccInitVarInfo(&shortInfo, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE));
    // Result starts as ERR_OK, so the refusal has to be written. The data and its size are the
    // same as in the add that succeeded; what differs is the var info's size.
    iecvaraccnodeinfoaddreference_struct tooShort{&shortInfo, data, sizeof(data), nullptr, ERR_OK};
    iecvaraccnodeinfoaddreference(&tooShort);
    EXPECT_EQ(tooShort.Result, ERR_PARAMETER);

    iecvaraccexitvarinfo_struct exit{&info, ERR_FAILED};
    iecvaraccexitvarinfo(&exit);
    EXPECT_EQ(exit.Result, ERR_OK);
    EXPECT_EQ(info.pNodeInfo, nullptr);
}

// The node info of a var info is the runtime's, kept in application memory: a var info copied by
// assignment, or one whose field holds anything else, hands the runtime a node info that is not
// (or no longer) live. That is no node info: it is neither walked nor given back a second time.
TEST_F(IecFunctions, ANodeInfoThatIsNotLiveIsNone) {
    const auto full = static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_FULL);
    char data[8] = "seven..";
    // Passes no address for the copy, which the add accepts: callers here need just the result.
    auto addReference = [&data](IecVarAccVarInfo* pInfo) {
        iecvaraccnodeinfoaddreference_struct add{pInfo, data, sizeof(data), nullptr, ERR_FAILED};
        iecvaraccnodeinfoaddreference(&add);
        return add.Result;
    };
    auto exitVarInfo = [](IecVarAccVarInfo* pInfo) {
        iecvaraccexitvarinfo_struct exit{pInfo, ERR_FAILED};
        iecvaraccexitvarinfo(&exit);
        return exit.Result;
    };
    IecVarAccVarInfo original{};
    IecVarAccInitVarInfo(&original, full);
    ASSERT_EQ(addReference(&original), ERR_OK);
    IecVarAccVarInfo copied;
    // Both var infos now hold the same pNodeInfo. Exiting the original ends that node info, while
    // the copy's field still points to it.
    memcpy(&copied, &original, sizeof(copied));
    ASSERT_EQ(exitVarInfo(&original), ERR_OK);

    RTS_UI32 result = ERR_OK;
    iecvaraccnodeinfogetreference_struct get{&copied, &result, reinterpret_cast<void*>(1)};
    iecvaraccnodeinfogetreference(&get);
    EXPECT_EQ(result, ERR_NO_OBJECT) << "the copy's node info went with the original";
    EXPECT_EQ(get.Result, nullptr);
    // Exit answers ERR_OK for the stale pointer too, so a caller can exit a copied var info
    // without knowing that the original went first.
    EXPECT_EQ(exitVarInfo(&copied), ERR_OK);
    // Node infos made afterwards are each handed out once.
    IecVarAccVarInfo first{}, second{};
    IecVarAccInitVarInfo(&first, full);
    IecVarAccInitVarInfo(&second, full);
    ASSERT_EQ(addReference(&first), ERR_OK);
    ASSERT_EQ(addReference(&second), ERR_OK);
    // Had the stale exit given the node info back twice, these two var infos could have received
    // the same one.
    EXPECT_NE(first.pNodeInfo, second.pNodeInfo);

    IecVarAccVarInfo madeUp{};
    IecVarAccInitVarInfo(&madeUp, full);
    // Points at a character array on the stack, which was never a node info; the runtime must
    // recognise that without walking into it.
    madeUp.pNodeInfo = reinterpret_cast<IecVarAccNodeInfo*>(data);
    iecvaraccnodeinfogetbrowseinfo_struct browse{&madeUp, nullptr, &result, reinterpret_cast<IecVarAccBrowseInfo*>(1)};
    iecvaraccnodeinfogetbrowseinfo(&browse);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(browse.Result, nullptr);
    EXPECT_EQ(exitVarInfo(&madeUp), ERR_OK);
    EXPECT_EQ(exitVarInfo(&first), ERR_OK);
    EXPECT_EQ(exitVarInfo(&second), ERR_OK);
}

TEST_F(IecFunctions, BrowseInfosAreWalkedMostRecentFirst) {
    VarInfo info;
    // The pointers are plain numbers used as markers. The two infos differ in Node and in their
    // indices, where -1 stands for the index that does not apply, so each result can be told
    // apart.
    IecVarAccBrowseInfo first{reinterpret_cast<void*>(1), reinterpret_cast<void*>(10), 0, -1};
    IecVarAccBrowseInfo second{reinterpret_cast<void*>(2), reinterpret_cast<void*>(20), -1, 3};
    for (IecVarAccBrowseInfo* b : {&first, &second}) {
        iecvaraccnodeinfoaddbrowseinfo_struct add{info.get(), b, ERR_FAILED};
        iecvaraccnodeinfoaddbrowseinfo(&add);
        ASSERT_EQ(add.Result, ERR_OK);
    }
    RTS_UI32 result = ERR_FAILED;
    // A null pPrevious starts at the most recent info; handing back the last result steps to the
    // one added before it.
    iecvaraccnodeinfogetbrowseinfo_struct get{info.get(), nullptr, &result, nullptr};
    iecvaraccnodeinfogetbrowseinfo(&get);
    ASSERT_NE(get.Result, nullptr);
    EXPECT_EQ(get.Result->Node, second.Node);
    get.pPrevious = get.Result;
    iecvaraccnodeinfogetbrowseinfo(&get);
    ASSERT_NE(get.Result, nullptr);
    EXPECT_EQ(get.Result->MemberIndex, first.MemberIndex);
    get.pPrevious = get.Result;
    iecvaraccnodeinfogetbrowseinfo(&get);
    EXPECT_EQ(get.Result, nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // Removal takes no argument saying which info to drop: it pops the most recent, so a fresh
    // walk starts at first.
    iecvaraccnodeinforemovebrowseinfo_struct pop{info.get(), ERR_FAILED};
    iecvaraccnodeinforemovebrowseinfo(&pop);
    EXPECT_EQ(pop.Result, ERR_OK);
    get.pPrevious = nullptr;
    iecvaraccnodeinfogetbrowseinfo(&get);
    ASSERT_NE(get.Result, nullptr);
    EXPECT_EQ(get.Result->Node, first.Node);
}

}  // namespace
