// Variable lists: entries and their value buffers, DataSize, reads and the size rules of writes,
// the refusal of writes by another component, the variable configuration around list building,
// and the lists that go with their channel.
#include "RazAraZodAvivarInternal.h"
#include "PalLowHeap.h"
#include "VarAccTestSupport.h"

#include <cstring>

using namespace varacctest;
using velmora::test::FakeRegistration;
using velmora::test::FakeSymbols;
using velmora::test::FakeSymbolsOptions;

namespace {

// Takes variable lists through their life: a list is created for a channel, variables are appended
// by name, the entry handles serve reads and writes, and deleting the list ends them all. The
// handles point to the runtime's own structures, so the tests cast them to inspect fields and at
// times change flags or offsets directly. The fake configuration supplies the variables' memory
// and records the calls made to it, which lets a test check both sides of an operation. The
// runtime must be started and the fake registered before the first append, and each test does this
// itself because the start options differ.
constexpr RTS_UI32 kWhole = 0xFFFFFFFF;

class Lists : public VarAccTest {
protected:
    // Starts the runtime first, then creates the application, then registers the fake. With
    // library set, the runtime has a library that allows writes shorter than the variable.
    void StartWith(bool library) {
        StartOptions options;
        options.library = library;
        Start(options);
        CreateApp("App1");
        symbols_ = std::make_unique<FakeSymbols>();
        ASSERT_EQ(symbols_->Register(), ERR_OK);
    }
    // Destroys the fake before the base fixture tears down; as a plain member it would live until
    // the fixture's destructor, which runs after TearDown.
    void TearDown() override {
        symbols_.reset();
        VarAccTest::TearDown();
    }
    // Expects success, so a creation that should be refused has to call IecVarAccCreateVarList
    // directly.
    RTS_HANDLE NewList(RTS_UI32 channel, RTS_UI32 flags = 0) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = IecVarAccCreateVarList(channel, flags, nullptr, &result);
        EXPECT_EQ(result, ERR_OK);
        return h;
    }
    static IecVarAccVarList* L(RTS_HANDLE h) { return static_cast<IecVarAccVarList*>(h); }
    static IecVarAccVarEntry* E(RTS_HANDLE h) { return static_cast<IecVarAccVarEntry*>(h); }
    // Asks the runtime whether the handle is still a list of any channel, so it also works on
    // handles of deleted lists, which must not be dereferenced through L. The check is made under
    // ListsLock, which is released on return.
    static bool Live(RTS_HANDLE hList) {
        varacc::ListsLock lock;
        return IecVarAccCheckVarList(hList, VARACC_CHANNEL_ANY) == ERR_OK;
    }
    std::unique_ptr<FakeSymbols> symbols_;
};

TEST_F(Lists, EntriesGetValueBuffersAndGrowDataSize) {
    StartWith(false);
    RTS_HANDLE plain = NewList(3);
    EXPECT_EQ(L(plain)->DataSize, VARACC_LIST_DATASIZE_START);
    EXPECT_EQ(L(plain)->hUser, UserOfChannel(3)) << "the user of the channel's session";
    EXPECT_EQ(L(plain)->TimeStamp, varacc::SymbolTimeStamp());
    RTS_RESULT result = ERR_FAILED;
    // kWhole asks for the variable's full size, here 4 bytes; the 16 is the client's offset, kept
    // in the entry as ClientOffset.
    RTS_HANDLE counter = IecVarAccAppendVar(plain, "App1.Prg.udiCounter", kWhole, 16, &result);
    ASSERT_EQ(result, ERR_OK);
    EXPECT_EQ(L(plain)->DataSize, 74u) << "42 + 24 + 4 + a whole word of fill";
    EXPECT_EQ(E(counter)->Size, 4u);
    EXPECT_EQ(E(counter)->ClientOffset, 16u);
    EXPECT_EQ(E(counter)->VarInfo.hUser, UserOfChannel(3));
    EXPECT_EQ(E(counter)->VarInfo.Size, IECVARACC_VARINFO_SIZE_FULL);
    RTS_HANDLE text = IecVarAccAppendVar(plain, "App1.Prg.sText", kWhole, 0, &result);
    // Each entry adds 24 bytes, its value and a fill of 4 - size % 4. For 81 bytes that is 3,
    // giving 182 in all; a size already divisible by 4, such as the counter's, still gets 4.
    EXPECT_EQ(L(plain)->DataSize, 74u + 24 + 81 + 3);
    EXPECT_EQ(E(text)->pBuffer, nullptr) << "no value buffers for this list";

    // Lists with flag 0x4, 0x80 or 0x100 give entries above 8 bytes a buffer of their own.
    for (RTS_UI32 flags : {VARACC_LIST_FLAG_4, VARACC_LIST_FLAG_80, VARACC_LIST_FLAG_100}) {
        RTS_HANDLE buffered = NewList(3, flags);
        // Six elements of 2 bytes make 12, above the limit of 8, while lrValue sits exactly on it.
        RTS_HANDLE matrix = IecVarAccAppendVar(buffered, "App1.Prg.aiMatrix", kWhole, 0, &result);
        RTS_HANDLE real = IecVarAccAppendVar(buffered, "App1.Prg.lrValue", kWhole, 0, &result);
        RTS_HANDLE word = IecVarAccAppendVar(buffered, "App1.Prg.aiMatrix[1,1]", kWhole, 0, &result);
        EXPECT_NE(E(matrix)->pBuffer, nullptr) << flags;
        EXPECT_EQ(E(matrix)->bBufferOwned, 1);
        EXPECT_EQ(E(real)->bBufferOwned, 0) << "8 bytes fit the entry";
        EXPECT_EQ(E(word)->Size, 2u);
        EXPECT_EQ(E(word)->bBufferOwned, 0);
        EXPECT_EQ(IecVarAccDeleteVarList(buffered), ERR_OK);
    }

    // Entries in append order; the end answers ERR_NO_MORE_ENTRIES.
    EXPECT_EQ(IecVarAccGetFirstVar(plain, &result), counter);
    EXPECT_EQ(IecVarAccGetNextVar(plain, counter, &result), text);
    EXPECT_EQ(IecVarAccGetNextVar(plain, text, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MORE_ENTRIES);
    // A name nobody knows leaves the list as it was.
    EXPECT_EQ(IecVarAccAppendVar(plain, "App1.Prg.none", kWhole, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(L(plain)->VarCount, 2u);
    // Removing keeps DataSize.
    EXPECT_EQ(IecVarAccRemoveVar(plain, counter), ERR_OK);
    EXPECT_EQ(L(plain)->VarCount, 1u);
    // Stays at 182 although only the text is left, so DataSize can't be taken as the sum of the
    // present entries.
    EXPECT_EQ(L(plain)->DataSize, 74u + 24 + 81 + 3);
    EXPECT_EQ(IecVarAccRemoveVar(plain, counter), ERR_PARAMETER) << "no longer in the list";
    EXPECT_EQ(IecVarAccDeleteVarList(plain), ERR_OK);
    // The handle is stale by now; a second delete is refused instead of releasing the list again.
    EXPECT_EQ(IecVarAccDeleteVarList(plain), ERR_PARAMETER);
}

TEST_F(Lists, TheVariableConfigurationIsOpenedOnceAndEndedByRequest) {
    StartWith(false);
    RTS_HANDLE list = NewList(3);
    symbols_->ClearCalls();
    RTS_RESULT result = ERR_FAILED;
    IecVarAccAppendVar(list, "App1.Prg.udiCounter", kWhole, 0, &result);
    IecVarAccAppendVar(list, "App1.Prg.lrValue", kWhole, 0, &result);
    const auto calls = symbols_->Calls();
    // The first append opens the configuration and the second finds it open, so two variables cost
    // one begin.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "BeginVariableConfiguration"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "AppendVariable"), 2);
    EXPECT_EQ(IecVarAccEndVariableConfigurations(), ERR_OK);
    EXPECT_TRUE(symbols_->Called("EndVariableConfiguration"));
    EXPECT_EQ(IecVarAccEndVariableConfigurations(), ERR_FAILED) << "none open any more";
    // Deleting the list removes its variables from the configuration.
    symbols_->ClearCalls();
    EXPECT_EQ(IecVarAccDeleteVarList(list), ERR_OK);
    // Compares the complete call list: one removal for each variable, and no begin or end around
    // them.
    EXPECT_EQ(symbols_->Calls(), (std::vector<std::string>{"RemoveVariable", "RemoveVariable"}));
}

TEST_F(Lists, ReadsAreClampedToTheEntryAndReportAState) {
    StartWith(false);
    symbols_->Data().udiCounter = 0x11223344;
    RTS_HANDLE list = NewList(3);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE counter = IecVarAccAppendVar(list, "App1.Prg.udiCounter", kWhole, 0, &result);
    RTS_UI8 buffer[16];
    // The fill pattern makes a write past the value visible: byte 4 must still be 0xEE after a
    // 4-byte read.
    memset(buffer, 0xEE, sizeof(buffer));
    RTS_UI32 state = 99;
    EXPECT_EQ(IecVarAccReadVar(counter, buffer, sizeof(buffer), &state, 0, &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(state, VARACC_READ_STATE_OK);
    RTS_UI32 value = 0;
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_EQ(buffer[4], 0xEE);
    // Swapped for the client.
    EXPECT_EQ(IecVarAccReadVar(counter, buffer, kWhole, &state, 1, &result), 4u);
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 0x44332211u);
    EXPECT_EQ(IecVarAccReadVar(counter, nullptr, 4, &state, 0, &result), 0u);
    EXPECT_EQ(result, ERR_PARAMETER);
    // An invalid entry handle answers ERR_NO_OBJECT, while a missing buffer on a good entry
    // answers ERR_PARAMETER.
    EXPECT_EQ(IecVarAccReadVar(RTS_INVALID_HANDLE, buffer, 4, &state, 0, &result), 0u);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    IecVarAccDeleteVarList(list);
}

TEST_F(Lists, WritesMustFitTheVariable) {
    StartWith(false);
    RTS_HANDLE list = NewList(3);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE counter = IecVarAccAppendVar(list, "App1.Prg.udiCounter", kWhole, 0, &result);
    RTS_UI32 value = 0x01020304;
    EXPECT_EQ(IecVarAccWriteVar(counter, &value, 4, 0, &result), 4u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(symbols_->Data().udiCounter, 0x01020304u);
    RTS_UI8 bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Nothing, too short and too long for a 4-byte variable: without partial writes only the exact
    // size is taken.
    for (RTS_UI32 size : {0u, 2u, 8u}) {
        EXPECT_EQ(IecVarAccWriteVar(counter, bytes, size, 0, &result), 0u) << size;
        EXPECT_EQ(result, ERR_BUFFERSIZE) << size;
    }
    // A flag 0x8 entry without a library that allows shorter writes: the same rule.
    E(counter)->VarInfo.Flags |= IECVARACC_VARINFO_FLAG_PARTIAL;
    EXPECT_EQ(IecVarAccWriteVar(counter, bytes, 2, 0, &result), 0u);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    // None of the refused writes may have touched the variable; a single 9 from bytes would show
    // here.
    EXPECT_EQ(symbols_->Data().udiCounter, 0x01020304u);

    // Another component refuses writing variables.
    RefuseWriteOperation(true);
    EXPECT_EQ(IecVarAccWriteVar(counter, &value, 4, 0, &result), 0u);
    EXPECT_EQ(result, ERR_ACCESS_DENIED);
    IecVarAccDeleteVarList(list);
}

TEST_F(Lists, AnAllowingLibraryTakesShorterWritesButNeverLongerOnes) {
    StartWith(true);
    EXPECT_TRUE(varacc::AllowsPartialWrite(symbols_->Handle()));
    // Must be set before the append, whose lookup brings the flag into the entry's var info.
    symbols_->LookupFlags(IECVARACC_VARINFO_FLAG_PARTIAL);
    RTS_HANDLE list = NewList(3);
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE text = IecVarAccAppendVar(list, "App1.Prg.sText", kWhole, 0, &result);
    ASSERT_EQ(result, ERR_OK);
    char value[100];
    memset(value, 'x', sizeof(value));
    EXPECT_EQ(IecVarAccWriteVar(text, value, 5, 0, &result), 5u);
    EXPECT_EQ(result, ERR_OK);
    // The explicit length 6 takes in the byte after the five written, which must still be zero.
    EXPECT_EQ(std::string(symbols_->Data().sText, 6), std::string("xxxxx\0", 6));
    // From ClientValue on: what is left of the variable, no more.
    E(text)->VarInfo.ClientValue = 80;
    EXPECT_EQ(IecVarAccWriteVar(text, value, 1, 0, &result), 1u);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(symbols_->Data().sText[80], 'x');
    EXPECT_EQ(IecVarAccWriteVar(text, value, 2, 0, &result), 0u);
    EXPECT_EQ(result, ERR_BUFFERSIZE);
    // Back to the start of the variable, so that the 82 bytes below are measured against all 81.
    E(text)->VarInfo.ClientValue = 0;
    EXPECT_EQ(IecVarAccWriteVar(text, value, 82, 0, &result), 0u);
    EXPECT_EQ(result, ERR_BUFFERSIZE) << "longer than the variable";
    IecVarAccDeleteVarList(list);
}

// Heap bytes in use beyond a mark.
size_t HeapGrowth(size_t mark) {
    const size_t used = pal::lowheap::GetStats().usedBytes;
    return used > mark ? used - mark : 0;
}

TEST_F(Lists, AChannelsListsStayWithinItsShareAndADeletedListGivesItsMemoryBack) {
    StartOptions options;
    // The limits are small enough to be reached here, and they count per channel: 3 lists, 5000
    // variables and 200 bytes of value buffers.
    options.config = "[RazAraZodAvivar]\nMaxListsPerChannel=3\nMaxVariablesPerChannel=5000\nMaxValueBytesPerChannel=200\n";
    Start(options);
    CreateApp("App1");
    symbols_ = std::make_unique<FakeSymbols>();
    ASSERT_EQ(symbols_->Register(), ERR_OK);
    constexpr RTS_UI32 kExpected = 3000000;
    // Taken once the runtime and the fake are set up, so growth beyond it comes from the list work
    // that follows.
    const size_t mark = pal::lowheap::GetStats().usedBytes;

    // The shared entry blocks taken, a name nobody knows takes nothing, whatever count the client
    // expects.
    RTS_HANDLE list = NewList(3);
    RTS_RESULT result = ERR_FAILED;
    for (RTS_UI32 i = 0; i < VARACC_POOL_ENTRIES; ++i) {
        ASSERT_NE(IecVarAccAppendVar(list, "App1.Prg.udiCounter", kWhole, 0, &result), RTS_INVALID_HANDLE) << i;
    }
    EXPECT_EQ(IecVarAccAppendVarByName(list, "App1.Prg.none", kWhole, 0, kExpected, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_LT(HeapGrowth(mark), 64u * 1024);

    // The expected count is a hint within the channel's share: 5000 variables take their blocks,
    // not three million; the 5001st is refused, and another channel still gets its own.
    for (RTS_UI32 i = VARACC_POOL_ENTRIES; i < 5000; ++i) {
        ASSERT_NE(IecVarAccAppendVarByName(list, "App1.Prg.udiCounter", kWhole, 0, kExpected, &result), RTS_INVALID_HANDLE)
            << i;
    }
    // 5000 * 256 is 1,280,000 bytes. Blocks for the expected three million entries would exceed
    // that even at one byte each.
    EXPECT_LT(HeapGrowth(mark), 5000u * 256) << "blocks for what the channel may hold, no more";
    EXPECT_EQ(IecVarAccAppendVarByName(list, "App1.Prg.udiCounter", kWhole, 0, kExpected, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(L(list)->VarCount, 5000u);
    RTS_HANDLE other = NewList(4);
    EXPECT_NE(IecVarAccAppendVar(other, "App1.Prg.udiCounter", kWhole, 0, &result), RTS_INVALID_HANDLE);
    // A variable removed gives its place back.
    EXPECT_EQ(IecVarAccRemoveVar(list, IecVarAccGetFirstVar(list, &result)), ERR_OK);
    EXPECT_NE(IecVarAccAppendVar(list, "App1.Prg.udiCounter", kWhole, 0, &result), RTS_INVALID_HANDLE);

    // Blocks a list holds without using them count too: a hint of three million on a list of
    // channel 6 takes one step of blocks for one variable, and its next list gets the rest.
    RTS_HANDLE hinted = NewList(6);
    EXPECT_NE(IecVarAccAppendVarByName(hinted, "App1.Prg.udiCounter", kWhole, 0, kExpected, &result), RTS_INVALID_HANDLE);
    RTS_HANDLE next = NewList(6);
    RTS_UI32 added = 0;
    // The bound of 10000 ends the loop should the channel's limit never refuse an append.
    while (added < 10000 && IecVarAccAppendVar(next, "App1.Prg.udiCounter", kWhole, 0, &result) != RTS_INVALID_HANDLE) {
        ++added;
    }
    // The hinted list uses one variable but is charged for a full growth step, so the second list
    // gets 5000 less that step.
    EXPECT_EQ(added, 5000u - VARACC_LIST_ENTRIES_GROWTH_MAX);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(IecVarAccDeleteVarList(hinted), ERR_OK);
    EXPECT_EQ(IecVarAccDeleteVarList(next), ERR_OK);
    EXPECT_LT(HeapGrowth(mark), 5000u * 256);

    // Lists: three for the channel.
    NewList(3);
    NewList(3);
    // The channel still has its first list, so the two just made bring it to three and this is the
    // fourth.
    EXPECT_EQ(IecVarAccCreateVarList(3, 0, nullptr, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    // Value buffers: 200 bytes, two texts of 81.
    RTS_HANDLE buffered = NewList(5, VARACC_LIST_FLAG_4);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(IecVarAccAppendVar(buffered, "App1.Prg.sText", kWhole, 0, &result), RTS_INVALID_HANDLE) << i;
    }
    // Two texts hold 162 bytes; a third would make 243, above 200. The refused append leaves
    // VarCount at 2.
    EXPECT_EQ(IecVarAccAppendVar(buffered, "App1.Prg.sText", kWhole, 0, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    EXPECT_EQ(L(buffered)->VarCount, 2u);

    // Deleted, the lists give their blocks and buffers back, and the channel its share.
    EXPECT_EQ(IecVarAccDeleteAllLists(), ERR_OK);
    EXPECT_LT(HeapGrowth(mark), 64u * 1024);
    // Three lists fit channel 3 again only if the deletion also reset the channel's count.
    for (int i = 0; i < 3; ++i) EXPECT_NE(NewList(3), RTS_INVALID_HANDLE);
    IecVarAccDeleteAllLists();
}

TEST_F(Lists, ListsGoWithTheirChannel) {
    StartWith(false);
    RTS_HANDLE seven = NewList(7);
    // Has the same low 16 bits as channel 7 and a different upper half, so it matches or not
    // depending on how the channel is named.
    RTS_HANDLE sevenHigh = NewList(0x10007);
    RTS_HANDLE eight = NewList(8);
    RTS_RESULT result = ERR_FAILED;
    IecVarAccAppendVar(seven, "App1.Prg.udiCounter", kWhole, 0, &result);
    {
        // The checks run under the lists lock; the block releases it before the delete and the
        // close below.
        varacc::ListsLock lock;
        EXPECT_EQ(IecVarAccCheckVarList(seven, 7), ERR_OK);
        EXPECT_EQ(IecVarAccCheckVarList(sevenHigh, 7), ERR_FAILED) << "below 0xFFFF0000 the whole value counts";
        // With 0xFFFF in the upper half only the low 16 bits are compared, and 0x10007 and
        // 0xFFFF0007 both end in 7.
        EXPECT_EQ(IecVarAccCheckVarList(sevenHigh, 0xFFFF0007), ERR_OK);
    }
    // The channel named must be the list's own; refused, the list of channel 8 stays and is found
    // live below.
    EXPECT_EQ(IecVarAccDeleteVarListOfChannel(eight, 7), ERR_PARAMETER) << "not a list of that channel";
    // The channel server's close of channel 7 names it 0xFFFF0007.
    CloseChannel(0xFFFF0007);
    EXPECT_FALSE(Live(seven));
    EXPECT_FALSE(Live(sevenHigh));
    EXPECT_TRUE(Live(eight));
    // The close also brought the count down from three lists to the one of channel 8.
    EXPECT_EQ(varacc::S().listCount.load(), 1u);
    EXPECT_EQ(IecVarAccDeleteAllLists(), ERR_OK);
    EXPECT_FALSE(Live(eight));
}

}  // namespace
