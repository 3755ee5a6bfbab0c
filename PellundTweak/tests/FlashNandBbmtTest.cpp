// The relocation table page and the bad-block map built from it.
#include "FlashNandBbmt.h"
#include "FlashNandTables.h"

#include <gtest/gtest.h>

#include <vector>

namespace tweak::flash {
namespace {

struct Table {
    explicit Table(uint32_t blocks) : page(kNandPageSize, 0xFF), view{page.data(), page.size(), blocks} {
        page[0] = 0x4E;
        page[1] = 0x52;
    }
    std::vector<uint8_t> page;
    RelocationTable view;
};

TEST(FlashNandBbmtTest, ReplacementsComeFromTheTopAndStopAtTheReservedArea) {
    Table t(4096);
    uint32_t replacement = 0;
    ASSERT_EQ(FindSpareBlock(t.view, 100, &replacement), 0u);
    EXPECT_EQ(replacement, 4095u);
    ASSERT_TRUE(AppendRelocation(t.view, 100, 4095));
    replacement = 0;
    ASSERT_EQ(FindSpareBlock(t.view, 200, &replacement), 0u);
    EXPECT_EQ(replacement, 4094u);
    ASSERT_TRUE(AppendRelocation(t.view, 200, 4094));
    // A block of the reserved area is marked unusable, not replaced.
    replacement = 0;
    EXPECT_EQ(FindSpareBlock(t.view, 4093, &replacement), 0u);
    EXPECT_EQ(replacement, 0u);
    ASSERT_TRUE(AppendRelocation(t.view, 0, 4093));
    // A given replacement already in use is refused.
    replacement = 4095;
    EXPECT_EQ(FindSpareBlock(t.view, 300, &replacement), 1u);
    // Block 100 goes bad again in its replacement: its first entry is voided.
    replacement = 0;
    ASSERT_EQ(FindSpareBlock(t.view, 100, &replacement), 0u);
    EXPECT_EQ(replacement, 4092u);
    ASSERT_TRUE(AppendRelocation(t.view, 100, 4092));
    EXPECT_EQ(t.page[4] | t.page[5] << 8, 0);

    // The remaining 77 reserved blocks, then error 8.
    uint32_t given = 0;
    for (uint32_t b = 1000; b < 2000; ++b) {
        replacement = 0;
        const uint32_t error = FindSpareBlock(t.view, b, &replacement);
        if (error != 0) {
            EXPECT_EQ(error, 8u);
            break;
        }
        EXPECT_GE(replacement, 4096u - 81u);
        ASSERT_TRUE(AppendRelocation(t.view, static_cast<uint16_t>(b), static_cast<uint16_t>(replacement)));
        ++given;
    }
    EXPECT_EQ(given, 77u);
    EXPECT_EQ(RelocationEntries(t.view), 81u);
}

TEST(FlashNandBbmtTest, MapAppliesTheEntriesInOrder) {
    Table t(1024);
    std::vector<uint8_t> map(kBbmtBytes, 0);
    ASSERT_TRUE(AppendRelocation(t.view, 7, 1023));
    ASSERT_TRUE(AppendRelocation(t.view, 0, 1022));    // unusable reserved block
    ASSERT_TRUE(AppendRelocation(t.view, 7, 1021));    // later entry wins
    ASSERT_TRUE(AppendRelocation(t.view, 5000, 1020));  // beyond the chip: ignored
    ASSERT_TRUE(AppendRelocation(t.view, 9, 9000));
    ASSERT_EQ(BuildBbmt(t.view, map.data()), 0u);
    EXPECT_TRUE(BbmtValid(map.data()));
    EXPECT_EQ(BbmtPhysical(map.data(), 7), 1021u);
    EXPECT_EQ(BbmtPhysical(map.data(), 0), 0u);
    EXPECT_EQ(BbmtPhysical(map.data(), 9), 9u);
    EXPECT_EQ(BbmtPhysical(map.data(), 1023), 1023u);
    EXPECT_EQ(BbmtPhysical(map.data(), 8192), 0xFFFFu);

    // Without "NR" there is no map.
    std::vector<uint8_t> fresh(kBbmtBytes, 0);
    t.page[0] = 0xFF;
    EXPECT_EQ(BuildBbmt(t.view, fresh.data()), 7u);
    EXPECT_FALSE(BbmtValid(fresh.data()));
}

TEST(FlashNandBbmtTest, AFullPageTakesNoMoreEntries) {
    Table t(8192);
    uint32_t n = 0;
    while (AppendRelocation(t.view, 1, static_cast<uint16_t>(8000 - n % 100))) ++n;
    EXPECT_EQ(n, (kNandPageSize - 8) / 4);
    EXPECT_EQ(RelocationEntries(t.view), n);
}

}  // namespace
}  // namespace tweak::flash
