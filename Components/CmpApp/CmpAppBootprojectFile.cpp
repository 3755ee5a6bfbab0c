// The boot-project file being written while a download runs: opened as ".ap_" with its header,
// the creation record, the recorded requests appended with a running CRC, the GUIDs patched into
// the header, and the commit that puts the file and its check file in place of the old pair (or
// the abort that removes them).
//
// The commit keeps the old boot project loadable, with all that belongs to it, until the new one
// is complete on disk:
//   1. ".ap_" is flushed to the disk and closed;
//   2. the retain data it starts with are written as ".re_" and, when it replaces another program,
//      the empty mark ".sp_"; the directory is synced; then its check file is written as ".cr_",
//      the member written last, and the directory is synced again: from here on the new set is
//      complete, and a start-up that finds it finishes the commit (see
//      CmpAppBootprojectRecovery.cpp). A failure up to here removes the new files, and the old
//      boot project stays as it was;
//   3. ".ap_" replaces ".app" in one step;
//   4. what belonged to a superseded program goes (retain, force and symbol-copy files, load key),
//      then the mark; ".re_" becomes the retain file (CmpAppBootprojectPolicy.cpp);
//   5. ".cr_" replaces ".crc".
// Once the new file is in place there is no way back to the old one: a later step that fails is
// finished at the next start, and the log says so.
#include "CmpAppInternal.h"

#include "CmpChecksumItf.h"
#include "SysFileItf.h"
#include "SysTargetItf.h"

#include <cstring>

using namespace app;

namespace {

// Header and creation record are small: the application's and the parent's names (60
// characters each), two GUID pairs and four numbers.
constexpr RTS_UI32 kRecordBufferSize = 512;
constexpr RTS_UI32 kHeaderReadBuffer = 200;

RTS_RESULT WriteText(BTagWriter* pWriter, RTS_UI32 ulTagId, const char* pszText, BTagAlignment alignment) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, alignment, 0);
    if (result == ERR_OK) result = BTagWriterAppendBlob(pWriter, pszText, static_cast<RTS_UI32>(strlen(pszText) + 1));
    if (result == ERR_OK) result = BTagWriterAppendFillBytes(pWriter, 0, BTAG_ALIGN_4_0);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

RTS_RESULT WriteU32(BTagWriter* pWriter, RTS_UI32 ulTagId, RTS_UI32 ulValue) {
    const RTS_UI8 bytes[4] = {static_cast<RTS_UI8>(ulValue), static_cast<RTS_UI8>(ulValue >> 8),
                              static_cast<RTS_UI8>(ulValue >> 16), static_cast<RTS_UI8>(ulValue >> 24)};
    return BTagWriteSingleTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0, bytes, sizeof(bytes));
}

RTS_RESULT WriteGuids(BTagWriter* pWriter, RTS_UI32 ulTagId, const RTS_GUID& code, const RTS_GUID& data) {
    RTS_RESULT result = BTagWriterStartTag(pWriter, ulTagId, BTAG_ALIGN_4_0, 0);
    if (result == ERR_OK) result = BTagWriterAppendGUID(pWriter, &code);
    if (result == ERR_OK) result = BTagWriterAppendGUID(pWriter, &data);
    if (result == ERR_OK) result = BTagWriterEndTag(pWriter, ulTagId);
    return result;
}

RTS_UI32 TargetValue(RTS_RESULT (*pfGet)(RTS_UI32*)) {
    RTS_UI32 value = 0;
    return pfGet(&value) == ERR_OK ? value : 0;
}

// The header tag 0x81 with its children in the order of the format.
RTS_RESULT BuildHeader(const ApplicationRecord* pApp, RTS_UI32 ulSessionId, RTS_UI8* pBuffer, RTS_UI32* pulSize) {
    BTagWriter w;
    RTS_RESULT result = BTagWriterInit(&w, pBuffer, kRecordBufferSize);
    if (result != ERR_OK) return result;
    BTagWriterStartTag(&w, APP_BP_TAG_HEADER, BTAG_ALIGN_4_0, 0);
    WriteText(&w, APP_BP_TAG_NAME, pApp->szName, BTAG_ALIGN_4_0);
    WriteGuids(&w, APP_BP_TAG_GUIDS, pApp->CodeGuid, pApp->DataGuid);
    WriteU32(&w, APP_BP_TAG_SESSION, ulSessionId);
    WriteU32(&w, APP_BP_TAG_TARGET_ID, TargetValue(&SysTargetGetId));
    WriteU32(&w, APP_BP_TAG_TARGET_TYPE, TargetValue(&SysTargetGetType));
    WriteU32(&w, APP_BP_TAG_TARGET_VERSION, TargetValue(&SysTargetGetVersion));
    if (const ApplicationRecord* pParent = pApp->pParent) {
        WriteText(&w, APP_BP_TAG_PARENT_NAME, pParent->szName, BTAG_ALIGN_4_0);
        WriteGuids(&w, APP_BP_TAG_PARENT_GUIDS, pParent->CodeGuid, pParent->DataGuid);
    }
    BTagWriterEndTag(&w, APP_BP_TAG_HEADER);
    // The steps' results show in the writer's state.
    return BTagWriterFinish(&w, nullptr, pulSize);
}

bool IsOpen(const ApplicationRecord* pApp) {
    return pApp->hBootprojectFile != RTS_INVALID_HANDLE && pApp->hBootprojectFile != nullptr;
}

struct Paths {
    char pending[APP_PATH_SIZE];     // ".ap_"
    char app[APP_PATH_SIZE];         // ".app"
    char crcPending[APP_PATH_SIZE];  // ".cr_"
    char crc[APP_PATH_SIZE];         // ".crc"
    char supersedes[APP_PATH_SIZE];  // ".sp_"
};

bool BuildPaths(const ApplicationRecord* pApp, Paths* pPaths) {
    const char* name = pApp->szBootproject;
    return BootprojectPath(name, CMPAPP_EXT_BOOTPROJECT_PENDING, pPaths->pending, sizeof(pPaths->pending)) == ERR_OK &&
           BootprojectPath(name, CMPAPP_EXT_BOOTPROJECT, pPaths->app, sizeof(pPaths->app)) == ERR_OK &&
           BootprojectPath(name, CMPAPP_EXT_CRC_PENDING, pPaths->crcPending, sizeof(pPaths->crcPending)) == ERR_OK &&
           BootprojectPath(name, CMPAPP_EXT_CRC, pPaths->crc, sizeof(pPaths->crc)) == ERR_OK &&
           BootprojectPath(name, CMPAPP_EXT_SUPERSEDES, pPaths->supersedes, sizeof(pPaths->supersedes)) == ERR_OK;
}

// The empty mark that the new boot project replaces another program.
RTS_RESULT WriteMark(const char* pszPath) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    return SysFileClose(hFile);
}

// Closes the file being written; a failure when its bytes may not all have reached the disk.
RTS_RESULT CloseDurably(ApplicationRecord* pApp) {
    const RTS_HANDLE hFile = pApp->hBootprojectFile;
    pApp->hBootprojectFile = RTS_INVALID_HANDLE;
    const RTS_RESULT flushed = SysFileFlush(hFile);
    const RTS_RESULT closed = SysFileClose(hFile);
    return flushed != ERR_OK ? flushed : closed;
}

// The boot project kept on disk for another program stays that until a new one is in place.
void EndWriting(ApplicationRecord* pApp) {
    pApp->hBootprojectFile = RTS_INVALID_HANDLE;
    __atomic_store_n(&pApp->BootprojectCreationOwner, 0u, __ATOMIC_RELAXED);
    pApp->BootprojectFlags &= APP_BP_FLAG_OTHER_STORED;
    AppResetOperatingState(pApp, OS_STORE_BOOTPROJECT);
}

// The new files go; the old boot project, untouched so far, stays. A full disk is said as such.
RTS_RESULT Abort(ApplicationRecord* pApp, const Paths& paths, RTS_RESULT reason = ERR_FAILED) {
    SysFileDelete(paths.pending);
    SysFileDelete(paths.crcPending);
    SysFileDelete(paths.supersedes);
    DiscardNewRetains(pApp);
    EndWriting(pApp);
    return reason == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
}

// The CRC of the finished file: the running one, or, once the header was patched, read anew.
bool FinishedCrc(ApplicationRecord* pApp, const char* pszPath, RTS_UI32* pulCrc) {
    if ((pApp->BootprojectFlags & APP_BP_FLAG_PATCHED) == 0 && pApp->BootprojectCrc != 0) {
        *pulCrc = CRC32Finish2(pApp->BootprojectCrc);
        return true;
    }
    if (FileCrc(pszPath, pulCrc)) return true;
    Log(LOG_ERROR, ERR_FAILED, 15, "Create CRC failed of bootproject <boot>%s</boot>", pApp->szBootproject);
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the other parts

namespace app {

RTS_RESULT BootprojectPath(const char* pszName, const char* pszExtension, char* pszPath, RTS_SIZE size,
                           const char* pszPrefix) {
    const char* prefix = pszPrefix != nullptr && pszPrefix[0] != '\0' ? pszPrefix : SysFileGetPlcLogicPrefix();
    return AppBuildFilePath(pszPath, size, prefix, pszName, pszExtension);
}

RTS_RESULT FindHeaderGuids(RTS_HANDLE hFile, RTS_SIZE* pulContentPos, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid) {
    RTS_UI8 buffer[kHeaderReadBuffer];
    BTagReader reader;
    if (BTagReaderFileInit(&reader, buffer, sizeof(buffer), hFile) != ERR_OK) return ERR_FAILED;
    RTS_I32 state = BTAG_READ_ERROR;
    RTS_UI32 id = 0;
    if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_ENTERED ||
        BTagReaderGetTagId(&reader, &id) != ERR_OK || id != APP_BP_TAG_HEADER) {
        return ERR_FAILED;
    }
    // Children of the header, one after the other.
    while (BTagReaderMoveNext(&reader, &state) == ERR_OK && state == BTAG_READ_ENTERED) {
        if (BTagReaderGetTagId(&reader, &id) != ERR_OK) return ERR_FAILED;
        if (id == APP_BP_TAG_GUIDS) {
            const BTagReaderTagEntry& entry = reader.TagStack[reader.iDepth];
            if (entry.ulContentLength < 2 * sizeof(RTS_GUID)) return ERR_FAILED;
            if (pulContentPos != nullptr) *pulContentPos = entry.ulContentPos;
            if (pCodeGuid == nullptr && pDataGuid == nullptr) return ERR_OK;
            RTS_UI8* content = nullptr;
            RTS_UI32 size = 0;
            if (BTagReaderGetContent(&reader, &content, &size) != ERR_OK || size < 2 * sizeof(RTS_GUID)) {
                return ERR_FAILED;
            }
            if (pCodeGuid != nullptr) memcpy(pCodeGuid, content, sizeof(RTS_GUID));
            if (pDataGuid != nullptr) memcpy(pDataGuid, content + sizeof(RTS_GUID), sizeof(RTS_GUID));
            return ERR_OK;
        }
        // Past this child (a parent child is stepped over whole), back to the header's level.
        BTagReaderSkipContent(&reader);
        if (BTagReaderMoveNext(&reader, &state) != ERR_OK || state != BTAG_READ_LEFT) return ERR_FAILED;
    }
    return ERR_FAILED;
}

RTS_RESULT ReadHeaderGuidsOf(const char* pszPath, RTS_GUID* pCodeGuid, RTS_GUID* pDataGuid) {
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return ERR_FAILED;
    const RTS_RESULT result = FindHeaderGuids(hFile, nullptr, pCodeGuid, pDataGuid);
    SysFileClose(hFile);
    return result;
}

bool FileCrc(const char* pszPath, RTS_UI32* pulCrc) {
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE size = SysFileGetSize(pszPath, &result);
    if (result != ERR_OK) return false;
    // Read from the file each time: a cached value could describe what it held before.
    return SysFileGenerateCRC3(pszPath, size, pulCrc, 0) == ERR_OK;
}

bool FileExists(const char* pszPath) {
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

RTS_RESULT SyncDirectoryOf(const char* pszPath) {
    char mapped[2 * APP_PATH_SIZE];
    const RTS_RESULT result =
        SysFileMapPath(pszPath, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH);
    return result == ERR_OK ? SysFileSyncDirectory_(mapped) : result;
}

void BootprojectWriteGuid(ApplicationRecord* pApp, bool bCodeGuid) {
    if (bCodeGuid) {
        AppBootprojectPatchGuids(pApp, &pApp->CodeGuid, nullptr);
    } else {
        AppBootprojectPatchGuids(pApp, nullptr, &pApp->DataGuid);
    }
}

void BootprojectCloseWritten(ApplicationRecord* pApp) { AppBootprojectClose(pApp, 1); }

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Writing

RTS_RESULT AppBootprojectOpen(ApplicationRecord* pApp, RTS_UI32 ulSessionId) {
    if (pApp == nullptr) return ERR_PARAMETER;
    AppSetOperatingState(pApp, OS_STORE_BOOTPROJECT);
    Paths paths;
    if (!BuildPaths(pApp, &paths)) {
        Log(LOG_ERROR, ERR_BUFFERSIZE, 5, "Cannot open bootproject for application [<app>%s</app>]", pApp->szName);
        PostApp(APPEVT_BOOTPROJECT_OPEN_FAILED, pApp);
        return ERR_FAILED;
    }
    // A file left open by an unfinished download is that download's, and it is over.
    if (IsOpen(pApp)) SysFileClose(pApp->hBootprojectFile);
    pApp->hBootprojectFile = RTS_INVALID_HANDLE;
    // The new file belongs to no creation until the creation that opens it says so.
    __atomic_store_n(&pApp->BootprojectCreationOwner, 0u, __ATOMIC_RELAXED);
    // A boot project kept on disk for another program is replaced by this one.
    if ((pApp->BootprojectFlags & APP_BP_FLAG_OTHER_STORED) != 0) pApp->BootprojectFlags |= APP_BP_FLAG_SUPERSEDES;
    pApp->BootprojectFlags &= APP_BP_FLAG_SUPERSEDES | APP_BP_FLAG_OTHER_STORED;
    // Files of an earlier attempt must not be taken for this file's: a start-up that found the
    // new set with an old mark would remove the program's own retain and force files as those of
    // a replaced program. One that cannot be removed keeps the boot project from being written.
    for (const char* earlier : {paths.crcPending, paths.supersedes}) {
        SysFileDelete(earlier);
        if (FileExists(earlier)) {
            Log(LOG_ERROR, ERR_FAILED, 5,
                "Cannot open bootproject for application [<app>%s</app>]: %s of an earlier attempt cannot be removed",
                pApp->szName, earlier);
            PostApp(APPEVT_BOOTPROJECT_OPEN_FAILED, pApp);
            return ERR_FAILED;
        }
    }
    DiscardNewRetains(pApp);
    RTS_RESULT result = ERR_FAILED;
    const RTS_HANDLE hFile = SysFileOpen(paths.pending, AM_WRITE_PLUS, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
        Log(LOG_ERROR, result, 5, "Cannot open bootproject for application [<app>%s</app>]", pApp->szName);
        PostApp(APPEVT_BOOTPROJECT_OPEN_FAILED, pApp);
        return result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
    }
    pApp->hBootprojectFile = hFile;
    pApp->BootprojectCrc = CRC32Init();
    RTS_UI8 buffer[kRecordBufferSize];
    RTS_UI32 size = 0;
    result = BuildHeader(pApp, ulSessionId, buffer, &size);
    if (result == ERR_OK) result = AppBootprojectAppend(pApp, buffer, size);
    if (result != ERR_OK) {
        // A boot project without its header would be refused at every start: it is never committed.
        pApp->BootprojectFlags |= APP_BP_FLAG_FAILED;
        Log(LOG_ERROR, result, 5, "Cannot write the header of the bootproject of application [<app>%s</app>]",
            pApp->szName);
        return result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
    }
    return ERR_OK;
}

RTS_RESULT AppBootprojectWriteCreateRecord(ApplicationRecord* pApp, RTS_HANDLE hFile) {
    if (pApp == nullptr || hFile == RTS_INVALID_HANDLE || hFile != pApp->hBootprojectFile) return ERR_PARAMETER;
    RTS_UI8 buffer[kRecordBufferSize];
    BTagWriter w;
    RTS_RESULT result = BTagWriterInit(&w, buffer, sizeof(buffer));
    if (result == ERR_OK) result = BTagWriterStartService(&w, 0, SRVPROT_PLAIN, SRVGROUP_APP, SRV_APP_CREATE);
    if (result != ERR_OK) return result;
    BTagWriterStartTag(&w, APP_TAG_CREATE, BTAG_ALIGN_4_0, 0);
    WriteText(&w, APP_TAG_CREATE_NAME, pApp->szName, BTAG_ALIGN_4_2);
    if (pApp->pParent != nullptr) WriteText(&w, APP_TAG_CREATE_PARENT, pApp->pParent->szName, BTAG_ALIGN_4_2);
    BTagWriterEndTag(&w, APP_TAG_CREATE);
    RTS_UI8* record = nullptr;
    RTS_UI32 size = 0;
    result = BTagWriterFinishService(&w, &record, &size);
    if (result == ERR_OK) result = BTagWriterFinish(&w, nullptr, nullptr);
    if (result != ERR_OK) {
        pApp->BootprojectFlags |= APP_BP_FLAG_FAILED;
        return result;
    }
    return AppBootprojectAppend(pApp, record, size);
}

RTS_RESULT AppBootprojectStartRecord(BTagWriter* pWriter, ApplicationRecord* pApp, RTS_HANDLE hFile,
                                     RTS_UI16 usServiceId, RTS_UI32 ulValue) {
    if (pWriter == nullptr || pApp == nullptr || hFile == RTS_INVALID_HANDLE) return ERR_PARAMETER;
    RTS_RESULT result = BTagWriterStartService(pWriter, 0, SRVPROT_PLAIN, SRVGROUP_APP, usServiceId);
    if (result == ERR_OK) result = WriteU32(pWriter, 0, ulValue);
    return result;
}

RTS_RESULT AppBootprojectAppend(ApplicationRecord* pApp, const void* pData, RTS_UI32 ulSize) {
    if (pApp == nullptr || !IsOpen(pApp)) return ERR_FAILED;
    if (ulSize == 0) return ERR_OK;
    if (pData == nullptr) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    const RTS_SIZE written = SysFileWrite(pApp->hBootprojectFile, pData, ulSize, &result);
    if (result != ERR_OK || written != ulSize) {
        pApp->BootprojectFlags |= APP_BP_FLAG_FAILED;
        return result == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
    }
    pApp->BootprojectCrc = CRC32Update2(pApp->BootprojectCrc, pData, ulSize);
    return ERR_OK;
}

RTS_RESULT AppBootprojectCrcUpdate(const RTS_UI8* pData, RTS_UI32 ulSize, void* pApp) {
    auto* app = static_cast<ApplicationRecord*>(pApp);
    if (app == nullptr || pData == nullptr) return ERR_PARAMETER;
    app->BootprojectCrc = CRC32Update2(app->BootprojectCrc, pData, ulSize);
    return ERR_OK;
}

RTS_RESULT AppBootprojectPatchGuids(ApplicationRecord* pApp, const RTS_GUID* pCodeGuid, const RTS_GUID* pDataGuid) {
    if (pApp == nullptr || !IsOpen(pApp)) return ERR_FAILED;
    const RTS_HANDLE hFile = pApp->hBootprojectFile;
    RTS_SIZE back = 0;
    if (SysFileGetPos(hFile, &back) != ERR_OK) return ERR_FAILED;
    RTS_SIZE at = 0;
    RTS_RESULT result = FindHeaderGuids(hFile, &at, nullptr, nullptr);
    if (result == ERR_OK) {
        const struct {
            const RTS_GUID* guid;
            RTS_SIZE offset;
        } parts[] = {{pCodeGuid, 0}, {pDataGuid, sizeof(RTS_GUID)}};
        for (const auto& part : parts) {
            if (part.guid == nullptr || result != ERR_OK) continue;
            RTS_RESULT written = ERR_FAILED;
            result = SysFileSetPos(hFile, at + part.offset);
            if (result == ERR_OK && SysFileWrite(hFile, part.guid, sizeof(RTS_GUID), &written) != sizeof(RTS_GUID)) {
                result = ERR_FAILED;
            }
        }
        // The running CRC holds the bytes as first written: the commit reads the file instead.
        pApp->BootprojectFlags |= APP_BP_FLAG_PATCHED;
        if (result != ERR_OK) pApp->BootprojectFlags |= APP_BP_FLAG_FAILED;
    }
    if (SysFileSetPos(hFile, back) != ERR_OK) {
        pApp->BootprojectFlags |= APP_BP_FLAG_FAILED;
        return ERR_FAILED;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Commit and abort

RTS_RESULT AppBootprojectClose(ApplicationRecord* pApp, RTS_UI32 bAbort) {
    bool inPlace = false;
    return CloseBootproject(pApp, bAbort, &inPlace);
}

RTS_RESULT app::CloseBootproject(ApplicationRecord* pApp, RTS_UI32 bAbort, bool* pbInPlace) {
    *pbInPlace = false;
    if (pApp == nullptr) return ERR_PARAMETER;
    Paths paths;
    const bool named = BuildPaths(pApp, &paths);
    if (!IsOpen(pApp)) {
        EndWriting(pApp);
        return ERR_OK;
    }
    const RTS_RESULT closed = CloseDurably(pApp);
    if (!named) {
        EndWriting(pApp);
        return ERR_FAILED;
    }
    if (bAbort != 0 || (pApp->BootprojectFlags & APP_BP_FLAG_FAILED) != 0) return Abort(pApp, paths);
    if (closed != ERR_OK) {
        Log(LOG_ERROR, closed, 15, "Bootproject <boot>%s</boot> could not be put in place", pApp->szBootproject);
        return Abort(pApp, paths, closed);
    }

    RTS_UI32 crc = 0;
    if (!FinishedCrc(pApp, paths.pending, &crc)) return Abort(pApp, paths);
    bool retainsStored = false;
    RTS_RESULT result = StoreNewRetains(pApp, &retainsStored);
    const bool supersedes = (pApp->BootprojectFlags & APP_BP_FLAG_SUPERSEDES) != 0;
    if (result == ERR_OK && supersedes) result = WriteMark(paths.supersedes);
    // The check file is the member written last: a start-up that finds it, matching, finds every
    // other member on the disk. A medium that failed to record the entries keeps the old set: the
    // replace steps below would rest on names that may not be on the disk.
    if (result == ERR_OK) result = SyncDirectoryOf(paths.crcPending);
    if (result == ERR_OK) {
        result = WriteCheckFile(paths.crcPending, crc, pApp->szName);
        if (result != ERR_OK) {
            Log(LOG_ERROR, result, 15, "Create CRC file failed of bootproject <boot>%s</boot>", pApp->szBootproject);
            return Abort(pApp, paths, result);
        }
        result = SyncDirectoryOf(paths.crcPending);
    }
    if (result != ERR_OK) {
        Log(LOG_ERROR, result, 15, "Bootproject <boot>%s</boot> could not be put in place", pApp->szBootproject);
        return Abort(pApp, paths, result);
    }

    // The new set is complete on the disk: what follows is finished at the next start if it is cut off.
    result = SysFileReplace(paths.pending, paths.app);
    if (result != ERR_OK && FileExists(paths.pending)) {
        Log(LOG_ERROR, result, 15, "Bootproject <boot>%s</boot> could not be put in place", pApp->szBootproject);
        return Abort(pApp, paths, result);
    }
    // From here on the new boot project is the one on the disk, whatever fails: what was kept of
    // the retain data of the one before goes.
    *pbInPlace = true;
    DropStoredRetains(pApp);
    RTS_RESULT unconfirmed = result;
    if (supersedes) {
        DeleteCompanionFiles(pApp->szName, pApp->szBootproject, pApp);
        // A mark left behind would have a later commit of this program, cut off, take the files
        // that belong to it for a replaced program's: it is said, and the next start removes it.
        if (SysFileDelete(paths.supersedes) != ERR_OK && FileExists(paths.supersedes)) {
            Log(LOG_WARNING, ERR_FAILED, 15,
                "Bootproject <boot>%s</boot> is in place, but its mark of the program it replaced could not be removed",
                pApp->szBootproject);
        }
    }
    PutNewRetainsInPlace(pApp, retainsStored);
    result = SysFileReplace(paths.crcPending, paths.crc);
    if (result != ERR_OK && FileExists(paths.crcPending)) {
        Log(LOG_ERROR, result, 15,
            "Bootproject <boot>%s</boot> is in place; its check file is put in place at the next start",
            pApp->szBootproject);
        unconfirmed = result;
    } else {
        if (unconfirmed == ERR_OK) unconfirmed = result;
        if (unconfirmed != ERR_OK) {
            Log(LOG_ERROR, unconfirmed, 15, "Bootproject <boot>%s</boot> is in place, but the disk did not confirm it",
                pApp->szBootproject);
        }
    }
    AppBootprojectRevalidate(pApp->szName, pApp->szBootproject, nullptr, pApp);
    EndWriting(pApp);
    pApp->BootprojectFlags = 0;
    AppSetOperatingState(pApp, OS_BOOTPROJECT_VALID);
    return unconfirmed;
}
