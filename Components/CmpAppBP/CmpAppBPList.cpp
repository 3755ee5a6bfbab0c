// Breakpoint records: the list of each application, creating, finding, arming and deleting
// breakpoints, and writing breakpoint code and the code it replaced into the application's code.
#include "CmpAppBPInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysCpuHandlingItf.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace appbp {

RTS_UI8* AreaStart(ApplicationRecord* pApp, RTS_UI16 usArea) {
    RTS_UI8* start = nullptr;
    if (pApp == nullptr || AppGetAreaPointer(pApp, usArea, &start) != ERR_OK) return nullptr;
    return start;
}

RTS_UI8* CodeAt(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulSize) {
    RTS_UI8* start = nullptr;
    RTS_UI32 size = 0;
    if (pApp == nullptr || usArea >= APP_NUM_AREAS) return nullptr;
    if (AppGetAreaPointer2(pApp, usArea, &start, &size) != ERR_OK || start == nullptr) return nullptr;
    if ((pApp->AreaType[usArea] & DA_CODE) == 0) return nullptr;
    if (static_cast<RTS_UI64>(ulOffset) + ulSize > size) return nullptr;
    return start + ulOffset;
}

}  // namespace appbp

using namespace appbp;

namespace {

// Posts one of the two code events; true when a callback did the copy itself.
bool PostCodeAccess(RTS_HANDLE hEvent, void* pDest, const void* pSource, RTS_UI32 ulSize, RTS_UI32 ulFlags) {
    if (hEvent == RTS_INVALID_HANDLE) return false;
    AppBPCodeAccessParam param{pDest, pSource, ulSize, ulFlags};
    EventPost2(hEvent, APPBPEVT_PARAMID_CODE_ACCESS, APPBPEVT_VERSION, &param);
    return (param.ulFlags & APPBP_CODE_ACCESS_DONE_BY_CALLBACK) != 0;
}

// The list's first record whose position matches (newest first); null when none.
AppBreakpoint* FindAtPosition(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulOwner,
                              bool* pbAny) {
    *pbAny = false;
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        auto* bp = static_cast<AppBreakpoint*>(p);
        *pbAny = true;
        if (bp->pApp == pApp && bp->Area == usArea && bp->Offset == ulOffset && (ulOwner == 0 || bp->Owner == ulOwner)) {
            return bp;
        }
    }
    return nullptr;
}

// The breakpoint code that the processor gives for the record's position equals the bytes there.
bool CodeInPlace(ApplicationRecord* pApp, const AppBreakpoint* pBP) {
    RTS_UI8* site = CodeAt(pApp, pBP->Area, pBP->Offset, pBP->CodeSize);
    return site != nullptr && pBP->CodeSize > 0 && memcmp(site, pBP->Code, pBP->CodeSize) == 0;
}

// A patch at another offset whose bytes meet the request's: the request would save part of that
// patch as its own code, and whichever of the two is restored last would put a piece of a call
// back into the code for good.
bool PatchesOverlap(const AppBreakpoint* pBP, const AppBreakpointRequest* pRequest) {
    if (IsExecPointWithoutPatch(pBP->Type) || pBP->Area != pRequest->Area || pBP->Offset == pRequest->Offset) {
        return false;
    }
    const RTS_UI64 start = pBP->Offset;
    const RTS_UI64 requestStart = pRequest->Offset;
    return start < requestStart + pRequest->CodeSize && requestStart < start + pBP->CodeSize;
}

// Refuses a patch that overlaps a listed one (under the list lock), with a line.
bool OverlapRefused(ApplicationRecord* pApp, const AppBreakpointRequest* pRequest) {
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        const auto* bp = static_cast<const AppBreakpoint*>(p);
        if (!PatchesOverlap(bp, pRequest)) continue;
        Log(LOG_WARNING, ERR_PARAMETER, 5,
            "Breakpoint refused in application %s: <area>%u</area>, <off>%u</off> overlaps the patch at %u",
            pApp->szName, static_cast<unsigned>(pRequest->Area), static_cast<unsigned>(pRequest->Offset),
            static_cast<unsigned>(bp->Offset));
        return true;
    }
    return false;
}

// Another patched record of the application listed at the record's position (under the list
// lock): the patch is theirs as much as the record's, and stays while one of them is listed.
const AppBreakpoint* PatchedAt(ApplicationRecord* pApp, const AppBreakpoint* pBP) {
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        const auto* other = static_cast<const AppBreakpoint*>(p);
        if (other != pBP && other->pApp == pApp && other->Area == pBP->Area && other->Offset == pBP->Offset &&
            !IsExecPointWithoutPatch(other->Type)) {
            return other;
        }
    }
    return nullptr;
}
bool PatchShared(ApplicationRecord* pApp, const AppBreakpoint* pBP) { return PatchedAt(pApp, pBP) != nullptr; }

// A record whose saved code the request takes over. Execution points without a patch saved
// none: their empty bytes put back would stand in the code as instructions.
bool IsDonor(RTS_UI32 ulRequestType, RTS_UI32 ulRecordType) {
    if (IsExecPointWithoutPatch(ulRecordType)) return false;
    if (ulRequestType == APPBP_TYPE_STEP_OVER) return true;
    if (ulRequestType == APPBP_TYPE_STEP) {
        return ulRecordType == APPBP_TYPE_BREAKPOINT || ulRecordType == APPBP_TYPE_FLOW ||
               ulRecordType == APPBP_TYPE_EXECPOINT_PATCHED;
    }
    return ulRequestType == APPBP_TYPE_BREAKPOINT && ulRecordType == APPBP_TYPE_FLOW;
}

// A block of one of the application's program pools holding the program; null when it is too
// long or no memory is left (the breakpoint is made without it).
void* StoreProgram(RTS_HANDLE* phPool, RTS_UI16 usLimit, const void* pCode, RTS_UI16 usSize) {
    if (pCode == nullptr || usSize == 0 || usSize > usLimit) return nullptr;
    RTS_RESULT result = ERR_OK;
    if (*phPool == RTS_INVALID_HANDLE || *phPool == nullptr) {
        *phPool = MemPoolCreateDynamic(APPBP_OWNER, 1, usLimit, &result);
        if (*phPool == RTS_INVALID_HANDLE) return nullptr;
    }
    void* block = MemPoolGetBlock2(*phPool, 1, APPBP_OWNER, &result);
    if (block == nullptr) return nullptr;
    memcpy(block, pCode, usSize);
    MemPoolAddUsedBlock(block);
    return block;
}

void ReleaseProgram(void* pBlock) {
    if (pBlock == nullptr) return;
    MemPoolRemoveUsedBlock(pBlock);
    MemPoolPutBlock(pBlock);
}

// A program pool that holds no program any more goes back to the heap whole (its blocks were
// taken one at a time as programs came).
void DeleteProgramPoolIfEmpty(RTS_HANDLE* phPool) {
    if (*phPool == RTS_INVALID_HANDLE || *phPool == nullptr) return;
    if (MemPoolGetFirstBlock(*phPool, nullptr) != nullptr) return;
    MemPoolDelete(*phPool, APPBP_OWNER);
    *phPool = RTS_INVALID_HANDLE;
}

RTS_UI32 MaxRecords() {
    RTS_I32 value = APPBP_DEFAULT_MAX_RECORDS;
    SettgGetIntValue(APPBP_SETTINGS_SECTION, APPBP_KEY_MAX_RECORDS, &value, APPBP_DEFAULT_MAX_RECORDS, 0);
    return value < 2 ? 2u : static_cast<RTS_UI32>(value);
}

// The records of clients in the list (the runtime's own, owner 0, count for nothing), those of one
// owner, and those of one host (0: a host not known, counted by its sessions alone). Under the
// list's lock.
struct RecordCount {
    RTS_UI32 all = 0;
    RTS_UI32 ofOwner = 0;
    RTS_UI32 ofHost = 0;
};
RecordCount CountRecords(ApplicationRecord* pApp, RTS_UI32 ulOwner, RTS_UI32 ulHost) {
    RecordCount n;
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        const auto* bp = static_cast<const AppBreakpoint*>(p);
        if (bp->Owner == 0) continue;
        ++n.all;
        if (bp->Owner == ulOwner) ++n.ofOwner;
        if (ulHost != 0 && bp->Host == ulHost) ++n.ofHost;
    }
    return n;
}

// The records that only a host holding none may take: a sixteenth of the bound, at least two.
RTS_UI32 KeptForNewHosts(RTS_UI32 ulMax) { return ulMax / 16 > 2 ? ulMax / 16 : 2; }

// A client's session asks for a record beyond its share: refused. The first refusal of each
// session is written, the rest counted (LogAddRepeating).
void LogRefusedRecord(const ApplicationRecord* pApp, RTS_UI32 ulOwner, RTS_UI32 ulHost, const RecordCount& n,
                      RTS_UI32 ulMax) {
    // The channel server keeps the address as a number, its first octet highest.
    char peer[24] = "a host not known";
    if (ulHost != 0) {
        snprintf(peer, sizeof(peer), "%u.%u.%u.%u", static_cast<unsigned>(ulHost >> 24), static_cast<unsigned>((ulHost >> 16) & 0xFF),
                 static_cast<unsigned>((ulHost >> 8) & 0xFF), static_cast<unsigned>(ulHost & 0xFF));
    }
    LogAddRepeating(STD_LOGGER, &ulOwner, sizeof(ulOwner), CMPID_CmpAppBP, LOG_WARNING, ERR_NO_MEMORY, 0,
                    "Breakpoint refused for session 0x%08x of <peer>%s</peer>, application %s: clients hold "
                    "<records>%u</records>, that host %u, of at most %u (one session or host all but one, the last %u "
                    "for hosts that hold none; "
                    "[CmpAppBP] MaxRecordsPerApplication)",
                    static_cast<unsigned>(ulOwner), peer, pApp->szName,
                    static_cast<unsigned>(n.all), static_cast<unsigned>(n.ofHost), static_cast<unsigned>(ulMax),
                    static_cast<unsigned>(KeptForNewHosts(ulMax)));
}

// A download or online change writes new code into the areas after its start deleted every
// breakpoint: a client's breakpoint set meanwhile would keep bytes the download replaces and put
// them back into the new code when it is deleted. Refused with a line from the start's first
// moment (its mark) until the download ends (its state); the runtime's own records are not.
bool CodeBeingReplaced(ApplicationRecord* pApp, const AppBreakpointRequest* pRequest) {
    if (pRequest->Owner == 0) return false;
    // The mark first: the start sets the state before it takes the mark away.
    const bool starting = __atomic_load_n(&pApp->DownloadStarting, __ATOMIC_SEQ_CST) != 0;
    const AppOperatingState state = AppGetOperatingState(pApp, nullptr);
    const bool running = (state & (OS_DOWNLOAD | OS_ONLINE_CHANGE)) != 0 && (state & OS_STORE_BOOTPROJECT_ONLY) == 0;
    if (!starting && !running) return false;
    Log(LOG_WARNING, ERR_FAILED, 6, "Breakpoint refused in application %s: a download or online change runs",
        pApp->szName);
    return true;
}

// One scan of AppBPUpdate: true when it deleted a record (the scan starts again).
bool UpdateScan(ApplicationRecord* pApp, RTS_UI32 ulHitType, RTS_RESULT* pResult) {
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        auto* bp = static_cast<AppBreakpoint*>(p);
        if (AreaStart(pApp, bp->Area) == nullptr) {
            *pResult = ERR_FAILED;
            return false;
        }
        if (IsExecPointWithoutPatch(bp->Type)) continue;
        const bool arm = bp->Type == APPBP_TYPE_BREAKPOINT || bp->Type == APPBP_TYPE_FLOW ||
                         bp->Type == APPBP_TYPE_EXECPOINT_PATCHED ||
                         (bp->Type == APPBP_TYPE_STEP && (ulHitType == APPBP_TYPE_STEP_OVER || ulHitType == 4));
        if (arm) {
            RTS_UI8* site = CodeAt(pApp, bp->Area, bp->Offset, bp->CodeSize);
            if (site != nullptr && !CodeInPlace(pApp, bp)) AppBPWriteCode(pApp, site, bp->Code, bp->CodeSize, 0);
            continue;
        }
        if (ulHitType == APPBP_TYPE_STEP_OVER && bp->Type != APPBP_TYPE_STEP_OVER) continue;
        // This record: the first one at its position may be another (of the same owner).
        AppBPDelete2(bp, 1, 0);
        return true;
    }
    return false;
}

}  // namespace

RTS_RESULT AppBPInit(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    RTS_RESULT result = ERR_OK;
    // Each list is a pool without blocks of its own (the records come from the component's
    // pools), with the lock that guards the list.
    if (pApp->hBreakpointPool == RTS_INVALID_HANDLE || pApp->hBreakpointPool == nullptr) {
        pApp->hBreakpointPool = MemPoolCreateStatic(sizeof(AppBreakpoint), sizeof(pApp->BreakpointListHead),
                                                    pApp->BreakpointListHead, &result);
    }
    if (result == ERR_OK && (pApp->hFlowPool == RTS_INVALID_HANDLE || pApp->hFlowPool == nullptr)) {
        pApp->hFlowPool =
            MemPoolCreateStatic(sizeof(AppFlowEntry), sizeof(pApp->FlowListHead), pApp->FlowListHead, &result);
    }
    return result;
}

RTS_RESULT AppBPExit(ApplicationRecord* pApp) {
    if (!ListExists(pApp)) return ERR_OK;
    AppBPDeleteAll(pApp, 0);
    // Records of other owners that the delete-all left (kept execution points) go as well.
    pApp->KeepExecutionPoints = 0;
    AppBPDeleteAll(pApp, 0);
    MemPoolDeleteSyncObject(pApp->hBreakpointPool);
    pApp->hBreakpointPool = RTS_INVALID_HANDLE;
    for (RTS_HANDLE* pool : {&pApp->hConditionCodePool, &pApp->hExecuteCodePool}) {
        if (*pool != RTS_INVALID_HANDLE && *pool != nullptr) MemPoolDelete(*pool, APPBP_OWNER);
        *pool = RTS_INVALID_HANDLE;
    }
    FlowExit(pApp);
    if (pApp->hFlowPool != RTS_INVALID_HANDLE && pApp->hFlowPool != nullptr) MemPoolDeleteSyncObject(pApp->hFlowPool);
    pApp->hFlowPool = RTS_INVALID_HANDLE;
    return ERR_OK;
}

RTS_RESULT AppBPCreate(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP,
                       const AppBPCondition* pCondition, const void* pConditionCode, RTS_UI16 usConditionCodeSize,
                       const void* pExecuteCode, RTS_UI16 usExecuteCodeSize) {
    if (ppBP != nullptr) *ppBP = nullptr;
    if (pRequest == nullptr) return ERR_PARAMETER;
    ApplicationRecord* pApp = pRequest->pApp;
    if (!ListExists(pApp) || AreaStart(pApp, pRequest->Area) == nullptr) return ERR_FAILED;
    if (pRequest->CodeSize > APPBP_MAX_CODE_SIZE) return ERR_PARAMETER;
    const bool patched = !IsExecPointWithoutPatch(pRequest->Type);
    // A patch lies wholly inside a code area; an entry without patch at least inside its area.
    RTS_UI8* site = patched ? CodeAt(pApp, pRequest->Area, pRequest->Offset, pRequest->CodeSize) : nullptr;
    if (patched && (site == nullptr || pRequest->CodeSize == 0)) return ERR_PARAMETER;
    if (!patched && pRequest->Offset >= pApp->AreaSize[pRequest->Area]) return ERR_PARAMETER;

    if (CodeBeingReplaced(pApp, pRequest)) return ERR_FAILED;

    AppBreakpoint donor{};
    bool haveDonor = false;
    const RTS_UI32 maxRecords = pRequest->Owner != 0 ? MaxRecords() : 0;
    {
        ListLock lock(pApp);
        if (patched && OverlapRefused(pApp, pRequest)) return ERR_PARAMETER;
        for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
             p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
            auto* bp = static_cast<AppBreakpoint*>(p);
            if (bp->Area != pRequest->Area || bp->Offset != pRequest->Offset) continue;
            if (IsDonor(pRequest->Type, bp->Type)) {
                donor = *bp;
                haveDonor = true;
            } else if (CodeInPlace(pApp, bp)) {
                if (ppBP != nullptr) *ppBP = bp;
                return ERR_OK;
            }
        }
        if (maxRecords != 0) {
            // Several sessions of one host together are held to the share of one, and a host that
            // holds records already never takes the last ones: they are kept for hosts that hold
            // none, so that two hosts each within its share cannot together lock out a third.
            const RecordCount n = CountRecords(pApp, pRequest->Owner, pRequest->Host);
            const bool keptForOthers = pRequest->Host != 0 && n.ofHost > 0 && n.all + KeptForNewHosts(maxRecords) >= maxRecords;
            if (n.all >= maxRecords || n.ofOwner + 1 >= maxRecords || n.ofHost + 1 >= maxRecords || keptForOthers) {
                LogRefusedRecord(pApp, pRequest->Owner, pRequest->Host, n, maxRecords);
                return ERR_NO_MEMORY;
            }
        }
    }

    RTS_RESULT result = ERR_OK;
    auto* bp = static_cast<AppBreakpoint*>(MemPoolGetBlock(S().hBreakpointPool, &result));
    if (bp == nullptr) {
        if (MemPoolExtendDynamic(S().hBreakpointPool, APPBP_OWNER, 1) != ERR_OK) return ERR_NO_MEMORY;
        bp = static_cast<AppBreakpoint*>(MemPoolGetBlock(S().hBreakpointPool, &result));
        if (bp == nullptr) return ERR_FAILED;
    }
    memset(bp, 0, sizeof(*bp));
    memcpy(bp, pRequest, sizeof(*pRequest));
    bp->HitCountValue = 0xFFFFFFFFu;
    bp->HitCountMode = APPBP_HITCOUNT_NONE;
    bp->CondArea = 0xFFFF;
    bp->CondOffset = 0xFFFFFFFFu;
    bp->CondFrameOffset = 0xFFFFFFFFu;
    if (pCondition != nullptr) {
        bp->HitCountValue = pCondition->HitCountValue;
        bp->HitCountMode = pCondition->HitCountMode;
        bp->CondArea = pCondition->CondArea;
        if (pCondition->CondOffset != 0xFFFFFFFFu) bp->CondOffset = pCondition->CondOffset;
        if (pCondition->CondFrameOffset != 0xFFFFFFFFu) bp->CondFrameOffset = pCondition->CondFrameOffset;
        bp->TaskMask = pCondition->TaskMask;
    }
    {
        ListLock lock(pApp);
        // Looked at again under the lock: a start that marked itself meanwhile deletes the
        // breakpoints under it, before or after this record would be listed.
        if (CodeBeingReplaced(pApp, pRequest)) {
            MemPoolPutBlock(bp);
            return ERR_FAILED;
        }
        if (patched) {
            if (haveDonor) {
                memcpy(bp->SavedCode, donor.SavedCode, sizeof(bp->SavedCode));
            } else {
                AppBPSaveCode(pApp, bp->SavedCode, site, bp->CodeSize);
                // A record made at the position since the look at the list (the lock was left
                // meanwhile) may have patched the code: its saved code holds the true bytes.
                if (const AppBreakpoint* other = PatchedAt(pApp, bp)) {
                    memcpy(bp->SavedCode, other->SavedCode, sizeof(bp->SavedCode));
                }
            }
            // So may an overlapping one: the saved bytes hold part of its patch.
            if (OverlapRefused(pApp, pRequest)) {
                MemPoolPutBlock(bp);
                return ERR_PARAMETER;
            }
        }
        bp->pConditionCode =
            StoreProgram(&pApp->hConditionCodePool, APPBP_MAX_CONDITION_CODE, pConditionCode, usConditionCodeSize);
        if (bp->pConditionCode != nullptr) bp->ConditionCodeSize = usConditionCodeSize;
        bp->pExecuteCode = StoreProgram(&pApp->hExecuteCodePool, APPBP_MAX_EXECUTE_CODE, pExecuteCode, usExecuteCodeSize);
        if (bp->pExecuteCode != nullptr) bp->ExecuteCodeSize = usExecuteCodeSize;
        MemPoolAddUsedBlockToPool(bp, pApp->hBreakpointPool);
        if (ppBP != nullptr) *ppBP = bp;
        if (bPatch != 0 && patched) AppBPWriteCode(pApp, site, bp->Code, bp->CodeSize, 0);
    }
    return ERR_OK;
}

RTS_RESULT AppBPSet(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP) {
    return AppBPCreate(pRequest, bPatch, ppBP, nullptr, nullptr, 0, nullptr, 0);
}

RTS_RESULT AppBPDelete(AppBreakpoint* pBP) {
    if (pBP == nullptr || !ListExists(pBP->pApp)) return ERR_PARAMETER;
    ApplicationRecord* pApp = pBP->pApp;
    ListLock lock(pApp);
    MemPoolRemoveUsedBlockFromPool(pBP, pApp->hBreakpointPool);
    ReleaseProgram(pBP->pConditionCode);
    ReleaseProgram(pBP->pExecuteCode);
    MemPoolPutBlock(pBP);
    DeleteProgramPoolIfEmpty(&pApp->hConditionCodePool);
    DeleteProgramPoolIfEmpty(&pApp->hExecuteCodePool);
    return ERR_OK;
}

RTS_RESULT AppBPDelete2(AppBreakpoint* pBP, RTS_UI32 bRestoreCode, RTS_UI32 bNoExclusive) {
    if (pBP == nullptr || !ListExists(pBP->pApp)) return ERR_PARAMETER;
    ListLock lock(pBP->pApp);
    if (bRestoreCode != 0 && !PatchShared(pBP->pApp, pBP)) AppBPRestoreCode(pBP, bNoExclusive);
    return AppBPDelete(pBP);
}

RTS_RESULT AppBPDeleteAtPosition(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulOwner) {
    if (!ListExists(pApp)) return ERR_PARAMETER;
    if (AreaStart(pApp, usArea) == nullptr) return ERR_FAILED;
    ListLock lock(pApp);
    bool any = false;
    AppBreakpoint* bp = FindAtPosition(pApp, usArea, ulOffset, ulOwner, &any);
    if (bp == nullptr) return any ? ERR_PARAMETER : ERR_OK;
    return AppBPDelete2(bp, 1, 0);
}

RTS_RESULT AppBPDeleteAll(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    if (pApp == nullptr || pApp->hBreakpointPool == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    if (pApp->hBreakpointPool == nullptr) return ERR_OK;
    {
        ListLock lock(pApp);
        bool deleted = true;
        while (deleted) {
            deleted = false;
            for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
                 p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
                auto* bp = static_cast<AppBreakpoint*>(p);
                if (bp->pApp == pApp && IsExecPoint(bp->Type) && pApp->KeepExecutionPoints != 0) continue;
                if (ulOwner != 0 && bp->Owner != ulOwner) continue;
                // This record, not the first one at its position: that may be a kept execution
                // point (a breakpoint and an execution point without patch share positions).
                AppBPDelete2(bp, 1, 0);
                deleted = true;
                break;
            }
        }
        // A task that stands between a passed breakpoint and its step-over breakpoint will not
        // reach it any more: the other tasks run again. Under the list lock and after the
        // deletion, as a task inside the debug handler takes its hold under this lock: one
        // released before it would miss a hold taken while the delete waited for the list.
        ReleaseStepOverLock(pApp);
    }
    if (pApp->KeepExecutionPoints == 0) AppResetOperatingState(pApp, OS_EXECUTIONPOINTS_ACTIVE);
    return FlowDeleteOwner(pApp, ulOwner);
}

RTS_RESULT AppBPDeleteAllWithExecutionpoints(ApplicationRecord* pApp, RTS_UI32 ulOwner) {
    if (pApp == nullptr) return ERR_PARAMETER;
    pApp->KeepExecutionPoints = 0;
    return AppBPDeleteAll(pApp, ulOwner);
}

RTS_RESULT AppBPUpdate(ApplicationRecord* pApp, RTS_UI32 ulHitType) {
    if (!ListExists(pApp)) return ERR_PARAMETER;
    ListLock lock(pApp);
    RTS_RESULT result = ERR_OK;
    while (UpdateScan(pApp, ulHitType, &result)) {
    }
    return result;
}

AppBreakpoint* AppBPGetFirst(ApplicationRecord* pApp, RTS_RESULT* pResult) {
    if (!ListExists(pApp)) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ListLock lock(pApp);
    void* first = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr);
    RtsSetResult(pResult, first != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return static_cast<AppBreakpoint*>(first);
}

AppBreakpoint* AppBPGetNext(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult) {
    if (!ListExists(pApp) || pBP == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return nullptr;
    }
    ListLock lock(pApp);
    void* next = MemPoolGetNextBlock(pApp->hBreakpointPool, pBP, nullptr);
    RtsSetResult(pResult, next != nullptr ? ERR_OK : ERR_NO_OBJECT);
    return static_cast<AppBreakpoint*>(next);
}

AppBreakpoint* AppBPFindByAddress(ApplicationRecord* pApp, RTS_UINTPTR ulAddress) {
    if (!ListExists(pApp)) return nullptr;
    ListLock lock(pApp);
    for (void* p = MemPoolGetFirstBlock(pApp->hBreakpointPool, nullptr); p != nullptr;
         p = MemPoolGetNextBlock(pApp->hBreakpointPool, p, nullptr)) {
        auto* bp = static_cast<AppBreakpoint*>(p);
        RTS_UI8* start = AreaStart(pApp, bp->Area);
        if (start != nullptr && reinterpret_cast<RTS_UINTPTR>(start) + bp->Offset == ulAddress) return bp;
    }
    return nullptr;
}

RTS_BOOL AppBPIsPatched(RTS_UI8* pAreaStart, const AppBreakpoint* pBP) {
    if (pAreaStart == nullptr || pBP == nullptr || pBP->CodeSize == 0 || pBP->CodeSize > APPBP_MAX_CODE_SIZE) {
        return 0;
    }
    RTS_UI8 code[APPBP_MAX_CODE_SIZE] = {};
    RTS_UI32 length = 0;
    if (SysCpuGetBreakpointCode(pAreaStart, pAreaStart + pBP->Offset, code, &length) != ERR_OK || length == 0) return 0;
    return memcmp(pAreaStart + pBP->Offset, code, length) == 0 ? 1 : 0;
}

// Code is written without the application's exclusive section: SysCpuWriteCode writes so that a
// task reaching the bytes meanwhile never runs half of them (it waits until they are whole), and
// flushes the instruction cache. Entering the section here would take it under the breakpoint
// list lock, against a task that holds the section while it steps over a breakpoint and then
// needs the list lock at its step-over breakpoint.
RTS_RESULT AppBPWriteCode(ApplicationRecord* pApp, void* pDest, const void* pSource, RTS_UI32 ulSize,
                          RTS_UI32 /*bNoExclusive*/) {
    if (pApp == nullptr || pDest == nullptr || pSource == nullptr) return ERR_PARAMETER;
    if (!PostCodeAccess(S().hWriteCodeEvent, pDest, pSource, ulSize, APPBP_CODE_ACCESS_BEFORE)) {
        SysCpuWriteCode(pDest, pSource, ulSize);
        PostCodeAccess(S().hWriteCodeEvent, pDest, pSource, ulSize, APPBP_CODE_ACCESS_AFTER);
        return ERR_OK;
    }
    PostCodeAccess(S().hWriteCodeEvent, pDest, pSource, ulSize, APPBP_CODE_ACCESS_AFTER);
    SysCpuFlushInstructionCache(pDest, ulSize);
    return ERR_OK;
}

RTS_RESULT AppBPSaveCode(ApplicationRecord* pApp, void* pDest, const void* pSource, RTS_UI32 ulSize) {
    if (pApp == nullptr || pDest == nullptr || pSource == nullptr) return ERR_PARAMETER;
    // Every write of code happens under the list lock, which the caller holds.
    if (!PostCodeAccess(S().hReadCodeEvent, pDest, pSource, ulSize, APPBP_CODE_ACCESS_BEFORE)) {
        memcpy(pDest, pSource, ulSize);
    }
    PostCodeAccess(S().hReadCodeEvent, pDest, pSource, ulSize, APPBP_CODE_ACCESS_AFTER);
    return ERR_OK;
}

RTS_RESULT AppBPRestoreCode(AppBreakpoint* pBP, RTS_UI32 bNoExclusive) {
    if (pBP == nullptr || pBP->pApp == nullptr) return ERR_PARAMETER;
    if (IsExecPointWithoutPatch(pBP->Type)) {
        ExecPointHook();
        return ERR_OK;
    }
    RTS_UI8* site = CodeAt(pBP->pApp, pBP->Area, pBP->Offset, pBP->CodeSize);
    if (site == nullptr) return ERR_FAILED;
    return AppBPWriteCode(pBP->pApp, site, pBP->SavedCode, pBP->CodeSize, bNoExclusive);
}
