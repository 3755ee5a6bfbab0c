// The frame of the web-visualisation handler: entry, hooks and exports, settings, its logger,
// and the task that ends the connection after the browsers fell silent.
#include "CmpWebServerHandlerV3Internal.h"

#include "CmpFrame.h"
#include "CmpLogItf.h"
#include "CmpSettingsItf.h"
#include "SysEventItf.h"
#include "SysFileItf.h"
#include "SysMemItf.h"
#include "SysSemItf.h"
#include "SysTaskItf.h"
#include "SysTaskStop.h"
#include "SysTimeItf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace webvisu {

// Ties the web visualisation handler to the runtime's life cycle and holds the state its parts
// share. The hooks build it up in steps: settings, event and locks first, then the optional
// logger, then the close task; the exit hooks take these down in the opposite order. The close
// task alternates between checking for an idle connection and ending the channels of silent pages.
// Should it fail to stop, s_taskKept tells the later exit hooks to leave alone what it may still
// use. The logging functions write to the runtime log or, for Trace, to the handler's own logger.
State g;

namespace {

cmpframe::CmLink s_cm;
// The close task could not be stopped and may still close a connection: the connection, its
// locks, event and logger stay (a leak at exit).
std::atomic<bool> s_taskKept{false};

constexpr const char* kLoggerName = "WebServerHandlerV3Log";
constexpr RTS_UI32 kLoggerType = 0x421;
constexpr RTS_UI32 kLoggerEntries = 500;
constexpr RTS_UI32 kLoggerFileSize = 100000;
constexpr RTS_UI32 kLoggerFiles = 3;
constexpr const char* kTaskName = "WebServerCloseChannelAfterTimeoutTask";
constexpr const char* kTaskGroup = "Communication";
constexpr RTS_UI32 kTaskPriority = 150;
// The task looks at its exit request only between steps, so this must outlast one sleep and the
// work of one pass; 5000 ms is the length of fifty steps of 100 ms.
constexpr RTS_UI32 kTaskExitTimeoutMs = 5000;
constexpr RTS_UI32 kCloseStepMs = 100;

// The result of the lookup is ignored: value starts as the default, so a lookup that writes
// nothing still yields it.
RTS_I32 ReadInt(const char* pszKey, RTS_I32 iDefault) {
    RTS_I32 value = iDefault;
    SettgGetIntValue(WEBVISU_SETTINGS_SECTION, pszKey, &value, iDefault, 0);
    return value;
}

// A number outside its range is replaced by the default, not moved to the nearest limit. The close
// task starts at a later hook, so it finds these fields filled.
void ReadSettings() {
    Settings& s = g.settings;
    s.reconnectTimeMs = ReadInt(WEBVISU_KEY_RECONNECT_TIME, WEBVISU_DEFAULT_RECONNECT_TIME);
    if (s.reconnectTimeMs <= 0) {
        Log(LOG_ERROR, ERR_PARAMETER, 0, "The reconnect time is invalid, we will use the default");
        s.reconnectTimeMs = WEBVISU_DEFAULT_RECONNECT_TIME;
    }
    RTS_I32 closeMs = ReadInt(WEBVISU_KEY_CLOSE_CHANNEL_TIME, WEBVISU_DEFAULT_CLOSE_CHANNEL_TIME);
    // A negative time must not get through: CloseTaskBody casts it to unsigned, and -1 would
    // become a wait of 4294967295 ms. Zero is accepted and makes the task check after every single
    // step.
    if (closeMs < 0) closeMs = WEBVISU_DEFAULT_CLOSE_CHANNEL_TIME;
    s.closeChannelTimeMs.store(closeMs);
    s.allowFileTransfer = ReadInt(WEBVISU_KEY_ALLOW_FILE_TRANSFER, 0);
    s.callDirectly = ReadInt(WEBVISU_KEY_CALL_DIRECTLY, 1);
    // File transfer forces channel mode, even when the settings ask for direct calls, so this has
    // to follow both reads.
    if (s.allowFileTransfer != 0) s.callDirectly = 0;
    s.allowClientAddress = ReadInt(WEBVISU_KEY_ALLOW_CLIENT_ADDRESS, 0);
    const RTS_I32 replyTimeoutMs = ReadInt(WEBVISU_KEY_REPLY_TIMEOUT, static_cast<RTS_I32>(WEBVISU_DEFAULT_REPLY_TIMEOUT));
    // The sign is tested before the cast, since a negative value would otherwise turn into a
    // timeout of weeks.
    s.replyTimeoutMs = replyTimeoutMs > 0 ? static_cast<RTS_UI32>(replyTimeoutMs) : WEBVISU_DEFAULT_REPLY_TIMEOUT;
    const RTS_I32 pageTimeoutMs = ReadInt(WEBVISU_KEY_PAGE_TIMEOUT, static_cast<RTS_I32>(WEBVISU_DEFAULT_PAGE_TIMEOUT));
    s.pageTimeoutMs = pageTimeoutMs > 0 ? static_cast<RTS_UI32>(pageTimeoutMs) : WEBVISU_DEFAULT_PAGE_TIMEOUT;
    // Every address keeps at least one page; none all of them.
    const RTS_I32 perAddress =
        ReadInt(WEBVISU_KEY_MAX_PAGES_PER_ADDRESS, static_cast<RTS_I32>(WEBVISU_DEFAULT_MAX_PAGES_PER_ADDRESS));
    // With kMaxPages at 32, the values 1 to 31 are kept, while 0 and 32 both fall back to the
    // default.
    if (perAddress < 1 || perAddress >= static_cast<RTS_I32>(kMaxPages)) {
        Log(LOG_WARNING, ERR_PARAMETER, 0, "%s=%d is outside 1 to %u; %u is used", WEBVISU_KEY_MAX_PAGES_PER_ADDRESS,
            static_cast<int>(perAddress), static_cast<unsigned>(kMaxPages - 1),
            static_cast<unsigned>(WEBVISU_DEFAULT_MAX_PAGES_PER_ADDRESS));
        s.maxPagesPerAddress = WEBVISU_DEFAULT_MAX_PAGES_PER_ADDRESS;
    } else {
        s.maxPagesPerAddress = static_cast<RTS_UI32>(perAddress);
    }
}

// Sets ready last, once the event and both locks exist. An early return leaves what was already
// created in g, where Exit finds and deletes it.
RTS_RESULT Init() {
    s_taskKept.store(false);
    ReadSettings();
    for (Connection& c : g.connections) Forget(c);
    // Both locks and the event exist from the start, so that a request and the close task never
    // overlap and a channel's reply always finds its event. Without them the web visualisation
    // answers nothing, and the rest of the runtime starts all the same.
    RTS_RESULT result = ERR_FAILED;
    g.hReplyEvent = SysEventCreate(nullptr, &result);
    if (g.hReplyEvent == RTS_INVALID_HANDLE) {
        Log(LOG_ERROR, result, kInfoEventFailed, "Creating the communication event failed.");
        return ERR_OK;
    }
    for (RTS_HANDLE* phLock : {&g.hStateLock, &g.hRequestLock}) {
        *phLock = SysSemCreate(&result);
        if (*phLock == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, result, kInfoSemaphoreFailed, "Creating the semaphore failed.");
            return ERR_OK;
        }
    }
    g.ready = true;
    if (g.settings.callDirectly != 0) {
        Log(LOG_INFO, ERR_OK, kInfoDirectMode,
            "The web visualisation calls the visualisation services directly: its browsers log in without the device's "
            "user management (set CallVisuServicesDirectly=0 for channel mode)");
    }
    return ERR_OK;
}

// The connections are freed while the locks and the event still exist. Each handle is tested and
// then reset, so this also works after an Init that stopped halfway, and a second call deletes
// nothing twice.
void Exit() {
    g.ready = false;
    FreeConnection();
    for (RTS_HANDLE* phLock : {&g.hStateLock, &g.hRequestLock}) {
        if (*phLock != RTS_INVALID_HANDLE) SysSemDelete(*phLock);
        *phLock = RTS_INVALID_HANDLE;
    }
    if (g.hReplyEvent != RTS_INVALID_HANDLE) SysEventDelete(g.hReplyEvent);
    g.hReplyEvent = RTS_INVALID_HANDLE;
}

// --- the logger "WebServerHandlerV3Log" ----------------------------------------------------------

void CreateLogger() {
    // The logger is off unless the setting enables it; Trace then drops its entries.
    if (ReadInt(WEBVISU_KEY_ENABLE_LOGGER, 0) == 0) return;
    const LogLimits limits{kLoggerType,
                           static_cast<RTS_UI32>(ReadInt(WEBVISU_KEY_LOG_FILTER, WEBVISU_DEFAULT_LOG_FILTER)),
                           kLoggerEntries, kLoggerFileSize, kLoggerFiles};
    const RTS_HANDLE hLogger = LogCreateWithBackend(kLoggerName, limits, CLASSID_SysFile, nullptr);
    if (hLogger != RTS_INVALID_HANDLE) g.hLogger.store(hLogger);
}

void DeleteLogger() {
    // Taking the handle out first means that a Trace call starting from here on finds no logger,
    // and a repeated call has nothing to delete.
    const RTS_HANDLE hLogger = g.hLogger.exchange(RTS_INVALID_HANDLE);
    if (hLogger == RTS_INVALID_HANDLE) return;
    LogUnregisterBackend(hLogger, CLASSID_SysFile);
    LogDelete(hLogger);
}

// --- the close task -------------------------------------------------------------------------------

RTS_UI32 CloseTaskBody(SysTaskEntryParam* pParam) {
    SysTaskEnter(pParam->hTask);
    while (pParam->exitRequest == 0) {
        CloseIdleConnection();
        // At least one step, then until the idle time has passed once.
        const RTS_UI32 wait = static_cast<RTS_UI32>(g.settings.closeChannelTimeMs.load());
        RTS_UI32 waited = 0;
        // Counts sleeps, not elapsed time: a wait of 250 ms takes three steps, 300 ms plus the
        // time CloseGonePages needs. Testing exitRequest here too keeps a long idle time from
        // delaying the stop.
        do {
            SysTaskWaitSleep(pParam->hTask, kCloseStepMs);
            waited += kCloseStepMs;
            CloseGonePages();
        } while (waited < wait && pParam->exitRequest == 0);
    }
    SysTaskLeave(pParam->hTask);
    SysTaskEnd(pParam->hTask, 0);
    return 0;
}

// Only writes a log entry, with the exception code as its error id; a missing task name becomes an
// empty text because it is printed with %s.
RTS_RESULT CloseTaskException(SysTaskHandle hTask, RTS_UI32 ulCode, RTS_UINTPTR ulIP, RTS_UINTPTR ulBP,
                              RTS_UINTPTR ulSP) {
    RTS_RESULT result = ERR_FAILED;
    const char* pszName = SysTaskGetName(hTask, &result);
    Log(LOG_EXCEPTION, static_cast<RTS_RESULT>(ulCode), 0,
        "*EXCEPTION* <task>%s</task> <IP>0x%lx</IP> <BP>0x%lx</BP> <SP>0x%lx</SP>", pszName != nullptr ? pszName : "",
        static_cast<unsigned long>(ulIP), static_cast<unsigned long>(ulBP), static_cast<unsigned long>(ulSP));
    return ERR_OK;
}

void StartCloseTask() {
    RTS_RESULT result = ERR_FAILED;
    const SysTaskHandle hTask = SysTaskCreate2(kTaskName, kTaskGroup, CloseTaskBody, nullptr, kTaskPriority, 0, 0,
                                               CloseTaskException, &result);
    if (hTask == RTS_INVALID_HANDLE || hTask == nullptr) {
        Log(LOG_ERROR, result, kInfoTaskFailed,
            "Creating the task for automatic closing of webserver channel after timeout failed.");
        return;
    }
    // Stored before the task is resumed, so StopCloseTask can find it from the moment it runs. If
    // creation failed, the handle stays invalid and stopping does nothing.
    g.hCloseTask.store(hTask);
    SysTaskResume(hTask);
}

// The exchange makes a second call harmless. The flag is set only when a task existed and did not
// end in time.
void StopCloseTask() {
    const RTS_HANDLE hTask = g.hCloseTask.exchange(RTS_INVALID_HANDLE);
    if (hTask != RTS_INVALID_HANDLE &&
        !SysTaskExitStopped(SysTaskExit(hTask, kTaskExitTimeoutMs), CMPID_CmpWebServerHandlerV3, "the connection")) {
        s_taskKept.store(true);
    }
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (ulHook) {
        case CH_INIT:
            return Init();
        case CH_INIT2:
            CreateLogger();
            return ERR_OK;
        case CH_INIT_TASKS:
            StartCloseTask();
            return ERR_OK;
        case CH_EXIT_TASKS:
            StopCloseTask();
            return ERR_OK;
        case CH_EXIT2:
            // CH_EXIT comes after this, so whatever is traced there is dropped.
            if (!s_taskKept.load()) DeleteLogger();
            return ERR_OK;
        case CH_EXIT:
            if (s_taskKept.load()) {
                g.ready = false;
            } else {
                Exit();
            }
            return ERR_OK;
        default:
            return ERR_OK;
    }
}

const ApiExportRow s_iecTable[] = {RTS_EXPORT_END};
const ApiExportRow s_nativeTable[] = {
    RTS_EXPORT_ROW(WebServerHandlerV3, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_UI32 GetVersion() { return CMP_VERSION_CmpWebServerHandlerV3; }

}  // namespace

// The loggers format the text themselves: formatted here into an entry's size first, a long line
// lost its end before the loggers could write it whole.
void Log(RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(STD_LOGGER, CMPID_CmpWebServerHandlerV3, iClass, errorId, iInfoId, pszFormat, args);
    va_end(args);
}

void LogOfConnection(const Connection& c, RTS_I32 iClass, RTS_RESULT errorId, RTS_I32 iInfoId, const char* pszFormat,
                     ...) {
    va_list args;
    va_start(args, pszFormat);
    // The repeat key is the address, so several pages of one browser address share a count.
    // Entries of the shared connection are written each time.
    if (IsPage(c)) {
        LogAddRepeatingArg(STD_LOGGER, &c.ulPeerIp, sizeof(c.ulPeerIp), CMPID_CmpWebServerHandlerV3, iClass, errorId,
                           iInfoId, pszFormat, args);
    } else {
        LogAddArg(STD_LOGGER, CMPID_CmpWebServerHandlerV3, iClass, errorId, iInfoId, pszFormat, args);
    }
    va_end(args);
}

void LogRefused(const char* pszWhy, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    // The reason's characters are the key; a null reason gives length 0 and leaves just the format
    // to tell entries apart.
    const auto whySize = static_cast<RTS_UI32>(pszWhy != nullptr ? strlen(pszWhy) : 0);
    LogAddRepeatingArg(STD_LOGGER, pszWhy, whySize, CMPID_CmpWebServerHandlerV3, LOG_WARNING, ERR_PARAMETER,
                       kInfoRefused, pszFormat, args);
    va_end(args);
}

void Trace(RTS_I32 iClass, const char* pszFormat, ...) {
    // Loaded once, so the test and the use see the same handle even if DeleteLogger swaps it in
    // between.
    const RTS_HANDLE hLogger = g.hLogger.load();
    if (hLogger == RTS_INVALID_HANDLE) return;
    va_list args;
    va_start(args, pszFormat);
    LogAddArg(hLogger, CMPID_CmpWebServerHandlerV3, iClass, ERR_OK, 0, pszFormat, args);
    va_end(args);
}

}  // namespace webvisu

extern "C" RTS_RESULT CmpWebServerHandlerV3__Entry(ComponentEntryRecord* pRecord) {
    using namespace webvisu;
    cmpframe::EntrySpec spec{CMPID_CmpWebServerHandlerV3, ExportFunctions, GetVersion, HookFunction};
    // Lets the runtime obtain the object whose interface receives the channel replies and errors;
    // CreateInstance answers other class ids with ERR_NOT_IMPLEMENTED.
    spec.createInstance = CreateInstance;
    return cmpframe::FillEntry(pRecord, s_cm, spec);
}
