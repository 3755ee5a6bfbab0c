// The NAND chip table and its geometry rules, with register values worked out by hand.
#include "FlashNandTables.h"

#include "CoprocLib.h"

#include <gtest/gtest.h>

namespace tweak::flash {
namespace {

TEST(FlashNandTablesTest, TimingRegistersAtBothControllerClocks) {
    EXPECT_EQ(NandControllerMhz(kProcessorPxa320), 104u);
    EXPECT_EQ(NandControllerMhz(kProcessorPxa300), 156u);
    EXPECT_EQ(NandControllerMhz(kProcessorPxa310), 156u);
    uint32_t ndtr0 = 0, ndtr1 = 0;
    // Generic entry at 104 MHz: the read-enable hold from word 1 (66 < 130), capped at 7.
    NandTimingRegisters(kNandChipTable[0], 104, &ndtr0, &ndtr1);
    EXPECT_EQ(ndtr0, 0x003B1213u);
    EXPECT_EQ(ndtr1, 0x154A0082u);
    // 0xDCEC at 156 MHz.
    ASSERT_NE(NandChipOf(0x0000DCEC), nullptr);
    NandTimingRegisters(*NandChipOf(0xDCEC), 156, &ndtr0, &ndtr1);
    EXPECT_EQ(ndtr0, 0x0023090Bu);
    EXPECT_EQ(ndtr1, 0x0F4E0091u);
}

TEST(FlashNandTablesTest, ChipsFamiliesAndGeometry) {
    const struct {
        uint32_t id;
        uint32_t family;
        uint32_t blocks;
        uint32_t readCycles;
    } cases[] = {{0xD3EC, 2, 8192, 5}, {0xF1EC, 1, 1024, 4}, {0xDAEC, 1, 2048, 5}, {0xDCEC, 1, 4096, 5},
                 {0xDCAD, 3, 8192, 5}, {0xF192, 4, 1024, 4}, {0xD301, 5, 8192, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const NandChip* chip = NandChipOf(c.id | 0x95AA0000);  // the later ID bytes do not count
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(NandFamilyOf(c.id), c.family);
        EXPECT_EQ(chip->blocks, c.blocks);
        EXPECT_EQ(chip->readCycles, c.readCycles);
        EXPECT_EQ(chip->secondChipPage, c.id == 0xDCAD ? 0x40000u : kNandSingleChip);
    }
    EXPECT_EQ(NandChipOf(0x1234), nullptr);
    EXPECT_EQ(NandFamilyOf(0x1234), 0u);
    EXPECT_EQ(NandChipOf(0xDCAD)->ndcr & 0x50000, 0x40000u);
    // 4096 blocks keep the last 81 for replacements.
    EXPECT_EQ(NandReservedBlocks(4096), 81u);
}

TEST(FlashNandTablesTest, BootAreaSkipsTheRelocationTablePage) {
    uint32_t physical = 0;
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {62, 62}, {63, 64}, {126, 127}, {128, 128}, {200, 200}};
    for (const auto& [logical, expected] : cases) {
        ASSERT_TRUE(NandBootAreaPage(logical, &physical)) << logical;
        EXPECT_EQ(physical, expected) << logical;
    }
    EXPECT_FALSE(NandBootAreaPage(127, &physical));
}

}  // namespace
}  // namespace tweak::flash
