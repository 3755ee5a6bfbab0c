/*
 * Decodes the bytes of a compiled object into the section, symbol and relocation tables that the
 * linker works on. ReadElfObject checks the file header and goes on to the section headers, their
 * names, the symbol table and the relocations, in that order, because each stage checks its
 * indices against the tables read before it. The section ranges are proven while the headers are
 * read, and the later table and string loads rely on that. The first error ends the parse with a
 * message and may leave the object partly filled.
 */
#include "IecPackElf.h"

#include <elf.h>

namespace velmora::test::iecpack {

namespace {

// These are the entry sizes of ELF64. Fields are loaded at fixed offsets within an entry, so
// tables with another entry size are refused.
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kSectionHeaderSize = 64;
constexpr uint64_t kSymbolSize = 24;
constexpr uint64_t kRelaSize = 24;

// Little-endian loads at checked offsets of the file.
class Bytes {
public:
    explicit Bytes(const std::vector<uint8_t>& b) : b_(b) {}

    // Compares by subtraction because offset + size could wrap. In a file of 200 bytes, offset 100
    // with size 2^64 - 1 would add up to 99 and seem to fit.
    bool Has(uint64_t offset, uint64_t size) const { return offset <= b_.size() && size <= b_.size() - offset; }
    // Does no check of its own: the caller must have proven the range. Assembling the value byte
    // by byte makes it independent of the host's byte order and of alignment.
    uint64_t Le(uint64_t offset, unsigned width) const {
        uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= static_cast<uint64_t>(b_[offset + i]) << (8 * i);
        return v;
    }
    uint8_t U8(uint64_t o) const { return b_[o]; }
    uint16_t U16(uint64_t o) const { return static_cast<uint16_t>(Le(o, 2)); }
    uint32_t U32(uint64_t o) const { return static_cast<uint32_t>(Le(o, 4)); }
    uint64_t U64(uint64_t o) const { return Le(o, 8); }

    // The NUL-terminated string at index in the string section [offset, offset + size).
    bool String(uint64_t offset, uint64_t size, uint32_t index, std::string* pOut) const {
        // Both the start and the terminating NUL must lie in the section; a string that runs up to
        // the section's end without one is refused.
        if (index >= size) return false;
        for (uint64_t i = offset + index; i < offset + size; ++i) {
            if (b_[i] == 0) {
                pOut->assign(reinterpret_cast<const char*>(b_.data() + offset + index), i - offset - index);
                return true;
            }
        }
        return false;
    }

private:
    // Only a reference, so the vector must outlive this reader and keep its content.
    const std::vector<uint8_t>& b_;
};

bool Fail(std::string* pError, const std::string& text) {
    *pError = text;
    return false;
}

// Needs the sections filled in. Symbols are kept in file order, with the null symbol at 0, because
// relocations name them by that position.
bool ReadSymbols(const Bytes& in, ElfObject* obj, uint32_t symtab, std::string* pError) {
    const ElfSection& s = obj->sections[symtab];
    if (s.entsize != kSymbolSize || s.size % kSymbolSize != 0) return Fail(pError, "symbol table has a bad entry size");
    if (s.link >= obj->sections.size() || obj->sections[s.link].type != SHT_STRTAB) {
        return Fail(pError, "symbol table names no string table");
    }
    const ElfSection& strtab = obj->sections[s.link];
    for (uint64_t at = s.offset; at < s.offset + s.size; at += kSymbolSize) {
        ElfSymbol sym;
        const uint32_t nameIndex = in.U32(at);
        const uint8_t info = in.U8(at + 4);
        // One byte holds both: 0x12 splits into binding 1 (STB_GLOBAL) and type 2 (STT_FUNC).
        sym.bind = static_cast<uint8_t>(info >> 4);
        sym.type = static_cast<uint8_t>(info & 0xF);
        sym.shndx = in.U16(at + 6);
        sym.value = in.U64(at + 8);
        sym.size = in.U64(at + 16);
        if (!in.String(strtab.offset, strtab.size, nameIndex, &sym.name)) {
            return Fail(pError, "symbol " + std::to_string(obj->symbols.size()) + " has a name outside the string table");
        }
        if (sym.shndx == SHN_XINDEX) return Fail(pError, "extended section indices are not supported");
        // Reserved indices such as SHN_ABS and SHN_COMMON name no section and pass here; the
        // linker decides about them.
        if (sym.shndx != SHN_UNDEF && sym.shndx < SHN_LORESERVE && sym.shndx >= obj->sections.size()) {
            return Fail(pError, "symbol '" + sym.name + "' names a missing section");
        }
        obj->symbols.push_back(std::move(sym));
    }
    return true;
}

bool ReadRelocations(const Bytes& in, ElfObject* obj, uint32_t index, std::string* pError) {
    const ElfSection& s = obj->sections[index];
    // REL entries keep the addend in the bytes to be relocated, which the linker does not read.
    if (s.type == SHT_REL) return Fail(pError, "section " + s.name + ": REL relocations (without addend) are not supported");
    if (s.entsize != kRelaSize || s.size % kRelaSize != 0) return Fail(pError, "section " + s.name + " has a bad entry size");
    if (s.info == 0 || s.info >= obj->sections.size()) return Fail(pError, "section " + s.name + " relocates no section");
    for (uint64_t at = s.offset; at < s.offset + s.size; at += kRelaSize) {
        ElfRelocation r;
        r.section = s.info;
        r.offset = in.U64(at);
        const uint64_t info = in.U64(at + 8);
        // The upper half is the symbol and the lower half the type: 0x0000000500000002 is symbol
        // 5, type 2.
        r.symbol = static_cast<uint32_t>(info >> 32);
        r.type = static_cast<uint32_t>(info & 0xFFFFFFFFu);
        r.addend = static_cast<int64_t>(in.U64(at + 16));
        if (r.symbol >= obj->symbols.size()) return Fail(pError, "section " + s.name + " names a missing symbol");
        // The offset is stored unchecked; the linker compares it with the section's size when it
        // plans the relocation.
        obj->relocations.push_back(r);
    }
    return true;
}

}  // namespace

bool ReadElfObject(std::vector<uint8_t> bytes, ElfObject* pObject, std::string* pError) {
    *pObject = ElfObject{};
    // The bytes move into the object before the reader is made, since both the reader and
    // ElfObject::Content refer to them there.
    pObject->bytes = std::move(bytes);
    const Bytes in(pObject->bytes);
    if (!in.Has(0, kHeaderSize) || in.U32(0) != 0x464C457Fu) return Fail(pError, "not an ELF file");
    if (in.U8(EI_CLASS) != ELFCLASS64 || in.U8(EI_DATA) != ELFDATA2LSB) {
        return Fail(pError, "not a 64-bit little-endian ELF file");
    }
    if (in.U16(16) != ET_REL) return Fail(pError, "not a relocatable object (compile with -c)");
    pObject->machine = in.U16(18);
    const uint64_t shoff = in.U64(40);
    const uint16_t shentsize = in.U16(58);
    const uint16_t shnum = in.U16(60);
    const uint16_t shstrndx = in.U16(62);
    if (shnum == 0 || shstrndx == SHN_XINDEX) return Fail(pError, "extended section numbering is not supported");
    if (shentsize != kSectionHeaderSize || !in.Has(shoff, uint64_t{shnum} * kSectionHeaderSize)) {
        return Fail(pError, "section headers lie outside the file");
    }
    if (shstrndx >= shnum) return Fail(pError, "the section-name table is missing");

    std::vector<uint32_t> nameIndex(shnum);
    for (uint16_t i = 0; i < shnum; ++i) {
        const uint64_t at = shoff + uint64_t{i} * kSectionHeaderSize;
        ElfSection s;
        nameIndex[i] = in.U32(at);
        s.type = in.U32(at + 4);
        s.flags = in.U64(at + 8);
        s.offset = in.U64(at + 24);
        s.size = in.U64(at + 32);
        s.link = in.U32(at + 40);
        s.info = in.U32(at + 44);
        // ELF allows 0 and 1 for "no constraint"; storing 1 keeps the linker's AlignUp from
        // dividing by zero.
        s.align = in.U64(at + 48) == 0 ? 1 : in.U64(at + 48);
        s.entsize = in.U64(at + 56);
        // SHT_NOBITS sections have a size but no bytes in the file, so their range says nothing
        // about it.
        if (s.type != SHT_NOBITS && s.type != SHT_NULL && !in.Has(s.offset, s.size)) {
            return Fail(pError, "section " + std::to_string(i) + " lies outside the file");
        }
        // Clearing the lowest set bit leaves 0 only for powers of two: 16 & 15 is 0, while 24 & 23
        // is 16. The cap of 4096 matches the page-aligned link bases that IecPackObject demands.
        if ((s.align & (s.align - 1)) != 0 || s.align > 4096) {
            return Fail(pError, "section " + std::to_string(i) + " has an unusable alignment");
        }
        pObject->sections.push_back(std::move(s));
    }
    const ElfSection& names = pObject->sections[shstrndx];
    if (names.type != SHT_STRTAB) return Fail(pError, "the section-name table is not a string table");
    // Names need a second pass because the name table may stand behind the sections it names.
    // Section 0 is the null section and stays unnamed.
    for (uint16_t i = 1; i < shnum; ++i) {
        if (!in.String(names.offset, names.size, nameIndex[i], &pObject->sections[i].name)) {
            return Fail(pError, "section " + std::to_string(i) + " has a name outside the section-name table");
        }
    }

    uint32_t symtab = 0;
    for (uint32_t i = 1; i < shnum; ++i) {
        if (pObject->sections[i].type != SHT_SYMTAB) continue;
        if (symtab != 0) return Fail(pError, "more than one symbol table");
        symtab = i;
    }
    if (symtab == 0) return Fail(pError, "no symbol table (the object was stripped)");
    if (!ReadSymbols(in, pObject, symtab, pError)) return false;
    // A pass of its own, so that all symbols are known even when a relocation section precedes the
    // symbol table.
    for (uint32_t i = 1; i < shnum; ++i) {
        const uint32_t type = pObject->sections[i].type;
        if (type != SHT_RELA && type != SHT_REL) continue;
        if (pObject->sections[i].link != symtab) return Fail(pError, "section " + pObject->sections[i].name + " uses another symbol table");
        if (!ReadRelocations(in, pObject, i, pError)) return false;
    }
    return true;
}

}  // namespace velmora::test::iecpack
