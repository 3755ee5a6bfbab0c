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

// The retain component keeps the previous store of a retain file beside it, and writes a new
// store under a temporary name.
constexpr const char* kRetainBackupExtension = ".ret.bak";
constexpr const char* kRetainWritingExtension = ".ret.tmp";

void DeleteFileOf(const char* pszName, const char* pszExtension) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pszName, pszExtension, path, sizeof(path)) == ERR_OK) SysFileDelete(path);
}

RTS_RESULT SetKeyOf(const char* pszName, const char* pszSuffix, RTS_I32 iValue) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    return SettgSetIntValue(CMPAPP_SETTINGS_SECTION, key, iValue, 10);
}

void RemoveKeyOf(const char* pszName, const char* pszSuffix) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, pszSuffix);
    SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
}

void DeleteRetainFilesOf(const char* pszName) {
    for (const char* extension : {kRetainWritingExtension, CMPAPP_EXT_RETAIN, kRetainBackupExtension}) {
        DeleteFileOf(pszName, extension);
    }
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

RTS_RESULT StoreNewRetains(ApplicationRecord* pApp, bool* pbStored) {
    *pbStored = false;
    // A download that only stores its boot project leaves the running program, whose retain data
    // are not the new one's.
    if (HasOpState(pApp, OS_STORE_BOOTPROJECT_ONLY)) return ERR_OK;
    char file[APP_PATH_SIZE];
    CMUtlsnprintf(file, sizeof(file), "%s%s", pApp->szBootproject, CMPAPP_EXT_RETAIN_PENDING);
    DiscardNewRetains(pApp);
    const RTS_RESULT result = AppStoreRetainsInFile(pApp, file);
    // Without a retain component there is no file: the first load initialises them.
    if (result == ERR_NOT_IMPLEMENTED) return ERR_OK;
    if (result != ERR_OK) {
        DiscardNewRetains(pApp);
        Log(LOG_ERROR, result, 15, "The retain data of bootproject <boot>%s</boot> could not be stored",
            pApp->szBootproject);
        return result;
    }
    *pbStored = true;
    return ERR_OK;
}

void DiscardNewRetains(ApplicationRecord* pApp) {
    for (const char* extension : kNewRetainFiles) DeleteFileOf(pApp->szBootproject, extension);
}

void PutNewRetainsInPlace(ApplicationRecord* pApp, bool bStored) {
    char pending[APP_PATH_SIZE];
    char retain[APP_PATH_SIZE];
    RTS_RESULT result = ERR_OK;
    const char* name = pApp->szBootproject;
    if (bStored && BootprojectPath(name, CMPAPP_EXT_RETAIN_PENDING, pending, sizeof(pending)) == ERR_OK &&
        BootprojectPath(name, CMPAPP_EXT_RETAIN, retain, sizeof(retain)) == ERR_OK && FileExists(pending)) {
        result = SysFileReplace(pending, retain);
        // Renamed, but not confirmed: the file is there all the same.
        if (result != ERR_OK && !FileExists(pending)) result = ERR_OK;
    }
    if (bStored && result == ERR_OK) {
        RemoveKeyOf(pApp->szName, CMPAPP_KEY_SUFFIX_FIRST_LOAD_INIT_RETAINS);
        return;
    }
    if (result != ERR_OK) {
        DiscardNewRetains(pApp);
        Log(LOG_ERROR, result, 15, "The retain file of bootproject <boot>%s</boot> could not be put in place",
            pApp->szBootproject);
    }
    MarkFirstLoadInitRetains(pApp->szName);
}

bool KeepStoredBootproject(ApplicationRecord* pApp) {
    char path[APP_PATH_SIZE];
    if (BootprojectPath(pApp->szBootproject, CMPAPP_EXT_BOOTPROJECT, path, sizeof(path)) != ERR_OK) return false;
    if (!FileExists(path)) return false;
    // Retain data of another program would replace the only ones the kept boot project can load.
    RTS_GUID code{}, data{};
    if (ReadHeaderGuidsOf(path, &code, &data) != ERR_OK || memcmp(&code, &pApp->CodeGuid, sizeof(code)) != 0 ||
        memcmp(&data, &pApp->DataGuid, sizeof(data)) != 0) {
        pApp->BootprojectFlags |= APP_BP_FLAG_OTHER_STORED;
    }
    Log(LOG_WARNING, ERR_OK, 23,
        "Bootproject of application [<app>%s</app>] stored before stays: it loads at the next start", pApp->szName);
    return true;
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
                                  CMPAPP_EXT_BOOTPROJECT_PENDING, CMPAPP_EXT_INVALIDATED, CMPAPP_EXT_SUPERSEDES}) {
        DeleteFileOf(pApp->szBootproject, extension);
    }
    DiscardNewRetains(pApp);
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
    // An invalidation that is not stored cannot keep a load that brings the runtime down from
    // being tried again; the load itself does not depend on it.
    if (modes.bySetting && SetKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOAD, 0) != ERR_OK) {
        Log(LOG_ERROR, ERR_FAILED, 9,
            "Bootproject <boot>%s</boot>: its invalidation could not be stored; a crash of this load may repeat",
            pszBootproject);
    }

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
    if (!FileExists(app) && FileExists(invalidated)) {
        Log(LOG_ERROR, ERR_NO_OBJECT, 9,
            "Bootproject <boot>%s</boot> was invalidated by a load that did not end; kept as %s%s", pszBootproject,
            pszBootproject, CMPAPP_EXT_INVALIDATED);
        return ERR_NO_OBJECT;
    }
    SysFileDelete(invalidated);
    result = SysFileRename(app, invalidated);
    if (result != ERR_OK) return result;
    // The renamed name must survive a crash of the load it protects against.
    const RTS_RESULT synced = SyncDirectoryOf(invalidated);
    if (synced != ERR_OK) {
        Log(LOG_ERROR, synced, 9,
            "Bootproject <boot>%s</boot>: the disk did not confirm its invalidation; a crash of this load may repeat",
            pszBootproject);
    }
    return ERR_OK;
}

RTS_RESULT AppBootprojectRevalidate(const char* pszName, const char* pszBootproject, const char* pszPrefix,
                                    ApplicationRecord* /*pApp*/) {
    if (!AppIsValidName(pszName) || !AppIsValidName(pszBootproject)) return ERR_OK;
    const Invalidation modes = ReadInvalidation(false);
    // Loaded, but still invalidated on the disk: the next start refuses it. That is said, and the
    // result tells it to the caller.
    RTS_RESULT result = ERR_OK;
    if (modes.bySetting) {
        result = SetKeyOf(pszName, CMPAPP_KEY_SUFFIX_LOAD, 1);
        if (result != ERR_OK) {
            Log(LOG_ERROR, result, 9,
                "Bootproject <boot>%s</boot>: its revalidation could not be stored; the next start refuses it",
                pszBootproject);
        }
    }
    if (modes.byRename) {
        char app[APP_PATH_SIZE];
        char invalidated[APP_PATH_SIZE];
        if (BootprojectPath(pszBootproject, CMPAPP_EXT_BOOTPROJECT, app, sizeof(app), pszPrefix) == ERR_OK &&
            BootprojectPath(pszBootproject, CMPAPP_EXT_INVALIDATED, invalidated, sizeof(invalidated), pszPrefix) ==
                ERR_OK &&
            SysFileRename(invalidated, app) == ERR_OK) {
            const RTS_RESULT synced = SyncDirectoryOf(app);
            if (synced != ERR_OK) {
                Log(LOG_ERROR, synced, 9,
                    "Bootproject <boot>%s</boot>: the disk did not confirm its revalidation; a power loss may undo it",
                    pszBootproject);
                if (result == ERR_OK) result = synced;
            }
        }
    }
    return result;
}
