// Processor load: a probe task of low priority per measured core records when it gets to run;
// the time from its run to the next measuring step counts as idle. The load of a window is 100
// minus its idle share in percent. The load watchdog raises "ProcessorLoadWatchdog" on the
// applications when the load exceeds [CmpSchedule] ProcessorLoad.Maximum, or switches internal
// timeslicing on instead.
//
// Steps come from the tick (all cores, with the tick's time), from the timeslice begin and from
// the task threads after their waits (core 0, without a time); a test-and-set bit lets one of
// them work on a record at a time, the others return at once. Nothing here allocates.
#include "CmpScheduleInternal.h"

#include "CmpAppItf.h"
#include "CmpMemPoolItf.h"
#include "SysEventItf.h"
#include "SysExceptItf.h"
#include "SysTaskItf.h"

#include <cstdio>

using namespace sched;

namespace {

constexpr RTS_UI32 kWaitForever = 0xFFFFFFFFu;
constexpr RTS_UI32 kLoadTaskExitMs = 1000;
constexpr RTS_SIZE kTaskNameSize = 32;

MemPoolHandle CorePool() { return S().hCorePool.load(std::memory_order_acquire); }

template <typename Fn>
void ForEachCore(Fn&& fn) {
    MemPoolHandle pool = CorePool();
    if (pool == RTS_INVALID_HANDLE) return;
    for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr; b = MemPoolGetNextBlock(pool, b, nullptr)) {
        fn(static_cast<CoreLoad*>(b));
    }
}

RTS_UI32 LoadFlags(CoreLoad* c) { return __atomic_load_n(&c->flags, __ATOMIC_ACQUIRE); }
RTS_UI32 SetFlags(CoreLoad* c, RTS_UI32 bits) { return __atomic_fetch_or(&c->flags, bits, __ATOMIC_ACQ_REL); }
void ClearFlags(CoreLoad* c, RTS_UI32 bits) { __atomic_fetch_and(&c->flags, ~bits, __ATOMIC_ACQ_REL); }

RTS_UI32 ProbeProc(SysTaskEntryParam* param) {
    auto* core = static_cast<CoreLoad*>(param->pParam);
    SysTaskEnter(param->hTask);
    auto exitRequested = [param] { return __atomic_load_n(&param->exitRequest, __ATOMIC_ACQUIRE) != 0; };
    while (!exitRequested()) {
        SysEventWait(core->hEvent, kWaitForever);
        if (S().supervisor.load() == SCHED_SUPERVISOR_ID_WATCHDOG_TIMER) RestartLoadWatchdogTimer();
        __atomic_add_fetch(&core->runs, 1, __ATOMIC_ACQ_REL);
        const RTS_UI64 now = NowUs();
        if (!exitRequested() && now != 0) {
            StoreTime(core->tIdleStart, now);
            SetFlags(core, kCoreProbeRan);
        }
    }
    SysTaskLeave(param->hTask);
    SysTaskEnd(param->hTask, 0);
    return 0;
}

// One step on one record (its bit-2 lock held).
void Step(CoreLoad* c, RTS_UI64* ptNow) {
    State& s = S();
    const bool inSlice = s.timeslicingMode.load() == SCHED_TIMESLICING_ID_NONE || s.plcSliceActive.load() != 0;
    if (inSlice) {
        RTS_UI64 t = 0;
        if (ptNow != nullptr && *ptNow != 0 && s.settings.schedulingMode != SCHED_MODE_ID_TICK) {
            t = *ptNow;
        } else {
            t = NowUs();
            if (t == 0) return;
        }
        const RTS_UI64 idleStart = LoadTime(c->tIdleStart);
        if ((LoadFlags(c) & kCoreProbeRan) != 0 && idleStart != 0 && idleStart <= t) {
            c->idleUs += t - idleStart;
        }
        const RTS_UI64 window = static_cast<RTS_UI64>(s.settings.loadIntervalMs) * 1000;
        if (c->tWindowStart == 0 || t - c->tWindowStart >= window) {
            const RTS_UI32 runs = __atomic_load_n(&c->runs, __ATOMIC_ACQUIRE);
            if (c->tWindowStart == 0 || runs != 0) {
                if (c->tWindowStart != 0 && c->tWindowStart < t) {
                    // Whole 64-bit spans: a window past 2^31 us cut to 32 signed bits read as
                    // a full load.
                    const RTS_UI64 span = t - c->tWindowStart;
                    const RTS_UI64 idle = std::min<RTS_UI64>(c->idleUs, span) * 100 / span;
                    c->loadPercent = 100 - static_cast<RTS_I32>(idle);
                } else if (c->tWindowStart != 0) {
                    c->loadPercent = 1;
                }
            } else {
                // The probe never got to run in the whole window.
                c->loadPercent = 100;
            }
            c->idleUs = 0;
            c->steps = 0;
            __atomic_store_n(&c->runs, 0u, __ATOMIC_RELEASE);
            StoreTime(c->tIdleStart, 0);
            c->tWindowStart = t;
        }
        ++c->steps;
    } else {
        // While the PLC tasks are held by the slice, the probe's runs are no idle time of theirs.
        StoreTime(c->tIdleStart, 0);
    }
    ClearFlags(c, kCoreProbeRan);
    if (IsHandle(c->hEvent)) SysEventSet(c->hEvent);
}

void ResetCore(CoreLoad* c) {
    c->loadPercent = 0;
    c->idleUs = 0;
    c->steps = 0;
    __atomic_store_n(&c->runs, 0u, __ATOMIC_RELEASE);
    StoreTime(c->tIdleStart, 0);
    c->tWindowStart = 0;
}

bool OnlineChangeRunning() {
    for (ApplicationRecord* a = AppGetFirstApp(nullptr); a != nullptr; a = AppGetNextApp(a, nullptr)) {
        if ((AppGetOperatingState(a, nullptr) & OS_ONLINE_CHANGE) != 0) return true;
    }
    return false;
}

}  // namespace

namespace sched {

RTS_RESULT CreateCoreRecords() {
    State& s = S();
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(CoreLoad), sizeof(s.corePoolMemory), s.corePoolMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_NO_MEMORY;
    auto* core = static_cast<CoreLoad*>(MemPoolGetBlock(pool, nullptr));
    if (core != nullptr) {
        *core = CoreLoad{RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, 0, 0, 0, 0, 0, 0, 0, 0};
        MemPoolAddUsedBlock(core);
    }
    s.hCorePool.store(pool, std::memory_order_release);
    return ERR_OK;
}

void DeleteCoreRecords() {
    MemPoolHandle pool = S().hCorePool.exchange(RTS_INVALID_HANDLE);
    if (pool == RTS_INVALID_HANDLE) return;
    for (void* b = MemPoolGetFirstBlock(pool, nullptr); b != nullptr;) {
        void* next = MemPoolGetNextBlock(pool, b, nullptr);
        MemPoolRemoveUsedBlock(b);
        MemPoolPutBlock(b);
        b = next;
    }
    MemPoolDelete(pool, CMPSCHEDULE_NAME);
}

RTS_RESULT CreateLoadTasks() {
    RTS_RESULT first = ERR_OK;
    ForEachCore([&](CoreLoad* c) {
        RTS_RESULT result = ERR_FAILED;
        c->hEvent = SysEventCreate(nullptr, &result);
        if (!IsHandle(c->hEvent)) {
            if (first == ERR_OK) first = result != ERR_OK ? result : ERR_FAILED;
            return;
        }
        char name[kTaskNameSize];
        snprintf(name, sizeof(name), SCHED_LOAD_TASK_NAME, static_cast<long>(c->coreIndex));
        c->hTask = SysTaskCreate(name, ProbeProc, c, SCHED_LOAD_TASK_PRIORITY, 0, 0, SchedTimerExceptionHandler, &result);
        if (!IsHandle(c->hTask)) {
            if (first == ERR_OK) first = result != ERR_OK ? result : ERR_FAILED;
            return;
        }
        result = SysTaskResume(c->hTask);
        if (result != ERR_OK && first == ERR_OK) first = result;
    });
    return first;
}

void DeleteLoadTasks() {
    ForEachCore([](CoreLoad* c) {
        if (IsHandle(c->hTask)) {
            SysTaskSetExit(c->hTask);
            if (IsHandle(c->hEvent)) SysEventSet(c->hEvent);
            const bool stopped = ExitOwnTask(c->hTask, kLoadTaskExitMs);
            c->hTask = RTS_INVALID_HANDLE;
            // A task that could not be stopped still waits on its event.
            if (!stopped) return;
        }
        if (IsHandle(c->hEvent)) SysEventDelete(c->hEvent);
        c->hEvent = RTS_INVALID_HANDLE;
    });
}

RTS_RESULT MeasureLoad(RTS_UI64* ptNow, bool bAllCores) {
    if (S().loadMeasurementOn.load() == 0) return ERR_NOT_INITIALIZED;
    ForEachCore([&](CoreLoad* c) {
        if (!bAllCores && c->coreIndex != 0) return;
        if ((SetFlags(c, kCoreStepBusy) & kCoreStepBusy) != 0) return;  // another step works on it
        Step(c, ptNow);
        ClearFlags(c, kCoreStepBusy);
    });
    return ERR_OK;
}

RTS_I32 CheckLoadWatchdog() {
    State& s = S();
    if (s.loadMeasurementOn.load() == 0) return 0;
    const RTS_UI32 maximum = s.settings.loadMaximum;
    if (maximum == 0) return 1;
    const RTS_UI32 load = SchedGetProcessorLoad(nullptr);
    if (load <= maximum) return 1;
    if (!OnlineChangeRunning() && s.loadWatchdogLatch.exchange(1) == 0) {
        if (s.settings.startOnProcessorLoad != 0) {
            StartInternalTimeslicing();
        } else {
            Log(LOG_EXCEPTION, ERR_FAILED, 22, "Processorload watchdog: plcload=%ld, maxplcload=%ld",
                static_cast<long>(load), static_cast<long>(maximum));
            // A strike that the queue refuses raises nothing: it must not be latched either.
            if (SendException(ExceptionMsg{nullptr, RTSEXCPT_PROCESSORLOAD_WATCHDOG, {}, 0}) != ERR_OK) {
                s.loadWatchdogLatch.store(0);
            }
        }
    }
    // The next window starts afresh, whatever was done.
    ForEachCore([](CoreLoad* c) {
        if ((SetFlags(c, kCoreStepBusy) & kCoreStepBusy) != 0) return;
        ResetCore(c);
        ClearFlags(c, kCoreStepBusy);
    });
    return 1;
}

void ArmLoadWatchdog() {
    S().loadMeasurementOn.store(1);
    S().loadWatchdogLatch.store(0);
}

}  // namespace sched

RTS_UI32 SchedGetProcessorLoad(RTS_RESULT* pResult) {
    if (S().loadMeasurementOn.load() == 0) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return 0;
    }
    RTS_UI32 sum = 0;
    RTS_UI32 count = 0;
    ForEachCore([&](CoreLoad* c) {
        sum += static_cast<RTS_UI32>(c->loadPercent);
        ++count;
    });
    RtsSetResult(pResult, ERR_OK);
    return count != 0 ? sum / count : 0;
}

RTS_UI32 SchedGetProcessorLoadOnCore(RTS_I32 iCore, RTS_RESULT* pResult) {
    if (S().loadMeasurementOn.load() == 0) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return 0;
    }
    if (iCore == -1) return SchedGetProcessorLoad(pResult);
    RTS_UI32 load = 0;
    bool found = false;
    ForEachCore([&](CoreLoad* c) {
        if (found || c->coreIndex != iCore) return;
        load = static_cast<RTS_UI32>(c->loadPercent);
        found = true;
    });
    RtsSetResult(pResult, found ? ERR_OK : ERR_PARAMETER);
    return found ? load : 0;
}
