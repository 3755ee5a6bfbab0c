// Var infos: their sizes, copies that never share node infos, and the typed entries of the
// node info (the browse-info stack, references).
#include "RazAraZodAvivarInternal.h"
#include "VarAccTestSupport.h"

#include "SysMemItf.h"

#include <cstring>

using namespace varacctest;

namespace {

// Starts the system with default options for each test, so that the component's calls and
// SysMemAllocData run with their components up.
class VarInfos : public VarAccTest {
protected:
    void SetUp() override {
        VarAccTest::SetUp();
        Start();
    }
    // Small numbers pass for handles: the tests only compare them and never follow them.
    static RTS_HANDLE H(RTS_UINTPTR value) { return reinterpret_cast<RTS_HANDLE>(value); }
};

TEST_F(VarInfos, SizesDecideWhichFieldsExist) {
    IecVarAccVarInfo info;
    // The pattern makes a write beyond the requested size visible: a field that init has to leave
    // alone still reads 0xCC in each byte.
    memset(&info, 0xCC, sizeof(info));
    EXPECT_EQ(IecVarAccInitVarInfo(&info, 15), ERR_PARAMETER);
    EXPECT_EQ(IecVarAccInitVarInfo(nullptr, 56), ERR_PARAMETER);
    EXPECT_EQ(IecVarAccInitVarInfo2(&info, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE), H(9)), ERR_OK);
    EXPECT_EQ(info.Size, IECVARACC_VARINFO_SIZE_VALUE);
    EXPECT_EQ(info.ValueSize, 0u);
    // The literal is eight bytes of the fill, so the comparison counts on 64-bit pointers.
    EXPECT_EQ(reinterpret_cast<RTS_UINTPTR>(info.pNodeInfo), 0xCCCCCCCCCCCCCCCCu) << "beyond Size: not touched";
    EXPECT_EQ(IecVarAccNodeInfoCreate(&info), ERR_OK) << "a short record has no node info, and that is fine";
    // Creating is a successful no-op on the short record, but a push fails: it has a level to
    // store and no node info to put it in.
    EXPECT_EQ(IecVarAccPushBrowseInfo(&info, H(1), H(2), 0, -1), ERR_PARAMETER);

    VarInfo full;
    EXPECT_EQ(full.info.hUser, RTS_INVALID_HANDLE);
    EXPECT_EQ(IecVarAccNodeInfoCreate(full.get()), ERR_OK);
    // A second create is refused instead of replacing the node info that is already there.
    EXPECT_EQ(IecVarAccNodeInfoCreate(full.get()), ERR_NOT_INITIALIZED);
    // Copies need the same size.
    IecVarAccVarInfo small{};
    IecVarAccInitVarInfo(&small, static_cast<RTS_UI16>(IECVARACC_VARINFO_SIZE_VALUE));
    EXPECT_EQ(IecVarAccCopyVarInfo(full.get(), &small), ERR_PARAMETER);
}

TEST_F(VarInfos, TheBrowseStackIsMostRecentFirstAndCopiesOwnTheirEntries) {
    VarInfo source;
    ASSERT_EQ(IecVarAccPushBrowseInfo(source.get(), H(1), H(10), 0, -1), ERR_OK);
    // The last argument comes back as MemberIndex, which is 3 for this level and -1 for the one
    // below it. The different values let the checks on the copy tell the two levels apart.
    ASSERT_EQ(IecVarAccPushBrowseInfo(source.get(), H(2), H(20), -1, 3), ERR_OK);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(IecVarAccTopBrowseInfo(source.get(), &result)->Node, H(2));
    source.info.Offset = 12;

    VarInfo copy;
    ASSERT_EQ(IecVarAccCopyVarInfo(copy.get(), source.get()), ERR_OK);
    EXPECT_EQ(copy.info.Offset, 12u);
    // Were the node info shared, the exit below would free the levels under the copy.
    EXPECT_NE(copy.info.pNodeInfo, source.info.pNodeInfo);
    // Freeing the source leaves the copy's levels, in their order.
    IecVarAccExitVarInfo(source.get());
    EXPECT_EQ(source.info.Size, IECVARACC_VARINFO_SIZE_FULL);
    // The destructor of source exits the same record again at the end of the test; with a null
    // pointer here there is nothing left to free twice.
    EXPECT_EQ(source.info.pNodeInfo, nullptr);
    IecVarAccBrowseInfo* top = IecVarAccTopBrowseInfo(copy.get(), &result);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->Node, H(2));
    EXPECT_EQ(top->MemberIndex, 3);
    ASSERT_EQ(IecVarAccPopBrowseInfo(copy.get()), ERR_OK);
    EXPECT_EQ(IecVarAccTopBrowseInfo(copy.get(), &result)->TypeNode, H(10));
    ASSERT_EQ(IecVarAccPopBrowseInfo(copy.get()), ERR_OK);
    // Two levels were pushed, so the third pop meets an empty stack. Pop and top both report that
    // as ERR_NO_OBJECT, not as a wrong parameter.
    EXPECT_EQ(IecVarAccPopBrowseInfo(copy.get()), ERR_NO_OBJECT);
    EXPECT_EQ(IecVarAccTopBrowseInfo(copy.get(), &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
}

TEST_F(VarInfos, EntriesOfAKindAreFoundWalkedAndRemoved) {
    VarInfo info;
    RTS_RESULT result = ERR_FAILED;
    IecVarAccNodeInfoEntry* reference = varacc::NodeInfoAddEntry(info.get(), IECVARACC_NODEINFO_REFERENCE, &result);
    ASSERT_NE(reference, nullptr);
    // Allocated under the component's name and not freed by the test: the block belongs to the
    // entry from here on.
    reference->Data.Reference.pData = SysMemAllocData(RAZARAZODAVIVAR_NAME, 16, nullptr);
    reference->Data.Reference.ulSize = 16;
    memset(reference->Data.Reference.pData, 0x5A, 16);
    ASSERT_EQ(IecVarAccPushBrowseInfo(info.get(), H(1), H(10), 0, -1), ERR_OK);
    ASSERT_EQ(IecVarAccPushBrowseInfo(info.get(), H(2), H(20), 1, -1), ERR_OK);
    // The mask has one bit for a kind, however many entries there are: two browse levels and one
    // reference set two bits.
    EXPECT_EQ(info.info.pNodeInfo->KindMask, (1u << IECVARACC_NODEINFO_BROWSEINFO) | (1u << IECVARACC_NODEINFO_REFERENCE));

    // Find gives the level pushed last, and GetNext goes on from the entry it is handed: node 2,
    // then node 1, then nothing.
    IecVarAccNodeInfoEntry* first = IecVarAccNodeInfoFind(info.get(), IECVARACC_NODEINFO_BROWSEINFO, &result);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Data.BrowseInfo.Node, H(2));
    IecVarAccNodeInfoEntry* second = IecVarAccNodeInfoGetNext(info.get(), first, &result);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Data.BrowseInfo.Node, H(1)) << "the reference in between is passed over";
    EXPECT_EQ(IecVarAccNodeInfoGetNext(info.get(), second, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // An entry that is not in this var info's list. ERR_PARAMETER sets it apart from
    // ERR_NO_OBJECT, which tells a caller that the walk has reached its end.
    IecVarAccNodeInfoEntry stranger{};
    EXPECT_EQ(IecVarAccNodeInfoGetNext(info.get(), &stranger, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(IecVarAccNodeInfoRemove(info.get(), &stranger), ERR_PARAMETER);

    // A copy copies the reference's data.
    VarInfo copy;
    ASSERT_EQ(IecVarAccCopyVarInfo(copy.get(), info.get()), ERR_OK);
    IecVarAccNodeInfoEntry* copied = IecVarAccNodeInfoFind(copy.get(), IECVARACC_NODEINFO_REFERENCE, &result);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied->Data.Reference.pData, reference->Data.Reference.pData);
    // Byte 15 is the last of the 16, so this shows that the copy took the full ulSize.
    EXPECT_EQ(static_cast<RTS_UI8*>(copied->Data.Reference.pData)[15], 0x5A);

    // The last of a kind takes its bit along: the next find answers at once.
    EXPECT_EQ(IecVarAccNodeInfoRemove(info.get(), reference), ERR_OK);
    EXPECT_EQ(info.info.pNodeInfo->KindMask, 1u << IECVARACC_NODEINFO_BROWSEINFO);
    EXPECT_EQ(IecVarAccNodeInfoFind(info.get(), IECVARACC_NODEINFO_REFERENCE, &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // Kind 0 is refused as a parameter, while a valid kind without entries gives ERR_NO_OBJECT.
    EXPECT_EQ(IecVarAccNodeInfoFind(info.get(), 0, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
}

}  // namespace
