// What the tests see of the wheel: its system timer (which a test stops to tick by hand) and
// one tick.
#pragma once

#include "CmpQRVTimerItf.h"

namespace qrvtimer {

// The wheel's system timer; RTS_INVALID_HANDLE before the first create.
RTS_HANDLE SystemTimer();
// One period of the system timer, as its thread runs it.
void Tick();
// Timers linked in the wheel.
RTS_UI32 LinkedTimers();

}  // namespace qrvtimer
