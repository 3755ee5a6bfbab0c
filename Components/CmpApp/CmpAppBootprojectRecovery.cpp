// What a crash or a power loss leaves of a boot project being committed, put right at start-up
// before any boot project is loaded. A commit (CmpAppBootprojectFile.cpp) writes the new file as
// ".ap_", its retain data as ".re_", when it replaces another program the mark ".sp_", and last
// its check file as ".cr_"; once ".cr_" exists and matches, the new set is complete and the commit
// is finished here: the new file is put in place, the files of a superseded program go, the new
// retain file and the check file are put in place. A set that is not complete is removed, with
// every temporary file of it (also what the retain component left of ".re_"): the old boot
// project, untouched so far, is the one that loads. Besides the configured boot projects, the
// PlcLogic directory is searched for commit files of names that are not configured: a download
// that created its application registers the boot project only after the commit.
#include "CmpAppInternal.h"

#include "CMUtlItf.h"
#include "CmpSettingsItf.h"
#include "SysDirItf.h"
#include "SysFileItf.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

using namespace app;

namespace {

constexpr RTS_SIZE kNameSize = 256;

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
        if (FileExists(pending) || FileExists(crcPending)) withFiles.push_back(name);
    }
    return withFiles;
}

}  // namespace

namespace {

struct CommitFiles {
    char pending[APP_PATH_SIZE];        // ".ap_"
    char app[APP_PATH_SIZE];            // ".app"
    char crcPending[APP_PATH_SIZE];     // ".cr_"
    char crc[APP_PATH_SIZE];            // ".crc"
    char retainPending[APP_PATH_SIZE];  // ".re_"
    char retain[APP_PATH_SIZE];         // ".ret"
    char supersedes[APP_PATH_SIZE];     // ".sp_"
    char retainWriting[APP_PATH_SIZE];  // ".re_.tmp"
    char retainBefore[APP_PATH_SIZE];   // ".re_.bak"
};

bool BuildCommitFiles(const char* pszBootproject, CommitFiles* pFiles) {
    const std::pair<const char*, char*> files[] = {
        {CMPAPP_EXT_BOOTPROJECT_PENDING, pFiles->pending}, {CMPAPP_EXT_BOOTPROJECT, pFiles->app},
        {CMPAPP_EXT_CRC_PENDING, pFiles->crcPending},      {CMPAPP_EXT_CRC, pFiles->crc},
        {CMPAPP_EXT_RETAIN_PENDING, pFiles->retainPending}, {CMPAPP_EXT_RETAIN, pFiles->retain},
        {CMPAPP_EXT_SUPERSEDES, pFiles->supersedes},      {CMPAPP_EXT_RETAIN_PENDING_WRITING, pFiles->retainWriting},
        {CMPAPP_EXT_RETAIN_PENDING_BEFORE, pFiles->retainBefore}};
    for (const auto& [extension, path] : files) {
        if (BootprojectPath(pszBootproject, extension, path, APP_PATH_SIZE) != ERR_OK) return false;
    }
    return true;
}

// The temporary files of a set, the one that marks it complete last.
std::vector<const char*> TemporaryFiles(const CommitFiles& f) {
    return {f.supersedes, f.retainWriting, f.retainPending, f.retainBefore, f.pending, f.crcPending};
}

// The steps of a commit after its new file is in place: what belonged to a superseded program
// goes, the new retain data become the retain file (without them, and without a retain file of
// the same program, the first load initialises them), the check file is put in place.
RTS_RESULT FinishCommit(const char* pszName, const char* pszBootproject, const CommitFiles& f, bool bSupersedes) {
    if (bSupersedes) DeleteCompanionFiles(pszName, pszBootproject, nullptr);
    SysFileDelete(f.supersedes);
    RTS_RESULT result = FileExists(f.retainPending) ? SysFileReplace(f.retainPending, f.retain) : ERR_OK;
    SysFileDelete(f.retainWriting);
    SysFileDelete(f.retainBefore);
    if (RetainFilesMissing(pszBootproject)) MarkFirstLoadInitRetains(pszName);
    const RTS_RESULT replaced = SysFileReplace(f.crcPending, f.crc);
    return result != ERR_OK ? result : replaced;
}

void LogFinished(const char* pszBootproject, RTS_RESULT result) {
    if (result == ERR_OK) {
        Log(LOG_INFO, ERR_OK, 9, "Bootproject <boot>%s</boot>: an interrupted commit was finished", pszBootproject);
    } else {
        Log(LOG_ERROR, result, 9, "Bootproject <boot>%s</boot>: an interrupted commit could not be finished",
            pszBootproject);
    }
}

}  // namespace

RTS_RESULT AppBootprojectRecover(const char* pszName, const char* pszBootproject) {
    if (!AppIsValidName(pszName) || !AppIsValidName(pszBootproject)) return ERR_PARAMETER;
    CommitFiles f;
    if (!BuildCommitFiles(pszBootproject, &f)) return ERR_BUFFERSIZE;
    const bool hasPending = FileExists(f.pending);
    RTS_UI32 stored = 0;
    const bool hasCheck = ReadCheckFile(f.crcPending, &stored) || FileExists(f.crcPending);
    const bool supersedes = FileExists(f.supersedes);
    const std::vector<const char*> temporary = TemporaryFiles(f);

    RTS_RESULT result = ERR_OK;
    if (hasCheck && hasPending && Matches(f.pending, stored)) {
        // Cut off after the new set was complete: the commit is finished. Until the new file is in
        // place the old one keeps all that belongs to it.
        const bool other = supersedes || OtherProgram(f.app, f.pending);
        result = SysFileReplace(f.pending, f.app);
        if (result == ERR_OK || !FileExists(f.pending)) result = FinishCommit(pszName, pszBootproject, f, other);
        LogFinished(pszBootproject, result);
    } else if (hasCheck && Matches(f.app, stored)) {
        // Cut off after the new file was put in place (or while a check file was rewritten).
        if (hasPending) SysFileDelete(f.pending);
        result = FinishCommit(pszName, pszBootproject, f, supersedes);
        LogFinished(pszBootproject, result);
    } else if (std::any_of(temporary.begin(), temporary.end(), FileExists)) {
        // Cut off before the new set was complete: the old boot project stays.
        for (const char* path : temporary) SysFileDelete(path);
        result = SyncDirectoryOf(f.crc);
        bool removed = result == ERR_OK;
        for (const char* path : temporary) removed = removed && !FileExists(path);
        if (removed) {
            Log(LOG_WARNING, ERR_FAILED, 9, "Bootproject <boot>%s</boot>: an incomplete new bootproject was removed",
                pszBootproject);
        } else {
            if (result == ERR_OK) result = ERR_FAILED;
            Log(LOG_ERROR, result, 9,
                "Bootproject <boot>%s</boot>: an incomplete new bootproject could not be removed; the one before loads",
                pszBootproject);
        }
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
