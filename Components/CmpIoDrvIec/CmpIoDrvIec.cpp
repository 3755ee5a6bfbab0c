// The adapter for I/O drivers written in IEC. Each registered function block gets a native
// object whose interface tables (16, 35, 57, 62, 153, 44) forward every call to the block's IEC
// methods through SysCpuCallIecFuncWithParams; the object is registered with the I/O manager as
// an IEC driver. The block's own QueryInterface decides which interfaces exist: a table is filled
// from the IEC method table the first time the interface is asked for.
#include "CmpIoDrvIecItf.h"

#include "CmpAppItf.h"
#include "CmpFrame.h"
#include "CmpIoMgrItf.h"
#include "CmpMemPoolItf.h"
#include "IecOutsideCall.h"
#include "PalOwners.h"
#include "SysCpuHandlingItf.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// What every forwarder of one object shares: the block and its base methods.
struct IecBase {
    RTS_UI32 ulOne;
    void* pObject;  // the function block: the interface pointer minus its offset
    IEC_FUNCTION_CELL* pfAddRef;
    IEC_FUNCTION_CELL* pfRelease;
    IEC_FUNCTION_CELL* pfQueryInterface;
};

// The IEC methods behind one native table, in the order of the native table's methods.
template <size_t N>
struct ItfContext {
    IecBase* pBase;
    IEC_FUNCTION_CELL* methods[N];
};

constexpr RTS_UI32 kMagic = 0x10D71EC0u;

struct Adapter {
    ObjectBase base;
    IoDrvInterface itf16;
    IoDrvParameterItf35 itf35;
    IoDrvParameterItf itf57;
    IoDrvNominateItf itf62;
    IoDrvExtraItf153 itf153;
    IoDrvExtraItf44 itf44;
    IecBase iec;
    ItfContext<10> ctx16;
    IecInterfacePart* pItf;  // the interface given at registration
    ItfContext<2> ctx35;
    ItfContext<2> ctx57;
    ItfContext<1> ctx62;
    ItfContext<4> ctx153;
    ItfContext<5> ctx44;
    RTS_UI32 magic;
    RTS_UI32 registered;
};

// Method-table words behind the native methods, per interface.
constexpr RTS_UI32 kWords16[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr RTS_UI32 kWordsParameter[2] = {1, 2};
constexpr RTS_UI32 kWords62[1] = {1};
constexpr RTS_UI32 kWords153[4] = {2, 1, 3, 4};
constexpr RTS_UI32 kWords44[5] = {3, 5, 1, 2, 4};

constexpr RTS_UI32 kStaticObjects = 2;
alignas(8) RTS_UI8 s_memory[MEMPOOL_STATIC_SIZE(kStaticObjects, sizeof(Adapter))];
RTS_HANDLE s_pool = RTS_INVALID_HANDLE;
cmpframe::CmLink s_cm;
ieccall::OutsideCall s_iec;

void SetResult(RTS_UI32* pResult, RTS_RESULT result) {
    if (pResult != nullptr) *pResult = result;
}

bool ValidHandle(const void* h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

Adapter* Self(void* hInstance) {
    auto* a = static_cast<Adapter*>(hInstance);
    return ValidHandle(a) && a->magic == kMagic ? a : nullptr;
}

// Table cells are read and written whole: a QueryInterface on one thread may fill a context
// while another thread calls through it (always with the same values).
IEC_FUNCTION_CELL* LoadCell(IEC_FUNCTION_CELL* const& cell) { return __atomic_load_n(&cell, __ATOMIC_ACQUIRE); }
void StoreCell(IEC_FUNCTION_CELL*& cell, IEC_FUNCTION_CELL* value) { __atomic_store_n(&cell, value, __ATOMIC_RELEASE); }

// The application whose areas hold an address (bound from the application layer; null without).
using PFApplicationOfArea = ApplicationRecord* (*)(const void* pAddress, RTS_RESULT* pResult);
std::atomic<PFApplicationOfArea> s_applicationOfArea{nullptr};

// Whether one of the application's areas holds the address.
bool AreasHold(const ApplicationRecord* pApp, RTS_UINTPTR address) {
    for (RTS_UI32 i = 0; i < APP_NUM_AREAS; ++i) {
        const auto begin = reinterpret_cast<RTS_UINTPTR>(pApp->AreaAddress[i]);
        if (begin != 0 && address >= begin && address - begin < pApp->AreaSize[i]) return true;
    }
    return false;
}

// Whether the calling thread runs the code of the application that holds this code (or of a
// child that runs over its memory): only such a caller may be the one running that
// application's exit, which a counted call would wait for.
bool CallerRunsCodeOf(RTS_VOID_FCTPTR pf) {
    const pal::Owner caller = pal::CallerOwner();
    if (caller == nullptr) return false;
    const PFApplicationOfArea applicationOf = s_applicationOfArea.load(std::memory_order_acquire);
    if (applicationOf == nullptr) return true;
    const auto address = reinterpret_cast<RTS_UINTPTR>(pf);
    const ApplicationRecord* holder = applicationOf(reinterpret_cast<const void*>(address), nullptr);
    if (holder != nullptr) return pal::MayUse(caller, holder);
    // No application that runs holds it: the code of none (the count calls that as it is), or of
    // one on its way out, which its own exit calls as it is and anyone else's call must not enter.
    return AreasHold(static_cast<const ApplicationRecord*>(caller), address);
}

// Calls a method of the block. The I/O manager calls drivers from the application's tasks and
// from threads of its own (diagnosis, watchdog, services, reconfiguration), and another
// application's code may ask it about this driver: a call from a thread that does not run the
// code of the application holding the method goes through the task layer, which counts it in
// that application, so that its exit and deletion wait for it, and refuses it once that code is
// going. A thread that runs that application's code (a task's cycle, the start-up and exit code,
// a call counted already) calls as it is: counting it would wait for the exit that this very
// thread may be running. ERR_OK, or the task layer's refusal.
RTS_RESULT CallIec(IEC_FUNCTION_CELL code, void* pBlock, RTS_UI32 ulSize) {
    const auto pf = reinterpret_cast<RTS_VOID_FCTPTR>(code);
    if (CallerRunsCodeOf(pf)) return SysCpuCallIecFuncWithParams(pf, pBlock, ulSize);
    return s_iec.Call(pf, pBlock, ulSize);
}

// Calls the IEC method with its block; the method's answer, ERR_NOT_SUPPORTED without one, or
// the refusal of a call into code that is going.
template <typename Block>
RTS_UI32 CallMethod(IEC_FUNCTION_CELL* pCell, Block& block) {
    if (pCell == nullptr || *pCell == nullptr) return ERR_NOT_SUPPORTED;
    const RTS_RESULT called = CallIec(*pCell, &block, sizeof(block));
    return called == ERR_OK ? block.Result : static_cast<RTS_UI32>(called);
}

// --- forwarders of interface 16 -----------------------------------------------------------------

template <size_t Index, typename Block>
RTS_UI32 Forward16(void* hInstance, Block block) {
    Adapter* a = Self(hInstance);
    if (a == nullptr) return ERR_PARAMETER;
    block.pThis = a->iec.pObject;
    return CallMethod(LoadCell(a->ctx16.methods[Index]), block);
}

RTS_UI32 FwdGetInfo(void* h, IoDrvInfo** ppInfo) { return Forward16<0>(h, IoDrvIecGetInfoMethod{nullptr, ppInfo, 0}); }
RTS_UI32 FwdGetModuleDiagnosis(void* h, IoConfigConnector* c) {
    return Forward16<1>(h, IoDrvIecConnectorMethod{nullptr, c, 0});
}
RTS_UI32 FwdIdentify(void* h, IoConfigConnector* c) { return Forward16<2>(h, IoDrvIecConnectorMethod{nullptr, c, 0}); }
RTS_UI32 FwdReadInputs(void* h, IoConnectorMap* m, int32_t n) {
    return Forward16<3>(h, IoDrvIecConnectorMapMethod{nullptr, m, n, 0});
}
RTS_UI32 FwdScanModules(void* h, IoConfigConnector* c, IoConfigConnector** pp, int32_t* pn) {
    return Forward16<4>(h, IoDrvIecScanModulesMethod{nullptr, c, pp, pn, 0});
}
RTS_UI32 FwdStartBusCycle(void* h, IoConfigConnector* c) {
    return Forward16<5>(h, IoDrvIecConnectorMethod{nullptr, c, 0});
}
RTS_UI32 FwdUpdateConfiguration(void* h, IoConfigConnector* list, int32_t n) {
    return Forward16<6>(h, IoDrvIecUpdateConfigurationMethod{nullptr, list, n, 0});
}
RTS_UI32 FwdUpdateMapping(void* h, IoTaskMap* list, int32_t n) {
    return Forward16<7>(h, IoDrvIecUpdateMappingMethod{nullptr, list, n, 0});
}
RTS_UI32 FwdWatchdogTrigger(void* h, IoConfigConnector* c) {
    return Forward16<8>(h, IoDrvIecConnectorMethod{nullptr, c, 0});
}
RTS_UI32 FwdWriteOutputs(void* h, IoConnectorMap* m, int32_t n) {
    return Forward16<9>(h, IoDrvIecConnectorMapMethod{nullptr, m, n, 0});
}

// --- forwarders of interfaces 35, 57, 62, 153 and 44 -----------------------------------------------

template <size_t Index>
RTS_UI32 FwdParameter35(void* h, IoConfigConnector* c, IoConfigParameter* p, void* d, uint32_t size, uint32_t offset) {
    Adapter* a = Self(h);
    if (a == nullptr) return ERR_PARAMETER;
    IoDrvIecParameter35Method block{a->iec.pObject, c, p, d, size, offset, 0};
    return CallMethod(LoadCell(a->ctx35.methods[Index]), block);
}

template <size_t Index>
RTS_UI32 FwdParameter57(void* h, IoConfigConnector* c, uint32_t id, void* d, uint32_t size, uint32_t offset) {
    Adapter* a = Self(h);
    if (a == nullptr) return ERR_PARAMETER;
    IoDrvIecParameterMethod block{a->iec.pObject, c, id, d, size, offset, 0};
    return CallMethod(LoadCell(a->ctx57.methods[Index]), block);
}

RTS_UI32 FwdNominate(void* h, IoConfigConnector* c) {
    Adapter* a = Self(h);
    if (a == nullptr) return ERR_PARAMETER;
    IoDrvIecConnectorMethod block{a->iec.pObject, c, 0};
    return CallMethod(LoadCell(a->ctx62.methods[0]), block);
}

template <size_t Index>
RTS_UI32 Fwd153(void* h, uintptr_t argument) {
    Adapter* a = Self(h);
    if (a == nullptr) return ERR_PARAMETER;
    IoDrvIecOneArgMethod block{a->iec.pObject, argument, 0};
    return CallMethod(LoadCell(a->ctx153.methods[Index]), block);
}

template <size_t Index>
RTS_UI32 Fwd44(void* h, uintptr_t argument) {
    Adapter* a = Self(h);
    if (a == nullptr) return ERR_PARAMETER;
    IoDrvIecOneArgMethod block{a->iec.pObject, argument, 0};
    return CallMethod(LoadCell(a->ctx44.methods[Index]), block);
}

void FillNativeTables(Adapter* a) {
    ObjectBase* base = &a->base;
    a->itf16 = IoDrvInterface{base,          nullptr,           nullptr,        FwdGetInfo,         FwdGetModuleDiagnosis,
                              FwdIdentify,   FwdReadInputs,     FwdScanModules, FwdStartBusCycle,   FwdUpdateConfiguration,
                              FwdUpdateMapping, FwdWatchdogTrigger, FwdWriteOutputs};
    a->itf35 = IoDrvParameterItf35{base, FwdParameter35<0>, FwdParameter35<1>};
    a->itf57 = IoDrvParameterItf{base, FwdParameter57<0>, FwdParameter57<1>};
    a->itf62 = IoDrvNominateItf{base, FwdNominate};
    a->itf153 = IoDrvExtraItf153{base, {Fwd153<0>, Fwd153<1>, Fwd153<2>, Fwd153<3>}};
    a->itf44 = IoDrvExtraItf44{base, {Fwd44<0>, Fwd44<1>, Fwd44<2>, Fwd44<3>, Fwd44<4>}};
}

template <size_t N>
void CopyMethods(ItfContext<N>& context, const IecMethodTableEntry* pTable, const RTS_UI32 (&words)[N]) {
    for (size_t i = 0; i < N; ++i) StoreCell(context.methods[i], pTable[words[i]].pMethod);
}

// --- base functions --------------------------------------------------------------------------------

// Of a registered object: the block counts its references.
RTS_I32 ForwardRef(IEC_FUNCTION_CELL* pCell, Adapter* a) {
    if (a == nullptr) return 0;
    IoDrvIecRefMethod block{a->iec.pObject, 0};
    return static_cast<RTS_I32>(CallMethod(pCell, block));
}
RTS_I32 ForwardAddRef(ObjectBase* p) {
    Adapter* a = Self(p);
    return a != nullptr ? ForwardRef(a->iec.pfAddRef, a) : 0;
}
RTS_I32 ForwardRelease(ObjectBase* p) {
    Adapter* a = Self(p);
    return a != nullptr ? ForwardRef(a->iec.pfRelease, a) : 0;
}

void* ForwardQueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult) {
    Adapter* a = Self(p);
    if (a == nullptr || a->iec.pfQueryInterface == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    if (itfId == 0) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    if (*a->iec.pfQueryInterface == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    // The IEC method writes the result word itself.
    RTS_UI32 local = ERR_OK;
    IoDrvIecQueryInterfaceMethod block{a->iec.pObject, itfId, pResult != nullptr ? pResult : &local, nullptr};
    if (const RTS_RESULT called = CallIec(*a->iec.pfQueryInterface, &block, sizeof(block)); called != ERR_OK) {
        RtsSetResult(pResult, called);
        return nullptr;
    }
    IecInterfacePart* const* answer = block.QueryInterface;
    if (answer == nullptr || *answer == nullptr || (*answer)->pMethodTable == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    const IecMethodTableEntry* table = (*answer)->pMethodTable;
    void* native = nullptr;
    switch (itfId) {
        case IO_ITF_DRIVER: CopyMethods(a->ctx16, table, kWords16); native = &a->itf16; break;
        case IO_ITF_PARAMETER_35: CopyMethods(a->ctx35, table, kWordsParameter); native = &a->itf35; break;
        case IO_ITF_PARAMETER: CopyMethods(a->ctx57, table, kWordsParameter); native = &a->itf57; break;
        case IO_ITF_NOMINATE: CopyMethods(a->ctx62, table, kWords62); native = &a->itf62; break;
        case IO_ITF_EXTRA_153: CopyMethods(a->ctx153, table, kWords153); native = &a->itf153; break;
        case IO_ITF_EXTRA_44: CopyMethods(a->ctx44, table, kWords44); native = &a->itf44; break;
        default:
            RtsSetResult(pResult, ERR_FAILED);
            return nullptr;
    }
    return native;
}

// Of an object created but not registered: the object counts its own references.
RTS_I32 OwnAddRef(ObjectBase* p) { return p != nullptr ? __atomic_add_fetch(&p->RefCount, 1, __ATOMIC_SEQ_CST) : 0; }
RTS_I32 OwnRelease(ObjectBase* p) { return p != nullptr ? __atomic_sub_fetch(&p->RefCount, 1, __ATOMIC_SEQ_CST) : 0; }

void* OwnQueryInterface(ObjectBase* p, RTS_UI32 itfId, RTS_RESULT* pResult) {
    Adapter* a = Self(p);
    if (a == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    void* answer = nullptr;
    if (itfId == 0) {
        answer = &a->base;
    } else if (itfId == IO_ITF_DRIVER) {
        answer = &a->itf16;
    } else if (itfId == IO_ITF_PARAMETER_35 && a->ctx35.methods[0] != nullptr && a->ctx35.methods[1] != nullptr) {
        answer = &a->itf35;
    }
    if (answer == nullptr) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    OwnAddRef(p);
    RtsSetResult(pResult, ERR_OK);
    return answer;
}

// --- objects ----------------------------------------------------------------------------------------

Adapter* NewAdapter(RTS_RESULT* pResult) {
    if (s_pool == RTS_INVALID_HANDLE) {
        RtsSetResult(pResult, ERR_NOT_INITIALIZED);
        return nullptr;
    }
    void* block = MemPoolGetBlock2(s_pool, 1, CMPIODRVIEC_NAME, pResult);
    if (block == nullptr) return nullptr;
    auto* a = new (block) Adapter{};
    a->base = ObjectBase{1, 1, a, OwnAddRef, OwnRelease, OwnQueryInterface, 0};
    a->magic = kMagic;
    FillNativeTables(a);
    for (IecBase** pp : {&a->ctx16.pBase, &a->ctx35.pBase, &a->ctx57.pBase, &a->ctx62.pBase, &a->ctx153.pBase,
                         &a->ctx44.pBase}) {
        *pp = &a->iec;
    }
    RtsSetResult(pResult, ERR_OK);
    return a;
}

void FreeAdapter(Adapter* a) {
    a->magic = 0;
    MemPoolPutBlock(a);
}

// The registry hands the object back once no call of the I/O manager can still be inside it.
void ReleaseUnregistered(ObjectBase* pObject) {
    if (s_pool != RTS_INVALID_HANDLE && pObject != nullptr) FreeAdapter(reinterpret_cast<Adapter*>(pObject));
}

ObjectBase* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CIoDrvIecObject) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    Adapter* a = NewAdapter(pResult);
    return a != nullptr ? &a->base : nullptr;
}

RTS_RESULT DeleteInstance(ObjectBase* pObject) {
    Adapter* a = Self(pObject);
    if (a == nullptr || a->registered != 0) return ERR_PARAMETER;
    if (OwnRelease(pObject) <= 0) FreeAdapter(a);
    return ERR_OK;
}

class PoolLock {
public:
    PoolLock() : held_(s_pool != RTS_INVALID_HANDLE && MemPoolLock(s_pool) == ERR_OK) {}
    ~PoolLock() {
        if (held_) MemPoolUnlock(s_pool);
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    bool held_;
};

// The adapter a handle from IEC code names, when it is one this component registered: the value
// is compared with the registered objects, never read before it is found among them.
Adapter* RegisteredAdapter(const void* h) {
    if (!ValidHandle(h)) return nullptr;
    PoolLock lock;
    for (void* b = s_pool != RTS_INVALID_HANDLE ? MemPoolGetFirstBlock(s_pool, nullptr) : nullptr; b != nullptr;
         b = MemPoolGetNextBlock(s_pool, b, nullptr)) {
        if (b == h) return Self(b);
    }
    return nullptr;
}

// Pool lock held: the adapter registered for the block, if there is one.
Adapter* AdapterOfBlock(const void* pItf) {
    for (void* b = MemPoolGetFirstBlock(s_pool, nullptr); b != nullptr; b = MemPoolGetNextBlock(s_pool, b, nullptr)) {
        Adapter* a = Self(b);
        if (a != nullptr && a->pItf == pItf) return a;
    }
    return nullptr;
}

void UnregisterAll() {
    for (;;) {
        Adapter* a = nullptr;
        {
            PoolLock lock;
            a = static_cast<Adapter*>(MemPoolGetFirstBlock(s_pool, nullptr));
            if (a == nullptr) return;
            MemPoolRemoveUsedBlock(a);
        }
        a->registered = 0;
        IoMgrUnregisterInstance(&a->base);
        FreeAdapter(a);
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT: {
            if (s_pool != RTS_INVALID_HANDLE) return ERR_OK;
            RTS_RESULT result = ERR_OK;
            s_pool = MemPoolCreateStatic(sizeof(Adapter), sizeof(s_memory), s_memory, &result);
            return s_pool != RTS_INVALID_HANDLE ? ERR_OK : (result != ERR_OK ? result : ERR_FAILED);
        }
        case CH_EXIT:
            if (s_pool == RTS_INVALID_HANDLE) return ERR_OK;
            UnregisterAll();
            MemPoolDelete(s_pool, CMPIODRVIEC_NAME);
            s_pool = RTS_INVALID_HANDLE;
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(IoDrvGetIecInterface, 0, 0),
    RTS_EXPORT_ROW(IoDrvUnregisterInstance, 0, 0),
    RTS_EXPORT_ROW(IoDrvRegisterInstance2, 0, 0),
    RTS_EXPORT_ROW(IoDrvRegisterInstance, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(nullptr, s_nativeTable); }
RTS_RESULT ImportFunctions() {
    s_iec.Bind(s_cm);
    PFApplicationOfArea applicationOf = nullptr;
    s_cm.BindOptional("AppGetApplicationByAreaAddress", applicationOf);
    s_applicationOfArea.store(applicationOf, std::memory_order_release);
    return ERR_OK;
}
RTS_UI32 GetVersion() { return CMP_VERSION_CmpIoDrvIec; }

}  // namespace

RTS_RESULT IoDrvRegisterInstance2(iomgrregisterinstance2_struct* p) {
    if (p == nullptr) return ERR_PARAMETER;
    p->IoMgrRegisterInstance2 = RTS_INVALID_HANDLE;
    if (p->pItf == nullptr || p->pItf->pMethodTable == nullptr) {
        SetResult(p->pResult, ERR_PARAMETER);
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_OK;
    ObjectBase* pObject = CreateInstance(CLASSID_CIoDrvIecObject, &result);
    if (pObject == nullptr) {
        SetResult(p->pResult, result);
        return result;
    }
    auto* a = reinterpret_cast<Adapter*>(pObject);
    const IecMethodTableEntry* table = p->pItf->pMethodTable;
    a->base.hInstance = a;
    a->base.AddRef = ForwardAddRef;
    a->base.Release = ForwardRelease;
    a->base.QueryInterface = ForwardQueryInterface;
    a->iec.ulOne = 1;
    a->iec.pObject = reinterpret_cast<RTS_UI8*>(p->pItf) - table[0].ulOffset;
    a->iec.pfAddRef = table[IODRV_IEC_BASE_ADDREF].pMethod;
    a->iec.pfQueryInterface = table[IODRV_IEC_BASE_QUERYINTERFACE].pMethod;
    a->iec.pfRelease = table[IODRV_IEC_BASE_RELEASE].pMethod;
    a->pItf = p->pItf;
    a->registered = 1;
    RTS_RESULT registered = ERR_FAILED;
    IoMgrRegisterInstance2(pObject, 1, &registered);
    if (registered != ERR_OK) {
        FreeAdapter(a);
        SetResult(p->pResult, ERR_NO_MEMORY);
        return ERR_NO_MEMORY;
    }
    Adapter* existing = nullptr;
    {
        PoolLock lock;
        // A block registered already (by its own initialisation and by the application's code)
        // stays one driver: a second adapter would be called beside the first on every update
        // and outlive the block after its one unregistration. Looked for here, under the lock
        // the append takes, so that two registrations at once find each other too.
        existing = AdapterOfBlock(p->pItf);
        if (existing == nullptr) MemPoolAppendUsedBlock(a);
    }
    if (existing != nullptr) {
        a->registered = 0;
        // The registry hands the new adapter back once no update can be inside it.
        if (IoMgrUnregisterInstanceAndRelease(pObject, ReleaseUnregistered) != ERR_OK) FreeAdapter(a);
        p->IoMgrRegisterInstance2 = &existing->base;
        SetResult(p->pResult, ERR_OK);
        return ERR_OK;
    }
    p->IoMgrRegisterInstance2 = pObject;
    SetResult(p->pResult, ERR_OK);
    return ERR_OK;
}

RTS_RESULT IoDrvRegisterInstance(iodrvregisterinstance_struct* p) {
    if (p == nullptr) return ERR_PARAMETER;
    SetResult(p->pResult, ERR_FAILED);
    p->IoDrvRegisterInstance = RTS_INVALID_HANDLE;
    return ERR_FAILED;
}

RTS_RESULT IoDrvUnregisterInstance(iomgrunregisterinstance_struct* p) {
    if (p == nullptr) return ERR_PARAMETER;
    Adapter* a = RegisteredAdapter(p->hIoDrv);
    if (a == nullptr) {
        p->IoMgrUnregisterInstance = ERR_PARAMETER;
        return ERR_PARAMETER;
    }
    RTS_RESULT result = ERR_FAILED;
    {
        PoolLock lock;
        if (a->registered != 0 && s_pool != RTS_INVALID_HANDLE) {
            result = MemPoolRemoveUsedBlock(a);
            if (result == ERR_OK) a->registered = 0;
        }
    }
    if (result != ERR_OK) {
        p->IoMgrUnregisterInstance = result;
        return result;
    }
    if (IoMgrUnregisterInstanceAndRelease(&a->base, ReleaseUnregistered) != ERR_OK) FreeAdapter(a);
    p->IoMgrUnregisterInstance = ERR_OK;
    return ERR_OK;
}

IecInterfacePart* IoDrvGetIecInterface(ObjectBase* hIoDrv, RTS_RESULT* pResult) {
    Adapter* a = RegisteredAdapter(hIoDrv);
    if (a == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RtsSetResult(pResult, ERR_OK);
    return a->pItf;
}

ObjectBase* IoDrvFindByIecInterface(IecInterfacePart* pItf, RTS_RESULT* pResult) {
    PoolLock lock;
    for (void* b = s_pool != RTS_INVALID_HANDLE ? MemPoolGetFirstBlock(s_pool, nullptr) : nullptr; b != nullptr;
         b = MemPoolGetNextBlock(s_pool, b, nullptr)) {
        auto* a = static_cast<Adapter*>(b);
        if (pItf != nullptr && a->pItf == pItf) {
            RtsSetResult(pResult, ERR_OK);
            return &a->base;
        }
    }
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return nullptr;
}

extern "C" RTS_RESULT CmpIoDrvIec__Entry(ComponentEntryRecord* pRecord) {
    const RTS_RESULT result =
        cmpframe::FillEntry(pRecord, s_cm,
                            {CMPID_CmpIoDrvIec, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                             CreateInstance, DeleteInstance});
    if (result == ERR_OK && pRecord->CMRegisterClass != nullptr) {
        pRecord->CMRegisterClass(CMPID_CmpIoDrvIec, CLASSID_CIoDrvIec);
    }
    return result;
}
