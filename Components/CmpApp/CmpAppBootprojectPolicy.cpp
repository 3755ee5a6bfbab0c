// What happens to a boot project besides its writing: deletion with everything that belongs to
// it, the takeover by a new download, and the invalidation that keeps a boot project which broke
// the runtime from being loaded again (by the load key ".Load" or by renaming it to ".err"),
// undone after a load that succeeded.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysFileItf.h"

#include <cstring>

using namespace app;

namespace {

// The retain component keeps the previous store of a retain file beside it.
constexpr const char* kRetainBackupExtension = ".ret.bak";

void DeleteFileOf(const char* pszName, const char* pszExtension) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pszName, pszExtension, path, sizeof(path)) == ERR_OK) SysFileDelete(path);
}

void SetKeyOf(const char* pszName, const char* pszSuffix, RTS_I32 iValue) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgSetIntValue(CMPAPP_SETTINGS_SECTION, key, iValue, 10);
}

void RemoveKeyOf(const char* pszName, const char* pszSuffix) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

void DeleteRetainFilesOf(const char* pszName) {
    DeleteFileOf(pszName, CMPAPP_EXT_RETAIN);
    DeleteFileOf(pszName, kRetainBackupExtension);
}

struct Invalidation {
    bool bySetting;
    bool byRename;
};

// Read afresh each time: the record's copies are the writer's.
Invalidation ReadInvalidation(bool bRenameOnly) {
    Invalidation modes{ReadSetting(CMPAPP_KEY_INVALIDATE_BY_SETTING, 0) != 0,
                       ReadSetting(CMPAPP_KEY_INVALIDATE_BY_RENAME, 0) != 0};
    if (bRenameOnly) modes = {false, true};
    if (ReadSetting(CMPAPP_KEY_INVALIDATE_NEVER, CMPAPP_DEFAULT_INVALIDATE_NEVER) != 0) modes = {false, false};
    return modes;
}

bool Exists(const char* pszPath) {
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

// Only a file that is not there: one that cannot be read is no missing file.
bool Missing(const char* pszName, const char* pszExtension) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pszName, pszExtension, path, sizeof(path)) != ERR_OK) return false;
    RTS_RESULT result = ERR_OK;
    const RTS_HANDLE hFile = SysFileOpen(path, AM_READ, &result);
    if (hFile != RTS_INVALID_HANDLE) {
        SysFileClose(hFile);
        return false;
    }
    return result == ERR_NO_OBJECT;
}

}  // namespace

namespace app {

void DeleteCompanionFiles(const char* pszName, const char* pszBootproject, ApplicationRecord* pApp) {
    // The retain component names its file after the boot project; the name of the application
    // is what deletion has always used: both go.
    DeleteRetainFilesOf(pszName);
    if (pszBootproject != nullptr && strcmp(pszBootproject, pszName) != 0) DeleteRetainFilesOf(pszBootproject);
    if (pApp != nullptr) {
        ForceDeletePersistent(pApp);
    } else {
        DeleteFileOf(pszName, CMPAPP_EXT_FORCE);
    }
    DeleteFileOf(pszName, CMPAPP_EXT_BOOT_SYMBOL_FILE);
    RemoveKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOAD);
}

bool RetainFilesMissing(const char* pszBootproject) {
    return Missing(pszBootproject, CMPAPP_EXT_RETAIN) && Missing(pszBootproject, kRetainBackupExtension);
}

void MarkFirstLoadInitRetains(const char* pszName) {
    SetKeyOf(pszName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS, 1);
    Log(LOG_INFO, ERR_OK, 0, "No retain file for [<app>%s</app>]: its first load initializes the retain data", pszName);
}

void PrepareFirstStartRetains(ApplicationRecord* pApp) {
    // A download that only stores its boot project leaves the running program, whose retain data
    // are not the new one's.
    RTS_RESULT stored = ERR_NOT_SUPPORTED;
    if (!HasOpState(pApp, OS_STORE_BOOTPROJECT_ONLY)) stored = AppSaveRetainAreas2(pApp, 1);
    if (stored == ERR_OK) {
        RemoveKeyOf(pApp->szName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
        return;
    }
    MarkFirstLoadInitRetains(pApp->szName);
}

}  // namespace app

// ---------------------------------------------------------------------------------------------
// Deletion

RTS_RESULT AppDeleteBootproject(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    AppEventParamDeleteBootproject prepare{pApp, 0};
    Post(APPEVT_PREPARE_DELETE_BOOTPROJECT, APPEVT_PARAMID_DeleteBootproject, APPEVT_VERSION_1, &prepare);
    if (prepare.ulDeny != 0) {
        Log(LOG_WARNING, ERR_FAILED, 42, "Bootproject of application [<app>%s</app>] denied to delete <source>event</source>",
            pApp->szName);
        return ERR_NOT_SUPPORTED;
    }
    AppDeleteChildBootprojects(pApp);
    // A file being written is discarded with the rest.
    AppBootprojectClose(pApp, 1);
    // The check file first: a boot project cut off halfway through its deletion is then refused
    // as incomplete instead of loaded.
    for (const char* extension : {CMPAPP_EXT_CRC, CMPAPP_EXT_CRC_PENDING, CMPAPP_EXT_BOOTPROJECT,
                                  CMPAPP_EXT_BOOTPROJECT_PENDING, CMPAPP_EXT_INVALIDATED}) {
        DeleteFileOf(pApp->szBootproject, extension);
    }
    DeleteFileOf(pApp->szName, CMPAPP_EXT_BOOT_SYMBOL_FILE);
    RemoveKeyOf(pApp->szName, CMPAPP_KEY_SUFFIX_LOAD);
    AppDeleteRetainFile(pApp);
    ForceDeletePersistent(pApp);
    AppUnregisterBootproject(pApp->szName);
    AppResetOperatingState(pApp, OS_BOOTPROJECT_VALID);
    pApp->BootprojectFlags = 0;
    return ERR_OK;
}

RTS_RESULT AppDeleteChildBootprojects(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    ListLock lock;
    for (ApplicationRecord* p = FirstRecord(); p != nullptr; p = NextRecord(p)) {
        if (p->pParent == pApp && p != pApp) AppDeleteBootproject(p);
    }
    return ERR_OK;
}

RTS_RESULT AppDeleteRetainFile(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    DeleteRetainFilesOf(pApp->szName);
    if (strcmp(pApp->szBootproject, pApp->szName) != 0 && pApp->szBootproject[0] != '\0') {
        DeleteRetainFilesOf(pApp->szBootproject);
    }
    return ERR_OK;
}

RTS_RESULT AppBootprojectSupersede(ApplicationRecord* pApp) {
    if (pApp == nullptr) return ERR_PARAMETER;
    pApp->BootprojectFlags |= APP_BP_FLAG_SUPERSEDES;
    AppResetOperatingState(pApp, OS_BOOTPROJECT_VALID);
    return ERR_OK;
}

// ---------------------------------------------------------------------------------------------
// Invalidation

RTS_RESULT AppBootprojectInvalidate(const char* pszName, const char* pszBootproject, const char* pszPrefix,
                                    char* pszPath, RTS_UI32 ulPathSize, RTS_UI32 bRenameOnly) {
    if (!AppIsValidName(pszName) || !AppIsValidName(pszBootproject)) return ERR_PARAMETER;
    const Invalidation modes = ReadInvalidation(bRenameOnly != 0);
    if (modes.bySetting) SetKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOAD, 0);

    char app[APP_PATH_SIZE];
    RTS_RESULT result = BootprojectPath(pszBootproject, CMPAPP_EXT_BOOTPROJECT, app, sizeof(app), pszPrefix);
    if (result != ERR_OK) return result;
    if (!modes.byRename) {
        return pszPath != nullptr && ulPathSize > 0 ? CMUtlSafeStrCpy(pszPath, ulPathSize, app) : ERR_OK;
    }
    char invalidated[APP_PATH_SIZE];
    result = BootprojectPath(pszBootproject, CMPAPP_EXT_INVALIDATED, invalidated, sizeof(invalidated), pszPrefix);
    if (result != ERR_OK) return result;
    if (pszPath != nullptr && ulPathSize > 0) CMUtlSafeStrCpy(pszPath, ulPathSize, invalidated);
    // Only ".err" is left: a load renamed the boot project and never came back. It stays as it is,
    // and the load is refused: that file is the only copy of the boot project.
    if (!Exists(app) && Exists(invalidated)) {
        Log(LOG_ERROR, ERR_NO_OBJECT, 9,
            "Bootproject <boot>%s</boot> was invalidated by a load that did not end; kept as %s%s", pszBootproject,
            pszBootproject, CMPAPP_EXT_INVALIDATED);
        return ERR_NO_OBJECT;
    }
    SysFileDelete(invalidated);
    result = SysFileRename(app, invalidated);
    // The renamed name must survive a crash of the load it protects against.
    if (result == ERR_OK) SyncDirectoryOf(invalidated);
    return result;
}

RTS_RESULT AppBootprojectRevalidate(const char* pszName, const char* pszBootproject, const char* pszPrefix,
                                    ApplicationRecord* /*pApp*/) {
    if (!AppIsValidName(pszName) || !AppIsValidName(pszBootproject)) return ERR_OK;
    const Invalidation modes = ReadInvalidation(false);
    if (modes.bySetting) SetKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOAD, 1);
    if (modes.byRename) {
        char app[APP_PATH_SIZE];
        char invalidated[APP_PATH_SIZE];
        if (BootprojectPath(pszBootproject, CMPAPP_EXT_BOOTPROJECT, app, sizeof(app), pszPrefix) == ERR_OK &&
            BootprojectPath(pszBootproject, CMPAPP_EXT_INVALIDATED, invalidated, sizeof(invalidated), pszPrefix) ==
                ERR_OK &&
            SysFileRename(invalidated, app) == ERR_OK) {
            SyncDirectoryOf(app);
        }
    }
    return ERR_OK;
}
