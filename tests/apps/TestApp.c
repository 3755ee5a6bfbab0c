/* The test application: what a compiled IEC application does, small enough to read in one go.
 *
 * Its download points at CodeInit, the cells of GlobalInit, GlobalExit and DownloadPOU and the
 * runtime-version words. DownloadPOU hands the runtime two cyclic tasks through
 * __sys__setup__tasks: "MainTask" every millisecond and "SlowTask" every 10 ms. Each cycle of
 * "MainTask" runs the slot callbacks around its I/O update (__sys__rts__cycle__2), reads its
 * inputs and writes its outputs through the I/O manager with its task maps (TestAppIo.c), and,
 * while the application runs, counts its cycles in the data area and in the retain area and
 * computes new outputs; "SlowTask" only counts (unless a test makes it loop for ever or fault).
 * The runtime calls a task's code also while the application is stopped, and says so in the
 * description's state: the program part then does nothing, as compiled programs do.
 * On a test's request "MainTask" stops or resets its own application through the application
 * manager (appgetcurrent, appstopapplication, appreset).
 * Tests read the TestApp* variables back from the areas (the packer reports their places).
 *
 * A third task, "VisuTask" every 50 ms, is the application's visualisation (TestAppVisu.c).
 *
 * GlobalInit registers the application's symbol configuration (TestAppSymbols.c) and its I/O
 * driver written in IEC, and hands the I/O manager its configuration and mapping (TestAppIo.c);
 * GlobalExit hands over empty ones and unregisters both. DownloadPOU sets up the application's
 * own trace of its cycle counter, which "MainTask" reads back while the application runs
 * (TestAppTrace.c).
 *
 * What monitoring programs reach for: a function block with a property (its getter and setter
 * are methods a program calls), a BOOL held in a word for the bit operations, texts, and an
 * 8-byte value that "MainTask" rewrites many times in every cycle with a pattern that checks
 * itself (the high word is the complement of the low word), so that a torn read shows.
 *
 * Every entry may run again: a boot-project load repeats CodeInit and DownloadPOU, which
 * replaces the tasks with the same list.
 */
#include "IecApp.h"
#include "TestAppVisu.h"

IEC_EXTERN(__sys__setup__tasks);
IEC_EXTERN(__sys__rts__cycle__2);
IEC_EXTERN(iomgrwriteoutputs);
IEC_EXTERN(appgetcurrent);
IEC_EXTERN(appstopapplication);
IEC_EXTERN(appreset);

/* The I/O of the main task (TestAppIo.c). */
void TestAppIoInit(void);
void TestAppIoExit(void);
void TestAppReadInputs(void* hTask);
void TestAppComputeOutputs(uint32_t cycle);
void TestAppIoInCycle(void);
extern IoTaskMap TestAppTaskMaps[2];

/* The records of the application manager's functions: the application and the result. */
typedef struct AppGetCurrentParams {
    uint32_t* pResult;
    void* Result;
} AppGetCurrentParams;
typedef struct AppStopParams {
    void* pApp;
    uint32_t Result;
} AppStopParams;
typedef struct AppResetParams {
    void* pApp;
    uint16_t usResetOption;
    uint16_t usFiller;
    uint32_t Result;
} AppResetParams;

char __iec_application_name[IEC_APP_NAME_SIZE] = "TestApp";
uint16_t __iec_runtime_version[4];

/* --- what tests read back ------------------------------------------------------------------ */
uint32_t TestAppCodeInitCalls;
uint32_t TestAppGlobalInitCalls;
uint32_t TestAppGlobalExitCalls;
uint32_t TestAppDownloadCalls;
uint32_t TestAppMainCycles;
uint32_t TestAppSlowCycles;
uint32_t TestAppChecksum = 1;
uint32_t TestAppMainRetainCycles IEC_RETAIN;
uint32_t TestAppLastInputResult;
uint32_t TestAppLastOutputResult;
/* 1 while the program part of MainTask's cycle runs; CodeInit counts the calls that saw it. */
uint32_t TestAppMainInCycle;
uint32_t TestAppCodeInitInCycle;
/* Set by tests that need a task stuck in the application's code, or one whose code faults:
 * while TestAppSlowLoop is non-zero "SlowTask" loops in its program part for ever; with
 * TestAppSlowFault set it writes through TestAppNoWhere, which no one sets (address 0). */
volatile uint32_t TestAppSlowLoop;
volatile uint32_t TestAppSlowFault;
volatile uint32_t TestAppSlowLoopRounds;
volatile uint32_t* TestAppNoWhere;
/* Set by tests: MainTask stops its own application (TestAppStopRequest non-zero), or resets it
 * with the kind TestAppResetRequest - 1, once, and keeps what the call answered. */
volatile uint32_t TestAppStopRequest;
volatile uint32_t TestAppResetRequest;
/* While non-zero, MainTask stays in the cycle in which it asked for a stop or reset, as a task
 * does that the system does not run on at once. */
volatile uint32_t TestAppControlHold;
uint32_t TestAppStopResult;
uint32_t TestAppResetResult;

/* --- what monitoring programs reach for ------------------------------------------------------- */

/* A function block with the property Value. A method's record begins with the instance; the
 * getter's output and the setter's input follow it. */
typedef struct TestAppFbType {
    int32_t Value;
    uint32_t GetterCalls;
    uint32_t SetterCalls;
} TestAppFbType;
typedef struct TestAppFbGetParams {
    TestAppFbType* pThis;
    int32_t Value;
} TestAppFbGetParams;
typedef struct TestAppFbSetParams {
    TestAppFbType* pThis;
    int32_t Value;
} TestAppFbSetParams;

TestAppFbType TestAppFb = {42, 0, 0};

void TestAppFb__get_Value(void* pParams) {
    TestAppFbGetParams* p = (TestAppFbGetParams*)pParams;
    p->pThis->GetterCalls++;
    p->Value = p->pThis->Value;
}

void TestAppFb__set_Value(void* pParams) {
    TestAppFbSetParams* p = (TestAppFbSetParams*)pParams;
    p->pThis->SetterCalls++;
    p->pThis->Value = p->Value;
}

/* Returns once "MainTask" began a cycle after the call (or after a bounded wait): a read that
 * calls it never sees the application's task cycles hold still. The first count seen may come
 * from a cycle that began before the call; the second comes from one that began after it. The
 * bound is generous (seconds of spinning), as a loaded machine may keep the task waiting. Its
 * record: {u32 Cycles}. */
void TestAppAwaitCycle(void* pParams) {
    const volatile uint32_t* cycles = &TestAppMainCycles;
    const uint32_t start = *cycles;
    for (uint32_t spins = 0; *cycles - start < 2u && spins < 4000000000u; ++spins) {
    }
    *(uint32_t*)pParams = *cycles;
}

uint32_t TestAppBits;                       /* a BOOL in bit 5 */
char TestAppText[16] = "abc";
uint16_t TestAppWideText[8] = {'h', 'i', 0, 'x'};
volatile uint64_t TestAppPattern = 0xFFFFFFFF00000000ull;
uint32_t TestAppPatternCount;

static void RewritePattern(void) {
    for (int k = 0; k < 64; ++k) {
        const uint32_t n = ++TestAppPatternCount;
        TestAppPattern = ((uint64_t)~n << 32) | n;
    }
}

/* Mixed into the checksum by cycle number: a table lookup the compiler addresses absolutely. */
static const uint32_t s_mix[8] = {0x9E3779B9u, 0x7F4A7C15u, 0x85EBCA6Bu, 0xC2B2AE35u,
                                  0x27D4EB2Fu, 0x165667B1u, 0xD3A2646Cu, 0xFD7046C5u};

/* --- tasks ---------------------------------------------------------------------------------- */

static void RunSlots(void* hTask, int32_t from, int32_t to) {
    sysrtscycle2_struct slots;
    slots.SlotFrom = from;
    slots.SlotTo = to;
    slots.hTask = hTask;
    IEC_CALL(__sys__rts__cycle__2, &slots);
}

/* The application's own trace (TestAppTrace.c). */
void TestAppTraceSetup(void);
void TestAppTraceRead(void);

static int Running(const IecTaskCodeParams* params) {
    return (params->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) == 0;
}

/* What a program does that stops or resets its own application. */
static void ControlOwnApplication(void) {
    if (TestAppStopRequest == 0 && TestAppResetRequest == 0) return;
    AppGetCurrentParams current = {0, 0};
    IEC_CALL(appgetcurrent, &current);
    if (TestAppStopRequest != 0) {
        AppStopParams stop = {current.Result, 0};
        TestAppStopRequest = 0;
        IEC_CALL(appstopapplication, &stop);
        TestAppStopResult = stop.Result;
    }
    if (TestAppResetRequest != 0) {
        AppResetParams reset = {current.Result, (uint16_t)(TestAppResetRequest - 1), 0, 0};
        TestAppResetRequest = 0;
        IEC_CALL(appreset, &reset);
        TestAppResetResult = reset.Result;
    }
    while (TestAppControlHold != 0) {
    }
}

static void MainTask(void* pParams) {
    IecTaskCodeParams* params = (IecTaskCodeParams*)pParams;
    iomgrupdateio_struct io;

    RunSlots(params->pTask, 0, IEC_SLOT_BEGIN_INPUTS);
    TestAppReadInputs(params->pTask);
    RunSlots(params->pTask, IEC_SLOT_BEGIN_INPUTS + 1, IEC_SLOT_END_INPUTS);

    if (Running(params)) {
        __atomic_store_n(&TestAppMainInCycle, 1, __ATOMIC_SEQ_CST);
        IEC_BP_SITE();
        TestAppMainCycles++;
        IEC_BP_SITE();
        TestAppMainRetainCycles++;
        TestAppChecksum = TestAppChecksum * 31u + s_mix[TestAppMainCycles & 7u];
        TestAppComputeOutputs(TestAppMainCycles);
        TestAppIoInCycle();
        IEC_BP_SITE();
        RewritePattern();
        TestAppTraceRead();
        ControlOwnApplication();
        __atomic_store_n(&TestAppMainInCycle, 0, __ATOMIC_SEQ_CST);
    }

    RunSlots(params->pTask, IEC_SLOT_END_INPUTS + 1, IEC_SLOT_BEGIN_OUTPUTS);
    io.pTaskMap = &TestAppTaskMaps[1];
    io.Result = 0;
    IEC_CALL(iomgrwriteoutputs, &io);
    TestAppLastOutputResult = io.Result;
    RunSlots(params->pTask, IEC_SLOT_BEGIN_OUTPUTS + 1, IEC_SLOT_END_OUTPUTS);
}

static void SlowTask(void* pParams) {
    if (!Running((const IecTaskCodeParams*)pParams)) return;
    IEC_BP_SITE();
    TestAppSlowCycles++;
    while (TestAppSlowLoop != 0) TestAppSlowLoopRounds++;
    if (TestAppSlowFault != 0) *TestAppNoWhere = TestAppSlowCycles;
}

IEC_FUNCTION_CELL TestAppMainTaskCell = MainTask;
IEC_FUNCTION_CELL TestAppSlowTaskCell = SlowTask;

IecJitterDistribution TestAppMainJitter[4];

IecTaskDesc TestAppMainTaskDesc = {
    .Version = 2,
    .pszName = "MainTask",
    .Priority = 1,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .Watchdog = 0,
    .pfCode = &TestAppMainTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 1000,
    .WatchdogTime = 100000,
    .NumJitterDistributions = 4,
    .pJitterDistribution = TestAppMainJitter,
    .Timeslicing = 1,
};

IecTaskDesc TestAppSlowTaskDesc = {
    .Version = 2,
    .pszName = "SlowTask",
    .Priority = 10,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &TestAppSlowTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 10000,
    .WatchdogTime = 1000000,
    .Timeslicing = 1,
};

/* TestAppVisu.c */
void TestAppVisuTask(void* pParams);
void TestAppVisuGlobalInit(void);
IEC_FUNCTION_CELL TestAppVisuTaskCell = TestAppVisuTask;

IecTaskDesc TestAppVisuTaskDesc = {
    .Version = 2,
    .pszName = TESTAPP_VISU_TASK,
    .Priority = 20,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &TestAppVisuTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = TESTAPP_VISU_INTERVAL_US,
    .WatchdogTime = 1000000,
    .Timeslicing = 1,
};

IecTaskDesc* const TestAppTaskDescs[3] = {&TestAppMainTaskDesc, &TestAppSlowTaskDesc, &TestAppVisuTaskDesc};

IecTaskList TestAppTaskList = {
    .NumTasks = 3,
    .pszApplication = __iec_application_name,
    .ppTaskDesc = TestAppTaskDescs,
};

/* --- entry points ---------------------------------------------------------------------------- */

/* The symbol configuration (TestAppSymbols.c): registered by GlobalInit, unregistered by GlobalExit. */
void TestAppRegisterSymbols(void);
void TestAppUnregisterSymbols(void);

void __iec_codeinit(void* pParams) {
    (void)pParams;
    TestAppCodeInitCalls++;
    if (__atomic_load_n(&TestAppMainInCycle, __ATOMIC_SEQ_CST) != 0) TestAppCodeInitInCycle++;
}

static void GlobalInit(void* pParams) {
    const AppGlobalInitParams* params = (const AppGlobalInitParams*)pParams;
    TestAppGlobalInitCalls++;
    TestAppMainCycles = 0;
    TestAppSlowCycles = 0;
    TestAppChecksum = 1;
    if (params != 0 && params->bInitRetains) TestAppMainRetainCycles = 0;
    TestAppVisuGlobalInit();
    TestAppRegisterSymbols();
    TestAppIoInit();
}

static void GlobalExit(void* pParams) {
    (void)pParams;
    TestAppGlobalExitCalls++;
    TestAppIoExit();
    TestAppUnregisterSymbols();
}

static void DownloadPou(void* pParams) {
    (void)pParams;
    TestAppDownloadCalls++;
    IEC_CALL(__sys__setup__tasks, &TestAppTaskList);
    TestAppTraceSetup();
}

IEC_FUNCTION_CELL __iec_globalinit_cell = GlobalInit;
IEC_FUNCTION_CELL __iec_globalexit_cell = GlobalExit;
IEC_FUNCTION_CELL __iec_downloadpou_cell = DownloadPou;
