/*
 * Holds the constant clock tables that the clock calls index by clock id, source number or
 * processor row. Source numbers tie them together: a peripheral row lists a source number for each
 * selector, and the same number picks the nominal rate and the PLL base register. The peripheral
 * table is built from a sparse row list, so ids without a row still have an entry that says they
 * have no source register.
 */
#include "ClkTables.h"

#include <iterator>

namespace bsp::clk {
namespace {

constexpr ClockSource Source(uint32_t frequency, uint32_t preference) {
    // frequency / 128.5 = 2 x frequency / 257, and frequency / 65537, both rounded up.
    const uint64_t f = frequency;
    // For 13 MHz the limits are 101168 Hz with the 8-bit divider, whose field value 255 divides by
    // 128.5, and 199 Hz with the 16-bit one.
    return ClockSource{frequency, static_cast<uint32_t>((2 * f + 256) / 257), static_cast<uint32_t>((f + 65536) / 65537),
                       preference};
}

constexpr uint8_t N = kNoSource;

struct Row {
    uint8_t id;
    // Order within a row: register offset, default selector (255 for none), field shift, divider
    // kind, default divider, then a source number per selector. Id 10 maps selector 0 to source 4,
    // has none at 1, and maps 2 and 3 to sources 0 and 3.
    Peripheral peripheral;
};

// The peripherals with a source register (ids 12, 54, 67 and 47 are the I2C units 1, 2, 3, 5).
constexpr Row kRows[] = {
    {6, {0x178, 3, 30, kDividerNone, 0, {0, 1, 2, 3, N}}},
    {7, {0x17C, 3, 30, kDividerNone, 0, {0, 1, 2, 3, N}}},
    {9, {0x154, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {10, {0x108, 3, 30, kDivider8, 99, {4, N, 0, 3, N}}},
    {11, {0x100, 3, 30, kDivider8, 99, {4, N, 0, 3, N}}},
    {12, {0x124, 3, 30, kDivider16, 15, {0, 1, 2, 3, N}}},
    {13, {0x160, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {14, {0x150, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {15, {0x164, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {16, {0x12C, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {17, {0x110, 0, 28, kDivider8, 7, {0, 1, N, 3, 5}}},
    {18, {0x104, 3, 30, kDivider8, 99, {4, N, 0, 3, N}}},
    {19, {0x16C, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {20, {0x148, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {21, {0x15C, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {24, {0x158, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {25, {0x144, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {26, {0x13C, 255, 30, kDividerNone, 0, {0, 6, 1, 3, N}}},
    {27, {0x138, 255, 30, kDividerNone, 0, {0, 6, 1, 3, N}}},
    {28, {0x180, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {41, {0x134, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {42, {0x1D0, 3, 30, kDivider8, 5, {0, 1, 2, 3, N}}},
    {43, {0x114, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {44, {0x118, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {45, {0x120, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {46, {0x11C, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {47, {0x128, 3, 30, kDivider16, 99, {0, 1, 2, 3, N}}},
    {49, {0x140, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {50, {0x174, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {51, {0x18C, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {53, {0x194, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {54, {0x198, 3, 30, kDivider16, 15, {0, 1, 2, 3, N}}},
    {55, {0x1A0, 3, 30, kDividerNone, 0, {0, 1, 2, 3, N}}},
    {57, {0x19C, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {60, {0x170, 2, 30, kDivider8, 99, {2, 1, 0, 4, N}}},
    {61, {0x1C8, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {65, {0x1C0, 3, 30, kDividerNone, 0, {0, 1, 2, 3, N}}},
    {66, {0x1C4, 3, 30, kDividerNone, 0, {0, 1, 2, 3, N}}},
    {67, {0x1B8, 3, 30, kDivider16, 15, {0, 1, 2, 3, N}}},
    {68, {0x1B4, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {69, {0x1BC, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {71, {0x1CC, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {73, {0x1D4, 3, 30, kDivider8, 99, {0, 1, 2, 3, N}}},
    {104, {0x3C8, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
    {105, {0x3CC, 0, 30, kDivider8, 255, {0, 1, 2, 3, N}}},
};
static_assert(std::size(kRows) == 45);

constexpr std::array<Peripheral, kPeripherals> BuildPeripherals() {
    std::array<Peripheral, kPeripherals> table{};
    // The fill comes first because a zeroed entry would name source 0 for each selector; offset 0
    // stays as the mark for no source register.
    for (Peripheral& p : table) p = Peripheral{0, N, 0, kDividerNone, 0, {N, N, N, N, N}};
    for (const Row& row : kRows) table[row.id] = row.peripheral;
    return table;
}

}  // namespace

// The value is 32 times the enable register's number plus the bit: 41 is bit 9 of the second
// register. Rows follow the row constants of the clock library; the last two differ for ids 13, 26
// and 35.
const std::array<std::array<uint8_t, kPxaClocks>, 3> kPxaEnableBits = {{
    // PXA270
    {0, 31, 2, 3, 4, 6, 7, 5, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
     19, 20, 21, 22, 23, 24, 25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    // PXA320
    {32, 33, 24, 27, 28, 22, 21, 23, 41, 48, 2, 20, 12, 0, 36, 4, 1, 30, 17,
     14, 10, 8, 9, 26, 3, 11, 7, 13, 15, 6, 18, 49, 38, 39, 40, 25, 29},
    // PXA300, PXA310
    {32, 33, 24, 27, 28, 22, 21, 23, 41, 48, 2, 20, 12, 43, 36, 4, 1, 30, 17,
     14, 10, 8, 9, 26, 3, 11, 42, 13, 15, 6, 18, 49, 38, 39, 40, 5, 29},
}};

const std::array<ClockSource, kSources> kTegra2Sources = {
    Source(216000000, 3), Source(600000000, 4), Source(800000000, 5), Source(13000000, 2),
    Source(11289600, 1),  Source(32768, 0),     Source(500000000, 6),
};

// Differs from Tegra 2 in sources 0 and 3, at 408 and 12 MHz.
const std::array<ClockSource, kSources> kTegra3Sources = {
    Source(408000000, 3), Source(600000000, 4), Source(800000000, 5), Source(12000000, 2),
    Source(11289600, 1),  Source(32768, 0),     Source(500000000, 6),
};

// Zero at 3 and 5 marks fixed sources, whose nominal rate is used as it is.
const std::array<uint16_t, kSources> kPllBaseRegister = {0xA0, 0x80, 0x90, 0, 0xB0, 0, 0xD0};

const std::array<Peripheral, kPeripherals> kTegraPeripherals = BuildPeripherals();

}  // namespace bsp::clk
