// CM's events, the operation query, the exit request, debug output, simple locks and profiling.
#include "CMPrivate.h"

#include "CmpEventMgrItf.h"
#include "SysOutItf.h"
#include "SysSemItf.h"

namespace cm {
namespace {

// Creation order of CM's events.
constexpr RTS_UI32 kEventIds[] = {CMEVT_SHUTDOWN, CMEVT_EXIT_COMM,       CMEVT_COMM_DRAIN, CMEVT_EXIT_TASKS,
                                  CMEVT_EXIT2,    CMEVT_EXIT3,           CMEVT_OPERATION_QUERY, CMEVT_RESERVED};
constexpr size_t kEventCount = sizeof(kEventIds) / sizeof(kEventIds[0]);

// Slot i holds the handle of kEventIds[i]. Every slot starts as RTS_INVALID_HANDLE, so a lookup
// before CreateEvents or after DeleteEvents yields that value and not an indeterminate one.
struct EventHandles {
    std::array<std::atomic<RTS_HANDLE>, kEventCount> handles;
    EventHandles() {
        for (auto& handle : handles) handle.store(RTS_INVALID_HANDLE);
    }
};

std::array<std::atomic<RTS_HANDLE>, kEventCount>& Events() {
    return Lasting<EventHandles>().handles;
}

// Linear search over the id table; an id that is not in it gives RTS_INVALID_HANDLE, the same
// answer as an event that has not been created.
RTS_HANDLE EventHandle(RTS_UI32 eventId) {
    for (size_t i = 0; i < kEventCount; ++i) {
        if (kEventIds[i] == eventId) return Events()[i].load();
    }
    return RTS_INVALID_HANDLE;
}

}  // namespace

// A failed creation does not stop the loop: the remaining events are still attempted, and pResult
// receives the first error. If the third and fifth fail, the third's code is reported.
void CreateEvents(RTS_RESULT* pResult) {
    RTS_RESULT first = ERR_OK;
    for (size_t i = 0; i < kEventCount; ++i) {
        RTS_RESULT result = ERR_OK;
        RTS_HANDLE handle = EventCreate(kEventIds[i], CMPID_CM, &result);
        Events()[i].store(handle);
        if (first == ERR_OK && result != ERR_OK) first = result;
    }
    RtsSetResult(pResult, first);
}

void DeleteEvents() {
    for (auto& event : Events()) {
        // The exchange empties the slot in the same step that reads it, so a repeated or
        // concurrent call cannot delete one handle twice.
        RTS_HANDLE handle = event.exchange(RTS_INVALID_HANDLE);
        if (handle != RTS_INVALID_HANDLE) EventDelete(handle);
    }
}

void PostShutdownEvent(RTS_UI32 eventId) {
    CMEventShutdownParam param{0};
    EventPost2(EventHandle(eventId), CMEVTPARAMID_Shutdown, CMEVTPARAM_Shutdown_VERSION, &param);
}

// The answer comes back in the query record itself, read once the post has returned. bBusy starts
// at 0, so without an answer the result is false.
bool PostDrainQuery(RTS_UI32 bFinal) {
    CMCommDrainQuery query{bFinal, 0};
    EventPost2(EventHandle(CMEVT_COMM_DRAIN), CMEVTPARAMID_CommDrain, CMEVTPARAM_CommDrain_VERSION, &query);
    return query.bBusy != 0;
}

}  // namespace cm

using namespace cm;

// ERR_OK means the operation is disabled, ERR_FAILED that nobody disabled it. With the setting at
// 0 no event is posted and *pDisablingCmpId stays untouched; otherwise it is written, 0 when not
// disabled.
RTS_RESULT CMIsOperationDisabled(RTS_UI32 cmpId, RTS_UI32 operationId, RTS_UI32* pDisablingCmpId) {
    if (S().disablingOperations.load() == 0) return ERR_NOT_SUPPORTED;
    CMOperationQuery query{cmpId, operationId, 0, 0};
    EventPost2(EventHandle(CMEVT_OPERATION_QUERY), CMEVTPARAMID_OperationQuery, CMEVTPARAM_OperationQuery_VERSION,
               &query);
    if (query.bDisabled) {
        if (pDisablingCmpId != nullptr) *pDisablingCmpId = query.DisablingCmpId;
        return ERR_OK;
    }
    if (pDisablingCmpId != nullptr) *pDisablingCmpId = 0;
    return ERR_FAILED;
}

RTS_RESULT CMSetExit(void) {
    // Only raises the flag that CMGetExit reports; the shutdown itself is not started here.
    S().exitFlag.store(1);
    return ERR_OK;
}

RTS_UI32 CMGetExit(void) { return S().exitFlag.load(); }

RTS_RESULT CMDebugOut(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    RTS_RESULT result = CMDebugOutArg(pszFormat, args);
    va_end(args);
    return result;
}

RTS_RESULT CMDebugOutArg(const char* pszFormat, va_list args) {
    if (pszFormat == nullptr) return ERR_PARAMETER;
    // The text unchanged, cut to the 511 characters a debug-output line holds.
    return SysOutVPrintf(pszFormat, args);
}

RTS_HANDLE CMLockCreate(RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return SysSemCreate(pResult);
}

// Unlike enter and leave, this does not depend on lockUsable, so a lock can also be deleted while
// locking is off.
RTS_RESULT CMLockDelete(RTS_HANDLE hLock) {
    if (hLock == RTS_INVALID_HANDLE) return ERR_OK;
    return SysSemDelete(hLock);
}

RTS_RESULT CMLockEnter(RTS_HANDLE hLock) {
    // Before CH_PREINIT and after CH_POSTEXIT the runtime is single-threaded: nothing to lock.
    if (!S().lockUsable.load()) return ERR_NOT_INITIALIZED;
    if (hLock == RTS_INVALID_HANDLE) return ERR_NOT_SUPPORTED;
    return SysSemEnter(hLock);
}

// Same checks in the same order as CMLockEnter, so while lockUsable is false both calls are
// refused alike and stay paired.
RTS_RESULT CMLockLeave(RTS_HANDLE hLock) {
    if (!S().lockUsable.load()) return ERR_NOT_INITIALIZED;
    if (hLock == RTS_INVALID_HANDLE) return ERR_NOT_SUPPORTED;
    return SysSemLeave(hLock);
}

RTS_RESULT CMProfiling(RTS_UINTPTR /*ulIgnored*/) { return ERR_OK; }
