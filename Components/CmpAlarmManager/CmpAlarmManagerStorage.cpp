// The alarm storage files go with a reset to origin: the configured directories (the listing of
// the empty name) and everything below them are searched for them. The walk stays below those
// directories: entries are joined to the directory they were listed in, symbolic links are never
// entered (the listing reports them as files), and the depth is bounded.
#include "CmpAlarmManagerInternal.h"

#include "CmpAppItf.h"
#include "CmpDeviceItf.h"
#include "CmpLogItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <cstring>
#include <string>

namespace alarmmgr {
namespace {

bool IsStorage(const char* pszName) {
    for (const char* pattern : ALARM_STORAGE_PATTERNS) {
        if (strstr(pszName, pattern) != nullptr) return true;
    }
    return false;
}

bool IsDotEntry(const char* pszName) { return strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0; }

void Keep(RTS_RESULT* pFirst, RTS_RESULT result) {
    if (*pFirst == ERR_OK) *pFirst = result;
}

// The directory (mapped by the file layer; "" for the configured directories) and its subdirectories.
void Walk(const std::string& directory, int depth, RTS_RESULT* pFirst) {
    char entry[SYSDIR_MAX_PATH] = "";
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    const SysDirHandle hDir = SysDirOpen(directory.c_str(), entry, sizeof(entry), &info, &result);
    if (hDir == RTS_INVALID_HANDLE || hDir == SYSDIR_EMPTY_LISTING) return;
    for (; result == ERR_OK || result == ERR_BUFFERSIZE; result = SysDirRead(hDir, entry, sizeof(entry), &info)) {
        // A name cut to fit the buffer is another name: left alone.
        if (result != ERR_OK || IsDotEntry(entry)) continue;
        const std::string path = directory.empty() ? std::string(entry) : directory + "/" + entry;
        if (path.size() > SYSFILE_MAX_OS_PATH) {
            LogAdd(STD_LOGGER, CMPID_CmpAlarmManager, LOG_WARNING, ERR_BUFFERSIZE, 0,
                   "Alarm storage search: the name of an entry of <file>%s</file> is too long", directory.c_str());
            continue;
        }
        if ((info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0) {
            if (depth < kMaxStorageDepth) {
                Walk(path, depth + 1, pFirst);
            } else {
                LogAdd(STD_LOGGER, CMPID_CmpAlarmManager, LOG_WARNING, ERR_OUT_OF_RANGE, 0,
                       "Alarm storage search: <file>%s</file> lies too deep and is not searched", path.c_str());
            }
        } else if (IsStorage(entry)) {
            const RTS_RESULT deleted = SysFileDelete(path.c_str());
            if (deleted == ERR_OK) {
                LogAdd(STD_LOGGER, CMPID_CmpAlarmManager, LOG_INFO, ERR_OK, 0, "Alarm storage <file>%s</file> deleted",
                       path.c_str());
            } else {
                LogAdd(STD_LOGGER, CMPID_CmpAlarmManager, LOG_ERROR, deleted, 0,
                       "Alarm storage <file>%s</file> could not be deleted", path.c_str());
                Keep(pFirst, deleted);
            }
        }
    }
    SysDirClose(hDir);
}

}  // namespace

RTS_RESULT DeleteStorageFiles() {
    RTS_RESULT first = ERR_OK;
    Walk("", 0, &first);
    return first;
}

void AppResetCallback(EventParameter* pEventParam) {
    // Only the record of version 2 carries the reset's kind.
    if (pEventParam == nullptr || pEventParam->EventId != APPEVT_AFTER_RESET || pEventParam->CmpIdProvider != CMPID_CmpApp ||
        pEventParam->usVersion < APPEVT_VERSION_AppInfo || pEventParam->pParameter == nullptr) {
        return;
    }
    const auto* param = static_cast<const AppEventParamAppInfo*>(pEventParam->pParameter);
    if ((param->ulInfo & 0xFFFF) == kAppResetOrigin) DeleteStorageFiles();
}

void DeviceResetOriginCallback(EventParameter* pEventParam) {
    if (pEventParam == nullptr || pEventParam->EventId != DEVEVT_RESET_ORIGIN || pEventParam->CmpIdProvider != CMPID_CmpDevice) {
        return;
    }
    DeleteStorageFiles();
}

}  // namespace alarmmgr
