/* The records that downloaded IEC code and the runtime hand each other in memory on this host.
 *
 * Included by runtime components (C++) and by compiled applications (C, freestanding), so it
 * uses only <stddef.h> and <stdint.h>. The records were first laid out for a 32-bit device;
 * here every field that holds a pointer, a handle or a code address is pointer-sized and every
 * record has its natural alignment (the offsets below are checked for LP64 hosts). Wire formats
 * and files are not described here: they keep their 32-bit layouts.
 *
 * Calling convention. An IEC function is a C function that takes one pointer to its parameter
 * record (IEC_FUNCTION). Results are written into the record's last field. The runtime enters
 * application code through SysCpuCallIecFuncWithParams, which hands the function an 8-aligned
 * copy of the record and copies it back afterwards. An entry "without parameters" is called
 * with a null pointer. Application code calls the runtime's IEC functions directly through the
 * slots that the download links (pointer-sized cells holding the function's address).
 *
 * Placement. Application areas lie below 4 GiB, so code linked for them may use 32-bit absolute
 * addresses of its own areas (small code model); runtime functions, records on the runtime's
 * stacks and heap blocks can lie anywhere, so every pointer field here is a full pointer.
 *
 * The records of the visualisation (paint buffers, events, the visualisation handler's and the
 * bitmap pool's parameter records) stand in IecAbiVisu.h, those of the I/O (the configuration
 * tree, task maps, driver interfaces and the I/O manager's parameter records) in IecAbiIo.h,
 * those of traces (packet and record configurations, states and the trace manager's parameter
 * records) in IecAbiTrace.h, those of the IEC support libraries in IecAbiQrv.h; all four are
 * included at the end.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define IECABI_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABI_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ------------------------------------------------------------------------------------------ */
/* IEC functions and the cells that hold them                                                  */

/* Every IEC function: one parameter record (or null), nothing returned. */
typedef void (*IEC_FUNCTION)(void* pParams);

/* A cell in application memory that holds an entry's address. The download names cells (not
 * entries) for GlobalInit, GlobalExit and DownloadPOU, an IecTaskDesc names the cell of its
 * task code, and each external reference of the download names the cell (slot) that receives
 * the linked function. Cells are pointer-sized. */
typedef IEC_FUNCTION IEC_FUNCTION_CELL;

/* Number of memory areas of one application (area index 0..9). */
#define IEC_NUM_AREAS 10

/* ------------------------------------------------------------------------------------------ */
/* Entry points of an application (code initialisation of a download or boot-project load)    */

/* Relocate: called once after the areas hold the downloaded bytes, before any other entry.
 * The application adds pDelta[i] to every address of area i that its code or data hold:
 * - without a table of linked area starts in the download, pDelta == pAreas: the code was
 *   linked for area starts 0, and the delta of each area is its address;
 * - with one, pDelta[i] = pAreas[i] - LinkedAreas[i] (the code was linked, or already
 *   relocated, for those starts).
 * Both tables have IEC_NUM_AREAS entries; absent areas are 0. */
typedef struct AppRelocationParams {
    void* const* pAreas;      /* start address of each area */
    uint32_t ulVersion;       /* APP_RELOCATION_VERSION */
    const uintptr_t* pDelta;  /* what to add per area (see above) */
    uint32_t ulReserved;      /* 0 */
} AppRelocationParams;
#define APP_RELOCATION_VERSION 0x03010000u

/* GlobalInit: initialises the application's global data. bInitRetains 1: retain and persistent
 * variables get their initial values too; 0: they keep what was restored. */
typedef struct AppGlobalInitParams {
    uint8_t bInitRetains;
    uint8_t abyReserved[3];
} AppGlobalInitParams;

/* GlobalExit takes no record (null), like CodeInit and DownloadPOU. */

/* The four u16 values that the runtime writes at the download's RuntimeVersion location
 * before DownloadPOU is called. */
#define APP_RUNTIME_VERSION_0 3
#define APP_RUNTIME_VERSION_1 5
#define APP_RUNTIME_VERSION_2 15
#define APP_RUNTIME_VERSION_3 10

/* ------------------------------------------------------------------------------------------ */
/* Tasks                                                                                       */

/* IecTaskDesc.Kind */
#define IEC_TASK_KIND_CYCLIC 0
#define IEC_TASK_KIND_EVENT 1           /* due when pfCondition answers true */
#define IEC_TASK_KIND_EXTERNAL_EVENT 2  /* due when its named event is posted */
#define IEC_TASK_KIND_FREEWHEELING 3
#define IEC_TASK_KIND_STATUS 4          /* due when pfCondition answers true, like EVENT */
#define IEC_TASK_KIND_MAX 4

/* IecTaskDesc.State: written by the runtime. */
#define IEC_TASK_STATE_CREATED 0x1u
#define IEC_TASK_STATE_IN_CYCLE 0x2u
#define IEC_TASK_STATE_SUSPENDED 0x4u
#define IEC_TASK_STATE_DELETING 0x8u
#define IEC_TASK_STATE_EXCEPTION 0x10u
#define IEC_TASK_STATE_WATCHDOG_ENABLED 0x40u
#define IEC_TASK_STATE_NO_STATISTICS 0x80u
#define IEC_TASK_STATE_ACTIVATED 0x100u
#define IEC_TASK_STATE_ACTIVATION_DEFERRED 0x200u
#define IEC_TASK_STATE_APP_NOT_RUNNING 0x400u
#define IEC_TASK_STATE_HALTED 0x800u
#define IEC_TASK_STATE_SINGLE_CYCLE 0x1000u
#define IEC_TASK_STATE_WATCHDOG_ALLOWED 0x2000u

/* The highest IecTaskDesc.Version the runtime accepts; from 2 on IecCycleCount exists. */
#define IEC_TASK_DESC_VERSION_MAX 5

/* One entry of a task's jitter distribution (6 bytes, packed in the array). */
typedef struct IecJitterDistribution {
    uint16_t wLimit;  /* microseconds */
    uint16_t wCountNegative;
    uint16_t wCountPositive;
} IecJitterDistribution;

/* One task of the application: built by the compiled code in its data area and owned by the
 * application. The runtime keeps a pointer to it while the task exists and writes the state
 * and statistics fields in place. */
typedef struct IecTaskDesc {
    uint32_t Version;                /* layout version, at most IEC_TASK_DESC_VERSION_MAX */
    const char* pszName;             /* required */
    int16_t Priority;                /* 0 highest .. 255 */
    int16_t Kind;                    /* IEC_TASK_KIND_* */
    int8_t Watchdog;                 /* 1: watched */
    int8_t Profiling;                /* 1: profiling requested */
    uint8_t abyReserved1[2];
    IEC_FUNCTION pfCondition;        /* condition of an event task */
    const char* pszEventName;        /* external event */
    IEC_FUNCTION_CELL* pfCode;       /* cell holding the task code's entry; required */
    uint32_t WatchdogSensitivity;    /* consecutive overruns; 0 counts as 1 */
    uint32_t Interval;               /* us */
    uint32_t WatchdogTime;           /* us */
    /* Written by the runtime: */
    uint32_t LastCycleTime;          /* us */
    uint32_t AverageCycleTime;       /* us */
    uint32_t MaxCycleTime;           /* us */
    uint32_t MinCycleTime;           /* us */
    int32_t Jitter;                  /* us: JitterMax + |JitterMin| */
    int32_t JitterMin;               /* us, never above 0 */
    int32_t JitterMax;               /* us */
    uint32_t CycleCount;
    uint16_t State;                  /* IEC_TASK_STATE_* */
    uint16_t NumJitterDistributions; /* entries at pJitterDistribution */
    IecJitterDistribution* pJitterDistribution;
    uint8_t Timeslicing;             /* Version >= 2: takes part in timeslicing */
    uint8_t abyReserved2[3];
    uint32_t IecCycleCount;          /* Version >= 2: cycles run while the application ran */
} IecTaskDesc;

/* The record pfCondition of an event task is called with: preset to 0, the task is due when
 * bResult is non-zero afterwards. */
typedef struct IecTaskConditionParams {
    uint8_t bResult;
    uint8_t abyReserved[3];
} IecTaskConditionParams;

/* The parameter record of __sys__setup__tasks is the list itself: the application calls the
 * entry with the address of its IecTaskList (once after a download and at every boot-project
 * load). The runtime reads the list during the call only; it keeps the IecTaskDesc pointers. */
typedef struct IecTaskList {
    uint16_t wReserved;
    int16_t NumTasks;                 /* 0 or negative: no tasks */
    const char* pszApplication;       /* the application's name */
    IecTaskDesc* const* ppTaskDesc;   /* NumTasks pointers */
} IecTaskList;

/* The record the task code is called with in every cycle (and IEC slot callbacks with).
 * pApp and pTask are the runtime's handles (ApplicationRecord*, IecTask*), opaque to IEC code,
 * which hands pTask back to __sys__rts__cycle__2. */
typedef struct IecTaskCodeParams {
    IecTaskDesc* pTaskDesc;
    void* pApp;
    void* pTask;
    uintptr_t Reserved;  /* 0 */
} IecTaskCodeParams;

/* __sys__rts__cycle__2: runs the task's slot callbacks whose slot lies in [SlotFrom, SlotTo].
 * hTask is the pTask the task code received; null or -1 raises IecTaskConfigError. */
typedef struct sysrtscycle2_struct {
    int32_t SlotFrom;
    int32_t SlotTo;
    void* hTask;
} sysrtscycle2_struct;

/* The slots at which the runtime's own callbacks bracket the I/O update of a task: the code
 * reads its inputs between IEC_SLOT_BEGIN_INPUTS and IEC_SLOT_END_INPUTS and writes its
 * outputs between IEC_SLOT_BEGIN_OUTPUTS and IEC_SLOT_END_OUTPUTS. */
#define IEC_SLOT_BEGIN_INPUTS 50
#define IEC_SLOT_END_INPUTS 15000
#define IEC_SLOT_BEGIN_OUTPUTS 45000
#define IEC_SLOT_END_OUTPUTS 75000

/* ------------------------------------------------------------------------------------------ */
/* Symbolic variable access: symbol configurations                                             */
/*
 * An application built with symbols carries a symbol configuration: one function-block instance
 * that implements the symbol interfaces and registers itself with the runtime from its
 * initialisation code (iecvaraccregisterinstancebase and its older forms). The runtime then
 * answers every symbolic question by calling one method of that instance.
 *
 * Interfaces. An interface reference (IecInterfacePart*) points at the place inside the instance
 * that holds the interface's method table. Entry 0 of a method table is the offset of that place
 * from the start of the instance; entries 1..n are the methods in the interface's order, each the
 * address of a cell that holds the method's code address. A method is an IEC function whose
 * record begins with pThis, the instance (the reference minus entry 0); the runtime reads the
 * cell at every call, so a method may be replaced by rewriting its cell.
 *
 * Handles. Node and type-node handles are the configuration's own values, opaque to the
 * runtime: 0 means "none", (void*)-1 is invalid; anything else is passed back unchanged.
 * hInterface is the runtime's handle of one registered configuration.
 */

typedef union IecMethodTableEntry {
    uintptr_t ulOffset;       /* entry 0 */
    IEC_FUNCTION_CELL* pMethod; /* entries 1..n */
} IecMethodTableEntry;

/* The place an interface reference points at. */
typedef struct IecInterfacePart {
    const IecMethodTableEntry* pMethodTable;
} IecInterfacePart;

/* Interface ids the runtime asks a base instance for (QueryInterface, method 5 of the base
 * interface). 72 is required; the others add methods; 51 hands an old-style reference to IEC
 * code that asks for one. */
#define IECVARACC_ITF_COMPAT 51     /* the 24 methods of IECVARACC_METHODS_V3 */
#define IECVARACC_ITF_MAIN 72       /* the 26 methods of IECVARACC_METHODS_72 */
#define IECVARACC_ITF_VARINFO 79    /* 12 methods taking a var info */
#define IECVARACC_ITF_CHILD 107     /* BrowseGetChildByIndex */
#define IECVARACC_ITF_TYPES 108     /* attributes, enums, flags, type names and indices */
#define IECVARACC_ITF_DERIVED 112   /* derived types (methods 3, 4) */
#define IECVARACC_ITF_NODE4 114     /* GetClientOffset (8), GetNode4 (9) */
#define IECVARACC_ITF_NAMESPACE 119 /* GetNamespaceNodeFlags */
#define IECVARACC_ITF_ATTRIBUTES 121 /* ExecuteCall and type attributes */
#define IECVARACC_ITF_CONTENT 160   /* content features and ranges */
#define IECVARACC_ITF_BROWSE3 164   /* browsing with a var info, the application name */
#define IECVARACC_ITF_REFERENCE 165 /* GetReferenceBaseType */

/* Number of methods of the main interface by registration: iecvaraccregisterinstance (version
 * 1), ...2, ...3, and interface 72 of a base instance. */
#define IECVARACC_METHODS_V1 18
#define IECVARACC_METHODS_V2 22
#define IECVARACC_METHODS_V3 24
#define IECVARACC_METHODS_72 26

/* Positions of the main interface's methods in the tables of version 3 and of interface 72; the
 * tables of versions 1 and 2 leave out what they lack and close up (see the registry). */
#define IECVARACC_BASE_METHOD_QUERYINTERFACE 5

/* The record QueryInterface is called with: the reference it returns points at a cell that holds
 * the reference of the asked interface; null when the instance does not implement it. */
typedef struct IecVarAccQueryInterfaceMethod {
    void* pThis;
    uint32_t ulItfId;
    uint32_t* pResult;
    IecInterfacePart* const* QueryInterface;
} IecVarAccQueryInterfaceMethod;

/* Type classes the runtime tells apart (the configuration reports them). */
#define IECVARACC_TYPE_BOOL 0
#define IECVARACC_TYPE_BIT 1
#define IECVARACC_TYPE_BYTE 2
#define IECVARACC_TYPE_WORD 3
#define IECVARACC_TYPE_DWORD 4
#define IECVARACC_TYPE_INT 7
#define IECVARACC_TYPE_DINT 8
#define IECVARACC_TYPE_UINT 11
#define IECVARACC_TYPE_UDINT 12
#define IECVARACC_TYPE_LREAL 15
#define IECVARACC_TYPE_STRING 16
#define IECVARACC_TYPE_ARRAY 26
#define IECVARACC_TYPE_USERDEF 28  /* a structured type with members */

/* The name of the root node of a configuration that holds several applications: its children
 * are the applications, and paths do not name it. */
#define IECVARACC_ROOT_NODE_NAME "ROOT__NODE"

/* --- the variable information ---------------------------------------------------------------- */

/* IecVarAccVarInfo.Flags */
#define IECVARACC_VARINFO_FLAG_BIT 0x4          /* a bit variable: BitNumber is valid */
#define IECVARACC_VARINFO_FLAG_PARTIAL 0x8      /* accepts a write shorter than its size */
#define IECVARACC_VARINFO_FLAG_CLIENT_SIZE 0x10 /* a list entry's size given by the client */
#define IECVARACC_VARINFO_FLAG_NATIVE_SIZE 0x20 /* set while IecVarAccGetNativeSize asks */

/* Describes one addressed variable beyond its node handle. Owned by the caller and versioned by
 * its length (Size): a record ends where its Size says, so callers with short records keep
 * working. ValueSize exists from IECVARACC_VARINFO_SIZE_VALUE bytes on, pNodeInfo and hUser only
 * in the full record (IECVARACC_VARINFO_SIZE_FULL); what follows hUser is the configuration's. */
typedef struct IecVarAccVarInfo {
    uint16_t Size;         /* the record's length in bytes, at least IECVARACC_VARINFO_SIZE_MIN */
    uint16_t Flags;        /* IECVARACC_VARINFO_FLAG_*; the other bits are the configuration's */
    uint32_t Offset;       /* byte offset of the addressed part inside the node's variable */
    uint8_t BitNumber;     /* bit inside its byte, for a bit variable */
    uint8_t abyBitReserved[3];
    uint32_t ClientValue;  /* a list entry's address value when the client gave its size */
    uint32_t ValueSize;    /* bytes of the value being swapped */
    uint32_t ulReserved;
    struct IecVarAccNodeInfo* pNodeInfo; /* 0 or (void*)-1: none */
    void* hUser;           /* the user the variable is accessed for; (void*)-1: none */
    uintptr_t aConfiguration[3]; /* the configuration's own part */
} IecVarAccVarInfo;

#define IECVARACC_VARINFO_SIZE_MIN offsetof(IecVarAccVarInfo, ValueSize)
#define IECVARACC_VARINFO_SIZE_VALUE (offsetof(IecVarAccVarInfo, ValueSize) + sizeof(uint32_t))
#define IECVARACC_VARINFO_SIZE_FULL sizeof(IecVarAccVarInfo)

/* One level of a browse below the declared tree: where a version-2 browse went into the members
 * of a structure or the elements of an array that the tree does not list. An array level has
 * MemberIndex -1 and ArrayIndex the linear index of the current element (the elements are all
 * represented by the array's own node); a structure level has ArrayIndex -1. */
typedef struct IecVarAccBrowseInfo {
    void* Node;       /* the node the browse went down from */
    void* TypeNode;   /* the type being walked */
    int32_t ArrayIndex;
    int32_t MemberIndex;
} IecVarAccBrowseInfo;

/* Kinds of node-info entries (bit n of KindMask stands for kind n). */
#define IECVARACC_NODEINFO_BROWSEINFO 1
#define IECVARACC_NODEINFO_REFERENCE 2

typedef struct IecVarAccNodeInfoReference {
    void* pData;      /* heap memory owned by the entry */
    uint32_t ulSize;
} IecVarAccNodeInfoReference;

typedef struct IecVarAccNodeInfoEntry {
    uint32_t Kind;
    union {
        IecVarAccBrowseInfo BrowseInfo;        /* kind 1 */
        IecVarAccNodeInfoReference Reference;  /* kind 2 */
    } Data;
} IecVarAccNodeInfoEntry;

/* The node-info extension of a full var info: entries linked most recent first. The entry list
 * is the runtime's (a list head of its pools). */
typedef struct IecVarAccNodeInfo {
    uint32_t KindMask;
    uintptr_t aEntryList[10];
} IecVarAccNodeInfo;

/* --- type descriptions ------------------------------------------------------------------------- */

typedef struct IecVarAccArrayDim {
    int32_t iLower;
    int32_t iUpper;
} IecVarAccArrayDim;

#define IECVARACC_MAX_DIMENSIONS 3

/* What GetTypeDesc fills. The caller zeroes it. A structure (class 28) reports its member count;
 * the caller then asks again with pMembers pointing at room for that many node handles. An array
 * (class 26) reports its dimensions and the type node of its elements. The two words behind
 * TypeClass are the configuration's and passed on unchanged. */
typedef struct IecVarAccTypeDesc {
    int16_t TypeClass;
    uint16_t usReserved;
    uint32_t ulInfo1;
    uint32_t ulInfo2;
    union {
        int32_t iMemberCount;   /* class 28 */
        int16_t iDimensions;    /* class 26, at most IECVARACC_MAX_DIMENSIONS */
    } Count;
    union {
        void** pMembers;        /* class 28 */
        IecVarAccArrayDim aDims[IECVARACC_MAX_DIMENSIONS]; /* class 26 */
    } Layout;
    void* hElementType;         /* class 26 */
} IecVarAccTypeDesc;

/* --- events and callbacks ------------------------------------------------------------------------ */

/* The record of the write events (provider 96, events 0x10001 prepare and 0x10002 after,
 * parameter id 1, version 1). A callback of the prepare event refuses the write by setting
 * bDeny. */
typedef struct IecVarAccSetValueEventParam {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    void* pContext;     /* the writer's context, null unless it gave one */
    uint32_t ulSize;    /* bytes to write */
    const void* pValue;
    uint32_t bDeny;
    uint32_t ulReserved;
} IecVarAccSetValueEventParam;

/* Why a recursive browse reports a node. */
#define IECVARACC_BROWSE_START 0
#define IECVARACC_BROWSE_FIRST_CHILD 1
#define IECVARACC_BROWSE_NEXT_SIBLING 2
#define IECVARACC_BROWSE_PARENT 3

/* What a browse callback receives. An IEC callback is called with the record
 * IecVarAccBrowseCallbackIecParams. */
typedef struct IecVarAccBrowseCallbackParam {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t ulReason;  /* IECVARACC_BROWSE_* */
    void* pUserData;
} IecVarAccBrowseCallbackParam;

typedef struct IecVarAccBrowseCallbackIecParams {
    IecVarAccBrowseCallbackParam* pParam;
    uint32_t Result;  /* preset to 1 */
} IecVarAccBrowseCallbackIecParams;

/* --- IEC functions of the registry ------------------------------------------------------------------ */

/* iecvaraccregisterinstance (18 methods), ...2 (22), ...3 (24) and ...base (a base interface
 * answering QueryInterface): pResult may be null; hInterface is written on success. */
typedef struct iecvaraccregisterinstance_struct {
    IecInterfacePart* pItf;
    uint32_t* pResult;
    void* hInterface;
} iecvaraccregisterinstance_struct;
typedef iecvaraccregisterinstance_struct iecvaraccregisterinstance2_struct;
typedef iecvaraccregisterinstance_struct iecvaraccregisterinstance3_struct;
typedef iecvaraccregisterinstance_struct iecvaraccregisterinstancebase_struct;

typedef struct iecvaraccunregisterinstance_struct {
    void* hInterface;
    uint32_t Result;
} iecvaraccunregisterinstance_struct;

typedef struct iecvaraccsetsymbolconfigcrc_struct {
    void* hInterface;
    uint32_t ulCrc;
    uint32_t Result;
} iecvaraccsetsymbolconfigcrc_struct;

/* iecvaraccgetfirstinterface hands out old-style references (interface 51 of a base instance),
 * ...2 the base references. */
typedef struct iecvaraccgetfirstinterface_struct {
    uint32_t* pResult;
    IecInterfacePart* Itf;
} iecvaraccgetfirstinterface_struct;
typedef iecvaraccgetfirstinterface_struct iecvaraccgetfirstinterface2_struct;

typedef struct iecvaraccgetnextinterface_struct {
    IecInterfacePart* pPrevious;
    uint32_t* pResult;
    IecInterfacePart* Itf;
} iecvaraccgetnextinterface_struct;
typedef iecvaraccgetnextinterface_struct iecvaraccgetnextinterface2_struct;

typedef struct iecvaraccinvalidatenode_struct {
    void* hNode;
    uint32_t Result;
} iecvaraccinvalidatenode_struct;

/* --- the registry's record of one configuration ---------------------------------------------------- */

/* One registered configuration; its address is hInterface. Each method slot holds the address of
 * the method's cell (0: the instance does not provide the method); slots marked "kept" are taken
 * from the tables but never called. */
typedef struct IecVarAccInterface {
    void* pThis;
    /* base registration: the base interface */
    void* pBaseThis;
    IEC_FUNCTION_CELL* pfBaseMethod1;     /* kept */
    IEC_FUNCTION_CELL* pfQueryInterface;
    IEC_FUNCTION_CELL* pfBaseMethod6;     /* kept */
    IecInterfacePart* pBaseRef;           /* 0: registered by method table */
    struct IecVarAccInterface* pSelf;
    /* interface 119 */
    IEC_FUNCTION_CELL* pfGetNamespaceNodeFlags;
    /* interface 121 */
    IEC_FUNCTION_CELL* pfExecuteCall;
    IEC_FUNCTION_CELL* pfGetEnumMemberAttributeList;
    IEC_FUNCTION_CELL* pfGetNumOfTypeAttributes;
    IEC_FUNCTION_CELL* pfGetTypeAttributeByIndex;
    /* interface 160 */
    IEC_FUNCTION_CELL* pfGetContentFeatureFlags;
    IEC_FUNCTION_CELL* pfGetRange;
    /* interface 164 */
    IEC_FUNCTION_CELL* pfBrowseUp3;
    IEC_FUNCTION_CELL* pfGetAccessRights2;
    IEC_FUNCTION_CELL* pfBrowseGetChildByIndex2;
    IEC_FUNCTION_CELL* pfBrowseGetNext3;
    IEC_FUNCTION_CELL* pf164Method8;      /* kept */
    IEC_FUNCTION_CELL* pfGetApplicationName;
    IEC_FUNCTION_CELL* pfBrowseGetRoot2;
    IEC_FUNCTION_CELL* pfBrowseDown3;
    /* interface 165 */
    IEC_FUNCTION_CELL* pfGetReferenceBaseType;
    /* the main interface */
    IEC_FUNCTION_CELL* pfGetSwapSize;
    IEC_FUNCTION_CELL* pfEndVariableConfiguration;
    IEC_FUNCTION_CELL* pfSwap;
    IEC_FUNCTION_CELL* pfRemoveVariable;
    IEC_FUNCTION_CELL* pfBrowseGetRoot;
    IEC_FUNCTION_CELL* pfBrowseGetNext;
    IEC_FUNCTION_CELL* pfGetAccessRights;
    IEC_FUNCTION_CELL* pfSetValue;
    IEC_FUNCTION_CELL* pfGetNodeFullPath;
    IEC_FUNCTION_CELL* pfGetTypeDesc;
    IEC_FUNCTION_CELL* pfAppendVariable;
    IEC_FUNCTION_CELL* pfGetNodeType;
    IEC_FUNCTION_CELL* pfBrowseDown;
    IEC_FUNCTION_CELL* pfGetSize;
    IEC_FUNCTION_CELL* pfGetTypeNode2;
    IEC_FUNCTION_CELL* pfGetTypeNode;
    IEC_FUNCTION_CELL* pfBeginVariableConfiguration;
    IEC_FUNCTION_CELL* pfGetAddress2;
    IEC_FUNCTION_CELL* pfSwap2;
    IEC_FUNCTION_CELL* pfBrowseUp;
    IEC_FUNCTION_CELL* pfGetSize2;
    IEC_FUNCTION_CELL* pfGetAddress;
    IEC_FUNCTION_CELL* pfGetNodeName;
    IEC_FUNCTION_CELL* pfGetValue;
    IEC_FUNCTION_CELL* pfGetNode;
    IEC_FUNCTION_CELL* pfGetTypeClass;
    /* interface 79 */
    IEC_FUNCTION_CELL* pfGetSize3;
    IEC_FUNCTION_CELL* pfRemoveVariable3;
    IEC_FUNCTION_CELL* pfSetValue3;
    IEC_FUNCTION_CELL* pfAppendVariable3;
    IEC_FUNCTION_CELL* pfGetAddress3;
    IEC_FUNCTION_CELL* pfGetTypeNode3;
    IEC_FUNCTION_CELL* pfGetValue3;
    IEC_FUNCTION_CELL* pfGetNode3;
    IEC_FUNCTION_CELL* pfGetNodeFullPath3;
    IEC_FUNCTION_CELL* pfGetTypeClass3;
    IEC_FUNCTION_CELL* pfSwap3;
    IEC_FUNCTION_CELL* pfGetNodeName3;
    /* interface 107 */
    IEC_FUNCTION_CELL* pfBrowseGetChildByIndex;
    /* interface 108 */
    IEC_FUNCTION_CELL* pf108Method1;      /* kept */
    IEC_FUNCTION_CELL* pfGetNumOfAttributes;
    IEC_FUNCTION_CELL* pfGetAttributeByIndex;
    IEC_FUNCTION_CELL* pfGetNodeFlags;
    IEC_FUNCTION_CELL* pfGetNumOfTypes;
    IEC_FUNCTION_CELL* pfGetEnumValues;
    IEC_FUNCTION_CELL* pfGetTypeName;
    IEC_FUNCTION_CELL* pfGetTypeNodeByIndex;
    IEC_FUNCTION_CELL* pfGetTypeClassFromType;
    IEC_FUNCTION_CELL* pf108Method10;     /* kept */
    /* interface 112 */
    IEC_FUNCTION_CELL* pfGetDerivedBaseType;
    IEC_FUNCTION_CELL* pfIsDerivedType;
    /* interface 114 */
    IEC_FUNCTION_CELL* pf114Method6;      /* kept */
    IEC_FUNCTION_CELL* pf114Method7;      /* kept */
    IEC_FUNCTION_CELL* pf114Method5;      /* kept */
    IEC_FUNCTION_CELL* pf114Method4;      /* kept */
    IEC_FUNCTION_CELL* pf114Method10;     /* kept */
    IEC_FUNCTION_CELL* pf114Method12;     /* kept */
    IEC_FUNCTION_CELL* pfGetNode4;
    IEC_FUNCTION_CELL* pfGetClientOffset;
    IEC_FUNCTION_CELL* pf114Method3;      /* kept */
    IEC_FUNCTION_CELL* pf114Method11;     /* kept */
    /* references handed out and the binding */
    IecInterfacePart* pInterfaceRef;      /* the old-style reference */
    IecInterfacePart* pCompatRef;         /* interface 51, asked on demand */
    void* pApplication;                   /* the ApplicationRecord, 0 until bound */
    uint32_t ulSymbolConfigCrc;
    uint32_t ulFlags;                     /* IECVARACC_ITF_FLAG_* */
    uint32_t ulLibraryVersion;            /* "IecVarAccess" at base registration, else 0 */
    uint32_t ulSymbolSetCount;
    const void* pSymbolSetData;           /* the symbol-set table the configuration announced */
} IecVarAccInterface;

/* IecVarAccInterface.ulFlags */
#define IECVARACC_ITF_FLAG_VARCONFIG_OPEN 0x1  /* a variable configuration is open on the instance */

/* --- the methods' records ----------------------------------------------------------------------------- */
/*
 * Every method is called with one record: pThis, the inputs, pResult where the method reports a
 * result besides its value, and last the value, which the runtime reads back. pResult points at
 * a word the runtime has preset; a method that leaves it alone keeps the preset. A bool is one
 * byte. Records of methods that only differ in their name share a type.
 */

/* AppendVariable, RemoveVariable: RTS_RESULT */
typedef struct IecVarAccNodeMethod {
    void* pThis;
    void* hNode;
    uint32_t Result;
} IecVarAccNodeMethod;

/* BeginVariableConfiguration: RTS_RESULT */
typedef struct IecVarAccBeginVariableConfigurationMethod {
    void* pThis;
    uint8_t bInit;
    uint32_t Result;
} IecVarAccBeginVariableConfigurationMethod;

/* EndVariableConfiguration: RTS_RESULT */
typedef struct IecVarAccEndVariableConfigurationMethod {
    void* pThis;
    uint32_t Result;
} IecVarAccEndVariableConfigurationMethod;

/* BrowseGetRoot: the root node */
typedef struct IecVarAccBrowseGetRootMethod {
    void* pThis;
    uint32_t* pResult;
    void* Node;
} IecVarAccBrowseGetRootMethod;

/* BrowseDown, BrowseGetNext, BrowseUp, GetTypeNode, GetReferenceBaseType (a type node in
 * hNode): a node */
typedef struct IecVarAccNodeToNodeMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    void* Node;
} IecVarAccNodeToNodeMethod;

/* GetAccessRights, GetNodeType, GetNumOfTypeAttributes (a type node in hNode): 16 bits */
typedef struct IecVarAccNodeToWordMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    uint16_t Value;
} IecVarAccNodeToWordMethod;

/* GetSize, GetSwapSize, GetNodeFlags, GetClientOffset: 32 bits */
typedef struct IecVarAccNodeToDWordMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccNodeToDWordMethod;

/* GetTypeClass, GetNumOfAttributes: a signed value (the class, -1 when invalid; a count) */
typedef struct IecVarAccNodeToIntMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    int32_t Value;
} IecVarAccNodeToIntMethod;

/* GetNamespaceNodeFlags: 64 bits */
typedef struct IecVarAccNamespaceNodeFlagsMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    uint64_t Flags;
} IecVarAccNamespaceNodeFlagsMethod;

/* GetAddress: the variable's address */
typedef struct IecVarAccGetAddressMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    void* Address;
} IecVarAccGetAddressMethod;

/* GetAddress2: the address of the part at ulOffset */
typedef struct IecVarAccGetAddress2Method {
    void* pThis;
    void* hNode;
    uint32_t ulOffset;
    uint32_t* pResult;
    void* Address;
} IecVarAccGetAddress2Method;

/* GetNode: the node of a path; *pulOffset the byte offset inside it */
typedef struct IecVarAccGetNodeMethod {
    void* pThis;
    const char* pszName;
    uint32_t* pulOffset;
    uint32_t* pResult;
    void* Node;
} IecVarAccGetNodeMethod;

/* GetNodeFullPath: the length of the path written */
typedef struct IecVarAccGetNodeFullPathMethod {
    void* pThis;
    void* hNode;
    char* pszPath;
    int32_t iLen;
    uint32_t* pResult;
    int32_t Length;
} IecVarAccGetNodeFullPathMethod;

/* GetNodeName, GetTypeName (a type node in hNode): a name the configuration keeps */
typedef struct IecVarAccNodeToNameMethod {
    void* pThis;
    void* hNode;
    uint32_t* pResult;
    const char* Name;
} IecVarAccNodeToNameMethod;

/* GetSize2 */
typedef struct IecVarAccGetSize2Method {
    void* pThis;
    void* hNode;
    uint32_t ulOffset;
    uint32_t* pResult;
    uint32_t Size;
} IecVarAccGetSize2Method;

/* GetTypeDesc: RTS_RESULT */
typedef struct IecVarAccGetTypeDescMethod {
    void* pThis;
    void* hTypeNode;
    IecVarAccTypeDesc* pTypeDesc;
    uint32_t Result;
} IecVarAccGetTypeDescMethod;

/* GetTypeNode2 */
typedef struct IecVarAccGetTypeNode2Method {
    void* pThis;
    void* hNode;
    uint32_t ulParam;
    uint32_t* pResult;
    void* TypeNode;
} IecVarAccGetTypeNode2Method;

/* GetValue, SetValue: bytes read or written */
typedef struct IecVarAccValueMethod {
    void* pThis;
    void* hNode;
    void* pBuffer;
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccValueMethod;

/* Swap: converts ulSize bytes at pValue between the device's and the client's byte order */
typedef struct IecVarAccSwapMethod {
    void* pThis;
    void* hNode;
    void* pValue;
    uint32_t ulSize;
    uint8_t bSwap;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccSwapMethod;

/* Swap2: the part at ulOffset */
typedef struct IecVarAccSwap2Method {
    void* pThis;
    void* hNode;
    void* pValue;
    uint32_t ulOffset;
    uint8_t bSwap;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccSwap2Method;

/* AppendVariable3, RemoveVariable3: RTS_RESULT */
typedef struct IecVarAccNodeVarInfoMethod {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t Result;
} IecVarAccNodeVarInfoMethod;

/* GetAddress3 */
typedef struct IecVarAccGetAddress3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Address;
} IecVarAccGetAddress3Method;

/* GetNode3, GetNode4 (which also fills the var info's browse info): the node of a path, with
 * Size, Flags, Offset and BitNumber of the var info set for it */
typedef struct IecVarAccGetNode3Method {
    void* pThis;
    const char* pszName;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Node;
} IecVarAccGetNode3Method;

/* GetNodeFullPath3 */
typedef struct IecVarAccGetNodeFullPath3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    char* pszPath;
    int32_t iLen;
    uint32_t* pResult;
    int32_t Length;
} IecVarAccGetNodeFullPath3Method;

/* GetNodeName3 */
typedef struct IecVarAccGetNodeName3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    const char* Name;
} IecVarAccGetNodeName3Method;

/* GetSize3 */
typedef struct IecVarAccGetSize3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    uint32_t Size;
} IecVarAccGetSize3Method;

/* GetTypeClass3 */
typedef struct IecVarAccGetTypeClass3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    int32_t TypeClass;
} IecVarAccGetTypeClass3Method;

/* GetTypeNode3 */
typedef struct IecVarAccGetTypeNode3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* TypeNode;
} IecVarAccGetTypeNode3Method;

/* GetValue3, SetValue3: bytes read or written at the var info's part */
typedef struct IecVarAccValue3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    void* pBuffer;
    uint32_t ulSize;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccValue3Method;

/* Swap3: the var info's ValueSize holds the number of bytes */
typedef struct IecVarAccSwap3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    void* pValue;
    uint8_t bSwap;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccSwap3Method;

/* BrowseGetChildByIndex */
typedef struct IecVarAccBrowseGetChildByIndexMethod {
    void* pThis;
    void* hNode;
    uint32_t ulIndex;
    uint32_t* pResult;
    void* Node;
} IecVarAccBrowseGetChildByIndexMethod;

/* GetAttributeByIndex, GetTypeAttributeByIndex (a type node in hNode): the attribute */
typedef struct IecVarAccAttributeByIndexMethod {
    void* pThis;
    void* hNode;
    uint16_t usIndex;
    uint32_t* pResult;
    void* Attribute;
} IecVarAccAttributeByIndexMethod;

/* GetEnumValues (pData: the values), GetEnumMemberAttributeList (pData: the list) */
typedef struct IecVarAccTypeDataMethod {
    void* pThis;
    void* hTypeNode;
    void* pData;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccTypeDataMethod;

/* GetNumOfTypes */
typedef struct IecVarAccGetNumOfTypesMethod {
    void* pThis;
    uint32_t* pResult;
    int32_t Count;
} IecVarAccGetNumOfTypesMethod;

/* GetTypeClassFromType: the class value, 39 when invalid */
typedef struct IecVarAccGetTypeClassFromTypeMethod {
    void* pThis;
    void* hTypeNode;
    uint32_t ulMode;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccGetTypeClassFromTypeMethod;

/* GetTypeNodeByIndex */
typedef struct IecVarAccGetTypeNodeByIndexMethod {
    void* pThis;
    int32_t iIndex;
    uint32_t* pResult;
    void* TypeNode;
} IecVarAccGetTypeNodeByIndexMethod;

/* GetDerivedBaseType: the base's type node */
typedef struct IecVarAccGetDerivedBaseTypeMethod {
    void* pThis;
    void* hTypeNode;
    void* TypeNode;
} IecVarAccGetDerivedBaseTypeMethod;

/* IsDerivedType */
typedef struct IecVarAccIsDerivedTypeMethod {
    void* pThis;
    void* hTypeNode;
    uint8_t bDerived;
} IecVarAccIsDerivedTypeMethod;

/* ExecuteCall: RTS_RESULT; the four pointers are the configuration's */
typedef struct IecVarAccExecuteCallMethod {
    void* pThis;
    void* p1;
    void* p2;
    void* p3;
    void* p4;
    uint32_t Result;
} IecVarAccExecuteCallMethod;

/* GetContentFeatureFlags: RTS_RESULT */
typedef struct IecVarAccGetContentFeatureFlagsMethod {
    void* pThis;
    uint32_t* pulFlags;
    uint32_t Result;
} IecVarAccGetContentFeatureFlagsMethod;

/* GetRange */
typedef struct IecVarAccGetRangeMethod {
    void* pThis;
    void* hNode;
    void* pLow;
    void* pHigh;
    uint32_t* pResult;
    uint32_t Value;
} IecVarAccGetRangeMethod;

/* BrowseGetRoot2 */
typedef struct IecVarAccBrowseGetRoot2Method {
    void* pThis;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Node;
} IecVarAccBrowseGetRoot2Method;

/* BrowseDown3, BrowseGetNext3, BrowseUp3 */
typedef struct IecVarAccBrowse3Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint8_t bMode;
    uint32_t* pResult;
    void* Node;
} IecVarAccBrowse3Method;

/* BrowseGetChildByIndex2 */
typedef struct IecVarAccBrowseGetChildByIndex2Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t ulIndex;
    uint32_t* pResult;
    void* Node;
} IecVarAccBrowseGetChildByIndex2Method;

/* GetAccessRights2 */
typedef struct IecVarAccGetAccessRights2Method {
    void* pThis;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint8_t bMode;
    uint32_t* pResult;
    uint16_t Rights;
} IecVarAccGetAccessRights2Method;

/* GetApplicationName: RTS_RESULT, preset to 1 (failed) */
typedef struct IecVarAccGetApplicationNameMethod {
    void* pThis;
    char* pszName;
    int32_t iLen;
    uint32_t Result;
} IecVarAccGetApplicationNameMethod;

/* --- IEC functions of variable infos, browsing, node infos and symbol sets --------------------- */

/* iecvaraccinitvarinfo, ...2 (hUser: the user the var info accesses for), iecvaraccexitvarinfo */
typedef struct iecvaraccinitvarinfo_struct {
    IecVarAccVarInfo* pVarInfo;
    uint16_t usSize;
    uint32_t Result;
} iecvaraccinitvarinfo_struct;
typedef struct iecvaraccinitvarinfo2_struct {
    IecVarAccVarInfo* pVarInfo;
    uint16_t usSize;
    void* hUser;
    uint32_t Result;
} iecvaraccinitvarinfo2_struct;
typedef struct iecvaraccexitvarinfo_struct {
    IecVarAccVarInfo* pVarInfo;
    uint32_t Result;
} iecvaraccexitvarinfo_struct;

/* iecvaraccbrowsedown2, ...getnext2, ...up2: the node reached ((void*)-1 for none; an hNode of 0 is
 * refused with ERR_PARAMETER) */
typedef struct iecvaraccbrowse2_struct {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Result;
} iecvaraccbrowse2_struct;
typedef iecvaraccbrowse2_struct iecvaraccbrowsedown2_struct;
typedef iecvaraccbrowse2_struct iecvaraccbrowsegetnext2_struct;
typedef iecvaraccbrowse2_struct iecvaraccbrowseup2_struct;

/* iecvaraccbrowserecursive: pfCallback is an IEC function called with
 * IecVarAccBrowseCallbackIecParams for every node */
typedef struct iecvaraccbrowserecursive_struct {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    IEC_FUNCTION pfCallback;
    void* pUserData;
    uint32_t Result;
} iecvaraccbrowserecursive_struct;

/* iecvaraccgetnode4: the node of a path (0 for none), *phInterface its configuration */
typedef struct iecvaraccgetnode4_struct {
    const char* pszName;
    void** phInterface;
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Result;
} iecvaraccgetnode4_struct;

/* iecvaraccgetnodefullpath4: the length of the path written */
typedef struct iecvaraccgetnodefullpath4_struct {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    char* pszPath;
    int32_t iLen;
    uint32_t* pResult;
    int32_t Result;
} iecvaraccgetnodefullpath4_struct;

typedef struct iecvaraccgetnodename4_struct {
    void* hInterface;
    void* hNode;
    IecVarAccVarInfo* pVarInfo;
    char* pszName;
    int32_t iLen;
    uint32_t Result;
} iecvaraccgetnodename4_struct;

/* References: a copy of the caller's data kept in the var info's node info until the var info
 * is released or the reference removed. */
typedef struct iecvaraccnodeinfoaddreference_struct {
    IecVarAccVarInfo* pVarInfo;
    void* pData;       /* may be null: the copy starts zeroed */
    uint32_t ulSize;
    void** ppCopy;     /* may be null */
    uint32_t Result;
} iecvaraccnodeinfoaddreference_struct;
typedef struct iecvaraccnodeinfogetreference_struct {
    IecVarAccVarInfo* pVarInfo;
    uint32_t* pResult;
    void* Result;
} iecvaraccnodeinfogetreference_struct;
typedef struct iecvaraccnodeinforemovereference_struct {
    IecVarAccVarInfo* pVarInfo;
    uint32_t Result;
} iecvaraccnodeinforemovereference_struct;

typedef struct iecvaraccnodeinfoaddbrowseinfo_struct {
    IecVarAccVarInfo* pVarInfo;
    IecVarAccBrowseInfo* pBrowseInfo;
    uint32_t Result;
} iecvaraccnodeinfoaddbrowseinfo_struct;
/* The browse info after pPrevious (the most recent one for a null pPrevious) */
typedef struct iecvaraccnodeinfogetbrowseinfo_struct {
    IecVarAccVarInfo* pVarInfo;
    IecVarAccBrowseInfo* pPrevious;
    uint32_t* pResult;
    IecVarAccBrowseInfo* Result;
} iecvaraccnodeinfogetbrowseinfo_struct;
typedef struct iecvaraccnodeinforemovebrowseinfo_struct {
    IecVarAccVarInfo* pVarInfo;
    uint32_t Result;
} iecvaraccnodeinforemovebrowseinfo_struct;

/* Symbol sets: the configuration's table of named sets, each a bit mask of the symbols it
 * holds. The table stays in the application's memory and must not change while announced. */
typedef struct IecVarAccSymbolSet {
    const char* pszName;
    uint32_t ulMask;
} IecVarAccSymbolSet;

typedef struct iecvaraccupdatesymbolsets_struct {
    void* hInterface;
    const IecVarAccSymbolSet* pSymbolSets;
    uint32_t ulCount;
    uint32_t Result;
} iecvaraccupdatesymbolsets_struct;

/* The masks of the sets the user may see, combined */
typedef struct iecvaraccgetsymbolsetmask_struct {
    void* hUser;
    void* hInterface;
    uint32_t* pResult;
    uint32_t Result;
} iecvaraccgetsymbolsetmask_struct;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
IECABI_STATIC_ASSERT(sizeof(AppRelocationParams) == 32, "relocation block");
IECABI_STATIC_ASSERT(offsetof(AppRelocationParams, ulVersion) == 8, "relocation block");
IECABI_STATIC_ASSERT(offsetof(AppRelocationParams, pDelta) == 16, "relocation block");
IECABI_STATIC_ASSERT(offsetof(AppRelocationParams, ulReserved) == 24, "relocation block");
IECABI_STATIC_ASSERT(sizeof(AppGlobalInitParams) == 4, "GlobalInit record");
IECABI_STATIC_ASSERT(sizeof(IecJitterDistribution) == 6, "jitter entry");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, pszName) == 8, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Priority) == 16, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Kind) == 18, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Watchdog) == 20, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Profiling) == 21, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, pfCondition) == 24, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, pszEventName) == 32, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, pfCode) == 40, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, WatchdogSensitivity) == 48, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Interval) == 52, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, WatchdogTime) == 56, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, LastCycleTime) == 60, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Jitter) == 76, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, CycleCount) == 88, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, State) == 92, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, NumJitterDistributions) == 94, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, pJitterDistribution) == 96, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, Timeslicing) == 104, "IecTaskDesc");
IECABI_STATIC_ASSERT(offsetof(IecTaskDesc, IecCycleCount) == 108, "IecTaskDesc");
IECABI_STATIC_ASSERT(sizeof(IecTaskDesc) == 112, "IecTaskDesc");
IECABI_STATIC_ASSERT(sizeof(IecTaskConditionParams) == 4, "condition record");
IECABI_STATIC_ASSERT(offsetof(IecTaskList, NumTasks) == 2, "IecTaskList");
IECABI_STATIC_ASSERT(offsetof(IecTaskList, pszApplication) == 8, "IecTaskList");
IECABI_STATIC_ASSERT(offsetof(IecTaskList, ppTaskDesc) == 16, "IecTaskList");
IECABI_STATIC_ASSERT(sizeof(IecTaskList) == 24, "IecTaskList");
IECABI_STATIC_ASSERT(sizeof(IecTaskCodeParams) == 32, "IecTaskCodeParams");
IECABI_STATIC_ASSERT(sizeof(IecMethodTableEntry) == 8, "method table entry");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, Flags) == 2, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, Offset) == 4, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, BitNumber) == 8, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, ClientValue) == 12, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, ValueSize) == 16, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, pNodeInfo) == 24, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccVarInfo, hUser) == 32, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(sizeof(IecVarAccVarInfo) == 64, "IecVarAccVarInfo");
IECABI_STATIC_ASSERT(IECVARACC_VARINFO_SIZE_MIN == 16 && IECVARACC_VARINFO_SIZE_VALUE == 20, "var-info sizes");
IECABI_STATIC_ASSERT(sizeof(IecVarAccBrowseInfo) == 24, "IecVarAccBrowseInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccNodeInfoEntry, Data) == 8, "IecVarAccNodeInfoEntry");
IECABI_STATIC_ASSERT(sizeof(IecVarAccNodeInfoEntry) == 32, "IecVarAccNodeInfoEntry");
IECABI_STATIC_ASSERT(offsetof(IecVarAccNodeInfo, aEntryList) == 8, "IecVarAccNodeInfo");
IECABI_STATIC_ASSERT(offsetof(IecVarAccTypeDesc, ulInfo1) == 4, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(offsetof(IecVarAccTypeDesc, ulInfo2) == 8, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(offsetof(IecVarAccTypeDesc, Count) == 12, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(offsetof(IecVarAccTypeDesc, Layout) == 16, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(offsetof(IecVarAccTypeDesc, hElementType) == 40, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(sizeof(IecVarAccTypeDesc) == 48, "IecVarAccTypeDesc");
IECABI_STATIC_ASSERT(offsetof(IecVarAccSetValueEventParam, ulSize) == 32, "set-value event record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccSetValueEventParam, pValue) == 40, "set-value event record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccSetValueEventParam, bDeny) == 48, "set-value event record");
IECABI_STATIC_ASSERT(sizeof(IecVarAccSetValueEventParam) == 56, "set-value event record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccBrowseCallbackParam, ulReason) == 24, "browse callback record");
IECABI_STATIC_ASSERT(sizeof(IecVarAccBrowseCallbackParam) == 40, "browse callback record");
IECABI_STATIC_ASSERT(sizeof(iecvaraccregisterinstance_struct) == 24, "registration record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccQueryInterfaceMethod, QueryInterface) == 24, "QueryInterface record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccValueMethod, Value) == 40, "GetValue record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccSwap3Method, bSwap) == 32, "Swap3 record");
IECABI_STATIC_ASSERT(offsetof(IecVarAccNamespaceNodeFlagsMethod, Flags) == 24, "GetNamespaceNodeFlags record");
IECABI_STATIC_ASSERT(offsetof(sysrtscycle2_struct, hTask) == 8, "__sys__rts__cycle__2 record");
IECABI_STATIC_ASSERT(offsetof(iecvaraccinitvarinfo2_struct, hUser) == 16, "iecvaraccinitvarinfo2 record");
IECABI_STATIC_ASSERT(offsetof(iecvaraccbrowse2_struct, Result) == 32, "version-2 browse record");
IECABI_STATIC_ASSERT(offsetof(iecvaraccgetnodefullpath4_struct, Result) == 48, "iecvaraccgetnodefullpath4 record");
IECABI_STATIC_ASSERT(offsetof(iecvaraccnodeinfoaddreference_struct, ppCopy) == 24, "add-reference record");
IECABI_STATIC_ASSERT(sizeof(IecVarAccSymbolSet) == 16, "symbol-set entry");
IECABI_STATIC_ASSERT(offsetof(iecvaraccupdatesymbolsets_struct, Result) == 20, "iecvaraccupdatesymbolsets record");
IECABI_STATIC_ASSERT(offsetof(iecvaraccgetsymbolsetmask_struct, Result) == 24, "iecvaraccgetsymbolsetmask record");
IECABI_STATIC_ASSERT(sizeof(sysrtscycle2_struct) == 16, "__sys__rts__cycle__2 record");
#endif

#undef IECABI_STATIC_ASSERT

#ifdef __cplusplus
}
#endif

#include "IecAbiVisu.h"
#include "IecAbiIo.h"
#include "IecAbiTrace.h"
#include "IecAbiQrv.h"
