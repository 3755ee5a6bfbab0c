// Packing and texts of the memory controller fields. The timing texts use integer picoseconds
// per memory clock as the board documentation counts them.
#include "MemoryTiming.h"

#include <cstdio>
#include <cstdlib>

namespace tweak {

namespace {

constexpr uint32_t kPxa270Counts[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 20, 26, 30};
// Lower bound for both timing texts. Below it the whole-megahertz divisor in PcmciaTimingText
// would be zero.
constexpr uint32_t kMinMemoryClock = 1000000;

}  // namespace

// The mask keeps the table index within its 16 entries whatever the caller passes.
uint32_t RdfCount(bool pxa270, uint32_t code) { return pxa270 ? kPxa270Counts[code & 15] : code & 15; }

uint32_t ChipSelectAddress(bool pxa270, uint32_t chipSelect) {
    // Chip selects lie 64 MB apart. On the PXA270 number 1 is at 0x04000000; otherwise the numbers
    // are shifted by two, so 2 is at 0x10000000 and 3 at 0x14000000.
    return pxa270 ? chipSelect << 26 : (chipSelect + 2) << 26;
}

std::string ChipSelectTimingText(bool pxa270, uint16_t config, uint32_t memoryClock) {
    if (memoryClock < kMinMemoryClock)
        return {};
    // The clock is cut to kHz first because 10^12 would not fit in 32 bits. For 104 MHz this is
    // 1000000000 / 104000 = 9615 ps, and ns(3) is then 28845 / 1000 = 28.
    const uint32_t period = 1000000000u / (memoryClock / 1000);  // picoseconds
    auto ns = [period](uint32_t k) { return static_cast<int>((k * period) / 1000); };
    // RDF and RDN are codes that go through the count table, while the three-bit field at bit 12
    // is used as it stands.
    const uint32_t f = RdfCount(pxa270, (config >> 4) & 15);
    const uint32_t n = RdfCount(pxa270, (config >> 8) & 15);
    const uint32_t r = (config >> 12) & 7;
    char text[200];
    switch (config & 7) {
    // These three types share one layout and differ in RN: type 0 takes it from RDF, types 2 and 3
    // from RDN.
    case 0:
    case 2:
    case 3:
        std::snprintf(text, sizeof text, "CES:%d, RF:%d, RN:%d, CEH:%d, CD:%d\r\nCES:%d, WA:%d, CEH:%d, CD:%d", 0,
                      ns(f + 2), (config & 7) == 0 ? ns(f + 1) : ns(n + 1), 0, ns(2 * r + 1), ns(2), ns(f + 1), ns(1),
                      ns(2 * r + 1));
        break;
    case 1:
        std::snprintf(text, sizeof text,
                      "CES:%d, RF:%d, RN:%d, CEH:%d, CD:%d\r\nCES:%d, WA:%d, WD:%d, CEH:%d, CD:%d", 0, ns(f + 2),
                      ns(f + 1), 0, ns(2 * r + 1), ns(2), ns(n + 1), ns(2), ns(1), ns(2 * r + 1));
        break;
    case 4:
        std::snprintf(text, sizeof text, "CES:%d, RWA:%d, RWD:%d, CEH:%d, CD:%d", ns(2), ns(f + 1), ns(2 * n), ns(1),
                      ns(2 * r + 1));
        break;
    default:
        return "Unknown Memory Type";
    }
    return text;
}

std::string PcmciaTimingText(const uint32_t words[3], uint32_t memoryClock) {
    if (memoryClock < kMinMemoryClock)
        return {};
    // Whole megahertz only, so a clock of 104.9 MHz is counted as 104. A SET of 2 then gives AS =
    // 4 * 1000 / 104 = 38.
    const int m = static_cast<int>(memoryClock / 1000000);
    static const char* const kRows[3] = {"Mem", "Attr", "Io"};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        // Bit 12 lies between ASST and HOLD and belongs to neither. Tot adds up the clocks before
        // dividing: (s + 2) + (a + 2) + (2a + 3) + h is s + 3a + h + 7, and the longer CH makes it
        // + 8. It can therefore exceed the sum of the rounded parts.
        const int s = words[i] & 0x7F;
        const int a = (words[i] >> 7) & 0x1F;
        const int h = (words[i] >> 13) & 0x3F;
        char line[160];
        std::snprintf(line, sizeof line, "%s: AS=%d, CW=%d, CH=(%d, %d), AH=%d, Tot=(%d, %d)\r\n", kRows[i],
                      ((s + 2) * 1000) / m, ((a + 2) * 1000) / m, ((2 * a + 3) * 1000) / m, ((a + 2) * 2000) / m,
                      (h * 1000) / m, ((s + 3 * a + h + 7) * 1000) / m, ((s + 3 * a + h + 8) * 1000) / m);
        text += line;
    }
    return text;
}

uint32_t PcmciaWord(uint32_t word, uint32_t set, uint32_t asst, uint32_t hold) {
    // Each count is cut to its field so it cannot spill into a neighbour, which means a SET of 128
    // would be stored as 0. Callers have to check the range themselves.
    return (word & ~(0x7Fu | 0x1Fu << 7 | 0x3Fu << 13)) | (set & 0x7F) | (asst & 0x1F) << 7 | (hold & 0x3F) << 13;
}

// The base and the latch timing are not tested because ViewAddressConfig copies them straight from
// their two bits and never gives them -1.
bool AddressConfigView::Valid() const { return interfaceType >= 0 && split >= 0 && config >= 0 && latchWidth >= 0; }

// Splits the register into combo indexes. With memory type 0, 0x24809 has type 9, split 8, config
// 1 and width 1, so each field comes out as item 0 and the view is valid.
AddressConfigView ViewAddressConfig(uint32_t value, bool pcmcia, uint32_t memoryType) {
    AddressConfigView v;
    const uint32_t type = value & 0xF;
    if (pcmcia)
        v.interfaceType = type == 0xC ? 0 : -1;
    else if (memoryType == 0)
        v.interfaceType = type == 9 ? 0 : type == 0xD ? 1 : -1;
    else if (memoryType == 1)
        v.interfaceType = type == 9 ? 0 : -1;
    else if (memoryType == 4)
        v.interfaceType = type == 0xB ? 0 : -1;
    else
        v.interfaceType = 0;  // types 2 and 3 have no item and are not checked
    v.base = static_cast<int>((value >> 4) & 3);
    const uint32_t split = (value >> 8) & 0xF;
    v.split = split == 8 || split == 9 ? static_cast<int>(split - 8) : -1;
    // Several codes share an item: outside PCMCIA, 1 is item 0 and 2 to 7 are all item 1. PCMCIA
    // accepts 0 alone.
    const uint32_t config = (value >> 14) & 7;
    if (pcmcia)
        v.config = config == 0 ? 0 : -1;
    else
        v.config = config == 0 ? -1 : config == 1 ? 0 : 1;
    const uint32_t width = (value >> 17) & 7;
    v.latchWidth = width == 0 ? -1 : static_cast<int>(width - 1);
    v.latchTiming = static_cast<int>((value >> 20) & 3);
    return v;
}

// The reverse of ViewAddressConfig: it turns a combo index into the field's code and leaves the
// other bits alone. Choosing split item 1, for example, puts 9 in bits 8 to 11. For memory types 2
// and 3 an interface choice changes nothing.
uint32_t ChooseAddressConfig(uint32_t value, bool pcmcia, uint32_t memoryType, AddressConfigField field, int item) {
    auto put = [&value](uint32_t shift, uint32_t mask, uint32_t v) {
        value = (value & ~(mask << shift)) | (v & mask) << shift;
    };
    switch (field) {
    case AddressConfigField::InterfaceType:
        if (pcmcia)
            put(0, 0xF, 0xC);
        else if (memoryType == 0)
            put(0, 0xF, item == 1 ? 0xD : 9);
        else if (memoryType == 1)
            put(0, 0xF, 9);
        else if (memoryType == 4)
            put(0, 0xF, 0xB);
        break;
    case AddressConfigField::Base: put(4, 3, static_cast<uint32_t>(item)); break;
    case AddressConfigField::Split: put(8, 0xF, static_cast<uint32_t>(item) + 8); break;
    // Writes 3 for the second item, although the view also shows 2 and 4 to 7 as that item. Such a
    // code stays in the register until the user picks an item.
    case AddressConfigField::Config: put(14, 7, pcmcia ? 0 : item == 0 ? 1 : 3); break;
    case AddressConfigField::LatchWidth: put(17, 7, static_cast<uint32_t>(item) + 1); break;
    case AddressConfigField::LatchTiming: put(20, 3, static_cast<uint32_t>(item)); break;
    }
    return value;
}

bool ParseHex(const std::string& text, uint32_t& value) {
    // The whole text or nothing: digits followed by anything else would name another value.
    size_t i = text.find_first_not_of(' ');
    size_t end = text.find_last_not_of(' ');
    // Both searches give npos for an empty or blank text, so this test has to come before end is
    // incremented.
    if (i == std::string::npos) return false;
    ++end;
    // The prefix is skipped only when something follows it. A bare "0x" keeps its x and is refused
    // as a bad digit.
    if (end - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    if (i == end) return false;
    uint64_t parsed = 0;
    for (; i < end; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        parsed = parsed * 16 + static_cast<uint64_t>(digit);
        // Checked per digit so a long text cannot wrap the 64-bit value: 100000000 fails at its
        // ninth digit, while extra leading zeros pass.
        if (parsed > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

bool ParseHexField(const std::string& text, size_t maxChars, uint32_t& value) {
    // The length counts spaces and the "0x" prefix as well as digits.
    return text.size() <= maxChars && ParseHex(text, value);
}

bool RegisterAccessAligned(uint32_t address, uint32_t width) {
    // The width is tested first, so a width of 0 never reaches the remainder. Address 0x48000002
    // passes for width 2 and fails for width 4.
    return (width == 1 || width == 2 || width == 4) && address % width == 0;
}

std::string RegisterValueText(uint32_t value, uint32_t width) {
    char text[16];
    // The value is cut to the access width, so 0x1234 with width 1 becomes 0x34. Widths other than
    // 4 and 2 are shown as a byte.
    if (width == 4)
        std::snprintf(text, sizeof text, "0x%.8x", value);
    else if (width == 2)
        std::snprintf(text, sizeof text, "0x%.4x", value & 0xFFFF);
    else
        std::snprintf(text, sizeof text, "0x%.2x", value & 0xFF);
    return text;
}

}  // namespace tweak
