/* A test application that uses the CAN layer-2 library the way compiled IEC code does: it links
 * cl2_ functions by name, opens a handle on net 3 at 250 kbit/s, creates a queued receiver for
 * identifier 0x321, writes CAN_APP_FRAMES frames of that identifier (data: its number and 0xC0)
 * and reads what arrives for it every cycle; for every frame read it writes a frame of 0x322 with
 * the same data, so that a peer on the bus sees what the application read. Tests read the
 * counts back from its data area.
 *
 * One cyclic task "CanTask" (every 2 ms). Its first cycle does the set-up and the writes; every
 * cycle reads. It works in every cycle the task gets, whatever the application's state, so that
 * a download alone sets it going.
 */
#include "IecApp.h"

IEC_EXTERN(__sys__setup__tasks);
IEC_EXTERN(cl2_driveropenh);
IEC_EXTERN(cl2_createsingleidreceiver);
IEC_EXTERN(cl2_createmessage);
IEC_EXTERN(cl2_getmessagedatapointer);
IEC_EXTERN(cl2_write);
IEC_EXTERN(cl2_read);
IEC_EXTERN(cl2_getmessagelength);
IEC_EXTERN(cl2_freemessage);

char __iec_application_name[IEC_APP_NAME_SIZE] = "CanApp";
uint16_t __iec_runtime_version[4];

#define CAN_APP_NET 3
#define CAN_APP_ID 0x321
#define CAN_APP_FRAMES 5
#define CAN_APP_REPLY_ID 0x322

/* --- what tests read back ------------------------------------------------------------------ */
uint32_t CanAppSetUpDone;
uint32_t CanAppWritten;
uint32_t CanAppReceived;
uint32_t CanAppDataSum;  /* first data bytes of the frames read */
uint32_t CanAppBadFrames;
int16_t CanAppResults[8];
QRV_HANDLE CanAppDriver;
QRV_HANDLE CanAppReceiver;

/* Writes a two-byte frame {first, 0xC0}. */
static void Write(uint32_t id, uint8_t first) {
    cl2_createmessage_struct m;
    m.hDriver = CanAppDriver;
    m.ulId = id;
    m.byLength = 2;
    m.bRtr = 0;
    m.b29Bit = 0;
    m.pResult = &CanAppResults[2];
    m.Result = 0;
    IEC_CALL(cl2_createmessage, &m);
    if (m.Result == 0) return;
    cl2_getmessagedatapointer_struct d;
    d.hMessage = m.Result;
    d.pResult = &CanAppResults[3];
    d.Result = 0;
    IEC_CALL(cl2_getmessagedatapointer, &d);
    uint8_t* data = (uint8_t*)d.Result;
    data[0] = first;
    data[1] = 0xC0;
    cl2_write_struct w;
    w.hDriver = CanAppDriver;
    w.hMessage = m.Result;
    w.byPriority = 1;
    w.bFlag = 0;
    w.Result = -1;
    IEC_CALL(cl2_write, &w);
    CanAppResults[4] = w.Result;
    if (w.Result == 0) ++CanAppWritten;
}

static void SetUp(void) {
    cl2_driveropenh_struct o;
    o.byNet = CAN_APP_NET;
    o.usBaudrate = 250;
    o.byFlag = 0;
    o.ulPoolSize = 16;
    o.pResult = &CanAppResults[0];
    o.Result = 0;
    IEC_CALL(cl2_driveropenh, &o);
    CanAppDriver = o.Result;

    cl2_createsingleidreceiver_struct r;
    r.hDriver = CanAppDriver;
    r.ulId = CAN_APP_ID;
    r.bRtr = 0;
    r.b29Bit = 0;
    r.bTransmit = 0;
    r.bLatest = 0;
    r.iEvent = 0;
    r.byTag = 0;
    r.pResult = &CanAppResults[1];
    r.Result = 0;
    IEC_CALL(cl2_createsingleidreceiver, &r);
    CanAppReceiver = r.Result;

    for (uint32_t i = 1; i <= CAN_APP_FRAMES; ++i) Write(CAN_APP_ID, (uint8_t)i);
    __atomic_store_n(&CanAppSetUpDone, 1, __ATOMIC_SEQ_CST);
}

static void ReadAll(void) {
    for (;;) {
        cl2_read_struct r;
        r.hReceiver = CanAppReceiver;
        r.pulCount = 0;
        r.pResult = &CanAppResults[5];
        r.Result = 0;
        IEC_CALL(cl2_read, &r);
        if (r.Result == 0) return;
        cl2_getmessagelength_struct l;
        l.hMessage = r.Result;
        l.pResult = &CanAppResults[6];
        l.Result = 0;
        IEC_CALL(cl2_getmessagelength, &l);
        const uint8_t* data = (const uint8_t*)r.Result + 4; /* Data of the 20-byte message */
        if (l.Result != 2 || data[1] != 0xC0) ++CanAppBadFrames;
        CanAppDataSum += data[0];
        const uint8_t first = data[0];
        cl2_freemessage_struct f;
        f.hMessage = r.Result;
        f.Result = -1;
        IEC_CALL(cl2_freemessage, &f);
        CanAppResults[7] = f.Result;
        Write(CAN_APP_REPLY_ID, first);
        __atomic_add_fetch(&CanAppReceived, 1, __ATOMIC_SEQ_CST);
    }
}

static void CanTask(void* pParams) {
    (void)pParams;
    if (CanAppSetUpDone == 0) SetUp();
    if (CanAppReceiver != 0) ReadAll();
}

IEC_FUNCTION_CELL CanAppTaskCell = CanTask;

IecTaskDesc CanAppTaskDesc = {
    .Version = 2,
    .pszName = "CanTask",
    .Priority = 5,
    .Kind = IEC_TASK_KIND_CYCLIC,
    .pfCode = &CanAppTaskCell,
    .WatchdogSensitivity = 1,
    .Interval = 2000,
    .WatchdogTime = 1000000,
};

IecTaskDesc* const CanAppTaskDescs[1] = {&CanAppTaskDesc};

IecTaskList CanAppTaskList = {
    .NumTasks = 1,
    .pszApplication = __iec_application_name,
    .ppTaskDesc = CanAppTaskDescs,
};

void __iec_codeinit(void* pParams) { (void)pParams; }

static void GlobalInit(void* pParams) {
    (void)pParams;
    CanAppSetUpDone = 0;
    CanAppWritten = 0;
    CanAppReceived = 0;
    CanAppDataSum = 0;
    CanAppBadFrames = 0;
    CanAppDriver = 0;
    CanAppReceiver = 0;
}

static void GlobalExit(void* pParams) { (void)pParams; }

static void DownloadPou(void* pParams) {
    (void)pParams;
    IEC_CALL(__sys__setup__tasks, &CanAppTaskList);
}

IEC_FUNCTION_CELL __iec_globalinit_cell = GlobalInit;
IEC_FUNCTION_CELL __iec_globalexit_cell = GlobalExit;
IEC_FUNCTION_CELL __iec_downloadpou_cell = DownloadPou;
