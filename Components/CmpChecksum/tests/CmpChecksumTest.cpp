/*
 * Checks the checksum component from the outside in: known values, chaining over split messages,
 * agreement with zlib, and agreement of the CRC-32 engines with the bit-wise reference. The last
 * two tests drive the IEC records and the component entry, with a lambda standing in for the
 * registration call. Random data comes from generators with fixed seeds, so a failure repeats with
 * the same bytes.
 */
#include "CmpChecksumCrc32.h"
#include "CmpChecksumItf.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

const std::string kDigits = "123456789";

// The raw CRC-32 register 0x340BC6D9 is the bit complement of the finished 0xCBF43926, which ties
// both update variants to one result. For CRC-16, 0xA69D is the register before the two closing
// zero bytes and 0xE5CC the value after them.
TEST(CmpChecksum, CatalogueVectorsForTheNineDigits) {
    RTS_UI16 crc16 = CRC16Update(CRC16Init(), kDigits.data(), 9);
    EXPECT_EQ(crc16, 0xA69D);
    EXPECT_EQ(CRC16Finish(crc16), 0xE5CC);

    EXPECT_EQ(CRC32Update(CRC32Init(), kDigits.data(), 9), 0xCBF43926u);
    RTS_UI32 raw = CRC32Update2(CRC32Init(), kDigits.data(), 9);
    EXPECT_EQ(raw, 0x340BC6D9u);
    EXPECT_EQ(CRC32Finish2(raw), 0xCBF43926u);
    EXPECT_EQ(CRC32Finish(0x1234u), 0x1234u);
}

TEST(CmpChecksum, IncrementalUpdatesEqualOneShotWhereTheyChain) {
    std::mt19937 rng(7);
    std::vector<RTS_UI8> data(1000);
    for (auto& b : data) b = static_cast<RTS_UI8>(rng());
    RTS_UI32 whole32 = CRC32Update2(CRC32Init(), data.data(), 1000);
    RTS_UI16 whole16 = CRC16Update(CRC16Init(), data.data(), 1000);
    // Splits 0 and 1000 make one of the two calls empty, so an empty update must leave the
    // register unchanged.
    for (RTS_UI32 split : {0u, 1u, 333u, 999u, 1000u}) {
        RTS_UI32 c32 = CRC32Update2(CRC32Update2(CRC32Init(), data.data(), split), data.data() + split, 1000 - split);
        RTS_UI16 c16 = CRC16Update(CRC16Update(CRC16Init(), data.data(), split), data.data() + split, 1000 - split);
        EXPECT_EQ(c32, whole32) << split;
        EXPECT_EQ(c16, whole16) << split;
    }
    // CRC32Update finishes on every call, so a chained pair differs from one call.
    RTS_UI32 chained = CRC32Update(CRC32Update(CRC32Init(), data.data(), 500), data.data() + 500, 500);
    EXPECT_NE(chained, CRC32Update(CRC32Init(), data.data(), 1000));
    // Even an update of no bytes complements the register, so it is not a neutral step for
    // CRC32Update.
    EXPECT_EQ(CRC32Update(0x12345678u, data.data(), 0), ~0x12345678u);
}

TEST(CmpChecksum, Crc32AgreesWithZlib) {
    std::mt19937 rng(11);
    for (size_t len : {0u, 1u, 7u, 63u, 64u, 4097u, 70001u}) {
        std::vector<RTS_UI8> data(len);
        for (auto& b : data) b = static_cast<RTS_UI8>(rng());
        // zlib inverts its register on the way in and out, so its start value 0 matches CRC32Init
        // followed by the complement in CRC32Update. At length 0 both sides give 0.
        uLong expected = crc32(0L, data.data(), static_cast<uInt>(len));
        EXPECT_EQ(CRC32Update(CRC32Init(), data.data(), static_cast<RTS_UI32>(len)), expected) << len;
    }
}

// Each engine against the bit-wise definition: lengths around the 8-byte step, the 16- and 64-byte
// folding steps and the switch between engines, every start alignment within a 16-byte lane, and
// registers that are not the initial value.
TEST(CmpChecksum, Crc32EnginesAgreeWithTheBitwiseDefinition) {
    std::mt19937 rng(5);
    // The 16 extra bytes keep the longest run inside the buffer: offset 15 plus 70000 is 70015,
    // below 70016.
    std::vector<RTS_UI8> buffer(70000 + 16);
    for (auto& b : buffer) b = static_cast<RTS_UI8>(rng());
    struct Engine {
        const char* name;
        RTS_UI32 (*update)(RTS_UI32, const RTS_UI8*, size_t);
    };
    std::vector<Engine> engines = {{"slicing", crc32engine::Slicing8}, {"best", crc32engine::Best}};
    // Folding joins the list only where the processor has its instructions; elsewhere calling it
    // directly could stop the test with an illegal instruction.
    if (crc32engine::FoldingAvailable()) engines.push_back({"folding", crc32engine::Folding});
    const size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 79, 127, 128, 129, 255, 256, 257, 1000, 1024, 4099, 65536, 70000};
    for (size_t length : lengths) {
        for (size_t offset = 0; offset < 16; ++offset) {
            const RTS_UI8* data = buffer.data() + offset;
            for (RTS_UI32 start : {0xFFFFFFFFu, 0u, static_cast<RTS_UI32>(rng())}) {
                const RTS_UI32 expected = crc32engine::Bitwise(start, data, length);
                for (const Engine& engine : engines) {
                    ASSERT_EQ(engine.update(start, data, length), expected)
                        << engine.name << " length " << length << " offset " << offset << " start " << start;
                }
            }
        }
    }
}

// Each record's result field feeds the next record's input, as IEC code would chain them. The
// trailing 0 in the initialisers is the result field that the call overwrites.
TEST(CmpChecksum, IecFunctionsGiveTheNativeValues) {
    const auto* digits = reinterpret_cast<const RTS_UI8*>(kDigits.data());
    crc16init_struct i16{};
    crc16init(&i16);
    crc16update_struct u16{i16.CRC16Init, digits, 9, 0};
    crc16update(&u16);
    crc16finish_struct f16{u16.CRC16Update, 0};
    crc16finish(&f16);
    EXPECT_EQ(f16.CRC16Finish, 0xE5CC);

    crc32init_struct i32{};
    crc32init(&i32);
    crc32update_struct u32{i32.CRC32Init, digits, 9, 0};
    crc32update(&u32);
    crc32finish_struct f32{u32.CRC32Update, 0};
    crc32finish(&f32);
    EXPECT_EQ(f32.CRC32Finish, 0xCBF43926u);
    crc32update2_struct u2{0xFFFFFFFFu, digits, 9, 0};
    crc32update2(&u2);
    EXPECT_EQ(u2.CRC32Update2, 0x340BC6D9u);
}

TEST(CmpChecksum, EntryHandsOverTheFrameAndExportsBothTables) {
    // Static, so that the lambda below can use it without a capture; a capturing lambda would not
    // convert to the plain function pointer in the record. It is cleared because it outlives a
    // single run of the test.
    static std::vector<std::pair<std::string, RTS_UI32>> offered;
    offered.clear();
    ComponentEntryRecord record{};
    record.CMRegisterAPI = [](const void* table, RTS_VOID_FCTPTR, RTS_UI32 external, RTS_UI32) -> RTS_RESULT {
        // The row with a null function pointer ends the table and is not counted.
        for (auto* row = static_cast<const ApiExportRow*>(table); row->pfFunction != nullptr; ++row) {
            offered.emplace_back(row->pszName, external);
        }
        return ERR_OK;
    };
    ASSERT_EQ(CmpChecksum__Entry(&record), ERR_OK);
    EXPECT_EQ(record.CmpId, CMPID_CmpChecksum);
    EXPECT_EQ(record.GetVersion(), 0x03050500u);
    EXPECT_EQ(record.DeleteInstance(nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(record.CreateInstance(1, nullptr), nullptr);
    ASSERT_EQ(record.ExportFunctions(), ERR_OK);
    // Seven IEC rows plus eight native rows. The flag stored with each name is 1 for the IEC table
    // and 0 for the native one.
    ASSERT_EQ(offered.size(), 15u);
    EXPECT_EQ(offered.front(), std::make_pair(std::string("crc16init"), 1u));  // IEC table first
    EXPECT_EQ(offered.back(), std::make_pair(std::string("CRC32Finish2"), 0u));
}

}  // namespace
