/*
 * Records clock settings and an added network address in the board's shared state, counting each
 * kind of change; the host's own clock and network are left alone.
 */
#include "SimSystem.h"

#include "SimBoard.h"

#include <cstring>

namespace pal::board {

SimSystemState* SimSystem(SimBoard& board) {
    return static_cast<SimSystemState*>(board.SharedState("system", sizeof(SimSystemState)));
}

bool SimSetTime(SimBoard& board, const pal::wallclock::SystemTime& time, bool local) {
    SimSystemState* s = SimSystem(board);
    uint64_t fileTime = 0;
    // The conversion serves only as a validity test; its result is not used.
    if (s == nullptr || !pal::wallclock::SystemTimeToFileTime(time, &fileTime)) return false;
    if (local) {
        s->localTime = time;
        ++s->localTimeSets;
    } else {
        s->systemTime = time;
        ++s->systemTimeSets;
    }
    return true;
}

bool SimAddAddress(SimBoard& board, uint32_t address, uint32_t mask, const char* interfaceName) {
    SimSystemState* s = SimSystem(board);
    if (s == nullptr) return false;
    s->address = address;
    s->mask = mask;
    std::strncpy(s->interfaceName, interfaceName, sizeof(s->interfaceName) - 1);
    // strncpy writes no terminator when the name fills the space, so longer names end after 15
    // characters.
    s->interfaceName[sizeof(s->interfaceName) - 1] = '\0';
    ++s->addressAdds;
    return true;
}

}  // namespace pal::board
