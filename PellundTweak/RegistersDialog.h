// The Registers dialog: reads and writes one physical register with an 8-, 16- or 32-bit
// access. A board tool; what it cannot reach safely (an address that is not a number, not
// aligned to the access, or not mappable) is refused with a message, never accessed.
#pragma once

#include "Dialog.h"

namespace tweak {

DialogTemplate RegistersTemplate(bool compact);

class RegistersDialogProc : public DialogProc {
public:
    bool OnInit(IDialog& dialog) override;
    bool OnCommand(IDialog& dialog, int id, int notify) override;

private:
    // The register of the address in 1030 for the selected width; null (after a message) when
    // it cannot be reached.
    volatile void* Register(IDialog& dialog, uint32_t& width);
};

}  // namespace tweak
