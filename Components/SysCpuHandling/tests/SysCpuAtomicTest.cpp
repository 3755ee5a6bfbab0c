// Bit test-and-set, compare-and-swap, atomic adds and single-access reads and writes.
#include "SysCpuHandlingItf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Each row runs on a fresh pair of words and is judged by the whole first word, not by the
// addressed byte alone, so a change to a neighbouring bit fails too. The expected words assume
// little-endian byte order.
TEST(SysCpuTestAndSetBit, WorksOnTheAlignedWordThatHoldsTheByte) {
    struct Case {
        unsigned offset;  // byte offset of the value inside an aligned word
        RTS_UI32 size;
        RTS_UI32 bit;
        RTS_BOOL set;
        RTS_UI32 before;
        RTS_RESULT result;
        // Used only in rows that are not refused; with ERR_PARAMETER the test expects the word to
        // keep its before value, so the 0 in those rows means nothing.
        RTS_UI32 after;
    };
    // The bit's place in the word is offset * 8 + bit. Row {2, 2, 15} gives 16 + 15 = 31, hence
    // 0x80000000. A 2-byte value at offset 3 reaches into the next word, yet its bit 7 is accepted
    // because 24 + 7 = 31 still lies in the first; bit 8 would be 32.
    const Case cases[] = {
        {0, 4, 5, 1, 0x00000000, ERR_OK, 0x00000020},
        {0, 4, 5, 1, 0x00000020, ERR_FAILED, 0x00000020},  // already set: memory unchanged
        {0, 4, 31, 0, 0xFFFFFFFF, ERR_OK, 0x7FFFFFFF},
        {0, 4, 31, 0, 0x7FFFFFFF, ERR_FAILED, 0x7FFFFFFF},
        {3, 1, 0, 1, 0x00000000, ERR_OK, 0x01000000},  // byte 4n+3, bit 0: bit 24 of the word
        {1, 1, 7, 0, 0xFFFFFFFF, ERR_OK, 0xFFFF7FFF},
        {2, 2, 15, 1, 0x00000000, ERR_OK, 0x80000000},
        {3, 2, 7, 1, 0x00000000, ERR_OK, 0x80000000},
        {3, 2, 8, 1, 0x00000000, ERR_PARAMETER, 0},  // would lie in the next word
        {0, 1, 8, 1, 0x00000000, ERR_PARAMETER, 0},  // bit 8 of a byte
        {0, 2, 16, 1, 0x00000000, ERR_PARAMETER, 0},
        {2, 4, 0, 1, 0x00000000, ERR_PARAMETER, 0},  // 4-byte value at 2 mod 4
        {0, 3, 0, 1, 0x00000000, ERR_PARAMETER, 0},
        {0, 8, 0, 1, 0x00000000, ERR_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        // The alignment makes the row's offset equal to the address modulo 4. The second word is a
        // guard that must keep its pattern, also for the values at offset 3 that extend into it.
        alignas(8) RTS_UI32 words[2] = {c.before, 0xA5A5A5A5};
        RTS_UI8* value = reinterpret_cast<RTS_UI8*>(words) + c.offset;
        EXPECT_EQ(SysCpuTestAndSetBit(value, c.size, c.bit, c.set), c.result)
            << "offset " << c.offset << " size " << c.size << " bit " << c.bit;
        EXPECT_EQ(words[0], c.result == ERR_PARAMETER ? c.before : c.after) << std::hex << c.before;
        EXPECT_EQ(words[1], 0xA5A5A5A5u);
    }
    EXPECT_EQ(SysCpuTestAndSetBit(nullptr, 4, 0, 1), ERR_PARAMETER);
}

TEST(SysCpuTestAndSetBit, ShortFormsAndIecFormsUseFourByteValues) {
    alignas(4) RTS_UI32 word = 0;
    EXPECT_EQ(SysCpuTestAndSet(&word, 3), ERR_OK);
    EXPECT_EQ(SysCpuTestAndSet(&word, 3), ERR_FAILED);
    EXPECT_EQ(word, 8u);
    EXPECT_EQ(SysCpuTestAndReset(&word, 3), ERR_OK);
    EXPECT_EQ(SysCpuTestAndReset(&word, 3), ERR_FAILED);
    EXPECT_EQ(word, 0u);

    // The result fields of the parameter records start as ERR_FAILED, so reading ERR_OK afterwards
    // proves that the call stored its result.
    syscputestandset_struct set{&word, 1, ERR_FAILED};
    syscputestandset(&set);
    EXPECT_EQ(set.SysCpuTestAndSet, ERR_OK);
    syscputestandreset_struct reset{&word, 1, ERR_FAILED};
    syscputestandreset(&reset);
    EXPECT_EQ(reset.SysCpuTestAndReset, ERR_OK);
    // Byte 1, bit 0 is bit 8 of the word. The set and reset of bit 1 before it cancelled each
    // other, so 0x100 is all that remains.
    syscputestandsetbit_struct bit{reinterpret_cast<RTS_UI8*>(&word) + 1, 1, 0, 1, ERR_FAILED};
    syscputestandsetbit(&bit);
    EXPECT_EQ(bit.SysCpuTestAndSetBit, ERR_OK);
    EXPECT_EQ(word, 0x100u);
}

// Threads toggle their own bytes of one word: a read-modify-write that is not atomic loses
// the other threads' bits and a set that finds its own bit already set shows it.
TEST(SysCpuTestAndSetBit, ConcurrentBytesOfOneWordDoNotDisturbEachOther) {
    alignas(4) RTS_UI32 word = 0;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, which needs no lock, and the counts are read only
    // after the join.
    std::vector<int> failures(4, 0);
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            RTS_UI8* byte = reinterpret_cast<RTS_UI8*>(&word) + t;
            for (int i = 0; i < 20000; ++i) {
                // Every bit is set and reset within one pass, so the thread's byte is zero again
                // at the start of the next. Both calls must therefore report ERR_OK each time;
                // ERR_FAILED means another thread's write disturbed this byte.
                const RTS_UI32 bit = static_cast<RTS_UI32>(i % 8);
                if (SysCpuTestAndSetBit(byte, 1, bit, 1) != ERR_OK) ++failures[t];
                if (SysCpuTestAndSetBit(byte, 1, bit, 0) != ERR_OK) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    EXPECT_EQ(word, 0u);
}

TEST(SysCpuCompareAndSwap, SwapsFourAndEightByteValues) {
    alignas(8) RTS_UI32 word = 7;
    const RTS_UI32 nine = 9;
    const RTS_UI32 seven = 7;
    // The new value comes before the compare value: the word holds 7, matches seven and becomes 9.
    // The same compare value fails on the next call, since the word now holds 9.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&word, &nine, &seven, 4), ERR_OK);
    EXPECT_EQ(word, 9u);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&word, &seven, &seven, 4), ERR_FAILED);
    EXPECT_EQ(word, 9u);

    alignas(8) RTS_UI64 wide = 0x1111111122222222ull;
    const RTS_UI64 next = 0x3333333344444444ull;
    RTS_UI64 compare = 0x1111111122222222ull;
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&wide, &next, &compare, 8), ERR_OK);
    EXPECT_EQ(wide, next);
    compare = 0x1111111122222222ull;  // stale: differs only in the high half
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(&wide, &compare, &compare, 8), ERR_FAILED);
    EXPECT_EQ(wide, next);

    // Operands may be misaligned, the target may not.
    alignas(8) RTS_UI8 operands[24] = {};
    // Both operands sit at odd offsets and do not overlap: bytes 1 to 8 hold the value now in
    // wide, bytes 11 to 18 the one to store. The swap thus takes wide back to its initial value.
    memcpy(operands + 1, &next, 8);
    memcpy(operands + 11, &compare, 8);
    syscpuatomiccompareandswap_struct p{&wide, operands + 11, operands + 1, 8, ERR_FAILED};
    syscpuatomiccompareandswap(&p);
    EXPECT_EQ(p.SysCpuAtomicCompareAndSwap, ERR_OK);
    EXPECT_EQ(wide, compare);
}

TEST(SysCpuCompareAndSwap, RefusesBadSizesPointersAndAlignment) {
    alignas(8) RTS_UI8 buffer[24] = {};
    const RTS_UI64 v = 0;
    // Offset 4 would do for a 4-byte value but not for 8 bytes, so the required alignment follows
    // the size.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer + 4, &v, &v, 8), ERR_ALIGNMENT);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer + 2, &v, &v, 4), ERR_ALIGNMENT);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer, &v, &v, 2), ERR_PARAMETER);
    // Size and address are both bad here; ERR_PARAMETER shows that the size error takes precedence
    // over the alignment error.
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer + 1, &v, &v, 3), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(nullptr, &v, &v, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer, nullptr, &v, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuAtomicCompareAndSwap(buffer, &v, nullptr, 4), ERR_PARAMETER);
}

TEST(SysCpuAtomicAdd, ConcurrentAddsLoseNothing) {
    alignas(8) RTS_I32 counter = 0;
    // The first add already crosses the sign: 0x7FFFFFFF00000000 + 0x100000000 =
    // 0x8000000000000000. The adds change only the upper half, so an add done on the lower 32 bits
    // alone would show.
    alignas(8) RTS_I64 wide = 0x7FFFFFFF00000000ll;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                SysCpuAtomicAdd(&counter, 1, nullptr);
                SysCpuAtomicAdd64(&wide, 0x100000000ll, nullptr);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
    // The wide adds wrap through the sign.
    EXPECT_EQ(static_cast<RTS_UI64>(wide), 0x7FFFFFFF00000000ull + 40000ull * 0x100000000ull);
}

TEST(SysCpuAtomicAdd, ReturnsTheNewValueAndWraps) {
    alignas(8) RTS_I32 value = 0x7FFFFFFF;
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(SysCpuAtomicAdd(&value, 1, &result), INT32_MIN);
    EXPECT_EQ(result, ERR_OK);
    // A refused add returns 0, which is also a possible sum; only the result code tells the two
    // apart.
    EXPECT_EQ(SysCpuAtomicAdd(nullptr, 1, &result), 0);
    EXPECT_EQ(result, ERR_PARAMETER);

    alignas(8) RTS_I64 wide[2] = {INT64_MAX, 0};
    EXPECT_EQ(SysCpuAtomicAdd64(&wide[0], 1, &result), INT64_MIN);
    EXPECT_EQ(result, ERR_OK);
    EXPECT_EQ(SysCpuAtomicAdd64(reinterpret_cast<RTS_I64*>(reinterpret_cast<RTS_UI8*>(wide) + 4), 1, &result), 0);
    EXPECT_EQ(result, ERR_ALIGNMENT);
    EXPECT_EQ(wide[0], INT64_MIN);

    // The value is INT32_MIN after the first add, so adding -2 wraps the other way: 0x80000000 - 2
    // = 0x7FFFFFFE, which is INT32_MAX - 1.
    syscpuatomicadd_struct add{&value, -2, &result, 0};
    syscpuatomicadd(&add);
    EXPECT_EQ(add.SysCpuAtomicAdd, INT32_MAX - 1);
    syscpuatomicadd64_struct add64{&wide[1], -5, &result, 0};
    syscpuatomicadd64(&add64);
    EXPECT_EQ(add64.SysCpuAtomicAdd64, -5);
    EXPECT_EQ(result, ERR_OK);
}

TEST(SysCpuAtomic64, ReadsAndWritesNeedEightAlignedAddresses) {
    alignas(8) RTS_UI8 buffer[24] = {};
    auto* aligned = reinterpret_cast<RTS_I64*>(buffer + 8);
    // Covers bytes 4 to 11 and so overlaps the lower half of the aligned value at bytes 8 to 15.
    // If the refused write of 1.0 were carried out, the last read of this test would no longer
    // give 2.5.
    auto* misaligned = reinterpret_cast<RTS_I64*>(buffer + 4);
    RTS_RESULT result = ERR_FAILED;

    EXPECT_EQ(SysCpuWriteInt64(aligned, -42), ERR_OK);
    EXPECT_EQ(SysCpuReadInt64(aligned, &result), -42);
    EXPECT_EQ(result, ERR_OK);
    // 2.5 has an exact binary representation, so the value read back can be compared for equality.
    EXPECT_EQ(SysCpuWriteReal64(reinterpret_cast<RTS_REAL64*>(aligned), 2.5), ERR_OK);
    EXPECT_EQ(SysCpuReadReal64(reinterpret_cast<RTS_REAL64*>(aligned), &result), 2.5);

    EXPECT_EQ(SysCpuWriteInt64(misaligned, 1), ERR_ALIGNMENT);
    EXPECT_EQ(SysCpuWriteReal64(reinterpret_cast<RTS_REAL64*>(misaligned), 1.0), ERR_ALIGNMENT);
    EXPECT_EQ(SysCpuWriteInt64(nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(SysCpuReadInt64(misaligned, &result), 0);
    EXPECT_EQ(result, ERR_ALIGNMENT);
    EXPECT_EQ(SysCpuReadReal64(nullptr, &result), 0.0);
    EXPECT_EQ(result, ERR_PARAMETER);
    EXPECT_EQ(SysCpuReadReal64(reinterpret_cast<RTS_REAL64*>(aligned), &result), 2.5);  // untouched
}

TEST(SysCpuValueAtomic, OneAccessOfAnAlignedValueFromAnyBuffer) {
    alignas(8) RTS_UI8 target[16] = {};
    alignas(8) RTS_UI8 source[16];
    // The source bytes are distinct and nonzero, so a shifted copy or a byte written beyond the
    // value stands out against the cleared target.
    for (int i = 0; i < 16; ++i) source[i] = static_cast<RTS_UI8>(0x10 + i);

    for (RTS_UI32 size : {1u, 2u, 4u, 8u}) {
        memset(target, 0, sizeof(target));
        // Offset 8 is aligned for every size in the loop, while the source at offset 1 is not:
        // only the atomic side has to be aligned.
        ASSERT_EQ(SysCpuWriteValueAtomic(target + 8, source + 1, size), ERR_OK) << size;
        EXPECT_EQ(memcmp(target + 8, source + 1, size), 0) << size;
        // With size 8 the value ends at the end of the array, so there is no byte behind it to
        // check.
        if (size < 8) {
            EXPECT_EQ(target[8 + size], 0) << size;  // one value, nothing beyond
        }
        RTS_UI8 back[16] = {};
        ASSERT_EQ(SysCpuReadValueAtomic(target + 8, back + 3, size), ERR_OK) << size;
        EXPECT_EQ(memcmp(back + 3, source + 1, size), 0) << size;
        // A single byte is aligned at any address. For size 8, offset 9 would reach one byte past
        // the array, so the call has to refuse before it touches memory.
        if (size > 1) {
            EXPECT_EQ(SysCpuWriteValueAtomic(target + 9, source, size), ERR_ALIGNMENT) << size;
            EXPECT_EQ(SysCpuReadValueAtomic(target + 9, back, size), ERR_ALIGNMENT) << size;
        }
    }
    EXPECT_EQ(SysCpuWriteValueAtomic(target, source, 3), ERR_PARAMETER);
    EXPECT_EQ(SysCpuReadValueAtomic(target, source, 16), ERR_PARAMETER);
    EXPECT_EQ(SysCpuWriteValueAtomic(nullptr, source, 4), ERR_PARAMETER);
    EXPECT_EQ(SysCpuReadValueAtomic(target, nullptr, 4), ERR_PARAMETER);
}

}  // namespace
