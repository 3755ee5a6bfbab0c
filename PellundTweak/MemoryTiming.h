// Memory controller fields of the Memory Timings, Address Config and Registers dialogs: the
// 16-bit chip-select configuration and its timing in nanoseconds, the PCMCIA timing words,
// the address configuration register and its validity, and the checks of a register access.
#pragma once

#include <cstdint>
#include <string>

namespace tweak {

// Clock count of an RDF or RDN code (the PXA270 codes 12-15 stand for 15, 20, 26, 30).
uint32_t RdfCount(bool pxa270, uint32_t code);
// Physical address of a chip select.
uint32_t ChipSelectAddress(bool pxa270, uint32_t chipSelect);
// The two-line timing text of a chip select's configuration; empty for a memory clock below
// 1 MHz, which has no clock period to count with.
std::string ChipSelectTimingText(bool pxa270, uint16_t config, uint32_t memoryClock);
// The three lines of the PCMCIA memory, attribute and I/O timing words; empty below 1 MHz.
std::string PcmciaTimingText(const uint32_t words[3], uint32_t memoryClock);
// A PCMCIA word with the edits' SET, ASST and HOLD put in (other bits kept).
uint32_t PcmciaWord(uint32_t word, uint32_t set, uint32_t asst, uint32_t hold);

// The address configuration register as the Address Config dialog shows it: the item each
// combo selects, -1 where the field has no item ("Invalid Selection").
struct AddressConfigView {
    int interfaceType = -1;
    int base = 0;
    int split = -1;
    int config = -1;
    int latchWidth = -1;
    int latchTiming = 0;
    bool Valid() const;
};
// memoryType is the chip select's memory type; pcmcia selects the PCMCIA interface.
AddressConfigView ViewAddressConfig(uint32_t value, bool pcmcia, uint32_t memoryType);

enum class AddressConfigField { InterfaceType, Base, Split, Config, LatchWidth, LatchTiming };
// The register after an item is chosen in a combo.
uint32_t ChooseAddressConfig(uint32_t value, bool pcmcia, uint32_t memoryType, AddressConfigField field, int item);

// A hexadecimal number of at most 32 bits as the dialogs read it: the whole text, with an
// optional "0x" and spaces around it; false (value untouched) for anything else.
bool ParseHex(const std::string& text, uint32_t& value);
// The same for a field that takes at most maxChars characters: a longer text is refused, not
// cut, since its first characters alone would name another value.
bool ParseHexField(const std::string& text, size_t maxChars, uint32_t& value);
// An address the Registers dialog may reach with an access of width bytes.
bool RegisterAccessAligned(uint32_t address, uint32_t width);
std::string RegisterValueText(uint32_t value, uint32_t width);

}  // namespace tweak
