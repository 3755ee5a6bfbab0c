/*
 * Turns the relocation entries of a flash page into a directly indexed block map, and edits those
 * entries in the caller's page buffer. To relocate a block, FindSpareBlock picks a replacement and
 * voids the block's old entries, then AppendRelocation adds the new one. Neither updates the map,
 * which changes only through BuildBbmt or BbmtSet.
 */
#include "FlashNandBbmt.h"

#include "FlashNandTables.h"

namespace tweak::flash {

namespace {

constexpr size_t kFirstEntry = 4;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t Blocks(const RelocationTable& t) { return t.blocks < kBbmtMaxBlocks ? t.blocks : kBbmtMaxBlocks; }

// Looks only at the second halfword, so voided entries and {0, n} marks still keep their block
// from being chosen.
bool UsedAsReplacement(const RelocationTable& t, uint32_t entries, uint32_t block) {
    for (uint32_t i = 0; i < entries; ++i) {
        if (Le16(t.page + kFirstEntry + 4 * i + 2) == block) return true;
    }
    return false;
}

}  // namespace

// Voided entries count too, as their first halfword is 0; the size test comes first so that
// nothing past the page is read.
uint32_t RelocationEntries(const RelocationTable& table) {
    uint32_t n = 0;
    while (kFirstEntry + 4 * (n + 1) <= table.size && Le16(table.page + kFirstEntry + 4 * n) != 0xFFFF) ++n;
    return n;
}

uint32_t BuildBbmt(const RelocationTable& table, uint8_t* map) {
    if (table.size < kFirstEntry || Le16(table.page) != kRelocationMagic) return 7;
    const uint32_t blocks = Blocks(table);
    for (uint32_t b = 0; b < kBbmtMaxBlocks; ++b) BbmtSet(map, b, static_cast<uint16_t>(b));
    const uint32_t entries = RelocationEntries(table);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint16_t bad = Le16(table.page + kFirstEntry + 4 * i);
        const uint16_t replacement = Le16(table.page + kFirstEntry + 4 * i + 2);
        // A later entry for the same block overwrites an earlier one. Skipping 0 passes over
        // voided entries and means block 0 is never remapped.
        if (bad != 0 && bad < blocks && replacement < blocks) BbmtSet(map, bad, replacement);
    }
    map[0] = 0x42, map[1] = 0x42, map[2] = 0x4D, map[3] = 0x54;
    return 0;
}

bool BbmtValid(const uint8_t* map) {
    return map[0] == 0x42 && map[1] == 0x42 && map[2] == 0x4D && map[3] == 0x54;
}

uint16_t BbmtPhysical(const uint8_t* map, uint32_t logicalBlock) {
    return logicalBlock < kBbmtMaxBlocks ? Le16(map + 4 + 2 * logicalBlock) : 0xFFFF;
}

void BbmtSet(uint8_t* map, uint32_t logicalBlock, uint16_t physicalBlock) {
    if (logicalBlock < kBbmtMaxBlocks) PutLe16(map + 4 + 2 * logicalBlock, physicalBlock);
}

uint32_t FindSpareBlock(const RelocationTable& table, uint32_t block, uint32_t* replacement) {
    const uint32_t blocks = Blocks(table);
    if (blocks == 0) return 8;
    const uint32_t firstReserved = blocks - NandReservedBlocks(blocks);
    const uint32_t entries = RelocationEntries(table);
    uint32_t candidate = *replacement;
    if (candidate == 0) {
        if (block >= firstReserved) return 0;
        candidate = blocks - 1;
        while (candidate >= firstReserved && UsedAsReplacement(table, entries, candidate)) --candidate;
    } else if (UsedAsReplacement(table, entries, candidate)) {
        return 1;
    }
    // Voiding starts only after this last check, so a failure leaves the table and *replacement
    // unchanged.
    if (candidate < firstReserved) return 8;
    // The block's earlier relocation is replaced by this one.
    for (uint32_t i = 0; i < entries; ++i) {
        if (Le16(table.page + kFirstEntry + 4 * i) == block) PutLe16(table.page + kFirstEntry + 4 * i, 0);
    }
    *replacement = candidate;
    return 0;
}

bool AppendRelocation(const RelocationTable& table, uint16_t bad, uint16_t replacement) {
    const uint32_t n = RelocationEntries(table);
    const size_t at = kFirstEntry + 4 * n;
    // Eight bytes cover the entry and the end marker behind it: in a 2048-byte page an entry at
    // 2040 fits, one at 2044 does not. The marker is not written, so those bytes must already be
    // 0xFF.
    if (at + 8 > table.size) return false;
    PutLe16(table.page + at, bad);
    PutLe16(table.page + at + 2, replacement);
    return true;
}

}  // namespace tweak::flash
