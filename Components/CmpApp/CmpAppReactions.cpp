// What the application manager does when other components report: a file that arrived by file
// transfer may be the project archive or the symbol file of an application, a closed channel ends
// the application sessions bound to it (and a boot project it left half-written), a change of the
// device's operation mode records or forgets the state of every application, and a system
// exception stops all applications when the configuration asks for it. The file layer asks which
// applications there are (their files are told apart by their names and folders) and which one a
// calling task belongs to.
#include "CmpAppInternal.h"
#include "PalOwners.h"

#include "CMUtlItf.h"
#include "CmpChannelServerItf.h"
#include "CmpDeviceItf.h"
#include "CmpSettingsItf.h"
#include "RarUvezIzezoruzItf.h"
#include "SysFileItf.h"
#include "SysExceptItf.h"

#include <cstring>
#include <strings.h>
#include <atomic>
#include <string>
#include <vector>

namespace {

constexpr const char* kLockedStateSuffix = ".LockedState";
constexpr RTS_SIZE kKeySize = 90;

constexpr const char* kArchiveName = "Archive.prj";
// The boot-project list entries read for the file layer (a list longer than this is no device's).
constexpr int kMaxConfiguredNames = 1000;
constexpr RTS_SIZE kBaseNameSize = 70;

std::atomic<RTS_HANDLE> s_hFileTransfer{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hChannelClosed{RTS_INVALID_HANDLE};
std::atomic<RTS_HANDLE> s_hOperationMode{RTS_INVALID_HANDLE};
std::atomic<bool> s_globalStopRegistered{false};

const char* BaseName(const char* pszPath) {
    const char* slash = strrchr(pszPath, '/');
    if (slash != nullptr) return slash + 1;
    const char* backslash = strrchr(pszPath, '\\');
    return backslash != nullptr ? backslash + 1 : pszPath;
}

// Whether two names lead to the same file (as the file layer maps them).
bool SameFile(const char* pszA, const char* pszB) {
    char a[2 * app::APP_PATH_SIZE];
    char b[2 * app::APP_PATH_SIZE];
    if (SysFileMapPath(pszA, SYSFILE_TYPE_FILE, a, sizeof(a), SYSFILE_LIST_FILEPATH) != ERR_OK ||
        SysFileMapPath(pszB, SYSFILE_TYPE_FILE, b, sizeof(b), SYSFILE_LIST_FILEPATH) != ERR_OK) {
        return strcmp(pszA, pszB) == 0;
    }
    return strcmp(a, b) == 0;
}

// The folder of a name as the file layer maps it (up to its last '/'); empty when it cannot be
// mapped.
std::string MappedFolder(const char* pszName) {
    char mapped[2 * app::APP_PATH_SIZE];
    if (SysFileMapPath(pszName, SYSFILE_TYPE_FILE, mapped, sizeof(mapped), SYSFILE_LIST_FILEPATH) != ERR_OK) {
        return std::string();
    }
    const char* slash = strrchr(mapped, '/');
    return slash != nullptr ? std::string(mapped, static_cast<size_t>(slash - mapped + 1)) : std::string("./");
}

// Whether a received file lies where the application's own files lie (its folder, or without the
// PlcLogic prefix the folder all of them share) or, with the prefix, in the PlcLogic folder that
// holds the applications' folders: a client that may write there may write the application's
// files. From any other folder a file of that name is not taken: the right to write one folder
// does not reach the files of an application in another.
bool FromApplicationsPlace(const char* pszReceived, const char* pszSymbolPath) {
    const std::string received = MappedFolder(pszReceived);
    if (received.empty()) return false;
    if (received == MappedFolder(pszSymbolPath)) return true;
    const char* prefix = SysFileGetPlcLogicPrefix();
    return prefix != nullptr && prefix[0] != '\0' && received == MappedFolder((std::string(prefix) + "/x").c_str());
}

// A symbol file "<application>.xml" that arrived goes where the application keeps its own, and
// beside the boot project when it has one: taken only from the applications' places, and only
// when it is no other file of the runtime's that a client could not read (a link to a key).
void TakeSymbolFile(const char* pszReceived) {
    char name[kBaseNameSize];
    CMUtlSafeStrCpy(name, sizeof(name), BaseName(pszReceived));
    char* extension = strstr(name, CMPAPP_EXT_SYMBOL_FILE);
    // Only a symbol file is taken: any other file that happens to bear an application's name stays.
    if (extension == nullptr || strcmp(extension, CMPAPP_EXT_SYMBOL_FILE) != 0) return;
    *extension = '\0';
    if (!AppIsValidName(name)) return;
    app::RecordUse use;
    ApplicationRecord* pApp = use.FindByName(name, nullptr);
    if (pApp == nullptr) return;
    char path[app::APP_PATH_SIZE];
    if (app::SymbolFilePath(pApp->szName, path, sizeof(path)) != ERR_OK) return;
    if (!FromApplicationsPlace(pszReceived, path) ||
        SysFileClientMay(pszReceived, SYSFILE_CLIENT_READ, SYSFILE_OWN_READABLE) != ERR_OK) {
        // A client can send such files again and again: the first is told, the rest counted.
        LogAddRepeating(STD_LOGGER, pszReceived, static_cast<RTS_UI32>(strlen(pszReceived)), CMPID_CmpApp, LOG_WARNING,
                        ERR_OPERATION_DENIED, 0,
                        "Symbol file <file>%s</file> not taken for <app>%s</app>: it did not arrive where the "
                        "application's files lie",
                        pszReceived, pApp->szName);
        return;
    }
    if (app::HasOpState(pApp, OS_BOOTPROJECT_VALID) &&
        app::BootprojectPath(pApp->szName, CMPAPP_EXT_BOOT_SYMBOL_FILE, path, sizeof(path)) == ERR_OK &&
        !SameFile(path, pszReceived)) {
        SysFileCopy(path, pszReceived, nullptr);
    }
    if (app::SymbolFilePath(pApp->szName, path, sizeof(path)) == ERR_OK && !SameFile(path, pszReceived) &&
        SysFileCopy(path, pszReceived, nullptr) == ERR_OK) {
        SysFileDelete(pszReceived);
    }
}

void OnFileTransfer(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != FILETRANSFER_EVT_NOTIFICATION ||
        pEventParam->pParameter == nullptr) {
        return;
    }
    const auto* param = static_cast<const FileTransferNotificationParam*>(pEventParam->pParameter);
    // Only a file that arrived in the device.
    if (param->usDownload != 1 || param->bStart != 0 || param->pszFile == nullptr) return;
    if (strcasecmp(BaseName(param->pszFile), kArchiveName) == 0) {
        AppEventParamFile file{param->pszFile, 0};
        app::Post(APPEVT_ARCHIVE_RECEIVED, APPEVT_PARAMID_File, APPEVT_VERSION_1, &file);
        return;
    }
    TakeSymbolFile(param->pszFile);
}

void OnChannelClosed(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != EVT_CHANNEL_CLOSED || pEventParam->pParameter == nullptr) {
        return;
    }
    // The event names the channel with its high word set.
    const RTS_UI32 channel = static_cast<const EVTPARAM_ChannelClosed*>(pEventParam->pParameter)->ulChannel & 0xFFFFu;
    app::WithdrawRequestsOfChannel(channel);
    // Every session of the channel ends: a session left behind would outlive its channel.
    for (const AppSession& session : app::SessionsOfChannel(channel)) {
        ApplicationRecord* pApp = session.pApp;
        // The sessions were copied under their lock only: an application deleted since then (its
        // sessions went with it) is not touched, and its record is not another's while in use.
        // Not tested: no test can make the deletion fall between the copy and the use.
        app::RecordUse use;
        if (!use.Hold(pApp)) continue;
        // A boot project that this session writes from memory (not by a download) stays
        // unfinished; another session's creation goes on.
        if (app::EndCreationOfSession(pApp, session.AppSessionId)) {
            app::PostApp(APPEVT_BOOTPROJECT_CREATE_FAILED, pApp);
            app::Log(LOG_ERROR | LOG_USER_NOTIFY, ERR_FAILED, 23,
                     "Creating bootproject for application <app>[%s]</app> failed because of a communication timeout",
                     pApp->szName);
        }
        app::EndSession(pApp, session.SessionId, session.AppSessionId);
    }
}

void OnOperationModeChanged(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != DEVEVT_OPERATION_MODE_CHANGED ||
        pEventParam->pParameter == nullptr) {
        return;
    }
    const RTS_UI32 mode = static_cast<const DeviceEventOperationModeChanged*>(pEventParam->pParameter)->OperationMode;
    // Held while their names are read: a deletion meanwhile does not give a record to another.
    // Not tested: no test can make the deletion fall between the lookup and the use.
    for (ApplicationRecord* pApp : app::HeldRecords([](ApplicationRecord*) { return true; })) {
        if (!app::OnList(pApp)) continue;
        char key[kKeySize];
        CMUtlsnprintf(key, sizeof(key), "%s%s", pApp->szName, kLockedStateSuffix);
        if (mode == DEV_OPMODE_LOCKED) {
            SettgSetIntValue(CMPAPP_SETTINGS_SECTION, key, static_cast<RTS_I32>(AppGetState(pApp, nullptr)), 10);
        } else {
            SettgRemoveKey(CMPAPP_SETTINGS_SECTION, key);
        }
    }
}

// The applications on the list and those configured to be loaded at start (whose files lie on the
// device even while they are not loaded).
void ForEachApplication(PFSYSFILEAPPLICATIONNAME pfName, void* pContext) {
    struct Names {
        char name[APP_MAX_NAME_LEN + 1];
        char bootproject[APP_MAX_BOOTPROJECT_LEN + 1];
    };
    std::vector<Names> names;
    app::FindInList([&names](ApplicationRecord* pApp) {
        Names n{};
        CMUtlSafeStrCpy(n.name, sizeof(n.name), pApp->szName);
        CMUtlSafeStrCpy(n.bootproject, sizeof(n.bootproject), pApp->szBootproject);
        names.push_back(n);
        return false;
    });
    // Called outside the list lock: the configured names are read from the settings.
    for (const Names& n : names) pfName(pContext, n.name, n.bootproject);
    // Read as the list is kept, up to its first missing number; entries that are no names are passed
    // over without a word (the loader says so once, and a check asked by every client must not).
    for (int n = 1; n <= kMaxConfiguredNames; ++n) {
        char key[kKeySize];
        CMUtlsnprintf(key, sizeof(key), CMPAPP_KEY_APPLICATION, n);
        char value[APP_MAX_BOOTPROJECT_LEN + 1] = "";
        RTS_I32 length = static_cast<RTS_I32>(sizeof(value));
        const RTS_RESULT read = SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, value, &length, "", 0);
        if (read != ERR_OK && read != ERR_BUFFERSIZE) break;
        if (read == ERR_OK && AppIsValidName(value)) pfName(pContext, value, nullptr);
    }
}

// The application of an IEC task, or the one a job step or a call into its code works for (the
// thread's owner). The owner is only a tag: it names an application only while that record is on
// the list, and its name is copied under the list's lock.
RTS_RESULT ApplicationOfCaller(char* pszName, RTS_SIZE nameSize) {
    ApplicationRecord* pApp = AppGetCurrent(nullptr);
    if (pApp != nullptr) return CMUtlSafeStrCpy(pszName, nameSize, pApp->szName);
    const pal::Owner owner = pal::CallerOwner();
    if (owner == nullptr) return ERR_FAILED;
    RTS_RESULT result = ERR_FAILED;
    app::FindInList([&](ApplicationRecord* p) {
        if (static_cast<pal::Owner>(p) != owner) return false;
        result = CMUtlSafeStrCpy(pszName, nameSize, p->szName);
        return true;
    });
    return result;
}

RTS_RESULT GlobalStopOnException(RTS_UI32 /*ulOSTaskHandle*/, RTS_UI32 /*ulCode*/, SysCpuContext /*context*/) {
    AppStopApplications(APP_TIMEOUT_DEFAULT, APP_STOP_REASON_EXCEPTION);
    return ERR_OK;
}

}  // namespace

namespace app {

void SubscribeEvents() {
    const SysFileApplicationSource source{&ForEachApplication, &ApplicationOfCaller};
    SysFileSetApplicationSource(&source);
    s_hFileTransfer.store(EventOpenAndRegister(FILETRANSFER_EVT_NOTIFICATION, CMPID_RarUvezIzezoruz, &OnFileTransfer));
    s_hChannelClosed.store(EventOpenAndRegister(EVT_CHANNEL_CLOSED, CMPID_CmpChannelServer, &OnChannelClosed));
    s_hOperationMode.store(EventOpenAndRegister(DEVEVT_OPERATION_MODE_CHANGED, CMPID_CmpDevice, &OnOperationModeChanged));
}

void UnsubscribeEvents() {
    SysFileSetApplicationSource(nullptr);
    EventUnregisterAndClose(s_hFileTransfer.exchange(RTS_INVALID_HANDLE), &OnFileTransfer);
    EventUnregisterAndClose(s_hChannelClosed.exchange(RTS_INVALID_HANDLE), &OnChannelClosed);
    EventUnregisterAndClose(s_hOperationMode.exchange(RTS_INVALID_HANDLE), &OnOperationModeChanged);
}

RTS_RESULT GlobalStopInit() {
    if (S().globalStop == 0) return ERR_OK;
    const RTS_RESULT result = SysExceptRegisterInterface(&GlobalStopOnException);
    if (result == ERR_OK) s_globalStopRegistered.store(true);
    return result;
}

void GlobalStopExit() {
    if (s_globalStopRegistered.exchange(false)) SysExceptUnregisterInterface(&GlobalStopOnException);
}

}  // namespace app
