// CM's functions for IEC code. A component handle that IEC code gets is the component's id
// (ComponentNode::iecHandle), never its descriptor's address: application code may keep a handle
// past the component's removal, and the next component added takes the same block. A handle is
// looked up in the list before use, and the component it names is held (a list walk) until the
// call on it has returned, so that its block is taken by no other component meanwhile.
#include "CMPrivate.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"

#include <cstring>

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
    if (result == ERR_OK) MarkAddedAtRunTime(hComponent);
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

// The handle for application code of a component that native code names by its descriptor, and
// by its name (a component that took the block meanwhile has another).
RTS_HANDLE IecHandleOf(RTS_HANDLE hComponent, const char* pszName) {
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    ComponentNode* node = FindNode(hComponent);
    if (node == nullptr || node->desc.pszName == nullptr || strcmp(node->desc.pszName, pszName) != 0) {
        return RTS_INVALID_HANDLE;
    }
    return reinterpret_cast<RTS_HANDLE>(node->iecHandle);
}

// The runtime's own components (listed by the start-up) are not application code's to drive.
RTS_RESULT RefuseOwnComponent(const char* pszFunction, const ComponentNode& node) {
    Log(LOG_ERROR, ERR_OPERATION_DENIED, 92, "%s: <cmp>%s</cmp> is no component of application code", pszFunction,
        node.desc.pszName != nullptr ? node.desc.pszName : "");
    return ERR_OPERATION_DENIED;
}

// What one application's code added or loaded (a C module its download brought, a component its
// code loaded) is not another's to drive: that one's code would lose its module under it. A
// child's code may drive its parent's, over whose memory it runs. Asked outside the list lock:
// the ancestry takes the application list's.
RTS_RESULT RefuseOtherOwner(const char* pszFunction, const ComponentNode& node, pal::Owner owner) {
    if (pal::MayUse(pal::CallerOwner(), owner)) return ERR_OK;
    Log(LOG_ERROR, ERR_OPERATION_DENIED, 92, "%s: <cmp>%s</cmp> is another application's component", pszFunction,
        node.desc.pszName != nullptr ? node.desc.pszName : "");
    return ERR_OPERATION_DENIED;
}

// Runs a native operation on the component an IEC handle names; ERR_PARAMETER (logged) when it
// names none.
RTS_RESULT OnComponent(const char* pszFunction, RTS_HANDLE hIec, RTS_RESULT (*operation)(RTS_HANDLE)) {
    ListWalk walk;  // a component removed meanwhile keeps its block: no other one is called by mistake
    ComponentNode* node = nullptr;
    bool addedAtRunTime = false;
    pal::Owner owner = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(ComponentLock());
        node = FindNodeByIecHandle(hIec);
        if (node != nullptr) {
            addedAtRunTime = node->addedAtRunTime;
            owner = CurrentOwner(*node);
        }
    }
    if (node == nullptr) {
        LogUnknownHandle(pszFunction, hIec);
        return ERR_PARAMETER;
    }
    if (!addedAtRunTime) return RefuseOwnComponent(pszFunction, *node);
    if (const RTS_RESULT refused = RefuseOtherOwner(pszFunction, *node, owner); refused != ERR_OK) {
        return refused;
    }
    return operation(&node->desc);
}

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
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    RTS_HANDLE hComponent = AddIecComponent(p->pszComponent, p->udiCmpId, p->udiVersion, p->pudiResult);
    p->CMAddComponent = IecHandleOf(hComponent, p->pszComponent);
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
        p->CMAddComponent2 = reinterpret_cast<RTS_HANDLE>(node->iecHandle);
        return;
    }
    RTS_UI32 cmpId = 0;
    if (!TakeGeneratedId(&cmpId)) {
        // Every generated id is taken.
        RtsSetResult(p->pudiResult, ERR_NO_MEMORY);
        p->CMAddComponent2 = RTS_INVALID_HANDLE;
        return;
    }
    RTS_HANDLE hComponent = AddIecComponent(p->pszComponent, cmpId, p->udiVersion, p->pudiResult);
    p->CMAddComponent2 = IecHandleOf(hComponent, p->pszComponent);
    *p->pudiCmpId = cmpId;
}

void cmremovecomponent(cmremovecomponent_struct* p) {
    if (p->hComponent == nullptr || p->hComponent == RTS_INVALID_HANDLE) {
        p->CMRemoveComponent = ERR_PARAMETER;
        return;
    }
    {
        // Another application's component is refused before the removal takes the list lock.
        ListWalk walk;
        ComponentNode* node = nullptr;
        pal::Owner owner = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(ComponentLock());
            node = FindNodeByIecHandle(p->hComponent);
            if (node != nullptr) owner = CurrentOwner(*node);
        }
        if (node != nullptr) {
            const RTS_RESULT refused = RefuseOtherOwner("cmremovecomponent", *node, owner);
            if (refused != ERR_OK) {
                p->CMRemoveComponent = refused;
                return;
            }
        }
    }
    std::lock_guard<std::recursive_mutex> guard(ComponentLock());
    ComponentNode* node = FindNodeByIecHandle(p->hComponent);
    if (node == nullptr) {
        // Never write through a handle that IEC code made up or kept past its component.
        LogUnknownHandle("cmremovecomponent", p->hComponent);
        p->CMRemoveComponent = ERR_PARAMETER;
        return;
    }
    // Only a component without code (an IEC library component) leaves the list this way: one with
    // a module and hooks is exited and unloaded, or its tasks run on and its exit never comes.
    if (!node->addedAtRunTime) {
        p->CMRemoveComponent = RefuseOwnComponent("cmremovecomponent", *node);
        return;
    }
    if ((node->desc.Flags & CM_FLAG_IEC) == 0) {
        Log(LOG_ERROR, ERR_OPERATION_DENIED, 92, "cmremovecomponent: <cmp>%s</cmp> has code: exit and unload it",
            node->desc.pszName != nullptr ? node->desc.pszName : "");
        p->CMRemoveComponent = ERR_OPERATION_DENIED;
        return;
    }
    node->desc.State = CM_STATE_UNLOADED;
    LogComponentLine(node->desc, LOG_DEBUG);
    p->CMRemoveComponent = CMRemoveComponent(&node->desc);
}

void cmloadcomponent(cmloadcomponent_struct* p) {
    RTS_HANDLE hComponent = CMLoadComponent(p->pszComponent, p->pudiResult);
    p->CMLoadComponent = IecHandleOf(hComponent, p->pszComponent);
}

void cmunloadcomponent(cmunloadcomponent_struct* p) {
    p->CMUnloadComponent = OnComponent("cmunloadcomponent", p->hComponent, CMUnloadComponent);
}

void cminitcomponent(cminitcomponent_struct* p) {
    p->CMInitComponent = OnComponent("cminitcomponent", p->hComponent, CMInitComponent);
}

void cmexitcomponent(cmexitcomponent_struct* p) {
    p->CMExitComponent = OnComponent("cmexitcomponent", p->hComponent, CMExitComponent);
}

void cmgetcomponentbyname(cmgetcomponentbyname_struct* p) {
    RTS_HANDLE hComponent = CMGetComponentByName(p->pszComponent, p->pudiResult);
    p->CMGetComponentByName = IecHandleOf(hComponent, p->pszComponent);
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
