/* The records that an application's visualisation code and the runtime's visualisation handler
 * and bitmap pool hand each other in memory on this host: the paint buffer and the head of its
 * commands, the event record in its short and long form, the record that offers a new client,
 * the start description of a target visualisation, the limits of a typed value, the parameter
 * records of the IEC functions of both components and of the target visualisation, and the
 * records of the user-management events that the visualisation service group posts to the
 * application.
 *
 * Part of the host ABI (IecAbi.h includes it): plain C, <stddef.h> and <stdint.h> only, every
 * pointer pointer-sized, natural alignment. Sizes that IEC code writes into a record's own size
 * field are the sizeof of the record on this host (VISU_EVENT_SIZE_SHORT and _LONG,
 * VISH_CREATION_INFO_SIZE_FULL, VISH_START_VISU_INFO_SIZE_*), never constants of another host.
 * The paint commands inside a buffer are bytes in their own layout (see VisuPaintWriter.h of the
 * tests); only the head of each command is described here.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define IECABIVISU_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define IECABIVISU_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* An IEC STRING(80) inside a parameter record: 80 characters and the terminator. */
#define IEC_STRING80_SIZE 81

/* ------------------------------------------------------------------------------------------ */
/* Paint buffers                                                                               */

#define VISU_PAINTBUFFER_MARKER0 0x12
#define VISU_PAINTBUFFER_MARKER1 0xBD

/* The head of a client's paint buffer. It belongs to the application: its visualisation code
 * writes a complete set of commands, then sets ulReady to 1; the client that took the buffer
 * clears it with an atomic add of -1 when it is done, and only then does the code write the
 * next set. ulReady is read and changed with atomic operations only. */
typedef struct VisuPaintBuffer {
    uint8_t abyMarker[2];       /* VISU_PAINTBUFFER_MARKER0, VISU_PAINTBUFFER_MARKER1 */
    uint8_t byReserved;
    uint8_t bySwapped;          /* non-zero: values inside the commands are in the other byte order */
    uint32_t ulReady;           /* 1: a new set waits; 0: consumed */
    int32_t iNumCommands;
    uint32_t ulDataSize;        /* bytes of command data from pFirstCommand on */
    const void* pFirstCommand;  /* 4-aligned; commands follow each other without a gap */
} VisuPaintBuffer;

/* The head of one paint command: the size of the whole command (head included), then its id;
 * the payload follows. */
typedef struct VisuPaintCommandHead {
    uint32_t ulSize;
    uint32_t ulCommandId;
} VisuPaintCommandHead;
#define VISU_PAINTCOMMAND_HEAD_SIZE 8
#define VISU_PAINTCOMMAND_MAX_ID 98

/* ------------------------------------------------------------------------------------------ */
/* Events                                                                                      */

/* VisuEvent.EventType values in use. */
#define VISU_EVENT_PAINT 1                /* plain paint request, never queued */
#define VISU_EVENT_MOUSE_DOWN 2           /* Param1: point, x in the high and y in the low 16 bits */
#define VISU_EVENT_MOUSE_UP 4
#define VISU_EVENT_MOUSE_DBLCLICK 8
#define VISU_EVENT_MOUSE_MOVE 16          /* coalesced */
#define VISU_EVENT_KEY_DOWN 128           /* Param1: key code, Param2: 1 shift, 2 alt, 4 ctrl */
#define VISU_EVENT_KEY_UP 256
#define VISU_EVENT_CHAR 257               /* Param1: 16-bit character */
#define VISU_EVENT_EDIT_CLOSED 512
#define VISU_EVENT_TOOLTIP 513            /* a paint-data call with it hands out no buffer */
#define VISU_EVENT_FILE_DIALOG 514
#define VISU_EVENT_CLIENT_SIZE 516        /* coalesced */
#define VISU_EVENT_CLIENT_REQUEST 517
#define VISU_EVENT_TEXT_MEASURED 518
#define VISU_EVENT_CHARS_MEASURED 519
#define VISU_EVENT_FILE_TRANSFER_DONE 528 /* Param1: transfer id, Param2: result of the copy */
#define VISU_EVENT_FILE_STREAMING 530
#define VISU_EVENT_CLIENT_FILE_FAILED 531
#define VISU_EVENT_PRINT_STARTED 1024
#define VISU_EVENT_GESTURE_FIRST 2049
#define VISU_EVENT_TOUCH_MOVE 2053        /* coalesced */
#define VISU_EVENT_TOUCH_LAST 2055        /* coalesced */
#define VISU_EVENT_TOUCH_FIRST 4097
#define VISU_EVENT_INVALIDATE 0x100000
#define VISU_EVENT_TIMING 0x200000

/* EventExtensionSize: the low 24 bits are the size; this bit marks heap memory that the event
 * owns and that is freed with it (the receiver owns it once the event was posted). */
#define VISU_EVENT_EXTENSION_SIZE_MASK 0xFFFFFFu
#define VISU_EVENT_EXTENSION_OWNED 0x1000000u

typedef struct VisuEventRect {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
} VisuEventRect;

/* The short form. Size is VISU_EVENT_SIZE_SHORT. */
typedef struct VisuEvent {
    int16_t Size;
    uint16_t wReserved;
    int32_t EventType;
    uint32_t Param1;
    uint32_t Param2;
    int32_t ClientId;             /* the posting client, -1 none */
    uint32_t EventExtensionSize;  /* see VISU_EVENT_EXTENSION_* */
    void* pEventExtension;
    uint8_t byInput;              /* 0 plain paint request, 1 carries input */
    uint8_t byReserved;
    VisuEventRect Rect;
    uint16_t wReserved2;
    uint32_t dwReserved3;
} VisuEvent;

/* The long form: the short one and an id stack of two words. Size is VISU_EVENT_SIZE_LONG. */
typedef struct VisuEvent2 {
    int16_t Size;
    uint16_t wReserved;
    int32_t EventType;
    uint32_t Param1;
    uint32_t Param2;
    int32_t ClientId;
    uint32_t EventExtensionSize;
    void* pEventExtension;
    uint8_t byInput;
    uint8_t byReserved;
    VisuEventRect Rect;
    uint16_t wReserved2;
    uint32_t dwReserved3;
    uint32_t IdStack[2];
} VisuEvent2;

#define VISU_EVENT_SIZE_SHORT ((int16_t)sizeof(VisuEvent))
#define VISU_EVENT_SIZE_LONG ((int16_t)sizeof(VisuEvent2))

/* A queued event handed out by vishgetcurrentevent2 carries its queue's inline extension data
 * (the size its application configured) directly behind it. */
#define VISU_EVENT2_INLINE_EXTENSION(pEvent2) ((uint8_t*)(pEvent2) + sizeof(VisuEvent2))

/* Extension data a client posts with an event (copied into the queue entry). */
typedef struct VisuEventExtension {
    uint32_t ulSize;
    const void* pData;
} VisuEventExtension;

/* ------------------------------------------------------------------------------------------ */
/* Clients                                                                                     */

/* A tag a client brings along at registration; copied unchanged. */
#define VISH_CLIENT_TAG_SIZE 44
#define VISH_MAX_CLIENT_TAGS 3
typedef struct VishClientTag {
    uint8_t abyData[VISH_CLIENT_TAG_SIZE];
} VishClientTag;

/* ClientType bits: exempt from the time-out; a client that fetches its paint data several times
 * a second (a browser's page), which counts as gone after the shorter time-out of such clients. */
#define VISH_CLIENT_TYPE_NO_TIMEOUT 0x100000u
#define VISH_CLIENT_TYPE_POLLING 0x200000u

/* How the visualisation code learns of a new client. Size in: VISH_CREATION_INFO_SIZE_FULL for
 * the full record; any other value marks the short form, which gets Size, ExternId and
 * ClientType only (Size becomes VISH_CREATION_INFO_SIZE_SHORT). */
typedef struct VishClientCreationInfo {
    int16_t Size;
    int32_t ExternId;        /* out: the client's id, or an IEC client id to remove */
    uint32_t ClientType;     /* out */
    uint32_t MaxTags;        /* in: tag records the array at pTags takes */
    uint32_t NumTags;        /* out */
    VishClientTag* pTags;    /* in: the caller's array */
} VishClientCreationInfo;
#define VISH_CREATION_INFO_SIZE_FULL ((int16_t)sizeof(VishClientCreationInfo))
#define VISH_CREATION_INFO_SIZE_SHORT ((int16_t)12)

/* vishhavetomanageclients(2) results. */
#define VISH_MANAGE_NOTHING 0
#define VISH_MANAGE_REMOVE_CLIENT 1
#define VISH_MANAGE_NEW_CLIENT 2
#define VISH_MANAGE_UNKNOWN_APPLICATION 256

/* vishsetclientdata: ExternId that closes the IEC client named by ClientId. */
#define VISH_EXTERNID_CLOSED (-2)
/* ClientId that refuses a client. */
#define VISH_IEC_CLIENT_REFUSED (-1)

/* ------------------------------------------------------------------------------------------ */
/* Typed values (vishwritevalueifvalid, vishprintf)                                            */

#define VISU_TYPE_BOOL 0
#define VISU_TYPE_INT 1
#define VISU_TYPE_BYTE 2
#define VISU_TYPE_WORD 3
#define VISU_TYPE_DINT 4
#define VISU_TYPE_DWORD 5
#define VISU_TYPE_REAL 6
#define VISU_TYPE_TIME 7
#define VISU_TYPE_STRING 8
#define VISU_TYPE_SINT 14
#define VISU_TYPE_USINT 15
#define VISU_TYPE_UINT 16
#define VISU_TYPE_UDINT 17
#define VISU_TYPE_DATE 18
#define VISU_TYPE_TIME_OF_DAY 19
#define VISU_TYPE_DATE_AND_TIME 20
#define VISU_TYPE_LREAL 22
#define VISU_TYPE_LINT 26
#define VISU_TYPE_ULINT 27
#define VISU_TYPE_LWORD 28

/* Limits of vishwritevalueifvalid: pointers to values of the destination's type, or null. */
typedef struct VisuValueLimits {
    int16_t Version;
    const void* pMinimum;
    const void* pMaximum;
    uint32_t MaxStringSize;  /* bytes of a STRING destination; read from Version 2 on */
} VisuValueLimits;
/* A STRING destination without a Version 2 limits record is a STRING(80). */
#define VISU_DEFAULT_STRING_SIZE IEC_STRING80_SIZE

/* vishwritevalueifvalid results. */
#define VISU_WRITE_OK 0
#define VISU_WRITE_INVALID 1
#define VISU_WRITE_NO_TEXT 2
#define VISU_WRITE_BELOW_MINIMUM 52
#define VISU_WRITE_ABOVE_MAXIMUM 53

/* ------------------------------------------------------------------------------------------ */
/* Starting visualisations                                                                     */

/* vishstartvisu modes. */
#define VISH_START_TARGETVISU 1
#define VISH_START_WEBVISU 2
#define VISH_RESTART_TARGETVISU 3
#define VISH_STOP_TARGETVISU 4
#define VISH_RESTART_TARGETVISU2 5
#define VISH_STOP_WEBVISU 6

/* Start description of a target visualisation. Size: at least VISH_START_VISU_INFO_SIZE_SHORT
 * (the record up to the application name); VISH_START_VISU_INFO_SIZE_EXTENDED adds the four
 * words, which pass unchanged to the target visualisation. */
typedef struct VishStartVisuInfo {
    int16_t Size;
    int16_t X;
    int16_t Y;
    int16_t Width;
    int16_t Height;
    const char* pszApplication;
    uint16_t AntiAliasingMode;
    uint16_t wReserved1;
    uint16_t wReserved2;
    uint16_t OptionFlags;
} VishStartVisuInfo;
#define VISH_START_VISU_INFO_SIZE_SHORT ((int16_t)offsetof(VishStartVisuInfo, AntiAliasingMode))
#define VISH_START_VISU_INFO_SIZE_EXTENDED ((int16_t)sizeof(VishStartVisuInfo))

/* ------------------------------------------------------------------------------------------ */
/* Parameter records of the visualisation handler's IEC functions (result last)               */

typedef struct vishhavetomanageclients_struct {
    VishClientCreationInfo* pCreationInfo;
    char szApplication[IEC_STRING80_SIZE];
    int16_t VishHaveToManageClients;
} vishhavetomanageclients_struct;
typedef vishhavetomanageclients_struct vishhavetomanageclients2_struct;

typedef struct vishsetclientdata_struct {
    int32_t ExternId;
    int16_t ClientId;
    VisuPaintBuffer* pPaintBuffer;
    char szApplication[IEC_STRING80_SIZE];
} vishsetclientdata_struct;

typedef struct vishgetclientid_struct {
    int32_t ExternId;
    int16_t VishGetClientId;
} vishgetclientid_struct;

typedef struct vishconfigureeventbuffer_struct {
    char szApplication[IEC_STRING80_SIZE];
    uint16_t NumEntries;
    uint16_t ExtensionSize;
    uint8_t bCoalescing;
    uint32_t VishConfigureEventBuffer;
} vishconfigureeventbuffer_struct;

typedef struct vishgetcurrentevent_struct {
    char szApplication[IEC_STRING80_SIZE];
    VisuEvent VishGetCurrentEvent;
} vishgetcurrentevent_struct;

typedef struct vishgetcurrentevent2_struct {
    const char* pszApplication;
    VisuEvent2* VishGetCurrentEvent2;
} vishgetcurrentevent2_struct;

typedef struct vishfillcurrentevent_struct {
    char szApplication[IEC_STRING80_SIZE];
    VisuEvent* pEvent;
    int16_t VishFillCurrentEvent;
} vishfillcurrentevent_struct;

typedef struct vishremovecurrentevent_struct {
    char szApplication[IEC_STRING80_SIZE];
} vishremovecurrentevent_struct;

typedef struct vishbufferprintf_struct {
    const char* pszFormat;
    const void* pValue;
    uint32_t TypeClass;
    char* pBuffer;
    uint32_t BufferSize;
    int16_t VishBufferPrintf;
} vishbufferprintf_struct;

typedef struct vishbufferprintfw_struct {
    const char* pszFormat;
    const void* pValue;
    uint32_t TypeClass;
    uint16_t* pBuffer;
    uint32_t BufferSize;  /* in 16-bit characters */
    int16_t VishBufferPrintfW;
} vishbufferprintfw_struct;

typedef struct vishprintf_struct {
    const char* pszFormat;
    const void* pValue;
    uint32_t TypeClass;
    char* VishPrintf;  /* valid until this task's next call */
} vishprintf_struct;

typedef struct vishprintfw_struct {
    const char* pszFormat;
    const void* pValue;
    uint32_t TypeClass;
    uint16_t* VishPrintfW;  /* valid until this task's next call */
} vishprintfw_struct;

typedef struct vishwritevalueifvalid_struct {
    const char* pszText;
    void* pDestination;
    int16_t TypeClass;
    const VisuValueLimits* pLimits;
    int16_t VishWriteValueIfValid;
} vishwritevalueifvalid_struct;

typedef struct vishstartvisu_struct {
    uint32_t Mode;
    void* pArgument;       /* VishStartVisuInfo*, a page name, or a handle (mode 4) */
    void** phTargetVisu;   /* the caller's target-visualisation handle (modes 3 and 5) */
    int16_t VishStartVisu;
} vishstartvisu_struct;

/* ------------------------------------------------------------------------------------------ */
/* Parameter records of the bitmap pool's IEC functions                                        */

typedef struct bmppoolregister_struct {
    const char* pszName;
    const char* pszPath;
    uint32_t BmpPoolRegister;
} bmppoolregister_struct;

typedef struct bmppoolunregister_struct {
    const char* pszName;
    uint32_t BmpPoolUnregister;
} bmppoolunregister_struct;

/* ------------------------------------------------------------------------------------------ */
/* Parameter records of the target visualisation's IEC functions                                */

/* An instance handle as IEC code keeps it: the address of the instance (vishstartvisu's handle). */
typedef struct targetvisunotify_struct {
    void* hTargetVisu;
    uint32_t ulNotification;  /* 1: run an update cycle at once */
    uint32_t ulReserved;
    uint32_t TargetVisuNotify;
} targetvisunotify_struct;

typedef struct targetvisufindbyid_struct {
    uint32_t ulClientId;
    uint32_t ulResult;        /* out: 0 found, 16 none */
    void* TargetVisuFindById; /* out: the instance, or (void*)-1 */
} targetvisufindbyid_struct;

typedef struct targetvisucyclic_struct {
    void* hTargetVisu;
    uint32_t TargetVisuCyclic;
} targetvisucyclic_struct;

/* ------------------------------------------------------------------------------------------ */
/* User management of the visualisation: the events of the visualisation service group          */

/* The visualisation's user management runs in the application: it registers callbacks on these
 * events of the visualisation service group (provider VISU_SERVER_CMPID); the runtime fills the
 * request's values in, posts the event, and sends back what the callback left. A callback that
 * answers sets bHandled. The meaning of the values and the layout of the user records belong to
 * the application. "Value n" is the first u32 of request tag n, 0 when the tag is absent. */
#define VISU_SERVER_CMPID 87
#define VISU_USERMGMT_EVT_GETUSERCOUNT 0x10001
#define VISU_USERMGMT_EVT_GETUSERS 0x10002
#define VISU_USERMGMT_EVT_CHECKCHANGEUSER 0x10003
#define VISU_USERMGMT_EVT_GETSETDB 0x10004
#define VISU_USERMGMT_RECORD_SIZE 504

typedef struct VisuUserMgmtGetUserCountParam {
    const void* pRequest;  /* content of request tag 1 (its length is not passed) */
    uint32_t ulValue2;
    uint32_t ulValue3;     /* echoed in the reply */
    uint32_t ulUserCount;  /* out */
    uint32_t ulResult;     /* out */
    uint8_t bHandled;      /* out */
} VisuUserMgmtGetUserCountParam;

typedef struct VisuUserMgmtGetUsersParam {
    const void* pRequest;
    uint32_t ulValue2;
    uint32_t ulValue3;
    uint32_t ulFirstUser;  /* value 4 */
    uint32_t ulLastUser;   /* value 5 */
    void* pUsers;          /* room for ulNumUsers records of VISU_USERMGMT_RECORD_SIZE bytes */
    uint32_t ulNumUsers;
    uint32_t ulResult;     /* out */
    uint8_t bHandled;      /* out */
} VisuUserMgmtGetUsersParam;

typedef struct VisuUserMgmtCheckChangeUserParam {
    const void* pRequest;
    uint32_t ulValue2;
    uint32_t ulValue3;
    uint32_t ulValue6;
    uint32_t ulValue7;
    uint32_t ulValue8;
    void* pUser;           /* the record inside request tag 9 (from its offset 4), null without one */
    uint32_t ulUserWord;   /* the first u32 of tag 9 */
    uint32_t ulResult;     /* out */
    uint32_t ulAnswer2;    /* out */
    uint8_t bHandled;      /* out */
} VisuUserMgmtCheckChangeUserParam;

typedef struct VisuUserMgmtGetSetDBParam {
    const void* pRequest;
    uint32_t ulValue2;     /* in and out */
    uint32_t ulValue3;
    uint32_t ulValue6;
    uint32_t ulResult;     /* out */
    uint8_t bHandled;      /* out */
} VisuUserMgmtGetSetDBParam;

/* ------------------------------------------------------------------------------------------ */
/* Layout checks (LP64)                                                                        */

#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
IECABIVISU_STATIC_ASSERT(offsetof(VisuPaintBuffer, bySwapped) == 3, "paint buffer");
IECABIVISU_STATIC_ASSERT(offsetof(VisuPaintBuffer, ulReady) == 4, "paint buffer");
IECABIVISU_STATIC_ASSERT(offsetof(VisuPaintBuffer, iNumCommands) == 8, "paint buffer");
IECABIVISU_STATIC_ASSERT(offsetof(VisuPaintBuffer, ulDataSize) == 12, "paint buffer");
IECABIVISU_STATIC_ASSERT(offsetof(VisuPaintBuffer, pFirstCommand) == 16, "paint buffer");
IECABIVISU_STATIC_ASSERT(sizeof(VisuPaintBuffer) == 24, "paint buffer");
IECABIVISU_STATIC_ASSERT(sizeof(VisuPaintCommandHead) == VISU_PAINTCOMMAND_HEAD_SIZE, "command head");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, EventType) == 4, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, Param1) == 8, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, Param2) == 12, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, ClientId) == 16, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, EventExtensionSize) == 20, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, pEventExtension) == 24, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, byInput) == 32, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent, Rect) == 34, "VisuEvent");
IECABIVISU_STATIC_ASSERT(sizeof(VisuEvent) == 48, "VisuEvent");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent2, Rect) == offsetof(VisuEvent, Rect), "VisuEvent2");
IECABIVISU_STATIC_ASSERT(offsetof(VisuEvent2, IdStack) == sizeof(VisuEvent), "VisuEvent2");
IECABIVISU_STATIC_ASSERT(sizeof(VisuEvent2) == 56, "VisuEvent2");
IECABIVISU_STATIC_ASSERT(sizeof(VisuEventExtension) == 16, "extension record");
IECABIVISU_STATIC_ASSERT(sizeof(VishClientTag) == 44, "client tag");
IECABIVISU_STATIC_ASSERT(offsetof(VishClientCreationInfo, ExternId) == 4, "creation info");
IECABIVISU_STATIC_ASSERT(offsetof(VishClientCreationInfo, ClientType) == 8, "creation info");
IECABIVISU_STATIC_ASSERT(offsetof(VishClientCreationInfo, MaxTags) == 12, "creation info: the short form ends here");
IECABIVISU_STATIC_ASSERT(offsetof(VishClientCreationInfo, pTags) == 24, "creation info");
IECABIVISU_STATIC_ASSERT(sizeof(VishClientCreationInfo) == 32, "creation info");
IECABIVISU_STATIC_ASSERT(sizeof(VisuValueLimits) == 32, "limits");
IECABIVISU_STATIC_ASSERT(offsetof(VishStartVisuInfo, pszApplication) == 16, "start info");
IECABIVISU_STATIC_ASSERT(sizeof(VishStartVisuInfo) == 32, "start info");
IECABIVISU_STATIC_ASSERT(offsetof(vishhavetomanageclients_struct, szApplication) == 8, "vishhavetomanageclients");
IECABIVISU_STATIC_ASSERT(offsetof(vishhavetomanageclients_struct, VishHaveToManageClients) == 90, "vishhavetomanageclients");
IECABIVISU_STATIC_ASSERT(offsetof(vishsetclientdata_struct, pPaintBuffer) == 8, "vishsetclientdata");
IECABIVISU_STATIC_ASSERT(offsetof(vishsetclientdata_struct, szApplication) == 16, "vishsetclientdata");
IECABIVISU_STATIC_ASSERT(offsetof(vishgetclientid_struct, VishGetClientId) == 4, "vishgetclientid");
IECABIVISU_STATIC_ASSERT(offsetof(vishconfigureeventbuffer_struct, NumEntries) == 82, "vishconfigureeventbuffer");
IECABIVISU_STATIC_ASSERT(offsetof(vishconfigureeventbuffer_struct, bCoalescing) == 86, "vishconfigureeventbuffer");
IECABIVISU_STATIC_ASSERT(offsetof(vishconfigureeventbuffer_struct, VishConfigureEventBuffer) == 88, "vishconfigureeventbuffer");
IECABIVISU_STATIC_ASSERT(offsetof(vishgetcurrentevent_struct, VishGetCurrentEvent) == 88, "vishgetcurrentevent");
IECABIVISU_STATIC_ASSERT(offsetof(vishfillcurrentevent_struct, pEvent) == 88, "vishfillcurrentevent");
IECABIVISU_STATIC_ASSERT(offsetof(vishfillcurrentevent_struct, VishFillCurrentEvent) == 96, "vishfillcurrentevent");
IECABIVISU_STATIC_ASSERT(offsetof(vishbufferprintf_struct, TypeClass) == 16, "vishbufferprintf");
IECABIVISU_STATIC_ASSERT(offsetof(vishbufferprintf_struct, pBuffer) == 24, "vishbufferprintf");
IECABIVISU_STATIC_ASSERT(offsetof(vishbufferprintf_struct, VishBufferPrintf) == 36, "vishbufferprintf");
IECABIVISU_STATIC_ASSERT(offsetof(vishprintf_struct, VishPrintf) == 24, "vishprintf");
IECABIVISU_STATIC_ASSERT(offsetof(vishwritevalueifvalid_struct, TypeClass) == 16, "vishwritevalueifvalid");
IECABIVISU_STATIC_ASSERT(offsetof(vishwritevalueifvalid_struct, pLimits) == 24, "vishwritevalueifvalid");
IECABIVISU_STATIC_ASSERT(offsetof(vishwritevalueifvalid_struct, VishWriteValueIfValid) == 32, "vishwritevalueifvalid");
IECABIVISU_STATIC_ASSERT(offsetof(vishstartvisu_struct, pArgument) == 8, "vishstartvisu");
IECABIVISU_STATIC_ASSERT(offsetof(vishstartvisu_struct, VishStartVisu) == 24, "vishstartvisu");
IECABIVISU_STATIC_ASSERT(offsetof(bmppoolregister_struct, BmpPoolRegister) == 16, "bmppoolregister");
IECABIVISU_STATIC_ASSERT(offsetof(targetvisunotify_struct, ulNotification) == 8, "targetvisunotify");
IECABIVISU_STATIC_ASSERT(offsetof(targetvisunotify_struct, TargetVisuNotify) == 16, "targetvisunotify");
IECABIVISU_STATIC_ASSERT(offsetof(targetvisufindbyid_struct, TargetVisuFindById) == 8, "targetvisufindbyid");
IECABIVISU_STATIC_ASSERT(offsetof(targetvisucyclic_struct, TargetVisuCyclic) == 8, "targetvisucyclic");
IECABIVISU_STATIC_ASSERT(offsetof(bmppoolunregister_struct, BmpPoolUnregister) == 8, "bmppoolunregister");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtGetUserCountParam, bHandled) == 24, "user count");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtGetUsersParam, pUsers) == 24, "users");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtGetUsersParam, bHandled) == 40, "users");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtCheckChangeUserParam, pUser) == 32, "check user");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtCheckChangeUserParam, bHandled) == 52, "check user");
IECABIVISU_STATIC_ASSERT(offsetof(VisuUserMgmtGetSetDBParam, bHandled) == 24, "user database");
#endif

#undef IECABIVISU_STATIC_ASSERT

#ifdef __cplusplus
}
#endif
