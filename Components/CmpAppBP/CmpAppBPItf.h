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
                  offsetof(AppBreakpoint, ExecPointInfo) == offsetof(AppBreakpointRequest, ExecPointInfo),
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
// AppBPSet(request, bPatch, out: the new breakpoint or null) -> result.
typedef RTS_RESULT (*PFAPPBPSET)(const AppBreakpointRequest* pRequest, RTS_UI32 bPatch, AppBreakpoint** ppBP);
typedef AppBreakpoint* (*PFAPPBPGETFIRST)(ApplicationRecord* pApp, RTS_RESULT* pResult);
typedef AppBreakpoint* (*PFAPPBPGETNEXT)(ApplicationRecord* pApp, AppBreakpoint* pBP, RTS_RESULT* pResult);
typedef RTS_RESULT (*PFAPPBPDELETE2)(AppBreakpoint* pBP, RTS_UI32 bRestoreCode, RTS_UI32 ulFlags);
typedef RTS_RESULT (*PFAPPBPDELETEALL)(ApplicationRecord* pApp, RTS_UI32 ulFlags);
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
