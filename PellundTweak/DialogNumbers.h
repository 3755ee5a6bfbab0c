// Numbers in dialog controls, as the edits of the board dialogs hold them.
#pragma once

#include "Dialog.h"

#include <cstdint>
#include <cstdlib>

namespace tweak {

// The unsigned decimal number at the start of a control's text (0 when there is none).
inline uint32_t ItemUnsigned(const IDialog& dialog, int id) {
    return static_cast<uint32_t>(std::strtoul(dialog.ItemText(id).c_str(), nullptr, 10));
}

}  // namespace tweak
