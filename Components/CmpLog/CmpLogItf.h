// Loggers: named, configurable rings of log entries in memory. Every component writes its
// messages through LogAdd (or the filtered LogAdd2/LogAdd3) into a logger, by default "PlcLog";
// each logger hands its entries to up to three backends (debug output, log files, syslog).
// Logging works from the first moment of start-up: entries written before the loggers exist go
// into a start-up ring and become the first entries of "PlcLog".
#pragma once

#include "CmpStd.h"

#include <cstdarg>

inline constexpr RTS_UI32 CMPID_CmpLog = 0x13;
inline constexpr RTS_UI32 CMP_VERSION_CmpLog = 0x03050500;
inline constexpr RTS_UI32 CMPLOG_IEC_VERSION = 0x03050500;

// Logger handle 0 stands for the default logger (the first logger created, "PlcLog"); -1 is
// invalid. LogRegisterBackend and LogUnregisterBackend read -1 as every logger.
inline constexpr RTS_HANDLE STD_LOGGER = nullptr;
inline constexpr const char* LOG_STD_LOGGER_NAME = "PlcLog";

// CmpId of entries that IEC code writes through logadd.
inline constexpr RTS_UI32 LOG_CMPID_IEC = 0x1000;

inline constexpr RTS_SIZE LOG_NAME_SIZE = 32;       // including the terminator
inline constexpr RTS_SIZE LOG_INFO_SIZE = 128;      // including the terminator
// A text longer than an entry's field is written as several entries in a row; each one after the
// first begins with this mark. Texts are written whole up to LOG_TEXT_MAX characters.
inline constexpr char LOG_CONTINUATION_MARK[] = "... ";
inline constexpr RTS_SIZE LOG_TEXT_MAX = 2047;
inline constexpr RTS_UI32 LOG_STARTUP_ENTRIES = 500;
inline constexpr RTS_UI32 LOG_BACKEND_SLOTS = 3;

// Bits of LogOptions::Type.
inline constexpr RTS_UI32 LT_HIGHSPEED = 0x1;
inline constexpr RTS_UI32 LT_SAFE = 0x2;
inline constexpr RTS_UI32 LT_NORMAL = 0x4;
inline constexpr RTS_UI32 LT_TIMESTAMP_RTC = 0x10;            // UTC seconds in the low word
inline constexpr RTS_UI32 LT_TIMESTAMP_MS = 0x20;             // SysTimeGetMs in the low word
inline constexpr RTS_UI32 LT_TIMESTAMP_US = 0x40;
inline constexpr RTS_UI32 LT_TIMESTAMP_NS = 0x80;
inline constexpr RTS_UI32 LT_NO_DISABLE = 0x100;
inline constexpr RTS_UI32 LT_DUMP_ASYNC = 0x200;              // dumped in the comm cycle
inline constexpr RTS_UI32 LT_DUMP_ALWAYS = 0x400;             // dumped after every entry
inline constexpr RTS_UI32 LT_DUMP_ON_CLOSE = 0x800;
inline constexpr RTS_UI32 LT_DUMP_ON_REQUEST = 0x1000;
inline constexpr RTS_UI32 LT_TIMESTAMP_RTC_HIGHRES = 0x2000;  // UTC milliseconds, 64 bits

// What the default logger is created with, and configured loggers before their settings.
inline constexpr RTS_UI32 LOG_STD_TYPE = LT_TIMESTAMP_RTC_HIGHRES | LT_DUMP_ASYNC | LT_NO_DISABLE | LT_NORMAL;
inline constexpr RTS_UI32 LOG_STD_FILTER = 0x1003F;
inline constexpr RTS_UI32 LOG_CONFIGURED_FILTER = 0x1002F;
inline constexpr RTS_UI32 LOG_STD_MAX_ENTRIES = 500;
inline constexpr RTS_UI32 LOG_STD_MAX_FILE_SIZE = 100000;
inline constexpr RTS_UI32 LOG_STD_MAX_FILES = 3;

// Classes that pass every component filter.
inline constexpr RTS_UI32 LOG_ALWAYS_PASSES = LOG_WARNING | LOG_ERROR | LOG_EXCEPTION;

// Settings section and keys.
inline constexpr const char* CMPLOG_SETTINGS_SECTION = "CmpLog";

// Object class of the logger object and the id of its interface.
inline constexpr RTS_UI32 CLASSID_CCmpLog = 21;
inline constexpr RTS_UI32 ITFID_ICmpLog = 10;
// Interface that log backends answer (debug output, log files, syslog).
inline constexpr RTS_UI32 ITFID_ILogBackend = 22;
// Class of the debug-output backend of SysOut, registered on "PlcLog" by default.
inline constexpr RTS_UI32 CLASSID_SysOutBackend = 0x10B;

// Access object of the log service.
inline constexpr const char* LOG_ACCESS_OBJECT = "Device.Logger";

// Given to LogCreate; the first part of every logger record, handed out live by LogGetOptions.
struct LogOptions {
    char Name[LOG_NAME_SIZE];
    RTS_UI32 bEnable;      // 0: entries are refused
    RTS_UI32 Type;         // LT_* bits
    RTS_UI32 Filter;       // the log classes LogAdd accepts
    RTS_UI32 MaxEntries;
    RTS_UI32 MaxFileSize;  // for file backends; the loggers only keep it
    RTS_UI32 MaxFiles;
    char* Path;            // LogCreate keeps its own copy
};

struct LogEntry {
    RTS_UI64 Timestamp;  // in the logger's unit (see Type)
    RTS_UI32 CmpId;
    RTS_UI32 ClassId;
    RTS_UI32 ErrorId;
    RTS_UI32 InfoId;
    char InfoText[LOG_INFO_SIZE];
};
static_assert(sizeof(LogEntry) == 152);

// ILogBackend: a backend object's interface 22. The logger handle is the address of the logger
// record, which begins with its LogOptions.
typedef RTS_HANDLE (*PF_LOGBACKEND_OPEN)(ObjectBase* pObject, RTS_UI32 classId, RTS_HANDLE hLogger);
typedef RTS_RESULT (*PF_LOGBACKEND_CLOSE)(RTS_HANDLE hBackend);
// Writes the result through pResult and returns the backend handle to use from now on.
typedef RTS_HANDLE (*PF_LOGBACKEND_ADDENTRY)(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry,
                                             RTS_RESULT* pResult);
struct ILogBackend {
    ObjectBase* pBase;
    PF_LOGBACKEND_OPEN Open;
    PF_LOGBACKEND_CLOSE Close;
    PF_LOGBACKEND_ADDENTRY AddEntry;
};

// One backend slot of a logger.
struct LogBackendSlot {
    RTS_UI32 ClassId;      // 0: free
    ILogBackend* pItf;     // RTS_INVALID_HANDLE: not open
    RTS_I32 ReadIndex;     // the next ring slot to hand to this backend; -1: not started
};

// A logger record: one block of the logger pool; its address is the logger handle.
struct LoggerRecord {
    LogOptions Options;
    RTS_UI32 CreationTime;  // UTC seconds
    RTS_I32 NextIndex;      // the ring slot the next entry takes
    RTS_I32 OldestIndex;    // -1 while the ring is empty
    RTS_UI32 BackendCount;
    RTS_UI32 DumpBusy;
    LogEntry* pRing;        // MaxEntries entries
    LogBackendSlot Backends[LOG_BACKEND_SLOTS];
};
static_assert(offsetof(LoggerRecord, Options) == 0, "backends read the options through the logger handle");

// Returned by LogGetFilter2, kept by a component and passed to LogAdd2/LogAdd3.
struct LogComponentFilter {
    RTS_HANDLE hLogger;
    RTS_UI32 CmpId;
    RTS_UI32 Filter;
    RTS_UI32 Mask;
};

// Event posted after every stored entry (provider CMPID_CmpLog).
inline constexpr RTS_UI32 EVT_LogAdd = 0x10001;
inline constexpr RTS_UI16 EVTPARAMID_LogAdd = 1;
inline constexpr RTS_UI16 EVTVERSION_LogAdd = 2;
struct EVTPARAM_LogAdd {
    RTS_HANDLE hLogger;  // the logger record
    RTS_UI32 CmpId;
    RTS_UI32 ClassId;
    RTS_UI32 ErrorId;
    RTS_UI32 InfoId;
    const char* pszInfo;  // the format text passed to LogAdd
    va_list* pArgs;       // its arguments; a callback reads them through its own va_copy
};

// Broken-down date of the real-time clock.
struct SysTimeDate;

// --- creation and lookup ----------------------------------------------------------------
RTS_HANDLE LogCreate(const LogOptions* pOptions, RTS_RESULT* pResult);
RTS_HANDLE LogOpen(const char* pszName, RTS_RESULT* pResult);
RTS_RESULT LogClose(RTS_HANDLE hLogger);
RTS_RESULT LogDelete(RTS_HANDLE hLogger);
RTS_HANDLE LogGetFirstLogger(RTS_RESULT* pResult);
RTS_HANDLE LogGetNextLogger(RTS_HANDLE hLogger, RTS_RESULT* pResult);
RTS_RESULT LogGetName(RTS_HANDLE hLogger, char* pszName, RTS_I32 iMaxLen);

// --- options ------------------------------------------------------------------------------
// Hands out the logger's own options: changes through the pointer take effect at once.
RTS_RESULT LogGetOptions(RTS_HANDLE hLogger, LogOptions** ppOptions);
RTS_RESULT LogEnable(RTS_HANDLE hLogger);
RTS_RESULT LogDisable(RTS_HANDLE hLogger);
RTS_RESULT LogSetFilter(RTS_HANDLE hLogger, RTS_UI32 ulFilter);
RTS_UI32 LogGetFilter(RTS_HANDLE hLogger);
LogComponentFilter LogGetFilter2(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_RESULT* pResult);
// Answers the logger's time-stamp kind (LT_TIMESTAMP_* or 0) and fills the date for the two
// calendar kinds.
RTS_UI32 LogConvertTimestamp(RTS_HANDLE hLogger, RTS_UI64 timestamp, SysTimeDate* pDate, RTS_RESULT* pResult);

// --- writing ------------------------------------------------------------------------------
RTS_RESULT LogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                  const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAddArg(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                     const char* pszInfo, va_list args);
RTS_RESULT LogAdd2(LogComponentFilter filter, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                   const char* pszInfo, ...) __attribute__((format(printf, 5, 6)));
RTS_RESULT LogAdd2Arg(LogComponentFilter filter, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                      const char* pszInfo, va_list args);
RTS_RESULT LogAdd3(LogComponentFilter filter, RTS_I32 iClassId, RTS_UI32 ulMask, RTS_RESULT iErrorId,
                   RTS_I32 iInfoId, const char* pszInfo, ...) __attribute__((format(printf, 6, 7)));
RTS_RESULT LogAdd3Arg(LogComponentFilter filter, RTS_I32 iClassId, RTS_UI32 ulMask, RTS_RESULT iErrorId,
                      RTS_I32 iInfoId, const char* pszInfo, va_list args);
// Hands out the latest user notification once.
RTS_RESULT LogGetUserNotify(LogEntry** ppEntry);

// --- causes that repeat ----------------------------------------------------------------------
// For entries that a peer can make the runtime write again and again (a refused open, a dropped
// block, a denied file): the first entry of a cause is written as LogAdd writes it; the same
// cause again within the summary interval is only counted, and once the interval has passed the
// count goes out as one entry of the same component and class ("Repeated <n> times in <s> s from
// <k> subjects: <the last text>"). A cause that stayed quiet for a whole interval is forgotten
// and written again when it comes back. The form of a line is the line without its variable
// parts: the logger, the component, the class, the error, the info id and the format text (not
// its arguments). The subject (mostly the peer's address, any bytes, or none) does not make a
// cause of its own: the summary counts the different subjects it stands for.
// - An entry of another class than a warning, error or exception: its cause is its form.
// - A warning, error or exception (refused logins, denied access, failed handshakes): its cause
//   is its form and its text, so that each user, address and file the text names has its first
//   line written and its own summary; a refusal never hides behind another one of its form.
// At most LOG_REPEAT_CAUSES causes are followed at once; one without a count gives its place to a
// new one, and while every place holds a count, further entries of other classes are counted
// together and summarised by CmpLog. The lines these causes write (first lines, not summaries)
// are held to LOG_REPEAT_BUDGET_LINES an interval, beyond the first line of each form in that
// interval, which is always written; a line that names a peer's address in an <address> or
// <ipaddress> tag is held to LOG_REPEAT_ADDRESS_LINES of that address and form instead (and all
// addresses together to LOG_REPEAT_ADDRESSES_LINES). What a flood could
// write beyond that is held back, counted by form, and said at the interval's end ("Held back
// <n> lines ..." with a line per form).
// Summaries of counts still open go out in the comm cycle and at the end of the runtime.
inline constexpr const char* CMPLOG_KEY_REPEAT_INTERVAL = "RepeatSummaryIntervalMs";
inline constexpr RTS_UI32 LOG_REPEAT_DEFAULT_INTERVAL_MS = 60000;
inline constexpr RTS_UI32 LOG_REPEAT_MIN_INTERVAL_MS = 1000;  // a value outside is logged and the default taken
inline constexpr RTS_UI32 LOG_REPEAT_MAX_INTERVAL_MS = 3600000;
// Above the number of forms of repeating lines the code has, so that none waits for a place.
inline constexpr RTS_UI32 LOG_REPEAT_CAUSES = 128;
// Lines of repeating causes written an interval beyond the first line of each form, by lines
// that name no address.
inline constexpr RTS_UI32 LOG_REPEAT_BUDGET_LINES = 100;
// Lines of one form that name one address (in an <address> or <ipaddress> tag) written an
// interval beyond the first line of the form: an address's flood never spends what the lines of
// others may write, and a client that asks for many names still has each of the first ones
// written. All addresses together write at most LOG_REPEAT_ADDRESSES_LINES such lines.
inline constexpr RTS_UI32 LOG_REPEAT_ADDRESS_LINES = 32;
inline constexpr RTS_UI32 LOG_REPEAT_ADDRESSES_LINES = 4 * LOG_REPEAT_ADDRESS_LINES;
// The last of those lines go only to addresses that have written none of them in the interval,
// one line each: a few addresses that each keep within their share never spend them all, and a
// new address's refusal is still written.
inline constexpr RTS_UI32 LOG_REPEAT_KEPT_FOR_NEW_ADDRESSES = LOG_REPEAT_ADDRESS_LINES;
// Past all of those, an address that wrote none still writes its first line, up to this many in the
// interval (as many addresses as the interval follows), so that many addresses flooding together
// never hold back a later address's first refusal.
inline constexpr RTS_UI32 LOG_REPEAT_NEW_ADDRESSES_FIRST_LINES = 64;
// What one address writes with all its forms together, below what all addresses may: one
// address that floods four forms at once never spends what the others may write.
inline constexpr RTS_UI32 LOG_REPEAT_ADDRESS_ALL_FORMS_LINES = 3 * LOG_REPEAT_ADDRESS_LINES;
// A text a peer chose (a user name, a file name), as a log line may hold it: each control
// character a '?', so that no name ends a line and forges the next; cut to the buffer.
inline void LogPrintableText(char* pszOut, RTS_SIZE size, const char* pszText) {
    if (pszOut == nullptr || size == 0) return;
    RTS_SIZE n = 0;
    for (; pszText != nullptr && pszText[n] != '\0' && n + 1 < size; ++n) {
        const auto c = static_cast<unsigned char>(pszText[n]);
        pszOut[n] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    pszOut[n] = '\0';
}
RTS_RESULT LogAddRepeating(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                           RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo, ...)
    __attribute__((format(printf, 8, 9)));
RTS_RESULT LogAddRepeatingArg(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                              RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo,
                              va_list args);
// A line formatted before (kept for later), given as pszInfo, a format without arguments ('%'
// doubled), and written so: counted as a line of pszFormat, the format it was made from, so
// that its variable parts make no cause or form of their own.
RTS_RESULT LogAddRepeatingText(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize, RTS_UI32 cmpId,
                               RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszFormat,
                               const char* pszText);

// --- reading (queue positions are ring slots) ----------------------------------------------
RTS_I32 LogGetFirstEntry(RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_I32 LogGetNextEntry(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_I32 LogGetEntryByIndex(RTS_HANDLE hLogger, RTS_I32 iIndex, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_I32 LogGetEntryByQueueIndex(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry, RTS_RESULT* pResult);
RTS_RESULT LogGetEntry(RTS_HANDLE hLogger, RTS_I32 iSlot, LogEntry* pEntry);

// --- backends and dumping ------------------------------------------------------------------
RTS_RESULT LogRegisterBackend(RTS_HANDLE hLogger, RTS_UI32 classId);
RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLogger, RTS_UI32 classId);

// A component's own logger, enabled, with the limits below and one backend (mostly the file
// backend, CLASSID_SysFile); RTS_INVALID_HANDLE, with *pResult set, when it cannot be created.
struct LogLimits {
    RTS_UI32 type;
    RTS_UI32 filter;
    RTS_UI32 maxEntries;
    RTS_UI32 maxFileSize;
    RTS_UI32 maxFiles;
};
inline RTS_HANDLE LogCreateWithBackend(const char* pszName, const LogLimits& limits, RTS_UI32 backendClassId,
                                       RTS_RESULT* pResult) {
    LogOptions options{};
    for (RTS_SIZE i = 0; i + 1 < sizeof(options.Name) && pszName[i] != '\0'; ++i) options.Name[i] = pszName[i];
    options.bEnable = 1;
    options.Type = limits.type;
    options.Filter = limits.filter;
    options.MaxEntries = limits.maxEntries;
    options.MaxFileSize = limits.maxFileSize;
    options.MaxFiles = limits.maxFiles;
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hLogger = LogCreate(&options, &result);
    if (hLogger == nullptr || hLogger == RTS_INVALID_HANDLE) {
        if (pResult != nullptr) *pResult = result != ERR_OK ? result : ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    if (pResult != nullptr) *pResult = ERR_OK;
    LogRegisterBackend(hLogger, backendClassId);
    return hLogger;
}
RTS_RESULT LogRegisterInterface(RTS_HANDLE hLogger, RTS_UI32 classId);
RTS_RESULT LogUnregisterInterface(RTS_HANDLE hLogger, ILogBackend* pItf);
RTS_RESULT LogDumpEntries(RTS_HANDLE hLogger);
RTS_RESULT LogDumpAll(RTS_UI32 ulTypeMask);

// --- the logger object (class 21, interface 10) ----------------------------------------------
// Slot order of the interface; the empty slots are null.
struct ICmpLog {
    ObjectBase* pBase;
    RTS_HANDLE (*pfLogCreate)(const LogOptions*, RTS_RESULT*);
    RTS_HANDLE (*pfLogOpen)(const char*, RTS_RESULT*);
    RTS_VOID_FCTPTR pfEmpty1;
    RTS_RESULT (*pfLogDelete)(RTS_HANDLE);
    RTS_RESULT (*pfLogGetOptions)(RTS_HANDLE, LogOptions**);
    RTS_RESULT (*pfLogEnable)(RTS_HANDLE);
    RTS_RESULT (*pfLogDisable)(RTS_HANDLE);
    RTS_RESULT (*pfLogSetFilter)(RTS_HANDLE, RTS_UI32);
    RTS_UI32 (*pfLogGetFilter)(RTS_HANDLE);
    RTS_VOID_FCTPTR pfEmpty2;
    RTS_RESULT (*pfLogAdd)(RTS_HANDLE, RTS_UI32, RTS_I32, RTS_RESULT, RTS_I32, const char*, ...);
    RTS_VOID_FCTPTR pfEmpty3[5];
    RTS_RESULT (*pfLogDumpAll)(RTS_UI32);
    RTS_RESULT (*pfLogDumpEntries)(RTS_HANDLE);
};

// --- IEC parameter records (host ABI; the result is the last field) --------------------------
// The options as IEC code passes them (no path).
struct LogIecOptions {
    char Name[LOG_NAME_SIZE];
    RTS_UI32 bEnable;
    RTS_UI32 Type;
    RTS_UI32 Filter;
    RTS_UI32 MaxEntries;
    RTS_UI32 MaxFileSize;
    RTS_UI32 MaxFiles;
};
struct logcreate_struct {
    LogIecOptions* pOptions;
    RTS_RESULT* pResult;
    RTS_HANDLE LogCreate;
};
struct logopen_struct {
    const char* pszName;
    RTS_RESULT* pResult;
    RTS_HANDLE LogOpen;
};
struct logclose_struct {
    RTS_HANDLE hLog;
    RTS_RESULT LogClose;
};
struct logdelete_struct {
    RTS_HANDLE hLog;
    RTS_RESULT LogDelete;
};
// The fixed layout of logadd's record: behind the handle lie 84 bytes the function never reads.
inline constexpr RTS_SIZE LOGADD_UNREAD_BYTES = 84;
inline constexpr RTS_SIZE LOGADD_TEXT_SIZE = 256;
struct logadd_struct {
    RTS_HANDLE hLog;
    RTS_UI8 Unread[LOGADD_UNREAD_BYTES];
    RTS_UI32 ClassId;
    RTS_UI32 ErrorId;
    RTS_UI32 InfoId;
    char Info[LOGADD_TEXT_SIZE];  // not necessarily terminated
    RTS_RESULT LogAdd;
};
inline constexpr RTS_SIZE LOGADD_OFFSET_CLASSID = sizeof(RTS_HANDLE) + LOGADD_UNREAD_BYTES;
static_assert(offsetof(logadd_struct, ClassId) == LOGADD_OFFSET_CLASSID);
static_assert(offsetof(logadd_struct, ErrorId) == LOGADD_OFFSET_CLASSID + 4);
static_assert(offsetof(logadd_struct, InfoId) == LOGADD_OFFSET_CLASSID + 8);
static_assert(offsetof(logadd_struct, Info) == LOGADD_OFFSET_CLASSID + 12);
static_assert(offsetof(logadd_struct, LogAdd) == LOGADD_OFFSET_CLASSID + 12 + LOGADD_TEXT_SIZE);
static_assert(sizeof(RTS_HANDLE) != 4 || offsetof(logadd_struct, LogAdd) == 356, "the 32-bit layout");
struct logadd2_struct {
    RTS_HANDLE hLog;
    RTS_UI32 CmpId;
    RTS_UI32 ClassId;
    RTS_UI32 ErrorId;
    RTS_UI32 InfoId;
    const char* pszInfo;
    RTS_RESULT LogAdd2;
};

extern "C" {
void logcreate(logcreate_struct* p);
void logopen(logopen_struct* p);
void logclose(logclose_struct* p);
void logdelete(logdelete_struct* p);
void logadd(logadd_struct* p);
void logadd2(logadd2_struct* p);

RTS_RESULT CmpLog__Entry(ComponentEntryRecord* pRecord);
}
