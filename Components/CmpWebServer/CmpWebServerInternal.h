// What the parts of the web server share: the component's state, the running server's pools and
// listeners, and the functions one part offers the others.
//
// Start and stop run on the thread of the caller of WebServerRequestRunning and
// WebServerReleaseRunning (or in the hooks) while "WebServerTask" does not run; everything a
// connection does runs on that task.
#pragma once

#include "CmpMemPoolItf.h"
#include "CmpOpenSSLItf.h"
#include "CmpWebServerItf.h"
#include "SysTaskItf.h"

#include <atomic>

namespace websrv {

inline constexpr const char* kOwner = WEBSERVER_CMP_NAME;

// Classes of the traces in "WebServerLog" (dropped while that logger does not exist).
inline constexpr RTS_I32 kTrace = 0x10;
inline constexpr RTS_I32 kTraceNoRecord = 0x10000;
inline constexpr RTS_I32 kTraceReusable = 0x20000;
inline constexpr RTS_I32 kTraceRecords = 0x40000;
inline constexpr RTS_I32 kTraceSocket = 0x100000;
inline constexpr RTS_I32 kTraceSocketError = 0x200000;
inline constexpr RTS_I32 kTraceSelect = 0x400000;
inline constexpr RTS_I32 kTraceDetail = 0xF00000;

// Info ids of the runtime log's entries.
inline constexpr RTS_I32 kInfoTaskFailed = 1;
inline constexpr RTS_I32 kInfoPoolFailed = 10;
inline constexpr RTS_I32 kInfoInvalidStartup = 11;
inline constexpr RTS_I32 kInfoStarted = 12;
inline constexpr RTS_I32 kInfoStopped = 13;
inline constexpr RTS_I32 kInfoUnbalanced = 14;
inline constexpr RTS_I32 kInfoPlainHttp = 15;
inline constexpr RTS_I32 kInfoInvalidLimit = 16;
inline constexpr RTS_I32 kInfoCertificateComing = 17;
inline constexpr RTS_I32 kInfoEvicted = 18;
inline constexpr RTS_I32 kInfoPrivateFile = 19;
inline constexpr RTS_I32 kInfoHttpsNotConfigured = 20;
inline constexpr RTS_I32 kInfoTurnedAway = 21;

// The TLS namespace of the web server's keys.
inline constexpr const char* kTlsNamespace = "WebServer";

// The self-signed certificate: asked for at most this often, valid this long.
inline constexpr RTS_UI64 kSelfSignedCheckMs = 30000000;
inline constexpr RTS_UI64 kSelfSignedValidityMs = 2592000000ull;

// The self-signed certificate of this run: not asked for (or its making failed), being made, made.
enum SelfSigned : RTS_I32 { kSelfSignedNone = 0, kSelfSignedUnderWay = 1, kSelfSignedMade = 2 };

struct UrlHandlerRow {
    PF_WEBSERVER_URL_HANDLER pfHandler;
    const char* pszPrefix;
    RTS_UI32 ulPrefixLength;
    RTS_UI32 ulMethods;
};
inline constexpr RTS_UI32 kUrlHandlerRows = 3;

struct MimeType {
    const char* pszExtension;  // with its dot
    const char* pszType;
};

// A reusable block of the handlers' dynamic memory (memory type 1).
struct ReusableBlock {
    RTS_UI32 ulLastTake;  // ms
    RTS_UI32 ulSize;
    RTS_UI32 ulInUse;
    void* pMemory;
};

struct State {
    // --- the component, from load to unload --------------------------------------------------
    std::atomic<RTS_I32> runningCount{0};
    RTS_I32 releaseStep = -1;
    bool firstStart = true;
    bool stoppedAtExit = false;
    bool running = false;  // between a start that got its pools and the matching stop
    RTS_HANDLE hLock = RTS_INVALID_HANDLE;  // guards the default page
    char szDefaultPage[WEBSERVER_DEFAULT_PAGE_SIZE] = {};
    std::atomic<RTS_HANDLE> hLogger{RTS_INVALID_HANDLE};

    // Certificate and security settings, from CH_INIT_TASKS to CH_EXIT3.
    RTS_HANDLE hCertStore = RTS_INVALID_HANDLE;
    RTS_HANDLE hCertRegistration = RTS_INVALID_HANDLE;
    X509CertInfo certInfo{};
    bool certInfoReady = false;
    RTS_HANDLE hCommunicationMode = RTS_INVALID_HANDLE;
    RTS_HANDLE hCreateSelfSigned = RTS_INVALID_HANDLE;
    RTS_UI64 ullLastSelfSignedCheck = 0;  // ms since 1970; 0 never
    // Where the self-signed certificate asked for in this run stands (SelfSigned); HTTPS serves
    // it from the next start of the server.
    std::atomic<RTS_I32> selfSigned{0};

    // --- the running server, read again at each start ----------------------------------------
    std::atomic<SysTaskHandle> hTask{RTS_INVALID_HANDLE};
    RTS_UI32 ulConnectionType = WEBSERVER_CONNECTION_HTTP;
    char szRoot[WEBSERVER_PATH_SIZE] = {};
    RTS_UI32 ulTaskIntervalMs = WEBSERVER_DEFAULT_TASK_INTERVAL;
    RTS_UI32 ulTaskPriority = WEBSERVER_DEFAULT_TASK_PRIORITY;
    RTS_UI32 ulHeaderTimeoutMs = WEBSERVER_DEFAULT_REQUEST_HEADER_TIMEOUT;
    RTS_UI32 ulKeepAliveTimeoutMs = WEBSERVER_DEFAULT_KEEP_ALIVE_TIMEOUT;
    RTS_UI32 ulMaxPerPeer = WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER;
    RTS_UI32 ulSendStallMs = WEBSERVER_DEFAULT_SEND_STALL_TIMEOUT;
    std::atomic<RTS_I32> memoryType{WEBSERVER_MEMORY_REUSABLE};
    RTS_I32 iSecurePort = WEBSERVER_DEFAULT_SECURE_PORT;
    WebServerConnection* pPlainListener = nullptr;
    WebServerConnection* pTlsListener = nullptr;
    RTS_HANDLE hTlsContext = RTS_INVALID_HANDLE;
    MemPoolHandle hSocketPool = RTS_INVALID_HANDLE;
    MemPoolHandle hRequestPool = RTS_INVALID_HANDLE;
    std::atomic<MemPoolHandle> hReusablePool{RTS_INVALID_HANDLE};
    UrlHandlerRow urlHandlers[kUrlHandlerRows] = {};
    // The "Host:" value of the request being read (empty when it has none); only "WebServerTask"
    // uses it.
    char szHost[WEBSERVER_PATH_SIZE] = {};
};
extern State g;

// --- logging (CmpWebServer.cpp) ----------------------------------------------------------------
// An entry of the runtime log ("PlcLog") under the component's id.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));
// An entry of the runtime log that a client can make the server write again and again: the
// first of its form is written, the rest summarised with their count and the number of subjects
// (mostly the client's address with what it asked for) now and then (LogAddRepeating).
void LogRepeating(const char* pszSubject, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                  ...) __attribute__((format(printf, 5, 6)));
// A trace of "WebServerLog"; nothing while that logger does not exist.
void Trace(RTS_I32 iClass, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
bool Tracing();

// --- start, stop and settings (CmpWebServer.cpp) -------------------------------------------------
RTS_RESULT StartServer();
// Releases what a start made; a start that failed on the way is not announced as a stop.
void StopServer(bool bAnnounce = true);

// --- certificate, security settings and TLS (CmpWebServerSecurity.cpp) -------------------------
void InitSecurity();
void ExitSecurity();
void CheckSelfSignedCertificate();
// The connection type of the security setting; 0 (HTTP) when it gives none.
RTS_UI32 CommunicationModeId();
// The context of the HTTPS listener, or RTS_INVALID_HANDLE with *pResult set: ERR_PENDING while
// the self-signed certificate is made, ERR_NO_OBJECT when HTTP and HTTPS are asked for and there
// is no certificate (both announced here: HTTPS is left out and nothing failed).
RTS_HANDLE GetTlsContext(RTS_UI32 ulConnectionType, RTS_RESULT* pResult);
void FreeTlsContext();

// --- connections and the task (CmpWebServerConnections.cpp) -------------------------------------
RTS_RESULT CreatePools();
void DeletePools();
WebServerConnection* OpenSocketConnection(RTS_I32 iPort, RTS_UI32 ulAddress, bool bSecure, RTS_HANDLE hContext,
                                          RTS_RESULT* pResult);
void CloseListener(WebServerConnection*& pListener);
void CloseSocketConnection(WebServerConnection* pConnection);
RTS_I32 WebTcpReceiveIncomingData(WebServerConnection* pConnection, char* pBuffer, RTS_I32 iSize);
// Bytes sent, 0 when the socket would block, -1 on an error.
RTS_I32 WebServerWriteDataNonBlock(WebServerConnection* pConnection, const char* pData, RTS_I32 iSize);
RTS_UI32 WebServerTaskBody(SysTaskEntryParam* pParam);
RTS_RESULT WebServerTaskException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                                  RTS_UINTPTR ulSP);
// The request records (request pool).
WebServerRequest* MemAllocateRequest();
// Gives back the request's buffers; without keep-alive the record goes back to its pool and
// the connection forgets it.
void ReleaseRequest(WebServerConnection* pConnection);

// --- reading a request (CmpWebServerRequest.cpp) --------------------------------------------------
// Reads what arrived on a readable connection, or goes on with the bytes of a next request that
// came with the last one (WEBSERVER_STATE_INPUT_PENDING), and dispatches a request once complete.
void WebServerReadRequest(WebServerConnection* pConnection);
// What a header says about where its request ends and whether its connection stays open.
struct RequestFraming {
    bool http11 = false;  // HTTP/1.1 or later: the connection stays open unless told otherwise
    bool keepAliveToken = false;
    bool closeToken = false;
    bool hasLength = false;
    RTS_I32 contentLength = 0;
    bool transferEncoding = false;
    bool hasHost = false;
};
enum class RequestVerdict { kParsed, kRefused, kNotImplemented, kVersionNotSupported };
// Parses a header (the text, changed in place, ends before the last line feed of its blank
// line) into the connection's request; kNotImplemented for a transfer coding,
// kVersionNotSupported for an HTTP version other than 1.0 and 1.1.
RequestVerdict WebServerParseRequest(WebServerConnection* pConnection, char* pszText, char* pszHost,
                                     RequestFraming* pFraming);
void ResetToHeaderReading(WebServerConnection* pConnection);
// After a response on a connection that stays open: header reading again, with the bytes that
// came behind the last request as its start.
void StartNextRequest(WebServerConnection* pConnection);
void DropLeftover(WebServerRequest* pRequest);
// URL decoding in place; false when the text is refused.
bool UrlDecode(char* pszUrl);
// Base64 of "ZQ-Repl-Content:": the decoded length (-1 for a text whose length is no multiple
// of 4), and the decoding into a buffer of that many bytes (false when it fails).
RTS_I32 Base64DecodedLength(const char* pszText);
bool Base64Decode(const char* pszText, RTS_UI8* pOut, RTS_I32 iOutSize);

// --- responses and dispatch (CmpWebServerResponse.cpp) -------------------------------------------
void FillUrlHandlers();
void WebServerHandleRequest(WebServerConnection* pConnection);
void WebServerSendResponseHeader(WebServerConnection* pConnection, RTS_I32 iStatus, const char* pszHost,
                                 RTS_I32 iPort, const char* pszLocation);
void WebServerSendResponseContent(WebServerConnection* pConnection);
void CollapseSlashes(char* pszPath);
const char* StatusText(RTS_I32 iStatus);

// --- dynamic memory (CmpWebServerMemory.cpp) ------------------------------------------------------
RTS_RESULT CreateReusablePool();
void DeleteReusablePool();

// --- files and images (CmpWebServerFiles.cpp) ----------------------------------------------------
RTS_RESULT WebServerHandleFileRequest(WebServerConnection* pConnection, WebServerRequest* pRequest);
RTS_RESULT WebServerHandleImagePoolRequest(WebServerConnection* pConnection, WebServerRequest* pRequest);
// The file's last modification in UTC seconds; false when it cannot be read (CmpWebServerLinux.cpp).
bool FileModificationTime(const char* pszPath, RTS_UI32* pulUtc);
// The path below the root that a request path names, or false when it is refused.
bool ResolvePath(const char* pszRoot, const char* pszRequestPath, char* pszOut, RTS_SIZE outSize);
// Where the file a name maps to lies once all names are mapped and every symbolic link is
// followed: below one of the folders, elsewhere, or no regular file at all; or it is private to
// the runtime (IsPrivateFile); with a regular file its size and last modification (UTC seconds)
// (CmpWebServerLinux.cpp).
enum class FilePlace { kInside, kOutside, kNoFile, kPrivate };
struct FileFacts {
    RTS_SIZE size = 0;
    RTS_UI32 modifiedUtc = 0;
};
FilePlace PlaceOfFile(const char* const* ppszFolders, RTS_SIZE folderCount, const char* pszFile, FileFacts* pFacts);
// Whether a file is the runtime's own, whatever folder is served: in a private directory of the
// file layer (the certificate store), the configuration file, a blacklisted name (the user
// databases), the program or a module, or a state file (registry, retain memory and files, boot
// projects, forces, core dumps). Judged by the name asked for and by the real name behind it.
bool IsPrivateFile(const char* pszName, const char* pszRealName);
// The folders' real paths are looked up again at most once a second; a start forgets them.
void ForgetFolders();

// --- MIME types and dates (CmpWebServerMime.cpp) --------------------------------------------------
void BuildMimeTable();
void FreeMimeTable();
const char* MimeTypeOf(const char* pszPath);
// "Mon Jan 01 12:00:00 2024" of UTC seconds, into a buffer of at least kDateTextSize bytes.
inline constexpr RTS_SIZE kDateTextSize = 32;
void DateText(RTS_UI32 ulUtcSeconds, char* pszOut);
struct HttpDate {
    RTS_I32 year;
    RTS_I32 month;  // 1-12
    RTS_I32 day;
    RTS_I32 hour;
    RTS_I32 minute;
    RTS_I32 second;
};
// RFC 1123, RFC 850 and asctime dates; false for an invalid one.
bool ParseHttpDate(const char* pszText, HttpDate* pDate);
// The date text of a parsed date.
void DateTextOf(const HttpDate& date, char* pszOut);

}  // namespace websrv
