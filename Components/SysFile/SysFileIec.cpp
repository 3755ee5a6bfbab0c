// The IEC file functions: names from IEC code are checked against the blacklist and mapped
// through the IEC path list before they reach the file functions.
#include "SysFilePathLists.h"

#include <string>

namespace {

using namespace sysfile;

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

}  // namespace

extern "C" {

void sysfileopen(sysfileopen_struct* p) {
    if (p == nullptr) return;
    p->SysFileOpen = RTS_INVALID_HANDLE;
    if (p->szFile != nullptr && p->szFile[0] == '\0') {
        RtsSetResult(p->pResult, ERR_NO_OBJECT);
        return;
    }
    std::string name;
    const RTS_RESULT result = IecName(p->szFile, true, &name);
    if (result != ERR_OK) {
        RtsSetResult(p->pResult, result);
        return;
    }
    p->SysFileOpen = SysFileOpen(name.c_str(), p->am, p->pResult);
}

void sysfileclose(sysfileclose_struct* p) {
    if (p != nullptr) p->SysFileClose = SysFileClose(p->hFile);
}

void sysfileread(sysfileread_struct* p) {
    if (p != nullptr) p->SysFileRead = SysFileRead(p->hFile, p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfilewrite(sysfilewrite_struct* p) {
    if (p != nullptr) p->SysFileWrite = SysFileWrite(p->hFile, p->pbyBuffer, p->ulSize, p->pResult);
}

void sysfiletruncate(sysfiletruncate_struct* p) {
    if (p != nullptr) p->SysFileTruncate = SysFileTruncate(p->hFile, p->ulSize);
}

void sysfilegetstatus(sysfilegetstatus_struct* p) {
    if (p != nullptr) p->SysFileGetStatus = SysFileGetStatus(p->hFile, nullptr);
}

void sysfilegetstatus2(sysfilegetstatus2_struct* p) {
    if (p != nullptr) p->SysFileGetStatus2 = SysFileGetStatus(p->hFile, p->pResult);
}

void sysfilegetname(sysfilegetname_struct* p) {
    if (p != nullptr) p->SysFileGetName = SysFileGetName(p->hFile, nullptr);
}

void sysfilegetname2(sysfilegetname2_struct* p) {
    if (p != nullptr) p->SysFileGetName2 = SysFileGetName(p->hFile, p->pResult);
}

void sysfiledelete(sysfiledelete_struct* p) {
    if (p == nullptr) return;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, true, &name);
    p->SysFileDelete = result != ERR_OK ? result : SysFileDelete(name.c_str());
}

void sysfiledeletebyhandle(sysfiledeletebyhandle_struct* p) {
    if (p != nullptr) p->SysFileDeleteByHandle = SysFileDeleteByHandle(p->hFile);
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
    p->SysFileRename = result != ERR_OK ? result : SysFileRename(oldName.c_str(), newName.c_str());
}

void sysfilesetpos(sysfilesetpos_struct* p) {
    if (p != nullptr) p->SysFileSetPos = SysFileSetPos(p->hFile, p->ulOffset);
}

void sysfilegetpos(sysfilegetpos_struct* p) {
    if (p == nullptr) return;
    RTS_SIZE position = 0;
    p->SysFileGetPos = SysFileGetPos(p->hFile, &position);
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
    if (p != nullptr) p->SysFileGetSizeByHandle = SysFileGetSizeByHandle(p->hFile, p->pResult);
}

void sysfilegettime(sysfilegettime_struct* p) {
    if (p == nullptr) return;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, true, &name);
    p->SysFileGetTime = result != ERR_OK ? result : SysFileGetTime(name.c_str(), p->ptFileTime);
}

void sysfileeof(sysfileeof_struct* p) {
    if (p != nullptr) p->SysFileEOF = SysFileEOF(p->hFile);
}

void sysfileflush(sysfileflush_struct* p) {
    if (p != nullptr) p->SysFileFlush = SysFileFlush(p->hFile);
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
    p->SysFileCopy = result != ERR_OK ? result : SysFileCopy(destination.c_str(), source.c_str(), p->pulCopied);
}

void sysfilegetpath(sysfilegetpath_struct* p) {
    if (p == nullptr) return;
    std::string name;
    const RTS_RESULT result = IecName(p->szFileName, false, &name);
    p->SysFileGetPath = result != ERR_OK ? result : SysFileGetPath(name.c_str(), p->szPath, p->ulPathSize);
}

}  // extern "C"
