// The data flash controller of the PXA3xx modules as the NAND side of the flash library drives
// it: one command at a time (status cleared, the run bit, three command words, the data phase
// through the data buffer register, then ready and a result), the chip's identification and
// timing, and page reads with their ECC recovery. Results are last-flash-error values: 0, 1
// (controller failure), 2 (bad block), 3 (corrected), 4 (uncorrectable).
#pragma once

#include "FlashNandTables.h"

#include <cstdint>

namespace tweak::flash {

struct Dfc {
    uint8_t* registers = nullptr;  // the controller's window
    uint32_t processorId = 0;
    uint32_t mhz = 104;
    NandChip chip{};  // the chosen entry, or the generic one decoded from the ID
    uint32_t pagesPerBlock = kNandPagesPerBlock;
    uint32_t pageSize = kNandPageSize;
    uint32_t ndcr = 0;  // the library's copy, without the ECC and spare bits
    bool ecc = false;
    bool spare = false;
};

// Maps the controller and identifies the chip. With `setTiming` the controller is set up from
// the generic entry first (timing, reset, an ECC recovery pass) and again from the chosen
// one; without, it keeps the controller value the register holds. 0, 1 (mapping or ID
// failure) or 16 (a chip the library cannot serve).
uint32_t DfcInit(Dfc& dfc, bool setTiming);
void DfcClose(Dfc& dfc);
// The chip's ID word (maker in the low byte); false when the controller does not answer.
bool DfcReadId(Dfc& dfc, uint32_t* id);
// Spare bytes that go with a page under the current ECC and spare settings: 0, 40 or 64.
uint32_t DfcSpareBytes(const Dfc& dfc);
// One page, its data into `data` (null: discarded) and the first `spareWanted` spare bytes
// into `spare`. A corrected or uncorrectable result runs the ECC recovery.
uint32_t DfcReadPage(Dfc& dfc, uint32_t page, uint8_t* data, uint8_t* spare, uint32_t spareWanted);
// Programs a page: `data` (null: 0xFF) and `spareLength` spare bytes, 0xFF for the rest.
uint32_t DfcProgramPage(Dfc& dfc, uint32_t page, const uint8_t* data, const uint8_t* spare, uint32_t spareLength);
uint32_t DfcEraseBlock(Dfc& dfc, uint32_t block);

}  // namespace tweak::flash
