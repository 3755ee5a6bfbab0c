/* The test application's own trace, as an application that traces itself sets one up: DownloadPOU
 * creates the packet "<application>.Counter" on "MainTask" with one record of the cycle counter
 * (by area and offset, sampled by the runtime at the end of each cycle's output update) and a
 * rising trigger on the counter, completes and starts it. While the application runs, every
 * TESTAPP_TRACE_READ_EVERY-th cycle of "MainTask" reads the samples recorded since its last read
 * into TestAppTraceData, with the IEC read functions of the trace manager.
 *
 * A boot-project load repeats DownloadPOU: the packet is then opened if it still exists. Where
 * the trace functions are stand-ins that do nothing, every step reads as failed (the results are
 * preset) and the application runs without its trace.
 */
#include "IecApp.h"

IEC_EXTERN(tracemgrpacketopen);
IEC_EXTERN(tracemgrpacketcreate);
IEC_EXTERN(tracemgrrecordadd);
IEC_EXTERN(tracemgrpacketcomplete);
IEC_EXTERN(tracemgrpacketstart);
IEC_EXTERN(tracemgrpacketreadbegin);
IEC_EXTERN(tracemgrpacketreadfirst2);
IEC_EXTERN(tracemgrpacketreadend);

extern char __iec_application_name[IEC_APP_NAME_SIZE];
extern uint32_t TestAppMainCycles;
extern uint8_t __iec_data_area[];

#define TESTAPP_TRACE_ENTRIES 100u
#define TESTAPP_TRACE_LEVEL 1000u   /* the trigger: the counter reaching it */
#define TESTAPP_TRACE_POSITION 50u  /* percent of the entries recorded from the trigger on */
#define TESTAPP_TRACE_READ_EVERY 10u
#define TESTAPP_TRACE_READ_SAMPLES 16u
#define TESTAPP_TRACE_SAMPLE_SIZE 8u  /* u32 time offset, u32 value */
#define TESTAPP_TRACE_NOT_DONE 12u    /* preset result: not implemented */
#define TESTAPP_TRACE_ENTRIES_REMAINING 27u

/* --- what tests read back ------------------------------------------------------------------ */
char TestAppTraceName[IEC_APP_NAME_SIZE + 16];
void* TestAppTracePacket;          /* 0 while there is none */
uint32_t TestAppTraceSetupResult;  /* the first failing step's result, 0 when all went well */
uint32_t TestAppTraceReads;        /* read passes that delivered samples */
uint32_t TestAppTraceReadResult;   /* of the last read */
uint32_t TestAppTraceReadBytes;    /* bytes the last read delivered */
uint32_t TestAppTraceNextStamp;    /* where the next read begins */
uint32_t TestAppTraceLastValue;    /* the newest counter value read */
uint32_t TestAppTraceDecreases;    /* samples read whose value was below the one before */
uint8_t TestAppTraceData[TESTAPP_TRACE_READ_SAMPLES * TESTAPP_TRACE_SAMPLE_SIZE];

static uint32_t s_cycles;

static int Valid(void* h) { return h != 0 && h != (void*)-1; }

static void Failed(uint32_t result) {
    if (TestAppTraceSetupResult == 0) TestAppTraceSetupResult = result != 0 ? result : TESTAPP_TRACE_NOT_DONE;
}

static void BuildName(void) {
    static const char suffix[] = ".Counter";
    uint32_t n = 0;
    for (; n < IEC_APP_NAME_SIZE - 1 && __iec_application_name[n] != '\0'; ++n) TestAppTraceName[n] = __iec_application_name[n];
    for (uint32_t i = 0; i < sizeof(suffix); ++i) TestAppTraceName[n + i] = suffix[i];
}

/* Set field by field: the application is freestanding, and a whole-record copy could become a
 * call of memcpy. */
static TraceTriggerDesc s_trigger;
static TracePacketConfig s_config;
static TraceRecordConfig s_record;

static void SetCounter(TraceVariableDesc* v, const char* name, uint32_t flags) {
    v->pszName = name;
    v->Address.AddrFlags = flags;
    v->Address.Location.Offset = (uint32_t)((uintptr_t)&TestAppMainCycles - (uintptr_t)__iec_data_area);
    v->Address.Location.Area = 1;
    v->TypeClass = IECVARACC_TYPE_UDINT;
    v->Size = sizeof(TestAppMainCycles);
}

void TestAppTraceSetup(void) {
    uint32_t result = TESTAPP_TRACE_NOT_DONE;
    BuildName();
    TestAppTracePacket = 0;

    tracemgrpacketopen_struct lookup;
    lookup.pszName = TestAppTraceName;
    lookup.pResult = &result;
    lookup.hPacket = (void*)-1;
    IEC_CALL(tracemgrpacketopen, &lookup);
    if (result == 0 && Valid(lookup.hPacket)) {
        TestAppTracePacket = lookup.hPacket;
        return;
    }

    SetCounter(&s_trigger.Variable, "Counter", TRACE_ADDR_AREA);
    s_trigger.Level[0] = (uint8_t)TESTAPP_TRACE_LEVEL;
    s_trigger.Level[1] = (uint8_t)(TESTAPP_TRACE_LEVEL >> 8);
    s_trigger.Flags = TRACE_TRIGGER_FLAG_USED;
    s_trigger.Edge = TRACE_EDGE_RISING;
    s_trigger.Position = TESTAPP_TRACE_POSITION;
    s_config.pszName = TestAppTraceName;
    s_config.pszApplicationName = __iec_application_name;
    s_config.pszIecTaskName = "MainTask";
    s_config.pszComment = "the cycle counter";
    s_config.pTrigger = &s_trigger;
    s_config.EveryNCycles = 1;
    s_config.BufferEntries = TESTAPP_TRACE_ENTRIES;

    result = TESTAPP_TRACE_NOT_DONE;
    tracemgrpacketcreate_struct create;
    create.pConfig = &s_config;
    create.pResult = &result;
    create.hPacket = (void*)-1;
    IEC_CALL(tracemgrpacketcreate, &create);
    if (result != 0 || !Valid(create.hPacket)) {
        Failed(result);
        return;
    }

    SetCounter(&s_record.Variable, "TestAppMainCycles", TRACE_ADDR_AREA | TRACE_ADDR_SAMPLED);
    result = TESTAPP_TRACE_NOT_DONE;
    tracemgrrecordadd_struct add;
    add.hPacket = create.hPacket;
    add.pRecordConfig = &s_record;
    add.pResult = &result;
    add.hRecord = (void*)-1;
    IEC_CALL(tracemgrrecordadd, &add);
    if (result != 0) Failed(result);

    tracemgrpacket_struct step;
    step.hPacket = create.hPacket;
    step.Result = TESTAPP_TRACE_NOT_DONE;
    IEC_CALL(tracemgrpacketcomplete, &step);
    if (step.Result != 0) Failed(step.Result);
    step.Result = TESTAPP_TRACE_NOT_DONE;
    IEC_CALL(tracemgrpacketstart, &step);
    if (step.Result != 0) Failed(step.Result);
    TestAppTracePacket = create.hPacket;
}

void TestAppTraceRead(void) {
    if (!Valid(TestAppTracePacket) || ++s_cycles % TESTAPP_TRACE_READ_EVERY != 0) return;
    tracemgrpacket_struct step;
    step.hPacket = TestAppTracePacket;
    step.Result = TESTAPP_TRACE_NOT_DONE;
    IEC_CALL(tracemgrpacketreadbegin, &step);
    if (step.Result != 0) return;

    uint32_t size = sizeof(TestAppTraceData);
    uint32_t result = TESTAPP_TRACE_NOT_DONE;
    tracemgrpacketreadfirst2_struct read;
    read.hPacket = TestAppTracePacket;
    read.Timestamp = TestAppTraceNextStamp;
    read.pBuffer = TestAppTraceData;
    read.pSize = &size;
    read.pResult = &result;
    read.hRecord = (void*)-1;
    IEC_CALL(tracemgrpacketreadfirst2, &read);
    TestAppTraceReadResult = result;
    TestAppTraceReadBytes = 0;
    if ((result == 0 || result == TESTAPP_TRACE_ENTRIES_REMAINING) && size <= sizeof(TestAppTraceData)) {
        TestAppTraceReadBytes = size;
        for (uint32_t at = 0; at + TESTAPP_TRACE_SAMPLE_SIZE <= size; at += TESTAPP_TRACE_SAMPLE_SIZE) {
            const uint8_t* e = &TestAppTraceData[at];
            const uint32_t stamp = (uint32_t)e[0] | (uint32_t)e[1] << 8 | (uint32_t)e[2] << 16 | (uint32_t)e[3] << 24;
            const uint32_t value = (uint32_t)e[4] | (uint32_t)e[5] << 8 | (uint32_t)e[6] << 16 | (uint32_t)e[7] << 24;
            if (value < TestAppTraceLastValue) TestAppTraceDecreases++;
            TestAppTraceLastValue = value;
            TestAppTraceNextStamp = stamp + 1;
        }
        if (size > 0) TestAppTraceReads++;
    }
    step.Result = TESTAPP_TRACE_NOT_DONE;
    IEC_CALL(tracemgrpacketreadend, &step);
}
