// Breakpoints of applications (CmpAppBP): what the IEC task layer and the scheduler use of them.
//
// The scheduler stops a task that runs in runtime code at a safe place by a temporary
// breakpoint of type 8 (a suspend point) behind the next marked call site of the application's
// code; the stop of an application deletes the application's breakpoints; an exception's
// position is looked up one call frame up. The component itself (breakpoint records and code
// patching, the debug handler, call stacks, the service group) completes this interface: until
// it is part of the program, the callers bind its functions by name and do without them.
//
// Records follow the host ABI: pointer-sized fields where a pointer or handle stands.
#pragma once

#include "CmpAppItf.h"
#include "CmpBinTagUtilItf.h"
#include "CmpStd.h"
#include "SysCpuHandlingItf.h"

inline constexpr RTS_UI32 CMPID_CmpAppBP = 0x73;

// AppBreakpointType values.
inline constexpr RTS_UI32 APPBP_TYPE_BREAKPOINT = 1;
inline constexpr RTS_UI32 APPBP_TYPE_STEP = 2;
inline constexpr RTS_UI32 APPBP_TYPE_STEP_OVER = 3;
inline constexpr RTS_UI32 APPBP_TYPE_FLOW = 4;
inline constexpr RTS_UI32 APPBP_TYPE_EXECPOINT_PATCHED = 7;
inline constexpr RTS_UI32 APPBP_TYPE_SUSPEND_POINT = 8;  // the scheduler's: never halts
inline constexpr RTS_UI32 APPBP_TYPE_EXECPOINT_BREAKPOINT = 9;
inline constexpr RTS_UI32 APPBP_TYPE_EXECPOINT = 10;

// Room for the breakpoint instruction of one address.
inline constexpr RTS_UI32 APPBP_MAX_CODE_SIZE = 8;
// An alternative offset that is not given.
inline constexpr RTS_UI32 APPBP_NO_OFFSET = 0xFFFFFFFFu;
// The answer of a check function that makes the debug handler skip the breakpoint.
inline constexpr RTS_RESULT APPBP_SKIP = 56;

struct AppBPHitContext;
struct AppFlowEntry;
struct IecTask;

// Check and handler functions of a breakpoint: called with the hit on the hitting task's thread.
typedef RTS_RESULT (*PFAPPBPCHECK)(AppBPHitContext* pHit);
typedef RTS_RESULT (*PFAPPBPHANDLER)(AppBPHitContext* pHit);

// What AppBPSet takes: the first fields of a breakpoint record, in the same order and widths.
struct AppBreakpointRequest {
    ApplicationRecord* pApp;
    RTS_UI32 Owner;  // application session id of the client; 0 for the runtime's own
    RTS_UI16 Area;   // area index 0..9
    RTS_UI32 Offset;
    RTS_UI32 AltOffset1;  // APPBP_NO_OFFSET: none
    RTS_UI32 AltOffset2;
    RTS_UI32 Type;
    RTS_UI32 CodeSize;  // at most APPBP_MAX_CODE_SIZE
    RTS_UI8 Code[APPBP_MAX_CODE_SIZE];
    PFAPPBPCHECK pfCheck;
    PFAPPBPHANDLER pfHandler;
    RTS_UI16 ExecPointInfo;
    RTS_UI32 Host;  // IPv4 address of the client's host; 0 for the runtime's own or a host not known
};

// One breakpoint of an application's breakpoint list.
struct AppBreakpoint {
    ApplicationRecord* pApp;
    RTS_UI32 Owner;
    RTS_UI16 Area;
    RTS_UI32 Offset;
    RTS_UI32 AltOffset1;
    RTS_UI32 AltOffset2;
    RTS_UI32 Type;
    RTS_UI32 CodeSize;
    RTS_UI8 Code[APPBP_MAX_CODE_SIZE];
    PFAPPBPCHECK pfCheck;
    PFAPPBPHANDLER pfHandler;
    RTS_UI16 ExecPointInfo;
    RTS_UI32 Host;
    RTS_UI32 HitCountValue;
    RTS_UI32 HitCount;
    RTS_UI16 HitCountMode;
    RTS_UI16 CondArea;
    RTS_UI32 CondOffset;
    RTS_UI32 CondFrameOffset;
    RTS_UI32 TaskMask;
    RTS_UI16 Flags;
    RTS_UI16 ConditionCodeSize;
    RTS_UI16 ExecuteCodeSize;
    RTS_UI8 SavedCode[APPBP_MAX_CODE_SIZE];
    void* pConditionCode;
    void* pExecuteCode;
};
static_assert(offsetof(AppBreakpoint, pfCheck) == offsetof(AppBreakpointRequest, pfCheck) &&
                  offsetof(AppBreakpoint, ExecPointInfo) == offsetof(AppBreakpointRequest, ExecPointInfo) &&
                  offsetof(AppBreakpoint, Host) == offsetof(AppBreakpointRequest, Host),
              "a request is the head of a breakpoint");

// Where a hitting task stands: its first three words are the task's SysCpuContext.
struct AppDebugContext {
    RTS_UINTPTR IP;
    RTS_UINTPTR BP;
    RTS_UINTPTR SP;
    RTS_UINTPTR* pRegisters;
    RTS_UINTPTR ExecPointAddress;
    RTS_UINTPTR reserved;
};

// One hit, handed to a breakpoint's check and handler functions.
struct AppBPHitContext {
    void* pTask;  // the hitting IecTask, null outside a task
    RTS_HANDLE hTask;  // its handle, RTS_INVALID_HANDLE when none
    ApplicationRecord* pApp;
    AppBreakpoint* pBP;
    RTS_I32 HitType;
    RTS_UI32 bHalt;
    AppDebugContext Context;  // where the task was when it hit
    RTS_UINTPTR ResumeAddress;
    AppBreakpoint BPCopy;
    RTS_UI32 bUpdated;
    AppFlowEntry* pFlowEntry;
    RTS_UI32 bFlowHit;
    RTS_UI32 bFlowFound;
};

// The functions of CmpAppBP that others bind by name.
typedef RTS_RESULT (*PFAPPBPINIT)(ApplicationRecord* pApp);
typedef RTS_RESULT (*PFAPPBPEXIT)(ApplicationRecord* pApp);
typedef RTS_RESULT (*PFAPPBPDELETEALLWITHEXECUTIONPOINTS)(ApplicationRecord* pApp, RTS_UI32 ulOwner);
// AppBPSet(request, bPatch, out: the new breakpoint or null) -> result.
typedef RTS_RESULT (*PFAPPBPSET)(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP);
typedef AppBreakpoint* (*PFAPPBPGETFIRST)(ApplicationRecord* pApp, RTS_RESULT* pResult);
typedef AppBreakpoint* (*PFAPPBPGETNEXT)(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFAPPBPDELETE2)(AppBreakpoint* pBP, RTS_UI32 bRestoreCode, RTS_UI32 ulFlags);
typedef RTS_RESULT (*PFAPPBPDELETEALL)(ApplicationRecord* pApp, RTS_UI32 ulOwner);
// One call frame up from the context: the area and offset of the return address (12-byte entry
// {CodeOffset, InstanceOffset, CodeArea, InstanceArea}).
struct AppBPCallstackEntry {
    RTS_UI32 CodeOffset;
    RTS_UI32 InstanceOffset;
    RTS_UI16 CodeArea;
    RTS_UI16 InstanceArea;
};
static_assert(sizeof(AppBPCallstackEntry) == 12);
typedef RTS_RESULT (*PFAPPBPGETNEXTCALLSTACKENTRY2)(ApplicationRecord* pApp, RTS_UI32 ulReserved,
                                                      SysCpuContext* pContext, AppBPCallstackEntry* pEntry);

// ---------------------------------------------------------------------------------------------
// The component's own interface

inline constexpr RTS_UI32 CMP_VERSION_CmpAppBP = 0x03050F00;
inline constexpr RTS_UI32 APPBP_IEC_VERSION = 0x03050D00;
inline constexpr const char* APPBP_OWNER = "CmpAppBP";

// Flags of a breakpoint.
inline constexpr RTS_UI16 APPBP_FLAG_REACHED = 0x1;
inline constexpr RTS_UI16 APPBP_FLAG_CONDITION_MET = 0x2;
inline constexpr RTS_UI16 APPBP_FLAG_HALTED_HERE = 0x4;

// HitCountMode values.
inline constexpr RTS_UI16 APPBP_HITCOUNT_NONE = 0;
inline constexpr RTS_UI16 APPBP_HITCOUNT_EQUAL = 1;
inline constexpr RTS_UI16 APPBP_HITCOUNT_MULTIPLE = 2;
inline constexpr RTS_UI16 APPBP_HITCOUNT_AT_LEAST = 3;

// Longest programs a breakpoint keeps (a longer one is refused).
inline constexpr RTS_UI16 APPBP_MAX_CONDITION_CODE = 300;
inline constexpr RTS_UI16 APPBP_MAX_EXECUTE_CODE = 1000;
// Records a client's sessions may hold in one application's list: a programming system's
// breakpoints and flow-control positions stay far below. Each may carry programs of up to 1.3 KB;
// one session holds all but one, so that another client can still set a breakpoint. Read from
// the configuration file at each creation (values below 2 count as 2); refused with ERR_NO_MEMORY.
inline constexpr const char* APPBP_SETTINGS_SECTION = "CmpAppBP";
inline constexpr const char* APPBP_KEY_MAX_RECORDS = "MaxRecordsPerApplication";
inline constexpr RTS_I32 APPBP_DEFAULT_MAX_RECORDS = 4096;

// Blocks of the component's static pools; more come from the heap one at a time.
inline constexpr RTS_UI32 APPBP_POOL_BREAKPOINTS = 20;

// The optional condition of AppBPCreate; also the content of request tag 19 of service 19.
struct AppBPCondition {
    RTS_UI32 HitCountValue;
    RTS_UI16 HitCountMode;
    RTS_UI16 CondArea;
    RTS_UI32 CondOffset;       // 0xFFFFFFFF keeps the default (not bound)
    RTS_UI32 CondFrameOffset;  // 0xFFFFFFFF keeps the default (not bound)
    RTS_UI32 TaskMask;
};
static_assert(sizeof(AppBPCondition) == 20 && offsetof(AppBPCondition, CondOffset) == 8);

// Events around every write of code and every save of replaced code.
inline constexpr RTS_UI32 APPBPEVT_WRITE_CODE = 0x10001;
inline constexpr RTS_UI32 APPBPEVT_READ_CODE = 0x10002;
inline constexpr RTS_UI16 APPBPEVT_PARAMID_CODE_ACCESS = 1;
inline constexpr RTS_UI16 APPBPEVT_VERSION = 2;
inline constexpr RTS_UI32 APPBP_CODE_ACCESS_BEFORE = 0x1;
inline constexpr RTS_UI32 APPBP_CODE_ACCESS_AFTER = 0x2;
inline constexpr RTS_UI32 APPBP_CODE_ACCESS_DONE_BY_CALLBACK = 0x4;
struct AppBPCodeAccessParam {
    void* pDestination;
    const void* pSource;
    RTS_UI32 ulSize;
    RTS_UI32 ulFlags;  // a callback of the first post sets APPBP_CODE_ACCESS_DONE_BY_CALLBACK
};

// The breakpoint service group's ids and results.
inline constexpr RTS_UI16 SRV_BP_SET = 19;
inline constexpr RTS_UI16 SRV_BP_DELETE = 21;
inline constexpr RTS_UI16 SRV_BP_CALLSTACK = 22;
inline constexpr RTS_UI16 SRV_BP_MOVE_IP = 25;
inline constexpr RTS_UI16 SRV_BP_SINGLE_CYCLE = 34;
inline constexpr RTS_UI16 SRV_BP_FLOW_CONFIG = 50;
inline constexpr RTS_UI16 SRV_BP_FLOW_READ = 51;
inline constexpr RTS_UI16 SRV_BP_KEEP_EXECPOINTS = 57;
inline constexpr RTS_UI16 SRV_BP_ADOPT_EXECPOINTS = 64;
inline constexpr RTS_UI16 APPBP_RESULT_HALTED = 1291;
inline constexpr RTS_UI16 APPBP_RESULT_CONDITION_TOO_LONG = 1293;
inline constexpr RTS_UI16 APPBP_RESULT_NOT_SET = 1294;
inline constexpr RTS_UI16 APPBP_RESULT_EXECUTE_TOO_LONG = 1295;
inline constexpr RTS_UI16 APPBP_RESULT_NOT_DELETED = 1304;

// One flow position of an application (flow control): armed as a flow breakpoint (type 4) for
// one cycle of the flow task, recording the values its value program names when reached.
struct AppFlowEntry {
    RTS_UI32 Offset;
    RTS_UI32 AltOffset1;
    RTS_UI32 AltOffset2;
    RTS_UI32 Type;  // always APPBP_TYPE_FLOW
    RTS_UI32 Owner;
    ApplicationRecord* pApp;
    RTS_UI8* pValueProgram;  // inside the application's copy of the configuring request
    RTS_UI32 ValueProgramSize;
    RTS_UI16 InstanceArea;    // 0xFFFF: not bound
    RTS_UI32 InstanceOffset;  // 0xFFFFFFFF: not bound
    RTS_UI32 FrameOffset;     // 0xFFFFFFFF: none
    RTS_UI32 TaskMask;
    RTS_UI32 CodeSize;
    RTS_UI8 Code[APPBP_MAX_CODE_SIZE];
    RTS_UI16 Reached;
    RTS_UI16 Area;
    RTS_UI32 FlowId;  // 0xFFFFFFFF: no group
    RTS_UI16 Mode;    // 1 entry position of its group, 2 exit position, other: member
};
inline constexpr RTS_UI16 APPBP_FLOW_MODE_ENTRY = 1;
inline constexpr RTS_UI16 APPBP_FLOW_MODE_EXIT = 2;
// FlowFlags of an application.
inline constexpr RTS_UI32 APPBP_FLOW_ARMED = 0x1;
inline constexpr RTS_UI32 APPBP_FLOW_ARMED_HALTED = 0x2;
// The flow task's slots: the end of its input update and the start of its output update.
inline constexpr RTS_I32 APPBP_FLOW_BEGIN_SLOT = 15000;
inline constexpr RTS_I32 APPBP_FLOW_END_SLOT = 45000;
// A request copy up to this size takes a block of the flow service pool, a larger one the heap.
inline constexpr RTS_UI32 APPBP_FLOW_REQUEST_BLOCK = 10000;
inline constexpr RTS_UI32 APPBP_FLOW_REQUEST_BLOCKS = 8;

RTS_RESULT AppBPFlowAdd(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulAltOffset1,
                        RTS_UI32 ulAltOffset2, RTS_UI32 ulType, RTS_UI32 ulCodeSize, const RTS_UI8* pCode,
                        RTS_UI32 ulOwner, AppFlowEntry** ppEntry);
AppFlowEntry* AppBPFlowFind(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI16 usInstanceArea,
                            RTS_UI32 ulInstanceOffset);
RTS_RESULT AppBPFlowDeleteByOwner(ApplicationRecord* pApp, RTS_UI32 ulOwner);
RTS_RESULT AppBPFlowArmAll(ApplicationRecord* pApp);
RTS_RESULT AppBPFlowArmGroup(ApplicationRecord* pApp, RTS_UI32 ulFlowId, RTS_UI32 ulInstanceOffset,
                             RTS_UI16 usInstanceArea);
RTS_RESULT AppBPFlowDisarmGroup(ApplicationRecord* pApp, RTS_UI32 ulFlowId, RTS_UI32 ulInstanceOffset,
                                RTS_UI16 usInstanceArea);
RTS_RESULT AppBPFlowDisarmAll(ApplicationRecord* pApp);
RTS_RESULT AppBPFlowRemoveBreakpoint(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulOwner);
// Runs a value program: without writer the hit's pass (records reads, performs writes), with it
// the reply's (tags 23). 0 at its end, ERR_FAILED for a malformed program.
RTS_RESULT AppBPFlowValues(ApplicationRecord* pApp, RTS_UI8* pProgram, RTS_UI32 ulSize, BTagWriter* pWriter,
                           RTS_UI16 usReached);
void AppBPFlowHit(AppBPHitContext* pHit);
RTS_RESULT AppBPFlowControlBeginSlot(IecTask* pTask);
RTS_RESULT AppBPFlowControlEndSlot(IecTask* pTask);

// Parameter record of appbpgetcallstack (host ABI).
struct appbpgetcallstack_struct {
    ApplicationRecord* pApp;
    RTS_HANDLE hTask;  // -1: the halted task
    AppBPCallstackEntry* pEntries;
    RTS_UI8 MaxEntries;
    RTS_UI8 AppBPGetCallStack;
};

RTS_RESULT AppBPInit(ApplicationRecord* pApp);
RTS_RESULT AppBPExit(ApplicationRecord* pApp);
RTS_RESULT AppBPCreate(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP,
                       const AppBPCondition* pCondition, const void* pConditionCode, RTS_UI16 usConditionCodeSize,
                       const void* pExecuteCode, RTS_UI16 usExecuteCodeSize);
RTS_RESULT AppBPSet(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP);
RTS_RESULT AppBPDelete(AppBreakpoint* pBP);
RTS_RESULT AppBPDelete2(AppBreakpoint* pBP, RTS_UI32 bRestoreCode, RTS_UI32 bNoExclusive);
RTS_RESULT AppBPDeleteAtPosition(ApplicationRecord* pApp, RTS_UI16 usArea, RTS_UI32 ulOffset, RTS_UI32 ulOwner);
RTS_RESULT AppBPDeleteAll(ApplicationRecord* pApp, RTS_UI32 ulOwner);
RTS_RESULT AppBPDeleteAllWithExecutionpoints(ApplicationRecord* pApp, RTS_UI32 ulOwner);
RTS_RESULT AppBPUpdate(ApplicationRecord* pApp, RTS_UI32 ulHitType);
AppBreakpoint* AppBPGetFirst(ApplicationRecord* pApp, RTS_RESULT* pResult);
AppBreakpoint* AppBPGetNext(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult);
AppBreakpoint* AppBPFindByAddress(ApplicationRecord* pApp, RTS_UINTPTR ulAddress);
RTS_BOOL AppBPIsPatched(RTS_UI8* pAreaStart, const AppBreakpoint* pBP);
RTS_RESULT AppBPWriteCode(ApplicationRecord* pApp, void* pDest, const void* pSource, RTS_UI32 ulSize,
                          RTS_UI32 bNoExclusive);
RTS_RESULT AppBPSaveCode(ApplicationRecord* pApp, void* pDest, const void* pSource, RTS_UI32 ulSize);
RTS_RESULT AppBPRestoreCode(AppBreakpoint* pBP, RTS_UI32 bNoExclusive);

// The debug handler: the resume address of the hitting task.
RTS_UINTPTR AppDebugHandler(RTS_UINTPTR ulIP, RTS_UINTPTR ulSP, RTS_UINTPTR ulBP);
RTS_UINTPTR AppDebugHandler2(AppDebugContext* pContext);
RTS_RESULT AppBPStep(ApplicationRecord* pApp);
RTS_RESULT AppBPLeave(ApplicationRecord* pApp);
RTS_RESULT AppBPGetHitCount(ApplicationRecord* pApp, RTS_UI32* pulHitCount);

// Call stacks in the application's terms.
RTS_RESULT AppBPGetFirstCallstackEntry2(ApplicationRecord* pApp, RTS_HANDLE hTask, SysCpuContext* pContext,
                                        AppBPCallstackEntry* pEntry);
RTS_RESULT AppBPGetFirstCallstackEntry(ApplicationRecord* pApp, SysCpuContext* pContext, AppBPCallstackEntry* pEntry);
RTS_RESULT AppBPGetNextCallstackEntry2(ApplicationRecord* pApp, RTS_UI32 bOneFrame, SysCpuContext* pContext,
                                       AppBPCallstackEntry* pEntry);
RTS_RESULT AppBPGetNextCallstackEntry(ApplicationRecord* pApp, SysCpuContext* pContext, AppBPCallstackEntry* pEntry);
RTS_UI8 AppBPGetCallStack(ApplicationRecord* pApp, RTS_HANDLE hTask, AppBPCallstackEntry* pEntries,
                          RTS_UI8 ucMaxEntries);

RTS_RESULT AppBPServiceHandler2(RTS_UI32 ulChannelId, ServiceHeader* pHeader, RTS_UI8* pRequest,
                                RTS_UI32 ulRequestSize, DataUnit* pReply);

extern "C" {
void appbpgetcallstack(appbpgetcallstack_struct* p);
RTS_RESULT CmpAppBP__Entry(ComponentEntryRecord* pRecord);
}
