// The portable half of SysTimer: the timer pool and list, creation and deletion, start, stop and
// interval changes, the list queries, and the component frame.
#include "SysTimerPrivate.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSettingsItf.h"
#include "PalThread.h"
#include "SysExceptItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <mutex>

namespace {

using systimer::kOwner;

// Sizes s_poolMemory and nothing else here: no code in this file counts timers. Creation fails
// only once the pool itself gives no further block.
constexpr RTS_UI32 kStaticTimers = 2;

cmpframe::CmLink s_cm;

alignas(16) RTS_UI8 s_poolMemory[MEMPOOL_STATIC_SIZE(kStaticTimers, sizeof(SysTimerInfo))];
// RTS_INVALID_HANDLE stands for no pool: creation then reports ERR_NO_MEMORY and walks of the list
// find nothing. CreatePool stores the handle after the pool is built, so whoever loads it sees a
// finished pool.
std::atomic<MemPoolHandle> s_pool{RTS_INVALID_HANDLE};
// A thread source could not be stopped and may still call back with its timer's record: the pool
// stays at the end and is taken up again at the next start.
std::atomic<bool> s_sourceKept{false};

// Call it after the control lock is left. False means that a thread may still use the record, so
// the caller must not hand that record back to the pool. The mark set here makes DeletePool leave
// the pool's memory alone too.
bool ReapOrKeep(const systimer::SourceReap& reap) {
    if (systimer::Reap(reap)) return true;
    s_sourceKept.store(true);
    return false;
}

// Start, stop, interval changes and deletion change the source of a timer: one at a time. It is
// never held while a source's thread is waited for (a callback may itself start or stop timers).
std::recursive_mutex s_control;

// s_control taken with the platform's suspend and end signals held back: a task suspended or
// ended while it starts a timer (a supervisor restarting its watchdog timer, say) would keep the
// lock for good, and every later start, stop and delete would wait for it.
class ControlLock {
public:
    ControlLock() { s_control.lock(); }
    ~ControlLock() { s_control.unlock(); }
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    pal::QuietSignals quiet_;  // constructed before the lock is taken, restored after it is left
};

// The pool's lock: guards the timer list.
class ListLock {
public:
    // The handle is loaded once and kept, so that the destructor unlocks the same pool that was
    // locked here, even if s_pool has changed meanwhile.
    ListLock() : pool_(s_pool.load(std::memory_order_acquire)) {
        locked_ = pool_ != RTS_INVALID_HANDLE && MemPoolLock(pool_) == ERR_OK;
    }
    ~ListLock() {
        if (locked_) MemPoolUnlock(pool_);
    }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

    // Walk of the list (the lock held).
    SysTimerInfo* First() const {
        // Without a pool there is nothing to lock and nothing to walk: callers see an empty list
        // and need no check of their own.
        if (pool_ == RTS_INVALID_HANDLE) return nullptr;
        return InfoOf(static_cast<PoolHeader*>(pool_)->pUsedHead);
    }
    // A timer handle is the address of the record, and the pool's block header lies directly
    // before it. One header back from the record leads to the link to the next block.
    static SysTimerInfo* Next(SysTimerInfo* pTimer) { return InfoOf((reinterpret_cast<MemPoolBlockHeader*>(pTimer) - 1)->pNext); }

private:
    // The reverse step of Next: the record begins right after its header. A null header, at the
    // end of the list or in an empty one, becomes a null record, which ends the loops.
    static SysTimerInfo* InfoOf(MemPoolBlockHeader* header) {
        return header != nullptr ? reinterpret_cast<SysTimerInfo*>(header + 1) : nullptr;
    }
    MemPoolHandle pool_;
    bool locked_ = false;
};

bool IsInvalid(SysTimerHandle hTimer) { return hTimer == nullptr || hTimer == RTS_INVALID_HANDLE; }

SysTimerHandle FailHandle(RTS_RESULT* pResult, RTS_RESULT result) {
    RtsSetResult(pResult, result);
    return RTS_INVALID_HANDLE;
}

// On any result but ERR_OK the output stays untouched, so the caller can keep the priority the
// timer already has.
bool ReadPriority(RTS_UI32* pPriority) {
    RTS_I32 value = 0;
    if (SettgGetIntValue(SYSTIMER_SETTINGS_SECTION, SYSTIMER_KEY_PRIORITY, &value, 0, 0) != ERR_OK) return false;
    *pPriority = static_cast<RTS_UI32>(value);
    return true;
}

// Stops the timer and lets go of every source it still has; the caller holds the control lock.
void StopAll(SysTimerInfo* pTimer, systimer::SourceReap* pReap) {
    systimer::StopOnSource(pTimer, pReap, true);
}

}  // namespace

namespace systimer {

// Checks a handle by looking for its address in the list, so an unknown or stale pointer is
// compared but not dereferenced and gives null. The list lock is left on return. Callers that
// change the timer's source hold s_control around this call and their use of the record, because
// SysTimerDelete needs that lock to unlink it.
SysTimerInfo* Record(SysTimerHandle hTimer) {
    if (IsInvalid(hTimer)) return nullptr;
    // The timer of the running callback needs no walk (the exception dispatcher asks for it).
    if (hTimer == CurrentTimer()) return static_cast<SysTimerInfo*>(hTimer);
    ListLock lock;
    for (SysTimerInfo* p = lock.First(); p != nullptr; p = ListLock::Next(p)) {
        if (p == hTimer) return p;
    }
    return nullptr;
}

// The record must be out of the list and without a source by now. SysTimerDelete calls this
// directly, or MultimediaTick does when the timer was deleted from its own callback.
void PutRecord(SysTimerInfo* pTimer) { MemPoolPutBlock(pTimer); }

}  // namespace systimer

// ---------------------------------------------------------------------------------------------
// Creation and deletion

SysTimerHandle SysTimerCreateCallback(PFSYSTIMERCALLBACK pfCallback, RTS_UINTPTR param, RTS_UI32 iecCallback,
                                      RTS_UI64 ullIntervalNs, RTS_UI32 ulPriority,
                                      PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult) {
    // No type is needed yet, since SysTimerStart sets it from its own argument.
    return SysTimerCreateCallback2(pfCallback, param, iecCallback, ullIntervalNs, ulPriority, SYSTIMER_TYPE_NONE,
                                   pfExceptionHandler, pResult);
}

SysTimerHandle SysTimerCreateCallback2(PFSYSTIMERCALLBACK pfCallback, RTS_UINTPTR param, RTS_UI32 iecCallback,
                                       RTS_UI64 ullIntervalNs, RTS_UI32 ulPriority, RTS_UI32 ulType,
                                       PFSYSTIMEREXCEPTIONHANDLER pfExceptionHandler, RTS_RESULT* pResult) {
    // Priorities 0 to 255 are accepted; 256 is the first one refused.
    if (pfCallback == nullptr || ulPriority >= 256) return FailHandle(pResult, ERR_PARAMETER);
    MemPoolHandle pool = s_pool.load(std::memory_order_acquire);
    if (pool == RTS_INVALID_HANDLE) return FailHandle(pResult, ERR_NO_MEMORY);
    auto* timer = static_cast<SysTimerInfo*>(MemPoolGetBlock2(pool, 1, kOwner, nullptr));
    if (timer == nullptr) return FailHandle(pResult, ERR_NO_MEMORY);
    // The block comes zeroed.
    timer->pfCallback = pfCallback;
    timer->pfExceptionHandler = pfExceptionHandler;
    timer->callbackParam = param;
    // The record carries the parameter twice: in full width for the callback, and here its low 32
    // bits. 0x100000005 is kept as 5 in this field.
    timer->param = static_cast<RTS_UI32>(param);
    timer->priority = ulPriority;
    timer->intervalNs = ullIntervalNs;
    timer->type = ulType;
    timer->iecCallback = iecCallback;
    timer->startNs = 0;
    timer->follower = RTS_INVALID_HANDLE;
    timer->interruptEvent = RTS_INVALID_HANDLE;
    // Marks the timer as stopped. SysTimerStart takes any other value in this field for a running
    // timer and would do nothing, so a zeroed field is not relied on.
    SysTimerOpen(timer, nullptr);
    {
        ListLock lock;
        // Linked in last, when every field is set, so that a walk on another thread cannot meet a
        // half-filled record.
        MemPoolAppendUsedBlock(timer);
    }
    RtsSetResult(pResult, ERR_OK);
    return timer;
}

SysTimerHandle SysTimerCreateEvent(SysEventHandle, RTS_UI64, RTS_UI32, RTS_RESULT* pResult) {
    return FailHandle(pResult, ERR_NOT_IMPLEMENTED);
}

// Works on the record it is given without searching the list, because SysTimerCreateCallback2
// calls it before the record is linked in.
SysTimerHandle SysTimerOpen(SysTimerInfo* pTimer, RTS_RESULT* pResult) {
    if (pTimer == nullptr) return FailHandle(pResult, ERR_PARAMETER);
    systimer::StoreOsTimer(pTimer, SYSTIMER_NO_OS_TIMER);
    RtsSetResult(pResult, ERR_OK);
    return pTimer;
}

// Closing only stops the timer. The record stays in the list and the handle stays usable until
// SysTimerDelete.
RTS_RESULT SysTimerClose(SysTimerHandle hTimer) {
    if (IsInvalid(hTimer)) return ERR_PARAMETER;
    return SysTimerStop(hTimer);
}

// Works in three steps: stop the source and unlink the record under the locks, wait for the
// source's thread with the locks left, then release the record. Releasing earlier would let the
// pool hand out a block that a callback may still be using.
RTS_RESULT SysTimerDelete(SysTimerHandle hTimer) {
    systimer::SourceReap reap;
    SysTimerInfo* timer = nullptr;
    {
        ControlLock control;
        timer = systimer::Record(hTimer);
        if (timer == nullptr) return ERR_PARAMETER;
        // Stop and close in one: no source may keep running on a record that is going away.
        StopAll(timer, &reap);
        // The control lock comes first and the list lock second, as in DeletePool. Taking them the
        // other way round anywhere could deadlock.
        ListLock lock;
        MemPoolRemoveUsedBlock(timer);
    }
    // A thread source that could not be stopped still calls back with the record: it stays.
    if (!ReapOrKeep(reap)) return ERR_OK;
    // If the timer deletes itself from its multimedia callback, MultimediaTick still touches the
    // record after the callback returns. It then puts the record back itself; otherwise that
    // happens here at once.
    if (!systimer::DeferReleaseToCallbackEnd(timer)) systimer::PutRecord(timer);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Start, stop, interval

RTS_RESULT SysTimerStart(SysTimerHandle hTimer, RTS_UI32 ulType, RTS_UI32, RTS_UI32) {
    // Collects under the lock what has to be waited for; ReapOrKeep does the waiting after the
    // lock is left. Stop, interval changes and deletion follow the same pattern.
    systimer::SourceReap reap;
    RTS_RESULT result = ERR_OK;
    {
        ControlLock control;
        SysTimerInfo* timer = systimer::Record(hTimer);
        if (timer == nullptr) return ERR_PARAMETER;
        // Starting a running timer succeeds and changes nothing. As this stands before the check
        // of the type, even a different or unknown type is ignored then.
        if (systimer::LoadOsTimer(timer) != SYSTIMER_NO_OS_TIMER) return ERR_OK;
        if (ulType != SYSTIMER_TYPE_PERIODIC && ulType != SYSTIMER_TYPE_ONESHOT) return ERR_PARAMETER;
        timer->type = ulType;
        const RTS_UINTPTR param = timer->callbackParam;
        // Either value asks for the timer's own handle as callback parameter. The caller cannot
        // know the handle before creation, so it is filled in here. The placeholder is
        // overwritten, so a later start finds the real handle and leaves it.
        if (param == SYSTIMER_PARAM_OWN_HANDLE || param == 0xFFFFFFFFu) {
            timer->callbackParam = reinterpret_cast<RTS_UINTPTR>(timer);
            timer->param = static_cast<RTS_UI32>(timer->callbackParam);
        }
        result = systimer::StartOnSource(timer, &reap);
    }
    // Done whether or not the start succeeded, as the reap may hold a source in both cases. The
    // outcome does not change the result of the start.
    ReapOrKeep(reap);
    return result;
}

// ERR_OK means that the timer was known and told to stop. A source thread that could not be ended
// is not reported here but remembered in s_sourceKept.
RTS_RESULT SysTimerStop(SysTimerHandle hTimer) {
    systimer::SourceReap reap;
    {
        ControlLock control;
        SysTimerInfo* timer = systimer::Record(hTimer);
        if (timer == nullptr) return ERR_PARAMETER;
        RTS_UI32 priority = 0;
        // The configured priority, if there is one, replaces the timer's own at each stop. A timer
        // created with 5 under a setting of 10 has 10 after its first stop, so SysTimerFitTimer no
        // longer matches it with 5.
        if (ReadPriority(&priority)) timer->priority = priority;
        // The source the timer was started on, whatever the settings say now.
        systimer::StopOnSource(timer, &reap, false);
    }
    ReapOrKeep(reap);
    return ERR_OK;
}

RTS_RESULT SysTimerSetInterval(SysTimerHandle hTimer, RTS_UI64 ullIntervalNs) {
    systimer::SourceReap reap;
    RTS_RESULT result = ERR_OK;
    {
        ControlLock control;
        SysTimerInfo* timer = systimer::Record(hTimer);
        if (timer == nullptr) return ERR_PARAMETER;
        RTS_UI64 minimum = 0;
        // The minimum itself is allowed: with a minimum of 1000000 ns, 999999 is refused and
        // 1000000 is taken. There is no upper limit here.
        if (SysTimerGetMinPeriod_(&minimum) != ERR_OK || ullIntervalNs < minimum) return ERR_PARAMETER;
        // Stored before the timer's state is looked at: a stopped timer needs no more than this,
        // and its next start finds the new interval in the record.
        timer->intervalNs = ullIntervalNs;
        if (systimer::LoadOsTimer(timer) == SYSTIMER_NO_OS_TIMER) return ERR_OK;
        // Only the multimedia source can be restarted with a new interval while it runs. For the
        // other sources the caller gets this error, with the new interval already in the record.
        if (timer->source != SYSTIMER_SOURCE_MULTIMEDIA) return ERR_NOT_INITIALIZED;
        result = systimer::RestartMultimedia(timer, &reap);
    }
    ReapOrKeep(reap);
    return result;
}

RTS_RESULT SysTimerGetInterval(SysTimerHandle hTimer, RTS_UI64* pullIntervalNs) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr || pullIntervalNs == nullptr) return ERR_PARAMETER;
    *pullIntervalNs = timer->intervalNs;
    return ERR_OK;
}

RTS_RESULT SysTimerGetTimeStamp(SysTimerHandle hTimer, RTS_UI64* pullNs) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr || pullNs == nullptr) return ERR_PARAMETER;
    // Zero is the value given at creation and stands for no start time.
    if (timer->startNs == 0) return ERR_NOT_INITIALIZED;
    RTS_UI64 now = 0;
    if (SysTimeGetNs(&now) != ERR_OK) return ERR_FAILED;
    // Guards the unsigned subtraction: a clock at 5 with a start at 8 would give
    // 18446744073709551613 instead of -3.
    if (now < timer->startNs) return ERR_VALUE_OVERFLOW;
    *pullNs = now - timer->startNs;
    return ERR_OK;
}

// The minimum is the same for all timers, so the handle is not looked at and even an invalid one
// gets an answer.
RTS_RESULT SysTimerGetMinResolution(SysTimerHandle, RTS_UI64* pullNs) {
    if (pullNs == nullptr) return ERR_PARAMETER;
    if (SysTimerGetMinPeriod_(pullNs) != ERR_OK) {
        *pullNs = 0;
        return ERR_FAILED;
    }
    return ERR_OK;
}

// Both copies of the parameter must change together. A running native timer gets the new value at
// its next call, since it is read from the record each time. The placeholder for the own handle is
// replaced only when a stopped timer is started.
RTS_RESULT SysTimerSetCallbackParameter(SysTimerHandle hTimer, RTS_UINTPTR param) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr) return ERR_PARAMETER;
    timer->callbackParam = param;
    timer->param = static_cast<RTS_UI32>(param);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// The list

RTS_RESULT SysTimerSetResetFollowing(SysTimerHandle hTimer) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr) return ERR_PARAMETER;
    ListLock lock;
    SysTimerInfo* leader = nullptr;
    for (SysTimerInfo* p = lock.First(); p != nullptr; p = ListLock::Next(p)) {
        // Only timers whose callback is running now and whose priority value is smaller can lead.
        // For a timer of priority 10 with 3, 7 and 12 in their callbacks, 12 drops out and 7 wins
        // over 3.
        if ((systimer::LoadFlags(p) & SYSTIMER_FLAG_IN_CALLBACK) == 0 || p->priority >= timer->priority) continue;
        // The highest value below the timer's own; the later one on a tie.
        if (leader == nullptr || p->priority >= leader->priority) leader = p;
    }
    if (leader == nullptr) return ERR_FAILED;
    // A leader has room for one follower, so a later call that finds the same leader replaces the
    // earlier one. The follower is written before the flag that announces it.
    leader->follower = timer;
    systimer::SetFlags(leader, SYSTIMER_FLAG_HAS_FOLLOWER);
    return ERR_OK;
}

// A result of 0 can mean a mismatch or an unknown handle; only pResult tells them apart.
RTS_UI32 SysTimerFitTimer(SysTimerHandle hTimer, RTS_UI32 ulPriority, RTS_UI64 ullIntervalNs, RTS_RESULT* pResult) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RtsSetResult(pResult, ERR_OK);
    return timer->priority == ulPriority && timer->intervalNs == ullIntervalNs ? 1 : 0;
}

// Gives the first match in list order; several timers may share the same priority and interval.
SysTimerHandle SysTimerExistsTimer(RTS_UI32 ulPriority, RTS_UI64 ullIntervalNs, RTS_RESULT* pResult) {
    ListLock lock;
    for (SysTimerInfo* p = lock.First(); p != nullptr; p = ListLock::Next(p)) {
        if (p->priority == ulPriority && p->intervalNs == ullIntervalNs) {
            RtsSetResult(pResult, ERR_OK);
            return p;
        }
    }
    return FailHandle(pResult, ERR_NO_OBJECT);
}

SysTimerHandle SysTimerGetFirst(RTS_RESULT* pResult) {
    ListLock lock;
    SysTimerInfo* first = lock.First();
    if (first == nullptr) return FailHandle(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return first;
}

// Each call takes the lock anew and searches from the head, so the list may change between two
// calls. ERR_NO_OBJECT is the regular end of a walk; ERR_PARAMETER means that the timer the walk
// stood on has gone from the list.
SysTimerHandle SysTimerGetNext(SysTimerHandle hTimer, RTS_RESULT* pResult) {
    if (IsInvalid(hTimer)) return FailHandle(pResult, ERR_PARAMETER);
    ListLock lock;
    SysTimerInfo* at = lock.First();
    while (at != nullptr && at != hTimer) at = ListLock::Next(at);
    // A handle that is not in the list has no next.
    if (at == nullptr) return FailHandle(pResult, ERR_PARAMETER);
    SysTimerInfo* next = ListLock::Next(at);
    if (next == nullptr) return FailHandle(pResult, ERR_NO_OBJECT);
    RtsSetResult(pResult, ERR_OK);
    return next;
}

// Returns null for an unknown handle, unlike the functions that return a handle and answer
// RTS_INVALID_HANDLE.
SysTimerInfo* SysTimerGetInfo(SysTimerHandle hTimer, RTS_RESULT* pResult) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    RtsSetResult(pResult, timer != nullptr ? ERR_OK : ERR_PARAMETER);
    return timer;
}

SysTimerHandle SysTimerGetCurrent(RTS_RESULT* pResult) {
    // Per thread: a timer whose callback runs on another thread is not the caller's (its try
    // frames must not be linked into this thread's).
    SysTimerInfo* timer = systimer::CurrentTimer();
    // MultimediaTick is what makes a timer current. A callback run by InterruptThread, TickThread
    // or SysTimerCallCallback does not do so by itself and gets ERR_NOT_SUPPORTED here.
    if (timer == nullptr || (systimer::LoadFlags(timer) & SYSTIMER_FLAG_IN_CALLBACK) == 0) {
        return FailHandle(pResult, ERR_NOT_SUPPORTED);
    }
    RtsSetResult(pResult, ERR_OK);
    return timer;
}

// Runs the callback at once on the caller's thread, whether or not the timer is started. Unlike a
// multimedia tick it sets up no exception frame and does not set the in-callback flag.
RTS_RESULT SysTimerCallCallback(SysTimerHandle hTimer) {
    SysTimerInfo* timer = systimer::Record(hTimer);
    if (timer == nullptr) return ERR_PARAMETER;
    systimer::CallCallback(timer);
    return ERR_OK;
}

// The exception component calls this, as registered in HookFunction, to find the timer behind a
// 32-bit OS handle and pass the fault to its handler. ERR_FAILED means that no timer with a
// handler matched.
RTS_RESULT SysTimerGenerateException(RTS_UI32 ulOSHandle, RTS_UI32 ulCode, SysCpuContext context) {
    SysTimerInfo* found = nullptr;
    {
        ListLock lock;
        for (SysTimerInfo* p = lock.First(); p != nullptr && found == nullptr; p = ListLock::Next(p)) {
            if (p->pfExceptionHandler == nullptr) continue;
            const auto address = reinterpret_cast<RTS_UINTPTR>(p);
            const RTS_UI32 osTimer = systimer::LoadOsTimer(p);
            // The handle is an address and can only be compared if it fits in 32 bits. A record at
            // 0x100001000 would otherwise be cut to 0x1000 and match a value that is not its own.
            const bool byHandle = address <= 0xFFFFFFFFu && static_cast<RTS_UI32>(address) == ulOSHandle;
            // Stopped timers all hold SYSTIMER_NO_OS_TIMER, so that value must not identify one of
            // them.
            const bool byOsTimer = osTimer != SYSTIMER_NO_OS_TIMER && osTimer == ulOSHandle;
            if (byHandle || byOsTimer) found = p;
        }
    }
    if (found == nullptr) return ERR_FAILED;
    // Called after the list lock is left, so that the handler may use timer functions which take
    // that lock themselves.
    return found->pfExceptionHandler(found, ulCode, context.IP, context.BP, context.SP);
}

RTS_RESULT SysTimerGetContext(SysTimerHandle, SysCpuContext* pContext) {
    // No context is recorded for timers: the caller gets zeros and ERR_OK, whatever the handle.
    if (pContext != nullptr) *pContext = SysCpuContext{0, 0, 0};
    return ERR_OK;
}

RTS_RESULT SysTimerMaxTimer(RTS_UI32*) { return ERR_NOT_IMPLEMENTED; }

RTS_RESULT SysTimerRegisterBasePointer(SysTimerHandle, RTS_UINTPTR) { return ERR_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------------------------
// Component frame

namespace {

RTS_RESULT CreatePool() {
    // A pool kept from the last end is used as it is. Building a new one over the same memory
    // would overwrite records that a remaining source thread still reads.
    if (s_pool.load() != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    MemPoolHandle pool = MemPoolCreateStatic(sizeof(SysTimerInfo), sizeof(s_poolMemory), s_poolMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result;
    s_pool.store(pool);
    return ERR_OK;
}

// No source may outlive the pool: timers still running at the end are stopped first.
void DeletePool() {
    if (s_pool.load() == RTS_INVALID_HANDLE) return;
    // Stops one timer per round and then searches again from the head, because both locks are left
    // for the wait and the list may have changed by then.
    for (;;) {
        systimer::SourceReap reap;
        {
            ControlLock control;
            ListLock lock;
            SysTimerInfo* running = nullptr;
            for (SysTimerInfo* p = lock.First(); p != nullptr && running == nullptr; p = ListLock::Next(p)) {
                // A timer can be marked as stopped and still have a source attached, so both
                // fields are tested. StopAll has to clear both, or the loop would find the same
                // timer for ever.
                if (systimer::LoadOsTimer(p) != SYSTIMER_NO_OS_TIMER || p->pSource != nullptr) running = p;
            }
            if (running == nullptr) break;
            StopAll(running, &reap);
        }
        ReapOrKeep(reap);
    }
    // The mark is cleared as it is read, so that the next end decides afresh whether the pool can
    // go.
    if (s_sourceKept.exchange(false)) return;
    // The handle is withdrawn before the pool is deleted, so that calls arriving from now on find
    // no pool.
    MemPoolHandle pool = s_pool.exchange(RTS_INVALID_HANDLE);
    MemPoolDelete(pool, kOwner);
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_PREINIT2: {
            RTS_RESULT result = CreatePool();
            if (result != ERR_OK) {
                LogAdd(STD_LOGGER, CMPID_SysTimer, LOG_ERROR, result, 0, "Timer pool could not be created");
                return result;
            }
            // Registered only once the pool exists, so a failed start leaves no handler behind.
            SysExceptRegisterInterface(SysTimerGenerateException);
            return ERR_OK;
        }
        case CH_POSTEXIT2:
            systimer::ForgetIecTimers();
            DeletePool();
            // Comes after DeletePool, because callbacks may still fault while their timers are
            // being stopped.
            SysExceptUnregisterInterface(SysTimerGenerateException);
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

// Native table: 25 rows.
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(SysTimerCreateCallback, 0, 0),
    RTS_EXPORT_ROW(SysTimerCreateCallback2, 0, 0),
    RTS_EXPORT_ROW(SysTimerCreateEvent, 0, 0),
    RTS_EXPORT_ROW(SysTimerDelete, 0, 0),
    RTS_EXPORT_ROW(SysTimerOpen, 0, 0),
    RTS_EXPORT_ROW(SysTimerClose, 0, 0),
    RTS_EXPORT_ROW(SysTimerStart, 0, 0),
    RTS_EXPORT_ROW(SysTimerStop, 0, 0),
    RTS_EXPORT_ROW(SysTimerSetInterval, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetInterval, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetTimeStamp, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetMinResolution, 0, 0),
    RTS_EXPORT_ROW(SysTimerSetCallbackParameter, 0, 0),
    RTS_EXPORT_ROW(SysTimerSetResetFollowing, 0, 0),
    RTS_EXPORT_ROW(SysTimerExistsTimer, 0, 0),
    RTS_EXPORT_ROW(SysTimerFitTimer, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetFirst, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetNext, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetInfo, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetCurrent, 0, 0),
    RTS_EXPORT_ROW(SysTimerCallCallback, 0, 0),
    RTS_EXPORT_ROW(SysTimerGenerateException, 0, 0),
    RTS_EXPORT_ROW(SysTimerGetContext, 0, 0),
    RTS_EXPORT_ROW(SysTimerMaxTimer, 0, 0),
    RTS_EXPORT_ROW(SysTimerRegisterBasePointer, 0, 0),
    RTS_EXPORT_END,
};
// 25 functions and the end row. Adding or removing an export means changing this number as well,
// or the build stops here.
static_assert(sizeof(s_nativeTable) / sizeof(s_nativeTable[0]) == 25 + 1);

}  // namespace

// The IEC table lives with the IEC functions (SysTimerIec.cpp).
extern const ApiExportRow g_sysTimerIecTable[];

namespace {
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(g_sysTimerIecTable, s_nativeTable); }
RTS_RESULT ImportFunctions() {
    systimer::IecCall().Bind(s_cm);
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_SysTimer; }
}  // namespace

extern "C" RTS_RESULT SysTimer__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_SysTimer, ExportFunctions, GetVersion, HookFunction, ImportFunctions});
}
