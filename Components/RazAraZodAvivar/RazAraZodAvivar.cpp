// The component frame of RazAraZodAvivar: entry, the functions bound by name, hooks, pools in
// component memory, settings, its own events, the component lock and the export tables.
#include "RazAraZodAvivarInternal.h"
#include "RazAraZodAvivarService.h"

#include "CMItf.h"
#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "CmpSrvHandlerExit.h"
#include "SysSemItf.h"

#include <cstdarg>

namespace varacc {

// Ties the component into the runtime system. The entry function resets the shared state and hands
// the component manager the callbacks for imports, exports, version and hooks. From then on the
// hooks drive the lifetime: CH_INIT makes the pools and the lock, CH_INIT2 reads settings, creates
// events and registers the service handler, and the exit hooks take this down again, handler
// first. Bound function pointers live in one Imports object, handles and settings in one State
// object. When a request outlives the exit, pools, lists and lock stay, and the next CH_INIT
// clears them.
Imports& Imp() {
    static Imports imports;
    return imports;
}

// The object is built on the first call and each later call returns the same one, so the order in
// which static objects of different source files are initialised does not matter.
State& S() {
    static State state;
    return state;
}

// Overwrites the handles without deleting what they stood for. It belongs at the very start,
// before a hook has created anything: on live pools, CreatePool would see no valid handle and lay
// a second pool over the same static memory.
void ResetState() {
    State& s = S();
    // An invalid handle is what makes CreatePool build a pool; a valid one would be taken as an
    // existing pool.
    s.hRegistry = s.hLists = s.hEntries = s.hNodeInfoEntries = s.hNodeInfoHeads = s.hQueue = RTS_INVALID_HANDLE;
    s.hLock = RTS_INVALID_HANDLE;
    s.listCount.store(0);
    ForgetListUse();
    s.symbolTimeStamp.store(0);
    s.bAppChanging.store(0);
    s.appChangingSince.store(0);
    s.bConsistentAccessPossible.store(1);
    // These values hold until Init2 reads the settings, which names the same constants as its
    // fallback.
    s.consistencyEnable = VARACC_DEFAULT_CONSISTENCY_ENABLE;
    s.consistencyTimeout = VARACC_DEFAULT_CONSISTENCY_TIMEOUT;
    // The event slots are atomic, so a task that loads one gets either the invalid handle or a
    // complete one. They stay invalid until CreateOwnEvent succeeds.
    s.hEvtPrepareSetValue.store(RTS_INVALID_HANDLE);
    s.hEvtAfterSetValue.store(RTS_INVALID_HANDLE);
    s.hEvtSymbolsChanged.store(RTS_INVALID_HANDLE);
}

// Packs the variable arguments into a va_list for LogAddArg and adds the component id, so callers
// pass only class, error, info id and text. Nothing checks the arguments against the format here;
// a mismatch is undefined behaviour.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_RazAraZodAvivar, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

// Enters the component semaphore for the lifetime of the guard object. Before Init has made the
// semaphore, and after DeletePoolsAndLock has removed it, the guard does nothing and gives no
// mutual exclusion.
ComponentLock::ComponentLock() {
    if (Valid(S().hLock)) SysSemEnter(S().hLock);
}

// Reads the handle afresh instead of remembering what the constructor entered. The handle
// therefore must not change while a guard is alive, or enter and leave would no longer pair up.
ComponentLock::~ComponentLock() {
    if (Valid(S().hLock)) SysSemLeave(S().hLock);
}

// --- pools in component memory -------------------------------------------------------------------

namespace {

// Static memory for one pool. Block count and block size are part of the type, so CreatePool
// deduces both and the size given to the pool cannot drift from the memory reserved for it.
template <RTS_SIZE Blocks, RTS_SIZE BlockSize>
struct PoolMemory {
    // A plain byte array needs only alignment 1; the pool lays records with stricter needs into
    // it, hence the explicit 16.
    alignas(16) RTS_UI8 bytes[MEMPOOL_STATIC_SIZE(Blocks, BlockSize)];
};

// The capacity of each pool is fixed at compile time by its VARACC_POOL constant. The bytes are
// static, so they outlast the pool handles, and a pool can be created on them again after
// DeletePool.
PoolMemory<VARACC_POOL_INTERFACES, sizeof(RegistryRecord)> g_registryMemory;
PoolMemory<VARACC_POOL_LISTS, sizeof(IecVarAccVarList)> g_listMemory;
PoolMemory<VARACC_POOL_ENTRIES, sizeof(IecVarAccVarEntry)> g_entryMemory;
PoolMemory<VARACC_POOL_NODEINFO_ENTRIES, sizeof(IecVarAccNodeInfoEntry)> g_nodeInfoEntryMemory;
PoolMemory<VARACC_POOL_NODEINFO_HEADS, sizeof(IecVarAccNodeInfo)> g_nodeInfoHeadMemory;
// A block of this pool holds one bare handle, not a record.
PoolMemory<VARACC_POOL_QUEUE, sizeof(RTS_HANDLE)> g_queueMemory;

// Leaves a pool that already exists untouched, blocks included, and reports success, so a repeated
// call does not rebuild memory that is in use.
template <RTS_SIZE Blocks, RTS_SIZE BlockSize>
RTS_RESULT CreatePool(MemPoolHandle& hPool, PoolMemory<Blocks, BlockSize>& memory) {
    if (Valid(hPool)) return ERR_OK;
    // Starts as a failure, so an error code is at hand even if the call were to leave it
    // unwritten.
    RTS_RESULT result = ERR_FAILED;
    hPool = MemPoolCreateStatic(static_cast<RTS_UI32>(BlockSize), static_cast<RTS_UI32>(sizeof(memory.bytes)),
                                memory.bytes, &result);
    if (!Valid(hPool)) {
        // Whatever value failed the Valid test is replaced by the one invalid handle that the rest
        // of the code uses.
        hPool = RTS_INVALID_HANDLE;
        // A missing pool must not be reported as ERR_OK: if the call gave no handle but also no
        // error, the caller gets ERR_NO_MEMORY.
        return result != ERR_OK ? result : ERR_NO_MEMORY;
    }
    return ERR_OK;
}

// Resetting the handle makes a second call skip the deletion and lets CreatePool build the pool
// again.
void DeletePool(MemPoolHandle& hPool) {
    if (Valid(hPool)) MemPoolDelete(hPool, RAZARAZODAVIVAR_NAME);
    hPool = RTS_INVALID_HANDLE;
}

}  // namespace

// Stops at the first failure and returns its code. If the pool for hEntries fails, hRegistry and
// hLists stay valid and the remaining three are not tried; a later call skips the two that exist
// and goes on with hEntries.
RTS_RESULT CreatePools() {
    State& s = S();
    RTS_RESULT result = CreatePool(s.hRegistry, g_registryMemory);
    if (result == ERR_OK) result = CreatePool(s.hLists, g_listMemory);
    if (result == ERR_OK) result = CreatePool(s.hEntries, g_entryMemory);
    if (result == ERR_OK) result = CreatePool(s.hNodeInfoEntries, g_nodeInfoEntryMemory);
    if (result == ERR_OK) result = CreatePool(s.hNodeInfoHeads, g_nodeInfoHeadMemory);
    if (result == ERR_OK) result = CreatePool(s.hQueue, g_queueMemory);
    return result;
}

// Also copes with a partly created set, since DeletePool passes over invalid handles. Pointers to
// blocks of these pools are void afterwards, so whatever still refers to them has to be dropped
// first.
void DeletePools() {
    State& s = S();
    DeletePool(s.hQueue);
    DeletePool(s.hLists);
    DeletePool(s.hEntries);
    DeletePool(s.hRegistry);
    DeletePool(s.hNodeInfoEntries);
    DeletePool(s.hNodeInfoHeads);
}

}  // namespace varacc

using namespace varacc;

namespace {

// Shared by all contacts with the component manager: the entry passes it to FillEntry,
// ImportFunctions binds through it and ExportFunctions registers through it.
cmpframe::CmLink s_cm;
// Carries one fact from hook to hook: whether a request was still running when the handler was
// unregistered. CH_EXIT_COMM settles it, CH_EXIT3 and CH_EXIT2 ask for it, and the next Init takes
// it back. Being static, it survives from one runtime to the next within the process.
srvexit::HandlerExit s_handlerExit{CMPID_RazAraZodAvivar, SRVGROUP_VARACCESS};

// Runs again on every import pass of the component manager; each pass binds afresh.
RTS_RESULT ImportFunctions() {
    // The results of the bindings are not looked at and the function reports ERR_OK in any case. A
    // missing component therefore does not stop the start, but users of these pointers must expect
    // null, as Init2 does before it registers the handler.
    Imports& i = Imp();
    s_cm.BindOptional("UserMgrFindUserBySessionId", i.userFindBySessionId);
    s_cm.BindOptional("UserMgrRemoveInfoFromAllUsers", i.userRemoveInfoFromAllUsers);
    s_cm.BindOptional("ServerGetSessionId", i.serverGetSessionId);
    // The service group.
    s_cm.BindOptional("ServerRegisterServiceHandler", i.serverRegisterServiceHandler);
    // Used at CH_EXIT_COMM, where s_handlerExit gets this pointer together with the handler.
    s_cm.BindOptional("ServerUnRegisterServiceHandler", i.serverUnRegisterServiceHandler);
    s_cm.BindOptional("ServerFinishRequest", i.serverFinishRequest);
    s_cm.BindOptional("IecTaskEnterExclusiveSection", i.iecEnterExclusiveSection);
    s_cm.BindOptional("IecTaskLeaveExclusiveSection", i.iecLeaveExclusiveSection);
    s_cm.BindOptional("IecTaskWaitTasksActive", i.iecWaitTasksActive);
    // Symbol sets and their rights.
    s_cm.BindOptional("UserMgrHasAccessRights", i.userHasAccessRights);
    s_cm.BindOptional("UserMgrHasUserAccessRights", i.userHasUserAccessRights);
    s_cm.BindOptional("UserMgrAddOnlineAccessError", i.userAddOnlineAccessError);
    s_cm.BindOptional("UserMgrAddInfoToUser", i.userAddInfoToUser);
    s_cm.BindOptional("UserMgrGetInfoOfUser", i.userGetInfoOfUser);
    s_cm.BindOptional("UserDBObjectOpen", i.objectOpen);
    s_cm.BindOptional("UserDBObjectAdd", i.objectAdd);
    s_cm.BindOptional("UserDBObjectAdd2", i.objectAdd2);
    s_cm.BindOptional("UserDBObjectRemove", i.objectRemove);
    s_cm.BindOptional("UserDBObjectSetUsedRights", i.objectSetUsedRights);
    s_cm.BindOptional("UserDBObjectGetFirstChild", i.objectGetFirstChild);
    s_cm.BindOptional("UserDBObjectGetNextChild", i.objectGetNextChild);
    s_cm.BindOptional("UserDBObjectGetName", i.objectGetName);
    s_cm.BindOptional("UserDBObjectAddGroup", i.objectAddGroup);
    s_cm.BindOptional("UserDBObjectRemoveGroup", i.objectRemoveGroup);
    s_cm.BindOptional("UserDBObjectGetFirstGroup", i.objectGetFirstGroup);
    s_cm.BindOptional("UserDBObjectGetNextGroup", i.objectGetNextGroup);
    s_cm.BindOptional("UserDBObjectSetGroupRights", i.objectSetGroupRights);
    s_cm.BindOptional("UserDBObjectSetGroupDeniedRights", i.objectSetGroupDeniedRights);
    s_cm.BindOptional("UserDBObjectGetGroupRights", i.objectGetGroupRights);
    s_cm.BindOptional("UserDBRightsStore", i.rightsStore);
    s_cm.BindOptional("UserDBGroupGetFirst", i.groupGetFirst);
    s_cm.BindOptional("UserDBGroupGetNext", i.groupGetNext);
    s_cm.BindOptional("UserDBGroupOpen", i.groupOpen);
    s_cm.BindOptional("UserDBGroupGetName", i.groupGetName);
    return ERR_OK;
}

// The variable lists with their ids on the wire, and the parser of optimized requests.
void DeleteServiceState() {
    // Has to run while the pools and the lock still exist. Init calls this function ahead of
    // DeletePoolsAndLock, and at exit it belongs to CH_EXIT3 while the pools go in CH_EXIT2.
    IecVarAccDeleteAllLists();
    svc::Parser().Clear();
    svc::wire::Clear();
}

// Once the lock handle is invalid, ComponentLock no longer locks, so no other task may be working
// on the state by now. Init creates both pools and lock again.
void DeletePoolsAndLock() {
    State& s = S();
    DeletePools();
    if (Valid(s.hLock)) SysSemDelete(s.hLock);
    s.hLock = RTS_INVALID_HANDLE;
}

// Creates only what is missing: existing pools and an existing lock are kept. On failure the parts
// already made stay in the state, where a later Init or Exit2 finds them.
RTS_RESULT Init() {
    State& s = S();
    // Kept at the exit of an earlier runtime of this process for a request that outlived it (its
    // events went with the event manager).
    if (s_handlerExit.TakeKept()) {
        // Without this cleanup CreatePools would find valid handles and carry on with the old
        // pools and the blocks still taken in them. The lists go first, then the memory they are
        // in.
        DeleteServiceState();
        DeletePoolsAndLock();
    }
    RTS_RESULT result = CreatePools();
    if (result != ERR_OK) return result;
    if (!Valid(s.hLock)) {
        s.hLock = SysSemCreate(&result);
        if (!Valid(s.hLock)) {
            s.hLock = RTS_INVALID_HANDLE;
            // Success without a semaphore must not be reported, because ComponentLock would then
            // pass silently without locking.
            return result != ERR_OK ? result : ERR_FAILED;
        }
    }
    return ERR_OK;
}

// Writes the slot only after the event exists, so on failure it keeps its invalid handle. A
// failure is returned as an error even when EventCreate itself reported ERR_OK.
RTS_RESULT CreateOwnEvent(std::atomic<RTS_HANDLE>& slot, RTS_UI32 ulEventId) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = EventCreate(ulEventId, CMPID_RazAraZodAvivar, &result);
    if (h == RTS_INVALID_HANDLE) return result != ERR_OK ? result : ERR_FAILED;
    slot.store(h);
    return ERR_OK;
}

// The handler is registered last because requests can arrive from that moment on; settings, list
// bounds and events must be in place by then. The first failing step ends the chain, and events
// already created remain until Exit2.
RTS_RESULT Init2() {
    State& s = S();
    // The return value is not checked: a missing key is no error, the default passed along covers
    // it.
    SettgGetIntValue(VARACC_SETTINGS_SECTION, VARACC_KEY_CONSISTENCY_ENABLE, &s.consistencyEnable,
                     VARACC_DEFAULT_CONSISTENCY_ENABLE, 0);
    SettgGetIntValue(VARACC_SETTINGS_SECTION, VARACC_KEY_CONSISTENCY_TIMEOUT, &s.consistencyTimeout,
                     VARACC_DEFAULT_CONSISTENCY_TIMEOUT, 0);
    ReadListBounds();
    RTS_RESULT result = CreateOwnEvent(s.hEvtPrepareSetValue, EVT_VARACC_PREPARE_SETVALUE);
    if (result == ERR_OK) result = CreateOwnEvent(s.hEvtAfterSetValue, EVT_VARACC_AFTER_SETVALUE);
    if (result == ERR_OK) result = CreateOwnEvent(s.hEvtSymbolsChanged, EVT_VARACC_SYMBOLS_CHANGED);
    // Without a service layer there is nobody to answer.
    if (result == ERR_OK && Imp().serverRegisterServiceHandler != nullptr) {
        result = Imp().serverRegisterServiceHandler(SRVGROUP_VARACCESS, IecVarAccServiceHandler);
    }
    return result;
}

// The exchange empties the slot before the event is deleted, so a task that loads it later finds
// the invalid handle, and of two concurrent calls only one gets the handle to delete.
void DeleteOwnEvent(std::atomic<RTS_HANDLE>& slot) {
    RTS_HANDLE h = slot.exchange(RTS_INVALID_HANDLE);
    if (Valid(h)) EventDelete(h);
}

// With a request still running it reports success but leaves events, pools and lock as they are;
// the next Init then deletes pools and lock. Otherwise the events go first, and the lock last of
// all.
RTS_RESULT Exit2() {
    // A request still running in the service handler keeps what it uses.
    if (s_handlerExit.Kept()) return ERR_OK;
    State& s = S();
    DeleteOwnEvent(s.hEvtPrepareSetValue);
    DeleteOwnEvent(s.hEvtAfterSetValue);
    DeleteOwnEvent(s.hEvtSymbolsChanged);
    DeletePoolsAndLock();
    return ERR_OK;
}

// Only CH_INIT and CH_INIT2 can report a failure. Hooks that mean nothing to this component are
// answered with ERR_OK.
RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            return Init2();
        case CH_INIT3:
            // Comes one phase after CH_INIT2, in which this component creates its own events;
            // other components that create theirs in that phase have them ready by now.
            OpenForeignEvents();
            return ERR_OK;
        case CH_EXIT_COMM:
            // Must precede CH_EXIT3 and CH_EXIT2: first the way in for new requests is closed,
            // then the state they work on is removed. The Kept tests of both later hooks rest on
            // the outcome of this call.
            s_handlerExit.Unregister(Imp().serverUnRegisterServiceHandler, IecVarAccServiceHandler);
            return ERR_OK;
        case CH_EXIT3:
            // A request still running may be using the lists and the parser, so they are left for
            // the next Init.
            if (!s_handlerExit.Kept()) DeleteServiceState();
            // Not tied to the Kept test: the foreign events are closed even when a request is
            // still running.
            CloseForeignEvents();
            return ERR_OK;
        case CH_EXIT2:
            return Exit2();
        default:
            return ERR_OK;
    }
}

// Entry points under lower-case names, each registered with the component version. The closing
// RTS_EXPORT_END marks the end of the table, so new rows go above it.
const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(iecvaraccregisterinstance, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccregisterinstance2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccregisterinstance3, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccregisterinstancebase, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccunregisterinstance, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccsetsymbolconfigcrc, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetfirstinterface, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetfirstinterface2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetnextinterface, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetnextinterface2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccinvalidatenode, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccupdatesymbolsets, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetsymbolsetmask, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccinitvarinfo, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccinitvarinfo2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccexitvarinfo, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccbrowsedown2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccbrowsegetnext2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccbrowseup2, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccbrowserecursive, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetnode4, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetnodefullpath4, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccgetnodename4, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinfoaddreference, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinfogetreference, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinforemovereference, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinfoaddbrowseinfo, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinfogetbrowseinfo, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_ROW(iecvaraccnodeinforemovebrowseinfo, 0, CMP_VERSION_RazAraZodAvivar),
    RTS_EXPORT_END,
};

// The C functions under their own names, registered with version 0 instead of the component
// version. Numbered variants such as IecVarAccGetNode, IecVarAccGetNode3 and IecVarAccGetNode4 are
// separate exports; dropping a row takes that name away from callers that bind it.
const ApiExportRow s_nativeTable[] = {
    // Registry
    RTS_EXPORT_ROW(IecVarAccGetFirstInterface, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNextInterface, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetApplicationName, 0, 0),
    RTS_EXPORT_ROW(IecVarAccProcessInvalidatedNodes, 0, 0),
    RTS_EXPORT_ROW(IecVarAccLockInterface, 0, 0),
    RTS_EXPORT_ROW(IecVarAccUnlockInterface, 0, 0),
    // Forwarding operations
    RTS_EXPORT_ROW(IecVarAccAppendVariable, 0, 0),
    RTS_EXPORT_ROW(IecVarAccRemoveVariable, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBeginVariableConfiguration, 0, 0),
    RTS_EXPORT_ROW(IecVarAccEndVariableConfiguration, 0, 0),
    RTS_EXPORT_ROW(IecVarAccAppendVariable3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccRemoveVariable3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetRoot, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseDown, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetNext, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseUp, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetRoot2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseDown3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetNext3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseUp3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetChildByIndex, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetChildByIndex2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAccessRights, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAccessRights2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAddress, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeName, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeName3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeFullPath, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeType, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetSize, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetSize2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetSwapSize, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeClass, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeClass3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeDesc, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeNode, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeNode2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeNode3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetValue, 0, 0),
    RTS_EXPORT_ROW(IecVarAccSetValue, 0, 0),
    RTS_EXPORT_ROW(IecVarAccSwap, 0, 0),
    RTS_EXPORT_ROW(IecVarAccSwap2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNumOfTypes, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeNodeByIndex, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeName, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeClassFromType, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeFlags, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNumOfAttributes, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAttributeByIndex, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetEnumValues, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetDerivedBaseType, 0, 0),
    RTS_EXPORT_ROW(IecVarAccIsDerivedType, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetClientOffset, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNamespaceNodeFlags, 0, 0),
    RTS_EXPORT_ROW(IecVarAccExecuteCall, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetEnumMemberAttributeList, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNumOfTypeAttributes, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetTypeAttributeByIndex, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetContentFeatureFlags, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetRange, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetReferenceBaseType, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetPOUClass, 0, 0),
    // Var infos and node infos
    RTS_EXPORT_ROW(IecVarAccInitVarInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccInitVarInfo2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccExitVarInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccCopyVarInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccRefreshVarInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccNodeInfoCreate, 0, 0),
    RTS_EXPORT_ROW(IecVarAccNodeInfoFind, 0, 0),
    RTS_EXPORT_ROW(IecVarAccNodeInfoGetNext, 0, 0),
    RTS_EXPORT_ROW(IecVarAccNodeInfoRemove, 0, 0),
    RTS_EXPORT_ROW(IecVarAccPushBrowseInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccTopBrowseInfo, 0, 0),
    RTS_EXPORT_ROW(IecVarAccPopBrowseInfo, 0, 0),
    // Lookups, names, paths, browsing
    RTS_EXPORT_ROW(IecVarAccGetNode, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNode3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNode4, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeName4, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeFullPath3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNodeFullPath4, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseDown2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseGetNext2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseUp2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccBrowseRecursive, 0, 0),
    // Values and addresses
    RTS_EXPORT_ROW(IecVarAccGetSize3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNativeSize, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetValue3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccSetValue3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccSwap3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAddress2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAddress3, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetAddressInfo, 0, 0),
    // Variable lists
    RTS_EXPORT_ROW(IecVarAccCreateVarList, 0, 0),
    RTS_EXPORT_ROW(IecVarAccDeleteVarList, 0, 0),
    RTS_EXPORT_ROW(IecVarAccDeleteVarListOfChannel, 0, 0),
    RTS_EXPORT_ROW(IecVarAccDeleteVarLists, 0, 0),
    RTS_EXPORT_ROW(IecVarAccDeleteAllLists, 0, 0),
    RTS_EXPORT_ROW(IecVarAccCheckVarList, 0, 0),
    RTS_EXPORT_ROW(IecVarAccVarListGetFlags, 0, 0),
    RTS_EXPORT_ROW(IecVarAccVarListGetTimeStamp, 0, 0),
    RTS_EXPORT_ROW(IecVarAccVarListSetTimeStamp, 0, 0),
    RTS_EXPORT_ROW(IecVarAccAppendVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccAppendVarByName, 0, 0),
    RTS_EXPORT_ROW(IecVarAccAppendVarByNode, 0, 0),
    RTS_EXPORT_ROW(IecVarAccRemoveVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccInvalidateVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetFirstVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccGetNextVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccReadVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccWriteVar, 0, 0),
    RTS_EXPORT_ROW(IecVarAccWriteVar2, 0, 0),
    RTS_EXPORT_ROW(IecVarAccEndVariableConfigurations, 0, 0),
    // The service group
    RTS_EXPORT_ROW(IecVarAccServiceHandler, 0, 0),
    RTS_EXPORT_END,
};

// Registers both tables in one call, whose result goes back to the component manager.
RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
// Returns the same constant that the rows of s_iecTable carry, so the component and those exports
// report one version.
RTS_UI32 GetVersion() { return CMP_VERSION_RazAraZodAvivar; }

}  // namespace

// C linkage keeps the name unmangled, so it can be found under exactly this spelling. The state is
// reset before the callbacks are handed over, because the hooks rely on invalid handles to see
// that nothing has been created yet.
extern "C" RTS_RESULT RazAraZodAvivar__Entry(ComponentEntryRecord* pRecord) {
    ResetState();
    return cmpframe::FillEntry(pRecord, s_cm,
                               {CMPID_RazAraZodAvivar, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                                cmpframe::NoInstances});
}
