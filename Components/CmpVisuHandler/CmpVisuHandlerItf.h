// The visualisation handler: the meeting point of visualisation clients (the target
// visualisation, browsers through the visualisation service group, other processes) and the
// visualisation code of the IEC applications.
//
// A client registers for an application and gets a VishClientId. The application's visualisation
// code polls the handler (vishhavetomanageclients), takes each new client over with an IEC client
// id and a paint buffer of its own (vishsetclientdata), reads the client's input from its
// application's event queue and fills the paint buffer, which the client takes while the buffer's
// ready flag is 1 (VishGetPaintData2) and gives back (VishReleasePaintBuffer). An application's
// record, with its event queue, is created or emptied when the application is downloaded.
//
// The records shared with IEC code (paint buffer, events, creation info, parameter records) are
// those of the host ABI, IecAbiVisu.h. Besides clients and events the component formats values
// for the visualisation code, reads typed values from text (vishwritevalueifvalid), copies files
// for the clients, and starts and stops visualisations (vishstartvisu).
#pragma once

#include "CmpStd.h"
#include "IecAbi.h"
#include "SysGraphicItf.h"

inline constexpr RTS_UI32 CMPID_CmpVisuHandler = 84;
inline constexpr RTS_UI32 CMP_VERSION_CmpVisuHandler = 0x03050000;
inline constexpr const char* VISH_CMP_NAME = "CmpVisuHandler";
// Version of the IEC functions; two of them have their own signature and version.
inline constexpr RTS_UI32 VISH_IEC_VERSION = 0x03050600;
inline constexpr RTS_UI32 VISH_IEC_VERSION_EVENTS = 0x03050E00;
inline constexpr RTS_UI32 VISH_SIGNATURE_GETCURRENTEVENT2 = 0x78BEBA0E;
inline constexpr RTS_UI32 VISH_SIGNATURE_CONFIGUREEVENTBUFFER = 0x44C4FEA3;

// [CmpVisuHandler] ExecuteScannerTest: non-zero runs the literal scanner's self-test at start.
inline constexpr const char* VISH_SETTINGS_SECTION = "CmpVisuHandler";
inline constexpr const char* VISH_KEY_EXECUTE_SCANNER_TEST = "ExecuteScannerTest";
// [CmpVisuHandler] ClientTimeoutMs: a client without a touching call for longer than this is
// removed at the next registration or removal; 0 or less: the default.
inline constexpr const char* VISH_KEY_CLIENT_TIMEOUT = "ClientTimeoutMs";
inline constexpr RTS_I32 VISH_DEFAULT_CLIENT_TIMEOUT_MS = 60000;
// [CmpVisuHandler] PollingClientTimeoutMs: the same for clients that registered as polling ones
// (VISH_CLIENT_TYPE_POLLING, a browser's page): one that has not fetched for this long has gone
// without a goodbye, and its place goes to the next client; never longer than ClientTimeoutMs.
inline constexpr const char* VISH_KEY_POLLING_CLIENT_TIMEOUT = "PollingClientTimeoutMs";
inline constexpr RTS_I32 VISH_DEFAULT_POLLING_CLIENT_TIMEOUT_MS = 3000;

// Registration of an application's clients begins with this text (any case): the first
// application of the application manager stands for it.
inline constexpr const char* VISH_USE_FIRST_APPLICATION = "$$USE_FIRST_APPLICATION$$";

// --- clients -----------------------------------------------------------------------------------
typedef RTS_I32 VishClientId;
inline constexpr VishClientId VISH_NO_CLIENT = -1;

// VishRegisterClient(2) answers a new id (never negative) or one of these.
inline constexpr RTS_I32 VISH_REGISTER_NO_APPLICATION = -3;  // the application was never downloaded
inline constexpr RTS_I32 VISH_REGISTER_NOT_STORED = -4;      // no memory for the client
inline constexpr RTS_I32 VISH_REGISTER_TOO_MANY_TAGS = -5;   // more than VISH_MAX_CLIENT_TAGS

// VishIsRegistered answers.
inline constexpr RTS_I32 VISH_REGISTERED = 0;          // taken over by the visualisation code
inline constexpr RTS_I32 VISH_REGISTERED_REFUSED = -1;  // refused; the client is removed by the call
inline constexpr RTS_I32 VISH_REGISTERED_PENDING = -2;  // not yet taken over
inline constexpr RTS_I32 VISH_REGISTERED_UNKNOWN = -3;

// Results of the paint-data and event functions beside the common codes.
inline constexpr RTS_RESULT VISH_ERR_UNKNOWN_CLIENT = 0xFFFF;
inline constexpr RTS_RESULT VISH_ERR_NO_EVENT_BUFFER = 1;
inline constexpr RTS_RESULT VISH_ERR_EXTENSION_SIZE = 54;
// VishReleasePaintBuffer answers.
inline constexpr RTS_RESULT VISH_RELEASE_NOT_READY = 1;
inline constexpr RTS_RESULT VISH_RELEASE_UNKNOWN_CLIENT = 2;

// Every application's event queue is created with this many entries; one stays free.
inline constexpr RTS_UI32 VISH_DEFAULT_EVENT_ENTRIES = 20;

VishClientId VishRegisterClient(const char* pszApplication, RTS_UI32 ulClientType);
// VishRegisterClient2 for a caller that may wait for a place (a channel, a page) and the address
// it came from (IPv4, host order; 0 when none is known, the caller then counts as an address of
// its own): while the places are taken, the callers whose clients the application refused for
// want of a place wait in order. A place that frees goes to a caller of the address that holds
// the fewest places, of those to the one that has waited longest; the client of another is
// refused meanwhile, as the application refuses one for want of a place. Clients without a caller
// (VISH_NO_WAITER: the local window) are offered in the order they registered.
inline constexpr RTS_UI32 VISH_NO_WAITER = 0xFFFFFFFFu;
VishClientId VishRegisterClient4(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags, RTS_UI32 ulWaiter, RTS_UI32 ulAddress);
// VishRegisterClient4 without an address.
VishClientId VishRegisterClient3(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags, RTS_UI32 ulWaiter);
VishClientId VishRegisterClient2(const char* pszApplication, RTS_UI32 ulClientType, RTS_UI32 ulNumTags,
                                 const VishClientTag* pTags);
RTS_I32 VishIsRegistered(VishClientId clientId);
// The record stays until the visualisation code has closed its side (or the client times out).
void VishRemoveClient(VishClientId clientId);
// Posts the event (unless it is a plain paint request) and hands out the client's paint buffer
// while its ready flag is 1; *ppPaintBuffer is null otherwise.
RTS_RESULT VishGetPaintData(VisuEvent* pEvent, VisuPaintBuffer** ppPaintBuffer);
RTS_RESULT VishGetPaintData2(VisuEvent2* pEvent, const VisuEventExtension* pExtension,
                             VisuPaintBuffer** ppPaintBuffer);
RTS_RESULT VishReleasePaintBuffer(VishClientId clientId);
// 1 when the client exists and its IEC client id is this one (as 16-bit values), else 0.
RTS_I32 VishIsValidClientID(VishClientId clientId, RTS_I16 iecClientId);
// Named paint buffers do not exist here: always ERR_NOT_SUPPORTED.
RTS_RESULT VishSetupPaintBuffer(VishClientId clientId, const char* pszPaintBufferName);

// --- events ------------------------------------------------------------------------------------
VisuEvent* VishInitEventStruct(VisuEvent* pEvent);
VisuEvent2* VishInitEventStruct2(VisuEvent2* pEvent);
// A posted event with an extension of its own (VISU_EVENT_EXTENSION_OWNED) belongs to the queue;
// when the post fails it stays the poster's.
RTS_RESULT VishPostEvent(VisuEvent* pEvent);
RTS_RESULT VishPostEvent2(VisuEvent2* pEvent, const VisuEventExtension* pExtension);
// Posts VISU_EVENT_CLIENT_REQUEST with the flags; 1 when the application has no queue.
RTS_RESULT VishPostClientRequest(const char* pszApplication, RTS_UI32 ulFlags);
// The same for a caller of that IPv4 address (0: none), which the line of a refusal names.
RTS_RESULT VishPostClientRequest2(const char* pszApplication, RTS_UI32 ulFlags, RTS_UI32 ulAddress);

// --- files of clients ----------------------------------------------------------------------------
struct VishFileInfo {
    RTS_UI32 ulCrc;
    RTS_UI32 ulSize;
};

// Direction of a transfer: to the first file from the second, or from the first to the second.
inline constexpr RTS_UI32 VISH_TRANSFER_SECOND_TO_FIRST = 1;
inline constexpr RTS_UI32 VISH_TRANSFER_FIRST_TO_SECOND = 0;
// Flags: the completion event carries the first file's name as its extension.
inline constexpr RTS_UI32 VISH_TRANSFER_ATTACH_FIRST_NAME = 4;

struct VishFileTransferInfo {
    VishClientId ClientId;
    RTS_UI16 TransferId;
    RTS_UI32 Direction;
    const char* pszFirstFile;
    const char* pszSecondFile;
    RTS_UI32 Flags;
};

RTS_UI32 VishGetFileStreamingChunkSize(void);
RTS_RESULT VishFileTransferGetFileInfo(const char* pszFile, VishFileInfo* pInfo);
// Copies the file (creating the destination's directories) and posts VISU_EVENT_FILE_TRANSFER_DONE
// to the client with the result; answers the copy's result.
RTS_RESULT VishInitiateFileTransfer(const VishFileTransferInfo* pInfo);

// --- what vishstartvisu calls in other components (bound by name when called) ------------------
// The target visualisation's start record.
struct TargetVisuStartInfo {
    const char* ApplicationName;
    const SysGraphicRect* WindowRect;  // null: no rectangle
    RTS_UI16 AntiAliasingMode;
    RTS_UI16 Reserved1;
    RTS_UI16 Reserved2;
    RTS_UI16 OptionFlags;
    char StartVisualisation[40];
    char ClientName[32];
};

typedef RTS_RESULT (*PF_CREATE_TARGETVISU_INSTANCE)(const char* pszApplication, const SysGraphicRect* pWindowRect,
                                                    RTS_HANDLE* phInstance);
typedef RTS_RESULT (*PF_CREATE_TARGETVISU_INSTANCE2)(const TargetVisuStartInfo* pStartInfo, RTS_HANDLE* phInstance);
typedef RTS_RESULT (*PF_DESTROY_TARGETVISU_INSTANCE)(RTS_HANDLE hInstance);
typedef RTS_RESULT (*PF_WEBSERVER_REQUEST_RUNNING)(void);
typedef RTS_RESULT (*PF_WEBSERVER_RELEASE_RUNNING)(void);
typedef RTS_RESULT (*PF_WEBSERVER_SET_DEFAULT_PAGE)(const char* pszPage);

// --- IEC functions -------------------------------------------------------------------------------
extern "C" {
void vishhavetomanageclients(vishhavetomanageclients_struct* p);
void vishhavetomanageclients2(vishhavetomanageclients2_struct* p);
void vishsetclientdata(vishsetclientdata_struct* p);
void vishgetclientid(vishgetclientid_struct* p);
void vishconfigureeventbuffer(vishconfigureeventbuffer_struct* p);
void vishgetcurrentevent(vishgetcurrentevent_struct* p);
void vishgetcurrentevent2(vishgetcurrentevent2_struct* p);
void vishfillcurrentevent(vishfillcurrentevent_struct* p);
void vishremovecurrentevent(vishremovecurrentevent_struct* p);
void vishbufferprintf(vishbufferprintf_struct* p);
void vishbufferprintfw(vishbufferprintfw_struct* p);
void vishprintf(vishprintf_struct* p);
void vishprintfw(vishprintfw_struct* p);
void vishwritevalueifvalid(vishwritevalueifvalid_struct* p);
void vishstartvisu(vishstartvisu_struct* p);

RTS_RESULT CmpVisuHandler__Entry(ComponentEntryRecord* pRecord);
}
