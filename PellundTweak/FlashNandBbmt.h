// The NAND relocation table and the bad-block map built from it. The table is page 63 of the
// flash: the halfword 0x524E ("NR"), a halfword this library does not read, then 32-bit
// entries {bad block, replacement}, ended by an entry whose first halfword is 0xFFFF. Entries
// are appended over the end marker and voided by clearing their first halfword, so the page
// is only ever programmed, never erased. An entry {0, n} marks block n of the reserved area
// unusable. The map ("BBMT", shared by every process of the device) holds the magic and one
// 16-bit physical block per logical block. Entries that name blocks outside the chip are
// ignored: the table comes from the flash and is not trusted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tweak::flash {

inline constexpr uint16_t kRelocationMagic = 0x524E;  // "NR"
inline constexpr uint32_t kBbmtMagic = 0x544D4242;    // "BBMT"
inline constexpr uint32_t kBbmtMaxBlocks = 8192;
inline constexpr size_t kBbmtBytes = 4 + 2 * kBbmtMaxBlocks;

struct RelocationTable {
    uint8_t* page;
    size_t size;
    uint32_t blocks;  // of the chip, at most kBbmtMaxBlocks
};

// The number of entries before the end marker (or before the page ends).
uint32_t RelocationEntries(const RelocationTable& table);
// Fills the map: magic, identity, then every valid entry in table order. 7 when the table
// does not start with "NR" (the map is left without its magic), else 0.
uint32_t BuildBbmt(const RelocationTable& table, uint8_t* map);
bool BbmtValid(const uint8_t* map);
uint16_t BbmtPhysical(const uint8_t* map, uint32_t logicalBlock);
void BbmtSet(uint8_t* map, uint32_t logicalBlock, uint16_t physicalBlock);
// A replacement for `block`: with *replacement 0, the highest reserved block that no entry
// uses yet (none for a block of the reserved area itself: 0, success); a given one must be
// unused. Earlier entries of the block are voided. 0, or 8 when the reserved area is used up
// (a given one already used: 1).
uint32_t FindSpareBlock(const RelocationTable& table, uint32_t block, uint32_t* replacement);
// Appends {bad, replacement} over the end marker; false when the page has no room left for
// the entry and a new end marker.
bool AppendRelocation(const RelocationTable& table, uint16_t bad, uint16_t replacement);

}  // namespace tweak::flash
