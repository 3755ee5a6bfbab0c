// What SysExcept needs of the timers: the try-frame anchor of the timer whose callback runs on
// the calling thread, and stopping the timer whose operating-system id raised an exception.
#pragma once

#include "SysTimerItf.h"

namespace sysexcept {

// The record of the timer whose callback runs on the calling thread, or null.
SysTimerInfo* CurrentTimer();
// Stops the timer whose running source has the operating-system id osHandle; false when there
// is none.
bool StopTimerByOSHandle(RTS_UI32 osHandle);

}  // namespace sysexcept
