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

// Switches the PXA controller off and waits (a bounded while) until it reports the end of its
// frame, so that nothing it still fetches is rewritten under it. A controller that is off
// already is left as it is.
void DisableLcdController(void* lcd);

// The display settings' orientation (0, 1, 2 or 4); 0 when the board reports none.
uint32_t QueryRotation();
// Turns the display to an orientation; false when the board refuses or cannot.
bool ChangeRotation(uint32_t rotation);

}  // namespace tweak
