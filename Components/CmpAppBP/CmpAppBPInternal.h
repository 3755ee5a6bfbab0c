// What the files of CmpAppBP share: the component's state, the functions it binds by name, the
// position checks of patches and resume addresses, and the list lock.
#pragma once

#include "CmpAppBPItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpIecTaskItf.h"
#include "CmpLogItf.h"
#include "CmpMemPoolItf.h"
#include "CmpSrvItf.h"

namespace appbp {

typedef RTS_RESULT (*PFMonitoringReadValue2)(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                             RTS_UI16 usCodeLen, const RTS_UI8* pCode, void* pValue, RTS_UI32 ulSize,
                                             RTS_UI32* pulResult);
typedef RTS_RESULT (*PFMonitoringExecuteCode)(ApplicationRecord* hApp, RTS_UI32 ulStackWords, RTS_UI32* pStack,
                                              RTS_UI16 usCodeLen, const RTS_UI8* pCode, RTS_UI32* pulResult);
typedef RTS_RESULT (*PFMonitoringWriteValue)(ApplicationRecord* hApp, RTS_UI16 usCodeLen, const RTS_UI8* pCode,
                                             const void* pValue, RTS_UI32 ulSize, RTS_UI32* pulResult);
typedef RTS_RESULT (*PFSchedWaitSleep)(RTS_UI64* pUs);
typedef RTS_RESULT (*PFServerRegister)(RTS_UI32 ulServiceGroup, PFServiceHandler pfHandler);
typedef RTS_RESULT (*PFServerFinish)(RTS_UI32 ulChannelId, RTS_UI8* pContent, RTS_UI32 ulContentSize);
typedef RTS_RESULT (*PFUserNotification)(BTagWriter* pWriter, DataUnit* pReply);

// Components bound by name: each may be absent. Written at the import step, read-only afterwards.
typedef RTS_RESULT (*PFNetServerGetChannelAddress)(RTS_UI32 ulChannelId, RTS_UI32* pulAddress);

struct Imports {
    PFMonitoringReadValue2 monitoringReadValue2 = nullptr;
    PFMonitoringExecuteCode monitoringExecuteCode = nullptr;
    PFMonitoringWriteValue monitoringWriteValue = nullptr;
    PFSchedWaitSleep schedWaitSleep = nullptr;
    PFServerRegister srvRegister = nullptr;
    PFServerRegister srvUnregister = nullptr;
    PFServerFinish srvFinish = nullptr;
    PFUserNotification srvUserNotification = nullptr;
    PFNetServerGetChannelAddress netServerGetChannelAddress = nullptr;
};
Imports& Imp();

struct State {
    RTS_HANDLE hBreakpointPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hFlowPool = RTS_INVALID_HANDLE;
    RTS_HANDLE hFlowServicePool = RTS_INVALID_HANDLE;
    RTS_HANDLE hWriteCodeEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hReadCodeEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hSessionEvent = RTS_INVALID_HANDLE;
    RTS_HANDLE hStopEvents[2] = {RTS_INVALID_HANDLE, RTS_INVALID_HANDLE};
    RTS_HANDLE hUnusedLock = RTS_INVALID_HANDLE;
};
State& S();

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...);

// Work stacks of monitoring programs: one per thread, because condition and execute programs
// of different tasks run at the same time.
inline constexpr RTS_UI32 kConditionStackWords = 192;
inline constexpr RTS_UI32 kExecuteStackWords = 1024;

inline bool ListExists(const ApplicationRecord* pApp) {
    return pApp != nullptr && pApp->hBreakpointPool != RTS_INVALID_HANDLE && pApp->hBreakpointPool != nullptr;
}

// The application's breakpoint list lock (recursive per thread) for a scope.
class ListLock {
public:
    explicit ListLock(ApplicationRecord* pApp) : hList_(pApp->hBreakpointPool) { MemPoolLock(hList_); }
    ~ListLock() { MemPoolUnlock(hList_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    RTS_HANDLE hList_;
};

// The start of an area, or null when it has none.
RTS_UI8* AreaStart(ApplicationRecord* pApp, RTS_UI16 usArea);
// The address of ulSize bytes of code at ulOffset of a code area, or null when the area is no
// code area, has no address, or the bytes do not lie wholly inside it. Patches, saved code and
// resume positions are only ever taken from here.
RTS_UI8* CodeAt(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulSize);

inline bool IsExecPointWithoutPatch(RTS_UI32 ulType) {
    return ulType == APPBP_TYPE_EXECPOINT_BREAKPOINT || ulType == APPBP_TYPE_EXECPOINT;
}
inline bool IsExecPoint(RTS_UI32 ulType) {
    return ulType == APPBP_TYPE_EXECPOINT_PATCHED || ulType == APPBP_TYPE_EXECPOINT;
}
inline bool IsFlowType(RTS_UI32 ulType) { return ulType >= APPBP_TYPE_FLOW && ulType <= 6; }
inline bool IsBoundToInstance(const AppBreakpoint* pBP) {
    return pBP->CondArea != 0xFFFF && pBP->CondOffset != 0xFFFFFFFFu && pBP->CondFrameOffset != 0xFFFFFFFFu;
}

// The instance pointer in the slot at ulFrameOffset from a hit's frame pointer; false when the
// slot cannot be read. The offset comes from the client, so the slot may name any memory.
bool ReadInstanceSlot(const AppBPHitContext* pHit, RTS_UI32 ulFrameOffset, RTS_UINTPTR* pInstance);

// The platform's hook of execution points entered without a patch: none on this host.
inline RTS_RESULT ExecPointHook() { return ERR_NOT_SUPPORTED; }

// The step-over lock: taken by a task that places step-over breakpoints, held until one of them
// is reached, and given back on every path that ends the task's walk there (delete-all, a stop).
void TakeStepOverLock(ApplicationRecord* pApp, IecTask* pTask);
void ReleaseStepOverLock(ApplicationRecord* pApp);

// Flow control (CmpAppBPFlow.cpp).
// The copy of one client's configuring request: its positions' value programs point into it, so
// each client has its own, and a new configuration replaces only the configuring client's copy.
// The application's pFlowRequest heads the chain of its copies; the content follows the record.
struct FlowRequestCopy {
    FlowRequestCopy* pNext;
    RTS_UI32 Owner;
    RTS_UI32 FromPool;  // 1: a block of the flow service pool, 0: a heap block
    RTS_UI8* Content() { return reinterpret_cast<RTS_UI8*>(this + 1); }
};
inline constexpr RTS_UI32 kFlowRequestPoolBlock = sizeof(FlowRequestCopy) + APPBP_FLOW_REQUEST_BLOCK;

bool FlowListExists(const ApplicationRecord* pApp);
// The application's flow list lock (recursive per thread) for a scope; the list must exist.
class FlowLock {
public:
    explicit FlowLock(ApplicationRecord* pApp) : hList_(pApp->hFlowPool) { MemPoolLock(hList_); }
    ~FlowLock() { MemPoolUnlock(hList_); }
    FlowLock(const FlowLock&) = delete;
    FlowLock& operator=(const FlowLock&) = delete;

private:
    RTS_HANDLE hList_;
};
// Whether the entry is on the application's flow list (the caller holds FlowLock): an entry
// found or made outside the lock may have been deleted since, and its block given to another.
bool FlowEntryListed(ApplicationRecord* pApp, const AppFlowEntry* pEntry);
// The flow entry of a hit's breakpoint (bound to the instance in its frame when the entry is):
// sets pFlowEntry and bFlowFound.
void FlowLookup(AppBPHitContext* pHit);
// The owner's flow entries go; an empty list ends flow control of the application.
RTS_RESULT FlowDeleteOwner(ApplicationRecord* pApp, RTS_UI32 ulOwner);
// Every flow entry and every request copy go (the application is deleted).
void FlowExit(ApplicationRecord* pApp);
// Service 50 and 51.
RTS_RESULT FlowConfigure(ApplicationRecord* pApp, RTS_UI32 ulOwner, RTS_UI32 ulTaskIndex, const RTS_UI8* pRequest,
                         RTS_UI32 ulSize);
// The owner's copy of a request byte, or null when it lies outside the copy.
RTS_UI8* FlowCopyOf(ApplicationRecord* pApp, RTS_UI32 ulOwner, const RTS_UI8* pRequest, RTS_UI32 ulSize,
                    const RTS_UI8* pByte);
void FlowConfigured(ApplicationRecord* pApp, bool bWasEmpty);
void FlowArmNextCycle(ApplicationRecord* pApp);

// The service group.
RTS_RESULT ServiceEntry(RTS_UI32 ulChannelId, ServiceHeader* pHeader, DataUnit request, DataUnit reply);

}  // namespace appbp
