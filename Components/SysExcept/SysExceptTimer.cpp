/*
 * Two stateless lookups through the timer interface: one asks which timer the calling thread is
 * running, the other walks the timer list for a matching operating-system id.
 */
#include "SysExceptTimer.h"

namespace sysexcept {

SysTimerInfo* CurrentTimer() {
    RTS_RESULT result = ERR_FAILED;
    SysTimerHandle hTimer = SysTimerGetCurrent(&result);
    if (result != ERR_OK || hTimer == RTS_INVALID_HANDLE || hTimer == nullptr) return nullptr;
    return SysTimerGetInfo(hTimer, &result);
}

bool StopTimerByOSHandle(RTS_UI32 osHandle) {
    // Refused up front, since the walk below would otherwise stop the first timer whose osTimer
    // field holds this value.
    if (osHandle == SYSTIMER_NO_OS_TIMER) return false;
    RTS_RESULT result = ERR_FAILED;
    for (SysTimerHandle hTimer = SysTimerGetFirst(&result); result == ERR_OK && hTimer != RTS_INVALID_HANDLE;
         hTimer = SysTimerGetNext(hTimer, &result)) {
        const SysTimerInfo* info = SysTimerGetInfo(hTimer, nullptr);
        if (info != nullptr && __atomic_load_n(&info->osTimer, __ATOMIC_ACQUIRE) == osHandle) {
            SysTimerStop(hTimer);
            return true;
        }
    }
    return false;
}

}  // namespace sysexcept
