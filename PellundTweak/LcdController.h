// The display controller as the LCD operations of the program see it: its present timing and
// the context its clocks are computed in, the program-wide minimum refresh rate and the frame
// descriptor kept over sleep.
#pragma once

#include "DisplayTiming.h"

#include <cstdint>

namespace tweak {

struct LcdState {
    uint32_t minimumRefresh = 10;  // Hz
    uint32_t savedFrameDescriptor = 0;
};
LcdState& TheLcdState();

// The PXA controller's registers; false when the program has no window on the controller.
bool ReadPxaLcdRegisters(PxaLcdRegisters& registers);
DisplayClockContext PresentClockContext();

}  // namespace tweak
