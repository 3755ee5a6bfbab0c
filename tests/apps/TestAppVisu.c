/* The test application's visualisation: what an application's visualisation code does with the
 * visualisation handler, in the task "VisuTask" every 50 ms while the application runs.
 *
 * - Clients: each client the handler offers is taken over with an IEC client id of its own
 *   (1 to TESTAPP_VISU_CLIENTS) and a 64 KiB paint buffer in the data area; a client beyond
 *   those is refused; a client the handler removes is closed (ExternId -2).
 * - Events: fetched and removed, counted by type in TestAppVisuEventCounts (the index of a type
 *   is TestAppVisuEventIndex's). A mouse-down inside the rectangle toggles its colour; a client
 *   size event sets the client area.
 * - Frames: whenever a client's ready flag is 0 a frame is written and the flag set to 1: the
 *   background fill colour and a rectangle over the whole client area, the filled rectangle at
 *   TESTAPP_VISU_RECT_* in TESTAPP_VISU_COLOUR_A or _B, a line of text below it with the client's frame
 *   counter and the task's cycle counter ("Frame 12, cycle 3456", which counts up while it runs), and
 *   the invalidation of the whole client area (kept as drawn) that shows the frame.
 *
 * Build-time variants (options of the object's compilation):
 * - TESTAPP_VISU_LARGE_FRAME: a command of 40000 bytes that draws nothing (id 0) leads every frame;
 * - TESTAPP_VISU_START 1: a target visualisation of the application is started at the first cycle
 *   (vishstartvisu mode 3 on the handle -1, which starts it as mode 1 does and, unlike mode 1, keeps
 *   its handle), and a key-down of 'Q' (or 'q') stops it again (mode 4) with that handle;
 *   TESTAPP_VISU_START 2: the web visualisation is started.
 *
 * Without a visualisation handler (its functions linked to stand-ins that do nothing) every call
 * leaves its record as this code set it: no clients, no events, nothing started. */
#include "IecApp.h"
#include "TestAppVisu.h"
#include "VisuPaintWriter.h"

#ifndef TESTAPP_VISU_LARGE_FRAME
#define TESTAPP_VISU_LARGE_FRAME 0
#endif
#ifndef TESTAPP_VISU_START
#define TESTAPP_VISU_START 0
#endif

/* Paint command ids. */
#define CMD_RESERVED0 0
#define CMD_SET_FILL_COLOR 4
#define CMD_SET_PEN 5
#define CMD_INVALIDATE_RECTANGLE 7
#define CMD_DRAW_PRIMITIVE_RECT 45
#define CMD_DRAW_TEXT_RECT 46

IEC_EXTERN(vishhavetomanageclients);
IEC_EXTERN(vishhavetomanageclients2);
IEC_EXTERN(vishsetclientdata);
IEC_EXTERN(vishgetclientid);
IEC_EXTERN(vishconfigureeventbuffer);
IEC_EXTERN(vishgetcurrentevent);
IEC_EXTERN(vishgetcurrentevent2);
IEC_EXTERN(vishfillcurrentevent);
IEC_EXTERN(vishremovecurrentevent);
IEC_EXTERN(vishbufferprintf);
IEC_EXTERN(vishbufferprintfw);
IEC_EXTERN(vishprintf);
IEC_EXTERN(vishprintfw);
IEC_EXTERN(vishwritevalueifvalid);
IEC_EXTERN(vishstartvisu);
IEC_EXTERN(bmppoolregister);
IEC_EXTERN(bmppoolunregister);

extern char __iec_application_name[IEC_APP_NAME_SIZE];

/* --- what tests read back --------------------------------------------------------------------- */
uint32_t TestAppVisuCycles;
uint32_t TestAppVisuConfigureResult = 0xFFFFFFFFu;
int16_t TestAppVisuStartResult = -1;
int16_t TestAppVisuStopResult = -1;
uint32_t TestAppVisuOffers;
uint32_t TestAppVisuRefused;
uint32_t TestAppVisuClosed;
uint32_t TestAppVisuFrames;
uint32_t TestAppVisuToggles;
uint32_t TestAppVisuEventCounts[TESTAPP_VISU_EVENT_KINDS];
TestAppVisuClient TestAppVisuClients[TESTAPP_VISU_CLIENTS];
uint8_t TestAppVisuBuffers[TESTAPP_VISU_CLIENTS][TESTAPP_VISU_BUFFER] __attribute__((aligned(8)));

static void* s_hTargetVisu = (void*)-1;
static VishStartVisuInfo s_startInfo;

static const int32_t s_eventTypes[TESTAPP_VISU_EVENT_KINDS - 1] = {
    VISU_EVENT_MOUSE_DOWN, VISU_EVENT_MOUSE_UP, VISU_EVENT_MOUSE_DBLCLICK, VISU_EVENT_MOUSE_MOVE, VISU_EVENT_KEY_DOWN,
    VISU_EVENT_KEY_UP,     VISU_EVENT_CHAR,     VISU_EVENT_CLIENT_SIZE,    VISU_EVENT_CLIENT_REQUEST};

uint32_t TestAppVisuEventIndex(int32_t type) {
    uint32_t i;
    for (i = 0; i < TESTAPP_VISU_EVENT_KINDS - 1; ++i) {
        if (s_eventTypes[i] == type) return i;
    }
    return TESTAPP_VISU_EVENT_KINDS - 1;
}

static void CopyName(char* pField) {
    uint32_t i;
    for (i = 0; i < IEC_STRING80_SIZE; ++i) pField[i] = i < IEC_APP_NAME_SIZE ? __iec_application_name[i] : 0;
    pField[IEC_STRING80_SIZE - 1] = 0;
}

static TestAppVisuClient* ByIecId(int16_t iecId) {
    uint32_t i;
    for (i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        if (TestAppVisuClients[i].IecId == iecId && iecId != 0) return &TestAppVisuClients[i];
    }
    return 0;
}

static TestAppVisuClient* ByExternId(int32_t externId) {
    uint32_t i;
    for (i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        if (TestAppVisuClients[i].IecId != 0 && TestAppVisuClients[i].ExternId == externId) return &TestAppVisuClients[i];
    }
    return 0;
}

/* --- clients ----------------------------------------------------------------------------------- */

static void SetClientData(int32_t externId, int16_t clientId, VisuPaintBuffer* pBuffer) {
    vishsetclientdata_struct p;
    p.ExternId = externId;
    p.ClientId = clientId;
    p.pPaintBuffer = pBuffer;
    CopyName(p.szApplication);
    IEC_CALL(vishsetclientdata, &p);
}

static void TakeOver(int32_t externId) {
    uint32_t i;
    TestAppVisuOffers++;
    for (i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        TestAppVisuClient* c = &TestAppVisuClients[i];
        if (c->IecId != 0) continue;
        c->ExternId = externId;
        c->IecId = (int16_t)(i + 1);
        c->bToggled = 0;
        c->Width = TESTAPP_VISU_WIDTH;
        c->Height = TESTAPP_VISU_HEIGHT;
        c->Frames = 0;
        c->Buffer.ulReady = 0;
        SetClientData(externId, c->IecId, &c->Buffer);
        return;
    }
    TestAppVisuRefused++;
    SetClientData(externId, VISH_IEC_CLIENT_REFUSED, 0);
}

static void ManageClients(void) {
    int round;
    for (round = 0; round < 8; ++round) {
        VishClientCreationInfo info;
        vishhavetomanageclients_struct p;
        info.Size = VISH_CREATION_INFO_SIZE_SHORT;
        info.ExternId = -1;
        info.ClientType = 0;
        info.MaxTags = 0;
        info.NumTags = 0;
        info.pTags = 0;
        p.pCreationInfo = &info;
        CopyName(p.szApplication);
        p.VishHaveToManageClients = VISH_MANAGE_NOTHING;
        IEC_CALL(vishhavetomanageclients, &p);
        if (p.VishHaveToManageClients == VISH_MANAGE_NEW_CLIENT) {
            TakeOver(info.ExternId);
        } else if (p.VishHaveToManageClients == VISH_MANAGE_REMOVE_CLIENT) {
            const int16_t iecId = (int16_t)(uint16_t)info.ExternId;
            TestAppVisuClient* c = ByIecId(iecId);
            if (c != 0) c->IecId = 0;
            TestAppVisuClosed++;
            SetClientData(VISH_EXTERNID_CLOSED, iecId, 0);
        } else {
            return;
        }
    }
}

/* --- events ------------------------------------------------------------------------------------ */

static int Inside(uint32_t point) {
    const int32_t x = (int16_t)(point >> 16);
    const int32_t y = (int16_t)(point & 0xFFFFu);
    return x >= TESTAPP_VISU_RECT_X1 && x <= TESTAPP_VISU_RECT_X2 && y >= TESTAPP_VISU_RECT_Y1 &&
           y <= TESTAPP_VISU_RECT_Y2;
}

static void StopTargetVisu(void) {
    vishstartvisu_struct p;
    p.Mode = VISH_STOP_TARGETVISU;
    p.pArgument = s_hTargetVisu;
    p.phTargetVisu = 0;
    p.VishStartVisu = -1;
    IEC_CALL(vishstartvisu, &p);
    TestAppVisuStopResult = p.VishStartVisu;
    s_hTargetVisu = (void*)-1;
}

static void HandleEvent(const VisuEvent2* e) {
    TestAppVisuClient* c = ByExternId(e->ClientId);
    TestAppVisuEventCounts[TestAppVisuEventIndex(e->EventType)]++;
    if (e->EventType == VISU_EVENT_MOUSE_DOWN && c != 0 && Inside(e->Param1)) {
        c->bToggled = (uint8_t)!c->bToggled;
        TestAppVisuToggles++;
    } else if (e->EventType == VISU_EVENT_CLIENT_SIZE && c != 0 && e->pEventExtension != 0 &&
               (e->EventExtensionSize & VISU_EVENT_EXTENSION_SIZE_MASK) >= 8) {
        const int16_t* r = (const int16_t*)e->pEventExtension;
        if (r[2] > r[0] && r[3] > r[1]) {
            c->Width = (int16_t)(r[2] - r[0] + 1);
            c->Height = (int16_t)(r[3] - r[1] + 1);
        }
    } else if (TESTAPP_VISU_START == 1 && e->EventType == VISU_EVENT_KEY_DOWN &&
               (e->Param1 == 'Q' || e->Param1 == 'q') && s_hTargetVisu != (void*)-1) {
        StopTargetVisu();
    }
}

static void FetchEvents(void) {
    int round;
    for (round = 0; round < 32; ++round) {
        vishgetcurrentevent2_struct p;
        vishremovecurrentevent_struct remove;
        p.pszApplication = __iec_application_name;
        p.VishGetCurrentEvent2 = 0;
        IEC_CALL(vishgetcurrentevent2, &p);
        if (p.VishGetCurrentEvent2 == 0) return;
        HandleEvent(p.VishGetCurrentEvent2);
        CopyName(remove.szApplication);
        IEC_CALL(vishremovecurrentevent, &remove);
    }
}

/* --- frames ------------------------------------------------------------------------------------ */

static void FillColor(VisuPaintWriter* w, uint32_t colour) {
    VisuPaintBegin(w, CMD_SET_FILL_COLOR);
    VisuPaintU32(w, 0);
    VisuPaintColor(w, colour);
    VisuPaintEnd(w);
}

static void Rectangle(VisuPaintWriter* w, int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    VisuPaintBegin(w, CMD_DRAW_PRIMITIVE_RECT);
    VisuPaintU16(w, 0);
    VisuPaintRect(w, x1, y1, x2, y2);
    VisuPaintEnd(w);
}

/* Appends the number's decimal digits at text[length]; the new length. */
static uint32_t AppendNumber(char* text, uint32_t length, uint32_t value) {
    char digits[10];
    uint32_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0 && n < sizeof(digits));
    while (n > 0) text[length++] = digits[--n];
    return length;
}

/* "Frame <the client's frames>, cycle <the task's cycles>": what changes while the application runs. */
static void Text(VisuPaintWriter* w, uint32_t frame) {
    static const char kCycle[] = ", cycle ";
    char text[48] = "Frame ";
    uint32_t i, length = AppendNumber(text, 6, frame);
    for (i = 0; i + 1 < sizeof(kCycle); ++i) text[length++] = kCycle[i];
    length = AppendNumber(text, length, TestAppVisuCycles);
    VisuPaintBegin(w, CMD_DRAW_TEXT_RECT);
    VisuPaintRect(w, TESTAPP_VISU_RECT_X1, TESTAPP_VISU_RECT_Y2 + 20, TESTAPP_VISU_RECT_X1 + 300,
                  TESTAPP_VISU_RECT_Y2 + 50);
    VisuPaintU32(w, 0);
    VisuPaintStringN(w, text, (uint16_t)length);
    VisuPaintEnd(w);
}

static void WriteFrame(TestAppVisuClient* c, uint8_t* pData) {
    VisuPaintWriter w;
    VisuPaintWriterInit(&w, pData, TESTAPP_VISU_BUFFER, 0);
    if (TESTAPP_VISU_LARGE_FRAME) {
        uint32_t i;
        VisuPaintBegin(&w, CMD_RESERVED0);
        for (i = 0; i < TESTAPP_VISU_LARGE_PAD; ++i) VisuPaintU8(&w, (uint8_t)i);
        VisuPaintEnd(&w);
    }
    VisuPaintBegin(&w, CMD_SET_PEN);
    VisuPaintU32(&w, 0);
    VisuPaintColor(&w, 0xFF000000u);
    VisuPaintU16(&w, 1);
    VisuPaintEnd(&w);
    FillColor(&w, TESTAPP_VISU_BACKGROUND);
    Rectangle(&w, 0, 0, (int16_t)(c->Width - 1), (int16_t)(c->Height - 1));
    FillColor(&w, c->bToggled ? TESTAPP_VISU_COLOUR_B : TESTAPP_VISU_COLOUR_A);
    Rectangle(&w, TESTAPP_VISU_RECT_X1, TESTAPP_VISU_RECT_Y1, TESTAPP_VISU_RECT_X2, TESTAPP_VISU_RECT_Y2);
    Text(&w, c->Frames);
    /* The whole client area changed: shown as drawn (flag 1), not restored from a background. */
    VisuPaintBegin(&w, CMD_INVALIDATE_RECTANGLE);
    VisuPaintRect(&w, 0, 0, (int16_t)(c->Width - 1), (int16_t)(c->Height - 1));
    VisuPaintU32(&w, 1);
    VisuPaintEnd(&w);
    VisuPaintBufferPublish(&c->Buffer, &w);
    c->Frames++;
    TestAppVisuFrames++;
}

static void WriteFrames(void) {
    uint32_t i;
    for (i = 0; i < TESTAPP_VISU_CLIENTS; ++i) {
        TestAppVisuClient* c = &TestAppVisuClients[i];
        if (c->IecId != 0 && VisuPaintBufferIsFree(&c->Buffer)) WriteFrame(c, TestAppVisuBuffers[i]);
    }
}

/* --- the first cycle ---------------------------------------------------------------------------- */

static void Configure(void) {
    vishconfigureeventbuffer_struct p;
    CopyName(p.szApplication);
    p.NumEntries = 32;
    p.ExtensionSize = 0;
    p.bCoalescing = 1;
    p.VishConfigureEventBuffer = 0xFFFFFFFFu;
    IEC_CALL(vishconfigureeventbuffer, &p);
    TestAppVisuConfigureResult = p.VishConfigureEventBuffer;
}

static void StartVisu(void) {
    vishstartvisu_struct p;
    p.VishStartVisu = -1;
    if (TESTAPP_VISU_START == 1) {
        s_startInfo.Size = VISH_START_VISU_INFO_SIZE_SHORT;
        s_startInfo.X = 0;
        s_startInfo.Y = 0;
        s_startInfo.Width = TESTAPP_VISU_WIDTH;
        s_startInfo.Height = TESTAPP_VISU_HEIGHT;
        s_startInfo.pszApplication = __iec_application_name;
        p.Mode = VISH_RESTART_TARGETVISU;
        p.pArgument = &s_startInfo;
        p.phTargetVisu = &s_hTargetVisu;
    } else {
        p.Mode = VISH_START_WEBVISU;
        p.pArgument = 0;
        p.phTargetVisu = 0;
    }
    IEC_CALL(vishstartvisu, &p);
    TestAppVisuStartResult = p.VishStartVisu;
}

void TestAppVisuGlobalInit(void) {
    uint32_t i, k;
    TestAppVisuCycles = 0;
    TestAppVisuFrames = 0;
    TestAppVisuToggles = 0;
    TestAppVisuOffers = 0;
    TestAppVisuRefused = 0;
    TestAppVisuClosed = 0;
    TestAppVisuConfigureResult = 0xFFFFFFFFu;
    TestAppVisuStartResult = -1;
    TestAppVisuStopResult = -1;
    s_hTargetVisu = (void*)-1;
    for (k = 0; k < TESTAPP_VISU_EVENT_KINDS; ++k) TestAppVisuEventCounts[k] = 0;
    for (i = 0; i < TESTAPP_VISU_CLIENTS; ++i) TestAppVisuClients[i].IecId = 0;
}

void TestAppVisuTask(void* pParams) {
    const IecTaskCodeParams* params = (const IecTaskCodeParams*)pParams;
    if ((params->pTaskDesc->State & IEC_TASK_STATE_APP_NOT_RUNNING) != 0) return;
    if (TestAppVisuCycles++ == 0) {
        Configure();
        if (TESTAPP_VISU_START != 0) StartVisu();
    }
    ManageClients();
    FetchEvents();
    WriteFrames();
}
