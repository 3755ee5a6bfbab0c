// The configuration tree: the stored connector list, the connector and parameter queries, and
// reading and writing a parameter through its driver with the fallbacks.
//
// The connectors and parameters live in the configuration application's memory; the manager
// reads them, writes the flags it owns, and trusts their layout as it trusts the application's
// code. A connector counts as having a driver only while that driver is registered: a driver
// that has left the registry may be gone, and its object is not asked for anything.
#include "CmpIoMgrInternal.h"

#include "CMUtlItf.h"
#include "SysTaskItf.h"
#include "SysTimeItf.h"

#include <cstring>

namespace iomgr {

namespace {

// After this long a replacement of the stored list says in the log that it still waits.
constexpr RTS_UI32 kStoredReadersLogMs = 2000;

// The innermost use of the stored list on this thread.
thread_local StoredListUse* t_storedUse = nullptr;

}  // namespace

StoredListUse::StoredListUse() : pOuter_(t_storedUse), pPrev_(nullptr) {
    // The list is taken under the lock that counts the use: a replacement either comes after and
    // waits for it, or came before and the use reads the new list.
    std::lock_guard guard(S().storedLock);
    pList_ = S().pStoredList;
    nCount_ = S().nStoredCount;
    generation_ = S().storedGeneration;
    pNext_ = S().pStoredUses;
    if (pNext_ != nullptr) pNext_->pPrev_ = this;
    S().pStoredUses = this;
    t_storedUse = this;
}

StoredListUse::~StoredListUse() {
    t_storedUse = pOuter_;
    std::lock_guard guard(S().storedLock);
    if (pPrev_ != nullptr) {
        pPrev_->pNext_ = pNext_;
    } else {
        S().pStoredUses = pNext_;
    }
    if (pNext_ != nullptr) pNext_->pPrev_ = pPrev_;
}

// The replacement of the stored list is the application's hand-over; its memory is the
// application's again once this returns. So a use that still reads the old list is waited for,
// however long it takes: a wait that ran out and went on would leave the use reading freed
// memory. Each use is bounded by the request or call it serves.
void SetStoredList(IoConfigConnector* pList, RTS_I32 nCount) {
    RTS_UI64 handedBack = 0;
    {
        std::lock_guard guard(S().storedLock);
        const bool replaced = S().pStoredList != nullptr && S().pStoredList != pList;
        S().pStoredList = pList;
        S().nStoredCount = pList != nullptr && nCount > 0 ? nCount : 0;
        if (!replaced) return;
        // Uses from now on read the new list.
        handedBack = S().storedGeneration++;
    }
    const RTS_UI32 start = SysTimeGetMs();
    bool logged = false;
    for (;;) {
        {
            std::lock_guard guard(S().storedLock);
            if (!StoredListUse::ReadByOthers(handedBack)) break;
        }
        if (!logged && SysTimeGetMs() - start > kStoredReadersLogMs) {
            Log(LOG_WARNING, ERR_OK, 0,
                "The I/O configuration is replaced: waiting for a request that still reads the one before");
            logged = true;
        }
        SysTaskWaitSleep(RTS_INVALID_HANDLE, 1);
    }
    if (logged) Log(LOG_INFO, ERR_OK, 0, "The I/O configuration before is no longer read: replaced");
}

void ForgetStoredList() {
    std::lock_guard guard(S().storedLock);
    S().pStoredList = nullptr;
    S().nStoredCount = 0;
    ++S().storedGeneration;
}

bool StoredListUse::ReadByOthers(RTS_UI64 generation) {
    for (const StoredListUse* use = S().pStoredUses; use != nullptr; use = use->pNext_) {
        if (use->pList_ == nullptr || use->generation_ > generation) continue;
        // A replacement from inside a use of its own thread does not wait for itself.
        bool own = false;
        for (const StoredListUse* mine = t_storedUse; mine != nullptr && !own; mine = mine->pOuter_) own = mine == use;
        if (!own) return true;
    }
    return false;
}

bool GetStoredList(IoConfigConnector** ppList, RTS_I32* pnCount) {
    if (const StoredListUse* use = t_storedUse) {
        *ppList = use->pList_;
        *pnCount = use->nCount_;
        return use->pList_ != nullptr;
    }
    std::lock_guard guard(S().storedLock);
    *ppList = S().pStoredList;
    *pnCount = S().nStoredCount;
    return S().pStoredList != nullptr;
}

RTS_UI8* ParameterValueAddress(IoConfigParameter* pParameter) {
    if (pParameter == nullptr) return nullptr;
    if ((pParameter->Flags & IO_PARAMETER_FLAG_POINTER) != 0) return reinterpret_cast<RTS_UI8*>(pParameter->Value);
    if ((pParameter->Flags & IO_PARAMETER_FLAG_INPLACE) != 0) return reinterpret_cast<RTS_UI8*>(&pParameter->Value);
    return nullptr;
}

namespace {

// The first of count connectors from pList that matches, and its index; null when none.
template <typename Match>
IoConfigConnector* Search(IoConfigConnector* pList, RTS_I32 count, RTS_I32* pIndex, Match match) {
    for (RTS_I32 i = 0; pList != nullptr && i < count; ++i) {
        if (match(pList[i])) {
            *pIndex = i;
            return &pList[i];
        }
    }
    return nullptr;
}

// Searches *pnCount entries from pList; on a find *pnCount becomes the entries from it on.
template <typename Match>
IoConfigConnector* SearchCounted(IoConfigConnector* pList, RTS_I32* pnCount, Match match) {
    if (pList == nullptr || pnCount == nullptr || *pnCount <= 0) return nullptr;
    RTS_I32 index = 0;
    IoConfigConnector* found = Search(pList, *pnCount, &index, match);
    if (found != nullptr) *pnCount -= index;
    return found;
}

// The value of a parameter by its bit size, in the width the caller asks for (1, 2 or 4 bytes):
// wider values are cut to their low bytes, narrower ones zero-extended.
RTS_UI32 ValueBySize(IoConfigParameter* pParameter, RTS_UI32 width, RTS_RESULT* pResult) {
    const RTS_UI8* p = ParameterValueAddress(pParameter);
    RTS_UI32 size = 0;
    if (pParameter != nullptr) {
        switch (pParameter->BitSize) {
            case 32: size = 4; break;
            case 16: size = 2; break;
            case 8:
            case 1: size = 1; break;
            default: break;
        }
    }
    if (p == nullptr || size == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return 0;
    }
    RTS_UI32 value = 0;
    memcpy(&value, p, size < width ? size : width);
    RtsSetResult(pResult, ERR_OK);
    return value;
}

// The connector's driver when it is registered (the caller holds a pin).
ObjectBase* RegisteredDriver(IoConfigConnector* pConnector) {
    ObjectBase* pDriver = pConnector->hIoDrv;
    return ValidDriver(pDriver) && FindDriver(pDriver) != nullptr ? pDriver : nullptr;
}

bool ParameterCovers(IoConfigParameter* pParameter, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset) {
    return pParameter != nullptr && static_cast<RTS_UI64>(pParameter->BitSize) >=
                                        static_cast<RTS_UI64>(ulBitSize) + ulBitOffset;
}

void* HandleOf(void* pInterface) {
    ObjectBase* pBase = *static_cast<ObjectBase**>(pInterface);
    return pBase != nullptr ? pBase->hInstance : nullptr;
}

// The connector a parameter access addresses in the stored list: ERR_PARAMETER without data or
// connector, ERR_FAILED before the first stored list.
RTS_RESULT ParameterConnector(RTS_UI16 wModuleType, RTS_UI32 ulInstance, const void* pData,
                              IoConfigConnector** ppConnector) {
    if (pData == nullptr) return ERR_PARAMETER;
    IoConfigConnector* pList = nullptr;
    RTS_I32 count = 0;
    if (!GetStoredList(&pList, &count)) return ERR_FAILED;
    *ppConnector = IoMgrConfigGetConnector(nullptr, nullptr, wModuleType, ulInstance);
    return *ppConnector != nullptr ? ERR_OK : ERR_PARAMETER;
}

enum class Access { kRead, kWrite };

// Through interface 57, then 35; ERR_NOT_SUPPORTED when the driver offers neither.
RTS_RESULT CallParameterInterfaces(ObjectBase* pDriver, IoConfigConnector* pConnector, RTS_UI32 ulParameterId,
                                   void* pData, RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset, Access access) {
    RTS_RESULT result = ERR_NOT_SUPPORTED;
    if (auto* p57 = static_cast<IoDrvParameterItf*>(QueryDriver(pDriver, IO_ITF_PARAMETER, nullptr))) {
        const PF_IODRV_PARAMETER method = access == Access::kRead ? p57->IoDrvReadParameter : p57->IoDrvWriteParameter;
        if (method != nullptr) result = method(HandleOf(p57), pConnector, ulParameterId, pData, ulBitSize, ulBitOffset);
        ReleaseDriver(pDriver);
        if (result == ERR_OK) return result;
    }
    if (auto* p35 = static_cast<IoDrvParameterItf35*>(QueryDriver(pDriver, IO_ITF_PARAMETER_35, nullptr))) {
        const PF_IODRV_PARAMETER_35 method =
            access == Access::kRead ? p35->IoDrvReadParameter : p35->IoDrvWriteParameter;
        IoConfigParameter* pParameter = IoMgrConfigGetParameter(pConnector, ulParameterId);
        if (!ParameterCovers(pParameter, ulBitSize, ulBitOffset)) {
            result = ERR_PARAMETER;
        } else if (method != nullptr) {
            result = method(HandleOf(p35), pConnector, pParameter, pData, ulBitSize, ulBitOffset);
        }
        ReleaseDriver(pDriver);
    }
    return result;
}

}  // namespace

}  // namespace iomgr

using namespace iomgr;

// ---------------------------------------------------------------------------------------------
// Connectors

RTS_RESULT IoMgrConfigGetConnectorList(IoConfigConnector** ppConnectorList, RTS_I32* pnCount) {
    if (pnCount == nullptr) return ERR_PARAMETER;
    IoConfigConnector* pList = nullptr;
    GetStoredList(&pList, pnCount);
    if (ppConnectorList != nullptr) *ppConnectorList = pList;
    return ERR_OK;
}

IoConfigConnector* IoMgrConfigGetConnector(IoConfigConnector* pConnectorList, RTS_I32* pnCount, RTS_UI16 wType,
                                           RTS_UI32 ulInstance) {
    RTS_I32 count = 0;
    if (pConnectorList == nullptr) {
        GetStoredList(&pConnectorList, &count);
    } else if (pnCount != nullptr) {
        count = *pnCount;
    } else {
        return nullptr;
    }
    RTS_UI32 seen = 0;
    RTS_I32 index = 0;
    IoConfigConnector* found = Search(pConnectorList, count, &index, [&](const IoConfigConnector& c) {
        return c.Type == wType && seen++ == ulInstance;
    });
    if (found != nullptr && pnCount != nullptr) *pnCount -= index;
    return found;
}

IoConfigConnector* IoMgrConfigGetFirstConnector(IoConfigConnector* pConnectorList, RTS_I32* pnCount, RTS_UI16 wType) {
    return SearchCounted(pConnectorList, pnCount, [wType](const IoConfigConnector& c) { return c.Type == wType; });
}

IoConfigConnector* IoMgrConfigGetNextConnector(IoConfigConnector* pConnector, RTS_I32* pnCount, RTS_UI16 wType) {
    if (pConnector == nullptr || pnCount == nullptr || *pnCount <= 1) return nullptr;
    RTS_I32 count = *pnCount - 1;
    IoConfigConnector* found = IoMgrConfigGetFirstConnector(pConnector + 1, &count, wType);
    if (found != nullptr) *pnCount = count;
    return found;
}

IoConfigConnector* IoMgrConfigGetFirstChild(IoConfigConnector* pConnectorList, RTS_I32* pnCount,
                                            IoConfigConnector* pFather) {
    return SearchCounted(pConnectorList, pnCount, [pFather](const IoConfigConnector& c) { return c.pFather == pFather; });
}

IoConfigConnector* IoMgrConfigGetNextChild(IoConfigConnector* pChild, RTS_I32* pnCount, IoConfigConnector* pFather) {
    if (pChild == nullptr || pnCount == nullptr || *pnCount <= 1) return nullptr;
    RTS_I32 count = *pnCount - 1;
    IoConfigConnector* found = IoMgrConfigGetFirstChild(pChild + 1, &count, pFather);
    if (found != nullptr) *pnCount = count;
    return found;
}

IoConfigConnector* IoMgrConfigGetConnectorByDriver(ObjectBase* pDriver, RTS_I32 nIndex, RTS_RESULT* pResult) {
    IoConfigConnector* pList = nullptr;
    RTS_I32 count = 0;
    IoConfigConnector* found = nullptr;
    if (pDriver != nullptr && nIndex >= 0 && GetStoredList(&pList, &count)) {
        RTS_I32 seen = 0;
        RTS_I32 index = 0;
        found = Search(pList, count, &index,
                       [&](const IoConfigConnector& c) { return c.hIoDrv == pDriver && seen++ == nIndex; });
    }
    RtsSetResult(pResult, found != nullptr ? ERR_OK : ERR_PARAMETER);
    return found;
}

ObjectBase* IoMgrConfigGetDriver(IoConfigConnector* pConnector, RTS_RESULT* pResult) {
    if (pConnector == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return pConnector->hIoDrv;
}

RTS_RESULT IoMgrConfigSetDiagnosis(IoConfigConnector* pConnector, RTS_UI32 ulFlags) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    SetBits(pConnector->Flags, ulFlags);
    return ERR_OK;
}

RTS_RESULT IoMgrConfigResetDiagnosis(IoConfigConnector* pConnector, RTS_UI32 ulFlags) {
    if (pConnector == nullptr) return ERR_PARAMETER;
    ClearBits(pConnector->Flags, ulFlags);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Parameters

IoConfigParameter* IoMgrConfigGetParameter(IoConfigConnector* pConnector, RTS_UI32 ulParameterId) {
    if (pConnector == nullptr || pConnector->pParameters == nullptr || pConnector->NumParameters == 0) return nullptr;
    IoConfigParameter* params = pConnector->pParameters;
    const RTS_UI32 count = pConnector->NumParameters;
    constexpr RTS_UI32 kRecord = sizeof(IoConfigParameter);
    if (count <= UINT32_MAX / kRecord) {
        RTS_RESULT result = ERR_FAILED;
        const RTS_UI32 index = CMUtlBinarySearch_UI32(params, count * kRecord, kRecord,
                                                      offsetof(IoConfigParameter, ParameterId), 0, ulParameterId, &result);
        if (result == ERR_OK && index < count) return &params[index];
    }
    // Parameters that are not sorted are still found.
    for (RTS_UI32 i = 0; i < count; ++i) {
        if (params[i].ParameterId == ulParameterId) return &params[i];
    }
    return nullptr;
}

RTS_UI32 IoMgrConfigGetParameterValueDword(IoConfigParameter* pParameter, RTS_RESULT* pResult) {
    return ValueBySize(pParameter, 4, pResult);
}

RTS_UI16 IoMgrConfigGetParameterValueWord(IoConfigParameter* pParameter, RTS_RESULT* pResult) {
    return static_cast<RTS_UI16>(ValueBySize(pParameter, 2, pResult));
}

RTS_UI8 IoMgrConfigGetParameterValueByte(IoConfigParameter* pParameter, RTS_RESULT* pResult) {
    return static_cast<RTS_UI8>(ValueBySize(pParameter, 1, pResult));
}

void* IoMgrConfigGetParameterValuePointer(IoConfigParameter* pParameter, RTS_RESULT* pResult) {
    if (pParameter == nullptr || (pParameter->Flags & IO_PARAMETER_FLAG_POINTER) == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return reinterpret_cast<void*>(pParameter->Value);
}

RTS_RESULT IoMgrReadParameter(RTS_UI16 wModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, void* pData,
                              RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset) {
    StoredListUse use;
    IoConfigConnector* pConnector = nullptr;
    const RTS_RESULT found = ParameterConnector(wModuleType, ulInstance, pData, &pConnector);
    if (found != ERR_OK) return found;
    {
        PinGuard pin;
        if (ObjectBase* pDriver = RegisteredDriver(pConnector)) {
            const RTS_RESULT result = CallParameterInterfaces(pDriver, pConnector, ulParameterId, pData, ulBitSize,
                                                              ulBitOffset, Access::kRead);
            if (result == ERR_OK) return result;
        }
    }
    // The value as the configuration holds it.
    IoConfigParameter* pParameter = IoMgrConfigGetParameter(pConnector, ulParameterId);
    if (!ParameterCovers(pParameter, ulBitSize, ulBitOffset)) return ERR_PARAMETER;
    if ((pParameter->Flags & IO_PARAMETER_FLAG_POINTER) == 0) return ERR_FAILED;
    memcpy(pData, reinterpret_cast<const RTS_UI8*>(pParameter->Value) + ulBitOffset / 8, (ulBitSize + 7) / 8);
    return ERR_OK;
}

RTS_RESULT IoMgrWriteParameter(RTS_UI16 wModuleType, RTS_UI32 ulInstance, RTS_UI32 ulParameterId, void* pData,
                               RTS_UI32 ulBitSize, RTS_UI32 ulBitOffset) {
    StoredListUse use;
    IoConfigConnector* pConnector = nullptr;
    const RTS_RESULT found = ParameterConnector(wModuleType, ulInstance, pData, &pConnector);
    if (found != ERR_OK) return found;
    // An accepted write is kept across a restart: one the file could not give back is refused
    // before the driver has it.
    if (S().storeChangedParameters.load() &&
        !FitsTheFile(wModuleType, ulInstance, ulParameterId, ulBitSize, ulBitOffset)) {
        Log(LOG_ERROR, ERR_PARAMETER, 7,
            "IoConfig parameter <id>%u</id> of <bits>%u</bits> bits cannot be kept in %s: write refused",
            static_cast<unsigned>(ulParameterId), static_cast<unsigned>(ulBitSize), IOMGR_PARAMETER_FILE);
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_FAILED;
    {
        PinGuard pin;
        ObjectBase* pDriver = RegisteredDriver(pConnector);
        if (pDriver == nullptr) return ERR_FAILED;
        result = CallParameterInterfaces(pDriver, pConnector, ulParameterId, pData, ulBitSize, ulBitOffset,
                                         Access::kWrite);
        // Without either interface the write cannot reach the driver.
        if (result == ERR_NOT_SUPPORTED) result = ERR_FAILED;
    }
    if (result == ERR_OK && S().storeChangedParameters.load()) {
        StoreChangedParameter(wModuleType, ulInstance, ulParameterId, pData, ulBitSize, ulBitOffset,
                              S().configurationDone.load());
    }
    return result;
}
