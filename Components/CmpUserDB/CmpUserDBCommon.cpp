/*
 * Wraps the runtime's pools, semaphores and events for components that keep their records in
 * static memory. Creation and deletion share a handle owned by the caller, in which
 * RTS_INVALID_HANDLE means nothing to release, so a second delete does nothing. The
 * reset-to-origin event works alike through an atomic slot that registering fills and
 * unregistering empties.
 */
#include "CmpUserDBCommon.h"

#include "SysSemItf.h"

namespace userdbcommon {

namespace {

constexpr RTS_UI32 kCmpIdDevice = 14;
constexpr RTS_UI32 kEventResetOrigin = 0x10002;
constexpr RTS_UI32 kKeepUserManagement = 0x1;

}  // namespace

MemPoolHandle CreatePool(RTS_UI32 blockSize, RTS_UI8* memory, RTS_UI32 memorySize, RTS_RESULT* pResult) {
    const MemPoolOptions options{MEMPOOL_FLAG_STATIC | MEMPOOL_FLAG_NO_LOCK, nullptr, blockSize, memorySize,
                                 reinterpret_cast<RTS_UINTPTR>(memory)};
    return MemPoolCreate(&options, pResult);
}

void DeletePool(MemPoolHandle& hPool, const char* pszOwner) {
    if (hPool != RTS_INVALID_HANDLE) MemPoolDelete(hPool, pszOwner);
    hPool = RTS_INVALID_HANDLE;
}

RTS_RESULT CreateLock(RTS_HANDLE& hLock) {
    RTS_RESULT result = ERR_OK;
    hLock = SysSemCreate(&result);
    if (hLock != RTS_INVALID_HANDLE) return ERR_OK;
    // An invalid handle reported with ERR_OK becomes ERR_NO_MEMORY, so success always comes with a
    // lock.
    return result != ERR_OK ? result : ERR_NO_MEMORY;
}

void DeleteLock(RTS_HANDLE& hLock) {
    if (hLock != RTS_INVALID_HANDLE) SysSemDelete(hLock);
    hLock = RTS_INVALID_HANDLE;
}

ScopedLock::ScopedLock(RTS_HANDLE hLock) : lock_(hLock) {
    if (lock_ != RTS_INVALID_HANDLE) SysSemEnter(lock_);
}

ScopedLock::~ScopedLock() {
    if (lock_ != RTS_INVALID_HANDLE) SysSemLeave(lock_);
}

void RegisterResetOrigin(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hEvent = EventOpen(kEventResetOrigin, kCmpIdDevice, &result);
    if (hEvent == RTS_INVALID_HANDLE || result != ERR_OK) return;
    if (EventRegisterCallbackFunction(hEvent, pfCallback, 0) != ERR_OK) {
        // A failed registration leaves no open event behind, and the slot stays as it was.
        EventClose(hEvent);
        return;
    }
    slot.store(hEvent);
}

void UnregisterResetOrigin(std::atomic<RTS_HANDLE>& slot, PFEVENTCALLBACKFUNCTION pfCallback) {
    // The exchange hands the handle to one caller only, so two calls cannot both close it.
    const RTS_HANDLE hEvent = slot.exchange(RTS_INVALID_HANDLE);
    if (hEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction(hEvent, pfCallback);
    EventClose(hEvent);
}

bool ResetsUserManagement(const EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != kEventResetOrigin) return false;
    const auto* flags = static_cast<const RTS_UI32*>(pEventParam->pParameter);
    // Flags 0 or 2 reset the user management, 1 or 3 keep it.
    return flags == nullptr || (*flags & kKeepUserManagement) == 0;
}

}  // namespace userdbcommon
