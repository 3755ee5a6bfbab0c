// The NAND relocation table as it comes from page 63 of the flash: the first two input bytes
// choose the chip's block count, the rest is the page. The map built from it points every
// logical block at a block of the chip, and a replacement lies in the reserved area.
#include "FlashNandBbmt.h"
#include "FlashNandTables.h"
#include "FuzzSupport.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace tweak::flash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t blocks = (uint32_t{data[0]} | uint32_t{data[1]} << 8) % (kBbmtMaxBlocks + 1);
    std::vector<uint8_t> page(kNandPageSize, 0xFF);
    std::memcpy(page.data(), data + 2, std::min<size_t>(size - 2, page.size()));
    const RelocationTable table{page.data(), page.size(), blocks};
    std::vector<uint8_t> map(kBbmtBytes, 0);
    if (BuildBbmt(table, map.data()) == 0) {
        for (uint32_t b = 0; b < blocks; ++b) {
            if (BbmtPhysical(map.data(), b) >= blocks) velmora::fuzz::Fail("a block mapped beyond the chip");
        }
    }
    uint32_t replacement = 0;
    if (FindSpareBlock(table, blocks / 3, &replacement) == 0 && replacement != 0 &&
        (replacement >= blocks || replacement < blocks - NandReservedBlocks(blocks))) {
        velmora::fuzz::Fail("a replacement outside the reserved area");
    }
    (void)AppendRelocation(table, static_cast<uint16_t>(blocks / 3), static_cast<uint16_t>(replacement));
    return 0;
}
