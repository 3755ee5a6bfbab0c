// The driver registry: registration and unregistration, enumeration, properties, the user
// locks, and the exception handler that frees a driver whose call a fault interrupted.
//
// The I/O calls of the task cycle find their driver's record without a lock. A record that
// leaves the registry is therefore only unlinked at once; its memory goes back to the pool (and
// a driver object handed over with it to its owner) once no thread is inside a call that may
// still stand on it: every such call holds a pin for its whole length.
#include "CmpIoMgrInternal.h"

#include "CmpMemPoolItf.h"
#include "SysExceptItf.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace iomgr {

namespace {

constexpr RTS_UI32 kStaticDrivers = 5;
alignas(8) RTS_UI8 s_driverMemory[MEMPOOL_STATIC_SIZE(kStaticDrivers, sizeof(IoDrvInstance))];

// The calling thread's pin: counted once in State::pins however deep the thread nests.
struct ThreadPin {
    RTS_I32 depth = 0;
    RTS_UINTPTR frame = 0;  // where the outermost pinned call's guard lives
    ~ThreadPin() {
        if (depth > 0) S().pins.fetch_sub(1);
    }
};
thread_local ThreadPin t_pin;

void Publish(IoDrvInstance*& link, IoDrvInstance* value) { __atomic_store_n(&link, value, __ATOMIC_SEQ_CST); }

void DestroyRecord(IoDrvInstance* pRecord) {
    ObjectBase* pDriver = pRecord->pDriver;
    PFIoMgrReleaseDriver pfRelease = pRecord->pfRelease;
    pRecord->~IoDrvInstance();
    MemPoolPutBlock(pRecord);
    if (pfRelease != nullptr) pfRelease(pDriver);
}

IoDrvInstance* FindRegistered(const ObjectBase* pDriver) {
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (p->pDriver == pDriver) return p;
    }
    return nullptr;
}

bool PoolExists() { return S().hDriverPool != RTS_INVALID_HANDLE; }

}  // namespace

PinGuard::PinGuard() {
    ThreadPin& t = t_pin;
    const auto frame = reinterpret_cast<RTS_UINTPTR>(this);
    // A guard at or above the frame of the outermost one cannot be nested in it: that call was
    // left by a fault without its guard's end. Its pin still counts and becomes this one's.
    if (t.depth > 0 && frame >= t.frame) {
        t.depth = 1;
        t.frame = frame;
        return;
    }
    if (t.depth++ == 0) {
        t.frame = frame;
        S().pins.fetch_add(1);
    }
}

PinGuard::~PinGuard() {
    ThreadPin& t = t_pin;
    if (t.depth > 0 && --t.depth == 0) S().pins.fetch_sub(1);
}

DriverPoolLock::DriverPoolLock() : held_(MemPoolLock(S().hDriverPool) == ERR_OK) {}
DriverPoolLock::~DriverPoolLock() {
    if (held_) MemPoolUnlock(S().hDriverPool);
}
void DriverPoolLock::Release() {
    if (held_) MemPoolUnlock(S().hDriverPool);
    held_ = false;
}
void DriverPoolLock::Retake() {
    if (!held_) held_ = MemPoolLock(S().hDriverPool) == ERR_OK;
}

IoDrvInstance* FirstDriver() { return S().driverHead.load(); }

IoDrvInstance* FindDriver(const ObjectBase* pDriver, RTS_RESULT* pResult) {
    if (!PoolExists()) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    IoDrvInstance* p = ValidDriver(pDriver) ? FindRegistered(pDriver) : nullptr;
    RtsSetResult(pResult, p != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return p;
}

void DriverName(IoDrvInstance* pRecord, char* pszName, RTS_SIZE size) {
    const char* name = "Unknown";
    IoDrvInfo* pInfo = nullptr;
    IoDrvInterface* pItf = pRecord != nullptr ? pRecord->pIoDrvItf : nullptr;
    if (pItf != nullptr && pItf->IoDrvGetInfo != nullptr && pItf->pBase != nullptr &&
        pItf->IoDrvGetInfo(pItf->pBase->hInstance, &pInfo) == ERR_OK && pInfo != nullptr &&
        memchr(pInfo->szDriverName, 0, sizeof(pInfo->szDriverName)) != nullptr) {
        name = pInfo->szDriverName;
    }
    snprintf(pszName, size, "%s", name);
}

void ReclaimRetired() {
    State& s = S();
    if (!PoolExists()) return;
    IoDrvInstance* reclaim = nullptr;
    {
        DriverPoolLock lock;
        // The records were unlinked before this look at the pins: a call pinned after it starts
        // from the head and cannot reach them.
        if (s.retired == nullptr || s.walksUnderLock > 0 || s.pins.load() != 0) return;
        reclaim = s.retired;
        s.retired = nullptr;
    }
    while (reclaim != nullptr) {
        IoDrvInstance* next = reclaim->pNextRetired;
        DestroyRecord(reclaim);
        reclaim = next;
    }
}

RTS_RESULT CreateDriverPool() {
    State& s = S();
    if (s.hDriverPool != RTS_INVALID_HANDLE) return ERR_OK;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE pool = MemPoolCreateStatic(sizeof(IoDrvInstance), sizeof(s_driverMemory), s_driverMemory, &result);
    if (pool == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    s.hDriverPool = pool;
    s.driverHead.store(nullptr);
    s.driverTail = nullptr;
    s.retired = nullptr;
    s.walksUnderLock = 0;
    return ERR_OK;
}

// At CH_EXIT no task runs any more: every record goes, registered or retired.
void DeleteDriverPool() {
    State& s = S();
    if (s.hDriverPool == RTS_INVALID_HANDLE) return;
    IoDrvInstance* p = s.driverHead.exchange(nullptr);
    while (p != nullptr) {
        IoDrvInstance* next = p->pNext;
        p->pfRelease = nullptr;
        DestroyRecord(p);
        p = next;
    }
    for (IoDrvInstance* r = s.retired; r != nullptr;) {
        IoDrvInstance* next = r->pNextRetired;
        DestroyRecord(r);
        r = next;
    }
    s.retired = nullptr;
    s.driverTail = nullptr;
    MemPoolDelete(s.hDriverPool, CMPIOMGR_NAME);
    s.hDriverPool = RTS_INVALID_HANDLE;
}

RTS_UINTPTR CallerToken() {
    RTS_RESULT result = ERR_FAILED;
    IecTask* pTask = IecTaskGetCurrent(&result);
    if (result == ERR_OK && pTask != nullptr && pTask != reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE)) {
        return reinterpret_cast<RTS_UINTPTR>(pTask);
    }
    return ThreadToken();
}

void* QueryDriver(ObjectBase* pDriver, RTS_UI32 ulItfId, RTS_RESULT* pResult) {
    if (!ValidDriver(pDriver) || pDriver->QueryInterface == nullptr) {
        RtsSetResult(pResult, ERR_NOT_SUPPORTED);
        return nullptr;
    }
    return pDriver->QueryInterface(pDriver, ulItfId, pResult);
}

void ReleaseDriver(ObjectBase* pDriver) {
    if (ValidDriver(pDriver) && pDriver->Release != nullptr) pDriver->Release(pDriver);
}

}  // namespace iomgr

using namespace iomgr;

// ---------------------------------------------------------------------------------------------
// Registration

IoDrvInstance* IoMgrRegisterInstance(ObjectBase* pDriver, RTS_RESULT* pResult) {
    return IoMgrRegisterInstance2(pDriver, 0, pResult);
}

IoDrvInstance* IoMgrRegisterInstance2(ObjectBase* pDriver, RTS_UI32 bIecDriver, RTS_RESULT* pResult) {
    auto* const invalid = reinterpret_cast<IoDrvInstance*>(RTS_INVALID_HANDLE);
    State& s = S();
    if (s.hDriverPool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return invalid;
    }
    if (!ValidDriver(pDriver)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return invalid;
    }
    ReclaimRetired();
    void* block = MemPoolGetBlock2(s.hDriverPool, 1, CMPIOMGR_NAME, nullptr);
    if (block == nullptr) {
        RtsSetResult(pResult, ERR_NO_MEMORY);
        return invalid;
    }
    auto* pRecord = new (block) IoDrvInstance{};
    pRecord->pDriver = pDriver;
    pRecord->bIecDriver = bIecDriver;
    pRecord->pIoDrvItf = static_cast<IoDrvInterface*>(QueryDriver(pDriver, IO_ITF_DRIVER, nullptr));
    // The answer of QueryInterface counted a reference; the registry keeps none.
    if (pRecord->pIoDrvItf != nullptr) ReleaseDriver(pDriver);
    {
        DriverPoolLock lock;
        // An object registered already (by the component manager's hook and by the driver itself)
        // stays one driver: a second record would call it twice per update and outlive the object
        // after its one unregistration.
        if (IoDrvInstance* existing = FindRegistered(pDriver)) {
            pRecord->~IoDrvInstance();
            MemPoolPutBlock(pRecord);
            RtsSetResult(pResult, ERR_OK);
            return existing;
        }
        if (s.driverTail == nullptr) {
            s.driverHead.store(pRecord);
        } else {
            Publish(s.driverTail->pNext, pRecord);
        }
        s.driverTail = pRecord;
    }
    RtsSetResult(pResult, ERR_OK);
    return pRecord;
}

RTS_RESULT IoMgrUnregisterInstanceAndRelease(ObjectBase* pDriver, PFIoMgrReleaseDriver pfRelease) {
    State& s = S();
    if (pDriver == nullptr) return ERR_PARAMETER;
    if (s.hDriverPool == RTS_INVALID_HANDLE) return ERR_NOT_INITIALIZED;
    {
        DriverPoolLock lock;
        IoDrvInstance* previous = nullptr;
        IoDrvInstance* pRecord = FirstDriver();
        while (pRecord != nullptr && pRecord->pDriver != pDriver) {
            previous = pRecord;
            pRecord = pRecord->pNext;
        }
        if (pRecord == nullptr) return ERR_PARAMETER;
        // Walkers standing on the record still find their way on through its own link.
        if (previous == nullptr) {
            s.driverHead.store(pRecord->pNext);
        } else {
            Publish(previous->pNext, pRecord->pNext);
        }
        if (s.driverTail == pRecord) s.driverTail = previous;
        pRecord->pfRelease = pfRelease;
        pRecord->pNextRetired = s.retired;
        s.retired = pRecord;
    }
    DropScan(pDriver);
    ReclaimRetired();
    return ERR_OK;
}

RTS_RESULT IoMgrUnregisterInstance(ObjectBase* pDriver) { return IoMgrUnregisterInstanceAndRelease(pDriver, nullptr); }

// ---------------------------------------------------------------------------------------------
// Enumeration

ObjectBase* IoMgrGetFirstDriverInstance(RTS_UI32* pbIecDriver, RTS_RESULT* pResult) {
    if (!PoolExists()) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    DriverPoolLock lock;
    IoDrvInstance* first = FirstDriver();
    if (first == nullptr) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    if (pbIecDriver != nullptr) *pbIecDriver = first->bIecDriver;
    RtsSetResult(pResult, ERR_OK);
    return first->pDriver;
}

ObjectBase* IoMgrGetNextDriverInstance(ObjectBase* pPrevDriver, RTS_UI32* pbIecDriver, RTS_RESULT* pResult) {
    if (!PoolExists()) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    if (pPrevDriver == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    DriverPoolLock lock;
    IoDrvInstance* previous = FindDriver(pPrevDriver);
    IoDrvInstance* next = previous != nullptr ? previous->pNext : nullptr;
    if (next == nullptr) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return nullptr;
    }
    if (pbIecDriver != nullptr) *pbIecDriver = next->bIecDriver;
    RtsSetResult(pResult, ERR_OK);
    return next->pDriver;
}

// ---------------------------------------------------------------------------------------------
// Properties

namespace {

RTS_UI32 Allowed(RTS_UI32 ulProperties) {
    if (S().fullConsistency.load()) ulProperties &= ~IODRV_PROP_OVERLAP;
    return ulProperties & IODRV_PROP_ALL;
}

}  // namespace

RTS_RESULT IoMgrSetDriverProperties(ObjectBase* pDriver, RTS_UI32 ulProperties) {
    ulProperties = Allowed(ulProperties);
    if (ulProperties == 0) return ERR_NOT_SUPPORTED;
    bool diagnosis = false;
    {
        PinGuard pin;
        IoDrvInstance* pRecord = FindDriver(pDriver);
        if (pRecord == nullptr) return ERR_FAILED;
        // Diagnosis polling, once asked for, stays.
        RTS_UI32 old = Load(pRecord->Properties);
        RTS_UI32 wanted;
        do {
            wanted = ulProperties | (old & IODRV_PROP_DIAGNOSIS);
        } while (!__atomic_compare_exchange_n(&pRecord->Properties, &old, wanted, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST));
        diagnosis = (wanted & IODRV_PROP_DIAGNOSIS) != 0;
    }
    if (diagnosis) StartDiagnosisTaskIfAllowed();
    return ERR_OK;
}

RTS_RESULT IoMgrSetDriverProperty(ObjectBase* pDriver, RTS_UI32 ulProperty, RTS_UI32 bSet) {
    {
        PinGuard pin;
        IoDrvInstance* pRecord = FindDriver(pDriver);
        if (pRecord == nullptr) return ERR_FAILED;
        ulProperty = Allowed(ulProperty);
        if (ulProperty == 0) return ERR_NOT_SUPPORTED;
        if (bSet == 0) {
            ClearBits(pRecord->Properties, ulProperty);
            return ERR_OK;
        }
        SetBits(pRecord->Properties, ulProperty);
    }
    if ((ulProperty & IODRV_PROP_DIAGNOSIS) != 0) StartDiagnosisTaskIfAllowed();
    return ERR_OK;
}

RTS_RESULT IoMgrGetDriverProperties(ObjectBase* pDriver, RTS_UI32** ppulProperties) {
    if (ppulProperties == nullptr) return ERR_PARAMETER;
    PinGuard pin;
    IoDrvInstance* pRecord = FindDriver(pDriver);
    if (pRecord == nullptr) return ERR_FAILED;
    *ppulProperties = &pRecord->Properties;
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// User locks and the exception handler

RTS_RESULT IoMgrLockEnter(ObjectBase* pDriver, RTS_UI32 ulFlags) {
    if (pDriver == nullptr || (ulFlags & (IOMGR_USER_LOCK_1 | IOMGR_USER_LOCK_2)) == 0) return ERR_PARAMETER;
    PinGuard pin;
    IoDrvInstance* pRecord = FindDriver(pDriver);
    if (pRecord == nullptr) return ERR_FAILED;
    if ((ulFlags & IOMGR_USER_LOCK_1) != 0) pRecord->userLock1.Enter();
    if ((ulFlags & IOMGR_USER_LOCK_2) != 0) pRecord->userLock2.Enter();
    return ERR_OK;
}

namespace {

bool HoldsUserLock(const IoDrvInstance* pRecord, RTS_UI32 ulFlags) {
    return ((ulFlags & IOMGR_USER_LOCK_1) != 0 && pRecord->userLock1.HeldByCaller()) ||
           ((ulFlags & IOMGR_USER_LOCK_2) != 0 && pRecord->userLock2.HeldByCaller());
}

// The record of the driver whose user lock the caller leaves: the registered one, or one that left
// the registry while the caller held its lock (others may wait for it, and the record goes back
// only once they are out). The caller holds a pin, so no retired record goes back meanwhile.
IoDrvInstance* RecordToLeave(const ObjectBase* pDriver, RTS_UI32 ulFlags) {
    IoDrvInstance* pRecord = FindDriver(pDriver);
    if (pRecord != nullptr && HoldsUserLock(pRecord, ulFlags)) return pRecord;
    DriverPoolLock lock;
    for (IoDrvInstance* r = S().retired; r != nullptr; r = r->pNextRetired) {
        if (r->pDriver == pDriver && HoldsUserLock(r, ulFlags)) return r;
    }
    return pRecord;
}

}  // namespace

RTS_RESULT IoMgrLockLeave(ObjectBase* pDriver, RTS_UI32 ulFlags) {
    if (pDriver == nullptr || (ulFlags & (IOMGR_USER_LOCK_1 | IOMGR_USER_LOCK_2)) == 0) return ERR_PARAMETER;
    PinGuard pin;
    IoDrvInstance* pRecord = RecordToLeave(pDriver, ulFlags);
    if (pRecord == nullptr) return ERR_FAILED;
    if ((ulFlags & IOMGR_USER_LOCK_2) != 0) pRecord->userLock2.Leave();
    if ((ulFlags & IOMGR_USER_LOCK_1) != 0) pRecord->userLock1.Leave();
    return ERR_OK;
}

RTS_RESULT IoMgrExceptionHandler(const char* /*pszApplication*/, RTS_UI32 ulException) {
    if (ulException != RTSEXCPT_IOUPDATE_ERROR) return ERR_OK;
    RTS_RESULT result = ERR_FAILED;
    IecTask* pTask = IecTaskGetCurrent(&result);
    if (result == ERR_OK && pTask != nullptr && pTask != reinterpret_cast<IecTask*>(RTS_INVALID_HANDLE)) return ERR_OK;
    PinGuard pin;
    for (IoDrvInstance* p = FirstDriver(); p != nullptr; p = NextDriver(p)) {
        if (!HasBits(p->RuntimeFlags, IODRV_RUNTIME_BUSY_MASK)) continue;
        // The call lock of the interrupted call, left by the thread the fault took away.
        p->callLock.LeaveForeign();
        break;
    }
    return ERR_OK;
}
