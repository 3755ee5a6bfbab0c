/* The test application's I/O: the configuration it hands to the I/O manager, the task maps of
 * its main task, and an I/O driver written as an IEC function block.
 *
 *     Root          type 1, no driver
 *       SimA        type 40 (the simulation driver): parameters 1000 (WORD 100), 2000 (DWORD
 *                   0x11223344), 2001 (LWORD 0x0102030405060708) and the watchdog time
 *                   0x70000001 (WORD, TestAppWatchdogMs)
 *       SimB        type 40: parameter 1000 (WORD 100)
 *       IecC        type 50 (the driver below): parameter 3000 (DWORD 0xCAFE0001)
 *
 * The main task reads its inputs in the order SimA, IecC, SimB (the I/O manager sorts them by
 * driver) and writes its outputs in the same order; both drivers copy each output back into the
 * input at the same place of their image:
 *     SimA: TestAppOutputs[0..1] -> TestAppInputs[0..1]   (16 bits at image byte 0)
 *     IecC: TestAppOutputs[2..3] -> TestAppInputs[2..3]   (16 bits at image byte 0)
 *     SimB: TestAppOutputs[4]    -> TestAppInputs[4]      (8 bits at image byte 0)
 *           TestAppOutputs[5].3  -> TestAppInputs[5].3    (one bit at image bit 11)
 * The other bits of TestAppInputs[5] are set once by GlobalInit and must stay.
 *
 * GlobalInit registers the driver (iomgrregisterinstance2) and hands over the configuration
 * and the mapping under the application's name; GlobalExit hands over empty ones and
 * unregisters the driver. TestAppIecDrvConfigResult is what the driver answers to a
 * configuration update (a test sets it in the packed image, 29 for a driver exception). A test
 * that sets TestAppIoReconfigure has the main task's next cycle hand the configuration over once
 * more (from inside the task, as an application that changes its configuration at run time).
 */
#include "IecApp.h"

IEC_EXTERN(iomgrupdateconfiguration2);
IEC_EXTERN(iomgrupdatemapping2);
IEC_EXTERN(iomgrregisterinstance2);
IEC_EXTERN(iomgrunregisterinstance);
IEC_EXTERN(iomgrcopyinputle);
IEC_EXTERN(iomgrcopyoutputle);

extern char __iec_application_name[IEC_APP_NAME_SIZE];
extern uint32_t TestAppLastInputResult;

#define TEST_TYPE_ROOT 1
#define TEST_TYPE_SIM 40
#define TEST_TYPE_IEC 50
#define TEST_INPUT_NEIGHBOURS 0xA5u

/* --- what tests read back --------------------------------------------------------------------- */
uint8_t TestAppInputs[8];
uint8_t TestAppOutputs[8];
uint32_t TestAppIoEchoes;      /* cycles whose inputs were the outputs of the cycle before */
uint32_t TestAppIoMismatches;  /* cycles whose inputs were not */
uint32_t TestAppIoConfigResult = 0xFFFFFFFFu;
uint32_t TestAppIoMappingResult = 0xFFFFFFFFu;
uint32_t TestAppIoRegisterResult = 0xFFFFFFFFu;
uint32_t TestAppIecDrvConfigResult;
uint32_t TestAppIecDrvConfigurations;  /* configuration updates the driver got */
int32_t TestAppIecDrvConfigCount = -1; /* connectors in the last one, 0 for a drop */
uint32_t TestAppIecDrvMappings;
int32_t TestAppIecDrvMappingCount = -1;
uint32_t TestAppIecDrvReads;
uint32_t TestAppIecDrvWrites;
uint32_t TestAppIecDrvRefs;
uint32_t TestAppIecDrvParameterReads;
volatile uint32_t TestAppIoReconfigure;
uint32_t TestAppIoReconfigureResult = 0xFFFFFFFFu;

/* --- the configuration ------------------------------------------------------------------------ */
uint16_t TestAppParamA1000 = 100;
uint16_t TestAppWatchdogMs = 40;
uint32_t TestAppParamA2000 = 0x11223344u;
uint64_t TestAppParamA2001 = 0x0102030405060708u;
uint16_t TestAppParamB1000 = 100;
uint32_t TestAppParamC3000 = 0xCAFE0001u;

IoConfigParameter TestAppParamsA[4] = {
    {1000, (uintptr_t)&TestAppParamA1000, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_POINTER, 0},
    {2000, (uintptr_t)&TestAppParamA2000, 4, 32, IO_PARAMETER_FLAG_POINTER, 0},
    {2001, (uintptr_t)&TestAppParamA2001, 5, 64, IO_PARAMETER_FLAG_POINTER, 0},
    {IO_PARAMETER_ID_WATCHDOG_TIME, (uintptr_t)&TestAppWatchdogMs, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_POINTER, 0},
};
IoConfigParameter TestAppParamsB[1] = {
    {1000, (uintptr_t)&TestAppParamB1000, IO_PARAMETER_TYPE_WORD, 16, IO_PARAMETER_FLAG_POINTER, 0},
};
IoConfigParameter TestAppParamsC[1] = {
    {3000, (uintptr_t)&TestAppParamC3000, 4, 32, IO_PARAMETER_FLAG_POINTER, 0},
};

IoConfigConnector TestAppConnectors[4] = {
    {TEST_TYPE_ROOT, 0, 0, 0, 0, 0, 0},
    {TEST_TYPE_SIM, 0, 0, 0, 4, TestAppParamsA, &TestAppConnectors[0]},
    {TEST_TYPE_SIM, 0, 0, 0, 1, TestAppParamsB, &TestAppConnectors[0]},
    {TEST_TYPE_IEC, 0, 0, 0, 1, TestAppParamsC, &TestAppConnectors[0]},
};
#define CONNECTOR_SIM_A (&TestAppConnectors[1])
#define CONNECTOR_SIM_B (&TestAppConnectors[2])
#define CONNECTOR_IEC_C (&TestAppConnectors[3])

/* --- the task maps of the main task ----------------------------------------------------------- */
IoChannelMap TestAppInputChannelsA[1] = {{0, &TestAppInputs[0], 0, 0, 16, 3, 0}};
IoChannelMap TestAppInputChannelsC[1] = {{0, &TestAppInputs[2], 0, 0, 16, 3, 0}};
IoChannelMap TestAppInputChannelsB[2] = {{0, &TestAppInputs[4], 0, 0, 8, 2, 0}, {0, &TestAppInputs[5], 11, 3, 1, 0, 0}};
IoChannelMap TestAppOutputChannelsA[1] = {{0, &TestAppOutputs[0], 0, 0, 16, 3, 0}};
IoChannelMap TestAppOutputChannelsC[1] = {{0, &TestAppOutputs[2], 0, 0, 16, 3, 0}};
IoChannelMap TestAppOutputChannelsB[2] = {{0, &TestAppOutputs[4], 0, 0, 8, 2, 0},
                                          {0, &TestAppOutputs[5], 11, 3, 1, 0, 0}};

IoConnectorMap TestAppInputMaps[3] = {
    {CONNECTOR_SIM_A, 0, TestAppInputChannelsA, 1},
    {CONNECTOR_IEC_C, 0, TestAppInputChannelsC, 1},
    {CONNECTOR_SIM_B, 0, TestAppInputChannelsB, 2},
};
IoConnectorMap TestAppOutputMaps[3] = {
    {CONNECTOR_SIM_A, 0, TestAppOutputChannelsA, 1},
    {CONNECTOR_IEC_C, 0, TestAppOutputChannelsC, 1},
    {CONNECTOR_SIM_B, 0, TestAppOutputChannelsB, 2},
};
/* The main task is the first of the application's tasks (index 0). */
IoTaskMap TestAppTaskMaps[2] = {
    {0, IO_TASKMAP_TYPE_INPUTS, 3, TestAppInputMaps},
    {0, IO_TASKMAP_TYPE_OUTPUTS, 3, TestAppOutputMaps},
};

/* --- the driver written in IEC ---------------------------------------------------------------- */
typedef struct TestAppIecDriverType {
    IecInterfacePart base;
    IecInterfacePart ioDrv;   /* interface 16 */
    IecInterfacePart param35; /* interface 35 (no 57) */
    IecInterfacePart* refIoDrv;
    IecInterfacePart* ref35;
    void* hIoDrv;             /* the handle the registration gave */
    uint8_t image[16];
} TestAppIecDriverType;

IoDrvInfo TestAppIecDriverInfo = {1, 0, "TestAppIecDriver"};

static void SetResult(uint32_t* pResult, uint32_t result) {
    if (pResult != 0) *pResult = result;
}

static void AddRef(void* p) {
    IoDrvIecRefMethod* m = p;
    m->Result = ++TestAppIecDrvRefs;
}
static void Release(void* p) {
    IoDrvIecRefMethod* m = p;
    m->Result = --TestAppIecDrvRefs;
}
static void QueryInterface(void* p) {
    IoDrvIecQueryInterfaceMethod* m = p;
    TestAppIecDriverType* self = m->pThis;
    m->QueryInterface = m->ulItfId == IO_ITF_DRIVER        ? &self->refIoDrv
                        : m->ulItfId == IO_ITF_PARAMETER_35 ? &self->ref35
                                                           : 0;
    if (m->QueryInterface != 0) ++TestAppIecDrvRefs;
    SetResult(m->pResult, m->QueryInterface != 0 ? 0 : 16);
}
static void Unused(void* p) { (void)p; }

static void GetInfo(void* p) {
    IoDrvIecGetInfoMethod* m = p;
    if (m->ppInfo != 0) *m->ppInfo = &TestAppIecDriverInfo;
    m->Result = 0;
}
static void ConnectorCall(void* p) { ((IoDrvIecConnectorMethod*)p)->Result = 0; }
static void ScanModules(void* p) {
    IoDrvIecScanModulesMethod* m = p;
    if (m->pnCount != 0) *m->pnCount = 0;
    m->Result = 0;
}

static void MoveChannels(IoDrvIecConnectorMapMethod* m, IEC_FUNCTION_CELL copy) {
    TestAppIecDriverType* self = m->pThis;
    int32_t entries = m->nCount > 0 ? m->nCount : 1;
    for (int32_t e = 0; e < entries; ++e) {
        IoConnectorMap* entry = &m->pConnectorMapList[e];
        for (uint32_t c = 0; c < entry->NumChannels; ++c) {
            iomgrcopy_struct record;
            record.pChannel = &entry->pChannelMapList[c];
            record.pBuffer = self->image;
            record.Result = 0;
            copy(&record);
        }
    }
    m->Result = 0;
}
static void ReadInputs(void* p) {
    ++TestAppIecDrvReads;
    MoveChannels(p, __iecx_iomgrcopyinputle);
}
static void WriteOutputs(void* p) {
    ++TestAppIecDrvWrites;
    MoveChannels(p, __iecx_iomgrcopyoutputle);
}

static void UpdateConfiguration(void* p) {
    IoDrvIecUpdateConfigurationMethod* m = p;
    TestAppIecDriverType* self = m->pThis;
    ++TestAppIecDrvConfigurations;
    TestAppIecDrvConfigCount = m->pConnectorList != 0 ? m->nCount : 0;
    for (int32_t i = 0; m->pConnectorList != 0 && i < m->nCount; ++i) {
        if (m->pConnectorList[i].Type == TEST_TYPE_IEC) m->pConnectorList[i].hIoDrv = self->hIoDrv;
    }
    m->Result = m->pConnectorList != 0 ? TestAppIecDrvConfigResult : 0;
}
static void UpdateMapping(void* p) {
    IoDrvIecUpdateMappingMethod* m = p;
    ++TestAppIecDrvMappings;
    TestAppIecDrvMappingCount = m->pTaskMapList != 0 ? m->nCount : 0;
    m->Result = 0;
}

/* Interface 35: the value is the connector's parameter; a write goes into it. */
static void ParameterAccess(void* p, int write) {
    IoDrvIecParameter35Method* m = p;
    uint8_t* value = (uint8_t*)m->pParameter->Value + m->ulBitOffset / 8;
    uint8_t* data = m->pData;
    for (uint32_t i = 0; i < (m->ulBitSize + 7) / 8; ++i) {
        if (write) {
            value[i] = data[i];
        } else {
            data[i] = value[i];
        }
    }
    m->Result = 0;
}
static void ReadParameter(void* p) {
    ++TestAppIecDrvParameterReads;
    ParameterAccess(p, 0);
}
static void WriteParameter(void* p) { ParameterAccess(p, 1); }

static IEC_FUNCTION_CELL s_baseCells[6] = {AddRef, Unused, Unused, Unused, QueryInterface, Release};
static IEC_FUNCTION_CELL s_ioDrvCells[10] = {GetInfo,       ConnectorCall,       ConnectorCall, ReadInputs,
                                             ScanModules,   ConnectorCall,       UpdateConfiguration,
                                             UpdateMapping, ConnectorCall,       WriteOutputs};
static IEC_FUNCTION_CELL s_param35Cells[2] = {ReadParameter, WriteParameter};

#define M(cells, i) {.pMethod = &cells[i]}
static const IecMethodTableEntry s_baseTable[7] = {
    {.ulOffset = offsetof(TestAppIecDriverType, base)}, M(s_baseCells, 0), M(s_baseCells, 1), M(s_baseCells, 2),
    M(s_baseCells, 3), M(s_baseCells, 4), M(s_baseCells, 5)};
static const IecMethodTableEntry s_ioDrvTable[11] = {
    {.ulOffset = offsetof(TestAppIecDriverType, ioDrv)}, M(s_ioDrvCells, 0), M(s_ioDrvCells, 1), M(s_ioDrvCells, 2),
    M(s_ioDrvCells, 3), M(s_ioDrvCells, 4), M(s_ioDrvCells, 5), M(s_ioDrvCells, 6), M(s_ioDrvCells, 7),
    M(s_ioDrvCells, 8), M(s_ioDrvCells, 9)};
static const IecMethodTableEntry s_param35Table[3] = {
    {.ulOffset = offsetof(TestAppIecDriverType, param35)}, M(s_param35Cells, 0), M(s_param35Cells, 1)};
#undef M

TestAppIecDriverType TestAppIecDriver = {
    .base = {s_baseTable},
    .ioDrv = {s_ioDrvTable},
    .param35 = {s_param35Table},
    .refIoDrv = &TestAppIecDriver.ioDrv,
    .ref35 = &TestAppIecDriver.param35,
};

/* --- the task's I/O ------------------------------------------------------------------------------ */

static int InputsEchoOutputs(void) {
    for (int i = 0; i < 5; ++i) {
        if (TestAppInputs[i] != TestAppOutputs[i]) return 0;
    }
    return (TestAppInputs[5] & ~0x08u) == (TEST_INPUT_NEIGHBOURS & ~0x08u) &&
           (TestAppInputs[5] & 0x08u) == (TestAppOutputs[5] & 0x08u);
}

IEC_EXTERN(iomgrreadinputs);

void TestAppReadInputs(void* hTask) {
    (void)hTask;
    iomgrupdateio_struct io;
    io.pTaskMap = &TestAppTaskMaps[0];
    io.Result = 0;
    IEC_CALL(iomgrreadinputs, &io);
    TestAppLastInputResult = io.Result;
    if (InputsEchoOutputs()) {
        ++TestAppIoEchoes;
    } else {
        ++TestAppIoMismatches;
    }
}

void TestAppComputeOutputs(uint32_t cycle) {
    TestAppOutputs[0] = (uint8_t)cycle;
    TestAppOutputs[1] = (uint8_t)(cycle >> 8);
    TestAppOutputs[2] = (uint8_t)~cycle;
    TestAppOutputs[3] = (uint8_t)(~cycle >> 8);
    TestAppOutputs[4] = (uint8_t)(cycle * 3u);
    TestAppOutputs[5] = (cycle & 1u) != 0 ? 0x08 : 0x00;
}

static uint32_t HandOverConfiguration(void) {
    iomgrupdateconfiguration2_struct config;
    config.pConnectorList = TestAppConnectors;
    config.nCount = 4;
    config.pszConfigApplication = __iec_application_name;
    config.IoMgrUpdateConfiguration2 = 0xFFFFFFFFu;
    IEC_CALL(iomgrupdateconfiguration2, &config);
    return config.IoMgrUpdateConfiguration2;
}

void TestAppIoInCycle(void) {
    if (TestAppIoReconfigure == 0) return;
    TestAppIoReconfigure = 0;
    TestAppIoReconfigureResult = HandOverConfiguration();
}

/* --- initialisation and exit ----------------------------------------------------------------------- */

void TestAppIoInit(void) {
    TestAppIoEchoes = 0;
    TestAppIoMismatches = 0;
    for (int i = 0; i < 8; ++i) {
        TestAppInputs[i] = 0;
        TestAppOutputs[i] = 0;
    }
    TestAppInputs[5] = TEST_INPUT_NEIGHBOURS & ~0x08u;

    iomgrregisterinstance2_struct reg;
    reg.ulClassId = 0;
    reg.pItf = &TestAppIecDriver.base;
    reg.pResult = &TestAppIoRegisterResult;
    reg.IoMgrRegisterInstance2 = 0;
    IEC_CALL(iomgrregisterinstance2, &reg);
    TestAppIecDriver.hIoDrv = reg.IoMgrRegisterInstance2;

    TestAppIoConfigResult = HandOverConfiguration();
    /* The mapping belongs to the configuration it was made for. */
    if (TestAppIoConfigResult != 0) return;

    iomgrupdatemapping2_struct mapping;
    mapping.pTaskMapList = TestAppTaskMaps;
    mapping.nCount = 2;
    mapping.pszConfigApplication = __iec_application_name;
    mapping.IoMgrUpdateMapping2 = 0xFFFFFFFFu;
    IEC_CALL(iomgrupdatemapping2, &mapping);
    TestAppIoMappingResult = mapping.IoMgrUpdateMapping2;
}

void TestAppIoExit(void) {
    iomgrupdatemapping2_struct mapping;
    mapping.pTaskMapList = 0;
    mapping.nCount = 0;
    mapping.pszConfigApplication = __iec_application_name;
    mapping.IoMgrUpdateMapping2 = 0;
    IEC_CALL(iomgrupdatemapping2, &mapping);

    iomgrupdateconfiguration2_struct config;
    config.pConnectorList = 0;
    config.nCount = 0;
    config.pszConfigApplication = __iec_application_name;
    config.IoMgrUpdateConfiguration2 = 0;
    IEC_CALL(iomgrupdateconfiguration2, &config);

    if (TestAppIecDriver.hIoDrv != 0 && TestAppIecDriver.hIoDrv != (void*)(intptr_t)-1) {
        iomgrunregisterinstance_struct unreg;
        unreg.hIoDrv = TestAppIecDriver.hIoDrv;
        unreg.IoMgrUnregisterInstance = 0;
        IEC_CALL(iomgrunregisterinstance, &unreg);
    }
    TestAppIecDriver.hIoDrv = 0;
}
