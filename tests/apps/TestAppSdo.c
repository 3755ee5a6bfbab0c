/* A test application that is an SDO server the way compiled IEC code is one: a function block
 * instance whose interface reference leads to the four methods (cells in its own memory), opened
 * with sdoserveropen for node 40 on a handle of net 3 and run by sdoserverdocycle in every cycle.
 * Downloads write SdoAppObject, uploads read it; each method keeps a copy of its parameter block,
 * which tests read back.
 *
 * One cyclic task "SdoTask" (every 2 ms); its first cycle opens the handle and the server.
 */
#include "IecAbiSdo.h"
#include "IecApp.h"

IEC_EXTERN(__sys__setup__tasks);
IEC_EXTERN(cl2_driveropenh);
IEC_EXTERN(sdoserveropen);
IEC_EXTERN(sdoserverdocycle);

char __iec_application_name[IEC_APP_NAME_SIZE] = "SdoApp";
uint16_t __iec_runtime_version[4];

#define SDO_APP_NET 3
#define SDO_APP_NODE 40

/* --- what tests read back ------------------------------------------------------------------ */
uint8_t SdoAppObject[64];
uint32_t SdoAppObjectLength;
uint32_t SdoAppCalls[4]; /* EndDownload, EndUpload, BeginDownload, BeginUpload */
CSS_IecBeginDownload SdoAppBeginDownload;
CSS_IecEndDownload SdoAppEndDownload;
CSS_IecBeginUpload SdoAppBeginUpload;
CSS_IecEndUpload SdoAppEndUpload;
int16_t SdoAppResults[4];
QRV_HANDLE SdoAppDriver;
void* SdoAppServer;
uint32_t SdoAppSetUpDone;

static void EndDownload(void* p) {
    CSS_IecEndDownload* b = (CSS_IecEndDownload*)p;
    SdoAppEndDownload = *b;
    SdoAppObjectLength = b->Total;
    b->Result = 1;
    __atomic_add_fetch(&SdoAppCalls[0], 1, __ATOMIC_SEQ_CST);
}
static void EndUpload(void* p) {
    SdoAppEndUpload = *(CSS_IecEndUpload*)p;
    __atomic_add_fetch(&SdoAppCalls[1], 1, __ATOMIC_SEQ_CST);
}
static void BeginDownload(void* p) {
    CSS_IecBeginDownload* b = (CSS_IecBeginDownload*)p;
    b->Data = SdoAppObject;
    b->Length = sizeof(SdoAppObject);
    b->Result = 1;
    SdoAppBeginDownload = *b;
    __atomic_add_fetch(&SdoAppCalls[2], 1, __ATOMIC_SEQ_CST);
}
static void BeginUpload(void* p) {
    CSS_IecBeginUpload* b = (CSS_IecBeginUpload*)p;
    b->Data = SdoAppObject;
    b->Length = SdoAppObjectLength;
    b->Result = 1;
    SdoAppBeginUpload = *b;
    __atomic_add_fetch(&SdoAppCalls[3], 1, __ATOMIC_SEQ_CST);
}

IEC_FUNCTION_CELL SdoAppMethodCells[4] = {EndDownload, EndUpload, BeginDownload, BeginUpload};
CSS_IecMethodTable SdoAppMethodTable = {
    16, {&SdoAppMethodCells[0], &SdoAppMethodCells[1], &SdoAppMethodCells[2], &SdoAppMethodCells[3]}};

/* The function block's instance: its own header, then the interface word at offset 16. */
typedef struct SdoAppServerBlock {
    uint8_t Header[16];
    const CSS_IecMethodTable* Interface;
    uint8_t Rest[16];
} SdoAppServerBlock;
SdoAppServerBlock SdoAppInstance = {{0}, &SdoAppMethodTable, {0}};

static void SetUp(void) {
    cl2_driveropenh_struct o;
    o.byNet = SDO_APP_NET;
    o.usBaudrate = 250;
    o.byFlag = 0;
    o.ulPoolSize = 16;
    o.pResult = &SdoAppResults[0];
    o.Result = 0;
    IEC_CALL(cl2_driveropenh, &o);
    SdoAppDriver = o.Result;

    sdoserveropen_struct s;
    s.hDriver = SdoAppDriver;
    s.NodeId = SDO_APP_NODE;
    s.pInterface = &SdoAppInstance.Interface;
    s.pResult = &SdoAppResults[1];
    s.Result = 0;
    IEC_CALL(sdoserveropen, &s);
    SdoAppServer = s.Result;
    __atomic_store_n(&SdoAppSetUpDone, 1, __ATOMIC_SEQ_CST);
}

static void SdoTask(void* pParams) {
    (void)pParams;
    if (SdoAppSetUpDone == 0) SetUp();
    if (SdoAppServer == 0) return;
    sdoserverdocycle_struct c;
    c.hServer = SdoAppServer;
    c.Result = 0;
    IEC_CALL(sdoserverdocycle, &c);
    if (c.Result != 0 && c.Result != 16) SdoAppResults[2] = c.Result;
}

IEC_FUNCTION_CELL SdoAppTaskCell = SdoTask;

IecTaskDesc SdoAppTaskDesc = {
    .Version = 2,
    .pszName = "SdoTask",
    .Priority = 5,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &SdoAppTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 2000,
    .WatchdogTime = 1000000,
};

IecTaskDesc* const SdoAppTaskDescs[1] = {&SdoAppTaskDesc};

IecTaskList SdoAppTaskList = {
    .NumTasks = 1,
    .pszApplication = __iec_application_name,
    .ppTaskDesc = SdoAppTaskDescs,
};

void __iec_codeinit(void* pParams) { (void)pParams; }

static void GlobalInit(void* pParams) {
    (void)pParams;
    SdoAppSetUpDone = 0;
    SdoAppServer = 0;
    SdoAppDriver = 0;
    SdoAppObjectLength = 0;
}

static void GlobalExit(void* pParams) { (void)pParams; }

static void DownloadPou(void* pParams) {
    (void)pParams;
    IEC_CALL(__sys__setup__tasks, &SdoAppTaskList);
}

IEC_FUNCTION_CELL __iec_globalinit_cell = GlobalInit;
IEC_FUNCTION_CELL __iec_globalexit_cell = GlobalExit;
IEC_FUNCTION_CELL __iec_downloadpou_cell = DownloadPou;
