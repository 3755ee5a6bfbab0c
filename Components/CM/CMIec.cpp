// CM's functions for IEC code. Handles from IEC code are checked against the list before use.
#include "CMPrivate.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"

namespace cm {
namespace {

constexpr RTS_UI32 kFirstGeneratedCmpId = 0x8000;
constexpr RTS_UI32 kLastGeneratedCmpId = 0x8FFF;

RTS_HANDLE AddIecComponent(const char* pszName, RTS_UI32 cmpId, RTS_UI32 version, RTS_RESULT* pResult) {
    ComponentDescriptor desc{};
    desc.pszName = pszName;
    desc.CmpId = cmpId;
    desc.Version = version;
    desc.State = CM_STATE_LOADED;
    desc.Flags = CM_FLAG_IEC | CM_FLAG_DYNAMIC;
    desc.hModule = RTS_INVALID_HANDLE;
    RTS_RESULT result = ERR_OK;
    RTS_HANDLE hComponent = CMAddComponent(&desc, &result);
    if (result == ERR_OK) LogComponentLine(*static_cast<ComponentDescriptor*>(hComponent), LOG_DEBUG);
    RtsSetResult(pResult, result);
    return hComponent;
}

// Under the list lock: the next generated id no listed component uses.
bool TakeGeneratedId(RTS_UI32* pCmpId) {
    std::atomic<RTS_UI32>& counter = S().nextGeneratedCmpId;
    for (RTS_UI32 tries = 0; tries <= kLastGeneratedCmpId - kFirstGeneratedCmpId; ++tries) {
        RTS_UI32 id = counter.load();
        if (id < kFirstGeneratedCmpId || id > kLastGeneratedCmpId) id = kFirstGeneratedCmpId;
        counter.store(id + 1);
        if (FindNodeByCmpId(id) == nullptr) {
            *pCmpId = id;
            return true;
        }
    }
    return false;
}

bool IsNull(RTS_HANDLE hComponent) { return hComponent == nullptr; }

}  // namespace
}  // namespace cm

using namespace cm;

extern "C" {

void cmaddcomponent(cmaddcomponent_struct* p) {
    if (p->pszComponent == nullptr) {
        RtsSetResult(p->pudiResult, ERR_PARAMETER);
        p->CMAddComponent = RTS_INVALID_HANDLE;
        return;
    }
    p->CMAddComponent = AddIecComponent(p->pszComponent, p->udiCmpId, p->udiVersion, p->pudiResult);
}

void cmaddcomponent2(cmaddcomponent2_struct* p) {
    if (p->pszComponent == nullptr || p->pudiCmpId == nullptr) {
        RtsSetResult(p->pudiResult, ERR_PARAMETER);
        p->CMAddComponent2 = RTS_INVALID_HANDLE;
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    if (ComponentNode* node = FindNodeByName(p->pszComponent)) {
        *p->pudiCmpId = node->desc.CmpId;
        RtsSetResult(p->pudiResult, ERR_DUPLICATE);
        p->CMAddComponent2 = &node->desc;
        return;
    }
    RTS_UI32 cmpId = 0;
    if (!TakeGeneratedId(&cmpId)) {
        // Every generated id is taken.
        RtsSetResult(p->pudiResult, ERR_NO_MEMORY);
        p->CMAddComponent2 = RTS_INVALID_HANDLE;
        return;
    }
    p->CMAddComponent2 = AddIecComponent(p->pszComponent, cmpId, p->udiVersion, p->pudiResult);
    *p->pudiCmpId = cmpId;
}

void cmremovecomponent(cmremovecomponent_struct* p) {
    if (IsNull(p->hComponent)) {
        p->CMRemoveComponent = ERR_PARAMETER;
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    if (p->hComponent != RTS_INVALID_HANDLE) {
        ComponentNode* node = FindNode(p->hComponent);
        if (node == nullptr) {
            // Never write through a handle that IEC code made up.
            LogUnknownHandle("cmremovecomponent", p->hComponent);
            p->CMRemoveComponent = ERR_PARAMETER;
            return;
        }
        node->desc.State = CM_STATE_UNLOADED;
        LogComponentLine(node->desc, LOG_DEBUG);
    }
    p->CMRemoveComponent = CMRemoveComponent(p->hComponent);
}

void cmloadcomponent(cmloadcomponent_struct* p) {
    p->CMLoadComponent = CMLoadComponent(p->pszComponent, p->pudiResult);
}

void cmunloadcomponent(cmunloadcomponent_struct* p) {
    p->CMUnloadComponent = IsNull(p->hComponent) ? ERR_PARAMETER : CMUnloadComponent(p->hComponent);
}

void cminitcomponent(cminitcomponent_struct* p) {
    p->CMInitComponent = IsNull(p->hComponent) ? ERR_PARAMETER : CMInitComponent(p->hComponent);
}

void cmexitcomponent(cmexitcomponent_struct* p) {
    p->CMExitComponent = IsNull(p->hComponent) ? ERR_PARAMETER : CMExitComponent(p->hComponent);
}

void cmgetcomponentbyname(cmgetcomponentbyname_struct* p) {
    p->CMGetComponentByName = CMGetComponentByName(p->pszComponent, p->pudiResult);
}

void cmshutdown(cmshutdown_struct* p) { p->CMShutdown = CMSetExit(); }

void cmutlstricmp(cmutlstricmp_struct* p) { p->CMUtlStrICmp = CMUtlStrICmp(p->pszString1, p->pszString2); }

void cmutlsafestrcpy(cmutlsafestrcpy_struct* p) {
    p->CMUtlSafeStrCpy = CMUtlSafeStrCpy(p->pszDest, p->udiDestSize, p->pszSrc);
}

void cmutlwstrcpy(cmutlwstrcpy_struct* p) { p->CMUtlwstrcpy = CMUtlwstrcpy(p->pwszDest, p->udiDestSize, p->pwszSrc); }

void cmutlcwstrcpy(cmutlcwstrcpy_struct* p) {
    p->CMUtlcwstrcpy = CMUtlcwstrcpy(p->pwszDest, p->udiDestSize, p->pwszSrc);
}

void cmutlutf8tow(cmutlutf8tow_struct* p) {
    p->CMUtlUtf8ToW = CMUtlUtf8ToW(p->pszSrc, p->udiSrcSize, p->pwszDest, p->udiDestSize);
}

void cmutlwtoutf8(cmutlwtoutf8_struct* p) {
    p->CMUtlWToUtf8 = CMUtlWToUtf8(p->pwszSrc, p->udiSrcSize, p->pszDest, p->udiDestSize);
}

}  // extern "C"
