/*
 * Answers questions about NAND chips from one constant table and plain arithmetic, without keeping
 * state or touching hardware. A chip found by its ID comes back as a pointer into the table, and
 * its nanosecond timings become register values at the controller clock that belongs to the
 * processor.
 */
#include "FlashNandTables.h"

#include "CoprocLib.h"

namespace tweak::flash {

namespace {

// Bits every entry sets: the second table's 0x1000 and every interrupt masked.
constexpr uint32_t kCommon = 0x1000 | 0xFFF;
constexpr uint32_t kGenericBits = 0x8000 | 0x1000000 | 0x50000 | 0x4000 | kCommon;
constexpr uint32_t kWideBits = kGenericBits | 0x800000;

#define NAND_TIMING_FAST(w1) {5, w1, 20, 10, 12, 10, 22, 25120, 60, 10}

// Rounds up to whole clocks and stores one less: 25 ns at 104 MHz is 2.6 clocks, so 3, stored as
// 2. The cap keeps a long time from spilling into the neighbouring register field.
uint32_t Cycles(uint32_t ns, uint32_t mhz, uint32_t cap) {
    if (ns < 2) return 0;
    const uint64_t cycles = (uint64_t{mhz} * ns + 999) / 1000 - 1;
    return cycles > cap ? cap : static_cast<uint32_t>(cycles);
}

}  // namespace

const NandChip kNandChipTable[kNandChips] = {
    {0, {15, 130, 35, 20, 25, 20, 35, 52410, 80, 25}, kGenericBits, 5, 3, 1024, kNandSingleChip},
    {0xD3EC, NAND_TIMING_FAST(70), kWideBits, 5, 3, 8192, kNandSingleChip},
    {0xF1EC, NAND_TIMING_FAST(100), kGenericBits, 4, 2, 1024, kNandSingleChip},
    {0xDAEC, NAND_TIMING_FAST(100), kGenericBits, 5, 3, 2048, kNandSingleChip},
    {0xDCEC, NAND_TIMING_FAST(70), kGenericBits, 5, 3, 4096, kNandSingleChip},
    {0xDCAD, {5, 100, 25, 10, 15, 10, 25, 25120, 60, 15}, (kGenericBits & ~0x50000u) | 0x40000, 5, 3, 8192, 0x40000},
    {0xF192, NAND_TIMING_FAST(100), kWideBits, 4, 2, 1024, kNandSingleChip},
    {0xD301, NAND_TIMING_FAST(70), kWideBits, 5, 3, 8192, kNandSingleChip},
};
#undef NAND_TIMING_FAST

const NandChip* NandChipOf(uint32_t id) {
    // Starts at 1 so that an ID whose low half is 0 gives null, not the generic entry.
    for (int i = 1; i < kNandChips; ++i) {
        if (kNandChipTable[i].id == (id & 0xFFFF)) return &kNandChipTable[i];
    }
    return nullptr;
}

uint32_t NandControllerMhz(uint32_t processorId) {
    return processorId == kProcessorPxa300 || processorId == kProcessorPxa310 ? 156 : 104;
}

void NandTimingRegisters(const NandChip& chip, uint32_t mhz, uint32_t* ndtr0, uint32_t* ndtr1) {
    const uint32_t* t = chip.timing;
    // The comparison also keeps the subtraction from wrapping below zero. For 0xF1EC, 5 + 12 + 26
    // = 43 is under 100, so the remaining 62 ns are used, giving 6 at 104 MHz.
    const uint32_t x = t[0] + t[4] + 26 < t[1] ? Cycles(t[1] - t[4] - 26, mhz, 7) : Cycles(t[0], mhz, 7);
    *ndtr0 = Cycles(t[6], mhz, 7) | Cycles(t[5], mhz, 7) << 3 | Cycles(t[4], mhz, 7) << 8 |
             Cycles(t[3], mhz, 7) << 11 | Cycles(t[2], mhz, 7) << 16 | x << 19;
    *ndtr1 = Cycles(t[9], mhz, 15) | Cycles(t[8], mhz, 15) << 4 | Cycles(t[7], mhz, 0xFFFF) << 16;
}

uint32_t NandFamilyOf(uint32_t id) {
    switch (id & 0xFFFF) {
    case 0xD3EC: return 2;
    case 0xDAEC: case 0xDCEC: case 0xF1EC: return 1;
    case 0xDCAD: return 3;
    case 0xF192: return 4;
    case 0xD301: return 5;
    default: return 0;
    }
}

bool NandBootAreaPage(uint32_t logicalPage, uint32_t* physicalPage) {
    if (logicalPage < kNandRelocationPage || logicalPage >= 2 * kNandPagesPerBlock) {
        *physicalPage = logicalPage;
        return true;
    }
    // Page 126 is the last that can move, to 127. On false *physicalPage is left unwritten.
    if (logicalPage == 2 * kNandPagesPerBlock - 1) return false;
    *physicalPage = logicalPage + 1;
    return true;
}

}  // namespace tweak::flash
