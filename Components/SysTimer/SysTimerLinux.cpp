// The operating-system half of SysTimer: the multimedia source on the platform's timer threads,
// priorities of the source threads, the wait for the next millisecond, and the interrupt
// services of the system driver.
#include "SysTimerPrivate.h"

#include "CmpLogItf.h"
#include "PalThread.h"
#include "PalTime.h"
#include "PalTimer.h"

#include <atomic>

namespace {

// The multimedia timer thread of the device ran above every task: the highest priority.
constexpr RTS_UI32 kMultimediaOSPriority = 0;

std::atomic<bool> s_warnedNotRealtime{false};

void WarnIfNotRealtime(pal::PriorityStatus status) {
    if (status != pal::PriorityStatus::NotRealtime || s_warnedNotRealtime.exchange(true)) return;
    LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_WARNING, ERR_NOT_SUPPORTED, 0,
           "Real-time scheduling not permitted (needs root, CAP_SYS_NICE or RLIMIT_RTPRIO): "
           "timer threads run under normal scheduling");
}

pal::MmTimerHandle Source(void* pSource) { return static_cast<pal::MmTimerHandle>(pSource); }

}  // namespace

RTS_RESULT SysTimerGetMinPeriod_(RTS_UI64* pullNs) {
    const RTS_UI64 minimum = pal::MmTimerMinPeriodNs();
    if (minimum == 0) return ERR_FAILED;
    *pullNs = minimum;
    return ERR_OK;
}

void* SysTimerMultimediaStart_(SysTimerInfo* pTimer, RTS_UI32 ulDelayMs, RTS_UI32 bPeriodic, RTS_UI32* pulOsTimer) {
    pal::PriorityStatus priority = pal::PriorityStatus::Ok;
    pal::MmTimerHandle h =
        pal::MmTimerStart(ulDelayMs, bPeriodic != 0, systimer::MultimediaTick, pTimer, kMultimediaOSPriority, &priority);
    if (h == nullptr) return nullptr;
    WarnIfNotRealtime(priority);
    *pulOsTimer = pal::MmTimerThreadId(h);
    return h;
}

void SysTimerMultimediaCancel_(void* pSource) { pal::MmTimerCancel(Source(pSource)); }

RTS_RESULT SysTimerMultimediaKill_(void* pSource) {
    switch (pal::MmTimerKill(Source(pSource), SYSTIMER_STOP_WAIT_MS)) {
        case pal::MmTimerKillStatus::Stopped:
        case pal::MmTimerKillStatus::EndsItself:
            return ERR_OK;
        case pal::MmTimerKillStatus::Terminated:
            LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_WARNING, ERR_TIMEOUT, 0,
                   "Timer callback did not return within %u ms: its thread was terminated", SYSTIMER_STOP_WAIT_MS);
            return ERR_TIMEOUT;
        default:
            LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_ERROR, ERR_FAILED, 0, "Timer thread could not be stopped");
            return ERR_FAILED;
    }
}

bool SysTimerMultimediaIsCallingThread_(void* pSource) { return pal::MmTimerIsCallingThread(Source(pSource)); }

// SYSTEM DRIVER: the interrupt emulation of the system driver ("LZS0:") is not there yet; until
// it is, no interrupt can be connected and the interrupt sources do not start.
RTS_RESULT SysTimerInterruptInitialize_(RTS_UI32, SysEventHandle) { return ERR_FAILED; }
RTS_RESULT SysTimerInterruptDone_(RTS_UI32) { return ERR_FAILED; }
RTS_RESULT SysTimerInterruptDisable_(RTS_UI32) { return ERR_FAILED; }
RTS_RESULT SysTimerKernelIoControl_(RTS_UI32, const void*, RTS_UI32) { return ERR_FAILED; }

RTS_RESULT SysTimerSetThreadPriority_(SysTaskHandle hTask, RTS_UI32 ulOSPriority) {
    SysTaskInfo* info = nullptr;
    if (SysTaskGetInfo(hTask, &info) != ERR_OK || info->pOSThread == nullptr) return ERR_PARAMETER;
    auto thread = static_cast<pal::ThreadHandle>(info->pOSThread->hThread);
    const pal::PriorityStatus status = pal::ThreadSetPriority(thread, ulOSPriority);
    if (status != pal::PriorityStatus::Ok && status != pal::PriorityStatus::NotRealtime) return ERR_FAILED;
    WarnIfNotRealtime(status);
    info->osPriority = ulOSPriority;
    return ERR_OK;
}

void SysTimerSleepTillTick_(const RTS_UI32* pCancel) {
    constexpr RTS_UI64 kMs = 1000000;
    pal::TimerSleepUntil((pal::ClockNs() / kMs + 1) * kMs, pCancel);
}
