#include "SysExceptTimer.h"

namespace sysexcept {

TimerInfoView* CurrentTimer() {
    if (SysTimerGetCurrent == nullptr || SysTimerGetInfo == nullptr) return nullptr;
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hTimer = SysTimerGetCurrent(&result);
    if (result != ERR_OK || hTimer == RTS_INVALID_HANDLE || hTimer == nullptr) return nullptr;
    return static_cast<TimerInfoView*>(SysTimerGetInfo(hTimer, &result));
}

bool StopTimerByOSHandle(RTS_UI32 osHandle) {
    if (SysTimerGetFirst == nullptr || SysTimerGetNext == nullptr || SysTimerGetInfo == nullptr ||
        SysTimerStop == nullptr || osHandle == 0xFFFFFFFFu) {
        return false;
    }
    RTS_RESULT result = ERR_FAILED;
    for (RTS_HANDLE hTimer = SysTimerGetFirst(&result); result == ERR_OK && hTimer != RTS_INVALID_HANDLE;
         hTimer = SysTimerGetNext(hTimer, &result)) {
        auto* info = static_cast<TimerInfoView*>(SysTimerGetInfo(hTimer, nullptr));
        if (info != nullptr && info->osTimer == osHandle) {
            SysTimerStop(hTimer);
            return true;
        }
    }
    return false;
}

}  // namespace sysexcept
