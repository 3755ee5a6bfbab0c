// The check that ties a boot-project file to its check file ".crc".
#include "CmpAppInternal.h"

#include "SysFileItf.h"

namespace {

constexpr RTS_UI32 kTagCrc = 0xD31;       // standard CRC-32 of the whole boot-project file
constexpr RTS_UI32 kTagCrcOld = 0xB30;    // the older block-wise CRC
constexpr RTS_UI32 kTagCrcFlags = 0xD32;  // one byte of flags
// Only the front of a check file is read.
constexpr RTS_UI32 kCrcFileReadSize = 1000;

RTS_UI32 Le32(const RTS_UI8* p) {
    return static_cast<RTS_UI32>(p[0]) | static_cast<RTS_UI32>(p[1]) << 8 | static_cast<RTS_UI32>(p[2]) << 16 |
           static_cast<RTS_UI32>(p[3]) << 24;
}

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

RTS_RESULT AppBootprojectCheckCrc(const char* pszBootproject, const char* pszCrcPath, const char* pszAppPath,
                                  RTS_UI32* pFlags, RTS_UI32* pCrc) {
    if (pszBootproject == nullptr || pszCrcPath == nullptr || pszAppPath == nullptr) return 1;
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
