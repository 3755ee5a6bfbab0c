// The registry of symbol configurations: registration by method table and by base instance with
// its interface queries, unregistering, the symbol-configuration CRC, the registry lock, and the
// configurations dropped with the application whose memory holds them.
#include "RazAraZodAvivarInternal.h"

#include "CMItf.h"
#include "CmpAppItf.h"
#include "CmpEventMgrItf.h"
#include "SysTimeItf.h"

#include <atomic>
#include <optional>
#include <vector>

namespace varacc {

namespace {

using R = IecVarAccInterface;

// The slots that the method tables fill, by position (entry 1 first). A null slot is a position
// that is not read.
constexpr Slot kMainV1[IECVARACC_METHODS_V1] = {
    &R::pfAppendVariable, &R::pfBrowseDown, &R::pfBrowseGetNext, &R::pfBrowseGetRoot, &R::pfBrowseUp,
    &R::pfGetAccessRights, &R::pfGetAddress, &R::pfGetNode, &R::pfGetNodeFullPath, &R::pfGetNodeName,
    &R::pfGetNodeType, &R::pfGetSize, &R::pfGetSwapSize, &R::pfGetTypeClass, &R::pfGetValue, &R::pfRemoveVariable,
    &R::pfSetValue, &R::pfSwap};
// Four entries more than version 1, sorted in between rather than appended, so later positions
// shift: pfBrowseDown is entry 2 in a version 1 table and entry 3 here. A table read with the
// layout of another version would put methods into the wrong slots.
constexpr Slot kMainV2[IECVARACC_METHODS_V2] = {
    &R::pfAppendVariable, &R::pfBeginVariableConfiguration, &R::pfBrowseDown, &R::pfBrowseGetNext,
    &R::pfBrowseGetRoot, &R::pfBrowseUp, &R::pfEndVariableConfiguration, &R::pfGetAccessRights, &R::pfGetAddress,
    &R::pfGetNode, &R::pfGetNodeFullPath, &R::pfGetNodeName, &R::pfGetNodeType, &R::pfGetSize, &R::pfGetSwapSize,
    &R::pfGetTypeClass, &R::pfGetTypeDesc, &R::pfGetTypeNode, &R::pfGetValue, &R::pfRemoveVariable, &R::pfSetValue,
    &R::pfSwap};
// Version 2 plus pfGetSize2 and pfSwap2. pfGetSize2 takes position 15 and moves pfGetSwapSize to
// 16. This layout also serves IECVARACC_ITF_COMPAT when a base instance is queried.
constexpr Slot kMainV3[IECVARACC_METHODS_V3] = {
    &R::pfAppendVariable, &R::pfBeginVariableConfiguration, &R::pfBrowseDown, &R::pfBrowseGetNext,
    &R::pfBrowseGetRoot, &R::pfBrowseUp, &R::pfEndVariableConfiguration, &R::pfGetAccessRights, &R::pfGetAddress,
    &R::pfGetNode, &R::pfGetNodeFullPath, &R::pfGetNodeName, &R::pfGetNodeType, &R::pfGetSize, &R::pfGetSize2,
    &R::pfGetSwapSize, &R::pfGetTypeClass, &R::pfGetTypeDesc, &R::pfGetTypeNode, &R::pfGetValue,
    &R::pfRemoveVariable, &R::pfSetValue, &R::pfSwap, &R::pfSwap2};
// Version 3 plus pfGetAddress2 and pfGetTypeNode2. A base instance must answer this interface;
// registration fails without it.
constexpr Slot kMain72[IECVARACC_METHODS_72] = {
    &R::pfAppendVariable, &R::pfBeginVariableConfiguration, &R::pfBrowseDown, &R::pfBrowseGetNext,
    &R::pfBrowseGetRoot, &R::pfBrowseUp, &R::pfEndVariableConfiguration, &R::pfGetAccessRights, &R::pfGetAddress,
    &R::pfGetAddress2, &R::pfGetNode, &R::pfGetNodeFullPath, &R::pfGetNodeName, &R::pfGetNodeType, &R::pfGetSize,
    &R::pfGetSize2, &R::pfGetSwapSize, &R::pfGetTypeClass, &R::pfGetTypeDesc, &R::pfGetTypeNode, &R::pfGetTypeNode2,
    &R::pfGetValue, &R::pfRemoveVariable, &R::pfSetValue, &R::pfSwap, &R::pfSwap2};
constexpr Slot k79[] = {&R::pfAppendVariable3, &R::pfGetAddress3, &R::pfGetNode3,  &R::pfGetNodeFullPath3,
                        &R::pfGetNodeName3,    &R::pfGetSize3,    &R::pfGetTypeClass3, &R::pfGetTypeNode3,
                        &R::pfGetValue3,       &R::pfRemoveVariable3, &R::pfSetValue3, &R::pfSwap3};
constexpr Slot k107[] = {&R::pfBrowseGetChildByIndex};
constexpr Slot k108[] = {&R::pf108Method1,         &R::pfGetAttributeByIndex, &R::pfGetEnumValues,
                         &R::pfGetNodeFlags,       &R::pfGetNumOfAttributes,  &R::pfGetNumOfTypes,
                         &R::pfGetTypeClassFromType, &R::pfGetTypeName,     &R::pfGetTypeNodeByIndex,
                         &R::pf108Method10};
// The two null slots keep the count in step with the table: pfGetDerivedBaseType stands at index 2
// and is therefore read from table entry 3.
constexpr Slot k112[] = {nullptr, nullptr, &R::pfGetDerivedBaseType, &R::pfIsDerivedType};
constexpr Slot k114[] = {nullptr,           nullptr,           &R::pf114Method3,  &R::pf114Method4,
                         &R::pf114Method5,  &R::pf114Method6,  &R::pf114Method7,  &R::pfGetClientOffset,
                         &R::pfGetNode4,    &R::pf114Method10, &R::pf114Method11, &R::pf114Method12};
constexpr Slot k119[] = {&R::pfGetNamespaceNodeFlags};
constexpr Slot k121[] = {&R::pfExecuteCall, &R::pfGetEnumMemberAttributeList, &R::pfGetNumOfTypeAttributes,
                         &R::pfGetTypeAttributeByIndex};
constexpr Slot k160[] = {&R::pfGetContentFeatureFlags, &R::pfGetRange};
constexpr Slot k164[] = {&R::pfBrowseDown3, &R::pfBrowseGetChildByIndex2, &R::pfBrowseGetNext3,
                         &R::pfBrowseGetRoot2, &R::pfBrowseUp3, &R::pfGetAccessRights2, &R::pfGetApplicationName,
                         &R::pf164Method8};
constexpr Slot k165[] = {&R::pfGetReferenceBaseType};

// The count includes the null positions, since the index of a slot decides which table entry it
// gets.
struct Layout {
    const Slot* slots;
    RTS_UI32 count;
};
// Takes the array by reference so that its length is deduced: a slot added to a table is counted
// without a second number to maintain.
template <RTS_SIZE N>
constexpr Layout L(const Slot (&slots)[N]) {
    return Layout{slots, static_cast<RTS_UI32>(N)};
}

// The slot layout of an interface a base instance is asked for; count 0 for an unknown id.
Layout LayoutOf(RTS_UI32 itfId) {
    // IECVARACC_ITF_COMPAT and IECVARACC_ITF_MAIN fill largely the same slots, so the one queried
    // later overwrites the methods of the other.
    switch (itfId) {
        case IECVARACC_ITF_COMPAT: return L(kMainV3);
        case IECVARACC_ITF_MAIN: return L(kMain72);
        case IECVARACC_ITF_VARINFO: return L(k79);
        case IECVARACC_ITF_CHILD: return L(k107);
        case IECVARACC_ITF_TYPES: return L(k108);
        case IECVARACC_ITF_DERIVED: return L(k112);
        case IECVARACC_ITF_NODE4: return L(k114);
        case IECVARACC_ITF_NAMESPACE: return L(k119);
        case IECVARACC_ITF_ATTRIBUTES: return L(k121);
        case IECVARACC_ITF_CONTENT: return L(k160);
        case IECVARACC_ITF_BROWSE3: return L(k164);
        case IECVARACC_ITF_REFERENCE: return L(k165);
        default: return Layout{nullptr, 0};
    }
}

// The interfaces asked after 72, in this order; each one that is not answered leaves its slots 0.
constexpr RTS_UI32 kOptionalInterfaces[] = {
    IECVARACC_ITF_VARINFO, IECVARACC_ITF_CHILD,     IECVARACC_ITF_TYPES,      IECVARACC_ITF_DERIVED,
    IECVARACC_ITF_NODE4,   IECVARACC_ITF_NAMESPACE, IECVARACC_ITF_ATTRIBUTES, IECVARACC_ITF_CONTENT,
    IECVARACC_ITF_BROWSE3, IECVARACC_ITF_REFERENCE};

// The instance an interface reference belongs to: the reference minus entry 0 of its table.
void* InstanceOf(const IecInterfacePart* pItf) {
    // The offset counts bytes, hence the cast before the subtraction: a reference at 0x1010 whose
    // entry 0 holds 16 belongs to the instance at 0x1000. The method table is read here, so
    // callers check it for null first.
    return const_cast<RTS_UI8*>(reinterpret_cast<const RTS_UI8*>(pItf) - pItf->pMethodTable[0].ulOffset);
}

// Entry 0 of a method table carries the instance offset, so slot i is filled from entry i + 1. The
// table must have at least layout.count + 1 entries. A slot keeps the pointer to the function
// cell, which is dereferenced at the call, and a null pointer means that the method is absent.
void FillSlots(IecVarAccInterface* pRecord, const IecMethodTableEntry* pTable, Layout layout) {
    for (RTS_UI32 i = 0; i < layout.count; ++i) {
        if (layout.slots[i] != nullptr) pRecord->*(layout.slots[i]) = pTable[i + 1].pMethod;
    }
}

// The user manager keys per-user information by 32 bits: each registration gets a number of
// its own, so that information of a configuration that went never reaches its successor.
std::atomic<RTS_UI32> g_nextUserInfoKey{1};

// The block returned is not yet in the used list, so walks of the registry don't meet it. The
// caller fills it and then either appends it or puts it back into the pool. On failure the pool's
// reason is in pResult.
RegistryRecord* NewRecord(RTS_RESULT* pResult) {
    void* block = MemPoolGetBlock2(S().hRegistry, 1, RAZARAZODAVIVAR_NAME, pResult);
    auto* record = static_cast<RegistryRecord*>(block);
    if (record == nullptr) return nullptr;
    record->itf.pSelf = &record->itf;
    RTS_UI32 key = g_nextUserInfoKey.fetch_add(1);
    // Key 0 is skipped when the counter wraps, because UserInfoKeyOf returns 0 for an interface
    // that is not registered. After 0xFFFFFFFF the first draw yields 0 and the second yields 1.
    if (key == 0) key = g_nextUserInfoKey.fetch_add(1);
    record->ulUserInfoKey = key;
    return record;
}

// The application whose memory holds a configuration's instance: the configuration goes with it.
void* OwnerOf(const void* pInstance) { return AppGetApplicationByAreaAddress(pInstance, nullptr); }

// Registration by method table: version 1, 2 or 3.
void RegisterByTable(iecvaraccregisterinstance_struct* p, const Slot* slots, RTS_UI32 count, bool keepReference) {
    // Without a parameter block there is nowhere to report to, so the call just returns; every
    // later exit writes pResult. The slots and count passed must match the version of the table
    // the caller hands in.
    if (p == nullptr) return;
    if (p->pItf == nullptr || p->pItf->pMethodTable == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    RegistryRecord* record = NewRecord(&result);
    if (record == nullptr) {
        RtsSetResult(p->pResult, result);
        return;
    }
    IecVarAccInterface& itf = record->itf;
    itf.pThis = InstanceOf(p->pItf);
    // Version 1 registers without keeping the reference; only versions 2 and 3 set pInterfaceRef
    // here.
    if (keepReference) itf.pInterfaceRef = p->pItf;
    FillSlots(&itf, p->pItf->pMethodTable, Layout{slots, count});
    record->pOwner = OwnerOf(itf.pThis);
    // Appended only when slots and owner are filled in, so that a walk of the used list finds
    // complete records.
    MemPoolAppendUsedBlock(record);
    p->hInterface = &itf;
    RtsSetResult(p->pResult, ERR_OK);
}

// A library that cannot be found gives version 0 and does not stop the registration.
RTS_UI32 LibraryVersion() {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = CMGetComponentByName(VARACC_LIBRARY_COMPONENT, &result);
    if (result != ERR_OK || !Valid(h)) return 0;
    return static_cast<const ComponentDescriptor*>(h)->Version;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interface queries

RTS_RESULT QueryInterface(IecVarAccInterface* pRecord, RTS_UI32 itfId) {
    // Needs pBaseThis and pfQueryInterface to be set already. The base instance returns a pointer
    // to an interface reference, whose method table then fills the slots that belong to itfId.
    if (pRecord->pfQueryInterface == nullptr) return ERR_FAILED;
    RTS_RESULT queryResult = ERR_FAILED;
    IecVarAccQueryInterfaceMethod params{pRecord->pBaseThis, itfId, &queryResult, nullptr};
    SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(*pRecord->pfQueryInterface), &params,
                                sizeof(params));
    if (itfId == 0 || params.QueryInterface == nullptr) return ERR_FAILED;
    IecInterfacePart* ref = *params.QueryInterface;
    const Layout layout = LayoutOf(itfId);
    // The record is written only after these checks, so a refused query leaves earlier slots and
    // references as they were.
    if (layout.count == 0 || ref == nullptr || ref->pMethodTable == nullptr) return ERR_FAILED;
    if (itfId == IECVARACC_ITF_COMPAT) pRecord->pCompatRef = ref;
    else pRecord->pInterfaceRef = ref;
    FillSlots(pRecord, ref->pMethodTable, layout);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// The registry lock

LockedInterface::LockedInterface(RTS_HANDLE hInterface) {
    // When validation fails, itf_ stays null and no lock is held, so users test the object before
    // they dereference it. On success the lock lasts as long as the object, which keeps the record
    // from being unlinked meanwhile.
    if (IecVarAccLockInterface(hInterface) == ERR_OK) itf_ = static_cast<IecVarAccInterface*>(hInterface);
}

LockedInterface::~LockedInterface() {
    // Unlocks only what the constructor locked; an extra unlock would bring RegistryDepth out of
    // step with the lock.
    if (itf_ != nullptr) IecVarAccUnlockInterface(itf_);
}

RTS_UI32 UserInfoKeyOf(RTS_HANDLE hInterface) {
    LockedInterface itf(hInterface);
    // The cast relies on itf lying at the start of RegistryRecord, so that handle, interface and
    // record share one address. Unregister relies on it too.
    return itf ? reinterpret_cast<RegistryRecord*>(itf.get())->ulUserInfoKey : 0;
}

bool HasMethod(RTS_HANDLE hInterface, Slot slot) {
    LockedInterface itf(hInterface);
    // The lock ends with the return, so a true answer does not keep the configuration registered;
    // a caller that goes on to use the method must lock again.
    return itf && itf.get()->*slot != nullptr;
}

// Runs a method of a configuration inside an exception frame, so that a fault in it comes back as
// false instead of reaching the caller. After false, the output fields in pParams may be unwritten
// or only partly written.
bool CallProtected(const IecVarAccInterface* /*pItf*/, IEC_FUNCTION_CELL* pCell, void* pParams, RTS_UI32 ulSize) {
    SysExceptTryFrame frame;
    frame.entered = 0;
    // The jump point has to be set in this function itself: its stack frame must still be live
    // when an exception jumps back to it.
    SYSEXCEPT_SETJMP(&frame);
    while (SysExceptTry(&frame) == 0) {
        SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(*pCell), pParams, ulSize);
    }
    // ERR_OK from the catch means that an exception was caught; any other result is the normal end
    // of the call.
    if (SysExceptCatch(&frame) != ERR_OK) return true;
    Log(LOG_EXCEPTION, ERR_EXCEPTION, 1, "Exception 0x%x in a method of a symbol configuration",
        static_cast<unsigned>(frame.code));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Notification, unregistering, dropping

RTS_UI32 SymbolTimeStamp() { return S().symbolTimeStamp.load(); }

void SymbolsChanged() {
    // Every change gets a time stamp of its own, also two within one millisecond: a list of the
    // symbols before is refused.
    const RTS_UI32 now = SysTimeGetMs();
    RTS_UI32 stamp = S().symbolTimeStamp.load();
    // The signed difference keeps the order right across the wrap of the millisecond counter: from
    // stamp 0xFFFFFFF0 to now 0x10 it is 32, so now is taken. With stamp and now both 1000 the new
    // stamp is 1001. When another thread was faster, the exchange reloads stamp and the new value
    // is computed again.
    while (!S().symbolTimeStamp.compare_exchange_weak(stamp,
                                                      static_cast<RTS_I32>(now - stamp) > 0 ? now : stamp + 1)) {
    }
    RTS_HANDLE h = S().hEvtSymbolsChanged.load();
    // Posted after the stamp is stored, so a handler that reads SymbolTimeStamp already sees the
    // new value.
    if (Valid(h)) EventPost2(h, 0, 0, nullptr);
}

// The flag expires: after VARACC_APP_CHANGING_EXPIRY_MS a change that was never reported as
// finished no longer counts, and the flag is cleared here as a side effect of asking.
bool IsAppChanging() {
    State& s = S();
    if (s.bAppChanging.load() == 0) return false;
    const RTS_UI32 since = s.appChangingSince.load();
    // Unsigned subtraction gives the right age across a counter wrap: since 0xFFFFFF00 and now
    // 0x100 make 512 ms.
    if (SysTimeGetMs() - since < VARACC_APP_CHANGING_EXPIRY_MS) return true;
    RTS_UI32 expected = 1;
    // Of several threads that notice the expiry together, only the one whose exchange succeeds
    // clears the flag and writes the warning.
    if (s.bAppChanging.compare_exchange_strong(expected, 0)) {
        Log(LOG_WARNING, ERR_TIMEOUT, 6,
            "Application change not completed after %u ms: variable access goes on without waiting for it",
            static_cast<unsigned>(VARACC_APP_CHANGING_EXPIRY_MS));
    }
    return false;
}

void SetAppChanging(bool bChanging) {
    State& s = S();
    // The start time is stored before the flag. The other way round, a reader could pair the new
    // flag with the time of an earlier change and let it expire at once.
    if (bChanging) s.appChangingSince.store(SysTimeGetMs());
    s.bAppChanging.store(bChanging ? 1 : 0);
}

namespace {

// Unregisters one record; calls nothing of the configuration.
RTS_RESULT Unregister(RTS_HANDLE hInterface) {
    if (!Valid(hInterface)) return ERR_NO_OBJECT;
    // While an application is being changed the service group waits for the change with the
    // component lock released; the application's exit code must not wait for it.
    std::optional<ComponentLock> componentLock;
    // Taken before the registry lock and held until the function returns, so it also covers the
    // cleanup after the unlink.
    if (!IsAppChanging()) componentLock.emplace();
    // The validation holds the registry lock while the record is unlinked.
    if (IecVarAccLockInterface(hInterface) != ERR_OK) return ERR_NO_OBJECT;
    // The record leaves the list first, but its block is kept until the entries and the user
    // information that refer to it are gone.
    MemPoolRemoveUsedBlock(hInterface);
    IecVarAccUnlockInterface(hInterface);
    InvalidateEntriesOfInterface(hInterface);
    if (Imp().userRemoveInfoFromAllUsers != nullptr) {
        // The key is read from the record, so this has to come before MemPoolPutBlock. The import
        // is optional.
        Imp().userRemoveInfoFromAllUsers(static_cast<RegistryRecord*>(hInterface)->ulUserInfoKey);
    }
    MemPoolPutBlock(hInterface);
    SymbolsChanged();
    return ERR_OK;
}

}  // namespace

// Works in two passes: handles are collected under the registry lock and unregistered after it is
// released. Unregister removes blocks from the list being walked, and it may take the component
// lock, which has to come before the registry lock. Returns the number dropped.
RTS_UI32 DropConfigurationsOf(void* pApplication) {
    // A null application would match every record whose pOwner is null, so it is turned away here.
    if (pApplication == nullptr || !Valid(S().hRegistry)) return 0;
    std::vector<RTS_HANDLE> owned;
    {
        RegistryLock lock;
        RTS_RESULT result = ERR_OK;
        for (void* p = MemPoolGetFirstBlock(S().hRegistry, &result); p != nullptr && result == ERR_OK;
             p = MemPoolGetNextBlock(S().hRegistry, p, &result)) {
            if (static_cast<RegistryRecord*>(p)->pOwner == pApplication) owned.push_back(p);
        }
    }
    RTS_UI32 dropped = 0;
    for (RTS_HANDLE h : owned) {
        // A configuration unregistered by someone else between the two passes fails the validation
        // and is neither counted nor logged.
        if (Unregister(h) != ERR_OK) continue;
        ++dropped;
        Log(LOG_WARNING, ERR_OK, 2, "Symbol configuration of application [%s] dropped: it was still registered",
            static_cast<ApplicationRecord*>(pApplication)->szName);
    }
    return dropped;
}

}  // namespace varacc

using namespace varacc;

// On ERR_OK the registry lock stays held and the caller must release it with
// IecVarAccUnlockInterface. On ERR_FAILED nothing is held and the unlock must not be called.
RTS_RESULT IecVarAccLockInterface(RTS_HANDLE hInterface) {
    if (!Valid(hInterface)) return ERR_FAILED;
    if (MemPoolIsValidBlock(S().hRegistry, hInterface) != ERR_OK) return ERR_FAILED;
    ++RegistryDepth();
    return ERR_OK;
}

RTS_RESULT IecVarAccUnlockInterface(RTS_HANDLE /*hInterface*/) {
    // Counted down while the lock is still held, mirroring the count up that follows a successful
    // validation.
    --RegistryDepth();
    return MemPoolUnlock(S().hRegistry);
}

// ---------------------------------------------------------------------------------------------
// IEC functions

extern "C" {

void iecvaraccregisterinstance(iecvaraccregisterinstance_struct* p) {
    RegisterByTable(p, kMainV1, IECVARACC_METHODS_V1, false);
}

void iecvaraccregisterinstance2(iecvaraccregisterinstance2_struct* p) {
    RegisterByTable(p, kMainV2, IECVARACC_METHODS_V2, true);
}

void iecvaraccregisterinstance3(iecvaraccregisterinstance3_struct* p) {
    RegisterByTable(p, kMainV3, IECVARACC_METHODS_V3, true);
}

// Registers an instance by asking it for its interfaces one after another. An instance already
// registered under the same reference gets its existing handle back with ERR_DUPLICATE, without a
// new time stamp.
void iecvaraccregisterinstancebase(iecvaraccregisterinstancebase_struct* p) {
    if (p == nullptr) return;
    if (p->pItf == nullptr || p->pItf->pMethodTable == nullptr) {
        RtsSetResult(p->pResult, ERR_PARAMETER);
        return;
    }
    RTS_RESULT result = ERR_FAILED;
    RegistryRecord* record = nullptr;
    // The application manager is asked before the registry lock is taken.
    void* owner = OwnerOf(InstanceOf(p->pItf));
    {
        // Held from the search to the append, so that two simultaneous registrations of one
        // instance cannot both find it missing.
        RegistryLock lock;
        RTS_RESULT walk = ERR_OK;
        for (void* b = MemPoolGetFirstBlock(S().hRegistry, &walk); b != nullptr && walk == ERR_OK;
             b = MemPoolGetNextBlock(S().hRegistry, b, &walk)) {
            auto* existing = static_cast<RegistryRecord*>(b);
            if (existing->itf.pBaseRef == p->pItf) {
                p->hInterface = &existing->itf;
                RtsSetResult(p->pResult, ERR_DUPLICATE);
                return;
            }
        }
        record = NewRecord(&result);
        if (record != nullptr) {
            IecVarAccInterface& itf = record->itf;
            const IecMethodTableEntry* table = p->pItf->pMethodTable;
            itf.pBaseRef = p->pItf;
            itf.pThis = InstanceOf(p->pItf);
            // pBaseThis and pfQueryInterface must be in place before the first QueryInterface
            // below, which calls through them.
            itf.pBaseThis = itf.pThis;
            itf.pfBaseMethod1 = table[1].pMethod;
            itf.pfQueryInterface = table[IECVARACC_BASE_METHOD_QUERYINTERFACE].pMethod;
            itf.pfBaseMethod6 = table[6].pMethod;
            itf.ulLibraryVersion = LibraryVersion();
            result = QueryInterface(&itf, IECVARACC_ITF_MAIN);
            if (result != ERR_OK) {
                Log(LOG_ERROR, ERR_FAILED, 3, "Symbol configuration not registered: its instance has no interface %u",
                    static_cast<unsigned>(IECVARACC_ITF_MAIN));
                // The record was never appended, so returning the block is enough; there is
                // nothing to unlink.
                MemPoolPutBlock(record);
                record = nullptr;
                result = ERR_FAILED;
            } else {
                // The results are ignored on purpose: each of these interfaces may be absent, and
                // HasMethod tells later whether a slot was filled.
                for (RTS_UI32 itfId : kOptionalInterfaces) QueryInterface(&itf, itfId);
                record->pOwner = owner;
                MemPoolAppendUsedBlock(record);
                p->hInterface = &itf;
            }
        }
    }
    // Called with the registry lock released, as is BindApplications, which runs only when a new
    // record was added.
    SymbolsChanged();
    if (record != nullptr) BindApplications();
    RtsSetResult(p->pResult, result);
}

void iecvaraccunregisterinstance(iecvaraccunregisterinstance_struct* p) {
    if (p == nullptr) return;
    p->Result = Unregister(p->hInterface);
}

void iecvaraccsetsymbolconfigcrc(iecvaraccsetsymbolconfigcrc_struct* p) {
    if (p == nullptr) return;
    bool changed = false;
    {
        // The inner scope releases the registry lock before SymbolsChanged posts its event.
        LockedInterface itf(p->hInterface);
        if (!itf) {
            p->Result = ERR_PARAMETER;
            return;
        }
        // Setting the same CRC again gives no new time stamp, so lists built on the current
        // symbols stay usable.
        changed = itf->ulSymbolConfigCrc != p->ulCrc;
        itf->ulSymbolConfigCrc = p->ulCrc;
    }
    if (changed) SymbolsChanged();
    p->Result = ERR_OK;
}

}  // extern "C"
