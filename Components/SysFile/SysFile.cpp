// The component frame of SysFile: entry, hooks, events and the export tables.
#include "PalThread.h"
#include "SysFileInternal.h"

#include "CmpEventMgrItf.h"
#include "CmpFrame.h"
#include "CmpSettingsItf.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace sysfile {

namespace {

cmpframe::CmLink s_cm;

RTS_HANDLE s_evtOpen = RTS_INVALID_HANDLE;
RTS_HANDLE s_evtClose = RTS_INVALID_HANDLE;
RTS_HANDLE s_evtTransfer = RTS_INVALID_HANDLE;
RTS_HANDLE s_evtResetAll = RTS_INVALID_HANDLE;

// The application manager is not always present: its function is resolved through CM.
typedef RTS_I32 (*PF_APP_GET_FIRST_CONFIGURED_BOOTPROJECT)(char* pszName, RTS_I32 iSize, RTS_I32 bCheck,
                                                           RTS_RESULT* pResult);

RTS_VOID_FCTPTR Resolve(const char* pszName) {
    RTS_VOID_FCTPTR function = nullptr;
    if (s_cm.record.CMGetAPI == nullptr || s_cm.record.CMGetAPI(pszName, &function, 0) != ERR_OK) return nullptr;
    return function;
}

// True only when the application manager answers that no boot project is configured.
bool NoBootProjectConfigured() {
    auto function = reinterpret_cast<PF_APP_GET_FIRST_CONFIGURED_BOOTPROJECT>(Resolve("AppGetFirstConfiguredBootproject"));
    if (function == nullptr) return false;
    char name[61] = "";
    RTS_RESULT result = ERR_OK;
    return function(name, 60, 1, &result) == -1 && result == ERR_NO_MORE_ENTRIES;
}

RTS_RESULT InitHook() {
    RTS_RESULT result = ReadPathConfig();
    if (result == ERR_OK && ReadPlcLogicPrefixSetting() == 0 && NoBootProjectConfigured()) {
        // A new device without boot project starts with the prefix on.
        FreePathLists();
        SettgSetIntValue(SYSFILE_SETTINGS_SECTION, SYSFILE_KEY_PLCLOGICPREFIX, 1, 10);
        result = ReadPathConfig();
    }
    SetLogRelocation();
    if (result == ERR_OK) CreateBlacklist();
    return result;
}

void OnFileTransfer(EventParameter* pEventParam) { MapOnFileTransfer(pEventParam); }
void OnResetAll(EventParameter* pEventParam) { OnResetOrigin(pEventParam); }

void OpenListener(RTS_UI32 eventId, RTS_UI32 cmpId, PFEVENTCALLBACKFUNCTION callback, RTS_HANDLE* pEvent) {
    RTS_RESULT result = ERR_OK;
    *pEvent = EventOpen(eventId, cmpId, &result);
    if (*pEvent != RTS_INVALID_HANDLE) EventRegisterCallbackFunction2(*pEvent, callback, 0, nullptr);
}

void CloseListener(PFEVENTCALLBACKFUNCTION callback, RTS_HANDLE* pEvent) {
    if (*pEvent == RTS_INVALID_HANDLE) return;
    EventUnregisterCallbackFunction2(*pEvent, callback, nullptr);
    EventClose(*pEvent);
    *pEvent = RTS_INVALID_HANDLE;
}

void DeleteEvent(RTS_HANDLE* pEvent) {
    if (*pEvent != RTS_INVALID_HANDLE) EventDelete(*pEvent);
    *pEvent = RTS_INVALID_HANDLE;
}

RTS_RESULT HookFunction(RTS_UI32 ulHook, RTS_UINTPTR /*ulParam1*/, RTS_UINTPTR /*ulParam2*/) {
    switch (ulHook) {
    case CH_PREINIT: MarkHandlePoolAbsent(); break;
    case CH_INIT: return InitHook();
    case CH_INIT2:
        s_evtOpen = EventCreate(EVT_SysFileOpen, CMPID_SysFile, nullptr);
        s_evtClose = EventCreate(EVT_SysFileClose, CMPID_SysFile, nullptr);
        break;
    case CH_INIT3:
        OpenListener(SYSFILE_EVT_FILETRANSFER, SYSFILE_CMPID_FILETRANSFER, OnFileTransfer, &s_evtTransfer);
        OpenListener(SYSFILE_EVT_APP_RESET_ALL, SYSFILE_CMPID_APP, OnResetAll, &s_evtResetAll);
        break;
    case CH_EXIT3:
        CloseListener(OnFileTransfer, &s_evtTransfer);
        CloseListener(OnResetAll, &s_evtResetAll);
        break;
    case CH_EXIT2:
        DeleteEvent(&s_evtOpen);
        DeleteEvent(&s_evtClose);
        break;
    case CH_EXIT:
        LogUnregisterBackend(RTS_INVALID_HANDLE, CLASSID_SysFile);
        FreePathLists();
        ForgetIecFiles();
        CloseAllFiles();
        DeleteBlacklist();
        ForgetPrivateDirectories();
        ForgetLogFiles();
        break;
    default: break;
    }
    return ERR_OK;
}

const ApiExportRow s_iecTable[] = {
    RTS_EXPORT_ROW(sysfileopen, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfileclose, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfileread, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilewrite, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfiletruncate, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetstatus, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetstatus2, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetname, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetname2, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfiledelete, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfiledeletebyhandle, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilerename, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilesetpos, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetpos, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetsize, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetsizebyhandle, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegettime, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfileeof, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfileflush, 0x32985005, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilecopy, 0, SYSFILE_IEC_VERSION),
    RTS_EXPORT_ROW(sysfilegetpath, 0xE8836F87, SYSFILE_IEC_VERSION),
    RTS_EXPORT_END,
};

const ApiExportRow s_nativeTable[] = {
    // Path mapping
    RTS_EXPORT_ROW(SysFileGetFullPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetFullPath2, 0, 0),
    RTS_EXPORT_ROW(SysFileGetPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetPath2, 0, 0),
    RTS_EXPORT_ROW(SysFileGetIecPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetIecPath2, 0, 0),
    RTS_EXPORT_ROW(SysFileSetIecPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetPlcLogicPrefix, 0, 0),
    RTS_EXPORT_ROW(SysFilePlcLogicPrefix, 0, 0),
    RTS_EXPORT_ROW(SysFileGetFirstConfiguredPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetNextConfiguredPath, 0, 0),
    RTS_EXPORT_ROW(SysFileGetNextConfiguredPath2, 0, 0),
    RTS_EXPORT_ROW(SysFileAddToBlacklist, 0, 0),
    RTS_EXPORT_ROW(SysFileIsBlacklisted, 0, 0),
    RTS_EXPORT_ROW(SysFileIsOnlineAccessDenied, 0, 0),
    RTS_EXPORT_ROW(SysFileIsOnlineWriteDenied, 0, 0),
    RTS_EXPORT_ROW(SysFileAddPrivateDirectory, 0, 0),
    RTS_EXPORT_ROW(SysFileIsPrivate, 0, 0),
    RTS_EXPORT_ROW(SysFileGetOwnKinds, 0, 0),
    RTS_EXPORT_ROW(SysFileClientMay, 0, 0),
    RTS_EXPORT_ROW(SysFileClientMayFor, 0, 0),
    RTS_EXPORT_ROW(SysFileClientMayRename, 0, 0),
    RTS_EXPORT_ROW(SysFileClientMayCopy, 0, 0),
    RTS_EXPORT_ROW(SysFileSetApplicationSource, 0, 0),
    RTS_EXPORT_ROW(SysFileGetCallerApplication, 0, 0),
    RTS_EXPORT_ROW(SysFileSetKeptFileSource, 0, 0),
    // File access
    RTS_EXPORT_ROW(SysFileOpen, 0, 0),
    RTS_EXPORT_ROW(SysFileClose, 0, 0),
    RTS_EXPORT_ROW(SysFileDelete, 0, 0),
    RTS_EXPORT_ROW(SysFileRename, 0, 0),
    RTS_EXPORT_ROW(SysFileReplace, 0, 0),
    RTS_EXPORT_ROW(SysFileCopy, 0, 0),
    RTS_EXPORT_ROW(SysFileGetSize, 0, 0),
    RTS_EXPORT_ROW(SysFileGetTime, 0, 0),
    RTS_EXPORT_ROW(SysFileGenerateCRC, 0, 0),
    RTS_EXPORT_ROW(SysFileGenerateCRC2, 0, 0),
    RTS_EXPORT_ROW(SysFileGenerateCRC3, 0, 0),
    RTS_EXPORT_ROW(SysFileIsInvisible, 0, 0),
    // The operating-system half
    RTS_EXPORT_ROW(SysFileOpen_, 0, 0),
    RTS_EXPORT_ROW(SysFileClose_, 0, 0),
    RTS_EXPORT_ROW(SysFileGetStatus, 0, 0),
    RTS_EXPORT_ROW(SysFileGetName, 0, 0),
    RTS_EXPORT_ROW(SysFileRead, 0, 0),
    RTS_EXPORT_ROW(SysFileWrite, 0, 0),
    RTS_EXPORT_ROW(SysFileDelete_, 0, 0),
    RTS_EXPORT_ROW(SysFileDeleteByHandle, 0, 0),
    RTS_EXPORT_ROW(SysFileRename_, 0, 0),
    RTS_EXPORT_ROW(SysFileSetPos, 0, 0),
    RTS_EXPORT_ROW(SysFileGetPos, 0, 0),
    RTS_EXPORT_ROW(SysFileGetSize_, 0, 0),
    RTS_EXPORT_ROW(SysFileGetSizeByHandle, 0, 0),
    RTS_EXPORT_ROW(SysFileGetTime_, 0, 0),
    RTS_EXPORT_ROW(SysFileEOF, 0, 0),
    RTS_EXPORT_ROW(SysFileFlush, 0, 0),
    RTS_EXPORT_ROW(SysFileTruncate, 0, 0),
    RTS_EXPORT_ROW(SysFileRestrictToOwner, 0, 0),
    RTS_EXPORT_ROW(SysFileCopy_, 0, 0),
    RTS_EXPORT_ROW(SysFileGenerateCRC3_, 0, 0),
    RTS_EXPORT_ROW(SysFileGenerateCRC2_, 0, 0),
    RTS_EXPORT_END,
};

RTS_RESULT ExportFunctions() { return s_cm.RegisterExports(s_iecTable, s_nativeTable); }
RTS_RESULT ImportFunctions() { return 0; }
RTS_UI32 GetVersion() { return CMP_VERSION_SysFile; }

}  // namespace

namespace {
// Counted as one of the thread's locks while held: application code's tasks hold it across a file
// call, and one ended by force inside that call would otherwise leave every later download's end
// and every rename waiting for good. Waited for in slices, uncounted between them: a waiting task
// holds nothing yet, and another party may hold the lock for long (a client's copy of a large
// file), so an end asked for meanwhile lands at the end of a slice, before the task changes a name.
std::timed_mutex s_namesLock;
constexpr std::chrono::milliseconds kNamesWaitSlice{10};
std::atomic<RTS_UI32> s_namesWaiting{0};
// The calling thread holds it: a call under it posts the file events, and application code's
// callback on them runs on this thread.
thread_local bool t_namesHeld = false;

// A log line posts the log's entry event, and application code's callbacks on it run on the
// writing thread: a holder's lines wait here for the unlock. Kept per thread, not in a local of
// the unlock: an end by force that lands as the lock is left frees them with the thread.
struct KeptLine {
    RTS_HANDLE hLogger;
    bool repeating;
    std::string subject;
    RTS_UI32 cmpId;
    RTS_I32 classId;
    RTS_RESULT errorId;
    RTS_I32 infoId;
    // The log counts repeating lines by their format: a text of its own would make each name
    // that it holds a form of its own, always written, and a flood of them would fill the
    // log's table of forms, holding back the first line of every other form.
    std::string format;
    // As formatted under the lock, '%' doubled: written as a format without arguments, so that
    // entry event callbacks that read the format see the text.
    std::string text;
    RTS_UI32 count = 1;  // a repeating line kept again adds to this, not to the list
};
thread_local std::vector<KeptLine> t_keptLines;
// Different lines one hold keeps at most: a callback that is refused again and again under one
// hold must not grow the list without end. A line beyond them is written at once rather than
// forgotten (it may be the first of its cause): its callbacks then run under the lock.
constexpr size_t kKeptLinesMax = 256;

bool SameLine(const KeptLine& a, const KeptLine& b) {
    return a.repeating && b.repeating && a.hLogger == b.hLogger && a.cmpId == b.cmpId && a.classId == b.classId &&
           a.errorId == b.errorId && a.infoId == b.infoId && a.subject == b.subject && a.format == b.format &&
           a.text == b.text;
}

RTS_RESULT KeepLine(RTS_HANDLE hLogger, bool repeating, const void* pSubject, RTS_UI32 ulSubjectSize,
                    RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId, const char* pszInfo,
                    va_list args) {
    if (pszInfo == nullptr) return ERR_PARAMETER;
    try {
        va_list sized;
        va_copy(sized, args);
        const int length = vsnprintf(nullptr, 0, pszInfo, sized);
        va_end(sized);
        if (length < 0) return ERR_PARAMETER;
        std::string formatted(static_cast<size_t>(length) + 1, '\0');
        va_list copied;
        va_copy(copied, args);
        vsnprintf(formatted.data(), formatted.size(), pszInfo, copied);
        va_end(copied);
        formatted.resize(static_cast<size_t>(length));
        KeptLine line{hLogger, repeating, {}, cmpId, iClassId, iErrorId, iInfoId, {}, {}};
        if (pSubject != nullptr) line.subject.assign(static_cast<const char*>(pSubject), ulSubjectSize);
        line.text.reserve(formatted.size());
        for (const char c : formatted) {
            line.text += c;
            if (c == '%') line.text += '%';
        }
        if (repeating) line.format = pszInfo;
        for (KeptLine& kept : t_keptLines) {
            if (SameLine(kept, line)) {
                if (kept.count != UINT32_MAX) ++kept.count;
                return ERR_OK;
            }
        }
        if (t_keptLines.size() >= kKeptLinesMax) return ERR_BUFFERSIZE;
        t_keptLines.push_back(std::move(line));
        return ERR_OK;
    } catch (const std::bad_alloc&) {
        return ERR_NO_MEMORY;
    }
}

void WriteWithoutArguments(const KeptLine* line, ...) {
    va_list none;
    va_start(none, line);
    LogAddArg(line->hLogger, line->cmpId, line->classId, line->errorId, line->infoId, line->text.c_str(), none);
    va_end(none);
}

void WriteKeptLine(const KeptLine& line) {
    if (!line.repeating) {
        WriteWithoutArguments(&line);
        return;
    }
    // Each as often as it was logged: the log counts the repeats as it would have at once.
    for (RTS_UI32 i = 0; i < line.count; ++i) {
        LogAddRepeatingText(line.hLogger, line.subject.data(), static_cast<RTS_UI32>(line.subject.size()), line.cmpId,
                            line.classId, line.errorId, line.infoId, line.format.c_str(), line.text.c_str());
    }
}

void WriteKeptLines() {
    if (t_keptLines.empty()) return;
    std::vector<KeptLine> lines;
    lines.swap(t_keptLines);
    for (const KeptLine& line : lines) WriteKeptLine(line);
}

RTS_RESULT LogOutsideNames(RTS_HANDLE hLogger, bool repeating, const void* pSubject, RTS_UI32 ulSubjectSize,
                           RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                           const char* pszInfo, va_list args) {
    if (t_namesHeld) {
        // KeepLine reads args through copies of its own, so a full hold can still write them here.
        const RTS_RESULT kept =
            KeepLine(hLogger, repeating, pSubject, ulSubjectSize, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
        if (kept != ERR_BUFFERSIZE && kept != ERR_NO_MEMORY) return kept;
        // Full, or no memory to keep it: the kept lines go first, so that the log sees the lines
        // in the order they happened and rates the earlier ones first, then this one.
        WriteKeptLines();
    }
    if (!repeating) return LogAddArg(hLogger, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    return LogAddRepeatingArg(hLogger, pSubject, ulSubjectSize, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
}
}  // namespace

void PostOpenEvent(RTS_HANDLE hFile, const char* pszMappedName, SysFileAccessMode am) {
    if (s_evtOpen == RTS_INVALID_HANDLE) return;
    EVTPARAM_SysFileOpen param{hFile, pszMappedName, am};
    EventPost2(s_evtOpen, EVTPARAMID_SysFileOpen, EVTVERSION_SysFileOpen, &param);
}

void PostCloseEvent(RTS_HANDLE hFile) {
    if (s_evtClose == RTS_INVALID_HANDLE) return;
    EVTPARAM_SysFileClose param{hFile};
    EventPost2(s_evtClose, EVTPARAMID_SysFileClose, EVTVERSION_SysFileClose, &param);
}

}  // namespace sysfile

extern "C" RTS_RESULT SysFile__Entry(ComponentEntryRecord* pRecord) {
    using namespace sysfile;
    const RTS_RESULT result =
        cmpframe::FillEntry(pRecord, s_cm,
                            {CMPID_SysFile, ExportFunctions, GetVersion, HookFunction, ImportFunctions,
                             CreateInstance, DeleteInstance});
    if (result == ERR_OK && s_cm.record.CMRegisterClass != nullptr) {
        s_cm.record.CMRegisterClass(CMPID_SysFile, CLASSID_SysFile);
    }
    return result;
}

void SysFileNamesLock() {
    for (;;) {
        // The waiting count inside the counted level, so that an end never leaves it raised.
        pal::ThreadLockEntered();
        sysfile::s_namesWaiting += 1;
        const bool taken = sysfile::s_namesLock.try_lock_for(sysfile::kNamesWaitSlice);
        sysfile::s_namesWaiting -= 1;
        if (taken) {
            // An end asked for during the try (a task held there, then ended once the lock had
            // come free) must not run on into the change: the lock goes back and the end lands.
            if (!pal::ThreadEndWaitsForThisLevelOnly()) break;
            sysfile::s_namesLock.unlock();
        }
        pal::ThreadLockLeft();
    }
    sysfile::t_namesHeld = true;
}
void SysFileNamesUnlock() {
    sysfile::t_namesHeld = false;
    sysfile::s_namesLock.unlock();
    // Outside the counted level too: a callback stuck on a line must not keep an end from landing.
    pal::ThreadLockLeft();
    sysfile::WriteKeptLines();
}
RTS_RESULT SysFileNamesLogAdd(RTS_HANDLE hLogger, RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId,
                              RTS_I32 iInfoId, const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    const RTS_RESULT result =
        sysfile::LogOutsideNames(hLogger, false, nullptr, 0, cmpId, iClassId, iErrorId, iInfoId, pszInfo, args);
    va_end(args);
    return result;
}
RTS_RESULT SysFileNamesLogAddRepeatingArg(RTS_HANDLE hLogger, const void* pSubject, RTS_UI32 ulSubjectSize,
                                          RTS_UI32 cmpId, RTS_I32 iClassId, RTS_RESULT iErrorId, RTS_I32 iInfoId,
                                          const char* pszInfo, va_list args) {
    return sysfile::LogOutsideNames(hLogger, true, pSubject, ulSubjectSize, cmpId, iClassId, iErrorId, iInfoId, pszInfo,
                                    args);
}
namespace {
RTS_RESULT LogRepeatingOutsideNames(const void* pSubject, RTS_UI32 ulSubjectSize, RTS_I32 iClassId, RTS_RESULT iErrorId,
                                    const char* pszInfo, ...) __attribute__((format(printf, 5, 6)));
RTS_RESULT LogRepeatingOutsideNames(const void* pSubject, RTS_UI32 ulSubjectSize, RTS_I32 iClassId, RTS_RESULT iErrorId,
                                    const char* pszInfo, ...) {
    va_list args;
    va_start(args, pszInfo);
    const RTS_RESULT result = SysFileNamesLogAddRepeatingArg(STD_LOGGER, pSubject, ulSubjectSize, CMPID_SysFile,
                                                             iClassId, iErrorId, 0, pszInfo, args);
    va_end(args);
    return result;
}
}  // namespace
RTS_RESULT SysFileNamesLockFor(const char* pszFunction) {
    if (sysfile::t_namesHeld) {
        // Taken again it would wait for its own thread for good; let through, the change would
        // land between a download end's check and its rename.
        // Written by the holder itself: kept until its unlock.
        LogRepeatingOutsideNames(pszFunction, static_cast<RTS_UI32>(strlen(pszFunction)), LOG_WARNING,
                                 ERR_OPERATION_DENIED,
                                 "%s refused: called inside a file call that changes names (from its file event)",
                                 pszFunction);
        return ERR_OPERATION_DENIED;
    }
    SysFileNamesLock();
    // An end that waits for a level the caller took before (a semaphore of application code)
    // lets it run on to that level's end: a change of names it asked for on the way would land
    // although the end was asked for before the lock was held.
    if (pal::ThreadEndWaits()) {
        SysFileNamesUnlock();
        return ERR_OPERATION_DENIED;
    }
    return ERR_OK;
}
RTS_UI32 SysFileNamesLockWaiting() { return sysfile::s_namesWaiting.load(); }
RTS_RESULT SysFileRenameChangingNames(const char* pszOldFile, const char* pszNewFile, const char* pszFunction) {
    using sysfile::RenameTests;
    // Refused before the tests: their callbacks would run under the lock this thread holds.
    if (sysfile::t_namesHeld) return SysFileNamesLockFor(pszFunction);
    RTS_RESULT result = sysfile::RenameTested(pszOldFile, pszNewFile, RenameTests::Only);
    if (result != ERR_OK) return result;
    SysFileNamesHeld names(pszFunction);
    if (names.Result() != ERR_OK) return names.Result();
    // Either name may have changed while the lock was waited for (a download's end renames its
    // checked file into place): tested again, of the system alone.
    return sysfile::RenameTested(pszOldFile, pszNewFile, RenameTests::Quiet);
}
