// The processors the packer supports. x86-64: code compiled with -fno-pic -mcmodel=small uses
// 32-bit absolute and PC-relative references, and its data hold 64-bit pointers; PIC, GOT, PLT
// and thread-local references have no place in a download.
#include "IecPackMachine.h"

#include <elf.h>

namespace velmora::test::iecpack {

namespace {

bool X64Rule(uint32_t type, RelocRule* pRule, std::string* pTypeName) {
    switch (type) {
    case R_X86_64_64:
        *pTypeName = "R_X86_64_64";
        pRule->form = RelocForm::Absolute64;
        return true;
    case R_X86_64_32:
        *pTypeName = "R_X86_64_32";
        pRule->form = RelocForm::Absolute32;
        return true;
    case R_X86_64_32S:
        *pTypeName = "R_X86_64_32S";
        pRule->form = RelocForm::Absolute32Signed;
        return true;
    case R_X86_64_PC32:
        *pTypeName = "R_X86_64_PC32";
        pRule->form = RelocForm::PcRelative32;
        return true;
    case R_X86_64_PLT32:  // a direct call: there is no PLT, the call goes to the function itself
        *pTypeName = "R_X86_64_PLT32";
        pRule->form = RelocForm::PcRelative32;
        return true;
    case R_X86_64_GOTPCREL: *pTypeName = "R_X86_64_GOTPCREL"; return false;
    case R_X86_64_GOTPCRELX: *pTypeName = "R_X86_64_GOTPCRELX"; return false;
    case R_X86_64_REX_GOTPCRELX: *pTypeName = "R_X86_64_REX_GOTPCRELX"; return false;
    case R_X86_64_PC64: *pTypeName = "R_X86_64_PC64"; return false;
    case R_X86_64_16: *pTypeName = "R_X86_64_16"; return false;
    case R_X86_64_PC16: *pTypeName = "R_X86_64_PC16"; return false;
    case R_X86_64_8: *pTypeName = "R_X86_64_8"; return false;
    case R_X86_64_PC8: *pTypeName = "R_X86_64_PC8"; return false;
    case R_X86_64_TPOFF32: *pTypeName = "R_X86_64_TPOFF32"; return false;
    case R_X86_64_GOTTPOFF: *pTypeName = "R_X86_64_GOTTPOFF"; return false;
    case R_X86_64_TLSGD: *pTypeName = "R_X86_64_TLSGD"; return false;
    default: *pTypeName = "relocation type " + std::to_string(type); return false;
    }
}

bool X64Ignored(uint32_t type) { return type == R_X86_64_NONE; }

constexpr Machine kMachines[] = {
    {EM_X86_64, "x86-64", X64Rule, X64Ignored},
};

}  // namespace

const Machine* FindMachine(uint16_t elfMachine) {
    for (const Machine& m : kMachines) {
        if (m.elfMachine == elfMachine) return &m;
    }
    return nullptr;
}

}  // namespace velmora::test::iecpack
