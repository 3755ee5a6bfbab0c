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
IECABI_STATIC_ASSERT(offsetof(sysrtscycle2_struct, hTask) == 8, "__sys__rts__cycle__2 record");
IECABI_STATIC_ASSERT(sizeof(sysrtscycle2_struct) == 16, "__sys__rts__cycle__2 record");
#endif

#undef IECABI_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
