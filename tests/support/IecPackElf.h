// The relocatable ELF object (64-bit, little-endian) that the packer reads: its sections,
// symbols and RELA relocations. Every field is read through bounds-checked little-endian
// loads: a truncated or inconsistent file is refused with a message, never read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test::iecpack {

struct ElfSection {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t align = 1;
    uint64_t entsize = 0;
};

struct ElfSymbol {
    std::string name;
    uint8_t bind = 0;  // STB_*
    uint8_t type = 0;  // STT_*
    uint16_t shndx = 0;
    uint64_t value = 0;
    uint64_t size = 0;
};

struct ElfRelocation {
    uint32_t section = 0;  // the section whose bytes are relocated
    uint64_t offset = 0;
    uint32_t type = 0;
    uint32_t symbol = 0;
    int64_t addend = 0;
};

struct ElfObject {
    uint16_t machine = 0;  // EM_*
    std::vector<uint8_t> bytes;
    std::vector<ElfSection> sections;
    std::vector<ElfSymbol> symbols;
    std::vector<ElfRelocation> relocations;

    // The bytes of a section with content (empty for SHT_NOBITS).
    const uint8_t* Content(uint32_t section) const { return bytes.data() + sections[section].offset; }
};

// Parses an ELF relocatable object; false with *pError set when it is not one or is damaged.
bool ReadElfObject(std::vector<uint8_t> bytes, ElfObject* pObject, std::string* pError);

}  // namespace velmora::test::iecpack
