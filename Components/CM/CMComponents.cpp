// The component list: adding, removing, lookups, the readers' protocol and the component line.
#include "CMPrivate.h"

#include "CMUtlItf.h"
#include "CmpLogItf.h"
#include "PalHandles.h"
#include "SysMemItf.h"
#include "SysModuleItf.h"

#include <cstdio>
#include <cstring>

namespace cm {
namespace {

constexpr size_t kStaticDescriptors = 40;

// Adding and removing happen under the lock. Walks may read head and next without it, which is why
// those are atomic while tail is a plain pointer. The walkers count tells a remover whether such a
// walk may still stand on a node.
struct ComponentList {
    std::recursive_mutex lock;
    BlockPool<ComponentNode, kStaticDescriptors> pool;
    std::atomic<ComponentNode*> head{nullptr};
    ComponentNode* tail = nullptr;
    std::atomic<RTS_UI32> count{0};
    // Readers (hook walks and CM's own walks that call out) and the nodes they keep alive.
    std::atomic<RTS_I32> walkers{0};
    ComponentNode* retired = nullptr;
    std::atomic<bool> hasRetired{false};
};

ComponentList& List() { return Lasting<ComponentList>(); }

void FreeNode(ComponentNode* node) {
    ComponentList& list = List();
    if (!node->desc.bNameStatic && node->desc.pszName != nullptr) {
        HeapBlockFree(const_cast<char*>(node->desc.pszName));
    }
    if (node->moduleToUnload != RTS_INVALID_HANDLE) SysModuleUnload(node->moduleToUnload);
    // Comes last, since the block may be handed out again at once and the fields above are still
    // read from it.
    list.pool.Put(node);
}

// Frees the removed nodes once no reader can stand on them any more.
void Reclaim() {
    ComponentList& list = List();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    // Asked again under the lock: a new walk may have begun since the last reader left, and its
    // own end will then reclaim.
    if (list.walkers.load() != 0) return;
    ComponentNode* node = list.retired;
    list.retired = nullptr;
    list.hasRetired.store(false);
    while (node != nullptr) {
        ComponentNode* next = node->nextRetired;
        FreeNode(node);
        node = next;
    }
}

// A removed node keeps its next pointer, so a reader standing on it still finds the way back to
// the list; other removed nodes on that way are stepped over.
ComponentNode* SkipRetired(ComponentNode* node) {
    while (node != nullptr && node->retired.load()) node = node->next.load();
    return node;
}

}  // namespace

State& S() { return Lasting<State>(); }

void* HeapBlockAlloc(RTS_UI32 size, RTS_RESULT* pResult) { return SysMemAllocData("CM", size, pResult); }
void HeapBlockFree(void* block) {
    if (block != nullptr) SysMemFreeData("CM", block);
}

std::recursive_mutex& ComponentLock() { return List().lock; }

bool ComponentPoolExists() {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    return List().pool.Exists();
}

void ComponentListReset() {
    ComponentList& list = List();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    // Leftovers of an earlier run in this process: their names go, their blocks with the pool.
    for (ComponentNode* node = list.head.load(); node != nullptr;) {
        ComponentNode* next = node->next.load();
        if (!node->desc.bNameStatic && node->desc.pszName != nullptr) {
            HeapBlockFree(const_cast<char*>(node->desc.pszName));
        }
        node = next;
    }
    // Retired nodes can no longer be reached from head and need a pass of their own. Unlike
    // FreeNode, neither pass unloads a module.
    for (ComponentNode* node = list.retired; node != nullptr; node = node->nextRetired) {
        if (!node->desc.bNameStatic && node->desc.pszName != nullptr) {
            HeapBlockFree(const_cast<char*>(node->desc.pszName));
        }
    }
    list.retired = nullptr;
    list.hasRetired.store(false);
    list.head.store(nullptr);
    list.tail = nullptr;
    list.count.store(0);
    list.pool.Reset();
}

void ComponentPoolCleanup() {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    List().pool.Cleanup();
}

void ComponentPoolDestroy() {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    List().pool.Destroy();
}

// Must be alive before FirstNode is called and until the last use of a node: a remover that finds
// no walker frees the node at once.
ListWalk::ListWalk() { List().walkers.fetch_add(1); }

ListWalk::~ListWalk() {
    ComponentList& list = List();
    // fetch_sub returns the old value, so of two open walks the first to end sees 2 and leaves,
    // the second sees 1 and reclaims. The hasRetired test spares ordinary walks the lock.
    if (list.walkers.fetch_sub(1) == 1 && list.hasRetired.load()) Reclaim();
}

ComponentNode* FirstNode() { return SkipRetired(List().head.load()); }
ComponentNode* NextNode(ComponentNode* node) { return SkipRetired(node->next.load()); }
ComponentNode* LastNode() { return List().tail; }

ComponentNode* PrevNode(ComponentNode* node) {
    ComponentNode* prev = node->prev;
    while (prev != nullptr && prev->retired.load()) prev = prev->prev;
    return prev;
}

// A component handle is the address of the descriptor inside its node. It is compared and not
// followed, so a value that names no listed node gives null.
ComponentNode* FindNode(RTS_HANDLE hComponent) {
    if (hComponent == nullptr || hComponent == RTS_INVALID_HANDLE) return nullptr;
    for (ComponentNode* node = List().head.load(); node != nullptr; node = node->next.load()) {
        if (&node->desc == hComponent) return node;
    }
    return nullptr;
}

// IEC handles are ids from NewHandleId rather than addresses, hence the comparison as integers.
ComponentNode* FindNodeByIecHandle(RTS_HANDLE hIec) {
    const auto id = reinterpret_cast<uintptr_t>(hIec);
    if (pal::IsNoHandle(hIec)) return nullptr;
    for (ComponentNode* node = List().head.load(); node != nullptr; node = node->next.load()) {
        if (node->iecHandle == id) return node;
    }
    return nullptr;
}

ComponentNode* FindNodeByName(const char* pszName) {
    if (pszName == nullptr) return nullptr;
    for (ComponentNode* node = List().head.load(); node != nullptr; node = node->next.load()) {
        if (node->desc.pszName != nullptr && strcmp(node->desc.pszName, pszName) == 0) return node;
    }
    return nullptr;
}

// CMAddComponent does not check ids for duplicates; if two components share one, the earlier in
// the list is returned.
ComponentNode* FindNodeByCmpId(RTS_UI32 cmpId) {
    for (ComponentNode* node = List().head.load(); node != nullptr; node = node->next.load()) {
        if (node->desc.CmpId == cmpId) return node;
    }
    return nullptr;
}

bool IsListedLoadedOrInitialised(const char* pszName) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    for (ComponentNode* node = List().head.load(); node != nullptr; node = node->next.load()) {
        // An entry of that name in another state does not end the search, as a second one further
        // on may be loaded.
        if (node->desc.pszName != nullptr && strcmp(node->desc.pszName, pszName) == 0 &&
            (node->desc.State == CM_STATE_LOADED || node->desc.State == CM_STATE_INITIALIZED)) {
            return true;
        }
    }
    return false;
}

RTS_RESULT RemoveComponent(RTS_HANDLE hComponent, RTS_HANDLE hModuleToUnload) {
    if (hComponent == nullptr || hComponent == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    ComponentList& list = List();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    if (!list.pool.Exists()) return ERR_FAILED;
    ComponentNode* node = FindNode(hComponent);
    if (node == nullptr) return ERR_PARAMETER;

    // Set before the unlinking, so that a reader arriving by an older pointer already skips the
    // node. Its next pointer stays as it was, to lead readers standing here onward.
    node->retired.store(true);
    ComponentNode* prev = node->prev;
    ComponentNode* next = node->next.load();
    if (prev != nullptr) {
        prev->next.store(next);
    } else {
        list.head.store(next);
    }
    if (next != nullptr) {
        next->prev = prev;
    } else {
        list.tail = prev;
    }
    list.count.fetch_sub(1);
    node->moduleToUnload = hModuleToUnload;
    // Has to happen before the node can be freed, because class records hold the descriptor's
    // address.
    ClearClassOwner(&node->desc);

    if (list.walkers.load() == 0) {
        FreeNode(node);
    } else {
        // A reader may stand on it: keep it (and its module) until the last reader leaves.
        node->nextRetired = list.retired;
        list.retired = node;
        list.hasRetired.store(true);
        // The last reader may have left between the test above and the store of hasRetired. It saw
        // nothing to reclaim, so without this second test the node would wait for the end of some
        // later walk.
        if (list.walkers.load() == 0) Reclaim();
    }
    return ERR_OK;
}

void MarkAddedAtRunTime(RTS_HANDLE hComponent) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    if (ComponentNode* node = FindNode(hComponent)) {
        node->addedAtRunTime = true;
        const pal::Owner owner = pal::CallerOwner();
        node->owner.store(owner);
        node->ownerLife = pal::LifeOf(owner);
    }
}

pal::Owner CurrentOwner(const ComponentNode& node) {
    const pal::Owner owner = node.owner.load();
    // An equal owner value is not enough: if its life differs from the one noted in
    // MarkAddedAtRunTime, the caller gets null as if there were no owner.
    if (owner == nullptr || pal::LifeOf(owner) != node.ownerLife) return nullptr;
    return owner;
}

bool IsSelectedByMask(const ComponentDescriptor& desc, RTS_UI16 mask) {
    // CM_MASK_ALL_MEMBERS selects a component that has any of its bits; every other mask demands
    // all of its bits at once.
    if (mask == CM_MASK_ALL_MEMBERS) return (desc.Flags & CM_MASK_ALL_MEMBERS) != 0;
    return (desc.Flags & mask) == mask;
}

bool StartsWith(const char* text, const char* prefix) {
    return text != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

void Log(RTS_I32 logClass, RTS_RESULT errorId, RTS_I32 infoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CM, logClass, errorId, infoId, pszFormat, args);
    va_end(args);
}

void LogUnknownHandle(const char* pszFunction, RTS_HANDLE hComponent) {
    Log(LOG_ERROR, ERR_PARAMETER, 90, "%s: <handle>%p</handle> is no listed component", pszFunction, hComponent);
}

void LogComponentLine(const ComponentDescriptor& desc, RTS_I32 logClass) {
    // The longest prefix, "[DISABLED] C-Module|Dynamic: ", takes 29 characters plus the
    // terminator, so the strcat calls stay within the buffer.
    char prefix[61] = "";
    if (desc.State == CM_STATE_DISABLED) {
        strcat(prefix, "[DISABLED] ");
    } else if (desc.State == CM_STATE_UNLOADED) {
        strcat(prefix, "[UNLOADED] ");
    }
    // A system component is shown as such whatever other kind it has; C-Module and IEC are named
    // only for dynamic ones that are not system.
    if (desc.Flags & CM_FLAG_SYSTEM) {
        strcat(prefix, (desc.Flags & CM_FLAG_DYNAMIC) ? "System|Dynamic: " : "System: ");
    } else if (desc.Flags & CM_FLAG_DYNAMIC) {
        if (desc.Flags & CM_FLAG_CMODULE) {
            strcat(prefix, "C-Module|");
        } else if (desc.Flags & CM_FLAG_IEC) {
            strcat(prefix, "IEC|");
        }
        strcat(prefix, "Dynamic: ");
    }
    // Each byte is one part of the number, highest first: 0x03051200 prints as 3.5.18.0.
    RTS_UI32 v = desc.Version;
    Log(logClass, ERR_OK, 10, "%s<cmp>%s</cmp>, <id>0x%08x</id> <ver>%d.%d.%d.%d</ver>", prefix,
        desc.pszName != nullptr ? desc.pszName : "", desc.CmpId, static_cast<int>((v >> 24) & 0xFF),
        static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

}  // namespace cm

using namespace cm;

RTS_HANDLE CMAddComponent(ComponentDescriptor* pComponent, RTS_RESULT* pResult) {
    if (pComponent == nullptr || pComponent->pszName == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    ComponentList& list = List();
    std::lock_guard<std::recursive_mutex> guard(list.lock);
    for (ComponentNode* node = list.head.load(); node != nullptr; node = node->next.load()) {
        // Only an entry in state loaded blocks the name; one of the same name in another state
        // does not.
        if (node->desc.State == CM_STATE_LOADED && strcmp(node->desc.pszName, pComponent->pszName) == 0) {
            RtsSetResult(pResult, ERR_DUPLICATE);
            return RTS_INVALID_HANDLE;
        }
    }
    RTS_RESULT result = ERR_OK;
    ComponentNode* node = list.pool.Take(&result);
    if (node == nullptr) {
        RtsSetResult(pResult, result);
        return RTS_INVALID_HANDLE;
    }
    // The list works on its own copy and the returned handle points to it, so apart from a static
    // name the caller's descriptor need not outlive the call.
    node->desc = *pComponent;
    node->iecHandle = pal::NewHandleId();
    if (!(node->desc.Flags & CM_FLAG_MEMBER2)) node->desc.Flags |= CM_FLAG_MEMBER;
    if (!node->desc.bNameStatic) {
        size_t len = strlen(pComponent->pszName);
        char* copy = static_cast<char*>(HeapBlockAlloc(static_cast<RTS_UI32>(len + 1), nullptr));
        if (copy == nullptr) {
            list.pool.Put(node);
            RtsSetResult(pResult, ERR_NO_MEMORY);
            return RTS_INVALID_HANDLE;
        }
        memcpy(copy, pComponent->pszName, len + 1);
        node->desc.pszName = copy;
    }
    // The descriptor and prev are set before the node is linked, because a walk without the lock
    // can reach it as soon as next or head is stored.
    node->prev = list.tail;
    if (list.tail != nullptr) {
        list.tail->next.store(node);
    } else {
        list.head.store(node);
    }
    list.tail = node;
    list.count.fetch_add(1);
    RtsSetResult(pResult, ERR_OK);
    return &node->desc;
}

RTS_RESULT CMRemoveComponent(RTS_HANDLE hComponent) { return RemoveComponent(hComponent, RTS_INVALID_HANDLE); }

RTS_HANDLE CMGetComponentByName(const char* pszName, RTS_RESULT* pResult) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    if (pszName == nullptr || !List().pool.Exists()) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return RTS_INVALID_HANDLE;
    }
    ComponentNode* node = FindNodeByName(pszName);
    RtsSetResult(pResult, node != nullptr ? ERR_OK : ERR_FAILED);
    // Failure is RTS_INVALID_HANDLE here but null in CMGetComponent, so callers have to test for
    // the right one.
    return node != nullptr ? static_cast<RTS_HANDLE>(&node->desc) : RTS_INVALID_HANDLE;
}

RTS_RESULT CMGetCmpId(const char* pszName, RTS_UI32* pCmpId) {
    if (pCmpId == nullptr || pszName == nullptr) return ERR_PARAMETER;
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    ComponentNode* node = FindNodeByName(pszName);
    if (node == nullptr) return ERR_FAILED;
    *pCmpId = node->desc.CmpId;
    return ERR_OK;
}

RTS_RESULT CMGetCmpName(RTS_UI32 cmpId, char* pszName, RTS_I32 iMaxLen) {
    if (pszName == nullptr || iMaxLen <= 0) return ERR_PARAMETER;
    RTS_SIZE size = static_cast<RTS_SIZE>(iMaxLen);
    if (cmpId == 0) return CMUtlSafeStrCpy(pszName, size, "CM");
    {
        std::lock_guard<std::recursive_mutex> guard(List().lock);
        // Copied under the lock, since removing the component can free the name.
        if (ComponentNode* node = FindNodeByCmpId(cmpId)) return CMUtlSafeStrCpy(pszName, size, node->desc.pszName);
    }
    // For unlisted ids with bit 0x1000 set a text is made up: 0x1000 gives "IEC", 0x1001 gives
    // "IEC=0x00001001". With eight digits that is 14 characters, which fits the 21 bytes.
    if (cmpId & 0x1000) {
        char iec[21];
        if (cmpId == 0x1000) {
            snprintf(iec, sizeof(iec), "IEC");
        } else {
            snprintf(iec, sizeof(iec), "IEC=0x%08lx", static_cast<unsigned long>(cmpId));
        }
        return CMUtlSafeStrCpy(pszName, size, iec);
    }
    return ERR_FAILED;
}

RTS_HANDLE CMGetComponent(RTS_UI32 cmpId) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    ComponentNode* node = FindNodeByCmpId(cmpId);
    return node != nullptr ? static_cast<RTS_HANDLE>(&node->desc) : nullptr;
}

RTS_UI32 CMGetNumOfComponents(void) { return List().count.load(); }

ComponentDescriptor* CMGetComponentByIndex(RTS_I32 iIndex) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    // An index is a position in the list at this moment and shifts when an earlier component is
    // removed. The sign is tested before the cast, which would make -1 a large number.
    if (iIndex < 0 || static_cast<RTS_UI32>(iIndex) >= List().count.load()) return nullptr;
    ComponentNode* node = List().head.load();
    for (RTS_I32 i = 0; node != nullptr && i < iIndex; ++i) node = node->next.load();
    return node != nullptr ? &node->desc : nullptr;
}

ComponentDescriptor* CMGetFirstComponent(RTS_RESULT* pResult) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    ComponentNode* node = List().head.load();
    RtsSetResult(pResult, node != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return node != nullptr ? &node->desc : nullptr;
}

ComponentDescriptor* CMGetNextComponent(ComponentDescriptor* pComponent, RTS_RESULT* pResult) {
    std::lock_guard<std::recursive_mutex> guard(List().lock);
    // Searching for the node first makes a descriptor that is not listed give ERR_PARAMETER,
    // whereas the end of the list gives ERR_NO_OBJECT. A loop that removes components has to fetch
    // the next one beforehand.
    ComponentNode* node = FindNode(pComponent);
    if (node == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ComponentNode* next = node->next.load();
    RtsSetResult(pResult, next != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return next != nullptr ? &next->desc : nullptr;
}
