// Walking the registered configurations, binding each to its application by name, and handing
// configurations to IEC code as interface references.
#include "RazAraZodAvivarInternal.h"

#include "CMUtlItf.h"
#include "CmpAppItf.h"

#include <cstring>
#include <utility>
#include <vector>

namespace varacc {

RTS_I32& RegistryDepth() {
    thread_local RTS_I32 depth = 0;
    return depth;
}

static_assert(VARACC_APP_NAME_SIZE == APP_MAX_NAME_LEN + 1, "an application name of the full length and its terminator");

bool BindApplication(IecVarAccInterface* pItf) { return pItf->pApplication != nullptr; }

void BindApplications() {
    if (RegistryDepth() > 0 || !Valid(S().hRegistry)) return;
    // The configurations to bind, each with the number of its registration: a record given back
    // and taken again meanwhile is another registration.
    std::vector<std::pair<RTS_HANDLE, RTS_UI32>> unbound;
    {
        RegistryLock lock;
        RTS_RESULT result = ERR_OK;
        for (void* p = MemPoolGetFirstBlock(S().hRegistry, &result); p != nullptr && result == ERR_OK;
             p = MemPoolGetNextBlock(S().hRegistry, p, &result)) {
            auto* record = static_cast<RegistryRecord*>(p);
            if (record->itf.pApplication == nullptr) unbound.emplace_back(p, record->ulUserInfoKey);
        }
    }
    for (const auto& [hInterface, key] : unbound) {
        char name[VARACC_APP_NAME_SIZE] = "";
        if (IecVarAccGetApplicationName(hInterface, name, static_cast<RTS_I32>(sizeof(name))) != ERR_OK) continue;
        name[sizeof(name) - 1] = '\0';
        ApplicationRecord* pApp = AppFindApplicationByName(name, nullptr);
        if (pApp == nullptr) continue;
        LockedInterface itf(hInterface);
        if (itf && reinterpret_cast<RegistryRecord*>(itf.get())->ulUserInfoKey == key && itf->pApplication == nullptr) {
            itf->pApplication = pApp;
        }
    }
}

namespace {

IecVarAccInterface* First() {
    RTS_RESULT result = ERR_OK;
    return static_cast<IecVarAccInterface*>(MemPoolGetFirstBlock(S().hRegistry, &result));
}

IecVarAccInterface* Next(IecVarAccInterface* pItf) {
    RTS_RESULT result = ERR_OK;
    return static_cast<IecVarAccInterface*>(MemPoolGetNextBlock(S().hRegistry, pItf, &result));
}

// The reference a record is handed to IEC code as: its old-style reference, or for a base
// registration the reference of interface 51, asked on demand. The caller holds the registry lock.
IecInterfacePart* HandOut(IecVarAccInterface* pItf, RTS_RESULT* pResult) {
    if (pItf->pBaseRef == nullptr) {
        RtsSetResult(pResult, ERR_OK);
        return pItf->pInterfaceRef;
    }
    RtsSetResult(pResult, QueryInterface(pItf, IECVARACC_ITF_COMPAT));
    return pItf->pCompatRef;
}

IecInterfacePart* HandedOut(const IecVarAccInterface* pItf) {
    return pItf->pBaseRef != nullptr ? pItf->pCompatRef : pItf->pInterfaceRef;
}

bool IsPlaceholder(const void* p) { return p == nullptr || p == RTS_INVALID_HANDLE; }

}  // namespace

}  // namespace varacc

using namespace varacc;

RTS_HANDLE IecVarAccGetFirstInterface(RTS_RESULT* pResult) {
    if (!Valid(S().hRegistry)) {
        RtsSetResult(pResult, ERR_NO_OBJECT);
        return RTS_INVALID_HANDLE;
    }
    BindApplications();
    RegistryLock lock;
    for (IecVarAccInterface* p = First(); p != nullptr; p = Next(p)) {
        if (BindApplication(p)) {
            RtsSetResult(pResult, ERR_OK);
            return p;
        }
    }
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return RTS_INVALID_HANDLE;
}

RTS_HANDLE IecVarAccGetNextInterface(RTS_HANDLE hInterface, RTS_RESULT* pResult) {
    // A stale handle would lead the walk into a freed record: only registered ones go on.
    LockedInterface itf(hInterface);
    if (!itf) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    IecVarAccInterface* next = Next(itf.get());
    RtsSetResult(pResult, next != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return next != nullptr ? next : RTS_INVALID_HANDLE;
}

RTS_RESULT IecVarAccGetApplicationName(RTS_HANDLE hInterface, char* pszName, RTS_I32 iLen) {
    if (pszName == nullptr || iLen <= 0) return ERR_PARAMETER;
    {
        LockedInterface itf(hInterface);
        if (!itf) return ERR_PARAMETER;
        if (IEC_FUNCTION_CELL* pCell = itf->pfGetApplicationName) {
            IecVarAccGetApplicationNameMethod params{nullptr, pszName, iLen, ERR_FAILED};
            CallMethod(itf.get(), pCell, params);
            return params.Result;
        }
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE hRoot = IecVarAccBrowseGetRoot(hInterface, &result);
        const char* rootName = IecVarAccGetNodeName(hInterface, hRoot, &result);
        if (rootName == nullptr) return ERR_FAILED;
        if (strcmp(rootName, IECVARACC_ROOT_NODE_NAME) != 0) {
            return CMUtlSafeStrCpy(pszName, static_cast<RTS_SIZE>(iLen), rootName);
        }
    }
    // A root that holds several applications: the configuration belongs to the first one (asked
    // without the registry lock).
    ApplicationRecord* pApp = AppGetFirstApp(nullptr);
    if (pApp == nullptr) return ERR_NO_OBJECT;
    return CMUtlSafeStrCpy(pszName, static_cast<RTS_SIZE>(iLen), pApp->szName);
}

// ---------------------------------------------------------------------------------------------
// IEC functions

namespace {

// The IEC walks: by the references handed out (old-style ones and interface 51) or by the base
// references. `key` is what a record was handed out as, `give` hands one out.
template <typename Give>
IecInterfacePart* FirstFor(RTS_UI32* pResult, Give give) {
    // Binding asks the application manager, which never happens under the registry lock: a
    // configuration nothing has used yet is bound first, else the walk below skips it.
    BindApplications();
    RegistryLock lock;
    RTS_HANDLE h = IecVarAccGetFirstInterface(nullptr);
    if (!Valid(h)) {
        RtsSetResult(pResult, ERR_FAILED);
        return nullptr;
    }
    return give(static_cast<IecVarAccInterface*>(h), pResult);
}

template <typename Key, typename Give>
IecInterfacePart* NextFor(const IecInterfacePart* pPrevious, RTS_UI32* pResult, Key key, Give give) {
    if (IsPlaceholder(pPrevious)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    RegistryLock lock;
    IecVarAccInterface* at = First();
    while (at != nullptr && key(at) != pPrevious) at = Next(at);
    // One instance registered twice is handed out as one reference: the walk, which goes on from
    // the first record with that reference, skips the later ones, else it would go round for ever.
    auto handedOutBefore = [&key](IecVarAccInterface* pItf) {
        const IecInterfacePart* ref = key(pItf);
        if (ref == nullptr) return false;
        for (IecVarAccInterface* earlier = First(); earlier != pItf; earlier = Next(earlier)) {
            if (key(earlier) == ref) return true;
        }
        return false;
    };
    for (IecVarAccInterface* next = at != nullptr ? Next(at) : nullptr; next != nullptr; next = Next(next)) {
        if (!handedOutBefore(next)) return give(next, pResult);
    }
    RtsSetResult(pResult, ERR_NO_OBJECT);
    return nullptr;
}

IecInterfacePart* BaseRefOf(IecVarAccInterface* pItf, RTS_RESULT* pResult) {
    RtsSetResult(pResult, ERR_OK);
    return pItf->pBaseRef;
}

const auto kHandedOut = [](const IecVarAccInterface* pItf) { return HandedOut(pItf); };
const auto kBaseRef = [](const IecVarAccInterface* pItf) -> const IecInterfacePart* { return pItf->pBaseRef; };

}  // namespace

extern "C" {

void iecvaraccgetfirstinterface(iecvaraccgetfirstinterface_struct* p) {
    if (p != nullptr) p->Itf = FirstFor(p->pResult, HandOut);
}

void iecvaraccgetfirstinterface2(iecvaraccgetfirstinterface2_struct* p) {
    if (p != nullptr) p->Itf = FirstFor(p->pResult, BaseRefOf);
}

void iecvaraccgetnextinterface(iecvaraccgetnextinterface_struct* p) {
    if (p != nullptr) p->Itf = NextFor(p->pPrevious, p->pResult, kHandedOut, HandOut);
}

void iecvaraccgetnextinterface2(iecvaraccgetnextinterface2_struct* p) {
    if (p != nullptr) p->Itf = NextFor(p->pPrevious, p->pResult, kBaseRef, BaseRefOf);
}

}  // extern "C"
