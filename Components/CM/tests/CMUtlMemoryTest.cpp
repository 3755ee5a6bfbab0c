/*
 * Tests raw memory copying and a binary search over records with a 32-bit key. The plain copy is
 * compared with memcpy over small offsets and lengths, and the bounded copies must either do the
 * whole job or leave the destination as it was. The search is told the layout of the array in
 * bytes, so its tests cover the extremes of the key range, the start index, a single record and
 * layouts that cannot be valid. Result variables are mostly preset to a different outcome, so a
 * call that forgets to report is noticed.
 */
#include "CMUtlItf.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace {

TEST(CMUtlMemory, CopyMatchesMemcpyForEveryAlignment) {
    // The 8-byte alignment makes offsets 0 to 3 real misalignments; without it the start address
    // itself could be odd and the cases would overlap.
    alignas(8) std::array<RTS_UI8, 64> src{};
    // Steps of 7 modulo 256 give 64 different values, none of them 0xEE, the filler of the
    // destination. A skipped, shifted or surplus byte therefore changes the comparison.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<RTS_UI8>(i * 7 + 1);
    for (size_t srcOff = 0; srcOff < 4; ++srcOff) {
        for (size_t dstOff = 0; dstOff < 4; ++dstOff) {
            for (size_t n = 0; n < 20; ++n) {
                alignas(8) std::array<RTS_UI8, 64> dst{};
                dst.fill(0xEE);
                // Starts as a copy of the filled destination, so comparing whole arrays also
                // checks the bytes before and behind the copied range.
                auto expected = dst;
                memcpy(expected.data() + dstOff, src.data() + srcOff, n);
                EXPECT_EQ(CMUtlMemCpy(dst.data() + dstOff, src.data() + srcOff, n), dst.data() + dstOff);
                EXPECT_EQ(dst, expected) << "src+" << srcOff << " dst+" << dstOff << " n=" << n;
            }
        }
    }
}

TEST(CMUtlMemory, SafeCopiesCheckTheDestinationSize) {
    std::array<RTS_UI8, 8> dst{};
    const std::array<RTS_UI8, 8> src{1, 2, 3, 4, 5, 6, 7, 8};
    // Five bytes into room for four is refused outright, not cut to four. The array is still zero
    // after the six refused calls, and the source holds no zero that could hide a write.
    EXPECT_EQ(CMUtlSafeMemCpy(dst.data(), 4, src.data(), 5), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemMove(dst.data(), 4, src.data(), 5), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemCpy(nullptr, 4, src.data(), 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemCpy(dst.data(), 4, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemMove(nullptr, 4, src.data(), 1), ERR_PARAMETER);
    EXPECT_EQ(CMUtlSafeMemMove(dst.data(), 4, nullptr, 1), ERR_PARAMETER);
    EXPECT_EQ(dst, (std::array<RTS_UI8, 8>{}));

    EXPECT_EQ(CMUtlSafeMemCpy(dst.data(), 4, src.data(), 4), ERR_OK);
    EXPECT_EQ(dst, (std::array<RTS_UI8, 8>{1, 2, 3, 4, 0, 0, 0, 0}));

    // Overlap in both directions.
    std::array<RTS_UI8, 8> buf{1, 2, 3, 4, 5, 6, 7, 8};
    // Bytes 0 to 4 go to 2 to 6. Copying upwards would overwrite bytes 2 to 4 before they are read
    // and yield 1 2 1 2 1 2 1 8.
    EXPECT_EQ(CMUtlSafeMemMove(buf.data() + 2, 6, buf.data(), 5), ERR_OK);
    EXPECT_EQ(buf, (std::array<RTS_UI8, 8>{1, 2, 1, 2, 3, 4, 5, 8}));
    // Here the destination lies below the source, so copying downwards would be the wrong order:
    // byte 4 would be replaced before it is read as a source.
    EXPECT_EQ(CMUtlSafeMemMove(buf.data(), 8, buf.data() + 3, 5), ERR_OK);
    EXPECT_EQ(buf, (std::array<RTS_UI8, 8>{2, 3, 4, 5, 8, 4, 5, 8}));
}

// The key sits behind another field, so the search has to apply the key offset and not simply read
// the start of a record.
struct Record {
    RTS_UI32 other;
    RTS_UI32 key;
    RTS_UI32 payload;
};

// The array size is passed in bytes, not as a number of records, while `first` and the returned
// position count records.
RTS_UI32 Search(const std::vector<Record>& records, RTS_UI32 first, RTS_UI32 key, RTS_RESULT* result) {
    return CMUtlBinarySearch_UI32(records.data(), static_cast<RTS_UI32>(records.size() * sizeof(Record)),
                                  sizeof(Record), offsetof(Record, key), first, key, result);
}

TEST(CMUtlMemory, BinarySearchFindsEveryKeyAndNoOther) {
    // Keys ascending as unsigned numbers, including the top of the range.
    std::vector<Record> records;
    // A signed comparison would place 0x80000000 and 0xFFFFFFFE below 0 and lose the order the
    // search relies on.
    for (RTS_UI32 key : {0u, 3u, 9u, 10u, 200u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu}) {
        records.push_back({0xAAAAAAAAu, key, 0});
    }
    for (RTS_UI32 i = 0; i < records.size(); ++i) {
        RTS_RESULT result = ERR_FAILED;
        EXPECT_EQ(Search(records, 0, records[i].key, &result), i);
        EXPECT_EQ(result, ERR_OK);
    }
    // Four of these values fall into gaps between keys, and 0xFFFFFFFF lies above the last one.
    for (RTS_UI32 absent : {1u, 4u, 11u, 0x80000001u, 0xFFFFFFFFu}) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(Search(records, 0, absent, &result), CMUTL_NOT_FOUND) << absent;
        EXPECT_EQ(result, ERR_NO_OBJECT) << absent;
    }
    // Records before `first` are not searched.
    RTS_RESULT result = ERR_OK;
    EXPECT_EQ(Search(records, 3, 3, &result), CMUTL_NOT_FOUND);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    // The position counts from the start of the array, not from `first`: key 10 is record 3, so
    // the answer is 3 and not 0.
    EXPECT_EQ(Search(records, 3, 10, &result), 3u);
    // `first` equal to the number of records leaves nothing to search. That counts as not found,
    // not as a bad parameter.
    EXPECT_EQ(Search(records, 8, 0xFFFFFFFEu, &result), CMUTL_NOT_FOUND);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    EXPECT_EQ(Search(records, 0, 200, nullptr), 4u);  // the result is optional
}

TEST(CMUtlMemory, BinarySearchOfOneRecordStaysInsideTheArray) {
    // Exactly sized heap block: the address sanitizer reports any read behind it.
    auto one = std::make_unique<Record>(Record{0, 42, 0});
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(CMUtlBinarySearch_UI32(one.get(), sizeof(Record), sizeof(Record), offsetof(Record, key), 0, 42, &result),
              0u);
    EXPECT_EQ(result, ERR_OK);
    // Keys on both sides of 42 make the search leave its one-record range downwards as well as
    // upwards.
    for (RTS_UI32 key : {0u, 41u, 43u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CMUtlBinarySearch_UI32(one.get(), sizeof(Record), sizeof(Record), offsetof(Record, key), 0, key,
                                         &result),
                  CMUTL_NOT_FOUND);
        EXPECT_EQ(result, ERR_NO_OBJECT);
    }
}

TEST(CMUtlMemory, BinarySearchRefusesUnusableDescriptions) {
    auto one = std::make_unique<Record>(Record{0, 42, 0});
    struct Case {
        const void* array;
        RTS_UI32 arraySize;
        RTS_UI32 elementSize;
        RTS_UI32 keyOffset;
    };
    // In the third case the array is one byte short of a single record. In the fourth the key
    // would begin where the record ends, and in the last only 2 of its 4 bytes would lie inside.
    const Case cases[] = {
        {nullptr, sizeof(Record), sizeof(Record), 0},
        {one.get(), sizeof(Record), 0, 0},
        {one.get(), sizeof(Record) - 1, sizeof(Record), 0},
        {one.get(), sizeof(Record), sizeof(Record), sizeof(Record)},
        {one.get(), sizeof(Record), sizeof(Record), sizeof(Record) - 2},  // key would reach past the record
    };
    for (const Case& c : cases) {
        RTS_RESULT result = ERR_OK;
        EXPECT_EQ(CMUtlBinarySearch_UI32(c.array, c.arraySize, c.elementSize, c.keyOffset, 0, 42, &result),
                  CMUTL_NOT_FOUND);
        // The return value is the same as for an absent key; only the result code tells an
        // unusable layout from a failed search.
        EXPECT_EQ(result, ERR_PARAMETER) << c.arraySize << "/" << c.elementSize << "/" << c.keyOffset;
    }
}

}  // namespace
