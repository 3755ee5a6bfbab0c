// Backup and restore of retain data into retain files in the PlcLogic directory (54, 55). No
// retain data travels here: the client moves the files with the file-transfer services. The
// rights are asked on the backup-and-restore object first and on the application (or
// "Device.PlcLogic") after, so a user with the backup right needs none on the applications.
// File names from requests are plain names: the retain component resolves them inside the
// application's directory, and a name that could leave it is refused here with a clear result.
// So is a name of one of the runtime's own files other than a retain file (the boot project and
// its check file lie in the same directory): a backup writes and a restore reads only retain data,
// and of an application only its own: another application's retain file (and the store the retain
// component kept aside, "<name>.unused.ret") is refused like its boot project.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "SysFileItf.h"

#include <cstring>

namespace app {
namespace {

constexpr RTS_UI32 kTagRequest = 0x81;
constexpr RTS_UI32 kTagSession = 0x11;
constexpr RTS_UI32 kTagFile = 0x13;
constexpr RTS_UI32 kTagKind = 0x14;
constexpr RTS_UI32 kTagRetainFile = 0x70;
constexpr RTS_UI32 kTagResult = 1;
constexpr RTS_UI16 kKindRestoreFile = 4;
constexpr const char* kRetainExtension = ".ret";

// The first test on the backup-and-restore object, the fallback on the application (or
// "Device.PlcLogic" when pszApplication is null). A grant of the fallback leaves no access-error
// block; when both refuse, the block of the fallback stands and its refusal is returned.
RTS_RESULT BackupRight(BTagWriter* pWriter, AppServiceRequest* pRequest, RTS_UI32 ulRights, const char* pszApplication,
                       RTS_UI32 ulFallbackRights) {
    const RTS_UI32 session = pRequest->pHeader->SessionId;
    BTagWriterSavepoint savepoint;
    BTagWriterCreateSavepoint(pWriter, &savepoint);
    if (AppHasAccessRights(nullptr, APP_OBJECT_BACKUP_RESTORE, ulRights, session, pWriter) == ERR_OK) return ERR_OK;
    BTagWriterRestoreSavepoint(pWriter, &savepoint);
    const RTS_RESULT result = AppHasAccessRights(pszApplication, nullptr, ulFallbackRights, session, pWriter);
    if (result == ERR_OK) BTagWriterRestoreSavepoint(pWriter, &savepoint);
    return result;
}

// A file name of a request: a plain name inside the application's directory, else null.
const char* PlainFileName(const RTS_UI8* pContent, RTS_UI32 ulSize) {
    const char* name = ContentText(pContent, ulSize);
    if (name != nullptr && AppIsValidName(name)) return name;
    return nullptr;
}

}  // namespace

namespace {

// The file is the one the retain component makes of the name: "<PlcLogic>/<folder>/<file>" (the
// folder only with a PlcLogic prefix), with ".ret" when the name has no dot. With an application
// the service acts for it, else for the whole device.
bool RetainFileAllowedFor(const char* pszApplication, const char* pszFolder, const char* pszFile,
                          RTS_UI32 ulIntent) {
    char path[APP_PATH_SIZE];
    if (SysFilePlcLogicPrefix(path, sizeof(path), pszFolder, pszFile,
                              strchr(pszFile, '.') != nullptr ? "" : kRetainExtension) != ERR_OK) {
        return false;
    }
    if (SysFileClientMayFor(pszApplication, path, ulIntent, SYSFILE_OWN_RETAIN) == ERR_OK) return true;
    LogAddRepeating(STD_LOGGER, path, static_cast<RTS_UI32>(strlen(path)), CMPID_CmpApp, LOG_WARNING, ERR_PARAMETER,
                    54, "Retain file name refused: <file>%s</file> is one of the runtime's own files", path);
    return false;
}

}  // namespace

// The folder is the application's own: its boot project's name.
bool RetainFileAllowed(const char* pszFolder, const char* pszFile, RTS_UI32 ulIntent) {
    return RetainFileAllowedFor(pszFolder, pszFolder, pszFile, ulIntent);
}

namespace {

// Told only once the rights are checked: a client without them makes no line.
RTS_RESULT RefuseFileName(const AppServiceRequest* pRequest) {
    LogOfRequest(pRequest->pHeader->SessionId, LOG_WARNING, ERR_PARAMETER, 54,
                 "Retain file name refused: not a plain file name");
    return ERR_PARAMETER;
}

// "<PlcLogic>/<boot project>/<file>", with ".ret" when the file has no dot.
void RetainFilePathOf(const ApplicationRecord* pApp, const char* pszFile, char* pszPath, RTS_SIZE size) {
    const char* prefix = SysFileGetPlcLogicPrefix();
    pszPath[0] = '\0';
    if (prefix != nullptr && prefix[0] != '\0') {
        CMUtlSafeStrCpy(pszPath, size, prefix);
        const RTS_SIZE length = strlen(pszPath);
        if (length > 0 && pszPath[length - 1] != '/') CMUtlSafeStrCat(pszPath, size, "/");
    }
    CMUtlSafeStrCat(pszPath, size, pApp->szBootproject);
    CMUtlSafeStrCat(pszPath, size, "/");
    CMUtlSafeStrCat(pszPath, size, pszFile);
    if (strchr(pszFile, '.') == nullptr) CMUtlSafeStrCat(pszPath, size, kRetainExtension);
}

// The retain file of the application a request names (none: the default one) may be written or
// read for the client.
bool ApplicationFileAllowed(const ApplicationRecord* pApp, const char* pszFile, RTS_UI32 ulIntent) {
    return pszFile == nullptr || RetainFileAllowed(pApp->szBootproject, pszFile, ulIntent);
}

// What both services read: the application of the session (0x11 in 0x81) and the file name
// (0x13 outside it).
struct RetainRequest {
    ApplicationRecord* pApp = nullptr;
    const char* file = nullptr;
    bool badName = false;
    bool finished = false;  // the session has no usable application: the reply says so
};

// True when the tag was one of those; a tag inside 0x81 is never one of the others.
bool ReadCommonTag(AppServiceRequest* pRequest, BTagWriter* pWriter, RTS_UI32 parent, RTS_UI32 id,
                   const RTS_UI8* pContent, RTS_UI32 ulSize, RetainRequest* pRead) {
    if (parent == kTagRequest) {
        if (id == kTagSession) {
            RTS_UI32 appSessionId = 0;
            ReadU32(pContent, ulSize, &appSessionId);
            pRead->pApp = AppSrvGetApplication(pRequest->pReply, nullptr, pWriter, appSessionId);
            pRead->finished = pRead->pApp == nullptr;
        }
        return true;
    }
    if (id != kTagFile) return false;
    pRead->file = PlainFileName(pContent, ulSize);
    pRead->badName = pRead->file == nullptr;
    return true;
}

void PostBackup(const char* pszName, RTS_UI16 usKind) {
    AppEventParamBackup param{pszName, usKind};
    Post(APPEVT_BACKUP_RESTORE, APPEVT_PARAMID_Backup, APPEVT_VERSION_1, &param);
}

}  // namespace

RTS_RESULT AppSrvRetainBackup(AppServiceRequest* pRequest) {
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    RTS_RESULT result = ERR_APP_MISSING;
    RetainRequest read;
    RTS_UI16 kind = 0;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (ReadCommonTag(pRequest, &writer, parent, id, content, size, &read)) return read.finished;
        if (id == kTagKind && size >= 2) kind = static_cast<RTS_UI16>(content[0] | content[1] << 8);
        return false;
    });
    if (read.finished) return ERR_OK;
    ApplicationRecord* pApp = read.pApp;
    const char* file = read.file;
    const bool badName = read.badName;
    if (pApp != nullptr) {
        result = BackupRight(&writer, pRequest, APP_RIGHT_VIEW, pApp->szName, APP_RIGHT_VIEW);
        if (result == ERR_OK && badName) {
            result = RefuseFileName(pRequest);
        } else if (result == ERR_OK && !ApplicationFileAllowed(pApp, file, SYSFILE_CLIENT_WRITE)) {
            result = ERR_PARAMETER;
        } else if (result == ERR_OK) {
            char path[APP_PATH_SIZE];
            if (file != nullptr) {
                result = AppStoreRetainsInFile(pApp, file);
                RetainFilePathOf(pApp, file, path, sizeof(path));
            } else {
                result = AppSaveRetainAreas2(pApp, 1);
                BootprojectPath(pApp->szBootproject, kRetainExtension, path, sizeof(path));
            }
            WriteTextTag(&writer, kTagFile, path);
        }
    } else {
        result = BackupRight(&writer, pRequest, APP_RIGHT_VIEW, nullptr, APP_RIGHT_VIEW);
        if (result == ERR_OK) {
            // Each application is saved even when one before failed; the first failure answers.
            FindInList([&](ApplicationRecord* p) {
                if (kind == 1 || kind == 2) {
                    const RTS_RESULT saved = AppSaveRetainAreas2(p, 1);
                    if (saved != ERR_OK && result == ERR_OK) result = saved;
                }
                PostBackup(p->szBootproject, kind);
                return false;
            });
        }
    }
    WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

RTS_RESULT AppSrvRetainRestore(AppServiceRequest* pRequest) {
    const RTS_UI32 retainType = RetainTypeSetting();
    BTagWriter writer;
    if (!StartServiceReply(&writer, pRequest)) return ERR_OK;
    RTS_RESULT result = ERR_APP_MISSING;
    RetainRequest read;
    bool updated = false;
    ForEachDataTag(pRequest->pData, RequestContentSize(pRequest), [&](RTS_UI32 parent, RTS_UI32 id, RTS_UI8* content,
                                                               RTS_UI32 size) {
        if (ReadCommonTag(pRequest, &writer, parent, id, content, size, &read)) return read.finished;
        if (id == kTagRetainFile) {
            const char* retainFile = PlainFileName(content, size);
            result = BackupRight(&writer, pRequest, APP_RIGHT_MODIFY, nullptr, APP_RIGHT_EXECUTE);
            if (result != ERR_OK) return false;
            if (retainFile == nullptr) {
                result = RefuseFileName(pRequest);
                return false;
            }
            // The whole file is read from a folder of its own name, for the whole device.
            if (!RetainFileAllowedFor(nullptr, retainFile, retainFile, SYSFILE_CLIENT_READ)) {
                result = ERR_PARAMETER;
                return false;
            }
            // Only retain memory in SRAM takes whole files; brought up to date once, before the first.
            if (retainType == APP_RETAIN_TYPE_INSRAM) {
                const Imports& imp = Imp();
                if (!updated && imp.retainUpdate != nullptr) imp.retainUpdate();
                updated = true;
                result = imp.retainRestoreFromFile != nullptr
                             ? imp.retainRestoreFromFile(retainFile, retainFile, nullptr, 0, nullptr, 0)
                             : ERR_NOT_IMPLEMENTED;
            }
            PostBackup(retainFile, kKindRestoreFile);
        }
        return false;
    });
    if (read.finished) return ERR_OK;
    ApplicationRecord* pApp = read.pApp;
    const char* file = read.file;
    const bool badName = read.badName;
    if (pApp != nullptr) {
        result = BackupRight(&writer, pRequest, APP_RIGHT_MODIFY, pApp->szName, APP_RIGHT_EXECUTE);
        if (result == ERR_OK && badName) {
            result = RefuseFileName(pRequest);
        } else if (result == ERR_OK && !ApplicationFileAllowed(pApp, file, SYSFILE_CLIENT_READ)) {
            result = ERR_PARAMETER;
        } else if (result == ERR_OK && file != nullptr) {
            result = AppRestoreRetainsFromFile2(pApp, file, 1);
            WriteTextTag(&writer, kTagFile, file);
        } else if (result == ERR_OK) {
            result = AppRestoreRetainAreas(pApp);
            char name[APP_PATH_SIZE];
            AppBuildFilePath(name, sizeof(name), nullptr, pApp->szBootproject, kRetainExtension);
            WriteTextTag(&writer, kTagFile, name);
        }
    }
    WriteU16Tag(&writer, kTagResult, static_cast<RTS_UI16>(result));
    FinishReply(&writer, pRequest->pReply);
    return ERR_OK;
}

}  // namespace app
