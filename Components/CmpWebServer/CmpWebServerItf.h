// The runtime's HTTP and HTTPS server. It serves the files of the visualisation directory, the
// images of the bitmap pool and, through the URL handler of the web-visualisation component,
// the web visualisation. It runs while at least one user asks for it (WebServerRequestRunning,
// WebServerReleaseRunning) or from start-up, by [CmpWebServer] StartupType. One task,
// "WebServerTask", serves every connection, plain and TLS alike, through the socket objects'
// interface: the TLS socket class does handshake and encryption inside the same calls.
//
// URL handlers of other components see the records below: they run on "WebServerTask" while it
// holds the connection pool's lock, answer before they return, and keep no reference to the
// records or their buffers afterwards.
#pragma once

#include "CmpStd.h"
#include "SysSocketItf.h"

#include <cstdarg>

inline constexpr RTS_UI32 CMPID_CmpWebServer = 113;
inline constexpr RTS_UI32 CMP_VERSION_CmpWebServer = 0x03050800;
inline constexpr const char* WEBSERVER_CMP_NAME = "CmpWebServer";

// ---------------------------------------------------------------------------------------------
// Settings ([CmpWebServer])

inline constexpr const char* WEBSERVER_SETTINGS_SECTION = "CmpWebServer";
inline constexpr const char* WEBSERVER_KEY_STARTUP_TYPE = "StartupType";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_STARTUP_TYPE = 2;
inline constexpr const char* WEBSERVER_KEY_ENABLE_LOGGER = "EnableLogger";
inline constexpr const char* WEBSERVER_KEY_LOG_FILTER = "LogFilter";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_LOG_FILTER = 0x7FFFFFFF;
inline constexpr const char* WEBSERVER_KEY_URL = "URL";
inline constexpr const char* WEBSERVER_KEY_PORT = "WebServerPortNr";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_PORT = 8080;
inline constexpr const char* WEBSERVER_KEY_SECURE_PORT = "WebServerSecurePortNr";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_SECURE_PORT = 443;
inline constexpr const char* WEBSERVER_KEY_ROOT = "FileUploadDirectory";
inline constexpr const char* WEBSERVER_DEFAULT_ROOT = "$PlcLogic$/$visu$";
inline constexpr const char* WEBSERVER_KEY_TASK_INTERVAL = "TaskInterval";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_TASK_INTERVAL = 20;
inline constexpr const char* WEBSERVER_KEY_TASK_PRIORITY = "TaskPriority";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_TASK_PRIORITY = 80;
inline constexpr const char* WEBSERVER_KEY_MEMORY_TYPE = "WebServerMemoryType";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_MEMORY_TYPE = 1;
inline constexpr const char* WEBSERVER_KEY_CONNECTION_TYPE = "ConnectionType";
inline constexpr const char* WEBSERVER_KEY_LOCAL_ADDRESS = "LocalAddress";
inline constexpr const char* WEBSERVER_KEY_ADAPTER_NAME_UNICODE = "LocalAdapterNameUnicode";
inline constexpr const char* WEBSERVER_KEY_ADAPTER_NAME = "LocalAdapterName";
inline constexpr const char* WEBSERVER_KEY_ADDITIONAL_EXTENSION = "AdditionalFileExtension";  // numbered
inline constexpr const char* WEBSERVER_KEY_ADDITIONAL_MIME_TYPE = "AdditionalMimeType";       // numbered
// What one client may hold of the connection records (below): a client that opens connections
// and sends nothing, or keeps them open after an answer, must not keep the others out.
inline constexpr const char* WEBSERVER_KEY_REQUEST_HEADER_TIMEOUT = "RequestHeaderTimeoutMs";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_REQUEST_HEADER_TIMEOUT = 10000;  // from accept or the last answer
inline constexpr const char* WEBSERVER_KEY_KEEP_ALIVE_TIMEOUT = "KeepAliveTimeoutMs";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_KEEP_ALIVE_TIMEOUT = 5000;  // after an answer, until the next byte
inline constexpr const char* WEBSERVER_KEY_MAX_CONNECTIONS_PER_PEER = "MaxConnectionsPerPeer";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER = 8;
// An answer whose client has taken none of its bytes for this long gives way to a new client when
// no record is free.
inline constexpr const char* WEBSERVER_KEY_SEND_STALL_TIMEOUT = "SendStallTimeoutMs";
inline constexpr RTS_I32 WEBSERVER_DEFAULT_SEND_STALL_TIMEOUT = 10000;

// Security settings, kept in the same section.
inline constexpr const char* WEBSERVER_KEY_COMMUNICATION_MODE = "SECURITY.CommunicationMode";
inline constexpr const char* WEBSERVER_KEY_CREATE_SELF_SIGNED = "SECURITY.CreateSelfSignedCert";

// StartupType
inline constexpr RTS_I32 WEBSERVER_STARTUP_ALWAYS = 0;          // runs from start-up, never stopped by releases
inline constexpr RTS_I32 WEBSERVER_STARTUP_RELEASE_AT_START = 1;  // a release at start-up, then as 2
inline constexpr RTS_I32 WEBSERVER_STARTUP_ON_REQUEST = 2;      // first request starts, last release stops
inline constexpr RTS_I32 WEBSERVER_STARTUP_KEEP_RUNNING = 3;    // first request starts, never stopped

// Connection types (ConnectionType, or the id of SECURITY.CommunicationMode).
inline constexpr RTS_UI32 WEBSERVER_CONNECTION_HTTP = 0;
inline constexpr RTS_UI32 WEBSERVER_CONNECTION_HTTPS = 1;
inline constexpr RTS_UI32 WEBSERVER_CONNECTION_BOTH = 2;
inline constexpr RTS_UI32 WEBSERVER_CONNECTION_REDIRECT = 3;

// The ids of SECURITY.CreateSelfSignedCert.
inline constexpr RTS_UI32 WEBSERVER_SELF_SIGNED_YES = 0;
inline constexpr RTS_UI32 WEBSERVER_SELF_SIGNED_NO = 1;

// WebServerMemoryType: the handlers' dynamic memory.
inline constexpr RTS_I32 WEBSERVER_MEMORY_HEAP = 0;
inline constexpr RTS_I32 WEBSERVER_MEMORY_REUSABLE = 1;

// ---------------------------------------------------------------------------------------------
// Limits

inline constexpr RTS_UI32 WEBSERVER_MAX_CONNECTIONS = 20;   // listeners included
inline constexpr RTS_UI32 WEBSERVER_MAX_REQUESTS = 20;
inline constexpr RTS_UI32 WEBSERVER_MAX_REUSABLE_BLOCKS = 20;
inline constexpr RTS_I32 WEBSERVER_RECEIVE_SIZE = 65535;    // one receive
inline constexpr RTS_I32 WEBSERVER_MAX_HEADER = 8000;       // a header block, its blank line included
inline constexpr RTS_I32 WEBSERVER_MAX_URL = 255;           // a URL must stay below this
inline constexpr RTS_I32 WEBSERVER_MAX_CONTENT = 128000;    // request body
inline constexpr RTS_I32 WEBSERVER_SEND_CHUNK = 4096;       // body pieces from memory, and a body's first piece
inline constexpr RTS_I32 WEBSERVER_FILE_BLOCK = 65536;      // file blocks: one static buffer for the whole server
inline constexpr RTS_UI32 WEBSERVER_IDLE_TIMEOUT_MS = 60000;  // since accept or the last send
// The range of the request header and keep-alive time-outs; a value outside is logged and the
// default taken.
inline constexpr RTS_I32 WEBSERVER_MIN_REQUEST_TIMEOUT = 100;
inline constexpr RTS_I32 WEBSERVER_MAX_REQUEST_TIMEOUT = static_cast<RTS_I32>(WEBSERVER_IDLE_TIMEOUT_MS);
inline constexpr RTS_UI32 WEBSERVER_REUSE_TIMEOUT_MS = 2000;  // a free reusable block is kept this long
// The system's largest listen backlog (Linux cuts it to net.core.somaxconn): a burst of connects
// waits there for the task instead of being dropped.
inline constexpr RTS_I32 WEBSERVER_LISTEN_BACKLOG = 0x7FFFFFFF;
inline constexpr RTS_SIZE WEBSERVER_PATH_SIZE = 255;        // path and query texts, terminator included
inline constexpr RTS_SIZE WEBSERVER_IF_MODIFIED_SIZE = 64;
inline constexpr RTS_SIZE WEBSERVER_PEER_ADDRESS_SIZE = 16;
inline constexpr RTS_SIZE WEBSERVER_DEFAULT_PAGE_SIZE = 81;

// ---------------------------------------------------------------------------------------------
// Records

// Flags of a request.
inline constexpr RTS_UI32 WEBSERVER_REQ_GET = 0x1;
inline constexpr RTS_UI32 WEBSERVER_REQ_POST = 0x2;
inline constexpr RTS_UI32 WEBSERVER_REQ_HEAD = 0x4;
inline constexpr RTS_UI32 WEBSERVER_REQ_KEEP_ALIVE = 0x10;  // the connection stays open for the next request
inline constexpr RTS_UI32 WEBSERVER_REQ_IF_MODIFIED_SINCE = 0x40;
inline constexpr RTS_UI32 WEBSERVER_REQ_HEADER_CONTENT = 0x80;  // the body came in "ZQ-Repl-Content:"
inline constexpr RTS_UI32 WEBSERVER_REQ_HANDLED = 0x10000;       // set before a URL handler is called
// The response must not be kept by the browser or a proxy ("Cache-Control: no-store"); set for
// the web visualisation's requests before its handler runs, and a handler may set it too.
inline constexpr RTS_UI32 WEBSERVER_REQ_NO_STORE = 0x20000;

// One request of a connection; a keep-alive connection reuses its record for the next one.
struct WebServerRequest {
    char szPath[WEBSERVER_PATH_SIZE];  // decoded, up to '?'; the file handlers put the served file here
    char szIfModifiedSince[WEBSERVER_IF_MODIFIED_SIZE];
    char szQuery[WEBSERVER_PATH_SIZE];  // decoded, after the first '?' and up to a '#'
    char* pContent;                     // request body (dynamic memory), iContentLength bytes and a NUL
    const char* pszHeaderContent;       // the text of "ZQ-Repl-Content:" while the header is parsed
    RTS_I32 iContentCapacity;
    RTS_I32 iHeld;            // bytes held in pContent
    RTS_I32 iContentLength;   // body length the request announced
    char* pResponse;          // response body in memory (dynamic memory)
    RTS_UI32 ulResponsePresent;
    RTS_I32 iResponseLength;  // sent as "Content-length:"
    RTS_UI32 ulFileTime;      // last modification of the served file, seconds since 1970; 0 none
    RTS_I32 iSent;            // body bytes sent
    char* pPendingTail;       // bytes a send did not take (dynamic memory)
    RTS_I32 iPendingTailLength;
    RTS_UI32 ulPendingTailHeaderBytes;  // bytes at the tail's front that are the rest of the header
    RTS_UI32 ulFlags;         // WEBSERVER_REQ_*
    RTS_HANDLE hFile;         // file of a GET response; RTS_INVALID_HANDLE none
    RTS_I32 iStatus;          // of the response under way
    // Bytes that came behind the request (a client that sends its next request before the
    // answer): the start of the connection's next request (dynamic memory, a NUL behind them).
    char* pLeftover;
    RTS_I32 iLeftoverLength;
};

// State bits of a connection.
inline constexpr RTS_UI32 WEBSERVER_STATE_LISTENING = 0x2;
inline constexpr RTS_UI32 WEBSERVER_STATE_READABLE = 0x4;
inline constexpr RTS_UI32 WEBSERVER_STATE_WRITABLE = 0x8;
inline constexpr RTS_UI32 WEBSERVER_STATE_ERROR = 0x10;
inline constexpr RTS_UI32 WEBSERVER_STATE_CLOSE = 0x20;       // closed at the next poll
inline constexpr RTS_UI32 WEBSERVER_STATE_RELEASED = 0x80;    // the whole word: the record goes back
inline constexpr RTS_UI32 WEBSERVER_STATE_HEADER = 0x200;     // reading a request header
inline constexpr RTS_UI32 WEBSERVER_STATE_BODY = 0x400;       // reading a request body
inline constexpr RTS_UI32 WEBSERVER_STATE_INPUT_PENDING = 0x800;  // the next request's bytes wait in pContent
// Interest bits of a connection.
inline constexpr RTS_UI32 WEBSERVER_INTEREST_READ = 0x4;
inline constexpr RTS_UI32 WEBSERVER_INTEREST_WRITE = 0x8;
inline constexpr RTS_UI32 WEBSERVER_INTEREST_ERROR = 0x10;
inline constexpr RTS_UI32 WEBSERVER_INTEREST_SENDING = 0x100;  // a response is under way

// A listening socket or an accepted connection (one record of the connection pool).
struct WebServerConnection {
    SysSocketInterface* pItf;  // of the connection's socket object; null once closed
    RTS_UI32 ulClassId;        // CLASSID_SysSocket or CLASSID_TlsSocket
    RTS_UI32 ulLastActivity;   // ms: creation and every successful send
    RTS_UI32 ulState;
    RTS_UI32 ulInterest;
    WebServerRequest* pRequest;  // null for listeners
    RTS_RESULT lastResult;       // of the last receive or send: 0, 518, 529 or another socket result
    char szPeerAddress[WEBSERVER_PEER_ADDRESS_SIZE];  // dotted IPv4 address of the client
    RTS_UI32 ulReady;  // the task's wait found the socket ready in this pass (0 or 1)
    RTS_UI32 ulPeerIp;        // the client's IPv4 address (network order)
    RTS_UI32 ulWaitingSince;  // ms: accept, or the end of the last answer; the request is due from then
    RTS_UI32 ulAnswered;      // responses completed on the connection
};

// What a URL handler answers.
inline constexpr RTS_RESULT WEBSERVER_HANDLER_DONE = 0;             // answer prepared: status 200
inline constexpr RTS_RESULT WEBSERVER_HANDLER_ANSWERED = 50;        // answered already (error, redirect)
inline constexpr RTS_RESULT WEBSERVER_HANDLER_NOT_MODIFIED = 0x8000;  // answered with 304
// Any other result: not this handler's request; the next row is tried.
typedef RTS_RESULT (*PF_WEBSERVER_URL_HANDLER)(WebServerConnection* pConnection, WebServerRequest* pRequest);

// The web-visualisation handler, found by name at every start; its row stays empty without it.
inline constexpr const char* WEBSERVER_VISU_HANDLER_NAME = "WebServerHandlerV3";
inline constexpr const char* WEBSERVER_VISU_PREFIX = "/WebVisuV3";
inline constexpr const char* WEBSERVER_IMAGE_POOL_PREFIX = "/ImageByImagePoolId";

// ---------------------------------------------------------------------------------------------
// Functions

// Adds a user: the first one starts the server (ERR_OK, or the start's failure with the count
// set back); further ones get ERR_DUPLICATE.
RTS_RESULT WebServerRequestRunning(void);
// Removes a user by the release step of StartupType: ERR_OK when the count reached 0 (the server
// stopped), ERR_DUPLICATE while users remain, ERR_FAILED for an unbalanced release.
RTS_RESULT WebServerReleaseRunning(void);
// The page a request for the root directory is redirected to ("<name>.htm"); a null or empty
// name is ignored.
RTS_RESULT WebServerSetDefaultPage(const char* pszPage);
// Response and body buffers of the URL handlers, by WebServerMemoryType; callable from any thread.
void* WebServerGetDynamicMem(RTS_UI32 ulSize);
RTS_RESULT WebServerFreeDynamicMem(void* pMemory);
// Answers the connection's request with the status and the formatted text as body; always 2.
RTS_RESULT WebServerUtilSendError(WebServerConnection* pConnection, RTS_I32 iStatus, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));

extern "C" RTS_RESULT CmpWebServer__Entry(ComponentEntryRecord* pRecord);
