/* A test application that uses the IEC support libraries the way compiled IEC code does: it
 * links cb_ and tmr_ functions by name, registers IEC callbacks (cells in its own memory) for a
 * user event and for system event 1001 (its application stopped), creates a periodic timer in
 * its own memory, and posts three user events from its task. The callbacks count into the data
 * area, where tests read them back.
 *
 * One cyclic task "QrvTask" (every 2 ms). Its first cycle while the application runs does the
 * set-up and the posts. Once a test sets QrvAppFileGo, later cycles run file jobs of the job
 * manager one after the other, polling each as IEC code does: read "qrvin.txt" into its memory,
 * open a missing file and a name outside the path mapping, and write "qrvout.txt". Once a test
 * sets QrvAppFormatGo, a cycle prints a number with stusprintfw into a buffer with room, then
 * into one too small for the text behind the conversion (exception 0x103 stops the application).
 * Once a test sets QrvAppKeepGo, cycles open a file and a server socket through jobs and leave
 * them open.
 */
#include "IecApp.h"

IEC_EXTERN(__sys__setup__tasks);
IEC_EXTERN(cb_registercallback);
IEC_EXTERN(cb_postevent);
IEC_EXTERN(tmr_createp);
IEC_EXTERN(tmr_start);
IEC_EXTERN(asm_jobopenex);
IEC_EXTERN(asm_jobexecute);
IEC_EXTERN(asm_jobgetstate);
IEC_EXTERN(asm_jobclose);
IEC_EXTERN(stusprintfw);

char __iec_application_name[IEC_APP_NAME_SIZE] = "QrvApp";
uint16_t __iec_runtime_version[4];

#define QRV_APP_USER_EVENT 2100
#define QRV_APP_TIMER_EVENT 2101

/* --- what tests read back ------------------------------------------------------------------ */
uint32_t QrvAppUserCalls;
uint32_t QrvAppUserValueSum;
uint32_t QrvAppLastSpec;
uint32_t QrvAppStopCalls;
uint32_t QrvAppTimerCalls;
uint32_t QrvAppSetUpDone;
int16_t QrvAppResults[8];
QRV_HANDLE QrvAppHandles[3];
/* Caller memory of the timer (a TMR_Timer on this host is smaller). */
uint64_t QrvAppTimerMemory[8];

static void OnUserEvent(void* pParams) {
    const CB_IecCallbackParams* p = (const CB_IecCallbackParams*)pParams;
    __atomic_add_fetch(&QrvAppUserCalls, 1, __ATOMIC_SEQ_CST);
    QrvAppUserValueSum += p->Value;
    QrvAppLastSpec = p->Spec;
}

static void OnStop(void* pParams) {
    (void)pParams;
    __atomic_add_fetch(&QrvAppStopCalls, 1, __ATOMIC_SEQ_CST);
}

static void OnTimer(void* pParams) {
    (void)pParams;
    __atomic_add_fetch(&QrvAppTimerCalls, 1, __ATOMIC_SEQ_CST);
}

IEC_FUNCTION_CELL QrvAppUserCell = OnUserEvent;
IEC_FUNCTION_CELL QrvAppStopCell = OnStop;
IEC_FUNCTION_CELL QrvAppTimerCell = OnTimer;

static QRV_HANDLE Register(IEC_FUNCTION_CELL* cell, uint32_t event, int16_t* pResult) {
    cb_registercallback_struct r;
    r.pFunction = cell;
    r.EventArg = event;
    r.Class = -1;
    r.pResult = pResult;
    r.Result = 0;
    IEC_CALL(cb_registercallback, &r);
    return r.Result;
}

static void SetUp(void) {
    QrvAppHandles[0] = Register(&QrvAppUserCell, QRV_APP_USER_EVENT, &QrvAppResults[0]);
    QrvAppHandles[1] = Register(&QrvAppStopCell, 1001, &QrvAppResults[1]);
    QrvAppHandles[2] = Register(&QrvAppTimerCell, QRV_APP_TIMER_EVENT, &QrvAppResults[2]);

    tmr_createp_struct t;
    t.bPeriodic = 1;
    t.ulTimeNs = 5000000;
    t.ulValue = 0;
    t.bOption = 0;
    t.Event = QRV_APP_TIMER_EVENT;
    t.ulMemSize = sizeof(QrvAppTimerMemory);
    t.pMemory = QrvAppTimerMemory;
    t.pResult = &QrvAppResults[3];
    t.Result = 0;
    IEC_CALL(tmr_createp, &t);
    tmr_start_struct s;
    s.hObject = t.Result;
    s.Result = -1;
    IEC_CALL(tmr_start, &s);
    QrvAppResults[4] = s.Result;

    for (uint32_t i = 1; i <= 3; ++i) {
        cb_postevent_struct p;
        p.Event = QRV_APP_USER_EVENT;
        p.Class = 1;
        p.Value = i;
        p.Result = -1;
        IEC_CALL(cb_postevent, &p);
        QrvAppResults[4 + i] = p.Result;
    }
    __atomic_store_n(&QrvAppSetUpDone, 1, __ATOMIC_SEQ_CST);
}

/* --- file jobs ------------------------------------------------------------------------------- */
uint32_t QrvAppFileGo;
uint32_t QrvAppFileDone;
int16_t QrvAppFileResults[8];
uint8_t QrvAppFileBuffer[64];
FILE_OpenParams QrvAppFileOpen;
FILE_ReadParams QrvAppFileRead;
FILE_WriteParams QrvAppFileWrite;
FILE_HandleParams QrvAppFileClose;
static uint32_t s_fileStep;
static QRV_HANDLE s_job;
static char s_written[] = "written by QrvApp"; /* data of the application's own areas */

static void CopyName(char* dest, const char* name) {
    while ((*dest++ = *name++) != 0) {
    }
}

/* One poll of the job of the step: opens and executes it first, then reads its state; answers 1
 * with the job's result once it has ended (the job closed again). */
static int PollJob(uint32_t jobId, void* record, int16_t* pResult) {
    if (s_job == 0) {
        asm_jobopenex_struct o = {jobId, record, pResult, 0};
        IEC_CALL(asm_jobopenex, &o);
        if (o.Result == 0) return 1;
        s_job = o.Result;
        asm_jobexecute_struct e = {s_job, -1};
        IEC_CALL(asm_jobexecute, &e);
        return 0;
    }
    ASM_JobStatus status = {0, 0, 0, 0};
    asm_jobgetstate_struct g = {s_job, &status, -1};
    IEC_CALL(asm_jobgetstate, &g);
    if (g.Result != 0 || status.State < 2) return 0;
    *pResult = (int16_t)status.Result;
    asm_jobclose_struct c = {s_job, -1};
    IEC_CALL(asm_jobclose, &c);
    s_job = 0;
    return 1;
}

static void OpenFile(const char* name, int16_t mode) {
    CopyName(QrvAppFileOpen.Name, name);
    QrvAppFileOpen.Mode = mode;
    QrvAppFileOpen.hFile = 0;
}

static void FileJobs(void) {
    int16_t* r = &QrvAppFileResults[s_fileStep];
    int ended = 0;
    switch (s_fileStep) {
        case 0:
            if (s_job == 0) OpenFile("qrvin.txt", 1);
            ended = PollJob(0x10001, &QrvAppFileOpen, r);
            break;
        case 1:
            QrvAppFileRead.hFile = QrvAppFileOpen.hFile;
            QrvAppFileRead.pBuffer = QrvAppFileBuffer;
            QrvAppFileRead.Size = sizeof(QrvAppFileBuffer);
            ended = PollJob(0x10009, &QrvAppFileRead, r);
            break;
        case 2:
        case 7:
            QrvAppFileClose.hFile = QrvAppFileOpen.hFile;
            ended = PollJob(0x10002, &QrvAppFileClose, r);
            break;
        case 3:
            if (s_job == 0) OpenFile("missing.txt", 1);
            ended = PollJob(0x10001, &QrvAppFileOpen, r);
            break;
        case 4:
            if (s_job == 0) OpenFile("../outside.txt", 0);
            ended = PollJob(0x10001, &QrvAppFileOpen, r);
            break;
        case 5:
            if (s_job == 0) OpenFile("qrvout.txt", 0);
            ended = PollJob(0x10001, &QrvAppFileOpen, r);
            break;
        case 6:
            QrvAppFileWrite.hFile = QrvAppFileOpen.hFile;
            QrvAppFileWrite.pData = s_written;
            QrvAppFileWrite.Size = sizeof(s_written) - 1;
            ended = PollJob(0x1000D, &QrvAppFileWrite, r);
            break;
        default:
            return;
    }
    if (!ended) return;
    if (++s_fileStep == 8) __atomic_store_n(&QrvAppFileDone, 1, __ATOMIC_SEQ_CST);
}

/* --- what it leaves open -------------------------------------------------------------------- */
/* Once a test sets QrvAppKeepGo (and QrvAppKeepPort), later cycles open "qrvkeep.txt" for
 * writing and a server socket on 127.0.0.1 at that port through jobs, and leave both open: what
 * goes with the application is the runtime's to close. */
uint32_t QrvAppKeepGo;
uint32_t QrvAppKeepDone;
uint16_t QrvAppKeepPort;
int16_t QrvAppKeepResults[2] = {-1, -1};
FILE_OpenParams QrvAppKeepFile;
NBS_ListenParams QrvAppKeepListen;
static uint32_t s_keepStep;

static void KeepJobs(void) {
    int ended = 0;
    switch (s_keepStep) {
        case 0:
            if (s_job == 0) {
                CopyName(QrvAppKeepFile.Name, "qrvkeep.txt");
                QrvAppKeepFile.Mode = 0;
            }
            ended = PollJob(0x10001, &QrvAppKeepFile, &QrvAppKeepResults[0]);
            break;
        case 1:
            if (s_job == 0) {
                CopyName(QrvAppKeepListen.Local, "127.0.0.1");
                QrvAppKeepListen.Port = QrvAppKeepPort;
            }
            ended = PollJob(0x50005, &QrvAppKeepListen, &QrvAppKeepResults[1]);
            break;
        default:
            return;
    }
    if (!ended) return;
    if (++s_keepStep == 2) __atomic_store_n(&QrvAppKeepDone, 1, __ATOMIC_SEQ_CST);
}

/* --- the string formatter --------------------------------------------------------------------- */
uint32_t QrvAppFormatGo;
int16_t QrvAppFormatResults[2] = {-1, -1};
uint16_t QrvAppFormatText[32];
uint32_t QrvAppFormatAfterOverflow;
static uint16_t s_formatTemplate[] = {'%', 'd', ' ', 'i', 't', 'e', 'm', 's', ' ', 'i', 'n', ' ', 's', 't', 'o', 'c', 'k', 0};
static int32_t s_items = 12;

static void Format(uint32_t bufferSize, int16_t* pResult) {
    STU_PrintfParams p;
    p.Format = s_formatTemplate;
    p.Value = &s_items;
    p.TypeClass = 8;
    p.Buffer = QrvAppFormatText;
    p.BufferSize = bufferSize;
    p.Result = -1;
    IEC_CALL(stusprintfw, &p);
    *pResult = p.Result;
}

static void QrvTask(void* pParams) {
    const IecTaskCodeParams* params = (const IecTaskCodeParams*)pParams;
    if ((params->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) != 0) return;
    if (QrvAppSetUpDone == 0) SetUp();
    if (__atomic_exchange_n(&QrvAppFormatGo, 0, __ATOMIC_SEQ_CST) != 0) {
        Format(sizeof(QrvAppFormatText), &QrvAppFormatResults[0]);
        Format(10, &QrvAppFormatResults[1]); /* "12 items in stock" does not fit 5 characters */
        QrvAppFormatAfterOverflow = 1;      /* not reached: the exception leaves the task's code */
    }
    if (__atomic_load_n(&QrvAppFileGo, __ATOMIC_SEQ_CST) != 0 && QrvAppFileDone == 0) FileJobs();
    if (__atomic_load_n(&QrvAppKeepGo, __ATOMIC_SEQ_CST) != 0 && QrvAppKeepDone == 0) KeepJobs();
}

IEC_FUNCTION_CELL QrvAppTaskCell = QrvTask;

IecTaskDesc QrvAppTaskDesc = {
    .Version = 2,
    .pszName = "QrvTask",
    .Priority = 5,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &QrvAppTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 2000,
    .WatchdogTime = 1000000,
};

IecTaskDesc* const QrvAppTaskDescs[1] = {&QrvAppTaskDesc};

IecTaskList QrvAppTaskList = {
    .NumTasks = 1,
    .pszApplication = __iec_application_name,
    .ppTaskDesc = QrvAppTaskDescs,
};

void __iec_codeinit(void* pParams) { (void)pParams; }

static void GlobalInit(void* pParams) {
    (void)pParams;
    QrvAppUserCalls = 0;
    QrvAppStopCalls = 0;
    QrvAppTimerCalls = 0;
    QrvAppSetUpDone = 0;
    QrvAppFileGo = 0;
    QrvAppFileDone = 0;
    s_fileStep = 0;
    s_job = 0;
}

static void GlobalExit(void* pParams) { (void)pParams; }

static void DownloadPou(void* pParams) {
    (void)pParams;
    IEC_CALL(__sys__setup__tasks, &QrvAppTaskList);
}

IEC_FUNCTION_CELL __iec_globalinit_cell = GlobalInit;
IEC_FUNCTION_CELL __iec_globalexit_cell = GlobalExit;
IEC_FUNCTION_CELL __iec_downloadpou_cell = DownloadPou;
