/*
 * Checks data blocks, marker areas, pointer validation and byte swapping, first through the native
 * functions and then through the records that IEC code passes. Return values, the optional result
 * pointer and the bytes in memory are checked separately, since a call can return null and still
 * leave the result alone. Blocks cross between native and IEC calls, which works only if both
 * sides use the same heap. The heap statistics taken before and after that exchange must be equal.
 */
#include "SysMemItf.h"

#include "PalLowHeap.h"
#include "PalLowMap.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

// Preset for results: if it is still there after a call, the call did not write the result.
constexpr RTS_RESULT kUntouched = 0xBEEF;

// Size zero returns null without touching the result, so a caller cannot rely on an error code
// here. SysMemAllocCode differs: it reports ERR_PARAMETER for size zero.
TEST(SysMemHeap, AllocDataIsZeroFilledAndSizeZeroLeavesTheResult) {
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysMemAllocData("Test", 0, &result), nullptr);
    EXPECT_EQ(result, kUntouched);

    auto* p = static_cast<unsigned char*>(SysMemAllocData("Test", 4096, &result));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, ERR_OK);
    std::vector<unsigned char> zeros(4096, 0);
    EXPECT_EQ(std::memcmp(p, zeros.data(), zeros.size()), 0);
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
    // The result pointer is optional.
    p = static_cast<unsigned char*>(SysMemAllocData(nullptr, 8, nullptr));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(SysMemFreeData(nullptr, p), ERR_OK);
}

// Unlike realloc in C, a null block is not a request for a new one: the call returns null and
// leaves the result as it was.
TEST(SysMemHeap, ReallocKeepsContentsAndNeverAllocatesOnNull) {
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysMemReallocData("Test", nullptr, 16, &result), nullptr);
    EXPECT_EQ(result, kUntouched);

    auto* p = static_cast<char*>(SysMemAllocData("Test", 6, &result));
    ASSERT_NE(p, nullptr);
    // Six bytes include the terminator, so the grown block can be compared as a string. After the
    // cut to 3 bytes the terminator is gone and only memcmp fits.
    std::memcpy(p, "abcde", 6);
    p = static_cast<char*>(SysMemReallocData("Test", p, 100000, &result));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_STREQ(p, "abcde");
    p = static_cast<char*>(SysMemReallocData("Test", p, 3, &result));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    // Shrinking to nothing still hands back a block the caller owns and frees.
    result = kUntouched;
    p = static_cast<char*>(SysMemReallocData("Test", p, 0, &result));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
}

TEST(SysMemHeap, DataBlocksOfNativeAndIecCallersLieBelow4GiBAndNothingLeaks) {
    // The baseline is taken before the first allocation, so blocks that are already in use do not
    // disturb the comparison at the end.
    const pal::lowheap::Stats before = pal::lowheap::GetStats();
    auto low = [](const void* p, size_t size) { return p != nullptr && pal::IsLowRange(p, size); };
    for (RTS_UI32 round = 0; round < 300; ++round) {
        // The leading 1 keeps the size above zero, which would return null. Round 0 asks for 1
        // byte, round 1 for 7920 and round 2 for 1 + 15838 % 9000 = 6839. Every 25th round has the
        // larger bound and so gets big blocks: round 25 asks for 197976 bytes, round 275 for
        // 2177726.
        const RTS_UI32 size = 1 + (round * 7919u) % (round % 25 == 0 ? 20u << 20 : 9000u);
        RTS_RESULT result = kUntouched;
        void* native = SysMemAllocData("Test", size, &result);
        ASSERT_TRUE(low(native, size)) << size;
        // Allocated by IEC code, resized natively, freed by IEC code; and the other way round.
        sysmemallocdata_struct alloc{"Iec", size, &result, nullptr};
        sysmemallocdata(&alloc);
        ASSERT_TRUE(low(alloc.SysMemAllocData, size));
        // From here on only grown is valid: the resize may have moved the block, and the pointer
        // in the alloc record must not be used again.
        void* grown = SysMemReallocData("Test", alloc.SysMemAllocData, size + 5000, &result);
        ASSERT_TRUE(low(grown, size + 5000));
        sysmemfreedata_struct freeIec{"Iec", grown, kUntouched};
        sysmemfreedata(&freeIec);
        EXPECT_EQ(freeIec.SysMemFreeData, ERR_OK);
        // The added 1 keeps the new size above zero: 1 byte stays 1, and 7920 bytes become 3961.
        sysmemreallocdata_struct resize{"Iec", native, size / 2 + 1, &result, nullptr};
        sysmemreallocdata(&resize);
        ASSERT_TRUE(low(resize.SysMemReallocData, size / 2 + 1));
        EXPECT_EQ(SysMemFreeData("Test", resize.SysMemReallocData), ERR_OK);
    }
    // Each round frees both of its blocks, so blocks and bytes must return exactly to the
    // baseline; a block lost on any native or IEC path shows up here.
    const pal::lowheap::Stats after = pal::lowheap::GetStats();
    EXPECT_EQ(after.usedBlocks, before.usedBlocks);
    EXPECT_EQ(after.usedBytes, before.usedBytes);
}

TEST(SysMemHeap, ForeignAndFreedBlocksAreRefusedNotHandedToTheHeap) {
    std::vector<char> foreign(32);
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysMemFreeData("Test", foreign.data()), ERR_PARAMETER);
    EXPECT_EQ(SysMemReallocData("Test", foreign.data(), 64, &result), nullptr);
    EXPECT_EQ(result, ERR_PARAMETER);
    void* p = SysMemAllocData("Test", 32, nullptr);
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_OK);
    // Nothing is allocated between the two frees, so the address cannot have been given out again
    // and the second free must be refused.
    EXPECT_EQ(SysMemFreeData("Test", p), ERR_PARAMETER);
}

// The two functions refuse with different codes: a null data block is ERR_PARAMETER, while freeing
// an area gives ERR_FAILED for null and for a real address alike.
TEST(SysMemHeap, FreeDataOfNullAndFreeAreaOfAnything) {
    EXPECT_EQ(SysMemFreeData("Test", nullptr), ERR_PARAMETER);
    int local = 0;
    EXPECT_EQ(SysMemFreeArea("Test", nullptr), ERR_FAILED);
    EXPECT_EQ(SysMemFreeArea("Test", &local), ERR_FAILED);
}

TEST(SysMemArea, OnlyAConfiguredMarkerAreaIsServed) {
    // No marker address is configured, so every type, 16 included, answers null.
    for (RTS_UI16 type : {RTS_UI16{0}, RTS_UI16{1}, RTS_UI16{15}, MM_AREA_MARKER, RTS_UI16{17}, RTS_UI16{0xFFFF}}) {
        RTS_RESULT result = kUntouched;
        EXPECT_EQ(SysMemAllocArea("Test", type, 1024, &result), nullptr) << type;
        EXPECT_EQ(result, ERR_NO_MEMORY) << type;
    }
    // The failure path must cope with a missing result pointer too.
    EXPECT_EQ(SysMemAllocArea("Test", MM_AREA_MARKER, 1024, nullptr), nullptr);
}

TEST(SysMemPointer, NullIsNeverValidAndReadableMemoryIs) {
    for (RTS_UI32 size : {0u, 1u, 4096u}) {
        for (RTS_UI32 write : {0u, 1u}) EXPECT_EQ(SysMemIsValidPointer(nullptr, size, write), ERR_FAILED);
    }
    // Read-only memory passes even when a write is announced: the flag does not change the test.
    static const char kConstant[] = "constant";
    EXPECT_EQ(SysMemIsValidPointer(const_cast<char*>(kConstant), sizeof(kConstant), 1), ERR_OK);
    RTS_RESULT result;
    void* code = SysMemAllocCode("Test", 64, &result);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(SysMemIsValidPointer(code, 64, 0), ERR_OK);
    ASSERT_EQ(SysMemFreeCode("Test", code), ERR_OK);
    // The range that passed before the free now fails, so the answer reflects the memory at the
    // time of the call, not what was once allocated.
    EXPECT_EQ(SysMemIsValidPointer(code, 64, 0), ERR_FAILED);
}

TEST(SysMemSwap, ForceSwapReversesElementsOfTwoFourOrEightBytes) {
    std::array<RTS_UI8, 12> buffer{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // The arguments are element size and count, and the return value is the number of bytes
    // swapped: 4 * 3 = 12.
    EXPECT_EQ(SysMemForceSwap(buffer.data(), 4, 3), 12);
    EXPECT_EQ(buffer, (std::array<RTS_UI8, 12>{3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8}));
    buffer = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    EXPECT_EQ(SysMemForceSwap(buffer.data(), 2, 2), 4);
    // Starts at offset 4, behind the two swapped pairs, so bytes 4 to 11 are reversed as one
    // element while 1, 0, 3, 2 stay in front.
    EXPECT_EQ(SysMemForceSwap(buffer.data() + 4, 8, 1), 8);
    EXPECT_EQ(buffer, (std::array<RTS_UI8, 12>{1, 0, 3, 2, 11, 10, 9, 8, 7, 6, 5, 4}));

    // The target is little-endian: the plain swap leaves the buffer alone.
    const auto before = buffer;
    // Returns 0 and not 12, because no byte was swapped.
    EXPECT_EQ(SysMemSwap(buffer.data(), 4, 3), 0);
    EXPECT_EQ(buffer, before);
}

TEST(SysMemSwap, ForceSwapRefusals) {
    std::array<RTS_UI8, 16> buffer{};
    struct Case {
        void* buffer;
        RTS_I32 size;
        RTS_I32 count;
        RTS_I32 expected;
    };
    // In the last case 8 * 0x10000000 is 2147483648, one more than a signed 32-bit result can
    // hold. It has to be refused before any swapping, since the buffer has only 16 bytes.
    const Case cases[] = {
        {buffer.data(), 6, 1, -1},         // even and at most 8, but not an element size
        {buffer.data(), 6, 0, 0},          // ... which only shows once an element is swapped
        {buffer.data(), 3, 0, -1},         // odd
        {buffer.data(), 3, 2, -1},
        {buffer.data(), 0, 1, -1},
        {buffer.data(), -2, 1, -1},
        {buffer.data(), 10, 1, -1},        // larger than 8
        {nullptr, 4, 1, -1},
        {nullptr, 4, 0, 0},
        {buffer.data(), 4, -1, -1},        // negative count
        {buffer.data(), 8, 0x10000000, -1},  // byte total beyond the result's range
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SysMemForceSwap(c.buffer, c.size, c.count), c.expected)
            << "size " << c.size << " count " << c.count << (c.buffer == nullptr ? " null" : "");
    }
    EXPECT_EQ(buffer, (std::array<RTS_UI8, 16>{}));
}

// The returned 0 alone does not tell an empty heap from a missing feature; only the result does.
TEST(SysMemHeap, CurrentHeapSizeIsNotSupported) {
    RTS_RESULT result = kUntouched;
    EXPECT_EQ(SysMemGetCurrentHeapSize(&result), 0u);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
    EXPECT_EQ(SysMemGetCurrentHeapSize(nullptr), 0u);
}

// The records are filled by IEC code: every field must reach the native function.
TEST(SysMemIec, RecordsReachTheNativeFunctions) {
    // The last field of each record takes the return value. It is preset to something other than
    // the expected value, such as 99 where ERR_OK or 0 is due, so a wrapper that forgets to store
    // it fails the test.
    RTS_RESULT result = kUntouched;
    sysmemallocdata_struct alloc{"Iec", 32, &result, nullptr};
    sysmemallocdata(&alloc);
    ASSERT_NE(alloc.SysMemAllocData, nullptr);
    EXPECT_EQ(result, ERR_OK);

    sysmemset_struct set{alloc.SysMemAllocData, 0x1A5, 8, nullptr};  // low byte 0xA5
    sysmemset(&set);
    EXPECT_EQ(set.SysMemSet, alloc.SysMemAllocData);
    auto* bytes = static_cast<RTS_UI8*>(alloc.SysMemAllocData);
    EXPECT_EQ(bytes[0], 0xA5);
    EXPECT_EQ(bytes[7], 0xA5);
    // Still zero from the allocation, which shows that the count of 8 was passed on.
    EXPECT_EQ(bytes[8], 0);

    sysmemcpy_struct copy{bytes + 8, "12345678", 8, nullptr};
    sysmemcpy(&copy);
    EXPECT_EQ(copy.SysMemCpy, bytes + 8);
    // Bytes 8 to 15 move up by one to 9 to 16. Byte 8 keeps its '1', hence "112345678". A plain
    // forward byte copy would overwrite its own source and repeat the '1'.
    sysmemmove_struct move{bytes + 9, bytes + 8, 8, nullptr};  // overlapping
    sysmemmove(&move);
    EXPECT_EQ(move.SysMemMove, bytes + 9);
    EXPECT_EQ(std::memcmp(bytes + 8, "112345678", 9), 0);

    sysmemcmp_struct cmpEqual{bytes + 9, "12345678", 8, 99};
    sysmemcmp(&cmpEqual);
    EXPECT_EQ(cmpEqual.SysMemCmp, 0);
    // The texts differ only in the last character, '8' against '9', and only the sign of the
    // answer is checked.
    sysmemcmp_struct cmpLess{bytes + 9, "12345679", 8, 0};
    sysmemcmp(&cmpLess);
    EXPECT_LT(cmpLess.SysMemCmp, 0);

    // Bytes 8 to 15 hold "11234567" after the move. Reversing "1123" and "4567" separately gives
    // "3211" and "7654".
    sysmemforceswap_struct swap{bytes + 8, 4, 2, 0};
    sysmemforceswap(&swap);
    EXPECT_EQ(swap.SysMemForceSwap, 8);
    EXPECT_EQ(std::memcmp(bytes + 8, "32117654", 8), 0);

    result = kUntouched;
    sysmemreallocdata_struct realloc{"Iec", alloc.SysMemAllocData, 64, &result, nullptr};
    sysmemreallocdata(&realloc);
    ASSERT_NE(realloc.SysMemReallocData, nullptr);
    EXPECT_EQ(result, ERR_OK);

    sysmemisvalidpointer_struct valid{realloc.SysMemReallocData, 64, 1, 99};
    sysmemisvalidpointer(&valid);
    EXPECT_EQ(valid.SysMemIsValidPointer, ERR_OK);

    sysmemfreedata_struct freeData{"Iec", realloc.SysMemReallocData, 99};
    sysmemfreedata(&freeData);
    EXPECT_EQ(freeData.SysMemFreeData, ERR_OK);

    result = kUntouched;
    // The return field starts with a valid address, so the null checked below must have been
    // written by the call.
    sysmemallocarea_struct area{"Iec", MM_AREA_MARKER, 16, &result, &result};
    sysmemallocarea(&area);
    EXPECT_EQ(area.SysMemAllocArea, nullptr);
    EXPECT_EQ(result, ERR_NO_MEMORY);
    sysmemfreearea_struct freeArea{"Iec", &result, 0};
    sysmemfreearea(&freeArea);
    EXPECT_EQ(freeArea.SysMemFreeArea, ERR_FAILED);

    result = kUntouched;
    sysmemalloccode_struct code{"Iec", 100, &result, nullptr};
    sysmemalloccode(&code);
    ASSERT_NE(code.SysMemAllocCode, nullptr);
    sysmemfreecode_struct freeCode{"Iec", code.SysMemAllocCode, 99};
    sysmemfreecode(&freeCode);
    EXPECT_EQ(freeCode.SysMemFreeCode, ERR_OK);

    sysmemswap_struct plainSwap{bytes, 4, 2, 99};
    sysmemswap(&plainSwap);
    EXPECT_EQ(plainSwap.SysMemSwap, 0);

    result = kUntouched;
    sysmemgetcurrentheapsize_struct heap{&result, 99};
    sysmemgetcurrentheapsize(&heap);
    EXPECT_EQ(heap.SysMemGetCurrentHeapSize, 0u);
    EXPECT_EQ(result, ERR_NOT_SUPPORTED);
}

}  // namespace
