// What the topic files of RazAraZodAvivar share: the component's state and pools, the functions
// of other components bound by name, the registry lock and the calls into a configuration.
//
// Lock order: the component lock, the registry lock (the registry pool's own recursive lock,
// held during every call into a configuration), the list pool's lock, one list's entry lock.
#pragma once

#include "RazAraZodAvivarItf.h"

#include "CmpBinTagUtilItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"
#include "SysCpuHandlingItf.h"
#include "SysExceptItf.h"

#include <atomic>
#include <memory>

namespace varacc {

// --- functions of other components that may be absent ----------------------------------------
typedef RTS_HANDLE (*PFUserMgrFindUserBySessionId)(RTS_UI32 ulSessionId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserMgrRemoveInfoFromAllUsers)(RTS_UI32 ulKey);
typedef RTS_RESULT (*PFServerGetSessionId)(RTS_UI32 ulChannelId, RTS_UI32* pulSessionId);
// The service layer.
typedef RTS_RESULT (*PFServerRegisterServiceHandler)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinishRequest)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
// The user manager's checks, per-user information and access-error block.
typedef RTS_RESULT (*PFUserMgrHasAccessRights)(const char* pszObject, RTS_UI32 ulSessionId, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrHasUserAccessRights)(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserMgrAddOnlineAccessError)(BTagWriter* pWriter, RTS_RESULT result, const char* pszObject,
                                                    RTS_UI32 ulRights, RTS_UI32 ulSessionId);
typedef RTS_RESULT (*PFUserMgrAddInfoToUser)(RTS_HANDLE hUser, RTS_UI32 ulKey, const void* pData);
typedef RTS_RESULT (*PFUserMgrGetInfoOfUser)(RTS_HANDLE hUser, RTS_UI32 ulKey, void* pData);
// The rights database: access objects and groups.
typedef RTS_HANDLE (*PFUserDBByName)(const char* pszName, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PFUserDBObjectAdd2)(const char* pszObject, RTS_UI32 ulProperty, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserDBObjectOp)(RTS_HANDLE hObject);
typedef RTS_RESULT (*PFUserDBObjectSetUsedRights)(RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
typedef RTS_HANDLE (*PFUserDBFirstOf)(RTS_HANDLE hObject, RTS_RESULT* pResult);
typedef RTS_HANDLE (*PFUserDBNextOf)(RTS_HANDLE hObject, RTS_HANDLE hPrevious, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFUserDBGetName)(RTS_HANDLE h, char* pszName, RTS_UI32* pulMaxLen);
typedef RTS_RESULT (*PFUserDBObjectGroupOp)(RTS_HANDLE hObject, RTS_HANDLE hGroup);
typedef RTS_RESULT (*PFUserDBObjectSetGroupRights)(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulRights);
typedef RTS_RESULT (*PFUserDBObjectGetGroupRights)(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32* pulRights,
                                                   RTS_UI32* pulDeniedRights);
typedef RTS_RESULT (*PFUserDBRightsStore)(void);
typedef RTS_HANDLE (*PFUserDBGroupGetFirst)(RTS_RESULT* pResult);
typedef RTS_HANDLE (*PFUserDBGroupGetNext)(RTS_HANDLE hGroup, RTS_RESULT* pResult);
// The IEC task layer's exclusive sections.
typedef RTS_RESULT (*PFIecTaskSection)(void);
typedef RTS_RESULT (*PFIecTaskWaitTasksActive)(void* pApp, RTS_UI32 ulTimeoutMs);

struct Imports {
    PFUserMgrFindUserBySessionId userFindBySessionId = nullptr;
    PFUserMgrRemoveInfoFromAllUsers userRemoveInfoFromAllUsers = nullptr;
    PFServerGetSessionId serverGetSessionId = nullptr;

    PFServerRegisterServiceHandler serverRegisterServiceHandler = nullptr;
    PFServerRegisterServiceHandler serverUnRegisterServiceHandler = nullptr;
    PFServerFinishRequest serverFinishRequest = nullptr;

    PFUserMgrHasAccessRights userHasAccessRights = nullptr;
    PFUserMgrHasUserAccessRights userHasUserAccessRights = nullptr;
    PFUserMgrAddOnlineAccessError userAddOnlineAccessError = nullptr;
    PFUserMgrAddInfoToUser userAddInfoToUser = nullptr;
    PFUserMgrGetInfoOfUser userGetInfoOfUser = nullptr;

    PFUserDBByName objectOpen = nullptr;
    PFUserDBByName objectAdd = nullptr;
    PFUserDBObjectAdd2 objectAdd2 = nullptr;
    PFUserDBObjectOp objectRemove = nullptr;
    PFUserDBObjectSetUsedRights objectSetUsedRights = nullptr;
    PFUserDBFirstOf objectGetFirstChild = nullptr;
    PFUserDBNextOf objectGetNextChild = nullptr;
    PFUserDBGetName objectGetName = nullptr;
    PFUserDBObjectGroupOp objectAddGroup = nullptr;
    PFUserDBObjectGroupOp objectRemoveGroup = nullptr;
    PFUserDBFirstOf objectGetFirstGroup = nullptr;
    PFUserDBNextOf objectGetNextGroup = nullptr;
    PFUserDBObjectSetGroupRights objectSetGroupRights = nullptr;
    PFUserDBObjectSetGroupRights objectSetGroupDeniedRights = nullptr;
    PFUserDBObjectGetGroupRights objectGetGroupRights = nullptr;
    PFUserDBRightsStore rightsStore = nullptr;
    PFUserDBGroupGetFirst groupGetFirst = nullptr;
    PFUserDBGroupGetNext groupGetNext = nullptr;
    PFUserDBByName groupOpen = nullptr;
    PFUserDBGetName groupGetName = nullptr;

    PFIecTaskSection iecEnterExclusiveSection = nullptr;
    PFIecTaskSection iecLeaveExclusiveSection = nullptr;
    PFIecTaskWaitTasksActive iecWaitTasksActive = nullptr;
};
Imports& Imp();

// --- the component's state ------------------------------------------------------------------
struct State {
    MemPoolHandle hRegistry = RTS_INVALID_HANDLE;        // IecVarAccInterface records, in registration order
    MemPoolHandle hLists = RTS_INVALID_HANDLE;           // IecVarAccVarList
    MemPoolHandle hEntries = RTS_INVALID_HANDLE;         // IecVarAccVarEntry
    MemPoolHandle hNodeInfoEntries = RTS_INVALID_HANDLE; // IecVarAccNodeInfoEntry
    MemPoolHandle hNodeInfoHeads = RTS_INVALID_HANDLE;   // IecVarAccNodeInfo
    MemPoolHandle hQueue = RTS_INVALID_HANDLE;           // invalidated nodes
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;               // the component lock
    std::atomic<RTS_UI32> listCount{0};
    std::atomic<RTS_UI32> symbolTimeStamp{0};
    std::atomic<RTS_UI32> bAppChanging{0};
    std::atomic<RTS_UI32> appChangingSince{0};           // SysTimeGetMs when bAppChanging was set
    std::atomic<RTS_UI32> bConsistentAccessPossible{1};  // no application lacks ApplicationFlags 0x100000
    RTS_I32 consistencyEnable = VARACC_DEFAULT_CONSISTENCY_ENABLE;
    RTS_I32 consistencyTimeout = VARACC_DEFAULT_CONSISTENCY_TIMEOUT;
    std::atomic<RTS_HANDLE> hEvtPrepareSetValue{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hEvtAfterSetValue{RTS_INVALID_HANDLE};
    std::atomic<RTS_HANDLE> hEvtSymbolsChanged{RTS_INVALID_HANDLE};
};
State& S();
void ResetState();

inline bool Valid(RTS_HANDLE h) { return h != nullptr && h != RTS_INVALID_HANDLE; }

// --- locks ------------------------------------------------------------------------------------
class ComponentLock {
public:
    ComponentLock();
    ~ComponentLock();
    ComponentLock(const ComponentLock&) = delete;
    ComponentLock& operator=(const ComponentLock&) = delete;
};

// A pool's own lock: the registry pool's guards the registered configurations (and is held
// during every call into one), the list pool's guards the set of lists.
class PoolLock {
public:
    explicit PoolLock(MemPoolHandle hPool) : hPool_(hPool) { MemPoolLock(hPool_); }
    ~PoolLock() { MemPoolUnlock(hPool_); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    MemPoolHandle hPool_;
};
// How often this thread holds the registry lock: the application manager is never asked while
// it is held (its list lock is taken by the exit code of an application before that code
// unregisters its configuration, which needs the registry lock).
RTS_I32& RegistryDepth();
struct RegistryLock : PoolLock {
    RegistryLock() : PoolLock(S().hRegistry) { ++RegistryDepth(); }
    ~RegistryLock() { --RegistryDepth(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};
struct ListsLock : PoolLock {
    ListsLock() : PoolLock(S().hLists) {}
};

// The registered record of a handle with the registry lock held, released on destruction;
// null (and no lock) for -1, 0 or a handle that is not registered.
class LockedInterface {
public:
    explicit LockedInterface(RTS_HANDLE hInterface);
    ~LockedInterface();
    LockedInterface(const LockedInterface&) = delete;
    LockedInterface& operator=(const LockedInterface&) = delete;
    IecVarAccInterface* get() const { return itf_; }
    IecVarAccInterface* operator->() const { return itf_; }
    explicit operator bool() const { return itf_ != nullptr; }

private:
    IecVarAccInterface* itf_ = nullptr;
};

// --- calls into a configuration ---------------------------------------------------------------
using Slot = IEC_FUNCTION_CELL* IecVarAccInterface::*;

// Calls the method whose cell a slot holds. The caller holds the registry lock.
template <typename Params>
void CallMethod(const IecVarAccInterface* pItf, IEC_FUNCTION_CELL* pCell, Params& params) {
    params.pThis = pItf->pSelf->pThis;
    SysCpuCallIecFuncWithParams(reinterpret_cast<RTS_VOID_FCTPTR>(*pCell), &params, sizeof(params));
}

enum class Called { Yes, NoMethod, NoInterface, Exception };

// Calls a slot's method of a registered configuration under the registry lock.
template <typename Params>
Called CallSlot(RTS_HANDLE hInterface, Slot slot, Params& params) {
    LockedInterface itf(hInterface);
    if (!itf) return Called::NoInterface;
    IEC_FUNCTION_CELL* pCell = itf.get()->*slot;
    if (pCell == nullptr) return Called::NoMethod;
    CallMethod(itf.get(), pCell, params);
    return Called::Yes;
}

// As CallSlot, inside an exception frame: a fault in the method ends the call.
bool CallProtected(const IecVarAccInterface* pItf, IEC_FUNCTION_CELL* pCell, void* pParams, RTS_UI32 ulSize);
template <typename Params>
Called CallSlotProtected(RTS_HANDLE hInterface, Slot slot, Params& params) {
    LockedInterface itf(hInterface);
    if (!itf) return Called::NoInterface;
    IEC_FUNCTION_CELL* pCell = itf.get()->*slot;
    if (pCell == nullptr) return Called::NoMethod;
    params.pThis = itf->pSelf->pThis;
    return CallProtected(itf.get(), pCell, &params, sizeof(params)) ? Called::Yes : Called::Exception;
}

// True when the configuration has the method (the registry lock is taken for the look); the
// browse service asks before it chooses how to list children.
bool HasMethod(RTS_HANDLE hInterface, Slot slot);

// --- registry ---------------------------------------------------------------------------------
// A block of the registry pool: the record (its address is hInterface) and what the registry
// keeps beside it.
struct RegistryRecord {
    IecVarAccInterface itf;
    void* pOwner;           // the application whose memory holds the instance, or null
    RTS_UI32 ulUserInfoKey;  // the key of the per-user information kept for it (never reused)
};
static_assert(offsetof(RegistryRecord, itf) == 0);

RTS_RESULT CreatePools();
void DeletePools();
// The key under which the user manager keeps per-user information of a configuration (the
// symbol-set rights); 0 for a handle that is not registered.
RTS_UI32 UserInfoKeyOf(RTS_HANDLE hInterface);
// Asks a base instance for an interface and fills that interface's slots.
RTS_RESULT QueryInterface(IecVarAccInterface* pRecord, RTS_UI32 itfId);
// True when the configuration is bound to its application. Binding asks the application
// manager, which happens only outside the registry lock: in BindApplications.
bool BindApplication(IecVarAccInterface* pItf);
// Binds every registered configuration that is not bound yet to its application by name; does
// nothing while this thread holds the registry lock (the next call outside it binds).
void BindApplications();
// Stores the time stamp and posts EVT_VARACC_SYMBOLS_CHANGED.
void SymbolsChanged();
// Drops every configuration whose instance lies in the application's memory, without calling
// into it, as an unregistration does. The number dropped.
RTS_UI32 DropConfigurationsOf(void* pApplication);
// Every entry of every list that uses the configuration becomes invalid.
void InvalidateEntriesOfInterface(RTS_HANDLE hInterface);
// Every entry of every list that uses the node is invalidated (IecVarAccInvalidateVar).
RTS_RESULT InvalidateEntriesOfNode(RTS_HANDLE hNode);
RTS_UI32 SymbolTimeStamp();
// The flag application-change-in-progress: set and cleared by the service group's
// application-event callback; while it is set, unregistering skips the component lock. A flag
// that no completion event cleared expires (logged) VARACC_APP_CHANGING_EXPIRY_MS after it was
// set, so that a download that failed on its way does not hold up every later request.
bool IsAppChanging();
void SetAppChanging(bool bChanging);
// Recomputes bConsistentAccessPossible from the application list.
void UpdateConsistencyFlag();

// --- var infos and node infos ------------------------------------------------------------------
// Size covers the node info and the user handle.
inline bool IsFull(const IecVarAccVarInfo* pVarInfo) {
    return pVarInfo != nullptr && pVarInfo->Size >= IECVARACC_VARINFO_SIZE_FULL;
}
inline bool HasValueSize(const IecVarAccVarInfo* pVarInfo) {
    return pVarInfo != nullptr && pVarInfo->Size >= IECVARACC_VARINFO_SIZE_VALUE;
}
// A node info is the runtime's, but its address lives in the caller's var info (application
// memory, too): only a live one counts. A var info copied by assignment, whose node info went
// with the original, or one whose field holds anything else, has none.
bool HasNodeInfo(const IecVarAccVarInfo* pVarInfo);
// Takes a node-info entry of that kind and links it at the head of the var info's list (creating
// the node info when missing); null with the error otherwise.
IecVarAccNodeInfoEntry* NodeInfoAddEntry(IecVarAccVarInfo* pVarInfo, RTS_UI32 ulKind, RTS_RESULT* pResult);
// The longest name or full path the runtime builds of a node (its buffers grow from 256 bytes up
// to this): a name cut to fit a fixed buffer would name another node, or none.
inline constexpr size_t kMaxNodeText = 64 * 1024;

// A var info of the operation's own (a full one unless a caller's larger record is copied into
// it), released when it goes.
class LocalVarInfo {
public:
    explicit LocalVarInfo(RTS_UI16 usSize = IECVARACC_VARINFO_SIZE_FULL, RTS_HANDLE hUser = RTS_INVALID_HANDLE);
    ~LocalVarInfo();
    LocalVarInfo(const LocalVarInfo&) = delete;
    LocalVarInfo& operator=(const LocalVarInfo&) = delete;
    IecVarAccVarInfo* get() { return info_; }

private:
    IecVarAccVarInfo inline_{};
    std::unique_ptr<RTS_UINTPTR[]> heap_;
    IecVarAccVarInfo* info_;
};

// --- values -----------------------------------------------------------------------------------
// IecVarAccSetValue3 with the writer's context, which the write events carry.
RTS_UI32 SetValueWithContext(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, void* pValue,
                             RTS_UI32 ulSize, void* pContext, RTS_RESULT* pResult);
// GetSize3, and GetSize when the configuration has neither GetSize3 nor GetSize2.
RTS_UI32 SizeOfVariable(RTS_HANDLE hInterface, RTS_HANDLE hNode, IecVarAccVarInfo* pVarInfo, RTS_RESULT* pResult);
// True when the configuration's library version accepts writes shorter than the variable.
bool AllowsPartialWrite(RTS_HANDLE hInterface);

// --- lists ------------------------------------------------------------------------------------
// What one channel's lists may hold (RazAraZodAvivarListBounds.cpp). Each Take adds to the
// channel's use and answers false (logged) when a bound would be passed; each Give takes back.
void ReadListBounds();
void ForgetListUse();
bool TakeList(RTS_UI32 hChannel);
void GiveList(RTS_UI32 hChannel);
// Entry blocks: a shared block an entry of the channel takes, or the blocks a list of it holds
// for its own entries (used or not). Grants up to ulWanted, false when not even ulLeast fit
// (logged only then).
bool TakeEntryBlocks(RTS_UI32 hChannel, RTS_UI32 ulWanted, RTS_UI32 ulLeast, RTS_UI32* pulGranted);
void GiveEntryBlocks(RTS_UI32 hChannel, RTS_UI32 ulBlocks);
bool TakeValueBytes(RTS_UI32 hChannel, RTS_UI32 ulBytes);
void GiveValueBytes(RTS_UI32 hChannel, RTS_UI32 ulBytes);

// Calls f(list) for every list, under the list pool's lock.
template <typename F>
void ForEachList(F f) {
    ListsLock lock;
    RTS_RESULT result = ERR_OK;
    for (void* p = MemPoolGetFirstBlock(S().hLists, &result); p != nullptr && result == ERR_OK;
         p = MemPoolGetNextBlock(S().hLists, p, &result)) {
        f(static_cast<IecVarAccVarList*>(p));
    }
}
// Calls f(entry) for every entry of a list, under the list's own lock.
template <typename F>
void ForEachEntry(IecVarAccVarList* pList, F f) {
    MemPoolHandle hEntries = reinterpret_cast<MemPoolHandle>(pList->EntryList);
    MemPoolLock(hEntries);
    RTS_RESULT result = ERR_OK;
    for (void* p = MemPoolGetFirstBlock(hEntries, &result); p != nullptr && result == ERR_OK;
         p = MemPoolGetNextBlock(hEntries, p, &result)) {
        f(static_cast<IecVarAccVarEntry*>(p));
    }
    MemPoolUnlock(hEntries);
}

// --- events of other components -----------------------------------------------------------------
void OpenForeignEvents();
void CloseForeignEvents();
// True once when the invalidated nodes of a download or online change are still to be worked
// off: the event found a service running (the next request does it).
bool TakeDeferredInvalidation();

// --- the log ------------------------------------------------------------------------------------
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace varacc
