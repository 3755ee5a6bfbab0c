// Priorities and waiting: the mapping of runtime priorities to the device's priorities (event,
// settings per priority class, fixed table), and the waits of task bodies.
//
// The numbers stay the device's (0 highest .. 255 lowest), as callers and the mapping event
// see them; only their application to the threads is Linux's (PalThread.h).
#include "SysTaskPrivate.h"

#include "CmpSettingsItf.h"
#include "SysTimeItf.h"

#include <cstdio>

namespace {

constexpr const char* kClassNames[] = {"System", "Realtime", "High", "AboveNormal",
                                       "Normal", "BelowNormal", "Low", "Lowest"};
constexpr RTS_UI32 kClassSize = 32;
constexpr RTS_UI32 kClassCount = sizeof(kClassNames) / sizeof(kClassNames[0]);

// The fixed table for priorities that nothing configures.
RTS_UI32 DefaultOSPriority(RTS_UI32 priority) {
    if (priority < 64) return 2 * priority;
    if (priority < 96) return 248;
    if (priority < 128) return 249;
    if (priority < 160) return 250;
    if (priority < 192) return 252;
    if (priority < 224) return 253;
    return 255;
}

bool ReadClassKey(RTS_UI32 cls, const char* which, RTS_I32 defaultValue, RTS_I32* pValue) {
    char key[48];
    snprintf(key, sizeof(key), "OSPriority.%s.%s", kClassNames[cls], which);
    return SettgGetIntValue(SYSTASK_SETTINGS_SECTION, key, pValue, defaultValue, 0) == ERR_OK;
}

// Steps 1-3 of the mapping: the event's answer, then the class settings.
bool Configured(SysTaskHandle hTask, RTS_UI32 priority, RTS_UI32* pOSPriority) {
    EVTPARAM_SysTaskPriority question{hTask, priority, priority, ERR_NOT_SUPPORTED};
    systask::PostEvent(EVT_SysTaskGetConfiguredPriority, EVTPARAMID_SysTaskPriority, &question);
    // Only a different answer counts: the identity cannot be forced through the event.
    if (question.result == ERR_OK && question.osPriority != priority) {
        *pOSPriority = question.osPriority;
        return true;
    }
    if (priority >= kClassSize * kClassCount) return false;
    const RTS_UI32 cls = priority / kClassSize;
    RTS_I32 base = 0;
    if (!ReadClassKey(cls, "Base", static_cast<RTS_I32>(cls * kClassSize), &base)) return false;
    const RTS_UI32 rel = priority - cls * kClassSize;
    RTS_I32 end = 0;
    // Without an End key there is no upper limit; an End below Base never limits.
    if (ReadClassKey(cls, "End", static_cast<RTS_I32>(cls * kClassSize + kClassSize - 1), &end) &&
        rel > static_cast<RTS_UI32>(end) - static_cast<RTS_UI32>(base)) {
        *pOSPriority = static_cast<RTS_UI32>(end);
    } else {
        *pOSPriority = static_cast<RTS_UI32>(base) + rel;
    }
    return true;
}

}  // namespace

namespace systask {

RTS_RESULT ApplyPriority(SysTaskInfo* pInfo, RTS_UI32 priority, bool* pConfigured) {
    RTS_UI32 osPriority = priority;
    const bool configured = Configured(pInfo, priority, &osPriority);
    if (!configured) osPriority = DefaultOSPriority(priority);
    if (pConfigured != nullptr) *pConfigured = configured;
    // Both are stored before the system is asked: they hold the new values whatever it answers.
    pInfo->priority = priority;
    pInfo->osPriority = osPriority;
    return SysTaskSetOSPriority_(OSThreadOf(pInfo), osPriority);
}

}  // namespace systask

RTS_UI32 SysTaskGetConfiguredPriority2(SysTaskHandle hTask, RTS_UI32 ulPriority, RTS_RESULT* pResult) {
    RTS_UI32 osPriority = ulPriority;
    if (Configured(hTask, ulPriority, &osPriority)) {
        RtsSetResult(pResult, ERR_OK);
        return osPriority;
    }
    RtsSetResult(pResult, ERR_FAILED);
    return ulPriority;
}

RTS_UI32 SysTaskGetConfiguredPriority(RTS_UI32 ulPriority, RTS_RESULT* pResult) {
    return SysTaskGetConfiguredPriority2(nullptr, ulPriority, pResult);
}

RTS_RESULT SysTaskSetPriority(SysTaskHandle hTask, RTS_UI32 ulPriority) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    return systask::ApplyPriority(info, ulPriority, nullptr);
}

RTS_RESULT SysTaskGetPriority(SysTaskHandle hTask, RTS_UI32* pulPriority) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr || pulPriority == nullptr) return ERR_PARAMETER;
    *pulPriority = info->priority;
    return ERR_OK;
}

RTS_RESULT SysTaskGetOSPriority(SysTaskHandle hTask, RTS_UI32* pulOSPriority) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr || pulOSPriority == nullptr) return ERR_PARAMETER;
    *pulOSPriority = info->osPriority;
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleep(SysTaskHandle, RTS_UI32 ulMilliseconds) {
    SysTaskSleep_(ulMilliseconds);
    return ERR_OK;
}

RTS_RESULT SysTaskWaitSleepUs(SysTaskHandle, RTS_UI64*) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysTaskWaitInterval(SysTaskHandle hTask) {
    SysTaskInfo* info = systask::Record(hTask);
    if (info == nullptr) return ERR_PARAMETER;
    if (__atomic_load_n(&info->entryParam.exitRequest, __ATOMIC_ACQUIRE) != 0) return ERR_FAILED;
    RTS_UI32 intervalMs = info->intervalUs / 1000;
    if (intervalMs == 0) intervalMs = 1;
    RTS_UI32 elapsed = info->elapsedMs;
    if (info->lastWakeMs != 0) elapsed = SysTimeGetMs() - info->lastWakeMs;  // wraps harmlessly
    if (elapsed == 0) elapsed = 1;
    info->elapsedMs = elapsed;
    // An overrun skips the missed cycles: the wake-up stays on the grid of the last one.
    SysTaskSleep_(intervalMs > elapsed ? intervalMs - elapsed : intervalMs - elapsed % intervalMs);
    info->lastWakeMs = SysTimeGetMs();
    return ERR_OK;
}
