// The check file ".crc" of a boot project: the check that ties the boot-project file to it, and
// its writing.
#include "CmpAppInternal.h"

#include "CmpByteOrder.h"
#include "SysFileItf.h"

#include <cstring>

namespace {

constexpr RTS_UI32 kTagCrc = APP_CRC_TAG_CRC;         // standard CRC-32 of the whole boot-project file
constexpr RTS_UI32 kTagCrcOld = APP_CRC_TAG_CRC_OLD;  // the older block-wise CRC
constexpr RTS_UI32 kTagCrcFlags = APP_CRC_TAG_FLAGS;  // one byte of flags
// Only the front of a check file is read.
constexpr RTS_UI32 kCrcFileReadSize = 1000;
// What a check file this component writes holds: the CRC and a name of at most 60 characters.
constexpr RTS_UI32 kCrcFileWriteSize = 400;

// The first bytes of a check file; 0 when it cannot be read or is empty.
RTS_UI32 ReadFront(const char* pszPath, RTS_UI8* pBuffer) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, &result);
    if (hFile == RTS_INVALID_HANDLE) return 0;
    const RTS_SIZE read = SysFileRead(hFile, pBuffer, kCrcFileReadSize, &result);
    SysFileClose(hFile);
    return result == ERR_OK ? static_cast<RTS_UI32>(read) : 0;
}

using byteorder::Le32;

// The CRC of the boot-project file by the kind its check file names: false (logged) when it
// cannot be computed.
bool ComputeCrc(RTS_UI32 ulTag, const char* pszBootproject, const char* pszAppPath, RTS_UI32* pulCrc) {
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hProbe = SysFileOpen(pszAppPath, AM_READ, &result);
    if (hProbe == RTS_INVALID_HANDLE) {
        app::Log(LOG_ERROR, result, 5, "No bootproject file <boot>%s</boot> available!", pszAppPath);
        return false;
    }
    SysFileClose(hProbe);
    const RTS_SIZE size = SysFileGetSize(pszAppPath, &result);
    if (result == ERR_OK) {
        result = ulTag == kTagCrc ? SysFileGenerateCRC3(pszAppPath, size, pulCrc, 0)
                                  : SysFileGenerateCRC(pszAppPath, size, pulCrc);
    }
    if (result != ERR_OK) {
        app::Log(LOG_ERROR, result, 15, "Create CRC failed of bootproject <boot>%s</boot>", pszBootproject);
        return false;
    }
    return true;
}

}  // namespace

using namespace app;

RTS_RESULT AppBootprojectCheckCrc(const char* pszName, const char* pszCrcPath, const char* pszBootproject,
                                  const char* pszAppPath, RTS_UI32* pFlags, RTS_UI32* pCrc) {
    if (pszName == nullptr || pszBootproject == nullptr || pszCrcPath == nullptr || pszAppPath == nullptr) return 1;
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hCrc = SysFileOpen(pszCrcPath, AM_READ, &result);
    if (hCrc == RTS_INVALID_HANDLE) {
        const RTS_HANDLE hApp = SysFileOpen(pszAppPath, AM_READ, &result);
        if (hApp == RTS_INVALID_HANDLE) {
            Log(LOG_ERROR, result, 5, "No bootproject file <boot>%s</boot> available!", pszAppPath);
        } else {
            SysFileClose(hApp);
            Log(LOG_ERROR, ERR_FAILED, 72, "Bootproject <boot>%s</boot> incomplete. No CRC file available!",
                pszCrcPath);
        }
        return 1;
    }
    alignas(4) RTS_UI8 buffer[kCrcFileReadSize];
    const RTS_SIZE read = SysFileRead(hCrc, buffer, sizeof(buffer), &result);
    SysFileClose(hCrc);
    if (read == 0 || result != ERR_OK) {
        Log(LOG_ERROR, ERR_FAILED, 14, "Bootproject <boot>%s</boot> corrupt. CRC File is not valid", pszBootproject);
        return 1;
    }

    RTS_UI32 stored = 0;
    RTS_UI32 computed = 0;
    bool computable = true;
    ForEachDataTag(buffer, static_cast<RTS_UI32>(read), [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if ((id == kTagCrc || id == kTagCrcOld) && size >= 4) {
            stored = Le32(content);
            if (pCrc != nullptr) *pCrc = stored;
            computable = ComputeCrc(id, pszBootproject, pszAppPath, &computed);
            return !computable;
        }
        if (id == kTagCrcFlags && size >= 1 && pFlags != nullptr) *pFlags = content[0];
        return false;
    });
    if (!computable) return 1;
    // A CRC of 0 stands for none and never matches.
    if (stored != 0 && computed != 0 && stored == computed) return 0;
    Log(LOG_ERROR, ERR_FAILED, 14, "Bootproject <boot>%s</boot> corrupt. CRC mismatch", pszBootproject);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace app {

RTS_RESULT WriteCheckFile(const char* pszPath, RTS_UI32 ulCrc, const char* pszName) {
    if (pszPath == nullptr || pszName == nullptr) return ERR_PARAMETER;
    RTS_UI8 buffer[kCrcFileWriteSize];
    BTagWriter w;
    RTS_RESULT result = BTagWriterInit(&w, buffer, sizeof(buffer));
    if (result != ERR_OK) return result;
    const RTS_UI8 crc[4] = {static_cast<RTS_UI8>(ulCrc), static_cast<RTS_UI8>(ulCrc >> 8),
                            static_cast<RTS_UI8>(ulCrc >> 16), static_cast<RTS_UI8>(ulCrc >> 24)};
    BTagWriterStartTag(&w, kTagCrc, BTAG_ALIGN_4_0, 0);
    BTagWriterAppendBlob(&w, crc, sizeof(crc));
    BTagWriterAppendBlob(&w, pszName, static_cast<RTS_UI32>(strlen(pszName) + 1));
    BTagWriterAppendFillBytes(&w, 0, BTAG_ALIGN_4_0);
    BTagWriterEndTag(&w, kTagCrc);
    RTS_UI8* bytes = nullptr;
    RTS_UI32 size = 0;
    result = BTagWriterFinish(&w, &bytes, &size);
    if (result != ERR_OK) return result;

    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_WRITE, &result);
    if (hFile == RTS_INVALID_HANDLE || result != ERR_OK) {
        if (hFile != RTS_INVALID_HANDLE) SysFileClose(hFile);
        return result != ERR_OK ? result : ERR_FAILED;
    }
    RTS_RESULT written = ERR_FAILED;
    const bool complete = SysFileWrite(hFile, bytes, size, &written) == size && written == ERR_OK;
    const bool flushed = SysFileFlush(hFile) == ERR_OK;
    const bool closed = SysFileClose(hFile) == ERR_OK;
    if (complete && flushed && closed) return ERR_OK;
    return written == ERR_DISK_FULL ? ERR_DISK_FULL : ERR_FAILED;
}

bool ReadCheckFile(const char* pszPath, RTS_UI32* pulCrc) {
    alignas(4) RTS_UI8 buffer[kCrcFileReadSize];
    const RTS_UI32 read = ReadFront(pszPath, buffer);
    // The last CRC tag decides, as in the check of a load; only the standard CRC is written here.
    bool found = false;
    ForEachDataTag(buffer, read, [&](RTS_UI32, RTS_UI32 id, RTS_UI8* content, RTS_UI32 size) {
        if ((id == kTagCrc || id == kTagCrcOld) && size >= 4) {
            found = id == kTagCrc;
            if (found) *pulCrc = Le32(content);
        }
        return false;
    });
    return found;
}

}  // namespace app

RTS_RESULT AppBootprojectWriteCrcFile(ApplicationRecord* pApp, RTS_UI32 ulCrc) {
    if (pApp == nullptr) return ERR_PARAMETER;
    char pending[APP_PATH_SIZE];
    char path[APP_PATH_SIZE];
    RTS_RESULT result = BootprojectPath(pApp->szBootproject, CMPAPP_EXT_CRC_PENDING, pending, sizeof(pending));
    if (result == ERR_OK) result = BootprojectPath(pApp->szBootproject, CMPAPP_EXT_CRC, path, sizeof(path));
    // Written aside and put in place in one step: a check file cut off halfway would make the boot
    // project unloadable.
    if (result == ERR_OK) result = WriteCheckFile(pending, ulCrc, pApp->szName);
    if (result != ERR_OK) {
        SysFileDelete(pending);
        Log(LOG_ERROR, result, 15, "Create CRC file failed of bootproject <boot>%s</boot>", pApp->szBootproject);
        return result;
    }
    result = SysFileReplace(pending, path);
    // Written whole and matching the boot project: a check file that did not get its name is put
    // in place by the next start.
    if (result != ERR_OK && FileExists(pending)) {
        Log(LOG_ERROR, result, 15, "Check file of bootproject <boot>%s</boot> is put in place at the next start",
            pApp->szBootproject);
    } else if (result != ERR_OK) {
        Log(LOG_ERROR, result, 15,
            "Check file of bootproject <boot>%s</boot> is in place, but the disk did not confirm it",
            pApp->szBootproject);
    }
    return result;
}
