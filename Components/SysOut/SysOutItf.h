// Debug output: text lines to the operating system's debug output channel (standard error on
// Linux). The component manager's own output goes through it, and it is the default log backend
// of "PlcLog": every log entry handed to the backend becomes one line.
#pragma once

#include "CmpLogItf.h"
#include "CmpStd.h"

#include <cstdarg>

inline constexpr RTS_UI32 CMPID_SysOut = 267;
inline constexpr RTS_UI32 CMP_VERSION_SysOut = RTS_CMP_VERSION;

// The one object of the component (class 267) and its interfaces.
inline constexpr RTS_UI32 CLASSID_SysOut = 267;
inline constexpr RTS_UI32 ITFID_SysOut = 267;
static_assert(CLASSID_SysOut == CLASSID_SysOutBackend, "PlcLog registers this class as its default backend");

// A formatted line holds at most SYSOUT_LINE_SIZE - 1 characters; callers end their lines with "\n".
inline constexpr RTS_SIZE SYSOUT_LINE_SIZE = 512;

// The text unchanged: no time, no line end added. Result 0.
RTS_RESULT SysOutPrintf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
RTS_RESULT SysOutVPrintf(const char* pszFormat, va_list args);
RTS_RESULT SysOutDebug(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The text behind the local time of day: "(hh:mm:ss.mmm) text". Result 0.
RTS_RESULT SysOutDebugArg(const char* pszFormat, va_list args);

// The log backend (interface 22): handle 1; every entry becomes one line.
RTS_HANDLE SysOutLogBackendOpen(ObjectBase* pObject, RTS_UI32 classId, RTS_HANDLE hLogger);
RTS_RESULT SysOutLogBackendClose(RTS_HANDLE hBackend);
RTS_HANDLE SysOutLogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult);

// Interface 267.
struct SysOutInterface {
    ObjectBase* pBase;
    RTS_RESULT (*pfSysOutPrintf)(const char* pszFormat, ...);
    RTS_RESULT (*pfSysOutVPrintf)(const char* pszFormat, va_list args);
    RTS_RESULT (*pfSysOutDebug)(const char* pszFormat, ...);
    RTS_RESULT (*pfSysOutDebugArg)(const char* pszFormat, va_list args);
};

// The operating-system half: hands a line of 16-bit characters (each the value of one byte) to
// the debug output, and reads the local time of day.
RTS_RESULT SysOutDebugString_(const RTS_WCHAR* pwszText);
struct SysOutTimeOfDay {
    RTS_UI32 hour;
    RTS_UI32 minute;
    RTS_UI32 second;
    RTS_UI32 milliseconds;
};
RTS_RESULT SysOutGetLocalTime_(SysOutTimeOfDay* pTime);
// Bounds the file the debug output goes to, where it goes to one (a standard error redirected
// into a file), as a logger's file backend bounds its files: past ulMaxFileSize bytes (0: never)
// the file is kept as a backup, at most ulMaxFiles of them (0: without limit, named by time).
RTS_RESULT SysOutSetFileBound_(RTS_UI32 ulMaxFileSize, RTS_UI32 ulMaxFiles);

extern "C" RTS_RESULT SysOut__Entry(ComponentEntryRecord* pRecord);
