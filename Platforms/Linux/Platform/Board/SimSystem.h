// What the board programs change of the simulated device's system beyond its registers: the
// system clock (SetSystemTime, SetLocalTime) and the network address they add. Kept in the
// board's shared state ("system.state"), so that a test reads what a launched program set.
#pragma once

#include "PalWallClock.h"

#include <cstdint>

namespace pal::board {

class SimBoard;

struct SimSystemState {
    uint32_t systemTimeSets;
    uint32_t localTimeSets;
    pal::wallclock::SystemTime systemTime;  // the last time set
    pal::wallclock::SystemTime localTime;
    uint32_t addressAdds;
    uint32_t address;  // first octet in the lowest byte
    uint32_t mask;
    char interfaceName[16];
};

// The device's record; null when the board's state cannot be had.
SimSystemState* SimSystem(SimBoard& board);
// Sets the simulated clock (UTC or local); false for a time the calendar does not hold.
bool SimSetTime(SimBoard& board, const pal::wallclock::SystemTime& time, bool local);
// Records an address added to the device's network adapter.
bool SimAddAddress(SimBoard& board, uint32_t address, uint32_t mask, const char* interfaceName);

}  // namespace pal::board
