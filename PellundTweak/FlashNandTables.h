// The NAND chips the flash library knows and the rules of their geometry: the chip table
// (timings in ns, controller bits, address cycles, block count), the controller's timing
// registers from a chip's timings at the controller clock, the module-level chip family, the
// reserved blocks that hold replacements, and the boot area, whose page 63 holds the
// relocation table.
#pragma once

#include <cstdint>

namespace tweak::flash {

inline constexpr uint32_t kNandPageSize = 2048;
inline constexpr uint32_t kNandPagesPerBlock = 64;
inline constexpr uint32_t kNandRelocationPage = 63;
inline constexpr uint32_t kNandSingleChip = 0xFFFFFFFF;

struct NandChip {
    uint32_t id;          // first two ID bytes, maker in the low byte; 0 the generic entry
    uint32_t timing[10];  // ns
    uint32_t ndcr;        // the entry's controller bits, the common bits and every interrupt masked
    uint32_t readCycles;  // address cycles of read and program
    uint32_t eraseCycles;
    uint32_t blocks;
    uint32_t secondChipPage;
};

inline constexpr int kNandChips = 8;
extern const NandChip kNandChipTable[kNandChips];

// The entry of an ID (its first two bytes), null for a chip the table does not know.
const NandChip* NandChipOf(uint32_t id);
// The controller clock in MHz: 156 on PXA300 and PXA310, 104 otherwise.
uint32_t NandControllerMhz(uint32_t processorId);
// The timing registers NDTR0CS0 and NDTR1CS0 for a chip at `mhz`.
void NandTimingRegisters(const NandChip& chip, uint32_t mhz, uint32_t* ndtr0, uint32_t* ndtr1);
// Family reported to callers: 0xD3EC -> 2; 0xDAEC, 0xDCEC, 0xF1EC -> 1; 0xDCAD -> 3;
// 0xF192 -> 4; 0xD301 -> 5; other -> 0.
uint32_t NandFamilyOf(uint32_t id);
// The last blocks / 50 blocks hold the replacements, taken from the top downwards.
inline uint32_t NandReservedBlocks(uint32_t blocks) { return blocks / 50; }
// The physical page of a logical page of the boot area (blocks 0 and 1): pages 0-62 are
// themselves, 63-126 move up by one past the relocation table, and page 127 has no place:
// false for it.
bool NandBootAreaPage(uint32_t logicalPage, uint32_t* physicalPage);

}  // namespace tweak::flash
