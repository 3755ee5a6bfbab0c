// The IEC file functions: names from IEC code are checked against the blacklist and mapped
// through the IEC path list before they reach the file functions; handles are ids of the files
// that IEC code opened (PalHandles.h), so that a closed, foreign or zero one is refused and
// logged, never taken for a file record.
#include "SysFilePathLists.h"

#include "CmpLogItf.h"
#include "PalHandles.h"

#include <cstdarg>
#include <string>

namespace {

using namespace sysfile;
using Busy = pal::HandleUse::Busy;

// A file closed while another task reads or writes it is closed when that call has returned.
pal::HandleTable s_files({CMPID_SysFile, "open file", ERR_PARAMETER, ERR_PARAMETER, pal::FinishWith<SysFileClose>},
                         SysFileNamesLogAdd);

class FileUse : public pal::HandleUse {
public:
    FileUse(const char* pszFunction, RTS_HANDLE hFile) : HandleUse(s_files, pszFunction, hFile) {}
};


// Application code changes names (deletes, renames, copies onto a name) under the file layer's
// names lock, as clients do: a step that checked a file by its name puts in place what it checked
// (the end of a file transfer).
using NamesHeld = SysFileNamesHeld;

// The blacklist test (when asked for), then the IEC path list when it exists.
RTS_RESULT IecName(const char* pszName, bool checkBlacklist, std::string* pMapped) {
    if (pszName == nullptr) return ERR_PARAMETER;
    if (checkBlacklist && SysFileIsBlacklisted(pszName) == 0) return ERR_OPERATION_DENIED;
    if (!lists::Exists(SYSFILE_LIST_IECPATH)) {
        *pMapped = pszName;
        return ERR_OK;
    }
    char mapped[kMapBuffer];
    const RTS_RESULT result = SysFileMapPath(pszName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_IECPATH);
    if (result == ERR_OK) *pMapped = mapped;
    return result;
}

// A name IEC code passes on may be an operator's or a client's: the rule for names a client gives,
// acting for the calling task's application (the whole device outside the tasks of one).
std::string CallerApplication() {
    char name[kMapBuffer];
    return SysFileGetCallerApplication(name, sizeof(name)) == ERR_OK ? std::string(name) : std::string();
}

const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void RefusedLine(const std::string& subject, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
void RefusedLine(const std::string& subject, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    SysFileNamesLogAddRepeatingArg(STD_LOGGER, subject.data(), static_cast<RTS_UI32>(subject.size()), CMPID_SysFile,
                                   LOG_WARNING, ERR_OPERATION_DENIED, 0, pszFormat, args);
    va_end(args);
}

RTS_RESULT Refused(const char* pszFunction, const std::string& name) {
    const std::string subject = std::string(pszFunction) + ":" + name;
    // Under the names lock when IEC code runs from a callback of a holder's call: written after
    // its unlock.
    RefusedLine(subject, "%s: <file>%s</file> refused: one of the runtime's own files", pszFunction, name.c_str());
    return ERR_OPERATION_DENIED;
}

RTS_RESULT IecFileMay(const char* pszFunction, const std::string& name, RTS_UI32 ulIntent) {
    const RTS_UI32 kinds = ulIntent == SYSFILE_CLIENT_READ ? SYSFILE_OWN_READABLE : SYSFILE_OWN_IEC;
    if (SysFileClientMayFor(OrNull(CallerApplication()), name.c_str(), ulIntent, kinds) == ERR_OK) return ERR_OK;
    return Refused(pszFunction, name);
}

}  // namespace

void sysfile::ForgetIecFiles() { s_files.Clear(); }

extern "C" {

void sysfileopen(sysfileopen_struct* p) {
    if (p == nullptr) return;
    p->SysFileOpen = RTS_INVALID_HANDLE;
    if (p->szFile != nullptr && p->szFile[0] == '\0') {
        RtsSetResult(p->pResult, ERR_NO_OBJECT);
        return;
    }
    std::string name;
    RTS_RESULT result = IecName(p->szFile, true, &name);
    if (result == ERR_OK) {
        result = IecFileMay("sysfileopen", name, p->am == AM_READ ? SYSFILE_CLIENT_READ : SYSFILE_CLIENT_WRITE);
    }
    if (result != ERR_OK) {
        RtsSetResult(p->pResult, result);
        return;
    }
    p->SysFileOpen = s_files.AddNative(SysFileOpen(name.c_str(), p->am, p->pResult), p->pResult);
}

void sysfileclose(sysfileclose_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfileclose", p->hFile);
    p->SysFileClose = use.Close(Busy::Defer);
}

void sysfileread(sysfileread_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfileread", p->hFile);
    p->SysFileRead = use.RefusedInto(p->pResult) ? 0 : SysFileRead(use.native(), p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfilewrite(sysfilewrite_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilewrite", p->hFile);
    p->SysFileWrite = use.RefusedInto(p->pResult) ? 0 : SysFileWrite(use.native(), p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfiletruncate(sysfiletruncate_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfiletruncate", p->hFile);
    p->SysFileTruncate = use ? SysFileTruncate(use.native(), p->ulSize) : use.refusal();
}

void sysfilegetstatus(sysfilegetstatus_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilegetstatus", p->hFile);
    p->SysFileGetStatus = use ? SysFileGetStatus(use.native(), nullptr) : FS_NO_FILE;
}

void sysfilegetstatus2(sysfilegetstatus2_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilegetstatus2", p->hFile);
    p->SysFileGetStatus2 = use.RefusedInto(p->pResult) ? FS_NO_FILE : SysFileGetStatus(use.native(), p->pResult);
}

void sysfilegetname(sysfilegetname_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilegetname", p->hFile);
    p->SysFileGetName = use ? SysFileGetName(use.native(), nullptr) : nullptr;
}

void sysfilegetname2(sysfilegetname2_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilegetname2", p->hFile);
    p->SysFileGetName2 = use.RefusedInto(p->pResult) ? nullptr : SysFileGetName(use.native(), p->pResult);
}

void sysfiledelete(sysfiledelete_struct* p) {
    if (p == nullptr) return;
    std::string name;
    RTS_RESULT result = IecName(p->szFileName, true, &name);
    if (result == ERR_OK) result = IecFileMay("sysfiledelete", name, SYSFILE_CLIENT_DELETE);
    if (result != ERR_OK) {
        p->SysFileDelete = result;
        return;
    }
    NamesHeld names("sysfiledelete");
    p->SysFileDelete = names.Result() != ERR_OK ? names.Result() : SysFileDelete(name.c_str());
}

void sysfiledeletebyhandle(sysfiledeletebyhandle_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfiledeletebyhandle", p->hFile);
    p->SysFileDeleteByHandle = use.Close(Busy::Defer, ERR_FAILED, pal::FinishWith<SysFileDeleteByHandle>);
}

void sysfilerename(sysfilerename_struct* p) {
    if (p == nullptr) return;
    if ((p->szOldFileName != nullptr && SysFileIsBlacklisted(p->szOldFileName) == 0) ||
        (p->szNewFileName != nullptr && SysFileIsBlacklisted(p->szNewFileName) == 0)) {
        p->SysFileRename = ERR_OPERATION_DENIED;
        return;
    }
    std::string oldName, newName;
    RTS_RESULT result = IecName(p->szOldFileName, false, &oldName);
    if (result == ERR_OK) result = IecName(p->szNewFileName, false, &newName);
    if (result == ERR_OK && SysFileClientMayRename(OrNull(CallerApplication()), oldName.c_str(), newName.c_str(), 0,
                                                   SYSFILE_OWN_IEC) != ERR_OK) {
        result = Refused("sysfilerename", oldName + " -> " + newName);
    }
    if (result != ERR_OK) {
        p->SysFileRename = result;
        return;
    }
    p->SysFileRename = SysFileRenameChangingNames(oldName.c_str(), newName.c_str(), "sysfilerename");
}

void sysfilesetpos(sysfilesetpos_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilesetpos", p->hFile);
    p->SysFileSetPos = use ? SysFileSetPos(use.native(), p->ulOffset) : use.refusal();
}

void sysfilegetpos(sysfilegetpos_struct* p) {
    if (p == nullptr) return;
    RTS_SIZE position = 0;
    FileUse use("sysfilegetpos", p->hFile);
    p->SysFileGetPos = use ? SysFileGetPos(use.native(), &position) : use.refusal();
    if (p->pulPos != nullptr) *p->pulPos = p->SysFileGetPos == ERR_OK ? position : static_cast<RTS_SIZE>(-1);
}

void sysfilegetsize(sysfilegetsize_struct* p) {
    if (p == nullptr) return;
    p->SysFileGetSize = 0;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, true, &name);
    if (result != ERR_OK) {
        RtsSetResult(p->pResult, result);
        return;
    }
    p->SysFileGetSize = SysFileGetSize(name.c_str(), p->pResult);
}

void sysfilegetsizebyhandle(sysfilegetsizebyhandle_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfilegetsizebyhandle", p->hFile);
    p->SysFileGetSizeByHandle = use.RefusedInto(p->pResult) ? 0 : SysFileGetSizeByHandle(use.native(), p->pResult);
}

void sysfilegettime(sysfilegettime_struct* p) {
    if (p == nullptr) return;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, true, &name);
    p->SysFileGetTime = result != ERR_OK ? result : SysFileGetTime(name.c_str(), p->ptFileTime);
}

void sysfileeof(sysfileeof_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfileeof", p->hFile);
    p->SysFileEOF = use ? SysFileEOF(use.native()) : use.refusal();
}

void sysfileflush(sysfileflush_struct* p) {
    if (p == nullptr) return;
    FileUse use("sysfileflush", p->hFile);
    p->SysFileFlush = use ? SysFileFlush(use.native()) : use.refusal();
}

void sysfilecopy(sysfilecopy_struct* p) {
    if (p == nullptr) return;
    if ((p->szSourceFileName != nullptr && SysFileIsBlacklisted(p->szSourceFileName) == 0) ||
        (p->szDestFileName != nullptr && SysFileIsBlacklisted(p->szDestFileName) == 0)) {
        p->SysFileCopy = ERR_OPERATION_DENIED;
        return;
    }
    std::string destination, source;
    RTS_RESULT result = IecName(p->szDestFileName, false, &destination);
    if (result == ERR_OK) result = IecName(p->szSourceFileName, false, &source);
    if (result == ERR_OK && SysFileClientMayCopy(OrNull(CallerApplication()), source.c_str(), destination.c_str(), 0,
                                                 SYSFILE_OWN_READABLE, SYSFILE_OWN_IEC) != ERR_OK) {
        result = Refused("sysfilecopy", source + " -> " + destination);
    }
    if (result != ERR_OK) {
        p->SysFileCopy = result;
        return;
    }
    // A copy puts its source's bytes under the destination's name, as a rename onto it would.
    NamesHeld names("sysfilecopy");
    p->SysFileCopy = names.Result() != ERR_OK ? names.Result() : SysFileCopy(destination.c_str(), source.c_str(), p->pulCopied);
}

void sysfilegetpath(sysfilegetpath_struct* p) {
    if (p == nullptr) return;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, false, &name);
    p->SysFileGetPath = result != ERR_OK ? result : SysFileGetPath(name.c_str(), p->szPath, p->ulPathSize);
}

}  // extern "C"
