// The timer sources: which one a start uses ([SysTimer] settings), starting on it, and stopping
// a timer on the source it was started on.
#include "SysTimerPrivate.h"

#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <cstring>

namespace {

constexpr const char* kInterruptFailed = "Could not initialize system interrupt. No hard realtime behavior.";

void LogStartFailure(RTS_RESULT errorId, const char* text) {
    LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_ERROR, errorId, 0, "%s", text);
}

bool ReadInt(const char* key, RTS_I32* pValue) {
    return SettgGetIntValue(SYSTIMER_SETTINGS_SECTION, key, pValue, 0, 0) == ERR_OK;
}

// Exact comparison: any other text, other spellings included, is the multimedia source.
RTS_UI32 ConfiguredSource() {
    char text[SYSTIMER_TIMER_SOURCE_SIZE] = {};
    RTS_I32 length = static_cast<RTS_I32>(sizeof(text));
    SettgGetStringValue(SYSTIMER_SETTINGS_SECTION, SYSTIMER_KEY_TIMER_SOURCE, text, &length, "Multimedia", 0);
    text[sizeof(text) - 1] = '\0';
    if (strcmp(text, "SysInt") == 0) return SYSTIMER_SOURCE_SYSINT;
    if (strcmp(text, "IRQ") == 0) return SYSTIMER_SOURCE_IRQ;
    if (strcmp(text, "ThreadWaitTillTick") == 0) return SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK;
    return SYSTIMER_SOURCE_MULTIMEDIA;
}

RTS_UI32 DelayMs(const SysTimerInfo* pTimer) {
    const RTS_UI64 ms = pTimer->intervalNs / 1000000u;
    return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<RTS_UI32>(ms);
}

bool IsCallingTask(SysTaskHandle hTask) {
    SysTaskHandle current = RTS_INVALID_HANDLE;
    return SysTaskGetCurrent(&current) == ERR_OK && current == hTask;
}

// Takes a multimedia source off its timer: no tick starts any more. From the source's own
// callback it is given up at once (it ends after that callback); otherwise it is waited for later.
void TakeMultimedia(void* pSource, systimer::SourceReap* pReap) {
    if (pSource == nullptr) return;
    SysTimerMultimediaCancel_(pSource);
    if (SysTimerMultimediaIsCallingThread_(pSource)) {
        SysTimerMultimediaKill_(pSource);
        return;
    }
    pReap->source = SYSTIMER_SOURCE_MULTIMEDIA;
    pReap->pSource = pSource;
}

void ReleaseInterrupt(RTS_UI32 source, RTS_UI32 interrupt, SysEventHandle hEvent) {
    SysTimerInterruptDisable_(interrupt);
    if (source == SYSTIMER_SOURCE_SYSINT) {
        SysTimerKernelIoControl_(SYSTIMER_IOCTL_HAL_RELEASE_SYSINTR, &interrupt, sizeof(interrupt));
    }
    if (hEvent != RTS_INVALID_HANDLE) SysEventDelete(hEvent);
}

// A suspended task for a thread source, at the timer's OS priority; started by the caller.
SysTaskHandle CreateSourceTask(SysTimerInfo* pTimer, const char* name, PFSYSTASKENTRY body) {
    RTS_RESULT result = ERR_FAILED;
    SysTaskHandle hTask = SysTaskCreate(name, body, pTimer, 0, 0, 0, nullptr, &result);
    if (hTask == RTS_INVALID_HANDLE || result != ERR_OK) return RTS_INVALID_HANDLE;
    if (SysTimerSetThreadPriority_(hTask, pTimer->priority) != ERR_OK || SysTaskResume(hTask) != ERR_OK) {
        SysTaskExit(hTask, 0);
        return RTS_INVALID_HANDLE;
    }
    return hTask;
}

RTS_RESULT StartMultimedia(SysTimerInfo* pTimer) {
    RTS_UI64 now = 0;
    if (SysTimeGetNs(&now) != ERR_OK) return ERR_FAILED;
    pTimer->startNs = now;
    // A new source has a grid of its own: its first tick is always called.
    pTimer->lastGridNs = 0;
    systimer::SetFlags(pTimer, SYSTIMER_FLAG_MULTIMEDIA);
    // No timer resolution to raise here: the source sleeps on the high-resolution clock.
    // The source's id goes straight into the record before the source runs: its tick tells a
    // running timer by it, and a short one-shot may tick before the start has returned.
    RTS_UI64 minimum = 0;
    void* source = nullptr;
    if (SysTimerGetMinPeriod_(&minimum) == ERR_OK) {
        source = SysTimerMultimediaStart_(pTimer, DelayMs(pTimer), pTimer->type == SYSTIMER_TYPE_PERIODIC ? 1 : 0,
                                          &pTimer->osTimer);
    }
    if (source == nullptr) {
        systimer::StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
        systimer::ClearFlags(pTimer, SYSTIMER_FLAG_MULTIMEDIA);
        return ERR_FAILED;
    }
    pTimer->source = SYSTIMER_SOURCE_MULTIMEDIA;
    pTimer->pSource = source;
    return ERR_OK;
}

RTS_RESULT StartInterrupt(SysTimerInfo* pTimer, RTS_UI32 source) {
    const bool sysInt = source == SYSTIMER_SOURCE_SYSINT;
    if (sysInt) {
        if (pTimer->intervalNs != SYSTIMER_SYSINT_INTERVAL_NS) return ERR_PARAMETER;
        pTimer->interruptNumber = SYSTIMER_SYSINT_INTERRUPT;
    }
    RTS_RESULT created = ERR_FAILED;
    // An event of its own: a named one is shared by every timer and every process that opens the
    // name, and an interrupt of one timer would wake another's thread.
    SysEventHandle hEvent = SysEventCreate(nullptr, &created);
    if (hEvent == RTS_INVALID_HANDLE) {
        LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_ERROR, created, 0, "%s SysEventCreate failed", kInterruptFailed);
        return ERR_FAILED;
    }
    if (SysTimerInterruptInitialize_(pTimer->interruptNumber, hEvent) != ERR_OK) {
        SysEventDelete(hEvent);
        LogStartFailure(created, kInterruptFailed);
        return ERR_FAILED;
    }
    if (sysInt) {
        const RTS_UI32 enable[6] = {1, 0, 0, 0, 1, 0};
        RTS_I32 ignore = 0;
        ReadInt(SYSTIMER_KEY_IGNORE_HAL_TIMING_FAILURE, &ignore);
        if (SysTimerKernelIoControl_(SYSTIMER_IOCTL_HAL_TIMING_ENABLE, enable, sizeof(enable)) != ERR_OK && ignore == 0) {
            SysTimerInterruptDisable_(pTimer->interruptNumber);
            SysEventDelete(hEvent);
            LogStartFailure(created, kInterruptFailed);
            return ERR_FAILED;
        }
    }
    pTimer->interruptEvent = hEvent;
    SysTaskHandle hTask = CreateSourceTask(pTimer, "SysTimerInterrupt", systimer::InterruptThread);
    if (hTask == RTS_INVALID_HANDLE) {
        pTimer->interruptEvent = RTS_INVALID_HANDLE;
        SysTimerInterruptDisable_(pTimer->interruptNumber);
        SysEventDelete(hEvent);
        systimer::StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
        LogStartFailure(created, kInterruptFailed);
        return ERR_FAILED;
    }
    pTimer->source = source;
    pTimer->pSource = hTask;
    systimer::StoreOsTimer(pTimer, SysTaskGetOSHandle(hTask));
    return ERR_OK;
}

RTS_RESULT StartTick(SysTimerInfo* pTimer) {
    SysTaskHandle hTask = CreateSourceTask(pTimer, "SysTimerTick", systimer::TickThread);
    if (hTask == RTS_INVALID_HANDLE) {
        systimer::StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
        LogStartFailure(ERR_FAILED, "Could not initialize system timer thread. No hard realtime behavior.");
        return ERR_FAILED;
    }
    pTimer->source = SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK;
    pTimer->pSource = hTask;
    systimer::StoreOsTimer(pTimer, SysTaskGetOSHandle(hTask));
    return ERR_OK;
}

}  // namespace

namespace systimer {

RTS_RESULT StartOnSource(SysTimerInfo* pTimer, SourceReap* pReap) {
    // A source stopped from its own callback may still finish that call: let go of it first.
    if (pTimer->pSource != nullptr) StopOnSource(pTimer, pReap, true);
    RTS_I32 priority = 0;
    RTS_UI32 source = SYSTIMER_SOURCE_MULTIMEDIA;
    if (ReadInt(SYSTIMER_KEY_PRIORITY, &priority)) {
        pTimer->priority = static_cast<RTS_UI32>(priority);
        source = ConfiguredSource();
    }
    switch (source) {
        case SYSTIMER_SOURCE_SYSINT:
            return StartInterrupt(pTimer, source);
        case SYSTIMER_SOURCE_IRQ: {
            RTS_I32 irq = 0;
            if (!ReadInt(SYSTIMER_KEY_IRQ_NUMBER, &irq)) return ERR_FAILED;
            pTimer->interruptNumber = static_cast<RTS_UI32>(irq);
            return StartInterrupt(pTimer, source);
        }
        case SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK:
            return StartTick(pTimer);
        default:
            return StartMultimedia(pTimer);
    }
}

void StopOnSource(SysTimerInfo* pTimer, SourceReap* pReap, bool bRelease) {
    void* source = pTimer->pSource;
    StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
    if (pTimer->source == SYSTIMER_SOURCE_MULTIMEDIA) {
        ClearFlags(pTimer, SYSTIMER_FLAG_MULTIMEDIA);
        if (source == nullptr) return;
        if (!bRelease && SysTimerMultimediaIsCallingThread_(source)) {
            // Stopped from its own callback: it ends after this call and stays on the record
            // until someone else can wait for it.
            SysTimerMultimediaCancel_(source);
            return;
        }
        pTimer->pSource = nullptr;
        TakeMultimedia(source, pReap);
        return;
    }
    if (source == nullptr) return;
    pTimer->pSource = nullptr;
    auto hTask = static_cast<SysTaskHandle>(source);
    const SysEventHandle hEvent = pTimer->interruptEvent;
    pTimer->interruptEvent = RTS_INVALID_HANDLE;
    SysTaskSetExit(hTask);
    if (IsCallingTask(hTask)) {
        // From the source's own callback: the thread ends after it and releases its task; it
        // does not wait for the interrupt again.
        SysTaskAutoReleaseOnExit(hTask);
        if (pTimer->source != SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK) {
            ReleaseInterrupt(pTimer->source, pTimer->interruptNumber, hEvent);
        }
        return;
    }
    // Woken from its wait; the interrupt is given up once the thread has ended.
    if (hEvent != RTS_INVALID_HANDLE) SysEventSet(hEvent);
    pReap->source = pTimer->source;
    pReap->pSource = hTask;
    pReap->hEvent = hEvent;
    pReap->interrupt = pTimer->interruptNumber;
}

RTS_RESULT RestartMultimedia(SysTimerInfo* pTimer, SourceReap* pReap) {
    void* old = pTimer->pSource;
    pTimer->pSource = nullptr;
    TakeMultimedia(old, pReap);
    pTimer->lastGridNs = 0;
    void* fresh = SysTimerMultimediaStart_(pTimer, DelayMs(pTimer), pTimer->type == SYSTIMER_TYPE_PERIODIC ? 1 : 0,
                                           &pTimer->osTimer);
    if (fresh == nullptr) {
        StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
        ClearFlags(pTimer, SYSTIMER_FLAG_MULTIMEDIA);
        return ERR_FAILED;
    }
    pTimer->pSource = fresh;
    return ERR_OK;
}

bool Reap(const SourceReap& reap) {
    if (reap.pSource == nullptr) return true;
    if (reap.source == SYSTIMER_SOURCE_MULTIMEDIA) {
        SysTimerMultimediaKill_(reap.pSource);
        return true;
    }
    const RTS_RESULT exited = SysTaskExit(static_cast<SysTaskHandle>(reap.pSource), SYSTIMER_STOP_WAIT_MS);
    if (exited == ERR_TIMEOUT) {
        LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_WARNING, ERR_TIMEOUT, 0,
               "Timer thread did not end within %u ms and was terminated", SYSTIMER_STOP_WAIT_MS);
    }
    if (!SysTaskExitStopped(exited, CMPID_SysTimer, "the timer's record and interrupt")) return false;
    if (reap.source != SYSTIMER_SOURCE_THREAD_WAIT_TILL_TICK) ReleaseInterrupt(reap.source, reap.interrupt, reap.hEvent);
    return true;
}

}  // namespace systimer
