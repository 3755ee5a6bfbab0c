// The log-file backend: one text line per log entry in a file named after the logger, a
// commented header block whenever a file is opened or started, rotation beyond the logger's
// MaxFileSize, and the move of a log file opened before the path configuration was known.
#include "SysFileInternal.h"
#include "SysFilePathText.h"
#include "SysTimeRtcItf.h"

#include "CmpLogItf.h"
#include "PalText.h"
#include "PalThread.h"
#include "PalTime.h"

#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace sysfile {

namespace {

constexpr size_t kMaxLogFileName = 509;
constexpr size_t kMaxTimeText = 63;
// A line holds at most 254 characters, CR LF included.
constexpr size_t kMaxLine = 254;

std::atomic<bool> s_relocate{false};

// One rotation index per log file: two rotating loggers never overwrite each other's backups.
pal::CountedLock<std::mutex> s_rotationLock;
std::map<std::string, RTS_UI32> s_rotationIndex;

// A backend that lost its file tries to open it again at the first entry after this pause.
constexpr RTS_UI32 kReopenPauseMs = 1000;

// Log files that could not be opened, with the time of the last attempt: the loss is told once,
// and so is the moment the file is written again.
pal::CountedLock<std::mutex> s_lostLock;
std::map<std::string, RTS_UI32> s_lostSince;

struct LogFileName {
    std::string name;       // path/name.ext
    std::string base;       // up to the last '.'
    std::string extension;  // from the last '.' on
};

LogFileName BuildLogFileName(const LogOptions* pLogger) {
    LogFileName log;
    const std::string logger(pLogger->Name, strnlen(pLogger->Name, sizeof(pLogger->Name)));
    if (pLogger->Path != nullptr && pLogger->Path[0] != '\0') {
        log.name = text::Slashes(pLogger->Path);
        if (log.name.back() != '/') log.name.push_back('/');
    }
    log.name += logger;
    const size_t separator = log.name.find_last_of("/:");
    const size_t dot = log.name.rfind('.');
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) log.name += ".csv";
    if (log.name.size() > kMaxLogFileName) log.name.resize(kMaxLogFileName);
    const size_t extensionAt = log.name.rfind('.');
    log.base = log.name.substr(0, extensionAt);
    log.extension = extensionAt == std::string::npos ? std::string() : log.name.substr(extensionAt);
    return log;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Log files whose last text a full disk cut off and which could not be cut back: the next text
// begins on a line of its own.
std::set<RTS_HANDLE> s_cutOff;
pal::CountedLock<std::mutex> s_cutOffLock;

void ForgetCutOff(RTS_HANDLE hFile) {
    std::lock_guard guard(s_cutOffLock);
    s_cutOff.erase(hFile);
}

// Whole lines or none: a text the disk takes only in part is taken back, so that the next one
// does not continue a cut-off line. True when the whole text was written.
bool WriteText(RTS_HANDLE hFile, const std::string& text) {
    if (hFile == RTS_INVALID_HANDLE || text.empty()) return false;
    bool cutOff = false;
    {
        std::lock_guard guard(s_cutOffLock);
        cutOff = s_cutOff.erase(hFile) != 0;
    }
    const std::string whole = cutOff ? "\r\n" + text : text;
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE before = SysFileGetSizeByHandle(hFile, &result);
    const bool sized = result == ERR_OK;
    const RTS_SIZE written = SysFileWrite(hFile, whole.data(), whole.size(), &result);
    if (written == whole.size()) return true;
    if (written == 0 && !cutOff) return false;
    // Taken back to where it began (a file not opened to append writes at its position); the
    // line an earlier text left cut off stays so where the new one is taken back too.
    const bool takenBack = sized && SysFileTruncate(hFile, before) == ERR_OK && SysFileSetPos(hFile, before) == ERR_OK;
    if (!takenBack || cutOff) {
        std::lock_guard guard(s_cutOffLock);
        s_cutOff.insert(hFile);
    }
    return false;
}

void WriteHeader(RTS_HANDLE hFile, const LogOptions* pLogger) {
    const RTS_UI32 type = pLogger->Type;
    const bool full = (type & SYSFILE_LT_COMPACT) == 0;
    const std::string stars = ";" + std::string(64, '*');
    std::string header;
    auto line = [&header](const std::string& text) {
        header += text;
        header += "\r\n";
    };
    line(stars);
    line(";<loggername>" + std::string(pLogger->Name, strnlen(pLogger->Name, sizeof(pLogger->Name))) +
         "</loggername>");
    line(";<logoptions>");
    if (full) {
        line(Format(";\t<enable>%d</enable>", static_cast<int>(pLogger->bEnable)));
        if (pLogger->Path != nullptr && pLogger->Path[0] != '\0') {
            line(std::string(";\t<path>") + pLogger->Path + "</path>");
        }
        line((type & LT_HIGHSPEED) ? ";\t<type>highspeed</type>"
             : (type & LT_SAFE)    ? ";\t<type>safe</type>"
                                           : ";\t<type>normal</type>");
        line((type & LT_TIMESTAMP_RTC_HIGHRES) ? ";\t<timestamp>rtc high resolution</timestamp>"
             : (type & LT_TIMESTAMP_MS)        ? ";\t<timestamp>milliseconds</timestamp>"
             : (type & LT_TIMESTAMP_US)        ? ";\t<timestamp>microseconds</timestamp>"
             : (type & LT_TIMESTAMP_NS)        ? ";\t<timestamp>nanoseconds</timestamp>"
                                             : ";\t<timestamp>rtc</timestamp>");
        line((type & LT_NO_DISABLE) ? ";\t<deactivatable>0</deactivatable>"
                                                   : ";\t<deactivatable>1</deactivatable>");
        line((type & LT_DUMP_ON_CLOSE)     ? ";\t<dump>on close</dump>"
             : (type & LT_DUMP_ON_REQUEST) ? ";\t<dump>on request</dump>"
                                                   : ";\t<dump>always</dump>");
        line(Format(";\t<filter>0x%08x<filter>", pLogger->Filter));
        line(Format(";\t<maxentries>%d</maxentries>", static_cast<int>(pLogger->MaxEntries)));
    }
    line(Format(";\t<maxfiles>%d</maxfiles>", static_cast<int>(pLogger->MaxFiles)));
    line(Format(";\t<maxfilesize>%d</maxfilesize>", static_cast<int>(pLogger->MaxFileSize)));
    line(";</logoptions>");
    if (full) {
        line(";<entries>");
        line(";Timestamp, CmpId, ClassId, ErrorId, InfoId, InfoText");
        line(Format(";ClassId: LOG_INFO\t\t=%d", LOG_INFO));
        line(Format(";ClassId: LOG_WARNING\t=%d", LOG_WARNING));
        line(Format(";ClassId: LOG_ERROR\t\t=%d", LOG_ERROR));
        line(Format(";ClassId: LOG_EXCEPTION\t=%d", LOG_EXCEPTION));
        line(Format(";ClassId: LOG_DEBUG\t\t=%d", LOG_DEBUG));
        line(Format(";ClassId: LOG_PRINTF\t=%d", LOG_PRINTF));
        line(Format(";ClassId: LOG_COM\t\t=%d", LOG_COM));
        line(";</entries>");
    }
    line(stars);
    WriteText(hFile, header);
}

// ISO 8601 through the real-time clock: "2019-05-06T07:08:09.010+0200".
std::string Iso8601(const SysTimeDate& date, long offsetMinutes) {
    char text[kMaxTimeText + 1] = "";
    SysTimeRtcConvertDateToISO8601(date, text, sizeof(text), static_cast<RTS_I32>(offsetMinutes));
    return text;
}

// Dates come from the runtime's clock functions: its time zone, not the host's, makes local time.
std::string TimeText(RTS_UI32 type, RTS_UI64 stamp, bool compact) {
    std::string textValue;
    if (type & LT_TIMESTAMP_RTC_HIGHRES) {
        SysTimeDate date{};
        long offsetMinutes = 0;
        if (compact && (type & SYSFILE_LT_LOCALTIME)) {
            SysTimeRtcConvertHighResToLocal(&stamp, &date);
            // The offset in force at that instant (daylight saving time included).
            const RTS_UI32 utc = static_cast<RTS_UI32>(stamp / 1000);
            RTS_UI32 local = utc;
            if (SysTimeRtcConvertUtcToLocal(utc, &local) == ERR_OK) {
                offsetMinutes = static_cast<long>(static_cast<int64_t>(local) - static_cast<int64_t>(utc)) / 60;
            }
        } else {
            SysTimeRtcConvertHighResToDate(&stamp, &date);
        }
        textValue = Iso8601(date, offsetMinutes);
    } else if (type & LT_TIMESTAMP_RTC) {
        SysTimeDate date{};
        SysTimeRtcConvertUtcToDate(static_cast<RTS_UI32>(stamp), &date);
        textValue = Iso8601(date, 0);
    } else if (type & (LT_TIMESTAMP_US | LT_TIMESTAMP_NS)) {
        textValue = Format("%014" PRIu64, stamp);
    } else {
        textValue = Format("%08u", static_cast<RTS_UI32>(stamp));
    }
    if (textValue.size() > kMaxTimeText) textValue.resize(kMaxTimeText);
    return textValue;
}

const char* Marker(RTS_UI32 classId) {
    switch (classId) {
    case LOG_ERROR: return "**** ERROR: ";
    case LOG_EXCEPTION: return "#### Exception: ";
    case LOG_WARNING: return "!!!! Warning: ";
    default: return "";
    }
}

std::string EntryLine(const LogOptions* pLogger, const LogEntry* pEntry) {
    const bool compact = (pLogger->Type & SYSFILE_LT_COMPACT) != 0;
    std::string line = TimeText(pLogger->Type, pEntry->Timestamp, compact);
    if (compact) {
        line += ", ";
    } else {
        line += Format(", 0x%08x, %d, %d, %u, ", pEntry->CmpId, static_cast<int>(pEntry->ClassId),
                       static_cast<int>(pEntry->ErrorId), pEntry->InfoId);
    }
    line += Marker(pEntry->ClassId);
    line += pal::text::OneLine({pEntry->InfoText, strnlen(pEntry->InfoText, sizeof(pEntry->InfoText))});
    // Cut the text, never the line end: every entry stays on a line of its own.
    if (line.size() > kMaxLine - 2) line.resize(kMaxLine - 2);
    line += "\r\n";
    return line;
}

// The backup name carries the moment of the rotation by the runtime's real-time clock (UTC).
std::string TimestampedBackupName(const LogFileName& log) {
    RTS_UI64 now = 0;
    SysTimeRtcHighResGet(&now);
    SysTimeDate date{};
    SysTimeRtcConvertHighResToDate(&now, &date);
    return log.base + Format("_%04u-%02u-%02u_%02u.%02u.%02u", date.wYear, date.wMonth, date.wDay, date.wHour,
                             date.wMinute, date.wSecond) +
           log.extension;
}

std::string IndexedName(const LogFileName& log, RTS_UI32 index) {
    return log.base + "_" + std::to_string(index) + log.extension;
}

bool Opens(const std::string& name) {
    const RTS_HANDLE hFile = SysFileOpen(name.c_str(), AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

// A log file opened under its unmapped name moves when the mapping gives another place.
bool NeedsMove(const std::string& name, const std::string& mapped) {
    if (mapped == name) return false;
    if (text::IsRelativeWithDirectory(mapped)) return true;
    if (!text::IsAbsolute(mapped)) return false;
    return true;
}

// The backend has no file (it could not be opened, created or reopened after a rotation).
void NoteLost(const LogFileName& log) {
    bool first = false;
    {
        std::lock_guard guard(s_lostLock);
        first = s_lostSince.find(log.name) == s_lostSince.end();
        s_lostSince[log.name] = pal::TickMs();
    }
    if (first) {
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_ERROR, ERR_FAILED, 3,
               "Log file <file>%s</file> cannot be opened: its entries are lost until it can be written again",
               log.name.c_str());
    }
}

void NoteWritable(const LogFileName& log) {
    bool wasLost = false;
    {
        std::lock_guard guard(s_lostLock);
        wasLost = s_lostSince.erase(log.name) != 0;
    }
    if (wasLost) {
        LogAdd(STD_LOGGER, CMPID_SysFile, LOG_INFO, ERR_OK, 4, "Log file <file>%s</file> is written again",
               log.name.c_str());
    }
}

bool ReopenDue(const LogFileName& log) {
    std::lock_guard guard(s_lostLock);
    auto it = s_lostSince.find(log.name);
    const RTS_UI32 now = pal::TickMs();
    if (it != s_lostSince.end() && now - it->second < kReopenPauseMs) return false;
    s_lostSince[log.name] = now;
    return true;
}

// Opens the log file for appending, or creates it when it is missing (then *pCreated); -1 when
// neither works. A file that exists but cannot be opened now (an I/O error, no rights, too many
// open files) keeps what it holds: it is never made new.
RTS_HANDLE OpenLogFile(const LogFileName& log, bool* pCreated = nullptr) {
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE hFile = SysFileOpen(log.name.c_str(), AM_APPEND, &result);
    const bool created = hFile == RTS_INVALID_HANDLE && result == ERR_NO_OBJECT;
    // Made with append-plus: a file that appeared meanwhile is appended to, not emptied.
    if (created) hFile = SysFileOpen(log.name.c_str(), AM_APPEND_PLUS, nullptr);
    if (pCreated != nullptr) *pCreated = created;
    return hFile;
}

// A backend without file tries again after a pause, as an open of the backend would.
RTS_HANDLE Reopen(const LogOptions* pLogger) {
    const LogFileName log = BuildLogFileName(pLogger);
    if (!ReopenDue(log)) return RTS_INVALID_HANDLE;
    s_relocate = false;
    const RTS_HANDLE hFile = OpenLogFile(log);
    if (hFile == RTS_INVALID_HANDLE) {
        NoteLost(log);
        return RTS_INVALID_HANDLE;
    }
    WriteHeader(hFile, pLogger);
    NoteWritable(log);
    return hFile;
}

RTS_HANDLE Rotate(RTS_HANDLE hFile, const LogOptions* pLogger, bool* pKept) {
    const LogFileName log = BuildLogFileName(pLogger);
    SysFileClose(hFile);
    ForgetCutOff(hFile);

    std::string backup;
    const RTS_UI32 maxFiles = pLogger->MaxFiles;
    RTS_UI32 previousIndex = 0;
    if (maxFiles == 0) {
        backup = TimestampedBackupName(log);
    } else {
        // The first free slot, if any, is where this file continues; probes run without the lock.
        RTS_UI32 freeSlot = maxFiles;
        for (RTS_UI32 i = 0; i < maxFiles; ++i) {
            if (!Opens(IndexedName(log, i))) {
                freeSlot = i;
                break;
            }
        }
        RTS_UI32 index = 0;
        {
            std::lock_guard guard(s_rotationLock);
            RTS_UI32& current = s_rotationIndex[log.name];
            previousIndex = current;
            if (freeSlot < maxFiles) current = freeSlot;
            if (current >= maxFiles) current = 0;
            index = current;
            current = index + 1 >= maxFiles ? 0 : index + 1;
        }
        backup = IndexedName(log, index);
    }

    const bool relocating = s_relocate.exchange(false);
    RTS_RESULT renamed = ERR_FAILED;
    if (maxFiles != 0 && !relocating) {
        // The slot's old backup goes only by being replaced: a rename that fails leaves it. A
        // folder that could not be synced after the rename still has the file in the slot.
        renamed = SysFileReplace(log.name.c_str(), backup.c_str());
        if (renamed != ERR_OK && !Opens(log.name) && Opens(backup)) renamed = ERR_OK;
    } else {
        if (maxFiles != 0) SysFileDelete(backup.c_str());
        renamed = relocating ? SysFileRenameUnmapped(log.name.c_str(), backup.c_str())
                             : SysFileRename(log.name.c_str(), backup.c_str());
    }
    if (renamed != ERR_OK) {
        // Keep appending to the current file and try again with the next entry; no backup
        // slot is used up by the failed attempt.
        if (maxFiles != 0) {
            std::lock_guard guard(s_rotationLock);
            s_rotationIndex[log.name] = previousIndex;
        }
        if (relocating) s_relocate = true;
        *pKept = true;
        return relocating ? SysFileOpen_(log.name.c_str(), AM_APPEND, nullptr)
                          : SysFileOpen(log.name.c_str(), AM_APPEND, nullptr);
    }
    const RTS_HANDLE hNew = SysFileOpen(log.name.c_str(), AM_WRITE, nullptr);
    WriteHeader(hNew, pLogger);
    *pKept = false;
    return hNew;
}

RTS_HANDLE Relocate(RTS_HANDLE hFile, const LogOptions* pLogger) {
    const LogFileName log = BuildLogFileName(pLogger);
    char mapped[kMapBuffer];
    if (SysFileMapPath(log.name.c_str(), SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH) != ERR_OK ||
        !NeedsMove(log.name, mapped)) {
        return hFile;
    }
    SysFileClose(hFile);
    SysFileDelete(log.name.c_str());
    if (SysFileRenameUnmapped(log.name.c_str(), log.name.c_str()) == ERR_OK) {
        return SysFileOpen(log.name.c_str(), AM_APPEND, nullptr);
    }
    // Not movable: it stays where it was opened.
    return SysFileOpen_(log.name.c_str(), AM_APPEND, nullptr);
}

RTS_HANDLE RotationCheck(RTS_HANDLE hFile, const LogOptions* pLogger, bool* pKept) {
    *pKept = true;
    if (hFile == RTS_INVALID_HANDLE) return Reopen(pLogger);
    RTS_RESULT result = ERR_OK;
    const RTS_SIZE size = SysFileGetSizeByHandle(hFile, &result);
    RTS_HANDLE hNow = hFile;
    if (pLogger->MaxFileSize > 0 && result == ERR_OK && size > pLogger->MaxFileSize) {
        hNow = Rotate(hFile, pLogger, pKept);
    } else if (s_relocate.exchange(false)) {
        hNow = Relocate(hFile, pLogger);
    }
    if (hNow == RTS_INVALID_HANDLE) NoteLost(BuildLogFileName(pLogger));
    return hNow;
}

}  // namespace

void SetLogRelocation() { s_relocate = true; }

void ResetLogRotation() {
    {
        std::lock_guard guard(s_rotationLock);
        s_rotationIndex.clear();
    }
    {
        std::lock_guard guard(s_lostLock);
        s_lostSince.clear();
    }
    s_relocate = false;
}

}  // namespace sysfile

using namespace sysfile;

RTS_HANDLE SysFileLogBackendOpen(ObjectBase* pObject, RTS_UI32 /*classId*/, RTS_HANDLE hLogger) {
    // The logger record begins with the logger's options.
    const auto* pLogger = static_cast<const LogOptions*>(hLogger);
    if (pLogger == nullptr || hLogger == RTS_INVALID_HANDLE) return RTS_INVALID_HANDLE;
    s_relocate = false;
    const LogFileName log = BuildLogFileName(pLogger);
    // What clients did and were refused: never handed out by a server of files.
    NoteLogFile(log.base, log.extension);
    bool created = false;
    RTS_HANDLE hFile = OpenLogFile(log, &created);
    if (hFile == RTS_INVALID_HANDLE) {
        NoteLost(log);
    } else if (created) {
        WriteHeader(hFile, pLogger);
        NoteWritable(log);
    } else {
        NoteWritable(log);
        bool kept = true;
        hFile = RotationCheck(hFile, pLogger, &kept);
        if (kept) WriteHeader(hFile, pLogger);
    }
    if (pObject != nullptr) pObject->hInstance = hFile;
    return hFile;
}

RTS_RESULT SysFileLogBackendClose(RTS_HANDLE hBackend) {
    SysFileClose(hBackend);
    ForgetCutOff(hBackend);
    return ERR_OK;
}

RTS_HANDLE SysFileLogBackendAddEntry(RTS_HANDLE hBackend, RTS_HANDLE hLogger, LogEntry* pEntry, RTS_RESULT* pResult) {
    const auto* pLogger = static_cast<const LogOptions*>(hLogger);
    if (pLogger == nullptr || hLogger == RTS_INVALID_HANDLE || pEntry == nullptr) {
        RtsSetResult(pResult, ERR_PARAMETER);
        return hBackend;
    }
    bool kept = true;
    const RTS_HANDLE hFile = RotationCheck(hBackend, pLogger, &kept);
    // A file begun when the disk had no room for its header (a rotation on a full disk) gets it
    // before its first entry.
    RTS_RESULT sized = ERR_FAILED;
    if (hFile != RTS_INVALID_HANDLE && SysFileGetSizeByHandle(hFile, &sized) == 0 && sized == ERR_OK) {
        WriteHeader(hFile, pLogger);
    }
    RtsSetResult(pResult, WriteText(hFile, EntryLine(pLogger, pEntry)) ? ERR_OK : ERR_FAILED);
    return hFile;
}
