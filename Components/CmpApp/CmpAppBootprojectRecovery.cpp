// What a crash or a power loss leaves of a boot project being committed, put right at start-up
// before any boot project is loaded. A commit (CmpAppBootprojectFile.cpp) writes the new file as
// ".ap_" and then its check file as ".cr_"; once ".cr_" exists and matches, the new pair is
// complete and the commit is finished here: the files of the superseded boot project go and the
// pair is renamed into place. A pair that is not complete is removed: the old boot project,
// untouched so far, is the one that loads. Besides the configured boot projects, the PlcLogic
// directory is searched for commit files of names that are not configured: a download that
// created its application registers the boot project only after the commit.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace app;

namespace {

constexpr RTS_SIZE kNameSize = 256;

bool Exists(const char* pszPath) {
    const RTS_HANDLE hFile = SysFileOpen(pszPath, AM_READ, nullptr);
    if (hFile == RTS_INVALID_HANDLE) return false;
    SysFileClose(hFile);
    return true;
}

// The stored CRC (never 0) describes the file.
bool Matches(const char* pszPath, RTS_UI32 ulStored) {
    RTS_UI32 crc = 0;
    return ulStored != 0 && FileCrc(pszPath, &crc) && crc == ulStored;
}

// The old boot project and the new one are different programs: the old one's retain data and
// forces do not fit the new one. Without an old one there is nothing to keep.
bool OtherProgram(const char* pszOld, const char* pszNew) {
    RTS_GUID oldCode{}, oldData{}, newCode{}, newData{};
    if (ReadHeaderGuidsOf(pszOld, &oldCode, &oldData) != ERR_OK) return true;
    if (ReadHeaderGuidsOf(pszNew, &newCode, &newData) != ERR_OK) return true;
    return memcmp(&oldCode, &newCode, sizeof(RTS_GUID)) != 0 || memcmp(&oldData, &newData, sizeof(RTS_GUID)) != 0;
}

// The boot-project name of a list entry: its ".Bootproject" key, or the entry itself.
void BootprojectNameOf(const char* pszName, char* pszBootproject, RTS_SIZE size) {
    char key[APP_MAX_NAME_LEN + 32];
    CMUtlsnprintf(key, sizeof(key), "%s%s", pszName, CMPAPP_KEY_SUFFIX_BOOTPROJECT);
    RTS_I32 length = static_cast<RTS_I32>(size);
    if (SettgGetStringValue(CMPAPP_SETTINGS_SECTION, key, pszBootproject, &length, "", 0) != ERR_OK ||
        pszBootproject[0] == '\0') {
        CMUtlSafeStrCpy(pszBootproject, size, pszName);
    }
}

bool EndsWith(const std::string& text, const char* pszEnd) {
    const size_t length = strlen(pszEnd);
    return text.size() > length && text.compare(text.size() - length, length, pszEnd) == 0;
}

// The names that have commit files (".ap_" or ".cr_") in the PlcLogic directory: with a PlcLogic
// prefix the sub-directories named after their boot project, else the files beside each other.
std::vector<std::string> NamesWithCommitFiles() {
    const char* prefix = SysFileGetPlcLogicPrefix();
    std::vector<std::string> names;
    char entry[SYSDIR_MAX_PATH];
    SysDirInfo info{};
    RTS_RESULT result = ERR_FAILED;
    SysDirHandle hDir = SysDirOpen(prefix, nullptr, 0, nullptr, &result);
    if (hDir == RTS_INVALID_HANDLE || hDir == SYSDIR_EMPTY_LISTING) return names;
    while (SysDirRead(hDir, entry, sizeof(entry), &info) == ERR_OK) {
        const std::string name(entry);
        const bool directory = (info.lFlags & SYSDIR_FLAG_DIRECTORY) != 0;
        if (prefix[0] != '\0') {
            if (directory && AppIsValidName(entry)) names.push_back(name);
            continue;
        }
        for (const char* extension : {CMPAPP_EXT_BOOTPROJECT_PENDING, CMPAPP_EXT_CRC_PENDING}) {
            if (!directory && EndsWith(name, extension)) names.push_back(name.substr(0, name.size() - strlen(extension)));
        }
    }
    SysDirClose(hDir);
    std::vector<std::string> withFiles;
    for (const std::string& name : names) {
        if (!AppIsValidName(name.c_str())) continue;
        char pending[APP_PATH_SIZE], crcPending[APP_PATH_SIZE];
        if (BootprojectPath(name.c_str(), CMPAPP_EXT_BOOTPROJECT_PENDING, pending, sizeof(pending)) != ERR_OK ||
            BootprojectPath(name.c_str(), CMPAPP_EXT_CRC_PENDING, crcPending, sizeof(crcPending)) != ERR_OK) {
            continue;
        }
        if (Exists(pending) || Exists(crcPending)) withFiles.push_back(name);
    }
    return withFiles;
}

}  // namespace

RTS_RESULT AppBootprojectRecover(const char* pszName, const char* pszBootproject) {
    if (!AppIsValidName(pszName) || !AppIsValidName(pszBootproject)) return ERR_PARAMETER;
    char pending[APP_PATH_SIZE], app[APP_PATH_SIZE], crcPending[APP_PATH_SIZE], crc[APP_PATH_SIZE];
    if (BootprojectPath(pszBootproject, CMPAPP_EXT_BOOTPROJECT_PENDING, pending, sizeof(pending)) != ERR_OK ||
        BootprojectPath(pszBootproject, CMPAPP_EXT_BOOTPROJECT, app, sizeof(app)) != ERR_OK ||
        BootprojectPath(pszBootproject, CMPAPP_EXT_CRC_PENDING, crcPending, sizeof(crcPending)) != ERR_OK ||
        BootprojectPath(pszBootproject, CMPAPP_EXT_CRC, crc, sizeof(crc)) != ERR_OK) {
        return ERR_BUFFERSIZE;
    }
    const bool hasPending = Exists(pending);
    RTS_UI32 stored = 0;
    const bool hasCheck = ReadCheckFile(crcPending, &stored) || Exists(crcPending);

    RTS_RESULT result = ERR_OK;
    if (hasCheck && hasPending && Matches(pending, stored)) {
        // Cut off after the new pair was complete: the commit is finished.
        if (OtherProgram(app, pending)) DeleteCompanionFiles(pszName, pszBootproject, nullptr);
        // Cut off before the commit wrote the new retain file: the first load initialises them.
        if (RetainFilesMissing(pszBootproject)) MarkFirstLoadInitRetains(pszName);
        result = SysFileReplace(pending, app);
        if (result == ERR_OK) result = SysFileReplace(crcPending, crc);
        Log(LOG_INFO, result, 9, "Bootproject <boot>%s</boot>: an interrupted commit was finished", pszBootproject);
    } else if (hasCheck && Matches(app, stored)) {
        // Cut off between the two renames (or while a check file was being rewritten).
        if (hasPending) SysFileDelete(pending);
        result = SysFileReplace(crcPending, crc);
        Log(LOG_INFO, result, 9, "Bootproject <boot>%s</boot>: an interrupted commit was finished", pszBootproject);
    } else if (hasCheck || hasPending) {
        // Cut off before the new pair was complete: the old boot project stays.
        SysFileDelete(pending);
        SysFileDelete(crcPending);
        SyncDirectoryOf(crc);
        Log(LOG_WARNING, ERR_FAILED, 9, "Bootproject <boot>%s</boot>: an incomplete new bootproject was removed",
            pszBootproject);
    }
    return result;
}

RTS_RESULT AppBootprojectRecoverAll(void) {
    char name[kNameSize];
    char bootproject[kNameSize];
    RTS_RESULT result = ERR_OK;
    std::set<std::string> recovered;
    RTS_I32 index = AppGetFirstConfiguredBootproject(name, sizeof(name), 0, &result);
    while (index > 0 && result == ERR_OK) {
        BootprojectNameOf(name, bootproject, sizeof(bootproject));
        AppBootprojectRecover(name, bootproject);
        recovered.insert(bootproject);
        index = AppGetNextConfiguredBootproject(index, name, sizeof(name), 0, &result);
    }
    // What is left belongs to no configured boot project: its application's name is the
    // boot project's.
    for (const std::string& other : NamesWithCommitFiles()) {
        if (recovered.count(other) == 0) AppBootprojectRecover(other.c_str(), other.c_str());
    }
    return ERR_OK;
}
