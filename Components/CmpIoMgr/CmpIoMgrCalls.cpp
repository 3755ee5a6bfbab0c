// The I/O calls of the task cycle: a task map is walked entry by entry and each run of entries
// of one driver becomes one call of that driver, under the locking protocol that keeps a driver
// consistent when several tasks use it; the bus-cycle call; and the smaller calls per connector.
//
// Per run the path takes the driver's state lock once and its call lock once, and allocates
// nothing; the record is found without a lock, under the walk's pin.
#include "CmpIoMgrInternal.h"

namespace iomgr {

namespace {

enum class Direction { kRead, kWrite };

inline void* Instance(const IoDrvInterface* pItf) { return pItf->pBase != nullptr ? pItf->pBase->hInstance : nullptr; }

// The driver that serves the run, when it is registered, callable and not disabled.
IoDrvInstance* RunDriver(const IoConnectorMap& entry) {
    const IoConfigConnector* pConnector = entry.pConnector;
    if (pConnector == nullptr || !ValidDriver(pConnector->hIoDrv)) return nullptr;
    IoDrvInstance* pRecord = FindDriver(pConnector->hIoDrv);
    if (pRecord == nullptr || pRecord->pIoDrvItf == nullptr) return nullptr;
    if (HasBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED)) return nullptr;
    return pRecord;
}

// A reconfiguration re-sorted the task maps meanwhile: the walk starts again.
bool TakeRestart(IoDrvInstance* pRecord) {
    if (!HasBits(pRecord->RuntimeFlags, IODRV_RUNTIME_RESTART)) return false;
    ClearBits(pRecord->RuntimeFlags, IODRV_RUNTIME_RESTART);
    return true;
}

RTS_RESULT UpdateIo(IoTaskMap* pTaskMap, Direction direction) {
    if (pTaskMap == nullptr) return ERR_PARAMETER;
    const RTS_UI32 busyBit = direction == Direction::kRead ? IODRV_RUNTIME_READING : IODRV_RUNTIME_WRITING;
    const bool fullConsistency = S().fullConsistency.load(std::memory_order_relaxed);
    PinGuard pin;
    IoConnectorMap* entries = pTaskMap->pConnectorMaps;
    const RTS_UI32 count = entries != nullptr ? pTaskMap->NumConnectorMaps : 0;
    RTS_UI32 i = 0;
    while (i < count) {
        IoConnectorMap* entry = &entries[i];
        // A run never reaches past the map, whatever its first entry says.
        RTS_UI32 run = entry->NumEntries;
        if (run > count - i) run = count - i;
        IoDrvInstance* pRecord = RunDriver(*entry);
        if (pRecord != nullptr) {
            const IoDrvInterface* pItf = pRecord->pIoDrvItf;
            const PF_IODRV_CONNECTORMAP call =
                direction == Direction::kRead ? pItf->IoDrvReadInputs : pItf->IoDrvWriteOutputs;
            const RTS_UI32 properties = Load(pRecord->Properties);
            if (call == nullptr) {
                // Nothing to call for this direction.
            } else if ((properties & IODRV_PROP_NO_LOCKS) != 0) {
                call(Instance(pItf), entry, static_cast<RTS_I32>(run));
            } else {
                pRecord->stateLock.Enter();
                const bool inUse = (SetBits(pRecord->RuntimeFlags, busyBit) & busyBit) != 0;
                if (inUse && (properties & IODRV_PROP_OVERLAP) != 0 && !fullConsistency) {
                    // The other task's call goes on; the busy bit stays its.
                    pRecord->stateLock.Leave();
                    if (TakeRestart(pRecord)) {
                        i = 0;
                        continue;
                    }
                    call(Instance(pItf), entry, static_cast<RTS_I32>(run));
                } else {
                    pRecord->callLock.Enter();
                    pRecord->stateLock.Leave();
                    if (TakeRestart(pRecord)) {
                        ClearBits(pRecord->RuntimeFlags, busyBit);
                        pRecord->callLock.Leave();
                        i = 0;
                        continue;
                    }
                    call(Instance(pItf), entry, static_cast<RTS_I32>(run));
                    ClearBits(pRecord->RuntimeFlags, busyBit);
                    pRecord->callLock.Leave();
                }
            }
        }
        i += run != 0 ? run : 1;
    }
    return ERR_OK;
}

// The per-connector calls: no driver lock; a disabled driver is not called (result 0).
template <typename Call>
RTS_RESULT CallConnectorDriver(IoConfigConnector* pConnector, Call call) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    PinGuard pin;
    RTS_RESULT result = ERR_FAILED;
    IoDrvInstance* pRecord = FindDriver(pConnector->hIoDrv, &result);
    if (pRecord == nullptr) return result;
    if (HasBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED)) return ERR_OK;
    if (pRecord->pIoDrvItf == nullptr) return ERR_PARAMETER;
    return call(pRecord->pIoDrvItf);
}

}  // namespace

}  // namespace iomgr

using namespace iomgr;

RTS_RESULT IoMgrReadInputs(IoTaskMap* pTaskMap) { return UpdateIo(pTaskMap, Direction::kRead); }

RTS_RESULT IoMgrWriteOutputs(IoTaskMap* pTaskMap) { return UpdateIo(pTaskMap, Direction::kWrite); }

RTS_RESULT IoMgrStartBusCycle(IoConfigConnector* pConnector) { return IoMgrStartBusCycle2(pConnector, 0); }

RTS_RESULT IoMgrStartBusCycle2(IoConfigConnector* pConnector, RTS_UI32 ulBusCycleType) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    if (!ValidDriver(pConnector->hIoDrv)) return ERR_FAILED;
    PinGuard pin;
    IoDrvInstance* pRecord = FindDriver(pConnector->hIoDrv);
    if (pRecord == nullptr) return ERR_NO_OBJECT;
    if (HasBits(pRecord->RuntimeFlags, IODRV_RUNTIME_DISABLED)) return ERR_OK;
    const IoDrvInterface* pItf = pRecord->pIoDrvItf;
    if (pItf == nullptr || pItf->IoDrvStartBusCycle == nullptr) return ERR_PARAMETER;
    if (!HasBits(pRecord->Properties, IODRV_PROP_NO_LOCKS)) {
        pRecord->callLock.Enter();
        pRecord->BusCycleSlots[0].type = ulBusCycleType;
        const RTS_RESULT result = pItf->IoDrvStartBusCycle(Instance(pItf), pConnector);
        pRecord->BusCycleSlots[0].type = 0;
        pRecord->callLock.Leave();
        return result;
    }
    // Without locks every caller claims a slot of its own; three run at most.
    const RTS_UINTPTR self = CallerToken();
    for (auto& slot : pRecord->BusCycleSlots) {
        RTS_UINTPTR expected = 0;
        if (!__atomic_compare_exchange_n(&slot.owner, &expected, self, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            continue;
        }
        __atomic_store_n(&slot.type, ulBusCycleType, __ATOMIC_SEQ_CST);
        const RTS_RESULT result = pItf->IoDrvStartBusCycle(Instance(pItf), pConnector);
        __atomic_store_n(&slot.type, 0u, __ATOMIC_SEQ_CST);
        __atomic_store_n(&slot.owner, RTS_UINTPTR{0}, __ATOMIC_SEQ_CST);
        return result;
    }
    return ERR_NOT_SUPPORTED;
}

RTS_UI32 IoMgrGetBusCycleType(IoConfigConnector* pConnector, RTS_RESULT* pResult) {
    PinGuard pin;
    IoDrvInstance* pRecord = pConnector != nullptr ? FindDriver(pConnector->hIoDrv) : nullptr;
    if (pRecord == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    const RTS_UINTPTR self = CallerToken();
    for (auto& slot : pRecord->BusCycleSlots) {
        const RTS_UI32 type = __atomic_load_n(&slot.type, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&slot.owner, __ATOMIC_SEQ_CST) == self && type != 0) {
            RtsSetResult(pResult, ERR_OK);
            return type;
        }
    }
    const RTS_UI32 type = __atomic_load_n(&pRecord->BusCycleSlots[0].type, __ATOMIC_SEQ_CST);
    RtsSetResult(pResult, type != 0 ? ERR_OK : ERR_FAILED);
    return type;
}

RTS_RESULT IoMgrScanModules(IoConfigConnector* pConnector, IoConfigConnector** ppConnectorList, RTS_I32* pnCount) {
    return CallConnectorDriver(pConnector, [&](const IoDrvInterface* pItf) {
        return pItf->IoDrvScanModules != nullptr
                   ? pItf->IoDrvScanModules(Instance(pItf), pConnector, ppConnectorList, pnCount)
                   : ERR_NOT_SUPPORTED;
    });
}

RTS_RESULT IoMgrGetModuleDiagnosis(IoConfigConnector* pConnector) {
    return CallConnectorDriver(pConnector, [&](const IoDrvInterface* pItf) {
        return pItf->IoDrvGetModuleDiagnosis != nullptr ? pItf->IoDrvGetModuleDiagnosis(Instance(pItf), pConnector)
                                                        : ERR_NOT_SUPPORTED;
    });
}

RTS_RESULT IoMgrIdentify(IoConfigConnector* pConnector) {
    return CallConnectorDriver(pConnector, [&](const IoDrvInterface* pItf) {
        return pItf->IoDrvIdentify != nullptr ? pItf->IoDrvIdentify(Instance(pItf), pConnector) : ERR_NOT_SUPPORTED;
    });
}

RTS_RESULT IoMgrWatchdogTrigger(IoConfigConnector* pConnector) {
    return CallConnectorDriver(pConnector, [&](const IoDrvInterface* pItf) {
        return pItf->IoDrvWatchdogTrigger != nullptr ? pItf->IoDrvWatchdogTrigger(Instance(pItf), pConnector)
                                                     : ERR_NOT_SUPPORTED;
    });
}

// Asks the connector's driver object itself, which the caller guarantees to be set.
RTS_RESULT IoMgrNominate(IoConfigConnector* pConnector) {
    if (pConnector == nullptr || !ValidDriver(pConnector->hIoDrv)) return ERR_PARAMETER;
    ObjectBase* pDriver = pConnector->hIoDrv;
    RTS_RESULT result = ERR_NOT_SUPPORTED;
    auto* pItf = static_cast<IoDrvNominateItf*>(QueryDriver(pDriver, IO_ITF_NOMINATE, &result));
    if (pItf == nullptr) return result != ERR_OK ? result : ERR_NOT_SUPPORTED;
    result = pItf->IoDrvNominate != nullptr && pItf->pBase != nullptr
                 ? pItf->IoDrvNominate(pItf->pBase->hInstance, pConnector)
                 : ERR_NOT_SUPPORTED;
    ReleaseDriver(pDriver);
    return result;
}
