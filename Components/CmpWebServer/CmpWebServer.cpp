// The web server's frame: entry, hooks and exports, its logger, the running count with the
// start-up types, and the start and stop of the server with the opening of its listeners.
#include "CmpWebServerInternal.h"

#include "CMUtlItf.h"
#include "CMUtlwItf.h"
#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"
#include "SysSemItf.h"
#include "SysSocketItf.h"
#include "SysTaskStop.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace websrv {

State g;

namespace {

cmpframe::CmLink s_cm;
// The server's task could not be stopped and may still serve a connection: its listeners,
// connections, TLS context, certificates, lock and logger stay (a leak at exit).
std::atomic<bool> s_taskKept{false};
// That task, looked at again at the next start: once it has ended after all (its handler returned),
// its run is given back and the server starts again without waiting for the runtime's restart.
SysTaskHandle s_keptTask = RTS_INVALID_HANDLE;
bool ReleaseKeptRun();
// Starts and stops run one after the other: users ask for and release the server from their own
// tasks, and a start that a request begins while another user's release is still stopping the
// server would open its listeners and pools beside the ones being closed (and its task beside
// the one being ended). A request that finds the server started returns once it serves.
std::mutex s_startStop;

constexpr RTS_UI32 kLoggerType = LT_HIGHSPEED | LT_TIMESTAMP_MS | LT_DUMP_ALWAYS;
constexpr RTS_UI32 kLoggerEntries = 10000;
constexpr RTS_UI32 kLoggerFileSize = 1000000;
constexpr RTS_UI32 kLoggerFiles = 10;
constexpr const char* kLoggerName = "WebServerLog";
constexpr const char* kTaskName = "WebServerTask";
constexpr const char* kTaskGroup = "Communication";
constexpr RTS_UI32 kTaskExitTimeoutMs = 2000;
constexpr RTS_SIZE kHostNameSize = 128;
constexpr RTS_SIZE kAddressTextSize = 128;
constexpr const char* kStars = "**************************************************************";

RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(WEBSERVER_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// A string setting; false when it is absent or does not fit (both count as absent).
bool ReadString(const char* pszKey, char* pszValue, RTS_SIZE size) {
    RTS_I32 length = static_cast<RTS_I32>(size);
    pszValue[0] = '\0';
    if (SettgGetStringValue(WEBSERVER_SETTINGS_SECTION, pszKey, pszValue, &length, nullptr, 0) != ERR_OK) {
        pszValue[0] = '\0';
        return false;
    }
    return true;
}

bool ReadWString(const char* pszKey, RTS_WCHAR* pwszValue, RTS_SIZE size) {
    RTS_I32 length = static_cast<RTS_I32>(size);
    pwszValue[0] = 0;
    if (SettgGetWStringValue(WEBSERVER_SETTINGS_SECTION, pszKey, pwszValue, &length, nullptr, 0) != ERR_OK) {
        pwszValue[0] = 0;
        return false;
    }
    return true;
}

const char* ConnectionTypeName(RTS_UI32 type) {
    switch (type) {
        case WEBSERVER_CONNECTION_HTTP: return "HTTP";
        case WEBSERVER_CONNECTION_HTTPS: return "HTTPS";
        case WEBSERVER_CONNECTION_BOTH: return "HTTP, HTTPS";
        case WEBSERVER_CONNECTION_REDIRECT: return "REDIRECT_HTTP_TO_HTTPS";
        default: return "WRONG_CONNECTION_TYPE_SET";
    }
}

// --- the logger "WebServerLog" ----------------------------------------------------------------

void CreateLogger() {
    if (ReadInt(WEBSERVER_KEY_ENABLE_LOGGER, 0) == 0) return;
    const LogLimits limits{kLoggerType,
                           static_cast<RTS_UI32>(ReadInt(WEBSERVER_KEY_LOG_FILTER, WEBSERVER_DEFAULT_LOG_FILTER)),
                           kLoggerEntries, kLoggerFileSize, kLoggerFiles};
    const RTS_HANDLE hLogger = LogCreateWithBackend(kLoggerName, limits, CLASSID_SysFile, nullptr);
    if (hLogger != RTS_INVALID_HANDLE) g.hLogger.store(hLogger);
}

void DeleteLogger() {
    const RTS_HANDLE hLogger = g.hLogger.exchange(RTS_INVALID_HANDLE);
    if (hLogger == RTS_INVALID_HANDLE) return;
    LogUnregisterBackend(hLogger, CLASSID_SysFile);
    LogDelete(hLogger);
}

// --- the listening address --------------------------------------------------------------------

// The address the listeners bind to (network order, 0 = any) and its text (empty when none).
RTS_UI32 ListeningAddress(char* pszText, RTS_SIZE textSize) {
    pszText[0] = '\0';
    if (ReadString(WEBSERVER_KEY_LOCAL_ADDRESS, pszText, textSize)) {
        RTS_UI32 address = 0;
        if (SysSockInetAddr(pszText, &address) != ERR_OK) {
            Log(LOG_ERROR, ERR_FAILED, 0, "Invalid local ip address <ipaddress>%s</ipaddress> configured", pszText);
            return SOCKET_INADDR_ANY;
        }
        return address;
    }
    RTS_WCHAR wszAdapter[kAddressTextSize];
    if (!ReadWString(WEBSERVER_KEY_ADAPTER_NAME_UNICODE, wszAdapter, kAddressTextSize)) {
        char szAdapter[kAddressTextSize];
        if (!ReadString(WEBSERVER_KEY_ADAPTER_NAME, szAdapter, sizeof(szAdapter))) return SOCKET_INADDR_ANY;
        CMUtlStrToW(szAdapter, wszAdapter, kAddressTextSize);
    }
    RTS_RESULT result = ERR_FAILED;
    for (SysSockAdapterInfo* pAdapter = SysSockGetFirstAdapterInfo(&result); pAdapter != nullptr;
         pAdapter = SysSockGetNextAdapterInfo(pAdapter, &result)) {
        if (pAdapter->pwszName == nullptr || CMUtlwstrcmp(pAdapter->pwszName, wszAdapter) != 0) continue;
        SysSockInetNtoa(&pAdapter->ulIpAddress, pszText, static_cast<RTS_I32>(textSize));
        return pAdapter->ulIpAddress;
    }
    Log(LOG_ERROR, ERR_FAILED, 0, "Configured adapter not found");
    return SOCKET_INADDR_ANY;
}

// Whether the host name resolves to an address; logs why not.
bool CheckHostAddress(const char* pszHost) {
    SysSockHostEntry host{};
    if (pszHost[0] != '\0' && SysSockGetHostByName(pszHost, &host) == ERR_OK && host.h_addr_list != nullptr &&
        host.h_addr_list[0] != nullptr) {
        return true;
    }
    Log(LOG_ERROR, ERR_FAILED, 0, "Can't get ip-address - no ethernet interface configured");
    return false;
}

// What the server serves: the connection type asked for, less a listener that is not open (HTTPS
// without a certificate beside HTTP, a port that could not be bound). With none open, what was
// asked for (an HTTPS-only server waiting for its certificate says so).
const char* ServedTypeName() {
    const bool plain = g.pPlainListener != nullptr;
    const bool secure = g.pTlsListener != nullptr;
    if (plain == secure) return ConnectionTypeName(g.ulConnectionType);
    if (secure) return ConnectionTypeName(WEBSERVER_CONNECTION_HTTPS);
    return ConnectionTypeName(g.ulConnectionType == WEBSERVER_CONNECTION_REDIRECT ? WEBSERVER_CONNECTION_REDIRECT
                                                                                  : WEBSERVER_CONNECTION_HTTP);
}

// The banner names the ports that listen and what they serve, once the listeners are open.
void WriteBanner(const char* pszRootSetting, const char* pszHost, const char* pszAddress, RTS_I32 iPort) {
    Log(LOG_INFO, ERR_OK, 0, "%s", kStars);
    Log(LOG_INFO, ERR_OK, 0, "\t\t\tWeb Server");
    Log(LOG_INFO, ERR_OK, 0, "      Root directory : %s", pszRootSetting);
    Log(LOG_INFO, ERR_OK, 0, "      Host :       %s", pszHost);
    if (pszAddress[0] != '\0') Log(LOG_INFO, ERR_OK, 0, "      Listening address : %s", pszAddress);
    if (g.pPlainListener != nullptr) Log(LOG_INFO, ERR_OK, 0, "      HTTP port  : %d", static_cast<int>(iPort));
    if (g.pTlsListener != nullptr) Log(LOG_INFO, ERR_OK, 0, "      HTTPS port : %d", static_cast<int>(g.iSecurePort));
    Log(LOG_INFO, ERR_OK, 0, "      Connection type : %s", ServedTypeName());
    Log(LOG_INFO, ERR_OK, 0, "%s", kStars);
}

// A time-out setting in ms; a value outside its range is logged and the default taken.
RTS_UI32 ReadTimeout(const char* pszKey, RTS_I32 iDefault) {
    const RTS_I32 value = ReadInt(pszKey, iDefault);
    if (value >= WEBSERVER_MIN_REQUEST_TIMEOUT && value <= WEBSERVER_MAX_REQUEST_TIMEOUT) {
        return static_cast<RTS_UI32>(value);
    }
    Log(LOG_WARNING, ERR_PARAMETER, kInfoInvalidLimit, "%s=%d is outside %d..%d ms; %d is used", pszKey,
        static_cast<int>(value), static_cast<int>(WEBSERVER_MIN_REQUEST_TIMEOUT),
        static_cast<int>(WEBSERVER_MAX_REQUEST_TIMEOUT), static_cast<int>(iDefault));
    return static_cast<RTS_UI32>(iDefault);
}

// The records one client address may hold; a share above the client records sets no limit.
RTS_UI32 ReadMaxPerPeer() {
    const RTS_I32 value = ReadInt(WEBSERVER_KEY_MAX_CONNECTIONS_PER_PEER, WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER);
    if (value >= 1) return static_cast<RTS_UI32>(value);
    Log(LOG_WARNING, ERR_PARAMETER, kInfoInvalidLimit, "%s=%d is below 1; %d is used",
        WEBSERVER_KEY_MAX_CONNECTIONS_PER_PEER, static_cast<int>(value),
        static_cast<int>(WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER));
    return static_cast<RTS_UI32>(WEBSERVER_DEFAULT_MAX_CONNECTIONS_PER_PEER);
}

// Reads the settings of a start into the state; the port of the plain listener comes back.
RTS_I32 ReadStartSettings(char* pszRootSetting, RTS_SIZE rootSize) {
    const RTS_I32 iPort = ReadInt(WEBSERVER_KEY_PORT, WEBSERVER_DEFAULT_PORT);
    g.iSecurePort = ReadInt(WEBSERVER_KEY_SECURE_PORT, WEBSERVER_DEFAULT_SECURE_PORT);
    if (!ReadString(WEBSERVER_KEY_ROOT, pszRootSetting, rootSize) || pszRootSetting[0] == '\0') {
        CMUtlSafeStrCpy(pszRootSetting, rootSize, WEBSERVER_DEFAULT_ROOT);
    }
    g.ulTaskIntervalMs = static_cast<RTS_UI32>(ReadInt(WEBSERVER_KEY_TASK_INTERVAL, WEBSERVER_DEFAULT_TASK_INTERVAL));
    g.ulTaskPriority = static_cast<RTS_UI32>(ReadInt(WEBSERVER_KEY_TASK_PRIORITY, WEBSERVER_DEFAULT_TASK_PRIORITY));
    g.memoryType.store(ReadInt(WEBSERVER_KEY_MEMORY_TYPE, WEBSERVER_DEFAULT_MEMORY_TYPE));
    g.ulHeaderTimeoutMs = ReadTimeout(WEBSERVER_KEY_REQUEST_HEADER_TIMEOUT, WEBSERVER_DEFAULT_REQUEST_HEADER_TIMEOUT);
    g.ulKeepAliveTimeoutMs = ReadTimeout(WEBSERVER_KEY_KEEP_ALIVE_TIMEOUT, WEBSERVER_DEFAULT_KEEP_ALIVE_TIMEOUT);
    g.ulMaxPerPeer = ReadMaxPerPeer();
    g.ulSendStallMs = ReadTimeout(WEBSERVER_KEY_SEND_STALL_TIMEOUT, WEBSERVER_DEFAULT_SEND_STALL_TIMEOUT);
    RTS_I32 type = 0;
    if (SettgGetIntValue(WEBSERVER_SETTINGS_SECTION, WEBSERVER_KEY_CONNECTION_TYPE, &type, 0, 0) == ERR_OK) {
        g.ulConnectionType = static_cast<RTS_UI32>(type);
    } else {
        g.ulConnectionType = CommunicationModeId();
    }
    return iPort;
}

// Opens the listeners the connection type asks for; ERR_OK unless an HTTPS-only server gets no
// TLS context. A host name that does not resolve leaves the server without listeners.
RTS_RESULT OpenConnections(RTS_I32 iPort, const char* pszRootSetting) {
    CMUtlSafeStrCpy(g.szRoot, sizeof(g.szRoot), pszRootSetting);
    for (char* p = g.szRoot; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    BuildMimeTable();
    ForgetFolders();

    char szHost[kHostNameSize] = {};
    if (SysSockGetHostName(szHost, static_cast<RTS_I32>(sizeof(szHost))) != ERR_OK) {
        szHost[0] = '\0';
        Log(LOG_ERROR, ERR_FAILED, 0, "Can't get hostname");
    }
    if (!CheckHostAddress(szHost)) {
        // A device without a configured interface: the task runs, without listeners.
        g.firstStart = false;
        FillUrlHandlers();
        return ERR_OK;
    }
    char szAddress[kAddressTextSize];
    const RTS_UI32 ulAddress = ListeningAddress(szAddress, sizeof(szAddress));

    RTS_RESULT result = ERR_OK;
    if (g.ulConnectionType != WEBSERVER_CONNECTION_HTTPS) {
        RTS_RESULT openResult = ERR_OK;
        g.pPlainListener = OpenSocketConnection(iPort, ulAddress, false, RTS_INVALID_HANDLE, &openResult);
        if (g.pPlainListener == nullptr) {
            Log(LOG_DEBUG, openResult, 0, "OpenSocketConnection failed on Port: %d", static_cast<int>(iPort));
        } else if (g.ulConnectionType != WEBSERVER_CONNECTION_REDIRECT) {
            // Plain HTTP stays on by default, as browsers and panels expect; say so.
            Log(LOG_WARNING, ERR_OK, kInfoPlainHttp,
                "Webserver serves unencrypted HTTP on port %d; set SECURITY.CommunicationMode to "
                "REDIRECT_HTTP_TO_HTTPS or HTTPS to protect the visualisation traffic",
                static_cast<int>(iPort));
        }
    }
    if (g.ulConnectionType != WEBSERVER_CONNECTION_HTTP) {
        RTS_RESULT tlsResult = ERR_OK;
        g.hTlsContext = GetTlsContext(g.ulConnectionType, &tlsResult);
        if (g.hTlsContext != RTS_INVALID_HANDLE) {
            RTS_RESULT openResult = ERR_OK;
            g.pTlsListener = OpenSocketConnection(g.iSecurePort, ulAddress, true, g.hTlsContext, &openResult);
            if (g.pTlsListener == nullptr) {
                Log(LOG_DEBUG, openResult, 0, "OpenSocketConnection failed on Port: %d", static_cast<int>(g.iSecurePort));
            }
        } else {
            if (tlsResult == ERR_NOT_IMPLEMENTED) {
                Log(LOG_ERROR, tlsResult, 0, "HTTPS not supported! TLS interface missing!");
            }
            // A certificate being made (ERR_PENDING) and HTTPS not configured beside HTTP
            // (ERR_NO_OBJECT) were announced as such: nothing failed.
            const bool httpsRequired = g.ulConnectionType == WEBSERVER_CONNECTION_HTTPS ||
                                       g.ulConnectionType == WEBSERVER_CONNECTION_REDIRECT;
            const bool announced = tlsResult == ERR_PENDING || (!httpsRequired && tlsResult == ERR_NO_OBJECT);
            if (!announced && httpsRequired) {
                Log(LOG_ERROR, tlsResult, 0, "Get TLS context failed!");
            } else if (!announced) {
                Log(LOG_INFO, tlsResult, 0,
                    "HTTPS is not working with your configuration. See previous log entries for details!");
            }
            if (g.ulConnectionType == WEBSERVER_CONNECTION_HTTPS) result = tlsResult != ERR_OK ? tlsResult : ERR_FAILED;
        }
    }
    if (g.firstStart) WriteBanner(pszRootSetting, szHost, szAddress, iPort);
    g.firstStart = false;
    FillUrlHandlers();
    return result;
}

// --- running count ---------------------------------------------------------------------------------

void ApplyStartupType() {
    const RTS_I32 type = ReadInt(WEBSERVER_KEY_STARTUP_TYPE, WEBSERVER_DEFAULT_STARTUP_TYPE);
    switch (type) {
        case WEBSERVER_STARTUP_ALWAYS:
            g.releaseStep = 0;
            WebServerRequestRunning();
            break;
        case WEBSERVER_STARTUP_RELEASE_AT_START:
            g.releaseStep = -1;
            WebServerReleaseRunning();
            break;
        case WEBSERVER_STARTUP_ON_REQUEST:
            g.releaseStep = -1;
            break;
        case WEBSERVER_STARTUP_KEEP_RUNNING:
            g.releaseStep = 0;
            break;
        default:
            Log(LOG_WARNING, ERR_OK, kInfoInvalidStartup,
                "Invalid startuptype for the webserver: %d; treating like default mode", static_cast<int>(type));
            break;
    }
}

// What the component holds from its load on; the runtime may be started again in one process.
void ResetComponentState() {
    g.runningCount.store(0);
    g.releaseStep = -1;
    g.firstStart = true;
    g.stoppedAtExit = false;
    g.szDefaultPage[0] = '\0';
    g.ullLastSelfSignedCheck = 0;
    g.selfSigned.store(kSelfSignedNone);
    g.szHost[0] = '\0';
}

// --- hooks and exports ----------------------------------------------------------------------------

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            s_taskKept.store(false);
            s_keptTask = RTS_INVALID_HANDLE;
            ResetComponentState();
            break;
        case CH_INIT2:
            CreateLogger();
            break;
        case CH_INIT3: {
            RTS_RESULT result = ERR_FAILED;
            g.hLock = SysSemCreate(&result);
            break;
        }
        case CH_INIT_TASKS:
            InitSecurity();
            ApplyStartupType();
            break;
        case CH_EXIT_COMM: {
            std::lock_guard<std::mutex> lock(s_startStop);
            if (g.runningCount.load() > 0) StopServer();
            g.runningCount.store(0);
            g.stoppedAtExit = true;
            break;
        }
        case CH_EXIT3: {
            std::lock_guard<std::mutex> lock(s_startStop);
            if (!ReleaseKeptRun()) break;
            ExitSecurity();
            if (g.hLock != RTS_INVALID_HANDLE) SysSemDelete(g.hLock);
            g.hLock = RTS_INVALID_HANDLE;
            break;
        }
        case CH_EXIT2:
            if (!s_taskKept.load()) DeleteLogger();
            break;
        case CH_COMM_CYCLE:
            CheckSelfSignedCertificate();
            break;
        default:
            break;
    }
    return ERR_OK;
}

const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(WebServerSetDefaultPage, 0, 0),  RTS_EXPORT_ROW(WebServerReleaseRunning, 0, 0),
    RTS_EXPORT_ROW(WebServerRequestRunning, 0, 0),  RTS_EXPORT_ROW(WebServerFreeDynamicMem, 0, 0),
    RTS_EXPORT_ROW(WebServerGetDynamicMem, 0, 0),   RTS_EXPORT_END,
};
const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpWebServer; }

}  // namespace

void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpWebServer, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void LogRepeating(const char* pszSubject, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                  ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddRepeatingArg(STD_LOGGER, pszSubject, static_cast<RTS_UI32>(strlen(pszSubject)), CMPID_CmpWebServer, iClass,
                       errorId, iInfoId, pszFormat, args);
    va_end(args);
}

bool Tracing() { return g.hLogger.load() != RTS_INVALID_HANDLE; }

void Trace(RTS_I32 iClass, const char* pszFormat, ...) {
    const RTS_HANDLE hLogger = g.hLogger.load();
    if (hLogger == RTS_INVALID_HANDLE) return;
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(hLogger, CMPID_CmpWebServer, iClass, ERR_OK, 0, pszFormat, args);
    va_end(args);
}

RTS_RESULT StartServer() {
    const bool first = g.firstStart;
    char szRootSetting[WEBSERVER_PATH_SIZE];
    const RTS_I32 iPort = ReadStartSettings(szRootSetting, sizeof(szRootSetting));
    CreatePools();
    g.running = true;
    RTS_RESULT result = OpenConnections(iPort, szRootSetting);
    if (result != ERR_OK) {
        StopServer(false);
        return result;
    }
    const SysTaskHandle hTask =
        SysTaskCreate2(kTaskName, kTaskGroup, WebServerTaskBody, nullptr, g.ulTaskPriority, 0, 0,
                       WebServerTaskException, &result);
    if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) {
        Log(LOG_ERROR, result, kInfoTaskFailed, "Creating the communication task for the webserver failed. We will shutdown");
        StopServer(false);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    g.hTask.store(hTask);
    const RTS_RESULT resumed = SysTaskResume(hTask);
    if (!first) Log(LOG_INFO, resumed, kInfoStarted, "Webserver started");
    return ERR_OK;
}

namespace {

void FreeRun() {
    CloseListener(g.pPlainListener);
    CloseListener(g.pTlsListener);
    // The connections go first: a TLS context is not freed while connections made from it live.
    DeletePools();
    FreeTlsContext();
    FreeMimeTable();
}

// Under s_startStop. True when no run is kept (any more).
bool ReleaseKeptRun() {
    if (!s_taskKept.load()) return true;
    // Only a thread that has ended is done with the records: one still inside its handler is left.
    if (s_keptTask == RTS_INVALID_HANDLE || SysTaskJoin(s_keptTask, 0) != ERR_OK) return false;
    if (SysTaskExit(s_keptTask, 0) == ERR_FAILED) return false;
    s_keptTask = RTS_INVALID_HANDLE;
    FreeRun();
    s_taskKept.store(false);
    Log(LOG_INFO, ERR_OK, kInfoStopped, "Webserver stopped: the task of its last run has ended");
    return true;
}

}  // namespace

void StopServer(bool bAnnounce) {
    if (!g.running) return;
    const SysTaskHandle hTask = g.hTask.exchange(RTS_INVALID_HANDLE);
    if (hTask != RTS_INVALID_HANDLE &&
        !SysTaskExitStopped(SysTaskExit(hTask, kTaskExitTimeoutMs), CMPID_CmpWebServer, "the connections")) {
        s_keptTask = hTask;
        s_taskKept.store(true);
        g.running = false;
        return;
    }
    FreeRun();
    g.running = false;
    if (bAnnounce) Log(LOG_INFO, ERR_OK, kInfoStopped, "Webserver stopped");
}

}  // namespace websrv

using namespace websrv;

RTS_RESULT WebServerRequestRunning(void) {
    std::lock_guard<std::mutex> lock(s_startStop);
    // The exit stops the server before it ends the applications' tasks; a start after it would
    // leave a task and listeners that no hook ends.
    if (g.stoppedAtExit) {
        // An application that asks again every cycle leaves a line now and then with the count.
        LogRepeating("start refused", LOG_WARNING, ERR_FAILED, 0, "Webserver not started: the runtime is shutting down");
        return ERR_FAILED;
    }
    // The task of the last run could not be stopped (a URL handler it runs did not return): it
    // still walks that run's records and holds its port. A new run would be built in the same
    // records beside it; it waits for the runtime's restart instead.
    if (!ReleaseKeptRun()) {
        LogRepeating("start refused", LOG_ERROR, ERR_FAILED, 0,
                     "Webserver not started: the task of its last run could not be stopped and still holds its "
                     "connections");
        return ERR_FAILED;
    }
    if (g.runningCount.fetch_add(1) + 1 != 1) return ERR_DUPLICATE;
    const RTS_RESULT result = StartServer();
    // A start that did not get its task leaves nothing behind and counts no user.
    if (result != ERR_OK) g.runningCount.fetch_sub(1);
    return result;
}

RTS_RESULT WebServerReleaseRunning(void) {
    std::lock_guard<std::mutex> lock(s_startStop);
    const RTS_I32 count = g.runningCount.fetch_add(g.releaseStep) + g.releaseStep;
    if (count > 0) return ERR_DUPLICATE;
    if (count < 0) {
        Log(LOG_WARNING, ERR_OK, kInfoUnbalanced,
            "Unbalanced calls to WebServerRequestRunning/WebServerReleaseRunning");
        g.runningCount.store(0);
        return ERR_FAILED;
    }
    if (!g.stoppedAtExit) StopServer();
    return ERR_OK;
}

RTS_RESULT WebServerSetDefaultPage(const char* pszPage) {
    if (pszPage == nullptr || pszPage[0] == '\0') return ERR_OK;
    // The name goes into the redirect's Location line: cut to fit it would name another page,
    // and a control character would end the line and start header lines of the caller's.
    const RTS_SIZE length = strnlen(pszPage, WEBSERVER_DEFAULT_PAGE_SIZE);
    if (length >= WEBSERVER_DEFAULT_PAGE_SIZE) return ERR_BUFFERSIZE;
    for (RTS_SIZE i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(pszPage[i]);
        if (c < 0x20 || c == 0x7F) return ERR_PARAMETER;
    }
    if (g.hLock != RTS_INVALID_HANDLE) SysSemEnter(g.hLock);
    CMUtlSafeStrCpy(g.szDefaultPage, sizeof(g.szDefaultPage), pszPage);
    if (g.hLock != RTS_INVALID_HANDLE) SysSemLeave(g.hLock);
    return ERR_OK;
}

extern "C" RTS_RESULT CmpWebServer__Entry(ComponentEntryRecord* pRecord) {
    return cmpframe::FillEntry(pRecord, s_cm, {CMPID_CmpWebServer, ExportFunctions, GetVersion, HookFunction});
}
