// What the packer knows about one processor: which of its relocation types a download can
// carry and in which form. All machine-specific relocation handling lives behind this table;
// the linker (IecPackLink.cpp) only sees the forms below.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::test::iecpack {

// How a relocated field is computed (S the target's address, A the addend, P the field's).
enum class RelocForm {
    Absolute32,        // u32 S + A, zero-extended by the code
    Absolute32Signed,  // s32 S + A, sign-extended by the code: the target must lie below 2 GiB
    Absolute64,        // u64 S + A: a pointer field; below 4 GiB its high half stays 0
    PcRelative32,      // s32 S + A - P
};

struct RelocRule {
    RelocForm form;
};

struct Machine {
    uint16_t elfMachine;  // EM_*
    const char* name;
    // The rule of a relocation type; false when a download cannot express it. *pTypeName gets
    // the type's name either way (for messages).
    bool (*Rule)(uint32_t type, RelocRule* pRule, std::string* pTypeName);
    // true for a relocation type that changes nothing (R_*_NONE).
    bool (*Ignored)(uint32_t type);
};

// The machine of an ELF e_machine value, null when the packer does not support it.
const Machine* FindMachine(uint16_t elfMachine);

}  // namespace velmora::test::iecpack
