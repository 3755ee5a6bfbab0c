// The operating-system half of SysTimer: the multimedia source on the platform's timer threads,
// priorities of the source threads, the wait for the next millisecond, and the interrupts of the
// interrupt sources through the interrupt component.
#include "SysTimerPrivate.h"

#include "CmpLogItf.h"
#include "PalThread.h"
#include "PalTime.h"
#include "PalTimer.h"
#include "SysIntItf.h"

#include <array>
#include <atomic>
#include <mutex>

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

// Interrupts connected for the interrupt sources (one timer each at most).
struct InterruptLink {
    std::atomic<SysEventHandle> hEvent{RTS_INVALID_HANDLE};  // read by the handler
    SysIntHandle hInt = RTS_INVALID_HANDLE;                  // RTS_INVALID_HANDLE: a free slot
    RTS_UI32 interrupt = 0;
};
constexpr size_t kInterruptLinks = 8;
std::array<InterruptLink, kInterruptLinks> s_links;
// Guards the table for connects and disconnects, which come from the caller of a start or stop
// and from the thread that reaps a stopped source; the handler never takes it.
std::mutex s_linkLock;

void RaiseSourceEvent(RTS_UI32 ulSlot) {
    if (ulSlot >= s_links.size()) return;
    const SysEventHandle hEvent = s_links[ulSlot].hEvent.load(std::memory_order_acquire);
    if (hEvent != RTS_INVALID_HANDLE) SysEventSet(hEvent);
}

}  // namespace

RTS_RESULT SysTimerGetMinPeriod_(RTS_UI64* pullNs) {
    const RTS_UI64 minimum = pal::MmTimerMinPeriodNs();
    if (minimum == 0) return ERR_FAILED;
    *pullNs = minimum;
    return ERR_OK;
}

void* SysTimerMultimediaStart_(SysTimerInfo* pTimer, RTS_UI32 ulDelayMs, RTS_UI32 bPeriodic, RTS_UI32* pulOsTimer) {
    pal::PriorityStatus priority = pal::PriorityStatus::Ok;
    pal::MmTimerHandle h = pal::MmTimerStart(ulDelayMs, bPeriodic != 0, systimer::MultimediaTick, pTimer,
                                             kMultimediaOSPriority, &priority, pulOsTimer);
    if (h == nullptr) return nullptr;
    WarnIfNotRealtime(priority);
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

// An interrupt of an interrupt source is an object of the interrupt component (SysInt, over the
// system driver) whose one handler sets the source's event. The handler runs on the interrupt's
// own thread at the highest priority: it finds the event in a fixed table without a lock, by
// the slot number it was registered with.
RTS_RESULT SysTimerInterruptInitialize_(RTS_UI32 ulInterrupt, SysEventHandle hEvent) {
    std::lock_guard<std::mutex> guard(s_linkLock);
    InterruptLink* link = nullptr;
    for (InterruptLink& l : s_links) {
        if (l.hInt == RTS_INVALID_HANDLE && link == nullptr) link = &l;
        // The system driver connects one event per interrupt.
        if (l.hInt != RTS_INVALID_HANDLE && l.interrupt == ulInterrupt) return ERR_DUPLICATE;
    }
    if (link == nullptr) return ERR_NO_MEMORY;
    RTS_RESULT result = ERR_FAILED;
    SysIntHandle hInt = SysIntOpen(ulInterrupt, nullptr, &result);
    if (hInt == RTS_INVALID_HANDLE || result != ERR_OK) return ERR_FAILED;
    link->hEvent.store(hEvent, std::memory_order_release);
    const auto slot = static_cast<RTS_UI32>(link - s_links.data());
    if (SysIntRegister(hInt, SYSINT_HANDLER_NATIVE, reinterpret_cast<void*>(&RaiseSourceEvent), slot) != ERR_OK ||
        SysIntEnable(hInt) != ERR_OK) {
        SysIntClose(hInt);
        link->hEvent.store(RTS_INVALID_HANDLE, std::memory_order_release);
        return ERR_FAILED;
    }
    link->hInt = hInt;
    link->interrupt = ulInterrupt;
    return ERR_OK;
}

// The interrupt component acknowledges each interrupt itself before it waits for the next one.
RTS_RESULT SysTimerInterruptDone_(RTS_UI32) { return ERR_OK; }

RTS_RESULT SysTimerInterruptDisable_(RTS_UI32 ulInterrupt) {
    std::lock_guard<std::mutex> guard(s_linkLock);
    for (InterruptLink& l : s_links) {
        if (l.hInt == RTS_INVALID_HANDLE || l.interrupt != ulInterrupt) continue;
        // Disables the interrupt and waits for its thread: no handler sets the event afterwards.
        const RTS_RESULT result = SysIntClose(l.hInt);
        l.hInt = RTS_INVALID_HANDLE;
        l.hEvent.store(RTS_INVALID_HANDLE, std::memory_order_release);
        return result;
    }
    return ERR_PARAMETER;
}

// The board's kernel controls of the system timing interrupt have no counterpart here: what
// raises interrupt 10 is whatever the system driver connects to it (a UIO device or its event
// source), and no kernel image can be told to time it. "SysInt" therefore starts only with
// "WinCE.IgnoreFailureOfIoCtrlHalTimingEnable" set.
RTS_RESULT SysTimerKernelIoControl_(RTS_UI32, const void*, RTS_UI32) { return ERR_NOT_SUPPORTED; }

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
